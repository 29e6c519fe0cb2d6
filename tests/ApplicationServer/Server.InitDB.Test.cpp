/*
 * Tests the code that builds, upgrades and fills a system database, from version strings and
 * script splitting up to whole runs on an embedded Firebird. The Firebird fixtures write a
 * configuration file, build a server from it and lay out a package in the application folder. A
 * test then adds scripts or record-set files, calls TInitDBRun as a whole or step by step, and
 * checks the captured console text, the process log and the rows read back by SQL.
 * WriteConfiguration replaces the server, so it has to come before the run that should use it.
 */
#include "Server.InitDB.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../Support/ShippedFiles.h"
#include "../Support/EmbeddedFirebird.h"
#include "../Support/FakeServer.h"
#include "../Support/InitDBTestServer.h"
#include "../Support/ProcessLog.h"
#include "../Support/TestFolder.h"
#include "Common.ClassDefinition.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.PasswordHash.h"
#include "Common.Utils.h"
#include "Server.Package.h"
#include "Server.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using enum TDataClassField::DataType;
using testing::FakeServerSession;
using testing::Occurrences;
using testing::TProcessLogTail;
using Lines = std::vector<std::string>;

TEST(VersionNumbers, MapMajorAndMinorBothWays) {
  const struct {
    const char* text;
    int32_t number;
  } cases[] = {{"1.3.18", 103}, {"1.3", 103}, {"10.5", 1005}, {"1.123", 1123}, {"1.12", 112},
               {"2.0", 200},    {"1.2.5", 102}, {"1.3.x", 103}};
  for (const auto& c : cases) EXPECT_EQ(_VersionStrToInt(c.text), c.number) << c.text;
  // Major and minor must both be plain numbers with nothing behind them except a further dot part.
  // In the last text 99999999 times 100 is 9999999900, more than an int32_t holds, so it has to be
  // refused instead of wrapping round.
  for (const char* text : {"abc", "1", "", "1.", ".3", "s", "_old", "1.x", "-1.3", "1.3 ", "99999999.9"})
    EXPECT_THROW(_VersionStrToInt(text), Exception) << text;
  // The way back yields two parts, since the third was dropped on the way in. That is the short
  // form the console shows when it reports an upgrade from 1.3 to 1.3.18.
  EXPECT_EQ(_VersionIntToStr(1005), "10.5");
  EXPECT_EQ(_VersionIntToStr(103), "1.3");
  EXPECT_EQ(_VersionIntToStr(112), "1.12");
}

// The switch may stand at any position among the arguments, but it has to match as a whole word:
// -debugx and /debug leave the level at errors, as does an empty argument list.
TEST(InitDBLogLevels, OnlyTheDashSwitchInAnyCaseTurnsOnEveryLevel) {
  const TLogLevels every{TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo};
  const TLogLevels errors{TLogLevel::llError};
  const struct {
    Lines arguments;
    TLogLevels levels;
  } cases[] = {{{"-initdatabase", "-DEBUG"}, every}, {{"-debug"}, every},     {{"x", "-Debug", "y"}, every},
               {{"-initdatabase", "/debug"}, errors}, {{"-debugx"}, errors}, {{}, errors}};
  for (const auto& c : cases) EXPECT_EQ(InitDBLogLevels(c.arguments).Bits(), c.levels.Bits()) << c.arguments.size();
}

// The script and update-folder steps on a server that is never started.
class InitDBScriptTest : public testing_support::TTempFolderTest {
 protected:
  // The run is not executed in these tests, so its base path is set by hand to the test's own
  // folder. Host and user name are the values that the script placeholders HOST and SCHEMA are
  // replaced with.
  void SetUp() override {
    TTempFolderTest::SetUp();
    fServer.Configuration().SetDataStorageHost("db.example");
    fServer.Configuration().SetDataStorageUserName("KZ");
    fRun.fBasePath = fDir;
  }
  // Goes through a real file because _getDDLs takes a path. The file name is the same on each
  // call, so a test can feed one script after another.
  Lines Statements(const std::string& script) {
    WriteFile(PathOf("firebird.sql"), script);
    return fRun._getDDLs(PathOf("firebird.sql"));
  }

  // Declared before fRun, which is built from it: members are initialised in the order of
  // declaration. Later changes to its configuration still reach fRun, which the placeholder tests
  // depend on.
  TKzServer fServer{"scripts"};
  TInitDBRun fRun{fServer, "dbinit", false, {}};
};

