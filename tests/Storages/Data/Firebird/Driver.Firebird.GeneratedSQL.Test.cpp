// The statements the SQL generator builds, run on an embedded database in
// the Firebird dialect the driver declares: what the golden texts promise
// must also be SQL that Firebird accepts and that does what it says.
#include <gtest/gtest.h>

#include "FakeQueryReader.h"
#include "FirebirdTestSupport.h"
#include "QueryTestSupport.h"

namespace kz::firebird_test {
namespace {

using kz::testing::Cond;
using kz::testing::FakeQueryReader;
using kz::testing::From;
using kz::testing::Group;
using kz::testing::Joined;
using kz::testing::WhereRoot;
using Op = TConditionOperator;

// Fixture that fills four small tables through the generator's own inserts, so a broken insert
// shows before a test body starts. Setup, helpers and tests run their statements in the one
// transaction held here; the tests change rows and read them back without committing first.
class GeneratedSqlTest : public TEmbeddedTest {
 protected:
  void SetUp() override {
    TEmbeddedTest::SetUp();
    fDriver = ServerDriver(PathOf("generated.fdb"));
    // A fatal failure here ends SetUp, and the framework then skips the test body, so no test runs
    // on a driver without a database.
    ASSERT_TRUE(fDriver->Valid()) << fDriver->Error();
    // The tables are made before the shared transaction starts, because Firebird lets other
    // statements use a new table only once its creation is committed.
    Ddl(fDriver, "create table ORDERS (ID integer not null primary key, NAME varchar(20), AMOUNT integer)");
    Ddl(fDriver, "create table ITEMS (ID integer not null primary key, ORDER_ID integer, QTY integer)");
    // Columns named so that generated parameter names would meet.
    Ddl(fDriver, "create table LEDGER (ID integer not null primary key, AMOUNT integer, AMOUNT1 integer)");
    Ddl(fDriver, "create table MARKS (ID integer not null primary key, P_ID0 integer)");
    // One open transaction for the whole test, so that every statement sees
    // the rows the ones before it wrote.
    fTransaction = Transaction(fDriver);
    fTransaction->Start();
    // Only the first row spells out std::tuple; the element type is deduced from it and the braced
    // rows are converted to it.
    for (const auto& [id, name, amount] : {std::tuple{1, "Alpha", 10}, {2, "beta", 20}, {3, "Gamma", 30}})
      Run(fTransaction->InsertDataSQL(InsertInto("ORDERS", {{"ID", id}, {"NAME", name}, {"AMOUNT", amount}}), true));
    // The quantities split the orders for the join queries: QTY > 4 holds for items 12 and 13,
    // thus for orders 2 and 3, and not for order 1.
    for (const auto& [id, order, qty] : {std::tuple{11, 1, 1}, {12, 2, 5}, {13, 3, 7}})
      Run(fTransaction->InsertDataSQL(InsertInto("ITEMS", {{"ID", id}, {"ORDER_ID", order}, {"QTY", qty}}), true));
    // One row for each way of mixing up the two values: AMOUNT = 7 with AMOUNT1 = 5 finds row 2,
    // while 7 for both would find row 1 and 5 for both row 3.
    for (const auto& [id, amount, amount1] : {std::tuple{1, 7, 7}, {2, 7, 5}, {3, 5, 5}})
      Run(fTransaction->InsertDataSQL(InsertInto("LEDGER", {{"ID", id}, {"AMOUNT", amount}, {"AMOUNT1", amount1}}),
                                      true));
    for (const int id : {1, 2}) Run(fTransaction->InsertDataSQL(InsertInto("MARKS", {{"ID", id}, {"P_ID0", 0}}), true));
  }

  // An insert is described by a target table and its values alone, with no source added. The
  // returned interface reference has to keep the query alive once the local one is gone.
  static Ref<IQueryReader> InsertInto(const std::string& table, std::initializer_list<kz::testing::FakeValueSpec> values) {
    Ref<FakeQueryReader> query = New<FakeQueryReader>();
    query->AddTable(table, "", values);
    return Ref<IQueryReader>(query.get());
  }

  // Executes generated statements in their order. An empty list is a failure, since a generator
  // that built nothing would otherwise pass unnoticed. The assertion leaves only this function, so
  // the calling test carries on.
  void Run(const std::vector<TSQL>& statements) {
    ASSERT_FALSE(statements.empty());
    for (const TSQL& s : statements) fTransaction->ExecuteSQL(s.SQL, s.Params, s.AdditionalParams);
  }

