// The schema reader: one table's columns, constraints and indices from the
// RDB$ system tables, whose CHAR names come back without their padding.
#include <cstdlib>
#include <optional>

#include "Common.Text.h"
#include "Driver.Firebird.h"

namespace kz {

namespace {

// Field data type codes of the server's data model.
enum : uint8_t {
  dtSpec = 0,
  dtBoolean = 1,
  dtInteger = 2,
  dtLargeint = 3,
  dtNumeric = 4,
  dtFloat = 6,
  dtDouble = 7,
  dtDate = 9,
  dtTime = 10,
  dtDateTime = 11,
  dtFixString = 12,
  dtVarString = 13,
  dtMemo = 16,
  dtBlob = 18,
};

// SetFixedText gets these limits: 29 for a single name, 255 for a comma-joined list of columns.
// Column names don't use the first one; ReadTableSchema passes its own limit of 127 for them.
constexpr std::size_t kNameUnits = 29;
constexpr std::size_t kListUnits = 255;

// The name is compared as the caller gives it, with no change of case, so a table created without
// quotes has to be passed in upper case.
constexpr std::string_view kExists = "SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :TABLE";

constexpr std::string_view kColumns =
    "SELECT FLD.RDB$FIELD_TYPE, FLD.RDB$FIELD_SCALE, FLD.RDB$FIELD_LENGTH, FLD.RDB$FIELD_PRECISION, "
    "FLD.RDB$CHARACTER_SET_ID, FLD.RDB$FIELD_SUB_TYPE, RFR.RDB$FIELD_NAME, FLD.RDB$SEGMENT_LENGTH, "
    "RFR.RDB$NULL_FLAG, RFR.RDB$DEFAULT_SOURCE, RFR.RDB$FIELD_SOURCE , FLD.RDB$COMPUTED_SOURCE, (Select Count(*) "
    "from  RDB$FIELD_DIMENSIONS  DIM where   DIM.rdb$field_name= RFR.RDB$FIELD_SOURCE)    is_Array, "
    "RFR.RDB$IDENTITY_TYPE,RFR.RDB$DESCRIPTION FROM RDB$RELATIONS REL, RDB$RELATION_FIELDS RFR, RDB$FIELDS FLD "
    "WHERE (RFR.RDB$FIELD_SOURCE = FLD.RDB$FIELD_NAME) AND (RFR.RDB$RELATION_NAME = REL.RDB$RELATION_NAME) AND "
    "(REL.RDB$RELATION_NAME = :RN) ORDER BY RFR.RDB$FIELD_POSITION, RFR.RDB$FIELD_NAME";
// Positions in the select list of kColumns. The two must change together: a column added in the
// middle of the query shifts each index after it.
enum {
  cType,
  cScale,
  cLength,
  cPrecision,
  cCharset,
  cSubType,
  cName,
  cSegment,
  cNullFlag,
  cDefault,
  cSource,
  cComputed,
  cIsArray,
  cIdentity,
  cDescription
};

// Only the third column, at index 2, is read; it turns field lengths in bytes into lengths in
// characters.
constexpr std::string_view kCharset =
    "SELECT RDB$CHARACTER_SET_ID, RDB$CHARACTER_SET_NAME, RDB$BYTES_PER_CHARACTER, (SELECT CH.RDB$CHARACTER_SET_ID "
    "FROM RDB$DATABASE DB JOIN RDB$CHARACTER_SETS CH ON CH.RDB$CHARACTER_SET_NAME=DB.RDB$CHARACTER_SET_NAME) "
    "DBCharSet FROM RDB$CHARACTER_SETS WHERE RDB$CHARACTER_SET_ID=:CH_ID";

// Rows are ordered by key position alone, so the columns of several constraints can interleave:
// UNIQUE keys A(X, Y) and B(Z) may arrive as X of A, Z of B, Y of A. The reader therefore groups
// them by constraint name and can't rely on neighbouring rows.
constexpr std::string_view kKeyConstraints =
    "SELECT RC.RDB$CONSTRAINT_NAME, IDX.RDB$FIELD_NAME FROM RDB$RELATION_CONSTRAINTS RC INNER JOIN "
    "RDB$INDEX_SEGMENTS IDX ON (IDX.RDB$INDEX_NAME = RC.RDB$INDEX_NAME) WHERE (RC.RDB$CONSTRAINT_TYPE = :CT)   AND "
    "(RC.RDB$RELATION_NAME = :RN) ORDER BY IDX.RDB$FIELD_POSITION";

// The left join keeps an index without segment rows, such as one on an expression, and gives it a
// NULL field name. Sorting by index name first puts the rows of one index together, which the
// reader's look-ahead depends on.
constexpr std::string_view kIndices =
    "SELECT IDX.RDB$INDEX_NAME, ISG.RDB$FIELD_NAME, IDX.RDB$UNIQUE_FLAG, IDX.RDB$INDEX_INACTIVE, "
    "IDX.RDB$INDEX_TYPE FROM RDB$INDICES IDX LEFT JOIN RDB$INDEX_SEGMENTS ISG ON ISG.RDB$INDEX_NAME = "
    "IDX.RDB$INDEX_NAME WHERE (IDX.RDB$RELATION_NAME = :RN) ORDER BY IDX.RDB$INDEX_NAME, ISG.RDB$FIELD_POSITION";

// D supplies the referenced key's columns and E the table's own, paired by equal position so that
// the two lists built from them match item by item. Sorting by constraint name first keeps the
// rows of one key adjacent.
constexpr std::string_view kForeignKeys =
    "SELECT A.RDB$CONSTRAINT_NAME, B.RDB$UPDATE_RULE, B.RDB$DELETE_RULE, C.RDB$RELATION_NAME AS FK_TABLE, "
    "D.RDB$FIELD_NAME AS FK_FIELD, E.RDB$FIELD_NAME AS ONFIELD FROM RDB$REF_CONSTRAINTS B, "
    "RDB$RELATION_CONSTRAINTS A, RDB$RELATION_CONSTRAINTS C, RDB$INDEX_SEGMENTS D, RDB$INDEX_SEGMENTS E WHERE "
    "(A.RDB$CONSTRAINT_TYPE = 'FOREIGN KEY') AND (A.RDB$CONSTRAINT_NAME = B.RDB$CONSTRAINT_NAME) AND "
    "(B.RDB$CONST_NAME_UQ=C.RDB$CONSTRAINT_NAME) AND (C.RDB$INDEX_NAME=D.RDB$INDEX_NAME) AND "
    "(A.RDB$INDEX_NAME||''=E.RDB$INDEX_NAME) AND (D.RDB$FIELD_POSITION = E.RDB$FIELD_POSITION) AND "
    "(A.RDB$RELATION_NAME = :RN) ORDER BY A.RDB$CONSTRAINT_NAME, D.RDB$FIELD_POSITION";

// Names come padded from CHAR columns; the reader trims whatever the
// cell conversion left.
std::string Name(const TValue& cell) {
  std::string text = CellText(cell);
  // For text of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // text is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

void Append(std::string& list, const std::string& item) {
  if (!list.empty()) list += ",";
  list += item;
}

// A word outside the list, or an empty one, yields 0 and can't be told apart from NO ACTION.
uint8_t RuleCode(const std::string& word) {
  if (word == "NO ACTION") return 0;
  if (word == "CASCADE") return 1;
  if (word == "SET NULL") return 2;
  if (word == "SET DEFAULT") return 3;
  if (word == "RESTRICT") return 4;
  return 0;
}

// The scale is tested before the type code, so type 8 with scale -2 and precision 9 becomes
// dtNumeric of size 9 and not dtInteger. Text sizes leave here in bytes; ReadTableSchema converts
// them to characters afterwards.
void SetColumnType(TDriverTableField& field, const TValue* row) {
  const int64_t type = CellInteger(row[cType]);
  const int64_t scale = CellInteger(row[cScale]);
  const int64_t length = CellInteger(row[cLength]);
  field.Size = 0;
  if (scale != 0) {
    field.Type = dtNumeric;
    field.Size = static_cast<int32_t>(CellInteger(row[cPrecision]));
    // Without a stored precision the size follows from the type code: type 8 gives 7, and a code
    // that isn't listed leaves 0.
    if (field.Size == 0) field.Size = type == 7 ? 4 : type == 8 ? 7 : (type == 9 || type == 16 || type == 27) ? 15 : 0;
    return;
  }
  switch (type) {
    case 7:
    case 8:
      field.Type = dtInteger;
      break;
    case 10:
      field.Type = dtFloat;
      break;
    case 11:
    case 27:
      field.Type = dtDouble;
      break;
    case 12:
      field.Type = dtDate;
      break;
    case 13:
      field.Type = dtTime;
      break;
    case 14:
    case 15:
      field.Type = dtFixString;
      field.Size = static_cast<int32_t>(length);
      break;
    case 16:
      field.Type = dtLargeint;
      break;
    case 17:
    case 23:
    case 71:
      field.Type = dtBoolean;
      break;
    case 35:
      field.Type = dtDateTime;
      break;
    case 37:
    case 38:
    case 40:
    case 41:
      field.Type = dtVarString;
      field.Size = static_cast<int32_t>(length);
      break;
    case 45:
    case 261:
      // Sub type 1 is the text blob; other sub types are treated as binary.
      field.Type = CellInteger(row[cSubType]) == 1 ? dtMemo : dtBlob;
      break;
    default:
      field.Type = dtSpec;
      break;
  }
}

}  // namespace

// Appends to the schema without clearing it first, and returns false before adding anything when
// the table doesn't exist. Key constraints go in ahead of foreign keys, both into the same
// Constraints list.
bool TFirebirdTransaction::ReadTableSchema(const std::string& table, TSqlSchema& schema) {
  if (Query(kExists, {{"TABLE", table}}).Count() == 0) return false;
  const std::vector<TQueryParameter> relation = {{"RN", table}};

  const TRowSet columns = Query(kColumns, relation);
  std::optional<int64_t> charsetId;  // of the previous text column
  int64_t bytesPerCharacter = 1;
  for (int32_t r = 0; r < columns.Count(); ++r) {
    const TValue* row = columns.Row(r);
    TDriverTableField field{};
    SetFixedText(&field.Name, sizeof field.Name, Name(row[cName]), 127);
    SetFixedText(&field.Description, sizeof field.Description, CellText(row[cDescription]), 255);
    // The flag marks NOT NULL columns, so a missing flag and a stored 0 both mean that the column
    // takes NULL.
    field.Nullable = CellIsNull(row[cNullFlag]) || CellInteger(row[cNullFlag]) == 0;
    // The server stores decimal places as a negative scale: -2 becomes 2 here.
    field.Scale = static_cast<int32_t>(std::llabs(CellInteger(row[cScale])));
    SetColumnType(field, row);
    if ((field.Type == dtFixString || field.Type == dtVarString) && !CellIsNull(row[cCharset])) {
      const int64_t id = CellInteger(row[cCharset]);
      // An empty charsetId differs from any id, so the first text column runs the query. Later
      // columns repeat it only when the character set changes from that of the previous text
      // column.
      if (charsetId != id) {
        const TRowSet charset = Query(kCharset, {{"CH_ID", std::to_string(id)}});
        bytesPerCharacter = charset.Count() > 0 ? CellInteger(charset.Row(0)[2]) : 1;
        // Keeps the division below from dividing by zero.
        if (bytesPerCharacter <= 0) bytesPerCharacter = 1;
        charsetId = id;
      }
      // A text column of 200 bytes in a character set of 4 bytes per character gets size 50.
      field.Size = static_cast<int32_t>(field.Size / bytesPerCharacter);
    }
    schema.Fields.push_back(field);
  }

  // Primary key, then the unique keys, each its columns in key order.
  for (const char* constraintType : {"PRIMARY KEY", "UNIQUE"}) {
    const TRowSet keys = Query(kKeyConstraints, {{"CT", constraintType}, {"RN", table}});
    std::vector<std::pair<std::string, std::string>> byName;  // name, columns; first seen first
    for (int32_t r = 0; r < keys.Count(); ++r) {
      const std::string name = Name(keys.Row(r)[0]);
      auto it = std::find_if(byName.begin(), byName.end(), [&name](const auto& entry) { return entry.first == name; });
      // insert returns the position of the new entry, so the append below works for new and known
      // names alike.
      if (it == byName.end()) it = byName.insert(byName.end(), {name, std::string()});
      Append(it->second, Name(keys.Row(r)[1]));
    }
    for (const auto& [name, fields] : byName) {
      TDriverTableConstraint constraint{};
      SetFixedText(&constraint.Name, sizeof constraint.Name, name, kNameUnits);
      SetFixedText(&constraint.TableName, sizeof constraint.TableName, table, kNameUnits);
      SetFixedText(&constraint.FieldName, sizeof constraint.FieldName, fields, kListUnits);
      constraint.IsPrimaryKey = std::string_view(constraintType) == "PRIMARY KEY";
      constraint.IsUniqueKey = !constraint.IsPrimaryKey;
      schema.Constraints.push_back(constraint);
    }
  }

  const TRowSet indices = Query(kIndices, relation);
  std::string indexFields;
  for (int32_t r = 0; r < indices.Count(); ++r) {
    const TValue* row = indices.Row(r);
    const std::string name = Name(row[0]);
    // An index without segments has NULL here and ends up with an empty field list.
    if (!CellIsNull(row[1])) Append(indexFields, Name(row[1]));
    // Looks one row ahead and keeps collecting while the name stays the same, so the index is
    // stored once, at its last row.
    if (r + 1 < indices.Count() && Name(indices.Row(r + 1)[0]) == name) continue;
    TDriverTableIndex index{};
    SetFixedText(&index.Name, sizeof index.Name, name, kNameUnits);
    SetFixedText(&index.Fields, sizeof index.Fields, indexFields, kListUnits);
    // The flag belongs to the index and not to a segment, so the last row of the group serves as
    // well as the first.
    index.IsUnique = !CellIsNull(row[2]) && CellInteger(row[2]) == 1;
    schema.Indices.push_back(index);
    // Without this the next index would start with the columns of this one.
    indexFields.clear();
  }

  const TRowSet foreignKeys = Query(kForeignKeys, relation);
  std::string fields;
  std::string referenced;
  for (int32_t r = 0; r < foreignKeys.Count(); ++r) {
    const TValue* row = foreignKeys.Row(r);
    const std::string name = Name(row[0]);
    // Both lists grow in step: a key (A, B) that refers to (X, Y) gives "A,B" and "X,Y".
    Append(fields, Name(row[5]));
    Append(referenced, Name(row[4]));
    if (r + 1 < foreignKeys.Count() && Name(foreignKeys.Row(r + 1)[0]) == name) continue;
    // The rules come from the group's first row.
    int32_t first = r;
    while (first > 0 && Name(foreignKeys.Row(first - 1)[0]) == name) --first;
    TDriverTableConstraint constraint{};
    SetFixedText(&constraint.Name, sizeof constraint.Name, name, kNameUnits);
    SetFixedText(&constraint.TableName, sizeof constraint.TableName, table, kNameUnits);
    SetFixedText(&constraint.FieldName, sizeof constraint.FieldName, fields, kListUnits);
    SetFixedText(&constraint.RefTableName, sizeof constraint.RefTableName, Name(foreignKeys.Row(first)[3]), kNameUnits);
    SetFixedText(&constraint.RefFieldName, sizeof constraint.RefFieldName, referenced, kListUnits);
    // The primary and unique flags stay false from the value initialisation above.
    constraint.IsForeignKey = true;
    constraint.UpdateRule = RuleCode(Name(foreignKeys.Row(first)[1]));
    constraint.DeleteRule = RuleCode(Name(foreignKeys.Row(first)[2]));
    schema.Constraints.push_back(constraint);
    fields.clear();
    referenced.clear();
  }
  return true;
}

}  // namespace kz
