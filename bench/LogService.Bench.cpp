// The change log's write path against the same nine-column insert straight
// through the storage's driver, in alternating rounds, each row in a
// storage transaction of its own as the log writes it: on an embedded
// Firebird database and on the MariaDB test server. The difference is what
// LogChanges adds per row: finding the log class and its storage, building
// the insert as a query, serialising the entry and the server transaction.
//
// The MariaDB server is the throwaway one of scripts/mariadb-test-server.sh:
// the folder named by KZ_MARIADB_SERVER_DIR in the environment, else the
// test server folder of this build tree. Without it the MariaDB benchmark
// is skipped.
#include <benchmark/benchmark.h>

#if defined(KZ_FIREBIRD_DRIVER) && defined(KZ_MYSQL_DRIVER)

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "BenchRoot.h"
#include "Common.Attributes.h"
#include "Common.Parameters.h"
#include "FirebirdStorage.h"
#include "Interleaved.h"
#include "MariaDBBench.h"
#include "MariaDBStorage.h"
#include "PrivateTestRoots.h"
#include "Server.Service.Log.h"
#include "ServiceTestServer.h"

using namespace kz;

namespace {

constexpr const char* kInsert =
    "insert into LOG$DEFAULT (ID, ACTION, DAT, USR, LABEL, RCLS, RID, MID, RATTRS) "
    "values (:ID, :ACTION, :DAT, :USR, :LABEL, :RCLS, :RID, :MID, :RATTRS)";

void PrepareRoot() { bench_support::PrepareDriversRoot("LogService.Bench", KZ_FIREBIRD_DRIVER, KZ_MYSQL_DRIVER); }

// A log class LOG$DEFAULT with the nine columns and a class ORDERS that logs
// into it, on one storage; a session of "bob" that writes the rows.
class TLogWrites {
 public:
  explicit TLogWrites(testing::TServiceTestServer::StorageFactory newStorage) : fHarness(std::move(newStorage)) {
    using enum TDataClassField::DataType;
    TClassDefinition log;
    testing::TServiceTestServer::AddField(log, "ID", dtFixString);
    for (const char* column : {"ACTION", "USR", "LABEL", "RCLS", "RID", "MID"})
      testing::TServiceTestServer::AddField(log, column);
    testing::TServiceTestServer::AddField(log, "DAT", dtDateTime);
    log.GetFields()->Add("RATTRS", "", "RATTRS", TDataClassField::Kind::Data, dtVarString, Variant(), 2000);
    fStorage = fHarness.NewStorage("MAIN");
    fHarness.Attach(fHarness.AddClass("LOG$DEFAULT", log), fStorage);
    fOrders = fHarness.AddClass("ORDERS", {"ID", "NAME", "AMOUNT"});
    fSession = fHarness.NewSession("B0B00000000000000000000000000000", "bob");
    fService = New<TLogService>(fHarness.ServerRef(), Ref<IServerSession>(fSession.get()));
    fData = Supports<IServerDataStorage>(fStorage->GetDataStorage());
  }
  ~TLogWrites() {
    fService = nullptr;
    fSession = nullptr;
    fHarness.Close();
  }

  bool Log(int count) {
    for (int i = 0; i < count; ++i) {
      const Ref<TLogAttributes> entry = Entry();
      fService->LogChanges(fOrders, "R1", "M", Ref<ILogAttributes>(entry.get()));
    }
    return true;
  }
  bool Direct(int count) {
    for (int i = 0; i < count; ++i) {
      const Ref<TLogAttributes> entry = Entry();
      const Ref<TParameters> row = New<TParameters>();
      row->Add("ID", Variant(entry->GetLogID()), false);
      row->Add("ACTION", Variant("M"), false);
      row->Add("DAT", Variant::FromDateTime(NowUtc()), false);
      row->Add("USR", Variant("bob"), false);
      row->Add("LABEL", Variant(entry->GetLogLabel()), false);
      row->Add("RCLS", Variant("ORDERS"), false);
      row->Add("RID", Variant("R1"), false);
      row->Add("MID", Variant(entry->GetMasterLogID()), false);
      row->Add("RATTRS", Variant(fDirectText), false);
      const Ref<IDataDriverTransaction> transaction = fData->AcquireTransaction(nullptr);
      transaction->Start();
      transaction->ExecuteSQL(kInsert, Ref<IParameters>(row.get()));
      transaction->Commit();
    }
    return true;
  }
  const Ref<IServerDataStorage>& Data() const noexcept { return fData; }

 private:
  // An entry as a record edit sends it: a new log ID, a label and two
  // changed attributes.
  Ref<TLogAttributes> Entry() {
    const Ref<TLogAttributes> entry = New<TLogAttributes>();
    entry->SetLogID(fmt::format("{:032X}", ++fSerial));
    entry->SetLogLabel("Order 7");
    entry->AddOrUpdate("NAME", Variant("Nora"), Variant("Nina"));
    entry->AddOrUpdate("AMOUNT", Variant(12.5), Variant(10.0));
    if (fDirectText.empty()) fDirectText = entry->ToString(false);
    return entry;
  }

  testing::TServiceTestServer fHarness;
  Ref<IStorage> fStorage;
  Ref<IDataClass> fOrders;
  Ref<testing::FakeServerSession> fSession;
  Ref<TLogService> fService;
  Ref<IServerDataStorage> fData;
  std::string fDirectText;
  uint64_t fSerial = 0;
};

void Compare(benchmark::State& state, TLogWrites& writes) {
  bench_support::CompareInterleaved(state, {"LogChanges", "driver", "a write failed"}, 200,
                                    [&writes](int count) { return writes.Log(count); },
                                    [&writes](int count) { return writes.Direct(count); });
}

void BM_LogChangesAgainstDriverInsertFirebird(benchmark::State& state) {
  PrepareRoot();
  const std::string path = testing::PrivateTestRoot() + "log.fdb";
  TLogWrites writes([&path](const std::string& name) { return testing::NewEmbeddedFirebirdStorage(name, path); });
  Compare(state, writes);
}

void BM_LogChangesAgainstDriverInsertMariaDB(benchmark::State& state) {
  const testing::TMariaDBServer server = bench_support::MariaDBServerOrSkip(state, KZ_MARIADB_SERVER_DIR);
  if (server.Host.empty()) return;
  PrepareRoot();
  const std::string database = "kz_logbench_" + std::to_string(::getpid());
  TLogWrites writes([&](const std::string& name) { return testing::NewMariaDBStorage(name, server, database); });
  Compare(state, writes);
  writes.Data()->AcquireTransaction(nullptr)->ExecuteDDL("drop database " + database, nullptr);
}

BENCHMARK(BM_LogChangesAgainstDriverInsertFirebird)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogChangesAgainstDriverInsertMariaDB)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

#endif
