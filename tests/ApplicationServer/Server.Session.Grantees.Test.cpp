// The session's grantee operations without a database: a security stand-in
// grants from a table, a grantee service stand-in records each call, and
// the administration class is a real registered class with its catalogue.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../Support/FakeLog.h"
#include "../Support/FakeSessionSecurity.h"
#include "../Support/FakeServer.h"
#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Security.h"
#include "Common.Streams.h"
#include "Server.DataClasses.h"
#include "Server.Session.h"

namespace kz {
namespace {

// The administration class's ID, used by SetUp to register SYS$GRANTEE in the catalogue and by
// TearDown to remove it.
constexpr const char* kAdministration = "00000000000000000000000000000004";
// As an object in the rights table, this ID stands for the class as a whole, so a key such as
// kWhole + "/c" is a right on the class rather than on one grantee.
constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
// Grantee IDs are 32 hex digits. This one contains a letter, so lower-casing it gives a different
// string, which the own-language test relies on.
constexpr const char* kBob = "000000000000000000000000000000B0";
constexpr const char* kAlice = "000000000000000000000000000000A1";
constexpr const char* kGroup = "000000000000000000000000000000C0";

using TableSecurity = testing::FacadeSecurity;

// Records "Operation arg arg ..." for every call.
class RecordingGrantees final : public TInterfacedObject, public IGranteeService {
 public:
  Ref<IData> GranteesRead() override { return Note("GranteesRead"); }
  Ref<IData> GranteesRead(uint16_t type) override { return Note("GranteesRead " + std::to_string(type)); }
  void GranteeAdd(const std::string& id, const std::string& name, const std::string& label, const std::string& dn,
                  bool enabled, uint16_t type, const std::string& description, const std::string& occupation,
                  const std::string& title, const std::string& email, int32_t lockingPeriod) override {
    Note(Joined("GranteeAdd", id, name, label, dn, enabled, type, description, occupation, title, email, lockingPeriod));
  }
  void GranteeEdit(const std::string& id, const std::string& name, const std::string& label, const std::string& dn,
                   bool enabled, uint16_t type, const std::string& description, const std::string& occupation,
                   const std::string& title, const std::string& email, int32_t lockingPeriod) override {
    Note(Joined("GranteeEdit", id, name, label, dn, enabled, type, description, occupation, title, email, lockingPeriod));
  }
  void GranteeDelete(const std::string& id) override { Note("GranteeDelete " + id); }
  Ref<IData> GranteeMembersRead(const std::string& id, const std::string& dn) override {
    return Note("GranteeMembersRead " + id + " " + dn);
  }
  Ref<IData> GranteeMemberOfRead(const std::string& id, const std::string& dn) override {
    return Note("GranteeMemberOfRead " + id + " " + dn);
  }
  void GranteeRelationAdd(const std::string& id, const std::string& parent) override {
    Note("GranteeRelationAdd " + id + " " + parent);
  }
  void GranteeRelationDelete(const std::string& id, const std::string& parent) override {
    Note("GranteeRelationDelete " + id + " " + parent);
  }
  // The new password comes before the old one, here and in the recorded text: a change from "old"
  // to "new" on alice ends in " new old".
  void GranteeChangePassword(const std::string& id, const std::string& password, const std::string& old) override {
    Note("GranteeChangePassword " + id + " " + password + " " + old);
  }
  void GranteeResetPassword(const std::string& id, const std::string& password) override {
    Note("GranteeResetPassword " + id + " " + password);
  }
  void GranteeChangeLanguage(const std::string& id, const std::string& language) override {
    Note("GranteeChangeLanguage " + id + " " + language);
  }
  // Leaves no entry in fCalls, unlike the other operations, so a test cannot use the list to tell
  // whether a login took place.
  std::vector<Ref<IData>> GranteeLogin(const std::string&, const std::string&) override { return {}; }

  // One entry per recorded call, in call order. Tests compare whole lists, so an extra or repeated
  // call fails them too.
  std::vector<std::string> fCalls;

