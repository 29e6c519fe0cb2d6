// A secured RecordsRead against the same read past record security, in
// alternating rounds, on an embedded Firebird database and on the MariaDB
// test server: a grantee without administration rights reads 100 of the
// 20,000 records of a secured class, whose read keeps only the records a
// SYS$GRANTEE_RIGHTS row (by the record's ID) grants to the grantee or to
// one of its groups, the rights V_RIGHTS pairs; the root session reads the
// same 100 past record security. Both left-join the ACL. The difference is
// what record security costs a read.
//
// The grantee tables are the system's own (keys and foreign keys as the
// storage service creates them), the view is the installation script's, and
// the rights are spread over 50 grantees and 5 groups: each grantee is in
// two groups, every record granted to one group, a third of them to a
// second group too, and each to one grantee directly. The reading
// grantee belongs to four groups and holds the fifth group's records
// directly, so every record it reads reaches it directly, through one
// group, through two groups or directly and through groups.
//
// The MariaDB server is the throwaway one of scripts/mariadb-test-server.sh:
// the folder named by KZ_MARIADB_SERVER_DIR in the environment, else the
// test server folder of this build tree. Without it the MariaDB benchmark
// is skipped.
#include <benchmark/benchmark.h>

#if defined(KZ_FIREBIRD_DRIVER) && defined(KZ_MYSQL_DRIVER)

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "BenchRoot.h"
#include "Common.Condition.h"
#include "FirebirdStorage.h"
#include "Interleaved.h"
#include "MariaDBBench.h"
#include "MariaDBStorage.h"
#include "PrivateTestRoots.h"
#include "Server.Heap.h"
#include "Server.Service.Storage.h"
#include "ServiceReads.h"
#include "ServiceTestServer.h"
#include "ShippedFiles.h"

using namespace kz;

namespace {

// The columns of BENCH_WIDE, with a record ID of 32 characters as the
// rights tables key records by.
constexpr bench_support::TWideColumn kDocColumns[] = {
    {"ID", bench_support::TColumnKind::Text},       {"NAME", bench_support::TColumnKind::Text},
    {"AMOUNT", bench_support::TColumnKind::Real},   {"CREATED", bench_support::TColumnKind::Stamp},
    {"CODE", bench_support::TColumnKind::Text},     {"QUANTITY", bench_support::TColumnKind::Integer},
    {"PRICE", bench_support::TColumnKind::Real},    {"NOTE", bench_support::TColumnKind::Text},
    {"UPDATED", bench_support::TColumnKind::Stamp}, {"STATE", bench_support::TColumnKind::Integer},
};
static_assert(std::size(kDocColumns) == bench_support::kWideColumnCount);

constexpr int kRecords = 20000;
constexpr int kReadRecords = 100;

// Record r is "D" and r in 31 digits, grantee g "A…g", group k "B…k": the
// same texts the fill statements below make.
std::string RecordID(int record) { return fmt::format("D{:031d}", record); }
std::string GranteeID(int grantee) { return fmt::format("A{:031d}", grantee); }

// Grantee 0 reads. Grantee g is in groups g mod 5 and g + 1 mod 5, the
// reader in groups 0 to 3 (and each group in itself); record r is granted to
// group r mod 5, when r mod 3 = 0 also to group r + 2 mod 5, and to grantee
// r mod 50, the fifth group's records also to the reader.
constexpr const char* kFirebirdFill = R"(execute block as
declare r integer = 0;
declare g integer = 0;
begin
  while (g < 50) do begin
    insert into SYS$GRANTEE (ID, TYP, NAME, ENABLED) values ('A' || lpad(:g, 31, '0'), 1, 'user' || :g, 'T');
    g = g + 1;
  end
  g = 0;
  while (g < 5) do begin
    insert into SYS$GRANTEE (ID, TYP, NAME, ENABLED) values ('B' || lpad(:g, 31, '0'), 2, 'group' || :g, 'T');
    insert into SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) values ('B' || lpad(:g, 31, '0'), 'B' || lpad(:g, 31, '0'));
    g = g + 1;
  end
  g = 1;
  while (g < 50) do begin
    insert into SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) values ('A' || lpad(:g, 31, '0'), 'B' || lpad(mod(:g, 5), 31, '0'));
    insert into SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) values ('A' || lpad(:g, 31, '0'), 'B' || lpad(mod(:g + 1, 5), 31, '0'));
    g = g + 1;
  end
  g = 0;
  while (g < 4) do begin
    insert into SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) values ('A' || lpad(0, 31, '0'), 'B' || lpad(:g, 31, '0'));
    g = g + 1;
  end
  while (r < 20000) do begin
    insert into DOCS (ID, NAME, AMOUNT, CREATED, CODE, QUANTITY, PRICE, NOTE, UPDATED, STATE)
      values ('D' || lpad(:r, 31, '0'), 'document ' || :r, :r * 1.25,
              dateadd(:r second to timestamp '2024-07-01 00:00:00'), 'C' || :r, mod(:r, 100), :r * 2.5,
              'note for document ' || :r, dateadd(:r minute to timestamp '2024-07-01 00:00:00'), mod(:r, 3));
    insert into SYS$ACL (ID, ACL) values ('D' || lpad(:r, 31, '0'), 'user' || mod(:r, 50) || ':Full');
    insert into SYS$GRANTEE_RIGHTS (GRANTEE, ID) values ('B' || lpad(mod(:r, 5), 31, '0'), 'D' || lpad(:r, 31, '0'));
    if (mod(r, 3) = 0) then
      insert into SYS$GRANTEE_RIGHTS (GRANTEE, ID) values ('B' || lpad(mod(:r + 2, 5), 31, '0'), 'D' || lpad(:r, 31, '0'));
    insert into SYS$GRANTEE_RIGHTS (GRANTEE, ID) values ('A' || lpad(mod(:r, 50), 31, '0'), 'D' || lpad(:r, 31, '0'));
    if (mod(r, 5) = 4) then
      insert into SYS$GRANTEE_RIGHTS (GRANTEE, ID) values ('A' || lpad(0, 31, '0'), 'D' || lpad(:r, 31, '0'));
    r = r + 1;
  end
