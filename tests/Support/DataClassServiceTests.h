// The data-class service's tests on real databases, written once and run on
// every database. A system storage holds the system tables as a new system
// database gets them (with every key), the grantees root, alice and "Root",
// the class records of SYS$DATA, SYS$CLASS and ITEMS with their definitions,
// and ITEMS attached to it and to an archive storage. The registry is
// started from there through the root session's real services, as the
// server's start-up does. A fixture derives from its database's test base
// and from TDataClassServiceTests, calls Open with its storage factory in
// SetUp and Close in TearDown, and expands KZ_DATA_CLASS_SERVICE_TESTS.
// Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Streams.h"
#include "ErrorOf.h"
#include "SearchServiceTests.h"
#include "Server.Service.DataClass.h"
#include "Server.Service.Storage.h"
#include "Server.Storage.h"
#include "ServiceTestServer.h"
#include "SystemTables.h"

namespace kz::testing {

// Checks the class service from two sides: the rows it leaves in the system tables, read back with
// Rows, and the class registry with the class objects it has handed out. Open plants rows directly
// and lets the registry read them; after that, class changes go through TDataClassService. A test
// hands the service an unstarted transaction to have it commit by itself, or starts the
// transaction first to see that registry changes wait for the outer commit. Steps within a test
// build on each other's rows, so their order matters.
class TDataClassServiceTests {
 protected:
  using Lines = std::vector<std::string>;
  using DataType = TServiceTestServer::DataType;

  static constexpr const char* kRootID = "00000000000000000000000000000000";
  static constexpr const char* kAlice = "A11CE000000000000000000000000000";
  static constexpr const char* kCapitalRoot = "2007000000000000000000000000000F";
  static constexpr const char* kDataID = "00000000000000000000000000000002";
  // Also the ID given to the system storage in Open, so an expected "STORAGE=" followed by this
  // value means SYSTEM and not a class.
  static constexpr const char* kClassID = "00000000000000000000000000000000";
  static constexpr const char* kItems = "17E00000000000000000000000000001";
  static constexpr const char* kArchiveID = "A0000000000000000000000000000001";
  // The change time of the planted classes. It must stay below the 46000.5 that the metadata test
  // sets as its clock, because that test expects the planted classes to be missing from a read of
  // everything after 45999.5.
  static constexpr TDateTime kLongAgo = 40000.5;
  // A bit no flag test reads: carried unchanged.
  static constexpr int32_t kItemsFlags = 0x10;
  // Pads the number to 29 digits after "C1A", 32 characters in all: Id(90) ends in "...0090".
  // These IDs sort after kItems, which begins with "17E", and the expected order of the metadata
  // list relies on that.
  static std::string Id(int n) { return fmt::format("C1A{:029d}", n); }

  // Builds the server state from the bottom up: shipped files, storages, system tables, grantees,
  // storage rows, class rows, attachments. The registry is started last, so that it finds complete
  // records to read.
  void Open(TServiceTestServer::StorageFactory newStorage) {
    InstallShippedFiles();
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
    fSystem = Registered(H().NewStorage("SYSTEM"), kClassID);
    fArchive = Registered(H().NewStorage("ARCHIVE", "A"), kArchiveID);
    CreateSystemTables(H(), fSystem, true);
    H().ServeClassesFromStorage();
    H().ServeStorages(*H().Root());
    // The grantee rows the record columns and the ACLs refer to. MariaDB
    // compares names ignoring case, so root's row, which no ACL names, has
    // another name than "root".
    for (const auto& [id, name] :
         {std::pair{kRootID, "system root"}, std::pair{kAlice, "alice"}, std::pair{kCapitalRoot, "Root"}})
      H().Insert(fSystem, "SYS$GRANTEE", {{"ID", Variant(id)}, {"TYP", Variant(int32_t(1))}, {"NAME", Variant(name)}});
    for (const auto& [id, name] : {std::pair{fSystem->GetID(), "SYSTEM"}, std::pair{fArchive->GetID(), "ARCHIVE"}})
      H().Insert(
          fSystem, "SYS$STORAGE",
          {{"ID", Variant(id)}, {"NAME", Variant(name)}, {"TYP", Variant(std::string(id == kArchiveID ? "A" : "W"))}});

    // The two classes as the installation ships them: custom classes whose
    // stored definitions give no query text, so they are read and written
    // as their table chain.
    TClassDefinition data;
    data.LoadFromFile(Environment().ApplicationDir() + "$data.def");
    // The parsed definition is written out again and that text is planted, not the file's own
    // bytes. The metadata test compares sizes with this member, so both have to come from the same
    // ToString.
    fDataText = data.ToString();
    // SYS$DATA goes in before SYS$CLASS, whose BASE names it.
    PlantClass(kDataID, "", "SYS$DATA", 0x2000, fDataText);
    TClassDefinition classes;
    classes.LoadFromFile(Environment().ApplicationDir() + "$class.def");
    fClassText = classes.ToString();
    PlantClass(kClassID, "SYS$DATA", "SYS$CLASS", 0x82800, fClassText);
    PlantClass(kItems, "", "ITEMS", kItemsFlags, Definition("ITEMS", {"NAME", "PRICE"}));
    for (const char* id : {kDataID, kClassID, kItems}) Attach(id, fSystem);
    Attach(kItems, fArchive);

    H().Classes().Init();
    fItems = H().Classes().GetByName("ITEMS");
    // A fatal failure here leaves only Open, but GoogleTest skips the test body when SetUp has
    // recorded one, so the tests may use fItems without checking it.
    ASSERT_TRUE(fItems);
  }
  // Does nothing when Open failed before the harness was made, or on a second call. The harness is
  // closed before it is destroyed.
  void Close() {
    if (fHarness) fHarness->Close();
    fHarness.reset();
  }
  // Valid only between Open and Close, since the pointer is not checked.
  TServiceTestServer& H() { return *fHarness; }

