/*
 * Unpacks app packages and puts each into its version's directory. UnpackWebPackage locks the
 * directory's mutex, returns early when the marker already names the archive, and otherwise
 * unpacks into a fresh folder, writes the marker and hands the folder to Install, which renames or
 * exchanges it into place. Entry names pass through WebRelativePath on the way, while LiesWithin
 * compares paths with their links resolved. The calls share only the table of mutexes and the
 * counter of unpacked packages.
 */
#include "Server.WebCache.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Utils.h"
#include "Common.ZipProtected.h"

namespace kz {

namespace {

namespace fs = std::filesystem;

std::atomic<int64_t> gUnpacked{0};

// Turns "/a/b//" into "/a/b" but keeps a lone "/". LiesWithin needs this because a path with a
// trailing slash can end in an empty element that matches nothing in the other path.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// One mutex per version directory for the life of the process: a handful
// of bytes per version ever unpacked, and a mutex that is never freed
// cannot go while a caller waits on it.
std::mutex& UnpackMutexOf(const std::string& directory) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  // Held only for the lookup, not while unpacking, so different versions can unpack at the same
  // time.
  std::lock_guard<std::mutex> hold(guard);
  std::unique_ptr<std::mutex>& slot = mutexes[directory];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Removes the folder at scope exit, whatever it holds by then: the attempt
// that failed, or the former contents that an exchange left there.
class TRemovedAtExit {
 public:
  explicit TRemovedAtExit(std::string path) : fPath(std::move(path)) {}
  ~TRemovedAtExit() {
    // The error_code overload keeps file system errors from leaving the destructor. A folder that
    // a rename has already moved away is not an error.
    std::error_code ignored;
    fs::remove_all(fPath, ignored);
  }
  TRemovedAtExit(const TRemovedAtExit&) = delete;
  TRemovedAtExit& operator=(const TRemovedAtExit&) = delete;

 private:
  std::string fPath;
};

// `directory` must end in "/", because the marker's name is appended directly. An empty archive ID
// never matches, so such a package is unpacked on every call.
bool HoldsPackage(const std::string& directory, const std::string& archiveID) {
  std::ifstream in(directory + std::string(kWebCacheMarker), std::ios::binary);
  if (!in) return false;
  const std::string recorded(std::istreambuf_iterator<char>(in), {});
  return !archiveID.empty() && recorded == archiveID;
}

void WriteWholeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream does not throw by itself. Checking after close covers a failed open, a failed write
  // and bytes that are flushed only on closing.
  if (!out) throw EServerError(fmt::format("Web cache file {} cannot be written", path.string()));
}

// Reads errno, so it must be called before anything else can overwrite the failed call's value.
[[noreturn]] void RaiseRenameError(const std::string& from, const std::string& to) {
  throw EServerError(fmt::format("Web cache folder {} cannot be moved to {}: {}", from, to, std::strerror(errno)));
}

void UnpackInto(TEncryptedZipFile& zip, const fs::path& target, const std::string& archiveID,
                const TWebPackageLimits& limits) {
  const std::vector<std::string>& names = zip.FileNames();
  if (static_cast<int64_t>(names.size()) > limits.MaxEntries)
    throw EServerError(fmt::format("App package {} has more than {} entries", archiveID, limits.MaxEntries));
  // One budget for all entries together: with a limit of 100, an entry of 60 bytes leaves 40, and
  // a following one of 50 raises.
  int64_t left = limits.MaxUnpackedSize;
  for (size_t index = 0; index < names.size(); ++index) {
    const std::optional<std::string> relative = WebRelativePath(names[index]);
    if (!relative || zip.IsSymbolicLink(index)) continue;
    // Without ".." segments, normalising can only shorten the path: "a/./b" becomes "a/b", and
    // "./" becomes ".", which is the target itself and needs no work.
    const fs::path entry = fs::path(*relative).lexically_normal();
    if (entry.empty() || entry == ".") continue;
    if (relative->back() == '/') {
      fs::create_directories(target / entry);
      continue;
    }
    std::string bytes;
    try {
      bytes = zip.Read(names[index], static_cast<uint64_t>(std::max<int64_t>(left, 0)));
    } catch (const EZipEntryTooLarge&) {
      throw EServerError(
          fmt::format("App package {} unpacks to more than {} bytes", archiveID, limits.MaxUnpackedSize));
    }
    left -= static_cast<int64_t>(bytes.size());
    // An archive need not list a folder before its files, or at all, so the parents are made here.
    fs::create_directories((target / entry).parent_path());
    WriteWholeFile(target / entry, bytes);
  }
}

// Puts the unpacked folder `fresh` in the place of `directory`. A version
// directory already there is exchanged with it in one step, so the path
// never goes missing; where the file system cannot exchange, the old one
// moves aside first. Whatever remains at `fresh` is the caller's to remove.
void Install(const std::string& fresh, const std::string& directory) {
  const std::string target = WithoutTrailingSlash(directory);
  // Succeeds when the target is missing or an empty directory; a filled one gives ENOTEMPTY or
  // EEXIST and needs the exchange below.
  if (std::rename(fresh.c_str(), target.c_str()) == 0) return;
  if (errno != ENOTEMPTY && errno != EEXIST) RaiseRenameError(fresh, target);
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return;
  // EINVAL is the answer of a file system without exchange, ENOSYS that of a kernel without the
  // call; only these two lead to the two-step move.
  if (errno != EINVAL && errno != ENOSYS) RaiseRenameError(fresh, target);
  const std::string aside = fresh + "-old";
  const TRemovedAtExit removeAside(aside);
  if (std::rename(target.c_str(), aside.c_str()) != 0) RaiseRenameError(target, aside);
  if (std::rename(fresh.c_str(), target.c_str()) != 0) {
    // The rename that restores the old directory may change errno, so the value to report is saved
    // first.
    const int error = errno;
    std::rename(aside.c_str(), target.c_str());
    errno = error;
    RaiseRenameError(fresh, target);
  }
}

}  // namespace