 private:
  // Returns a null reference so that the read operations can record and return in one statement.
  // The tests therefore check that a read reached the service, not what it yielded.
  Ref<IData> Note(std::string call) {
    fCalls.push_back(std::move(call));
    return nullptr;
  }
  // Puts one blank before each argument, working left to right, even when the argument is empty.
  // An empty dn between "Alice" and false gives "Alice  false" with two blanks, and the four empty
  // strings of the edit case give five blanks between 1 and 0.
  template <class... T>
  static std::string Joined(std::string text, const T&... parts) {
    ((text += " " + Text(parts)), ...);
    return text;
  }
  static std::string Text(const std::string& text) { return text; }
  // Without this overload a bool would go to the number template and be recorded as 1 or 0,
  // indistinguishable from a numeric argument.
  static std::string Text(bool value) { return value ? "true" : "false"; }
  template <class N>
  static std::string Text(N number) {
    return std::to_string(number);
  }
};

// Supplies the two services these tests replace and leaves the rest to the base. Both references
// point to the fixture's own objects, so rights set and calls recorded there are the ones the
// session works with.
class Services final : public testing::FakeServiceCreatorNewBase {
 public:
  Services(Ref<TableSecurity> security, Ref<RecordingGrantees> grantees)
      : fSecurity(std::move(security)), fGrantees(std::move(grantees)) {}
  Ref<ISecurityManagementService> SecurityManagementService() override {
    return Ref<ISecurityManagementService>(fSecurity.get());
  }
  Ref<IGranteeService> GranteeService() override { return Ref<IGranteeService>(fGrantees.get()); }
  Ref<TableSecurity> fSecurity;
  Ref<RecordingGrantees> fGrantees;
};

class Creator final : public TInterfacedObject, public IServiceCreator {
 public:
  Creator(Ref<TableSecurity> security, Ref<RecordingGrantees> grantees)
      : fSecurity(std::move(security)), fGrantees(std::move(grantees)) {}
  Ref<IServiceCreatorNew> New() override { return kz::New<Services>(fSecurity, fGrantees); }
  Ref<TableSecurity> fSecurity;
  Ref<RecordingGrantees> fGrantees;
};

// Runs the real grantee methods of TServerSession and replaces only where they get their services
// and their log.
class GranteeSession final : public TServerSession {
 public:
  GranteeSession(const Ref<IkzServer>& server, Ref<TableSecurity> security, Ref<RecordingGrantees> grantees)
      : TServerSession(server, 7), fCreator(kz::New<Creator>(std::move(security), std::move(grantees))) {}
  Ref<IServiceCreator> Service() override { return Ref<IServiceCreator>(fCreator.get()); }
  Ref<ILog> GetLog() override { return Ref<ILog>(fLog.get()); }
  Ref<Creator> fCreator;
  // Each session has its own log, so the lines found in it come from that session alone.
  Ref<testing::FakeLog> fLog = kz::New<testing::FakeLog>();
};

class SessionGranteesTest : public ::testing::Test {
 protected:
  // The catalogue is attached to the server before the class is added. The definition carries just
  // a name, and its stream is a local that lasts until Add has returned.
  void SetUp() override {
    fServer->fDataClasses = Ref<IServerDataClasses>(fClasses.get());
    TClassDefinition definition;
    definition.SetName("SYS$GRANTEE");
    TStringStream stream(definition.ToString());
    fClasses->Add(kAdministration, "", "SYS$GRANTEE", "Users and Groups", 0, &stream);
  }
  void TearDown() override {
    // The catalogue was built from the server and the server was then given a reference to it.
    // Clearing the field undoes that link before the fixture's members are destroyed.
    fServer->fDataClasses = nullptr;
    fClasses->Delete(kAdministration);
  }

  // Builds a session with security switched on that shares fSecurity and fGrantees with every
  // other session of the test, so a test can change the rights after creating the session.
  Ref<GranteeSession> Session(const std::string& id, const std::string& name, std::vector<std::string> groups = {}) {
    const Ref<GranteeSession> session = New<GranteeSession>(Ref<IkzServer>(fServer.get()), fSecurity, fGrantees);
    TServerSession::TGranteeFields fields;
    fields.ID = id;
    fields.Name = name;
    fields.MemberOfNames = std::move(groups);
    session->SetGranteeFields(fields);
    session->SetEnableSecurity(true);
    return session;
  }
  // Turns a refusal into its message and a normal return into "done". Any other exception passes
  // through and fails the test, so a different error cannot be mistaken for a refusal.
  static std::string Outcome(const std::function<void()>& call) {
    try {
      call();
    } catch (const EAccessDenied& error) {
      return error.what();
    }
    return "done";
  }

