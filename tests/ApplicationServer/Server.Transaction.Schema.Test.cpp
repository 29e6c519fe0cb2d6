#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "../Support/EmbeddedFirebird.h"
#include "../Support/FakeDataClass.h"
#include "../Support/FakeQueryReader.h"
#include "../Support/FakeServer.h"
#include "../Support/PrivateTestRoots.h"
#include "../Support/TestFolder.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Query.Schema.h"
#include "Server.Storage.h"
#include "Server.Transaction.h"

namespace kz {
namespace {

using enum TDataClassField::DataType;
using testing::FakeDataClass;
using testing::FakeGrantee;
using testing::FakeStorage;

// A session without a server: enough for transactions and their schemas.
class SchemaSession final : public testing::FakeServerSessionBase {
 public:
  Ref<IGrantee> Grantee() override { return fGrantee; }
  Ref<ITransaction> AcquireTransaction() override {
    return New<TServerTransaction>(nullptr, Ref<IServerSession>(this), nullptr);
  }
  Ref<ITransactions> Transactions() override { return fList; }
  Ref<ILog> GetLog() override { return nullptr; }
  Ref<IServiceCreator> Service() override { return nullptr; }
  Ref<IClassMetadatas> DataClassGetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>&, TDateTime) override {
    return nullptr;
  }
  TDateTime ServerTime() override { return NowUtc(); }
  void AppRun(const std::string&, const std::string&, const std::string&, const std::string&, bool, std::string&,
              std::string&) override {}

  Ref<TServerTransactions> fList = New<TServerTransactions>();

 private:
  Ref<IGrantee> fGrantee = New<FakeGrantee>("0123456789ABCDEF0123456789ABCDEF", "user");
};

// ---------------------------------------------------------------------------
// Which driver transaction each schema step takes

// "<acquisition number> <step>" for every step of every driver transaction.
using Steps = std::vector<std::string>;

class StepDriverTransaction final : public TInterfacedObject, public IDataDriverTransaction {
 public:
  StepDriverTransaction(int number, Steps& steps, const std::string& failing)
      : fNumber(number), fSteps(steps), fFailing(failing) {}
  ~StepDriverTransaction() override { Step("Released"); }

  std::string Kind() override { return "Fake"; }
  int32_t ID() override { return 0; }
  bool InTransaction() override { return fLevel > 0; }
  void Start() override {
    ++fLevel;
    Step("Start");
  }
  void Commit() override {
    --fLevel;
    Step("Commit");
  }
  void TryCommit() override { Step("TryCommit"); }
  void SetGlobalID(std::string_view) override {}
  void Rollback() override {
    --fLevel;
    Step("Rollback");
  }
  void SequenceAdd(std::string_view) override { Step("SequenceAdd"); }
  void SequenceAlter(std::string_view, int32_t, int32_t) override { Step("SequenceAlter"); }
  void SequenceDrop(std::string_view) override { Step("SequenceDrop"); }
  Ref<IData> ExecuteProcedure(std::string_view, const Ref<IParameters>&) override { return Step("Procedure"); }
  Ref<IData> ExecuteSQL(std::string_view, const Ref<IParameters>&) override { return Step("SQL"); }
  Ref<IData> ExecuteSQL(std::string_view, const Ref<IParameters>&, const Ref<IParameters>&) override {
    return Step("SQL");
  }
  Ref<IData> ExecuteRead(std::string_view, const Ref<IParameters>&, const Ref<IParameters>&) override {
    return Step("SQL");
  }
  void ExecuteDDL(std::string_view, const Ref<IParameters>&) override { Step("DDL"); }
  TSQL ReadDataSQL(const Ref<IQueryReader>&, bool) override { return Step("ReadDataSQL"), TSQL{}; }
  TSQLs ReadSQLs(const Ref<IQueryReader>&, bool) override { return Step("ReadSQLs"), TSQLs{}; }
  std::vector<TSQL> InsertDataSQL(const Ref<IQueryReader>&, bool) override { return Step("Insert"), std::vector<TSQL>{}; }
  std::vector<TSQL> UpdateDataSQL(const Ref<IQueryReader>&, bool) override { return Step("Update"), std::vector<TSQL>{}; }
  std::vector<TSQL> DeleteDataSQL(const Ref<IQueryReader>&, bool) override { return Step("Delete"), std::vector<TSQL>{}; }
  void SchemaRead(const Ref<ISchema>& schema) override {
    Step("SchemaRead");
    schema->SetSupported(false);
  }
  void SchemaCreate(const Ref<ISchemaReader>&) override { Step("SchemaCreate"); }
  void SchemaDelete(const Ref<ISchemaReader>&) override { Step("SchemaDelete"); }
  void SchemaDrop(const Ref<ISchemaReader>&) override { Step("SchemaDrop"); }
  void SchemaAlter(const Ref<ISchemaReader>&) override { Step("SchemaAlter"); }
  std::string SchemaDDL(const Ref<ISchemaReader>&) override { return Step("SchemaDDL"), "script"; }

