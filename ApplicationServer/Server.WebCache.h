// The web cache: the packages of stored apps unpacked below
// <TemporaryDir>webcache/, one directory per app version
// (<TemporaryDir>webcache/<version ID>/).
//
// A version's directory is only ever replaced whole: a package is unpacked
// into a fresh sibling directory, which then takes the version directory's
// place by rename, so a reader finds the former complete contents or the
// new complete ones, never a file half written. A marker file inside each
// directory names the archive ID of the package it holds; a package is
// unpacked again only when that differs (a working version edited in place
// keeps its version ID but gets a new package).
//
// Threads: every function may run at once from any thread; unpacking is
// serialised per version directory within the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kz {

// What one package may hold: the archive's own size, what its entries
// unpack to together, and how many entries it has.
struct TWebPackageLimits {
  int64_t MaxPackageSize = 0;
  int64_t MaxUnpackedSize = 0;
  int64_t MaxEntries = 0;
};

// The name of the marker file in a version directory. A package entry of
// that name is not unpacked, and no request is answered with it (see
// WebRelativePath).
inline constexpr std::string_view kWebCacheMarker = ".archive-id";

// <TemporaryDir>webcache/ (ending "/").
std::string WebCacheRoot();
// The directory of a version (ending "/"). `versionID` must be a bare name
// the caller has checked (an app's version ID).
std::string WebCacheDirectory(const std::string& versionID);

// A name inside an app (a request's or a package entry's) as a relative
// path with "/" separators (backslashes become slashes), or nothing when it
// could lead elsewhere or to the marker: a NUL byte, an absolute name, a
// segment "..", or the marker's name as its first real segment.
std::optional<std::string> WebRelativePath(std::string_view name);

// Whether `path`, its links resolved as far as they exist, lies inside
// `directory`.
bool LiesWithin(const std::string& directory, const std::string& path);

// Makes `directory` (a WebCacheDirectory) hold the package at `packagePath`,
// whose archive ID is `archiveID`, unless it already holds that package.
// Entries with a name WebRelativePath refuses, symbolic links and the
// marker's name are left out. Returns true when this call unpacked.
// Raises EServerError when the package is larger than its limit (before it
// is read), has more entries or unpacks to more bytes than allowed; the
// ZIP reader's errors pass unchanged. On every failure the directory stays
// as it was and nothing of the attempt is left behind.
bool UnpackWebPackage(const std::string& packagePath, const std::string& archiveID, const std::string& directory,
                      const TWebPackageLimits& limits);

// How many packages this process has unpacked so far.
int64_t WebPackagesUnpacked() noexcept;

}  // namespace kz