  // Sets the ID before the storage joins the server's list, so it is never listed under another
  // one. The cast to a reference throws std::bad_cast for a storage that is not a TStorage. The
  // same reference is returned, which lets Open create, register and keep a storage in one
  // expression.
  Ref<IStorage> Registered(const Ref<IStorage>& storage, const std::string& id) {
    dynamic_cast<TStorage&>(*storage).SetID(id);
    H().Server().fStorages->Append(storage);
    return storage;
  }
  // Writes a class record straight into the tables, past the service and its checks: the record
  // row, the class row and the definition text. It writes no right and no dependency rows, and the
  // registry knows nothing of the class until it reads the tables.
  void PlantClass(const std::string& id, const std::string& base, const std::string& name, int32_t flags,
                  const std::string& definition) {
    H().Insert(fSystem, "SYS$DATA",
               {{"ID", Variant(id)},
                {"CLS", Variant("SYS$CLASS")},
                {"CUSR", Variant(kRootID)},
                {"STATUS", Variant(int32_t(0))},
                {"MDAT", Variant::FromDateTime(kLongAgo)}});
    H().Insert(fSystem, "SYS$CLASS",
               {{"ID", Variant(id)},
                {"NAME", Variant(name)},
                {"BASE", base.empty() ? Variant::Null() : Variant(base)},
                {"LABEL", Variant(name + " label")},
                {"FLAGS", Variant(flags)}});
    // TYP tells the texts of a class apart: 0 is the definition, 1 the layout and 2 the script.
    // Planted classes have only the first.
    H().Insert(fSystem, "SYS$BINARIES",
               {{"ID", Variant(id)}, {"TYP", Variant(int32_t(0))}, {"BIN", Variant(definition)}});
  }
  // Writes only the table row and does not tell the registry. STATE "-" and VERIFY "never" are
  // start values that a verification has to replace, so the edit test can tell whether each
  // attachment was looked at.
  void Attach(const std::string& classID, const Ref<IStorage>& storage) {
    H().Insert(fSystem, "SYS$CLASS_STORAGE",
               {{"CLS", Variant(classID)},
                {"STORAGE", Variant(storage->GetID())},
                {"ACTV", Variant(std::string("T"))},
                {"STATE", Variant(std::string("-"))},
                {"VERIFY", Variant(std::string("never"))}});
  }

  // The text of a definition named `name` with text fields and lookups
  // (field name, class) over the ID of the class, showing its NAME.
  static std::string Definition(const std::string& name, const Lines& fields,
                                const std::vector<std::pair<std::string, std::string>>& lookups = {}) {
    TClassDefinition definition;
    definition.SetName(name);
    // The names are not checked here. Passing "ID" gives a definition that parses but fails
    // verification, which the refusal tests use.
    for (const std::string& field : fields) TServiceTestServer::AddField(definition, field);
    // Lookups come after all text fields whatever the caller had in mind, so {"CODE"} with a
    // lookup ITEM yields the field order CODE, ITEM that the tests expect.
    for (const auto& [field, target] : lookups) {
      TClassField* lookup =
          TServiceTestServer::AddField(definition, field, DataType::dtFixString, TServiceTestServer::Kind::LookUp);
      lookup->GetLookUp()->SetDataClass(target);
      lookup->GetLookUp()->SetKeyField("ID");
      // AddField works on a definition, so the field NAME is built in this throwaway one and then
      // added to the lookup's own field list.
      TClassDefinition shown;
      lookup->GetLookUp()->GetFields()->Add(*TServiceTestServer::AddField(shown, "NAME"));
    }
    return definition.ToString();
  }
  static Ref<IParameters> Attributes(const std::string& name, const std::string& base = {}, int32_t flags = 0) {
    // An omitted base is passed as empty text, not left out, and omitted flags are passed as 0. An
    // edit with these attributes therefore sets the flags to 0; to keep a class's values, a test
    // passes a parameter list without the entry.
    return ParametersFromArray({{"BASE", Variant(base)},
                                {"NAME", Variant(name)},
                                {"LABEL", Variant(name + " label")},
                                {"FLAGS", Variant(flags)}});
  }

  // Each session needs its own ServeStorages call before its services can reach the storages; Open
  // makes that call for the root session.
  Ref<FakeServerSession> Session(const std::string& id, const std::string& name) {
    const Ref<FakeServerSession> session = H().NewSession(id, name);
    H().ServeStorages(*session);
    return session;
  }
  Ref<TDataClassService> ServiceOf(const Ref<FakeServerSession>& session) {
    // Makes a new service for each call, so nothing held in a service object carries over from one
    // step of a test to the next.
    return New<TDataClassService>(H().ServerRef(), Ref<IServerSession>(session.get()));
  }
  // The service acting for root, not the session; the session is H().Root().
  Ref<TDataClassService> Root() { return ServiceOf(H().Root()); }

  // Adds a class as root in a transaction of its own.
  void Add(const std::string& id, const std::string& name, const std::string& definition,
           const std::string& base = {}) {
    TStringStream stream(definition);
    // The transaction is handed over unstarted, so the service starts and commits it itself and
    // the class is registered when this returns. The stream is a local that has to live through
    // the call.
    Root()->DataClassAdd(H().Root()->AcquireTransaction(), id, Attributes(name, base), &stream, nullptr, nullptr,
                         nullptr);
  }
  void Edit(const std::string& id, const Ref<IParameters>& attributes, const std::string& definition,
            TStream* layout = nullptr, TStream* script = nullptr) {
    TStringStream stream(definition);
    // A null layout or script leaves the stored text as it is, while an empty stream overwrites it
    // with empty text. As in Add, the unstarted transaction makes the edit take effect before the
    // return.
    Root()->DataClassEdit(H().Root()->AcquireTransaction(), id, id, attributes, &stream, layout, script, nullptr);
  }

