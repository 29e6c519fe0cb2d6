/*
 * Builds small queries from their parts, then checks what those parts report through their reader
 * interfaces, the errors they raise and the JSON text they write and read back. A test usually
 * makes a counted FakeQuery, fills its where tree or one of its lists through the concrete
 * classes, and reads the result back from there. Tests on the QueryParts fixture share the
 * live-instance counter, which has to be back at zero when each one ends, so ownership cycles show
 * up as failures. Tests of relative dates replace the condition clock for their own scope, because
 * the bounds depend on the current moment.
 */
#include "Common.QueryParts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.DateUtils.h"
#include "Common.Query.h"
#include "Common.Serialization.h"

#include "../Support/QueryTestSupport.h"

namespace kz {
namespace {

using kz::testing::Message;

using enum TConditionOperator;
using Flag = TConditionValue::Flag;

// The query builder's class is not part of this unit: a query that owns the
// parts the way it does, publishes them under the query's keys and counts
// its live instances so tests can prove nothing leaks.
class FakeQuery final : public TQuery {
 public:
  // Shared by all tests in the process, so a query leaked by one test would also fail the fixture
  // tests that run after it.
  static inline int Alive = 0;

  // With no arguments this makes a top-level query with security on. The owner is passed as a
  // plain pointer, and the reference-count checks below show that a sub-query does not keep its
  // owner alive.
  explicit FakeQuery(FakeQuery* owning = nullptr, bool security = true) {
    SetOwningQuery(owning);
    SetSecurity(security);
    ++Alive;
  }
  ~FakeQuery() override { --Alive; }

  // Sub-queries restored from text are counted too.
  Ref<IQuery> NewSubQuery() override { return New<FakeQuery>(this, Security()); }
};

// TearDown runs after the test body has returned, so every local Ref is already released. Whatever
// is still counted then is held by the parts themselves, for example by a query and a node that
// keep each other alive.
class QueryParts : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(FakeQuery::Alive, 0) << "a query leaked"; }
};

// Makes the relative-date operators see a fixed moment.
class TFixedClock {
 public:
  // The moment is captured by value, so every later call of the clock returns the same one.
  // SetConditionClock hands back the clock it replaces, which is kept for the destructor.
  explicit TFixedClock(TDateTime utc) { fPrevious = SetConditionClock([utc] { return utc; }); }
  ~TFixedClock() { SetConditionClock(std::move(fPrevious)); }
  // Copying is forbidden because each copy would put the previous clock back in its own
  // destructor, and the first to go would end the fixed time too early.
  TFixedClock(const TFixedClock&) = delete;
  TFixedClock& operator=(const TFixedClock&) = delete;

 private:
  TConditionClock fPrevious;
};

// Gives the node as the concrete TQueryWhere instead of the reader interface, which the tests need
// for QueryParameter and IsExistsOwner. The Ref also holds the node for as long as the test looks
// at it.
Ref<TQueryWhere> NodeAt(TQueryWhere& node, int32_t index) { return Ref<TQueryWhere>(node.Item(index)); }

// ---------------------------------------------------------------------------
// Splitting field texts

TEST(QueryWhereSplitField, QualifierIsTextBeforeFirstDot) {
  const struct {
    const char* in;
    const char* table;
    const char* field;
  } cases[] = {
      {"T.A.B", "T", "A.B"},
      {"NAME", "", "NAME"},
      {".x", "", "x"},
      {" a . b ", " a ", " b "},  // nothing trimmed
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Both outputs start with a marker text, so a part that is absent must be set to empty and not
    // merely left alone. "NAME" has no dot and has to clear the table.
    std::string table = "stale", field = "stale";
    TQueryWhere::SplitField(c.in, table, field);
    EXPECT_EQ(table, c.table) << c.in;
    EXPECT_EQ(field, c.field) << c.in;
  }
}

// The table is the text before the first dot and the alias the text after " as ". In "x as t.c"
// the keyword starts at index 1 and the dot is at index 6, so the table is "x as t", the alias is
// "t.c", and nothing remains between dot and keyword for the name.
TEST(QuerySelectFieldSplitField, CoversTheFourShapes) {
  const struct {
    const char* in;
    const char* table;
    const char* name;
    const char* alias;
  } cases[] = {
      {"t.Name AS n", "t", "Name", "n"},
      {"count AS c", "", "count", "c"},
      {"x.y", "x", "y", ""},
      {"plain", "", "plain", ""},
      {"t.Name   aS   n  ", "t", "Name", "n"},  // keyword in any case; name and alias trimmed
      {"sum(a) As  total ", "", "sum(a)", "total"},
      {" x . y ", " x ", " y ", ""},  // only a dot: nothing trimmed
      {"T.A.B", "T", "A.B", ""},
      {"a.b as c.d", "a", "b", "c.d"},
      {"x as t.c", "x as t", "", "t.c"},  // the dot behind the keyword: empty name, no overrun
      {"Name AS", "", "Name AS", ""},     // " as " needs the blank after it
  };
  for (const auto& c : cases) {
    std::string table = "stale", name = "stale", alias = "stale";
    TQuerySelectField::SplitField(c.in, table, name, alias);
    EXPECT_EQ(table, c.table) << c.in;
    EXPECT_EQ(name, c.name) << c.in;
    EXPECT_EQ(alias, c.alias) << c.in;
  }
}

