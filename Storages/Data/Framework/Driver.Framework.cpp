#include "Driver.Framework.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <utility>

#include "Common.IniFiles.h"
#include "Common.Streams.h"
#include "Common.Text.h"

namespace kz {

namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNamePart(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// The position after the literal, identifier or comment that starts at
// `at`, or `at` itself when none starts there. An unterminated one runs to
// the end of the text.
std::size_t SkipQuotedOrComment(std::string_view sql, std::size_t at) {
  const char c = sql[at];
  if (c == '\'' || c == '"') {
    // A doubled quote inside stays inside: the scan simply re-enters.
    const std::size_t end = sql.find(c, at + 1);
    return end == std::string_view::npos ? sql.size() : end + 1;
  }
  if (c == '-' && at + 1 < sql.size() && sql[at + 1] == '-') {
    const std::size_t end = sql.find('\n', at + 2);
    return end == std::string_view::npos ? sql.size() : end + 1;
  }
  if (c == '/' && at + 1 < sql.size() && sql[at + 1] == '*') {
    const std::size_t end = sql.find("*/", at + 2);
    return end == std::string_view::npos ? sql.size() : end + 2;
  }
  return at;
}

TValue NullCell() {
  TValue cell{};
  cell.Type = dvtNull;
  return cell;
}

// The parameter array seen by name, ignoring case as the database layer does.
class TParameterLookup {
 public:
  TParameterLookup(const TDriverParameter* parameters, int32_t count) : fParameters(parameters) {
    for (int32_t i = 0; parameters && i < count; ++i) fNames.push_back(WideToUtf8(parameters[i].Name));
  }
  // The first element of that name, or nil.
  const TDriverParameter* Find(std::string_view name) const {
    for (std::size_t i = 0; i < fNames.size(); ++i)
      if (SameText(fNames[i], name)) return &fParameters[i];
    return nullptr;
  }
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }
  const std::vector<std::string>& Names() const noexcept { return fNames; }

 private:
  const TDriverParameter* fParameters;
  std::vector<std::string> fNames;
};

// Binds every marker: from the element of its name when that carries an
// input value, else NULL.
void BindMarkers(TSqlStatement& statement, const std::vector<std::string>& names, const TParameterLookup& lookup) {
  const TValue null = NullCell();
  for (int32_t i = 0; i < statement.MarkerCount(); ++i) {
    const TDriverParameter* element =
        static_cast<std::size_t>(i) < names.size() ? lookup.Find(names[static_cast<std::size_t>(i)]) : nullptr;
    statement.Bind(i, element && element->Kind != dpkOutput ? element->Value : null);
  }
}

// The statement's first word, upper-cased, past blanks, opening
// parentheses and comments.
std::string FirstWord(std::string_view sql) {
  std::size_t at = 0;
  for (;;) {
    while (at < sql.size() && (std::isspace(static_cast<unsigned char>(sql[at])) || sql[at] == '(')) ++at;
    const bool comment = at < sql.size() && (sql[at] == '-' || sql[at] == '/');
    const std::size_t skipped = comment ? SkipQuotedOrComment(sql, at) : at;
    if (skipped == at) break;
    at = skipped;
  }
  std::size_t end = at;
  while (end < sql.size() && IsNamePart(sql[end])) ++end;
  return AsciiUpperCase(sql.substr(at, end - at));
}

// Whether the statement changes the schema, by its first word: such a
// statement is run uncached, with the connection's statements forgotten
// before and after, also when it comes through ExecuteSQL.
bool IsSchemaStatement(std::string_view sql) {
  static constexpr std::string_view kWords[] = {"ALTER", "COMMENT",  "CREATE", "DECLARE", "DROP",
                                                "GRANT", "RECREATE", "RENAME", "REVOKE",  "TRUNCATE"};
  const std::string word = FirstWord(sql);
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

bool IsSelectStatement(std::string_view sql) { return FirstWord(sql) == "SELECT"; }

// Forgets the connection's statements now and again when it ends.
class TSchemaChangeScope {
 public:
  explicit TSchemaChangeScope(TSqlDriver& driver) : fDriver(driver) { fDriver.NoteSchemaChange(); }
  ~TSchemaChangeScope() { fDriver.NoteSchemaChange(); }
  TSchemaChangeScope(const TSchemaChangeScope&) = delete;
  TSchemaChangeScope& operator=(const TSchemaChangeScope&) = delete;

 private:
  TSqlDriver& fDriver;
};

// Every driver object of this library load, for schema changes that all of
// them must hear of, and the number of such changes so far.
struct TDriverRegistry {
  std::mutex Lock;
  std::vector<TSqlDriver*> Drivers;  // not counted; each removes itself when destroyed
  std::atomic<uint64_t> SchemaChanges{0};
};

TDriverRegistry& Registry() {
  static TDriverRegistry registry;
  return registry;
}

// Whether the zero-terminated `text` (nil for empty) equals `known`, in
// one pass that reads no unit of `text` past its end.
bool SameWideText(PWideChar text, const std::u16string& known) noexcept {
  if (!text) return known.empty();
  std::size_t i = 0;
  // `known` never holds a zero unit, so this stops where `text` ends.
  while (i < known.size() && text[i] == known[i]) ++i;
  return i == known.size() && text[i] == 0;
}

// The cache key of a statement, into `key`: its text and, after a zero
// byte that no statement text holds, each supplied parameter name folded to
// upper case, as the lookup compares them.
void StatementKey(std::string& key, std::string_view sql, const TParameterLookup& lookup) {
  key.assign(sql);
  for (const std::string& name : lookup.Names()) {
    key += '\0';
    for (const char c : name) key += AsciiUpperChar(c);
  }
}

}  // namespace

std::u16string DriverErrorText(std::string_view message) {
  static constexpr std::string_view kLayerPrefix = "[FireDAC][Phys]";
  std::string text(message);
  for (std::size_t at = text.find(kLayerPrefix); at != std::string::npos; at = text.find(kLayerPrefix, at))
    text.erase(at, kLayerPrefix.size());
  return Utf8ToUtf16(text);
}

TVarData SequenceCellValue(const TValue& cell) {
  TVarData v{};
  switch (cell.Type) {
    case dvtNull:
      v.VType = varNull;
      break;
    case dvtInt8:
      v.VType = varSmallint;
      v.VSmallInt = cell.AsInt8;
      break;
    case dvtUInt8:
      v.VType = varSmallint;
      v.VSmallInt = cell.AsUInt8;
      break;
    case dvtInt16:
      v.VType = varSmallint;
      v.VSmallInt = cell.AsInt16;
      break;
    case dvtUInt16:
      v.VType = varInteger;
      v.VInteger = cell.AsUInt16;
      break;
    case dvtInt32:
      v.VType = varInteger;
      v.VInteger = cell.AsInt32;
      break;
    case dvtUInt32:
      v.VType = varInt64;
      v.VInt64 = cell.AsUInt32;
      break;
    case dvtInt64:
      v.VType = varInt64;
      v.VInt64 = cell.AsInt64;
      break;
    case dvtUInt64:
      v.VType = varUInt64;
      v.VUInt64 = cell.AsUInt64;
      break;
    case dvtFloat:
      v.VType = varDouble;
      v.VDouble = cell.AsFloat;
      break;
    case dvtDouble:
      v.VType = varDouble;
      v.VDouble = cell.AsDouble;
      break;
    case dvtCurrency:
      v.VType = varDouble;
      v.VDouble = static_cast<double>(cell.AsCurrency) / 10000.0;
      break;
    case dvtAnsiString:
    case dvtBytes: {
      const char* first = static_cast<const char*>(cell.AsBytes.Data);
      const char* last = first ? first + cell.AsBytes.Size : first;
      int64_t integer = 0;
      double real = 0;
      if (first && std::from_chars(first, last, integer) == std::from_chars_result{last, std::errc()}) {
        v.VType = varInt64;
        v.VInt64 = integer;
      } else if (first && std::from_chars(first, last, real) == std::from_chars_result{last, std::errc()}) {
        v.VType = varDouble;
        v.VDouble = real;
      } else {
        throw EDriverError("The sequence value is not a number");
      }
      break;
    }
    default:
      throw EDriverError("The sequence value is not a number");
  }
  return v;
}

TVarData SequenceErrorVariant() noexcept {
  TVarData failed{};
  failed.VType = varError;
  failed.VError = 1;
  return failed;
}

std::string QuotedName(std::string_view name, char quote) {
  std::string quoted(1, quote);
  for (const char c : name) {
    quoted += c;
    if (c == quote) quoted += c;
  }
  return quoted + quote;
}

std::string WideToUtf8(PWideChar text) {
  if (!text) return {};
  // Statement texts and names are mostly ASCII: copied unit by unit, and
  // only the rest from the first other unit on goes through the converter.
  std::size_t length = 0;
  while (text[length] != 0 && text[length] < 0x80) ++length;
  std::string utf8(length, '\0');
  for (std::size_t i = 0; i < length; ++i) utf8[i] = static_cast<char>(text[i]);
  if (text[length] != 0) utf8 += WideText(text + length);
  return utf8;
}

void TSchemaOutputs::Clear() const noexcept {
  if (Fields) *Fields = nullptr;
  if (FieldsCount) *FieldsCount = 0;
  if (Indices) *Indices = nullptr;
  if (IndicesCount) *IndicesCount = 0;
  if (Constraints) *Constraints = nullptr;
  if (ConstraintsCount) *ConstraintsCount = 0;
}

void TSchemaOutputs::Publish(TSqlSchema& schema) const noexcept {
  const auto publish = [](auto& items, auto** array, int32_t* count) {
    if (count) *count = static_cast<int32_t>(items.size());
    if (array && !items.empty()) *array = items.data();
  };
  publish(schema.Fields, Fields, FieldsCount);
  publish(schema.Indices, Indices, IndicesCount);
  publish(schema.Constraints, Constraints, ConstraintsCount);
}

std::string CurrentExceptionMessage() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "Out of memory in the data driver";
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {
      return {};
    }
  } catch (...) {
    return "Unknown failure in the data driver";
  }
}