  // The values of one column of a generated SELECT, in row order.
  std::vector<std::string> Column(const Ref<FakeQueryReader>& query, const std::string& column) {
    // Building and executing are separate steps: ReadDataSQL yields the text with its two
    // parameter sets, and both must go along to ExecuteSQL.
    const TSQL select = fTransaction->ReadDataSQL(Ref<IQueryReader>(query.get()), true);
    const Ref<IData> data = fTransaction->ExecuteSQL(select.SQL, select.Params, select.AdditionalParams);
    std::vector<std::string> values;
    if (!data) return values;
    // Values are fetched by column name, so the generated select must also return the column under
    // the name asked for.
    for (int32_t r = 0; r < data->GetRecordsCount(); ++r) values.push_back(VarToStr(data->GetValueByName(r, column)));
    return values;
  }

  // Every ORDERS row as "ID:NAME:AMOUNT", by ID.
  std::vector<std::string> Orders() {
    // Written by hand rather than generated, so that a check of changed rows does not depend on
    // the generator under test. It runs in the shared transaction and therefore sees changes not
    // yet committed.
    const Ref<IData> data = fTransaction->ExecuteSQL("select ID, NAME, AMOUNT from ORDERS order by ID", nullptr);
    std::vector<std::string> rows;
    for (int32_t r = 0; r < data->GetRecordsCount(); ++r)
      rows.push_back(VarToStr(data->GetValueByName(r, "ID")) + ":" + VarToStr(data->GetValueByName(r, "NAME")) + ":" +
                     VarToStr(data->GetValueByName(r, "AMOUNT")));
    return rows;
  }

  // Selects NAME only; a case adds its own conditions, order and paging, and must refer to the
  // table by this alias.
  Ref<FakeQueryReader> OrdersQuery() {
    Ref<FakeQueryReader> query = New<FakeQueryReader>();
    query->AddFrom(From("ORDERS", "LONG_ORDERS_ALIAS")).AddField("LONG_ORDERS_ALIAS", "NAME");
    return query;
  }

  // Orders joined with their items, for the forms built around a sub-select.
  static Ref<FakeQueryReader> OrdersWithItems() {
    Ref<FakeQueryReader> query = New<FakeQueryReader>();
    query->AddFrom(From("ORDERS", "O"))
        .AddFrom(Joined("inner join", "ITEMS", "I", {{"", "O.ID", "I.ORDER_ID"}}));
    // The condition is on the joined table, not on ORDERS, so the rows to change can only be found
    // through the join. The caller still has to add the target table: with values for an update,
    // with none for a delete.
    query->fWhere = WhereRoot({Cond("", "I", "QTY", Op::coGreaterThan, Variant(int32_t(4)))});
    return query;
  }

