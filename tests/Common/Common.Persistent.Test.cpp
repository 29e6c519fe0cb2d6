/*
 * Exercises objects that write their published properties as JSON and read them back, alone or as
 * items of an owned collection. Two small classes serve as subjects: a definition owns a field
 * list, and the list owns its items. Loading is a counter on the object being loaded, and items
 * learn of it by asking up their chain of parents, so the parent links must be in place before a
 * load begins.
 */
#include "Common.Persistent.h"

#include <gtest/gtest.h>

#include "../Support/TestFolder.h"

namespace kz {
namespace {

// A field-like item whose setter records whether it ran during a load.
class TFieldItem : public TKzCollectionItem {
 public:
  using TKzCollectionItem::TKzCollectionItem;

  // The reference cast throws std::bad_cast when the source is not a TFieldItem. The fields are
  // copied directly, without SetName, so fSetWhileLoading stays as it was.
  void Assign(const TObject& source) override {
    const auto& other = dynamic_cast<const TFieldItem&>(source);
    fName = other.fName;
    fSize = other.fSize;
  }
  const std::string& GetName() const { return fName; }
  void SetName(const std::string& name) {
    fName = name;
    // Each call overwrites the flag, so it tells the state at the latest SetName only.
    fSetWhileLoading = IsLoading();
  }
  const TClassInfo* GetClassInfo() const override {
    // The table is built once, on the first call, and shared by all items. Name goes through the
    // setter while Size is written straight to its field, so only a loaded Name touches the flag.
    static const TClassInfo info(nullptr, {
                                              Published<TFieldItem>("Name", &TFieldItem::GetName, &TFieldItem::SetName),
                                              Published<TFieldItem>("Size", &TFieldItem::fSize, &TFieldItem::fSize),
                                          });
    return &info;
  }

