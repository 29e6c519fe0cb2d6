// Binding a query to the data-class metadata: the FROM entries of a class
// chain, the security and access joins, the joins of selected lookups, the
// target tables of an insert or update, the translation of a condition tree
// and the name checks of a finished query.
#include <fmt/format.h>

#include <set>
#include <vector>

#include "Common.ClassUtils.h"
#include "Common.Query.h"
#include "Common.Text.h"

namespace kz {

namespace {

constexpr std::string_view kInnerJoin = "inner join";
constexpr std::string_view kLeftOuterJoin = "left outer join";
constexpr size_t kGranteeIdLength = 32;

std::string Qualified(std::string_view qualifier, std::string_view name) {
  std::string result(qualifier);
  result += '.';
  result += name;
  return result;
}

// An SQL string literal: single quotes around, inner single quotes doubled.
std::string QuotedSqlLiteral(std::string_view text) {
  std::string result = "'";
  for (char c : text) {
    if (c == '\'') result += '\'';
    result += c;
  }
  result += '\'';
  return result;
}

bool IsHexDigit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The session's grantee id, which the security and access joins compare
// with; anything but a well-formed id is refused.
std::string GranteeId(const Ref<ISession>& session, const Ref<IDataClass>& dataClass) {
  Ref<IGrantee> grantee = session ? session->Grantee() : Ref<IGrantee>();
  if (!grantee)
    throw Exception(fmt::format("A query over {} ({}) needs a session with a grantee for its security joins.",
                                dataClass->GetLabel(), dataClass->GetName()));
  const std::string id = grantee->GetID();
  bool wellFormed = id.size() == kGranteeIdLength;
  for (char c : id) wellFormed = wellFormed && IsHexDigit(c);
  if (!wellFormed)
    throw Exception(fmt::format("The grantee identifier \"{}\" is not 32 hexadecimal digits.", id));
  return id;
}

// The same id as the literal a join compares with: it reaches SQL text.
std::string QuotedGranteeId(const Ref<ISession>& session, const Ref<IDataClass>& dataClass) {
  return QuotedSqlLiteral(GranteeId(session, dataClass));
}

TClassFieldLookupDefinition& ResolvedLookup(TClassField* field) {
  TClassFieldLookupDefinition& lookup = *field->GetLookUp();
  if (!lookup.GetDataClassObject())
    throw EAssertionFailed("LookUp.DataClass object not initialized. Expecting class " + lookup.GetDataClass());
  return lookup;
}

std::string LookupAlias(std::string_view source, std::string_view name, std::string_view tableSource) {
  return fmt::format("{}_{}_{}", source, name, tableSource);
}

// Operators whose operand may name a field. A range or a relative date
// takes values the SQL text binds under derived names, which a field name
// cannot fill.
bool ComparesWithAField(TConditionOperator op) noexcept {
  using enum TConditionOperator;
  switch (op) {
    case coEqual:
    case coNotEqual:
    case coGreaterThan:
    case coLessThan:
    case coGreaterThanOrEqual:
    case coLessThanOrEqual:
    case coContaining:
    case coLike:
    case coStartsWith:
    case coEndsWith:
      return true;
    default:
      return false;
  }
}

// The checks of a client condition, run over the whole tree before any of
// it is translated.
void CheckClientCondition(ICondition& condition) {
  const int32_t count = condition.Count();
  for (int32_t i = 0; i < count; ++i) {
    Ref<IConditionItem> item = condition.Get(i);
    CheckClientBind(item->GetBind());
    // Without a connective the SQL text would run two conditions together.
    if (i > 0 && item->GetBind().empty())
      throw Exception(fmt::format("The condition on {} needs a bind (and, or, and not, or not) to the one before it.",
                                  item->IsItemList() ? std::string("a bracket") : item->GetFieldName()));
    if (item->IsItemList()) {
      CheckClientCondition(*item->GetSubCondition());
      continue;
    }
    CheckClientFieldName(item->GetFieldName());
    if (item->GetReference() && !ComparesWithAField(item->GetOperator()))
      throw Exception(fmt::format("The condition on {} compares with a field, which the operator \"{}\" does not accept.",
                                  item->GetFieldName(), ConditionOperatorToSerializationString(item->GetOperator())));
    if (item->GetReference()) {
      Ref<IParameters> params = item->GetParams();
      if (params->Count() != 1)
        throw Exception(fmt::format("The condition on {} compares with a field and needs exactly one field name.",
                                    item->GetFieldName()));
      const Variant value = params->Value(0);
      const TVarType type = value.VarType();
      if (type != varUString && type != varString && type != varOleStr)
        throw Exception(fmt::format("The condition on {} compares with a field and needs a field name as its value.",
                                    item->GetFieldName()));
      CheckClientFieldName(value.TextView());
    }
  }
}

// The bind has passed CheckClientBind. An empty bind leaves the pending
// connective as it is: the parts offer no way back to none, and a bind the
// caller chose before handing over the condition is the meaningful one.
void SetPendingBind(TQueryWhere& node, std::string_view bind) {
  if (SameText(bind, TConditionBinds::And))
    node.And();
  else if (SameText(bind, TConditionBinds::Or))
    node.Or();
  else if (SameText(bind, TConditionBinds::Not))
    node.Not();
  else if (SameText(bind, TConditionBinds::AndNot))
    node.AndNot();
  else if (SameText(bind, TConditionBinds::OrNot))
    node.OrNot();
}

Variant ConditionValue(IConditionItem& item) {
  Ref<IParameters> params = item.GetParams();
  const int32_t count = params->Count();
  if (count == 0) return Variant::Null();
  if (count == 1) return params->Value(0);
  std::vector<Variant> values;
  values.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) values.push_back(params->Value(i));
  return Variant::ArrayOf(values);
}

// A client's field without a table is named after the table of the class
// level that declares it, as the query names that level (<alias>_<table>
// when the class was queried under an alias): the key and the system
// columns stand in every level's table and in the security joins, where a
// bare name is ambiguous.
std::string QualifiedClientField(const Ref<IDataClass>& dataClass, const std::string& alias,
                                 const std::string& name) {
  if (!dataClass || name.empty() || name.find('.') != std::string::npos) return name;
  const TClassField* field = FindClassField(dataClass, name);
  const std::string source = field ? field->GetSource() : std::string();
  if (source.empty()) return name;
  return Qualified(alias.empty() ? source : alias + "_" + source, name);
}

void TranslateCondition(ICondition& condition, TQueryWhere& node, const Ref<IDataClass>& dataClass,
                        const std::string& alias) {
  const int32_t count = condition.Count();
  for (int32_t i = 0; i < count; ++i) {
    Ref<IConditionItem> item = condition.Get(i);
    SetPendingBind(node, item->GetBind());
    if (item->IsItemList()) {
      node.OpenBracket();
      TQueryWhere* bracket = node.Item(node.Count() - 1);
      bracket->SetClientInput(true);
      TranslateCondition(*item->GetSubCondition(), *bracket, dataClass, alias);
      continue;
    }
    TConditionValue::Flags flags;
    if (item->GetCaseIns()) flags.Include(TConditionValue::Flag::CaseInsensitive);
    if (item->GetReference()) flags.Include(TConditionValue::Flag::Field);
    node.Where(QualifiedClientField(dataClass, alias, item->GetFieldName()), item->GetOperator(),
               ConditionValue(*item), flags);
    node.Item(node.Count() - 1)->SetClientInput(true);
  }
}

bool IsPasswordField(const TClassField& field) noexcept {
  return field.GetDataType() == TDataClassField::DataType::dtPassword;
}

// Whether a class reached from `dataClass` (its chain and, through its
// lookups, the chains of their classes) keeps a password field in `column`
// of its table `table`, or of any of its tables when `table` is empty.
bool StoresPassword(const Ref<IDataClass>& dataClass, std::string_view table, std::string_view column,
                    std::set<const TObject*>& visited) {
  std::vector<Ref<IDataClass>> reached;
  for (Ref<IDataClass> level = dataClass; level; level = level->GetBaseClass()) {
    // A level met before was walked together with its bases.
    if (!visited.insert(level->_obj()).second) break;
    TClassFields* fields = level->GetFields();
    if (!fields) continue;
    const bool inTable = table.empty() || SameText(level->GetName(), table);
    for (TClassField* field : *fields) {
      if (inTable && IsPasswordField(*field) && SameText(field->GetName(), column)) return true;
      if (!field->IsLookup()) continue;
      TClassFieldLookupDefinition& lookup = *field->GetLookUp();
      // A lookup not held by reference copies its display values into the
      // record, as <lookup>_<display>.
      if (inTable && !lookup.GetByReference())
        for (TClassField* shown : *lookup.GetFields())
          if (IsPasswordField(*shown) && SameText(column, field->GetName() + "_" + shown->GetName())) return true;
      if (Ref<IDataClass> target = lookup.GetDataClassObject()) reached.push_back(std::move(target));
    }
  }
  for (const Ref<IDataClass>& target : reached)
    if (StoresPassword(target, table, column, visited)) return true;
  return false;
}

void CollectUnknownWhereFields(TQueryWhere& node, const TQueryFroms& froms, std::string& list) {
  const int32_t count = node.Count();
  for (int32_t i = 0; i < count; ++i) {
    TQueryWhere& child = *node.Item(i);
    const std::string table = child.Table();
    if (!table.empty() && !froms.ByAliasOrTable(table)) list += fmt::format("{}.{}, ", table, child.Field());
    CollectUnknownWhereFields(child, froms, list);
  }
}

}  // namespace

