// The body shared by the SQL driver libraries: the driver, transaction,
// result and schema objects behind the handles of the C driver interface,
// named-parameter parsing and binding, and the export boundary that turns
// every failure into an error text. A library adds its database layer by
// deriving TSqlDriver, TSqlTransaction and TSqlStatement, and defines
// CreateDatabaseDriver; the exports themselves come from
// Driver.Framework.Exports.cpp, compiled into each library.
//
// Thread-safety: none of its own. The server runs one transaction at a time
// on a driver without connection pooling and never calls into one handle
// from two threads at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Server.Storage.DataDriver.Interface.h"

namespace kz {

// A failure inside a driver. The message (UTF-8) becomes an error text at
// the export boundary.
class EDriverError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database refused to run a prepared statement because what it was
// prepared against has changed (a table altered or dropped since). A fresh
// prepare of the same text may succeed; the statement did nothing.
class EStatementInvalid : public EDriverError {
 public:
  using EDriverError::EDriverError;
};

// The error text stored for a failure: the message with every
// "[FireDAC][Phys]" removed.
std::u16string DriverErrorText(std::string_view message);

std::string WideToUtf8(PWideChar text);

// Whether `id` may name a distributed transaction: printable ASCII without
// quotes, at most 64 bytes. The empty text passes: it names none.
bool IsGlobalIDText(std::string_view id) noexcept;

// A random token chosen once per load of the library, with the process id:
// it tells the distributed-transaction branches of this load from those of
// any other process or earlier run that use the same branch numbers.
const std::string& LibraryLoadToken();

// A statement text with its named parameters replaced by "?" markers.
struct TParsedStatement {
  std::string Text;
  std::vector<std::string> Names;  // the parameter of each marker, in order
};

// Replaces each ":NAME" outside '...' literals, "..." identifiers and -- or
// /* */ comments by a "?" marker, when `isParameter` accepts the name. Other
// colon words stay as written, so that the local variables of a procedure
// body in DDL reach the database untouched; a statement parameter nobody
// supplied is then refused by the database.
TParsedStatement ParseNamedParameters(std::string_view sql,
                                      const std::function<bool(std::string_view name)>& isParameter);

// How the database classifies a prepared statement.
enum class TCommandKind { ckSelect, ckStoredProc, ckOther };

// Rows of cells. The texts and bytes the cells point at are owned by the
// set and keep their addresses until it is destroyed, also across a move.
class TRowSet {
 public:
  void Reset(int32_t columns);
  // Room for `rows` rows in all, so that adding them moves no cells.
  void Reserve(std::size_t rows);
  // The new row's cells, all dvtNull; valid until the next AddRow.
  TValue* AddRow();
  int32_t Columns() const noexcept { return fColumns; }
  int32_t Count() const noexcept;
  const TValue* Row(int32_t index) const { return fCells.data() + static_cast<std::size_t>(index) * fColumns; }
  TValue* MutableRow(int32_t index) { return fCells.data() + static_cast<std::size_t>(index) * fColumns; }
  // A dvtAnsiString (UTF-8) or dvtBytes cell over a copy kept by the set,
  // followed by a zero byte that the size leaves out.
  void SetText(TValue& cell, std::string_view bytes) {
    cell.Type = dvtAnsiString;
    cell.AsAnsiString.Size = static_cast<uint32_t>(bytes.size());
    cell.AsAnsiString.Data = Keep(bytes);
  }
  void SetBytes(TValue& cell, std::string_view bytes) {
    cell.Type = dvtBytes;
    cell.AsBytes.Size = static_cast<uint32_t>(bytes.size());
    cell.AsBytes.Data = Keep(bytes);
  }

 private:
  // Inline while the copy fits the open block: every text cell comes here.
  const char* Keep(std::string_view bytes) {
    const std::size_t size = bytes.size() + 1;
    if (size > fFreeSize) return KeepInNewBlock(bytes);
    char* at = fFree;
    fFree += size;
    fFreeSize -= size;
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    at[bytes.size()] = '\0';
    return at;
  }
  const char* KeepInNewBlock(std::string_view bytes);
  void ReserveCells(std::size_t cells);

