// The process environment: who and where the program is, and every folder it
// reads from or writes to. One instance per process, created by the first
// Environment() call (during start-up, before other threads run) and read
// from any thread afterwards; the cache-root and language setters are called
// during start-up only. Every folder value ends with "/" unless noted.
#pragma once

#include <string>
#include <string_view>

namespace kz {

// The fixed places the environment derives its folders from. FromProcess()
// gives the real ones; tests point them at a temporary root with
// SetEnvironmentRoots before the first Environment() call.
struct TEnvironmentRoots {
  std::string ProgramPath;    // absolute path of the program file
  std::string SystemTempDir;  // the system temporary folder
  std::string RunDataRoot;    // parent of the run-time data folder
  std::string LogDir;         // the log folder
  std::string HomeDir;        // the user's home folder
  std::string Language;       // the first user-interface language, "" for none

  static TEnvironmentRoots FromProcess();
};

class TKzEnvironment {
 public:
  // Never fails: a step that fails (a folder that cannot be created) is
  // traced to standard output and the other steps still run.
  explicit TKzEnvironment(const TEnvironmentRoots& roots);
  TKzEnvironment(const TKzEnvironment&) = delete;
  TKzEnvironment& operator=(const TKzEnvironment&) = delete;

  const std::string& SystemUser() const noexcept { return fSystemUser; }
  const std::string& Computer() const noexcept { return fComputer; }
  // Always empty on this platform.
  const std::string& ComputerUID() const noexcept { return fComputerUID; }
  const std::string& ApplicationName() const noexcept { return fApplicationName; }
  const std::string& ApplicationDir() const noexcept { return fAppDir; }
  const std::string& ApplicationFileName() const noexcept { return fApplicationFileName; }
  const std::string& ApplicationLanguage() const noexcept { return fApplicationLanguage; }
  void SetApplicationLanguage(std::string_view tag);
  const std::string& MyDocuments() const noexcept { return fMyDocuments; }
  // The program's own temporary folder, created with mode 0700. A folder in
  // its place that is a link or belongs to another user is refused:
  // TemporaryFile then raises an error that says so.
  const std::string& TemporaryDir() const noexcept { return fTempDir; }
  const std::string& CommonApplicationDataDir() const noexcept { return fCommonAppDataDir; }
  const std::string& ApplicationDataDir() const noexcept { return fAppDataDir; }
  std::string ApplicationHelpPath() const { return fAppDir + "help/"; }
  const std::string& DebuggerDataDir() const noexcept { return fDebuggerDataDir; }
  const std::string& CacheRootDirDefault() const noexcept { return fCacheRootDirDefault; }
  void SetCacheRootDirDefault(std::string_view dir);
  const std::string& CacheRootDir() const noexcept { return fCacheRootDir; }
  void SetCacheRootDir(std::string_view dir);
  // Without a final separator.
  const std::string& ClassRootDir() const noexcept { return fClassRootDir; }
  const std::string& AppsRootDir() const noexcept { return fAppsRootDir; }
  const std::string& AppsRootDirNoTrailingDelimiter() const noexcept { return fAppsRootDirNoTrailingDelimiter; }
  const std::string& StorageDriverDir() const noexcept { return fStorageDriverDir; }
  const std::string& LogDir() const noexcept { return fLogDir; }
  // Empty when the command runner was not found.
  const std::string& CommandPath() const noexcept { return fCommandPath; }
  // Tests point the server at a runner of their own.
  void SetCommandPath(std::string_view path) { fCommandPath = std::string(path); }
  // Always empty on this platform.
  const std::string& VSCodePath() const noexcept { return fVSCodePath; }

  // A new unique name in the temporary folder (the file is not created):
  // TemporaryDir + 32 upper-case hexadecimal digits + ".~tmp" for an empty
  // suffix, the suffix itself when it starts with ".", else "." + suffix.
  std::string TemporaryFile(std::string_view suffix = {}) const;
  // The same with `subPath` (a sub-folder ending in "/", or a name prefix)
  // between the folder and the digits; a sub-folder is not created.
  std::string TemporaryFile(std::string_view subPath, std::string_view suffix) const;

 private:
  void ComputeCacheDirs();

  std::string fSystemUser;
  std::string fComputer;
  std::string fComputerUID;
  std::string fAppDir;
  std::string fCommandPath;
  std::string fTempDir;
  std::string fTempDirError;  // why the temporary folder is refused, or empty
  std::string fLogDir;
  std::string fCommonAppDataDir;
  std::string fAppDataDir;
  std::string fDebuggerDataDir;
  std::string fMyDocuments;
  std::string fApplicationFileName;
  std::string fApplicationName;
  std::string fAppsRootDir;
  std::string fAppsRootDirNoTrailingDelimiter;
  std::string fApplicationLanguage;
  std::string fClassRootDir;
  std::string fCacheRootDir;
  std::string fCacheRootDirDefault;
  std::string fStorageDriverDir;
  std::string fVSCodePath;
};

// The process-wide instance, created by the first call.
TKzEnvironment& Environment();

// Replaces the roots the process-wide instance will be built from. Only
// before the first Environment() call; raises kz::Exception afterwards.
void SetEnvironmentRoots(const TEnvironmentRoots& roots);

}  // namespace kz
