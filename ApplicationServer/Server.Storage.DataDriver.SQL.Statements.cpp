// The statement builders: SELECT with the dialect's paging, INSERT, UPDATE
// (direct, around a key sub-select, or as MERGE) and DELETE (direct or
// around a key sub-select), and the short parameter names "P0", "P1" ...
// that every generated statement ends with.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Query.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Server.Storage.DataDriver.SQL.h"

namespace kz {

namespace {

// What may follow the first character of an identifier (and of a parameter
// name behind ":").
bool IsIdentifierCharacter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Copies the quoted literal that starts at `at` to `out` and returns the
// position behind it. A doubled quote inside reads as two adjacent literals,
// which copies the same bytes.
std::size_t CopyQuotedLiteral(std::string_view text, std::size_t at, std::string& out) {
  const std::size_t close = text.find('\'', at + 1);
  const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
  out.append(text.substr(at, end - at));
  return end;
}

std::size_t IdentifierEnd(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && IsIdentifierCharacter(text[at])) ++at;
  return at;
}

Ref<IParameters> NewParameters() { return New<TParameters>(); }

// A paging template with its "%d" filled in; empty when the count is below 1
// or the dialect lacks the template.
std::string PagingText(PWideChar pattern, int32_t count) {
  if (count < 1 || !pattern || !*pattern) return {};
  std::string text = Utf16ToUtf8(std::u16string_view(pattern));
  ReplaceAll(text, "%d", std::to_string(count));
  return text;
}

void CheckSelectField(const TDriverSyntax* syntax, IQuerySelectFieldReader& field) {
  const std::string table = field.Table();
  const std::string name = field.Name();
  const std::string alias = field.Alias();
  if (!table.empty()) CheckSQLName(table, syntax);
  if (name != "*") CheckSQLName(name, syntax);
  if (!alias.empty()) CheckSQLName(alias, syntax);
  CheckClientAggregate(field.Aggregate(), name);
}

std::string SelectFieldText(IQuerySelectFieldReader& field) {
  const std::string table = field.Table();
  std::string text = table.empty() ? field.Name() : table + "." + field.Name();
  const std::string aggregate = field.Aggregate();
  if (!aggregate.empty()) text = aggregate + "(" + text + ") ";
  const std::string alias = field.Alias();
  if (!alias.empty()) text += " as " + alias;
  return text;
}

// Every name a writing statement may carry; the key field only where the
// statement writes it.
void CheckWrittenNames(const TDriverSyntax* syntax, IQueryReader& query, bool withKeyField) {
  if (withKeyField) CheckSQLName(query.KeyField(), syntax);
  const Ref<IQueryTablesReader> tables = query.Tables();
  for (int32_t i = 0; i < tables->Count(); ++i) {
    const Ref<IQueryTableReader> table = tables->ByIndex(i);
    CheckSQLName(table->Table(), syntax);
    const std::string alias = table->Alias();
    if (!alias.empty()) CheckSQLName(alias, syntax);
    const Ref<IQueryValuesReader> values = table->Values();
    for (int32_t j = 0; j < values->Count(); ++j) CheckSQLName(values->ByIndex(j)->Name(), syntax);
  }
}

// A data class's own statements: used as they stand, all sharing one list
// with every value of every written table. No name of the query reaches
// their text, so none is checked.
std::vector<TSQL> OwnStatements(IQueryReader& query, const TArrayString& texts) {
  const Ref<IParameters> params = NewParameters();
  const Ref<IQueryTablesReader> tables = query.Tables();
  for (int32_t i = 0; i < tables->Count(); ++i) {
    const Ref<IQueryValuesReader> values = tables->ByIndex(i)->Values();
    for (int32_t j = 0; j < values->Count(); ++j) {
      const Ref<IQueryValueReader> value = values->ByIndex(j);
      params->Add(value->Name(), value->Value(), false);
      if (value->IsSecret()) params->Get(value->Name())->SetSecret(true);
    }
  }
  std::vector<TSQL> statements;
  statements.reserve(texts.size());
  for (const std::string& text : texts) statements.push_back(TSQL{text, params, nullptr});
  return statements;
}

// The UPDATE part of one written table: "update", the target (none for a
// MERGE, which names it itself) and the SET assignments, whose values go
// into `params` under their column names, unless `params` or `other` (the
// statement's other list) already has that name: a column named like a
// condition's parameter ("P_ID0") then takes a free name of its own.
std::string UpdateText(IQueryTableReader& table, TAliasTable& tableAliases, bool forceAlias,
                       const Ref<IParameters>& params, const Ref<IParameters>& other, bool forMerge, bool indent) {
  std::string text = indent ? "\tupdate " : "update ";
  if (!forMerge) {
    const std::string name = table.Table();
    const std::string alias = table.Alias();
    if (!alias.empty()) {
      tableAliases.Add(name, alias);
      text += name + " " + alias + " ";
    } else if (forceAlias) {
      tableAliases.Add(name, name);
      text += name + " " + name + " ";
    } else {
      text += name;
    }
    text += '\n';
  }
  text += "   set ";
  const Ref<IQueryValuesReader> values = table.Values();
  const int32_t count = values->Count();
  static const std::string kNoSuffix[] = {""};
  for (int32_t i = 0; i < count; ++i) {
    const Ref<IQueryValueReader> value = values->ByIndex(i);
    const std::string name = value->Name();
    const std::string paramName = FreeParameterName(name, kNoSuffix, params, other);
    if (i > 0) text += "       ";
    text += name + "=:" + paramName;
    if (i < count - 1) text += ",\n";
    if (!params) continue;
    params->Add(paramName, value->Value(), false);
    // The mark follows the column: its value stays masked under any name.
    if (value->IsSecret() || IsSecretParameterName(name)) params->Get(paramName)->SetSecret(true);
  }
  if (indent) ReplaceAll(text, "\n", "\n\t");
  return text;
}

// The sub-select of the keys of the rows an UPDATE or DELETE affects.
std::string KeySelectText(const TDriverSyntax* syntax, const Ref<IQueryReader>& query, const Ref<IParameters>& params,
                          bool shortSQL, int32_t& paramCounter) {
  TAliasTable tableAliases(shortSQL, "A");
  std::string sql;
  const Ref<IQueryFromsReader> froms = query->From();
  if (froms->Count() > 0) {
    const Ref<IQueryFromReader> first = froms->ByIndex(0);
    const std::string alias = first->Alias();
    sql = "select " + (alias.empty() ? first->Table() : alias) + "." + query->KeyField();
  }
  ProcessFroms(syntax, query, sql, tableAliases);
  ProcessRecordRightsAndWhere(syntax, query, sql, tableAliases, params, paramCounter);
  ReplaceAll(sql, "\n", "\n\t");
  SimplifyTableAliases(sql, tableAliases);
  SimplifyParameters(sql, params);
  return sql;
}

// A condition that reaches no table but the written one may address it
// directly; one that tests other joined tables needs the key sub-select.
bool UsesDirectForm(const Ref<IQueryReader>& query) {
  return query->From()->Count() == 1 || IsSimpleWhere(query->Where(), query->KeyField());
}

// The direct DELETE declares its table as "A0": the condition's references
// "<alias>." follow, and so does a declaration " <table> <alias> ". Only a
// whole name counts as the alias (so "XA." is left alone when the alias is
// "A"), and quoted literals stay as written.
std::string WithDeleteAlias(std::string_view condition, std::string_view table, std::string_view alias) {
  std::string text;
  text.reserve(condition.size());
  for (std::size_t at = 0; at < condition.size();) {
    const char c = condition[at];
    if (c == '\'') {
      at = CopyQuotedLiteral(condition, at, text);
    } else if (IsIdentifierCharacter(c)) {
      const std::size_t end = IdentifierEnd(condition, at);
      const std::string_view name = condition.substr(at, end - at);
      const bool qualified = at > 0 && (condition[at - 1] == '.' || condition[at - 1] == ':');
      const bool isReference = !qualified && name == alias && end < condition.size() && condition[end] == '.';
      text.append(isReference ? std::string_view("A0") : name);
      at = end;
    } else {
      text += c;
      ++at;
    }
  }
  const std::string declared = " " + std::string(table) + " ";
  ReplaceAll(text, declared + std::string(alias) + " ", declared + "A0 ");
  return text;
}

// Limit and offset lines after the last clause. Most dialects read
// "limit n" before "offset m"; the standard row-limiting clause of a
// dialect whose limit template is "fetch next n rows only" must follow its
// offset clause, so a limit template starting with "fetch" puts the offset
// line first.
void AppendWherePaging(std::string& sql, const TDriverSyntax& syntax, int32_t limit, int32_t offset) {
  const std::string limitText = PagingText(syntax.WhereLimit, limit);
  const std::string offsetText = PagingText(syntax.WhereOffset, offset);
  const bool offsetFirst = SameText(std::string_view(limitText).substr(0, 5), "fetch");
  for (const std::string& line : {offsetFirst ? offsetText : limitText, offsetFirst ? limitText : offsetText})
    if (!line.empty()) TStringBuilderHelper::NewLine(sql, line);
}

}  // namespace