std::string WebCacheRoot() { return Environment().TemporaryDir() + "webcache/"; }

std::string WebCacheDirectory(const std::string& versionID) { return WebCacheRoot() + versionID + "/"; }

std::optional<std::string> WebRelativePath(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!path.empty() && path.front() == '/') return std::nullopt;
  // Stays true across empty and "." segments, so "./.archive-id" is refused like ".archive-id",
  // while "a/.archive-id" passes.
  bool first = true;
  for (size_t start = 0;;) {
    const size_t end = path.find('/', start);
    const std::string_view segment =
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment == ".." || (first && segment == kWebCacheMarker)) return std::nullopt;
    if (!segment.empty() && segment != ".") first = false;
    if (end == std::string::npos) return path;
    start = end + 1;
  }
}

bool LiesWithin(const std::string& directory, const std::string& path) {
  std::error_code error;
  const fs::path base = fs::weakly_canonical(WithoutTrailingSlash(directory), error);
  if (error) return false;
  const fs::path target = fs::weakly_canonical(path, error);
  if (error) return false;
  auto at = target.begin();
  // Compares whole elements, not characters: "/c/12/x" is not inside "/c/1", though the text
  // begins alike. The directory itself counts as inside.
  for (const fs::path& element : base) {
    if (at == target.end() || *at != element) return false;
    ++at;
  }
  return true;
}

bool UnpackWebPackage(const std::string& packagePath, const std::string& archiveID, const std::string& directory,
                      const TWebPackageLimits& limits) {
  // Taken before the marker is read, so a second caller for the same version waits, then finds the
  // finished package and returns false.
  std::lock_guard<std::mutex> hold(UnpackMutexOf(directory));
  if (HoldsPackage(directory, archiveID)) return false;
  std::error_code error;
  const auto size = fs::file_size(packagePath, error);
  if (!error && static_cast<int64_t>(size) > limits.MaxPackageSize)
    throw EServerError(fmt::format("App package {} is larger than {} bytes", archiveID, limits.MaxPackageSize));

  const std::string fresh = WebCacheRoot() + ".unpack-" + NewUnicodeGuid();
  // Declared outside the try block so that it also runs after Install, when an exchange has left
  // the former contents under this name.
  const TRemovedAtExit removeFresh(fresh);
  try {
    fs::create_directories(fresh);
    TEncryptedZipFile zip;
    zip.OpenForReading(packagePath);
    UnpackInto(zip, fresh, archiveID, limits);
    // Written last, so a folder holds a marker only when it is complete.
    WriteWholeFile(fs::path(fresh) / kWebCacheMarker, archiveID);
  } catch (const fs::filesystem_error& failure) {
    throw EServerError(fmt::format("App package {} cannot be unpacked: {}", archiveID, failure.what()));
  }
  Install(fresh, directory);
  gUnpacked.fetch_add(1);
  return true;
}

int64_t WebPackagesUnpacked() noexcept { return gUnpacked.load(); }

}  // namespace kz
