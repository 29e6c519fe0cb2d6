// The session's record operations without a database: stand-ins for the
// security, record and change-log services note every call in one journal,
// the lock service is the real one behind a noting wrapper, and the classes
// are real classes of a registry over a fake server.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../Support/FakeServer.h"
#include "../Support/SessionFacadeFakes.h"
#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.Security.h"
#include "Common.Streams.h"
#include "Server.DataClasses.h"
#include "Server.Service.Lock.h"
#include "Server.Session.h"

namespace kz {
namespace {

using Journal = testing::TCalls;

constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
constexpr const char* kAdministration = "00000000000000000000000000000004";
constexpr const char* kInvoices = "0000000000000000000000000000A001";
constexpr const char* kDataRoot = "0000000000000000000000000000D001";
constexpr const char* kClassRegistry = "0000000000000000000000000000D002";
constexpr const char* kUnregistered = "0000000000000000000000000000DEAD";
constexpr const char* kRecord = "1EC0D000000000000000000000000001";
constexpr int32_t kSecured = 1024;

// Notes each call; the reads answer fRead and, by storage, report fFound.
class JournalData final : public TInterfacedObject, public IDataService {
 public:
  explicit JournalData(Journal* journal) : fJournal(journal) {}
  std::vector<Ref<IData>> RecordsRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, bool,
                                      const Ref<ICondition>&, const Ref<ISorting>&, int32_t,
                                      bool checkSecurity) override {
    fJournal->push_back(std::string("RecordsRead security=") + (checkSecurity ? "on" : "off"));
    return {};
  }
  Ref<IData> RecordRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&,
                        const std::string& id) override {
    fJournal->push_back("RecordRead by class " + id);
    return fRead;
  }
  Ref<IData> RecordRead(const Ref<ITransaction>&, const Ref<IStorage>&, const std::string& id,
                        Ref<IDataClass>& dataClass) override {
    fJournal->push_back("RecordRead by storage " + id);
    dataClass = fFound;
    return fRead;
  }
  Ref<IData> RecordRead(const Ref<ITransaction>&, const Ref<IDataClass>&, bool, const std::string& id) override {
    fJournal->push_back("RecordRead archive " + id);
    return fRead;
  }
  void RecordAdd(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id,
                 const Ref<IParameters>&) override {
    fJournal->push_back("RecordAdd " + id);
  }
  void RecordEdit(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id,
                  const Ref<IParameters>&) override {
    fJournal->push_back("RecordEdit " + id);
  }
  void RecordDelete(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id) override {
    fJournal->push_back("RecordDelete " + id);
  }
  void RecordReplace(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id, const std::string& newID,
                     bool) override {
    fJournal->push_back("RecordReplace " + id + " " + newID);
  }
  void RecordMarkAsRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id, TDateTime) override {
    fJournal->push_back("RecordMarkAsRead " + id);
  }
  void RecordFinalize(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id) override {
    fJournal->push_back("RecordFinalize " + id);
  }
  Ref<IData> fRead;
  Ref<IDataClass> fFound;

 private:
  Journal* fJournal;  // not counted: the fixture's
};

// Notes every entry as "log action record name=value/old ...".
class JournalLog final : public TInterfacedObject, public ILogService {
 public:
  explicit JournalLog(Journal* journal) : fJournal(journal) {}
  void LogChanges(const Ref<IDataClass>&, const std::string& recordID, const std::string& action,
                  const Ref<ILogAttributes>& entry) override {
    std::string line = "log " + action + " " + recordID;
    for (int32_t i = 0; i < entry->Count(); ++i)
      line += " " + entry->Get(i)->GetName() + "=" + VarToStr(entry->Get(i)->GetValue()) + "/" +
              VarToStr(entry->Get(i)->GetOldValue());
    fJournal->push_back(line);
  }

 private:
  Journal* fJournal;  // not counted: the fixture's
};

