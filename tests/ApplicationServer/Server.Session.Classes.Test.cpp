// The session's data-class operations without a database, over the
// journal's stand-ins: which class each check is made on, that a refusal
// stops everything, the order of service call, unlock and change log, the
// class-change stamp, the metadata filter and the system-table rule.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Parameters.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "SessionJournal.h"

namespace kz {
namespace {

using namespace testing;

// Has the 32 hex digits a new ID needs and is not registered by the fixture, so an add with it
// gets past the ID test and reaches the right check.
constexpr const char* kNewClass = "0000000000000000000000000000C0DE";

// Notes "right? CLASS" and "access? CLASS"; grants "CLASS/right" of
// fAllowed and access to the classes of fAccess.
class ClassSecurity final : public NoGrantsSecurity {
 public:
  explicit ClassSecurity(Journal* journal) : fJournal(journal) {}
  bool CheckRight(const Ref<ITransaction>&, const Ref<IGrantee>&, const std::vector<std::string>&,
                  const Ref<IDataClass>& dataClass, const std::string&, const std::string& right) override {
    // The question is noted before it is answered, so a refused check leaves a line too. Asking
    // for right "w" on INVOICE gives "w? INVOICE", and the lookup that follows uses the key
    // "INVOICE/w".
    fJournal->push_back(right + "? " + dataClass->GetName());
    return fAllowed.count(dataClass->GetName() + "/" + right) > 0;
  }
  bool CheckAccessRight(const Ref<ITransaction>&, const Ref<IGrantee>&, const std::vector<std::string>&,
                        const Ref<IDataClass>& dataClass, const std::string&) override {
    fJournal->push_back("access? " + dataClass->GetName());
    return fAccess.count(dataClass->GetName()) > 0;
  }
  // Keys are compared exactly, case included. fAllowed holds "CLASS/right" pairs, while fAccess
  // holds bare class names, so granting "w" on a class does not open it for the access check.
  std::set<std::string> fAllowed, fAccess;

 private:
  Journal* fJournal;  // not counted: the fixture's
};

// Notes each call; the metadata read answers one entry per ID of fStored.
class JournalClasses final : public TInterfacedObject, public IDataClassService {
 public:
  explicit JournalClasses(Journal* journal) : fJournal(journal) {}
  Ref<IData> DataClassesRead(const Ref<ITransaction>&, bool) override { return nullptr; }
  void DataClassAdd(const Ref<ITransaction>&, const std::string& id, const Ref<IParameters>&, TStream*, TStream*,
                    TStream*, const Ref<IFileTransfer>&) override {
    Note("DataClassAdd " + id);
  }
  void DataClassEdit(const Ref<ITransaction>&, const std::string& id, const std::string& version,
                     const Ref<IParameters>&, TStream*, TStream*, TStream*, const Ref<IFileTransfer>&) override {
    Note("DataClassEdit " + id + " " + version);
  }
  void DataClassDelete(const Ref<ITransaction>&, const std::string& id, const std::string& name) override {
    Note("DataClassDelete " + id + " " + name);
  }
  // The answer does not depend on the class passed in: the entries of fStored come back in their
  // order, registered or not. Any filtering a test sees was therefore done by the session.
  Ref<IClassMetadatas> DataClassGetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass,
                                            TDateTime) override {
    Note("DataClassGetMetadata " + Name(dataClass));
    const Ref<TClassMetadatas> list = New<TClassMetadatas>();
    for (const std::string& id : fStored) list->Add()->SetId(id);
    return Ref<IClassMetadatas>(list.get());
  }
  void DataClassSetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string& definition,
                            const std::string& layout, const std::string& script) override {
    // The three texts are joined with slashes, so swapped or lost arguments would show. "def",
    // "lay" and "js" for INVOICE give "DataClassSetMetadata INVOICE def/lay/js".
    Note("DataClassSetMetadata " + Name(dataClass) + " " + definition + "/" + layout + "/" + script);
  }
  void DataClassSaveScript(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, TStream*) override {
    Note("DataClassSaveScript " + Name(dataClass));
  }
  Ref<IData> DataClassDependencysRead(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass,
                                      TDataClassTypes::DependencyRelation) override {
    Note("DataClassDependencysRead " + Name(dataClass));
    return nullptr;
  }
  void DataClassDependencyEdit(const Ref<ITransaction>&, const std::string&, const std::string&,
                               const Ref<IDataClass>& dataClass, const std::string&,
                               const Ref<IDataClass>& refDataClass, const std::string&, TDataClassTypes::DependencyType,
                               TDataClassTypes::DependencyRelation, int32_t) override {
    Note("DataClassDependencyEdit " + Name(dataClass) + " " + Name(refDataClass));
  }
  std::vector<std::string> fStored;
  // When set, each method that goes through Note throws after its line is written. DataClassesRead
  // does not use Note, so it neither leaves a line nor fails.
  bool fFailure = false;

