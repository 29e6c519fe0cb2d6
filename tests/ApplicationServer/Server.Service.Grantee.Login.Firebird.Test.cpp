// The grantee login on embedded Firebird, with AUTHENTICATE_GRANTEE from
// the Firebird installation script; the directory users and the session
// login on the same fixture, with the directory-services stand-in "DS".
#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../Support/GranteeLoginTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

// Adds a scripted directory to the login fixture: Directory() builds the text that UseDirectory()
// installs, and IdOf() and Rows() read back what a login wrote. A test that needs other directory
// answers installs another script, while the databases keep what earlier logins in the same test
// stored.
class GranteeLoginOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TGranteeLoginTests> {
 protected:
  // The directory's statements as the query layer writes them.
  static constexpr const char* kJohns = "johns-directory-secret";
  // The Text line ties a section of the script to its statement, so alias, parameter name and
  // spacing belong to the match. When the query layer words a statement differently, this constant
  // has to follow.
  static constexpr const char* kUserSelect = "select * from SYS$GRANTEE A1 where NAME = :P0";
  static constexpr const char* kGroupSelect =
      "select ID, NAME, DSDN, LABEL, ENABLED, TYP, DESCRIPTION, OCCUPATION, TITLE, LOCKPER from V_GRANTEE_MEMBER_OF A1 "
      "where MEMBER_OF = :P0 order by NAME asc";

  // Two users and three groups: john (password kJohns) in sales, staff and
  // admin, mary ("mpw") in sales; `johnsGroups` replaces john's list.
  // AUTHENTICATED comes back as `output` of `outputType`.
  static std::string Directory(const std::string& outputType = "Int16", const std::string& output = "1",
                               const std::string& johnsGroups = "sales,staff,admin") {
    // The sections for john and mary are appended to the silent directory's script, so that text
    // has to end where a new section can start.
    std::string script = SilentDirectory();
    // When lists the two inputs of the procedure, the name and the plain password. Output and its
    // type come from the arguments, which lets the same script accept or refuse.
    script += "[StatementAuthJohn]\nText=AUTHENTICATE_GRANTEE\nWhen=john," + std::string(kJohns) + "\nOutput=" + output +
              "\nOutputType=" + outputType + "\n";
    // Mary's answer uses the same output and type as john's, so a refusing script refuses both
    // users.
    script += "[StatementAuthMary]\nText=AUTHENTICATE_GRANTEE\nWhen=mary,mpw\nOutput=" + output +
              "\nOutputType=" + outputType + "\n";
    // Types runs parallel to Fields: the five empty entries leave ID to ENABLED without a type,
    // and the sixth makes TYP an Int32. Each user row must hold seven values in this order.
    const std::string userFields = "Fields=ID,NAME,DSDN,LABEL,ENABLED,TYP,TITLE\nTypes=,,,,,Int32\n";
    // The directory's ID is 32 zeros on purpose: a test can then tell that the stored grantee got
    // an ID of its own and did not take this one.
    script += std::string("[StatementUserJohn]\nText=") + kUserSelect + "\nWhen=john\n" + userFields +
              "Row1=" + std::string(32, '0') + ",john,CN=john,John Doe,T,1,Dr\n";
    // The closing comma of the row leaves TITLE empty, the seventh value; john's row has "Dr"
    // there.
    script += std::string("[StatementUserMary]\nText=") + kUserSelect + "\nWhen=mary\n" + userFields +
              "Row1=" + std::string(32, '0') + ",mary,CN=mary,Mary Major,T,1,\n";
    // These are the ten columns of kGroupSelect in the same order. A change to one list has to be
    // made in the other and in the rows below.
    const std::string groupFields =
        "Fields=ID,NAME,DSDN,LABEL,ENABLED,TYP,DESCRIPTION,OCCUPATION,TITLE,LOCKPER\nTypes=,,,,,Int32\n";
    const auto groupRows = [](const std::string& names) {
      std::string rows;
      int row = 0;
      // Splits the comma-separated names. For "sales,staff,admin" start is 0, 6 and 12; the last
      // find gives npos, which min caps at the length 17, and start becomes 18 and ends the loop.
      // An empty list yields no rows.
      for (std::size_t start = 0; start < names.size();) {
        const std::size_t end = std::min(names.find(',', start), names.size());
        const std::string name = names.substr(start, end - start);
        // Rows are numbered from Row1. After the type 2, the four commas supply the empty
        // DESCRIPTION, OCCUPATION, TITLE and LOCKPER that bring the row to ten values.
        rows += "Row" + std::to_string(++row) + "=" + std::string(32, '0') + "," + name + ",CN=" + name + ",Group " +
                name + ",T,2,,,,\n";
        start = end + 1;
      }
      return rows;
    };
    // Groups are looked up by distinguished name, not by login name, so this When must equal the
    // DSDN in john's user row.
    script += std::string("[StatementGroupsJohn]\nText=") + kGroupSelect + "\nWhen=CN=john\n" + groupFields +
              groupRows(johnsGroups);
    script += std::string("[StatementGroupsMary]\nText=") + kGroupSelect + "\nWhen=CN=mary\n" + groupFields +
              groupRows("sales");
    return script;
  }