// The first line decides how a script is cut. SET TERM with a terminator splits the rest at that
// terminator, SET TERM without one returns the rest as a single statement, and a first line that
// is something else, even a comment, yields no statements. Line endings of all three kinds become
// a plain line feed, and text after the last terminator still counts as a statement.
TEST_F(InitDBScriptTest, ScriptsAreCutAtTheirTerminatorLines) {
  // In the END case a line that merely ends in the terminator closes the statement and is dropped
  // whole, so END goes with it. The closing SET TERM line ends in the old terminator and
  // disappears the same way. A script that needs its last word therefore puts the terminator on a
  // line of its own. Placeholders are matched by exact case and replaced wherever they occur, so
  // the lower-case host stays as it is.
  const struct {
    const char* name;
    std::string script;
    Lines statements;
  } cases[] = {
      {"caret", "SET TERM ^ ;\nCREATE TABLE T (N INTEGER)\n^\nCREATE VIEW V AS SELECT N FROM T\n^\n",
       {"CREATE TABLE T (N INTEGER)\n", "CREATE VIEW V AS SELECT N FROM T\n"}},
      {"two characters, CR LF", "SET TERM !! ;\r\nA\r\n\r\n!!\r\nB", {"A\n\n", "B\n"}},
      {"single CRs", "set term ^ ;\rA\r^\rB\r", {"A\n", "B\n"}},
      {"no terminator", "SET TERM ;\nA\n^\nB\n", {"A\n^\nB\n"}},
      {"comment first", "-- schema\nSET TERM ^ ;\nA\n^\n", {}},
      {"empty", "", {}},
      {"END loses its word", "SET TERM ^ ;\nBEGIN\nEND^\nX\nSET TERM ; ^\n", {"BEGIN\n", "X\n"}},
      {"placeholders", "SET TERM ^ ;\nGRANT ${SCHEMA} ON ${HOST}, ${HOST} ${host}\n^\n",
       {"GRANT KZ ON db.example, db.example ${host}\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Statements(c.script), c.statements) << c.name;
}

TEST_F(InitDBScriptTest, APlaceholderValueThatCouldChangeAStatementIsRefusedNamingTheSetting) {
  // In each case one of the two values is bad and the other is good, so a message that named the
  // wrong setting would be noticed. The refused values hold a quote, a semicolon, a backslash or a
  // line break.
  const struct {
    const char* host;
    const char* user;
    const char* setting;
  } cases[] = {{"db.example", "a';drop", "DataStorageUserName"},
               {"db;x", "KZ", "DataStorageHost"},
               {"db.example", "a\\b", "DataStorageUserName"},
               {"db\nx", "KZ", "DataStorageHost"}};
  for (const auto& c : cases) {
    fServer.Configuration().SetDataStorageHost(c.host);
    fServer.Configuration().SetDataStorageUserName(c.user);
    // Written as try and catch instead of EXPECT_THROW because the message has to be read as well.
    // An exception of another type passes the handler and fails the test.
    try {
      Statements("SET TERM ^ ;\nGRANT ALL TO ${SCHEMA} ON ${HOST}\n^\n");
      // Reached just when the script was accepted, that is, when no exception was thrown.
      ADD_FAILURE() << c.user;
    } catch (const EServerError& error) {
      EXPECT_NE(std::string(error.what()).find(c.setting), std::string::npos) << error.what();
    }
  }
  // The host from the last case, with its line break, is still configured here. The script passes
  // because it has no placeholder.
  EXPECT_EQ(Statements("SET TERM ^ ;\nA\n^\n"), Lines{"A\n"}) << "values that no statement uses are not read";
}

// Folders are compared with the installed version by their two-part number. With 102 installed,
// update1.2.9 is 102 too and is left out, while both 1.3 folders count as 103 and Update1.4 as
// 104. Between the two 1.3 folders the third part gives the order. The prefix is matched in either
// case, and a bare update folder is passed over.
TEST_F(InitDBScriptTest, UpdateFoldersAboveTheInstalledVersionComeInAscendingOrder) {
  for (const char* folder : {"update1.2.9", "update1.3.18", "Update1.4", "update1.3.0", "update", "other"})
    fs::create_directories(PathOf(folder));
  // By its name this would be version 909 and the last one in the list, so it shows that plain
  // files are not taken for update folders.
  WriteFile(PathOf("update9.9"), "a file, not a folder");
  EXPECT_EQ(fRun._getUpdateDDLPaths(102), (Lines{PathOf("update1.3.0/"), PathOf("update1.3.18/"), PathOf("Update1.4/")}));
  // Update1.4 is itself 104, and a folder has to be above the installed version, not equal to it.
  EXPECT_EQ(fRun._getUpdateDDLPaths(104), Lines{});

  // What follows the prefix here is the single letter s, which _VersionStrToInt refuses. The
  // folder is made last because the calls above would throw as well if it existed.
  fs::create_directories(PathOf("updates"));
  EXPECT_THROW(fRun._getUpdateDDLPaths(102), Exception) << "a folder without a version stops the upgrade";
}

// The shipped package is one that the system export writes again: every
// file is listed in table.list and every listed table has its file, and
// every row is one the export selects (its key system-owned, a dependency
// between two system-owned classes, an application in the export's ranges).
TEST(ShippedPackage, EveryRowIsOneTheSystemExportWritesBack) {
  const std::string package = std::string(KZ_INSTALL_DIR) + "/dbinit/";
  const Lines tables = ReadTableList(package);
  Lines files;
  // The file name without its extension is the table name, as in SYS$CLASS for SYS$CLASS.xml.
  for (const auto& entry : fs::directory_iterator(package))
    if (entry.path().extension() == ".xml") files.push_back(entry.path().stem().string());
  // Directory iteration has no defined order and table.list has a load order of its own, so sorted
  // copies are compared. As these are lists and not sets, a table listed twice fails too.
  std::sort(files.begin(), files.end());
  Lines listed = tables;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(files, listed);

  // An ID counts as system-owned when its first 19 characters are zeros. In a 32-character ID that
  // leaves 13 characters to tell the rows apart.
  const auto systemOwned = [](const Variant& value) { return VarToStr(value).starts_with(std::string(19, '0')); };
  const Ref<IData> classes = ReadRecordSet(RecordSetPath(package, "SYS$CLASS"));
  // Collected before the main loop because rows of SYS$DEPENDENCY and SYS$CLASS are judged by
  // class name. SYS$NODE is kept out on purpose, so a package row for that class, or a dependency
  // on it, fails the test.
  Lines systemClasses;
  for (int32_t row = 0; row < classes->GetRecordsCount(); ++row)
    if (systemOwned(classes->GetValueByName(row, "ID")) && VarToStr(classes->GetValueByName(row, "NAME")) != "SYS$NODE")
      systemClasses.push_back(VarToStr(classes->GetValueByName(row, "NAME")));
  const auto isSystemClass = [&](const Variant& name) {
    return std::find(systemClasses.begin(), systemClasses.end(), VarToStr(name)) != systemClasses.end();
  };
  // Has to match the whole ID, hence the open tail. After 26 zeros the next character must be 1, 3
  // to 7 or 9, or an 8 followed by 0. An ID with 2 at that place, or with a 27th zero, is not
  // selected.
  const std::regex applications("0{26}(1|3|4|5|6|7|80|9).*");
  for (const std::string& table : tables) {
    const Ref<IData> rows = ReadRecordSet(RecordSetPath(package, table));
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) {
      const auto value = [&](const char* column) { return rows->GetValueByName(row, column); };
      // Left without a value because each branch below assigns it, the last one for the tables
      // that have no rule of their own. A class storage row needs a system-owned class and one of
      // two storages, which are the two IDs that a fresh database gets in SYS$STORAGE.
      bool exported;
      if (table == "SYS$GRANTEE_RELATION")
        exported = systemOwned(value("GRANTEE"));
      else if (table == "SYS$DEPENDENCY")
        exported = isSystemClass(value("CLASS_NAME")) && isSystemClass(value("REF_CLASS_NAME"));
      else if (table == "SYS$APP")
        exported = std::regex_match(VarToStr(value("ID")), applications);
      else if (table == "SYS$CLASS")
        exported = isSystemClass(value("NAME"));
      else if (table == "SYS$CLASS_STORAGE")
        exported = systemOwned(value("CLS")) && (VarToStr(value("STORAGE")) == std::string(32, '0') ||
                                                 VarToStr(value("STORAGE")) == "00000000000000000000000000001000");
      else
        exported = systemOwned(value("ID"));
      // The loop goes on after a failure, so one run of the test names all offending rows with
      // their table.
      EXPECT_TRUE(exported) << table << " row " << row;
    }
  }
}

// ---------------------------------------------------------------------------
// Whole runs on an embedded Firebird system database, with the package in
// the application folder's "dbinit" and a system schema of SYS$META alone.

class InitDBOnFirebirdTest : public testing::TEmbeddedFirebirdTest {
 protected:
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    // Static, because a new fixture object is made for each test and the number has to survive it.
    // The instance name is also the name of the configuration file, so tests in one process do not
    // read each other's settings.
    static std::atomic<int> counter{0};
    fInstance = "initdb" + std::to_string(++counter);
    fPackage = Environment().ApplicationDir() + "dbinit/";
    // A test process that was stopped early may have left its package here, and its scripts would
    // then be run by the next test.
    fs::remove_all(fPackage);
    fs::create_directories(fPackage);
    testing::InstallShippedFiles();
    WriteConfiguration("");
  }
  // Undoes SetUp in reverse: the server is released while the database and the folders it was
  // built on still exist, and the base class clears up last.
  void TearDown() override {
    fServer.reset();
    fs::remove_all(fPackage);
    TEmbeddedFirebirdTest::TearDown();
  }

  void WriteConfiguration(const std::string& lines) {
    std::ofstream(Environment().ApplicationDir() + fInstance + ".vl")
        << "[Server]\nName=" << fInstance << "\n"
        << lines  // first: the first entry of a key counts
        << "DataStorageHost=\nDataStorageName=" << PathOf("system.fdb")
        << "\nDataStoragePassword=" << CryptPassword("masterkey")
        << "\nDataStorageCharset=UTF8\nFileStorageHost=" << PathOf("archive") << "\n";
    // Replaces the former server. A test that wants fStoredClasses in effect sets it before
    // calling WriteConfiguration.
    fServer = std::make_unique<TKzServer>(fInstance, testing::InitDBTestFactories(fStoredClasses));
  }
  // The folder is either empty, for the script of a new installation, or ends in a slash, since
  // the parts are simply joined. Binary mode keeps the line endings as the test wrote them.
  void WriteScript(const std::string& folder, const std::string& script) {
    fs::create_directories(fPackage + folder);
    std::ofstream(fPackage + folder + "firebird.sql", std::ios::binary) << script;
  }

  struct TRunResult {
    bool Succeeded;
    std::string Output;
  };
  // Without arguments this is a plain run on the package in the application folder with overwrite
  // off. The capture starts before the run object exists, so output of its constructor is
  // included.
  TRunResult Run(const Lines& arguments = {}, const std::string& directory = "dbinit", bool overwrite = false) {
    ::testing::internal::CaptureStdout();
    // A new run object per call: a failure noted in one run cannot show up in the next, while the
    // server and the database carry over.
    TInitDBRun run(*fServer, directory, overwrite, arguments);
    const bool succeeded = run.Execute();
    return {succeeded, ::testing::internal::GetCapturedStdout()};
  }

  // Hands out a newly acquired transaction per call. The helpers let go of it at the end of the
  // statement or function that uses it, and the tests count on its writes being visible to the
  // next call without an explicit commit.
  Ref<IDataDriverTransaction> Driver() {
    return Supports<IServerDataStorage>(fServer->GetSystemStorage()->GetDataStorage())->AcquireTransaction(nullptr);
  }
  // Returns a list, not a single value, so that comparing it with one version also proves that no
  // second version row was added.
  Lines StoredVersions() {
    const Ref<IData> rows = Driver()->ExecuteSQL("select VAL from SYS$META where NAME = 'version'", nullptr);
    Lines values;
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) values.push_back(VarToStr(rows->GetValue(row, 0)));
    return values;
  }
  // An update changes nothing when the row is missing, so a successful run has to come first to
  // create it.
  void StoreVersion(const std::string& version) {
    Driver()->ExecuteSQL("update SYS$META set VAL = :VAL where NAME = 'version'",
                         ParametersFromArray({{"VAL", Variant(version)}}));
  }
  // The columns of a table, in order; none for a missing table.
  Lines Columns(const std::string& table) {
    // RDB$FIELD_NAME is padded with blanks to its full length, hence the trim. Firebird stores
    // unquoted names in upper case, so the table has to be passed that way.
    const Ref<IData> rows = Driver()->ExecuteSQL(
        "select trim(RDB$FIELD_NAME) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = :T order by RDB$FIELD_POSITION",
        ParametersFromArray({{"T", Variant(table)}}));
    Lines names;
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) names.push_back(VarToStr(rows->GetValue(row, 0)));
    return names;
  }

  // A run sets the process-wide log level from its own arguments, so the fixture starts each test
  // from a known level.
  testing::TLogLevelsScope fLevels{{TLogLevel::llError}};
  bool fStoredClasses = false;  // the root session's classes are the loaded SYS$CLASS rows
  std::string fInstance;
  std::string fPackage;
  std::unique_ptr<TKzServer> fServer;
};

