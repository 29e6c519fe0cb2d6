// The layout of a database package, the directory tree that initialisation
// and import read and the exports write: path building, "table.list", the
// record-set ".xml" files and the archive types' "type.date".
//
// Every file is written whole or not at all: the bytes go to a temporary
// ".<name>.partial-<random>" beside the target (created exclusively),
// reach the disk, and are then renamed over the target, so a crash leaves
// the previous file or none, and no partial file matches a reader's name.
// A package writer removes such leftovers of its folder before it writes.
//
// Threads: the functions keep no state and may run at once on different
// folders; a package folder has one writer at a time (administrative
// actions only).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Data.h"

namespace kz {

inline constexpr std::string_view kTableListFileName = "table.list";
inline constexpr std::string_view kTypeDateFileName = "type.date";
inline constexpr std::string_view kArchiveFolderName = "archive";

// A table, class or archive-type name becomes a file or folder name: one
// holding "/", "\" or NUL, an empty one, "." and ".." raise EServerError
// "Invalid name "<name>" in a database package".
void CheckPackageName(std::string_view name);

// The directory with a trailing "/".
std::string PackageFolder(std::string_view directory);
// folder + name + ".xml", the name checked.
std::string RecordSetPath(std::string_view folder, std::string_view name);
// folder + "archive/" + type name + "/", the name checked.
std::string ArchiveTypeFolder(std::string_view folder, std::string_view typeName);
// Whether a file name below "archive/" names an archived file: exactly 16
// characters (the type's four, the folder's four, the file's eight).
bool IsArchiveFileName(std::string_view name) noexcept;
// ArchiveTypeFolder + characters 5 to 8 of the id + "/" + the id. An id that
// is no archive file name, or holds a character a name may not, raises
// EServerError.
std::string ArchiveFilePath(std::string_view folder, std::string_view typeName, std::string_view archiveId);

// Writes a complete file in place of `path` (see the header comment);
// `write` fills the temporary file's stream, which buffers 32,768 bytes.
// A failure removes the temporary file and leaves `path` as it was.
void WritePackageFile(const std::string& path, const std::function<void(TStream& stream)>& write);
// Removes the temporary files that interrupted writers left in the folder.
void RemoveStalePackageFiles(std::string_view folder);

// The record set of `path` in the XML form; raises when the file is missing
// or malformed.
Ref<IData> ReadRecordSet(const std::string& path);
// Writes the record set to `path` in the XML form (the file is replaced).
// Field names that are no XML names travel escaped ("A$B" as "A_x0024_B")
// and read back as they were; a serializer failure raises an error that
// names the file.
void WriteRecordSet(const std::string& path, const Ref<IData>& rows);

// The names of "table.list", in file order; empty when there is no list.
std::vector<std::string> ReadTableList(std::string_view folder);

// Writes one package: record sets first, the table list last and once, so
// a package without "table.list" is recognisably incomplete and a writer
// that fails midway leaves an older list as it was.
class TPackageWriter {
 public:
  // Creates the folder when missing and removes stale temporary files.
  explicit TPackageWriter(std::string_view directory);

  const std::string& Folder() const noexcept { return fFolder; }
  // Writes <name>.xml and lists the name.
  void WriteTable(std::string_view name, const Ref<IData>& rows);
  // Lists a name without writing its file (a table written before).
  void ListTable(std::string_view name);
  // Writes "table.list": UTF-8 without byte-order mark, each name on a line
  // ended by one LF.
  void WriteTableList();

 private:
  std::string fFolder;
  std::vector<std::string> fNames;
};

// One archive type's "type.date": section <type name> with "ID", "Name" and
// "DocumentsPerFolder", UTF-8. Fields missing from the file stay empty.
struct TTypeDate {
  std::optional<std::string> ID;
  std::optional<std::string> Name;
  std::optional<int64_t> DocumentsPerFolder;
};
// Sets the three keys in archive/<type name>/type.date of the package,
// keeping every other section and key; creates the folders on the way.
void WriteTypeDate(std::string_view folder, std::string_view typeName, const std::string& id,
                   const std::string& name, int64_t documentsPerFolder);
// Reads archive/<type name>/type.date; all fields empty when it is missing.
TTypeDate ReadTypeDate(std::string_view folder, std::string_view typeName);

// Tests only: runs after each write to a package file's temporary stream
// with its path and the bytes written so far. Set before any writer runs.
using TPackageWriteHook = std::function<void(const std::string& temporaryPath, int64_t written)>;
void SetPackageWriteHook(TPackageWriteHook hook);

}  // namespace kz
