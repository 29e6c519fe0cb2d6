/*
 * Takes a table of variants through editing, type coercion and its binary, XML and JSON forms. The
 * values lie in one flat array, record after record, and much of the code checks that growing,
 * taking over or loading a table keeps that order. MakeData builds a set, Saved and Load carry it
 * through a string, and Table turns it into texts such as "3:5", type code and value, to be
 * compared with literals. Refused calls go through ErrorOf, often followed by a check that the
 * records are as before.
 */
#include "Common.Data.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "Common.Serialization.Binary.h"
#include "Common.Serialization.JSON.h"
#include "Common.Utils.h"

namespace kz {
namespace {

using enum TDataSerializationFormat;
using DataType = TDataClassField::DataType;

constexpr const char* kFieldsNotInitialized = "Cannot set Data.RecordsCount while Data.Fields are not initialized.";
constexpr const char* kFieldsEmpty = "Data.Fields can not be empty. Initialize Fields or send Metadata.";

// The message of the kz::Exception the call raises; "" when it raises none.
std::string ErrorOf(const std::function<void()>& call) {
  // Exceptions of other types pass through and make GoogleTest fail the test. One with an empty
  // message could not be told from success.
  try {
    call();
  } catch (const Exception& e) {
    return e.Message();
  }
  return {};
}

// Type code and value; arrays with their bounds and elements.
std::string Describe(const Variant& v) {
  if (v.IsArray()) {
    // The width of six includes the 0x, so a byte array reads "0x2011", which is varArray plus
    // varByte. An empty array has the bounds 0 and -1: the loop does not run and the text ends
    // after the colon.
    std::string out = fmt::format("{:#06x}[{}..{}]:", v.VarType(), v.ArrayLowBound(), v.ArrayHighBound());
    for (int32_t i = v.ArrayLowBound(); i <= v.ArrayHighBound(); ++i)
      out += (i > v.ArrayLowBound() ? "," : "") + Describe(v.GetElement(i));
    return out;
  }
  // Dates appear as their day number, such as 45429.5 for a noon, which keeps the expected texts
  // independent of a date format.
  if (v.VarType() == varDate) return fmt::format("7:{}", v.AsDateTime());
  return fmt::format("{}:{}", v.VarType(), VarToStr(v));
}

Variant Bytes(std::initializer_list<uint8_t> bytes) { return Variant::ByteArray(std::vector<uint8_t>(bytes)); }

// A set with the fields and the rows, values in column order.
Ref<TData> MakeData(std::initializer_list<const char*> fields, std::initializer_list<std::vector<Variant>> rows = {}) {
  // SetValue beyond the last record makes the set grow, so no count is set here. A row without
  // values writes nothing and becomes a record only if a row with values follows it.
  Ref<TData> data = New<TData>();
  for (const char* field : fields) data->GetFields().Add(field);
  int32_t record = 0;
  for (const std::vector<Variant>& row : rows) {
    for (std::size_t field = 0; field < row.size(); ++field)
      data->SetValue(record, static_cast<int32_t>(field), row[field]);
    ++record;
  }
  return data;
}

// Every value, record after record, as Describe shows it.
std::vector<std::string> Table(IData& data) {
  std::vector<std::string> out;
  for (int32_t record = 0; record < data.GetRecordsCount(); ++record)
    for (int32_t field = 0; field < data.GetFieldsCount(); ++field)
      out.push_back(Describe(data.GetValue(record, field)));
  return out;
}

std::string Saved(IData& data, TDataSerializationFormat format) {
  TStringStream stream;
  data.SaveToStream(stream, format);
  return stream.DataString();
}

void Load(IData& data, std::string_view bytes, TDataSerializationFormat format) {
  // The view carries its length, so zero bytes inside a binary form do not end the input early.
  TStringStream stream(bytes);
  data.LoadFromStream(stream, format);
}

// "02 0A FF" as bytes; blanks are ignored.
std::string FromHex(std::string_view hex) {
  std::string digits;
  for (const char c : hex)
    if (c != ' ') digits += c;
  std::string bytes;
  // The bound i + 1 drops a last odd digit instead of reading half a pair. "020AFF" gives the
  // pairs at 0, 2 and 4.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Binary streams that SaveToStream does not write, put together item by
// item: `write` adds the items after the signature.
std::string BinaryStream(const std::function<void(TBINSerializationContext&)>& write) {
  TStringStream stream;
  TBINSerializationContext context({TSerializationOption::soBinary});
  // The context has to know its stream before the signature goes out, and the signature comes
  // ahead of the items that write adds.
  context.Prepare(stream, nullptr);
  context.SetSignature({"4.0", "TData"});
  write(context);
  return stream.DataString();
}

// ---------------------------------------------------------------------------
// Table

TEST(TData, NewSetIsEmptyAndGrowsOnlyWithFields) {
  Ref<TData> data = New<TData>();
  EXPECT_EQ(data->GetFieldsCount(), 0);
  EXPECT_EQ(data->GetRecordsCount(), 0);
  EXPECT_EQ(data->GetSource(), "");
  EXPECT_EQ(data->GetValues(), nullptr);

  // A count of 0 needs no room and is accepted without fields. From 1 on fields are required, and
  // SetValue meets the same refusal because it would have to grow the set.
  EXPECT_EQ(ErrorOf([&] { data->SetRecordsCount(0); }), "");
  EXPECT_EQ(ErrorOf([&] { data->SetRecordsCount(1); }), kFieldsNotInitialized);
  EXPECT_EQ(ErrorOf([&] { data->SetValue(0, 0, Variant(1)); }), kFieldsNotInitialized);
  EXPECT_EQ(data->GetRecordsCount(), 0);
}

TEST(TData, RecordCountChangesKeepTheFlatOrder) {
  Ref<TData> data = MakeData({"A", "B"}, {{Variant(1), Variant(2)}, {Variant(3), Variant(4)}});
  // New records are added empty behind the old ones. As the field count stays 2, no stored value
  // changes its place, and shrinking cuts off the tail.
  data->SetRecordsCount(3);
  EXPECT_EQ(Table(*data), (std::vector<std::string>{"3:1", "3:2", "3:3", "3:4", "0:", "0:"}));
  data->SetRecordsCount(1);
  EXPECT_EQ(Table(*data), (std::vector<std::string>{"3:1", "3:2"}));

  // Producers fill the array in place, record after record.
  data->SetRecordsCount(2);
  // Taken after the count is set, since growing can move the array. Index 3 is record 1, field 1:
  // 1 * 2 + 1.
  Variant* values = data->GetValues();
  ASSERT_NE(values, nullptr);
  values[3] = Variant("d");
  EXPECT_EQ(Describe(data->GetValue(1, 1)), "258:d");
}

TEST(TData, ATableBuiltBeforeTheSetBecomesItsRecords) {
  Ref<TData> data = MakeData({"A", "B"}, {{Variant(1), Variant(2)}});
  // The vector comes back empty with room for 2 * 2 values, so the four values added below need no
  // new storage. TakeValues then replaces the record made above instead of adding to it.
  std::vector<Variant> table = data->NewTable(2);
  EXPECT_TRUE(table.empty());
  EXPECT_GE(table.capacity(), 4u);
  for (const char* text : {"a", "b", "c", "a text too long to be kept inline"}) table.emplace_back(text);
  data->TakeValues(std::move(table), 2);
  EXPECT_EQ(Table(*data),
            (std::vector<std::string>{"258:a", "258:b", "258:c", "258:a text too long to be kept inline"}));
  data->SetRecordsCount(3);
  EXPECT_EQ(Describe(data->GetValue(2, 1)), "0:");

  // A table of another size, a negative count or a set without fields is
  // refused, and the set keeps its records.
  const struct {
    const char* what;
    std::function<void()> call;
  } refused[] = {
      {"too few values", [&] { data->TakeValues(std::vector<Variant>(5), 3); }},
      {"too many values", [&] { data->TakeValues(std::vector<Variant>(7), 3); }},
      {"negative count", [&] { data->NewTable(-1); }},
      {"more than a set holds", [&] { data->NewTable(INT32_MAX); }},
  };
  // Three records of two fields need exactly 6 values, so 5 and 7 are both refused. INT32_MAX
  // records would need twice that many values. The text looked up afterwards sits at flat index 3.
  for (const auto& c : refused) {
    EXPECT_NE(ErrorOf(c.call), "") << c.what;
    EXPECT_EQ(data->GetRecordsCount(), 3) << c.what;
    EXPECT_EQ(Describe(data->GetValue(1, 1)), "258:a text too long to be kept inline") << c.what;
  }
  EXPECT_EQ(ErrorOf([] { New<TData>()->NewTable(1); }), kFieldsNotInitialized);
}

TEST(TData, ReadingPastTheEndIsEmptyAndWritingPastItGrows) {
  Ref<TData> data = MakeData({"A"}, {{Variant(1)}});
  EXPECT_TRUE(data->GetValue(1, 0).IsEmpty());
  EXPECT_TRUE(data->GetValue(1000, 0).IsEmpty());
  // The set has one record, so this writes record 3, and records 1 and 2 come into being empty.
  data->SetValue(data->GetRecordsCount() + 2, 0, Variant(9));
  EXPECT_EQ(Table(*data), (std::vector<std::string>{"3:1", "0:", "0:", "3:9"}));

  // A value of the set itself survives the growth that moves the values.
  data->SetValue(0, 0, Variant("a text too long to be kept inline"));
  // The argument refers into the very array that has to grow, so SetValue must secure the value
  // before the array moves. A long text has storage of its own, which makes a stale read more
  // likely to show.
  data->SetValue(1000, 0, data->GetValues()[0]);
  EXPECT_EQ(Describe(data->GetValue(1000, 0)), "258:a text too long to be kept inline");
}

TEST(TData, IndexesOutsideTheTableRaiseWithoutChangingIt) {
  Ref<TData> data = MakeData({"A", "B"}, {{Variant(1), Variant(2)}});
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"negative record read", [&] { data->GetValue(-1, 0); }},
      {"negative record write", [&] { data->SetValue(-1, 0, Variant(1)); }},
      {"negative field", [&] { data->GetValue(0, -1); }},
      {"field past the list", [&] { data->GetValue(0, 2); }},
      {"field past the list, record past the end", [&] { data->SetValue(5, 2, Variant(1)); }},
      {"record past the largest table", [&] { data->SetValue(INT32_MAX, 0, Variant(1)); }},
      {"negative count", [&] { data->SetRecordsCount(-1); }},
  };
  // Comparing the table after each case shows that the indexes are checked before the set grows.
  // Writing record 5, field 2 would otherwise leave new empty records behind, and record INT32_MAX
  // would need a count beyond int32_t.
  for (const auto& c : cases) {
    EXPECT_NE(ErrorOf(c.call), "") << c.what;
    EXPECT_EQ(Table(*data), (std::vector<std::string>{"3:1", "3:2"})) << c.what;
  }

