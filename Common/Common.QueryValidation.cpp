// The checks a client's query, condition or sort description passes before
// any of its texts can reach SQL.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Common.ClassUtils.h"
#include "Common.Query.h"
#include "Common.Text.h"

namespace kz {

namespace {

template <size_t N>
bool IsOneOf(std::string_view text, const std::array<std::string_view, N>& words) noexcept {
  return std::any_of(words.begin(), words.end(), [text](std::string_view word) { return SameText(word, text); });
}

constexpr std::array<std::string_view, 6> kBinds = {"", "and", "or", "not", "and not", "or not"};
constexpr std::array<std::string_view, 8> kJoinTypes = {"inner join",      "join",           "left join",
                                                        "left outer join", "right join",     "right outer join",
                                                        "full join",       "full outer join"};
constexpr std::array<std::string_view, 6> kAggregates = {"", "count", "sum", "min", "max", "avg"};
constexpr std::array<std::string_view, 3> kSortDirections = {"", "asc", "desc"};

constexpr size_t kMaxIdentifierLength = 255;

bool IsIdentifierStart(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}

bool IsIdentifierChar(char c) noexcept { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

void CheckClientBind(std::string_view bind) {
  if (!IsOneOf(bind, kBinds)) throw Exception(fmt::format("Unknown condition bind \"{}\".", bind));
}

void CheckClientJoinType(std::string_view joinType) {
  if (!IsOneOf(joinType, kJoinTypes)) throw Exception(fmt::format("Unknown join type \"{}\".", joinType));
}

void CheckClientAggregate(std::string_view aggregate, std::string_view field) {
  if (!IsOneOf(aggregate, kAggregates))
    throw Exception(fmt::format("Unknown aggregate function \"{}\" on field {}.", aggregate, field));
}

void CheckClientSortDirection(std::string_view sort, std::string_view field) {
  if (!IsOneOf(sort, kSortDirections))
    throw Exception(fmt::format("Unknown sort direction \"{}\" on field {}.", sort, field));
}

bool IsQueryIdentifier(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxIdentifierLength || !IsIdentifierStart(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), IsIdentifierChar);
}

void CheckClientFieldName(std::string_view fieldName) {
  const size_t dot = fieldName.find('.');
  const bool valid = dot == std::string_view::npos ? IsQueryIdentifier(fieldName)
                                                   : IsQueryIdentifier(fieldName.substr(0, dot)) &&
                                                         IsQueryIdentifier(fieldName.substr(dot + 1));
  if (!valid) throw Exception(fmt::format("Invalid field name \"{}\".", fieldName));
}

namespace {

// A FROM entry as data: the FROM list of a query is rebuilt from these.
struct TFromRecord {
  struct TPredicate {
    std::string Bind;
    std::string Left;
    std::string Right;
  };
  std::string Table;
  std::string Alias;
  std::string JoinType;
  std::vector<TPredicate> Predicates;

