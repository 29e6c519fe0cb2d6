/*
 * Checks who frees an object, and when, for lists, thread-shared lists, smart pointers and an
 * object dictionary, and then the order in which a sorter puts named nodes. The items raise a
 * counter of the test in their constructor and lower it in their destructor, so after a step the
 * counter says how many objects live. It is declared ahead of the owning containers: locals die in
 * reverse order, and the items a container frees on its way out still write to it.
 */
#include "Common.Containers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

// Plain object with a shared instance counter.
struct TItem {
  // fAlive is a reference, so the counter must outlive the item. It is a plain int: items built on
  // several threads need a lock around this constructor.
  TItem(int value, int& alive) : fValue(value), fAlive(alive) { ++fAlive; }
  ~TItem() { --fAlive; }
  int fValue;
  int& fAlive;
};

struct TCountedItem : TInterfacedObject {
  TCountedItem(int value, std::atomic<int>& alive) : fValue(value), fAlive(alive) { ++fAlive; }
  ~TCountedItem() override { --fAlive; }
  int fValue;
  std::atomic<int>& fAlive;
};

// Both interfaces inherit IBaseInterface virtually, so a class that implements IValue and INamed
// gets one shared base from the two, and converting to that base stays unambiguous.
class IValue : public virtual IBaseInterface {
 public:
  virtual int Value() = 0;
};
class INamed : public virtual IBaseInterface {
 public:
  virtual std::string Name() = 0;
};
struct TValue : TInterfacedObject, IValue {
  TValue(int value, std::atomic<int>& alive) : fValue(value), fAlive(alive) { ++fAlive; }
  ~TValue() override { --fAlive; }
  int Value() override { return fValue; }
  int fValue;
  std::atomic<int>& fAlive;
};
struct TNamedValue : TValue, INamed {
  using TValue::TValue;
  std::string Name() override { return "n" + std::to_string(fValue); }
};

TEST(TObjectList, OwnerFreesWhatLeavesTheList) {
  // For each way an item leaves, how many of the list's three items are
  // still alive afterwards, for an owning and a non-owning list.
  struct Case {
    // Also steers the clean-up below, which compares this text with "Detach" and "SetOther";
    // renaming one of these cases changes what is freed.
    const char* name;
    std::function<void(TObjectList<TItem>&, std::vector<TItem*>&)> act;
    int aliveWhenOwner;
  };
  // The items carry the values 0, 1 and 2. SetOther puts item 1 into slot 0 and so frees item 0,
  // leaving 2. SetSame must notice that the pointer is unchanged, or the stored item would be
  // freed while still in the list. DeleteMatching drops both items whose value is not 1.
  const Case cases[] = {
      {"Delete", [](auto& l, auto&) { l.Delete(0); }, 2},
      {"Remove", [](auto& l, auto& items) { EXPECT_EQ(l.Remove(items[1]), 1); }, 2},
      {"Clear", [](auto& l, auto&) { l.Clear(); }, 0},
      {"SetOther", [](auto& l, auto&) { l.Set(0, l.Get(1)); }, 2},
      {"SetSame", [](auto& l, auto&) { l.Set(0, l.Get(0)); }, 3},
      {"Detach", [](auto& l, auto& items) { EXPECT_EQ(l.Detach(items[2]), 2); }, 3},
      {"DeleteMatching", [](auto& l, auto&) { l.Delete([](TItem* i) { return i->fValue != 1; }); }, 1},
  };
  for (const Case& c : cases) {
    for (bool owner : {true, false}) {
      int alive = 0;
      std::vector<TItem*> items;
      for (int v = 0; v < 3; ++v) items.push_back(new TItem(v, alive));
      {
        TObjectList<TItem> list(owner);
        for (TItem* item : items) list.Add(item);
        c.act(list, items);
        EXPECT_EQ(alive, owner ? c.aliveWhenOwner : 3) << c.name << " owner=" << owner;
        if (owner && std::string(c.name) == "Detach") delete items[2];  // the caller owns it now
        // After SetOther the slots hold items 1, 1 and 2. Detach takes out one of the two equal
        // entries without freeing it, so the destructor frees items 1 and 2 once each and the
        // count reaches 0.
        if (owner && std::string(c.name) == "SetOther") list.Detach(items[1]);  // stored twice: free once
      }
      if (!owner) {
        EXPECT_EQ(alive, 3) << c.name << ": a non-owning list frees nothing";
        for (TItem* item : items) delete item;
      } else {
        EXPECT_EQ(alive, 0) << c.name << ": destruction frees the rest";
      }
    }
  }
}

