/*
 * Keeps a record set as one flat array of Variants, addressed by record and field, and moves it to
 * and from streams. Cell access goes through ValueIndex, which checks the indexes and caches where
 * each record starts; changes of size go through Resize. Loading reads the metadata first, because
 * the field list gives the row width, then builds a separate table that CommitRecords swaps in at
 * the end. A load that fails midway therefore leaves the old values in place, though the field
 * list and source may already be the new ones. Saving walks the array in storage order, so it
 * needs the array to match the present field count.
 */
#include "Common.Data.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "Common.Serialization.Binary.h"
#include "Common.Serialization.JSON.h"
#include "Common.Serialization.XML.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "Common.Utils.h"

namespace kz {

namespace {

using enum TSerializationOption;
using enum TSerializationAtribute;

constexpr const char* kFieldsNotInitialized = "Cannot set Data.RecordsCount while Data.Fields are not initialized.";
constexpr const char* kFieldsEmpty = "Data.Fields can not be empty. Initialize Fields or send Metadata.";

// The element indexes of the start cache are 32-bit.
constexpr int64_t kMaxValues = std::numeric_limits<int32_t>::max();

// The smallest binary encodings: a record is a list element start (0x00
// and a name length) with its end byte, a value an element (0x02, a name
// length and the type word). Every record and value of a binary stream is
// present, so a count is bounded by the bytes left.
constexpr int64_t kMinBinaryRecordBytes = 6;
constexpr int64_t kMinBinaryValueBytes = 7;

// The text forms leave null and empty values out, so a short text may
// describe a wide, sparse table; what it may make us allocate is bounded by
// its size instead: this many values per byte of input, and at least
// kMinTextValues.
constexpr int64_t kTextValuesPerInputByte = 16;
// This floor decides for inputs up to 65,536 bytes, since 16 × 65,536 is exactly 2^20; beyond that
// the limit grows with the input.
constexpr int64_t kMinTextValues = int64_t{1} << 20;

// Field names longer than this are cut, as element names are.
constexpr std::size_t kMaxElementName = 255;

constexpr TSerializationAtributes kValue{saValue};

// The raising halves of the index checks, out of line.
[[noreturn, gnu::noinline, gnu::cold]] void RaiseRecordIndex(int64_t index) {
  throw EArgumentOutOfRangeException(fmt::format("Data: record index {} is out of range", index));
}

[[noreturn, gnu::noinline, gnu::cold]] void RaiseFieldIndex(int32_t fieldIndex, int32_t fieldCount) {
  throw EArgumentOutOfRangeException(
      fmt::format("Data: field index {} is out of range ({} fields)", fieldIndex, fieldCount));
}

[[noreturn, gnu::noinline, gnu::cold]] void RaiseValueIndex(int32_t recordIndex, int32_t fieldIndex,
                                                            std::size_t valueCount) {
  throw EArgumentOutOfRangeException(
      fmt::format("Data: value {} of record {} lies outside the {} values; set Data.RecordsCount after "
                  "Data.Fields",
                  fieldIndex, recordIndex, valueCount));
}

// SaveToStream and LoadFromStream cast the result to a concrete context class according to the
// format, so a change to this mapping must be made in those casts too. The `saving` flag affects
// only the JSON options and the wording of the error.
std::unique_ptr<TSerializationContext> NewContext(TDataSerializationFormat format, bool saving) {
  // The JSON writer alone also takes soSimpleVariant: values go out bare,
  // without type wrappers, and the reader needs no flag to take them back.
  TSerializationOptions options{soPreferText, soIgnoreDefaults, soIgnoreEmptyValues};
  switch (format) {
    case TDataSerializationFormat::dsfBinary:
      return std::make_unique<TBINSerializationContext>(options);
    case TDataSerializationFormat::dsfXML:
      return std::make_unique<TOmniXMLSerializationContext>(options);
    case TDataSerializationFormat::dsfJson:
      if (saving) options.Include(soSimpleVariant);
      return std::make_unique<TJSONSerializationContext>(options);
    case TDataSerializationFormat::dsfJS:
      // Leaves the switch for the throw below, which a value outside the enumeration reaches as
      // well.
      break;
  }
  throw Exception(saving ? "TData.Save(dsfJS) is not supported." : "TData.Load(dsfJS) is not supported.");
}

// Two arrays match by count and bytes; arrays of texts or Variants, which
// have no bytes of their own, element by element.
bool ArraysMatch(const Variant& a, const Variant& b) noexcept {
  // The function is noexcept, so an exception escaping from a comparison would end the program; it
  // counts as "no match" instead.
  try {
    if (a.ArrayCount() != b.ArrayCount()) return false;
    const int64_t sizeA = GetVarTypeSize(a);
    const int64_t sizeB = GetVarTypeSize(b);
    // A negative size marks elements without plain bytes, where comparing memory would compare
    // references rather than contents.
    if (sizeA < 0 || sizeB < 0) return TVarUtils::IsSame(a, b);
    // Only sizes and bytes are compared here, not the element types. Two empty arrays match
    // without their data pointers being touched.
    return sizeA == sizeB && (sizeA == 0 || std::memcmp(a.ArrayData(), b.ArrayData(), sizeA) == 0);
  } catch (...) {
    return false;
  }
}

bool Matches(const Variant& value, const Variant& wanted) noexcept {
  // An array is compared as an array only against another array; an array against a single value
  // is left to VarSameValueNoThrow.
  if (value.IsArray() && wanted.IsArray()) return ArraysMatch(value, wanted);
  return VarSameValueNoThrow(value, wanted);
}

// Returns 0 to 15, or -1 for any other character, so 'F' and 'f' both give 15. Callers must test
// for the negative result before shifting it.
int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// n = UTF-16 length div 2 bytes from consecutive digit pairs. A pair that is
// not two hexadecimal digits ends the conversion; it and the bytes after it
// stay 0.
Variant HexTextToByteArray(std::string_view text) {
  // An odd last digit is dropped by the division: "4A6" gives the single byte 4A. "4AZZ01" gives
  // three bytes, 4A 00 00, because the conversion stops at "ZZ" and does not resume at "01".
  const std::size_t count = Utf16Length(text) / 2;
  // The upper bound is inclusive, so an empty text asks for the bounds 0 to -1, an array without
  // elements, and returns before its data is requested.
  Variant result = Variant::CreateArray(varByte, 0, static_cast<int32_t>(count) - 1);
  if (count == 0) return result;
  auto* bytes = static_cast<uint8_t*>(result.MutableArrayData());
  // The count is in UTF-16 units while the text is indexed by bytes, so the second condition keeps
  // both reads of a pair inside the text.
  for (std::size_t i = 0; i < count && 2 * i + 1 < text.size(); ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) break;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return result;
}

// The result is a view into `name`, so it must be copied if it is to outlive that text;
// SaveToStream does so.
std::string_view ElementName(std::string_view name) { return name.substr(0, std::min(name.size(), kMaxElementName)); }

}  // namespace

// ---------------------------------------------------------------------------
// Values

// The checks are inline here: every value access goes through them.
inline void TData::CheckRecordIndex(int32_t recordIndex) const {
  // Only negative indexes are refused. An index past the end is legal for the callers: GetValue
  // answers it with an empty value and SetValue grows the set.
  if (recordIndex < 0) RaiseRecordIndex(recordIndex);
}

inline void TData::CheckFieldIndex(int32_t fieldIndex) {
  if (fieldIndex < 0 || fieldIndex >= fFields.Count()) RaiseFieldIndex(fieldIndex, fFields.Count());
}

inline std::size_t TData::ValueIndex(int32_t recordIndex, int32_t fieldIndex) {
  // This check also guarantees at least one field, so the start of any record after the first is
  // at least 1. That is what lets 0 mean "not cached yet" below.
  CheckFieldIndex(fieldIndex);
  int64_t start = 0;
  if (recordIndex > 0) {
    // The index into the start cache is not checked here; callers must pass a record below
    // fRecordCount. With 3 fields, record 2 starts at 6, and its field 1 is value 7.
    int32_t& cached = fRecordStarts[static_cast<std::size_t>(recordIndex)];
    if (cached == 0) {
      start = int64_t{recordIndex} * fFields.Count();
      // The product is formed in 64 bits and tested before it is narrowed to the 32-bit cache
      // entry.
      if (start > kMaxValues) RaiseRecordIndex(recordIndex);
      cached = static_cast<int32_t>(start);
    } else {
      start = cached;
    }
  }
  const auto index = static_cast<std::size_t>(start + fieldIndex);
  // Reached when fields were added after the table was sized. Two records of 2 fields hold 4
  // values; with a third field, record 1 starts at 3 if not yet cached, and its field 1 would be
  // value 4, just past the end.
  if (index >= fValues.size()) RaiseValueIndex(recordIndex, fieldIndex, fValues.size());
  return index;
}

Variant* TData::GetValues() {
  if (fRecordCount == 0 || fFields.Count() == 0 || fValues.empty()) return nullptr;
  return fValues.data();
}

Variant TData::GetValue(int32_t recordIndex, int32_t fieldIndex) {
  CheckRecordIndex(recordIndex);
  // Past the end the answer is empty before the field index is looked at, so a bad field index
  // raises only for an existing record.
  if (recordIndex >= fRecordCount) return Variant();
  return fValues[ValueIndex(recordIndex, fieldIndex)];
}

void TData::SetValue(int32_t recordIndex, int32_t fieldIndex, const Variant& value) {
  CheckRecordIndex(recordIndex);
  if (recordIndex < fRecordCount) {
    fValues[ValueIndex(recordIndex, fieldIndex)] = value;
    return;
  }
  // A bad field index must not grow the set; without fields the growth
  // itself fails with its own message. `value` may be one of the values,
  // which growing moves.
  if (fFields.Count() > 0) CheckFieldIndex(fieldIndex);
  Variant copy = value;
  // Writing record 4 of a set of 2 makes it 5 records long, with records 2 and 3 left empty. The
  // sum is taken in 64 bits because the index may be the largest 32-bit value.
  Resize(int64_t{recordIndex} + 1);
  fValues[ValueIndex(recordIndex, fieldIndex)] = std::move(copy);
}

Variant TData::GetValueByName(int32_t recordIndex, std::string_view fieldName) {
  const int32_t field = fFields.IndexOf(fieldName);
  if (field < 0) {
    // Keeps a negative record index an error even when the name is unknown, as it is when GetValue
    // is reached.
    CheckRecordIndex(recordIndex);
    return Variant();
  }
  return GetValue(recordIndex, field);
}

void TData::SetValueByName(int32_t recordIndex, std::string_view fieldName, const Variant& value) {
  // Checked before the loop so that a negative index raises even if no field has the name.
  CheckRecordIndex(recordIndex);
  // `value` may be one of the values, which the first SetValue may move.
  const Variant copy = value;
  // Only the first match can grow the set; by the next one the record exists. The loop does not
  // stop at the first match, unlike GetValueByName.
  for (int32_t field = 0; field < fFields.Count(); ++field)
    if (SameText(fFields[field], fieldName)) SetValue(recordIndex, field, copy);
}

void TData::SetRecordsCount(int32_t count) { Resize(count); }

std::vector<Variant> TData::NewTable(int32_t count) const {
  std::vector<Variant> table;
  // Reserves without creating values, so the table has size 0 and the producer appends to it.
  // Staying within `count` records avoids a reallocation that would abandon the advised memory.
  table.reserve(TableSize(count));
  // Advised before the producer first writes it, as the binary reader's.
  AdviseHugePages(table.data(), table.capacity() * sizeof(Variant));
  return table;
}

void TData::TakeValues(std::vector<Variant> values, int32_t count) {
  // The size is worked out from the field list as it is now, so the list must keep its length
  // between NewTable and this call: 100 records filled for 4 fields are 400 values, and adding a
  // fifth field makes 500 the required number. The test comes before the commit, so a refused
  // table leaves the set unchanged.
  const std::size_t size = TableSize(count);
  if (values.size() != size)
    throw EArgumentOutOfRangeException(
        fmt::format("Data: {} values are no table of {} records of {} fields", values.size(), count, fFields.Count()));
  CommitRecords(std::move(values), count);
}

std::size_t TData::TableSize(int64_t count) const {
  if (fFields.Count() == 0) throw Exception(kFieldsNotInitialized);
  if (count < 0) throw EArgumentOutOfRangeException(fmt::format("Data: record count {} is out of range", count));
  // Cannot overflow: the largest count passed in is the sum of two 32-bit counts, and that times a
  // 32-bit field count still fits in 64 bits.
  const int64_t values = count * fFields.Count();
  if (values > kMaxValues)
    throw Exception(fmt::format("Data: {} records of {} fields are more than the {} values a record set holds",
                                count, fFields.Count(), kMaxValues));
  return static_cast<std::size_t>(values);
}

void TData::Resize(int64_t count) {
  // An equal count does nothing, so setting 0 on an empty set without fields does not raise. It
  // also means that repeating the present count after a change of the field list does not resize
  // the array.
  if (count == fRecordCount) return;
  // TableSize raises before anything is changed. The count is stored last, so if an allocation
  // fails while growing, fRecordCount still describes records that exist.
  fValues.resize(TableSize(count));
  // Starts already cached for the remaining records are kept; new entries are 0 and get filled on
  // first access.
  fRecordStarts.resize(static_cast<std::size_t>(count));
  fRecordCount = static_cast<int32_t>(count);
}

int32_t TData::Find(int32_t fieldIndex, const Variant& value) {
  // A linear scan in record order. The field index is checked only when a record is visited, so an
  // empty set answers -1 for any index.
  for (int32_t record = 0; record < fRecordCount; ++record)
    if (Matches(fValues[ValueIndex(record, fieldIndex)], value)) return record;
  return -1;
}

int32_t TData::Find(std::string_view fieldName, const Variant& value) {
  const int32_t field = fFields.IndexOf(fieldName);
  return field < 0 ? -1 : Find(field, value);
}

Ref<IData> TData::Append(const Ref<IData>& other) {
  if (!other) return Ref<IData>(this);
  IData& source = *other;
  // Both counts are taken before resizing, because `other` may be this very set, whose count is
  // about to change. With 3 records appended to themselves, records 0 to 2 are copied into 3 to 5.
  const int32_t start = fRecordCount;
  const int32_t count = source.GetRecordsCount();
  if (count == 0) return Ref<IData>(this);
  const int32_t fields = fFields.Count();
  // A set without fields skips this test and is refused by Resize, with the message about
  // uninitialized fields.
  if (fields > 0 && source.GetFieldsCount() < fields)
    throw EArgumentOutOfRangeException(fmt::format("Data: cannot append records of {} fields to a set of {} fields",
                                                   source.GetFieldsCount(), fields));
  Resize(int64_t{start} + count);
  // Reading the source through its own TData avoids a copy per value; for
  // the set itself the records read lie before the ones written.
  auto* data = dynamic_cast<TData*>(other.get());
  for (int32_t record = 0; record < count; ++record)
    for (int32_t field = 0; field < fields; ++field) {
      // Held as an index, not a reference. Nothing in the loop resizes fValues, so reading from
      // and writing to the same array is sound once Resize has run.
      const std::size_t target = ValueIndex(start + record, field);
      if (data)
        fValues[target] = data->fValues[data->ValueIndex(record, field)];
      else
        fValues[target] = source.GetValue(record, field);
    }
  return Ref<IData>(this);
}

// ---------------------------------------------------------------------------
// EnsureValueType

void TData::EnsureValueType(Variant& value, TDataClassField::DataType fieldType, bool preferString) {
  // Empty and null values, and field types that map to varEmpty, pass through untouched. The
  // special cases come before the general conversion because they follow their own rules for texts
  // and dates.
  const TVarType target = TDataClassField::DataTypeToVarType(fieldType, preferString);
  const TVarType type = value.VarType();
  if (type == varEmpty || type == varNull || target == varEmpty) return;
  if (target == varDate) {
    if (type == varDate) return;
    if (VarTypeIsNumeric(type)) {
      // 86,400,000 becomes the date one day after the start of 1970.
      value = Variant::FromDateTime(FromJSDate(value.AsInt64()));
    } else if (VarTypeIsStr(type)) {
      TDateTime date;
      value = ISO8601ToDate(value.TextView(), date) ? Variant::FromDateTime(date) : Variant();
    }
    // Returns for each source type, so with a date as target a value that is neither a number nor
    // a text keeps its type and does not reach VarAsType.
    return;
  }
  if (target == (varArray | varByte) && VarTypeIsStr(type)) {
    // A text such as "4A6F" becomes the two bytes 4A and 6F, not the character codes of its four
    // digits.
    value = HexTextToByteArray(VarToDisplayText(value));
    return;
  }
  if (target == varBoolean && VarTypeIsStr(type)) {
    value = Variant(V2Bool(value, false));
    return;
  }
  if (type == target) return;
  value = VarAsType(value, target);
}

// ---------------------------------------------------------------------------
// Saving

void TData::SaveToStream(TStream& stream, TDataSerializationFormat format) {
  std::unique_ptr<TSerializationContext> context = NewContext(format, true);
  const bool binary = format == TDataSerializationFormat::dsfBinary;
  const int32_t fields = fFields.Count();
  const auto values = static_cast<std::size_t>(int64_t{fRecordCount} * fields);
  // The writers below walk the array by pointer without bounds checks, so the size is verified
  // before any output. Ten records laid out for 2 fields hold 20 values; after a third field is
  // added 30 are needed, and the save is refused.
  if (values > fValues.size())
    throw Exception(fmt::format("Data: {} records of {} fields need {} values, the set holds {}; set "
                                "Data.RecordsCount after Data.Fields",
                                fRecordCount, fields, values, fValues.size()));

  context->Prepare(stream, this);
  context->SetSignature({"4.0", "TData"});

  TSerializationNode meta = context->WriteBlockBegin(nullptr, "meta", 0, {saClass});
  // The binary form writes even an empty source, because LoadMeta reads source and fields there by
  // position. The text forms are read by name and can leave it out.
  if (binary || !fSource.empty()) context->WriteUnicodeString(meta, "source", fSource, kValue);
  context->WriteVariant(meta, "fields", TVarUtils::StringsToVariantArray(fFields), kValue);
  context->WriteBlockEnd(meta, "meta");

  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(fields));
  // Binary values get positional names, V0, V1 and so on; on loading they are placed by order. The
  // text forms use the field names, by which LoadTextRecords finds the column again.
  for (int32_t field = 0; field < fields; ++field)
    names.emplace_back(binary ? "V" + std::to_string(field) : std::string(ElementName(fFields[field])));