void TQuery::CheckDataClass(const Ref<IDataClass>& dataClass) {
  if (dataClass && dataClass->IsMemoryClass())
    throw Exception(fmt::format("{} ({}) is a memory data class. Query methods do not support memory data classes.",
                                dataClass->GetLabel(), dataClass->GetName()));
}

void TQuery::CheckIfExecuted() const {
  if (fExecuted)
    throw Exception("A Query object can be executed only once. To execute it again you need to create a new Query");
}

TQueryFrom* TQuery::InternalJoin(const Ref<IDataClass>& dataClass, std::string_view alias,
                                 std::string_view joinType) {
  CheckDataClass(dataClass);
  const std::string prefix = alias.empty() ? std::string() : std::string(alias) + "_";
  // The chain from the class up to its root, then added root first.
  std::vector<Ref<IDataClass>> chain;
  for (Ref<IDataClass> level = dataClass; level; level = level->GetBaseClass()) chain.push_back(level);
  TQueryFrom* entry = nullptr;
  std::string previousQualifier;
  for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
    const std::string name = (*level)->GetName();
    const std::string levelAlias = prefix.empty() ? std::string() : prefix + name;
    const std::string qualifier = prefix + name;
    if (!entry) {
      entry = fFroms->Add(name, levelAlias, joinType);
    } else {
      entry = fFroms->Add(name, levelAlias, kInnerJoin);
      entry->JoinOn(Qualified(previousQualifier, kKeyField), Qualified(qualifier, kKeyField), "");
    }
    previousQualifier = qualifier;
  }
  return entry;
}

