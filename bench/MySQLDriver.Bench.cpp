// A point select by primary key on a MariaDB server, side by side in
// alternating rounds: through the server's driver transaction (driver
// library, parameter array, cells converted into a record set) and straight
// through Connector/C with the statement prepared once. Both run inside one
// open transaction, so the difference is what the driver path adds per
// statement.
//
// The server is the throwaway one of scripts/mariadb-test-server.sh: the
// folder named by KZ_MARIADB_SERVER_DIR in the environment, else the test
// server folder of this build tree. Start it first:
//   scripts/mariadb-test-server.sh start <folder>
#include <benchmark/benchmark.h>

#if defined(KZ_MYSQL_DRIVER)

#include <mysql.h>

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Common.Environment.h"
#include "DriverPointSelect.h"
#include "PrivateTestRoots.h"
#include "Server.Heap.h"
#include "Server.Storage.DataDriver.h"
#include "Server.Storage.h"
#include "ServiceReads.h"

using namespace kz;

namespace {

namespace fs = std::filesystem;

using bench_support::kClientSelect;
using bench_support::kRows;
using bench_support::kWideColumnCount;
using bench_support::kWideColumns;
using bench_support::TColumnKind;

// Prints the failing step and its text, then aborts. Because it never returns, callers need no
// error path after it, and because abort unwinds nothing, no destructor runs: after a failure the
// benchmark database is not dropped.
[[noreturn]] void Fail(const char* what, const char* text) {
  std::fprintf(stderr, "%s failed: %s\n", what, text);
  std::abort();
}

// Runs one statement that gives no result set and ends the process when it fails. The length is
// passed along, so the text is sent whole. A select does not belong here: its rows would stay
// unread and block the next command on the connection.
void Query(MYSQL* connection, const std::string& sql) {
  if (mysql_real_query(connection, sql.data(), sql.size()) != 0) Fail(sql.c_str(), mysql_error(connection));
}

// The values of one BENCH_ROWS row as the client loop leaves them. ID, Amount and Created are
// written by the client library directly, through bound addresses; Name is copied from a separate
// buffer.
struct TRowValues {
  int64_t ID = 0;
  std::string Name;
  double Amount = 0;
  MYSQL_TIME Created{};
};

// A database of its own on the server, filled once per run; the driver
// library sits in the drivers folder of a private temporary root. The
// database is dropped at the end.
class TBenchDatabase {
 public:
  // Either fills everything or, when the connection details are missing, sets fMissing and returns
  // with fConnection and fDriver still null. Users therefore have to look at Missing() before they
  // ask for the connection, the driver or a storage.
  TBenchDatabase() {
    const char* folder = std::getenv("KZ_MARIADB_SERVER_DIR");
    const std::string dir = folder ? folder : KZ_MARIADB_SERVER_DIR;
    std::string port, user, password;
    // Reading with >> stops at white space, so a trailing line break in the file does not end up
    // in the value. A file that cannot be opened leaves its string empty, which the check below
    // catches.
    std::ifstream(dir + "/port") >> port;
    std::ifstream(dir + "/user") >> user;
    std::ifstream(dir + "/password") >> password;
    if (port.empty() || user.empty() || password.empty()) {
      fMissing =
          "no MariaDB test server in " + dir + " (start one with scripts/mariadb-test-server.sh start " + dir + ")";
      return;
    }
    // The server process's heap policy, so that both sides run as they would
    // in the server.
    KeepFreedHeapForReuse();
    fHost = "127.0.0.1:" + port;
    fUser = user;
    fPassword = password;
    testing::SetPrivateTestRoots("MySQLDriver.Bench");
    // The private roots have to be set before this, so that the folder asked for is the temporary
    // one. The library is copied under the driver name used below plus .so, and copy_file raises
    // if a file of that name is already there.
    fs::create_directories(Environment().StorageDriverDir());
    fs::copy_file(KZ_MYSQL_DRIVER, Environment().StorageDriverDir() + "korvella.mysql.so");
    // The process ID keeps two runs at the same time on one server from sharing a database.
    fName = "kz_bench_" + std::to_string(::getpid());

    fConnection = mysql_init(nullptr);
    if (!mysql_real_connect(fConnection, "127.0.0.1", user.c_str(), password.c_str(), nullptr,
                            static_cast<unsigned int>(std::stoul(port)), nullptr, 0))
      Fail("connect", mysql_error(fConnection));
    Query(fConnection, "CREATE DATABASE " + fName);
    Query(fConnection, "USE " + fName);
    Query(fConnection,
          "CREATE TABLE BENCH_ROWS (ID BIGINT NOT NULL PRIMARY KEY, NAME VARCHAR(40), AMOUNT DOUBLE, "
          "CREATED DATETIME(3)) ENGINE=InnoDB");
    // One transaction around all the batches, so the server commits once and not after each
    // insert.
    Query(fConnection, "START TRANSACTION");
    // Inserts of up to 500 rows each: the first starts at ID 1, the next at 501, and so on. The
    // inner condition also stops at kRows, so a last batch that is not full ends at the right row.
    for (int64_t id = 1; id <= kRows; id += 500) {
      std::string insert = "INSERT INTO BENCH_ROWS VALUES ";
      for (int64_t i = id; i < id + 500 && i <= kRows; ++i) {
        char row[128];
        // Row 30 becomes (30, 'row number 30', 37.50, '2024-07-03 06:00:00.000'): 30 * 1.25, day 1
        // + 30 % 28 = 3, hour 30 % 24 = 6. Days stay within 1 to 28 and hours within 0 to 23, so
        // each time stamp is valid. The comma goes before each row but the first of a batch.
        std::snprintf(row, sizeof row, "%s(%lld, 'row number %lld', %.2f, '2024-07-%02d %02d:00:00.000')",
                      i == id ? "" : ",", static_cast<long long>(i), static_cast<long long>(i),
                      static_cast<double>(i) * 1.25, static_cast<int>(1 + i % 28), static_cast<int>(i % 24));
        insert += row;
      }
      Query(fConnection, insert);
    }
    Query(fConnection, "COMMIT");
    // Comes after the commit, because it copies the rows of BENCH_ROWS and because creating a
    // table would commit an open transaction anyway.
    CreateWide();

    fDriver =
        New<TDataDriver>("korvella.mysql", fName, "127.0.0.1:" + port, user, password, "UTF8", true, 1, "", nullptr);
    fDriver->CheckDriver();
  }
  // The driver is let go before its database is dropped. A null fConnection means the constructor
  // stopped early and there is nothing to drop. The drop calls mysql_query and not Query, so that
  // a failure here does not abort the process at exit.
  ~TBenchDatabase() {
    fDriver = nullptr;
    if (!fConnection) return;
    if (!fName.empty()) mysql_query(fConnection, ("DROP DATABASE IF EXISTS " + fName).c_str());
    mysql_close(fConnection);
  }

