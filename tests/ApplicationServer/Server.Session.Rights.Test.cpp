// The session's rights checks without a database: a security management
// stand-in answers from a table and counts the questions it is asked.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "../Support/FakeDataClass.h"
#include "../Support/FakeServer.h"
#include "Common.Attributes.h"
#include "Common.Exception.h"
#include "Common.Security.h"
#include "Common.Variant.h"
#include "Server.Service.SecurityManagement.h"
#include "Server.Session.h"

namespace kz {
namespace {

// Spelled in upper case on purpose: the grant test also names this class in lower case and expects
// this spelling in the recorded write.
constexpr const char* kClassID = "0000000000000000000000000000A001";
// Object ID that addresses a class as a whole instead of one record; the access test expects it to
// be asked for until the class is secured by record.
constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

// Its name "INVOICE" and its label "Invoices" differ, so the expected messages prove that refusals
// quote the label. It starts without an "m" right, which the grant test relies on for its first
// refusal.
class InvoiceClass final : public testing::FakeDataClassBase {
 public:
  // "Full" is a compound right made of c and w, while the other two map a label to one right. That
  // is why a refusal of "w" reads 'Change'.
  InvoiceClass() : FakeDataClassBase("INVOICE") {
    fLabel = "Invoices";
    fRights->Add("Full", "Full", TRights("c,w"));
    fRights->Add("Create", "c");
    fRights->Add("Change", "w");
  }
  std::string GetID() override { return kClassID; }
  Ref<TRightInfos> AvailableRights() override { return fRights; }

  // Public, so that a test can add a right after construction. The initializer runs before the
  // constructor body, which already fills it.
  Ref<TRightInfos> fRights = New<TRightInfos>();
};

// Grants the rights in fAllowed ("object/right") and access to the objects
// in fAccess; counts every call.
class TableSecurity final : public TInterfacedObject, public ISecurityManagementService {
 public:
  // The failure switch is tested before the write is noted, so a failed grant leaves no trace in
  // fWrites. An entry reads "G object acl"; the unnamed string between the two is not recorded.
  void RightsOnObjectGrant(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& objectID,
                           const std::string&, const std::string& acl) override {
    if (fFailWrites) throw EServerError("write failed");
    fWrites.push_back("G " + objectID + " " + acl);
  }
  // Has no failure switch. An empty acl still leaves its separator, so revoking with "" on an
  // object X is noted as "R X " with a trailing space.
  void RightsOnObjectRevoke(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& objectID,
                            const std::string&, const std::string& acl) override {
    fWrites.push_back("R " + objectID + " " + acl);
  }
  // Counts as a question although the answer is a fixed empty string, so a session that read
  // rights instead of checking them would still show up in fCalls.
  std::string RightsOnObjectRead(const Ref<ITransaction>&, const Ref<IGrantee>&, const std::vector<std::string>&,
                                 const Ref<IDataClass>&, const std::string&) override {
    ++fCalls;
    return {};
  }
  // The grantee and the groups are ignored: the answer depends on the object and the right alone.
  // With fAllowed = {"R1/w"}, asking for w on R1 is true, while w on R2 or c on R1 is false.
  bool CheckRight(const Ref<ITransaction>&, const Ref<IGrantee>&, const std::vector<std::string>&,
                  const Ref<IDataClass>&, const std::string& objectID, const std::string& right) override {
    ++fCalls;
    return fAllowed.count(objectID + "/" + right) > 0;
  }
  // Notes the object ID before answering, so refused questions appear in fAccessAsked too, in the
  // order they were asked.
  bool CheckAccessRight(const Ref<ITransaction>&, const Ref<IGrantee>&, const std::vector<std::string>&,
                        const Ref<IDataClass>&, const std::string& objectID) override {
    ++fCalls;
    fAccessAsked.push_back(objectID);
    return fAccess.count(objectID) > 0;
  }

