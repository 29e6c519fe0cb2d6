/*
 * Builds a query step by step as a tree of parts (select list, FROM entries, where and having
 * trees, grouping, ordering, target tables), then hands it to overridable operations that carry it
 * out. Building calls work at three positions: the current FROM entry, the open join predicate
 * list and the current where node. These are plain pointers into the counted parts, so code that
 * replaces the parts must set them again. A run checks the executed mark, completes the select
 * list or target tables, passes through a terminal that verifies client input, and sets the mark
 * last. The serialized form is read back into the same parts.
 */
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
std::vector<Ref<IStorage>> StoragesOf(const Ref<IDataClass>& dataClass, bool searchArchive) {
  // A null class gives an empty list instead of raising, because this runs while the constructor's
  // arguments are evaluated; the constructor it delegates to then raises the error that names the
  // missing class. The primary storage, when there is one, stays first, and null archives are left
  // out.
  std::vector<Ref<IStorage>> storages;
  if (!dataClass) return storages;
  if (Ref<IStorage> primary = dataClass->GetPrimaryStorage()) storages.push_back(std::move(primary));
  if (searchArchive)
    if (Ref<IStorages> archives = dataClass->GetArchiveStorages())
      for (Ref<IStorage>& archive : archives->ToArray())
        if (archive) storages.push_back(std::move(archive));
  return storages;
}

// The message takes the class name from the object itself, so a storage's query class that leaves
// an operation out is named, not the base. Being noreturn, it lets the value-returning Do*
// defaults below end without a return statement.
[[noreturn]] void RaiseNotImplemented(const TObject& query, std::string_view terminal) {
  throw Exception(fmt::format("TQuery.{} is not implemented in {}", terminal, query.ClassName()));
}

// The position of `node` below `root` as child indices, so that it can be
// found again in a tree read anew; empty for the root itself.
std::vector<int32_t> PathOf(TQueryWhere* root, TQueryWhere* node) {
  // The walk goes upward, so indices are collected innermost first and reversed at the end. For
  // the first child of the root's third child it pushes 0, then 2, and returns {2, 0}. A null
  // node, or one whose parents never reach the root, also gives the empty path, which leads back
  // to the root.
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
  // Descends only through brackets: a child with a field name or an exists query is a condition
  // and cannot hold further ones. With path {2, 0} and a root that now has two children, index 2
  // is out of range and the root itself is returned, so the result is always a node of this tree.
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
  // Conditions go to the root of the where tree until a bracket is opened. The having tree has no
  // such position; its conditions are added at its root.
  fWhere->SetRootWhere(true);
  fCurrentWhere = fWhere.get();
}