// The real lock service; lock and unlock calls are noted first.
class JournalLocks final : public TInterfacedObject, public ILockService {
 public:
  JournalLocks(Journal* journal, Ref<TLockService> locks) : fJournal(journal), fLocks(std::move(locks)) {}
  bool RecordsLock(int64_t sessionID, const std::string& user, const std::string& computer,
                   const std::string& ipAddress, const Ref<IRecordLockInfos>& lockInfos) override {
    fJournal->push_back("lock" + Ids(lockInfos));
    return fLocks->RecordsLock(sessionID, user, computer, ipAddress, lockInfos);
  }
  bool RecordsUnlock(int64_t sessionID, const std::string& user, bool force,
                     const Ref<IRecordLockInfos>& lockInfos) override {
    fJournal->push_back("unlock" + Ids(lockInfos) + (force ? " forced" : ""));
    return fLocks->RecordsUnlock(sessionID, user, force, lockInfos);
  }
  void RecordUnlock(const std::string& id) override {
    fJournal->push_back("unlock anyone's " + id);
    fLocks->RecordUnlock(id);
  }
  void SessionUnlock(int64_t sessionID) override { fLocks->SessionUnlock(sessionID); }
  void GranteeUnlock(const std::string& name) override { fLocks->GranteeUnlock(name); }
  bool IsLocked(const std::string& id) override { return fLocks->IsLocked(id); }
  Ref<IRecordLockInfos> GetLockedRecords() override { return fLocks->GetLockedRecords(); }
  Ref<IRecordLockInfos> GetLockedRecords(const std::string& name) override { return fLocks->GetLockedRecords(name); }

 private:
  static std::string Ids(const Ref<IRecordLockInfos>& list) {
    std::string ids;
    for (int32_t i = 0; i < list->Count(); ++i) ids += " " + list->Get(i)->GetID();
    return ids;
  }
  Journal* fJournal;  // not counted: the fixture's
  Ref<TLockService> fLocks;
};

struct StandIns {
  Ref<testing::FacadeSecurity> security;
  Ref<JournalData> data;
  Ref<JournalLog> log;
  Ref<JournalLocks> locks;
};

class Services final : public testing::FakeServiceCreatorNewBase {
 public:
  explicit Services(const StandIns& services) : fServices(services) {}
  Ref<ISecurityManagementService> SecurityManagementService() override {
    return Ref<ISecurityManagementService>(fServices.security.get());
  }
  Ref<IDataService> DataService() override { return Ref<IDataService>(fServices.data.get()); }
  Ref<ILogService> LogService() override { return Ref<ILogService>(fServices.log.get()); }
  Ref<ILockService> LockService() override { return Ref<ILockService>(fServices.locks.get()); }
  StandIns fServices;
};

class Creator final : public TInterfacedObject, public IServiceCreator {
 public:
  explicit Creator(StandIns services) : fServices(std::move(services)) {}
  Ref<IServiceCreatorNew> New() override { return kz::New<Services>(fServices); }
  StandIns fServices;
};

class RecordSession final : public TServerSession {
 public:
  RecordSession(const Ref<IkzServer>& server, int64_t sessionID, const StandIns& services)
      : TServerSession(server, sessionID), fCreator(kz::New<Creator>(services)) {}
  Ref<IServiceCreator> Service() override { return Ref<IServiceCreator>(fCreator.get()); }
  Ref<Creator> fCreator;
};

class SessionRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fServer->fDataClasses = Ref<IServerDataClasses>(fClasses.get());
    fServer->fSession->fClock = [this] { return fNow; };
    fInvoices = Register(kInvoices, "", "INVOICE", kSecured);
    Register(kAdministration, "", "ADMINISTRATION", 0);
    fDataRoot = Register(kDataRoot, "", "SYS$DATA", 0);
    fClassRegistry = Register(kClassRegistry, "SYS$DATA", "SYS$CLASS", 0);
  }
  void TearDown() override { fServer->fDataClasses = nullptr; }

  // With no definition, the class has the default right catalogue.
  Ref<IDataClass> Register(const std::string& id, const std::string& base, const std::string& name, int32_t flags,
                           TClassDefinition* definition = nullptr) {
    TClassDefinition plain;
    if (!definition) definition = &plain;
    definition->SetName(name);
    TStringStream stream(definition->ToString());
    return fClasses->Add(id, base, name, name, flags, &stream);
  }

  // A session of `name` with security on; "root" is an administrator.
  Ref<RecordSession> Session(const std::string& name, int64_t sessionID = 7) {
    const Ref<RecordSession> session = New<RecordSession>(Ref<IkzServer>(fServer.get()), sessionID, fServices);
    TServerSession::TGranteeFields fields;
    fields.ID = "000000000000000000000000000000B0";
    fields.Name = name;
    session->SetGranteeFields(fields);
    session->SetEnableSecurity(true);
    return session;
  }
  void Allow(const std::string& object, const std::string& right) {
    fServices.security->fAllowed.insert(object + "/" + right);
  }
  static Ref<IRecordLockInfos> LockList(const std::vector<std::pair<std::string, std::string>>& entries) {
    const Ref<TRecordLockInfos> list = New<TRecordLockInfos>();
    for (const auto& [cls, id] : entries) {
      IRecordLockInfo* entry = list->Add();
      entry->SetCls(cls);
      entry->SetID(id);
    }
    return Ref<IRecordLockInfos>(list.get());
  }
  static Ref<IData> Rows(int32_t count) {
    const Ref<TData> data = New<TData>();
    data->GetFields().Add("ID");
    data->SetRecordsCount(count);
    return Ref<IData>(data.get());
  }
  // "refused: message", or "done".
  static std::string Outcome(const std::function<void()>& call) {
    try {
      call();
    } catch (const EAccessDenied& error) {
      return std::string("refused: ") + error.what();
    } catch (const EServerError& error) {
      return std::string("failed: ") + error.what();
    }
    return "done";
  }

  Journal fJournal;
  TDateTime fNow = 46357.5;
  Ref<testing::FakeServer> fServer = New<testing::FakeServer>();
  Ref<TDataClasses> fClasses = New<TDataClasses>(Ref<IkzServer>(fServer.get()));
  Ref<TLockService> fLocks =
      New<TLockService>(Ref<IkzServer>(fServer.get()), Ref<IServerSession>(fServer->fSession.get()));
  StandIns fServices{New<testing::FacadeSecurity>(&fJournal), New<JournalData>(&fJournal), New<JournalLog>(&fJournal),
                     New<JournalLocks>(&fJournal, fLocks)};
  Ref<IDataClass> fInvoices, fDataRoot, fClassRegistry;
};

// Each write asks for its right on the record first; refused, nothing
// else happens; granted, the service call comes before the caller's unlock
// and the change log after it.
TEST_F(SessionRecordsTest, WritesCheckThenCallThenUnlockThenLog) {
  const Ref<RecordSession> bob = Session("bob");
  const Ref<ILogAttributes> changeLog(New<TLogAttributes>().get());
  const std::string r = kRecord;
  struct Case {
    const char* what;
    const char* right;
    std::function<void()> call;
    Journal done;
  };
  const std::vector<Case> cases = {
      {"edit, unlock, log",
       "w",
       [&] { bob->RecordEdit(nullptr, fInvoices, r, nullptr, true, changeLog); },
       {"w? " + r, "RecordEdit " + r, "unlock " + r, "log M " + r}},
      {"edit",
       "w",
       [&] { bob->RecordEdit(nullptr, fInvoices, r, nullptr, false, nullptr); },
       {"w? " + r, "RecordEdit " + r}},
      {"delete, unlock, log",
       "d",
       [&] { bob->RecordDelete(nullptr, fInvoices, r, true, changeLog); },
       {"d? " + r, "RecordDelete " + r, "unlock " + r, "log D " + r}},
      {"replace",
       "w",
       [&] { bob->RecordReplace(nullptr, fInvoices, r, "NEW", true); },
       {"w? " + r, "RecordReplace " + r + " NEW"}},
      {"finalize", "f", [&] { bob->RecordFinalize(nullptr, fInvoices, r); }, {"f? " + r, "RecordFinalize " + r}},
  };
  for (const Case& c : cases) {
    fJournal.clear();
    fServices.security->fAllowed.clear();
    EXPECT_EQ(Outcome(c.call).substr(0, 8), "refused:") << c.what;
    EXPECT_EQ(fJournal, Journal{c.done.front()}) << c.what;
    fJournal.clear();
    Allow(r, c.right);
    EXPECT_EQ(Outcome(c.call), "done") << c.what;
    EXPECT_EQ(fJournal, c.done) << c.what;
  }
  fJournal.clear();
  EXPECT_EQ(Outcome([&] { bob->RecordMarkAsRead(nullptr, fInvoices, r, 1.0); }),
            "refused: You do not have 'Access' right granted on INVOICE");
  EXPECT_EQ(fJournal, Journal{"access? " + r});
}