bool IsGlobalIDText(std::string_view id) noexcept {
  constexpr std::size_t kMaximumBytes = 64;  // what an XA identifier part holds
  return id.size() <= kMaximumBytes && std::all_of(id.begin(), id.end(), [](char c) {
           return c >= ' ' && c <= '~' && c != '\'' && c != '"';
         });
}

const std::string& LibraryLoadToken() {
  static const std::string token = [] {
    std::random_device random;
    const uint64_t value = (static_cast<uint64_t>(random()) << 32) ^ random();
    char text[64];
    std::snprintf(text, sizeof text, "%016llx.%ld", static_cast<unsigned long long>(value),
                  static_cast<long>(::getpid()));
    return std::string(text);
  }();
  return token;
}

TParsedStatement ParseNamedParameters(std::string_view sql,
                                      const std::function<bool(std::string_view name)>& isParameter) {
  TParsedStatement parsed;
  parsed.Text.reserve(sql.size());
  std::size_t at = 0;
  while (at < sql.size()) {
    if (const std::size_t skipped = SkipQuotedOrComment(sql, at); skipped != at) {
      parsed.Text.append(sql.substr(at, skipped - at));
      at = skipped;
      continue;
    }
    if (sql[at] == ':' && at + 1 < sql.size() && IsNameStart(sql[at + 1])) {
      std::size_t end = at + 1;
      while (end < sql.size() && IsNamePart(sql[end])) ++end;
      const std::string_view name = sql.substr(at + 1, end - at - 1);
      if (isParameter(name)) {
        parsed.Text += '?';
        parsed.Names.emplace_back(name);
      } else {
        parsed.Text.append(sql.substr(at, end - at));
      }
      at = end;
      continue;
    }
    parsed.Text += sql[at++];
  }
  return parsed;
}

