/*
 * Copies braced field lists into string arrays and runs the query through the virtual overloads.
 */
#include "Common.Query.Interfaces.h"

#include "Common.Data.h"

namespace kz {

std::vector<Ref<IData>> IQuery::Select(std::initializer_list<std::string_view> fields) {
  // The TArrayString argument selects the virtual overload, so this does not call itself.
  return Select(ToArrayString(fields));
}

std::vector<Ref<IData>> IQuery::SelectDistinct(std::initializer_list<std::string_view> fields) {
  return SelectDistinct(ToArrayString(fields));
}

}  // namespace kz
