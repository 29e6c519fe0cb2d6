/*
 * Implements the ODPI-C calls in memory, over one global state behind a lock, and answers from
 * statements scripted by tests where the real library would ask a database. Tests set up scripts
 * and failures through the control functions and later read the journal, the faults and the counts
 * of live handles. A dpi call opens a TCall, which holds the lock, looks the handle up in the
 * state's maps and ends in success or in a failure kept per thread for dpiContext_getError.
 * Prepare copies the script into the statement, so scripting must come first; execute, scroll and
 * fetch then work on that copy. Handles are addresses of objects the maps own, so a released one
 * is noticed without touching its memory.
 */
#include "FakeOdpi/FakeOdpi.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

// Header-only: the fake links nothing of the project, so that any test
// program can load it.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

namespace kz::odpi {

// The handle types are opaque to the driver; only the fake gives them a body.
struct dpiContext {};

// Shared by the Pools map, the pool's sessions and acquisitions in progress, so the condition
// variable outlives dpiPool_release for as long as someone needs it.
struct dpiPool {
  const dpiContext* Context = nullptr;
  uint32_t MaxSessions = 0;
  dpiPoolGetMode GetMode = 0;
  // At most MaxSessions. Raised by dpiPool_acquireConnection and lowered by dpiConn_release, both
  // under the state's lock.
  uint32_t SessionsInUse = 0;
  // Tells a woken waiter that the pool is gone, as opposed to a session having come free.
  bool Released = false;
  std::condition_variable SessionFreed;
};

// Begin leads from None to Open, and prepare to Prepared, or straight back to None if no commit is
// needed. Commit and rollback lead back to None.
enum class TBranchState { None, Open, Prepared };

// A session has at most one branch at a time. FormatId, Gtrid and Bqual name it and count only
// while Branch is not None.
struct dpiConn {
  uint64_t Session = 0;
  std::shared_ptr<dpiPool> Pool;
  TBranchState Branch = TBranchState::None;
  long FormatId = 0;
  std::string Gtrid;
  std::string Bqual;
};

// Content is raw bytes, read as UTF-8 for character LOBs. OracleType decides whether sizes and
// offsets count characters or bytes.
struct dpiLob {
  dpiOracleTypeNum OracleType = DPI_ORACLE_TYPE_BLOB;
  std::string Content;
  // Fails dpiLob_getSize only; reading and writing the LOB still work.
  bool SizeFails = false;
};

// Counted references: one for the creator and one for each binding. ReleaseVar frees the variable
// when the last is gone.
struct dpiVar {
  int References = 1;
  dpiOracleTypeNum OracleType = 0;
  dpiNativeTypeNum NativeType = 0;
  uint32_t Size = 0;
  // If false, dpiVar_setFromBytes allows 4 bytes for each unit of Size, so a Size of 8 takes up to
  // 32 bytes.
  bool SizeIsBytes = false;
  // The caller keeps a raw pointer to this array, so it must not be resized once dpiConn_newVar
  // has returned.
  std::vector<dpiData> Data;
  std::vector<std::string> Bytes;  // per element, what asBytes points at
  std::vector<dpiLob*> Lobs;       // per element, for LOB variables; owned
};

struct dpiStmt {
  uint64_t Session = 0;
  bool Scrollable = false;
  // A copy of its own, so a later Script or Reset does not change it, and column names and bytes
  // handed out from it last until the release.
  kz::fakeodpi::TFakeStatement Script;
  std::vector<std::pair<std::string, dpiVar*>> Binds;  // one reference each
  bool Executed = false;
  bool HasRows = false;  // executed as a query, not describe-only
  // The cursor: NextRow is the 0-based row the next fetch returns, Position
  // the 1-based row fetched or scrolled to last (0: none yet).
  size_t NextRow = 0;
  uint32_t Position = 0;
  // Set only by a fetch that returned a row. A scroll clears it, so values can be read again only
  // after the next fetch.
  bool HasCurrentRow = false;
  // RowData and RowTypes run in parallel, with one entry for each scripted column.
  std::vector<dpiData> RowData;
  std::vector<dpiNativeTypeNum> RowTypes;
  std::vector<dpiLob*> RowLobs;  // owned, released with the row
};

}  // namespace kz::odpi

namespace kz::fakeodpi {

using namespace kz::odpi;

namespace {

// The one state of the fake. Never destroyed, so that calls made while the
// process exits (a driver library's static destructors) still find it.
struct TState {
  // Guards the rest of the state and the objects behind the handles, and is the mutex that waiting
  // acquisitions sleep on.
  std::mutex Lock;
  bool NoClient = false;
  bool CommitNeeded = true;
  std::map<std::string, TFakeStatement> Scripts;
  // In the order scheduled. A call takes the first entry with its own name, so entries for other
  // functions do not hold it up.
  std::list<std::pair<std::string, TFakeError>> Failures;
  std::vector<std::string> Journal;
  std::vector<std::string> Faults;
  // Reset leaves it alone, so a session number is not used twice in one process and journal lines
  // stay unambiguous.
  uint64_t LastSession = 0;
  int OrphanedBranches = 0;  // left open by sessions released meanwhile
  // As in the other handle maps, the key is the address given to the caller and being in the map
  // means being live. Look a handle up before dereferencing it.
  std::map<const dpiContext*, std::unique_ptr<dpiContext>> Contexts;
  std::map<const dpiPool*, std::shared_ptr<dpiPool>> Pools;
  int WaitingAcquisitions = 0;
  std::map<const dpiConn*, std::unique_ptr<dpiConn>> Connections;
  std::map<const dpiStmt*, std::unique_ptr<dpiStmt>> Statements;
  std::map<const dpiVar*, std::unique_ptr<dpiVar>> Variables;
  std::map<const dpiLob*, std::unique_ptr<dpiLob>> Lobs;
};

// The language makes the initialisation of a local static thread-safe, so the first calls may come
// from several threads at once.
TState& State() {
  static TState* state = new TState;  // deliberately never freed, see TState
  return *state;
}

// The error information of the calling thread's last failing call.
struct TThreadError {
  int32_t Code = 0;
  std::string Function;
  std::string Action;
  std::string Message;
};
// A successful call does not clear it, so it still tells of an earlier failure afterwards.
thread_local TThreadError gError;

// Touches only the thread's own record, so it needs no lock. The pointers lead into gError and
// hold until this thread's next failing call; copy the text to keep it longer.
void FillErrorInfo(dpiErrorInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->code = gError.Code;
  info->message = gError.Message.c_str();
  info->messageLength = static_cast<uint32_t>(gError.Message.size());
  info->encoding = "UTF-8";
  info->fnName = gError.Function.c_str();
  info->action = gError.Action.c_str();
  info->sqlState = gError.Code == 0 ? "01002" : "HY000";
}

using TLock = std::unique_lock<std::mutex>;

// One call in progress: its name, the journal line it writes (if any) and
// the failure it reports. Holds the fake's lock for the whole call.
class TCall {
 public:
  // The mutex is not recursive: while a TCall lives, its thread must not enter another dpi call or
  // a control function such as Journal.
  TCall(const char* function, bool journaled = false)
      : fLock(State().Lock), fFunction(function), fJournaled(journaled), fLine(function) {}

  TState& S() { return State(); }
  // Needed by dpiPool_acquireConnection, whose wait has to give the lock up while it sleeps.
  TLock& Lock() { return fLock; }
  // Call it as early as the arguments are known, so that the line of a failing call shows them
  // too.
  void Line(const std::string& text) { fLine = std::string(fFunction) + " " + text; }