// TStatementCache

void TStatementCache::SetCapacity(std::size_t capacity) {
  fCapacity = capacity;
  Trim();
}

TStatementCache::TEntry* TStatementCache::Find(const std::string& key) {
  const auto found = fIndex.find(key);
  if (found == fIndex.end()) return nullptr;
  fEntries.splice(fEntries.begin(), fEntries, found->second);
  return &*found->second;
}

TStatementCache::TEntry* TStatementCache::Add(std::string key, TParsedStatement parsed,
                                              std::unique_ptr<TSqlStatement> statement) {
  if (fCapacity == 0) return nullptr;
  if (const auto found = fIndex.find(key); found != fIndex.end()) Remove(&*found->second);
  fEntries.push_front(TEntry{std::move(key), std::move(parsed), std::move(statement)});
  fIndex.emplace(fEntries.front().Key, fEntries.begin());
  Trim();
  return &fEntries.front();
}

void TStatementCache::Trim() noexcept {
  // Entries in use stay beyond the capacity until they are given back.
  auto at = fEntries.end();
  while (fEntries.size() > fCapacity && at != fEntries.begin()) {
    --at;
    if (at->InUse) continue;
    fIndex.erase(at->Key);
    at = fEntries.erase(at);
  }
}

void TStatementCache::Remove(const TEntry* entry) noexcept {
  const auto found = fIndex.find(entry->Key);
  if (found == fIndex.end() || &*found->second != entry) return;  // retired already
  const auto at = found->second;
  fIndex.erase(found);
  if (at->InUse)
    fRetired.splice(fRetired.end(), fEntries, at);
  else
    fEntries.erase(at);
}

