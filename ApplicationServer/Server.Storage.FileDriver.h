// A file driver: what stores, hands out and deletes the documents of a file
// storage. Either the built-in archive on the server's own disk, or one
// driver instance of an external file-storage driver library. A file storage
// keeps its drivers in a list; a call in progress keeps its driver alive.
//
// Thread-safety: after construction every call may come from any thread at
// once; a library must accept that on one handle, and the built-in archive
// serialises only its id generation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Common.Classes.h"
#include "Server.Storage.DriverLibrary.h"
#include "Server.Storage.FileArchive.h"
#include "Server.Storage.FileDriver.Interface.h"

namespace kz {

class IFileDriver : public virtual IBaseInterface {
 public:
  // Stores the file and sets `archiveID`.
  virtual void FileArchive(const std::string& filePath, std::string& archiveID) = 0;
  // With an empty `filePath`, sets it to the path of the stored file;
  // otherwise copies the stored file there (an existing file is not
  // overwritten: the copy fails).
  virtual void FileRetrieve(const std::string& archiveID, std::string& filePath) = 0;
  virtual void FileDelete(const std::string& archiveID) = 0;
  // One driver serves every call of its file storage.
  virtual bool PoolConnections() = 0;
  virtual bool Valid() = 0;
  // Why the driver is not valid; empty when it does not say.
  virtual std::string Error() = 0;

 protected:
  ~IFileDriver() = default;
};

class TFileDriver final : public TInterfacedObject, public IFileDriver {
 public:
  using TFileDriverFileSystemConfiguration = kz::TFileDriverFileSystemConfiguration;
  using TIDGenerator = TFileArchive::TIDGenerator;

  // An empty `driverName` makes the built-in archive of the archive type
  // named `storageName` under the root folder `host`; the user, password,
  // pool size and configuration are then not used, and what the archive
  // raises comes through. Otherwise loads "<driverName>.so", else
  // "lib<driverName>.so", from the environment's drivers folder only, binds
  // the five exports and creates one driver instance. `driverName` must be a
  // plain file name: one holding "/", ".." or NUL is refused before anything
  // is loaded. Both refusals and a missing export (also when no file could
  // be loaded: CreateDriver is then missing) raise EServerError at
  // esCritical. An unusable driver raises nothing here: Valid and Error tell.
  TFileDriver(std::string_view driverName, const std::string& storageName, const std::string& host,
              const std::string& user, const std::string& password, int32_t poolSize, const std::string& config);
  // FreeDriver exactly once for the instance CreateDriver made, before the
  // library is unloaded.
  ~TFileDriver() override;

  // A failing library call raises the plain Exception "File Storage Archive
  // error: <the library's text>".
  void FileArchive(const std::string& filePath, std::string& archiveID) override;
  // Also raises "Document with archive id %s does not exist" when the file
  // a library names is not there to copy.
  void FileRetrieve(const std::string& archiveID, std::string& filePath) override;
  void FileDelete(const std::string& archiveID) override;
  bool PoolConnections() override;
  bool Valid() override { return fInfo.Valid; }
  std::string Error() override;

  // The built-in archive; nullptr for a library.
  TFileArchive* Archive() const noexcept { return fArchive.get(); }

 private:
  void BindExports();

  // Declared first so that it goes last.
  TDriverLibrary fLibHandle;
  void* fDriverHandle = nullptr;
  bool fDriverCreated = false;
  filedriver::TDriverInfo fInfo{};
  // What fDriverCreateParameters points at, kept for the driver's life.
  std::u16string fName, fHost, fUser, fPassword, fConfig;
  filedriver::TDriverCreateParameters fDriverCreateParameters{};
  filedriver::TFileDriverCreate fDriverCreate = nullptr;
  filedriver::TFileDriverFree fDriverFree = nullptr;
  filedriver::TFileDriverArchive fDriverArchive = nullptr;
  filedriver::TFileDriverRetrieve fDriverRetrieve = nullptr;
  filedriver::TFileDriverDelete fDriverDelete = nullptr;
  std::unique_ptr<TFileArchive> fArchive;
};

}  // namespace kz
