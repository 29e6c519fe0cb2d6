// Helpers the query tests share: the text an action raises, and FROM lists
// as the SQL text would read them. Test-only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common.QueryParts.h"
#include "Common.System.h"

namespace kz::testing {

// The message of the kz::Exception `action` raises; "(nothing raised)" when
// it returns.
inline std::string Message(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

// One line per FROM entry: join type, table, alias and its predicates.
inline std::vector<std::string> Describe(TQueryFroms& froms) {
  std::vector<std::string> lines;
  for (int32_t i = 0; i < froms.Count(); ++i) {
    TQueryFrom& from = *froms.Get(i);
    std::string line = from.JoinType().empty() ? "" : from.JoinType() + " ";
    line += from.Table();
    if (!from.Alias().empty()) line += " " + from.Alias();
    TQueryFromJoinOn& predicates = *from.JoinOnList();
    for (int32_t j = 0; j < predicates.Count(); ++j) {
      Ref<IQueryFromJoinOnPredicateReader> predicate = predicates.Get(j);
      line += j == 0 ? " on " : " ";
      if (!predicate->Bind().empty()) line += predicate->Bind() + " ";
      line += predicate->Left() + " = " + predicate->Right();
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace kz::testing
