// The interfaces that the data model uses of the storage subsystem (data
// classes, storages) and of the sessions subsystem (sessions, grantees).
// They are declared here once; later subsystems implement them and extend
// these same declarations. Every getter takes no arguments, raises nothing
// and returns references the implementing object keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common.Classes.h"
#include "Common.DateUtils.h"
#include "Common.Types.h"

namespace kz {

class TClassDefinition;
class TClassFields;
class TRightInfos;
class TStream;

// ---------------------------------------------------------------------------
// Storages and data classes

// The settings of a database that a storage keeps its records in. The
// server side (driver pool, transactions) extends it as IServerDataStorage.
// Threads: every call may run at once from any connection thread; a setter
// changes what later connections use, never a connection already open.
class IDataStorage : public virtual IBaseInterface {
 public:
  // The driver library's name: its file name in the drivers folder without
  // ".so" ("korvella.firebird").
  virtual std::string GetDriver() = 0;
  virtual void SetDriver(const std::string& value) = 0;
  virtual void SetName(const std::string& value) = 0;
  virtual std::string GetName() = 0;
  // Held in plain text in memory only.
  virtual void SetPassword(const std::string& value) = 0;
  virtual std::string GetPassword() = 0;
  virtual void SetUserName(const std::string& value) = 0;
  virtual std::string GetUserName() = 0;
  virtual void SetHostName(const std::string& value) = 0;
  virtual std::string GetHostName() = 0;
  virtual void SetCharset(const std::string& value) = 0;
  virtual std::string GetCharset() = 0;
  virtual bool GetUTC() = 0;
  virtual void SetUTC(bool value) = 0;
  // 0 means 1.
  virtual void SetPoolSize(uint32_t value) = 0;
  virtual uint32_t GetPoolSize() = 0;
  virtual bool TestConnection() = 0;
  virtual bool Backup(const std::string& target) = 0;

 protected:
  ~IDataStorage() = default;
};

// The settings of a document archive and its file operations. The server
// side extends it as IServerFileStorage.
// Threads: every call may run at once from any connection thread; the file
// operations of one archive run side by side.
class IFileStorage : public virtual IBaseInterface {
 public:
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& value) = 0;
  virtual int32_t GetPoolSize() = 0;
  virtual void SetPoolSize(int32_t value) = 0;
  // "builtin" or a library name.
  virtual std::string GetDriver() = 0;
  virtual void SetDriver(const std::string& value) = 0;
  virtual std::string GetHostName() = 0;
  virtual void SetHostName(const std::string& value) = 0;
  virtual std::string GetUserName() = 0;
  virtual void SetUserName(const std::string& value) = 0;
  virtual std::string GetPassword() = 0;
  virtual void SetPassword(const std::string& value) = 0;
  // Stores the file and sets `archiveID`.
  virtual void FileArchive(const std::string& filePath, std::string& archiveID) = 0;
  // With an empty `filePath`, sets it to the stored file's path; otherwise
  // copies the stored file there (an existing file is not overwritten).
  virtual void FileRetrieve(const std::string& archiveID, std::string& filePath) = 0;
  virtual void FileDelete(const std::string& archiveID) = 0;
  virtual bool TestConnection() = 0;
  virtual bool Backup(const std::string& target) = 0;

 protected:
  ~IFileStorage() = default;
};

// A storage: the unit data classes are attached to, one data storage and one
// file storage. The loaders write what has no setter here.
// Threads: the getters may run at once from any thread; the setters belong
// to the storage registry's loaders, which hold the registry's write lock.
class IStorage : public virtual IBaseInterface {
 public:
  // 32 hexadecimal digits; the system storage has 32 zeros.
  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& value) = 0;
  virtual std::string GetLabel() = 0;
  virtual void SetLabel(const std::string& value) = 0;
  virtual std::string GetDescripiton() = 0;
  virtual void SetDescripiton(const std::string& value) = 0;
  // At most one character: "W" working, "A" archive.
  virtual std::string GetType() = 0;
  virtual void SetType(const std::string& value) = 0;
  virtual std::string GetOptions() = 0;
  virtual void SetOptions(const std::string& value) = 0;
  virtual TDateTime GetArchivalPeriodStart() = 0;
  virtual void SetArchivalPeriodStart(TDateTime value) = 0;
  virtual TDateTime GetArchivalPeriodEnd() = 0;
  virtual void SetArchivalPeriodEnd(TDateTime value) = 0;
  virtual bool GetActive() = 0;
  virtual void SetActive(bool value) = 0;
  // False once a storage list deleted it.
  virtual bool GetIsValid() = 0;
  virtual bool GetIsOperational() = 0;
  virtual Ref<IDataStorage> GetDataStorage() = 0;
  virtual Ref<IFileStorage> GetFileStorage() = 0;
  virtual bool GetReplicateGrantees() = 0;
  virtual void SetReplicateGrantees(bool value) = 0;
  virtual bool GetReadonly() = 0;
  virtual void SetReadonly(bool value) = 0;
  virtual bool GetIsSystem() = 0;
  virtual void Save() = 0;
  virtual void Delete() = 0;

 protected:
  ~IStorage() = default;
};

