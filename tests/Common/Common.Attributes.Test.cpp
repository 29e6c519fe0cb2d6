/*
 * Exercises attributes and attribute lists through their calls, and pins down which notifications
 * each call sends and in what order. Most tests build a small list, let a recorder subscribe to it
 * and its attributes, make one change and compare the events taken since the last step; an empty
 * result is checked as strictly as a full one. Other tests follow the link from attribute to list,
 * the modified and read-only states, reference counts, and the JSON text form. Several rely on an
 * address sanitizer to notice a use of freed memory, so they prove less in a plain build.
 */
#include "Common.Attributes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kz {
namespace {

using DataType = TDataClassField::DataType;

// Compared in full against the thrown text, so rewording the library's message fails the read-only
// test.
constexpr const char* kReadOnlyMessage = "Cannot add attribute, Attributes list is in ReadOnly state";

// Records every notification of a list and of the attributes it is asked to
// watch, in order: "list" for the list, "<name>:<code>" for an attribute.
struct TRecorder {
  // One sequence for everything watched, which is what makes the order between a list and its
  // attributes visible.
  std::vector<std::string> events;

  // The recorder's own address is the subscription key, so one recorder can watch many objects,
  // but watching the same object twice would throw. The callback keeps a bare pointer to the
  // recorder and nothing unsubscribes it, so a watched object must not notify once the recorder is
  // gone.
  void Watch(TAttributes& list) {
    list.OnChange(this, [this](const Ref<IAttributes>&) { events.push_back("list"); });
  }
  // The name is read when the notification arrives, so a rename is recorded under the new name.
  // The third argument is expected to be empty in every notification a recorder receives.
  void Watch(IAttribute& attribute) {
    attribute.OnChange(this, [this](const Ref<IAttribute>& sender, int32_t code, const Ref<IAttribute>& related) {
      EXPECT_FALSE(related);
      events.push_back(sender->GetName() + ":" + std::to_string(code));
    });
  }
  // Leaves the list of events empty, so the next comparison covers only what happened in between.
  std::vector<std::string> Take() { return std::exchange(events, {}); }
};

using Events = std::vector<std::string>;

// Values count up from 1 by position: {"a", "b", "c"} gives c the value 3. The additions happen
// before a test can subscribe, so they never show up in a recorder.
Ref<TAttributes> ListOf(std::initializer_list<const char*> names) {
  Ref<TAttributes> list = New<TAttributes>();
  int value = 0;
  for (const char* name : names) list->Add(name, Variant(++value));
  return list;
}

TEST(TypeFromVariant, FollowsTheTypeCode) {
  // The integer rows mark the border between the two integer types: uint16_t is still dtInteger,
  // while uint32_t is already dtLargeint, since its upper half does not fit a signed 32-bit
  // number. Empty, null, array and error values have no field type of their own and give dtSpec.
  const struct {
    Variant value;
    DataType want;
  } cases[] = {
      {Variant(int16_t(1)), DataType::dtInteger},   {Variant(int32_t(1)), DataType::dtInteger},
      {Variant(int8_t(1)), DataType::dtInteger},    {Variant(uint8_t(1)), DataType::dtInteger},
      {Variant(uint16_t(1)), DataType::dtInteger},  {Variant(uint32_t(1)), DataType::dtLargeint},
      {Variant(int64_t(1)), DataType::dtLargeint},  {Variant(uint64_t(1)), DataType::dtLargeint},
      {Variant(1.5f), DataType::dtFloat},           {Variant(1.5), DataType::dtDouble},
      {Variant(TCurrency{10000}), DataType::dtCurrency},
      {Variant::FromDateTime(45000.0), DataType::dtDateTime},
      {Variant(true), DataType::dtBoolean},         {Variant("x"), DataType::dtVarString},
      {Variant::WideText("x"), DataType::dtVarString}, {Variant::ByteText("x"), DataType::dtVarString},
      {Variant(Ref<IInterface>()), DataType::dtObject},
      {Variant(), DataType::dtSpec},                {Variant::Null(), DataType::dtSpec},
      {Variant::ArrayOf({Variant(1)}), DataType::dtSpec},
      {Variant::Error(1), DataType::dtSpec},
  };
  // The rows have no names, so a failure is identified by the variant's type code.
  for (const auto& c : cases)
    EXPECT_EQ(TypeFromVariant(c.value), c.want) << "type code " << c.value.VarType();
}

TEST(TAttribute, SetValueChangesOnlyOnADifferentValue) {
  Ref<TAttributes> list = New<TAttributes>();
  // Added with an empty value so that the type starts as dtSpec and the first real value can
  // decide it.
  Ref<IAttribute> price = list->Add("price", Variant());
  TRecorder recorder;
  recorder.Watch(*list);
  recorder.Watch(*price);
  EXPECT_EQ(price->GetType(), DataType::dtSpec);

  // Code 4 is what a value change reports. The type moves from dtSpec to dtInteger in the same
  // call.
  price->SetValue(Variant(42));
  EXPECT_EQ(recorder.Take(), (Events{"list", "price:4"})) << "the list hears first, then the attribute";
  EXPECT_TRUE(list->IsModified());
  EXPECT_EQ(price->GetType(), DataType::dtInteger);

  // The mark stays set until cleared by hand. Clearing it is silent: the recorder is still
  // watching the list here, and the next Take finds nothing.
  list->IsModified(false);
  price->SetValue(Variant(int64_t(42)));
  EXPECT_TRUE(recorder.Take().empty()) << "the same value, in another integer kind";
  EXPECT_FALSE(list->IsModified());

  // Text put into an attribute typed dtInteger still counts as a change and is announced, but the
  // type is not derived a second time.
  price->SetValue(Variant("abc"));
  EXPECT_EQ(recorder.Take(), (Events{"list", "price:4"}));
  EXPECT_EQ(price->GetType(), DataType::dtInteger) << "a type once set stays";
}

TEST(TAttribute, NameLabelAndTypeNotifyOnlyTheAttribute) {
  Ref<TAttributes> list = New<TAttributes>();
  Ref<IAttribute> attribute = list->Add("PRICE", Variant(1));
  TRecorder recorder;
  recorder.Watch(*list);
  recorder.Watch(*attribute);

  // Leaves no event, which the single comparison at the end of the test confirms.
  attribute->SetName("Price");
  EXPECT_EQ(attribute->GetName(), "PRICE") << "a rename that differs only in case changes nothing";
  // Labels, unlike names, are compared with case: "Price" is announced, its repetition is not, and
  // "price" is announced again. That accounts for the two PRICE:2 events.
  attribute->SetLabel("Price");
  attribute->SetLabel("Price");
  attribute->SetLabel("price");
  // The value 1 already made the type dtInteger, so this call is silent and only the step to
  // dtCurrency gives PRICE:3.
  attribute->SetType(DataType::dtInteger);
  attribute->SetType(DataType::dtCurrency);
  // The event reads "Cost:1", not "PRICE:1", because the attribute carries its new name by the
  // time it notifies. Setting the old value afterwards adds no event.
  attribute->SetName("Cost");
  attribute->SetOldValue(Variant(5));
  EXPECT_EQ(recorder.Take(), (Events{"PRICE:2", "PRICE:2", "PRICE:3", "Cost:1"}));
  EXPECT_FALSE(list->IsModified());
}

TEST(TAttribute, AssignCopiesValuesButNeitherSubscribersNorList) {
  Ref<TAttributes> list = New<TAttributes>();
  Ref<IAttribute> source = list->Add("a", Variant(1));
  source->SetLabel("A");
  source->SetOldValue(Variant(0));
  TRecorder recorder;
  recorder.Watch(*source);

  // Starts outside any list, so a parent found after Assign could only have come from the source.
  Ref<TAttribute> copy = New<TAttribute>();
  copy->Assign(source);
  EXPECT_EQ(copy->GetName(), "a");
  EXPECT_EQ(copy->GetLabel(), "A");
  EXPECT_EQ(copy->GetType(), DataType::dtInteger);
  EXPECT_EQ(copy->GetOldValue().AsInteger(), 0);
  EXPECT_FALSE(copy->GetParent());
  // Had the subscription been copied along, this change would reach the recorder that watches the
  // source.
  copy->SetValue(Variant(2));
  EXPECT_TRUE(recorder.Take().empty());

  // Assigning null blanks name, type and both values, but the attribute remains tied to its list,
  // as the parent check below shows.
  source->Assign(nullptr);
  EXPECT_EQ(source->GetType(), DataType::dtSpec);
  EXPECT_EQ(source->GetName(), "");
  EXPECT_TRUE(source->GetValue().IsEmpty());
  EXPECT_TRUE(source->GetOldValue().IsEmpty());
  EXPECT_TRUE(recorder.Take().empty()) << "Assign notifies nobody";
  EXPECT_TRUE(SameObject(source->GetParent(), list));
}

TEST(TAttribute, OnChangeRefusesASecondSubscriptionUnderOneKey) {
  Ref<TAttribute> attribute = New<TAttribute>("a", Variant(1));
  int first = 0, second = 0;
  // Only the address matters: it identifies the subscriber, and the value is never read.
  int key;
  attribute->OnChange(&key, [&](const Ref<IAttribute>&, int32_t, const Ref<IAttribute>&) { ++first; });
  try {
    attribute->OnChange(&key, [&](const Ref<IAttribute>&, int32_t, const Ref<IAttribute>&) { ++second; });
    FAIL() << "a second subscription under the key";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Duplicates not allowed");
  }
  attribute->SetValue(Variant(2));
  EXPECT_EQ(first, 1) << "the existing subscription stays";
  // A null callback removes the subscription under the key, which frees the key for a new one.
  attribute->OnChange(&key, nullptr);
  attribute->OnChange(&key, [&](const Ref<IAttribute>&, int32_t, const Ref<IAttribute>&) { ++second; });
  // Must differ from the 2 set before, or there would be no notification to count.
  attribute->SetValue(Variant(3));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  // Lists follow the same rule: the second subscription throws, and after removal the key can be
  // used again.
  Ref<TAttributes> list = New<TAttributes>();
  list->OnChange(&key, [](const Ref<IAttributes>&) {});
  EXPECT_THROW(list->OnChange(&key, [](const Ref<IAttributes>&) {}), Exception);
  list->OnChange(&key, nullptr);
  list->OnChange(&key, [](const Ref<IAttributes>&) {});
}

TEST(TAttributes, NamesIgnoreCaseAndDuplicatesStay) {
  Ref<TAttributes> list = New<TAttributes>();
  Ref<IAttribute> first = list->Add("Name", Variant(1));
  list->Add("name", Variant(2));
  ASSERT_EQ(list->Count(), 2);
  // With two attributes of the same name, lookups by name settle on the one added first: index 0,
  // value 1.
  EXPECT_TRUE(SameObject(list->Get("NAME"), first));
  EXPECT_EQ(list->IndexOf("NAME"), 0);
  EXPECT_EQ(list->Value("NAME").AsInteger(), 1);
  EXPECT_TRUE(list->Value("missing").IsEmpty());
  EXPECT_EQ(list->IndexOf("missing"), -1);
  // An empty reference is looked up without an error and is simply not found.
  EXPECT_EQ(list->IndexOf(Ref<IAttribute>()), -1);

  list->Delete("NAME");
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Value(0).AsInteger(), 2) << "Delete(name) removes only the first";
  // An unknown name is ignored, unlike an index out of range, which throws.
  list->Delete("missing");
  EXPECT_EQ(list->Count(), 1);
}