// ---------------------------------------------------------------------------
// Where trees

TEST_F(QueryParts, ConditionsCarryThePendingConnectiveUntilAnotherIsChosen) {
  Ref<FakeQuery> query = New<FakeQuery>();
  TQueryWhere& root = *query->WhereRoot();
  // A new node copies the connective pending on its parent at the moment it is added. Nothing is
  // pending for A, so its bind is empty, and And() then leaves "and" pending for B.
  root.Where("t.A", coEqual, 1, {})->And()->Where("B", coGreaterThan, 2, {Flag::CaseInsensitive});
  // Adding B did not use up the "and", so C gets it as well although no connective is chosen in
  // between. OrNot() replaces it before D is added.
  root.Where("C", coLessThan, 3, {Flag::Field})->OrNot()->Where("D", coEqual, 4, {});

  const struct {
    const char* bind;
    const char* table;
    const char* field;
    TConditionOperator condition;
    bool caseInsensitive;
    bool fieldName;
  } want[] = {
      {"", "t", "A", coEqual, false, false},
      {"and", "", "B", coGreaterThan, true, false},
      {"and", "", "C", coLessThan, false, true},
      {"or not", "", "D", coEqual, false, false},
  };
  // ASSERT and not EXPECT, since the loop below indexes four nodes and must not run on a shorter
  // list.
  ASSERT_EQ(root.Count(), 4);
  for (int32_t i = 0; i < 4; ++i) {
    Ref<IWhereReader> node = root.ByIndex(i);
    EXPECT_EQ(node->Bind(), want[i].bind) << i;
    EXPECT_EQ(node->Table(), want[i].table) << i;
    EXPECT_EQ(node->Field(), want[i].field) << i;
    EXPECT_EQ(node->Condition(), want[i].condition) << i;
    EXPECT_EQ(node->IsValueCaseInsensitive(), want[i].caseInsensitive) << i;
    EXPECT_EQ(node->IsValueFieldName(), want[i].fieldName) << i;
    // True even for a plain condition without children, and false for the root below. It tells
    // whether a node sits under another one, not whether it is a bracket.
    EXPECT_TRUE(node->IsSubWhere()) << i;
    EXPECT_EQ(node->Count(), 0) << i;
    EXPECT_FALSE(node->Exists()) << i;
  }
  EXPECT_EQ(root.ByIndex(2)->Value().AsInteger(), 3);
  EXPECT_FALSE(root.IsSubWhere());

  // Clearing the children keeps the pending connective.
  root.Clear();
  root.Where("E", coEqual, 5, {});
  EXPECT_EQ(root.ByIndex(0)->Bind(), "or not");
}

TEST_F(QueryParts, EveryConnectiveOperationSetsItsText) {
  Ref<FakeQuery> query = New<FakeQuery>();
  TQueryWhere& root = *query->WhereRoot();
  const struct {
    Ref<IQueryWhere> (IQueryWhere::*choose)();
    const char* bind;
  } cases[] = {
      {&IQueryWhere::Not, "not"}, {&IQueryWhere::And, "and"},       {&IQueryWhere::AndNot, "and not"},
      {&IQueryWhere::Or, "or"},   {&IQueryWhere::OrNot, "or not"},
  };
  for (const auto& c : cases) {
    // Each operation returns the node it was called on, which is what makes chained calls
    // possible. All cases use the same root, so the check also shows that a new choice replaces
    // the last one: "and" after "not" gives "and", not a joined text.
    Ref<IQueryWhere> same = (static_cast<IQueryWhere&>(root).*c.choose)();
    EXPECT_TRUE(SameObject(same, &root)) << c.bind;
    EXPECT_EQ(root.NextBind(), c.bind);
  }
}

TEST_F(QueryParts, BracketsNestAndCloseBackToTheirParent) {
  Ref<FakeQuery> query = New<FakeQuery>();
  TQueryWhere& root = *query->WhereRoot();
  // OpenBracket adds a child that takes the pending "or" and returns that child, so the conditions
  // chained after it go into the bracket and not into the root.
  Ref<IQueryWhere> bracket = root.Where("A", coEqual, 1, {})->Or()->OpenBracket();
  bracket->Where("B", coEqual, 2, {})->And()->Where("C", coEqual, 3, {});
  Ref<IQueryWhere> back = bracket->CloseBracket();
  EXPECT_TRUE(SameObject(back, &root));
  back->OpenBracket()->CloseBracket();  // an empty bracket stays

  ASSERT_EQ(root.Count(), 3);
  Ref<IWhereReader> full = root.ByIndex(1);
  EXPECT_EQ(full->Bind(), "or");
  EXPECT_EQ(full->Field(), "");
  // A bracket has no comparison of its own and reports the default operator, so a reader has to
  // tell it from a condition by its empty field or its children, not by its operator.
  EXPECT_EQ(full->Condition(), coEqual);
  ASSERT_EQ(full->Count(), 2);
  EXPECT_EQ(full->ByIndex(1)->Bind(), "and");
  EXPECT_EQ(full->ByIndex(1)->Field(), "C");

  Ref<IWhereReader> empty = root.ByIndex(2);
  // Still "or", because the "and" chosen inside the first bracket was pending on that bracket
  // only. Each node keeps its own pending connective.
  EXPECT_EQ(empty->Bind(), "or");
  EXPECT_EQ(empty->Count(), 0);
  EXPECT_EQ(empty->Field(), "");
  EXPECT_TRUE(empty->Value().IsEmpty());
}

