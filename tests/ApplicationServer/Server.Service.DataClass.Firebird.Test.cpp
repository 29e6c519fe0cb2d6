/*
 * Runs the data-class service on an embedded Firebird database: reading the class records, reading
 * their texts by class and change date, leaving the transaction level on success and failure, and
 * the registry's start-up load. The fixture creates the system tables in one storage,
 * InsertClass() and InsertText() fill them, and ClassRows() and Entries() flatten what the service
 * returns into strings for comparison. A direct read of the classes needs RegisterClassClass()
 * first, because the service finds its query through the registered SYS$CLASS; the start-up test
 * stores that class as a record instead. A second fixture runs a shared set of tests.
 */
#include "Server.Service.DataClass.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../Support/DataClassServiceTests.h"
#include "../Support/EmbeddedFirebird.h"
#include "../Support/FirebirdStorage.h"
#include "../Support/ServiceOnFirebird.h"
#include "../Support/ServiceTestServer.h"
#include "../Support/ShippedFiles.h"
#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Streams.h"
#include "Server.Storage.h"

namespace kz {
namespace {

using testing::TServiceTestServer;

// A TDateTime counts days, so one second is 1 / (24 * 60 * 60) of a day.
constexpr TDateTime kSecond = 1.0 / 86400.0;
// The two change times lie exactly one day apart. Their half-day fraction is exact in binary, so
// the tests of "strictly after" do not hinge on rounding.
constexpr TDateTime kFirstChange = 46000.5;
constexpr TDateTime kSecondChange = 46001.5;
// The inner join drops a class without a SYS$DATA row. The outer join keeps a class without a
// SYS$ACL row, which the tests rely on, as they insert none.
constexpr const char* kClassSelect =
    "select * from SYS$DATA DATA inner join SYS$CLASS CLASS on (CLASS.ID = DATA.ID) left outer join SYS$ACL ACL on "
    "(ACL.ID = CLASS.ID)";

// One letter and 31 zeros make the 32 characters that the ID columns hold. IDs made this way sort
// by their letter.
std::string Id(char letter) { return std::string(1, letter) + std::string(31, '0'); }

// The class records and their texts on one embedded Firebird database, the
// system storage: SYS$DATA, SYS$CLASS, SYS$ACL and SYS$BINARIES with the
// columns the service reads.
class DataClassServiceFirebirdTest : public testing::TEmbeddedFirebirdTest {
 protected:
  // A fatal failure in the base SetUp() only returns from that function, so it has to be asked for
  // here before the harness is built on the database folder. After such a return fHarness stays
  // null, which TearDown() allows for.
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    if (HasFatalFailure()) return;
    fHarness = std::make_unique<TServiceTestServer>(testing::EmbeddedFirebirdStorages(PathOf("")));
    fSystem = NewStorage("SYSTEM", std::string(TStorage::kSystemID));
    // SYS$BINARIES has no primary key, because one ID may own several rows there, told apart by
    // TYP. Each statement runs on a transaction of its own.
    for (const char* ddl :
         {"create table SYS$DATA (ID varchar(32) not null primary key, CLS varchar(64), MDAT timestamp)",
          "create table SYS$CLASS (ID varchar(32) not null primary key, NAME varchar(64), BASE varchar(64), "
          "LABEL varchar(100), FLAGS integer)",
          "create table SYS$ACL (ID varchar(32) not null primary key, ACL varchar(255))",
          "create table SYS$BINARIES (ID varchar(32) not null, TYP integer not null, BIN blob sub_type text)"})
      Supports<IServerDataStorage>(fSystem->GetDataStorage())->AcquireTransaction(nullptr)->ExecuteDDL(ddl, nullptr);
  }
  // The harness is closed and released before the base class tears down the folder its databases
  // lie in. The null check covers a SetUp() that stopped early.
  void TearDown() override {
    if (fHarness) fHarness->Close();
    fHarness.reset();
    TTempFolderTest::TearDown();
  }

  TServiceTestServer& H() { return *fHarness; }
  // A storage with that ID, listed in the storage registry.
  Ref<IStorage> NewStorage(const std::string& name, const std::string& id, const std::string& type = "W") {
    // The ID is set before the storage is appended, so the registry lists it under its final ID.
    // The cast to a reference throws std::bad_cast if the harness hands out another kind of
    // storage.
    const Ref<IStorage> storage = H().NewStorage(name, type);
    dynamic_cast<TStorage&>(*storage).SetID(id);
    H().Server().fStorages->Append(storage);
    return storage;
  }
  // Makes a new service on each call, so nothing a service object might hold carries over from one
  // read to the next. The session passed in is the one the read runs for.
  Ref<TDataClassService> Service(const Ref<IServerSession>& session) {
    return New<TDataClassService>(H().ServerRef(), session);
  }
  Ref<TDataClassService> RootService() { return Service(Ref<IServerSession>(H().Root().get())); }
  Ref<ITransaction> RootTransaction() { return H().Root()->AcquireTransaction(); }

