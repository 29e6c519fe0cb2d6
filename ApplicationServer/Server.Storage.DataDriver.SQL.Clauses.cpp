// The clause renderers of generated SQL and the alias table.
//
// Each renderer checks every name, bind, join word and direction of the part
// it renders before it appends anything, so a refused input never leaves a
// half-written clause in the builder.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.ClassFields.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Query.h"
#include "Common.System.h"
#include "Common.Text.h"
#include "Common.Types.h"
#include "Common.Utils.h"
#include "Common.Variant.h"
#include "Server.Storage.DataDriver.SQL.h"

namespace kz {

namespace {

bool IsNameCharacter(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Characters, not bytes: alias lengths order the table.
size_t CharacterCount(std::string_view text) noexcept {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

[[noreturn]] void RefuseName(std::string_view name) {
  throw Exception(fmt::format("Invalid name \"{}\" in SQL.", name));
}

// IsQueryIdentifier's limit, kept where the dialect tells no other.
constexpr size_t kGeneralIdentifierLength = 255;

// A name the database would refuse, or cut, fails here with a message of
// ours instead of the database's.
void CheckNameLength(std::string_view name, std::string_view word, const TDriverSyntax* syntax) {
  const size_t limit = IdentifierLength(syntax);
  if (word.size() > limit)
    throw Exception(
        fmt::format("Invalid name \"{}\" in SQL: longer than the {} bytes the database takes.", name, limit));
}

// Tables and aliases are never qualified.
void CheckPlainSQLName(std::string_view name, const TDriverSyntax* syntax) {
  if (!IsQueryIdentifier(name)) RefuseName(name);
  CheckNameLength(name, name, syntax);
}

// Whether a dialect text begins with `prefix`, ignoring ASCII case.
bool BeginsWith(PWideChar text, std::u16string_view prefix) noexcept {
  if (!text) return false;
  auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  for (const char16_t want : prefix)
    if (fold(*text++) != fold(want)) return false;  // a shorter text ends in 0, which no prefix holds
  return true;
}

// An ON side: a column, or a text literal as the query model quotes it
// (single quotes around, every inner quote doubled). Both dialects read
// such a literal by the same rule, MySQL because its sessions run with
// NO_BACKSLASH_ESCAPES: a backslash inside is data. A prefix (N'..',
// _utf8'..', X'..') makes the side no literal and no name, so it is refused.
bool IsQuotedLiteral(std::string_view text) noexcept {
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return false;
  const std::string_view inner = text.substr(1, text.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\'') continue;
    if (i + 1 >= inner.size() || inner[i + 1] != '\'') return false;
    ++i;
  }
  return true;
}

void CheckJoinSide(std::string_view side, const TDriverSyntax* syntax) {
  if (!IsQuotedLiteral(side)) CheckSQLName(side, syntax);
}

// Binds pass the fixed table in any letter case, so the negation is
// recognised the same way: a first condition never loses its "not".
bool IsNegatingBind(std::string_view bind) noexcept {
  return SameText(bind, "not") || SameText(bind, "and not") || SameText(bind, "or not");
}

// The words that join a condition after the first to the one before it. A
// bare "not" negates what follows, as it does on a first condition; the
// connective it leaves out is "and", so that SQL gets a valid statement.
std::string LaterBindText(const std::string& bind) { return SameText(bind, "not") ? std::string("and not") : bind; }

// ---------------------------------------------------------------------------
// Conditions

// Used where the dialect record is missing or leaves a template empty.
struct TTextMatchTemplates {
  std::string_view Plain, CaseInsensitive;
};
constexpr TTextMatchTemplates kAnsiContaining{"${FIELD} like ('%' || :${PAR} || '%')",
                                              "lower(${FIELD}) like lower('%' || :${PAR} || '%')"};
constexpr TTextMatchTemplates kAnsiStartsWith{"${FIELD} like (:${PAR} || '%')",
                                              "lower(${FIELD}) like lower(:${PAR} || '%')"};
constexpr TTextMatchTemplates kAnsiEndsWith{"${FIELD} like ('%' || :${PAR})",
                                            "lower(${FIELD}) like lower('%' || :${PAR})"};

std::string DialectTemplate(PWideChar fromDialect, std::string_view fallback) {
  if (fromDialect == nullptr || *fromDialect == u'\0') return std::string(fallback);
  return Utf16ToUtf8(std::u16string_view(fromDialect));
}

std::string TextMatchTemplate(const TDriverSyntax* syntax, TConditionOperator op, bool caseInsensitive) {
  const TDriverOperators* dialect = syntax ? &syntax->Operators : nullptr;
  PWideChar plain = nullptr, lower = nullptr;
  const TTextMatchTemplates* ansi = &kAnsiContaining;
  switch (op) {
    case TConditionOperator::coStartsWith:
      ansi = &kAnsiStartsWith;
      if (dialect) plain = dialect->StartsWith, lower = dialect->StartsWithCaseInsensitive;
      break;
    case TConditionOperator::coEndsWith:
      ansi = &kAnsiEndsWith;
      if (dialect) plain = dialect->EndsWith, lower = dialect->EndsWithCaseInsensitive;
      break;
    default:
      if (dialect) plain = dialect->Containing, lower = dialect->ContainingCaseInsensitive;
      break;
  }
  return caseInsensitive ? DialectTemplate(lower, ansi->CaseInsensitive) : DialectTemplate(plain, ansi->Plain);
}

bool IsText(const Variant& value) noexcept { return VarTypeIsStr(value.VarType()); }

// A condition before its placeholders are filled in: "${FIELD}" and
// ":${PAR}" (with suffixes) stand in the text; the values go to the
// parameters named after the node's parameter name plus their suffix.
struct TCondition {
  std::string Text;
  std::vector<std::pair<std::string, Variant>> Values;  // suffix, value
};

void BuildComparison(TCondition& c, std::string_view op, bool lower, const Variant& value) {
  c.Text = lower ? fmt::format("lower(${{FIELD}}) {} lower(:${{PAR}})", op) : fmt::format("${{FIELD}} {} :${{PAR}}", op);
  c.Values.emplace_back("", value);
}

void BuildIn(TCondition& c, const Variant& value, bool caseInsensitive, bool valueIsFieldName,
             std::string_view field) {
  if (!value.IsArray()) {
    const bool lower = caseInsensitive && (valueIsFieldName || IsText(value));
    c.Text = lower ? "lower(${FIELD}) in (lower(:${PAR})) " : " ${FIELD} in (:${PAR}) ";
    c.Values.emplace_back("", value);
    return;
  }
  if (value.ArrayCount() == 0)
    throw Exception(fmt::format("The IN condition on field \"{}\" has an empty list of values.", field));
  std::string list;
  bool lower = false;
  for (int32_t index = value.ArrayLowBound(); index <= value.ArrayHighBound(); ++index) {
    Variant element = value.GetElement(index);
    lower = caseInsensitive && (valueIsFieldName || IsText(element));
    if (!list.empty()) list += ", ";
    list += lower ? fmt::format("lower(:${{PAR}}_P{})", index) : fmt::format(":${{PAR}}_P{}", index);
    c.Values.emplace_back(fmt::format("_P{}", index), std::move(element));
  }
  // The field follows the decision for the last element.
  c.Text = (lower ? "lower(${FIELD}) in (" : " ${FIELD} in (") + list + ") ";
}

void BuildBetween(TCondition& c, const Variant& value, bool caseInsensitive) {
  const bool pair = value.IsArray() && value.ArrayCount() == 2;
  Variant low, high;  // unassigned unless the value is a pair
  if (pair) {
    low = value.GetElement(value.ArrayLowBound());
    high = value.GetElement(value.ArrayLowBound() + 1);
  }
  const bool lower = caseInsensitive && (!pair || IsText(low) || IsText(high));
  c.Text = lower ? "lower(${FIELD}) between lower(:${PAR}_L) AND lower(:${PAR}_H)"
                 : "${FIELD} between :${PAR}_L AND :${PAR}_H";
  c.Values.emplace_back("_L", std::move(low));
  c.Values.emplace_back("_H", std::move(high));
}

void BuildDateRange(TCondition& c, const Variant& value, bool valueIsFieldName, std::string_view field) {
  c.Text = "${FIELD} >= :${PAR}_L AND ${FIELD} < :${PAR}_H";
  if (valueIsFieldName) return;
  if (!value.IsArray() || value.ArrayLowBound() > 0 || value.ArrayHighBound() < 1)
    throw Exception(fmt::format("The date condition on field \"{}\" needs a pair of date-time bounds.", field));
  c.Values.emplace_back("_L", value.GetElement(0));
  c.Values.emplace_back("_H", value.GetElement(1));
}

TCondition BuildCondition(const TDriverSyntax* syntax, const Ref<IWhereReader>& node, std::string_view field) {
  static constexpr std::array<std::string_view, 6> kComparisons = {"=", "<>", ">", "<", ">=", "<="};
  const TConditionOperator op = node->Condition();
  const Variant value = node->Value();
  const bool caseInsensitive = node->IsValueCaseInsensitive();
  const bool valueIsFieldName = node->IsValueFieldName();
  TCondition c;
  using enum TConditionOperator;
  switch (op) {
    case coEqual:
    case coNotEqual:
    case coGreaterThan:
    case coLessThan:
    case coGreaterThanOrEqual:
    case coLessThanOrEqual:
      BuildComparison(c, kComparisons[static_cast<size_t>(op)],
                      caseInsensitive && (valueIsFieldName || IsText(value)), value);
      break;
    case coIsNull:
      c.Text = "${FIELD} is null";
      break;
    case coIsNotNull:
      c.Text = "${FIELD} is not null";
      break;
    case coIn:
      BuildIn(c, value, caseInsensitive, valueIsFieldName, field);
      break;
    case coBetween:
      BuildBetween(c, value, caseInsensitive);
      break;
    case coLike:
      BuildComparison(c, "like", caseInsensitive, value);
      break;
    case coContaining:
    case coStartsWith:
    case coEndsWith:
      c.Text = TextMatchTemplate(syntax, op, caseInsensitive);
      c.Values.emplace_back("", value);
      break;
    case coYesterday:
    case coToday:
    case coTomorrow:
    case coLastWeek:
    case coLastMonth:
    case coLastYear:
    case coThisWeek:
    case coThisMonth:
    case coThisYear:
    case coNextWeek:
    case coNextMonth:
    case coNextYear:
    case coLastNDays:
    case coNextNDays:
      BuildDateRange(c, value, valueIsFieldName, field);
      break;
    case coOpenBracket:
    case coCloseBracket:
      break;
    case coUntilToday:
    case coUntilNow:
      c.Text = "${FIELD} < :${PAR}";
      c.Values.emplace_back("", value);
      break;
    case coFromToday:
    case coFromNow:
      c.Text = "${FIELD} >= :${PAR}";
      c.Values.emplace_back("", value);
      break;
    case coLoggedUser:
      c.Text = "${FIELD} = :${PAR}";
      c.Values.emplace_back("", value);
      break;
    default:
      throw Exception(fmt::format("Unknown condition operator {} on field \"{}\".", static_cast<int>(op), field));
  }
  if (valueIsFieldName) c.Values.clear();
  return c;
}

// The sub-selects being rendered on this thread, innermost last: a query
// model may let an EXISTS refer to its own query or one around it, which
// would otherwise render without end.
thread_local std::vector<const TObject*> tExistsChain;

class TExistsGuard {
 public:
  explicit TExistsGuard(const Ref<IQueryReader>& query) {
    const TObject* id = query->_obj();
    if (std::find(tExistsChain.begin(), tExistsChain.end(), id) != tExistsChain.end())
      throw Exception("The EXISTS condition refers to a query that contains it.");
    tExistsChain.push_back(id);
  }
  ~TExistsGuard() { tExistsChain.pop_back(); }
  TExistsGuard(const TExistsGuard&) = delete;
  TExistsGuard& operator=(const TExistsGuard&) = delete;
};

void RenderExists(const TDriverSyntax* syntax, const Ref<IQueryReader>& query, std::string& sql,
                  const Ref<IParameters>& params, std::string_view clauseText, std::string_view bindText,
                  int32_t& paramCounter) {
  TExistsGuard guard(query);
  TAliasTable aliases(true, "W");
  std::string sub;
  sub.append(clauseText).append(bindText).append("exists ( select * ");
  ProcessFroms(syntax, query, sub, aliases);
  ProcessRecordRightsAndWhere(syntax, query, sub, aliases, params, paramCounter);
  ProcessGroupBy(syntax, query->GroupBy(), sub);
  ProcessWhereOrHaving(syntax, query->Having(), sub, params, true, true, 0, paramCounter);
  ProcessOrderBy(syntax, query->OrderBy(), sub);
  sub += " ) ";
  SimplifyTableAliases(sub, aliases);
  sql += sub;
}

void RenderNode(const TDriverSyntax* syntax, const Ref<IWhereReader>& node, std::string& sql,
                const Ref<IParameters>& params, bool asHaving, bool firstBind, int32_t level, int32_t& paramCounter) {
  const std::string bind = node->Bind();
  CheckClientBind(bind);
  const std::string clauseText = level == 0 ? (asHaving ? "\nhaving " : "\nwhere ") : "";
  const std::string bindText =
      (level == 0 || firstBind) ? (IsNegatingBind(bind) ? "not " : "") : LaterBindText(bind) + " ";

  if (Ref<IQueryReader> exists = node->Exists()) {
    RenderExists(syntax, exists, sql, params, clauseText, bindText, paramCounter);
    return;
  }

  const std::string table = node->Table();
  const std::string field = node->Field();
  const std::string whereField = table.empty() ? field : table + "." + field;
  if (whereField.empty()) {
    sql += bindText;
  } else {
    CheckSQLName(whereField, syntax);
    // Field and counter run together, so "A1" at 0 and "A" at 10 would
    // share a name; FreeParameterName keeps the names of one statement apart.
    const std::string stem = table.empty() ? fmt::format("P_{}{}", field, paramCounter)
                                           : fmt::format("P_{}_{}{}", table, field, paramCounter);
    ++paramCounter;
    TCondition condition = BuildCondition(syntax, node, whereField);
    std::vector<std::string> suffixes;
    for (const auto& entry : condition.Values) suffixes.push_back(entry.first);
    const std::string paramName = suffixes.empty() ? stem : FreeParameterName(stem, suffixes, params);
    if (!node->IsValueFieldName()) {
      ReplaceAll(condition.Text, "${PAR}", paramName);
    } else if (condition.Text.find(":${PAR}") != std::string::npos) {
      const std::string otherField = VarToStr(node->Value());
      CheckSQLName(otherField, syntax);
      ReplaceAll(condition.Text, ":${PAR}", otherField);
    }
    ReplaceAll(condition.Text, "${FIELD}", whereField);
    sql.append(clauseText).append(bindText).append(condition.Text);
    // A condition on a secret column (by its name, or a password field the
    // query knows) keeps its values out of the log.
    const bool secret = !condition.Values.empty() && (IsSecretParameterName(field) || node->IsSecret());
    for (const auto& [suffix, value] : condition.Values) {
      params->Add(paramName + suffix, value, false);
      if (secret) params->Get(paramName + suffix)->SetSecret(true);
    }
  }

  const int32_t count = node->Count();
  if (count <= 0) return;
  sql += clauseText;
  if (level > 0) sql += "(";
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) sql += "\n";
    RenderNode(syntax, node->ByIndex(i), sql, params, asHaving, i == 0, level + 1, paramCounter);
  }
  if (level > 0) sql += ") ";
}

}  // namespace

