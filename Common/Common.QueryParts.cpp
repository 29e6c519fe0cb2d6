/*
 * Builds and holds the parts of a query in memory: a tree of conditions, the FROM list with its
 * joins, the select, grouping and ordering lists, target tables with their values, and parameters.
 * Builder calls create a counted node, fill it and append it to its list, then return something to
 * chain on: the same node, the bracket, or the query. The _Add methods append empty nodes whose
 * content arrives later through the published members that GetClassInfo lists. A condition can
 * subscribe to a parameter, which then pushes later value and operator changes into it. Nodes keep
 * plain pointers to their query and parent, so counted references are taken only where they close
 * no cycle.
 */
#include "Common.QueryParts.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "Common.Text.h"

namespace kz {

namespace {

using enum TConditionOperator;

// Every byte up to the space is blank around the parts of a field's name.
constexpr auto kBlankBytes = [] {
  // The size is 33: the codes 0 to 32, with the space itself included.
  std::array<char, ' ' + 1> bytes{};
  for (int c = 0; c <= ' '; ++c) bytes[c] = static_cast<char>(c);
  return bytes;
}();
// The length is passed explicitly because the first byte is zero; a view built from the pointer
// alone would end there and be empty.
constexpr std::string_view kBlanks(kBlankBytes.data(), kBlankBytes.size());

// The operators whose value is replaced by both bounds of their period.
bool HasDateRange(TConditionOperator condition) noexcept {
  // The first test relies on the declared order of the enum: any operator placed between
  // coYesterday and coNextYear counts as a period with two bounds.
  return (condition >= coYesterday && condition <= coNextYear) || condition == coLastNDays ||
         condition == coNextNDays;
}

// Casts across from the owner interface to the query interface. An owner that is null or does not
// implement IQuery gives an empty reference, not an exception.
Ref<IQuery> QueryOf(IQueryPartsOwner* query) { return Ref<IQuery>(dynamic_cast<IQuery*>(query)); }

}  // namespace

// The pointer only selects this overload by its type. Its value is never read, so null will do.
const TEnumTypeInfo& EnumTypeInfoOf(TConditionValue::Flag*) {
  static const TEnumTypeInfo info{"TConditionValue.Flag", {"CaseInsensitive", "Field"}};
  return info;
}

// Maps between plain and published names: "table" becomes "__table", and with toStored "__table"
// becomes "table". The way back strips every leading underscore, so "_x" goes out as "___x" and
// returns as "x", and a name made only of underscores returns empty.
std::string QueryPartMapProperty(std::string_view name, bool toStored) {
  if (!toStored) return "__" + std::string(name);
  const size_t start = name.find_first_not_of('_');
  return start == std::string_view::npos ? std::string() : std::string(name.substr(start));
}

// ---------------------------------------------------------------------------
// TQueryWhere

TQueryWhere::TQueryWhere(IQueryPartsOwner* query, TQueryWhere* parent) : fQuery(query), fParent(parent), fList(std::make_unique<TInterfacedObjectList<TQueryWhere>>()) {
  // Runs for each node constructed, children included, so the registration has to tolerate
  // repeated calls.
  RegisterConditionOperatorConverter();
}

TQueryWhere::~TQueryWhere() {
  if (fQueryParameter) {
    // A null handler removes the subscription. This comes before the Reset, while the node still
    // holds the parameter and can call it.
    fQueryParameter->OnChange(this, nullptr);
    fQueryParameter.Reset();
  }
  fList->Clear();
  ReleaseExists();
  // Last: when this node owns its query, the query goes with it.
  fQueryHold.Reset();
}

// Splits at the first dot only: "a.b.c" gives table "a" and field "b.c". Without a dot the table
// is emptied, so no earlier content survives in it.
void TQueryWhere::SplitField(std::string_view fieldFullName, std::string& table, std::string& field) {
  const size_t dot = fieldFullName.find('.');
  if (dot == std::string_view::npos) {
    table.clear();
    field = std::string(fieldFullName);
  } else {
    table = std::string(fieldFullName.substr(0, dot));
    field = std::string(fieldFullName.substr(dot + 1));
  }
}

// Turns the ownership round: afterwards the node keeps the query alive and no longer the query the
// node. It does nothing for a node without a query or one that already owns it, so the count is
// given up only once.
void TQueryWhere::TakeQueryOwnership() {
  if (fQueryOwner || !fQuery) return;
  // The query's reference is the one given up; without another holder the
  // node would be destroyed right here and the query left pointing at it.
  if (GetRefCount() < 2)
    throw Exception("QueryWhere.TakeQueryOwnership needs a reference to the node besides its query's");
  // The hold is taken before the release below, so the query stays referenced throughout the
  // exchange.
  fQueryHold = Ref<IQueryPartsOwner>(fQuery);
  fQueryOwner = true;
  _Release();
}

// Setting true creates an empty sub-query through the owning query; setting false drops the
// current one.
void TQueryWhere::SetHasExists(bool value) {
  if (!value) {
    ReleaseExists();
    return;
  }
  // A repeated true keeps the sub-query and whatever was already built in it.
  if (fExists) return;
  if (!fQuery) throw Exception("A where-exists node without query cannot create its sub-query");
  Ref<IQuery> subQuery = fQuery->NewSubQuery();
  if (!subQuery) throw Exception("The query created no sub-query for a where-exists node");
  // The plain pointer is read before the move on the next line empties subQuery.
  fExists = subQuery.get();
  fExistsHold = std::move(subQuery);
}

// The plain pointer is cleared first, so it never points at a sub-query that the Reset is
// destroying. It may be set while the hold is empty, as WhereExists does for an enclosing query.
void TQueryWhere::ReleaseExists() noexcept {
  fExists = nullptr;
  fExistsHold.Reset();
}

bool TQueryWhere::IsValueCaseInsensitive() { return fValueFlags.Contains(TConditionValue::Flag::CaseInsensitive); }

bool TQueryWhere::IsValueFieldName() { return fValueFlags.Contains(TConditionValue::Flag::Field); }

// Gives an empty reference when the node has no sub-query, since casting a null pointer yields
// null.
Ref<IQueryReader> TQueryWhere::Exists() { return Ref<IQueryReader>(dynamic_cast<IQueryReader*>(fExists)); }

// A node without a query or field name, such as a bracket, is not secret. The query is asked with
// the table as written in the condition, which is empty when the field had no dot.
bool TQueryWhere::IsSecret() { return fQuery && !fField.empty() && fQuery->IsPasswordColumn(fTable, fField); }

Ref<IQueryWhere> TQueryWhere::NextBind(std::string_view bind) {
  // The bind is kept on this node and copied to children made later; NewChild does not clear it,
  // so it applies to each of them until it is set again.
  fNextBind = std::string(bind);
  return Ref<IQueryWhere>(this);
}

// The child is not yet in the list. Callers add it once it is complete, so an exception in between
// leaves this node's list as it was.
Ref<TQueryWhere> TQueryWhere::NewChild() {
  Ref<TQueryWhere> child = New<TQueryWhere>(fQuery, this);
  child->fBind = fNextBind;
  return child;
}

// Stores the value exactly as passed. Binding to a parameter and replacing the value by date
// bounds are left to Where.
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
  // Stored only after OnChange succeeded. If that threw, the destructor would find no parameter
  // and would not remove a subscription it never made.
  fQueryParameter = Ref<TQueryParameter>(parameter);
  // Only the value is taken over at once. The operator given to Where stays until the parameter
  // reports an operator change.
  fValue = parameter->Value();
}

