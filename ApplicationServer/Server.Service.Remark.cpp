/*
 * Reads, adds and deletes the remarks of a record as rows of one note table, found through the
 * storages of the record's data class. Adding and deleting go to the primary storage, while
 * reading takes either the storage the caller names or the working and archive storages together.
 * The storage is checked before a query is built, so a class without one raises an error that
 * names the operation and the class. The caller's transaction is passed through to each query.
 */
#include "Server.Service.Remark.h"

#include <fmt/format.h>

#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Query.Interfaces.h"
#include "Common.Text.h"

namespace kz {

namespace {

constexpr const char* kNoteTable = "SYS$NOTE";

bool IsStorageOf(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) {
  // Working and archive storages both count, and a match means the same object, not an equal name.
  for (const Ref<IStorages>& list : {dataClass->GetWorkingStorages(), dataClass->GetArchiveStorages()})
    for (const Ref<IStorage>& candidate : list->ToArray())
      if (SameObject(candidate, storage)) return true;
  return false;
}

}  // namespace

// The operation name goes into the error's context, for example "RemarkAdd" followed by the class
// name, so the failing call can be told apart.
Ref<IStorage> TRemarkService::PrimaryStorage(const Ref<IDataClass>& dataClass, const char* operation) const {
  const Ref<IStorage> primary = dataClass->GetPrimaryStorage();
  if (!primary)
    throw EServerError(ClassNameOf(typeid(*this)), fmt::format("{} {}", operation, dataClass->GetName()), 0,
                       TErrorSeverity::esError,
                       fmt::format("Data class {} does not have any working storage attached!", dataClass->GetName()));
  return primary;
}

Ref<IData> TRemarkService::RemarksRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                       const Ref<IStorage>& storage, const std::string& recordID) {
  std::vector<Ref<IStorage>> storages;
  if (storage) {
    if (!IsStorageOf(dataClass, storage))
      throw EServerError(
          ClassNameOf(typeid(*this)), "RemarksRead " + dataClass->GetName(), 0, TErrorSeverity::esError,
          fmt::format("Data class {} does not have a storage {} attached!", dataClass->GetName(), storage->GetName()));
    storages.push_back(storage);
  } else {
    // Called for its check alone: the result is dropped, and a class without a primary storage
    // raises here before anything is read.
    PrimaryStorage(dataClass, "RemarksRead");
    // Working storages go in ahead of the archives. The order matters because the first result set
    // is the one returned below.
    storages = dataClass->GetWorkingStorages()->ToArray();
    for (const Ref<IStorage>& archive : dataClass->GetArchiveStorages()->ToArray()) storages.push_back(archive);
  }
  const std::vector<Ref<IData>> results = transaction->Query(storages, kNoteTable, "", true)
                                              ->Where("ID", TConditionOperator::coEqual, Variant(recordID), {})
                                              ->OrderBy("DAT", "desc")
                                              ->Select(TArrayString{"*"});
  return results.empty() ? nullptr : results.front();
}

void TRemarkService::RemarkAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                               const std::string& recordID, TDateTime date, const std::string& remarkText) {
  const Ref<IStorage> primary = PrimaryStorage(dataClass, "RemarkAdd");
  // The writer is taken from the session and not from a parameter, so a caller cannot name
  // somebody else.
  transaction->Query({primary}, kNoteTable, "", true)
      ->Insert(std::vector<TParameterRec>{{"ID", Variant(recordID)},
                                          {"CUSR", Variant(Session()->Grantee()->GetID())},
                                          {"DAT", Variant::FromDateTime(date)},
                                          {"NOTE", Variant(remarkText)}});
}

void TRemarkService::RemarkDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                  const std::string& recordID, TDateTime date) {
  const Ref<IStorage> primary = PrimaryStorage(dataClass, "RemarkDelete");
  // Both conditions are needed, since ID alone would delete all remarks of the record.
  transaction->Query({primary}, kNoteTable, "", true)
      ->Where("ID", TConditionOperator::coEqual, Variant(recordID), {})
      ->And("DAT", TConditionOperator::coEqual, Variant::FromDateTime(date), {})
      ->Delete();
}

}  // namespace kz
