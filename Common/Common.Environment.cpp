/*
 * Works out which program is running, for whom, and which folders it uses, all from a small set of
 * roots. Environment() builds the single instance on its first call, from roots set earlier or
 * else read from the process. The constructor's order matters, since later folders are built from
 * the program name, the program folder and the data folder found before. A temporary folder that
 * cannot be used does not stop construction; the reason is kept and TemporaryFile raises it.
 */
#include "Common.Environment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Common.System.h"
#include "Common.Utils.h"

namespace kz {

namespace {

namespace fs = std::filesystem;

// An empty name stays empty instead of turning into "/", the root folder.
std::string WithSeparator(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return WithSeparator(home);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return WithSeparator(pw->pw_dir);
  return "/";
}

// "de_DE.UTF-8" -> "de-DE"; "C" and "POSIX" name no language.
std::string LanguageTag(std::string_view locale) {
  // With no "." or "@" the whole text is kept. "C.UTF-8" is cut to "C" and so names no language
  // either.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag(locale);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::string FirstUserLanguage() {
  // LANGUAGE lists languages by preference; the locale variables name one.
  if (const char* list = std::getenv("LANGUAGE"); list && *list) {
    const std::string first = SeparateLeft(list, ":");
    if (std::string tag = LanguageTag(first); !tag.empty()) return tag;
  }
  // The first variable that is set decides, even when it yields no tag: with LC_ALL=C the result
  // is empty whatever LANG says.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = std::getenv(name); value && *value) return LanguageTag(value);
  return {};
}

void CreateFolders(const std::string& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) throw Exception("Cannot create folder \"" + dir + "\": " + error.message());
}

// Creates the folder (mode 0700) or checks that the one there is a real
// folder of ours; returns why it cannot be used, or "".
std::string PrepareTemporaryFolder(const std::string& dir) {
  const std::string path = dir.substr(0, dir.size() - 1);  // lstat must see a link itself
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return "Cannot use temporary folder \"" + dir + "\": " + std::strerror(errno);
    CreateFolders(fs::path(path).parent_path().string());
    // EEXIST is let through because another process may have made the folder since the first
    // lstat; the second lstat then fills st, and the checks below judge what is there.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return "Cannot create temporary folder \"" + dir + "\": " + std::strerror(errno);
    if (::lstat(path.c_str(), &st) != 0)
      return "Cannot use temporary folder \"" + dir + "\": " + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return "Temporary folder \"" + dir + "\" is a symbolic link; refusing to use it";
  if (!S_ISDIR(st.st_mode)) return "Temporary folder \"" + dir + "\" is not a folder";
  if (st.st_uid != ::geteuid()) return "Temporary folder \"" + dir + "\" belongs to another user; refusing to use it";
  // Reached only for a real folder of the effective user. Any right for group or others leads to a
  // reset: 0755 & 077 is 055, so the mode becomes 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return "Cannot restrict temporary folder \"" + dir + "\": " + std::strerror(errno);
  return {};
}

// Runs one construction step; a failure is traced and the next step runs.
void Step(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    Trace(e.what());
  }
}

std::mutex gRootsMutex;
std::optional<TEnvironmentRoots> gRoots;  // guarded by gRootsMutex
bool gCreated = false;                    // guarded by gRootsMutex

}  // namespace

TEnvironmentRoots TEnvironmentRoots::FromProcess() {
  TEnvironmentRoots roots;
  std::error_code error;
  roots.ProgramPath = fs::read_symlink("/proc/self/exe", error).string();
  const char* tmp = std::getenv("TMPDIR");
  roots.SystemTempDir = WithSeparator(tmp && *tmp ? tmp : "/tmp");
  roots.RunDataRoot = "/var/run/korvella/";
  roots.LogDir = "/var/log/korvella/";
  roots.HomeDir = HomeFolder();
  roots.Language = FirstUserLanguage();
  return roots;
}

