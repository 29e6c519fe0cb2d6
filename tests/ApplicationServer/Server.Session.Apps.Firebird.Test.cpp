// The session's app runs over real sessions, real rights and the app table
// on embedded Firebird: the app is always resolved to its record, the
// right is checked on it, the one-shot runner's argument vector and
// argument file, the languages rule and the failures of a run nobody
// waits for. The runner itself is /bin/true here; the runner's own side is
// tested with the daemon.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Support/FakeSessionSecurity.h"
#include "../Support/PrivateTestRoots.h"
#include "../Support/ServiceOnFirebird.h"
#include "Common.Environment.h"
#include "Common.Log.h"
#include "Server.LoginSecrets.h"
#include "Server.Service.SecurityManagement.h"
#include "Server.Session.h"

namespace kz {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAppClass = "00000000000000000000000000000012";
constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
constexpr const char* kAlpha = "A1FA0000000000000000000000000001";
constexpr const char* kBeta = "BE7A0000000000000000000000000002";
constexpr const char* kJohn = "10B00000000000000000000000000001";
constexpr const char* kBob = "B0B00000000000000000000000000002";
constexpr const char* kMia = "0A1A0000000000000000000000000003";

// A real session whose log is a real log file of its own.
class TAppSession final : public TServerSession {
 public:
  TAppSession(const Ref<IkzServer>& server, int64_t id, Ref<ILog> log)
      : TServerSession(server, id), fFile(std::move(log)) {}
  Ref<ILog> GetLog() override { return fFile; }

 private:
  Ref<ILog> fFile;
};

class AppRunOnFirebirdTest : public testing::TEmbeddedFirebirdTest {
 protected:
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    if (HasFatalFailure()) return;
    Log();  // the log settings are read once, before the level set here
    fSavedLevel = TLog::LogLevel();
    TLog::SetLogLevel(TLogLevels({TLogLevel::llError, TLogLevel::llOperation}));
    fSavedCommand = Environment().CommandPath();
    Environment().SetCommandPath("/bin/true");
    fHarness = std::make_unique<testing::TServiceTestServer>(testing::EmbeddedFirebirdStorages(PathOf("")));
    fSystem = H().NewStorage("SYSTEM");
    H().Server().fStorages->Append(fSystem);
    TClassDefinition apps;
    apps.SetName("SYS$APP");
    testing::TServiceTestServer::AddField(apps, "ID", TDataClassField::DataType::dtFixString);
    testing::TServiceTestServer::AddField(apps, "NAME");
    TStringStream stream(apps.ToString());
    fApps = H().Classes().Add(kAppClass, "", "SYS$APP", "Apps", 0, &stream);
    H().Attach(fApps, fSystem);
    H().CreateRights(fSystem);
    for (const auto& [id, name] : {std::pair{kJohn, "john"}, {kBob, "bob"}, {kMia, "mia"}})
      H().Insert(fSystem, "SYS$GRANTEE", {{"ID", Variant(id)}, {"NAME", Variant(name)}});
    H().Insert(fSystem, "SYS$APP", {{"ID", Variant(kAlpha)}, {"NAME", Variant("alpha")}});
    H().Insert(fSystem, "SYS$APP", {{"ID", Variant(kBeta)}, {"NAME", Variant("beta")}});
    Grant(kAlpha, kJohn, "john:x");
    Grant(kWhole, kMia, "mia:w");
    fLogFolder = PathOf("logs/");
    std::filesystem::create_directories(fLogFolder);
    fLog = kz::New<TLog>("apps", fLogFolder, "korvella.test");
    RemoveLeftoverAppArgsFiles();
  }
  void TearDown() override {
    // The threads of runs nobody waits for hold their sessions until done.
    for (const Ref<TAppSession>& session : fSessions)
      for (int attempt = 0; attempt < 200 && session->GetRefCount() > 1; ++attempt) std::this_thread::sleep_for(25ms);
    fSessions.clear();
    fLog = nullptr;
    if (fHarness) fHarness->Close();
    fHarness.reset();
    Environment().SetCommandPath(fSavedCommand);
    TLog::SetLogLevel(fSavedLevel);
    RemoveLeftoverAppArgsFiles();
    TTempFolderTest::TearDown();
  }
  testing::TServiceTestServer& H() { return *fHarness; }

