// Storages and the lists that hold them: a storage pairs one data storage (a
// database reached through a pool of driver instances) with one file storage
// (a document archive). The registry TStorages keeps the storages and, beside
// them, the data storages and file storages they share, found by name.
//
// Ownership: every list holds one counted reference per entry; an object may
// stand in several lists. A storage holds counted references to its data and
// file storage; those have no reference back.
//
// Thread-safety: every list is guarded by its own re-entrant reader/writer
// lock, and every public call of the objects here may come from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Common.Classes.h"
#include "Common.Clock.h"
#include "Common.Containers.h"
#include "Common.Interfaces.h"
#include "Common.Types.h"
#include "Server.Storage.AccessAnswers.h"
#include "Server.Interfaces.h"
#include "Server.Storage.DataDriver.h"
#include "Server.Storage.FileDriver.h"

namespace kz {

class TStorages;
class TDataStorages;
class TFileStorages;

// One storage. Holders of a reference read its fields while the loaders may
// rewrite them, so every field is read and written under the storage's own
// small lock.
class TStorage final : public TInterfacedObject, public IStorage {
 public:
  // The identifier of the system storage.
  static constexpr std::string_view kSystemID = "00000000000000000000000000000000";

  // `storages` is the list that created it; not counted, and the storage
  // may outlive it.
  explicit TStorage(TStorages* storages);

  std::string GetID() override;
  std::string GetName() override;
  void SetName(const std::string& value) override;
  std::string GetLabel() override;
  void SetLabel(const std::string& value) override;
  std::string GetDescripiton() override;
  void SetDescripiton(const std::string& value) override;
  std::string GetType() override;
  // Keeps at most the first character.
  void SetType(const std::string& value) override;
  std::string GetOptions() override;
  void SetOptions(const std::string& value) override;
  TDateTime GetArchivalPeriodStart() override;
  void SetArchivalPeriodStart(TDateTime value) override;
  TDateTime GetArchivalPeriodEnd() override;
  void SetArchivalPeriodEnd(TDateTime value) override;
  bool GetActive() override;
  void SetActive(bool value) override;
  bool GetIsValid() override;
  bool GetIsOperational() override { return true; }
  Ref<IDataStorage> GetDataStorage() override;
  Ref<IFileStorage> GetFileStorage() override;
  // Always true for the system storage.
  bool GetReplicateGrantees() override;
  void SetReplicateGrantees(bool value) override;
  // Always false for the system storage.
  bool GetReadonly() override;
  void SetReadonly(bool value) override;
  // The identifier is exactly 32 zeros.
  bool GetIsSystem() override;
  // The storage service writes the storage table; these change nothing.
  void Save() override {}
  void Delete() override {}

  // For the loaders, which set what the interface has no setter for.
  void SetID(const std::string& value);
  void SetDataStorage(const Ref<IDataStorage>& value);
  void SetFileStorage(const Ref<IFileStorage>& value);
  // Called by a list's Delete; IsValid reads false from then on.
  void SetInvalid();

 private:
  TStorages* fStorages;  // not counted; never followed here
  mutable std::mutex fFieldsLock;
  std::string fID;
  TStorageType fType;
  std::string fName;
  std::string fLabel;
  std::string fDescripiton;
  std::string fOptions;
  bool fActive = true;
  bool fReplicateGrantees = true;
  bool fReadonly = false;
  TDateTime fArchivalPeriodStart = 0;
  TDateTime fArchivalPeriodEnd = 0;
  bool fIsValid = true;
  Ref<IDataStorage> fDataStorage;
  Ref<IFileStorage> fFileStorage;
};

// The storage registry, and also a plain list of storages (GetByType
// results). A registry and each of its GetByType results have data-storage
// and file-storage lists of their own.
class TStorages final : public TInterfacedObject, public IServerStorages {
 public:
  // `server` is not counted: the server owns its registry and outlives it.
  // It may be null where no server exists (tests, plain lists).
  explicit TStorages(IkzServer* server);

