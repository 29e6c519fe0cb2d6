/*
 * Keeps an ordered list of sort items and tells its owner when one changes. Items hold an
 * uncounted link to their list; their setters go through Change, which marks that list and so runs
 * its handler. Items can outlive the list, so the destructor and Clear cut these links first.
 */
#include "Common.Sorting.h"

#include <vector>

#include "Common.Text.h"

namespace kz {

// ---------------------------------------------------------------------------
// TSortingItem

void TSortingItem::Change(std::string& target, std::string value) {
  if (target == value) return;
  target = std::move(value);
  // The new text is already stored here, so a change handler sees it.
  if (fParent) fParent->IsModified(true);
}

void TSortingItem::SetDataClass(std::string dataClass) { Change(fDataClass, std::move(dataClass)); }

void TSortingItem::SetField(std::string field) { Change(fField, std::move(field)); }

void TSortingItem::SetSort(std::string sort) { Change(fSort, std::move(sort)); }

void TSortingItem::Assign(const Ref<ISortingItem>& source) {
  if (!source) {
    fDataClass.clear();
    fField.clear();
    fSort.clear();
    return;
  }
  fDataClass = source->GetDataClass();
  fField = source->GetField();
  fSort = source->GetSort();
}

const TClassInfo* TSortingItem::GetClassInfo() const {
  static const TClassInfo info(
      nullptr, {
                   Published<TSortingItem>("dataClass", &TSortingItem::GetDataClass, &TSortingItem::SetDataClass),
                   Published<TSortingItem>("field", &TSortingItem::GetField, &TSortingItem::SetField),
                   Published<TSortingItem>("sort", &TSortingItem::GetSort, &TSortingItem::SetSort),
               });
  return &info;
}

// ---------------------------------------------------------------------------
// TSorting

TSorting::~TSorting() {
  // An appended item may report to another list; that link must stay.
  for (TSortingItem* item : fList)
    if (item->fParent == this) item->fParent = nullptr;
}

TSortingItem* TSorting::Find(std::string_view field) const {
  for (TSortingItem* item : fList)
    if (SameText(item->Field(), field)) return item;
  return nullptr;
}

Ref<ISortingItem> TSorting::Add(std::string_view dataClass, std::string_view field, std::string_view sort) {
  // After Add("Name", "asc"), Add("NAME", "desc") keeps one item in its old position, now "NAME"
  // and "desc", and marks the list twice, once per changed text.
  Ref<TSortingItem> item(Find(field));
  if (!item) {
    item = New<TSortingItem>(this);
    fList.Add(item.get());
  }
  item->SetDataClass(std::string(dataClass));
  item->SetField(std::string(field));
  item->SetSort(std::string(sort));
  return item;
}

void TSorting::Clear() {
  // The removed items may live on; they no longer report to this list.
  for (TSortingItem* item : fList)
    if (item->fParent == this) item->fParent = nullptr;
  fList.Clear();
}

void TSorting::Assign(const Ref<ISorting>& source) {
  // Clearing first would empty the source when a list is assigned to itself.
  if (source && SameObject(source, this)) return;
  Clear();
  if (!source) return;
  const int32_t count = source->Count();
  for (int32_t i = 0; i < count; ++i) {
    Ref<ISortingItem> item = source->Get(i);
    Add(item->GetDataClass(), item->GetField(), item->GetSort());
  }
}

void TSorting::IsModified(bool value) {
  // Stored before the call, so the handler reads the new mark. Setting true again calls it again;
  // setting false is silent.
  fIsModified = value;
  if (value && fOnChange) fOnChange(this);
}

std::string TSorting::ToString() { return ObjectToString(this, kJsonWriteOptions); }

void TSorting::FromString(std::string_view text) {
  // _Add only appends, so old items would otherwise stay ahead of the new ones.
  Clear();
  StringToObject(text, this, kJsonReadOptions);
}

Ref<ISortingItem> TSorting::Append(TSortingItem* item) {
  if (!item) return nullptr;
  fList.Add(item);
  return Ref<ISortingItem>(item);
}

TObject* TSorting::_Add() {
  // With this list as parent, values later set through the item's setters mark the list.
  TSortingItem* item = Create<TSortingItem>(this);
  fList.Add(item);
  return item;
}

}  // namespace kz