void TStatementCache::Clear() noexcept {
  fIndex.clear();
  for (auto at = fEntries.begin(); at != fEntries.end();) {
    if (at->InUse)
      fRetired.splice(fRetired.end(), fEntries, at++);
    else
      at = fEntries.erase(at);
  }
}

void TStatementCache::Release(TEntry* entry) noexcept {
  entry->InUse = false;
  for (auto at = fRetired.begin(); at != fRetired.end(); ++at) {
    if (&*at != entry) continue;
    fRetired.erase(at);
    return;
  }
  Trim();
}

std::size_t StatementCacheSizeSetting(const std::string& configPath) {
  if (configPath.empty()) return TStatementCache::kDefaultCapacity;
  try {
    const TIniFile config(configPath);
    const int64_t size =
        config.ReadInteger("Driver", "StatementCacheSize", static_cast<int64_t>(TStatementCache::kDefaultCapacity));
    return size < 0 ? TStatementCache::kDefaultCapacity : static_cast<std::size_t>(size);
  } catch (const std::exception&) {
    // An unreadable file configures nothing; the driver still connects.
    return TStatementCache::kDefaultCapacity;
  }
}

// TRowSet

void TRowSet::Reset(int32_t columns) {
  fColumns = std::max(columns, 0);
  fCells.clear();
  fBlocks.clear();
  fFree = nullptr;
  fFreeSize = 0;
  fNextBlockSize = 0;
}

void TRowSet::Reserve(std::size_t rows) {
  const auto columns = static_cast<std::size_t>(fColumns);
  if (columns > 0 && rows <= fCells.max_size() / columns) ReserveCells(rows * columns);
}

// A large cell table is advised before its cells are first written: on a
// read of many rows, faulting its pages in one by one costs more than
// filling them.
void TRowSet::ReserveCells(std::size_t cells) {
  if (cells <= fCells.capacity()) return;
  fCells.reserve(cells);
  AdviseHugePages(fCells.data(), fCells.capacity() * sizeof(TValue));
}

TValue* TRowSet::AddRow() {
  const auto columns = static_cast<std::size_t>(fColumns);
  // Grown here, not by resize, so that a new table is advised before the
  // cells move into it.
  if (fCells.size() + columns > fCells.capacity())
    ReserveCells(std::max(fCells.size() + columns, fCells.capacity() * 2));
  fCells.resize(fCells.size() + columns, NullCell());
  return fCells.data() + fCells.size() - columns;
}

int32_t TRowSet::Count() const noexcept {
  return fColumns == 0 ? 0 : static_cast<int32_t>(fCells.size() / static_cast<std::size_t>(fColumns));
}

const char* TRowSet::KeepInNewBlock(std::string_view bytes) {
  constexpr std::size_t kFirstBlock = 512;
  constexpr std::size_t kLargestBlock = 64 * 1024;
  const std::size_t size = bytes.size() + 1;
  char* at;
  if (size > kLargestBlock / 4) {
    // A large value gets a block of its own; the packing block stays open.
    at = fBlocks.emplace_back(std::make_unique_for_overwrite<char[]>(size)).get();
  } else {
    // Blocks grow with the set, so that a large one takes few allocations.
    fNextBlockSize = std::clamp(fNextBlockSize * 2, kFirstBlock, kLargestBlock);
    const std::size_t blockSize = std::max(fNextBlockSize, size);
    at = fBlocks.emplace_back(std::make_unique_for_overwrite<char[]>(blockSize)).get();
    fFree = at + size;
    fFreeSize = blockSize - size;
  }
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  at[bytes.size()] = '\0';
  return at;
}

std::string CellText(const TValue& cell) {
  switch (cell.Type) {
    case dvtAnsiString:
      return std::string(cell.AsAnsiString.Data, cell.AsAnsiString.Size);
    case dvtBytes:
      return std::string(static_cast<const char*>(cell.AsBytes.Data), cell.AsBytes.Size);
    case dvtWideString:
      return Utf16ToUtf8(std::u16string_view(cell.AsWideString.Data, cell.AsWideString.Size));
    case dvtNull:
      return {};
    default:
      return std::to_string(CellInteger(cell));
  }
}

