// Loading the storage registry: the system storage from the server
// configuration, every other storage from the rows of SYS$STORAGE.
#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "Common.DateUtils.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Common.Variant.h"
#include "Server.Storage.h"
#include "Server.Transaction.Recovery.h"

namespace kz {

namespace {

constexpr std::string_view kClassName = "TStorages";

// A step of the server object that returned nothing cannot go on.
template <class T>
T Required(T ref, std::string_view what) {
  // Hands the reference back, so calls can be nested along a chain of getters and the first empty
  // link is the one named in the error.
  if (!ref) throw EAssertionFailed("The storage loading has no " + std::string(what));
  return ref;
}

// For log lines only; the storage itself keeps its empty host name.
std::string HostForLog(const std::string& host) { return host.empty() ? std::string("localhost") : host; }

// Cell readers of the storage rows. None of them raises: what cannot be
// read gives the empty text, false, NullDate or 0.
std::string CellText(const Variant& cell) {
  try {
    return V2Str(cell);
  } catch (const std::exception&) {
    return {};
  }
}

bool CellBool(const Variant& cell) { return V2Bool(cell, false); }

TDateTime CellDate(const Variant& cell) {
  if (!VarHasValue(cell)) return NullDate;
  try {
    return cell.AsDateTime();
  } catch (const std::exception&) {
    return NullDate;
  }
}

// The minimum also covers empty and negative cells: with a minimum of 2, a cell of 0 or -3 gives 2
// and a cell of 5 stays 5. The later casts to uint32_t rely on this.
int32_t CellInteger(const Variant& cell, int32_t minimum) { return std::max(V2Int(cell, 0), minimum); }

// The type code is the first character of the cell's plain text form: a
// date 0 gives "1", a null cell the empty code.
std::string CellType(const Variant& cell) {
  try {
    // An empty text is no error here: substr at position 0 of an empty string gives an empty
    // string.
    return VarToStr(cell).substr(0, 1);
  } catch (const std::exception&) {
    return {};
  }
}

// One SYS$STORAGE row, read once.
struct TStorageRow {
  std::string ID, Name, Type, Options;
  bool ReplicateGrantees = false, Readonly = false;
  TDateTime ArchivalPeriodStart = NullDate, ArchivalPeriodEnd = NullDate;
  // Both passwords are held decrypted, so they can be compared with a storage's current password
  // and handed to it as they are.
  std::string DataName, DataHost, DataUser, DataPassword, DataCharset, DataDriver;
  bool DataUTC = false;
  int32_t DataPoolSize = 2;
  std::string FileName, FileHost, FileUser, FilePassword, FileDriver;
  int32_t FilePoolSize = 1;
};

// A password that does not decrypt stops the loading with an error that
// names the storage, never with the cipher's own text.
std::string DecryptedPassword(const std::string& stored, const std::string& storage, std::string_view which) {
  try {
    return DecryptPassword(stored);
  } catch (const std::exception&) {
    // The new exception carries just the storage name and which of its two passwords failed; the
    // caught one is dropped.
    throw EServerError(kClassName, "Storages.Init", 0, TErrorSeverity::esError,
                       "Storage {}: the {} storage password cannot be decrypted.", storage, which);
  }
}

TStorageRow ReadRow(IData& data, int32_t record) {
  auto cell = [&](std::string_view column) { return data.GetValueByName(record, column); };
  auto text = [&](std::string_view column) { return CellText(cell(column)); };
  TStorageRow row;
  row.ID = text("ID");
  // Read ahead of the passwords, because DecryptedPassword needs the name for its error.
  row.Name = text("NAME");
  row.Type = CellType(cell("TYP"));
  row.ReplicateGrantees = CellBool(cell("REPLG"));
  row.Readonly = CellBool(cell("READONLY"));
  row.Options = text("OPT");
  row.ArchivalPeriodStart = CellDate(cell("APS"));
  row.ArchivalPeriodEnd = CellDate(cell("APE"));
  row.DataName = text("DSNAME");
  row.DataHost = text("DSHOST");
  row.DataUser = text("DSUSER");
  row.DataPassword = DecryptedPassword(text("DSPWD"), row.Name, "data");
  row.DataCharset = text("DSCHARSET");
  row.DataUTC = CellBool(cell("DSUTC"));
  row.DataDriver = text("DSDRIVER");
  row.DataPoolSize = CellInteger(cell("DSPOOL_SIZE"), 2);
  row.FileName = text("FSNAME");
  row.FileHost = text("FSHOST");
  row.FileUser = text("FSUSER");
  // A row without a file storage never touches its password.
  if (!row.FileName.empty()) row.FilePassword = DecryptedPassword(text("FSPWD"), row.Name, "file");
  row.FileDriver = text("FSDRIVER");
  row.FilePoolSize = CellInteger(cell("FSPOOL_SIZE"), 1);
  return row;
}

// Tells whether the drivers must be loaded again, by comparing the storage's current settings with
// the row. It has to run before the setters overwrite those settings. The password is compared
// exactly, the other texts through SameText. UTC and pool size are left out: a change in them
// alone is stored but loads nothing.
bool NeedsReload(IDataStorage& storage, const TStorageRow& row) {
  auto* server = dynamic_cast<IServerDataStorage*>(&storage);
  return !server || !server->Loaded() || !SameText(storage.GetName(), row.DataName) ||
         !SameText(storage.GetHostName(), row.DataHost) || !SameText(storage.GetUserName(), row.DataUser) ||
         storage.GetPassword() != row.DataPassword || !SameText(storage.GetCharset(), row.DataCharset) ||
         !SameText(storage.GetDriver(), row.DataDriver);
}

// As for data storages, but here the pool size counts: going from 1 to 3 file drivers is enough to
// load them again.
bool NeedsReload(IFileStorage& storage, const TStorageRow& row) {
  auto* server = dynamic_cast<IServerFileStorage*>(&storage);
  return !server || !server->Loaded() || !SameText(storage.GetName(), row.FileName) ||
         !SameText(storage.GetHostName(), row.FileHost) || !SameText(storage.GetUserName(), row.FileUser) ||
         storage.GetPassword() != row.FilePassword || !SameText(storage.GetDriver(), row.FileDriver) ||
         storage.GetPoolSize() != row.FilePoolSize;
}

// Loads the pool and completes what an earlier run left in doubt there.
void BringUp(IServerDataStorage& storage) {
  storage.LoadDrivers();
  // Recovery works on the loaded storage, so it is skipped when LoadDrivers left it unloaded.
  if (storage.Loaded()) RecoverInDoubtTransactions(storage);
}

void ApplyDataStorage(IDataStorages& list, const TStorageRow& row) {
  Ref<IDataStorage> storage = list.GetByName(row.DataName);
  // Worked out now, while the storage still holds its old settings; after the setters below, old
  // and new would be equal. A storage missing from the list needs loading in any case.
  const bool reload = !storage || NeedsReload(*storage, row);
  if (!storage) storage = list.Add();
  storage->SetName(row.DataName);
  storage->SetHostName(row.DataHost);
  storage->SetUserName(row.DataUser);
  storage->SetPassword(row.DataPassword);
  storage->SetCharset(row.DataCharset);
  storage->SetUTC(row.DataUTC);
  storage->SetDriver(row.DataDriver);
  storage->SetPoolSize(static_cast<uint32_t>(row.DataPoolSize));
  // The settings are already stored at this point, also when nothing is loaded. An unchanged,
  // loaded storage keeps its running drivers, and one without a name or a driver stays unloaded.
  if (!reload || storage->GetName().empty() || storage->GetDriver().empty()) return;
  Log()->LogOperation("Loading {} storage data drivers ({}) {}:{}...", row.Name, storage->GetPoolSize(),
                      HostForLog(storage->GetHostName()), storage->GetName());
  if (const Ref<IServerDataStorage> server = Supports<IServerDataStorage>(storage)) BringUp(*server);
}

void ApplyFileStorage(IFileStorages& list, const TStorageRow& row) {
  // Same order as in ApplyDataStorage: find, compare, store, then load. The caller passes only
  // rows that name a file storage.
  Ref<IFileStorage> storage = list.GetByName(row.FileName);
  const bool reload = !storage || NeedsReload(*storage, row);
  if (!storage) storage = list.Add();
  storage->SetName(row.FileName);
  storage->SetHostName(row.FileHost);
  storage->SetUserName(row.FileUser);
  storage->SetPassword(row.FilePassword);
  storage->SetDriver(row.FileDriver);
  storage->SetPoolSize(row.FilePoolSize);
  if (!reload || storage->GetName().empty() || storage->GetDriver().empty()) return;
  Log()->LogOperation("Loading {} storage file drivers ({}) {}:{}...", row.Name, storage->GetPoolSize(),
                      HostForLog(storage->GetHostName()), storage->GetName());
  if (const Ref<IServerFileStorage> server = Supports<IServerFileStorage>(storage)) server->LoadDrivers();
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The registry's own lists; nothing else is ever stored in them.
template <class List, class I>
List& Implementation(const Ref<I>& list) {
  // The cast is to a reference, so a list of another class raises std::bad_cast instead of giving
  // a null pointer.
  return dynamic_cast<List&>(*list->_obj());
}

}  // namespace

// Builds the system storage from the server configuration alone, since the other storages are
// described by rows that have to be read from a database. The data storage is brought up before
// the file storage is even added, so an exception there leaves the system storage in the list
// without a file storage.
Ref<IStorage> TStorages::AddSystemStorage() {
  const Ref<IkzServerConfiguration> configuration =
      Required(Required(fServer, "server")->GetConfiguration(), "server configuration");
  Log()->LogOperation("Loading system storage...");

  const Ref<TStorage> storage = New<TStorage>(this);
  fList.Add(storage.get());
  storage->SetID(std::string(TStorage::kSystemID));
  storage->SetName("SYSTEM");
  storage->SetType("W");

  const Ref<IDataStorage> data = fDataStorages->Add();
  storage->SetDataStorage(data);
  data->SetName(configuration->DataStorageName());
  data->SetDriver(configuration->DataStorageDriver());
  data->SetHostName(configuration->DataStorageHost());
  data->SetUserName(configuration->DataStorageUserName());
  data->SetPassword(configuration->DataStoragePassword());
  data->SetCharset(configuration->DataStorageCharset());
  data->SetUTC(configuration->DataStorageUTC());
  // Clamped before the cast: -1 would otherwise turn into 4294967295 drivers. The floor is 1 here,
  // while a data storage read from a row gets at least 2.
  data->SetPoolSize(static_cast<uint32_t>(std::max(configuration->DataStoragePoolSize(), 1)));
  Log()->LogOperation("Loading system data storage drivers {}:{}...", HostForLog(data->GetHostName()),
                      data->GetName());
  BringUp(*Supports<IServerDataStorage>(data));

  const Ref<IFileStorage> file = fFileStorages->Add();
  storage->SetFileStorage(file);
  file->SetName(configuration->FileStorageName());
  file->SetHostName(configuration->FileStorageHost());
  file->SetUserName(configuration->FileStorageUserName());
  file->SetPassword(configuration->FileStoragePassword());
  file->SetDriver(configuration->FileStorageDriver());
  file->SetPoolSize(static_cast<uint32_t>(std::max(configuration->FileStoragePoolSize(), 1)));
  Log()->LogOperation("Loading system file storage drivers {}:{}...", HostForLog(file->GetHostName()),
                      file->GetName());
  // Called whatever the name and driver hold, whereas ApplyFileStorage returns early when either
  // is empty.
  Supports<IServerFileStorage>(file)->LoadDrivers();

  return storage;
}

void TStorages::Init() {
  Log()->LogOperation("Loading storages...");
  // A local guard, so that the list is unlocked on every way out, including an exception from a
  // missing service, an unreadable password or a driver load.
  struct TListWriteHold {
    TThreadInterfacedObjectList<TStorage>& List;
    explicit TListWriteHold(TThreadInterfacedObjectList<TStorage>& list) : List(list) { List.Lock(false); }
    ~TListWriteHold() { List.Unlock(false); }
  } hold(fList);

  // Each link is checked before the next call uses it. Without a session, for example, the error
  // reads "The storage loading has no root session".
  const Ref<IServerSession> session = Required(Required(fServer, "server")->GetSession(), "root session");
  const Ref<IServiceCreator> services = Required(session->Service(), "service factory");
  const Ref<IServiceCreatorNew> created = Required(services->New(), "service factory");
  const Ref<IStorageService> storageService = Required(created->StorageService(), "storage service");
  InitStorages(Required(storageService->StoragesRead(), "storage rows"));
}

// Brings the registry in line with the rows in three steps: data and file storages first, then the
// storages that refer to them, then removal of what no row names. Init calls it with fList held.
void TStorages::InitStorages(const Ref<IData>& data) {
  const int32_t count = data->GetRecordsCount();
  std::vector<TStorageRow> rows;
  rows.reserve(static_cast<std::size_t>(count));
  std::vector<std::string> storageNames, dataStorageNames, fileStorageNames;

  // An exception in this loop, such as a password that does not decrypt, leaves the storages in
  // fList untouched, though data and file storages of earlier rows may already be changed. Rows
  // sharing a data storage name find the entry set up by the first, and load again only if their
  // settings differ or it is not loaded.
  for (int32_t record = 0; record < count; ++record) {
    const TStorageRow& row = rows.emplace_back(ReadRow(*data, record));
    storageNames.push_back(row.Name);
    dataStorageNames.push_back(row.DataName);
    if (!row.FileName.empty()) fileStorageNames.push_back(row.FileName);
    ApplyDataStorage(*fDataStorages, row);
    if (!row.FileName.empty()) ApplyFileStorage(*fFileStorages, row);
  }

  for (const TStorageRow& row : rows) {
    // Matched by ID, not by name, so a renamed storage keeps its object. The new name is set
    // below, before the removal by name looks at it.
    Ref<TStorage> storage(fList.Find([&](TStorage* entry) { return entry->GetID() == row.ID; }).get());
    if (!storage) {
      storage = New<TStorage>(this);
      fList.Add(storage.get());
    }
    storage->SetID(row.ID);
    storage->SetName(row.Name);
    storage->SetType(row.Type);
    storage->SetActive(true);
    storage->SetReplicateGrantees(row.ReplicateGrantees);
    storage->SetReadonly(row.Readonly);
    storage->SetOptions(row.Options);
    storage->SetArchivalPeriodStart(row.ArchivalPeriodStart);
    storage->SetArchivalPeriodEnd(row.ArchivalPeriodEnd);
    // Looked up by name, which works because the first loop has already added or updated the entry
    // for this row.
    storage->SetDataStorage(fDataStorages->GetByName(row.DataName));
    storage->SetFileStorage(fFileStorages->GetByName(row.FileName));
  }

  // Removed objects lose the lists' references only: a storage still
  // attached to a data storage, a running transaction or the server's own
  // system-storage reference keeps them alive.
  fList.Delete([&](TStorage* entry) { return !Contains(storageNames, entry->GetName()); });
  // An entry stays as long as one row names it: if two storages share a data storage and one row
  // goes, the other row's name still keeps the entry.
  Implementation<TDataStorages>(fDataStorages).DeleteWhere([&](TDataStorage* entry) {
    return !Contains(dataStorageNames, entry->GetName());
  });
  // Rows without a file storage add no name to this list, so when no row has one, every file
  // storage is removed from the registry.
  Implementation<TFileStorages>(fFileStorages).DeleteWhere([&](TFileStorage* entry) {
    return !Contains(fileStorageNames, entry->GetName());
  });
}

}  // namespace kz