TEST_F(QueryParts, TreeErrorsRaiseTheirTextsAndChangeNothing) {
  Ref<FakeQuery> query = New<FakeQuery>();
  TQueryWhere& root = *query->WhereRoot();
  // The root has no parent to return to, so closing a bracket on it is an error.
  EXPECT_EQ(Message([&] { root.CloseBracket(); }),
            "To Query.closeBracket in QueryWhere, you must call openBracket first");
  EXPECT_EQ(Message([&] { root.WhereExists(nullptr); }),
            "Incorect subQuery parameter! Where.exists( subQuery ) cannot be called with unassigned parameter.");
  // The refused where-exists must not leave a half-made node behind, so the argument has to be
  // checked before a child is added.
  EXPECT_EQ(root.Count(), 0);

  Ref<TQueryFroms> froms = New<TQueryFroms>(query.get());
  // The empty third argument leaves this entry without a join type, and that is why JoinOn on the
  // next line is refused.
  TQueryFrom* first = froms->Add("T", "t", "");
  EXPECT_EQ(Message([&] { first->JoinOn("t.A", "u.B", ""); }), "Query.on() can be called only after join(...)");
  EXPECT_EQ(first->JoinOnList()->Count(), 0);
}

TEST_F(QueryParts, RelativeDatesStoreTheirBoundsComputedWhenAdded) {
  // A TDateTime counts days, so adding 0.25 means 06:00 on 13 March 2024. The expected bounds are
  // computed after the node was filled, and with a running clock the operators that use the
  // present moment would give two different results.
  const TFixedClock clock(EncodeDate(2024, 3, 13) + 0.25);
  // The flags say which bounds an operator has. An operator with both stores a two-element array,
  // and one with a single bound stores a plain date.
  const struct {
    TConditionOperator condition;
    bool low;
    bool high;
  } cases[] = {
      {coYesterday, true, true},  {coToday, true, true},      {coNextYear, true, true},
      {coLastNDays, true, true},  {coNextNDays, true, true},  {coUntilToday, false, true},
      {coUntilNow, false, true},  {coFromToday, true, false}, {coFromNow, true, false},
  };
  for (const auto& c : cases) {
    // A fresh query for each operator keeps the node under test at index 0.
    Ref<FakeQuery> query = New<FakeQuery>();
    TQueryWhere& root = *query->WhereRoot();
    // The text "passed" must not survive in the where node: the computed bounds take its place.
    // For the operators that count days, the expected bounds are those for a count of 0.
    root.Where("D", c.condition, "passed", {});
    const Variant value = root.ByIndex(0)->Value();
    const std::string name = ConditionOperatorToSerializationString(c.condition);
    if (c.low && c.high) {
      ASSERT_TRUE(value.IsArray()) << name;
      ASSERT_EQ(value.ArrayCount(), 2u) << name;
      // Element 0 is the lower bound and element 1 the upper one. Code that reads the array relies
      // on this order.
      EXPECT_EQ(value.GetElement(0).AsDateTime(), GetDateTimeLow(c.condition, 0)) << name;
      EXPECT_EQ(value.GetElement(1).AsDateTime(), GetDateTimeHi(c.condition, 0)) << name;
    } else {
      ASSERT_EQ(value.VarType(), varDate) << name;
      // With one bound, the side follows from the flags: coUntilToday has only an upper bound, so
      // its stored date is compared with GetDateTimeHi.
      EXPECT_EQ(value.AsDateTime(), c.low ? GetDateTimeLow(c.condition, 0) : GetDateTimeHi(c.condition, 0)) << name;
    }
    // Having stores what it is given.
    query->HavingRoot()->Having("D", c.condition, "passed", {});
    EXPECT_EQ(query->HavingRoot()->ByIndex(0)->Value().AsString(), "passed") << name;
  }
}

// ---------------------------------------------------------------------------
// Parameters

