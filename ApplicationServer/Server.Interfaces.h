// The interfaces the server's own subsystems share: the server object, the
// server side of sessions, storages and their lists, server transactions and
// a session's list of them. Declared once here; later work extends these
// declarations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.h"
#include "Common.DateUtils.h"
#include "Common.Interfaces.h"
#include "Common.Types.h"
#include "Common.Variant.h"
#include "Server.Storage.Interfaces.h"

namespace kz {

class TAccessAnswers;
class IAttributes;
class IClassMetadatas;
class ICondition;
class IData;
class ISorting;
class IRecordLockInfos;
class ILog;
class IParameters;
class IQuery;
class ISchema;
class ISchemaVerifies;
enum class TSchemaKind : uint8_t;
class TStream;
class IServerMessage;
class IServerStorages;
class ITransaction;
class ITransactions;

// A data storage with its pool of driver instances. Threads: every call may
// run at once from any thread; AcquireTransaction blocks only its caller
// while the pool is full, and LoadDrivers swaps the pool under its lock
// while transactions already handed out keep their driver.
class IServerDataStorage : public virtual IDataStorage {
 public:
  // The driver kind reported by slot 0 ("Firebird"); empty while no valid
  // driver is loaded.
  virtual std::string Kind() = 0;
  // A driver transaction on a pooled driver that writes its SQL log to
  // `log`. Waits for a free slot up to the storage's time-out; raises
  // EServerError when no driver can be had.
  virtual Ref<IDataDriverTransaction> AcquireTransaction(const Ref<ILog>& log) = 0;
  virtual Variant NextSequenceValue(const std::string& name) = 0;
  // (Re)loads slot 0; an invalid driver is logged, not raised.
  virtual void LoadDrivers() = 0;
  virtual bool Loaded() = 0;
  // The access answers its rights index gave, kept for reuse
  // (Server.Storage.AccessAnswers.h); as long-lived as the storage.
  virtual TAccessAnswers& AccessAnswers() = 0;

 protected:
  ~IServerDataStorage() = default;
};

// A file storage with its file drivers. Threads: every call may run at once
// from any thread.
class IServerFileStorage : public virtual IFileStorage {
 public:
  virtual void LoadDrivers() = 0;
  virtual bool Loaded() = 0;

 protected:
  ~IServerFileStorage() = default;
};

// Threads: every call may run at once from any thread (own reader/writer
// lock).
class IDataStorages : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  // Ignoring ASCII case; empty when none.
  virtual Ref<IDataStorage> GetByName(const std::string& name) = 0;
  virtual Ref<IDataStorage> Get(int32_t index) = 0;
  virtual Ref<IDataStorage> Add() = 0;
  virtual void Append(const Ref<IDataStorage>& item) = 0;
  virtual void Delete(const Ref<IDataStorage>& item) = 0;

 protected:
  ~IDataStorages() = default;
};

// Threads: every call may run at once from any thread (own reader/writer
// lock).
class IFileStorages : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<IFileStorage> Get(int32_t index) = 0;
  // Ignoring ASCII case; empty when none.
  virtual Ref<IFileStorage> GetByName(const std::string& name) = 0;
  virtual Ref<IFileStorage> Add() = 0;
  virtual void Append(const Ref<IFileStorage>& item) = 0;
  virtual void Delete(const Ref<IFileStorage>& item) = 0;

 protected:
  ~IFileStorages() = default;
};

// The storage registry, with the data and file storages its storages use.
// Threads: lookups may run at once from any thread; Init and
// AddSystemStorage run on the start-up thread and hold the write lock.
class IServerStorages : public virtual IStorages {
 public:
  virtual Ref<IDataStorages> GetDataStorages() = 0;
  virtual Ref<IFileStorages> GetFileStorages() = 0;
  // Brings the registry in line with the rows of SYS$STORAGE, read through
  // the root session's storage service; holds the registry's write lock for
  // the whole run. Exceptions propagate.
  virtual void Init() = 0;
  // Builds, registers and loads the system storage from the configuration.
  virtual Ref<IStorage> AddSystemStorage() = 0;

 protected:
  ~IServerStorages() = default;
};

// The server configuration as loaded at start; passwords are held
// decrypted. Threads: plain reads of what the start wrote: every call may
// run at once.
class IkzServerConfiguration : public virtual IBaseInterface {
 public:
  virtual std::string DataStorageDriver() = 0;
  virtual std::string DataStorageHost() = 0;
  virtual std::string DataStorageName() = 0;
  virtual std::string DataStorageCharset() = 0;
  virtual std::string DataStorageUserName() = 0;
  virtual std::string DataStoragePassword() = 0;
  virtual bool DataStorageUTC() = 0;
  virtual std::string FileStorageDriver() = 0;
  virtual std::string FileStorageHost() = 0;
  virtual std::string FileStorageName() = 0;
  virtual std::string FileStorageUserName() = 0;
  virtual std::string FileStoragePassword() = 0;
  virtual std::string FileStorageCharset() = 0;
  virtual bool FileStorageUTC() = 0;
  // The pool size of the system storage's data storage; values below 1
  // mean 1.
  virtual int32_t DataStoragePoolSize() = 0;