int64_t CellInteger(const TValue& cell) {
  switch (cell.Type) {
    case dvtInt8:
      return cell.AsInt8;
    case dvtInt16:
      return cell.AsInt16;
    case dvtInt32:
      return cell.AsInt32;
    case dvtInt64:
      return cell.AsInt64;
    case dvtUInt8:
      return cell.AsUInt8;
    case dvtUInt16:
      return cell.AsUInt16;
    case dvtUInt32:
      return cell.AsUInt32;
    case dvtUInt64:
      return static_cast<int64_t>(cell.AsUInt64);
    case dvtBoolean:
      return cell.AsBool ? 1 : 0;
    case dvtCurrency:
      return cell.AsCurrency / 10000;
    case dvtNull:
      return 0;
    default:
      throw EDriverError("The value is not an integer");
  }
}

void SetFixedText(void* field, std::size_t fieldBytes, std::string_view text, std::size_t maxUnits) {
  const std::size_t size = fieldBytes / sizeof(char16_t);
  if (size == 0) return;
  const std::u16string units = Utf8ToUtf16(text);
  std::size_t length = std::min({units.size(), maxUnits, size - 1});
  // Never leave half of a surrogate pair at the cut.
  if (length < units.size() && length > 0 && units[length - 1] >= 0xD800 && units[length - 1] <= 0xDBFF) --length;
  std::memset(field, 0, size * sizeof(char16_t));
  std::memcpy(field, units.data(), length * sizeof(char16_t));
}

// TResultColumns, TSqlStatement

TResultColumns::TResultColumns(const std::vector<TColumn>& columns) : Columns(columns) {
  Names.reserve(Columns.size());
  Fields.reserve(Columns.size());
  for (const TColumn& column : Columns) {
    Names.push_back(Utf8ToUtf16(column.Name));
    Fields.push_back(TFieldInfo{Names.back().c_str(), column.Type});
  }
}

const std::shared_ptr<const TResultColumns>& TSqlStatement::ResultColumns() {
  const std::vector<TColumn>& columns = Columns();
  const auto same = [&columns](const TResultColumns& known) {
    return std::equal(columns.begin(), columns.end(), known.Columns.begin(), known.Columns.end(),
                      [](const TColumn& a, const TColumn& b) { return a.Type == b.Type && a.Name == b.Name; });
  };
  if (!fResultColumns || !same(*fResultColumns)) fResultColumns = std::make_shared<const TResultColumns>(columns);
  return fResultColumns;
}

// TSqlResult

TSqlResult::TSqlResult(TCommandKind kind, std::shared_ptr<const TResultColumns> columns, TRowSet rows)
    : fKind(kind), fColumns(std::move(columns)), fRows(std::move(rows)) {}

void TSqlResult::Describe(TDriverResult& info) const {
  if (fKind != TCommandKind::ckSelect) {
    info.FieldCount = 0;
    info.Fields = nullptr;
    info.Fetched = 0;
    return;
  }
  const std::vector<TFieldInfo>& fields = fColumns->Fields;
  info.FieldCount = static_cast<int32_t>(fields.size());
  info.Fields = fields.empty() ? nullptr : fields.data();
  info.Fetched = fRows.Count();
}

void TSqlResult::Read(TValue* data, int32_t* fetched) {
  // A procedure's output values are no rows: its result reports no columns.
  if (fKind != TCommandKind::ckSelect || !data) return;
  const int32_t count = fRows.Count();
  const std::size_t columns = fColumns->Columns.size();
  if (count > 0) {
    // Past the end the last row stays current.
    const TValue* row = fRows.Row(std::min(fRecordIndex, count - 1));
    std::copy_n(row, columns, data);
  } else {
    std::fill_n(data, columns, NullCell());
  }
  ++fRecordIndex;
  if (fetched) *fetched = count;
}

// TSqlTransaction

// Statements outside a started transaction run in one of their own that
// commits when they succeed, as the database layer's auto-commit does.
class TSqlTransaction::TAutoCommit {
 public:
  explicit TAutoCommit(TSqlTransaction& transaction)
      : fTransaction(transaction), fOwn(!transaction.Active() && transaction.NeedsOwnTransaction()) {
    if (fOwn) fTransaction.DoStart();
  }
  ~TAutoCommit() {
    if (fOwn) fTransaction.Abandon();
  }
  TAutoCommit(const TAutoCommit&) = delete;
  TAutoCommit& operator=(const TAutoCommit&) = delete;
  void Commit() {
    if (!fOwn) return;
    fOwn = false;
    fTransaction.DoCommit();
  }

 private:
  TSqlTransaction& fTransaction;
  bool fOwn;
};

int32_t TSqlTransaction::Start() {
  ClearError();
  fPrepared = false;
  fBranchGlobalID = fGlobalID;
  return DoStart();
}

