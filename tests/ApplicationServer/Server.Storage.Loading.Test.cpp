/*
 * Tests how TStorages builds the system storage from the configuration and the other storages from
 * table rows. Load hands rows to the fake storage service and calls Init, which reads them; a
 * second Load on the same registry shows what a rerun reuses, reloads or removes. Most drivers
 * come from a scripted library that writes its calls to a file, so tests note DriversCreated
 * before a step and compare afterwards. NewRegistry gives a round an empty registry on the same
 * fake server, whose configuration and service settings carry over. The last test runs on an
 * embedded Firebird database instead.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "../Support/EmbeddedFirebird.h"
#include "../Support/FakeServer.h"
#include "../Support/PrivateTestRoots.h"
#include "../Support/TestFolder.h"
#include "Common.DateUtils.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Utils.h"
#include "Server.Storage.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeServer;
using testing::NewRecordSet;

// A storage row by column name; missing columns are absent from the set.
using Row = std::map<std::string, Variant>;

// Ids are 32 upper-case hexadecimal digits padded with zeros: 10 becomes 31 zeros and an A. The
// number 0 gives the id of the system storage, so ordinary rows start at 1.
std::string IdOf(int n) { return fmt::format("{:032X}", n); }

// The columns are ID and NAME, then the others in the order they turn up, so a column named by one
// row exists for all of them. Rows that lack it hold an unset Variant there. An empty list gives a
// set with two columns and no records.
Ref<IData> RecordSet(const std::vector<Row>& rows) {
  std::vector<std::string> fields = {"ID", "NAME"};
  for (const Row& row : rows)
    for (const auto& [column, value] : row)
      if (std::find(fields.begin(), fields.end(), column) == fields.end()) fields.push_back(column);
  std::vector<std::vector<Variant>> values;
  for (const Row& row : rows) {
    std::vector<Variant>& line = values.emplace_back();
    for (const std::string& field : fields) line.push_back(row.count(field) ? row.at(field) : Variant());
  }
  return NewRecordSet(fields, values);
}

// Saves first so that the file holds the latest entries. The text also has those of earlier tests
// and rounds, so a search needs a name used in one round.
std::string ProcessLogText() {
  Log()->Save();
  std::ostringstream text;
  text << std::ifstream(Log()->FileName()).rdbuf();
  return text.str();
}

// Each test installs the scripted driver under a fresh name, with a
// script that appends every driver call to a file of its own.
class StorageLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log();  // its first call reads the log settings, levels included
    fSavedLevels = TLog::LogLevel();
    // The tests look for loading lines and errors in the process log, so the levels are fixed here
    // whatever the settings say; TearDown puts the saved ones back.
    TLog::SetLogLevel({TLogLevel::llError, TLogLevel::llOperation});
    static std::atomic<int> counter{0};
    // The first test gets load1.scripted.so as its library, load1.ini as its settings and
    // load1.calls as its call file. The settings file goes by the base name, without .scripted.
    const std::string base = "load" + std::to_string(++counter);
    fDriver = base + ".scripted";
    fCalls = kz::testing::PrivateTestRoot() + base + ".calls";
    const std::string dir = Environment().StorageDriverDir();
    fs::create_directories(dir);
    fs::copy_file(KZ_SCRIPTED_DRIVER_FULL, dir + fDriver + ".so", fs::copy_options::overwrite_existing);
    std::ofstream(dir + base + ".ini") << "[Driver]\nLogFile=" << fCalls << "\n";
    NewRegistry();
  }
  void TearDown() override {
    fServer->fSession->fTransactions->Clear();
    TLog::SetLogLevel(fSavedLevels);
  }

  // The server gets the new registry too, so that both sides work on the same one. The call file
  // is not started afresh, which is why tests compare driver counts with an earlier value.
  void NewRegistry() {
    fStorages = New<TStorages>(fServer.get());
    fServer->fStorages = fStorages;
  }

  // A row whose data storage is loaded through this test's driver.
  Row LoadedRow(int id, const std::string& name, const std::string& dataStorage) const {
    return {{"ID", IdOf(id)},
            {"NAME", name},
            {"TYP", "W"},
            {"DSNAME", dataStorage},
            {"DSHOST", "h"},
            {"DSUSER", "u"},
            {"DSPWD", CryptPassword("secret")},
            {"DSCHARSET", "utf8"},
            {"DSUTC", "T"},
            {"DSDRIVER", fDriver},
            {"DSPOOL_SIZE", int32_t(2)}};
  }

  void Load(const std::vector<Row>& rows) {
    // The rows replace the previous set instead of adding to it, so a storage left out of a later
    // call is one that Init removes. Errors from Init pass through to the test.
    fServer->fSession->fStorageService->fRows = RecordSet(rows);
    fStorages->Init();
  }

  // How many driver instances this test's driver has created so far.
  int DriversCreated() const {
    // A call file that does not exist yet reads as having no lines and counts as 0.
    std::ifstream in(fCalls);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.starts_with("CreateDriver(") ? 1 : 0;
    return count;
  }

  Ref<IServerDataStorage> DataStorageOf(const std::string& name) {
    const Ref<IStorage> storage = fStorages->GetByName(name);
    return storage ? Supports<IServerDataStorage>(storage->GetDataStorage()) : nullptr;
  }

  TLogLevels fSavedLevels;
  std::string fDriver;
  std::string fCalls;
  Ref<FakeServer> fServer = New<FakeServer>();
  Ref<TStorages> fStorages;
};

// ---------------------------------------------------------------------------
// The system storage

TEST_F(StorageLoadingTest, SystemStorageIsBuiltFromTheConfigurationAndLoaded) {
  // The pool setting is raised to at least 1: 0 and -2 become 1, while 3 stays. An empty host is
  // stored as it is and shows as localhost in the log line.
  const struct {
    const char* host;
    const char* logged;
    int32_t poolSetting;
    uint32_t pool;
  } cases[] = {{"", "localhost", 0, 1}, {"db.example", "db.example", 3, 3}, {"h", "h", -2, 1}};
  int n = 0;
  for (const auto& c : cases) {
    NewRegistry();
    testing::FakeServerConfiguration& config = *fServer->fConfiguration;
    config.fDataStorageDriver = fDriver;
    config.fDataStorageHost = c.host;
    config.fDataStorageName = fDriver + "-db" + std::to_string(++n);
    config.fDataStorageUserName = "admin";
    config.fDataStoragePassword = "plain";
    config.fDataStorageCharset = "UTF8";
    config.fDataStorageUTC = false;
    config.fDataStoragePoolSize = c.poolSetting;
    config.fFileStorageHost = kz::testing::PrivateTestRoot() + "archive" + std::to_string(n);
    config.fFileStorageUserName = "fuser";
    config.fFileStoragePassword = "fpass";
    const int created = DriversCreated();

    const Ref<IStorage> system = fStorages->AddSystemStorage();

    EXPECT_EQ(system->GetID(), "00000000000000000000000000000000");
    EXPECT_TRUE(system->GetIsSystem());
    EXPECT_EQ(system->GetName(), "SYSTEM");
    EXPECT_EQ(system->GetType(), "W");
    EXPECT_TRUE(system->GetActive());
    EXPECT_TRUE(system->GetIsValid());
    EXPECT_EQ(fStorages->GetByID(system->GetID()), system);

    const Ref<IServerDataStorage> data = Supports<IServerDataStorage>(system->GetDataStorage());
    ASSERT_TRUE(data);
    EXPECT_EQ(fStorages->GetDataStorages()->GetByName(config.fDataStorageName), Ref<IDataStorage>(data));
    EXPECT_EQ(data->GetDriver(), fDriver);
    EXPECT_EQ(data->GetHostName(), c.host);
    EXPECT_EQ(data->GetUserName(), "admin");
    EXPECT_EQ(data->GetPassword(), "plain");
    EXPECT_EQ(data->GetCharset(), "UTF8");
    EXPECT_FALSE(data->GetUTC());
    EXPECT_EQ(data->GetPoolSize(), c.pool) << c.poolSetting;
    EXPECT_EQ(data->Kind(), "Scripted");
    // One driver instance is created even in the round with a pool of 3.
    EXPECT_EQ(DriversCreated(), created + 1);

    const Ref<IFileStorage> file = system->GetFileStorage();
    ASSERT_TRUE(file);
    EXPECT_EQ(fStorages->GetFileStorages()->GetByName("SYSTEM"), file);
    EXPECT_EQ(file->GetHostName(), config.fFileStorageHost);
    EXPECT_EQ(file->GetUserName(), "fuser");
    EXPECT_EQ(file->GetPassword(), "fpass");
    // The file storage does not follow the driver and pool settings of the data storage: it is
    // built-in with a pool of 1 even in the round where the setting is 3.
    EXPECT_EQ(file->GetDriver(), "builtin");
    EXPECT_EQ(file->GetPoolSize(), 1);
    EXPECT_TRUE(Supports<IServerFileStorage>(file)->Loaded());

    const std::string logged = ProcessLogText();
    const std::vector<std::string> lines = {
        "Loading system storage...",
        fmt::format("Loading system data storage drivers {}:{}...", c.logged, config.fDataStorageName),
        fmt::format("Loading system file storage drivers {}:SYSTEM...", config.fFileStorageHost)};
    for (const std::string& line : lines) EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
  }
}

TEST_F(StorageLoadingTest, SystemStorageWhoseDriverFailsStaysRegisteredWithoutFileStorage) {
  fServer->fConfiguration->fDataStorageDriver = "absent-driver";
  EXPECT_THROW(fStorages->AddSystemStorage(), EServerError);
  // The storage and its data storage are in place before the driver is loaded, and the file
  // storage comes after it. The failed load therefore leaves the first two behind and no file
  // storage.
  ASSERT_EQ(fStorages->Count(), 1);
  EXPECT_TRUE(fStorages->Get(0)->GetIsSystem());
  EXPECT_TRUE(fStorages->Get(0)->GetDataStorage());
  EXPECT_FALSE(fStorages->Get(0)->GetFileStorage());
  EXPECT_EQ(fStorages->GetFileStorages()->Count(), 0);
}

// ---------------------------------------------------------------------------
// Reading the rows

TEST_F(StorageLoadingTest, CellsConvertByTheirColumnsRules) {
  // A fraction of a quarter is exact in binary, so the dates can be compared without a tolerance.
  const double kDate = 45000.25;
  // A data pool is at least 2 and a file pool at least 1; lower, empty or unreadable cells give
  // that least value. Text and fractions convert, so 3.9 becomes 3, but a 64-bit 7 is not taken
  // and gives 2. Flags accept T in either case, True and 1 as text, and a Boolean true, yet not
  // the number 1. Dates that are empty, zero or unreadable become NullDate.
  const struct {
    const char* column;
    Variant cell;
    double want;
  } cases[] = {
      {"DSPOOL_SIZE", Variant(int32_t(0)), 2},
      {"DSPOOL_SIZE", Variant(int32_t(1)), 2},
      {"DSPOOL_SIZE", Variant(), 2},
      {"DSPOOL_SIZE", Variant::Null(), 2},
      {"DSPOOL_SIZE", Variant("abc"), 2},
      {"DSPOOL_SIZE", Variant(int64_t(7)), 2},
      {"DSPOOL_SIZE", Variant("5"), 5},
      {"DSPOOL_SIZE", Variant(3.9), 3},
      {"DSPOOL_SIZE", Variant(int16_t(6)), 6},
      {"FSPOOL_SIZE", Variant(int32_t(0)), 1},
      {"FSPOOL_SIZE", Variant(int32_t(-4)), 1},
      {"FSPOOL_SIZE", Variant("4"), 4},
      {"REPLG", Variant("T"), 1},
      {"REPLG", Variant("t"), 1},
      {"REPLG", Variant("True"), 1},
      {"REPLG", Variant("1"), 1},
      {"REPLG", Variant(true), 1},
      {"REPLG", Variant("F"), 0},
      {"REPLG", Variant("0"), 0},
      {"REPLG", Variant("yes"), 0},
      {"REPLG", Variant(""), 0},
      {"REPLG", Variant::Null(), 0},
      {"REPLG", Variant(int32_t(1)), 0},
      {"READONLY", Variant("t"), 1},
      {"READONLY", Variant::Null(), 0},
      {"APS", Variant::Null(), NullDate},
      {"APS", Variant(""), NullDate},
      {"APS", Variant::FromDateTime(NullDate), NullDate},
      {"APS", Variant::FromDateTime(0), NullDate},
      {"APS", Variant("not a date"), NullDate},
      {"APS", Variant::FromDateTime(kDate), kDate},
      {"APE", Variant::FromDateTime(kDate), kDate},
  };
  std::vector<Row> rows;
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    // Each row names a data storage of its own, because rows sharing one would overwrite each
    // other's pool size.
    Row row = {{"ID", IdOf(id)}, {"NAME", "S" + std::to_string(id)}, {"DSNAME", "d" + std::to_string(id)}};
    // A row without FSNAME gets no file storage, and the check below would then have no object to
    // ask for the pool size.
    if (std::string_view(c.column) == "FSPOOL_SIZE") row["FSNAME"] = "f" + std::to_string(id);
    row[c.column] = c.cell;
    rows.push_back(row);
  }
  Load(rows);

  id = 0;
  for (const auto& c : cases) {
    const std::string name = "S" + std::to_string(++id);
    const Ref<IStorage> storage = fStorages->GetByName(name);
    ASSERT_TRUE(storage) << name;
    const std::string_view column = c.column;
    // A double can hold pool sizes, flags and dates alike, with true as 1, so a single column of
    // expected values serves all the cases.
    double got = 0;
    if (column == "DSPOOL_SIZE") got = storage->GetDataStorage()->GetPoolSize();
    if (column == "FSPOOL_SIZE") got = storage->GetFileStorage()->GetPoolSize();
    if (column == "REPLG") got = storage->GetReplicateGrantees();
    if (column == "READONLY") got = storage->GetReadonly();
    if (column == "APS") got = storage->GetArchivalPeriodStart();
    if (column == "APE") got = storage->GetArchivalPeriodEnd();
    EXPECT_EQ(got, c.want) << name << " " << column << " " << V2Str(c.cell);
  }
}

TEST_F(StorageLoadingTest, RowBecomesAStorageWithItsDataAndFileStorage) {
  Row row = LoadedRow(1, "Main", "maindb");
  // Inserting into a map leaves existing keys alone, so TYP, which LoadedRow has already set,
  // needs the assignment below.
  row.insert({{"OPT", "x=1"},
              {"LABEL", "ignored"},
              {"FSNAME", "docs"},
              {"FSHOST", "fh"},
              {"FSUSER", "fu"},
              {"FSPWD", CryptPassword("fsecret")},
              {"FSPOOL_SIZE", "3"}});
  // The type is cut to its first letter, so Archive is expected back as A.
  row["TYP"] = "Archive";
  const Row withoutDataStorage = {{"ID", IdOf(3)}, {"NAME", "NoData"}, {"DSDRIVER", fDriver}};
  const int created = DriversCreated();
  Load({row, {{"ID", IdOf(2)}, {"NAME", "NoType"}, {"TYP", Variant::Null()}, {"DSNAME", "other"}}, withoutDataStorage});
  EXPECT_EQ(DriversCreated(), created + 1) << "a data storage without a name loads nothing";
  EXPECT_EQ(fStorages->GetByName("NoData")->GetDataStorage()->GetName(), "");

  const Ref<IStorage> storage = fStorages->GetByID(IdOf(1));
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->GetName(), "Main");
  EXPECT_EQ(storage->GetType(), "A");
  EXPECT_EQ(storage->GetOptions(), "x=1");
  EXPECT_EQ(storage->GetLabel(), "");
  EXPECT_FALSE(storage->GetReplicateGrantees());
  // Names are found without regard to case: the row says NoType.
  EXPECT_EQ(fStorages->GetByName("notype")->GetType(), "");

  const Ref<IServerDataStorage> data = DataStorageOf("Main");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->GetName(), "maindb");
  EXPECT_EQ(data->GetPassword(), "secret");
  EXPECT_TRUE(data->GetUTC());
  EXPECT_TRUE(data->Loaded());
  const Ref<IFileStorage> file = storage->GetFileStorage();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->GetName(), "docs");
  EXPECT_EQ(file->GetHostName(), "fh");
  EXPECT_EQ(file->GetUserName(), "fu");
  EXPECT_EQ(file->GetPassword(), "fsecret");
  EXPECT_EQ(file->GetPoolSize(), 3);
  // The FS columns are in the set because the first row has them, but they are unset in this row,
  // and an unset FSNAME makes no file storage.
  EXPECT_FALSE(fStorages->GetByName("NoType")->GetFileStorage());

  const std::string logged = ProcessLogText();
  EXPECT_NE(logged.find("Loading storages..."), std::string::npos);
  EXPECT_NE(logged.find("Loading Main storage data drivers (2) h:maindb..."), std::string::npos) << logged;
}

// ---------------------------------------------------------------------------
// Running again over a populated registry

TEST_F(StorageLoadingTest, DriversReloadOnlyWhenAConnectionSettingChanges) {
  // Host, user, character set and name compare without case: going from h to H reloads nothing,
  // though the new spelling is kept. The password compares exactly, so secret to Secret does
  // reload. UTC and pool size are updated without a reload.
  const struct {
    const char* column;
    Variant cell;
    const char* setting;  // what the data storage holds afterwards
    bool reloads;
  } cases[] = {
      {"", Variant(), "", false},
      {"DSPWD", Variant(CryptPassword("Secret")), "Secret", true},
      {"DSHOST", Variant("H"), "H", false},
      {"DSHOST", Variant("elsewhere"), "elsewhere", true},
      {"DSUSER", Variant("U"), "U", false},
      {"DSCHARSET", Variant("UTF8"), "UTF8", false},
      {"DSCHARSET", Variant("win1252"), "win1252", true},
      {"DSNAME", Variant("N"), "N", false},
      {"DSUTC", Variant("F"), "F", false},
      {"DSPOOL_SIZE", Variant(int32_t(4)), "4", false},
  };
  for (const auto& c : cases) {
    NewRegistry();
    Row row = LoadedRow(1, "S", "n");
    Load({row});
    const Ref<IServerDataStorage> before = DataStorageOf("S");
    const int created = DriversCreated();

    if (*c.column) row[c.column] = c.cell;
    Load({row});

    const Ref<IServerDataStorage> data = DataStorageOf("S");
    ASSERT_TRUE(data) << c.column;
    // The data storage is updated in place, so a reference taken before the second run stays
    // current.
    EXPECT_EQ(data, before) << c.column;
    EXPECT_EQ(DriversCreated(), created + (c.reloads ? 1 : 0)) << c.column << " " << c.setting;
    const std::map<std::string, std::string> settings = {
        {"DSPWD", data->GetPassword()},   {"DSHOST", data->GetHostName()},
        {"DSUSER", data->GetUserName()},  {"DSCHARSET", data->GetCharset()},
        {"DSNAME", data->GetName()},      {"DSUTC", data->GetUTC() ? "T" : "F"},
        {"DSPOOL_SIZE", std::to_string(data->GetPoolSize())}};
    if (*c.column) {
      EXPECT_EQ(settings.at(c.column), c.setting) << c.column;
    }
  }
}

// Unlike a data storage, a file storage also reloads for a new pool size.
TEST_F(StorageLoadingTest, FileStorageReloadsWhenASettingOrItsPoolSizeChanges) {
  // Case counts for the password but not for the user or the driver name, so FU for fu reloads
  // nothing while FS for fs does.
  const struct {
    const char* column;
    Variant cell;
    bool reloads;
  } cases[] = {
      {"", Variant(), false},
      {"FSPOOL_SIZE", Variant(int32_t(2)), true},
      {"FSPWD", Variant(CryptPassword("FS")), true},
      {"FSUSER", Variant("FU"), false},
      {"FSDRIVER", Variant("BuiltIn"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    NewRegistry();
    const std::string name = "F" + std::to_string(++n);
    Row row = {{"ID", IdOf(n)},
               {"NAME", name},
               {"FSNAME", "docs"},
               {"FSHOST", kz::testing::PrivateTestRoot() + "docs" + std::to_string(n)},
               {"FSUSER", "fu"},
               {"FSPWD", CryptPassword("fs")},
               {"FSDRIVER", "builtin"},
               {"FSPOOL_SIZE", int32_t(1)}};
    // The process log outlives the test: count its loading lines.
    auto loads = [line = "Loading " + name + " storage file drivers ("] {
      const std::string logged = ProcessLogText();
      int count = 0;
      for (std::size_t at = logged.find(line); at != std::string::npos; at = logged.find(line, at + 1)) ++count;
      return count;
    };
    const int before = loads();
    Load({row});
    const Ref<IFileStorage> loaded = fStorages->GetByName(name)->GetFileStorage();
    ASSERT_TRUE(Supports<IServerFileStorage>(loaded)->Loaded());
    EXPECT_EQ(loads(), before + 1);

    if (*c.column) row[c.column] = c.cell;
    Load({row});

    EXPECT_EQ(fStorages->GetByName(name)->GetFileStorage(), loaded);
    // The first load writes one line and a reload writes another, hence 2 lines against 1 beyond
    // the earlier count.
    EXPECT_EQ(loads(), before + (c.reloads ? 2 : 1)) << c.column;
  }
}

TEST_F(StorageLoadingTest, RowsNamingOneDataStorageShareItAndTheLaterRowWins) {
  // With the same host the second row changes just the spelling of the name and the pool size,
  // which need no reload, so one load serves both rows. Host h2 means a new connection and a
  // second load.
  const struct {
    const char* secondHost;
    int loads;
  } cases[] = {{"h", 1}, {"h2", 2}};
  for (const auto& c : cases) {
    NewRegistry();
    const int created = DriversCreated();
    Row second = LoadedRow(2, "B", "SHARED");
    second["DSHOST"] = c.secondHost;
    second["DSPOOL_SIZE"] = int32_t(5);
    Load({LoadedRow(1, "A", "shared"), second});

    EXPECT_EQ(fStorages->GetDataStorages()->Count(), 1);
    const Ref<IServerDataStorage> shared = DataStorageOf("A");
    ASSERT_TRUE(shared);
    EXPECT_EQ(DataStorageOf("B"), shared);
    EXPECT_EQ(shared->GetName(), "SHARED");
    EXPECT_EQ(shared->GetHostName(), c.secondHost);
    EXPECT_EQ(shared->GetPoolSize(), 5u);
    EXPECT_EQ(DriversCreated(), created + c.loads) << c.secondHost;
  }
}

TEST_F(StorageLoadingTest, RowsWithOneIDMakeOneStorageWithTheLaterValues) {
  // Rows are matched to storages by ID, so the second row finds the storage made for the first and
  // renames it.
  Load({{{"ID", IdOf(1)}, {"NAME", "first"}, {"OPT", "a"}}, {{"ID", IdOf(1)}, {"NAME", "second"}, {"OPT", "b"}}});
  ASSERT_EQ(fStorages->Count(), 1);
  EXPECT_EQ(fStorages->Get(0)->GetName(), "second");
  EXPECT_EQ(fStorages->Get(0)->GetOptions(), "b");
}

TEST_F(StorageLoadingTest, SystemStorageRowUpdatesTheSameObjects) {
  testing::FakeServerConfiguration& config = *fServer->fConfiguration;
  config.fDataStorageDriver = fDriver;
  config.fDataStorageName = "sysdb";
  config.fFileStorageHost = kz::testing::PrivateTestRoot() + "sysarchive";
  const Ref<IStorage> system = fStorages->AddSystemStorage();
  const Ref<IDataStorage> systemData = system->GetDataStorage();

  // Id 0 is the system id, and SYSDB equals sysdb without regard to case, so the row meets the
  // very storage and data storage that AddSystemStorage made.
  Row row = LoadedRow(0, "System", "SYSDB");
  row["OPT"] = "from the table";
  Load({row});

  EXPECT_EQ(fStorages->GetByID(std::string(TStorage::kSystemID)), system);
  EXPECT_EQ(system->GetName(), "System");
  EXPECT_EQ(system->GetOptions(), "from the table");
  EXPECT_EQ(system->GetDataStorage(), systemData);
  EXPECT_EQ(systemData->GetName(), "SYSDB");
  EXPECT_EQ(systemData->GetHostName(), "h");
  EXPECT_FALSE(system->GetFileStorage()) << "the row names no file storage";
}

TEST_F(StorageLoadingTest, EmptyTableRemovesEverythingButTheServerKeepsItsSystemStorage) {
  testing::FakeServerConfiguration& config = *fServer->fConfiguration;
  config.fDataStorageDriver = fDriver;
  config.fDataStorageHost = "";
  config.fDataStorageName = "sysdb";
  config.fFileStorageHost = kz::testing::PrivateTestRoot() + "emptyarchive";
  // The server takes a reference of its own, which is what keeps the system storage alive once the
  // registry has let it go.
  fServer->fSystemStorage = fStorages->AddSystemStorage();
  Row systemRow = LoadedRow(0, "SYSTEM", "sysdb");
  // This name matches the file storage made from the configuration. Without FSNAME in the row, the
  // system storage would lose its file storage in the first Load already.
  systemRow["FSNAME"] = "SYSTEM";
  Row other = LoadedRow(1, "Other", "otherdb");
  other["FSNAME"] = "otherfiles";
  Load({systemRow, other});
  ASSERT_EQ(fStorages->Count(), 2);
  ASSERT_EQ(fStorages->GetDataStorages()->Count(), 2);
  ASSERT_EQ(fStorages->GetFileStorages()->Count(), 2);
  const Ref<IStorage> removedOther = fStorages->GetByName("Other");

  // An empty table is a valid result and not an error: no row is left to keep an entry, so the
  // registry drops them all, the system storage included.
  Load({});

  EXPECT_EQ(fStorages->Count(), 0);
  EXPECT_EQ(fStorages->GetDataStorages()->Count(), 0);
  EXPECT_EQ(fStorages->GetFileStorages()->Count(), 0);
  EXPECT_TRUE(removedOther->GetIsValid()) << "removal by the loading does not mark storages";
  const Ref<IStorage> system = fServer->GetSystemStorage();
  EXPECT_TRUE(system->GetIsValid());
  EXPECT_TRUE(system->GetFileStorage());
  const Ref<IServerDataStorage> data = Supports<IServerDataStorage>(system->GetDataStorage());
  ASSERT_TRUE(data);
  Ref<IDataDriverTransaction> transaction;
  // Acquiring a transaction shows that the removed data storage still has a working driver, beyond
  // the object merely being there.
  ASSERT_NO_THROW(transaction = data->AcquireTransaction(nullptr));
  EXPECT_TRUE(transaction);
}

TEST_F(StorageLoadingTest, LookupsFromOtherThreadsWaitForTheRunToEnd) {
  Ref<IStorage> seen;
  std::thread lookup;
  std::promise<void> started;
  // Runs inside Init, while the run holds the registry. The thread reports before its lookup,
  // since waiting here for the lookup itself would block the run on a thread that waits for the
  // run.
  fServer->fSession->fStorageService->fOnRead = [&] {
    lookup = std::thread([&] {
      started.set_value();
      seen = fStorages->GetByName("New");
    });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  };
  Load({{{"ID", IdOf(1)}, {"NAME", "New"}}});
  lookup.join();
  // The hook refers to locals of this test, so it must not stay on the service after they are
  // gone.
  fServer->fSession->fStorageService->fOnRead = nullptr;
  EXPECT_TRUE(seen) << "the lookup ran before the run had registered the storage";
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(StorageLoadingTest, AFailingRowEndsTheRunThereAndReleasesTheRegistry) {
  // Four cases fail at row B, after row A has been handled. The one with an empty column fails the
  // read itself, before any row is looked at.
  const struct {
    const char* column;
    Variant cell;
    const char* message;
  } cases[] = {
      {"DSDRIVER", Variant("absent-driver"), "Failed to load data storage driver"},
      {"DSDRIVER", Variant("../elsewhere"), "Data storage driver name is not a plain file name: ../elsewhere"},
      {"DSPWD", Variant("not a cipher!"), "Storage B: the data storage password cannot be decrypted."},
      {"FSPWD", Variant("not a cipher!"), "Storage B: the file storage password cannot be decrypted."},
      {"", Variant(), "the read failed"},
  };
  for (const auto& c : cases) {
    NewRegistry();
    fServer->fSession->fStorageService->fError.reset();
    Load({LoadedRow(1, "A", "a"), LoadedRow(9, "Kept", "kept")});
    const Ref<IStorage> a = fStorages->GetByName("A");

    Row changedA = LoadedRow(1, "A", "a");
    // The two changes tell two stages apart: the host belongs to the data storage, the option to
    // the storage. When row B fails, the host of A has already changed while its option has not.
    changedA["DSHOST"] = "h2";
    changedA["OPT"] = "changed";
    Row failing = LoadedRow(2, "B", "b");
    failing["FSNAME"] = "bfiles";
    if (*c.column) failing[c.column] = c.cell;
    if (!*c.column) fServer->fSession->fStorageService->fError = "the read failed";
    try {
      Load({changedA, failing, LoadedRow(3, "C", "c")});
      ADD_FAILURE() << "the run succeeded: " << c.message;
    } catch (const Exception& error) {
      EXPECT_NE(error.Message().find(c.message), std::string::npos) << error.Message();
    }

    // Another thread's lookup is not held up by the failed run. Joined once
    // it answers: it may hold the last reference to the registry, and a
    // registry freed during exit calls drivers whose library globals exit has
    // already destroyed. Detached only when stuck on a registry left locked,
    // so that the test fails instead of hanging.
    const auto found = std::make_shared<std::promise<bool>>();
    std::future<bool> lookup = found->get_future();
    // The registry and the promise are captured by value, so a detached thread still has both
    // after the test has returned.
    std::thread thread([storages = fStorages, found] { found->set_value(bool(storages->GetByName("Kept"))); });
    const bool answered = lookup.wait_for(10s) == std::future_status::ready;
    answered ? thread.join() : thread.detach();
    ASSERT_TRUE(answered) << c.message;
    // Kept is not among the rows of the second run, so a run that reached its end would have
    // removed it.
    EXPECT_TRUE(lookup.get()) << "nothing was removed";
    EXPECT_EQ(fStorages->GetByName("A"), a);
    EXPECT_EQ(a->GetOptions(), "") << "the storages were not updated";
    EXPECT_FALSE(fStorages->GetByName("C"));
    EXPECT_FALSE(fStorages->GetDataStorages()->GetByName("c"));
    const bool readFailed = !*c.column;
    EXPECT_EQ(fStorages->GetDataStorages()->GetByName("a")->GetHostName(), readFailed ? "h" : "h2")
        << "what earlier rows changed stays";
  }
  fServer->fSession->fStorageService->fError.reset();
}

// ---------------------------------------------------------------------------
// The system storage on an embedded Firebird database

class SystemStorageOnFirebirdTest : public testing::TEmbeddedFirebirdTest {};

TEST_F(SystemStorageOnFirebirdTest, EmbeddedSystemStorageHandsOutAWorkingTransaction) {
  const Ref<FakeServer> server = New<FakeServer>();
  const Ref<TStorages> storages = New<TStorages>(server.get());
  server->fStorages = storages;
  testing::FakeServerConfiguration& config = *server->fConfiguration;
  // With no host, the database name is a path to a local file, here inside the test's own folder.
  config.fDataStorageHost = "";
  config.fDataStorageName = PathOf("system.fdb");
  config.fDataStoragePassword = "masterkey";
  config.fDataStorageCharset = "UTF8";
  config.fFileStorageHost = PathOf("archive");

  const Ref<IStorage> system = storages->AddSystemStorage();
  const Ref<IServerDataStorage> data = Supports<IServerDataStorage>(system->GetDataStorage());
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->Loaded());
  EXPECT_EQ(data->Kind(), "Firebird");
  // In Firebird rdb$database is a system table with exactly one row, so the query needs no table
  // of its own. The reference to the transaction ends with this statement, and the record set is
  // read after that.
  const Ref<IData> one = data->AcquireTransaction(nullptr)->ExecuteSQL("select 1 from rdb$database", nullptr);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->GetRecordsCount(), 1);
  EXPECT_EQ(VarToStr(one->GetValue(0, 0)), "1");
}

}  // namespace
}  // namespace kz
