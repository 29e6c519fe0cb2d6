// A server transaction over an embedded Firebird database and a MariaDB
// database that does not end cleanly: a child process is killed at each
// step of the two-phase commit, or the MariaDB server dies between the
// phases, and a fresh process (this one) brings the storages up again.
// Afterwards both rows exist exactly when the decision was commit, nothing
// is left in limbo or prepared, and the tables read. The suite's name says
// "Firebird", so the ThreadSanitizer pass leaves the uninstrumented engine
// out.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MySQLTestSupport.h"
#include "Server.Transaction.Recovery.h"
#include "Server.Transaction.h"
#include "Support/EmbeddedFirebird.h"
#include "Support/FakeServer.h"

// Breaks a two-phase commit over Firebird and MariaDB at chosen points and checks what recovery
// makes of the remains. For a coordinator's death the test starts this same program again with two
// extra environment variables; the child commits until a step hook kills it, and the parent
// reopens the storages and recovers them. For a server's death the parent commits itself and
// crashes the suite's private MariaDB from the hook. Parent and child must use the same databases
// and decision folder, since the record written by one process is read by the other.
extern char** environ;

namespace kz::mysql_test {

namespace {

// Both variables must be set for a process to act as the child; with either one absent it runs as
// the ordinary test program.
constexpr const char* kChildStep = "KZ_RECOVERY_CHILD_STEP";
constexpr const char* kChildSetup = "KZ_RECOVERY_CHILD_SETUP";

// What parent and child share, passed to the child in one variable.
struct TSetup {
  std::string FirebirdPath;
  std::string Host, User, Password, Database;
  std::string DecisionFolder;

