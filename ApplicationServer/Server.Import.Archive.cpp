// The archive import (see Server.Import.h) and TKzServer::InitArchive.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Streams.h"
#include "Common.Variant.h"
#include "Server.DataClasses.h"
#include "Server.Export.h"
#include "Server.Import.h"
#include "Server.Package.h"
#include "Server.Storage.FileArchive.h"
#include "Server.Storage.h"
#include "Server.h"

namespace kz {

namespace {

namespace fs = std::filesystem;
using TArchiveType = TFileDriverFileSystemConfiguration::TArchiveType;

// Copies the archived files named by a package's "$F" record sets into the archive of the system
// storage. InitArchive seeds the root's "meta", brings up the registries and hands the record set
// of each class to ImportArchive. That method lists the package tree, adds missing archive types
// and then copies row by row through CopyIntoArchive. Types have to be settled before the copying,
// because the first four characters of an id select the target folder. A failed copy costs only
// its own row, while a failure outside the row loop ends the import of that class.
constexpr std::size_t kCopyBlock = 1 << 20;
constexpr std::string_view kImportMarker = ".import-";

// The hook lives in a function-local static, so it exists on first use whatever the order of
// static initialisation. An empty hook is skipped by the copy loop.
TImportCopyHook& CopyHook() {
  static TImportCopyHook hook;
  return hook;
}

// Each thread seeds its own generator once, so calls need no lock. The result is padded to 16 hex
// digits, for example 00000000000000ff for 255.
std::string RandomSuffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

// The error number comes in as an argument, so later calls that change errno cannot alter the
// message.
[[noreturn]] void RaiseFileError(const std::string& what, const std::string& path, int error) {
  throw EInOutError(fmt::format("Cannot {} \"{}\": {}", what, path, std::strerror(error)), path);
}

// A file descriptor closed when it goes.
class TDescriptor {
 public:
  // The default of -1 stands for owning nothing, and Reset and the destructor then close nothing.
  // Copying is deleted because two owners would close the same number twice, perhaps after the
  // system had given it to another file.
  explicit TDescriptor(int fd = -1) noexcept : fFD(fd) {}
  ~TDescriptor() { Reset(); }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const noexcept { return fFD; }
  // Closes the descriptor held so far and takes over the new one, which lets a walk step from a
  // parent folder to its child with one object.
  void Reset(int fd = -1) noexcept {
    if (fFD >= 0) ::close(fFD);
    fFD = fd;
  }