TEST(TAttributes, AddingNotifiesTheListThenTheAttribute) {
  Ref<TAttributes> list = New<TAttributes>();
  TRecorder recorder;
  recorder.Watch(*list);
  Ref<TAttribute> attribute = New<TAttribute>("a", Variant(1));
  recorder.Watch(*attribute);
  // The cast selects the overload that takes a finished attribute. Code 5 is what an attribute
  // reports when it is added.
  Ref<IAttribute> added = list->Add(Ref<IAttribute>(attribute));
  EXPECT_TRUE(SameObject(added, attribute)) << "the object itself, not a copy";
  EXPECT_TRUE(SameObject(attribute->GetParent(), list));
  EXPECT_EQ(recorder.Take(), (Events{"list", "a:5"}));
  EXPECT_FALSE(list->IsModified()) << "adding does not mark";

  // An attribute has room for one parent only, so a later addition redirects the link, and with it
  // the list that GetParent returns.
  Ref<TAttributes> other = New<TAttributes>();
  other->Add(Ref<IAttribute>(attribute));
  EXPECT_TRUE(SameObject(attribute->GetParent(), other)) << "the last list added to is the parent";
}

TEST(TAttributes, DeleteNotifiesTheListThenTheAttributeClearOnlyTheList) {
  Ref<TAttributes> list = ListOf({"a", "b", "c"});
  TRecorder recorder;
  recorder.Watch(*list);
  for (int32_t i = 0; i < list->Count(); ++i) recorder.Watch(*list->Get(i));

  // Code 6 is what an attribute reports when it is removed; its neighbours a and c hear nothing.
  list->Delete(1);
  EXPECT_EQ(recorder.Take(), (Events{"list", "b:6"}));
  // Brings the list back to three attributes: a, c and d. The event of this addition is thrown
  // away, so the three "list" events below belong to Clear alone.
  list->Add("d", Variant(4));
  recorder.Take();
  list->Clear();
  EXPECT_EQ(recorder.Take(), (Events{"list", "list", "list"})) << "once per attribute, the attributes hear nothing";
  // Adding, deleting and clearing all happened above, and none of them set the mark.
  EXPECT_FALSE(list->IsModified());
}

