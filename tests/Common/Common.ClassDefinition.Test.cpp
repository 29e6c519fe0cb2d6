/*
 * Puts class definitions, and the records and lists that carry them, through their text forms and
 * checks that nothing is lost or wrongly rewritten on the way. FillOrders builds the definition
 * most round trips share; it is written as XML, read into a second object, and compared both as
 * text and through the getters. The other thread is naming: a new class name is carried into the
 * names of the indices already in the list, but not while the definition or its owner is loading.
 * Tests on renaming therefore depend on the order of calls: name first, then index, then the new
 * name. The last test does the same round trip for a list that travels as JSON.
 */
#include "Common.ClassDefinition.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../Support/TestFolder.h"
#include "Common.Security.h"

namespace kz {
namespace {

using DataType = TDataClassField::DataType;
using Kind = TDataClassField::Kind;
using DependencyType = TDataClassTypes::DependencyType;
using enum TConditionOperator;

// Adds a lookup field with one display field, "Name" of size 80. The returned pointer refers to
// the field inside the list, so callers go on configuring it but do not delete it. GetLookUp can
// be used at once because the field is added with the LookUp kind, which brings its lookup
// definition along.
TClassField* AddLookup(TClassFields& fields, const char* name, const char* dataClass, const char* type) {
  TClassField* field = fields.Add(name, "", name, Kind::LookUp, DataType::dtFixString, Variant(), 32);
  // The class has to come before the key: outside loading, a changed lookup class clears the key
  // field, so the reverse order would leave the key empty.
  field->GetLookUp()->SetDataClass(dataClass);
  field->GetLookUp()->SetKeyField("ID");
  field->GetLookUp()->SetType(type);
  field->GetLookUp()->GetFields()->Add("Name", "name", "Name", Kind::Data, DataType::dtVarString, Variant(), 80);
  return field;
}

// Takes the indexed fields as one comma-separated text and returns the entry that lives in the
// definition's list, so a caller can chain further settings such as SetUnique.
TClassIndex* AddIndex(TClassDefinition& definition, const char* name, const char* fields) {
  TClassIndex* index = definition.GetIndices()->Add();
  index->SetName(name);
  index->SetFieldsText(fields);
  return index;
}

// An order class with every part a definition carries.
void FillOrders(TClassDefinition& d) {
  d.SetName("ORDERS");
  d.SetCategory("Sales");
  d.SetJavaScriptName("orders");
  d.SetAccessMonitoringPeriod(30);
  d.SetEditorApp("OrderEditor");
  d.SetSearchApp("OrderSearch");
  d.SetLogClass("ORDERS_LOG");
  TClassFields& fields = *d.GetFields();
  // The trailing arguments are size 32, scale 0 and the mandatory flag. In the Total field below,
  // 12, 2, false, true mean size 12, scale 2, not mandatory, unique.
  TClassField* id = fields.Add("ID", "id", "ID", Kind::Data, DataType::dtFixString, Variant(), 32, 0, true);
  id->SetVisibility("[search,result]");
  // 0.5 has an exact binary form, so the default can be compared with plain equality after its
  // trip through text.
  fields.Add("Total", "total", "Total", Kind::Data, DataType::dtNumeric, Variant(0.5), 12, 2, false, true);
  TClassField* customer = AddLookup(fields, "Customer", "CUSTOMERS", "search");
  TClassFieldLookupDefinition& lookup = *customer->GetLookUp();
  // These settings follow AddLookup because it assigns the lookup class, and a class change would
  // reset the sort field, sort order, condition and additional properties.
  lookup.SetSortField("Name");
  lookup.SetSortOrder("desc");
  // A lookup is by reference unless told otherwise, so false is the value that shows whether the
  // key is really written and read. SetFixed(false) below does the same for static lookups.
  lookup.SetByReference(false);
  lookup.GetCondition()->Where("Name", coStartsWith, Variant("A"));
  lookup.GetAdditionalProps()->Add("width", Variant(120), "Width");
  TClassField* state = fields.Add("State", "state", "State", Kind::StaticLookUp, DataType::dtInteger);
  state->GetStaticLookUp()->SetFixed(false);
  // Gives two items, 1 with "Open" and "imgOpen", 2 with "Closed" and "imgClosed", so a reader
  // that mixed up items or their keys would be noticed.
  for (const auto& [value, label] : {std::pair{1, "Open"}, std::pair{2, "Closed"}}) {
    TClassFieldStaticLookupItem* item = state->GetStaticLookUp()->GetValues()->Add();
    item->SetValue(Variant(value));
    item->SetLabel(label);
    item->SetImage(std::string("img") + label);
  }
  // CDAT is not among the fields added above; the index keeps its field list as text and does not
  // need the names to exist in the definition.
  AddIndex(d, "IX_ORDERS_DATE", "CDAT,Total")->SetUnique(true);
  d.GetSQL()->SetSelect("select * from ORDERS_VIEW");
  // Insert and delete hold lists of statements, while select is a single text. Update is left
  // unset on purpose of coverage: the round trip also has to bring back an empty list.
  d.GetSQL()->SetInsert({"insert into A values (:ID)", "insert into B values (:ID)"});
  d.GetSQL()->SetDelete({"delete from A where ID = :ID"});
  d.GetRights()->Add("Full rights", "Full", "c,w");
  d.GetRights()->Add("Create Orders", "c");
  d.GetRightsAdditional()->Add("Approve orders", "ap");
}

// Equal text alone would not prove the round trip, since a part the writer skips is missing from
// both texts. The getters after the comparison close that gap, part by part.
TEST(TClassDefinition, XmlRoundTripKeepsEveryPart) {
  TClassDefinition source;
  FillOrders(source);
  const std::string xml = source.ToString();

  TClassDefinition read;
  read.FromString(xml);
  EXPECT_EQ(read.ToString(), xml) << "writing what was read gives the same text";

  EXPECT_EQ(read.GetName(), "ORDERS");
  EXPECT_EQ(read.GetCategory(), "Sales");
  EXPECT_EQ(read.GetJavaScriptName(), "orders");
  EXPECT_EQ(read.GetAccessMonitoringPeriod(), 30);
  EXPECT_EQ(read.GetEditorApp(), "OrderEditor");
  EXPECT_EQ(read.GetSearchApp(), "OrderSearch");
  EXPECT_EQ(read.GetLogClass(), "ORDERS_LOG");

  TClassFields& fields = *read.GetFields();
  // A fatal check, because the lines below index the list up to 3; the same holds for the other
  // ASSERT lines that precede an access by position.
  ASSERT_EQ(fields.Count(), 4) << xml;
  // The field list takes its class name from the definition's name, so this shows that reading the
  // name also reached the list.
  EXPECT_EQ(fields.GetDataClass(), "ORDERS");
  EXPECT_TRUE(fields[0]->IsMust());
  EXPECT_EQ(fields[0]->GetVisibility(), "[search,result]");
  EXPECT_EQ(fields[1]->GetSize(), 12);
  EXPECT_EQ(fields[1]->GetScale(), 2);
  EXPECT_TRUE(fields[1]->IsUnique());
  EXPECT_EQ(fields[1]->GetDefaultValue().AsDouble(), 0.5);

  ASSERT_TRUE(fields[2]->IsLookup());
  const TClassFieldLookupDefinition& lookup = *fields[2]->GetLookUp();
  EXPECT_EQ(lookup.GetDataClass(), "CUSTOMERS");
  EXPECT_EQ(lookup.GetKeyField(), "ID");
  EXPECT_EQ(lookup.GetSortField(), "Name");
  EXPECT_EQ(lookup.GetSortOrder(), "desc");
  EXPECT_FALSE(lookup.GetByReference());
  ASSERT_EQ(lookup.GetFields()->Count(), 1);
  EXPECT_EQ(lookup.GetFields()->Get(0)->GetSize(), 80);
  ASSERT_EQ(lookup.GetCondition()->Count(), 1);
  EXPECT_EQ(lookup.GetCondition()->Get(0)->GetFieldName(), "Name");
  EXPECT_EQ(lookup.GetCondition()->Get(0)->GetOperator(), coStartsWith);
  EXPECT_EQ(VarToStr(lookup.GetCondition()->Get(0)->Value()), "A");
  ASSERT_EQ(lookup.GetAdditionalProps()->Count(), 1);
  EXPECT_EQ(lookup.GetAdditionalProps()->Get(0)->GetLabel(), "Width");
  EXPECT_EQ(lookup.GetAdditionalProps()->Get(0)->GetValue().AsInteger(), 120);

  ASSERT_TRUE(fields[3]->IsStaticLookup());
  const TClassFieldStaticLookupDefinition& state = *fields[3]->GetStaticLookUp();
  EXPECT_FALSE(state.GetFixed());
  ASSERT_EQ(state.GetValues()->Count(), 2);
  // The label is found by value, so 2 leads to the second item. The second argument is the
  // fallback, and an empty one makes a missed match visible.
  EXPECT_EQ(state.ValueLabel(Variant(2), ""), "Closed");
  EXPECT_EQ(state.GetValues()->Get(1)->GetImage(), "imgClosed");

  ASSERT_EQ(read.GetIndices()->Count(), 1);
  const TClassIndex& index = *read.GetIndices()->Get(0);
  EXPECT_EQ(index.GetName(), "IX_ORDERS_DATE");
  EXPECT_EQ(index.GetFieldsText(), "CDAT,Total");
  EXPECT_TRUE(index.IsUnique());

  const TClassDefinitionSQLs& sql = *read.GetSQL();
  EXPECT_EQ(sql.GetSelect(), "select * from ORDERS_VIEW");
  EXPECT_EQ(sql.GetInsert(), (TArrayString{"insert into A values (:ID)", "insert into B values (:ID)"}));
  EXPECT_TRUE(sql.GetUpdate().empty());
  EXPECT_EQ(sql.GetDelete(), TArrayString{"delete from A where ID = :ID"});

  ASSERT_EQ(read.GetRights()->Count(), 2);
  // The rights text of the first entry is its last argument in FillOrders; the effective rights
  // turn back into the same "c,w".
  EXPECT_EQ(read.GetRights()->Get(0)->GetEffectiveRights().ToString(), "c,w");
  EXPECT_EQ(read.GetRights()->Get(1)->GetLabel(), "Create Orders");
  ASSERT_EQ(read.GetRightsAdditional()->Count(), 1);
  EXPECT_EQ(read.GetRightsAdditional()->Get(0)->GetRight(), "ap");
}

// The stream form has to equal ToString exactly, so a definition saved one way can be loaded the
// other way.
TEST(TClassDefinition, StreamsCarryTheSameXmlAsText) {
  TClassDefinition source;
  FillOrders(source);
  TStringStream stream;
  source.SaveToStream(stream);
  EXPECT_EQ(stream.DataString(), source.ToString());
  // Loading has to start at the beginning of the text, so the stream is rewound after the save.
  stream.SetPosition(0);
  TClassDefinition read;
  read.LoadFromStream(stream);
  EXPECT_EQ(read.ToString(), source.ToString());
  // The field elements are left open, so the parser has to refuse the text with an exception
  // instead of accepting half a definition. What the object holds afterwards is not checked.
  EXPECT_THROW(read.FromString("<object><fields><field0><type>Int</type>"), Exception) << "malformed XML";
}

using TDefinitionFiles = testing_support::TTempFolderTest;

// Covers two file forms: a whole definition, whose file equals its ToString text, and a field list
// saved alone.
TEST_F(TDefinitionFiles, DefinitionAndFieldListFilesHoldTheirXml) {
  TClassDefinition source;
  FillOrders(source);
  source.SaveToFile(PathOf("orders.xml"));
  EXPECT_EQ(ReadFile(PathOf("orders.xml")), source.ToString());
  TClassDefinition read;
  read.LoadFromFile(PathOf("orders.xml"));
  EXPECT_EQ(read.ToString(), source.ToString());

  source.GetFields()->SaveToFile(PathOf("fields.xml"));
  EXPECT_NE(ReadFile(PathOf("fields.xml")).find("<fields>"), std::string::npos) << "the list travels as fields";
  TClassFields fields("ORDERS", false);
  // The stale field tells replacing from appending: a load that appended would give five fields
  // instead of four.
  fields.Add("Stale", "", "", Kind::Data, DataType::dtInteger);
  fields.LoadFromFile(PathOf("fields.xml"));
  ASSERT_EQ(fields.Count(), 4);
  EXPECT_EQ(fields[2]->GetLookUp()->GetCondition()->Count(), 1);
}

// The text looked for is "IX_", the old name without its "SYS$" prefix, and "_", found at any
// position and ignoring case. The match is replaced with the new name as given, the rest keeps its
// case: from SYS$ORDERS to ORDERS2, "ix_orders_date" becomes "IX_ORDERS2_date". "IX_ORDERSDATE"
// stays, since no underscore follows the class name.
TEST(TClassDefinition, RenamingRewritesIndicesNamedAfterTheClass) {
  const struct {
    const char* oldName;
    const char* newName;
    const char* index;
    const char* want;
  } cases[] = {
      {"SYS$ORDERS", "ORDERS2", "IX_ORDERS_DATE", "IX_ORDERS2_DATE"},
      {"SYS$ORDERS", "ORDERS2", "ix_orders_date", "IX_ORDERS2_date"},
      {"ORDERS", "ORDERS2", "IX_ORDERS_A_IX_ORDERS_B", "IX_ORDERS2_A_IX_ORDERS_B"},  // first occurrence only
      {"ORDERS", "ORDERS2", "X_IX_ORDERS_A", "X_IX_ORDERS2_A"},
      {"ORDERS", "ORDERS2", "IX_ORDERSDATE", "IX_ORDERSDATE"},
      {"ORDERS", "ORDERS2", "IX_OTHER_DATE", "IX_OTHER_DATE"},
      {"ORDERS", "SYS$ORDERS2", "IX_ORDERS_DATE", "IX_SYS$ORDERS2_DATE"},  // the new name as given
  };
  for (const auto& c : cases) {
    TClassDefinition definition;
    // The first SetName only sets the starting point, as no index exists yet. The second call,
    // after the index is added, is the rename under test.
    definition.SetName(c.oldName);
    AddIndex(definition, c.index, "CDAT");
    definition.SetName(c.newName);
    EXPECT_EQ(definition.GetIndices()->Get(0)->GetName(), c.want) << c.index;
    EXPECT_EQ(definition.GetFields()->GetDataClass(), c.newName);
  }
}

// Outside loading the same change from SYS$ORDERS to ORDERS2 would give "IX_ORDERS2_DATE". During
// a load the index name has to stay as it was stored.
TEST(TClassDefinition, RenamingWhileLoadingKeepsIndexNames) {
  TClassDefinition definition;
  definition.SetName("SYS$ORDERS");
  AddIndex(definition, "IX_ORDERS_DATE", "CDAT");
  // The text has a name but no indices, so the index added before stays in the list and shows
  // whether the name change touched it.
  definition.FromString("<object><name>ORDERS2</name></object>");
  EXPECT_EQ(definition.GetName(), "ORDERS2");
  EXPECT_EQ(definition.GetFields()->GetDataClass(), "ORDERS2");
  ASSERT_EQ(definition.GetIndices()->Count(), 1);
  EXPECT_EQ(definition.GetIndices()->Get(0)->GetName(), "IX_ORDERS_DATE");

  // An owner that loads counts too.
  TDataClassPersistence record;
  // Here the record does the reading and the definition is nested in it, so the definition has to
  // take its owner's loading state into account.
  record.GetDefinition()->SetName("SYS$ORDERS");
  AddIndex(*record.GetDefinition(), "IX_ORDERS_DATE", "CDAT");
  record.FromString("<object><definition><name>ORDERS2</name></definition></object>");
  EXPECT_EQ(record.GetDefinition()->GetName(), "ORDERS2");
  EXPECT_EQ(record.GetDefinition()->GetIndices()->Get(0)->GetName(), "IX_ORDERS_DATE");
  // The state has to end with the read; if it stayed on, later renames would no longer reach the
  // index names.
  EXPECT_FALSE(record.GetDefinition()->IsLoading());
}

TEST(TClassDefinition, EveryReaderKeepsALookupKeyWrittenBeforeItsClass) {
  // A new lookup class resets the key, except while loading, so reading must
  // not depend on the order of the keys.
  const std::string fields =
      "<fields><field0><name>Customer</name><kind>LookUp</kind>"
      "<lookUp><keyField>ID</keyField><dataClass>CUSTOMERS</dataClass></lookUp></field0></fields>";
  // Joins key and class so one comparison covers both. A key wiped by the class that follows it
  // would show as "/CUSTOMERS", and a field that was not read as "no field".
  const auto keyOf = [](const TClassDefinition& definition) {
    const TClassField* field = definition.GetFields()->ByName("Customer");
    return field ? field->GetLookUp()->GetKeyField() + "/" + field->GetLookUp()->GetDataClass() : "no field";
  };

  TClassDefinition definition;
  // The same field text is read at three depths: by the definition itself, by a record around it,
  // and by a list of records. Each reader has to put the nested definition into the loading state.
  definition.FromString("<object>" + fields + "</object>");
  EXPECT_EQ(keyOf(definition), "ID/CUSTOMERS");

  TDataClassPersistence record;
  record.FromString("<object><definition>" + fields + "</definition></object>");
  EXPECT_EQ(keyOf(*record.GetDefinition()), "ID/CUSTOMERS");

  TDataClassPersistences list;
  list.FromString("<object><items><item0><definition>" + fields + "</definition></item0></items></object>");
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(keyOf(*list.Get(0)->GetDefinition()), "ID/CUSTOMERS");
  EXPECT_FALSE(list.Get(0)->GetDefinition()->IsLoading()) << "only while reading";
}

// Each lookup field gives one dependence, in field order, and plain fields give none: Total comes
// first in the list, yet the first result belongs to Customer. The type "master" gives a
// master-detail dependence, while other types, "Master" included, count as plain lookups.
TEST(TClassDefinition, DependencesOfLookupFields) {
  TClassDefinition definition;
  definition.SetName("ORDERS");
  definition.GetFields()->Add("Total", "", "", Kind::Data, DataType::dtInteger);
  AddLookup(*definition.GetFields(), "Customer", "CUSTOMERS", "search");
  AddLookup(*definition.GetFields(), "Order", "ORDER_HEADS", "master");
  AddLookup(*definition.GetFields(), "Region", "REGIONS", "list");
  AddLookup(*definition.GetFields(), "Agent", "AGENTS", "Master");  // types compare exactly
  AddLookup(*definition.GetFields(), "OUSR", "SYS$GRANTEE", "search");
  const struct {
    DependencyType type;
    const char* srcField;
    const char* refClass;
  } want[] = {
      {DependencyType::LookupDependency, "Customer", "CUSTOMERS"},
      {DependencyType::MasterDetailDependency, "Order", "ORDER_HEADS"},
      {DependencyType::LookupDependency, "Region", "REGIONS"},
      {DependencyType::LookupDependency, "Agent", "AGENTS"},
      {DependencyType::LookupDependency, "OUSR", "SYS$GRANTEE"},
  };
  const std::vector<TDataClassDependence> found = definition.Dependences();
  // Must be fatal, since the loop uses the index of the found entries to read the expected table.
  ASSERT_EQ(found.size(), std::size(want));
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].Type, want[i].type) << want[i].srcField;
    EXPECT_EQ(found[i].SrcField, want[i].srcField);
    EXPECT_EQ(found[i].RefClass, want[i].refClass);
    // The referenced field is the lookup's key field, which AddLookup sets to "ID" for all of
    // them.
    EXPECT_EQ(found[i].RefField, "ID");
  }
}

