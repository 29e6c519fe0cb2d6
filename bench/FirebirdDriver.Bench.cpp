// A point select by primary key on an embedded Firebird database, side by
// side in alternating rounds: through the server's driver transaction
// (driver library, parameter array, cells converted into a record set) and
// straight through the client library with the statement prepared once.
// Both run inside one open database transaction, so the difference is what
// the driver path adds per statement.
// The record service's reads (one record by ID over the same table; a
// thousand rows of a 10-column table) run against the same client loops:
// what the whole read path of a session adds, query building and record
// security included.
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
#include "FirebirdClient.h"
#include "FirebirdStorage.h"
#include "PrivateTestRoots.h"
#include "Server.Heap.h"
#include "Server.Storage.DataDriver.h"
#include "ServiceReads.h"

using namespace kz;

namespace {

namespace fs = std::filesystem;

using bench_support::Check;
using bench_support::Fail;
using bench_support::kClientSelect;
using bench_support::kRows;
using bench_support::kWideColumnCount;
using bench_support::kWideColumns;
using bench_support::TClientStatement;
using bench_support::TColumnKind;
using bench_support::TSqlDescriptors;

// The database, created once per run in a private temporary root whose
// drivers folder holds the Firebird driver library. The root goes at exit,
// after this object has closed both connections.
class TBenchDatabase {
 public:
  TBenchDatabase() {
    // The server process's heap policy, so that both sides run as they would
    // in the server.
    KeepFreedHeapForReuse();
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
    CreateWide();
  }