TKzEnvironment::TKzEnvironment(const TEnvironmentRoots& roots) {
  Step([&] {
    fSystemUser = GetLocalUserName();
    fComputer = GetLocalComputerName();
  });
  fApplicationLanguage = roots.Language.empty() ? "en-US" : roots.Language;
  Step([&] {
    const fs::path program = fs::absolute(roots.ProgramPath);
    fApplicationFileName = program.string();
    fApplicationName = program.filename().string();
    fAppDir = WithSeparator(program.parent_path().string());
  });
  Step([&] {
    fTempDir = WithSeparator(roots.SystemTempDir) + fApplicationName + "/";
    fTempDirError = PrepareTemporaryFolder(fTempDir);
    if (!fTempDirError.empty()) Trace(fTempDirError);
  });
  Step([&] {
    fAppDataDir = WithSeparator(roots.RunDataRoot) + fApplicationName + "/";
    std::error_code error;
    fs::create_directories(fAppDataDir, error);
    // When the folder below the run-time root cannot be created, the data moves below the home
    // folder; this line only sets the path. fDebuggerDataDir is built after this step so that it
    // follows the choice.
    if (error) fAppDataDir = WithSeparator(roots.HomeDir) + "Korvella/" + fApplicationName + "/";
    fCommonAppDataDir = fAppDataDir;
  });
  Step([&] {
    fLogDir = WithSeparator(roots.LogDir);
    CreateFolders(fLogDir);
  });
  fDebuggerDataDir = fAppDataDir + "debugger/";
  fMyDocuments = WithSeparator(roots.HomeDir);
  fCacheRootDirDefault = fMyDocuments;
  fCacheRootDir = fMyDocuments + "Korvella/";
  ComputeCacheDirs();
  fStorageDriverDir = fAppDir + "drivers/";
  Step([&] {
    std::error_code error;
    if (fs::is_regular_file(fAppDir + "korvella.command", error)) {
      fCommandPath = fAppDir + "korvella.command";
    } else {
      // From "/opt/kz/bin/" this gives "/opt/kz/Command/korvella.command". If that is no regular
      // file either, fCommandPath stays empty.
      const fs::path sibling = fs::path(fAppDir + "../Command/korvella.command").lexically_normal();
      if (fs::is_regular_file(sibling, error)) fCommandPath = fs::absolute(sibling).string();
    }
  });
}

void TKzEnvironment::SetApplicationLanguage(std::string_view tag) {
  if (tag != fApplicationLanguage) fApplicationLanguage = std::string(tag);
}

void TKzEnvironment::SetCacheRootDirDefault(std::string_view dir) {
  fCacheRootDirDefault = std::string(dir);
  ComputeCacheDirs();
}

void TKzEnvironment::SetCacheRootDir(std::string_view dir) {
  fCacheRootDir = std::string(dir);
  ComputeCacheDirs();
}

void TKzEnvironment::ComputeCacheDirs() {
  // Names are joined without adding a separator, so fCacheRootDir has to end in "/": "/data/"
  // gives "/data/Classes", but "/data" would give "/dataClasses".
  fClassRootDir = fCacheRootDir + "Classes";
  fAppsRootDirNoTrailingDelimiter = fCacheRootDir + "Apps";
  fAppsRootDir = fAppsRootDirNoTrailingDelimiter + "/";
}

std::string TKzEnvironment::TemporaryFile(std::string_view suffix) const { return TemporaryFile({}, suffix); }

std::string TKzEnvironment::TemporaryFile(std::string_view subPath, std::string_view suffix) const {
  if (!fTempDirError.empty()) throw Exception(fTempDirError);
  std::string ending;
  // The empty suffix is dealt with first, as front() needs at least one character. Both "log" and
  // ".log" end up as ".log".
  if (suffix.empty())
    ending = ".~tmp";
  else if (suffix.front() == '.')
    ending = std::string(suffix);
  else
    ending = "." + std::string(suffix);
  return fTempDir + std::string(subPath) + NewUnicodeGuid() + ending;
}

TKzEnvironment& Environment() {
  static TKzEnvironment* environment = [] {
    // The lock is held through the whole construction, so a SetEnvironmentRoots call from another
    // thread waits and then finds gCreated set. Nothing the constructor runs may call either
    // function, as that would re-enter the initialization or the lock. Later calls only read the
    // pointer and do not lock.
    std::lock_guard guard(gRootsMutex);
    gCreated = true;
    // Lives until the process ends: the log and late destructors use it.
    static TKzEnvironment instance(gRoots ? *gRoots : TEnvironmentRoots::FromProcess());
    return &instance;
  }();
  return *environment;
}

void SetEnvironmentRoots(const TEnvironmentRoots& roots) {
  std::lock_guard guard(gRootsMutex);
  if (gCreated) throw Exception("The environment already exists; its roots cannot change");
  gRoots = roots;
}

}  // namespace kz