// Returns the new child and not this node, so the conditions chained next land inside the bracket
// until CloseBracket leads back to the parent.
Ref<IQueryWhere> TQueryWhere::OpenBracket() {
  Ref<TQueryWhere> bracket = NewChild();
  fList->Add(bracket.get());
  return Ref<IQueryWhere>(bracket.get());
}

Ref<IQueryWhere> TQueryWhere::CloseBracket() {
  // The root has no parent, so one CloseBracket too many throws here.
  if (!fParent) throw Exception("To Query.closeBracket in QueryWhere, you must call openBracket first");
  return Ref<IQueryWhere>(fParent);
}

// Period operators ignore the passed value: coYesterday stores an array of two date-times, low
// bound first. The "until" operators store just the high bound and the "from" operators just the
// low one. The result is this node, so further calls add siblings.
Ref<IQueryWhere> TQueryWhere::Where(std::string_view field, TConditionOperator condition, const Variant& value,
                                    TConditionValue::Flags valueFlags) {
  Ref<TQueryWhere> child = NewCondition(field, condition, value, valueFlags);
  // A parameter arrives as an interface inside the variant. An interface to some other object is
  // not bound and simply stays the value.
  if (value.VarType() == varUnknown)
    if (auto* parameter = dynamic_cast<TQueryParameter*>(value.AsInterface().get())) child->BindToParameter(parameter);
  // The bounds are fixed now; a later change of a bound parameter copies its
  // raw value over them.
  if (HasDateRange(condition))
    child->fValue = Variant::ArrayOf({Variant::FromDateTime(GetDateTimeLow(condition, 0)),
                                      Variant::FromDateTime(GetDateTimeHi(condition, 0))});
  else if (condition == coUntilToday || condition == coUntilNow)
    child->fValue = Variant::FromDateTime(GetDateTimeHi(condition, 0));
  else if (condition == coFromToday || condition == coFromNow)
    child->fValue = Variant::FromDateTime(GetDateTimeLow(condition, 0));
  // Added last: if a step above throws, the list is unchanged and the child's destructor removes
  // its subscription.
  fList->Add(child.get());
  return Ref<IQueryWhere>(this);
}