// Assign has to replace what the target held, and Clear has to empty only part of it: the name,
// category, monitoring period and SQL go, while fields, indices, rights and the editor application
// stay.
TEST(TClassDefinition, AssignCopiesWithoutRenamingAndClearKeepsTheLists) {
  TClassDefinition source;
  FillOrders(source);
  source.SetIsModified(true);
  TClassDefinition target;
  target.SetName("SYS$ORDERS");
  AddIndex(target, "IX_ORDERS_OLD", "CDAT");
  // A stale right in the target shows that Assign replaces the catalogue's entries: one entry is
  // expected afterwards, not two.
  target.GetRightsAdditional()->Add("Stale", "st");
  target.Assign(source);
  EXPECT_EQ(target.ToString(), source.ToString());
  EXPECT_TRUE(target.IsModified());
  EXPECT_EQ(target.GetIndices()->Get(0)->GetName(), "IX_ORDERS_DATE");
  EXPECT_EQ(target.GetRightsAdditional()->Count(), 1);
  EXPECT_FALSE(SameObject(target.GetRights(), source.GetRights())) << "catalogues are copied, not shared";
  // Assign accepts a general source type, so a source of the wrong class is refused at run time
  // with an exception.
  EXPECT_THROW(target.Assign(TClassDefinitionSQLs()), Exception);

  // Taken before Clear, so the last check looks at the very catalogue that was handed out and
  // finds its two entries still there.
  Ref<TRightInfos> rights = target.GetRights();
  target.Clear();
  EXPECT_EQ(target.GetName(), "");
  EXPECT_EQ(target.GetCategory(), "");
  EXPECT_EQ(target.GetAccessMonitoringPeriod(), 0);
  EXPECT_EQ(target.GetSQL()->GetSelect(), "");
  EXPECT_TRUE(target.GetSQL()->GetInsert().empty());
  EXPECT_EQ(target.GetFields()->Count(), 4);
  EXPECT_EQ(target.GetIndices()->Count(), 1);
  EXPECT_EQ(target.GetEditorApp(), "OrderEditor");
  EXPECT_EQ(rights->Count(), 2);
}

