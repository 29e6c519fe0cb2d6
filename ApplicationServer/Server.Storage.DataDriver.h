// One loaded instance of a data-storage driver library: the library, its
// bound exports and one driver instance made by CreateDriver. A storage's
// driver pool creates it per slot; each transaction on it holds a counted
// reference, and the driver instance is freed and the library unloaded when
// the last one goes (FreeDriver always runs before the unload).
//
// Thread-safety: the object takes no lock. Construction and destruction run
// on one thread; the getters only read what construction wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.h"
#include "Common.Data.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Query.Interfaces.h"
#include "Common.QueryTypes.h"
#include "Common.Schema.h"
#include "Common.Variant.h"
#include "Server.Storage.DataDriver.Interface.h"
#include "Server.Storage.DriverLibrary.h"

namespace kz {

// One database transaction on one driver instance, with a nesting level:
// only the outermost Start starts and only the matching Commit or Rollback
// ends it. Used by one thread at a time. Failures raise EServerError.
class IDataDriverTransaction : public virtual IBaseInterface {
 public:
  virtual std::string Kind() = 0;
  // The id the driver gave the last start; 0 before.
  virtual int32_t ID() = 0;
  virtual bool InTransaction() = 0;
  // Raises "Cannot start a transaction on already commited transaction on
  // <storage>" once the transaction has ended.
  virtual void Start() = 0;
  // Phase two; at the outermost level it commits and ends the transaction.
  virtual void Commit() = 0;
  // Phase one of a two-phase commit, only at level 1.
  virtual void TryCommit() = 0;
  virtual void Rollback() = 0;
  virtual void SequenceAdd(std::string_view name) = 0;
  virtual void SequenceAlter(std::string_view name, int32_t start, int32_t increment) = 0;
  virtual void SequenceDrop(std::string_view name) = 0;
  // Output parameters get the driver's values; the rows, or nil.
  virtual Ref<IData> ExecuteProcedure(std::string_view name, const Ref<IParameters>& parameters) = 0;
  // Each statement is its own transaction level. The rows of a statement
  // that has columns (also with no rows), else nil.
  virtual Ref<IData> ExecuteSQL(std::string_view sql, const Ref<IParameters>& parameters) = 0;
  virtual Ref<IData> ExecuteSQL(std::string_view sql, const Ref<IParameters>& parameters,
                                const Ref<IParameters>& additionalParameters) = 0;
  // Not bracketed by a transaction level: the driver commits DDL itself.
  virtual void ExecuteDDL(std::string_view sql, const Ref<IParameters>& parameters) = 0;

  // The statements of a query in this driver's dialect; nothing is run.
  // `shortSQL` shortens aliases and parameter names.
  virtual TSQL ReadDataSQL(const Ref<IQueryReader>& query, bool shortSQL) = 0;
  virtual TSQLs ReadSQLs(const Ref<IQueryReader>& query, bool shortSQL) = 0;
  virtual std::vector<TSQL> InsertDataSQL(const Ref<IQueryReader>& insert, bool shortSQL) = 0;
  virtual std::vector<TSQL> UpdateDataSQL(const Ref<IQueryReader>& update, bool shortSQL) = 0;
  virtual std::vector<TSQL> DeleteDataSQL(const Ref<IQueryReader>& del, bool shortSQL) = 0;

  // Schema work for one data class (Server.Storage.DataDriver.Schema.h).
  // The statements run one by one, without a transaction level; the
  // failures of one call are raised together at its end.
  virtual void SchemaRead(const Ref<ISchema>& schema) = 0;
  virtual void SchemaCreate(const Ref<ISchemaReader>& schema) = 0;
  virtual void SchemaDelete(const Ref<ISchemaReader>& schema) = 0;
  virtual void SchemaDrop(const Ref<ISchemaReader>& schema) = 0;
  virtual void SchemaAlter(const Ref<ISchemaReader>& schema) = 0;
  // The script of the drop, create and alter lists; nothing is run.
  virtual std::string SchemaDDL(const Ref<ISchemaReader>& schema) = 0;

 protected:
  ~IDataDriverTransaction() = default;
};

class IDataDriver : public virtual IBaseInterface {
 public:
  // The driver's kind ("Firebird" ...), at most 20 UTF-16 units.
  virtual std::string Kind() = 0;
  // A new transaction that writes its SQL log lines to `log` (none when
  // nil). Raises when the driver is unusable or the driver cannot create
  // the transaction.
  virtual Ref<IDataDriverTransaction> AcquireTransaction(const Ref<ILog>& log) = 0;
  virtual bool InTransaction() = 0;
  // Raises unless the driver is usable or when the library has no
  // NextSequenceValue export; a driver's error variant comes back as it is.
  virtual Variant NextSequenceValue(std::string_view name) = 0;
  virtual bool PoolConnections() = 0;
  virtual bool Valid() = 0;
  virtual std::string Error() = 0;
  // Monotonic milliseconds at creation; the pool retires old instances by it.
  virtual uint64_t LoadedAt() = 0;