  TSerializationNode list = context->WriteListBegin(nullptr, "records", fRecordCount, {saCollection});
  const Variant* value = fValues.data();
  // The casts rely on NewContext having made exactly these classes for these formats. Both bulk
  // writers take the whole table from its first value, so the values must lie record after record.
  if (binary)
    static_cast<TBINSerializationContext&>(*context).WriteListElements("r", 0, names, value, fRecordCount);
  else if (format == TDataSerializationFormat::dsfJson)
    static_cast<TJSONSerializationContext&>(*context).WriteListElements(list, names, value, fRecordCount);
  else
    for (int32_t record = 0; record < fRecordCount; ++record) {
      TSerializationNode element = context->WriteListElementBegin(list, "r", record, {saCollectionItem});
      // The pointer advances in the loop header, so a skipped empty or null value still moves it
      // on and the following values keep their columns.
      for (int32_t field = 0; field < fields; ++field, ++value)
        if (!(value->IsEmpty() || value->IsNull())) context->WriteVariant(element, names[field], *value, kValue);
      context->WriteListElementEnd(element);
    }
  context->WriteListEnd(list);
  context->Write(stream, this);
}

// ---------------------------------------------------------------------------
// Loading

void TData::LoadFromStream(TStream& stream, TDataSerializationFormat format) {
  std::unique_ptr<TSerializationContext> context = NewContext(format, false);
  const bool binary = format == TDataSerializationFormat::dsfBinary;
  // Measured before the context reads, which may move the position; LoadTextRecords uses it to
  // limit the size of the table.
  const int64_t inputBytes = std::max<int64_t>(0, stream.GetSize() - stream.GetPosition());

  context->Prepare(stream, this);
  context->Read(stream, this);
  TSerializationSignature signature;
  context->GetSignature(signature);

  TSerializationChildElementInfo info;
  // Metadata is recognized only as the first child. Without it the source is cleared, and the
  // field list set by the caller decides the columns.
  TSerializationNode first = context->GetChildElementInfo(nullptr, 0, info);
  if (first && info.Name == "meta")
    LoadMeta(*context, first, binary);
  else
    fSource.clear();
  // Must follow the metadata, which may have supplied the fields, and precede the records, whose
  // readers need a row width.
  if (fFields.Count() == 0) throw Exception(kFieldsEmpty);

  int32_t count = 0;
  TSerializationNode list = context->ReadListBegin(nullptr, "records", count);
  // A stream without the list leaves the present values and record count alone.
  if (!list) return;
  // Tested in 64 bits before either reader allocates a table for a count taken from the input.
  const int64_t values = int64_t{count} * fFields.Count();
  if (values > kMaxValues)
    throw Exception(fmt::format("Data: {} records of {} fields are more than the {} values a record set holds", count,
                                fFields.Count(), kMaxValues));
  if (binary)
    LoadBinaryRecords(static_cast<TBINSerializationContext&>(*context), count);
  else
    LoadTextRecords(*context, list, count, inputBytes);
}