  // The system name, also the name of the server's cache sub-folder.
  virtual std::string Name() = 0;
  // The server type letter.
  virtual std::string Type() = 0;
  // The native port; the plain HTTP and the HTTPS port (0: off).
  virtual uint16_t Port() = 0;
  virtual uint16_t HttpPort() = 0;
  virtual uint16_t HttpsPort() = 0;
  virtual std::string WebRoot() = 0;
  // The path prefix of static, cacheable web files; empty for none.
  virtual std::string WebStatic() = 0;
  // The file served as the body of a "not found" answer.
  virtual std::string Web404() = 0;
  // Extra HTTP response headers, one "name: value" line each (the value
  // keeps the blank after the colon).
  virtual std::vector<std::string> WebResponseHeaders() = 0;
  virtual std::string Cert() = 0;
  virtual std::string CertPassword() = 0;
  virtual std::string CertKey() = 0;
  virtual std::string RootCert() = 0;
  // Minutes of inactivity after which sessions expire; at least 2.
  virtual uint32_t SessionTimeout() = 0;
  // Worker-node addresses ("host" or "host:port") separated by ";".
  virtual std::string LoadBalancing() = 0;
  // Files and folders the command runner may read / write, as written.
  virtual std::string CommandReadAccess() = 0;
  virtual std::string CommandWriteAccess() = 0;
  virtual bool CommandUseDllHost() = 0;
  virtual int32_t MaxLogAgeInDays() = 0;
  // The main node's address ("host:port"); set on a worker node only.
  virtual std::string MainServer() = 0;
  virtual std::string MainServerUser() = 0;
  virtual std::string MainServerPassword() = 0;
  // The domain whose certificate is renewed by ACME; empty for none.
  virtual std::string LetsEncrypt() = 0;

  // The pool size of the system storage's file storage; values below 1
  // mean 1.
  virtual int32_t FileStoragePoolSize() = 0;
  // Limits of native frames: the whole frame, the number of its payloads
  // and the size of one payload; and of an HTTP request body. Bytes.
  virtual int64_t MaxFrameSize() = 0;
  virtual int64_t MaxFramePayloads() = 0;
  virtual int64_t MaxFramePayloadSize() = 0;
  virtual int64_t MaxHttpBodySize() = 0;
  // The most bytes a stored document file may unpack to when it is decoded
  // for an HTTP client.
  virtual int64_t MaxUnpackedFileSize() = 0;
  // Limits of an app's web package: the archive itself, what it unpacks
  // to, and its number of entries.
  virtual int64_t MaxWebPackageSize() = 0;
  virtual int64_t MaxWebPackageUnpackedSize() = 0;
  virtual int64_t MaxWebPackageEntries() = 0;
  // Seconds a one-time login secret of an app run stays valid, and seconds
  // after which a one-shot run's argument file is deleted.
  virtual int32_t LoginSecretLifetime() = 0;
  virtual int32_t AppArgsFileLifetime() = 0;
  // Seconds a waiting app run waits for the runner's answer.
  virtual int32_t AppRunTimeout() = 0;
  // The address the socket server's acceptors bind.
  virtual std::string BindAddress() = 0;
  // Caps on the open TCP connections of the socket server: all of them, and
  // those of one peer address that are not authenticated yet.
  virtual int32_t MaxConnections() = 0;
  virtual int32_t MaxConnectionsPerAddress() = 0;
  // Peer addresses, separated by ";", whose "X-Forwarded-For" is honoured.
  virtual std::string TrustedProxies() = 0;
  // Origins ("https://host[:port]"), separated by ";", from which a browser
  // may send requests with the session cookie or Basic credentials.
  virtual std::string AllowedOrigins() = 0;
  // Node links may fall back to plain TCP.
  virtual bool AllowPlainNodeLinks() = 0;

 protected:
  ~IkzServerConfiguration() = default;
};

