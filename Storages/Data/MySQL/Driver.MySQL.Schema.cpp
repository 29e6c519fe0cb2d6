// The schema reader: one table's columns, keys and indices from
// INFORMATION_SCHEMA of the driver's database.
#include <algorithm>

#include "Common.Text.h"
#include "Common.Types.h"
#include "Driver.MySQL.h"

namespace kz {

namespace {

using DataType = TDataClassField::DataType;

// These limits go to SetFixedText beside the byte size of the target field. kListUnits bounds a
// whole joined column list, not each name in it.
constexpr std::size_t kColumnNameUnits = 127;
constexpr std::size_t kDescriptionUnits = 255;
constexpr std::size_t kNameUnits = 29;
constexpr std::size_t kListUnits = 255;

// Only the number of rows matters, not the selected 1. INFORMATION_SCHEMA.TABLES lists views too,
// so a view also counts as existing.
constexpr std::string_view kExists =
    "SELECT 1 FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = :SCHEMA AND TABLE_NAME = :TABLE";

// ReadTableSchema reads these columns by position, 0 for the name up to 6 for IS_NULLABLE, so a
// change to the select list must be matched there.
constexpr std::string_view kColumns =
    "SELECT COLUMN_NAME, COLUMN_COMMENT, DATA_TYPE, NUMERIC_PRECISION,  NUMERIC_SCALE, CHARACTER_MAXIMUM_LENGTH, "
    "IS_NULLABLE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = :SCHEMA AND TABLE_NAME = :TABLE";

// The join compares table and schema as well as the name, because constraint names repeat between
// tables: every primary key is called PRIMARY. The ordering puts the rows of one constraint next
// to each other in key order, which ForEachGroup and JoinColumn rely on.
constexpr std::string_view kKeysByType =
    "SELECT TC.CONSTRAINT_NAME, TC.TABLE_NAME, KCU.COLUMN_NAME, TC.CONSTRAINT_TYPE FROM "
    "INFORMATION_SCHEMA.TABLE_CONSTRAINTS TC JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE KCU ON TC.CONSTRAINT_NAME = "
    "KCU.CONSTRAINT_NAME AND TC.TABLE_NAME = KCU.TABLE_NAME AND TC.TABLE_SCHEMA = KCU.TABLE_SCHEMA WHERE "
    "TC.TABLE_SCHEMA = :SCHEMA     AND TC.TABLE_NAME = :TABLE     AND TC.CONSTRAINT_TYPE = :CONSTRAINT_TYPE ORDER BY "
    "CONSTRAINT_NAME, ORDINAL_POSITION";

// The primary key's index is left out because the key is reported as a constraint. The index
// behind a unique constraint does appear here, so such a key ends up in both Constraints and
// Indices.
constexpr std::string_view kIndices =
    "SELECT DISTINCT TABLE_NAME, INDEX_NAME, COLUMN_NAME, NON_UNIQUE, SEQ_IN_INDEX FROM INFORMATION_SCHEMA.STATISTICS "
    "WHERE TABLE_SCHEMA = :SCHEMA AND TABLE_NAME = :TABLE AND NOT INDEX_NAME = 'PRIMARY' ORDER BY INDEX_NAME, "
    "SEQ_IN_INDEX";

// Rows without a referenced table belong to primary and unique keys; the IS NOT NULL condition
// drops them.
constexpr std::string_view kForeignKeys =
    "SELECT TC.CONSTRAINT_NAME, TC.TABLE_NAME, KCU.COLUMN_NAME, TC.CONSTRAINT_TYPE, KCU.REFERENCED_TABLE_NAME, "
    "KCU.REFERENCED_COLUMN_NAME, RC.UPDATE_RULE, RC.DELETE_RULE FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS TC JOIN "
    "INFORMATION_SCHEMA.KEY_COLUMN_USAGE KCU ON TC.CONSTRAINT_NAME = KCU.CONSTRAINT_NAME AND TC.TABLE_NAME = "
    "KCU.TABLE_NAME AND TC.TABLE_SCHEMA = KCU.TABLE_SCHEMA JOIN INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS RC ON "
    "KCU.CONSTRAINT_NAME = RC.CONSTRAINT_NAME AND KCU.CONSTRAINT_SCHEMA = RC.CONSTRAINT_SCHEMA WHERE TC.TABLE_SCHEMA "
    "= :SCHEMA     AND TC.TABLE_NAME = :TABLE     AND KCU.REFERENCED_TABLE_NAME IS NOT NULL ORDER BY "
    "CONSTRAINT_NAME, ORDINAL_POSITION";

struct TTypeRule {
  std::string_view Names;  // "|"-separated DATA_TYPE values
  DataType Type;
  bool Size;   // Size := CHARACTER_MAXIMUM_LENGTH, or NUMERIC_PRECISION for numerics
  bool Scale;  // Scale := NUMERIC_SCALE
};

// First match wins. DOUBLE and REAL stay dtDouble whatever precision the
// catalogue reports: it reports 22 for every DOUBLE.
constexpr TTypeRule kTypeRules[] = {
    {"ENUM", DataType::dtVarString, false, false},
    {"TINYINT|SMALLINT|MEDIUMINT|INTEGER|INT|YEAR", DataType::dtInteger, false, false},
    {"BIT", DataType::dtSpec, false, false},
    {"BOOL", DataType::dtBoolean, false, false},
    {"BIGINT", DataType::dtLargeint, false, false},
    {"FLOAT", DataType::dtFloat, false, true},
    {"DOUBLE|REAL", DataType::dtDouble, false, true},
    {"DECIMAL|DEC|NUMERIC", DataType::dtNumeric, true, true},
    {"DATE", DataType::dtDate, false, false},
    {"DATETIME|TIMESTAMP", DataType::dtDateTime, false, false},
    {"TIME", DataType::dtTime, false, false},
    {"CHAR", DataType::dtFixString, true, false},
    {"VARCHAR", DataType::dtVarString, true, false},
    {"BINARY|VARBINARY|TINYBLOB|BLOB|MEDIUMBLOB|LONGBLOB", DataType::dtBlob, false, false},
    {"TINYTEXT|TEXT|MEDIUMTEXT|LONGTEXT", DataType::dtMemo, false, false},
};

// Compares whole names between the bars, so INT does not match inside TINYINT but is found as its
// own entry later in the same rule. The result points into the static table; nullptr means no rule
// lists the type.
const TTypeRule* FindTypeRule(std::string_view dataType) {
  for (const TTypeRule& rule : kTypeRules) {
    std::string_view names = rule.Names;
    while (!names.empty()) {
      const std::size_t bar = names.find('|');
      if (SameText(names.substr(0, bar), dataType)) return &rule;
      names = bar == std::string_view::npos ? std::string_view() : names.substr(bar + 1);
    }
  }
  return nullptr;
}

// The position in kRules is the returned code, so the order of the array must not change: SET NULL
// gives 2, RESTRICT gives 4. Unlisted text gives 0, the same as NO ACTION.
uint8_t ReferentialRule(std::string_view rule) {
  static constexpr std::string_view kRules[] = {"NO ACTION", "CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT"};
  const auto* found = std::find(std::begin(kRules), std::end(kRules), rule);
  return found == std::end(kRules) ? 0 : static_cast<uint8_t>(found - std::begin(kRules));
}

// Consecutive rows with the same value in column `key`, as one group each:
// `visit(firstRow, lastRowExclusive)`.
template <class F>
void ForEachGroup(const TRowSet& rows, int key, F&& visit) {
  int32_t first = 0;
  // Running up to Count() inclusive closes the last group, and the bounds test comes first so that
  // no row past the end is read. Keys A, A, B give visit(0, 2) and visit(2, 3); an empty set gives
  // no visit.
  for (int32_t i = 1; i <= rows.Count(); ++i) {
    if (i < rows.Count() && CellText(rows.Row(i)[key]) == CellText(rows.Row(first)[key])) continue;
    visit(first, i);
    first = i;
  }
}

// The values of column `column` over rows [first, last), joined by ",".
std::string JoinColumn(const TRowSet& rows, int32_t first, int32_t last, int column) {
  std::string list;
  for (int32_t i = first; i < last; ++i) list += (i == first ? "" : ",") + CellText(rows.Row(i)[column]);
  return list;
}

}  // namespace

// Returns false with `schema` untouched when the table is not found. Otherwise it appends to
// `schema` without clearing it: fields first, then the primary, foreign and unique keys, then the
// indices.
bool TMySQLTransaction::ReadTableSchema(const std::string& table, TSqlSchema& schema) {
  const std::vector<TQueryParameter> where = {{"SCHEMA", fDriver.DatabaseName()}, {"TABLE", table}};
  if (Query(kExists, where).Count() == 0) return false;

  const TRowSet columns = Query(kColumns, where);
  for (int32_t i = 0; i < columns.Count(); ++i) {
    const TValue* row = columns.Row(i);
    TDriverTableField field{};
    SetFixedText(field.Name, sizeof field.Name, CellText(row[0]), kColumnNameUnits);
    SetFixedText(field.Description, sizeof field.Description, CellText(row[1]), kDescriptionUnits);
    // Stays in force for a DATA_TYPE that no rule lists.
    field.Type = static_cast<uint8_t>(DataType::dtSpec);
    if (const TTypeRule* rule = FindTypeRule(CellText(row[2]))) {
      field.Type = static_cast<uint8_t>(rule->Type);
      // DECIMAL(10,2) takes Size 10 from the precision and Scale 2 below; VARCHAR(50) takes Size
      // 50 from the character length.
      if (rule->Size)
        field.Size = static_cast<int32_t>(CellInteger(rule->Type == DataType::dtNumeric ? row[3] : row[5]));
      if (rule->Scale) field.Scale = static_cast<int32_t>(CellInteger(row[4]));
    }
    field.Nullable = SameText(CellText(row[6]), "YES");
    // The column query does not fetch defaults, so none is reported.
    field.DefaultValue.VType = varEmpty;
    schema.Fields.push_back(field);
  }

  std::vector<TQueryParameter> byType = where;
  // Must stay the last parameter: the unique key query below reuses the list by overwriting its
  // back().
  byType.push_back({"CONSTRAINT_TYPE", "PRIMARY KEY"});
  const TRowSet primary = Query(kKeysByType, byType);
  // A table has at most one primary key, so all rows form a single key and need no grouping.
  if (primary.Count() > 0) {
    TDriverTableConstraint key{};
    // The server's own name, PRIMARY, is the same for every table, so the name is built from the
    // table's: ORDERS gives PK_ORDERS.
    SetFixedText(key.Name, sizeof key.Name, "PK_" + table, kNameUnits);
    SetFixedText(key.TableName, sizeof key.TableName, table, kNameUnits);
    SetFixedText(key.FieldName, sizeof key.FieldName, JoinColumn(primary, 0, primary.Count(), 2), kListUnits);
    key.IsPrimaryKey = true;
    schema.Constraints.push_back(key);
  }

  const TRowSet foreign = Query(kForeignKeys, where);
  ForEachGroup(foreign, 0, [&](int32_t first, int32_t last) {
    // The referenced table and both rules are the same in each row of a key, so the first row
    // supplies them.
    const TValue* row = foreign.Row(first);
    TDriverTableConstraint key{};
    SetFixedText(key.Name, sizeof key.Name, CellText(row[0]), kNameUnits);
    SetFixedText(key.TableName, sizeof key.TableName, table, kNameUnits);
    SetFixedText(key.FieldName, sizeof key.FieldName, JoinColumn(foreign, first, last, 2), kListUnits);
    SetFixedText(key.RefTableName, sizeof key.RefTableName, CellText(row[4]), kNameUnits);
    // Joined over the same rows as FieldName, so the n-th referenced column belongs to the n-th
    // column of the key.
    SetFixedText(key.RefFieldName, sizeof key.RefFieldName, JoinColumn(foreign, first, last, 5), kListUnits);
    key.IsForeignKey = true;
    key.UpdateRule = ReferentialRule(CellText(row[6]));
    key.DeleteRule = ReferentialRule(CellText(row[7]));
    schema.Constraints.push_back(key);
  });

  byType.back().Text = "UNIQUE";
  const TRowSet unique = Query(kKeysByType, byType);
  ForEachGroup(unique, 0, [&](int32_t first, int32_t last) {
    TDriverTableConstraint key{};
    SetFixedText(key.Name, sizeof key.Name, CellText(unique.Row(first)[0]), kNameUnits);
    SetFixedText(key.TableName, sizeof key.TableName, table, kNameUnits);
    SetFixedText(key.FieldName, sizeof key.FieldName, JoinColumn(unique, first, last, 2), kListUnits);
    key.IsUniqueKey = true;
    schema.Constraints.push_back(key);
  });

  const TRowSet indices = Query(kIndices, where);
  // Grouped by column 1, the index name; column 0 holds the table name, which is the same in every
  // row.
  ForEachGroup(indices, 1, [&](int32_t first, int32_t last) {
    TDriverTableIndex index{};
    SetFixedText(index.Name, sizeof index.Name, CellText(indices.Row(first)[1]), kNameUnits);
    SetFixedText(index.Fields, sizeof index.Fields, JoinColumn(indices, first, last, 2), kListUnits);
    // The catalogue reports the opposite sense: NON_UNIQUE is 0 for a unique index.
    index.IsUnique = CellInteger(indices.Row(first)[3]) == 0;
    schema.Indices.push_back(index);
  });
  return true;
}

}  // namespace kz
