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

class ICondition;
class IClassMetadatas;
class IData;
class IFileTransfer;
class ILoggedUsers;
class ILogAttributes;
class INamedProperties;
class IParameters;
class IRecordLockInfos;
class ISchemaVerifies;
class IServerMessage;
class IServerSession;
class ISessionDiagnostics;
class ISessionEventDispatcher;
class ISorting;
class ITransaction;
class TClassDefinition;
class TClassFields;
class TRightInfos;
class TStream;
class TStrings;
enum class TSchemaKind : uint8_t;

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

 protected:
  ~IDataClassDependency() = default;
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

 protected:
  ~IDataClassDependencies() = default;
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

 protected:
  ~IDataClass() = default;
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
  virtual void SetName(const std::string& value) = 0;
  virtual std::string GetLabel() = 0;
  virtual void SetLabel(const std::string& value) = 0;
  virtual std::string GetDistinguishedName() = 0;
  virtual void SetDistinguishedName(const std::string& value) = 0;
  virtual bool GetEnabled() = 0;
  virtual void SetEnabled(bool value) = 0;
  virtual std::string GetDescription() = 0;
  virtual void SetDescription(const std::string& value) = 0;
  virtual uint16_t GetGranteeType() = 0;
  virtual void SetGranteeType(uint16_t value) = 0;
  virtual std::string GetEMail() = 0;
  virtual void SetEMail(const std::string& value) = 0;
  // Group names compared exactly.
  virtual bool IsMemberOf(const std::string& groupName) = 0;
  // True for the name "root" in any letter case and for members of the
  // group "admin".
  virtual bool IsAdministrator() = 0;
  // A member of the group "dev".
  virtual bool IsDeveloper() = 0;
  // The name is exactly "anonymous".
  virtual bool IsAnonymous() = 0;
};

// The grantee facet of a session: the grantee with what its login told of
// the client. Threads: like IGrantee.
class ISessionGrantee : public virtual IGrantee {
 public:
  virtual std::string GetGranteeComputer() = 0;
  virtual std::string GetGranteeComputerUID() = 0;
  virtual std::string GetGranteeApplicationType() = 0;
  // UTC; 0 before the first full login.
  virtual TDateTime GetGranteeLastLoginAt() = 0;
};

// The receiver of server messages (a client connection). Threads: called on
// whatever thread delivers the message, while the session holds its lock for
// reading: it must not subscribe or unsubscribe on the same session.
class IOnServerMessage : public virtual IBaseInterface {
 public:
  virtual void OnServerMessage(const Ref<IServerSession>& session, const Ref<IServerMessage>& message) = 0;

 protected:
  ~IOnServerMessage() = default;
};

// A list of subscribers. Threads: the owner serialises the calls.
class IEventDispatcher : public virtual IBaseInterface {
 public:
  virtual void Subscribe(const Ref<IInterface>& subscriber) = 0;
  virtual void Unsubscribe(const Ref<IInterface>& subscriber) = 0;

 protected:
  ~IEventDispatcher() = default;
};

// The subscribers of one session to its server messages.
class ISessionEventDispatcher : public virtual IEventDispatcher {
 public:
  // Calls OnServerMessage of each subscriber that implements
  // IOnServerMessage, in subscription order; a raising subscriber ends the
  // delivery with its exception.
  virtual void DoServerMessage(const Ref<IServerMessage>& message) = 0;

 protected:
  ~ISessionEventDispatcher() = default;
};

// The facade of a session: every operation of a client or of the server's
// own work on data goes through it, checks the grantee's rights and hands
// the work to a service made for the call. The caller's transaction is
// passed on unchanged, never started or committed here. Out-parameters are
// references. Threads: one request of the session runs at a time (its
// connection's lock), but the server's own threads (scheduler, message
// delivery, app runs) may call in at the same time; the counters and state
// setters are safe from any thread.
class ISession : public virtual IBaseInterface {
 public:
  virtual int64_t ID() = 0;
  // The low 32 bits of a monotonic millisecond count at creation.
  virtual int64_t CreatedAt() = 0;
  // Always "localhost".
  virtual std::string System() = 0;
  virtual Ref<INamedProperties> ServerInfo() = 0;
  // The current time in UTC.
  virtual TDateTime ServerTime() = 0;
  // The logged-in grantee (an ISessionGrantee on the server).
  virtual Ref<IGrantee> Grantee() = 0;
  // Transactions and AcquireTransaction come next in this order; they are
  // declared by IServerSession, whose layer knows the transaction types.
  virtual Ref<ISessionDiagnostics> GetDiagnostics() = 0;
  virtual void SetDiagnostics(const Ref<ISessionDiagnostics>& value) = 0;
  virtual Ref<IData> ExecuteSQL(const Ref<ITransaction>& transaction, const std::vector<Ref<IStorage>>& storages,
                                const std::string& sql, const Ref<IParameters>& sqlParams) = 0;
  virtual Ref<IData> ExecuteSQLProcedure(const Ref<ITransaction>& transaction,
                                         const std::vector<Ref<IStorage>>& storages, const std::string& sqlProc,
                                         const Ref<IParameters>& sqlParams) = 0;