TEST_F(QueryParts, BoundNodeFollowsItsParameterAndUnsubscribesWhenDestroyed) {
  // Declared outside the inner block so that it outlives the query. Only then can the last lines
  // of the test notify it after the bound node is gone.
  Ref<TQueryParameter> parameter = New<TQueryParameter>("P", coEqual, 1);
  int otherCalls = 0;
  int otherKey = 0;
  // The address of a local variable serves as the subscriber's key. This second subscriber counts
  // notifications independently of the node.
  parameter->OnChange(&otherKey, [&](const Ref<IQueryParameter>&, int32_t) { ++otherCalls; });
  {
    Ref<FakeQuery> query = New<FakeQuery>();
    TQueryWhere& root = *query->WhereRoot();
    // The variant carries the parameter itself and not just its value. The node recognises it,
    // remembers the parameter and subscribes to it, while Value() still answers the parameter's
    // current value.
    root.Where("F", coEqual, parameter->AsVariant(), {});
    Ref<TQueryWhere> node = NodeAt(root, 0);
    EXPECT_EQ(node->QueryParameter(), parameter.get());
    EXPECT_EQ(node->Value().AsInteger(), 1);

    parameter->Value(5);
    EXPECT_EQ(node->Value().AsInteger(), 5);
    parameter->Value(5);  // the same value notifies again
    // Two calls for two assignments of 5: setting a value does not compare it with the old one,
    // unlike setting the operator below.
    EXPECT_EQ(otherCalls, 2);

    parameter->Operator(coGreaterThan);
    EXPECT_EQ(node->Condition(), coGreaterThan);
    EXPECT_EQ(otherCalls, 3);
    parameter->Operator(coGreaterThan);  // unchanged: nobody is told
    EXPECT_EQ(otherCalls, 3);

    parameter->Name("Q");  // names notify nobody
    EXPECT_EQ(otherCalls, 3);
  }
  // The node is gone: a notification now reaches only the other subscriber
  // (a node still subscribed would be a use after free here).
  EXPECT_EQ(parameter->GetRefCount(), 1);
  // Three notifications were counted before, so this one makes four.
  parameter->Value(9);
  EXPECT_EQ(otherCalls, 4);
}

TEST_F(QueryParts, DateConditionOnParameterStoresBoundsThenTakesRawChanges) {
  const TFixedClock clock(EncodeDate(2024, 3, 13) + 0.25);
  Ref<TQueryParameter> parameter = New<TQueryParameter>("P", coToday, 1);
  Ref<FakeQuery> query = New<FakeQuery>();
  // Adding the condition replaces the parameter's value 1 by the bounds for today, just as it does
  // for a plain value.
  query->WhereRoot()->Where("D", coToday, parameter->AsVariant(), {});
  Ref<IWhereReader> node = query->WhereRoot()->ByIndex(0);
  EXPECT_TRUE(node->Value().IsArray());
  // A later change is copied as it comes: the node now holds 7 and no longer an array, because
  // bounds are computed only when the condition is added.
  parameter->Value(7);
  EXPECT_EQ(node->Value().AsInteger(), 7);
}

TEST(QueryParameter, SubscriptionsAreOnePerKey) {
  Ref<TQueryParameter> parameter = New<TQueryParameter>("Name", coEqual, Variant());
  // Only the address is used as the key. The value is never read.
  int key = 0;
  std::vector<int32_t> kinds;
  auto record = [&](const Ref<IQueryParameter>& changed, int32_t kind) {
    EXPECT_TRUE(SameObject(changed, parameter));
    kinds.push_back(kind);
  };
  parameter->OnChange(&key, record);
  // A second handler under the same key is an error and not a replacement. The first one stays in
  // force, and the single 4 recorded below shows that it was not added twice.
  EXPECT_EQ(Message([&] { parameter->OnChange(&key, record); }),
            "Query parameter Name already has a change handler for this subscriber");
  parameter->DoChange(4);  // any kind reaches the subscribers
  parameter->OnChange(&key, nullptr);
  parameter->OnChange(&key, nullptr);  // not subscribed: nothing happens
  // Nobody is subscribed any more, so this assignment must leave no trace in the recorded kinds.
  parameter->Value(1);
  EXPECT_EQ(kinds, std::vector<int32_t>{4});

  // A subscriber that removes itself while being told.
  parameter->OnChange(&key, [&](const Ref<IQueryParameter>&, int32_t kind) {
    kinds.push_back(kind);
    parameter->OnChange(&key, nullptr);
  });
  // The handler runs once, records the kind and removes itself, so the assignment of 3 goes
  // unheard. Walking the subscribers has to cope with an entry that disappears during its own
  // call.
  parameter->Value(2);
  parameter->Value(3);
  EXPECT_EQ(kinds, (std::vector<int32_t>{4, TQueryParameter::kValueSet}));
}

TEST(QueryParameters, HoldOnlyQueryParametersAndFindThemIgnoringCase) {
  Ref<TQueryParameters> parameters = New<TQueryParameters>();
  Ref<IQueryParameter> first = New<TQueryParameter>("Amount", coEqual, 1);
  parameters->Add(first);
  Ref<IQueryParameter> second = New<TQueryParameter>("amount", coEqual, 2);
  EXPECT_TRUE(SameObject(parameters->AddSelf(second), second));
  EXPECT_EQ(parameters->Count(), 2);
  // Names that differ only in case may stand side by side. "AMOUNT" matches both entries, and the
  // lookup returns the one added first.
  EXPECT_TRUE(SameObject(parameters->ByName("AMOUNT"), first));
  EXPECT_FALSE(parameters->ByName("other"));
  EXPECT_TRUE(SameObject(parameters->ByIndex(1), second));
  EXPECT_EQ(Message([&] { parameters->Add(nullptr); }), "Query parameters take only parameters made as TQueryParameter");
  EXPECT_EQ(parameters->Count(), 2);
}

// ---------------------------------------------------------------------------
// Sub-queries and ownership