  int32_t Count() override;
  // 0 <= index < Count; raises EArgumentOutOfRangeException otherwise.
  Ref<IStorage> Get(int32_t index) override;
  Ref<IStorage> GetByID(const std::string& id) override;
  Ref<IStorage> GetByName(const std::string& name) override;
  // `type` is taken as a storage type code (its first character at most).
  Ref<IStorages> GetByType(const std::string& type) override;
  Ref<IStorage> Add() override;
  // Raises EAssertionFailed "Storages list accepts only Storage object" for
  // anything but a TStorage; the list is then unchanged.
  Ref<IStorage> Append(const Ref<IStorage>& storage) override;
  // Removes every storage whose identifier equals the given one's ignoring
  // ASCII case and marks each invalid.
  void Delete(const Ref<IStorage>& storage) override;
  std::vector<Ref<IStorage>> ToArray() override;
  std::vector<Ref<IStorage>> Filter(const std::function<bool(const Ref<IStorage>&)>& is) override;

  Ref<IDataStorages> GetDataStorages() override { return fDataStorages; }
  Ref<IFileStorages> GetFileStorages() override { return fFileStorages; }
  void Init() override;
  Ref<IStorage> AddSystemStorage() override;

 private:
  // The two passes over the SYS$STORAGE rows and the removal of what no row
  // names; the caller holds the write lock of the storage list.
  void InitStorages(const Ref<IData>& data);

  TThreadInterfacedObjectList<TStorage> fList;
  IkzServer* fServer;  // not counted, see the constructor
  Ref<IFileStorages> fFileStorages;
  Ref<IDataStorages> fDataStorages;
};

// The data storage with the driver pool of `storage`: its own, or for a
// storage object from outside the registry its registered namesake's; nil
// when there is none.
Ref<IServerDataStorage> ServerDataStorageOf(IkzServer* server, const Ref<IStorage>& storage);

// A data storage: the settings of one database and a pool of driver slots.
// A transaction handed out by AcquireTransaction keeps its driver alive until
// the transaction is freed, even when the pool is resized or reloaded
// meanwhile, and may outlive the data storage itself.
//
// Each slot is empty, free or busy. A new slot is taken only while fewer
// slots are busy than the pool size; slots are chosen in index order, loaded
// on first use and reloaded when chosen while their driver is not valid (the
// database may be back), has lost its connection or has been loaded for more
// than 900000 ms. A busy slot is never touched. A driver that pools
// connections serves every transaction from slot 0 without taking a slot;
// once it is not valid or has lost its connection, the next acquisition
// replaces it, and the transactions still on it keep it alive to their end.
class TDataStorage final : public TInterfacedObject, public IServerDataStorage {
 public:
  static constexpr uint32_t kDefaultAcquireTimeout = 15000;  // ms
  static constexpr uint64_t kDriverLifetime = 900000;        // ms

  // `owner` is the list that created it; not counted, may be null.
  explicit TDataStorage(TDataStorages* owner);
  ~TDataStorage() override;

  std::string GetDriver() override;
  void SetDriver(const std::string& value) override;
  void SetName(const std::string& value) override;
  std::string GetName() override;
  void SetPassword(const std::string& value) override;
  std::string GetPassword() override;
  void SetUserName(const std::string& value) override;
  std::string GetUserName() override;
  void SetHostName(const std::string& value) override;
  std::string GetHostName() override;
  void SetCharset(const std::string& value) override;
  std::string GetCharset() override;
  bool GetUTC() override;
  void SetUTC(bool value) override;
  // Safe under load: free slots beyond a smaller size go at once, busy ones
  // when their transaction is released; until then they count as busy, so
  // no new slot is handed out while as many slots are busy as the size.
  void SetPoolSize(uint32_t value) override;
  uint32_t GetPoolSize() override;
  // Nothing to test or back up here; false.
  bool TestConnection() override { return false; }
  bool Backup(const std::string&) override { return false; }

  std::string Kind() override;
  // Raises EServerError "No free DataDriver to AcquireTransaction (timed
  // out) in <host>:<name>!" after the acquire time-out, or the load error
  // when the driver loaded for the chosen slot is not valid; the slot is then
  // loaded again by the next acquisition.
  Ref<IDataDriverTransaction> AcquireTransaction(const Ref<ILog>& log) override;
  // Takes a free slot for the duration of the driver call, with the pool
  // locked meanwhile; the slot is loaded first when it is empty or its driver
  // is not valid or has lost its connection. Raises the time-out error
  // (method "DataStorage.NextSequenceValue") when no slot frees up in time.
  Variant NextSequenceValue(const std::string& name) override;
  // Empties every free slot and reloads slot 0; busy slots are dropped when
  // their transactions are released. An invalid driver is logged and leaves
  // the storage not Loaded.
  void LoadDrivers() override;
  bool Loaded() override;
  TAccessAnswers& AccessAnswers() override { return *fAccessAnswers; }