void TSqlTransaction::CommitPhase1() {
  DoPrepare();
  fPrepared = true;
}

void TSqlTransaction::CommitPhase2() {
  DoCommit();
  fPrepared = false;
}

void TSqlTransaction::Rollback() {
  DoRollback();
  fPrepared = false;
}

void TSqlTransaction::SetGlobalID(PWideChar id) {
  std::string text;
  bool ascii = true;
  // A character outside ASCII must not pass as the bytes of its UTF-8 form.
  for (PWideChar unit = id; ascii && unit && *unit; ++unit) {
    ascii = *unit <= 0x7F;
    text += static_cast<char>(*unit);
  }
  if (!ascii || !IsGlobalIDText(text))
    throw EDriverError("A global transaction identifier must be printable ASCII without quotes, at most 64 bytes");
  fGlobalID = std::move(text);
}

void TSqlTransaction::Abandon() noexcept {
  try {
    const bool prepared = std::exchange(fPrepared, false);
    if (!Active()) return;
    // A failed phase two also leaves the branch prepared: the database may
    // still commit it when the coordinator's decision says so.
    if (prepared)
      DoDetach();
    else
      DoRollback();
  } catch (...) {
  }
}

// A statement with its markers bound: either borrowed from the driver's
// cache, and given back when this is destroyed, or prepared for this use
// alone. A failure of a borrowed statement drops it from the cache; when
// the database says the statement is out of date, it is prepared again once
// and run again.
class TSqlTransaction::TBoundStatement {
 public:
  TBoundStatement(TSqlTransaction& transaction, std::string_view sql, const TDriverParameter* parameters, int32_t count,
                  bool cached)
      : fTransaction(transaction), fLookup(parameters, count) {
    TStatementCache& cache = transaction.Driver().Statements();
    if (cached && cache.Capacity() > 0) {
      fLock = std::unique_lock(transaction.Driver().StatementsLock());
      transaction.Driver().ForgetOutdatedStatements();
      // The scratch key is free again before anything below can look up a
      // statement of its own on this transaction.
      StatementKey(transaction.fKeyScratch, sql, fLookup);
      TStatementCache::TEntry* entry = cache.Find(transaction.fKeyScratch);
      if (entry && !entry->InUse) {
        Borrow(entry);
        transaction.Adopt(*entry->Statement);
        Bind();
        return;
      }
      // An entry in use is left to its user: this one runs uncached.
      if (!entry) {
        fKey = transaction.fKeyScratch;
        PrepareCached(sql);
        return;
      }
    }
    fParsed = Parse(sql);
    fOwn = transaction.Prepare(fParsed.Text);
    Bind();
  }
  ~TBoundStatement() { GiveBack(); }
  TBoundStatement(const TBoundStatement&) = delete;
  TBoundStatement& operator=(const TBoundStatement&) = delete;

  TSqlStatement& Statement() const { return fEntry ? *fEntry->Statement : *fOwn; }

  void Execute(TRowSet& rows) {
    if (!fEntry) {
      fOwn->Execute(rows);
      return;
    }
    try {
      fEntry->Statement->Execute(rows);
    } catch (const EStatementInvalid&) {
      const std::string sql = fEntry->Parsed.Text;
      Drop();
      fOwn = fTransaction.Prepare(sql);
      Bind();
      fOwn->Execute(rows);
    } catch (...) {
      Drop();
      throw;
    }
  }

 private:
  TParsedStatement Parse(std::string_view sql) const {
    return ParseNamedParameters(sql, [this](std::string_view name) { return fLookup.Contains(name); });
  }
  void PrepareCached(std::string_view sql) {
    TParsedStatement parsed = Parse(sql);
    std::unique_ptr<TSqlStatement> statement = fTransaction.Prepare(parsed.Text);
    TStatementCache::TEntry* entry =
        fTransaction.Driver().Statements().Add(fKey, std::move(parsed), std::move(statement));
    Borrow(entry);
    Bind();
  }
  void Borrow(TStatementCache::TEntry* entry) {
    entry->InUse = true;
    fEntry = entry;
  }
  void Bind() {
    try {
      BindMarkers(Statement(), fEntry ? fEntry->Parsed.Names : fParsed.Names, fLookup);
    } catch (...) {
      Drop();
      throw;
    }
  }
  // Moves a borrowed statement out of the cache: it is not trusted again.
  void Drop() noexcept {
    if (!fEntry) return;
    TStatementCache& cache = fTransaction.Driver().Statements();
    fParsed = fEntry->Parsed;
    cache.Remove(fEntry);
    GiveBack();
  }
  void GiveBack() noexcept {
    if (fEntry) fTransaction.Driver().Statements().Release(std::exchange(fEntry, nullptr));
  }

