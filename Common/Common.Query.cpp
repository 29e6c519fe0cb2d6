#include "Common.Query.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "Common.Text.h"

namespace kz {

namespace {

// Condition operators travel as their serialization names in every form; the
// converter must be in place before the first query is written or read.
const bool kConditionOperatorConverterRegistered = (RegisterConditionOperatorConverter(), true);

// The primary storage of the class, then, when asked, its archives.
std::vector<Ref<IStorage>> StoragesOf(const Ref<IDataClass>& ADataClass, bool ASearchArchive) {
  std::vector<Ref<IStorage>> storages;
  if (!ADataClass) return storages;
  if (Ref<IStorage> primary = ADataClass->GetPrimaryStorage()) storages.push_back(std::move(primary));
  if (ASearchArchive)
    if (Ref<IStorages> archives = ADataClass->GetArchiveStorages())
      for (Ref<IStorage>& archive : archives->ToArray())
        if (archive) storages.push_back(std::move(archive));
  return storages;
}

[[noreturn]] void RaiseNotImplemented(const TObject& query, std::string_view terminal) {
  throw Exception(fmt::format("TQuery.{} is not implemented in {}", terminal, query.ClassName()));
}

// The position of `node` below `root` as child indices, so that it can be
// found again in a tree read anew; empty for the root itself.
std::vector<int32_t> PathOf(TQueryWhere* root, TQueryWhere* node) {
  std::vector<int32_t> path;
  for (; node && node != root; node = node->Parent()) {
    TQueryWhere* parent = node->Parent();
    if (!parent) return {};
    int32_t index = 0;
    while (index < parent->Count() && parent->Item(index) != node) ++index;
    path.push_back(index);
  }
  return {path.rbegin(), path.rend()};
}

// The deepest bracket along `path` that the tree still has.
TQueryWhere* NodeAt(TQueryWhere* root, const std::vector<int32_t>& path) {
  TQueryWhere* node = root;
  for (int32_t index : path) {
    if (index >= node->Count()) break;
    TQueryWhere* child = node->Item(index);
    if (!child->Field().empty() || child->GetHasExists()) break;
    node = child;
  }
  return node;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TQuery::TQuery()
    : fFields(New<TQuerySelectFields>(this)),
      fFroms(New<TQueryFroms>(this)),
      fWhere(New<TQueryWhere>(this, nullptr)),
      fGroupBy(New<TQueryGroupBy>(this)),
      fOrderBy(New<TQueryOrderBy>(this)),
      fHaving(New<TQueryWhere>(this, nullptr)),
      fTables(New<TQueryTables>(this)) {
  fWhere->SetRootWhere(true);
  fCurrentWhere = fWhere.get();
}

TQuery::~TQuery() {
  fTables.Reset();
  fFroms.Reset();
  fFields.Reset();
  // A where root that took ownership of this query is dying with it and is
  // not ours to release.
  if (fWhere && fWhere->IsQueryOwner())
    (void)fWhere.Detach();
  else
    fWhere.Reset();
  fGroupBy.Reset();
  fOrderBy.Reset();
  fHaving.Reset();
  fParameters.Reset();
}

Ref<IQuery> TQuery::NewSubQuery() {
  Ref<TQuery> sub = New<TQuery>();
  sub->SetOwningQuery(this);
  sub->SetSecurity(fSecurity);
  return sub;
}

// ---------------------------------------------------------------------------
// Reader accessors

Ref<IQuerySelectFieldsReader> TQuery::Fields() { return fFields; }
Ref<IQueryTablesReader> TQuery::Tables() { return fTables; }
Ref<IQueryFromsReader> TQuery::From() { return fFroms; }
Ref<IWhereReader> TQuery::Where() { return fWhere; }
Ref<IWhereReader> TQuery::Having() { return fHaving; }
Ref<IQueryGroupByReader> TQuery::GroupBy() { return fGroupBy; }
Ref<IQueryOrderByReader> TQuery::OrderBy() { return fOrderBy; }

bool TQuery::IsWhereStored() const { return fWhere->Count() > 0; }
bool TQuery::IsOrderByStored() const { return fOrderBy->Count() > 0; }
bool TQuery::IsGroupByStored() const { return fGroupBy->Count() > 0; }
bool TQuery::IsHavingStored() const { return fHaving->Count() > 0; }

const TClassInfo* TQuery::GetClassInfo() const {
  using C = TQuery;
  static const TClassInfo info(
      nullptr, {
                   Published<C>("__sql", &C::PublishedSql),
                   Published<C>("__fields", &C::PublishedFields),
                   Published<C>("__distinct", &C::fDistinct, &C::fDistinct),
                   Published<C>("__limit", &C::fLimit, &C::fLimit),
                   Published<C>("__offset", &C::fOffset, &C::fOffset),
                   Published<C>("__from", &C::PublishedFroms),
                   Published<C>("__tables", &C::PublishedTables),
                   Published<C>("__where", &C::PublishedWhere).Stored(&C::IsWhereStored),
                   Published<C>("__order", &C::PublishedOrderBy).Stored(&C::IsOrderByStored),
                   Published<C>("__group", &C::PublishedGroupBy).Stored(&C::IsGroupByStored),
                   Published<C>("__having", &C::PublishedHaving).Stored(&C::IsHavingStored),
                   Published<C>("__security", &C::fSecurity, &C::fSecurity),
               });
  return &info;
}

// ---------------------------------------------------------------------------
// Construction over a table or a data class

TQuery::TQuery(Ref<ISession> ASession, std::vector<Ref<IStorage>> AStorages, std::string_view ATable,
               std::string_view AAlias, bool ACheckSecurity)
    : TQuery() {
  fSession = std::move(ASession);
  fStorages = std::move(AStorages);
  fSecurity = ACheckSecurity;
  fCurrentFrom = fFroms->Add(ATable, AAlias, "");
}

TQuery::TQuery(Ref<ISession> ASession, std::vector<Ref<IStorage>> AStorages, const Ref<IDataClass>& ADataClass,
               std::string_view AAlias, bool ACheckSecurity)
    : TQuery() {
  if (!ADataClass) throw Exception("A Query over a data class needs the data class");
  CheckDataClass(ADataClass);
  fSession = std::move(ASession);
  fStorages = std::move(AStorages);
  fDataClasses = {ADataClass};
  fDataClassAliases = {std::string(AAlias)};
  fSecurity = ACheckSecurity;
  if (ADataClass->IsCustomClass()) {
    if (TClassDefinition* definition = ADataClass->GetDefinition()) fSql.Assign(*definition->GetSQL());
    return;
  }
  fCurrentFrom = InternalJoin(ADataClass, AAlias, "");
  ProcessSecurityAndAccess();
}

TQuery::TQuery(Ref<ISession> ASession, const Ref<IDataClass>& ADataClass, std::string_view AAlias,
               bool ASearchArchive, bool ACheckSecurity)
    : TQuery(std::move(ASession), StoragesOf(ADataClass, ASearchArchive), ADataClass, AAlias, ACheckSecurity) {}

// ---------------------------------------------------------------------------
// Joins

Ref<IQuery> TQuery::Join(std::string_view ATable, std::string_view AAlias, std::string_view AJoinType) {
  fCurrentFrom = fFroms->Add(ATable, AAlias, AJoinType);
  fHasJoins = true;
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Join(const Ref<IDataClass>& ADataClass, std::string_view AAlias, std::string_view AJoinType) {
  if (!ADataClass) throw Exception("Query.join() needs a data class");
  // Every level is checked before the first entry is added, so that a
  // refused chain leaves the FROM list as it was.
  for (Ref<IDataClass> level = ADataClass; level; level = level->GetBaseClass()) CheckDataClass(level);
  TQueryFrom* from = InternalJoin(ADataClass, AAlias, AJoinType);
  fDataClasses.push_back(ADataClass);
  fDataClassAliases.emplace_back(AAlias);
  fCurrentFrom = from;
  fHasJoins = true;
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::On(std::string_view ALeft, std::string_view ARight, std::string_view ABind) {
  static constexpr const char* kNoJoin = "Query.on() can be called only after join(...)";
  if (!fHasJoins) throw Exception(kNoJoin);
  std::string leftTable, leftField, rightTable, rightField;
  TQueryWhere::SplitField(ALeft, leftTable, leftField);
  TQueryWhere::SplitField(ARight, rightTable, rightField);
  if (!leftTable.empty() && !rightTable.empty()) {
    if (!fFroms->ByAliasOrTable(leftTable))
      throw Exception(fmt::format("Query.on() field {} not found in any of joined classes", ALeft));
    if (!fFroms->ByAliasOrTable(rightTable))
      throw Exception(fmt::format("Query.on() field {} not found in any of joined classes", ARight));
  }
  if (fCurrentJoinOn)
    fCurrentJoinOn->On(ALeft, ARight, ABind);
  else if (fCurrentFrom)
    fCurrentJoinOn = fCurrentFrom->JoinOn(ALeft, ARight, ABind);
  else
    throw Exception(kNoJoin);
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::On(std::string_view ALeft, std::string_view ARight) { return On(ALeft, ARight, ""); }
Ref<IQuery> TQuery::NotOn(std::string_view ALeft, std::string_view ARight) {
  return On(ALeft, ARight, TConditionBinds::Not);
}
Ref<IQuery> TQuery::AndOn(std::string_view ALeft, std::string_view ARight) {
  return On(ALeft, ARight, TConditionBinds::And);
}
Ref<IQuery> TQuery::AndNotOn(std::string_view ALeft, std::string_view ARight) {
  return On(ALeft, ARight, TConditionBinds::AndNot);
}
Ref<IQuery> TQuery::OrOn(std::string_view ALeft, std::string_view ARight) {
  return On(ALeft, ARight, TConditionBinds::Or);
}
Ref<IQuery> TQuery::OrNotOn(std::string_view ALeft, std::string_view ARight) {
  return On(ALeft, ARight, TConditionBinds::OrNot);
}

// ---------------------------------------------------------------------------
// Conditions

void TQuery::CheckBind(const char* message) const {
  if (fCurrentWhere->Count() > 0 && fCurrentWhere->NextBind().empty()) throw Exception(message);
}

Ref<IQuery> TQuery::Where(std::string_view AField, TConditionOperator ACondition, const Variant& AValue,
                          Flags AValueFlags) {
  CheckBind("Query.where() is missing a bind and/or/andNot/orNot");
  fCurrentWhere->Where(AField, ACondition, AValue, AValueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::WhereExists(const Ref<IQuery>& AQuery) {
  fCurrentWhere->WhereExists(AQuery);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::OpenBracket() {
  CheckBind("Query.openBracket is missing a bind and/or/andNot/orNot");
  fCurrentWhere->OpenBracket();
  fCurrentWhere = fCurrentWhere->Item(fCurrentWhere->Count() - 1);
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::OpenBracket(std::string_view AField, TConditionOperator ACondition, const Variant& AValue,
                                Flags AValueFlags) {
  CheckBind("Query.openBracket is missing a bind and/or/andNot/orNot");
  fCurrentWhere->OpenBracket();
  TQueryWhere* bracket = fCurrentWhere->Item(fCurrentWhere->Count() - 1);
  bracket->Where(AField, ACondition, AValue, AValueFlags);
  fCurrentWhere = bracket;
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::CloseBracket() {
  fCurrentWhere->CloseBracket();
  fCurrentWhere = fCurrentWhere->Parent();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Not() {
  fCurrentWhere->Not();
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Not(std::string_view AField, TConditionOperator ACondition, const Variant& AValue,
                        Flags AValueFlags) {
  if (fCurrentWhere->Count() > 0) throw Exception("Query.not can be only used for the first condition");
  fCurrentWhere->Not();
  fCurrentWhere->Where(AField, ACondition, AValue, AValueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::And() {
  fCurrentWhere->And();
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::And(std::string_view AField, TConditionOperator ACondition, const Variant& AValue,
                        Flags AValueFlags) {
  fCurrentWhere->And();
  fCurrentWhere->Where(AField, ACondition, AValue, AValueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::AndNot() {
  fCurrentWhere->AndNot();
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::AndNot(std::string_view AField, TConditionOperator ACondition, const Variant& AValue,
                           Flags AValueFlags) {
  fCurrentWhere->AndNot();
  fCurrentWhere->Where(AField, ACondition, AValue, AValueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Or() {
  fCurrentWhere->Or();
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Or(std::string_view AField, TConditionOperator ACondition, const Variant& AValue,
                       Flags AValueFlags) {
  fCurrentWhere->Or();
  fCurrentWhere->Where(AField, ACondition, AValue, AValueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::OrNot() {
  fCurrentWhere->OrNot();
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::OrNot(std::string_view AField, TConditionOperator ACondition, const Variant& AValue,
                          Flags AValueFlags) {
  fCurrentWhere->OrNot();
  fCurrentWhere->Where(AField, ACondition, AValue, AValueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Having(std::string_view AField, TConditionOperator ACondition, const Variant& AValue,
                           Flags AValueFlags) {
  fHaving->Having(AField, ACondition, AValue, AValueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

// ---------------------------------------------------------------------------
// Grouping, ordering, paging

Ref<IQuery> TQuery::GroupBy(std::string_view AField) {
  fGroupBy->GroupBy(AField);
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::OrderBy(std::string_view AField, std::string_view ASort) {
  fOrderBy->OrderBy(AField, ASort);
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::OrderBy(const Ref<ISorting>& ASorting) {
  if (!ASorting) return Ref<IQuery>(this);
  std::vector<Ref<ISortingItem>> items;
  items.reserve(static_cast<size_t>(std::max(ASorting->Count(), 0)));
  for (int32_t i = 0; i < ASorting->Count(); ++i) {
    Ref<ISortingItem> item = ASorting->Get(i);
    CheckClientSortDirection(item->GetSort(), item->GetField());
    CheckClientFieldName(item->GetField());
    items.push_back(std::move(item));
  }
  for (const Ref<ISortingItem>& item : items) {
    fOrderBy->OrderBy(item->GetField(), item->GetSort());
    fOrderBy->Item(fOrderBy->Count() - 1)->SetClientInput(true);
  }
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Limit(int32_t ALimit) {
  fLimit = ALimit;
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Offset(int32_t AOffset) {
  fOffset = AOffset;
  return Ref<IQuery>(this);
}

// ---------------------------------------------------------------------------
// Select list

void TQuery::PrepareSelect(const TArrayString& AFields) {
  for (const std::string& text : AFields) {
    std::string table, name, alias;
    TQuerySelectField::SplitField(text, table, name, alias);
    TQuerySelectField* field = fFields->Add();
    field->SetTable(std::move(table));
    field->SetName(std::move(name));
    field->SetAlias(std::move(alias));
  }
  if (fVerifyQuery) {
    VerifyJoins();
    VerifyWhere();
    VerifySelect();
  }
}

void TQuery::PrepareSelect(const std::vector<TQuerySelect>& AFields) {
  for (const TQuerySelect& select : AFields) {
    TQuerySelectField* field = fFields->Add();
    field->SetTable(select.FieldSource);
    field->SetName(select.FieldName);
    field->SetAlias(select.FieldAlias);
    field->SetAggregate(select.Function);
    if (select.Field && select.Field->IsLookup() && !select.Field->IsSystem())
      EnsureLookupJoins(select.Field, select.FieldSource, select.FieldName, select.FieldAlias);
  }
  if (fVerifyQuery) {
    VerifyJoins();
    VerifyWhere();
    VerifySelect();
  }
}

// ---------------------------------------------------------------------------
// Runs

std::vector<Ref<IData>> TQuery::Select(const TArrayString& AFields) {
  CheckIfExecuted();
  PrepareSelect(AFields);
  std::vector<Ref<IData>> result = ReadDataMany();
  fExecuted = true;
  return result;
}

std::vector<Ref<IData>> TQuery::Select(const std::vector<TQuerySelect>& AFields) {
  CheckIfExecuted();
  PrepareSelect(AFields);
  std::vector<Ref<IData>> result = ReadDataMany();
  fExecuted = true;
  return result;
}

std::vector<Ref<IData>> TQuery::SelectDistinct(const TArrayString& AFields) {
  CheckIfExecuted();
  fDistinct = true;
  return Select(AFields);
}

std::vector<Ref<IData>> TQuery::SelectDistinct(const std::vector<TQuerySelect>& AFields) {
  CheckIfExecuted();
  fDistinct = true;
  return Select(AFields);
}

void TQuery::Insert(const Ref<IParameters>& AParams) {
  CheckIfExecuted();
  std::vector<TParameterRec> params;
  if (AParams) ParametersToArray(*AParams, params);
  Insert(params);
  fExecuted = true;
}

void TQuery::Insert(const std::vector<TParameterRec>& AParams) {
  CheckIfExecuted();
  ProcessParameters(AParams, true);
  InsertData();
  fExecuted = true;
}

void TQuery::Update(const Ref<IParameters>& AParams) {
  CheckIfExecuted();
  std::vector<TParameterRec> params;
  if (AParams) ParametersToArray(*AParams, params);
  Update(params);
  fExecuted = true;
}

void TQuery::Update(const std::vector<TParameterRec>& AParams) {
  CheckIfExecuted();
  ProcessParameters(AParams, false);
  UpdateData();
  fExecuted = true;
}

void TQuery::Delete() {
  CheckIfExecuted();
  for (int32_t i = fFroms->Count() - 1; i >= 0; --i) {
    TQueryFrom* from = fFroms->Get(i);
    fTables->GetOrAdd(from->Table(), from->Alias());
  }
  DeleteData();
  fExecuted = true;
}

TSQLs TQuery::SQLs() {
  Ref<IDataClass> root = RootDataClass();
  if (!root) throw Exception("Query.SQLs can be called only on data class Query");
  PrepareClassSQLs(root);
  return ReadSQLs();
}

void TQuery::PrepareClassSQLs(const Ref<IDataClass>& ADataClass) {
  if (Ref<IDataClass> base = ADataClass->GetBaseClass()) PrepareClassSQLs(base);
  if (TClassFields* fields = ADataClass->GetFields())
    for (TClassField* field : *fields) {
      if (field->IsCalculated()) continue;
      const std::string source = field->GetSource();
      if (!fFields->ByName(source, field->GetName())) {
        TQuerySelectField* selected = fFields->Add();
        selected->SetTable(source);
        selected->SetName(field->GetName());
      }
      if (field->IsLookup() && !field->IsSystem())
        EnsureLookupJoins(field, source, field->GetName(), field->GetName());
    }
  if (TClassFields* fields = ADataClass->GetNormalizedFields())
    for (TClassField* field : *fields) {
      if (field->IsReference() || field->IsCalculated() || SameText(field->GetName(), kKeyField)) continue;
      fTables->GetOrAdd(field->GetSource(), "")->AddValue(field->GetName(), Variant(), true);
    }
}

// ---------------------------------------------------------------------------
// Terminals

TSQLs TQuery::ReadSQLs() {
  VerifyClientInput();
  return DoReadSQLs();
}

Ref<IData> TQuery::ReadData() {
  VerifyClientInput();
  return DoReadData();
}

std::vector<Ref<IData>> TQuery::ReadDataMany() {
  VerifyClientInput();
  return DoReadDataMany();
}

void TQuery::UpdateData() {
  VerifyClientInput();
  DoUpdateData();
}

void TQuery::InsertData() {
  VerifyClientInput();
  DoInsertData();
}

void TQuery::DeleteData() {
  VerifyClientInput();
  DoDeleteData();
}

bool TQuery::Exists() {
  VerifyClientInput();
  return DoExists();
}

TSQLs TQuery::DoReadSQLs() { RaiseNotImplemented(*this, "ReadSQLs"); }
Ref<IData> TQuery::DoReadData() { RaiseNotImplemented(*this, "ReadData"); }
std::vector<Ref<IData>> TQuery::DoReadDataMany() { RaiseNotImplemented(*this, "ReadDataMany"); }
void TQuery::DoUpdateData() { RaiseNotImplemented(*this, "UpdateData"); }
void TQuery::DoInsertData() { RaiseNotImplemented(*this, "InsertData"); }
void TQuery::DoDeleteData() { RaiseNotImplemented(*this, "DeleteData"); }
bool TQuery::DoExists() { RaiseNotImplemented(*this, "Exists"); }

// ---------------------------------------------------------------------------
// Serialized form

std::string TQuery::ToString() { return ObjectToString(this, kJsonWriteOptions); }

void TQuery::FromString(std::string_view s, const std::vector<Ref<IStorage>>& AStorages) {
  // Reading replaces the lists, and with them the nodes and entries the
  // build positions pointed at: they are found again at the same places of
  // what was read, as far as those exist.
  const std::vector<int32_t> wherePath = PathOf(fWhere.get(), fCurrentWhere);
  int32_t fromIndex = -1, joinOnIndex = -1;
  for (int32_t i = 0; i < fFroms->Count(); ++i) {
    if (fFroms->Get(i) == fCurrentFrom) fromIndex = i;
    if (fCurrentJoinOn && fFroms->Get(i)->JoinOnList() == fCurrentJoinOn) joinOnIndex = i;
  }
  auto repoint = [&] {
    fCurrentWhere = NodeAt(fWhere.get(), wherePath);
    fCurrentFrom = fromIndex >= 0 && fromIndex < fFroms->Count() ? fFroms->Get(fromIndex) : nullptr;
    fCurrentJoinOn =
        joinOnIndex >= 0 && joinOnIndex < fFroms->Count() ? fFroms->Get(joinOnIndex)->JoinOnList() : nullptr;
  };
  // The text leaves out what is empty, and the reader replaces only what
  // the text holds: without this an earlier ORDER BY or SQL text would
  // survive a text that has none.
  try {
    fSql.Clear();
    fFields->Clear();
    fFroms->Clear();
    fTables->Clear();
    fWhere->Clear();
    fOrderBy->Clear();
    fGroupBy->Clear();
    fHaving->Clear();
    StringToObject(s, this, kJsonReadOptions);
  } catch (...) {
    repoint();
    throw;
  }
  repoint();
  fStorages = AStorages;
}

// ---------------------------------------------------------------------------
// Data classes and parameters

Ref<IDataClass> TQuery::RootDataClass() { return fDataClasses.empty() ? Ref<IDataClass>() : fDataClasses.front(); }

Ref<IQueryParameters> TQuery::Parameters() {
  if (!fParameters) fParameters = New<TQueryParameters>();
  return fParameters;
}

}  // namespace kz
