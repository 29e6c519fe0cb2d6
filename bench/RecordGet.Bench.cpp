// Record reads by ID (request 121) through the built server, run as a
// process of its own on 127.0.0.1, against the client libraries' own point
// selects of the same rows, at 1 and 8 connections.
//
// The server's system storage is an embedded Firebird database initialised
// as the run script does it; the data storage BENCH is a database of its own
// on the MariaDB test server, holding one class without record security per
// size, BENCH_GET_<rows> (ID, NAME, AMOUNT, CREATED) with that many rows, from
// 1,000 to 1,000,000. The grantee "reader" is no administrator and holds a
// right on each whole class, so every read checks it in the storage's rights
// table. The storage, the classes, the grantee and the right are made by the
// server's own root session, in a child process, before the server starts.
//
// Each connection is a native client logged in as the reader; each read is
// one request answered with one record set, decoded and every cell read.
// Interleaved with it, in rounds of the same size and on as many
// connections (one thread each):
//   AgainstMariaDB:  Connector/C on the same table, the select prepared once
//                    per connection, each statement its own transaction;
//   AgainstFirebird: libfbclient on a copy of the table in an embedded
//                    Firebird database, prepared once per attachment, in
//                    one open read-committed transaction per attachment;
//   AgainstEmptyRequest: the server's answer, on reader connections of their
//                    own, to the keep-alive request, which reaches no database
//                    (1,000 rows only): the share of a read that is the way
//                    there and back.
// The IDs visited step through the whole table by a stride prime to its
// size, so consecutive reads land on distant pages. Counters: the
// interleaved rounds' (get_us, <reference>_us: wall time per read of all
// connections together, ratio_min and ratio_median), and gets_per_s,
// <reference>_per_s and rate_ratio (ours / reference).
//
// The MariaDB server is the throwaway one of scripts/mariadb-test-server.sh:
// the folder named by KZ_MARIADB_SERVER_DIR in the environment, else the
// test server folder of this build tree. Start it first:
//   scripts/mariadb-test-server.sh start <folder>
#include <benchmark/benchmark.h>

#if defined(KZ_SERVER_PROGRAM) && defined(KZ_MARIADB_SERVER_DIR)

#include <ibase.h>
#include <mysql.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Streams.h"
#include "Common.Types.h"
#include "Common.Utils.h"
#include "DaemonHarness.h"
#include "FirebirdClient.h"
#include "FirebirdStorage.h"
#include "Interleaved.h"
#include "MariaDBServer.h"
#include "PrivateTestRoots.h"
#include "Server.Service.DataClass.h"
#include "Server.Service.Grantee.h"
#include "Server.Service.Storage.h"
#include "Server.h"

using namespace kz;