TEST_F(QueryParts, WhereExistsCountsOnlyForeignSubQueries) {
  Ref<FakeQuery> outer = New<FakeQuery>();
  {
    // Its own query: held uncounted, so the query still goes away.
    const int32_t before = outer->GetRefCount();
    // The query owns its root and the root owns this node, so a counted reference back to the
    // query would close a cycle and neither would ever be destroyed.
    outer->WhereRoot()->WhereExists(Ref<IQuery>(outer.get()));
    EXPECT_EQ(outer->GetRefCount(), before);
    Ref<TQueryWhere> node = NodeAt(*outer->WhereRoot(), 0);
    EXPECT_FALSE(node->IsExistsOwner());
    EXPECT_TRUE(SameObject(node->Exists(), outer));
  }
  {
    // A sub-query whose where-exists names the query above it.
    Ref<FakeQuery> inner = New<FakeQuery>(outer.get());
    inner->WhereRoot()->OpenBracket()->WhereExists(Ref<IQuery>(outer.get()));
    // The bracket is child 0 of the inner root and the where-exists node is its first child. The
    // reference is uncounted although the query named is one level further up, because counting it
    // would close the cycle through both queries.
    EXPECT_FALSE(NodeAt(*inner->WhereRoot()->Item(0), 0)->IsExistsOwner());
    // The outer one holds the inner one counted.
    outer->WhereRoot()->And()->WhereExists(Ref<IQuery>(inner.get()));
    Ref<TQueryWhere> node = NodeAt(*outer->WhereRoot(), 1);
    EXPECT_TRUE(node->IsExistsOwner());
    EXPECT_EQ(node->Bind(), "and");
    // Here the sub-query is not above the node, so the node has to hold it: nothing else keeps it
    // once the local variable is gone.
    EXPECT_EQ(inner->GetRefCount(), 2);  // `inner` and the node
  }
  // The variable `inner` has ended, yet both queries live, the inner one through the node in the
  // outer tree.
  EXPECT_EQ(FakeQuery::Alive, 2);
  // Releasing the outer query has to destroy both. TearDown would report them if either back
  // reference had been counted.
  outer.Reset();
}

TEST_F(QueryParts, RootThatTookOwnershipKeepsItsQueryAlive) {
  Ref<FakeQuery> query = New<FakeQuery>();
  // A reference to the root apart from the query's own. TakeQueryOwnership requires it, as the
  // next test shows.
  Ref<TQueryWhere> root(query->WhereRoot());
  root->TakeQueryOwnership();
  root->TakeQueryOwnership();  // once is enough
  EXPECT_TRUE(root->IsQueryOwner());
  // The root now holds the query, so dropping the caller's reference does not destroy it and the
  // tree can still be extended.
  query.Reset();
  EXPECT_EQ(FakeQuery::Alive, 1);
  root->Where("A", coEqual, 1, {});
  root.Reset();  // takes the query with it; the query leaves the root alone

  Ref<TQueryWhere> alone = New<TQueryWhere>(nullptr, nullptr);
  alone->TakeQueryOwnership();  // no query: nothing to own
  EXPECT_FALSE(alone->IsQueryOwner());
}

TEST_F(QueryParts, TakingOwnershipWithoutAnotherHolderIsRefused) {
  Ref<FakeQuery> query = New<FakeQuery>();
  // Only the query holds its root here. If ownership were taken, the two would keep each other
  // alive with no outside reference left whose release could end it.
  EXPECT_EQ(Message([&] { query->WhereRoot()->TakeQueryOwnership(); }),
            "QueryWhere.TakeQueryOwnership needs a reference to the node besides its query's");
  EXPECT_FALSE(query->WhereRoot()->IsQueryOwner());
}

// ---------------------------------------------------------------------------
// FROM list, select list, grouping and ordering

TEST_F(QueryParts, FromEntriesAreFoundByAliasOrTableIgnoringCase) {
  Ref<FakeQuery> query = New<FakeQuery>();
  TQueryFroms& froms = *query->FromsList();
  // This entry has no alias and so answers to its table name, while the next one answers to its
  // alias "a".
  TQueryFrom* root = froms.Add("Orders", "", "");
  TQueryFrom* joined = froms.Add("Customers", "a", "left outer join");

  EXPECT_EQ(froms.ByAliasOrTable("A"), joined);
  EXPECT_EQ(froms.ByAliasOrTable("ORDERS"), root);
  EXPECT_EQ(froms.ByAliasOrTable("Customers"), nullptr);  // hidden behind its alias
  EXPECT_EQ(froms.ByTable("customers"), joined);
  EXPECT_EQ(froms.ByAlias("A"), joined);
  // The empty text is compared like any other alias and finds the first entry that has none.
  EXPECT_EQ(froms.ByAlias(""), root);
  EXPECT_EQ(froms.ByTable("none"), nullptr);
  EXPECT_EQ(root->Query(), query.get());

  // Only a joined entry answers its predicates.
  EXPECT_FALSE(root->Join());
  TQueryFromJoinOn* on = joined->JoinOn("a.ID", "Orders.Customer", "");
  // Each call appends one predicate and returns the list again. Unlike in a where tree, the
  // connective belongs to the call that adds the predicate and is not left pending for the next
  // one.
  on->And("a.X", "1")->Or("a.Y", "2")->Not("a.Z", "3")->AndNot("a.V", "4")->OrNot("a.W", "5");
  Ref<IQueryFromJoinOnReader> predicates = joined->Join();
  ASSERT_TRUE(predicates);
  const char* binds[] = {"", "and", "or", "not", "and not", "or not"};
  ASSERT_EQ(predicates->Count(), 6);
  for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(predicates->Get(i)->Bind(), binds[i]) << i;
  EXPECT_EQ(predicates->Get(0)->Left(), "a.ID");
  EXPECT_EQ(predicates->Get(0)->Right(), "Orders.Customer");
  EXPECT_EQ(joined->JoinType(), "left outer join");

  // Swapping changes only the order of the entries. The objects stay the same, so pointers taken
  // earlier remain valid, as the check on Get(1) shows.
  froms.Swap(0, 1);
  EXPECT_EQ(froms.ByIndex(0)->Table(), "Customers");
  EXPECT_EQ(froms.Get(1), root);
}