  const std::string& AliasOrTable() const noexcept { return Alias.empty() ? Table : Alias; }
  bool Names(std::string_view table, std::string_view alias) const noexcept {
    return SameText(Table, table) && SameText(Alias, alias);
  }
};

std::vector<TFromRecord> CaptureFroms(TQueryFroms& froms, int32_t first = 0) {
  std::vector<TFromRecord> records;
  for (int32_t i = first; i < froms.Count(); ++i) {
    TQueryFrom* from = froms.Get(i);
    TFromRecord record{from->Table(), from->Alias(), from->JoinType(), {}};
    TQueryFromJoinOn* predicates = from->JoinOnList();
    for (int32_t j = 0; j < predicates->Count(); ++j) {
      Ref<IQueryFromJoinOnPredicateReader> predicate = predicates->Get(j);
      record.Predicates.push_back({predicate->Bind(), predicate->Left(), predicate->Right()});
    }
    records.push_back(std::move(record));
  }
  return records;
}

void AppendFrom(TQueryFroms& froms, const TFromRecord& record) {
  TQueryFrom* from = froms.Add(record.Table, record.Alias, record.JoinType);
  for (const TFromRecord::TPredicate& predicate : record.Predicates)
    from->JoinOnList()->On(predicate.Left, predicate.Right, predicate.Bind);
}

// The text before the first "."; empty without one.
std::string_view QualifierOf(std::string_view operand) noexcept {
  const size_t dot = operand.find('.');
  return dot == std::string_view::npos ? std::string_view() : operand.substr(0, dot);
}

// The security and access joins of the root class: they never carry an
// alias, so their tables identify them.
bool IsSecurityOrAccessEntry(const TFromRecord& record, std::string_view accessTable) noexcept {
  return record.Alias.empty() && (SameText(record.Table, "V_RIGHTS") || SameText(record.Table, "SYS$ACL") ||
                                  (!accessTable.empty() && SameText(record.Table, accessTable)));
}

bool IsAdministratorSession(const Ref<ISession>& session) {
  if (!session) return false;
  const Ref<IGrantee> grantee = session->Grantee();
  return grantee && grantee->IsAdministrator();
}

// The class chain of `dataClass`, base class first.
std::vector<Ref<IDataClass>> ClassChain(const Ref<IDataClass>& dataClass) {
  std::vector<Ref<IDataClass>> chain;
  for (Ref<IDataClass> level = dataClass; level; level = level->GetBaseClass()) chain.push_back(level);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

bool IsJoinableLookup(const TClassField* field) {
  return field->IsLookup() && !field->IsSystem() && field->IsLookupByReference() &&
         field->GetLookUp()->GetDataClassObject();
}

// Every join that selecting a lookup of one of the query's class levels
// would add, in the order the lookup resolution adds them. Worked out on a
// scratch query so that the query itself is left alone.
std::vector<TFromRecord> LookupJoinCandidates(TQuery& query) {
  const std::vector<TFromRecord> own = CaptureFroms(*query.FromsList());
  // The scratch query has the session and security flag of the query, so
  // the lookup joins it works out carry the same record security.
  Ref<TQuery> scratch = New<TQuery>();
  if (!own.empty()) scratch = New<TQuery>(query.Session(), std::vector<Ref<IStorage>>{}, own.front().Table,
                                          own.front().Alias, query.Security());
  for (size_t i = own.empty() ? 0 : 1; i < own.size(); ++i) AppendFrom(*scratch->FromsList(), own[i]);
  const std::vector<Ref<IDataClass>> classes = query.DataClasses();
  const std::vector<std::string>& aliases = query.DataClassAliases();
  for (size_t i = 0; i < classes.size(); ++i) {
    if (!classes[i]) continue;
    const std::string alias = i < aliases.size() ? aliases[i] : std::string();
    for (const Ref<IDataClass>& level : ClassChain(classes[i])) {
      const std::string table = level->GetName();
      const std::string levelAlias = alias.empty() ? std::string() : alias + "_" + table;
      const auto entry = std::find_if(own.begin(), own.end(),
                                      [&](const TFromRecord& record) { return record.Names(table, levelAlias); });
      if (entry == own.end()) continue;
      const std::string source = entry->AliasOrTable();
      for (TClassField* field : *level->GetFields())
        if (IsJoinableLookup(field)) scratch->EnsureLookupJoins(field, source, field->GetName(), field->GetName());
    }
  }
  return CaptureFroms(*scratch->FromsList(), static_cast<int32_t>(own.size()));
}

// The entries of `candidates` that `named` asks for, together with the
// entries their predicates refer to (a display table is reached through
// the key table of its lookup), in candidate order.
std::vector<const TFromRecord*> NeededCandidates(const std::vector<TFromRecord>& candidates, std::vector<bool> named) {
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t k = 0; k < candidates.size(); ++k) {
      if (!named[k]) continue;
      for (const TFromRecord::TPredicate& predicate : candidates[k].Predicates)
        for (std::string_view operand : {std::string_view(predicate.Left), std::string_view(predicate.Right)}) {
          const std::string_view qualifier = QualifierOf(operand);
          for (size_t j = 0; j < candidates.size(); ++j)
            if (!named[j] && !qualifier.empty() && SameText(candidates[j].AliasOrTable(), qualifier)) {
              named[j] = true;
              changed = true;
            }
        }
    }
  }
  std::vector<const TFromRecord*> needed;
  for (size_t k = 0; k < candidates.size(); ++k)
    if (named[k]) needed.push_back(&candidates[k]);
  return needed;
}

bool HasExistsNode(TQueryWhere& node) {
  if (node.GetHasExists()) return true;
  for (int32_t i = 0; i < node.Count(); ++i)
    if (HasExistsNode(*node.Item(i))) return true;
  return false;
}

// The names a query may use: the columns of the tables of its classes, of
// their base classes and of the classes their lookups reach, and of the
// security and access tables. Built per check from the definitions.
class TQueryNameCatalogue {
 public:
  explicit TQueryNameCatalogue(TQuery& query) : fQuery(query) {
    fClasses = query.DataClasses();
    for (const Ref<IDataClass>& dataClass : fClasses) AddClassChain(dataClass);
    AddTable("V_RIGHTS", {"ID", "GRANTEE", "ACL"});
    AddTable("SYS$ACL", {"ID", "ACL"});
    for (const Ref<IDataClass>& dataClass : fClasses) {
      if (!dataClass) continue;
      AddTable(CompanionTableName(dataClass, TCompanionTable::ctAccess), {"ID", "ACSUSR", "ACSDAT", "ACSSTAT"});
    }
    TQuerySelectFields& fields = *query.FieldsList();
    for (int32_t i = 0; i < fields.Count(); ++i) {
      const std::string alias = fields.Get(i)->Alias();
      if (!alias.empty()) fSelectAliases.insert(AsciiLowerCase(alias));
    }
  }

