#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "../Support/FakeServer.h"
#include "../Support/FakeDataClass.h"
#include "Common.Exception.h"
#include "Server.Storage.h"

namespace kz {
namespace {

// Exactly 32 zeros mark the system storage; 31 or 33 zeros are ordinary identifiers, as the table
// of the system storage test checks.
const std::string kSystemID(32, '0');

// Settings-only stand-ins of another class than the lists accept.
class FakeDataStorage final : public TInterfacedObject, public testing::FakeDataStorageSettings {
 public:
  FakeDataStorage() : FakeDataStorageSettings("FOREIGN") {}
};

// The setters drop their values and the getters give constants, because the object is made just to
// be offered to a list that must refuse it.
class FakeFileStorage final : public TInterfacedObject, public IFileStorage {
 public:
  std::string GetName() override { return "FOREIGN"; }
  void SetName(const std::string&) override {}
  int32_t GetPoolSize() override { return 0; }
  void SetPoolSize(int32_t) override {}
  std::string GetDriver() override { return {}; }
  void SetDriver(const std::string&) override {}
  std::string GetHostName() override { return {}; }
  void SetHostName(const std::string&) override {}
  std::string GetUserName() override { return {}; }
  void SetUserName(const std::string&) override {}
  std::string GetPassword() override { return {}; }
  void SetPassword(const std::string&) override {}
  void FileArchive(const std::string&, std::string&) override {}
  void FileRetrieve(const std::string&, std::string&) override {}
  void FileDelete(const std::string&) override {}
  bool TestConnection() override { return false; }
  bool Backup(const std::string&) override { return false; }
};

// A registry with storages of the given names, identifiers and types.
struct TFilled {
  Ref<TStorages> Registry = New<TStorages>(nullptr);
  // In row order, so Storages[i] is the object of row i. These references keep a storage alive
  // after the registry has dropped it, which the delete test relies on.
  std::vector<Ref<IStorage>> Storages;

