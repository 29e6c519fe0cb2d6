// The administrative password change on an embedded Firebird system
// database: the lookup by the lower-cased name, the check of hashed and
// legacy stored passwords, the messages and the masked SQL log.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>

#include "../Support/EmbeddedFirebird.h"
#include "../Support/InitDBTestServer.h"
#include "../Support/ProcessLog.h"
#include "Common.Environment.h"
#include "Common.Parameters.h"
#include "Common.PasswordHash.h"
#include "Common.Utils.h"
#include "Server.InitDB.h"
#include "Server.h"

namespace kz {
namespace {

using testing::Occurrences;
using testing::TProcessLogTail;

// Fixture with a server instance whose system storage is system.fdb and a SYS$GRANTEE table of
// four names, covering the stored forms the tests need: a hash (root, o'brien), a legacy encrypted
// text (legacy) and nothing (empty).
class ChangePasswordOnFirebirdTest : public testing::TEmbeddedFirebirdTest {
 protected:
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this check the code
    // below would go on without its database.
    if (HasFatalFailure()) return;
    static std::atomic<int> counter{0};
    // The number gives each test in the process an instance name, and so a .vl file, of its own.
    fInstance = "passwords" + std::to_string(++counter);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server is built on it.
    std::ofstream(Environment().ApplicationDir() + fInstance + ".vl")
        << "[Server]\nName=" << fInstance << "\nDataStorageHost=\nDataStorageName=" << PathOf("system.fdb")
        << "\nDataStoragePassword=" << CryptPassword("masterkey")
        << "\nDataStorageCharset=UTF8\nFileStorageHost=" << PathOf("archive") << "\n";
    fServer = std::make_unique<TKzServer>(fInstance, testing::InitDBTestFactories());
    TInitDBRun(*fServer, "dbinit", false, {})._InitSession();
    Driver()->ExecuteSQL("create table SYS$GRANTEE (ID char(32) not null primary key, NAME varchar(20), "
                         "PWD varchar(128))",
                         nullptr);
    // A two-character suffix after 30 zeros fills the char(32) key exactly. Names are stored in
    // lower case, the form the lookup searches for, so typing ROOT finds root. The explicit
    // std::string() keeps the tuples of one type, which the braced list needs.
    for (const auto& [id, name, stored] : {std::tuple{"0A", "root", HashPassword("old secret")},
                                           std::tuple{"1A", "legacy", CryptPassword("legacy secret")},
                                           std::tuple{"2A", "empty", std::string()},
                                           std::tuple{"3A", "o'brien", HashPassword("quoted")}})
      Driver()->ExecuteSQL("insert into SYS$GRANTEE (ID, NAME, PWD) values (:ID, :NAME, :PWD)",
                           ParametersFromArray({{"ID", Variant(std::string(30, '0') + id)},
                                                {"NAME", Variant(name)},
                                                {"PWD", Variant(stored)}}));
  }
  void TearDown() override {
    // The server goes before the base fixture that supplies its database.
    fServer.reset();
    TEmbeddedFirebirdTest::TearDown();
  }

  Ref<IDataDriverTransaction> Driver() {
    return Supports<IServerDataStorage>(fServer->GetSystemStorage()->GetDataStorage())->AcquireTransaction(nullptr);
  }
  // Matches the name exactly as given, so callers pass it in lower case. A missing row gives a
  // marker text, which keeps it apart from a row with an empty password.
  std::string Stored(const std::string& name) {
    const Ref<IData> rows = Driver()->ExecuteSQL("select PWD from SYS$GRANTEE where NAME = :NAME",
                                                 ParametersFromArray({{"NAME", Variant(name)}}));
    return rows->GetRecordsCount() ? VarToStr(rows->GetValue(0, 0)) : "<none>";
  }
  struct TOutcome {
    bool Changed;
    std::string Output;
  };
  // Captures standard output around the call alone, because failures are reported there as well as
  // in the log.
  TOutcome Change(const std::string& user, const std::string& password, const std::string& newPassword) {
    ::testing::internal::CaptureStdout();
    const bool changed = fServer->ChangeUserPassword(user, password, newPassword);
    return {changed, ::testing::internal::GetCapturedStdout()};
  }