  // The columns of the rows of `table` in the system storage whose `column`
  // is `value` (every row without a column), "A=x B=y", ordered by the
  // first column.
  Lines Rows(const std::string& table, const Lines& columns, const std::string& column = {},
             const std::string& value = {}) {
    const Ref<IQuery> query = H().Root()->AcquireTransaction()->Query({fSystem}, table, "", false);
    if (!column.empty()) query->Where(column, TConditionOperator::coEqual, Variant(value), {});
    // Rows with equal values in the first column have no fixed order among themselves, so a caller
    // expecting several rows should put a distinguishing column first, as with TYP for the texts
    // of one class.
    query->OrderBy(columns.front(), "asc");
    const std::vector<Ref<IData>> found = query->Select(TArrayString(columns.begin(), columns.end()));
    Lines rows;
    // One storage is queried, so only the first data set is read; an empty result list yields no
    // lines instead of an access to front().
    for (int32_t row = 0; !found.empty() && row < found.front()->GetRecordsCount(); ++row) {
      std::string text;
      for (const std::string& name : columns) {
        const Variant cell = found.front()->GetValueByName(row, name);
        // Null is written as "<null>" and empty text as nothing, so "BIN=" in an expected line
        // means a row that exists with an empty text.
        text += (text.empty() ? "" : " ") + name + "=" + (cell.IsNull() ? "<null>" : VarToStr(cell));
      }
      rows.push_back(text);
    }
    return rows;
  }
  // Every row the class's ID has in the tables of a class record.
  Lines RowsOfClass(const std::string& id) {
    // Each line carries its table, such as "SYS$CLASS ID=...", so a failed comparison shows where
    // a row was left. SYS$DEPENDENCY and SYS$CLASS_STORAGE refer to a class by CLASS_NAME and CLS
    // instead of ID, so the tests query those two separately.
    Lines rows;
    for (const char* table : {"SYS$DATA", "SYS$CLASS", "SYS$BINARIES", "SYS$ACL", "SYS$GRANTEE_RIGHTS"})
      for (const std::string& row : Rows(table, {"ID"}, "ID", id)) rows.push_back(std::string(table) + " " + row);
    return rows;
  }
  // Keeps the order of the class's field list, so comparisons also check the order. Reading the
  // fields is what makes a class load its definition on first use.
  static Lines FieldNames(const Ref<IDataClass>& dataClass) {
    Lines names;
    for (TClassField* field : *dataClass->GetFields()) names.push_back(field->GetName());
    return names;
  }
  static Lines Entries(const Ref<IClassMetadatas>& list) {
    Lines entries;
    for (int32_t i = 0; list && i < list->Count(); ++i) {
      const TClassMetadata* entry = list->Get(i);
      // Gives "id|definition size|layout|script". Only the length of the definition is kept, so
      // two different definitions of equal length look the same here. A null list gives no
      // entries.
      entries.push_back(entry->GetId() + "|" + std::to_string(entry->GetDefinition().size()) + "|" +
                        entry->GetLayout() + "|" + entry->GetScript());
    }
    return entries;
  }

  // --- the tests -----------------------------------------------------------

  void StartUpRegistersTheStoredClassesWithTheirStoragesAndLoadsDefinitionsOnFirstUse() {
    const Ref<IDataClass> classClass = H().Classes().GetByName("SYS$CLASS");
    ASSERT_TRUE(classClass);
    EXPECT_EQ(classClass->GetID(), kClassID);
    ASSERT_TRUE(classClass->GetBaseClass());
    EXPECT_EQ(classClass->GetBaseClass()->GetName(), "SYS$DATA");
    // SYS$DATA, SYS$CLASS and ITEMS, the three planted by Open; tests that add nothing lasting
    // check for the same number.
    EXPECT_EQ(H().Classes().Count(), 3);
    EXPECT_EQ(fItems->GetID(), kItems);
    EXPECT_EQ(fItems->GetLabel(), "ITEMS label");
    ASSERT_EQ(fItems->GetWorkingStorages()->Count(), 1);
    // Compares the pointers: the class must refer to the registered storage object itself, not to
    // another one with the same ID.
    EXPECT_EQ(fItems->GetPrimaryStorage().get(), fSystem.get());
    ASSERT_EQ(fItems->GetArchiveStorages()->Count(), 1);
    EXPECT_EQ(fItems->GetArchiveStorages()->Get(0).get(), fArchive.get());
    // Through the root session, which forwards to the real service.
    EXPECT_EQ(FieldNames(fItems), (Lines{"NAME", "PRICE"}));
    EXPECT_EQ(H().Root()->fMetadataReads, 0) << "not the stand-in's texts";
  }