TEST_F(SessionRecordsTest, AnAddListsEveryAttributeWithAnEmptyOldValue) {
  const Ref<RecordSession> server = Session("server");
  server->SetEnableSecurity(false);
  const Ref<IParameters> values = ParametersFromArray({{"NAME", Variant("first")}, {"NOTE", Variant("")}});
  const Ref<ILogAttributes> changeLog(New<TLogAttributes>().get());
  server->RecordAdd(nullptr, fInvoices, kRecord, values, changeLog);
  server->RecordAdd(nullptr, fInvoices, kRecord, values, nullptr);
  const std::string r = kRecord;
  EXPECT_EQ(fJournal, (Journal{"RecordAdd " + r, "log C " + r + " NAME=first/ NOTE=/", "RecordAdd " + r}));
}

// An ID that is not 32 hex digits, or that names a registered class, never
// reaches the rights check or the record service.
TEST_F(SessionRecordsTest, AnAddWithABorrowedIDIsRefusedBeforeTheCheck) {
  const Ref<RecordSession> bob = Session("bob");
  for (const std::string& id :
       {std::string(kAdministration), std::string("0000000000000000000000000000a001"), std::string("12AB")}) {
    EXPECT_EQ(Outcome([&] { bob->RecordAdd(nullptr, fInvoices, id, nullptr, nullptr); }),
              "failed: ID " + id + " cannot be used for a new object");
  }
  EXPECT_TRUE(fJournal.empty());
}

TEST_F(SessionRecordsTest, ClassDefinitionTablesTakeNoRecordWritesFromPlainUsers) {
  const std::string r = kRecord;
  for (const Ref<IDataClass>& dataClass : {fClassRegistry, fDataRoot}) {
    const std::vector<std::pair<const char*, std::function<void(TServerSession&)>>> writes = {
        {"add", [&](TServerSession& s) { s.RecordAdd(nullptr, dataClass, r, nullptr, nullptr); }},
        {"edit", [&](TServerSession& s) { s.RecordEdit(nullptr, dataClass, r, nullptr, false, nullptr); }},
        {"delete", [&](TServerSession& s) { s.RecordDelete(nullptr, dataClass, r, false, nullptr); }},
        {"replace", [&](TServerSession& s) { s.RecordReplace(nullptr, dataClass, r, r, false); }},
        {"finalize", [&](TServerSession& s) { s.RecordFinalize(nullptr, dataClass, r); }},
    };
    for (const char* right : {"c", "w", "d", "f"}) Allow(r, right);
    for (const auto& [what, write] : writes) {
      fJournal.clear();
      const Ref<RecordSession> bob = Session("bob");
      EXPECT_EQ(Outcome([&] { write(*bob); }),
                "refused: Data class definitions change only through the data-class requests")
          << what << " on " << dataClass->GetName();
      EXPECT_TRUE(fJournal.empty()) << what << " on " << dataClass->GetName();
      const Ref<RecordSession> root = Session("root");
      EXPECT_EQ(Outcome([&] { write(*root); }), "done") << what << " on " << dataClass->GetName();
      EXPECT_EQ(fJournal.size(), 1u) << what << " on " << dataClass->GetName();
    }
  }
}

