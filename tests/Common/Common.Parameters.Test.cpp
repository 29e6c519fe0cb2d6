/*
 * Exercises an ordered list of parameters, each with a name, a value and a kind, whose names match
 * without regard to case. Add merges into an entry of the same name, while appending a whole list
 * does not, so duplicates can still arise and lookups answer with the first. The later tests cover
 * what travels with an entry when it is copied, sorted, written as JSON and read back, or turned
 * into another object.
 */
#include "Common.Parameters.h"

#include <gtest/gtest.h>

namespace kz {
namespace {

Ref<TParameters> NewList() { return New<TParameters>(); }

TEST(TParameters, AddMergesNamesIgnoringCaseAndKeepsTheFirstSpelling) {
  Ref<TParameters> params = NewList();
  params->Add("Class", Variant(1));
  params->Add("CLASS", Variant(2));
  ASSERT_EQ(params->Count(), 1);
  EXPECT_EQ(params->Get(0)->GetName(), "Class");
  EXPECT_EQ(params->Value("class").AsInteger(), 2);

  params->Add("proc", Variant(1), "out");
  params->Add("PROC", Variant(2), "in");
  EXPECT_EQ(params->Get("proc")->GetKind(), "out") << "an existing entry keeps its kind";
  EXPECT_EQ(params->Value("proc").AsInteger(), 2);

  // A bool as third argument stores the text as a byte array instead of setting a kind, so the
  // type code combines the array and byte bits.
  params->Add("blob", Variant("ab"), true);
  EXPECT_EQ(params->Value("blob").VarType(), varArray | varByte);
}

TEST(TParameters, MissingEntriesRaiseTheirTexts) {
  Ref<TParameters> params = NewList();
  params->Add("a", Variant(1));
  // The message itself is checked, so the exception is caught by hand; FAIL reports the case where
  // nothing was thrown.
  try {
    params->Value("x");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Mandatory parameter x is missing");
  }
  try {
    params->PValue(7);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Parameter at position 7 is missing");
  }
  EXPECT_THROW(params->Value(-1), Exception);
  // A missing entry raises only when no fallback is given: with a default, Value returns it, and
  // Get returns an empty reference for a bad index as well as for an unknown name.
  EXPECT_EQ(params->Value("x", Variant(9)).AsInteger(), 9);
  EXPECT_FALSE(params->Get(5));
  EXPECT_FALSE(params->Get("x"));
  *params->PValue("a") = Variant(5);
  // PValue points at the stored value, so writing 5 through it replaces the 1 that Add put there.
  EXPECT_EQ(params->Value(0).AsInteger(), 5) << "the value changes in place";
}

TEST(TParameters, AppendAssignAndDelete) {
  Ref<TParameters> source = NewList();
  source->Add("a", Variant(1), "k1");
  source->Add("b", Variant(2), "k2");

  Ref<TParameters> byInterface = NewList();
  // The cast to the interface type selects the overload that passes on names and values but not
  // kinds; passing *source below selects the other one.
  byInterface->Append(Ref<IParameters>(source));
  EXPECT_EQ(byInterface->Get("a")->GetKind(), "") << "Append(IParameters) copies no kinds";

  Ref<TParameters> whole = NewList();
  whole->Add("a", Variant(0));
  // The list becomes a=0, a=1, b=2. Index 1 is therefore the copied a with its kind k1, and
  // deleting "A" removes both a entries and leaves b.
  whole->Append(*source);
  ASSERT_EQ(whole->Count(), 3) << "whole entries are appended even when the name exists";
  EXPECT_EQ(whole->Value("a").AsInteger(), 0) << "the first match answers";
  EXPECT_EQ(whole->Get(1)->GetKind(), "k1") << "Append(TParameters) copies kinds";
  whole->Delete("A");
  EXPECT_EQ(whole->Count(), 1) << "Delete removes every entry of the name";

  Ref<TParameters> assigned = NewList();
  assigned->Add("old", Variant(1));
  assigned->Assign(Ref<IParameters>(source));
  EXPECT_FALSE(assigned->Exists("old"));
  EXPECT_EQ(assigned->Count(), 2);
  // The source is the target itself, so it must not be emptied before it has been read.
  assigned->Assign(Ref<IParameters>(assigned));
  EXPECT_EQ(assigned->Count(), 2) << "assigning a list to itself keeps it";
}

TEST(TParameters, SecretMarkFollowsTheEntryThroughRenamesAndCopies) {
  Ref<TParameters> list = NewList();
  list->Add("Password", Variant("x"));
  list->Add("NAME", Variant("bob"));
  // Reading from text is what sets the mark here. The text does not carry it, so it is derived
  // from the entry's name during the read.
  list->FromString(list->ToString());
  ASSERT_TRUE(list->Get("password")) << list->ToString();
  EXPECT_TRUE(list->Get("password")->IsSecret()) << "a list read from text marks its PWD/PASSWORD entries";
  EXPECT_FALSE(list->Get("NAME")->IsSecret());
  // P0 is not a name that earns the mark, so the copies below can be secret only if the mark
  // itself is copied. NAME is the counterpart that must stay unmarked.
  list->Get("password")->SetName("P0");
  EXPECT_TRUE(list->Get("P0")->IsSecret()) << "renaming keeps the mark";

  Ref<TParameters> byInterface = NewList();
  byInterface->Append(Ref<IParameters>(list));
  Ref<TParameters> whole = NewList();
  whole->Append(*list);
  Ref<TParameters> assigned = NewList();
  assigned->Assign(Ref<IParameters>(list));
  for (const Ref<TParameters>& copy : {byInterface, whole, assigned}) {
    EXPECT_TRUE(copy->Get("P0")->IsSecret());
    EXPECT_FALSE(copy->Get("NAME")->IsSecret());
  }
  // Leaving off the first letter makes the search find both "Secret" and "secret".
  EXPECT_EQ(list->ToString().find("ecret"), std::string::npos) << "the mark is not part of the text";
}

TEST(TParameters, SubParamsCopiesOnlyAValidRange) {
  Ref<TParameters> params = NewList();
  for (int i = 0; i < 5; ++i) params->Add("p" + std::to_string(i), Variant(i));
  // The range includes first and excludes last, so 1 to 3 copies p1 and p2, and 0 to 5 copies all
  // five. A range reaching outside the list is refused whole, not clipped: 1 to 6 copies nothing,
  // and neither does -1 to 2.
  const struct {
    int first, last;
    std::vector<std::string> names;
  } cases[] = {{1, 3, {"p1", "p2"}}, {1, 6, {}}, {0, 0, {}}, {-1, 2, {}}, {5, 5, {}}, {0, 5, {"p0", "p1", "p2", "p3", "p4"}}};
  for (const auto& c : cases) {
    Ref<TParameters> target = NewList();
    params->SubParams(c.first, c.last, target.get());
    std::vector<std::string> names;
    for (int i = 0; i < target->Count(); ++i) names.push_back(target->Get(i)->GetName());
    EXPECT_EQ(names, c.names) << c.first << ".." << c.last;
  }
  // There is no result to compare; the call only has to return when it has no target.
  params->SubParams(0, 2, nullptr);
}

TEST(TParameters, SortByNameIgnoringCase) {
  Ref<TParameters> params = NewList();
  for (const char* name : {"delta", "Alpha", "charlie", "BRAVO"}) params->Add(name, Variant(1));
  params->Sort();
  std::vector<std::string> names;
  for (int i = 0; i < params->Count(); ++i) names.push_back(params->Get(i)->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "BRAVO", "charlie", "delta"}));
}

