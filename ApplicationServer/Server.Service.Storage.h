// The storage service: the schemas of the companion tables (versions,
// files, read marks) and of the grantee tables, the copy of the grantees
// into a replicating storage, and the reads of the storage rows and class
// attachments, and the verification and rebuild of a class's tables in a
// storage. Operations not built yet raise EServerError "<op> is not
// available in this server.".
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
  Ref<IData> StoragesRead() override;
  Ref<IData> StoragesRead(const std::string& dataClassID) override;
  Ref<IData> DataClassStoragesRead() override;

  void StorageAdd(const std::string& id, const std::string& storageType, const std::string& name,
                  const std::string& displayLabel, const std::string& descripiton, bool replicateGrantees,
                  bool readonly, const std::string& options, const std::string& dataStorageName,
                  const std::string& dataStorageHostName, const std::string& dataStorageUserName,
                  const std::string& dataStoragePassword, const std::string& dataStorageCharset, bool dataStorageUTC,
                  const std::string& dataStorageDriver, int32_t dataStoragePoolSize, const std::string& fileStorageName,
                  const std::string& fileStorageHostName, const std::string& fileStorageUserName,
                  const std::string& fileStoragePassword, const std::string& fileStorageDriver,
                  int32_t fileStoragePoolSize) override;
  void StorageEdit(const std::string& id, const std::string& storageType, const std::string& name,
                   const std::string& displayLabel, const std::string& descripiton, bool replicateGrantees,
                   bool readonly, const std::string& options, const std::string& dataStorageName,
                   const std::string& dataStorageHostName, const std::string& dataStorageUserName,
                   const std::string& dataStoragePassword, const std::string& dataStorageCharset, bool dataStorageUTC,
                   const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                   const std::string& fileStorageName, const std::string& fileStorageHostName,
                   const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                   const std::string& fileStorageDriver, int32_t fileStoragePoolSize) override;
  void StorageDelete(const std::string& id) override;
  bool StorageTestFileStorageConnection(const std::string& storageID) override;
  bool StorageTestDataStorageConnection(const std::string& storageID) override;
  bool StorageBackupDataStorage(const std::string& id, const std::string& path) override;
  bool StorageBackupFileStorage(const std::string& id, const std::string& path) override;
  Ref<ISchemaVerifies> DataClassStorageAttach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                              bool createSchema, bool active, TArrayString* messages) override;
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

 protected:
  // The class name of the running service object, for its errors.
  std::string ServiceClassName() const;
  // Whether `storage` holds a table of that name.
  bool TableExists(const Ref<IStorage>& storage, const std::string& table);
  // The verification itself (ISchema::Verify); a seam for tests.
  virtual Ref<ISchemaVerifies> RunVerification(const Ref<ISchema>& schema);

 private:
  // One schema step of a rebuild on a freshly read schema: false, with the
  // message appended, when the storage cannot do schemas.
  bool SchemaStep(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage, TArrayString* messages,
                  const std::function<void(const Ref<ISchema>&)>& prepare);

  TClock fClock = SystemClock();
  std::string fExportHome;
  std::function<void()> fAfterDrop;
};

}  // namespace kz