// The storage service of a session: the storage rows, the attachments of
// classes to storages, and the schemas of class, companion, grantee and
// system tables. It takes no transaction from its caller: each statement
// runs in a transaction of its own from the session. Message lists
// (`messages`) are optional: without one the messages are dropped.
// Threads: a service object serves one call of one session on the calling
// thread; it is never shared.
class IStorageService : public virtual IBaseInterface {
 public:
  // Every row and column of SYS$STORAGE, read from the system storage.
  virtual Ref<IData> StoragesRead() = 0;
  // SYS$STORAGE inner-joined with SYS$CLASS_STORAGE, limited to the
  // attachments of that class when `dataClassID` is not empty.
  virtual Ref<IData> StoragesRead(const std::string& dataClassID) = 0;
  // Passwords arrive in their encrypted form and are stored as given.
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
  // SYS$STORAGE inner-joined with SYS$CLASS_STORAGE: one row per attachment
  // of a storage to a class, the storage's columns and the class's CLS.
  virtual Ref<IData> DataClassStoragesRead() = 0;
  virtual Ref<ISchemaVerifies> DataClassStorageAttach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                      bool createSchema, bool active, TArrayString* messages) = 0;
  virtual bool DataClassStorageDetach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                      bool deleteSchema, TArrayString* messages) = 0;
  virtual Ref<ISchemaVerifies> DataClassStorageCreate(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                      TSet<TSchemaKind> createKinds, TArrayString* messages) = 0;
  virtual std::string DataClassStorageCreateDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                TSet<TSchemaKind> createKinds) = 0;
  virtual std::string DataClassStorageAlterDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                               TSet<TSchemaKind> alterKinds) = 0;
  virtual void DataClassStorageUpdate(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                      bool active) = 0;
  virtual Ref<ISchemaVerifies> DataClassSchemaAlter(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                    const TArrayString& fields, const TArrayString& indices,
                                                    TArrayString* messages) = 0;
  virtual Ref<ISchemaVerifies> DataClassSchemaDrop(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                   const TArrayString& fields, const TArrayString& indices,
                                                   TArrayString* messages) = 0;
  virtual Ref<ISchemaVerifies> DataClassSchemaRebuild(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                      const TArrayString& fields, const TArrayString& indices,
                                                      TArrayString* messages) = 0;
  virtual Ref<ISchemaVerifies> DataClassStorageVerify(const Ref<IDataClass>& dataClass,
                                                      const Ref<IStorage>& storage) = 0;
  // The version and file tables of a document class none of whose bases is
  // one, and the access table of a monitored class, named after the root
  // class and created in `storage` when missing.
  virtual void DataClassDocumentSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) = 0;
  virtual void DataClassAccessSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) = 0;
  // The four grantee tables for `storage`; empty when it has SYS$GRANTEE.
  virtual Ref<ISchema> GranteeSchema(const Ref<IStorage>& storage) = 0;
  // <baseClass>$V and $F, respectively <baseClass>$A, with every kind; not
  // written.
  virtual Ref<ISchema> DocumentSchema(const Ref<IStorage>& storage, const std::string& baseClass) = 0;
  virtual Ref<ISchema> AccessSchema(const Ref<IStorage>& storage, const std::string& baseClass) = 0;
  // The schema of every system table of `storage`, holding `kinds`; its
  // Write creates the tables ([sdkTable]) or adds their keys and indices
  // or their foreign keys.
  virtual Ref<ISchema> SystemSchema(const Ref<IStorage>& storage, TSet<TSchemaKind> kinds) = 0;

 protected:
  ~IStorageService() = default;
};

// The data-class service of a session. Threads: like IStorageService, one
// call on the calling thread.
class IDataClassService : public virtual IBaseInterface {
 public:
  // Every record of SYS$CLASS (at least ID, BASE, NAME, LABEL, FLAGS).
  virtual Ref<IData> DataClassesRead(const Ref<ITransaction>& transaction, bool allClasses) = 0;
  // A class's record, its texts (streams owned by the caller; layout,
  // script and files may be absent) and its registry entry.
  virtual void DataClassAdd(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                            const Ref<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                            TStream* script, const Ref<IFileTransfer>& fileTransfer) = 0;
  virtual void DataClassEdit(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                             const std::string& dataClassVersionID, const Ref<IParameters>& attributes,
                             TStream* definition, TStream* attributesLayout, TStream* script,
                             const Ref<IFileTransfer>& fileTransfer) = 0;
  virtual void DataClassDelete(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                               const std::string& dataClassName) = 0;
  // The stored definition, layout and script per class ID: of `dataClass`
  // only when given, of classes changed after `modifiedAfter` unless 0.
  virtual Ref<IClassMetadatas> DataClassGetMetadata(const Ref<ITransaction>& transaction,
                                                    const Ref<IDataClass>& dataClass, TDateTime modifiedAfter) = 0;
  virtual void DataClassSetMetadata(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    const std::string& definition, const std::string& attributesLayout,
                                    const std::string& script) = 0;
  virtual void DataClassSaveScript(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                   TStream* script) = 0;
  // The stored dependencies of the class on the given side (at least
  // REF_CLASS_NAME, FIELD_NAME, REF_FIELD_NAME, REF_TYPE).
  virtual Ref<IData> DataClassDependencysRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                              TDataClassTypes::DependencyRelation relation) = 0;
  virtual void DataClassDependencyEdit(const Ref<ITransaction>& transaction, const std::string& label,
                                       const std::string& jsName, const Ref<IDataClass>& dataClass,
                                       const std::string& fieldName, const Ref<IDataClass>& refDataClass,
                                       const std::string& refFieldName, TDataClassTypes::DependencyType type,
                                       TDataClassTypes::DependencyRelation relation, int32_t position) = 0;

 protected:
  ~IDataClassService() = default;
};

// The record service of a session: reads (and writes) the records of data
// classes through the caller's server transaction. Threads: one call on the
// calling thread; a service object is never shared.
class IDataService : public virtual IBaseInterface {
 public:
  // One record set per storage read, each with its storage's name as its
  // source: the class's primary storage and, with `searchArchive`, its
  // archive storages of type "A"; else `storage` (one of the class's
  // working or archive storages) or the primary storage. At most
  // `maxRecordCount` rows per storage when it is 1 or more.
  virtual std::vector<Ref<IData>> RecordsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                              const Ref<IStorage>& storage, bool searchArchive,
                                              const Ref<ICondition>& condition, const Ref<ISorting>& sorting,
                                              int32_t maxRecordCount, bool checkSecurity) = 0;
  // The record set of the record with that ID (no rows when there is none)
  // from `storage`, or from the primary storage when it is empty.
  virtual Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                const Ref<IStorage>& storage, const std::string& id) = 0;
  // Finds the record's class from SYS$DATA of `storage` and sets
  // `dataClass` to it; empty (and `dataClass` empty) when the storage has
  // no such record or its class is not registered.
  virtual Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IStorage>& storage,
                                const std::string& id, Ref<IDataClass>& dataClass) = 0;
  // From the primary storage and, with `searchArchive`, the archive
  // storages: the first record set that holds the record, else the first.
  virtual Ref<IData> RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                bool searchArchive, const std::string& id) = 0;
  virtual void RecordAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                         const std::string& id, const Ref<IParameters>& attributes) = 0;
  virtual void RecordEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                          const std::string& id, const Ref<IParameters>& attributes) = 0;
  virtual void RecordDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const std::string& id) = 0;
  virtual void RecordReplace(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                             const std::string& id, const std::string& newID, bool takeOver) = 0;
  virtual void RecordMarkAsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                const std::string& id, TDateTime accessDate) = 0;
  virtual void RecordFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                              const std::string& id) = 0;

 protected:
  ~IDataService() = default;
};