namespace {

namespace fs = std::filesystem;

const bool gRootsSet = testing::SetPrivateTestRoots("RecordGet.Bench");

constexpr const char* kRootPassword = "Bench-Root-Secret-7";
constexpr const char* kReaderName = "reader";
constexpr const char* kReaderPassword = "Bench-Reader-Secret-7";
constexpr const char* kReaderID = "A0000000000000000000000000000001";
constexpr const char* kStorageID = "C0000000000000000000000000000001";
// One driver connection per client connection at most.
constexpr int32_t kStoragePoolSize = 8;

constexpr int64_t kSizes[] = {1'000, 10'000, 100'000, 1'000'000};
// Prime, and so prime to every size above.
constexpr int64_t kStride = 7919;

std::string TableName(int64_t rows) { return fmt::format("BENCH_GET_{}", rows); }
std::string ClassID(int64_t rows) { return fmt::format("B{:031d}", rows); }
// The columns a record set of the class holds.
std::string PointSelect(int64_t rows) {
  return "select NAME, AMOUNT, CREATED from " + TableName(rows) + " where ID = ?";
}
// Row n's ID (the classes' 32-character key) and name.
std::string RowID(int64_t n) { return fmt::format("{:032d}", n); }
std::string RowName(int64_t n) { return fmt::format("row number {}", n); }

// The `n`th ID a side visits in a table of `rows` rows.
int64_t NthID(int64_t n, int64_t rows) { return n * kStride % rows + 1; }

[[noreturn]] void Fail(const std::string& what, const char* text) {
  std::fprintf(stderr, "%s failed: %s\n", what.c_str(), text);
  std::abort();
}

MYSQL* ConnectMariaDB(const testing::TMariaDBServer& server, const char* database) {
  MYSQL* connection = mysql_init(nullptr);
  if (!mysql_real_connect(connection, "127.0.0.1", server.User.c_str(), server.Password.c_str(), database,
                          server.Port, nullptr, 0))
    Fail("connect", mysql_error(connection));
  return connection;
}

void Query(MYSQL* connection, const std::string& sql) {
  if (mysql_real_query(connection, sql.data(), sql.size()) != 0) Fail(sql, mysql_error(connection));
}

// What the server's root session makes before the server starts: the data
// storage on `database`, the classes attached to it with their tables, the
// reader and its rights. Runs in a child process, so that the system
// database is closed and the embedded engine gone when the server opens it.
void Administer(const testing::TMariaDBServer& mariadb, const std::string& database) {
  TKzServer server("bench");
  server.Start();
  const Ref<IServerSession> root = server.GetSession();
  const Ref<IkzServer> self(&server);
  const Ref<TStorageService> storages = New<TStorageService>(self, root);
  const Ref<TDataClassService> classes = New<TDataClassService>(self, root);
  storages->StorageAdd(kStorageID, "W", "BENCH", "Benchmark data", "", true, false, "", database, mariadb.Host,
                   mariadb.User, CryptPassword(mariadb.Password), "UTF8", true, "korvella.mysql", kStoragePoolSize,
                   "BENCHFILES", "bench-archive", "", "", "builtin", 1);
  const Ref<IStorage> storage = server.GetStorages()->GetByID(kStorageID);
  if (!storage) throw std::runtime_error("the storage BENCH was not registered");
  root->GranteeAdd(kReaderID, kReaderName, "Reader", "", true, 1, "", "", "", "", 0);
  New<TGranteeService>(self, root)->GranteeResetPassword(kReaderID, CryptPassword(kReaderPassword));
  for (const int64_t rows : kSizes) {
    using enum TDataClassField::DataType;
    TClassDefinition definition;
    definition.SetName(TableName(rows));
    const auto add = [&definition](const char* name, TDataClassField::DataType type, int32_t size) {
      definition.GetFields()->Add(name, "", name, TDataClassField::Kind::Data, type, Variant(), size);
    };
    add("NAME", dtVarString, 80);
    add("AMOUNT", dtDouble, 0);
    add("CREATED", dtDateTime, 0);
    TStringStream text(definition.ToString());
    classes->DataClassAdd(root->AcquireTransaction(), ClassID(rows),
                       ParametersFromArray({{"BASE", Variant(std::string())},
                                            {"NAME", Variant(TableName(rows))},
                                            {"LABEL", Variant(TableName(rows))},
                                            {"FLAGS", Variant(int32_t(0))}}),
                          &text, nullptr, nullptr, nullptr);
    const Ref<IDataClass> dataClass = server.GetDataClasses()->GetByID(ClassID(rows));
    if (!dataClass) throw std::runtime_error("the class " + TableName(rows) + " was not registered");
    TArrayString messages;
    storages->DataClassStorageAttach(dataClass, storage, true, true, &messages);
    for (const std::string& message : messages) std::fprintf(stderr, "%s: %s\n", TableName(rows).c_str(), message.c_str());
    root->RightsOnObjectGrant(dataClass, std::string(EDataClass::WholeClass), kReaderID,
                              std::string(kReaderName) + ":w");
  }
  server.Stop();
}

// The server, its data storage's database and the Firebird copy, made on
// first use; the server is stopped by its pid and the database dropped at
// exit.
class TBenchWorld {
 public:
  TBenchWorld() {
    const char* folder = std::getenv("KZ_MARIADB_SERVER_DIR");
    const std::string dir = folder ? folder : KZ_MARIADB_SERVER_DIR;
    fMariaDB = testing::ReadMariaDBServer(dir);
    if (fMariaDB.Host.empty()) {
      fMissing = "no MariaDB test server in " + dir + " (start one with scripts/mariadb-test-server.sh start " + dir + ")";
      return;
    }
    // The installation's application folder is this program's, so that the
    // administering child reads the same configuration and files.
    fFolder = testing::PrivateTestRoot();
    ::setenv("FIREBIRD_LOCK", (fFolder + "firebird-lock").c_str(), 1);
    fInstallation = std::make_unique<testing::TServerInstallation>(fFolder);
    fPorts = testing::FreeServerPorts();
    fInstallation->Configure("bench", fPorts, fFolder + "data/");
    fInstallation->InitialiseSystem("bench", kRootPassword);

    fDatabase = "kz_recordget_" + std::to_string(::getpid());
    fAdministration = ConnectMariaDB(fMariaDB, nullptr);
    Query(fAdministration, "create database " + fDatabase);
    Query(fAdministration, "use " + fDatabase);
    AdministerInChild();
    for (const int64_t rows : kSizes)
      Query(fAdministration, fmt::format("insert into {} (ID, NAME, AMOUNT, CREATED) select lpad(seq, 32, '0'), "
                                         "concat('row number ', seq), seq * 1.25, "
                                         "timestamp '2024-07-01 00:00:00' + interval seq second from seq_1_to_{}",
                                         TableName(rows), rows));
    // One statement: each answers a result set of its own.
    std::string tables;
    for (const int64_t rows : kSizes) tables += (tables.empty() ? "" : ", ") + TableName(rows);
    Query(fAdministration, "analyze table " + tables);
    MakeFirebirdCopy();
    fPid = fInstallation->StartServer("bench", fPorts);
  }
  ~TBenchWorld() {
    if (fInstallation) fInstallation->StopServer(fPid);
    fInstallation.reset();
    if (!fAdministration) return;
    mysql_query(fAdministration, ("drop database if exists " + fDatabase).c_str());
    mysql_close(fAdministration);
  }
  TBenchWorld(const TBenchWorld&) = delete;
  TBenchWorld& operator=(const TBenchWorld&) = delete;

  // Empty when everything is there.
  const std::string& Missing() const noexcept { return fMissing; }
  uint16_t Port() const noexcept { return fPorts.Native; }
  const testing::TMariaDBServer& MariaDB() const noexcept { return fMariaDB; }
  const std::string& Database() const noexcept { return fDatabase; }
  const std::string& FirebirdCopy() const noexcept { return fCopy; }

 private:
  void AdministerInChild() {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
      int status = 0;
      try {
        Administer(fMariaDB, fDatabase);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "administration failed: %s\n", error.what());
        status = 1;
      }
      std::fflush(nullptr);
      // Past the exit handlers, which belong to the parent (the private root
      // among them).
      ::_exit(status);
    }
    if (testing::ExitStatus(child, std::chrono::minutes(5)) != 0)
      throw std::runtime_error("the administration of the benchmark's server failed");
  }