end)";

// The same rows on MariaDB, from its sequence tables.
const char* const kMariaDBFill[] = {
    "insert into SYS$GRANTEE (ID, TYP, NAME, ENABLED) "
    "select concat('A', lpad(seq, 31, '0')), 1, concat('user', seq), 'T' from seq_0_to_49",
    "insert into SYS$GRANTEE (ID, TYP, NAME, ENABLED) "
    "select concat('B', lpad(seq, 31, '0')), 2, concat('group', seq), 'T' from seq_0_to_4",
    "insert into SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) "
    "select concat('B', lpad(seq, 31, '0')), concat('B', lpad(seq, 31, '0')) from seq_0_to_4",
    "insert into SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) "
    "select concat('A', lpad(g.seq, 31, '0')), concat('B', lpad((g.seq + k.seq) % 5, 31, '0')) "
    "from seq_1_to_49 g, seq_0_to_1 k",
    "insert into SYS$GRANTEE_RELATION (GRANTEE, GRANTEE_PARENT) "
    "select concat('A', lpad(0, 31, '0')), concat('B', lpad(seq, 31, '0')) from seq_0_to_3",
    "insert into DOCS (ID, NAME, AMOUNT, CREATED, CODE, QUANTITY, PRICE, NOTE, UPDATED, STATE) "
    "select concat('D', lpad(seq, 31, '0')), concat('document ', seq), seq * 1.25, "
    "timestamp '2024-07-01 00:00:00' + interval seq second, concat('C', seq), seq % 100, seq * 2.5, "
    "concat('note for document ', seq), timestamp '2024-07-01 00:00:00' + interval seq minute, seq % 3 "
    "from seq_0_to_19999",
    "insert into SYS$ACL (ID, ACL) "
    "select concat('D', lpad(seq, 31, '0')), concat('user', seq % 50, ':Full') from seq_0_to_19999",
    "insert into SYS$GRANTEE_RIGHTS (GRANTEE, ID) "
    "select concat('B', lpad(seq % 5, 31, '0')), concat('D', lpad(seq, 31, '0')) from seq_0_to_19999",
    "insert into SYS$GRANTEE_RIGHTS (GRANTEE, ID) "
    "select concat('B', lpad((seq + 2) % 5, 31, '0')), concat('D', lpad(seq, 31, '0')) "
    "from seq_0_to_19999 where seq % 3 = 0",
    "insert into SYS$GRANTEE_RIGHTS (GRANTEE, ID) "
    "select concat('A', lpad(seq % 50, 31, '0')), concat('D', lpad(seq, 31, '0')) from seq_0_to_19999",
    "insert into SYS$GRANTEE_RIGHTS (GRANTEE, ID) "
    "select concat('A', lpad(0, 31, '0')), concat('D', lpad(seq, 31, '0')) from seq_0_to_19999 where seq % 5 = 4",
    // The statistics InnoDB has once its background recount has run.
    "analyze table DOCS, SYS$GRANTEE, SYS$GRANTEE_RELATION, SYS$GRANTEE_RIGHTS, SYS$ACL",
};

