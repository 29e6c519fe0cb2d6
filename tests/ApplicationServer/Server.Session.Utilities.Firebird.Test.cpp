// The session's raw SQL on embedded Firebird: the "sql" right is read from
// the administration class's real access list before the statement runs,
// and the session's SQL log shows what reached the database.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../Support/FakeSessionSecurity.h"
#include "../Support/LoggedSession.h"
#include "../Support/ProcessLog.h"
#include "../Support/ServiceOnFirebird.h"
#include "Common.Exception.h"
#include "Common.Security.h"
#include "Server.Service.SecurityManagement.h"
#include "Server.Session.h"

namespace kz {
namespace {

constexpr const char* kAdministration = "00000000000000000000000000000004";
// Passed in the grant below where an object ID is expected, to name the administration class as a
// whole instead of one object in it.
constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
constexpr const char* kBob = "B0B00000000000000000000000000000";
constexpr const char* kAlice = "A11CE000000000000000000000000000";
constexpr const char* kInsert = "insert into NOTES (ID, TXT) values ('N2', 'second')";

using LoggedSession = testing::TLoggedSession;

// Runs sessions against a real embedded database holding the rights tables, one note and two
// grantees. Each session keeps its own SQL log, while the root session sets up the data and counts
// the notes, so that work does not appear in the logs under test.
class SessionSqlOnFirebirdTest : public testing::TEmbeddedFirebirdTest {
 protected:
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so this check stops the
    // work below from running without a database.
    if (HasFatalFailure()) return;
    fHarness = std::make_unique<testing::TServiceTestServer>(testing::EmbeddedFirebirdStorages(PathOf("")));
    fSystem = fHarness->NewStorage("SYSTEM");
    fHarness->CreateRights(fSystem);
    fHarness->CreatePlainTable(fSystem, "NOTES", {"ID", "TXT"});
    fHarness->Insert(fSystem, "NOTES", {{"ID", Variant("N1")}, {"TXT", Variant("first")}});
    // The grantees exist before the grant below, which refers to them by name.
    for (const auto& [id, name] : {std::pair{kBob, "bob"}, std::pair{kAlice, "alice"}})
      fHarness->Insert(fSystem, "SYS$GRANTEE", {{"ID", Variant(id)}, {"NAME", Variant(name)}});
    TClassDefinition definition;
    definition.SetName("SYS$GRANTEE");
    TStringStream stream(definition.ToString());
    fAdministration = fHarness->Classes().Add(kAdministration, "", "SYS$GRANTEE", "Users and Groups", 0, &stream);
    // Attached before the grant, because the right is stored for, and later checked on, this
    // class.
    fHarness->Attach(fAdministration, fSystem, false);
    // alice may run SQL; bob may change grantees but not run SQL.
    New<TSecurityManagementService>(fHarness->ServerRef(), Ref<IServerSession>(fHarness->Root().get()))
        ->RightsOnObjectGrant(fHarness->Root()->AcquireTransaction(), fAdministration, kWhole, kAlice,
                              "alice:sql;bob:w");
  }
  void TearDown() override {
    // Sessions are released before the harness closes its storages, and the database is closed
    // before the folder it lives in is cleaned up. The harness is null if SetUp stopped early.
    fSessions.clear();
    if (fHarness) fHarness->Close();
    fHarness.reset();
    TTempFolderTest::TearDown();
  }

  Ref<LoggedSession> Session(const std::string& id, const std::string& name, bool secured = true,
                             std::vector<std::string> groups = {}) {
    // The ID comes from the current size of the list, so the first session gets 600, the second
    // 601, and no two in one test share an ID. The list also keeps the sessions until TearDown.
    fSessions.push_back(testing::LoggedIn(New<LoggedSession>(fHarness->ServerRef(), int64_t(600 + fSessions.size())),
                                          id, name, std::move(groups), secured));
    return fSessions.back();
  }
  int Notes() {
    // Counts through the root session, outside the session under test, so the result is what the
    // database holds. No record set counts as 0.
    const std::vector<Ref<IData>> rows =
        fHarness->Root()->AcquireTransaction()->Query({fSystem}, "NOTES", "", false)->Select({"ID"});
    return rows.empty() || !rows.front() ? 0 : rows.front()->GetRecordsCount();
  }
  std::vector<Ref<IStorage>> System() { return {fSystem}; }