 private:
  int fFD;
};

// Whether a type folder of the package's "meta" lies inside the archive
// root: a relative path whose every step names a folder.
bool LiesInsideTheRoot(const std::string& path) {
  const fs::path folder(path);
  if (path.empty() || folder.is_absolute()) return false;
  // "Docs/2020" passes, while "../Docs" and "Docs/../.." fail on the ".." step. A trailing "/"
  // makes the last step empty, so "Docs/" is refused as well.
  for (const fs::path& step : folder)
    if (step.empty() || step == "." || step == "..") return false;
  return true;
}

// Compares with '0' to '9' directly, so the locale plays no part: "0042" passes, "42" and "00a1"
// do not.
bool IsTypeID(std::string_view id) {
  return id.size() == 4 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What one import knows of the package's "archive/" tree.
struct TPackageTree {
  std::map<std::string, std::string> Files;        // archive id -> path of the file
  std::map<std::string, std::string> TypeNames;    // type id -> name of the type folder
  std::map<std::string, std::string> TypeFolders;  // type id -> path of the type folder
};

// Every file below `archive` with an archive file's name, found without
// following links; anything of such a name that is no regular file is
// reported and left out.
TPackageTree ListPackageTree(const std::string& archive) {
  TPackageTree tree;
  std::error_code error;
  // symlink_status looks at the name itself, so an "archive" that is missing or is a link gives an
  // empty tree, and the import then copies nothing.
  if (!fs::is_directory(fs::symlink_status(archive, error))) return tree;
  fs::recursive_directory_iterator entry(archive, fs::directory_options::none, error), end;
  if (error) throw EInOutError(fmt::format("Cannot list \"{}\": {}", archive, error.message()), archive);
  for (; entry != end; entry.increment(error)) {
    if (error) throw EInOutError(fmt::format("Cannot list \"{}\": {}", archive, error.message()), archive);
    const fs::path& path = entry->path();
    const std::string name = path.filename().string();
    if (!IsArchiveFileName(name)) continue;
    const fs::file_status status = entry->symlink_status(error);
    if (error || !fs::is_regular_file(status)) {
      PrintToConsole(fmt::format("{} is not a regular file and is not imported", path.string()));
      continue;
    }
    // A file lies two levels below its type folder: for "Docs/0023/<id>" the first parent is
    // "0023" and the second "Docs". This mirrors the layout that CopyIntoArchive writes.
    const fs::path typeFolder = path.parent_path().parent_path();
    const std::string typeID = name.substr(0, 4);
    // emplace keeps the first entry for a key. If an id turns up twice, or two folders hold files
    // of one type id, the one met first wins, and directory order is not defined.
    tree.Files.emplace(name, path.string());
    tree.TypeNames.emplace(typeID, typeFolder.filename().string());
    tree.TypeFolders.emplace(typeID, typeFolder.string());
  }
  return tree;
}

// Adds the package's type `typeID` in the folder `folderName` as a new type
// of the target, described by the folder's "type.date" when it has one.
void AddPackageType(TFileDriverFileSystemConfiguration& configuration, const std::string& package,
                    const std::string& typeID, const std::string& folderName) {
  auto* types = configuration.GetArchiveTypes();
  std::error_code error;
  const bool described =
      fs::is_regular_file(fs::symlink_status(ArchiveTypeFolder(package, folderName) + std::string(kTypeDateFileName), error));
  TTypeDate date;
  if (described) {
    date = ReadTypeDate(package, folderName);
    // The ID in "type.date" takes precedence over the one read from the file names. Both refusals
    // below return before Add, so a refused type leaves the configuration untouched.
    const std::string id = date.ID.value_or(typeID);
    if (!IsTypeID(id)) {
      PrintToConsole(fmt::format("Archive type {} has the ID \"{}\", which is not four digits; it is not imported", folderName,
                        id));
      return;
    }
    if (const TArchiveType* taken = types->GetByID(id)) {
      PrintToConsole(fmt::format("Archive type {} (ID:{}) takes the ID of {}; it is not imported", folderName, id,
                        taken->GetName()));
      return;
    }
    date.ID = id;
  }
  TArchiveType* added = types->Add(folderName);
  if (described) {
    added->SetID(*date.ID);
    added->SetName(date.Name.value_or(folderName));
    // A count outside 1 to INT32_MAX is ignored and the new type keeps the value it was created
    // with; the check also keeps the cast from overflowing.
    if (date.DocumentsPerFolder && *date.DocumentsPerFolder > 0 && *date.DocumentsPerFolder <= INT32_MAX)
      added->SetDocumentsPerFolder(static_cast<int32_t>(*date.DocumentsPerFolder));
  }
  // Saved after each type, so types already added stay in "meta" if a later step of the import
  // fails.
  configuration.Save();
}

// Removes what interrupted copies of `id` left in the folder.
void RemoveStaleCopies(int folder, const std::string& id) {
  // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller's folder stays open for the copy. Failing to list is not an error here: leftovers cost
  // space but do not block a new copy, which has a random name.
  const int listed = ::dup(folder);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (!entries) {
    ::close(listed);
    return;
  }
  const std::string prefix = "." + id + std::string(kImportMarker);
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(entries))
    if (std::string_view(entry->d_name).starts_with(prefix)) stale.emplace_back(entry->d_name);
  ::closedir(entries);
  // Names are gathered first and removed afterwards, so the directory does not change while it is
  // being read.
  for (const std::string& name : stale) ::unlinkat(folder, name.c_str(), 0);
}

// Copies the regular file `source` to `<directory><characters 5 to 8>/<id>`.
// The folders below the archive root (or below the type's own directory,
// when that lies elsewhere) are made or entered one by one, never through
// a link.
void CopyIntoArchive(const std::string& root, const std::string& directory, const std::string& id,
                     const std::string& source) {
  std::string base = root;
  std::vector<std::string> steps;
  // With root "/srv/a/" and directory "/srv/a/Docs/" the remainder "Docs/" yields "Docs" and an
  // empty step, which is skipped. An id starting 00010023 then adds "0023", so the copy ends up in
  // "/srv/a/Docs/0023/".
  if (directory.starts_with(root)) {
    for (const fs::path& step : fs::path(directory.substr(root.size()))) {
      const std::string text = step.string();
      if (text.empty() || text == ".") continue;
      if (text == "..") throw EServerError(fmt::format("The archive folder \"{}\" leaves the archive", directory));
      steps.push_back(text);
    }
  } else {
    base = directory;
    fs::create_directories(base);
  }
  steps.push_back(id.substr(4, 4));

  TDescriptor folder(::open(base.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (folder.Get() < 0) RaiseFileError("open the folder", base, errno);
  // This text serves the error messages only; the walk itself goes through descriptors.
  std::string path = PackageFolder(base);
  for (const std::string& step : steps) {
    path += step + "/";
    // EEXIST is accepted without knowing what exists there. The openat that follows decides, since
    // it succeeds only for a real folder.
    if (::mkdirat(folder.Get(), step.c_str(), 0755) != 0 && errno != EEXIST) RaiseFileError("create", path, errno);
    // Opening relative to the held parent means that renaming or replacing a folder higher up
    // during the walk cannot redirect the copy.
    const int next = ::openat(folder.Get(), step.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR)
        throw EInOutError(fmt::format("\"{}\" is no folder of the archive", path), path);
      RaiseFileError("open the folder", path, errno);
    }
    folder.Reset(next);
  }

  const TDescriptor input(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (input.Get() < 0) RaiseFileError("open", source, errno);
  // The check is made on the open descriptor rather than the name, so the file that was checked is
  // the one that is read.
  if (::fstat(input.Get(), &status) != 0 || !S_ISREG(status.st_mode))
    throw EInOutError(fmt::format("\"{}\" is not a regular file", source), source);

  RemoveStaleCopies(folder.Get(), id);
  // The temporary file sits in the target folder because a rename is atomic only within one file
  // system. Its prefix is the one RemoveStaleCopies looks for, so the two must change together.
  const std::string temporary = "." + id + std::string(kImportMarker) + RandomSuffix();
  TDescriptor output(
      ::openat(folder.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (output.Get() < 0) RaiseFileError("create", path + temporary, errno);
  try {
    std::vector<char> block(kCopyBlock);
    int64_t written = 0;
    for (;;) {
      const ssize_t got = ::read(input.Get(), block.data(), block.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        RaiseFileError("read", source, errno);
      }
      if (got == 0) break;
      // write may take fewer bytes than offered, so the rest is sent again from `done` until the
      // block is complete.
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::write(output.Get(), block.data() + done, static_cast<std::size_t>(got - done));
        if (put < 0) {
          if (errno == EINTR) continue;
          RaiseFileError("write", path + temporary, errno);
        }
        done += put;
      }
      // Counts whole blocks: with full reads, a file of 2621440 bytes reports 1048576, 2097152 and
      // 2621440 to the hook.
      written += got;
      if (CopyHook()) CopyHook()(id, written);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the id's name on
    // an incomplete file.
    if (::fsync(output.Get()) != 0) RaiseFileError("write", path + temporary, errno);
    output.Reset();
    // Replaces an existing file of this id in one step, so readers see either the old content or
    // the new. The folder is synced afterwards to make the new name itself durable.
    if (::renameat(folder.Get(), temporary.c_str(), folder.Get(), id.c_str()) != 0)
      RaiseFileError("replace", path + id, errno);
  } catch (...) {
    // Whatever raised, the hook included, the temporary file is removed and an earlier file under
    // the id stays as it was.
    output.Reset();
    ::unlinkat(folder.Get(), temporary.c_str(), 0);
    throw;
  }
  ::fsync(folder.Get());
}

}  // namespace

void SetImportCopyHook(TImportCopyHook hook) { CopyHook() = std::move(hook); }

void SeedArchiveConfiguration(const std::string& root, const std::string& package) {
  const std::string target = root + "meta";
  const std::string source = package + std::string(kArchiveFolderName) + "/meta";
  std::error_code error;
  // Anything already named "meta", even a dangling link, is left alone, so only the first import
  // into an archive seeds it.
  if (fs::exists(fs::symlink_status(target, error))) return;
  if (!fs::is_regular_file(fs::symlink_status(source, error))) return;

  const TFileDriverFileSystemConfiguration offered(source);
  const auto* types = offered.GetArchiveTypes();
  std::vector<const TArchiveType*> sound;
  for (int32_t index = 0; index < types->Count(); ++index) {
    const TArchiveType* type = types->Get(index);
    if (LiesInsideTheRoot(type->GetPath()) && IsTypeID(type->GetID())) {
      sound.push_back(type);
      continue;
    }
    PrintToConsole(fmt::format("Archive type {} (ID:{}) of the package has the folder \"{}\" outside the archive; it is not "
                      "imported",
                      type->GetName(), type->GetID(), type->GetPath()));
  }
  // With three types of which one has the folder "../x", the counts differ (2 against 3) and a new
  // "meta" is built from the two sound ones. The pointers in `sound` come from `offered`, which
  // therefore has to live until the loop ends.
  if (static_cast<int32_t>(sound.size()) == types->Count()) {
    fs::copy_file(source, target);
    return;
  }
  TFileDriverFileSystemConfiguration taken(target);
  for (const TArchiveType* type : sound) taken.GetArchiveTypes()->Add()->Assign(*type);
  taken.Save();
}

void ImportArchive(const std::string& root, const std::string& package, const Ref<IData>& fileRows) {
  try {
    // Read anew on each call, so types that the import of an earlier class added are found here.
    TFileDriverFileSystemConfiguration configuration(root + "meta");
    auto* types = configuration.GetArchiveTypes();
    TPackageTree tree = ListPackageTree(package + std::string(kArchiveFolderName));

    for (const auto& [typeID, folderName] : tree.TypeNames) {
      if (types->GetByID(typeID)) continue;
      if (const TArchiveType* existing = types->GetByName(folderName)) {
        PrintToConsole(fmt::format("Archive type {} (ID:{}) already exists in the system as {} (ID:{})", folderName, typeID,
                          existing->GetName(), existing->GetID()));
        const std::string folder = PackageFolder(tree.TypeFolders[typeID]);
        // The name is taken by a type with another ID, so the files of this package folder are
        // dropped from the list and their rows find nothing to copy.
        std::erase_if(tree.Files, [&](const auto& file) { return file.second.starts_with(folder); });
        continue;
      }
      AddPackageType(configuration, package, typeID, folderName);
    }

    std::map<std::string, std::string> directories;  // type id -> absolute folder ending with "/"
    for (int32_t index = 0; index < types->Count(); ++index) {
      const TArchiveType* type = types->Get(index);
      // Two types with one ID would make the target folder ambiguous, so the import stops before
      // the first copy.
      if (!directories.emplace(type->GetID(), ArchiveTypeDirectory(root, type->GetPath())).second)
        throw EServerError(fmt::format("The archive has two types with the ID {}", type->GetID()));
    }

    for (int32_t row = 0; row < fileRows->GetRecordsCount(); ++row) {
      const std::string id = ArchiveIDOfRow(fileRows, row);
      // Only the archive's own form reaches a path.
      if (!IsArchiveID(id)) continue;
      const std::string typeID = id.substr(0, 4);
      const auto directory = directories.find(typeID);
      const auto file = tree.Files.find(id);
      // Rows whose type or file is unknown are passed over silently; refused types were already
      // reported above.
      if (directory == directories.end() || file == tree.Files.end() || !tree.TypeFolders.contains(typeID)) continue;
      try {
        std::error_code error;
        // The tree was listed earlier, so a file may have disappeared by the time its row is
        // reached.
        if (!fs::exists(fs::symlink_status(file->second, error))) {
          PrintToConsole(fmt::format("{} does not exist in archive. Expected location is {}", id, file->second));
          continue;
        }
        CopyIntoArchive(root, directory->second, id, file->second);
      } catch (const std::exception& failure) {
        PrintToConsole(fmt::format("Error exporting {}: {}", id, failure.what()));
      }
    }
  } catch (const std::exception& failure) {
    PrintToConsole(fmt::format("Error exporting: {}", failure.what()));
  }
}

bool TKzServer::InitArchive(const std::string& directory) {
  PrintToConsole("Initializing Archive...");
  bool failed = false;
  try {
    ReadConfig();
    // A relative directory is taken from the application's folder, not from the current working
    // directory.
    const std::string package =
        PackageFolder(fs::path(directory).is_absolute() ? directory : Environment().ApplicationDir() + directory);
    const std::string root = ExportArchiveRoot(*this);
    fs::create_directories(root);
    SeedArchiveConfiguration(root, package);
    CompleteAdministrativeSession();
    const Ref<IServerStorages> storages = GetStorages();
    const Ref<IServerDataClasses> classes = GetDataClasses();
    if (!storages || !classes) throw EServerError("The server has no storage or data-class registry.");
    storages->Init();
    classes->Init();
    for (int32_t index = 0; index < classes->Count(); ++index) {
      const std::string path = RecordSetPath(package, classes->Get(index)->GetName() + "$F");
      std::error_code error;
      if (!fs::is_regular_file(fs::symlink_status(path, error))) continue;
      // ImportArchive prints its own failures and raises none, so they do not turn the result to
      // false. An exception from reading a record set does, and it ends the loop over the
      // remaining classes.
      ImportArchive(root, package, ReadRecordSet(path));
    }
  } catch (...) {
    failed = true;
    Log()->LogError(MessageOf(std::current_exception()), "");
  }
  PrintToConsole(failed ? "Initializing Archive Done (with errors)." : "Initializing Archive Done.");
  return !failed;
}

}  // namespace kz