  // The same tables and rows in an embedded Firebird database, filled
  // through the server's driver.
  void MakeFirebirdCopy() {
    fCopy = fFolder + "copy.fdb";
    const Ref<IStorage> storage = testing::NewEmbeddedFirebirdStorage("COPY", fCopy);
    const Ref<IServerDataStorage> data = Supports<IServerDataStorage>(storage->GetDataStorage());
    for (const int64_t rows : kSizes) {
      data->AcquireTransaction(nullptr)->ExecuteDDL(
          "create table " + TableName(rows) +
              " (ID CHAR(32) NOT NULL PRIMARY KEY, NAME VARCHAR(80), AMOUNT DOUBLE PRECISION, CREATED TIMESTAMP)",
          nullptr);
      data->AcquireTransaction(nullptr)->ExecuteDDL(
          fmt::format("execute block as declare n bigint = 1; begin while (n <= {}) do begin "
                      "insert into {} (ID, NAME, AMOUNT, CREATED) values (lpad(:n, 32, '0'), 'row number ' || :n, :n * 1.25, "
                      "dateadd(:n second to timestamp '2024-07-01 00:00:00')); n = n + 1; end end",
                      rows, TableName(rows)),
          nullptr);
    }
  }

  std::string fMissing;
  std::string fFolder;
  testing::TMariaDBServer fMariaDB;
  std::unique_ptr<testing::TServerInstallation> fInstallation;
  testing::TServerPorts fPorts;
  pid_t fPid = 0;
  std::string fDatabase;
  MYSQL* fAdministration = nullptr;
  std::string fCopy;
};