TQueryFrom* TQuery::InternalJoin(std::string_view table, std::string_view alias, std::string_view joinType) {
  return fFroms->Add(table, alias, joinType);
}

void TQuery::ProcessSecurityAndAccess() {
  if (fDataClasses.empty() || !fDataClasses.front() || fFroms->Count() == 0) return;
  const Ref<IDataClass>& root = fDataClasses.front();
  const bool secured = root->HasSecurity();
  const bool monitored = root->IsMonitoredUserAccess();
  // Checked before any entry is added, so a refusal leaves no half join.
  const std::string granteeId = (secured && fSecurity) || monitored ? GranteeId(fSession, root) : std::string();
  const std::string grantee = granteeId.empty() ? std::string() : QuotedSqlLiteral(granteeId);
  TQueryFrom* first = fFroms->Get(0);
  const std::string rootKey = Qualified(first->AliasOrTable(), kKeyField);
  fRights = {};
  if (secured) {
    // The ACL comes from its table either way. With security on, the rights
    // are a semi-join on the root's key that the statements write in front of
    // the where tree: each record read costs a look-up of its own rights,
    // where a join of V_RIGHTS made the engines group the rights of every
    // record the key range or the whole table could reach.
    fFroms->Add("SYS$ACL", "", kLeftOuterJoin)->JoinOn("SYS$ACL.ID", rootKey, "");
    if (fSecurity) fRights = {rootKey, granteeId};
  }
  if (monitored) {
    const std::string access = CompanionTableName(first->Table(), TCompanionTable::ctAccess);
    fFroms->Add(access, "", kLeftOuterJoin)
        ->JoinOn(Qualified(access, kKeyField), rootKey, "")
        ->And(Qualified(access, "ACSUSR"), grantee);
  }
}