// A list of storages. Threads: every call may run at once from any thread
// (the list has its own reader/writer lock).
class IStorages : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<IStorage> Get(int32_t index) = 0;
  // Exact comparison; empty when none.
  virtual Ref<IStorage> GetByID(const std::string& id) = 0;
  // Ignoring ASCII case; empty when none.
  virtual Ref<IStorage> GetByName(const std::string& name) = 0;
  // A new list (never empty reference) of the storages of exactly that type.
  virtual Ref<IStorages> GetByType(const std::string& type) = 0;
  virtual Ref<IStorage> Add() = 0;
  virtual Ref<IStorage> Append(const Ref<IStorage>& storage) = 0;
  virtual void Delete(const Ref<IStorage>& storage) = 0;
  // The storages of the list, in list order.
  virtual std::vector<Ref<IStorage>> ToArray() = 0;
  virtual std::vector<Ref<IStorage>> Filter(const std::function<bool(const Ref<IStorage>&)>& is) = 0;

 protected:
  ~IStorages() = default;
};

// One dependency of a data class on another. Threads: the getters may run
// at once from any thread; the setters and Save belong to the one thread
// that fills or edits the class's definition.
class IDataClassDependency : public virtual IBaseInterface {
 public:
  virtual TDataClassTypes::DependencyType Type() = 0;
  // The referenced class name and its referenced field.
  virtual std::string RefDataClass() = 0;
  virtual std::string RefField() = 0;
  // "<RefDataClass>-<RefField>".
  virtual std::string GetName() = 0;
  virtual std::string GetJSName() = 0;
  virtual void SetJSName(const std::string& value) = 0;
  virtual std::string GetLabel() = 0;
  virtual void SetLabel(const std::string& value) = 0;
  virtual int32_t GetPosition() = 0;
  virtual void SetPosition(int32_t value) = 0;
  // The class whose dependency list holds the dependency.
  virtual std::string GetSrcDataClass() = 0;
  virtual std::string GetSrcField() = 0;
  virtual void SetSrcField(const std::string& value) = 0;
  virtual void SetRefDataClass(const std::string& value) = 0;
  virtual void SetRefField(const std::string& value) = 0;
  virtual void SetType(TDataClassTypes::DependencyType value) = 0;
  virtual void Save() = 0;
};

// Threads: filled once under its class's lock, then only read: every call may
// run at once from any thread.
class IDataClassDependencies : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  // 0 to Count - 1.
  virtual Ref<IDataClassDependency> Get(int32_t index) = 0;
  // The first whose GetName equals `name` ignoring case; empty when none.
  virtual Ref<IDataClassDependency> GetByName(const std::string& name) = 0;
};