// The private root, with the shipped definition files in its application
// folder for the grantee table; the server process's heap policy, so that
// both sides run as they would in the server. Once per run.
void PrepareRoot() {
  static const bool prepared = [] {
    KeepFreedHeapForReuse();
    bench_support::PrepareDriversRoot("SecuredRead.Bench", KZ_FIREBIRD_DRIVER, KZ_MYSQL_DRIVER);
    testing::InstallShippedFiles();
    return true;
  }();
  (void)prepared;
}

// The secured class DOCS on one storage with the grantee tables and the
// rights view, filled by the statements of `fill`; the reader's session and
// the root session, each with one started server transaction.
class TSecuredReads {
 public:
  TSecuredReads(testing::TServiceTestServer::StorageFactory newStorage, const std::vector<std::string>& fill)
      : fHarness(std::move(newStorage)) {
    using enum TDataClassField::DataType;
    TClassDefinition docs;
    testing::TServiceTestServer::AddField(docs, "ID", dtFixString)->SetSize(32);
    for (const bench_support::TWideColumn& column : kDocColumns)
      if (column.Name != std::string_view("ID"))
        testing::TServiceTestServer::AddField(docs, column.Name, bench_support::DataTypeOf(column));
    fDocs = fHarness.AddClass("DOCS", docs, testing::TServiceTestServer::kSecured);
    fStorage = fHarness.NewStorage("MAIN");
    fHarness.Attach(fDocs, fStorage);
    New<TStorageService>(fHarness.ServerRef(), Ref<IServerSession>(fHarness.Root().get()))
        ->GranteeSchema(fStorage)
        ->Write();
    fHarness.CreateRightsView(fStorage);
    // Each statement on a driver transaction of its own, outside every server
    // transaction.
    const Ref<IServerDataStorage> data = Supports<IServerDataStorage>(fStorage->GetDataStorage());
    for (const std::string& statement : fill) data->AcquireTransaction(nullptr)->ExecuteDDL(statement, nullptr);

    fReader = fHarness.NewSession(GranteeID(0), "user0");
    fSecured = fHarness.Service(fReader);
    fSecuredTransaction = fReader->AcquireTransaction();
    fSecuredTransaction->Start();
    fOpen = fHarness.Service(fHarness.Root());
    fOpenTransaction = fHarness.Root()->AcquireTransaction();
    fOpenTransaction->Start();
  }
  ~TSecuredReads() {
    fSecuredTransaction->Commit();
    fOpenTransaction->Commit();
    fSecured = nullptr;
    fOpen = nullptr;
    fReader = nullptr;
    fHarness.Close();
  }
  TSecuredReads(const TSecuredReads&) = delete;
  TSecuredReads& operator=(const TSecuredReads&) = delete;

