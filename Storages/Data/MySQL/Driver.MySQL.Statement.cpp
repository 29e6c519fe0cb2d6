// Prepared statements: every value goes to the server as a bound
// parameter, and a select's rows are buffered by the client and read into
// cells at once, as are the output parameters of a procedure call.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>

#include <errmsg.h>
#include <mysqld_error.h>

#include "Common.Text.h"
#include "Driver.MySQL.h"

namespace kz {

namespace {

// The character set number of binary strings.
constexpr unsigned int kBinaryCharset = 63;

bool IsUnsigned(const MYSQL_FIELD& field) { return (field.flags & UNSIGNED_FLAG) != 0; }

// The cell type a column reports; a few cells may carry a wider kind where
// the value does not fit (unsigned BIGINT, decimals).
uint16_t ColumnType(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
      return IsUnsigned(field) && field.type == MYSQL_TYPE_SHORT ? dvtInt32 : dvtInt16;
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
      return IsUnsigned(field) && field.type == MYSQL_TYPE_LONG ? dvtInt64 : dvtInt32;
    case MYSQL_TYPE_LONGLONG:
      return dvtInt64;
    case MYSQL_TYPE_FLOAT:
      return dvtFloat;
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return dvtDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return dvtDate;
    case MYSQL_TYPE_TIME:
      return dvtTime;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return dvtDateTime;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_GEOMETRY:
    case MYSQL_TYPE_BIT:
      return field.charsetnr == kBinaryCharset ? dvtBytes : dvtAnsiString;
    default:
      return dvtAnsiString;
  }
}

bool IsDecimal(const MYSQL_FIELD& field) {
  return field.type == MYSQL_TYPE_DECIMAL || field.type == MYSQL_TYPE_NEWDECIMAL;
}

// Numbers in the binary protocol are little-endian.
template <class T>
T Little(const unsigned char* at) noexcept {
  std::make_unsigned_t<T> value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, at, sizeof value);
  } else {
    for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<std::make_unsigned_t<T>>(value << 8 | at[i]);
  }
  return static_cast<T>(value);
}

// A length-encoded integer of the protocol, moving `at` past it.
uint64_t LengthEncoded(const unsigned char*& at) noexcept {
  const unsigned char first = *at++;
  const std::size_t size = first == 252 ? 2 : first == 253 ? 3 : first == 254 ? 8 : 0;
  if (size == 0) return first;
  uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = value << 8 | at[i];
  at += size;
  return value;
}

// A decimal's text as currency when it has at most four decimals and fits.
bool DecimalToCurrency(std::string_view text, int64_t& amount) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (fraction.size() > 4 && fraction.substr(4).find_first_not_of('0') != std::string_view::npos) return false;
  std::string digits(whole);
  digits += std::string(fraction.substr(0, std::min<std::size_t>(fraction.size(), 4)));
  digits.append(4 - std::min<std::size_t>(fraction.size(), 4), '0');
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), amount);
  return error == std::errc() && end == digits.data() + digits.size();
}

MYSQL_TIME TimeValue(enum_mysql_timestamp_type kind, unsigned year, unsigned month, unsigned day, unsigned hour,
                     unsigned minute, unsigned second, unsigned milliseconds) {
  MYSQL_TIME time{};
  time.time_type = kind;
  time.year = year;
  time.month = month;
  time.day = day;
  time.hour = hour;
  time.minute = minute;
  time.second = second;
  time.second_part = milliseconds * 1000UL;
  return time;
}

std::string CurrencyText(int64_t amount) {
  const bool negative = amount < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  std::string fraction = std::to_string(magnitude % 10000);
  fraction.insert(0, 4 - fraction.size(), '0');
  return (negative ? "-" : "") + std::to_string(magnitude / 10000) + "." + fraction;
}

std::string GuidText(const TDriverGuid& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, g.D2, g.D3, g.D4[0],
                g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return text;
}

