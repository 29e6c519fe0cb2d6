/*
 * Keeps storages in lists, hands out database transactions from a pool of driver slots, and passes
 * archive calls to file drivers taken in rotation. AcquireTransaction picks a free slot, loads its
 * driver when needed and marks the slot busy; the driver's release callback later finds that slot
 * by its serial number, clears it and wakes a waiter. LoadDrivers discards or fills the driver
 * sets from the settings as they stand at that moment, so a setter changes nothing in a driver
 * already loaded. fSync guards the database pool, and the small settings lock is taken inside it,
 * never the other way round.
 */
#include "Server.Storage.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Text.h"

namespace kz {

namespace {

constexpr std::string_view kDataStorageClass = "TDataStorage";
constexpr std::string_view kFileStorageClass = "TFileStorage";

// Returns by value on purpose: the copy is complete before the guard unlocks, so the caller never
// holds a reference to a field another thread may be rewriting.
template <class T>
T Read(std::mutex& lock, const T& field) {
  std::lock_guard hold(lock);
  return field;
}

// Both helpers lock a plain std::mutex, so neither may be called by code that already holds the
// same lock.
template <class T, class V>
void Write(std::mutex& lock, T& field, V&& value) {
  std::lock_guard hold(lock);
  field = std::forward<V>(value);
}

// The driver's configuration file: its name with the last extension
// replaced by ".ini", in the drivers folder; empty when there is none.
std::string DriverConfigFile(const std::string& driver) {
  // Without a dot rfind gives npos and substr keeps the whole name: "a.b.dll" becomes "a.b.ini"
  // and "pg" becomes "pg.ini".
  const std::size_t dot = driver.rfind('.');
  const std::string path = Environment().StorageDriverDir() + driver.substr(0, dot) + ".ini";
  // The error_code overload does not raise on a file system error but answers false, so an
  // unreadable path counts as no configuration file.
  std::error_code ignored;
  return std::filesystem::exists(path, ignored) ? path : std::string();
}

// Whether a free slot's driver must be loaded anew before it is used: there
// is none, its load failed (the database may be back by now), or it has lost
// its connection and would fail whatever it is given.
bool MustReload(const Ref<IDataDriver>& driver) { return !driver || !driver->Valid() || driver->ConnectionLost(); }

}  // namespace

// ---------------------------------------------------------------------------
// TStorage

TStorage::TStorage(TStorages* storages) : fStorages(storages) {}

// Each accessor locks for its one field only, so two calls in a row may straddle a change made by
// another thread.
std::string TStorage::GetID() { return Read(fFieldsLock, fID); }
void TStorage::SetID(const std::string& value) { Write(fFieldsLock, fID, value); }
std::string TStorage::GetName() { return Read(fFieldsLock, fName); }
void TStorage::SetName(const std::string& value) { Write(fFieldsLock, fName, value); }
std::string TStorage::GetLabel() { return Read(fFieldsLock, fLabel); }
void TStorage::SetLabel(const std::string& value) { Write(fFieldsLock, fLabel, value); }
std::string TStorage::GetDescripiton() { return Read(fFieldsLock, fDescripiton); }
void TStorage::SetDescripiton(const std::string& value) { Write(fFieldsLock, fDescripiton, value); }
std::string TStorage::GetType() { return Read(fFieldsLock, fType).Text(); }
// The text is converted to a type code before the lock is taken; GetType likewise turns its copy
// back into text after the lock is left.
void TStorage::SetType(const std::string& value) { Write(fFieldsLock, fType, TStorageType(value)); }
std::string TStorage::GetOptions() { return Read(fFieldsLock, fOptions); }
void TStorage::SetOptions(const std::string& value) { Write(fFieldsLock, fOptions, value); }
TDateTime TStorage::GetArchivalPeriodStart() { return Read(fFieldsLock, fArchivalPeriodStart); }
void TStorage::SetArchivalPeriodStart(TDateTime value) { Write(fFieldsLock, fArchivalPeriodStart, value); }
TDateTime TStorage::GetArchivalPeriodEnd() { return Read(fFieldsLock, fArchivalPeriodEnd); }
void TStorage::SetArchivalPeriodEnd(TDateTime value) { Write(fFieldsLock, fArchivalPeriodEnd, value); }
bool TStorage::GetActive() { return Read(fFieldsLock, fActive); }
void TStorage::SetActive(bool value) { Write(fFieldsLock, fActive, value); }
bool TStorage::GetIsValid() { return Read(fFieldsLock, fIsValid); }
void TStorage::SetInvalid() { Write(fFieldsLock, fIsValid, false); }
// The counted reference returned here keeps the data storage alive for the caller even if
// SetDataStorage replaces it a moment later.
Ref<IDataStorage> TStorage::GetDataStorage() { return Read(fFieldsLock, fDataStorage); }
void TStorage::SetDataStorage(const Ref<IDataStorage>& value) { Write(fFieldsLock, fDataStorage, value); }
Ref<IFileStorage> TStorage::GetFileStorage() { return Read(fFieldsLock, fFileStorage); }
void TStorage::SetFileStorage(const Ref<IFileStorage>& value) { Write(fFieldsLock, fFileStorage, value); }
void TStorage::SetReplicateGrantees(bool value) { Write(fFieldsLock, fReplicateGrantees, value); }
void TStorage::SetReadonly(bool value) { Write(fFieldsLock, fReadonly, value); }

bool TStorage::GetIsSystem() {
  std::lock_guard hold(fFieldsLock);
  return fID == kSystemID;
}

// Compares the identifier directly instead of calling GetIsSystem, which would lock fFieldsLock a
// second time and deadlock. One lock over both fields also gives an answer that fits a single
// moment.
bool TStorage::GetReplicateGrantees() {
  std::lock_guard hold(fFieldsLock);
  return fID == kSystemID || fReplicateGrantees;
}

bool TStorage::GetReadonly() {
  std::lock_guard hold(fFieldsLock);
  return fID != kSystemID && fReadonly;
}

// ---------------------------------------------------------------------------
// TStorages

TStorages::TStorages(IkzServer* server)
    : fServer(server), fFileStorages(New<TFileStorages>(server)), fDataStorages(New<TDataStorages>(server)) {}

int32_t TStorages::Count() { return fList.GetCount(); }

// Another thread may shorten the list between Count and Get, so an index checked against Count can
// still raise; ToArray gives a stable copy to loop over.
Ref<IStorage> TStorages::Get(int32_t index) { return Ref<IStorage>(fList.Item(index).get()); }

// The identifier must match exactly, letter case included, whereas GetByName and Delete ignore
// case.
Ref<IStorage> TStorages::GetByID(const std::string& id) {
  return Ref<IStorage>(fList.Find([&](TStorage* storage) { return storage->GetID() == id; }).get());
}

Ref<IStorage> TStorages::GetByName(const std::string& name) {
  return Ref<IStorage>(fList.Find([&](TStorage* storage) { return SameText(storage->GetName(), name); }).get());
}

// The result is a separate list over the same TStorage objects: later additions here do not reach
// it, but a change to a storage shows in both, and Delete on the result marks the shared storage
// invalid for everyone. Passing the wanted type through TStorageType first cuts it to the same
// form as the stored ones, so a longer text compares by its code alone.
Ref<IStorages> TStorages::GetByType(const std::string& type) {
  const Ref<TStorages> result = New<TStorages>(fServer);
  const TStorageType wanted(type);
  fList.ForEach([&](TStorage* storage, int32_t) {
    if (storage->GetType() == wanted.Text()) result->fList.Add(storage);
  });
  return result;
}

// The new storage is in the list before the caller has filled it in, so other threads can meet it
// with an empty identifier and name.
Ref<IStorage> TStorages::Add() {
  const Ref<TStorage> storage = New<TStorage>(this);
  fList.Add(storage.get());
  return storage;
}

Ref<IStorage> TStorages::Append(const Ref<IStorage>& storage) {
  // The cast goes through the implementing object because the list stores TStorage itself; another
  // implementation of IStorage yields null and is refused before the list is touched.
  auto* object = storage ? dynamic_cast<TStorage*>(storage->_obj()) : nullptr;
  if (!object) throw EAssertionFailed("Storages list accepts only Storage object");
  fList.Add(object);
  return Ref<IStorage>(object);
}

// Matches by identifier rather than by object, so a storage taken from another list removes its
// counterpart here. Null is ignored.
void TStorages::Delete(const Ref<IStorage>& storage) {
  if (!storage) return;
  const std::string id = storage->GetID();
  fList.Delete([&](TStorage* entry) {
    if (!SameText(entry->GetID(), id)) return false;
    // Holders of a reference keep the object after it leaves the list; this mark is how they learn
    // that it was removed.
    entry->SetInvalid();
    return true;
  });
}

std::vector<Ref<IStorage>> TStorages::ToArray() { return fList.ToArray<IStorage>(); }

std::vector<Ref<IStorage>> TStorages::Filter(const std::function<bool(const Ref<IStorage>&)>& is) {
  return fList.FilterAs<IStorage>(is);
}

// ---------------------------------------------------------------------------
// TDataStorage

TDataStorage::TDataStorage(TDataStorages* owner) : fDataStorages(owner), fSlots(1) {}

// The slots go with the storage; a driver still used by a transaction stays
// alive through it, and its release callback then finds no storage.
TDataStorage::~TDataStorage() = default;

std::string TDataStorage::GetDriver() { return Read(fSettingsLock, fSettings.Driver); }
// Takes effect at the next load of a slot. Call LoadDrivers after a group of changes to stop free
// slots from serving with the old values.
void TDataStorage::SetDriver(const std::string& value) { Write(fSettingsLock, fSettings.Driver, value); }
std::string TDataStorage::GetName() { return Read(fSettingsLock, fSettings.Name); }
void TDataStorage::SetName(const std::string& value) { Write(fSettingsLock, fSettings.Name, value); }
std::string TDataStorage::GetPassword() { return Read(fSettingsLock, fSettings.Password); }
void TDataStorage::SetPassword(const std::string& value) { Write(fSettingsLock, fSettings.Password, value); }
std::string TDataStorage::GetUserName() { return Read(fSettingsLock, fSettings.UserName); }
void TDataStorage::SetUserName(const std::string& value) { Write(fSettingsLock, fSettings.UserName, value); }
std::string TDataStorage::GetHostName() { return Read(fSettingsLock, fSettings.HostName); }
void TDataStorage::SetHostName(const std::string& value) { Write(fSettingsLock, fSettings.HostName, value); }
std::string TDataStorage::GetCharset() { return Read(fSettingsLock, fSettings.Charset); }
void TDataStorage::SetCharset(const std::string& value) { Write(fSettingsLock, fSettings.Charset, value); }
bool TDataStorage::GetUTC() { return Read(fSettingsLock, fSettings.UTC); }
void TDataStorage::SetUTC(bool value) { Write(fSettingsLock, fSettings.UTC, value); }
std::string TDataStorage::Kind() { return Read(fSettingsLock, fKind); }
// Tells the outcome of the latest LoadDrivers, which is what writes the kind; slots loaded on
// demand by an acquisition do not change it.
bool TDataStorage::Loaded() { return !Kind().empty(); }
// Read from an atomic rather than from fSlots, so the call need not wait for fSync, which can be
// held for the length of a driver call.
uint32_t TDataStorage::GetPoolSize() { return fPoolSize.load(); }

// Copies all settings under one lock, so a load or an error text never mixes values from before
// and after a setter's write to a single field.
TDataStorage::TSettings TDataStorage::Settings() const { return Read(fSettingsLock, fSettings); }

uint64_t TDataStorage::Now() const { return fClock.TickCount(); }

// Retired slots count too, because their drivers are still in use although they have left the
// pool.
uint32_t TDataStorage::BusyCount() const {
  uint32_t busy = static_cast<uint32_t>(fRetired.size());
  for (const TSlot& slot : fSlots) busy += slot.Busy ? 1 : 0;
  return busy;
}

// With size 2, one busy slot and two retired ones, the count is 3 and the answer is no, although
// one slot stands idle; two releases bring it to 1 and open the pool again. A yes guarantees that
// the scan finds a slot that is not busy, since the busy ones in fSlots are fewer than its size.
bool TDataStorage::HasFreeSlot() const { return BusyCount() < fSlots.size(); }

void TDataStorage::SetPoolSize(uint32_t value) {
  // At least one slot must exist, since LoadDrivers and the pooling path use fSlots[0] without a
  // check.
  const uint32_t size = value == 0 ? 1 : value;
  {
    std::lock_guard hold(fSync);
    // Busy slots must be moved to fRetired before the resize destroys them, or their release would
    // find no serial and they would drop out of the busy count. When the pool grows the loop does
    // nothing and resize adds empty slots.
    for (std::size_t i = size; i < fSlots.size(); ++i) TakeOutOfPool(fSlots[i]);
    fSlots.resize(size);
    fPoolSize = size;
  }
  // Growth can open several slots at once, so every waiter is woken to check again.
  fSlotFreed.notify_all();
}

void TDataStorage::TakeOutOfPool(TSlot& slot) {
  if (slot.Busy) fRetired.push_back(std::move(slot));
  // The reset is needed after the move as well: moving leaves Busy and Serial as they were, and
  // SlotReleased would then match this slot instead of the retired one.
  slot = TSlot();
}

// Tries the storage's own data storage first and falls back to the registry by name. A null
// storage, server or registry gives null rather than an error.
Ref<IServerDataStorage> ServerDataStorageOf(IkzServer* server, const Ref<IStorage>& storage) {
  if (!storage) return nullptr;
  if (Ref<IServerDataStorage> own = Supports<IServerDataStorage>(storage->GetDataStorage())) return own;
  const Ref<IServerStorages> registry = server ? server->GetStorages() : nullptr;
  const Ref<IStorage> registered = registry ? registry->GetByName(storage->GetName()) : nullptr;
  return registered ? Supports<IServerDataStorage>(registered->GetDataStorage()) : nullptr;
}

void TDataStorage::LoadDriver(TSlot& slot) {
  const TSettings settings = Settings();
  // Every load gets a fresh number, starting at 1 because 0 marks an empty slot. A late release
  // from a driver that was replaced therefore cannot free the slot for its successor.
  const uint64_t serial = ++fLastSerial;
  // The driver, and with it this callback, may outlive the storage.
  auto released = [self = Weak<TDataStorage>(this), serial] {
    // The weak reference does not keep the storage alive; once it is gone Lock gives null and the
    // release does nothing.
    if (const Ref<TDataStorage> storage = self.Lock()) storage->SlotReleased(serial);
  };
  Ref<TDataDriver> driver = New<TDataDriver>(
      settings.Driver, settings.Name, settings.HostName, settings.UserName, settings.Password, settings.Charset,
      settings.UTC, static_cast<int32_t>(fSlots.size()), DriverConfigFile(settings.Driver), std::move(released));
  driver->SetAccessAnswers(fAccessAnswers);
  // The slot is written only after the driver has been created, so an exception above leaves its
  // old driver and serial in place. Busy is left to the caller.
  slot.Driver = std::move(driver);
  slot.Serial = serial;
}

// Looks in the pool first, then among the retired slots; a serial found in neither changes
// nothing. It locks fSync, so a driver must not run this callback on a thread that is inside a
// pool call holding that lock.
void TDataStorage::SlotReleased(uint64_t serial) {
  Ref<IDataDriver> retired;  // dropped after the lock is left
  {
    std::lock_guard hold(fSync);
    bool found = false;
    for (TSlot& slot : fSlots)
      if (slot.Serial == serial) {
        // The driver stays in the slot, still connected, for the next acquisition; only the flag
        // is cleared.
        slot.Busy = false;
        found = true;
        break;
      }
    if (!found)
      for (auto it = fRetired.begin(); it != fRetired.end(); ++it)
        if (it->Serial == serial) {
          retired = std::move(it->Driver);
          fRetired.erase(it);
          break;
        }
  }
  // One release frees at most one slot, so one waiter is enough. It checks HasFreeSlot itself,
  // which may still be false after a retired slot goes.
  fSlotFreed.notify_one();
}

// An invalid driver is left in its slot: MustReload recognises it there, and that is what triggers
// the next attempt.
void TDataStorage::CheckDriversLoaded(const Ref<IDataDriver>& driver) const {
  if (driver && driver->Valid()) return;
  const TSettings settings = Settings();
  throw EServerError(kDataStorageClass, "TDataStorage.DataDriver", 0, TErrorSeverity::esCritical,
                     "Storage \"{}:{}\" filed to load driver \"{}\".\n"
                     "Please, check:\n"
                     "- If your storage is accesable\n"
                     "- If server.kz database configuration is good\n"
                     "- If SYS$STORAGE config if good\n"
                     "\n"
                     "{}",
                     settings.HostName, settings.Name, settings.Driver, driver ? driver->Error() : std::string());
}

bool TDataStorage::WaitForFreeSlot(std::unique_lock<std::mutex>& lock) {
  if (HasFreeSlot()) return true;
  ++fWaiters;
  // The wait gives up the lock and holds it again on return, whatever the result, so the caller
  // can scan the slots at once. The predicate covers spurious wake-ups and is tested once more at
  // the time-out, so a slot freed at the last moment still counts.
  const bool freed =
      fSlotFreed.wait_for(lock, std::chrono::milliseconds(fAcquireTimeout), [this] { return HasFreeSlot(); });
  --fWaiters;
  return freed;
}

void TDataStorage::RaiseTimedOut(std::string_view method) const {
  const TSettings settings = Settings();
  throw EServerError(kDataStorageClass, method, 0, TErrorSeverity::esCritical,
                     "No free DataDriver to AcquireTransaction (timed out) in {}:{}!", settings.HostName,
                     settings.Name);
}

// The age printed is the difference of two ticks of the same clock: a driver loaded at 2000 and
// reported at 5000 shows 3000 ms.
void TDataStorage::LogNoSlotReport(uint64_t now) const {
  std::string report;
  for (std::size_t i = 0; i < fSlots.size(); ++i) {
    const Ref<IDataDriver>& driver = fSlots[i].Driver;
    if (driver)
      report += fmt::format("Driver[{}] loaded since: {} ms. {}. Last Error: {}\r\n", i, now - driver->LoadedAt(),
                            driver->InTransaction() ? "InTransaction" : "", driver->Error());
    else
      report += fmt::format("Driver[{}] not loaded\r\n", i);
  }
  const TSettings settings = Settings();
  if (!report.empty())
    Log()->LogError(fmt::format("Failed AcquireTransaction for Storage {}:{}", settings.HostName, settings.Name),
                    report);
}

Ref<IDataDriverTransaction> TDataStorage::AcquireTransaction(const Ref<ILog>& log) {
  // A pooling driver is shared by all transactions, so this path marks no slot busy, waits for
  // none and applies no age limit.
  if (fDriverPoolsConnections) {
    Ref<IDataDriver> driver;
    {
      std::lock_guard hold(fSync);
      // The transactions still on a replaced driver hold it; it goes with
      // the last of them.
      if (MustReload(fSlots[0].Driver)) LoadDriver(fSlots[0]);
      // The counted copy lets the check and the driver call below run outside fSync: callers do
      // not queue behind each other, and the driver survives a replacement by another thread.
      driver = fSlots[0].Driver;
    }
    CheckDriversLoaded(driver);
    return driver->AcquireTransaction(log);
  }

  std::unique_lock lock(fSync);
  if (!WaitForFreeSlot(lock)) {
    // Released before raising, so that building the error does not hold up the pool.
    lock.unlock();
    RaiseTimedOut("DataStorage.AcquireTransaction");
  }
  // Basis of the age test: a driver loaded at tick 1000 is kept up to and including 901000 and
  // replaced from 901001 on.
  const uint64_t now = Now();
  for (TSlot& slot : fSlots) {
    if (slot.Busy) continue;
    // The age counts from loading, not from last use.
    if (MustReload(slot.Driver) || slot.Driver->LoadedAt() + kDriverLifetime < now) LoadDriver(slot);
    // A driver that cannot be used ends the call here; the scan does not go on to the next free
    // slot. Busy is still false, so the slot remains available.
    CheckDriversLoaded(slot.Driver);
    Ref<IDataDriverTransaction> transaction = slot.Driver->AcquireTransaction(log);
    // Set only after the driver has delivered, so a failed acquisition leaves the slot free with
    // no cleanup. fSync is still held, so a release from another thread cannot come before the
    // flag is set and leave the slot busy for good.
    slot.Busy = true;
    if (fAcquiredHook) fAcquiredHook(BusyCount(), static_cast<uint32_t>(fSlots.size()));
    return transaction;
  }
  // Unreachable while the wait above and the scan share one lock; kept so
  // that a broken count shows in the log instead of handing out a busy slot.
  LogNoSlotReport(now);
  const TSettings settings = Settings();
  throw EServerError(kDataStorageClass, "DataStorage.AcquireTransaction", 0, TErrorSeverity::esCritical,
                     "No free DataDriver to AcquireTransaction (THIS SHOULD NOT HAPPEN. SEE LOGS) in {}:{}!",
                     settings.HostName, settings.Name);
}

// Works like an acquisition that ends within the call, but without the age limit. Since fSync is
// held throughout, other pool calls block on the mutex meanwhile, and that time is not part of
// their acquire time-out.
Variant TDataStorage::NextSequenceValue(const std::string& name) {
  std::unique_lock lock(fSync);
  if (!WaitForFreeSlot(lock)) {
    lock.unlock();
    RaiseTimedOut("DataStorage.NextSequenceValue");
  }
  for (TSlot& slot : fSlots) {
    if (slot.Busy) continue;
    if (MustReload(slot.Driver)) LoadDriver(slot);
    // The lock is held across the driver call, so no other thread sees the
    // slot busy; the flag still keeps the pool's state honest meanwhile.
    slot.Busy = true;
    // The flag must be cleared on both ways out, because no transaction exists whose release would
    // do it. No waiter needs waking, as no other thread saw the count change.
    try {
      CheckDriversLoaded(slot.Driver);
      Variant value = slot.Driver->NextSequenceValue(name);
      slot.Busy = false;
      return value;
    } catch (...) {
      slot.Busy = false;
      throw;
    }
  }
  // Reached only if no slot was free after a successful wait, which the count in HasFreeSlot rules
  // out.
  return Variant();
}

void TDataStorage::LoadDrivers() {
  std::lock_guard hold(fSync);
  // Retiring does not change the busy count: with 3 slots and 2 busy it is 2 before and 0 + 2
  // retired after. So nobody is woken here.
  for (TSlot& slot : fSlots) TakeOutOfPool(slot);
  // Only slot 0 is loaded now, to learn the driver's kind and whether it pools connections; the
  // others load when an acquisition first picks them.
  LoadDriver(fSlots[0]);
  const Ref<IDataDriver> driver = fSlots[0].Driver;
  if (driver->Valid()) {
    Write(fSettingsLock, fKind, driver->Kind());
    if (driver->PoolConnections()) fDriverPoolsConnections = true;
    return;
  }
  Log()->LogError("Failed loading driver for " + GetName(), driver->Error());
  // Empties the slot again so that PoolState shows it as not loaded; the next acquisition then
  // tries a fresh load.
  fSlots[0] = TSlot();
  Write(fSettingsLock, fKind, std::string());
}

// Copies everything under one lock, so the figures belong together. The references in the result
// keep the drivers alive for as long as the caller holds it.
TDataStorage::TPoolState TDataStorage::PoolState() {
  std::lock_guard hold(fSync);
  TPoolState state;
  for (const TSlot& slot : fSlots) {
    state.Drivers.push_back(slot.Driver);
    state.Busy.push_back(slot.Busy);
  }
  state.Retired = static_cast<uint32_t>(fRetired.size());
  state.Waiters = fWaiters;
  return state;
}

// ---------------------------------------------------------------------------
// TFileStorage

TFileStorage::TFileStorage(TFileStorages* owner) : fFileStorages(owner) {}

std::string TFileStorage::GetName() { return Read(fSettingsLock, fName); }
void TFileStorage::SetName(const std::string& value) { Write(fSettingsLock, fName, value); }
int32_t TFileStorage::GetPoolSize() { return Read(fSettingsLock, fPoolSize); }
void TFileStorage::SetPoolSize(int32_t value) { Write(fSettingsLock, fPoolSize, value); }
std::string TFileStorage::GetDriver() { return Read(fSettingsLock, fDriver); }
void TFileStorage::SetDriver(const std::string& value) { Write(fSettingsLock, fDriver, value); }
std::string TFileStorage::GetHostName() { return Read(fSettingsLock, fHostName); }
void TFileStorage::SetHostName(const std::string& value) { Write(fSettingsLock, fHostName, value); }
std::string TFileStorage::GetUserName() { return Read(fSettingsLock, fUserName); }
void TFileStorage::SetUserName(const std::string& value) { Write(fSettingsLock, fUserName, value); }
std::string TFileStorage::GetPassword() { return Read(fSettingsLock, fPassword); }
void TFileStorage::SetPassword(const std::string& value) { Write(fSettingsLock, fPassword, value); }

void TFileStorage::RaiseNoDriver(std::string_view method) {
  throw EServerError(kFileStorageClass, method, 0, TErrorSeverity::esError,
                     "File storage " + GetName() + " has no file driver loaded.");
}

void TFileStorage::LoadDrivers() {
  std::lock_guard loading(fLoadLock);
  // A pooling driver is dropped and created again, which is how changed settings reach it. Drivers
  // in rotation are left alone and keep the settings they were created with.
  if (fDriverPoolsConnections && fFileDrivers.GetCount() > 0) {
    fDriverPoolsConnections = false;
    fFileDrivers.Clear();
  }
  const std::string driver = GetDriver();
  // An empty library name stands for the built-in archive.
  const std::string library = driver.empty() || SameText(driver, "builtin") ? std::string() : driver;
  // Uses the driver name as entered, not the library name, so "builtin" looks for builtin.ini.
  const std::string config = DriverConfigFile(driver);
  const int32_t poolSize = GetPoolSize();
  // The driver itself is given the uncorrected size: with 0 one driver is created and told 0.
  const int32_t wanted = poolSize < 1 ? 1 : poolSize;
  // Starts at the present count: size 4 with 2 loaded creates 2 more. After a reduction from 4 to
  // 2 the loop does nothing; the surplus drivers stay in the list, outside the rotation.
  for (int32_t position = fFileDrivers.GetCount(); position < wanted; ++position) {
    const Ref<IFileDriver> created =
        New<TFileDriver>(library, GetName(), GetHostName(), GetUserName(), GetPassword(), poolSize, config);
    if (!created->Valid()) {
      Log()->LogError("Failed loading driver for " + GetName(), created->Error());
      // Drivers added before the failure stay in use, and the next LoadDrivers continues from that
      // position.
      return;
    }
    fFileDrivers.Add(created);
    if (created->PoolConnections()) {
      // Set after the driver is in the list, so a call that sees the flag during a first load
      // finds the driver too.
      fDriverPoolsConnections = true;
      return;
    }
  }
}

Ref<IFileDriver> TFileStorage::FileDriver() {
  // One copy serves both the size check and the access, so a Clear by LoadDrivers in between
  // cannot make the index invalid.
  const std::vector<Ref<IFileDriver>> drivers = fFileDrivers.ToArray();
  if (fDriverPoolsConnections) return drivers.empty() ? Ref<IFileDriver>() : drivers.front();
  // LoadDrivers keeps one driver for a pool size below one; so does the
  // rotation.
  const int32_t poolSize = GetPoolSize();
  const uint32_t positions = poolSize < 1 ? 1u : static_cast<uint32_t>(poolSize);
  // fetch_add returns the old value, so with size 3 the first calls take positions 1, 2, 0. If
  // only 2 of the 3 are loaded, position 2 gives null. The unsigned counter may wrap without harm.
  const uint32_t position = (fFileDriversPicker.fetch_add(1) + 1) % positions;
  return position < drivers.size() ? drivers[position] : Ref<IFileDriver>();
}

// Never returns null, so the forwarding calls below use the result directly; the method name
// serves only the error.
Ref<IFileDriver> TFileStorage::DriverFor(std::string_view method) {
  Ref<IFileDriver> driver = FileDriver();
  if (!driver) RaiseNoDriver(method);
  return driver;
}

void TFileStorage::FileArchive(const std::string& filePath, std::string& archiveID) {
  // The temporary reference lives until the call returns, so the driver outlasts a LoadDrivers
  // that clears the list meanwhile.
  DriverFor("FileStorage.FileArchive")->FileArchive(filePath, archiveID);
}

void TFileStorage::FileRetrieve(const std::string& archiveID, std::string& filePath) {
  DriverFor("FileStorage.FileRetrieve")->FileRetrieve(archiveID, filePath);
}

void TFileStorage::FileDelete(const std::string& archiveID) { DriverFor("FileStorage.FileDelete")->FileDelete(archiveID); }

// ---------------------------------------------------------------------------
// The data-storage and file-storage lists

namespace detail {

template <class List, class Item, class IList, class IItem>
Ref<IItem> TNamedStorageList<List, Item, IList, IItem>::GetByName(const std::string& name) {
  return Ref<IItem>(fList.Find([&](Item* item) { return SameText(item->GetName(), name); }).get());
}

template <class List, class Item, class IList, class IItem>
Ref<IItem> TNamedStorageList<List, Item, IList, IItem>::Add() {
  // The cast is valid because List derives from this template with itself as argument; it gives
  // the item its owner in the concrete list type.
  const Ref<Item> item = New<Item>(static_cast<List*>(this));
  fList.Add(item.get());
  return item;
}

template <class List, class Item, class IList, class IItem>
void TNamedStorageList<List, Item, IList, IItem>::Append(const Ref<IItem>& item) {
  // A null item and a foreign implementation both end as null here and raise the same error.
  auto* object = item ? dynamic_cast<Item*>(item->_obj()) : nullptr;
  if (!object) throw EAssertionFailed(std::string(List::kAcceptsOnly));
  fList.Add(object);
}

// Matches by name, not by object. A storage that refers to the removed item keeps its own counted
// reference and goes on using it.
template <class List, class Item, class IList, class IItem>
void TNamedStorageList<List, Item, IList, IItem>::Delete(const Ref<IItem>& item) {
  if (!item) return;
  const std::string name = item->GetName();
  fList.Delete([&](Item* entry) { return SameText(entry->GetName(), name); });
}

// The member definitions live in this source file, so the header's extern declarations rely on
// these two instantiations. Another list type would need its own pair.
template class TNamedStorageList<TDataStorages, TDataStorage, IDataStorages, IDataStorage>;
template class TNamedStorageList<TFileStorages, TFileStorage, IFileStorages, IFileStorage>;

}  // namespace detail

}  // namespace kz