// Threads: shared by every connection thread; every getter may run at once
// (lazy loads and caches fill under the class's own lock). Save runs on the
// thread that edits the class, while the registry holds its write lock.
class IDataClass : public virtual IBaseInterface {
 public:
  // The class name as stored; also the name of its main table.
  virtual std::string GetName() = 0;
  virtual std::string GetLabel() = 0;
  // Empty for a class without base.
  virtual Ref<IDataClass> GetBaseClass() = 0;
  // The topmost class of the base chain (the class itself without base).
  virtual Ref<IDataClass> GetRootClass() = 0;
  // The class's own definition, owned by the class and shared: its fields
  // and indices only (not its bases'). Built at the first call.
  virtual TClassDefinition* GetDefinition() = 0;
  // The field list of GetDefinition, the same object.
  virtual TClassFields* GetFields() = 0;
  // Each field followed by its lookup display fields; built at the first
  // call and kept.
  virtual TClassFields* GetNormalizedFields() = 0;
  virtual Ref<IDataClassDependencies> GetIDependOnClasses() = 0;
  // The first working storage; empty when the class has none.
  virtual Ref<IStorage> GetPrimaryStorage() = 0;
  virtual Ref<IStorages> GetArchiveStorages() = 0;
  virtual bool HasSecurity() = 0;
  virtual bool IsDocumentClass() = 0;
  virtual bool IsMonitoredUserAccess() = 0;
  virtual bool IsMemoryClass() = 0;
  virtual bool IsCustomClass() = 0;
  // Position in the registry; -1 outside it.
  virtual int32_t GetIndex() = 0;
  virtual std::string GetBaseClassName() = 0;
  // The change-log class; empty when there is none.
  virtual Ref<IDataClass> GetLogClass() = 0;
  // 32 hexadecimal digits.
  virtual std::string GetID() = 0;
  virtual std::string GetJSName() = 0;
  virtual std::string GetDescription() = 0;
  // The flag word as stored; the Boolean accessors read its bits.
  virtual int32_t GetFlags() = 0;
  virtual std::string GetCategory() = 0;
  virtual std::string GetIconName() = 0;
  virtual Ref<IInterface> GetIcon() = 0;
  virtual std::string GetAttributesLayoutCode() = 0;
  virtual std::string GetScript() = 0;
  virtual Ref<IDataClassDependencies> GetClassesDependOnMe() = 0;
  virtual Ref<IStorages> GetWorkingStorages() = 0;
  // The storages of those names (working first, then archive, names
  // compared exactly), in the order of the names; unknown names skipped.
  virtual Ref<IStorages> GetStoragesByNames(const std::vector<std::string>& names) = 0;
  virtual Ref<IStorage> GetStorageByName(const std::string& name) = 0;
  virtual bool HasFiles() = 0;
  virtual bool HasRecordIntegrity() = 0;
  virtual bool HasFileIntegrity() = 0;
  virtual bool IsLoggingChanges() = 0;
  virtual bool DontCheckSQL() = 0;
  virtual bool HasDetails() = 0;
  virtual bool IsFilesCompressed() = 0;
  virtual bool IsFilesEncrypted() = 0;
  // The name starts with exactly "SYS$" or "LOG$".
  virtual bool IsSystemClass() = 0;
  virtual void Save() = 0;
  virtual bool CheckRightSilent(const std::string& right, bool raise) = 0;
  virtual bool CheckRight(const std::string& right, bool raise) = 0;
  virtual bool CheckAnyRight(const std::vector<std::string>& rights, bool raise) = 0;
  // The class's right catalogue, shared.
  virtual Ref<TRightInfos> AvailableRights() = 0;
  virtual std::string EditorApp() = 0;
  virtual std::string EffectiveEditorApp() = 0;
  virtual std::string SearchApp() = 0;
  virtual std::string EffectiveSearchApp() = 0;
};

// The registry of data classes. Threads: every call may run at once from any
// thread; lookups wait while the registry is being (re)loaded.
class IDataClasses : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  // 0 to Count - 1.
  virtual Ref<IDataClass> Get(int32_t index) = 0;
  // The first whose GetID equals `id` exactly; empty when none.
  virtual Ref<IDataClass> GetByID(const std::string& id) = 0;
  // The first whose GetName equals `name` ignoring case; empty when none.
  virtual Ref<IDataClass> GetByName(const std::string& name) = 0;
};

// ---------------------------------------------------------------------------
// Sessions and grantees

// Threads: a grantee is read-only once made: every call may run at once.
class IGrantee : public virtual IBaseInterface {
 public:
  // 32 hexadecimal digits.
  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  // True when the grantee belongs to the group "admin".
  virtual bool IsAdministrator() = 0;
};

// Threads: one connection thread works in a session at a time, but the
// server's own threads (scheduler, message forwarding) may read Grantee at
// the same time.
class ISession : public virtual IBaseInterface {
 public:
  // The logged-in grantee.
  virtual Ref<IGrantee> Grantee() = 0;
};

// A sink for the frames a transfer object sends and receives, installed by
// a caller that wants to see them (nothing in the server installs one).
// `json` is the frame's JSON text at position 0, `name` the request's name
// or "response", `text` the transfer rendered as indented JSON. Threads:
// called on the thread that sends or receives; a sink shared by several
// connections must take its own lock.
class ISessionDiagnostics : public virtual IBaseInterface {
 public:
  virtual void TransferSent(TStream& json, const std::string& name, const std::string& text) = 0;
  virtual void TransferReceived(TStream& json, const std::string& name, const std::string& text) = 0;
};

}  // namespace kz