  // Empty when the server is there.
  const std::string& Missing() const noexcept { return fMissing; }
  // A storage on the benchmark's database, as the server makes one.
  Ref<IStorage> NewStorage(const std::string& name) const {
    const Ref<TDataStorage> data = New<TDataStorage>(nullptr);
    data->SetDriver("korvella.mysql");
    data->SetName(fName);
    data->SetHostName(fHost);
    data->SetUserName(fUser);
    data->SetPassword(fPassword);
    data->SetCharset("UTF8");
    data->SetPoolSize(1);
    const Ref<TStorage> storage = New<TStorage>(nullptr);
    storage->SetName(name);
    storage->SetDataStorage(data);
    return storage;
  }
  // The one client connection, which the client classes below share. They leave a transaction open
  // or autocommit off for as long as they live, so only one of them may exist at a time.
  MYSQL* Connection() noexcept { return fConnection; }
  const Ref<TDataDriver>& Driver() const noexcept { return fDriver; }

 private:
  // BENCH_WIDE, made from BENCH_ROWS, and the empty BENCH_ADDS.
  void CreateWide() {
    Query(fConnection, "CREATE TABLE BENCH_ADDS (ID VARCHAR(32) NOT NULL PRIMARY KEY, NAME VARCHAR(40), "
                       "AMOUNT DOUBLE) ENGINE=InnoDB");
    Query(fConnection, bench_support::WideCreateTable(
                           {"BIGINT NOT NULL PRIMARY KEY", "INTEGER", "VARCHAR(80)", "DOUBLE", "DATETIME(3)"}) +
                           " ENGINE=InnoDB");
    // kWideRows rows: BENCH_ROWS once per block of kRows IDs, each row's
    // values made from its ID N, so that rows 1 to kRows copy BENCH_ROWS.
    static_assert(bench_support::kWideRows % kRows == 0 && bench_support::kWideRows / kRows <= kRows);
    Query(fConnection, "START TRANSACTION");
    // B.ID serves as the block number and R.ID as the place in the block: B.ID 1 with R.ID 5 gives
    // N = 5, B.ID 3 with R.ID 5 gives N = 2 * kRows + 5. So N runs from 1 to kWideRows without
    // gaps or repeats. The assertion above ensures that the blocks divide evenly and that
    // BENCH_ROWS has enough IDs to number them.
    Query(fConnection, "INSERT INTO BENCH_WIDE (" + bench_support::WideColumnList() +
                           ") SELECT N, CONCAT('row number ', N), N * 1.25, CREATED, CONCAT('C', N), N % 100, "
                           "N * 2.5, CONCAT('note for row number ', N), CREATED + INTERVAL N SECOND, N % 3 FROM "
                           "(SELECT (B.ID - 1) * " +
                           std::to_string(kRows) + " + R.ID AS N, R.CREATED FROM BENCH_ROWS R CROSS JOIN BENCH_ROWS B "
                           "WHERE B.ID <= " +
                           std::to_string(bench_support::kWideRows / kRows) + ") S");
    Query(fConnection, "COMMIT");
  }

