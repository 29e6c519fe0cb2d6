// The Oracle driver object, its session pool and its transaction branches,
// through the library's exports over the fake ODPI-C library.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "OracleTestSupport.h"
#include "Support/PrivateTestRoots.h"

namespace kz::oracle_test {

// Started as the child of the branch-identifier test: prints the global
// transaction id of this process's first transaction and exits.
bool RunXidChildWhenAsked();

namespace {

// Only the presence of this variable is tested, so any value, even an empty one, turns the process
// into the child.
constexpr const char* kXidChildVariable = "KZ_ORACLE_XID_CHILD";

// Waits up to five seconds for `condition`.
template <class F>
bool Eventually(F&& condition) {
  // The steady clock keeps the limit at five seconds even if the system time is changed meanwhile.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The gtrid of a "dpiConn_tpcBegin" journal line.
std::string GtridOf(const std::string& line) {
  // The value starts six characters after the match, the length of "gtrid=", and ends before the
  // next space. For "format=1000 gtrid=kzt-1.ab bqual=x", the match is at 12 and the result is
  // "kzt-1.ab". If no space follows, the length becomes huge and substr stops at the end of the
  // line. A line without the key gives an empty string.
  const std::size_t at = line.find("gtrid=");
  if (at == std::string::npos) return {};
  return line.substr(at + 6, line.find(' ', at) - at - 6);
}

using OracleDriver = TOracleTest;

// The driver lives in an inner scope so that its destruction is in the journal too. The entries
// then show the whole life in order: context, pool, probe session out and back, pool released,
// context destroyed.
TEST_F(OracleDriver, CreatesOnePoolAsLargeAsTheStoragePool) {
  {
    TOracleDriver driver;
    ASSERT_NE(driver.Handle(), nullptr);
    EXPECT_EQ(driver.Kind(), "Oracle");
    EXPECT_EQ(driver.Flags(), 13);
    EXPECT_TRUE(driver.Valid());
    EXPECT_EQ(driver.ErrorPointer(), nullptr);
    ASSERT_NE(driver.Syntax(), nullptr);
    EXPECT_EQ(driver.Syntax()->QuotedChar, u'"');
    EXPECT_EQ(fake::Counts().Pools, 1);
    EXPECT_EQ(fake::Counts().SessionsInUse, 0) << "the probe session went back";
  }
  const std::vector<std::string> journal = fake::Journal();
  // This must stop the test when it fails, because the lines below index up to journal[5].
  ASSERT_GE(journal.size(), 6u);
  EXPECT_EQ(journal[0], "dpiContext_createWithParams 5.1");
  EXPECT_EQ(journal[1],
            "dpiPool_create user=KZ_APP password-length=6 connect=127.0.0.1:1521/ORCLPDB1 createMode=1 "
            "encoding=UTF8 nencoding=UTF8 min=0 max=4 increment=1 homogeneous=1 getMode=0 stmtCacheSize=64");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // session number after the prefix is left open.
  EXPECT_EQ(journal[2].rfind("dpiPool_acquireConnection session=", 0), 0u) << journal[2];
  EXPECT_EQ(journal[3].rfind("dpiConn_release session=", 0), 0u) << journal[3];
  EXPECT_EQ(journal[4], "dpiPool_release");
  EXPECT_EQ(journal[5], "dpiContext_destroy");
  // The pool line above shows the password only by its length, 6 for "s3cret"; here each line is
  // searched so that no other call writes the text itself.
  for (const std::string& line : journal) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(fake::Counts().Contexts, 0);
  EXPECT_EQ(fake::Counts().Pools, 0);
}

// Without a configuration file the size is 64. A configured 0 must arrive as 0 and not be taken
// for a missing value that falls back to 64.
TEST_F(OracleDriver, HandsTheStatementCacheSizeOfItsConfigurationToTheClientLibrary) {
  const std::string config = kz::testing::PrivateTestRoot() + "korvella.oracle.ini";
  const struct {
    const char* text;  // nullptr: no configuration file
    const char* want;
  } cases[] = {
      {nullptr, "stmtCacheSize=64"},
      {"[Driver]\nStatementCacheSize=5\n", "stmtCacheSize=5"},
      {"[Driver]\nStatementCacheSize=0\n", "stmtCacheSize=0"},
  };
  for (const auto& c : cases) {
    TOracleSettings settings;
    if (c.text) {
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before the driver is created. Opening it also truncates, which removes the text of the
      // previous case.
      std::ofstream(config) << c.text;
      settings.Config = Utf8ToUtf16(config);
    }
    fake::ClearJournal();
    { TOracleDriver driver(settings); }
    const std::vector<std::string> journal = fake::Journal();
    ASSERT_GE(journal.size(), 2u);
    // The size is the last field of the pool line, so the end of the line is compared. The leading
    // space makes the match begin at a field's start.
    EXPECT_TRUE(journal[1].ends_with(std::string(" ") + c.want)) << journal[1];
  }
}

// The charset is compared without regard to case but passed on as spelled: "utf8" gives no error
// and reaches the pool as "utf8". An empty one becomes "UTF8". WIN1252 sets the error text, yet
// the pool is created with it and the driver stays valid, so an error text alone does not mean an
// unusable driver.
TEST_F(OracleDriver, CharsetOtherThanUTF8IsReportedButTheDriverWorks) {
  const struct {
    const char16_t* charset;
    const char* encoding;
    const char* error;
  } cases[] = {
      {u"", "UTF8", ""},
      {u"utf8", "utf8", ""},
      {u"WIN1252", "WIN1252", "Oracle driver requires UTF8 character set specified."},
  };
  for (const auto& c : cases) {
    // Each case needs an empty journal, since exactly one pool line is expected below. The driver
    // of the previous case is already gone here, as it is local to the loop body.
    fake::Reset();
    TOracleSettings settings;
    settings.Charset = c.charset;
    TOracleDriver driver(settings);
    EXPECT_TRUE(driver.Valid()) << c.encoding;
    EXPECT_EQ(driver.Error(), c.error);
    const std::vector<std::string> pool = JournalLines("dpiPool_create ");
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_NE(pool[0].find(std::string(" encoding=") + c.encoding + " nencoding=" + c.encoding + " "),
              std::string::npos)
        << pool[0];
  }
}

TEST_F(OracleDriver, WithoutClientLibrariesItIsInvalidAndHasNoDialect) {
  // This has to come before the driver is constructed, because the client library is looked for
  // while the context is created.
  fake::SetNoClient(true);
  TOracleDriver driver;
  ASSERT_NE(driver.Handle(), nullptr);
  EXPECT_FALSE(driver.Valid());
  EXPECT_EQ(driver.Error(),
            "Oracle Error: Function: dpiContext_createWithParams, Action: load library, Message: DPI-1047: Cannot "
            "locate a 64-bit Oracle Client library: \"libclntsh.so: cannot open shared object file: No such file or "
            "directory\"");
  // The syntax pointer is still set; what is missing is its content. Callers therefore have to
  // look at the fields, here a zero quote character and null templates, and not at the pointer.
  ASSERT_NE(driver.Syntax(), nullptr);
  const TDriverSyntax& syntax = *driver.Syntax();
  EXPECT_EQ(syntax.QuotedChar, 0);
  EXPECT_EQ(syntax.WhereLimit, nullptr);
  EXPECT_EQ(syntax.Table.Create, nullptr);
  EXPECT_TRUE(JournalLines("dpiPool_create").empty());

  // A transaction on it fails with a text instead of touching a pool.
  TOracleTransactionHandle transaction(driver);
  EXPECT_EQ(Exports().StartTransaction(transaction.Handle()), 0);
  EXPECT_NE(transaction.Error().find("no session pool"), std::string::npos) << transaction.Error();
}

// Here the context was created and only the pool was refused. Compared with the test above, this
// shows that the dialect depends on the client library having loaded, not on a successful logon.
TEST_F(OracleDriver, APoolThatCannotLogOnIsInvalidButKeepsItsDialect) {
  TOracleSettings settings;
  settings.Password = u"";
  TOracleDriver driver(settings);
  EXPECT_FALSE(driver.Valid());
  EXPECT_EQ(driver.Error(),
            "Oracle Error: Function: dpiPool_create, Action: fake, Message: ORA-01017: invalid username/password; "
            "logon denied");
  ASSERT_NE(driver.Syntax(), nullptr);
  EXPECT_EQ(driver.Syntax()->QuotedChar, u'"');
}

using OracleTransactions = TOracleTest;

TEST_F(OracleTransactions, EachBranchHasItsOwnIdentifierOnItsOwnSession) {
  TOracleDriver driver;
  TOracleTransactionHandle first(driver);
  TOracleTransactionHandle second(driver);
  // Both transactions already exist, so the journal from here on holds only what the two starts
  // do.
  fake::ClearJournal();
  const int32_t a = Exports().StartTransaction(first.Handle());
  const int32_t b = Exports().StartTransaction(second.Handle());
  // A start returns the positive branch number, or 0 on failure. The numbers are compared relative
  // to each other because earlier tests in the same process may have used some.
  ASSERT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(first.Error(), "");

  const std::vector<std::string> begins = JournalLines("dpiConn_tpcBegin ");
  ASSERT_EQ(begins.size(), 2u);
  // The groups are the session, the branch number and the token. In
  // "gtrid=kzt-7.0123456789abcdef.42" the number is 7 and the token is "0123456789abcdef.42". The
  // number must equal the value the start returned, while the token is shared by both branches.
  const std::regex shape("dpiConn_tpcBegin session=(\\d+) format=1000 gtrid=kzt-(\\d+)\\.([0-9a-f]{16}\\.\\d+) "
                         "bqual=kzbq timeout=60 flags=1");
  std::smatch one, two;
  ASSERT_TRUE(std::regex_match(begins[0], one, shape)) << begins[0];
  ASSERT_TRUE(std::regex_match(begins[1], two, shape)) << begins[1];
  EXPECT_NE(one[1], two[1]) << "two sessions";
  EXPECT_EQ(one[2], std::to_string(a));
  EXPECT_EQ(two[2], std::to_string(b));
  EXPECT_EQ(one[3], two[3]) << "one token per library load";
}

// Phase 2 chooses its call by what went before: without a prepare it commits in one phase, after a
// prepare that needs a commit it sends the second phase, and after a prepare with nothing to
// commit it succeeds without calling the client at all.
TEST_F(OracleTransactions, OnePhaseTwoPhaseAndRollbackCallTheClientAsTheyShould) {
  const struct {
    const char* name;
    bool phase1;
    bool commitNeeded;
    bool rollback;
    std::vector<std::string> calls;  // journal verbs after the begin
  } cases[] = {
      {"one storage commits in one phase", false, true, false, {"dpiConn_tpcCommit onePhase=1"}},
      {"two phases", true, true, false, {"dpiConn_tpcPrepare", "dpiConn_tpcCommit onePhase=0"}},
      {"a prepare with nothing to commit ends the branch", true, false, false, {"dpiConn_tpcPrepare"}},
      {"rollback after the prepare", true, true, true, {"dpiConn_tpcPrepare", "dpiConn_tpcRollback"}},
      {"rollback of an active branch", false, true, true, {"dpiConn_tpcRollback"}},
  };
  for (const auto& c : cases) {
    fake::Reset();
    fake::SetCommitNeeded(c.commitNeeded);
    TOracleDriver driver;
    {
      TOracleTransactionHandle transaction(driver);
      ASSERT_GT(Exports().StartTransaction(transaction.Handle()), 0) << c.name;
      // This drops the begin, so the expected lists start with the first call that ends the
      // branch.
      fake::ClearJournal();
      if (c.phase1) {
        EXPECT_TRUE(Exports().CommitTransactionPhase1(transaction.Handle())) << c.name;
      }
      const bool ended = c.rollback ? Exports().RollbackTransaction(transaction.Handle())
                                    : Exports().CommitTransactionPhase2(transaction.Handle());
      EXPECT_TRUE(ended) << c.name;
      // The count is taken while the transaction object still exists, so the branch must have been
      // closed by the call and not by the destructor.
      EXPECT_EQ(fake::Counts().OpenBranches, 0) << c.name;
    }
    std::vector<std::string> calls;
    // The journal is read after the transaction was freed but while the driver is alive, so a
    // superfluous rollback on freeing would show up as an extra call.
    for (const std::string& line : fake::Journal()) {
      if (line.rfind("dpiConn_tpc", 0) != 0) continue;
      // A line is cut down to its verb plus the phase, dropping the session: "dpiConn_tpcCommit
      // session=3 onePhase=1" becomes "dpiConn_tpcCommit onePhase=1". Everything from the phase
      // onwards is kept, so it has to be the last field.
      std::string verb = line.substr(0, line.find(' '));
      if (const std::size_t phase = line.find(" onePhase="); phase != std::string::npos) verb += line.substr(phase);
      calls.push_back(verb);
    }
    EXPECT_EQ(calls, c.calls) << c.name << ": nothing more, also not when the transaction is freed";
  }
}

// The rollback needs the session the branch was started on, so it has to precede the release.
// Exactly two lines are expected because the driver, and with it the pool, outlives the scope.
TEST_F(OracleTransactions, FreeingAnOpenBranchRollsItBackBeforeTheSessionGoesBack) {
  TOracleDriver driver;
  {
    TOracleTransactionHandle transaction(driver);
    ASSERT_GT(Exports().StartTransaction(transaction.Handle()), 0);
    EXPECT_EQ(fake::Counts().OpenBranches, 1);
    fake::ClearJournal();
  }
  const std::vector<std::string> journal = fake::Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].rfind("dpiConn_tpcRollback ", 0), 0u) << journal[0];
  EXPECT_EQ(journal[1].rfind("dpiConn_release ", 0), 0u) << journal[1];
  EXPECT_EQ(fake::Counts().OpenBranches, 0);
  EXPECT_EQ(fake::Counts().SessionsInUse, 0);
}

// One transaction object goes through all the failures in turn, so each step depends on the state
// the previous one left. A failed begin leaves it usable for another start.
TEST_F(OracleTransactions, FailuresGiveTheClientErrorAndAStartClearsIt) {
  TOracleDriver driver;
  TOracleTransactionHandle transaction(driver);
  fake::FailNext("dpiConn_tpcBegin", {24757, "", "", "ORA-24757: duplicate transaction identifier"});
  EXPECT_EQ(Exports().StartTransaction(transaction.Handle()), 0);
  EXPECT_EQ(transaction.Error(),
            "Oracle Error: Function: dpiConn_tpcBegin, Action: fake, Message: ORA-24757: duplicate transaction "
            "identifier");

  ASSERT_GT(Exports().StartTransaction(transaction.Handle()), 0);
  EXPECT_EQ(transaction.Error(), "");
  // The export reports "no error" as a null pointer, not as an empty string.
  EXPECT_EQ(Exports().TransactionError(transaction.Handle()), nullptr);

  fake::FailNext("dpiConn_tpcPrepare", {2091, "", "", "ORA-02091: transaction rolled back"});
  EXPECT_FALSE(Exports().CommitTransactionPhase1(transaction.Handle()));
  EXPECT_NE(transaction.Error().find("ORA-02091"), std::string::npos);

  fake::FailNext("dpiConn_tpcRollback", {3113, "", "", "ORA-03113: end-of-file on communication channel"});
  // The rollback reaches the client and brings back its new error, which shows that the failed
  // prepare did not end the branch.
  EXPECT_FALSE(Exports().RollbackTransaction(transaction.Handle()));
  EXPECT_NE(transaction.Error().find("ORA-03113"), std::string::npos);
  // The failed end still ends it: nothing is rolled back again later.
  fake::ClearJournal();
  // With no branch left, phase 2 returns false on its own; the prefix covers prepare, commit and
  // rollback alike.
  EXPECT_FALSE(Exports().CommitTransactionPhase2(transaction.Handle()));
  EXPECT_TRUE(JournalLines("dpiConn_tpc").empty());
}

TEST_F(OracleTransactions, ASessionThatCannotBeAcquiredFailsTheStartWithItsText) {
  TOracleDriver driver;
  // The failure is set after the driver was built, since the driver's own probe also acquires a
  // session and would use it up.
  fake::FailNext("dpiPool_acquireConnection", {12520, "", "", "ORA-12520: TNS:listener could not find handler"});
  TOracleTransactionHandle transaction(driver);
  // The session is acquired when the transaction is created, not when it is started. A failure
  // there still yields a handle, which carries the text; the start then returns 0 and keeps that
  // text.
  ASSERT_NE(transaction.Handle(), nullptr);
  EXPECT_NE(transaction.Error().find("ORA-12520"), std::string::npos) << transaction.Error();
  EXPECT_EQ(Exports().StartTransaction(transaction.Handle()), 0);
  EXPECT_NE(transaction.Error().find("ORA-12520"), std::string::npos) << transaction.Error();
}

TEST_F(OracleTransactions, WithPoolSizeOneASecondTransactionWaitsForTheFirstToBeFreed) {
  TOracleSettings settings;
  settings.PoolSize = 1;
  TOracleDriver driver(settings);
  // Held by pointer so that it can be freed in the middle of the test, while the other thread is
  // waiting.
  auto first = std::make_unique<TOracleTransactionHandle>(driver);
  std::atomic<bool> acquired{false};
  std::thread second([&] {
    // The thread blocks in this constructor until the only session is returned, so the flag below
    // is set only afterwards.
    TOracleTransactionHandle waiting(driver);
    acquired = true;
    EXPECT_GT(Exports().StartTransaction(waiting.Handle()), 0);
    EXPECT_TRUE(Exports().CommitTransactionPhase2(waiting.Handle()));
  });
  // Waiting until the fake counts a blocked acquisition gives the next check its meaning;
  // otherwise the flag could be false merely because the thread had not got that far.
  ASSERT_TRUE(Eventually([] { return fake::Counts().WaitingAcquisitions == 1; }));
  EXPECT_FALSE(acquired);
  first.reset();
  EXPECT_TRUE(Eventually([&] { return acquired.load(); }));
  // Joining also means that the second transaction has been destroyed, so its session is back
  // before the count is read.
  second.join();
  EXPECT_EQ(fake::Counts().SessionsInUse, 0);
}

TEST_F(OracleTransactions, TheFirstBranchOfALoadIsNumberOneAndTokensDifferBetweenLoads) {
  std::vector<std::string> gtrids;
  for (int run = 0; run < 2; ++run) {
    // The child is this same executable, started afresh so that its numbering begins again. The
    // path uses this process's id because popen goes through a shell, where /proc/self/exe would
    // name the shell.
    const std::string command = std::string(kXidChildVariable) + "=1 /proc/" + std::to_string(::getpid()) + "/exe";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, child) != nullptr;
    // The child is closed and reaped before the read result is asserted, so a child that printed
    // nothing does not stay behind.
    EXPECT_EQ(::pclose(child), 0);
    ASSERT_TRUE(read);
    gtrids.emplace_back(line);
    while (!gtrids.back().empty() && gtrids.back().back() == '\n') gtrids.back().pop_back();
  }
  // The whole text has to match, which is why the newline was stripped above. Both runs must show
  // number 1, so only the token can make the two identifiers differ.
  const std::regex first("kzt-1\\.[0-9a-f]{16}\\.\\d+");
  EXPECT_TRUE(std::regex_match(gtrids[0], first)) << gtrids[0];
  EXPECT_TRUE(std::regex_match(gtrids[1], first)) << gtrids[1];
  EXPECT_NE(gtrids[0], gtrids[1]);
}

