// Prepared statements: every value goes to the server as a bound
// parameter, and a select's rows are buffered by the client and read into
// cells at once, as are the output parameters of a procedure call.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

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

// How a column's value is fetched into the client's buffer.
enum_field_types FetchType(uint16_t cellType) {
  switch (cellType) {
    case dvtInt16:
    case dvtInt32:
    case dvtInt64:
      return MYSQL_TYPE_LONGLONG;
    case dvtFloat:
      return MYSQL_TYPE_FLOAT;
    case dvtDate:
      return MYSQL_TYPE_DATE;
    case dvtTime:
      return MYSQL_TYPE_TIME;
    case dvtDateTime:
      return MYSQL_TYPE_DATETIME;
    case dvtBytes:
      return MYSQL_TYPE_BLOB;
    default:
      return MYSQL_TYPE_STRING;  // decimals too, exactly as the server writes them
  }
}

bool IsDecimal(const MYSQL_FIELD& field) {
  return field.type == MYSQL_TYPE_DECIMAL || field.type == MYSQL_TYPE_NEWDECIMAL;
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
  // The client's buffer of one result column, bound once per set of
  // columns. A value longer than Buffer flags Error, with its whole length
  // in Length, and is then read on its own (ColumnBytes).
  struct TOutput {
    TCellKind Kind = TCellKind::Text;
    std::vector<char> Buffer;
    long long Integer = 0;
    float Float = 0;
    double Double = 0;
    MYSQL_TIME Time{};
    unsigned long Length = 0;
    my_bool Null = 0;
    my_bool Error = 0;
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
  // the output buffers for them.
  void TakeColumns(MYSQL_RES* metadata);
  void MakeOutputs();
  static TCellKind CellKind(const MYSQL_FIELD& field, uint16_t cellType);
  // Every row of the current result set into `rows`.
  void ReadResultSet(TRowSet& rows);
  void ReadCallResults(TRowSet& rows);
  void ReadRow(TRowSet& rows);
  // The bytes of text or binary column `column` in the current row; a value
  // longer than its buffer is read again whole into fWholeValue.
  std::string_view ColumnBytes(std::size_t column) {
    const TOutput& output = fOutputs[column];
    if (output.Error) return WholeValue(column);
    return {output.Buffer.data(), std::min<std::size_t>(output.Length, output.Buffer.size())};
  }
  std::string_view WholeValue(std::size_t column);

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
  std::vector<TOutput> fOutputs;  // never resized while bound: the binds point into it
  std::vector<MYSQL_BIND> fOutputBinds;
  std::vector<char> fWholeValue;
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
  for (const MYSQL_FIELD& field : fFields) fColumns.push_back(TColumn{field.name, ColumnType(field)});
  MakeOutputs();
}

TMySQLStatement::TCellKind TMySQLStatement::CellKind(const MYSQL_FIELD& field, uint16_t cellType) {
  switch (cellType) {
    case dvtInt16:
      return TCellKind::Int16;
    case dvtInt32:
      return TCellKind::Int32;
    case dvtInt64:
      return IsUnsigned(field) ? TCellKind::UnsignedInt64 : TCellKind::Int64;
    case dvtFloat:
      return TCellKind::Float;
    case dvtDouble:
      return field.type == MYSQL_TYPE_DOUBLE ? TCellKind::Double : TCellKind::Decimal;
    case dvtDate:
      return TCellKind::Date;
    case dvtTime:
      return TCellKind::Time;
    case dvtDateTime:
      return TCellKind::DateTime;
    case dvtBytes:
      return TCellKind::Bytes;
    default:
      return TCellKind::Text;
  }
}

void TMySQLStatement::MakeOutputs() {
  // Most texts fit the buffer their column's declared length asks for;
  // columns of larger declared length (TEXT, BLOB, JSON...) share the rest
  // through fWholeValue.
  constexpr unsigned long kLargestBuffer = 4096;
  fOutputs.assign(fFields.size(), TOutput{});
  fOutputBinds.assign(fFields.size(), MYSQL_BIND{});
  for (std::size_t i = 0; i < fFields.size(); ++i) {
    TOutput& output = fOutputs[i];
    MYSQL_BIND& bind = fOutputBinds[i];
    const MYSQL_FIELD& field = fFields[i];
    output.Kind = CellKind(field, fColumns[i].Type);
    bind.buffer_type = field.type == MYSQL_TYPE_DOUBLE ? MYSQL_TYPE_DOUBLE : FetchType(fColumns[i].Type);
    bind.is_null = &output.Null;
    bind.error = &output.Error;
    bind.length = &output.Length;
    switch (bind.buffer_type) {
      case MYSQL_TYPE_LONGLONG:
        bind.buffer = &output.Integer;
        bind.is_unsigned = IsUnsigned(field);
        break;
      case MYSQL_TYPE_FLOAT:
        bind.buffer = &output.Float;
        break;
      case MYSQL_TYPE_DOUBLE:
        bind.buffer = &output.Double;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_DATETIME:
        bind.buffer = &output.Time;
        break;
      default:
        // One byte more for the zero the client writes after a text.
        output.Buffer.resize(std::clamp<unsigned long>(field.length, 1, kLargestBuffer) + 1);
        bind.buffer = output.Buffer.data();
        bind.buffer_length = static_cast<unsigned long>(output.Buffer.size());
        break;
    }
  }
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
  if (mysql_stmt_store_result(fStatement) != 0) Raise();
  rows.Reserve(static_cast<std::size_t>(mysql_stmt_num_rows(fStatement)));
  if (!fOutputBinds.empty() && mysql_stmt_bind_result(fStatement, fOutputBinds.data())) Raise();
  for (;;) {
    const int fetched = mysql_stmt_fetch(fStatement);
    if (fetched == MYSQL_NO_DATA) break;
    if (fetched == 1) Raise();
    // MYSQL_DATA_TRUNCATED: a value longer than its buffer, read whole by
    // ColumnBytes.
    ReadRow(rows);
  }
  mysql_stmt_free_result(fStatement);
}

std::string_view TMySQLStatement::WholeValue(std::size_t column) {
  const TOutput& output = fOutputs[column];
  fWholeValue.resize(std::max<std::size_t>(output.Length, 1));
  unsigned long length = 0;
  my_bool null = 0, error = 0;
  MYSQL_BIND whole{};
  whole.buffer_type = fOutputBinds[column].buffer_type;
  whole.buffer = fWholeValue.data();
  whole.buffer_length = static_cast<unsigned long>(fWholeValue.size());
  whole.length = &length;
  whole.is_null = &null;
  whole.error = &error;
  if (mysql_stmt_fetch_column(fStatement, &whole, static_cast<unsigned int>(column), 0) != 0) Raise();
  return {fWholeValue.data(), std::min<std::size_t>(length, fWholeValue.size())};
}

void TMySQLStatement::ReadRow(TRowSet& rows) {
  TValue* cells = rows.AddRow();  // all dvtNull
  for (std::size_t i = 0; i < fOutputs.size(); ++i) {
    const TOutput& output = fOutputs[i];
    if (output.Null) continue;
    TValue& cell = cells[i];
    switch (output.Kind) {
      case TCellKind::Int16:
        cell.Type = dvtInt16;
        cell.AsInt16 = static_cast<int16_t>(output.Integer);
        break;
      case TCellKind::Int32:
        cell.Type = dvtInt32;
        cell.AsInt32 = static_cast<int32_t>(output.Integer);
        break;
      case TCellKind::UnsignedInt64:
        if (output.Integer < 0) {
          cell.Type = dvtUInt64;
          cell.AsUInt64 = static_cast<uint64_t>(output.Integer);
          break;
        }
        [[fallthrough]];
      case TCellKind::Int64:
        cell.Type = dvtInt64;
        cell.AsInt64 = output.Integer;
        break;
      case TCellKind::Float:
        cell.Type = dvtFloat;
        cell.AsFloat = output.Float;
        break;
      case TCellKind::Double:
        cell.Type = dvtDouble;
        cell.AsDouble = output.Double;
        break;
      case TCellKind::Decimal: {
        const MYSQL_FIELD& field = fFields[i];
        const std::string text(ColumnBytes(i));
        int64_t amount = 0;
        if (IsDecimal(field) && field.decimals <= 4 && DecimalToCurrency(text, amount)) {
          cell.Type = dvtCurrency;
          cell.AsCurrency = amount;
        } else {
          cell.Type = dvtDouble;
          cell.AsDouble = std::strtod(text.c_str(), nullptr);
        }
        break;
      }
      case TCellKind::Date:
        cell.Type = dvtDate;
        cell.AsDate = TDateStamp{static_cast<uint16_t>(output.Time.year), static_cast<uint16_t>(output.Time.month),
                                 static_cast<uint16_t>(output.Time.day)};
        break;
      case TCellKind::Time:
        cell.Type = dvtTime;
        cell.AsTime = TTimeStamp{static_cast<uint16_t>(output.Time.hour), static_cast<uint16_t>(output.Time.minute),
                                 static_cast<uint16_t>(output.Time.second),
                                 static_cast<uint16_t>(output.Time.second_part / 1000)};
        break;
      case TCellKind::DateTime: {
        const MYSQL_TIME& t = output.Time;
        cell.Type = dvtDateTime;
        cell.AsDateTime = TDateTimeStamp{static_cast<uint16_t>(t.year),   static_cast<uint16_t>(t.month),
                                         static_cast<uint16_t>(t.day),    static_cast<uint16_t>(t.hour),
                                         static_cast<uint16_t>(t.minute), static_cast<uint16_t>(t.second),
                                         static_cast<uint16_t>(t.second_part / 1000)};
        break;
      }
      case TCellKind::Text:
        rows.SetText(cell, ColumnBytes(i));
        break;
      case TCellKind::Bytes:
        rows.SetBytes(cell, ColumnBytes(i));
        break;
    }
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