void TData::LoadMeta(TSerializationContext& context, TSerializationNode meta, bool binary) {
  std::string source;
  Variant fields;
  if (binary) {
    // The source and the fields, in this order, and nothing else.
    context.ReadBlockBegin(meta);
    if (!context.ReadUnicodeString(meta, 0, source) || !context.ReadVariant(meta, 1, fields))
      throw Exception("Data: the meta block must hold the source and the fields");
    TSerializationChildElementInfo info;
    // An element still present after the two expected ones means the block has another layout, so
    // it is refused rather than skipped.
    if (context.GetElementInfo(meta, info))
      throw Exception(fmt::format("Data: unexpected item \"{}\" in the meta block", info.Name));
    context.ReadBlockEnd(meta);
  } else {
    meta = context.ReadBlockBegin(meta);
    TSerializationChildElementInfo info;
    // In the text forms the members may come in any order, and unknown names are ignored.
    for (int32_t index = 0; context.GetChildElementInfo(meta, index, info); ++index)
      if (info.Name == "source")
        context.ReadUnicodeString(meta, index, source);
      else if (info.Name == "fields")
        context.ReadVariant(meta, index, fields);
    context.ReadBlockEnd(meta);
  }
  // Assigned only after the whole block has been read, so a failure above leaves both source and
  // field list as they were. A missing source becomes empty.
  fSource = std::move(source);

  // The names may come as an array or as one comma-separated text: "ID,Name" gives two fields. If
  // neither is present, the caller's list stays.
  if (fields.IsArray()) {
    TStringList names;
    TVarUtils::VariantToStrings(fields, names);
    fFields.Assign(names);
  } else if (const std::string text = VarToDisplayText(fields); !text.empty()) {
    fFields.SetCommaText(text);
  }
}