  // Resolves "qualifier.name" (or "name" with an empty qualifier) used in
  // the query part `part`; raises naming the item when it does not resolve.
  void Resolve(std::string_view part, std::string_view qualifier, std::string_view name, bool allowStar,
               bool allowSelectAlias) const {
    const std::string text = qualifier.empty() ? std::string(name) : fmt::format("{}.{}", qualifier, name);
    const bool star = name == "*" && allowStar;
    if ((!qualifier.empty() && !IsQueryIdentifier(qualifier)) || (!star && !IsQueryIdentifier(name)))
      throw Exception(fmt::format("Invalid field name \"{}\" in the query's {}.", text, part));
    if (!qualifier.empty()) {
      TQueryFrom* from = fQuery.FromsList()->ByAliasOrTable(qualifier);
      if (!from)
        throw Exception(fmt::format("Query table or alias \"{}\" of the {} field \"{}\" is not part of the query.",
                                    qualifier, part, text));
      // A plain table that the server joined has no definition to check
      // against; its column names passed the identifier check above.
      if (star || !IsKnownTable(from->Table()) || HasColumn(from->Table(), name)) return;
    } else if (star || IsUnqualifiedName(name, allowSelectAlias)) {
      return;
    }
    throw Exception(fmt::format("Query {} field \"{}\" is not found in any of the query's classes.", part, text));
  }

  // "qualifier.name" or "name" as one text, split at the first ".".
  void ResolveText(std::string_view part, std::string_view fieldText, bool allowSelectAlias) const {
    std::string qualifier;
    std::string name;
    TQueryWhere::SplitField(fieldText, qualifier, name);
    Resolve(part, qualifier, name, false, allowSelectAlias);
  }

 private:
  void AddTable(std::string_view table, std::initializer_list<std::string_view> columns) {
    std::set<std::string>& known = fColumns[AsciiLowerCase(table)];
    for (std::string_view column : columns) known.insert(AsciiLowerCase(column));
  }

  void AddClassChain(const Ref<IDataClass>& dataClass) {
    for (Ref<IDataClass> level = dataClass; level; level = level->GetBaseClass()) AddClass(level);
  }

  void AddClass(const Ref<IDataClass>& dataClass) {
    const std::string table = AsciiLowerCase(dataClass->GetName());
    if (!fVisited.insert(table).second) return;
    std::set<std::string>& columns = fColumns[table];
    columns.insert(AsciiLowerCase(TQuery::kKeyField));
    std::vector<Ref<IDataClass>> reached;
    for (TClassField* field : *dataClass->GetFields()) {
      if (field->IsCalculated()) continue;
      columns.insert(AsciiLowerCase(field->GetName()));
      if (!field->IsLookup()) continue;
      TClassFieldLookupDefinition* lookup = field->GetLookUp();
      // A lookup not held by reference stores its display values in the
      // record itself, as <lookup>_<display>.
      if (!field->IsLookupByReference())
        for (TClassField* shown : *lookup->GetFields())
          columns.insert(AsciiLowerCase(field->GetName() + "_" + shown->GetName()));
      if (Ref<IDataClass> target = lookup->GetDataClassObject()) reached.push_back(std::move(target));
    }
    for (const Ref<IDataClass>& target : reached) AddClassChain(target);
  }