void SimplifyParameters(std::string& sql, const Ref<IParameters>& params) {
  params->Sort();
  // The list finds names ignoring case, so a reference is matched the same way.
  std::unordered_map<std::string, std::string> shortNames;
  for (int32_t i = 0; i < params->Count(); ++i) {
    const Ref<IParameter> param = params->Get(i);
    std::string shortName = "P" + std::to_string(i);
    shortNames.emplace(AsciiLowerCase(param->GetName()), shortName);
    param->SetName(std::move(shortName));
  }
  // One pass: each reference is renamed by its whole name, once.
  std::string text;
  text.reserve(sql.size());
  for (std::size_t at = 0; at < sql.size();) {
    const char c = sql[at];
    if (c == '\'') {
      at = CopyQuotedLiteral(sql, at, text);
      continue;
    }
    text += c;
    ++at;
    if (c != ':') continue;
    const std::size_t end = IdentifierEnd(sql, at);
    if (end == at) continue;
    const std::string_view name = std::string_view(sql).substr(at, end - at);
    const auto found = shortNames.find(AsciiLowerCase(name));
    text.append(found == shortNames.end() ? name : std::string_view(found->second));
    at = end;
  }
  sql = std::move(text);
}

TSQL ReadDataSQL(const TDriverSyntax* syntax, const Ref<IQueryReader>& query, bool shortSQL,
                 const TBoundRightsGrantees* rightsGrantees) {
  const Ref<IQuerySelectFieldsReader> fields = query->Fields();
  const int32_t fieldCount = fields->Count();
  std::string sql = query->Sql().GetSelect();
  // The select list is written only under the generated head.
  if (sql.empty())
    for (int32_t i = 0; i < fieldCount; ++i) CheckSelectField(syntax, *fields->ByIndex(i));

  TAliasTable tableAliases(shortSQL, "A");
  const Ref<IParameters> params = NewParameters();
  int32_t paramCounter = 0;
  const int32_t limit = query->Limit();
  const int32_t offset = query->Offset();

  if (sql.empty()) {
    sql = "select";
    if (syntax) {
      for (const std::string& paging : {PagingText(syntax->SelectLimit, limit), PagingText(syntax->SelectOffset, offset)})
        if (!paging.empty()) sql += " " + paging;
    }
    if (query->Distinct()) sql += " distinct";
    sql += '\n';
    if (fieldCount == 0) sql += "\t*";
    for (int32_t i = 0; i < fieldCount; ++i) {
      if (i > 0) sql += ",\n";
      sql += '\t';
      sql += SelectFieldText(*fields->ByIndex(i));
    }
    ProcessFroms(syntax, query, sql, tableAliases);
  } else {
    sql += '\n';
  }
  ProcessRecordRightsAndWhere(syntax, query, sql, tableAliases, params, paramCounter, rightsGrantees);
  ProcessGroupBy(syntax, query->GroupBy(), sql);
  ProcessWhereOrHaving(syntax, query->Having(), sql, params, true, true, 0, paramCounter);
  ProcessOrderBy(syntax, query->OrderBy(), sql);
  if (syntax) AppendWherePaging(sql, *syntax, limit, offset);

  SimplifyTableAliases(sql, tableAliases);
  SimplifyParameters(sql, params);
  return TSQL{std::move(sql), params, nullptr};
}