 protected:
  ~IDataDriver() = default;
};

// The exports as bound; ExecuteDDL and NextSequenceValue may be nil.
struct TDriverExports {
  TCreateDriverFunc DataDriverCreate = nullptr;
  TFreeDriverFunc DataDriverFree = nullptr;
  TCreateTransactionFunc DataDriverCreateTransaction = nullptr;
  TFreeTransactionFunc DataDriverFreeTransaction = nullptr;
  TStartTransactionFunc DataDriverStartTransaction = nullptr;
  TCommitTransactionPhase1Func DataDriverCommitTransactionPhase1 = nullptr;
  TCommitTransactionPhase2Func DataDriverCommitTransactionPhase2 = nullptr;
  TRollbackTransactionFunc DataDriverRollbackTransaction = nullptr;
  TTransactionErrorFunc DataDriverTransactionError = nullptr;
  TExecuteSQLFunc DataDriverExecuteSQL = nullptr;
  TExecuteProcedureFunc DataDriverExecuteProcedure = nullptr;
  TExecuteDDLFunc DataDriverExecuteDDL = nullptr;
  TReadSQLResultFunc DataDriverReadSQLResult = nullptr;
  TFreeSQLResultFunc DataDriverFreeSQLResult = nullptr;
  TNextSequenceValueFunc DataDriverNextSequenceValue = nullptr;
  TGetSchemaFunc DataDriverSchema = nullptr;
  TFreeSchemaFunc DataDriverSchemaFree = nullptr;
};

class TDataDriver final : public TInterfacedObject, public IDataDriver {
 public:
  // Loads "<name>.so", else "lib<name>.so", from the environment's drivers
  // folder. `driverName` must be a plain file name: one holding "/", ".." or
  // NUL is refused before anything is loaded. Raises EServerError at
  // esCritical when the library cannot be loaded or lacks a required export.
  // An unusable driver instance raises nothing here: CheckDriver reports it.
  // The texts handed to CreateDriver are copies kept for the object's life.
  // `releaseTransaction` runs whenever a transaction on this driver is
  // released.
  TDataDriver(std::string_view driverName, std::string storageName, std::string_view host, std::string_view user,
              std::string_view password, std::string_view charset, bool dateTimeIsUTC, int32_t poolSize,
              std::string_view config, std::function<void()> releaseTransaction);
  ~TDataDriver() override;

  std::string Kind() override;
  Ref<IDataDriverTransaction> AcquireTransaction(const Ref<ILog>& log) override;
  bool InTransaction() override { return fInTransaction; }
  Variant NextSequenceValue(std::string_view name) override;
  bool PoolConnections() override;
  bool Valid() override { return fInfo.Valid; }
  std::string Error() override;
  uint64_t LoadedAt() override { return fLoadedAt; }

  bool ReadSchema() const;
  // Raises EServerError "Driver for storage <name> is invalid. Error: <text>)"
  // unless a driver instance exists and reports itself valid.
  void CheckDriver() const;

  const TDriverExports& Exports() const noexcept { return fExports; }
  // Called by a transaction that gave its handle back: clears InTransaction
  // and runs the release callback.
  void TransactionReleased();
  void* Handle() const noexcept { return fHandle; }
  const TDriverSyntax* Syntax() const noexcept { return fInfo.Syntax; }
  const std::string& StorageName() const noexcept { return fStorageName; }
  bool DateTimeIsUTC() const noexcept { return fDateTimeIsUTC; }
  const TDriverCreateParameters& CreateParameters() const noexcept { return fCreateParameters; }

 private:
  void BindExports();

  // Declared before the driver handle, so that the destructor body frees the
  // instance before the library is unloaded.
  TDriverLibrary fLibrary;
  TDriverExports fExports;
  void* fHandle = nullptr;
  TDriverInfo fInfo{};
  std::string fStorageName;
  uint64_t fLoadedAt = 0;
  bool fDateTimeIsUTC = false;
  bool fInTransaction = false;
  std::function<void()> fReleaseTransaction;
  Ref<ILog> fLog;  // the log of the latest AcquireTransaction
  // What fCreateParameters points at.
  std::u16string fName, fHost, fUser, fPassword, fCharset, fConfig;
  TDriverCreateParameters fCreateParameters{};
};

}  // namespace kz
