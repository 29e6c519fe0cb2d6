/*
 * Serves each file call either from the built-in archive or through functions bound from a loaded
 * driver library. The constructor chooses once: an empty driver name fills fArchive, and later
 * calls go straight to it; any other name is checked, opened, bound and turned into one driver
 * instance, in that order, since each step needs the one before. Text reaches the library as
 * UTF-16 and comes back in fixed-size buffers, and a false result becomes an exception carrying
 * the library's error text.
 */
#include "Server.Storage.FileDriver.h"

#include <cstdlib>
#include <filesystem>
#include <type_traits>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Text.h"

namespace kz {

namespace {

constexpr std::string_view kClassName = "TFileDriver";
constexpr std::string_view kLoadMethod = "FileStorage.LoadDriver";

[[noreturn]] void RaiseLoadError(std::string description) {
  throw EServerError(kClassName, kLoadMethod, 0, TErrorSeverity::esCritical, std::move(description));
}

// The text of a buffer up to its first NUL or its end.
std::string BufferText(const char16_t* buffer, std::size_t units) {
  // The bound matters when the library fills the whole buffer without a NUL: then all units are
  // taken and nothing past the end is read.
  std::size_t length = 0;
  while (length < units && buffer[length] != 0) ++length;
  return Utf16ToUtf8(std::u16string_view(buffer, length));
}

[[noreturn]] void RaiseArchiveError(const char16_t* error) {
  throw Exception("File Storage Archive error: " + BufferText(error, filedriver::kErrorUnits));
}

}  // namespace

TFileDriver::TFileDriver(std::string_view driverName, const std::string& storageName, const std::string& host,
                         const std::string& user, const std::string& password, int32_t poolSize,
                         const std::string& config) {
  if (driverName.empty()) {
    fInfo.Valid = false;
    fInfo.Flags = static_cast<int32_t>(filedriver::TDriverInfoFlags::PoolConnections);
    fInfo.Error = nullptr;
    fArchive = std::make_unique<TFileArchive>(storageName, host);
    fInfo.Valid = true;
    return;
  }

  if (!IsPlainDriverName(driverName))
    RaiseLoadError("File storage driver name is not a plain file name: " +
                   std::string(driverName.substr(0, driverName.find('\0'))));
  fLibHandle.Open(driverName);
  BindExports();

  // The parameter block stores bare c_str pointers into these members, so they must be filled
  // before it and not changed afterwards.
  fName = Utf8ToUtf16(storageName);
  fHost = Utf8ToUtf16(host);
  fUser = Utf8ToUtf16(user);
  fPassword = Utf8ToUtf16(password);
  fConfig = Utf8ToUtf16(config);
  filedriver::TDriverCreateParameters& p = fDriverCreateParameters;
  p.AllocMemory = DriverAllocMemory;
  p.ReallocMemory = DriverReallocMemory;
  p.FreeMemory = DriverFreeMemory;
  p.Name = fName.c_str();
  p.Host = fHost.c_str();
  p.User = fUser.c_str();
  p.Password = fPassword.c_str();
  p.PoolSize = poolSize;
  p.Config = fConfig.c_str();

  // Cleared before the call, so a library that leaves the block untouched counts as not valid,
  // with no error text.
  fInfo.Valid = false;
  fInfo.Flags = 0;
  fInfo.Error = nullptr;
  fDriverHandle = fDriverCreate(fName.c_str(), &fDriverCreateParameters, &fInfo);
  // Set only once CreateDriver has returned. The flag, not the handle, decides whether FreeDriver
  // is due, so a null handle is passed back too.
  fDriverCreated = true;
}

TFileDriver::~TFileDriver() {
  if (fDriverCreated) fDriverFree(fDriverHandle);
}

void TFileDriver::BindExports() {
  // In this order; without a library the first one is missing.
  auto bind = [this](const char* name, auto& slot) {
    void* symbol = fLibHandle.Symbol(name);
    if (!symbol) RaiseLoadError(std::string("File storage driver is missing ") + name + " method!");
    // The cast takes the slot's own function type; a library whose export has another signature is
    // not noticed here.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  bind("CreateDriver", fDriverCreate);
  bind("FreeDriver", fDriverFree);
  bind("FileArchive", fDriverArchive);
  bind("FileRetrieve", fDriverRetrieve);
  bind("FileDelete", fDriverDelete);
}

bool TFileDriver::PoolConnections() {
  return (fInfo.Flags & static_cast<int32_t>(filedriver::TDriverInfoFlags::PoolConnections)) != 0;
}

std::string TFileDriver::Error() {
  return WideText(fInfo.Error);
}

// The buffers are zero-filled only so that a library which reports success
// without writing yields an empty text rather than stack garbage.
void TFileDriver::FileArchive(const std::string& filePath, std::string& archiveID) {
  if (fArchive) return fArchive->FileArchive(filePath, archiveID);
  const std::u16string path = Utf8ToUtf16(filePath);
  char16_t id[filedriver::kArchiveIDUnits]{};
  char16_t error[filedriver::kErrorUnits]{};
  // On failure this throws before archiveID is assigned, so the caller's value stays as it was.
  if (!fDriverArchive(fDriverHandle, path.c_str(), id, error)) RaiseArchiveError(error);
  archiveID = BufferText(id, filedriver::kArchiveIDUnits);
}

void TFileDriver::FileRetrieve(const std::string& archiveID, std::string& filePath) {
  if (fArchive) return fArchive->FileRetrieve(archiveID, filePath);
  const std::u16string id = Utf8ToUtf16(archiveID);
  char16_t path[filedriver::kPathUnits]{};
  char16_t error[filedriver::kErrorUnits]{};
  if (!fDriverRetrieve(fDriverHandle, id.c_str(), path, error)) RaiseArchiveError(error);
  const std::string found = BufferText(path, filedriver::kPathUnits);
  // Without a target the library's path is handed on as it came, with no check that the file
  // exists.
  if (filePath.empty()) {
    filePath = found;
    return;
  }
  // The error_code overload does not throw on a file system error; it answers false, which ends in
  // the same "does not exist" exception.
  std::error_code ignored;
  if (found.empty() || !std::filesystem::exists(found, ignored)) RaiseDocumentDoesNotExist(archiveID);
  CopyFileNoOverwrite(found, filePath);
}

void TFileDriver::FileDelete(const std::string& archiveID) {
  if (fArchive) return fArchive->FileDelete(archiveID);
  const std::u16string id = Utf8ToUtf16(archiveID);
  char16_t error[filedriver::kErrorUnits]{};
  if (!fDriverDelete(fDriverHandle, id.c_str(), error)) RaiseArchiveError(error);
}

}  // namespace kz