// Each export has its own failure value: null for handles, results and texts, 0 for a start, false
// for the ends, and an error variant for the sequence value. The two frees return nothing and just
// have to come back.
TEST_F(OracleTransactions, NilHandlesGiveFailureValues) {
  EXPECT_EQ(Exports().CreateDriver(u"x", nullptr, nullptr), nullptr);
  EXPECT_EQ(Exports().CreateTransaction(nullptr), nullptr);
  Exports().FreeTransaction(nullptr);
  Exports().FreeDriver(nullptr);
  EXPECT_EQ(Exports().StartTransaction(nullptr), 0);
  EXPECT_FALSE(Exports().CommitTransactionPhase1(nullptr));
  EXPECT_FALSE(Exports().CommitTransactionPhase2(nullptr));
  EXPECT_FALSE(Exports().RollbackTransaction(nullptr));
  EXPECT_EQ(Exports().TransactionError(nullptr), nullptr);
  TDriverResult info{};
  EXPECT_EQ(Exports().ExecuteSQL(nullptr, u"select 1 from dual", nullptr, 0, &info), nullptr);
  EXPECT_EQ(Exports().NextSequenceValue(nullptr, u"S").VType, varError);
}

}  // namespace

// Returns true when the process is an ordinary test run. Otherwise it does not return: it prints
// the identifier and ends the process with 0, or with 1 if no branch could be started or found in
// the journal.
bool RunXidChildWhenAsked() {
  if (!std::getenv(kXidChildVariable)) return true;
  int code = 1;
  {
    // The scope closes before the exit below, which runs no destructors, so the open branch, its
    // session and the pool are given back first.
    TOracleDriver driver;
    TOracleTransactionHandle transaction(driver);
    if (Exports().StartTransaction(transaction.Handle()) > 0) {
      const std::vector<std::string> begins = JournalLines("dpiConn_tpcBegin ");
      if (!begins.empty()) {
        std::printf("%s\n", GtridOf(begins.front()).c_str());
        code = 0;
      }
    }
  }
  // The immediate exit does not flush stdio, and output to a pipe is buffered, so without this the
  // parent would read nothing.
  std::fflush(stdout);
  std::error_code ignored;
  // Removed explicitly because the exit below skips static destructors and exit handlers. The
  // error_code overload keeps a failed removal from throwing and changing the exit code.
  std::filesystem::remove_all(kz::testing::PrivateTestRoot(), ignored);
  ::_exit(code);
}

}  // namespace kz::oracle_test
