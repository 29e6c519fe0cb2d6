// The storage service: the storage rows and the registry built from them,
// the attachments of classes to storages with their tables, the schemas of
// the companion tables (versions, files, read marks) and of the grantee
// tables, the copy of the grantees into a replicating storage, and the
// verification and rebuild of a class's tables in a storage.
//
// Members live in Server.Service.Storage.cpp (reads, verification, rebuild,
// schemas), Server.Service.Storage.Admin.cpp (adding, editing, deleting and
// testing storages) and Server.Service.Storage.Attach.cpp (attachments).
//
// Transactions: the service takes none from its caller; every statement,
// read and schema runs in a transaction newly acquired from the session.
// Definition files are read from the application directory, every call
// anew.
//
// Threads: a service object serves one call on the caller's thread; it
// keeps nothing between calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Common.Clock.h"
#include "Common.Query.Schema.h"
#include "Server.Interfaces.h"
#include "Server.Service.h"

namespace kz {

class TStorageService : public TBaseService, public IStorageService {
 public:
  TStorageService(const Ref<IkzServer>& server, const Ref<IServerSession>& session);

  // Reads of the system storage's SYS$STORAGE (and SYS$CLASS_STORAGE).
  // DSPWD and FSPWD read "******" unless the session is the server's root
  // session or its grantee is an administrator.
  Ref<IData> StoragesRead() override;
  Ref<IData> StoragesRead(const std::string& dataClassID) override;
  Ref<IData> DataClassStoragesRead() override;

