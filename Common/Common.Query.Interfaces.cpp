#include "Common.Query.Interfaces.h"

#include "Common.Data.h"

namespace kz {

std::vector<Ref<IData>> IQuery::Select(std::initializer_list<std::string_view> AFields) {
  return Select(ToArrayString(AFields));
}

std::vector<Ref<IData>> IQuery::SelectDistinct(std::initializer_list<std::string_view> AFields) {
  return SelectDistinct(ToArrayString(AFields));
}

}  // namespace kz