// The server side of the data-class registry. Threads: every call may run at
// once from any thread; Add, Edit, Delete and Init take the registry's write
// lock, so lookups never see a half-loaded class.
class IServerDataClasses : public virtual IDataClasses {
 public:
  // `definition` (may be null) is read from its start.
  virtual Ref<IDataClass> Add(const std::string& id, const std::string& baseName, const std::string& name,
                              const std::string& label, int32_t flags, TStream* definition) = 0;
  // A class object as Add makes it, registered nowhere (index -1): a change
  // that is not committed yet works with it, and Register publishes it.
  virtual Ref<IDataClass> Create(const std::string& id, const std::string& baseName, const std::string& name,
                                 const std::string& label, int32_t flags, TStream* definition) = 0;
  // Appends a class that Create made, its base class looked up again.
  virtual void Register(const Ref<IDataClass>& dataClass) = 0;
  // Empty when no class has that identifier.
  virtual Ref<IDataClass> Edit(const std::string& id, const std::string& baseName, const std::string& name,
                               const std::string& label, int32_t flags, TStream* definition) = 0;
  virtual void Delete(const std::string& id) = 0;
  // Loads the classes of SYS$CLASS through the root session.
  virtual void Init() = 0;

 protected:
  ~IServerDataClasses() = default;
};

// The document service of a session: versioned documents of document
// classes with their version and file rows, through the caller's server
// transaction. Threads: one call on the calling thread; a service object is
// never shared.
class IDocumentService : public virtual IBaseInterface {
 public:
  virtual void DocumentAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                           const std::string& id, const Ref<IParameters>& attributes,
                           const Ref<IFileTransfer>& fileTransfer, bool checkIn) = 0;
  virtual void DocumentEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const std::string& id, const std::string& versionID, const Ref<IParameters>& attributes,
                            const Ref<IFileTransfer>& fileTransfer, bool checkIn) = 0;
  virtual void DocumentDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                              const std::string& id) = 0;
  // Makes the working version `versionID` the current version, numbered
  // `versionMajor`.`versionMinor`; only the holder of the check-out may.
  virtual void DocumentCheckIn(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                               const std::string& id, const std::string& versionID, int32_t versionMajor,
                               int32_t versionMinor, const std::string& versionComment) = 0;
  // Opens the working version `workingVersionID` beside the current version
  // `versionID` the caller holds. Nil when the check-out is in place; the
  // document's current record when the caller's versions do not match.
  // `displayLabel` is not used.
  virtual Ref<IData> DocumentCheckOut(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const std::string& id, const std::string& versionID,
                                      const std::string& workingVersionID, const std::string& displayLabel) = 0;
  // Throws the working version away; any user who may change the document
  // may.
  virtual void DocumentUndoCheckOut(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    const std::string& id, const std::string& workingVersionID) = 0;
  virtual void DocumentFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                const std::string& id, const std::vector<std::string>& versionIDs) = 0;
  virtual void DocumentPack(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const std::string& id, const std::vector<std::string>& versionIDs) = 0;
  virtual std::vector<Ref<IData>> DocumentVersionsRead(const Ref<ITransaction>& transaction,
                                                       const Ref<IDataClass>& dataClass,
                                                       const Ref<IStorage>& storage, const std::string& id) = 0;
  virtual Ref<IData> FilesRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                               const Ref<IStorage>& storage, const std::string& versionID) = 0;
  virtual Ref<IData> FileVersionsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const Ref<IStorage>& storage, const std::string& fileID) = 0;
  virtual void FileRetrieve(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const Ref<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                            bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                            TDocumentFileFlags& fileFlags) = 0;

 protected:
  ~IDocumentService() = default;
};
// The services whose operations come with their own units. Threads: a
// service object serves one call of one session on the calling thread.
// Number generators: the rows of SYS$GENERATOR with a sequence of the same
// name each in the system storage (Server.Service.Generator.h).
class IGeneratorService : public virtual IBaseInterface {
 public:
  virtual Ref<IData> GeneratorsRead() = 0;
  virtual void GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                            int32_t increment) = 0;
  virtual void GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                             int32_t increment, bool forceUpdate) = 0;
  virtual void GeneratorDelete(const std::string& id, const std::string& name) = 0;
  virtual Variant GeneratorNextValue(const std::string& name) = 0;

 protected:
  ~IGeneratorService() = default;
};
// Remarks of records: rows of SYS$NOTE, through the caller's transaction
// (Server.Service.Remark.h).
class IRemarkService : public virtual IBaseInterface {
 public:
  virtual Ref<IData> RemarksRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                 const Ref<IStorage>& storage, const std::string& recordID) = 0;
  virtual void RemarkAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                         const std::string& recordID, TDateTime date, const std::string& remarkText) = 0;
  virtual void RemarkDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const std::string& recordID, TDateTime date) = 0;

 protected:
  ~IRemarkService() = default;
};
// Users and groups (grantees), their memberships, passwords and language,
// kept in the system storage and repeated in every storage that replicates
// grantees. IDs are 32 hexadecimal digits; passwords arrive in the
// CryptPassword form. Threads: a service object serves one call.
class IGranteeService : public virtual IBaseInterface {
 public:
  // Every grantee (or those of one type) with its own ACL row, by name; PWD
  // reads "******".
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
  // The members of a group; the second text is not used.
  virtual Ref<IData> GranteeMembersRead(const std::string& granteeID, const std::string& unused) = 0;
  // The groups of a grantee, or with a distinguished name those the
  // directory-services storage names for it.
  virtual Ref<IData> GranteeMemberOfRead(const std::string& granteeID, const std::string& distinguishedName) = 0;
  virtual void GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) = 0;
  virtual void GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) = 0;
  virtual void GranteeChangePassword(const std::string& id, const std::string& password,
                                     const std::string& oldPassword) = 0;
  virtual void GranteeResetPassword(const std::string& id, const std::string& password) = 0;
  virtual void GranteeChangeLanguage(const std::string& id, const std::string& language) = 0;
  // Whether the login name and password (CryptPassword form) belong to an
  // enabled grantee: its record set (PWD masked) and its groups, the
  // built-in record alone for "anonymous", or no record set at all.
  // Directory users are provisioned and their directory groups brought in
  // line on the way. Raises for an empty or over-long name and for storage
  // failures.
  virtual std::vector<Ref<IData>> GranteeLogin(const std::string& userName, const std::string& password) = 0;

 protected:
  ~IGranteeService() = default;
};
// Saved searches: records of SYS$SEARCH with their definition in
// SYS$BINARIES (Server.Service.Search.h).
class ISearchService : public virtual IBaseInterface {
 public:
  virtual Ref<IData> SearchesRead(const std::string& granteeID) = 0;
  virtual void SearchAdd(const std::string& searchID, const Ref<IParameters>& attributes, TStream* queries) = 0;
  virtual void SearchEdit(const std::string& searchID, const Ref<IParameters>& attributes, TStream* queries) = 0;
  virtual void SearchDelete(const std::string& searchID) = 0;
  virtual void SearchGetDefinition(const std::string& searchID, TStream* queries) = 0;
  virtual void SearchSetDefinition(const std::string& searchID, TStream* queries) = 0;