void TData::LoadBinaryRecords(TBINSerializationContext& context, int32_t count) {
  const int32_t fields = fFields.Count();
  const int64_t left = context.RemainingBytes();
  // Stops a false count from causing a huge allocation. With 3 fields a record takes at least 6 +
  // 7 × 3 = 27 bytes, so 100 bytes left can hold 3 records and a count of 4 is refused. Dividing
  // avoids a product that could overflow.
  if (count > 0 && left / (kMinBinaryRecordBytes + kMinBinaryValueBytes * fields) < count)
    throw Exception(fmt::format("Data: {} records of {} fields need more than the {} bytes left", count, fields, left));

  // A large table is advised before its values are first written: page
  // faults cost more than reading the values.
  const auto size = static_cast<std::size_t>(int64_t{count} * fields);
  std::vector<Variant> values;
  values.reserve(size);
  AdviseHugePages(values.data(), size * sizeof(Variant));
  // The order matters: reserve fixes the address, the advice covers it, and only this line writes
  // to the memory. Resizing within the reserved capacity does not move it.
  values.resize(size);
  int32_t held = 0;
  // The reader fills the table in place and returns how many records were complete. A result below
  // `count` is the index of the record that failed, and `held` tells whether it had too few or too
  // many values.
  if (const int32_t record = context.ReadListElements(fields, values.data(), count, held); record < count) {
    if (held < fields)
      throw Exception(fmt::format("Data: record {} holds {} values instead of {}", record, held, fields));
    throw Exception(fmt::format("Data: record {} holds more than {} values", record, fields));
  }
  TSerializationChildElementInfo info;
  // All announced records are read by now, so a further element means the list is longer than its
  // count.
  if (context.GetElementInfo(nullptr, info))
    throw Exception(fmt::format("Data: the list \"records\" holds more than {} records", count));
  context.ReadListEnd(nullptr);
  CommitRecords(std::move(values), count);
}