// ---------------------------------------------------------------------------
// Alias table

TAliasTable::TAliasTable(bool enabled, std::string shortAlias) : fEnabled(enabled), fShortAlias(std::move(shortAlias)) {}

void TAliasTable::Add(std::string_view table, std::string_view alias) {
  const size_t length = CharacterCount(alias);
  const auto shorter = std::find_if(fAliases.begin(), fAliases.end(),
                                    [length](const std::string& a) { return CharacterCount(a) < length; });
  const auto at = shorter - fAliases.begin();
  fTables.insert(fTables.begin() + at, std::string(table));
  fAliases.insert(fAliases.begin() + at, std::string(alias));
  fShortAliases.insert(fShortAliases.begin() + at, fmt::format("{}{}", fShortAlias, fAliases.size()));
}

namespace {
const std::string& EntryAt(const std::vector<std::string>& list, int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(list.size()))
    throw EArgumentOutOfRangeException(fmt::format("Alias table index {} out of range", index));
  return list[static_cast<size_t>(index)];
}
}  // namespace

const std::string& TAliasTable::GetTable(int32_t index) const { return EntryAt(fTables, index); }
const std::string& TAliasTable::GetAlias(int32_t index) const { return EntryAt(fAliases, index); }
const std::string& TAliasTable::GetShortAlias(int32_t index) const { return EntryAt(fShortAliases, index); }