  int Success() {
    // A call that is not journaled leaves no trace when it succeeds, but Fail writes its line
    // regardless.
    if (fJournaled) S().Journal.push_back(fLine);
    return DPI_SUCCESS;
  }
  int Fail(int32_t code, std::string message) { return Fail(TFakeError{code, {}, {}, std::move(message)}); }
  int Fail(const TFakeError& error) {
    // Overwrites the thread's record completely. An empty Function or Action in a scheduled or
    // scripted error is replaced, so a test need only give the code and the message.
    gError.Code = error.Code;
    gError.Function = error.Function.empty() ? fFunction : error.Function;
    gError.Action = error.Action.empty() ? "fake" : error.Action;
    gError.Message = error.Message;
    S().Journal.push_back(fLine + " failed");
    return DPI_FAILURE;
  }
  // A handle that is not live: a fault of the caller.
  int Invalid(const char* type) {
    // The fault outlives the error record: even if the caller ignores the failure, a test finds it
    // through Faults.
    S().Faults.push_back(fmt::format("{}: invalid {} handle", fFunction, type));
    return Fail(0, fmt::format("DPI-1002: invalid {} handle", type));
  }
  int NullParameter(const char* name) {
    return Fail(0, fmt::format("DPI-1046: parameter {} cannot be a NULL pointer", name));
  }
  // The failure FailNext scheduled for this call, taken off the list.
  std::optional<TFakeError> Scheduled() {
    // Calls ask for this after their handle and pointer checks, so a call that fails one of those
    // leaves the entry for the next.
    auto& failures = S().Failures;
    auto found = std::find_if(failures.begin(), failures.end(), [&](const auto& f) { return f.first == fFunction; });
    if (found == failures.end()) return std::nullopt;
    TFakeError error = std::move(found->second);
    failures.erase(found);
    return error;
  }