class TMySQLStatement final : public TSqlStatement {
 public:
  // A procedure call (`call`) reports ckStoredProc when `hasOutputs`, else
  // ckOther; its columns are the output parameters, known once it has run.
  TMySQLStatement(MYSQL* connection, const std::string& text, bool call = false, bool hasOutputs = false)
      : fConnection(connection), fHandle(mysql_stmt_init(connection)), fStatement(fHandle.get()), fCall(call) {
    if (!fStatement) RaiseMySQLError(connection);
    if (mysql_stmt_prepare(fStatement, text.data(), text.size()) != 0) Raise();
    const ps_result_callback takeValue = &TakeValue;
    if (mysql_stmt_attr_set(fStatement, STMT_ATTR_CB_USER_DATA, this) != 0 ||
        mysql_stmt_attr_set(fStatement, STMT_ATTR_CB_RESULT, reinterpret_cast<const void*>(takeValue)) != 0)
      Raise();
    const auto markers = static_cast<std::size_t>(mysql_stmt_param_count(fStatement));
    fMarkers.resize(markers);
    fMarkerBinds.assign(markers, MYSQL_BIND{});
    if (fCall) {
      if (hasOutputs) fKind = TCommandKind::ckStoredProc;
    } else if (MYSQL_RES* metadata = mysql_stmt_result_metadata(fStatement)) {
      fKind = TCommandKind::ckSelect;
      TakeColumns(metadata);
    }
  }
  ~TMySQLStatement() override {
    if (fMetadata) mysql_free_result(fMetadata);
  }
  TMySQLStatement(const TMySQLStatement&) = delete;
  TMySQLStatement& operator=(const TMySQLStatement&) = delete;

  TCommandKind Kind() const override { return fKind; }
  int32_t MarkerCount() const override { return static_cast<int32_t>(fMarkers.size()); }
  void Bind(int32_t marker, const TValue& value) override;
  void Execute(TRowSet& rows) override;
  const std::vector<TColumn>& Columns() const override { return fColumns; }

 private:
  struct TMarker {
    std::string Text;
    long long Integer = 0;
    double Double = 0;
    MYSQL_TIME Time{};
    unsigned long Length = 0;
  };
  // How a fetched value becomes its cell.
  enum class TCellKind : uint8_t {
    Int16,
    Int32,
    Int64,
    UnsignedInt64,  // dvtUInt64 where the value does not fit an int64
    Float,
    Double,
    Decimal,  // currency where it fits, else double, from the server's text
    Date,
    Time,
    DateTime,
    Text,
    Bytes,
  };
  // How the server sends a column's values in the binary protocol: a
  // little-endian number of 1, 2, 4 or 8 bytes, a float or double, a date
  // or time of a length byte and its parts, or length-encoded bytes.
  enum class TWireForm : uint8_t { Int8, Int16, Int32, Int64, Float, Double, Date, DateTime, Time, Bytes };
  struct TColumnForm {
    TWireForm Wire = TWireForm::Bytes;
    TCellKind Kind = TCellKind::Text;
    bool Unsigned = false;
  };

  [[noreturn]] void Raise() const {
    const char* text = mysql_stmt_error(fStatement);
    std::string message = text && *text ? text : "Unknown MySQL error";
    // The server re-prepares a statement whose tables changed by itself, but
    // gives up after a few tries; the client refuses new result columns.
    const unsigned int number = mysql_stmt_errno(fStatement);
    if (number == ER_NEED_REPREPARE || number == CR_NEW_STMT_METADATA) throw EStatementInvalid(message);
    throw EDriverError(message);
  }
  // Whether the columns the server sent with the last execution differ from
  // those the statement was prepared with (the server re-prepared it after
  // a change of its tables).
  bool ColumnsChanged() const {
    if (mysql_stmt_field_count(fStatement) != fFields.size() || !fStatement->fields) return true;
    for (std::size_t i = 0; i < fFields.size(); ++i) {
      const MYSQL_FIELD& now = fStatement->fields[i];
      const MYSQL_FIELD& then = fFields[i];
      if (now.type != then.type || now.flags != then.flags || now.charsetnr != then.charsetnr ||
          now.decimals != then.decimals || std::strcmp(now.name, then.name) != 0)
        return true;
    }
    return false;
  }
  void BindText(MYSQL_BIND& bind, TMarker& marker, std::string text, enum_field_types type);
  // The columns of `metadata`, which the statement keeps from now on, and
  // their forms.
  void TakeColumns(MYSQL_RES* metadata);
  static TColumnForm FormOf(const MYSQL_FIELD& field, uint16_t cellType);
  // Every row of the current result set into `rows`. The client library
  // hands each value over as the server sent it (the result callback), and
  // it becomes its cell at once: no value is bound or copied on the way.
  void ReadResultSet(TRowSet& rows);
  void ReadCallResults(TRowSet& rows);
  // The result callback: `value` points at the value of `column` in the
  // current row, and is moved past it; nil for NULL. Nothing may be thrown
  // into the client library, so a failure waits in fFailure.
  static void TakeValue(void* statement, unsigned int column, unsigned char** value) noexcept;
  // Moves `at` past the value and returns its bytes (a number's bytes, a
  // date's parts, a text).
  std::string_view Extent(const TColumnForm& form, const unsigned char*& at) const noexcept;
  // The cell of `column` in the current row from the value's bytes.
  void ReadValue(std::size_t column, std::string_view value);

