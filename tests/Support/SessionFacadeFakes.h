// A real TServerSession over stand-ins, for the facade operations: a server
// that describes itself and holds a real data-class registry with the
// administration class (the grantee catalogue: "sql", "s", ...) and the
// saved-search class, a security service that answers from a table, and
// services that record every call as "Operation arg ..." into one list, so
// a test sees the order of checks and calls. The session's transactions
// answer empty queries and record the statements they are asked to run.
//
// Ownership: the registry holds the server; Close() (or the fixture's
// TearDown) empties it. Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.RecordLockInfo.h"
#include "Common.Security.h"
#include "Common.Streams.h"
#include "Common.Types.h"
#include "Common.UserStatistics.h"
#include "FakeDataClass.h"
#include "FakeLog.h"
#include "FakeServer.h"
#include "FakeSessionSecurity.h"
#include "FakeStorageQuery.h"
#include "FakeTransaction.h"
#include "Server.DataClasses.h"
#include "Server.Session.h"

namespace kz::testing {

using TCalls = std::vector<std::string>;

// The generator, search, remark, settings, lock and statistics services in
// one recorder.
class RecordingServices final : public TInterfacedObject,
                                public IGeneratorService,
                                public ISearchService,
                                public IRemarkService,
                                public ISettingsService,
                                public ILockService,
                                public ISystemStatisticsService {
 public:
  explicit RecordingServices(TCalls* calls) : fCalls(calls) {}

  Ref<IData> GeneratorsRead() override { return Note("GeneratorsRead"); }
  void GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                    int32_t increment) override {
    Note("GeneratorAdd " + id + " " + name + " " + code + " " + std::to_string(start) + " " +
         std::to_string(increment));
  }
  void GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                     int32_t increment, bool force) override {
    Note("GeneratorEdit " + id + " " + name + " " + code + " " + std::to_string(start) + " " +
         std::to_string(increment) + (force ? " force" : ""));
  }
  void GeneratorDelete(const std::string& id, const std::string& name) override {
    Note("GeneratorDelete " + id + " " + name);
  }
  Variant GeneratorNextValue(const std::string& name) override {
    Note("GeneratorNextValue " + name);
    return Variant(int32_t(42));
  }

  Ref<IData> SearchesRead(const std::string& granteeID) override { return Note("SearchesRead " + granteeID); }
  void SearchAdd(const std::string& id, const Ref<IParameters>&, TStream* queries) override {
    Note("SearchAdd " + id + Stream(queries));
  }
  void SearchEdit(const std::string& id, const Ref<IParameters>&, TStream* queries) override {
    Note("SearchEdit " + id + Stream(queries));
  }
  void SearchDelete(const std::string& id) override { Note("SearchDelete " + id); }
  void SearchGetDefinition(const std::string& id, TStream* queries) override {
    Note("SearchGetDefinition " + id + Stream(queries));
  }
  void SearchSetDefinition(const std::string& id, TStream* queries) override {
    Note("SearchSetDefinition " + id + Stream(queries));
  }

  Ref<IData> RemarksRead(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                         const std::string& recordID) override {
    return Note("RemarksRead " + dataClass->GetName() + " " + (storage ? storage->GetName() : "-") + " " + recordID);
  }
  void RemarkAdd(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string& recordID,
                 TDateTime date, const std::string& text) override {
    Note("RemarkAdd " + dataClass->GetName() + " " + recordID + " " + std::to_string(date) + " " + text);
  }
  void RemarkDelete(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string& recordID,
                    TDateTime date) override {
    Note("RemarkDelete " + dataClass->GetName() + " " + recordID + " " + std::to_string(date));
  }

  Ref<IData> SettingsRead() override {
    Note("SettingsRead");
    return fSettings;
  }
  void SettingsUpdate(const std::string& name, const std::string& value) override {
    Note("SettingsUpdate " + name + " " + value);
  }
  void SettingsDelete(const std::string& name) override { Note("SettingsDelete " + name); }

  bool RecordsLock(int64_t, const std::string&, const std::string&, const std::string&,
                   const Ref<IRecordLockInfos>&) override {
    Note("RecordsLock");
    return true;
  }
  bool RecordsUnlock(int64_t, const std::string&, bool, const Ref<IRecordLockInfos>&) override {
    Note("RecordsUnlock");
    return true;
  }
  void RecordUnlock(const std::string& id) override { Note("RecordUnlock " + id); }
  void SessionUnlock(int64_t) override { Note("SessionUnlock"); }
  void GranteeUnlock(const std::string&) override { Note("GranteeUnlock"); }
  bool IsLocked(const std::string&) override { return false; }
  Ref<IRecordLockInfos> GetLockedRecords() override {
    Note("GetLockedRecords");
    return fLocks;
  }
  Ref<IRecordLockInfos> GetLockedRecords(const std::string& name) override {
    Note("GetLockedRecords " + name);
    return fLocks;
  }

  Ref<ILoggedUsers> GetLoggedUsers() override {
    Note("GetLoggedUsers");
    return fUsers;
  }

  Ref<IData> fSettings = NewRecordSet({"NAME", "VAL"}, {});
  Ref<IRecordLockInfos> fLocks = kz::New<TRecordLockInfos>();
  Ref<ILoggedUsers> fUsers = kz::New<TLoggedUsers>();

 private:
  Ref<IData> Note(std::string call) {
    fCalls->push_back(std::move(call));
    return nullptr;
  }
  static std::string Stream(TStream* stream) { return stream ? " <stream>" : " <none>"; }
  TCalls* fCalls;
};

