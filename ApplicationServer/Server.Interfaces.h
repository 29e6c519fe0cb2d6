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

#include "Common.ClassDefinition.h"
#include "Common.Classes.h"
#include "Common.Data.h"
#include "Common.Interfaces.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Query.Interfaces.h"
#include "Common.Types.h"
#include "Common.Variant.h"
#include "Server.Storage.DataDriver.h"

namespace kz {

class IServerStorages;
class ITransaction;
class ITransactions;

// A data storage with its pool of driver instances.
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

 protected:
  ~IServerDataStorage() = default;
};

// A file storage with its file drivers.
class IServerFileStorage : public virtual IFileStorage {
 public:
  virtual void LoadDrivers() = 0;
  virtual bool Loaded() = 0;

 protected:
  ~IServerFileStorage() = default;
};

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
// decrypted. Plain reads.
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

 protected:
  ~IkzServerConfiguration() = default;
};

// The storage service of a session.
class IStorageService : public virtual IBaseInterface {
 public:
  // Every row and column of SYS$STORAGE, read from the system storage.
  virtual Ref<IData> StoragesRead() = 0;
  // SYS$STORAGE inner-joined with SYS$CLASS_STORAGE: one row per attachment
  // of a storage to a class, the storage's columns and the class's CLS.
  virtual Ref<IData> DataClassStoragesRead() = 0;

 protected:
  ~IStorageService() = default;
};

// The data-class service of a session.
class IDataClassService : public virtual IBaseInterface {
 public:
  // Every record of SYS$CLASS (at least ID, BASE, NAME, LABEL, FLAGS).
  virtual Ref<IData> DataClassesRead(const Ref<ITransaction>& transaction, bool flag) = 0;
  // The stored dependencies of the class on the given side (at least
  // REF_CLASS_NAME, FIELD_NAME, REF_FIELD_NAME, REF_TYPE).
  virtual Ref<IData> DataClassDependencysRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                              TDataClassTypes::DependencyRelation relation) = 0;

 protected:
  ~IDataClassService() = default;
};

// The server side of the data-class registry. Thread-safe.
class IServerDataClasses : public virtual IDataClasses {
 public:
  // `definition` (may be null) is read from its start.
  virtual Ref<IDataClass> Add(const std::string& id, const std::string& baseName, const std::string& name,
                              const std::string& label, int32_t flags, TStream* definition) = 0;
  // Empty when no class has that identifier.
  virtual Ref<IDataClass> Edit(const std::string& id, const std::string& baseName, const std::string& name,
                               const std::string& label, int32_t flags, TStream* definition) = 0;
  virtual void Delete(const std::string& id) = 0;
  // Loads the classes of SYS$CLASS through the root session.
  virtual void Init() = 0;

 protected:
  ~IServerDataClasses() = default;
};

// Makes new service objects bound to the server and one session.
class IServiceCreatorNew : public virtual IBaseInterface {
 public:
  virtual Ref<IStorageService> StorageService() = 0;
  virtual Ref<IDataClassService> DataClassService() = 0;

 protected:
  ~IServiceCreatorNew() = default;
};

// A session's service factory.
class IServiceCreator : public virtual IBaseInterface {
 public:
  virtual Ref<IServiceCreatorNew> New() = 0;

 protected:
  ~IServiceCreator() = default;
};

class IServerSession;

// The server object as the storages, data classes and transactions use it.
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
  virtual Ref<IServerDataClasses> GetDataClasses() { return nullptr; }

 protected:
  ~IkzServer() = default;
};

// One unit of work of a session over any number of storages. Used by one
// thread at a time.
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

 protected:
  ~ITransaction() = default;
};

// A session's explicitly started transactions. Thread-safe.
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

// The server side of a session.
class IServerSession : public virtual ISession {
 public:
  // A new server transaction of this session with the session's log; not in
  // the session's list until it is started explicitly.
  virtual Ref<ITransaction> AcquireTransaction() = 0;
  virtual Ref<ITransactions> Transactions() = 0;
  // The session's log, where its transactions write their SQL log.
  virtual Ref<ILog> GetLog() = 0;
  virtual Ref<IServiceCreator> Service() = 0;
  // Checks the session's access to the class, then returns its stored
  // metadata changed since `since` (0 for all). The default has no
  // metadata store and answers an empty reference.
  virtual Ref<IClassMetadatas> DataClassGetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>&, TDateTime) {
    return nullptr;
  }

 protected:
  ~IServerSession() = default;
};

}  // namespace kz