// ---------------------------------------------------------------------------
// Names

size_t IdentifierLength(const TDriverSyntax* syntax) noexcept {
  if (!syntax) return kGeneralIdentifierLength;
  if (syntax->QuotedChar == u'`') return 64;
  if (BeginsWith(syntax->SelectLimit, u"first ")) return 31;
  if (BeginsWith(syntax->Formats.Date, u"DATE '")) return BeginsWith(syntax->WhereLimit, u"fetch ") ? 128 : 30;
  return kGeneralIdentifierLength;
}

void CheckSQLName(std::string_view name, const TDriverSyntax* syntax) {
  const size_t dot = name.find('.');
  const bool valid = dot == std::string_view::npos
                         ? IsQueryIdentifier(name)
                         : IsQueryIdentifier(name.substr(0, dot)) && IsQueryIdentifier(name.substr(dot + 1));
  if (!valid) RefuseName(name);
  CheckNameLength(name, name.substr(0, dot), syntax);
  if (dot != std::string_view::npos) CheckNameLength(name, name.substr(dot + 1), syntax);
}

std::string FillTemplate(std::string_view sqlTemplate, std::span<const TTemplateValue> values) {
  std::string text;
  text.reserve(sqlTemplate.size());
  size_t at = 0;
  for (size_t open; (open = sqlTemplate.find("${", at)) != std::string_view::npos;) {
    const size_t close = sqlTemplate.find('}', open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view name = sqlTemplate.substr(open + 2, close - open - 2);
    const auto value =
        std::find_if(values.begin(), values.end(), [name](const TTemplateValue& v) { return v.Name == name; });
    text.append(sqlTemplate, at, open - at);
    if (value == values.end()) {
      // Kept; the scan goes on inside it, where a known placeholder may start.
      text.append("${");
      at = open + 2;
      continue;
    }
    text.append(value->Value);
    at = close + 1;
  }
  text.append(sqlTemplate.substr(at));
  return text;
}

std::string RefusedStorageSetting(std::string_view sqlTemplate, const TStorageSettings& settings) {
  const auto isPlainText = [](std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
      return c == '\'' || c == '"' || c == '`' || c == ';' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
             c == 0x7F;
    });
  };
  const struct {
    std::string_view Placeholder, What, Value;
    bool Identifier;
  } checks[] = {
      {"${DATABASE}", "database name", settings.Database, false},
      {"${USER}", "user name", settings.User, true},
      {"${HOST}", "host", settings.Host, false},
  };
  for (const auto& check : checks) {
    if (sqlTemplate.find(check.Placeholder) == std::string_view::npos) continue;
    if (check.Identifier ? !TClassField::IsPlainIdentifier(check.Value) : !isPlainText(check.Value))
      return fmt::format("storage {} \"{}\"", check.What, check.Value);
  }
  return {};
}