  // Raised by the three read and check methods; grants and revokes are noted in fWrites instead
  // and do not change it.
  std::atomic<int> fCalls{0};
  // fAllowed holds "object/right" keys, fAccess bare object IDs. Both start empty, which means
  // everything is refused until a test fills them.
  std::set<std::string> fAllowed, fAccess;
  std::vector<std::string> fAccessAsked;
  std::vector<std::string> fWrites;
  bool fFailWrites = false;
};

// Records every change-log entry as "record action attribute=value"; raises
// when asked to.
class RecordingLog final : public TInterfacedObject, public ILogService {
 public:
  // Raises before anything is stored, so a failing log leaves fEntries as it was.
  void LogChanges(const Ref<IDataClass>&, const std::string& recordID, const std::string& action,
                  const Ref<ILogAttributes>& entry) override {
    if (fFail) throw EServerError("log failed");
    std::string line = recordID + " " + action;
    for (int32_t i = 0; i < entry->Count(); ++i)
      line += " " + entry->Get(i)->GetName() + "=" + VarToStr(entry->Get(i)->GetValue());
    // Notes the length of the log ID rather than its value, so the expected lines can be written
    // out as constants ending in "id:32".
    fEntries.push_back(line + " id:" + std::to_string(entry->GetLogID().size()));
  }
  std::vector<std::string> fEntries;
  bool fFail = false;
};

class SecurityCreatorNew final : public testing::FakeServiceCreatorNewBase {
 public:
  explicit SecurityCreatorNew(Ref<TableSecurity> security) : fSecurity(std::move(security)) {}
  Ref<ILogService> LogService() override { return Ref<ILogService>(Log().get()); }
  // One log for the whole process, created at the first call. Its entries and its fFail switch
  // therefore outlive a test: a test that uses it clears the entries first and resets the switch
  // at the end.
  static const Ref<RecordingLog>& Log() {
    static Ref<RecordingLog> log = New<RecordingLog>();
    return log;
  }
  Ref<ISecurityManagementService> SecurityManagementService() override {
    // Hands out another reference to the fixture's own table, so questions asked through a session
    // are counted where the test looks.
    return Ref<ISecurityManagementService>(fSecurity.get());
  }
  Ref<TableSecurity> fSecurity;
};

class SecurityCreator final : public TInterfacedObject, public IServiceCreator {
 public:
  explicit SecurityCreator(Ref<TableSecurity> security) : fSecurity(std::move(security)) {}
  // The kz:: prefix is needed because this method's own name hides the free New inside the class.
  // Each call builds a new creator, but the state sits in the shared table, so nothing is lost
  // between calls.
  Ref<IServiceCreatorNew> New() override { return kz::New<SecurityCreatorNew>(fSecurity); }
  Ref<TableSecurity> fSecurity;
};

// Replaces the session's source of services, so the real checking code of TServerSession runs
// while its questions end in the table.
class CheckedSession final : public TServerSession {
 public:
  CheckedSession(const Ref<IkzServer>& server, Ref<TableSecurity> security)
      : TServerSession(server, 9), fSecurity(std::move(security)) {}
  Ref<IServiceCreator> Service() override { return kz::New<SecurityCreator>(fSecurity); }
  Ref<TableSecurity> fSecurity;
};

// Googletest builds a new fixture for each test, so the table, its counter and the invoice class
// start fresh every time; the change log does not.
class SessionRightsTest : public ::testing::Test {
 protected:
  // A session of `name` in `groups` with security on.
  Ref<CheckedSession> Session(const std::string& name, std::vector<std::string> groups = {}) {
    // The ID is the same for every session built here; what tells them apart is the name and the
    // groups. Security is switched on explicitly, and a test that wants it off has to turn it off
    // afterwards.
    const Ref<CheckedSession> session = New<CheckedSession>(Ref<IkzServer>(fServer.get()), fSecurity);
    TServerSession::TGranteeFields fields;
    fields.ID = "000000000000000000000000000000B0";
    fields.Name = name;
    fields.MemberOfNames = std::move(groups);
    session->SetGranteeFields(fields);
    session->SetEnableSecurity(true);
    return session;
  }