TEST_F(QueryParts, SelectGroupAndOrderListsKeepTextsAsPassed) {
  Ref<FakeQuery> query = New<FakeQuery>();
  TQuerySelectField* field = query->FieldsList()->Add();
  field->SetTable("t");
  field->SetName("Name");
  field->SetAlias("n");
  field->SetAggregate("max");
  // Table and name must both match, whatever their case. The alias "n" plays no part in this
  // lookup.
  EXPECT_TRUE(SameObject(query->FieldsList()->ByName("T", "NAME"), field));
  EXPECT_FALSE(query->FieldsList()->ByName("u", "Name"));
  EXPECT_EQ(field->Parent(), query->FieldsList());

  // Grouping and ordering return the query for chaining and keep "t.Kind" whole, whereas a where
  // condition splits its field at the dot.
  EXPECT_TRUE(SameObject(query->GroupByList()->GroupBy("t.Kind"), query));
  EXPECT_TRUE(SameObject(query->OrderByList()->OrderBy("t.Name", "DESC nulls last"), query));
  EXPECT_EQ(query->GroupBy()->ByIndex(0)->Field(), "t.Kind");
  EXPECT_EQ(query->OrderBy()->ByIndex(0)->Field(), "t.Name");
  EXPECT_EQ(query->OrderBy()->ByIndex(0)->Sort(), "DESC nulls last");

  // Without a query there is nothing to return for chaining, so the result is empty.
  Ref<TQueryGroupBy> orphan = New<TQueryGroupBy>(nullptr);
  EXPECT_FALSE(orphan->GroupBy("x"));
}

// ---------------------------------------------------------------------------
// Target tables and values

TEST_F(QueryParts, ValuesUpdateOrAppendByNameIgnoringCase) {
  Ref<FakeQuery> query = New<FakeQuery>();
  TQueryTable* table = query->TablesList()->GetOrAdd("Orders", "");
  // The table name is compared without regard to case, and the alias is part of the key: "Orders"
  // with alias "o" is a second entry, which Get does not create but GetOrAdd does.
  EXPECT_EQ(query->TablesList()->GetOrAdd("ORDERS", ""), table);
  EXPECT_EQ(query->TablesList()->Get("Orders", "o"), nullptr);
  query->TablesList()->GetOrAdd("Orders", "o");
  EXPECT_EQ(query->TablesList()->Count(), 2);

  table->AddValue("Name", "a", false);
  // The last argument asks for an existing value to be updated. The entry keeps the spelling it
  // was added with, so "Name" stays although "NAME" was passed.
  EXPECT_EQ(table->AddValue("NAME", "b", true)->Name(), "Name");
  EXPECT_EQ(table->Values()->Count(), 1);
  EXPECT_EQ(table->Values()->ByName("name")->Value().AsString(), "b");
  // With the last argument false no search is made, and a second value of the same name is
  // appended.
  table->AddValue("NAME", "c", false);
  EXPECT_EQ(table->Values()->Count(), 2);
  EXPECT_EQ(table->Values()->ByIndex(1)->Name(), "NAME");
  EXPECT_FALSE(table->Values()->ByName("missing"));
}

TEST_F(QueryParts, InsertPutsNewValuesAtAPositionAndMovesExistingOnes) {
  Ref<FakeQuery> query = New<FakeQuery>();
  TQueryValues& values = *query->TablesList()->Add("T", "")->ValuesList();
  for (const char* name : {"A", "B", "C", "D"}) values.Add(name, name, false);
  auto names = [&] {
    std::string text;
    for (int32_t i = 0; i < values.Count(); ++i) text += values.ByIndex(i)->Name();
    return text;
  };

  // With updating on, "d" matches D at index 3. That entry takes the value 42 and moves to index
  // 0, which turns ABCD into DABC, and it keeps its capital letter.
  TQueryValue* moved = values.Insert(0, "d", 42, true);
  EXPECT_EQ(names(), "DABC");
  EXPECT_EQ(moved->Name(), "D");
  EXPECT_EQ(values.ByIndex(0)->Value().AsInteger(), 42);

  values.Insert(4, "E", 5, true);  // a new name may go to the end
  // Updating is off, so a new "a" goes to index 1 although A exists. After E was put at the end,
  // the order becomes DaABCE.
  values.Insert(1, "a", 6, false);
  EXPECT_EQ(names(), "DaABCE");

  // There are six values now. A new one may go to index 0 through 6, so 7 is refused.
  EXPECT_THROW(values.Insert(7, "F", 0, false), EArgumentOutOfRangeException);
  // Moving an existing value adds no place, so the highest index is 5 and 6 is already out of
  // range.
  EXPECT_THROW(values.Insert(6, "A", 0, true), EArgumentOutOfRangeException);
  EXPECT_THROW(values.Insert(-1, "G", 0, true), EArgumentOutOfRangeException);
  EXPECT_EQ(names(), "DaABCE");
  // "a" at index 1 is found before "A", hence 6. The refused move passed 0 for the same name, so a
  // range check made after the update would show up here.
  EXPECT_EQ(values.ByName("A")->Value().AsInteger(), 6);  // first match wins; untouched by the refusals

  *values.ByIndex(0)->PValue() = "in place";
  // PValue gives access to the stored value itself, so the assignment changes the entry without
  // another call.
  EXPECT_EQ(values.Get(0)->Value().AsString(), "in place");
}