int32_t TData::FieldIndexAfter(std::string_view name, int32_t after,
                               const std::vector<int32_t>& firstIndex) const {
  // With fields ID, Name, City and a record that lacks Name, City is first tried at index 1, fails
  // there and is found at 2 by IndexOf. With fields A, B, A, a guess at index 2 for "A" answers 0
  // through firstIndex, the same as IndexOf.
  const int32_t guess = after + 1;
  if (guess < fFields.Count() && SameText(fFields[guess], name)) return firstIndex[static_cast<std::size_t>(guess)];
  return fFields.IndexOf(name);
}

void TData::LoadTextRecords(TSerializationContext& context, TSerializationNode list, int32_t count,
                            int64_t inputBytes) {
  const int32_t fields = fFields.Count();
  const int64_t values = int64_t{count} * fields;
  // A 1,000-byte input may describe up to 1,048,576 values through the floor, a 1,000,000-byte one
  // up to 16,000,000. The test stands before the allocations below.
  if (values > std::max(kMinTextValues, kTextValuesPerInputByte * inputBytes))
    throw Exception(fmt::format("Data: {} records of {} fields are more values than {} bytes of input can describe",
                                count, fields, inputBytes));

  // All record elements first: a context may find a child by position
  // quickly only while it keeps reading the children of one parent.
  std::vector<TSerializationNode> records(static_cast<std::size_t>(count));
  for (int32_t record = 0; record < count; ++record) records[record] = context.ReadListElementBegin(list, record);

  // IndexOf answers the first of equal names; a guess must answer the same.
  std::vector<int32_t> firstIndex(static_cast<std::size_t>(fields));
  for (int32_t field = 0; field < fields; ++field) firstIndex[field] = fFields.IndexOf(fFields[field]);

  // Each value starts empty, so members left out of the text need no handling of their own.
  std::vector<Variant> table(static_cast<std::size_t>(values));
  TSerializationChildElementInfo info;
  for (int32_t record = 0; record < count; ++record) {
    TSerializationNode element = records[record];
    // A record without an element keeps its row of empty values, and later records keep their
    // positions.
    if (!element) continue;
    Variant* row = table.data() + int64_t{record} * fields;
    // Makes the first guess field 0. An unknown member sets it back to -1, so the guess after that
    // starts at field 0 again and IndexOf finds the column if it is wrong.
    int32_t field = -1;
    for (int32_t index = 0; context.GetChildElementInfo(element, index, info); ++index) {
      field = FieldIndexAfter(info.Name, field, firstIndex);
      // A member of no field is skipped; it must not land elsewhere.
      if (field >= 0) context.ReadVariant(element, index, row[field]);
    }
    context.ReadListElementEnd(list);
  }
  context.ReadListEnd(nullptr);
  CommitRecords(std::move(table), count);
}

