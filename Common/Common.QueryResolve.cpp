// Binding a query to the data-class metadata.
#include <fmt/format.h>

#include "Common.Query.h"
#include "Common.Text.h"

namespace kz {

namespace {

[[noreturn]] void NotBuiltYet(const char* what) { throw Exception(fmt::format("{} is not built yet", what)); }

}  // namespace

void TQuery::CheckDataClass(const Ref<IDataClass>&) { NotBuiltYet("CheckDataClass"); }
void TQuery::CheckIfExecuted() const { NotBuiltYet("CheckIfExecuted"); }
TQueryFrom* TQuery::InternalJoin(const Ref<IDataClass>&, std::string_view, std::string_view) {
  NotBuiltYet("InternalJoin");
}
TQueryFrom* TQuery::InternalJoin(std::string_view, std::string_view, std::string_view) {
  NotBuiltYet("InternalJoin");
}
void TQuery::ProcessSecurityAndAccess() { NotBuiltYet("ProcessSecurityAndAccess"); }
void TQuery::EnsureLookupJoins(TClassField*, std::string_view, std::string_view, std::string_view) {
  NotBuiltYet("EnsureLookupJoins");
}
void TQuery::VerifySelect() { NotBuiltYet("VerifySelect"); }
void TQuery::VerifyJoins() { NotBuiltYet("VerifyJoins"); }
void TQuery::VerifyWhere() { NotBuiltYet("VerifyWhere"); }
void TQuery::ProcessParameters(const std::vector<TParameterRec>&, bool) { NotBuiltYet("ProcessParameters"); }
Ref<IQuery> TQuery::Where(const Ref<ICondition>&) { NotBuiltYet("Where(condition)"); }

TQuerySelect Select(TClassField*, std::string_view, std::string_view, std::string_view, std::string_view,
                    std::string_view) {
  NotBuiltYet("Select");
}
std::vector<TQuerySelect> SelectLookup(TClassField*, std::string_view, std::string_view, std::string_view) {
  NotBuiltYet("SelectLookup");
}
TClassField* FindClassField(const Ref<IDataClass>&, std::string_view) { NotBuiltYet("FindClassField"); }

}  // namespace kz