// ---------------------------------------------------------------------------
// Index access

TEST_F(QueryParts, EveryIndexedAccessIsChecked) {
  // Each list gets exactly one entry, which makes 0 the only valid index and tests the places
  // right before and right after it.
  Ref<FakeQuery> query = New<FakeQuery>();
  query->WhereRoot()->Where("A", coEqual, 1, {});
  // The join type has to be set before the next line, because JoinOn refuses an entry without one.
  query->FromsList()->Add("T", "", "")->SetJoinType("inner join");
  query->FromsList()->Get(0)->JoinOn("a", "b", "");
  query->FieldsList()->Add();
  query->GroupByList()->GroupBy("g");
  query->OrderByList()->OrderBy("o", "");
  query->TablesList()->Add("T", "")->AddValue("V", 1, false);
  Ref<TQueryParameters> parameters = New<TQueryParameters>();
  parameters->Add(New<TQueryParameter>("P", coEqual, 1));

  const struct {
    const char* what;
    std::function<void(int32_t)> access;
  } cases[] = {
      {"where", [&](int32_t i) { query->Where()->ByIndex(i); }},
      {"where item", [&](int32_t i) { query->WhereRoot()->_Items(i); }},
      {"from", [&](int32_t i) { query->From()->ByIndex(i); }},
      {"from get", [&](int32_t i) { query->FromsList()->Get(i); }},
      {"join on", [&](int32_t i) { query->From()->ByIndex(0)->Join()->Get(i); }},
      {"fields", [&](int32_t i) { query->Fields()->ByIndex(i); }},
      {"group by", [&](int32_t i) { query->GroupBy()->ByIndex(i); }},
      {"order by", [&](int32_t i) { query->OrderBy()->ByIndex(i); }},
      {"tables", [&](int32_t i) { query->Tables()->ByIndex(i); }},
      {"values", [&](int32_t i) { query->Tables()->ByIndex(0)->Values()->ByIndex(i); }},
      {"parameters", [&](int32_t i) { parameters->ByIndex(i); }},
  };
  for (const auto& c : cases) {
    EXPECT_NO_THROW(c.access(0)) << c.what;
    EXPECT_THROW(c.access(1), EArgumentOutOfRangeException) << c.what;
    EXPECT_THROW(c.access(-1), EArgumentOutOfRangeException) << c.what;
  }
  // Index 0 exists but 1 does not, so both arguments of Swap need the check.
  EXPECT_THROW(query->FromsList()->Swap(0, 1), EArgumentOutOfRangeException);
}

// ---------------------------------------------------------------------------
// Serialized form

TEST_F(QueryParts, WritingOmitsEqualAliasAndEqualCondition) {
  Ref<FakeQuery> query = New<FakeQuery>();
  // The first alias equals the name and is left out of the text. The second differs only in case
  // and is written, so this comparison, unlike the lookups by name, respects case.
  for (const char* alias : {"Name", "name"}) {
    TQuerySelectField* field = query->FieldsList()->Add();
    field->SetTable("t");
    field->SetName("Name");
    field->SetAlias(alias);
  }
  // The first condition shows two omissions: its empty connective and its coEqual operator are not
  // written. A reader has to take both as defaults.
  query->WhereRoot()->Where("t.A", coEqual, 1, {})->And()->Where("t.B", coGreaterThan, 2, {});
  const std::string text = ObjectToString(query.get(), kJsonWriteOptions);

  EXPECT_NE(text.find(R"("fields":[{"table":"t","name":"Name"},{"table":"t","name":"Name","alias":"name"}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("where":[{"table":"t","field":"A","value":1},{"bind":"and","table":"t","field":"B","condition":")" +
                      ConditionOperatorToSerializationString(coGreaterThan) + R"(","value":2}])"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("__"), std::string::npos) << text;
}

