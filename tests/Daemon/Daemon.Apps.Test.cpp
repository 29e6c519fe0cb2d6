// App runs end to end in this process: a started server object on an
// embedded system database initialised as the run script does it, its
// socket front on 127.0.0.1, and the stand-in command runner, which logs
// back in over the native port with the one-time secret of its token and
// leaves its arguments and the outcome of that login beside its argument
// file or in the exchange folder. Before the tests, root registers the
// users john and mary and the app "hello"; john holds "x" on it, mary
// holds "w" on the app class as a whole. The configuration adds two read
// entries for the runner.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Common.Attributes.h"
#include "Common.DateUtils.h"
#include "Common.Environment.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.ProcessCommunication.h"
#include "Common.Security.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "DaemonHarness.h"
#include "InProcessServer.h"
#include "Server.LoginSecrets.h"
#include "Server.Session.h"
#include "Server.Socket.ServerConnection.h"
#include "Server.Socket.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FileText;
using testing::TInProcessServer;
using testing::TNativeConnection;
using testing::WaitFor;

constexpr const char* kRootPassword = "Root-Secret-4";
constexpr const char* kJohnPassword = "John-Secret-7";
constexpr const char* kJohnID = "10A00000000000000000000000000001";
constexpr const char* kMaryPassword = "Mary-Secret-3";
constexpr const char* kMaryID = "3A2B0000000000000000000000000001";
constexpr const char* kHelloID = "A0000000000000000000000000000E11";
constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
const std::string kRunner = KZ_TEST_COMMAND_RUNNER;

std::string Quoted(const std::string& value) { return "\"" + value + "\""; }

// The arguments a runner recorded, each ended by a NUL byte.
std::vector<std::string> RecordedArguments(const std::string& path) {
  std::vector<std::string> arguments = SplitString(FileText(path), '\0');
  if (!arguments.empty() && arguments.back().empty()) arguments.pop_back();
  return arguments;
}

// The fields of the login token a runner was given (its quoted argument):
// GUID, user name, secret, time.
std::vector<std::string> TokenFields(const std::string& quotedToken) {
  return SplitString(DecryptPassword(quotedToken.substr(1, quotedToken.size() - 2)), '#');
}

// The files in the server's temporary folder whose names end so.
std::set<std::string> TemporaryFilesEndingWith(const std::string& suffix) {
  std::set<std::string> paths;
  for (const auto& entry : fs::directory_iterator(Environment().TemporaryDir())) {
    const std::string path = entry.path().string();
    if (entry.is_regular_file() && path.ends_with(suffix)) paths.insert(path);
  }
  return paths;
}

// The runner processes that are children of this test program, zombies
// included. The kernel keeps the first 15 bytes of a program's name.
std::vector<pid_t> RunnerChildren() {
  const std::string name = fs::path(kRunner).filename().string().substr(0, 15);
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string process = entry.path().filename().string();
    if (process.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = FileText(entry.path().string() + "/stat");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::vector<std::string> rest = SplitString(stat.substr(close + 2), ' ');
    if (stat.substr(open + 1, close - open - 1) == name && rest.size() > 1 && std::stoi(rest[1]) == ::getpid())
      pids.push_back(std::stoi(stat.substr(0, open)));
  }
  return pids;
}

// Reaps every runner child once it has ended; one still running after the
// bound is killed by its pid. Returns the pids that had to be killed.
std::vector<pid_t> EndRunners() {
  std::vector<pid_t> killed;
  for (const pid_t pid : RunnerChildren()) {
    if (testing::ExitStatus(pid, 10s) != -1) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    killed.push_back(pid);
  }
  return killed;
}

