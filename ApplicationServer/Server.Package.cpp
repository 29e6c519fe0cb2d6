// The database package layout (see Server.Package.h).
#include "Server.Package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "Common.Exception.h"
#include "Common.IniFiles.h"
#include "Common.Streams.h"

namespace kz {

namespace {

namespace fs = std::filesystem;

// Shared by WritePackageFile, which puts it into temporary names, and RemoveStalePackageFiles,
// which finds leftovers by it; the two must agree.
constexpr std::string_view kPartialMarker = ".partial-";

TPackageWriteHook& WriteHook() {
  static TPackageWriteHook hook;
  return hook;
}

std::string SystemError(int error) { return std::strerror(error); }

std::string RandomSuffix() {
  // One generator per thread, so no lock is needed; two 64-bit draws give 32 hexadecimal digits.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", generator(), generator());
}

// The buffered stream of a temporary package file, reporting its progress
// to the test hook.
class TPackageFileStream final : public TBufferedFileStream {
 public:
  // WritePackageFile creates the file beforehand, and this opens it again by its path.
  explicit TPackageFileStream(const std::string& path) : TBufferedFileStream(path, fmOpenReadWrite) {}
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t written = TBufferedFileStream::Write(buffer, count);
    fWritten += written;
    // The hook gets the running total, not the size of this write: writes of 100 and 50 bytes
    // report 100 and then 150. An empty hook is skipped.
    if (WriteHook()) WriteHook()(FileName(), fWritten);
    return written;
  }

 private:
  int64_t fWritten = 0;
};

// Flushes the folder entry itself, so that a finished rename also survives a power failure. This
// is best effort: a folder that cannot be opened or synced raises nothing, as the new file is
// already in place.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw EServerError(fmt::format("Cannot open file \"{}\"", path));
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string TypeDatePath(std::string_view folder, std::string_view typeName) {
  return ArchiveTypeFolder(folder, typeName) + std::string(kTypeDateFileName);
}

}  // namespace

void CheckPackageName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set of refused characters; without it the literal
  // would end before the NUL. Refusing separators and the dot names keeps a name a single path
  // component, so a joined path stays inside its folder.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos)
    throw EServerError(fmt::format("Invalid name \"{}\" in a database package", name));
}

std::string PackageFolder(std::string_view directory) {
  std::string folder(directory);
  if (!folder.ends_with('/')) folder += '/';
  return folder;
}

std::string RecordSetPath(std::string_view folder, std::string_view name) {
  CheckPackageName(name);
  return PackageFolder(folder) + std::string(name) + ".xml";
}

std::string ArchiveTypeFolder(std::string_view folder, std::string_view typeName) {
  CheckPackageName(typeName);
  return PackageFolder(folder) + std::string(kArchiveFolderName) + "/" + std::string(typeName) + "/";
}

bool IsArchiveFileName(std::string_view name) noexcept { return name.size() == 16; }

std::string ArchiveFilePath(std::string_view folder, std::string_view typeName, std::string_view archiveId) {
  // The length check comes first because substr(4, 4) below needs a long enough id. Characters 5
  // to 8 of the id name the subfolder: "ABCD0012EFGH3456" of type T ends up in
  // "T/0012/ABCD0012EFGH3456".
  if (!IsArchiveFileName(archiveId)) throw EServerError(fmt::format("Invalid archive id \"{}\"", archiveId));
  CheckPackageName(archiveId);
  return ArchiveTypeFolder(folder, typeName) + std::string(archiveId.substr(4, 4)) + "/" + std::string(archiveId);
}