  // Set before the storage is in use: how long a call waits for a slot, and
  // the clock whose tick count the driver age is read from (the same
  // monotonic milliseconds as TDataDriver::LoadedAt; empty entries are the
  // system's).
  void SetAcquireTimeout(uint32_t milliseconds) { fAcquireTimeout = milliseconds; }
  void SetClock(TClock clock) { fClock = CompleteClock(std::move(clock)); }

  // What the pool holds, for tests and diagnostics.
  struct TPoolState {
    std::vector<Ref<IDataDriver>> Drivers;  // per slot; empty when not loaded
    std::vector<bool> Busy;                 // per slot
    uint32_t Retired = 0;                   // busy slots no longer in the pool, dropped when released
    uint32_t Waiters = 0;                   // threads waiting for a slot
  };
  TPoolState PoolState();
  // Runs under the pool's lock right after an acquisition took its slot,
  // with the busy count (retired slots included) and the pool size. Must
  // not raise. Set before the storage is in use.
  void SetAcquiredHook(std::function<void(uint32_t busy, uint32_t poolSize)> hook) { fAcquiredHook = std::move(hook); }

 private:
  struct TSlot {
    Ref<IDataDriver> Driver;
    bool Busy = false;
    uint64_t Serial = 0;  // which load put the driver here; 0 for none
  };
  struct TSettings {
    std::string Driver, Name, HostName, UserName, Password, Charset;
    bool UTC = true;
  };

  TSettings Settings() const;
  uint64_t Now() const;
  // Requires fSync. Whether fewer slots are busy than the pool size.
  bool HasFreeSlot() const;
  uint32_t BusyCount() const;
  // Requires fSync. Replaces the slot's driver with a newly loaded one; the
  // slot is unchanged when loading raises.
  void LoadDriver(TSlot& slot);
  // Raises the load error unless the driver exists and is valid.
  void CheckDriversLoaded(const Ref<IDataDriver>& driver) const;
  // Requires fSync. Moves a busy slot to the retired ones; frees a free one.
  void TakeOutOfPool(TSlot& slot);
  // The release callback of a driver loaded with that serial.
  void SlotReleased(uint64_t serial);
  // Requires fSync. Waits for a free slot up to the acquire time-out.
  bool WaitForFreeSlot(std::unique_lock<std::mutex>& lock);
  [[noreturn]] void RaiseTimedOut(std::string_view method) const;
  // Requires fSync. Logs one line per slot after no slot qualified.
  void LogNoSlotReport(uint64_t now) const;

  TDataStorages* fDataStorages;  // not counted, see the constructor

  mutable std::mutex fSettingsLock;
  TSettings fSettings;
  std::string fKind;

  // fSync guards the slots, the retired slots and the serials.
  std::mutex fSync;
  std::condition_variable fSlotFreed;
  std::vector<TSlot> fSlots;    // exactly the pool size
  std::vector<TSlot> fRetired;  // busy, beyond the pool
  uint64_t fLastSerial = 0;
  uint32_t fWaiters = 0;
  std::atomic<uint32_t> fPoolSize{1};
  std::atomic<bool> fDriverPoolsConnections{false};

  uint32_t fAcquireTimeout = kDefaultAcquireTimeout;
  TClock fClock = SystemClock();
  // Shared with every driver loaded here, which may outlive the storage.
  Ref<TAccessAnswers> fAccessAnswers = New<TAccessAnswers>();
  std::function<void(uint32_t, uint32_t)> fAcquiredHook;
};

// A file storage: the settings of one document archive and the file drivers
// that serve it. A driver that pools connections (the built-in archive
// always does) is the only one in the list and serves every call; otherwise
// the list holds up to the pool size of drivers, used in rotation. A call
// with no driver to use raises instead.
class TFileStorage final : public TInterfacedObject, public IServerFileStorage {
 public:
  // `owner` is the list that created it; not counted, may be null.
  explicit TFileStorage(TFileStorages* owner);