TSQLs ReadSQLs(const TDriverSyntax* syntax, const Ref<IQueryReader>& query, bool shortSQL) {
  TSQLs sqls;
  sqls.Select = ReadDataSQL(syntax, query, shortSQL);
  sqls.Insert = InsertDataSQL(syntax, query, shortSQL);
  sqls.Update = UpdateDataSQL(syntax, query, shortSQL);
  sqls.Delete = DeleteDataSQL(syntax, query, shortSQL);
  return sqls;
}

std::vector<TSQL> InsertDataSQL(const TDriverSyntax* syntax, const Ref<IQueryReader>& insert, bool) {
  if (!insert->Sql().GetInsert().empty()) return OwnStatements(*insert, insert->Sql().GetInsert());
  CheckWrittenNames(syntax, *insert, false);

  std::vector<TSQL> statements;
  const Ref<IQueryTablesReader> tables = insert->Tables();
  for (int32_t i = 0; i < tables->Count(); ++i) {
    const Ref<IQueryTableReader> table = tables->ByIndex(i);
    const Ref<IParameters> params = NewParameters();
    std::string columns;
    std::string placeholders;
    const Ref<IQueryValuesReader> values = table->Values();
    for (int32_t j = 0; j < values->Count(); ++j) {
      const Ref<IQueryValueReader> value = values->ByIndex(j);
      const std::string name = value->Name();
      if (j > 0) {
        columns += ", ";
        placeholders += ", ";
      }
      columns += " " + name;
      placeholders += ":" + name;
      params->Add(name, value->Value(), false);
      if (value->IsSecret() || IsSecretParameterName(name)) params->Get(name)->SetSecret(true);
    }
    statements.push_back(TSQL{"insert into " + table->Table() + "\n(" + columns + " )\nvalues \n( " + placeholders + " )",
                              params, nullptr});
  }
  return statements;
}