  std::string fMissing;
  std::string fName;
  std::string fHost;
  std::string fUser;
  std::string fPassword;
  MYSQL* fConnection = nullptr;
  Ref<TDataDriver> fDriver;
};

// Built on the first call, so the setup is paid only when a benchmark of this program runs, and
// shared by all of them. Its destructor runs at normal exit and drops the database.
TBenchDatabase& Database() {
  static TBenchDatabase database;
  return database;
}

// The same point selects straight through Connector/C, as a program that
// knows its statement would run them: prepared and bound once, then only
// executed and fetched, in one open transaction.
class TClientPointSelects {
 public:
  explicit TClientPointSelects(MYSQL* connection) : fConnection(connection), fStatement(mysql_stmt_init(connection)) {
    // Stays open until the destructor commits, so the selects do not each start and end a
    // transaction of their own.
    Query(fConnection, "START TRANSACTION");
    if (mysql_stmt_prepare(fStatement, kClientSelect, std::strlen(kClientSelect)) != 0)
      Fail("prepare", mysql_stmt_error(fStatement));
    // The binding keeps the address of fId, not its value. Run picks the next row just by changing
    // fId, with no new bind.
    fIn.buffer_type = MYSQL_TYPE_LONGLONG;
    fIn.buffer = &fId;
    if (mysql_stmt_bind_param(fStatement, &fIn)) Fail("bind", mysql_stmt_error(fStatement));
    fOut[0].buffer_type = MYSQL_TYPE_LONGLONG;
    fOut[0].buffer = &fRow.ID;
    fOut[1].buffer_type = MYSQL_TYPE_STRING;
    fOut[1].buffer = fName;
    // 41 bytes hold the 40 characters of NAME, which are plain ASCII here, and a terminator. The
    // length of the value fetched goes to fNameLength, which is what the copy in Run uses.
    fOut[1].buffer_length = sizeof fName;
    fOut[1].length = &fNameLength;
    fOut[2].buffer_type = MYSQL_TYPE_DOUBLE;
    fOut[2].buffer = &fRow.Amount;
    fOut[3].buffer_type = MYSQL_TYPE_DATETIME;
    fOut[3].buffer = &fRow.Created;
    // Each column has a flag of its own, written at each fetch. A NULL leaves the value buffer
    // without a usable value, so the flag has to be looked at first.
    for (int i = 0; i < 4; ++i) fOut[i].is_null = &fIsNull[i];
    if (mysql_stmt_bind_result(fStatement, fOut)) Fail("bind result", mysql_stmt_error(fStatement));
  }
  ~TClientPointSelects() {
    // The statement is closed first, then the transaction ends, so that the next user of the
    // shared connection does not start inside this one.
    mysql_stmt_close(fStatement);
    Query(fConnection, "COMMIT");
  }
  // Not copyable: the bindings point into this object's own members, and a copy would also close
  // the same statement a second time.
  TClientPointSelects(const TClientPointSelects&) = delete;
  TClientPointSelects& operator=(const TClientPointSelects&) = delete;