  // Storages and schemas. `messages` may be null; the service appends to it.
  virtual Ref<IData> StoragesRead() = 0;
  virtual Ref<IData> StoragesRead(const std::string& dataClassID) = 0;
  virtual void StorageAdd(const std::string& id, const std::string& storageType, const std::string& name,
                          const std::string& displayLabel, const std::string& descripiton, bool replicateGrantees,
                          bool readonly, const std::string& options, const std::string& dataStorageName,
                          const std::string& dataStorageHostName, const std::string& dataStorageUserName,
                          const std::string& dataStoragePassword, const std::string& dataStorageCharset,
                          bool dataStorageUTC, const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                          const std::string& fileStorageName, const std::string& fileStorageHostName,
                          const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                          const std::string& fileStorageDriver, int32_t fileStoragePoolSize) = 0;
  virtual void StorageEdit(const std::string& id, const std::string& storageType, const std::string& name,
                           const std::string& displayLabel, const std::string& descripiton, bool replicateGrantees,
                           bool readonly, const std::string& options, const std::string& dataStorageName,
                           const std::string& dataStorageHostName, const std::string& dataStorageUserName,
                           const std::string& dataStoragePassword, const std::string& dataStorageCharset,
                           bool dataStorageUTC, const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                           const std::string& fileStorageName, const std::string& fileStorageHostName,
                           const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                           const std::string& fileStorageDriver, int32_t fileStoragePoolSize) = 0;
  virtual void StorageDelete(const std::string& id) = 0;
  virtual bool StorageTestFileStorageConnection(const std::string& storageID) = 0;
  virtual bool StorageTestDataStorageConnection(const std::string& storageID) = 0;
  virtual bool StorageBackupDataStorage(const std::string& id, const std::string& path) = 0;
  virtual bool StorageBackupFileStorage(const std::string& id, const std::string& path) = 0;
  virtual Ref<ISchemaVerifies> DataClassStorageAttach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                      bool createSchema, bool active, TStrings* messages) = 0;
  virtual bool DataClassStorageDetach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                      bool dleteSchema, TStrings* messages) = 0;
  virtual Ref<ISchemaVerifies> DataClassStorageCreate(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                      TSet<TSchemaKind> createKinds, TStrings* messages) = 0;
  virtual std::string DataClassStorageCreateDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                TSet<TSchemaKind> createKinds) = 0;
  virtual std::string DataClassStorageAlterDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                               TSet<TSchemaKind> alterKinds) = 0;
  virtual void DataClassStorageUpdate(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                      bool active) = 0;
  virtual Ref<ISchemaVerifies> DataClassSchemaAlter(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                    const std::vector<std::string>& fields,
                                                    const std::vector<std::string>& indices, TStrings* messages) = 0;
  virtual Ref<ISchemaVerifies> DataClassSchemaDrop(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                   const std::vector<std::string>& fields,
                                                   const std::vector<std::string>& indices, TStrings* messages) = 0;
  virtual Ref<ISchemaVerifies> DataClassSchemaRebuild(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                      const std::vector<std::string>& fields,
                                                      const std::vector<std::string>& indices,
                                                      TStrings* messages) = 0;
  virtual Ref<ISchemaVerifies> DataClassStorageVerify(const Ref<IDataClass>& dataClass,
                                                      const Ref<IStorage>& storage) = 0;
  virtual void DataClassDocumentSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) = 0;
  virtual void DataClassAccessSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) = 0;

  // Generators and saved searches.
  virtual Ref<IData> GeneratorsRead() = 0;
  virtual void GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int64_t start,
                            int64_t increment) = 0;
  virtual void GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int64_t start,
                             int64_t increment, bool forceUpdate) = 0;
  virtual void GeneratorDelete(const std::string& id, const std::string& name) = 0;
  virtual Variant GeneratorNextValue(const std::string& name) = 0;
  virtual Ref<IData> SearchesRead(const std::string& granteeID) = 0;
  virtual void SearchAdd(const std::string& searchID, const Ref<IParameters>& attributes, TStream* queries) = 0;
  virtual void SearchEdit(const std::string& searchID, const Ref<IParameters>& attributes, TStream* queries) = 0;
  virtual void SearchDelete(const std::string& searchID) = 0;
  virtual void SearchGetDefinition(const std::string& searchID, TStream* queries) = 0;
  virtual void SearchSetDefinition(const std::string& searchID, TStream* queries) = 0;

  // Grantees and the login.
  virtual Ref<IData> GranteesRead() = 0;
  virtual Ref<IData> GranteesRead(uint16_t granteeType) = 0;
  virtual void GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                          const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                          const std::string& description, const std::string& occupation, const std::string& title,
                          const std::string& email, int32_t lockingPeriod) = 0;
  virtual void GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                           const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                           const std::string& description, const std::string& occupation, const std::string& title,
                           const std::string& email, int32_t lockingPeriod) = 0;
  virtual void GranteeDelete(const std::string& id) = 0;
  virtual Ref<IData> GranteeMembersRead(const std::string& granteeID, const std::string& dsDN) = 0;
  virtual Ref<IData> GranteeMemberOfRead(const std::string& granteeID, const std::string& dsDN) = 0;
  virtual void GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) = 0;
  virtual void GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) = 0;
  // The session's grantee from now on: the grantee service's answer (see
  // IGranteeService::GranteeLogin), empty when the login failed. A repeated
  // login with the same name and password is answered from the last one
  // until any grantee changes. `password` is in CryptPassword form.
  virtual std::vector<Ref<IData>> GranteeLogin(const std::string& system, const std::string& userName,
                                               const std::string& password, const std::string& computer,
                                               const std::string& computerUID,
                                               const std::string& applicationType) = 0;
  virtual void GranteeLogOut() = 0;
  virtual void GranteeChangePassword(const std::string& id, const std::string& password,
                                     const std::string& oldPassword) = 0;
  virtual void GranteeResetPassword(const std::string& id, const std::string& password) = 0;
  virtual void GranteeChangeLanguage(const std::string& id, const std::string& language) = 0;
  virtual std::string CheckForOpenedSessions() = 0;
  virtual void EndSession(int64_t sessionID) = 0;

  // Rights on objects.
  virtual std::string RightsOnObjectRead(const Ref<IDataClass>& dataClass, const std::string& objectID) = 0;
  virtual void RightsOnObjectGrant(const Ref<IDataClass>& dataClass, const std::string& objectID,
                                   const std::string& granteeID, const std::string& acl) = 0;
  virtual void RightsOnObjectRevoke(const Ref<IDataClass>& dataClass, const std::string& objectID,
                                    const std::string& granteeID, const std::string& acl) = 0;

  // Data classes. Streams are read from their start; null for none.
  virtual void DataClassAdd(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                            const Ref<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                            TStream* script, const Ref<IFileTransfer>& fileTransfer,
                            const Ref<ILogAttributes>& changeLog) = 0;
  virtual void DataClassEdit(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                             const std::string& dataClassVersionID, const Ref<IParameters>& attributes,
                             TStream* definition, TStream* attributesLayout, TStream* script,
                             const Ref<IFileTransfer>& fileTransfer, bool unlockRecord,
                             const Ref<ILogAttributes>& changeLog) = 0;
  virtual void DataClassDelete(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                               const std::string& dataClassName, const Ref<ILogAttributes>& changeLog) = 0;
  // Checks the session's access to the class, then returns its stored
  // metadata changed since `since` (0 for all).
  virtual Ref<IClassMetadatas> DataClassGetMetadata(const Ref<ITransaction>& transaction,
                                                    const Ref<IDataClass>& dataClass, TDateTime since) = 0;
  virtual void DataClassSetMetadata(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    TStream* definition, TStream* attributesLayout, TStream* script) = 0;
  virtual void DataClassSaveScript(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                   TStream* script) = 0;
  virtual Ref<IData> DataClassDependencysRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                              TDataClassTypes::DependencyRelation relation) = 0;
  virtual void DataClassDependencyEdit(const Ref<ITransaction>& transaction, const std::string& label,
                                       const std::string& jsName, const Ref<IDataClass>& dataClass,
                                       const std::string& fieldName, const Ref<IDataClass>& refDataClass,
                                       const std::string& refFieldName, TDataClassTypes::DependencyType type,
                                       TDataClassTypes::DependencyRelation relation, int32_t position) = 0;

  // Records.
  virtual Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IStorage>& storage,
                                const std::string& id) = 0;
  virtual Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                const Ref<IStorage>& storage, const std::string& id) = 0;
  virtual Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                bool searchArchive, const std::string& id) = 0;
  virtual std::vector<Ref<IData>> RecordsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                              const Ref<IStorage>& storage, bool searchArchive,
                                              const Ref<ICondition>& condition, const Ref<ISorting>& sorting,
                                              int32_t maxRecordCount, bool checkSecurity) = 0;
  virtual void RecordAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                         const std::string& id, const Ref<IParameters>& attributes,
                         const Ref<ILogAttributes>& changeLog) = 0;
  virtual void RecordEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                          const std::string& id, const Ref<IParameters>& attributes, bool unlockRecord,
                          const Ref<ILogAttributes>& changeLog) = 0;
  virtual void RecordDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const std::string& id, bool unlockRecord, const Ref<ILogAttributes>& changeLog) = 0;
  virtual void RecordReplace(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                             const std::string& id, const std::string& newID, bool takeOverDetails) = 0;
  virtual void RecordMarkAsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                const std::string& id, TDateTime accessDate) = 0;
  virtual void RecordFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                              const std::string& id) = 0;
  virtual bool RecordsLock(const Ref<IRecordLockInfos>& lockInfos) = 0;
  virtual bool RecordsUnlock(bool force, const Ref<IRecordLockInfos>& lockInfos) = 0;

  // Documents. DocumentAdd returns the ID the document was stored under.
  virtual std::string DocumentAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                  const std::string& id, const Ref<IParameters>& attributes,
                                  const Ref<IFileTransfer>& fileTransfer, bool checkIn,
                                  const Ref<ILogAttributes>& changeLog) = 0;
  virtual void DocumentEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const std::string& id, const std::string& versionID, const Ref<IParameters>& attributes,
                            const Ref<IFileTransfer>& fileTransfer, bool checkIn, bool unlockRecord,
                            const Ref<ILogAttributes>& changeLog) = 0;
  virtual void DocumentDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                              const std::string& id, bool unlockRecord, const Ref<ILogAttributes>& changeLog) = 0;
  virtual void DocumentCheckIn(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                               const std::string& id, const std::string& workingVersionID, int32_t versionMajor,
                               int32_t versionMinor, const std::string& versionComment) = 0;
  // The document's current record when the service answers one instead of
  // checking it out (another version, or the caller's other check-out);
  // nil after a check-out.
  virtual Ref<IData> DocumentCheckOut(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const std::string& id, const std::string& versionID,
                                      const std::string& workingVersionID, const std::string& displayLabel) = 0;
  virtual void DocumentUndoCheckOut(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    const std::string& id, const std::string& workingVersionID) = 0;
  virtual void DocumentFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                const std::string& id, const std::vector<std::string>& versionIDs) = 0;
  virtual void DocumentPack(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const std::string& id, const std::vector<std::string>& versionIDs) = 0;
  // One record set per storage read; an entry may be nil.
  virtual std::vector<Ref<IData>> DocumentVersionsRead(const Ref<ITransaction>& transaction,
                                                       const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                       const std::string& id) = 0;
  virtual Ref<IData> FilesRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                               const Ref<IStorage>& storage, const std::string& versionID) = 0;
  virtual Ref<IData> FileVersionsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const Ref<IStorage>& storage, const std::string& fileID) = 0;
  virtual void FileRetrieve(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const Ref<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                            bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                            TDocumentFileFlags& fileFlags) = 0;

  // Apps.
  // Runs a stored application of SYS$APP (by ID, or by name when the ID is
  // empty) through the command runner, after checking the session's right
  // to run it. With `wait` off the run goes on on a thread of its own and
  // `result` and `meta` stay as they are. Failures are raised.
  virtual void AppRun(const std::string& appID, const std::string& appName, const std::string& args,
                      const std::string& langs, bool wait, std::string& result, std::string& meta) = 0;
  virtual void ResetAppRunners() = 0;

  // Remarks.
  virtual void RemarkAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                         const std::string& recordID, TDateTime date, const std::string& remarkText) = 0;
  virtual void RemarkDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const std::string& recordID, TDateTime date) = 0;
  virtual Ref<IData> RemarksRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                 const Ref<IStorage>& storage, const std::string& recordID) = 0;

  // Settings, state and server utilities.
  virtual void SettingsUpdate(const std::string& name, const std::string& value) = 0;
  virtual void SettingsDelete(const std::string& name) = 0;
  virtual Ref<IData> SettingsRead() = 0;
  // UTC.
  virtual TDateTime GetLastRequestAt() = 0;
  virtual void SetLastRequestAt(TDateTime value) = 0;
  virtual Ref<IRecordLockInfos> GetLockedRecords() = 0;
  virtual Ref<ILoggedUsers> GetLoggedUsers() = 0;
  // Routes the message through the server with this session as its sender.
  // A plain user may post text messages (100002) and end only sessions of
  // its own grantee (100001); "propagated" counts only for administrators.
  virtual void PostServerMessage(int64_t sessionID, const std::string& granteeName, const std::string& computer,
                                 const Ref<IServerMessage>& message, bool propagated) = 0;
  virtual void ServerRestart() = 0;
  virtual void SchedulerRecheck() = 0;
  // Never hands the dispatcher out: raises. Use Subscribe, Unsubscribe and
  // DispatchServerMessage, which take the session's lock.
  virtual Ref<ISessionEventDispatcher> GetEventDispatcher() = 0;

 protected:
  ~ISession() = default;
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
