// TCommandLine, the instance-name check, the usage text, the secret reader
// and RunCommandLine (see Server.Socket.Daemon.h).
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cfenv>
#include <charconv>
#include <iostream>
#include <ostream>

#include "Common.System.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Server.Socket.Daemon.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace kz {

namespace {

// The switches that are also written with "/" in place of "-".
constexpr std::string_view kSlashSwitches[] = {"start", "stop", "debug", "mime-trace"};

// The length test makes the match exact, so "-exportsys" is not taken for "-export", and it leaves
// at least one character for front().
bool IsSwitch(std::string_view argument, std::string_view name, bool slashToo) {
  if (argument.size() != name.size() + 1) return false;
  if (argument.front() != '-' && !(slashToo && argument.front() == '/')) return false;
  return SameText(argument.substr(1), name);
}

// A whole decimal number of 32 bits, as the port switches take it.
int32_t PortNumber(const std::string& text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes a minus but not a plus, so a leading plus is stepped over by hand: "+8090"
  // gives 8090.
  const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
  const auto [stop, error] = std::from_chars(begin, end, value);
  // A lone "+" or an empty text leaves nothing to read, "80a" stops before the end, and a number
  // beyond 32 bits gives an error code; each of these throws.
  if (begin == end || error != std::errc() || stop != end)
    throw Exception(fmt::format("'{}' is not a valid integer value", text));
  return value;
}

// A value of a secret switch: "-" means one line of standard input, so the
// secret never shows in the process list.
std::string Secret(const TProgramActions& actions, const std::string& value) {
  if (value != "-") return value;
  // Without a reader the result is empty, which the -changepassword branch then refuses.
  return actions.ReadSecret ? actions.ReadSecret() : std::string();
}

}  // namespace

TCommandLine::TCommandLine(std::vector<std::string> arguments) : fArguments(std::move(arguments)) {}

std::string TCommandLine::InstanceName() const {
  if (fArguments.empty() || fArguments.front().empty() || fArguments.front().front() == '-') return {};
  // A slash may start a switch too, yet only one of these four: "/debug" gives no name, while
  // "/data" is returned as one and refused later by IsValidInstanceName.
  for (std::string_view name : kSlashSwitches)
    if (IsSwitch(fArguments.front(), name, true)) return {};
  return fArguments.front();
}

bool TCommandLine::Has(std::string_view name, bool slashToo) const {
  for (const std::string& argument : fArguments)
    if (IsSwitch(argument, name, slashToo)) return true;
  return false;
}

std::optional<std::string> TCommandLine::Value(std::string_view name) const {
  // The first match counts. The argument after it is taken as it stands, even with a leading dash,
  // which lets a lone "-" reach Secret. A switch at the very end gives an empty text; only an
  // absent one gives nullopt.
  for (std::size_t i = 0; i < fArguments.size(); ++i)
    if (IsSwitch(fArguments[i], name, false)) return i + 1 < fArguments.size() ? fArguments[i + 1] : std::string();
  return std::nullopt;
}

std::string TCommandLine::ValueOrEmpty(std::string_view name) const { return Value(name).value_or(std::string()); }