class FacadeServices final : public FakeServiceCreatorNewBase {
 public:
  FacadeServices(Ref<FacadeSecurity> security, Ref<RecordingServices> services, bool started,
                 Ref<IStorageService> storages)
      : fSecurity(std::move(security)),
        fServices(std::move(services)),
        fStarted(started),
        fStorages(std::move(storages)) {}
  Ref<ISecurityManagementService> SecurityManagementService() override {
    return Ref<ISecurityManagementService>(fSecurity.get());
  }
  Ref<IGeneratorService> GeneratorService() override { return Ref<IGeneratorService>(fServices.get()); }
  Ref<ISearchService> SearchService() override { return Ref<ISearchService>(fServices.get()); }
  Ref<IRemarkService> RemarkService() override { return Ref<IRemarkService>(fServices.get()); }
  Ref<ISystemStatisticsService> SystemStatisticsService() override {
    return Ref<ISystemStatisticsService>(fServices.get());
  }
  // The server's single services exist only while it runs.
  Ref<ISettingsService> SettingsService() override {
    return fStarted ? Ref<ISettingsService>(fServices.get()) : nullptr;
  }
  Ref<ILockService> LockService() override { return fStarted ? Ref<ILockService>(fServices.get()) : nullptr; }
  Ref<IStorageService> StorageService() override { return fStorages; }

 private:
  Ref<FacadeSecurity> fSecurity;
  Ref<RecordingServices> fServices;
  bool fStarted;
  Ref<IStorageService> fStorages;
};

class FacadeCreator final : public TInterfacedObject, public IServiceCreator {
 public:
  FacadeCreator(Ref<FacadeSecurity> security, Ref<RecordingServices> services, const bool* started,
                const Ref<IStorageService>* storages = nullptr)
      : fSecurity(std::move(security)), fServices(std::move(services)), fStarted(started), fStorages(storages) {}
  Ref<IServiceCreatorNew> New() override {
    return kz::New<FacadeServices>(fSecurity, fServices, *fStarted, fStorages ? *fStorages : nullptr);
  }

 private:
  Ref<FacadeSecurity> fSecurity;
  Ref<RecordingServices> fServices;
  const bool* fStarted;                     // the fixture's flag
  const Ref<IStorageService>* fStorages;  // the fixture's storage service, or none
};

// Queries answer no rows; statements and procedures are recorded as
// "SQL text" and "PROC name" and answer an empty record set.
class FacadeTransaction final : public FakeTransactionBase {
 public:
  FacadeTransaction(Ref<ISession> session, TCalls* calls) : fSession(std::move(session)), fCalls(calls) {}
  using FakeTransactionBase::ExecuteProcedure;
  using FakeTransactionBase::ExecuteSQL;
  using FakeTransactionBase::Query;
  Ref<IQuery> Query(const std::vector<Ref<IStorage>>& storages, std::string_view table, std::string_view alias,
                    bool checkSecurity) override {
    return Ref<IQuery>(kz::New<FakeStorageQuery>(fSession, storages, table, alias, checkSecurity).get());
  }
  Ref<IData> ExecuteProcedure(const std::vector<Ref<IStorage>>&, std::string_view procedure,
                              const Ref<IParameters>&) override {
    fCalls->push_back("PROC " + std::string(procedure));
    return kz::New<TData>();
  }
  Ref<IData> ExecuteSQL(const std::vector<Ref<IStorage>>&, std::string_view sql, const Ref<IParameters>&) override {
    fCalls->push_back("SQL " + std::string(sql));
    return kz::New<TData>();
  }

 private:
  Ref<ISession> fSession;
  TCalls* fCalls;
};

