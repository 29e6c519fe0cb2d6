// The Oracle dialect record, and the schema reader: one table of the login
// user described by a describe-only query and the USER_ dictionary views.
#include <optional>
#include <set>

#include "Common.Text.h"
#include "Common.Types.h"
#include "Driver.Oracle.h"

namespace kz {

namespace {

using namespace odpi;
using DataType = TDataClassField::DataType;

// Length limits handed to SetFixedText: 127 units for a column name, 29 for key, index and table
// names, 255 for a comma-joined column list.
constexpr std::size_t kColumnNameUnits = 127;
constexpr std::size_t kNameUnits = 29;
constexpr std::size_t kListUnits = 255;
// Counted in UTF-8 bytes, as Oracle counts its identifier limit, and checked before the name
// enters any SQL text.
constexpr std::size_t kTableNameBytes = 128;

// Each query is followed by the quoted table name and its order clause: the
// rows of one key or index are grouped by consecutive names, so they must
// come together and in column order.
constexpr std::string_view kKeyColumns =
    "select A.CONSTRAINT_NAME, C.COLUMN_NAME from SYS.USER_CONSTRAINTS A inner join SYS.USER_CONS_COLUMNS C on "
    "A.CONSTRAINT_NAME = C.CONSTRAINT_NAME where A.CONSTRAINT_TYPE ='";
// The text before this ends inside an open quote, so the constraint letter goes between the two
// pieces: 'P' gives "CONSTRAINT_TYPE ='P' and A.TABLE_NAME=", followed by the quoted table name.
constexpr std::string_view kKeyColumnsTable = "' and A.TABLE_NAME=";
constexpr std::string_view kKeyColumnsOrder = " order by A.CONSTRAINT_NAME, C.POSITION";

// ReadTableSchema reads these columns by position: 0 is the index name, 1 the column, 2 the
// uniqueness. Changing the select list means changing those numbers too.
constexpr std::string_view kIndexColumns =
    "select I.INDEX_NAME, C.COLUMN_NAME, I.UNIQUENESS from USER_INDEXES I inner join USER_IND_COLUMNS C on "
    "I.index_name = C.index_name where I.TABLE_NAME=";
constexpr std::string_view kIndexColumnsOrder = " order by I.INDEX_NAME, C.COLUMN_POSITION";

// One row for each column pair of a foreign key. Joining on POSITION matches the first local
// column with the first referenced one, and so on; without it a two-column key would give four
// rows. Cells 0, 2, 3, 4 and 5 are used by position.
constexpr std::string_view kForeignKeyColumns =
    "select A.CONSTRAINT_NAME, A.TABLE_NAME, A.COLUMN_NAME, C_PK.TABLE_NAME, B.COLUMN_NAME, C.DELETE_RULE from "
    "USER_CONSTRAINTS C join USER_CONS_COLUMNS A on A.OWNER = C.OWNER and A.CONSTRAINT_NAME = C.CONSTRAINT_NAME join "
    "USER_CONSTRAINTS C_PK on C.R_OWNER = C_PK.OWNER and C.R_CONSTRAINT_NAME = C_PK.CONSTRAINT_NAME join "
    "USER_CONS_COLUMNS B on C_PK.OWNER = B.OWNER and C_PK.CONSTRAINT_NAME = B.CONSTRAINT_NAME and B.POSITION = "
    "A.POSITION where C.CONSTRAINT_TYPE='R' and A.TABLE_NAME=";
constexpr std::string_view kForeignKeyColumnsOrder = " order by A.CONSTRAINT_NAME, A.POSITION";

// Compares with ASCII ranges instead of calling isalpha, so the result depends neither on the
// locale nor on the sign of char.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Letters, digits, "_", "$" and "#", starting with a letter: the only names
// that reach the describe query's text.
bool IsOracleTableName(std::string_view name) {
  // The empty test must come first, because front() on an empty view is undefined. A dot is
  // refused here, so a name qualified with a schema does not pass.
  return !name.empty() && name.size() <= kTableNameBytes && IsAsciiLetter(name.front()) &&
         name.find('.') == std::string_view::npos && IsOracleProcedureName(name);
}

// Makes an SQL string literal by doubling each inner quote: O'NEIL becomes 'O''NEIL'. An empty
// text gives two quotes.
std::string QuotedLiteral(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// A statement released when it goes out of scope.
class TStatement {
 public:
  // Takes over the caller's reference to the statement; a null one is accepted and then not
  // released. The call table is held by reference and has to outlive this object.
  TStatement(const TOdpiApi& api, dpiStmt* statement) : fApi(api), fStatement(statement) {}
  ~TStatement() {
    if (fStatement) fApi.dpiStmt_release(fStatement);
  }
  // A copy would release the same statement a second time.
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;
  dpiStmt* Get() const noexcept { return fStatement; }

 private:
  const TOdpiApi& fApi;
  dpiStmt* fStatement;
};

// Returns null when the text cannot be prepared and leaves the error untaken; the caller has to
// call TakeLastError itself, before another client call can replace the error.
std::unique_ptr<TStatement> Prepare(TOracleTransaction& transaction, const std::string& sql) {
  const TOdpiApi& api = transaction.Driver().Api();
  dpiStmt* statement = nullptr;
  if (api.dpiConn_prepareStmt(transaction.Connection(), 0, sql.data(), static_cast<uint32_t>(sql.size()), nullptr, 0,
                              &statement) != DPI_SUCCESS)
    return nullptr;
  return std::make_unique<TStatement>(api, statement);
}

using TTextRows = std::vector<std::vector<std::string>>;

// All rows of a dictionary query, every column read as text (a null as
// empty). A failure anywhere leaves its text on the transaction and gives
// no rows, so that a step never works on part of its answer.
std::optional<TTextRows> QueryTexts(TOracleTransaction& transaction, const std::string& sql) {
  const TOdpiApi& api = transaction.Driver().Api();
  // Runs while the statement is still open, so the error is taken before the release at scope
  // exit. The nullopt it returns differs from an empty row list, which means the query worked and
  // found nothing.
  const auto failed = [&] {
    transaction.TakeLastError();
    return std::nullopt;
  };
  const std::unique_ptr<TStatement> statement = Prepare(transaction, sql);
  if (!statement) return failed();
  uint32_t columns = 0;
  if (api.dpiStmt_execute(statement->Get(), DPI_MODE_EXEC_DEFAULT, &columns) != DPI_SUCCESS) return failed();
  TTextRows rows;
  for (;;) {
    int found = 0;
    uint32_t bufferRow = 0;
    if (api.dpiStmt_fetch(statement->Get(), &found, &bufferRow) != DPI_SUCCESS) return failed();
    if (!found) break;
    std::vector<std::string>& row = rows.emplace_back();
    // ODPI-C numbers query columns from 1, while the cells of a row are counted from 0.
    for (uint32_t column = 1; column <= columns; ++column) {
      dpiNativeTypeNum type = 0;
      dpiData* data = nullptr;
      if (api.dpiStmt_getQueryValue(statement->Get(), column, &type, &data) != DPI_SUCCESS) return failed();
      const bool text = data && !data->isNull && type == DPI_NATIVE_TYPE_BYTES && data->value.asBytes.ptr;
      // The bytes belong to the statement and carry a length, not a terminator, so they are copied
      // out before the next fetch reuses the buffer.
      row.push_back(text ? std::string(data->value.asBytes.ptr, data->value.asBytes.length) : std::string());
    }
  }
  return rows;
}

// A column beyond the end of the row reads as empty text instead of going out of bounds.
std::string Cell(const std::vector<std::string>& row, std::size_t column) {
  return column < row.size() ? row[column] : std::string();
}

// Consecutive rows with the same text in column `key` as one group each:
// `visit(first, last)` over rows [first, last).
template <class F>
void ForEachGroup(const TTextRows& rows, std::size_t key, F&& visit) {
  std::size_t first = 0;
  // Runs one step past the last row so that the final group is closed too. Names A, A, B give
  // visit(0, 2) at i = 2 and visit(2, 3) at i = 3; with no rows the loop does not start.
  for (std::size_t i = 1; i <= rows.size(); ++i) {
    if (i < rows.size() && Cell(rows[i], key) == Cell(rows[first], key)) continue;
    if (first < rows.size()) visit(first, i);
    first = i;
  }
}

// Joins one column of rows [first, last) with commas and no blanks, in row order: ID and then LINE
// give "ID,LINE".
std::string JoinColumn(const TTextRows& rows, std::size_t first, std::size_t last, std::size_t column) {
  std::string list;
  for (std::size_t i = first; i < last; ++i) list += (i == first ? "" : ",") + Cell(rows[i], column);
  return list;
}

uint8_t DeleteRule(std::string_view rule) {
  static constexpr std::pair<std::string_view, uint8_t> kRules[] = {
      {"NO ACTION", 0}, {"CASCADE", 1}, {"SET NULL", 2}, {"SET DEFAULT", 3}, {"RESTRICT", 4}};
  for (const auto& [text, code] : kRules)
    if (text == rule) return code;
  // An unknown or empty rule is reported like NO ACTION.
  return 0;
}

// Maps the described type to a field type. Size and Scale go back to 0 unless the case passes
// them, so a type without a length does not keep old values.
void SetColumnType(const dpiDataTypeInfo& info, TDriverTableField& field) {
  const auto set = [&](DataType type, int32_t size = 0, int32_t scale = 0) {
    field.Type = static_cast<uint8_t>(type);
    field.Size = size;
    field.Scale = scale;
  };
  const auto chars = static_cast<int32_t>(info.sizeInChars);
  switch (info.oracleTypeNum) {
    case DPI_ORACLE_TYPE_VARCHAR:
    case DPI_ORACLE_TYPE_NVARCHAR:
    case DPI_ORACLE_TYPE_LONG_VARCHAR: return set(DataType::dtVarString, chars);
    case DPI_ORACLE_TYPE_CHAR:
    case DPI_ORACLE_TYPE_NCHAR: return set(DataType::dtFixString, chars);
    case DPI_ORACLE_TYPE_NATIVE_FLOAT: return set(DataType::dtFloat);
    case DPI_ORACLE_TYPE_NATIVE_DOUBLE: return set(DataType::dtDouble);
    case DPI_ORACLE_TYPE_NATIVE_INT: return set(DataType::dtInteger);
    case DPI_ORACLE_TYPE_NUMBER:
      // The tests on NUMBER run from special to general, and their order matters: precision 19 has
      // to become dtLargeint, and 10 or 38 dtInteger, before the wider integer test below can
      // claim them.
      if (info.scale == 0 && info.precision == 19) return set(DataType::dtLargeint);
      if (info.scale == 0 && (info.precision == 38 || info.precision == 10)) return set(DataType::dtInteger);
      // Catches the other whole numbers, those ODPI-C would itself fetch as 64-bit integers, such
      // as NUMBER(12).
      if (info.defaultNativeTypeNum == DPI_NATIVE_TYPE_INT64 || info.defaultNativeTypeNum == DPI_NATIVE_TYPE_UINT64)
        return set(DataType::dtLargeint);
      // FLOAT(126), the binary precision of DOUBLE PRECISION.
      if (info.scale == -127 && info.precision == 126) return set(DataType::dtDouble);
      // Oracle marks a binary FLOAT with scale -127, so the precision stored here counts bits, not
      // decimal digits.
      if (info.scale == -127) return set(DataType::dtFloat, info.precision);
      // NUMBER(8,2) becomes dtNumeric with size 8 and scale 2. A negative scale, which rounds to
      // the left of the decimal point, is stored as 0.
      return set(DataType::dtNumeric, info.precision, info.scale > 0 ? info.scale : 0);
    case DPI_ORACLE_TYPE_NATIVE_UINT: return set(DataType::dtLargeint);
    case DPI_ORACLE_TYPE_DATE:
    case DPI_ORACLE_TYPE_TIMESTAMP:
    case DPI_ORACLE_TYPE_TIMESTAMP_TZ:
    case DPI_ORACLE_TYPE_TIMESTAMP_LTZ:
    case DPI_ORACLE_TYPE_INTERVAL_DS:
    // The fractional-second precision is kept in Scale, and Size stays 0.
    case DPI_ORACLE_TYPE_INTERVAL_YM: return set(DataType::dtDateTime, 0, info.fsPrecision);
    case DPI_ORACLE_TYPE_CLOB:
    case DPI_ORACLE_TYPE_NCLOB: return set(DataType::dtMemo);
    case DPI_ORACLE_TYPE_BLOB:
    case DPI_ORACLE_TYPE_BFILE: return set(DataType::dtBlob);
    case DPI_ORACLE_TYPE_BOOLEAN: return set(DataType::dtBoolean);
    case DPI_ORACLE_TYPE_LONG_RAW: return set(DataType::dtVarString, static_cast<int32_t>(info.clientSizeInBytes));
    default: return set(DataType::dtSpec);
  }
}

// The columns from a describe-only execution, which fetches nothing. False
// when the table cannot be described; a text that cannot even be prepared
// leaves its error and no columns, and the keys are still read.
bool ReadColumns(TOracleTransaction& transaction, const std::string& table, TSqlSchema& schema) {
  const TOdpiApi& api = transaction.Driver().Api();
  // The table name goes into the text unquoted, so the caller must have passed it through
  // IsOracleTableName first.
  const std::unique_ptr<TStatement> statement =
      Prepare(transaction, "select * from " + table + " fetch next 1 rows only");
  if (!statement) {
    transaction.TakeLastError();
    return true;
  }
  uint32_t columns = 0;
  // Here the error is not taken: the false result alone tells ReadSchema to give no schema.
  if (api.dpiStmt_execute(statement->Get(), DPI_MODE_EXEC_DESCRIBE_ONLY, &columns) != DPI_SUCCESS) return false;
  for (uint32_t column = 1; column <= columns; ++column) {
    dpiQueryInfo info{};
    if (api.dpiStmt_getQueryInfo(statement->Get(), column, &info) != DPI_SUCCESS) {
      transaction.TakeLastError();
      // Columns described before the failure stay in the schema, and the function still returns
      // true.
      break;
    }
    TDriverTableField field{};
    // The name comes with a length and need not be terminated, so both are used; a missing name is
    // stored as empty text.
    SetFixedText(field.Name, sizeof field.Name, info.name ? std::string_view(info.name, info.nameLength) : "",
                 kColumnNameUnits);
    SetColumnType(info.typeInfo, field);
    field.Nullable = info.nullOk != 0;
    schema.Fields.push_back(field);
  }
  return true;
}

// Fills what the three kinds of key share. The flags start out false, and the caller sets the one
// that applies.
TDriverTableConstraint NewConstraint(std::string_view name, std::string_view table, std::string_view fields) {
  TDriverTableConstraint constraint{};
  SetFixedText(constraint.Name, sizeof constraint.Name, name, kNameUnits);
  SetFixedText(constraint.TableName, sizeof constraint.TableName, table, kNameUnits);
  SetFixedText(constraint.FieldName, sizeof constraint.FieldName, fields, kListUnits);
  return constraint;
}

// The schema reader proper; false when the table does not exist.
bool ReadTableSchema(TOracleTransaction& transaction, const std::string& table, TSqlSchema& schema) {
  if (!ReadColumns(transaction, table, schema)) return false;
  const std::string quoted = QuotedLiteral(table);
  // The full names of the keys: the indexes behind them are not reported.
  std::set<std::string> keyNames;

  const auto keyQuery = [&](char type) {
    return std::string(kKeyColumns) + type + std::string(kKeyColumnsTable) + quoted + std::string(kKeyColumnsOrder);
  };
  // A table has at most one primary key, so all rows belong to it and need no grouping. A failed
  // query and a table without such a key both add nothing, but the failure leaves its text on the
  // transaction.
  if (const auto primary = QueryTexts(transaction, keyQuery('P')); primary && !primary->empty()) {
    const std::string name = Cell(primary->front(), 0);
    TDriverTableConstraint key = NewConstraint(name, table, JoinColumn(*primary, 0, primary->size(), 1));
    key.IsPrimaryKey = true;
    schema.Constraints.push_back(key);
    // The stored constraint name may have been cut to kNameUnits, so the uncut one is remembered
    // for the comparison with index names.
    keyNames.insert(name);
  }

  if (const auto unique = QueryTexts(transaction, keyQuery('U'))) {
    ForEachGroup(*unique, 0, [&](std::size_t first, std::size_t last) {
      const std::string name = Cell((*unique)[first], 0);
      TDriverTableConstraint key = NewConstraint(name, table, JoinColumn(*unique, first, last, 1));
      key.IsUniqueKey = true;
      schema.Constraints.push_back(key);
      keyNames.insert(name);
    });
  }

  if (auto indices = QueryTexts(transaction, std::string(kIndexColumns) + quoted + std::string(kIndexColumnsOrder))) {
    // Must run after both key queries, since they fill keyNames. Removing rows keeps the order of
    // the rest, so the grouping below still sees each index in one piece.
    std::erase_if(*indices, [&](const std::vector<std::string>& row) { return keyNames.count(Cell(row, 0)) != 0; });
    ForEachGroup(*indices, 0, [&](std::size_t first, std::size_t last) {
      TDriverTableIndex index{};
      SetFixedText(index.Name, sizeof index.Name, Cell((*indices)[first], 0), kNameUnits);
      SetFixedText(index.Fields, sizeof index.Fields, JoinColumn(*indices, first, last, 1), kListUnits);
      index.IsUnique = Cell((*indices)[first], 2) == "UNIQUE";
      schema.Indices.push_back(index);
    });
  }

  if (const auto foreign =
          QueryTexts(transaction, std::string(kForeignKeyColumns) + quoted + std::string(kForeignKeyColumnsOrder))) {
    // Both column lists are joined over the same rows, so the n-th name in FieldName refers to the
    // n-th name in RefFieldName. The referenced table and the delete rule repeat on each row and
    // are read from the first.
    ForEachGroup(*foreign, 0, [&](std::size_t first, std::size_t last) {
      const std::vector<std::string>& head = (*foreign)[first];
      TDriverTableConstraint key = NewConstraint(Cell(head, 0), table, JoinColumn(*foreign, first, last, 2));
      SetFixedText(key.RefTableName, sizeof key.RefTableName, Cell(head, 3), kNameUnits);
      SetFixedText(key.RefFieldName, sizeof key.RefFieldName, JoinColumn(*foreign, first, last, 4), kListUnits);
      key.IsForeignKey = true;
      key.DeleteRule = DeleteRule(Cell(head, 5));
      schema.Constraints.push_back(key);
    });
  }
  return true;
}

}  // namespace

// Checks the name, then the session, then reads. A null result means no schema; a schema that is
// returned may still lack keys or columns, in which case the transaction holds the error of the
// step that failed.
std::unique_ptr<TSqlSchema> TOracleTransaction::ReadSchema(PWideChar table) {
  const std::string name = WideToUtf8(table);
  if (!IsOracleTableName(name)) {
    SetError("Invalid table name \"" + name + "\"");
    return nullptr;
  }
  // Without a session there is nothing to describe; the transaction's
  // error already says why.
  if (!fConnection) return nullptr;
  auto schema = std::make_unique<TSqlSchema>();
  if (!ReadTableSchema(*this, name, *schema)) return nullptr;
  return schema;
}

}  // namespace kz