Ref<IQueryWhere> TQueryWhere::WhereExists(const Ref<IQuery>& query) {
  if (!query)
    throw Exception(
        "Incorect subQuery parameter! Where.exists( subQuery ) cannot be called with unassigned parameter.");
  Ref<TQueryWhere> child = NewChild();
  child->fExists = query.get();
  // A query that encloses this node already keeps it alive, so a counted reference back to it
  // would form a cycle and neither would be freed. Such a query is kept by plain pointer only; any
  // other is held.
  if (!IsOwnOrAncestorQuery(query.get())) child->fExistsHold = query;
  fList->Add(child.get());
  return Ref<IQueryWhere>(this);
}

bool TQueryWhere::IsOwnOrAncestorQuery(IBaseInterface* query) const {
  // Objects are compared instead of interface pointers, because two interfaces of one object can
  // have different addresses.
  TObject* target = query->_obj();
  // Climbs from the node's own query through each owning query until there is none. A null fQuery
  // gives false at once.
  for (IQueryPartsOwner* above = fQuery; above; above = above->OwningQuery())
    if (above->_obj() == target) return true;
  return false;
}

// Unlike Where, it keeps the value as passed: a parameter is not subscribed to, and period
// operators are not turned into bounds.
Ref<IQueryWhere> TQueryWhere::Having(std::string_view field, TConditionOperator condition, const Variant& value,
                                     TConditionValue::Flags valueFlags) {
  Ref<TQueryWhere> child = NewCondition(field, condition, value, valueFlags);
  fList->Add(child.get());
  return Ref<IQueryWhere>(this);
}

void TQueryWhere::AssignMembers(const TQueryWhere& source) {
  // Checked before the first assignment, so a refused copy leaves this node's members untouched.
  if (source.fExists || source.fQueryParameter)
    throw Exception("A where-exists node or a node bound to a parameter cannot be copied to another query");
  fBind = source.fBind;
  fTable = source.fTable;
  fField = source.fField;
  fCondition = source.fCondition;
  fValue = source.fValue;
  fValueFlags = source.fValueFlags;
}