  void Grant(const std::string& object, const std::string& granteeID, const std::string& acl) {
    New<TSecurityManagementService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()))
        ->RightsOnObjectGrant(H().Root()->AcquireTransaction(), fApps, object, granteeID, acl);
  }
  Ref<TAppSession> Session(const std::string& id, const std::string& name) {
    fSessions.push_back(testing::LoggedIn(
        kz::New<TAppSession>(H().ServerRef(), 70 + int64_t(fSessions.size()), Ref<ILog>(fLog.get())), id, name));
    return fSessions.back();
  }
  std::string LogText() {
    fLog->Save();
    std::ifstream file(TLog::LogFileName(fLogFolder, "korvella.test", "apps"));
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // The session log's text once a line holding `wanted` is in it (or after
  // five seconds): a run nobody waits for logs from a thread of its own.
  std::string LogOnceItHolds(const std::string& wanted) {
    std::string text = LogText();
    for (int attempt = 0; attempt < 100 && text.find(wanted) == std::string::npos; ++attempt) {
      std::this_thread::sleep_for(50ms);
      text = LogText();
    }
    return text;
  }
  static std::vector<std::filesystem::path> ArgsFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(Environment().TemporaryDir()))
      if (entry.path().extension() == ".args") files.push_back(entry.path());
    return files;
  }
  static std::string ErrorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return {};
  }

  std::unique_ptr<testing::TServiceTestServer> fHarness;
  Ref<IStorage> fSystem;
  Ref<IDataClass> fApps;
  std::vector<Ref<TAppSession>> fSessions;
  std::string fLogFolder;
  Ref<TLog> fLog;
  TLogLevels fSavedLevel;
  std::string fSavedCommand;
};