  // A field added after the count was set has no place in the array.
  data->GetFields().Add("C");
  // The array was laid out for two fields, and adding a third name does not widen it. Field 2 is
  // thus within the list but outside the array; saving such a set raises as well.
  EXPECT_THROW(data->GetValue(0, 2), EArgumentOutOfRangeException);
  TStringStream stream;
  EXPECT_THROW(data->SaveToStream(stream, dsfBinary), Exception);
}

TEST(TData, ValuesByNameIgnoreCase) {
  Ref<TData> data = MakeData({"ID", "Name", "name"}, {{Variant(1), Variant("a"), Variant("b")}});
  // Two fields match "NAME" when case is ignored. Reading takes the first, while writing sets
  // both, so columns 1 and 2 end up with the same value.
  EXPECT_EQ(Describe(data->GetValueByName(0, "NAME")), "258:a");
  data->SetValueByName(0, "NAME", Variant("x"));
  EXPECT_EQ(Table(*data), (std::vector<std::string>{"3:1", "258:x", "258:x"}));
  EXPECT_TRUE(data->GetValueByName(0, "Other").IsEmpty());
  // An unknown name is ignored before the set grows, so record 3 is not created.
  data->SetValueByName(3, "Other", Variant("y"));
  EXPECT_EQ(data->GetRecordsCount(), 1);
  EXPECT_EQ(Table(*data), (std::vector<std::string>{"3:1", "258:x", "258:x"}));

  // A value of the set itself, written past the end into both columns.
  data->SetValue(0, 0, Variant("a text too long to be kept inline"));
  // Growing moves the source value, and it is needed twice, once for each matching column, so it
  // has to stay readable for the whole call.
  data->SetValueByName(5, "name", data->GetValues()[0]);
  EXPECT_EQ(VarToStr(data->GetValue(5, 1)), "a text too long to be kept inline");
  EXPECT_EQ(VarToStr(data->GetValue(5, 2)), "a text too long to be kept inline");
}

TEST(TData, FindMatchesValuesAndSwallowsConversionErrors) {
  Ref<TData> data = MakeData({"ID", "Blob", "Text"}, {{Variant(1), Bytes({1, 2}), Variant("a")},
                                                      {Variant(5), Bytes({1, 2, 3}), Variant::Null()},
                                                      {Variant(7), Variant(), Variant()}});
  const struct {
    const char* what;
    int32_t field;
    Variant value;
    int32_t want;
  } cases[] = {
      {"equal byte array", 1, Bytes({1, 2, 3}), 1},
      {"byte array of another length", 1, Bytes({1}), -1},
      {"number by value", 0, Variant(int64_t{5}), 1},
      {"text against a number", 0, Variant("7"), 2},
      {"text that is no number", 0, Variant("abc"), -1},
      {"null only against null", 2, Variant::Null(), 1},
      {"empty only against empty", 2, Variant(), 2},
  };
  // Text "7" is converted and matches the number in record 2; "abc" cannot be converted, and that
  // counts as no match instead of raising. Null and empty are distinct: null finds record 1, empty
  // finds record 2. Byte arrays must agree in length as well as in content.
  for (const auto& c : cases) EXPECT_EQ(data->Find(c.field, c.value), c.want) << c.what;
  EXPECT_EQ(data->Find("blob", Bytes({1, 2})), 0);
  EXPECT_EQ(data->Find("Unknown", Variant(1)), -1);
  EXPECT_EQ(MakeData({"ID"})->Find(0, Variant(1)), -1);
}

TEST(TData, AppendCopiesRecordsByPosition) {
  Ref<TData> target = MakeData({"A", "B"}, {{Variant(1), Variant(2)}, {Variant(3), Variant(4)}});
  Ref<TData> source =
      MakeData({"X", "Y", "Extra"}, {{Variant(5), Variant(6), Variant(0)}, {Variant(7), Variant(8), Variant(0)},
                                     {Variant(9), Variant::Null(), Variant(0)}});
  // Fields are matched by position, X to A and Y to B, and Extra is dropped. The result is the
  // target itself, not a copy, and a null arrives as null.
  Ref<IData> result = target->Append(source);
  EXPECT_TRUE(SameObject(result, target));
  EXPECT_EQ(Table(*target), (std::vector<std::string>{"3:1", "3:2", "3:3", "3:4", "3:5", "3:6", "3:7", "3:8", "3:9",
                                                      "1:"}));

  // Nothing to append changes nothing, not even on a set without fields.
  Ref<TData> bare = New<TData>();
  EXPECT_EQ(ErrorOf([&] { bare->Append(MakeData({"A"})); }), "");
  EXPECT_EQ(ErrorOf([&] { bare->Append(source); }), kFieldsNotInitialized);

  Ref<TData> self = MakeData({"A"}, {{Variant(1)}, {Variant(2)}});
  // Source and target are the same set, so the count of 2 has to be fixed before growing; a count
  // read afterwards would include the new records.
  self->Append(self);
  EXPECT_EQ(Table(*self), (std::vector<std::string>{"3:1", "3:2", "3:1", "3:2"}));

  // A source with fewer fields is refused before the set grows.
  EXPECT_THROW(target->Append(MakeData({"A"}, {{Variant(1)}})), EArgumentOutOfRangeException);
  EXPECT_EQ(target->GetRecordsCount(), 5);
}

// ---------------------------------------------------------------------------
// EnsureValueType

TEST(TDataEnsureValueType, CoercesToTheVariantTypeOfTheField) {
  // A number becomes a date as milliseconds since 1970: 86400000 is one day, and day 25569 plus 1
  // gives 25570. Text that is no date becomes empty instead of raising. A blob gets its length
  // from the text, so "0AZZ10" gives three bytes, and those from the bad pair on stay 0. With
  // preferString set, a boolean ends as text.
  const struct {
    Variant in;
    DataType type;
    bool preferString;
    std::string want;
  } cases[] = {
      {Variant("0A1BFF"), DataType::dtBlob, false, "0x2011[0..2]:17:10,17:27,17:255"},
      {Variant("0a1bf"), DataType::dtImage, false, "0x2011[0..1]:17:10,17:27"},  // a last odd digit is ignored
      {Variant("0AZZ10"), DataType::dtBlob, false, "0x2011[0..2]:17:10,17:0,17:0"},  // stops at the bad pair
      {Variant(""), DataType::dtBlob, false, "0x2011[0..-1]:"},
      {Bytes({1}), DataType::dtBlob, false, "0x2011[0..0]:17:1"},
      {Variant(int64_t{86400000}), DataType::dtDate, false, "7:25570"},
      {Variant("2024-05-17T12:00:00Z"), DataType::dtDate, false, "7:45429.5"},
      {Variant("no date"), DataType::dtTime, false, "0:"},
      {Variant::FromDateTime(2.5), DataType::dtDate, false, "7:2.5"},
      {Variant("T"), DataType::dtBoolean, false, "11:True"},
      {Variant("false"), DataType::dtBoolean, false, "11:False"},
      {Variant(true), DataType::dtBoolean, true, "258:True"},
      {Variant("42"), DataType::dtInteger, false, "3:42"},
      {Variant(int16_t{7}), DataType::dtLargeint, false, "20:7"},
      {Variant(3), DataType::dtVarString, false, "258:3"},
      {Variant("x"), DataType::dtSpec, false, "258:x"},
      {Variant("x"), DataType::dtFMTBcd, false, "258:x"},
  };
  for (const auto& c : cases) {
    // EnsureValueType changes its argument in place, so it gets a copy and the failure text can
    // still show the input.
    Variant value = c.in;
    TData::EnsureValueType(value, c.type, c.preferString);
    EXPECT_EQ(Describe(value), c.want) << Describe(c.in);
  }
}

TEST(TDataEnsureValueType, LeavesNullAndEmptyAloneAndFailedConversionsUnchanged) {
  for (int type = 0; type <= static_cast<int>(DataType::dtObject); ++type)
    for (const Variant& in : {Variant::Null(), Variant()}) {
      Variant value = in;
      TData::EnsureValueType(value, static_cast<DataType>(type), false);
      EXPECT_EQ(value.VarType(), in.VarType()) << type;
    }

  Variant text("abc");
  // A failed conversion to integer raises and leaves the text as it was, unlike text that is no
  // date, which the table above expects to become empty.
  EXPECT_THROW(TData::EnsureValueType(text, DataType::dtInteger, false), Exception);
  EXPECT_EQ(Describe(text), "258:abc");
}

// ---------------------------------------------------------------------------
// Binary form

// One field ID, one record with the 32-bit integer 5, empty source.
const std::string kBinaryExample = FromHex(
    "03 00 00 00 34 2E 30"
    "05 00 00 00 54 44 61 74 61"
    "00 04 00 00 00 6D 65 74 61 00 00 00 00"
    "02 06 00 00 00 73 6F 75 72 63 65 00 00 00 00"
    "02 06 00 00 00 66 69 65 6C 64 73 0C 20 0C 00 01 00 00 00"
    "02 06 00 00 00 66 69 65 6C 64 30 02 01 02 00 00 00 49 00 44 00"
    "01"
    "00 07 00 00 00 72 65 63 6F 72 64 73 01 00 00 00"
    "00 02 00 00 00 72 30"
    "02 02 00 00 00 56 30 03 00 05 00 00 00"
    "01"
    "01");
// Where the example's meta block ends and its records begin.
constexpr std::size_t kBinaryExampleMetaEnd = 85;

TEST(TDataBinary, WritesTheDocumentedStreamAndReadsItBack) {
  // Guards the literal itself: a byte missing from the hex text would otherwise show up as a
  // puzzling mismatch in the tests built on it.
  ASSERT_EQ(kBinaryExample.size(), 123u);
  EXPECT_EQ(Saved(*MakeData({"ID"}, {{Variant(5)}}), dsfBinary), kBinaryExample);

  Ref<TData> back = New<TData>();
  Load(*back, kBinaryExample, dsfBinary);
  EXPECT_EQ(back->GetFields().GetCommaText(), "ID");
  EXPECT_EQ(Table(*back), (std::vector<std::string>{"3:5"}));
}

TEST(TDataBinary, RoundTripKeepsNullAndEmptyApartAndRestoresTypesAsTheFormDoes) {
  // Input and result differ where the form restores another type: the currency of 15000
  // ten-thousandths and the float come back as the double 1.5, type 5, and the uint32_t as a
  // signed 64-bit integer, type 20. Null, type 1, and empty, type 0, stay apart, which the text
  // forms below do not keep up.
  const struct {
    Variant in;
    std::string want;
  } values[] = {
      {Variant::Null(), "1:"},
      {Variant(), "0:"},
      {Variant(int16_t{-2}), "2:-2"},
      {Variant(uint8_t{200}), "17:200"},
      {Variant(TCurrency{15000}), "5:1.5"},
      {Variant(1.5f), "5:1.5"},
      {Variant(uint32_t{4000000000u}), "20:4000000000"},
      {Variant(UINT64_MAX), "21:18446744073709551615"},
      {Variant::FromDateTime(45000.5), "7:45000.5"},
      {Variant::FromDateTime(0.0), "7:0"},
      {Variant(true), "11:True"},
      {Variant::WideText("w"), "8:w"},
      {Variant::ByteText("b"), "256:b"},
      {Variant("Grüße"), "258:Grüße"},
      {Bytes({0, 0xFF}), "0x2011[0..1]:17:0,17:255"},
  };
  Ref<TData> data = New<TData>();
  std::vector<std::string> want;
  for (std::size_t i = 0; i < std::size(values); ++i) data->GetFields().Add("F" + std::to_string(i));
  for (int32_t record = 0; record < 2; ++record)
    for (std::size_t i = 0; i < std::size(values); ++i) {
      data->SetValue(record, static_cast<int32_t>(i), values[i].in);
      want.push_back(values[i].want);
    }
  data->SetSource("select *");

  Ref<TData> back = New<TData>();
  Load(*back, Saved(*data, dsfBinary), dsfBinary);
  EXPECT_EQ(back->GetSource(), "select *");
  EXPECT_EQ(back->GetFields().GetCommaText(), data->GetFields().GetCommaText());
  EXPECT_EQ(Table(*back), want);
}

TEST(TDataBinary, TruncatedStreamsRaise) {
  // Tries every proper prefix, from 0 to 122 bytes. Even a cut right after a complete value must
  // leave no record, so a failed load may not keep what it had read so far.
  for (std::size_t size = 0; size < kBinaryExample.size(); ++size) {
    Ref<TData> data = New<TData>();
    const std::string error = ErrorOf([&] { Load(*data, kBinaryExample.substr(0, size), dsfBinary); });
    // Cut between the meta block and the records the stream is a complete
    // set without records.
    if (size == kBinaryExampleMetaEnd)
      EXPECT_EQ(error, "") << size;
    else
      EXPECT_NE(error, "") << size;
    EXPECT_EQ(data->GetRecordsCount(), 0) << size;
  }
}

TEST(TDataBinary, CountsTheDataCannotHoldRaiseBeforeAllocating) {
  // 1000 records claimed, with 1000 fields each, in a few kilobytes.
  std::string names;
  for (int i = 0; i < 1000; ++i) names += fmt::format("{}f{}", i ? "," : "", i);
  // The announced count is backed by 1000 real list elements, but they hold no values. What has to
  // stop the load is the product, 1000 * 1000 values, set against the size of the data.
  const std::string wide = BinaryStream([&](TBINSerializationContext& c) {
    c.WriteBlockBegin(nullptr, "meta", 0, {});
    c.WriteUnicodeString(nullptr, "source", "", {});
    c.WriteVariant(nullptr, "fields", Variant(names), {});
    c.WriteBlockEnd(nullptr, "meta");
    c.WriteListBegin(nullptr, "records", 1000, {});
    for (int32_t i = 0; i < 1000; ++i) {
      c.WriteListElementBegin(nullptr, "r", i, {});
      c.WriteListElementEnd(nullptr);
    }
    c.WriteListEnd(nullptr);
  });
  Ref<TData> data = New<TData>();
  EXPECT_EQ(ErrorOf([&] { Load(*data, wide, dsfBinary); }).rfind("Data: 1000 records of 1000 fields need more than", 0),
            0u);
  EXPECT_EQ(data->GetRecordsCount(), 0);

  // The largest count there is, and nothing behind it.
  std::string huge = kBinaryExample.substr(0, kBinaryExampleMetaEnd);
  huge += FromHex("00 07 00 00 00 72 65 63 6F 72 64 73 FF FF FF 7F");
  // Expects the library's own exception, so a std::bad_alloc from trying to reserve the room would
  // fail the test.
  EXPECT_THROW(Load(*data, huge, dsfBinary), Exception);
  EXPECT_EQ(data->GetRecordsCount(), 0);
}

TEST(TDataBinary, RecordsMustHoldOneValuePerField) {
  // The list is announced with 1 record whatever the argument records says, so passing 2 writes
  // one more than announced. The argument values sets how many a record holds, against the two
  // fields A and B.
  const auto stream = [](int values, int records) {
    return BinaryStream([&](TBINSerializationContext& c) {
      c.WriteBlockBegin(nullptr, "meta", 0, {});
      c.WriteUnicodeString(nullptr, "source", "", {});
      c.WriteVariant(nullptr, "fields", Variant("A,B"), {});
      c.WriteBlockEnd(nullptr, "meta");
      c.WriteListBegin(nullptr, "records", 1, {});
      for (int32_t record = 0; record < records; ++record) {
        c.WriteListElementBegin(nullptr, "r", record, {});
        for (int i = 0; i < values; ++i) c.WriteVariant(nullptr, "V" + std::to_string(i), Variant(i), {});
        c.WriteListElementEnd(nullptr);
      }
      c.WriteListEnd(nullptr);
    });
  };
  const struct {
    int values, records;
    const char* want;
  } cases[] = {
      {2, 1, ""},
      {1, 1, "Data: record 0 holds 1 values instead of 2"},
      {3, 1, "Data: record 0 holds more than 2 values"},
      {2, 2, "Data: the list \"records\" holds more than 1 records"},
  };
  for (const auto& c : cases) {
    Ref<TData> data = New<TData>();
    EXPECT_EQ(ErrorOf([&] { Load(*data, stream(c.values, c.records), dsfBinary); }), c.want) << c.values;
  }
}

// ---------------------------------------------------------------------------
// XML and JSON forms

TEST(TDataXml, WritesTheDocumentedLayout) {
  // Null and empty values are left out, so the first record shows ID alone, and an empty source is
  // missing from meta. Text carries no type attribute, bytes go out as hex digits, and the
  // less-than sign is escaped.
  Ref<TData> data = MakeData({"ID", "NAME", "Blob"}, {{Variant(5), Variant::Null(), Variant()},
                                                      {Variant(), Variant("a<b"), Bytes({0, 0xFF, 0x10})}});
  EXPECT_EQ(Saved(*data, dsfXML),
            "<?xml version=\"1.0\"?>\n"
            "<object version=\"4.0\" className=\"TData\">\n"
            "  <meta>\n"
            "    <fields kind=\"array\" type=\"variant\">\n"
            "      <field0>ID</field0>\n"
            "      <field1>NAME</field1>\n"
            "      <field2>Blob</field2>\n"
            "    </fields>\n"
            "  </meta>\n"
            "  <records>\n"
            "    <r0>\n"
            "      <ID type=\"int\">5</ID>\n"
            "    </r0>\n"
            "    <r1>\n"
            "      <NAME>a&lt;b</NAME>\n"
            "      <Blob kind=\"array\" type=\"byte\">00FF10</Blob>\n"
            "    </r1>\n"
            "  </records>\n"
            "</object>\n");
}

TEST(TDataXml, KeepsTypesThroughARoundTrip) {
  Ref<TData> data = MakeData({"I", "D", "B", "T", "Blob"}, {{Variant(int16_t{-2}), Variant::FromDateTime(45000.5),
                                                             Variant(true), Variant(2.5), Bytes({1, 2})}});
  Ref<TData> back = New<TData>();
  Load(*back, Saved(*data, dsfXML), dsfXML);
  EXPECT_EQ(Table(*back),
            (std::vector<std::string>{"2:-2", "7:45000.5", "11:True", "5:2.5", "0x2011[0..1]:17:1,17:2"}));
}

TEST(TDataXml, FieldNamesThatAreNoXmlNamesReadBackExactly) {
  Ref<TData> data = MakeData({"RDB$ID", "$X"}, {{Variant(1), Variant("x")}});
  Ref<TData> back = New<TData>();
  // A dollar sign is not allowed in an XML name, so these field names cannot serve as element
  // names as they stand. The names must come back unchanged, and the values must still find their
  // columns.
  Load(*back, Saved(*data, dsfXML), dsfXML);
  ASSERT_EQ(back->GetFieldsCount(), 2);
  EXPECT_EQ(back->GetFields()[0], "RDB$ID");
  EXPECT_EQ(back->GetFields()[1], "$X");
  EXPECT_EQ(Table(*back), Table(*data));
}

TEST(TDataJson, WritesTheDocumentedLayout) {
  Ref<TData> data = MakeData({"ID", "NAME"}, {{Variant(5), Variant::Null()}, {Variant(), Variant("x\"y")}});
  EXPECT_EQ(Saved(*data, dsfJson), R"({"meta":{"fields":["ID","NAME"]},"records":[{"ID":5},{"NAME":"x\"y"}]})");
  data->SetSource("q");
  EXPECT_EQ(Saved(*data, dsfJson),
            R"({"meta":{"source":"q","fields":["ID","NAME"]},"records":[{"ID":5},{"NAME":"x\"y"}]})");
}