  // Closed on every path, also when the constructor fails half-way.
  struct TClose {
    void operator()(MYSQL_STMT* statement) const noexcept { mysql_stmt_close(statement); }
  };
  MYSQL* fConnection;  // not counted; the driver keeps it open longer than its statements
  std::unique_ptr<MYSQL_STMT, TClose> fHandle;
  MYSQL_STMT* fStatement;
  bool fCall;
  MYSQL_RES* fMetadata = nullptr;
  TCommandKind fKind = TCommandKind::ckOther;
  std::vector<TMarker> fMarkers;
  std::vector<MYSQL_BIND> fMarkerBinds;
  std::vector<MYSQL_FIELD> fFields;
  std::vector<TColumn> fColumns;
  std::vector<TColumnForm> fForms;
  // While ReadResultSet fetches: the set, the current row's cells and the
  // first failure of the callback.
  TRowSet* fRows = nullptr;
  TValue* fCells = nullptr;
  std::exception_ptr fFailure;
};

void TMySQLStatement::BindText(MYSQL_BIND& bind, TMarker& marker, std::string text, enum_field_types type) {
  marker.Text = std::move(text);
  marker.Length = static_cast<unsigned long>(marker.Text.size());
  bind.buffer_type = type;
  bind.buffer = marker.Text.data();
  bind.buffer_length = marker.Length;
  bind.length = &marker.Length;
}

void TMySQLStatement::Bind(int32_t index, const TValue& value) {
  TMarker& marker = fMarkers.at(static_cast<std::size_t>(index));
  MYSQL_BIND& bind = fMarkerBinds[static_cast<std::size_t>(index)];
  bind = MYSQL_BIND{};
  const auto integer = [&](long long v, bool isUnsigned = false) {
    marker.Integer = v;
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = &marker.Integer;
    bind.is_unsigned = isUnsigned;
  };
  const auto real = [&](double v) {
    marker.Double = v;
    bind.buffer_type = MYSQL_TYPE_DOUBLE;
    bind.buffer = &marker.Double;
  };
  const auto time = [&](enum_field_types type, const MYSQL_TIME& v) {
    marker.Time = v;
    bind.buffer_type = type;
    bind.buffer = &marker.Time;
  };
  switch (value.Type) {
    case dvtBoolean:
      // Booleans are stored as 'T'/'F' in CHAR(1) columns; the server
      // describes no parameter types to tell other columns apart.
      BindText(bind, marker, value.AsBool ? "T" : "F", MYSQL_TYPE_STRING);
      break;
    case dvtInt8:
      integer(value.AsInt8);
      break;
    case dvtInt16:
      integer(value.AsInt16);
      break;
    case dvtInt32:
      integer(value.AsInt32);
      break;
    case dvtInt64:
      integer(value.AsInt64);
      break;
    case dvtUInt8:
      integer(value.AsUInt8);
      break;
    case dvtUInt16:
      integer(value.AsUInt16);
      break;
    case dvtUInt32:
      integer(value.AsUInt32);
      break;
    case dvtUInt64:
      integer(static_cast<long long>(value.AsUInt64), true);
      break;
    case dvtCurrency:
      BindText(bind, marker, CurrencyText(value.AsCurrency), MYSQL_TYPE_NEWDECIMAL);
      break;
    case dvtFloat:
      real(value.AsFloat);
      break;
    case dvtDouble:
      real(value.AsDouble);
      break;
    case dvtDate:
      time(MYSQL_TYPE_DATE, TimeValue(MYSQL_TIMESTAMP_DATE, value.AsDate.Year, value.AsDate.Month, value.AsDate.Day,
                                      0, 0, 0, 0));
      break;
    case dvtTime:
      time(MYSQL_TYPE_TIME, TimeValue(MYSQL_TIMESTAMP_TIME, 0, 0, 0, value.AsTime.Hour, value.AsTime.Minute,
                                      value.AsTime.Second, value.AsTime.Milliseconds));
      break;
    case dvtDateTime: {
      const TDateTimeStamp& s = value.AsDateTime;
      time(MYSQL_TYPE_DATETIME,
           TimeValue(MYSQL_TIMESTAMP_DATETIME, s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second, s.Milliseconds));
      break;
    }
    case dvtAnsiString:
      BindText(bind, marker, std::string(value.AsAnsiString.Data, value.AsAnsiString.Size), MYSQL_TYPE_STRING);
      break;
    case dvtWideString:
      BindText(bind, marker, Utf16ToUtf8(std::u16string_view(value.AsWideString.Data, value.AsWideString.Size)),
               MYSQL_TYPE_STRING);
      break;
    case dvtBytes:
      BindText(bind, marker, std::string(static_cast<const char*>(value.AsBytes.Data), value.AsBytes.Size),
               MYSQL_TYPE_BLOB);
      break;
    case dvtGuid:
      BindText(bind, marker, value.AsGuid ? GuidText(*value.AsGuid) : std::string(), MYSQL_TYPE_STRING);
      break;
    default:
      // NULL, unknown, and any kind this driver cannot send.
      bind.buffer_type = MYSQL_TYPE_NULL;
      break;
  }
}