std::string FreeParameterName(std::string_view name, std::span<const std::string> suffixes,
                              const Ref<IParameters>& params, const Ref<IParameters>& other) {
  const auto taken = [&](const std::string& candidate) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& suffix) {
      const std::string full = candidate + suffix;
      return (params && params->Exists(full)) || (other && other->Exists(full));
    });
  };
  std::string candidate(name);
  for (int32_t n = 1; taken(candidate); ++n) candidate = fmt::format("{}_{}", name, n);
  return candidate;
}

// Word by word: a run of name characters is one word, so an alias matches
// only a whole word and the short aliases written never match again.
void SimplifyTableAliases(std::string& sql, const TAliasTable& aliases) {
  const size_t n = sql.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    if (c == '\'') {
      size_t end = i + 1;
      while (end < n) {
        if (sql[end++] != '\'') continue;
        if (end < n && sql[end] == '\'')
          ++end;
        else
          break;
      }
      out.append(sql, i, end - i);
      i = end;
      continue;
    }
    if (c == ':') {
      size_t end = i + 1;
      while (end < n && IsNameCharacter(sql[end])) ++end;
      out.append(sql, i, end - i);
      i = end;
      continue;
    }
    if (!IsNameCharacter(c)) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < n && IsNameCharacter(sql[end])) ++end;
    const std::string_view word(sql.data() + i, end - i);
    size_t next = end;
    std::string_view replacement = word;
    if (end < n && sql[end] == '.') {
      for (int32_t k = 0; k < aliases.Count(); ++k)
        if (aliases.GetAlias(k) == word) {
          replacement = aliases.GetShortAlias(k);
          break;
        }
    } else if (i > 0 && sql[i - 1] == ' ' && end < n && sql[end] == ' ') {
      // The declaration " <table> <alias> ": the table stays, its alias
      // becomes the short one; the closing blank is left to the loop.
      for (int32_t k = 0; k < aliases.Count(); ++k) {
        const std::string& alias = aliases.GetAlias(k);
        const size_t aliasEnd = end + 1 + alias.size();
        if (aliases.GetTable(k) == word && aliasEnd < n && sql[aliasEnd] == ' ' &&
            sql.compare(end + 1, alias.size(), alias) == 0) {
          out.append(word).append(" ").append(aliases.GetShortAlias(k));
          next = aliasEnd;
          break;
        }
      }
      if (next != end) {
        i = next;
        continue;
      }
    }
    out.append(replacement);
    i = next;
  }
  sql = std::move(out);
}