// The records go out straight into the text; it must be exactly the text
// of the JSON value model, for every kind of value (those written directly,
// and those that still go through the model: arrays of texts and variants,
// dates outside the years 0..9999) and for names that need escapes.
TEST(TDataJson, RecordsAreWrittenAsTheJsonValueModelWritesThem) {
  const uint8_t bytes[] = {0x00, 0x7F, 0xAB};
  Variant texts = Variant::CreateArray(varOleStr, 0, 1);
  texts.SetElement(0, Variant::WideText("a"));
  texts.SetElement(1, Variant::WideText("\xC3\xBC"));
  Variant mixed = Variant::CreateArray(varVariant, 0, 1);
  mixed.SetElement(0, Variant(int32_t{7}));
  mixed.SetElement(1, Variant("x"));
  const std::vector<Variant> values = {
      Variant(int16_t{-2}), Variant(int32_t{5}), Variant(int64_t{-9000000000}), Variant(uint64_t{18446744073709551615u}),
      Variant(uint8_t{200}), Variant(true), Variant(false), Variant(0.1), Variant(5.0), Variant(TCurrency{15000}),
      Variant(1e300), Variant("tab\tquote\"\xC3\x9F"), Variant::ByteText("ansi\xFF"), Variant::FromDateTime(45429.5729),
      Variant::FromDateTime(0), Variant::FromDateTime(NullDate), Variant::FromDateTime(3000000.0),
      Variant::ByteArray(bytes, sizeof bytes), texts, mixed, Variant::Null(), Variant()};
  Ref<TData> data = New<TData>();
  data->GetFields().Add("Plain");
  data->GetFields().Add("Na\"me\xC3\xA4");
  data->SetRecordsCount(static_cast<int32_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    data->SetValue(static_cast<int32_t>(i), 0, values[i]);
    // The second column runs through the list backwards, so a value is tried under the plain name
    // and under the escaped one. Record 0 pairs -2 with empty and the last record empty with -2,
    // which tests the comma when the second or the first member is missing.
    data->SetValue(static_cast<int32_t>(i), 1, values[values.size() - 1 - i]);
  }

  // The records as the JSON value model writes them.
  const TJSONSerializationContext context({TSerializationOption::soSimpleVariant});
  std::string records;
  for (int32_t record = 0; record < data->GetRecordsCount(); ++record) {
    std::string members;
    for (int32_t field = 0; field < 2; ++field) {
      const Variant value = data->GetValue(record, field);
      if (value.IsEmpty() || value.IsNull()) continue;
      members += (members.empty() ? "" : ",") + TJsonValue::String(data->GetFields()[field]).ToString() + ":" +
                 context.VariantToJson(value).ToString();
    }
    records += (records.empty() ? "{" : ",{") + members + "}";
  }
  // The raw string holds the backslash and u00E4 as plain characters: the writer is expected to
  // give the letter as an escape and not as UTF-8 bytes.
  const std::string expected =
      R"({"meta":{"fields":["Plain","Na\"me\u00E4"]},"records":[)" + records + "]}";
  EXPECT_EQ(Saved(*data, dsfJson), expected);
}

