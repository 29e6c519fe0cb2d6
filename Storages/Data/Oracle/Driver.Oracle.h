// The Oracle driver library over ODPI-C: one driver object per storage owns
// a session pool as large as the storage's pool, and every transaction
// object takes a session of its own from it and runs its work as a
// distributed transaction branch on that session.
//
// Thread-safety: a driver object is used from many threads at once (it
// declares pooled connections); its state is fixed after construction and
// ODPI-C's context and pool are thread-safe. A transaction object and the
// results made on it are used by one thread at a time. ODPI-C keeps the error
// of a failed call per thread, so a failure's text is read on the thread
// that made the call, right after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Driver.Framework.h"
#include "Odpi.h"

namespace kz {

// "Oracle Error: Function: <fn>, Action: <action>, Message: <message>", or
// empty when the error carries no message.
std::string OracleErrorText(const odpi::dpiErrorInfo& info);

// Letters, digits, "_", "$", "#" and "." only: the rule for the names that
// are written into a procedure call's text (procedure and user names).
bool IsOracleProcedureName(std::string_view name);

class TOracleDataDriver {
 public:
  // Never raises for an unreachable library or database: the driver is then
  // not Valid and ErrorText says why.
  explicit TOracleDataDriver(const TDriverCreateParameters& parameters);
  ~TOracleDataDriver();
  TOracleDataDriver(const TOracleDataDriver&) = delete;
  TOracleDataDriver& operator=(const TOracleDataDriver&) = delete;

  void Describe(TDriverInfo& info) const;
  bool Valid() const noexcept { return fPool != nullptr; }
  // Nil when empty.
  PWideChar ErrorText() const noexcept { return fError.empty() ? nullptr : fError.c_str(); }

  // Only while a context exists.
  const odpi::TOdpiApi& Api() const noexcept { return *fApi; }
  odpi::dpiContext* Context() const noexcept { return fContext; }
  odpi::dpiPool* Pool() const noexcept { return fPool; }
  // The error text of the last failed ODPI-C call on this thread.
  std::string LastError() const;

  // The login user, copied at creation (UTF-8).
  const std::string& UserName() const noexcept { return fUser; }
  const TDriverSyntax& Syntax() const noexcept { return fSyntax; }

  // The next value of a sequence, on a session of its own; the error
  // variant (code 10, value 1) on any failure.
  TVarData NextSequenceValue(PWideChar name);

 private:
  const odpi::TOdpiApi* fApi = nullptr;
  odpi::dpiContext* fContext = nullptr;
  odpi::dpiPool* fPool = nullptr;
  std::u16string fError;
  std::string fUser;
  // OracleSyntax() once the context exists; all nil before.
  TDriverSyntax fSyntax{};
};

class TOraQuery;

// One pooled session and the distributed transaction branches run on it.
// The branch identifier of transaction n is format 1000, global id
// "kzt-<n>.<token>" with a token chosen when the library is loaded, and
// branch qualifier "kzbq".
class TOracleTransaction {
 public:
  // Acquires a session, waiting while the pool has none free; a failure is
  // kept as the error text and makes Start fail.
  explicit TOracleTransaction(TOracleDataDriver& driver);
  // Rolls back an open branch, then returns the session to the pool.
  ~TOracleTransaction();
  TOracleTransaction(const TOracleTransaction&) = delete;
  TOracleTransaction& operator=(const TOracleTransaction&) = delete;

  // The transaction number, or 0 on failure.
  int32_t Start();
  bool TryCommit();
  bool Commit();
  bool Rollback();

  TOracleDataDriver& Driver() const noexcept { return fDriver; }
  odpi::dpiConn* Connection() const noexcept { return fConnection; }
  int32_t ID() const noexcept { return fID; }

  // Nil when empty; valid until the next call on this transaction.
  PWideChar ErrorText() const noexcept { return fError.empty() ? nullptr : fError.c_str(); }
  void SetError(std::string_view utf8);
  void ClearError() noexcept { fError.clear(); }
  bool HasError() const noexcept { return !fError.empty(); }
  // Takes the text of the last failed ODPI-C call on this thread.
  void TakeLastError();

  // Statements on this transaction's session. Failures are the error text
  // (and info->Error where there is an info record); the result is then nil.
  std::unique_ptr<TOraQuery> ExecuteSQL(PWideChar sql, TDriverParameter* parameters, int32_t count,
                                        TDriverResult* info);
  void ExecuteDDL(PWideChar sql, TDriverParameter* parameters, int32_t count);
  std::unique_ptr<TOraQuery> ExecuteProcedure(PWideChar name, TDriverParameter* parameters, int32_t count,
                                              TDriverResult* info);
  // Nil when the table cannot be described; failures of the dictionary
  // queries only shorten the result and leave their text.
  std::unique_ptr<TSqlSchema> ReadSchema(PWideChar table);

 private:
  TOracleDataDriver& fDriver;
  odpi::dpiConn* fConnection = nullptr;
  odpi::dpiXid fXid{};
  std::string fIDString;
  std::u16string fError;
  int32_t fID = 0;
  bool fTwoPhase = false;
  int fNeedsCommit = 0;
  // The prepare succeeded and found nothing to commit: the branch is over.
  bool fReadOnly = false;
};

// A parameter bound to a statement.
struct TOraQueryParameter {
  std::string Name;  // UTF-8, without the colon
  odpi::dpiOracleTypeNum OracleType = odpi::DPI_ORACLE_TYPE_NONE;
  odpi::dpiNativeTypeNum NativeType = odpi::DPI_NATIVE_TYPE_NULL;
  odpi::dpiVar* Var = nullptr;
  odpi::dpiData* Data = nullptr;
};

// The result handle of ExecuteSQL and ExecuteProcedure: the statement, its
// columns and the blocks LOB contents are read into. Cells handed out point
// into the client library or into those blocks and stay valid until the next
// Read or the handle is freed.
class TOraQuery {
 public:
  explicit TOraQuery(TOracleDataDriver& driver) : Driver(driver) {}
  ~TOraQuery();
  TOraQuery(const TOraQuery&) = delete;
  TOraQuery& operator=(const TOraQuery&) = delete;

  // Fetches the next row of a query into cells[0 .. column count - 1];
  // every cell is written. `fetched` is the query's row count.
  void Read(TValue* cells, int32_t* fetched);

  TOracleDataDriver& Driver;
  odpi::dpiStmt* Stmt = nullptr;
  odpi::dpiStmtInfo StmtInfo{};
  std::vector<std::u16string> Fields;
  std::vector<TFieldInfo> FieldPtrs;
  std::vector<std::unique_ptr<char[]>> Buffers;
  std::vector<TOraQueryParameter> Parameters;
  uint32_t RecordsCount = 0;

  char* AllocRecordBuffer(std::size_t index, std::size_t size);
  void ClearRecordBuffers() noexcept;
  // Drops this object's references to the bound variables; the statement
  // keeps its own until it is released.
  void ReleaseVariables() noexcept;
};

}  // namespace kz
