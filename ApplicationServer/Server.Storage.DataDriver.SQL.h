// SQL text of a query in the dialect a driver declares: the clause renderers
// (WHERE/HAVING, FROM with joins, GROUP BY, ORDER BY), the alias table that
// shortens table aliases, the statement builders (SELECT, INSERT,
// UPDATE/MERGE, DELETE) a driver transaction offers, and the rules that the
// schema and sequence statements follow as well.
//
// Every value travels as a named parameter, under a name no other parameter
// of the statement has; only identifiers, the fixed words of joins, binds,
// aggregates and directions, and the dialect's templates reach the text.
// Every name is checked before any text is built: a name that is not a plain
// identifier within the dialect's length refuses the whole statement.
//
// `syntax` is the driver's dialect record and may be nil (a driver without
// SQL): the operator templates then fall back to the ANSI forms and no
// paging clause is written.
//
// Thread-safety: no shared state. A build reads its query and must not run
// while the query changes; builds of different statements may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Parameters.h"
#include "Common.Query.Interfaces.h"
#include "Common.QueryTypes.h"
#include "Common.Text.h"
#include "Server.Storage.DataDriver.Interface.h"

namespace kz {

// Maps the table aliases of one statement to short aliases: the prefix
// followed by the number of the registration, from 1. Entries are kept by
// decreasing alias length (equal lengths in registration order).
class TAliasTable {
 public:
  TAliasTable(bool enabled, std::string shortAlias);

  void Add(std::string_view table, std::string_view alias);
  int32_t Count() const noexcept { return static_cast<int32_t>(fTables.size()); }
  // Raise EArgumentOutOfRangeException outside 0 .. Count() - 1.
  const std::string& GetTable(int32_t index) const;
  const std::string& GetAlias(int32_t index) const;
  const std::string& GetShortAlias(int32_t index) const;
  bool Enabled() const noexcept { return fEnabled; }
  const std::string& ShortAlias() const noexcept { return fShortAlias; }