  int32_t fColumns = 0;
  std::vector<TValue> fCells;
  // The copies, packed into blocks that never move: a small result keeps
  // all its texts in one allocation.
  std::vector<std::unique_ptr<char[]>> fBlocks;
  char* fFree = nullptr;  // the unused end of the last packing block
  std::size_t fFreeSize = 0;
  std::size_t fNextBlockSize = 0;
};

// `name` between two `quote` characters, each quote inside it doubled.
std::string QuotedName(std::string_view name, char quote);

// A sequence's next value from the cell a driver read it into: a number as
// its variant (a number the database handed out as text is parsed); raises
// EDriverError for anything else.
TVarData SequenceCellValue(const TValue& cell);
// NextSequenceValue's answer when no value could be drawn: the error
// variant (code 10) holding 1.
TVarData SequenceErrorVariant() noexcept;

// Readers of cells for the libraries' own queries (schema, procedures).
std::string CellText(const TValue& cell);
int64_t CellInteger(const TValue& cell);
inline bool CellIsNull(const TValue& cell) { return cell.Type == dvtNull; }

struct TColumn {
  std::string Name;   // UTF-8
  uint16_t Type = 0;  // TDriverValueType the column reports in TFieldInfo
};

// What the results of a statement report of their columns, made once and
// shared: a result may outlive the statement it came from.
struct TResultColumns {
  std::vector<TColumn> Columns;
  std::vector<std::u16string> Names;  // UTF-16, for the field descriptions
  std::vector<TFieldInfo> Fields;     // point into Names

  explicit TResultColumns(const std::vector<TColumn>& columns);
  TResultColumns(const TResultColumns&) = delete;
  TResultColumns& operator=(const TResultColumns&) = delete;
};

class TSqlTransaction;

// One prepared statement of the database layer, with "?" markers.
class TSqlStatement {
 public:
  virtual ~TSqlStatement() = default;
  virtual TCommandKind Kind() const = 0;
  virtual int32_t MarkerCount() const = 0;
  // Binds the value of one marker in the form the database expects there;
  // dvtNull and dvtUnknown bind NULL. Called for every marker before Execute.
  virtual void Bind(int32_t marker, const TValue& value) = 0;
  // Runs the statement. A select delivers all its rows into `rows`; a
  // stored-procedure call delivers its output parameters as one row.
  virtual void Execute(TRowSet& rows) = 0;
  // The result columns, or the output parameters of a procedure call.
  virtual const std::vector<TColumn>& Columns() const = 0;

  // Columns() in the form results hand out, made again only after they
  // changed (a statement may learn its columns anew at an execution).
  const std::shared_ptr<const TResultColumns>& ResultColumns();

 private:
  std::shared_ptr<const TResultColumns> fResultColumns;
};

// The prepared statements of one connection, kept for reuse by every
// transaction on it, least recently used first out. An entry is keyed by
// the statement text as given together with the names of the parameters
// supplied with it, which is what decides how its :NAME words are parsed,
// and keeps that parse. Capacity 0 keeps nothing.
class TStatementCache {
 public:
  struct TEntry {
    std::string Key;
    TParsedStatement Parsed;
    std::unique_ptr<TSqlStatement> Statement;
    // Handed out and not yet given back: never handed out a second time.
    bool InUse = false;
  };

  static constexpr std::size_t kDefaultCapacity = 64;