// The script stays in the package for the second run. If that run took the path for new databases
// again, creating FIXTURE_T a second time would fail and the run would not succeed.
TEST_F(InitDBOnFirebirdTest, TheFirstRunBuildsTheDatabaseAndTheSecondFindsItsVersion) {
  WriteScript("", "SET TERM ^ ;\ncreate table FIXTURE_T (N integer)\n^\n");
  // Created before the run, so that Added returns what was logged from here on and not the output
  // of earlier tests.
  const TProcessLogTail log;
  const TRunResult first = Run({"-initdatabase", "-DEBUG"});
  EXPECT_TRUE(first.Succeeded) << first.Output << log.Added();
  // Position 0 means that the output begins with this line, so nothing may be printed ahead of it.
  EXPECT_EQ(first.Output.find("Preparing database from " + fPackage + "...\n"), 0u) << first.Output;
  EXPECT_TRUE(first.Output.ends_with("Initializing Database Done.\n")) << first.Output;
  EXPECT_EQ(TLog::LogLevel().Bits(), TLogLevels({TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo}).Bits());
  EXPECT_NE(log.Added().find("create table FIXTURE_T (N integer)"), std::string::npos) << "the DDL's operation record";
  EXPECT_EQ(Columns("FIXTURE_T"), Lines{"N"});
  EXPECT_EQ(StoredVersions(), Lines{"1.3.18"});

  // Not the dash switch, so this run also has to bring the level down again from what the first
  // run had set.
  const TRunResult second = Run({"/debug"});
  EXPECT_TRUE(second.Succeeded) << second.Output;
  EXPECT_NE(second.Output.find("Updating System Version from 1.3 to 1.3.18...\n"), std::string::npos) << second.Output;
  EXPECT_TRUE(second.Output.ends_with("Updating Database Done.\n")) << second.Output;
  EXPECT_EQ(TLog::LogLevel().Bits(), TLogLevels({TLogLevel::llError}).Bits());
  EXPECT_EQ(StoredVersions(), Lines{"1.3.18"}) << "rewritten, not added";
}

TEST_F(InitDBOnFirebirdTest, AnOlderVersionGetsTheNewerUpdateFoldersInAscendingOrder) {
  // Builds the database and the version row that StoreVersion changes. The update folders are
  // written afterwards and out of order, so their sequence cannot come from the order of creation.
  ASSERT_TRUE(Run().Succeeded);
  // Each later folder alters what the earlier one made: a wrong order fails.
  WriteScript("update1.2.9/", "SET TERM ^ ;\ncreate table SKIPPED (N integer)\n^\n");
  WriteScript("Update1.4/", "SET TERM ^ ;\nalter table U add C integer\n^\n");
  WriteScript("update1.3.18/", "SET TERM ^ ;\nalter table U add B integer\n^\n");
  WriteScript("update1.3.0/", "SET TERM ^ ;\ncreate table U (A integer)\n^\n");
  // Gives 102. The folder update1.2.9 also gives 102 and is skipped although its third part is
  // higher than the 5 stored here.
  StoreVersion("1.2.5");

  const TRunResult upgrade = Run();
  EXPECT_TRUE(upgrade.Succeeded) << upgrade.Output;
  EXPECT_NE(upgrade.Output.find("Updating System Version from 1.2 to 1.3.18...\n"), std::string::npos);
  EXPECT_TRUE(upgrade.Output.ends_with("Updating Database Done.\n")) << upgrade.Output;
  EXPECT_EQ(Columns("U"), (Lines{"A", "B", "C"}));
  EXPECT_EQ(Columns("SKIPPED"), Lines{});
  // The run ends on its own version, not on that of the last folder: Update1.4 was applied and
  // 1.3.18 is still what gets written.
  EXPECT_EQ(StoredVersions(), Lines{"1.3.18"});

  // Gives 104, and no folder lies above that. Running the folders again would also fail, since
  // table U already exists.
  StoreVersion("1.4.0");
  const TRunResult newer = Run();
  EXPECT_TRUE(newer.Succeeded) << newer.Output;
  EXPECT_NE(newer.Output.find("Updating System Version from 1.4 to 1.3.18...\n"), std::string::npos);
  EXPECT_EQ(Columns("U"), (Lines{"A", "B", "C"})) << "no folder applies";
  EXPECT_EQ(StoredVersions(), Lines{"1.3.18"}) << "set back";
}