// ---------------------------------------------------------------------------
// WHERE and HAVING

void ProcessWhereOrHaving(const TDriverSyntax* syntax, const Ref<IWhereReader>& where, std::string& sql,
                          const Ref<IParameters>& params, bool asHaving, bool firstBind, int32_t level,
                          int32_t& paramCounter) {
  std::string text;
  RenderNode(syntax, where, text, params, asHaving, firstBind, level, paramCounter);
  sql += text;
}

namespace {

// The tables the record-rights condition names. They are written unaliased,
// so no declared alias may carry one of these names: the alias pass would
// turn the condition's references into references to that entry.
constexpr std::string_view kRightsTables[] = {"SYS$GRANTEE", "SYS$GRANTEE_RIGHTS", "SYS$GRANTEE_RELATION"};

// How many record-rights conditions this thread has written: a statement
// checks its own aliases when one was written in it or in a sub-select.
thread_local int64_t tRecordRightsWritten = 0;

void CheckRightsTablesUndeclared(const TAliasTable& aliases) {
  for (int32_t i = 0; i < aliases.Count(); ++i)
    for (std::string_view table : kRightsTables)
      if (SameText(aliases.GetAlias(i), table))
        throw Exception(fmt::format("A secured read cannot declare {} in its FROM list without an alias.", table));
}

}  // namespace