void TQuery::EnsureLookupJoins(TClassField* field, std::string_view source, std::string_view name,
                               std::string_view alias) {
  if (!field || !field->IsLookup()) return;
  const std::string nestedPrefix = alias.empty() ? std::string() : std::string(alias) + "_";
  TClassFieldLookupDefinition& lookup = ResolvedLookup(field);
  if (!field->IsLookupByReference()) return;

  Ref<IDataClass> lookupClass = lookup.GetDataClassObject();
  TClassField* key = lookupClass->GetNormalizedFields()->ByName(lookup.GetKeyField());
  if (!key)
    throw Exception(fmt::format("The lookup class {} has no key field {}; the lookup {} cannot be joined.",
                                lookupClass->GetName(), lookup.GetKeyField(), name));
  const std::string keySource = key->GetSource();
  const std::string keyAlias = LookupAlias(source, name, keySource);
  // Record security reaches through lookups: a target record the grantee
  // may not read joins as absent, so its display values are null (also in
  // conditions), while the record that refers to it stays.
  const Ref<IDataClass> lookupRoot = lookupClass->GetRootClass();
  const bool securedTarget = fSecurity && fSession && lookupRoot && lookupRoot->HasSecurity() &&
                             !(fSession->Grantee() && fSession->Grantee()->IsAdministrator());
  const std::string_view joinType = field->IsMust() && !securedTarget ? kInnerJoin : kLeftOuterJoin;
  if (!fFroms->ByAliasOrTable(keyAlias)) {
    const std::string reference = Qualified(source, name);
    if (!securedTarget) {
      fFroms->Add(keySource, keyAlias, joinType)->JoinOn(reference, Qualified(keyAlias, key->GetName()), "");
    } else {
      const std::string grantee = QuotedGranteeId(fSession, lookupRoot);
      const std::string rightsAlias = keyAlias + "_R";
      // The rights row is found by the target's ID; a lookup over another
      // key finds that ID through an unrestricted copy of the key table.
      std::string targetID = reference;
      if (!SameText(key->GetName(), kKeyField)) {
        const std::string keyCopy = keyAlias + "_K";
        fFroms->Add(keySource, keyCopy, kLeftOuterJoin)->JoinOn(reference, Qualified(keyCopy, key->GetName()), "");
        targetID = Qualified(keyCopy, kKeyField);
      }
      fFroms->Add("V_RIGHTS", rightsAlias, kLeftOuterJoin)
          ->JoinOn(Qualified(rightsAlias, kKeyField), targetID, "")
          ->And(Qualified(rightsAlias, "GRANTEE"), grantee);
      fFroms->Add(keySource, keyAlias, joinType)
          ->JoinOn(reference, Qualified(keyAlias, key->GetName()), "")
          ->And(Qualified(keyAlias, kKeyField), Qualified(rightsAlias, kKeyField));
    }
  }

  for (TClassField* display : *lookup.GetFields()) {
    const std::string displaySource = display->GetSource();
    const std::string displayAlias = LookupAlias(source, name, displaySource);
    if (!fFroms->ByAliasOrTable(displayAlias))
      fFroms->Add(displaySource, displayAlias, joinType)
          ->JoinOn(Qualified(keyAlias, kKeyField), Qualified(displayAlias, kKeyField), "");
    if (display->IsLookupByReference())
      EnsureLookupJoins(display, displayAlias, display->GetName(), nestedPrefix + display->GetName());
  }
}

