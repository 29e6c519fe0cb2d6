// The storage rows of the storage service: adding, editing and deleting
// storages, what the caller may see of them, and the connection tests.
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Query.Interfaces.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Common.Variant.h"
#include "Server.Service.Storage.h"
#include "Server.Storage.FileArchive.h"

namespace kz {

namespace {

constexpr const char* kStorageTable = "SYS$STORAGE";
// Replaces both passwords in rows shown to callers who may not see them. StorageEdit recognises
// the same text when it comes back, so both places must use this constant.
constexpr const char* kMask = "******";
// The storage that the directory-services grantees live in.
constexpr const char* kDirectoryServicesStorage = "DS";
constexpr std::string_view kSystemStorageID = "00000000000000000000000000000000";

// The 22 written columns of a storage row, as the caller gave them.
struct TStorageRow {
  std::string ID, Type, Name, Label, Description;
  bool ReplicateGrantees = false, Readonly = false;
  std::string Options;
  std::string DataName, DataHost, DataUser, DataPassword, DataCharset;
  bool DataUTC = false;
  std::string DataDriver;
  // Zero lies outside the range CheckRow accepts, so a row whose size was never set is refused.
  int32_t DataPoolSize = 0;
  std::string FileName, FileHost, FileUser, FilePassword, FileDriver;
  int32_t FilePoolSize = 0;
};

// The first character of the text (a whole UTF-8 sequence), or nothing.
std::string FirstCharacter(const std::string& text) {
  if (text.empty()) return {};
  const auto lead = static_cast<unsigned char>(text[0]);
  // The lead byte gives the length of the sequence: 0xC3 shifted right by 5 is 6, so two bytes are
  // taken. A byte that cannot start a sequence counts as one, and the minimum below guards a text
  // that ends in the middle of a character.
  const std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 1;
  return text.substr(0, std::min(length, text.size()));
}

Variant Flag(bool value) { return Variant(std::string(value ? "T" : "F")); }

// The columns in the table's order, ID first when `withID`.
std::vector<TParameterRec> Columns(const TStorageRow& row, bool withID) {
  std::vector<TParameterRec> columns;
  // An edit leaves the ID out, since it selects the row to update and does not change.
  if (withID) columns.push_back({"ID", Variant(row.ID)});
  const std::vector<TParameterRec> rest{
      {"TYP", Variant(row.Type)},
      {"NAME", Variant(row.Name)},
      {"LABEL", Variant(row.Label)},
      {"DESCRIPTION", Variant(row.Description)},
      {"REPLG", Flag(row.ReplicateGrantees)},
      {"READONLY", Flag(row.Readonly)},
      {"OPT", Variant(row.Options)},
      {"DSNAME", Variant(row.DataName)},
      {"DSHOST", Variant(row.DataHost)},
      {"DSUSER", Variant(row.DataUser)},
      {"DSPWD", Variant(row.DataPassword)},
      {"DSCHARSET", Variant(row.DataCharset)},
      {"DSUTC", Variant(row.DataUTC)},
      {"DSDRIVER", Variant(row.DataDriver)},
      {"DSPOOL_SIZE", Variant(row.DataPoolSize)},
      {"FSNAME", Variant(row.FileName)},
      {"FSHOST", Variant(row.FileHost)},
      {"FSUSER", Variant(row.FileUser)},
      {"FSPWD", Variant(row.FilePassword)},
      {"FSDRIVER", Variant(row.FileDriver)},
      {"FSPOOL_SIZE", Variant(row.FilePoolSize)},
  };
  columns.insert(columns.end(), rest.begin(), rest.end());
  return columns;
}

// The initialiser is positional, so the arguments must follow the member order of TStorageRow;
// most neighbours are strings, and a swapped pair would still compile. Only the storage type is
// altered, cut to its first character.
TStorageRow MakeRow(const std::string& id, const std::string& storageType, const std::string& name,
                    const std::string& displayLabel, const std::string& descripiton, bool replicateGrantees,
                    bool readonly, const std::string& options, const std::string& dataStorageName,
                    const std::string& dataStorageHostName, const std::string& dataStorageUserName,
                    const std::string& dataStoragePassword, const std::string& dataStorageCharset, bool dataStorageUTC,
                    const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                    const std::string& fileStorageName, const std::string& fileStorageHostName,
                    const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                    const std::string& fileStorageDriver, int32_t fileStoragePoolSize) {
  return TStorageRow{id,
                     FirstCharacter(storageType),
                     name,
                     displayLabel,
                     descripiton,
                     replicateGrantees,
                     readonly,
                     options,
                     dataStorageName,
                     dataStorageHostName,
                     dataStorageUserName,
                     dataStoragePassword,
                     dataStorageCharset,
                     dataStorageUTC,
                     dataStorageDriver,
                     dataStoragePoolSize,
                     fileStorageName,
                     fileStorageHostName,
                     fileStorageUserName,
                     fileStoragePassword,
                     fileStorageDriver,
                     fileStoragePoolSize};
}

// A driver name stays inside the drivers folder.
bool IsPlainDriverText(std::string_view name) {
  // Two dots are refused anywhere, so "a..b" fails as well as "../a". An embedded null character
  // is refused because a C string function would stop reading the name there.
  return name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The built-in archive names an archive type, and its folder, after the
// storage: the name must not leave or nest folders.
bool IsFolderName(std::string_view name) {
  // The length 3 is given explicitly because the set of characters contains a null; built from the
  // literal alone, the view would end before it and the null would not be looked for.
  return name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// An empty password means that none is set and passes. Otherwise the decrypted text is thrown
// away; only whether the decryption raises matters.
bool Decrypts(const std::string& password) {
  if (password.empty()) return true;
  try {
    DecryptPassword(password);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Gives an empty reference when the query returned no result set, so callers test for null before
// they look at the record count.
Ref<IData> FirstOrNothing(const std::vector<Ref<IData>>& results) {
  return results.empty() ? Ref<IData>() : results.front();
}

bool IsBuiltInFileDriver(const std::string& driver) { return driver.empty() || SameText(driver, "builtin"); }

// Whether a file can be made and removed in the folder.
bool CanWriteIn(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // The name is appended without a separator, so the folder must already end in one; otherwise the
  // probe would land next to the folder. The new GUID keeps simultaneous tests apart.
  const std::string probe = folder + ".connection-test-" + NewUnicodeGuid();
  // O_EXCL makes the open fail if the name already exists, so the test never opens, and later
  // removes, a file it did not make.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  // A folder where files can be made but not removed fails the test too.
  return ::unlink(probe.c_str()) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// What the caller sees

bool TStorageService::CallerSeesSecrets() {
  const Ref<IServerSession> session = Session();
  // Without a session, or in the server's own session, the server itself is asking, and it needs
  // the real passwords to connect.
  if (!session || SameObject(Server()->GetSession(), session)) return true;
  const Ref<IGrantee> grantee = session->Grantee();
  // A session without a grantee is treated like one that is not an administrator.
  return grantee && grantee->IsAdministrator();
}

Ref<IData> TStorageService::WithPasswordsShownToTheCaller(const Ref<IData>& rows) {
  // The rows are changed in place and returned as the same object, so pass only rows read for this
  // caller; rows shared with others would lose their passwords there too.
  if (!rows || CallerSeesSecrets()) return rows;
  for (const char* column : {"DSPWD", "FSPWD"}) {
    // A result that lacks one of the columns is still masked in the other. Empty passwords are
    // masked as well, so the mask does not reveal whether one is set.
    if (rows->GetFields().IndexOf(column) < 0) continue;
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row)
      rows->SetValueByName(row, column, Variant(std::string(kMask)));
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Adding, editing, deleting

namespace {

// The checks of add and edit, before anything is written.
void CheckRow(const std::string& className, const char* method, const TStorageRow& row) {
  // This always throws, so the first failed check ends CheckRow and the caller hears of one
  // problem at a time.
  const auto refuse = [&](const std::string& text) {
    throw EServerError(className, method, 0, TErrorSeverity::esError, text);
  };
  if (!IsFolderName(row.Name)) refuse(fmt::format("The storage name \"{}\" cannot name a folder.", row.Name));
  for (const auto& [driver, side] : {std::pair{&row.DataDriver, "data"}, {&row.FileDriver, "file"}})
    if (!IsPlainDriverText(*driver))
      refuse(
          fmt::format("Storage {}: the {} storage driver \"{}\" is not a plain file name.", row.Name, side, *driver));
  // Both limits are allowed: a size of 1 passes and 0 does not. The file pool is checked even when
  // the built-in archive is used.
  for (const auto& [size, side] : {std::pair{row.DataPoolSize, "data"}, {row.FilePoolSize, "file"}})
    if (size < 1 || size > TStorageService::kMaxPoolSize)
      refuse(fmt::format("Storage {}: the {} storage pool size {} is not between 1 and {}.", row.Name, side, size,
                         TStorageService::kMaxPoolSize));
  for (const auto& [password, side] : {std::pair{&row.DataPassword, "data"}, {&row.FilePassword, "file"}})
    if (!Decrypts(*password))
      refuse(fmt::format("Storage {}: the {} storage password is not in its encrypted form.", row.Name, side));
}

}  // namespace

void TStorageService::StorageAdd(const std::string& id, const std::string& storageType, const std::string& name,
                                 const std::string& displayLabel, const std::string& descripiton,
                                 bool replicateGrantees, bool readonly, const std::string& options,
                                 const std::string& dataStorageName, const std::string& dataStorageHostName,
                                 const std::string& dataStorageUserName, const std::string& dataStoragePassword,
                                 const std::string& dataStorageCharset, bool dataStorageUTC,
                                 const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                                 const std::string& fileStorageName, const std::string& fileStorageHostName,
                                 const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                                 const std::string& fileStorageDriver, int32_t fileStoragePoolSize) {
  const TStorageRow row =
      MakeRow(id, storageType, name, displayLabel, descripiton, replicateGrantees, readonly, options, dataStorageName,
              dataStorageHostName, dataStorageUserName, dataStoragePassword, dataStorageCharset, dataStorageUTC,
              dataStorageDriver, dataStoragePoolSize, fileStorageName, fileStorageHostName, fileStorageUserName,
              fileStoragePassword, fileStorageDriver, fileStoragePoolSize);
  // The right is checked before the row's content, so a caller without it is refused whatever the
  // other values are. Any one of the three conditions is enough to require it.
  CheckSystemDataRight(
      "StorageAdd", row.Name,
      SameText(row.Name, kDirectoryServicesStorage) || row.ReplicateGrantees || row.ID == kSystemStorageID);
  CheckRow(ServiceClassName(), "StorageAdd", row);
  Session()
      ->AcquireTransaction()
      ->Query({Server()->GetSystemStorage()}, kStorageTable, "", true)
      ->Insert(Columns(row, true));
  // The list is loaded again after the insert so that GetByID below can find the new storage. If
  // it is not found, ReplicateGranteesInto receives null and does nothing.
  Server()->GetStorages()->Init();
  if (replicateGrantees) ReplicateGranteesInto(Server()->GetStorages()->GetByID(id));
}

void TStorageService::StorageEdit(const std::string& id, const std::string& storageType, const std::string& name,
                                  const std::string& displayLabel, const std::string& descripiton,
                                  bool replicateGrantees, bool readonly, const std::string& options,
                                  const std::string& dataStorageName, const std::string& dataStorageHostName,
                                  const std::string& dataStorageUserName, const std::string& dataStoragePassword,
                                  const std::string& dataStorageCharset, bool dataStorageUTC,
                                  const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                                  const std::string& fileStorageName, const std::string& fileStorageHostName,
                                  const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                                  const std::string& fileStorageDriver, int32_t fileStoragePoolSize) {
  const Ref<IStorage> registered = Server()->GetStorages()->GetByID(id);
  // An unknown ID is ignored without an error, and nothing is written.
  if (!registered) return;
  // The ID is taken from the registered storage, not from the argument, so the row is later found
  // by the registered spelling.
  TStorageRow row =
      MakeRow(registered->GetID(), storageType, name, displayLabel, descripiton, replicateGrantees, readonly, options,
              dataStorageName, dataStorageHostName, dataStorageUserName, dataStoragePassword, dataStorageCharset,
              dataStorageUTC, dataStorageDriver, dataStoragePoolSize, fileStorageName, fileStorageHostName,
              fileStorageUserName, fileStoragePassword, fileStorageDriver, fileStoragePoolSize);
  // Both the present and the requested state count. Turning replication off needs the right as
  // much as turning it on, and so does renaming a storage to or from the directory-services name.
  CheckSystemDataRight("StorageEdit", row.Name,
                       registered->GetIsSystem() || SameText(registered->GetName(), kDirectoryServicesStorage) ||
                           SameText(row.Name, kDirectoryServicesStorage) || registered->GetReplicateGrantees() ||
                           row.ReplicateGrantees);

  // A masked password sent back keeps the stored one, but only for the
  // same connection: it must not follow the storage to another server.
  if (row.DataPassword == kMask || row.FilePassword == kMask) {
    // The stored row is read only when at least one password came back masked.
    const Ref<IData> stored = FirstOrNothing(Session()
                                                 ->AcquireTransaction()
                                                 ->Query({Server()->GetSystemStorage()}, kStorageTable, "", true)
                                                 ->Where("ID", TConditionOperator::coEqual, Variant(row.ID), {})
                                                 ->Select(TArrayString{"*"}));
    // Without a stored row there is nothing to keep, and the mask itself is
    // refused below as a password that does not decrypt.
    const auto cell = [&](const char* column) { return VarToStr(stored->GetValueByName(0, column)); };
    const auto keep = [&](std::string& password, const char* side, const char* prefix,
                          const std::vector<const std::string*>& connection) {
      // Each side is treated on its own: a newly given data password stays as it is while a masked
      // file password is restored. This test also protects the calls of cell below, which read row
      // 0 without checking that it exists.
      if (password != kMask || !stored || stored->GetRecordsCount() == 0) return;
      // The order must match the pointers passed in the two calls of keep. For the prefix "DS" and
      // i = 0 the column is DSHOST, compared with the data host; i = 1 gives DSNAME, and so on.
      const char* columns[] = {"HOST", "NAME", "USER", "DRIVER"};
      // Case is ignored, so changing a host from "DB1" to "db1" keeps the password, while a
      // different host raises the error.
      for (std::size_t i = 0; i < connection.size(); ++i)
        if (!SameText(cell(fmt::format("{}{}", prefix, columns[i]).c_str()), *connection[i]))
          throw EServerError(ServiceClassName(), "StorageEdit", 0, TErrorSeverity::esError,
                             fmt::format("Storage {}: the {} storage password must be given again when its host, "
                                         "database, user or driver changes.",
                                         row.Name, side));
      // The stored text is copied unchanged, still in its encrypted form, which is the form
      // CheckRow expects next.
      password = cell(fmt::format("{}PWD", prefix).c_str());
    };
    keep(row.DataPassword, "data", "DS", {&row.DataHost, &row.DataName, &row.DataUser, &row.DataDriver});
    keep(row.FilePassword, "file", "FS", {&row.FileHost, &row.FileName, &row.FileUser, &row.FileDriver});
  }
  // This has to follow the restoring of masked passwords; run earlier, it would refuse every row
  // that was sent back with a mask.
  CheckRow(ServiceClassName(), "StorageEdit", row);

  Session()
      ->AcquireTransaction()
      ->Query({Server()->GetSystemStorage()}, kStorageTable, "", true)
      ->Where("ID", TConditionOperator::coEqual, Variant(row.ID), {})
      ->Update(Columns(row, false));
  Server()->GetStorages()->Init();
  if (replicateGrantees) ReplicateGranteesInto(registered);
}

void TStorageService::ReplicateGranteesInto(const Ref<IStorage>& storage) {
  if (!storage) return;
  // The schema comes first because the grantees are then copied into the tables it describes.
  GranteeSchema(storage)->Write();
  SyncStorageGrantees(storage);
}

void TStorageService::CheckSystemDataRight(const char* method, const std::string& name, bool holdsSystemData) {
  // Storages without system data pass here for every caller; this check decides nothing else about
  // them.
  if (!holdsSystemData || CallerSeesSecrets()) return;
  throw EServerError(ServiceClassName(), method, 0, TErrorSeverity::esError,
                     fmt::format("Storage {} holds the system's own data: only administrators administer it.", name));
}

void TStorageService::StorageDelete(const std::string& id) {
  const Ref<IStorage> registered = Server()->GetStorages()->GetByID(id);
  // An ID that is not registered still reaches the delete below, so a row can be removed even when
  // no storage was loaded from it.
  if (registered)
    CheckSystemDataRight("StorageDelete", registered->GetName(),
                         registered->GetIsSystem() || SameText(registered->GetName(), kDirectoryServicesStorage) ||
                             registered->GetReplicateGrantees());
  Session()
      ->AcquireTransaction()
      ->Query({Server()->GetSystemStorage()}, kStorageTable, "", true)
      ->Where("ID", TConditionOperator::coEqual, Variant(registered ? registered->GetID() : id), {})
      ->Delete();
  // The registered storage goes last: if deleting the row raises, the storage stays registered and
  // still matches the table.
  if (registered) Server()->GetStorages()->Delete(registered);
}

// ---------------------------------------------------------------------------
// Connection tests and backups

bool TStorageService::StorageTestFileStorageConnection(const std::string& storageID) {
  const Ref<IStorage> storage = Server()->GetStorages()->GetByID(storageID);
  if (!storage) return false;
  const Ref<IFileStorage> files = storage->GetFileStorage();
  if (!files) return false;
  // The built-in archive has no driver to ask, so the test is whether its root folder accepts a
  // file. With any other driver it is enough that the driver is loaded; no file is written.
  if (IsBuiltInFileDriver(files->GetDriver())) return CanWriteIn(ArchiveRootFolder(files->GetHostName()));
  const Ref<IServerFileStorage> server = Supports<IServerFileStorage>(files);
  return server && server->Loaded();
}

bool TStorageService::StorageTestDataStorageConnection(const std::string& storageID) {
  const Ref<IStorage> storage = Server()->GetStorages()->GetByID(storageID);
  if (!storage) return false;
  const Ref<IServerDataStorage> data = Supports<IServerDataStorage>(storage->GetDataStorage());
  // False means that there was nothing to test: an unknown storage, no server data storage or no
  // transaction. A connection that fails is reported by the exception from Start instead.
  if (!data) return false;
  const Ref<IDataDriverTransaction> transaction = data->AcquireTransaction(nullptr);
  if (!transaction) return false;
  try {
    // Starting the transaction is the actual test; no statement is run.
    transaction->Start();
  } catch (...) {
    try {
      transaction->Rollback();
    } catch (...) {
      // The start's failure is the one to report.
    }
    throw;
  }
  // The transaction holds no changes and is only ended here. A failure at this point also reaches
  // the caller.
  transaction->Rollback();
  return true;
}

bool TStorageService::StorageBackupDataStorage(const std::string&, const std::string&) { return false; }
bool TStorageService::StorageBackupFileStorage(const std::string&, const std::string&) { return false; }

}  // namespace kz