// The catalogue is reference counted: the outer Ref keeps it alive after the definition that
// created it has gone at the end of the inner block.
TEST(TClassDefinition, ACatalogueHandedOutOutlivesTheDefinition) {
  Ref<TRightInfos> rights;
  {
    TClassDefinition definition;
    definition.GetRightsAdditional()->Add("Approve", "ap");
    rights = definition.GetRightsAdditional();
  }
  ASSERT_EQ(rights->Count(), 1);
  EXPECT_EQ(rights->Get(0)->GetLabel(), "Approve");
}

// A record made in code starts as not valid, but text without the key reads as valid. Writing
// therefore has to spell out a false value, or it would come back as true.
TEST(TDataClassPersistence, FlagsTravelAndIsValidDefaultsToTrueWhenRead) {
  TDataClassPersistence created;
  EXPECT_FALSE(created.IsValid()) << "made in code";

  TDataClassPersistence read;
  read.FromString("<object><name>ORDERS</name></object>");
  EXPECT_TRUE(read.IsValid()) << "missing key: the declared default";
  EXPECT_FALSE(read.HasFiles());

  // Pairs each XML key with its setter and getter through member pointers. The noexcept is part of
  // the pointer type, so a setter that loses it no longer fits this table and the test stops
  // compiling.
  const struct {
    const char* key;
    void (TDataClassPersistence::*set)(bool) noexcept;
    bool (TDataClassPersistence::*get)() const;
  } flags[] = {
      {"hasFiles", &TDataClassPersistence::SetHasFiles, &TDataClassPersistence::HasFiles},
      {"hasSecurity", &TDataClassPersistence::SetHasSecurity, &TDataClassPersistence::HasSecurity},
      {"hasRecordIntegrity", &TDataClassPersistence::SetHasRecordIntegrity, &TDataClassPersistence::HasRecordIntegrity},
      {"hasFileIntegrity", &TDataClassPersistence::SetHasFileIntegrity, &TDataClassPersistence::HasFileIntegrity},
      {"hasDetails", &TDataClassPersistence::SetHasDetails, &TDataClassPersistence::HasDetails},
      {"isMonitorUserAccess", &TDataClassPersistence::SetIsMonitorUserAccess,
       &TDataClassPersistence::IsMonitorUserAccess},
      {"isCustomClass", &TDataClassPersistence::SetIsCustomClass, &TDataClassPersistence::IsCustomClass},
      {"isMemoryClass", &TDataClassPersistence::SetIsMemoryClass, &TDataClassPersistence::IsMemoryClass},
      {"isCompressFiles", &TDataClassPersistence::SetIsCompressFiles, &TDataClassPersistence::IsCompressFiles},
      {"isEncryptFiles", &TDataClassPersistence::SetIsEncryptFiles, &TDataClassPersistence::IsEncryptFiles},
      {"isLogChanges", &TDataClassPersistence::SetIsLogChanges, &TDataClassPersistence::IsLogChanges},
      {"isForDeletition", &TDataClassPersistence::SetIsForDeletition, &TDataClassPersistence::IsForDeletition},
      {"isDontCheckSQL", &TDataClassPersistence::SetIsDontCheckSQL, &TDataClassPersistence::IsDontCheckSQL},
      {"isUseRecycleBin", &TDataClassPersistence::SetIsUseRecycleBin, &TDataClassPersistence::IsUseRecycleBin},
  };
  for (const auto& flag : flags) {
    TDataClassPersistence record;
    record.SetIsValid(true);
    (record.*flag.set)(true);
    const std::string xml = record.ToString();
    EXPECT_NE(xml.find(std::string("<") + flag.key + ">True<"), std::string::npos) << xml;
    TDataClassPersistence back;
    back.FromString(xml);
    EXPECT_TRUE((back.*flag.get)()) << flag.key;
    // Counts all flags that came back set. Exactly one is expected, which catches two flags that
    // share a key or a storage place, something the single getter check above would miss.
    int32_t set = 0;
    for (const auto& other : flags) set += (back.*other.get)() ? 1 : 0;
    EXPECT_EQ(set, 1) << flag.key;
  }
  TDataClassPersistence invalid;
  invalid.FromString("<object><isValid>False</isValid></object>");
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_NE(invalid.ToString().find("<isValid>False</isValid>"), std::string::npos);
}