TEST(TAttributes, DeleteByReferenceRemovesEveryOccurrence) {
  Ref<TAttributes> list = ListOf({"a", "b"});
  Ref<IAttribute> a = list->Get(0);
  // The list is now a, b, a, with the same object at both ends.
  list->Add(a);
  TRecorder recorder;
  recorder.Watch(*a);
  // Each place the object held sends its own notification, hence "a:6" twice from a single call.
  list->Delete(a);
  EXPECT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Get(0)->GetName(), "b");
  EXPECT_EQ(recorder.Take(), (Events{"a:6", "a:6"}));
  // An empty reference is ignored, while index 5 in a list of one throws.
  list->Delete(Ref<IAttribute>());
  EXPECT_THROW(list->Delete(5), EArgumentOutOfRangeException);
}

// Every way an attribute leaves a list cuts its link to the list, so later
// changes reach neither the list nor, once the list is gone, freed memory.
TEST(TAttributes, AttributeThatLeftItsListNoLongerReachesIt) {
  // Each case gets a fresh list of a and b and removes a, which sits at index 0, so name,
  // reference and index all hit the same attribute.
  const struct {
    const char* how;
    std::function<void(TAttributes&, const Ref<IAttribute>&)> remove;
  } cases[] = {
      {"Delete(name)", [](TAttributes& l, const Ref<IAttribute>&) { l.Delete("a"); }},
      {"Delete(attribute)", [](TAttributes& l, const Ref<IAttribute>& a) { l.Delete(a); }},
      {"Delete(index)", [](TAttributes& l, const Ref<IAttribute>&) { l.Delete(0); }},
      {"Detach", [](TAttributes& l, const Ref<IAttribute>& a) { EXPECT_TRUE(SameObject(l.Detach(a), a)); }},
      {"Clear", [](TAttributes& l, const Ref<IAttribute>&) { l.Clear(); }},
      {"Set(index, attribute)",
       [](TAttributes& l, const Ref<IAttribute>&) { l.Set(0, Ref<IAttribute>(New<TAttribute>("z", Variant()))); }},
  };
  for (const auto& c : cases) {
    // Declared outside the block so that it outlives the list and can be changed after the list is
    // destroyed.
    Ref<IAttribute> attribute;
    {
      Ref<TAttributes> list = ListOf({"a", "b"});
      attribute = list->Get(0);
      c.remove(*list, attribute);
      EXPECT_FALSE(attribute->GetParent()) << c.how;
      // Starts from a clear mark, so only a SetValue that still reached the list could set it.
      list->IsModified(false);
      attribute->SetValue(Variant("changed"));
      EXPECT_FALSE(list->IsModified()) << c.how;
    }
    attribute->SetValue(Variant("after the list"));  // ASan: the list is gone
  }

  // Here the attribute is never removed; it is still a member when the list is destroyed, so
  // cutting the link falls to the list's destruction.
  Ref<IAttribute> member;
  {
    Ref<TAttributes> list = ListOf({"a"});
    member = list->Get(0);
  }
  EXPECT_FALSE(member->GetParent()) << "destroying a list cuts the links of its members";
  member->SetValue(Variant(9));
}

