// The server's handle on one database transaction of one driver instance:
// nesting level, the two commit phases, statement execution and the SQL log.
// It keeps its driver alive and gives the driver's transaction handle back
// (running the pool's release callback) when the outermost level ends or
// when it is destroyed, whichever comes first.
//
// Thread-safety: one thread at a time; only the level is atomic, because a
// server transaction may run phase one of several transactions in parallel.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Text.h"
#include "Server.Storage.DataDriver.h"

namespace kz {

// A field name of a driver's result, in both forms.
struct TKnownFieldName {
  std::u16string Wide;
  std::string Utf8;
};

class TTransaction final : public TInterfacedObject, public IDataDriverTransaction {
 public:
  // Raises the driver's CheckDriver error, "Failed to create transaction on
  // <storage>" or the driver's error text after creation.
  TTransaction(TDataDriver* driver, Ref<ILog> log);
  ~TTransaction() override;

  std::string Kind() override;
  int32_t ID() override { return fID; }
  bool InTransaction() override { return fLevel.load() > 0; }
  void Start() override;
  // At level 0 there is nothing to commit and nothing happens.
  void Commit() override;
  void TryCommit() override;
  void SetGlobalID(std::string_view id) override;
  void Rollback() override;
  void SequenceAdd(std::string_view name) override;
  void SequenceAlter(std::string_view name, int32_t start, int32_t increment) override;
  void SequenceDrop(std::string_view name) override;
  Ref<IData> ExecuteProcedure(std::string_view name, const Ref<IParameters>& parameters) override;
  Ref<IData> ExecuteSQL(std::string_view sql, const Ref<IParameters>& parameters) override;
  Ref<IData> ExecuteSQL(std::string_view sql, const Ref<IParameters>& parameters,
                        const Ref<IParameters>& additionalParameters) override;
  Ref<IData> ExecuteRead(std::string_view sql, const Ref<IParameters>& parameters,
                         const Ref<IParameters>& additionalParameters) override;
  void ExecuteDDL(std::string_view sql, const Ref<IParameters>& parameters) override;
  TSQL ReadDataSQL(const Ref<IQueryReader>& query, bool shortSQL) override;
  TSQLs ReadSQLs(const Ref<IQueryReader>& query, bool shortSQL) override;
  std::vector<TSQL> InsertDataSQL(const Ref<IQueryReader>& insert, bool shortSQL) override;
  std::vector<TSQL> UpdateDataSQL(const Ref<IQueryReader>& update, bool shortSQL) override;
  std::vector<TSQL> DeleteDataSQL(const Ref<IQueryReader>& del, bool shortSQL) override;
  // Defined with the schema unit (Server.Storage.DataDriver.Schema.cpp).
  void SchemaRead(const Ref<ISchema>& schema) override;
  void SchemaCreate(const Ref<ISchemaReader>& schema) override;
  void SchemaDelete(const Ref<ISchemaReader>& schema) override;
  void SchemaDrop(const Ref<ISchemaReader>& schema) override;
  void SchemaAlter(const Ref<ISchemaReader>& schema) override;
  std::string SchemaDDL(const Ref<ISchemaReader>& schema) override;

  // Writes the SQL log line of a statement when there is a log and the
  // Operation level is on. Passwords are masked, long values cut.
  void DoPerformSQL(std::string_view identifier, std::string_view text, const Ref<IParameters>& parameters,
                    const Ref<IParameters>& additionalParameters);

 private:
  class TDriverParameters;

  void ReleaseTransaction();
  // The grantee and its groups for a secured read's bound list; kept by the
  // storage when `readCommitted` (each statement sees the latest commits) and
  // this transaction has not touched the rights.
  std::vector<std::string> StorageGroups(const std::string& grantee, bool readCommitted);
  // One statement on the handle, at whatever level the caller is at.
  Ref<IData> RunStatement(std::string_view sql, const std::u16string& wideSql, TDriverParameters& array,
                          const Ref<IParameters>& parameters, const Ref<IParameters>& additionalParameters);
  // Tells the driver when this transaction ran a statement that may have
  // changed the rights index, once, as it ends.
  void NoteEnded();
  // Lowers the level by one after a failed statement; a failure of the
  // rollback itself is dropped (the handle is released either way).
  void RollbackAfterFailure() noexcept;
  std::string TransactionErrorText() const;
  // The dialect's template with the quoted sequence name, the storage's
  // settings and `values` filled in, in one pass.
  std::string SequenceStatement(PWideChar sqlTemplate, std::string_view name, std::string_view method,
                                std::initializer_list<TTemplateValue> values = {}) const;

  Ref<TDataDriver> fDriver;
  Ref<ILog> fLog;
  // The UTF-16 form of the text of the last ExecuteSQL, which the driver
  // interface takes: a transaction mostly runs the same statements again.
  const std::u16string& WideStatementText(std::string_view sql);

  void* fHandle = nullptr;
  int32_t fID = 0;
  std::atomic<int32_t> fLevel{0};
  bool fRightsMayChange = false;
  std::string fStatementText;
  std::u16string fWideStatementText;
  // The field names of the last result, mostly those of the next one too.
  std::vector<TKnownFieldName> fKnownFieldNames;
};

}  // namespace kz