  bool Run(int count) {
    for (int i = 0; i < count; ++i) {
      // Walks the IDs in a circle: 0 gives 1, 1 gives 2, and kRows gives 1 again. fId is a member,
      // so a new round goes on where the last one stopped.
      fId = fId % kRows + 1;
      if (mysql_stmt_execute(fStatement) != 0) Fail("execute", mysql_stmt_error(fStatement));
      // Brings the whole result to the client at once, which leaves the connection free for the
      // next command.
      if (mysql_stmt_store_result(fStatement) != 0) Fail("store", mysql_stmt_error(fStatement));
      int rows = 0;
      // Zero means a row was fetched. The end of the data, an error and a cut-off value all give
      // something else and end the loop; a row lost that way shows in the count below.
      while (mysql_stmt_fetch(fStatement) == 0) {
        ++rows;
        // The numbers and the time stamp are in their places already; a
        // real client still looks at every null flag.
        if (fIsNull[0]) fRow.ID = 0;
        if (fIsNull[1])
          fRow.Name.clear();
        else
          fRow.Name.assign(fName, fNameLength);
        if (fIsNull[2]) fRow.Amount = 0;
        if (fIsNull[3]) fRow.Created = MYSQL_TIME{};
        // Makes the compiler treat the row as used, so it cannot drop the copying above as work
        // without effect.
        benchmark::DoNotOptimize(fRow);
      }
      mysql_stmt_free_result(fStatement);
      // Exactly one row with the ID asked for. The ID test also catches a row left in fRow by an
      // earlier select.
      if (rows != 1 || fRow.ID != fId) return false;
    }
    return true;
  }

 private:
  MYSQL* fConnection;
  MYSQL_STMT* fStatement;
  MYSQL_BIND fIn{};
  MYSQL_BIND fOut[4] = {};
  char fName[41] = {};
  unsigned long fNameLength = 0;
  my_bool fIsNull[4] = {};
  int64_t fId = 0;
  TRowValues fRow;
};

// One way through the server's code against the client library's own
// loop, on the same server and table.
template <class Selects>
void AgainstClient(benchmark::State& state) {
  // Has to come first: without a server the driver and the connection used below are null.
  if (!Database().Missing().empty()) {
    state.SkipWithError(Database().Missing().c_str());
    return;
  }
  Selects selects(Database().Driver());
  TClientPointSelects client(Database().Connection());
  bench_support::CompareInterleaved(
      state, [&selects](int count) { return selects.Run(count); }, [&client](int count) { return client.Run(count); });
}

void BM_PointSelectDriverAgainstClient(benchmark::State& state) {
  AgainstClient<bench_support::TDriverPointSelects>(state);
}

void BM_PointSelectDriverLibraryAgainstClient(benchmark::State& state) {
  AgainstClient<bench_support::TDriverLibraryPointSelects>(state);
}

// Rows 1 to `rows` of BENCH_WIDE straight through Connector/C: prepared
// and bound once, each column into a buffer of its kind, then executed,
// stored and fetched, every null flag and value looked at.
class TClientWideFetch {
 public:
  // The row count is widened to 64 bits because the parameter is bound as MYSQL_TYPE_LONGLONG,
  // which reads eight bytes from fEnd.
  TClientWideFetch(MYSQL* connection, int32_t rows)
      : fConnection(connection), fStatement(mysql_stmt_init(connection)), fEnd(rows) {
    Query(fConnection, "START TRANSACTION");
    const std::string sql = bench_support::WideRangeSelect();
    if (mysql_stmt_prepare(fStatement, sql.data(), sql.size()) != 0) Fail("prepare", mysql_stmt_error(fStatement));
    fIn.buffer_type = MYSQL_TYPE_LONGLONG;
    fIn.buffer = &fEnd;
    if (mysql_stmt_bind_param(fStatement, &fIn)) Fail("bind", mysql_stmt_error(fStatement));
    for (int column = 0; column < kWideColumnCount; ++column) {
      // The column number indexes each of the arrays, whatever the kind. A column uses only the
      // slots of its own kind and the others stay idle, which saves a second numbering per kind.
      MYSQL_BIND& bind = fOut[column];
      bind.is_null = &fIsNull[column];
      switch (kWideColumns[column].Kind) {
        case TColumnKind::Integer:
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &fRow.Integers[column];
          break;
        case TColumnKind::Text:
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = fTexts[column];
          // 81 bytes: the widest text column of BENCH_WIDE is VARCHAR(80), plus a terminator.
          bind.buffer_length = sizeof fTexts[column];
          bind.length = &fLengths[column];
          break;
        case TColumnKind::Real:
          bind.buffer_type = MYSQL_TYPE_DOUBLE;
          bind.buffer = &fRow.Reals[column];
          break;
        case TColumnKind::Stamp:
          bind.buffer_type = MYSQL_TYPE_DATETIME;
          // The row has no place bound for a MYSQL_TIME, so stamps land in a buffer of their own
          // and Run carries them over.
          bind.buffer = &fStamps[column];
          break;
      }
    }
    if (mysql_stmt_bind_result(fStatement, fOut)) Fail("bind result", mysql_stmt_error(fStatement));
  }
  ~TClientWideFetch() {
    mysql_stmt_close(fStatement);
    Query(fConnection, "COMMIT");
  }
  TClientWideFetch(const TClientWideFetch&) = delete;
  TClientWideFetch& operator=(const TClientWideFetch&) = delete;

