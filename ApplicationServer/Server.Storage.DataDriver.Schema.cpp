/*
 * Turns the create, delete, drop and alter lists of a schema into DDL in the driver's dialect, and
 * reads existing tables back through the driver's schema functions. Each operation that changes
 * the database first checks the names of its whole list, then fills dialect templates and runs the
 * statements one by one through the transaction. Failures of single statements are collected while
 * the rest still run, and are raised as one error at the end. The script writer uses the same
 * statement builders but runs nothing. The alter step needs the actual columns too, from the
 * schema or read on the spot, to choose between changing a column in place and adding it. The
 * transaction methods at the end only gather dialect and source from the driver and pass the work
 * on.
 */
#include "Server.Storage.DataDriver.Schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <unordered_set>
#include <vector>

#include "Common.ClassUtils.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Query.h"
#include "Common.Text.h"
#include "Server.Storage.DataDriver.SQL.h"
#include "Server.Storage.DataDriver.Transaction.h"

namespace kz {

namespace {

using TDataType = TDataClassField::DataType;
using enum TDataClassField::DataType;

// The class name that the collected failures are raised under, see TFailures::RaiseIfAny.
constexpr std::string_view kErrorClass = "Server.Storage.DataDriver.Transaction";

// A fixed-width text field of a driver record: up to its first NUL, or whole
// when it fills its width. Copied because the records are packed.
std::string FixedText(const void* field, std::size_t bytes) {
  // The width counts bytes, the string UTF-16 units: a field of 64 bytes gives 32 units.
  std::u16string units(bytes / sizeof(char16_t), u'\0');
  std::memcpy(units.data(), field, units.size() * sizeof(char16_t));
  if (const std::size_t end = units.find(u'\0'); end != std::u16string::npos) units.resize(end);
  return Utf16ToUtf8(units);
}

// Turns a dialect without a syntax record into a readable error. The builders reach the templates
// through this function, so none of them follows a nil pointer.
const TDriverSyntax& SyntaxOf(const TSchemaDialect& dialect) {
  if (!dialect.Syntax) throw Exception("Data Driver: the storage's driver has no SQL dialect for schema changes");
  return *dialect.Syntax;
}

// {"A", "B"} gives "A,B" and an empty list gives an empty text. The names are not quoted here, so
// they must have passed the identifier check before.
std::string Join(const TArrayString& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ',';
    text += name;
  }
  return text;
}

// Quoting as an SQL text literal.
std::string QuotedText(std::string_view text) {
  // A quote inside the text is doubled so that it does not end the literal: O'Neil becomes
  // 'O''Neil'.
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

// The date-time picture of the dialect's formats: yyyy, mm, dd, hh, nn, ss;
// "/" and ":" are the default date and time separators.
std::string FormatPicture(std::string_view picture, TDateTime value) {
  // The picture is scanned from left to right, and a token is replaced wherever it occurs, inside
  // words as well. "DATE" holds none of the tokens and comes through unchanged; a word with "mm"
  // or "ss" in it would not.
  const TDateTimeParts parts = DecodeDateTime(value);
  std::string text;
  for (std::size_t i = 0; i < picture.size();) {
    const std::string_view rest = picture.substr(i);
    // Compares without regard to case. The length test comes first, so a picture that ends in the
    // middle of a token has its last characters copied as they are.
    auto token = [&rest](std::string_view t) { return rest.size() >= t.size() && SameText(rest.substr(0, t.size()), t); };
    if (token("yyyy")) {
      text += fmt::format("{:04}", parts.Year);
      i += 4;
      continue;
    }
    // -1 stands for "no token here", because 0 is a real hour, minute or second. Months are "mm"
    // and minutes "nn", so the two cannot be confused.
    int number = -1;
    if (token("mm")) number = parts.Month;
    else if (token("dd")) number = parts.Day;
    else if (token("hh")) number = parts.Hour;
    else if (token("nn")) number = parts.Minute;
    else if (token("ss")) number = parts.Second;
    if (number >= 0) {
      text += fmt::format("{:02}", number);
      i += 2;
      continue;
    }
    // A "/" is written as "-", everything else is copied. "yyyy/mm/dd" for the fifth of March 2024
    // gives 2024-03-05.
    text += picture[i] == '/' ? '-' : picture[i];
    ++i;
  }
  return text;
}

// Types other than date and time, text columns included, take the full date-time picture, so a
// date default in a text column keeps its time of day.
PWideChar PictureFor(const TDriverSyntax& syntax, TDataType type) {
  if (type == dtDate) return syntax.Formats.Date;
  if (type == dtTime) return syntax.Formats.Time;
  return syntax.Formats.DateTime;
}

// A date-time default as an SQL literal: the picture's text quoted, unless
// the picture writes its own literal (it holds quotes, as "DATE 'yyyy-mm-dd'"
// does for a database whose bare text dates depend on session settings).
// A text column then takes the quoted part alone.
std::string DateLiteral(const TDriverSyntax& syntax, TDataType type, TDateTime value) {
  std::string picture = WideText(PictureFor(syntax, type));
  const std::size_t open = picture.find('\'');
  const std::size_t close = picture.rfind('\'');
  // Two separate quotes are needed for the picture to count as a literal of its own; with none or
  // a single one it is formatted and quoted as a whole.
  if (open != std::string::npos && close > open) {
    // The picture brings its own quotes, so the result is not quoted again: "DATE 'yyyy-mm-dd'"
    // gives DATE '2024-03-05'.
    if (type == dtDate || type == dtTime || type == dtDateTime) return FormatPicture(picture, value);
    // Keeps what stands between the first and the last quote. "TIMESTAMP 'yyyy-mm-dd hh:nn:ss'"
    // becomes "yyyy-mm-dd hh:nn:ss", which is then formatted and quoted as plain text.
    picture = picture.substr(open + 1, close - open - 1);
  }
  return QuotedText(FormatPicture(picture, value));
}

// ---------------------------------------------------------------------------
// The identifier rule

// Within the dialect's length too: a longer name would reach the database
// and fail there, or be cut.
void CheckName(const TSchemaDialect& dialect, std::string_view what, std::string_view name) {
  // `what` is the kind of name, such as "index column", and serves the message alone.
  if (!IsQueryIdentifier(name))
    throw Exception(fmt::format("Schema change refused: {} name \"{}\" is not a valid SQL identifier", what, name));
  // A name of exactly the limit passes: with a limit of 31 bytes, 31 are taken and 32 refused. The
  // size is in bytes of UTF-8, not in characters.
  if (const std::size_t limit = IdentifierLength(dialect.Syntax); name.size() > limit)
    throw Exception(fmt::format("Schema change refused: {} name \"{}\" is longer than the {} bytes the database takes",
                                what, name, limit));
}

// A comma-separated list of column names, as constraints hold them.
// A list may have blanks after its commas ("A, B"), which SQL allows
// there; each name itself must pass.
void CheckNameList(const TSchemaDialect& dialect, std::string_view what, std::string_view names) {
  // Trims a view of the name for the test only; the list itself goes into the statement with its
  // blanks. Blanks alone are trimmed, so a tab stays part of the name.
  const auto check = [&](std::string_view name) {
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    CheckName(dialect, what, name);
  };
  std::size_t start = 0;
  for (std::size_t comma; (comma = names.find(',', start)) != std::string_view::npos; start = comma + 1)
    check(names.substr(start, comma - start));
  // The part after the last comma, or the whole list when it has no comma. An empty list or a
  // trailing comma therefore sends an empty name to CheckName.
  check(names.substr(start));
}

// Covers the names the statement builders take from a table: its own, its columns, indices and
// constraints with their column lists. Index and constraint names go into the templates unquoted,
// so a new kind of name used by a builder needs its check here as well. Raises at the first name
// that does not pass.
void CheckTable(const TSchemaDialect& dialect, ISchemaTableReader& table) {
  CheckName(dialect, "table", table.TableName());
  const Ref<ISchemaFieldsReader> fields = table.Fields();
  for (int32_t i = 0; i < fields->Count(); ++i) CheckName(dialect, "column", fields->ByIndex(i)->Name());
  const Ref<ISchemaIndicesReader> indices = table.Indices();
  for (int32_t i = 0; i < indices->Count(); ++i) {
    const Ref<ISchemaIndexReader> index = indices->ByIndex(i);
    CheckName(dialect, "index", index->Name());
    for (const std::string& column : index->Fields()) CheckName(dialect, "index column", column);
  }
  const Ref<ISchemaConstraintsReader> constraints = table.Constraints();
  for (int32_t i = 0; i < constraints->Count(); ++i) {
    const Ref<ISchemaConstraintReader> constraint = constraints->ByIndex(i);
    CheckName(dialect, "constraint", constraint->Name());
    CheckName(dialect, "constraint table", constraint->TableName());
    CheckNameList(dialect, "constraint column", constraint->FieldName());
    // A foreign key must name its target, so even an empty name is tested. For other constraints
    // an empty reference is normal and is skipped, while one that is filled in still has to pass.
    if (constraint->IsForeignKey() || !constraint->RefTableName().empty())
      CheckName(dialect, "referenced table", constraint->RefTableName());
    if (constraint->IsForeignKey() || !constraint->RefFieldName().empty())
      CheckNameList(dialect, "referenced column", constraint->RefFieldName());
  }
}

// Runs over the whole list before the first statement. A bad name in the third table would
// otherwise be found after the first two were already changed.
void CheckTables(const TSchemaDialect& dialect, const Ref<ISchemaTablesReader>& tables) {
  for (int32_t i = 0; i < tables->Count(); ++i) CheckTable(dialect, *tables->ByIndex(i));
}

// ---------------------------------------------------------------------------
// Statements

// The failure messages of one operation, each followed by a line feed.
class TFailures {
 public:
  // Keeps one failed step from stopping the steps after it: the message is stored and the caller
  // goes on. A step that later code depends on has to report its success separately, as
  // ChangeColumnType does with its flag.
  template <class Work>
  void Guard(Work&& work) {
    try {
      work();
    } catch (const std::exception& error) {
      Add(error.what());
    }
  }
  void Add(std::string_view message) {
    fText += message;
    fText += '\n';
  }
  // Raises the messages of all failed steps as one error, and does nothing when no step failed. It
  // has to be called after the last step, since the object does not report by itself.
  void RaiseIfAny(std::string_view method) const {
    if (!fText.empty()) throw EBaseError(kErrorClass, method, -1, TErrorSeverity::esError, fText);
  }

 private:
  std::string fText;
};

// Runs `work(table, failures)` for each table of the list once every name
// of the list has passed, then raises what failed as `method`.
template <class Work>
void ForEachTable(const TSchemaDialect& dialect, const Ref<ISchemaTablesReader>& tables, std::string_view method,
                  Work&& work) {
  // Outside the failure list on purpose of order: a refused name raises its own exception here,
  // before any statement has run.
  CheckTables(dialect, tables);
  TFailures failures;
  // What `work` lets escape ends the loop and leaves the remaining tables untouched. Steps that
  // may fail on their own belong inside failures.Guard.
  for (int32_t t = 0; t < tables->Count(); ++t) work(*tables->ByIndex(t), failures);
  failures.RaiseIfAny(method);
}

// An empty statement (a template the dialect leaves empty) is not run.
void Execute(IDataDriverTransaction& transaction, const std::string& sql) {
  if (!sql.empty()) transaction.ExecuteDDL(sql, nullptr);
}

// A dialect template filled in one pass with `values`, `more` and the
// storage's settings. A setting the template names that may not stand in SQL
// text refuses the statement before any text is built.
std::string Fill(const TSchemaDialect& dialect, PWideChar sqlTemplate, std::initializer_list<TTemplateValue> values,
                 std::initializer_list<TTemplateValue> more = {}) {
  const std::string text = WideText(sqlTemplate);
  // Only settings the template really names are tested, so an unusual user name does not block
  // statements without "${USER}".
  if (const std::string refused = RefusedStorageSetting(text, {dialect.Database, dialect.User, dialect.Host});
      !refused.empty())
    throw Exception(fmt::format("Schema change refused: invalid {}", refused));
  // An initializer list cannot grow, so the three groups of values are gathered in a vector and
  // handed over together. That keeps the filling to a single pass, in which no value is searched
  // for placeholders.
  std::vector<TTemplateValue> all(values);
  all.insert(all.end(), more);
  all.insert(all.end(), {{"DATABASE", dialect.Database}, {"USER", dialect.User}, {"HOST", dialect.Host}});
  return FillTemplate(text, all);
}

// For templates that need nothing but the table, whose name is quoted as the dialect asks.
std::string TableStatement(const TSchemaDialect& dialect, PWideChar sqlTemplate, std::string_view table) {
  return Fill(dialect, sqlTemplate, {{"TABLE", QuoteName(dialect, table)}});
}

// Empty when the dialect has no grant template; Execute then skips it, and SchemaDDL tests for it.
std::string GrantStatement(const TSchemaDialect& dialect, std::string_view table) {
  return TableStatement(dialect, SyntaxOf(dialect).Table.Grant, table);
}

// The table comes from the constraint itself, not from the table that lists it.
std::string DropConstraintStatement(const TSchemaDialect& dialect, ISchemaConstraintReader& constraint) {
  // MySQL names every primary key PRIMARY, whatever name it was made or is
  // reported under, so it is dropped without a name.
  if (constraint.IsPrimaryKey() && SameText(dialect.Kind, "MySQL"))
    return TableStatement(dialect, u"ALTER TABLE ${TABLE} DROP PRIMARY KEY", constraint.TableName());
  return Fill(dialect, SyntaxOf(dialect).Table.DropConstraint,
              {{"TABLE", QuoteName(dialect, constraint.TableName())}, {"CONSTRAINT", constraint.Name()}});
}

// The table is passed along with the index because some databases, MySQL among them, drop an index
// by table and name.
std::string DropIndexStatement(const TSchemaDialect& dialect, std::string_view table, ISchemaIndexReader& index) {
  return Fill(dialect, SyntaxOf(dialect).Table.DropIndex,
              {{"TABLE", QuoteName(dialect, table)}, {"INDEX", index.Name()}});
}

// `more` fills what the column's template names besides table and column.
std::string ColumnStatement(const TSchemaDialect& dialect, PWideChar sqlTemplate, std::string_view table,
                            std::string_view column, std::initializer_list<TTemplateValue> more = {}) {
  // Both names are quoted here. Values in `more`, such as a default literal or a type, go in as
  // the caller made them.
  return Fill(dialect, sqlTemplate, {{"TABLE", QuoteName(dialect, table)}, {"COLUMN", QuoteName(dialect, column)}},
              more);
}

// "${COLUMN}" receives the whole definition here, with type, default and NOT NULL, and not just
// the name as in ColumnStatement.
std::string AddColumnStatement(const TSchemaDialect& dialect, std::string_view table, ISchemaFieldReader& field) {
  return Fill(dialect, SyntaxOf(dialect).Table.AddColumn,
              {{"TABLE", QuoteName(dialect, table)}, {"COLUMN", GetTableFieldSql(dialect, field)}});
}

// The column definition with its alignment tab widened to `width` + 1
// columns after the name. Only that tab: a default literal keeps its own.
std::string AlignedColumn(const TSchemaDialect& dialect, ISchemaFieldReader& field, std::size_t width) {
  std::string definition = GetTableFieldSql(dialect, field);
  // Needs width >= length, or the unsigned subtraction below wraps to a huge count; taking the
  // width from LongestFieldName over the same fields ensures it. With width 10 and a name of 4
  // units the tab becomes 10 - 4 + 1 = 7 blanks. Quotes are left out of both measures, so the
  // types still line up.
  const std::size_t length = Utf16Length(field.Name());
  if (const std::size_t tab = definition.find('\t'); tab != std::string::npos)
    definition.replace(tab, 1, std::string(width - length + 1, ' '));
  return definition;
}

// Measured in UTF-16 units, as AlignedColumn measures the single name; the two must use the same
// measure. A table without fields gives 0.
std::size_t LongestFieldName(ISchemaFieldsReader& fields) {
  std::size_t longest = 0;
  for (int32_t i = 0; i < fields.Count(); ++i) longest = std::max(longest, Utf16Length(fields.ByIndex(i)->Name()));
  return longest;
}

// The text for running the statement, without a closing semicolon. SchemaDDL writes its own layout
// for reading, so a change to the form of CREATE TABLE has to be made in both places.
std::string CreateTableText(const TSchemaDialect& dialect, ISchemaTableReader& table) {
  std::string sql = TableStatement(dialect, SyntaxOf(dialect).Table.Create, table.TableName());
  sql += " (\n";
  const Ref<ISchemaFieldsReader> fields = table.Fields();
  const std::size_t width = LongestFieldName(*fields);
  for (int32_t i = 0; i < fields->Count(); ++i) {
    if (i > 0) sql += ",\n";
    sql += ' ' + AlignedColumn(dialect, *fields->ByIndex(i), width);
  }
  return sql + ")\n";
}

// The table of `list` named `name` ignoring case, or empty.
Ref<ISchemaTableReader> FindTable(ISchemaTablesReader& list, std::string_view name) {
  for (int32_t i = 0; i < list.Count(); ++i)
    if (Ref<ISchemaTableReader> table = list.ByIndex(i); SameText(table->TableName(), name)) return table;
  return nullptr;
}

// Case is ignored because databases that fold names report them in another case than the class
// declares. Empty when there is no such column.
Ref<ISchemaFieldReader> FindField(ISchemaTableReader& table, std::string_view name) {
  const Ref<ISchemaFieldsReader> fields = table.Fields();
  for (int32_t i = 0; i < fields->Count(); ++i)
    if (Ref<ISchemaFieldReader> field = fields->ByIndex(i); SameText(field->Name(), name)) return field;
  return nullptr;
}

// A column listed to drop that the alter list also holds has changed: it is
// altered in place rather than dropped, which would lose its values.
bool AlsoAltered(ISchemaReader& schema, std::string_view table, std::string_view column) {
  // Both the table and the column must be in the alter list; when either is absent, the column is
  // really dropped.
  const Ref<ISchemaTableReader> altered = FindTable(*schema.TablesAlter(), table);
  return altered && FindField(*altered, column);
}

// The constraints, then the indices a table lists, each by itself.
void DropKeys(const TSchemaDialect& dialect, IDataDriverTransaction& transaction, ISchemaTableReader& table,
              TFailures& failures) {
  // Constraints go first, since a database commonly refuses to drop an index while a constraint
  // still rests on it.
  const Ref<ISchemaConstraintsReader> constraints = table.Constraints();
  for (int32_t i = 0; i < constraints->Count(); ++i)
    failures.Guard([&] { Execute(transaction, DropConstraintStatement(dialect, *constraints->ByIndex(i))); });
  const Ref<ISchemaIndicesReader> indices = table.Indices();
  for (int32_t i = 0; i < indices->Count(); ++i)
    failures.Guard([&] { Execute(transaction, DropIndexStatement(dialect, table.TableName(), *indices->ByIndex(i))); });
}

// ---------------------------------------------------------------------------
// Type changes of existing columns

enum class TTypeChange : uint8_t { None, Widen, Refuse };

bool OneOf(TDataType type, std::initializer_list<TDataType> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Whether the actual column `a` already holds what the expected column `e`
// asks for, can be widened to it in place, or would lose values.
TTypeChange ClassifyTypeChange(ISchemaFieldReader& e, ISchemaFieldReader& a) {
  // `to` and `toSize` describe the declared column, `from` and `fromSize` the one in the database.
  // Swapping the arguments would turn widening into narrowing.
  const TDataType to = e.DataType();
  const TDataType from = a.DataType();
  const int32_t toSize = e.Size(), fromSize = a.Size();
  // Going from 50 to 100 is Widen, from 100 to 50 Refuse, and equal sizes need nothing.
  auto bySize = [&] {
    return toSize == fromSize ? TTypeChange::None : toSize > fromSize ? TTypeChange::Widen : TTypeChange::Refuse;
  };
  // For pairs of types that are either good as they are or not convertible, with no widening in
  // between.
  auto keepIf = [](bool holds) { return holds ? TTypeChange::None : TTypeChange::Refuse; };
  switch (to) {
    // The three are one column type in SQL, written from the same VarString template, so only the
    // size tells them apart.
    case dtVarString:
    case dtPassword:
    case dtHyperLink:
      if (OneOf(from, {dtVarString, dtPassword, dtHyperLink})) return bySize();
      // Equal sizes still count as Widen, because the column type itself has to change from fixed
      // to variable.
      if (from == dtFixString) return toSize >= fromSize ? TTypeChange::Widen : TTypeChange::Refuse;
      return TTypeChange::Refuse;
    case dtFixString:
      return from == dtFixString ? bySize() : TTypeChange::Refuse;
    // Booleans are written as 'T' and 'F', so a fixed text column of one character already holds
    // them.
    case dtBoolean:
      return keepIf(from == dtBoolean || (from == dtFixString && fromSize == 1));
    // The largest 32-bit integer, 2147483647, has 10 digits, so a numeric column of precision 10
    // without decimals holds them all. A 64-bit column is refused here, not narrowed.
    case dtInteger:
      return keepIf(from == dtInteger || (from == dtNumeric && a.Scale() == 0 && fromSize >= 10));
    // The same reasoning with 19 digits, the length of 9223372036854775807. An integer column can
    // be widened without loss.
    case dtLargeint:
      if (from == dtInteger) return TTypeChange::Widen;
      return keepIf(from == dtLargeint || (from == dtNumeric && a.Scale() == 0 && fromSize >= 19));
    case dtNumeric:
      if (from != dtNumeric) return TTypeChange::Refuse;
      // A column of (18,4) is kept where (15,2) is asked for. (10,2) against (12,2) goes on to the
      // next line and is widened, because the scale is equal; (10,2) against (12,4) is refused
      // there.
      if (a.Scale() >= e.Scale() && fromSize >= toSize) return TTypeChange::None;
      return a.Scale() == e.Scale() ? TTypeChange::Widen : TTypeChange::Refuse;
    // Four decimals are what counts here; the precision of the numeric column is not looked at.
    case dtCurrency:
      return keepIf(from == dtCurrency || (from == dtNumeric && a.Scale() == 4));
    // A double column holds every float value and is kept. The opposite direction, below, needs a
    // widening.
    case dtFloat:
      return keepIf(OneOf(from, {dtFloat, dtDouble}));
    case dtDouble:
      if (from == dtFloat) return TTypeChange::Widen;
      return keepIf(from == dtDouble);
    // A date-time column can hold a plain date or a plain time and is left as it is. The reverse
    // is refused under dtDateTime, as half of the value would have no place.
    case dtDate:
      return keepIf(OneOf(from, {dtDate, dtDateTime}));
    case dtTime:
      return keepIf(OneOf(from, {dtTime, dtDateTime}));
    case dtDateTime:
      return keepIf(from == dtDateTime);
    // Text may stay in a binary column, but a binary column declared as such does not accept a
    // text column, as the next group shows.
    case dtMemo:
    case dtRichText:
      return keepIf(OneOf(from, {dtMemo, dtRichText, dtBlob, dtImage}));
    case dtBlob:
    case dtImage:
      return keepIf(OneOf(from, {dtBlob, dtImage}));
    case dtSpec:
    case dtFMTBcd:
    case dtObject:
      break;
  }
  // No column type: the alteration itself reports it.
  return TTypeChange::None;
}

// How each database changes a column's type in place, by driver kind.
std::string_view AlterTypeTemplate(std::string_view kind) {
  // "${COLUMN_DEFINITION}" is the bare type here, without default or NOT NULL. MySQL's MODIFY
  // COLUMN drops both when they are not restated, and AlterColumn, which runs next, sets them
  // again. Other kinds get an empty template, which ChangeColumnType treats as a change that
  // cannot be made.
  if (SameText(kind, "Firebird")) return "ALTER TABLE ${TABLE} ALTER COLUMN ${COLUMN} TYPE ${COLUMN_DEFINITION}";
  if (SameText(kind, "MySQL")) return "ALTER TABLE ${TABLE} MODIFY COLUMN ${COLUMN} ${COLUMN_DEFINITION}";
  if (SameText(kind, "Oracle")) return "ALTER TABLE ${TABLE} MODIFY ${COLUMN} ${COLUMN_DEFINITION}";
  return {};
}

std::string TypeDescription(const TSchemaDialect& dialect, ISchemaFieldReader& field) {
  // Types without a column type make GetTableFieldTypeSql raise. Here the text is needed for
  // comparing and for messages, so a description takes the place of the error; it is not SQL and
  // must not reach a statement.
  try {
    return GetTableFieldTypeSql(dialect, field);
  } catch (const Exception&) {
    return fmt::format("data type {}", static_cast<int>(field.DataType()));
  }
}

// Runs the in-place type change the column needs, if any, and gives the
// type the column has afterwards in `type` (the actual one where it already
// holds the expected values, so that dialects whose default and nullability
// statements restate the type keep it). False when the column's alteration
// is to stop here (refused or failed, reported).
bool ChangeColumnType(const TSchemaDialect& dialect, IDataDriverTransaction& transaction, std::string_view table,
                      ISchemaFieldReader& expected, ISchemaFieldReader& actual, TFailures& failures,
                      std::string& type) {
  const std::string actualType = TypeDescription(dialect, actual);
  type = TypeDescription(dialect, expected);
  // Compares the SQL text, not the data types: a password and a text field of size 50 give the
  // same column and need no change.
  if (actualType == type) return true;
  const TTypeChange change = ClassifyTypeChange(expected, actual);
  // The column is good enough though its type differs, for instance (18,4) where (15,2) is
  // declared. Handing back the actual type keeps later statements that restate the type from
  // narrowing it.
  if (change == TTypeChange::None) {
    // For these three the actual type is a mere description from TypeDescription, so it is not
    // handed on as a type.
    if (actual.DataType() != dtSpec && actual.DataType() != dtFMTBcd && actual.DataType() != dtObject)
      type = actualType;
    return true;
  }
  const std::string_view sqlTemplate = AlterTypeTemplate(dialect.Kind);
  // A change that would be possible in principle also ends here when no statement is known for
  // this kind of database. Nothing has been run for the column by then.
  if (change == TTypeChange::Refuse || sqlTemplate.empty()) {
    failures.Add(fmt::format("Table {} column {}: the type cannot change from {} to {} without losing values", table,
                             expected.Name(), actualType, TypeDescription(dialect, expected)));
    return false;
  }
  // Guard swallows the exception, so the flag is what tells the caller of a failure. It is set
  // after Execute and stays false when Execute raises.
  bool done = false;
  failures.Guard([&] {
    // FillTemplate is enough here, since the templates of AlterTypeTemplate name none of the
    // storage's settings.
    Execute(transaction, FillTemplate(sqlTemplate, {{"TABLE", QuoteName(dialect, table)},
                                                    {"COLUMN", QuoteName(dialect, expected.Name())},
                                                    {"COLUMN_DEFINITION", GetTableFieldTypeSql(dialect, expected)}}));
    done = true;
  });
  return done;
}

// Brings a column's default and nullability in line; raises at the first
// failed statement. For a column known to exist, a failed drop of the
// default means there was none (some databases refuse to drop a default that
// is not there) and the alteration goes on.
void AlterColumn(const TSchemaDialect& dialect, IDataDriverTransaction& transaction, std::string_view table,
                 ISchemaFieldReader& field, bool exists, const std::string& type) {
  const TDriverTable& templates = SyntaxOf(dialect).Table;
  const Variant value = field.Default();
  // A null or an empty variant means that the column has no default, and an existing one is then
  // dropped.
  const bool hasDefault = !value.IsNull() && !value.IsEmpty();
  // The literal goes into its place as it is: a default text holding a
  // placeholder ('${COLUMN_DEFINITION}') is the same text here and in the
  // statement that fills the NULLs.
  const std::string literal = hasDefault ? GetTableFieldDefaultValue(dialect, field) : std::string();
  // The type goes along in both cases, for dialects that restate the column when its default
  // changes. With default 5, "${VALUE}" becomes 5; without a default the drop template takes its
  // place.
  const std::string sql =
      hasDefault ? ColumnStatement(dialect, templates.SetDefault, table, field.Name(),
                                   {{"VALUE", literal}, {"COLUMN_DEFINITION", type}})
                 : ColumnStatement(dialect, templates.DropDefault, table, field.Name(), {{"COLUMN_DEFINITION", type}});
  try {
    Execute(transaction, sql);
  } catch (const std::exception&) {
    // When the column is not known to exist, this failure is how SchemaAlter finds out that it is
    // missing, so it has to get through. A default that cannot be set is a real failure in either
    // case.
    if (!exists || hasDefault) throw;
  }
  // Rows that hold NULL are filled before the column becomes NOT NULL, because the database would
  // refuse the next statement while any are left. Without a default value there is nothing to fill
  // them with, and that statement fails if such rows exist.
  if (field.IsMust() && VarHasValue(value))
    Execute(transaction, FillTemplate("UPDATE ${TABLE} SET ${COLUMN} = ${VALUE} WHERE ${COLUMN} IS NULL",
                                      {{"TABLE", table}, {"COLUMN", field.Name()}, {"VALUE", literal}}));
  // "${DEFAULT}" is for dialects whose nullability statement restates the
  // whole column (MySQL's MODIFY COLUMN) and would otherwise drop the
  // default just set.
  Execute(transaction, ColumnStatement(dialect, field.IsMust() ? templates.DropNullable : templates.SetNullable, table,
                                       field.Name(),
                                       {{"COLUMN_DEFINITION", type},
                                        {"DEFAULT", literal.empty() ? std::string() : " DEFAULT " + literal}}));
}

// ---------------------------------------------------------------------------
// Reading

// Frees the driver's schema handle on every path.
struct TSchemaHandle {
  // Must not be copied, as each copy would free the same handle. `Free` has to be set whenever
  // `Handle` is.
  TFreeSchemaFunc Free;
  void* Handle;
  ~TSchemaHandle() {
    // No handle means the driver found no table and there is nothing to free.
    if (Handle) Free(Handle);
  }
};

// Reads `name` from the driver into the table `add` makes; false when the
// driver has no such table.
bool ReadTable(const TSchemaSource& source, std::string_view name, bool withKeys,
               const std::function<Ref<ISchemaTable>()>& add) {
  // The driver looks the name up as the database keeps it; a database that
  // folds names keeps the class's tables in upper case.
  const std::u16string wide = Utf8ToUtf16(source.QuotedChar == u'"' ? AsciiUpperCase(name) : std::string(name));
  // The driver points these at its own arrays, and they are read only while `handle` below is
  // alive. The texts are copied out by FixedText, so the table keeps no pointer into them.
  TDriverTableField* fields = nullptr;
  TDriverTableIndex* indices = nullptr;
  TDriverTableConstraint* constraints = nullptr;
  int32_t fieldsCount = 0, indicesCount = 0, constraintsCount = 0;
  const TSchemaHandle handle{source.FreeSchema, source.GetSchema(source.Transaction, wide.c_str(), &fields,
                                                                 &fieldsCount, &indices, &indicesCount, &constraints,
                                                                 &constraintsCount)};
  // Tested before `add` is called, so a table the database does not have leaves no empty entry in
  // the schema.
  if (!handle.Handle) return false;
  const Ref<ISchemaTable> table = add();
  for (int32_t i = 0; i < fieldsCount; ++i) {
    const TDriverTableField& f = fields[i];
    TVarData defaultValue;
    // Copied byte by byte, since a member of a packed record may lie at an address that TVarData
    // does not allow.
    std::memcpy(&defaultValue, &f.DefaultValue, sizeof defaultValue);
    // The driver reports whether NULL is allowed, the schema whether a value is required, hence
    // the negation.
    table->AddField(FixedText(&f.Name, sizeof f.Name), static_cast<TDataType>(f.Type), f.Size, f.Scale, !f.Nullable,
                    VarDataToVariant(defaultValue));
  }
  // Companion tables are read without keys: their indices and constraints are not entered in the
  // schema.
  if (!withKeys) return true;
  for (int32_t i = 0; i < indicesCount; ++i) {
    const TDriverTableIndex& x = indices[i];
    const std::string text = FixedText(&x.Fields, sizeof x.Fields);
    TArrayString columns;
    // "A,B" gives the columns A and B. Without this test an empty text would give one column with
    // an empty name, because the part after the last comma is added without a condition.
    if (!text.empty()) {
      std::size_t start = 0;
      for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        columns.push_back(text.substr(start, comma - start));
      columns.push_back(text.substr(start));
    }
    table->AddIndex(FixedText(&x.Name, sizeof x.Name), x.IsUnique, columns);
  }
  for (int32_t i = 0; i < constraintsCount; ++i) {
    const TDriverTableConstraint& c = constraints[i];
    // The rule numbers are cast just as the driver gives them. GetTableConstrainAlterSql compares
    // them with the length of its tables before using them as an index.
    table->AddConstraint(FixedText(&c.Name, sizeof c.Name), FixedText(&c.TableName, sizeof c.TableName),
                         FixedText(&c.FieldName, sizeof c.FieldName), c.IsPrimaryKey, c.IsForeignKey, c.IsUniqueKey,
                         FixedText(&c.RefTableName, sizeof c.RefTableName),
                         FixedText(&c.RefFieldName, sizeof c.RefFieldName),
                         static_cast<TSchemaConstraintUpdateRule>(c.UpdateRule),
                         static_cast<TSchemaConstraintDeleteRule>(c.DeleteRule));
  }
  return true;
}

bool BaseClassIsDocumentClass(IDataClass& dataClass) {
  // The class itself is entered first, so a chain that leads back to it is noticed as well as a
  // loop among its bases.
  std::unordered_set<const TObject*> visited{ObjectOf(&dataClass)};
  for (Ref<IDataClass> base = dataClass.GetBaseClass(); base; base = base->GetBaseClass()) {
    // Objects are compared by identity. Without this check a cycle would keep the loop running
    // forever.
    if (!visited.insert(ObjectOf(base)).second)
      throw Exception(fmt::format("Data class {} has a cycle in its base classes", dataClass.GetName()));
    if (base->IsDocumentClass()) return true;
  }
  return false;
}

}  // namespace

// Raises for a driver without SQL, so a dialect made here has its syntax record set.
TSchemaDialect TSchemaDialect::Of(const TDataDriver& driver, std::string kind) {
  if (!driver.Syntax())
    throw EServerError("TTransaction", "DataStorage.Schema", 0, TErrorSeverity::esError,
                       "Storage " + driver.StorageName() + " has no SQL dialect");
  const TDriverCreateParameters& parameters = driver.CreateParameters();
  TSchemaDialect dialect;
  // The record is referred to, not copied, and must outlive the dialect.
  dialect.Syntax = driver.Syntax();
  dialect.Kind = std::move(kind);
  dialect.Database = WideText(parameters.Name);
  dialect.User = WideText(parameters.User);
  dialect.Host = WideText(parameters.Host);
  return dialect;
}

std::string QuoteStr(std::string_view text, char16_t quote) {
  // An empty name stays empty instead of becoming a pair of quotes.
  if (text.empty()) return {};
  // A quote of 0 means that the dialect does not quote, and the name is returned bare. Quotes
  // inside the text are not doubled, so callers pass names that have been through the identifier
  // check.
  const std::string mark = quote ? Utf16ToUtf8(std::u16string(1, quote)) : std::string();
  return mark + std::string(text) + mark;
}

std::string QuoteName(const TSchemaDialect& dialect, std::string_view name) {
  const char16_t quote = SyntaxOf(dialect).QuotedChar;
  // A name in double quotes is case-sensitive, while a bare one is folded to upper case by
  // databases such as Oracle and Firebird. Writing Orders as "ORDERS" makes the quoted and the
  // bare form mean the same table. With other quotes the case is kept.
  return QuoteStr(quote == u'"' ? AsciiUpperCase(name) : std::string(name), quote);
}

// Gives the type alone, without default or nullability. Raises for data types that have no column,
// which SchemaAlter also uses as a test.
std::string GetTableFieldTypeSql(const TSchemaDialect& dialect, ISchemaFieldReader& field) {
  const TDriverTypes& types = SyntaxOf(dialect).Types;
  switch (field.DataType()) {
    case dtBoolean: return WideText(types.Boolean);
    case dtInteger: return WideText(types.Integer);
    case dtLargeint: return WideText(types.Largeint);
    case dtNumeric:
      // A template like NUMERIC(${SIZE},${SCALE}) with size 15 and scale 2 gives NUMERIC(15,2).
      return FillTemplate(WideText(types.Numeric),
                          {{"SIZE", std::to_string(field.Size())}, {"SCALE", std::to_string(field.Scale())}});
    case dtCurrency: return WideText(types.Currency);
    case dtFloat: return WideText(types.Float);
    case dtDouble: return WideText(types.Double);
    case dtDate: return WideText(types.Date);
    case dtTime: return WideText(types.Time);
    case dtDateTime: return WideText(types.DateTime);
    case dtFixString:
      return FillTemplate(WideText(types.FixString), {{"SIZE", std::to_string(field.Size())}});
    // Passwords and links are stored as ordinary variable text. ClassifyTypeChange groups the same
    // three types, and the two lists have to stay in step.
    case dtVarString:
    case dtPassword:
    case dtHyperLink:
      return FillTemplate(WideText(types.VarString), {{"SIZE", std::to_string(field.Size())}});
    case dtMemo:
    case dtRichText: return WideText(types.Clob);
    case dtBlob:
    case dtImage: return WideText(types.Blob);
    case dtSpec:
    case dtFMTBcd:
    case dtObject: break;
  }
  throw Exception(fmt::format("Data Driver: field {} data type is not supported.", field.Name()));
}

// Callers test for a null or empty default first. The type of the column decides before the type
// of the value, and values of other kinds give an empty text.
std::string GetTableFieldDefaultValue(const TSchemaDialect& dialect, ISchemaFieldReader& field) {
  const TDriverSyntax& syntax = SyntaxOf(dialect);
  const Variant value = field.Default();
  const TVarType kind = value.VarType();
  const TDataType type = field.DataType();
  // A Boolean value is kept out of the numbers, so that it is written as 'T' or 'F' further down
  // and not as a number.
  const bool number = VarTypeIsNumeric(kind) && kind != varBoolean;
  if (type == dtBoolean) {
    // For a Boolean column the numbers 1 and -1 give 'T' and 0 gives 'F'. Other values go through
    // V2Bool, with false as the fallback.
    const bool on = number ? value.AsDouble() != 0 : V2Bool(value, false);
    return on ? "'T'" : "'F'";
  }
  if (VarTypeIsStr(kind)) {
    const std::string text = VarToStr(value);
    // NOW is resolved while the statement is built: the column's default is that fixed moment, not
    // the time of a later insert.
    if (SameText(text, "NOW")) return DateLiteral(syntax, type, dialect.Now());
    return QuotedText(text);
  }
  if (number) return VarToStr(value);
  // Stored the way Booleans are stored in text columns.
  if (kind == varBoolean) return value.AsBoolean() ? "'T'" : "'F'";
  // For a date in a column that is not a date type, the quoted text form of the value is used and
  // the dialect's pictures are not.
  if (kind == varDate) {
    if (OneOf(type, {dtDate, dtTime, dtDateTime}))
      return DateLiteral(syntax, type, value.AsDateTime());
    return QuotedText(VarToStr(value));
  }
  return {};
}

std::string GetTableFieldSql(const TSchemaDialect& dialect, ISchemaFieldReader& field) {
  // This tab has to remain the first one in the text, because AlignedColumn replaces the first it
  // finds.
  std::string sql = QuoteName(dialect, field.Name()) + '\t' + GetTableFieldTypeSql(dialect, field);
  const Variant value = field.Default();
  if (!value.IsNull() && !value.IsEmpty())
    if (const std::string literal = GetTableFieldDefaultValue(dialect, field); !literal.empty())
      sql += " DEFAULT " + literal;
  // NOT NULL comes after the default, the order that Oracle and Firebird require.
  if (field.IsMust()) sql += " NOT NULL";
  return sql;
}

// Index, table and columns go in unquoted, so their names must have passed CheckTable. Where the
// database folds bare names to upper case, this is the same table that QuoteName writes in
// capitals.
std::string GetTableIndexAlter(const TSchemaDialect& dialect, std::string_view table, ISchemaIndexReader& index) {
  const TDriverTable& templates = SyntaxOf(dialect).Table;
  return Fill(dialect, index.IsUnique() ? templates.CreateUniqueIndex : templates.CreateIndex,
              {{"INDEX", index.Name()}, {"TABLE", table}, {"COLUMNS", Join(index.Fields())}});
}

std::string GetTableConstrainAlterSql(const TSchemaDialect& dialect, ISchemaConstraintReader& constraint) {
  const TDriverTable& templates = SyntaxOf(dialect).Table;
  std::string sql;
  const std::string table = constraint.TableName(), name = constraint.Name(), columns = constraint.FieldName();
  // Primary, foreign and unique are asked in this order and the first that holds decides. A
  // constraint that is none of them raises, and the caller reports it.
  if (constraint.IsPrimaryKey()) {
    sql = Fill(dialect, templates.AddPrimaryKeyConstraint,
               {{"TABLE", table}, {"CONSTRAINT", name}, {"COLUMNS", columns}});
  } else if (constraint.IsForeignKey()) {
    sql = Fill(dialect, templates.AddForeignKeyConstraint,
               {{"TABLE", table},
                {"CONSTRAINT", name},
                {"COLUMNS", columns},
                {"REFTABLE", constraint.RefTableName()},
                {"REFCOLUMNS", constraint.RefFieldName()}});
  } else if (constraint.IsUniqueKey()) {
    sql = Fill(dialect, templates.AddUniqueConstraint, {{"TABLE", table}, {"CONSTRAINT", name}, {"COLUMNS", columns}});
  } else {
    throw Exception(fmt::format("Constraint {} is of unsupported type", constraint.Name()));
  }
  // Indexed by the number of the rule: 1 gives CASCADE, 2 SET NULL, 3 SET DEFAULT. The first and
  // the last entry add nothing and leave the action to the database. A new rule in the enumeration
  // needs its entry at the matching position in both tables.
  static constexpr std::string_view kUpdate[] = {"", " ON UPDATE CASCADE", " ON UPDATE SET NULL",
                                                 " ON UPDATE SET DEFAULT", ""};
  static constexpr std::string_view kDelete[] = {"", " ON DELETE CASCADE", " ON DELETE SET NULL",
                                                 " ON DELETE SET DEFAULT", ""};
  // Numbers beyond the table add nothing; a negative one becomes very large in the cast and is
  // caught too. The clauses are added whatever the kind of constraint, so primary and unique keys
  // need rules that map to an empty text.
  if (const auto rule = static_cast<std::size_t>(constraint.UpdateRule()); rule < std::size(kUpdate)) sql += kUpdate[rule];
  if (const auto rule = static_cast<std::size_t>(constraint.DeleteRule()); rule < std::size(kDelete)) sql += kDelete[rule];
  return sql;
}

// ---------------------------------------------------------------------------

void SchemaRead(const TSchemaSource& source, ISchema& schema) {
  // A driver that cannot read schemas is no error: the schema is marked unsupported and gets no
  // tables.
  if (!source.CanRead) {
    schema.SetSupported(false);
    return;
  }
  schema.SetSupported(true);
  const Ref<IDataClass> dataClass = schema.DataClass();
  // The class gives the name of the main table and decides which companion tables are looked for.
  if (!dataClass) throw Exception("Schema.Read needs the data class of the schema to name its tables");
  const std::string name = dataClass->GetName();
  // The result is not needed: a table the database lacks is simply absent from the schema
  // afterwards.
  ReadTable(source, name, true, [&] { return schema.AddTable(name); });
  std::vector<TCompanionTable> companions;
  // Version and file tables are read for the topmost document class of a chain alone. A class
  // derived from another document class does not look for them.
  if (dataClass->IsDocumentClass() && !BaseClassIsDocumentClass(*dataClass))
    companions = {TCompanionTable::ctVersion, TCompanionTable::ctFile};
  // The verification looks for the access table of a monitored class among
  // the tables read.
  if (dataClass->IsMonitoredUserAccess()) companions.push_back(TCompanionTable::ctAccess);
  for (const TCompanionTable kind : companions) {
    const std::string companion = CompanionTableName(dataClass, kind);
    ReadTable(source, companion, false, [&] { return schema.AddTable(companion); });
  }
}

// Empty both when the driver cannot read schemas and when the table does not exist; the caller
// cannot tell the two apart.
Ref<TSchemaTable> ReadSchemaTable(const TSchemaSource& source, std::string_view name) {
  if (!source.CanRead) return nullptr;
  Ref<TSchemaTable> table = New<TSchemaTable>(std::string(name));
  // `add` hands out a second reference to the object made above, so what ReadTable enters lands in
  // the table returned here.
  if (!ReadTable(source, name, true, [&] { return Ref<ISchemaTable>(table.get()); })) return nullptr;
  return table;
}

// Each table is finished, foreign keys included, before the next one is begun. A foreign key to
// another new table therefore needs that table earlier in the list.
void SchemaCreate(const TSchemaDialect& dialect, IDataDriverTransaction& transaction, ISchemaReader& schema) {
  ForEachTable(dialect, schema.TablesCreate(), "SchemaCreate", [&](ISchemaTableReader& table, TFailures& failures) {
    const std::string name = table.TableName();
    // Built outside the guard: a column without an SQL type raises here and ends the operation
    // before this table is created.
    const std::string create = CreateTableText(dialect, table);
    // When the creation fails, the statements below are still tried, and each of them adds its own
    // message to the failures.
    failures.Guard([&] { Execute(transaction, create); });
    // The grant goes to the storage's own user, who mostly owns the table
    // already; its failure does not make the schema wrong.
    try {
      Execute(transaction, GrantStatement(dialect, name));
    } catch (const std::exception& error) {
      Log()->LogError(fmt::format("Warning: the grant on the new table {} to the storage's user failed; the table "
                                  "was created",
                                  name),
                      error.what());
    }
    const Ref<ISchemaIndicesReader> indices = table.Indices();
    for (int32_t i = 0; i < indices->Count(); ++i)
      failures.Guard([&] { Execute(transaction, GetTableIndexAlter(dialect, name, *indices->ByIndex(i))); });
    const Ref<ISchemaConstraintsReader> constraints = table.Constraints();
    // Primary and unique keys come before foreign keys, because a table that refers to itself
    // needs the key in place first. A constraint that answers to none of the three is passed over.
    for (auto kind : {&ISchemaConstraintReader::IsPrimaryKey, &ISchemaConstraintReader::IsUniqueKey,
                      &ISchemaConstraintReader::IsForeignKey})
      for (int32_t i = 0; i < constraints->Count(); ++i)
        if (const Ref<ISchemaConstraintReader> constraint = constraints->ByIndex(i); ((*constraint).*kind)())
          failures.Guard([&] { Execute(transaction, GetTableConstrainAlterSql(dialect, *constraint)); });
  });
}

void SchemaDelete(const TSchemaDialect& dialect, IDataDriverTransaction& transaction, ISchemaReader& schema) {
  ForEachTable(dialect, schema.TablesDelete(), "SchemaDelete", [&](ISchemaTableReader& table, TFailures& failures) {
    const std::string name = table.TableName();
    // The keys go first, and a failure among them does not keep the table itself from being
    // dropped afterwards.
    DropKeys(dialect, transaction, table, failures);
    failures.Guard([&] { Execute(transaction, TableStatement(dialect, SyntaxOf(dialect).Table.Drop, name)); });
  });
}

void SchemaDrop(const TSchemaDialect& dialect, IDataDriverTransaction& transaction, ISchemaReader& schema) {
  ForEachTable(dialect, schema.TablesDrop(), "SchemaDrop", [&](ISchemaTableReader& table, TFailures& failures) {
    const std::string name = table.TableName();
    // The listed keys are dropped before the columns, since a column that is still part of a key
    // can often not be removed.
    DropKeys(dialect, transaction, table, failures);
    const Ref<ISchemaFieldsReader> fields = table.Fields();
    for (int32_t i = 0; i < fields->Count(); ++i) {
      const std::string column = fields->ByIndex(i)->Name();
      // Without this the values of a changed column would be lost here, before SchemaAlter could
      // convert them.
      if (AlsoAltered(schema, name, column)) continue;
      failures.Guard([&] {
        Execute(transaction, ColumnStatement(dialect, SyntaxOf(dialect).Table.DropColumn, name, column));
      });
    }
  });
}

void SchemaAlter(const TSchemaDialect& dialect, IDataDriverTransaction& transaction, const TSchemaSource& source,
                 ISchemaReader& schema) {
  ForEachTable(dialect, schema.TablesAlter(), "SchemaAlter", [&](ISchemaTableReader& table, TFailures& failures) {
    const std::string name = table.TableName();
    const Ref<ISchemaFieldsReader> fields = table.Fields();
    // The tables already read into the schema are preferred; the database is asked only when the
    // table is not among them and there are columns to alter. If that finds nothing either,
    // `actual` stays empty and each column takes the path of trying below.
    Ref<ISchemaTableReader> actual = FindTable(*schema.Tables(), name);
    if (!actual && fields->Count() > 0) actual = ReadSchemaTable(source, name);
    for (int32_t i = 0; i < fields->Count(); ++i) {
      const Ref<ISchemaFieldReader> field = fields->ByIndex(i);
      if (const Ref<ISchemaFieldReader> existing = actual ? FindField(*actual, field->Name()) : nullptr) {
        // Adding a column that exists can only fail and would hide why the
        // alteration failed.
        if (std::string type; ChangeColumnType(dialect, transaction, name, *field, *existing, failures, type))
          failures.Guard([&] {
            // Called for its exception alone. For such a field ChangeColumnType can succeed with a
            // description in `type`, and this call stops it before that text gets into a
            // statement.
            GetTableFieldTypeSql(dialect, *field);  // a field without column type fails here
            AlterColumn(dialect, transaction, name, *field, true, type);
          });
        continue;
      }
      // Nothing is known about the column, so altering it serves as the test. If its type cannot
      // be written, the addition fails for the same reason and that failure is reported.
      try {
        AlterColumn(dialect, transaction, name, *field, false, GetTableFieldTypeSql(dialect, *field));
      } catch (const std::exception&) {
        // Taken as a missing column: added whole, and only that failure
        // counts.
        failures.Guard([&] { Execute(transaction, AddColumnStatement(dialect, name, *field)); });
      }
    }
    // Indices and constraints come after the columns because they may name columns added just
    // above.
    const Ref<ISchemaIndicesReader> indices = table.Indices();
    for (int32_t i = 0; i < indices->Count(); ++i)
      failures.Guard([&] { Execute(transaction, GetTableIndexAlter(dialect, name, *indices->ByIndex(i))); });
    const Ref<ISchemaConstraintsReader> constraints = table.Constraints();
    // In the order of the list, not sorted by kind as in SchemaCreate.
    for (int32_t i = 0; i < constraints->Count(); ++i)
      failures.Guard([&] { Execute(transaction, GetTableConstrainAlterSql(dialect, *constraints->ByIndex(i))); });
  });
}

std::string SchemaDDL(const TSchemaDialect& dialect, ISchemaReader& schema) {
  const Ref<ISchemaTablesReader> drops = schema.TablesDrop();
  const Ref<ISchemaTablesReader> creates = schema.TablesCreate();
  const Ref<ISchemaTablesReader> alters = schema.TablesAlter();
  // All three lists are checked before the first line is written, so a bad name in the last one
  // gives an error and no partial script.
  CheckTables(dialect, drops);
  CheckTables(dialect, creates);
  CheckTables(dialect, alters);
  const TDriverTable& templates = SyntaxOf(dialect).Table;
  std::string script;
  // Lines of one group, then an empty line when the group had any.
  auto group = [&script](int32_t count, const std::function<std::string(int32_t)>& line) {
    for (int32_t i = 0; i < count; ++i) script += line(i) + "\n";
    if (count > 0) script += "\n";
  };

  // The same order as SchemaDrop: constraints, indices, then columns.
  for (int32_t t = 0; t < drops->Count(); ++t) {
    const Ref<ISchemaTableReader> table = drops->ByIndex(t);
    const std::string name = table->TableName();
    const Ref<ISchemaConstraintsReader> constraints = table->Constraints();
    group(constraints->Count(), [&](int32_t i) { return DropConstraintStatement(dialect, *constraints->ByIndex(i)); });
    const Ref<ISchemaIndicesReader> indices = table->Indices();
    group(indices->Count(), [&](int32_t i) { return DropIndexStatement(dialect, name, *indices->ByIndex(i)); });
    std::vector<std::string> columns;
    const Ref<ISchemaFieldsReader> fields = table->Fields();
    // The columns are collected first, so that a table whose columns are all altered in place has
    // a count of 0 and leaves no empty line behind.
    for (int32_t i = 0; i < fields->Count(); ++i)
      if (std::string column = fields->ByIndex(i)->Name(); !AlsoAltered(schema, name, column))
        columns.push_back(std::move(column));
    group(static_cast<int32_t>(columns.size()),
          [&](int32_t i) { return ColumnStatement(dialect, templates.DropColumn, name, columns[i]); });
  }

  for (int32_t t = 0; t < creates->Count(); ++t) {
    const Ref<ISchemaTableReader> table = creates->ByIndex(t);
    const std::string name = table->TableName();
    // Laid out for a reader, with the bracket on its own line and two blanks of indent, unlike
    // CreateTableText.
    script += TableStatement(dialect, templates.Create, name) + "\n(\n";
    const Ref<ISchemaFieldsReader> fields = table->Fields();
    const std::size_t width = LongestFieldName(*fields);
    for (int32_t i = 0; i < fields->Count(); ++i) {
      if (i > 0) script += ",\n";
      script += "  " + AlignedColumn(dialect, *fields->ByIndex(i), width);
    }
    script += "\n);\n";
    // An empty grant would otherwise leave a line with nothing but a semicolon.
    if (const std::string grant = GrantStatement(dialect, name); !grant.empty()) script += grant + ";\n";
    const Ref<ISchemaIndicesReader> indices = table->Indices();
    for (int32_t i = 0; i < indices->Count(); ++i)
      script += GetTableIndexAlter(dialect, name, *indices->ByIndex(i)) + ";\n";
    const Ref<ISchemaConstraintsReader> constraints = table->Constraints();
    for (int32_t i = 0; i < constraints->Count(); ++i)
      script += GetTableConstrainAlterSql(dialect, *constraints->ByIndex(i)) + ";\n";
    script += "\n";
  }

  for (int32_t t = 0; t < alters->Count(); ++t) {
    const Ref<ISchemaTableReader> table = alters->ByIndex(t);
    const std::string name = table->TableName();
    const Ref<ISchemaFieldsReader> fields = table->Fields();
    // The script is written from the lists alone, without reading the database, so columns of the
    // alter list appear as additions.
    group(fields->Count(), [&](int32_t i) { return AddColumnStatement(dialect, name, *fields->ByIndex(i)) + ";"; });
    const Ref<ISchemaConstraintsReader> constraints = table->Constraints();
    group(constraints->Count(),
          [&](int32_t i) { return GetTableConstrainAlterSql(dialect, *constraints->ByIndex(i)) + ";"; });
    const Ref<ISchemaIndicesReader> indices = table->Indices();
    group(indices->Count(),
          [&](int32_t i) { return GetTableIndexAlter(dialect, name, *indices->ByIndex(i)) + ";"; });
  }
  return script;
}

// ---------------------------------------------------------------------------
// The driver transaction's schema operations

namespace {

// Gathers what ReadTable needs from the driver and the open transaction, without calling the
// driver's schema functions.
TSchemaSource SourceOf(const TDataDriver& driver, void* handle) {
  const TDriverExports& exports = driver.Exports();
  TSchemaSource source;
  // Requires the driver's declaration, both functions and an open handle. SchemaRead and
  // ReadSchemaTable test this flag, so ReadTable can call the functions without testing them
  // again.
  source.CanRead = driver.ReadSchema() && exports.DataDriverSchema && exports.DataDriverSchemaFree && handle;
  source.GetSchema = exports.DataDriverSchema;
  source.FreeSchema = exports.DataDriverSchemaFree;
  source.Transaction = handle;
  // Without a dialect there is no quote character, and ReadTable then looks names up as they are
  // written.
  source.QuotedChar = driver.Syntax() ? driver.Syntax()->QuotedChar : u'\0';
  return source;
}

}  // namespace

// Needs no dialect, so it does not raise for a driver without SQL. The `kz::` here and below is
// needed because the method's own name hides the free function.
void TTransaction::SchemaRead(const Ref<ISchema>& schema) {
  kz::SchemaRead(SourceOf(*fDriver, fHandle), *schema);
}

// TSchemaDialect::Of raises before any statement is run when the driver has no dialect.
void TTransaction::SchemaCreate(const Ref<ISchemaReader>& schema) {
  kz::SchemaCreate(TSchemaDialect::Of(*fDriver, fDriver->Kind()), *this, *schema);
}

void TTransaction::SchemaDelete(const Ref<ISchemaReader>& schema) {
  kz::SchemaDelete(TSchemaDialect::Of(*fDriver, fDriver->Kind()), *this, *schema);
}

void TTransaction::SchemaDrop(const Ref<ISchemaReader>& schema) {
  kz::SchemaDrop(TSchemaDialect::Of(*fDriver, fDriver->Kind()), *this, *schema);
}

// Takes the source as well, because altering may have to read the actual table through the same
// open transaction.
void TTransaction::SchemaAlter(const Ref<ISchemaReader>& schema) {
  kz::SchemaAlter(TSchemaDialect::Of(*fDriver, fDriver->Kind()), *this, SourceOf(*fDriver, fHandle), *schema);
}

// Only builds the text, so neither the transaction nor its handle is passed on.
std::string TTransaction::SchemaDDL(const Ref<ISchemaReader>& schema) {
  return kz::SchemaDDL(TSchemaDialect::Of(*fDriver, fDriver->Kind()), *schema);
}

}  // namespace kz