// The callers must pass exactly `count` × field count values; nothing is checked here. The old
// starts are reset to 0 because they may have been computed for another field count and would
// point into the wrong rows.
void TData::CommitRecords(std::vector<Variant> values, int32_t count) {
  fValues = std::move(values);
  fRecordStarts.assign(static_cast<std::size_t>(count), 0);
  fRecordCount = count;
}

// ---------------------------------------------------------------------------
// Published properties

Variant TData::PublishedValues() const { return Variant::ArrayOf(std::span<const Variant>(fValues)); }

// The description is built on the first call and then shared by all instances. Fields, FieldsCount
// and Values are given no setter, while RecordsCount is set through SetRecordsCount and so obeys
// the same limits as a direct call. Values is the flat array, not one array per record.
const TClassInfo* TData::GetClassInfo() const {
  static const TClassInfo info(
      nullptr, {
                   Published<TData>("Source", &TData::PublishedSource, &TData::PublishedSetSource),
                   Published<TData>("Fields", &TData::PublishedFields),
                   Published<TData>("FieldsCount", &TData::PublishedFieldsCount),
                   Published<TData>("RecordsCount", &TData::PublishedRecordsCount, &TData::SetRecordsCount),
                   Published<TData>("Values", &TData::PublishedValues).AsDynArray(),
               });
  return &info;
}

}  // namespace kz
