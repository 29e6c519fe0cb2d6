/*
 * Checks the exact text that the SQL clause renderers append to a statement, together with the
 * parameters they bind. Query trees and readers are built from fakes, passed to
 * ProcessWhereOrHaving, ProcessFroms, ProcessGroupBy or ProcessOrderBy, and the resulting string
 * is compared character by character, blanks and line breaks included. Conditions mostly run
 * through one helper that also hands back the parameter list and the running counter from which
 * parameter names are made. The refusal tests start from a string that already holds text, expect
 * a message naming the offending part, and require the string to be unchanged afterwards. The rest
 * covers name checks, identifier lengths and the alias table, whose entries drive the later
 * shortening of aliases.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../Support/FakeQueryReader.h"
#include "../Support/QueryTestSupport.h"
#include "Common.Parameters.h"
#include "Driver.Firebird.Dialect.h"
#include "Driver.MySQL.Dialect.h"
#include "Driver.Oracle.Dialect.h"
#include "Server.Storage.DataDriver.SQL.h"

namespace kz {
namespace {

using testing::Cond;
using testing::ExistsNode;
using testing::FakeQueryReader;
using testing::From;
using testing::Group;
using testing::Joined;
using testing::Message;
using testing::WhereRoot;
using enum TConditionOperator;

TDriverSyntax FirebirdLikeSyntax() {
  TDriverSyntax s{};
  s.Operators = {u"${FIELD} CONTAINING :${PAR}",
                 u"${FIELD} CONTAINING :${PAR}",
                 u"${FIELD} like (:${PAR} || '%')",
                 u"lower(${FIELD}) like lower(:${PAR} || '%')",
                 u"${FIELD} like ('%' || :${PAR})",
                 u"lower(${FIELD}) like lower('%' || :${PAR})"};
  return s;
}

// Same order of templates as the Firebird-like set, but the pattern is built with concat, because
// MySQL by default reads || as a logical or. Nothing except the operator templates is filled in,
// so IdentifierLength treats this as an unknown dialect and answers 255.
TDriverSyntax MySQLLikeSyntax() {
  TDriverSyntax s{};
  s.Operators = {u"${FIELD} like concat('%', :${PAR}, '%')",
                 u"lower(${FIELD}) like lower(concat('%', :${PAR}, '%'))",
                 u"${FIELD} like concat(:${PAR}, '%')",
                 u"lower(${FIELD}) like lower(concat(:${PAR}, '%'))",
                 u"${FIELD} like concat('%', :${PAR})",
                 u"lower(${FIELD}) like lower(concat('%', :${PAR}))"};
  return s;
}

// Both dialects live at namespace scope because tests pass them by address and also tell them
// apart by address, as in syntax == &kMySQL. A copy of either would render the same text but fail
// that comparison.
const TDriverSyntax kFirebird = FirebirdLikeSyntax();
const TDriverSyntax kMySQL = MySQLLikeSyntax();

// Holds what one rendering produced. The parameters are copied into a plain vector, so the
// parameter list itself can go away when Render returns.
struct TRendered {
  std::string SQL;
  std::vector<std::pair<std::string, Variant>> Params;  // in the order added
  // The counter after rendering, not a number of parameters: it starts at the value given to
  // Render and moves on once per condition on a field.
  int32_t Counter = 0;

  // Keeps the order of the list, so comparing the result with an expected vector checks the order
  // of binding as well as the names.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& p : Params) names.push_back(p.first);
    return names;
  }
};

// Renders one condition tree into an empty string with a fresh parameter list, so nothing carries
// over from one call to the next. An exception from the renderer passes straight through, which
// the tests that wrap this call in Message depend on.
TRendered Render(const Ref<IWhereReader>& root, const TDriverSyntax* syntax = &kFirebird, bool asHaving = false,
                 int32_t counter = 0) {
  Ref<IParameters> params = New<TParameters>();
  TRendered r;
  // Must be set before the call: the renderer takes the counter by reference, reads it to form
  // parameter names and leaves the advanced value in it. A start of 10 makes the first parameter
  // on field B "P_B10".
  r.Counter = counter;
  ProcessWhereOrHaving(syntax, root, r.SQL, params, asHaving, true, 0, r.Counter);
  // Name and value are read with the same index, so each pair belongs together even if the list
  // held equal names.
  for (int32_t i = 0; i < params->Count(); ++i) r.Params.emplace_back(params->Get(i)->GetName(), params->Value(i));
  return r;
}

// The counter starts at 0 here, so the single parameter on a field F without table is expected as
// "P_F0".
std::string RenderOne(const Ref<testing::FakeWhere>& condition, const TDriverSyntax* syntax) {
  return Render(WhereRoot({condition}), syntax).SQL;
}

// Two consecutive days, lower bound first. The relative date operators take their bounds
// ready-made in this form; nothing in the tests depends on the current date.
Variant Dates() { return Variant::ArrayOf({Variant::FromDateTime(45000.0), Variant::FromDateTime(45001.0)}); }

// ---------------------------------------------------------------------------
// Operators

TEST(ProcessWhereOrHaving, RendersEveryOperatorInPlainAndLowerForms) {
  // The type of the value matters: with the case-insensitive flag set, comparisons and IN wrap in
  // lower() for a text but not for a number, whereas the like-style operators wrap for both.
  const Variant text("x");
  const Variant number(5);
  // Parameter names are built as P_, the table and an underscore if there is a table, the field,
  // then the counter: T, F and 0 give "P_T_F0". BETWEEN appends _L and _H for its bounds, and an
  // array given to IN appends _P0, _P1 and so on. The null tests and the bracket operators bind
  // nothing, so their list of names is empty.
  const struct {
    TConditionOperator op;
    Variant value;
    bool caseInsensitive;
    const char* firebird;
    const char* mysql;  // nullptr: as for Firebird
    std::vector<std::string> params;
  } cases[] = {
      {coEqual, text, false, "T.F = :P_T_F0", nullptr, {"P_T_F0"}},
      {coEqual, text, true, "lower(T.F) = lower(:P_T_F0)", nullptr, {"P_T_F0"}},
      {coEqual, number, true, "T.F = :P_T_F0", nullptr, {"P_T_F0"}},
      {coNotEqual, text, false, "T.F <> :P_T_F0", nullptr, {"P_T_F0"}},
      {coNotEqual, text, true, "lower(T.F) <> lower(:P_T_F0)", nullptr, {"P_T_F0"}},
      {coGreaterThan, text, false, "T.F > :P_T_F0", nullptr, {"P_T_F0"}},
      {coGreaterThan, text, true, "lower(T.F) > lower(:P_T_F0)", nullptr, {"P_T_F0"}},
      {coLessThan, text, false, "T.F < :P_T_F0", nullptr, {"P_T_F0"}},
      {coLessThan, text, true, "lower(T.F) < lower(:P_T_F0)", nullptr, {"P_T_F0"}},
      {coGreaterThanOrEqual, text, false, "T.F >= :P_T_F0", nullptr, {"P_T_F0"}},
      {coGreaterThanOrEqual, text, true, "lower(T.F) >= lower(:P_T_F0)", nullptr, {"P_T_F0"}},
      {coLessThanOrEqual, text, false, "T.F <= :P_T_F0", nullptr, {"P_T_F0"}},
      {coLessThanOrEqual, text, true, "lower(T.F) <= lower(:P_T_F0)", nullptr, {"P_T_F0"}},
      {coIsNull, Variant::Null(), true, "T.F is null", nullptr, {}},
      {coIsNotNull, Variant::Null(), true, "T.F is not null", nullptr, {}},
      {coIn, text, false, " T.F in (:P_T_F0) ", nullptr, {"P_T_F0"}},
      {coIn, text, true, "lower(T.F) in (lower(:P_T_F0)) ", nullptr, {"P_T_F0"}},
      {coIn, number, true, " T.F in (:P_T_F0) ", nullptr, {"P_T_F0"}},
      // Each element decides its own placeholder; the last one the field.
      {coIn, Variant::ArrayOf({Variant("a"), Variant(2)}), true, " T.F in (lower(:P_T_F0_P0), :P_T_F0_P1) ", nullptr,
       {"P_T_F0_P0", "P_T_F0_P1"}},
      {coIn, Variant::ArrayOf({Variant(1), Variant("b")}), true, "lower(T.F) in (:P_T_F0_P0, lower(:P_T_F0_P1)) ",
       nullptr, {"P_T_F0_P0", "P_T_F0_P1"}},
      {coBetween, Variant::ArrayOf({Variant(1), Variant(2)}), false, "T.F between :P_T_F0_L AND :P_T_F0_H", nullptr,
       {"P_T_F0_L", "P_T_F0_H"}},
      {coBetween, Variant::ArrayOf({Variant(1), Variant(2)}), true, "T.F between :P_T_F0_L AND :P_T_F0_H", nullptr,
       {"P_T_F0_L", "P_T_F0_H"}},
      {coBetween, Variant::ArrayOf({Variant(1), Variant("b")}), true,
       "lower(T.F) between lower(:P_T_F0_L) AND lower(:P_T_F0_H)", nullptr, {"P_T_F0_L", "P_T_F0_H"}},
      {coContaining, text, false, "T.F CONTAINING :P_T_F0", "T.F like concat('%', :P_T_F0, '%')", {"P_T_F0"}},
      {coContaining, number, true, "T.F CONTAINING :P_T_F0", "lower(T.F) like lower(concat('%', :P_T_F0, '%'))",
       {"P_T_F0"}},
      {coLike, text, false, "T.F like :P_T_F0", nullptr, {"P_T_F0"}},
      {coLike, number, true, "lower(T.F) like lower(:P_T_F0)", nullptr, {"P_T_F0"}},
      {coStartsWith, text, false, "T.F like (:P_T_F0 || '%')", "T.F like concat(:P_T_F0, '%')", {"P_T_F0"}},
      {coStartsWith, number, true, "lower(T.F) like lower(:P_T_F0 || '%')",
       "lower(T.F) like lower(concat(:P_T_F0, '%'))", {"P_T_F0"}},
      {coEndsWith, text, false, "T.F like ('%' || :P_T_F0)", "T.F like concat('%', :P_T_F0)", {"P_T_F0"}},
      {coEndsWith, text, true, "lower(T.F) like lower('%' || :P_T_F0)", "lower(T.F) like lower(concat('%', :P_T_F0))",
       {"P_T_F0"}},
      {coOpenBracket, text, true, "", nullptr, {}},
      {coCloseBracket, text, true, "", nullptr, {}},
      {coUntilToday, text, true, "T.F < :P_T_F0", nullptr, {"P_T_F0"}},
      {coUntilNow, text, true, "T.F < :P_T_F0", nullptr, {"P_T_F0"}},
      {coFromToday, text, true, "T.F >= :P_T_F0", nullptr, {"P_T_F0"}},
      {coFromNow, text, true, "T.F >= :P_T_F0", nullptr, {"P_T_F0"}},
      {coLoggedUser, text, true, "T.F = :P_T_F0", nullptr, {"P_T_F0"}},
  };
  for (const auto& c : cases) {
    for (const TDriverSyntax* syntax : {&kFirebird, &kMySQL}) {
      // A separate MySQL text is given just for the operators whose wording comes from the dialect
      // templates; for the others the same text must come out under both dialects.
      const std::string want = (syntax == &kMySQL && c.mysql) ? c.mysql : c.firebird;
      const TRendered r = Render(WhereRoot({Cond("", "T", "F", c.op, c.value, c.caseInsensitive)}), syntax);
      // The expected prefix is added for the bracket operators too, so they leave "\nwhere " with
      // nothing behind it.
      EXPECT_EQ(r.SQL, "\nwhere " + want) << static_cast<int>(c.op) << " " << want;
      EXPECT_EQ(r.Names(), c.params) << static_cast<int>(c.op) << " " << want;
      // One condition moves the counter by exactly one, whether it binds no parameter (IS NULL),
      // one, or two (BETWEEN). Names of later conditions depend on this.
      EXPECT_EQ(r.Counter, 1);
    }
  }
}

TEST(ProcessWhereOrHaving, RelativeDatesTakeBothBoundsAndNeverLower) {
  // Every operator here shares one shape, a half-open range. With bounds 45000.0 and 45001.0 a
  // moment late on the first day matches, while midnight of the next day does not, so neighbouring
  // ranges do not overlap.
  const TConditionOperator ranges[] = {coYesterday, coToday,     coTomorrow, coLastWeek, coLastMonth,
                                       coLastYear,  coThisWeek,  coThisMonth, coThisYear, coNextWeek,
                                       coNextMonth, coNextYear,  coLastNDays, coNextNDays};
  for (TConditionOperator op : ranges) {
    // The case-insensitive flag is set on purpose of the check: a date range must come out without
    // lower(). With an empty table name the field stands alone, both in the text and in P_D0_L.
    const TRendered r = Render(WhereRoot({Cond("", "", "D", op, Dates(), true)}));
    EXPECT_EQ(r.SQL, "\nwhere D >= :P_D0_L AND D < :P_D0_H") << static_cast<int>(op);
    // Stops the test if a bound is absent, since the next two lines index the vector directly and
    // would read past its end.
    ASSERT_EQ(r.Names(), (std::vector<std::string>{"P_D0_L", "P_D0_H"})) << static_cast<int>(op);
    EXPECT_EQ(r.Params[0].second.AsDateTime(), 45000.0);
    EXPECT_EQ(r.Params[1].second.AsDateTime(), 45001.0);
  }
  // A single date instead of the two-element array is refused, and the message names the field in
  // double quotes.
  EXPECT_NE(Message([] { Render(WhereRoot({Cond("", "", "D", coToday, Variant::FromDateTime(45000.0))})); })
                .find("\"D\""),
            std::string::npos);
}

TEST(ProcessWhereOrHaving, ValuesTravelAsParameters) {
  // IN over a Null, BETWEEN over a single value, IN over an array.
  TRendered r = Render(WhereRoot({Cond("", "", "A", coIn, Variant::Null()), Cond("and", "", "B", coBetween, Variant(3)),
                                  Cond("and", "", "X", coIn, Variant::ArrayOf({Variant("p"), Variant("q")}))}));
  // The double blank after where and and is expected: the IN text brings its own leading blank
  // when the field is not lowered, and a trailing one after the bracket. The numbers 0, 1 and 2
  // follow the conditions, although five parameters are bound.
  EXPECT_EQ(r.SQL,
            "\nwhere  A in (:P_A0) \nand B between :P_B1_L AND :P_B1_H\nand  X in (:P_X2_P0, :P_X2_P1) ");
  // An assertion rather than an expectation, because the five values below are read by index.
  ASSERT_EQ(r.Names(), (std::vector<std::string>{"P_A0", "P_B1_L", "P_B1_H", "P_X2_P0", "P_X2_P1"}));
  // A Null given to IN is bound as a one-element list and stays Null, unlike the missing BETWEEN
  // bounds below, which are Empty.
  EXPECT_TRUE(r.Params[0].second.IsNull());
  // BETWEEN needs an array of two. Given the single value 3, it still writes both placeholders,
  // but 3 is used for neither bound and both are bound as Empty.
  EXPECT_TRUE(r.Params[1].second.IsEmpty());
  EXPECT_TRUE(r.Params[2].second.IsEmpty());
  EXPECT_EQ(r.Params[3].second.AsString(), "p");
  EXPECT_EQ(r.Params[4].second.AsString(), "q");

  // The same list form with numbers. Render starts again at counter 0, so the field that was X2
  // above is now X0.
  r = Render(WhereRoot({Cond("", "", "X", coIn, Variant::ArrayOf({Variant(1), Variant(2)}))}));
  EXPECT_EQ(r.SQL, "\nwhere  X in (:P_X0_P0, :P_X0_P1) ");
}

// Calls the renderer directly instead of through Render, because the string has to be looked at
// after the exception, and the one inside Render is lost when it throws.
TEST(ProcessWhereOrHaving, EmptyInListIsRefused) {
  std::string sql = "select *";
  int32_t counter = 0;
  Ref<IParameters> params = New<TParameters>();
  // Bounds 0 to -1 describe an array with no elements, which is different from a Null value: Null
  // renders as a one-element list, while this would give "in ()", which is not valid SQL.
  const auto root = WhereRoot({Cond("", "", "X", coIn, Variant::CreateArray(varVariant, 0, -1))});
  EXPECT_EQ(Message([&] { ProcessWhereOrHaving(&kFirebird, root, sql, params, false, true, 0, counter); }),
            "The IN condition on field \"X\" has an empty list of values.");
  // The keyword where must not have been appended either; a refused clause leaves the text as it
  // was.
  EXPECT_EQ(sql, "select *");
}

// The last flag of Cond makes the value a column name that is written into the text instead of
// being bound. Case-insensitive equality lowers both columns, IN puts the column in the brackets,
// and IS NULL ignores the flag. These three conditions bind nothing yet use up counters 0 to 2, so
// the first real parameter is P_M3.
TEST(ProcessWhereOrHaving, FieldNameOperandComparesColumns) {
  const TRendered r = Render(WhereRoot({Cond("", "A", "F", coEqual, Variant("B.G"), true, true),
                                        Cond("and", "", "H", coIn, Variant("K"), false, true),
                                        Cond("and", "", "N", coIsNull, Variant::Null(), false, true),
                                        Cond("and", "", "M", coEqual, Variant(1))}));
  EXPECT_EQ(r.SQL, "\nwhere lower(A.F) = lower(B.G)\nand  H in (K) \nand N is null\nand M = :P_M3");
  EXPECT_EQ(r.Names(), std::vector<std::string>{"P_M3"});
}

// A null dialect pointer and a dialect without templates must behave alike: both fall back to
// patterns joined with ||. Containing therefore becomes a like with '%' on both sides and not
// Firebird's CONTAINING.
TEST(ProcessWhereOrHaving, MissingDialectFallsBackToAnsiTemplates) {
  TDriverSyntax emptyTemplates{};
  // Sets one template to an empty text while the others keep their default state; either way the
  // template counts as missing.
  emptyTemplates.Operators.Containing = u"";
  // Held as a pointer variable so that the braced list in the loop below has elements of one type;
  // for the same reason the null pointer there needs its cast.
  const TDriverSyntax* const empty = &emptyTemplates;
  const struct {
    TConditionOperator op;
    bool caseInsensitive;
    const char* want;
  } cases[] = {
      {coContaining, false, "F like ('%' || :P_F0 || '%')"},
      {coContaining, true, "lower(F) like lower('%' || :P_F0 || '%')"},
      {coStartsWith, false, "F like (:P_F0 || '%')"},
      {coStartsWith, true, "lower(F) like lower(:P_F0 || '%')"},
      {coEndsWith, false, "F like ('%' || :P_F0)"},
      {coEndsWith, true, "lower(F) like lower('%' || :P_F0)"},
  };
  for (const auto& c : cases)
    for (const TDriverSyntax* syntax : {static_cast<const TDriverSyntax*>(nullptr), empty})
      EXPECT_EQ(RenderOne(Cond("", "", "F", c.op, Variant("x"), c.caseInsensitive), syntax), std::string("\nwhere ") + c.want);
}

// ---------------------------------------------------------------------------
// Tree shape

TEST(ProcessWhereOrHaving, GroupsAndBindsRenderAsTheTreeSays) {
  // Builds a new node at each call, so the trees that use it share no condition.
  const auto first = [] { return Cond("", "", "A", coEqual, Variant(1)); };
  // The first entry of a clause or group has nothing to be joined to, so its and or or is dropped
  // while a not is kept: "or not" in front becomes "not". This holds in a nested group as well,
  // and binds are recognised in any letter case. A group closes with a bracket and a blank, so two
  // nested groups end in ") ) ". The counter runs on through groups in reading order, which is why
  // C and D get 2 and 3. A root without children writes no keyword.
  const struct {
    Ref<testing::FakeWhere> root;
    bool asHaving;
    const char* want;
  } cases[] = {
      {WhereRoot({first(), Cond("and", "", "B", coEqual, Variant(2)),
                  Group("or", {Cond("", "", "C", coEqual, Variant(3)), Cond("and not", "", "D", coEqual, Variant(4))})}),
       false, "\nwhere A = :P_A0\nand B = :P_B1\nor (C = :P_C2\nand not D = :P_D3) "},
      {WhereRoot({Group("", {Group("", {first(), Cond("or", "", "B", coEqual, Variant(2))})}),
                  Cond("and", "", "C", coEqual, Variant(3))}),
       false, "\nwhere ((A = :P_A0\nor B = :P_B1) ) \nand C = :P_C2"},
      {WhereRoot({Cond("and", "", "A", coEqual, Variant(1))}), false, "\nwhere A = :P_A0"},
      {WhereRoot({Cond("or", "", "A", coEqual, Variant(1))}), true, "\nhaving A = :P_A0"},
      {WhereRoot({Cond("or not", "", "A", coEqual, Variant(1))}), false, "\nwhere not A = :P_A0"},
      {WhereRoot({Group("", {Cond("AND NOT", "", "A", coEqual, Variant(1))})}), false, "\nwhere (not A = :P_A0) "},
      {WhereRoot(), false, ""},
      {WhereRoot(), true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.root, &kFirebird, c.asHaving).SQL, c.want) << c.want;

  auto negatedRoot = WhereRoot();
  negatedRoot->fBind = "not";
  EXPECT_EQ(Render(negatedRoot).SQL, "not ");
}

// Starting at 10, the IS NULL on A takes 10 without using it in a name, B takes 11 and becomes
// P_B11, and 12 is left for whoever renders next. Because the number is handed on, several clauses
// or sub-selects can go into one statement.
TEST(ProcessWhereOrHaving, CounterIsSharedAndAdvancesForEveryField) {
  const TRendered r = Render(WhereRoot({Cond("", "", "A", coIsNull), Cond("and", "", "B", coEqual, Variant(1))}),
                             &kFirebird, false, 10);
  EXPECT_EQ(r.SQL, "\nwhere A is null\nand B = :P_B11");
  EXPECT_EQ(r.Names(), std::vector<std::string>{"P_B11"});
  EXPECT_EQ(r.Counter, 12);
}

// "A1" at counter 0 and "A" at counter 10 both make "P_A10": sharing one
// entry of the list, the second value would replace the first.
TEST(ProcessWhereOrHaving, TwoConditionsNeverShareAParameterName) {
  // `first` at counter 0, nine conditions without value, `last` at 10.
  const auto apart = [](Ref<testing::FakeWhere> first, Ref<testing::FakeWhere> last) {
    Ref<testing::FakeWhere> root = WhereRoot({first});
    // The fillers take counters 1 to 9 and bind nothing, which puts the last condition at exactly
    // 10, where its name runs into that of the first.
    for (int i = 0; i < 9; ++i) root->fChildren.push_back(Cond("and", "", "F", coIsNull));
    root->fChildren.push_back(last);
    return root;
  };
  // A name already taken gets _1 appended, and letter case is ignored in the comparison, so
  // P_AMOUNT10 clashes with P_amount10. For a list the suffix goes on the base, before the element
  // part: X at counter 1 has the base P_X1, its first element would be P_X1_P0, and that is
  // already the name of X1_P at counter 0. The base becomes P_X1_1 and the elements P_X1_1_P0 and
  // P_X1_1_P1.
  const struct {
    const char* name;
    Ref<testing::FakeWhere> root;
    const char* want;
    std::vector<std::string> names;
  } cases[] = {
      {"field and counter run together",
       apart(Cond("", "", "Amount1", coEqual, Variant(5)), Cond("and", "", "Amount", coEqual, Variant(7))),
       "\nwhere Amount1 = :P_Amount10\nand F is null\nand F is null\nand F is null\nand F is null\nand F is null"
       "\nand F is null\nand F is null\nand F is null\nand F is null\nand Amount = :P_Amount10_1",
       {"P_Amount10", "P_Amount10_1"}},
      {"names differ only in letter case",
       apart(Cond("", "", "amount1", coEqual, Variant(5)), Cond("and", "", "AMOUNT", coEqual, Variant(7))),
       nullptr,
       {"P_amount10", "P_AMOUNT10_1"}},
      {"a qualified field against a plain one",
       apart(Cond("", "", "T_A1", coEqual, Variant(5)), Cond("or", "T", "A", coGreaterThan, Variant(7))),
       nullptr,
       {"P_T_A10", "P_T_A10_1"}},
      {"a suffixed name of a list",
       WhereRoot({Cond("", "", "X1_P", coEqual, Variant(5)),
                  Cond("and", "", "X", coIn, Variant::ArrayOf({Variant(7), Variant(8)}))}),
       "\nwhere X1_P = :P_X1_P0\nand  X in (:P_X1_1_P0, :P_X1_1_P1) ",
       {"P_X1_P0", "P_X1_1_P0", "P_X1_1_P1"}},
  };
  for (const auto& c : cases) {
    const TRendered r = Render(c.root);
    // Cases without an expected text are judged by their names and values alone.
    if (c.want) {
      EXPECT_EQ(r.SQL, c.want) << c.name;
    }
    EXPECT_EQ(r.Names(), c.names) << c.name;
    // The values show what the names cannot: had two conditions shared an entry, the later value
    // would stand where 5 is expected.
    std::vector<int64_t> values;
    for (const auto& [name, value] : r.Params) values.push_back(value.AsInt64());
    EXPECT_EQ(values.front(), 5) << c.name << ": the first value is kept";
    // The cases with two names end with the value 7; the list case has three names and ends with
    // its second element, 8.
    EXPECT_EQ(values.back(), c.names.size() == 2 ? 7 : 8) << c.name;
  }
}

// A bare "not" negates what follows, first or later; later it joins as
// "and not", since "... = :P_A0\nnot B = ..." is no statement any database
// takes.
TEST(ProcessWhereOrHaving, ALaterNotJoinsAsAndNot) {
  // The word not is matched in any letter case and written in lower case. Inside a group the count
  // starts afresh: B directly follows the bracket and gets no join word, while C after it gets
  // "and not". An explicit "or not" keeps its or.
  const struct {
    Ref<testing::FakeWhere> root;
    const char* want;
  } cases[] = {
      {WhereRoot({Cond("", "", "A", coEqual, Variant(1)), Cond("not", "", "B", coEqual, Variant(2))}),
       "\nwhere A = :P_A0\nand not B = :P_B1"},
      {WhereRoot({Cond("", "", "A", coEqual, Variant(1)), Cond("NOT", "", "B", coIsNull)}),
       "\nwhere A = :P_A0\nand not B is null"},
      {WhereRoot({Cond("", "", "A", coEqual, Variant(1)),
                  Group("Not", {Cond("", "", "B", coEqual, Variant(2)), Cond("nOt", "", "C", coEqual, Variant(3))})}),
       "\nwhere A = :P_A0\nand not (B = :P_B1\nand not C = :P_C2) "},
      {WhereRoot({Cond("not", "", "A", coEqual, Variant(1)), Cond("or not", "", "B", coEqual, Variant(2))}),
       "\nwhere not A = :P_A0\nor not B = :P_B1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.root).SQL, c.want) << c.want;
}

// An EXISTS node renders the query it holds, with that query's own tables shortened to W1 and W2,
// and continues the counter of the outer clause. NAME takes 0, CUSTOMER 1 and PRICE 2, leaving 3;
// the EXISTS node itself takes no number.
TEST(ProcessWhereOrHaving, ExistsRendersItsOwnSubSelect) {
  Ref<FakeQueryReader> sub = New<FakeQueryReader>();
  sub->AddFrom(From("ORDERS", "ORD")).AddFrom(Joined("inner join", "ITEMS", "", {{"", "ORD.ID", "ITEMS.ORDER_ID"}}));
  // CUST.ID names a column of the outer query. It is not in the alias table of the sub-select, so
  // it stays as it is while ORD and ITEMS are replaced.
  sub->fWhere = WhereRoot({Cond("", "ORD", "CUSTOMER", coEqual, Variant("CUST.ID"), false, true),
                           Cond("and", "ITEMS", "PRICE", coGreaterThan, Variant(100))});
  auto exists = ExistsNode("and not", sub);
  // Children of an EXISTS node are not rendered. This one also leaves the counter alone, or PRICE
  // would not get number 2.
  exists->fChildren.push_back(Cond("", "", "IGNORED", coEqual, Variant(1)));

  const TRendered r = Render(WhereRoot({Cond("", "CUST", "NAME", coEqual, Variant("x")), exists}));
  EXPECT_EQ(r.SQL,
            "\nwhere CUST.NAME = :P_CUST_NAME0\n"
            "and not exists ( select * \nfrom ORDERS W1 \ninner join ITEMS W2 on (W1.ID=W2.ORDER_ID) "
            "\nwhere W1.CUSTOMER = CUST.ID\nand W2.PRICE > :P_ITEMS_PRICE2 ) ");
  // The second name still contains ITEMS although the text says W2.PRICE: shortening aliases
  // leaves parameter references untouched, so the text and the list keep agreeing.
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"P_CUST_NAME0", "P_ITEMS_PRICE2"}));
  EXPECT_EQ(r.Counter, 3);
}

// The query's condition tree holds an EXISTS node that points back to the same query. Without the
// refusal, rendering would descend from the query to its condition and back without end.
TEST(ProcessWhereOrHaving, ExistsOverAnEnclosingQueryIsRefused) {
  Ref<FakeQueryReader> query = New<FakeQueryReader>();
  query->AddFrom(From("T"));
  query->fWhere = WhereRoot({ExistsNode("", query)});
  EXPECT_EQ(Message([&] { Render(query->fWhere); }), "The EXISTS condition refers to a query that contains it.");
  query->fWhere = WhereRoot();  // breaks the reference cycle
}

// The answer depends on field names alone: operator, join word, letter case and table qualifier do
// not matter, and groups are searched at any depth. The whole name must match, so IDX is not ID.
// An empty tree counts as simple.
TEST(IsSimpleWhere, AcceptsOnlyTheKeyField) {
  Ref<FakeQueryReader> sub = New<FakeQueryReader>();
  // The sub-select filters on NAME, yet the root that holds it is expected to be simple, so the
  // search does not look into the query of an EXISTS node.
  sub->fWhere = WhereRoot({Cond("", "", "NAME", coEqual, Variant(1))});
  const struct {
    Ref<testing::FakeWhere> root;
    bool simple;
  } cases[] = {
      {WhereRoot(), true},
      {WhereRoot({Cond("", "", "id", coIn, Variant(1)), Group("or", {Cond("", "X", "Id", coEqual, Variant(2))})}), true},
      {WhereRoot({ExistsNode("", sub)}), true},
      {WhereRoot({Cond("", "", "ID", coEqual, Variant(1)), Cond("and", "", "NAME", coEqual, Variant(2))}), false},
      {WhereRoot({Group("", {Group("", {Cond("", "", "IDX", coEqual, Variant(1))})})}), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(IsSimpleWhere(cases[i].root, "ID"), cases[i].simple) << i;
}

// ---------------------------------------------------------------------------
// Names, join words, binds and directions

TEST(CheckSQLName, AcceptsPlainAndQualifiedIdentifiersOnly) {
  // A name is one part, or two parts joined by a single dot. Each part starts with a letter, an
  // underscore or a dollar sign, and digits may follow from the second character on.
  for (const char* name : {"T.F", "$F", "_a", "A1$x", "a.$b"}) EXPECT_NO_THROW(CheckSQLName(name)) << name;
  // Covers wrong characters, a leading digit, empty parts, a third part and a letter outside
  // ASCII. The message must quote the whole name, even the empty one, which then shows as a pair
  // of double quotes.
  for (const char* name : {"a;b", "x y", "1a", "", "T.", ".F", "A.B.C", "F'", "a-b", "é"})
    EXPECT_NE(Message([name] { CheckSQLName(name); }).find(std::string("\"") + name + "\""), std::string::npos)
        << name;
}

// The limit is worked out from the content of the dialect, not from a stored number. That makes
// some unrelated-looking fields significant, as the changed Oracle dialect below shows.
TEST(IdentifierLength, FollowsTheDatabaseTheDialectIsFor) {
  const TDriverSyntax firebird3 = FirebirdSyntax(300000000), firebird4 = FirebirdSyntax(400000000);
  const TDriverSyntax mysql = MySQLSyntax(), oracle = OracleSyntax();
  TDriverSyntax oracleWithoutRowLimit = OracleSyntax();
  // Clearing the two row limit templates is all that turns this dialect into the older Oracle: the
  // expected length drops from 128 to 30.
  oracleWithoutRowLimit.WhereLimit = u"";
  oracleWithoutRowLimit.WhereOffset = u"";
  // The hand-made MySQL-like dialect gets the same 255 as no dialect at all, so having MySQL's
  // operator templates is not enough to be taken for MySQL.
  const struct {
    const char* name;
    const TDriverSyntax* syntax;
    size_t want;
  } cases[] = {
      {"Firebird 3", &firebird3, 31},
      {"Firebird 4", &firebird4, 31},
      {"MySQL", &mysql, 64},
      {"Oracle 12c and later", &oracle, 128},
      {"Oracle before 12c", &oracleWithoutRowLimit, 30},
      {"another dialect", &kMySQL, 255},
      {"no dialect", nullptr, 255},
  };
  for (const auto& c : cases) EXPECT_EQ(IdentifierLength(c.syntax), c.want) << c.name;
}

// The database would refuse the name only after the statement reached it.
TEST(CheckSQLName, RefusesANamePartLongerThanTheDialectTakes) {
  const TDriverSyntax firebird = FirebirdSyntax(300000000), mysql = MySQLSyntax();
  for (const TDriverSyntax* syntax : {&firebird, &mysql}) {
    // Taken from the function itself, so the boundary tested here moves along if a dialect's limit
    // changes.
    const size_t limit = IdentifierLength(syntax);
    const std::string longest(limit, 'N'), longer(limit + 1, 'N');
    // Each part is measured on its own. With a limit of 31, "T." and a part of 31 characters make
    // 33 in total and still pass.
    for (const std::string& name : {longest, "T." + longest, longest + ".F"})
      EXPECT_NO_THROW(CheckSQLName(name, syntax)) << name;
    // One character over the limit is refused wherever the long part stands: alone, after the dot
    // or before it.
    for (const std::string& name : {longer, "T." + longer, longer + ".F"}) {
      const std::string message = Message([&] { CheckSQLName(name, syntax); });
      // The message quotes the full name with its qualifier, not just the part that is too long.
      EXPECT_EQ(message, "Invalid name \"" + name + "\" in SQL: longer than the " + std::to_string(limit) +
                             " bytes the database takes.");
    }
  }
  // Without a dialect the general limit of 255 applies, and a name of exactly that length is
  // accepted.
  EXPECT_NO_THROW(CheckSQLName(std::string(255, 'N')));
}

// Goes through every place where a name enters the text: condition fields, columns given as
// values, tables, aliases, join sides, grouping and ordering. A renderer that did not hand its
// dialect on to the name check would let the 32 characters pass, since the general limit is 255.
TEST(ClauseRenderers, RefuseANameLongerThanTheDialectTakesBeforeWritingAnything) {
  const TDriverSyntax firebird = FirebirdSyntax(300000000);
  // One more than the 31 that the Firebird dialect takes.
  const std::string longer(32, 'N');
  const auto where = [&](Ref<testing::FakeWhere> root) {
    // The tree is captured by value because the parameter holding it is gone when the returned
    // function runs. The dialect is captured by reference, which is fine as it lives until the end
    // of the test.
    return [&firebird, root](std::string& sql) {
      Ref<IParameters> params = New<TParameters>();
      int32_t counter = 0;
      ProcessWhereOrHaving(&firebird, root, sql, params, false, true, 0, counter);
    };
  };
  const auto froms = [&](std::vector<Ref<testing::FakeFrom>> entries) {
    // The entries are copied into the function for the same reason; the query and alias table are
    // made anew when it runs.
    return [&firebird, entries](std::string& sql) {
      Ref<FakeQueryReader> q = New<FakeQueryReader>();
      for (const auto& e : entries) q->AddFrom(e);
      TAliasTable aliases(true, "A");
      ProcessFroms(&firebird, q, sql, aliases);
    };
  };
  const std::function<void(std::string&)> cases[] = {
      where(WhereRoot({Cond("", "", longer, coEqual, Variant(1))})),
      where(WhereRoot({Cond("", "", "F", coEqual, Variant(longer), false, true)})),
      froms({From(longer)}),
      froms({From("T", longer)}),
      froms({From("T"), Joined("inner join", "U", "", {{"", "T.ID", "U." + longer}})}),
      [&](std::string& sql) {
        Ref<FakeQueryReader> q = New<FakeQueryReader>();
        q->AddGroupBy(longer);
        ProcessGroupBy(&firebird, q->GroupBy(), sql);
      },
      [&](std::string& sql) {
        Ref<FakeQueryReader> q = New<FakeQueryReader>();
        q->AddOrderBy("T." + longer, "asc");
        ProcessOrderBy(&firebird, q->OrderBy(), sql);
      },
  };
  // The starting text stands for what earlier clauses wrote. It must survive in full, without even
  // a dangling keyword.
  for (const auto& render : cases) {
    std::string sql = "select *";
    EXPECT_NE(Message([&] { render(sql); }).find("longer than the 31 bytes"), std::string::npos);
    EXPECT_EQ(sql, "select *");
  }
}

// The builders below put a valid entry before most of the bad ones. A renderer that appended while
// checking would already have written that entry when it met the bad one, and the comparison with
// the starting text would show it.
TEST(ClauseRenderers, RefuseBadTextsBeforeWritingAnything) {
  Ref<IParameters> params = New<TParameters>();
  const auto where = [&](Ref<testing::FakeWhere> root) {
    return [root, params](std::string& sql) {
      int32_t counter = 0;
      ProcessWhereOrHaving(&kFirebird, root, sql, params, false, true, 0, counter);
    };
  };
  const auto froms = [](std::vector<Ref<testing::FakeFrom>> entries) {
    return [entries](std::string& sql) {
      Ref<FakeQueryReader> q = New<FakeQueryReader>();
      for (const auto& e : entries) q->AddFrom(e);
      TAliasTable aliases(true, "A");
      ProcessFroms(&kFirebird, q, sql, aliases);
    };
  };
  const auto groupBy = [](const char* field) {
    return [field](std::string& sql) {
      Ref<FakeQueryReader> q = New<FakeQueryReader>();
      // The valid first field would be left in the text if fields were written one at a time
      // before all had been checked.
      q->AddGroupBy("OK").AddGroupBy(field);
      ProcessGroupBy(&kFirebird, q->GroupBy(), sql);
    };
  };
  const auto orderBy = [](const char* field, const char* sort) {
    return [field, sort](std::string& sql) {
      Ref<FakeQueryReader> q = New<FakeQueryReader>();
      // Here either the field or the direction can be the bad part; the entry in front is valid in
      // both.
      q->AddOrderBy("OK", "asc").AddOrderBy(field, sort);
      ProcessOrderBy(&kFirebird, q->OrderBy(), sql);
    };
  };
  // One node shared by several of the trees below, always as their first condition.
  const auto ok = Cond("", "", "OK", coEqual, Variant(1));
  // The second member is the text the message must quote. For a qualified field that is the whole
  // name, so a bad table shows up as "x y.F". Join words, join kinds, literals and sort directions
  // go into the statement as text and cannot be bound as parameters, so they are held to fixed
  // forms just like names.
  const struct {
    std::function<void(std::string&)> render;
    const char* named;
  } cases[] = {
      {where(WhereRoot({ok, Cond("and", "", "a;b", coEqual, Variant(1))})), "a;b"},
      {where(WhereRoot({ok, Cond("and", "x y", "F", coEqual, Variant(1))})), "x y.F"},
      {where(WhereRoot({ok, Cond("and", "", "F", coEqual, Variant("1a"), false, true)})), "1a"},
      {where(WhereRoot({ok, Cond("and", "", "F", coEqual, Variant("G; drop table X"), false, true)})),
       "G; drop table X"},
      {where(WhereRoot({ok, Cond("xor", "", "F", coEqual, Variant(1))})), "xor"},
      {where(WhereRoot({ok, Group("and", {Cond("and;", "", "F", coEqual, Variant(1))})})), "and;"},
      {froms({From("a;b")}), "a;b"},
      {froms({From("T", "x y")}), "x y"},
      {froms({From("T"), Joined("inner join; drop", "U", "", {{"", "T.ID", "U.ID"}})}), "inner join; drop"},
      {froms({From("T"), Joined("inner join", "U", "", {{"", "T.ID", "1a"}})}), "1a"},
      {froms({From("T"), Joined("inner join", "U", "", {{"", "'a'b'", "U.ID"}})}), "'a'b'"},
      {froms({From("T"), Joined("inner join", "U", "", {{"", "T.ID", "'abc"}})}), "'abc"},
      {froms({From("T"), Joined("left join", "U", "", {{"", "T.ID", "U.ID"}, {"nor", "T.X", "U.X"}})}), "nor"},
      {groupBy("a;b"), "a;b"},
      {orderBy("x y", "asc"), "x y"},
      {orderBy("F", "up"), "up"},
  };
  for (const auto& c : cases) {
    std::string sql = "select *";
    EXPECT_NE(Message([&] { c.render(sql); }).find(std::string("\"") + c.named + "\""), std::string::npos) << c.named;
    EXPECT_EQ(sql, "select *") << c.named;
  }
}

// The counterpart of the refusals: join kinds and sort directions are accepted in any letter case
// and written as given, an empty direction adds nothing, and a quoted literal may stand as a join
// side, including the empty one and one with a doubled quote. A null dialect is enough for all
// three renderers.
TEST(ClauseRenderers, AcceptTheFormsTheQueryModelWrites) {
  Ref<FakeQueryReader> q = New<FakeQueryReader>();
  q->AddFrom(From("DOCS", "D"))
      .AddFrom(Joined("LEFT OUTER JOIN", "RIGHTS", "R",
                      {{"", "R.OBJ", "D.ID"}, {"and", "R.GRANTEE", "'O''Neil'"}, {"and", "R.NOTE", "''"}}));
  q->AddGroupBy("D.KIND").AddGroupBy("$F");
  q->AddOrderBy("D.KIND", "DESC").AddOrderBy("TOTAL", "").AddOrderBy("_a", "Asc");
  std::string sql = "select *";
  // Filled by ProcessFroms as it writes the entries. The text still shows the aliases D and R,
  // since replacing them is a separate step.
  TAliasTable aliases(true, "A");
  ProcessFroms(nullptr, q, sql, aliases);
  ProcessGroupBy(nullptr, q->GroupBy(), sql);
  ProcessOrderBy(nullptr, q->OrderBy(), sql);
  EXPECT_EQ(sql,
            "select *\nfrom DOCS D \nLEFT OUTER JOIN RIGHTS R on (R.OBJ=D.ID and R.GRANTEE='O''Neil' and R.NOTE='') "
            "\ngroup by D.KIND, $F\norder by D.KIND DESC, TOTAL, _a Asc ");
}

// ---------------------------------------------------------------------------
// FROM, GROUP BY, ORDER BY

TEST(ProcessFroms, RendersEntriesJoinsAndPredicates) {
  // A table without alias is declared under its own name, as in "T T", so there is always an alias
  // to refer to. The first predicate of a join loses its and or or but keeps a not, which leaves
  // the blank in "( not". A join without predicates gets no on part, and an empty list writes
  // nothing, not even the keyword.
  const struct {
    std::vector<Ref<testing::FakeFrom>> entries;
    const char* want;
  } cases[] = {
      {{From("CUSTOMERS", "C"), Joined("inner join", "ORDERS", "O", {{"", "O.CUSTOMER", "C.ID"}}),
        Joined("left outer join", "ITEMS", "I", {{"or", "I.ORDER_ID", "O.ID"}, {"and", "I.KIND", "'A'"}})},
       "select\nfrom CUSTOMERS C \ninner join ORDERS O on (O.CUSTOMER=C.ID) "
       "\nleft outer join ITEMS I on (I.ORDER_ID=O.ID and I.KIND='A') "},
      {{From("T"), Joined("join", "U", "", {{"not", "U.ID", "T.ID"}, {"or not", "U.X", "T.X"}})},
       "select\nfrom T T \njoin U U on ( not U.ID=T.ID or not U.X=T.X) "},
      {{From("T"), Joined("inner join", "U", "", {{"and not", "U.ID", "T.ID"}})},
       "select\nfrom T T \ninner join U U on ( not U.ID=T.ID) "},
      {{From("T"), Joined("full join", "U", "X", {})}, "select\nfrom T T \nfull join U X "},
      {{}, "select"},
  };
  for (const auto& c : cases) {
    Ref<FakeQueryReader> q = New<FakeQueryReader>();
    for (const auto& e : c.entries) q->AddFrom(e);
    std::string sql = "select";
    TAliasTable aliases(true, "A");
    ProcessFroms(&kFirebird, q, sql, aliases);
    EXPECT_EQ(sql, c.want);
    // Each entry is registered once, the joined tables as well as the first one.
    EXPECT_EQ(aliases.Count(), static_cast<int32_t>(c.entries.size()));
  }
}

// Both dialects read a join side's literal by the doubled-quote rule alone
// (MySQL sessions run with NO_BACKSLASH_ESCAPES), so a backslash is data.
// What MySQL would read otherwise never reaches the text: a prefixed
// literal, and a literal with nothing but blanks between it and the side
// before it, which MySQL joins to that side.
TEST(ProcessFroms, JoinLiteralsPassOnlyWhereEveryDialectReadsThemAlike) {
  // A literal passes if it opens and closes with a quote and the quotes in between come in pairs:
  // four quotes are a text holding one quote, three are left unclosed. A second predicate without
  // a join word is refused whether or not literals are involved, and the message then quotes the
  // whole predicate, such as "U.KIND=T.KIND". With _utf8 as the side before it, the literal 'b'
  // would read as one text with a character set prefix.
  const struct {
    std::vector<testing::FakePredicateSpec> predicates;
    const char* want;     // the ON clause; nullptr: refused
    const char* refused;  // named in the message
  } cases[] = {
      {{{"", "U.NAME", "'it''s'"}}, "on (U.NAME='it''s') ", nullptr},
      {{{"", "U.NAME", "''"}}, "on (U.NAME='') ", nullptr},
      {{{"", "U.NAME", "''''"}}, "on (U.NAME='''') ", nullptr},
      {{{"", "U.PATH", "'C:\\dir\\'"}}, "on (U.PATH='C:\\dir\\') ", nullptr},
      {{{"", "'\\'", "U.PATH"}}, "on ('\\'=U.PATH) ", nullptr},
      {{{"", "U.NAME", "'a'"}, {"and", "'b'", "U.KIND"}}, "on (U.NAME='a' and 'b'=U.KIND) ", nullptr},
      {{{"", "U.NAME", "'a'"}, {"or", "U.KIND", "'b'"}}, "on (U.NAME='a' or U.KIND='b') ", nullptr},
      {{{"", "U.NAME", "'a' 'b'"}}, nullptr, "'a' 'b'"},
      {{{"", "U.NAME", "'a''b"}}, nullptr, "'a''b"},
      {{{"", "U.NAME", "'a'b'"}}, nullptr, "'a'b'"},
      {{{"", "U.NAME", "'''"}}, nullptr, "'''"},
      {{{"", "U.NAME", "'a'||'b'"}}, nullptr, "'a'||'b'"},
      {{{"", "U.NAME", "N'a'"}}, nullptr, "N'a'"},
      {{{"", "U.NAME", "_utf8'a'"}}, nullptr, "_utf8'a'"},
      {{{"", "U.NAME", "X'41'"}}, nullptr, "X'41'"},
      {{{"", "U.NAME", "\"a\""}}, nullptr, "\"a\""},
      {{{"", "U.NAME", "'a'"}, {"", "'b'", "U.KIND"}}, nullptr, "'b'=U.KIND"},
      {{{"", "U.NAME", "'a'"}, {"", "U.KIND", "T.KIND"}}, nullptr, "U.KIND=T.KIND"},
      {{{"", "U.CODE", "_utf8"}, {"", "'b'", "U.KIND"}}, nullptr, "'b'=U.KIND"},
  };
  for (const auto& c : cases) {
    Ref<FakeQueryReader> q = New<FakeQueryReader>();
    // Starts without predicates, which are then added from the table row, as their number differs
    // from case to case.
    Ref<testing::FakeFrom> joined = Joined("inner join", "U", "", {});
    for (const auto& p : c.predicates)
      joined->fJoin->fPredicates.push_back(New<testing::FakePredicate>(p.Bind, p.Left, p.Right));
    q->AddFrom(From("T")).AddFrom(joined);
    // The same query is rendered under both dialects with a new string and alias table each time,
    // so acceptance and refusal have to agree between them.
    for (const TDriverSyntax* syntax : {&kFirebird, &kMySQL}) {
      std::string sql = "select";
      TAliasTable aliases(false, "A");
      if (c.want) {
        ProcessFroms(syntax, q, sql, aliases);
        EXPECT_EQ(sql, std::string("select\nfrom T T \ninner join U U ") + c.want);
      } else {
        EXPECT_NE(Message([&] { ProcessFroms(syntax, q, sql, aliases); }).find(std::string("\"") + c.refused + "\""),
                  std::string::npos)
            << c.refused;
        // The from entry before the join is valid, but must not have been written either.
        EXPECT_EQ(sql, "select") << c.refused;
      }
    }
  }
}

// Join predicates follow the same rule as conditions: a bare not after the first predicate is
// written as "and not", in lower case whatever the case given.
TEST(ProcessFroms, ALaterNotJoinsAsAndNot) {
  Ref<FakeQueryReader> q = New<FakeQueryReader>();
  q->AddFrom(From("T")).AddFrom(Joined("join", "U", "", {{"", "U.ID", "T.ID"}, {"NOT", "U.X", "T.X"}}));
  std::string sql = "select";
  TAliasTable aliases(true, "A");
  ProcessFroms(&kFirebird, q, sql, aliases);
  EXPECT_EQ(sql, "select\nfrom T T \njoin U U on (U.ID=T.ID and not U.X=T.X) ");
}

TEST(ProcessGroupByAndOrderBy, WriteNothingForEmptyListsAndOneClosingBlank) {
  Ref<FakeQueryReader> q = New<FakeQueryReader>();
  // The text already ends in a line break. The expected result has just one before group by, so a
  // break that is already there is not doubled, whereas order by still gets its own.
  std::string sql = "select *\n";
  ProcessGroupBy(&kFirebird, q->GroupBy(), sql);
  ProcessOrderBy(&kFirebird, q->OrderBy(), sql);
  EXPECT_EQ(sql, "select *\n");

  q->AddGroupBy("A").AddOrderBy("A", "desc");
  ProcessGroupBy(&kFirebird, q->GroupBy(), sql);
  ProcessOrderBy(&kFirebird, q->OrderBy(), sql);
  // The single closing blank comes after the last direction; between the grouped field and order
  // by there is just the line break.
  EXPECT_EQ(sql, "select *\ngroup by A\norder by A desc ");
}

// ---------------------------------------------------------------------------
// Alias table

TEST(TAliasTable, OrdersByDecreasingLengthAndNumbersByRegistration) {
  // Two orders are at work. The index follows the length of the alias, longest first, with equal
  // lengths such as THR and TRE kept in the order they were added. The number in the short alias
  // follows registration, so SIXSIX, added second, is found at index 0 but is called A2.
  TAliasTable aliases(true, "A");
  aliases.Add("T1", "X");
  aliases.Add("T6", "SIXSIX");
  aliases.Add("T3", "THR");
  aliases.Add("T3b", "TRE");
  const struct {
    const char* table;
    const char* alias;
    const char* shortAlias;
  } want[] = {{"T6", "SIXSIX", "A2"}, {"T3", "THR", "A3"}, {"T3b", "TRE", "A4"}, {"T1", "X", "A1"}};
  ASSERT_EQ(aliases.Count(), 4);
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(aliases.GetTable(i), want[i].table);
    EXPECT_EQ(aliases.GetAlias(i), want[i].alias);
    EXPECT_EQ(aliases.GetShortAlias(i), want[i].shortAlias);
  }
  // Valid indexes run from 0 to Count() - 1. With four entries, 4 is the first one past the end,
  // and a negative index is refused in the same way.
  EXPECT_THROW(aliases.GetTable(4), EArgumentOutOfRangeException);
  EXPECT_THROW(aliases.GetAlias(-1), EArgumentOutOfRangeException);
  EXPECT_THROW(aliases.GetShortAlias(4), EArgumentOutOfRangeException);
}

// All aliases are replaced in a single pass over the words. In the first case XY becomes A1 while
// the query's own A1 becomes A2; replacing one alias after the other would turn XY.F into A1.F and
// then into A2.F. A table name after from or join stays even if it equals the alias, so "CUSTOMERS
// CUSTOMERS" becomes "CUSTOMERS A1". A column named like an alias stays as well, as in FOO.O.
TEST(SimplifyTableAliases, RewritesEachWordOnce) {
  const struct {
    std::vector<std::pair<const char*, const char*>> entries;  // table, alias
    const char* in;
    const char* want;
  } cases[] = {
      // A query alias of the short form is not rewritten a second time.
      {{{"T1", "XY"}, {"T2", "A1"}},
       "select XY.F, A1.G\nfrom T1 XY \ninner join T2 A1 on (XY.ID=A1.ID) ",
       "select A1.F, A2.G\nfrom T1 A1 \ninner join T2 A2 on (A1.ID=A2.ID) "},
      // A table without alias declared under its own name.
      {{{"CUSTOMERS", "CUSTOMERS"}},
       "select CUSTOMERS.NAME\nfrom CUSTOMERS CUSTOMERS \nwhere CUSTOMERS.ID = :P_CUSTOMERS_ID0",
       "select A1.NAME\nfrom CUSTOMERS A1 \nwhere A1.ID = :P_CUSTOMERS_ID0"},
      // An alias that ends a longer one.
      {{{"T", "T"}, {"UT", "UT"}},
       "select UT.A, T.B\nfrom T T \njoin UT UT on (UT.X=T.X) ",
       "select A2.A, A1.B\nfrom T A1 \njoin UT A2 on (A2.X=A1.X) "},
      // Literals and parameter references stay as they are.
      {{{"T", "O"}}, "from T O \nwhere O.F = 'O.F O. '' O.' and O.G = :O.H", "from T A1 \nwhere A1.F = 'O.F O. '' O.' and A1.G = :O.H"},
      // Words that merely contain an alias.
      {{{"T", "O"}}, "from T O \nwhere NO.F = 1 and O.F = FOO.O", "from T A1 \nwhere NO.F = 1 and A1.F = FOO.O"},
  };
  for (const auto& c : cases) {
    TAliasTable aliases(true, "A");
    // The order of adding decides the numbers: T is added before UT and becomes A1, although UT is
    // the longer alias.
    for (const auto& [table, alias] : c.entries) aliases.Add(table, alias);
    std::string sql = c.in;
    // Works in place on the finished text, so the aliases must have been registered before this
    // call.
    SimplifyTableAliases(sql, aliases);
    EXPECT_EQ(sql, c.want);
  }
}

}  // namespace
}  // namespace kz