TEST(TAttributes, DetachHandsTheListsReferenceToTheCaller) {
  Ref<TAttributes> list = ListOf({"a", "b"});
  TRecorder recorder;
  recorder.Watch(*list);
  Ref<IAttribute> a = list->Get(0);
  recorder.Watch(*a);
  // Taken while both the list and the local reference hold the attribute.
  const int32_t before = static_cast<TAttribute*>(a->_obj())->GetRefCount();
  // The result has to be kept in a variable: the list's reference now belongs to it, and dropping
  // it would lower the count compared below.
  Ref<IAttribute> detached = list->Detach(a);
  EXPECT_EQ(static_cast<TAttribute*>(a->_obj())->GetRefCount(), before) << "the count moved to the caller";
  EXPECT_EQ(recorder.Take(), (Events{"list"})) << "no attribute notification";
  EXPECT_EQ(list->Count(), 1);
  // Detaching something that is not a member, or null, gives an empty reference instead of
  // throwing.
  EXPECT_FALSE(list->Detach(a)) << "no longer in the list";
  EXPECT_FALSE(list->Detach(nullptr));
}

TEST(TAttributes, SetAttributeReplacesWithoutTouchingTheNewAttribute) {
  Ref<TAttributes> list = ListOf({"a", "b"});
  TRecorder recorder;
  recorder.Watch(*list);
  Ref<TAttribute> replacement = New<TAttribute>("z", Variant(1));
  recorder.Watch(*replacement);
  // Unlike Add, this neither links the new attribute to the list nor tells it anything; both
  // events come from the list.
  list->Set(0, Ref<IAttribute>(replacement));
  EXPECT_EQ(list->Get(0)->GetName(), "z");
  EXPECT_EQ(recorder.Take(), (Events{"list", "list"})) << "a removal and an addition";
  EXPECT_FALSE(replacement->GetParent()) << "its parent is not set";

  // Index 2 equals the count, so this is neither an append nor an error, and no event is sent.
  list->Set(2, Ref<IAttribute>(New<TAttribute>("y", Variant())));
  EXPECT_EQ(list->Count(), 2) << "an index at Count changes nothing";
  EXPECT_TRUE(recorder.Take().empty());
}