  void SystemTableNamesAreTheTablesOfTheSystemSchema() {
    const Ref<IStorage> fresh = H().NewStorage("FRESH");
    const Ref<ISchema> schema = New<TStorageService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()))
                                    ->SystemSchema(fresh, {TSchemaKind::sdkTable});
    const Ref<ISchemaTablesReader> tables = Supports<ISchemaReader>(schema)->TablesCreate();
    std::set<std::string> built;
    for (int32_t i = 0; i < tables->Count(); ++i) built.insert(tables->ByIndex(i)->TableName());
    const std::vector<std::string>& names = TStorageService::SystemTableNames();
    // The list and the schema built for a new storage are compared as sets, so a table present in
    // only one of them fails the test, while order and repeated names do not matter.
    EXPECT_EQ(built, std::set<std::string>(names.begin(), names.end()));
  }

  void AnAddWritesTheRecordTextsDependenciesAndRightAndRegistersAtTheCommit() {
    const Ref<FakeServerSession> alice = Session(kAlice, "alice");
    const Ref<ITransaction> transaction = alice->AcquireTransaction();
    // Starting the transaction here makes it the outermost one, so the service's own commit cannot
    // complete it and the registration can be seen to wait.
    transaction->Start();
    // PARENT looks up ORDERS itself, a class not yet registered while it is being added; the add
    // must still accept it and record the dependency.
    TStringStream definition(Definition("ORDERS", {"CODE"}, {{"ITEM", "ITEMS"}, {"PARENT", "ORDERS"}}));
    // A stream with empty text is not the same as no stream: the script gets a row with an empty
    // BIN, while the null layout gets no row. Hence TYP 0 and 2, without 1, below.
    TStringStream script("");
    ServiceOf(alice)->DataClassAdd(transaction, Id(1), Attributes("ORDERS", "", 1024), &definition, nullptr, &script,
                                   nullptr);
    EXPECT_FALSE(H().Classes().GetByID(Id(1))) << "not before the outermost commit";
    EXPECT_FALSE(H().Classes().GetByName("ORDERS"));
    transaction->Commit();

    const Ref<IDataClass> orders = H().Classes().GetByID(Id(1));
    ASSERT_TRUE(orders);
    // The name was stored as "ORDERS" and is found as "orders", so the registry's lookup ignores
    // case. Both lookups must give the same object.
    EXPECT_EQ(H().Classes().GetByName("orders").get(), orders.get());
    EXPECT_EQ(orders->GetFlags(), 1024);
    EXPECT_EQ(orders->GetLabel(), "ORDERS label");
    EXPECT_EQ(FieldNames(orders), (Lines{"CODE", "ITEM", "PARENT"}));
    EXPECT_EQ(Rows("SYS$DATA", {"CLS", "STATUS", "CUSR"}, "ID", Id(1)),
              Lines{std::string("CLS=SYS$CLASS STATUS=0 CUSR=") + kAlice});
    EXPECT_EQ(Rows("SYS$CLASS", {"NAME", "FLAGS"}, "ID", Id(1)), Lines{"NAME=ORDERS FLAGS=1024"});
    // Attributes passed BASE as empty text, so this fails if the service stores the value as it
    // came.
    EXPECT_EQ(Rows("SYS$CLASS", {"NAME"}, "BASE", ""), Lines{}) << "no base is Null, not empty text";
    EXPECT_EQ(Rows("SYS$BINARIES", {"TYP", "BIN"}, "ID", Id(1)),
              (Lines{"TYP=0 BIN=" + definition.DataString(), "TYP=2 BIN="}));
    EXPECT_EQ(Rows("SYS$DEPENDENCY", {"FIELD_NAME", "REF_CLASS_NAME", "REF_FIELD_NAME"}, "CLASS_NAME", "ORDERS"),
              (Lines{"FIELD_NAME=ITEM REF_CLASS_NAME=ITEMS REF_FIELD_NAME=ID",
                     "FIELD_NAME=PARENT REF_CLASS_NAME=ORDERS REF_FIELD_NAME=ID"}));
    EXPECT_EQ(Rows("SYS$ACL", {"ACL"}, "ID", Id(1)), Lines{"ACL=alice:Full"});

    // Only the grantee named exactly "root" is granted nothing.
    const struct {
      const char* granteeID;
      const char* name;
      Lines acl;
    } grantees[] = {{kRootID, "root", {}}, {kCapitalRoot, "Root", {"ACL=Root:Full"}}};
    int serial = 10;
    for (const auto& g : grantees) {
      // The serial is raised before use, so ID and name agree: Id(11) with C11 for root, then
      // Id(12) with C12 for Root.
      const std::string id = Id(++serial);
      TStringStream text(Definition("C" + std::to_string(serial), {"A"}));
      const Ref<FakeServerSession> session = Session(g.granteeID, g.name);
      ServiceOf(session)->DataClassAdd(session->AcquireTransaction(), id, Attributes("C" + std::to_string(serial)),
                                       &text, nullptr, nullptr, nullptr);
      EXPECT_EQ(Rows("SYS$ACL", {"ACL"}, "ID", id), g.acl) << g.name;
      EXPECT_EQ(Rows("SYS$BINARIES", {"TYP"}, "ID", id), Lines{"TYP=0"}) << "no layout, no script";
    }
  }

  // The caller's transaction decides: after its rollback the registry is as
  // it was, whatever the operations inside it did.
  void ARolledBackTransactionLeavesTheRegistryAsItWas() {
    // Committed before the transaction below starts, so that the deletion inside it meets a class
    // that exists both in the tables and in the registry.
    Add(Id(4), "SPARE", Definition("SPARE", {"A"}));
    const Ref<ITransaction> transaction = H().Root()->AcquireTransaction();
    transaction->Start();
    TStringStream added(Definition("ORDERS", {"CODE"})), edited(Definition("WARES", {"NAME"}));
    Root()->DataClassAdd(transaction, Id(1), Attributes("ORDERS"), &added, nullptr, nullptr, nullptr);
    Root()->DataClassEdit(transaction, kItems, kItems, Attributes("WARES", "", 512), &edited, nullptr, nullptr,
                          nullptr);
    Root()->DataClassDelete(transaction, Id(4), "SPARE");
    // Undoes an add, an edit and a deletion together. The checks below cover both the registry and
    // the tables, because a registry change made too early would survive a rollback of the rows.
    transaction->Rollback();
    EXPECT_FALSE(H().Classes().GetByID(Id(1)));
    EXPECT_EQ(fItems->GetName(), "ITEMS");
    EXPECT_EQ(fItems->GetFlags(), kItemsFlags);
    EXPECT_EQ(FieldNames(fItems), (Lines{"NAME", "PRICE"}));
    EXPECT_TRUE(H().Classes().GetByID(Id(4)));
    EXPECT_EQ(RowsOfClass(Id(1)), Lines{});
    EXPECT_EQ(Rows("SYS$CLASS", {"NAME"}, "ID", kItems), Lines{"NAME=ITEMS"});
    EXPECT_EQ(Rows("SYS$CLASS", {"NAME"}, "ID", Id(4)), Lines{"NAME=SPARE"});
  }

  void RefusedAddsLeaveNoRowAndNoRegistryEntry() {
    const Ref<FakeServerSession> alice = Session(kAlice, "alice");
    // Starts from attributes that would be accepted and sets one of them, so that each of these
    // cases differs from a valid add in a single value.
    const auto with = [](const char* name, const Variant& value) {
      const Ref<IParameters> attributes = Attributes("GOOD");
      attributes->Add(name, value, false);
      return attributes;
    };
    const Ref<IParameters> noName = Attributes("GOOD");
    noName->Delete("NAME");
    const std::string good = Definition("GOOD", {"A"});
    const struct {
      const char* what;
      Ref<IParameters> attributes;
      std::string definition;
      bool asRoot;
      const char* message;  // part of the error's text
    } cases[] = {
        {"FLAGS abc", with("FLAGS", Variant("abc")), good, false, ""},
        {"no NAME", noName, good, false, "Mandatory parameter NAME is missing"},
        {"NAME A;B", with("NAME", Variant("A;B")), good, false, "A;B is not a valid data class name"},
        {"BASE A B", with("BASE", Variant("A B")), good, false, "A B is not a valid base class name"},
        {"a version table's name", with("NAME", Variant("DOCS$V")), good, false, "ends in $V"},
        {"an access table's name", with("NAME", Variant("DOCS$a")), good, true, "ends in $A"},
        {"a system table", with("NAME", Variant("sys$grantee")), good, false, "system table SYS$GRANTEE"},
        {"a system table, as root", with("NAME", Variant("sys$grantee")), good, true, "system table SYS$GRANTEE"},
        {"another system table", with("NAME", Variant("Sys$Acl")), good, false, "system table SYS$ACL"},
        {"a definition that does not parse", Attributes("GOOD"), "{\"fields\": [", false, ""},
        {"a definition that does not verify", Attributes("GOOD"), Definition("GOOD", {"ID"}), false,
         "Data type for document unique identifier can not be changed!"},
        {"a duplicate NAME", Attributes("ITEMS"), Definition("ITEMS", {"A"}), false, ""},
        {"an unknown BASE", Attributes("GOOD", "NOWHERE"), good, false, ""},
    };
    for (const auto& c : cases) {
      const Ref<FakeServerSession> session = c.asRoot ? H().Root() : alice;
      const Ref<ITransaction> transaction = session->AcquireTransaction();
      TStringStream definition(c.definition);
      const std::string error = ErrorOf([&] {
        ServiceOf(session)->DataClassAdd(transaction, Id(2), c.attributes, &definition, nullptr, nullptr, nullptr);
      });
      EXPECT_NE(error, "") << c.what;
      // An empty expected message is found in every text, so for those cases only the check above
      // counts: that there was some error.
      EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
      // The test never started this transaction, so one still open here would be one the service
      // began and did not end.
      EXPECT_FALSE(transaction->InTransaction()) << c.what;
      EXPECT_EQ(RowsOfClass(Id(2)), Lines{}) << c.what;
      EXPECT_FALSE(H().Classes().GetByID(Id(2))) << c.what;
    }
    EXPECT_EQ(H().Classes().Count(), 3);

    // Without a definition stream.
    EXPECT_EQ(ErrorOf([&] {
                ServiceOf(alice)->DataClassAdd(alice->AcquireTransaction(), Id(2), Attributes("GOOD"), nullptr, nullptr,
                                               nullptr, nullptr);
              }),
              "Data class definition is missing!");

    // A failure of the grant, the last step: the record, its texts and its
    // dependencies are rolled back and the class is never registered.
    alice->fMakeSecurityService = [] { return Ref<ISecurityManagementService>(New<FailingSecurityService>().get()); };
    // The lookup gives the class a dependency row to write. Without it, the check that
    // SYS$DEPENDENCY is empty afterwards would pass without showing any rollback.
    TStringStream definition(Definition("GOOD", {"A"}, {{"ITEM", "ITEMS"}}));
    EXPECT_EQ(ErrorOf([&] {
                ServiceOf(alice)->DataClassAdd(alice->AcquireTransaction(), Id(2), Attributes("GOOD"), &definition,
                                               nullptr, nullptr, nullptr);
              }),
              "The grant is refused in this test");
    EXPECT_EQ(RowsOfClass(Id(2)), Lines{});
    EXPECT_EQ(Rows("SYS$DEPENDENCY", {"FIELD_NAME"}, "CLASS_NAME", "GOOD"), Lines{});
    EXPECT_FALSE(H().Classes().GetByName("GOOD"));
  }

  void AnEditRenamesTheClassAfterTheCommitAndMovesItsDependencies() {
    Add(Id(1), "ORDERS", Definition("ORDERS", {"CODE"}, {{"ITEM", "ITEMS"}}));
    // A local text kept under the class's name. A rename leaves this row alone, as checked at the
    // end, whereas a deletion of the class removes such rows.
    H().Insert(fSystem, "SYS$LOCAL", {{"ID", Variant(Id(90))}, {"TEXTOBJ", Variant("ORDERS")}});
    // Taken before the edit and used after it: the rename has to change this same object, so that
    // references already held see the new name, flags and fields.
    const Ref<IDataClass> orders = H().Classes().GetByID(Id(1));
    ASSERT_TRUE(orders);

    const Ref<ITransaction> transaction = H().Root()->AcquireTransaction();
    transaction->Start();
    TStringStream definition(Definition("PURCHASES", {"CODE", "NOTE"}, {{"ITEM", "ITEMS"}}));
    Root()->DataClassEdit(transaction, Id(1), Id(1), Attributes("PURCHASES", "", 512), &definition, nullptr, nullptr,
                          nullptr);
    EXPECT_EQ(orders->GetName(), "ORDERS") << "not before the outermost commit";
    EXPECT_EQ(FieldNames(orders), (Lines{"CODE", "ITEM"}));
    transaction->Commit();

    EXPECT_EQ(H().Classes().GetByID(Id(1)).get(), orders.get());
    EXPECT_EQ(orders->GetName(), "PURCHASES");
    EXPECT_EQ(orders->GetLabel(), "PURCHASES label");
    EXPECT_EQ(orders->GetFlags(), 512);
    EXPECT_EQ(FieldNames(orders), (Lines{"CODE", "NOTE", "ITEM"}));
    // Asks for every dependency on ITEMS, not only those of PURCHASES, so a row left behind under
    // the old name ORDERS would show up as a second line.
    EXPECT_EQ(Rows("SYS$DEPENDENCY", {"CLASS_NAME", "FIELD_NAME"}, "REF_CLASS_NAME", "ITEMS"),
              Lines{"CLASS_NAME=PURCHASES FIELD_NAME=ITEM"});
    EXPECT_EQ(Rows("SYS$LOCAL", {"TEXTOBJ"}, "ID", Id(90)), Lines{"TEXTOBJ=ORDERS"});
    EXPECT_EQ(Rows("SYS$BINARIES", {"BIN"}, "ID", Id(1)), Lines{"BIN=" + definition.DataString()});
  }

  void AnEditVerifiesEachAttachedStorageAgain() {
    // Only the system storage gets the table, and before the edit, so that one verification
    // succeeds and the other does not: STATE V against I.
    H().CreateTable(fItems, fSystem);
    // Only LABEL is given, to show that the attributes left out keep the values the class had.
    Edit(kItems, ParametersFromArray({{"LABEL", Variant("Items")}}), Definition("ITEMS", {"NAME", "PRICE"}));
    EXPECT_EQ(fItems->GetLabel(), "Items");
    EXPECT_EQ(fItems->GetName(), "ITEMS") << "an absent NAME keeps the class's";
    EXPECT_EQ(fItems->GetFlags(), kItemsFlags) << "and so do absent FLAGS";
    // The system storage has the table, the archive has none.
    EXPECT_EQ(
        Rows("SYS$CLASS_STORAGE", {"STORAGE", "STATE"}, "CLS", kItems),
        (Lines{std::string("STORAGE=") + kClassID + " STATE=V", std::string("STORAGE=") + kArchiveID + " STATE=I"}));
    const Lines verify = Rows("SYS$CLASS_STORAGE", {"VERIFY"}, "CLS", kItems);
    // The new VERIFY value is not fixed by the test; it is enough that the planted "never" is gone
    // from both rows.
    for (const std::string& row : verify) EXPECT_EQ(row.find("never"), std::string::npos) << row;
  }

  void AnEditWritesLayoutAndScriptOnlyWhenGiven() {
    TStringStream layout("layout 1"), script("script 1");
    // Stores both texts first. The cases then run in this order on the same class: the edit
    // without streams must find these texts untouched, and the one with empty streams replaces
    // them.
    Edit(kItems, Attributes("ITEMS"), Definition("ITEMS", {"NAME"}), &layout, &script);
    const struct {
      const char* what;
      bool streams;
      Lines expected;
    } cases[] = {
        {"without streams", false, {"TYP=1 BIN=layout 1", "TYP=2 BIN=script 1"}},
        {"with empty streams", true, {"TYP=1 BIN=", "TYP=2 BIN="}},
    };
    for (const auto& c : cases) {
      TStringStream emptyLayout(""), emptyScript("");
      Edit(kItems, Attributes("ITEMS"), Definition("ITEMS", {"NAME"}), c.streams ? &emptyLayout : nullptr,
           c.streams ? &emptyScript : nullptr);
      Lines texts = Rows("SYS$BINARIES", {"TYP", "BIN"}, "ID", kItems);
      ASSERT_EQ(texts.size(), 3u) << c.what;
      // The rows are ordered by TYP, so the first is the definition, which this test does not
      // compare.
      texts.erase(texts.begin());
      EXPECT_EQ(texts, c.expected) << c.what;
    }
  }

  void RefusedEditsChangeNothing() {
    // Makes ITEMS a base class, which is what gets its renaming refused below. It is added before
    // the snapshots are taken, so they include it.
    Add(Id(3), "DERIVED", Definition("DERIVED", {"A"}), "ITEMS");
    // Snapshots of the whole tables, not just of ITEMS, so a refused edit that touched another
    // class is noticed as well.
    const Lines before = Rows("SYS$CLASS", {"ID", "NAME", "BASE", "LABEL", "FLAGS"});
    const Lines texts = Rows("SYS$BINARIES", {"ID", "TYP", "BIN"});
    // Unlike the helper of the refused adds, this starts from an empty list: in an edit, missing
    // attributes keep the class's values, so one entry is enough.
    const auto with = [](const char* name, const Variant& value) {
      const Ref<IParameters> attributes = ParametersFromArray({});
      attributes->Add(name, value, false);
      return attributes;
    };
    const struct {
      const char* what;
      Ref<IParameters> attributes;
      std::string definition;
      const char* message;
    } cases[] = {
        {"FLAGS abc", with("FLAGS", Variant("abc")), Definition("ITEMS", {"X"}), ""},
        {"a new name of a file table", with("NAME", Variant("ITEMS$F")), Definition("ITEMS", {"X"}), "ends in $F"},
        {"a new name of a system table", with("NAME", Variant("sys$grantee")), Definition("ITEMS", {"X"}),
         "system table SYS$GRANTEE"},
        {"a name with a blank", with("NAME", Variant("MY ITEMS")), Definition("ITEMS", {"X"}), "not a valid"},
        {"a definition that does not verify", with("LABEL", Variant("x")), Definition("ITEMS", {"ID"}),
         "Data type for document unique identifier"},
        {"renaming a base class", with("NAME", Variant("WARES")), Definition("WARES", {"X"}), ""},
        {"an unknown base", with("BASE", Variant("NOWHERE")), Definition("ITEMS", {"X"}), ""},
    };
    // The cases share one class and nothing is restored between them. That works because each
    // refusal must leave the state as it was, which the checks at the end of every pass confirm.
    for (const auto& c : cases) {
      const Ref<ITransaction> transaction = H().Root()->AcquireTransaction();
      TStringStream definition(c.definition);
      const std::string error = ErrorOf([&] {
        Root()->DataClassEdit(transaction, kItems, kItems, c.attributes, &definition, nullptr, nullptr, nullptr);
      });
      EXPECT_NE(error, "") << c.what;
      EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
      EXPECT_FALSE(transaction->InTransaction()) << c.what;
      EXPECT_EQ(Rows("SYS$CLASS", {"ID", "NAME", "BASE", "LABEL", "FLAGS"}), before) << c.what;
      EXPECT_EQ(Rows("SYS$BINARIES", {"ID", "TYP", "BIN"}), texts) << c.what;
      EXPECT_EQ(fItems->GetName(), "ITEMS") << c.what;
      EXPECT_EQ(fItems->GetFlags(), kItemsFlags) << c.what;
      EXPECT_EQ(FieldNames(fItems), (Lines{"NAME", "PRICE"})) << c.what;
    }
    // No class was added under Id(9), so the error has to name the ID; there is no name to report.
    EXPECT_EQ(ErrorOf([&] { Edit(Id(9), Attributes("X"), Definition("X", {"A"})); }),
              "Data class " + Id(9) + " does not exist!");
    EXPECT_EQ(ErrorOf([&] {
                Root()->DataClassEdit(H().Root()->AcquireTransaction(), kItems, kItems, Attributes("ITEMS"), nullptr,
                                      nullptr, nullptr, nullptr);
              }),
              "Data class definition is missing!");
  }

  void ADeleteGoesThroughTheKeysAndLeavesTheRegistryAtTheCommit() {
    Add(Id(1), "ORDERS", Definition("ORDERS", {"CODE"}, {{"ITEM", "ITEMS"}}));
    Attach(Id(1), fSystem);
    H().Insert(fSystem, "SYS$LOCAL", {{"ID", Variant(Id(90))}, {"TEXTOBJ", Variant("ORDERS")}});
    // The row that must survive. The deletion below is given the name ITEMS with the ID of ORDERS,
    // so going by the given name would remove this row and leave the other.
    H().Insert(fSystem, "SYS$LOCAL", {{"ID", Variant(Id(91))}, {"TEXTOBJ", Variant("ITEMS")}});

    const Ref<ITransaction> transaction = H().Root()->AcquireTransaction();
    transaction->Start();
    // The name given is another class's: the registry's name decides.
    Root()->DataClassDelete(transaction, Id(1), "ITEMS");
    EXPECT_TRUE(H().Classes().GetByID(Id(1))) << "not before the outermost commit";
    transaction->Commit();
    EXPECT_FALSE(H().Classes().GetByID(Id(1)));
    EXPECT_FALSE(H().Classes().GetByName("ORDERS"));
    EXPECT_EQ(RowsOfClass(Id(1)), Lines{});
    EXPECT_EQ(Rows("SYS$DEPENDENCY", {"FIELD_NAME"}, "CLASS_NAME", "ORDERS"), Lines{});
    EXPECT_EQ(Rows("SYS$CLASS_STORAGE", {"STORAGE"}, "CLS", Id(1)), Lines{});
    EXPECT_EQ(Rows("SYS$LOCAL", {"ID"}), Lines{"ID=" + Id(91)});
    // After 0, the list holds every class that has a definition, so 3 means that only the planted
    // ones are left.
    EXPECT_EQ(Entries(Root()->DataClassGetMetadata(H().Root()->AcquireTransaction(), nullptr, 0)).size(), 3u);

    // An ID nobody knows: nothing to delete, no error.
    EXPECT_NO_THROW(Root()->DataClassDelete(H().Root()->AcquireTransaction(), Id(9), "ITEMS"));
    EXPECT_EQ(Rows("SYS$LOCAL", {"ID"}), Lines{"ID=" + Id(91)});

    // A class that is another's base stays, rows and registry entry alike.
    Add(Id(3), "DERIVED", Definition("DERIVED", {"A"}), "ITEMS");
    // DERIVED has ITEMS as its base, so the deletion fails. Everything checked afterwards, the
    // local text included, must be as before, even if the service had already removed part of it.
    EXPECT_NE(ErrorOf([&] { Root()->DataClassDelete(H().Root()->AcquireTransaction(), kItems, "ITEMS"); }), "");
    EXPECT_EQ(Rows("SYS$CLASS", {"NAME"}, "ID", kItems), Lines{"NAME=ITEMS"});
    EXPECT_EQ(Rows("SYS$BINARIES", {"TYP"}, "ID", kItems), Lines{"TYP=0"});
    EXPECT_EQ(H().Classes().GetByID(kItems).get(), fItems.get());
    EXPECT_EQ(Rows("SYS$LOCAL", {"ID"}), Lines{"ID=" + Id(91)});
  }

  void MetadataIsReplacedWholeOrByScriptAndReadByChangeTime() {
    Add(Id(1), "ORDERS", Definition("ORDERS", {"CODE"}));
    // A saved search keeps a text of its own kind in the same table.
    H().Insert(fSystem, "SYS$DATA", {{"ID", Variant(Id(5))}, {"CLS", Variant("SYS$SEARCH")}});
    H().Insert(fSystem, "SYS$BINARIES", {{"ID", Variant(Id(5))}, {"TYP", Variant(int32_t(10))}, {"BIN", Variant("q")}});
    const std::string items = Definition("ITEMS", {"NAME", "PRICE"});
    const std::string orders = Definition("ORDERS", {"CODE"});
    const auto all = [&](TDateTime after) {
      // Time 0 lies before every change time used here, so it returns all classes; a later time
      // narrows the list.
      return Entries(Root()->DataClassGetMetadata(H().Root()->AcquireTransaction(), nullptr, after));
    };
    const auto entry = [](const std::string& id, const std::string& definition, const std::string& layout,
                          const std::string& script) {
      // Builds the same form as Entries, so an expected line can be written from the texts
      // themselves.
      return id + "|" + std::to_string(definition.size()) + "|" + layout + "|" + script;
    };
    // The order follows the ID texts: kClassID, kDataID, then "17E..." and "C1A...".
    EXPECT_EQ(all(0), (Lines{entry(kClassID, fClassText, "", ""), entry(kDataID, fDataText, "", ""),
                             entry(kItems, items, "", ""), entry(Id(1), orders, "", "")}))
        << "classes only, by ID; a class with only a definition has empty layout and script";

    // An edit moves the change time; new texts alone do not.
    const Ref<FakeServerSession> alice = Session(kAlice, "alice");
    const TDateTime editedAt = 46000.5;
    // Fixes the clock of alice's session only, so the edit made through her service stamps exactly
    // 46000.5 on ORDERS.
    alice->fClock = [editedAt] { return editedAt; };
    TStringStream definition(orders);
    ServiceOf(alice)->DataClassEdit(alice->AcquireTransaction(), Id(1), Id(1), Attributes("ORDERS"), &definition,
                                    nullptr, nullptr, nullptr);
    // This call replaces all three texts, so empty layout and script become rows with an empty
    // BIN, unlike the null streams of an add or edit.
    Root()->DataClassSetMetadata(H().Root()->AcquireTransaction(), fItems, items, "", "");
    EXPECT_EQ(Rows("SYS$BINARIES", {"TYP", "BIN"}, "ID", kItems),
              (Lines{"TYP=0 BIN=" + items, "TYP=1 BIN=", "TYP=2 BIN="}));
    // From 45999.5 on only ORDERS is listed: ITEMS has just got new texts but still has its change
    // time of 40000.5. The next line asks from 46000.5 and gets nothing, so a class changed
    // exactly at the given time is left out.
    EXPECT_EQ(all(editedAt - 1), Lines{entry(Id(1), orders, "", "")});
    EXPECT_EQ(all(editedAt), Lines{});

    // A definition that fails is refused before anything changes.
    EXPECT_NE(ErrorOf([&] {
                // This definition parses but may not declare ID, while the "{" in the next check
                // does not parse at all. Both must fail before the layout "l" or the script "s" is
                // written.
                Root()->DataClassSetMetadata(H().Root()->AcquireTransaction(), fItems, Definition("ITEMS", {"ID"}), "l",
                                             "s");
              }),
              "");
    EXPECT_NE(ErrorOf([&] { Root()->DataClassSetMetadata(H().Root()->AcquireTransaction(), fItems, "{", "l", "s"); }),
              "");
    EXPECT_EQ(Rows("SYS$BINARIES", {"TYP", "BIN"}, "ID", kItems),
              (Lines{"TYP=0 BIN=" + items, "TYP=1 BIN=", "TYP=2 BIN="}));

    // The script alone: nothing without a stream, an empty text from an
    // empty one; the other texts stay.
    Root()->DataClassSetMetadata(H().Root()->AcquireTransaction(), fItems, items, "layout", "script");
    Root()->DataClassSaveScript(H().Root()->AcquireTransaction(), fItems, nullptr);
    EXPECT_EQ(Rows("SYS$BINARIES", {"TYP", "BIN"}, "ID", kItems),
              (Lines{"TYP=0 BIN=" + items, "TYP=1 BIN=layout", "TYP=2 BIN=script"}));
    TStringStream empty("");
    Root()->DataClassSaveScript(H().Root()->AcquireTransaction(), fItems, &empty);
    EXPECT_EQ(Rows("SYS$BINARIES", {"TYP", "BIN"}, "ID", kItems),
              (Lines{"TYP=0 BIN=" + items, "TYP=1 BIN=layout", "TYP=2 BIN="}));

    // Without a class.
    EXPECT_EQ(ErrorOf([&] { Root()->DataClassSetMetadata(H().Root()->AcquireTransaction(), nullptr, items, "", ""); }),
              "Data class  does not exist!");
    EXPECT_EQ(ErrorOf([&] { Root()->DataClassSaveScript(H().Root()->AcquireTransaction(), nullptr, &empty); }),
              "Data class  does not exist!");
  }

  std::unique_ptr<TServiceTestServer> fHarness;
  Ref<IStorage> fSystem, fArchive;
  // The registry's own object for ITEMS, fetched once in Open. Tests read it after each operation
  // to see whether the live class changed or stayed as it was.
  Ref<IDataClass> fItems;
  std::string fDataText, fClassText;
};