  // Add and edit check their arguments before anything is written: driver
  // names must be plain file names, the storage name must be usable as a
  // folder name, pool sizes lie in 1..kMaxPoolSize and a non-empty password
  // must decrypt with the server's key. Storages that hold the system's own
  // data (the system storage, "DS", a storage replicating grantees) are
  // administered by administrators only. Each statement commits on its
  // own; the registry is re-initialised after the row is written, and with
  // `replicateGrantees` the grantee tables are written and the grantees
  // copied into the storage (on every edit with the flag).
  void StorageAdd(const std::string& id, const std::string& storageType, const std::string& name,
                  const std::string& displayLabel, const std::string& descripiton, bool replicateGrantees,
                  bool readonly, const std::string& options, const std::string& dataStorageName,
                  const std::string& dataStorageHostName, const std::string& dataStorageUserName,
                  const std::string& dataStoragePassword, const std::string& dataStorageCharset, bool dataStorageUTC,
                  const std::string& dataStorageDriver, int32_t dataStoragePoolSize, const std::string& fileStorageName,
                  const std::string& fileStorageHostName, const std::string& fileStorageUserName,
                  const std::string& fileStoragePassword, const std::string& fileStorageDriver,
                  int32_t fileStoragePoolSize) override;
  // An ID the registry does not know does nothing. A password of "******"
  // keeps the stored one, as long as the storage's host, database, user and
  // driver stay the same; otherwise it is refused.
  void StorageEdit(const std::string& id, const std::string& storageType, const std::string& name,
                   const std::string& displayLabel, const std::string& descripiton, bool replicateGrantees,
                   bool readonly, const std::string& options, const std::string& dataStorageName,
                   const std::string& dataStorageHostName, const std::string& dataStorageUserName,
                   const std::string& dataStoragePassword, const std::string& dataStorageCharset, bool dataStorageUTC,
                   const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                   const std::string& fileStorageName, const std::string& fileStorageHostName,
                   const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                   const std::string& fileStorageDriver, int32_t fileStoragePoolSize) override;
  // Deletes the row, and only then takes the storage out of the registry:
  // a delete the database refuses (classes still attached) leaves the
  // storage registered and usable.
  void StorageDelete(const std::string& id) override;
  // False for an unknown ID or a storage without a file side. The built-in
  // archive: true when its root folder exists and a probe file can be made
  // and removed there. An external file driver: true when it is loaded.
  bool StorageTestFileStorageConnection(const std::string& storageID) override;
  // False for an unknown ID; otherwise starts and rolls back one driver
  // transaction of the pool (the slot always comes back) and gives true, or
  // raises the driver's error.
  bool StorageTestDataStorageConnection(const std::string& storageID) override;
  // This server makes no backups: both give false.
  bool StorageBackupDataStorage(const std::string& id, const std::string& path) override;
  bool StorageBackupFileStorage(const std::string& id, const std::string& path) override;
  // The attachment operations append to `messages`, when given, what they
  // can go on from: a storage without schema support, a failing schema
  // write or verification, the verification's findings. Alter, drop and
  // both DDL operations check the named fields and indices (and the class
  // name) against the class before any DDL and raise on a bad one.
  // Inserts the attachment row (STATE "-") and appends the storage to the
  // class's archive list for type "A", else its working list; a pair
  // attached already fails on the row's key before the list changes. With
  // `createSchema`: creates the class's tables, its companion tables, and
  // then verifies and records the outcome, which it returns; schema and
  // verification failures become messages.
  Ref<ISchemaVerifies> DataClassStorageAttach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                              bool createSchema, bool active, TArrayString* messages) override;
  // Removes the row and the list entry whatever the table drop did; false,
  // with the error as a message, when the drop failed.
  bool DataClassStorageDetach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage, bool deleteSchema,
                              TArrayString* messages) override;
  Ref<ISchemaVerifies> DataClassStorageCreate(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                              TSchemaKinds createKinds, TArrayString* messages) override;
  std::string DataClassStorageCreateDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                        TSchemaKinds createKinds) override;
  std::string DataClassStorageAlterDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                       TSchemaKinds alterKinds) override;
  void DataClassStorageUpdate(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage, bool active) override;
  Ref<ISchemaVerifies> DataClassSchemaAlter(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                            const TArrayString& fields, const TArrayString& indices,
                                            TArrayString* messages) override;
  Ref<ISchemaVerifies> DataClassSchemaDrop(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                           const TArrayString& fields, const TArrayString& indices,
                                           TArrayString* messages) override;
  // Rebuilds the named fields and indices of the class's table in the
  // storage and returns the verification that follows (with `messages`).
  // Nil, with "Data class %s does not have a storage %s attached!" appended,
  // when the class has no storage of the storage's name. Before any SELECT,
  // file or DDL every name is checked: the class name by the identifier
  // rule, each field by the schema model (its message), each index against
  // the definition ("Index %s does not exist in data class %s").
  // With fields, their values (ID + the fields) are first written to new
  // export files in ExportFolder(), created exclusively (mode 0600), flushed
  // to disk, read back and logged; the files are never deleted or
  // overwritten, and the re-import reads exactly those. Then: drop (fields
  // with their keys, and indices, under the names the storage holds them
  // by), add the fields back, write the values back by ID, add the indices
  // back. A schema step on a storage without schema support appends
  // "Storage does not support schema re-creation." and is skipped. Any
  // other failure is raised; steps done stay done and the files stay.
  Ref<ISchemaVerifies> DataClassSchemaRebuild(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                              const TArrayString& fields, const TArrayString& indices,
                                              TArrayString* messages) override;
  Ref<ISchemaVerifies> DataClassStorageVerify(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) override;
  // Verifies the class's tables in the storage, records the outcome on the
  // class's SYS$CLASS_STORAGE row in the system storage (STATE "V" valid,
  // "O" operational, else "I"; VERIFY the description cut to 512
  // characters) and appends each non-empty finding description to
  // `messages` when given. Nil, recording nothing, when the storage's
  // driver cannot read schemas. A verification that raises becomes one
  // mdvNone finding named after the class with the exception's message,
  // recorded "I": a check that could not run is no pass. A failure to
  // record raises.
  Ref<ISchemaVerifies> DataClassStorageVerify(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                              TArrayString* messages);

  // Test seams of the rebuild: the clock whose UTC time names an export,
  // the folder that holds "DataClassExport/" (ending "/"; the environment's
  // MyDocuments by default), and a hook run right after the drop step.
  void SetClock(TClock clock) { fClock = CompleteClock(std::move(clock)); }
  void SetExportHome(std::string folder) { fExportHome = std::move(folder); }
  void SetAfterDropHook(std::function<void()> hook) { fAfterDrop = std::move(hook); }
  // The export folder: the home folder + "DataClassExport/".
  std::string ExportFolder() const;

  // For a document class none of whose bases is one: creates R$V and R$F
  // (R the root class) where the storage lacks them, then makes every row
  // of the class without a version its own first version (1.0), in one
  // transaction on the storage. A failure is rolled back and raised.
  void DataClassDocumentSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) override;
  // For a monitored class: creates R$A where the storage lacks it.
  void DataClassAccessSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) override;
  Ref<ISchema> GranteeSchema(const Ref<IStorage>& storage) override;
  Ref<ISchema> DocumentSchema(const Ref<IStorage>& storage, const std::string& baseClass) override;
  Ref<ISchema> AccessSchema(const Ref<IStorage>& storage, const std::string& baseClass) override;
  // Every system table of `storage`, in the order its keys need, from the
  // code's columns and the definition files of the application directory;
  // a file that fails fails the call. Unwritten, in a new transaction.
  Ref<ISchema> SystemSchema(const Ref<IStorage>& storage, TSchemaKinds kinds) override;
  // The names of the tables SystemSchema builds, companion tables included.
  static const std::vector<std::string>& SystemTableNames();

  // One table entry of `schema` from the definition file at `path` (".def":
  // a class definition; ".fields": a field list; anything else: nothing,
  // and a logged warning when only the letter case of the extension is
  // off). Every field must pass the field verification, and with
  // sdkIndices every index the index verification, before anything of the
  // file is added. Failures of the file layer and the serializer propagate.
  Ref<ISchemaTable> Schema_AddTable(const Ref<ISchema>& schema, const std::string& name, const std::string& path,
                                    TSchemaKinds kinds);
  // The entries of <baseClass>$V and $F, respectively <baseClass>$A; the
  // storage is not used.
  void InternalDocumentSchema(const Ref<ISchema>& schema, const Ref<IStorage>& storage, const std::string& baseClass,
                              TSchemaKinds kinds);
  void InternalAccessSchema(const Ref<ISchema>& schema, const Ref<IStorage>& storage, const std::string& baseClass,
                            TSchemaKinds kinds);
  // The four grantee tables ("$grantee.def" and PWD for SYS$GRANTEE);
  // nothing with sdkTable when `storage` already has SYS$GRANTEE.
  void InternalGranteeSchema(const Ref<ISchema>& schema, const Ref<IStorage>& storage, TSchemaKinds kinds);
  // Brings the grantees and memberships of `storage` in line with the
  // system storage's, in one transaction (rolled back and raised on any
  // failure): inserts what is missing, updates the copied columns that
  // differ, deletes memberships of source grantees that the source no
  // longer has. Grantees only the replica holds stay.
  void SyncStorageGrantees(const Ref<IStorage>& storage);

 public:
  static constexpr int32_t kMaxPoolSize = 100;

 protected:
  // The rows as the caller may see them: the storage passwords masked for
  // a session that is neither the root session nor an administrator's.
  Ref<IData> WithPasswordsShownToTheCaller(const Ref<IData>& rows);
  bool CallerSeesSecrets();
  // Raises for a caller who is no administrator when the storage holds
  // the system's own data.
  void CheckSystemDataRight(const char* method, const std::string& name, bool holdsSystemData);
  // The grantee tables written into the storage and the grantees copied;
  // nothing for none.
  void ReplicateGranteesInto(const Ref<IStorage>& storage);
  // Records an attach's or a verification's outcome on the attachment row
  // and appends the findings to `messages`; `failed` records "I".
  void RecordVerification(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                          const Ref<ISchemaVerifies>& result, bool failed, TArrayString* messages);
  // The class's name, fields and indices checked as a rebuild checks them;
  // raises EServerError with `method` on the first bad one.
  void CheckSchemaNames(const std::string& method, const Ref<IDataClass>& dataClass, const TArrayString& fields,
                        const TArrayString& indices);

  // The class name of the running service object, for its errors.
  std::string ServiceClassName() const;
  // Whether `storage` holds a table of that name.
  bool TableExists(const Ref<IStorage>& storage, const std::string& table);
  // The verification itself (ISchema::Verify); a seam for tests.
  virtual Ref<ISchemaVerifies> RunVerification(const Ref<ISchema>& schema);

 private:
  // Alter or drop of the named fields and indices of an attached class.
  Ref<ISchemaVerifies> ChangeAttachedSchema(const char* operation, const Ref<IDataClass>& dataClass,
                                            const Ref<IStorage>& storage, const TArrayString& fields,
                                            const TArrayString& indices, TArrayString* messages);
  // One schema step of a rebuild on a freshly read schema: false, with the
  // message appended, when the storage cannot do schemas.
  bool SchemaStep(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage, TArrayString* messages,
                  const std::function<void(const Ref<ISchema>&)>& prepare);

  TClock fClock = SystemClock();
  std::string fExportHome;
  std::function<void()> fAfterDrop;
};

}  // namespace kz
