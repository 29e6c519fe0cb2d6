/*
 * Checks the exact SQL text and the bound parameters that the statement builders make from a
 * query. Each test fills a FakeQueryReader with FROM entries, fields, tables, a condition tree,
 * rights or own texts, hands it to a builder together with a dialect or null, and compares the
 * returned TSQL. The text is mostly compared whole, so blanks, tabs and line breaks count, and the
 * parameters are flattened to "name=value" text by the helpers here. Update and delete have two
 * shapes: a direct statement, or one around a key sub-select, which is what JoinedQuery and
 * kKeySelect stand for. Which parameter lists the statements share, and which parameters carry the
 * secret mark, is checked as well.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "Common.System.h"
#include "../Support/FakeQueryReader.h"
#include "Server.Storage.DataDriver.SQL.h"

namespace kz {
namespace {

using testing::Cond;
using testing::FakeQueryReader;
using testing::FakeWhere;
using testing::From;
using testing::Group;
using testing::Joined;
using testing::WhereRoot;
using enum TConditionOperator;

// The paging forms of the three dialects, nothing else filled in.
TDriverSyntax FirstSkipDialect() {
  // The braces value-initialize every member, so what a dialect function does not set stays at its
  // default and a test sees the effect of the named forms alone.
  TDriverSyntax syntax{};
  syntax.SelectLimit = u"first %d";
  syntax.SelectOffset = u"skip %d";
  // This flag makes UpdateDataSQL write a merge where it would otherwise put the key sub-select
  // into a WHERE. A query that qualifies for the direct form is not affected by it, which the
  // DirectForm test relies on.
  syntax.MergeSupport = true;
  return syntax;
}
TDriverSyntax LimitOffsetDialect() {
  TDriverSyntax syntax{};
  // The Where forms land behind the order by, each on a line of its own, while the Select forms
  // stand between "select" and "distinct".
  syntax.WhereLimit = u"limit %d";
  syntax.WhereOffset = u"offset %d";
  return syntax;
}
TDriverSyntax FetchNextDialect() {
  TDriverSyntax syntax{};
  // The same two members as in the limit/offset dialect, yet the expected order differs: here the
  // offset line comes before the fetch line, there the limit line comes before the offset line.
  syntax.WhereLimit = u"fetch next %d rows only";
  syntax.WhereOffset = u"offset %d rows";
  return syntax;
}

// "name=value" of every entry, in list order, blank-separated.
std::string ParamsText(const Ref<IParameters>& params) {
  // Goes by index and not by name, so a comparison with this text also fails when entries are in
  // another order, are missing or are too many.
  std::string text;
  for (int32_t i = 0; i < params->Count(); ++i) {
    if (i > 0) text += ' ';
    text += params->Get(i)->GetName() + "=" + VarToStr(params->Get(i)->GetValue());
  }
  return text;
}

// Each case takes a fresh reader, because the Add calls accumulate in it and a reused one would
// carry fields and tables over into the next statement.
Ref<FakeQueryReader> NewQuery() { return New<FakeQueryReader>(); }

// A query over T (alias A) joined with G (alias B), whose condition tests a
// field of the join: the UPDATE and DELETE need the key sub-select.
Ref<FakeQueryReader> JoinedQuery() {
  Ref<FakeQueryReader> q = NewQuery();
  // The third part of the join is its on condition: with the aliases shortened in FROM order, A to
  // A1 and B to A2, it comes out as "on (A2.ID=A1.GROUP_ID)".
  q->AddFrom(From("T", "A")).AddFrom(Joined("inner join", "G", "B", {{"", "B.ID", "A.GROUP_ID"}}));
  // The tested field NAME belongs to B and is not the key. A condition on ID alone would allow the
  // direct form in spite of the join, as the DirectForm test shows.
  q->fWhere = WhereRoot({Cond("", "B", "NAME", coEqual, "g1")});
  return q;
}
// The key sub-select expected for JoinedQuery with short aliases; the value "g1" is bound as P0.
// The update and delete tests embed this text whole, so a change to JoinedQuery has to be made
// here too.
constexpr const char* kKeySelect =
    "select A1.ID\n\tfrom T A1 \n\tinner join G A2 on (A2.ID=A1.GROUP_ID) \n\twhere A2.NAME = :P0";

TEST(ReadDataSQL, PagingFollowsTheDialect) {
  const TDriverSyntax firstSkip = FirstSkipDialect();
  const TDriverSyntax limitOffset = LimitOffsetDialect();
  const TDriverSyntax fetchNext = FetchNextDialect();
  // A dialect with a limit form in both places. The two are filled independently of each other, so
  // limit 3 shows up twice, as "first 3" and as "limit 3".
  TDriverSyntax both = FirstSkipDialect();
  both.WhereLimit = u"limit %d";
  // Limit and offset are judged separately: offset 7 without a limit gives "skip 7" alone, and
  // limit 5 without an offset gives "limit 5" alone. A null dialect has no paging forms, so 10 and
  // 20 leave no trace in the text.
  const struct {
    const TDriverSyntax* syntax;
    int32_t limit, offset;
    const char* want;
  } cases[] = {
      {&firstSkip, 10, 20, "select first 10 skip 20 distinct\n\tA1.NAME\nfrom T A1 \norder by A1.NAME desc "},
      {&limitOffset, 10, 20, "select distinct\n\tA1.NAME\nfrom T A1 \norder by A1.NAME desc \nlimit 10\noffset 20"},
      {&fetchNext, 10, 20,
       "select distinct\n\tA1.NAME\nfrom T A1 \norder by A1.NAME desc \noffset 20 rows\nfetch next 10 rows only"},
      {&firstSkip, 0, 7, "select skip 7 distinct\n\tA1.NAME\nfrom T A1 \norder by A1.NAME desc "},
      {&limitOffset, 5, 0, "select distinct\n\tA1.NAME\nfrom T A1 \norder by A1.NAME desc \nlimit 5"},
      {&fetchNext, 0, 7, "select distinct\n\tA1.NAME\nfrom T A1 \norder by A1.NAME desc \noffset 7 rows"},
      {&both, 3, 0, "select first 3 distinct\n\tA1.NAME\nfrom T A1 \norder by A1.NAME desc \nlimit 3"},
      // Zero, negative or no dialect: no paging at all.
      {&firstSkip, 0, 0, "select distinct\n\tA1.NAME\nfrom T A1 \norder by A1.NAME desc "},
      {&limitOffset, 0, 0, "select distinct\n\tA1.NAME\nfrom T A1 \norder by A1.NAME desc "},
      {&fetchNext, 0, 0, "select distinct\n\tA1.NAME\nfrom T A1 \norder by A1.NAME desc "},
      {&limitOffset, -1, -5, "select distinct\n\tA1.NAME\nfrom T A1 \norder by A1.NAME desc "},
      {nullptr, 10, 20, "select distinct\n\tA1.NAME\nfrom T A1 \norder by A1.NAME desc "},
  };
  for (const auto& c : cases) {
    Ref<FakeQueryReader> q = NewQuery();
    // The order by names its field as one dotted string, and the alias inside it still has to be
    // shortened: "A.NAME" becomes "A1.NAME".
    q->AddFrom(From("T", "A")).AddField("A", "NAME").AddOrderBy("A.NAME", "desc");
    // Distinct is set to fix its place relative to the paging words, as in "select first 10 skip
    // 20 distinct".
    q->fDistinct = true;
    q->fLimit = c.limit;
    q->fOffset = c.offset;
    EXPECT_EQ(ReadDataSQL(c.syntax, q, true).SQL, c.want) << c.limit << "/" << c.offset;
  }
}

// One query with every clause, to fix their order and the numbering that runs through them: the
// two WHERE values become P0 and P1, and the HAVING value goes on with P2.
TEST(ReadDataSQL, RendersEveryClauseWithShortAliasesAndParameters) {
  Ref<FakeQueryReader> q = NewQuery();
  q->AddField("A", "NAME").AddField("B", "AMOUNT", "TOTAL", "sum");
  q->AddFrom(From("ORDERS", "A")).AddFrom(Joined("left outer join", "ITEMS", "B", {{"", "B.ORDER_ID", "A.ID"}}));
  q->fWhere = WhereRoot({Cond("", "A", "STATUS", coEqual, "open"), Cond("and", "B", "QTY", coGreaterThan, 1)});
  q->AddGroupBy("A.NAME");
  // TOTAL is the alias of the sum in the select list, not a column of a table. The condition
  // therefore names no table, and the text has TOTAL without a prefix.
  q->fHaving = WhereRoot({Cond("", "", "TOTAL", coGreaterThan, 100)});
  q->AddOrderBy("A.NAME", "asc");
  // The limit is written into the text as a number; it does not appear among the parameters
  // checked below.
  q->fLimit = 10;
  const TDriverSyntax syntax = LimitOffsetDialect();

  const TSQL sql = ReadDataSQL(&syntax, q, true);
  EXPECT_EQ(sql.SQL,
            "select\n\tA1.NAME,\n\tsum(A2.AMOUNT)  as TOTAL\n"
            "from ORDERS A1 \nleft outer join ITEMS A2 on (A2.ORDER_ID=A1.ID) \n"
            "where A1.STATUS = :P0\nand A2.QTY > :P1\n"
            "group by A1.NAME\nhaving TOTAL > :P2\norder by A1.NAME asc \nlimit 10");
  EXPECT_EQ(ParamsText(sql.Params), "P0=open P1=1 P2=100");
  // A select keeps its values in one list. The second list is filled by updates built around a key
  // sub-select.
  EXPECT_FALSE(sql.AdditionalParams);
}

// The record rights go in front of the caller's tree, which stays one
// bracket, so that its "or" cannot reach past them; the grantee is bound.
TEST(ReadDataSQL, RecordRightsComeFirstAndTheTreeStaysOneBracket) {
  const std::string grantee = "0123456789ABCDEF0123456789ABCDEF";
  // A format template with three places for parameter names. The grantee is bound three times
  // under three names, one for each reference. As the template is a run-time string, fmt needs
  // fmt::runtime to accept it.
  const std::string rights =
      "exists (select 1 from SYS$GRANTEE where SYS$GRANTEE.ID = :{})\n"
      "and exists (select 1 from SYS$GRANTEE_RIGHTS where SYS$GRANTEE_RIGHTS.ID = A1.ID and "
      "(SYS$GRANTEE_RIGHTS.GRANTEE = :{} or SYS$GRANTEE_RIGHTS.GRANTEE in "
      "(select SYS$GRANTEE_RELATION.GRANTEE_PARENT from SYS$GRANTEE_RELATION "
      "where SYS$GRANTEE_RELATION.GRANTEE = :{})))";
  // The numbers do not follow the position in the text. In the second case the rights stand first
  // but have P2 to P4, while "open" and "held" behind them have P0 and P1. With an empty tree no
  // bracket is added, and the rights start at P0.
  const struct {
    const char* name;
    Ref<FakeWhere> where;
    std::string condition;  // after "where "
    std::string params;
  } cases[] = {
      {"no condition", WhereRoot(), fmt::format(fmt::runtime(rights), "P0", "P1", "P2"),
       "P0=" + grantee + " P1=" + grantee + " P2=" + grantee},
      {"an or",
       WhereRoot({Cond("", "A", "STATUS", coEqual, "open"), Cond("or", "A", "STATUS", coEqual, "held")}),
       fmt::format(fmt::runtime(rights), "P2", "P3", "P4") + "\nand (A1.STATUS = :P0\nor A1.STATUS = :P1) ",
       "P0=open P1=held P2=" + grantee + " P3=" + grantee + " P4=" + grantee},
  };
  for (const auto& c : cases) {
    Ref<FakeQueryReader> q = NewQuery();
    q->AddField("A", "NAME");
    q->AddFrom(From("ORDERS", "A"));
    q->fWhere = c.where;
    // The first part is the key of the record the rights are looked up for, and it takes part in
    // the alias pass: "A.ID" appears as "A1.ID". The second part goes into the parameters and not
    // into the text.
    q->fRights = {"A.ID", grantee};
    const TSQL sql = ReadDataSQL(nullptr, q, true);
    EXPECT_EQ(sql.SQL, "select\n\tA1.NAME\nfrom ORDERS A1 \nwhere " + c.condition) << c.name;
    EXPECT_EQ(ParamsText(sql.Params), c.params) << c.name;
  }
}

// With the grantee's groups read before, the record's rights rows are
// tested against the bound list; Firebird's form keeps the list off the
// primary key.
TEST(ReadDataSQL, BoundGroupsReplaceTheSubSelect) {
  const struct {
    bool expression;
    const char* column;
  } cases[] = {{false, "SYS$GRANTEE_RIGHTS.GRANTEE"}, {true, "SYS$GRANTEE_RIGHTS.GRANTEE || ''"}};
  for (const auto& c : cases) {
    Ref<FakeQueryReader> q = NewQuery();
    q->AddField("A", "NAME");
    q->AddFrom(From("ORDERS", "A"));
    q->fWhere = WhereRoot({Cond("", "A", "STATUS", coEqual, "open")});
    q->fRights = {"A.ID", "0123456789ABCDEF0123456789ABCDEF"};
    // The list holds the grantee itself and one group, so that rights given to either count. Both
    // are bound, as P1 and P2 behind the condition's P0, and neither the test on SYS$GRANTEE nor
    // the one on SYS$GRANTEE_RELATION is written any more.
    const TBoundRightsGrantees grantees{{"0123456789ABCDEF0123456789ABCDEF", "G1"}, c.expression};
    const TSQL sql = ReadDataSQL(nullptr, q, true, &grantees);
    EXPECT_EQ(sql.SQL, std::string("select\n\tA1.NAME\nfrom ORDERS A1 \n"
                                   "where exists (select 1 from SYS$GRANTEE_RIGHTS where SYS$GRANTEE_RIGHTS.ID = A1.ID"
                                   " and ") +
                           c.column + " in (:P1, :P2))\nand (A1.STATUS = :P0) ")
        << c.column;
    EXPECT_EQ(ParamsText(sql.Params), "P0=open P1=0123456789ABCDEF0123456789ABCDEF P2=G1") << c.column;
  }
}

// The key sub-select of a write keeps the rights as a read does; a write
// addressing its table directly never had them and has none.
TEST(DeleteDataSQL, TheKeySubSelectKeepsTheRecordRights) {
  Ref<FakeQueryReader> q = JoinedQuery();
  // A delete needs the table but no columns, hence the empty value list. One table gives one
  // statement.
  q->AddTable("T", "A", {});
  q->fRights = {"A.ID", "0123456789ABCDEF0123456789ABCDEF"};
  const std::vector<TSQL> statements = DeleteDataSQL(nullptr, q, true);
  ASSERT_EQ(statements.size(), 1u);
  // The searched pieces stop at the colon of a parameter, so this test does not depend on how the
  // parameters are numbered.
  EXPECT_NE(statements[0].SQL.find("where exists (select 1 from SYS$GRANTEE where SYS$GRANTEE.ID = :"),
            std::string::npos)
      << statements[0].SQL;
  EXPECT_NE(statements[0].SQL.find("SYS$GRANTEE_RIGHTS.ID = A1.ID"), std::string::npos) << statements[0].SQL;
  // The opening bracket matters: the caller's condition has to follow the rights as one bracketed
  // operand of "and".
  EXPECT_NE(statements[0].SQL.find("and (A2.NAME = :"), std::string::npos) << statements[0].SQL;
}

// The rights name their tables unaliased; a statement that declares one of
// them would have its alias pass rewrite the rights' references.
TEST(ReadDataSQL, RecordRightsRefuseAnUnaliasedRightsTableInTheFromList) {
  for (const char* table : {"SYS$GRANTEE", "SYS$GRANTEE_RIGHTS", "SYS$GRANTEE_RELATION"}) {
    Ref<FakeQueryReader> q = NewQuery();
    // The rights table is joined with an empty alias, so the statement declares it under its own
    // name, the very name the rights use.
    q->AddFrom(From("ORDERS", "A")).AddFrom(Joined("left outer join", table, "", {{"", std::string(table) + ".ID", "A.ID"}}));
    q->fRights = {"A.ID", "0123456789ABCDEF0123456789ABCDEF"};
    EXPECT_THROW(ReadDataSQL(nullptr, q, true), Exception) << table;
    // The same query without rights has to pass. This ties the exception to the meeting of rights
    // and table, and not to the table or the join.
    q->fRights = {};
    EXPECT_NO_THROW(ReadDataSQL(nullptr, q, true)) << table;
  }
}

// No FROM entry is added here, so there is no from clause and no alias to shorten: "A" stays "A".
// The aggregate keeps the letter case it was given, as "MAX" shows.
TEST(ReadDataSQL, SelectListEntries) {
  const struct {
    const char *table, *name, *alias, *aggregate, *want;
  } cases[] = {
      {"", "NAME", "", "", "select\n\tNAME"},
      {"A", "NAME", "", "", "select\n\tA.NAME"},
      {"A", "*", "", "", "select\n\tA.*"},
      {"", "*", "", "count", "select\n\tcount(*) "},
      {"A", "PRICE", "TOP", "MAX", "select\n\tMAX(A.PRICE)  as TOP"},
      {"", "NAME", "N", "", "select\n\tNAME as N"},
  };
  for (const auto& c : cases) {
    Ref<FakeQueryReader> q = NewQuery();
    q->AddField(c.table, c.name, c.alias, c.aggregate);
    EXPECT_EQ(ReadDataSQL(nullptr, q, true).SQL, c.want);
  }

  // A query without fields selects "*"; it is not an error.
  Ref<FakeQueryReader> none = NewQuery();
  EXPECT_EQ(ReadDataSQL(nullptr, none, true).SQL, "select\n\t*");
  Ref<FakeQueryReader> two = NewQuery();
  two->AddField("", "F1").AddField("", "F2");
  EXPECT_EQ(ReadDataSQL(nullptr, two, true).SQL, "select\n\tF1,\n\tF2");
}

TEST(ReadDataSQL, RefusesASelectFieldThatIsNoPlainName) {
  // The last column is what the message of the exception must contain, so that the caller learns
  // which part was refused. An empty name is reported as a pair of quotes. "upper" is a
  // well-formed name but is refused as an aggregate, while "sum", "count" and "MAX" pass in the
  // tests above.
  const struct {
    const char *table, *name, *alias, *aggregate, *named;
  } cases[] = {
      {"", "NAME;drop table X", "", "", "NAME;drop table X"},
      {"A B", "NAME", "", "", "A B"},
      {"", "NAME", "x y", "", "x y"},
      {"", "NAME", "", "upper", "upper"},
      {"", "", "", "", "\"\""},
      {"", "**", "", "", "**"},
  };
  for (const auto& c : cases) {
    Ref<FakeQueryReader> q = NewQuery();
    q->AddFrom(From("T")).AddField(c.table, c.name, c.alias, c.aggregate);
    try {
      ReadDataSQL(nullptr, q, true);
      // Reached when no exception was thrown; without it an accepted name would let the test pass
      // unnoticed.
      ADD_FAILURE() << "accepted " << c.named;
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

TEST(ReadDataSQL, OwnSelectTextReplacesTheHeadOnly) {
  const TDriverSyntax firstSkip = FirstSkipDialect();
  const TDriverSyntax limitOffset = LimitOffsetDialect();
  // The paging of the first/skip dialect belongs to the head, so it goes away with the head, and
  // neither 10 nor 3 is in the text. The limit/offset dialect writes its paging at the end, where
  // it stays.
  const struct {
    const TDriverSyntax* syntax;
    const char* want;
  } cases[] = {
      {&firstSkip, "select * from V\n\nwhere ID = :P0\norder by ID asc "},
      {&limitOffset, "select * from V\n\nwhere ID = :P0\norder by ID asc \nlimit 10\noffset 3"},
  };
  for (const auto& c : cases) {
    Ref<FakeQueryReader> q = NewQuery();
    q->fSql.SetSelect("select * from V");
    // The FROM entry, the field and the distinct below are set to show that they leave no trace
    // once the query has a select text of its own. Condition, order and paging are still appended.
    q->AddFrom(From("T", "A")).AddField("A", "NAME").AddOrderBy("ID", "asc");
    q->fDistinct = true;
    q->fWhere = WhereRoot({Cond("", "", "ID", coEqual, 5)});
    q->fLimit = 10;
    q->fOffset = 3;
    const TSQL sql = ReadDataSQL(c.syntax, q, true);
    EXPECT_EQ(sql.SQL, c.want);
    EXPECT_EQ(ParamsText(sql.Params), "P0=5");
  }
}

TEST(SimplifyParameters, RenamesEveryReferenceByItsWholeNameInOnePass) {
  // The names are sorted ignoring case and numbered from P0 in that order. In the first case P_F1
  // sorts before P_F10 and they become P0 and P1; replacing ":P_F1" as bare text would have turned
  // ":P_F10" into ":P00". In the second, A becomes P0 and the old P0 becomes P1, which works only
  // if both are replaced in the same pass.
  const struct {
    const char* sql;
    std::vector<std::pair<const char*, int>> params;
    const char *wantSql, *wantParams;
  } cases[] = {
      // One old name begins the other.
      {"F = :P_F10 or F = :P_F1 and (G = :P_F10)", {{"P_F10", 10}, {"P_F1", 1}}, "F = :P1 or F = :P0 and (G = :P1)",
       "P0=1 P1=10"},
      // An old name in the short form: a reference written by the step is
      // never renamed again.
      {":A, :P0", {{"P0", 0}, {"A", 1}}, ":P0, :P1", "P0=1 P1=0"},
      {":P1 :P_A0", {{"P_A0", 1}, {"P1", 2}}, ":P0 :P1", "P0=2 P1=1"},
      // Sorted ignoring case, references found ignoring case.
      {":b :A :a", {{"b", 2}, {"A", 1}}, ":P1 :P0 :P0", "P0=1 P1=2"},
      // Longer names, other names, quoted literals and a lone colon stay.
      {":P_F1x :X ':P_F1' : x :P_F1", {{"P_F1", 1}}, ":P_F1x :X ':P_F1' : x :P0", "P0=1"},
  };
  for (const auto& c : cases) {
    // The entries go in unsorted on purpose: the step reorders the list too, so P_F10, added
    // first, ends up second.
    Ref<IParameters> params = New<TParameters>();
    for (const auto& [name, value] : c.params) params->Add(name, value);
    // The step rewrites the string it is given, so it needs a copy; the original text serves as
    // the failure message.
    std::string sql = c.sql;
    SimplifyParameters(sql, params);
    EXPECT_EQ(sql, c.wantSql) << c.sql;
    EXPECT_EQ(ParamsText(params), c.wantParams) << c.sql;
  }
}

TEST(InsertDataSQL, OneStatementPerTableWithColumnNamedParameters) {
  Ref<FakeQueryReader> q = NewQuery();
  // Three kinds of table: several columns with a secret one among them, a single column, and no
  // column at all. The last still gives a statement, with empty brackets, and does not drop out of
  // the result.
  q->AddTable("T", "A", {{"NAME", "x"}, {"PWD", "secret"}}).AddTable("T2", "", {{"ID", 7}}).AddTable("T3", "", {});

  const std::vector<TSQL> sqls = InsertDataSQL(nullptr, q, true);
  ASSERT_EQ(sqls.size(), 3u);
  // An insert has no condition whose parameters could clash, so the column names serve as
  // parameter names and stay unshortened even though short SQL is asked for.
  EXPECT_EQ(sqls[0].SQL, "insert into T\n( NAME,  PWD )\nvalues \n( :NAME, :PWD )");
  EXPECT_EQ(ParamsText(sqls[0].Params), "NAME=x PWD=secret");
  EXPECT_TRUE(sqls[0].Params->Get("PWD")->IsSecret());
  EXPECT_EQ(sqls[1].SQL, "insert into T2\n( ID )\nvalues \n( :ID )");
  EXPECT_EQ(ParamsText(sqls[1].Params), "ID=7");
  EXPECT_EQ(sqls[2].SQL, "insert into T3\n( )\nvalues \n(  )");
  for (const TSQL& sql : sqls) EXPECT_FALSE(sql.AdditionalParams);
  // Each insert has a list of its own, unlike the statements built around a key sub-select, which
  // share one.
  EXPECT_NE(sqls[0].Params.get(), sqls[1].Params.get());
}

// Every value of a secret column is marked, so the SQL log masks it: the
// grantee and storage passwords, in inserted and set values and in
// conditions, under whatever parameter name the statement gives them.
TEST(WriteStatements, ValuesOfSecretColumnsAreMarkedWhereverTheyStand) {
  // One of the names is in lower case: the recognition has to work without regard to case.
  for (const char* column : {"PWD", "password", "DSPWD", "FSPWD"}) {
    Ref<FakeQueryReader> insert = NewQuery();
    insert->AddTable("T", "", {{column, "secret"}, {"NAME", "n"}});
    const std::vector<TSQL> inserted = InsertDataSQL(nullptr, insert, true);
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_TRUE(inserted[0].Params->Get(column)->IsSecret()) << column;
    EXPECT_FALSE(inserted[0].Params->Get("NAME")->IsSecret()) << column;

    Ref<FakeQueryReader> update = NewQuery();
    update->AddFrom(From("T")).AddTable("T", "", {{column, "new"}});
    // The same column is set and tested, so the statement carries two values of it, "new" and
    // "old".
    update->fWhere = WhereRoot({Cond("", "", column, coEqual, "old")});
    const std::vector<TSQL> updated = UpdateDataSQL(nullptr, update, true);
    ASSERT_EQ(updated.size(), 1u);
    // Goes by index because the short names no longer tell the column. Both the set value and the
    // tested one have to be marked.
    for (int32_t index = 0; index < updated[0].Params->Count(); ++index)
      EXPECT_TRUE(updated[0].Params->Get(index)->IsSecret()) << column << " " << updated[0].Params->Get(index)->GetName();
  }
}

// "name=value" of every entry marked secret, of both lists of a statement.
std::string SecretText(const TSQL& sql) {
  std::string text;
  // Either list may be null, which the loop condition tests before it touches the count. The main
  // list comes first, so in the expected text the short names stand before those of the SET
  // values.
  for (const Ref<IParameters>& params : {sql.Params, sql.AdditionalParams})
    for (int32_t i = 0; params && i < params->Count(); ++i)
      if (params->Get(i)->IsSecret())
        text += (text.empty() ? "" : " ") + params->Get(i)->GetName() + "=" + VarToStr(params->Get(i)->GetValue());
  return text;
}

// A condition the query found to test a password field.
Ref<FakeWhere> SecretCond(std::string bind, std::string table, std::string field, TConditionOperator op,
                          Variant value) {
  Ref<FakeWhere> node = Cond(std::move(bind), std::move(table), std::move(field), op, std::move(value));
  // The mark sits on the condition node, so it does not depend on the name of the field; the tests
  // use it with fields called KEY and CODE.
  node->fSecret = true;
  return node;
}

// The query marks the values and conditions of password fields whatever
// the column is called; every parameter that carries one is marked in
// every statement form, under its short name, and no other parameter is.
TEST(WriteStatements, MarkedValuesAndConditionsStayMarkedInEveryForm) {
  const TDriverSyntax merging = FirstSkipDialect();
  // An "in" over an array binds each element as a parameter of its own, so both k1 and k2 have to
  // carry the mark.
  const Variant pair = Variant::ArrayOf({Variant("k1"), Variant("k2")});
  // Fills a query whose condition tests the joined G, which rules out the direct form. The second
  // condition is unmarked and has to stay so in the result.
  const auto joined = [&](FakeQueryReader& q) {
    q.AddFrom(From("T", "A")).AddFrom(Joined("inner join", "G", "B", {{"", "B.ID", "A.GROUP_ID"}}));
    q.fWhere = WhereRoot({SecretCond("", "B", "KEY", coIn, pair), Cond("and", "B", "NAME", coEqual, "g")});
  };
  // Each row has a function that fills the query, one that calls the builder, and the marked
  // parameters expected for each statement. Parameters without a mark are not listed, so a mark
  // too many fails the comparison just as a missing one does.
  const struct {
    const char* form;
    std::function<void(FakeQueryReader&)> fill;
    std::function<std::vector<TSQL>(const Ref<FakeQueryReader>&)> build;
    std::vector<std::string> want;  // per statement
  } cases[] = {
      {"insert",
       [](FakeQueryReader& q) { q.AddTable("T", "", {{"CODE", "c1", true}, {"NAME", "n"}}); },
       [](const Ref<FakeQueryReader>& q) { return InsertDataSQL(nullptr, q, true); }, {"CODE=c1"}},
      {"own texts",
       [](FakeQueryReader& q) {
         q.AddTable("T", "", {{"NAME", "n"}, {"CODE", "c1", true}});
         // The own text replaces the generated statement, but the values are still handed over,
         // and their marks with them.
         q.fSql.SetInsert({"insert own"});
       },
       [](const Ref<FakeQueryReader>& q) { return InsertDataSQL(nullptr, q, true); }, {"CODE=c1"}},
      {"direct update",
       [](FakeQueryReader& q) {
         q.AddFrom(From("T", "A")).AddTable("T", "A", {{"CODE", "c2", true}, {"NAME", "n"}});
         // A "between" binds two values and both are marked. Five parameters come together here:
         // the set values c2 and n, the bounds a and b, and the ID. The upper bound b gets P2 and
         // the lower bound a P3, so the numbers do not follow the order of the bounds.
         q.fWhere = WhereRoot({SecretCond("", "A", "CODE", coBetween, Variant::ArrayOf({Variant("a"), Variant("b")})),
                               Cond("and", "", "ID", coEqual, 1)});
       },
       [](const Ref<FakeQueryReader>& q) { return UpdateDataSQL(nullptr, q, true); }, {"P0=c2 P2=b P3=a"}},
      {"update around the key sub-select",
       [&](FakeQueryReader& q) {
         joined(q);
         // The set value goes into the second list under its column name, CODE, while the
         // sub-select's values are in the first as P0 and P1. The marks have to survive in both.
         q.AddTable("T", "A", {{"CODE", "c3", true}, {"NAME", "n"}});
       },
       [](const Ref<FakeQueryReader>& q) { return UpdateDataSQL(nullptr, q, true); }, {"P0=k1 P1=k2 CODE=c3"}},
      {"merge",
       [&](FakeQueryReader& q) {
         joined(q);
         q.AddTable("T", "A", {{"CODE", "c3", true}});
       },
       [&](const Ref<FakeQueryReader>& q) { return UpdateDataSQL(&merging, q, true); }, {"P0=k1 P1=k2 CODE=c3"}},
      {"direct delete",
       [](FakeQueryReader& q) {
         q.AddFrom(From("T")).AddTable("T", "", {});
         // The marked value comes second in the tree and still is P0, so a mark tied to the
         // position of the condition would hit the wrong parameter.
         q.fWhere = WhereRoot({Cond("", "", "NAME", coEqual, "n"), SecretCond("or", "", "CODE", coEqual, "c4")});
       },
       [](const Ref<FakeQueryReader>& q) { return DeleteDataSQL(nullptr, q, true); }, {"P0=c4"}},
      {"delete around the key sub-select",
       [&](FakeQueryReader& q) {
         joined(q);
         // Two tables give two statements around the same sub-select, so the same two marked
         // parameters are expected twice.
         q.AddTable("T", "A", {}).AddTable("G", "B", {});
       },
       [](const Ref<FakeQueryReader>& q) { return DeleteDataSQL(nullptr, q, true); },
       {"P0=k1 P1=k2", "P0=k1 P1=k2"}},
      {"select with having and exists",
       [](FakeQueryReader& q) {
         // The exists node takes a whole query of its own. The mark on its condition has to reach
         // the list of the outer statement, where c5 becomes P2 next to the having value c6 as P0.
         Ref<FakeQueryReader> inner = New<FakeQueryReader>();
         inner->AddFrom(From("S"));
         inner->fWhere = WhereRoot({SecretCond("", "S", "CODE", coEqual, "c5")});
         q.AddFrom(From("T"));
         q.fWhere = WhereRoot({Cond("", "", "NAME", coStartsWith, "n"),
                               testing::ExistsNode("and", Ref<IQueryReader>(inner.get()))});
         q.fHaving = WhereRoot({SecretCond("", "", "CODE", coNotEqual, "c6")});
       },
       [](const Ref<FakeQueryReader>& q) { return std::vector<TSQL>{ReadDataSQL(nullptr, q, true)}; },
       {"P0=c6 P2=c5"}},
  };
  for (const auto& c : cases) {
    Ref<FakeQueryReader> q = NewQuery();
    c.fill(*q);
    const std::vector<TSQL> sqls = c.build(q);
    ASSERT_EQ(sqls.size(), c.want.size()) << c.form;
    for (size_t i = 0; i < sqls.size(); ++i) EXPECT_EQ(SecretText(sqls[i]), c.want[i]) << c.form << "\n" << sqls[i].SQL;
  }
}

TEST(UpdateDataSQL, DirectForm) {
  const struct {
    std::function<void(FakeQueryReader&)> fill;
    const char* wantSql;
    const char* wantParams;
  } cases[] = {
      // One FROM entry: direct whatever the condition tests.
      {[](FakeQueryReader& q) {
         q.AddFrom(From("T", "A")).AddTable("T", "A", {{"X", 1}, {"Y", 2}});
         // The condition's value is P0 although the SET values stand before it in the text; they
         // follow as P1 and P2.
         q.fWhere = WhereRoot({Cond("", "A", "NAME", coEqual, "x")});
       },
       "update T A1 \n   set X=:P1,\n       Y=:P2\nwhere A1.NAME = :P0", "P0=x P1=1 P2=2"},
      // No condition: every row, no WHERE.
      {[](FakeQueryReader& q) { q.AddFrom(From("T")).AddTable("T", "", {{"X", 1}}); }, "update T\n   set X=:P0",
       "P0=1"},
      // Joins, but a condition on the key field only (any letter case).
      {[](FakeQueryReader& q) {
         q.AddFrom(From("T", "A")).AddFrom(Joined("inner join", "G", "B", {{"", "B.ID", "A.GROUP_ID"}}));
         q.AddTable("T", "A", {{"X", 1}});
         // The condition tests the key of the updated table, and being inside a group does not
         // change that. The join is then not needed and is missing from the statement. The
         // lower-case "id" counts as the key but is written as it was given.
         q.fWhere = WhereRoot({Group("", {Cond("", "A", "id", coEqual, 7)})});
       },
       "update T A1 \n   set X=:P1\nwhere (A1.id = :P0) ", "P0=7 P1=1"},
  };
  for (const auto& c : cases) {
    Ref<FakeQueryReader> q = NewQuery();
    c.fill(*q);
    // A dialect with merge support is used on purpose: the direct form has to win over the merge.
    const TDriverSyntax merging = FirstSkipDialect();
    const std::vector<TSQL> sqls = UpdateDataSQL(&merging, q, true);
    ASSERT_EQ(sqls.size(), 1u);
    EXPECT_EQ(sqls[0].SQL, c.wantSql);
    EXPECT_EQ(ParamsText(sqls[0].Params), c.wantParams);
    EXPECT_FALSE(sqls[0].AdditionalParams);
  }
}

TEST(UpdateDataSQL, DirectFormNumbersConditionsAcrossTablesAndKeepsSecretMarks) {
  Ref<FakeQueryReader> q = NewQuery();
  // Neither T2 nor the condition names an alias, so the same condition fits both statements. Each
  // starts its numbering anew: P0 is 9 in both, and P1 is the table's own value.
  q->AddFrom(From("T", "A")).AddTable("T", "A", {{"PASSWORD", "s"}}).AddTable("T2", "", {{"Z", 3}});
  q->fWhere = WhereRoot({Cond("", "", "ID", coEqual, 9)});

  const std::vector<TSQL> sqls = UpdateDataSQL(nullptr, q, true);
  ASSERT_EQ(sqls.size(), 2u);
  EXPECT_EQ(sqls[0].SQL, "update T A1 \n   set PASSWORD=:P1\nwhere ID = :P0");
  EXPECT_EQ(ParamsText(sqls[0].Params), "P0=9 P1=s");
  // The mark has to move along when the parameter is renamed from its column to P1.
  EXPECT_TRUE(sqls[0].Params->Get("P1")->IsSecret());
  EXPECT_EQ(sqls[1].SQL, "update T2\n   set Z=:P1\nwhere ID = :P0");
  EXPECT_EQ(ParamsText(sqls[1].Params), "P0=9 P1=3");
}

TEST(UpdateDataSQL, SubSelectFormAndMerge) {
  const TDriverSyntax merging = FirstSkipDialect();
  const TDriverSyntax plain = LimitOffsetDialect();
  const std::string select = kKeySelect;
  // One expected text for each of the two tables. Without merge support, or without a dialect, the
  // sub-select goes into "ID in"; with it, the sub-select becomes the source S of a merge. The
  // updated table is called U1 or T, which keeps it apart from the A1 and A2 inside the
  // sub-select.
  const struct {
    const TDriverSyntax* syntax;
    std::string want0, want1;
  } cases[] = {
      {&plain, "\tupdate T U1 \n\t   set X=:X,\n\t       Y=:Y\nwhere ID in \n(" + select + ")",
       "\tupdate T2 U1 \n\t   set Z=:Z\nwhere ID in \n(" + select + ")"},
      {nullptr, "\tupdate T U1 \n\t   set X=:X,\n\t       Y=:Y\nwhere ID in \n(" + select + ")",
       "\tupdate T2 U1 \n\t   set Z=:Z\nwhere ID in \n(" + select + ")"},
      {&merging,
       "merge into T T\nusing ( " + select +
           " ) S \non (T.ID = S.ID)\nwhen matched then\n\tupdate    set X=:X,\n\t       Y=:Y",
       "merge into T2 T\nusing ( " + select + " ) S \non (T.ID = S.ID)\nwhen matched then\n\tupdate    set Z=:Z"},
  };
  for (const auto& c : cases) {
    Ref<FakeQueryReader> q = JoinedQuery();
    q->AddTable("T", "A", {{"X", 1}, {"Y", 2}}).AddTable("T2", "", {{"Z", 3}});
    const std::vector<TSQL> sqls = UpdateDataSQL(c.syntax, q, true);
    ASSERT_EQ(sqls.size(), 2u);
    EXPECT_EQ(sqls[0].SQL, c.want0);
    EXPECT_EQ(sqls[1].SQL, c.want1);
    // The key sub-select's list is shared; the SET values are per table.
    EXPECT_EQ(sqls[0].Params.get(), sqls[1].Params.get());
    EXPECT_EQ(ParamsText(sqls[0].Params), "P0=g1");
    // Has to stop the test here if a list is missing, as the lines below dereference both.
    ASSERT_TRUE(sqls[0].AdditionalParams && sqls[1].AdditionalParams);
    EXPECT_EQ(ParamsText(sqls[0].AdditionalParams), "X=1 Y=2");
    EXPECT_EQ(ParamsText(sqls[1].AdditionalParams), "Z=3");
  }
}

// A SET column named like a parameter of the condition must not take that
// parameter's place, or the statement would change the row of the SET
// value. Each parameter of a statement has a name of its own.
TEST(UpdateDataSQL, ASetColumnNamedLikeAParameterKeepsBothValues) {
  const TDriverSyntax merging = FirstSkipDialect();
  const TDriverSyntax plain = LimitOffsetDialect();

  Ref<FakeQueryReader> direct = NewQuery();
  // P_ID0 is a column here, but also the kind of name the condition's parameter may have before
  // shortening. PASSWORD is set twice, so its two values may not share a name either. Expected are
  // four separate parameters: 2 for the condition as P0, then 1, a and b as P1 to P3.
  direct->AddFrom(From("T")).AddTable("T", "", {{"P_ID0", 1}, {"PASSWORD", "a"}, {"PASSWORD", "b"}});
  direct->fWhere = WhereRoot({Cond("", "", "ID", coEqual, 2)});
  const std::vector<TSQL> direct0 = UpdateDataSQL(&merging, direct, true);
  ASSERT_EQ(direct0.size(), 1u);
  EXPECT_EQ(direct0[0].SQL, "update T\n   set P_ID0=:P1,\n       PASSWORD=:P2,\n       PASSWORD=:P3\nwhere ID = :P0");
  EXPECT_EQ(ParamsText(direct0[0].Params), "P0=2 P1=1 P2=a P3=b");
  for (const char* secret : {"P2", "P3"}) {
    const Ref<IParameter> param = direct0[0].Params->Get(secret);
    ASSERT_TRUE(param) << secret;
    EXPECT_TRUE(param->IsSecret()) << secret;
  }

  // Around the key sub-select the driver sees both lists, the sub-select's
  // short names first.
  for (const TDriverSyntax* syntax : {&plain, &merging}) {
    Ref<FakeQueryReader> joined = JoinedQuery();
    // This column is called P0 like the sub-select's parameter. Its value is therefore bound as
    // P0_1, while X, which clashes with nothing, keeps its name.
    joined->AddTable("T", "A", {{"P0", "x"}, {"X", 1}});
    const std::vector<TSQL> sqls = UpdateDataSQL(syntax, joined, true);
    ASSERT_EQ(sqls.size(), 1u);
    // Only the SET part is searched for, since it reads the same in the plain update and in the
    // merge while the text around it differs.
    EXPECT_NE(sqls[0].SQL.find("set P0=:P0_1,\n\t       X=:X"), std::string::npos) << sqls[0].SQL;
    EXPECT_EQ(ParamsText(sqls[0].Params), "P0=g1");
    EXPECT_EQ(ParamsText(sqls[0].AdditionalParams), "P0_1=x X=1");
  }
}

TEST(DeleteDataSQL, SubSelectForm) {
  Ref<FakeQueryReader> q = JoinedQuery();
  // The statements come in the order of the AddTable calls. That order matters when they run one
  // after the other: the sub-select reads T, so once the rows of T are gone it finds no keys for
  // T2.
  q->AddTable("T2", "", {}).AddTable("T", "A", {});

  const std::vector<TSQL> sqls = DeleteDataSQL(nullptr, q, true);
  ASSERT_EQ(sqls.size(), 2u);
  EXPECT_EQ(sqls[0].SQL, std::string("delete from T2 where ID in ( ") + kKeySelect + " )");
  EXPECT_EQ(sqls[1].SQL, std::string("delete from T where ID in ( ") + kKeySelect + " )");
  // Both statements contain the same sub-select and nothing else that binds a value, so one list
  // serves both and no second list is needed.
  EXPECT_EQ(sqls[0].Params.get(), sqls[1].Params.get());
  EXPECT_EQ(ParamsText(sqls[0].Params), "P0=g1");
  EXPECT_FALSE(sqls[0].AdditionalParams);
}

TEST(DeleteDataSQL, DirectFormDeclaresA0ForAnAliasedTable) {
  const struct {
    std::function<void(FakeQueryReader&)> fill;
    bool shortSQL;
    std::vector<std::string> want;
  } cases[] = {
      {[](FakeQueryReader& q) {
         q.AddFrom(From("T", "A")).AddTable("T", "A", {});
         q.fWhere = WhereRoot({Cond("", "A", "NAME", coEqual, "x")});
       },
       true, {"delete from T A0 \nwhere A0.NAME = :P0"}},
      {[](FakeQueryReader& q) {
         q.AddFrom(From("T")).AddTable("T", "", {});
         // Without an alias the table's own name serves as qualifier: no A0 is declared and
         // "T.NAME" stays as it is.
         q.fWhere = WhereRoot({Cond("", "T", "NAME", coEqual, "x")});
       },
       true, {"delete from T \nwhere T.NAME = :P0"}},
      {[](FakeQueryReader& q) { q.AddFrom(From("T", "A")).AddTable("T", "A", {}).AddTable("T2", "", {}); },
       true, {"delete from T A0 ", "delete from T2 "}},
      // Each statement rewrites its own alias only, as a whole name.
      {[](FakeQueryReader& q) {
         q.AddFrom(From("T", "A")).AddFrom(Joined("inner join", "T2", "B", {{"", "B.ID", "A.ID"}}));
         q.AddTable("T2", "B", {}).AddTable("T", "A", {});
         // XA ends in the alias A, so replacing "A." as bare text would make "XA0.ID" of it. The
         // three conditions test ID, which keeps the direct form in spite of the join. Equal
         // values are not merged: both fives are bound, as P0 and P1, and the null test binds
         // nothing.
         q.fWhere = WhereRoot({Cond("", "A", "ID", coEqual, 5), Cond("and", "B", "ID", coEqual, 5),
                               Cond("or", "XA", "ID", coIsNull)});
       },
       true,
       {"delete from T2 A0 \nwhere A.ID = :P0\nand A0.ID = :P1\nor XA.ID is null",
        "delete from T A0 \nwhere A0.ID = :P0\nand B.ID = :P1\nor XA.ID is null"}},
      {[](FakeQueryReader& q) {
         q.AddFrom(From("T", "A")).AddTable("T", "A", {});
         q.fWhere = WhereRoot({Cond("", "A", "NAME", coEqual, "x")});
       },
       false, {"delete from T A0 \nwhere A.NAME = :P0"}},
  };
  for (const auto& c : cases) {
    Ref<FakeQueryReader> q = NewQuery();
    c.fill(*q);
    const std::vector<TSQL> sqls = DeleteDataSQL(nullptr, q, c.shortSQL);
    ASSERT_EQ(sqls.size(), c.want.size());
    for (size_t i = 0; i < sqls.size(); ++i) {
      EXPECT_EQ(sqls[i].SQL, c.want[i]);
      EXPECT_EQ(sqls[i].Params.get(), sqls[0].Params.get());
      EXPECT_FALSE(sqls[i].AdditionalParams);
    }
  }
}

TEST(WriteStatements, OwnTextsOfTheClassAreUsedAsTheyStand) {
  Ref<FakeQueryReader> q = JoinedQuery();
  // Two tables, but one own insert text, two update texts and one delete text: the number of
  // statements follows the texts and not the tables.
  q->AddTable("T", "A", {{"X", 1}}).AddTable("T2", "", {{"Y", 2}, {"Z", 3}});
  q->fSql.SetInsert({"insert own"});
  q->fSql.SetUpdate({"update own 1", "update own 2"});
  q->fSql.SetDelete({"delete own"});

  const struct {
    std::vector<TSQL> sqls;
    std::vector<std::string> want;
  } cases[] = {
      {InsertDataSQL(nullptr, q, true), {"insert own"}},
      {UpdateDataSQL(nullptr, q, true), {"update own 1", "update own 2"}},
      {DeleteDataSQL(nullptr, q, true), {"delete own"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.sqls.size(), c.want.size());
    for (size_t i = 0; i < c.sqls.size(); ++i) {
      EXPECT_EQ(c.sqls[i].SQL, c.want[i]);
      EXPECT_EQ(c.sqls[i].Params.get(), c.sqls[0].Params.get());
      // The values of both tables are put into one list under their column names, and every
      // statement gets that list. The condition value "g1" of JoinedQuery is not part of it.
      EXPECT_EQ(ParamsText(c.sqls[i].Params), "X=1 Y=2 Z=3");
      EXPECT_FALSE(c.sqls[i].AdditionalParams);
    }
  }
}

TEST(WriteStatements, RefuseANameThatIsNoPlainIdentifier) {
  using Builder = std::vector<TSQL> (*)(const TDriverSyntax*, const Ref<IQueryReader>&, bool);
  // The three builders have the same signature, so each refused name is tried with each of them.
  // This includes the delete, which has to refuse a bad column name although it writes no columns.
  const Builder builders[] = {InsertDataSQL, UpdateDataSQL, DeleteDataSQL};
  const struct {
    const char *table, *alias, *column, *named;
  } cases[] = {
      {"T;drop", "", "X", "T;drop"},
      {"T", "A B", "X", "A B"},
      {"T", "", "X=1,Y", "X=1,Y"},
  };
  for (Builder build : builders) {
    for (const auto& c : cases) {
      Ref<FakeQueryReader> q = NewQuery();
      // The FROM entry is a proper name, so the refusal has to come from the table list.
      q->AddFrom(From("T")).AddTable(c.table, c.alias, {{c.column, 1}});
      try {
        build(nullptr, q, true);
        ADD_FAILURE() << "accepted " << c.named;
      } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
      }
    }
  }
}

TEST(ReadSQLs, GivesTheFourKindsOfAQuery) {
  // No table is added, so there is nothing to write and the three write lists have to stay empty.
  Ref<FakeQueryReader> reading = NewQuery();
  reading->AddFrom(From("T", "A")).AddField("A", "NAME");
  const TSQLs select = ReadSQLs(nullptr, reading, true);
  EXPECT_EQ(select.Select.SQL, "select\n\tA1.NAME\nfrom T A1 ");
  EXPECT_TRUE(select.Insert.empty() && select.Update.empty() && select.Delete.empty());

  Ref<FakeQueryReader> writing = NewQuery();
  // A table without a condition: the update and the delete have no WHERE and so apply to every
  // row. The select declares the alias A1 although the query gave none, and the insert names its
  // parameter X while the update calls it P0.
  writing->AddFrom(From("T")).AddTable("T", "", {{"X", 1}});
  const TSQLs all = ReadSQLs(nullptr, writing, true);
  EXPECT_EQ(all.Select.SQL, "select\n\t*\nfrom T A1 ");
  ASSERT_EQ(all.Insert.size(), 1u);
  EXPECT_EQ(all.Insert[0].SQL, "insert into T\n( X )\nvalues \n( :X )");
  ASSERT_EQ(all.Update.size(), 1u);
  EXPECT_EQ(all.Update[0].SQL, "update T\n   set X=:P0");
  ASSERT_EQ(all.Delete.size(), 1u);
  EXPECT_EQ(all.Delete[0].SQL, "delete from T ");
}

}  // namespace
}  // namespace kz