class DaemonApps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fSystem = new testing::TInProcessSystem("daemon-apps", kRootPassword, {{"CommandReadAccess", "a;b"}});
    fServer = &fSystem->Server();
    // The runner logs in over the native port: the front of this server.
    InstallServerRequestMappings();
    fFront = new TKzSocketServer(fServer->Server());
    fFront->Start();
    fSavedCommandPath = Environment().CommandPath();
    Environment().SetCommandPath(kRunner);
    fSavedLevels = TLog::LogLevel();
    fSavedBuffered = TLog::LogBuffered();
    TLog::SetLogLevel({TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo});
    TLog::SetLogBuffered(false);

    const Ref<IServerSession> root = fServer->Root();
    const Ref<IServiceCreatorNew> services = root->Service()->New();
    for (const auto& [id, name, password] :
         {std::tuple{kJohnID, "john", kJohnPassword}, {kMaryID, "mary", kMaryPassword}}) {
      root->GranteeAdd(id, name, name, "", true, 1, "", "", "", "", 0);
      services->GranteeService()->GranteeResetPassword(id, CryptPassword(password));
    }
    const Ref<IDataClass> apps = fServer->Class("SYS$APP");
    root->DocumentAdd(root->AcquireTransaction(), apps, kHelloID, ParametersFromArray({{"NAME", Variant("hello")}}),
                      nullptr, true, nullptr);
    root->RightsOnObjectGrant(apps, kHelloID, kJohnID, "john:x");
    root->RightsOnObjectGrant(apps, kWhole, kMaryID, "mary:w");
  }
  static void TearDownTestSuite() {
    TLog::SetLogLevel(fSavedLevels);
    TLog::SetLogBuffered(fSavedBuffered);
    Environment().SetCommandPath(fSavedCommandPath);
    if (fFront) fFront->Stop();
    delete fFront;
    fFront = nullptr;
    fServer = nullptr;
    delete fSystem;
    fSystem = nullptr;
  }
  void SetUp() override {
    fConnections = std::make_unique<testing::TInProcessConnections>(fServer->Server());
    fJohnConnection = fConnections->LoggedIn("john", kJohnPassword, "john-PC");
    fJohn = fJohnConnection->GetSession();
    ASSERT_TRUE(fJohn);
  }
  void TearDown() override {
    LoginSecrets().SetClock({});
    fJohn = nullptr;
    testing::TInProcessConnections::Send(*fJohnConnection, TRequests::Grantee::Logout, 0, {});
    fJohnConnection = nullptr;
    fConnections.reset();
    EXPECT_EQ(EndRunners(), std::vector<pid_t>{}) << "runners outlived the test";
  }

  TServerSession& John() { return dynamic_cast<TServerSession&>(*fJohn); }

  // Whether `user` logs in over the native port with `secret` as the
  // password; a login that succeeds is ended again.
  static bool LogsIn(const std::string& user, const std::string& secret) {
    TNativeConnection connection(fSystem->Ports().Native, "tester-PC");
    const auto login = connection.Login(user, secret, {{"loginNoData", Variant(true)}});
    const bool loggedIn = testing::LoggedIn(*login);
    if (loggedIn) connection.Post(TRequests::Grantee::Logout);
    return loggedIn;
  }

  // The switches every run of `user` is started with, the token as given.
  static std::vector<std::string> ServerSwitches(const std::string& token, const std::string& langs,
                                                 const std::string& user) {
    const std::string temporary = Environment().TemporaryDir(), cache = Environment().CacheRootDir();
    std::string runnerTemporary = temporary;
    ReplaceAll(runnerTemporary, Environment().ApplicationName(), "korvella.command");
    std::vector<std::string> switches = {"-host", "127.0.0.1:" + std::to_string(fSystem->Ports().Native), "-logintoken",
                                         token};
    if (!langs.empty()) switches.insert(switches.end(), {"-langs", Quoted(langs)});
    for (const std::string& entry :
         {temporary + "*", runnerTemporary + "*", cache + "*", std::string("a"), std::string("b")})
      switches.insert(switches.end(), {"-allow-fs-read", Quoted(entry)});
    for (const std::string& entry : {temporary + "*", runnerTemporary + "*", cache + user + "/*"})
      switches.insert(switches.end(), {"-allow-fs-write", Quoted(entry)});
    return switches;
  }

  // What a one-shot run of "hello" left once its runner has tried to log
  // in: the argument file, the arguments the runner received and the
  // outcome of its login.
  struct TOneShot {
    std::string ArgsFile;
    std::vector<std::string> Arguments;
    std::string Login;
  };
  TOneShot RunOnce(const std::string& args) {
    const std::set<std::string> before = TemporaryFilesEndingWith(".args");
    std::string result = "kept", meta = "kept";
    fJohn->AppRun("", "hello", args, "", false, result, meta);
    EXPECT_EQ(result, "kept");
    EXPECT_EQ(meta, "kept");
    TOneShot run;
    EXPECT_TRUE(WaitFor([&] {
      for (const std::string& path : TemporaryFilesEndingWith(".args"))
        if (!before.count(path)) run.ArgsFile = path;
      return !run.ArgsFile.empty() && fs::exists(run.ArgsFile + ".login");
    })) << "no runner logged in";
    if (run.ArgsFile.empty()) return run;
    run.Arguments = RecordedArguments(run.ArgsFile + ".argv");
    run.Login = FileText(run.ArgsFile + ".login");
    return run;
  }

  // A waiting run of "hello" by ID; its result and meta data (the worker's
  // pid).
  std::pair<std::string, std::string> RunWaiting(const std::string& args, const std::string& langs = "") {
    std::string result, meta;
    fJohn->AppRun(kHelloID, "hello", args, langs, true, result, meta);
    return {result, meta};
  }
  pid_t WorkerPid() {
    TProcessCommunicator* channel = John().GetProcessCommunicator();
    return channel ? channel->GetProcessId() : 0;
  }

  static inline testing::TInProcessSystem* fSystem = nullptr;
  static inline TInProcessServer* fServer = nullptr;  // fSystem's
  static inline TKzSocketServer* fFront = nullptr;
  static inline std::string fSavedCommandPath;
  static inline TLogLevels fSavedLevels;
  static inline bool fSavedBuffered = false;

  std::unique_ptr<testing::TInProcessConnections> fConnections;
  Ref<TKzSocketServerConnection> fJohnConnection;
  Ref<IServerSession> fJohn;
};