TQuery::~TQuery() {
  // The parts hold uncounted pointers back to this query, so they are released here, while the
  // query's members still exist.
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

// The sub-query points back to this one without counting it, so it must not be used after its
// owner is gone. It takes over the security flag as it stands now; a later SetSecurity here does
// not reach it.
Ref<IQuery> TQuery::NewSubQuery() {
  Ref<TQuery> sub = New<TQuery>();
  sub->SetOwningQuery(this);
  sub->SetSecurity(fSecurity);
  return sub;
}

// ---------------------------------------------------------------------------
// Reader accessors

Ref<IQuerySelectFieldsReader> TQuery::Fields() { return fFields; }
// These accessors hand out a counted reference to the live part, not a copy: a reader sees later
// building calls. Holding a part does not keep the query itself alive.
Ref<IQueryTablesReader> TQuery::Tables() { return fTables; }
Ref<IQueryFromsReader> TQuery::From() { return fFroms; }
Ref<IWhereReader> TQuery::Where() { return fWhere; }
Ref<IWhereReader> TQuery::Having() { return fHaving; }
Ref<IQueryGroupByReader> TQuery::GroupBy() { return fGroupBy; }
Ref<IQueryOrderByReader> TQuery::OrderBy() { return fOrderBy; }

// These four decide whether a part is written at all: an empty one is left out of the text.
// FromString must therefore clear the parts itself before it reads.
bool TQuery::IsWhereStored() const { return fWhere->Count() > 0; }
bool TQuery::IsOrderByStored() const { return fOrderBy->Count() > 0; }
bool TQuery::IsGroupByStored() const { return fGroupBy->Count() > 0; }
bool TQuery::IsHavingStored() const { return fHaving->Count() > 0; }

const TClassInfo* TQuery::GetClassInfo() const {
  using C = TQuery;
  // Built once, at the first call, and shared by all queries; the accessors are member pointers,
  // so nothing in it belongs to a single object. The names are part of the stored form, and
  // changing one makes texts written earlier unreadable for that member.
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

bool ReadsThroughQueryText(IDataClass& dataClass) {
  if (!dataClass.IsCustomClass()) return false;
  const TClassDefinition* definition = dataClass.GetDefinition();
  return definition && !definition->GetSQL()->GetSelect().empty();
}

// ---------------------------------------------------------------------------
// Construction over a table or a data class

TQuery::TQuery(Ref<ISession> session, std::vector<Ref<IStorage>> storages, std::string_view table,
               std::string_view alias, bool checkSecurity)
    : TQuery() {
  // The default constructor has already completed the object by delegation, so an exception from
  // here on still runs the destructor and releases the parts.
  fSession = std::move(session);
  fStorages = std::move(storages);
  fSecurity = checkSecurity;
  fCurrentFrom = fFroms->Add(table, alias, "");
}

TQuery::TQuery(Ref<ISession> session, std::vector<Ref<IStorage>> storages, const Ref<IDataClass>& dataClass,
               std::string_view alias, bool checkSecurity)
    : TQuery() {
  // Both checks come before any member is set. The session, classes and security flag must in turn
  // be in place before the joins are made below, since the security join depends on the flag and
  // on the session's grantee.
  if (!dataClass) throw Exception("A Query over a data class needs the data class");
  CheckDataClass(dataClass);
  fSession = std::move(session);
  fStorages = std::move(storages);
  fDataClasses = {dataClass};
  // Runs parallel to fDataClasses: the alias at an index belongs to the class at the same index.
  // Join extends both lists together.
  fDataClassAliases = {std::string(alias)};
  fSecurity = checkSecurity;
  // A custom class's own texts hold where its definition gives them; one
  // without a select text reads from its tables.
  if (dataClass->IsCustomClass())
    if (TClassDefinition* definition = dataClass->GetDefinition()) fSql.Assign(*definition->GetSQL());
  // A class read through its own select text keeps an empty FROM list and no current entry.
  // WriteThroughTables adds its table chain later, if an update or delete needs it.
  if (ReadsThroughQueryText(*dataClass)) return;
  fCurrentFrom = InternalJoin(dataClass, alias, "");
  ProcessSecurityAndAccess();
}

TQuery::TQuery(Ref<ISession> session, const Ref<IDataClass>& dataClass, std::string_view alias,
               bool searchArchive, bool checkSecurity)
    : TQuery(std::move(session), StoragesOf(dataClass, searchArchive), dataClass, alias, checkSecurity) {}

// ---------------------------------------------------------------------------
// Joins

Ref<IQuery> TQuery::Join(std::string_view table, std::string_view alias, std::string_view joinType) {
  // The new entry becomes the one that On attaches predicates to. Ending the open predicate list
  // is what makes the next On start a list on this entry instead of extending that of the previous
  // join.
  fCurrentFrom = fFroms->Add(table, alias, joinType);
  fHasJoins = true;
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Join(const Ref<IDataClass>& dataClass, std::string_view alias, std::string_view joinType) {
  if (!dataClass) throw Exception("Query.join() needs a data class");
  // Every level is checked before the first entry is added, so that a
  // refused chain leaves the FROM list as it was.
  for (Ref<IDataClass> level = dataClass; level; level = level->GetBaseClass()) CheckDataClass(level);
  // The class and its alias are recorded only after the joins have been added, so a failure in
  // InternalJoin leaves both lists as they were. The entry returned is that of the class itself,
  // not of a base class, and following On calls attach to it.
  TQueryFrom* from = InternalJoin(dataClass, alias, joinType);
  fDataClasses.push_back(dataClass);
  fDataClassAliases.emplace_back(alias);
  fCurrentFrom = from;
  fHasJoins = true;
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::On(std::string_view left, std::string_view right, std::string_view bind) {
  static constexpr const char* kNoJoin = "Query.on() can be called only after join(...)";
  // The root entry alone is not enough: fCurrentFrom is set from construction on, but a predicate
  // makes sense only for a joined entry, which fHasJoins tells apart.
  if (!fHasJoins) throw Exception(kNoJoin);
  std::string leftTable, leftField, rightTable, rightField;
  TQueryWhere::SplitField(left, leftTable, leftField);
  TQueryWhere::SplitField(right, rightTable, rightField);
  // Qualifiers are looked up only when both operands have one. On("a.ID", "b.Owner") needs both a
  // and b among the FROM entries, while On("a.ID", "Owner") passes here without a lookup.
  if (!leftTable.empty() && !rightTable.empty()) {
    if (!fFroms->ByAliasOrTable(leftTable))
      throw Exception(fmt::format("Query.on() field {} not found in any of joined classes", left));
    if (!fFroms->ByAliasOrTable(rightTable))
      throw Exception(fmt::format("Query.on() field {} not found in any of joined classes", right));
  }
  // The first On after a join opens the entry's predicate list and remembers it; the following
  // ones extend that list until a call such as Where, And or Join ends it.
  if (fCurrentJoinOn)
    fCurrentJoinOn->On(left, right, bind);
  else if (fCurrentFrom)
    fCurrentJoinOn = fCurrentFrom->JoinOn(left, right, bind);
  else
    throw Exception(kNoJoin);
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::On(std::string_view left, std::string_view right) { return On(left, right, ""); }
Ref<IQuery> TQuery::NotOn(std::string_view left, std::string_view right) {
  return On(left, right, TConditionBinds::Not);
}
Ref<IQuery> TQuery::AndOn(std::string_view left, std::string_view right) {
  return On(left, right, TConditionBinds::And);
}
Ref<IQuery> TQuery::AndNotOn(std::string_view left, std::string_view right) {
  return On(left, right, TConditionBinds::AndNot);
}
Ref<IQuery> TQuery::OrOn(std::string_view left, std::string_view right) {
  return On(left, right, TConditionBinds::Or);
}
Ref<IQuery> TQuery::OrNotOn(std::string_view left, std::string_view right) {
  return On(left, right, TConditionBinds::OrNot);
}

// ---------------------------------------------------------------------------
// Conditions

void TQuery::CheckBind(const char* message) const {
  // The first condition of a node needs no connective. Where(a) followed by Where(b) raises,
  // because the node then has one child and no pending bind; an And() between them supplies it.
  if (fCurrentWhere->Count() > 0 && fCurrentWhere->NextBind().empty()) throw Exception(message);
}

Ref<IQuery> TQuery::Where(std::string_view field, TConditionOperator condition, const Variant& value,
                          Flags valueFlags) {
  // The check comes before the node is touched, so a refused condition leaves the tree unchanged.
  CheckBind("Query.where() is missing a bind and/or/andNot/orNot");
  fCurrentWhere->Where(field, condition, value, valueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::WhereExists(const Ref<IQuery>& query) {
  fCurrentWhere->WhereExists(query);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::OpenBracket() {
  CheckBind("Query.openBracket is missing a bind and/or/andNot/orNot");
  fCurrentWhere->OpenBracket();
  // The new bracket is the last child of the current node. Moving the position into it sends the
  // following conditions inside until CloseBracket.
  fCurrentWhere = fCurrentWhere->Item(fCurrentWhere->Count() - 1);
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::OpenBracket(std::string_view field, TConditionOperator condition, const Variant& value,
                                Flags valueFlags) {
  CheckBind("Query.openBracket is missing a bind and/or/andNot/orNot");
  fCurrentWhere->OpenBracket();
  TQueryWhere* bracket = fCurrentWhere->Item(fCurrentWhere->Count() - 1);
  // The condition is added through the bracket's own pointer, and the build position moves only
  // once it has been accepted. If Where raises, later calls still work at the outer level.
  bracket->Where(field, condition, value, valueFlags);
  fCurrentWhere = bracket;
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::CloseBracket() {
  // The node closes itself first, while it is still the current one; only then does the position
  // return to its parent. Each OpenBracket thus needs its own CloseBracket before conditions can
  // go to the outer level again.
  fCurrentWhere->CloseBracket();
  fCurrentWhere = fCurrentWhere->Parent();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Not() {
  fCurrentWhere->Not();
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Not(std::string_view field, TConditionOperator condition, const Variant& value,
                        Flags valueFlags) {
  // A leading "not" has no connective to join it to an earlier condition. After the first one,
  // AndNot or OrNot serve instead. Count is that of the current node, so this form is allowed
  // again at the start of each bracket.
  if (fCurrentWhere->Count() > 0) throw Exception("Query.not can be only used for the first condition");
  fCurrentWhere->Not();
  fCurrentWhere->Where(field, condition, value, valueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::And() {
  fCurrentWhere->And();
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::And(std::string_view field, TConditionOperator condition, const Variant& value,
                        Flags valueFlags) {
  // Sets the connective and adds the condition in one call, so CheckBind is not needed here. The
  // order matters: the bind must be pending when the node takes the condition. AndNot, Or and
  // OrNot follow the same pattern.
  fCurrentWhere->And();
  fCurrentWhere->Where(field, condition, value, valueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::AndNot() {
  fCurrentWhere->AndNot();
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::AndNot(std::string_view field, TConditionOperator condition, const Variant& value,
                           Flags valueFlags) {
  fCurrentWhere->AndNot();
  fCurrentWhere->Where(field, condition, value, valueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Or() {
  fCurrentWhere->Or();
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Or(std::string_view field, TConditionOperator condition, const Variant& value,
                       Flags valueFlags) {
  fCurrentWhere->Or();
  fCurrentWhere->Where(field, condition, value, valueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::OrNot() {
  fCurrentWhere->OrNot();
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::OrNot(std::string_view field, TConditionOperator condition, const Variant& value,
                          Flags valueFlags) {
  fCurrentWhere->OrNot();
  fCurrentWhere->Where(field, condition, value, valueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Having(std::string_view field, TConditionOperator condition, const Variant& value,
                           Flags valueFlags) {
  // Goes to the root of the having tree whatever bracket is open in the where tree.
  fHaving->Having(field, condition, value, valueFlags);
  EndJoinOn();
  return Ref<IQuery>(this);
}

// ---------------------------------------------------------------------------
// Grouping, ordering, paging

Ref<IQuery> TQuery::GroupBy(std::string_view field) {
  fGroupBy->GroupBy(field);
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::OrderBy(std::string_view field, std::string_view sort) {
  fOrderBy->OrderBy(field, sort);
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::OrderBy(const Ref<ISorting>& sorting) {
  // No sort description means no ordering from the client; an ORDER BY already built stays.
  if (!sorting) return Ref<IQuery>(this);
  std::vector<Ref<ISortingItem>> items;
  // A negative count is raised to 0 before the cast: -1 as size_t would be the largest possible
  // size, and reserve would throw. The loop below simply does not run for such a count.
  items.reserve(static_cast<size_t>(std::max(sorting->Count(), 0)));
  for (int32_t i = 0; i < sorting->Count(); ++i) {
    Ref<ISortingItem> item = sorting->Get(i);
    // All items are checked before the first is added, so a bad third item does not leave the
    // first two in the ORDER BY.
    CheckClientSortDirection(item->GetSort(), item->GetField());
    CheckClientFieldName(item->GetField());
    items.push_back(std::move(item));
  }
  for (const Ref<ISortingItem>& item : items) {
    fOrderBy->OrderBy(item->GetField(), item->GetSort());
    // Marks the item just appended, the last one, so that VerifyClientInput resolves its name
    // before the query runs. Items added by server code through the other overload are not marked
    // here.
    fOrderBy->Item(fOrderBy->Count() - 1)->SetClientInput(true);
  }
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Limit(int32_t limit) {
  fLimit = limit;
  return Ref<IQuery>(this);
}

Ref<IQuery> TQuery::Offset(int32_t offset) {
  fOffset = offset;
  return Ref<IQuery>(this);
}

// ---------------------------------------------------------------------------
// Select list

void TQuery::PrepareSelect(const TArrayString& fields) {
  // Fields are added behind those already in the select list. This form knows only names, so it
  // brings no lookup joins; the overload taking select records does that.
  for (const std::string& text : fields) {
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

void TQuery::PrepareSelect(const std::vector<TQuerySelect>& fields) {
  for (const TQuerySelect& select : fields) {
    TQuerySelectField* field = fFields->Add();
    field->SetTable(select.FieldSource);
    field->SetName(select.FieldName);
    field->SetAlias(select.FieldAlias);
    field->SetAggregate(select.Function);
    // The metadata field is optional: without it the record is taken as plain names. The joins are
    // added before the checks below, so VerifyJoins and VerifySelect see the complete FROM list.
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

std::vector<Ref<IData>> TQuery::Select(const TArrayString& fields) {
  // Checked before the select list is extended, so calling an executed query again raises without
  // changing it.
  CheckIfExecuted();
  PrepareSelect(fields);
  std::vector<Ref<IData>> result = ReadDataMany();
  // Set only after the read has returned; an exception from the preparation or the read skips this
  // line. The other runs keep the same order.
  fExecuted = true;
  return result;
}

std::vector<Ref<IData>> TQuery::Select(const std::vector<TQuerySelect>& fields) {
  CheckIfExecuted();
  PrepareSelect(fields);
  std::vector<Ref<IData>> result = ReadDataMany();
  fExecuted = true;
  return result;
}

std::vector<Ref<IData>> TQuery::SelectDistinct(const TArrayString& fields) {
  // Select makes the same check again, but by then fDistinct would already have been changed on an
  // executed query.
  CheckIfExecuted();
  fDistinct = true;
  return Select(fields);
}

std::vector<Ref<IData>> TQuery::SelectDistinct(const std::vector<TQuerySelect>& fields) {
  CheckIfExecuted();
  fDistinct = true;
  return Select(fields);
}

void TQuery::Insert(const Ref<IParameters>& params) {
  CheckIfExecuted();
  std::vector<TParameterRec> records;
  // Null parameters become an empty list and the insert still goes on. The overload called next
  // does the work and sets the executed mark.
  if (params) ParametersToArray(*params, records);
  Insert(records);
  fExecuted = true;
}

void TQuery::Insert(const std::vector<TParameterRec>& params) {
  CheckIfExecuted();
  ProcessParameters(params, true);
  InsertData();
  fExecuted = true;
}

void TQuery::Update(const Ref<IParameters>& params) {
  CheckIfExecuted();
  std::vector<TParameterRec> records;
  if (params) ParametersToArray(*params, records);
  Update(records);
  fExecuted = true;
}

void TQuery::Update(const std::vector<TParameterRec>& params) {
  CheckIfExecuted();
  // Must come before the parameters are processed: a class read through its select text has no
  // FROM entry until this call. When the definition has an update text of its own, nothing is
  // added.
  WriteThroughTables(fSql.GetUpdate());
  ProcessParameters(params, false);
  UpdateData();
  fExecuted = true;
}

void TQuery::Delete() {
  CheckIfExecuted();
  WriteThroughTables(fSql.GetDelete());
  // A query over a data class deletes from the tables of its class chain
  // only: the rights view, the ACL, the access table and lookup joins that
  // it reads through are no targets.
  std::vector<std::string> chain;
  // Only the first data class counts; classes added by Join contribute no names. For a query over
  // a plain table the list stays empty, and every FROM entry becomes a target.
  if (!fDataClasses.empty() && fDataClasses.front())
    for (Ref<IDataClass> level = fDataClasses.front(); level; level = level->GetBaseClass())
      chain.push_back(level->GetName());
  // InternalJoin adds base classes first, so going backwards puts derived tables ahead of their
  // bases. With FROM entries A, B (B derived from A) and SYS$ACL, the last is skipped and the
  // targets are B, then A.
  for (int32_t i = fFroms->Count() - 1; i >= 0; --i) {
    TQueryFrom* from = fFroms->Get(i);
    if (!chain.empty() &&
        std::none_of(chain.begin(), chain.end(), [&](const std::string& name) { return SameText(name, from->Table()); }))
      continue;
    fTables->GetOrAdd(from->Table(), from->Alias());
  }
  DeleteData();
  fExecuted = true;
}

void TQuery::WriteThroughTables(const TArrayString& ownTexts) {
  const Ref<IDataClass> root = RootDataClass();
  // Adds entries only for a custom root class that has no text for this write and whose FROM list
  // is still empty. The last condition also keeps a second call from adding the chain twice.
  if (!root || !ownTexts.empty() || fFroms->Count() > 0 || !root->IsCustomClass()) return;
  fCurrentFrom = InternalJoin(root, fDataClassAliases.empty() ? std::string() : fDataClassAliases.front(), "");
}

TSQLs TQuery::SQLs() {
  Ref<IDataClass> root = RootDataClass();
  if (!root) throw Exception("Query.SQLs can be called only on data class Query");
  // Fills this query's own select list and target tables, so the call changes the query and is not
  // a mere inspection.
  PrepareClassSQLs(root);
  return ReadSQLs();
}

void TQuery::PrepareClassSQLs(const Ref<IDataClass>& dataClass) {
  // Base classes go first, so their fields and tables precede those of the derived class, in the
  // same order as the FROM chain.
  if (Ref<IDataClass> base = dataClass->GetBaseClass()) PrepareClassSQLs(base);
  if (TClassFields* fields = dataClass->GetFields())
    for (TClassField* field : *fields) {
      if (field->IsCalculated()) continue;
      const std::string source = field->GetSource();
      // A field already selected from the same source is not added twice. Its lookup joins are
      // still ensured below, since the earlier entry may have come without them.
      if (!fFields->ByName(source, field->GetName())) {
        TQuerySelectField* selected = fFields->Add();
        selected->SetTable(source);
        selected->SetName(field->GetName());
      }
      if (field->IsLookup() && !field->IsSystem())
        EnsureLookupJoins(field, source, field->GetName(), field->GetName());
    }
  if (TClassFields* fields = dataClass->GetNormalizedFields())
    for (TClassField* field : *fields) {
      // Reference and calculated fields and the key get no value among the target tables. A table
      // is created only when a field reaches the next statement, so a class with nothing but such
      // fields adds none.
      if (field->IsReference() || field->IsCalculated() || SameText(field->GetName(), kKeyField)) continue;
      fTables->GetOrAdd(field->GetSource(), "")
          ->AddValue(field->GetName(), Variant(), true)
          ->SetSecret(field->GetDataType() == TDataClassField::DataType::dtPassword);
    }
}

// ---------------------------------------------------------------------------
// Terminals

TSQLs TQuery::ReadSQLs() {
  // The public terminals are final and verify first, so a storage class can replace only the Do*
  // step and cannot bypass the check. These wrappers neither test nor set the executed mark; that
  // is left to Select, Insert, Update and Delete.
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

void TQuery::FromString(std::string_view s, const std::vector<Ref<IStorage>>& storages) {
  // Reading replaces the lists, and with them the nodes and entries the
  // build positions pointed at: they are found again at the same places of
  // what was read, as far as those exist.
  const std::vector<int32_t> wherePath = PathOf(fWhere.get(), fCurrentWhere);
  // Taken before anything is cleared, because the entries are recognized by pointer. The value -1
  // means there was no such position, and it becomes a null pointer again afterwards.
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
    // By now the lists have been cleared and the old pointers no longer lead to live nodes, so the
    // positions are set again on failure too. The earlier content is not restored, and fStorages
    // keeps its old value.
    repoint();
    throw;
  }
  repoint();
  fStorages = storages;
}

// ---------------------------------------------------------------------------
// Data classes and parameters

Ref<IDataClass> TQuery::RootDataClass() { return fDataClasses.empty() ? Ref<IDataClass>() : fDataClasses.front(); }

Ref<IQueryParameters> TQuery::Parameters() {
  // Later calls return the same object, so parameters set through one reference are seen through
  // every other.
  if (!fParameters) fParameters = New<TQueryParameters>();
  return fParameters;
}

}  // namespace kz
