// Placeholder until the clause renderers land.
#include <stdexcept>

#include "Server.Storage.DataDriver.SQL.h"

namespace kz {

[[noreturn]] static void NotYet() { throw std::logic_error("not built yet"); }

TAliasTable::TAliasTable(bool enabled, std::string shortAlias) : fEnabled(enabled), fShortAlias(std::move(shortAlias)) {}
void TAliasTable::Add(std::string_view, std::string_view) { NotYet(); }
const std::string& TAliasTable::GetTable(int32_t) const { NotYet(); }
const std::string& TAliasTable::GetAlias(int32_t) const { NotYet(); }
const std::string& TAliasTable::GetShortAlias(int32_t) const { NotYet(); }
void CheckSQLName(std::string_view) { NotYet(); }
void SimplifyTableAliases(std::string&, const TAliasTable&) { NotYet(); }
void ProcessWhereOrHaving(const TDriverSyntax*, const Ref<IWhereReader>&, std::string&, const Ref<IParameters>&, bool,
                          bool, int32_t, int32_t&) {
  NotYet();
}
bool IsSimpleWhere(const Ref<IWhereReader>&, std::string_view) { NotYet(); }
void ProcessFroms(const TDriverSyntax*, const Ref<IQueryReader>&, std::string&, TAliasTable&) { NotYet(); }
void ProcessFrom(const TDriverSyntax*, const Ref<IQueryFromReader>&, TAliasTable&, std::string&) { NotYet(); }
void ProcessGroupBy(const TDriverSyntax*, const Ref<IQueryGroupByReader>&, std::string&) { NotYet(); }
void ProcessOrderBy(const TDriverSyntax*, const Ref<IQueryOrderByReader>&, std::string&) { NotYet(); }

}  // namespace kz