  // One field per line, in the order Decode reads them, so no value may contain a line break. An
  // empty field survives as an empty line.
  std::string Encode() const {
    return FirebirdPath + "\n" + Host + "\n" + User + "\n" + Password + "\n" + Database + "\n" + DecisionFolder;
  }
  static TSetup Decode(const std::string& text) {
    std::istringstream lines(text);
    TSetup setup;
    for (std::string* field :
         {&setup.FirebirdPath, &setup.Host, &setup.User, &setup.Password, &setup.Database, &setup.DecisionFolder})
      std::getline(lines, *field);
    return setup;
  }
};

struct TStorages {
  Ref<IStorage> Firebird, MySQL;
  explicit TStorages(const TSetup& setup)
      : Firebird(NewStorage("FB", "korvella.firebird", setup.FirebirdPath, "", "SYSDBA", "masterkey")),
        MySQL(NewStorage("MY", kDriverName, setup.Database, setup.Host, setup.User, setup.Password)) {}
};

// Links each driver library into the driver folder as its name plus ".so", where a link that
// already works is kept. Parent and child both call this before they open a storage. File system
// errors are not reported here.
void InstallDrivers() {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const std::string folder = Environment().StorageDriverDir();
  fs::create_directories(folder, ignored);
  for (const auto& [name, path] :
       {std::pair{std::string(kDriverName), std::string(KZ_MYSQL_DRIVER_LIBRARY)},
        std::pair{std::string("korvella.firebird"), std::string(KZ_FIREBIRD_DRIVER_LIBRARY)}})
    if (!fs::exists(folder + name + ".so", ignored)) fs::create_symlink(path, folder + name + ".so", ignored);
}

void InsertIntoBoth(const Ref<ITransaction>& transaction, const TStorages& storages, int32_t id) {
  for (const Ref<IStorage>& storage : {storages.Firebird, storages.MySQL})
    transaction->ExecuteSQL({storage}, "insert into T (ID, V) values (:ID, :V)",
                            std::vector<TParameterRec>{{"ID", Variant(id)}, {"V", Variant("both")}});
}

// The child's part: one transaction over both storages, stopped for good at
// the step named by the variable. "a": both prepared, no record yet; "b":
// the record written, nothing committed; "c": Firebird committed, MariaDB
// not (its commit waits until the kill).
int RunRecoveryChild(const std::string& step, const TSetup& setup) {
  InstallDrivers();
  // Set before the commit, so that the child's decision record lands in the folder the parent will
  // read.
  SetDecisionLogFolder(setup.DecisionFolder);
  TStorages storages(setup);
  const Ref<testing::FakeServer> server = New<testing::FakeServer>();
  const Ref<ITransaction> transaction = server->fSession->AcquireTransaction();
  transaction->Start();
  InsertIntoBoth(transaction, storages, 1);
  using TStep = TServerTransaction::TCommitStep;
  // The hook gets each commit step with the name of the storage concerned; "a" and "b" look at the
  // step alone, "c" also needs the storage to be FB.
  TServerTransaction::SetCommitStepHook([step](TStep at, const std::string& storage) {
    const bool kill = (step == "a" && at == TStep::Prepared) || (step == "b" && at == TStep::Decided) ||
                      (step == "c" && at == TStep::BranchCommitted && storage == "FB");
    // SIGKILL cannot be caught, so no destructor or rollback runs and the databases are left just
    // as a crash would leave them.
    if (kill) ::raise(SIGKILL);
    // Without this wait MariaDB could finish its commit before the kill at Firebird's step, and
    // the parent would find no prepared branch.
    if (step == "c" && at == TStep::BranchCommitting && storage == "MY")
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  transaction->Commit();
  return 3;  // the kill never came
}

}  // namespace

// Returns true only in an ordinary run. In the child it never returns: the process is killed
// inside the commit or leaves through _exit, so no test runs there. It therefore has to be called
// before the tests start.
bool RunRecoveryChildWhenAsked() {
  const char* step = std::getenv(kChildStep);
  const char* setup = std::getenv(kChildSetup);
  if (!step || !setup) return true;
  // Exit code 2 means the child failed with an exception, 3 that its commit returned without the
  // kill.
  int code = 2;
  try {
    code = RunRecoveryChild(step, TSetup::Decode(setup));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "recovery child: %s\n", error.what());
  }
  // _exit skips static destructors and exit handlers, so the private test folder is removed by
  // hand first.
  std::error_code ignored;
  std::filesystem::remove_all(kz::testing::PrivateTestRoot(), ignored);
  ::_exit(code);
}

namespace {

class ServerTransactionRecoveryOnFirebirdAndMySQL : public testing::TEmbeddedFirebirdTest {
 protected:
  // One MariaDB server serves the whole suite, and each test makes its own database on it. If
  // mkdtemp fails, sMariaDB stays null and SetUp reports it.
  static void SetUpTestSuite() {
    std::string dir = (std::filesystem::temp_directory_path() / "kz-recovery-XXXXXX").string();
    if (::mkdtemp(dir.data())) {
      sFolder = dir;
      sMariaDB = std::make_unique<TPrivateMariaDB>(dir + "/mariadb");
    }
  }
  static void TearDownTestSuite() {
    // The server goes first, because its files lie inside the folder removed next.
    sMariaDB.reset();
    std::error_code ignored;
    if (!sFolder.empty()) std::filesystem::remove_all(sFolder, ignored);
    sFolder.clear();
  }

  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    ASSERT_NO_FATAL_FAILURE();
    ASSERT_TRUE(sMariaDB) << "no folder for a MariaDB server of the test's own";
    ASSERT_FALSE(sMariaDB->Server().Host.empty()) << "no MariaDB server of the test's own:\n" << sMariaDB->Log();
    InstallDrivers();
    const TServer server = sMariaDB->Server();
    fSetup = {PathOf("both.fdb"),         server.Host,         server.User, server.Password,
              UniqueDatabase("recovery"), PathOf("decisions/")};
    SetDecisionLogFolder(fSetup.DecisionFolder);
    // These storages are local, so this process has let go of them before a child opens the same
    // databases.
    TStorages storages(fSetup);
    for (const Ref<IStorage>& storage : {storages.Firebird, storages.MySQL})
      Supports<IServerDataStorage>(storage->GetDataStorage())
          ->AcquireTransaction(nullptr)
          ->ExecuteDDL("create table T (ID integer not null primary key, V varchar(20))", nullptr);
  }
  void TearDown() override {
    // The hook and the decision folder are process-wide and would otherwise carry over into later
    // tests.
    TServerTransaction::SetCommitStepHook(nullptr);
    SetDecisionLogFolder(Environment().ApplicationDataDir() + "transactions/");
    // TearDown also runs after a failed SetUp, when there may be no server to clean.
    if (sMariaDB && !sMariaDB->Server().Host.empty()) {
      // A failed run must not leave branches whose locks block the drop.
      TDirectConnection direct(sMariaDB->Server(), "");
      for (const std::string& row : direct.Rows("XA RECOVER FORMAT='SQL'")) {
        // The xid is the last column of the row, already in the form XA ROLLBACK takes. From a row
        // such as 1|1|1|X'61',X'62',1 the text after the last bar is X'61',X'62',1.
        const std::size_t xid = row.rfind('|');
        direct.Execute("XA ROLLBACK " + row.substr(xid + 1));
      }
      direct.Execute("DROP DATABASE IF EXISTS `" + fSetup.Database + "`");
    }
    TEmbeddedFirebirdTest::TearDown();
  }