// TEST_F makes a class derived from the fixture, so its body can call the protected method of the
// same name; one identifier serves as both test name and method name.
#define KZ_DATA_CLASS_SERVICE_TEST(fixture, name) \
  TEST_F(fixture, name) { name(); }

// The list is kept by hand: a test method added to the class runs on no database until it has a
// line here.
#define KZ_DATA_CLASS_SERVICE_TESTS(fixture)                                                                          \
  KZ_DATA_CLASS_SERVICE_TEST(fixture, StartUpRegistersTheStoredClassesWithTheirStoragesAndLoadsDefinitionsOnFirstUse) \
  KZ_DATA_CLASS_SERVICE_TEST(fixture, SystemTableNamesAreTheTablesOfTheSystemSchema)                                  \
  KZ_DATA_CLASS_SERVICE_TEST(fixture, AnAddWritesTheRecordTextsDependenciesAndRightAndRegistersAtTheCommit)           \
  KZ_DATA_CLASS_SERVICE_TEST(fixture, ARolledBackTransactionLeavesTheRegistryAsItWas)                                 \
  KZ_DATA_CLASS_SERVICE_TEST(fixture, RefusedAddsLeaveNoRowAndNoRegistryEntry)                                        \
  KZ_DATA_CLASS_SERVICE_TEST(fixture, AnEditRenamesTheClassAfterTheCommitAndMovesItsDependencies)                     \
  KZ_DATA_CLASS_SERVICE_TEST(fixture, AnEditVerifiesEachAttachedStorageAgain)                                         \
  KZ_DATA_CLASS_SERVICE_TEST(fixture, AnEditWritesLayoutAndScriptOnlyWhenGiven)                                       \
  KZ_DATA_CLASS_SERVICE_TEST(fixture, RefusedEditsChangeNothing)                                                      \
  KZ_DATA_CLASS_SERVICE_TEST(fixture, ADeleteGoesThroughTheKeysAndLeavesTheRegistryAtTheCommit)                       \
  KZ_DATA_CLASS_SERVICE_TEST(fixture, MetadataIsReplacedWholeOrByScriptAndReadByChangeTime)

}  // namespace kz::testing
