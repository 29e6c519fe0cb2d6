/*
 * Checks how a condition tree is built, queried, copied, cleaned up and turned into text and back.
 * Where adds leaves and OpenBracket adds nested levels. The tests then read the tree back through
 * item getters, ParamsOf or Describe and compare it with literal expectations. Relative-date
 * operators read a shared clock at the moment Where or SetOperator runs, so a TFixedClock has to
 * be alive at that point. Failure paths go through ExpectRaises, which compares the whole message.
 */
#include "Common.Condition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.DateUtils.h"
#include "Common.Streams.h"
#include "Common.Text.h"

namespace kz {
namespace {

using enum TConditionOperator;

// Makes the relative-date operators see a fixed local wall-clock time.
class TFixedClock {
 public:
  // SetConditionClock hands back the clock it replaces, which is kept for the destructor. The
  // lambda captures the time by value because it runs long after the constructor's argument is
  // gone. It returns UTC, so the given local time is converted on every call.
  explicit TFixedClock(TDateTime local) { fPrevious = SetConditionClock([local] { return LocalToUtc(local); }); }
  // Puts the earlier clock back even when an ASSERT leaves the test early. Clocks must end in
  // reverse order of creation, which block scopes guarantee.
  ~TFixedClock() { SetConditionClock(std::move(fPrevious)); }
  // A copy's destructor would restore the old clock while the first object is still meant to be in
  // force, so copying is ruled out.
  TFixedClock(const TFixedClock&) = delete;
  TFixedClock& operator=(const TFixedClock&) = delete;