TEST_F(InitDBOnFirebirdTest, AnImportTakesTheNewDatabasePathOverAnInstalledOne) {
  WriteScript("", "SET TERM ^ ;\ncreate table FIXTURE_T (N integer)\n^\n");
  ASSERT_TRUE(Run().Succeeded);
  const TProcessLogTail log;
  // The directory is given as a full path without its closing slash, and the run is expected to
  // add it. Overwrite on makes this an import, which goes through the steps for a new database
  // even though one is installed.
  const TRunResult import = Run({}, fPackage.substr(0, fPackage.size() - 1), true);
  EXPECT_FALSE(import.Succeeded);
  EXPECT_EQ(import.Output.find("Preparing database from " + fPackage + "...\n"), 0u) << import.Output;
  EXPECT_EQ(import.Output.find("Updating"), std::string::npos) << "no installed version is looked for";
  EXPECT_TRUE(import.Output.ends_with("Initializing Database Done (with errors).\n")) << import.Output;
  EXPECT_NE(log.Added().find("ERROR: Writing the system version: "), std::string::npos) << log.Added();
  EXPECT_EQ(StoredVersions(), Lines{"1.3.18"}) << "the key on NAME keeps the one row";
}

TEST_F(InitDBOnFirebirdTest, AFailingStatementIsLoggedOnceAndTheOthersStillRun) {
  // The broken statement is second of five, so the tables after it show that the script was
  // continued. Four good tables and one bad one make exactly one error in the log.
  WriteScript("", "SET TERM ^ ;\ncreate table S1 (N integer)\n^\ncreate table BAD (\n^\n"
                  "create table S3 (N integer)\n^\ncreate table S4 (N integer)\n^\ncreate table S5 (N integer)\n^\n");
  const TProcessLogTail log;
  const TRunResult run = Run();
  EXPECT_FALSE(run.Succeeded);
  EXPECT_TRUE(run.Output.ends_with("Initializing Database Done (with errors).\n")) << run.Output;
  const std::string added = log.Added();
  EXPECT_EQ(Occurrences(added, "ERROR: "), 1) << added;
  // The logged statement ends in a line break because the splitter keeps the one in front of the
  // terminator.
  EXPECT_NE(added.find("DESCRIPTION: Error executing DDL: create table BAD (\n"), std::string::npos) << added;
  for (const char* table : {"S1", "S3", "S4", "S5"}) EXPECT_EQ(Columns(table), Lines{"N"}) << table;
  EXPECT_EQ(StoredVersions(), Lines{"1.3.18"}) << "a caught failure does not keep the version from being written";
}

TEST_F(InitDBOnFirebirdTest, AStoredVersionThatIsNoVersionStopsTheRunBeforeAnyWrite) {
  ASSERT_TRUE(Run().Succeeded);
  StoreVersion("abc");
  // Both the script for new databases and an update folder are offered, so whichever path a run
  // wrongly took would leave a table behind.
  WriteScript("", "SET TERM ^ ;\ncreate table AGAIN (N integer)\n^\n");
  WriteScript("update1.4/", "SET TERM ^ ;\ncreate table NEWER (N integer)\n^\n");

  const TProcessLogTail log;
  const TRunResult run = Run();
  EXPECT_FALSE(run.Succeeded);
  EXPECT_NE(run.Output.find("Stored system version 'abc' is not a version."), std::string::npos) << run.Output;
  EXPECT_NE(log.Added().find("ERROR: Stored system version 'abc' is not a version."), std::string::npos);
  // Leaves out the first word of the closing line, so the check holds whether the run ends as an
  // initialisation or as an update.
  EXPECT_TRUE(run.Output.ends_with("Database Done (with errors).\n")) << run.Output;
  EXPECT_EQ(Columns("AGAIN"), Lines{});
  EXPECT_EQ(Columns("NEWER"), Lines{});
  EXPECT_EQ(StoredVersions(), Lines{"abc"});
}

TEST_F(InitDBOnFirebirdTest, AnUnreachableDatabaseWritesNothing) {
  // A Firebird server that does not answer: nothing listens on port 1.
  WriteConfiguration("DataStorageHost=127.0.0.1/1\n");
  WriteScript("", "SET TERM ^ ;\ncreate table FIXTURE_T (N integer)\n^\n");
  const TRunResult run = Run();
  EXPECT_FALSE(run.Succeeded);
  EXPECT_TRUE(run.Output.ends_with("Initializing Database Done (with errors).\n")) << run.Output;
  // The configuration still names this file. It would exist if the run had fallen back to the
  // embedded engine after the server failed to answer.
  EXPECT_FALSE(fs::exists(PathOf("system.fdb")));
}

TEST_F(InitDBOnFirebirdTest, AUserNameThatCouldChangeTheScriptStopsTheRunBeforeAnyStatement) {
  WriteConfiguration("DataStorageUserName=a';drop\n");
  // The first statement is valid and has no placeholder. That its table is missing afterwards
  // shows that the whole script is read and its placeholders are filled in before the first
  // statement is executed.
  WriteScript("", "SET TERM ^ ;\ncreate table FIRST_T (N integer)\n^\ngrant all on FIRST_T to ${SCHEMA}\n^\n");
  const TProcessLogTail log;
  const TRunResult run = Run();
  EXPECT_FALSE(run.Succeeded);
  EXPECT_NE(log.Added().find("DataStorageUserName"), std::string::npos) << log.Added();
  EXPECT_EQ(Columns("FIRST_T"), Lines{}) << "not even the statement before the placeholder";
  EXPECT_EQ(StoredVersions(), Lines{"1.3.18"}) << "written with the tables, before the script; then the run stopped";
}


// ---------------------------------------------------------------------------
// The table steps one by one on a fresh embedded database.