 private:
  Ref<IData> Step(const std::string& step) {
    fSteps.push_back(std::to_string(fNumber) + " " + step);
    if (step == fFailing) throw EBaseError("Server.Storage.DataDriver.Transaction", step, -1, TErrorSeverity::esError,
                                           "failed " + step);
    return nullptr;
  }

  int fNumber;
  Steps& fSteps;
  const std::string& fFailing;
  int fLevel = 0;
};

// A pool that numbers the driver transactions it hands out.
class StepDataStorage final : public TInterfacedObject, public testing::FakeDataStorageSettings, public IServerDataStorage {
 public:
  StepDataStorage() : FakeDataStorageSettings("S") {}
  std::string Kind() override { return "Fake"; }
  Ref<IDataDriverTransaction> AcquireTransaction(const Ref<ILog>&) override {
    return New<StepDriverTransaction>(++fAcquired, fSteps, fFailing);
  }
  Variant NextSequenceValue(const std::string&) override { return Variant(); }
  void LoadDrivers() override {}
  bool Loaded() override { return true; }
  TAccessAnswers& AccessAnswers() override { return Answers(); }

  Steps fSteps;
  std::string fFailing;
  int fAcquired = 0;
};

class TransactionSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { fStorage->fDataStorage = fPool; }
  void TearDown() override { fSession->fList->Clear(); }

  Ref<SchemaSession> fSession = New<SchemaSession>();
  Ref<StepDataStorage> fPool = New<StepDataStorage>();
  Ref<FakeStorage> fStorage = New<FakeStorage>("S");
  Ref<FakeDataClass> fClass = New<FakeDataClass>("T");
};

TEST_F(TransactionSchemaTest, WriteRunsEachStepOnItsOwnDriverTransactionOutsideTheServerTransaction) {
  Ref<TServerTransaction> transaction = New<TServerTransaction>(nullptr, fSession, nullptr);
  transaction->Start();
  transaction->TransactionAutoStart({fStorage});
  const Ref<IDataDriverTransaction> enlisted = transaction->GetStorageTransactions({fStorage}).at(0);

  transaction->Schema(fStorage, fClass)->Write();

  EXPECT_EQ(fPool->fSteps, (Steps{"1 Start", "2 SchemaDrop", "2 Released", "3 SchemaDelete", "3 Released",
                                  "4 SchemaCreate", "4 Released", "5 SchemaAlter", "5 Released"}));
  EXPECT_TRUE(SameObject(transaction->GetStorageTransactions({fStorage}).at(0), enlisted));
  EXPECT_TRUE(transaction->InTransaction());
  transaction->Commit();
}

TEST_F(TransactionSchemaTest, AFailedStepEndsWriteWithItsErrorUnchanged) {
  fPool->fFailing = "SchemaCreate";
  Ref<ISchema> schema = fSession->AcquireTransaction()->Schema(fStorage, fClass);
  try {
    schema->Write();
    ADD_FAILURE() << "nothing raised";
  } catch (const EBaseError& error) {
    EXPECT_EQ(error.Method(), "SchemaCreate");
    EXPECT_EQ(error.Message(), "failed SchemaCreate");
  }
  EXPECT_EQ(fPool->fSteps, (Steps{"1 SchemaDrop", "1 Released", "2 SchemaDelete", "2 Released", "3 SchemaCreate",
                                  "3 Released"}));
}

