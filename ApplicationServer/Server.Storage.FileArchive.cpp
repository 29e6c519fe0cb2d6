/*
 * Stores files under generated 16-character ids and gives them back by id. A filed document takes
 * an id from the generator, which saves its counters before handing the id out, and is then moved,
 * without replacing anything, to a path that follows from the id alone, so finding it again needs
 * no index. The "meta" file in the root folder lists the archive types; a storage uses the type
 * that bears its name and adds one when there is none. Contents are flushed to disk before the
 * final name appears, whether the file is renamed or copied from another file system.
 */
#include "Server.Storage.FileArchive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "Common.Environment.h"
#include "Common.Log.h"
#include "Common.Serialization.h"
#include "Common.Streams.h"
#include "Common.Text.h"

namespace kz {

namespace {

constexpr std::string_view kConfigurationFile = "meta";
constexpr std::string_view kCountersFile = "working.data";
constexpr std::size_t kCopyBlock = 65536;
// The two limits match the widths inside an id: four hex digits for the folder (up to FFFF) and
// eight for the file (up to FFFFFFFF).
constexpr int64_t kMaxFolderCounter = 0xFFFF;
constexpr int64_t kMaxFileCounter = 0xFFFFFFFF;

using TStepHook = TFileArchive::TStepHook;

// The error number is a parameter because some callers hold one saved earlier, before a clean-up
// call that could change errno.
[[noreturn]] void RaiseFileError(std::string_view what, const std::string& path, int error) {
  throw EInOutError(fmt::format("{} \"{}\": {}", what, path, std::strerror(error)), path);
}

// Closes the descriptor when it goes.
struct TDescriptor {
  int fd = -1;
  TDescriptor() = default;
  explicit TDescriptor(int descriptor) : fd(descriptor) {}
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  // Close leaves -1 behind, so a descriptor closed by hand is not closed again here, when its
  // number may already belong to another open file.
  ~TDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, reporting a failed close (the last chance to see a lost write).
  bool Close() { return ::close(std::exchange(fd, -1)) == 0; }
};

// Removes the file unless Keep was called.
struct TRemoveUnlessKept {
  std::string path;
  bool kept = false;
  ~TRemoveUnlessKept() {
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
  void Keep() { kept = true; }
};

// lstat does not follow links, so a symbolic link counts as existing even when its destination is
// gone.
bool PathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// An empty path counts as relative, so it ends up meaning the base folder itself.
bool IsRelativePath(std::string_view path) { return path.empty() || path.front() != '/'; }

// The result ends in "/", which callers rely on when they append a file name directly.
std::string AbsoluteFolder(const std::string& path) {
  std::string folder = std::filesystem::absolute(path).lexically_normal().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Keeps the slash: "/a/b/c" gives "/a/b/". A bare file name gives ".", the current folder.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Makes the folder's entries (a rename, a new file) durable.
void SyncFolder(const std::string& folder) {
  const TDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0 || ::fsync(dir.fd) != 0) RaiseFileError("Cannot flush folder", folder, errno);
}

void WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped. A result
    // of 0 sets no errno and is raised as EIO, as retrying it could loop forever.
    if (n <= 0) RaiseFileError("Cannot write file", path, n < 0 ? errno : EIO);
    written += static_cast<std::size_t>(n);
  }
}

// Copies everything from `in` to `out`; `halfway` runs after the first block
// when more follows.
void CopyContents(int in, int out, const std::string& source, const std::string& target,
                  const std::function<void()>& halfway) {
  std::vector<char> buffer(kCopyBlock);
  bool first = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseFileError("Cannot read file", source, errno);
    if (n == 0) return;
    WriteAll(out, buffer.data(), static_cast<std::size_t>(n), target);
    // A first read that fills all 65536 bytes is the sign that more may follow; a shorter one
    // skips the callback.
    if (first && halfway && static_cast<std::size_t>(n) == buffer.size()) halfway();
    first = false;
  }
}

// Renames without replacing: false when something is at `target` already.
// File systems without the no-replace rename get a hard link and an unlink,
// which is as atomic.
bool RenameNoReplace(const std::string& source, const std::string& target, int& error) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  error = errno;
  // Only these two errors mean that the file system or kernel lacks the no-replace rename. Others,
  // such as EEXIST or EXDEV, go back to the caller, which chooses by them.
  if (error != EINVAL && error != ENOSYS) return false;
  // link fails with EEXIST when the target is taken, so the fallback keeps the no-replace rule and
  // reports it with the same error code.
  if (::link(source.c_str(), target.c_str()) != 0) {
    error = errno;
    return false;
  }
  ::unlink(source.c_str());
  return true;
}