  // The registry's SYS$CLASS as the start-up's bootstrap makes it: a custom
  // class over the two tables, on the system storage.
  Ref<IDataClass> RegisterClassClass() {
    // Only the select is set. The service runs it as it stands, so the columns of the joined
    // tables are what ClassRows() can ask for by name.
    TClassDefinition definition;
    definition.GetSQL()->SetSelect(kClassSelect);
    const Ref<IDataClass> classClass = H().AddClass("SYS$CLASS", definition, 0x82800, "");
    H().Attach(classClass, fSystem, false);
    return classClass;
  }

  // Writes two rows under one ID, since the class select joins them. MDAT in SYS$DATA is the
  // change time that the metadata read filters by. An empty base is stored as Null, and the label
  // is derived from the name: "ITEMS" gives "ITEMS label".
  void InsertClass(const std::string& id, const std::string& name, const std::string& base, int32_t flags,
                   TDateTime changedAt = kFirstChange) {
    H().Insert(fSystem, "SYS$DATA",
               {{"ID", Variant(id)}, {"CLS", Variant("SYS$CLASS")}, {"MDAT", Variant::FromDateTime(changedAt)}});
    H().Insert(fSystem, "SYS$CLASS",
               {{"ID", Variant(id)},
                {"NAME", Variant(name)},
                {"BASE", base.empty() ? Variant::Null() : Variant(base)},
                {"LABEL", Variant(name + " label")},
                {"FLAGS", Variant(flags)}});
  }
  // The kinds used for a class are 0 for the definition, 1 for the layout and 2 for the script.
  void InsertText(const std::string& id, int32_t kind, const std::string& text) {
    H().Insert(fSystem, "SYS$BINARIES", {{"ID", Variant(id)}, {"TYP", Variant(kind)}, {"BIN", Variant(text)}});
  }

  // "ID NAME BASE LABEL FLAGS" per row, keyed by ID.
  static std::map<std::string, std::string> ClassRows(const Ref<IData>& rows) {
    // Keyed by ID, so the order of the rows does not matter to a comparison. A null record set
    // gives an empty map.
    std::map<std::string, std::string> found;
    for (int32_t row = 0; rows && row < rows->GetRecordsCount(); ++row) {
      const std::string id = ClassRowText(rows->GetValueByName(row, "ID"));
      found[id] = fmt::format("{}|{}|{}|{}", ClassRowText(rows->GetValueByName(row, "NAME")),
                              ClassRowText(rows->GetValueByName(row, "BASE")),
                              ClassRowText(rows->GetValueByName(row, "LABEL")),
                              rows->GetValueByName(row, "FLAGS").AsInteger());
    }
    return found;
  }
  // "id|definition|layout|script" per entry, in list order.
  static std::vector<std::string> Entries(const Ref<IClassMetadatas>& list) {
    // Order is kept here, unlike in ClassRows(), because the ID order of the list is part of what
    // is tested. A null list and an empty one both give no entries.
    std::vector<std::string> entries;
    for (int32_t i = 0; list && i < list->Count(); ++i) {
      const TClassMetadata* entry = list->Get(i);
      entries.push_back(fmt::format("{}|{}|{}|{}", entry->GetId(), entry->GetDefinition(), entry->GetLayout(),
                                    entry->GetScript()));
    }
    return entries;
  }

