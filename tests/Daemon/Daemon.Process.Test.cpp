// The built program run as real processes: each test installs it in a
// private folder (so its configuration files, pid file and daemon.log are
// the test's own) and talks to it over real sockets on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../Support/TestFolder.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "DaemonHarness.h"
#include "LoopbackPorts.h"

// Installs the server program, starts it with various command lines and checks what can be seen
// from outside: exit status, printed output, listening ports, /proc entries, the pid file and the
// daemon log. A test first writes an instance's configuration if it needs one. Commands that end
// by themselves go through RunToEnd, while a process that stays up is spawned with Start, awaited
// with WaitUntil, signalled and then collected with ExitStatus. Waiting is done by polling against
// a deadline, so a process that hangs turns into a failed expectation. Pids of spawned children
// gather in fStarted, from which TearDown kills those still running.
extern char** environ;

namespace kz {
namespace {

using testing::Accepts;
using testing::FreePort;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` has passed.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  // The steady clock is immune to changes of the system time. The deadline is looked at only after
  // a failed check, so the condition is evaluated at least once, and a slow condition can overrun
  // the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool Alive(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the pid exists and may be signalled.
  if (::kill(pid, 0) != 0) return false;
  // A zombie no longer runs, whoever is left to reap it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may itself contain ')', so the last one counts. In
  // "123 (sleep) S 1" it is at index 10 and the state letter at 12. If the process vanished in
  // between, the text is empty and the answer is false.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Fixture with a private bin/ for the program and its configurations and a private root/ for what
// it writes at run time. Helpers derive every path from these two, so tests do not share files.
class DaemonProcess : public testing_support::TTempFolderTest {
 protected:
  void SetUp() override {
    TTempFolderTest::SetUp();
    fBin = PathOf("bin/");
    fs::create_directories(fBin);
    fProgram = fBin + "korvella.server";
    // A hard link keeps /proc/<pid>/exe and the program's folder ours; a
    // copy where the link cannot be made.
    std::error_code error;
    // The error_code overload reports a failure, such as a link across file systems, without
    // throwing. The copy that replaces it does throw, which fails the test at once.
    fs::create_hard_link(KZ_SERVER_PROGRAM, fProgram, error);
    if (error) fs::copy_file(KZ_SERVER_PROGRAM, fProgram);
    fs::create_directory_symlink(KZ_BUILD_DRIVERS_DIR, fBin + "drivers");
    // The root is only named here and not created, because one test checks that a refused start
    // leaves it missing.
    fRoot = PathOf("root/");
  }

  void TearDown() override {
    // The list also holds pids that ExitStatus has already reaped; Alive filters these out before
    // the kill.
    for (const pid_t pid : fStarted)
      if (Alive(pid)) ::kill(pid, SIGKILL);
    // WNOHANG keeps the teardown from blocking on a child. For pids reaped earlier the call merely
    // fails, and the result is ignored.
    for (const pid_t pid : fStarted) ::waitpid(pid, nullptr, WNOHANG);
    TTempFolderTest::TearDown();
  }

  std::string PidFile(const std::string& instance) const {
    return fRoot + "run/korvella.server/korvella.server." + instance + ".pid";
  }
  std::string DaemonLogFile() const { return fRoot + "log/daemon.log"; }
  // Configurations lie beside the program, so instance "T1" reads bin/T1.vl.
  std::string ConfigurationFile(const std::string& instance) const { return fBin + instance + ".vl"; }

  // Starts the program; its standard output and error go to `output`, its
  // standard input comes from `input` (-1: /dev/null).
  pid_t Start(const std::vector<std::string>& arguments, const std::string& output, int input = -1) {
    // The child gets a copy of this process's environment with its own root put in. An inherited
    // KORVELLA_ROOT is left out below, since a second entry of that name could send the program to
    // a folder outside the test.
    std::vector<std::string> environment = {"KORVELLA_ROOT=" + fRoot, "FIREBIRD_LOCK=" + PathOf("firebird-lock")};
    for (char** entry = environ; *entry; ++entry)
      if (!std::string_view(*entry).starts_with("KORVELLA_ROOT=")) environment.emplace_back(*entry);
    const pid_t pid = testing::Spawn(fProgram, arguments, std::move(environment), output, input);
    // Recorded right after the spawn, so that a test that stops at a failed assertion still has
    // its child killed.
    fStarted.push_back(pid);
    return pid;
  }

  // The exit status of a started child, or -1 when it did not end in time.
  static int ExitStatus(pid_t pid, std::chrono::milliseconds limit = 20s) {
    int status = 0;
    // waitpid gives 0 while the child runs and its pid once it has ended, which also reaps it. Ask
    // only once per pid: a second call would get an error each time and poll until the limit, then
    // return -1.
    if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
    // A death by signal is mapped as shells do it, so SIGTERM (15) gives 143 and cannot be
    // mistaken for the program's own 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Outcome of a finished run: the status as ExitStatus reports it, and standard output and error
  // together.
  struct TRun {
    int Status;
    std::string Output;
  };
  TRun RunToEnd(const std::vector<std::string>& arguments) {
    // Each run writes to a numbered file, output-1, output-2 and so on, so a later run cannot mix
    // with the text of an earlier one.
    const std::string output = PathOf("output-" + std::to_string(++fRuns));
    const int status = ExitStatus(Start(arguments, output));
    return {status, ReadFile(output)};
  }

  // A configuration the daemon can listen with; its system database is a
  // MySQL server that does not answer, so the server's own start fails.
  void WriteDaemonConfiguration(const std::string& instance, uint16_t port, uint16_t httpPort = 0) {
    // The storage port comes from FreePort and nothing is started on it, so connecting to the
    // database fails. The text ends with a newline, which lets a test append further settings.
    WriteFile(ConfigurationFile(instance), "[Server]\nName=Test\nPort=" + std::to_string(port) +
                                               "\nHttpPort=" + std::to_string(httpPort) +
                                               "\nBindAddress=127.0.0.1\nDataStorageDriver=korvella.mysql\n"
                                               "DataStorageHost=127.0.0.1:" + std::to_string(FreePort()) +
                                               "\nDataStorageName=kz\nFileStorageHost=" + PathOf("archive") + "\n");
  }

  // The entries of daemon.log without their time stamps; each entry ends
  // with CR and no LF is ever written.
  std::vector<std::string> DaemonLogTexts() const {
    std::vector<std::string> texts;
    const std::string log = ReadFile(DaemonLogFile());
    EXPECT_EQ(log.find('\n'), std::string::npos);
    std::size_t at = 0;
    while (at < log.size()) {
      // Entries are split where a CR is followed by '[', not at every CR, so a text may itself
      // contain one. The CR stays with the entry before it and the '[' opens the next; the search
      // starts at `at` + 1 to get past the current entry's own start.
      std::size_t next = log.find("\r[", at + 1);
      next = next == std::string::npos ? log.size() : next + 1;
      texts.push_back(log.substr(at, next - at));
      at = next;
    }
    for (std::string& text : texts) {
      // The stamp has a fixed shape, "[nn/nn nn:nn:nn] ", which takes indexes 0 to 16. The size
      // test comes first so that the index checks after it stay within the text.
      EXPECT_TRUE(text.size() > 17 && text[0] == '[' && text[3] == '/' && text[6] == ' ' && text[9] == ':' &&
                  text[12] == ':' && text[15] == ']' && text[16] == ' ' && text.back() == '\r')
          << text;
      // Drops the 17 characters of the stamp and the one closing CR: an entry of 21 characters
      // leaves 3. A CR that belongs to the text itself survives, which is why tests expect "Daemon
      // shut down\r".
      text = text.substr(17, text.size() - 18);
    }
    return texts;
  }

  // Counts entries equal to the whole text. The log is read anew on each call, so this can serve
  // as a WaitUntil condition.
  int Count(const std::string& text) const {
    int count = 0;
    for (const std::string& entry : DaemonLogTexts()) count += entry == text ? 1 : 0;
    return count;
  }

  std::string fBin;
  std::string fProgram;
  std::string fRoot;
  // Children of this process only; a detached daemon has another pid, which is found in its pid
  // file.
  std::vector<pid_t> fStarted;
  int fRuns = 0;
};

TEST_F(DaemonProcess, HelpPrintsTheUsageTextInEverySpelling) {
  std::ifstream golden(KZ_USAGE_GOLDEN_FILE, std::ios::binary);
  const std::string usage((std::istreambuf_iterator<char>(golden)), {});
  for (const char* help : {"-help", "-h", "-?", "-HELP"}) {
    const TRun run = RunToEnd({help});
    EXPECT_EQ(run.Status, 0) << help;
    EXPECT_EQ(run.Output, usage) << help;
  }
  // With another argument in front of it, /help prints no usage text. Silence and status 0 are
  // also what -stop gives when there is nothing to stop.
  const TRun slash = RunToEnd({"-x", "/help", "-stop"});
  EXPECT_EQ(slash.Status, 0);
  EXPECT_EQ(slash.Output, "");
}

TEST_F(DaemonProcess, InvalidInstanceNameTouchesNoFile) {
  for (const char* name : {"../x", "a/b", ".x"}) {
    const TRun run = RunToEnd({name, "-debug"});
    EXPECT_EQ(run.Status, 1) << name;
    EXPECT_EQ(run.Output, "Invalid instance name.\n") << name;
  }
  EXPECT_FALSE(fs::exists(fRoot)) << "no folder of the environment was made";
  // A configuration written for one of the refused names would show up here as a third entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(fBin), {}), 2) << "only the program and its drivers link";
}

TEST_F(DaemonProcess, ConfigureWritesThePrivateConfigurationOrNothing) {
  const std::vector<std::string> required = {"T1",     "-configure", "-name",    "Sys", "-port",
                                             "18090",  "-dbkind",    "firebird", "-dbname",
                                             PathOf("data/sys.fdb"), "-archive", PathOf("data/archive")};
  std::vector<std::string> letters = required;
  // Index 5 is the value after -port, and the refusal must quote that value.
  letters[5] = "port";
  const TRun refused = RunToEnd(letters);
  EXPECT_EQ(refused.Status, 1);
  EXPECT_NE(refused.Output.find("'port'"), std::string::npos) << refused.Output;
  // Cuts off the last two elements, -archive and its path.
  std::vector<std::string> noArchive(required.begin(), required.end() - 2);
  const TRun missing = RunToEnd(noArchive);
  // A missing parameter still ends with 0, so only the message and the absent file tell this run
  // from a successful one.
  EXPECT_EQ(missing.Status, 0);
  EXPECT_EQ(missing.Output, "Archive Path parameter is missing.\n");
  EXPECT_FALSE(fs::exists(ConfigurationFile("T1")));

  std::vector<std::string> full = required;
  // The password "-x" looks like a switch and must still be taken as the value of -dbpwd.
  full.insert(full.end(), {"-httpport", "18080", "-dbpwd", "-x", "-mainserver", "main:8090"});
  ASSERT_EQ(RunToEnd(full).Status, 0);
  const std::string text = ReadFile(ConfigurationFile("T1"));
  std::string cipher = CryptPassword("-x");
  // The configuration keeps the cipher on a single line, so the line breaks are removed before
  // comparing.
  ReplaceAll(cipher, "\r\n", "");
  // Each line is searched for with its newlines on both sides; otherwise "HttpPort=18090" would
  // satisfy "Port=18090". HttpsPort and DataStorageHost were not given, so their lines show what
  // is written by default.
  for (const std::string& line :
       {std::string("Name=Sys"), std::string("Port=18090"), std::string("HttpPort=18080"),
        std::string("HttpsPort=0"), std::string("DataStorageDriver=korvella.firebird"),
        std::string("DataStorageHost="), "DataStorageName=" + PathOf("data/sys.fdb"),
        "DataStoragePassword=" + cipher, "FileStorageHost=" + PathOf("data/archive"),
        std::string("MainServer=main:8090")})
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  struct stat status {};
  ASSERT_EQ(::stat(ConfigurationFile("T1").c_str(), &status), 0);
  // The mask leaves the permission bits alone. Only the owner may read or write the file, which
  // holds the password's cipher.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(DaemonProcess, SecretFromStandardInputStaysOutOfTheProcessList) {
  int pipe[2];
  // Close-on-exec keeps the child from inheriting the write end, which would hold its own input
  // open after the test closes it.
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const std::string output = PathOf("output");
  const pid_t pid = Start({"T2", "-configure", "-name", "Sys", "-port", "18090", "-dbkind", "firebird", "-dbname",
                           PathOf("sys.fdb"), "-archive", PathOf("archive"), "-dbpwd", "-"},
                          output, pipe[0]);
  ::close(pipe[0]);
  std::string commandLine;
  // Right after the spawn the command line may not be the program's yet, so it is polled until
  // -dbpwd appears. Nothing has been written to the pipe so far, which keeps the program waiting
  // meanwhile.
  ASSERT_TRUE(WaitUntil([&] {
    commandLine = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    return commandLine.find("-dbpwd") != std::string::npos;
  })) << "the process list is read while the program waits for its input";
  EXPECT_EQ(commandLine.find("s3cret"), std::string::npos);
  const std::string line = "s3cret\n";
  ASSERT_EQ(::write(pipe[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(pipe[1]);
  ASSERT_EQ(ExitStatus(pid), 0) << ReadFile(output);
  std::string cipher = CryptPassword("s3cret");
  ReplaceAll(cipher, "\r\n", "");
  EXPECT_NE(ReadFile(ConfigurationFile("T2")).find("\nDataStoragePassword=" + cipher + "\n"), std::string::npos);
}

// The configured system storage cannot be reached: a failed export reports
// its error, ends with 1 and leaves no package behind.
TEST_F(DaemonProcess, AFailedExportEndsWithOneAndWritesNothing) {
  WriteDaemonConfiguration("exporting", FreePort());
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"exporting", "-exportsys"}, {"exporting", "-export", PathOf("out/package")}}) {
    const TRun run = RunToEnd(arguments);
    EXPECT_EQ(run.Status, 1) << arguments[1];
    EXPECT_NE(run.Output.find("Error: "), std::string::npos) << run.Output;
  }
  // is_empty throws for a missing path, so this also requires that the folder "out" exists after
  // the failed export.
  EXPECT_TRUE(fs::is_empty(PathOf("out"))) << "no package and no staging folder";
  EXPECT_FALSE(fs::exists(fBin + "dbinit"));
  EXPECT_EQ(RunToEnd({"-import"}).Output, "Missing directory parameter.\n");
}

TEST_F(DaemonProcess, APasswordChangeOnAnUnreachableDatabaseReportsTheErrorAndEndsWithOne) {
  WriteDaemonConfiguration("unreachable", FreePort());
  const TRun run =
      RunToEnd({"unreachable", "-changepassword", "-user", "root", "-password", "old", "-newpassword", "new"});
  EXPECT_EQ(run.Status, 1) << run.Output;
  EXPECT_NE(run.Output.find("Error: "), std::string::npos) << run.Output;
}

TEST_F(DaemonProcess, InitDatabaseOnAnUnreachableDatabaseReportsErrorsAndEndsWithOne) {
  WriteDaemonConfiguration("unreachable", FreePort());
  const TRun run = RunToEnd({"unreachable", "-initdatabase"});
  EXPECT_EQ(run.Status, 1) << run.Output;
  // Position 0 means that the output begins with this line, before any error.
  EXPECT_EQ(run.Output.find("Preparing database from " + fBin + "dbinit/...\n"), 0u) << run.Output;
  EXPECT_TRUE(run.Output.ends_with("Initializing Database Done (with errors).\n")) << run.Output;
}

TEST_F(DaemonProcess, ForegroundRunServesUntilSignalledAndCleansUp) {
  const uint16_t port = FreePort();
  WriteDaemonConfiguration("T1", port);
  // A leftover of a process that is gone, longer than any pid.
  fs::create_directories(fRoot + "run/korvella.server");
  // The file must be replaced as a whole. Writing pid 4321 over these eleven digits without
  // truncating would leave 43219999999, which the exact comparison below would catch.
  WriteFile(PidFile("T1"), "99999999999");
  const std::string output = PathOf("output");
  const pid_t pid = Start({"T1", "-debug"}, output);
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); })) << ReadFile(output);
  EXPECT_NE(testing::NativeOpening(port), 0) << ReadFile(output);
  EXPECT_EQ(ReadFile(PidFile("T1")), std::to_string(pid));
  const std::vector<std::string> first = DaemonLogTexts();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], "Daemon starting...");
  EXPECT_EQ(first[1], "PID: " + PidFile("T1"));

  // The second signal comes while the first one's shutdown has not begun.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Equal signals that are still pending merge into one. Waiting for the first log entry makes
  // sure that the second SIGTERM is delivered separately and logged as well.
  ASSERT_TRUE(WaitUntil([&] { return Count("SIGNAL: SIGTERM") == 1; }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(ExitStatus(pid), 0) << ReadFile(output);
  // The time runs from the second signal, so a repeated signal must not delay the end.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1500ms);

  const std::vector<std::string> texts = DaemonLogTexts();
  EXPECT_EQ(Count("SIGNAL: SIGTERM"), 2);
  EXPECT_EQ(Count("Daemon shutting down..."), 1);
  // Guards the indexing from the end below; the two starting entries and the two closing ones make
  // four.
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[texts.size() - 2], "Daemon shutting down...");
  EXPECT_EQ(texts.back(), "Daemon shut down\r");
  EXPECT_FALSE(fs::exists(PidFile("T1")));
  EXPECT_FALSE(Accepts(port));
}

TEST_F(DaemonProcess, SigtermWhileTheAcmeThreadWaitsShutsDownAtOnce) {
  const uint16_t port = FreePort();
  WriteDaemonConfiguration("T1", port);
  // Appended after the last line of the configuration, so the setting falls into its [Server]
  // section.
  std::ofstream(ConfigurationFile("T1"), std::ios::app) << "LetsEncrypt=acme.example\n";
  const std::string output = PathOf("output");
  const pid_t pid = Start({"T1", "-debug"}, output);
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); })) << ReadFile(output);
  // The first decision comes a second after the start and finds no library;
  // the thread then waits for the next one.
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(output).find("LetsEncrypt libkorvella.acme lib cannot be loaded. Error: ") != std::string::npos;
  })) << ReadFile(output);
  bool acmeThread = false;
  // Each thread has a folder under task whose comm file holds its name and a newline. Finding it
  // after the message shows that the thread outlived the failed load and is there when the signal
  // comes.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    acmeThread = acmeThread || ReadFile((task.path() / "comm").string()) == "Acme\n";
  EXPECT_TRUE(acmeThread);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(ExitStatus(pid), 0) << ReadFile(output);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1500ms);
  const std::vector<std::string> texts = DaemonLogTexts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.back(), "Daemon shut down\r");
  EXPECT_FALSE(Accepts(port));
}

TEST_F(DaemonProcess, EveryStopSignalIsLoggedByNameBeforeTheShutdown) {
  const struct {
    int signal;
    const char* entry;
  } cases[] = {{SIGHUP, "SIGNAL: SIGHUP"}, {SIGQUIT, "SIGNAL: SIGQUIT"}, {SIGTERM, "SIGNAL: SIGTERM"}};
  for (const auto& c : cases) {
    // The three runs share one instance and one log, so the log is removed to keep each run's
    // entries apart.
    std::filesystem::remove(DaemonLogFile());
    const uint16_t port = FreePort();
    WriteDaemonConfiguration("T1", port);
    const pid_t pid = Start({"T1", "/DEBUG"}, PathOf("output"));
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); })) << c.entry;
    ASSERT_EQ(::kill(pid, c.signal), 0);
    EXPECT_EQ(ExitStatus(pid), 0) << c.entry;
    const std::vector<std::string> texts = DaemonLogTexts();
    ASSERT_GE(texts.size(), 3u) << c.entry;
    // The log ends with the signal, the start of the shutdown and its end, so the signal's name is
    // third from last.
    EXPECT_EQ(texts[texts.size() - 3], c.entry);
    EXPECT_EQ(texts[texts.size() - 2], "Daemon shutting down...");
  }
}

TEST_F(DaemonProcess, UnwritableDaemonLogEndsWithOneBeforeDetaching) {
  const uint16_t port = FreePort();
  WriteDaemonConfiguration("T1", port);
  fs::create_directories(fRoot);
  // With a plain file in place of the folder, log/daemon.log can be neither created nor opened.
  WriteFile(fRoot + "log", "a file where the log folder belongs");
  const TRun run = RunToEnd({"T1"});
  EXPECT_EQ(run.Status, 1) << "a detached start would have ended with 0";
  EXPECT_NE(run.Output.find("daemon.log"), std::string::npos) << run.Output;
  EXPECT_FALSE(fs::exists(PidFile("T1")));
  EXPECT_FALSE(Accepts(port));
}

TEST_F(DaemonProcess, PlantedLinkAsPidFileIsRefused) {
  const uint16_t port = FreePort();
  WriteDaemonConfiguration("T1", port);
  fs::create_directories(fRoot + "run/korvella.server");
  const std::string target = PathOf("target");
  WriteFile(target, "untouched");
  fs::create_symlink(target, PidFile("T1"));
  for (const char* foreground : {"-debug", "-start"}) {
    const TRun run = RunToEnd({"T1", foreground});
    EXPECT_EQ(run.Status, 1) << foreground << run.Output;
    // Writing the pid through the link would have changed the target. The link must also still be
    // there, so the start refuses it instead of replacing it.
    EXPECT_EQ(ReadFile(target), "untouched");
    EXPECT_TRUE(fs::is_symlink(PidFile("T1")));
  }
  EXPECT_FALSE(Accepts(port));
}

TEST_F(DaemonProcess, DetachedDaemonRunsAloneUntilStopped) {
  const uint16_t port = FreePort(), httpPort = FreePort();
  WriteDaemonConfiguration("T1", port, httpPort);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunToEnd({"T1"}).Status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the starting process ends at once";
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port) && Accepts(httpPort); }));
  // The process that was started has already ended; the daemon is a different one, known only by
  // its pid file.
  const pid_t pid = std::stoi(ReadFile(PidFile("T1")));
  const std::string proc = "/proc/" + std::to_string(pid) + "/";

  // Its own session, without a terminal; working folder "/"; 0 to 2 on
  // /dev/null.
  const pid_t session = ::getsid(pid);
  EXPECT_NE(session, ::getsid(0));
  // The daemon may lead its session, or be a child that the leader forked. In the second case its
  // pid differs from the session's, but its group still carries the leader's number.
  EXPECT_TRUE(session == pid || ::getpgid(pid) == session) << "a member of the session it made";
  std::ifstream stat(proc + "stat");
  std::string stats((std::istreambuf_iterator<char>(stat)), {});
  // Skipping ") " puts the state first, followed by parent, group, session and terminal. In "123
  // (x) S 1 120 120 0" the fifth field is 0, which means no terminal.
  std::istringstream fields(stats.substr(stats.rfind(')') + 2));
  std::string state, parent, group, sessionField, terminal;
  fields >> state >> parent >> group >> sessionField >> terminal;
  EXPECT_EQ(terminal, "0") << "no controlling terminal";
  EXPECT_EQ(fs::read_symlink(proc + "cwd"), "/");
  for (const char* descriptor : {"0", "1", "2"})
    EXPECT_EQ(fs::read_symlink(proc + "fd/" + descriptor), "/dev/null") << descriptor;

  // A second start of the instance is refused and leaves the first one be.
  EXPECT_EQ(RunToEnd({"T1"}).Status, 1);
  EXPECT_EQ(RunToEnd({"T1", "-start"}).Status, 1);
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(ReadFile(PidFile("T1")), std::to_string(pid));
  // One entry for each of the two refused starts, written to the log of the running daemon.
  EXPECT_EQ(Count("Error: The instance is already running: its pid file " + PidFile("T1") + " is locked"), 2);

  // -stop of another instance sends nothing; of this one ends it.
  EXPECT_EQ(RunToEnd({"T9", "-stop"}).Status, 0);
  EXPECT_EQ(RunToEnd({"T1", "/STOP"}).Status, 0);
  // The daemon is no child of this process, so waitpid cannot collect it and its end is watched
  // through Alive.
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }, 20s));
  EXPECT_FALSE(fs::exists(PidFile("T1")));
  EXPECT_EQ(DaemonLogTexts().back(), "Daemon shut down\r");
}

TEST_F(DaemonProcess, StopSignalsOnlyThisProgramForThisInstance) {
  fs::create_directories(fRoot + "run/korvella.server");
  // No pid file, and a pid that is gone: silent, status 0, nothing logged.
  EXPECT_EQ(RunToEnd({"T1", "-stop"}).Status, 0);
  // A finished and reaped run supplies a pid that really existed and no longer runs.
  const pid_t gone = Start({"-h"}, PathOf("gone"));
  ASSERT_EQ(ExitStatus(gone), 0);
  WriteFile(PidFile("T1"), std::to_string(gone));
  const TRun goneRun = RunToEnd({"T1", "-stop"});
  EXPECT_EQ(goneRun.Status, 0);
  EXPECT_EQ(goneRun.Output, "");
  EXPECT_FALSE(fs::exists(DaemonLogFile()));

  // A process of another program gets nothing.
  pid_t sleeper = 0;
  // posix_spawnp takes pointers to non-const characters, hence the arrays in place of literals.
  char sleep[] = "sleep", seconds[] = "30";
  char* argv[] = {sleep, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);
  fStarted.push_back(sleeper);
  WriteFile(PidFile("T1"), std::to_string(sleeper));
  const TRun refused = RunToEnd({"T1", "-stop"});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_NE(refused.Output.find("not this program"), std::string::npos) << refused.Output;
  // Gives a signal sent by mistake time to end the sleeper; checked at once, it could still look
  // alive.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Alive(sleeper));

  // This program for another instance gets nothing either.
  int pipe[2];
  // The -configure run of T2 waits for its password on this pipe, so it is surely alive while T1's
  // -stop examines it.
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const pid_t other = Start({"T2", "-configure", "-name", "S", "-port", "1", "-dbkind", "firebird", "-dbname",
                             PathOf("x.fdb"), "-archive", PathOf("a"), "-dbpwd", "-"},
                            PathOf("other"), pipe[0]);
  ::close(pipe[0]);
  WriteFile(PidFile("T1"), std::to_string(other));
  const TRun otherRun = RunToEnd({"T1", "-stop"});
  EXPECT_EQ(otherRun.Status, 1);
  EXPECT_NE(otherRun.Output.find("another instance"), std::string::npos) << otherRun.Output;
  ::close(pipe[1]);
  // Closing the write end ended its input. A SIGTERM from the -stop would have given 143 here.
  EXPECT_EQ(ExitStatus(other), 0) << "it ran on to its end";
  ::kill(sleeper, SIGKILL);
}

// The server's own start reaches an embedded-engine client that finds no
// database server: the failure is logged once and the daemon still serves.
TEST_F(DaemonProcess, FirebirdSystemDatabaseUnreachableStillListens) {
  const uint16_t port = FreePort();
  // Written out here because WriteDaemonConfiguration is fixed to the MySQL driver; this driver's
  // host takes its port after a slash, not a colon.
  WriteFile(ConfigurationFile("T1"), "[Server]\nName=Test\nPort=" + std::to_string(port) +
                                          "\nBindAddress=127.0.0.1\nDataStorageDriver=korvella.firebird\n"
                                          "DataStorageHost=127.0.0.1/" + std::to_string(FreePort()) +
                                          "\nDataStorageName=" + PathOf("none.fdb") +
                                          "\nFileStorageHost=" + PathOf("archive") + "\n");
  const std::string output = PathOf("output");
  const pid_t pid = Start({"T1", "-debug"}, output);
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, 30s)) << ReadFile(output);
  EXPECT_NE(testing::NativeOpening(port), 0) << ReadFile(output);
  int errors = 0;
  // Counts error entries of any text, so a second failure of another kind would also break the
  // expected single one.
  for (const std::string& text : DaemonLogTexts())
    if (text.starts_with("Error: ")) {
      ++errors;
      EXPECT_NE(text.find(" stack: "), std::string::npos) << text;
    }
  EXPECT_EQ(errors, 1);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(ExitStatus(pid), 0) << ReadFile(output);
  EXPECT_EQ(DaemonLogTexts().back(), "Daemon shut down\r");
}

}  // namespace
}  // namespace kz
