/*
 * Exercises a list of named entries, each with a value, a label and integer flags, through lookup,
 * replacement, copying and JSON text. Property builds a loose entry to hand to Set or to reset,
 * and Names flattens a list into one string, so a single comparison checks both content and order.
 * Entries are reference-counted objects: a lookup hands out the entry itself, while Assign makes
 * new ones.
 */
#include "Common.NamedProperties.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kz {
namespace {

Ref<TNamedProperty> Property(const char* name, const Variant& value, const char* label, int32_t flags) {
  Ref<TNamedProperty> property = New<TNamedProperty>();
  property->SetName(name);
  property->SetValue(value);
  property->SetLabel(label);
  property->SetFlags(flags);
  return property;
}

// A semicolon follows each name, the last one too: entries A and B give "A;B;", and an empty list
// gives an empty text.
std::string Names(INamedProperties& list) {
  std::string text;
  for (int32_t i = 0; i < list.Count(); ++i) text += list.Get(i)->GetName() + ";";
  return text;
}

TEST(TNamedProperties, AddKeepsDuplicatesAndNamesMatchExactly) {
  Ref<TNamedProperties> list = New<TNamedProperties>();
  Ref<INamedProperty> first = list->Add("Width", Variant(1), "Width of the field");
  list->Add("Width", Variant(2), "");
  EXPECT_EQ(list->Count(), 2);
  EXPECT_TRUE(SameObject(list->Get("Width"), first)) << "a lookup takes the first entry";
  EXPECT_EQ(first->GetLabel(), "Width of the field");
  EXPECT_EQ(first->GetFlags(), 0);
  EXPECT_FALSE(list->Exists("width"));
  // An unknown name yields an empty reference, but a bad index throws: with two entries, index 2
  // is one past the end.
  EXPECT_FALSE(list->Get("WIDTH"));
  EXPECT_THROW(list->Get(2), EArgumentOutOfRangeException);
}

TEST(TNamedProperties, SetAssignsTheWholePropertyToTheEntryOfTheName) {
  const struct {
    std::vector<const char*> before;
    const char* name;
    std::string want;
  } cases[] = {
      {{"A", "C", "A"}, "A", "B;C;A;"},  // the first A takes the property, name included
      {{"C"}, "A", "C;B;"},              // no A: an entry is appended, then renamed
      {{"a"}, "A", "a;B;"},              // names match case-sensitively
  };
  for (const auto& c : cases) {
    Ref<TNamedProperties> list = New<TNamedProperties>();
    for (const char* name : c.before) list->Add(name, Variant(0), "old");
    list->Set(c.name, Property("B", Variant("v"), "label", 4));
    EXPECT_EQ(Names(*list), c.want) << c.want;
    // No starting list holds a B, so the entry found here must be the one Set wrote.
    Ref<INamedProperty> set = list->Get("B");
    ASSERT_TRUE(set) << c.want;
    EXPECT_EQ(set->GetLabel(), "label");
    EXPECT_EQ(VarToStr(set->GetValue()), "v");
    EXPECT_EQ(set->GetFlags(), 4);
  }
}

TEST(TNamedProperties, AssignCopiesEntriesAndWithoutSourceEmpties) {
  Ref<TNamedProperties> source = New<TNamedProperties>();
  source->Add("a", Variant(1), "A");
  // Add takes no flags, so they are set on the entry afterwards. A value other than the default 0
  // shows whether the copy carries them.
  source->Get(0)->SetFlags(8);
  source->Add("a", Variant(2), "A2");
  Ref<TNamedProperties> target = New<TNamedProperties>();
  target->Add("stale", Variant(), "");
  target->Assign(source);
  EXPECT_EQ(Names(*target), "a;a;");
  EXPECT_FALSE(SameObject(target->Get(0), source->Get(0))) << "entries are copies";
  EXPECT_EQ(target->Get(0)->GetFlags(), 8);
  EXPECT_EQ(target->Get(1)->GetLabel(), "A2");

  // Emptying the target before reading the source would lose both entries here.
  target->Assign(target);
  EXPECT_EQ(target->Count(), 2) << "assigning a list to itself keeps it";
  target->Assign(nullptr);
  EXPECT_EQ(target->Count(), 0);
}

TEST(TNamedProperty, AssignWithoutSourceResetsEverything) {
  // Each field starts with a non-default value, so one that the reset left out would show up
  // below.
  Ref<TNamedProperty> property = Property("n", Variant(3), "l", 7);
  property->Assign(nullptr);
  EXPECT_EQ(property->GetName(), "");
  EXPECT_EQ(property->GetLabel(), "");
  EXPECT_TRUE(property->GetValue().IsEmpty());
  EXPECT_EQ(property->GetFlags(), 0);
}

TEST(TNamedProperties, EntryOutlivesItsList) {
  Ref<INamedProperty> kept;
  {
    Ref<TNamedProperties> list = New<TNamedProperties>();
    // The list loses its only reference at the end of this block, so from then on kept alone holds
    // the entry.
    kept = list->Add("a", Variant(1), "");
  }
  kept->SetValue(Variant(2));
  EXPECT_EQ(kept->GetValue().AsInteger(), 2);
}

TEST(TNamedProperties, JsonTextRoundTrip) {
  Ref<TNamedProperties> list = New<TNamedProperties>();
  list->Add("a", Variant(1), "A");
  list->Add("b", Variant("x"), "")->SetFlags(2);
  // An empty label and zero flags are left out of the text, which is why the first entry shows no
  // flags and the second no label.
  EXPECT_EQ(list->ToString(), R"([{"name":"a","label":"A","value":1},{"name":"b","value":"x","flags":2}])");

  Ref<TNamedProperties> read = New<TNamedProperties>();
  read->Add("stale", Variant(), "");
  read->FromString(list->ToString());
  ASSERT_EQ(Names(*read), "a;b;") << "the text replaces the whole content";
  EXPECT_EQ(read->Get(0)->GetLabel(), "A");
  EXPECT_EQ(read->Get(0)->GetValue().AsInt64(), 1);
  EXPECT_EQ(read->Get(0)->GetFlags(), 0);
  EXPECT_EQ(read->Get(1)->GetFlags(), 2);
  EXPECT_EQ(VarToStr(read->Get(1)->GetValue()), "x");
}

}  // namespace
}  // namespace kz
