/*
 * Serves the settings table from one cached result set, and changes a setting by deleting its row
 * and, for an update, inserting a new one. A change empties the cache before it touches the
 * database, so a failed change costs no more than a fresh read. The private helpers take no lock;
 * their callers already hold it.
 */
#include "Server.Service.Settings.h"

#include <mutex>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Query.Interfaces.h"
#include "Common.System.h"
#include "Common.Text.h"

namespace kz {

namespace {

// The rows the server writes itself. Compared ignoring case: on a storage
// whose collation ignores case, "ID" would pass an exact guard and its
// delete would remove the system id.
bool IsReadonlySetting(const std::string& name) { return SameText(name, "id") || SameText(name, "version"); }

}  // namespace

TSettingsService::TSettingsService(const Ref<IkzServer>& server, const Ref<IServerSession>& session)
    : TBaseService(server, session) {}

Ref<ITransaction> TSettingsService::AcquireTransaction() {
  if (!Session()) throw EServerError("The server has no root session");
  return Session()->AcquireTransaction();
}

Ref<IQuery> TSettingsService::Meta(const Ref<ITransaction>& transaction) {
  return transaction->Query({Server()->GetSystemStorage()}, "SYS$META", "", true);
}

Ref<IData> TSettingsService::SettingsRead() {
  {
    std::shared_lock<std::shared_mutex> hold(fSynchronizer);
    if (fSettingsData) return fSettingsData;
  }
  // A shared lock cannot be upgraded, so it is released first. Another thread may fill the cache
  // in that gap, hence the second test.
  std::unique_lock<std::shared_mutex> hold(fSynchronizer);
  if (!fSettingsData) {
    const std::vector<Ref<IData>> results = Meta(AcquireTransaction())->Select({"*"});
    fSettingsData = results.empty() ? nullptr : results.front();
  }
  // Callers share this object rather than getting a copy, so they must not modify it. A later
  // change drops only the service's own reference.
  return fSettingsData;
}

void TSettingsService::SettingsUpdate(const std::string& name, const std::string& value) {
  if (IsReadonlySetting(name)) throw Exception("You cannot change readonly settings.");
  std::unique_lock<std::shared_mutex> hold(fSynchronizer);
  fSettingsData = nullptr;
  const Ref<ITransaction> transaction = AcquireTransaction();
  transaction->Start();
  try {
    // Deleting first lets one path serve both new and existing names. The transaction keeps the
    // old value if the insert fails.
    Meta(transaction)->Where("NAME", TConditionOperator::coEqual, Variant(name), {})->Delete();
    Meta(transaction)->Insert(std::vector<TParameterRec>{{"NAME", Variant(name)}, {"VAL", Variant(value)}});
    transaction->Commit();
  } catch (...) {
    try {
      transaction->Rollback();
    } catch (...) {
      // The first failure is the one the caller needs to see.
    }
    throw;
  }
}

void TSettingsService::SettingsDelete(const std::string& name) {
  if (IsReadonlySetting(name)) throw Exception("You cannot delete readonly settings.");
  std::unique_lock<std::shared_mutex> hold(fSynchronizer);
  fSettingsData = nullptr;
  Meta(AcquireTransaction())->Where("NAME", TConditionOperator::coEqual, Variant(name), {})->Delete();
}

}  // namespace kz