  std::size_t Capacity() const noexcept { return fCapacity; }
  // Drops entries not in use beyond the new capacity.
  void SetCapacity(std::size_t capacity);
  std::size_t Size() const noexcept { return fEntries.size(); }
  // The entry of `key`, now the most recently used; nil when there is none.
  TEntry* Find(const std::string& key);
  // Keeps a new entry, first dropping the least recently used ones not in
  // use that make room; nil (and nothing kept) when the capacity is 0.
  TEntry* Add(std::string key, TParsedStatement parsed, std::unique_ptr<TSqlStatement> statement);
  void Remove(const TEntry* entry) noexcept;
  // Drops every entry. An entry in use is only marked: it is dropped when
  // it is given back (Release).
  void Clear() noexcept;
  // Gives back an entry handed out; it is dropped when Clear or Remove
  // came meanwhile.
  void Release(TEntry* entry) noexcept;

 private:
  void Trim() noexcept;

  std::size_t fCapacity = kDefaultCapacity;
  std::list<TEntry> fEntries;  // most recently used first
  std::unordered_map<std::string, std::list<TEntry>::iterator> fIndex;
  std::list<TEntry> fRetired;  // cleared or removed while in use
};

// The StatementCacheSize key of the [Driver] section in a driver's
// configuration file: the number of prepared statements a connection keeps,
// 0 for none. TStatementCache::kDefaultCapacity when the path is empty,
// the file or key is missing, or the value is not a number from 0 up.
std::size_t StatementCacheSizeSetting(const std::string& configPath);

// The sql_result handle: a select's rows, or a procedure's output values.
class TSqlResult {
 public:
  TSqlResult(TCommandKind kind, std::shared_ptr<const TResultColumns> columns, TRowSet rows);
  void Describe(TDriverResult& info) const;
  // Delivers the next row (the first call the first row) into `data`.
  void Read(TValue* data, int32_t* fetched);
  const std::vector<TColumn>& Columns() const noexcept { return fColumns->Columns; }
  const TRowSet& Rows() const noexcept { return fRows; }

 private:
  TCommandKind fKind;
  std::shared_ptr<const TResultColumns> fColumns;
  TRowSet fRows;
  int32_t fRecordIndex = 0;
};

// The schema handle.
struct TSqlSchema {
  std::vector<TDriverTableField> Fields;
  std::vector<TDriverTableIndex> Indices;
  std::vector<TDriverTableConstraint> Constraints;
};

// GetSchema's out-parameters: all nil and 0 (Clear), or the schema's arrays
// (Publish): each count, and each pointer only when its count is above 0.
// The arrays stay the schema's.
struct TSchemaOutputs {
  TDriverTableField** Fields;
  int32_t* FieldsCount;
  TDriverTableIndex** Indices;
  int32_t* IndicesCount;
  TDriverTableConstraint** Constraints;
  int32_t* ConstraintsCount;

  void Clear() const noexcept;
  void Publish(TSqlSchema& schema) const noexcept;
};

// The message of the exception being handled; call only inside a catch.
std::string CurrentExceptionMessage() noexcept;

// Writes `text` (UTF-8) into a fixed zero-padded WideChar field of
// `fieldBytes` bytes, cut to at most `maxUnits` UTF-16 units and never more
// than fit before a terminating zero. The field is addressed as bytes: in
// the packed records it may sit at any address.
void SetFixedText(void* field, std::size_t fieldBytes, std::string_view text, std::size_t maxUnits);

// The value of a query parameter for the libraries' own statements.
struct TQueryParameter {
  std::string Name;
  std::string Text;  // bound as UTF-8 text
};

class TSqlDriver;

// The transaction handle: at most one database transaction at a time.
class TSqlTransaction {
 public:
  explicit TSqlTransaction(TSqlDriver& driver) : fDriver(driver) {}
  virtual ~TSqlTransaction() = default;
  TSqlTransaction(const TSqlTransaction&) = delete;
  TSqlTransaction& operator=(const TSqlTransaction&) = delete;

  TSqlDriver& Driver() const noexcept { return fDriver; }
  PWideChar ErrorText() const noexcept { return fError.c_str(); }
  void SetError(std::u16string text) { fError = std::move(text); }
  void ClearError() { fError.clear(); }