 private:
  void Note(std::string call) {
    // Written before the throw, so the journal of a failing call still proves that the service was
    // reached. Whatever follows in the journal must then come from the session carrying on after
    // the failure.
    fJournal->push_back(std::move(call));
    if (fFailure) throw EServerError("injected failure");
  }
  // A null class is a legal argument for the metadata read, where it means all classes, so it gets
  // the word "none" instead of being dereferenced.
  static std::string Name(const Ref<IDataClass>& dataClass) { return dataClass ? dataClass->GetName() : "none"; }
  Journal* fJournal;  // not counted: the fixture's
};

// Notes "log <action> <class> <record>".
class ClassLog final : public TInterfacedObject, public ILogService {
 public:
  explicit ClassLog(Journal* journal) : fJournal(journal) {}
  void LogChanges(const Ref<IDataClass>& dataClass, const std::string& recordID, const std::string& action,
                  const Ref<ILogAttributes>&) override {
    fJournal->push_back("log " + action + " " + (dataClass ? dataClass->GetName() : "none") + " " + recordID);
  }

 private:
  Journal* fJournal;  // not counted: the fixture's
};

// Copied by value through the creator into the services, but the members are references to the
// same objects. A right granted or a failure switched on in the fixture thus reaches sessions that
// were created earlier.
struct ClassStandIns {
  Ref<ClassSecurity> security;
  Ref<JournalClasses> classes;
  Ref<ClassLog> log;
  Ref<JournalLocks> locks;
};

class ClassServices final : public FakeServiceCreatorNewBase {
 public:
  explicit ClassServices(ClassStandIns services) : fServices(std::move(services)) {}
  Ref<ISecurityManagementService> SecurityManagementService() override {
    return Ref<ISecurityManagementService>(fServices.security.get());
  }
  Ref<IDataClassService> DataClassService() override { return Ref<IDataClassService>(fServices.classes.get()); }
  Ref<ILogService> LogService() override { return Ref<ILogService>(fServices.log.get()); }
  Ref<ILockService> LockService() override { return Ref<ILockService>(fServices.locks.get()); }

 private:
  ClassStandIns fServices;
};

class ClassCreator final : public TInterfacedObject, public IServiceCreator {
 public:
  explicit ClassCreator(ClassStandIns services) : fServices(std::move(services)) {}
  Ref<IServiceCreatorNew> New() override { return kz::New<ClassServices>(fServices); }

 private:
  ClassStandIns fServices;
};

// Its transactions answer every query with no rows, so a new ID is free.
class ClassSession final : public TServerSession {
 public:
  ClassSession(const Ref<IkzServer>& server, int64_t sessionID, const ClassStandIns& services, TClock clock)
      : TServerSession(server, sessionID, std::move(clock)), fCreator(kz::New<ClassCreator>(services)) {}
  Ref<IServiceCreator> Service() override { return Ref<IServiceCreator>(fCreator.get()); }
  Ref<ITransaction> AcquireTransaction() override {
    // The transaction receives the address of the session's own fStatements, so the session has to
    // live as long as the transactions it hands out. The fixture's tests pass null as the
    // transaction argument and leave it to the session whether to acquire one.
    return Ref<ITransaction>(kz::New<FacadeTransaction>(Ref<ISession>(this), &fStatements).get());
  }