 protected:
  ~ISearchService() = default;
};
// Access-control lists of records and classes, and the questions asked of
// them. Threads: a service object serves one call.
class ISecurityManagementService : public virtual IBaseInterface {
 public:
  // Replace the object's ACL text and its access index on every working
  // storage of the class, in one level of `transaction`.
  virtual void RightsOnObjectGrant(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                   const std::string& objectID, const std::string& granteeID,
                                   const std::string& acl) = 0;
  virtual void RightsOnObjectRevoke(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    const std::string& objectID, const std::string& granteeID,
                                    const std::string& acl) = 0;
  // The grantee's effective right codes on the object; empty without ACL.
  virtual std::string RightsOnObjectRead(const Ref<ITransaction>& transaction, const Ref<IGrantee>& grantee,
                                         const std::vector<std::string>& memberOfNames,
                                         const Ref<IDataClass>& dataClass, const std::string& objectID) = 0;
  virtual bool CheckRight(const Ref<ITransaction>& transaction, const Ref<IGrantee>& grantee,
                          const std::vector<std::string>& memberOfNames, const Ref<IDataClass>& dataClass,
                          const std::string& objectID, const std::string& right) = 0;
  virtual bool CheckAccessRight(const Ref<ITransaction>& transaction, const Ref<IGrantee>& grantee,
                                const std::vector<std::string>& memberOfIDs, const Ref<IDataClass>& dataClass,
                                const std::string& objectID) = 0;

 protected:
  ~ISecurityManagementService() = default;
};
// Change tracking of grantees; no factory supplies one.
class ITrackChangeService : public virtual IBaseInterface {
 public:
  virtual void TrackGranteeStart(const std::string& granteeID) = 0;
  virtual void TrackGranteeStop(const std::string& granteeID) = 0;
  virtual void TrackChanges() = 0;
  virtual bool GetRunning() = 0;

 protected:
  ~ITrackChangeService() = default;
};
class ISystemStatisticsService : public virtual IBaseInterface {
 public:
  // One entry per live, logged-in session of the server's session list, in
  // list order; a new list the caller owns. Lists every user's address and
  // computer: callers must restrict it to administrators.
  virtual Ref<ILoggedUsers> GetLoggedUsers() = 0;

 protected:
  ~ISystemStatisticsService() = default;
};
// The change log. Threads: a service object serves one call; LogChanges
// runs at once on any number of service objects.
class ILogService : public virtual IBaseInterface {
 public:
  // Writes the change's row into the table of the class's log class, in a
  // storage transaction of its own, and now and then starts a clean-up of
  // that table. No class, no log class or no storage: nothing happens. A
  // failing insert raises the storage's error unchanged.
  virtual void LogChanges(const Ref<IDataClass>& dataClass, const std::string& recordID, const std::string& action,
                          const Ref<ILogAttributes>& entry) = 0;