TEST_F(TransactionSchemaTest, ReadAndDDLAreOneStepEach) {
  // The schema keeps its transaction alive on its own.
  Ref<ISchema> schema = fSession->AcquireTransaction()->Schema(fStorage, fClass);
  EXPECT_TRUE(SameObject(schema->DataClass(), fClass));
  EXPECT_TRUE(SameObject(schema->Storage(), fStorage));
  EXPECT_EQ(schema->DDL(), "script");
  EXPECT_FALSE(schema->Verify()) << "a storage that cannot read schemas verifies nothing";
  EXPECT_FALSE(schema->IsSupported());
  EXPECT_EQ(fPool->fSteps, (Steps{"1 SchemaDDL", "1 Released", "2 SchemaRead", "2 Released"}));
}

// ---------------------------------------------------------------------------
// Embedded Firebird

namespace fs = std::filesystem;

class TransactionSchemaOnFirebirdTest : public testing::TEmbeddedFirebirdTest {
 protected:
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    if (HasFatalFailure()) return;

    Ref<TDataStorage> data = New<TDataStorage>(nullptr);
    data->SetDriver("korvella.firebird");
    data->SetName(PathOf("SCHEMA.fdb"));
    data->SetHostName("");
    data->SetUserName("SYSDBA");
    data->SetPassword("masterkey");
    data->SetCharset("UTF8");
    data->SetPoolSize(2);
    Ref<TStorage> storage = New<TStorage>(nullptr);
    storage->SetName("FB");
    storage->SetDataStorage(data);
    fStorage = storage;
  }
  void TearDown() override {
    fSession->fList->Clear();
    TTempFolderTest::TearDown();
  }

  Ref<ISchema> Schema(const Ref<IDataClass>& dataClass) {
    return fSession->AcquireTransaction()->Schema(fStorage, dataClass);
  }
  // Verifies the class against the database and writes what differs.
  void Update(const Ref<IDataClass>& dataClass) {
    Ref<ISchema> schema = Schema(dataClass);
    schema->Difference(schema->Verify(), kAllSchemaKinds, false);
    schema->Write();
  }
  std::string Findings(const Ref<IDataClass>& dataClass) {
    Ref<ISchemaVerifies> verifies = Schema(dataClass)->Verify();
    return verifies ? verifies->Description() : "(not supported)";
  }
  Ref<IData> Sql(const std::string& sql) {
    return fSession->AcquireTransaction()->ExecuteSQL({fStorage}, sql, std::vector<TParameterRec>{});
  }
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> values;
    const Ref<IData> data = Sql(sql);
    for (int32_t r = 0; data && r < data->GetRecordsCount(); ++r)
      values.push_back(data->GetValue(r, 0).IsNull() ? "<null>" : VarToStr(data->GetValue(r, 0)));
    return values;
  }
  static Ref<FakeDataClass> Class(const std::string& name, int32_t nameSize) {
    Ref<FakeDataClass> dataClass = New<FakeDataClass>(name);
    dataClass->Field("NAME", dtVarString, nameSize);
    return dataClass;
  }

  Ref<SchemaSession> fSession = New<SchemaSession>();
  Ref<IStorage> fStorage;
};

TEST_F(TransactionSchemaOnFirebirdTest, ADocumentClassGetsItsThreeTablesAndVerifiesClean) {
  Ref<FakeDataClass> document = Class("DOCS", 40);
  document->fDocument = true;
  Ref<ISchema> schema = Schema(document);
  schema->Schema_Create(kAllSchemaKinds);
  for (const char* companion : {"DOCS$V", "DOCS$F"}) {
    Ref<ISchemaTable> table = schema->AddCreateTable(companion);
    table->AddField("ID", dtFixString, 32, 0, true, Variant());
    table->AddField("VERSION", dtInteger, 0, 0, true, Variant(int32_t(1)));
  }
  schema->Write();

  Ref<ISchema> actual = Schema(document);
  actual->Read();
  Ref<ISchemaReader> tables = Supports<ISchemaReader>(actual);
  ASSERT_EQ(tables->Tables()->Count(), 3);
  EXPECT_EQ(tables->Tables()->ByIndex(1)->TableName(), "DOCS$V");
  EXPECT_EQ(tables->Tables()->ByIndex(2)->TableName(), "DOCS$F");
  EXPECT_EQ(Findings(document), "");
}

