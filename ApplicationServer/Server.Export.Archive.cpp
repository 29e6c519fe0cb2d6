// The archive part of the export (see Server.Export.h).
#include <fmt/format.h>
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <map>
#include <utility>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Variant.h"
#include "Server.Export.h"
#include "Server.Package.h"
#include "Server.Storage.FileArchive.h"
#include "Server.h"

namespace kz {

namespace {

namespace fs = std::filesystem;

std::string WithDelimiter(std::string path) {
  if (!path.ends_with('/')) path += '/';
  return path;
}

// What the export needs of one archive type.
struct TExportedType {
  std::string Name;
  std::string Folder;  // absolute, ending with "/"
  int64_t DocumentsPerFolder = 0;
  bool TypeDateWritten = false;
};

TExportCopyHook& CopyHook() {
  static TExportCopyHook hook;
  return hook;
}

}  // namespace

void SetExportCopyHook(TExportCopyHook hook) { CopyHook() = std::move(hook); }

void RunExportCopyHook(const std::string& source) {
  if (CopyHook()) CopyHook()(source);
}

std::string ExportArchiveRoot(TKzServer& server) {
  const std::string host = server.Configuration().FileStorageHost();
  // A relative host is appended as plain text, so the application folder has to end with "/":
  // "/srv/kz/" and "../files" become "/srv/files/" after normalising.
  const fs::path root = fs::path(host).is_absolute() ? fs::path(host) : fs::path(Environment().ApplicationDir() + host);
  return WithDelimiter(fs::absolute(root).lexically_normal().string());
}

std::string ArchiveTypeDirectory(const std::string& root, const std::string& typePath) {
  const fs::path path(typePath);
  const fs::path folder = path.is_absolute() ? path : fs::path(root) / path;
  return WithDelimiter(fs::absolute(folder).lexically_normal().string());
}

std::string ArchiveIDOfRow(const Ref<IData>& rows, int32_t row) {
  // Read outside the try block, so a missing ARCHID column still raises; in ExportArchive that
  // ends the copying for the whole table.
  const Variant value = rows->GetValueByName(row, "ARCHID");
  try {
    if (!value.IsNull() && !value.IsEmpty()) return VarToStr(value);
  } catch (const Exception&) {
    // A value without text names no file.
  }
  return {};
}

// Failures are caught at two levels. One inside the row loop costs a single file; one outside it,
// such as in reading the configuration, ends the copying. Both print a line and the rows are still
// returned, so the caller writes the "$F" table even when files are missing from the package.
Ref<IData> ExportArchive(TKzServer& server, const std::string& exportDir, const Ref<IData>& fileRows) {
  try {
    const std::string root = ExportArchiveRoot(server);
    const TFileDriverFileSystemConfiguration configuration(root + "meta");
    std::map<std::string, TExportedType> types;
    const auto* archiveTypes = configuration.GetArchiveTypes();
    for (int32_t index = 0; index < archiveTypes->Count(); ++index) {
      const auto* type = archiveTypes->Get(index);
      if (types.contains(type->GetID())) continue;
      types.emplace(type->GetID(), TExportedType{type->GetName(), ArchiveTypeDirectory(root, type->GetPath()),
                                                 type->GetDocumentsPerFolder()});
    }

    for (int32_t row = 0; row < fileRows->GetRecordsCount(); ++row) {
      const std::string id = ArchiveIDOfRow(fileRows, row);
      // Only the archive's own form reaches a path.
      if (!IsArchiveID(id)) continue;
      const auto found = types.find(id.substr(0, 4));
      // A row whose type the configuration does not list is passed over without a message, unlike
      // a missing file of a known type.
      if (found == types.end()) continue;
      TExportedType& type = found->second;
      // The id carries its own location: one beginning "00010002" belongs to type "0001" and lies
      // in subfolder "0002" under its full id.
      const std::string source = type.Folder + id.substr(4, 4) + "/" + id;
      try {
        if (!type.TypeDateWritten) {
          // Set before the call, so a failing write is reported once and not repeated for each
          // later row of the type.
          type.TypeDateWritten = true;
          WriteTypeDate(exportDir, type.Name, found->first, type.Name, type.DocumentsPerFolder);
        }
        std::error_code error;
        // With the error code overload a path that cannot be examined gives false too, and is
        // reported as missing instead of raising.
        if (!fs::is_regular_file(source, error)) {
          TExportRun::Print(fmt::format("{} does not exist in archive. Expected location is {}", id, source));
          continue;
        }
        const fs::path target = ArchiveFilePath(exportDir, type.Name, id);
        fs::create_directories(target.parent_path());
        // copy_file gives the copy the permissions of its source, so an id met twice may find a
        // read-only file here, which could not be opened for overwriting.
        if (fs::exists(fs::symlink_status(target, error)))
          fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
        RunExportCopyHook(source);
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
      } catch (const std::exception& failure) {
        TExportRun::Print(fmt::format("Error exporting {}: {}", id, failure.what()));
      }
    }
  } catch (const std::exception& failure) {
    TExportRun::Print(fmt::format("Error exporting: {}", failure.what()));
  }
  return fileRows;
}

}  // namespace kz