class InitDBTablesOnFirebirdTest : public InitDBOnFirebirdTest {
 protected:
  // A run whose tables and storage rows exist, the package not loaded.
  std::unique_ptr<TInitDBRun> PreparedRun() {
    auto run = std::make_unique<TInitDBRun>(*fServer, "dbinit", false, Lines{});
    // Execute would normally lead up to these steps. As they are called directly, the base path
    // has to be set here.
    run->fBasePath = fPackage;
    ::testing::internal::CaptureStdout();
    // The order matters: the session comes first, then the tables, and the storage rows last
    // because they are inserted into one of those tables.
    run->_InitSession();
    run->_InitSysTables();
    run->_InitStorages();
    fOutput = ::testing::internal::GetCapturedStdout();
    return run;
  }
  // Replaces fOutput, so a following call of Progress sees this load and not the preparation
  // before it.
  void Load(TInitDBRun& run, bool overwrite) {
    ::testing::internal::CaptureStdout();
    run._LoadSysTables(fPackage, overwrite);
    fOutput = ::testing::internal::GetCapturedStdout();
  }
  // The record set as a package file; a text value "@null" becomes a null
  // (record sets write no nulls of their own, a package file may hold them).
  void WriteRows(const std::string& table, const Lines& fields, const std::vector<std::vector<Variant>>& rows) {
    const std::string path = RecordSetPath(fPackage, table);
    WriteRecordSet(path, testing::NewRecordSet(fields, rows));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Closed before the same path is opened for writing below. The text is already in memory by
    // then, since opening the file for output empties it.
    in.close();
    // Turns an element that holds just the marker into an empty one of type null: a PWD element
    // with the text @null becomes a PWD element without content. The back reference makes sure
    // that the opening and the closing name are the same.
    std::ofstream(path, std::ios::binary) << std::regex_replace(text.str(), std::regex("<(\\w+)>@null</\\1>"),
                                                                "<$1 type=\"null\" />");
  }
  // The progress lines of the captured output (the log echoes there too).
  Lines Progress() const {
    Lines lines;
    std::istringstream in(fOutput);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Initializing ") || line.starts_with("Updating ")) lines.push_back(line);
    return lines;
  }
  // The lines of table.list decide which record-set files a load reads and in what order. A file
  // that is not listed there stays unread by _LoadSysTables.
  void WritePackage(const std::string& tableList) {
    std::ofstream(fPackage + "table.list", std::ios::binary) << tableList;
  }
  // Gives one text per row, made of name and value pairs. A null has a marker of its own, so the
  // tests can tell it from an empty string.
  Lines Rows(const std::string& sql) { return testing::RowTexts(Driver()->ExecuteSQL(sql, nullptr)); }

  std::string fOutput;
};

TEST_F(InitDBTablesOnFirebirdTest, AFreshDatabaseHoldsTheVersionRowsAndExactlyTheTwoBuiltInStorageRows) {
  // Turns on the operation records, because the test looks for the insert statement and its masked
  // password in the log.
  testing::TLogLevelsScope levels{{TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo}};
  // A configured pool size of 1 is expected to be stored as 10, while 12 is stored unchanged.
  const struct {
    const char* poolSize;
    const char* stored;
  } cases[] = {{"1", "10"}, {"12", "12"}};
  for (const auto& c : cases) {
    // Each case names a database file of its own, pool1.fdb and pool12.fdb, so the second one also
    // starts from nothing. DataStorageUTC is set to False here, and the stored row is still
    // expected to hold DSUTC=T.
    WriteConfiguration(std::string("DataStoragePoolSize=") + c.poolSize + "\nDataStorageName=" +
                       PathOf(std::string("pool") + c.poolSize + ".fdb") + "\nDataStorageUTC=False\n");
    const TProcessLogTail log;
    const auto run = PreparedRun();
    EXPECT_FALSE(run->fFailed) << log.Added();
    EXPECT_TRUE(run->fVersionWrittenAtCreation);
    EXPECT_EQ(Progress(), (Lines{"Initializing System Tables (with no constaraints)...", "Initializing SYS$STORAGE..."}));
    EXPECT_EQ(Rows("select NAME, VAL from SYS$META order by NAME"),
              (Lines{"NAME=check-update VAL=true", "NAME=openai-auth VAL=", "NAME=version VAL=1.3.18"}));

    const std::string pool = PathOf(std::string("pool") + c.poolSize + ".fdb");
    // The name and the driver of the file storage are not set by the fixture, so the expected
    // values are asked from the running server. The two password columns are left out and checked
    // on their own below.
    EXPECT_EQ(Rows("select ID, TYP, NAME, LABEL, DESCRIPTION, REPLG, READONLY, OPT, DSNAME, DSHOST, DSUSER, "
                   "DSCHARSET, DSUTC, DSDRIVER, DSPOOL_SIZE, FSNAME, FSHOST, FSUSER, FSDRIVER, FSPOOL_SIZE, APS "
                   "from SYS$STORAGE order by ID"),
              (Lines{"ID=00000000000000000000000000000000 TYP=W NAME=SYSTEM LABEL=SYSTEM DESCRIPTION=SYSTEM REPLG=F "
                     "READONLY=F OPT= DSNAME=" + pool + " DSHOST= DSUSER=SYSDBA DSCHARSET=UTF8 DSUTC=T "
                     "DSDRIVER=korvella.firebird DSPOOL_SIZE=" + c.stored + " FSNAME=" +
                         fServer->GetSystemStorage()->GetFileStorage()->GetName() + " FSHOST=" + PathOf("archive") +
                         " FSUSER= FSDRIVER=" + fServer->GetSystemStorage()->GetFileStorage()->GetDriver() +
                         " FSPOOL_SIZE=0 APS=<null>",
                     "ID=00000000000000000000000000001000 TYP=W NAME=DS LABEL=Directory Services Storage "
                     "DESCRIPTION=Directory Services Storage REPLG=F READONLY=T OPT=readonly, DSNAME= DSHOST=ldap: "
                     "DSUSER= DSCHARSET=utf8 DSUTC=T DSDRIVER=korvella.directoryservices DSPOOL_SIZE=1 FSNAME= "
                     "FSHOST= FSUSER= FSDRIVER= FSPOOL_SIZE=0 APS=<null>"}))
        << c.poolSize;
    const Ref<IData> passwords = Driver()->ExecuteSQL("select DSPWD, FSPWD from SYS$STORAGE order by ID", nullptr);
    ASSERT_EQ(passwords->GetRecordsCount(), 2);
    const std::string stored = VarToStr(passwords->GetValue(0, 0));
    // The column holds the encrypted form, so it is decrypted and compared with the configured
    // password instead of being matched as text.
    EXPECT_EQ(DecryptPassword(stored), "masterkey");
    EXPECT_EQ(VarToStr(passwords->GetValue(1, 0)), "");
    const std::string added = log.Added();
    // This proves something only together with the checks below: the insert is in the log with
    // masked values, so the log was recording when the password was written.
    EXPECT_EQ(added.find(stored), std::string::npos) << "the stored password never reaches the log";
    EXPECT_NE(added.find("=**********"), std::string::npos) << added;
    EXPECT_NE(added.find("insert into SYS$STORAGE"), std::string::npos) << added;
  }
}