 protected:
  ~ILogService() = default;
};
class ILockService;
class ISettingsService;

// The getters of a session's service factory. Most make a new service bound
// to the server and the session on every call; LockService and
// SettingsService hand out the server's single objects (null before its
// start and after its stop); TrackChangeService is null. Threads: every
// call may run at once.
class IServiceCreatorNew : public virtual IBaseInterface {
 public:
  virtual Ref<IDocumentService> DocumentService() = 0;
  virtual Ref<IDataService> DataService() = 0;
  virtual Ref<IDataClassService> DataClassService() = 0;
  virtual Ref<IGeneratorService> GeneratorService() = 0;
  virtual Ref<ILockService> LockService() = 0;
  virtual Ref<IStorageService> StorageService() = 0;
  virtual Ref<IRemarkService> RemarkService() = 0;
  virtual Ref<IGranteeService> GranteeService() = 0;
  virtual Ref<ISearchService> SearchService() = 0;
  virtual Ref<ISecurityManagementService> SecurityManagementService() = 0;
  virtual Ref<ITrackChangeService> TrackChangeService() = 0;
  virtual Ref<ISystemStatisticsService> SystemStatisticsService() = 0;
  virtual Ref<ILogService> LogService() = 0;
  virtual Ref<ISettingsService> SettingsService() = 0;

 protected:
  ~IServiceCreatorNew() = default;
};

// A session's service factory. Threads: every call may run at once.
class IServiceCreator : public virtual IBaseInterface {
 public:
  virtual Ref<IServiceCreatorNew> New() = 0;

 protected:
  ~IServiceCreator() = default;
};

class IServerSession;

// The server's one table of record edit locks, kept in memory. Record IDs
// are compared ignoring ASCII case; a lock expires 15 minutes after it was
// taken or last refreshed. Threads: every call may run at once from any
// connection thread (the service's own reader/writer lock).
class ILockService : public virtual IBaseInterface {
 public:
  // All or nothing. Purges expired locks first. When any requested record is
  // held by another session or another user (names compared exactly), each
  // such item is overwritten with the holder's lock and status "locked",
  // nothing is locked and false is returned. Otherwise every item is locked
  // or refreshed for the caller, `lockInfos` is emptied and true returned.
  virtual bool RecordsLock(int64_t sessionID, const std::string& sessionUser, const std::string& computer,
                           const std::string& ipAddress, const Ref<IRecordLockInfos>& lockInfos) = 0;
  // Purges expired locks first. Unless `force`, the first item held by
  // another session or user is overwritten with the holder's lock and status
  // "locked" and false is returned, releasing nothing. Otherwise the locks of
  // every item are removed, `lockInfos` is emptied and true returned.
  virtual bool RecordsUnlock(int64_t sessionID, const std::string& sessionUser, bool force,
                             const Ref<IRecordLockInfos>& lockInfos) = 0;
  // The three below remove whatever session holds the lock: they are for the
  // server itself and administrators, never a client's own unlock.
  virtual void RecordUnlock(const std::string& id) = 0;
  virtual void SessionUnlock(int64_t sessionID) = 0;
  // User names ignoring case.
  virtual void GranteeUnlock(const std::string& granteeName) = 0;
  // True while the record's lock is younger than 15 minutes.
  virtual bool IsLocked(const std::string& id) = 0;
  // New lists of copies, expired locks not purged yet included; the caller
  // owns them. The second keeps the locks of one user (ignoring case).
  virtual Ref<IRecordLockInfos> GetLockedRecords() = 0;
  virtual Ref<IRecordLockInfos> GetLockedRecords(const std::string& granteeName) = 0;

 protected:
  ~ILockService() = default;
};

// The server-wide settings: the NAME/VAL rows of SYS$META in the system
// storage. Threads: every call may run at once from any connection thread;
// changes are serialised, and a read never sees a half-done change.
class ISettingsService : public virtual IBaseInterface {
 public:
  // Every row and column of SYS$META, cached until the next change. The
  // record set is shared: callers must not change it.
  virtual Ref<IData> SettingsRead() = 0;
  // Replaces the row of that name (or adds it) in one transaction, rolled
  // back on failure. The rows "id" and "version" (any letter case) are
  // refused with "You cannot change readonly settings.".
  virtual void SettingsUpdate(const std::string& name, const std::string& value) = 0;
  // Removes the row of that name; no row is no error. "id" and "version"
  // (any letter case) are refused with "You cannot delete readonly
  // settings.".
  virtual void SettingsDelete(const std::string& name) = 0;

 protected:
  ~ISettingsService() = default;
};
class IArchivalService : public virtual IBaseInterface {
 protected:
  ~IArchivalService() = default;
};