TEST(TObjectList, IndexesAndOrder) {
  int alive = 0;
  TObjectList<TItem> list(true);
  // The order is a, b at first, then c, a, b by the insert at 0, then b, a, c by the exchange, and
  // c, b, a once the last item moves to the front.
  TItem* a = list.AddSelf(new TItem(1, alive));
  TItem* b = list.AddSelf(new TItem(2, alive));
  TItem* c = list.InsertSelf(0, new TItem(3, alive));
  EXPECT_EQ(list.IndexOf(c), 0);
  EXPECT_EQ(list.IndexOf(a), 1);
  list.Exchange(0, 2);
  EXPECT_EQ(list.First(), b);
  EXPECT_EQ(list.Last(), c);
  list.Move(2, 0);
  EXPECT_EQ(list.First(), c);
  std::vector<int> seen;
  list.ForEach([&](TItem* item, int32_t index) { seen.push_back(item->fValue * 10 + index); });
  EXPECT_EQ(seen, (std::vector<int>{30, 21, 12}));
  EXPECT_EQ(list.Find([](TItem* i) { return i->fValue == 2; }), b);
  EXPECT_EQ(list.Find([](TItem* i) { return i->fValue == 9; }), nullptr);
  // With three items the last valid index is 2. The refused Insert gets a null item, so no object
  // is left without an owner when it raises.
  EXPECT_THROW(list.Get(3), EArgumentOutOfRangeException);
  EXPECT_THROW(list.Insert(4, nullptr), EArgumentOutOfRangeException);
  EXPECT_EQ(list.PList()[2], a);

  TObjectList<TItem> empty(true);
  EXPECT_THROW(empty.First(), EArgumentOutOfRangeException);
  EXPECT_THROW(empty.Last(), EArgumentOutOfRangeException);
}

TEST(TObjectList, NilItemsAreStoredAndSkipped) {
  TObjectList<TItem> list(true);
  list.Add(nullptr);
  EXPECT_EQ(list.GetCount(), 1);
  list.Delete(0);
}

TEST(TInterfacedObjectList, ItemInTwoListsLivesUntilBothReleaseIt) {
  std::atomic<int> alive = 0;
  auto first = std::make_unique<TInterfacedObjectList<TCountedItem>>();
  auto second = std::make_unique<TInterfacedObjectList<TCountedItem>>();
  TCountedItem* item = Create<TCountedItem>(1, alive);  // count 0 until a list takes it
  first->Add(item);
  second->Add(item);
  EXPECT_EQ(item->GetRefCount(), 2);
  first.reset();
  EXPECT_EQ(alive, 1);
  // The last count goes here, so item dangles from now on and just the counter is read.
  second->Remove(item);
  EXPECT_EQ(alive, 0);
}

TEST(TInterfacedObjectList, SetObjectWithTheSameObjectKeepsItAlive) {
  std::atomic<int> alive = 0;
  TInterfacedObjectList<TCountedItem> list;
  TCountedItem* item = Create<TCountedItem>(1, alive);
  list.Add(item);
  // Old and new entry are the same object with count 1. Releasing the old one before taking the
  // new one would bring the count to 0 and destroy the object being stored.
  list.SetObject(0, item);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(item->GetRefCount(), 1);
  TCountedItem* other = Create<TCountedItem>(2, alive);
  list.SetObject(0, other);
  EXPECT_EQ(alive, 1) << "the replaced item lost its only count";
}

