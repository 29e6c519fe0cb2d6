/*
 * Tests how TServerTransaction spreads one unit of work over several storages, mostly with driver
 * transactions that only write down what they are asked to do. A test fills the DriverPlan of each
 * storage, runs a transaction, and compares the lines its FakeDriverTransactions left in the
 * shared Journal with the expected ones. Steps of different storages may run on different threads,
 * so the journal locks itself, while a plan is read without a lock and must be set beforehand. The
 * decision record tests also point the process-wide decision log at a folder of their own and set
 * it back afterwards. The last fixture repeats the main promises on real embedded Firebird
 * databases.
 */
#include "Server.Transaction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "../Support/EmbeddedFirebird.h"
#include "../Support/FakeDataClass.h"
#include "../Support/FakeServer.h"
#include "../Support/PrivateTestRoots.h"
#include "../Support/TestFolder.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Server.Storage.h"
#include "Server.Transaction.Recovery.h"

#if defined(__SANITIZE_ADDRESS__)
// The Firebird client, its embedded engine and the ICU it loads keep
// allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer calls this hook by its fixed name; each line suppresses the leaks whose stack
  // passes through a module of that name.
  return "leak:libfbclient.so\nleak:libEngine12.so\nleak:libicuuc.so\n";
}
#endif

namespace kz {
namespace {

using testing::FakeGrantee;
using testing::FakeStorage;
using testing::FakeStorages;

// What every fake driver transaction of one test did, in the order it
// happened: "<storage> <step>[ <detail>]". Shared across pool threads.
class Journal {
 public:
  // The order of the lines is the order in which threads get the lock, so lines of different
  // storages may interleave while those of one storage keep their sequence.
  void Add(std::string line) {
    std::lock_guard<std::mutex> hold(fLock);
    fLines.push_back(std::move(line));
  }
  // Returns a copy, so a caller can walk it without holding the lock while other threads go on
  // adding.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(fLock);
    return fLines;
  }
  // The lines that end with the step `step` (detail included), in order.
  std::vector<std::string> Only(const std::string& step) {
    // Everything after the first space must equal `step`, not merely contain it. Only("Commit")
    // finds "S1 Commit" but not "S1 TryCommit", and "S1 Execute update ()" is found only by
    // "Execute update ()".
    std::vector<std::string> result;
    // Goes through Lines() and takes no lock of its own; the mutex is not recursive, so locking
    // here as well would hang.
    for (const std::string& line : Lines())
      if (line.size() > step.size() && line.compare(line.find(' ') + 1, std::string::npos, step) == 0)
        result.push_back(line);
    return result;
  }
  std::string Joined() {
    std::string text;
    for (const std::string& line : Lines()) text += line + "\n";
    return text;
  }
  void Clear() {
    // Tests call this after their setup, so that exact comparisons see only the phase under test.
    std::lock_guard<std::mutex> hold(fLock);
    fLines.clear();
  }

 private:
  std::mutex fLock;
  std::vector<std::string> fLines;
};

// How the fake driver transactions of one storage behave. Set before the
// transaction runs; only read while it runs.
struct DriverPlan {
  // Step name ("TryCommit", "Execute", "Acquire" ...) -> error message.
  std::map<std::string, std::string> failures;
  // Sleeps up to 2999 microseconds before each step, which shuffles the finishing order of
  // parallel storages and exposes code that relies on it.
  bool randomDelay = false;
  // The rows of every record set a statement gives (one column "V"); none:
  // the statement gives no record set.
  std::optional<std::vector<std::string>> rows;
  // What a procedure writes into every parameter that has a kind.
  std::string output;
  // Sees every step with the global identifier the transaction was given.
  std::function<void(const std::string& step, const std::string& globalID)> observe;
};

// The storage creates transactions and each transaction refers back to its storage, so one of the
// two types has to be declared ahead.
class FakeDataStorage;

// Stands for the branch of one storage. It keeps a start level, and its driver calls go through
// Step, which records them and throws where the plan asks for a failure.
class FakeDriverTransaction final : public TInterfacedObject, public IDataDriverTransaction {
 public:
  // The journal and the plan are kept by reference: a plan changed after the transaction was
  // acquired still takes effect, and the journal must outlive the transaction.
  FakeDriverTransaction(Ref<FakeDataStorage> storage, std::string name, Journal& journal, const DriverPlan& plan)
      : fStorage(std::move(storage)), fName(std::move(name)), fJournal(journal), fPlan(plan) {}
  // Defined below FakeDataStorage, because it touches a member of that class and needs the
  // complete type.
  ~FakeDriverTransaction() override;

  std::string Kind() override { return "Fake"; }
  int32_t ID() override { return 0; }
  bool InTransaction() override { return fLevel > 0; }
  // The level changes only after Step returns. A planned failure therefore leaves a failed start
  // unstarted, and a failed commit or rollback still open.
  void Start() override {
    Step("Start");
    ++fLevel;
  }
  void Commit() override {
    Step("Commit");
    --fLevel;
  }
  // A prepare leaves the level alone: the branch stays in its transaction until Commit or Rollback
  // follows.
  void TryCommit() override { Step("TryCommit"); }
  // Not recorded in the journal; the identifier is visible only to the plan's observer.
  void SetGlobalID(std::string_view id) override { fGlobalID = id; }
  void Rollback() override {
    Step("Rollback");
    --fLevel;
  }
  void SequenceAdd(std::string_view) override { Step("SequenceAdd"); }
  void SequenceAlter(std::string_view, int32_t, int32_t) override { Step("SequenceAlter"); }
  void SequenceDrop(std::string_view) override { Step("SequenceDrop"); }
  Ref<IData> ExecuteProcedure(std::string_view name, const Ref<IParameters>& parameters) override {
    // Recorded before the outputs are written, so the journal shows the values the caller passed
    // in.
    Step("Procedure", std::string(name) + " " + Describe(parameters));
    // Only a parameter with a kind counts as an output; one without a kind keeps the caller's
    // value.
    for (int32_t k = 0; k < parameters->Count(); ++k)
      if (!parameters->Get(k)->GetKind().empty()) parameters->Get(k)->SetValue(Variant(fPlan.output));
    return Rows();
  }
  Ref<IData> ExecuteSQL(std::string_view sql, const Ref<IParameters>& parameters) override {
    Step("Execute", std::string(sql) + " " + Describe(parameters));
    return Rows();
  }
  // Records the SQL without its parameters, so a read shows up as "S1 Execute select@S1", with no
  // parentheses after it.
  Ref<IData> ExecuteSQL(std::string_view sql, const Ref<IParameters>&, const Ref<IParameters>&) override {
    Step("Execute", std::string(sql));
    return Rows();
  }
  Ref<IData> ExecuteRead(std::string_view sql, const Ref<IParameters>& parameters,
                         const Ref<IParameters>& additional) override {
    // The journal thus tells the two kinds of read apart: "Execute" inside a started driver
    // transaction, "Read" outside one.
    if (InTransaction()) return ExecuteSQL(sql, parameters, additional);
    Step("Read");
    return Rows();
  }
  void ExecuteDDL(std::string_view, const Ref<IParameters>&) override { Step("ExecuteDDL"); }
  TSQL ReadDataSQL(const Ref<IQueryReader>& query, bool) override {
    // The limit goes into the journal because it is the only trace of how many rows the caller
    // asked for.
    Step("ReadDataSQL", "limit=" + std::to_string(query->Limit()));
    // The storage name is part of the SQL, so a test can see that a statement runs on the storage
    // that generated it.
    return TSQL{"select@" + fName, nullptr, nullptr};
  }
  TSQLs ReadSQLs(const Ref<IQueryReader>&, bool) override {
    Step("ReadSQLs");
    TSQLs sqls;
    sqls.Select.SQL = "select@" + fName;
    return sqls;
  }
  std::vector<TSQL> InsertDataSQL(const Ref<IQueryReader>&, bool) override { return Statements("insert"); }
  std::vector<TSQL> UpdateDataSQL(const Ref<IQueryReader>&, bool) override { return Statements("update"); }
  std::vector<TSQL> DeleteDataSQL(const Ref<IQueryReader>&, bool) override { return Statements("delete"); }
  void SchemaRead(const Ref<ISchema>&) override { Step("SchemaRead"); }
  void SchemaCreate(const Ref<ISchemaReader>&) override { Step("SchemaCreate"); }
  void SchemaDelete(const Ref<ISchemaReader>&) override { Step("SchemaDelete"); }
  void SchemaDrop(const Ref<ISchemaReader>&) override { Step("SchemaDrop"); }
  void SchemaAlter(const Ref<ISchemaReader>&) override { Step("SchemaAlter"); }
  std::string SchemaDDL(const Ref<ISchemaReader>&) override {
    Step("SchemaDDL");
    return "script@" + fName;
  }