TEST_F(TransactionSchemaOnFirebirdTest, AlterMakesColumnsRequiredWithoutLeavingNulls) {
  Ref<FakeDataClass> before = Class("ITEMS", 40);
  before->Field("NOTE", dtVarString, 20);
  Update(before);
  Sql("insert into ITEMS (ID, NAME) values ('1', 'one')");
  Sql("insert into ITEMS (ID, NAME, NOTE) values ('2', 'two', 'kept')");

  // NOTE becomes required, CODE is new and required.
  Ref<FakeDataClass> after = New<FakeDataClass>("ITEMS");
  after->Field("NAME", dtVarString, 40);
  after->GetFields()->Add("NOTE", "", "NOTE", TDataClassField::Kind::Data, dtVarString, Variant("none"), 20, 0, true);
  after->GetFields()->Add("CODE", "", "CODE", TDataClassField::Kind::Data, dtVarString, Variant("new"), 10, 0, true);
  Update(after);

  EXPECT_EQ(Column("select NOTE from ITEMS order by ID"), (std::vector<std::string>{"none", "kept"}));
  EXPECT_EQ(Column("select CODE from ITEMS order by ID"), (std::vector<std::string>{"new", "new"}));
  EXPECT_EQ(Findings(after), "");
}

TEST_F(TransactionSchemaOnFirebirdTest, AVarcharWidensInPlaceAndNeverNarrows) {
  Update(Class("WORDS", 10));
  Sql("insert into WORDS (ID, NAME) values ('1', 'alpha')");
  Sql("insert into WORDS (ID, NAME) values ('2', 'beta')");

  Ref<FakeDataClass> wider = Class("WORDS", 80);
  Update(wider);
  EXPECT_EQ(Column("select NAME from WORDS order by ID"), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(Findings(wider), "");

  try {
    Update(Class("WORDS", 4));
    ADD_FAILURE() << "the narrowing was written";
  } catch (const EBaseError& error) {
    EXPECT_EQ(error.Method(), "SchemaAlter");
    EXPECT_NE(error.Message().find("Table WORDS column NAME"), std::string::npos) << error.Message();
  }
  EXPECT_EQ(Column("select NAME from WORDS order by ID"), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(Findings(wider), "");
}

TEST_F(TransactionSchemaOnFirebirdTest, LowerCaseNamesWorkFromDDLToDataAndBack) {
  Ref<FakeDataClass> orders = New<FakeDataClass>("orders");
  orders->Field("name", dtVarString, 40);
  Update(orders);

  Ref<IDataDriverTransaction> driver =
      Supports<IServerDataStorage>(fStorage->GetDataStorage())->AcquireTransaction(nullptr);
  driver->Start();
  Ref<testing::FakeQueryReader> insert = New<testing::FakeQueryReader>();
  insert->AddFrom(testing::From("orders")).AddTable("orders", "", {{"ID", Variant("1")}, {"name", Variant("first")}});
  for (const TSQL& sql : driver->InsertDataSQL(insert, false)) driver->ExecuteSQL(sql.SQL, sql.Params);
  Ref<testing::FakeQueryReader> select = New<testing::FakeQueryReader>();
  select->AddFrom(testing::From("orders")).AddField("", "name");
  const TSQL query = driver->ReadDataSQL(select, false);
  const Ref<IData> data = driver->ExecuteSQL(query.SQL, query.Params);
  driver->Commit();
  driver = nullptr;

  ASSERT_TRUE(data);
  ASSERT_EQ(data->GetRecordsCount(), 1);
  EXPECT_EQ(VarToStr(data->GetValue(0, 0)), "first");
  EXPECT_EQ(Findings(orders), "");
}


}  // namespace
}  // namespace kz