// An empty name passes, as the loop has nothing to refuse, and means the default instance. Since
// the name becomes part of a file name, a slash is not among the allowed characters and a leading
// dot is refused: "a.b-1" passes, while "..", ".x" and "a/b" do not.
bool IsValidInstanceName(std::string_view name) {
  if (name.size() > 64 || name.starts_with('.')) return false;
  for (const char c : name) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string_view UsageText() {
  static constexpr std::string_view text =
      "Usage: \n"
      "  korvella.server [INSTANCE] [OPTIONS]\n"
      "\n"
      "INSTANCE:                                 Server will use INSTANCE.vl as configuration file.\n"
      "                                          If omitted, server will use server.vl file.\n"
      "OPTIONS:\n"
      "  -initdatabase                           Initialize system database.\n"
      "  -initarchive                            Initialize system archive.\n"
      "  -export DIR [-class CLASS1,CLASS2,...]  Export system database to DIR.\n"
      "  -import DIR                             Import system database from DIR.\n"
      "  -debug                                  Start server in console/terminal.\n"
      "  -changepassword -user root              Change user password in console/terminal.\n"
      "                  -password old_password\n"
      "                  -newpassword new_password\n"
      "  -configure -CONF1 value -CONF2 val...   Initialize configuration file.\n"
      "    CONFIGS:\n"
      "      -name Korvella                      Name of the system.\n"
      "      -dbkind firebird                    Driver to connect to the SYSTEM database (firebird or oracle).\n"
      "      -dbuser vlroot                      User to connect to the SYSTEM database.\n"
      "      -dbpwd pemdix                       User's password to connect to the SYSTEM database.\n"
      "      -archive /var/lib/korvella/archive  Path to the archive root folder.\n"
      "      [-port 8090]                        Listening port for client applications connection.\n"
      "      [-httpport 80]                      Listening port for HTTP connection.\n"
      "      [-httpsport 443]                    Listening port for HTTPS connection.\n"
      "      [-commandreadaccess]                Comma separated list of files and dirs to which korvella.command \n"
      "                                          will have read access when executed by the server.\n"
      "      [-commandwriteaccess]               Comma separated list of files and dirs to which korvella.command \n"
      "                                          will have write access when executed by the server.\n"
      "      [-mainserver <host>:<port>]         Address or name of the main Korvella server.\n"
      "      [-mainserveruser root]              Administrator user name on the main Korvella server.\n"
      "      [-mainserverpassword ****]          Administrator's password on the main Korvella server.\n";
  return text;
}

std::string ReadSecretLine() {
  termios saved{};
  // With piped input there is no echo to switch off and no state to restore, so the terminal calls
  // are skipped.
  const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  // At the end of input the line stays empty, and the caller gets an empty secret.
  std::getline(std::cin, line);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter key was not echoed, so the cursor is moved to a new line here.
    std::cout << std::endl;
  }
  // getline drops only the line feed; input with CR LF line ends would leave the CR in the secret.
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// Acts on the calling thread's floating-point state: with the traps off, a division by zero gives
// infinity instead of a signal.
void MaskFloatingPointExceptions() {
  ::fedisableexcept(FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
  // The SSE unit has a sixth mask, for denormal operands, beside the five
  // that fenv knows.
  _mm_setcsr(_mm_getcsr() | 0x1F80);
#endif
}

int RunCommandLine(const TCommandLine& commandLine, const TProgramActions& actions, std::ostream& out) {
  // Checked before any branch, so even -help fails with a bad name.
  if (!IsValidInstanceName(commandLine.InstanceName())) {
    out << "Invalid instance name." << std::endl;
    return 1;
  }
  const auto status = [](bool succeeded) { return succeeded ? 0 : 1; };

  // From here the first branch that matches returns, and the switches of later branches are
  // ignored: -initdatabase together with -configure only initializes.
  if (commandLine.Has("help") || commandLine.Has("h") || commandLine.Has("?")) {
    out << UsageText() << std::flush;
    return 0;
  }
  const bool initDatabase = commandLine.Has("initdatabase");
  const bool initArchive = commandLine.Has("initarchive");
  if (initDatabase || initArchive) {
    bool succeeded = true;
    if (initDatabase) succeeded = actions.InitDB("dbinit", false);
    // The call stands first so that the archive is set up even when the database failed; the exit
    // status is still 1 if either failed.
    if (initArchive) succeeded = actions.InitArchive("dbinit") && succeeded;
    return status(succeeded);
  }
  if (const std::optional<std::string> folder = commandLine.Value("import")) {
    if (folder->empty()) {
      out << "Missing directory parameter." << std::endl;
      return 0;
    }
    // Runs before the archive and keeps its result in a variable, so that a failure here does not
    // skip the archive.
    const bool database = actions.InitDB(*folder, true);
    return status(actions.InitArchive(*folder) && database);
  }
  if (commandLine.Has("exportsys")) return status(actions.ExportSystemDBAndArchive());
  if (const std::optional<std::string> folder = commandLine.Value("export")) {
    const std::string classes = commandLine.ValueOrEmpty("class");
    if (folder->empty()) {
      out << "Missing directory parameter." << std::endl;
      return 0;
    }
    return status(actions.ExportDB(*folder, classes.empty() ? std::vector<std::string>() : SplitString(classes, ',')));
  }
  if (commandLine.Has("changepassword")) {
    const std::string user = commandLine.ValueOrEmpty("user");
    std::string oldPassword = commandLine.ValueOrEmpty("password");
    std::string newPassword = commandLine.ValueOrEmpty("newpassword");
    // Secrets are read only when all three values are given, so an incomplete command does not
    // wait for input. With "-" for both passwords, the first line is the old one and the second
    // the new.
    if (!user.empty() && !oldPassword.empty() && !newPassword.empty()) {
      oldPassword = Secret(actions, oldPassword);
      newPassword = Secret(actions, newPassword);
    }
    // Tested again after reading, because the line given for a "-" may be empty.
    if (user.empty() || oldPassword.empty() || newPassword.empty()) {
      out << "Incorrect parameters." << std::endl;
      return 0;
    }
    return status(actions.ChangeUserPassword(user, oldPassword, newPassword));
  }
  if (commandLine.Has("configure")) {
    const auto value = [&](std::string_view name) { return commandLine.ValueOrEmpty(name); };
    const std::string name = value("name"), port = value("port"), databaseKind = value("dbkind"),
                      databaseName = value("dbname"), archive = value("archive");
    std::string httpPort = value("httpport"), httpsPort = value("httpsport"), databaseHost = value("dbhost");
    // Only the first missing value in this order is reported. An absent switch and one without a
    // value count alike, since ValueOrEmpty returns an empty text for both.
    const char* missing = nullptr;
    if (name.empty())
      missing = "System Name parameter is missing.";
    else if (port.empty())
      missing = "Server Port parameter is missing or incorect.";
    else if (databaseKind.empty())
      missing = "Database Kind parameter is missing.";
    else if (databaseName.empty())
      missing = "Database Name parameter is missing.";
    else if (archive.empty())
      missing = "Archive Path parameter is missing.";
    if (missing) {
      out << missing << std::endl;
      return 0;
    }
    // PortNumber throws on an empty text, so an omitted port becomes "0".
    if (httpPort.empty()) httpPort = "0";
    if (httpsPort.empty()) httpsPort = "0";
    // A Firebird system database without a host is an embedded one, the
    // default of a new installation.
    if (databaseHost.empty() && !SameText(databaseKind, "firebird")) databaseHost = "localhost";

    TConfigureSettings settings;
    settings.Name = name;
    // The three numbers are converted before any secret is read; a bad one throws out of
    // RunCommandLine, and Configure is not called.
    settings.Port = PortNumber(port);
    settings.HttpPort = PortNumber(httpPort);
    settings.HttpsPort = PortNumber(httpsPort);
    settings.DatabaseKind = databaseKind;
    settings.DatabaseHost = databaseHost;
    settings.DatabaseName = databaseName;
    settings.DatabaseUser = value("dbuser");
    settings.DatabasePassword = Secret(actions, value("dbpwd"));
    settings.ArchivePath = archive;
    settings.LoadBalancing = value("loadbalancing");
    settings.CommandReadAccess = value("commandreadaccess");
    settings.CommandWriteAccess = value("commandwriteaccess");
    settings.MainServer = value("mainserver");
    settings.MainServerUser = value("mainserveruser");
    // Read after the database password: with "-" for both, the second line of input belongs here.
    settings.MainServerPassword = Secret(actions, value("mainserverpassword"));
    return status(actions.Configure(settings));
  }
  // Reached when no switch above matched; -debug, for example, selects no branch and leaves the
  // start to Run.
  return actions.Run();
}

// RunCommandLine calls these without testing them, except ReadSecret, so an action it newly uses
// has to be assigned here too.
TProgramActions TProgramActions::OfService() {
  TProgramActions actions;
  actions.InitDB = &TkzService::InitDB;
  actions.InitArchive = &TkzService::InitArchive;
  actions.ExportDB = &TkzService::ExportDB;
  actions.ExportSystemDBAndArchive = &TkzService::ExportSystemDBAndArchive;
  actions.ChangeUserPassword = &TkzService::ChangeUserPassword;
  actions.Configure = &TkzService::Configure;
  actions.Run = &TkzService::Run;
  actions.ReadSecret = &ReadSecretLine;
  return actions;
}

}  // namespace kz