  // Spawns this program as the child for `step` and waits for it.
  int RunChild(const std::string& step) {
    char program[4096] = {};
    // readlink writes no terminating zero; the zeroed buffer and the byte held back supply it.
    if (::readlink("/proc/self/exe", program, sizeof program - 1) <= 0) return -1;
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
    environment.push_back(std::string(kChildStep) + "=" + step);
    environment.push_back(std::string(kChildSetup) + "=" + fSetup.Encode());
    // The pointers lead into the strings of environment, so they are taken only after the last
    // push_back, which could have moved those strings.
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // No arguments are passed on; the two variables alone make the new process a child.
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return status;
  }

  // A new server and session for each count keeps the reading apart from the transaction under
  // test, so it shows what was committed.
  static std::string Count(const Ref<IStorage>& storage) {
    const Ref<testing::FakeServer> server = New<testing::FakeServer>();
    const Ref<IData> count = server->fSession->AcquireTransaction()->ExecuteSQL(
        {storage}, "select count(*) as N from T", std::vector<TParameterRec>{});
    return count ? VarToStr(count->GetValue(0, 0)) : "none";
  }

  // The limbo transactions gfix lists for the Firebird file; run while no
  // attachment of this process holds it.
  std::string LimboList() const {
    // Error output is merged in, so a failed expectation also prints what gfix complained about.
    const std::string command = "gfix -list -user SYSDBA '" + fSetup.FirebirdPath + "' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      std::array<char, 512> buffer{};
      while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
      ::pclose(pipe);
    }
    return output;
  }

  // XA RECOVER lists the prepared branches of the whole server, which works as a check because the
  // server belongs to this suite alone.
  std::vector<std::string> PreparedBranches() const {
    return TDirectConnection(sMariaDB->Server(), "").Rows("XA RECOVER");
  }

  static std::unique_ptr<TPrivateMariaDB> sMariaDB;
  static std::string sFolder;
  TSetup fSetup;
};

std::unique_ptr<TPrivateMariaDB> ServerTransactionRecoveryOnFirebirdAndMySQL::sMariaDB;
std::string ServerTransactionRecoveryOnFirebirdAndMySQL::sFolder;

TEST_F(ServerTransactionRecoveryOnFirebirdAndMySQL,
       AKilledCoordinatorIsCompletedByTheDecisionRecordOrRolledBackWithout) {
  const struct {
    const char* step;
    const char* rows;  // in each table afterwards
  } cases[] = {
      {"a", "0"},  // both prepared, no record: presumed abort
      {"b", "1"},  // the record written before phase two
      {"c", "1"},  // Firebird committed, MariaDB still prepared
  };
  // All rounds share one pair of tables and insert ID 1 each time, so a row left by one round
  // would make the next insert fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const int status = RunChild(c.step);
    // An ordinary exit, whatever its code, means the chosen step was never reached, and the checks
    // below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    EXPECT_FALSE(PreparedBranches().empty()) << "the kill left the MariaDB branch prepared";

    {
      // The block closes the storages before gfix opens the Firebird file further down.
      TStorages storages(fSetup);
      TDecisionLog log(fSetup.DecisionFolder);
      for (const Ref<IStorage>& storage : {storages.Firebird, storages.MySQL}) {
        // The log is consulted for each storage in turn. In round "c" Firebird has already
        // committed and only MariaDB's branch is open, yet both calls must end without a failure.
        const TRecoveryOutcome outcome = RecoverInDoubtTransactions(*storage->GetDataStorage(), log);
        EXPECT_FALSE(outcome.Skipped) << storage->GetName();
        EXPECT_EQ(outcome.Failed, 0) << storage->GetName();
      }
      EXPECT_TRUE(log.Records().empty()) << "every record is done";
      EXPECT_EQ(Count(storages.Firebird), c.rows);
      EXPECT_EQ(Count(storages.MySQL), c.rows);
      EXPECT_TRUE(PreparedBranches().empty());
      // The next round starts from empty tables.
      for (const Ref<IStorage>& storage : {storages.Firebird, storages.MySQL})
        Supports<IServerDataStorage>(storage->GetDataStorage())
            ->AcquireTransaction(nullptr)
            ->ExecuteSQL("delete from T", nullptr);
    }
    EXPECT_EQ(LimboList().find("limbo"), std::string::npos) << LimboList();
  }
}

