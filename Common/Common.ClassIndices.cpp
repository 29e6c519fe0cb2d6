/*
 * Copies, looks up and checks the index definitions of a data class. The list pushes its table
 * name down to its items, both when an index is added and when the name changes. Setters take text
 * as given; names are tested only when Verify runs, so call it after the last change and before
 * the names are used.
 */
#include "Common.ClassIndices.h"

#include <fmt/format.h>

#include "Common.ClassFields.h"
#include "Common.Text.h"

namespace kz {

namespace {

void VerifyIdentifier(std::string_view what, const std::string& name) {
  if (TClassField::IsPlainIdentifier(name)) return;
  throw Exception(fmt::format("{} [{}] is not a valid name; use letters, digits, _ and $, not a digit first, at "
                              "most {} characters.",
                              what, name, TClassField::kMaxNameLength));
}

}  // namespace

TClassIndex::TClassIndex(TKzCollectionBase* collection) : TKzCollectionItem(collection) {}

void TClassIndex::Assign(const TObject& source) {
  const auto* other = dynamic_cast<const TClassIndex*>(&source);
  if (!other) return TKzCollectionItem::Assign(source);
  if (other == this) return;
  fName = other->fName;
  fUnique = other->fUnique;
  fFields.Assign(other->fFields);
}

void TClassIndex::Verify() const {
  if (fName.empty()) throw Exception("Index must have name!");
  VerifyIdentifier("Index name", fName);
  if (fFields.IsEmpty()) throw Exception("Index must be created on at least one field!");
  // The index name has passed its own check by now, so the message can quote it to show where the
  // bad field is.
  for (const std::string& field : fFields) VerifyIdentifier(fmt::format("Index [{}]: field name", fName), field);
}

const TClassInfo* TClassIndex::GetClassInfo() const {
  using I = TClassIndex;
  // Built on the first call and shared by every index. The table name is not published, so it has
  // to come from the list.
  static const TClassInfo info(nullptr, {
                                            Published<I>("name", &I::GetName, &I::SetName),
                                            Published<I>("fieldsText", &I::GetFieldsText, &I::SetFieldsText),
                                            Published<I>("unique", &I::IsUnique, &I::SetUnique),
                                        });
  return &info;
}

TClassIndex* TClassIndices::Add() {
  TClassIndex* index = TKzCollection<TClassIndex>::Add();
  index->SetTableName(fTableName);
  return index;
}

void TClassIndices::Assign(const TKzCollectionBase& source) {
  // Without this test Clear would empty the source before it is copied.
  if (&source == this) return;
  Clear();
  // Add stamps the list's present table name on each copy and the item's Assign leaves it alone.
  for (int32_t i = 0; i < source.Count(); ++i) Add()->Assign(*source.ItemAt(i));
  if (const auto* indices = dynamic_cast<const TClassIndices*>(&source)) SetTableName(indices->fTableName);
}

void TClassIndices::Delete(std::string_view name) {
  // Stops at the first match, so a later index with the same name stays.
  for (int32_t i = 0; i < Count(); ++i)
    if (SameText(Get(i)->GetName(), name)) return Delete(i);
}

TClassIndex* TClassIndices::GetByName(std::string_view name) const {
  for (TClassIndex* index : *this)
    if (SameText(index->GetName(), name)) return index;
  return nullptr;
}

void TClassIndices::SetTableName(const std::string& tableName) {
  fTableName = tableName;
  for (TClassIndex* index : *this) index->SetTableName(tableName);
}

void TClassIndices::Verify() const {
  for (const TClassIndex* index : *this) index->Verify();
}

}  // namespace kz
