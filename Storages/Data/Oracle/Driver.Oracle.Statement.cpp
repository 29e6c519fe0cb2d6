// Statements on a transaction's pooled session: binding of the caller's
// parameters to ODPI-C variables, result columns and rows, procedure outputs
// and sequence values.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Common.DateUtils.h"
#include "Common.Text.h"
#include "Driver.Oracle.h"

namespace kz {

namespace {

using namespace odpi;

// How one value type is bound.
struct TBindType {
  // The type the database sees for the bind.
  dpiOracleTypeNum OracleType;
  // Decides which member of dpiData's value union is filled or read; it has to agree with the
  // switch in BindParameters.
  dpiNativeTypeNum NativeType;
};

// Chooses the bind types by value type alone. Nulls carry no type of their own and are bound as
// VARCHAR; a type not listed throws EDriverError before anything is executed.
TBindType BindTypeOf(uint16_t valueType) {
  switch (valueType) {
    case dvtNull:
    case dvtUnknown:
    case dvtAnsiString:
    case dvtWideString:
      return {DPI_ORACLE_TYPE_VARCHAR, DPI_NATIVE_TYPE_BYTES};
    // The 8-bit and 16-bit unsigned types fit into a signed 64-bit integer without loss, so they
    // share this case.
    case dvtInt8:
    case dvtInt16:
    case dvtInt32:
    case dvtInt64:
    case dvtUInt8:
    case dvtUInt16:
      return {DPI_ORACLE_TYPE_NATIVE_INT, DPI_NATIVE_TYPE_INT64};
    case dvtUInt32:
    case dvtUInt64:
      return {DPI_ORACLE_TYPE_NATIVE_UINT, DPI_NATIVE_TYPE_UINT64};
    case dvtCurrency:
    case dvtDouble:
      return {DPI_ORACLE_TYPE_NATIVE_DOUBLE, DPI_NATIVE_TYPE_DOUBLE};
    case dvtBoolean:
      return {DPI_ORACLE_TYPE_BOOLEAN, DPI_NATIVE_TYPE_BOOLEAN};
    case dvtFloat:
      return {DPI_ORACLE_TYPE_NATIVE_FLOAT, DPI_NATIVE_TYPE_FLOAT};
    case dvtDate:
    case dvtTime:
    case dvtDateTime:
      return {DPI_ORACLE_TYPE_TIMESTAMP, DPI_NATIVE_TYPE_TIMESTAMP};
    case dvtBytes:
      return {DPI_ORACLE_TYPE_BLOB, DPI_NATIVE_TYPE_LOB};
    default:
      throw EDriverError("Not supported variant type");
  }
}

// Gives the type announced for a column before any row is read. The cells get theirs from the
// native type actually fetched, so a NUMBER column announced as dvtDouble can deliver dvtInt64
// cells.
uint16_t ColumnValueType(dpiOracleTypeNum oracleType) {
  switch (oracleType) {
    case DPI_ORACLE_TYPE_VARCHAR:
    case DPI_ORACLE_TYPE_NVARCHAR:
    case DPI_ORACLE_TYPE_CHAR:
    case DPI_ORACLE_TYPE_NCHAR:
    case DPI_ORACLE_TYPE_ROWID:
    case DPI_ORACLE_TYPE_RAW:
    case DPI_ORACLE_TYPE_CLOB:
    case DPI_ORACLE_TYPE_LONG_VARCHAR:
    case DPI_ORACLE_TYPE_LONG_RAW:
      return dvtAnsiString;
    case DPI_ORACLE_TYPE_NATIVE_FLOAT:
      return dvtFloat;
    case DPI_ORACLE_TYPE_NATIVE_DOUBLE:
    case DPI_ORACLE_TYPE_NUMBER:
    case DPI_ORACLE_TYPE_INTERVAL_DS:
    case DPI_ORACLE_TYPE_INTERVAL_YM:
      return dvtDouble;
    case DPI_ORACLE_TYPE_NATIVE_INT:
      return dvtInt64;
    case DPI_ORACLE_TYPE_DATE:
      return dvtDate;
    case DPI_ORACLE_TYPE_TIMESTAMP:
    case DPI_ORACLE_TYPE_TIMESTAMP_TZ:
    case DPI_ORACLE_TYPE_TIMESTAMP_LTZ:
      return dvtDateTime;
    case DPI_ORACLE_TYPE_NCLOB:
      return dvtWideString;
    case DPI_ORACLE_TYPE_BLOB:
    case DPI_ORACLE_TYPE_BFILE:
      return dvtBytes;
    case DPI_ORACLE_TYPE_BOOLEAN:
      return dvtBoolean;
    case DPI_ORACLE_TYPE_NATIVE_UINT:
      return dvtUInt64;
    default:
      return dvtUnknown;
  }
}

// Intervals travel as durations in days.
double IntervalDays(const dpiIntervalDS& interval) {
  // Each part is divided by its number per day, and fseconds are nanoseconds: 1 day 12 hours gives
  // 1 + 12 / 24 = 1.5.
  return interval.days + interval.hours / 24.0 + interval.minutes / 1440.0 + interval.seconds / 86400.0 +
         interval.fseconds / 86400e9;
}
double IntervalDays(const dpiIntervalYM& interval) {
  // Months have no fixed length, so an average of 365.25 / 12 = 30.4375 days is used: 1 year 2
  // months is 14 months, or 426.125 days.
  return (static_cast<double>(interval.years) * 12 + interval.months) * 365.25 / 12;
}

// Only narrows and copies the parts, without checking them. Milliseconds become nanoseconds: 250
// is stored as 250000000.
dpiTimestamp TimestampOf(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
  dpiTimestamp stamp{};
  stamp.year = static_cast<int16_t>(year);
  stamp.month = static_cast<uint8_t>(month);
  stamp.day = static_cast<uint8_t>(day);
  stamp.hour = static_cast<uint8_t>(hour);
  stamp.minute = static_cast<uint8_t>(minute);
  stamp.second = static_cast<uint8_t>(second);
  stamp.fsecond = static_cast<uint32_t>(milliseconds) * 1000000u;
  return stamp;
}

// The stamp as a date-time value taken apart again, so that what is bound
// is a moment the server's own conversions agree on.
dpiTimestamp TimestampOf(const TDateTimeStamp& stamp) {
  const TDateTimeParts parts{stamp.Year,   stamp.Month,  stamp.Day,         stamp.Hour,
                             stamp.Minute, stamp.Second, stamp.Milliseconds};
  TDateTime value = 0;
  // Parts that form no valid moment end in an exception that quotes them, so the statement is not
  // executed with a changed value.
  if (!TryEncodeDateTime(parts, value)) {
    char text[80];
    std::snprintf(text, sizeof text, "Invalid date-time parameter value %04u-%02u-%02u %02u:%02u:%02u.%03u",
                  unsigned{stamp.Year}, unsigned{stamp.Month}, unsigned{stamp.Day}, unsigned{stamp.Hour},
                  unsigned{stamp.Minute}, unsigned{stamp.Second}, unsigned{stamp.Milliseconds});
    throw EDriverError(text);
  }
  const TDateTimeParts normal = DecodeDateTime(value);
  return TimestampOf(normal.Year, normal.Month, normal.Day, normal.Hour, normal.Minute, normal.Second,
                     normal.Millisecond);
}

void SetDateTime(TValue& cell, const dpiTimestamp& stamp) {
  cell.Type = dvtDateTime;
  // Nanoseconds are cut, not rounded, to milliseconds: 123456789 becomes 123. A time zone offset
  // in the stamp is not carried over.
  cell.AsDateTime = {static_cast<uint16_t>(stamp.year),
                     stamp.month,
                     stamp.day,
                     stamp.hour,
                     stamp.minute,
                     stamp.second,
                     static_cast<uint16_t>(stamp.fsecond / 1000000u)};
}

void SetDouble(TValue& cell, double value) {
  cell.Type = dvtDouble;
  cell.AsDouble = value;
}

// The value kinds a row cell and a procedure output share; false for LOBs
// and BYTES, which the callers place themselves.
bool SetScalar(TValue& cell, dpiNativeTypeNum nativeType, const dpiData& data) {
  // The caller has to test isNull first, because the value union is read here without looking at
  // that flag.
  switch (nativeType) {
    case DPI_NATIVE_TYPE_INT64:
      cell.Type = dvtInt64;
      cell.AsInt64 = data.value.asInt64;
      return true;
    case DPI_NATIVE_TYPE_UINT64:
      cell.Type = dvtUInt64;
      cell.AsUInt64 = data.value.asUint64;
      return true;
    case DPI_NATIVE_TYPE_FLOAT:
      cell.Type = dvtFloat;
      cell.AsFloat = data.value.asFloat;
      return true;
    case DPI_NATIVE_TYPE_DOUBLE:
      SetDouble(cell, data.value.asDouble);
      return true;
    case DPI_NATIVE_TYPE_TIMESTAMP:
      SetDateTime(cell, data.value.asTimestamp);
      return true;
    case DPI_NATIVE_TYPE_INTERVAL_DS:
      SetDouble(cell, IntervalDays(data.value.asIntervalDS));
      return true;
    case DPI_NATIVE_TYPE_INTERVAL_YM:
      SetDouble(cell, IntervalDays(data.value.asIntervalYM));
      return true;
    case DPI_NATIVE_TYPE_BOOLEAN:
      cell.Type = dvtBoolean;
      // True is stored with all 16 bits set, so test the cell for nonzero rather than for 1.
      cell.AsBool = data.value.asBoolean ? 0xFFFF : 0;
      return true;
    case DPI_NATIVE_TYPE_BYTES:
    case DPI_NATIVE_TYPE_LOB:
      return false;
    default:
      // A native type without a case becomes a null cell and counts as handled.
      cell.Type = dvtNull;
      return true;
  }
}

// Stores the pointer and the length without copying, so the memory must stay valid for as long as
// the cell is used. Any type other than dvtBytes goes into the AsAnsiString member.
void SetBytes(TValue& cell, uint16_t type, const char* data, uint32_t size) {
  cell.Type = type;
  if (type == dvtBytes)
    cell.AsBytes = {size, data};
  else
    cell.AsAnsiString = {size, data};
}

// A LOB's whole content into the query's block `index`: dvtBytes, or
// dvtUnknown when the LOB cannot be read.
void ReadLob(TOraQuery& query, std::size_t index, dpiLob* lob, TValue& cell) {
  const TOdpiApi& api = query.Driver.Api();
  uint64_t size = 0;
  uint64_t bufferSize = 0;
  // Set before the first call, so that each early return below reports the LOB as unreadable.
  cell.Type = dvtUnknown;
  // dpiLob_getSize counts characters for a character LOB, so dpiLob_getBufferSize turns that into
  // the bytes to allocate. More than UINT32_MAX bytes is refused because the size in the cell has
  // 32 bits.
  if (!lob || api.dpiLob_getSize(lob, &size) != DPI_SUCCESS ||
      api.dpiLob_getBufferSize(lob, size, &bufferSize) != DPI_SUCCESS || bufferSize > UINT32_MAX)
    return;
  char* block = query.AllocRecordBuffer(index, static_cast<std::size_t>(bufferSize));
  // Goes in as the capacity of the block and comes back as the number of bytes read.
  uint64_t read = bufferSize;
  // LOB offsets start at 1. An empty LOB skips the read and ends as dvtBytes with size 0, which
  // keeps it apart from NULL.
  if (size > 0 && api.dpiLob_readBytes(lob, 1, size, block, &read) != DPI_SUCCESS) return;
  SetBytes(cell, dvtBytes, block, static_cast<uint32_t>(size > 0 ? std::min(read, bufferSize) : 0));
}

// Keeps a name to ASCII letters, digits and underscores, so that after its colon it cannot end the
// placeholder and add SQL text. The empty name is refused.
bool IsParameterName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// TOraQuery

TOraQuery::~TOraQuery() {
  // The variables are released before the statement they were bound to. Both releases go through
  // Driver, which therefore has to be alive still.
  ClearRecordBuffers();
  ReleaseVariables();
  if (Stmt) Driver.Api().dpiStmt_release(Stmt);
}

// Each index owns one block, and a second call for the same index frees the first, so pointers to
// it become invalid. Growing the list moves only the owning pointers; the blocks of other indexes
// stay where they are.
char* TOraQuery::AllocRecordBuffer(std::size_t index, std::size_t size) {
  if (index >= Buffers.size()) Buffers.resize(index + 1);
  // One byte at least, so that an empty LOB still has an address.
  Buffers[index] = std::make_unique<char[]>(std::max<std::size_t>(size, 1));
  return Buffers[index].get();
}

void TOraQuery::ClearRecordBuffers() noexcept {
  // Frees the blocks but keeps the slots, so the next row can use the same indexes.
  for (std::unique_ptr<char[]>& block : Buffers) block.reset();
}

void TOraQuery::ReleaseVariables() noexcept {
  for (TOraQueryParameter& parameter : Parameters) {
    if (parameter.Var) Driver.Api().dpiVar_release(parameter.Var);
    // Clearing both pointers makes a second call harmless, which the destructor relies on. Data
    // belongs to the variable and is dead once that is released.
    parameter.Var = nullptr;
    parameter.Data = nullptr;
  }
}

// Delivers one row per call. The caller provides a cell for each column and learns from `fetched`
// the row count of the whole result, not the number of rows read by this call.
void TOraQuery::Read(TValue* cells, int32_t* fetched) {
  if (fetched) *fetched = static_cast<int32_t>(RecordsCount);
  if (!Stmt || !StmtInfo.isQuery || !cells) return;
  const TOdpiApi& api = Driver.Api();
  int found = 0;
  uint32_t bufferRowIndex = 0;
  if (api.dpiStmt_fetch(Stmt, &found, &bufferRowIndex) != DPI_SUCCESS) {
    // The caller reads as many rows as it was promised; a row that cannot
    // be fetched must not pass for one of NULLs.
    for (std::size_t i = 0; i < FieldPtrs.size(); ++i) cells[i] = TValue{dvtUnknown, {}};
    return;
  }
  // After the last row the cells are left as they were, so the caller has to stop by the row
  // count.
  if (!found) return;
  // Ends the life of the previous row's LOB contents; a caller that needs them longer must copy
  // them before reading on.
  ClearRecordBuffers();
  for (std::size_t i = 0; i < FieldPtrs.size(); ++i) {
    TValue& cell = cells[i];
    // A column whose value cannot be fetched keeps dvtUnknown, while the remaining columns are
    // still read.
    cell = TValue{dvtUnknown, {}};
    dpiNativeTypeNum nativeType = 0;
    dpiData* data = nullptr;
    if (api.dpiStmt_getQueryValue(Stmt, static_cast<uint32_t>(i + 1), &nativeType, &data) != DPI_SUCCESS || !data)
      continue;
    if (data->isNull) {
      cell.Type = dvtNull;
    } else if (nativeType == DPI_NATIVE_TYPE_BYTES) {
      // Points into the client's fetch buffer without a copy, so the text has to be used before
      // the next Read.
      SetBytes(cell, FieldPtrs[i].Type == dvtBytes ? dvtBytes : dvtAnsiString, data->value.asBytes.ptr,
               data->value.asBytes.length);
    } else if (nativeType == DPI_NATIVE_TYPE_LOB) {
      ReadLob(*this, i, data->value.asLOB, cell);
    } else {
      SetScalar(cell, nativeType, *data);
    }
  }
}

// TOracleTransaction

namespace {

// Binds every parameter to `query`'s statement. A variable the client
// cannot create leaves its parameter unbound: the execution then fails with
// the database's own message.
void BindParameters(TOraQuery& query, dpiConn* connection, const TDriverParameter* parameters, int32_t count) {
  const TOdpiApi& api = query.Driver.Api();
  for (int32_t i = 0; parameters && i < count; ++i) {
    const TValue& value = parameters[i].Value;
    // The entry is added before the variable is created, so Parameters has one for each of the
    // caller's parameters, in the same order. Var stays null when the creation fails.
    TOraQueryParameter& parameter = query.Parameters.emplace_back();
    parameter.Name = WideToUtf8(parameters[i].Name);
    // Throws for an unsupported type; the query then goes out of scope in the caller and releases
    // what was bound so far.
    const TBindType type = BindTypeOf(value.Type);
    // Holds the converted text until dpiVar_setFromBytes has copied it further down, so it has to
    // live outside the branch that fills it.
    std::string text;
    uint32_t size = 0;
    bool sizeIsBytes = false;
    if (value.Type == dvtAnsiString) {
      size = value.AsAnsiString.Size;
      sizeIsBytes = true;
    } else if (value.Type == dvtWideString) {
      if (value.AsWideString.Data)
        text = Utf16ToUtf8(std::u16string_view(value.AsWideString.Data, value.AsWideString.Size));
      // Measured after the conversion, because UTF-8 can need more bytes than there were UTF-16
      // units: "é" is one unit but two bytes.
      size = static_cast<uint32_t>(text.size());
      sizeIsBytes = true;
    } else if (value.Type == dvtBytes) {
      sizeIsBytes = true;
    }
    dpiVar* var = nullptr;
    dpiData* data = nullptr;
    // One array element is enough for a single value. The size matters for the text binds only; a
    // BLOB variable brings its own LOB, whose content is written below.
    if (api.dpiConn_newVar(connection, type.OracleType, type.NativeType, 1, size, sizeIsBytes ? 1 : 0, 0, nullptr, &var,
                           &data) != DPI_SUCCESS)
      continue;
    parameter.OracleType = type.OracleType;
    parameter.NativeType = type.NativeType;
    parameter.Var = var;
    parameter.Data = data;
    data->isNull = 0;
    bool set = true;
    switch (value.Type) {
      case dvtNull:
      case dvtUnknown:
        data->isNull = 1;
        break;
      case dvtInt8:
        data->value.asInt64 = value.AsInt8;
        break;
      case dvtInt16:
        data->value.asInt64 = value.AsInt16;
        break;
      case dvtInt32:
        data->value.asInt64 = value.AsInt32;
        break;
      case dvtInt64:
        data->value.asInt64 = value.AsInt64;
        break;
      case dvtUInt8:
        data->value.asInt64 = value.AsUInt8;
        break;
      case dvtUInt16:
        data->value.asInt64 = value.AsUInt16;
        break;
      case dvtUInt32:
        data->value.asUint64 = value.AsUInt32;
        break;
      case dvtUInt64:
        data->value.asUint64 = value.AsUInt64;
        break;
      case dvtCurrency:
        // A currency value is an integer scaled by 10000: 12345 is bound as 1.2345. The division
        // is done in double, so very large amounts can lose their last digits.
        data->value.asDouble = static_cast<double>(value.AsCurrency) / 10000;
        break;
      case dvtBoolean:
        data->value.asBoolean = value.AsBool ? -1 : 0;
        break;
      case dvtFloat:
        data->value.asFloat = value.AsFloat;
        break;
      case dvtDouble:
        data->value.asDouble = value.AsDouble;
        break;
      case dvtDate:
        // A date is bound as a timestamp at midnight, and unlike dvtDateTime it does not pass
        // through the encode check.
        data->value.asTimestamp = TimestampOf(value.AsDate.Year, value.AsDate.Month, value.AsDate.Day, 0, 0, 0, 0);
        break;
      case dvtTime:
        data->value.asTimestamp = TimestampOf(0, 0, 0, value.AsTime.Hour, value.AsTime.Minute, value.AsTime.Second,
                                              value.AsTime.Milliseconds);
        break;
      case dvtDateTime:
        data->value.asTimestamp = TimestampOf(value.AsDateTime);
        break;
      case dvtAnsiString:
        set = api.dpiVar_setFromBytes(var, 0, value.AsAnsiString.Data, value.AsAnsiString.Size) == DPI_SUCCESS;
        break;
      case dvtWideString:
        set = api.dpiVar_setFromBytes(var, 0, text.data(), static_cast<uint32_t>(text.size())) == DPI_SUCCESS;
        break;
      case dvtBytes:
        // dpiConn_newVar has already created the LOB for this variable, so only its content is
        // set.
        set = api.dpiLob_setFromBytes(data->value.asLOB, static_cast<const char*>(value.AsBytes.Data),
                                      value.AsBytes.Size) == DPI_SUCCESS;
        break;
      default:
        break;
    }
    // Bound anyway, the variable would send NULL or a partial value in the
    // caller's name.
    if (!set) throw EDriverError(query.Driver.LastError());
    // The statement takes its own reference to the variable; the one in `parameter` is still ours
    // and is dropped by ReleaseVariables.
    api.dpiStmt_bindByName(query.Stmt, parameter.Name.data(), static_cast<uint32_t>(parameter.Name.size()), var);
  }
}

// False without a session. The failed acquisition's text then stays: it
// says more than anything said here.
bool HasSession(TOracleTransaction& transaction) {
  if (transaction.Connection()) {
    // Clears what an earlier statement left, so that a later HasError speaks of this statement
    // only.
    transaction.ClearError();
    return true;
  }
  if (!transaction.HasError()) transaction.SetError("No Oracle session to run the statement on");
  return false;
}

// A failed call's result: nil, and the transaction's text for the caller.
std::unique_ptr<TOraQuery> Failed(const TOracleTransaction& transaction, TDriverResult* info) {
  // The field list is reset as well, since the query it might point into is destroyed when the
  // caller returns this null.
  if (info) {
    info->FieldCount = 0;
    info->Fields = nullptr;
    info->Fetched = 0;
    info->Error = transaction.ErrorText();
  }
  return nullptr;
}

// `text` prepared on the transaction's session into `query`, with the
// statement information when `describe` is set; false after a failure,
// whose text the transaction then has.
bool Prepare(TOracleTransaction& transaction, TOraQuery& query, const std::string& text, bool scrollable,
             bool describe) {
  const TOdpiApi& api = query.Driver.Api();
  // The exchange empties Stmt before the new prepare, so a failure there cannot leave a released
  // handle for the destructor to release again.
  if (query.Stmt) api.dpiStmt_release(std::exchange(query.Stmt, nullptr));
  dpiStmt* stmt = nullptr;
  if (api.dpiConn_prepareStmt(transaction.Connection(), scrollable ? 1 : 0, text.data(),
                              static_cast<uint32_t>(text.size()), nullptr, 0, &stmt) != DPI_SUCCESS) {
    transaction.TakeLastError();
    return false;
  }
  // Handed to the query before dpiStmt_getInfo is tried, so the destructor releases it if that
  // fails.
  query.Stmt = stmt;
  if (describe && api.dpiStmt_getInfo(stmt, &query.StmtInfo) != DPI_SUCCESS) {
    transaction.TakeLastError();
    return false;
  }
  return true;
}

bool Execute(TOracleTransaction& transaction, TOraQuery& query, dpiExecMode mode, uint32_t& columns) {
  columns = 0;
  if (query.Driver.Api().dpiStmt_execute(query.Stmt, mode, &columns) == DPI_SUCCESS) return true;
  transaction.TakeLastError();
  return false;
}

}  // namespace

// Prepares, binds, executes, counts the rows and describes the columns, in that order. Any failure
// that sets the transaction's error yields null through Failed, while bad parameter values are
// thrown as EDriverError.
std::unique_ptr<TOraQuery> TOracleTransaction::ExecuteSQL(PWideChar sql, TDriverParameter* parameters, int32_t count,
                                                          TDriverResult* info) {
  if (!HasSession(*this)) return Failed(*this, info);
  const TOdpiApi& api = fDriver.Api();
  const std::string text = WideToUtf8(sql);
  // Only a first guess from the leading six characters, in any case; it saves a second prepare for
  // the common query.
  const bool scrollable = text.size() >= 6 && SameText(std::string_view(text).substr(0, 6), "select");
  auto query = std::make_unique<TOraQuery>(fDriver);
  if (!Prepare(*this, *query, text, scrollable, true)) return Failed(*this, info);
  // Only a scrollable cursor tells its row count before the rows are read
  // ("with ...", a leading blank or comment).
  if (query->StmtInfo.isQuery && !scrollable && !Prepare(*this, *query, text, true, true)) return Failed(*this, info);
  BindParameters(*query, fConnection, parameters, count);
  uint32_t columns = 0;
  if (!Execute(*this, *query, DPI_MODE_EXEC_DEFAULT, columns)) return Failed(*this, info);

  dpiStmt* stmt = query->Stmt;
  if (query->StmtInfo.isQuery) {
    dpiDataBuffer position{};
    uint32_t positionLength = sizeof position;
    // The position of the last row is the row count: with five rows it reads 5. The cursor must
    // then go back to the first row, or Read would start at the end.
    if (api.dpiStmt_scroll(stmt, DPI_MODE_FETCH_LAST, 0, 0) != DPI_SUCCESS ||
        api.dpiStmt_getOciAttr(stmt, DPI_OCI_ATTR_CURRENT_POSITION, &position, &positionLength) != DPI_SUCCESS ||
        api.dpiStmt_scroll(stmt, DPI_MODE_FETCH_FIRST, 0, 0) != DPI_SUCCESS) {
      TakeLastError();
      return Failed(*this, info);
    }
    query->RecordsCount = position.asUint32;
  }
  query->Buffers.resize(columns);
  query->Fields.reserve(columns);
  for (uint32_t i = 1; i <= columns; ++i) {
    dpiQueryInfo column{};
    if (api.dpiStmt_getQueryInfo(stmt, i, &column) != DPI_SUCCESS) {
      TakeLastError();
      return Failed(*this, info);
    }
    query->Fields.push_back(Utf8ToUtf16(std::string_view(column.name ? column.name : "", column.nameLength)));
    query->FieldPtrs.push_back(TFieldInfo{nullptr, ColumnValueType(column.typeInfo.oracleTypeNum)});
  }
  // The name pointers are taken once Fields is complete: a string that moved while the list grew
  // could leave a pointer to its old characters.
  for (std::size_t i = 0; i < query->Fields.size(); ++i) query->FieldPtrs[i].Name = query->Fields[i].c_str();
  query->ReleaseVariables();
  if (HasError()) return Failed(*this, info);
  if (info) {
    info->FieldCount = static_cast<int32_t>(columns);
    // Points into the returned query, so the caller may use the field list only while it keeps
    // that query.
    info->Fields = columns ? query->FieldPtrs.data() : nullptr;
    info->Fetched = static_cast<int32_t>(query->RecordsCount);
  }
  return query;
}

// Returns nothing, so a failure shows only in the transaction's error. The statement and its
// variables are released on return.
void TOracleTransaction::ExecuteDDL(PWideChar sql, TDriverParameter* parameters, int32_t count) {
  if (!HasSession(*this)) return;
  TOraQuery query(fDriver);
  if (!Prepare(*this, query, WideToUtf8(sql), false, false)) return;
  BindParameters(query, fConnection, parameters, count);
  uint32_t columns = 0;
  // The commit covers the whole session transaction, so earlier uncommitted changes on this
  // session are committed too.
  Execute(*this, query, DPI_MODE_EXEC_COMMIT_ON_SUCCESS, columns);
}

std::unique_ptr<TOraQuery> TOracleTransaction::ExecuteProcedure(PWideChar name, TDriverParameter* parameters,
                                                                int32_t count, TDriverResult* info) {
  // A missing array or a negative count means a call without parameters, so the loops below need
  // no further null test.
  if (!parameters || count < 0) count = 0;
  if (!HasSession(*this)) return Failed(*this, info);
  // The names are written into the call's text, so they are held to plain
  // names before anything reaches the database.
  const std::string procedure = WideToUtf8(name);
  if (!IsOracleProcedureName(procedure)) {
    SetError("Invalid stored procedure name \"" + procedure + "\"");
    return Failed(*this, info);
  }
  const std::string& user = fDriver.UserName();
  if (!IsOracleProcedureName(user)) {
    SetError("Invalid user name \"" + user + "\" for a stored procedure call");
    return Failed(*this, info);
  }
  // User SHOP, procedure PAY and parameters ID and TOTAL give "begin SHOP.PAY(:ID, :TOTAL); end;".
  // The arguments are passed by position, so the caller's order has to match the procedure's
  // declaration; the names only link placeholders to binds.
  std::string text = "begin " + user + "." + procedure + "(";
  for (int32_t i = 0; i < count; ++i) {
    const std::string parameter = WideToUtf8(parameters[i].Name);
    if (!IsParameterName(parameter)) {
      SetError("Invalid parameter name \"" + parameter + "\"");
      return Failed(*this, info);
    }
    text += (i == 0 ? ":" : ", :") + parameter;
  }
  text += "); end;";

  auto query = std::make_unique<TOraQuery>(fDriver);
  if (!Prepare(*this, *query, text, false, true)) return Failed(*this, info);
  BindParameters(*query, fConnection, parameters, count);
  uint32_t columns = 0;
  if (!Execute(*this, *query, DPI_MODE_EXEC_DEFAULT, columns)) return Failed(*this, info);

  // Outputs that point into memory do so into this handle's blocks, which
  // live until the handle is freed, whatever becomes of the variables.
  query->Buffers.resize(static_cast<std::size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    TDriverParameter& target = parameters[i];
    if (target.Kind == dpkInput) continue;
    const std::string targetName = WideToUtf8(target.Name);
    const TOraQueryParameter* bound = nullptr;
    // Finds the bound parameter by its converted name; if two share a name, the first one is used
    // for both.
    for (const TOraQueryParameter& parameter : query->Parameters)
      if (parameter.Name == targetName) {
        bound = &parameter;
        break;
      }
    TValue& value = target.Value;
    // The input value is overwritten here, so an output that is NULL or was not bound comes back
    // as dvtNull rather than as what the caller sent.
    value = TValue{dvtNull, {}};
    if (!bound || !bound->Var || !bound->Data || bound->Data->isNull) continue;
    const dpiData& data = *bound->Data;
    const auto index = static_cast<std::size_t>(i);
    if (bound->NativeType == DPI_NATIVE_TYPE_BYTES) {
      const uint32_t size = data.value.asBytes.length;
      char* block = query->AllocRecordBuffer(index, size);
      // Copied because ReleaseVariables below frees the memory the variable points to. The result
      // is typed dvtAnsiString even if the parameter went in as wide text.
      if (size > 0) std::memcpy(block, data.value.asBytes.ptr, size);
      SetBytes(value, dvtAnsiString, block, size);
    } else if (bound->NativeType == DPI_NATIVE_TYPE_LOB) {
      ReadLob(*query, index, data.value.asLOB, value);
    } else {
      SetScalar(value, bound->NativeType, data);
    }
  }
  // Must stay after the loop, which still reads the outputs out of the variables' memory.
  query->ReleaseVariables();
  if (HasError()) return Failed(*this, info);
  // On success `info` is left as it was passed; the results are in the caller's parameters, whose
  // text and LOB data live in this query's blocks.
  return query;
}

// TOracleDataDriver

TVarData TOracleDataDriver::NextSequenceValue(PWideChar name) {
  try {
    // Uses a transaction of its own, so no caller's transaction is touched. It is declared before
    // the query, so the query is destroyed first and releases its statement while the transaction
    // still exists.
    TOracleTransaction transaction(*this);
    // Quoting makes the sequence name case-sensitive in Oracle, so it must be spelled as the
    // dictionary stores it.
    const std::u16string sql =
        Utf8ToUtf16("select " + QuotedName(WideToUtf8(name), '"') + ".nextval as next_val from DUAL");
    TDriverResult info{};
    std::unique_ptr<TOraQuery> query = transaction.ExecuteSQL(sql.c_str(), nullptr, 0, &info);
    if (!query || query->RecordsCount == 0 || info.FieldCount < 1) return SequenceErrorVariant();
    std::vector<TValue> cells(static_cast<std::size_t>(info.FieldCount), TValue{dvtUnknown, {}});
    int32_t fetched = 0;
    query->Read(cells.data(), &fetched);
    // A null value is reported as an error, like a failed query, an empty result or an exception.
    return cells[0].Type == dvtNull ? SequenceErrorVariant() : SequenceCellValue(cells[0]);
  } catch (...) {
    return SequenceErrorVariant();
  }
}

}  // namespace kz
