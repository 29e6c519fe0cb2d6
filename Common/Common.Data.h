// The record set: a list of field names and a rectangular table of Variant
// values, one row per record, as every read of records answers and as
// record sets travel in the binary, XML and JSON forms.
//
// The values live in one flat array, record after record (the value of
// field j in record i is element i × FieldsCount + j), so a producer can
// fill a whole result set in place through GetValues. The array is laid out
// for the field count at the last change of the record count and is not
// re-laid out when the field list changes: fill the field list first, then
// set the record count.
//
// Not thread-safe: a record set is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common.ScriptObject.h"
#include "Common.Serialization.h"
#include "Common.StringList.h"
#include "Common.Streams.h"
#include "Common.Types.h"
#include "Common.Variant.h"

namespace kz {

class TBINSerializationContext;

// Record and field indexes count from 0. A negative record index, a field
// index outside the field list and a value outside the array (a field list
// grown after the record count was set) raise EArgumentOutOfRangeException.
class IData : public virtual IBaseInterface {
 public:
  // The first value of the flat array, for filling it in place; nullptr
  // when there are no records or no fields. Valid until the record count or
  // the field list changes.
  virtual Variant* GetValues() = 0;
  // A copy; the empty value for a record index at or past RecordsCount.
  virtual Variant GetValue(int32_t recordIndex, int32_t fieldIndex) = 0;
  // Grows the set to `recordIndex` + 1 records first when the index lies at
  // or past RecordsCount.
  virtual void SetValue(int32_t recordIndex, int32_t fieldIndex, const Variant& value) = 0;
  // The first field of that name ignoring case; the empty value when none.
  virtual Variant GetValueByName(int32_t recordIndex, std::string_view fieldName) = 0;
  // Every field of that name ignoring case; nothing when none.
  virtual void SetValueByName(int32_t recordIndex, std::string_view fieldName, const Variant& value) = 0;
  // Keeps the values in flat order; new ones are empty, shrinking drops the
  // tail. A new count on a set without fields raises "Cannot set
  // Data.RecordsCount while Data.Fields are not initialized."; a table of
  // more than 2^31 - 1 values raises too.
  virtual void SetRecordsCount(int32_t count) = 0;
  virtual int32_t GetFieldsCount() = 0;
  // The owned list itself, for changing in place: unsorted, duplicates
  // allowed, look-ups ignoring case.
  virtual TStrings& GetFields() = 0;
  virtual int32_t GetRecordsCount() = 0;
  virtual std::string GetSource() = 0;
  virtual void SetSource(std::string text) = 0;
  // Writes the whole set in the form; dsfJS raises "TData.Save(dsfJS) is
  // not supported.". A failing binary write leaves what was written before
  // the failure in the stream; the XML and JSON forms write all or nothing.
  virtual void SaveToStream(TStream& stream, TDataSerializationFormat format) = 0;
  // Reads a set written by SaveToStream; dsfJS raises "TData.Load(dsfJS) is
  // not supported.". A stream without metadata keeps the caller's field
  // list; with neither, "Data.Fields can not be empty. Initialize Fields or
  // send Metadata." Malformed or truncated input raises and leaves the
  // records as they were.
  virtual void LoadFromStream(TStream& stream, TDataSerializationFormat format) = 0;
  // The first record whose value in the field matches `value`, or -1. Two
  // arrays match when their counts and bytes are equal; other values by
  // VarSameValue, where values that cannot be compared do not match.
  virtual int32_t Find(int32_t fieldIndex, const Variant& value) = 0;
  // On the first field of that name ignoring case; -1 when none.
  virtual int32_t Find(std::string_view fieldName, const Variant& value) = 0;
  // Appends the records of `other`, matching columns by position, and
  // returns this set. `other` must have at least this set's fields; its extra
  // fields are ignored. Appending a set to itself doubles it.
  virtual Ref<IData> Append(const Ref<IData>& other) = 0;

 protected:
  ~IData() = default;
};

class TData final : public Tv8Object, public IData {
 public:
  TData() = default;