// Record names compare with case, so "Orders" and "orders" live side by side in one list and
// "ORDERS" finds neither.
TEST(TDataClassPersistences, ListRoundTripAndExactNames) {
  TDataClassPersistences list;
  TDataClassPersistence* orders = list.Add();
  orders->SetName("Orders");
  orders->SetBase("DOCS");
  orders->SetLabel("Orders");
  orders->SetIcon("cart");
  orders->SetHasFiles(true);
  FillOrders(*orders->GetDefinition());
  auto lower = std::make_unique<TDataClassPersistence>();
  lower->SetName("orders");
  // Ownership moves into the list with the unique_ptr; the returned pointer is for access and is
  // the one a search by name gives.
  TDataClassPersistence* appended = list.Append(std::move(lower));
  EXPECT_EQ(list.Get("orders"), appended);
  EXPECT_EQ(list.Get("Orders"), orders);
  EXPECT_EQ(list.Get("ORDERS"), nullptr);

  const std::string xml = list.ToString();
  TDataClassPersistences read;
  read.Add()->SetName("stale");
  read.FromString(xml);
  ASSERT_EQ(read.Count(), 2) << "reading replaces the records";
  EXPECT_EQ(read.ToString(), xml);
  const TDataClassPersistence& first = *read.Get(0);
  EXPECT_EQ(first.GetBase(), "DOCS");
  EXPECT_EQ(first.GetIcon(), "cart");
  EXPECT_TRUE(first.HasFiles());
  EXPECT_FALSE(first.IsValid()) << "false, as made in code, is written and read back";
  EXPECT_EQ(first.GetDefinition()->GetFields()->Count(), 4);
  EXPECT_EQ(first.GetDefinition()->GetIndices()->Get(0)->GetName(), "IX_ORDERS_DATE");
  EXPECT_FALSE(first.GetDefinition()->IsLoading());
  EXPECT_EQ(read.Get("orders"), read.Get(1));
}