  TSqlTransaction& fTransaction;
  // Held while the cache is used, so that a schema change on another
  // thread never frees a statement under this one.
  std::unique_lock<std::recursive_mutex> fLock;
  const TParameterLookup fLookup;
  std::string fKey;
  TParsedStatement fParsed;
  TStatementCache::TEntry* fEntry = nullptr;
  std::unique_ptr<TSqlStatement> fOwn;
};

TSqlTransaction::TBoundStatement TSqlTransaction::PrepareBound(std::string_view sql, const TDriverParameter* parameters,
                                                               int32_t count, bool cached) {
  return TBoundStatement(*this, sql, parameters, count, cached);
}

std::unique_ptr<TSqlResult> TSqlTransaction::ExecuteSQL(PWideChar sql, TDriverParameter* parameters, int32_t count,
                                                        TDriverResult* info) {
  ClearError();
  if (!SameWideText(sql, fWideStatementText)) {
    fStatementText = WideToUtf8(sql);
    fWideStatementText = sql ? sql : u"";
  }
  // A select the database ran on its own, outside a started transaction,
  // changed nothing: when it failed because the connection was gone, it
  // runs once more on a new one, as a start would have made it again.
  if (Active() || NeedsOwnTransaction() || !IsSelectStatement(fStatementText))
    return RunStatement(parameters, count, info);
  try {
    return RunStatement(parameters, count, info);
  } catch (...) {
    if (!Driver().ConnectionLost() || !Reconnect()) throw;
  }
  return RunStatement(parameters, count, info);
}

std::unique_ptr<TSqlResult> TSqlTransaction::RunStatement(TDriverParameter* parameters, int32_t count,
                                                          TDriverResult* info) {
  const std::string& text = fStatementText;
  std::optional<TSchemaChangeScope> schemaChange;
  if (IsSchemaStatement(text)) schemaChange.emplace(Driver());
  TAutoCommit scope(*this);
  std::unique_ptr<TSqlResult> result;
  {
    TBoundStatement bound = PrepareBound(text, parameters, count, !schemaChange);
    TRowSet rows;
    bound.Execute(rows);
    TSqlStatement& statement = bound.Statement();
    if (statement.Kind() == TCommandKind::ckSelect) {
      result = std::make_unique<TSqlResult>(TCommandKind::ckSelect, statement.ResultColumns(), std::move(rows));
      if (info) result->Describe(*info);
    } else if (info) {
      info->FieldCount = 0;
      info->Fields = nullptr;
      info->Fetched = 0;
    }
  }
  scope.Commit();
  return result;
}

std::unique_ptr<TSqlResult> TSqlTransaction::ExecuteProcedure(PWideChar name, TDriverParameter* parameters,
                                                              int32_t count, TDriverResult* info) {
  ClearError();
  TAutoCommit scope(*this);
  std::vector<std::string> markerNames;
  std::unique_ptr<TSqlStatement> statement = PrepareProcedure(WideToUtf8(name), markerNames);
  const TParameterLookup lookup(parameters, count);
  BindMarkers(*statement, markerNames, lookup);
  TRowSet rows;
  statement->Execute(rows);
  std::unique_ptr<TSqlResult> result;
  const TCommandKind kind = statement->Kind();
  if (kind != TCommandKind::ckOther) {
    result = std::make_unique<TSqlResult>(kind, statement->ResultColumns(), std::move(rows));
    if (info) result->Describe(*info);
  }
  if (kind == TCommandKind::ckStoredProc && parameters) {
    // The output cells point into the result, which the caller frees last.
    const std::vector<TColumn>& outputs = result->Columns();
    const TRowSet& values = result->Rows();
    for (int32_t i = 0; i < count; ++i) {
      const std::string elementName = WideToUtf8(parameters[i].Name);
      for (std::size_t j = 0; j < outputs.size(); ++j) {
        if (!SameText(outputs[j].Name, elementName)) continue;
        parameters[i].Value = values.Count() > 0 ? values.Row(0)[j] : NullCell();
        break;
      }
    }
  }
  statement.reset();
  scope.Commit();
  return result;
}