void TMySQLStatement::TakeColumns(MYSQL_RES* metadata) {
  if (fMetadata) mysql_free_result(fMetadata);
  fMetadata = metadata;
  const unsigned int count = mysql_num_fields(metadata);
  const MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
  fFields.assign(fields, fields + count);
  fColumns.clear();
  fForms.clear();
  for (const MYSQL_FIELD& field : fFields) {
    fColumns.push_back(TColumn{field.name, ColumnType(field)});
    fForms.push_back(FormOf(field, fColumns.back().Type));
  }
}

TMySQLStatement::TColumnForm TMySQLStatement::FormOf(const MYSQL_FIELD& field, uint16_t cellType) {
  TColumnForm form;
  form.Unsigned = IsUnsigned(field);
  switch (field.type) {
    case MYSQL_TYPE_TINY:
      form.Wire = TWireForm::Int8;
      break;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
      form.Wire = TWireForm::Int16;
      break;
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
      form.Wire = TWireForm::Int32;
      break;
    case MYSQL_TYPE_LONGLONG:
      form.Wire = TWireForm::Int64;
      break;
    case MYSQL_TYPE_FLOAT:
      form.Wire = TWireForm::Float;
      break;
    case MYSQL_TYPE_DOUBLE:
      form.Wire = TWireForm::Double;
      break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      form.Wire = TWireForm::Date;
      break;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      form.Wire = TWireForm::DateTime;
      break;
    case MYSQL_TYPE_TIME:
      form.Wire = TWireForm::Time;
      break;
    default:
      form.Wire = TWireForm::Bytes;  // texts, binaries, decimals, bits
      break;
  }
  switch (cellType) {
    case dvtInt16:
      form.Kind = TCellKind::Int16;
      break;
    case dvtInt32:
      form.Kind = TCellKind::Int32;
      break;
    case dvtInt64:
      form.Kind = form.Unsigned ? TCellKind::UnsignedInt64 : TCellKind::Int64;
      break;
    case dvtFloat:
      form.Kind = TCellKind::Float;
      break;
    case dvtDouble:
      form.Kind = field.type == MYSQL_TYPE_DOUBLE ? TCellKind::Double : TCellKind::Decimal;
      break;
    case dvtDate:
      form.Kind = TCellKind::Date;
      break;
    case dvtTime:
      form.Kind = TCellKind::Time;
      break;
    case dvtDateTime:
      form.Kind = TCellKind::DateTime;
      break;
    case dvtBytes:
      form.Kind = TCellKind::Bytes;
      break;
    default:
      form.Kind = TCellKind::Text;
      break;
  }
  return form;
}

void TMySQLStatement::Execute(TRowSet& rows) {
  rows.Reset(static_cast<int32_t>(fColumns.size()));
  if (!fMarkerBinds.empty() && mysql_stmt_bind_param(fStatement, fMarkerBinds.data())) Raise();
  if (mysql_stmt_execute(fStatement) != 0) Raise();
  if (fCall) {
    ReadCallResults(rows);
  } else if (fKind == TCommandKind::ckSelect) {
    if (ColumnsChanged()) {
      MYSQL_RES* metadata = mysql_stmt_result_metadata(fStatement);
      if (!metadata) Raise();
      TakeColumns(metadata);
      rows.Reset(static_cast<int32_t>(fColumns.size()));
    }
    ReadResultSet(rows);
  }
}