void ProcessRecordRightsAndWhere(const TDriverSyntax* syntax, const Ref<IQueryReader>& query, std::string& sql,
                                 const TAliasTable& aliases, const Ref<IParameters>& params,
                                 int32_t& paramCounter, const TBoundRightsGrantees* grantees) {
  const int64_t writtenBefore = tRecordRightsWritten;
  const TRecordRights rights = query->RecordRights();
  const Ref<IWhereReader> where = query->Where();
  if (rights.Empty()) {
    ProcessWhereOrHaving(syntax, where, sql, params, false, true, 0, paramCounter);
  } else {
    CheckSQLName(rights.Key, syntax);
    const std::string noSuffix[] = {""};
    const auto bind = [&](const std::string& value) {
      const std::string name = FreeParameterName(fmt::format("P_RIGHTS_GRANTEE{}", paramCounter++), noSuffix, params);
      params->Add(name, Variant(value), false);
      return ":" + name;
    };
    if (grantees && !grantees->Grantees.empty()) {
      // The grantee and its groups as read in this transaction: the
      // record's few rights rows are tested against the list.
      std::string list;
      for (const std::string& grantee : grantees->Grantees) list += (list.empty() ? "" : ", ") + bind(grantee);
      sql += fmt::format(
          "\nwhere exists (select 1 from SYS$GRANTEE_RIGHTS where SYS$GRANTEE_RIGHTS.ID = {}"
          " and SYS$GRANTEE_RIGHTS.GRANTEE{} in ({}))",
          rights.Key, grantees->ColumnAsExpression ? " || ''" : "", list);
    } else {
      // The pairs of V_RIGHTS, tested from the record: the grantee is known,
      // and the record has a rights row naming it or a group it is in. Each
      // engine finds the record's few rights rows by IX_GRANTEE_RIGHTS_ID.
      const std::string known = bind(rights.Grantee), direct = bind(rights.Grantee), member = bind(rights.Grantee);
      sql += fmt::format(
          "\nwhere exists (select 1 from SYS$GRANTEE where SYS$GRANTEE.ID = {0})"
          "\nand exists (select 1 from SYS$GRANTEE_RIGHTS where SYS$GRANTEE_RIGHTS.ID = {3}"
          " and (SYS$GRANTEE_RIGHTS.GRANTEE = {1} or SYS$GRANTEE_RIGHTS.GRANTEE in"
          " (select SYS$GRANTEE_RELATION.GRANTEE_PARENT from SYS$GRANTEE_RELATION"
          " where SYS$GRANTEE_RELATION.GRANTEE = {2})))",
          known, direct, member, rights.Key);
    }
    ++tRecordRightsWritten;
    // The caller's tree as one bracket, so that its "or" stays inside.
    if (where->Count() > 0) {
      sql += "\nand ";
      ProcessWhereOrHaving(syntax, where, sql, params, false, true, 1, paramCounter);
    }
  }
  if (tRecordRightsWritten != writtenBefore) CheckRightsTablesUndeclared(aliases);
}