  std::string fName;
  int32_t fSize = 0;
  bool fSetWhileLoading = false;
};

using TFieldList = TKzCollection<TFieldItem>;

// A definition holding a field list.
class TDefinition : public TKzPersistent {
 public:
  // Passing this makes the definition the parent of its list, which is the link items follow to
  // see that their owner is loading.
  TDefinition() : fFields(this) {}
  // Members are destroyed after the destructor body, so BeginDestroy runs while the field list
  // still exists.
  ~TDefinition() override { BeginDestroy(); }
  // The getter is const yet returns a list that can be changed: Fields is published without a
  // setter, so a load fills the existing list in place.
  TFieldList* GetFields() const { return const_cast<TFieldList*>(&fFields); }
  const TClassInfo* GetClassInfo() const override {
    static const TClassInfo info(nullptr, {
                                              Published<TDefinition>("Title", &TDefinition::fTitle, &TDefinition::fTitle),
                                              Published<TDefinition>("Fields", &TDefinition::GetFields),
                                          });
    return &info;
  }
  std::string fTitle;
  TFieldList fFields;
};

// Writing the members directly bypasses SetName, so fSetWhileLoading stays false until a load
// calls the setter.
TFieldItem* AddField(TFieldList& list, const char* name, int32_t size) {
  TFieldItem* field = list.Add();
  field->fName = name;
  field->fSize = size;
  return field;
}

TEST(TKzPersistent, ItemsReportLoadingWhileTheirOwnerLoads) {
  TDefinition source;
  source.fTitle = "t";
  AddField(source.fFields, "ID", 32);
  const std::string text = source.ToString(kJsonWriteOptions);
  EXPECT_FALSE(source.IsSaving());

  TDefinition target;
  TStringStream stream(text);
  target.LoadFromStream(stream, kJsonReadOptions);
  ASSERT_EQ(target.fFields.Count(), 1);
  EXPECT_TRUE(target.fFields[0]->fSetWhileLoading) << "the field saw its owner loading";
  EXPECT_FALSE(target.fFields[0]->IsLoading()) << "and not afterwards";
  EXPECT_EQ(target.fTitle, "t");
}

TEST(TKzPersistent, StatesFollowTheParentChain) {
  TDefinition owner;
  // This item belongs to no collection and is given the owner as its parent directly. The member
  // reaches the same owner in two steps, through the list.
  TFieldItem loose(nullptr, &owner);
  TFieldItem* member = owner.fFields.Add();
  EXPECT_EQ(loose.Parent(), &owner);
  EXPECT_EQ(member->Parent(), &owner.fFields);
  // Two calls with true and one with false leave the count at 1, so the owner is still loading;
  // the second false brings it to 0.
  owner.SetIsLoading(true);
  owner.SetIsLoading(true);
  owner.SetIsLoading(false);
  EXPECT_TRUE(owner.IsLoading()) << "a counter, not a flag";
  EXPECT_TRUE(loose.IsLoading());
  EXPECT_TRUE(member->IsLoading());
  owner.SetIsLoading(false);
  EXPECT_FALSE(member->IsLoading());
  EXPECT_FALSE(member->IsDestroying());
}

TEST(TKzPersistent, FailingLoadLeavesTheCountersAsBefore) {
  TDefinition definition;
  // The text breaks off before the value, so the load ends by an exception. The counter must come
  // down on that path too, or the object would report loading from then on.
  EXPECT_THROW(definition.FromString("{\"Title\": ", kJsonReadOptions), Exception);
  EXPECT_FALSE(definition.IsLoading());
}

TEST(TKzCollection, LoadFromStreamReplacesUnlessEmptyAndFromStringAppends) {
  TFieldList source;
  AddField(source, "A", 1);
  AddField(source, "B", 2);
  const std::string text = source.ToString(kJsonWriteOptions);

  TFieldList list;
  AddField(list, "old", 0);
  TStringStream empty;
  list.LoadFromStream(empty, kJsonReadOptions);
  EXPECT_EQ(list.Count(), 1) << "an empty stream keeps the items";

  TStringStream stream(text);
  list.LoadFromStream(stream, kJsonReadOptions);
  ASSERT_EQ(list.Count(), 2) << "a stream with content replaces them";
  EXPECT_EQ(list[0]->fName, "A");

  // The two items loaded from the stream stay and two more follow, so indexes 2 and 3 hold the
  // second A and B.
  list.FromString(text, kJsonReadOptions);
  ASSERT_EQ(list.Count(), 4) << "FromString appends";
  EXPECT_EQ(list[2]->fName, "A");
  EXPECT_EQ(list[3]->Collection(), &list);
}

TEST(TKzCollection, SortMovesContentsNotItems) {
  TFieldList list;
  // This pointer is taken before the sort and stays at index 0. Its contents c and 3 move away and
  // a and 1 arrive, so code that keeps an item pointer across a sort will find another item's data
  // in it.
  TFieldItem* first = AddField(list, "c", 3);
  AddField(list, "a", 1);
  AddField(list, "b", 2);
  // The comparison returns a negative, zero or positive number, as std::string::compare does, not
  // a bool.
  list.Sort([](const TFieldItem& x, const TFieldItem& y) { return x.fName.compare(y.fName); });
  std::vector<std::string> names;
  for (TFieldItem* item : list) names.push_back(item->fName);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(first->fName, "a") << "a reference sees the new contents";
  EXPECT_EQ(first->fSize, 1);
}

TEST(TKzCollection, EnumeratorAndFiles) {
  TFieldList empty;
  // An enumerator starts before the first item, so MoveNext has to succeed before GetCurrent is
  // used.
  TCollectionEnumerator<TFieldItem> none = empty.GetEnumerator();
  EXPECT_FALSE(none.MoveNext());

  TFieldList list;
  AddField(list, "x", 5);
  auto it = list.GetEnumerator();
  ASSERT_TRUE(it.MoveNext());
  EXPECT_EQ(it.GetCurrent()->fName, "x");
  EXPECT_FALSE(it.MoveNext());
  EXPECT_THROW(list.Get(3), EArgumentOutOfRangeException);
}

class PersistentFiles : public testing_support::TTempFolderTest {};

TEST_F(PersistentFiles, SaveAndLoadThroughFiles) {
  TDefinition source;
  source.fTitle = "file";
  AddField(source.fFields, "F", 9);
  source.SaveToFile(PathOf("def.json"), kJsonWriteOptions);
  TDefinition target;
  target.LoadFromFile(PathOf("def.json"), kJsonReadOptions);
  EXPECT_EQ(target.fTitle, "file");
  ASSERT_EQ(target.fFields.Count(), 1);
  EXPECT_EQ(target.fFields[0]->fSize, 9);
  // A missing file raises an exception and must likewise leave no loading state behind.
  EXPECT_THROW(target.LoadFromFile(PathOf("missing.json"), kJsonReadOptions), Exception);
  EXPECT_FALSE(target.IsLoading());
}

TEST(TKzPersistent, AssignIsRefusedByTheBase) {
  TDefinition a, b;
  try {
    // TDefinition does not override Assign, unlike TFieldItem, so this call reaches the base
    // version, which raises an error naming the classes involved.
    a.Assign(b);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TDefinition to a TDefinition");
  }
}

}  // namespace
}  // namespace kz