// The server answers a call with the result sets of the procedure's own
// selects, then, when it has OUT or INOUT parameters, one row of their
// values under their names (flagged SERVER_PS_OUT_PARAMS), then the call's
// status. Only that row is kept; every result set is read, so that the
// connection is free for the next statement.
void TMySQLStatement::ReadCallResults(TRowSet& rows) {
  for (;;) {
    if (mysql_stmt_field_count(fStatement) > 0) {
      unsigned int status = 0;
      mariadb_get_infov(fConnection, MARIADB_CONNECTION_SERVER_STATUS, &status);
      if ((status & SERVER_PS_OUT_PARAMS) != 0) {
        MYSQL_RES* metadata = mysql_stmt_result_metadata(fStatement);
        if (!metadata) Raise();
        TakeColumns(metadata);
        rows.Reset(static_cast<int32_t>(fColumns.size()));
        ReadResultSet(rows);
      } else {
        if (mysql_stmt_store_result(fStatement) != 0) Raise();
        mysql_stmt_free_result(fStatement);
      }
    }
    const int next = mysql_stmt_next_result(fStatement);
    if (next == -1) break;  // no more results
    if (next != 0) Raise();
  }
}

void TMySQLStatement::ReadResultSet(TRowSet& rows) {
  // The stored rows are freed on every path, failures included.
  const std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_free_result)> stored(fStatement, &mysql_stmt_free_result);
  if (mysql_stmt_store_result(fStatement) != 0) Raise();
  rows.Reserve(static_cast<std::size_t>(mysql_stmt_num_rows(fStatement)));
  struct TFilling {
    TMySQLStatement& Statement;
    ~TFilling() {
      Statement.fRows = nullptr;
      Statement.fCells = nullptr;
      Statement.fFailure = nullptr;
    }
  } filling{*this};
  fRows = &rows;
  for (;;) {
    const int fetched = mysql_stmt_fetch(fStatement);
    if (fFailure) std::rethrow_exception(fFailure);
    if (fetched == MYSQL_NO_DATA) break;
    if (fetched == 1) Raise();
  }
}

void TMySQLStatement::TakeValue(void* data, unsigned int column, unsigned char** value) noexcept {
  auto& statement = *static_cast<TMySQLStatement*>(data);
  // The callback comes for every column of a row, NULLs included, in order.
  if (column == 0 && !statement.fFailure) {
    try {
      statement.fCells = statement.fRows ? statement.fRows->AddRow() : nullptr;
    } catch (...) {
      statement.fFailure = std::current_exception();
    }
  }
  if (!value) return;  // NULL: the cell stays dvtNull
  const TColumnForm& form = statement.fForms[column];
  const unsigned char* at = *value;
  const std::string_view bytes = statement.Extent(form, at);
  *value = const_cast<unsigned char*>(at);
  if (statement.fFailure || !statement.fCells) return;
  try {
    statement.ReadValue(column, bytes);
  } catch (...) {
    statement.fFailure = std::current_exception();
  }
}

std::string_view TMySQLStatement::Extent(const TColumnForm& form, const unsigned char*& at) const noexcept {
  std::size_t size;
  switch (form.Wire) {
    case TWireForm::Int8:
      size = 1;
      break;
    case TWireForm::Int16:
      size = 2;
      break;
    case TWireForm::Int32:
    case TWireForm::Float:
      size = 4;
      break;
    case TWireForm::Int64:
    case TWireForm::Double:
      size = 8;
      break;
    default:
      size = static_cast<std::size_t>(LengthEncoded(at));
      break;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(at), size);
  at += size;
  return bytes;
}

