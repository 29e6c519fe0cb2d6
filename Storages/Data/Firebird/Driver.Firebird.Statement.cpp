/*
 * Prepares one SQL statement through the Firebird client library, binds values to its markers,
 * runs it and turns the results into typed cells. The constructor does all the preparing and
 * describing; after that Bind fills the input descriptor and Execute passes it to the server, then
 * reads the output buffers row by row into the caller's row set. Both descriptors hold raw
 * pointers into buffers owned by the statement, so those buffers must stay in place between
 * binding and execution. Blob contents travel separately from the row: they are written while
 * binding and read while fetching, in the same transaction as the statement.
 */
#include "Driver.Firebird.Statement.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include "Common.Text.h"

namespace kz {

namespace {

constexpr unsigned short kDialect = SQL_DIALECT_V6;
constexpr short kOctets = 1;                   // character set id of binary text
// Has to fit the unsigned short in which the segment calls take their length.
constexpr std::size_t kSegmentSize = 32768;    // bytes per blob segment
// Also the largest value of the signed short sqllen, so BindText can narrow a checked length
// without loss.
constexpr std::size_t kMaxTextLength = 32767;  // longest text a marker takes

// The lowest bit of sqltype only says whether the value may be NULL; the SQL_ constants are
// compared with it cleared.
short BaseType(short sqltype) { return static_cast<short>(sqltype & ~1); }
bool IsText(short type) { return type == SQL_TEXT || type == SQL_VARYING; }

// Multiplies by 10^digits; false on overflow.
bool ScaleUp(int64_t value, int digits, int64_t& result) {
  for (int i = 0; i < digits; ++i) {
    // Tested before the multiplication because signed overflow is undefined and couldn't be
    // detected afterwards. On failure result keeps its old value.
    if (value > std::numeric_limits<int64_t>::max() / 10 || value < std::numeric_limits<int64_t>::min() / 10)
      return false;
    value *= 10;
  }
  result = value;
  return true;
}

double Power10(int digits) {
  double p = 1;
  for (int i = 0; i < digits; ++i) p *= 10;
  return p;
}

// The code TFieldInfo reports for a described column.
uint16_t ColumnType(const XSQLVAR& var) {
  const short type = BaseType(var.sqltype);
  switch (type) {
    case SQL_TEXT:
    case SQL_VARYING:
      // For text columns the low byte of sqlsubtype is the character set id and the high byte the
      // collation, hence the mask.
      return (var.sqlsubtype & 0xFF) == kOctets ? dvtBytes : dvtAnsiString;
    case SQL_SHORT:
      return var.sqlscale < 0 ? dvtDouble : dvtInt16;
    case SQL_LONG:
      return var.sqlscale < 0 ? dvtDouble : dvtInt32;
    case SQL_INT64:
      return var.sqlscale < 0 ? dvtDouble : dvtInt64;
    case SQL_FLOAT:
      return dvtFloat;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return dvtDouble;
    case SQL_TYPE_DATE:
      return dvtDate;
    case SQL_TYPE_TIME:
      return dvtTime;
    case SQL_TIMESTAMP:
      return dvtDateTime;
    case SQL_BLOB:
      return var.sqlsubtype == 1 ? dvtAnsiString : dvtBytes;
    case SQL_BOOLEAN:
      return dvtBoolean;
    default:
      return dvtUnknown;
  }
}

// A varying value is preceded by a two-byte length, so a declared length of 10 needs 12 bytes.
// Other types get at least one byte, even when the described length is zero.
std::size_t DataSize(const XSQLVAR& var) {
  const std::size_t length = static_cast<std::size_t>(var.sqllen > 0 ? var.sqllen : 0);
  return BaseType(var.sqltype) == SQL_VARYING ? length + 2 : std::max<std::size_t>(length, 1);
}

// Copies the bytes out because the column buffers are plain char arrays; reading them through a
// cast pointer would break the aliasing rules.
template <class T>
T Load(const char* data) {
  T value;
  std::memcpy(&value, data, sizeof(T));
  return value;
}

std::string VarName(const XSQLVAR& var) {
  if (var.aliasname_length > 0) return std::string(var.aliasname, static_cast<std::size_t>(var.aliasname_length));
  return std::string(var.sqlname, static_cast<std::size_t>(std::max<short>(var.sqlname_length, 0)));
}

// The tm structure counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
std::tm ToTm(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute, uint16_t second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Keeps the last two digits and pads with zero: 7 gives "07".
std::string TwoDigits(int value) {
  return std::string{static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

std::string DateText(const TDateStamp& d) {
  return std::to_string(d.Year) + "-" + TwoDigits(d.Month) + "-" + TwoDigits(d.Day);
}

std::string TimeText(uint16_t hour, uint16_t minute, uint16_t second, uint16_t milliseconds) {
  // Adding 1000 and dropping the first digit keeps the leading zeros: 7 becomes 1007 and then
  // "007".
  std::string ms = std::to_string(1000 + milliseconds % 1000).substr(1);
  return TwoDigits(hour) + ":" + TwoDigits(minute) + ":" + TwoDigits(second) + "." + ms;
}

std::string DoubleText(double value) {
  char buffer[32];
  // to_chars writes the shortest text that reads back as the same double, and uses a point
  // whatever the locale.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// The amount counts ten-thousandths: -12345 becomes "-1.2345" and 5 becomes "0.0005". The sign is
// removed in unsigned arithmetic because the smallest int64_t has no positive counterpart.
std::string CurrencyText(int64_t amount) {
  const bool negative = amount < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  const std::string fraction = std::to_string(10000 + magnitude % 10000).substr(1);
  return (negative ? "-" : "") + std::to_string(magnitude / 10000) + "." + fraction;
}

std::string GuidText(const TDriverGuid& g) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto hex = [](uint64_t value, int digits) {
    std::string text(static_cast<std::size_t>(digits), '0');
    // Fills from the right, one hex digit for four bits, so small values keep their leading zeros.
    for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kHex[value & 0xF];
    return text;
  };
  std::string text = "{" + hex(g.D1, 8) + "-" + hex(g.D2, 4) + "-" + hex(g.D3, 4) + "-";
  // The dash after the second byte of D4 completes the usual 8-4-4-4-12 grouping.
  for (int i = 0; i < 8; ++i) text += hex(g.D4[i], 2) + (i == 1 ? "-" : "");
  return text + "}";
}

// The cell as text, for a text or blob marker of any value kind.
std::string ValueText(const TValue& value) {
  switch (value.Type) {
    case dvtBoolean:
      return value.AsBool ? "T" : "F";
    case dvtInt8:
      return std::to_string(value.AsInt8);
    case dvtInt16:
      return std::to_string(value.AsInt16);
    case dvtInt32:
      return std::to_string(value.AsInt32);
    case dvtInt64:
      return std::to_string(value.AsInt64);
    case dvtUInt8:
      return std::to_string(value.AsUInt8);
    case dvtUInt16:
      return std::to_string(value.AsUInt16);
    case dvtUInt32:
      return std::to_string(value.AsUInt32);
    case dvtUInt64:
      return std::to_string(value.AsUInt64);
    case dvtCurrency:
      return CurrencyText(value.AsCurrency);
    case dvtFloat:
      return DoubleText(value.AsFloat);
    case dvtDouble:
      return DoubleText(value.AsDouble);
    case dvtDate:
      return DateText(value.AsDate);
    case dvtTime:
      return TimeText(value.AsTime.Hour, value.AsTime.Minute, value.AsTime.Second, value.AsTime.Milliseconds);
    case dvtDateTime: {
      const TDateTimeStamp& s = value.AsDateTime;
      return DateText(TDateStamp{s.Year, s.Month, s.Day}) + " " + TimeText(s.Hour, s.Minute, s.Second, s.Milliseconds);
    }
    case dvtAnsiString:
      return std::string(value.AsAnsiString.Data, value.AsAnsiString.Size);
    case dvtWideString:
      return Utf16ToUtf8(std::u16string_view(value.AsWideString.Data, value.AsWideString.Size));
    case dvtBytes:
      return std::string(static_cast<const char*>(value.AsBytes.Data), value.AsBytes.Size);
    case dvtGuid:
      return value.AsGuid ? GuidText(*value.AsGuid) : std::string();
    default:
      // NULL and kinds without a text form give an empty string; Bind handles NULL before it calls
      // this function.
      return {};
  }
}

// Closes or cancels a blob on every path.
struct TBlobHandle {
  // Zero means that no blob is open, and the destructor then does nothing.
  isc_blob_handle Handle = 0;
  bool Cancel = false;
  ~TBlobHandle() {
    if (!Handle) return;
    // Errors are dropped here because the destructor may run while an exception is already on its
    // way. WriteBlob therefore closes its blob itself, to see a failure.
    ISC_STATUS_ARRAY ignored;
    if (Cancel)
      isc_cancel_blob(ignored, &Handle);
    else
      isc_close_blob(ignored, &Handle);
  }
};

}  // namespace

// Replaces the storage, so earlier contents and pointers from Get() are lost. The size is rounded
// up to whole max_align_t units, which gives the structure suitable alignment. At least one entry
// is reserved, even for a count of zero.
void TSqlDescriptor::Resize(short count) {
  const short n = std::max<short>(count, 1);
  const std::size_t bytes = XSQLDA_LENGTH(n);
  fStorage.assign((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t), std::max_align_t{});
  // The client library reads both fields on each call: version tells it the layout, sqln how many
  // entries it may fill.
  Get()->version = SQLDA_VERSION1;
  Get()->sqln = n;
}

// Any failing step throws. Once the allocation has succeeded, the handle is still released in that
// case, because fHandle is a finished member whose destructor runs even though the constructor
// didn't complete.
TFirebirdStatement::TFirebirdStatement(TFirebirdDriver& driver, isc_tr_handle* transaction, const std::string& text)
    : fDriver(driver), fTransaction(transaction) {
  if (!driver.Connected()) throw EDriverError("The database is not connected");
  TFirebirdStatus status;
  isc_dsql_allocate_statement(status.Vector(), driver.Database(), &fHandle.Value);
  status.Check();
  // Sixteen columns are a first guess; DescribeOutput enlarges the descriptor if the statement has
  // more.
  fOutput.Resize(16);
  // Length 0 tells the client that the text ends at its terminating zero. This call also fills the
  // output descriptor.
  isc_dsql_prepare(status.Vector(), fTransaction, &fHandle.Value, 0, text.c_str(), kDialect, fOutput.Get());
  status.Check();
  ReadStatementType();
  DescribeOutput();
  DescribeInput();
}

TFirebirdStatement::TStatementHandle::~TStatementHandle() {
  if (!Value) return;
  TFirebirdStatus ignored;
  // DSQL_drop gives up the statement itself, unlike the DSQL_close in Execute, which only ends its
  // cursor.
  isc_dsql_free_statement(ignored.Vector(), &Value, DSQL_drop);
}

// Execute chooses its path by the kind found here. Statement types that match neither test, such
// as a plain UPDATE, leave fKind at its initial value.
void TFirebirdStatement::ReadStatementType() {
  const char items[] = {isc_info_sql_stmt_type};
  char buffer[16] = {};
  TFirebirdStatus status;
  isc_dsql_sql_info(status.Vector(), &fHandle.Value, sizeof items, items, sizeof buffer, buffer);
  status.Check();
  if (buffer[0] != isc_info_sql_stmt_type) return;
  // The reply is one item byte, a two-byte length and then the value. isc_portable_integer decodes
  // the server's fixed byte order on any machine.
  const short length = static_cast<short>(isc_portable_integer(reinterpret_cast<ISC_UCHAR*>(buffer + 1), 2));
  const auto type = isc_portable_integer(reinterpret_cast<ISC_UCHAR*>(buffer + 3), length);
  if (type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd)
    fKind = TCommandKind::ckSelect;
  else if (type == isc_info_sql_stmt_exec_procedure)
    fKind = TCommandKind::ckStoredProc;
}

void TFirebirdStatement::DescribeOutput() {
  // sqld is the number of columns needed. When it exceeds sqln the entries are incomplete, so the
  // descriptor grows and is described again.
  if (fOutput.Get()->sqld > fOutput.Get()->sqln) {
    fOutput.Resize(fOutput.Get()->sqld);
    TFirebirdStatus status;
    isc_dsql_describe(status.Vector(), &fHandle.Value, kDialect, fOutput.Get());
    status.Check();
  }
  const short count = fOutput.Count();
  fOutputData.resize(static_cast<std::size_t>(count));
  // Must have its final size before the loop takes addresses into it; a later resize would leave
  // sqlind pointing at freed memory.
  fOutputNull.assign(static_cast<std::size_t>(count), 0);
  for (short i = 0; i < count; ++i) {
    XSQLVAR& var = fOutput.Get()->sqlvar[i];
    fOutputData[static_cast<std::size_t>(i)] = std::make_unique<char[]>(DataSize(var));
    var.sqldata = fOutputData[static_cast<std::size_t>(i)].get();
    var.sqlind = &fOutputNull[static_cast<std::size_t>(i)];
    // Without this bit the client wouldn't use the indicator for a column described as NOT NULL.
    var.sqltype = static_cast<short>(var.sqltype | 1);  // always report NULL through sqlind
    fColumns.push_back(TColumn{VarName(var), ColumnType(var)});
  }
}

void TFirebirdStatement::DescribeInput() {
  fInput.Resize(16);
  TFirebirdStatus status;
  isc_dsql_describe_bind(status.Vector(), &fHandle.Value, kDialect, fInput.Get());
  status.Check();
  if (fInput.Get()->sqld > fInput.Get()->sqln) {
    fInput.Resize(fInput.Get()->sqld);
    isc_dsql_describe_bind(status.Vector(), &fHandle.Value, kDialect, fInput.Get());
    status.Check();
  }
  const short count = fInput.Count();
  // Sized once and then left alone: Bind stores the addresses of marker members in the descriptor,
  // and moving the markers would invalidate them.
  fMarkers.resize(static_cast<std::size_t>(count));
  for (short i = 0; i < count; ++i) {
    const XSQLVAR& var = fInput.Get()->sqlvar[i];
    TMarker& marker = fMarkers[static_cast<std::size_t>(i)];
    // The description is copied because Bind overwrites the descriptor entry with the type it
    // sends. Later calls still need the original type to choose a conversion or to restore the
    // entry for NULL.
    marker.Type = BaseType(var.sqltype);
    marker.SubType = var.sqlsubtype;
    marker.Length = var.sqllen;
    marker.Scale = var.sqlscale;
  }
}

// Sends the text as fixed-length SQL_TEXT, whatever type the marker has, and leaves the conversion
// to the server. The length is checked before anything changes, so a value that is too long throws
// and leaves the marker's data as it was.
void TFirebirdStatement::BindText(XSQLVAR& var, TMarker& marker, std::string text, short charset) {
  if (text.size() > kMaxTextLength)
    throw EDriverError("Parameter value too long: " + std::to_string(text.size()) + " bytes, at most " +
                       std::to_string(kMaxTextLength) + " fit a text parameter");
  marker.Data = std::move(text);
  var.sqltype = SQL_TEXT | 1;
  var.sqlsubtype = charset;
  var.sqlscale = 0;
  var.sqllen = static_cast<short>(marker.Data.size());
  // Taken after the move, since a short string keeps its characters inside the string object and
  // has a new address there.
  var.sqldata = marker.Data.data();
}

// Writes the contents to the server at once and binds only the blob id, which stays in the marker
// so that its address holds until Execute.
void TFirebirdStatement::BindBlob(XSQLVAR& var, TMarker& marker, std::string_view bytes) {
  marker.Blob = WriteBlob(bytes);
  var.sqltype = SQL_BLOB | 1;
  var.sqlscale = 0;
  var.sqllen = sizeof(ISC_QUAD);
  var.sqldata = reinterpret_cast<char*>(&marker.Blob);
}

// An index outside the markers is ignored without an error. Binding the same marker again replaces
// the earlier value; the marker's own buffer keeps the data alive after this call returns.
void TFirebirdStatement::Bind(int32_t index, const TValue& value) {
  if (index < 0 || index >= MarkerCount()) return;
  XSQLVAR& var = fInput.Get()->sqlvar[index];
  TMarker& marker = fMarkers[static_cast<std::size_t>(index)];
  var.sqlind = &marker.Null;
  marker.Null = 0;
  // The type of the native argument fixes the number of bytes sent, which is why the callers cast
  // to the exact ISC type that belongs to the SQL type.
  auto put = [&var, &marker](short type, short scale, const auto native) {
    marker.Data.assign(reinterpret_cast<const char*>(&native), sizeof native);
    var.sqltype = static_cast<short>(type | 1);
    var.sqlscale = scale;
    var.sqlsubtype = 0;
    var.sqllen = static_cast<short>(sizeof native);
    var.sqldata = marker.Data.data();
  };
  const short target = marker.Type;
  const short textCharset = IsText(target) ? marker.SubType : 0;

  if (value.Type == dvtNull || value.Type == dvtUnknown) {
    // The two extra bytes leave room for the length prefix of a varying marker.
    marker.Data.assign(static_cast<std::size_t>(std::max<short>(marker.Length, 0)) + 2, '\0');
    // As described: an earlier value of another kind may have changed it.
    var.sqltype = static_cast<short>(target | 1);
    var.sqlsubtype = marker.SubType;
    var.sqlscale = marker.Scale;
    var.sqllen = marker.Length;
    var.sqldata = marker.Data.data();
    // A -1 in the indicator makes the server take NULL and disregard the data.
    marker.Null = -1;
    return;
  }
  // A blob takes every kind of value as its text or bytes.
  if (target == SQL_BLOB) {
    // A number bound to a blob marker is therefore stored as its digits: 42 becomes the two
    // characters "42".
    BindBlob(var, marker, ValueText(value));
    return;
  }
  switch (value.Type) {
    case dvtBoolean:
      // Booleans are stored as 'T'/'F' in text columns and as 1/0 in numeric ones.
      if (target == SQL_BOOLEAN)
        put(SQL_BOOLEAN, 0, static_cast<char>(value.AsBool ? FB_TRUE : FB_FALSE));
      else if (IsText(target))
        BindText(var, marker, value.AsBool ? "T" : "F", textCharset);
      else
        put(SQL_SHORT, 0, static_cast<ISC_SHORT>(value.AsBool ? 1 : 0));
      break;
    case dvtInt8:
      // All the integer kinds travel as 64-bit values, and the server converts them to the
      // marker's own type, rejecting what doesn't fit.
      put(SQL_INT64, 0, static_cast<ISC_INT64>(value.AsInt8));
      break;
    case dvtInt16:
      put(SQL_INT64, 0, static_cast<ISC_INT64>(value.AsInt16));
      break;
    case dvtInt32:
      put(SQL_INT64, 0, static_cast<ISC_INT64>(value.AsInt32));
      break;
    case dvtInt64:
      put(SQL_INT64, 0, static_cast<ISC_INT64>(value.AsInt64));
      break;
    case dvtUInt8:
      put(SQL_INT64, 0, static_cast<ISC_INT64>(value.AsUInt8));
      break;
    case dvtUInt16:
      put(SQL_INT64, 0, static_cast<ISC_INT64>(value.AsUInt16));
      break;
    case dvtUInt32:
      put(SQL_INT64, 0, static_cast<ISC_INT64>(value.AsUInt32));
      break;
    case dvtUInt64:
      // Values above 9223372036854775807 have no signed 64-bit form, so they go as decimal text
      // for the server to convert.
      if (value.AsUInt64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        BindText(var, marker, ValueText(value), textCharset);
      else
        put(SQL_INT64, 0, static_cast<ISC_INT64>(value.AsUInt64));
      break;
    case dvtCurrency:
      // The currency amount already counts ten-thousandths, so scale -4 passes it on exactly:
      // 12345 means 1.2345.
      put(SQL_INT64, -4, static_cast<ISC_INT64>(value.AsCurrency));
      break;
    case dvtFloat:
      put(SQL_FLOAT, 0, value.AsFloat);
      break;
    case dvtDouble:
      put(SQL_DOUBLE, 0, value.AsDouble);
      break;
    case dvtDate: {
      std::tm t = ToTm(value.AsDate.Year, value.AsDate.Month, value.AsDate.Day, 0, 0, 0);
      ISC_DATE date;
      isc_encode_sql_date(&t, &date);
      put(SQL_TYPE_DATE, 0, date);
      break;
    }
    case dvtTime: {
      const TTimeStamp& s = value.AsTime;
      // The date is only there to make the structure valid; the encoding uses the time fields
      // alone.
      std::tm t = ToTm(1900, 1, 1, s.Hour, s.Minute, s.Second);
      ISC_TIME time;
      isc_encode_sql_time(&t, &time);
      // ISC_TIME counts ten-thousandths of a second and tm has no fraction, so milliseconds are
      // added afterwards: 250 ms adds 2500.
      time += static_cast<ISC_TIME>(s.Milliseconds) * (ISC_TIME_SECONDS_PRECISION / 1000);
      put(SQL_TYPE_TIME, 0, time);
      break;
    }
    case dvtDateTime: {
      const TDateTimeStamp& s = value.AsDateTime;
      std::tm t = ToTm(s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second);
      ISC_TIMESTAMP stamp;
      isc_encode_timestamp(&t, &stamp);
      stamp.timestamp_time += static_cast<ISC_TIME>(s.Milliseconds) * (ISC_TIME_SECONDS_PRECISION / 1000);
      put(SQL_TIMESTAMP, 0, stamp);
      break;
    }
    case dvtAnsiString:
    case dvtWideString:
    case dvtGuid:
      BindText(var, marker, ValueText(value), textCharset);
      break;
    case dvtBytes:
      // Raw bytes keep the character set of a text marker; for other markers they are labelled as
      // octets, so that they aren't taken for characters.
      BindText(var, marker, ValueText(value), IsText(target) ? marker.SubType : kOctets);
      break;
    default:
      // A kind this driver cannot send goes as NULL, like an unknown value.
      Bind(index, TValue{});
      break;
  }
}

// Clears the row set first and gives it the column count, so a statement without results leaves it
// empty. Can be called again after new values are bound, since the statement stays prepared.
void TFirebirdStatement::Execute(TRowSet& rows) {
  rows.Reset(static_cast<int32_t>(fColumns.size()));
  XSQLDA* input = fInput.Count() > 0 ? fInput.Get() : nullptr;
  TFirebirdStatus status;
  if (fKind == TCommandKind::ckSelect) {
    isc_dsql_execute(status.Vector(), fTransaction, &fHandle.Value, kDialect, input);
    status.Check();
    for (;;) {
      const ISC_STATUS fetched = isc_dsql_fetch(status.Vector(), &fHandle.Value, kDialect, fOutput.Get());
      // Fetch reports the end of the rows with 100, which isn't an error and is tested before the
      // status is checked.
      if (fetched == 100) break;
      status.Check();
      ReadRow(rows);
    }
    // Closes the cursor but keeps the prepared statement; with the cursor still open the next
    // execution would fail.
    isc_dsql_free_statement(status.Vector(), &fHandle.Value, DSQL_close);
    status.Check();
    return;
  }
  XSQLDA* output = fOutput.Count() > 0 ? fOutput.Get() : nullptr;
  // Statements other than a select have no cursor: the single row they may return arrives in the
  // output buffers with this call.
  isc_dsql_execute2(status.Vector(), fTransaction, &fHandle.Value, kDialect, input, output);
  status.Check();
  if (output) ReadRow(rows);
}

// Has to finish before the next fetch, which overwrites the same column buffers.
void TFirebirdStatement::ReadRow(TRowSet& rows) {
  TValue* cells = rows.AddRow();
  for (short i = 0; i < fOutput.Count(); ++i) ReadCell(fOutput.Get()->sqlvar[i], cells[i], rows);
}

void TFirebirdStatement::ReadCell(const XSQLVAR& var, TValue& cell, TRowSet& rows) {
  cell = TValue{};
  if (var.sqlind && *var.sqlind == -1) return;  // dvtNull
  const char* data = var.sqldata;
  const short type = BaseType(var.sqltype);
  const bool octets = (var.sqlsubtype & 0xFF) == kOctets;
  // Returns false for an unscaled integer, which the caller then stores in its own type. With
  // scale -2, a raw 1234 is multiplied by 100 to the currency amount 123400, meaning 12.34. With
  // scale -6, a raw 1234567 becomes the double 1.234567.
  auto scaled = [&cell, &var](int64_t value) {
    if (var.sqlscale == 0) return false;
    // Exact as currency where the scale and the amount fit, else a double.
    int64_t amount = 0;
    if (var.sqlscale >= -4 && ScaleUp(value, 4 + var.sqlscale, amount)) {
      cell.Type = dvtCurrency;
      cell.AsCurrency = amount;
    } else {
      cell.Type = dvtDouble;
      cell.AsDouble = static_cast<double>(value) / Power10(-var.sqlscale);
    }
    return true;
  };
  switch (type) {
    case SQL_TEXT: {
      std::string_view text(data, static_cast<std::size_t>(var.sqllen));
      // Binary data keeps its trailing bytes, because a value of 0x20 there may be content and not
      // padding.
      if (octets) {
        rows.SetBytes(cell, text);
      } else {
        // Fixed-width values come back without their padding.
        text = text.substr(0, text.find_last_not_of(' ') + 1);
        rows.SetText(cell, text);
      }
      break;
    }
    case SQL_VARYING: {
      // The two-byte prefix gives the actual length, so trailing blanks belong to the value and
      // are kept.
      const std::string_view text(data + 2, Load<unsigned short>(data));
      if (octets)
        rows.SetBytes(cell, text);
      else
        rows.SetText(cell, text);
      break;
    }
    case SQL_SHORT: {
      const auto value = Load<ISC_SHORT>(data);
      if (scaled(value)) break;
      cell.Type = dvtInt16;
      cell.AsInt16 = value;
      break;
    }
    case SQL_LONG: {
      const auto value = Load<ISC_LONG>(data);
      if (scaled(value)) break;
      cell.Type = dvtInt32;
      cell.AsInt32 = value;
      break;
    }
    case SQL_INT64: {
      const auto value = Load<ISC_INT64>(data);
      if (scaled(value)) break;
      cell.Type = dvtInt64;
      cell.AsInt64 = value;
      break;
    }
    case SQL_FLOAT:
      cell.Type = dvtFloat;
      cell.AsFloat = Load<float>(data);
      break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      cell.Type = dvtDouble;
      cell.AsDouble = Load<double>(data);
      break;
    case SQL_TYPE_DATE: {
      const auto date = Load<ISC_DATE>(data);
      std::tm t{};
      isc_decode_sql_date(&date, &t);
      cell.Type = dvtDate;
      cell.AsDate = TDateStamp{static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
                               static_cast<uint16_t>(t.tm_mday)};
      break;
    }
    case SQL_TYPE_TIME: {
      const auto time = Load<ISC_TIME>(data);
      std::tm t{};
      isc_decode_sql_time(&time, &t);
      cell.Type = dvtTime;
      cell.AsTime =
          TTimeStamp{static_cast<uint16_t>(t.tm_hour), static_cast<uint16_t>(t.tm_min), static_cast<uint16_t>(t.tm_sec),
                     static_cast<uint16_t>(time % ISC_TIME_SECONDS_PRECISION / 10)};
      break;
    }
    case SQL_TIMESTAMP: {
      const auto stamp = Load<ISC_TIMESTAMP>(data);
      std::tm t{};
      isc_decode_timestamp(&stamp, &t);
      cell.Type = dvtDateTime;
      cell.AsDateTime = TDateTimeStamp{static_cast<uint16_t>(t.tm_year + 1900),
                                       static_cast<uint16_t>(t.tm_mon + 1),
                                       static_cast<uint16_t>(t.tm_mday),
                                       static_cast<uint16_t>(t.tm_hour),
                                       static_cast<uint16_t>(t.tm_min),
                                       static_cast<uint16_t>(t.tm_sec),
                                       static_cast<uint16_t>(stamp.timestamp_time % ISC_TIME_SECONDS_PRECISION / 10)};
      break;
    }
    case SQL_BLOB: {
      // The row holds only the blob's id; the contents are fetched here with further calls to the
      // server.
      std::string bytes = ReadBlob(Load<ISC_QUAD>(data));
      if (var.sqlsubtype == 1)
        rows.SetText(cell, std::move(bytes));
      else
        rows.SetBytes(cell, std::move(bytes));
      break;
    }
    case SQL_BOOLEAN:
      cell.Type = dvtBoolean;
      cell.AsBool = *data ? 0xFFFF : 0;
      break;
    default:
      cell.Type = dvtUnknown;
      break;
  }
}

std::string TFirebirdStatement::ReadBlob(const ISC_QUAD& id) {
  TFirebirdStatus status;
  TBlobHandle blob;
  // A copy, because the client call takes a pointer to a non-const id.
  ISC_QUAD blobId = id;
  isc_open_blob2(status.Vector(), fDriver.Database(), fTransaction, &blob.Handle, &blobId, 0, nullptr);
  status.Check();
  std::string bytes;
  std::vector<char> segment(kSegmentSize);
  for (;;) {
    unsigned short length = 0;
    const ISC_STATUS result = isc_get_segment(status.Vector(), &blob.Handle, &length,
                                              static_cast<unsigned short>(segment.size()), segment.data());
    if (result == isc_segstr_eof) break;
    // isc_segment means that the segment was longer than the buffer. The part received is valid
    // and the next call delivers the rest, so it counts as success.
    if (result != 0 && result != isc_segment) status.Check();
    bytes.append(segment.data(), length);
  }
  return bytes;
}

// Returns the id of a new blob with the given bytes. Empty input writes no segment but still
// creates a blob, so the marker gets an empty blob and not NULL.
ISC_QUAD TFirebirdStatement::WriteBlob(std::string_view bytes) {
  TFirebirdStatus status;
  TBlobHandle blob;
  ISC_QUAD id{};
  isc_create_blob2(status.Vector(), fDriver.Database(), fTransaction, &blob.Handle, &id, 0, nullptr);
  status.Check();
  // From here until the final close succeeds, an exception makes the destructor discard the
  // half-written blob.
  blob.Cancel = true;
  for (std::size_t at = 0; at < bytes.size(); at += kSegmentSize) {
    // 70000 bytes go out as segments of 32768, 32768 and 4464.
    const std::size_t length = std::min(kSegmentSize, bytes.size() - at);
    isc_put_segment(status.Vector(), &blob.Handle, static_cast<unsigned short>(length), bytes.data() + at);
    status.Check();
  }
  isc_close_blob(status.Vector(), &blob.Handle);
  status.Check();
  // Tells the destructor that there is nothing left to cancel.
  blob.Handle = 0;
  return id;
}

}  // namespace kz