// Copies the tree below source recursively. The source must be another node, because this list is
// cleared before the source is read.
void TQueryWhere::AssignChildren(const TQueryWhere& source) {
  fList->Clear();
  for (int32_t i = 0; i < source.fList->GetCount(); ++i) {
    const TQueryWhere& item = *source.fList->Get(i);
    // The copy gets this node's query and parent, not those of the source, which is what lets a
    // tree move to another query.
    Ref<TQueryWhere> child = New<TQueryWhere>(fQuery, this);
    child->AssignMembers(item);
    child->AssignChildren(item);
    // Each child is added after its whole subtree is copied. If a deeper node refuses the copy,
    // the siblings finished before it remain in the list.
    fList->Add(child.get());
  }
}

// Unlike NewChild, it does not apply the pending bind; the bind comes in through the published
// "__bind". The returned pointer stays valid because the list holds the node.
TObject* TQueryWhere::_Add() {
  Ref<TQueryWhere> child = New<TQueryWhere>(fQuery, this);
  fList->Add(child.get());
  return child.get();
}

TObject* TQueryWhere::PublishedExists() const { return fExists ? fExists->_obj() : nullptr; }

const TClassInfo* TQueryWhere::GetClassInfo() const {
  using C = TQueryWhere;
  // Built on the first call and then shared by all instances, so it may contain only member
  // pointers and constants, never the state of one node.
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

Ref<IQueryFromJoinOn> TQueryFromJoinOn::On(std::string_view left, std::string_view right, std::string_view bind) {
  Ref<TQueryFromJoinOnPredicate> predicate = New<TQueryFromJoinOnPredicate>(this);
  predicate->fBind = std::string(bind);
  predicate->fLeft = std::string(left);
  predicate->fRight = std::string(right);
  // Predicates keep the order of the calls, and none is merged or checked for duplicates.
  fJoinOn.Add(predicate.get());
  return Ref<IQueryFromJoinOn>(this);
}

// This and the four shorthands after it differ only in the bind they hand to On.
Ref<IQueryFromJoinOn> TQueryFromJoinOn::Not(std::string_view left, std::string_view right) {
  return On(left, right, TConditionBinds::Not);
}
Ref<IQueryFromJoinOn> TQueryFromJoinOn::And(std::string_view left, std::string_view right) {
  return On(left, right, TConditionBinds::And);
}
Ref<IQueryFromJoinOn> TQueryFromJoinOn::AndNot(std::string_view left, std::string_view right) {
  return On(left, right, TConditionBinds::AndNot);
}
Ref<IQueryFromJoinOn> TQueryFromJoinOn::Or(std::string_view left, std::string_view right) {
  return On(left, right, TConditionBinds::Or);
}
Ref<IQueryFromJoinOn> TQueryFromJoinOn::OrNot(std::string_view left, std::string_view right) {
  return On(left, right, TConditionBinds::OrNot);
}

TObject* TQueryFromJoinOn::_Add() {
  Ref<TQueryFromJoinOnPredicate> predicate = New<TQueryFromJoinOnPredicate>(this);
  fJoinOn.Add(predicate.get());
  return predicate.get();
}

// The join object exists from the start, even for a table without a join, so its published member
// can be filled without creating anything first.
TQueryFrom::TQueryFrom(IQueryPartsOwner* query) : fQuery(query), fJoinOn(New<TQueryFromJoinOn>(this)) {}

TQueryFromJoinOn* TQueryFrom::JoinOn(std::string_view left, std::string_view right, std::string_view bind) {
  // The join type is what marks an entry as joined; without it the predicates would be stored but
  // Join would never show them.
  if (fJoinType.empty()) throw Exception("Query.on() can be called only after join(...)");
  fJoinOn->On(left, right, bind);
  return fJoinOn.get();
}

// Returns an empty reference for an entry without join type, which hides the join object that
// always exists.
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

// Adds without looking for duplicates, so one table can appear several times under different
// aliases.
TQueryFrom* TQueryFroms::Add(std::string_view table, std::string_view alias, std::string_view joinType) {
  Ref<TQueryFrom> from = New<TQueryFrom>(fQuery);
  from->SetTable(std::string(table));
  from->SetAlias(std::string(alias));
  from->SetJoinType(std::string(joinType));
  fList.Add(from.get());
  return from.get();
}

// Returns the first match in the order of adding. For a table listed twice, the later entry can be
// reached by its alias.
TQueryFrom* TQueryFroms::ByTable(std::string_view table) const {
  for (TQueryFrom* from : fList)
    if (SameText(from->Table(), table)) return from;
  return nullptr;
}

TQueryFrom* TQueryFroms::ByAlias(std::string_view alias) const {
  for (TQueryFrom* from : fList)
    if (SameText(from->Alias(), alias)) return from;
  return nullptr;
}

TQueryFrom* TQueryFroms::ByAliasOrTable(std::string_view name) const {
  for (TQueryFrom* from : fList)
    if (SameText(from->AliasOrTable(), name)) return from;
  return nullptr;
}

TObject* TQueryFroms::_Add() {
  Ref<TQueryFrom> from = New<TQueryFrom>(fQuery);
  fList.Add(from.get());
  return from.get();
}

// ---------------------------------------------------------------------------
// Select list, GROUP BY, ORDER BY

void TQuerySelectField::SplitField(std::string_view fieldFullName, std::string& table, std::string& field,
                                   std::string& alias) {
  // Positions found in the lowered copy are used on the original text, so lowering must keep the
  // length. "t.Name AS n" has its dot at 1 and " as " at 6: the name is the 4 characters from 2,
  // "Name", and the alias starts at 10, "n".
  const std::string lower = AsciiLowerCase(fieldFullName);
  const size_t dot = lower.find('.');
  const size_t as = lower.find(" as ");
  constexpr size_t npos = std::string::npos;
  // Not every branch below sets these two, so old content is cleared first. fieldFullName must not
  // view into either string.
  table.clear();
  alias.clear();
  if (dot != npos && as != npos) {
    table = std::string(fieldFullName.substr(0, dot));
    // A "." behind " as " leaves no text between them: the name is empty.
    const size_t nameStart = dot + 1;
    // The positions are unsigned: without the test, an " as " before the dot would make the
    // difference wrap to a huge length, and the name would take in the rest of the text.
    const size_t nameLength = as > nameStart ? as - nameStart : 0;
    field = std::string(TrimRight(fieldFullName.substr(nameStart, nameLength), kBlanks));
    alias = std::string(Trim(fieldFullName.substr(as + 4), kBlanks));
  } else if (dot != npos) {
    table = std::string(fieldFullName.substr(0, dot));
    field = std::string(fieldFullName.substr(dot + 1));
  } else if (as != npos) {
    // No table here: "count(*) as n" gives the name "count(*)" and the alias "n". Only blanks at
    // the end of the name are trimmed.
    field = std::string(TrimRight(fieldFullName.substr(0, as), kBlanks));
    alias = std::string(Trim(fieldFullName.substr(as + 4), kBlanks));
  } else {
    field = std::string(fieldFullName);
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

// Returns an empty field for the caller to fill; the list's reference keeps the pointer valid.
TQuerySelectField* TQuerySelectFields::Add() {
  Ref<TQuerySelectField> field = New<TQuerySelectField>(this);
  fList.Add(field.get());
  return field.get();
}

// Both parts must match, so a field stored without a table is found only by passing an empty
// table.
Ref<IQuerySelectFieldReader> TQuerySelectFields::ByName(std::string_view table, std::string_view name) const {
  for (TQuerySelectField* field : fList)
    if (SameText(field->Table(), table) && SameText(field->Name(), name))
      return Ref<IQuerySelectFieldReader>(field);
  return nullptr;
}

const TClassInfo* TQueryGroupByField::GetClassInfo() const {
  using C = TQueryGroupByField;
  static const TClassInfo info(nullptr, {Published<C>("__field", &C::fField, &C::fField)});
  return &info;
}

Ref<IQuery> TQueryGroupBy::GroupBy(std::string_view field) {
  Ref<TQueryGroupByField> item = New<TQueryGroupByField>(this);
  item->SetField(std::string(field));
  fList.Add(item.get());
  // Returns the query and not this list, so a call chain goes on at query level.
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

// The field and sort are stored as given, without any check of the sort text. The order of the
// calls is the order of the list.
Ref<IQuery> TQueryOrderBy::OrderBy(std::string_view field, std::string_view sort) {
  Ref<TQueryOrderByField> item = New<TQueryOrderByField>(this);
  item->SetField(std::string(field));
  item->SetSort(std::string(sort));
  fList.Add(item.get());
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

// With updateExisting, the first entry of that name gets the new value and keeps its place.
// Without it a second entry of the same name is appended, and later lookups by name still find the
// first.
TQueryValue* TQueryValues::Add(std::string_view name, const Variant& value, bool updateExisting) {
  if (updateExisting)
    if (const int32_t index = IndexOfName(name); index >= 0) {
      TQueryValue* existing = fList.Get(index);
      existing->SetValue(value);
      return existing;
    }
  Ref<TQueryValue> entry = New<TQueryValue>(this);
  entry->SetName(std::string(name));
  entry->SetValue(value);
  fList.Add(entry.get());
  return entry.get();
}

TQueryValue* TQueryValues::Insert(int32_t position, std::string_view name, const Variant& value,
                                  bool updateExisting) {
  if (updateExisting)
    if (const int32_t index = IndexOfName(name); index >= 0) {
      // Moving before setting means a bad position throws while the old value is intact. With a,
      // b, c and "c" inserted at 0, index 2 moves to 0, giving c, a, b, and the entry is then read
      // back at 0.
      fList.Move(index, position);  // checks both positions before moving
      TQueryValue* existing = fList.Get(position);
      existing->SetValue(value);
      return existing;
    }
  Ref<TQueryValue> entry = New<TQueryValue>(this);
  entry->SetName(std::string(name));
  entry->SetValue(value);
  fList.Insert(position, entry.get());
  return entry.get();
}

// An unknown name gives an empty reference, which callers must test before use.
Ref<IQueryValueReader> TQueryValues::ByName(std::string_view field) {
  const int32_t index = IndexOfName(field);
  return index < 0 ? nullptr : Ref<IQueryValueReader>(fList.Get(index));
}

TObject* TQueryValues::_Add() {
  Ref<TQueryValue> value = New<TQueryValue>(this);
  fList.Add(value.get());
  return value.get();
}

// The value list is created with the table, so AddValue and InsertValue need no null check.
TQueryTable::TQueryTable(IQueryPartsOwner* query) : fQuery(query), fValues(New<TQueryValues>(query)) {}

TQueryValue* TQueryTable::AddValue(std::string_view name, const Variant& value, bool updateExisting) {
  return fValues->Add(name, value, updateExisting);
}

TQueryValue* TQueryTable::InsertValue(int32_t position, std::string_view name, const Variant& value,
                                      bool updateExisting) {
  return fValues->Insert(position, name, value, updateExisting);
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

TQueryTable* TQueryTables::Add(std::string_view name, std::string_view alias) {
  Ref<TQueryTable> table = New<TQueryTable>(fQuery);
  table->SetTable(std::string(name));
  table->SetAlias(std::string(alias));
  fList.Add(table.get());
  return table.get();
}

TQueryTable* TQueryTables::Get(std::string_view name, std::string_view alias) const {
  for (TQueryTable* table : fList)
    if (SameText(table->Table(), name) && SameText(table->Alias(), alias)) return table;
  return nullptr;
}

// Name and alias together identify an entry, so one table under two aliases gets two entries, each
// with its own values.
TQueryTable* TQueryTables::GetOrAdd(std::string_view name, std::string_view alias) {
  if (TQueryTable* table = Get(name, alias)) return table;
  return Add(name, alias);
}

TObject* TQueryTables::_Add() {
  Ref<TQueryTable> table = New<TQueryTable>(fQuery);
  fList.Add(table.get());
  return table.get();
}

// ---------------------------------------------------------------------------
// Parameters

TQueryParameter::TQueryParameter(std::string name, TConditionOperator conditionOperator, const Variant& value,
                                 Ref<IDataClass> dataClass, TClassField* field, const Variant& values)
    : fName(std::move(name)),
      fValue(value),
      fValues(values),
      fDataClass(std::move(dataClass)),
      fField(field),
      fOperator(conditionOperator) {}

// Subscribers are told apart by address alone, so several conditions can follow one parameter. A
// null handler unsubscribes, and doing so for an unknown target has no effect.
void TQueryParameter::OnChange(void* target, TQueryParameterChange handler) {
  if (!handler) {
    fOnChange.erase(target);
    return;
  }
  // emplace leaves an existing entry alone, so a second subscription throws and the first handler
  // stays in force.
  if (!fOnChange.emplace(target, std::move(handler)).second)
    throw Exception(fmt::format("Query parameter {} already has a change handler for this subscriber", fName));
}

void TQueryParameter::Value(const Variant& value) {
  // Set before the handlers run, because they read the value back from the parameter. They are
  // notified even when the new value equals the old one.
  fValue = value;
  DoChange(kValueSet);
}

void TQueryParameter::Operator(TConditionOperator value) {
  // An unchanged operator stops here, so no handler runs.
  if (value == fOperator) return;
  fOperator = value;
  DoChange(kOperatorChanged);
}

void TQueryParameter::DoChange(int32_t kind) {
  if (fOnChange.empty()) return;
  // Keeps the parameter alive through the loop, even if a handler drops the last other reference
  // to it.
  const Ref<IQueryParameter> self(this);
  std::vector<void*> targets;
  targets.reserve(fOnChange.size());
  // The loop below runs over copied keys because handlers may add or remove subscribers, which
  // could invalidate an iterator into the map. Those added during the run are not in the copy and
  // wait for the next change.
  for (const auto& entry : fOnChange) targets.push_back(entry.first);
  for (void* target : targets) {
    auto found = fOnChange.find(target);
    // An earlier handler may have removed this subscriber, whose object may already be gone.
    if (found == fOnChange.end()) continue;
    // A copy: the handler may unsubscribe itself while it runs.
    const TQueryParameterChange handler = found->second;
    handler(self, kind);
  }
}

void TQueryParameters::Add(const Ref<IQueryParameter>& parameter) {
  auto* queryParameter = dynamic_cast<TQueryParameter*>(parameter.get());
  // A null reference fails the cast too and ends here.
  if (!queryParameter) throw Exception("Query parameters take only parameters made as TQueryParameter");
  fList.Add(queryParameter);
}

// Hands the parameter back, so it can be registered and used in the same expression.
Ref<IQueryParameter> TQueryParameters::AddSelf(const Ref<IQueryParameter>& parameter) {
  Add(parameter);
  return parameter;
}

Ref<IQueryParameter> TQueryParameters::ByName(std::string_view field) {
  // Add does not refuse duplicate names; the parameter added first is the one found.
  for (TQueryParameter* parameter : fList)
    if (SameText(parameter->Name(), field)) return Ref<IQueryParameter>(parameter);
  return nullptr;
}

}  // namespace kz