TEST(TDataText, RoundTripsLeaveNullAndEmptyOutAndResetTheSource) {
  for (const TDataSerializationFormat format : {dsfXML, dsfJson}) {
    // The ID is an int64_t because JSON integers carry no width and are read as type 20. With a
    // smaller type the two forms would need different expected texts.
    Ref<TData> data = MakeData({"ID", "Name", "Note"}, {{Variant(int64_t{5}), Variant::Null(), Variant("n")},
                                                        {Variant(), Variant("b"), Variant::Null()}});
    const std::string text = Saved(*data, format);
    EXPECT_EQ(text.find("null"), std::string::npos) << text;

    Ref<TData> back = New<TData>();
    // The text omits an empty source, so Load has to clear the old one without being told.
    back->SetSource("old");
    Load(*back, text, format);
    EXPECT_EQ(back->GetSource(), "");
    EXPECT_EQ(back->GetFields().GetCommaText(), "ID,Name,Note");
    // Null and empty were both left out of the text, so both read back as empty, "0:".
    EXPECT_EQ(Table(*back), (std::vector<std::string>{"20:5", "0:", "258:n", "0:", "258:b", "0:"})) << text;
  }
}

TEST(TDataText, MembersOfNoFieldAreSkipped) {
  const struct {
    TDataSerializationFormat format;
    const char* text;
  } cases[] = {
      {dsfJson, R"({"meta":{"fields":["A","B"]},"records":[{"X":1,"b":2},{"A":3,"Y":4}]})"},
      {dsfXML,
       "<object><meta><fields kind=\"array\" type=\"variant\"><f>A</f><f>B</f></fields></meta>"
       "<records><r0><X type=\"int\">1</X><b type=\"int\">2</b></r0>"
       "<r1><A type=\"int\">3</A><Y type=\"int\">4</Y></r1></records></object>"},
  };
  // X and Y belong to no field and are dropped, "b" finds field B regardless of case, and fields
  // without a member stay empty. The numbers are compared as text because their integer type
  // depends on the form.
  for (const auto& c : cases) {
    Ref<TData> data = New<TData>();
    Load(*data, c.text, c.format);
    EXPECT_EQ(Table(*data).size(), 4u) << c.text;
    EXPECT_EQ(Describe(data->GetValue(0, 0)), "0:") << c.text;
    EXPECT_EQ(VarToStr(data->GetValue(0, 1)), "2") << c.text;
    EXPECT_EQ(VarToStr(data->GetValue(1, 0)), "3") << c.text;
    EXPECT_EQ(Describe(data->GetValue(1, 1)), "0:") << c.text;
  }
}