// The list of live sessions. Threads: none of the calls takes the list's
// lock; callers hold it (Lock(true) to read, Lock(false) to change), and it
// is not re-entrant.
class IServerSessions : public virtual IBaseInterface {
 public:
  virtual void Lock(bool read) = 0;
  virtual void Unlock(bool read) = 0;
  // A new session with that id, bound to the server and appended.
  virtual Ref<IServerSession> Add(int64_t id) = 0;
  virtual void Delete(int64_t id) = 0;
  // Removes that one session: the sessions of one connection share its id.
  virtual void DeleteSession(const Ref<IServerSession>& session) = 0;
  // Removes, from the last to the first, every session that has expired.
  virtual void DeleteExpired() = 0;
  virtual int32_t Count() = 0;
  virtual Ref<IServerSession> Get(int32_t index) = 0;

 protected:
  ~IServerSessions() = default;
};

// The server object. Threads: the getters may run at once from any thread,
// also during a start or stop: each answers what the start set up, or empty
// before the first start and after a stop; what a caller got stays alive as
// long as it holds it. Start and Stop are serialised with each other.
// AcquireSession, ReleaseSession, LoadBalancingRedirect and
// ProcessServerMessage may run at once from any thread; the message routing
// hands messages to the sessions outside the session list's lock.
class IkzServer : public virtual IBaseInterface {
 public:
  // The storage registry.
  virtual Ref<IServerStorages> GetStorages() = 0;
  virtual Ref<IkzServerConfiguration> GetConfiguration() = 0;
  // The root session, for the server's own work.
  virtual Ref<IServerSession> GetSession() = 0;
  // The system storage kept from AddSystemStorage.
  virtual Ref<IStorage> GetSystemStorage() = 0;
  // The data-class registry; empty for a server object without one.
  virtual Ref<IServerDataClasses> GetDataClasses() = 0;

  virtual Ref<IServerSessions> GetSessions() = 0;
  // The system id (32 hexadecimal digits) and version from SYS$META.
  virtual std::string GetSystemId() = 0;
  virtual void SetSystemId(const std::string& value) = 0;
  // The configured system name.
  virtual std::string GetSystemName() = 0;
  virtual void SetSystemName(const std::string& value) = 0;
  virtual std::string GetSystemVersion() = 0;
  virtual void SetSystemVersion(const std::string& value) = 0;
  // Selects the configuration file.
  virtual std::string GetInstanceName() = 0;
  virtual void SetInstanceName(const std::string& value) = 0;
  // A new list of the registry's storages with these names (ignoring ASCII
  // case), in the order given; names without a storage are skipped.
  virtual Ref<IStorages> GetStoragesByNames(const std::vector<std::string>& names) = 0;
  // The storage named "DS"; empty when there is none.
  virtual Ref<IStorage> GetDirectoryServicesStorage() = 0;
  virtual Ref<ILockService> GetLockService() = 0;
  virtual Ref<ISettingsService> GetSettingsService() = 0;
  // The live session of this login (session id, and user name and computer
  // UID ignoring ASCII case), made when there is none, with one login more
  // counted on it; expired sessions are dropped first. `computerName` is not
  // used. Raises when the server has no session list.
  virtual Ref<IServerSession> AcquireSession(int64_t sessionID, const std::string& granteeName,
                                             const std::string& computerName, const std::string& computerUID) = 0;
  // Counts one login less and drops the session from the list at 0; an
  // empty session does nothing.
  virtual void ReleaseSession(const Ref<IServerSession>& session) = 0;
  // The worker node the next redirected login goes to (the fewest redirects
  // so far, the earliest among equals), counted on it; empty without nodes.
  virtual std::string LoadBalancingRedirect() = 0;
  // Routes one message: delivered to the matching sessions of this node but
  // the caller's (session -1 and empty texts match all) and sent down to the
  // worker nodes on the shared pool, or, on a worker node for a message that
  // starts here, sent up to the main node on this thread. Failures of node
  // links are logged, never raised; failures of the local delivery are
  // raised.
  virtual void ProcessServerMessage(const Ref<IServerSession>& caller, int64_t sessionID,
                                    const std::string& granteeName, const std::string& computer,
                                    const Ref<IServerMessage>& message, bool propagated) = 0;
  // Stops what runs, reads the configuration and sets everything up again;
  // raises what the start raises.
  virtual void Start() = 0;
  // Any number of times; returns at once when nothing runs.
  virtual void Stop() = 0;
  virtual bool IsStarted() = 0;
  // The millisecond tick count (32 bits, wrapping) of the last completed
  // start.
  virtual uint32_t StartedAt() = 0;
  // The instance name is "embedded" in any letter case.
  virtual bool IsEmbedded() = 0;
  // Cuts the running scheduler loop's wait short, so that it reads its
  // table at once; returns at once, and does nothing while no loop runs.
  virtual void ForceSchedulerCheck() = 0;

 protected:
  ~IkzServer() = default;
};