TEST(TInterfacedObjectList, DetachHandsOverTheCountAndExtractAtDropsIt) {
  std::atomic<int> alive = 0;
  TInterfacedObjectList<TCountedItem> list;
  Ref<TCountedItem> kept = New<TCountedItem>(1, alive);
  TCountedItem* detached = Create<TCountedItem>(2, alive);
  list.Add(kept.get());
  list.Add(detached);
  EXPECT_EQ(list.Detach(detached), 1);
  EXPECT_EQ(detached->GetRefCount(), 1) << "the list's count is now the caller's";
  TInterfacedObject::ReleaseAndNil(detached);
  EXPECT_EQ(alive, 1);
  // ExtractAt lowers the count from 2 to 1 and returns the pointer, which stays valid because kept
  // still holds the object. Without another holder the object would be gone by then.
  EXPECT_EQ(list.ExtractAt(0), kept.get());
  EXPECT_EQ(kept->GetRefCount(), 1);
  EXPECT_EQ(list.GetCount(), 0);
}

TEST(TInterfaceList, DeleteByPredicateRemovesOnlyTheFirst) {
  std::atomic<int> alive = 0;
  TInterfaceList<IValue> list;
  for (int v : {1, 2, 1, 2}) list.Add(New<TValue>(v, alive));
  // Values 1, 2, 1, 2 lose the 2 at index 1, and the 2 at index 3 stays. The predicate form of
  // Delete in TObjectList differs: it removes every match.
  list.Delete([](const Ref<IValue>& i) { return i->Value() == 2; });
  std::vector<int> left;
  list.ForEach([&](const Ref<IValue>& i) { left.push_back(i->Value()); });
  EXPECT_EQ(left, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(alive, 3);
  list.Clear();
  EXPECT_EQ(alive, 0);
}

TEST(ListSort, OrdersEveryListKindAndHandlesTinyLists) {
  const std::vector<int> input = {5, 3, 9, 1, 5, 7, 2, 8, 0, 6, 4};
  std::vector<int> expected = input;
  std::sort(expected.begin(), expected.end());

  int alive = 0;
  TObjectList<TItem> objects(true);
  for (int v : input) objects.Add(new TItem(v, alive));
  // The comparison returns a negative, zero or positive number. Subtracting works because the
  // values are small; values far apart could overflow int.
  objects.Sort([](TItem* a, TItem* b) { return a->fValue - b->fValue; });
  std::vector<int> got;
  for (TItem* item : objects) got.push_back(item->fValue);
  EXPECT_EQ(got, expected);

  std::atomic<int> counted = 0;
  TInterfaceList<IValue> intfs;
  for (int v : input) intfs.Add(New<TValue>(v, counted));
  intfs.Sort([](const Ref<IValue>& a, const Ref<IValue>& b) { return a->Value() - b->Value(); });
  got.clear();
  for (const auto& item : intfs) got.push_back(item->Value());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(counted, static_cast<int>(input.size())) << "sorting takes and drops no item";

  TInterfaceList<IValue> none;
  // The comparison raises when called, so lists of zero and one item must return before comparing.
  none.Sort([](const Ref<IValue>&, const Ref<IValue>&) -> int { throw Exception("never compared"); });
  TInterfaceList<IValue> one;
  one.Add(New<TValue>(1, counted));
  one.Sort([](const Ref<IValue>&, const Ref<IValue>&) -> int { throw Exception("never compared"); });
  EXPECT_EQ(one.First()->Value(), 1);

  // A comparison that is no order at all must not run off the array.
  TObjectList<TItem> chaotic(true);
  for (int v : input) chaotic.Add(new TItem(v, alive));
  // Saying -1 for (a, b) and for (b, a) contradicts itself, which std::sort, for one, does not
  // permit. The resulting order is open; the count must be unchanged, and the owning list still
  // has to free its items afterwards.
  chaotic.Sort([](TItem*, TItem*) { return -1; });
  EXPECT_EQ(chaotic.GetCount(), static_cast<int32_t>(input.size()));
}

TEST(TThreadInterfacedObjectList, FindKeepsTheItemAliveAfterAnotherThreadRemovesIt) {
  std::atomic<int> alive = 0;
  TThreadInterfacedObjectList<TValue> list;
  TValue* item = Create<TValue>(7, alive);
  list.Add(item);
  TSmartPointer<TValue> found = list.Find([](TValue* v) { return v->fValue == 7; });
  ASSERT_TRUE(found);
  // Joined at once, so the removal is complete before the checks that follow.
  std::thread([&] { EXPECT_EQ(list.Remove(item), 0); }).join();
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(found->Value(), 7);
  found.Release();
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(list.Find([](TValue*) { return true; }));
}

TEST(TThreadInterfacedObjectList, FilterAndInterfaceViews) {
  std::atomic<int> alive = 0;
  TThreadInterfacedObjectList<TValue> list;
  list.Add(Create<TValue>(1, alive));
  list.Add(Create<TNamedValue>(2, alive));
  list.Add(Create<TNamedValue>(3, alive));

  // These are plain pointers without a count, valid while the list holds the items.
  std::vector<TValue*> odd = list.Filter([](TValue* v) { return v->fValue % 2 == 1; });
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[1]->fValue, 3);

  std::vector<Ref<INamed>> named = list.ToArray<INamed>();
  ASSERT_EQ(named.size(), 3u);
  EXPECT_FALSE(named[0]) << "an item without the interface leaves an empty entry";
  EXPECT_EQ(named[2]->Name(), "n3");

  // The predicate tests n first because an item without INamed may come as an empty reference.
  // Value 1 has no name to offer, 3 fails on its name, and 2 remains.
  std::vector<Ref<INamed>> accepted =
      list.FilterAs<INamed>([](const Ref<INamed>& n) { return n && n->Name() != "n3"; });
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]->Name(), "n2");
  EXPECT_EQ(list.Item(1)->fValue, 2);
  EXPECT_EQ(list.GetObject(2)->fValue, 3);
}