  // Looks in the system storage only. If the name is absent or stored twice, the result is a text
  // such as "<0 rows>" or "<2 rows>", so the comparison in the calling test fails and shows the
  // count.
  std::string IdOf(const std::string& name) {
    const Ref<IData> rows = Select(fSystem, "SYS$GRANTEE", "NAME", name, {"ID"});
    if (rows->GetRecordsCount() != 1) return "<" + std::to_string(rows->GetRecordsCount()) + " rows>";
    return VarToStr(rows->GetValueByName(0, "ID"));
  }
  // One total over four tables in all replicas. It shows that rows were added, but an insert
  // matched by a delete leaves it the same.
  int Rows() {
    int count = 0;
    for (const Ref<IStorage>& storage : Replicas())
      for (const char* table : {"SYS$GRANTEE", "SYS$GRANTEE_RELATION", "SYS$ACL", "SYS$GRANTEE_RIGHTS"})
        count += Count(storage, table);
    return count;
  }
};

KZ_GRANTEE_LOGIN_TESTS(GranteeLoginOnFirebirdTest)

TEST_F(GranteeLoginOnFirebirdTest, AuthenticatedCountsAsAnIntegerOfAnyWidthOrAText) {
  // Type and value both matter: a Boolean 1 is refused for its type, an Int32 0 for its value. An
  // accepted login returns two record sets, the user and the groups; a refused one returns none.
  const struct {
    const char* type;
    const char* value;
    bool authenticates;
  } cases[] = {
      {"WideString", "1", true}, {"Int16", "1", true}, {"Int64", "1", true},
      {"Boolean", "1", false},   {"Int32", "0", false},
  };
  // The serial gives every case a driver name of its own. The first case already provisions john,
  // so the two refusals at the end also show that a stored grantee does not get in when the
  // directory says no.
  int serial = 0;
  for (const auto& c : cases) {
    UseDirectory(Directory(c.type, c.value), std::string(kDirectoryDriver) + std::to_string(++serial));
    EXPECT_EQ(Login("john", kJohns).size(), c.authenticates ? 2u : 0u) << c.type << " " << c.value;
  }
}

