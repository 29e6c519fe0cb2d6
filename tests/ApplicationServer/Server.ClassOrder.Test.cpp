/*
 * Checks how SortClasses orders data classes so that a class follows its base and the classes it
 * refers to, and how GetClassDeps collects those names. DependencyRows turns name pairs into the
 * two-column record set both functions read, and the fixture supplies a registry of fake classes.
 * Sorted starts SortClasses with an empty list; tests that need a filled list, or one that
 * outlives an exception, call it directly.
 */
#include "Server.ClassOrder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../Support/FakeDataClass.h"
#include "../Support/FakeServer.h"
#include "Common.Exception.h"

namespace kz {
namespace {

using testing::FakeDataClass;
using testing::NewRecordSet;

// A registry over fixed classes, in the given order.
class FakeClassRegistry final : public TInterfacedObject, public IDataClasses {
 public:
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  Ref<IDataClass> Get(int32_t index) override { return fItems.at(static_cast<size_t>(index)); }
  Ref<IDataClass> GetByID(const std::string&) override { return nullptr; }
  Ref<IDataClass> GetByName(const std::string& name) override {
    for (const Ref<IDataClass>& item : fItems)
      if (SameText(item->GetName(), name)) return item;
    return nullptr;
  }
  std::vector<Ref<IDataClass>> fItems;
};

// The pair {C, D} says that C refers to D, so D has to come first.
Ref<IData> DependencyRows(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::vector<Variant>> values;
  for (const auto& [name, referenced] : rows) values.push_back({Variant(name), Variant(referenced)});
  return NewRecordSet({"CLASS_NAME", "REF_CLASS_NAME"}, values);
}

class ClassOrderTest : public ::testing::Test {
 protected:
  // Registers the classes A, B, C, D (A based on B).
  void SetUp() override {
    const Ref<IDataClass> b = New<FakeDataClass>("B");
    fRegistry->fItems = {New<FakeDataClass>("A", b), b, New<FakeDataClass>("C"), New<FakeDataClass>("D")};
  }
  std::vector<std::string> Names(const std::vector<Ref<IDataClass>>& list) {
    std::vector<std::string> names;
    for (const Ref<IDataClass>& item : list) names.push_back(item->GetName());
    return names;
  }
  std::vector<std::string> Sorted(const Ref<IData>& rows) {
    std::vector<Ref<IDataClass>> list;
    SortClasses(fRegistry, rows, list);
    return Names(list);
  }
  Ref<FakeClassRegistry> fRegistry = New<FakeClassRegistry>();
};

TEST_F(ClassOrderTest, BaseClassesAndDependencyRowsOrderTheRegistry) {
  // Only D before C and B before A are required; the full list also fixes how the sort places
  // classes that do not depend on each other.
  EXPECT_EQ(Sorted(DependencyRows({{"C", "D"}})), (std::vector<std::string>{"D", "B", "A", "C"}));
}

TEST_F(ClassOrderTest, WithoutDependenciesTheRegistryOrderStays) {
  fRegistry->fItems = {New<FakeDataClass>("A"), New<FakeDataClass>("B"), New<FakeDataClass>("C")};
  EXPECT_EQ(Sorted(DependencyRows({})), (std::vector<std::string>{"A", "B", "C"}));
  // A null record set counts as no rows.
  EXPECT_EQ(Sorted(nullptr), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(ClassOrderTest, SelfReferencesAndUnregisteredNamesAreIgnored) {
  ::testing::internal::CaptureStdout();
  // Counted as a dependency, C on itself would be a cycle. X is not registered, so its row yields
  // a message and D is still sorted.
  const std::vector<std::string> sorted = Sorted(DependencyRows({{"C", "C"}, {"d", "X"}}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(sorted, (std::vector<std::string>{"C", "D", "B", "A"}));
  EXPECT_EQ(out, "NamedTopologicalSort error: X node noes not exist\n") << "a row counts for D ignoring case";
}

TEST_F(ClassOrderTest, ACycleRaisesAndLeavesTheListUnfilled) {
  std::vector<Ref<IDataClass>> list;
  try {
    // A is already based on B, so this row closes the circle.
    SortClasses(fRegistry, DependencyRows({{"B", "A"}}), list);
    FAIL() << "no cycle reported";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Cycle (circular dependency) detected, cannot sort further!");
  }
  EXPECT_TRUE(list.empty());
}

TEST_F(ClassOrderTest, ClassesAlreadyInTheListAreNotAddedAgain) {
  // C stays first although it refers to D: a class already listed keeps its place and the others
  // are appended.
  std::vector<Ref<IDataClass>> list{fRegistry->fItems[2]};
  SortClasses(fRegistry, DependencyRows({{"C", "D"}}), list);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"C", "D", "B", "A"}));
}

// Rows match the class ignoring case, while the names found are compared with case: Order and
// order both stay, but the second Order, the second empty name and Base, already there as the base
// class, drop out.
TEST(GetClassDeps, NamesTheBaseFirstThenEachRowOnceInItsSpelling) {
  const Ref<IDataClass> base = New<FakeDataClass>("Base");
  const Ref<IDataClass> item = New<FakeDataClass>("Item", base);
  const Ref<IData> rows =
      DependencyRows({{"ITEM", "Order"}, {"Other", "X"}, {"item", "order"}, {"Item", "Order"}, {"Item", ""},
                      {"Item", "Base"}, {"Item", ""}});
  EXPECT_EQ(GetClassDeps(item, rows), (std::vector<std::string>{"Base", "Order", "order", ""}));
}

}  // namespace
}  // namespace kz