TEST_F(InitDBTablesOnFirebirdTest, OverwriteOffKeepsStoredRowsAndOnUpdatesOnlyTheFilesColumns) {
  const auto run = PreparedRun();
  // The row that decides the test: with overwrite off it must come through unchanged, and with
  // overwrite on it changes just in the columns that the package file supplies.
  Driver()->ExecuteSQL("insert into SYS$GRANTEE (ID, NAME, PWD, LABEL) values ('G1', 'stored', 'p', 'kept')", nullptr);
  // LABEL is unassigned in the first record: not part of its row.
  WriteRows("SYS$GRANTEE", {"ID", "NAME", "PWD", "LABEL"},
                                       {{Variant("g1"), Variant("new"), Variant("@null"), Variant()},
                                        {Variant("G2"), Variant("added"), Variant("-"), Variant("two")}});
  // The system row in the package is skipped; the DS row replaces the built-in one.
  WriteRecordSet(RecordSetPath(fPackage, "SYS$STORAGE"),
                 testing::NewRecordSet({"ID", "NAME", "LABEL"},
                                       {{Variant(std::string(32, '0')), Variant("HIJACK"), Variant("x")},
                                        {Variant("00000000000000000000000000001000"), Variant("DS"),
                                         Variant("From the package")}}));
  WritePackage("SYS$GRANTEE\nSYS$STORAGE\n");

  Load(*run, false);
  EXPECT_FALSE(run->fFailed);
  EXPECT_EQ(Progress(), (Lines{"Initializing SYS$GRANTEE...", "Initializing SYS$STORAGE..."}));
  // Firebird compares the key as stored: "g1" is a row of its own.
  EXPECT_EQ(Rows("select ID, NAME, PWD, LABEL from SYS$GRANTEE order by ID"),
            (Lines{"ID=G1 NAME=stored PWD=p LABEL=kept", "ID=G2 NAME=added PWD=- LABEL=two",
                   "ID=g1 NAME=new PWD=<null> LABEL=<null>"}));
  EXPECT_EQ(Rows("select NAME, LABEL from SYS$STORAGE order by ID"),
            (Lines{"NAME=SYSTEM LABEL=SYSTEM", "NAME=DS LABEL=Directory Services Storage"}))
      << "overwrite off keeps the built-in DS row";

  // Removes the row that differs in case alone, so that the second load is about G1 and the
  // expected list stays short.
  Driver()->ExecuteSQL("delete from SYS$GRANTEE where ID = 'g1'", nullptr);
  WriteRows("SYS$GRANTEE", {"ID", "NAME", "PWD", "LABEL"},
            {{Variant("G1"), Variant("new"), Variant("@null"), Variant()}});
  Load(*run, true);
  EXPECT_FALSE(run->fFailed);
  // NAME is replaced and PWD becomes null because the file holds an explicit null for it. LABEL
  // has no value in the file's record, so the stored text stays.
  EXPECT_EQ(Rows("select ID, NAME, PWD, LABEL from SYS$GRANTEE order by ID"),
            (Lines{"ID=G1 NAME=new PWD=<null> LABEL=kept", "ID=G2 NAME=added PWD=- LABEL=two"}));
  // The package row for DS has no driver column, so the label changes and the driver remains. The
  // system row keeps its name with overwrite on as well.
  EXPECT_EQ(Rows("select NAME, LABEL, DSDRIVER from SYS$STORAGE order by ID"),
            (Lines{"NAME=SYSTEM LABEL=SYSTEM DSDRIVER=korvella.firebird",
                   "NAME=DS LABEL=From the package DSDRIVER=korvella.directoryservices"}));
}

TEST_F(InitDBTablesOnFirebirdTest, ABrokenFileRollsBackTheEarlierTablesOfTheCallAndLoadsNoneAfterIt) {
  const auto run = PreparedRun();
  WriteRecordSet(RecordSetPath(fPackage, "SYS$GRANTEE"),
                 testing::NewRecordSet({"ID", "NAME"}, {{Variant("G1"), Variant("first")}}));
  // Cannot be parsed as a record set. It stands between two good tables, which shows the effect on
  // the table before it and on the one after it.
  std::ofstream(RecordSetPath(fPackage, "SYS$CLASS_STORAGE"), std::ios::binary) << "<broken";
  WriteRecordSet(RecordSetPath(fPackage, "SYS$DEPENDENCY"),
                 testing::NewRecordSet({"CLASS_NAME", "FIELD_NAME"}, {{Variant("A"), Variant("B")}}));
  WritePackage("SYS$GRANTEE\nSYS$CLASS_STORAGE\nSYS$DEPENDENCY\n");
  const TProcessLogTail log;
  Load(*run, true);
  EXPECT_TRUE(run->fFailed);
  EXPECT_EQ(Occurrences(log.Added(), "ERROR: "), 1) << log.Added();
  // The line for a table is printed before its file is read, so the broken table still appears
  // here and the one after it does not.
  EXPECT_EQ(Progress(), (Lines{"Initializing SYS$GRANTEE...", "Initializing SYS$CLASS_STORAGE..."}));
  EXPECT_EQ(Rows("select ID from SYS$GRANTEE"), Lines{}) << "rolled back";
  EXPECT_EQ(Rows("select CLASS_NAME from SYS$DEPENDENCY"), Lines{}) << "not loaded";
}

TEST_F(InitDBTablesOnFirebirdTest, RowsWithoutTheirKeysAndNamesThatAreNoTablesOrColumnsAreRefusedAndLogged) {
  const auto run = PreparedRun();
  // Two rows share the class C1 and differ in STORAGE. An update that matched on CLS alone, as the
  // first record below would have it, would change both notes.
  Driver()->ExecuteSQL("insert into SYS$CLASS_STORAGE (CLS, STORAGE, NOTE) values ('C1', 'S1', 'kept')", nullptr);
  Driver()->ExecuteSQL("insert into SYS$CLASS_STORAGE (CLS, STORAGE, NOTE) values ('C1', 'S2', 'kept')", nullptr);
  WriteRows("SYS$CLASS_STORAGE", {"CLS", "STORAGE", "NOTE"},
                                       {{Variant("C1"), Variant(), Variant("every row")},
                                        {Variant(), Variant(), Variant("no key at all")},
                                        {Variant("C1"), Variant("@null"), Variant("null key")},
                                        {Variant("C2"), Variant("S1"), Variant("loaded")}});
  WriteRecordSet(RecordSetPath(fPackage, "SYS$GRANTEE"),
                 testing::NewRecordSet({"ID", "X;DROP"}, {{Variant("G1"), Variant("x")}}));
  // These files exist, so the lines are turned down because of their names and not because there
  // is nothing to read.
  for (const char* name : {"sys$acl", "SYS$ACL;DROP", "SYS$UNKNOWN"})
    WriteRecordSet(RecordSetPath(fPackage, name), testing::NewRecordSet({"ID"}, {{Variant("A1")}}));
  fs::create_directories(fPackage + "SYS$..");
  WritePackage("sys$acl\nSYS$ACL;DROP\nSYS$../x\nSYS$UNKNOWN\nSYS$CLASS_STORAGE\nSYS$GRANTEE\n");

  const TProcessLogTail log;
  Load(*run, true);
  EXPECT_FALSE(run->fFailed) << "refused rows and lines do not fail the run";
  EXPECT_EQ(Progress(), (Lines{"Initializing SYS$CLASS_STORAGE...", "Initializing SYS$GRANTEE..."}));
  const std::string added = log.Added();
  // The description joins table name, key columns and key values without a gap, so
  // SYS$CLASS_STORAGE is followed directly by CLS,STORAGE. A key without a value is shown with a
  // marker, while a null key leaves no trace: the third record reads just C1.
  for (const char* part :
       {"\"SYS$ACL;DROP\" of table.list is no system table", "\"SYS$../x\" of table.list is no system table",
        "\"SYS$UNKNOWN\" of table.list is no system table",
        "DESCRIPTION: Error inserting/updating to table: SYS$CLASS_STORAGECLS,STORAGE: C1,<no value>\n",
        "DESCRIPTION: Error inserting/updating to table: SYS$CLASS_STORAGECLS,STORAGE: <no value>,<no value>\n",
        "DESCRIPTION: Error inserting/updating to table: SYS$CLASS_STORAGECLS,STORAGE: C1\n",
        "The table SYS$GRANTEE has no column \"X;DROP\"",
        "DESCRIPTION: Error inserting/updating to table: SYS$GRANTEEID: G1\n"})
    EXPECT_NE(added.find(part), std::string::npos) << part << "\n" << added;
  EXPECT_EQ(added.find("sys$acl"), std::string::npos) << "a lower-case line is ignored silently";
  EXPECT_EQ(Rows("select CLS, STORAGE, NOTE from SYS$CLASS_STORAGE order by CLS, STORAGE"),
            (Lines{"CLS=C1 STORAGE=S1 NOTE=kept", "CLS=C1 STORAGE=S2 NOTE=kept", "CLS=C2 STORAGE=S1 NOTE=loaded"}));
  // ID is a real column and G1 a valid key, but one refused column name is enough to keep the
  // whole row out.
  EXPECT_EQ(Rows("select ID from SYS$GRANTEE"), Lines{});
  EXPECT_EQ(Columns("SYS$UNKNOWN"), Lines{});
}