 private:
  // The order matters: the step is recorded and observed before a planned failure is thrown, so a
  // failed step still counts in the journal. With S2 failing its prepare, three storages still
  // give three "TryCommit" lines.
  void Step(const std::string& step, const std::string& detail = {}) {
    if (fPlan.randomDelay) {
      // One generator per thread, since std::mt19937 must not be used by several threads at once.
      thread_local std::mt19937 random(std::random_device{}());
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    fJournal.Add(fName + " " + step + (detail.empty() ? "" : " " + detail));
    // Runs on the thread that performs the step, so an observer that touches shared state has to
    // lock.
    if (fPlan.observe) fPlan.observe(step, fGlobalID);
    if (auto failure = fPlan.failures.find(step); failure != fPlan.failures.end())
      throw EServerError("TFakeDriverTransaction", "DataStorage." + step, 0, TErrorSeverity::esError, failure->second);
  }
  // Gives "(IN=given,OUT=unset)" for two parameters, and "()" for an empty list as well as for a
  // null one.
  static std::string Describe(const Ref<IParameters>& parameters) {
    std::string text;
    for (int32_t k = 0; parameters && k < parameters->Count(); ++k)
      text += (k ? "," : "") + parameters->Get(k)->GetName() + "=" + VarToStr(parameters->Value(k));
    return "(" + text + ")";
  }
  Ref<IData> Rows() const {
    // No rows in the plan means no record set at all, while an empty list gives a record set with
    // zero records. The merge tests need both.
    if (!fPlan.rows) return nullptr;
    Ref<TData> data = New<TData>();
    data->GetFields().Add("V");
    // Each value is written at the index one past the last record, so every one gets a record of
    // its own.
    for (const std::string& value : *fPlan.rows)
      data->SetValue(data->GetRecordsCount(), 0, Variant(value));
    return data;
  }
  std::vector<TSQL> Statements(const std::string& kind) {
    // For "insert" on S1 this records "S1 insertSQL" and returns "insert1@S1" and "insert2@S1".
    // Two statements are the least that can show their order.
    Step(kind + "SQL");
    return {TSQL{kind + "1@" + fName, nullptr, nullptr}, TSQL{kind + "2@" + fName, nullptr, nullptr}};
  }

  Ref<FakeDataStorage> fStorage;  // keeps the plan alive
  std::string fName;
  Journal& fJournal;
  const DriverPlan& fPlan;
  int32_t fLevel = 0;
  std::string fGlobalID;
};

// A data storage whose pool hands out fake driver transactions.
class FakeDataStorage final : public TInterfacedObject, public testing::FakeDataStorageSettings, public IServerDataStorage {
 public:
  FakeDataStorage(std::string name, Journal& journal) : FakeDataStorageSettings(std::move(name)), fJournal(journal) {}

  std::string Kind() override { return "Fake"; }
  // Recorded before the planned failure, so a refused acquisition still leaves its "Acquire" line
  // but adds nothing to fLogs.
  Ref<IDataDriverTransaction> AcquireTransaction(const Ref<ILog>& log) override {
    fJournal.Add(fName + " Acquire");
    if (auto failure = fPlan.failures.find("Acquire"); failure != fPlan.failures.end())
      throw EServerError("TFakeDataStorage", "DataStorage.AcquireTransaction", 0, TErrorSeverity::esError, failure->second);
    // A plain pointer that owns nothing; it is there only to be compared with the session's log.
    fLogs.push_back(log.get());
    // Hands over a reference to this storage, which keeps fPlan valid for as long as the driver
    // transaction lives.
    return New<FakeDriverTransaction>(Ref<FakeDataStorage>(this), fName, fJournal, fPlan);
  }
  Variant NextSequenceValue(const std::string&) override { return Variant(); }
  void LoadDrivers() override {}
  bool Loaded() override { return true; }
  TAccessAnswers& AccessAnswers() override { return Answers(); }

  DriverPlan fPlan;
  std::vector<ILog*> fLogs;  // the log of each acquisition
  std::atomic<int> fReleased{0};  // driver transactions gone back to the pool

 private:
  Journal& fJournal;
};

// The body runs before the member fStorage is released, so the storage still exists here even if
// this was the last reference to it.
FakeDriverTransaction::~FakeDriverTransaction() { ++fStorage->fReleased; }

// The storage registry: a plain storage list.
class FakeServerStorages final : public TInterfacedObject, public IServerStorages {
 public:
  int32_t Count() override { return fList->Count(); }
  Ref<IStorage> Get(int32_t index) override { return fList->Get(index); }
  Ref<IStorage> GetByID(const std::string& id) override { return fList->GetByID(id); }
  Ref<IStorage> GetByName(const std::string& name) override { return fList->GetByName(name); }
  Ref<IStorages> GetByType(const std::string& type) override { return fList->GetByType(type); }
  Ref<IStorage> Add() override { return fList->Add(); }
  Ref<IStorage> Append(const Ref<IStorage>& storage) override { return fList->Append(storage); }
  void Delete(const Ref<IStorage>& storage) override { fList->Delete(storage); }
  std::vector<Ref<IStorage>> ToArray() override { return fList->ToArray(); }
  std::vector<Ref<IStorage>> Filter(const std::function<bool(const Ref<IStorage>&)>& is) override {
    return fList->Filter(is);
  }
  // The tests reach a data storage through its storage and never through the registry, so these
  // lists stay null.
  Ref<IDataStorages> GetDataStorages() override { return nullptr; }
  Ref<IFileStorages> GetFileStorages() override { return nullptr; }
  void Init() override {}
  Ref<IStorage> AddSystemStorage() override { return nullptr; }

  Ref<FakeStorages> fList = New<FakeStorages>();
};

// Supplies the storage registry and answers null for the configuration, session, system storage
// and data classes.
class FakeServer final : public testing::FakeServerBase {
 public:
  Ref<IServerStorages> GetStorages() override { return fStorages; }
  Ref<IkzServerConfiguration> GetConfiguration() override { return nullptr; }
  Ref<IServerSession> GetSession() override { return nullptr; }
  Ref<IStorage> GetSystemStorage() override { return nullptr; }
  Ref<IServerDataClasses> GetDataClasses() override { return nullptr; }
  Ref<FakeServerStorages> fStorages = New<FakeServerStorages>();
};

// A session with a real transaction list. Its owner clears the list at the
// end, as a session does at logout.
class FakeServerSession final : public testing::FakeServerSessionBase {
 public:
  FakeServerSession(Ref<IkzServer> server, Ref<ILog> log)
      : fServer(std::move(server)),
        fLog(std::move(log)),
        fGrantee(New<FakeGrantee>("0123456789ABCDEF0123456789ABCDEF", "user")) {}
  Ref<IGrantee> Grantee() override { return fGrantee; }
  // Passes a reference to itself, but the transaction must not hold it strongly: the session owns
  // the list and the list owns open transactions, so a strong reference back would be a cycle.
  Ref<ITransaction> AcquireTransaction() override {
    return New<TServerTransaction>(fServer, Ref<IServerSession>(this), fLog);
  }
  Ref<ITransactions> Transactions() override { return fList; }
  Ref<ILog> GetLog() override { return fLog; }
  Ref<IServiceCreator> Service() override { return nullptr; }
  Ref<IClassMetadatas> DataClassGetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>&, TDateTime) override {
    return nullptr;
  }
  TDateTime ServerTime() override { return NowUtc(); }
  void AppRun(const std::string&, const std::string&, const std::string&, const std::string&, bool, std::string&,
              std::string&) override {}

  // Public so that the fixture can clear it. The clearing breaks off whatever a failed test left
  // open.
  Ref<TServerTransactions> fList = New<TServerTransactions>();

 private:
  Ref<IkzServer> fServer;
  Ref<ILog> fLog;
  Ref<IGrantee> fGrantee;
};

class ServerTransactionTest : public ::testing::Test {
 protected:
  void TearDown() override { fSession->fList->Clear(); }

  // A registered storage with a data storage of its own.
  Ref<IStorage> AddStorage(const std::string& name, const std::string& type = "W") {
    Ref<FakeStorage> storage = New<FakeStorage>(name, type);
    Ref<FakeDataStorage> data = New<FakeDataStorage>(name, fJournal);
    storage->fDataStorage = data;
    fServer->fStorages->Append(storage);
    // A second storage of the same name replaces this entry, while the registry keeps both. Tests
    // that add "S1" again in a loop therefore pass the returned storages on and do not look them
    // up by name.
    fData[name] = data;
    return storage;
  }
  // Names run from "S1" to "S<count>"; a count of 0 gives an empty list.
  std::vector<Ref<IStorage>> AddStorages(int count) {
    std::vector<Ref<IStorage>> storages;
    for (int i = 1; i <= count; ++i) storages.push_back(AddStorage("S" + std::to_string(i)));
    return storages;
  }
  // A misspelt storage name throws std::out_of_range here instead of quietly creating a plan
  // nobody reads.
  DriverPlan& Plan(const std::string& storage) { return fData.at(storage)->fPlan; }
  // Returns the class and not the interface, since the tests also call members such as InsertData
  // and TransactionAutoStart directly.
  Ref<TServerTransaction> NewTransaction() {
    return New<TServerTransaction>(fServer, fSession, fSession->GetLog());
  }
  // Finds by ID and then compares the objects, because a matching ID alone would not prove that
  // the list holds this very transaction.
  bool InSessionList(const Ref<TServerTransaction>& transaction) {
    return SameObject(fSession->Transactions()->GetByID(transaction->ID()), transaction);
  }
  static Ref<IQueryReader> ReaderOf(const Ref<IQuery>& query) { return Supports<IQueryReader>(query); }

