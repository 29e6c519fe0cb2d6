// TkzService (see Server.Socket.Daemon.h).
#include "Server.Socket.Daemon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Utils.h"
#include "Server.Socket.h"
#include "Server.h"
#include "Socket.Propagator.h"

namespace kz {

namespace {

using namespace std::chrono_literals;

TCommandLine& Arguments() {
  static TCommandLine commandLine({});
  return commandLine;
}

std::atomic<bool> gServerStartBegun{false};

// Counts of the stop signals that reached the handler instead of the wait
// of "Daemon Main" (a thread of a library may unblock them); the handler
// does nothing but count, which is safe in a signal handler.
std::atomic<int> gCaughtSignals[3];
constexpr int kStopSignals[3] = {SIGHUP, SIGQUIT, SIGTERM};
static_assert(std::atomic<int>::is_always_lock_free);

void CountSignal(int signal) {
  for (int i = 0; i < 3; ++i)
    if (kStopSignals[i] == signal) gCaughtSignals[i].fetch_add(1, std::memory_order_relaxed);
}

std::string SignalEntry(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGNAL: SIGHUP";
    case SIGQUIT: return "SIGNAL: SIGQUIT";
    default: return "SIGNAL: SIGTERM";
  }
}

std::string ErrnoText(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// One entry of daemon.log: "[mm/dd HH:mm:ss] " + text + CR, appended. The
// file is opened for each entry, so it may be moved aside meanwhile.
void DaemonLog(std::string_view text) {
  const std::string path = TkzService::DaemonLogFileName();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%m/%d %H:%M:%S] ", &local);
  const std::string entry = std::string(stamp) + std::string(text) + "\r";
  const int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (file < 0) throw Exception(ErrnoText("Cannot open", path));
  const ssize_t written = ::write(file, entry.data(), entry.size());
  const int error = errno;
  ::close(file);
  errno = error;
  if (written != static_cast<ssize_t>(entry.size())) throw Exception(ErrnoText("Cannot write", path));
}

// The pid file of the running daemon: locked while it lives, so a second
// start of the same instance is refused, and never reached through a link.
class TPidFile {
 public:
  // Refuses a link or a file that another process holds; with `remove` a
  // file that nobody holds is deleted.
  static void CheckFree(const std::string& path, bool remove) {
    const int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
      if (errno == ENOENT) return;
      throw Exception(ErrnoText("Cannot open the pid file", path));
    }
    const bool held = ::flock(file, LOCK_EX | LOCK_NB) != 0;
    if (!held && remove) ::unlink(path.c_str());
    ::close(file);
    if (held) throw Exception(fmt::format("The instance is already running: its pid file {} is locked", path));
  }

  // Takes the file for this process and writes its id.
  explicit TPidFile(std::string path) : fPath(std::move(path)) {
    fFile = ::open(fPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fFile < 0) throw Exception(ErrnoText("Cannot open the pid file", fPath));
    if (::flock(fFile, LOCK_EX | LOCK_NB) != 0) {
      ::close(fFile);
      throw Exception(fmt::format("The instance is already running: its pid file {} is locked", fPath));
    }
    const std::string digits = std::to_string(::getpid());
    if (::ftruncate(fFile, 0) != 0 ||
        ::pwrite(fFile, digits.data(), digits.size(), 0) != static_cast<ssize_t>(digits.size())) {
      const std::string error = ErrnoText("Cannot write the pid file", fPath);
      ::close(fFile);
      throw Exception(error);
    }
  }
  TPidFile(const TPidFile&) = delete;
  TPidFile& operator=(const TPidFile&) = delete;
  // Deletes the file while it is still locked, so no other start takes it
  // in between.
  ~TPidFile() {
    ::unlink(fPath.c_str());
    ::close(fFile);
  }

 private:
  std::string fPath;
  int fFile = -1;
};

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Whether `pid` runs this program for this instance: the same program file
// and a command line whose instance is ours.
bool RunsThisInstance(pid_t pid, std::string& why) {
  const std::string proc = fmt::format("/proc/{}/", pid);
  struct stat mine {}, theirs {};
  if (::stat("/proc/self/exe", &mine) != 0 || ::stat((proc + "exe").c_str(), &theirs) != 0 ||
      mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino) {
    why = fmt::format("Process {} is not this program; nothing was sent.", pid);
    return false;
  }
  std::vector<std::string> arguments = SplitString(FileText(proc + "cmdline"), '\0');
  if (!arguments.empty() && arguments.back().empty()) arguments.pop_back();
  if (!arguments.empty()) arguments.erase(arguments.begin());
  if (TCommandLine(std::move(arguments)).InstanceName() != TkzService::InstanceName()) {
    why = fmt::format("Process {} runs another instance; nothing was sent.", pid);
    return false;
  }
  return true;
}