bool IsSimpleWhere(const Ref<IWhereReader>& where, std::string_view keyField) {
  const std::string field = where->Field();
  if (!field.empty() && !SameText(field, keyField)) return false;
  for (int32_t i = 0; i < where->Count(); ++i)
    if (!IsSimpleWhere(where->ByIndex(i), keyField)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// FROM, GROUP BY, ORDER BY

void ProcessFroms(const TDriverSyntax* syntax, const Ref<IQueryReader>& query, std::string& sql,
                  TAliasTable& tableAliases) {
  const Ref<IQueryFromsReader> froms = query->From();
  std::string fromJoins;
  for (int32_t i = 0; i < froms->Count(); ++i) ProcessFrom(syntax, froms->ByIndex(i), tableAliases, fromJoins);
  if (fromJoins.empty()) return;
  TStringBuilderHelper::NewLine(sql, "from ");
  sql += fromJoins;
}

void ProcessFrom(const TDriverSyntax* syntax, const Ref<IQueryFromReader>& from, TAliasTable& tableAliases,
                 std::string& sqlFromJoins) {
  const std::string table = from->Table();
  const std::string alias = from->Alias();
  CheckPlainSQLName(table, syntax);
  if (!alias.empty()) CheckPlainSQLName(alias, syntax);

  std::string text;
  std::string on;
  if (const Ref<IQueryFromJoinOnReader> join = from->Join()) {
    const std::string joinType = from->JoinType();
    CheckClientJoinType(joinType);
    text.append("\n").append(joinType).append(" ");
    std::string previousRight;
    for (int32_t i = 0; i < join->Count(); ++i) {
      const Ref<IQueryFromJoinOnPredicateReader> predicate = join->Get(i);
      const std::string bind = predicate->Bind();
      const std::string left = predicate->Left();
      const std::string right = predicate->Right();
      CheckClientBind(bind);
      CheckJoinSide(left, syntax);
      CheckJoinSide(right, syntax);
      // Without a bind only blanks would stand between this predicate and the
      // one before: MySQL joins two literals so placed into one, and reads a
      // name before a literal as its character set (_utf8 'x').
      if (i > 0 && bind.empty() && (IsQuotedLiteral(previousRight) || IsQuotedLiteral(left)))
        throw Exception(fmt::format("The join condition \"{}={}\" on {} has no bind between it and the one before.",
                                    left, right, table));
      if (i > 0)
        on.append(" ").append(LaterBindText(bind)).append(" ");
      else if (IsNegatingBind(bind))
        on.append(" not ");
      on.append(left).append("=").append(right);
      previousRight = right;
    }
    if (!on.empty()) on = "on (" + on + ") ";
  }

  const std::string& declared = alias.empty() ? table : alias;
  tableAliases.Add(table, declared);
  text.append(table).append(" ").append(declared).append(" ");
  sqlFromJoins.append(text).append(on);
}

void ProcessGroupBy(const TDriverSyntax* syntax, const Ref<IQueryGroupByReader>& groupBy, std::string& sql) {
  std::string text;
  for (int32_t i = 0; i < groupBy->Count(); ++i) {
    const std::string field = groupBy->ByIndex(i)->Field();
    CheckSQLName(field, syntax);
    if (i > 0) text += ", ";
    text += field;
  }
  if (text.empty()) return;
  TStringBuilderHelper::NewLine(sql, "group by ");
  sql += text;
}

void ProcessOrderBy(const TDriverSyntax* syntax, const Ref<IQueryOrderByReader>& orderBy, std::string& sql) {
  std::string text;
  for (int32_t i = 0; i < orderBy->Count(); ++i) {
    const Ref<IQueryOrderByFieldReader> item = orderBy->ByIndex(i);
    const std::string field = item->Field();
    const std::string sort = item->Sort();
    CheckSQLName(field, syntax);
    CheckClientSortDirection(sort, field);
    if (i > 0) text += ", ";
    text += field;
    if (!sort.empty()) text.append(" ").append(sort);
  }
  if (text.empty()) return;
  TStringBuilderHelper::NewLine(sql, "order by ");
  sql.append(text).append(" ");
}

}  // namespace kz