TBenchWorld& World() {
  static TBenchWorld world;
  return world;
}

// `count` operations shared out to `clients` threads started together,
// thread `client` working on connection `client`; `operation(client, n)`
// does operation number `serial` (counted across rounds) of its side. False
// when one failed or raised.
bool RunOnClients(int clients, int count, std::atomic<int64_t>& serial,
                  const std::function<bool(int client, int64_t n)>& operation) {
  std::atomic<int> next{0};
  std::atomic<bool> right{true};
  std::vector<std::thread> threads;
  for (int client = 0; client < clients; ++client)
    threads.emplace_back([&, client] {
      while (next.fetch_add(1) < count) {
        try {
          if (!operation(client, serial.fetch_add(1))) right = false;
        } catch (const std::exception& error) {
          std::fprintf(stderr, "%s\n", error.what());
          right = false;
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  return right;
}

// A native connection logged in as the reader, reading records by ID.
class TRecordGets {
 public:
  TRecordGets() : fConnection(World().Port(), "BENCH-PC") {
    const auto login = fConnection.Login(kReaderName, kReaderPassword, {{"loginNoData", Variant(true)}});
    if (!testing::LoggedIn(*login))
      throw std::runtime_error("the reader's login failed: " + testing::ErrorOf(*login).Description);
  }

  // False unless the one record set holds exactly the row asked for.
  bool Get(int64_t rows, int64_t id) {
    const auto response = fConnection.Post(TRequests::Record::Get, {{"CLS", Variant(TableName(rows))},
                                                                    {"ID", Variant(RowID(id))}});
    if (!response->Result("success", Variant(false)).AsBoolean() || response->GetData().Count() != 1) {
      if (fErrors++ == 0) std::fprintf(stderr, "get failed: %s\n", testing::ErrorOf(*response).Description.c_str());
      return false;
    }
    TStream* stream = response->GetData().Get(0)->GetStream();
    stream->SetPosition(0);
    const Ref<TData> data = New<TData>();
    data->LoadFromStream(*stream, TDataSerializationFormat::dsfBinary);
    if (data->GetRecordsCount() != 1) return false;
    fRow.Name = VarToStr(data->GetValueByName(0, "NAME"));
    fRow.Amount = data->GetValueByName(0, "AMOUNT").AsDouble();
    fRow.Created = data->GetValueByName(0, "CREATED").AsDouble();
    benchmark::DoNotOptimize(fRow);
    return fRow.Name == RowName(id);
  }

  // The keep-alive request, which the server answers without reaching a
  // database: what the transport, the session's checks and the dispatch
  // cost on their own.
  bool Empty() {
    const auto response = fConnection.Post(TRequests::Grantee::KeepAlive);
    return response->Result("success", Variant(false)).AsBoolean() && response->GetData().Count() == 0;
  }

 private:
  testing::TNativeConnection fConnection;
  int fErrors = 0;
  struct {
    std::string Name;
    double Amount = 0;
    double Created = 0;
  } fRow;
};

// The same select on the same table through Connector/C: prepared and
// bound once per connection, then executed, stored and fetched, every null
// flag and value looked at.
class TMariaDBPointSelect {
 public:
  explicit TMariaDBPointSelect(int64_t rows)
      : fConnection(ConnectMariaDB(World().MariaDB(), World().Database().c_str())),
        fStatement(mysql_stmt_init(fConnection)) {
    const std::string sql = PointSelect(rows);
    if (mysql_stmt_prepare(fStatement, sql.data(), sql.size()) != 0) Fail("prepare", mysql_stmt_error(fStatement));
    fIn.buffer_type = MYSQL_TYPE_STRING;
    fIn.buffer = fId;
    fIn.length = &fIdLength;
    if (mysql_stmt_bind_param(fStatement, &fIn)) Fail("bind", mysql_stmt_error(fStatement));
    fOut[0].buffer_type = MYSQL_TYPE_STRING;
    fOut[0].buffer = fName;
    fOut[0].buffer_length = sizeof fName;
    fOut[0].length = &fNameLength;
    fOut[1].buffer_type = MYSQL_TYPE_DOUBLE;
    fOut[1].buffer = &fRow.Amount;
    fOut[2].buffer_type = MYSQL_TYPE_DATETIME;
    fOut[2].buffer = &fRow.Created;
    for (int i = 0; i < 3; ++i) fOut[i].is_null = &fIsNull[i];
    if (mysql_stmt_bind_result(fStatement, fOut)) Fail("bind result", mysql_stmt_error(fStatement));
  }
  ~TMariaDBPointSelect() {
    mysql_stmt_close(fStatement);
    mysql_close(fConnection);
  }
  TMariaDBPointSelect(const TMariaDBPointSelect&) = delete;
  TMariaDBPointSelect& operator=(const TMariaDBPointSelect&) = delete;

  bool Select(int64_t id) {
    const std::string key = RowID(id);
    std::memcpy(fId, key.data(), key.size());
    fIdLength = key.size();
    if (mysql_stmt_execute(fStatement) != 0) Fail("execute", mysql_stmt_error(fStatement));
    if (mysql_stmt_store_result(fStatement) != 0) Fail("store", mysql_stmt_error(fStatement));
    int rows = 0;
    while (mysql_stmt_fetch(fStatement) == 0) {
      ++rows;
      if (fIsNull[0])
        fRow.Name.clear();
      else
        fRow.Name.assign(fName, fNameLength);
      if (fIsNull[1]) fRow.Amount = 0;
      if (fIsNull[2]) fRow.Created = MYSQL_TIME{};
      benchmark::DoNotOptimize(fRow);
    }
    mysql_stmt_free_result(fStatement);
    return rows == 1 && fRow.Name == RowName(id);
  }

 private:
  MYSQL* fConnection;
  MYSQL_STMT* fStatement;
  MYSQL_BIND fIn{};
  MYSQL_BIND fOut[3] = {};
  char fId[32] = {};
  unsigned long fIdLength = 0;
  char fName[81] = {};
  unsigned long fNameLength = 0;
  my_bool fIsNull[3] = {};
  struct {
    std::string Name;
    double Amount = 0;
    MYSQL_TIME Created{};
  } fRow;
};

// The same select on the Firebird copy, on an attachment of its own: every
// column's null flag and value read.
class TFirebirdCopySelect {
 public:
  explicit TFirebirdCopySelect(int64_t rows)
      : fAttachment(bench_support::AttachEmbedded(World().FirebirdCopy())),
        fSelect(std::make_unique<TStatement>(&fAttachment, PointSelect(rows))) {}
  ~TFirebirdCopySelect() {
    fSelect.reset();
    ISC_STATUS_ARRAY status;
    isc_detach_database(status, &fAttachment);
  }
  TFirebirdCopySelect(const TFirebirdCopySelect&) = delete;
  TFirebirdCopySelect& operator=(const TFirebirdCopySelect&) = delete;

  bool Select(int64_t id) { return fSelect->Select(id); }

 private:
  class TStatement : bench_support::TClientStatement {
   public:
    TStatement(isc_db_handle* attachment, const std::string& sql) : TClientStatement(attachment, sql.c_str(), 3) {}
    bool Select(int64_t id) {
      const int rows = Fetch(RowID(id), [this] {
        fRow = {};
        if (!fOut.IsNull(0)) {
          short length;
          std::memcpy(&length, fOut.Var(0).sqldata, sizeof length);
          fRow.Name.assign(fOut.Var(0).sqldata + sizeof length, length);
        }
        if (!fOut.IsNull(1)) std::memcpy(&fRow.Amount, fOut.Var(1).sqldata, sizeof fRow.Amount);
        if (!fOut.IsNull(2)) {
          ISC_TIMESTAMP created;
          std::memcpy(&created, fOut.Var(2).sqldata, sizeof created);
          isc_decode_timestamp(&created, &fRow.Created);
        }
        benchmark::DoNotOptimize(fRow);
      });
      return rows == 1 && fRow.Name == RowName(id);
    }

   private:
    struct {
      std::string Name;
      double Amount = 0;
      std::tm Created{};
    } fRow;
  };

  isc_db_handle fAttachment;
  std::unique_ptr<TStatement> fSelect;
};

// Reads of the server against `Reference` point selects, on state.range(1)
// connections each, in the table of state.range(0) rows.
template <class Reference>
void AgainstReference(benchmark::State& state, const std::string& reference) {
  if (!World().Missing().empty()) {
    state.SkipWithError(World().Missing().c_str());
    return;
  }
  const int64_t rows = state.range(0);
  const int clients = static_cast<int>(state.range(1));
  std::vector<std::unique_ptr<TRecordGets>> gets;
  std::vector<std::unique_ptr<Reference>> selects;
  for (int i = 0; i < clients; ++i) {
    gets.push_back(std::make_unique<TRecordGets>());
    selects.push_back(std::make_unique<Reference>(rows));
  }
  // The sides read different rows, half the table apart: neither finds
  // pages the other has just read.
  std::atomic<int64_t> getSerial{0}, selectSerial{rows / 2};
  bench_support::CompareInterleaved(
      state, {"get", reference, "a read missed its row"}, 250 * clients,
      [&](int count) {
        return RunOnClients(clients, count, getSerial,
                            [&](int client, int64_t n) { return gets[client]->Get(rows, NthID(n, rows)); });
      },
      [&](int count) {
        return RunOnClients(clients, count, selectSerial,
                            [&](int client, int64_t n) { return selects[client]->Select(NthID(n, rows)); });
      });
  // The processor times are the waiting thread's, not the clients'.
  state.counters.erase("get_cpu_us");
  state.counters.erase(reference + "_cpu_us");
  if (state.counters.count("get_us") == 0) return;
  state.counters["gets_per_s"] = 1e6 / state.counters["get_us"].value;
  state.counters[reference + "_per_s"] = 1e6 / state.counters[reference + "_us"].value;
  state.counters["rate_ratio"] = state.counters[reference + "_us"].value / state.counters["get_us"].value;
}

void BM_RecordGetAgainstMariaDB(benchmark::State& state) {
  AgainstReference<TMariaDBPointSelect>(state, "mariadb");
}
void BM_RecordGetAgainstFirebird(benchmark::State& state) {
  AgainstReference<TFirebirdCopySelect>(state, "firebird");
}

// The keep-alive request on a reader's connection of its own, as a
// reference that reaches no database.
class TKeepAlives {
 public:
  explicit TKeepAlives(int64_t) {}
  bool Select(int64_t) { return fConnection.Empty(); }

 private:
  TRecordGets fConnection;
};

// Reads of the server against its answer to the keep-alive request: how much
// of a read is the way there and back.
void BM_RecordGetAgainstEmptyRequest(benchmark::State& state) { AgainstReference<TKeepAlives>(state, "empty"); }

void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"rows", "connections"});
  for (const int64_t rows : kSizes)
    for (const int64_t connections : {1, 8}) benchmark->Args({rows, connections});
  benchmark->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_RecordGetAgainstMariaDB)->Apply(Sizes);
BENCHMARK(BM_RecordGetAgainstFirebird)->Apply(Sizes);
BENCHMARK(BM_RecordGetAgainstEmptyRequest)
    ->ArgNames({"rows", "connections"})
    ->Args({kSizes[0], 1})
    ->Args({kSizes[0], 8})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

#endif
