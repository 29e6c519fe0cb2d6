#include "Common.QueryParts.h"

#include <fmt/format.h>

#include <vector>

#include "Common.Text.h"

namespace kz {

namespace {

using enum TConditionOperator;

bool IsBlank(char c) noexcept { return static_cast<unsigned char>(c) <= ' '; }

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view Trim(std::string_view text) {
  text = TrimRight(text);
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

// The operators whose value is replaced by both bounds of their period.
bool HasDateRange(TConditionOperator condition) noexcept {
  return (condition >= coYesterday && condition <= coNextYear) || condition == coLastNDays ||
         condition == coNextNDays;
}

Ref<IQuery> QueryOf(IQueryPartsOwner* query) { return Ref<IQuery>(dynamic_cast<IQuery*>(query)); }

}  // namespace

const TEnumTypeInfo& EnumTypeInfoOf(TConditionValue::Flag*) {
  static const TEnumTypeInfo info{"TConditionValue.Flag", {"CaseInsensitive", "Field"}};
  return info;
}

std::string QueryPartMapProperty(std::string_view name, bool toStored) {
  if (!toStored) return "__" + std::string(name);
  const size_t start = name.find_first_not_of('_');
  return start == std::string_view::npos ? std::string() : std::string(name.substr(start));
}

// ---------------------------------------------------------------------------
// TQueryWhere

TQueryWhere::TQueryWhere(IQueryPartsOwner* query, TQueryWhere* parent) : fQuery(query), fParent(parent), fList(std::make_unique<TInterfacedObjectList<TQueryWhere>>()) {
  RegisterConditionOperatorConverter();
}

TQueryWhere::~TQueryWhere() {
  if (fQueryParameter) {
    fQueryParameter->OnChange(this, nullptr);
    fQueryParameter.Reset();
  }
  fList->Clear();
  ReleaseExists();
  // Last: when this node owns its query, the query goes with it.
  fQueryHold.Reset();
}

void TQueryWhere::SplitField(std::string_view AFieldFullName, std::string& ATable, std::string& AField) {
  const size_t dot = AFieldFullName.find('.');
  if (dot == std::string_view::npos) {
    ATable.clear();
    AField = std::string(AFieldFullName);
  } else {
    ATable = std::string(AFieldFullName.substr(0, dot));
    AField = std::string(AFieldFullName.substr(dot + 1));
  }
}

void TQueryWhere::TakeQueryOwnership() {
  if (fQueryOwner || !fQuery) return;
  // The query's reference is the one given up; without another holder the
  // node would be destroyed right here and the query left pointing at it.
  if (GetRefCount() < 2)
    throw Exception("QueryWhere.TakeQueryOwnership needs a reference to the node besides its query's");
  fQueryHold = Ref<IQueryPartsOwner>(fQuery);
  fQueryOwner = true;
  _Release();
}

void TQueryWhere::SetHasExists(bool value) {
  if (!value) {
    ReleaseExists();
    return;
  }
  if (fExists) return;
  if (!fQuery) throw Exception("A where-exists node without query cannot create its sub-query");
  Ref<IQuery> subQuery = fQuery->NewSubQuery();
  if (!subQuery) throw Exception("The query created no sub-query for a where-exists node");
  fExists = subQuery.get();
  fExistsHold = std::move(subQuery);
}

void TQueryWhere::ReleaseExists() noexcept {
  fExists = nullptr;
  fExistsHold.Reset();
}

bool TQueryWhere::IsValueCaseInsensitive() { return fValueFlags.Contains(TConditionValue::Flag::CaseInsensitive); }

bool TQueryWhere::IsValueFieldName() { return fValueFlags.Contains(TConditionValue::Flag::Field); }

Ref<IQueryReader> TQueryWhere::Exists() { return Ref<IQueryReader>(dynamic_cast<IQueryReader*>(fExists)); }

Ref<IQueryWhere> TQueryWhere::NextBind(std::string_view bind) {
  fNextBind = std::string(bind);
  return Ref<IQueryWhere>(this);
}

Ref<TQueryWhere> TQueryWhere::NewChild() {
  Ref<TQueryWhere> child = New<TQueryWhere>(fQuery, this);
  child->fBind = fNextBind;
  return child;
}

Ref<TQueryWhere> TQueryWhere::NewCondition(std::string_view field, TConditionOperator condition,
                                           const Variant& value, TConditionValue::Flags flags) {
  Ref<TQueryWhere> child = NewChild();
  SplitField(field, child->fTable, child->fField);
  child->fCondition = condition;
  child->fValueFlags = flags;
  child->fValue = value;
  return child;
}

void TQueryWhere::BindToParameter(TQueryParameter* parameter) {
  // The handler captures this node uncounted: the destructor unsubscribes
  // before the node goes.
  parameter->OnChange(this, [this](const Ref<IQueryParameter>& changed, int32_t kind) {
    if (kind == TQueryParameter::kValueSet)
      fValue = changed->Value();
    else if (kind == TQueryParameter::kOperatorChanged)
      fCondition = changed->Operator();
  });
  fQueryParameter = Ref<TQueryParameter>(parameter);
  fValue = parameter->Value();
}

Ref<IQueryWhere> TQueryWhere::OpenBracket() {
  Ref<TQueryWhere> bracket = NewChild();
  fList->Add(bracket.get());
  return Ref<IQueryWhere>(bracket.get());
}

Ref<IQueryWhere> TQueryWhere::CloseBracket() {
  if (!fParent) throw Exception("To Query.closeBracket in QueryWhere, you must call openBracket first");
  return Ref<IQueryWhere>(fParent);
}

Ref<IQueryWhere> TQueryWhere::Where(std::string_view AField, TConditionOperator ACondition, const Variant& AValue,
                                    TConditionValue::Flags AValueFlags) {
  Ref<TQueryWhere> child = NewCondition(AField, ACondition, AValue, AValueFlags);
  if (AValue.VarType() == varUnknown)
    if (auto* parameter = dynamic_cast<TQueryParameter*>(AValue.AsInterface().get())) child->BindToParameter(parameter);
  // The bounds are fixed now; a later change of a bound parameter copies its
  // raw value over them.
  if (HasDateRange(ACondition))
    child->fValue = Variant::ArrayOf({Variant::FromDateTime(GetDateTimeLow(ACondition, 0)),
                                      Variant::FromDateTime(GetDateTimeHi(ACondition, 0))});
  else if (ACondition == coUntilToday || ACondition == coUntilNow)
    child->fValue = Variant::FromDateTime(GetDateTimeHi(ACondition, 0));
  else if (ACondition == coFromToday || ACondition == coFromNow)
    child->fValue = Variant::FromDateTime(GetDateTimeLow(ACondition, 0));
  fList->Add(child.get());
  return Ref<IQueryWhere>(this);
}

Ref<IQueryWhere> TQueryWhere::WhereExists(const Ref<IQuery>& AQuery) {
  if (!AQuery)
    throw Exception(
        "Incorect subQuery parameter! Where.exists( subQuery ) cannot be called with unassigned parameter.");
  Ref<TQueryWhere> child = NewChild();
  child->fExists = AQuery.get();
  if (!IsOwnOrAncestorQuery(AQuery.get())) child->fExistsHold = AQuery;
  fList->Add(child.get());
  return Ref<IQueryWhere>(this);
}

bool TQueryWhere::IsOwnOrAncestorQuery(IBaseInterface* query) const {
  TObject* target = query->_obj();
  for (IQueryPartsOwner* above = fQuery; above; above = above->OwningQuery())
    if (above->_obj() == target) return true;
  return false;
}

Ref<IQueryWhere> TQueryWhere::Having(std::string_view AField, TConditionOperator ACondition, const Variant& AValue,
                                     TConditionValue::Flags AValueFlags) {
  Ref<TQueryWhere> child = NewCondition(AField, ACondition, AValue, AValueFlags);
  fList->Add(child.get());
  return Ref<IQueryWhere>(this);
}

void TQueryWhere::AssignMembers(const TQueryWhere& source) {
  if (source.fExists || source.fQueryParameter)
    throw Exception("A where-exists node or a node bound to a parameter cannot be copied to another query");
  fBind = source.fBind;
  fTable = source.fTable;
  fField = source.fField;
  fCondition = source.fCondition;
  fValue = source.fValue;
  fValueFlags = source.fValueFlags;
}

void TQueryWhere::AssignChildren(const TQueryWhere& source) {
  fList->Clear();
  for (int32_t i = 0; i < source.fList->GetCount(); ++i) {
    const TQueryWhere& item = *source.fList->Get(i);
    Ref<TQueryWhere> child = New<TQueryWhere>(fQuery, this);
    child->AssignMembers(item);
    child->AssignChildren(item);
    fList->Add(child.get());
  }
}

TObject* TQueryWhere::_Add() {
  Ref<TQueryWhere> child = New<TQueryWhere>(fQuery, this);
  fList->Add(child.get());
  return child.get();
}

TObject* TQueryWhere::PublishedExists() const { return fExists ? fExists->_obj() : nullptr; }

const TClassInfo* TQueryWhere::GetClassInfo() const {
  using C = TQueryWhere;
  static const TClassInfo info(
      nullptr, {
                   Published<C>("__bind", &C::fBind, &C::fBind),
                   Published<C>("__table", &C::fTable, &C::fTable),
                   Published<C>("__field", &C::fField, &C::fField),
                   Published<C>("__condition", &C::PublishedCondition, &C::PublishedSetCondition)
                       .Default(0)
                       .Stored(&C::IsConditionStored),
                   Published<C>("__value", &C::fValue, &C::fValue),
                   Published<C>("__flags", &C::fValueFlags, &C::fValueFlags),
                   // Before "exists": reading true creates the sub-query that
                   // "exists" then fills.
                   Published<C>("__hasExists", &C::GetHasExists, &C::SetHasExists).Default(0),
                   Published<C>("__exists", &C::PublishedExists),
               });
  return &info;
}

// ---------------------------------------------------------------------------
// FROM list

const TClassInfo* TQueryFromJoinOnPredicate::GetClassInfo() const {
  using C = TQueryFromJoinOnPredicate;
  static const TClassInfo info(nullptr, {
                                            Published<C>("__bind", &C::fBind, &C::fBind),
                                            Published<C>("__left", &C::fLeft, &C::fLeft),
                                            Published<C>("__right", &C::fRight, &C::fRight),
                                        });
  return &info;
}

Ref<IQueryFromJoinOn> TQueryFromJoinOn::On(std::string_view ALeft, std::string_view ARight, std::string_view ABind) {
  Ref<TQueryFromJoinOnPredicate> predicate = New<TQueryFromJoinOnPredicate>(this);
  predicate->fBind = std::string(ABind);
  predicate->fLeft = std::string(ALeft);
  predicate->fRight = std::string(ARight);
  fJoinOn.Add(predicate.get());
  return Ref<IQueryFromJoinOn>(this);
}

Ref<IQueryFromJoinOn> TQueryFromJoinOn::Not(std::string_view ALeft, std::string_view ARight) {
  return On(ALeft, ARight, TConditionBinds::Not);
}
Ref<IQueryFromJoinOn> TQueryFromJoinOn::And(std::string_view ALeft, std::string_view ARight) {
  return On(ALeft, ARight, TConditionBinds::And);
}
Ref<IQueryFromJoinOn> TQueryFromJoinOn::AndNot(std::string_view ALeft, std::string_view ARight) {
  return On(ALeft, ARight, TConditionBinds::AndNot);
}
Ref<IQueryFromJoinOn> TQueryFromJoinOn::Or(std::string_view ALeft, std::string_view ARight) {
  return On(ALeft, ARight, TConditionBinds::Or);
}
Ref<IQueryFromJoinOn> TQueryFromJoinOn::OrNot(std::string_view ALeft, std::string_view ARight) {
  return On(ALeft, ARight, TConditionBinds::OrNot);
}

TObject* TQueryFromJoinOn::_Add() {
  Ref<TQueryFromJoinOnPredicate> predicate = New<TQueryFromJoinOnPredicate>(this);
  fJoinOn.Add(predicate.get());
  return predicate.get();
}

TQueryFrom::TQueryFrom(IQueryPartsOwner* query) : fQuery(query), fJoinOn(New<TQueryFromJoinOn>(this)) {}

TQueryFromJoinOn* TQueryFrom::JoinOn(std::string_view ALeft, std::string_view ARight, std::string_view ABind) {
  if (fJoinType.empty()) throw Exception("Query.on() can be called only after join(...)");
  fJoinOn->On(ALeft, ARight, ABind);
  return fJoinOn.get();
}

Ref<IQueryFromJoinOnReader> TQueryFrom::Join() {
  if (fJoinType.empty()) return nullptr;
  return Ref<IQueryFromJoinOnReader>(fJoinOn.get());
}

const TClassInfo* TQueryFrom::GetClassInfo() const {
  using C = TQueryFrom;
  static const TClassInfo info(nullptr, {
                                            Published<C>("__table", &C::fTable, &C::fTable),
                                            Published<C>("__alias", &C::fAlias, &C::fAlias),
                                            Published<C>("__joinType", &C::fJoinType, &C::fJoinType),
                                            Published<C>("__joinOn", &C::PublishedJoinOn),
                                        });
  return &info;
}

TQueryFrom* TQueryFroms::Add(std::string_view ATable, std::string_view AAlias, std::string_view AJoinType) {
  Ref<TQueryFrom> from = New<TQueryFrom>(fQuery);
  from->SetTable(std::string(ATable));
  from->SetAlias(std::string(AAlias));
  from->SetJoinType(std::string(AJoinType));
  fList.Add(from.get());
  return from.get();
}

TQueryFrom* TQueryFroms::ByTable(std::string_view ATable) const {
  for (TQueryFrom* from : fList)
    if (SameText(from->Table(), ATable)) return from;
  return nullptr;
}

TQueryFrom* TQueryFroms::ByAlias(std::string_view AAlias) const {
  for (TQueryFrom* from : fList)
    if (SameText(from->Alias(), AAlias)) return from;
  return nullptr;
}

TQueryFrom* TQueryFroms::ByAliasOrTable(std::string_view AName) const {
  for (TQueryFrom* from : fList)
    if (SameText(from->AliasOrTable(), AName)) return from;
  return nullptr;
}

TObject* TQueryFroms::_Add() {
  Ref<TQueryFrom> from = New<TQueryFrom>(fQuery);
  fList.Add(from.get());
  return from.get();
}

// ---------------------------------------------------------------------------
// Select list, GROUP BY, ORDER BY

void TQuerySelectField::SplitField(std::string_view AFieldFullName, std::string& ATable, std::string& AField,
                                   std::string& AAlias) {
  const std::string lower = AsciiLowerCase(AFieldFullName);
  const size_t dot = lower.find('.');
  const size_t as = lower.find(" as ");
  constexpr size_t npos = std::string::npos;
  ATable.clear();
  AAlias.clear();
  if (dot != npos && as != npos) {
    ATable = std::string(AFieldFullName.substr(0, dot));
    // A "." behind " as " leaves no text between them: the name is empty.
    const size_t nameStart = dot + 1;
    const size_t nameLength = as > nameStart ? as - nameStart : 0;
    AField = std::string(TrimRight(AFieldFullName.substr(nameStart, nameLength)));
    AAlias = std::string(Trim(AFieldFullName.substr(as + 4)));
  } else if (dot != npos) {
    ATable = std::string(AFieldFullName.substr(0, dot));
    AField = std::string(AFieldFullName.substr(dot + 1));
  } else if (as != npos) {
    AField = std::string(TrimRight(AFieldFullName.substr(0, as)));
    AAlias = std::string(Trim(AFieldFullName.substr(as + 4)));
  } else {
    AField = std::string(AFieldFullName);
  }
}

const TClassInfo* TQuerySelectField::GetClassInfo() const {
  using C = TQuerySelectField;
  static const TClassInfo info(nullptr, {
                                            Published<C>("__table", &C::fTable, &C::fTable),
                                            Published<C>("__name", &C::fName, &C::fName),
                                            Published<C>("__alias", &C::fAlias, &C::fAlias).Stored(&C::IsAliasStored),
                                            Published<C>("__aggr", &C::fAggregate, &C::fAggregate),
                                        });
  return &info;
}

TQuerySelectField* TQuerySelectFields::Add() {
  Ref<TQuerySelectField> field = New<TQuerySelectField>(this);
  fList.Add(field.get());
  return field.get();
}

Ref<IQuerySelectFieldReader> TQuerySelectFields::ByName(std::string_view ATable, std::string_view AName) const {
  for (TQuerySelectField* field : fList)
    if (SameText(field->Table(), ATable) && SameText(field->Name(), AName))
      return Ref<IQuerySelectFieldReader>(field);
  return nullptr;
}

const TClassInfo* TQueryGroupByField::GetClassInfo() const {
  using C = TQueryGroupByField;
  static const TClassInfo info(nullptr, {Published<C>("__field", &C::fField, &C::fField)});
  return &info;
}

Ref<IQuery> TQueryGroupBy::GroupBy(std::string_view AField) {
  Ref<TQueryGroupByField> field = New<TQueryGroupByField>(this);
  field->SetField(std::string(AField));
  fList.Add(field.get());
  return QueryOf(fQuery);
}

TObject* TQueryGroupBy::_Add() {
  Ref<TQueryGroupByField> field = New<TQueryGroupByField>(this);
  fList.Add(field.get());
  return field.get();
}

const TClassInfo* TQueryOrderByField::GetClassInfo() const {
  using C = TQueryOrderByField;
  static const TClassInfo info(nullptr, {
                                            Published<C>("__field", &C::fField, &C::fField),
                                            Published<C>("__sort", &C::fSort, &C::fSort),
                                        });
  return &info;
}

Ref<IQuery> TQueryOrderBy::OrderBy(std::string_view AField, std::string_view ASort) {
  Ref<TQueryOrderByField> field = New<TQueryOrderByField>(this);
  field->SetField(std::string(AField));
  field->SetSort(std::string(ASort));
  fList.Add(field.get());
  return QueryOf(fQuery);
}

TObject* TQueryOrderBy::_Add() {
  Ref<TQueryOrderByField> field = New<TQueryOrderByField>(this);
  fList.Add(field.get());
  return field.get();
}

// ---------------------------------------------------------------------------
// Target tables and their values

const TClassInfo* TQueryValue::GetClassInfo() const {
  using C = TQueryValue;
  static const TClassInfo info(nullptr, {
                                            Published<C>("__name", &C::fName, &C::fName),
                                            Published<C>("__value", &C::fValue, &C::fValue),
                                        });
  return &info;
}

int32_t TQueryValues::IndexOfName(std::string_view name) const {
  const int32_t count = fList.GetCount();
  for (int32_t i = 0; i < count; ++i)
    if (SameText(fList.Get(i)->Name(), name)) return i;
  return -1;
}

TQueryValue* TQueryValues::Add(std::string_view AName, const Variant& AValue, bool AUpdateExisting) {
  if (AUpdateExisting)
    if (const int32_t index = IndexOfName(AName); index >= 0) {
      TQueryValue* existing = fList.Get(index);
      existing->SetValue(AValue);
      return existing;
    }
  Ref<TQueryValue> value = New<TQueryValue>(this);
  value->SetName(std::string(AName));
  value->SetValue(AValue);
  fList.Add(value.get());
  return value.get();
}

TQueryValue* TQueryValues::Insert(int32_t APos, std::string_view AName, const Variant& AValue,
                                  bool AUpdateExisting) {
  if (AUpdateExisting)
    if (const int32_t index = IndexOfName(AName); index >= 0) {
      fList.Move(index, APos);  // checks both positions before moving
      TQueryValue* existing = fList.Get(APos);
      existing->SetValue(AValue);
      return existing;
    }
  Ref<TQueryValue> value = New<TQueryValue>(this);
  value->SetName(std::string(AName));
  value->SetValue(AValue);
  fList.Insert(APos, value.get());
  return value.get();
}

Ref<IQueryValueReader> TQueryValues::ByName(std::string_view AField) {
  const int32_t index = IndexOfName(AField);
  return index < 0 ? nullptr : Ref<IQueryValueReader>(fList.Get(index));
}

TObject* TQueryValues::_Add() {
  Ref<TQueryValue> value = New<TQueryValue>(this);
  fList.Add(value.get());
  return value.get();
}

TQueryTable::TQueryTable(IQueryPartsOwner* query) : fQuery(query), fValues(New<TQueryValues>(query)) {}

TQueryValue* TQueryTable::AddValue(std::string_view AName, const Variant& AValue, bool AUpdateExisting) {
  return fValues->Add(AName, AValue, AUpdateExisting);
}

TQueryValue* TQueryTable::InsertValue(int32_t APos, std::string_view AName, const Variant& AValue,
                                      bool AUpdateExisting) {
  return fValues->Insert(APos, AName, AValue, AUpdateExisting);
}

const TClassInfo* TQueryTable::GetClassInfo() const {
  using C = TQueryTable;
  static const TClassInfo info(nullptr, {
                                            Published<C>("__table", &C::fTable, &C::fTable),
                                            Published<C>("__alias", &C::fAlias, &C::fAlias),
                                            Published<C>("__values", &C::PublishedValues),
                                        });
  return &info;
}

TQueryTable* TQueryTables::Add(std::string_view AName, std::string_view AAlias) {
  Ref<TQueryTable> table = New<TQueryTable>(fQuery);
  table->SetTable(std::string(AName));
  table->SetAlias(std::string(AAlias));
  fList.Add(table.get());
  return table.get();
}

TQueryTable* TQueryTables::Get(std::string_view AName, std::string_view AAlias) const {
  for (TQueryTable* table : fList)
    if (SameText(table->Table(), AName) && SameText(table->Alias(), AAlias)) return table;
  return nullptr;
}

TQueryTable* TQueryTables::GetOrAdd(std::string_view AName, std::string_view AAlias) {
  if (TQueryTable* table = Get(AName, AAlias)) return table;
  return Add(AName, AAlias);
}

TObject* TQueryTables::_Add() {
  Ref<TQueryTable> table = New<TQueryTable>(fQuery);
  fList.Add(table.get());
  return table.get();
}

// ---------------------------------------------------------------------------
// Parameters

TQueryParameter::TQueryParameter(std::string AName, TConditionOperator AOperator, const Variant& AValue,
                                 Ref<IDataClass> ADataClass, TClassField* AField, const Variant& AValues)
    : fName(std::move(AName)),
      fValue(AValue),
      fValues(AValues),
      fDataClass(std::move(ADataClass)),
      fField(AField),
      fOperator(AOperator) {}

void TQueryParameter::OnChange(void* ATarget, TQueryParameterChange AHandler) {
  if (!AHandler) {
    fOnChange.erase(ATarget);
    return;
  }
  if (!fOnChange.emplace(ATarget, std::move(AHandler)).second)
    throw Exception(fmt::format("Query parameter {} already has a change handler for this subscriber", fName));
}

void TQueryParameter::Value(const Variant& value) {
  fValue = value;
  DoChange(kValueSet);
}

void TQueryParameter::Operator(TConditionOperator value) {
  if (value == fOperator) return;
  fOperator = value;
  DoChange(kOperatorChanged);
}

void TQueryParameter::DoChange(int32_t AKind) {
  if (fOnChange.empty()) return;
  const Ref<IQueryParameter> self(this);
  std::vector<void*> targets;
  targets.reserve(fOnChange.size());
  for (const auto& entry : fOnChange) targets.push_back(entry.first);
  for (void* target : targets) {
    auto found = fOnChange.find(target);
    if (found == fOnChange.end()) continue;
    // A copy: the handler may unsubscribe itself while it runs.
    const TQueryParameterChange handler = found->second;
    handler(self, AKind);
  }
}

void TQueryParameters::Add(const Ref<IQueryParameter>& AParam) {
  auto* parameter = dynamic_cast<TQueryParameter*>(AParam.get());
  if (!parameter) throw Exception("Query parameters take only parameters made as TQueryParameter");
  fList.Add(parameter);
}

Ref<IQueryParameter> TQueryParameters::AddSelf(const Ref<IQueryParameter>& AParam) {
  Add(AParam);
  return AParam;
}

Ref<IQueryParameter> TQueryParameters::ByName(std::string_view AField) {
  for (TQueryParameter* parameter : fList)
    if (SameText(parameter->Name(), AField)) return Ref<IQueryParameter>(parameter);
  return nullptr;
}

}  // namespace kz