TEST_F(ServerTransactionRecoveryOnFirebirdAndMySQL,
       AMariaDBLostBetweenThePhasesMakesAPartialCommitThatRecoveryCompletes) {
  TStorages storages(fSetup);
  const Ref<testing::FakeServer> server = New<testing::FakeServer>();
  const Ref<ITransaction> transaction = server->fSession->AcquireTransaction();
  transaction->Start();
  InsertIntoBoth(transaction, storages, 7);
  using TStep = TServerTransaction::TCommitStep;
  // At Decided both branches are prepared and the decision is recorded, so Firebird can still
  // commit while MariaDB is gone.
  TServerTransaction::SetCommitStepHook([](TStep at, const std::string&) {
    if (at == TStep::Decided) {
      EXPECT_TRUE(sMariaDB->Crash());
    }
  });
  // Stays empty if Commit throws no EServerError, and then the search below fails too.
  std::string message;
  try {
    transaction->Commit();
  } catch (const EServerError& error) {
    message = error.Message();
  }
  // Cleared before the restart, so that no later commit crashes the server again.
  TServerTransaction::SetCommitStepHook(nullptr);
  EXPECT_NE(message.find("is partial: committed on storages FB; in doubt on storages MY"), std::string::npos)
      << message;
  ASSERT_TRUE(sMariaDB->Restart());
  EXPECT_EQ(PreparedBranches().size(), 1u) << "the branch survived the restart, prepared";

  // Only MariaDB needs recovery here, as the message already named FB as committed. Its one
  // prepared branch is the single commit counted below.
  const TRecoveryOutcome outcome = RecoverInDoubtTransactions(*storages.MySQL->GetDataStorage());
  EXPECT_EQ(outcome.Committed, 1);
  EXPECT_TRUE(PreparedBranches().empty());
  EXPECT_TRUE(DecisionLog().Records().empty());
  // Drops what the session still holds of the broken transaction before the tables are counted.
  server->fSession->fTransactions->Clear();
  EXPECT_EQ(Count(storages.Firebird), "1");
  EXPECT_EQ(Count(storages.MySQL), "1");
}

TEST_F(ServerTransactionRecoveryOnFirebirdAndMySQL,
       TheStoragesNextTransactionSucceedsAfterItsConnectionWasKilledOrItsServerRestarted) {
  TStorages storages(fSetup);
  const Ref<IServerDataStorage> pool = Supports<IServerDataStorage>(storages.MySQL->GetDataStorage());
  // Asks the storage's own connection for its id, so that a second, direct connection can kill it
  // from outside.
  const std::string connection =
      pool->AcquireTransaction(nullptr)->ExecuteSQL("SELECT CONNECTION_ID()", nullptr)->GetValue(0, 0).AsString();
  TDirectConnection(sMariaDB->Server(), "").Execute("KILL CONNECTION " + connection);
  // The count must succeed at the first call, although the connection used before is dead. It is 0
  // because SetUp creates the table empty.
  EXPECT_EQ(Count(storages.MySQL), "0") << "after KILL CONNECTION";

  ASSERT_TRUE(sMariaDB->Crash());
  std::string message;
  try {
    // Only the exception matters here. If the call succeeded, message would stay empty and the
    // check for the database name would fail.
    Count(storages.MySQL);
  } catch (const std::exception& error) {
    message = error.what();
  }
  EXPECT_NE(message.find(fSetup.Database), std::string::npos) << "while the server is away: " << message;
  ASSERT_TRUE(sMariaDB->Restart());
  // The same storage object has to work again after the outage, without being reopened by the
  // test.
  EXPECT_EQ(Count(storages.MySQL), "0") << "after the restart";
}

}  // namespace
}  // namespace kz::mysql_test