 private:
  Ref<ClassCreator> fCreator;
  TCalls fStatements;
};

class SessionClassesTest : public TSessionJournalTest {
 protected:
  void SetUp() override {
    TSessionJournalTest::SetUp();
    fClassRegistry->GetWorkingStorages()->Append(New<FakeStorage>("SYSTEM"));
    // The stamp is a static member shared by all sessions in the process. Without this reset a
    // value left by another test would make the checks for 0 fail.
    TServerSession::fClassesChangedAt.store(0);
  }
  void TearDown() override {
    // Cleared again on the way out, so tests of other fixtures in the same program do not inherit
    // a stamp from here.
    TServerSession::fClassesChangedAt.store(0);
    TSessionJournalTest::TearDown();
  }

  // A session of `name` with security on; "root" is an administrator.
  Ref<ClassSession> ClassUser(const std::string& name, int64_t sessionID = 7) {
    TClock clock;
    // The lambda reads fNow at each call through the fixture's this pointer, so the session must
    // not outlive the fixture. A stamp can then be compared with fNow exactly, with no tolerance
    // for real time passing.
    clock.UtcNow = [this] { return fNow; };
    // Every user made here gets the same ID string; what tells bob from root is the name. Sessions
    // also share number 7 unless a test passes another, which matters as soon as locks are
    // involved.
    return LoggedIn(New<ClassSession>(Ref<IkzServer>(fServer.get()), sessionID, fStandIns, std::move(clock)),
                    "000000000000000000000000000000B0", name);
  }
  void Grant(const std::string& className, const std::string& right) {
    // Builds the key that CheckRight looks up: Grant("INVOICE", "w") stores "INVOICE/w". Grants
    // add up until a test clears fAllowed.
    fStandIns.security->fAllowed.insert(className + "/" + right);
  }
  // 0 stands for no class change since the last reset, because the fixture and the tests store 0
  // before the part they measure.
  static TDateTime Stamp() { return TServerSession::fClassesChangedAt.load(); }
  static Ref<IParameters> Attributes(const std::vector<TParameterRec>& values) { return ParametersFromArray(values); }

  ClassStandIns fStandIns{New<ClassSecurity>(&fJournal), New<JournalClasses>(&fJournal), New<ClassLog>(&fJournal),
                          New<JournalLocks>(&fJournal, fLocks)};
};