  bool Secured(int count) { return Read(count, *fSecured, fSecuredTransaction, true, fSecuredWindow); }
  bool Open(int count) { return Read(count, *fOpen, fOpenTransaction, false, fOpenWindow); }

 private:
  // RecordsRead of the next window of kReadRecords records by their IDs,
  // every cell read; false unless all of them come back.
  bool Read(int count, TDataService& service, const Ref<ITransaction>& transaction, bool checkSecurity, int& window) {
    for (int i = 0; i < count; ++i) {
      window = (window + 1) % (kRecords / kReadRecords);
      const Ref<TCondition> condition = New<TCondition>();
      condition->Where("DOCS.ID", TConditionOperator::coGreaterThanOrEqual, Variant(RecordID(window * kReadRecords)));
      condition->And()->Where("DOCS.ID", TConditionOperator::coLessThanOrEqual,
                              Variant(RecordID(window * kReadRecords + kReadRecords - 1)));
      const std::vector<Ref<IData>> sets = service.RecordsRead(
          transaction, fDocs, nullptr, false, Ref<ICondition>(condition.get()), nullptr, 0, checkSecurity);
      if (sets.size() != 1 || sets.front()->GetRecordsCount() != kReadRecords) return false;
      const Ref<IData>& data = sets.front();
      for (int32_t row = 0; row < kReadRecords; ++row) {
        bench_support::TakeRow(*data, row, kDocColumns, fRow);
        fACL = VarToStr(data->GetValue(row, bench_support::kWideColumnCount));
        benchmark::DoNotOptimize(fRow);
        benchmark::DoNotOptimize(fACL);
      }
      if (fACL.empty()) return false;
    }
    return true;
  }

  testing::TServiceTestServer fHarness;
  Ref<IDataClass> fDocs;
  Ref<IStorage> fStorage;
  Ref<testing::FakeServerSession> fReader;
  Ref<TDataService> fSecured;
  Ref<ITransaction> fSecuredTransaction;
  Ref<TDataService> fOpen;
  Ref<ITransaction> fOpenTransaction;
  int fSecuredWindow = 0;
  int fOpenWindow = 0;
  bench_support::TWideRow fRow;
  std::string fACL;
};

void Compare(benchmark::State& state, TSecuredReads& reads) {
  bench_support::CompareInterleaved(
      state, {"secured", "open", "a read missed records"}, 20, [&reads](int count) { return reads.Secured(count); },
      [&reads](int count) { return reads.Open(count); });
}

void BM_SecuredRecordsReadAgainstOpenReadFirebird(benchmark::State& state) {
  PrepareRoot();
  const std::string path = testing::PrivateTestRoot() + "secured.fdb";
  TSecuredReads reads([&path](const std::string& name) { return testing::NewEmbeddedFirebirdStorage(name, path); },
                      {kFirebirdFill});
  Compare(state, reads);
}

void BM_SecuredRecordsReadAgainstOpenReadMariaDB(benchmark::State& state) {
  const testing::TMariaDBServer server = bench_support::MariaDBServerOrSkip(state, KZ_MARIADB_SERVER_DIR);
  if (server.Host.empty()) return;
  PrepareRoot();
  const std::string database = "kz_securedbench_" + std::to_string(::getpid());
  // Two connections: the reader's transaction and the root session's stay
  // open side by side.
  const auto newStorage = [&](const std::string& name) {
    return testing::NewMariaDBStorage(name, server, database, 2);
  };
  {
    TSecuredReads reads(newStorage, {std::begin(kMariaDBFill), std::end(kMariaDBFill)});
    Compare(state, reads);
  }
  // Once both reading transactions have given their connections back.
  Supports<IServerDataStorage>(newStorage("DROP")->GetDataStorage())
      ->AcquireTransaction(nullptr)
      ->ExecuteDDL("drop database " + database, nullptr);
}

BENCHMARK(BM_SecuredRecordsReadAgainstOpenReadFirebird)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecuredRecordsReadAgainstOpenReadMariaDB)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

#endif