TEST_F(DaemonApps, OneShotRunStartsTheRunnerThatLogsInOnceAsTheUser) {
  const std::string text = "args text \xC3\xA9\xE2\x82\xAC";
  const TOneShot run = RunOnce(text);
  ASSERT_FALSE(run.ArgsFile.empty());
  EXPECT_EQ(run.Login, "ok");

  ASSERT_GT(run.Arguments.size(), 4u);
  const std::string& token = run.Arguments[3];
  std::vector<std::string> expected = ServerSwitches(token, "", "john");
  expected.insert(expected.end(), {"-app", Quoted("hello"), "-in", Quoted(run.ArgsFile)});
  EXPECT_EQ(run.Arguments, expected);
  ASSERT_TRUE(token.size() > 2 && token.front() == '"' && token.back() == '"') << token;
  const std::vector<std::string> fields = TokenFields(token);
  ASSERT_EQ(fields.size(), 4u) << "GUID#user#secret#time";
  EXPECT_EQ(fields[1], "john");
  EXPECT_NE(fields[2], kJohnPassword);
  EXPECT_FALSE(LogsIn("john", fields[2])) << "the runner used the secret up";

  EXPECT_EQ(FileText(run.ArgsFile), text) << "UTF-8 without a byte-order mark";
  struct stat info {};
  ASSERT_EQ(::stat(run.ArgsFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The runner leaves these tokens unused, so the test is their first user.
TEST_F(DaemonApps, LoginSecretCountsOnceForItsOwnUserWithinItsLifetime) {
  // The secrets are made between these two instants, which a slow build may
  // set seconds apart: the clock below is set from the one that keeps each
  // expectation true whenever within them the secret was made.
  const auto before = std::chrono::steady_clock::now();
  const TOneShot first = RunOnce("no-login"), second = RunOnce("no-login");
  const auto after = std::chrono::steady_clock::now();
  ASSERT_EQ(first.Login, "skipped");
  ASSERT_EQ(second.Login, "skipped");
  const std::string secret = TokenFields(first.Arguments.at(3)).at(2);
  const std::string expiring = TokenFields(second.Arguments.at(3)).at(2);

  EXPECT_FALSE(LogsIn("mary", secret)) << "another user's secret";
  LoginSecrets().SetClock([before] { return before + 59s; });
  EXPECT_TRUE(LogsIn("john", secret)) << "within the lifetime of 60 s";
  EXPECT_FALSE(LogsIn("john", secret)) << "used a second time";
  LoginSecrets().SetClock([after] { return after + 61s; });
  EXPECT_FALSE(LogsIn("john", expiring)) << "past its lifetime";
}

TEST_F(DaemonApps, PasswordIsNeitherHandedToTheRunnerNorLoggedNorKept) {
  const TOneShot once = RunOnce("args");
  ASSERT_EQ(once.Login, "ok");
  EXPECT_EQ(RunWaiting("args").first, std::string("ran ") + kHelloID + " with args");
  const std::string workerArguments =
      FileText(Environment().TemporaryDir() + "runner-" + std::to_string(WorkerPid()) + ".argv");
  ASSERT_FALSE(workerArguments.empty());
  const std::string token = once.Arguments.at(3).substr(1, once.Arguments.at(3).size() - 2);
  const std::string secret = TokenFields(once.Arguments.at(3)).at(2);

  const TServerSession::TGranteeFields fields = John().GetGranteeFields();
  std::vector<std::string> kept = {
      fields.ID,       fields.Name,        fields.PasswordDigest, fields.DistinguishedName, fields.Label,
      fields.Computer, fields.ComputerUID, fields.Email,          fields.ApplicationType,   fields.Language};
  kept.insert(kept.end(), fields.MemberOfIDs.begin(), fields.MemberOfIDs.end());
  kept.insert(kept.end(), fields.MemberOfNames.begin(), fields.MemberOfNames.end());
  for (const std::string& field : kept) EXPECT_EQ(field.find(kJohnPassword), std::string::npos) << field;

  for (const std::string& text : {FileText(once.ArgsFile + ".argv"), workerArguments}) {
    EXPECT_EQ(text.find(kJohnPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(CryptPassword(kJohnPassword)), std::string::npos) << text;
  }
  Log()->Save();
  std::string logs;
  for (const auto& entry : fs::recursive_directory_iterator(Environment().LogDir()))
    if (entry.is_regular_file()) logs += FileText(entry.path().string());
  EXPECT_NE(logs.find("Run Korvella.Command as john "), std::string::npos) << "the runs were logged";
  EXPECT_NE(logs.find("Run Korvella.Command Worker as john "), std::string::npos) << "the runs were logged";
  for (const std::string& secretText : {std::string(kJohnPassword), token, secret})
    EXPECT_EQ(logs.find(secretText), std::string::npos) << secretText;
}

TEST_F(DaemonApps, WaitingRunsAnswerThroughOneWorkerThatLoggedIn) {
  const auto [result, meta] = RunWaiting("one", "de;en");
  EXPECT_EQ(result, std::string("ran ") + kHelloID + " with one");
  const pid_t pid = WorkerPid();
  ASSERT_NE(pid, 0);
  EXPECT_EQ(meta, std::to_string(pid));
  const std::string records = Environment().TemporaryDir() + "runner-" + std::to_string(pid);
  EXPECT_EQ(FileText(records + ".login"), "ok");

  const std::vector<std::string> arguments = RecordedArguments(records + ".argv");
  ASSERT_GT(arguments.size(), 6u);
  std::vector<std::string> expected = {"-apprunner", arguments[1]};
  const std::vector<std::string> switches = ServerSwitches(arguments[5], "de;en", "john");
  expected.insert(expected.end(), switches.begin(), switches.end());
  expected.insert(expected.end(), {"-exchangedir", Environment().TemporaryDir()});
  EXPECT_EQ(arguments, expected);
  EXPECT_EQ(arguments[1].size(), 32u) << "the channel's ID";
  EXPECT_EQ(TokenFields(arguments[5]).at(1), "john");

  EXPECT_EQ(RunWaiting("two"), std::pair(std::string("ran ") + kHelloID + " with two", std::to_string(pid)));
}

// Each change stamps a time after the worker started, through another
// session; john's next waiting run ends his worker and the channel starts
// another, which the run after keeps.
TEST_F(DaemonApps, ClassOrAppChangeRestartsTheWorkerForTheNextWaitingRun) {
  EXPECT_THROW(fJohn->ResetAppRunners(), EAccessDenied) << "john holds no \"w\" on the app class";
  const Ref<IServerSession> mary = fConnections->LoggedIn("mary", kMaryPassword, "mary-PC")->GetSession();
  const struct {
    const char* change;
    std::function<void()> stamp;
  } cases[] = {
      {"ResetAppRunners by root", [] { fServer->Root()->ResetAppRunners(); }},
      {"ResetAppRunners by a holder of \"w\" on the app class", [&] { mary->ResetAppRunners(); }},
      {"a class changed", [] { TServerSession::fClassesChangedAt = NowUtc(); }},
  };
  RunWaiting("start");
  pid_t pid = WorkerPid();
  for (const auto& c : cases) {
    const TDateTime startedAt = John().GetProcessCommunicator()->GetProcessRunAt();
    ASSERT_TRUE(WaitFor([&] { return NowUtc() > startedAt; }));
    c.stamp();
    const auto [result, meta] = RunWaiting("after");
    EXPECT_EQ(result, std::string("ran ") + kHelloID + " with after") << c.change;
    EXPECT_NE(meta, std::to_string(pid)) << c.change;
    EXPECT_NE(testing::ExitStatus(pid, 5s), -1) << c.change << ": the old worker ended";
    pid = WorkerPid();
    EXPECT_EQ(meta, std::to_string(pid)) << c.change;
    EXPECT_EQ(RunWaiting("again").second, std::to_string(pid)) << c.change;
  }
}

TEST_F(DaemonApps, WaitingRunsFromTwoThreadsOfOneSessionEachGetTheirAnswer) {
  std::pair<std::string, std::string> answers[2];
  std::string failures[2];
  {
    std::jthread threads[2];
    for (int i = 0; i < 2; ++i)
      threads[i] = std::jthread([&, i] {
        try {
          answers[i] = RunWaiting("thread " + std::to_string(i));
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(failures[i], "") << i;
    EXPECT_EQ(answers[i].first, std::string("ran ") + kHelloID + " with thread " + std::to_string(i));
    EXPECT_EQ(answers[i].second, std::to_string(WorkerPid())) << "one worker served both";
  }
}

TEST_F(DaemonApps, ErrorTextOfTheRunnerIsRaisedAndTheWorkerStays) {
  RunWaiting("start");
  const pid_t pid = WorkerPid();
  try {
    RunWaiting("fail:boom");
    FAIL() << "no error";
  } catch (const EBaseError& e) {
    FAIL() << "a structured error: " << e.what();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "boom");
  }
  EXPECT_EQ(RunWaiting("next").second, std::to_string(pid));
}

}  // namespace
}  // namespace kz
