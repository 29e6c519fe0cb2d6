/*
 * Runs the registry of data classes against a fake server, so that the class rows, storage
 * attachments and metadata it loads are whatever a test has set. The usual path is to register
 * storages, set the rows, call Init and then look at the classes by name, identifier or position.
 * Rows must be in place before Init, since that is when they are read. The later tests skip Init
 * and drive Add, Edit and Delete directly. The fake counts metadata reads, which shows when a
 * definition is really loaded, and threads are used to check the registry's lock and the swapping
 * of definitions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../Support/ShippedFiles.h"
#include "../Support/FakeServer.h"
#include "Common.ClassDefinition.h"
#include "Common.DateUtils.h"
#include "Common.Environment.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "Server.DataClasses.h"
#include "Server.Storage.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::NewRecordSet;

const std::string kDataID(TDataClasses::kDataClassID);
const std::string kClassID(TDataClasses::kClassClassID);

// Builds a 32-character identifier from thirty zeros, a letter for the tens and a digit for the
// ones, so IdOf(1) ends in A1 and IdOf(23) in C3. The letter gives each identifier a different
// lower-case form, which the exact-comparison check in the lookup test needs.
std::string IdOf(int n) { return std::string(30, '0') + static_cast<char>('A' + n / 10) + static_cast<char>('0' + n % 10); }

// A registry over a fake server with a real storage registry that holds
// the system storage and the storages a test adds.
class DataClassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InstallShippedFiles();
    server->fStorages = Ref<IServerStorages>(storages.get());
    // The system storage carries the same identifier as the class SYS$CLASS. An attachment row
    // whose ID is kClassID therefore names this storage, while kClassID in its CLS column names
    // the class.
    server->fSystemStorage = AddStorage(kClassID, "SYSTEM", "W");
    server->fDataClasses = Ref<IServerDataClasses>(registry.get());
  }
  // The registry was built from a reference to the server, so a reference left in the other
  // direction could keep the two alive through each other.
  void TearDown() override { server->fDataClasses = nullptr; }

  // Appends to the storage registry and returns the same object. Attachments are matched against
  // registered storages, so call it before Init. The archival start matters for type "A", whose
  // lists are ordered by it; working storages leave it at 0.
  Ref<IStorage> AddStorage(const std::string& id, const std::string& name, const std::string& type,
                           TDateTime archivalStart = 0) {
    const Ref<TStorage> storage = New<TStorage>(storages.get());
    storage->SetID(id);
    storage->SetName(name);
    storage->SetType(type);
    storage->SetArchivalPeriodStart(archivalStart);
    storages->Append(Ref<IStorage>(storage.get()));
    return Ref<IStorage>(storage.get());
  }
  // Class rows of ID, BASE, NAME, LABEL, FLAGS.
  void SetClassRows(const std::vector<std::vector<Variant>>& rows) {
    // Replaces the whole record set, so the last call before Init counts. Values are matched to
    // the columns by position.
    server->fSession->fDataClassService->fClassRows = NewRecordSet({"ID", "BASE", "NAME", "LABEL", "FLAGS"}, rows);
  }
  // Attachment rows of the storage ID, its TYP and the class CLS.
  void SetAttachments(const std::vector<std::vector<Variant>>& rows) {
    server->fSession->fStorageService->fClassStorageRows = NewRecordSet({"ID", "TYP", "CLS"}, rows);
  }
  // Keeps the list's order and its duplicates, so comparing the result checks both along with
  // membership.
  static std::vector<std::string> NamesOf(const Ref<IStorages>& list) {
    std::vector<std::string> names;
    for (const Ref<IStorage>& storage : list->ToArray()) names.push_back(storage->GetName());
    return names;
  }

  // Members are initialised in the order of declaration, and the registry's initialiser uses the
  // server, so the server has to stay above it.
  Ref<FakeServer> server = New<FakeServer>();
  Ref<TStorages> storages = New<TStorages>(nullptr);
  Ref<TDataClasses> registry = New<TDataClasses>(Ref<IkzServer>(server.get()));
};

// The rows are deliberately awkward: DERIVED stands before its base BASE1, and BASE1 has a null
// base and a null label. Bases can therefore be linked only once all rows are known, and nulls
// must read as no base and an empty label.
TEST_F(DataClassesTest, InitReplacesTheBootstrapClassesByTheRowsInRowOrder) {
  SetClassRows({
      {Variant(IdOf(1)), Variant("BASE1"), Variant("DERIVED"), Variant("Derived"), Variant(int32_t(0x200))},
      {Variant(kClassID), Variant("SYS$DATA"), Variant("SYS$CLASS"), Variant("Classes"), Variant(int32_t(0x82800))},
      {Variant(IdOf(2)), Variant::Null(), Variant("BASE1"), Variant::Null(), Variant(int32_t(0))},
      {Variant(kDataID), Variant(""), Variant("SYS$DATA"), Variant("Data"), Variant(int32_t(0x2000))},
  });
  // What the class read sees: the bootstrap classes, on the loading thread.
  std::string seenDefinition, seenSelect, seenBase;
  int seenStorages = 0;
  // Runs inside Init and looks classes up on the thread that is loading, so Init must not block
  // its own thread. The hook only records what it sees; the values are checked after Init returns.
  server->fSession->fDataClassService->fOnClassesRead = [&] {
    const Ref<IDataClass> bootstrap = registry->GetByName("sys$class");
    seenDefinition = bootstrap->GetDefinition()->GetName();
    seenSelect = bootstrap->GetDefinition()->GetSQL()->GetSelect();
    seenBase = bootstrap->GetBaseClass()->GetName();
    seenStorages = bootstrap->GetWorkingStorages()->Count();
  };

  registry->Init();

  EXPECT_EQ(seenDefinition, "SYS$CLASS") << "read from $class.def";
  EXPECT_EQ(seenSelect,
            "select * from SYS$DATA DATA inner join SYS$CLASS CLASS on (CLASS.ID = DATA.ID) left outer join SYS$ACL "
            "ACL on (ACL.ID = CLASS.ID)");
  EXPECT_EQ(seenBase, "SYS$DATA");
  EXPECT_EQ(seenStorages, 1);

  // Exactly the four rows remain. A bootstrap class that survived would raise the count and shift
  // the indexes checked below.
  ASSERT_EQ(registry->Count(), 4);
  const std::vector<std::string> names = {"DERIVED", "SYS$CLASS", "BASE1", "SYS$DATA"};
  for (int32_t i = 0; i < registry->Count(); ++i) {
    EXPECT_EQ(registry->Get(i)->GetName(), names[static_cast<size_t>(i)]);
    EXPECT_EQ(registry->Get(i)->GetIndex(), i);
  }
  const Ref<IDataClass> classes = registry->GetByID(kClassID);
  EXPECT_EQ(classes->GetLabel(), "Classes") << "the row's class, not the bootstrap";
  EXPECT_EQ(registry->GetByID(kDataID)->GetLabel(), "Data");
  EXPECT_EQ(classes->GetFlags(), 0x82800);
  EXPECT_TRUE(SameObject(registry->GetByName("DERIVED")->GetBaseClass(), registry->GetByName("BASE1")))
      << "a base listed after its derived class";
  EXPECT_EQ(registry->GetByName("BASE1")->GetLabel(), "");
  EXPECT_FALSE(registry->GetByName("BASE1")->GetBaseClass());
  // No attachment rows were set, yet the class has the system storage: Init adds it to SYS$CLASS
  // on its own.
  EXPECT_EQ(NamesOf(classes->GetWorkingStorages()), (std::vector<std::string>{"SYSTEM"}));

  EXPECT_EQ(server->fSession->fMetadataReads, 0) << "definitions of rows load at their first use";
  // The fake was given no metadata, so the definition loaded here has an empty name, unlike the
  // bootstrap's "SYS$CLASS". That proves the bootstrap definition was not carried over.
  EXPECT_EQ(classes->GetDefinition()->GetName(), "");
  EXPECT_EQ(server->fSession->fMetadataReads, 1);
}

TEST_F(DataClassesTest, SysClassGetsTheSystemStorageExactlyOnce) {
  AddStorage(IdOf(50), "WORK", "W");
  // In the first case no row attaches the system storage, so it is appended after WORK. In the
  // second a row already does, so it keeps its place in front and is not added again.
  const struct {
    std::vector<std::vector<Variant>> attachments;
    std::vector<std::string> want;
  } cases[] = {
      {{{Variant(IdOf(50)), Variant("W"), Variant(kClassID)}}, {"WORK", "SYSTEM"}},
      {{{Variant(kClassID), Variant("W"), Variant(kClassID)}, {Variant(IdOf(50)), Variant("W"), Variant(kClassID)}},
       {"SYSTEM", "WORK"}},
  };
  for (const auto& c : cases) {
    // A new registry for each case keeps classes of the previous pass out of the result.
    const Ref<TDataClasses> fresh = New<TDataClasses>(Ref<IkzServer>(server.get()));
    server->fDataClasses = Ref<IServerDataClasses>(fresh.get());
    SetClassRows({{Variant(kClassID), Variant("SYS$DATA"), Variant("SYS$CLASS"), Variant(""), Variant(int32_t(0))}});
    SetAttachments(c.attachments);
    fresh->Init();
    EXPECT_EQ(NamesOf(fresh->GetByName("SYS$CLASS")->GetWorkingStorages()), c.want);
  }
}

TEST_F(DataClassesTest, AttachmentsFillWorkingAndArchiveStoragesLatestArchiveFirst) {
  AddStorage(IdOf(10), "W1", "W");
  AddStorage(IdOf(11), "W2", "W");
  // The archives are registered and attached in the order 2020, 2023, 2021, which is sorted
  // neither way, so the expected 2023, 2021, 2020 can only come from comparing the period starts.
  AddStorage(IdOf(20), "A2020", "A", EncodeDate(2020, 1, 1));
  AddStorage(IdOf(23), "A2023", "A", EncodeDate(2023, 1, 1));
  AddStorage(IdOf(21), "A2021", "A", EncodeDate(2021, 6, 30));
  const std::string orders = IdOf(1);
  SetClassRows({{Variant(orders), Variant(""), Variant("ORDERS"), Variant("Orders"), Variant(int32_t(0))},
                {Variant(IdOf(2)), Variant(""), Variant("OTHER"), Variant("Other"), Variant(int32_t(0))}});
  // Two rows must leave no trace: IdOf(99) matches no registered storage, and type "X" is neither
  // working nor archive, even though its storage W2 is attached properly by another row. A2023 is
  // attached to both classes and must show up in each.
  SetAttachments({
      {Variant(IdOf(20)), Variant("A"), Variant(orders)},
      {Variant(IdOf(10)), Variant("W"), Variant(orders)},
      {Variant(IdOf(23)), Variant("A"), Variant(orders)},
      {Variant(IdOf(99)), Variant("W"), Variant(orders)},
      {Variant(IdOf(11)), Variant("W"), Variant(orders)},
      {Variant(IdOf(11)), Variant("X"), Variant(orders)},
      {Variant(IdOf(21)), Variant("A"), Variant(orders)},
      {Variant(IdOf(23)), Variant("A"), Variant(IdOf(2))},
  });

  registry->Init();

  const Ref<IDataClass> dataClass = registry->GetByID(orders);
  EXPECT_EQ(NamesOf(dataClass->GetArchiveStorages()), (std::vector<std::string>{"A2023", "A2021", "A2020"}));
  EXPECT_EQ(NamesOf(dataClass->GetWorkingStorages()), (std::vector<std::string>{"W1", "W2"}))
      << "row order; unknown storages and other types left out";
  // The primary storage is the first working storage, so the row order decides it.
  EXPECT_EQ(dataClass->GetPrimaryStorage()->GetName(), "W1");
  EXPECT_EQ(NamesOf(registry->GetByID(IdOf(2))->GetArchiveStorages()), (std::vector<std::string>{"A2023"}));
}

TEST_F(DataClassesTest, AFailedInitRaisesAndReleasesTheLock) {
  const struct {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"a missing definition file", [] { fs::remove(Environment().ApplicationDir() + "$class.def"); }},
      {"a definition that cannot be parsed",
       [] { std::ofstream(Environment().ApplicationDir() + "$data.def") << "<object><fields><field0>"; }},
      {"a FLAGS value that is no integer",
       [this] {
         SetClassRows({{Variant(IdOf(1)), Variant(""), Variant("A"), Variant(""), Variant("many")}});
       }},
      {"a failing class read",
       [this] { server->fSession->fDataClassService->fOnClassesRead = [] { throw EServerError("read failed"); }; }},
  };
  for (const auto& c : cases) {
    // Earlier cases delete $class.def or overwrite $data.def. Reinstalling the files and resetting
    // the hook and rows makes each case fail for its own reason.
    testing::InstallShippedFiles();
    server->fSession->fDataClassService->fOnClassesRead = nullptr;
    SetClassRows({});
    const Ref<TDataClasses> fresh = New<TDataClasses>(Ref<IkzServer>(server.get()));
    server->fDataClasses = Ref<IServerDataClasses>(fresh.get());
    c.arrange();
    EXPECT_ANY_THROW(fresh->Init()) << c.what;
    // The call has to come from a second thread, because a lock that its owner may take again
    // would let this thread through. If Init left the lock held, join would hang here.
    std::thread other([&] { fresh->Count(); });
    other.join();
  }
}

TEST_F(DataClassesTest, LookupsAddEditAndDelete) {
  const Ref<IDataClass> first = registry->Add(IdOf(1), "", "SYS$CLASS", "One", 0, nullptr);
  // Shares its identifier with the first class but not its name, so GetByID must prefer the
  // earlier one while the name still reaches this one.
  const Ref<IDataClass> twin = registry->Add(IdOf(1), "", "TWIN", "Two", 0, nullptr);
  registry->Add(IdOf(2), "", "THIRD", "Three", 0, nullptr);
  EXPECT_TRUE(SameObject(registry->GetByName("sys$class"), first));
  EXPECT_TRUE(SameObject(registry->GetByID(IdOf(1)), first)) << "the first of equal identifiers";
  EXPECT_FALSE(registry->GetByID(AsciiLowerCase(IdOf(1)))) << "identifiers compare exactly";
  EXPECT_FALSE(registry->GetByName("NOPE"));
  EXPECT_FALSE(registry->Edit(IdOf(7), "", "X", "X", 0, nullptr)) << "unknown identifier";

  // The base is given by name, which is how TWIN can be chosen although GetByID would return the
  // other class of that identifier.
  const Ref<IDataClass> edited = registry->Edit(IdOf(2), "TWIN", "RENAMED", "Renamed", 0x400, nullptr);
  EXPECT_EQ(edited->GetName(), "RENAMED");
  EXPECT_EQ(edited->GetLabel(), "Renamed");
  EXPECT_TRUE(edited->HasSecurity());
  EXPECT_TRUE(SameObject(edited->GetBaseClass(), twin));

  registry->Delete(IdOf(1));
  ASSERT_EQ(registry->Count(), 1) << "both classes of that identifier";
  // The survivor was at index 2 and must be renumbered to 0 after both classes before it are gone.
  EXPECT_EQ(registry->Get(0)->GetIndex(), 0);
  // Deleting an identifier that is no longer present changes nothing and raises nothing.
  registry->Delete(IdOf(1));
  EXPECT_EQ(registry->Count(), 1);
}

TEST_F(DataClassesTest, EditReadsADefinitionOnlyIntoALoadedOne) {
  auto definitionText = [](const std::string& name, const std::string& field) {
    TClassDefinition definition;
    definition.SetName(name);
    definition.GetFields()->Add(field, "", field, TDataClassField::Kind::Data, TDataClassField::DataType::dtInteger);
    return definition.ToString();
  };
  server->fSession->fMetadata["ORDERS"] = definitionText("ORDERS", "STORED");
  // Added without a stream, the class has no definition yet; it would load from the fake's
  // metadata at first use.
  const Ref<IDataClass> unloaded = registry->Add(IdOf(1), "", "ORDERS", "Orders", 0, nullptr);
  TStringStream ignored(definitionText("ORDERS", "GIVEN"));
  registry->Edit(IdOf(1), "", "ORDERS", "Orders", 0, &ignored);
  EXPECT_EQ(ignored.GetPosition(), 0) << "the stream is not read";
  EXPECT_TRUE(unloaded->GetFields()->ByName("STORED")) << "the stored metadata loads instead";

  // Keeps the raw pointer as a concurrent reader would, to check that the old definition outlives
  // the swap.
  TClassDefinition* before = unloaded->GetDefinition();
  // Fills the normalized fields first; otherwise their reset by the next Edit could not be seen.
  ASSERT_TRUE(unloaded->GetNormalizedFields()->ByName("STORED"));
  TStringStream changed(definitionText("ORDERS", "GIVEN"));
  // Starting in the middle of the text shows that Edit rewinds the stream before it parses.
  changed.SetPosition(5);
  registry->Edit(IdOf(1), "", "ORDERS", "Orders", 0, &changed);
  EXPECT_NE(unloaded->GetDefinition(), before) << "a new definition is swapped in";
  EXPECT_TRUE(before->GetFields()->ByName("STORED")) << "the one a reader may hold stays whole";
  EXPECT_TRUE(unloaded->GetFields()->ByName("GIVEN")) << "read from the start of the stream";
  EXPECT_FALSE(unloaded->GetNormalizedFields()->ByName("STORED")) << "normalized fields were reset";
  EXPECT_EQ(server->fSession->fMetadataReads, 1);
}

// Readers walk the definition through its raw pointer while the registry
// edits the class: each sees one whole definition, never a mix (a race
// report or a freed field under the sanitizer builds fails the test).
TEST_F(DataClassesTest, AnEditNeverChangesADefinitionUnderItsReaders) {
  // Every field name carries its round, such as F12_3, so fields of two definitions can be told
  // apart.
  const auto text = [](int round) {
    TClassDefinition definition;
    definition.SetName("ORDERS");
    for (int field = 0; field < 8; ++field) {
      const std::string name = "F" + std::to_string(round) + "_" + std::to_string(field);
      definition.GetFields()->Add(name, "", name, TDataClassField::Kind::Data, TDataClassField::DataType::dtInteger);
    }
    return definition.ToString();
  };
  TStringStream first(text(0));
  // Passing a stream loads the definition at once, so the edits below replace it instead of
  // ignoring their streams.
  const Ref<IDataClass> orders = registry->Add(IdOf(1), "", "ORDERS", "Orders", 0, &first);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 3; ++reader)
    readers.emplace_back([&] {
      while (!done.load()) {
        TClassFields& fields = *orders->GetDefinition()->GetFields();
        // Takes the round from the first field, "F12" from "F12_0", and compares the others with
        // the underscore included, so that F1 does not match F12_0. The definition is fetched once
        // per pass, since a second fetch could rightly return a newer one.
        const std::string round = fields.Get(0)->GetName().substr(0, fields.Get(0)->GetName().find('_'));
        for (TClassField* field : fields)
          if (field->GetName().substr(0, round.size() + 1) != round + "_") ++mixed;
      }
    });
  for (int round = 1; round <= 200; ++round) {
    TStringStream next(text(round));
    registry->Edit(IdOf(1), "", "ORDERS", "Orders", 0, &next);
  }
  // Has to be set before the joins, because the readers loop until they see it.
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(orders->GetFields()->Get(0)->GetName(), "F200_0");
}

}  // namespace
}  // namespace kz