// One unit of work of a session over any number of storages. Threads: used
// by one thread at a time, never at once (its steps over several storages
// run on the shared pool while that thread waits). It refers to its session
// weakly: once the session has gone, new work raises.
class ITransaction : public virtual IBaseInterface {
 public:
  // 0 until the first start.
  virtual int64_t ID() = 0;
  // The ID in decimal.
  virtual std::string Name() = 0;
  virtual bool InTransaction() = 0;
  virtual void Start() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // A query on this transaction with no storages, no table, security on.
  virtual Ref<IQuery> Query() = 0;
  virtual Ref<IQuery> Query(const std::vector<Ref<IStorage>>& storages, std::string_view table,
                            std::string_view alias, bool checkSecurity) = 0;
  virtual Ref<IQuery> Query(const std::vector<Ref<IStorage>>& storages, const Ref<IDataClass>& dataClass,
                            std::string_view alias, bool checkSecurity) = 0;
  // Runs on every given storage; the record sets are merged in storage
  // order, or nil when none gave one.
  virtual Ref<IData> ExecuteProcedure(const std::vector<Ref<IStorage>>& storages, std::string_view procedure,
                                      const Ref<IParameters>& params) = 0;
  virtual Ref<IData> ExecuteProcedure(const std::vector<Ref<IStorage>>& storages, std::string_view procedure,
                                      const std::vector<TParameterRec>& params) = 0;
  virtual Ref<IData> ExecuteSQL(const std::vector<Ref<IStorage>>& storages, std::string_view sql,
                                const Ref<IParameters>& params) = 0;
  virtual Ref<IData> ExecuteSQL(const std::vector<Ref<IStorage>>& storages, std::string_view sql,
                                const std::vector<TParameterRec>& params) = 0;
  // A schema of the class in the storage whose Read, Write and DDL work on
  // the storage's database, each step through a driver transaction of its
  // own, outside this transaction.
  virtual Ref<ISchema> Schema(const Ref<IStorage>& storage, const Ref<IDataClass>& dataClass) = 0;
  // Work that must follow the commit of what the transaction wrote, such as
  // removing contents that its rows no longer refer to: `action` runs once,
  // after the outermost level has committed on every storage, in the order
  // the actions were added. A rollback of the transaction, or a commit that
  // fails, drops the actions without running them. An action's failure is
  // written to the transaction's log and never raised; the actions after it
  // still run. Outside a started transaction the action runs at once.
  virtual void AfterCommit(std::function<void()> action) = 0;

 protected:
  ~ITransaction() = default;
};

// A session's explicitly started transactions. Threads: every call may run
// at once from any thread (own reader/writer lock).
class ITransactions : public virtual IBaseInterface {
 public:
  virtual int32_t Count() = 0;
  virtual Ref<ITransaction> Get(int32_t index) = 0;
  // The first with that ID; empty when none.
  virtual Ref<ITransaction> GetByID(int64_t id) = 0;
  virtual void Append(const Ref<ITransaction>& transaction) = 0;
  // The position it had, or -1 when it was not in the list.
  virtual int32_t Remove(const Ref<ITransaction>& transaction) = 0;

 protected:
  ~ITransactions() = default;
};

// The server side of a session: ISession's operations, then what the
// server's own parts use. Threads: as ISession; the server's own threads may
// call GetLog and Transactions at the same time as a request. Owns its
// transaction list, so a session that goes without a logout frees its open
// transactions.
class IServerSession : public virtual ISession {
 public:
  // The session's explicitly started transactions (in ISession's order
  // these two follow Grantee).
  virtual Ref<ITransactions> Transactions() = 0;
  // A new server transaction of this session with the session's log on each
  // call; not in the session's list until it is started explicitly.
  virtual Ref<ITransaction> AcquireTransaction() = 0;

  virtual Ref<IServiceCreator> Service() = 0;
  // How many connections hold the session; changed only under the session
  // list's write lock.
  virtual int32_t GetGranteesReferenceCount() = 0;
  virtual void SetGranteesReferenceCount(int32_t value) = 0;
  virtual bool GetEnableSecurity() = 0;
  virtual void SetEnableSecurity(bool value) = 0;
  // The session's log, where its transactions write their SQL log.
  virtual Ref<ILog> GetLog() = 0;
  virtual int64_t GetBytesReceived() = 0;
  virtual int64_t GetBytesSent() = 0;
  // Minutes of inactivity after which the session expires.
  virtual int32_t GetTimeout() = 0;
  virtual void SetTimeout(int32_t value) = 0;
  virtual std::string GetIPAddress() = 0;
  virtual void SetIPAddress(const std::string& value) = 0;
  // The current UTC time lies strictly after the last request plus the
  // time-out.
  virtual bool Expired() = 0;
  virtual void IncBytesSent(int64_t bytesSent) = 0;
  virtual void IncBytesReceived(int64_t bytesReceived) = 0;
  virtual TWebRetrieveResult WebRetrieve(const Ref<ITransaction>& transaction, const std::string& appName,
                                         const std::string& fileName, bool checkRights, std::string& appID,
                                         std::string& filePath) = 0;
  // Raise EAccessDenied when the grantee lacks the right; pass at once with
  // security off and for administrators.
  virtual void CheckAccessRight(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                const std::string& objectID) = 0;
  virtual void CheckRight(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                          const std::string& objectID, const std::string& right, bool ignoreUnknownRights) = 0;
  virtual void CheckAnyRight(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                             const std::string& objectID, const std::vector<std::string>& rights,
                             bool ignoreUnknownRights) = 0;
  // A subscriber for server messages (a connection); one entry per
  // subscriber. Subscribers without IOnServerMessage stay and are skipped.
  virtual void Subscribe(const Ref<IInterface>& subscriber) = 0;
  virtual void Unsubscribe(const Ref<IInterface>& subscriber) = 0;
  // Delivers to every subscriber under the session's read lock; a raising
  // subscriber's exception reaches the caller, later ones are not called.
  virtual void DispatchServerMessage(const Ref<IServerMessage>& message) = 0;

 protected:
  ~IServerSession() = default;
};

}  // namespace kz
