// The built-in file archive: documents kept as plain files in a folder tree
// on the server's own disk. An archive root holds the configuration file
// "meta" (the archive types, JSON) and one folder per type; a type folder
// holds the counters file "working.data" and the folders of 16-character
// archive ids (4 decimal digits of the type, 4 hexadecimal of the folder, 8
// of the file counter), each archived file named by its id.
//
// A file is placed under its id in one rename, and every file the archive
// writes (counters, configuration, copies across file systems) is first
// complete and flushed under a temporary name: a crash at any point leaves
// no archived file or a complete one, and counters that never hand out an
// id of a file already there.
//
// Thread-safety: TFileArchive may be used by any number of threads at once;
// only id generation is serialised. The configuration classes belong to one
// owner at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Common.IniFiles.h"
#include "Common.Persistent.h"

namespace kz {

// The archive types of one archive root, read from and written to its
// "meta" file.
class TFileDriverFileSystemConfiguration : public TKzPersistent {
 public:
  class TArchiveType : public TKzCollectionItem {
   public:
    static constexpr int32_t kDefaultDocumentsPerFolder = 16384;

    explicit TArchiveType(TKzCollectionBase* collection) : TKzCollectionItem(collection) {}

    void Assign(const TObject& source) override;

    // Four decimal digits.
    const std::string& GetID() const { return fID; }
    void SetID(std::string value) { fID = std::move(value); }
    const std::string& GetName() const { return fName; }
    void SetName(std::string value) { fName = std::move(value); }
    // The type folder: relative to the archive root, or absolute.
    const std::string& GetPath() const { return fPath; }
    void SetPath(std::string value) { fPath = std::move(value); }
    // Whether FileDelete really removes the files of this type.
    bool GetTemporary() const { return fTemporary; }
    void SetTemporary(bool value) { fTemporary = value; }
    // The highest file counter of a folder: a folder holds one more file.
    int32_t GetDocumentsPerFolder() const { return fDocumentsPerFolder; }
    void SetDocumentsPerFolder(int32_t value) { fDocumentsPerFolder = value; }

    const TClassInfo* GetClassInfo() const override;

   private:
    std::string fID;
    std::string fName;
    std::string fPath;
    bool fTemporary = false;
    int32_t fDocumentsPerFolder = kDefaultDocumentsPerFolder;
  };

  class TArchiveTypes : public TKzCollection<TArchiveType> {
   public:
    // The highest type number the fixed width of an archive id can carry.
    static constexpr int32_t kMaxTypeNumber = 9999;

    explicit TArchiveTypes(TObject* parent) : TKzCollection<TArchiveType>(parent) {}

    using TKzCollection<TArchiveType>::Add;
    // Appends a type named `name`, with that name as its path and the
    // lowest number from the count upwards that no type has. Raises the
    // conversion error for a type whose ID is not a decimal number, and an
    // Exception when the number would exceed kMaxTypeNumber. The caller
    // saves the configuration.
    TArchiveType* Add(std::string_view name);
    // The first type whose ID resp. Name equals the argument ignoring ASCII
    // case; nullptr when none.
    TArchiveType* GetByID(std::string_view id) const;
    TArchiveType* GetByName(std::string_view name) const;
  };

  // Loads the file at `configurationPath` when one exists; a file that does
  // not read as the configuration raises the serializer's error.
  explicit TFileDriverFileSystemConfiguration(std::string configurationPath);
  ~TFileDriverFileSystemConfiguration() override;

  // Replaces the file with the configuration as pretty JSON, atomically.
  void Save();

  TArchiveTypes* GetArchiveTypes() const { return &fArchiveTypes; }
  const std::string& ConfigurationPath() const noexcept { return fConfigurationPath; }

  const TClassInfo* GetClassInfo() const override;