void TMySQLStatement::ReadValue(std::size_t column, std::string_view value) {
  TValue& cell = fCells[column];
  const TColumnForm& form = fForms[column];
  const auto* at = reinterpret_cast<const unsigned char*>(value.data());
  int64_t integer = 0;
  switch (form.Wire) {
    case TWireForm::Int8:
      integer = form.Unsigned ? int64_t{at[0]} : int64_t{static_cast<int8_t>(at[0])};
      break;
    case TWireForm::Int16:
      integer = form.Unsigned ? int64_t{Little<uint16_t>(at)} : int64_t{Little<int16_t>(at)};
      break;
    case TWireForm::Int32:
      integer = form.Unsigned ? int64_t{Little<uint32_t>(at)} : int64_t{Little<int32_t>(at)};
      break;
    case TWireForm::Int64:
      integer = Little<int64_t>(at);
      break;
    case TWireForm::Float: {
      const uint32_t bits = Little<uint32_t>(at);
      cell.Type = dvtFloat;
      std::memcpy(&cell.AsFloat, &bits, sizeof bits);
      return;
    }
    case TWireForm::Double: {
      const uint64_t bits = Little<uint64_t>(at);
      cell.Type = dvtDouble;
      std::memcpy(&cell.AsDouble, &bits, sizeof bits);
      return;
    }
    case TWireForm::Date:
    case TWireForm::DateTime: {
      // Year (2 bytes), month, day; then hour, minute, second; then the
      // microseconds (4 bytes). A zero date has no parts at all.
      unsigned char parts[11] = {};
      std::memcpy(parts, at, std::min(value.size(), sizeof parts));
      const auto year = static_cast<uint16_t>(Little<int16_t>(parts));
      if (form.Kind == TCellKind::Date) {
        cell.Type = dvtDate;
        cell.AsDate = TDateStamp{year, parts[2], parts[3]};
        return;
      }
      const auto microseconds = static_cast<unsigned long>(Little<int32_t>(parts + 7));
      cell.Type = dvtDateTime;
      cell.AsDateTime = TDateTimeStamp{
          year, parts[2], parts[3], parts[4], parts[5], parts[6], static_cast<uint16_t>(microseconds / 1000)};
      return;
    }
    case TWireForm::Time: {
      // Sign, days (4 bytes), hour, minute, second, microseconds (4 bytes);
      // the days count as hours, as the client library counts them.
      const std::size_t size = value.size();
      unsigned int hour = 0, minute = 0, second = 0;
      unsigned long microseconds = 0;
      if (size > 4) {
        const auto days = static_cast<unsigned int>(Little<int32_t>(at + 1));
        hour = at[5] + days * 24;
        minute = at[6];
        second = at[7];
      }
      if (size > 8) microseconds = static_cast<unsigned long>(Little<int32_t>(at + 8));
      cell.Type = dvtTime;
      cell.AsTime = TTimeStamp{static_cast<uint16_t>(hour), static_cast<uint16_t>(minute),
                               static_cast<uint16_t>(second), static_cast<uint16_t>(microseconds / 1000)};
      return;
    }
    case TWireForm::Bytes:
      switch (form.Kind) {
        case TCellKind::Bytes:
          fRows->SetBytes(cell, value);
          return;
        case TCellKind::Decimal: {
          const std::string text(value);
          int64_t amount = 0;
          const MYSQL_FIELD& field = fFields[column];
          if (IsDecimal(field) && field.decimals <= 4 && DecimalToCurrency(text, amount)) {
            cell.Type = dvtCurrency;
            cell.AsCurrency = amount;
          } else {
            cell.Type = dvtDouble;
            cell.AsDouble = std::strtod(text.c_str(), nullptr);
          }
          return;
        }
        default:
          fRows->SetText(cell, value);
          return;
      }
  }
  switch (form.Kind) {
    case TCellKind::Int16:
      cell.Type = dvtInt16;
      cell.AsInt16 = static_cast<int16_t>(integer);
      break;
    case TCellKind::Int32:
      cell.Type = dvtInt32;
      cell.AsInt32 = static_cast<int32_t>(integer);
      break;
    case TCellKind::UnsignedInt64:
      if (integer < 0) {
        cell.Type = dvtUInt64;
        cell.AsUInt64 = static_cast<uint64_t>(integer);
        break;
      }
      [[fallthrough]];
    default:
      cell.Type = dvtInt64;
      cell.AsInt64 = integer;
      break;
  }
}

}  // namespace

std::unique_ptr<TSqlStatement> PrepareMySQLStatement(MYSQL* connection, const std::string& text) {
  return std::make_unique<TMySQLStatement>(connection, text);
}

std::unique_ptr<TSqlStatement> PrepareMySQLCall(MYSQL* connection, const std::string& text, bool hasOutputs) {
  return std::make_unique<TMySQLStatement>(connection, text, true, hasOutputs);
}

}  // namespace kz