  std::string GetName() override;
  void SetName(const std::string& value) override;
  // Stored unchanged, without correction.
  int32_t GetPoolSize() override;
  void SetPoolSize(int32_t value) override;
  std::string GetDriver() override;
  void SetDriver(const std::string& value) override;
  std::string GetHostName() override;
  void SetHostName(const std::string& value) override;
  std::string GetUserName() override;
  void SetUserName(const std::string& value) override;
  std::string GetPassword() override;
  void SetPassword(const std::string& value) override;
  // Forwarded unchanged to the driver picked for the call. Without one they
  // raise EServerError "File storage <name> has no file driver loaded.".
  void FileArchive(const std::string& filePath, std::string& archiveID) override;
  void FileRetrieve(const std::string& archiveID, std::string& filePath) override;
  void FileDelete(const std::string& archiveID) override;
  bool TestConnection() override { return false; }
  bool Backup(const std::string&) override { return false; }

  // Driver "builtin" (any case) or empty selects the built-in archive; any
  // other is a library name in the drivers folder. Rebuilds a pooling
  // driver; otherwise only adds the drivers missing up to the pool size (at
  // least one). A driver that reports itself invalid is logged and ends the
  // loading; the errors of creating a driver propagate. Safe while the
  // storage is in use: calls meanwhile find fewer drivers, or none.
  void LoadDrivers() override;
  bool Loaded() override { return fFileDrivers.GetCount() > 0; }

 private:
  // The driver for one call, or nil: with pooling the first; otherwise the
  // next position in rotation over the pool size (at least one), nil when
  // that position is not loaded.
  Ref<IFileDriver> FileDriver();
  Ref<IFileDriver> DriverFor(std::string_view method);
  [[noreturn]] void RaiseNoDriver(std::string_view method);

  TFileStorages* fFileStorages;  // not counted, see the constructor
  mutable std::mutex fSettingsLock;
  int32_t fPoolSize = 0;
  std::string fName;
  std::string fPassword;
  std::string fDriver;
  std::string fUserName;
  std::string fHostName;
  TThreadInterfaceList<IFileDriver> fFileDrivers;
  std::atomic<uint32_t> fFileDriversPicker{0};
  std::atomic<bool> fDriverPoolsConnections{false};
  std::mutex fLoadLock;  // one LoadDrivers at a time
};

namespace detail {

// What TDataStorages and TFileStorages share: a thread-safe list of `Item`
// objects, found by name ignoring ASCII case. `List` supplies the
// interface and kAcceptsOnly, the text Append raises for a foreign object.
template <class List, class Item, class IList, class IItem>
class TNamedStorageList : public TInterfacedObject, public IList {
 public:
  int32_t Count() override { return fList.GetCount(); }
  // 0 <= index < Count; raises EArgumentOutOfRangeException otherwise.
  Ref<IItem> Get(int32_t index) override { return Ref<IItem>(fList.Item(index).get()); }
  Ref<IItem> GetByName(const std::string& name) override;
  Ref<IItem> Add() override;
  // Raises EAssertionFailed with kAcceptsOnly for anything but an Item; the
  // list is then unchanged.
  void Append(const Ref<IItem>& item) override;
  // Removes every item whose name equals the given one's ignoring ASCII case.
  void Delete(const Ref<IItem>& item) override;
  // Removes, under the list's write lock and from the last item to the
  // first, every item `is` picks; the list's reference is all it loses.
  void DeleteWhere(const std::function<bool(Item*)>& is) { fList.Delete(is); }

 protected:
  // `server` is not counted: the registry that creates the list lives no
  // longer than the server.
  explicit TNamedStorageList(IkzServer* server) : fServer(server) {}

  TThreadInterfacedObjectList<Item> fList;
  IkzServer* fServer;
};

}  // namespace detail

class TDataStorages final : public detail::TNamedStorageList<TDataStorages, TDataStorage, IDataStorages, IDataStorage> {
 public:
  static constexpr std::string_view kAcceptsOnly = "DataStorages list accepts only DataStorage object";
  explicit TDataStorages(IkzServer* server) : TNamedStorageList(server) {}
};

class TFileStorages final : public detail::TNamedStorageList<TFileStorages, TFileStorage, IFileStorages, IFileStorage> {
 public:
  static constexpr std::string_view kAcceptsOnly = "FileStorages list accepts only FileStorage object";
  explicit TFileStorages(IkzServer* server) : TNamedStorageList(server) {}
};

extern template class detail::TNamedStorageList<TDataStorages, TDataStorage, IDataStorages, IDataStorage>;
extern template class detail::TNamedStorageList<TFileStorages, TFileStorage, IFileStorages, IFileStorage>;

}  // namespace kz