  Ref<TDataDriver> fDriver;
  // Started in SetUp; a test that needs to see a table created later must commit it and put a
  // newly started one here.
  Ref<IDataDriverTransaction> fTransaction;
};

// Each case shapes a fresh query and compares the names in row order. The cases that expect two
// rows set an order, since SQL promises none without it.
TEST_F(GeneratedSqlTest, SelectsWithConditionsOrderAndPaging) {
  const struct {
    const char* name;
    std::function<void(FakeQueryReader&)> shape;
    std::vector<std::string> want;
  } cases[] = {
      {"in list and order",
       [](FakeQueryReader& q) {
         q.fWhere = WhereRoot({Cond("", "LONG_ORDERS_ALIAS", "ID", Op::coIn,
                                    Variant::ArrayOf({Variant(int32_t(1)), Variant(int32_t(3))}))});
         q.AddOrderBy("LONG_ORDERS_ALIAS.ID", "desc");
       },
       {"Gamma", "Alpha"}},
      {"starts with, ignoring case",
       [](FakeQueryReader& q) {
         // The last argument asks for a comparison that ignores case; without it "B" would not
         // match "beta".
         q.fWhere = WhereRoot({Cond("", "LONG_ORDERS_ALIAS", "NAME", Op::coStartsWith, Variant("B"), true)});
       },
       {"beta"}},
      {"containing, a group and between",
       [](FakeQueryReader& q) {
         // "MM" matches Gamma only when case is ignored, and the group adds Alpha, whose amount 10
         // lies between 5 and 15. The amount 20 and the name keep beta out of both.
         q.fWhere = WhereRoot(
             {Cond("", "LONG_ORDERS_ALIAS", "NAME", Op::coContaining, Variant("MM"), true),
              Group("or", {Cond("", "LONG_ORDERS_ALIAS", "AMOUNT", Op::coBetween,
                                Variant::ArrayOf({Variant(int32_t(5)), Variant(int32_t(15))})),
                           Cond("and not", "LONG_ORDERS_ALIAS", "NAME", Op::coIsNull)})});
         // An empty direction leaves the database's default, which is ascending.
         q.AddOrderBy("LONG_ORDERS_ALIAS.NAME", "");
       },
       {"Alpha", "Gamma"}},
      {"a later bare not joins as and not",
       [](FakeQueryReader& q) {
         // All three amounts exceed 5, so it is the second condition that removes beta. Put into
         // the text as a bare "not" after the first condition, it would not be valid SQL.
         q.fWhere = WhereRoot({Cond("", "LONG_ORDERS_ALIAS", "AMOUNT", Op::coGreaterThan, Variant(int32_t(5))),
                               Cond("not", "LONG_ORDERS_ALIAS", "NAME", Op::coEqual, Variant("beta"))});
         q.AddOrderBy("LONG_ORDERS_ALIAS.ID", "asc");
       },
       {"Alpha", "Gamma"}},
      {"first and skip",
       [](FakeQueryReader& q) {
         // Paging picks a definite row only under a fixed order: of 1, 2, 3 one is skipped and one
         // taken, which leaves order 2.
         q.AddOrderBy("LONG_ORDERS_ALIAS.ID", "asc");
         q.fLimit = 1;
         q.fOffset = 1;
       },
       {"beta"}},
  };
  for (const auto& c : cases) {
    Ref<FakeQueryReader> query = OrdersQuery();
    c.shape(*query);
    EXPECT_EQ(Column(query, "NAME"), c.want) << c.name;
  }
}

TEST_F(GeneratedSqlTest, UpdateAroundASubSelectIsAMergeAndChangesOnlyTheSelectedRows) {
  // The merge text expected below depends on the dialect declaring support for it, so that is
  // settled first.
  ASSERT_TRUE(fDriver->Syntax() && fDriver->Syntax()->MergeSupport);
  Ref<FakeQueryReader> query = OrdersWithItems();
  query->AddTable("ORDERS", "O", {{"AMOUNT", Variant(int32_t(99))}});
  const std::vector<TSQL> statements = fTransaction->UpdateDataSQL(Ref<IQueryReader>(query.get()), true);
  ASSERT_EQ(statements.size(), 1u);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(statements[0].SQL.rfind("merge into ORDERS T", 0), 0u) << statements[0].SQL;
  Run(statements);
  // Order 1 keeps its amount of 10 because its only item has quantity 1.
  EXPECT_EQ(Orders(), (std::vector<std::string>{"1:Alpha:10", "2:beta:99", "3:Gamma:99"}));
}

// The three statements build on each other: each check expects the rows as the statements before
// it left them.
TEST_F(GeneratedSqlTest, DirectUpdateAndBothDeleteFormsRun) {
  Ref<FakeQueryReader> update = New<FakeQueryReader>();
  update->AddFrom(From("ORDERS", "O"));
  update->fWhere = WhereRoot({Cond("", "O", "ID", Op::coEqual, Variant(int32_t(1)))});
  update->AddTable("ORDERS", "O", {{"NAME", Variant("renamed")}, {"AMOUNT", Variant(int32_t(11))}});
  Run(fTransaction->UpdateDataSQL(Ref<IQueryReader>(update.get()), true));
  EXPECT_EQ(Orders(), (std::vector<std::string>{"1:renamed:11", "2:beta:20", "3:Gamma:30"}));

  Ref<FakeQueryReader> byJoin = OrdersWithItems();
  // A delete names its target with an empty value list.
  byJoin->AddTable("ORDERS", "O", {});
  const std::vector<TSQL> subSelect = fTransaction->DeleteDataSQL(Ref<IQueryReader>(byJoin.get()), true);
  ASSERT_EQ(subSelect.size(), 1u);
  // This text marks the form that picks the rows through a sub-select, as opposed to the direct
  // delete further down.
  EXPECT_NE(subSelect[0].SQL.find(" in ( "), std::string::npos) << subSelect[0].SQL;
  Run(subSelect);
  EXPECT_EQ(Orders(), (std::vector<std::string>{"1:renamed:11"}));

  Ref<FakeQueryReader> direct = New<FakeQueryReader>();
  direct->AddFrom(From("ITEMS", "I"));
  // The items outlived their orders, as the tables have no foreign key. Quantities 1 and 5 are
  // below 6, so items 11 and 12 go and 13 with quantity 7 stays.
  direct->fWhere = WhereRoot({Cond("", "I", "QTY", Op::coLessThan, Variant(int32_t(6)))});
  direct->AddTable("ITEMS", "I", {});
  Run(fTransaction->DeleteDataSQL(Ref<IQueryReader>(direct.get()), true));
  const Ref<IData> left = fTransaction->ExecuteSQL("select ID from ITEMS", nullptr);
  ASSERT_EQ(left->GetRecordsCount(), 1);
  EXPECT_EQ(VarToStr(left->GetValueByName(0, "ID")), "13");
}

// L.AMOUNT1 at counter 0 and L.AMOUNT at counter 10 would both be named
// ":P_L_AMOUNT10"; sharing it, both would compare with the later value.
TEST_F(GeneratedSqlTest, ConditionsWhoseParameterNamesWouldMeetCompareWithTheirOwnValues) {
  Ref<FakeQueryReader> query = New<FakeQueryReader>();
  query->AddFrom(From("LEDGER", "L")).AddField("L", "ID");
  query->fWhere = WhereRoot({Cond("", "L", "AMOUNT1", Op::coEqual, Variant(int32_t(5)))});
  // These nine hold for every row, as ID is the primary key, and serve only to advance the
  // counter: the first condition stands at 0, these at 1 to 9, and the next at 10.
  for (int i = 0; i < 9; ++i) query->fWhere->fChildren.push_back(Cond("and", "L", "ID", Op::coIsNotNull));
  query->fWhere->fChildren.push_back(Cond("and", "L", "AMOUNT", Op::coEqual, Variant(int32_t(7))));
  EXPECT_EQ(Column(query, "ID"), std::vector<std::string>{"2"});
}

// The SET column P_ID0 is named like the parameter of "ID = ..."; were they
// one parameter, the update would go to the row of the SET value.
TEST_F(GeneratedSqlTest, AnUpdateWhoseSetColumnIsNamedLikeAParameterChangesTheSelectedRow) {
  Ref<FakeQueryReader> update = New<FakeQueryReader>();
  update->AddFrom(From("MARKS"));
  // As the first condition this one gets counter 0, and without a table alias its parameter is
  // P_ID0, exactly the name of the column being set.
  update->fWhere = WhereRoot({Cond("", "", "ID", Op::coEqual, Variant(int32_t(2)))});
  update->AddTable("MARKS", "", {{"P_ID0", Variant(int32_t(1))}});
  Run(fTransaction->UpdateDataSQL(Ref<IQueryReader>(update.get()), true));
  const Ref<IData> data = fTransaction->ExecuteSQL("select ID, P_ID0 from MARKS order by ID", nullptr);
  std::vector<std::string> rows;
  for (int32_t r = 0; r < data->GetRecordsCount(); ++r)
    rows.push_back(VarToStr(data->GetValue(r, 0)) + ":" + VarToStr(data->GetValue(r, 1)));
  // With the value 1 used for both, row 1 would have changed instead, giving "1:1" and "2:0".
  EXPECT_EQ(rows, (std::vector<std::string>{"1:0", "2:1"}));
}

// Firebird 3 takes names of up to 31 bytes; a longer one is refused while
// the statement is built, not by the database.
TEST_F(GeneratedSqlTest, ANameLongerThanFirebirdTakesIsRefusedBeforeAnyStatementRuns) {
  const std::string longest(31, 'N'), longer(32, 'N');
  Ddl(fDriver, "create table WIDE (ID integer not null primary key, " + longest + " integer)");
  // The open transaction began before WIDE existed. It is ended, which also commits the rows from
  // SetUp, and a new one takes its place for Run and Column.
  fTransaction->Commit();
  fTransaction = Transaction(fDriver);
  fTransaction->Start();
  // The longest permitted name must work in both an insert and a select, so that the refusals
  // below are about the one extra byte.
  Run(fTransaction->InsertDataSQL(InsertInto("WIDE", {{"ID", 1}, {longest, 4}}), true));
  Ref<FakeQueryReader> query = New<FakeQueryReader>();
  query->AddFrom(From("WIDE")).AddField("", longest);
  EXPECT_EQ(Column(query, longest), std::vector<std::string>{"4"});

  const std::string refused = "Invalid name \"" + longer + "\" in SQL: longer than the 31 bytes the database takes.";
  Ref<FakeQueryReader> select = New<FakeQueryReader>();
  select->AddFrom(From("WIDE")).AddField("", longer);
  // Only the building of the statement is inside the call, with no execution, so the message can
  // come only from the generator.
  EXPECT_EQ(kz::testing::Message([&] { fTransaction->ReadDataSQL(Ref<IQueryReader>(select.get()), true); }), refused);
  EXPECT_EQ(kz::testing::Message([&] {
              fTransaction->InsertDataSQL(InsertInto("WIDE", {{"ID", 2}, {longer, 5}}), true);
            }),
            refused);
  Ref<FakeQueryReader> byAlias = New<FakeQueryReader>();
  // The table and the field have short names here, so the refusal can only be due to the alias.
  byAlias->AddFrom(From("WIDE", longer)).AddField(longer, "ID");
  EXPECT_EQ(kz::testing::Message([&] { fTransaction->ReadDataSQL(Ref<IQueryReader>(byAlias.get()), false); }), refused);
}

}  // namespace
}  // namespace kz::firebird_test