  bool IsKnownTable(std::string_view table) const { return fColumns.count(AsciiLowerCase(table)) > 0; }

  bool HasColumn(std::string_view table, std::string_view name) const {
    const auto known = fColumns.find(AsciiLowerCase(table));
    return known != fColumns.end() && known->second.count(AsciiLowerCase(name)) > 0;
  }

  bool IsUnqualifiedName(std::string_view name, bool allowSelectAlias) const {
    TQueryFroms& froms = *fQuery.FromsList();
    for (int32_t i = 0; i < froms.Count(); ++i)
      if (HasColumn(froms.Get(i)->Table(), name)) return true;
    for (const Ref<IDataClass>& dataClass : fClasses)
      if (dataClass && FindClassField(dataClass, name)) return true;
    if (!fClasses.empty() && fClasses.front() && fClasses.front()->GetNormalizedFields()->ByName(name)) return true;
    return allowSelectAlias && fSelectAliases.count(AsciiLowerCase(name)) > 0;
  }

  TQuery& fQuery;
  std::vector<Ref<IDataClass>> fClasses;
  std::map<std::string, std::set<std::string>> fColumns;  // lower-case table -> lower-case columns
  std::set<std::string> fVisited;
  std::set<std::string> fSelectAliases;
};

void VerifyConditionNode(const TQueryNameCatalogue& names, TQueryWhere& node, std::string_view part,
                         bool allowSelectAlias) {
  if (node.GetHasExists())
    throw Exception(fmt::format("A sub-query (exists) is not accepted in the {} of a client's query.", part));
  CheckClientBind(node.Bind());
  if (!node.Table().empty() || !node.Field().empty())
    names.Resolve(part, node.Table(), node.Field(), false, allowSelectAlias);
  if (node.IsValueFieldName()) names.ResolveText(part, VarToStr(node.Value()), allowSelectAlias);
}

// Checks the condition nodes below `node` that come from a client: all of
// them with `all`, else those marked as client input and everything inside
// them.
void VerifyConditionNodes(const TQueryNameCatalogue& names, TQueryWhere& node, std::string_view part, bool all,
                          bool allowSelectAlias) {
  for (int32_t i = 0; i < node.Count(); ++i) {
    TQueryWhere& child = *node.Item(i);
    const bool client = all || child.IsClientInput();
    if (client) VerifyConditionNode(names, child, part, allowSelectAlias);
    VerifyConditionNodes(names, child, part, client, allowSelectAlias);
  }
}

bool HasClientNodes(TQueryWhere& node) {
  for (int32_t i = 0; i < node.Count(); ++i)
    if (node.Item(i)->IsClientInput() || HasClientNodes(*node.Item(i))) return true;
  return false;
}

// The scratch query a client's text is read into: it records which of the
// query's published members the text holds, since a member the text leaves
// out keeps what the server query has.
class TClientQueryText final : public TQuery {
 public:
  std::string _MapProperty(std::string_view name, bool toStored) override {
    std::string mapped = TQuery::_MapProperty(name, toStored);
    if (!toStored)
      if (const TPropertyInfo* property = GetClassInfo()->Find(mapped)) fHeld.insert(property);
    return mapped;
  }

  bool Holds(std::string_view publishedName) const { return fHeld.count(GetClassInfo()->Find(publishedName)) > 0; }