void TSqlTransaction::ExecuteDDL(PWideChar sql, TDriverParameter* parameters, int32_t count) {
  ClearError();
  // A statement kept on the connection may hold what the DDL changes (the
  // database may even refuse the change while it is prepared), and may be
  // out of date after it.
  const TSchemaChangeScope schemaChange(Driver());
  TAutoCommit scope(*this);
  {
    TBoundStatement bound = PrepareBound(WideToUtf8(sql), parameters, count, false);
    TRowSet rows;
    bound.Execute(rows);
  }
  scope.Commit();
}

std::unique_ptr<TSqlSchema> TSqlTransaction::ReadSchema(PWideChar table) {
  ClearError();
  TAutoCommit scope(*this);
  auto schema = std::make_unique<TSqlSchema>();
  if (!ReadTableSchema(WideToUtf8(table), *schema)) return nullptr;
  scope.Commit();
  return schema;
}

TRowSet TSqlTransaction::Query(std::string_view sql, const std::vector<TQueryParameter>& parameters) {
  std::vector<std::u16string> names;
  names.reserve(parameters.size());  // the elements point at them
  std::vector<TDriverParameter> array(parameters.size());
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    names.push_back(Utf8ToUtf16(parameters[i].Name));
    array[i].Name = names.back().c_str();
    array[i].Kind = dpkInput;
    array[i].Value.Type = dvtAnsiString;
    array[i].Value.AsAnsiString.Size = static_cast<uint32_t>(parameters[i].Text.size());
    array[i].Value.AsAnsiString.Data = parameters[i].Text.data();
  }
  TAutoCommit scope(*this);
  TRowSet rows;
  {
    TBoundStatement bound = PrepareBound(sql, array.data(), static_cast<int32_t>(array.size()), true);
    bound.Execute(rows);
  }
  scope.Commit();
  return rows;
}

// TSqlDriver

TSqlDriver::TSqlDriver() {
  TDriverRegistry& registry = Registry();
  const std::lock_guard hold(registry.Lock);
  registry.Drivers.push_back(this);
  fSchemaSeen = registry.SchemaChanges.load();
}

TSqlDriver::~TSqlDriver() { CloseStatements(); }

void TSqlDriver::CloseStatements() noexcept {
  {
    TDriverRegistry& registry = Registry();
    const std::lock_guard hold(registry.Lock);
    std::erase(registry.Drivers, this);
  }
  ForgetStatements();
}

void TSqlDriver::ForgetStatements() noexcept {
  const std::lock_guard hold(fStatementsLock);
  fStatements.Clear();
}

void TSqlDriver::NoteSchemaChange() noexcept {
  ForgetStatements();
  if (!StatementsHoldTheSchema()) return;
  TDriverRegistry& registry = Registry();
  const std::lock_guard hold(registry.Lock);
  const uint64_t count = ++registry.SchemaChanges;
  {
    const std::lock_guard own(fStatementsLock);
    fSchemaSeen = count;
  }
  for (TSqlDriver* other : registry.Drivers) {
    if (other == this || !other->StatementsHoldTheSchema()) continue;
    // A driver busy on another thread forgets them at its next statement;
    // waiting for it here could wait for this very change.
    std::unique_lock<std::recursive_mutex> busy(other->fStatementsLock, std::try_to_lock);
    if (!busy) continue;
    other->fStatements.Clear();
    other->fSchemaSeen = count;
  }
}

void TSqlDriver::ForgetOutdatedStatements() noexcept {
  const uint64_t count = Registry().SchemaChanges.load();
  if (count == fSchemaSeen) return;
  fStatements.Clear();
  fSchemaSeen = count;
}

void TSqlDriver::Describe(TDriverInfo& info) const {
  // Zero-padded, not necessarily terminated.
  const std::u16string_view kind(Kind());
  std::memset(&info.Kind, 0, sizeof info.Kind);
  std::memcpy(&info.Kind, kind.data(), std::min(kind.size() * sizeof(char16_t), sizeof info.Kind));
  info.Flags = static_cast<int32_t>(TDriverInfoFlags::ReadSchema) | 8;
  info.Valid = Connected();
  info.Error = ErrorText();
  info.Syntax = &fSyntax;
}

TVarData TSqlDriver::NextSequenceValue(PWideChar name) {
  std::unique_ptr<TSqlTransaction> transaction = NewTransaction();
  if (const std::string advance = SequenceAdvance(WideToUtf8(name)); !advance.empty()) transaction->Query(advance, {});
  const TRowSet rows = transaction->Query(SequenceQuery(WideToUtf8(name)), {});
  if (rows.Count() > 0 && rows.Columns() > 0) return SequenceCellValue(rows.Row(0)[0]);
  return TVarData{};
}

}  // namespace kz