class FacadeSession final : public TServerSession {
 public:
  FacadeSession(const Ref<IkzServer>& server, Ref<FacadeCreator> creator, TCalls* calls)
      : TServerSession(server, 11), fCreator(std::move(creator)), fCalls(calls) {}
  Ref<IServiceCreator> Service() override { return Ref<IServiceCreator>(fCreator.get()); }
  // fRealLog when a test sets one.
  Ref<ILog> GetLog() override { return fRealLog ? fRealLog : Ref<ILog>(fLog.get()); }
  Ref<ITransaction> AcquireTransaction() override {
    return Ref<ITransaction>(kz::New<FacadeTransaction>(Ref<ISession>(this), fCalls).get());
  }
  Ref<FakeLog> fLog = kz::New<FakeLog>();
  Ref<ILog> fRealLog;

 private:
  Ref<FacadeCreator> fCreator;
  TCalls* fCalls;
};

// A server with a name, an ID and a version, and a real class registry.
class DescribedServer final : public FakeServerBase {
 public:
  Ref<IServerStorages> GetStorages() override { return nullptr; }
  Ref<IkzServerConfiguration> GetConfiguration() override { return fConfiguration; }
  Ref<IServerSession> GetSession() override { return nullptr; }
  Ref<IStorage> GetSystemStorage() override { return nullptr; }
  Ref<IServerDataClasses> GetDataClasses() override { return fDataClasses; }
  std::string GetSystemId() override { return "5157E3000000000000000000000000AA"; }
  std::string GetSystemName() override { return "Korvella test system"; }
  std::string GetSystemVersion() override { return "7.2"; }

  Ref<IServerDataClasses> fDataClasses;
  Ref<FakeServerConfiguration> fConfiguration = kz::New<FakeServerConfiguration>();
};

// Sessions of named grantees over the stand-ins above, with the
// administration class and (unless a test drops it) the saved-search class
// registered; the saved-search class keeps its records on a storage of its
// own, so a new search's ID is looked up there (and found free).
class SessionFacadeTest : public ::testing::Test {
 protected:
  static constexpr const char* kAdministration = "00000000000000000000000000000004";
  static constexpr const char* kSavedSearch = "00000000000000000000000000000005";
  static constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  static constexpr const char* kAnonymousID = "0000000000000000000000000000000B";

  void SetUp() override {
    fServer->fDataClasses = Ref<IServerDataClasses>(fClasses.get());
    AddClass(kAdministration, "SYS$GRANTEE", "Users and Groups");
    AddClass(kSavedSearch, "SYS$SEARCH", "Saved searches")
        ->GetWorkingStorages()
        ->Append(kz::New<FakeStorage>("SYSTEM"));
  }
  void TearDown() override {
    for (const char* id : {kAdministration, kSavedSearch})
      if (fClasses->GetByID(id)) fClasses->Delete(id);
    fServer->fDataClasses = nullptr;
  }
  Ref<IDataClass> AddClass(const std::string& id, const std::string& name, const std::string& label,
                           uint32_t flags = 0) {
    TClassDefinition definition;
    definition.SetName(name);
    TStringStream stream(definition.ToString());
    return fClasses->Add(id, "", name, label, static_cast<int32_t>(flags), &stream);
  }

  // A session of `name` with security on.
  Ref<FacadeSession> Session(const std::string& name, std::vector<std::string> groups = {},
                             const std::string& id = "000000000000000000000000000000B0") {
    return LoggedIn(kz::New<FacadeSession>(Ref<IkzServer>(fServer.get()),
                                           kz::New<FacadeCreator>(fSecurity, fServices, &fStarted, &fStorages),
                                           &fCalls),
                    id, name, std::move(groups));
  }
  Ref<FacadeSession> Administrator() { return Session("carol", {"admin"}); }
  // The message of what `call` raises, or "done".
  static std::string Outcome(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "done";
  }
  // The calls recorded since the last Taken().
  TCalls Taken() {
    TCalls calls;
    calls.swap(fCalls);
    return calls;
  }

  TCalls fCalls;
  bool fStarted = true;
  Ref<DescribedServer> fServer = kz::New<DescribedServer>();
  Ref<TDataClasses> fClasses = kz::New<TDataClasses>(Ref<IkzServer>(fServer.get()));
  Ref<FacadeSecurity> fSecurity = kz::New<FacadeSecurity>(&fCalls);
  Ref<RecordingServices> fServices = kz::New<RecordingServices>(&fCalls);
  // What the sessions' service creators hand out as the storage service.
  Ref<IStorageService> fStorages;
};

}  // namespace kz::testing
