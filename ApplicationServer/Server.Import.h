// The archive import of a database package: the archived files that the
// package's "<class>$F" rows name, copied from its "archive/" tree into the
// built-in archive of the system storage, and the archive types the package
// brings (TKzServer::InitArchive of Server.h runs it for each class).
//
// The package is untrusted input. Its tree is walked without following
// links and only regular files are copied; a type folder of the package, or
// of its "meta", must lie inside the archive root; every folder on the way
// to a copy is created or checked as a real folder, never through a link;
// a copy is written to a temporary name, reaches the disk and only then
// takes the archive id's name, so a killed import leaves no partial file
// under an id.
//
// Threads: one administrative invocation at a time on an archive.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Common.Data.h"

namespace kz {

// When the archive root (ending with "/") has no "meta" and the package
// (ending with "/") has "archive/meta", gives the root the package's types:
// the file itself when every type's folder lies inside the root, otherwise
// the sound types alone, each refused one reported on standard output.
// Raises when the package's "meta" cannot be read or the root's written.
void SeedArchiveConfiguration(const std::string& root, const std::string& package);

// Copies the files that the "ARCHID" column of `fileRows` names from the
// package into the archive under `root`, adding the package's new types to
// the root's "meta" first. Prints its messages on standard output and
// raises nothing.
void ImportArchive(const std::string& root, const std::string& package, const Ref<IData>& fileRows);

// Tests only: runs after each block written to the temporary file of a copy,
// with the archive id and the bytes written so far. Set before an import.
using TImportCopyHook = std::function<void(const std::string& archiveID, int64_t written)>;
void SetImportCopyHook(TImportCopyHook hook);

}  // namespace kz
