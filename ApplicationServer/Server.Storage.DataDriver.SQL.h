// SQL text of a query in the dialect a driver declares: the clause renderers
// (WHERE/HAVING, FROM with joins, GROUP BY, ORDER BY), the alias table that
// shortens table aliases, and the statement builders (SELECT, INSERT,
// UPDATE/MERGE, DELETE) a driver transaction offers.
//
// Every value travels as a named parameter; only identifiers, the fixed
// words of joins, binds, aggregates and directions, and the dialect's
// templates reach the text. Every name is checked before any text is built:
// a name that is not a plain identifier refuses the whole statement.
//
// `syntax` is the driver's dialect record and may be nil (a driver without
// SQL): the operator templates then fall back to the ANSI forms and no
// paging clause is written.
//
// Thread-safety: no shared state. A build reads its query and must not run
// while the query changes; builds of different statements may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Parameters.h"
#include "Common.Query.Interfaces.h"
#include "Common.QueryTypes.h"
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

// Raises Exception naming the text unless it is a plain identifier,
// optionally qualified ("T.F"): the rule every name in generated SQL obeys.
void CheckSQLName(std::string_view name);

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
// True when every node of the tree tests no field or only `keyField`.
bool IsSimpleWhere(const Ref<IWhereReader>& where, std::string_view keyField);

void ProcessFroms(const TDriverSyntax* syntax, const Ref<IQueryReader>& query, std::string& sql,
                  TAliasTable& tableAliases);
void ProcessFrom(const TDriverSyntax* syntax, const Ref<IQueryFromReader>& from, TAliasTable& tableAliases,
                 std::string& sqlFromJoins);
void ProcessGroupBy(const TDriverSyntax* syntax, const Ref<IQueryGroupByReader>& groupBy, std::string& sql);
void ProcessOrderBy(const TDriverSyntax* syntax, const Ref<IQueryOrderByReader>& orderBy, std::string& sql);

// The statement builders. Nothing is run; the query is only read.
TSQL ReadDataSQL(const TDriverSyntax* syntax, const Ref<IQueryReader>& query, bool shortSQL);
TSQLs ReadSQLs(const TDriverSyntax* syntax, const Ref<IQueryReader>& query, bool shortSQL);
std::vector<TSQL> InsertDataSQL(const TDriverSyntax* syntax, const Ref<IQueryReader>& insert, bool shortSQL);
std::vector<TSQL> UpdateDataSQL(const TDriverSyntax* syntax, const Ref<IQueryReader>& update, bool shortSQL);
std::vector<TSQL> DeleteDataSQL(const TDriverSyntax* syntax, const Ref<IQueryReader>& del, bool shortSQL);

}  // namespace kz