// Replaces the file with `text`: complete and flushed under a temporary name
// first, so a reader or a crash sees the old content or the new.
void WriteFileAtomically(const std::string& path, std::string_view text) {
  std::string temporary = path + ".XXXXXX";
  // mkostemp writes the real name over the X's in place, so `temporary` names the new file from
  // here on. It lies beside the target, because a rename cannot cross file systems.
  TDescriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (out.fd < 0) RaiseFileError("Cannot create file", temporary, errno);
  TRemoveUnlessKept cleanup{temporary};
  WriteAll(out.fd, text.data(), text.size(), temporary);
  // mkostemp creates the file readable by its owner only, hence the fchmod. The flush must come
  // before the rename, or a crash could leave the final name on incomplete contents.
  if (::fchmod(out.fd, 0644) != 0 || ::fsync(out.fd) != 0 || !out.Close())
    RaiseFileError("Cannot write file", temporary, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) RaiseFileError("Cannot replace file", path, errno);
  cleanup.Keep();
  SyncFolder(FolderOf(path));
}

// The whole text must be a number: "0007" gives 7, while an empty text, "7a" or " 7" raises. A
// value too large for int64_t raises too.
int64_t DecimalOf(const std::string& text) {
  int64_t value = 0;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value);
  if (text.empty() || error != std::errc() || end != last)
    throw Exception(fmt::format("'{}' is not a valid integer value", text));
  return value;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpperHexDigit(char c) { return IsDecimalDigit(c) || (c >= 'A' && c <= 'F'); }

bool IsTypeID(std::string_view id) {
  return id.size() == 4 && IsDecimalDigit(id[0]) && IsDecimalDigit(id[1]) && IsDecimalDigit(id[2]) &&
         IsDecimalDigit(id[3]);
}

}  // namespace

bool IsArchiveID(std::string_view id) {
  // An id is four decimal digits for the type, then four hex digits for the folder and eight for
  // the file. Lower-case hex is refused. As only digits and A to F pass, an accepted id cannot
  // carry "/" or ".." into the paths built from it.
  if (id.size() != 16) return false;
  for (std::size_t i = 0; i < id.size(); ++i)
    if (!(i < 4 ? IsDecimalDigit(id[i]) : IsUpperHexDigit(id[i]))) return false;
  return true;
}

void RaiseDocumentDoesNotExist(std::string_view archiveID) {
  throw Exception(fmt::format("Document with archive id {} does not exist", archiveID));
}

void CopyFileNoOverwrite(const std::string& source, const std::string& target) {
  const TDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) RaiseFileError("Cannot open file", source, errno);
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) RaiseFileError("Cannot open file", source, errno);
  // O_EXCL makes the open fail when anything is at the target, with no gap between test and
  // creation. The process umask may still narrow the permission bits taken from the source.
  TDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 0777));
  if (out.fd < 0) RaiseFileError("Cannot create file", target, errno);
  // Set up only after the open succeeded, so a target that existed before is never removed by a
  // failed call.
  TRemoveUnlessKept cleanup{target};
  CopyContents(in.fd, out.fd, source, target, nullptr);
  if (!out.Close()) RaiseFileError("Cannot write file", target, errno);
  cleanup.Keep();
}

// ---------------------------------------------------------------------------
// TFileDriverFileSystemConfiguration

void TFileDriverFileSystemConfiguration::TArchiveType::Assign(const TObject& source) {
  // An object of another class goes to the base class, and none of the fields below are touched.
  const auto* type = dynamic_cast<const TArchiveType*>(&source);
  if (!type) return TKzCollectionItem::Assign(source);
  fID = type->fID;
  fName = type->fName;
  fPath = type->fPath;
  fTemporary = type->fTemporary;
  fDocumentsPerFolder = type->fDocumentsPerFolder;
}

const TClassInfo* TFileDriverFileSystemConfiguration::TArchiveType::GetClassInfo() const {
  using T = TArchiveType;
  // Built once, on the first call. It lists the same properties that Assign copies, so a new one
  // has to be added in both places.
  static const TClassInfo info(nullptr, {
                                            Published<T>("ID", &T::GetID, &T::SetID),
                                            Published<T>("Name", &T::GetName, &T::SetName),
                                            Published<T>("Path", &T::GetPath, &T::SetPath),
                                            Published<T>("Temporary", &T::GetTemporary, &T::SetTemporary),
                                            Published<T>("DocumentsPerFolder", &T::GetDocumentsPerFolder,
                                                         &T::SetDocumentsPerFolder),
                                        });
  return &info;
}