std::vector<TSQL> UpdateDataSQL(const TDriverSyntax* syntax, const Ref<IQueryReader>& update, bool shortSQL) {
  if (!update->Sql().GetUpdate().empty()) return OwnStatements(*update, update->Sql().GetUpdate());
  CheckWrittenNames(syntax, *update, true);

  std::vector<TSQL> statements;
  const Ref<IQueryTablesReader> tables = update->Tables();
  if (tables->Count() == 0) return statements;
  const std::string keyField = update->KeyField();
  int32_t paramCounter = 0;

  if (UsesDirectForm(update)) {
    for (int32_t i = 0; i < tables->Count(); ++i) {
      const Ref<IQueryTableReader> table = tables->ByIndex(i);
      const Ref<IParameters> params = NewParameters();
      TAliasTable tableAliases(shortSQL, "A");
      std::string condition;
      ProcessWhereOrHaving(syntax, update->Where(), condition, params, false, true, 0, paramCounter);
      std::string sql = UpdateText(*table, tableAliases, false, params, nullptr, false, false) + condition;
      if (shortSQL && !table->Alias().empty()) SimplifyTableAliases(sql, tableAliases);
      SimplifyParameters(sql, params);
      statements.push_back(TSQL{std::move(sql), params, nullptr});
    }
    return statements;
  }

  const Ref<IParameters> selectParams = NewParameters();
  const std::string selectSQL = KeySelectText(syntax, update, selectParams, shortSQL, paramCounter);
  const bool merge = syntax && syntax->MergeSupport;
  for (int32_t i = 0; i < tables->Count(); ++i) {
    const Ref<IQueryTableReader> table = tables->ByIndex(i);
    TAliasTable targetAliases(shortSQL, "U");
    const Ref<IParameters> updateParams = NewParameters();
    std::string updateSQL = UpdateText(*table, targetAliases, true, updateParams, selectParams, merge, true);
    SimplifyTableAliases(updateSQL, targetAliases);
    std::string sql;
    if (merge) {
      sql = "merge into " + table->Table() + " T\nusing ( " + selectSQL + " ) S \non (T." + keyField + " = S." +
            keyField + ")\nwhen matched then\n" + updateSQL;
    } else {
      sql = updateSQL + "\nwhere " + keyField + " in \n(" + selectSQL + ")";
    }
    statements.push_back(TSQL{std::move(sql), selectParams, updateParams});
  }
  return statements;
}

std::vector<TSQL> DeleteDataSQL(const TDriverSyntax* syntax, const Ref<IQueryReader>& del, bool shortSQL) {
  if (!del->Sql().GetDelete().empty()) return OwnStatements(*del, del->Sql().GetDelete());
  CheckWrittenNames(syntax, *del, true);

  std::vector<TSQL> statements;
  const Ref<IQueryTablesReader> tables = del->Tables();
  if (tables->Count() == 0) return statements;
  const std::string keyField = del->KeyField();
  const Ref<IParameters> params = NewParameters();
  int32_t paramCounter = 0;

  if (!UsesDirectForm(del)) {
    const std::string selectSQL = KeySelectText(syntax, del, params, shortSQL, paramCounter);
    for (int32_t i = 0; i < tables->Count(); ++i)
      statements.push_back(TSQL{"delete from " + tables->ByIndex(i)->Table() + " where " + keyField + " in ( " +
                                    selectSQL + " )",
                                params, nullptr});
    return statements;
  }

  std::string condition;
  ProcessWhereOrHaving(syntax, del->Where(), condition, params, false, true, 0, paramCounter);
  SimplifyParameters(condition, params);
  for (int32_t i = 0; i < tables->Count(); ++i) {
    const Ref<IQueryTableReader> table = tables->ByIndex(i);
    const std::string name = table->Table();
    const std::string alias = table->Alias();
    std::string sql = "delete from " + name + " ";
    if (alias.empty()) {
      sql += condition;
    } else {
      sql += "A0 ";
      sql += shortSQL ? WithDeleteAlias(condition, name, alias) : condition;
    }
    statements.push_back(TSQL{std::move(sql), params, nullptr});
  }
  return statements;
}

}  // namespace kz