  // Declared first and so destroyed last: the storages and their driver transactions hold plain
  // references to it.
  Journal fJournal;
  Ref<FakeServer> fServer = New<FakeServer>();
  Ref<FakeServerSession> fSession =
      New<FakeServerSession>(fServer, New<TLog>("transactions", kz::testing::PrivateTestRoot(), "Tests"));
  std::map<std::string, Ref<FakeDataStorage>> fData;
};

// ---------------------------------------------------------------------------
// Identifiers

// Run in a process of its own, so that no other test has started a
// transaction before.
bool FirstTwoIDsAreTwoAndThree() {
  Ref<FakeServer> server = New<FakeServer>();
  Ref<FakeServerSession> session = New<FakeServerSession>(server, nullptr);
  // A second session shows that the numbers come from one counter for the whole process and not
  // from one per session.
  Ref<FakeServerSession> other = New<FakeServerSession>(server, nullptr);
  Ref<ITransaction> first = session->AcquireTransaction();
  Ref<ITransaction> second = other->AcquireTransaction();
  // Before its first start a transaction has the ID 0, and its name is that number as text.
  const bool unstarted = first->ID() == 0 && first->Name() == "0";
  first->Start();
  second->Start();
  const bool ok = unstarted && first->ID() == 2 && first->Name() == "2" && second->ID() == 3 &&
                  second->Name() == "3";
  first->Commit();
  second->Commit();
  return ok;
}

TEST(TServerTransactionIDs, FirstStartInAFreshProcessTakesTwoThenThree) {
  // In this style the child process runs the test program afresh and enters only this test, so its
  // counter is unused. A plain fork would inherit the counter as earlier tests left it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The answer crosses the process boundary as the exit code: 0 when all IDs were right, otherwise
  // 1.
  EXPECT_EXIT(std::exit(FirstTwoIDsAreTwoAndThree() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(ServerTransactionTest, EachStartFromLevelZeroTakesTheNextID) {
  Ref<TServerTransaction> transaction = NewTransaction();
  Ref<FakeServerSession> otherSession = New<FakeServerSession>(fServer, nullptr);
  Ref<ITransaction> other = otherSession->AcquireTransaction();
  transaction->Start();
  // Earlier tests in the process have already used up IDs, so the rest of the test counts from
  // this value. If it is 10, `other` gets 11 and the second start of `transaction` gets 12.
  const int64_t first = transaction->ID();
  transaction->Start();  // nested: the ID stays
  EXPECT_EQ(transaction->ID(), first);
  // Two starts need two commits. Only the second brings the level back to zero, so that the later
  // Start takes a new ID.
  transaction->Commit();
  transaction->Commit();
  other->Start();
  EXPECT_EQ(other->ID(), first + 1);
  transaction->Start();  // the same object again: a new ID
  EXPECT_EQ(transaction->ID(), first + 2);
  EXPECT_EQ(transaction->Name(), std::to_string(first + 2));
  transaction->Rollback();
  other->Rollback();
}

// ---------------------------------------------------------------------------
// Levels, phases and the session's list

TEST_F(ServerTransactionTest, OnlyTheOutermostEndReachesTheDrivers) {
  // The level is 1 before the ops run. "Start Commit" goes to 2 and back to 1, so no driver sees a
  // commit. In "Start Rollback Commit" the inner rollback only lowers the level, and the outer
  // commit still commits.
  const struct {
    const char* ops;  // after a first Start and enlisting S1
    std::vector<std::string> journal;
    bool inTransaction;
  } cases[] = {
      {"Start Commit", {"S1 Acquire", "S1 Start"}, true},
      {"Start Commit Commit", {"S1 Acquire", "S1 Start", "S1 Commit"}, false},
      {"Start Rollback Commit", {"S1 Acquire", "S1 Start", "S1 Commit"}, false},
      {"Rollback", {"S1 Acquire", "S1 Start", "S1 Rollback"}, false},
  };
  const std::vector<Ref<IStorage>> storages = AddStorages(1);
  for (const auto& c : cases) {
    fJournal.Clear();
    Ref<TServerTransaction> transaction = NewTransaction();
    transaction->Start();
    // Enlists the storage without raising the level: it is acquired and started once, and one
    // commit is enough to end the transaction.
    transaction->TransactionAutoStart(storages);
    std::istringstream ops(c.ops);
    for (std::string op; ops >> op;) {
      if (op == "Start") transaction->Start();
      if (op == "Commit") transaction->Commit();
      if (op == "Rollback") transaction->Rollback();
    }
    EXPECT_EQ(fJournal.Lines(), c.journal) << c.ops;
    EXPECT_EQ(transaction->InTransaction(), c.inTransaction) << c.ops;
    EXPECT_EQ(InSessionList(transaction), c.inTransaction) << c.ops;
    // Ends the transaction that "Start Commit" left at level 1, so that it does not stay in the
    // session's list during the next case.
    if (c.inTransaction) transaction->Rollback();
  }
}

// Work is kept until the outermost end. A nested commit or rollback neither runs nor drops it; an
// outermost rollback, or a commit that fails, leaves it unrun.
TEST_F(ServerTransactionTest, WorkAfterTheCommitRunsOnceAfterTheOutermostCommitAndNeverAfterARollback) {
  const struct {
    const char* ops;  // after a first Start and enlisting S1; "A" adds work, "F" failing work
    const char* failingStep;
    std::vector<std::string> journal;
  } cases[] = {
      {"A Commit", nullptr, {"S1 Commit", "work 1"}},
      {"Start A Commit A F A Commit", nullptr, {"S1 Commit", "work 1", "work 2", "work 4"}},
      {"Start A Rollback Commit", nullptr, {"S1 Commit", "work 1"}},
      {"A Rollback", nullptr, {"S1 Rollback"}},
      {"Start A Commit Rollback", nullptr, {"S1 Rollback"}},
      {"A Commit", "Commit", {"S1 Commit"}},
  };
  const std::vector<Ref<IStorage>> storages = AddStorages(1);
  for (const auto& c : cases) {
    fJournal.Clear();
    // The one storage serves all cases, so the failure planned for an earlier case has to go
    // first.
    Plan("S1").failures.clear();
    if (c.failingStep) Plan("S1").failures[c.failingStep] = "lost";
    Ref<TServerTransaction> transaction = NewTransaction();
    transaction->Start();
    transaction->TransactionAutoStart(storages);
    std::istringstream ops(c.ops);
    int added = 0;
    try {
      for (std::string op; ops >> op;) {
        if (op == "Start") transaction->Start();
        if (op == "Commit") transaction->Commit();
        if (op == "Rollback") transaction->Rollback();
        // Failing work takes a number too. In "Start A Commit A F A Commit" the failing one is
        // number 3, so "work 1", "work 2", "work 4" shows that its error stopped neither the work
        // after it nor the commit.
        const int number = op == "A" || op == "F" ? ++added : added;
        // The number is captured by value, because the work runs later, when `number` is out of
        // scope.
        if (op == "A") transaction->AfterCommit([this, number] { fJournal.Add("work " + std::to_string(number)); });
        if (op == "F") transaction->AfterCommit([] { throw Exception("no such content"); });
      }
    } catch (const EServerError& error) {
      EXPECT_EQ(error.Description(), "lost") << c.ops;
    }
    // Keeps the ends and the work and drops the "Acquire" and "Start" lines. With one storage
    // there is no prepare, so the "Commit" ending matches only real commits.
    std::vector<std::string> journal;
    for (const std::string& line : fJournal.Lines())
      if (line.starts_with("work") || line.ends_with("Commit") || line.ends_with("Rollback")) journal.push_back(line);
    EXPECT_EQ(journal, c.journal) << c.ops;
    // A case whose commit failed may leave the transaction open, so it is ended here if need be.
    if (transaction->InTransaction()) transaction->Rollback();
  }
  // Outside a transaction the work runs at once.
  bool ran = false;
  // This transaction was never started, so there is no commit to wait for and the work runs inside
  // the call.
  NewTransaction()->AfterCommit([&ran] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(ServerTransactionTest, SeveralStoragesArePreparedBeforeAnyCommits) {
  // With 0, 1 and 3 storages the commit makes 0, 1 and 6 driver calls: a prepare is worth its cost
  // only when there is another storage to agree with.
  for (const int count : {0, 1, 3}) {
    fJournal.Clear();
    fData.clear();
    const std::vector<Ref<IStorage>> storages = AddStorages(count);
    Ref<TServerTransaction> transaction = NewTransaction();
    transaction->Start();
    transaction->TransactionAutoStart(storages);
    // The driver transactions exist already but read the plan by reference, so the delay hits just
    // the prepares and commits and not the enlisting.
    for (const Ref<IStorage>& storage : storages) Plan(storage->GetName()).randomDelay = true;
    fJournal.Clear();
    transaction->Commit();

    const std::vector<std::string> lines = fJournal.Lines();
    // "TryCommit" and "Commit" are counted apart because Only compares the whole step.
    const size_t prepares = fJournal.Only("TryCommit").size();
    EXPECT_EQ(prepares, count >= 2 ? static_cast<size_t>(count) : 0u) << count;
    EXPECT_EQ(fJournal.Only("Commit").size(), static_cast<size_t>(count)) << count;
    EXPECT_EQ(lines.size(), prepares + count) << count;
    // Every prepare comes before the first commit.
    for (size_t i = 0; i < prepares; ++i) EXPECT_NE(lines[i].find("TryCommit"), std::string::npos) << count;
    EXPECT_FALSE(InSessionList(transaction)) << count;
    EXPECT_FALSE(transaction->InTransaction()) << count;
  }
}

// ---------------------------------------------------------------------------
// Decision records

class ServerTransactionDecisionTest : public ServerTransactionTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own buffer
    // and `pattern` holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "kz-decisions-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fFolder = pattern + "/";
    // A folder below the new one, left for the decision log to create, so that a test can check
    // the permissions it is given.
    SetDecisionLogFolder(fFolder + "records/");
  }
  // The order matters: open transactions end while their decision folder still exists, then the
  // process-wide log goes back to its usual folder, and only then are the files removed. Later
  // tests would otherwise write to a deleted folder.
  void TearDown() override {
    ServerTransactionTest::TearDown();
    SetDecisionLogFolder(Environment().ApplicationDataDir() + "transactions/");
    std::filesystem::remove_all(fFolder);
  }
  // The storage names of the record of `globalID`, in order; "none" without.
  static std::string RecordOf(const std::string& globalID) {
    // Reads through DecisionLog().Records() and not from the files, so a file the log does not
    // accept as a record counts as "none".
    for (const TDecisionRecord& record : DecisionLog().Records()) {
      if (record.GlobalID != globalID) continue;
      std::string names;
      for (const TDecisionBranch& branch : record.Branches) names += (names.empty() ? "" : ",") + branch.Storage;
      return names;
    }
    return "none";
  }
  // Notes, at every step of every storage, the record its transaction has.
  void ObserveRecords(const std::vector<Ref<IStorage>>& storages) {
    // The observer runs inside the step, so for a commit it sees the record as it stands just
    // before that branch commits. The storage name is captured by value because the loop variable
    // does not last.
    for (const Ref<IStorage>& storage : storages)
      Plan(storage->GetName()).observe = [this, name = storage->GetName()](const std::string& step,
                                                                          const std::string& globalID) {
        // Steps of several storages call their observers at the same time, and fSeen and
        // fGlobalIDs have no other protection.
        std::lock_guard hold(fSeenLock);
        // A step taken before SetGlobalID would add an empty identifier. The tests that expect
        // exactly one entry thus also prove that the identifier was set before the driver's Start.
        fGlobalIDs.insert(globalID);
        // One entry looks like "S2 Commit record=S1,S2,S3".
        fSeen.push_back(name + " " + step + " record=" + RecordOf(globalID));
      };
  }

  std::string fFolder;
  std::mutex fSeenLock;
  std::vector<std::string> fSeen;
  std::set<std::string> fGlobalIDs;
};

TEST_F(ServerTransactionDecisionTest, TheRecordIsOnDiskFromThePreparesToTheLastCommitOnlyOverSeveralStorages) {
  // One storage decides by its own commit and needs no record. With three, a crash between two
  // commits would leave the rest undecided without one.
  for (const int count : {1, 3}) {
    fSeen.clear();
    fGlobalIDs.clear();
    fData.clear();
    const std::vector<Ref<IStorage>> storages = AddStorages(count);
    ObserveRecords(storages);
    Ref<TServerTransaction> transaction = NewTransaction();
    transaction->Start();
    transaction->TransactionAutoStart(storages);
    transaction->Commit();

    ASSERT_EQ(fGlobalIDs.size(), 1u) << "every branch carries the one identifier";
    const std::string id = *fGlobalIDs.begin();
    // The identifier begins with the prefix of this decision log and ends with the transaction's
    // ID, which ties a branch found in a database to both.
    EXPECT_TRUE(id.starts_with(DecisionLog().OwnPrefix()) && !DecisionLog().OwnPrefix().empty()) << id;
    EXPECT_TRUE(id.ends_with("-" + std::to_string(transaction->ID()))) << id;
    for (const std::string& seen : fSeen) {
      // The spaces on both sides keep the two steps apart: "S1 TryCommit record=none" contains no
      // " Commit ".
      const bool commit = seen.find(" Commit ") != std::string::npos;
      const bool prepare = seen.find(" TryCommit ") != std::string::npos;
      // The prepares run before the record exists; every commit after it.
      const std::string want = count > 1 && commit ? "record=S1,S2,S3" : "record=none";
      // Each commit has to see all three names, so no branch may be struck from the record while
      // another is still committing.
      if (commit || prepare) {
        EXPECT_NE(seen.find(want), std::string::npos) << seen << " of " << count;
      }
    }
    EXPECT_EQ(RecordOf(id), "none") << "the record goes once every branch committed";
  }
  EXPECT_TRUE(DecisionLog().Records().empty());
}

TEST_F(ServerTransactionDecisionTest, BranchesThatFailAfterTheDecisionMakeThePartialCommitErrorAndKeepTheRecord) {
  const std::vector<Ref<IStorage>> storages = AddStorages(3);
  ObserveRecords(storages);
  // S2 still prepares successfully, so its failure comes after the decision, when S1 and S3 can no
  // longer be undone.
  Plan("S2").failures["Commit"] = "Lost connection to server during query";
  Ref<TServerTransaction> transaction = NewTransaction();
  transaction->Start();
  transaction->TransactionAutoStart(storages);
  std::string message;
  try {
    transaction->Commit();
  } catch (const EServerError& error) {
    message = error.Message();
  }
  // The error has to name both groups, since the caller cannot learn in any other way which
  // storages hold the data.
  EXPECT_NE(message.find("The commit of transaction " + transaction->Name() + " is partial"), std::string::npos)
      << message;
  EXPECT_NE(message.find("committed on storages S1, S3; in doubt on storages S2"), std::string::npos) << message;
  EXPECT_NE(message.find("Lost connection to server during query"), std::string::npos) << message;
  ASSERT_EQ(fGlobalIDs.size(), 1u);
  EXPECT_EQ(RecordOf(*fGlobalIDs.begin()), "S2") << "recovery completes S2 by it";
  // Unlike after a failed prepare, the transaction is over: the decision was to commit, so there
  // is nothing left for the caller to roll back.
  EXPECT_FALSE(transaction->InTransaction());
  EXPECT_FALSE(DecisionLog().InFlight(*fGlobalIDs.begin())) << "recovery may complete it at once";
}

TEST_F(ServerTransactionDecisionTest, ARecordThatCannotBeWrittenCommitsNothingAndLeavesTheRollbackToTheCaller) {
  // A file where the folder should be.
  std::ofstream(fFolder + "blocked") << "x";
  // The path leads through a regular file, so the folder cannot be created and the write of the
  // record fails.
  SetDecisionLogFolder(fFolder + "blocked/records/");
  const std::vector<Ref<IStorage>> storages = AddStorages(2);
  Ref<TServerTransaction> transaction = NewTransaction();
  transaction->Start();
  transaction->TransactionAutoStart(storages);
  fJournal.Clear();
  EXPECT_THROW(transaction->Commit(), EServerError);
  // Both branches were already prepared when the record failed, and without a record none may
  // commit. They stay prepared until the caller's Rollback below undoes them.
  EXPECT_EQ(fJournal.Only("TryCommit").size(), 2u);
  EXPECT_TRUE(fJournal.Only("Commit").empty()) << fJournal.Joined();
  EXPECT_TRUE(transaction->InTransaction());
  transaction->Rollback();
  EXPECT_EQ(fJournal.Only("Rollback").size(), 2u);
}

TEST_F(ServerTransactionDecisionTest, RecordsAreCompleteOrAbsentAndShrinkAsTheirStoragesAreDone) {
  TDecisionLog& log = DecisionLog();
  const std::string id = log.GlobalID(7);
  // Each branch pairs a database with a storage name: here ":db1" with "A" and "host:db2" with
  // "B".
  log.Write({id, {{":db1", "A"}, {"host:db2", "B"}}});
  EXPECT_EQ(RecordOf(id), "A,B");
  // The temporary name must be gone once Write returns, leaving just the finished record.
  EXPECT_FALSE(std::filesystem::exists(log.Folder() + id + ".decision.tmp"));
  // Masked to the permission bits, the folder must be open to its owner and to nobody else.
  EXPECT_EQ(std::filesystem::status(log.Folder()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A torn write never carries the record's name; a foreign or torn file
  // is left alone and never read as a decision.
  std::ofstream(log.Folder() + log.GlobalID(8) + ".decision") << "korvella transaction decision 1\ncommit "
                                                               << log.GlobalID(8) << "\nbranch x\tX\n";
  std::ofstream(log.Folder() + "kz-..-x.decision") << "anything";
  // The two files written above also end in ".decision", yet only the record of `id` is counted.
  EXPECT_EQ(log.Records().size(), 1u);
  EXPECT_FALSE(log.HasRecord("../../etc/passwd"));

  // A branch is struck by its database and not by its storage name. "host:db2" takes out "B" and
  // leaves "A"; striking the last branch removes the record itself.
  log.BranchDone(id, "host:db2");
  EXPECT_EQ(RecordOf(id), "A");
  log.BranchDone(id, ":db1");
  EXPECT_FALSE(log.HasRecord(id));

  // The node part stays with the folder; the run part is new per process.
  TDecisionLog again(log.Folder());
  EXPECT_EQ(again.OwnPrefix(), log.OwnPrefix());
  // The same transaction number gives another identifier, so numbers that start again in a new
  // process do not meet records of the old one.
  EXPECT_NE(again.GlobalID(7), id);
  EXPECT_TRUE(TDecisionLog(fFolder + "empty/").OwnPrefix().empty()) << "no identifier was ever handed out there";
}

TEST_F(ServerTransactionTest, AFailedPrepareCommitsNothingAndKeepsEverythingForTheRollback) {
  const std::vector<Ref<IStorage>> storages = AddStorages(3);
  Plan("S2").failures["TryCommit"] = "M";
  Ref<TServerTransaction> transaction = NewTransaction();
  transaction->Start();
  transaction->TransactionAutoStart(storages);
  fJournal.Clear();

  try {
    transaction->Commit();
    ADD_FAILURE() << "the commit succeeded";
  } catch (const Exception& error) {
    // With several storages the messages of a step are joined, each followed by a line break, so
    // even a single failure ends in "\r\n".
    EXPECT_EQ(error.Message(), "M\r\n");
    EXPECT_EQ(dynamic_cast<const EBaseError*>(&error), nullptr) << "the joined error carries only the messages";
  }
  EXPECT_TRUE(fJournal.Only("Commit").empty()) << fJournal.Joined();
  // The failure of S2 does not keep the others from preparing; the outcome is judged only after
  // all three have answered.
  EXPECT_EQ(fJournal.Only("TryCommit").size(), 3u);
  EXPECT_TRUE(transaction->InTransaction());
  EXPECT_TRUE(InSessionList(transaction));

  fJournal.Clear();
  transaction->Rollback();
  // Sorted first, because the rollbacks of several storages may be recorded in any order.
  std::vector<std::string> rolledBack = fJournal.Lines();
  std::sort(rolledBack.begin(), rolledBack.end());
  EXPECT_EQ(rolledBack, (std::vector<std::string>{"S1 Rollback", "S2 Rollback", "S3 Rollback"}));
  EXPECT_FALSE(InSessionList(transaction));
}

TEST_F(ServerTransactionTest, OnlyExplicitlyStartedTransactionsAreInTheSessionList) {
  const std::vector<Ref<IStorage>> storages = AddStorages(1);
  Ref<TServerTransaction> explicitly = NewTransaction();
  explicitly->Start();
  EXPECT_TRUE(InSessionList(explicitly));
  // Inside a started transaction the operation only enlists the storage and executes; its commit
  // is left to whoever called Start.
  explicitly->ExecuteSQL(storages, "update", std::vector<TParameterRec>{});
  explicitly->Start();
  explicitly->Commit();
  EXPECT_TRUE(InSessionList(explicitly)) << "a nested commit keeps it open";
  EXPECT_TRUE(fJournal.Only("Commit").empty()) << "the data operation inside it does not commit";
  explicitly->Commit();
  EXPECT_FALSE(InSessionList(explicitly));
  EXPECT_EQ(fJournal.Only("Commit").size(), 1u);

  Ref<TServerTransaction> automatically = NewTransaction();
  // Without a Start the operation opens the transaction itself and commits it before returning. It
  // takes an ID but never appears in the session's list.
  automatically->ExecuteSQL(storages, "update", std::vector<TParameterRec>{});
  EXPECT_NE(automatically->ID(), 0);
  EXPECT_EQ(fSession->Transactions()->GetByID(automatically->ID()), nullptr);
  EXPECT_EQ(fSession->Transactions()->Count(), 0);
  EXPECT_EQ(fJournal.Only("Commit").size(), 2u) << "the operation that started it commits it";
}

TEST_F(ServerTransactionTest, ASessionDroppedWithoutALogoutFreesItsOpenTransactions) {
  const std::vector<Ref<IStorage>> storages = AddStorages(2);
  Ref<FakeServerSession> session = New<FakeServerSession>(fServer, nullptr);
  Weak<ITransaction> open;
  {
    // The inner scope drops the test's own reference, so afterwards only the session's list keeps
    // the transaction alive.
    Ref<ITransaction> transaction = session->AcquireTransaction();
    transaction->Start();
    transaction->ExecuteSQL(storages, "update", std::vector<TParameterRec>{});
    open = transaction;
  }
  ASSERT_FALSE(open.Expired()) << "the session's list keeps an open transaction";
  EXPECT_EQ(fData["S1"]->fReleased, 0);

  // Dropping the session frees its list, the list frees the transaction, and that frees both
  // driver transactions. Neither was asked to prepare or commit, so the update is not kept.
  const Weak<FakeServerSession> dropped(session);
  session = nullptr;
  EXPECT_TRUE(dropped.Expired()) << "nothing the session owns keeps it alive";
  EXPECT_TRUE(open.Expired());
  EXPECT_EQ(fData["S1"]->fReleased, 1);
  EXPECT_EQ(fData["S2"]->fReleased, 1);
  EXPECT_TRUE(fJournal.Only("Commit").empty());
  EXPECT_TRUE(fJournal.Only("TryCommit").empty());
}

TEST_F(ServerTransactionTest, ATransactionWhoseSessionEndedRefusesNewWork) {
  const std::vector<Ref<IStorage>> storages = AddStorages(1);
  Ref<FakeServerSession> session = New<FakeServerSession>(fServer, nullptr);
  Ref<ITransaction> transaction = session->AcquireTransaction();
  session = nullptr;
  // The transaction never started, so the message carries the ID 0.
  const std::string ended = "The session of transaction 0 has ended.";
  const std::function<void()> calls[] = {
      [&] { transaction->Start(); },
      [&] { transaction->Query(); },
      [&] { transaction->ExecuteSQL(storages, "update", std::vector<TParameterRec>{}); },
  };
  for (const auto& call : calls) {
    // Stays in place when a call throws nothing, so the failure output says that the work was
    // accepted.
    std::string message = "accepted";
    try {
      call();
    } catch (const EServerError& error) {
      message = error.what();
    }
    EXPECT_NE(message.find(ended), std::string::npos) << message;
  }
  EXPECT_FALSE(transaction->InTransaction());
  EXPECT_TRUE(fJournal.Only("Execute").empty());
}

// ---------------------------------------------------------------------------
// Enlisting

TEST_F(ServerTransactionTest, EnlistsEachStorageObjectOnceWithTheSessionLog) {
  const std::vector<Ref<IStorage>> storages = AddStorages(1);
  // Another object of the same name is another storage.
  Ref<FakeStorage> namesake = New<FakeStorage>("S1");
  // The storage is called "S1" like the first, but its driver records as "S1'", which keeps the
  // two apart in the journal.
  Ref<FakeDataStorage> namesakeData = New<FakeDataStorage>("S1'", fJournal);
  namesake->fDataStorage = namesakeData;
  Ref<TServerTransaction> transaction = NewTransaction();
  transaction->Start();
  transaction->ExecuteSQL(storages, "a", std::vector<TParameterRec>{});
  transaction->ExecuteSQL(storages, "b", std::vector<TParameterRec>{});
  transaction->ExecuteSQL({Ref<IStorage>(namesake)}, "c", std::vector<TParameterRec>{});
  transaction->Commit();

  EXPECT_EQ(fJournal.Only("Acquire"), (std::vector<std::string>{"S1 Acquire", "S1' Acquire"}));
  EXPECT_EQ(fJournal.Only("Start"), (std::vector<std::string>{"S1 Start", "S1' Start"}));
  // One entry for two statements on S1: the second statement reused the branch of the first. The
  // comparison is by address, so it must be the session's own log object.
  EXPECT_EQ(fData["S1"]->fLogs, (std::vector<ILog*>{fSession->GetLog().get()}));
}

TEST_F(ServerTransactionTest, AStorageWithoutDriverPoolUsesItsRegisteredNamesake) {
  AddStorage("Archive");
  // The name differs from the registered one in case only, so the lookup has to ignore case to
  // find "Archive".
  Ref<IStorage> outside = New<FakeStorage>("ARCHIVE");  // no data storage of its own
  Ref<TServerTransaction> transaction = NewTransaction();
  transaction->ExecuteSQL({outside}, "select", std::vector<TParameterRec>{});
  EXPECT_EQ(fJournal.Lines(), (std::vector<std::string>{"Archive Acquire", "Archive Start", "Archive Execute select ()",
                                                        "Archive Commit"}));

  // Neither the storage nor the registry offers a driver pool under this name, so the operation
  // fails before any driver is reached.
  Ref<IStorage> unknown = New<FakeStorage>("Nowhere");
  EXPECT_THROW(NewTransaction()->ExecuteSQL({unknown}, "select", std::vector<TParameterRec>{}), Exception);
}

TEST_F(ServerTransactionTest, AFailedEnlistingRollsNothingBack) {
  const std::vector<Ref<IStorage>> storages = AddStorages(2);
  Plan("S2").failures["Acquire"] = "no slot";
  Ref<TServerTransaction> transaction = NewTransaction();
  try {
    transaction->ExecuteSQL(storages, "update", std::vector<TParameterRec>{});
    ADD_FAILURE() << "the operation succeeded";
  } catch (const EServerError& error) {
    // Enlisting goes storage by storage and its error passes as it is: "no slot", without the line
    // break that joined errors carry.
    EXPECT_EQ(error.Message(), "no slot");
  }
  // S1 is acquired and started before S2 is refused. S2 never got a driver transaction, so the
  // later rollback reaches S1 alone.
  EXPECT_EQ(fJournal.Lines(), (std::vector<std::string>{"S1 Acquire", "S1 Start", "S2 Acquire"}));
  EXPECT_TRUE(transaction->InTransaction()) << "what was enlisted stays until the owner ends it";

  transaction->Rollback();
  EXPECT_EQ(fJournal.Only("Rollback"), (std::vector<std::string>{"S1 Rollback"}));
}

// ---------------------------------------------------------------------------
// Failures of the per-storage steps

TEST_F(ServerTransactionTest, FailuresOfOneParallelStepArriveTogetherInStorageOrder) {
  const std::vector<Ref<IStorage>> storages = AddStorages(3);
  for (const char* name : {"S1", "S2", "S3"}) Plan(name).randomDelay = true;
  Plan("S1").failures["Execute"] = "A";
  Plan("S3").failures["Execute"] = "C";
  // A wrong order would show up only now and then, hence the many runs with random delays. S3 may
  // fail before S1, yet the message must read A and then C.
  for (int run = 0; run < 50; ++run) {
    fJournal.Clear();
    Ref<TServerTransaction> transaction = NewTransaction();
    try {
      transaction->ExecuteSQL(storages, "update", std::vector<TParameterRec>{});
      ADD_FAILURE() << "the operation succeeded";
    } catch (const Exception& error) {
      ASSERT_EQ(error.Message(), "A\r\nC\r\n") << "run " << run;
    }
    ASSERT_EQ(fJournal.Only("Execute update ()").size(), 3u) << "every storage runs, run " << run;
    // The operation opened the transaction itself, so it also rolls back all three branches,
    // including S2, which did not fail.
    ASSERT_EQ(fJournal.Only("Rollback").size(), 3u) << "run " << run;
    ASSERT_TRUE(fJournal.Only("Commit").empty()) << "run " << run;
    ASSERT_FALSE(transaction->InTransaction());
  }
}

TEST_F(ServerTransactionTest, ADataOperationRollsBackOnlyWhatItStarted) {
  const std::vector<Ref<IStorage>> storages = AddStorages(3);
  Plan("S2").failures["Execute"] = "boom";
  for (const bool explicitly : {false, true}) {
    fJournal.Clear();
    Ref<TServerTransaction> transaction = NewTransaction();
    if (explicitly) transaction->Start();
    // Naming the storages here enlists nothing yet; the drivers are first reached by the Delete
    // below.
    Ref<IQuery> query = transaction->Query(storages, "T", "", false);
    try {
      query->Where("ID", TConditionOperator::coEqual, Variant("1"), {})->Delete();
      ADD_FAILURE() << "the delete succeeded";
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(), "boom\r\n");
    }
    // When the operation opened the transaction, it rolls back all 3 branches. When the caller
    // started it, there are 0 rollbacks, and the caller decides about the work done so far.
    EXPECT_EQ(fJournal.Only("Rollback").size(), explicitly ? 0u : 3u) << explicitly;
    EXPECT_TRUE(fJournal.Only("Commit").empty()) << explicitly;
    EXPECT_EQ(transaction->InTransaction(), explicitly);
    if (explicitly) transaction->Rollback();
  }
}

// Outside a started transaction a read takes an unstarted driver
// transaction per storage and sends no start, commit or rollback; inside one
// it runs in the enlisted branches, which it leaves open.
TEST_F(ServerTransactionTest, AReadOutsideATransactionStartsAndEndsNothing) {
  const std::vector<Ref<IStorage>> storages = AddStorages(3);
  Ref<TServerTransaction> transaction = NewTransaction();
  transaction->Query(storages, "T", "", false)->ReadData();
  EXPECT_EQ(fJournal.Only("Read").size(), 3u);
  EXPECT_EQ(fJournal.Only("Acquire").size(), 3u);
  for (const char* step : {"Start", "Commit", "TryCommit", "Rollback", "Execute"})
    EXPECT_TRUE(fJournal.Only(step).empty()) << step;
  EXPECT_FALSE(transaction->InTransaction());
  // The driver transactions go back as soon as the read is done, even though `transaction` itself
  // lives on.
  for (const char* name : {"S1", "S2", "S3"}) EXPECT_EQ(fData[name]->fReleased, 1) << name << " has its reader back";

  Plan("S2").failures["Read"] = "boom";
  fJournal.Clear();
  try {
    transaction->Query(storages, "T", "", false)->ReadData();
    ADD_FAILURE() << "the read succeeded";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "boom\r\n");
  }
  EXPECT_TRUE(fJournal.Only("Rollback").empty());

  fJournal.Clear();
  transaction->Start();
  // This is the first use of the storages since Start, so the read itself enlists them; that is
  // where the three driver starts come from.
  transaction->Query(storages, "T", "", false)->ReadData();
  EXPECT_EQ(fJournal.Only("Start").size(), 3u);
  for (const char* name : {"S1", "S2", "S3"})
    EXPECT_EQ(fJournal.Only(std::string("Execute select@") + name).size(), 1u) << name;
  EXPECT_TRUE(fJournal.Only("Read").empty());
  EXPECT_TRUE(fJournal.Only("Commit").empty());
  EXPECT_TRUE(transaction->InTransaction());
  transaction->Rollback();
}

TEST_F(ServerTransactionTest, TheErrorOfASingleStoragePassesUnchanged) {
  const std::vector<Ref<IStorage>> storages = AddStorages(1);
  Plan("S1").failures["Commit"] = "phase two";
  Ref<TServerTransaction> transaction = NewTransaction();
  try {
    transaction->ExecuteSQL(storages, "update", std::vector<TParameterRec>{});
    ADD_FAILURE() << "the operation succeeded";
  } catch (const EServerError& error) {
    // With one storage there is nothing to join: the error keeps its class, its method and its
    // message, with no line break added.
    EXPECT_EQ(error.Message(), "phase two");
    EXPECT_EQ(error.Method(), "DataStorage.Commit");
  }
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(ServerTransactionTest, ReadDataMergesTheStoragesInStorageOrder) {
  using Rows = std::optional<std::vector<std::string>>;
  // In the second case the first storage gives no record set and the third an empty one, so only
  // "b1" and "c1" remain. The result is null only when no storage gives a record set, which
  // includes having no storages.
  const struct {
    std::vector<Rows> storages;
    Rows merged;
  } cases[] = {
      {{Rows({"a1", "a2", "a3"}), Rows({"b1", "b2"})}, Rows({"a1", "a2", "a3", "b1", "b2"})},
      {{std::nullopt, Rows({"b1"}), Rows(std::vector<std::string>{}), Rows({"c1"})}, Rows({"b1", "c1"})},
      {{std::nullopt, std::nullopt}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Forgets the plans of the previous case, so that Plan("S1") reaches the storage just added.
    fData.clear();
    const std::vector<Ref<IStorage>> storages = AddStorages(static_cast<int>(c.storages.size()));
    for (size_t i = 0; i < storages.size(); ++i) Plan(storages[i]->GetName()).rows = c.storages[i];
    Ref<IData> data = NewTransaction()->Query(storages, "T", "", false)->ReadData();

    ASSERT_EQ(static_cast<bool>(data), c.merged.has_value()) << storages.size();
    if (!data) continue;
    std::vector<std::string> values;
    for (int32_t r = 0; r < data->GetRecordsCount(); ++r) values.push_back(VarToStr(data->GetValue(r, 0)));
    EXPECT_EQ(values, *c.merged);
    EXPECT_EQ(data->GetSource(), "") << "a read leaves the driver's source";
  }
}

TEST_F(ServerTransactionTest, ReadDataManyReadsTheFirstStorageAndTheArchives) {
  // The first storage is read whatever its type, and after it just those of type "A". From W, A,
  // W, A that leaves S1, S2 and S4; a single "A" is read once, not twice.
  const struct {
    std::vector<std::string> types;
    std::vector<std::string> read;
  } cases[] = {
      {{"W", "A", "W", "A"}, {"S1", "S2", "S4"}},
      {{"A"}, {"S1"}},
      {{"W", "W"}, {"S1"}},
  };
  for (const auto& c : cases) {
    fJournal.Clear();
    fData.clear();
    std::vector<Ref<IStorage>> storages;
    for (size_t i = 0; i < c.types.size(); ++i) {
      storages.push_back(AddStorage("S" + std::to_string(i + 1), c.types[i]));
      Plan(storages.back()->GetName()).rows = std::vector<std::string>{"x"};
    }
    const std::vector<Ref<IData>> sets = NewTransaction()->Query(storages, "T", "", false)->ReadDataMany();

    // Each set stays separate and is labelled with its storage name, unlike ReadData, which merges
    // them and leaves the source empty.
    std::vector<std::string> sources;
    for (const Ref<IData>& data : sets) sources.push_back(data->GetSource());
    EXPECT_EQ(sources, c.read) << c.types.size();
    std::vector<std::string> acquired;
    for (const std::string& line : fJournal.Only("Acquire")) acquired.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(acquired, c.read) << "storages not read are not enlisted";
  }
}

TEST_F(ServerTransactionTest, ExistsLooksAtTheFirstStorageOnlyWithLimitOne) {
  const struct {
    std::vector<std::string> firstRows;
    bool exists;
  } cases[] = {
      {{"x"}, true},
      {{}, false},  // the archive's match does not count
  };
  for (const auto& c : cases) {
    fJournal.Clear();
    fData.clear();
    const std::vector<Ref<IStorage>> storages = {AddStorage("S1"), AddStorage("S2", "A")};
    Plan("S1").rows = c.firstRows;
    Plan("S2").rows = std::vector<std::string>{"archived"};
    EXPECT_EQ(NewTransaction()->Query(storages, "T", "", false)->Exists(), c.exists);
    // Both storages are asked for a select with limit 1, but only the rows of S1 decide the
    // answer.
    EXPECT_EQ(fJournal.Only("ReadDataSQL limit=1").size(), 2u) << fJournal.Joined();
  }
}

TEST_F(ServerTransactionTest, ReadSQLsNeedsAStorageAndUsesTheFirst) {
  Ref<TServerTransaction> transaction = NewTransaction();
  // A query without storages. ReadSQLs has no driver to ask and must fail, while ReadData below
  // just returns null.
  Ref<IQuery> none = transaction->Query();
  try {
    none->ReadSQLs();
    ADD_FAILURE() << "no error without storages";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "Cannot read SQLs from a data class without any storage.");
  }
  EXPECT_EQ(transaction->Query()->ReadData(), nullptr);

  const std::vector<Ref<IStorage>> storages = AddStorages(2);
  EXPECT_EQ(transaction->Query(storages, "T", "", false)->ReadSQLs().Select.SQL, "select@S1");
  // Only the first storage is acquired, and building the SQL needs no started driver transaction.
  EXPECT_EQ(fJournal.Lines(), (std::vector<std::string>{"S1 Acquire", "S1 ReadSQLs"}));
}

TEST_F(ServerTransactionTest, AQueryKeepsItsTransactionAlive) {
  const std::vector<Ref<IStorage>> storages = AddStorages(1);
  Plan("S1").rows = std::vector<std::string>{"x"};
  Ref<TServerTransaction> transaction = NewTransaction();
  Weak<TServerTransaction> watch(transaction);
  Ref<IQuery> query = transaction->Query(storages, "T", "", false);
  // From here on the query holds the only reference. The read must still work, and dropping the
  // query must free the transaction, so the transaction may not refer back to it strongly.
  transaction.Reset();
  ASSERT_FALSE(watch.Expired());
  EXPECT_EQ(query->ReadData()->GetRecordsCount(), 1);
  query.Reset();
  EXPECT_TRUE(watch.Expired());
}

// ---------------------------------------------------------------------------
// Writing and executing

TEST_F(ServerTransactionTest, WritesRunEachStoragesStatementsInOrder) {
  const struct {
    const char* kind;
    // A pointer to a member function lets the three writes share one body.
    void (TServerTransaction::*operation)(const std::vector<Ref<IStorage>>&, const Ref<IQueryReader>&);
  } cases[] = {
      {"insert", &TServerTransaction::InsertData},
      {"update", &TServerTransaction::UpdateData},
      {"delete", &TServerTransaction::DeleteData},
  };
  for (const auto& c : cases) {
    fJournal.Clear();
    fData.clear();
    const std::vector<Ref<IStorage>> storages = AddStorages(2);
    Ref<TServerTransaction> transaction = NewTransaction();
    ((*transaction).*c.operation)(storages, ReaderOf(transaction->Query(storages, "T", "", false)));

    const std::string kind = c.kind;
    // The two storages run side by side and their lines may interleave, so the order is checked
    // for each storage by itself. Both of its statements have to run before its prepare.
    for (const std::string storage : {"S1", "S2"}) {
      std::vector<std::string> own;
      for (const std::string& line : fJournal.Lines())
        if (line.rfind(storage + " ", 0) == 0) own.push_back(line);
      EXPECT_EQ(own, (std::vector<std::string>{storage + " Acquire", storage + " Start", storage + " " + kind + "SQL",
                                               storage + " Execute " + kind + "1@" + storage,
                                               storage + " Execute " + kind + "2@" + storage,
                                               storage + " TryCommit", storage + " Commit"}))
          << kind;
    }
  }
}

TEST_F(ServerTransactionTest, ExecuteSQLTakesTheLastValueOfANameAndMerges) {
  const std::vector<Ref<IStorage>> storages = AddStorages(2);
  Plan("S1").rows = std::vector<std::string>{"a"};
  Plan("S2").rows = std::vector<std::string>{"b"};
  // "ID" and "id" count as one name: the later value 2 wins under the first spelling, which gives
  // "(ID=2)".
  Ref<IData> data = NewTransaction()->ExecuteSQL(
      storages, "select", std::vector<TParameterRec>{{"ID", Variant(int32_t(1))}, {"id", Variant(int32_t(2))}});

  EXPECT_EQ(fJournal.Only("Execute select (ID=2)").size(), 2u) << fJournal.Joined();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->GetRecordsCount(), 2);
  // The merged set carries the name of the first storage as its source.
  EXPECT_EQ(data->GetSource(), "S1");
}

TEST_F(ServerTransactionTest, ProcedureOutputsComeBackFromTheLastStorage) {
  const std::vector<Ref<IStorage>> storages = AddStorages(3);
  for (const char* name : {"S1", "S2", "S3"}) {
    Plan(name).output = std::string("from ") + name;
    Plan(name).randomDelay = true;
  }
  // The random delays change which storage finishes last, so repeated runs show that the outputs
  // follow the storage order.
  for (int run = 0; run < 10; ++run) {
    fJournal.Clear();
    Ref<IParameters> params = New<TParameters>();
    params->Add("IN", Variant(std::string("given")));
    // The third argument is the kind, which makes this parameter an output. "IN" has none and must
    // come back unchanged.
    params->Add("OUT", Variant(std::string("unset")), "out");
    NewTransaction()->ExecuteProcedure(storages, "P", params);

    // Each storage saw the caller's values, not another storage's output.
    ASSERT_EQ(fJournal.Only("Procedure P (IN=given,OUT=unset)").size(), 3u) << fJournal.Joined();
    // S3 is last in the list, so its output wins even when another storage finishes after it.
    ASSERT_EQ(VarToStr(params->Value("OUT")), "from S3");
    ASSERT_EQ(VarToStr(params->Value("IN")), "given");
  }
}

// ---------------------------------------------------------------------------
// The transaction list

TEST(TServerTransactions, FindsAndRemovesByIdentity) {
  Ref<FakeServer> server = New<FakeServer>();
  Ref<FakeServerSession> session = New<FakeServerSession>(server, nullptr);
  Ref<TServerTransactions> list = New<TServerTransactions>();
  EXPECT_EQ(list->GetByID(0), nullptr);

  Ref<ITransaction> a = session->AcquireTransaction();
  Ref<ITransaction> b = session->AcquireTransaction();
  Ref<ITransaction> stranger = session->AcquireTransaction();
  // Only b is started. It gets a real ID and also enters the session's own list, which the commit
  // at the end takes it out of again.
  b->Start();
  list->Append(a);  // never started: ID 0
  list->Append(b);
  EXPECT_TRUE(SameObject(list->GetByID(b->ID()), b));
  EXPECT_TRUE(SameObject(list->GetByID(0), a));
  EXPECT_EQ(list->GetByID(b->ID() + 1), nullptr);

  // `stranger` has the ID 0, just like a. Removal by ID would take a out; removal by identity
  // finds nothing and returns -1.
  EXPECT_EQ(list->Remove(stranger), -1);
  EXPECT_EQ(list->Count(), 2);
  // Remove returns the index the entry had: b was second, so 1. With b gone, a is still at 0.
  EXPECT_EQ(list->Remove(b), 1);
  EXPECT_EQ(list->Remove(b), -1);
  EXPECT_EQ(list->Remove(a), 0);
  EXPECT_EQ(list->Count(), 0);

  b->Commit();
  session->fList->Clear();
}

// ---------------------------------------------------------------------------
// Two embedded Firebird databases

namespace fs = std::filesystem;

// Runs the same transaction code with real drivers, so it checks what the fakes can only assume:
// that data is really written, read back or undone.
class ServerTransactionOnFirebirdTest : public testing::TEmbeddedFirebirdTest {
 protected:
  static Ref<IStorage> NewStorage(const std::string& name, const std::string& driver, const std::string& database) {
    Ref<TDataStorage> data = New<TDataStorage>(nullptr);
    data->SetDriver(driver);
    data->SetName(database);
    data->SetHostName("");
    data->SetUserName("SYSDBA");
    data->SetPassword("masterkey");
    data->SetCharset("UTF8");
    // With room for one driver transaction, each use has to give it back before the next can get
    // one.
    data->SetPoolSize(1);
    Ref<TStorage> storage = New<TStorage>(nullptr);
    storage->SetName(name);
    storage->SetDataStorage(data);
    return storage;
  }
  // A database file in the test's folder with the table T.
  Ref<IStorage> FirebirdStorage(const std::string& name) {
    Ref<IStorage> storage = NewStorage(name, "korvella.firebird", PathOf(name + ".fdb"));
    // The acquired driver transaction is a temporary. It goes back to the pool at the end of the
    // statement and leaves the only slot free for the test.
    Supports<IServerDataStorage>(storage->GetDataStorage())
        ->AcquireTransaction(nullptr)
        ->ExecuteDDL("create table T (ID integer not null primary key, V varchar(20))", nullptr);
    return storage;
  }
  // A scripted driver of its own whose prepare fails with `message`.
  Ref<IStorage> StorageFailingToPrepare(const std::string& name, const std::string& message) {
    // The driver folder is shared, so the process ID in the name keeps test processes running at
    // the same time from overwriting each other's driver.
    const std::string driver = "txprepare" + std::to_string(::getpid());
    const std::string folder = Environment().StorageDriverDir();
    fs::copy_file(KZ_SCRIPTED_DRIVER_FULL, folder + driver + ".so", fs::copy_options::overwrite_existing);
    // The settings file lies beside the library under the same base name, so this copy alone is
    // told to fail in its first phase.
    WriteFile(folder + driver + ".ini", "[Driver]\nKind=Scripted\n[Transaction]\nPhase1Error=" + message + "\n");
    return NewStorage(name, driver, name);
  }

  Ref<FakeServer> fServer = New<FakeServer>();
  Ref<FakeServerSession> fSession = New<FakeServerSession>(fServer, nullptr);
};

TEST_F(ServerTransactionOnFirebirdTest, OneCommitWritesBothDatabasesAndOneReadMergesThem) {
  const std::vector<Ref<IStorage>> storages = {FirebirdStorage("ONE"), FirebirdStorage("TWO")};
  Ref<ITransaction> writing = fSession->AcquireTransaction();
  writing->Start();
  // Each insert goes to one database only, but both branches belong to the same transaction, and
  // the single Commit below ends them together.
  writing->ExecuteSQL({storages[0]}, "insert into T (ID, V) values (:ID, :V)",
                      std::vector<TParameterRec>{{"ID", Variant(int32_t(1))}, {"V", Variant("one")}});
  writing->ExecuteSQL({storages[1]}, "insert into T (ID, V) values (:ID, :V)",
                      std::vector<TParameterRec>{{"ID", Variant(int32_t(2))}, {"V", Variant("two")}});
  writing->Commit();

  // The transaction is a temporary; the query keeps it alive until the read is done.
  Ref<IQuery> query = fSession->AcquireTransaction()->Query(storages, "T", "", false);
  query->PrepareSelect(TArrayString{"ID", "V"});
  Ref<IData> data = query->ReadData();
  ASSERT_TRUE(data);
  ASSERT_EQ(data->GetRecordsCount(), 2);
  // Each database holds one row, so ID 1 before ID 2 shows that the merge follows the order of
  // `storages`.
  EXPECT_EQ(VarToStr(data->GetValueByName(0, "ID")), "1");
  EXPECT_EQ(VarToStr(data->GetValueByName(0, "V")), "one");
  EXPECT_EQ(VarToStr(data->GetValueByName(1, "ID")), "2");
  EXPECT_EQ(VarToStr(data->GetValueByName(1, "V")), "two");
}

TEST_F(ServerTransactionOnFirebirdTest, AClassOnTwoDatabasesGetsARowInEachAndReadsBothBack) {
  const std::vector<Ref<IStorage>> storages = {FirebirdStorage("ONE"), FirebirdStorage("TWO")};
  for (const Ref<IStorage>& storage : storages)
    Supports<IServerDataStorage>(storage->GetDataStorage())
        ->AcquireTransaction(nullptr)
        ->ExecuteDDL("create table Note (ID char(32) not null primary key, TXT varchar(40))", nullptr);
  const Ref<testing::FakeDataClass> note = New<testing::FakeDataClass>("Note");
  note->Field("ID", testing::FakeDataClass::DataType::dtFixString, 32);
  note->Field("TXT");
  const Ref<IDataClass> dataClass(note.get());

  Ref<IParameters> values = New<TParameters>();
  values->Add("ID", "0123456789ABCDEF0123456789ABCDEF");
  values->Add("TXT", "written once, kept twice");
  // No Start is needed: one Insert writes the same values to both databases and commits them
  // itself.
  fSession->AcquireTransaction()->Query(storages, dataClass, "", false)->Insert(values);

  Ref<IQuery> query = fSession->AcquireTransaction()->Query(storages, dataClass, "", false);
  query->PrepareSelect(TArrayString{"ID", "TXT"});
  Ref<IData> data = query->ReadData();
  ASSERT_TRUE(data);
  // Both rows have the same ID. The merge only appends, so equal rows from different storages are
  // all kept.
  ASSERT_EQ(data->GetRecordsCount(), 2) << "one row from each database";
  for (int32_t r = 0; r < 2; ++r) EXPECT_EQ(VarToStr(data->GetValueByName(r, "TXT")), "written once, kept twice");
}

TEST_F(ServerTransactionOnFirebirdTest, AFailedPrepareLeavesNoRow) {
  Ref<IStorage> firebird = FirebirdStorage("ONE");
  Ref<IStorage> failing = StorageFailingToPrepare("TWO", "prepare refused");
  try {
    // The insert succeeds on both storages and only the prepare of the second fails, so the row
    // already written to Firebird has to be taken back.
    fSession->AcquireTransaction()->ExecuteSQL({firebird, failing}, "insert into T (ID, V) values (:ID, :V)",
                                               std::vector<TParameterRec>{{"ID", Variant(int32_t(1))},
                                                                          {"V", Variant("one")}});
    ADD_FAILURE() << "the commit succeeded";
  } catch (const Exception& error) {
    EXPECT_NE(error.Message().find("prepare refused"), std::string::npos) << error.Message();
    // The trailing line break shows that the error came through the joining of a step over several
    // storages.
    EXPECT_TRUE(error.Message().ends_with("\r\n")) << error.Message();
  }
  // A new transaction reads the count, so it sees only what was committed, and that must be
  // nothing.
  Ref<IData> count = fSession->AcquireTransaction()->ExecuteSQL({firebird}, "select count(*) as N from T",
                                                                std::vector<TParameterRec>{});
  ASSERT_TRUE(count);
  EXPECT_EQ(VarToStr(count->GetValue(0, 0)), "0");
}

}  // namespace
}  // namespace kz