TEST(TDataText, MembersOfEqualNamesGoToTheFirstFieldOfThatName) {
  Ref<TData> data = New<TData>();
  Load(*data, R"({"meta":{"fields":["ID","Name","name"]},"records":[{"ID":1,"Name":"a","name":"b"}]})", dsfJson);
  // "Name" and "name" both go to field 1, where the later "b" replaces "a", and field 2 stays
  // empty.
  EXPECT_EQ(Table(*data), (std::vector<std::string>{"20:1", "258:b", "0:"}));
}

TEST(TDataText, MalformedInputRaises) {
  std::string manyFields;
  for (int i = 0; i < 20000; ++i) manyFields += fmt::format("{}f{}", i ? "," : "", i);
  std::string emptyRecords;
  for (int i = 0; i < 5000; ++i) emptyRecords += i ? ",{}" : "{}";
  // 20000 fields times 5000 records would take 100 million values, though a record costs about
  // three characters of text. The load has to refuse this instead of building the table.
  const std::string sparse = R"({"meta":{"fields":")" + manyFields + R"("},"records":[)" + emptyRecords + "]}";

  const struct {
    TDataSerializationFormat format;
    std::string text;
  } cases[] = {
      {dsfJson, R"({"meta":{"fields":["A"]},"records":[{"A":1})"},
      {dsfJson, R"({"meta":{"fields":[1,[2]]}})"},
      {dsfJson, sparse},
      {dsfXML, "<object><meta><fields>A</fields></meta><records><r0><A>1</A></r0>"},
  };
  for (const auto& c : cases) {
    Ref<TData> data = New<TData>();
    EXPECT_NE(ErrorOf([&] { Load(*data, c.text, c.format); }), "") << c.text.substr(0, 80);
    EXPECT_EQ(data->GetRecordsCount(), 0);
  }
}

