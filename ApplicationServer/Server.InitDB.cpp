// TKzServer::InitDB and the steps of its run that are not table steps (see
// Server.InitDB.h).
#include "Server.InitDB.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Text.h"
#include "Common.Variant.h"
#include "Server.DataClasses.h"
#include "Server.Package.h"
#include "Server.Storage.h"
#include "Server.h"

namespace kz {

namespace {

namespace fs = std::filesystem;

// The digits of one version part; raises when it is none.
std::string_view VersionPart(std::string_view text, std::string_view part) {
  // Signs, blanks and letters are refused along with an empty part, so "1.-3" and "1." both raise.
  // The message quotes the whole version text, not just the part at fault.
  if (part.empty() || part.find_first_not_of("0123456789") != part.npos)
    throw Exception(fmt::format("'{}' is not a valid version", text));
  return part;
}

// The text of a cell: empty for no value and for a value that has no text.
std::string CellText(const Ref<IData>& rows, int32_t row, int32_t field) {
  // Only kz::Exception counts as a value without text; an exception of another type still reaches
  // the caller.
  try {
    return VarToDisplayText(rows->GetValue(row, field));
  } catch (const Exception&) {
    return {};
  }
}

// The lines of a script, split at CR LF, LF and CR; the ends dropped.
std::vector<std::string> ScriptLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
      // CR LF is one break: for "a\r\nb" the LF is skipped here, giving "a" and "b" without an
      // empty line between them.
      if (c == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
    } else {
      line += c;
    }
  }
  // A last line without a break is kept, while a break at the very end of the text adds no empty
  // line.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// `text` without every occurrence of `part` (ignoring ASCII case).
std::string RemoveIgnoringCase(std::string_view text, std::string_view part) {
  // Matches are found in the lower-cased copy but cut from `text`, which works because ASCII
  // lower-casing keeps every position. `part` must not be empty, or the search would never
  // advance.
  const std::string lowerText = AsciiLowerCase(text);
  const std::string lowerPart = AsciiLowerCase(part);
  std::string result;
  std::size_t start = 0;
  for (std::size_t at = lowerText.find(lowerPart); at != lowerText.npos; at = lowerText.find(lowerPart, start)) {
    result.append(text.substr(start, at - start));
    start = at + lowerPart.size();
  }
  result.append(text.substr(start));
  return result;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty.
  for (std::size_t at = text.find(from); at != text.npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A setting that replaces a placeholder inside statements must not be
// able to end a literal or a statement.
void CheckPlaceholderValue(std::string_view setting, std::string_view value) {
  for (const char c : value)
    if (c == '\'' || c == '"' || c == ';' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      throw EServerError(fmt::format("The setting {} holds a character that cannot stand in a database script.",
                                     setting));
}

}  // namespace

int32_t _VersionStrToInt(std::string_view text) {
  const std::size_t firstDot = text.find('.');
  if (firstDot == text.npos) throw Exception(fmt::format("'{}' is not a valid version", text));
  const std::string_view rest = text.substr(firstDot + 1);
  const std::string_view major = VersionPart(text, text.substr(0, firstDot));
  const std::string_view minor = VersionPart(text, rest.substr(0, rest.find('.')));
  std::string digits(major);
  // The padding keeps minor versions in numeric order: "1.9" becomes 109 and "1.10" becomes 110,
  // whereas unpadded digits would give 19 and 110 and put "2.0" (20) below "1.10".
  if (minor.size() < 2) digits += '0';
  digits += minor;
  int32_t version = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // Both parts are known to be digits by now, so this catches a number too large for int32_t, such
  // as "99999999999.1".
  if (error != std::errc() || end != digits.data() + digits.size())
    throw Exception(fmt::format("'{}' is not a valid version", text));
  return version;
}

// The minor part is printed without its padding, so 103 gives "1.3"; parts after the second were
// dropped when the number was made and cannot come back.
std::string _VersionIntToStr(int32_t version) { return fmt::format("{}.{}", version / 100, version % 100); }

TLogLevels InitDBLogLevels(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments)
    if (SameText(argument, "-debug")) return {TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo};
  return {TLogLevel::llError};
}

std::vector<std::string> ReadProcessArguments() {
  // Linux lists the arguments here with a NUL after each, the program path first. If the file
  // cannot be opened, the list stays empty, which the check before the erase allows for.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

bool TKzServer::InitDB(const std::string& directory, bool overwrite) {
  TInitDBRun run(*this, directory, overwrite, ReadProcessArguments());
  return run.Execute();
}

TInitDBRun::TInitDBRun(TKzServer& server, std::string directory, bool overwrite, std::vector<std::string> arguments)
    : fServer(server), fDirectory(std::move(directory)), fOverwrite(overwrite), fArguments(std::move(arguments)) {}

TInitDBRun::~TInitDBRun() = default;

void TInitDBRun::Print(std::string_view line) { PrintToConsole(line); }

// Does not raise: the calling step goes on and only the result of Execute changes. A step that
// must end the run throws instead, and Execute's handler calls this.
void TInitDBRun::Fail(std::string_view message, std::string_view description) {
  fFailed = true;
  Log()->LogError(message, description);
}

bool TInitDBRun::Execute() {
  // The first Log() reads the configured levels; the run's replace them
  // for the rest of the process.
  Log();
  TLog::SetLogLevel(InitDBLogLevels(fArguments));
  // Only this exact text lets the run look for an installed version. Any other directory, even an
  // absolute path to the same folder, takes the creation branch below.
  const bool packageOfInstallation = fDirectory == "dbinit";
  // A relative directory is resolved against the application's folder, not the working directory,
  // so the result does not depend on where the process was started.
  fBasePath = fs::path(fDirectory).is_absolute() ? PackageFolder(fDirectory)
                                                 : Environment().ApplicationDir() + PackageFolder(fDirectory);
  fVersionRowFound = false;
  fVersionWrittenAtCreation = false;
  fFailed = false;
  fClassOrder.clear();

  Print("Preparing database from " + fBasePath + "...");
  fAction = "Initializing";
  // Whatever leaves a step ends the run at that point and skips the remaining steps, the version
  // row included. Failures that a step reports through Fail let the following steps run.
  try {
    _InitSession();
    _TestConnection();
    fInstalledVersion = packageOfInstallation ? _InstalledVersion() : 0;
    if (fInstalledVersion != 0) {
      fAction = "Updating";
      Print(fmt::format("Updating System Version from {} to {}...", _VersionIntToStr(fInstalledVersion),
                        kSystemSchemaVersion));
      for (const std::string& folder : _getUpdateDDLPaths(fInstalledVersion)) {
        // The registries are built anew for each folder, so its steps do not work with objects set
        // up before the previous folder changed the database.
        _InitSession();
        // Every folder orders the classes of its own registries.
        fClassOrder.clear();
        _RunDDLs(folder);
        _LoadSysTables(folder, fOverwrite);
        _LoadDataClassesData(folder, fOverwrite);
      }
    } else {
      // The order matters: tables and scripts come before the rows that fill them, and the key and
      // constraint steps follow the loading. Rows are loaded with overwriting on, whatever
      // fOverwrite says; that flag counts for updates only.
      _InitSysTables();
      _RunDDLs(fBasePath);
      _InitStorages();
      _LoadSysTables(fBasePath, true);
      _InitSysTableKeys();
      _InitSysTableConstraints();
      _InitDataClassesTables();
      _LoadDataClassesData(fBasePath, true);
      _InitDataClassesTableKeys();
      _InitDataClassesTableConstraints();
    }
    _InitRootPassword();
    _WriteCurrentVersion();
  } catch (...) {
    Fail(MessageOf(std::current_exception()));
  }
  // Reached on success and failure alike, so a load transaction left by an aborted step is
  // released before the run ends.
  fLoadTransaction = nullptr;
  Print(fAction + (fFailed ? " Database Done (with errors)." : " Database Done."));
  return !fFailed;
}

void TInitDBRun::_InitSession() { fServer.InitAdministrativeSession(); }

void TKzServer::InitAdministrativeSession() {
  // As a start would: nothing of the old registries stays in use.
  std::lock_guard<std::mutex> serialised(fStartStopLock);
  InternalStop();
  const Ref<IServerSessions> sessions = fFactories.Sessions ? fFactories.Sessions(*this) : nullptr;
  const Ref<IServerSession> rootSession =
      fFactories.RootSession ? fFactories.RootSession(*this) : nullptr;
  const Ref<TDataClasses> dataClasses = New<TDataClasses>(Ref<IkzServer>(this));
  const Ref<TStorages> storages = New<TStorages>(this);
  {
    // The new objects are built before this lock is taken and it is released before the
    // configuration is read, so getters on other threads wait only for the four assignments.
    std::lock_guard<std::mutex> hold(fFieldsLock);
    fSessions = sessions;
    fSession = rootSession;
    fDataClasses = dataClasses;
    fStorages = storages;
  }
  // Must come before AddSystemStorage, which builds the system storage from the configuration.
  ReadConfig();
  const Ref<IStorage> systemStorage = storages->AddSystemStorage();
  std::lock_guard<std::mutex> hold(fFieldsLock);
  fSystemStorage = systemStorage;
}

// Looked up on every call instead of being kept in the run, because each _InitSession replaces the
// server's system storage and a kept reference would still lead to the old one.
Ref<IServerDataStorage> TInitDBRun::SystemDataStorage() {
  const Ref<IStorage> storage = fServer.GetSystemStorage();
  if (!storage) throw EServerError("The server has no system storage.");
  const Ref<IServerDataStorage> dataStorage = Supports<IServerDataStorage>(storage->GetDataStorage());
  if (!dataStorage) throw EServerError("The system storage has no data storage.");
  return dataStorage;
}

// The transaction is dropped at once; what counts is that AcquireTransaction raises when no driver
// can be had. It has to run before _InstalledVersion, which turns every query failure into 0 and
// would take an unreachable database for a new one.
void TInitDBRun::_TestConnection() { SystemDataStorage()->AcquireTransaction(Log()); }

int32_t TInitDBRun::_InstalledVersion() {
  std::string stored;
  try {
    const Ref<IData> rows = SystemDataStorage()->AcquireTransaction(nullptr)->ExecuteSQL(
        "select VAL from SYS$META where NAME = :NAME", ParametersFromArray({{"NAME", Variant("version")}}));
    if (!rows || rows->GetRecordsCount() < 1) return 0;
    stored = CellText(rows, 0, 0);
  } catch (...) {
    // No SYS$META (a new database) or no readable row: nothing installed.
    return 0;
  }
  // A row that holds no version must not send the run down the path that
  // writes a new database over the existing one.
  int32_t version = 0;
  // Kept outside the try block above, whose handler would turn the error into 0. A NULL value
  // arrives as an empty text and is refused here too.
  try {
    version = _VersionStrToInt(stored);
  } catch (const Exception&) {
    throw EServerError(fmt::format("Stored system version '{}' is not a version.", stored));
  }
  // Set only after a version was read, so that _WriteCurrentVersion updates the existing row
  // instead of inserting a second one.
  fVersionRowFound = true;
  return version;
}

void TInitDBRun::_WriteCurrentVersion() {
  if (fVersionWrittenAtCreation) return;
  try {
    // Both statements use the same two names, so one parameter set serves the update and the
    // insert.
    const Ref<IParameters> parameters =
        ParametersFromArray({{"NAME", Variant("version")}, {"VAL", Variant(std::string(kSystemSchemaVersion))}});
    SystemDataStorage()->AcquireTransaction(nullptr)->ExecuteSQL(
        fVersionRowFound ? "update SYS$META set VAL = :VAL where NAME = :NAME"
                         : "insert into SYS$META (NAME, VAL) values (:NAME, :VAL)",
        parameters);
  } catch (...) {
    Fail("Writing the system version: " + MessageOf(std::current_exception()));
  }
}

std::vector<std::string> TInitDBRun::_getUpdateDDLPaths(int32_t installedVersion) {
  struct TFolder {
    int32_t version;
    std::string path;
  };
  std::vector<TFolder> folders;
  const std::string prefix = AsciiLowerCase(fBasePath) + "update";
  std::error_code error;
  for (fs::directory_iterator entry(fBasePath, error), end; !error && entry != end; entry.increment(error)) {
    if (!entry->is_directory(error)) continue;
    const std::string name = entry->path().filename().string();
    if (!AsciiLowerCase(name).starts_with("update")) continue;
    const std::string path = fBasePath + name;
    // With fBasePath "/srv/db/" and a folder "Update1.4", the lower-cased path "/srv/db/update1.4"
    // loses the prefix "/srv/db/update" and leaves "1.4". A folder named just "update" leaves
    // nothing and is skipped.
    const std::string versionText = ReplaceAll(AsciiLowerCase(path), prefix, "");
    if (versionText.empty()) continue;
    const int32_t version = _VersionStrToInt(versionText);
    // The comparison is strict: with 103 installed, "update1.3" is left out and "update1.4" (104)
    // is taken.
    if (installedVersion < version) folders.push_back({version, path + "/"});
  }
  // A listing that cannot be opened or breaks off ends the loop and raises here, so an incomplete
  // set of updates is never applied.
  if (error) throw EServerError(fmt::format("Cannot list the folder \"{}\": {}", fBasePath, error.message()));
  // Directory iteration has no defined order, but updates build on each other and must run from
  // the lowest version up.
  std::sort(folders.begin(), folders.end(), [](const TFolder& a, const TFolder& b) {
    return a.version != b.version ? a.version < b.version : a.path < b.path;
  });
  std::vector<std::string> paths;
  for (TFolder& folder : folders) paths.push_back(std::move(folder.path));
  return paths;
}

void TInitDBRun::_RunDDLs(const std::string& directory) {
  const Ref<IServerDataStorage> dataStorage = SystemDataStorage();
  const std::string kind = dataStorage->Kind();
  if (kind.empty()) throw EServerError("The system storage's driver reports no database kind.");
  const std::string scriptPath = directory + AsciiLowerCase(kind) + ".sql";
  std::error_code error;
  // A folder without a script for this database kind is no error; its data files are still loaded
  // by the later steps.
  if (!fs::is_regular_file(scriptPath, error)) return;
  for (const std::string& statement : _getDDLs(scriptPath)) {
    try {
      // One driver at a time: the previous statement's transaction is gone.
      dataStorage->AcquireTransaction(Log())->ExecuteDDL(statement, nullptr);
    } catch (...) {
      // Caught per statement, so the rest of the script still runs. Errors from _getDDLs, such as
      // a refused placeholder value, are not caught here and end the run.
      Fail(MessageOf(std::current_exception()), "Error executing DDL: " + statement);
    }
  }
}

std::vector<std::string> TInitDBRun::_getDDLs(const std::string& scriptPath) {
  std::ifstream file(scriptPath, std::ios::binary);
  if (!file) throw EServerError(fmt::format("Cannot open file \"{}\"", scriptPath));
  std::ostringstream text;
  text << file.rdbuf();
  const std::vector<std::string> lines = ScriptLines(text.str());
  // The first line must declare the terminator; a script without "set term" there yields no
  // statements at all.
  if (lines.empty() || AsciiLowerCase(lines[0]).find("set term") == std::string::npos) return {};

  // "SET TERM ^ ;" becomes " ^ ;" here, and trimming blanks, tabs and semicolons at both ends
  // leaves "^". If nothing remains, the rest of the script is one single statement.
  std::string terminator = RemoveIgnoringCase(lines[0], "set term");
  const std::size_t first = terminator.find_first_not_of(" \t;");
  terminator = first == terminator.npos ? std::string() : terminator.substr(first);
  terminator.erase(terminator.find_last_not_of(" \t;") + 1);

  // Each value is read and checked when a line first uses it.
  struct TPlaceholder {
    std::string_view text;
    std::string_view setting;
    std::string (TKzServer::TConfiguration::*read)();
    std::optional<std::string> value;
  };
  TPlaceholder placeholders[] = {
      {"${HOST}", "DataStorageHost", &TKzServer::TConfiguration::DataStorageHost, {}},
      {"${SCHEMA}", "DataStorageUserName", &TKzServer::TConfiguration::DataStorageUserName, {}}};
  const auto replace = [&](std::string line) {
    for (TPlaceholder& placeholder : placeholders) {
      if (line.find(placeholder.text) == line.npos) continue;
      // The value is kept for the rest of this script. A script that never uses the placeholder
      // does not fail over a setting with a refused character.
      if (!placeholder.value) {
        placeholder.value = (fServer.Configuration().*placeholder.read)();
        CheckPlaceholderValue(placeholder.setting, *placeholder.value);
      }
      line = ReplaceAll(std::move(line), placeholder.text, *placeholder.value);
    }
    return line;
  };

  std::vector<std::string> statements;
  std::string current;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const std::string& line = lines[index];
    // A line that contains the terminator anywhere only separates: none of its text joins a
    // statement. This also drops a closing "SET TERM ; ^" line.
    if (!terminator.empty() && line.find(terminator) != line.npos) {
      if (!current.empty()) statements.push_back(std::move(current));
      current.clear();
    } else {
      current += replace(line) + "\n";
    }
  }
  // The last statement counts even when no terminator line follows it.
  if (!current.empty()) statements.push_back(std::move(current));
  return statements;
}

}  // namespace kz
