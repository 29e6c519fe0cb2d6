// A point select by primary key on an embedded Firebird database, side by
// side in alternating rounds: through the server's driver transaction
// (driver library, parameter array, cells converted into a record set) and
// straight through the client library with the statement prepared once.
// Both run inside one open database transaction, so the difference is what
// the driver path adds per statement.
// The record service's reads (one record by ID; a thousand rows) run over
// the same table against the same client loops: what the whole read path
// of a session adds, query building and record security included.
#include <benchmark/benchmark.h>

#if defined(KZ_FIREBIRD_DRIVER)

#include <ibase.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "DriverPointSelect.h"
#include "PrivateTestRoots.h"
#include "Common.Condition.h"
#include "FirebirdStorage.h"
#include "Server.Service.Data.h"
#include "Server.Storage.DataDriver.h"
#include "ServiceTestServer.h"

using namespace kz;

namespace {

namespace fs = std::filesystem;

using bench_support::kClientSelect;
using bench_support::kRows;

[[noreturn]] void Fail(const char* what, const ISC_STATUS* status) {
  std::fprintf(stderr, "%s failed:", what);
  char text[512];
  const ISC_STATUS* cursor = status;
  while (fb_interpret(text, sizeof text, &cursor)) std::fprintf(stderr, " %s", text);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Every client call returns its status vector's error code, 0 on success.
void Check(const char* what, ISC_STATUS result, const ISC_STATUS* status) {
  if (result) Fail(what, status);
}

// An XSQLDA of n variables, with a host buffer and null indicator for each
// variable sized from its description.
class TSqlDescriptors {
 public:
  explicit TSqlDescriptors(short n) : fStorage(XSQLDA_LENGTH(n)) {
    fArea = reinterpret_cast<XSQLDA*>(fStorage.data());
    fArea->version = SQLDA_VERSION1;
    fArea->sqln = n;
  }
  XSQLDA* Area() noexcept { return fArea; }
  XSQLVAR& Var(int i) noexcept { return fArea->sqlvar[i]; }
  // After a fetch: a nullable column's null flag.
  bool IsNull(int i) const noexcept {
    const XSQLVAR& var = fArea->sqlvar[i];
    return (var.sqltype & 1) != 0 && *var.sqlind == -1;
  }
  // After describe: gives every variable its host buffer.
  void Bind() {
    fBuffers.resize(fArea->sqld);
    fIndicators.assign(fArea->sqld, 0);
    for (int i = 0; i < fArea->sqld; ++i) {
      XSQLVAR& var = fArea->sqlvar[i];
      const size_t size = (var.sqltype & ~1) == SQL_VARYING ? var.sqllen + sizeof(short) : var.sqllen;
      fBuffers[i].assign(size, 0);
      var.sqldata = fBuffers[i].data();
      var.sqlind = &fIndicators[i];
    }
  }

 private:
  std::vector<char> fStorage;
  XSQLDA* fArea;
  std::vector<std::vector<char>> fBuffers;
  std::vector<short> fIndicators;
};

struct TRowValues {
  int64_t ID = 0;
  std::string Name;
  double Amount = 0;
  std::tm Created{};
};

// The database, created once per run in a private temporary root whose
// drivers folder holds the Firebird driver library. The root goes at exit,
// after this object has closed both connections.
class TBenchDatabase {
 public:
  TBenchDatabase() {
    testing::SetPrivateTestRoots("FirebirdDriver.Bench");
    const std::string& root = testing::PrivateTestRoot();
    // Before the first client call: the embedded engine keeps its lock files
    // there instead of in the machine-wide folder.
    fs::create_directories(root + "lock");
    ::setenv("FIREBIRD_LOCK", (root + "lock").c_str(), 1);
    fs::create_directories(Environment().StorageDriverDir());
    fs::copy_file(KZ_FIREBIRD_DRIVER, Environment().StorageDriverDir() + "korvella.firebird.so");
    fPath = root + "bench.fdb";
    CreateAndFill();
    fDriver = New<TDataDriver>("korvella.firebird", fPath, "", "SYSDBA", "", "UTF8", true, 1, "", nullptr);
    fDriver->CheckDriver();
  }
  ~TBenchDatabase() {
    fDriver = nullptr;
    ISC_STATUS_ARRAY status;
    if (fAttachment) isc_detach_database(status, &fAttachment);
  }

  isc_db_handle* Attachment() noexcept { return &fAttachment; }
  const std::string& Path() const noexcept { return fPath; }
  const Ref<TDataDriver>& Driver() const noexcept { return fDriver; }

 private:
  void CreateAndFill() {
    ISC_STATUS_ARRAY status;
    std::string dpb{static_cast<char>(isc_dpb_version1)};
    const auto add = [&dpb](char tag, const std::string& value) {
      dpb += tag;
      dpb += static_cast<char>(value.size());
      dpb += value;
    };
    add(isc_dpb_user_name, "SYSDBA");
    add(isc_dpb_lc_ctype, "UTF8");
    add(isc_dpb_set_db_charset, "UTF8");
    dpb += static_cast<char>(isc_dpb_sql_dialect);
    dpb += '\4';
    dpb.append("\3\0\0\0", 4);
    dpb += static_cast<char>(isc_dpb_page_size);
    dpb += '\4';
    dpb.append("\0\x20\0\0", 4);
    if (isc_create_database(status, 0, fPath.c_str(), &fAttachment, static_cast<short>(dpb.size()), dpb.data(), 0))
      Fail("isc_create_database", status);

    isc_tr_handle transaction = 0;
    Check("isc_start_transaction", isc_start_transaction(status, &transaction, 1, &fAttachment, 0, nullptr), status);
    Check("create table",
          isc_dsql_execute_immediate(status, &fAttachment, &transaction, 0,
                                     "create table BENCH_ROWS (ID BIGINT NOT NULL PRIMARY KEY, NAME VARCHAR(40), "
                                     "AMOUNT DOUBLE PRECISION, CREATED TIMESTAMP)",
                                     SQL_DIALECT_V6, nullptr),
          status);
    Check("commit", isc_commit_transaction(status, &transaction), status);

    Check("isc_start_transaction", isc_start_transaction(status, &transaction, 1, &fAttachment, 0, nullptr), status);
    isc_stmt_handle statement = 0;
    Check("allocate", isc_dsql_allocate_statement(status, &fAttachment, &statement), status);
    Check("prepare insert",
          isc_dsql_prepare(status, &transaction, &statement, 0,
                           "insert into BENCH_ROWS (ID, NAME, AMOUNT, CREATED) values (?, ?, ?, ?)", SQL_DIALECT_V6,
                           nullptr),
          status);
    TSqlDescriptors in(4);
    Check("describe bind", isc_dsql_describe_bind(status, &statement, SQLDA_VERSION1, in.Area()), status);
    int64_t id = 0;
    char name[40];
    double amount = 0;
    ISC_TIMESTAMP created{};
    short notNull = 0;
    in.Var(0).sqltype = SQL_INT64 + 1;
    in.Var(0).sqldata = reinterpret_cast<char*>(&id);
    in.Var(1).sqltype = SQL_TEXT + 1;
    in.Var(1).sqldata = name;
    in.Var(2).sqltype = SQL_DOUBLE + 1;
    in.Var(2).sqldata = reinterpret_cast<char*>(&amount);
    in.Var(3).sqltype = SQL_TIMESTAMP + 1;
    in.Var(3).sqldata = reinterpret_cast<char*>(&created);
    for (int i = 0; i < 4; ++i) in.Var(i).sqlind = &notNull;
    for (id = 1; id <= kRows; ++id) {
      const int length = std::snprintf(name, sizeof name, "row number %lld", static_cast<long long>(id));
      in.Var(1).sqllen = static_cast<short>(length);
      amount = static_cast<double>(id) * 1.25;
      std::tm at{};
      at.tm_year = 2024 - 1900;
      at.tm_mon = 6;
      at.tm_mday = 1 + static_cast<int>(id % 28);
      at.tm_hour = static_cast<int>(id % 24);
      isc_encode_timestamp(&at, &created);
      Check("insert", isc_dsql_execute(status, &transaction, &statement, SQLDA_VERSION1, in.Area()), status);
    }
    Check("free", isc_dsql_free_statement(status, &statement, DSQL_drop), status);
    Check("commit", isc_commit_transaction(status, &transaction), status);
  }

  std::string fPath;
  isc_db_handle fAttachment = 0;
  Ref<TDataDriver> fDriver;
};

TBenchDatabase& Database() {
  static TBenchDatabase database;
  return database;
}

// The same point selects straight through the client library, as a
// program that knows its statement would run them: prepared and described
// once, then only bound, executed and fetched, every column's null flag and
// value read, in one open transaction of the kind the driver starts (read
// committed, record versions, waiting), so that the database does the same
// work for both sides.
class TClientPointSelects {
 public:
  // With `rangeEnd` above 0 every run reads rows 1 to rangeEnd through
  // `sql`, whose one marker takes the end, instead of one row by its key.
  explicit TClientPointSelects(isc_db_handle* attachment, const char* sql = kClientSelect, int64_t rangeEnd = 0)
      : fOut(4), fIn(1), fRangeEnd(rangeEnd) {
    static const char kDriverTransaction[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                              isc_tpb_rec_version, isc_tpb_wait};
    Check("isc_start_transaction",
          isc_start_transaction(fStatus, &fTransaction, 1, attachment, sizeof kDriverTransaction, kDriverTransaction),
          fStatus);
    Check("allocate", isc_dsql_allocate_statement(fStatus, attachment, &fStatement), fStatus);
    Check("prepare", isc_dsql_prepare(fStatus, &fTransaction, &fStatement, 0, sql, SQL_DIALECT_V6, nullptr), fStatus);
    Check("describe", isc_dsql_describe(fStatus, &fStatement, SQLDA_VERSION1, fOut.Area()), fStatus);
    fOut.Bind();
    Check("describe bind", isc_dsql_describe_bind(fStatus, &fStatement, SQLDA_VERSION1, fIn.Area()), fStatus);
    fIn.Bind();
  }
  ~TClientPointSelects() {
    Check("free", isc_dsql_free_statement(fStatus, &fStatement, DSQL_drop), fStatus);
    Check("commit", isc_commit_transaction(fStatus, &fTransaction), fStatus);
  }
  TClientPointSelects(const TClientPointSelects&) = delete;
  TClientPointSelects& operator=(const TClientPointSelects&) = delete;

  bool Run(int count) {
    for (int i = 0; i < count; ++i) {
      fId = fRangeEnd > 0 ? fRangeEnd : fId % kRows + 1;
      std::memcpy(fIn.Var(0).sqldata, &fId, sizeof fId);
      Check("execute", isc_dsql_execute(fStatus, &fTransaction, &fStatement, SQLDA_VERSION1, fIn.Area()), fStatus);
      int rows = 0;
      ISC_STATUS fetched;
      while ((fetched = isc_dsql_fetch(fStatus, &fStatement, SQLDA_VERSION1, fOut.Area())) == 0) {
        ++rows;
        fRow = TRowValues{};
        if (!fOut.IsNull(0)) std::memcpy(&fRow.ID, fOut.Var(0).sqldata, sizeof fRow.ID);
        if (!fOut.IsNull(1)) {
          short length;
          std::memcpy(&length, fOut.Var(1).sqldata, sizeof length);
          fRow.Name.assign(fOut.Var(1).sqldata + sizeof length, length);
        }
        if (!fOut.IsNull(2)) std::memcpy(&fRow.Amount, fOut.Var(2).sqldata, sizeof fRow.Amount);
        if (!fOut.IsNull(3)) {
          ISC_TIMESTAMP created;
          std::memcpy(&created, fOut.Var(3).sqldata, sizeof created);
          isc_decode_timestamp(&created, &fRow.Created);
        }
        benchmark::DoNotOptimize(fRow);
      }
      if (fetched != 100) Fail("fetch", fStatus);
      Check("close", isc_dsql_free_statement(fStatus, &fStatement, DSQL_close), fStatus);
      if (rows != (fRangeEnd > 0 ? fRangeEnd : 1) || fRow.ID != fId) return false;
    }
    return true;
  }

 private:
  ISC_STATUS_ARRAY fStatus{};
  isc_tr_handle fTransaction = 0;
  isc_stmt_handle fStatement = 0;
  TSqlDescriptors fOut;
  TSqlDescriptors fIn;
  int64_t fId = 0;
  int64_t fRangeEnd;
  TRowValues fRow;
};

// One way through the server's code against the client library's own
// loop, on the same database.
template <class Selects>
void AgainstClient(benchmark::State& state) {
  Selects selects(Database().Driver());
  TClientPointSelects client(Database().Attachment());
  bench_support::CompareInterleaved(
      state, [&selects](int count) { return selects.Run(count); }, [&client](int count) { return client.Run(count); });
}

void BM_PointSelectDriverAgainstClient(benchmark::State& state) {
  AgainstClient<bench_support::TDriverPointSelects>(state);
}

void BM_PointSelectDriverLibraryAgainstClient(benchmark::State& state) {
  AgainstClient<bench_support::TDriverLibraryPointSelects>(state);
}

// The record service's reads over a class whose table is BENCH_ROWS, in one
// started server transaction on the same database: every call builds its
// query from the class, runs it through the storage's pool and returns a
// record set, as a session's read does.
class TServiceReads {
 public:
  TServiceReads()
      : fHarness([](const std::string& name) { return testing::NewEmbeddedFirebirdStorage(name, Database().Path()); }) {
    using enum TDataClassField::DataType;
    TClassDefinition definition;
    testing::TServiceTestServer::AddField(definition, "ID", dtLargeint);
    testing::TServiceTestServer::AddField(definition, "NAME");
    testing::TServiceTestServer::AddField(definition, "AMOUNT", dtDouble);
    testing::TServiceTestServer::AddField(definition, "CREATED", dtDateTime);
    fClass = fHarness.AddClass("BENCH_ROWS", definition);
    fHarness.Attach(fClass, fHarness.NewStorage("BENCH"), false);
    fService = fHarness.Service(fHarness.Root());
    fTransaction = fHarness.Root()->AcquireTransaction();
    fTransaction->Start();
  }
  ~TServiceReads() { fTransaction->Commit(); }

  // RecordRead of rows 1, 2 … kRows, 1 … by ID.
  bool RecordRead(int count) {
    for (int i = 0; i < count; ++i) {
      fId = fId % kRows + 1;
      const Ref<IData> data = fService->RecordRead(fTransaction, fClass, nullptr, std::to_string(fId));
      if (!Take(data, 0) || data->GetRecordsCount() != 1 || fRow.ID != fId) return false;
    }
    return true;
  }
  // RecordsRead of rows 1 to kRangeRows, every cell read.
  bool RecordsRead(int count) {
    const Ref<TCondition> condition = New<TCondition>();
    condition->Where("ID", TConditionOperator::coLessThanOrEqual, Variant(kRangeRows), false);
    for (int i = 0; i < count; ++i) {
      const std::vector<Ref<IData>> sets = fService->RecordsRead(fTransaction, fClass, nullptr, false,
                                                                 Ref<ICondition>(condition.get()), nullptr, 0, true);
      if (sets.size() != 1 || sets.front()->GetRecordsCount() != kRangeRows) return false;
      for (int32_t row = 0; row < kRangeRows; ++row)
        if (!Take(sets.front(), row)) return false;
    }
    return true;
  }

  static constexpr int32_t kRangeRows = 1000;

 private:
  bool Take(const Ref<IData>& data, int32_t row) {
    if (!data || data->GetFieldsCount() != 4) return false;
    fRow.ID = data->GetValue(row, 0).AsInt64();
    fRow.Name = VarToStr(data->GetValue(row, 1));
    fRow.Amount = data->GetValue(row, 2).AsDouble();
    fRow.Created = data->GetValue(row, 3).AsDouble();
    benchmark::DoNotOptimize(fRow);
    return true;
  }

  testing::TServiceTestServer fHarness;
  Ref<IDataClass> fClass;
  Ref<TDataService> fService;
  Ref<ITransaction> fTransaction;
  int64_t fId = 0;
  bench_support::TBenchRow fRow;
};

void BM_RecordReadServiceAgainstClient(benchmark::State& state) {
  TServiceReads service;
  TClientPointSelects client(Database().Attachment());
  bench_support::CompareInterleaved(state, {"service", "client", "a read returned another row"}, 2000,
                                    [&service](int count) { return service.RecordRead(count); },
                                    [&client](int count) { return client.Run(count); });
}

void BM_RecordsRead1000ServiceAgainstClient(benchmark::State& state) {
  TServiceReads service;
  TClientPointSelects client(Database().Attachment(),
                             "select ID, NAME, AMOUNT, CREATED from BENCH_ROWS where ID <= ?", TServiceReads::kRangeRows);
  bench_support::CompareInterleaved(state, {"service", "client", "a read returned other rows"}, 20,
                                    [&service](int count) { return service.RecordsRead(count); },
                                    [&client](int count) { return client.Run(count); });
}

BENCHMARK(BM_RecordReadServiceAgainstClient)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsRead1000ServiceAgainstClient)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointSelectDriverAgainstClient)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointSelectDriverLibraryAgainstClient)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

#endif