  // Must be declared before fClasses, whose initializer already uses it; members are initialized
  // in declaration order.
  Ref<testing::FakeServer> fServer = New<testing::FakeServer>();
  Ref<TDataClasses> fClasses = New<TDataClasses>(Ref<IkzServer>(fServer.get()));
  Ref<TableSecurity> fSecurity = New<TableSecurity>();
  Ref<RecordingGrantees> fGrantees = New<RecordingGrantees>();
};

// Each operation asks for its own right on its own object; without it the
// service is not called and no change is stamped, with it the arguments
// reach the service unchanged and a change is stamped.
TEST_F(SessionGranteesTest, EachOperationNeedsItsRightOnItsObject) {
  const Ref<GranteeSession> bob = Session(kBob, "bob");
  struct Case {
    const char* what;
    // Access entries are plain object IDs, while allowed entries are "object/right" keys, such as
    // kGroup + "/w".
    std::set<std::string> access, allowed;  // what the operation needs
    std::function<void()> call;
    std::string call_text;
    // Whether a granted call must leave fGranteesChangedAt above zero. Reads and the language
    // change must not.
    bool stamps;
  };
  const std::string whole = kWhole;
  const std::vector<Case> cases = {
      {"read all", {whole}, {}, [&] { bob->GranteesRead(); }, "GranteesRead", false},
      {"read a type", {whole}, {}, [&] { bob->GranteesRead(2); }, "GranteesRead 2", false},
      {"members", {whole}, {}, [&] { bob->GranteeMembersRead(kGroup, ""); },
       std::string("GranteeMembersRead ") + kGroup + " ", false},
      {"member of", {whole}, {}, [&] { bob->GranteeMemberOfRead(kAlice, "cn=a"); },
       std::string("GranteeMemberOfRead ") + kAlice + " cn=a", false},
      {"add", {}, {whole + "/c"},
       [&] { bob->GranteeAdd(kAlice, "alice", "Alice", "", false, 1, "d", "o", "t", "a@x", 30); },
       std::string("GranteeAdd ") + kAlice + " alice Alice  false 1 d o t a@x 30", true},
      {"edit", {}, {whole + "/w"},
       [&] { bob->GranteeEdit(kAlice, "alice", "A", "dn", true, 1, "", "", "", "", 0); },
       std::string("GranteeEdit ") + kAlice + " alice A dn true 1     0", true},
      {"delete: the class as a whole, not the grantee", {}, {whole + "/d"}, [&] { bob->GranteeDelete(kAlice); },
       std::string("GranteeDelete ") + kAlice, true},
      {"relation add: the parent group, not the member", {}, {std::string(kGroup) + "/w"},
       [&] { bob->GranteeRelationAdd(kAlice, kGroup); },
       std::string("GranteeRelationAdd ") + kAlice + " " + kGroup, true},
      {"relation delete", {}, {std::string(kGroup) + "/w"}, [&] { bob->GranteeRelationDelete(kAlice, kGroup); },
       std::string("GranteeRelationDelete ") + kAlice + " " + kGroup, true},
      {"password change: the target", {}, {std::string(kAlice) + "/p"},
       [&] { bob->GranteeChangePassword(kAlice, "new", "old"); },
       std::string("GranteeChangePassword ") + kAlice + " new old", true},
      {"another's language: change on the whole class", {}, {whole + "/w"},
       [&] { bob->GranteeChangeLanguage(kAlice, "de"); }, std::string("GranteeChangeLanguage ") + kAlice + " de",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fGrantees->fCalls.clear();
    // The stamp is static and outlives a session, so a value left by an earlier case or test would
    // spoil both checks below.
    TServerSession::fGranteesChangedAt.store(0);
    // Every other right on every object, and access to every other
    // object, will not do.
    fSecurity->fAccess.clear();
    fSecurity->fAllowed.clear();
    // Builds the complement of what the case needs from four objects and four rights. For "add"
    // that is access to all four objects and 15 of the 16 keys, with only kWhole + "/c" left out.
    for (const std::string& object : {whole, std::string(kAlice), std::string(kBob), std::string(kGroup)}) {
      if (!c.access.count(object)) fSecurity->fAccess.insert(object);
      for (const char* right : {"c", "w", "d", "p"})
        if (!c.allowed.count(object + "/" + right)) fSecurity->fAllowed.insert(object + "/" + right);
    }
    // Only the refusal itself matters here; the message is not compared.
    EXPECT_NE(Outcome(c.call), "done");
    EXPECT_TRUE(fGrantees->fCalls.empty());
    EXPECT_EQ(TServerSession::fGranteesChangedAt.load(), 0);

    // Now the tables hold exactly what the case names. Together with the refusal above, this shows
    // the right to be both necessary and sufficient.
    fSecurity->fAccess = c.access;
    fSecurity->fAllowed = c.allowed;
    EXPECT_EQ(Outcome(c.call), "done");
    // The refused attempt left the list empty, so the granted call must account for its single
    // entry.
    EXPECT_EQ(fGrantees->fCalls, std::vector<std::string>{c.call_text});
    EXPECT_EQ(TServerSession::fGranteesChangedAt.load() > 0, c.stamps);
  }
}

TEST_F(SessionGranteesTest, OwnLanguageNeedsNoRightAndAdministratorsPassEverything) {
  fSecurity->fAccess.clear();
  fSecurity->fAllowed.clear();
  const Ref<GranteeSession> bob = Session(kBob, "bob");
  // The session's ID is upper case and the argument lower case, so the session has to recognise
  // its own ID regardless of case. The service still receives the spelling that was passed.
  EXPECT_EQ(Outcome([&] { bob->GranteeChangeLanguage(AsciiLowerCase(kBob), "fr"); }), "done");
  // Both tables are still empty, so membership of "admin" is all that can let these calls through.
  const Ref<GranteeSession> admin = Session(kAlice, "alice", {"admin"});
  EXPECT_EQ(Outcome([&] { admin->GranteeDelete(kBob); }), "done");
  EXPECT_EQ(Outcome([&] { admin->GranteeRelationAdd(kBob, kGroup); }), "done");
  EXPECT_EQ(fGrantees->fCalls, (std::vector<std::string>{std::string("GranteeChangeLanguage ") + AsciiLowerCase(kBob) + " fr",
                                                          std::string("GranteeDelete ") + kBob,
                                                          std::string("GranteeRelationAdd ") + kBob + " " + kGroup}));
}

// Only administrators reset passwords, secured or not, and a refusal
// leaves no log line; an administrator's reset is logged by the ID.
TEST_F(SessionGranteesTest, PasswordResetsAreForAdministratorsOnly) {
  // Grants the very key that suffices for a password change on alice, to show that it does not
  // open the reset.
  fSecurity->fAllowed = {std::string(kAlice) + "/p"};
  for (const bool secured : {true, false}) {
    const Ref<GranteeSession> bob = Session(kBob, "bob");
    // Overrides the setting made by Session, so the second pass runs with security off and must be
    // refused with the same message.
    bob->SetEnableSecurity(secured);
    EXPECT_EQ(Outcome([&] { bob->GranteeResetPassword(kAlice, "x"); }),
              "Only members of Administrators group can reset password!");
    EXPECT_TRUE(bob->fLog->Lines.empty());
  }
  EXPECT_TRUE(fGrantees->fCalls.empty());
  TServerSession::fGranteesChangedAt.store(0);
  // This session has no groups, so the reset has to succeed on the name "Root".
  const Ref<GranteeSession> root = Session(kAlice, "Root");
  EXPECT_EQ(Outcome([&] { root->GranteeResetPassword(kBob, "x"); }), "done");
  // The whole log is compared, so the new password "x" must not appear in it.
  EXPECT_EQ(root->fLog->Lines, std::vector<std::string>{std::string("Grantee Reset Password: ") + kBob});
  EXPECT_EQ(fGrantees->fCalls, std::vector<std::string>{std::string("GranteeResetPassword ") + kBob + " x"});
  EXPECT_GT(TServerSession::fGranteesChangedAt.load(), 0);
}

}  // namespace
}  // namespace kz