// The one-shot run's vector as the session logs it (the token masked), and
// its argument file: the text as UTF-8 without a byte-order mark, for its
// owner only. The name after "-app" is the record's, whatever the client
// sent with the ID.
TEST_F(AppRunOnFirebirdTest, AOneShotRunLogsItsVectorAndWritesAPrivateArgumentFile) {
  H().Server().fConfiguration->fCommandReadAccess = "/srv/a*;/srv/b*";
  H().Server().fConfiguration->fCommandWriteAccess = "/srv/out/*";
  const Ref<TAppSession> john = Session(kJohn, "john");
  const std::size_t secrets = LoginSecrets().Count();
  std::string result = "untouched", meta = "untouched";
  john->AppRun(kAlpha, "beta", "Grüße, args", "", false, result, meta);
  EXPECT_EQ(result, "untouched");

  const TKzEnvironment& environment = Environment();
  const std::string temporary = environment.TemporaryDir();
  const std::string runner = [&] {
    std::string text = temporary;
    for (std::size_t at; (at = text.find(environment.ApplicationName())) != std::string::npos;)
      text.replace(at, environment.ApplicationName().size(), "korvella.command");
    return text;
  }();
  const std::string text = LogOnceItHolds("Run Korvella.Command as john");
  const std::vector<std::filesystem::path> files = ArgsFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string expected = fmt::format(
      "Run Korvella.Command as john -host 127.0.0.1:8090 -logintoken ****** "
      "-allow-fs-read \"{0}*\" -allow-fs-read \"{1}*\" -allow-fs-read \"{2}*\" "
      "-allow-fs-read \"/srv/a*\" -allow-fs-read \"/srv/b*\" "
      "-allow-fs-write \"{0}*\" -allow-fs-write \"{1}*\" -allow-fs-write \"{2}john/*\" "
      "-allow-fs-write \"/srv/out/*\" -app \"alpha\" -in \"{3}\"",
      temporary, runner, environment.CacheRootDir(), files[0].string());
  EXPECT_NE(text.find(expected + "\n"), std::string::npos) << text << "\nexpected: " << expected;
  EXPECT_EQ(text.find("-langs"), std::string::npos);
  EXPECT_EQ(LoginSecrets().Count(), secrets + 1) << "one secret for the run";

  std::ifstream in(files[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "Grüße, args");
  struct stat info {};
  ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  john->AppRun("", "alpha", "", "de, en", false, result, meta);
  EXPECT_NE(LogOnceItHolds("-langs \"de, en\"").find("-logintoken ****** -langs \"de, en\" -allow-fs-read"),
            std::string::npos);
}

// The app is found by its name or its ID, or the run is refused; the right
// is checked on the app's record; a languages text that could end its
// quotes is refused before a secret is made or a file written.
TEST_F(AppRunOnFirebirdTest, RunsAreRefusedBeforeAnythingStarts) {
  const Ref<TAppSession> john = Session(kJohn, "john");
  const Ref<TAppSession> bob = Session(kBob, "bob");
  const std::size_t secrets = LoginSecrets().Count();
  std::string result, meta;
  const struct {
    const char* what;
    Ref<TAppSession> session;
    std::string id, name, langs;
    std::string error;
  } cases[] = {
      {"unknown name", john, "", "gamma", "", "Cannot run app gamma because it does not exist."},
      {"unknown ID", john, "0000000000000000000000000000DEAD", "alpha", "",
       "Cannot run app 0000000000000000000000000000DEAD because it does not exist."},
      {"no right on that app", john, kBeta, "alpha", "", "You do not have '"},
      {"no right at all", bob, "", "alpha", "", "You do not have '"},
      {"quotes in the languages", john, kAlpha, "alpha", "en\" \"-allow-fs-write\" \"/*",
       "Languages text contains characters that are not allowed"},
      {"a control character", john, kAlpha, "alpha", "en\n-x", "Languages text contains characters that are not allowed"},
  };
  for (const auto& c : cases)
    for (const bool wait : {false, true})
      EXPECT_EQ(ErrorOf([&] { c.session->AppRun(c.id, c.name, "", c.langs, wait, result, meta); }).substr(0, c.error.size()),
                c.error)
          << c.what << (wait ? " waiting" : "");
  EXPECT_TRUE(ArgsFiles().empty());
  EXPECT_EQ(LoginSecrets().Count(), secrets);
  EXPECT_EQ(LogText().find("Run Korvella.Command"), std::string::npos);
}

// Without a runner a waiting run raises; one nobody waits for leaves its
// error in the session log.
TEST_F(AppRunOnFirebirdTest, AMissingRunnerRaisesOrIsLogged) {
  Environment().SetCommandPath("");
  const Ref<TAppSession> john = Session(kJohn, "john");
  std::string result, meta;
  EXPECT_EQ(ErrorOf([&] { john->AppRun(kAlpha, "", "", "", true, result, meta); }),
            "Server does not have installed Korvella Command!");
  john->AppRun(kAlpha, "", "", "", false, result, meta);
  EXPECT_NE(LogOnceItHolds("Server does not have installed Korvella Command!")
                .find("Server does not have installed Korvella Command!"),
            std::string::npos);
}

// Resetting restarts every session's worker: only with "w" on the app
// class as a whole.
TEST_F(AppRunOnFirebirdTest, ResettingTheRunnersNeedsTheChangeRightOnTheAppClass) {
  TServerSession::fAppsChangedAt.store(0);
  EXPECT_EQ(ErrorOf([&] { Session(kJohn, "john")->ResetAppRunners(); }).substr(0, 17), "You do not have '");
  EXPECT_EQ(TServerSession::fAppsChangedAt.load(), 0);
  Session(kMia, "mia")->ResetAppRunners();
  EXPECT_GT(TServerSession::fAppsChangedAt.load(), 0);
}

// The registry: one use, for its own name (ignoring case), while it lives.
TEST(LoginSecretsTest, ASecretCountsOnceForItsNameWhileItLives) {
  TLoginSecrets secrets;
  auto now = std::chrono::steady_clock::now();
  secrets.SetClock([&now] { return now; });
  const std::string secret = secrets.Issue("John", 60s);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(secrets.Issue("John", 60s), secret);
  EXPECT_FALSE(secrets.Consume("mary", secret));
  EXPECT_FALSE(secrets.Consume("john", secret.substr(1)));
  EXPECT_TRUE(secrets.Consume("john", secret));
  EXPECT_FALSE(secrets.Consume("john", secret));
  const std::string later = secrets.Issue("john", 60s);
  now += 60s;
  EXPECT_FALSE(secrets.Consume("john", later));
  EXPECT_EQ(secrets.Count(), 0u);
}

TEST(LoginSecretsTest, OnlyLoopbackAddressesAreTheRunnersHost) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},   {"127.1.2.3", true}, {"::1", true},         {"[::1]", true},
               {"::ffff:127.0.0.1", true}, {"10.0.0.5", false}, {"128.0.0.1", false}, {"::2", false},
               {"", false},          {"localhost", false}, {"::ffff:10.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
}

}  // namespace
}  // namespace kz