  testing::TLogLevelsScope fLevels{{TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo}};
  std::string fInstance;
  std::unique_ptr<TKzServer> fServer;
};

// ROOT finds the row root, yet the message keeps the spelling as typed. The password is compared
// with case, so Old secret fails, and an empty stored password matches nothing, not even an empty
// one.
TEST_F(ChangePasswordOnFirebirdTest, RefusalsPrintAndLogTheNameAsTypedAndChangeNothing) {
  const std::string rootBefore = Stored("root");
  const struct {
    const char* user;
    const char* password;
    const char* description;
  } cases[] = {
      {"nobody", "old secret", "User nobody does not exist."},
      {"o'Hara", "x", "User o'Hara does not exist."},
      {"ROOT", "Old secret", "Current password for user ROOT is incorrect."},
      {"root", "", "Current password for user root is incorrect."},
      {"empty", "", "Current password for user empty is incorrect."},
      {"empty", "anything", "Current password for user empty is incorrect."},
  };
  for (const auto& c : cases) {
    // A new tail for each case, so that the count of one error below covers this case alone.
    const TProcessLogTail log;
    const TOutcome outcome = Change(c.user, c.password, "new secret");
    EXPECT_FALSE(outcome.Changed) << c.user;
    EXPECT_NE(outcome.Output.find(std::string("User password change failed: ") + c.description + "\n"),
              std::string::npos)
        << outcome.Output;
    EXPECT_EQ(Occurrences(log.Added(), "ERROR: User password change failed"), 1) << log.Added();
    EXPECT_NE(log.Added().find(std::string("DESCRIPTION: ") + c.description), std::string::npos) << log.Added();
  }
  // Compares the stored text instead of verifying a password, so a rewrite of the row with any
  // other text would show.
  EXPECT_EQ(Stored("root"), rootBefore);
  EXPECT_EQ(Stored("empty"), "");
}

TEST_F(ChangePasswordOnFirebirdTest, AMatchStoresAHashOfTheNewPasswordAndLogsItMasked) {
  const TProcessLogTail log;
  const TOutcome outcome = Change("ROOT", "old secret", "new secret");
  EXPECT_TRUE(outcome.Changed);
  const std::string stored = Stored("root");
  EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
  EXPECT_TRUE(VerifyPassword("new secret", stored));
  EXPECT_FALSE(VerifyPassword("old secret", stored));
  EXPECT_EQ(outcome.Output.find("User password change failed"), std::string::npos) << outcome.Output;
  EXPECT_EQ(outcome.Output.find("Error"), std::string::npos) << outcome.Output;
  const std::string added = log.Added();
  // The statement is logged with its parameter names, while the value bound to PWD has to stay
  // out.
  EXPECT_NE(added.find("update SYS$GRANTEE set PWD = :PWD where NAME = :NAME"), std::string::npos) << added;
  EXPECT_EQ(added.find(stored), std::string::npos) << "the new hash never reaches the log";
  EXPECT_EQ(added.find("ERROR"), std::string::npos) << added;

  // A legacy encrypted text is accepted once and replaced by a hash; a name
  // with a quote is a value like any other.
  EXPECT_TRUE(Change("Legacy", "legacy secret", "legacy secret").Changed);
  // Old and new password are the same text here, which the server accepts.
  EXPECT_TRUE(VerifyPassword("legacy secret", Stored("legacy")));
  EXPECT_TRUE(Change("O'Brien", "quoted", "requoted").Changed);
  EXPECT_TRUE(VerifyPassword("requoted", Stored("o'brien")));
  EXPECT_TRUE(VerifyPassword("new secret", Stored("root"))) << "only the named row changes";
}

// The fixture's server already works on a good database. Since only the file is rewritten, the
// failure shows that the call goes by the configuration file as it stands at that moment.
TEST_F(ChangePasswordOnFirebirdTest, AnUnreachableDatabaseIsAnErrorThatChangesNothing) {
  std::ofstream(Environment().ApplicationDir() + fInstance + ".vl")
      << "[Server]\nName=" << fInstance << "\nDataStorageHost=\nDataStorageName=" << PathOf("missing/none.fdb")
      << "\nDataStoragePassword=" << CryptPassword("masterkey") << "\nFileStorageHost=" << PathOf("archive") << "\n";
  const TProcessLogTail log;
  const TOutcome outcome = Change("root", "old secret", "new secret");
  EXPECT_FALSE(outcome.Changed);
  // The failure does not reach the caller as an exception: it ends as a false result, a line on
  // standard output and a record in the log.
  EXPECT_NE(outcome.Output.find("Error: "), std::string::npos) << outcome.Output;
  EXPECT_NE(log.Added().find("ERROR: "), std::string::npos) << log.Added();
}

}  // namespace
}  // namespace kz