TEST(TParameter, HasValue) {
  // Emptiness depends on the type as well as the number: zero as a date counts as no value, while
  // zero as an integer and false do count.
  const struct {
    Variant value;
    bool has;
  } cases[] = {{Variant(), false},
               {Variant::Null(), false},
               {Variant(""), false},
               {Variant::FromDateTime(0), false},
               {Variant::FromDateTime(NullDate), false},
               {Variant(0), true},
               {Variant(false), true},
               {Variant("x"), true}};
  for (const auto& c : cases) {
    Ref<TParameter> p = New<TParameter>();
    p->SetValue(c.value);
    EXPECT_EQ(p->HasValue(), c.has) << c.value.VarType();
  }
}

TEST(TParameters, ArrayConversions) {
  Ref<TParameters> params = NewList();
  params->Add("a", Variant(1), "kind");
  params->Add("b", Variant("x"));
  std::vector<TParameterRec> array;
  ParametersToArray(*params, array);
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[1].Name, "b");
  // Names ignore case here too, so "A" meets the existing a: three elements give two entries, and
  // a changes from 1 to 3.
  array.push_back({"A", Variant(3)});
  Ref<IParameters> back = ParametersFromArray(array);
  EXPECT_EQ(back->Count(), 2) << "a later element of a present name replaces its value";
  EXPECT_EQ(back->Value("a").AsInteger(), 3);
}