  Variant* GetValues() override;
  Variant GetValue(int32_t recordIndex, int32_t fieldIndex) override;
  void SetValue(int32_t recordIndex, int32_t fieldIndex, const Variant& value) override;
  Variant GetValueByName(int32_t recordIndex, std::string_view fieldName) override;
  void SetValueByName(int32_t recordIndex, std::string_view fieldName, const Variant& value) override;
  void SetRecordsCount(int32_t count) override;
  int32_t GetFieldsCount() override { return fFields.Count(); }
  TStrings& GetFields() override { return fFields; }
  int32_t GetRecordsCount() override { return fRecordCount; }
  std::string GetSource() override { return fSource; }
  void SetSource(std::string text) override { fSource = std::move(text); }
  void SaveToStream(TStream& stream, TDataSerializationFormat format) override;
  void LoadFromStream(TStream& stream, TDataSerializationFormat format) override;
  int32_t Find(int32_t fieldIndex, const Variant& value) override;
  int32_t Find(std::string_view fieldName, const Variant& value) override;
  Ref<IData> Append(const Ref<IData>& other) override;

  // For a producer that builds the table before the set: NewTable gives an
  // empty table with room for `count` records of the present field list,
  // TakeValues takes the filled one, record after record, as the set's
  // whole table of `count` records. Both raise as SetRecordsCount does;
  // TakeValues also raises EArgumentOutOfRangeException unless there are
  // count × FieldsCount values.
  std::vector<Variant> NewTable(int32_t count) const;
  void TakeValues(std::vector<Variant> values, int32_t count);

  // Coerces `value` to the Variant type of a field data type
  // (TDataClassField::DataTypeToVarType): numbers become dates as
  // milliseconds since 1970, texts dates as ISO 8601 (an unreadable text
  // becomes empty), hexadecimal texts byte arrays, texts Booleans by
  // V2Bool; anything else is converted as VarAsType does. Null and empty
  // values stay as they are. A value that cannot be converted raises the
  // conversion error and stays unchanged.
  static void EnsureValueType(Variant& value, TDataClassField::DataType fieldType, bool preferString);

  // Published: Source, Fields, FieldsCount, RecordsCount, Values.
  const TClassInfo* GetClassInfo() const override;

 private:
  // The index of field j of record i in fValues, through the start cache;
  // raises for indexes outside the ranges stated on IData.
  std::size_t ValueIndex(int32_t recordIndex, int32_t fieldIndex);
  void CheckRecordIndex(int32_t recordIndex) const;
  void CheckFieldIndex(int32_t fieldIndex);
  // SetRecordsCount on a 64-bit count, so that one past the largest index
  // is refused instead of wrapping.
  void Resize(int64_t count);
  // The number of values of `count` records; raises as Resize does.
  std::size_t TableSize(int64_t count) const;
  // What fFields.IndexOf answers for a record member's name, trying the
  // field after `after` first: members usually come in column order.
  int32_t FieldIndexAfter(std::string_view name, int32_t after, const std::vector<int32_t>& firstIndex) const;

  void LoadMeta(TSerializationContext& context, TSerializationNode meta, bool binary);
  void LoadBinaryRecords(TBINSerializationContext& context, int32_t count);
  void LoadTextRecords(TSerializationContext& context, TSerializationNode list, int32_t count, int64_t inputBytes);
  void CommitRecords(std::vector<Variant> values, int32_t count);

  // Published accessors.
  TStringList* PublishedFields() const { return const_cast<TStringList*>(&fFields); }
  int32_t PublishedFieldsCount() const { return fFields.Count(); }
  int32_t PublishedRecordsCount() const { return fRecordCount; }
  const std::string& PublishedSource() const { return fSource; }
  void PublishedSetSource(const std::string& text) { fSource = text; }
  Variant PublishedValues() const;

  std::vector<Variant> fValues;
  // Each record's first index in fValues, 0 until the record is first read
  // or written through GetValue/SetValue (record 0 always starts at 0). A
  // start taken before the field list changed stays in force for its record.
  std::vector<int32_t> fRecordStarts;
  int32_t fRecordCount = 0;
  TStringList fFields;
  std::string fSource;
};

}  // namespace kz