  // Each count reads the same range again, since fEnd does not change. The row is overwritten with
  // each fetch, so after the loop it holds the last one.
  bool Run(int count) {
    for (int i = 0; i < count; ++i) {
      if (mysql_stmt_execute(fStatement) != 0) Fail("execute", mysql_stmt_error(fStatement));
      if (mysql_stmt_store_result(fStatement) != 0) Fail("store", mysql_stmt_error(fStatement));
      int rows = 0;
      while (mysql_stmt_fetch(fStatement) == 0) {
        ++rows;
        for (int column = 0; column < kWideColumnCount; ++column) {
          switch (kWideColumns[column].Kind) {
            case TColumnKind::Integer:
              if (fIsNull[column]) fRow.Integers[column] = 0;
              break;
            case TColumnKind::Text:
              if (fIsNull[column])
                fRow.Texts[column].clear();
              else
                fRow.Texts[column].assign(fTexts[column], fLengths[column]);
              break;
            case TColumnKind::Real:
              if (fIsNull[column]) fRow.Reals[column] = 0;
              break;
            case TColumnKind::Stamp:
              // Only the day of the stamp is kept, as a number: 2024-07-03 gives 3. That is enough
              // to have the buffer read for each row.
              fRow.Reals[column] = fIsNull[column] ? 0 : static_cast<double>(fStamps[column].day);
              break;
          }
        }
        benchmark::DoNotOptimize(fRow);
      }
      mysql_stmt_free_result(fStatement);
      // For fEnd = 1000 this wants 1000 rows and ID 1000 in the last of them, so a short result or
      // one that ends on another row counts as failed. It relies on column 0 being the ID and on
      // the rows coming in ID order.
      if (rows != fEnd || fRow.Integers[0] != fEnd) return false;
    }
    return true;
  }

 private:
  MYSQL* fConnection;
  MYSQL_STMT* fStatement;
  // Both the bound upper limit of the select and the number of rows Run expects.
  int64_t fEnd;
  MYSQL_BIND fIn{};
  MYSQL_BIND fOut[kWideColumnCount] = {};
  char fTexts[kWideColumnCount][81] = {};
  unsigned long fLengths[kWideColumnCount] = {};
  MYSQL_TIME fStamps[kWideColumnCount] = {};
  my_bool fIsNull[kWideColumnCount] = {};
  bench_support::TWideRow fRow;
};

// Adds straight through Connector/C: the insert prepared and bound once,
// then executed and committed per record.
class TClientInserts {
 public:
  explicit TClientInserts(MYSQL* connection) : fConnection(connection), fStatement(mysql_stmt_init(connection)) {
    if (mysql_stmt_prepare(fStatement, bench_support::kClientInsert, std::strlen(bench_support::kClientInsert)) != 0)
      Fail("prepare", mysql_stmt_error(fStatement));
    fIn[0].buffer_type = MYSQL_TYPE_STRING;
    fIn[0].buffer = fRecord.ID;
    // The library reads the length through this pointer at each execute, so Run must refresh
    // fIDLength and fNameLength for each record; the texts themselves are read from the fixed
    // buffers in fRecord.
    fIn[0].length = &fIDLength;
    fIn[1].buffer_type = MYSQL_TYPE_STRING;
    fIn[1].buffer = fRecord.Name;
    fIn[1].length = &fNameLength;
    fIn[2].buffer_type = MYSQL_TYPE_DOUBLE;
    fIn[2].buffer = &fRecord.Amount;
    if (mysql_stmt_bind_param(fStatement, fIn)) Fail("bind", mysql_stmt_error(fStatement));
    // With autocommit off, each insert opens a transaction by itself and the mysql_commit in Run
    // ends it: one transaction per record, without a START TRANSACTION sent to the server each
    // time.
    Query(fConnection, "SET autocommit = 0");
  }
  ~TClientInserts() {
    mysql_stmt_close(fStatement);
    // Puts the shared connection back to committing by itself, which the setup and the other
    // client classes start from.
    Query(fConnection, "SET autocommit = 1");
  }
  TClientInserts(const TClientInserts&) = delete;
  TClientInserts& operator=(const TClientInserts&) = delete;