void TQuery::VerifySelect() {
  std::string lines;
  const int32_t count = fFields->Count();
  for (int32_t i = 0; i < count; ++i) {
    TQuerySelectField& field = *fFields->Get(i);
    const std::string table = field.Table();
    if (!table.empty() && !fFroms->ByAliasOrTable(table))
      lines += fmt::format("Query.select(...) field {}.{} is not found in any of joined classes.\r\n", table,
                           field.Name());
  }
  if (!lines.empty()) throw Exception(lines);
}

void TQuery::VerifyJoins() {
  std::string lines;
  const int32_t count = fFroms->Count();
  for (int32_t i = 0; i < count; ++i) {
    TQueryFrom& from = *fFroms->Get(i);
    if (from.JoinType().empty()) continue;
    TQueryFromJoinOn& predicates = *from.JoinOnList();
    const int32_t predicateCount = predicates.Count();
    for (int32_t j = 0; j < predicateCount; ++j) {
      const std::string right = predicates.Get(j)->Right();
      const size_t dot = right.find('.');
      // A qualifier only when the operand has exactly one ".".
      if (dot == std::string::npos || right.find('.', dot + 1) != std::string::npos) continue;
      if (!fFroms->ByAliasOrTable(std::string_view(right).substr(0, dot)))
        lines += fmt::format(
            "JoinOn(...) join field {} is not found in any of joined class. If this is a lookup field, please add it "
            "to Select() statement.\r\n",
            right);
    }
  }
  if (!lines.empty()) throw Exception(lines);
}

void TQuery::VerifyWhere() {
  std::string list;
  CollectUnknownWhereFields(*fWhere, *fFroms, list);
  if (list.empty()) return;
  while (!list.empty() && (list.back() == ' ' || list.back() == ',')) list.pop_back();
  throw Exception(fmt::format("Query.where(...) field(s) {} are not found in any of joined classes.", list));
}

void TQuery::ProcessParameters(const std::vector<TParameterRec>& params, bool isInsert) {
  const Ref<IDataClass> root = fDataClasses.empty() ? Ref<IDataClass>() : fDataClasses.front();
  if (!root) {
    if (!fCurrentFrom) throw Exception("Query.values(...) needs a table: the query has no FROM entry.");
    TQueryTable* table = fTables->GetOrAdd(fCurrentFrom->Table(), fCurrentFrom->Alias());
    for (const TParameterRec& param : params) table->AddValue(param.Name, param.Value, false);
  } else {
    // The query's alias of the root class: the target tables then carry the
    // same X_<class> aliases as the class levels' FROM entries (the first
    // entry's alias already is X_<root class>).
    const std::string alias =
        fFroms->Count() > 0 && !fDataClassAliases.empty() ? fDataClassAliases.front() : std::string();
    const auto tableAlias = [&alias](const std::string& table) {
      return alias.empty() ? std::string() : alias + "_" + table;
    };
    if (isInsert) {
      std::vector<std::string> chain;
      for (Ref<IDataClass> level = root; level; level = level->GetBaseClass()) chain.push_back(level->GetName());
      for (auto name = chain.rbegin(); name != chain.rend(); ++name) fTables->GetOrAdd(*name, tableAlias(*name));
    }
    const TParameterRec* key = nullptr;
    // The key goes to every level under the name its field is defined with,
    // as every other value does, whatever case the caller spelt it in.
    std::string keyName;
    for (const TParameterRec& param : params) {
      TClassField* field = FindClassField(root, param.Name);
      if (!field)
        throw Exception(fmt::format("Invalid parameter! Paramemter {} in Query.values(...) does not exists in data "
                                    "class {} passed to Query.update(...)",
                                    param.Name, root->GetName()));
      if (!key && SameText(param.Name, kKeyField)) {
        key = &param;
        keyName = field->GetName();
      }
      const std::string source = field->GetSource();
      fTables->GetOrAdd(source, tableAlias(source))
          ->AddValue(field->GetName(), param.Value, false)
          ->SetSecret(IsPasswordField(*field));
    }
    if (key) {
      const int32_t count = fTables->Count();
      for (int32_t i = 0; i < count; ++i) fTables->Item(i)->InsertValue(0, keyName, key->Value, true);
    }
  }
  if (fVerifyQuery) {
    VerifyJoins();
    VerifyWhere();
    VerifySelect();
  }
}