TEST(TParameters, JsonTextRoundTrip) {
  Ref<TParameters> params = NewList();
  params->Add("a", Variant(1));
  // The kind is written even when it is empty.
  EXPECT_EQ(params->ToString(), R"([{"name":"a","value":1,"kind":""}])");
  Ref<TParameters> back = NewList();
  back->Add("stale", Variant(1));
  back->FromString(params->ToString());
  ASSERT_EQ(back->Count(), 1);
  EXPECT_EQ(back->Get(0)->GetName(), "a");
  // The text does not record the width of an integer, so the 1 stored by Add comes back as a
  // 64-bit value.
  EXPECT_EQ(back->Value("a").VarType(), varInt64);
  EXPECT_EQ(back->Value("a").AsInt64(), 1);
  // Entries created while reading must be tied to the list that read them, just like added ones.
  EXPECT_EQ(back->Parameter(0)->Parent(), back.get());

  back->FromString("{}");
  EXPECT_EQ(back->Count(), 0) << "an empty object is an empty list";

  Ref<TParameters> kinds = NewList();
  kinds->Add("d", Variant(3.5));
  kinds->Add("t", Variant::FromDateTime(45000.5));
  kinds->Add("s", Variant("text"));
  Ref<TParameters> read = NewList();
  read->FromString(kinds->ToString(kJsonWriteOptions));
  EXPECT_EQ(read->Value("d").VarType(), varUString) << "a double travels as its text";
  EXPECT_EQ(VarToStr(read->Value("d")), "3.5");
  EXPECT_EQ(read->Value("t").VarType(), varDate);
  EXPECT_EQ(read->Value("t").AsDateTime(), 45000.5);
  EXPECT_EQ(VarToStr(read->Value("s")), "text");
}

TEST(TParameters, ObjectOfAnEntry) {
  Ref<TParameters> inner = NewList();
  inner->Add("x", Variant(7));
  Ref<TParameters> params = NewList();
  // An object is held as its JSON text, and Object builds a new list from that text on request.
  params->Add("nested", Variant(inner->ToString()));
  params->Add("nothing", Variant::Null());
  params->Add("bytes", Variant("abc"), true);

  TSmartPointer<TParameters> nested = params->Object<TParameters>("nested");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->Value("x").AsInt64(), 7);
  // A null value still produces an object, with no entries, whereas a missing name produces an
  // empty pointer.
  TSmartPointer<TParameters> empty = params->Object<TParameters>("nothing");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Count(), 0);
  EXPECT_FALSE(params->Object<TParameters>("missing"));
  TSmartPointer<TMemoryStream> stream = params->Object<TMemoryStream>("bytes");
  ASSERT_TRUE(stream);
  // Three characters at two bytes each make 6. The position must be 0 so that a reader starts at
  // the first byte.
  EXPECT_EQ(stream->GetSize(), 6) << "a Unicode text becomes its UTF-16 bytes";
  EXPECT_EQ(stream->GetPosition(), 0);
}

TEST(TParameters, ScriptCallsNameTheClass) {
  Ref<TParameters> params = NewList();
  try {
    // Add exists as a C++ method, but calls by name need an invokable object, which the list is
    // not. The message carries the class name of the object called.
    params->Call2(u"Add", Variant("a"), Variant(1));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Object of class TParameters do not support IInvokable interface calls");
  }
}

}  // namespace
}  // namespace kz