// -stop: a missing or unreadable pid file and a process that is gone stay
// silent; a process that is not this instance gets nothing.
int StopRunningInstance() {
  const std::string text = FileText(TkzService::PidFileName());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || pid <= 0) return 0;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return 0;
  std::string why;
  if (!RunsThisInstance(pid, why)) {
    std::cout << why << std::endl;
    return 1;
  }
  ::kill(pid, SIGTERM);
  return 0;
}

// Forks; the parent names its thread and ends at once with status 0.
void Detach(const char* parentThreadName) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw Exception("Error forking the process");
  if (child > 0) {
    SetThreadName(parentThreadName);
    ::_exit(0);
  }
}

void LeaveTerminal() {
  if (::close_range(0, ~0U, 0) != 0) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long descriptor = limit > 0 ? limit - 1 : 1023; descriptor >= 0; --descriptor)
      ::close(static_cast<int>(descriptor));
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null == 0) {
    [[maybe_unused]] const int out = ::dup(0);
    [[maybe_unused]] const int err = ::dup(0);
  }
  ::umask(033);
  [[maybe_unused]] const int root = ::chdir("/");
}

// Waits for the stop signals; they are blocked in every thread, so the
// wait takes them one by one and "Daemon Main" writes each entry. After a
// SIGTERM or SIGQUIT a further half second collects the signals that follow
// it, so all of them are written before the shutdown.
void WaitForStopSignals(const sigset_t& signals) {
  const auto take = [&](std::chrono::milliseconds wait) {
    const timespec timeout{0, static_cast<long>(std::chrono::nanoseconds(wait).count())};
    const int signal = ::sigtimedwait(&signals, nullptr, &timeout);
    std::vector<int> received;
    if (signal > 0) received.push_back(signal);
    for (int i = 0; i < 3; ++i)
      for (int n = gCaughtSignals[i].exchange(0); n > 0; --n) received.push_back(kStopSignals[i]);
    return received;
  };
  bool grace = false;
  for (bool running = true; running;) {
    for (const int signal : take(500ms)) {
      DaemonLog(SignalEntry(signal));
      running = false;
      grace = grace || signal != SIGHUP;
    }
  }
  if (!grace) return;
  const auto end = std::chrono::steady_clock::now() + 500ms;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now())
    for (const int signal : take(std::chrono::duration_cast<std::chrono::milliseconds>(end - now)))
      DaemonLog(SignalEntry(signal));
}

[[noreturn]] void NotAvailable(std::string_view what) {
  throw EServerError(fmt::format("{} is not available in this build.", what));
}

// Runs `action` on a fresh server object of the instance, which is freed
// whether the action succeeded or not.
template <class Action>
bool OnServer(Action&& action) {
  TKzServer server(TkzService::InstanceName());
  return action(server);
}

}  // namespace

TkzService::TServerActions& TkzService::ServerActions() {
  static TServerActions actions;
  return actions;
}

TkzService::TAcmeLoop& TkzService::AcmeLoop() {
  static TAcmeLoop loop;
  return loop;
}

void TkzService::SetArguments(std::vector<std::string> arguments) { Arguments() = TCommandLine(std::move(arguments)); }

const TCommandLine& TkzService::CommandLine() { return Arguments(); }

std::string TkzService::InstanceName() { return Arguments().InstanceName(); }

std::string TkzService::PidFileName() {
  const std::string instance = InstanceName();
  return Environment().ApplicationDataDir() +
         (instance.empty() ? std::string("korvella.server.pid") : "korvella.server." + instance + ".pid");
}

std::string TkzService::DaemonLogFileName() { return Environment().LogDir() + "daemon.log"; }

bool TkzService::ServerStartBegun() { return gServerStartBegun.load(); }