// The inputs run from no directory call at all to one authentication call. A refused name must
// leave the call log empty, whereas an empty password is only held to no AUTHENTICATE_GRANTEE
// call.
TEST_F(GranteeLoginOnFirebirdTest, RefusedNamesAndEmptyPasswordsReachNoDirectory) {
  UseDirectory(Directory());
  for (const char* name : {"a;b", "../x"}) {
    EXPECT_TRUE(Login(name, "jpw").empty()) << name;
    EXPECT_EQ(DirectoryCalls(), "") << name;
  }
  EXPECT_TRUE(Login("john", "").empty());
  EXPECT_EQ(DirectoryCalls().find("AUTHENTICATE_GRANTEE"), std::string::npos) << "no bind without a password";
  // The star is not refused like the names above. It reaches the directory as an ordinary
  // character, does not match john, and must leave no grantee row behind.
  EXPECT_TRUE(Login("j*", "jpw").empty());
  // The expected entry has the password as ***, so this one comparison covers both the name that
  // was sent and the masking in the call log.
  EXPECT_NE(DirectoryCalls().find("ExecuteProcedure AUTHENTICATE_GRANTEE | NAME:257:0=j* | PWD:257:0=*** | "
                                  "AUTHENTICATED:3:1=0"),
            std::string::npos)
      << "the name as it was typed, lower-cased, and nothing else";
  EXPECT_EQ(Count(fSystem, "SYS$GRANTEE", "NAME", "j*"), 0);
}

