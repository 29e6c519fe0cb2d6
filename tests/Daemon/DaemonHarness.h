// The built server run as a real process, for the tests and benchmarks that
// talk to it over loopback: a private installation (the program hard-linked
// into <folder>bin/ with its drivers folder and the run-time files the build
// puts beside it, its environment root <folder>root/), an embedded Firebird
// system database initialised from the package as the run script does it,
// a server started with -debug on 127.0.0.1 and stopped by its own pid, and
// the native connection of NativeConnection.h that talks to it.
//
// No test framework: failures raise std::runtime_error with what the
// program printed. Not thread-safe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../Support/NativeConnection.h"
#include "Common.Text.h"
#include "LoopbackPorts.h"

extern char** environ;

namespace kz::testing {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` has passed.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts `program` (looked up in PATH when the name has no "/") with its
// standard output and error appended to `output` and standard input from
// the descriptor `input` (-1: /dev/null); `environment` replaces the
// process's.
inline pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments,
                   std::vector<std::string> environment, const std::string& output, int input = -1) {
  std::vector<std::string> argumentCopies = arguments;
  std::string name = program;
  std::vector<char*> argv = {name.data()};
  for (std::string& argument : argumentCopies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (input >= 0)
    posix_spawn_file_actions_adddup2(&files, input, 0);
  else
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = 0;
  const int error = program.find('/') == std::string::npos
                        ? ::posix_spawnp(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (error != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
  return pid;
}

// The exit status of a child (128 + the signal when one ended it), or -1
// when it did not end within `limit`.
inline int ExitStatus(pid_t pid, std::chrono::milliseconds limit = 60s) {
  int status = 0;
  if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// This process's environment without the entries whose names are listed.
inline std::vector<std::string> EnvironmentWithout(const std::vector<std::string_view>& names) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    bool dropped = false;
    for (const std::string_view name : names) dropped = dropped || text.substr(0, text.find('=')) == name;
    if (!dropped) environment.emplace_back(text);
  }
  return environment;
}

// Makes `folder` (ending with "/") an application folder as the built
// program's is: its drivers folder leads to this build's, and the
// definition files and the database package the build copied beside the
// program are linked in. Entries already there stay; a server object of
// this process finds them in its own application folder.
inline void LinkRunTimeFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  std::error_code present;
  fs::create_directory_symlink(KZ_BUILD_DRIVERS_DIR, folder + "drivers", present);
  const fs::path built = fs::path(KZ_SERVER_PROGRAM).parent_path();
  for (const auto& entry : fs::directory_iterator(KZ_INSTALL_DIR)) {
    const fs::path name = entry.path().filename();
    fs::create_symlink(built / name, folder + name.string(), present);
  }
}

struct TServerPorts {
  uint16_t Native = 0;
  uint16_t Http = 0;
};

// Two distinct free ports.
inline TServerPorts FreeServerPorts() {
  TServerPorts ports{FreePort(), FreePort()};
  while (ports.Http == ports.Native) ports.Http = FreePort();
  return ports;
}

// One private installation in an existing folder ending with "/". The
// processes it starts are its own: the destructor kills (SIGKILL) and reaps
// those still running, by their pids.
class TServerInstallation {
 public:
  explicit TServerInstallation(std::string folder)
      : fFolder(std::move(folder)), fBin(fFolder + "bin/"), fRoot(fFolder + "root/") {
    namespace fs = std::filesystem;
    fs::create_directories(fBin);
    fs::create_directories(fFolder + "firebird-lock");
    fProgram = fBin + "korvella.server";
    // A hard link keeps the program's folder ours (its application
    // directory); a copy where no link can be made.
    std::error_code error;
    fs::create_hard_link(KZ_SERVER_PROGRAM, fProgram, error);
    if (error) fs::copy_file(KZ_SERVER_PROGRAM, fProgram);
    LinkRunTimeFiles(fBin);
  }
  ~TServerInstallation() {
    for (const pid_t pid : fStarted)
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
  }
  TServerInstallation(const TServerInstallation&) = delete;
  TServerInstallation& operator=(const TServerInstallation&) = delete;

  // The installation's folder and its application directory; both end
  // with "/".
  const std::string& Folder() const { return fFolder; }
  const std::string& Bin() const { return fBin; }
  std::string LogFolder() const { return fRoot + "log/"; }
  std::string ConfigurationFile(const std::string& instance) const { return fBin + instance + ".vl"; }

  // The program with the installation's environment root and Firebird lock
  // folder, and `extra` entries ("NAME=value").
  pid_t Start(const std::vector<std::string>& arguments, const std::string& output,
              const std::vector<std::string>& extra = {}) {
    std::vector<std::string> environment =
        EnvironmentWithout({"KORVELLA_ROOT", "FIREBIRD_LOCK", "KORVELLA_ADMIN_PASSWORD"});
    environment.push_back("KORVELLA_ROOT=" + fRoot);
    environment.push_back("FIREBIRD_LOCK=" + fFolder + "firebird-lock");
    environment.insert(environment.end(), extra.begin(), extra.end());
    const pid_t pid = Spawn(fProgram, arguments, std::move(environment), output);
    fStarted.push_back(pid);
    return pid;
  }

  // Runs the program to its end; raises unless it ends with status 0.
  std::string Run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {}) {
    const std::string output = fFolder + "output-" + std::to_string(++fRuns);
    const int status = ExitStatus(Start(arguments, output, extra));
    const std::string text = FileText(output);
    if (status != 0) throw std::runtime_error("korvella.server " + arguments.at(0) + " " + arguments.at(1) +
                                              " ended with " + std::to_string(status) + ":\n" + text);
    return text;
  }

  // The instance's configuration as the run script writes it: listening on
  // 127.0.0.1 only, an embedded Firebird system database `data`korvella.fdb
  // and the archive `data`archive/; `switches` are more -configure
  // switches.
  void Configure(const std::string& instance, const TServerPorts& ports, const std::string& data,
                 const std::vector<std::string>& switches = {}) {
    std::filesystem::remove(ConfigurationFile(instance));
    {
      std::ofstream file(ConfigurationFile(instance));
      file << "[Server]\nBindAddress=127.0.0.1\n";
    }
    std::filesystem::permissions(ConfigurationFile(instance), std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write);
    std::vector<std::string> arguments = {instance,  "-configure", "-name",   "Korvella",
                                          "-port",   std::to_string(ports.Native),
                                          "-httpport", std::to_string(ports.Http),
                                          "-dbkind", "firebird",   "-dbname", data + "korvella.fdb",
                                          "-archive", data + "archive/"};
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    Run(arguments);
  }

  // -initdatabase, then -initarchive, root's first password given in
  // KORVELLA_ADMIN_PASSWORD and nothing on standard input.
  void InitialiseSystem(const std::string& instance, const std::string& rootPassword) {
    const std::vector<std::string> password = {"KORVELLA_ADMIN_PASSWORD=" + rootPassword};
    Run({instance, "-initdatabase"}, password);
    Run({instance, "-initarchive"}, password);
  }

  // Starts the instance with -debug and waits until both ports accept;
  // raises with its output when it ends or does not listen in time.
  pid_t StartServer(const std::string& instance, const TServerPorts& ports) {
    const std::string output = ServerOutput();
    const pid_t pid = Start({instance, "-debug"}, output);
    bool ended = false;
    const bool listening = WaitFor([&] {
      ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
      return ended || (Accepts(ports.Native) && (ports.Http == 0 || Accepts(ports.Http)));
    }, 60s);
    if (ended || !listening)
      throw std::runtime_error(std::string(ended ? "the server ended" : "the server does not listen") + ":\n" +
                               FileText(output));
    return pid;
  }
  // What the servers started here printed.
  std::string ServerOutput() const { return fFolder + "server-output"; }

  // SIGTERM to the server's pid; SIGKILL when it has not ended in 20 s.
  void StopServer(pid_t pid) {
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    ::kill(pid, SIGTERM);
    if (ExitStatus(pid, 20s) == -1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  std::string fFolder, fBin, fRoot, fProgram;
  std::vector<pid_t> fStarted;
  int fRuns = 0;
};

// What one curl run printed of the last response: its status, header
// block and body.
struct THttpAnswer {
  int Status = 0;
  std::string Head;
  std::string Body;

  // The value of the first header line of that name (ASCII case ignored);
  // empty without one.
  std::string Header(std::string_view name) const {
    for (std::size_t at = Head.find("\r\n"); at != std::string::npos; at = Head.find("\r\n", at + 2)) {
      const std::size_t end = Head.find("\r\n", at + 2);
      const std::string_view line = std::string_view(Head).substr(at + 2, end - at - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && SameText(line.substr(0, colon), name))
        return std::string(Trim(line.substr(colon + 1)));
    }
    return {};
  }
  // "IDHTTPSESSIONID=<value>" as the answer sets it.
  std::string SessionCookie() const {
    const std::string cookie = Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }
};

// One run of the curl program against `path` of 127.0.0.1:`port`, with
// more `arguments`; what it printed goes to the file `output`. Raises when
// curl itself fails (no answer at all).
inline THttpAnswer Curl(uint16_t port, const std::string& path, const std::vector<std::string>& arguments,
                        const std::string& output) {
  std::vector<std::string> all = {"-s", "-S", "-i", "--noproxy", "*", "--max-time", "30"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  all.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const int status = ExitStatus(Spawn("curl", all, EnvironmentWithout({}), output));
  const std::string text = FileText(output);
  if (status != 0) throw std::runtime_error("curl " + path + " ended with " + std::to_string(status) + ":\n" + text);
  THttpAnswer answer;
  const std::size_t end = text.find("\r\n\r\n");
  answer.Head = text.substr(0, end);
  answer.Body = end == std::string::npos ? std::string() : text.substr(end + 4);
  const std::size_t blank = answer.Head.find(' ');
  if (blank != std::string::npos) answer.Status = std::atoi(answer.Head.c_str() + blank + 1);
  return answer;
}

}  // namespace kz::testing