  // Catches EAccessDenied alone. Any other exception passes through and fails the test, so a
  // refusal of the wrong type cannot be mistaken for a right one.
  static std::string Refusal(const std::function<void()>& check) {
    try {
      check();
    } catch (const EAccessDenied& error) {
      return error.what();
    }
    return "passed";
  }

  Ref<testing::FakeServer> fServer = New<testing::FakeServer>();
  Ref<TableSecurity> fSecurity = New<TableSecurity>();
  Ref<IDataClass> fClass = New<InvoiceClass>();
};

// The table stays empty here, so each check has to refuse and just the wording is under test.
TEST_F(SessionRightsTest, RefusalsCarryTheExactMessages) {
  const Ref<CheckedSession> bob = Session("bob");
  const Ref<IDataClass> invoices = fClass;
  struct Case {
    const char* what;
    std::function<void()> check;
    std::string message;
  };
  // Defined rights appear by label and undefined ones by their raw text, hence 'Change, zz' for
  // the list {"w", "zz"}. An unregistered class ID is refused as missing 'Access' even though "w"
  // was asked for, with the ID in place of a label. Without a class the message simply ends after
  // "on ".
  const std::vector<Case> cases = {
      {"access", [&] { bob->CheckAccessRight(nullptr, invoices, "R1"); },
       "You do not have 'Access' right granted on Invoices"},
      {"defined right by its label", [&] { bob->CheckRight(nullptr, invoices, "R1", "w", true); },
       "You do not have 'Change' right granted on Invoices"},
      {"undefined right", [&] { bob->CheckRight(nullptr, invoices, "R1", "zz", false); },
       "Right 'zz' is not defined for Invoices"},
      {"undefined right, ignored", [&] { bob->CheckRight(nullptr, invoices, "R1", "zz", true); },
       "Right 'zz' is not defined for Invoices"},
      {"any of a defined and an undefined", [&] { bob->CheckAnyRight(nullptr, invoices, "R1", {"w", "zz"}, true); },
       "You do not have 'Change, zz' right granted on Invoices"},
      {"empty any-right list", [&] { bob->CheckAnyRight(nullptr, invoices, "R1", {}, true); },
       "You do not have '' right granted on Invoices"},
      {"unregistered class ID", [&] { bob->CheckRight(nullptr, std::string("00000000000000000000000000000ABC"), kWhole, "w", true); },
       "You do not have 'Access' right granted on 00000000000000000000000000000ABC"},
      {"no class", [&] { bob->CheckAccessRight(nullptr, Ref<IDataClass>(), kWhole); },
       "You do not have 'Access' right granted on "},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.check), c.message) << c.what;
}

TEST_F(SessionRightsTest, SilentFormsAnswerFalseWhereTheRaisingFormsRefuse) {
  const Ref<CheckedSession> bob = Session("bob");
  // One grant, w on R1, is enough to separate the outcomes: the same right on R2 and an undefined
  // right on R1 must both stay false.
  fSecurity->fAllowed = {"R1/w"};
  EXPECT_TRUE(bob->CheckRightSilent(nullptr, fClass, "R1", "w", true));
  EXPECT_FALSE(bob->CheckRightSilent(nullptr, fClass, "R2", "w", true));
  EXPECT_FALSE(bob->CheckRightSilent(nullptr, fClass, "R1", "zz", true));
  // A null class is an ordinary "no" for the silent forms, not an exception.
  EXPECT_FALSE(bob->CheckRightSilent(nullptr, nullptr, "R1", "w", true));
  EXPECT_FALSE(bob->CheckAccessRightSilent(nullptr, nullptr, kWhole));
  // One granted right in the list suffices, and the undefined "zz" before it does not spoil the
  // answer. An empty list has nothing to match and is false.
  EXPECT_TRUE(bob->CheckAnyRightSilent(nullptr, fClass, "R1", {"zz", "w"}, true));
  EXPECT_FALSE(bob->CheckAnyRightSilent(nullptr, fClass, "R1", {}, true));
  EXPECT_EQ(Refusal([&] { bob->CheckRight(nullptr, fClass, "R1", "w", true); }), "passed");
}

TEST_F(SessionRightsTest, AccessAsksForTheRecordOnlyOnRecordSecuredClasses) {
  const Ref<CheckedSession> bob = Session("bob");
  // Access is given on the whole class and not on R1, so the result tells which of the two was
  // asked for.
  fSecurity->fAccess = {kWhole};
  EXPECT_EQ(Refusal([&] { bob->CheckAccessRight(nullptr, fClass, "R1"); }), "passed");
  // This fSecurity is the flag of the data class, not the fixture's table of the same name.
  static_cast<InvoiceClass*>(fClass.get())->fSecurity = true;
  EXPECT_EQ(Refusal([&] { bob->CheckAccessRight(nullptr, fClass, "R1"); }),
            "You do not have 'Access' right granted on Invoices");
  // Exactly two questions: after the refusal on R1 the session does not fall back to the class as
  // a whole.
  EXPECT_EQ(fSecurity->fAccessAsked, (std::vector<std::string>{kWhole, "R1"}));
}

TEST_F(SessionRightsTest, ExemptSessionsPassEverythingWithoutAsking) {
  const Ref<CheckedSession> off = Session("bob");
  off->SetEnableSecurity(false);
  // Three ways to be exempt: security switched off, the name ROOT, and membership in the admin
  // group.
  for (const Ref<CheckedSession>& session : {off, Session("ROOT"), Session("carol", {"admin"})}) {
    // The first refusal would end the lambda, so "passed" means all five checks went through,
    // including those that fail for anyone else: an undefined right, an empty list, an
    // unregistered ID and no class.
    EXPECT_EQ(Refusal([&] {
                session->CheckAccessRight(nullptr, fClass, "R1");
                session->CheckRight(nullptr, fClass, "R1", "zz", false);
                session->CheckAnyRight(nullptr, fClass, "R1", {}, false);
                session->CheckRight(nullptr, std::string("00000000000000000000000000000ABC"), kWhole, "w", false);
                session->CheckAccessRight(nullptr, Ref<IDataClass>(), kWhole);
              }),
              "passed");
    EXPECT_TRUE(session->CheckRightSilent(nullptr, nullptr, "R1", "zz", false));
  }
  EXPECT_EQ(fSecurity->fCalls.load(), 0);
}

TEST_F(SessionRightsTest, GrantsAndRevokesNeedManageAndLogOneSecurityEntry) {
  const Ref<RecordingLog>& log = SecurityCreatorNew::Log();
  // Clears what earlier tests in the same process may have left in the shared log.
  log->fEntries.clear();
  const Ref<CheckedSession> bob = Session("bob");
  // The class does not define "m" yet, so the session refuses before it writes or logs anything.
  EXPECT_EQ(Refusal([&] { bob->RightsOnObjectGrant(fClass, kWhole, "B0", "bob:Full"); }),
            "Right 'm' is not defined for Invoices");
  EXPECT_TRUE(fSecurity->fWrites.empty());
  EXPECT_TRUE(log->fEntries.empty());

  static_cast<InvoiceClass*>(fClass.get())->fRights->Add("Manage", "m");
  // The key uses the class's own ID although the calls below pass kWhole or a lower-case ID, so
  // the right must be checked on the translated object.
  fSecurity->fAllowed = {std::string(kClassID) + "/m"};
  bob->RightsOnObjectGrant(fClass, kWhole, "B0", "bob:w");
  bob->RightsOnObjectRevoke(fClass, "0000000000000000000000000000a001", "B0", "");
  // Both spellings of the target arrive as kClassID: kWhole is replaced by the class ID, and the
  // lower-case ID comes out in upper case.
  EXPECT_EQ(fSecurity->fWrites, (std::vector<std::string>{std::string("G ") + kClassID + " bob:w",
                                                          std::string("R ") + kClassID + " "}));
  EXPECT_EQ(log->fEntries, (std::vector<std::string>{std::string(kClassID) + " G Securty=bob:w id:32",
                                                     std::string(kClassID) + " R Securty= id:32"}));

  // With the write failing, its exception reaches the caller and the log keeps its two entries.
  fSecurity->fFailWrites = true;
  EXPECT_THROW(bob->RightsOnObjectGrant(fClass, kWhole, "B0", "bob:c"), EServerError);
  EXPECT_EQ(log->fEntries.size(), 2u) << "a failed grant writes no row";
  fSecurity->fFailWrites = false;
  // Now the write succeeds and the log raises: the caller sees the error, yet the grant remains.
  // Together with the step before, this pins the order as write first, then log.
  log->fFail = true;
  EXPECT_THROW(bob->RightsOnObjectGrant(fClass, kWhole, "B0", "bob:c"), EServerError);
  EXPECT_EQ(fSecurity->fWrites.back(), std::string("G ") + kClassID + " bob:c") << "the grant stays";
  // The log is shared by the process, so the switch must not stay on for later tests.
  log->fFail = false;
}

// A registry holding the classes a test gives it.
class ListedClasses final : public TInterfacedObject, public IDataClasses {
 public:
  int32_t Count() override { return static_cast<int32_t>(fClasses.size()); }
  // An index out of range raises std::out_of_range; a negative one becomes a huge size_t and ends
  // the same way.
  Ref<IDataClass> Get(int32_t index) override { return fClasses.at(static_cast<size_t>(index)); }
  // Compares the text exactly, so case matters. The first match wins, and an unknown ID gives
  // null, which is how the start-up check finds a class missing.
  Ref<IDataClass> GetByID(const std::string& id) override {
    for (const Ref<IDataClass>& c : fClasses)
      if (c->GetID() == id) return c;
    return nullptr;
  }
  Ref<IDataClass> GetByName(const std::string& name) override {
    for (const Ref<IDataClass>& c : fClasses)
      if (c->GetName() == name) return c;
    return nullptr;
  }
  std::vector<Ref<IDataClass>> fClasses;
};

class WellKnownClass final : public testing::FakeDataClassBase {
 public:
  // Each right doubles as its own label, since the start-up check is tested on the rights and not
  // on their wording.
  WellKnownClass(std::string id, std::string name, const std::vector<std::string>& rights)
      : FakeDataClassBase(std::move(name)), fID(std::move(id)) {
    for (const std::string& right : rights) fRights->Add(right, right);
  }
  std::string GetID() override { return fID; }
  Ref<TRightInfos> AvailableRights() override { return fRights; }
  std::string fID;
  Ref<TRightInfos> fRights = New<TRightInfos>();
};

TEST(SecurityStartUpCheck, EachMissingClassAndRightIsLoggedOnce) {
  const Ref<ListedClasses> classes = New<ListedClasses>();
  // With an empty registry the result is 4, one for each missing class; the rights of a missing
  // class are not counted on top.
  EXPECT_EQ(TSecurityManagementService::LogUncheckableClasses(*classes), 4);
  classes->fClasses = {
      New<WellKnownClass>("00000000000000000000000000000004", "ADMIN", std::vector<std::string>{"sql", "s", "c", "w", "d"}),
      New<WellKnownClass>("00000000000000000000000000000005", "SEARCH", std::vector<std::string>{"c", "w", "d"}),
      New<WellKnownClass>("00000000000000000000000000000012", "APPS", std::vector<std::string>{"x", "w"}),
      New<WellKnownClass>("00000000000000000000000000000002", "SYS$CLASS", std::vector<std::string>{"c", "w", "d"})};
  // All four classes are present now, and the one gap left is "p" on ADMIN, so the count falls
  // from 4 to 1.
  EXPECT_EQ(TSecurityManagementService::LogUncheckableClasses(*classes), 1) << "only 'p' on the administration class";
}

}  // namespace
}  // namespace kz
