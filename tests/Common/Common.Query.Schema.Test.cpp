/*
 * Tests how a data class becomes a schema, how that schema is compared with the tables a storage
 * holds, and how the findings become changes. Creating, altering, dropping and deleting fill
 * separate change lists, while AddTable fills the list of actual tables. Verify compares the
 * actual tables with the class, reading them first if that list is empty, and Difference sorts its
 * findings into the create, alter and drop lists. A fake data class stands for the definition, so
 * no database is needed. Small helpers turn lists into short texts, and the order of these texts
 * is part of what the tests expect.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "../Support/FakeDataClass.h"
#include "Common.ClassDefinition.h"
#include "Common.Query.Schema.h"

namespace kz {
namespace {

using DataType = TDataClassField::DataType;
using Kind = TDataClassField::Kind;
using enum TSchemaKind;
using enum TSchemaVerifyError;
using enum TDataClassField::DataType;
using Dependency = TDataClassTypes::DependencyType;
constexpr auto kUpdateNone = TSchemaConstraintUpdateRule::scrUpdateNoAction;
constexpr auto kDeleteNone = TSchemaConstraintDeleteRule::scrDeleteNoAction;
constexpr auto kDeleteCascade = TSchemaConstraintDeleteRule::scrDeleteCascade;

// The message the call raises; empty when it passes.
template <class E = Exception>
std::string MessageOf(const std::function<void()>& call) {
  // Catches only E, so an exception of an unrelated type still fails the test. An E with an empty
  // message would look like a call that passed.
  try {
    call();
  } catch (const E& e) {
    return e.Message();
  }
  return {};
}

// A data class with its own definition; the flags are set by the tests.
class FakeDataClass final : public testing::FakeDataClassBase {
 public:
  // A null base makes a root class. The definition gets the same name as the class, so both
  // sources of the name agree.
  explicit FakeDataClass(std::string name, Ref<IDataClass> base = nullptr)
      : FakeDataClassBase(std::move(name), std::move(base)),
        fDependencies(New<testing::FakeDataClassDependencies>()) {
    fDefinition.SetName(GetName());
  }

  // Points into this object and is valid only as long as the class is alive.
  TClassDefinition* GetDefinition() override { return &fDefinition; }
  TClassFields* GetFields() override { return fDefinition.GetFields(); }
  // The same list as GetFields: the fake has no separate normalized form, and inherited fields are
  // not part of it.
  TClassFields* GetNormalizedFields() override { return fDefinition.GetFields(); }
  Ref<IDataClassDependencies> GetIDependOnClasses() override {
    return Ref<IDataClassDependencies>(fDependencies.get());
  }

  // The definition owns the returned field. Tests use the pointer to change its kind, source or
  // lookup afterwards. The unique flag is what later yields an expected "UK_" constraint.
  TClassField* Field(const std::string& name, DataType type, int32_t size = 0, int32_t scale = 0, bool must = false,
                     bool unique = false) {
    return fDefinition.GetFields()->Add(name, "", name, Kind::Data, type, Variant(), size, scale, must, unique);
  }
  // A lookup held by reference into `target` over `keyField`.
  TClassField* Lookup(const std::string& name, const Ref<FakeDataClass>& target, const std::string& keyField) {
    // Fixed text of 32 characters is also the type of the generated ID column, so a lookup over ID
    // has the type of its target.
    TClassField* field =
        fDefinition.GetFields()->Add(name, "", name, Kind::LookUp, DataType::dtFixString, Variant(), 32);
    TClassFieldLookupDefinition& lookup = *field->GetLookUp();
    lookup.SetDataClass(target->GetName());
    lookup.SetKeyField(keyField);
    lookup.SetByReference(true);
    lookup.SetDataClassObject(Ref<IDataClass>(target.get()));
    return field;
  }
  // The columns come as one comma-separated text such as "A,B". Their order matters, because "B,A"
  // counts as another index.
  void Index(const std::string& name, bool unique, const std::string& fields) {
    TClassIndex* index = fDefinition.GetIndices()->Add();
    index->SetName(name);
    index->SetUnique(unique);
    index->SetFieldsText(fields);
  }
  // A master-detail entry whose class and field match a lookup gives the foreign key of that
  // lookup a cascading delete; a lookup entry does not.
  void DependsOn(Dependency type, const std::string& refClass, const std::string& refField) {
    fDependencies->fItems.push_back(
        Ref<IDataClassDependency>(New<testing::FakeDataClassDependency>(type, refClass, refField).get()));
  }

 private:
  TClassDefinition fDefinition;
  Ref<testing::FakeDataClassDependencies> fDependencies;
};

Ref<FakeDataClass> MakeClass(const std::string& name, Ref<IDataClass> base = nullptr) {
  return New<FakeDataClass>(name, std::move(base));
}

// The schema starts without actual tables. Verify would then call Read, which a plain schema
// refuses, so a test has to add at least one table before it verifies.
Ref<TSchema> SchemaOf(const Ref<FakeDataClass>& dataClass) { return New<TSchema>(Ref<IDataClass>(dataClass.get())); }

// "PK_X(ID)", "FK_X(F->T.K cascade)", "UK_X(F)": a constraint in one line.
std::string Describe(TSchemaConstraint& c) {
  // A lookup key reads "FK_ORDER_Customer[SYS$ORDER](Customer->CUSTOMER.ID)". The name in brackets
  // is the constraint's own table name, which is filled even where the surrounding table has an
  // empty name.
  std::string text = c.GetName() + "[" + c.GetTableName() + "](" + c.GetFieldName();
  if (c.GetIsForeignKey()) text += "->" + c.GetRefTableName() + "." + c.GetRefFieldName();
  // Other delete rules leave no trace in the text, so "set null" and "no action" look alike here.
  if (c.GetDeleteRule() == kDeleteCascade) text += " cascade";
  return text + ")";
}

// Keeps the order of the list, so comparing the result with expected texts also checks the order
// in which constraints were built.
std::vector<std::string> ConstraintsOf(const TSchemaTable& table) {
  std::vector<std::string> result;
  for (TSchemaConstraint* c : *table.GetConstraints()) result.push_back(Describe(*c));
  return result;
}

std::vector<std::string> ColumnsOf(const TSchemaTable& table) {
  std::vector<std::string> result;
  for (TSchemaField* f : *table.GetFields()) result.push_back(f->GetName());
  return result;
}

std::vector<std::string> IndicesOf(const TSchemaTable& table) {
  std::vector<std::string> result;
  // An exclamation mark stands for a unique index: "IX_ITEM_CODE!(Code)" is unique, "IX_T_A(A)" is
  // not.
  for (TSchemaIndex* i : *table.GetIndices())
    result.push_back(i->GetName() + (i->GetIsUnique() ? "!" : "") + "(" + i->FieldsText() + ")");
  return result;
}

using Texts = std::vector<std::string>;

// ---------------------------------------------------------------------------
// The model

TEST(TSchemaModel, TablesAndColumnsAreFoundByNameWhileKeysAndIndicesAlwaysAppend) {
  Ref<TSchema> schema = New<TSchema>(nullptr);
  Ref<ISchemaTable> table = schema->AddTable("Orders");
  // The lookup ignores case and returns the existing table, which keeps its first spelling,
  // "Orders".
  EXPECT_TRUE(SameObject(table, schema->AddTable("ORDERS")));
  EXPECT_EQ(schema->Tables()->Count(), 1);
  EXPECT_EQ(schema->Tables()->ByIndex(0)->TableName(), "Orders");

  Ref<ISchemaField> first = table->AddField("Amount", dtNumeric, 18, 4, true, Variant(int32_t(7)));
  // The column already exists, so the other arguments of this call have no effect: type, size,
  // scale, mandatory flag and default remain those of the first call.
  Ref<ISchemaField> again = table->AddField("AMOUNT", dtVarString, 40, 0, false, Variant());
  EXPECT_TRUE(SameObject(first, again));
  Ref<ISchemaFieldReader> column = schema->Tables()->ByIndex(0)->Fields()->ByIndex(0);
  EXPECT_EQ(column->DataType(), dtNumeric);
  EXPECT_EQ(column->Size(), 18);
  EXPECT_EQ(column->Scale(), 4);
  EXPECT_TRUE(column->IsMust());
  EXPECT_EQ(VarToStr(column->Default()), "7");

  // Unlike a column, an index or constraint with a known name is added once more, even if it is
  // identical, so both counts below are 2.
  table->AddIndex("IX_A", false, {"Amount"});
  table->AddIndex("IX_A", true, {"Amount"});
  table->AddConstraint("PK_O", "Orders", "ID", true, false, false, "", "", kUpdateNone, kDeleteNone);
  table->AddConstraint("PK_O", "Orders", "ID", true, false, false, "", "", kUpdateNone, kDeleteNone);
  Ref<ISchemaTableReader> read = schema->Tables()->ByIndex(0);
  EXPECT_EQ(read->Fields()->Count(), 1);
  EXPECT_EQ(read->Indices()->Count(), 2);
  EXPECT_EQ(read->Constraints()->Count(), 2);
  // With two entries the valid positions are 0 and 1; 2 is the first one outside.
  EXPECT_THROW(read->Indices()->ByIndex(2), EArgumentOutOfRangeException);

  // Each change list is a list of its own.
  schema->AddAlterTable("Orders");
  schema->AddDropTable("orders");
  EXPECT_EQ(schema->TablesAlter()->Count(), 1);
  // The spelling is the one given to AddDropTable: the name is not replaced by "Orders", which the
  // list of tables and the alter list hold.
  EXPECT_EQ(schema->TablesDrop()->ByIndex(0)->TableName(), "orders");
  EXPECT_EQ(schema->TablesCreate()->Count(), 0);
}

TEST(TSchemaModel, CreateAlterAndDropResetTheirListWhileDeleteAccumulates) {
  Ref<FakeDataClass> dataClass = MakeClass("ORDERS");
  dataClass->Field("Total", dtInteger);
  Ref<TSchema> schema = SchemaOf(dataClass);
  // Two rounds tell the behaviours apart: a list that is reset ends with one table, one that
  // accumulates ends with two. Alter even runs twice in each round, by kinds and by names, and
  // still leaves one table.
  for (int round = 0; round < 2; ++round) {
    schema->Schema_Create(kAllSchemaKinds);
    schema->Alter(TSchemaKinds{sdkTable});
    schema->Alter({"Total"}, {});
    schema->Drop({"Total"}, {});
    schema->Delete();
  }
  EXPECT_EQ(schema->TablesCreate()->Count(), 1);
  EXPECT_EQ(schema->TablesAlter()->Count(), 1);
  EXPECT_EQ(schema->TablesDrop()->Count(), 1);
  EXPECT_EQ(schema->TablesDelete()->Count(), 2);
  EXPECT_EQ(schema->TablesDelete()->ByIndex(1)->TableName(), "ORDERS");
}

TEST(TSchemaModel, PlainSchemaRefusesPhysicalWorkAndBuildingWithoutClass) {
  Ref<TSchema> schema = New<TSchema>(nullptr);
  const struct {
    std::function<void()> call;
    const char* want;
  } cases[] = {
      {[&] { schema->Read(); }, "Schema.Read is not implemented use TransactionSchema.Read"},
      {[&] { schema->Write(); }, "Schema.Write is not implemented use TransactionSchema.Write"},
      {[&] { schema->DDL(); }, "Schema.DDL is not implemented use TransactionSchema.CreateDDL"},
      // Verify reads first when Tables is empty.
      {[&] { schema->Verify(); }, "Schema.Read is not implemented use TransactionSchema.Read"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.call), c.want);
  // An assertion error is expected here, not the general exception of the calls above.
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] { schema->Schema_Create(kAllSchemaKinds); }),
            "Cannot initialize Schema form Data Class without data class!");
  // The table enters the create list before the class is checked, so the failed build leaves an
  // empty table behind.
  EXPECT_EQ(schema->TablesCreate()->Count(), 1);
  EXPECT_EQ(schema->TablesCreate()->ByIndex(0)->Fields()->Count(), 0);
}

TEST(TSchemaModel, TextFormKeepsTablesColumnsIndicesAndConstraintsInOrder) {
  Ref<FakeDataClass> customer = MakeClass("CUSTOMER");
  Ref<FakeDataClass> dataClass = MakeClass("SYS$ORDER");
  dataClass->Field("Number", dtVarString, 20, 0, true, true);
  dataClass->Field("Price", dtNumeric, 18, 4);
  dataClass->Lookup("Customer", customer, "ID");
  dataClass->Index("IX_ORDER_NUMBER", true, "Number,Price");
  Ref<TSchema> schema = SchemaOf(dataClass);
  schema->Schema_Create(kAllSchemaKinds);
  schema->Alter({"Price"}, {"IX_ORDER_NUMBER"});
  // Goes to the list of actual tables, not to the create list, so the text has to carry both. The
  // default value shows that variants survive as well.
  schema->AddTable("SYS$ORDER")->AddField("Note", dtMemo, 0, 0, false, Variant("n/a"));
  // A fresh schema counts as supported, so a flag lost in the text would show in the copy.
  schema->SetSupported(false);

  const std::string text = schema->SaveToString();
  Ref<TSchema> copy = SchemaOf(dataClass);
  copy->Schema_Create(TSchemaKinds{sdkIndices});  // replaced by the text
  copy->LoadFromString(text);
  // Equal texts alone would miss something that both saves leave out, which is why the parts of
  // the copy are checked one by one afterwards.
  EXPECT_EQ(copy->SaveToString(), text);
  EXPECT_FALSE(copy->IsSupported());
  ASSERT_EQ(copy->TablesCreate()->Count(), 1);
  const TSchemaTable& created = *copy->GetTablesCreate()->Get(0);
  EXPECT_EQ(created.GetTableName(), "SYS$ORDER");
  // The ID column comes first although the class does not define it; the build adds it.
  EXPECT_EQ(ColumnsOf(created), (Texts{"ID", "Number", "Price", "Customer"}));
  // Names of keys drop the prefix "SYS$": the table SYS$ORDER gives "PK_ORDER" and
  // "UK_ORDER_Number". The table recorded in the constraint keeps its full name.
  EXPECT_EQ(ConstraintsOf(created), (Texts{"PK_ORDER[SYS$ORDER](ID)", "UK_ORDER_Number[SYS$ORDER](Number)",
                                           "FK_ORDER_Customer[SYS$ORDER](Customer->CUSTOMER.ID)"}));
  EXPECT_EQ(IndicesOf(created), (Texts{"IX_ORDER_NUMBER!(Number,Price)"}));
  TSchemaField& price = *created.GetFields()->Find("Price");
  EXPECT_EQ(price.GetDataType(), dtNumeric);
  EXPECT_EQ(price.GetSize(), 18);
  EXPECT_EQ(price.GetScale(), 4);
  EXPECT_TRUE(created.GetFields()->Find("ID")->GetIsMust());
  EXPECT_EQ(VarToStr(copy->GetTables()->Get(0)->GetFields()->Get(0)->Default()), "n/a");
  EXPECT_EQ(ColumnsOf(*copy->GetTablesAlter()->Get(0)), (Texts{"Price"}));
  EXPECT_EQ(copy->TablesDelete()->Count(), 0);
  // Enumerations travel by their value names.
  EXPECT_NE(text.find("\"dtNumeric\""), std::string::npos) << text;
}

TEST(TSchemaModel, AppendedItemsAreSharedAndForgetTheirListWhenItGoes) {
  Ref<TSchemaTable> source = New<TSchemaTable>(std::string("A"));
  Ref<TSchemaTable> target = New<TSchemaTable>(std::string("B"));
  TSchemaField* field = source->GetFields()->Add("F", dtInteger, 0, 0, false, Variant());
  Ref<TSchemaField> kept(field);
  // Appending shares the same object and does not copy it. The field goes on naming the source's
  // list as its own, so it sits in two lists but belongs to one.
  target->AppendField(field);
  EXPECT_EQ(target->GetFields()->Get(0), field);
  EXPECT_EQ(field->GetList(), source->GetFields());
  // Destroys the table together with its list. The field must drop its pointer to that list, or
  // GetList would return a dangling address; the extra reference keeps the field alive so that
  // this can be checked.
  source.Reset();
  EXPECT_EQ(kept->GetList(), nullptr);
  EXPECT_EQ(target->Fields()->ByIndex(0)->Name(), "F");
}

// ---------------------------------------------------------------------------
// Verification results

TEST(TSchemaVerifies, ValidAndOperationalFollowTheKindsOfTheFindings) {
  Ref<TSchemaVerifies> empty = New<TSchemaVerifies>(nullptr, nullptr, nullptr);
  EXPECT_TRUE(empty->IsValid());
  EXPECT_TRUE(empty->IsOperational());
  EXPECT_EQ(empty->Description(), "");

  // Any finding makes the result invalid. A missing table, a missing column or a column of the
  // wrong type also makes it unfit for operation, while redundant parts, compatible types,
  // mandatory flags, indices and constraints do not.
  const struct {
    TSchemaVerifyError kind;
    bool operational;
  } cases[] = {
      {mdvMissingTable, false},        {mdvMissingVersionTable, false}, {mdvMissingAccessTable, false},
      {mdvMissingField, false},        {mdvRedundantField, true},       {mdvCompatibleFieldType, true},
      {mdvMismatchedFieldType, false}, {mdvMismatchedFieldMust, true},  {mdvMissingIndex, true},
      {mdvRedundantIndex, true},       {mdvMismatchedIndex, true},      {mdvMissingConstraint, true},
      {mdvRedundantConstraint, true},  {mdvMismatchedConstraint, true},
  };
  for (const auto& c : cases) {
    Ref<TSchemaVerifies> result = New<TSchemaVerifies>(nullptr, nullptr, nullptr);
    result->Add("X", c.kind, "one", nullptr);
    // A second, harmless finding must neither repair a result that is not operational nor spoil
    // one that is.
    result->Add("Y", mdvRedundantField, "two", nullptr);
    EXPECT_FALSE(result->IsValid());
    EXPECT_EQ(result->IsOperational(), c.operational) << static_cast<int>(c.kind);
    // Every description is followed by a line break, the last one too.
    EXPECT_EQ(result->Description(), "one\r\ntwo\r\n");
  }
}

TEST(TSchemaVerifies, KeepsTheObjectOfItsKindAndLosesItInTheTextForm) {
  Ref<TSchemaTable> table = New<TSchemaTable>(std::string("T"));
  Ref<ISchemaField> field = table->AddField("F", dtInteger, 0, 0, false, Variant());
  Ref<ISchemaIndex> index = table->AddIndex("IX", false, {"F"});
  Ref<ISchemaConstraint> constraint =
      table->AddConstraint("PK_T", "T", "ID", true, false, false, "", "", kUpdateNone, kDeleteNone);
  Ref<TSchemaVerifies> result = New<TSchemaVerifies>(nullptr, nullptr, nullptr);
  // The quotes and the line break in the description have to survive the text form further down.
  Ref<ISchemaVerify> a = result->Add("F", mdvMissingField, "column \"F\"\nmissing", Ref<IBaseInterface>(field.get()));
  Ref<ISchemaVerify> b = result->Add("IX", mdvMissingIndex, "index", Ref<IBaseInterface>(index.get()));
  Ref<ISchemaVerify> c = result->Add("PK_T", mdvMissingConstraint, "key", Ref<IBaseInterface>(constraint.get()));
  // The kind speaks of a column but the object is a table, so none of the three accessors returns
  // it.
  Ref<ISchemaVerify> d = result->Add("T", mdvRedundantField, "table", Ref<IBaseInterface>(table.get()));
  EXPECT_TRUE(SameObject(a->Field(), field));
  EXPECT_FALSE(a->Index() || a->Constraint());
  EXPECT_TRUE(SameObject(b->Index(), index));
  EXPECT_TRUE(SameObject(c->Constraint(), constraint));
  EXPECT_FALSE(d->Field() || d->Index() || d->Constraint());

  Ref<TSchemaVerifies> copy = New<TSchemaVerifies>(nullptr, nullptr, nullptr);
  // Loading replaces the content: the count afterwards is 4, not 5.
  copy->Add("old", mdvMissingTable, "replaced", nullptr);
  copy->LoadFromString(result->SaveToString());
  ASSERT_EQ(copy->Count(), 4);
  for (int32_t i = 0; i < 4; ++i) {
    Ref<ISchemaVerify> was = result->ByIndex(i);
    Ref<ISchemaVerify> is = copy->ByIndex(i);
    EXPECT_EQ(is->Name(), was->Name());
    EXPECT_EQ(is->Kind(), was->Kind());
    EXPECT_EQ(is->Description(), was->Description());
    // The text form holds name, kind and description only. A loaded finding can be shown to a
    // user, but it has lost the object that a later change would need.
    EXPECT_FALSE(is->Field() || is->Index() || is->Constraint());
  }
  // An unknown kind raises an error and is not skipped or mapped to a default.
  EXPECT_THROW(copy->LoadFromString("[{\"__kind\":\"mdvNoSuchKind\"}]"), Exception);
}

// ---------------------------------------------------------------------------
// Schema from a data class

TEST(SchemaFromDataClass, GranteeClassGetsItsKeysInBothForms) {
  Ref<FakeDataClass> grantee = MakeClass("SYS$GRANTEE");
  grantee->Field("LOGIN", dtVarString, 64, 0, true, true);
  grantee->Field("NAME", dtVarString, 128);
  grantee->Index("IX_GRANTEE_NAME", false, "NAME");
  Ref<TSchema> schema = SchemaOf(grantee);

  schema->Schema_Create(kAllSchemaKinds);
  const TSchemaTable& table = *schema->GetTablesCreate()->Get(0);
  EXPECT_EQ(table.GetTableName(), "SYS$GRANTEE");
  EXPECT_EQ(ColumnsOf(table), (Texts{"ID", "LOGIN", "NAME"}));
  EXPECT_EQ(ConstraintsOf(table), (Texts{"PK_GRANTEE[SYS$GRANTEE](ID)", "UK_GRANTEE_LOGIN[SYS$GRANTEE](LOGIN)"}));
  EXPECT_EQ(IndicesOf(table), (Texts{"IX_GRANTEE_NAME(NAME)"}));
  const TSchemaField& id = *table.GetFields()->Get(0);
  EXPECT_EQ(id.GetDataType(), dtFixString);
  EXPECT_EQ(id.GetSize(), 32);
  EXPECT_TRUE(id.GetIsMust());

  // Names are matched ignoring case, and the result takes the spelling of the class. The named
  // form adds just what was asked for: no ID column and no primary key.
  schema->Alter({"login"}, {"ix_grantee_name"});
  const TSchemaTable& named = *schema->GetTablesAlter()->Get(0);
  EXPECT_EQ(named.GetTableName(), "SYS$GRANTEE");
  EXPECT_EQ(ColumnsOf(named), (Texts{"LOGIN"}));
  // The named form builds the key name from the full class name, "UK_SYS$GRANTEE_LOGIN", while the
  // complete form above drops the prefix and gives "UK_GRANTEE_LOGIN".
  EXPECT_EQ(ConstraintsOf(named), (Texts{"UK_SYS$GRANTEE_LOGIN[SYS$GRANTEE](LOGIN)"}));
  EXPECT_EQ(IndicesOf(named), (Texts{"IX_GRANTEE_NAME(NAME)"}));
}

TEST(SchemaFromDataClass, DerivedClassAndLookupsGetForeignKeys) {
  Ref<FakeDataClass> document = MakeClass("SYS$DOCUMENT");
  Ref<FakeDataClass> invoice = MakeClass("INVOICE", Ref<IDataClass>(document.get()));
  Ref<FakeDataClass> customer = MakeClass("CUSTOMER");
  // The foreign key points to the table that is the source of the field, so the lookup "ByCode"
  // refers to PARTY.CODE and not to CUSTOMER.CODE.
  customer->Field("CODE", dtVarString, 10)->SetSource("PARTY");
  customer->Field("VAT", dtVarString, 10);
  invoice->Lookup("Master", customer, "ID");
  invoice->Lookup("ByCode", customer, "CODE");
  // The key field is found ignoring case, but the constraint keeps the spelling of the lookup,
  // "CUSTOMER.vat".
  invoice->Lookup("ByVat", customer, "vat");
  // Three lookups, three outcomes: a lookup dependency gives no cascade, a master-detail
  // dependency gives one, and a master-detail dependency whose class name differs in case gives
  // none.
  invoice->DependsOn(Dependency::LookupDependency, "CUSTOMER", "ID");
  invoice->DependsOn(Dependency::MasterDetailDependency, "CUSTOMER", "CODE");
  invoice->DependsOn(Dependency::MasterDetailDependency, "Customer", "vat");  // class not exactly equal

  Ref<TSchema> schema = SchemaOf(invoice);
  schema->Schema_Create(kAllSchemaKinds);
  // The second key ties the identifier of a derived row to the row of the base class. Its name
  // carries no field part, and it cascades without any dependency entry.
  EXPECT_EQ(ConstraintsOf(*schema->GetTablesCreate()->Get(0)),
            (Texts{"PK_INVOICE[INVOICE](ID)", "FK_INVOICE[INVOICE](ID->SYS$DOCUMENT.ID cascade)",
                   "FK_INVOICE_Master[INVOICE](Master->CUSTOMER.ID)",
                   "FK_INVOICE_ByCode[INVOICE](ByCode->PARTY.CODE cascade)",
                   "FK_INVOICE_ByVat[INVOICE](ByVat->CUSTOMER.vat)"}));

  // A class without base has no "FK_" + stem key.
  Ref<TSchema> base = SchemaOf(document);
  base->Schema_Create(kAllSchemaKinds);
  EXPECT_EQ(ConstraintsOf(*base->GetTablesCreate()->Get(0)), (Texts{"PK_DOCUMENT[SYS$DOCUMENT](ID)"}));
}

TEST(SchemaFromDataClass, LookupKeyColumnMustBeResolvable) {
  Ref<FakeDataClass> parent = MakeClass("PARENT");
  parent->Field("CODE", dtVarString, 10);
  Ref<FakeDataClass> customer = MakeClass("CUSTOMER", Ref<IDataClass>(parent.get()));
  Ref<FakeDataClass> order = MakeClass("ORDERS");
  order->Lookup("Customer", customer, "CODE");  // inherited: not in the class's own fields
  EXPECT_EQ(MessageOf([&] { SchemaOf(order)->Schema_Create(kAllSchemaKinds); }),
            "Key field CODE for lookup Customer does not exist in lookup class CUSTOMER");

  Ref<FakeDataClass> other = MakeClass("OTHER");
  // Takes away the object but leaves the class name in the lookup, which is how the message can
  // still say which class was expected.
  other->Lookup("Customer", customer, "CODE")->GetLookUp()->SetDataClassObject(nullptr);
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] { SchemaOf(other)->Schema_Create(kAllSchemaKinds); }),
            "LookUp.DataClass object not initialized. Expecting class CUSTOMER");
  // Without foreign keys the lookup target is not needed.
  EXPECT_EQ(MessageOf([&] { SchemaOf(other)->Schema_Create(TSchemaKinds{sdkTable}); }), "");
}

TEST(SchemaFromDataClass, KindsSelectThePartsOfTheTable) {
  Ref<FakeDataClass> base = MakeClass("BASE");
  Ref<FakeDataClass> dataClass = MakeClass("SYS$ITEM", Ref<IDataClass>(base.get()));
  dataClass->Field("ID", dtVarString, 10, 0, false, true);  // neither changes the identifier nor makes a key
  dataClass->Field("Id", dtVarString, 10, 0, false, true);  // another spelling: a unique key
  dataClass->Field("Code", dtVarString, 10, 0, true, true);
  // Calculated fields get no column when the table is built by kinds.
  dataClass->Field("Total", dtCurrency)->SetKind(Kind::Calculated);
  dataClass->Index("IX_ITEM_CODE", true, "Code");
  // The table name is set only by sdkTable; constraints name their table all the same.
  // sdkConstraints stands for primary, foreign and unique keys together. The field "Id" adds no
  // column, because columns are found ignoring case and "ID" exists already, yet it still yields
  // the key "UK_ITEM_Id".
  const struct {
    TSchemaKinds kinds;
    const char* name;
    Texts columns;
    Texts constraints;
    Texts indices;
  } cases[] = {
      {TSchemaKinds{sdkTable}, "SYS$ITEM", {"ID", "Code"}, {}, {}},
      {TSchemaKinds{sdkConstraints},
       "",
       {},
       {"PK_ITEM[SYS$ITEM](ID)", "FK_ITEM[SYS$ITEM](ID->BASE.ID cascade)", "UK_ITEM_Id[SYS$ITEM](Id)",
        "UK_ITEM_Code[SYS$ITEM](Code)"},
       {}},
      {TSchemaKinds{sdkPrimaryKeys}, "", {}, {"PK_ITEM[SYS$ITEM](ID)"}, {}},
      {TSchemaKinds{sdkForeignKeys}, "", {}, {"FK_ITEM[SYS$ITEM](ID->BASE.ID cascade)"}, {}},
      {TSchemaKinds{sdkUniqueKeys}, "", {}, {"UK_ITEM_Id[SYS$ITEM](Id)", "UK_ITEM_Code[SYS$ITEM](Code)"}, {}},
      {TSchemaKinds{sdkIndices}, "", {}, {}, {"IX_ITEM_CODE!(Code)"}},
  };
  for (const auto& c : cases) {
    Ref<TSchema> schema = SchemaOf(dataClass);
    schema->Schema_Create(c.kinds);
    const TSchemaTable& table = *schema->GetTablesCreate()->Get(0);
    SCOPED_TRACE(c.kinds.Bits());
    EXPECT_EQ(table.GetTableName(), c.name);
    EXPECT_EQ(ColumnsOf(table), c.columns);
    EXPECT_EQ(ConstraintsOf(table), c.constraints);
    EXPECT_EQ(IndicesOf(table), c.indices);
  }
  Ref<TSchema> schema = SchemaOf(dataClass);
  schema->Schema_Create(kAllSchemaKinds);
  // The class declares its own ID as optional text of 10 characters, but the generated column
  // wins: fixed text of 32 characters and mandatory.
  const TSchemaField& id = *schema->GetTablesCreate()->Get(0)->GetFields()->Get(0);
  EXPECT_EQ(id.GetDataType(), dtFixString);
  EXPECT_EQ(id.GetSize(), 32);
  EXPECT_TRUE(id.GetIsMust());
  // The named form includes calculated fields.
  schema->Drop({"Total"}, {});
  EXPECT_EQ(ColumnsOf(*schema->GetTablesDrop()->Get(0)), (Texts{"Total"}));
}

TEST(SchemaFromDataClass, NamedFormRefusesNamesTheClassDoesNotDefine) {
  Ref<FakeDataClass> base = MakeClass("SYS$PARTY");
  base->Field("NAME", dtVarString, 40);
  Ref<FakeDataClass> dataClass = MakeClass("CUSTOMER", Ref<IDataClass>(base.get()));
  dataClass->Field("CODE", dtVarString, 10);
  // CODE is valid and stands first in each case. Fields are handled in order and before the
  // indices, so it is already in the alter list when the call raises.
  const struct {
    TArrayString fields;
    TArrayString indices;
    const char* want;
  } cases[] = {
      {{"CODE", "name"},
       {},
       "Schema alter is not possible. The field name does not exist in data class CUSTOMER. It belongs to base data "
       "class. To change it, please edit SYS$PARTY"},
      {{"CODE", "NOPE"}, {}, "Schema alter is not possible. The field NOPE does not exist in data class CUSTOMER"},
      {{"CODE"}, {"IX_NOPE"}, "Schema alter is not possible. The index IX_NOPE does not exist in data class CUSTOMER"},
  };
  for (const auto& c : cases) {
    Ref<TSchema> schema = SchemaOf(dataClass);
    EXPECT_EQ(MessageOf([&] { schema->Alter(c.fields, c.indices); }), c.want);
    // What was added for the earlier names stays.
    EXPECT_EQ(ColumnsOf(*schema->GetTablesAlter()->Get(0)), (Texts{"CODE"}));
  }
  // The search ignores case, climbs to the base class and returns the class that defines the
  // field, or null if none does.
  EXPECT_EQ(GetFieldDataClass(Ref<IDataClass>(dataClass.get()), "Name").get(), static_cast<IDataClass*>(base.get()));
  EXPECT_EQ(GetFieldDataClass(Ref<IDataClass>(dataClass.get()), "other"), nullptr);
}

TEST(SchemaFromDataClass, BuiltNamesMustBeIdentifiers) {
  const struct {
    const char* className;
    const char* fieldName;
    std::string want;  // part of the message; empty: builds
  } cases[] = {
      {"SYS$GRANTEE", "LOGIN", ""},
      // "UK_" + 14 + "_" + 14 characters: 32, one above the limit.
      {"ABCDEFGHIJKLMN", "OPQRSTUVWXYZAB", "the constraint name \"UK_ABCDEFGHIJKLMN_OPQRSTUVWXYZAB\""},
      {"ORDER ITEMS", "CODE", "the table name \"ORDER ITEMS\""},
      {"ORDERS", "CO\"DE", "the column name \"CO\"DE\""},
  };
  for (const auto& c : cases) {
    Ref<FakeDataClass> dataClass = MakeClass(c.className);
    // The field is unique so that a key name is built from the class name and the field name,
    // which is what makes the long pair exceed the limit.
    dataClass->Field(c.fieldName, dtVarString, 10, 0, false, true);
    const std::string message = MessageOf([&] { SchemaOf(dataClass)->Schema_Create(kAllSchemaKinds); });
    if (c.want.empty())
      EXPECT_EQ(message, "");
    else
      EXPECT_NE(message.find(c.want), std::string::npos) << message;
  }
}

// ---------------------------------------------------------------------------
// Verification

// A storage schema whose Read fills the tables the test prepared.
class FakeStorageSchema final : public TSchema {
 public:
  FakeStorageSchema(Ref<IDataClass> dataClass, std::function<void(TSchema&)> read)
      : TSchema(nullptr, nullptr, std::move(dataClass)), fRead(std::move(read)) {}
  void Read() override {
    // Counts the call before the callback runs, so the tests can tell whether Verify read the
    // storage or reused the tables it had.
    ++fReads;
    fRead(*this);
  }
  int fReads = 0;

 private:
  std::function<void(TSchema&)> fRead;
};

struct TFinding {
  TSchemaVerifyError kind;
  std::string name;
  std::string text;
  // Lets whole lists of findings be compared in one expectation, which checks their number and
  // order as well.
  bool operator==(const TFinding&) const = default;
};
// Used by the test library to print a finding when a comparison fails. It must stay in the
// namespace of TFinding to be found.
std::ostream& operator<<(std::ostream& out, const TFinding& f) {
  return out << static_cast<int>(f.kind) << " " << f.name << ": " << f.text;
}

std::vector<TFinding> FindingsOf(const Ref<ISchemaVerifies>& result) {
  std::vector<TFinding> findings;
  // Verify returns null for an unsupported storage, which gives an empty list here. A test that
  // has to tell null from "no findings" must look at the pointer itself.
  for (int32_t i = 0; result && i < result->Count(); ++i) {
    Ref<ISchemaVerify> f = result->ByIndex(i);
    findings.push_back({f->Kind(), f->Name(), f->Description()});
  }
  return findings;
}

// The actual table of class T as the class defines it with its one column F,
// so that only what a test changes differs.
Ref<ISchemaTable> AddActualTable(TSchema& schema) {
  // Lower case on purpose of the comparison: table names match ignoring case, and messages about
  // redundant parts show this actual spelling, "Table t", while the others show "T".
  Ref<ISchemaTable> table = schema.AddTable("t");
  table->AddField("ID", dtFixString, 32, 0, true, Variant());
  table->AddConstraint("PK_T", "T", "ID", true, false, false, "", "", kUpdateNone, kDeleteNone);
  return table;
}

TEST(TSchemaVerify, UnsupportedStorageOrMissingTableEndsTheVerification) {
  Ref<FakeDataClass> dataClass = MakeClass("T");
  // Both flags would call for companion tables, so the single finding below proves that nothing is
  // checked after the main table is found missing.
  dataClass->fDocument = true;
  dataClass->fMonitored = true;
  Ref<FakeStorageSchema> unsupported =
      New<FakeStorageSchema>(Ref<IDataClass>(dataClass.get()), [](TSchema& s) { s.SetSupported(false); });
  EXPECT_FALSE(unsupported->Verify());
  EXPECT_EQ(unsupported->fReads, 1);

  Ref<FakeStorageSchema> missing = New<FakeStorageSchema>(Ref<IDataClass>(dataClass.get()), [](TSchema& s) {
    s.SetSupported(true);
    // This entry makes the list of tables non-empty without supplying T, so the second Verify does
    // not read again.
    s.AddTable("T$V");
  });
  EXPECT_EQ(FindingsOf(missing->Verify()),
            (std::vector<TFinding>{{mdvMissingTable, "T", "Expected table T is missing"}}));
  // Tables are read only while empty.
  missing->Verify();
  EXPECT_EQ(missing->fReads, 1);
}

TEST(TSchemaVerify, ColumnTypesFollowTheCompatibilityTable) {
  // The placeholders take the expected type first and the actual type second. Both texts are
  // ordinary pointers, not compile-time constants, so they have to be wrapped in fmt::runtime.
  const char* const g = "Table T expected field F type is {}, \nbut the actual type is {}";
  const char* const compatible =
      "Table T expected field F type is {}, \nbut the actual type is {} (actual type is compatible, but might cause "
      "problems)";
  // A decimal column can stand in for a whole number if it has enough digits: 2,147,483,647 needs
  // 10, so 10 is compatible and 9 is a mismatch; 9,223,372,036,854,775,807 needs 19, so 18 is too
  // few. Between two decimals the precision may differ, but the scale must be equal.
  const struct {
    DataType expected;
    int32_t size, scale;
    DataType actual;
    int32_t actualSize, actualScale;
    // Acceptance has a direction. An expected float may be stored as a double, a date as a date
    // with time and a memo as a blob, while the reverse of each is a mismatch.
    TSchemaVerifyError kind;  // mdvNone: accepted
    std::string text;
  } cases[] = {
      {dtInteger, 0, 0, dtInteger, 0, 0, mdvNone, ""},
      {dtInteger, 0, 0, dtNumeric, 10, 0, mdvCompatibleFieldType,
       fmt::format(fmt::runtime(compatible), "Whole number", "Decimal number")},
      {dtInteger, 0, 0, dtNumeric, 9, 0, mdvMismatchedFieldType,
       fmt::format(fmt::runtime(g), "Whole number", "Decimal number")},
      {dtLargeint, 0, 0, dtNumeric, 19, 0, mdvCompatibleFieldType,
       fmt::format(fmt::runtime(compatible), "Large whole number", "Decimal number")},
      {dtLargeint, 0, 0, dtNumeric, 18, 0, mdvMismatchedFieldType,
       fmt::format(fmt::runtime(g), "Large whole number", "Decimal number")},
      {dtCurrency, 0, 0, dtNumeric, 18, 4, mdvNone, ""},
      {dtCurrency, 0, 0, dtNumeric, 18, 2, mdvMismatchedFieldType,
       "Table T expected field F type is Currency (scale 4), \nbut the actual type is Decimal number (scale 2)"},
      {dtBoolean, 0, 0, dtFixString, 1, 0, mdvNone, ""},
      {dtBoolean, 0, 0, dtFixString, 2, 0, mdvMismatchedFieldType,
       "Table T expected field F type is Yes/No (0), \nbut the actual type is " +
           TDataClassField::DataTypeToStr(dtFixString) + " (2)"},
      {dtMemo, 0, 0, dtBlob, 0, 0, mdvNone, ""},
      {dtBlob, 0, 0, dtMemo, 0, 0, mdvMismatchedFieldType,
       fmt::format(fmt::runtime(g), TDataClassField::DataTypeToStr(dtBlob), TDataClassField::DataTypeToStr(dtMemo))},
      {dtFixString, 10, 0, dtFixString, 20, 0, mdvMismatchedFieldType,
       fmt::format("Table T expected field F type is {0} (10), \nbut the actual type is {0} (20)",
                   TDataClassField::DataTypeToStr(dtFixString))},
      {dtVarString, 10, 0, dtHyperLink, 10, 0, mdvNone, ""},
      {dtNumeric, 10, 2, dtNumeric, 20, 2, mdvNone, ""},
      {dtNumeric, 10, 2, dtNumeric, 20, 1, mdvMismatchedFieldType,
       "Table T expected field F type is Decimal number (scale 2), but the actual type is Decimal number (scale 1)"},
      {dtFloat, 0, 0, dtDouble, 0, 0, mdvNone, ""},
      {dtDouble, 0, 0, dtFloat, 0, 0, mdvMismatchedFieldType,
       fmt::format(fmt::runtime(g), TDataClassField::DataTypeToStr(dtDouble), TDataClassField::DataTypeToStr(dtFloat))},
      {dtDate, 0, 0, dtDateTime, 0, 0, mdvNone, ""},
      {dtDateTime, 0, 0, dtDate, 0, 0, mdvMismatchedFieldType,
       fmt::format(fmt::runtime(g), TDataClassField::DataTypeToStr(dtDateTime), "Date")},
  };
  for (const auto& c : cases) {
    Ref<FakeDataClass> dataClass = MakeClass("T");
    dataClass->Field("F", c.expected, c.size, c.scale);
    Ref<TSchema> schema = SchemaOf(dataClass);
    // The actual column is "f" and the expected one "F". They match ignoring case, and the finding
    // takes the name of the expected column.
    AddActualTable(*schema)->AddField("f", c.actual, c.actualSize, c.actualScale, false, Variant());
    std::vector<TFinding> want;
    if (c.kind != mdvNone) want.push_back({c.kind, "F", c.text});
    Ref<ISchemaVerifies> result = schema->Verify();
    EXPECT_EQ(FindingsOf(result), want) << static_cast<int>(c.expected) << " as " << static_cast<int>(c.actual);
    // The finding carries the expected column, which is what Difference later needs to alter the
    // table.
    if (c.kind != mdvNone) {
      EXPECT_EQ(result->ByIndex(0)->Field()->Name(), "F");
    }
  }

  Ref<FakeDataClass> dataClass = MakeClass("T");
  // The types are equal on both sides, and the call still raises, because this type cannot be
  // stored at all. The message uses the actual spelling, "f".
  dataClass->Field("F", dtObject);
  Ref<TSchema> schema = SchemaOf(dataClass);
  AddActualTable(*schema)->AddField("f", dtObject, 0, 0, false, Variant());
  EXPECT_EQ(MessageOf([&] { schema->Verify(); }), "DB driver. Field f data type is not supported.");
}

TEST(TSchemaVerify, ReportsColumnsMissingRedundantAndWithOtherMandatoryFlag) {
  Ref<FakeDataClass> dataClass = MakeClass("SYS$GRANTEE");
  dataClass->Field("LOGIN", dtVarString, 64, 0, true);
  dataClass->Field("NAME", dtVarString, 40);
  dataClass->Field("MAIL", dtVarString, 40);
  Ref<TSchema> schema = SchemaOf(dataClass);
  Ref<ISchemaTable> table = schema->AddTable("SYS$GRANTEE");
  table->AddField("ID", dtFixString, 32, 0, true, Variant());
  // Differs in size and in the mandatory flag, so one column yields two findings, the flag before
  // the type.
  table->AddField("LOGIN", dtVarString, 32, 0, false, Variant());
  table->AddField("NAME", dtVarString, 40, 0, true, Variant());
  // The class does not define this column either, yet it is expected to go unreported, unlike OLD.
  table->AddField("PWD", dtVarString, 64, 0, false, Variant());
  table->AddField("OLD", dtInteger, 0, 0, false, Variant());
  table->AddConstraint("PK_GRANTEE", "SYS$GRANTEE", "ID", true, false, false, "", "", kUpdateNone, kDeleteNone);
  // Findings about the class's columns come first, in the order of the class, followed by columns
  // that only the actual table has.
  EXPECT_EQ(
      FindingsOf(schema->Verify()),
      (std::vector<TFinding>{
          {mdvMismatchedFieldMust, "LOGIN",
           "Table SYS$GRANTEE expected field LOGIN is not nullable (must have a value), \nbut the actual field is "
           "nullable (can be without a value)!"},
          {mdvMismatchedFieldType, "LOGIN",
           "Table SYS$GRANTEE expected field LOGIN type is " + TDataClassField::DataTypeToStr(dtVarString) +
               " (64), \nbut the actual type is " + TDataClassField::DataTypeToStr(dtVarString) + " (32)"},
          {mdvMismatchedFieldMust, "NAME",
           "Table SYS$GRANTEE expected field NAME is nullable (can be without a value), \nbut the actual field is not "
           "nullable (must have a value)!"},
          {mdvMissingField, "MAIL", "Table SYS$GRANTEE expected field MAIL (40) is missing"},
          {mdvRedundantField, "OLD", "Table SYS$GRANTEE has redundant field OLD"},
      }));
}

TEST(TSchemaVerify, IndicesCompareByTheirOrderedColumns) {
  Ref<FakeDataClass> customer = MakeClass("CUSTOMER");
  Ref<FakeDataClass> dataClass = MakeClass("T");
  dataClass->Field("A", dtInteger);
  dataClass->Field("B", dtInteger);
  // The lookup makes "FK_T_C" an expected foreign key, which explains the index of that name in
  // the actual table.
  dataClass->Lookup("C", customer, "ID");
  dataClass->Index("IX_T_AB", false, "A,B");
  dataClass->Index("IX_T_BA", false, "B,A");
  dataClass->Index("IX_T_A", true, "A");
  Ref<TSchema> schema = SchemaOf(dataClass);
  Ref<ISchemaTable> table = AddActualTable(*schema);
  table->AddField("A", dtInteger, 0, 0, false, Variant());
  table->AddField("B", dtInteger, 0, 0, false, Variant());
  table->AddField("C", dtFixString, 32, 0, false, Variant());
  table->AddConstraint("FK_T_C", "T", "C", false, true, false, "CUSTOMER", "ID", kUpdateNone, kDeleteNone);
  table->AddIndex("OTHER_NAME", false, {"a", "b"});  // same columns, same order
  // No index of the class has the columns A,C, so this one is redundant. The missing IX_T_BA is
  // not satisfied by an index on A,B either, since the order of columns counts.
  table->AddIndex("IX_REVERSED", false, {"A", "C"});
  // The same column as the expected index but not unique, which is reported as one mismatch and
  // not as a missing plus a redundant index.
  table->AddIndex("IX_T_A", false, {"A"});
  // Neither the class nor the actual table has a constraint of this name, and the index is still
  // expected to go unreported.
  table->AddIndex("FK_APP", false, {"B"});
  table->AddIndex("fk_t_c", false, {"C"});  // the database's index of the foreign key
  table->AddIndex("PK_T", true, {"ID"});
  EXPECT_EQ(FindingsOf(schema->Verify()),
            (std::vector<TFinding>{
                {mdvMissingIndex, "IX_T_BA", "Table T is missing index IX_T_BA on field(s) B,A"},
                {mdvMismatchedIndex, "IX_T_A",
                 "Table's T index IX_T_A on field(s) A is mismatched. Expected unique index, while actual index is "
                 "not-unique"},
                {mdvRedundantIndex, "IX_REVERSED", "Table t has redundant index IX_REVERSED on field(s) A,C"},
            }));
}

TEST(TSchemaVerify, ConstraintsMatchByTheirTarget) {
  Ref<FakeDataClass> customer = MakeClass("CUSTOMER");
  Ref<FakeDataClass> dataClass = MakeClass("T");
  dataClass->Lookup("Buyer", customer, "ID");
  dataClass->Lookup("Payer", customer, "ID");  // two expected keys, one actual
  dataClass->Field("CODE", dtVarString, 10, 0, false, true);
  dataClass->Field("REF", dtVarString, 10, 0, false, true);
  dataClass->Field("KEY", dtVarString, 10);
  dataClass->Index("IX_T_KEY", true, "KEY");
  Ref<FakeDataClass> master = MakeClass("MASTER");
  dataClass->Lookup("Head", master, "ID");
  dataClass->DependsOn(Dependency::MasterDetailDependency, "MASTER", "ID");
  Ref<TSchema> schema = SchemaOf(dataClass);
  Ref<ISchemaTable> table = AddActualTable(*schema);
  for (const char* column : {"Buyer", "Payer", "CODE", "REF", "KEY", "Head"})
    table->AddField(column, dtFixString, 32, 0, false, Variant());
  table->AddConstraint("FK_X", "T", "Buyer", false, true, false, "CUSTOMER", "ID", kUpdateNone, kDeleteNone);
  // Differs from the expected key in its name, in the case of its target and in its cascade, and
  // none of this leads to a finding.
  table->AddConstraint("FK_Y", "T", "Payer", false, true, false, "customer", "id", kUpdateNone, kDeleteCascade);
  // The master-detail dependency makes the expected key cascade, so "set null" is a mismatch. Its
  // different name alone would not be one, as FK_X shows.
  table->AddConstraint("FK_H", "T", "Head", false, true, false, "MASTER", "ID", kUpdateNone,
                       TSchemaConstraintDeleteRule::scrDeleteSetNull);
  // The unique key the database keeps for the expected unique index.
  table->AddConstraint("UK_KEY", "T", "KEY", false, false, true, "", "", kUpdateNone, kDeleteNone);
  table->AddIndex("UK_KEY", true, {"KEY"});
  // Reported as redundant although the table has no column OLD: constraints are judged without
  // looking at the columns they name.
  table->AddConstraint("UK_OLD", "T", "OLD", false, false, true, "", "", kUpdateNone, kDeleteNone);
  // No field of the class refers to SYS$APP, and this key is nevertheless expected to go
  // unreported.
  table->AddConstraint("FK_APP", "T", "APP", false, true, false, "SYS$APP", "ID", kUpdateNone, kDeleteNone);
  // The columns are not what this test is about.
  for (const char* column : {"CODE", "REF", "KEY"}) table->AddField(column, dtVarString, 10, 0, false, Variant());
  std::vector<TFinding> findings = FindingsOf(schema->Verify());
  // AddField keeps the first definition of a column, so CODE, REF and KEY are still fixed text of
  // 32 characters where the class expects 10. Those type findings are left out here.
  std::erase_if(findings, [](const TFinding& f) { return f.kind == mdvMismatchedFieldType; });
  EXPECT_EQ(
      findings,
      (std::vector<TFinding>{
          {mdvMissingConstraint, "UK_T_CODE", "Table T is missing expected CONSTRAINT UK_T_CODE UNIQUE KEY (CODE)."},
          {mdvMissingConstraint, "UK_T_REF", "Table T is missing expected CONSTRAINT UK_T_REF UNIQUE KEY (REF)."},
          {mdvMismatchedConstraint, "FK_T_Head",
           "Table T constraint FK_T_Head is mismatched.\nExpected constraint is CONSTRAINT FK_T_Head FOREIGN KEY "
           "(Head) REFERENCES MASTER (ID) ON DELETE CASCADE\nActual constraint is   CONSTRAINT FK_H FOREIGN KEY "
           "(Head) REFERENCES MASTER (ID) ON DELETE SET NULL"},
          {mdvRedundantConstraint, "UK_OLD", "Table t has redundant CONSTRAINT UK_OLD UNIQUE KEY (OLD)."},
      }));

  // Neither primary, foreign nor unique. Such a constraint stops the verification with an error
  // and does not become a finding.
  table->AddConstraint("CK_ODD", "T", "X", false, false, false, "", "", kUpdateNone, kDeleteNone);
  EXPECT_EQ(MessageOf([&] { schema->Verify(); }), "Constraint CK_ODD is of unsupported type");
}

TEST(TSchemaVerify, CompanionTablesAreCheckedForExistenceOnly) {
  Ref<FakeDataClass> root = MakeClass("SYS$DOC");
  Ref<FakeDataClass> dataClass = MakeClass("T", Ref<IDataClass>(root.get()));
  // The companion tables take their names from the root class: $V and $F for documents, $A for
  // monitored classes. If the base is a document class as well, the derived class does not ask for
  // $V and $F again.
  const struct {
    bool document, baseDocument, monitored;
    std::vector<TFinding> want;
  } cases[] = {
      {false, false, false, {}},
      {true,
       false,
       false,
       {{mdvMissingVersionTable, "SYS$DOC$V", "Expected table SYS$DOC$V is missing"},
        {mdvMissingVersionTable, "SYS$DOC$F", "Expected table SYS$DOC$F is missing"}}},
      {true, true, false, {}},
      {false, false, true, {{mdvMissingAccessTable, "SYS$DOC$A", "Expected table SYS$DOC$A is missing"}}},
  };
  for (const auto& c : cases) {
    dataClass->fDocument = c.document;
    root->fDocument = c.baseDocument;
    dataClass->fMonitored = c.monitored;
    Ref<TSchema> schema = SchemaOf(dataClass);
    // T is derived from SYS$DOC, so the key from its ID to the base table is expected too; without
    // it each case would have one more finding.
    AddActualTable(*schema)->AddConstraint("FK_T", "T", "ID", false, true, false, "SYS$DOC", "ID", kUpdateNone,
                                           kDeleteCascade);
    EXPECT_EQ(FindingsOf(schema->Verify()), c.want);
    // The companion tables are the root's, found ignoring case.
    schema->AddTable("sys$doc$v")->AddField("ANY", dtInteger, 0, 0, false, Variant());
    schema->AddTable("SYS$DOC$F");
    schema->AddTable("sys$doc$a");
    EXPECT_TRUE(schema->Verify()->IsValid());
  }
}

// ---------------------------------------------------------------------------
// Difference

// A class whose actual table differs in every way at once.
struct TDifferenceFixture {
  Ref<FakeDataClass> dataClass = MakeClass("T");
  Ref<TSchema> schema;

  // Every entry on the class side has its counterpart, or a deliberate gap, among the actual parts
  // below. The primary key and ID match, so they add no findings.
  TDifferenceFixture() {
    dataClass->Field("NEW", dtInteger);                         // missing
    dataClass->Field("AMOUNT", dtLargeint);                     // type changed
    dataClass->Field("NOTE", dtVarString, 10, 0, true);         // mandatory flag
    dataClass->Field("CODE", dtVarString, 10, 0, false, true);  // missing unique key
    dataClass->Index("IX_T_NEW", false, "NEW");                 // missing
    dataClass->Index("IX_T_NOTE", true, "NOTE");                // uniqueness
    schema = SchemaOf(dataClass);
    Ref<ISchemaTable> table = AddActualTable(*schema);
    table->AddField("AMOUNT", dtInteger, 0, 0, false, Variant());
    table->AddField("NOTE", dtVarString, 10, 0, false, Variant());
    table->AddField("CODE", dtVarString, 10, 0, false, Variant());
    table->AddField("GONE", dtInteger, 0, 0, false, Variant());
    table->AddIndex("IX_T_NOTE", false, {"NOTE"});
    table->AddIndex("IX_GONE", false, {"GONE"});
    table->AddConstraint("UK_GONE", "T", "GONE", false, false, true, "", "", kUpdateNone, kDeleteNone);
  }
};

TEST(TSchemaDifference, TypeChangesAreAlteredNeverDropped) {
  TDifferenceFixture f;
  Ref<ISchemaVerifies> result = f.schema->Verify();
  // Four findings for columns (NEW, AMOUNT, NOTE, GONE), three for indices (IX_T_NEW, IX_T_NOTE,
  // IX_GONE) and two for unique keys (UK_T_CODE, UK_GONE).
  ASSERT_EQ(result->Count(), 9) << result->Description();
  result->Difference(Ref<ISchema>(f.schema.get()), kAllSchemaKinds, false);
  EXPECT_EQ(f.schema->TablesCreate()->Count(), 0);
  ASSERT_EQ(f.schema->TablesAlter()->Count(), 1);
  ASSERT_EQ(f.schema->TablesDrop()->Count(), 1);
  const TSchemaTable& alter = *f.schema->GetTablesAlter()->Get(0);
  const TSchemaTable& drop = *f.schema->GetTablesDrop()->Get(0);
  EXPECT_EQ(alter.GetTableName(), "T");
  // A changed type or mandatory flag leads to an alteration in place. Dropping and adding the
  // column again would lose its data.
  EXPECT_EQ(ColumnsOf(alter), (Texts{"NEW", "AMOUNT", "NOTE"}));
  // The alter list holds the column as the class wants it, not as the storage has it.
  EXPECT_EQ(alter.GetFields()->Find("AMOUNT")->GetDataType(), dtLargeint);
  EXPECT_EQ(ColumnsOf(drop), (Texts{"GONE"}));
  EXPECT_EQ(IndicesOf(alter), (Texts{"IX_T_NEW(NEW)", "IX_T_NOTE!(NOTE)"}));
  // A changed index is in both lists, so it is dropped and then built again. The entry to drop is
  // the expected index, hence the mark for unique, though the stored one is not unique.
  EXPECT_EQ(IndicesOf(drop), (Texts{"IX_T_NOTE!(NOTE)", "IX_GONE(GONE)"}));
  EXPECT_EQ(ConstraintsOf(alter), (Texts{"UK_T_CODE[T](CODE)"}));
  EXPECT_EQ(ConstraintsOf(drop), (Texts{"UK_GONE[T](GONE)"}));
  // The difference returns the schema and clears nothing.
  EXPECT_TRUE(SameObject(f.schema->Difference(result, kAllSchemaKinds, true), f.schema));
  // Three columns from the first call and the same three from the second: Difference appends
  // without searching for a column that is already listed.
  EXPECT_EQ(f.schema->GetTablesAlter()->Get(0)->GetFields()->Count(), 6);
}

TEST(TSchemaDifference, KindsSelectWhichFindingsBecomeChanges) {
  // sdkTable covers the columns alone. A unique index belongs to sdkIndices and not to
  // sdkUniqueKeys, and the fixture holds no foreign key that differs, so the last case changes
  // nothing.
  const struct {
    TSchemaKinds kinds;
    Texts alterColumns, alterIndices, alterConstraints, dropColumns, dropIndices, dropConstraints;
  } cases[] = {
      {TSchemaKinds{sdkIndices},
       {},
       {"IX_T_NEW(NEW)", "IX_T_NOTE!(NOTE)"},
       {},
       {},
       {"IX_T_NOTE!(NOTE)", "IX_GONE(GONE)"},
       {}},
      {TSchemaKinds{sdkTable}, {"NEW", "AMOUNT", "NOTE"}, {}, {}, {"GONE"}, {}, {}},
      {TSchemaKinds{sdkUniqueKeys}, {}, {}, {"UK_T_CODE[T](CODE)"}, {}, {}, {"UK_GONE[T](GONE)"}},
      {TSchemaKinds{sdkForeignKeys}, {}, {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, because Difference adds to the lists that earlier calls
    // filled.
    TDifferenceFixture f;
    f.schema->Difference(f.schema->Verify(), c.kinds, false);
    // Find gives null when the selected kinds called for no such table; the expectations below
    // treat that like a table without parts.
    auto alter = f.schema->GetTablesAlter()->Find("T");
    auto drop = f.schema->GetTablesDrop()->Find("T");
    SCOPED_TRACE(c.kinds.Bits());
    EXPECT_EQ(alter ? ColumnsOf(*alter) : Texts{}, c.alterColumns);
    EXPECT_EQ(alter ? IndicesOf(*alter) : Texts{}, c.alterIndices);
    EXPECT_EQ(alter ? ConstraintsOf(*alter) : Texts{}, c.alterConstraints);
    EXPECT_EQ(drop ? ColumnsOf(*drop) : Texts{}, c.dropColumns);
    EXPECT_EQ(drop ? IndicesOf(*drop) : Texts{}, c.dropIndices);
    EXPECT_EQ(drop ? ConstraintsOf(*drop) : Texts{}, c.dropConstraints);
  }
}

TEST(TSchemaDifference, MissingTableIsCreatedWithTheSelectedKindsOnly) {
  Ref<FakeDataClass> dataClass = MakeClass("T");
  dataClass->Field("A", dtInteger);
  dataClass->Index("IX_T_A", false, "A");
  Ref<TSchema> schema = SchemaOf(dataClass);
  // Keeps the list of tables from being empty. Otherwise Verify would call Read, which a plain
  // schema refuses, before it could report T as missing.
  schema->AddTable("OTHER");
  schema->Difference(schema->Verify(), TSchemaKinds{sdkIndices}, false);
  ASSERT_EQ(schema->TablesCreate()->Count(), 1);
  const TSchemaTable& created = *schema->GetTablesCreate()->Get(0);
  // The name belongs to sdkTable, which was not selected, so the created table carries its index
  // and an empty name.
  EXPECT_EQ(created.GetTableName(), "");
  EXPECT_EQ(ColumnsOf(created), Texts{});
  EXPECT_EQ(ConstraintsOf(created), Texts{});
  EXPECT_EQ(IndicesOf(created), (Texts{"IX_T_A(A)"}));
  EXPECT_EQ(schema->TablesAlter()->Count() + schema->TablesDrop()->Count(), 0);
}

TEST(TSchemaDifference, FindingsReadFromTextAreRefusedBeforeAnythingChanges) {
  TDifferenceFixture f;
  Ref<TSchemaVerifies> copy = New<TSchemaVerifies>(nullptr, nullptr, nullptr);
  // The round trip through text strips the columns, indices and constraints from the findings.
  copy->LoadFromString(f.schema->Verify()->SaveToString());
  copy->Add("T", mdvMissingTable, "Expected table T is missing", nullptr);
  EXPECT_EQ(MessageOf([&] { f.schema->Difference(Ref<ISchemaVerifies>(copy.get()), kAllSchemaKinds, false); }),
            "Schema difference is not possible. The finding NEW (mdvMissingField) has no column, index or "
            "constraint; verify the schema again");
  // All three lists are still empty, so the findings are checked before the first change and a
  // refused call leaves no half-built difference.
  EXPECT_EQ(f.schema->TablesCreate()->Count() + f.schema->TablesAlter()->Count() + f.schema->TablesDrop()->Count(), 0);
  // Findings the kinds leave out do not need their objects.
  Ref<TSchemaVerifies> tablesOnly = New<TSchemaVerifies>(nullptr, nullptr, nullptr);
  tablesOnly->LoadFromString(copy->SaveToString());
  // Even an empty set of kinds lets the missing table through, as that finding needs no object;
  // the column, index and key findings are passed over.
  f.schema->Difference(Ref<ISchemaVerifies>(tablesOnly.get()), TSchemaKinds{}, false);
  EXPECT_EQ(f.schema->TablesCreate()->Count(), 1);
}

}  // namespace
}  // namespace kz