  // Built in SetUp() rather than in place, since its storage factory needs the folder path the
  // base class prepares.
  std::unique_ptr<TServiceTestServer> fHarness;
  Ref<IStorage> fSystem;
};

// PARTS, stored with base ITEMS and flags 1024, must come back as "PARTS|ITEMS|PARTS label|1024";
// the Null base of ITEMS reads as empty text between two bars. Root and an ordinary user must get
// the same map.
TEST_F(DataClassServiceFirebirdTest, DataClassesReadGivesEveryClassRecordOfTheSystemStorage) {
  RegisterClassClass();
  InsertClass(Id('A'), "ITEMS", "", 0);
  InsertClass(Id('B'), "PARTS", "ITEMS", 1024);
  const std::map<std::string, std::string> expected{{Id('A'), "ITEMS||ITEMS label|0"},
                                                    {Id('B'), "PARTS|ITEMS|PARTS label|1024"}};

  EXPECT_EQ(ClassRows(RootService()->DataClassesRead(RootTransaction(), true)), expected);
  // The class records are not secured: record security leaves them all to
  // any grantee; the facade's class rights decide who may ask.
  const Ref<testing::FakeServerSession> bob = H().NewSession("B0B00000000000000000000000000000", "bob");
  EXPECT_EQ(ClassRows(Service(Ref<IServerSession>(bob.get()))->DataClassesRead(bob->AcquireTransaction(), false)),
            expected);
}

// A class record is stored but SYS$CLASS is not registered, so the error has to come from the
// registry lookup and not from an empty table.
TEST_F(DataClassServiceFirebirdTest, DataClassesReadWithoutTheClassOfClassesRaises) {
  InsertClass(Id('A'), "ITEMS", "", 0);
  try {
    RootService()->DataClassesRead(RootTransaction(), true);
    FAIL() << "no error";
  } catch (const EServerError& error) {
    EXPECT_EQ(error.Description(), "Data class SYS$CLASS does not exist!");
  }
}

// The stored texts are plain words, not parseable definitions, and differ from the definitions
// registered below. The expected entries can therefore only come from SYS$BINARIES.
TEST_F(DataClassServiceFirebirdTest, DataClassGetMetadataListsTheThreeTextsPerClassInIdOrder) {
  RegisterClassClass();
  // Inserted out of order: the list follows the IDs.
  InsertClass(Id('2'), "PARTS", "", 0, kSecondChange);
  InsertText(Id('2'), 0, "parts definition");
  InsertClass(Id('1'), "ITEMS", "", 0, kFirstChange);
  // The kinds go in as 2, 0, 1, yet the entry must list definition, layout and script: TYP decides
  // the place, not the order of insertion.
  InsertText(Id('1'), 2, "items script");
  InsertText(Id('1'), 0, "items definition");
  InsertText(Id('1'), 1, "items layout");
  InsertClass(Id('3'), "EMPTY", "", 0, kSecondChange);
  // A saved search keeps its text in the same table, under a kind of its
  // own, and a record of its own.
  H().Insert(fSystem, "SYS$DATA",
             {{"ID", Variant(Id('4'))}, {"CLS", Variant("SYS$SEARCH")}, {"MDAT", Variant::FromDateTime(kSecondChange)}});
  // Its record carries the later change time, so a filter by date alone would let it into the
  // list. It has to be left out because it belongs to no class.
  InsertText(Id('4'), 10, "saved search");

  // Registers a class under the same ID as its stored record. That ID is what links the class
  // passed to a read with the stored texts.
  const auto registered = [this](char id, const std::string& name) {
    TStringStream definition(TClassDefinition().ToString());
    return H().Classes().Add(Id(id), "", name, name, 0, &definition);
  };
  const Ref<IDataClass> items = registered('1', "ITEMS");
  const Ref<IDataClass> parts = registered('2', "PARTS");
  const Ref<IDataClass> empty = registered('3', "EMPTY");
  const std::string itemsEntry = Id('1') + "|items definition|items layout|items script";
  // PARTS has only a definition, so its layout and script show as empty parts after the last two
  // bars.
  const std::string partsEntry = Id('2') + "|parts definition||";

  // The date limit is strict. ITEMS changed at 46000.5: asking for changes after 46000.5 leaves
  // only PARTS, changed at 46001.5, while asking from a second earlier, about 46000.49999, gives
  // both. A limit of 0 means no date filter, and a null class means all classes.
  const struct {
    const char* what;
    Ref<IDataClass> dataClass;
    TDateTime modifiedAfter;
    std::vector<std::string> expected;
  } cases[] = {
      {"every class, no date", nullptr, 0, {itemsEntry, partsEntry}},
      {"one class", items, 0, {itemsEntry}},
      {"a class without texts", empty, 0, {}},
      {"changed strictly after the first change", nullptr, kFirstChange, {partsEntry}},
      {"changed a second before", nullptr, kFirstChange - kSecond, {itemsEntry, partsEntry}},
      {"one class, not changed since", items, kFirstChange, {}},
      {"one class, changed since", parts, kFirstChange, {partsEntry}},
      {"nothing changed after the last change", nullptr, kSecondChange, {}},
  };
  for (const auto& c : cases) {
    // Each case gets its own transaction, so a level left open by one case cannot show up in the
    // check of another.
    const Ref<ITransaction> transaction = RootTransaction();
    EXPECT_EQ(Entries(RootService()->DataClassGetMetadata(transaction, c.dataClass, c.modifiedAfter)), c.expected)
        << c.what;
    EXPECT_FALSE(transaction->InTransaction()) << c.what << ": the level it entered is left";
  }
}

// Dropping the table of the texts leaves the class records readable but makes the read of the
// texts fail. The transaction is held in a local so that its state can be asked for after the
// throw.
TEST_F(DataClassServiceFirebirdTest, DataClassGetMetadataRollsItsLevelBackWhenTheReadFails) {
  RegisterClassClass();
  Supports<IServerDataStorage>(fSystem->GetDataStorage())
      ->AcquireTransaction(nullptr)
      ->ExecuteDDL("drop table SYS$BINARIES", nullptr);
  const Ref<ITransaction> transaction = RootTransaction();
  EXPECT_ANY_THROW(RootService()->DataClassGetMetadata(transaction, nullptr, 0));
  EXPECT_FALSE(transaction->InTransaction()) << "the level it entered is rolled back";
}

// The start-up loop: the registry loads every stored class through the
// root session's data-class service, with its storages, and a class's
// definition on its first use through the same service.
TEST_F(DataClassServiceFirebirdTest, RegistryStartUpLoadsTheStoredClassesAndTheirDefinitionsFromFirebird) {
  testing::InstallShippedFiles();
  const Ref<IStorage> archive = NewStorage("ARCHIVE", std::string(31, '0') + "A", "A");
  // SYS$CLASS names SYS$DATA as its base, so the load has a base class to resolve; the checks
  // below expect the one with ID D.
  InsertClass(Id('D'), "SYS$DATA", "", 0x2000);
  InsertClass(Id('C'), "SYS$CLASS", "SYS$DATA", 0x82800);
  InsertClass(Id('I'), "ITEMS", "", 0);
  // These definitions are real ones turned to text, because the registry parses them when it loads
  // a class. SYS$CLASS needs its select here to serve the last read of the test.
  TClassDefinition classDefinition;
  classDefinition.SetName("SYS$CLASS");
  classDefinition.GetSQL()->SetSelect(kClassSelect);
  InsertText(Id('C'), 0, classDefinition.ToString());
  TClassDefinition itemsDefinition;
  itemsDefinition.SetName("ITEMS");
  TServiceTestServer::AddField(itemsDefinition, "NAME");
  TServiceTestServer::AddField(itemsDefinition, "PRICE", TServiceTestServer::DataType::dtInteger);
  InsertText(Id('I'), 0, itemsDefinition.ToString());
  InsertText(Id('I'), 1, "items layout");
  // Which storage belongs to which class comes from these prepared rows, not from the database.
  // They tie ITEMS to the system storage as "W" and to the archive as "A", which must end up as
  // its primary and its archive storage.
  H().Root()->fStorageService->fClassStorageRows = testing::NewRecordSet(
      {"ID", "TYP", "CLS"},
      {{Variant(fSystem->GetID()), Variant("W"), Variant(Id('I'))}, {Variant(archive->GetID()), Variant("A"), Variant(Id('I'))}});

  // The switch to stored classes has to come before Init(), which does the loading, and all rows
  // must be in place by then.
  H().ServeClassesFromStorage();
  H().Classes().Init();

  // Asked for in lower case although stored as ITEMS: the lookup ignores case.
  const Ref<IDataClass> items = H().Classes().GetByName("items");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->GetID(), Id('I'));
  EXPECT_EQ(items->GetLabel(), "ITEMS label");
  EXPECT_EQ(items->GetPrimaryStorage().get(), fSystem.get());
  // Fatal on purpose: Get(0) on the next line needs at least one entry.
  ASSERT_EQ(items->GetArchiveStorages()->Count(), 1);
  EXPECT_EQ(items->GetArchiveStorages()->Get(0).get(), archive.get());
  const Ref<IDataClass> classClass = H().Classes().GetByName("SYS$CLASS");
  ASSERT_TRUE(classClass);
  EXPECT_EQ(classClass->GetID(), Id('C')) << "the stored class replaces the bootstrap one";
  ASSERT_TRUE(classClass->GetBaseClass());
  EXPECT_EQ(classClass->GetBaseClass()->GetID(), Id('D'));

  const int metadataReads = H().Root()->fMetadataReads;
  std::vector<std::string> fields;
  for (TClassField* field : *items->GetFields()) fields.push_back(field->GetName());
  EXPECT_EQ(fields, (std::vector<std::string>{"NAME", "PRICE"})) << "the stored definition, on first use";
  EXPECT_EQ(H().Root()->fMetadataReads, metadataReads) << "read through the real service, not the stand-in's texts";

  // The stored SYS$CLASS, its definition read from storage in turn, serves
  // the next read of the class records.
  EXPECT_EQ(ClassRows(RootService()->DataClassesRead(RootTransaction(), true)).size(), 3u);
}

// The class changes on a system database as a new installation builds it.
class DataClassServiceOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TDataClassServiceTests> {};

KZ_DATA_CLASS_SERVICE_TESTS(DataClassServiceOnFirebirdTest)

}  // namespace
}  // namespace kz