TEST_F(SessionRecordsTest, ReadsByStorageCheckTheClassTheReadFound) {
  const Ref<RecordSession> bob = Session("bob");
  const Ref<RecordSession> root = Session("root");
  JournalData& data = *fServices.data;
  const std::string r = kRecord;

  // Nothing found: no check, the service's answer as it is.
  for (const Ref<IData>& answer : {Ref<IData>(), Rows(0)}) {
    fJournal.clear();
    data.fRead = answer;
    EXPECT_EQ(bob->RecordRead(nullptr, Ref<IStorage>(), r).get(), answer.get());
    EXPECT_EQ(fJournal, Journal{"RecordRead by storage " + r});
  }
  // A record the user may not access: read, checked, refused.
  fJournal.clear();
  data.fRead = Rows(1);
  data.fFound = fInvoices;
  EXPECT_EQ(Outcome([&] { bob->RecordRead(nullptr, Ref<IStorage>(), r); }),
            "refused: You do not have 'Access' right granted on INVOICE");
  EXPECT_EQ(fJournal, (Journal{"RecordRead by storage " + r, "access? " + r}));
  fServices.security->fAccess = {r};
  EXPECT_EQ(bob->RecordRead(nullptr, Ref<IStorage>(), r).get(), data.fRead.get());
  // Rows without a class reach only exempt sessions.
  data.fFound = nullptr;
  EXPECT_EQ(Outcome([&] { bob->RecordRead(nullptr, Ref<IStorage>(), r); }).substr(0, 8), "refused:");
  EXPECT_EQ(root->RecordRead(nullptr, Ref<IStorage>(), r).get(), data.fRead.get());
}

TEST_F(SessionRecordsTest, ReadsByClassCheckAfterTheReadOrBeforeWithTheArchiveFlag) {
  const Ref<RecordSession> bob = Session("bob");
  JournalData& data = *fServices.data;
  data.fRead = Rows(1);
  const std::string r = kRecord;
  const struct {
    const char* what;
    std::function<void()> read;
    Journal journal;
  } cases[] = {
      {"by class and storage",
       [&] { bob->RecordRead(nullptr, fInvoices, Ref<IStorage>(), r); },
       {"RecordRead by class " + r, "access? " + r}},
      {"no class", [&] { bob->RecordRead(nullptr, Ref<IDataClass>(), Ref<IStorage>(), r); }, {}},
      {"archive flag", [&] { bob->RecordRead(nullptr, fInvoices, true, r); }, {"access? " + r}},
  };
  for (const auto& c : cases) {
    fJournal.clear();
    EXPECT_EQ(Outcome(c.read).substr(0, 8), "refused:") << c.what;
    EXPECT_EQ(fJournal, c.journal) << c.what;
  }
  fJournal.clear();
  EXPECT_EQ(Session("root")->RecordRead(nullptr, Ref<IDataClass>(), Ref<IStorage>(), r).get(), data.fRead.get());
  EXPECT_EQ(fJournal, Journal{"RecordRead by class " + r});
}

TEST_F(SessionRecordsTest, RecordsReadChecksTheWholeClassAndKeepsRecordSecurityOn) {
  const Ref<RecordSession> bob = Session("bob");
  EXPECT_EQ(Outcome([&] { bob->RecordsRead(nullptr, fInvoices, nullptr, false, nullptr, nullptr, 0, false); }),
            "refused: You do not have 'Access' right granted on INVOICE");
  EXPECT_EQ(fJournal, Journal{std::string("access? ") + kWhole});
  fServices.security->fAccess = {kWhole};
  fJournal.clear();
  bob->RecordsRead(nullptr, fInvoices, nullptr, false, nullptr, nullptr, 0, false);
  Session("root")->RecordsRead(nullptr, fInvoices, nullptr, false, nullptr, nullptr, 0, false);
  EXPECT_EQ(fJournal,
            (Journal{std::string("access? ") + kWhole, "RecordsRead security=on", "RecordsRead security=off"}));
}