// Replaces the file in one step: the content goes to a temporary file, is synced, and is then
// renamed over the target. A reader sees the old content or the new, never half of it, and if
// `write` throws, the old file stays as it was.
void WritePackageFile(const std::string& path, const std::function<void(TStream& stream)>& write) {
  const fs::path target(path);
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // For "db/users.xml" it is "db/.users.xml.partial-" followed by the random digits.
  const std::string folder = PackageFolder(target.parent_path().string());
  const std::string temporary =
      folder + "." + target.filename().string() + std::string(kPartialMarker) + RandomSuffix();
  // Exclusive creation: never a file or link that someone else placed here.
  const int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw EServerError(fmt::format("Cannot create file \"{}\": {}", temporary, SystemError(errno)));
  ::close(fd);
  // Removes the temporary file on every exit by exception. It holds a reference to `temporary`,
  // which is declared earlier and so outlives it.
  struct TRemoveUnlessRenamed {
    const std::string& path;
    bool renamed = false;
    ~TRemoveUnlessRenamed() {
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{temporary};
  {
    // The inner block ends the stream's life before the rename.
    TPackageFileStream stream(temporary);
    write(stream);
    // fsync covers only what the kernel has received, so the stream's own buffer must be emptied
    // first. Syncing before the rename keeps a crash from leaving the new name on incomplete data.
    stream.FlushBuffer();
    if (::fsync(stream.Handle()) != 0)
      throw EServerError(fmt::format("Cannot write file \"{}\": {}", temporary, SystemError(errno)));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    throw EServerError(fmt::format("Cannot replace file \"{}\": {}", path, SystemError(errno)));
  // From here the temporary name no longer exists, so the cleanup must not try to unlink it.
  cleanup.renamed = true;
  SyncFolder(folder);
}

// Clears what an interrupted WritePackageFile left behind. It cannot tell a leftover from a file
// still being written, so it belongs before the writing into a folder starts. Errors are not
// raised: a folder that cannot be read is skipped, and a failed removal ends the loop.
void RemoveStalePackageFiles(std::string_view folder) {
  std::error_code error;
  for (fs::directory_iterator entry(std::string(folder), error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // Both the leading dot and the marker are required, so a table file such as "a.partial-b.xml"
    // is kept.
    if (name.starts_with('.') && name.find(kPartialMarker) != name.npos) fs::remove(entry->path(), error);
  }
}

Ref<IData> ReadRecordSet(const std::string& path) {
  TBufferedFileStream stream(path, fmOpenRead);
  const Ref<TData> rows = New<TData>();
  rows->LoadFromStream(stream, TDataSerializationFormat::dsfXML);
  return rows;
}

void WriteRecordSet(const std::string& path, const Ref<IData>& rows) {
  try {
    WritePackageFile(path, [&](TStream& stream) { rows->SaveToStream(stream, TDataSerializationFormat::dsfXML); });
  } catch (const EBaseError&) {
    // Errors of this family pass unchanged; other Exception errors are wrapped below to add the
    // path.
    throw;
  } catch (const Exception& error) {
    // Say which file the serializer could not write.
    throw EServerError(fmt::format("Cannot write \"{}\": {}", path, error.what()));
  }
}

// Returns the names in file order, or an empty list if the file does not exist. Lines may end in
// LF or CRLF, and the last one needs no line end. "A\r\nB\n" gives A and B, while a blank line in
// the middle gives an empty name.
std::vector<std::string> ReadTableList(std::string_view folder) {
  const std::string path = PackageFolder(folder) + std::string(kTableListFileName);
  std::error_code error;
  if (!fs::exists(path, error)) return {};
  const std::string text = ReadWholeFile(path);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Without a final line end the rest of the text is the last name; `start` then passes the size
    // and the loop stops.
    if (end == text.npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    names.push_back(std::move(line));
    start = end + 1;
  }
  return names;
}

// Prepares the folder, with missing parents, and clears leftovers before the first table is
// written. The names then collect in fNames, and nothing lists them on disk until WriteTableList
// is called.
TPackageWriter::TPackageWriter(std::string_view directory) : fFolder(PackageFolder(directory)) {
  std::error_code error;
  fs::create_directories(fFolder, error);
  if (error) throw EServerError(fmt::format("Cannot create folder \"{}\": {}", fFolder, error.message()));
  RemoveStalePackageFiles(fFolder);
}

void TPackageWriter::WriteTable(std::string_view name, const Ref<IData>& rows) {
  WriteRecordSet(RecordSetPath(fFolder, name), rows);
  // Added only after the file is written, so a table whose write threw is not listed.
  fNames.emplace_back(name);
}

// Lists a table without writing a record set for it. The name is checked here because
// RecordSetPath, which checks it for WriteTable, is not involved.
void TPackageWriter::ListTable(std::string_view name) {
  CheckPackageName(name);
  fNames.emplace_back(name);
}

// Writes the names in the order they were added, repeats included. Tables added later are absent
// from the file until this is called again.
void TPackageWriter::WriteTableList() {
  std::string text;
  for (const std::string& name : fNames) text += name + "\n";
  WritePackageFile(fFolder + std::string(kTableListFileName),
                   [&](TStream& stream) { stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size())); });
}

void WriteTypeDate(std::string_view folder, std::string_view typeName, const std::string& id,
                   const std::string& name, int64_t documentsPerFolder) {
  // This also checks the type name, before any folder is created.
  const std::string typeFolder = ArchiveTypeFolder(folder, typeName);
  std::error_code error;
  fs::create_directories(typeFolder, error);
  if (error) throw EServerError(fmt::format("Cannot create folder \"{}\": {}", typeFolder, error.message()));
  RemoveStalePackageFiles(typeFolder);
  const std::string path = TypeDatePath(folder, typeName);
  TIniFile ini(path);
  ini.WriteString(typeName, "ID", id);
  ini.WriteString(typeName, "Name", name);
  ini.WriteInteger(typeName, "DocumentsPerFolder", documentsPerFolder);
  // The text is taken from the ini object and written through WritePackageFile, so this file too
  // is replaced in one step.
  const std::string text = ini.GetText();
  WritePackageFile(path,
                   [&](TStream& stream) { stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size())); });
}

// Each key is optional: a missing file or key leaves the default of TTypeDate in that field, so
// callers get a result rather than an error.
TTypeDate ReadTypeDate(std::string_view folder, std::string_view typeName) {
  TTypeDate typeDate;
  const std::string path = TypeDatePath(folder, typeName);
  std::error_code error;
  if (!fs::exists(path, error)) return typeDate;
  const TIniFile ini(path);
  if (ini.ValueExists(typeName, "ID")) typeDate.ID = ini.ReadString(typeName, "ID", "");
  if (ini.ValueExists(typeName, "Name")) typeDate.Name = ini.ReadString(typeName, "Name", "");
  if (ini.ValueExists(typeName, "DocumentsPerFolder")) {
    // INT64_MIN stands for "no value read", so the default stays; a stored number equal to it
    // would be treated the same way.
    const int64_t missing = INT64_MIN;
    const int64_t value = ini.ReadInteger(typeName, "DocumentsPerFolder", missing);
    if (value != missing) typeDate.DocumentsPerFolder = value;
  }
  return typeDate;
}

void SetPackageWriteHook(TPackageWriteHook hook) { WriteHook() = std::move(hook); }

}  // namespace kz