TEST_F(GranteeLoginOnFirebirdTest, FirstLoginsProvisionUsersAndShareTheirGroups) {
  // The operation level has to be on before the first login, or the search for secrets at the end
  // would run over a log without the statements that could carry them.
  const testing::TLogLevelsScope levels({TLogLevel::llError, TLogLevel::llOperation});
  const testing::TProcessLogTail processLog;
  UseDirectory(Directory());
  const int before = Rows();
  const std::vector<Ref<IData>> john = Login("john", kJohns);
  ASSERT_EQ(john.size(), 2u) << DirectoryCalls();
  const std::string id = FieldOf(john[0], "ID");
  // regex_match tests the whole text, so the ID must be exactly 32 upper-case hexadecimal digits.
  // The next check rules out the directory's row of zeros.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
  EXPECT_NE(id, std::string(32, '0'));
  EXPECT_EQ(FieldOf(john[0], "NAME"), "john");
  // "users" is not in the directory's list; it comes from the membership in kAllUsers that the
  // relations below also show.
  EXPECT_EQ(Names(john[1]), (std::vector<std::string>{"sales", "staff", "users"}))
      << "the directory's \"admin\" is not taken over";
  for (const Ref<IStorage>& storage : Replicas()) {
    SCOPED_TRACE(storage->GetName());
    EXPECT_EQ(Field(storage, id, "DSDN"), "CN=john");
    EXPECT_EQ(Field(storage, id, "TITLE"), "Dr");
    // Four relations are expected: the two directory groups, all users, and the grantee's relation
    // to itself. IdOf() reads the system storage while the loop visits every replica, so this also
    // proves that the group IDs agree between them.
    std::vector<std::string> expected{id + ">" + IdOf("sales"), id + ">" + IdOf("staff"), id + ">" + kAllUsers,
                                      id + ">" + id};
    // Generated IDs have no fixed order, so the expected pairs are sorted before the comparison.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Relations(storage, id), expected);
  }
  EXPECT_EQ(Count(fSystem, "SYS$GRANTEE", "NAME", "admin"), 1) << "no second admin";
  EXPECT_EQ(Relations(fSystem, kAdminGroup).size(), 1u);
  for (const std::string& grantee : {id, IdOf("sales"), IdOf("staff")})
    for (const Ref<IStorage>& storage : Replicas()) {
      EXPECT_EQ(Count(storage, "SYS$ACL", "ID", grantee), 0) << "provisioning grants nothing";
      EXPECT_EQ(Count(storage, "SYS$GRANTEE_RIGHTS", "ID", grantee), 0);
    }

  // mary shares sales: the group grantee is found, only the membership is new.
  const std::vector<Ref<IData>> mary = Login("mary", "mpw");
  ASSERT_EQ(mary.size(), 2u);
  EXPECT_EQ(Names(mary[1]), (std::vector<std::string>{"sales", "users"}));
  // A second "sales" row would mean that groups are created per user and not found by name.
  EXPECT_EQ(Count(fSystem, "SYS$GRANTEE", "NAME", "sales"), 1);

  // Unchanged: nothing is written.
  const int after = Rows();
  // Shows that Rows() does notice provisioning; without it, the equality after the repeated logins
  // could hold for a counter that sees nothing.
  EXPECT_GT(after, before);
  EXPECT_EQ(Login("john", kJohns).size(), 2u);
  EXPECT_EQ(Login("mary", "mpw").size(), 2u);
  EXPECT_EQ(Rows(), after);

  // The plain password went to the directory as PWD: no log line shows it.
  const std::string logged = processLog.Added();
  // Proves that the authentication call was logged at all, which gives the absence of the secrets
  // below its meaning.
  EXPECT_NE(logged.find("AUTHENTICATE_GRANTEE"), std::string::npos);
  // Both forms are searched for: the plain password that the directory receives and the encrypted
  // one that the client sends.
  for (const std::string& secret : {std::string(kJohns), CryptPassword(kJohns)})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

// The second login brings a shorter list. Staff, which came from the directory, must go, while
// "local", which neither list names, must stay.
TEST_F(GranteeLoginOnFirebirdTest, LeftDirectoryGroupsAreLeftAndLocalOnesKept) {
  UseDirectory(Directory());
  const std::string john = FieldOf(Login("john", kJohns).at(0), "ID");
  const std::string local = "10CA1000000000000000000000000000";
  // The group needs the same ID in every replica before the relation to it is added through the
  // service.
  for (const Ref<IStorage>& storage : Replicas()) PlantGrantee(storage, local, "local", 2);
  Admin()->GranteeRelationAdd(john, local);
  // The new script names only sales for john and is installed under a driver name of its own.
  UseDirectory(Directory("Int16", "1", "sales"), std::string(kDirectoryDriver) + "-left");
  const std::vector<Ref<IData>> again = Login("john", kJohns);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(Names(again[1]), (std::vector<std::string>{"local", "sales", "users"}));
  std::vector<std::string> expected{john + ">" + kAllUsers, john + ">" + IdOf("sales"), john + ">" + local,
                                    john + ">" + john};
  std::sort(expected.begin(), expected.end());
  // The third replica is read, not the system storage, to show that both the removal and the kept
  // relation were replicated.
  EXPECT_EQ(Relations(fThird, john), expected);
}

TEST_F(GranteeLoginOnFirebirdTest, ALoginThatFailsPartWayConvergesWhenRetried) {
  UseDirectory(Directory());
  // A grantee "staff" in one replica only makes the group's insert fail
  // there, after john and sales are written.
  const std::string planted = "57AFF000000000000000000000000000";
  PlantGrantee(fThird, planted, "staff", 2);
  // Only the fact that an error is raised matters here; its text is left open.
  EXPECT_NE(testing::ErrorOf([&] { Login("john", kJohns); }), "");
  // Removes the obstacle from the one replica that has it, first its relations and then the
  // grantee row, so that the retry meets only what the failed login left.
  H().Root()->AcquireTransaction()->Query({fThird}, "SYS$GRANTEE_RELATION", "", false)
      ->Where("GRANTEE", TConditionOperator::coEqual, Variant(planted), {})->Delete();
  H().Root()->AcquireTransaction()->Query({fThird}, "SYS$GRANTEE", "", false)
      ->Where("ID", TConditionOperator::coEqual, Variant(planted), {})->Delete();
  const std::vector<Ref<IData>> john = Login("john", kJohns);
  ASSERT_EQ(john.size(), 2u);
  EXPECT_EQ(Names(john[1]), (std::vector<std::string>{"sales", "staff", "users"}));
  // One row per name and replica means that the retry took up the rows already written and added
  // just those that were still lacking.
  for (const char* name : {"john", "sales", "staff"})
    for (const Ref<IStorage>& storage : Replicas())
      EXPECT_EQ(Count(storage, "SYS$GRANTEE", "NAME", name), 1) << name << " in " << storage->GetName();
}

// ---------------------------------------------------------------------------
// The session login

class SessionLoginOnFirebirdTest : public GranteeLoginOnFirebirdTest {
 protected:
  // The session ID is 500 plus the number of sessions held so far, so two sessions of one test
  // differ. Security is switched on before the login.
  Ref<TServerSession> NewLoginSession() {
    const Ref<TServerSession> session = New<TServerSession>(H().ServerRef(), int64_t(500 + fSessions.size()));
    session->SetEnableSecurity(true);
    fSessions.push_back(session);
    return session;
  }
  static std::vector<Ref<IData>> SessionLogin(const Ref<TServerSession>& session, const std::string& name,
                                              const std::string& plain) {
    // The password is encrypted here as a client would send it. Tests look for "desk7" in the
    // log's file name and for "uid-7" in the session's computer UID.
    return session->GranteeLogin("localhost", name, CryptPassword(plain), "desk7", "uid-7", "native");
  }
};

// Reuse is shown in three ways: the same result object, an unchanged count of password
// verifications, and an unchanged session log.
TEST_F(SessionLoginOnFirebirdTest, ARepeatedLoginIsAnsweredFromTheLastOneUntilAGranteeChanges) {
  const testing::TLogLevelsScope levels({TLogLevel::llError, TLogLevel::llOperation});
  constexpr const char* kSecret = "admin1-session-secret";
  SetPassword(kAdmin1, kSecret);
  const Ref<TServerSession> session = NewLoginSession();
  const testing::TProcessLogTail processLog;
  const std::vector<Ref<IData>> first = SessionLogin(session, "admin1", kSecret);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(processLog.Added().find("Grantee Login: admin1/localhost"), std::string::npos);
  EXPECT_NE(session->GetLog()->FileName().find("admin1@desk7"), std::string::npos) << session->GetLog()->FileName();
  EXPECT_EQ(session->GetID(), kAdmin1);
  EXPECT_EQ(session->GetGranteeComputerUID(), "uid-7");
  EXPECT_TRUE(session->IsAdministrator());
  const TDateTime loggedInAt = session->GetGranteeLastLoginAt();
  EXPECT_GT(loggedInAt, 0);

  session->GetLog()->Save();
  // Saves before reading, so that entries still held in memory are part of the text compared
  // before and after the second login.
  const auto sessionLogText = [&] {
    session->GetLog()->Save();
    std::ostringstream text;
    text << std::ifstream(session->GetLog()->FileName(), std::ios::binary).rdbuf();
    return text.str();
  };
  const std::string logBefore = sessionLogText();
  const uint64_t verified = VerifyPasswordCount();
  const std::vector<Ref<IData>> second = SessionLogin(session, "admin1", kSecret);
  // Compares addresses, not contents: a fresh result with equal fields would fail.
  EXPECT_EQ(second.at(0).get(), first[0].get()) << "the stored result";
  EXPECT_EQ(VerifyPasswordCount(), verified) << "no service was asked";
  EXPECT_EQ(sessionLogText(), logBefore) << "no log line, no statement";
  EXPECT_EQ(session->GetGranteeLastLoginAt(), loggedInAt);

  // Another letter case is another name: never the cache.
  EXPECT_EQ(SessionLogin(session, "Admin1", kSecret).size(), 2u);
  EXPECT_EQ(VerifyPasswordCount(), verified + 1);
  // The session takes the stored spelling, so the next "Admin1" again differs from the remembered
  // name and is verified once more, count plus 2. The "admin1" after it matches and leaves the
  // count alone.
  EXPECT_EQ(session->GetName(), "admin1") << "the stored name";
  EXPECT_EQ(SessionLogin(session, "Admin1", kSecret).size(), 2u);
  EXPECT_EQ(VerifyPasswordCount(), verified + 2) << "the cache holds the login of the stored name only";
  EXPECT_EQ(SessionLogin(session, "admin1", kSecret).size(), 2u);
  EXPECT_EQ(VerifyPasswordCount(), verified + 2);

  // A grantee change through any session ends the reuse.
  const uint64_t beforeChange = VerifyPasswordCount();
  // Times are in days, so 1.0 / 86400 is one second. Putting the change a second ahead makes it
  // later than the last login even if the clock has not advanced.
  TServerSession::fGranteesChangedAt.store(session->Clock().UtcNow() + 1.0 / 86400);
  EXPECT_EQ(SessionLogin(session, "admin1", kSecret).size(), 2u);
  EXPECT_EQ(VerifyPasswordCount(), beforeChange + 1);
  // The field is static and shared by all sessions; a value left here would end the reuse in other
  // tests too.
  TServerSession::fGranteesChangedAt.store(0);

  // The stored hash is a third secret beside the plain and the encrypted password, and all three
  // are searched for in both logs.
  const std::string hash = Field(fSystem, kAdmin1, "PWD");
  for (const std::string& text : {sessionLogText(), processLog.Added()})
    for (const std::string& secret : {std::string(kSecret), CryptPassword(kSecret), hash})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// A wrong password returns an empty result and clears the session, even if it was logged in as
// administrator. An empty name raises instead and leaves the earlier identity in place.
TEST_F(SessionLoginOnFirebirdTest, AFailedLoginLeavesNoIdentityBehind) {
  SetPassword(kAdmin1, "pw");
  const Ref<TServerSession> session = NewLoginSession();
  ASSERT_EQ(SessionLogin(session, "admin1", "pw").size(), 2u);
  ASSERT_TRUE(session->IsAdministrator());
  EXPECT_TRUE(SessionLogin(session, "admin1", "wrong").empty());
  EXPECT_EQ(session->GetID(), "");
  EXPECT_EQ(session->GetName(), "");
  EXPECT_FALSE(session->IsMemberOf("admin"));
  EXPECT_FALSE(session->IsAdministrator());
  EXPECT_TRUE(session->GetGranteeFields().MemberOfIDs.empty());
  EXPECT_TRUE(session->GetGranteeFields().Data.empty());
  // A raising login changes nothing.
  ASSERT_EQ(SessionLogin(session, "admin1", "pw").size(), 2u);
  EXPECT_NE(testing::ErrorOf([&] { SessionLogin(session, "", "pw"); }), "");
  EXPECT_EQ(session->GetID(), kAdmin1);
}

TEST_F(SessionLoginOnFirebirdTest, NullFieldsGiveEmptyTexts) {
  SetPassword(kBob, "pw");  // bob has no DSDN, LABEL, EMAIL or LANG
  const Ref<TServerSession> session = NewLoginSession();
  ASSERT_EQ(SessionLogin(session, "bob", "pw").size(), 2u);
  EXPECT_EQ(session->GetName(), "bob");
  for (const std::string& text : {session->GetDistinguishedName(), session->GetLabel(), session->GetEMail(),
                                  session->GetGranteeFields().Language})
    EXPECT_EQ(text, "");
  EXPECT_EQ(session->GetGranteeFields().MemberOfNames, std::vector<std::string>{});
  // The built-in anonymous record leaves them unassigned as well.
  const Ref<TServerSession> anonymous = NewLoginSession();
  // The anonymous login succeeds with one record set where a named user gets two.
  ASSERT_EQ(SessionLogin(anonymous, "anonymous", "").size(), 1u);
  EXPECT_TRUE(anonymous->IsAnonymous());
  EXPECT_EQ(anonymous->GetID(), "0000000000000000000000000000000B");
  EXPECT_EQ(anonymous->GetEMail(), "");
  EXPECT_FALSE(anonymous->IsAdministrator());
}

// ---------------------------------------------------------------------------
// A system storage on the scripted driver, for answers no database gives.

class GranteeLoginOnAScriptedStorageTest : public ::testing::Test {
 protected:
  // The system storage "SYSTEM" whose lookup finds `row` (ID, NAME, DSDN,
  // ENABLED, LABEL) with the stored hash of "pw"; `groups` adds a scripted
  // membership read with no rows.
  void Open(const std::string& row, bool groups) {
    // The appended ",x" fills PWD, the sixth field, so `row` must hold exactly five values. The
    // hash of "pw" is the output of AUTHENTICATE_GRANTEE, not the PWD of the lookup row.
    std::string script = "[Driver]\nKind=Scripted\n[StatementLookup]\nText=select * from SYS$GRANTEE A1 left outer join "
                         "SYS$ACL A2 on (A2.ID='00000000000000000000000000000004') where A1.NAME = :P0\n"
                         "Fields=ID,NAME,DSDN,ENABLED,LABEL,PWD\nRow1=" + row + ",x\n"
                         "[StatementAuthenticate]\nText=AUTHENTICATE_GRANTEE\nOutputType=WideString\nOutput=" +
                         HashPassword("pw") + "\n";
    // With this section the membership read gives an empty record set; without it the read gives
    // null, which the service reports as an error.
    if (groups)
      script += "[StatementGroups]\nText=select ID, NAME, DSDN, LABEL, ENABLED, TYP, DESCRIPTION, OCCUPATION, TITLE, "
                "LOCKPER from V_GRANTEE_MEMBER_OF A1 where MEMBER_OF = :P0 order by NAME asc\nFields=ID,NAME\n";
    // The script is installed before the harness creates the storage that uses it, and the session
    // comes last because it needs the server.
    testing::InstallScriptedDriver(KZ_SCRIPTED_DRIVER_FULL, "login-system", script);
    fHarness = std::make_unique<testing::TServiceTestServer>(
        [](const std::string& name) { return testing::NewScriptedStorage(name, "login-system", "system"); });
    fHarness->NewStorage("SYSTEM");
    fSession = New<TServerSession>(fHarness->ServerRef(), 1);
    fSession->SetEnableSecurity(true);
  }
  void TearDown() override {
    // The session ends its transactions and is released before the server closes. Both checks
    // allow for a test that stopped before Open() was through.
    if (fSession) fSession->EndTransactions();
    fSession = nullptr;
    if (fHarness) fHarness->Close();
  }

  std::unique_ptr<testing::TServiceTestServer> fHarness;
  Ref<TServerSession> fSession;
};

TEST_F(GranteeLoginOnAScriptedStorageTest, NoGroupRecordSetNamesTheAuthenticatingStorage) {
  Open("5A000000000000000000000000000001,sam,NULL,T,Sam", false);
  EXPECT_EQ(testing::ErrorOf([&] { fSession->Service()->New()->GranteeService()->GranteeLogin("sam", CryptPassword("pw")); }),
            "Querying V_GRANTEE_MEMBER_OF on storage SYSTEM returned null. Please, evaluate driver implementation. Even "
            "with no results, ExecuteSQL(...) must return an object. Null means that method failed.");
}

// The lookup by "sam" returns a record whose NAME is null. The session takes its name from that
// record, not from the typed one, so it ends up empty while the ID is set.
TEST_F(GranteeLoginOnAScriptedStorageTest, ANullNameGivesTheSessionAnEmptyName) {
  Open("5A000000000000000000000000000001,NULL,NULL,T,NULL", true);
  const std::vector<Ref<IData>> result = fSession->GranteeLogin("localhost", "sam", CryptPassword("pw"), "c", "u", "a");
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(fSession->GetID(), "5A000000000000000000000000000001");
  EXPECT_EQ(fSession->GetName(), "");
  EXPECT_EQ(fSession->GetLabel(), "");
}

}  // namespace
}  // namespace kz