int TkzService::Run() {
  const TCommandLine& commandLine = CommandLine();
  if (commandLine.Has("stop", true)) return StopRunningInstance();
  const bool debug = commandLine.Has("debug", true);
  const std::string pidFileName = PidFileName();
  try {
    // Before the forks, so a refused start ends the starting process with 1.
    TPidFile::CheckFree(pidFileName, commandLine.Has("start", true));
    DaemonLog("Daemon starting...");
    DaemonLog("PID: " + pidFileName);
    if (!debug) {
      SetThreadName("Daemon Start..");
      Detach("Daemon Fork 1");
      if (::setsid() < 0) throw Exception("Impossible to create an independent session");
    }
    // Blocked before any other thread exists, so every later thread
    // inherits the mask and the wait below receives them.
    std::signal(SIGCHLD, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    struct sigaction counting {};
    counting.sa_handler = &CountSignal;
    sigemptyset(&counting.sa_mask);
    for (const int signal : kStopSignals) {
      sigaddset(&stopSignals, signal);
      ::sigaction(signal, &counting, nullptr);
    }
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    if (!debug) {
      Detach("Daemon Fork 2");
      LeaveTerminal();
    }
    const TPidFile pidFile(pidFileName);
    SetThreadName("Daemon Main");
    MaskFloatingPointExceptions();
    {
      TkzService service;
      try {
        service.InternalStart();
      } catch (const std::exception& error) {
        DaemonLog(std::string("Error: ") + error.what() + " stack: ");
      }
      WaitForStopSignals(stopSignals);
      try {
        DaemonLog("Daemon shutting down...");
        service.InternalStop();
      } catch (...) {
        // Shutdown failures are ignored; the last entry is written in any case.
      }
    }
  } catch (const std::exception& error) {
    DaemonLog(std::string("Error: ") + error.what());
    return 1;
  }
  DaemonLog("Daemon shut down\r");
  return 0;
}

bool TkzService::InitDB(const std::string& folder, bool overwrite) {
  if (!ServerActions().InitDB) NotAvailable("Initializing the system database");
  return OnServer([&](TKzServer& server) { return ServerActions().InitDB(server, folder, overwrite); });
}

bool TkzService::InitArchive(const std::string& folder) {
  if (!ServerActions().InitArchive) NotAvailable("Initializing the system archive");
  return OnServer([&](TKzServer& server) { return ServerActions().InitArchive(server, folder); });
}

bool TkzService::ExportDB(const std::string& folder, const std::vector<std::string>& classNames) {
  if (!ServerActions().ExportDB) NotAvailable("Exporting the system database");
  return OnServer([&](TKzServer& server) { return ServerActions().ExportDB(server, folder, classNames); });
}

bool TkzService::ExportSystemDBAndArchive() {
  if (!ServerActions().ExportSystemDBAndArchive) NotAvailable("Exporting the system package");
  return OnServer([&](TKzServer& server) { return ServerActions().ExportSystemDBAndArchive(server); });
}

bool TkzService::ChangeUserPassword(const std::string& user, const std::string& oldPassword,
                                    const std::string& newPassword) {
  if (!ServerActions().ChangeUserPassword) NotAvailable("Changing a user's password");
  return OnServer([&](TKzServer& server) {
    return ServerActions().ChangeUserPassword(server, user, oldPassword, newPassword);
  });
}

bool TkzService::Configure(const TConfigureSettings& s) {
  return OnServer([&](TKzServer& server) {
    server.WriteConfig(s.Name, s.Port, s.HttpPort, s.HttpsPort, s.DatabaseKind, s.DatabaseHost, s.DatabaseName,
                       s.DatabaseUser, s.DatabasePassword, s.ArchivePath, s.LoadBalancing, s.CommandReadAccess,
                       s.CommandWriteAccess, s.MainServer, s.MainServerUser, s.MainServerPassword);
    return true;
  });
}

TkzService::TkzService() = default;

TkzService::~TkzService() { InternalStop(); }

void TkzService::InternalStart() {
  TKzServer::TFactories factories = TKzServer::StandardFactories();
  factories.NodeLink = ServerMessagePropagators();
  fServer = std::make_unique<TKzServer>(InstanceName(), std::move(factories));
  fSocketServer = std::make_unique<TKzSocketServer>(*fServer);
  gServerStartBegun = true;
  try {
    fServer->Start();
  } catch (const std::exception& error) {
    DaemonLog(std::string("Error: ") + error.what() + " stack: ");
  }
  fSocketServer->Start();
  if (!fServer->Configuration().LetsEncrypt().empty() && AcmeLoop()) {
    fAcme = std::jthread([this, loop = AcmeLoop()](std::stop_token stop) {
      SetThreadName("Acme");
      loop(std::move(stop), *this);
    });
  }
}

void TkzService::InternalStop() {
  if (fAcme.joinable()) {
    fAcme.request_stop();
    fAcme.join();
  }
  fSocketServer.reset();
  fServer.reset();
}

void TkzService::RestartSocketServer() {
  if (fSocketServer) fSocketServer->Restart();
}

}  // namespace kz
