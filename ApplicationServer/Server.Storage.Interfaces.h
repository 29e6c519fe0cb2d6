// The interfaces of the storage layer's database side: a driver instance
// and a database transaction on it, as the storages, the server transaction
// and the schema work use them. Implemented by TDataDriver and
// TDataDriverTransaction (Server.Storage.DataDriver.h,
// Server.Storage.DataDriver.Transaction.h).
//
// Threads: an IDataDriver may be called from any connection thread at once
// (the storage's pool hands it out); an IDataDriverTransaction belongs to one
// thread at a time, the one that acquired it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.h"
#include "Common.Variant.h"

namespace kz {

class IData;
class ILog;
class IParameters;
class IQueryReader;
class ISchema;
class ISchemaReader;
struct TSQL;
struct TSQLs;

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
  // Names the database transaction after the coordinator's global
  // transaction identifier; takes effect at the next outermost Start. A
  // driver library that cannot carry one ignores it.
  virtual void SetGlobalID(std::string_view id) = 0;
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
  // A select outside any started level runs as a unit of the database's own
  // (its auto-commit, or one the driver starts and ends around it), with no
  // start or commit of this transaction: such a handle stays unstarted and
  // may read again. At a started level, or for any other statement, it is
  // ExecuteSQL.
  virtual Ref<IData> ExecuteRead(std::string_view sql, const Ref<IParameters>& parameters,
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
  // True once the instance knows its database connection is lost; the pool
  // then replaces it instead of handing it out.
  virtual bool ConnectionLost() = 0;

 protected:
  ~IDataDriver() = default;
};

}  // namespace kz