// ---------------------------------------------------------------------------
// Every form

const TDataSerializationFormat kForms[] = {dsfBinary, dsfXML, dsfJson};

TEST(TDataForms, FieldsWithoutRecordsTravelAsAnEmptyList) {
  for (const TDataSerializationFormat format : kForms) {
    const std::string saved = Saved(*MakeData({"A", "B"}), format);
    // The name of the list is plain text in the binary form too, so one search serves the three
    // forms.
    EXPECT_NE(saved.find("records"), std::string::npos);
    Ref<TData> back = New<TData>();
    Load(*back, saved, format);
    EXPECT_EQ(back->GetFields().GetCommaText(), "A,B");
    EXPECT_EQ(back->GetRecordsCount(), 0);
  }
}

TEST(TDataForms, StreamWithoutMetadataNeedsTheCallersFields) {
  const std::string binary = BinaryStream([](TBINSerializationContext& c) {
    c.WriteListBegin(nullptr, "records", 1, {});
    c.WriteListElementBegin(nullptr, "r", 0, {});
    c.WriteVariant(nullptr, "V0", Variant(7), {});
    c.WriteListElementEnd(nullptr);
    c.WriteListEnd(nullptr);
  });
  const struct {
    TDataSerializationFormat format;
    std::string text;
  } cases[] = {
      {dsfBinary, binary},
      {dsfXML, R"(<object><records><r0><id type="int">7</id></r0></records></object>)"},
      {dsfJson, R"({"records":[{"id":7}]})"},
  };
  for (const auto& c : cases) {
    // The caller's field ID gives the loaded value its column: XML and JSON name it "id", which
    // matches regardless of case, while the binary form calls its value V0 and goes by position.
    Ref<TData> filled = MakeData({"ID"});
    Load(*filled, c.text, c.format);
    EXPECT_EQ(VarToStr(filled->GetValue(0, 0)), "7");

    Ref<TData> data = New<TData>();
    EXPECT_EQ(ErrorOf([&] { Load(*data, c.text, c.format); }), kFieldsEmpty);
  }
}