  // The exports' bodies. Failures raise; the boundary stores the text.
  // Statements, DDL and schema reads outside a started transaction run in
  // one of their own that commits when they succeed.
  int32_t Start();
  void CommitPhase1();
  void CommitPhase2();
  void Rollback();
  std::unique_ptr<TSqlResult> ExecuteSQL(PWideChar sql, TDriverParameter* parameters, int32_t count,
                                         TDriverResult* info);
  std::unique_ptr<TSqlResult> ExecuteProcedure(PWideChar name, TDriverParameter* parameters, int32_t count,
                                               TDriverResult* info);
  void ExecuteDDL(PWideChar sql, TDriverParameter* parameters, int32_t count);
  std::unique_ptr<TSqlSchema> ReadSchema(PWideChar table);

  // A query of the library's own, with text parameters; all rows. Runs in
  // the started transaction, or in one of its own when none is started.
  TRowSet Query(std::string_view sql, const std::vector<TQueryParameter>& parameters);

  // Names the branches of the next Start after the coordinator's global
  // transaction identifier; the empty text names none. Raises EDriverError
  // for a text IsGlobalIDText refuses. A started branch keeps the name it
  // started with.
  void SetGlobalID(PWideChar id);

  virtual bool Active() const = 0;
  // False for a database whose connection commits each statement by itself
  // outside a started transaction: nothing is then started around them.
  virtual bool NeedsOwnTransaction() const { return true; }
  // For such a database: makes the connection again after the driver found
  // it lost, so that a select that failed outside a started transaction
  // (and so changed nothing) can run once more. False when it cannot.
  virtual bool Reconnect() { return false; }
  // Before the transaction handle is freed, swallowing failures: rolls back
  // a started transaction, but gives a prepared one up without ending it.
  // Only the coordinator may decide the fate of a prepared branch, so it is
  // left in doubt for recovery.
  void Abandon() noexcept;

 protected:
  // Starts the database transaction; returns its id (never 0).
  virtual int32_t DoStart() = 0;
  virtual void DoPrepare() = 0;
  virtual void DoCommit() = 0;
  virtual void DoRollback() = 0;
  // Lets go of a prepared transaction without committing or rolling it
  // back: the database keeps it in doubt, and Active is false afterwards.
  virtual void DoDetach() = 0;
  // The global identifier of the started branch; empty for none.
  const std::string& BranchGlobalID() const noexcept { return fBranchGlobalID; }
  virtual std::unique_ptr<TSqlStatement> Prepare(const std::string& text) = 0;
  // The call of a stored procedure, with the parameter name of each marker.
  virtual std::unique_ptr<TSqlStatement> PrepareProcedure(const std::string& name,
                                                          std::vector<std::string>& markerNames) = 0;
  // False when the table does not exist.
  virtual bool ReadTableSchema(const std::string& table, TSqlSchema& schema) = 0;
  // Makes a statement prepared by another transaction of the same
  // connection (kept in the driver's cache) run in this one.
  virtual void Adopt(TSqlStatement&) {}

 private:
  class TAutoCommit;
  class TBoundStatement;
  // One ExecuteSQL of the last statement text, in its own unit when none is
  // started.
  std::unique_ptr<TSqlResult> RunStatement(TDriverParameter* parameters, int32_t count, TDriverResult* info);
  // The statement of `sql` with every marker bound, from the driver's
  // cache when `cached` and an entry is free there.
  TBoundStatement PrepareBound(std::string_view sql, const TDriverParameter* parameters, int32_t count, bool cached);