 private:
  mutable TArchiveTypes fArchiveTypes;
  std::string fConfigurationPath;
};

// The built-in archive of one archive type.
class TFileArchive {
 public:
  using TArchiveType = TFileDriverFileSystemConfiguration::TArchiveType;
  // Runs at the named points of FileArchive where a crash must leave the
  // archive consistent: "counters" (the new counters are complete under a
  // temporary name), "copying" (a copy across file systems is half written)
  // and "placing" (the file is complete, about to take its archive name).
  // For tests, which stop the process there; must not raise.
  using TStepHook = std::function<void(std::string_view step)>;

  // The id counters of one archive type, read once from "working.data" in
  // the type folder and written back after every id. Callers hold Lock
  // around GetNextID.
  class TIDGenerator {
   public:
    // `archiveType` is not owned: the configuration keeps it alive longer.
    TIDGenerator(const std::string& archiveDirectory, const TArchiveType* archiveType);

    // The next archive id; raises when the type's ID is not four decimal
    // digits or its folder counter would pass FFFF, and the file error when
    // the counters cannot be written (the counters in memory stay advanced).
    std::string GetNextID();
    void Lock() { fSync.lock(); }
    void UnLock() { fSync.unlock(); }
    void SetStepHook(TStepHook hook);

   private:
    class TCountersFile;

    const TArchiveType* fArchiveType;
    std::mutex fSync;
    std::unique_ptr<TCountersFile> fIDFile;
  };

  // The archive of the type named `storageName` under the root `host` (a
  // relative root lies in the application folder); the type is added to
  // "meta" when missing and its folder is created. Raises when "meta" cannot
  // be read or written or "working.data" cannot be read.
  TFileArchive(const std::string& storageName, const std::string& host);
  ~TFileArchive();

  // Moves the file in under a new id.
  void FileArchive(const std::string& filePath, std::string& archiveID);
  // With an empty `filePath`: the archived file's own path; otherwise copies
  // it to `filePath`, which must not exist.
  void FileRetrieve(const std::string& archiveID, std::string& filePath);
  // Removes the file only for a temporary type; otherwise does nothing.
  void FileDelete(const std::string& archiveID);

  // An id is used only when it has the generated form; any other raises
  // "Document with archive id %s does not exist" before a path is built.
  std::string GetFolderFromID(const std::string& id) const;
  std::string GetPathFromID(const std::string& id) const;

  const std::string& ArchiveDirectory() const noexcept { return fArchiveDirectory; }
  const TArchiveType& ArchiveType() const noexcept { return *fArchiveType; }
  TFileDriverFileSystemConfiguration& Configuration() noexcept { return *fConfiguration; }
  // Set before the archive is in use.
  void SetStepHook(TStepHook hook);

 private:
  // Places the file at `target` unless something is there already (false).
  bool PlaceFile(const std::string& source, const std::string& target);
  bool CopyAcross(const std::string& source, const std::string& target);

  std::unique_ptr<TFileDriverFileSystemConfiguration> fConfiguration;
  TArchiveType* fArchiveType = nullptr;  // owned by fConfiguration
  std::string fArchiveDirectory;         // ends with "/"
  std::unique_ptr<TIDGenerator> fGenerator;
  TStepHook fStepHook;
};

// The root folder (ending "/") of the built-in archives under `host`: a
// relative host lies in the application folder.
std::string ArchiveRootFolder(const std::string& host);

// Copies `source` to `target`, which must not exist; a failed copy leaves no
// file at `target`. Raises EInOutError naming the failing path.
void CopyFileNoOverwrite(const std::string& source, const std::string& target);

// Raises the plain Exception "Document with archive id %s does not exist".
[[noreturn]] void RaiseDocumentDoesNotExist(std::string_view archiveID);
// The only form FileArchive hands out: 4 decimal digits, then 12 upper-case
// hexadecimal ones. Every id that comes from outside passes this check
// before it becomes part of a path.
bool IsArchiveID(std::string_view id);

}  // namespace kz
