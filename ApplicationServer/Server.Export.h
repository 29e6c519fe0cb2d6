// Writing database packages from the system database: the full and the
// class export (TKzServer::ExportDB) with its archive part, and the system
// export of the installation's own package
// (TKzServer::ExportSystemDBAndArchive).
//
// A package is never written in place. It is built in a fresh sibling
// folder "<name>.partial-<random>" (mode 0700, created exclusively) and
// renamed over the target at the end; an existing target is renamed aside
// first and removed only once the new one is in place. A crash or failure
// therefore leaves the old package whole, and the next export removes the
// stale sibling.
//
// Members: Server.Export.cpp holds ExportDB, TExportRun and TStagedPackage;
// Server.Export.Archive.cpp holds ExportArchive; Server.Export.System.cpp
// holds ExportSystemDBAndArchive.
//
// Threads: an export is one call on the administrative process's main
// thread, on a server object that serves no clients; nothing is locked.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "Common.Data.h"
#include "Server.Interfaces.h"

namespace kz {

class TKzServer;

// The folder a package is built in before it replaces its target.
class TStagedPackage {
 public:
  // `target` without trailing delimiter is the final folder. Refuses a
  // target that is a symbolic link, restores a target that an earlier run
  // left renamed aside, removes stale siblings of earlier runs and creates
  // the staging folder (and the target's missing parents). With
  // `copyTarget` the staging folder starts as a copy of the target.
  TStagedPackage(std::string target, bool copyTarget);
  // Removes the staging folder unless Commit succeeded.
  ~TStagedPackage();
  TStagedPackage(const TStagedPackage&) = delete;
  TStagedPackage& operator=(const TStagedPackage&) = delete;

  // The staging folder, ending with "/".
  const std::string& Folder() const noexcept { return fFolder; }
  // Puts the staging folder in the target's place (see the header comment).
  void Commit();

 private:
  std::string fTarget;
  std::string fStaging;
  std::string fFolder;
  bool fCommitted = false;
};

// The archive part of the export: copies the files that the rows of one
// "<class>$F" table reference from the system's built-in archive into
// "archive/<type name>/<folder>/<archive id>" of the package folder
// `exportDir`, and writes each met type's "type.date" once per call.
// Reports on standard output and returns the rows unchanged; never raises.
Ref<IData> ExportArchive(TKzServer& server, const std::string& exportDir, const Ref<IData>& fileRows);

// The archive root of the configuration's FileStorageHost: relative to the
// application folder, absolute, with a trailing "/".
std::string ExportArchiveRoot(TKzServer& server);
// The folder of an archive type below `root` (ending with "/"): its path
// when absolute, else below the root; normalised, with a trailing "/".
std::string ArchiveTypeDirectory(const std::string& root, const std::string& typePath);
// The archive id in the ARCHID column of a "$F" row: empty for no value and
// for one that has no text. Raises when the rows have no such column.
std::string ArchiveIDOfRow(const Ref<IData>& rows, int32_t row);

// Tests only: runs before each archived file an export copies, with its
// source path; a throwing hook fails that copy. Set before any export runs.
using TExportCopyHook = std::function<void(const std::string& source)>;
void SetExportCopyHook(TExportCopyHook hook);
// Runs the hook when one is set.
void RunExportCopyHook(const std::string& source);

// One export run: the state the steps share.
class TExportRun {
 public:
  explicit TExportRun(TKzServer& server);

  // As a start would, but only what is missing: the session list, the root
  // session, the registries, and the configuration's system storage.
  void CompleteServer();
  // Acquires the run's transaction from the root session and starts it;
  // raises when the server has no root session or system storage.
  Ref<ITransaction> StartTransaction();
  // A query over `table` of the system storage alone, in the run's
  // transaction, with the access check on.
  Ref<IQuery> NewQuery(const std::string& table);
  // Runs the query as a select of `fields`; the system storage's record set.
  static Ref<IData> SelectAll(const Ref<IQuery>& query, const std::string& fields = "*");
  // A console line (when the process has a console).
  static void Print(std::string_view line);

  // The two exports (see TKzServer); each raises on failure.
  void ExportDB(const std::string& directory, const std::vector<std::string>& includeClasses);
  void ExportSystemDBAndArchive();

  // The inner operations of ExportDB: which names and classes it takes,
  // the merging of a base's rows over several derived classes of one call,
  // and one listed system table.
  bool ExportAllDataClass() const;
  bool IncludeDataClass(std::string_view name) const;
  bool IncludeDataClass(const Ref<IDataClass>& dataClass) const;
  bool ExportBaseDataClass(const Ref<IDataClass>& baseClass) const;
  Ref<IData> MergeWithAlreadyExportedDataClass(const std::string& name, const Ref<IData>& rows);
  void _ExportSysClassData(const std::string& table);

 private:
  // Reads all rows of `table` and writes "<table>.xml", listing the name.
  void ExportTable(const std::string& table);
  void ExportDataClass(const Ref<IDataClass>& dataClass);
  void WriteDefinition(const Ref<IDataClass>& dataClass);

  TKzServer& fServer;
  std::string fExportDir;  // the staging folder, ending with "/"
  std::vector<std::string> fIncludeClasses;
  std::vector<std::string> fTables;
  Ref<ITransaction> fTransaction;
  // Per table name (exact), the rows written for it in this call.
  std::vector<std::pair<std::string, Ref<IData>>> fDataDict;
};

}  // namespace kz