  TSqlDriver& fDriver;
  std::u16string fError;
  // The cache key of the statement being looked up, kept to spare an
  // allocation per statement; free again once the lookup is done.
  std::string fKeyScratch;
  // The last ExecuteSQL text in both forms: a transaction mostly runs the
  // same statements again.
  std::u16string fWideStatementText;
  std::string fStatementText;
  std::string fGlobalID;        // for the next Start
  std::string fBranchGlobalID;  // of the started branch
  bool fPrepared = false;       // phase one succeeded and the branch has not ended
};

// The driver handle: one database connection and the dialect record.
class TSqlDriver {
 public:
  TSqlDriver();
  virtual ~TSqlDriver();
  TSqlDriver(const TSqlDriver&) = delete;
  TSqlDriver& operator=(const TSqlDriver&) = delete;

  virtual const char16_t* Kind() const = 0;
  virtual bool Connected() const = 0;
  virtual std::unique_ptr<TSqlTransaction> NewTransaction() = 0;
  // The query whose first column of its first row is the next value.
  virtual std::string SequenceQuery(std::string_view name) const = 0;
  // A statement run just before SequenceQuery, on the same connection;
  // empty for none.
  virtual std::string SequenceAdvance(std::string_view) const { return {}; }

  void Describe(TDriverInfo& info) const;
  TVarData NextSequenceValue(PWideChar name);

  PWideChar ErrorText() const noexcept { return fError.c_str(); }
  const TDriverSyntax& Syntax() const noexcept { return fSyntax; }

  // In-doubt recovery, on the driver's own connection; never at once with a
  // transaction of this driver. InDoubt returns one line per prepared
  // branch whose global identifier starts with `prefix`, "<branch>\t<global
  // id>\n". Resolve commits or rolls back a branch InDoubt named, refusing
  // a branch text it could not have named before anything reaches the
  // database. Both raise on failure.
  virtual std::string InDoubt(std::string_view prefix) = 0;
  virtual void Resolve(std::string_view branch, bool commit) = 0;
  // True once the driver knows its connection is lost and has not made it
  // again since. May be asked from any thread.
  virtual bool ConnectionLost() const noexcept = 0;

  // The prepared statements kept on this connection, used under
  // StatementsLock. A library clears them (ForgetStatements) before its
  // connection is closed or made again; the framework clears them around
  // schema changes.
  TStatementCache& Statements() noexcept { return fStatements; }
  std::recursive_mutex& StatementsLock() noexcept { return fStatementsLock; }
  void ForgetStatements() noexcept;
  // The first step of a library's destructor, before the connection is
  // closed: forgets the statements and leaves the library's drivers, so
  // that no schema change reaches the object while it is destroyed.
  void CloseStatements() noexcept;
  // True for a database where a statement kept prepared on one connection
  // holds back a schema change on another (the change waits for it) and
  // keeps running against the table as it was prepared. A schema change
  // through any driver of this library then makes every driver of the
  // library forget its statements: at once when it is idle, else at its
  // next statement. Changes made outside this process are not seen.
  virtual bool StatementsHoldTheSchema() const { return false; }
  // Called around a schema change run on this driver.
  void NoteSchemaChange() noexcept;
  // Forgets the statements when a schema change elsewhere came after they
  // were prepared; under StatementsLock.
  void ForgetOutdatedStatements() noexcept;

  // The text an InDoubtTransactions or ResolveInDoubtTransaction export
  // hands out, kept until the next of those calls.
  PWideChar KeepAnswer(std::u16string text) {
    fAnswer = std::move(text);
    return fAnswer.c_str();
  }

 protected:
  void SetError(std::u16string text) { fError = std::move(text); }
  const std::u16string& Error() const noexcept { return fError; }
  // Filled once the connection is open; empty (all nil) otherwise.
  TDriverSyntax fSyntax{};

 private:
  std::u16string fError;
  std::u16string fAnswer;
  TStatementCache fStatements;
  std::recursive_mutex fStatementsLock;
  uint64_t fSchemaSeen = 0;  // the library's schema-change count the statements know
};

// Defined by each driver library: a driver object connected as `parameters`
// say. A failure to connect leaves it not Connected with the error text set.
std::unique_ptr<TSqlDriver> CreateDatabaseDriver(const TDriverCreateParameters& parameters);

}  // namespace kz