// The second entry has only a script and no id, so the count of two also shows that an entry
// without an id survives the round trip.
TEST(TClassMetadatas, JsonListReplacesItsEntries) {
  Ref<IClassMetadatas> list(New<TClassMetadatas>());
  TClassMetadata* first = list->Add();
  first->SetId("0123456789ABCDEF0123456789ABCDEF");
  first->SetDefinition("<object/>");
  // The layout is itself JSON but is held as a string, so its quotes must be escaped when written
  // and come back as the same text, not as a nested object.
  first->SetLayout("{\"a\":1}");
  list->Add()->SetScript("run();");
  const std::string json = list->ToString();

  Ref<IClassMetadatas> read(New<TClassMetadatas>());
  read->Add()->SetId("stale");
  read->FromString(json);
  ASSERT_EQ(read->Count(), 2) << json;
  EXPECT_EQ(read->Get(0)->GetId(), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(read->Get(0)->GetDefinition(), "<object/>");
  EXPECT_EQ(read->Get(0)->GetLayout(), "{\"a\":1}");
  EXPECT_EQ(read->Get(1)->GetScript(), "run();");
  EXPECT_EQ(read->ToString(), json);
  // Removing the first entry moves the second one to position 0.
  read->Delete(0);
  EXPECT_EQ(read->Get(0)->GetScript(), "run();");
}

}  // namespace
}  // namespace kz