TEST(TAttributes, SwapExchangesPositionsWithoutNotifying) {
  Ref<TAttributes> list = ListOf({"a", "b", "c"});
  TRecorder recorder;
  recorder.Watch(*list);
  // Turns a, b, c into c, b, a; the swap by reference below restores the first order.
  list->Swap(0, 2);
  EXPECT_EQ(list->Get(0)->GetName(), "c");
  list->Swap(list->Get("a"), list->Get("c"));
  EXPECT_EQ(list->Get(0)->GetName(), "a");
  EXPECT_TRUE(recorder.Take().empty());
  // An attribute outside the list has no position, and the swap fails with the same exception as
  // an index out of range.
  Ref<IAttribute> stranger = New<TAttribute>("x", Variant());
  EXPECT_THROW(list->Swap(list->Get(0), stranger), EArgumentOutOfRangeException);
  EXPECT_THROW(list->Swap(0, 3), EArgumentOutOfRangeException);
}

TEST(TAttributes, SetAddOrUpdateAndEmptyGoThroughSetValue) {
  Ref<TAttributes> list = ListOf({"a", "b"});
  // Emptied in advance, so that Empty below has one attribute to change and one to skip.
  list->Get(1)->SetValue(Variant());
  list->IsModified(false);
  TRecorder recorder;
  for (int32_t i = 0; i < list->Count(); ++i) recorder.Watch(*list->Get(i));

  list->Empty();
  EXPECT_EQ(recorder.Take(), (Events{"a:4"})) << "only attributes that still held a value";
  EXPECT_TRUE(list->IsModified());

  // "A" finds a despite the case, and index 1 is b. "c" matches nothing and is added; it was never
  // watched, so only two events follow.
  list->Set("A", Variant(5));
  list->Set(1, Variant(6));
  list->Set("c", Variant(7));
  EXPECT_EQ(recorder.Take(), (Events{"a:4", "b:4"}));
  ASSERT_EQ(list->Count(), 3);
  EXPECT_EQ(list->Value("c").AsInteger(), 7);

  // "B" updates b in place: the count stays 3, the value goes from 6 to 8, and the third argument
  // becomes the old value.
  Ref<IAttribute> updated = list->AddOrUpdate("B", Variant(8), Variant(6));
  EXPECT_EQ(list->Count(), 3);
  EXPECT_EQ(updated->GetValue().AsInteger(), 8);
  EXPECT_EQ(updated->GetOldValue().AsInteger(), 6);
  // No attribute is named d, so this adds one, whose type follows from the text it is given.
  Ref<IAttribute> added = list->AddOrUpdate("d", Variant("new"), Variant());
  EXPECT_EQ(list->Count(), 4);
  EXPECT_EQ(added->GetType(), DataType::dtVarString);
}