// The caller's lock goes with the write; another session's lock stays unless
// an administrator writes.
TEST_F(SessionRecordsTest, AWriteReleasesOnlyTheCallersOwnLock) {
  const std::string r = kRecord;
  Allow(kWhole, "w");
  Allow(r, "w");
  Allow(r, "d");
  const Ref<RecordSession> bob = Session("bob", 7);
  const Ref<RecordSession> carol = Session("carol", 8);
  ASSERT_TRUE(bob->RecordsLock(LockList({{kInvoices, r}})));
  bob->RecordEdit(nullptr, fInvoices, r, nullptr, true, nullptr);
  EXPECT_FALSE(fLocks->IsLocked(r));

  ASSERT_TRUE(carol->RecordsLock(LockList({{kInvoices, r}})));
  bob->RecordEdit(nullptr, fInvoices, r, nullptr, true, nullptr);
  bob->RecordDelete(nullptr, fInvoices, r, true, nullptr);
  ASSERT_EQ(fLocks->GetLockedRecords()->Count(), 1);
  EXPECT_EQ(fLocks->GetLockedRecords()->Get(0)->GetUser(), "carol");

  Session("root", 9)->RecordEdit(nullptr, fInvoices, r, nullptr, true, nullptr);
  EXPECT_FALSE(fLocks->IsLocked(r));
  EXPECT_EQ(std::count(fJournal.begin(), fJournal.end(), "unlock " + r + " forced"), 1);
}

TEST_F(SessionRecordsTest, LocksCheckChangeOnEachEntrysClassBeforeLockingAny) {
  const Ref<RecordSession> bob = Session("bob");
  const std::string r = kRecord;
  EXPECT_TRUE(bob->RecordsLock(LockList({})));
  EXPECT_EQ(fJournal, Journal{"lock"}) << "an empty list asks for no right";

  fJournal.clear();
  EXPECT_EQ(Outcome([&] {
              bob->RecordsLock(LockList({{kInvoices, r}}));
            }),
            "refused: You do not have 'Change INVOICE' right granted on INVOICE");
  Allow(kWhole, "w");
  EXPECT_EQ(Outcome([&] {
              bob->RecordsLock(LockList({{kInvoices, r}, {kUnregistered, "R2"}}));
            }),
            std::string("refused: You do not have 'Access' right granted on ") + kUnregistered);
  EXPECT_EQ(fJournal, (Journal{std::string("w? ") + kWhole, std::string("w? ") + kWhole}));
  EXPECT_EQ(fLocks->GetLockedRecords()->Count(), 0);

  // Locking again refreshes the date.
  ASSERT_TRUE(bob->RecordsLock(LockList({{kInvoices, r}})));
  fNow += 0.001;
  ASSERT_TRUE(bob->RecordsLock(LockList({{kInvoices, r}})));
  ASSERT_EQ(fLocks->GetLockedRecords()->Count(), 1);
  EXPECT_EQ(fLocks->GetLockedRecords()->Get(0)->GetLockDate(), fNow);
}

TEST_F(SessionRecordsTest, OnlyAnAdministratorsUnlockIsForced) {
  const std::string r = kRecord;
  Allow(kWhole, "w");
  ASSERT_TRUE(Session("carol", 8)->RecordsLock(LockList({{kInvoices, r}})));
  const Ref<IRecordLockInfos> list = LockList({{kInvoices, r}});
  EXPECT_FALSE(Session("bob", 7)->RecordsUnlock(true, list));
  EXPECT_EQ(list->Get(0)->GetStatus(), "locked");
  EXPECT_EQ(list->Get(0)->GetUser(), "carol");
  EXPECT_TRUE(fLocks->IsLocked(r));
  EXPECT_TRUE(Session("root", 9)->RecordsUnlock(true, LockList({{kInvoices, r}})));
  EXPECT_FALSE(fLocks->IsLocked(r));
  EXPECT_EQ(std::count(fJournal.begin(), fJournal.end(), "unlock " + r), 1);
  EXPECT_EQ(std::count(fJournal.begin(), fJournal.end(), "unlock " + r + " forced"), 1);
}

TEST_F(SessionRecordsTest, FinalizeIsRefusedOnAClassWhoseCatalogueLacksIt) {
  TClassDefinition definition;
  definition.GetRights()->Add("Change", "w");
  const Ref<IDataClass> notes = Register("0000000000000000000000000000A002", "", "NOTES", kSecured, &definition);
  Allow(kRecord, "f");
  EXPECT_EQ(Outcome([&] { Session("bob")->RecordFinalize(nullptr, notes, kRecord); }),
            "refused: Right 'f' is not defined for NOTES");
  EXPECT_TRUE(std::find(fJournal.begin(), fJournal.end(), std::string("RecordFinalize ") + kRecord) == fJournal.end());
}

}  // namespace
}  // namespace kz
