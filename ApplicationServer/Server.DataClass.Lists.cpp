// The dependency and storage lists of a data class.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Text.h"
#include "Common.Variant.h"
#include "Server.DataClass.h"

namespace kz {

// ---------------------------------------------------------------------------
// TDataClassDependency

TDataClassDependency::TDataClassDependency(TDataClassDependencies* dependencies, std::string dataClassName,
                                           std::string fieldName, std::string refDataClassName,
                                           std::string refFieldName, TDataClassTypes::DependencyType type)
    : fDataClassName(std::move(dataClassName)),
      fFieldName(std::move(fieldName)),
      fRefDataClassName(std::move(refDataClassName)),
      fRefFieldName(std::move(refFieldName)),
      fType(type),
      fDependencies(dependencies) {}

// A dependency holds only the name of the class it refers to, so there is no object to return
// here.
Ref<IDataClass> TDataClassDependency::GetRefDataClassObject() {
  throw Exception(
      "DataClassDependency.RefDataClass is available on the clinet side only.Self On the server side use "
      "RefDataClassName.");
}

// ---------------------------------------------------------------------------
// TDataClassDependencies

std::string ClassRowText(const Variant& cell) {
  // A cell without a value and one that does not convert both read as empty, so a single odd cell
  // does not stop the loading of the list.
  try {
    return VarHasValue(cell) ? VarToStr(cell) : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// The name is copied once, so renaming the class later does not reach this list or the entries it
// adds. A null class gives an empty name.
TDataClassDependencies::TDataClassDependencies(const Ref<IDataClass>& dataClass)
    : fDataClassName(dataClass ? dataClass->GetName() : std::string()) {}

Ref<IDataClassDependency> TDataClassDependencies::Get(int32_t index) {
  return Ref<IDataClassDependency>(fList.Get(index));
}

Ref<IDataClassDependency> TDataClassDependencies::GetByName(const std::string& name) {
  return Ref<IDataClassDependency>(
      fList.Find([&](TDataClassDependency* item) { return SameText(item->GetName(), name); }));
}

// The order of arguments differs from the constructor's, which takes the owner's class and field
// first and the referenced ones after them. All four are strings, so a swapped pair would still
// compile.
Ref<IDataClassDependency> TDataClassDependencies::Add(const std::string& refDataClassName,
                                                      const std::string& fieldName, const std::string& refFieldName,
                                                      TDataClassTypes::DependencyType type) {
  const Ref<TDataClassDependency> item =
      New<TDataClassDependency>(this, fDataClassName, fieldName, refDataClassName, refFieldName, type);
  fList.Add(item.get());
  return Ref<IDataClassDependency>(item.get());
}

// Replaces the content instead of adding to it; null rows leave the list empty.
void TDataClassDependencies::Init(const Ref<IData>& rows) {
  fList.Clear();
  if (!rows) return;
  for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) {
    const std::string refClass = ClassRowText(rows->GetValueByName(row, "REF_CLASS_NAME"));
    const std::string field = ClassRowText(rows->GetValueByName(row, "FIELD_NAME"));
    const std::string refField = ClassRowText(rows->GetValueByName(row, "REF_FIELD_NAME"));
    // Unlike the text cells above, a type that does not convert is not caught here, and the
    // exception goes to the caller.
    const int32_t type = rows->GetValueByName(row, "REF_TYPE").AsInteger();
    // Only the low byte counts: 258 becomes 2, and -1 becomes 255.
    Add(refClass, field, refField, static_cast<TDataClassTypes::DependencyType>(type & 0xFF));
  }
}

// Compares names without letter case, as GetByName does.
void TDataClassDependencies::DeleteByName(const std::string& name) {
  fList.Delete([&](TDataClassDependency* item) { return SameText(item->GetName(), name); });
}

// ---------------------------------------------------------------------------
// TDataClassStorages

TDataClassStorages::TDataClassStorages(const Ref<IkzServer>& server) : fServer(server) {}

int32_t TDataClassStorages::Count() { return fList.GetCount(); }

Ref<IStorage> TDataClassStorages::Get(int32_t index) { return fList.Get(index); }

// IDs are compared exactly, letter case included.
Ref<IStorage> TDataClassStorages::GetByID(const std::string& id) {
  return fList.Find([&](const Ref<IStorage>& storage) { return storage->GetID() == id; });
}

// Compared with letter case, unlike the names in the dependency list above.
Ref<IStorage> TDataClassStorages::GetByName(const std::string& name) {
  return fList.Find([&](const Ref<IStorage>& storage) { return storage->GetName() == name; });
}

// Returns a separate list that refers to the same storages, so adding or removing there leaves
// this one alone. No match gives an empty list, not null.
Ref<IStorages> TDataClassStorages::GetByType(const std::string& type) {
  const Ref<TDataClassStorages> result = New<TDataClassStorages>(fServer);
  for (const Ref<IStorage>& storage : Filter([&](const Ref<IStorage>& s) { return s->GetType() == type; }))
    result->Append(storage);
  return Ref<IStorages>(result.get());
}

// The form without an argument has no storage to put in the list, so it throws; Append is the way
// to add one.
Ref<IStorage> TDataClassStorages::Add() {
  throw Exception("To add a storage to Data Class Working Storages, use function Add(const AStorage: IStorage)");
}

Ref<IStorage> TDataClassStorages::Append(const Ref<IStorage>& storage) {
  // An empty entry would break every caller that walks the list.
  if (!storage) throw EArgumentOutOfRangeException("A data class storage list holds storages only");
  fList.Add(storage);
  return storage;
}

// A null storage is ignored here, while Append refuses it with an exception.
void TDataClassStorages::Delete(const Ref<IStorage>& storage) {
  if (storage) fList.Remove(storage);
}

// Hands out a copy, so a caller can walk it while the list itself changes.
std::vector<Ref<IStorage>> TDataClassStorages::ToArray() { return fList.ToArray(); }

std::vector<Ref<IStorage>> TDataClassStorages::Filter(const std::function<bool(const Ref<IStorage>&)>& is) {
  return fList.Filter(is);
}

// Reorders the list itself. That matters to TDataClass::GetPrimaryStorage, which takes the first
// working storage when it has none yet.
void TDataClassStorages::Sort(const TCompare& compare) { fList.Sort(compare); }

}  // namespace kz
