// The checks a client's query, condition or sort description passes before
// any of its texts can reach SQL.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "Common.Query.h"
#include "Common.Text.h"

namespace kz {

namespace {

template <size_t N>
bool IsOneOf(std::string_view text, const std::array<std::string_view, N>& words) noexcept {
  return std::any_of(words.begin(), words.end(), [text](std::string_view word) { return SameText(word, text); });
}

constexpr std::array<std::string_view, 6> kBinds = {"", "and", "or", "not", "and not", "or not"};
constexpr std::array<std::string_view, 8> kJoinTypes = {"inner join", "join",       "left join",  "left outer join",
                                                        "right join", "right outer join", "full join",
                                                        "full outer join"};
constexpr std::array<std::string_view, 6> kAggregates = {"", "count", "sum", "min", "max", "avg"};
constexpr std::array<std::string_view, 3> kSortDirections = {"", "asc", "desc"};

constexpr size_t kMaxIdentifierLength = 255;

bool IsIdentifierStart(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}

bool IsIdentifierChar(char c) noexcept { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

void CheckClientBind(std::string_view ABind) {
  if (!IsOneOf(ABind, kBinds)) throw Exception(fmt::format("Unknown condition bind \"{}\".", ABind));
}

void CheckClientJoinType(std::string_view AJoinType) {
  if (!IsOneOf(AJoinType, kJoinTypes)) throw Exception(fmt::format("Unknown join type \"{}\".", AJoinType));
}

void CheckClientAggregate(std::string_view AAggregate, std::string_view AField) {
  if (!IsOneOf(AAggregate, kAggregates))
    throw Exception(fmt::format("Unknown aggregate function \"{}\" on field {}.", AAggregate, AField));
}

void CheckClientSortDirection(std::string_view ASort, std::string_view AField) {
  if (!IsOneOf(ASort, kSortDirections))
    throw Exception(fmt::format("Unknown sort direction \"{}\" on field {}.", ASort, AField));
}

bool IsQueryIdentifier(std::string_view AName) noexcept {
  if (AName.empty() || AName.size() > kMaxIdentifierLength || !IsIdentifierStart(AName.front())) return false;
  return std::all_of(AName.begin() + 1, AName.end(), IsIdentifierChar);
}

void CheckClientFieldName(std::string_view AFieldName) {
  const size_t dot = AFieldName.find('.');
  const bool valid = dot == std::string_view::npos
                         ? IsQueryIdentifier(AFieldName)
                         : IsQueryIdentifier(AFieldName.substr(0, dot)) && IsQueryIdentifier(AFieldName.substr(dot + 1));
  if (!valid) throw Exception(fmt::format("Invalid field name \"{}\".", AFieldName));
}

void TQuery::FromClientString(std::string_view, const std::vector<Ref<IStorage>>&) {
  throw Exception("FromClientString is not built yet");
}
void TQuery::VerifyClientInput() {}

}  // namespace kz