TFileDriverFileSystemConfiguration::TArchiveType* TFileDriverFileSystemConfiguration::TArchiveTypes::Add(
    std::string_view name) {
  std::vector<int64_t> taken;
  for (const TArchiveType* type : *this) taken.push_back(DecimalOf(type->GetID()));
  // Starts at the number of types and moves up past used ones. With 0000 and 0002 present it
  // starts at 2, finds it taken and gives 0003; the gap at 1 stays unused.
  int64_t candidate = Count();
  while (std::find(taken.begin(), taken.end(), candidate) != taken.end()) ++candidate;
  if (candidate > kMaxTypeNumber)
    throw Exception(fmt::format("Archive type {} cannot be added: an archive holds at most {} types", name,
                                kMaxTypeNumber + 1));
  TArchiveType* type = Add();
  type->SetID(fmt::format("{:04d}", candidate));
  type->SetName(std::string(name));
  // The name doubles as the folder, relative to the archive root, until the configuration says
  // otherwise.
  type->SetPath(std::string(name));
  return type;
}

TFileDriverFileSystemConfiguration::TArchiveType* TFileDriverFileSystemConfiguration::TArchiveTypes::GetByID(
    std::string_view id) const {
  for (TArchiveType* type : *this)
    if (SameText(type->GetID(), id)) return type;
  return nullptr;
}

// Gives the first match in collection order, or nullptr, which TFileArchive's constructor takes as
// the sign to add the type.
TFileDriverFileSystemConfiguration::TArchiveType* TFileDriverFileSystemConfiguration::TArchiveTypes::GetByName(
    std::string_view name) const {
  for (TArchiveType* type : *this)
    if (SameText(type->GetName(), name)) return type;
  return nullptr;
}

TFileDriverFileSystemConfiguration::TFileDriverFileSystemConfiguration(std::string configurationPath)
    : fArchiveTypes(this), fConfigurationPath(std::move(configurationPath)) {
  // Without a file the configuration starts with no types, and nothing is written until Save is
  // called.
  if (PathExists(fConfigurationPath)) LoadFromFile(fConfigurationPath, TSerializationOptions{TSerializationOption::soJSON});
}

TFileDriverFileSystemConfiguration::~TFileDriverFileSystemConfiguration() { BeginDestroy(); }

void TFileDriverFileSystemConfiguration::Save() {
  WriteFileAtomically(fConfigurationPath,
                      ToString(TSerializationOptions{TSerializationOption::soJSON, TSerializationOption::soPrettyJSON}));
}

const TClassInfo* TFileDriverFileSystemConfiguration::GetClassInfo() const {
  using C = TFileDriverFileSystemConfiguration;
  static const TClassInfo info(nullptr, {Published<C>("ArchiveTypes", &C::GetArchiveTypes)});
  return &info;
}

// ---------------------------------------------------------------------------
// TFileArchive::TIDGenerator

// The counters file: replaced atomically, then its folder flushed.
class TFileArchive::TIDGenerator::TCountersFile final : public TIniFile {
 public:
  using TIniFile::TIniFile;

  void Save() {
    UpdateFile();
    SyncFolder(FolderOf(FileName()));
  }

  TStepHook Hook;

 protected:
  void BeforeReplace(const std::string&) override {
    if (Hook) Hook("counters");
  }
};

TFileArchive::TIDGenerator::TIDGenerator(const std::string& archiveDirectory, const TArchiveType* archiveType)
    : fArchiveType(archiveType), fIDFile(std::make_unique<TCountersFile>(archiveDirectory + std::string(kCountersFile))) {}

void TFileArchive::TIDGenerator::SetStepHook(TStepHook hook) { fIDFile->Hook = std::move(hook); }