TEST_F(InitDBTablesOnFirebirdTest, RootGetsItsFirstPasswordFromTheEnvironmentOrAGeneratedOneThatIsKept) {
  const auto run = PreparedRun();
  // The two accounts start with the two forms of no password, an empty text for root and a null
  // for server.
  Driver()->ExecuteSQL("insert into SYS$GRANTEE (ID, NAME, PWD) values ('0000000000000000000000000000000A', 'root', '')",
                       nullptr);
  Driver()->ExecuteSQL("insert into SYS$GRANTEE (ID, NAME) values ('0000000000000000000000000000000F', 'server')",
                       nullptr);
  const std::string dataFolder = Environment().ApplicationDir() + "data/";
  const std::string file = dataFolder + "initial-root-password";
  // The folder lies under the application folder and not in the test's own, so it may be left from
  // elsewhere. It has to be missing for the later check of the permissions it is created with.
  fs::remove_all(dataFolder);
  const auto storedPassword = [&](const char* name) {
    const Ref<IData> rows = Driver()->ExecuteSQL("select PWD from SYS$GRANTEE where NAME = :N",
                                                 ParametersFromArray({{"N", Variant(name)}}));
    return VarToStr(rows->GetValue(0, 0));
  };
  // Calls the one step on the same run object each time. What it does depends on the environment
  // variable and on the password stored at that moment.
  const auto initRoot = [&] {
    ::testing::internal::CaptureStdout();
    run->_InitRootPassword();
    return ::testing::internal::GetCapturedStdout();
  };

  {
    testing::TLogLevelsScope levels{{TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo}};
    ::setenv("KORVELLA_ADMIN_PASSWORD", "Configured-Pw-7", 1);
    const TProcessLogTail log;
    const std::string output = initRoot();
    ::unsetenv("KORVELLA_ADMIN_PASSWORD");
    EXPECT_FALSE(run->fFailed) << log.Added();
    const std::string stored = storedPassword("root");
    EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
    EXPECT_TRUE(VerifyPassword("Configured-Pw-7", stored));
    EXPECT_EQ(output.find("Configured-Pw-7"), std::string::npos) << output;
    EXPECT_EQ(log.Added().find(stored), std::string::npos) << "the hash is masked in the SQL log";
    // A configured password is already known to whoever set it, so it is neither printed nor
    // written to a file.
    EXPECT_FALSE(fs::exists(file));
  }

  const std::string prefix = "The first password of root is ";
  // Takes the 24 characters after the prefix as the password, then checks that the console, the
  // stored hash and the file agree on it. The file must be readable and writable by its owner
  // alone.
  const auto generated = [&] {
    const std::string output = initRoot();
    const std::size_t at = output.find(prefix);
    EXPECT_NE(at, std::string::npos) << output;
    // The guard is needed because npos plus the length of the prefix would wrap round to a small,
    // wrong position.
    const std::string password = at == std::string::npos ? "" : output.substr(at + prefix.size(), 24);
    EXPECT_EQ(Occurrences(output, password), 1) << output;
    EXPECT_TRUE(VerifyPassword(password, storedPassword("root")));
    EXPECT_EQ(ReadFile(file), password + "\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    return password;
  };
  // A null has to count as no password just as the empty text did above. The environment variable
  // is gone by now, so a password is generated.
  Driver()->ExecuteSQL("update SYS$GRANTEE set PWD = null where NAME = 'root'", nullptr);
  generated();
  EXPECT_EQ(fs::status(dataFolder).permissions() & fs::perms::all, fs::perms::owner_all) << "created 0700";

  // A link planted in the file's place is replaced, never followed.
  Driver()->ExecuteSQL("update SYS$GRANTEE set PWD = '' where NAME = 'root'", nullptr);
  WriteFile(PathOf("elsewhere"), "keep");
  // The file from the call before is still there, and create_symlink fails on a path that exists.
  fs::remove(file);
  fs::create_symlink(PathOf("elsewhere"), file);
  const std::string password = generated();
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(ReadFile(PathOf("elsewhere")), "keep");

  // Root has a password now, so the step must change neither the hash nor the file and print
  // nothing about it.
  const std::string kept = storedPassword("root");
  EXPECT_EQ(initRoot().find(prefix), std::string::npos) << "a second run keeps root's password";
  EXPECT_EQ(storedPassword("root"), kept);
  EXPECT_EQ(ReadFile(file), password + "\n");
  EXPECT_EQ(storedPassword("server"), "") << "only root gets a password";
  EXPECT_FALSE(run->fFailed);
  fs::remove_all(dataFolder);
}

// The shipped package on a fresh database, its classes read back from the
// loaded rows as the data-class service reads them: every step succeeds,
// the console shows exactly the golden run, the rows and tables are there,
// the script's views and procedure answer, and root can log in with the
// configured password.
TEST_F(InitDBTablesOnFirebirdTest, TheShippedPackageInitialisesAnEmptyDatabase) {
  // Clears the empty folder that SetUp made, so that the package consists of exactly the shipped
  // files.
  fs::remove_all(fPackage);
  fs::copy(std::string(KZ_INSTALL_DIR) + "/dbinit", fPackage, fs::copy_options::recursive);
  // Set before WriteConfiguration, which hands it to the server it builds.
  fStoredClasses = true;
  WriteConfiguration("");
  ::setenv("KORVELLA_ADMIN_PASSWORD", "Shipped-Pw-1", 1);
  const TProcessLogTail log;
  const TRunResult run = Run();
  ::unsetenv("KORVELLA_ADMIN_PASSWORD");
  EXPECT_TRUE(run.Succeeded) << run.Output << log.Added();
  EXPECT_EQ(log.Added().find("ERROR"), std::string::npos) << log.Added();
  EXPECT_EQ(run.Output, testing::ShippedPackageRunOutput(KZ_GOLDEN_DIR, fPackage));

  const Ref<IDataClasses> classes = fServer->GetDataClasses();
  for (const char* name : {"COUNTRY", "CURRENCY", "HOLIDAY", "DEPART", "PARTNR", "SYS$GRANTEE", "SYS$SEARCH", "SYS$APP"})
    EXPECT_TRUE(classes->GetByName(name)) << name;
  EXPECT_TRUE(classes->GetByName("SYS$SEARCH")->HasSecurity());
  EXPECT_EQ(Columns("PARTNR"), (Lines{"ID", "NAME", "COUNTRY", "CURRENCY"}));
  testing::ExpectTheShippedPackageLoaded([&] { return Driver(); });

  const auto authenticate = [&](const char* name) { return testing::AuthenticateGrantee(Driver(), name); };
  const std::string rootPassword = authenticate("root");
  EXPECT_TRUE(rootPassword.starts_with("$argon2id$")) << rootPassword;
  EXPECT_TRUE(VerifyPassword("Shipped-Pw-1", rootPassword));
  // These two accounts must not accept an empty password, a guessable one, or the one configured
  // for root.
  for (const char* name : {"server", "anonymous"}) {
    const std::string stored = authenticate(name);
    for (const char* password : {"", "root", "Shipped-Pw-1"})
      EXPECT_FALSE(VerifyPassword(password, stored == "<null>" ? "" : stored)) << name;
  }
}

// Class tables in dependency order, their rows, and a second run that finds
// nothing to write. Classes come from the root session's class rows.
TEST_F(InitDBTablesOnFirebirdTest, DataClassTablesAreCreatedInDependencyOrderAndLoaded) {
  // Builds the text form of a class whose fields are strings of length 40, with the field name
  // serving as the label too.
  const auto definition = [](const std::string& name, const Lines& fields) {
    TClassDefinition text;
    text.SetName(name);
    for (const std::string& field : fields)
      text.GetFields()->Add(field, "", field, TDataClassField::Kind::Data, dtVarString, Variant(), 40);
    return text.ToString();
  };
  const auto prepare = [&](TInitDBRun& run) {
    auto* root = dynamic_cast<FakeServerSession*>(fServer->GetSession().get());
    // ASSERT_NE leaves the function it stands in, which here is the lambda and not the test. This
    // is also why the lambda returns nothing.
    ASSERT_NE(root, nullptr);
    // PARTNR has a lower ID than COUNTRY, to which it refers, so creating the tables in ID order
    // would be wrong. SYS$SKIPPED must be left out as a system class, and the blank in A B makes
    // it an impossible table name.
    root->fDataClassService->fClassRows = testing::NewRecordSet(
        {"ID", "BASE", "NAME", "LABEL", "FLAGS"},
        {{Variant("000000000000000000000000000000C1"), Variant(""), Variant("PARTNR"), Variant("P"), Variant(int32_t(0))},
         {Variant("000000000000000000000000000000C2"), Variant(""), Variant("COUNTRY"), Variant("C"), Variant(int32_t(0))},
         {Variant("000000000000000000000000000000C3"), Variant(""), Variant("SYS$SKIPPED"), Variant("S"),
          Variant(int32_t(0))},
         {Variant("000000000000000000000000000000C4"), Variant(""), Variant("A B"), Variant("x"), Variant(int32_t(0))}});
    root->fMetadata["PARTNR"] = definition("PARTNR", {"NAME", "COUNTRY"});
    root->fMetadata["COUNTRY"] = definition("COUNTRY", {"NAME"});
    root->fMetadata["SYS$SKIPPED"] = definition("SYS$SKIPPED", {"NAME"});
    root->fMetadata["A B"] = definition("A B", {"NAME"});
    (void)run;
  };
  // Called for its effect on the database. The steps below use run objects of their own, but they
  // need the system tables to be there.
  PreparedRun();
  // This row is what makes PARTNR depend on COUNTRY. The class definition merely has a string
  // field of that name.
  Driver()->ExecuteSQL("insert into SYS$DEPENDENCY (CLASS_NAME, FIELD_NAME, REF_CLASS_NAME) values "
                       "('PARTNR', 'COUNTRY', 'COUNTRY')",
                       nullptr);
  WriteRows("COUNTRY", {"ID", "NAME"}, {{Variant("K1"), Variant("Atlantis")}});
  WriteRows("PARTNR", {"ID", "NAME", "COUNTRY"}, {{Variant("P1"), Variant("Acme"), Variant("K1")}});
  WriteRows("SYS$SKIPPED", {"ID", "NAME"}, {{Variant("S1"), Variant("no")}});

  const auto classSteps = [&] {
    // The classes are placed in the root session, so prepare comes after _InitSession and before
    // the steps that read them. The tables are first made without constraints, then filled, and
    // get their keys and constraints at the end, when the rows that those refer to are in place.
    TInitDBRun run(*fServer, "dbinit", false, Lines{});
    ::testing::internal::CaptureStdout();
    run._InitSession();
    prepare(run);
    run._InitDataClassesTables();
    run._LoadDataClassesData(fPackage, true);
    run._InitDataClassesTableKeys();
    run._InitDataClassesTableConstraints();
    fOutput = ::testing::internal::GetCapturedStdout();
    return run.fFailed;
  };
  testing::TLogLevelsScope levels{{TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo}};
  const TProcessLogTail log;
  const bool failed = classSteps();
  EXPECT_TRUE(failed) << "the class \"A B\" is refused";
  // Registry order for independent classes, COUNTRY before the PARTNR that
  // refers to it, no SYS$ class.
  Lines golden;
  // Four steps for three classes make twelve lines. The step is the outer loop: it is finished for
  // all three classes before the next one starts.
  for (const char* step : {"(with no constraints)...", " Data...", " Keys/Indices...", " Constraints..."})
    for (const char* name : {"A B", "COUNTRY", "PARTNR"}) golden.push_back(std::string("Initializing ") + name + step);
  EXPECT_EQ(Progress(), golden);
  // The refused class does not end a step. It is reported once in each of the four, and the other
  // two classes are still handled.
  EXPECT_EQ(Occurrences(log.Added(), "ERROR: "), 4) << "one per step, for \"A B\" only\n" << log.Added();
  EXPECT_NE(log.Added().find("\"A B\" is no table name"), std::string::npos) << log.Added();
  EXPECT_EQ(Rows("select ID, NAME from COUNTRY"), Lines{"ID=K1 NAME=Atlantis"});
  EXPECT_EQ(Rows("select ID, NAME, COUNTRY from PARTNR"), Lines{"ID=P1 NAME=Acme COUNTRY=K1"});
  EXPECT_EQ(Columns("SYS$SKIPPED"), Lines{});

  const TProcessLogTail second;
  // The same steps on the finished database. Overwrite is on, so the row K1 is written over itself
  // and must not appear twice.
  classSteps();
  EXPECT_EQ(Progress(), golden);
  // Writing a table that exists again would fail and be logged.
  EXPECT_EQ(Occurrences(second.Added(), "ERROR: "), 4) << "tables that match get nothing written\n" << second.Added();
  EXPECT_EQ(Rows("select ID, NAME from COUNTRY"), Lines{"ID=K1 NAME=Atlantis"});
}
}  // namespace
}  // namespace kz