TEST(TDataForms, FieldListGivenAsCommaText) {
  const std::string binary = BinaryStream([](TBINSerializationContext& c) {
    c.WriteBlockBegin(nullptr, "meta", 0, {});
    c.WriteUnicodeString(nullptr, "source", "s", {});
    // The field list is one text instead of an array. The quotes keep the name with a blank
    // together, so the result has two fields.
    c.WriteVariant(nullptr, "fields", Variant("ID,\"Full Name\""), {});
    c.WriteBlockEnd(nullptr, "meta");
  });
  const struct {
    TDataSerializationFormat format;
    std::string text;
  } cases[] = {
      {dsfBinary, binary},
      {dsfXML, R"(<object><meta><source>s</source><fields>ID,"Full Name"</fields></meta></object>)"},
      {dsfJson, R"({"meta":{"source":"s","fields":"ID,\"Full Name\""}})"},
  };
  for (const auto& c : cases) {
    Ref<TData> data = New<TData>();
    Load(*data, c.text, c.format);
    EXPECT_EQ(data->GetFieldsCount(), 2);
    EXPECT_EQ(data->GetFields()[1], "Full Name");
    EXPECT_EQ(data->GetSource(), "s");
  }
}

TEST(TDataForms, TheScriptFormIsRefused) {
  Ref<TData> data = MakeData({"A"}, {{Variant(1)}});
  TStringStream stream;
  // The refusal comes before the first byte is written, so the stream is still empty afterwards.
  EXPECT_EQ(ErrorOf([&] { data->SaveToStream(stream, dsfJS); }), "TData.Save(dsfJS) is not supported.");
  EXPECT_EQ(stream.GetSize(), 0);
  EXPECT_EQ(ErrorOf([&] { data->LoadFromStream(stream, dsfJS); }), "TData.Load(dsfJS) is not supported.");
}

}  // namespace
}  // namespace kz