TEST(TAttributes, ReadOnlyListRefusesEveryAddition) {
  const struct {
    const char* how;
    std::function<void(TAttributes&)> add;
  } additions[] = {
      {"Add(attribute)", [](TAttributes& l) { l.Add(Ref<IAttribute>(New<TAttribute>("x", Variant(1)))); }},
      {"Add(name, value)", [](TAttributes& l) { l.Add("x", Variant(1)); }},
      {"AddOrUpdate", [](TAttributes& l) { l.AddOrUpdate("x", Variant(1), Variant()); }},
      {"Set(name, value)", [](TAttributes& l) { l.Set("x", Variant(1)); }},
      {"_Add", [](TAttributes& l) { l._Add(); }},
      {"Assign", [](TAttributes& l) { l.Assign(ListOf({"x"})); }},
  };
  // A new list for each case, since a refused Assign has already emptied its target and would
  // leave nothing for the next one.
  for (const auto& c : additions) {
    Ref<TAttributes> list = ListOf({"a"});
    list->SetReadOnly(true);
    try {
      c.add(*list);
      ADD_FAILURE() << c.how << " added to a read-only list";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), kReadOnlyMessage) << c.how;
    }
    // Checks that the refusal came before the attribute got in, not after.
    EXPECT_EQ(list->IndexOf("x"), -1) << c.how;
  }

  Ref<TAttributes> list = ListOf({"a", "b", "c"});
  list->SetReadOnly(true);
  // Both names exist, so these calls only change values; with a new name the same calls are
  // refused above.
  list->Set("a", Variant(10));
  list->AddOrUpdate("b", Variant(11), Variant(2));
  EXPECT_EQ(list->Value("a").AsInteger(), 10) << "changing values stays allowed";
  EXPECT_EQ(list->Value("b").AsInteger(), 11);
  // Reordering and removing are allowed as well: a, b, c becomes b, a, c, then b, c after the
  // deletion, then c after the detach, then nothing.
  list->Swap(0, 1);
  list->Delete("a");
  list->Detach(list->Get(0));
  list->Clear();
  EXPECT_EQ(list->Count(), 0);
}

// An attribute class of its own, to see that copies keep the class.
class TNoteAttribute final : public TAttribute {
 public:
  // Lets copying code that only knows the base class create an attribute of this class. The
  // dynamic_cast in the next test depends on it.
  Ref<TAttribute> CreateEmpty() const override { return New<TNoteAttribute>(); }
};

TEST(TAttributes, AssignCopiesAttributesOfTheirClassAndTakesOverTheStates) {
  Ref<TAttributes> source = ListOf({"a"});
  Ref<TNoteAttribute> note = New<TNoteAttribute>();
  note->SetName("note");
  note->SetLabel("Note");
  source->Add(Ref<IAttribute>(note));
  // Both states are set after the additions, because a read-only list would have refused the note.
  source->IsModified(true);
  source->SetReadOnly(true);

  Ref<TAttributes> target = ListOf({"stale"});
  TRecorder recorder;
  recorder.Watch(*target);
  // The target takes over the read-only state yet receives both copies, so that state must not be
  // applied before the additions are done.
  target->Assign(source);
  ASSERT_EQ(target->Count(), 2);
  EXPECT_EQ(target->Get(0)->GetName(), "a");
  EXPECT_FALSE(SameObject(target->Get(1), note)) << "a copy";
  // Looks at the object behind the interface, since name and label would be the same on a copy of
  // the base class.
  EXPECT_NE(dynamic_cast<TNoteAttribute*>(target->Get(1)->_obj()), nullptr);
  EXPECT_EQ(target->Get(1)->GetLabel(), "Note");
  EXPECT_TRUE(SameObject(target->Get(1)->GetParent(), target));
  EXPECT_TRUE(target->IsModified());
  EXPECT_TRUE(target->GetReadOnly());
  // One removal, two additions and one mark make four events; taking over the read-only state adds
  // none.
  EXPECT_EQ(recorder.Take(), (Events{"list", "list", "list", "list"})) << "the removal, two additions, the mark";

  Ref<TAttributes> locked = ListOf({"kept"});
  locked->SetReadOnly(true);
  EXPECT_THROW(locked->Assign(source), Exception);
  EXPECT_EQ(locked->Count(), 0) << "emptied before the refused addition";
}