  bool Run(int count) {
    for (int i = 0; i < count; ++i) {
      // The counter goes on from round to round, so one object never makes the same number twice;
      // ID is the primary key, and a repeated one would make the insert fail.
      fRecord.Make('C', ++fAdded);
      fIDLength = static_cast<unsigned long>(fRecord.IDLength);
      fNameLength = static_cast<unsigned long>(fRecord.NameLength);
      if (mysql_stmt_execute(fStatement) != 0) Fail("execute", mysql_stmt_error(fStatement));
      if (mysql_commit(fConnection) != 0) Fail("commit", mysql_error(fConnection));
    }
    // Errors end the process in Fail, so this is reached only when each insert was committed. The
    // bool is there to suit CompareInterleaved.
    return true;
  }

 private:
  MYSQL* fConnection;
  MYSQL_STMT* fStatement;
  MYSQL_BIND fIn[3] = {};
  unsigned long fIDLength = 0;
  unsigned long fNameLength = 0;
  int64_t fAdded = 0;
  bench_support::TAddedRecord fRecord;
};

// The record service's reads against the client loops, on the same server;
// `clientArguments` follow the client's connection.
template <class Client, class ServiceRound, class... ClientArguments>
void ServiceAgainstClient(benchmark::State& state, const char* failure, int roundSize, ServiceRound serviceRound,
                          ClientArguments... clientArguments) {
  if (!Database().Missing().empty()) {
    state.SkipWithError(Database().Missing().c_str());
    return;
  }
  bench_support::TServiceReads service([](const std::string& name) { return Database().NewStorage(name); });
  // Built after the service and so destroyed before it. Its transaction, if the client type opens
  // one, spans all the rounds of both sides.
  Client client(Database().Connection(), clientArguments...);
  bench_support::CompareInterleaved(
      state, {"service", "client", failure}, roundSize, [&](int count) { return serviceRound(service, count); },
      [&client](int count) { return client.Run(count); });
}

void BM_RecordReadServiceAgainstClient(benchmark::State& state) {
  ServiceAgainstClient<TClientPointSelects>(
      state, "a read returned another row", 2000,
      [](bench_support::TServiceReads& service, int count) { return service.RecordRead(count); });
}

// Rows 1 to state.range(0) of BENCH_WIDE.
void BM_RecordsReadWideServiceAgainstClient(benchmark::State& state) {
  // The range is a 64-bit number; the largest argument registered below is 1000000, which fits in
  // 32 bits.
  const auto rows = static_cast<int32_t>(state.range(0));
  // The row count is passed three ways that have to agree: to the round size, to the service's
  // read and, as the last argument, to the client's constructor.
  ServiceAgainstClient<TClientWideFetch>(
      state, "a read returned other rows", bench_support::RoundReadsFor(rows),
      [rows](bench_support::TServiceReads& service, int count) { return service.RecordsRead(count, rows); }, rows);
}

// Stands apart from ServiceAgainstClient because adding needs TServiceAdds in place of
// TServiceReads; the check for a server and the order of building are the same.
void BM_RecordAddServiceAgainstClient(benchmark::State& state) {
  if (!Database().Missing().empty()) {
    state.SkipWithError(Database().Missing().c_str());
    return;
  }
  bench_support::TServiceAdds service([](const std::string& name) { return Database().NewStorage(name); });
  TClientInserts client(Database().Connection());
  bench_support::CompareInterleaved(
      state, {"service", "client", "an add failed"}, 200, [&service](int count) { return service.Add(count); },
      [&client](int count) { return client.Run(count); });
}

BENCHMARK(BM_RecordAddServiceAgainstClient)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordReadServiceAgainstClient)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsReadWideServiceAgainstClient)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsReadWideServiceAgainstClient)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond);
// Fewer iterations from here on, since each one reads many times the rows of the smaller cases.
BENCHMARK(BM_RecordsReadWideServiceAgainstClient)->Arg(100000)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsReadWideServiceAgainstClient)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointSelectDriverAgainstClient)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointSelectDriverLibraryAgainstClient)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

#endif