  // A row is name, identifier and type, in that order.
  TFilled(std::initializer_list<std::array<const char*, 3>> rows) {
    for (const auto& [name, id, type] : rows) {
      Ref<IStorage> storage = Registry->Add();
      storage->SetName(name);
      storage->SetType(type);
      // static_cast checks nothing, so this relies on Add having made a TStorage.
      static_cast<TStorage*>(storage->_obj())->SetID(id);
      Storages.push_back(storage);
    }
  }
};

TEST(TStorage, NewStorageDefaults) {
  const Ref<TStorages> registry = New<TStorages>(nullptr);
  const Ref<IStorage> storage = registry->Add();
  EXPECT_EQ(storage->GetID(), "");
  EXPECT_EQ(storage->GetType(), "");
  EXPECT_EQ(storage->GetName(), "");
  EXPECT_TRUE(storage->GetActive());
  EXPECT_TRUE(storage->GetIsValid());
  EXPECT_TRUE(storage->GetIsOperational());
  EXPECT_TRUE(storage->GetReplicateGrantees());
  EXPECT_FALSE(storage->GetReadonly());
  EXPECT_FALSE(storage->GetIsSystem());
  EXPECT_FALSE(storage->GetDataStorage());
  EXPECT_FALSE(storage->GetFileStorage());
  EXPECT_EQ(storage->GetArchivalPeriodStart(), 0);
  EXPECT_EQ(storage->GetArchivalPeriodEnd(), 0);
  // The type keeps just its first character: "Archive" reads back as "A".
  storage->SetType("Archive");
  EXPECT_EQ(storage->GetType(), "A");
}

TEST(TStorage, SystemStorageAlwaysReplicatesGranteesAndIsNeverReadonly) {
  // The flags are what the test sets, the want fields what it must read back. The first row sets
  // replicate to false and readonly to true on the system storage and still reads true and false,
  // so the identifier outweighs the stored flags.
  const struct {
    std::string id;
    bool replicate, readonly;
    bool wantSystem, wantReplicate, wantReadonly;
  } cases[] = {
      {kSystemID, false, true, true, true, false},
      {std::string(31, '0'), false, true, false, false, true},
      {kSystemID + "0", false, true, false, false, true},
      {"0123456789ABCDEF0123456789ABCDEF", true, false, false, true, false},
  };
  const Ref<TStorages> registry = New<TStorages>(nullptr);
  for (const auto& c : cases) {
    const Ref<IStorage> storage = registry->Add();
    static_cast<TStorage*>(storage->_obj())->SetID(c.id);
    storage->SetReplicateGrantees(c.replicate);
    storage->SetReadonly(c.readonly);
    EXPECT_EQ(storage->GetIsSystem(), c.wantSystem) << c.id;
    EXPECT_EQ(storage->GetReplicateGrantees(), c.wantReplicate) << c.id;
    EXPECT_EQ(storage->GetReadonly(), c.wantReadonly) << c.id;
  }
}

TEST(TStorages, NamesIgnoreCaseButIdentifiersDoNot) {
  TFilled filled{{"SYSTEM", "ABCDEF0123456789ABCDEF0123456789", "W"}, {"Other", "FEDCBA", "W"}};
  TStorages& registry = *filled.Registry;
  EXPECT_TRUE(SameObject(registry.GetByName("system"), filled.Storages[0]));
  EXPECT_TRUE(SameObject(registry.GetByName("OTHER"), filled.Storages[1]));
  // The whole name has to agree; a leading part such as "syst" finds nothing.
  EXPECT_FALSE(registry.GetByName("syst"));
  EXPECT_TRUE(SameObject(registry.GetByID("ABCDEF0123456789ABCDEF0123456789"), filled.Storages[0]));
  // Looking up an identifier respects case, unlike Delete, which ignores it.
  EXPECT_FALSE(registry.GetByID("abcdef0123456789abcdef0123456789"));
  EXPECT_TRUE(SameObject(registry.Get(1), filled.Storages[1]));
  EXPECT_EQ(registry.Count(), 2);

  const Ref<IDataStorages> data = registry.GetDataStorages();
  const Ref<IFileStorages> files = registry.GetFileStorages();
  // Each list looks among its own names. "SYSTEM" is now a storage and a file storage, yet the
  // data list, which holds KZSYSTEM alone, does not find it.
  data->Add()->SetName("KZSYSTEM");
  files->Add()->SetName("SYSTEM");
  EXPECT_TRUE(SameObject(data->GetByName("kzsystem"), data->Get(0)));
  EXPECT_TRUE(SameObject(files->GetByName("System"), files->Get(0)));
  EXPECT_FALSE(data->GetByName("SYSTEM"));
}

TEST(TStorages, GetByTypeGivesANewListOfTheSameObjects) {
  TFilled filled{{"A1", "1", "W"}, {"A2", "2", "A"}, {"A3", "3", "W"}, {"A4", "4", ""}};
  const struct {
    const char* type;
    // Positions in the rows above, in the order the result must keep: type "W" gives rows 0 and 2.
    // The empty type is a value like the others and selects row 3 alone, not the whole registry.
    std::vector<int> want;
  } cases[] = {{"W", {0, 2}}, {"A", {1}}, {"", {3}}, {"X", {}}, {"w", {}}};
  for (const auto& c : cases) {
    const Ref<IStorages> result = filled.Registry->GetByType(c.type);
    // A type without storages, such as "X" or the lowercase "w", gives an empty list and not null.
    ASSERT_TRUE(result) << c.type;
    EXPECT_FALSE(SameObject(result, filled.Registry));
    ASSERT_EQ(result->Count(), static_cast<int32_t>(c.want.size())) << c.type;
    for (std::size_t i = 0; i < c.want.size(); ++i)
      EXPECT_TRUE(SameObject(result->Get(static_cast<int32_t>(i)), filled.Storages[c.want[i]])) << c.type;
  }
  EXPECT_EQ(filled.Registry->Count(), 4);
  // The result is a registry too, with data storages of its own that start empty.
  EXPECT_EQ(Supports<IServerStorages>(filled.Registry->GetByType("W"))->GetDataStorages()->Count(), 0);
}

TEST(TStorages, ListsRefuseForeignObjects) {
  const Ref<TStorages> registry = New<TStorages>(nullptr);
  const Ref<IDataStorages> data = registry->GetDataStorages();
  const Ref<IFileStorages> files = registry->GetFileStorages();
  const struct {
    std::function<void()> append;
    const char* message;
    // A callback, because the count has to be taken after the refused append and not while the
    // table is built.
    std::function<int32_t()> count;
  } cases[] = {
      {[&] { registry->Append(New<testing::FakeStorage>("S")); }, "Storages list accepts only Storage object",
       [&] { return registry->Count(); }},
      {[&] { registry->Append(nullptr); }, "Storages list accepts only Storage object",
       [&] { return registry->Count(); }},
      {[&] { data->Append(New<FakeDataStorage>()); }, "DataStorages list accepts only DataStorage object",
       [&] { return data->Count(); }},
      {[&] { files->Append(New<FakeFileStorage>()); }, "FileStorages list accepts only FileStorage object",
       [&] { return files->Count(); }},
  };
  for (const auto& c : cases) {
    // Caught by hand instead of with EXPECT_THROW, so that the message can be compared as well.
    try {
      c.append();
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const EAssertionFailed& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    // A refused object, null included, must leave the list as it was.
    EXPECT_EQ(c.count(), 0) << c.message;
  }
}

TEST(TStorages, DeleteRemovesEveryEntryWithTheIdentifierIgnoringCaseAndMarksItInvalid) {
  TFilled filled{{"One", "ABC", "W"}, {"Two", "DEF", "W"}};
  TStorages& registry = *filled.Registry;
  const Ref<IStorage> one = filled.Storages[0];
  // Append takes an object that is already listed, so the registry now holds One, Two and One
  // again.
  EXPECT_TRUE(SameObject(registry.Append(one), one));
  EXPECT_EQ(registry.Count(), 3);

  const Ref<testing::FakeStorage> unknown = New<testing::FakeStorage>("Unknown");
  unknown->fID = "XYZ";
  // Neither an identifier that is not listed nor null removes anything or raises.
  registry.Delete(unknown);
  registry.Delete(nullptr);
  EXPECT_EQ(registry.Count(), 3);
  EXPECT_TRUE(one->GetIsValid());

  // Delete goes by the identifier of its argument, not by the object: a storage of another class
  // with "abc" takes out both entries of "ABC", which leaves 3 - 2 = 1.
  const Ref<testing::FakeStorage> sameID = New<testing::FakeStorage>("Whatever");
  sameID->fID = "abc";
  registry.Delete(sameID);
  EXPECT_EQ(registry.Count(), 1);
  EXPECT_FALSE(one->GetIsValid());
  EXPECT_TRUE(filled.Storages[1]->GetIsValid());
  EXPECT_TRUE(SameObject(registry.Get(0), filled.Storages[1]));
}

TEST(TStorages, StorageListsDeleteByNameIgnoringCase) {
  const Ref<TStorages> registry = New<TStorages>(nullptr);
  const Ref<IDataStorages> data = registry->GetDataStorages();
  const Ref<IFileStorages> files = registry->GetFileStorages();
  for (const char* name : {"Main", "MAIN", "Other"}) {
    data->Add()->SetName(name);
    files->Add()->SetName(name);
  }
  const Ref<IDataStorage> dataMain = data->Get(0);
  // The data list now holds Main, MAIN, Other and Main again, one entry more than the file list.
  data->Append(dataMain);
  EXPECT_EQ(data->Count(), 4);

  data->Delete(nullptr);
  files->Delete(nullptr);
  // One call removes each entry whose name matches in any case: three of four in the data list,
  // two of three in the file list below.
  data->Delete(dataMain);
  files->Delete(files->GetByName("main"));
  ASSERT_EQ(data->Count(), 1);
  ASSERT_EQ(files->Count(), 1);
  EXPECT_EQ(data->Get(0)->GetName(), "Other");
  EXPECT_EQ(files->Get(0)->GetName(), "Other");
  // The test's own reference keeps the removed object usable, with its name unchanged.
  EXPECT_EQ(dataMain->GetName(), "Main");
}

TEST(TStorages, StorageKeepsItsDataAndFileStorage) {
  const Ref<TStorages> registry = New<TStorages>(nullptr);
  const Ref<IStorage> storage = registry->Add();
  const Ref<IDataStorage> data = registry->GetDataStorages()->Add();
  const Ref<IFileStorage> files = registry->GetFileStorages()->Add();
  // The data and file storage are set on the TStorage behind the interface, and must then be
  // readable through the interface.
  auto& object = *static_cast<TStorage*>(storage->_obj());
  object.SetDataStorage(data);
  object.SetFileStorage(files);
  EXPECT_TRUE(SameObject(storage->GetDataStorage(), data));
  EXPECT_TRUE(SameObject(storage->GetFileStorage(), files));
}

TEST(TFileStorage, KeepsItsSettingsAndRaisesBeforeLoading) {
  const Ref<TFileStorage> storage = New<TFileStorage>(nullptr);
  EXPECT_EQ(storage->GetPoolSize(), 0);
  storage->SetName("DOCS");
  // The pool size is kept as given, without a lower bound, so -3 reads back as -3.
  storage->SetPoolSize(-3);
  storage->SetDriver("builtin");
  storage->SetHostName("korvella.archive");
  storage->SetUserName("user");
  storage->SetPassword("secret");
  EXPECT_EQ(storage->GetPoolSize(), -3);
  EXPECT_EQ(storage->GetDriver(), "builtin");
  EXPECT_EQ(storage->GetHostName(), "korvella.archive");
  EXPECT_EQ(storage->GetUserName(), "user");
  EXPECT_EQ(storage->GetPassword(), "secret");
  EXPECT_FALSE(storage->Loaded());

  std::string text;
  // With no driver loaded, each operation must raise the same error, which names the storage by
  // its current name, DOCS.
  const std::function<void()> calls[] = {[&] { storage->FileArchive("/tmp/a", text); },
                                         [&] { storage->FileRetrieve("ID", text); },
                                         [&] { storage->FileDelete("ID"); }};
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const EServerError& e) {
      EXPECT_EQ(e.Description(), "File storage DOCS has no file driver loaded.");
      EXPECT_EQ(e.Class_(), "TFileStorage");
    }
  }
  // The failed calls must not have written to their output string.
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace kz
