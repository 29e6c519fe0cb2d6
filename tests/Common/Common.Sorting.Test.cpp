/*
 * Tests a list of sort items: adding and finding by field name, assigning, change notification,
 * the modified mark, and JSON. Most tests compare the list as one line of text, built by Items,
 * and count notifications through a handler that TCountedSorting installs. Items created by Add or
 * read from JSON report changes to their list through a parent link, while items handed to Append
 * keep the parent they had. Several tests reset the counter or the mark after their setup, so that
 * the later checks see only the step under test.
 */
#include "Common.Sorting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kz {
namespace {

// A sort description whose change notifications are counted.
struct TCountedSorting {
  Ref<TSorting> list = New<TSorting>();
  int changes = 0;
  // The handler captures this, so the object must stay where it was built for as long as the list
  // can notify.
  TCountedSorting() {
    list->SetOnChange([this](TObject* sender) {
      EXPECT_EQ(sender, list.get());
      ++changes;
    });
  }
};

// Builds an item that belongs to no list, so setting its values here reaches no handler.
Ref<TSortingItem> FreeItem(const char* dataClass, const char* field, const char* sort) {
  Ref<TSortingItem> item = New<TSortingItem>();
  item->SetDataClass(dataClass);
  item->SetField(field);
  item->SetSort(sort);
  return item;
}

// Writes each item as "class.field sort;", so an empty value still shows its place: an item with
// three empty values reads ". ;".
std::string Items(ISorting& sorting) {
  std::string text;
  for (int32_t i = 0; i < sorting.Count(); ++i) {
    Ref<ISortingItem> item = sorting.Get(i);
    text += item->GetDataClass() + "." + item->GetField() + " " + item->GetSort() + ";";
  }
  return text;
}

TEST(TSorting, AddFindsTheFieldIgnoringCaseAndOverwritesEveryValue) {
  TCountedSorting s;
  s.list->Add("T", "NAME", "asc");
  EXPECT_EQ(s.changes, 3) << "a new item notifies once per value set";
  Ref<ISortingItem> item = s.list->Add("name", "desc");
  ASSERT_EQ(s.list->Count(), 1);
  EXPECT_EQ(Items(*s.list), ".name desc;") << "the data class is emptied, the field takes the new spelling";
  // Three more calls, one per value that differs: "T" to empty, "NAME" to "name", "asc" to "desc".
  EXPECT_EQ(s.changes, 6);
  EXPECT_TRUE(SameObject(item, s.list->Get(0)));

  s.list->Add("name", "desc");
  EXPECT_EQ(s.changes, 6) << "identical values notify nobody";
  s.list->Add("Other", "");
  EXPECT_EQ(s.changes, 7) << "only the non-empty field changes a fresh item";
  EXPECT_EQ(Items(*s.list), ".name desc;.Other ;");
}

TEST(TSorting, LookupsIgnoreCase) {
  Ref<TSorting> list = New<TSorting>();
  EXPECT_FALSE(list->Exists("NAME"));
  EXPECT_FALSE(list->Get("NAME"));
  list->Add("T", "NAME", "asc");
  list->Add("T", "Price", "desc");
  EXPECT_TRUE(list->Exists("name"));
  ASSERT_TRUE(list->Get("Name"));
  EXPECT_EQ(list->Get("Name")->GetField(), "NAME");
  EXPECT_EQ(list->Get("PRICE")->GetSort(), "desc");
  // By index a miss throws, whereas an unknown name gives an empty reference. With two items the
  // valid indices are 0 and 1.
  EXPECT_THROW(list->Get(2), EArgumentOutOfRangeException);
  EXPECT_THROW(list->Get(-1), EArgumentOutOfRangeException);
}

TEST(TSorting, AssignMergesSourceItemsOfOneField) {
  Ref<TSorting> source = New<TSorting>();
  // Append does not look for an equal field, which is how the source can hold both "name" and
  // "NAME"; Add would have merged them.
  source->Append(FreeItem("A", "name", "asc").get());
  source->Append(FreeItem("B", "price", "asc").get());
  source->Append(FreeItem("C", "NAME", "desc").get());
  TCountedSorting target;
  target.list->Add("X", "stale", "asc");
  // Drops the three calls made by the setup line, so the count below belongs to Assign alone.
  target.changes = 0;
  target.list->Assign(source);
  EXPECT_EQ(Items(*target.list), "C.NAME desc;B.price asc;")
      << "the second item's values at the first item's position";
  EXPECT_GT(target.changes, 0);

  // An Assign that cleared the target before reading the source would lose every item here.
  target.list->Assign(target.list);
  EXPECT_EQ(Items(*target.list), "C.NAME desc;B.price asc;") << "assigning a list to itself keeps it";
  target.list->Assign(nullptr);
  EXPECT_EQ(target.list->Count(), 0);
}

TEST(TSorting, ModifiedMarkIsSetByChangesAndClearedOnlyOnRequest) {
  Ref<TSorting> quiet = New<TSorting>();
  quiet->IsModified(true);
  EXPECT_TRUE(quiet->IsModified()) << "without a handler the mark is only stored";

  TCountedSorting s;
  s.list->Add("T", "NAME", "asc");
  EXPECT_TRUE(s.list->IsModified());
  s.list->Clear();
  EXPECT_TRUE(s.list->IsModified()) << "Clear leaves the mark";
  s.list->IsModified(false);
  // All 3 calls come from Add, so this also shows that Clear notified nobody.
  EXPECT_EQ(s.changes, 3) << "clearing the mark notifies nobody";

  Ref<ISortingItem> appended = s.list->Append(FreeItem("T", "f", "asc").get());
  EXPECT_FALSE(s.list->IsModified()) << "Append does not mark";
  appended->SetSort("desc");
  EXPECT_FALSE(s.list->IsModified()) << "an appended item keeps its own parent (none)";
  EXPECT_EQ(s.changes, 3);
}

TEST(TSortingItem, AssignCopiesWithoutMarkingAndEmptiesWithoutSource) {
  TCountedSorting s;
  Ref<ISortingItem> item = s.list->Add("T", "NAME", "asc");
  s.list->IsModified(false);
  // The source belongs to no list, and the copied values bypass the notification that the setters
  // would send.
  item->Assign(FreeItem("U", "price", "desc"));
  EXPECT_EQ(Items(*s.list), "U.price desc;");
  EXPECT_FALSE(s.list->IsModified());
  item->Assign(nullptr);
  EXPECT_EQ(Items(*s.list), ". ;");
  EXPECT_EQ(s.changes, 3);
}

TEST(TSortingItem, ItemThatLeftOrOutlivedItsListNoLongerReportsToIt) {
  TCountedSorting s;
  Ref<ISortingItem> cleared = s.list->Add("T", "a", "asc");
  s.list->Clear();
  s.changes = 0;
  // The reference keeps the item alive after Clear, but its link to the list must be cut, or this
  // setter would still count.
  cleared->SetSort("desc");
  EXPECT_EQ(s.changes, 0);

  Ref<ISortingItem> survivor;
  {
    Ref<TSorting> list = New<TSorting>();
    survivor = list->Add("T", "b", "asc");
    EXPECT_EQ(static_cast<TSortingItem*>(survivor->_obj())->Parent(), list.get());
  }
  survivor->SetField("c");  // must not touch the freed list (ASan)
  EXPECT_EQ(survivor->GetField(), "c");
  // The link reads null once the list is gone, so a setter finds nobody to notify.
  EXPECT_EQ(static_cast<TSortingItem*>(survivor->_obj())->Parent(), nullptr);
}

TEST(TSorting, JsonTextRoundTrip) {
  Ref<TSorting> list = New<TSorting>();
  list->Add("T", "NAME", "asc");
  list->Add("price", "desc");
  // The second item has an empty data class, and its key is left out of the text.
  EXPECT_EQ(list->ToString(), R"([{"dataClass":"T","field":"NAME","sort":"asc"},{"field":"price","sort":"desc"}])");

  TCountedSorting read;
  read.list->Add("X", "stale", "asc");
  // Cleared so that the mark checked below can only come from the read.
  read.list->IsModified(false);
  read.list->FromString(list->ToString());
  EXPECT_EQ(Items(*read.list), "T.NAME asc;.price desc;") << "only the items read remain";
  EXPECT_TRUE(read.list->IsModified()) << "values read arrive through the setters";
  ASSERT_EQ(read.list->Count(), 2);
  // Items that were read are attached to the list, unlike appended ones, so later edits reach its
  // handler.
  EXPECT_EQ(static_cast<TSortingItem*>(read.list->Get(0)->_obj())->Parent(), read.list.get());

  read.list->FromString("[]");
  EXPECT_EQ(read.list->Count(), 0);
  EXPECT_THROW(read.list->FromString("[{"), Exception);
}

}  // namespace
}  // namespace kz
