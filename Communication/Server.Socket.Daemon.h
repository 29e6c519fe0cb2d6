// The program korvella.server: its command line, and the daemon that owns the
// server object and the socket server of a serving process.
//
// Members: Server.Socket.Daemon.CommandLine.cpp holds TCommandLine, the
// instance-name check, the usage text and RunCommandLine;
// Server.Socket.Daemon.cpp holds TkzService.
//
// Threads: everything here runs on the process's main thread. The one
// exception is the "Acme" thread that InternalStart may start; it reaches
// the service only through Server (for the configuration) and
// RestartSocketServer, and is stopped and joined before the socket server
// goes.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kz {

class TKzServer;
class TKzSocketServer;

// The arguments of the program (without the program's own path), read by
// the switch rules: a switch is the whole argument, "-" and the name in any
// letter case; a value switch takes the next argument whatever it is.
class TCommandLine {
 public:
  explicit TCommandLine(std::vector<std::string> arguments);

  const std::vector<std::string>& Arguments() const noexcept { return fArguments; }
  // The first argument when it names an instance: empty when there is none,
  // when it begins with "-", or when it is one of the switches that also
  // take "/" (written with "/"). The name is not checked here.
  std::string InstanceName() const;
  // Whether the switch `name` (without its "-") is given; with `slashToo`
  // "/" + name counts as well.
  bool Has(std::string_view name, bool slashToo = false) const;
  // The argument after the first occurrence of the value switch `name`:
  // nothing when the switch is absent, empty when it is the last argument.
  std::optional<std::string> Value(std::string_view name) const;
  // The same, with an absent switch read as an empty value.
  std::string ValueOrEmpty(std::string_view name) const;

 private:
  std::vector<std::string> fArguments;
};

// An instance name becomes part of file names: 1 to 64 ASCII letters,
// digits, "_", "-" and ".", not beginning with ".". The empty name (the
// default instance) is valid.
bool IsValidInstanceName(std::string_view name);

// The usage text of -help: 31 lines, each ended by LF.
std::string_view UsageText();

// What -configure hands to the configuration writer, in its order.
struct TConfigureSettings {
  std::string Name;
  int32_t Port = 0;
  int32_t HttpPort = 0;
  int32_t HttpsPort = 0;
  std::string DatabaseKind;
  std::string DatabaseHost;
  std::string DatabaseName;
  std::string DatabaseUser;
  std::string DatabasePassword;
  std::string ArchivePath;
  std::string LoadBalancing;
  std::string CommandReadAccess;
  std::string CommandWriteAccess;
  std::string MainServer;
  std::string MainServerUser;
  std::string MainServerPassword;
};

// What the command line can make the program do. Each administrative action
// answers whether it succeeded; Run answers the daemon's exit status.
// ReadSecret reads one line from standard input for a secret given as "-".
struct TProgramActions {
  std::function<bool(const std::string& folder, bool overwrite)> InitDB;
  std::function<bool(const std::string& folder)> InitArchive;
  std::function<bool(const std::string& folder, const std::vector<std::string>& classNames)> ExportDB;
  std::function<bool()> ExportSystemDBAndArchive;
  std::function<bool(const std::string& user, const std::string& oldPassword, const std::string& newPassword)>
      ChangeUserPassword;
  std::function<bool(const TConfigureSettings& settings)> Configure;
  std::function<int()> Run;
  std::function<std::string()> ReadSecret;

  // The program's own: TkzService's class methods and ReadSecretLine.
  static TProgramActions OfService();
};

// One line of standard input without its line end; the terminal does not
// echo it. Empty at the end of the input.
std::string ReadSecretLine();

// Does the one thing the command line asks for and answers the exit
// status: 0 for every normal end (messages of missing values included), 1
// for an invalid instance name and for an action that did not succeed.
// Messages go to `out`. Exceptions of the actions, and a port value that is
// not a whole number (kz::Exception), pass to the caller, which ends with 1.
int RunCommandLine(const TCommandLine& commandLine, const TProgramActions& actions, std::ostream& out);

// Masks the six floating-point exceptions of the calling thread, so faults
// give infinities and NaNs.
void MaskFloatingPointExceptions();

// The daemon and the administrative wrappers. One object exists per serving
// process, made by Run; the administrative wrappers each make and free a
// server object of their own and touch neither the pid file nor daemon.log.
class TkzService {
 public:
  // A server-side administrative action that is built elsewhere and is
  // registered here at start-up. One left empty makes its wrapper raise a
  // "not available in this build" error.
  struct TServerActions {
    std::function<bool(TKzServer& server, const std::string& folder, bool overwrite)> InitDB;
    std::function<bool(TKzServer& server, const std::string& folder)> InitArchive;
    std::function<bool(TKzServer& server, const std::string& folder, const std::vector<std::string>& classNames)>
        ExportDB;
    std::function<bool(TKzServer& server)> ExportSystemDBAndArchive;
    std::function<bool(TKzServer& server, const std::string& user, const std::string& oldPassword,
                       const std::string& newPassword)>
        ChangeUserPassword;
  };
  // The certificate-renewal loop of the "Acme" thread, started when the
  // configuration's LetsEncrypt is set and a loop is registered. It returns
  // once `stop` is requested; on a renewal it calls RestartSocketServer.
  using TAcmeLoop = std::function<void(std::stop_token stop, TkzService& service)>;

  // Both registries are filled during start-up, before Run.
  static TServerActions& ServerActions();
  static TAcmeLoop& AcmeLoop();

  // The program's arguments, set once by main before anything else reads
  // them.
  static void SetArguments(std::vector<std::string> arguments);
  static const TCommandLine& CommandLine();
  static std::string InstanceName();
  // ApplicationDataDir + "korvella.server.pid", or with an instance name
  // "korvella.server." + name + ".pid".
  static std::string PidFileName();
  // LogDir + "daemon.log".
  static std::string DaemonLogFileName();
  // The life of the process for -stop, -start, -debug and no switch; answers
  // the exit status. A daemon.log that cannot be written raises.
  static int Run();
  // Whether this process has begun to start a server object (and so may run
  // a database engine's threads that are still stopping at exit).
  static bool ServerStartBegun();

  static bool InitDB(const std::string& folder, bool overwrite);
  static bool InitArchive(const std::string& folder);
  static bool ExportDB(const std::string& folder, const std::vector<std::string>& classNames);
  static bool ExportSystemDBAndArchive();
  static bool ChangeUserPassword(const std::string& user, const std::string& oldPassword,
                                 const std::string& newPassword);
  static bool Configure(const TConfigureSettings& settings);

  TkzService();
  TkzService(const TkzService&) = delete;
  TkzService& operator=(const TkzService&) = delete;
  // Runs InternalStop.
  ~TkzService();

  // Creates the server object and the socket server, starts the server
  // (a failure goes to daemon.log and the start goes on), then the socket
  // server (a failure raises), then the "Acme" thread when it applies.
  void InternalStart();
  // Stops and joins the "Acme" thread, then frees the socket server, then
  // the server object. Harmless to repeat.
  void InternalStop();
  // The "Acme" thread's way to make the socket server reload its
  // certificate files.
  void RestartSocketServer();
  // The server object between InternalStart and InternalStop, else nullptr.
  TKzServer* Server() const noexcept { return fServer.get(); }

 private:
  std::unique_ptr<TKzServer> fServer;
  std::unique_ptr<TKzSocketServer> fSocketServer;
  std::jthread fAcme;
};

}  // namespace kz