// Add, edit and delete are checked on the registered class of the ID, and
// on SYS$CLASS as a whole for an ID the registry does not know. Refused,
// nothing else happens and the stamp stays; granted, the service call
// comes before the unlock, the unlock before the log row on SYS$CLASS, and
// the stamp is set.
TEST_F(SessionClassesTest, WritesCheckTheClassOrSysClassThenCallUnlockLogAndStamp) {
  const Ref<ClassSession> bob = ClassUser("bob");
  // Holds no attributes; what counts is that it is not null. The cases that pass null instead
  // expect the same service call without a log line.
  const Ref<ILogAttributes> changeLog(New<TLogAttributes>().get());
  const std::string invoices = kInvoices, unknown = kUnregistered, added = kNewClass;
  struct Case {
    const char* what;
    // Serves twice: as the expected journal line and as the source of the grant. From "w? INVOICE"
    // the loop takes the class after the blank and the right from the first letter.
    std::string check;  // the class the right is asked on, "right? CLASS"
    // Run twice per case, first without and then with the right, so it must not use up anything it
    // captures.
    std::function<void()> call;
    Journal done;  // after the check
  };
  const std::vector<Case> cases = {
      {"add of a new ID",
       "c? SYS$CLASS",
       [&] { bob->DataClassAdd(nullptr, added, nullptr, nullptr, nullptr, nullptr, nullptr, changeLog); },
       {"DataClassAdd " + added, "log C SYS$CLASS " + added}},
      {"add without a change log",
       "c? SYS$CLASS",
       [&] { bob->DataClassAdd(nullptr, added, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
       {"DataClassAdd " + added}},
      {"edit of a registered class, in lower case",
       "w? INVOICE",
       [&] {
         // The ID goes in lower case, while the expected lines carry it as kInvoices spells it.
         // The session therefore has to normalise the ID before the registry lookup and pass the
         // normalised form to service, unlock and log. With unlock on, the unlock call is expected
         // although this test takes no lock itself.
         bob->DataClassEdit(nullptr, AsciiLowerCase(invoices), "V1", nullptr, nullptr, nullptr, nullptr, nullptr, true,
                            changeLog);
       },
       {"DataClassEdit " + invoices + " V1", "unlock " + invoices, "log M SYS$CLASS " + invoices}},
      {"edit of an unregistered ID",
       "w? SYS$CLASS",
       [&] {
         // Unlock is off here, so the log line follows the service call directly. The unknown ID
         // is still passed on to the service; it only moves the check to SYS$CLASS.
         bob->DataClassEdit(nullptr, unknown, "V1", nullptr, nullptr, nullptr, nullptr, nullptr, false, changeLog);
       },
       {"DataClassEdit " + unknown + " V1", "log M SYS$CLASS " + unknown}},
      {"delete of a registered class",
       "d? INVOICE",
       [&] { bob->DataClassDelete(nullptr, invoices, "INVOICE", changeLog); },
       {"DataClassDelete " + invoices + " INVOICE", "log D SYS$CLASS " + invoices}},
      {"delete of an unregistered ID",
       "d? SYS$CLASS",
       [&] { bob->DataClassDelete(nullptr, unknown, "GONE", nullptr); },
       {"DataClassDelete " + unknown + " GONE"}},
  };
  for (const Case& c : cases) {
    fJournal.clear();
    // Drops the grant of the case before. Otherwise the delete of an unregistered ID, for one,
    // could run on rights collected earlier and the refusal half of the case would prove nothing.
    fStandIns.security->fAllowed.clear();
    TServerSession::fClassesChangedAt.store(0);
    // Outcome turns a call into text: "done", or a message starting with "refused:" for a missing
    // right or "failed:" for other errors. Eight characters cover the prefix, so the wording after
    // it is left open.
    EXPECT_EQ(Outcome(c.call).substr(0, 8), "refused:") << c.what;
    // Exactly one line: the check was made once, on the expected class, and neither service, lock
    // nor log was touched afterwards.
    EXPECT_EQ(fJournal, Journal{c.check}) << c.what;
    EXPECT_EQ(Stamp(), 0) << c.what;

    fJournal.clear();
    // For "c? SYS$CLASS" this grants "c" on "SYS$CLASS" and nothing else. Success in the second
    // half thus shows that this single right is enough.
    Grant(c.check.substr(c.check.find(' ') + 1), c.check.substr(0, 1));
    EXPECT_EQ(Outcome(c.call), "done") << c.what;
    // The check line has to come first again, followed by the case's own lines in order.
    Journal expected{c.check};
    expected.insert(expected.end(), c.done.begin(), c.done.end());
    EXPECT_EQ(fJournal, expected) << c.what;
    EXPECT_EQ(Stamp(), fNow) << c.what;
  }
}

// A failing service call leaves the lock, the log and the stamp alone.
TEST_F(SessionClassesTest, AFailedWriteIsNeitherLoggedNorStamped) {
  // An administrator is used so that no check lines mix into the journal and the failure can only
  // come from the service.
  const Ref<ClassSession> root = ClassUser("root");
  const Ref<ILogAttributes> changeLog(New<TLogAttributes>().get());
  fStandIns.classes->fFailure = true;
  EXPECT_EQ(
      Outcome([&] { root->DataClassAdd(nullptr, kNewClass, nullptr, nullptr, nullptr, nullptr, nullptr, changeLog); }),
      "failed: injected failure");
  EXPECT_EQ(Outcome([&] {
              // Unlock is on and a change log is given, so the lines missing afterwards are
              // missing because of the exception, not because they were not asked for.
              root->DataClassEdit(nullptr, kInvoices, "V1", nullptr, nullptr, nullptr, nullptr, nullptr, true,
                                  changeLog);
            }),
            "failed: injected failure");
  EXPECT_EQ(fJournal,
            (Journal{std::string("DataClassAdd ") + kNewClass, std::string("DataClassEdit ") + kInvoices + " V1"}));
  EXPECT_EQ(Stamp(), 0);
}

// An ID that is not 32 hex digits or names a registered class never
// reaches the check or the service.
TEST_F(SessionClassesTest, AnAddWithABorrowedIDIsRefusedBeforeTheCheck) {
  const Ref<ClassSession> bob = ClassUser("bob");
  // The right is granted on purpose: a refusal for lack of it cannot be mistaken for the ID test,
  // and the outcome must read "failed:", not "refused:".
  Grant("SYS$CLASS", "c");
  // One ID for each reason: kInvoices is well formed but taken, "12AB" is hexadecimal but has 4
  // digits instead of 32.
  for (const std::string& id : {std::string(kInvoices), std::string("12AB")})
    EXPECT_EQ(Outcome([&] { bob->DataClassAdd(nullptr, id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }),
              "failed: ID " + id + " cannot be used for a new object");
  EXPECT_TRUE(fJournal.empty());
}

// An administrator and a session with security off are asked nothing and
// still get the log rows and the stamp.
TEST_F(SessionClassesTest, ExemptSessionsPassEveryCheckAndStillLogAndStamp) {
  const Ref<ClassSession> root = ClassUser("root");
  const Ref<ClassSession> server = ClassUser("server");
  // "server" is an ordinary name, so this switch alone is what exempts the session; root keeps
  // security on and is exempt as an administrator.
  server->SetEnableSecurity(false);
  const Ref<ILogAttributes> changeLog(New<TLogAttributes>().get());
  const std::string added = kNewClass, invoices = kInvoices;
  for (const Ref<ClassSession>& session : {root, server}) {
    fJournal.clear();
    TServerSession::fClassesChangedAt.store(0);
    session->DataClassAdd(nullptr, added, nullptr, nullptr, nullptr, nullptr, nullptr, changeLog);
    EXPECT_EQ(Stamp(), fNow);
    // Reset between the operations, so that each has to set the stamp itself. Without it the add's
    // value would satisfy the checks after the edit and the delete.
    TServerSession::fClassesChangedAt.store(0);
    session->DataClassEdit(nullptr, invoices, "V1", nullptr, nullptr, nullptr, nullptr, nullptr, false, changeLog);
    EXPECT_EQ(Stamp(), fNow);
    TServerSession::fClassesChangedAt.store(0);
    session->DataClassDelete(nullptr, invoices, "INVOICE", changeLog);
    EXPECT_EQ(Stamp(), fNow);
    // No line with a question mark means that the security service was not asked at all. There is
    // no "unlock" line either, because the edit passes false for unlock.
    EXPECT_EQ(fJournal, (Journal{"DataClassAdd " + added, "log C SYS$CLASS " + added,
                                 "DataClassEdit " + invoices + " V1", "log M SYS$CLASS " + invoices,
                                 "DataClassDelete " + invoices + " INVOICE", "log D SYS$CLASS " + invoices}));
  }
}

// The caller's own lock on the class record goes with the edit, before the
// log row; with unlock off it stays. Another session's lock stays for a
// plain user and goes for an administrator.
TEST_F(SessionClassesTest, AnEditReleasesOnlyTheCallersOwnLockOnTheClassRecord) {
  Grant("INVOICE", "w");
  // The numbers matter: a lock belongs to the session whose number it was taken with. 7 is bob's
  // and 9 is root's, which leaves 8 for a session that exists only as a lock owner.
  const Ref<ClassSession> bob = ClassUser("bob", 7);
  const Ref<ClassSession> root = ClassUser("root", 9);
  const Ref<ILogAttributes> changeLog(New<TLogAttributes>().get());
  const auto lockBy = [&](int64_t sessionID, const std::string& user) {
    // ASSERT_TRUE may only stand in a function returning void, which this lambda is. On failure it
    // leaves the lambda and marks the test as failed.
    ASSERT_TRUE(fLocks->RecordsLock(sessionID, user, "PC", "127.0.0.1", LockList({{kClassRegistry, kInvoices}})));
  };
  const auto edit = [&](ClassSession& session, bool unlock) {
    session.DataClassEdit(nullptr, kInvoices, "V1", nullptr, nullptr, nullptr, nullptr, nullptr, unlock, changeLog);
  };
  const std::string invoices = kInvoices;

  lockBy(7, "bob");
  edit(*bob, false);
  EXPECT_TRUE(fLocks->IsLocked(kInvoices));
  // Forgets the first edit, so the comparison below covers just the one that unlocks.
  fJournal.clear();
  edit(*bob, true);
  EXPECT_FALSE(fLocks->IsLocked(kInvoices));
  EXPECT_EQ(fJournal, (Journal{"w? INVOICE", "DataClassEdit " + invoices + " V1", "unlock " + invoices,
                               "log M SYS$CLASS " + invoices}));

  lockBy(8, "carol");
  edit(*bob, true);
  EXPECT_TRUE(fLocks->IsLocked(kInvoices));
  edit(*root, true);
  EXPECT_FALSE(fLocks->IsLocked(kInvoices));
}

// Without a class the metadata read answers only the classes the caller
// may access; an entry of no registered class is nobody's. With a class,
// the access check on it comes first.
TEST_F(SessionClassesTest, MetadataWithoutAClassHoldsOnlyTheAccessibleClasses) {
  // One entry for each situation: registered but not accessible, accessible, of no registered
  // class, and accessible with its ID in lower case.
  fStandIns.classes->fStored = {kAdministration, kInvoices, kUnregistered, AsciiLowerCase(kClassRegistry)};
  fStandIns.security->fAccess = {"INVOICE", "SYS$CLASS"};
  const auto ids = [](const Ref<IClassMetadatas>& list) {
    std::vector<std::string> found;
    for (int32_t i = 0; i < list->Count(); ++i) found.push_back(list->Get(i)->GetId());
    return found;
  };
  const Ref<ClassSession> bob = ClassUser("bob");
  // The kept entries stay in the stored order and keep their spelling: the lower-case ID is
  // matched to SYS$CLASS for the check but returned as it was stored.
  EXPECT_EQ(ids(bob->DataClassGetMetadata(nullptr, nullptr, 0)),
            (std::vector<std::string>{kInvoices, AsciiLowerCase(kClassRegistry)}));
  // The read comes first because the classes to check are known only from its result. The checks
  // run from the last entry to the first, so entries can be removed while walking the list, and
  // the unregistered one is dropped without a question.
  EXPECT_EQ(fJournal,
            (Journal{"DataClassGetMetadata none", "access? SYS$CLASS", "access? INVOICE", "access? ADMINISTRATION"}));
  // The administrator's list is not filtered at all: 4 of 4 entries, the one of no registered
  // class included.
  EXPECT_EQ(ids(ClassUser("root")->DataClassGetMetadata(nullptr, nullptr, 0)).size(), 4u);

  fJournal.clear();
  const Ref<IDataClass> administration = fClasses->GetByID(kAdministration);
  EXPECT_EQ(Outcome([&] { bob->DataClassGetMetadata(nullptr, administration, 0); }),
            "refused: You do not have 'Access' right granted on ADMINISTRATION");
  // With a class given, the check on that class is the only gate. The result is passed on
  // unfiltered, so bob gets all 4 entries although ADMINISTRATION was just refused to him.
  EXPECT_EQ(bob->DataClassGetMetadata(nullptr, fInvoices, 0)->Count(), 4);
  EXPECT_EQ(fJournal, (Journal{"access? ADMINISTRATION", "access? INVOICE", "DataClassGetMetadata INVOICE"}));
  EXPECT_EQ(Stamp(), 0);
}

// The operations on a class object: no class is refused for everybody;
// each checks its right on the class before the service; the metadata and
// script writes stamp, the dependency operations do not.
TEST_F(SessionClassesTest, ClassObjectOperationsRefuseNoClassAndCheckFirst) {
  // The same streams go through the failing and refused calls before the granted one, which still
  // has to deliver the whole "def", "lay" and "js".
  TStringStream definition("def"), layout("lay"), script("js");
  struct Case {
    const char* what;
    std::function<void(TServerSession&, const Ref<IDataClass>&)> call;
    const char* check;
    std::string done;
    // Whether the operation must leave fNow in the stamp; otherwise the stamp has to stay at 0.
    bool stamps;
  };
  const Ref<IDataClass> data = fDataRoot;
  const std::vector<Case> cases = {
      {"set metadata",
       [&](TServerSession& s, const Ref<IDataClass>& c) {
         s.DataClassSetMetadata(nullptr, c, &definition, &layout, &script);
       },
       "w? INVOICE", "DataClassSetMetadata INVOICE def/lay/js", true},
      {"save script", [&](TServerSession& s, const Ref<IDataClass>& c) { s.DataClassSaveScript(nullptr, c, &script); },
       "w? INVOICE", "DataClassSaveScript INVOICE", true},
      {"dependency edit",
       [&](TServerSession& s, const Ref<IDataClass>& c) {
         // The class under test is the dependent one; SYS$DATA stands on the other side. The
         // expected journal has a single check, on INVOICE, so no right on the referenced class is
         // asked for.
         s.DataClassDependencyEdit(nullptr, "", "", c, "F", data, "ID",
                                   TDataClassTypes::DependencyType::LookupDependency,
                                   TDataClassTypes::DependencyRelation::IDependOnClasses, 0);
       },
       "w? INVOICE", "DataClassDependencyEdit INVOICE SYS$DATA", false},
      {"dependencies read",
       [&](TServerSession& s, const Ref<IDataClass>& c) {
         // A read needs the access check rather than the "w" right, unlike the three writes above.
         s.DataClassDependencysRead(nullptr, c, TDataClassTypes::DependencyRelation::ClassesDependOnMe);
       },
       "access? INVOICE", "DataClassDependencysRead INVOICE", false},
  };
  const Ref<ClassSession> bob = ClassUser("bob");
  const Ref<ClassSession> root = ClassUser("root");
  for (const Case& c : cases) {
    fJournal.clear();
    fStandIns.security->fAllowed.clear();
    fStandIns.security->fAccess.clear();
    TServerSession::fClassesChangedAt.store(0);
    // Root is included to show that the exemption from checks does not cover a missing class. The
    // journal is not cleared afterwards, so the comparison after the refused call also proves that
    // these calls reached neither the check nor the service.
    for (const Ref<ClassSession>& session : {bob, root})
      EXPECT_EQ(Outcome([&] { c.call(*session, nullptr); }).substr(0, 7), "failed:") << c.what;
    EXPECT_EQ(Outcome([&] { c.call(*bob, fInvoices); }).substr(0, 8), "refused:") << c.what;
    EXPECT_EQ(fJournal, Journal{c.check}) << c.what;

    fJournal.clear();
    // Both the right and the access are given, so one setup serves writes and reads; the journal
    // shows which of the two was really asked.
    Grant("INVOICE", "w");
    fStandIns.security->fAccess = {"INVOICE"};
    EXPECT_EQ(Outcome([&] { c.call(*bob, fInvoices); }), "done") << c.what;
    EXPECT_EQ(fJournal, (Journal{c.check, c.done})) << c.what;
    EXPECT_EQ(Stamp(), c.stamps ? fNow : 0) << c.what;
  }
  // The dependency edit needs the other class too.
  EXPECT_EQ(Outcome([&] {
              root->DataClassDependencyEdit(nullptr, "", "", fInvoices, "F", nullptr, "ID",
                                            TDataClassTypes::DependencyType::LookupDependency,
                                            TDataClassTypes::DependencyRelation::IDependOnClasses, 0);
            }).substr(0, 7),
            "failed:");
}

// A plain user's class may not take a system or change-log table's name,
// nor build on one but the root of the document classes; an edit may keep
// what the class has. Administrators are not held to it.
TEST_F(SessionClassesTest, PlainUsersNeitherNameNorBuildOnSystemTables) {
  // Every right the calls below need is granted, so the remaining refusals can only come from the
  // rule on table names.
  Grant("SYS$CLASS", "c");
  Grant("INVOICE", "w");
  Grant("SYS$CLASS", "w");
  const Ref<ClassSession> bob = ClassUser("bob");
  const Ref<ClassSession> root = ClassUser("root");
  const auto add = [&](ClassSession& session, const std::vector<TParameterRec>& values) {
    return Outcome([&] {
      session.DataClassAdd(nullptr, kNewClass, Attributes(values), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  };
  const auto edit = [&](const std::string& id, const std::vector<TParameterRec>& values) {
    return Outcome([&] {
      bob->DataClassEdit(nullptr, id, "V1", Attributes(values), nullptr, nullptr, nullptr, nullptr, false, nullptr);
    });
  };
  // The first three take a reserved name, the last two build on a reserved table under the
  // harmless name MINE. Mixed case shows that the comparison ignores case, while the message
  // repeats the name as the caller typed it.
  const struct {
    std::vector<TParameterRec> values;
    std::string refused;
  } adds[] = {
      {{{"NAME", Variant("SYS$ACL")}}, "SYS$ACL"},
      {{{"NAME", Variant("sys$acl")}}, "sys$acl"},
      {{{"NAME", Variant("LOG$DEFAULT")}}, "LOG$DEFAULT"},
      {{{"NAME", Variant("MINE")}, {"BASE", Variant("SYS$GRANTEE")}}, "SYS$GRANTEE"},
      {{{"NAME", Variant("MINE")}, {"BASE", Variant("Log$Default")}}, "Log$Default"},
  };
  for (const auto& c : adds) {
    fJournal.clear();
    EXPECT_EQ(add(*bob, c.values), "refused: You do not have access to table " + c.refused);
    // The right is asked first and the names are looked at after it, but before the service, hence
    // one line and no "DataClassAdd".
    EXPECT_EQ(fJournal, Journal{"c? SYS$CLASS"}) << c.refused;
  }
  EXPECT_EQ(edit(kInvoices, {{"NAME", Variant("SYS$GRANTEE")}}),
            "refused: You do not have access to table SYS$GRANTEE");
  // An ID that is not registered has no present name to keep, so a reserved name is refused on an
  // edit as it is on an add.
  EXPECT_EQ(edit(kUnregistered, {{"NAME", Variant("SYS$X")}}), "refused: You do not have access to table SYS$X");
  EXPECT_EQ(Stamp(), 0);

  fJournal.clear();
  const std::string added = kNewClass, registry = kClassRegistry;
  // SYS$DATA is the root that document classes may build on, and it is recognised in lower case as
  // well.
  EXPECT_EQ(add(*bob, {{"NAME", Variant("LETTERS")}, {"BASE", Variant("sys$data")}}), "done");
  EXPECT_EQ(add(*root, {{"NAME", Variant("SYS$X")}, {"BASE", Variant("SYS$GRANTEE")}}), "done");
  // SYS$CLASS keeps its own name and base.
  EXPECT_EQ(edit(kClassRegistry, {{"NAME", Variant("SYS$CLASS")}, {"BASE", Variant("SYS$DATA")}}), "done");
  // Two "DataClassAdd" lines follow one "c?" line: bob's add is checked, root's is not. Neither
  // unlock nor log lines appear, because these calls pass no change log and the edit keeps unlock
  // off.
  EXPECT_EQ(fJournal, (Journal{"c? SYS$CLASS", "DataClassAdd " + added, "DataClassAdd " + added, "w? SYS$CLASS",
                               "DataClassEdit " + registry + " V1"}));
}

}  // namespace
}  // namespace kz