 private:
  std::set<const TPropertyInfo*> fHeld;
};

void CopySelectFields(TQuerySelectFields& source, TQuerySelectFields& target) {
  target.Clear();
  for (int32_t i = 0; i < source.Count(); ++i) {
    TQuerySelectField* from = source.Get(i);
    TQuerySelectField* to = target.Add();
    to->SetTable(from->Table());
    to->SetName(from->Name());
    to->SetAlias(from->Alias());
    to->SetAggregate(from->Aggregate());
  }
}

void CopyOrderBy(TQueryOrderBy& source, TQueryOrderBy& target) {
  target.Clear();
  for (int32_t i = 0; i < source.Count(); ++i) {
    TQueryOrderByField* from = source.Item(i);
    target.OrderBy(from->Field(), from->Sort());
    target.Item(target.Count() - 1)->SetClientInput(from->IsClientInput());
  }
}

void CopyGroupBy(TQueryGroupBy& source, TQueryGroupBy& target) {
  target.Clear();
  for (int32_t i = 0; i < source.Count(); ++i) target.GroupBy(source.Item(i)->Field());
}

}  // namespace

void TQuery::FromClientString(std::string_view s, const std::vector<Ref<IStorage>>& storages) {
  // Set first: whatever raises below, every later run checks all of it.
  fClientQuery = true;

  // The client's text is read into a scratch query bound to this query's
  // session and classes, checked there, and only what is accepted is copied
  // here: a refused text leaves this query as it was.
  Ref<TClientQueryText> text = New<TClientQueryText>();
  TQuery& client = *text;
  client.fSession = fSession;
  client.fDataClasses = fDataClasses;
  client.fDataClassAliases = fDataClassAliases;
  client.fSecurity = fSecurity;
  // Worked out again with the security joins when those are resolved.
  client.fRights = fRights;
  client.fClientQuery = true;
  StringToObject(s, text.get(), kJsonReadOptions);

  // A part the text does not hold is this query's own, as reading it into
  // this query would have left it; the checks see it through the scratch.
  // The scratch shares those parts only until it is done with them.
  const bool clientFields = text->Holds("__fields");
  const bool clientWhere = text->Holds("__where");
  const bool clientHaving = text->Holds("__having");
  const bool clientOrder = text->Holds("__order");
  const bool clientGroup = text->Holds("__group");
  if (!clientFields) client.fFields = fFields;
  if (!clientWhere) client.fWhere = fWhere;
  if (!clientHaving) client.fHaving = fHaving;
  if (!clientOrder) client.fOrderBy = fOrderBy;
  if (!clientGroup) client.fGroupBy = fGroupBy;
  auto returnShared = [&] {
    if (!clientFields) client.fFields.Reset();
    if (!clientWhere) client.fWhere.Reset();
    if (!clientHaving) client.fHaving.Reset();
    if (!clientOrder) client.fOrderBy.Reset();
    if (!clientGroup) client.fGroupBy.Reset();
  };

  try {
    const std::vector<TFromRecord> serverFroms = CaptureFroms(*fFroms);
    const std::vector<TFromRecord> clientFroms = CaptureFroms(*client.fFroms);
    if (!client.fSecurity && !IsAdministratorSession(fSession)) client.fSecurity = fSecurity;

    const Ref<IDataClass> root = fDataClasses.empty() ? Ref<IDataClass>() : fDataClasses.front();
    const bool resolveSecurity = root && !ReadsThroughQueryText(*root) && !serverFroms.empty();
    const std::string accessTable = serverFroms.empty() ? std::string() : CompanionTableName(serverFroms.front().Table, TCompanionTable::ctAccess);
    client.fFroms->Clear();
    for (const TFromRecord& record : serverFroms)
      if (!resolveSecurity || !IsSecurityOrAccessEntry(record, accessTable)) AppendFrom(*client.fFroms, record);
    if (resolveSecurity) client.ProcessSecurityAndAccess();

    const std::vector<TFromRecord> candidates = LookupJoinCandidates(client);
    std::vector<bool> named(candidates.size(), false);
    for (const TFromRecord& entry : clientFroms) {
      const auto isClient = [&](const TFromRecord& record) { return record.Names(entry.Table, entry.Alias); };
      if (std::any_of(serverFroms.begin(), serverFroms.end(), isClient) || IsSecurityOrAccessEntry(entry, accessTable))
        continue;
      const auto candidate = std::find_if(candidates.begin(), candidates.end(), isClient);
      if (candidate == candidates.end())
        throw Exception(fmt::format("Query.from: table {}{}{} is not part of the query's data classes.", entry.Table,
                                    entry.Alias.empty() ? "" : " as ", entry.Alias));
      named[static_cast<size_t>(candidate - candidates.begin())] = true;
    }
    for (const TFromRecord* record : NeededCandidates(candidates, std::move(named)))
      AppendFrom(*client.fFroms, *record);

    if (client.fLimit < 0 || client.fOffset < 0)
      throw Exception(
          fmt::format("Query limit ({}) and offset ({}) must not be negative.", client.fLimit, client.fOffset));
    if (HasExistsNode(*client.fWhere) || HasExistsNode(*client.fHaving))
      throw Exception("A sub-query (exists) is not accepted in a client's query.");
    client.VerifyClientInput();
  } catch (...) {
    returnShared();
    throw;
  }
  returnShared();

  // Accepted: the client's parts, paging and flags; the FROM list worked
  // out above; the SQL texts and target tables stay this query's.
  if (clientFields) CopySelectFields(*client.fFields, *fFields);
  if (clientWhere) fWhere->AssignChildren(*client.fWhere);
  if (clientHaving) {
    // The having root travels as an object with node members of its own.
    fHaving->AssignMembers(*client.fHaving);
    fHaving->AssignChildren(*client.fHaving);
  }
  if (clientOrder) CopyOrderBy(*client.fOrderBy, *fOrderBy);
  if (clientGroup) CopyGroupBy(*client.fGroupBy, *fGroupBy);
  fDistinct = client.fDistinct;
  fLimit = client.fLimit;
  fOffset = client.fOffset;
  fSecurity = client.fSecurity;
  fRights = client.fRights;
  fFroms->Clear();
  for (const TFromRecord& record : CaptureFroms(*client.fFroms)) AppendFrom(*fFroms, record);
  fStorages = storages;
  fCurrentWhere = fWhere.get();
  fCurrentFrom = fFroms->Count() > 0 ? fFroms->Get(fFroms->Count() - 1) : nullptr;
  fCurrentJoinOn = nullptr;
}

void TQuery::VerifyClientInput() {
  const bool all = fClientQuery;
  if (!all && !HasClientNodes(*fWhere) && !HasClientNodes(*fHaving)) {
    bool clientOrder = false;
    for (int32_t i = 0; i < fOrderBy->Count() && !clientOrder; ++i) clientOrder = fOrderBy->Item(i)->IsClientInput();
    if (!clientOrder) return;
  }
  const TQueryNameCatalogue names(*this);

  if (all) {
    if (fLimit < 0 || fOffset < 0)
      throw Exception(fmt::format("Query limit ({}) and offset ({}) must not be negative.", fLimit, fOffset));
    for (int32_t i = 0; i < fFroms->Count(); ++i) {
      TQueryFrom* from = fFroms->Get(i);
      const std::string joinType = from->JoinType();
      if (!joinType.empty()) CheckClientJoinType(joinType);
      TQueryFromJoinOn* predicates = from->JoinOnList();
      for (int32_t j = 0; j < predicates->Count(); ++j) CheckClientBind(predicates->Get(j)->Bind());
    }
    for (int32_t i = 0; i < fFields->Count(); ++i) {
      TQuerySelectField* field = fFields->Get(i);
      const std::string table = field->Table();
      const std::string name = field->Name();
      names.Resolve("select", table, name, true, false);
      const std::string text = table.empty() ? name : table + "." + name;
      const std::string alias = field->Alias();
      if (!alias.empty() && !IsQueryIdentifier(alias))
        throw Exception(fmt::format("Invalid alias \"{}\" of the select field \"{}\".", alias, text));
      CheckClientAggregate(field->Aggregate(), text);
    }
    for (int32_t i = 0; i < fGroupBy->Count(); ++i) names.ResolveText("group", fGroupBy->Item(i)->Field(), true);
  }

  // The having root travels as an object with node members of its own.
  if (all) VerifyConditionNode(names, *fHaving, "having", true);
  VerifyConditionNodes(names, *fWhere, "where", all, false);
  VerifyConditionNodes(names, *fHaving, "having", all, true);

  for (int32_t i = 0; i < fOrderBy->Count(); ++i) {
    TQueryOrderByField* item = fOrderBy->Item(i);
    if (!all && !item->IsClientInput()) continue;
    const std::string field = item->Field();
    CheckClientSortDirection(item->Sort(), field);
    names.ResolveText("order", field, true);
  }
}

}  // namespace kz