TEST(TThreadInterfaceList, DeleteOutsideTheRangeDoesNothing) {
  std::atomic<int> alive = 0;
  TThreadInterfaceList<IValue> list;
  list.Add(New<TValue>(1, alive));
  list.Add(New<TValue>(2, alive));
  // An index of -1 or of the count itself, 2 here, is ignored instead of raising. In a list shared
  // by threads an index can go stale between GetCount and Delete.
  list.Delete(-1);
  list.Delete(list.GetCount());
  EXPECT_EQ(list.GetCount(), 2);
  list.Delete(0);
  EXPECT_EQ(alive, 1);
  Ref<IValue> found = list.Find([](const Ref<IValue>& v) { return v->Value() == 2; });
  ASSERT_TRUE(found);
  EXPECT_EQ(list.Remove(found), 0);
  EXPECT_EQ(alive, 1) << "the found reference keeps it";
  found.Reset();
  EXPECT_EQ(alive, 0);
}

TEST(TThreadObjectList, ConcurrentWritersAndReaders) {
  int alive = 0;
  std::mutex aliveMutex;  // TItem's counter is plain
  TThreadObjectList<TItem> list(true);
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        TItem* item;
        {
          // Covers the constructor alone, which changes the plain counter. Add runs outside it, so
          // the threads meet in the list's own locking.
          std::lock_guard g(aliveMutex);
          // The threads use separate ranges: thread 1 makes 500 to 999. Together the values run
          // from 0 to 1999 without duplicates, so 0 must come first after the sort.
          item = new TItem(t * kPerThread + i, alive);
        }
        list.Add(item);
        (void)list.Exists(item);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(list.GetCount(), 4 * kPerThread);
  list.Lock(false);  // the writer may re-enter every operation
  list.Sort([](TItem* const& a, TItem* const& b) { return a->fValue - b->fValue; });
  EXPECT_EQ(list.First()->fValue, 0);
  list.Unlock(false);
  list.Clear();
  EXPECT_EQ(alive, 0);
}

TEST(TSmartPointer, CountedObjectsKeepTheirOwnCount) {
  std::atomic<int> alive = 0;
  TCountedItem* raw = Create<TCountedItem>(1, alive);
  {
    TSmartPointer<TCountedItem> first(raw);
    EXPECT_EQ(raw->GetRefCount(), 1);
    Ref<TCountedItem> other(raw);
    TSmartPointer<TCountedItem> copy = first;
    first.Release();
    copy.Release();
    EXPECT_EQ(alive, 1) << "another reference remains";
  }
  EXPECT_EQ(alive, 0);
}