  std::unique_ptr<testing::TServiceTestServer> fHarness;
  Ref<IStorage> fSystem;
  Ref<IDataClass> fAdministration;
  std::vector<Ref<LoggedSession>> fSessions;
};

TEST_F(SessionSqlOnFirebirdTest, WithoutTheSqlRightTheStatementNeverReachesTheDatabase) {
  const testing::TLogLevelsScope levels({TLogLevel::llError, TLogLevel::llOperation});
  const Ref<LoggedSession> bob = Session(kBob, "bob");
  EXPECT_EQ(testing::ErrorOf([&] { bob->ExecuteSQL(bob->AcquireTransaction(), System(), kInsert, nullptr); }),
            "You do not have 'Execute SQL/DDL' right granted on Users and Groups");
  EXPECT_EQ(testing::ErrorOf([&] {
              bob->ExecuteSQLProcedure(bob->AcquireTransaction(), System(), "AUTHENTICATE_GRANTEE", nullptr);
            }),
            "You do not have 'Execute SQL/DDL' right granted on Users and Groups");
  // A positive count shows that this session's log does record statements, which gives the zeros
  // below their meaning.
  EXPECT_GT(bob->Mentions("SYS$ACL"), 0) << "the access list was read";
  EXPECT_EQ(bob->Mentions("NOTES"), 0);
  EXPECT_EQ(bob->Mentions("AUTHENTICATE_GRANTEE"), 0);
  // Still just N1 from SetUp: the refused insert left no row.
  EXPECT_EQ(Notes(), 1);
}

TEST_F(SessionSqlOnFirebirdTest, AGranteeWithTheRightRunsTheStatementInTheCallersTransaction) {
  const testing::TLogLevelsScope levels({TLogLevel::llError, TLogLevel::llOperation});
  const Ref<LoggedSession> alice = Session(kAlice, "alice");
  // The test starts and commits this transaction itself. The count after the commit is 2, N1 from
  // SetUp and the N2 just inserted, read through a different transaction.
  const Ref<ITransaction> transaction = alice->AcquireTransaction();
  transaction->Start();
  alice->ExecuteSQL(transaction, System(), kInsert, nullptr);
  transaction->Commit();
  EXPECT_EQ(Notes(), 2);
  const Ref<IData> rows =
      alice->ExecuteSQL(alice->AcquireTransaction(), System(), "select TXT from NOTES where ID = 'N2'", nullptr);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->GetRecordsCount(), 1);
  EXPECT_EQ(VarToStr(rows->GetValueByName(0, "TXT")), "second");
}

// Exempt sessions are not asked: the only statements logged are their own.
TEST_F(SessionSqlOnFirebirdTest, SecurityOffAndAdministratorsRunWithoutReadingAnAccessList) {
  const testing::TLogLevelsScope levels({TLogLevel::llError, TLogLevel::llOperation});
  // Three ways to be exempt: checks switched off, membership of the admin group, and the user name
  // root in any letter case. Bob was granted "w" but not "sql", so his ID alone would not let the
  // statement through.
  for (const Ref<LoggedSession>& session :
       {Session(kBob, "bob", false), Session(kAlice, "carol", true, {"admin"}), Session(kBob, "ROOT")}) {
    const Ref<IData> rows =
        session->ExecuteSQL(session->AcquireTransaction(), System(), "select ID from NOTES", nullptr);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->GetRecordsCount(), 1);
    // One line in the log and one mention of the statement mean that nothing else was sent, before
    // or after it.
    EXPECT_EQ(session->fLog->Lines.size(), 1u);
    EXPECT_EQ(session->Mentions("select ID from NOTES"), 1);
    // Counts cannot be negative, so a sum of 0 means that none of the three names occurs.
    EXPECT_EQ(session->Mentions("SYS$ACL") + session->Mentions("V_RIGHTS") + session->Mentions("SYS$GRANTEE"), 0);
  }
}

}  // namespace
}  // namespace kz
