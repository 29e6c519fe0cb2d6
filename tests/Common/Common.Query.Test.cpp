/*
 * These GoogleTest cases build queries through chained calls and then inspect the lists the calls
 * leave behind: conditions, joins, ordering, select fields, target tables and the serialized text.
 * Small helpers flatten those trees and lists into strings, so that one comparison covers content,
 * order and binds together. Tests that only build use the base query class, whose terminal methods
 * raise, while tests that run a query use a fake subclass that records which terminal was reached.
 * Refusals are checked twice over: by the message raised, and by the lists and positions being
 * unchanged afterwards. The data-class tests share a fixture with a two-level class chain, and the
 * last group writes a query to text and reads it back.
 */
#include "Common.Query.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common.Parameters.h"
#include "Common.Sorting.h"
#include "../Support/FakeDataClass.h"
#include "../Support/FakeStorageQuery.h"
#include "../Support/QueryTestSupport.h"

namespace kz {
namespace {

using kz::testing::Message;

using enum TConditionOperator;
using Flag = TConditionValue::Flag;
using kz::testing::FakeDataClass;
using kz::testing::FakeStorage;
using kz::testing::FakeStorageQuery;
using kz::testing::NewFakeSession;

// Compared as a whole string with the raised message, so a change of wording in the query code has
// to be made here as well.
constexpr const char* kExecutedOnce =
    "A Query object can be executed only once. To execute it again you need to create a new Query";

// Use this one when the test has to get through a run: the terminals of the fake return normally
// and note their name in fReached. The storage list is empty, so nothing here depends on a
// storage.
Ref<FakeStorageQuery> TableQuery(std::string_view table = "ORDERS", std::string_view alias = "") {
  return New<FakeStorageQuery>(NewFakeSession(), std::vector<Ref<IStorage>>{}, table, alias, true);
}

// Suits tests that only build. A run such as Select still prepares its lists but then raises in
// the terminal, because the base class does not implement it.
Ref<TQuery> BaseTableQuery(std::string_view table = "ORDERS") {
  return New<TQuery>(NewFakeSession(), std::vector<Ref<IStorage>>{}, table, "", true);
}

// "bind table.field" of each child of a where node, in order.
std::vector<std::string> Children(IWhereReader& node) {
  // The walk covers one level only. A bracket shows up as its child count, for example "or (2)",
  // and a test that cares about its content calls this again on that child.
  std::vector<std::string> texts;
  for (int32_t i = 0; i < node.Count(); ++i) {
    Ref<IWhereReader> child = node.ByIndex(i);
    // The separating space is added even when the bind is empty, so a first condition reads " A"
    // with a leading space. The expected strings depend on that.
    std::string text = child->Bind() + " ";
    if (!child->Table().empty()) text += child->Table() + ".";
    // Exists is tested before the field name because a node without a field would otherwise be
    // printed as a bracket with a count.
    if (child->Exists())
      text += "EXISTS";
    else
      text += child->Field().empty() ? "(" + std::to_string(child->Count()) + ")" : child->Field();
    texts.push_back(std::move(text));
  }
  return texts;
}

// "bind left=right" of each join predicate of a FROM entry.
std::vector<std::string> Predicates(IQueryFromReader& from) {
  std::vector<std::string> texts;
  // The loop condition tests this reference before using it, so an entry that returns null gives
  // an empty list instead of a null dereference.
  Ref<IQueryFromJoinOnReader> join = from.Join();
  for (int32_t i = 0; join && i < join->Count(); ++i) {
    Ref<IQueryFromJoinOnPredicateReader> predicate = join->Get(i);
    texts.push_back(predicate->Bind() + " " + predicate->Left() + "=" + predicate->Right());
  }
  return texts;
}

// "table alias" of each target table.
std::vector<std::string> Targets(IQueryTablesReader& tables) {
  // A table without an alias keeps the trailing space, so table V reads "V " in the expected
  // lists.
  std::vector<std::string> texts;
  for (int32_t i = 0; i < tables.Count(); ++i)
    texts.push_back(tables.ByIndex(i)->Table() + " " + tables.ByIndex(i)->Alias());
  return texts;
}

// ---------------------------------------------------------------------------
// Conditions

TEST(QueryWhere, SecondConditionNeedsAConnectiveWhichStaysInForce) {
  // The first condition needs no connective, but the second one raises until And, Or or a similar
  // call has been made.
  Ref<TQuery> query = BaseTableQuery();
  query->Where("A", coEqual, 1, {});
  EXPECT_EQ(Message([&] { query->Where("B", coEqual, 2, {}); }),
            "Query.where() is missing a bind and/or/andNot/orNot");
  EXPECT_EQ(query->WhereRoot()->Count(), 1) << "a refused condition is not added";

  // And is called once and serves both B and C: the chosen connective is not used up by the
  // condition that follows it.
  query->And()->Where("B", coEqual, 2, {})->Where("C", coEqual, 3, {});
  EXPECT_EQ(Children(*query->WhereRoot()), (std::vector<std::string>{" A", "and B", "and C"}));
}

TEST(QueryWhere, EachConnectiveWithConditionSetsItsBind) {
  const struct {
    // The connectives are overloaded: one form takes no arguments, the other takes a condition.
    // This pointer type selects the form with a condition when the table below is initialised.
    Ref<IQuery> (IQuery::*add)(std::string_view, TConditionOperator, const Variant&, IQuery::Flags);
    const char* bind;
  } cases[] = {
      {&IQuery::And, "and"}, {&IQuery::AndNot, "and not"}, {&IQuery::Or, "or"}, {&IQuery::OrNot, "or not"}};
  for (const auto& c : cases) {
    Ref<TQuery> query = BaseTableQuery();
    // A condition must already be there, so that the bind under test joins two conditions rather
    // than standing on the first.
    query->Where("A", coEqual, 1, {});
    (static_cast<IQuery&>(*query).*c.add)("B", coEqual, 2, {});
    EXPECT_EQ(Children(*query->WhereRoot()), (std::vector<std::string>{" A", std::string(c.bind) + " B"}))
        << c.bind;
  }
}

TEST(QueryWhere, NotAloneIsAConnectiveButNotWithAConditionOnlyComesFirst) {
  Ref<TQuery> query = BaseTableQuery();
  query->Where("A", coEqual, 1, {});
  EXPECT_EQ(Message([&] { query->Not("B", coEqual, 2, {}); }), "Query.not can be only used for the first condition");
  EXPECT_EQ(query->WhereRoot()->Count(), 1);
  // Not without arguments only sets the connective, so it is accepted after A. It stays in force
  // for C and also for the bracket opened next, which is why the root ends as " A", "not C", "not
  // (1)".
  query->Not()->Where("C", coEqual, 3, {});
  // First in a bracket, Not with a condition is accepted.
  query->OpenBracket()->Not("D", coEqual, 4, {});
  ASSERT_EQ(Children(*query->WhereRoot()), (std::vector<std::string>{" A", "not C", "not (1)"}));
  // D is the first condition inside its bracket. That is what makes Not with a condition legal
  // here, although the same call was refused at the root after A.
  EXPECT_EQ(Children(*query->WhereRoot()->Item(2)), std::vector<std::string>{"not D"});
}

TEST(QueryWhere, BracketsNeedAConnectiveAfterAConditionAndCarryIt) {
  Ref<TQuery> query = BaseTableQuery();
  // Opening a bracket moves the build position into it, so A lands inside the bracket and the root
  // holds one child.
  query->OpenBracket()->Where("A", coEqual, 1, {});
  // Inside the bracket A is already present, so both forms of OpenBracket are refused for lack of
  // a connective, just as a plain condition would be.
  EXPECT_EQ(Message([&] { query->OpenBracket(); }), "Query.openBracket is missing a bind and/or/andNot/orNot");
  EXPECT_EQ(Message([&] { query->OpenBracket("B", coEqual, 2, {}); }),
            "Query.openBracket is missing a bind and/or/andNot/orNot");
  // The "or" goes to the new bracket, not to B. B is first inside that bracket and therefore has
  // an empty bind, and the And after it applies to C.
  query->Or()->OpenBracket("B", coEqual, 2, {})->And()->Where("C", coEqual, 3, {});
  query->CloseBracket()->CloseBracket();

  // The expected tree is a root holding one bracket, which holds A and an inner bracket, which
  // holds B and C. The two CloseBracket calls above bring the position back to the root.
  TQueryWhere& root = *query->WhereRoot();
  ASSERT_EQ(Children(root), (std::vector<std::string>{" (2)"}));
  TQueryWhere& outer = *root.Item(0);
  ASSERT_EQ(Children(outer), (std::vector<std::string>{" A", "or (2)"}));
  EXPECT_EQ(Children(*outer.Item(1)), (std::vector<std::string>{" B", "and C"}));

  // The position is at the root again, so there is no open bracket left to leave and a third close
  // raises.
  EXPECT_EQ(Message([&] { query->CloseBracket(); }),
            "To Query.closeBracket in QueryWhere, you must call openBracket first");
  EXPECT_EQ(query->CurrentWhere(), query->WhereRoot()) << "a refused CloseBracket keeps the position";
}

TEST(QueryWhere, HavingConditionsGoToTheHavingRootWithoutBind) {
  Ref<TQuery> query = BaseTableQuery();
  // The Or is left pending on purpose. If Having shared the connective with Where, COUNT would
  // come out as "or COUNT" instead of " COUNT".
  query->Where("A", coEqual, 1, {})->Or();
  query->Having("COUNT", coGreaterThan, 1, {})->Having("SUM", coLessThan, 9, {});
  EXPECT_EQ(Children(*query->HavingRoot()), (std::vector<std::string>{" COUNT", " SUM"}));
  EXPECT_EQ(query->WhereRoot()->Count(), 1);
}

TEST(QueryWhere, WhereExistsNeedsNoConnectiveAndRefusesAnEmptyQuery) {
  Ref<TQuery> query = BaseTableQuery();
  query->Where("A", coEqual, 1, {});
  // No And or Or is called after A, yet the EXISTS node is accepted. A plain Where at the same
  // point would raise.
  query->WhereExists(Ref<IQuery>(BaseTableQuery("ITEMS").get()));
  ASSERT_EQ(query->WhereRoot()->Count(), 2);
  EXPECT_TRUE(query->WhereRoot()->ByIndex(1)->Exists());
  // Message gives back "(nothing raised)" when the call goes through, so this form asserts that
  // something is raised without fixing the wording.
  EXPECT_NE(Message([&] { query->WhereExists(nullptr); }), "(nothing raised)");
  EXPECT_EQ(query->WhereRoot()->Count(), 2);
}

// ---------------------------------------------------------------------------
// Joins

TEST(QueryJoin, OnBeforeAnyJoinRaisesEvenWithARootTable) {
  Ref<TQuery> query = BaseTableQuery();
  // The root table already fills entry 0 of the FROM list, so this shows that On looks for an
  // entry made by a join and not just for any entry.
  EXPECT_EQ(Message([&] { query->On("ORDERS.A", "ORDERS.B"); }), "Query.on() can be called only after join(...)");
  EXPECT_EQ(Predicates(*query->FromsList()->Get(0)), std::vector<std::string>{});
}

TEST(QueryJoin, PredicatesAttachToTheEntryJustJoined) {
  Ref<TQuery> query = BaseTableQuery();
  query->Join("A", "", "inner join")->On("A.ID", "ORDERS.A")->AndOn("A.X", "ORDERS.X");
  // The second join moves the target for predicates on, so OrNotOn goes to entry 2. It keeps its
  // "or not" although it is the first predicate there.
  query->Join("B", "b", "left outer join")->OrNotOn("b.ID", "A.B");
  // Entry 0 is the root table ORDERS, so the joined tables sit at indexes 1 and 2.
  ASSERT_EQ(query->FromsList()->Count(), 3);
  EXPECT_TRUE(query->HasJoins());
  EXPECT_EQ(Predicates(*query->FromsList()->Get(1)), (std::vector<std::string>{" A.ID=ORDERS.A", "and A.X=ORDERS.X"}));
  EXPECT_EQ(Predicates(*query->FromsList()->Get(2)), (std::vector<std::string>{"or not b.ID=A.B"}));
}

TEST(QueryJoin, EveryNamedOnUsesItsBind) {
  const struct {
    Ref<IQuery> (IQuery::*on)(std::string_view, std::string_view);
    const char* bind;
  } cases[] = {{&IQuery::On, ""},        {&IQuery::NotOn, "not"}, {&IQuery::AndOn, "and"},
               {&IQuery::AndNotOn, "and not"}, {&IQuery::OrOn, "or"},   {&IQuery::OrNotOn, "or not"}};
  for (const auto& c : cases) {
    Ref<TQuery> query = BaseTableQuery();
    query->Join("A", "", "inner join");
    (static_cast<IQuery&>(*query).*c.on)("A.ID", "ORDERS.A");
    // Each case adds a single predicate to a fresh join, and its bind is stored as given even with
    // nothing before it: AndOn yields "and A.ID=ORDERS.A". On itself leaves the bind empty, hence
    // the leading space.
    EXPECT_EQ(Predicates(*query->FromsList()->Get(1)), std::vector<std::string>{std::string(c.bind) + " A.ID=ORDERS.A"})
        << c.bind;
  }
}

TEST(QueryJoin, AConditionEndsThePredicateListButTheNextOnReturnsToTheEntry) {
  Ref<TQuery> query = BaseTableQuery();
  query->Join("A", "", "inner join")->On("A.ID", "ORDERS.A");
  // The condition moves building away from the join. AndOn has to find its way back to entry 1
  // without a new Join call, and it must append to the list there rather than start a new one.
  query->Where("ORDERS.X", coEqual, 1, {});
  query->AndOn("A.Y", "ORDERS.Y");
  EXPECT_EQ(Predicates(*query->FromsList()->Get(1)), (std::vector<std::string>{" A.ID=ORDERS.A", "and A.Y=ORDERS.Y"}));
}

TEST(QueryJoin, QualifiedOperandsMustNameAFromEntry) {
  Ref<TQuery> query = BaseTableQuery();
  query->Join("CUSTOMERS", "c", "inner join");
  // In the first case neither x nor y names an entry, and the message names x.ID, which fixes the
  // order of checking. In the second, c is a known alias, so the complaint moves on to y.A.
  const struct {
    const char* left;
    const char* right;
    const char* want;
  } refused[] = {
      {"x.ID", "y.A", "Query.on() field x.ID not found in any of joined classes"},  // the left one first
      {"c.ID", "y.A", "Query.on() field y.A not found in any of joined classes"},
  };
  for (const auto& c : refused) EXPECT_EQ(Message([&] { query->On(c.left, c.right); }), c.want) << c.left;
  EXPECT_EQ(query->FromsList()->Get(1)->JoinOnList()->Count(), 0) << "a refused On adds nothing";

  // Names are found by alias or table ignoring case; an operand without
  // qualifier is not checked, nor is one operand alone.
  query->On("C.ID", "orders.CUSTOMER")->AndOn("ID", "nowhere.X")->AndOn("c.KIND", "'A'");
  // The three accepted calls differ in why they pass. C and orders match alias c and table ORDERS
  // despite the case; ID has no qualifier, which leaves nowhere.X unchecked; and the quoted 'A'
  // has no qualifier either.
  EXPECT_EQ(query->FromsList()->Get(1)->JoinOnList()->Count(), 3);
}

TEST(QueryJoin, JoiningAClassAddsItsChainAndRefusesAMemoryLevelWithoutChange) {
  Ref<FakeDataClass> document = New<FakeDataClass>("Document");
  // Passing document makes it the base of Invoice, so joining Invoice brings in one FROM entry per
  // level.
  Ref<FakeDataClass> invoice = New<FakeDataClass>("Invoice", Ref<IDataClass>(document.get()));
  Ref<TQuery> query = BaseTableQuery();
  query->Join(Ref<IDataClass>(invoice.get()), "I", "left outer join")->On("I_Invoice.ORDER_ID", "ORDERS.ID");
  // One root table plus the two levels Document and Invoice makes three entries. The current entry
  // is the last one, Invoice, so the On that followed the join attached there.
  ASSERT_EQ(query->FromsList()->Count(), 3);
  EXPECT_EQ(query->CurrentFrom(), query->FromsList()->Get(2));
  EXPECT_EQ(query->FromsList()->Get(1)->JoinType(), "left outer join");
  // Only the last predicate is compared, so the test does not fix what the entry may have held
  // before the caller's On.
  EXPECT_EQ(Predicates(*query->FromsList()->Get(2)).back(), " I_Invoice.ORDER_ID=ORDERS.ID");
  // The class is recorded once, under the alias the caller gave, however many levels its chain
  // adds to the FROM list.
  ASSERT_EQ(query->DataClasses().size(), 1u);
  EXPECT_EQ(query->DataClassAliases(), std::vector<std::string>{"I"});
  EXPECT_EQ(query->RootDataClass().get(), static_cast<IDataClass*>(invoice.get()));

  Ref<FakeDataClass> memoryBase = New<FakeDataClass>("Cache");
  // The flag is set on the base and not on the joined class, so the refusal has to come from
  // looking along the chain. It must also come before the first entry is added, which the
  // unchanged counts and position below confirm.
  memoryBase->fMemory = true;
  Ref<FakeDataClass> derived = New<FakeDataClass>("Derived", Ref<IDataClass>(memoryBase.get()));
  EXPECT_NE(Message([&] { query->Join(Ref<IDataClass>(derived.get()), "", "inner join"); }), "(nothing raised)");
  EXPECT_EQ(query->FromsList()->Count(), 3);
  EXPECT_EQ(query->DataClasses().size(), 1u);
  EXPECT_EQ(query->CurrentFrom(), query->FromsList()->Get(2));
}

// ---------------------------------------------------------------------------
// Ordering, grouping, paging, select list

TEST(QueryOrderBy, SortDescriptionIsCheckedWholeBeforeAnythingIsAdded) {
  Ref<TQuery> query = BaseTableQuery();
  // This entry is the baseline: the count must still be 1 after both refusals below.
  query->OrderBy("ORDERS.ID", "asc");

  Ref<TSorting> refused = New<TSorting>();
  // A valid item comes first on purpose. Code that added items while checking them would leave
  // NAME behind when the sort of the second item is refused, and the count would be 2 instead of
  // 1.
  refused->Add("NAME", "asc");
  refused->Add("DATE", "desc; delete");
  EXPECT_NE(Message([&] { query->OrderBy(Ref<ISorting>(refused.get())); }), "(nothing raised)");
  Ref<TSorting> badField = New<TSorting>();
  badField->Add("NAME", "");
  // Here the sort is valid and the field name is not, so field names have to pass a check of their
  // own.
  badField->Add("ID) OR (1=1", "desc");
  EXPECT_EQ(Message([&] { query->OrderBy(Ref<ISorting>(badField.get())); }), "Invalid field name \"ID) OR (1=1\".");
  EXPECT_EQ(query->OrderByList()->Count(), 1);

  // A null sort description is accepted and adds nothing. The final count of 3 comes from the one
  // earlier entry plus the two items below.
  query->OrderBy(Ref<ISorting>());
  Ref<TSorting> sorting = New<TSorting>();
  sorting->Add("Customers", "c.NAME", "DESC");
  sorting->Add("DATE", "");
  query->OrderBy(Ref<ISorting>(sorting.get()));
  TQueryOrderBy& order = *query->OrderByList();
  ASSERT_EQ(order.Count(), 3);
  const struct {
    const char* field;
    const char* sort;
    // Entries that come from a sort description are marked as client input, while one added
    // directly by field and sort text is not.
    bool client;
  } want[] = {{"ORDERS.ID", "asc", false}, {"c.NAME", "DESC", true}, {"DATE", "", true}};
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(order.Item(i)->Field(), want[i].field) << i;
    EXPECT_EQ(order.Item(i)->Sort(), want[i].sort) << i;
    EXPECT_EQ(order.Item(i)->IsClientInput(), want[i].client) << i;
  }
}

TEST(QuerySelectList, TextsAndRecordsBecomeSelectFieldsInOrder) {
  Ref<TQuery> query = BaseTableQuery();
  query->GroupBy("ORDERS.KIND")->Limit(-5)->Offset(7);
  // The text form is taken apart: "o.NAME AS N" gives table o, name NAME and alias N, while plain
  // "KIND" leaves table and alias empty.
  query->PrepareSelect({"o.NAME AS N", "KIND"});
  // The record form supplies its parts separately and appends after the two texts. The fourth
  // member, "TOTAL", is the one that comes back as the alias.
  query->PrepareSelect(std::vector<TQuerySelect>{{nullptr, "o", "AMOUNT", "TOTAL", "total", "sum"}});
  const struct {
    const char* table;
    const char* name;
    const char* alias;
    const char* aggregate;
  } want[] = {{"o", "NAME", "N", ""}, {"", "KIND", "", ""}, {"o", "AMOUNT", "TOTAL", "sum"}};
  Ref<IQuerySelectFieldsReader> fields = query->Fields();
  ASSERT_EQ(fields->Count(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    Ref<IQuerySelectFieldReader> field = fields->ByIndex(i);
    EXPECT_EQ(field->Table(), want[i].table) << i;
    EXPECT_EQ(field->Name(), want[i].name) << i;
    EXPECT_EQ(field->Alias(), want[i].alias) << i;
    EXPECT_EQ(field->Aggregate(), want[i].aggregate) << i;
  }
  EXPECT_EQ(query->GroupBy()->ByIndex(0)->Field(), "ORDERS.KIND");
  // Stored as given: limits are the reader's business.
  EXPECT_EQ(query->GetLimit(), -5);
  EXPECT_EQ(query->GetOffset(), 7);
}

// ---------------------------------------------------------------------------
// Runs

class TSomeStorageQuery final : public TQuery {
 public:
  using TQuery::TQuery;
};

TEST(QueryRun, BaseTerminalsRaiseNamingTheConcreteClass) {
  Ref<TQuery> base = BaseTableQuery();
  // The subclass overrides nothing, so the base terminals run on an object of another dynamic
  // type. The message keeps the prefix "TQuery." and names the concrete class only at its end.
  Ref<TQuery> derived = New<TSomeStorageQuery>(NewFakeSession(), std::vector<Ref<IStorage>>{}, "T", "", true);
  const struct {
    const char* name;
    std::function<void(TQuery&)> run;
  } cases[] = {
      {"ReadSQLs", [](TQuery& q) { q.ReadSQLs(); }},     {"ReadData", [](TQuery& q) { q.ReadData(); }},
      {"ReadDataMany", [](TQuery& q) { q.ReadDataMany(); }}, {"UpdateData", [](TQuery& q) { q.UpdateData(); }},
      {"InsertData", [](TQuery& q) { q.InsertData(); }},   {"DeleteData", [](TQuery& q) { q.DeleteData(); }},
      {"Exists", [](TQuery& q) { q.Exists(); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message([&] { c.run(*base); }), std::string("TQuery.") + c.name + " is not implemented in TQuery");
    EXPECT_EQ(Message([&] { c.run(*derived); }),
              std::string("TQuery.") + c.name + " is not implemented in TSomeStorageQuery");
  }
}

TEST(QueryRun, SelectWhoseTerminalRaisedMayRunAgain) {
  Ref<TQuery> query = BaseTableQuery();
  // The run is marked as executed only once the terminal returns, so a raise leaves the query open
  // for another attempt. Preparation is not undone, though: two attempts with one field each leave
  // two select fields.
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(Message([&] { query->Select({"ID"}); }), "TQuery.ReadDataMany is not implemented in TQuery") << run;
  EXPECT_FALSE(query->IsExecuted());
  EXPECT_EQ(query->FieldsList()->Count(), 2) << "each run appended its select list";
}

TEST(QueryRun, EveryRunCountsOnceAndASecondRaises) {
  const struct {
    const char* name;
    const char* reached;
    std::function<void(IQuery&)> run;
  } cases[] = {
      {"Select", "ReadDataMany", [](IQuery& q) { q.Select({"ID"}); }},
      {"SelectDistinct", "ReadDataMany", [](IQuery& q) { q.SelectDistinct({"ID"}); }},
      {"Select records", "ReadDataMany", [](IQuery& q) { q.Select(std::vector<TQuerySelect>{}); }},
      {"Insert", "InsertData", [](IQuery& q) { q.Insert(std::vector<TParameterRec>{{"NAME", "x"}}); }},
      {"Insert list", "InsertData", [](IQuery& q) { q.Insert(Ref<IParameters>(New<TParameters>().get())); }},
      {"Update", "UpdateData", [](IQuery& q) { q.Update(std::vector<TParameterRec>{{"NAME", "x"}}); }},
      {"Update list", "UpdateData", [](IQuery& q) { q.Update(Ref<IParameters>(New<TParameters>().get())); }},
      {"Delete", "DeleteData", [](IQuery& q) { q.Delete(); }},
  };
  for (const auto& c : cases) {
    // A run uses its query up, so each case starts with a new one.
    Ref<FakeStorageQuery> query = TableQuery();
    c.run(*query);
    EXPECT_TRUE(query->IsExecuted()) << c.name;
    EXPECT_EQ(query->fReached, std::vector<std::string>{c.reached}) << c.name;
    // A second run of any kind is refused before it changes anything.
    const int32_t targets = query->TablesList()->Count();
    // The inner loop tries each kind of run, including the one just done, on the same executed
    // query. The terminal count and the number of target tables then show that the refusal came
    // before any preparation.
    for (const auto& again : cases) EXPECT_EQ(Message([&] { again.run(*query); }), kExecutedOnce) << c.name;
    EXPECT_EQ(query->fReached.size(), 1u) << c.name;
    EXPECT_EQ(query->TablesList()->Count(), targets) << c.name;
    // The flag must reflect the first run only. After a Delete, the refused SelectDistinct must
    // not switch it on, and after a SelectDistinct, the refused Select must not switch it off.
    EXPECT_EQ(query->Distinct(), std::string(c.name) == "SelectDistinct") << c.name;
  }
}

TEST(QueryRun, SelectPreparesItsListAndAnswersWhatTheTerminalRead) {
  Ref<FakeStorageQuery> query = TableQuery();
  // Two null entries are enough, since only the size of the answer is compared.
  query->fAnswer = {nullptr, nullptr};
  EXPECT_EQ(query->Select({"ORDERS.ID", "NAME AS N"}).size(), 2u);
  ASSERT_EQ(query->FieldsList()->Count(), 2);
  EXPECT_EQ(query->FieldsList()->Get(1)->Alias(), "N");
  EXPECT_FALSE(query->Distinct());
}

TEST(QueryRun, DeleteTargetsTheFromEntriesLastFirstOnce) {
  Ref<FakeStorageQuery> query = TableQuery("T");
  // The FROM list is T, U, T, V. Read from the end it gives V, T, U, and the root T is skipped
  // because table T without an alias is already a target.
  query->Join("U", "u", "inner join")->Join("T", "", "left join")->Join("V", "", "inner join");
  query->Delete();
  EXPECT_EQ(Targets(*query->Tables()), (std::vector<std::string>{"V ", "T ", "U u"}));
  EXPECT_EQ(query->fReached, std::vector<std::string>{"DeleteData"});
}

TEST(QueryRun, PlainTableInsertTargetsTheCurrentEntry) {
  Ref<FakeStorageQuery> query = TableQuery("T", "t");
  Ref<TParameters> params = New<TParameters>();
  params->Add("NAME", "n");
  params->Add("AMOUNT", 5);
  // The table query has no joins, so the current entry is the root, and its alias t is carried
  // over to the target. The parameters become that target's values in the order they were added.
  query->Insert(Ref<IParameters>(params.get()));
  ASSERT_EQ(Targets(*query->Tables()), std::vector<std::string>{"T t"});
  Ref<IQueryValuesReader> values = query->Tables()->ByIndex(0)->Values();
  ASSERT_EQ(values->Count(), 2);
  EXPECT_EQ(values->ByIndex(0)->Name(), "NAME");
  EXPECT_EQ(values->ByIndex(1)->Value().AsInteger(), 5);
}

// ---------------------------------------------------------------------------
// Data-class queries

class QueryDataClass : public ::testing::Test {
 protected:
  // Each level gets stored fields and one calculated field, so tests can tell the two kinds apart
  // and see which level a field belongs to. GoogleTest makes a new fixture object for each test,
  // so flags and storages set on these classes do not carry over.
  void SetUp() override {
    document = New<FakeDataClass>("Document");
    document->Field("ID", FakeDataClass::DataType::dtFixString, 32);
    document->Field("NAME");
    document->Calculated("DISPLAY");
    invoice = New<FakeDataClass>("Invoice", Ref<IDataClass>(document.get()));
    invoice->Field("AMOUNT", FakeDataClass::DataType::dtInteger);
    invoice->Calculated("TOTAL");
  }

  // Goes through the constructor that takes a data class, which fills the FROM list from the class
  // chain instead of from a table name.
  Ref<FakeStorageQuery> ClassQuery(const Ref<FakeDataClass>& dataClass, std::string_view alias = "") {
    return New<FakeStorageQuery>(NewFakeSession(), std::vector<Ref<IStorage>>{}, Ref<IDataClass>(dataClass.get()),
                                 alias, true);
  }

  // The base level of invoice, which was created with a reference to it.
  Ref<FakeDataClass> document;
  Ref<FakeDataClass> invoice;
};

TEST_F(QueryDataClass, SQLsNeedsADataClass) {
  Ref<FakeStorageQuery> query = TableQuery();
  // A table query has no class to take fields from, so the call raises before it reaches the
  // terminal.
  EXPECT_EQ(Message([&] { query->SQLs(); }), "Query.SQLs can be called only on data class Query");
  EXPECT_TRUE(query->fReached.empty());
  EXPECT_FALSE(query->RootDataClass());
}

TEST_F(QueryDataClass, SQLsSelectsEveryStoredFieldBaseFirstAndTargetsEveryLevel) {
  Ref<FakeStorageQuery> query = ClassQuery(invoice);
  // Selected beforehand in lower case, to show that SQLs recognises Document.NAME as already
  // present and does not add it a second time.
  query->PrepareSelect({"document.name"});
  query->SQLs();
  EXPECT_EQ(query->fReached, std::vector<std::string>{"ReadSQLs"});
  EXPECT_FALSE(query->IsExecuted()) << "SQLs is not a run";

  std::vector<std::string> selected;
  for (int32_t i = 0; i < query->FieldsList()->Count(); ++i)
    selected.push_back(query->FieldsList()->Get(i)->Table() + "." + query->FieldsList()->Get(i)->Name());
  // The caller's own field stays first and keeps its spelling. The missing stored fields follow,
  // base level before derived, and the calculated DISPLAY and TOTAL are left out.
  EXPECT_EQ(selected, (std::vector<std::string>{"document.name", "Document.ID", "Invoice.AMOUNT"}));

  ASSERT_EQ(Targets(*query->Tables()), (std::vector<std::string>{"Document ", "Invoice "}));
  // The values per target leave out the calculated fields and also ID, so Document gets NAME alone
  // and Invoice gets AMOUNT.
  const struct {
    int32_t table;
    std::vector<std::string> names;
  } want[] = {{0, {"NAME"}}, {1, {"AMOUNT"}}};
  for (const auto& w : want) {
    TQueryValues& values = *query->TablesList()->Item(w.table)->ValuesList();
    std::vector<std::string> names;
    for (int32_t i = 0; i < values.Count(); ++i) {
      names.push_back(values.Get(i)->Name());
      // The values only name the columns; no data has been supplied, so they stay empty.
      EXPECT_TRUE(values.Get(i)->Value().IsEmpty()) << values.Get(i)->Name();
    }
    EXPECT_EQ(names, w.names) << w.table;
  }

  // Asked again, nothing is added twice.
  query->SQLs();
  // Calling SQLs twice is allowed because it does not mark the query as executed. The second call
  // must find its fields and values in place, so the counts stay at 3 and 1.
  EXPECT_EQ(query->FieldsList()->Count(), 3);
  EXPECT_EQ(query->TablesList()->Item(0)->ValuesList()->Count(), 1);
}

TEST_F(QueryDataClass, ConstructorsBindTheClassOrRefuseIt) {
  Ref<FakeStorageQuery> query = ClassQuery(invoice, "I");
  // Two entries for the two levels, with the most derived one current. The alias is kept once for
  // the class, not once per level.
  ASSERT_EQ(query->FromsList()->Count(), 2);
  EXPECT_EQ(query->CurrentFrom(), query->FromsList()->Get(1));
  EXPECT_EQ(query->DataClassAliases(), std::vector<std::string>{"I"});
  EXPECT_FALSE(query->HasJoins()) << "the class chain is not a join of the caller's";

  Ref<FakeDataClass> memory = New<FakeDataClass>("Cache");
  memory->fMemory = true;
  // The refusal comes from the constructor itself, so no query object results.
  EXPECT_EQ(Message([&] { ClassQuery(memory); }),
            "Cache (Cache) is a memory data class. Query methods do not support memory data classes.");

  Ref<FakeDataClass> custom = New<FakeDataClass>("Report");
  custom->fCustom = true;
  custom->fSecurity = true;
  custom->GetDefinition()->GetSQL()->SetSelect("select 1");
  custom->GetDefinition()->GetSQL()->SetInsert({"insert 1", "insert 2"});
  Ref<FakeStorageQuery> customQuery = ClassQuery(custom);
  // A custom class brings its own SQL texts, which the query takes over from the class definition.
  // No FROM entries are built from the chain in that case.
  EXPECT_EQ(customQuery->FromsList()->Count(), 0);
  EXPECT_EQ(customQuery->Sql().GetSelect(), "select 1");
  EXPECT_EQ(customQuery->Sql().GetInsert(), (TArrayString{"insert 1", "insert 2"}));
}

TEST_F(QueryDataClass, ArchiveConstructorRunsOnPrimaryThenArchives) {
  Ref<IStorage> primary(New<FakeStorage>("primary").get());
  Ref<IStorage> archive1(New<FakeStorage>("a1").get());
  Ref<IStorage> archive2(New<FakeStorage>("a2").get());
  invoice->fArchives->fItems = {archive1, archive2};
  // Builds a new query on each call, because the storages are read from the class at construction
  // and the test changes the class between calls.
  auto storagesOf = [&](bool searchArchive) {
    Ref<FakeStorageQuery> query =
        New<FakeStorageQuery>(NewFakeSession(), Ref<IDataClass>(invoice.get()), "", searchArchive, true);
    // Raw pointers are collected so that the comparison is by identity and in order.
    std::vector<IStorage*> storages;
    for (const Ref<IStorage>& storage : query->Storages()) storages.push_back(storage.get());
    return storages;
  };
  // This has to run before fPrimary is set. It shows that a missing primary is left out rather
  // than put into the list as a null entry.
  EXPECT_EQ(storagesOf(true), (std::vector<IStorage*>{archive1.get(), archive2.get()})) << "no primary storage";
  invoice->fPrimary = primary;
  EXPECT_EQ(storagesOf(false), std::vector<IStorage*>{primary.get()});
  EXPECT_EQ(storagesOf(true), (std::vector<IStorage*>{primary.get(), archive1.get(), archive2.get()}));
}

TEST_F(QueryDataClass, SelectedLookupsBringTheirJoinsUnlessSystem) {
  Ref<FakeDataClass> customer = New<FakeDataClass>("CUSTOMERS");
  customer->Field("ID", FakeDataClass::DataType::dtFixString, 32);
  customer->Field("NAME");
  Ref<FakeDataClass> orders = New<FakeDataClass>("ORDERS");
  TClassField* lookup = orders->Lookup("Customer", customer, "ID", {"NAME"}, true, true);
  TClassField* system = orders->Lookup("Owner", customer, "ID", {"NAME"}, true, true);
  // The two lookups are otherwise set up alike, so this attribute is what accounts for their
  // different treatment below.
  system->SetAttributesFlags({TClassFieldAttribute::faSystem});

  Ref<FakeStorageQuery> query = ClassQuery(orders);
  const int32_t before = query->FromsList()->Count();
  query->PrepareSelect(std::vector<TQuerySelect>{{system, "ORDERS", "Owner", "Owner", "", ""}});
  // The system lookup is still added to the select fields, but it brings no join, so the FROM list
  // keeps its length.
  EXPECT_EQ(query->FromsList()->Count(), before);
  query->PrepareSelect(std::vector<TQuerySelect>{{lookup, "ORDERS", "Customer", "Customer", "", ""},
                                                 {lookup, "ORDERS", "Customer", "Customer", "", ""}});
  ASSERT_GT(query->FromsList()->Count(), before);
  // The alias of the joined entry is composed of the selecting table ORDERS, the lookup field
  // Customer and the target class CUSTOMERS.
  EXPECT_TRUE(query->FromsList()->ByAlias("ORDERS_Customer_CUSTOMERS"));
  // One system field plus the same lookup twice makes three: repeated select fields are kept.
  EXPECT_EQ(query->FieldsList()->Count(), 3);
}

// ---------------------------------------------------------------------------
// Serialized form

TEST(QueryText, QueryWithoutConditionsWritesNoWhere) {
  Ref<TQuery> query = BaseTableQuery();
  query->PrepareSelect({"ID"});
  const std::string text = query->ToString();
  EXPECT_EQ(text.find("\"where\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"having\""), std::string::npos) << text;
  // The complete "from" array is matched, so this also shows that an empty alias is left out of
  // the text instead of being written as an empty string.
  EXPECT_NE(text.find(R"("from":[{"table":"ORDERS"}])"), std::string::npos) << text;
}

TEST(QueryText, WrittenQueryReadsBackWhole) {
  Ref<FakeStorageQuery> source =
      New<FakeStorageQuery>(NewFakeSession(), std::vector<Ref<IStorage>>{}, "ORDERS", "o", false);
  source->Join("CUSTOMERS", "c", "left outer join")->On("c.ID", "o.CUSTOMER")->AndOn("c.KIND", "o.KIND");
  Ref<TQuery> sub = New<TQuery>(NewFakeSession(), std::vector<Ref<IStorage>>{}, "ITEMS", "i", false);
  // The Field flag marks "o.ID" as a column name and not as a text value. It ties the subquery to
  // the outer alias o, and the flag has to survive the round trip.
  sub->Where("i.ORDER_ID", coEqual, "o.ID", {Flag::Field});
  source->Where("o.STATE", coEqual, "open", {Flag::CaseInsensitive})
      ->And()
      ->OpenBracket("o.AMOUNT", coGreaterThan, 10, {})
      ->Or()
      ->Where("c.LIMIT", coLessThan, 2, {})
      ->CloseBracket()
      ->AndNot()
      ->WhereExists(Ref<IQuery>(sub.get()));
  source->GroupBy("o.KIND")->OrderBy("o.NAME", "desc")->Limit(10)->Offset(20);
  source->Having("o.AMOUNT", coGreaterThan, 100, {})->Having("o.KIND", coEqual, "A", {});
  // Added by hand because a select run does not create target tables, and the round trip should
  // cover them too.
  source->TablesList()->GetOrAdd("ORDERS", "o")->AddValue("STATE", "closed", false);
  source->SqlTexts().SetSelect("select 1");
  source->SqlTexts().SetUpdate({"update 1"});
  // The run comes before ToString because it sets the distinct flag and fills the select list, and
  // both must be in the text.
  source->SelectDistinct(std::vector<TQuerySelect>{{nullptr, "o", "NAME", "N", "", ""},
                                                   {nullptr, "o", "AMOUNT", "TOTAL", "", "sum"}});
  const std::string text = source->ToString();

  Ref<IStorage> storage(New<FakeStorage>("s").get());
  Ref<TQuery> target = New<TQuery>();
  // The target starts without storages; they are handed in here as objects. The checks below
  // expect to find this same one in the query.
  target->FromString(text, {storage});
  // Writing the reread query must give identical text. The checks after it are still needed, since
  // a part lost in both writing and reading would leave the two texts equal.
  EXPECT_EQ(target->ToString(), text);

  EXPECT_TRUE(target->Distinct());
  EXPECT_FALSE(target->Security());
  EXPECT_EQ(target->Limit(), 10);
  EXPECT_EQ(target->Offset(), 20);
  EXPECT_EQ(target->Sql().GetSelect(), "select 1");
  EXPECT_EQ(target->Sql().GetUpdate(), TArrayString{"update 1"});
  ASSERT_EQ(target->Storages().size(), 1u);
  EXPECT_EQ(target->Storages()[0].get(), storage.get());

  ASSERT_EQ(target->Fields()->Count(), 2);
  EXPECT_EQ(target->Fields()->ByIndex(1)->Aggregate(), "sum");
  ASSERT_EQ(target->From()->Count(), 2);
  EXPECT_EQ(target->From()->ByIndex(1)->JoinType(), "left outer join");
  EXPECT_EQ(Predicates(*target->From()->ByIndex(1)),
            (std::vector<std::string>{" c.ID=o.CUSTOMER", "and c.KIND=o.KIND"}));
  ASSERT_EQ(target->Tables()->Count(), 1);
  EXPECT_EQ(target->Tables()->ByIndex(0)->Values()->ByName("STATE")->Value().AsString(), "closed");

  Ref<IWhereReader> where = target->Where();
  // The bracket was closed before AndNot, so the EXISTS node is a sibling of the bracket at the
  // root and not a third condition inside it.
  ASSERT_EQ(Children(*where), (std::vector<std::string>{" o.STATE", "and (2)", "and not EXISTS"}));
  EXPECT_TRUE(where->ByIndex(0)->IsValueCaseInsensitive());
  EXPECT_EQ(Children(*where->ByIndex(1)), (std::vector<std::string>{" o.AMOUNT", "or c.LIMIT"}));
  EXPECT_EQ(where->ByIndex(1)->ByIndex(0)->Condition(), coGreaterThan);
  // The subquery is read back as a query of its own, with its own FROM list and conditions, and
  // the outer lists do not mix with it.
  Ref<IQueryReader> exists = where->ByIndex(2)->Exists();
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->From()->ByIndex(0)->Table(), "ITEMS");
  ASSERT_EQ(exists->Where()->Count(), 1);
  EXPECT_TRUE(exists->Where()->ByIndex(0)->IsValueFieldName());
  EXPECT_EQ(Children(*target->Having()), (std::vector<std::string>{" o.AMOUNT", " o.KIND"}));
  EXPECT_EQ(target->OrderBy()->ByIndex(0)->Sort(), "desc");
  EXPECT_EQ(target->GroupBy()->ByIndex(0)->Field(), "o.KIND");
}

TEST(QueryText, ReadingReplacesTheListsAndKeepsTheBuildPositionsUsable) {
  Ref<TQuery> source = BaseTableQuery("ITEMS");
  source->Where("ITEMS.A", coEqual, 1, {});
  const std::string text = source->ToString();

  Ref<TQuery> query = BaseTableQuery();
  query->Join("U", "", "inner join")->On("U.ID", "ORDERS.U");
  // Leaves the build position inside an open bracket, with the joined entry U as the last target
  // for predicates. Reading then replaces the lists that both positions point into.
  query->Where("B", coEqual, 2, {})->And()->OpenBracket("C", coEqual, 3, {});
  query->OrderBy("B", "")->GroupBy("B");
  query->FromString(text, {});

  EXPECT_EQ(Children(*query->WhereRoot()), std::vector<std::string>{" ITEMS.A"});
  ASSERT_EQ(query->FromsList()->Count(), 1);
  EXPECT_EQ(query->FromsList()->Get(0)->Table(), "ITEMS");
  EXPECT_EQ(query->OrderByList()->Count(), 0);
  EXPECT_EQ(query->GroupByList()->Count(), 0);
  // The new FROM list holds one table, so this flag cannot be used to tell whether the list has
  // joined entries after a read.
  EXPECT_TRUE(query->HasJoins()) << "the joins flag stays";

  // The bracket and the joined entry are gone: building goes on at the root
  // and the next predicate finds no entry to attach to.
  query->And()->Where("D", coEqual, 4, {});
  // D lands beside ITEMS.A at the root. Had the position still pointed at the old bracket, D would
  // be missing here.
  EXPECT_EQ(Children(*query->WhereRoot()), (std::vector<std::string>{" ITEMS.A", "and D"}));
  EXPECT_EQ(Message([&] { query->On("X", "ITEMS.X"); }), "Query.on() can be called only after join(...)");
}

TEST(QueryParametersList, CreatedAtFirstCallThenKept) {
  Ref<TQuery> query = BaseTableQuery();
  Ref<IQueryParameters> first = query->Parameters();
  ASSERT_TRUE(first);
  // Compares the object's address, so a second list with equal content would fail. Parameters set
  // through an earlier reference therefore stay visible to later callers.
  EXPECT_EQ(query->Parameters().get(), first.get());
}

}  // namespace
}  // namespace kz