 private:
  std::vector<std::string> fTables;
  std::vector<std::string> fAliases;
  std::vector<std::string> fShortAliases;
  bool fEnabled;
  std::string fShortAlias;
};

// ---------------------------------------------------------------------------
// Rules every SQL text of a driver obeys, DDL and sequence statements
// included (defined in Server.Storage.DataDriver.SQL.Clauses.cpp).

// The longest identifier, in bytes, that the dialect's database takes. The
// record names its database by choices no other driver's dialect makes:
// back-tick quotes are MySQL's (64); paging by FIRST/SKIP in the select head
// is Firebird's (31, the limit of 3.0); typed date literals ("DATE '...'")
// are Oracle's, which takes 128 from 12c on, where it pages with the
// row-limiting clause ("fetch next ..."), and 30 before. Any other record,
// and no record, keeps the query model's general limit of 255.
std::size_t IdentifierLength(const TDriverSyntax* syntax) noexcept;

// Raises Exception naming the text unless it is a plain identifier,
// optionally qualified ("T.F"), whose parts are within the dialect's length:
// the rule every name in generated SQL obeys.
void CheckSQLName(std::string_view name, const TDriverSyntax* syntax = nullptr);

// The template with its "${NAME}" placeholders filled in one pass over the
// template alone: the text a value brings is never searched again, so a
// value holding a placeholder (a default literal '${COLUMN_DEFINITION}')
// stays as it is. A placeholder without a value stays in the text.
std::string FillTemplate(std::string_view sqlTemplate, std::span<const TTemplateValue> values);
inline std::string FillTemplate(std::string_view sqlTemplate, std::initializer_list<TTemplateValue> values) {
  return FillTemplate(sqlTemplate, std::span<const TTemplateValue>(values.begin(), values.size()));
}

// The storage's own settings, which dialect templates may name as
// "${DATABASE}", "${USER}" and "${HOST}".
struct TStorageSettings {
  std::string_view Database;
  std::string_view User;
  std::string_view Host;
};
// Empty when every setting the template names may stand in SQL text: the
// user as a plain identifier, the database name and the host free of
// quotes, back-ticks, ";", "\" and control characters. Otherwise what is
// refused, as `storage user name "<value>"`, for the caller's message.
std::string RefusedStorageSetting(std::string_view sqlTemplate, const TStorageSettings& settings);

// The name for one more parameter of a statement whose parameters are in
// `params` and `other` (either may be nil): `name` itself when no entry of
// either is called `name` + a suffix (ignoring case, as the lists and the
// drivers find names), else the first of `name`_1, `name`_2 ... that is
// free with every suffix. Two parameters of one statement never share a
// name, so no value replaces another.
std::string FreeParameterName(std::string_view name, std::span<const std::string> suffixes,
                              const Ref<IParameters>& params, const Ref<IParameters>& other = nullptr);

// In one pass over the finished text, leaving quoted literals and parameter
// references alone: "<alias>." becomes "<short>." and the declaration
// " <table> <alias> " becomes " <table> <short> ". Text written by the pass
// is never rewritten.
void SimplifyTableAliases(std::string& sql, const TAliasTable& aliases);

// Sorts the list by name (ignoring case) and renames the parameter at
// position i to "P<i>", in the list and at every reference ":<old name>"
// that is not followed by an identifier character, all at once.
void SimplifyParameters(std::string& sql, const Ref<IParameters>& params);

// Appends the WHERE (or HAVING) clause of the tree `where` to `sql`, adding
// its values to `params` under names numbered by `paramCounter`.
void ProcessWhereOrHaving(const TDriverSyntax* syntax, const Ref<IWhereReader>& where, std::string& sql,
                          const Ref<IParameters>& params, bool asHaving, bool firstBind, int32_t level,
                          int32_t& paramCounter);
// The grantee of a read and the groups it is a member of, read in the
// storage just before the read's statement is built.
struct TBoundRightsGrantees {
  std::vector<std::string> Grantees;
  // Writes the rights column as the expression GRANTEE || '', which no
  // index answers: Firebird would otherwise look the list up in the primary
  // key (GRANTEE, ID), once per grantee and record. Only for dialects whose
  // "||" concatenates.
  bool ColumnAsExpression = false;
};

// The WHERE clause of a statement that selects rows of `query`: its record
// rights (IQueryReader::RecordRights) when it has them, and then its where
// tree in one bracket. The rights find the grantee's groups by a sub-select
// of SYS$GRANTEE_RELATION, or, with `grantees`, test the rights rows against
// the listed ones. Every value is bound. Raises when `aliases` (the statement's declared tables) holds
// SYS$GRANTEE, SYS$GRANTEE_RIGHTS or SYS$GRANTEE_RELATION and rights were
// written here or in a sub-select.
void ProcessRecordRightsAndWhere(const TDriverSyntax* syntax, const Ref<IQueryReader>& query, std::string& sql,
                                 const TAliasTable& aliases, const Ref<IParameters>& params,
                                 int32_t& paramCounter, const TBoundRightsGrantees* grantees = nullptr);
// True when every node of the tree tests no field or only `keyField`.
bool IsSimpleWhere(const Ref<IWhereReader>& where, std::string_view keyField);

void ProcessFroms(const TDriverSyntax* syntax, const Ref<IQueryReader>& query, std::string& sql,
                  TAliasTable& tableAliases);
void ProcessFrom(const TDriverSyntax* syntax, const Ref<IQueryFromReader>& from, TAliasTable& tableAliases,
                 std::string& sqlFromJoins);
void ProcessGroupBy(const TDriverSyntax* syntax, const Ref<IQueryGroupByReader>& groupBy, std::string& sql);
void ProcessOrderBy(const TDriverSyntax* syntax, const Ref<IQueryOrderByReader>& orderBy, std::string& sql);

// The statement builders. Nothing is run; the query is only read. A
// parameter is marked secret when it carries a value or a condition's value
// of a column named PWD, PASSWORD, DSPWD or FSPWD, or one the query marks
// (IQueryValueReader::IsSecret, IWhereReader::IsSecret).
// `rightsGrantees`: see ProcessRecordRightsAndWhere.
TSQL ReadDataSQL(const TDriverSyntax* syntax, const Ref<IQueryReader>& query, bool shortSQL,
                 const TBoundRightsGrantees* rightsGrantees = nullptr);
TSQLs ReadSQLs(const TDriverSyntax* syntax, const Ref<IQueryReader>& query, bool shortSQL);
std::vector<TSQL> InsertDataSQL(const TDriverSyntax* syntax, const Ref<IQueryReader>& insert, bool shortSQL);
std::vector<TSQL> UpdateDataSQL(const TDriverSyntax* syntax, const Ref<IQueryReader>& update, bool shortSQL);
std::vector<TSQL> DeleteDataSQL(const TDriverSyntax* syntax, const Ref<IQueryReader>& del, bool shortSQL);

}  // namespace kz