// Call it with the generator locked, as FileArchive does: the counters are read, advanced and
// written back in separate steps, and two threads among them could get the same id.
std::string TFileArchive::TIDGenerator::GetNextID() {
  const std::string& section = fArchiveType->GetName();
  const std::string& typeID = fArchiveType->GetID();
  int64_t folder = fIDFile->ReadInteger(section, "DIR", 0);
  // The default of -1 makes the first number 0 when the type has no counters yet.
  int64_t file = fIDFile->ReadInteger(section, "ID", -1) + 1;
  // The limit itself is still used: with DocumentsPerFolder at 999 a folder takes numbers 0 to
  // 999, and the next id opens the following folder at 0.
  if (file > fArchiveType->GetDocumentsPerFolder()) {
    ++folder;
    file = 0;
  }
  // Type 0000 begins at folder 1, so its first id is 0000000100000000 and an id of all zeros is
  // never given out. Other types begin at folder 0.
  if (folder == 0 && typeID == "0000") folder = 1;
  // Wider numbers would move the folder part out of its fixed place in the
  // id, and such an id could not be found again.
  if (!IsTypeID(typeID))
    throw Exception(fmt::format("Archive type {} has the invalid ID \"{}\"", section, typeID));
  if (folder < 0 || folder > kMaxFolderCounter || file < 0 || file > kMaxFileCounter)
    throw Exception(fmt::format("Archive type {} is full or its counters in {} are out of range", section,
                                fIDFile->FileName()));
  fIDFile->WriteInteger(section, "DIR", folder);
  fIDFile->WriteInteger(section, "ID", file);
  // Saved before the id is returned: a crash afterwards wastes a number, whereas saving later
  // could give the same number out twice.
  fIDFile->Save();
  return fmt::format("{}{:04X}{:08X}", typeID, folder, file);
}

// ---------------------------------------------------------------------------
// TFileArchive

std::string ArchiveRootFolder(const std::string& host) {
  // A relative host is taken from the application's folder and not from the working directory,
  // which depends on how the process was started.
  return AbsoluteFolder(IsRelativePath(host) ? Environment().ApplicationDir() + host : host);
}

TFileArchive::TFileArchive(const std::string& storageName, const std::string& host) {
  const std::string root = ArchiveRootFolder(host);
  Log()->LogInfo("Loading built-in file storage driver for {}: {}", storageName, root);
  std::error_code ignored;
  std::filesystem::create_directories(root, ignored);  // a failure shows when "meta" is written
  fConfiguration = std::make_unique<TFileDriverFileSystemConfiguration>(root + std::string(kConfigurationFile));
  TFileDriverFileSystemConfiguration::TArchiveTypes& types = *fConfiguration->GetArchiveTypes();
  // The pointer belongs to the configuration's collection, and the generator below holds it too,
  // so fConfiguration has to stay alive as long as either is used.
  fArchiveType = types.GetByName(storageName);
  if (!fArchiveType) {
    Log()->LogOperation("Archive type {} does not exist. Adding Archive type {} ...", storageName, storageName);
    fArchiveType = types.Add(storageName);
    fConfiguration->Save();
  }
  const std::string& path = fArchiveType->GetPath();
  // A type with an absolute path can keep its documents outside the root, for instance on another
  // disk; "meta" stays in the root.
  fArchiveDirectory = AbsoluteFolder(IsRelativePath(path) ? root + path : path);
  std::filesystem::create_directories(fArchiveDirectory, ignored);  // not reported here, see FileArchive
  fGenerator = std::make_unique<TIDGenerator>(fArchiveDirectory, fArchiveType);
}

TFileArchive::~TFileArchive() = default;

void TFileArchive::SetStepHook(TStepHook hook) {
  // Copied here and moved on the next line; the other order would leave this object with an
  // emptied hook.
  fStepHook = hook;
  fGenerator->SetStepHook(std::move(hook));
}

std::string TFileArchive::GetFolderFromID(const std::string& id) const {
  if (!IsArchiveID(id)) RaiseDocumentDoesNotExist(id);
  // Characters 4 to 7 are the folder part, so 0003001A00000007 lies in "001A". The type part is
  // not compared with this archive's own type.
  return fArchiveDirectory + id.substr(4, 4);
}

std::string TFileArchive::GetPathFromID(const std::string& id) const { return GetFolderFromID(id) + "/" + id; }

void TFileArchive::FileArchive(const std::string& filePath, std::string& archiveID) {
  // Another generator over the same folder may take the id between the test
  // and the move; the move then refuses to replace its file and the next id
  // is tried.
  for (;;) {
    std::string id;
    {
      // The lock covers only the choice of an id. The slow move runs outside it, so other threads
      // can take ids meanwhile.
      fGenerator->Lock();
      struct TUnlock {
        TIDGenerator& generator;
        // Runs on an exception as well, so a failed counter save does not leave the generator
        // locked.
        ~TUnlock() { generator.UnLock(); }
      } unlock{*fGenerator};
      // Ids whose file is already there are skipped, which lets counters that were lost or set
      // back catch up with the folder.
      do id = fGenerator->GetNextID();
      while (PathExists(GetPathFromID(id)));
    }
    const std::string folder = GetFolderFromID(id);
    std::error_code error;
    // An existing folder is no error here, so threads filing into the same new folder do not
    // disturb each other.
    std::filesystem::create_directories(folder, error);
    if (error) RaiseFileError("Cannot create folder", folder, error.value());
    // On false the source is still in place, and the loop starts over with a fresh id. The
    // caller's archiveID is set only once the file is placed.
    if (PlaceFile(filePath, GetPathFromID(id))) {
      archiveID = id;
      return;
    }
  }
}