bool TQuery::IsPasswordColumn(std::string_view qualifier, std::string_view column) {
  std::string table(qualifier);
  if (TQueryFrom* from = qualifier.empty() ? nullptr : fFroms->ByAliasOrTable(qualifier)) table = from->Table();
  std::set<const TObject*> visited;
  for (const Ref<IDataClass>& dataClass : fDataClasses)
    if (dataClass && StoresPassword(dataClass, table, column, visited)) return true;
  return fQuery && fQuery->IsPasswordColumn(table, column);
}

Ref<IDataClass> TQuery::ClientFieldClass() const {
  if (fDataClasses.empty() || !fDataClasses.front() || ReadsThroughQueryText(*fDataClasses.front())) return nullptr;
  return fDataClasses.front();
}

Ref<IQuery> TQuery::Where(const Ref<ICondition>& condition) {
  EndJoinOn();
  if (condition) {
    CheckClientCondition(*condition);
    TranslateCondition(*condition, *fCurrentWhere, ClientFieldClass(),
                       fDataClassAliases.empty() ? std::string() : fDataClassAliases.front());
  }
  return Ref<IQuery>(this);
}

TQuerySelect Select(TClassField* field, std::string_view fieldSource, std::string_view fieldName,
                    std::string_view fieldAlias, std::string_view fieldAliasJS, std::string_view function) {
  TQuerySelect result;
  result.Field = field;
  result.FieldSource = fieldSource;
  result.FieldName = fieldName;
  result.FieldAlias = fieldAlias;
  result.FieldAliasJS = fieldAliasJS;
  result.Function = function;
  return result;
}

std::vector<TQuerySelect> SelectLookup(TClassField* field, std::string_view source, std::string_view name,
                                       std::string_view alias) {
  std::vector<TQuerySelect> result;
  if (!field || !field->IsLookup()) return result;
  TClassFieldLookupDefinition& lookup = ResolvedLookup(field);
  const bool byReference = field->IsLookupByReference();
  for (TClassField* display : *lookup.GetFields()) {
    const std::string& displayName = display->GetName();
    const std::string displayResultAlias = alias.empty() ? displayName : std::string(alias) + "_" + displayName;
    if (!byReference) {
      // A lookup not held by reference keeps a copy of each display value
      // in the record's own table, in the column <lookup>_<display>.
      result.push_back(Select(display, source, std::string(name) + "_" + displayName, displayResultAlias, "", ""));
      continue;
    }
    const std::string displayAlias = LookupAlias(source, name, display->GetSource());
    result.push_back(Select(display, displayAlias, displayName, displayResultAlias, "", ""));
    if (display->IsLookupByReference()) {
      std::vector<TQuerySelect> nested = SelectLookup(display, displayAlias, displayName, displayResultAlias);
      result.insert(result.end(), nested.begin(), nested.end());
    }
  }
  return result;
}

TClassField* FindClassField(const Ref<IDataClass>& dataClass, std::string_view name) {
  for (Ref<IDataClass> level = dataClass; level; level = level->GetBaseClass())
    if (TClassField* field = level->GetFields()->ByName(name)) return field;
  return nullptr;
}

}  // namespace kz