 private:
  TLock fLock;
  const char* fFunction;
  bool fJournaled;
  std::string fLine;
};

bool IsCharacterLob(dpiOracleTypeNum type) { return type == DPI_ORACLE_TYPE_CLOB || type == DPI_ORACLE_TYPE_NCLOB; }

// Counts the bytes that do not have the form 10xxxxxx, which only continue a UTF-8 character.
// "h\xC3\xA9llo" has 6 bytes, 0xA9 is skipped, and the count is 5.
uint64_t CodePoints(std::string_view text) {
  return static_cast<uint64_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The byte index of the character `index` (0-based) of UTF-8 `text`, or its size.
size_t ByteOfCharacter(std::string_view text, uint64_t index) {
  // index drops by one at each character start until one is met with index at 0. For
  // "h\xC3\xA9llo" and index 2, h makes it 1, 0xC3 makes it 0, 0xA9 is passed over, and the l at
  // byte 3 is the answer.
  size_t at = 0;
  for (; at < text.size(); ++at)
    if ((text[at] & 0xC0) != 0x80 && index-- == 0) return at;
  return text.size();
}

// The state owns the LOB. The caller notes the raw pointer in a variable or a row, whose release
// must pass it to FreeLob.
dpiLob* NewLob(TState& s, dpiOracleTypeNum type, std::string content, bool sizeFails) {
  auto lob = std::make_unique<dpiLob>();
  lob->OracleType = type;
  lob->Content = std::move(content);
  lob->SizeFails = sizeFails;
  dpiLob* handle = lob.get();
  s.Lobs.emplace(handle, std::move(lob));
  return handle;
}

void FreeLob(TState& s, dpiLob* lob) { s.Lobs.erase(lob); }

void ReleaseVar(TState& s, dpiVar* var) {
  if (--var->References > 0) return;
  // The list is part of the variable, so its LOBs have to go before the erase destroys it.
  for (dpiLob* lob : var->Lobs) FreeLob(s, lob);
  s.Variables.erase(var);
}

// Ends the row: its LOB handles die and pointers from dpiStmt_getQueryValue are no longer valid.
// NextRow and Position stay, so whoever moves the cursor sets them separately.
void ClearRow(TState& s, dpiStmt& stmt) {
  for (dpiLob* lob : stmt.RowLobs) FreeLob(s, lob);
  stmt.RowLobs.clear();
  stmt.RowData.clear();
  stmt.RowTypes.clear();
  stmt.HasCurrentRow = false;
}

bool IsQuery(dpiStatementType type) { return type == DPI_STMT_TYPE_SELECT; }
bool IsPlSql(dpiStatementType type) {
  return type == DPI_STMT_TYPE_BEGIN || type == DPI_STMT_TYPE_DECLARE || type == DPI_STMT_TYPE_CALL;
}

// Goes by the first word, in any case, after blanks and opening parentheses: "(SELECT 1)" is a
// select. Text that starts with anything but a letter, such as a comment, gives
// DPI_STMT_TYPE_UNKNOWN.
dpiStatementType TypeOfText(std::string_view sql) {
  size_t start = sql.find_first_not_of(" \t\r\n(");
  if (start == std::string_view::npos) return DPI_STMT_TYPE_UNKNOWN;
  size_t end = start;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string word(sql.substr(start, end - start));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, dpiStatementType> kWords[] = {
      {"select", DPI_STMT_TYPE_SELECT}, {"with", DPI_STMT_TYPE_SELECT},   {"update", DPI_STMT_TYPE_UPDATE},
      {"delete", DPI_STMT_TYPE_DELETE}, {"insert", DPI_STMT_TYPE_INSERT}, {"create", DPI_STMT_TYPE_CREATE},
      {"drop", DPI_STMT_TYPE_DROP},     {"alter", DPI_STMT_TYPE_ALTER},   {"begin", DPI_STMT_TYPE_BEGIN},
      {"declare", DPI_STMT_TYPE_DECLARE}, {"call", DPI_STMT_TYPE_CALL},   {"merge", DPI_STMT_TYPE_MERGE},
  };
  for (const auto& [text, type] : kWords)
    if (word == text) return type;
  return DPI_STMT_TYPE_UNKNOWN;
}

// Used for bind names, so binding "n" reaches an output scripted as "N", and binding "N" later
// replaces "n".
bool SameTextAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Without a precision, to_chars writes the shortest text that reads back as the same T. It must
// therefore see a float as a float: 0.1f gives 0.1, while widened to double it would show many
// more digits.
template <class T>
std::string Shortest(T value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// The zone offsets are not printed, so two stamps that differ only in them give the same journal
// text.
std::string TimestampText(const dpiTimestamp& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     t.fsecond);
}

// Shows element 0 only, which exists because dpiConn_newVar refuses an array size of 0.
std::string BoundValue(const dpiVar& var) {
  const dpiData& data = var.Data[0];
  // Checked first, since a null element may hold a value nobody has set.
  if (data.isNull) return "null";
  const dpiDataBuffer& v = data.value;
  switch (var.NativeType) {
    case DPI_NATIVE_TYPE_INT64: return fmt::format("int64:{}", v.asInt64);
    case DPI_NATIVE_TYPE_UINT64: return fmt::format("uint64:{}", v.asUint64);
    case DPI_NATIVE_TYPE_FLOAT: return "float:" + Shortest(v.asFloat);
    case DPI_NATIVE_TYPE_DOUBLE: return "double:" + Shortest(v.asDouble);
    case DPI_NATIVE_TYPE_BOOLEAN: return fmt::format("boolean:{}", v.asBoolean);
    // What the database sees is the variable's own memory, whatever the
    // caller wrote into the element's pointers.
    case DPI_NATIVE_TYPE_BYTES: return "bytes:" + var.Bytes[0];
    // Reads the variable's own LOB, so replacing the element's asLOB pointer changes nothing here.
    case DPI_NATIVE_TYPE_LOB: return "lob:" + var.Lobs[0]->Content;
    case DPI_NATIVE_TYPE_TIMESTAMP: return "timestamp:" + TimestampText(v.asTimestamp);
    case DPI_NATIVE_TYPE_INTERVAL_DS:
      return fmt::format("intervalds:{} {}:{}:{}.{:09}", v.asIntervalDS.days, v.asIntervalDS.hours,
                         v.asIntervalDS.minutes, v.asIntervalDS.seconds, v.asIntervalDS.fseconds);
    case DPI_NATIVE_TYPE_INTERVAL_YM:
      return fmt::format("intervalym:{}-{}", v.asIntervalYM.years, v.asIntervalYM.months);
    default: return fmt::format("native{}", var.NativeType);
  }
}

// A scripted value read as a number, whichever member it was written to.
double NumberOf(const TFakeValue& value) {
  // Lets a script give Int64(3) for a double variable, which then receives 3.0. Booleans are kept
  // in Int, floats and doubles in Real.
  switch (value.NativeType) {
    case DPI_NATIVE_TYPE_INT64:
    case DPI_NATIVE_TYPE_BOOLEAN: return static_cast<double>(value.Int);
    case DPI_NATIVE_TYPE_UINT64: return static_cast<double>(value.UInt);
    default: return value.Real;
  }
}
// The integer counterpart of NumberOf. The cast drops the fraction, so Double(2.9) gives 2.
int64_t IntegerOf(const TFakeValue& value) {
  switch (value.NativeType) {
    case DPI_NATIVE_TYPE_UINT64: return static_cast<int64_t>(value.UInt);
    case DPI_NATIVE_TYPE_FLOAT:
    case DPI_NATIVE_TYPE_DOUBLE: return static_cast<int64_t>(value.Real);
    default: return value.Int;
  }
}

// Writes `value` as native type `type` into `data`; bytes go to `bytes`,
// LOB content to `lob` (both owned by the element's holder).
void WriteValue(const TFakeValue& value, dpiNativeTypeNum type, dpiData& data, std::string& bytes, dpiLob* lob) {
  // A null sets the flag and nothing else; the element's old value and its bytes or LOB content
  // stay as they were.
  data.isNull = value.IsNull ? 1 : 0;
  if (value.IsNull) return;
  dpiDataBuffer& v = data.value;
  switch (type) {
    case DPI_NATIVE_TYPE_INT64: v.asInt64 = IntegerOf(value); break;
    case DPI_NATIVE_TYPE_UINT64:
      // An unsigned value is copied directly, which keeps those above the int64 range. Others go
      // through int64, so Int64(-1) becomes 18446744073709551615.
      v.asUint64 = value.NativeType == DPI_NATIVE_TYPE_UINT64 ? value.UInt : static_cast<uint64_t>(IntegerOf(value));
      break;
    case DPI_NATIVE_TYPE_FLOAT: v.asFloat = static_cast<float>(NumberOf(value)); break;
    case DPI_NATIVE_TYPE_DOUBLE: v.asDouble = NumberOf(value); break;
    case DPI_NATIVE_TYPE_BOOLEAN: v.asBoolean = IntegerOf(value) != 0 ? 1 : 0; break;
    case DPI_NATIVE_TYPE_BYTES:
      // The address may be taken only after the assignment, which can move the string's buffer.
      bytes = value.Bytes;
      v.asBytes.ptr = bytes.data();
      v.asBytes.length = static_cast<uint32_t>(bytes.size());
      v.asBytes.encoding = "UTF-8";
      break;
    case DPI_NATIVE_TYPE_LOB:
      // lob must not be null for this type: dpiStmt_execute passes the variable's own LOB and
      // dpiStmt_fetch a new one.
      lob->Content = value.Bytes;
      lob->SizeFails = value.LobSizeFails;
      v.asLOB = lob;
      break;
    case DPI_NATIVE_TYPE_TIMESTAMP: v.asTimestamp = value.Timestamp; break;
    case DPI_NATIVE_TYPE_INTERVAL_DS: v.asIntervalDS = value.IntervalDS; break;
    case DPI_NATIVE_TYPE_INTERVAL_YM: v.asIntervalYM = value.IntervalYM; break;
    default: break;
  }
}

// Taken by length, not up to a zero byte. The "(null)" form is for the journal; SameBranch deals
// with a null xid before it gets here.
std::string XidText(const dpiXid* xid) {
  if (!xid) return "(null)";
  return std::string(xid->globalTransactionId ? xid->globalTransactionId : "", xid->globalTransactionIdLength);
}

// Whether `xid` names the branch of `conn` (nil: the branch begun last).
bool SameBranch(const dpiConn& conn, const dpiXid* xid) {
  if (!xid) return true;
  // All three parts have to match: the same gtrid with another branch qualifier is another branch.
  return xid->formatId == conn.FormatId && XidText(xid) == conn.Gtrid &&
         std::string_view(xid->branchQualifier ? xid->branchQualifier : "", xid->branchQualifierLength) == conn.Bqual;
}

// FormatId may stay behind: the callers check Branch before comparing identifiers, and the next
// begin overwrites it.
void FinishBranch(dpiConn& conn) {
  conn.Branch = TBranchState::None;
  conn.Gtrid.clear();
  conn.Bqual.clear();
}

// Also the answer when the branch exists but is in the wrong state for the call or was begun under
// another xid.
const TFakeError kNoTransaction{24756, {}, {}, "ORA-24756: transaction does not exist"};

}  // namespace

// --- values ----------------------------------------------------------------

namespace {
// Sets the type along with the member that fill writes. NumberOf, IntegerOf and dpiStmt_fetch pick
// the member by that type, so the two have to agree.
template <class F>
TFakeValue Typed(dpiNativeTypeNum type, F fill) {
  TFakeValue value;
  value.NativeType = type;
  fill(value);
  return value;
}
}  // namespace

// Carries no type of its own choosing; dpiStmt_fetch takes the column's default type where
// NativeType is 0.
TFakeValue TFakeValue::Null() {
  TFakeValue value;
  value.IsNull = true;
  return value;
}
TFakeValue TFakeValue::Int64(int64_t i) { return Typed(DPI_NATIVE_TYPE_INT64, [&](TFakeValue& v) { v.Int = i; }); }
TFakeValue TFakeValue::UInt64(uint64_t u) { return Typed(DPI_NATIVE_TYPE_UINT64, [&](TFakeValue& v) { v.UInt = u; }); }
// Widening to the double Real loses nothing, and WriteValue gets the same float back when it
// narrows it.
TFakeValue TFakeValue::Float(float f) { return Typed(DPI_NATIVE_TYPE_FLOAT, [&](TFakeValue& v) { v.Real = f; }); }
TFakeValue TFakeValue::Double(double d) { return Typed(DPI_NATIVE_TYPE_DOUBLE, [&](TFakeValue& v) { v.Real = d; }); }
TFakeValue TFakeValue::Boolean(bool b) { return Typed(DPI_NATIVE_TYPE_BOOLEAN, [&](TFakeValue& v) { v.Int = b; }); }
TFakeValue TFakeValue::Text(std::string bytes) {
  return Typed(DPI_NATIVE_TYPE_BYTES, [&](TFakeValue& v) { v.Bytes = std::move(bytes); });
}
// Shares the Bytes member with Text; only the type tells them apart.
TFakeValue TFakeValue::Lob(std::string content) {
  return Typed(DPI_NATIVE_TYPE_LOB, [&](TFakeValue& v) { v.Bytes = std::move(content); });
}
TFakeValue TFakeValue::Stamp(int16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                             uint32_t nanoseconds) {
  return Typed(DPI_NATIVE_TYPE_TIMESTAMP, [&](TFakeValue& v) {
    // The last two fields, the zone offset, are zero for a scripted stamp.
    v.Timestamp = dpiTimestamp{year, month, day, hour, minute, second, nanoseconds, 0, 0};
  });
}
TFakeValue TFakeValue::DaySecond(int32_t days, int32_t hours, int32_t minutes, int32_t seconds, int32_t nanoseconds) {
  return Typed(DPI_NATIVE_TYPE_INTERVAL_DS,
               [&](TFakeValue& v) { v.IntervalDS = dpiIntervalDS{days, hours, minutes, seconds, nanoseconds}; });
}
TFakeValue TFakeValue::YearMonth(int32_t years, int32_t months) {
  return Typed(DPI_NATIVE_TYPE_INTERVAL_YM, [&](TFakeValue& v) { v.IntervalYM = dpiIntervalYM{years, months}; });
}

// --- control ---------------------------------------------------------------

void Reset() {
  // Live handles, session numbers and the count of waiting acquisitions are kept, so a pool
  // created before still works. Statements already prepared keep their script.
  TState& s = State();
  std::lock_guard lock(s.Lock);
  s.NoClient = false;
  s.CommitNeeded = true;
  s.Scripts.clear();
  s.Failures.clear();
  s.Journal.clear();
  s.Faults.clear();
  s.OrphanedBranches = 0;
}

void SetNoClient(bool on) {
  std::lock_guard lock(State().Lock);
  State().NoClient = on;
}

void Script(const std::string& sql, TFakeStatement statement) {
  std::lock_guard lock(State().Lock);
  // The whole text is the key, blanks and case included, and dpiConn_prepareStmt must be given
  // exactly the same. Scripting a text again replaces the earlier entry.
  State().Scripts[sql] = std::move(statement);
}

void FailNext(const std::string& function, TFakeError error) {
  std::lock_guard lock(State().Lock);
  // Entries add up: two for one function fail its next two eligible calls in this order. One that
  // is not used stays until Reset.
  State().Failures.emplace_back(function, std::move(error));
}

void SetCommitNeeded(bool needed) {
  std::lock_guard lock(State().Lock);
  State().CommitNeeded = needed;
}

std::vector<std::string> Journal() {
  std::lock_guard lock(State().Lock);
  // A copy made under the lock, so the caller can walk it while other threads go on adding lines.
  return State().Journal;
}

void ClearJournal() {
  std::lock_guard lock(State().Lock);
  State().Journal.clear();
}

TFakeCounts Counts() {
  TState& s = State();
  std::lock_guard lock(s.Lock);
  TFakeCounts counts;
  counts.Contexts = static_cast<int>(s.Contexts.size());
  counts.Pools = static_cast<int>(s.Pools.size());
  // Counts live connections over all pools, including those whose pool has already been released.
  counts.SessionsInUse = static_cast<int>(s.Connections.size());
  counts.WaitingAcquisitions = s.WaitingAcquisitions;
  // Branches left behind by released sessions come first; the loop adds those of sessions still
  // out.
  counts.OpenBranches = s.OrphanedBranches;
  for (const auto& [handle, conn] : s.Connections)
    if (conn->Branch != TBranchState::None) ++counts.OpenBranches;
  counts.Statements = static_cast<int>(s.Statements.size());
  counts.Variables = static_cast<int>(s.Variables.size());
  counts.Lobs = static_cast<int>(s.Lobs.size());
  return counts;
}

std::vector<std::string> Faults() {
  std::lock_guard lock(State().Lock);
  return State().Faults;
}

}  // namespace kz::fakeodpi

// --- the ODPI-C calls --------------------------------------------------------

namespace kz::odpi {

using kz::fakeodpi::TCall;
using kz::fakeodpi::TFakeError;

extern "C" {

int dpiContext_createWithParams(unsigned int majorVersion, unsigned int minorVersion, dpiContextCreateParams*,
                                dpiContext** context, dpiErrorInfo* errorInfo) {
  TCall call("dpiContext_createWithParams", true);
  call.Line(fmt::format("{}.{}", majorVersion, minorVersion));
  // Failures are collected here and do not return at once, because each has to pass the copy into
  // errorInfo at the end.
  int result;
  if (call.S().NoClient) {
    result = call.Fail(TFakeError{0, {}, "load library",
                                  "DPI-1047: Cannot locate a 64-bit Oracle Client library: \"libclntsh.so: cannot open "
                                  "shared object file: No such file or directory\""});
  } else if (majorVersion != DPI_MAJOR_VERSION) {
    // Only the major version has to match; any minor version is accepted.
    result = call.Fail(0, fmt::format("DPI-1020: version {}.{} is not supported by ODPI-C library version {}.{}",
                                      majorVersion, minorVersion, DPI_MAJOR_VERSION, DPI_MINOR_VERSION));
  } else if (!context) {
    result = call.NullParameter("context");
  } else if (auto error = call.Scheduled()) {
    result = call.Fail(*error);
  } else {
    auto created = std::make_unique<dpiContext>();
    *context = created.get();
    // The key is evaluated before emplace runs, and std::move by itself moves nothing, so
    // created.get() still yields the object here.
    call.S().Contexts.emplace(created.get(), std::move(created));
    return call.Success();
  }
  // The context's own error channel does not exist yet: the caller's record
  // is the only way to learn why.
  if (errorInfo) kz::fakeodpi::FillErrorInfo(errorInfo);
  return result;
}

int dpiContext_destroy(dpiContext* context) {
  TCall call("dpiContext_destroy", true);
  auto found = call.S().Contexts.find(context);
  if (found == call.S().Contexts.end()) return call.Invalid("dpiContext");
  // As in the other release calls, a scheduled failure leaves the handle live, so the caller can
  // try again.
  if (auto error = call.Scheduled()) return call.Fail(*error);
  const auto pools = std::count_if(call.S().Pools.begin(), call.S().Pools.end(),
                                   [&](const auto& pool) { return pool.second->Context == context; });
  // The fault is only noted: the context is destroyed and the call succeeds all the same.
  if (pools > 0) call.S().Faults.push_back(fmt::format("context destroyed with {} pools live", pools));
  call.S().Contexts.erase(found);
  return call.Success();
}

void dpiContext_getError(const dpiContext* context, dpiErrorInfo* info) {
  {
    // An invalid handle is recorded by hand because Invalid would overwrite the very error the
    // caller is asking for. Scheduled failures are not consulted either.
    TCall call("dpiContext_getError");
    if (!call.S().Contexts.count(context))
      call.S().Faults.push_back("dpiContext_getError: invalid dpiContext handle");
  }
  if (info) kz::fakeodpi::FillErrorInfo(info);
}

int dpiContext_initCommonCreateParams(const dpiContext* context, dpiCommonCreateParams* params) {
  TCall call("dpiContext_initCommonCreateParams");
  if (!call.S().Contexts.count(context)) return call.Invalid("dpiContext");
  if (!params) return call.NullParameter("params");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // Fields not set below stay zero, which is why the encodings are null unless the caller sets
  // them.
  std::memset(params, 0, sizeof *params);
  params->stmtCacheSize = 20;
  return call.Success();
}

int dpiContext_initPoolCreateParams(const dpiContext* context, dpiPoolCreateParams* params) {
  TCall call("dpiContext_initPoolCreateParams");
  if (!call.S().Contexts.count(context)) return call.Invalid("dpiContext");
  if (!params) return call.NullParameter("params");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  std::memset(params, 0, sizeof *params);
  params->minSessions = 1;
  params->maxSessions = 1;
  params->sessionIncrement = 0;
  params->pingInterval = 60;
  params->pingTimeout = 5000;
  params->homogeneous = 1;
  params->getMode = 1;  // no wait
  return call.Success();
}

int dpiPool_create(const dpiContext* context, const char* userName, uint32_t userNameLength, const char*,
                   uint32_t passwordLength, const char* connectString, uint32_t connectStringLength,
                   const dpiCommonCreateParams* commonParams, dpiPoolCreateParams* createParams, dpiPool** pool) {
  TCall call("dpiPool_create", true);
  if (!call.S().Contexts.count(context)) return call.Invalid("dpiContext");
  // Both records are optional, so the rest works on local copies and the caller's createParams is
  // not written to.
  dpiCommonCreateParams common{};
  if (commonParams) common = *commonParams;
  dpiPoolCreateParams params{};
  if (createParams) {
    params = *createParams;
  } else {
    // The same values as dpiContext_initPoolCreateParams sets for these fields, so passing no
    // record means one session and no waiting.
    params.minSessions = 1;
    params.maxSessions = 1;
    params.homogeneous = 1;
    params.getMode = 1;
  }
  // text takes a counted string and shows null as empty; nilable takes a C string and shows null
  // as (null), so an unset encoding differs from an empty one.
  const auto text = [](const char* p, uint32_t n) { return p ? std::string(p, n) : std::string(); };
  const auto nilable = [](const char* p) { return p ? std::string(p) : std::string("(null)"); };
  // The password itself never reaches the journal.
  call.Line(fmt::format(
      "user={} password-length={} connect={} createMode={} encoding={} nencoding={} min={} max={} increment={} "
      "homogeneous={} getMode={} stmtCacheSize={}",
      text(userName, userNameLength), passwordLength, text(connectString, connectStringLength), common.createMode,
      nilable(common.encoding), nilable(common.nencoding), params.minSessions, params.maxSessions,
      params.sessionIncrement, params.homogeneous, static_cast<unsigned>(params.getMode), common.stmtCacheSize));
  if (!pool) return call.NullParameter("pool");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // An empty password is refused without any FailNext.
  if (passwordLength == 0) return call.Fail(1017, "ORA-01017: invalid username/password; logon denied");
  // A pool that could never hand out a session would leave a waiting
  // acquisition hanging for ever.
  if (params.maxSessions == 0 || params.minSessions > params.maxSessions)
    return call.Fail(24413, "ORA-24413: Invalid number of sessions specified");
  auto created = std::make_shared<dpiPool>();
  // Not owned and only compared, by dpiContext_destroy, so it may point at a context that is
  // already gone.
  created->Context = context;
  created->MaxSessions = params.maxSessions;
  created->GetMode = params.getMode;
  *pool = created.get();
  call.S().Pools.emplace(created.get(), std::move(created));
  return call.Success();
}

int dpiPool_release(dpiPool* pool) {
  TCall call("dpiPool_release", true);
  auto found = call.S().Pools.find(pool);
  if (found == call.S().Pools.end()) return call.Invalid("dpiPool");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // Sessions still out are a fault of the caller, but the release goes ahead.
  if (found->second->SessionsInUse > 0)
    call.S().Faults.push_back(fmt::format("pool released with {} sessions in use", found->second->SessionsInUse));
  // Set before the wake-up, as the waiters test it. They can go on only once this call has let go
  // of the lock, when the pool has already left the map.
  found->second->Released = true;
  found->second->SessionFreed.notify_all();
  call.S().Pools.erase(found);  // sessions still out keep the object itself alive
  return call.Success();
}

int dpiPool_acquireConnection(dpiPool* pool, const char*, uint32_t, const char*, uint32_t, dpiConnCreateParams*,
                              dpiConn** conn) {
  TCall call("dpiPool_acquireConnection", true);
  auto found = call.S().Pools.find(pool);
  if (found == call.S().Pools.end()) return call.Invalid("dpiPool");
  if (!conn) return call.NullParameter("conn");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // A reference of its own, because a release during the wait erases the map entry, which
  // invalidates found and could otherwise destroy the pool.
  std::shared_ptr<dpiPool> target = found->second;
  if (target->SessionsInUse >= target->MaxSessions) {
    // Every mode except the waiting one counts as no-wait.
    if (target->GetMode != DPI_MODE_POOL_GET_WAIT) return call.Fail(24418, "ORA-24418: Cannot open further sessions.");
    // Changed under the lock that only the wait gives up, so a thread that reads 1 through Counts
    // knows that this one is already waiting.
    ++call.S().WaitingAcquisitions;
    // Gives up the lock while asleep, so that other threads can release a session. The condition
    // is tested again on waking, since another acquisition may have taken the free place first.
    target->SessionFreed.wait(call.Lock(),
                              [&] { return target->Released || target->SessionsInUse < target->MaxSessions; });
    --call.S().WaitingAcquisitions;
    // Tested before a session is handed out, so a released pool gives none to its waiters, even if
    // there is room.
    if (target->Released) {
      call.S().Faults.push_back("dpiPool_acquireConnection: pool released while waiting");
      return call.Fail(0, "DPI-1002: invalid dpiPool handle");
    }
  }
  auto created = std::make_unique<dpiConn>();
  created->Session = ++call.S().LastSession;
  created->Pool = target;
  ++target->SessionsInUse;
  // The number is known only now, so a failed acquisition is journaled by the bare function name.
  call.Line(fmt::format("session={}", created->Session));
  *conn = created.get();
  call.S().Connections.emplace(created.get(), std::move(created));
  return call.Success();
}

int dpiConn_release(dpiConn* conn) {
  TCall call("dpiConn_release", true);
  auto found = call.S().Connections.find(conn);
  if (found == call.S().Connections.end()) return call.Invalid("dpiConn");
  call.Line(fmt::format("session={}", conn->Session));
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // A database keeps a branch of a session returned to the pool until its
  // time-out; so does the fake, until Reset.
  if (conn->Branch != TBranchState::None) ++call.S().OrphanedBranches;
  // Both uses of the pool come before the erase, which may drop the last reference to a pool
  // released earlier.
  --conn->Pool->SessionsInUse;
  // One freed session can serve one waiter, so waking one is enough.
  conn->Pool->SessionFreed.notify_one();
  call.S().Connections.erase(found);
  return call.Success();
}

int dpiConn_tpcBegin(dpiConn* conn, dpiXid* xid, uint32_t transactionTimeout, uint32_t flags) {
  TCall call("dpiConn_tpcBegin", true);
  if (!call.S().Connections.count(conn)) return call.Invalid("dpiConn");
  if (!xid) return call.NullParameter("xid");
  call.Line(fmt::format("session={} format={} gtrid={} bqual={} timeout={} flags={}", conn->Session, xid->formatId,
                        kz::fakeodpi::XidText(xid),
                        std::string_view(xid->branchQualifier ? xid->branchQualifier : "", xid->branchQualifierLength),
                        transactionTimeout, flags));
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // The check is by session: a second begin fails whatever its xid, while another session may
  // begin the same one.
  if (conn->Branch != TBranchState::None) return call.Fail(24757, "ORA-24757: duplicate transaction identifier");
  conn->Branch = TBranchState::Open;
  conn->FormatId = xid->formatId;
  // Copied, so the caller's xid need not outlive the call.
  conn->Gtrid = kz::fakeodpi::XidText(xid);
  conn->Bqual.assign(xid->branchQualifier ? xid->branchQualifier : "", xid->branchQualifierLength);
  return call.Success();
}

int dpiConn_tpcPrepare(dpiConn* conn, dpiXid* xid, int* commitNeeded) {
  TCall call("dpiConn_tpcPrepare", true);
  if (!call.S().Connections.count(conn)) return call.Invalid("dpiConn");
  call.Line(fmt::format("session={} gtrid={}", conn->Session, kz::fakeodpi::XidText(xid)));
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // Only an open branch can be prepared, so preparing a second time fails as well.
  if (conn->Branch != TBranchState::Open || !kz::fakeodpi::SameBranch(*conn, xid))
    return call.Fail(kz::fakeodpi::kNoTransaction);
  // Without a need to commit, the branch is over after prepare, and a commit that follows gets
  // ORA-24756. The default is that a commit is needed.
  const bool needed = call.S().CommitNeeded;
  if (commitNeeded) *commitNeeded = needed ? 1 : 0;
  if (needed)
    conn->Branch = TBranchState::Prepared;
  else
    kz::fakeodpi::FinishBranch(*conn);
  return call.Success();
}

int dpiConn_tpcCommit(dpiConn* conn, dpiXid* xid, int onePhase) {
  TCall call("dpiConn_tpcCommit", true);
  if (!call.S().Connections.count(conn)) return call.Invalid("dpiConn");
  call.Line(fmt::format("session={} gtrid={} onePhase={}", conn->Session, kz::fakeodpi::XidText(xid), onePhase));
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // A one-phase commit skips prepare and so wants an open branch; a two-phase commit wants a
  // prepared one. A mismatch fails and leaves the branch as it is.
  const TBranchState required = onePhase ? TBranchState::Open : TBranchState::Prepared;
  if (conn->Branch != required || !kz::fakeodpi::SameBranch(*conn, xid))
    return call.Fail(kz::fakeodpi::kNoTransaction);
  kz::fakeodpi::FinishBranch(*conn);
  return call.Success();
}

int dpiConn_tpcRollback(dpiConn* conn, dpiXid* xid) {
  TCall call("dpiConn_tpcRollback", true);
  if (!call.S().Connections.count(conn)) return call.Invalid("dpiConn");
  call.Line(fmt::format("session={} gtrid={}", conn->Session, kz::fakeodpi::XidText(xid)));
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // Both open and prepared branches can be rolled back.
  if (conn->Branch == TBranchState::None || !kz::fakeodpi::SameBranch(*conn, xid))
    return call.Fail(kz::fakeodpi::kNoTransaction);
  kz::fakeodpi::FinishBranch(*conn);
  return call.Success();
}

int dpiConn_prepareStmt(dpiConn* conn, int scrollable, const char* sql, uint32_t sqlLength, const char*, uint32_t,
                        dpiStmt** stmt) {
  TCall call("dpiConn_prepareStmt", true);
  if (!call.S().Connections.count(conn)) return call.Invalid("dpiConn");
  const std::string text = sql ? std::string(sql, sqlLength) : std::string();
  // Any nonzero scrollable is journaled as 1, so lines compare equal whichever value the caller
  // uses for true.
  call.Line(fmt::format("session={} scrollable={} sql={}", conn->Session, scrollable ? 1 : 0, text));
  if (!sql || sqlLength == 0) return call.Fail(0, "DPI-1046: parameter sql cannot be a NULL pointer");
  if (!stmt) return call.NullParameter("stmt");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  auto created = std::make_unique<dpiStmt>();
  // A text without a script is no error: it prepares with an empty TFakeStatement and goes by the
  // type of its first word.
  if (auto script = call.S().Scripts.find(text); script != call.S().Scripts.end()) created->Script = script->second;
  // Unlike a scheduled failure, which is used up above, this one returns at each prepare of the
  // text. No statement is created.
  if (created->Script.PrepareError) return call.Fail(*created->Script.PrepareError);
  // A type given in the script wins over the text.
  if (created->Script.StatementType == DPI_STMT_TYPE_UNKNOWN)
    created->Script.StatementType = kz::fakeodpi::TypeOfText(text);
  created->Session = conn->Session;
  created->Scrollable = scrollable != 0;
  *stmt = created.get();
  call.S().Statements.emplace(created.get(), std::move(created));
  return call.Success();
}

int dpiConn_newVar(dpiConn* conn, dpiOracleTypeNum oracleTypeNum, dpiNativeTypeNum nativeTypeNum,
                   uint32_t maxArraySize, uint32_t size, int sizeIsBytes, int, dpiObjectType*, dpiVar** var,
                   dpiData** data) {
  TCall call("dpiConn_newVar", true);
  if (!call.S().Connections.count(conn)) return call.Invalid("dpiConn");
  call.Line(fmt::format("oracleType={} nativeType={} size={} sizeIsBytes={}", oracleTypeNum, nativeTypeNum, size,
                        sizeIsBytes ? 1 : 0));
  if (!var) return call.NullParameter("var");
  if (!data) return call.NullParameter("data");
  if (maxArraySize == 0) return call.Fail(0, "DPI-1031: array size cannot be zero");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  auto created = std::make_unique<dpiVar>();
  created->OracleType = oracleTypeNum;
  created->NativeType = nativeTypeNum;
  created->Size = size;
  created->SizeIsBytes = sizeIsBytes != 0;
  // Data and Bytes get their final length here. That keeps the array handed to the caller, and the
  // strings its asBytes pointers lead to, in place.
  created->Data.assign(maxArraySize, dpiData{});
  created->Bytes.resize(maxArraySize);
  // A variable that nobody fills is therefore bound as null.
  for (dpiData& element : created->Data) element.isNull = 1;
  // Each element gets an empty LOB at once, so the caller can write through asLOB before the
  // variable is bound.
  if (nativeTypeNum == DPI_NATIVE_TYPE_LOB) {
    for (uint32_t i = 0; i < maxArraySize; ++i) {
      dpiLob* lob = kz::fakeodpi::NewLob(call.S(), oracleTypeNum, {}, false);
      created->Lobs.push_back(lob);
      created->Data[i].value.asLOB = lob;
    }
  }
  *var = created.get();
  *data = created->Data.data();
  call.S().Variables.emplace(created.get(), std::move(created));
  return call.Success();
}

int dpiStmt_getInfo(dpiStmt* stmt, dpiStmtInfo* info) {
  TCall call("dpiStmt_getInfo");
  if (!call.S().Statements.count(stmt)) return call.Invalid("dpiStmt");
  if (!info) return call.NullParameter("info");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // The flags follow the statement type, which a script may have set, and not the text itself.
  const dpiStatementType type = stmt->Script.StatementType;
  std::memset(info, 0, sizeof *info);
  info->isQuery = kz::fakeodpi::IsQuery(type);
  info->isPLSQL = kz::fakeodpi::IsPlSql(type);
  info->isDDL = type == DPI_STMT_TYPE_CREATE || type == DPI_STMT_TYPE_DROP || type == DPI_STMT_TYPE_ALTER;
  info->isDML = type == DPI_STMT_TYPE_UPDATE || type == DPI_STMT_TYPE_DELETE || type == DPI_STMT_TYPE_INSERT ||
                type == DPI_STMT_TYPE_MERGE;
  info->statementType = type;
  return call.Success();
}

int dpiStmt_bindByName(dpiStmt* stmt, const char* name, uint32_t nameLength, dpiVar* var) {
  TCall call("dpiStmt_bindByName", true);
  // A null name becomes an empty one, which is refused below with the same error.
  const std::string bindName = name ? std::string(name, nameLength) : std::string();
  call.Line("name=" + bindName);
  if (!call.S().Statements.count(stmt)) return call.Invalid("dpiStmt");
  if (!call.S().Variables.count(var)) return call.Invalid("dpiVar");
  if (bindName.empty()) return call.Fail(0, "DPI-1046: parameter name cannot be a NULL pointer");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // Taken before the old binding is released. If the same variable is bound again and the
  // statement holds its only reference, the other order would free it and then store it.
  ++var->References;
  auto& binds = stmt->Binds;
  auto bound = std::find_if(binds.begin(), binds.end(),
                            [&](const auto& b) { return kz::fakeodpi::SameTextAscii(b.first, bindName); });
  // Binding a name again replaces the variable but keeps its place, and so the order of the
  // journal lines.
  if (bound != binds.end()) {
    kz::fakeodpi::ReleaseVar(call.S(), bound->second);
    bound->second = var;
  } else {
    binds.emplace_back(bindName, var);
  }
  return call.Success();
}

int dpiStmt_execute(dpiStmt* stmt, dpiExecMode mode, uint32_t* numQueryColumns) {
  TCall call("dpiStmt_execute", true);
  if (!call.S().Statements.count(stmt)) return call.Invalid("dpiStmt");
  call.Line(fmt::format("mode={}", mode));
  // The bound values follow the execute line, failed or not.
  std::vector<std::string> bound;
  // Rendered before anything runs, because outputs are later written into the same variables and
  // would replace the inputs in the journal.
  for (const auto& [name, var] : stmt->Binds) bound.push_back("bound " + name + "=" + kz::fakeodpi::BoundValue(*var));
  // Appended only after Success or Fail has written the execute line, so the values stand below
  // the call they belong to.
  const auto journalBound = [&] {
    auto& journal = call.S().Journal;
    journal.insert(journal.end(), bound.begin(), bound.end());
  };
  std::optional<TFakeError> error = call.Scheduled();
  // A scheduled error goes first and is used once; the script's own error comes back at each
  // execute.
  if (!error) error = stmt->Script.ExecuteError;
  if (error) {
    // A failed execute changes neither the outputs nor the cursor and the current row.
    const int result = call.Fail(*error);
    journalBound();
    return result;
  }
  // Executing again ends the row fetched before and frees its LOBs, then starts the cursor from
  // the beginning.
  kz::fakeodpi::ClearRow(call.S(), *stmt);
  const dpiStatementType type = stmt->Script.StatementType;
  const bool query = kz::fakeodpi::IsQuery(type);
  stmt->Executed = true;
  // With describe-only the columns can be asked for, but fetch and scroll see a result without
  // rows.
  stmt->HasRows = query && (mode & DPI_MODE_EXEC_DESCRIBE_ONLY) == 0;
  stmt->NextRow = 0;
  stmt->Position = 0;
  if (numQueryColumns) *numQueryColumns = query ? static_cast<uint32_t>(stmt->Script.Columns.size()) : 0;
  if (kz::fakeodpi::IsPlSql(type)) {
    // Outputs are matched by name and converted to the variable's native type. An output that has
    // no binding is passed over, and so is a binding without an output.
    for (const auto& [name, var] : stmt->Binds) {
      for (const auto& [outputName, value] : stmt->Script.Outputs) {
        if (!kz::fakeodpi::SameTextAscii(name, outputName)) continue;
        kz::fakeodpi::WriteValue(value, var->NativeType, var->Data[0], var->Bytes[0],
                                 var->Lobs.empty() ? nullptr : var->Lobs[0]);
      }
    }
  }
  const int result = call.Success();
  journalBound();
  return result;
}

int dpiStmt_scroll(dpiStmt* stmt, dpiFetchMode mode, int32_t offset, int32_t) {
  TCall call("dpiStmt_scroll", true);
  call.Line(fmt::format("mode={} offset={}", mode, offset));
  if (!call.S().Statements.count(stmt)) return call.Invalid("dpiStmt");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  if (!stmt->Executed || !kz::fakeodpi::IsQuery(stmt->Script.StatementType))
    return call.Fail(0, "DPI-1007: no query has been executed");
  if (!stmt->Scrollable) return call.Fail(24391, "ORA-24391: invalid fetch operation");
  // Signed, like target, so that the last row of an empty result (-1) and negative offsets can be
  // tested against the range below.
  const int64_t rows = stmt->HasRows ? static_cast<int64_t>(stmt->Script.Rows.size()) : 0;
  int64_t target;  // 0-based
  switch (mode) {
    case DPI_MODE_FETCH_FIRST: target = 0; break;
    case DPI_MODE_FETCH_LAST: target = rows - 1; break;
    // Position is 1-based, so read as a 0-based index it already names the row after the current
    // one.
    case DPI_MODE_FETCH_NEXT: target = stmt->Position; break;
    case 32: target = int64_t{offset} - 1; break;                  // absolute
    // From position 2 an offset of 1 gives target 2, the third row, and -1 gives target 0, the
    // first.
    case 64: target = int64_t{stmt->Position} - 1 + offset; break;  // relative
    default: return call.Fail(0, fmt::format("DPI-1013: fetch mode {} is not supported", mode));
  }
  kz::fakeodpi::ClearRow(call.S(), *stmt);
  // Going to the first or last row of an empty result succeeds and rewinds. The other modes fall
  // through to the range check, which no target passes when rows is 0.
  if (rows == 0 && (mode == DPI_MODE_FETCH_FIRST || mode == DPI_MODE_FETCH_LAST)) {
    stmt->NextRow = 0;
    stmt->Position = 0;
    return call.Success();
  }
  // The current row is already gone at this point, but NextRow and Position are unchanged, so the
  // next fetch goes on where it would have.
  if (target < 0 || target >= rows) return call.Fail(0, "DPI-1027: scroll operation would go out of the result set");
  // Scrolling fetches nothing: the next fetch returns the target itself. For the last of 3 rows,
  // target is 2, NextRow 2 and Position 3.
  stmt->NextRow = static_cast<size_t>(target);
  stmt->Position = static_cast<uint32_t>(target + 1);
  return call.Success();
}

int dpiStmt_getOciAttr(dpiStmt* stmt, uint32_t attribute, dpiDataBuffer* value, uint32_t* valueLength) {
  TCall call("dpiStmt_getOciAttr");
  if (!call.S().Statements.count(stmt)) return call.Invalid("dpiStmt");
  if (!value) return call.NullParameter("value");
  if (!valueLength) return call.NullParameter("valueLength");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  if (attribute != DPI_OCI_ATTR_CURRENT_POSITION) return call.Fail(24315, "ORA-24315: illegal attribute type");
  // After a fetch or a scroll this is the 1-based row reached, and 0 before the first. Scrolling
  // to the last row and reading it gives the row count.
  value->asUint32 = stmt->Position;
  *valueLength = sizeof(uint32_t);
  return call.Success();
}

int dpiStmt_getQueryInfo(dpiStmt* stmt, uint32_t pos, dpiQueryInfo* info) {
  TCall call("dpiStmt_getQueryInfo");
  if (!call.S().Statements.count(stmt)) return call.Invalid("dpiStmt");
  if (!info) return call.NullParameter("info");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // HasRows is not required, so columns can be described after a describe-only execute.
  if (!stmt->Executed || !kz::fakeodpi::IsQuery(stmt->Script.StatementType))
    return call.Fail(0, "DPI-1007: no query has been executed");
  if (pos == 0 || pos > stmt->Script.Columns.size())
    return call.Fail(0, fmt::format("DPI-1028: query position {} is invalid", pos));
  const kz::fakeodpi::TFakeColumn& column = stmt->Script.Columns[pos - 1];
  std::memset(info, 0, sizeof *info);
  // Points into the statement's copy of the script and so lasts until the statement is released.
  info->name = column.Name.c_str();
  info->nameLength = static_cast<uint32_t>(column.Name.size());
  info->typeInfo.oracleTypeNum = column.OracleType;
  info->typeInfo.defaultNativeTypeNum = column.DefaultNativeType;
  info->typeInfo.sizeInChars = column.SizeInChars;
  info->typeInfo.clientSizeInBytes = column.ClientSizeInBytes;
  // A script has one byte size for a column, which serves as both client and database size.
  info->typeInfo.dbSizeInBytes = column.ClientSizeInBytes;
  info->typeInfo.precision = column.Precision;
  info->typeInfo.scale = column.Scale;
  info->typeInfo.fsPrecision = column.FsPrecision;
  info->nullOk = column.NullOk ? 1 : 0;
  return call.Success();
}

int dpiStmt_fetch(dpiStmt* stmt, int* found, uint32_t* bufferRowIndex) {
  TCall call("dpiStmt_fetch");
  if (!call.S().Statements.count(stmt)) return call.Invalid("dpiStmt");
  if (!found) return call.NullParameter("found");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  if (!stmt->Executed || !kz::fakeodpi::IsQuery(stmt->Script.StatementType))
    return call.Fail(0, "DPI-1007: no query has been executed");
  kz::fakeodpi::ClearRow(call.S(), *stmt);
  const size_t rows = stmt->HasRows ? stmt->Script.Rows.size() : 0;
  // Past the end Position keeps the last row's number, and since the row was cleared above, there
  // are no values to read.
  if (stmt->NextRow >= rows) {
    *found = 0;
    return call.Success();
  }
  // NextRow moves on while Position gets the 1-based number: the first fetch uses index 0 and
  // leaves both at 1.
  const size_t index = stmt->NextRow++;
  stmt->Position = static_cast<uint32_t>(index + 1);
  // Not const, because asBytes.ptr is a pointer to writable characters.
  std::vector<kz::fakeodpi::TFakeValue>& row = stmt->Script.Rows[index];
  const auto& columns = stmt->Script.Columns;
  stmt->RowData.assign(columns.size(), dpiData{});
  stmt->RowTypes.assign(columns.size(), 0);
  for (size_t i = 0; i < columns.size(); ++i) {
    dpiData& data = stmt->RowData[i];
    // A row may be shorter than the columns, and the missing values read as null. Values beyond
    // the columns are ignored.
    if (i >= row.size()) {
      stmt->RowTypes[i] = columns[i].DefaultNativeType;
      data.isNull = 1;
      continue;
    }
    kz::fakeodpi::TFakeValue& value = row[i];
    // The value's own type wins over the column's default, so a script can deliver a type other
    // than the one described.
    const dpiNativeTypeNum type = value.NativeType != 0 ? value.NativeType : columns[i].DefaultNativeType;
    stmt->RowTypes[i] = type;
    data.isNull = value.IsNull ? 1 : 0;
    if (value.IsNull) continue;
    if (type == DPI_NATIVE_TYPE_BYTES) {
      // Points into the statement's copy of the script, valid as long as it.
      data.value.asBytes.ptr = value.Bytes.data();
      data.value.asBytes.length = static_cast<uint32_t>(value.Bytes.size());
      data.value.asBytes.encoding = "UTF-8";
    } else {
      dpiLob* lob = nullptr;
      if (type == DPI_NATIVE_TYPE_LOB) {
        // A new LOB for each fetch: returning to a row gives another handle with the scripted
        // content, even if the earlier one was overwritten.
        lob = kz::fakeodpi::NewLob(call.S(), columns[i].OracleType, {}, false);
        stmt->RowLobs.push_back(lob);
      }
      // WriteValue fills it only for bytes, which the branch above has dealt with.
      std::string unused;
      kz::fakeodpi::WriteValue(value, type, data, unused, lob);
    }
  }
  stmt->HasCurrentRow = true;
  *found = 1;
  // Rows are delivered one at a time, so the index within the buffer is 0.
  if (bufferRowIndex) *bufferRowIndex = 0;
  return call.Success();
}

int dpiStmt_getQueryValue(dpiStmt* stmt, uint32_t pos, dpiNativeTypeNum* nativeTypeNum, dpiData** data) {
  TCall call("dpiStmt_getQueryValue");
  if (!call.S().Statements.count(stmt)) return call.Invalid("dpiStmt");
  if (!nativeTypeNum) return call.NullParameter("nativeTypeNum");
  if (!data) return call.NullParameter("data");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // Fails before the first fetch, after a scroll and once the rows have run out.
  if (!stmt->HasCurrentRow) return call.Fail(0, "DPI-1029: no row currently fetched");
  // Positions count from 1. The address handed out is good until the row is cleared by the next
  // fetch, scroll, execute or release.
  if (pos == 0 || pos > stmt->RowData.size())
    return call.Fail(0, fmt::format("DPI-1028: query position {} is invalid", pos));
  *nativeTypeNum = stmt->RowTypes[pos - 1];
  *data = &stmt->RowData[pos - 1];
  return call.Success();
}

int dpiStmt_release(dpiStmt* stmt) {
  TCall call("dpiStmt_release");
  auto found = call.S().Statements.find(stmt);
  if (found == call.S().Statements.end()) return call.Invalid("dpiStmt");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  kz::fakeodpi::ClearRow(call.S(), *stmt);
  // Frees those variables whose creator has already released them; the others live on with the
  // creator's reference.
  for (const auto& bind : stmt->Binds) kz::fakeodpi::ReleaseVar(call.S(), bind.second);
  call.S().Statements.erase(found);
  return call.Success();
}

int dpiVar_setFromBytes(dpiVar* var, uint32_t pos, const char* value, uint32_t valueLength) {
  TCall call("dpiVar_setFromBytes");
  if (!call.S().Variables.count(var)) return call.Invalid("dpiVar");
  if (!value && valueLength > 0) return call.NullParameter("value");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  if (pos >= var->Data.size())
    return call.Fail(0, fmt::format("DPI-1009: zero-based position {} is not valid with max array size of {}", pos,
                                    var->Data.size()));
  std::string bytes(value ? value : "", valueLength);
  // A LOB takes bytes of any length; Size limits only variables of the bytes type.
  if (var->NativeType == DPI_NATIVE_TYPE_LOB) {
    var->Lobs[pos]->Content = std::move(bytes);
  } else if (var->NativeType == DPI_NATIVE_TYPE_BYTES) {
    // Computed in 64 bits so that a large Size times 4 cannot wrap. A Size of 8 in characters
    // leaves room for 32 bytes.
    const uint64_t room = var->SizeIsBytes ? var->Size : uint64_t{var->Size} * 4;
    if (valueLength > room) return call.Fail(0, fmt::format("DPI-1019: buffer size of {} is too small", room));
    var->Bytes[pos] = std::move(bytes);
    dpiBytes& target = var->Data[pos].value.asBytes;
    // Taken from the stored string after the move, as a short string keeps its characters inside
    // the object and so changes address.
    target.ptr = var->Bytes[pos].data();
    target.length = valueLength;
    target.encoding = "UTF-8";
  } else {
    // Numbers, timestamps and the like are set directly in the dpiData element.
    return call.Fail(0, fmt::format("DPI-1014: conversion between Oracle type {} and native type {} is not implemented",
                                    var->OracleType, var->NativeType));
  }
  // Reached only after the value was stored, so a refused one leaves the element's null flag as it
  // was.
  var->Data[pos].isNull = 0;
  return call.Success();
}

int dpiVar_release(dpiVar* var) {
  TCall call("dpiVar_release");
  if (!call.S().Variables.count(var)) return call.Invalid("dpiVar");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // Gives up the creator's reference; a variable that is still bound lives on until its statements
  // let go of it.
  kz::fakeodpi::ReleaseVar(call.S(), var);
  return call.Success();
}

int dpiLob_setFromBytes(dpiLob* lob, const char* value, uint64_t valueLength) {
  TCall call("dpiLob_setFromBytes");
  if (!call.S().Lobs.count(lob)) return call.Invalid("dpiLob");
  if (!value && valueLength > 0) return call.NullParameter("value");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // Replaces the whole content. The null flag of a variable's element is separate, so the caller
  // has to clear it for the content to be bound.
  lob->Content.assign(value ? value : "", valueLength);
  return call.Success();
}

int dpiLob_getSize(dpiLob* lob, uint64_t* size) {
  TCall call("dpiLob_getSize");
  if (!call.S().Lobs.count(lob)) return call.Invalid("dpiLob");
  if (!size) return call.NullParameter("size");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // Past this check, character LOBs are measured in characters and others in bytes: "h\xC3\xA9llo"
  // is 5 as a CLOB and 6 as a BLOB.
  if (lob->SizeFails) return call.Fail(22922, "ORA-22922: nonexistent LOB value");
  *size = kz::fakeodpi::IsCharacterLob(lob->OracleType) ? kz::fakeodpi::CodePoints(lob->Content)
                                                         : lob->Content.size();
  return call.Success();
}

int dpiLob_getBufferSize(dpiLob* lob, uint64_t sizeInChars, uint64_t* sizeInBytes) {
  TCall call("dpiLob_getBufferSize");
  if (!call.S().Lobs.count(lob)) return call.Invalid("dpiLob");
  if (!sizeInBytes) return call.NullParameter("sizeInBytes");
  // UTF-8 needs at most 4 bytes for a character, so 5 characters give 20 for a character LOB;
  // otherwise the size is already in bytes.
  if (auto error = call.Scheduled()) return call.Fail(*error);
  *sizeInBytes = kz::fakeodpi::IsCharacterLob(lob->OracleType) ? sizeInChars * 4 : sizeInChars;
  return call.Success();
}

int dpiLob_readBytes(dpiLob* lob, uint64_t offset, uint64_t amount, char* value, uint64_t* valueLength) {
  TCall call("dpiLob_readBytes");
  if (!call.S().Lobs.count(lob)) return call.Invalid("dpiLob");
  // Works both ways: on entry the room in value, on success the number of bytes written.
  if (!valueLength) return call.NullParameter("valueLength");
  if (!value && *valueLength > 0) return call.NullParameter("value");
  if (auto error = call.Scheduled()) return call.Fail(*error);
  // Offsets count from 1, so 0 is refused before the subtraction below could wrap.
  if (offset == 0) return call.Fail(24801, "ORA-24801: illegal parameter value in OCI lob function");
  const std::string_view content = lob->Content;
  size_t begin, end;
  if (kz::fakeodpi::IsCharacterLob(lob->OracleType)) {
    // For "h\xC3\xA9llo", offset 2 and amount 3, begin is byte 1. Three characters on from there
    // are 4 bytes, so end is 5.
    begin = kz::fakeodpi::ByteOfCharacter(content, offset - 1);
    // A character takes at least one byte, so an amount not below the byte count covers everything
    // to the end without counting.
    end = amount >= content.size() ? content.size()
                                   : begin + kz::fakeodpi::ByteOfCharacter(content.substr(begin), amount);
    // Only whole characters that fit the buffer.
    while (end > begin && end - begin > *valueLength) {
      // Steps back one whole character: one byte, then on over continuation bytes to the
      // character's start. If the first character does not fit, end reaches begin and the read
      // gives 0 bytes.
      --end;
      while (end > begin && (content[end] & 0xC0) == 0x80) --end;
    }
  } else {
    // An offset past the end gives an empty read and not an error.
    begin = std::min<uint64_t>(offset - 1, content.size());
    // The smallest of the amount asked for, the bytes left and the room in the buffer.
    end = begin + std::min<uint64_t>({amount, content.size() - begin, *valueLength});
  }
  // With nothing to copy, value may be null, and memcpy must not be given a null pointer.
  if (end > begin) std::memcpy(value, content.data() + begin, end - begin);
  *valueLength = end - begin;
  return call.Success();
}

}  // extern "C"

}  // namespace kz::odpi