TEST_F(QueryParts, SerializedQueryReadsBackIntoFreshParts) {
  Ref<FakeQuery> source = New<FakeQuery>();
  {
    TQuerySelectField* field = source->FieldsList()->Add();
    field->SetTable("o");
    field->SetName("Total");
    field->SetAlias("t");
    field->SetAggregate("sum");
    source->FromsList()->Add("Orders", "o", "");
    source->FromsList()->Add("Customers", "c", "inner join")->JoinOn("c.ID", "o.Customer", "")->And("c.X", "o.X");
    source->TablesList()->Add("Orders", "o")->AddValue("State", "open", false);
    source->OrderByList()->OrderBy("o.Total", "desc");
    source->GroupByList()->GroupBy("o.Kind");
    source->HavingRoot()->Having("o.Total", coGreaterThan, 100, {});

    // Made without an owner and with security off, both unlike what reading will create:
    // NewSubQuery passes the target as owner and its security, which is on. Only the text can
    // therefore bring the false back.
    Ref<FakeQuery> sub = New<FakeQuery>(nullptr, false);
    sub->WhereRoot()->Where("i.Order", coEqual, "o.ID", {Flag::Field});
    source->WhereRoot()
        ->Where("o.State", coEqual, "open", {Flag::CaseInsensitive})
        ->And()
        ->OpenBracket()
        ->Where("o.A", coLessThan, 1, {})
        ->Or()
        ->WhereExists(Ref<IQuery>(sub.get()));
  }
  const std::string text = ObjectToString(source.get(), kJsonWriteOptions);
  // The source goes away before anything is read, so the target cannot share parts with it and the
  // final count of live queries is not disturbed.
  source.Reset();
  // The where root is a bare array, every other node an object with items.
  EXPECT_NE(text.find(R"("where":[{)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("having":{"items":[{)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"items":[{"table":"o","field":"A")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("hasExists":true,"exists":{"where":[{)"), std::string::npos) << text;

  Ref<FakeQuery> target = New<FakeQuery>();
  StringToObject(text, target.get(), kJsonReadOptions);
  // Writing the restored query must give the same text again, which compares every written member
  // and its order at once. The checks that follow make sure that the content also arrived in the
  // right parts.
  EXPECT_EQ(ObjectToString(target.get(), kJsonWriteOptions), text);

  Ref<IQueryReader> reader = target;
  Ref<IQuerySelectFieldReader> field = reader->Fields()->ByIndex(0);
  EXPECT_EQ(field->Table() + "|" + field->Name() + "|" + field->Alias() + "|" + field->Aggregate(), "o|Total|t|sum");
  ASSERT_EQ(reader->From()->Count(), 2);
  EXPECT_EQ(reader->From()->ByIndex(1)->JoinType(), "inner join");
  EXPECT_EQ(reader->From()->ByIndex(1)->Join()->Get(1)->Bind(), "and");
  EXPECT_EQ(reader->Tables()->ByIndex(0)->Values()->ByName("state")->Value().AsString(), "open");
  EXPECT_EQ(reader->OrderBy()->ByIndex(0)->Sort(), "desc");
  EXPECT_EQ(reader->GroupBy()->ByIndex(0)->Field(), "o.Kind");
  ASSERT_EQ(reader->Having()->Count(), 1);
  EXPECT_EQ(reader->Having()->ByIndex(0)->Condition(), coGreaterThan);

  Ref<IWhereReader> where = reader->Where();
  ASSERT_EQ(where->Count(), 2);
  EXPECT_TRUE(where->ByIndex(0)->IsValueCaseInsensitive());
  Ref<IWhereReader> bracket = where->ByIndex(1);
  EXPECT_EQ(bracket->Bind(), "and");
  ASSERT_EQ(bracket->Count(), 2);
  EXPECT_EQ(bracket->ByIndex(0)->Condition(), coLessThan);

  // The where-exists node owns a new sub-query that points back to the
  // query it was read into; its own security flag travels with it.
  auto* exists = dynamic_cast<TQueryWhere*>(bracket->ByIndex(1).get());
  // The pointer is not counted. It stays valid because the target's tree keeps the node, and the
  // test stops here if the node has another type.
  ASSERT_NE(exists, nullptr);
  EXPECT_EQ(exists->Bind(), "or");
  EXPECT_TRUE(exists->IsExistsOwner());
  Ref<IQueryReader> subReader = exists->Exists();
  ASSERT_TRUE(subReader);
  auto* sub = dynamic_cast<FakeQuery*>(subReader.get());
  ASSERT_NE(sub, nullptr);
  // Both sides must be pointers to the same base class for the comparison. The owner is the target
  // because reading creates the sub-query through NewSubQuery on it.
  EXPECT_EQ(sub->OwningQuery(), static_cast<IQueryPartsOwner*>(target.get()));
  EXPECT_FALSE(sub->Security());
  ASSERT_EQ(subReader->Where()->Count(), 1);
  EXPECT_TRUE(subReader->Where()->ByIndex(0)->IsValueFieldName());
  EXPECT_EQ(subReader->Where()->ByIndex(0)->Value().AsString(), "o.ID");

  // Reading "hasExists" false drops the sub-query again.
  subReader.Reset();
  // The local reference to the sub-query had to be released first. Otherwise it would keep the
  // sub-query alive after the node lets go, and two queries would be counted below instead of the
  // target alone.
  exists->SetHasExists(false);
  EXPECT_FALSE(exists->Exists());
  EXPECT_EQ(FakeQuery::Alive, 1);
}

}  // namespace
}  // namespace kz