  // BENCH_WIDE, made from BENCH_ROWS, and the empty BENCH_ADDS.
  void CreateWide() {
    ExecuteImmediate("create table BENCH_ADDS (ID VARCHAR(32) NOT NULL PRIMARY KEY, NAME VARCHAR(40), "
                     "AMOUNT DOUBLE PRECISION)");
    ExecuteImmediate(bench_support::WideCreateTable(
        {"BIGINT NOT NULL PRIMARY KEY", "INTEGER", "VARCHAR(80)", "DOUBLE PRECISION", "TIMESTAMP"}));
    // kWideRows rows: BENCH_ROWS once per block of kRows IDs, each row's
    // values made from its ID N, so that rows 1 to kRows copy BENCH_ROWS.
    static_assert(bench_support::kWideRows % kRows == 0 && bench_support::kWideRows / kRows <= kRows);
    ExecuteImmediate("insert into BENCH_WIDE (" + bench_support::WideColumnList() +
                     ") select N, 'row number ' || N, N * 1.25, CREATED, 'C' || N, mod(N, 100), N * 2.5, "
                     "'note for row number ' || N, dateadd(N second to CREATED), mod(N, 3) from "
                     "(select (B.ID - 1) * " +
                     std::to_string(kRows) + " + R.ID as N, R.CREATED from BENCH_ROWS R cross join BENCH_ROWS B " +
                     "where B.ID <= " + std::to_string(bench_support::kWideRows / kRows) + ")");
  }
  // One statement in a transaction of its own.
  void ExecuteImmediate(const std::string& sql) {
    ISC_STATUS_ARRAY status;
    isc_tr_handle transaction = 0;
    Check("isc_start_transaction", isc_start_transaction(status, &transaction, 1, &fAttachment, 0, nullptr), status);
    Check(sql.c_str(),
          isc_dsql_execute_immediate(status, &fAttachment, &transaction, 0, sql.c_str(), SQL_DIALECT_V6, nullptr),
          status);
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

// The point selects of the driver benchmarks: rows 1, 2 … kRows, 1 … by ID.
class TClientPointSelects {
 public:
  explicit TClientPointSelects(isc_db_handle* attachment) : fSelect(attachment, kClientSelect) {}

  bool Run(int count) {
    for (int i = 0; i < count; ++i) {
      fId = fId % kRows + 1;
      if (!fSelect.Select(fId)) return false;
    }
    return true;
  }

 private:
  bench_support::TFirebirdPointSelect fSelect;
  int64_t fId = 0;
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

// Rows 1 to `rows` of BENCH_WIDE, every column's null flag and value read
// by its type.
class TClientWideFetch : TClientStatement {
 public:
  TClientWideFetch(isc_db_handle* attachment, int32_t rows)
      : TClientStatement(attachment, bench_support::WideRangeSelect().c_str(), kWideColumnCount), fEnd(rows) {}

  bool Run(int count) {
    for (int i = 0; i < count; ++i) {
      const int rows = Fetch(fEnd, [this] {
        for (int column = 0; column < kWideColumnCount; ++column) Take(column);
        benchmark::DoNotOptimize(fRow);
      });
      if (rows != fEnd || fRow.Integers[0] != fEnd) return false;
    }
    return true;
  }

 private:
  void Take(int column) {
    XSQLVAR& var = fOut.Var(column);
    const bool null = fOut.IsNull(column);
    switch (var.sqltype & ~1) {
      case SQL_INT64: {
        int64_t value = 0;
        if (!null) std::memcpy(&value, var.sqldata, sizeof value);
        fRow.Integers[column] = value;
        break;
      }
      case SQL_LONG: {
        int32_t value = 0;
        if (!null) std::memcpy(&value, var.sqldata, sizeof value);
        fRow.Integers[column] = value;
        break;
      }
      case SQL_DOUBLE: {
        double value = 0;
        if (!null) std::memcpy(&value, var.sqldata, sizeof value);
        fRow.Reals[column] = value;
        break;
      }
      case SQL_VARYING: {
        short length = 0;
        if (!null) std::memcpy(&length, var.sqldata, sizeof length);
        fRow.Texts[column].assign(var.sqldata + sizeof length, static_cast<size_t>(length));
        break;
      }
      case SQL_TIMESTAMP: {
        ISC_TIMESTAMP stamp{};
        if (!null) std::memcpy(&stamp, var.sqldata, sizeof stamp);
        std::tm at{};
        isc_decode_timestamp(&stamp, &at);
        fRow.Reals[column] = static_cast<double>(at.tm_mday);
        break;
      }
      default:
        Fail("a column of another type", fStatus);
    }
  }

  int32_t fEnd;
  bench_support::TWideRow fRow;
};

// Adds straight through the client library: the insert prepared once, then
// bound, executed and committed per record (commit retaining, which keeps
// the transaction's context for the next record, as a client that commits
// each record would).
class TClientInserts {
 public:
  explicit TClientInserts(isc_db_handle* attachment) : fIn(3) {
    Check("isc_start_transaction", isc_start_transaction(fStatus, &fTransaction, 1, attachment, 0, nullptr), fStatus);
    Check("allocate", isc_dsql_allocate_statement(fStatus, attachment, &fStatement), fStatus);
    Check("prepare", isc_dsql_prepare(fStatus, &fTransaction, &fStatement, 0, bench_support::kClientInsert,
                                      SQL_DIALECT_V6, nullptr),
          fStatus);
    Check("describe bind", isc_dsql_describe_bind(fStatus, &fStatement, SQLDA_VERSION1, fIn.Area()), fStatus);
    fIn.Var(0).sqltype = SQL_TEXT + 1;
    fIn.Var(0).sqldata = fRecord.ID;
    fIn.Var(1).sqltype = SQL_TEXT + 1;
    fIn.Var(1).sqldata = fRecord.Name;
    fIn.Var(2).sqltype = SQL_DOUBLE + 1;
    fIn.Var(2).sqldata = reinterpret_cast<char*>(&fRecord.Amount);
    for (int i = 0; i < 3; ++i) fIn.Var(i).sqlind = &fNotNull;
  }
  ~TClientInserts() {
    Check("free", isc_dsql_free_statement(fStatus, &fStatement, DSQL_drop), fStatus);
    Check("commit", isc_commit_transaction(fStatus, &fTransaction), fStatus);
  }
  TClientInserts(const TClientInserts&) = delete;
  TClientInserts& operator=(const TClientInserts&) = delete;

  bool Run(int count) {
    for (int i = 0; i < count; ++i) {
      fRecord.Make('C', ++fAdded);
      fIn.Var(0).sqllen = static_cast<short>(fRecord.IDLength);
      fIn.Var(1).sqllen = static_cast<short>(fRecord.NameLength);
      Check("insert", isc_dsql_execute(fStatus, &fTransaction, &fStatement, SQLDA_VERSION1, fIn.Area()), fStatus);
      Check("commit", isc_commit_retaining(fStatus, &fTransaction), fStatus);
    }
    return true;
  }

 private:
  ISC_STATUS_ARRAY fStatus{};
  isc_tr_handle fTransaction = 0;
  isc_stmt_handle fStatement = 0;
  TSqlDescriptors fIn;
  short fNotNull = 0;
  int64_t fAdded = 0;
  bench_support::TAddedRecord fRecord;
};

bench_support::TServiceReads::StorageFactory EmbeddedStorage() {
  return [](const std::string& name) { return testing::NewEmbeddedFirebirdStorage(name, Database().Path()); };
}

void BM_RecordReadServiceAgainstClient(benchmark::State& state) {
  bench_support::TServiceReads service(EmbeddedStorage());
  TClientPointSelects client(Database().Attachment());
  bench_support::CompareInterleaved(
      state, {"service", "client", "a read returned another row"}, 2000,
      [&service](int count) { return service.RecordRead(count); }, [&client](int count) { return client.Run(count); });
}

// Rows 1 to state.range(0) of BENCH_WIDE.
void BM_RecordsReadWideServiceAgainstClient(benchmark::State& state) {
  const auto rows = static_cast<int32_t>(state.range(0));
  bench_support::TServiceReads service(EmbeddedStorage());
  TClientWideFetch client(Database().Attachment(), rows);
  bench_support::CompareInterleaved(
      state, {"service", "client", "a read returned other rows"}, bench_support::RoundReadsFor(rows),
      [&service, rows](int count) { return service.RecordsRead(count, rows); },
      [&client](int count) { return client.Run(count); });
}

void BM_RecordAddServiceAgainstClient(benchmark::State& state) {
  bench_support::TServiceAdds service(EmbeddedStorage());
  TClientInserts client(Database().Attachment());
  bench_support::CompareInterleaved(
      state, {"service", "client", "an add failed"}, 200, [&service](int count) { return service.Add(count); },
      [&client](int count) { return client.Run(count); });
}

BENCHMARK(BM_RecordAddServiceAgainstClient)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordReadServiceAgainstClient)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsReadWideServiceAgainstClient)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsReadWideServiceAgainstClient)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsReadWideServiceAgainstClient)->Arg(100000)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsReadWideServiceAgainstClient)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointSelectDriverAgainstClient)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointSelectDriverLibraryAgainstClient)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

#endif