TEST(TSmartPointer, MakeOfACountedClassOwnsExactlyOneCount) {
  std::atomic<int> alive = 0;
  {
    // A second count taken while wrapping the new object would outlast made and leave the counter
    // at 1.
    TSmartPointer<TCountedItem> made = TSmartPointer<TCountedItem>::Make(1, alive);
    EXPECT_EQ(made->GetRefCount(), 1);
  }
  EXPECT_EQ(alive, 0);
}

TEST(TSmartPointer, PlainObjectsAreFreedWithTheLastCopy) {
  int alive = 0;
  TSmartPointer<TItem> first = AsPtr(new TItem(1, alive));
  {
    TSmartPointer<TItem> copy = first;
    first.Release();
    EXPECT_EQ(alive, 1);
    EXPECT_TRUE(copy.Assigned());
    EXPECT_EQ(copy->fValue, 1);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(first);
}

TEST(TSmartPointer, DetachLetsGoWithoutFreeing) {
  int alive = 0;
  TSmartPointer<TItem> plain = AsSmartPointer(new TItem(1, alive));
  TSmartPointer<TItem> copy = plain;
  // Detach disarms the deletion for copy as well, so copy.Release frees nothing and the caller has
  // to delete the item.
  TItem* item = plain.Detach();
  copy.Release();
  EXPECT_EQ(alive, 1) << "a detached destroyer frees nothing";
  delete item;

  std::atomic<int> counted = 0;
  TSmartPointer<TCountedItem> sp(Create<TCountedItem>(2, counted));
  // Detach passes the count of 1 on without lowering it, and Attach takes it over without raising
  // it. The Release after that therefore reaches 0 and frees the object.
  TCountedItem* owed = sp.Detach();
  EXPECT_EQ(owed->GetRefCount(), 1) << "the count is now the caller's";
  TSmartPointer<TCountedItem> back;
  back.Attach(owed);
  EXPECT_EQ(owed->GetRefCount(), 1);
  back.Release();
  EXPECT_EQ(counted, 0);
}

TEST(TObjectDictionary, ValueOwnerFreesRemovedAndReplacedValuesButNotDetached) {
  int alive = 0;
  {
    TObjectDictionary<std::string, TItem> dict(true);
    // One object under two keys. Detach has to take out both entries, or the one left behind would
    // still point to the object after the delete below.
    auto* shared = new TItem(1, alive);
    dict.Add("a", shared);
    dict.Add("b", shared);
    dict.Add("c", new TItem(2, alive));
    dict.Add("d", new TItem(3, alive));
    EXPECT_THROW(dict.Add("d", nullptr), Exception);

    dict.Detach(shared);
    EXPECT_EQ(dict.Count(), 2);
    EXPECT_EQ(alive, 3);
    delete shared;

    dict.AddOrSetValue("c", dict.Get("c"));  // the same object: kept
    EXPECT_EQ(alive, 2);
    dict.AddOrSetValue("c", new TItem(4, alive));
    EXPECT_EQ(alive, 2);
    dict.Remove("d");
    EXPECT_EQ(alive, 1);
    TItem* extracted = nullptr;
    // Hands the value out unfreed. Adding it again under "e" gives it back to the dictionary,
    // whose destructor then frees it.
    ASSERT_TRUE(dict.ExtractPair("c", extracted));
    EXPECT_EQ(alive, 1);
    dict.Add("e", extracted);
    EXPECT_THROW(dict.Get("zz"), Exception);
  }
  EXPECT_EQ(alive, 0);

  TObjectDictionary<int, TItem> notOwner(false);
  // A local object, which must not be deleted: Remove in a non-owning dictionary just drops the
  // entry.
  TItem kept(5, alive);
  notOwner.Add(1, &kept);
  notOwner.Remove(1);
  EXPECT_EQ(alive, 1);
}

// ---------------------------------------------------------------------------

TEST(TNamedTopologicalSort, DependentsComeAfterTheirDependencies) {
  TNamedTopologicalSort<std::string> sorter;
  EXPECT_TRUE(sorter.AddNode("A", "a"));
  EXPECT_TRUE(sorter.AddNode("B", "b"));
  EXPECT_TRUE(sorter.AddNode("C", "c"));
  // A needs B, while C is in no pair. The element without a pair comes first, then the chain from
  // its base up: c, b, a.
  sorter.AddDependency("A", "B");
  std::vector<std::string> output;
  sorter.Sort(output);
  EXPECT_EQ(output, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(sorter.CanBeSorted());
}

TEST(TNamedTopologicalSort, ChainsAndDiamondsInAnyInsertionOrder) {
  // Each case: nodes in order, dependencies (node, depends on); the check is
  // that every element follows what it depends on.
  struct Case {
    std::vector<std::string> nodes;
    std::vector<std::pair<std::string, std::string>> deps;
  };
  // A chain with its pairs given in both orders, a diamond whose top node is inserted first, and a
  // graph in which Z depends on W directly as well as through X and Y.
  const Case cases[] = {
      {{"A", "B", "C"}, {{"A", "B"}, {"B", "C"}}},
      {{"A", "B", "C"}, {{"B", "C"}, {"A", "B"}}},
      {{"D", "B", "C", "A"}, {{"D", "B"}, {"D", "C"}, {"B", "A"}, {"C", "A"}}},
      {{"X", "Y", "Z", "W"}, {{"X", "W"}, {"Y", "W"}, {"Z", "Y"}, {"Z", "X"}, {"Z", "W"}}},
  };
  for (const Case& c : cases) {
    TNamedTopologicalSort<std::string> sorter;
    for (const auto& n : c.nodes) sorter.AddNode(n, n);
    for (const auto& [node, on] : c.deps) sorter.AddDependency(node, on);
    std::vector<std::string> output;
    sorter.Sort(output);
    // A missing name would get the position output.size() and so pass as coming later; the size
    // has to be right before positions mean anything.
    ASSERT_EQ(output.size(), c.nodes.size());
    auto pos = [&](const std::string& n) { return std::find(output.begin(), output.end(), n) - output.begin(); };
    for (const auto& [node, on] : c.deps) EXPECT_GT(pos(node), pos(on)) << node << " after " << on;
  }
}

TEST(TNamedTopologicalSort, CycleRaisesAndLeavesOutputUntouched) {
  TNamedTopologicalSort<std::string> sorter;
  sorter.AddNode("A", "a");
  sorter.AddNode("B", "b");
  sorter.AddDependency("A", "B");
  sorter.AddDependency("B", "A");
  // Filled beforehand to show that Sort finds the cycle before it touches the output.
  std::vector<std::string> output{"kept"};
  try {
    sorter.Sort(output);
    FAIL() << "expected the cycle error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cycle (circular dependency) detected, cannot sort further!");
  }
  EXPECT_EQ(output, std::vector<std::string>{"kept"});
  EXPECT_FALSE(sorter.CanBeSorted());
}

TEST(TNamedTopologicalSort, UnknownNodeIsReportedAndIgnored) {
  TNamedTopologicalSort<std::string> sorter;
  sorter.AddNode("A", "a");
  sorter.AddNode("B", "b");
  // An unknown name is reported on standard output and does not raise, so the text is captured;
  // fetching it ends the capture.
  testing::internal::CaptureStdout();
  sorter.AddDependency("A", "Nope");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "NamedTopologicalSort error: Nope node noes not exist\n");
  sorter.AddDependency("A", "A");  // never stored
  std::vector<std::string> output;
  sorter.Sort(output);
  EXPECT_EQ(output, (std::vector<std::string>{"a", "b"})) << "A sorts as independent";
}

TEST(TNamedTopologicalSort, ExistingNameReplacesElementInPlaceAndOutputSkipsHeldElements) {
  TNamedTopologicalSort<std::string> sorter;
  sorter.ReserveNodes(8);
  EXPECT_EQ(sorter.NodeCount(), 0);
  sorter.AddNode("A", "a");
  sorter.AddNode("B", "b");
  EXPECT_FALSE(sorter.AddNode("A", "a2"));
  sorter.AddDependency("A", "B");
  sorter.AddDependency("A", "B");  // a duplicate pair is stored again
  sorter.DelDependency("A", "B");
  // The output already holds "b", so Sort adds "a2" alone behind it.
  std::vector<std::string> output{"b"};
  sorter.Sort(output);
  EXPECT_EQ(output, (std::vector<std::string>{"b", "a2"}));
}

}  // namespace
}  // namespace kz
