// TKzServer::ExportDB, the export run and the staged package folder (see
// Server.Export.h).
#include "Server.Export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <random>

#include "Common.ClassDefinition.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Query.Interfaces.h"
#include "Common.Text.h"
#include "Server.ClassOrder.h"
#include "Server.DataClasses.h"
#include "Server.Package.h"
#include "Server.Storage.h"
#include "Server.h"

namespace kz {

namespace {

namespace fs = std::filesystem;

// Both markers are part of names on disk. Siblings finds the leftovers of earlier runs by them, so
// changing one leaves older folders unfound.
constexpr std::string_view kStagingMarker = ".partial-";
constexpr std::string_view kPreviousMarker = ".previous-";
const std::string kSystemPrefix = "SYS$";

// The system tables of a full export, in the order they are written.
const char* const kExportedSystemTables[] = {
    "SYS$STORAGE", "SYS$CLASS_STORAGE",    "SYS$DEPENDENCY", "SYS$BINARIES", "SYS$ACL",
    "SYS$GRANTEE_RIGHTS", "SYS$GRANTEE_RELATION", "SYS$ICON", "SYS$VIEWER", "SYS$LOCAL",
    "SYS$OCR", "SYS$NOTF", "SYS$SCHEDULER", "SYS$CERT"};

// Has to match the width in RandomSuffix's format: 64 bits are 16 hex digits, padded with zeros,
// so 255 becomes "00000000000000ff".
constexpr std::size_t kSuffixLength = 16;

std::string RandomSuffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

bool IsSuffix(std::string_view text) {
  return text.size() == kSuffixLength &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

[[noreturn]] void RaiseFolderError(std::string_view action, const std::string& path, const std::error_code& error) {
  throw EServerError(fmt::format("Cannot {} \"{}\": {}", action, path, error.message()));
}

void SyncPath(const std::string& path) {
  // Syncing a folder secures its entries, such as a finished rename. This is best effort: a folder
  // that cannot be opened is passed over.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The siblings "<target><marker><suffix>" that earlier runs left; nothing
// else of the parent folder matches.
std::vector<fs::path> Siblings(const fs::path& target, std::string_view marker) {
  std::vector<fs::path> found;
  const std::string prefix = target.filename().string() + std::string(marker);
  std::error_code error;
  for (fs::directory_iterator entry(target.parent_path(), error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // The whole rest of the name has to have the form of RandomSuffix: for the target "dbinit", a
    // folder "dbinit.partial-old" stays untouched.
    if (name.starts_with(prefix) && IsSuffix(std::string_view(name).substr(prefix.size())))
      found.push_back(entry->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Every file of the tree reaches the disk before the tree takes its name.
void SyncTree(const std::string& folder) {
  std::error_code error;
  for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    // O_NOFOLLOW makes opening a symbolic link fail, so a copied link is passed over and its
    // target is not synced. Subfolders are opened and synced like files; the top folder is not
    // among the entries and follows at the end.
    const int fd = ::open(entry->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    ::fsync(fd);
    ::close(fd);
  }
  SyncPath(folder);
}

}  // namespace

// ---------------------------------------------------------------------------
// TStagedPackage

TStagedPackage::TStagedPackage(std::string target, bool copyTarget) : fTarget(std::move(target)) {
  const fs::path targetPath(fTarget);
  std::error_code error;
  // symlink_status looks at the link itself, where is_directory would follow it. Commit works by
  // renaming, which would move the link and not the folder behind it.
  if (fs::is_symlink(fs::symlink_status(targetPath, error)))
    throw EServerError(fmt::format("The export folder \"{}\" is a symbolic link.", fTarget));
  if (fs::exists(fs::symlink_status(targetPath, error)) && !fs::is_directory(targetPath, error))
    throw EServerError(fmt::format("The export folder \"{}\" is no folder.", fTarget));
  fs::create_directories(targetPath.parent_path(), error);
  if (error) RaiseFolderError("create folder", targetPath.parent_path().string(), error);
  // A run that died between its two renames left the old package aside.
  if (!fs::exists(fs::symlink_status(targetPath, error))) {
    // Has to come before the cleaning below, which deletes folders with the same marker: an old
    // package that was left aside would otherwise be lost while no target exists.
    const std::vector<fs::path> previous = Siblings(targetPath, kPreviousMarker);
    if (!previous.empty() && ::rename(previous.back().c_str(), fTarget.c_str()) != 0)
      throw EServerError(fmt::format("Cannot restore \"{}\": {}", fTarget, std::strerror(errno)));
  }
  for (std::string_view marker : {kStagingMarker, kPreviousMarker})
    for (const fs::path& stale : Siblings(targetPath, marker)) {
      fs::remove_all(stale, error);
      if (error) RaiseFolderError("remove", stale.string(), error);
    }

  fStaging = fTarget + std::string(kStagingMarker) + RandomSuffix();
  // mkdir is exclusive: never a folder or link someone else placed here.
  if (::mkdir(fStaging.c_str(), 0700) != 0)
    throw EServerError(fmt::format("Cannot create folder \"{}\": {}", fStaging, std::strerror(errno)));
  ::chmod(fStaging.c_str(), 0700);
  // File names are appended to fFolder directly, hence the "/"; fStaging stays without it for the
  // renames and the copy.
  fFolder = fStaging + "/";
  if (copyTarget && fs::is_directory(targetPath, error)) {
    fs::copy(targetPath, fStaging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) RaiseFolderError("copy", fTarget, error);
    RemoveStalePackageFiles(fFolder);
  }
}

TStagedPackage::~TStagedPackage() {
  // After a successful Commit the staging name is gone, renamed to the target. The error code
  // below keeps a failed removal from throwing out of the destructor.
  if (fCommitted || fStaging.empty()) return;
  std::error_code ignored;
  fs::remove_all(fStaging, ignored);
}

// The order is what protects the old package: sync the new tree, move the old one aside, rename
// the new one in, sync the parent, and delete the old one last. A folder with content cannot be
// replaced by rename, hence the step aside; between the two renames the target does not exist, and
// the constructor of a later run repairs a stop at that point.
void TStagedPackage::Commit() {
  SyncTree(fStaging);
  std::error_code error;
  std::string aside;
  if (fs::exists(fs::symlink_status(fTarget, error))) {
    aside = fTarget + std::string(kPreviousMarker) + RandomSuffix();
    if (::rename(fTarget.c_str(), aside.c_str()) != 0)
      throw EServerError(fmt::format("Cannot move \"{}\" aside: {}", fTarget, std::strerror(errno)));
  }
  if (::rename(fStaging.c_str(), fTarget.c_str()) != 0) {
    // Kept because the rename back on the next line may change errno. If that rename fails as
    // well, the next run's constructor finds the old package by its marker.
    const int failure = errno;
    if (!aside.empty()) ::rename(aside.c_str(), fTarget.c_str());
    throw EServerError(fmt::format("Cannot replace \"{}\": {}", fTarget, std::strerror(failure)));
  }
  fCommitted = true;
  SyncPath(fs::path(fTarget).parent_path().string());
  // A failure here is ignored: the new package is in place, and the next run for this target
  // removes the rest as a stale sibling.
  if (!aside.empty()) fs::remove_all(aside, error);
}

// ---------------------------------------------------------------------------
// TExportRun

TExportRun::TExportRun(TKzServer& server) : fServer(server) {}

void TExportRun::Print(std::string_view line) { PrintToConsole(line); }

void TExportRun::CompleteServer() { fServer.CompleteAdministrativeSession(); }

// Copies the fields under fFieldsLock, fills the gaps without it and stores them under it again,
// so the factories, which receive this server, are not called with that lock held. fStartStopLock
// is held all through, so two calls cannot both create the missing parts.
void TKzServer::CompleteAdministrativeSession() {
  std::lock_guard<std::mutex> serialised(fStartStopLock);
  Ref<IServerSessions> sessions;
  Ref<IServerSession> session;
  Ref<TDataClasses> dataClasses;
  Ref<TStorages> storages;
  Ref<IStorage> systemStorage;
  {
    std::lock_guard<std::mutex> hold(fFieldsLock);
    sessions = fSessions;
    session = fSession;
    dataClasses = fDataClasses;
    storages = fStorages;
    systemStorage = fSystemStorage;
  }
  if (!sessions && fFactories.Sessions) sessions = fFactories.Sessions(*this);
  if (!session && fFactories.RootSession) session = fFactories.RootSession(*this);
  if (!dataClasses) dataClasses = New<TDataClasses>(Ref<IkzServer>(this));
  if (!storages) storages = New<TStorages>(this);
  {
    std::lock_guard<std::mutex> hold(fFieldsLock);
    fSessions = sessions;
    fSession = session;
    fDataClasses = dataClasses;
    fStorages = storages;
  }
  if (systemStorage) return;
  ReadConfig();
  systemStorage = storages->AddSystemStorage();
  std::lock_guard<std::mutex> hold(fFieldsLock);
  fSystemStorage = systemStorage;
}

Ref<ITransaction> TExportRun::StartTransaction() {
  const Ref<IServerSession> session = fServer.GetSession();
  if (!session) throw EServerError("The server has no root session.");
  if (!fServer.GetSystemStorage()) throw EServerError("The server has no system storage.");
  fTransaction = session->AcquireTransaction();
  fTransaction->Start();
  return fTransaction;
}

Ref<IQuery> TExportRun::NewQuery(const std::string& table) {
  // Needs StartTransaction first, as fTransaction is empty before it and again after a run.
  return fTransaction->Query({fServer.GetSystemStorage()}, table, "", true);
}

Ref<IData> TExportRun::SelectAll(const Ref<IQuery>& query, const std::string& fields) {
  const std::vector<Ref<IData>> result = query->Select(TArrayString{fields});
  // One storage is queried, so its answer is the first entry. A missing record set is the error;
  // one with zero rows is a valid, empty table.
  if (result.empty() || !result[0]) throw EServerError("The system storage answered no record set.");
  return result[0];
}

bool TExportRun::ExportAllDataClass() const { return fIncludeClasses.empty(); }

bool TExportRun::IncludeDataClass(std::string_view name) const {
  return ExportAllDataClass() || std::any_of(fIncludeClasses.begin(), fIncludeClasses.end(),
                                             [&](const std::string& entry) { return SameText(entry, name); });
}

bool TExportRun::IncludeDataClass(const Ref<IDataClass>& dataClass) const {
  const std::string name = dataClass->GetName();
  // A given list decides alone: a class named in it is exported even if it is custom or begins
  // with "LOG$". The exclusions below apply to a full export.
  if (!ExportAllDataClass()) return IncludeDataClass(name);
  if (dataClass->IsCustomClass()) return false;
  if (name == "SYS$VERSION" || name == "SYS$DSGRANTEE") return false;
  return !name.starts_with("LOG$");
}

// Decides whether a base is written along with a derived class. In a full export it is not, since
// the loop in ExportDB goes over the classes themselves; with a list, a base named in it has its
// own turn.
bool TExportRun::ExportBaseDataClass(const Ref<IDataClass>& baseClass) const {
  if (ExportAllDataClass()) return false;
  const std::string name = baseClass->GetName();
  return std::none_of(fIncludeClasses.begin(), fIncludeClasses.end(),
                      [&](const std::string& entry) { return SameText(entry, name); });
}

// Several listed classes can share a base that is not listed. With 3 base rows from the first
// class and 2 from the second, the base's file is written with 3 rows and then again with all 5,
// so the second turn does not lose the rows of the first.
Ref<IData> TExportRun::MergeWithAlreadyExportedDataClass(const std::string& name, const Ref<IData>& rows) {
  for (auto& [exported, set] : fDataDict)
    if (exported == name) return set->Append(rows);
  fDataDict.emplace_back(name, rows);
  return rows;
}

void TExportRun::ExportTable(const std::string& table) {
  const Ref<IData> rows = SelectAll(NewQuery(table));
  WriteRecordSet(RecordSetPath(fExportDir, table), rows);
  fTables.push_back(table);
}

void TExportRun::_ExportSysClassData(const std::string& table) {
  Print("Exporting " + table + "...");
  ExportTable(table);
}

void TExportRun::WriteDefinition(const Ref<IDataClass>& dataClass) {
  const std::string name = dataClass->GetName();
  if (name.starts_with(kSystemPrefix)) return;
  CheckPackageName(name);
  TClassDefinition* definition = dataClass->GetDefinition();
  if (!definition) throw EServerError(fmt::format("The class {} has no definition.", name));
  WritePackageFile(PackageFolder(fExportDir) + name + ".def",
                   [&](TStream& stream) { definition->SaveToStream(stream); });
}

void TExportRun::ExportDataClass(const Ref<IDataClass>& dataClass) {
  const std::string name = dataClass->GetName();
  Print("Exporting " + name + "...");
  CheckPackageName(name);
  fTables.push_back(name);
  WriteDefinition(dataClass);
  Ref<IData> rows = SelectAll(NewQuery(name));
  // Skipped in a full export, where no base is written along, so the rows of each class are not
  // kept in memory until the end.
  if (!ExportAllDataClass()) rows = MergeWithAlreadyExportedDataClass(name, rows);
  WriteRecordSet(RecordSetPath(fExportDir, name), rows);

  if (!dataClass->GetBaseClass() && dataClass->IsDocumentClass()) {
    ExportTable(name + "$V");
    const std::string files = name + "$F";
    const Ref<IData> fileRows = ExportArchive(fServer, fExportDir, SelectAll(NewQuery(files)));
    WriteRecordSet(RecordSetPath(fExportDir, files), fileRows);
    fTables.push_back(files);
  }
  if (dataClass->IsMonitoredUserAccess()) ExportTable(name + "$A");

  // Climbs the bases and stops at the first one that ExportBaseDataClass refuses. With a listed
  // base the climb can end there, as that class's own turn goes on with the bases above it.
  for (Ref<IDataClass> base = dataClass->GetBaseClass(); base && ExportBaseDataClass(base);
       base = base->GetBaseClass()) {
    const std::string baseName = base->GetName();
    Print("Exporting " + name + " base class " + baseName + "...");
    CheckPackageName(baseName);
    fTables.push_back(baseName);
    WriteDefinition(base);
    // Only the base's own columns: the file must load into the base table.
    const Ref<IQuery> query = NewQuery(baseName);
    // Joined to the exported class itself and not to the base before it; the inner join on equal
    // IDs keeps the base rows that belong to one of its rows.
    query->Join(name, "", "inner join");
    query->On(baseName + ".ID", name + ".ID");
    const Ref<IData> baseRows = MergeWithAlreadyExportedDataClass(baseName, SelectAll(query, baseName + ".*"));
    WriteRecordSet(RecordSetPath(fExportDir, baseName), baseRows);
  }
}

void TExportRun::ExportDB(const std::string& directory, const std::vector<std::string>& includeClasses) {
  fIncludeClasses = includeClasses;
  fTables.clear();
  fDataDict.clear();
  CompleteServer();

  std::string target = fs::path(directory).is_absolute() ? directory : Environment().ApplicationDir() + directory;
  // Normalised and stripped of a trailing "/", because the staging name is the target plus a
  // marker: "/srv/out/" would put the staging folder inside the target, "/srv/out" puts it beside
  // it.
  target = fs::path(target).lexically_normal().string();
  while (target.size() > 1 && target.ends_with('/')) target.pop_back();
  const std::string name = fs::path(target).filename().string();
  if (name.empty() || name == "." || name == ".." || target == "/")
    throw EServerError(fmt::format("\"{}\" cannot be an export folder.", directory));
  Print("Exporting database to " + target + "/...");

  TStagedPackage package(target, false);
  fExportDir = package.Folder();

  if (ExportAllDataClass()) {
    // Every installation's script: a MySQL installation carries its own.
    const std::string scripts = Environment().ApplicationDir() + "dbinit/";
    std::error_code error;
    for (fs::directory_iterator entry(scripts, error), end; !error && entry != end; entry.increment(error)) {
      const std::string fileName = entry->path().filename().string();
      if (!fileName.ends_with(".sql") || !entry->is_regular_file(error)) continue;
      fs::copy_file(entry->path(), fExportDir + fileName, fs::copy_options::overwrite_existing, error);
      if (error) RaiseFolderError("copy", entry->path().string(), error);
    }
  }

  StartTransaction();
  try {
    for (const char* table : kExportedSystemTables)
      if (IncludeDataClass(table)) _ExportSysClassData(table);

    const Ref<IServerDataClasses> dataClasses = fServer.GetDataClasses();
    dataClasses->Init();
    const Ref<IData> dependencies = SelectAll(NewQuery("SYS$DEPENDENCY"));
    std::vector<Ref<IDataClass>> order;
    SortClasses(dataClasses, dependencies, order);
    for (const Ref<IDataClass>& dataClass : order)
      if (IncludeDataClass(dataClass)) ExportDataClass(dataClass);

    TPackageWriter list(fExportDir);
    for (const std::string& table : fTables) list.ListTable(table);
    list.WriteTableList();
    // Committed before the package is, so a failing transaction leaves the old package in place.
    fTransaction->Commit();
  } catch (...) {
    try {
      fTransaction->Rollback();
    } catch (...) {
      // The export's own failure is the one to report.
    }
    fTransaction = nullptr;
    fDataDict.clear();
    throw;
  }
  fTransaction = nullptr;
  fDataDict.clear();
  package.Commit();
}

void TKzServer::ExportDB(const std::string& directory, const std::vector<std::string>& includeClasses) {
  TExportRun(*this).ExportDB(directory, includeClasses);
}

}  // namespace kz