TEST(TAttributes, SubscriberMayRemoveTheAttributeItIsToldAbout) {
  Ref<TAttributes> list = ListOf({"a", "b"});
  Ref<TAttribute> a(static_cast<TAttribute*>(list->Get(0)->_obj()));
  int key;
  a->OnChange(&key, [&list](const Ref<IAttribute>& sender, int32_t code, const Ref<IAttribute>&) {
    // The check on the code is needed because Delete notifies the same subscriber with the removal
    // code, which would otherwise call Delete again from inside itself.
    if (code == kAttributeValueChanged) list->Delete(sender);
  });
  // Giving up the counted reference leaves the list as the only owner. The deletion in the
  // callback then drops that last reference while SetValue is still running, so SetValue has to
  // keep the attribute alive until it returns.
  TAttribute* raw = a.get();
  a.Reset();
  raw->SetValue(Variant(5));  // the list held the last reference; ASan
  EXPECT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Get(0)->GetName(), "b");
}

TEST(TAttributes, JsonTextRoundTrip) {
  Ref<TAttributes> list = New<TAttributes>();
  // Only price gets an old value; the text below leaves "oldValue" out for name, where it is
  // empty.
  list->Add("price", Variant(42))->SetOldValue(Variant(40));
  list->Add("name", Variant("x"))->SetLabel("Name");
  EXPECT_EQ(list->ToString(), R"([{"name":"price","value":42,"oldValue":40},{"name":"name","value":"x"}])")
      << "type and label do not travel";

  Ref<TAttributes> read = ListOf({"stale"});
  read->IsModified(false);
  read->FromString(list->ToString());
  ASSERT_EQ(read->Count(), 2);
  EXPECT_EQ(read->IndexOf("stale"), -1);
  EXPECT_TRUE(read->IsModified()) << "values read arrive through SetValue";
  // The number 42 was dtInteger in the first list. The text carries no type, and an integer read
  // back from JSON arrives as the large kind.
  EXPECT_EQ(read->Get(0)->GetType(), DataType::dtLargeint) << "the type follows from the value read";
  EXPECT_EQ(read->Get(0)->GetOldValue().AsInteger(), 40);
  EXPECT_EQ(read->Get(1)->GetType(), DataType::dtVarString);
  EXPECT_EQ(read->Get(1)->GetLabel(), "");
  EXPECT_TRUE(SameObject(read->Get(1)->GetParent(), read));
}

TEST(TLogAttributes, SimpleFlagChoosesTheFormForOneCallOnly) {
  Ref<TLogAttributes> entry = New<TLogAttributes>();
  entry->SetLogID("ID1");
  entry->SetMasterLogID("M1");
  entry->SetLogLabel("Rights changed");
  entry->Add("right", Variant("read"));

  // The simple form is the bare array of items; the full form wraps it in an object with the two
  // IDs and the label.
  EXPECT_EQ(entry->ToString(true), R"([{"name":"right","value":"read"}])");
  EXPECT_FALSE(entry->_IsSimpleList());
  EXPECT_EQ(entry->ToString(false),
            R"({"items":[{"name":"right","value":"read"}],"masterLogID":"M1","logID":"ID1","logLabel":"Rights changed"})");
  // Without an argument the full form is written, even though the simple form was asked for
  // earlier.
  EXPECT_EQ(entry->ToString(), entry->ToString(false));

  Ref<TLogAttributes> read = New<TLogAttributes>();
  read->FromString(entry->ToString());
  EXPECT_EQ(read->GetLogID(), "ID1");
  EXPECT_EQ(read->GetMasterLogID(), "M1");
  EXPECT_EQ(read->GetLogLabel(), "Rights changed");
  ASSERT_EQ(read->Count(), 1);
  EXPECT_EQ(VarToStr(read->Value("right")), "read");

  Ref<TLogAttributes> bare = New<TLogAttributes>();
  // The bare array has no place for IDs, so the log ID stays empty after reading.
  bare->FromString(entry->ToString(true), true);
  ASSERT_EQ(bare->Count(), 1);
  EXPECT_EQ(bare->GetLogID(), "");
  EXPECT_FALSE(bare->_IsSimpleList());

  // Broken off on purpose so that parsing throws. A flag left set here would make later calls
  // without an argument use the simple form.
  EXPECT_THROW(bare->FromString("[{", true), Exception);
  EXPECT_FALSE(bare->_IsSimpleList()) << "reset also when reading fails";
}

}  // namespace
}  // namespace kz
