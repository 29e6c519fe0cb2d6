/*
 * Exercises the server-side data class, its registry, and the dependency and storage lists that
 * belong to a class, with a fake server in place of a live session. Tests that need a registry
 * share one fixture: it ties registry and server together, and classes are added either with their
 * definition text or with none, in which case the text comes later from the session's metadata
 * map. Tests plant rows, metadata or a number of failures in the fake before the first read, then
 * compare results and read counters to tell a cached answer from a fresh one. The remaining tests
 * build a class or list on a null owner and need no server.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../Support/FakeServer.h"
#include "Common.ClassDefinition.h"
#include "Common.DateUtils.h"
#include "Common.Security.h"
#include "Common.Streams.h"
#include "Server.DataClass.h"
#include "Server.DataClasses.h"
#include "Server.Storage.h"

namespace kz {
namespace {

using testing::FakeServer;
using testing::NewRecordSet;
using DataType = TDataClassField::DataType;
using Kind = TDataClassField::Kind;
using Relation = TDataClassTypes::DependencyRelation;

// Pads to 32 characters, so IdOf(0) is 31 zeros and "A", and IdOf(9) ends in "J". Distinct values
// of n give distinct ids.
std::string IdOf(int n) { return std::string(31, '0') + static_cast<char>('A' + n); }

// The stored form of a definition with plain text fields.
std::string DefinitionText(const std::string& name, const std::vector<std::string>& fields,
                           const std::string& logClass = {}) {
  TClassDefinition definition;
  definition.SetName(name);
  // The field name also serves as the third argument, and every field is a text of size 40, so a
  // test varies only the names and their order.
  for (const std::string& field : fields)
    definition.GetFields()->Add(field, "", field, Kind::Data, DataType::dtVarString, Variant(), 40);
  // Left at its default, the log class is empty, which the log class test relies on to reach the
  // fallback.
  definition.SetLogClass(logClass);
  return definition.ToString();
}

// Keeps list order, so a comparison with an expected vector checks the order of the fields as well
// as their presence.
std::vector<std::string> NamesOf(const TClassFields& fields) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < fields.Count(); ++i) names.push_back(fields.Get(i)->GetName());
  return names;
}

// A registry over a fake server whose root session answers the metadata
// filed under each class name.
class DataClassTest : public ::testing::Test {
 protected:
  // The registry is built from the server and the server refers back to the registry. Clearing the
  // server's side after each test leaves no ring of references that could keep both alive.
  void TearDown() override { server->fDataClasses = nullptr; }

  // A class whose definition is read from the given text.
  Ref<TDataClass> AddClass(const std::string& name, int32_t flags, const std::vector<std::string>& fields,
                           const std::string& base = {}) {
    // The stream is a local and is gone when this helper returns, so the class must not need it
    // after Add has finished.
    TStringStream stream(DefinitionText(name, fields));
    // The id comes from the current count, which is unique only while classes are added and none
    // removed. With two classes registered, deleting the first would make the next id IdOf(1),
    // which the second still holds.
    const Ref<IDataClass> added = registry->Add(IdOf(registry->Count()), base, name, name, flags, &stream);
    // The registry hands out the interface, while the tests call members of the concrete class.
    // The cast gives an empty reference if the object is of another type.
    return Ref<TDataClass>(dynamic_cast<TDataClass*>(added.get()));
  }
  // A class whose definition loads from the session's metadata.
  Ref<TDataClass> AddStored(const std::string& name, int32_t flags = 0) {
    // With a null stream nothing is parsed here. The definition is looked up by class name in the
    // session's metadata, so a test can plant that text under the same name.
    const Ref<IDataClass> added = registry->Add(IdOf(registry->Count()), "", name, name, flags, nullptr);
    return Ref<TDataClass>(dynamic_cast<TDataClass*>(added.get()));
  }

  // Must stay declared before the registry: members are initialised in declaration order, and the
  // registry's initialiser already uses the server.
  Ref<FakeServer> server = New<FakeServer>();
  Ref<TDataClasses> registry = [this] {
    const Ref<TDataClasses> created = New<TDataClasses>(Ref<IkzServer>(server.get()));
    // Code that reaches the registry through the server has to find the same one the test fills,
    // so it is linked before any class is added.
    server->fDataClasses = Ref<IServerDataClasses>(created.get());
    return created;
  }();
};

TEST(TDataClass, EachFlagAccessorReadsItsOwnBit) {
  const Ref<TDataClass> dataClass = New<TDataClass>(nullptr);
  const struct {
    const char* name;
    // A pointer to member lets one loop call each accessor on the same object, with the name
    // beside it for lookup in the expected set and for the failure text.
    bool (TDataClass::*get)();
  } accessors[] = {
      {"HasFiles", &TDataClass::HasFiles},
      {"IsDocumentClass", &TDataClass::IsDocumentClass},
      {"HasSecurity", &TDataClass::HasSecurity},
      {"HasRecordIntegrity", &TDataClass::HasRecordIntegrity},
      {"HasFileIntegrity", &TDataClass::HasFileIntegrity},
      {"IsMemoryClass", &TDataClass::IsMemoryClass},
      {"IsCustomClass", &TDataClass::IsCustomClass},
      {"IsLoggingChanges", &TDataClass::IsLoggingChanges},
      {"IsMonitoredUserAccess", &TDataClass::IsMonitoredUserAccess},
      {"DontCheckSQL", &TDataClass::DontCheckSQL},
      {"HasDetails", &TDataClass::HasDetails},
      {"IsFilesCompressed", &TDataClass::IsFilesCompressed},
      {"IsFilesEncrypted", &TDataClass::IsFilesEncrypted},
  };
  // Each case lists the accessors that must answer true, and the loop requires false from the
  // others in the table. One bit can drive two accessors: 0x200 sets both HasFiles and
  // IsDocumentClass. In the last case, 0x100 and 0x100000 are set and none of the accessors may
  // react.
  const struct {
    int32_t flags;
    std::vector<std::string> set;
  } cases[] = {
      {0x200, {"HasFiles", "IsDocumentClass"}},
      {0x82800, {"HasRecordIntegrity", "IsCustomClass", "IsLoggingChanges"}},
      {0x1000 | 0x200000, {"IsMonitoredUserAccess", "DontCheckSQL"}},
      {0x100 | 0x100000, {}},
  };
  for (const auto& c : cases) {
    // The same object is reused, so each case also shows that the bits of the previous one are
    // replaced and not merged.
    dataClass->SetFlags(c.flags);
    EXPECT_EQ(dataClass->GetFlags(), c.flags) << "other bits are carried unchanged";
    for (const auto& accessor : accessors) {
      const bool want = std::find(c.set.begin(), c.set.end(), accessor.name) != c.set.end();
      EXPECT_EQ((dataClass.get()->*accessor.get)(), want) << std::hex << c.flags << " " << accessor.name;
    }
  }
}

// The comparison is case sensitive and anchored at the start, and the dollar sign is part of the
// prefix: "LOG" and "MYLOG$X" fail, while the bare "SYS$" passes.
TEST(TDataClass, IsSystemClassTakesExactlyTheTwoPrefixes) {
  const Ref<TDataClass> dataClass = New<TDataClass>(nullptr);
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"SYS$CLASS", true}, {"LOG$DEFAULT", true}, {"sys$class", false},
      {"LOG", false},      {"MYLOG$X", false},    {"SYS$", true},
  };
  for (const auto& c : cases) {
    dataClass->SetName(c.name);
    EXPECT_EQ(dataClass->IsSystemClass(), c.want) << c.name;
  }
}

TEST(TDataClass, ClientOnlyOperationsRefuseWithTheirMessages) {
  const Ref<TDataClass> dataClass = New<TDataClass>(nullptr);
  const Ref<TDataClassStorages> storages = New<TDataClassStorages>(nullptr);
  const Ref<TDataClassDependencies> dependencies = New<TDataClassDependencies>(Ref<IDataClass>(dataClass.get()));
  // The dependency is kept so that the last case can call a refusing member on a real list entry
  // and not on the list.
  const Ref<IDataClassDependency> dependency =
      dependencies->Add("B", "F", "ID", TDataClassTypes::DependencyType::LookupDependency);
  TDataClass& c = *dataClass;
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { c.GetJSName(); }, "DataClass.JSName not implemented on the server side"},
      {[&] { c.GetDescription(); }, "DataClass.Description not implemented on the server side"},
      {[&] { c.GetCategory(); }, "DataClass.Category not implemented on the server side"},
      {[&] { c.GetIconName(); }, "TDataClass.IconName cannot be used on the server side."},
      {[&] { c.GetIcon(); }, "TDataClass.Icon cannot be used on the server side."},
      {[&] { c.GetAttributesLayoutCode(); }, "DataClass.AttributesLayoutCode not implemented on the server side"},
      {[&] { c.GetScript(); }, "DataClass.Script not implemented on the server side"},
      {[&] { c.CheckRightSilent("r", false); }, "DataClass.CheckRight cannot be used on the server side"},
      {[&] { c.CheckRight("r", true); }, "DataClass.CheckRight cannot be used on the server side"},
      {[&] { c.CheckAnyRight({"r"}, true); }, "DataClass.CheckRight cannot be used on the server side"},
      {[&] { storages->Add(); },
       "To add a storage to Data Class Working Storages, use function Add(const AStorage: IStorage)"},
      {[&] { dynamic_cast<TDataClassDependency&>(*dependency).GetRefDataClassObject(); },
       "DataClassDependency.RefDataClass is available on the clinet side only.Self On the server side use "
       "RefDataClassName."},
  };
  for (const auto& k : cases) {
    // Handlers are tried in order, so the one for EBaseError has to stand before the general one.
    // Otherwise an error of that type with the right text would pass as a plain exception.
    try {
      k.call();
      ADD_FAILURE() << "no refusal: " << k.message;
    } catch (const EBaseError& e) {
      ADD_FAILURE() << "a plain exception is expected: " << e.what();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
  }
  // These four stay out of the table because they return a value on the server instead of
  // throwing.
  EXPECT_EQ(c.EditorApp() + c.EffectiveEditorApp() + c.SearchApp() + c.EffectiveSearchApp(), "");
}

TEST_F(DataClassTest, NormalizedFieldsAddTheSystemFieldsOfDocumentsAndAccessMonitoring) {
  constexpr int32_t document = 0x200, monitored = 0x1000;
  const std::vector<std::string> versions = {"VER", "VERC", "VERD", "WVER", "WVERC", "WVERD", "MAJOR", "MINOR"};
  const std::vector<std::string> access = {"ACSUSR", "ACSDAT", "ACSSTAT"};
  // The first list is taken by value, so it can be extended and returned without changing the
  // caller's vector. That lets the expected lists below be nested.
  const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // Bases are added before the classes that name them, so each base can be found when the derived
  // class is registered.
  AddClass("ROOT", 0, {"ID"});
  AddClass("DOC", document | monitored, {"TITLE"}, "ROOT");
  AddClass("SUBDOC", document | monitored, {"PAGES"}, "DOC");
  AddClass("PLAINSUB", 0, {"NOTE"}, "DOC");
  // One own field called "ver" is enough to keep out all eight version fields, although the
  // document flag is set. The match ignores case.
  AddClass("OWNVER", document, {"ver", "X"});
  const struct {
    const char* name;
    std::vector<std::string> want;
    const char* versionSource;
    const char* accessSource;
  } cases[] = {
      {"ROOT", {"ID"}, nullptr, nullptr},
      {"DOC", join(join({"ID", "TITLE"}, versions), access), "DOC", "ROOT$A"},
      {"SUBDOC", join(join(join({"ID", "TITLE"}, versions), access), {"PAGES"}), "DOC", "ROOT$A"},
      {"PLAINSUB", join(join(join({"ID", "TITLE"}, versions), access), {"NOTE"}), "DOC", "ROOT$A"},
      {"OWNVER", {"ver", "X"}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const Ref<IDataClass> dataClass = registry->GetByName(c.name);
    const TClassFields& fields = *dataClass->GetNormalizedFields();
    EXPECT_EQ(NamesOf(fields), c.want) << c.name;
    // The list names the class that was asked, even where most of its fields come from a base.
    EXPECT_EQ(fields.GetDataClass(), c.name);
    if (c.versionSource) {
      // Version fields report the class that introduced them, so SUBDOC still answers DOC.
      EXPECT_EQ(fields.ByName("MAJOR")->GetSource(), c.versionSource) << c.name;
    }
    if (c.accessSource) {
      // Access fields report the root class name followed by "$A", not the class that carries the
      // monitoring flag: DOC has the flag, but the source is ROOT$A.
      EXPECT_EQ(fields.ByName("ACSSTAT")->GetSource(), c.accessSource) << c.name;
    }
  }

  // The reference returned by GetByName ends with this statement. The list stays valid because the
  // registry holds the class and the class caches the list, so nothing may edit DOC while these
  // references are in use.
  const TClassFields& doc = *registry->GetByName("DOC")->GetNormalizedFields();
  const TClassField& creator = *doc.ByName("VERC");
  EXPECT_EQ(creator.GetJavaScriptName(), "versionCreator");
  EXPECT_EQ(creator.GetLabel(), "Version Creator Id");
  EXPECT_EQ(creator.GetDataType(), DataType::dtFixString);
  EXPECT_EQ(creator.GetSize(), 32);
  EXPECT_FALSE(creator.IsMust());
  EXPECT_EQ(creator.GetVisibility(), "[search]");
  EXPECT_EQ(doc.ByName("WVERD")->GetVisibility(), "[]");
  EXPECT_TRUE(doc.ByName("WVERD")->IsMust());
  const TClassField& status = *doc.ByName("ACSSTAT");
  EXPECT_EQ(status.GetKind(), Kind::Calculated);
  EXPECT_EQ(status.GetDescription(), "Access Status");
  // The status starts from a real zero, while the user field below starts from a variant with no
  // value; the two must not be confused.
  EXPECT_EQ(status.GetDefaultValue().AsInteger(), 0);
  EXPECT_TRUE(doc.ByName("ACSUSR")->GetDefaultValue().IsEmpty());
}

TEST_F(DataClassTest, NormalizedFieldsAreCachedUntilResetAndSurviveTheReset) {
  const Ref<TDataClass> dataClass = AddClass("ORDERS", 0, {"A"});
  TClassFields* first = dataClass->GetNormalizedFields();
  EXPECT_EQ(dataClass->GetNormalizedFields(), first) << "built once";
  // This counted reference is taken before the edit, because the raw pointer alone does not keep
  // the list alive once the class lets go of it.
  const Ref<TClassFields> shared = dataClass->GetNormalizedFieldsShared();

  TStringStream changed(DefinitionText("ORDERS", {"A", "B"}));
  // Editing with a new definition must discard the normalized list, otherwise the next call would
  // still return the single field A.
  registry->Edit(dataClass->GetID(), "", "ORDERS", "Orders", 0, &changed);
  EXPECT_EQ(NamesOf(*dataClass->GetNormalizedFields()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(NamesOf(*first), (std::vector<std::string>{"A"})) << "an old list stays readable";
  EXPECT_EQ(shared.get(), first);
}

TEST_F(DataClassTest, AClassWithoutStoredMetadataCannotBeNormalizedAndTriesAgain) {
  const Ref<TDataClass> dataClass = AddStored("NOMETA");
  // A missing text is not an error at load time. The definition simply has no name, and it is
  // normalizing that insists on one.
  EXPECT_EQ(dataClass->GetFields()->Count(), 0) << "no metadata: an empty definition";
  try {
    dataClass->GetNormalizedFields();
    ADD_FAILURE() << "an unnamed definition cannot be normalized";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TClassDefinition.NormalizeFields() must be called with specified Data Class Name!");
  }
  // A second call must fail in the same way. If the first had stored a half-built list, this one
  // would return it without complaint.
  EXPECT_THROW(dataClass->GetNormalizedFields(), Exception) << "nothing was cached";
}

TEST_F(DataClassTest, DefinitionLoadsOnceAndAFailedLoadIsRetried) {
  server->fSession->fMetadata["ORDERS"] = DefinitionText("ORDERS", {"A", "B"});
  // Makes just the first metadata read fail; the planted text is served from the second read on.
  server->fSession->fMetadataFailures = 1;
  const Ref<TDataClass> dataClass = AddStored("ORDERS");

  EXPECT_THROW(dataClass->GetDefinition(), EServerError);
  TClassDefinition* definition = dataClass->GetDefinition();
  EXPECT_EQ(definition->GetName(), "ORDERS") << "the second call loads";
  EXPECT_EQ(dataClass->GetFields()->Count(), 2);
  EXPECT_EQ(dataClass->GetDefinition(), definition);
  // The counter includes failed reads. GetFields and the last GetDefinition add nothing to it, as
  // both work from the loaded definition.
  EXPECT_EQ(server->fSession->fMetadataReads, 2) << "one failed read, one good read, then the cache";
}

TEST_F(DataClassTest, DependencyListsLoadOncePerSideAndAFailedLoadIsRetried) {
  auto& service = *server->fSession->fDataClassService;
  const auto rows = [](const std::string& refClass, const std::string& refField) {
    // Only the referenced class and field vary. The type cell 0x101 has a bit set above the low
    // byte, so a reader that did not mask it would see 257 and not 1.
    return NewRecordSet({"REF_CLASS_NAME", "FIELD_NAME", "REF_FIELD_NAME", "REF_TYPE"},
                        {{Variant(refClass), Variant("F"), Variant(refField), Variant(int32_t(0x101))}});
  };
  service.fDependencies[{"ORDERS", Relation::IDependOnClasses}] = rows("CUSTOMERS", "ID");
  service.fDependencies[{"ORDERS", Relation::ClassesDependOnMe}] = rows("LINES", "ORDER");
  // The single failure is used up by whichever side is read first, here the classes that ORDERS
  // depends on.
  service.fDependencyFailures = 1;
  const Ref<TDataClass> dataClass = AddClass("ORDERS", 0, {"A"});

  EXPECT_THROW(dataClass->GetIDependOnClasses(), EServerError);
  const Ref<IDataClassDependencies> mine = dataClass->GetIDependOnClasses();
  ASSERT_EQ(mine->Count(), 1);
  // A dependency's name is built from the referenced class and field joined by a hyphen, not from
  // the source field "F".
  EXPECT_EQ(mine->Get(0)->GetName(), "CUSTOMERS-ID");
  EXPECT_EQ(mine->Get(0)->GetSrcDataClass(), "ORDERS");
  EXPECT_EQ(mine->Get(0)->Type(), TDataClassTypes::DependencyType::MasterDetailDependency) << "the low byte";
  EXPECT_TRUE(SameObject(dataClass->GetIDependOnClasses(), mine));
  const Ref<IDataClassDependencies> theirs = dataClass->GetClassesDependOnMe();
  EXPECT_EQ(theirs->Get(0)->GetName(), "LINES-ORDER");
  // Repeated only for the counter below: if this call read again, the total would be 4.
  dataClass->GetClassesDependOnMe();
  EXPECT_EQ(service.fDependencyReads, 3) << "a failed and a good read of one side, one read of the other";
}

TEST(TDataClassDependencies, NamesIgnoreCaseAndInitReplacesTheList) {
  const Ref<TDataClass> owner = New<TDataClass>(nullptr);
  owner->SetName("A");
  const Ref<TDataClassDependencies> list = New<TDataClassDependencies>(Ref<IDataClass>(owner.get()));
  list->Add("B", "BREF", "ID", TDataClassTypes::DependencyType::LookupDependency);
  list->Add("B", "BREF", "ID", TDataClassTypes::DependencyType::LookupDependency);
  list->Add("C", "CREF", "ID", TDataClassTypes::DependencyType::LookupDependency);
  ASSERT_EQ(list->Count(), 3) << "equal dependencies are kept";
  EXPECT_EQ(list->GetByName("b-id")->GetSrcField(), "BREF");
  // The whole name has to match; a name that merely begins with an existing one finds nothing.
  EXPECT_FALSE(list->GetByName("B-IDX"));
  // Removes every entry with that name, not just the first, so the count drops from 3 to 1.
  // Deleting from a storage list differs and takes out one entry per call.
  list->DeleteByName("B-id");
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->Get(0)->GetName(), "C-ID");

  const std::vector<std::string> columns = {"REF_CLASS_NAME", "FIELD_NAME", "REF_FIELD_NAME", "REF_TYPE"};
  list->Init(NewRecordSet(columns, {{Variant("D"), Variant("DREF"), Variant("ID"), Variant(int32_t(3))}}));
  ASSERT_EQ(list->Count(), 1) << "the second set replaces the first";
  EXPECT_EQ(list->Get(0)->GetName(), "D-ID");
  EXPECT_EQ(list->Get(0)->Type(), TDataClassTypes::DependencyType::DerivedClassDependency);
  // A record set without rows is a valid answer and clears the list; the old entries must not
  // linger.
  list->Init(NewRecordSet(columns, {}));
  EXPECT_EQ(list->Count(), 0);
}

// A zero date, the null date and an array all count as having no value, so callers get no
// formatted date or element text from them.
TEST(ClassRowText, CellsWithoutValueReadAsEmptyText) {
  const struct {
    Variant cell;
    const char* want;
  } cases[] = {
      {Variant(), ""},
      {Variant::Null(), ""},
      {Variant(""), ""},
      {Variant::FromDateTime(0), ""},
      {Variant::FromDateTime(NullDate), ""},
      {Variant::ArrayOf({Variant(1)}), ""},
      {Variant("SYS$DATA"), "SYS$DATA"},
      {Variant(int32_t(42)), "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassRowText(c.cell), c.want) << c.want;
}

Ref<IStorage> NamedStorage(const std::string& name, const std::string& type = "W") {
  // The temporary reference from New lives until the end of the full expression, so the object is
  // already held by the returned reference when the temporary lets go.
  return Ref<IStorage>(New<testing::FakeStorage>(name, type).get());
}

TEST(TDataClassStorages, LookupsCompareExactlyAndKeepListOrder) {
  const Ref<TDataClassStorages> list = New<TDataClassStorages>(nullptr);
  const Ref<IStorage> main = NamedStorage("Main"), archive = NamedStorage("Old", "A");
  list->Append(main);
  list->Append(archive);
  list->Append(main);
  EXPECT_EQ(list->Count(), 3) << "a storage already listed is appended again";
  EXPECT_TRUE(SameObject(list->GetByName("Main"), main));
  EXPECT_FALSE(list->GetByName("main")) << "names compare exactly";

  const Ref<IStorages> working = list->GetByType("W");
  // Both entries of the same storage count, since filtering by type does not remove duplicates.
  EXPECT_EQ(working->Count(), 2);
  const Ref<IStorages> none = list->GetByType("X");
  ASSERT_TRUE(none) << "a new empty list, not an empty reference";
  EXPECT_EQ(none->Count(), 0);

  // The list was main, archive, main. Removing the first match leaves archive, main, so the
  // storage is still listed after one delete.
  list->Delete(main);
  ASSERT_EQ(list->Count(), 2) << "only the first entry goes";
  EXPECT_TRUE(SameObject(list->Get(0), archive));
  EXPECT_TRUE(SameObject(list->Get(1), main));
}

TEST_F(DataClassTest, StorageLookupsSearchWorkingThenArchiveStorages) {
  const Ref<TDataClass> dataClass = AddClass("ORDERS", 0, {"A"});
  const Ref<IStorage> a = NamedStorage("A"), b = NamedStorage("B", "A");
  // An empty result must not be remembered, or the later call would miss the storage appended in
  // the meantime.
  EXPECT_FALSE(dataClass->GetPrimaryStorage()) << "no working storage yet";
  dataClass->GetWorkingStorages()->Append(a);
  dataClass->GetArchiveStorages()->Append(b);

  // The result follows the order of the requested names, not that of the lists: B comes first
  // although it is an archive storage and working storages are searched first.
  const Ref<IStorages> found = dataClass->GetStoragesByNames({"B", "X", "A", "B"});
  ASSERT_EQ(found->Count(), 3) << "unknown names skipped, duplicates kept";
  EXPECT_TRUE(SameObject(found->Get(0), b));
  EXPECT_TRUE(SameObject(found->Get(1), a));
  EXPECT_TRUE(SameObject(found->Get(2), b));
  EXPECT_TRUE(SameObject(dataClass->GetStorageByName("B"), b));
  EXPECT_FALSE(dataClass->GetStorageByName("b"));

  EXPECT_TRUE(SameObject(dataClass->GetPrimaryStorage(), a)) << "the first working storage once there is one";
  dataClass->GetWorkingStorages()->Delete(a);
  // Gives the class another working storage, so a lookup that ran again would return C and the
  // check below would fail.
  dataClass->GetWorkingStorages()->Append(NamedStorage("C"));
  EXPECT_TRUE(SameObject(dataClass->GetPrimaryStorage(), a)) << "kept for the life of the class";
}

TEST_F(DataClassTest, LogClassFallsBackToTheDefaultAndLooksAgainWhileMissing) {
  server->fSession->fMetadata["ORDERS"] = DefinitionText("ORDERS", {"A"});
  server->fSession->fMetadata["INVOICES"] = DefinitionText("INVOICES", {"A"}, "LOG$INVOICES");
  const Ref<TDataClass> orders = AddStored("ORDERS");
  const Ref<TDataClass> invoices = AddStored("INVOICES");

  // Only a found log class is remembered. This empty answer leaves the question open, so the next
  // call can pick up a default registered later.
  EXPECT_FALSE(orders->GetLogClass()) << "neither class exists";
  const Ref<TDataClass> fallback = AddStored("LOG$DEFAULT");
  EXPECT_TRUE(SameObject(orders->GetLogClass(), fallback)) << "asked again";
  // INVOICES names LOG$INVOICES, which is not registered yet, so it settles for the default. That
  // answer is then kept even after the named class appears.
  EXPECT_TRUE(SameObject(invoices->GetLogClass(), fallback)) << "the named log class is missing";
  const Ref<TDataClass> named = AddStored("log$invoices");
  EXPECT_TRUE(SameObject(invoices->GetLogClass(), fallback)) << "found once, kept";
  // A second class object under the same name has no remembered log class, so its first lookup
  // shows what the registry finds now.
  const Ref<TDataClass> late = AddStored("INVOICES");
  EXPECT_TRUE(SameObject(late->GetLogClass(), named)) << "names compare ignoring case";
}

TEST_F(DataClassTest, AvailableRightsPreferTheDefinitionsOwnCatalogue) {
  TClassDefinition own;
  own.SetName("OWN");
  own.GetRights()->Add("Full rights", "Full", "r,w");
  server->fSession->fMetadata["OWN"] = own.ToString();
  server->fSession->fMetadata["PLAIN"] = DefinitionText("PLAIN", {"A"});
  const Ref<TDataClass> withOwn = AddStored("OWN");
  const Ref<TDataClass> plain = AddStored("PLAIN");

  const Ref<TRightInfos> ownRights = withOwn->AvailableRights();
  // The catalogue is the definition's own object and not a copy, so a change to one is seen
  // through the other.
  EXPECT_TRUE(SameObject(ownRights, withOwn->GetDefinition()->GetRights()));
  const Ref<TRightInfos> defaults = plain->AvailableRights();
  EXPECT_GT(defaults->Count(), 0);
  EXPECT_TRUE(SameObject(plain->AvailableRights(), defaults)) << "cached";
  plain->ResetAvailableRights();
  // The old catalogue is still held here, so a new one cannot take over its address and the
  // identity check means what it says.
  EXPECT_FALSE(SameObject(plain->AvailableRights(), defaults)) << "built again after a reset";
  EXPECT_GT(defaults->Count(), 0) << "a caller's catalogue outlives the reset";
}

TEST_F(DataClassTest, LookupFieldsPointAtTheirRegisteredClasses) {
  TClassDefinition definition;
  definition.SetName("ORDERS");
  TClassField* customer =
      definition.GetFields()->Add("CUSTOMER", "", "Customer", Kind::LookUp, DataType::dtFixString, Variant(), 32);
  // Written in lower case while the class is registered as CUSTOMERS, so the lookup must ignore
  // case to find it.
  customer->GetLookUp()->SetDataClass("customers");
  TClassField* nested = customer->GetLookUp()->GetFields()->Add("COUNTRY", "", "Country", Kind::LookUp,
                                                                DataType::dtFixString, Variant(), 32);
  nested->GetLookUp()->SetDataClass("COUNTRIES");
  TClassField* unknown =
      definition.GetFields()->Add("OTHER", "", "Other", Kind::LookUp, DataType::dtFixString, Variant(), 32);
  unknown->GetLookUp()->SetDataClass("NOWHERE");
  const Ref<TDataClass> customers = AddClass("CUSTOMERS", 0, {"NAME"});
  const Ref<TDataClass> countries = AddClass("COUNTRIES", 0, {"NAME"});
  TStringStream stream(definition.ToString());
  // The two classes above took IdOf(0) and IdOf(1), so a fixed index of 9 cannot collide with
  // them.
  const Ref<IDataClass> orders = registry->Add(IdOf(9), "", "ORDERS", "Orders", 0, &stream);

  TClassFields& fields = *orders->GetFields();
  TClassFieldLookupDefinition& lookup = *fields.ByName("CUSTOMER")->GetLookUp();
  EXPECT_TRUE(SameObject(lookup.GetDataClassObject(), customers));
  EXPECT_TRUE(SameObject(lookup.GetFields()->ByName("COUNTRY")->GetLookUp()->GetDataClassObject(), countries))
      << "depth first into the lookup's own fields";
  // An unknown class name leaves the reference empty and raises nothing, so users of a lookup must
  // check it before following it.
  EXPECT_FALSE(fields.ByName("OTHER")->GetLookUp()->GetDataClassObject());
}

TEST_F(DataClassTest, ABaseClassCycleRaisesInsteadOfLooping) {
  const Ref<TDataClass> a = AddClass("A", 0x200, {"X"}, "B");
  const Ref<TDataClass> b = AddClass("B", 0, {"Y"}, "A");
  ASSERT_TRUE(SameObject(b->GetBaseClass(), a));
  // A was added before B existed, so its base is named again now that B is registered. This closes
  // the ring A, B, A, and the null stream supplies no new definition.
  registry->Edit(a->GetID(), "B", "A", "A", 0x200, nullptr);
  ASSERT_TRUE(SameObject(a->GetBaseClass(), b));

  EXPECT_THROW(a->GetRootClass(), EServerError);
  EXPECT_THROW(b->GetNormalizedFields(), EServerError);
  const Ref<TDataClass> self = AddClass("SELF", 0, {"Z"}, "SELF");
  // The same two steps as above: a class can be bound to itself only once it is registered.
  registry->Edit(self->GetID(), "SELF", "SELF", "SELF", 0, nullptr);
  EXPECT_THROW(self->GetRootClass(), EServerError) << "its own base";
}

TEST_F(DataClassTest, AWeakBaseClassReferenceEmptiesWhenTheBaseIsRemoved) {
  Ref<TDataClass> base = AddClass("BASE", 0, {"X"});
  const Ref<TDataClass> derived = AddClass("DERIVED", 0, {"Y"}, "BASE");
  EXPECT_TRUE(SameObject(derived->GetRootClass(), base));
  // Copied before the test gives up its reference, as the id is still needed for the delete.
  const std::string id = base->GetID();
  // The test's own reference would keep the base alive after the delete, and the weak reference in
  // DERIVED would then never become empty.
  base = nullptr;

  registry->Delete(id);
  EXPECT_FALSE(derived->GetBaseClass()) << "the registry held the last counted reference";
  EXPECT_EQ(derived->GetBaseClassName(), "BASE");
  // With the base gone the walk up the chain stops at once, so the class is its own root, although
  // the base name is still stored as text.
  EXPECT_TRUE(SameObject(derived->GetRootClass(), derived));
  // DERIVED was added second and moves up to index 0, so an index must not be kept across a
  // delete.
  EXPECT_EQ(derived->GetIndex(), 0) << "renumbered";
}

}  // namespace
}  // namespace kz