 private:
  TConditionClock fPrevious;
};

// Date values count in days, so callers add a fraction for the time of day: Date(2024, 1, 17) +
// 0.5 is noon.
TDateTime Date(int year, int month, int day) { return EncodeDate(year, month, day); }

Ref<TCondition> NewCondition() { return New<TCondition>(); }

// name=value of every parameter of an item, in order.
std::string ParamsOf(const Ref<IConditionItem>& item) {
  // An item without parameters gives an empty string, which the tests use as the expectation for
  // operators that take no value.
  std::string text;
  Ref<IParameters> params = item->GetParams();
  for (int32_t i = 0; i < params->Count(); ++i) {
    if (i > 0) text += ' ';
    Ref<IParameter> entry = params->Get(i);
    const Variant value = entry->GetValue();
    // Dates are shown as a fixed word, which keeps expected strings free of date formatting. It
    // also hides wrong dates, so tests that care about the bounds read them with AsDateTime.
    text += entry->GetName() + "=" + (value.VarType() == varDate ? "date" : VarToStr(value));
  }
  return text;
}

void ExpectRaises(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    // Reached only if the call returned normally. The failure is recorded and the test goes on, so
    // one run can report several missing exceptions.
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const Exception& e) {
    // Only Exception and its descendants are caught here. Any other type passes through to the
    // test framework, which reports the test as failed.
    EXPECT_EQ(e.Message(), message);
  }
}

// ---------------------------------------------------------------------------
// Building leaves

TEST(TConditionWhere, NamesValuesAfterFieldAndCount) {
  TFixedClock clock(Date(2024, 1, 17) + 0.5);
  // Suffixes depend on the operator. List operators number from 0, so an array of 1 and 10 gives
  // P_0 and P_1. Day ranges use _L and _H, and the N-day operators append the day count under the
  // next index, 2. One-sided date operators use the bare field name. Null tests and coLoggedUser
  // drop the value, which is why those rows pass a 5 that must not show up.
  const struct {
    const char* field;
    TConditionOperator op;
    Variant value;
    const char* params;
  } cases[] = {
      {"P", coBetween, Variant::ArrayOf({Variant(1), Variant(10)}), "P_0=1 P_1=10"},
      {"P", coIn, Variant::ArrayOf({Variant("a"), Variant("b"), Variant("c")}), "P_0=a P_1=b P_2=c"},
      {"P", coIn, Variant(5), "P_0=5"},
      {"P", coEqual, Variant("x"), "P_0=x"},
      {"P", coContaining, Variant("x"), "P_0=x"},
      {"P", coIsNull, Variant(5), ""},
      {"P", coIsNotNull, Variant(5), ""},
      {"P", coLoggedUser, Variant(5), ""},
      {"D", coToday, Variant(5), "D_L=date D_H=date"},
      {"D", coLastNDays, Variant(7), "D_L=date D_H=date D_2=7"},
      {"D", coNextNDays, Variant(3), "D_L=date D_H=date D_2=3"},
      {"D", coUntilToday, Variant(5), "D=date"},
      {"D", coFromNow, Variant(5), "D=date"},
  };
  for (const auto& c : cases) {
    Ref<TCondition> condition = NewCondition();
    condition->Where(c.field, c.op, c.value);
    // Fatal on purpose, because the next line reads item 0.
    ASSERT_EQ(condition->Count(), 1);
    EXPECT_EQ(ParamsOf(condition->Get(0)), c.params) << ConditionOperatorToSerializationString(c.op);
  }
}

// Only list operators such as coIn and coBetween split an array into parameters. With coEqual the
// two numbers stay together in a single array value.
TEST(TConditionWhere, ArrayStaysOneValueForOtherOperators) {
  Ref<TCondition> condition = NewCondition();
  condition->Where("P", coEqual, Variant::ArrayOf({Variant(1), Variant(2)}));
  Ref<IParameters> params = condition->Get(0)->GetParams();
  ASSERT_EQ(params->Count(), 1);
  EXPECT_TRUE(params->Value(0).IsArray());
}

TEST(TConditionWhere, AddParamCountsOneMore) {
  Ref<TCondition> condition = NewCondition();
  condition->Where("P", coIn, Variant(5));
  Ref<IConditionItem> item = condition->Get(0);
  // One parameter exists, yet the new one gets suffix 2, so P_1 is skipped. Code that looks
  // parameters up by name must not expect an unbroken sequence after AddParam.
  item->AddParam(Variant(7));
  EXPECT_EQ(ParamsOf(item), "P_0=5 P_2=7");
  EXPECT_EQ(item->Value().AsInteger(), 5) << "Value is the first parameter";
}

TEST(TConditionWhere, ListAndStreamForms) {
  Ref<TParameters> given = New<TParameters>();
  // The names are chosen to differ from the generated ones, so a list form that copied them would
  // show up in the first comparison below.
  given->Add("ignored", Variant(1));
  given->Add("names", Variant(2));
  Ref<TCondition> condition = NewCondition();
  condition->Where("P", coIn, *given);
  condition->Where("Q", coIsNull, *given);
  EXPECT_EQ(ParamsOf(condition->Get(0)), "P_0=1 P_1=2") << "the given names are not used";
  EXPECT_EQ(ParamsOf(condition->Get(1)), "") << "an operator without values ignores the list";

  TMemoryStream stream;
  stream.WriteBuffer("abc", 3);
  // The stream is not rewound after the write, and all three bytes are still expected in the
  // stored value.
  condition->Where("B", coEqual, stream);
  const Variant blob = condition->Get(2)->Value();
  ASSERT_EQ(blob.VarType(), varArray | varByte);
  EXPECT_EQ(blob.ArrayCount(), 3u);
}

TEST(TConditionWhere, NestedItemsCarryTheBracketChain) {
  // Puts the same field on three levels to show how parameter names stay apart. A nested leaf adds
  // its own UID to the name, preceded by the UIDs of the brackets around it, except that the
  // outermost bracket is left out. The deepest leaf is therefore P_, the inner bracket's UID, its
  // own UID, then _0.
  Ref<TCondition> top = NewCondition();
  top->Where("P", coEqual, Variant(1));
  Ref<ICondition> inner = top->OpenBracket();
  inner->Where("P", coEqual, Variant(2));
  Ref<ICondition> deepest = inner->OpenBracket();
  deepest->Where("P", coEqual, Variant(3));

  Ref<IConditionItem> bracket = top->Get(1);
  Ref<IConditionItem> innerLeaf = inner->Get(0);
  Ref<IConditionItem> innerBracket = inner->Get(1);
  Ref<IConditionItem> deepLeaf = deepest->Get(0);
  // A top-level leaf has no UID part in its name, so two top-level leaves on the same field share
  // a parameter name. The ToParams test below depends on this.
  EXPECT_EQ(top->Get(0)->GetInternalUID(), "");
  EXPECT_EQ(innerLeaf->GetInternalUID(), "_" + innerLeaf->UID());
  EXPECT_EQ(ParamsOf(innerLeaf), "P_" + innerLeaf->UID() + "_0=2");
  EXPECT_EQ(ParamsOf(deepLeaf), "P_" + innerBracket->UID() + "_" + deepLeaf->UID() + "_0=3");
  // A UID is 32 uppercase hexadecimal digits without braces or dashes, so it can be embedded in a
  // parameter name as it stands.
  EXPECT_EQ(bracket->UID().size(), 32u);
  EXPECT_EQ(bracket->UID().find_first_not_of("0123456789ABCDEF"), std::string::npos);

  EXPECT_EQ(top->Get(0)->Level(), 0);
  EXPECT_EQ(innerLeaf->Level(), 1);
  EXPECT_EQ(deepLeaf->Level(), 2);
}

TEST(TConditionWhere, ToParamsMergesSameNamesAndSkipsNullTests) {
  Ref<TCondition> condition = NewCondition();
  condition->Where("P", coEqual, Variant(1));
  condition->Where("P", coEqual, Variant(2));
  condition->Where("N", coIsNull, Variant());
  condition->OpenBracket()->Where("Q", coEqual, Variant(3));
  // Where left the null test without parameters, so one is added by hand. This shows that ToParams
  // skips the item because of its operator and not merely because its list is empty.
  condition->Get(2)->GetParams()->Add("N_0", Variant(9));

  Ref<TParameters> params = New<TParameters>();
  condition->ToParams(params);
  // Four items give two parameters: both P leaves fall together under P_0, the null test is
  // skipped, and the leaf inside the bracket adds the second.
  ASSERT_EQ(params->Count(), 2);
  EXPECT_EQ(params->Value("P_0").AsInteger(), 2) << "the later item's value wins";
  EXPECT_EQ(params->Get(1)->GetName(), "Q_" + condition->Get(3)->GetSubCondition()->Get(0)->UID() + "_0");
  EXPECT_FALSE(params->Exists("N_0")) << "a null test contributes nothing";
  ExpectRaises([&] { condition->ToParams(nullptr); }, "ToParams needs a parameter list to append to");
}

// ---------------------------------------------------------------------------
// Relative dates

TEST(ConditionDateBounds, FollowTheCalendarOfTheClock) {
  const TDateTime now = Date(2024, 1, 17) + 0.5;  // a Wednesday
  TFixedClock clock(now);
  const TDateTime today = Date(2024, 1, 17);
  const TDateTime monday = Date(2024, 1, 15);
  // The high bound is the start of the following period, not the last moment of the range: today
  // runs from 17 to 18 January. The N-day ranges include today, so coLastNDays with 7 runs from 10
  // to 18 January. Open sides use fixed limits. Day, week, month and year bounds are in local
  // time, whereas coUntilNow and coFromNow give the current moment in UTC.
  const struct {
    TConditionOperator op;
    int32_t days;
    TDateTime low, high;
  } cases[] = {
      {coYesterday, 0, today - 1, today},
      {coToday, 0, today, today + 1},
      {coTomorrow, 0, today + 1, today + 2},
      {coLastWeek, 0, monday - 7, monday},
      {coThisWeek, 0, monday, monday + 7},
      {coNextWeek, 0, monday + 7, monday + 14},
      {coLastMonth, 0, Date(2023, 12, 1), Date(2024, 1, 1)},
      {coThisMonth, 0, Date(2024, 1, 1), Date(2024, 2, 1)},
      {coNextMonth, 0, Date(2024, 2, 1), Date(2024, 3, 1)},
      {coLastYear, 0, Date(2023, 1, 1), Date(2024, 1, 1)},
      {coThisYear, 0, Date(2024, 1, 1), Date(2025, 1, 1)},
      {coNextYear, 0, Date(2025, 1, 1), Date(2026, 1, 1)},
      {coLastNDays, 7, today - 7, today + 1},
      {coNextNDays, 7, today, today + 8},
      {coUntilToday, 0, -328351.0, today + 1},
      {coFromToday, 0, today, 2958465.0},
      {coUntilNow, 0, -328351.0, LocalToUtc(now)},
      {coFromNow, 0, LocalToUtc(now), 2958465.99999999},
  };
  for (const auto& c : cases) {
    const std::string name = ConditionOperatorToSerializationString(c.op);
    // Exact comparison works because day bounds are whole numbers, and the two bounds based on the
    // current moment come from the same LocalToUtc conversion.
    EXPECT_EQ(GetDateTimeLow(c.op, c.days), c.low) << name;
    EXPECT_EQ(GetDateTimeHi(c.op, c.days), c.high) << name;
  }
}

TEST(ConditionDateBounds, MonthAndWeekEdges) {
  // Covers month steps across a year end and from a day that the neighbouring month may lack, such
  // as 31 January. Weeks start on Monday, so Sunday 21 January still belongs to the week of the
  // 15th, while Monday the 15th opens its own.
  const struct {
    TDateTime today;
    TConditionOperator op;
    TDateTime low, high;
  } cases[] = {
      {Date(2024, 1, 31), coLastMonth, Date(2023, 12, 1), Date(2024, 1, 1)},
      {Date(2024, 11, 5), coNextMonth, Date(2024, 12, 1), Date(2025, 1, 1)},
      {Date(2024, 12, 5), coNextMonth, Date(2025, 1, 1), Date(2025, 2, 1)},
      {Date(2024, 12, 5), coThisMonth, Date(2024, 12, 1), Date(2025, 1, 1)},
      {Date(2024, 1, 21), coThisWeek, Date(2024, 1, 15), Date(2024, 1, 22)},  // Sunday
      {Date(2024, 1, 15), coThisWeek, Date(2024, 1, 15), Date(2024, 1, 22)},  // Monday
      {Date(2024, 1, 2), coLastWeek, Date(2023, 12, 25), Date(2024, 1, 1)},
  };
  for (const auto& c : cases) {
    // A new clock for each row, set to 18:00 so that a bound which kept the time of day would
    // fail. It is restored at the end of each pass.
    TFixedClock clock(c.today + 0.75);
    const std::string name = ConditionOperatorToSerializationString(c.op) + " on " + DateToISO8601(c.today);
    EXPECT_EQ(GetDateTimeLow(c.op, 0), c.low) << name;
    EXPECT_EQ(GetDateTimeHi(c.op, 0), c.high) << name;
  }
}

TEST(ConditionDateBounds, OperatorsWithoutBoundRaise) {
  // Includes a number cast to the enum, so a value outside the date operators has to end in the
  // same exception and not in an arbitrary bound.
  for (TConditionOperator op : {coEqual, coEndsWith, coIsNull, coOpenBracket, coCloseBracket, coLoggedUser,
                                static_cast<TConditionOperator>(35)}) {
    ExpectRaises([op] { GetDateTimeLow(op, 0); }, "GetDateTimeLo failed on where condition");
    ExpectRaises([op] { GetDateTimeHi(op, 0); }, "GetDateTimeHi failed on where condition");
  }
}

TEST(TConditionItemSetOperator, BoundsAreComputedOnceWhenTheOperatorChanges) {
  Ref<TCondition> condition = NewCondition();
  {
    // The inner block ends this clock before the later one is created. The item must keep bounds
    // for 17 January although the clock has since moved on.
    TFixedClock clock(Date(2024, 1, 17) + 0.5);
    condition->Where("D", coToday, Variant());
  }
  Ref<IConditionItem> item = condition->Get(0);
  Ref<IParameters> params = item->GetParams();
  EXPECT_EQ(params->Value("D_L").AsDateTime(), Date(2024, 1, 17));
  EXPECT_EQ(params->Value("D_H").AsDateTime(), Date(2024, 1, 18));

  TFixedClock later(Date(2024, 3, 1) + 0.5);
  item->SetOperator(coToday);
  EXPECT_EQ(params->Value("D_L").AsDateTime(), Date(2024, 1, 17)) << "the same operator recomputes nothing";
  // coEqual neither clears nor renames the parameters. Whoever switches from a date range to a
  // value operator still finds the two old bounds in the list.
  item->SetOperator(coEqual);
  EXPECT_EQ(ParamsOf(item), "D_L=date D_H=date") << "a value operator keeps the list";

  // Renaming the field leaves existing parameter names alone. The new name is picked up only when
  // the next date operator rebuilds the list, which then holds a single E in place of D_L and D_H.
  item->SetFieldName("E");
  item->SetOperator(coFromToday);
  EXPECT_EQ(ParamsOf(item), "E=date") << "named after the field at that moment";
  EXPECT_EQ(item->Value().AsDateTime(), Date(2024, 3, 1));
}

// ---------------------------------------------------------------------------
// Brackets and binds

TEST(TConditionBrackets, ChainGivesTheBindsOfEachLevel) {
  // OpenBracket returns the new inner level and CloseBracket the level around it, so one chain can
  // walk down and up. Each level remembers its own next bind: the And before the bracket belongs
  // to the bracket item at the top, while B inside starts blank.
  Ref<TCondition> top = NewCondition();
  Ref<ICondition> returned =
      top->Where("A", coEqual, Variant(1))
          ->And()
          ->OpenBracket()
          ->Where("B", coEqual, Variant(2))
          ->Or()
          ->Where("C", coEqual, Variant(3))
          ->CloseBracket()
          ->And()
          ->Where("D", coEqual, Variant(4));
  EXPECT_TRUE(SameObject(returned, top));
  ASSERT_EQ(top->Count(), 3);
  EXPECT_EQ(top->Get(0)->GetBind(), "");
  EXPECT_EQ(top->Get(1)->GetBind(), "and");
  EXPECT_EQ(top->Get(1)->GetOperator(), coOpenBracket);
  EXPECT_TRUE(top->Get(1)->IsItemList());
  EXPECT_EQ(top->Get(2)->GetBind(), "and");
  EXPECT_EQ(top->Get(2)->GetFieldName(), "D");

  Ref<ICondition> inner = top->Get(1)->GetSubCondition();
  ASSERT_EQ(inner->Count(), 2);
  EXPECT_EQ(inner->Get(0)->GetBind(), "") << "a new level starts without bind";
  EXPECT_EQ(inner->Get(1)->GetBind(), "or");
}

TEST(TConditionBrackets, NextBindStaysUntilAnotherIsChosen) {
  Ref<TCondition> condition = NewCondition();
  // AndNot comes after A has been added, so A keeps an empty bind. The choice applies to B and C,
  // and OrNot then replaces it for D and for the bracket.
  condition->Where("A", coEqual, Variant(1))->AndNot();
  condition->Where("B", coEqual, Variant(1));
  condition->Where("C", coEqual, Variant(1));
  condition->OrNot()->Where("D", coEqual, Variant(1));
  condition->OpenBracket();
  std::vector<std::string> binds;
  for (int32_t i = 0; i < condition->Count(); ++i) binds.push_back(condition->Get(i)->GetBind());
  EXPECT_EQ(binds, (std::vector<std::string>{"", "and not", "and not", "or not", "or not"}));
}

TEST(TConditionBrackets, CloseBracketNeedsABracket) {
  Ref<TCondition> top = NewCondition();
  ExpectRaises([&] { top->CloseBracket(); }, "To CloseBracket in QueryWhere, you must call OpenBracket first");
  Ref<ICondition> inner = top->OpenBracket();
  EXPECT_TRUE(SameObject(inner->CloseBracket(), top));

  // A condition created with a null parent behaves like a top-level one: there is no level to
  // return to, so closing raises the same message.
  Ref<TCondition> orphan = New<TCondition>(nullptr);
  ExpectRaises([&] { orphan->CloseBracket(); }, "To CloseBracket in QueryWhere, you must call OpenBracket first");
}

// ---------------------------------------------------------------------------
// Modified mark and notification

TEST(TConditionModified, DeepChangeNotifiesTopThenMiddleThenOwn) {
  Ref<TCondition> top = NewCondition();
  Ref<ICondition> middle = top->OpenBracket();
  Ref<ICondition> own = middle->OpenBracket();
  // Opening brackets marks the conditions as modified. The marks are cleared before the handlers
  // are attached, so what follows comes from the one change under test.
  top->IsModified(false);

  std::vector<std::string> calls;
  // Builds a handler that logs its name and checks that the sender is the condition it was
  // attached to. It holds a plain pointer, so a condition does not keep itself alive through its
  // own handler.
  auto record = [&calls](const char* name, ICondition* expected) {
    return [&calls, name, expected](TObject* sender) {
      EXPECT_EQ(sender, ObjectOf(expected)) << name;
      calls.push_back(name);
    };
  };
  top->SetOnChange(record("top", top.get()));
  static_cast<TCondition*>(ObjectOf(middle))->SetOnChange(record("middle", middle.get()));
  static_cast<TCondition*>(ObjectOf(own))->SetOnChange(record("own", own.get()));

  // Setting the mark on the deepest level sets it on the levels above too. Handlers run from the
  // outermost level inwards, so the top handler fires before the inner ones.
  own->IsModified(true);
  EXPECT_EQ(calls, (std::vector<std::string>{"top", "middle", "own"}));
  EXPECT_TRUE(top->IsModified());
  EXPECT_TRUE(middle->IsModified());

  calls.clear();
  // Clearing also travels upwards, so resetting a nested condition wipes the mark of the whole
  // chain above it.
  own->IsModified(false);
  EXPECT_TRUE(calls.empty()) << "clearing the mark notifies nobody";
  EXPECT_FALSE(top->IsModified());
  EXPECT_FALSE(middle->IsModified());
}

TEST(TConditionModified, WhichOperationsMarkTheCondition) {
  TFixedClock clock(Date(2024, 1, 17) + 0.5);
  // Setters compare before they mark, and the comparison is case-sensitive: f in place of F counts
  // as a change. SetParams marks even when given the item's own list. SetReference, AddParam,
  // ClearParams, item Assign, _Add, ClearUpEmptyFields and Clear change data without marking, so a
  // caller that needs the mark after them has to set it.
  const struct {
    const char* name;
    std::function<void(TCondition&, IConditionItem&)> change;
    bool marks;
  } cases[] = {
      {"SetBind other", [](TCondition&, IConditionItem& i) { i.SetBind("or"); }, true},
      {"SetBind same", [](TCondition&, IConditionItem& i) { i.SetBind("and"); }, false},
      {"SetFieldName other case", [](TCondition&, IConditionItem& i) { i.SetFieldName("f"); }, true},
      {"SetFieldName same", [](TCondition&, IConditionItem& i) { i.SetFieldName("F"); }, false},
      {"SetClassName", [](TCondition&, IConditionItem& i) { i.SetClassName("TPerson"); }, true},
      {"SetLabel same", [](TCondition&, IConditionItem& i) { i.SetLabel(""); }, false},
      {"SetVisible same", [](TCondition&, IConditionItem& i) { i.SetVisible(true); }, false},
      {"SetVisible other", [](TCondition&, IConditionItem& i) { i.SetVisible(false); }, true},
      {"SetMust", [](TCondition&, IConditionItem& i) { i.SetMust(true); }, true},
      {"SetReadOnly", [](TCondition&, IConditionItem& i) { i.SetReadOnly(true); }, true},
      {"SetCaseIns", [](TCondition&, IConditionItem& i) { i.SetCaseIns(true); }, true},
      {"SetReference", [](TCondition&, IConditionItem& i) { i.SetReference(true); }, false},
      {"SetOperator same", [](TCondition&, IConditionItem& i) { i.SetOperator(coEqual); }, false},
      {"SetOperator other", [](TCondition&, IConditionItem& i) { i.SetOperator(coToday); }, true},
      {"SetParams", [](TCondition&, IConditionItem& i) { i.SetParams(i.GetParams()); }, true},
      {"AddParam", [](TCondition&, IConditionItem& i) { i.AddParam(Variant(1)); }, false},
      {"ClearParams", [](TCondition&, IConditionItem& i) { i.ClearParams(); }, false},
      {"item Assign", [](TCondition& c, IConditionItem& i) { i.Assign(c.Get(1)); }, false},
      {"Add", [](TCondition& c, IConditionItem&) { c.Add(); }, true},
      {"OpenBracket", [](TCondition& c, IConditionItem&) { c.OpenBracket(); }, true},
      {"_Add", [](TCondition& c, IConditionItem&) { c._Add(); }, false},
      {"ClearUpEmptyFields", [](TCondition& c, IConditionItem&) { c.ClearUpEmptyFields(); }, false},
      {"Clear", [](TCondition& c, IConditionItem&) { c.Clear(); }, false},
  };
  for (const auto& c : cases) {
    Ref<TCondition> condition = NewCondition();
    // Calling And first gives the first item the bind "and", which is what the "SetBind same" row
    // needs in order to be no change.
    condition->And()->Where("F", coEqual, Variant(1));
    // The second item has no value, so ClearUpEmptyFields really removes something. It also serves
    // as the source for the item Assign row.
    condition->Where("G", coEqual, Variant());
    condition->IsModified(false);
    int notified = 0;
    condition->SetOnChange([&notified](TObject*) { ++notified; });
    // This reference keeps the item alive through rows such as Clear that drop it from the
    // condition.
    Ref<IConditionItem> item = condition->Get(0);
    c.change(*condition, *item);
    EXPECT_EQ(condition->IsModified(), c.marks) << c.name;
    // Only whether a notification came is checked, not how many. An operation may report more than
    // once.
    EXPECT_EQ(notified > 0, c.marks) << c.name;
  }
}

TEST(TConditionModified, SetParamsCopiesNamesAndValues) {
  Ref<TCondition> condition = NewCondition();
  condition->Where("F", coEqual, Variant(1));
  Ref<IConditionItem> item = condition->Get(0);
  Ref<TParameters> source = New<TParameters>();
  source->Add("x", Variant(5));
  source->Add("y", Variant("t"));
  item->SetParams(source);
  EXPECT_EQ(ParamsOf(item), "x=5 y=t");
  // Changing the source afterwards must not reach the item, so it holds its own list.
  source->Add("x", Variant(6));
  EXPECT_EQ(item->GetParams()->Value("x").AsInteger(), 5) << "a copy, not the source list";
  // A null list empties the item's parameters and raises nothing.
  item->SetParams(nullptr);
  EXPECT_EQ(item->GetParams()->Count(), 0);
}

// ---------------------------------------------------------------------------
// Value tests and clean-up

TEST(TConditionValues, EmptyConditionHasNothing) {
  Ref<TCondition> condition = NewCondition();
  EXPECT_FALSE(condition->ConditionHasValue());
  EXPECT_FALSE(condition->ConditionNeedsValue());
  EXPECT_FALSE(condition->VisibleConditionNeedsValue());
  EXPECT_FALSE(condition->MustConditionNeedsValue());
  EXPECT_EQ(condition->VisibleCount(), 0);
  Ref<TParameters> params = New<TParameters>();
  condition->ToParams(params);
  EXPECT_EQ(params->Count(), 0);
}

TEST(TConditionValues, BlankValuesNeedAValue) {
  // Zero and false are real values, but date 0 and NullDate count as blank. A filter on number 0
  // therefore survives the clean-up, while one on an unset date does not.
  const struct {
    const char* name;
    Variant value;
    bool blank;
  } cases[] = {
      {"empty text", Variant(""), true},
      {"text", Variant("x"), false},
      {"number 0", Variant(0), false},
      {"false", Variant(false), false},
      {"null", Variant::Null(), true},
      {"unassigned", Variant(), true},
      {"date 0", Variant::FromDateTime(0.0), true},
      {"NullDate", Variant::FromDateTime(NullDate), true},
      {"a date", Variant::FromDateTime(Date(2024, 1, 1)), false},
      {"empty interface", Variant(Ref<IInterface>()), true},
  };
  for (const auto& c : cases) {
    Ref<TCondition> condition = NewCondition();
    condition->Where("F", coEqual, c.value);
    Ref<IConditionItem> item = condition->Get(0);
    // Holds for blank rows too: the question is whether an item works with a value at all, not
    // whether one has been filled in.
    EXPECT_TRUE(condition->ConditionHasValue()) << c.name;
    EXPECT_EQ(condition->ConditionNeedsValue(), c.blank) << c.name;
    EXPECT_EQ(condition->VisibleConditionNeedsValue(), c.blank) << c.name;
    EXPECT_FALSE(condition->MustConditionNeedsValue()) << c.name << ": not a must item";
    // The steps build on each other. The must check needs a must item that is blank and also
    // visible, so hiding the item turns it off again, while ConditionNeedsValue looks at neither
    // flag.
    item->SetMust(true);
    EXPECT_EQ(condition->MustConditionNeedsValue(), c.blank) << c.name;
    item->SetVisible(false);
    EXPECT_FALSE(condition->VisibleConditionNeedsValue()) << c.name;
    EXPECT_FALSE(condition->MustConditionNeedsValue()) << c.name;
    EXPECT_EQ(condition->ConditionNeedsValue(), c.blank) << c.name << ": visibility does not matter here";
  }
}

TEST(TConditionValues, NullTestsAndItemsWithoutValues) {
  Ref<TCondition> condition = NewCondition();
  condition->Where("N", coIsNull, Variant("ignored"));
  EXPECT_FALSE(condition->ConditionHasValue());
  EXPECT_FALSE(condition->ConditionNeedsValue());

  // An item made with Add has no parameters. It counts as an item that takes a value, but since no
  // parameter is blank it does not ask for one, and its Value is empty.
  Ref<IConditionItem> bare = condition->Add();
  bare->SetFieldName("F");
  EXPECT_TRUE(condition->ConditionHasValue());
  EXPECT_FALSE(bare->ConditionNeedsValue()) << "no parameters, nothing blank";
  EXPECT_TRUE(bare->Value().IsEmpty());
}

TEST(TConditionValues, BracketsAnswerFromTheirItems) {
  Ref<TCondition> condition = NewCondition();
  condition->Where("A", coEqual, Variant(1));
  Ref<ICondition> inner = condition->OpenBracket();
  inner->Where("B", coEqual, Variant(""));
  inner->Where("C", coEqual, Variant(2));
  Ref<IConditionItem> bracket = condition->Get(1);

  // One blank leaf is enough: C is filled in, B is not, and so the bracket needs a value.
  EXPECT_TRUE(bracket->ConditionNeedsValue());
  // A, B and C are counted. The bracket itself adds nothing to the number.
  EXPECT_EQ(condition->VisibleCount(), 3);
  EXPECT_TRUE(bracket->HasVisible());

  // With both leaves hidden, the bracket counts as having nothing visible although its own flag is
  // still on, and the count drops from 3 to 1.
  inner->Get(0)->SetVisible(false);
  inner->Get(1)->SetVisible(false);
  EXPECT_FALSE(bracket->HasVisible());
  EXPECT_TRUE(bracket->GetVisible()) << "the bracket's own flag is not asked";
  EXPECT_EQ(condition->VisibleCount(), 1);
  EXPECT_FALSE(bracket->VisibleConditionNeedsValue());

  // Now the reverse: B is visible again but the bracket is hidden, and that hides everything below
  // it. Only A is counted, and the blank B matters only to the check that ignores visibility.
  inner->Get(0)->SetVisible(true);
  bracket->SetVisible(false);
  EXPECT_EQ(condition->VisibleCount(), 1) << "an invisible bracket counts nothing";
  EXPECT_FALSE(condition->VisibleConditionNeedsValue());
  EXPECT_TRUE(condition->ConditionNeedsValue());
}

TEST(TConditionClearUp, RemovesWhatStillNeedsAValue) {
  {
    Ref<TCondition> condition = NewCondition();
    condition->Where("A", coEqual, Variant(1));
    // The bracket's only leaf is blank, so the bracket goes along with it. C goes because its
    // value is unassigned, which leaves A.
    condition->OpenBracket()->Where("B", coEqual, Variant(""));
    condition->And()->Where("C", coEqual, Variant());
    condition->IsModified(false);
    condition->ClearUpEmptyFields();
    ASSERT_EQ(condition->Count(), 1);
    EXPECT_EQ(condition->Get(0)->GetFieldName(), "A");
    EXPECT_FALSE(condition->IsModified());
  }
  {
    Ref<TCondition> condition = NewCondition();
    condition->Where("A", coEqual, Variant(""));
    // B becomes the first item once A is removed and still carries its "or". Code that reads the
    // binds has to cope with one on the first item.
    condition->Or()->Where("B", coEqual, Variant(1));
    condition->ClearUpEmptyFields();
    ASSERT_EQ(condition->Count(), 1);
    EXPECT_EQ(condition->Get(0)->GetFieldName(), "B");
    EXPECT_EQ(condition->Get(0)->GetBind(), "or") << "binds are left as they are";
  }
  {
    // Shows what survives. A bare item has no blank parameter, so it stays, and so does a bracket
    // that was never given a sub-condition.
    Ref<TCondition> condition = NewCondition();
    condition->Add()->SetFieldName("A");
    condition->Add()->SetOperator(coOpenBracket);  // a bracket without sub-condition object
    Ref<ICondition> kept = condition->OpenBracket();
    kept->Where("B", coEqual, Variant(1));
    // At this point the outer bracket also needs a value because of the blank C. It stays all the
    // same, since B remains once the inner bracket has been removed.
    kept->OpenBracket()->Where("C", coEqual, Variant::Null());
    condition->ClearUpEmptyFields();
    ASSERT_EQ(condition->Count(), 3);
    EXPECT_EQ(kept->Count(), 1) << "the emptied inner bracket goes";
  }
}

// ---------------------------------------------------------------------------
// Searches

TEST(TConditionFind, ByNameLabelAndID) {
  Ref<TCondition> condition = NewCondition();
  condition->Where("Name", coEqual, Variant(1));
  Ref<ICondition> inner = condition->OpenBracket();
  inner->Where("City", coEqual, Variant(2));
  condition->Where("Zip", coEqual, Variant(3));
  condition->Get(0)->SetLabel("Full name");
  Ref<IConditionItem> city = inner->Get(0);

  // A start index beyond the three items yields no match, unlike Get, which raises for an index
  // out of range.
  EXPECT_FALSE(condition->FindField("Name", 5, true)) << "start past the end";
  // The name lookup ignores case and searches inside brackets, so CITY finds the nested leaf.
  EXPECT_TRUE(SameObject(condition->GetFieldByName("CITY"), city));
  EXPECT_FALSE(condition->FindField("City", 0, false)) << "not searched inside without recursion";
  // The search begins at the given index, here the bracket at 1, and passes over it to the leaf at
  // 2. The same start hides Name at 0 in the next check.
  EXPECT_TRUE(SameObject(condition->FindField("zip", 1, false), condition->Get(2)));
  EXPECT_FALSE(condition->FindField("Name", 1, true));

  EXPECT_TRUE(SameObject(condition->GetFieldByDisplayName("FULL NAME"), condition->Get(0)));
  EXPECT_FALSE(condition->GetFieldByDisplayName("Full name", 1));

  EXPECT_TRUE(SameObject(condition->GetFieldByID(city->UID()), city));
  EXPECT_FALSE(condition->GetFieldByID(AsciiLowerCase(city->UID()))) << "IDs compare exactly";
  EXPECT_FALSE(condition->GetFieldByID(condition->Get(1)->UID())) << "a bracket is not matched itself";

  EXPECT_THROW(condition->Get(3), EArgumentOutOfRangeException);
}

// ---------------------------------------------------------------------------
// Copies and lifetimes

TEST(TConditionAssign, CopiesItemsWithTheirIdentifiers) {
  Ref<TCondition> source = NewCondition();
  // The last argument makes the match case-insensitive. It is given here so that the copy has a
  // flag to carry over.
  source->Where("A", coBetween, Variant::ArrayOf({Variant(1), Variant(2)}), true);
  source->Get(0)->SetClassName("TPerson");
  source->Get(0)->SetLabel("Age");
  source->Get(0)->SetMust(true);
  source->Or()->OpenBracket()->Where("B", coEqual, Variant("x"));
  // Building left the source marked. Clearing it lets the test tell a mark taken from the source
  // apart from one caused by the copying itself.
  source->IsModified(false);

  Ref<TCondition> copy = NewCondition();
  copy->Where("old", coEqual, Variant(1));
  int notified = 0;
  copy->SetOnChange([&notified](TObject*) { ++notified; });
  copy->Assign(source);
  EXPECT_EQ(notified, 0);
  EXPECT_FALSE(copy->IsModified()) << "the source's mark is taken";
  ASSERT_EQ(copy->Count(), 2);
  Ref<IConditionItem> a = copy->Get(0);
  // UIDs are kept and not drawn anew. Nested parameter names contain them, so names and items
  // still match in the copy.
  EXPECT_EQ(a->UID(), source->Get(0)->UID());
  EXPECT_EQ(a->GetOperator(), coBetween);
  EXPECT_EQ(a->GetClassName(), "TPerson");
  EXPECT_EQ(a->GetLabel(), "Age");
  EXPECT_TRUE(a->GetMust());
  EXPECT_TRUE(a->GetCaseIns());
  EXPECT_EQ(ParamsOf(a), "A_0=1 A_1=2");
  Ref<ICondition> inner = copy->Get(1)->GetSubCondition();
  EXPECT_EQ(copy->Get(1)->GetBind(), "or");
  ASSERT_EQ(inner->Count(), 1);
  EXPECT_EQ(inner->Get(0)->UID(), source->Get(1)->GetSubCondition()->Get(0)->UID());
  // The nested level is a new object that belongs to the copy: closing its bracket leads to the
  // copy and not to the source.
  EXPECT_EQ(inner->Get(0)->Level(), 1);
  EXPECT_TRUE(SameObject(inner->CloseBracket(), copy));
  EXPECT_FALSE(SameObject(inner, source->Get(1)->GetSubCondition()));

  source->IsModified(true);
  copy->Assign(source);
  EXPECT_TRUE(copy->IsModified());
}

TEST(TConditionAssign, ItemWithoutSourceBecomesEmpty) {
  Ref<TCondition> condition = NewCondition();
  // The bind, visibility and reference flag are moved away from their defaults first, so the
  // checks show that assigning null really resets them. Even the UID is emptied.
  condition->And()->Where("A", coEqual, Variant(1));
  Ref<IConditionItem> item = condition->Get(0);
  item->SetVisible(false);
  item->SetReference(true);
  item->Assign(nullptr);
  EXPECT_EQ(item->UID(), "");
  EXPECT_EQ(item->GetBind(), "");
  EXPECT_EQ(item->GetFieldName(), "");
  EXPECT_TRUE(item->GetVisible());
  EXPECT_FALSE(item->GetReference());
  EXPECT_EQ(item->GetParams()->Count(), 0);
}

TEST(TConditionAssign, SourceNestedInTheTargetOrHoldingIt) {
  Ref<TCondition> top = NewCondition();
  top->Where("A", coEqual, Variant(1));
  Ref<ICondition> inner = top->OpenBracket();
  inner->Where("B", coEqual, Variant(2));

  // Works on a copy so that the original tree stays intact for the second half of the test.
  Ref<TCondition> holder = NewCondition();
  holder->Assign(top);
  Ref<ICondition> nested = holder->Get(1)->GetSubCondition();
  // The source contains the target. The source has to be captured before the target is emptied or
  // filled, or the copy would lose items or keep finding its own new ones. The result holds A and
  // a bracket with B.
  nested->Assign(holder);  // copies the tree as it stood
  ASSERT_EQ(nested->Count(), 2);
  EXPECT_EQ(nested->Get(1)->GetSubCondition()->Get(0)->GetFieldName(), "B");

  // The opposite case: the source hangs below the target, so emptying the target first would
  // remove the very bracket being copied.
  top->Assign(inner);
  ASSERT_EQ(top->Count(), 1);
  EXPECT_EQ(top->Get(0)->GetFieldName(), "B");
  EXPECT_EQ(top->Get(0)->GetInternalUID(), "") << "the copy lives at the top level now";
}

TEST(TConditionLifetime, ItemsAndSubConditionsOutlivingTheirHolders) {
  Ref<IConditionItem> item;
  Ref<ICondition> inner;
  {
    // The block ends the only named reference to the top condition, while a leaf and a
    // sub-condition live on outside it.
    Ref<TCondition> top = NewCondition();
    top->Where("A", coEqual, Variant(1));
    inner = top->OpenBracket();
    inner->Where("B", coEqual, Variant(2));
    item = top->Get(0);
  }
  item->SetLabel("changed");  // must not reach the freed condition
  EXPECT_EQ(item->Level(), 0);
  // The mark normally travels to the levels above. With the holder gone it has to stop here, and
  // CloseBracket then behaves as on a condition without a parent.
  inner->IsModified(true);
  ExpectRaises([&] { inner->CloseBracket(); }, "To CloseBracket in QueryWhere, you must call OpenBracket first");

  Ref<TCondition> condition = NewCondition();
  condition->Where("C", coEqual, Variant(""));
  Ref<IConditionItem> removed = condition->Get(0);
  condition->ClearUpEmptyFields();
  int notified = 0;
  // The handler is attached after the removal, so a notification could only come from the removed
  // item still pointing to its former condition.
  condition->SetOnChange([&notified](TObject*) { ++notified; });
  removed->SetLabel("x");
  EXPECT_EQ(notified, 0) << "a removed item no longer reports to its former condition";
}

// ---------------------------------------------------------------------------
// Text form

TEST(TConditionText, OperatorKeyOnlyForOtherOperatorsThanEqual) {
  // Needed because one of the rows is coToday, whose bounds are computed when the leaf is added.
  TFixedClock clock(Date(2024, 1, 17) + 0.5);
  const struct {
    TConditionOperator op;
    const char* name;
  } cases[] = {
      {coEqual, nullptr},
      {coBetween, "between"},
      {coNotEqual, "not equal"},
      {coToday, "today"},
      {coIsNull, "null"},
      {coLoggedUser, "user"},
  };
  for (const auto& c : cases) {
    Ref<TCondition> condition = NewCondition();
    condition->Where("F", c.op, Variant(1));
    const std::string text = condition->ToString();
    // A row without a name expects the key to be left out. Reading the text back must then fall
    // back to coEqual, which the last check in the loop confirms.
    if (!c.name) {
      EXPECT_EQ(text.find("\"operator\""), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("\"operator\""), std::string::npos) << text;
      // The quotes are part of the search text, so the operator name "null" cannot be confused
      // with a bare null value elsewhere in the text.
      EXPECT_NE(text.find(std::string("\"") + c.name + "\""), std::string::npos) << text;
    }
    Ref<TCondition> read = NewCondition();
    read->FromString(text);
    ASSERT_EQ(read->Count(), 1) << text;
    EXPECT_EQ(read->Get(0)->GetOperator(), c.op) << text;
  }
}

// Everything the text form carries, item by item and level by level.
std::string Describe(ICondition& condition) {
  std::string text = "[";
  for (int32_t i = 0; i < condition.Count(); ++i) {
    Ref<IConditionItem> item = condition.Get(i);
    // The sub-condition is read for leaves too, so GetSubCondition must return an object there as
    // well. An empty one gives [] and ends the recursion.
    text += "{" + item->GetBind() + "|" + ConditionOperatorToSerializationString(item->GetOperator()) + "|" +
            item->GetClassName() + "|" + item->GetFieldName() + "|" + item->GetLabel() + "|" +
            (item->GetReference() ? "R" : "-") + (item->GetReadOnly() ? "O" : "-") + (item->GetVisible() ? "V" : "-") +
            (item->GetMust() ? "M" : "-") + (item->GetCaseIns() ? "C" : "-") + "|" + ParamsOf(item) + "|" +
            Describe(*item->GetSubCondition()) + "}";
  }
  return text + "]";
}

TEST(TConditionText, RoundTripKeepsEveryItem) {
  TFixedClock clock(Date(2024, 1, 17) + 0.5);
  Ref<TCondition> source = NewCondition();
  source->Where("Name", coStartsWith, Variant("Jo"), true);
  Ref<IConditionItem> first = source->Get(0);
  first->SetClassName("TPerson");
  first->SetLabel("Name");
  first->SetMust(true);
  first->SetReadOnly(true);
  first->SetReference(true);
  Ref<ICondition> inner = source->And()->OpenBracket();
  inner->Where("Age", coBetween, Variant::ArrayOf({Variant(18), Variant(65)}));
  // Hides the second leaf below and gives it a date range, so the text has to carry a flag that is
  // off as well as date parameters.
  inner->Or()->Where("Born", coThisYear, Variant());
  inner->Get(1)->SetVisible(false);
  source->AndNot()->Where("Deleted", coIsNotNull, Variant());

  Ref<TCondition> read = NewCondition();
  // This item must be gone afterwards: FromString replaces the content and does not append to it.
  read->Where("stale", coEqual, Variant(1));
  read->FromString(source->ToString());
  EXPECT_EQ(Describe(*read), Describe(*source)) << source->ToString();
  // Describe shows dates only as a word. Comparing the two texts also covers what it leaves out,
  // such as the actual bounds.
  EXPECT_EQ(read->ToString(), source->ToString());
}

TEST(TConditionText, UnknownOperatorTextIsRefused) {
  Ref<TCondition> condition = NewCondition();
  condition->Where("F", coBetween, Variant(1));
  std::string text = condition->ToString();
  const std::string name = "\"between\"";
  const size_t at = text.find(name);
  // Stops the test if the operator name is not found, since replacing at npos would throw an
  // unrelated exception.
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, name.size(), "\"nearly\"");
  Ref<TCondition> read = NewCondition();
  // An operator name that is not known raises and does not quietly turn into coEqual, which would
  // change the meaning of a stored condition.
  ExpectRaises([&] { read->FromString(text); }, "fix enum");
}

}  // namespace
}  // namespace kz
