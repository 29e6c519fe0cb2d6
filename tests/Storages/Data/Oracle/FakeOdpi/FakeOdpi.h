// A stand-in for the ODPI-C library, built by the project for the Oracle
// driver's tests: an in-memory session pool, statements whose columns, rows,
// errors and procedure outputs a test scripts, and a journal of the calls
// that matter (pool parameters, branch calls, prepared texts, bound values).
//
// The library exports the ODPI-C calls of Odpi.h plus the control functions
// below. A test links it and points KORVELLA_ODPIC_LIBRARY at the same file,
// so the driver's dlopen finds the instance the test controls.
//
// Thread-safe: every call takes the fake's one lock, except that a session
// acquisition waits for a free session without holding it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Odpi.h"

namespace kz::fakeodpi {

// A failure the fake reports. An empty Function names the failing call
// itself; an empty Action is "fake".
struct TFakeError {
  int32_t Code = 0;
  std::string Function;
  std::string Action;
  std::string Message;
};

// One value of a scripted row or procedure output. NativeType 0 means the
// column's default native type.
struct TFakeValue {
  bool IsNull = false;
  odpi::dpiNativeTypeNum NativeType = 0;
  int64_t Int = 0;            // INT64, and BOOLEAN (0 / non-zero)
  uint64_t UInt = 0;          // UINT64
  double Real = 0;            // DOUBLE, FLOAT
  std::string Bytes;          // BYTES, and the content of a LOB (UTF-8 for a CLOB)
  odpi::dpiTimestamp Timestamp{};
  odpi::dpiIntervalDS IntervalDS{};
  odpi::dpiIntervalYM IntervalYM{};
  bool LobSizeFails = false;  // dpiLob_getSize fails on this LOB

  static TFakeValue Null();
  static TFakeValue Int64(int64_t value);
  static TFakeValue UInt64(uint64_t value);
  static TFakeValue Float(float value);
  static TFakeValue Double(double value);
  static TFakeValue Boolean(bool value);
  static TFakeValue Text(std::string bytes);  // BYTES
  static TFakeValue Lob(std::string content);
  static TFakeValue Stamp(int16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                          uint32_t nanoseconds);
  static TFakeValue DaySecond(int32_t days, int32_t hours, int32_t minutes, int32_t seconds, int32_t nanoseconds);
  static TFakeValue YearMonth(int32_t years, int32_t months);
};

// A result column as dpiStmt_getQueryInfo describes it.
struct TFakeColumn {
  std::string Name;
  odpi::dpiOracleTypeNum OracleType = odpi::DPI_ORACLE_TYPE_VARCHAR;
  odpi::dpiNativeTypeNum DefaultNativeType = odpi::DPI_NATIVE_TYPE_BYTES;
  uint32_t SizeInChars = 0;
  uint32_t ClientSizeInBytes = 0;
  int16_t Precision = 0;
  int8_t Scale = 0;
  uint8_t FsPrecision = 0;
  bool NullOk = true;
};

// What a prepared text does. StatementType 0 takes the type from the text's
// first word (after blanks and "("): select/with 1, update 2, delete 3,
// insert 4, create 5, drop 6, alter 7, begin 8, declare 9, call 10, merge 16.
struct TFakeStatement {
  odpi::dpiStatementType StatementType = 0;
  std::vector<TFakeColumn> Columns;
  std::vector<std::vector<TFakeValue>> Rows;
  // PL/SQL: after execution each value is written into the bound variable
  // of that name (names compared ignoring case).
  std::map<std::string, TFakeValue> Outputs;
  std::optional<TFakeError> PrepareError;
  std::optional<TFakeError> ExecuteError;
};

// Forgets scripts, failures, modes, the journal and the faults. Live pools,
// sessions and statements stay.
void Reset();

// dpiContext_createWithParams fails as it does where no Oracle client
// libraries are installed (code 0, action "load library", a DPI-1047
// message).
void SetNoClient(bool on);

// A text prepared later runs as scripted (exact match). An unscripted text
// succeeds: a query then has no columns and no rows.
void Script(const std::string& sql, TFakeStatement statement);

// The next call of `function` (an ODPI-C name, e.g. "dpiConn_tpcPrepare")
// fails with `error`.
void FailNext(const std::string& function, TFakeError error);

// The answer of dpiConn_tpcPrepare whether a commit is still needed
// (default true).
void SetCommitNeeded(bool needed);

// The journal, one line per call, in call order:
//   "dpiContext_createWithParams <major>.<minor>"
//   "dpiContext_destroy"
//   "dpiPool_create user=<u> password-length=<n> connect=<c> createMode=<m> encoding=<e> nencoding=<e>
//    min=<n> max=<n> increment=<n> homogeneous=<h> getMode=<g> stmtCacheSize=<n>"   (one line)
//   "dpiPool_release"
//   "dpiPool_acquireConnection session=<id>"   (sessions numbered from 1 per process)
//   "dpiConn_release session=<id>"
//   "dpiConn_tpcBegin session=<id> format=<f> gtrid=<g> bqual=<b> timeout=<t> flags=<f>"
//   "dpiConn_tpcPrepare session=<id> gtrid=<g>"
//   "dpiConn_tpcCommit session=<id> gtrid=<g> onePhase=<0|1>"
//   "dpiConn_tpcRollback session=<id> gtrid=<g>"
//   "dpiConn_prepareStmt session=<id> scrollable=<0|1> sql=<text>"
//   "dpiConn_newVar oracleType=<n> nativeType=<n> size=<n> sizeIsBytes=<0|1>"
//   "dpiStmt_bindByName name=<name>"
//   "dpiStmt_execute mode=<m>", then per bound variable, in bind order,
//   "bound <name>=<value>" with <value> one of: null, int64:<v>, uint64:<v>,
//   float:<v>, double:<v> (shortest round-trip form), boolean:<int>,
//   bytes:<text>, lob:<content>, timestamp:<yyyy-mm-dd hh:mm:ss.nnnnnnnnn>
//   "dpiStmt_scroll mode=<m> offset=<o>"
// A failed call is journaled too, with " failed" appended.
std::vector<std::string> Journal();
void ClearJournal();

// Counts of what is alive now, to show that nothing is leaked or left open.
struct TFakeCounts {
  int Contexts = 0;
  int Pools = 0;
  int SessionsInUse = 0;
  int WaitingAcquisitions = 0;  // dpiPool_acquireConnection calls waiting for a session
  int OpenBranches = 0;         // begun and neither committed nor rolled back
  int Statements = 0;
  int Variables = 0;
  int Lobs = 0;
};
TFakeCounts Counts();

// Misuse the fake detected (a released or unknown handle, a call out of
// order); empty when the driver behaved.
std::vector<std::string> Faults();

}  // namespace kz::fakeodpi
