// Index definitions of a data class: TClassIndex (a name, the indexed field
// names and a unique flag) and the list TClassIndices, which hands its table
// name to every index it holds. Both travel inside class definitions, so
// their published properties are wire keys.
//
// Not thread-safe: a definition belongs to one owner at a time and is only
// read once built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Common.Persistent.h"
#include "Common.StringList.h"

namespace kz {

class TClassIndex : public TKzCollectionItem {
 public:
  // An index of `collection`; with nullptr an index of no list.
  explicit TClassIndex(TKzCollectionBase* collection);

  // Only from another TClassIndex: name, unique flag and field names, not
  // the table name.
  void Assign(const TObject& source) override;

  // Raises a plain Exception for a missing name, no fields, or a name or
  // field name that may not reach SQL text (TClassField::IsPlainIdentifier).
  virtual void Verify() const;

  const std::string& GetName() const { return fName; }
  void SetName(std::string name) { fName = std::move(name); }
  bool IsUnique() const { return fUnique; }
  void SetUnique(bool unique) noexcept { fUnique = unique; }
  const std::string& GetTableName() const { return fTableName; }
  void SetTableName(std::string tableName) { fTableName = std::move(tableName); }
  // The indexed field names, in index order.
  TStrings& GetFields() { return fFields; }
  const TStrings& GetFields() const { return fFields; }
  void SetFields(const TStrings& fields) { fFields.Assign(fields); }
  // The field names as one comma text ("A,B"); the "fieldsText" key.
  std::string GetFieldsText() const { return fFields.GetCommaText(); }
  void SetFieldsText(const std::string& text) { fFields.SetCommaText(text); }

  const TClassInfo* GetClassInfo() const override;

 private:
  TStringList fFields;
  std::string fName;
  std::string fTableName;
  bool fUnique = false;
};

class TClassIndices : public TKzCollection<TClassIndex> {
 public:
  explicit TClassIndices(TObject* owner = nullptr) : TKzCollection<TClassIndex>(owner) {}

  // A new index on the list's table.
  TClassIndex* Add() override;
  // Replaces the indices by copies of the source's; from another
  // TClassIndices also takes its table name.
  void Assign(const TKzCollectionBase& source);

  using TKzCollectionBase::Delete;
  // Deletes the index GetByName finds; nothing when none.
  void Delete(std::string_view name);
  // The first index named `name` ignoring case; nullptr when none.
  TClassIndex* GetByName(std::string_view name) const;

  const std::string& GetTableName() const { return fTableName; }
  // Also sets the table name of every index held.
  void SetTableName(const std::string& tableName);

  // Verify of every index in order; the first failure raises.
  void Verify() const;

 private:
  std::string fTableName;
};

}  // namespace kz