bool TFileArchive::PlaceFile(const std::string& source, const std::string& target) {
  struct stat sourceInfo {};
  struct stat folderInfo {};
  if (::stat(source.c_str(), &sourceInfo) != 0) RaiseFileError("Cannot move file", source, errno);
  if (::stat(FolderOf(target).c_str(), &folderInfo) != 0) RaiseFileError("Cannot move file", target, errno);
  // A rename works only within one file system, so differing device numbers lead straight to the
  // copy.
  if (sourceInfo.st_dev != folderInfo.st_dev) return CopyAcross(source, target);

  {
    // Its bytes must be on disk before its new name is.
    const TDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0 || ::fsync(in.fd) != 0) RaiseFileError("Cannot move file", source, errno);
  }
  if (fStepHook) fStepHook("placing");
  int error = 0;
  if (!RenameNoReplace(source, target, error)) {
    if (error == EEXIST) return false;
    // The rename can report EXDEV even when the device numbers agree, as between two mounts of one
    // file system.
    if (error == EXDEV) return CopyAcross(source, target);
    RaiseFileError("Cannot move file", source, error);
  }
  // Flushes the folder entry, so that the new name outlasts a crash once the caller holds the id.
  SyncFolder(FolderOf(target));
  return true;
}

bool TFileArchive::CopyAcross(const std::string& source, const std::string& target) {
  const TDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) RaiseFileError("Cannot move file", source, errno);
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) RaiseFileError("Cannot move file", source, errno);
  // The copy grows under a temporary name in the target folder, so a partial file never appears
  // under an archive id and the final step is a rename within one folder.
  std::string temporary = target + ".XXXXXX";
  TDescriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (out.fd < 0) RaiseFileError("Cannot create file", temporary, errno);
  TRemoveUnlessKept cleanup{temporary};
  CopyContents(in.fd, out.fd, source, temporary, [this] {
    if (fStepHook) fStepHook("copying");
  });
  // Gives the copy the source's permission bits in place of mkostemp's owner-only ones, then
  // flushes it before it gets its final name.
  if (::fchmod(out.fd, info.st_mode & 0777) != 0 || ::fsync(out.fd) != 0 || !out.Close())
    RaiseFileError("Cannot write file", temporary, errno);
  if (fStepHook) fStepHook("placing");
  int error = 0;
  if (!RenameNoReplace(temporary, target, error)) {
    // The guard deletes the temporary copy and the source stays untouched; FileArchive then copies
    // again under its next id.
    if (error == EEXIST) return false;
    RaiseFileError("Cannot move file", target, error);
  }
  cleanup.Keep();
  SyncFolder(FolderOf(target));
  // The source goes last, after the copy and its name are on disk, so a crash in between leaves
  // two copies and not none.
  if (::unlink(source.c_str()) != 0) {
    // Not moved after all: the caller keeps its file and gets no id.
    const int unlinkError = errno;
    ::unlink(target.c_str());
    RaiseFileError("Cannot delete file", source, unlinkError);
  }
  return true;
}

void TFileArchive::FileRetrieve(const std::string& archiveID, std::string& filePath) {
  const std::string path = GetPathFromID(archiveID);
  if (!PathExists(path)) RaiseDocumentDoesNotExist(archiveID);
  // An empty filePath asks for the location: the caller gets the path of the archived file itself,
  // not a copy. Otherwise the document is copied there, and an existing file makes the call fail.
  if (filePath.empty()) {
    filePath = path;
    return;
  }
  CopyFileNoOverwrite(path, filePath);
}

void TFileArchive::FileDelete(const std::string& archiveID) {
  const std::string path = GetPathFromID(archiveID);
  // Documents of a type not marked temporary are kept, and the call returns without an error, as
  // it does for a file already gone. A malformed id still raises, from GetPathFromID above.
  if (!fArchiveType->GetTemporary() || !PathExists(path)) return;
  if (::unlink(path.c_str()) != 0) RaiseFileError("Cannot delete file", path, errno);
}

}  // namespace kz
