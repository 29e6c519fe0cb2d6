/*
 * Checks the export of a server's database and archived files into a package folder, at two
 * levels. The first fixture calls the archive part alone, over a temporary archive root and
 * hand-made rows. The second builds an embedded Firebird database with Populate, runs whole
 * exports through the server and reads the package back from disk. Hooks inject write and copy
 * failures and a child process is killed midway, to show that an old package survives. The last
 * tests import an exported package into an empty database and a fresh archive and compare both
 * with the source.
 */
#include "Server.Export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../Support/ChildProcess.h"
#include "../Support/ShippedFiles.h"
#include "../Support/EmbeddedFirebird.h"
#include "../Support/ExportTestServer.h"
#include "../Support/FakeServer.h"
#include "../Support/TestFolder.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.IniFiles.h"
#include "Common.Utils.h"
#include "Server.InitDB.h"
#include "Server.Package.h"
#include "Server.Storage.FileArchive.h"
#include "Server.h"


namespace kz {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Every file below `folder` with its bytes, by relative path.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders are not recorded, so two snapshots can be equal although an empty folder was added
    // or removed.
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps the bytes as they are, which the byte-for-byte comparisons rely on.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(entry.path(), folder).string()] = bytes.str();
  }
  return files;
}

// The siblings of `folder` whose names begin with its name and a dot.
Lines Siblings(const std::string& folder) {
  Lines names;
  // The folder must be passed without a trailing slash: the filename of "dbinit/" is empty, and
  // the prefix would shrink to a single dot.
  const fs::path path(folder);
  for (const auto& entry : fs::directory_iterator(path.parent_path()))
    if (entry.path().filename().string().starts_with(path.filename().string() + "."))
      names.push_back(entry.path().filename().string());
  return names;
}

// The values of one column of a package's record set, in file order.
Lines Column(const std::string& file, const std::string& column) {
  // Reads the package file with the same reader the product offers, so a malformed file fails here
  // and not in a comparison. Values are compared as text.
  const Ref<IData> rows = ReadRecordSet(file);
  Lines values;
  for (int32_t row = 0; row < rows->GetRecordsCount(); ++row)
    values.push_back(VarToStr(rows->GetValueByName(row, column)));
  return values;
}

// ---------------------------------------------------------------------------
// The archive part on its own: an archive root with "meta", no database.

class ExportArchiveTest : public testing_support::TTempFolderTest {
 protected:
  // Creates the archive root but no "meta"; that file appears with the first AddType, and one test
  // depends on its absence.
  void SetUp() override {
    TTempFolderTest::SetUp();
    fServer.Configuration().SetFileStorageHost(PathOf("archive"));
    fs::create_directories(PathOf("archive"));
    fs::create_directories(PathOf("package"));
  }
  // Loads "meta", adds one type and saves it again. Identifiers follow the order of the calls, the
  // first type getting 0000 and the second 0001, so reordering the calls in a test changes which
  // type an archive id refers to.
  void AddType(const std::string& name, const std::string& path, int32_t documentsPerFolder) {
    TFileDriverFileSystemConfiguration configuration(PathOf("archive/meta"));
    auto* type = configuration.GetArchiveTypes()->Add(name);
    type->SetPath(path);
    type->SetDocumentsPerFolder(documentsPerFolder);
    configuration.Save();
  }
  // Takes a full path and not one relative to the archive root, because types may live in absolute
  // folders and some files are planted in the package itself.
  void Archive(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, bytes);
  }
  // Missing files and failed copies are reported on standard output, so the text is captured and
  // returned for the tests to check. The folder is passed with its trailing slash.
  std::string Export(const Ref<IData>& rows) {
    ::testing::internal::CaptureStdout();
    const Ref<IData> returned = ExportArchive(fServer, PathOf("package/"), rows);
    EXPECT_EQ(returned.get(), rows.get()) << "the rows come back unchanged";
    return ::testing::internal::GetCapturedStdout();
  }

  TKzServer fServer{"archive-export"};
};

// An archive id has sixteen digits: the first four name the type and the next four the folder.
// 0002000A00000001 is thus looked up in type 0002, SCANS, as
// scans-elsewhere/000A/0002000A00000001.
TEST_F(ExportArchiveTest, CopiesReferencedFilesAndDescribesEachTypeOnce) {
  AddType("SYSTEM", "SYSTEM", 16384);                 // 0000, named by no row
  AddType("DOCS", "docs", 100);                       // 0001
  AddType("SCANS", PathOf("scans-elsewhere"), 7);     // 0002, an absolute folder
  AddType("EMPTY", "empty", 5);                       // 0003, its files all missing
  AddType("../up", "up", 1);                          // 0004, a name no folder may have
  Archive(PathOf("archive/docs/0000/0001000000000001"), "one");
  Archive(PathOf("scans-elsewhere/000A/0002000A00000001"), "scan");
  Archive(PathOf("archive/up/0000/0004000000000001"), "up");
  // Left read-only by an earlier export.
  Archive(PathOf("package/archive/DOCS/0000/0001000000000001"), "old");
  // A read-only file cannot simply be opened for writing by an ordinary user, so the export has to
  // replace it to get the new bytes in.
  fs::permissions(PathOf("package/archive/DOCS/0000/0001000000000001"), fs::perms::owner_read);
  // Other content of an existing type.date stays.
  Archive(PathOf("package/archive/DOCS/type.date"), "[Other]\nKey=1\n");

  // Six rows must be passed over without a message: r4 has fifteen digits, r5 seventeen, r6 names
  // type 0009 that does not exist, r7 is null, r8 is empty and r10 uses lower-case letters. Rows
  // r3, r11 and r12 are well formed but their files are missing, and r13 belongs to the type with
  // the unusable name.
  const Ref<IData> rows = testing::NewRecordSet(
      {"ID", "ARCHID"},
      {{Variant("r1"), Variant("0001000000000001")}, {Variant("r2"), Variant("0001000000000001")},
       {Variant("r3"), Variant("0001000000000002")}, {Variant("r4"), Variant("000100000000001")},
       {Variant("r5"), Variant("00010000000000011")}, {Variant("r6"), Variant("0009000000000001")},
       {Variant("r7"), Variant::Null()},              {Variant("r8"), Variant("")},
       {Variant("r9"), Variant("0002000A00000001")},  {Variant("r10"), Variant("0001abcdef000001")},
       {Variant("r11"), Variant("0003000000000001")}, {Variant("r12"), Variant("0003000000000002")},
       {Variant("r13"), Variant("0004000000000001")}});
  std::map<std::string, int> copies;
  // Counts copies by file name. Type 0004 never reaches the hook, because its name is refused
  // before anything is copied.
  SetExportCopyHook([&](const std::string& source) { ++copies[fs::path(source).filename()]; });
  const std::string output = Export(rows);
  // The hook stays installed until it is replaced, so it is cleared before later exports.
  SetExportCopyHook(nullptr);
  EXPECT_EQ(copies, (std::map<std::string, int>{{"0001000000000001", 2}, {"0002000A00000001", 1}}))
      << "the same id twice is copied twice";

  const std::string root = PathOf("archive/");
  std::istringstream lines(output);
  Lines printed;
  for (std::string line; std::getline(lines, line);) printed.push_back(line);
  ASSERT_EQ(printed.size(), 4u) << output;
  // Messages come in row order: r3, r11, r12 and then r13.
  EXPECT_EQ(printed[0], "0001000000000002 does not exist in archive. Expected location is " + root +
                            "docs/0000/0001000000000002");
  EXPECT_EQ(printed[1], "0003000000000001 does not exist in archive. Expected location is " + root +
                            "empty/0000/0003000000000001");
  EXPECT_EQ(printed[2], "0003000000000002 does not exist in archive. Expected location is " + root +
                            "empty/0000/0003000000000002");
  EXPECT_TRUE(printed[3].starts_with("Error exporting 0004000000000001: Invalid name \"../up\"")) << printed[3];

  EXPECT_EQ(ReadFile(PathOf("package/archive/DOCS/0000/0001000000000001")), "one") << "replaced twice, no error";
  EXPECT_EQ(ReadFile(PathOf("package/archive/SCANS/000A/0002000A00000001")), "scan");
  const struct {
    const char* type;
    const char* id;
    int64_t documentsPerFolder;
  } typeDates[] = {{"DOCS", "0001", 100}, {"SCANS", "0002", 7}, {"EMPTY", "0003", 5}};
  // EMPTY gets its type.date although none of its files could be copied: being named by a
  // well-formed id is enough.
  for (const auto& c : typeDates) {
    const TTypeDate written = ReadTypeDate(PathOf("package/"), c.type);
    EXPECT_EQ(written.ID, std::optional<std::string>(c.id)) << c.type;
    EXPECT_EQ(written.Name, std::optional<std::string>(c.type)) << c.type;
    EXPECT_EQ(written.DocumentsPerFolder, std::optional<int64_t>(c.documentsPerFolder)) << c.type;
  }
  EXPECT_EQ(TIniFile(PathOf("package/archive/DOCS/type.date")).ReadString("Other", "Key", ""), "1");
  // Only the named types, and no file of a passed-over id.
  Lines folders;
  for (const auto& entry : fs::directory_iterator(PathOf("package/archive"))) folders.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  // SYSTEM is absent because no row names it.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (Lines{"DOCS", "EMPTY", "SCANS"}));
  EXPECT_EQ(Snapshot(PathOf("package/archive/DOCS")).size(), 2u) << "type.date and the one file";
  EXPECT_FALSE(fs::exists(PathOf("up"))) << "nothing outside the package";
}

TEST_F(ExportArchiveTest, AFailedCopyIsReportedAndTheNextRowsFollow) {
  // As the first type added, DOCS gets the identifier 0000 here, which is why the ids below begin
  // with 0000.
  AddType("DOCS", "docs", 100);
  Archive(PathOf("archive/docs/0000/0000000000000001"), "one");
  Archive(PathOf("archive/docs/0000/0000000000000002"), "two");
  // Fails the first id alone, by its last digit. The second row must still be copied, so an error
  // must be caught per row and not end the loop.
  SetExportCopyHook([](const std::string& source) {
    if (source.ends_with("1")) throw EServerError("the disk is full");
  });
  const std::string output = Export(
      testing::NewRecordSet({"ARCHID"}, {{Variant("0000000000000001")}, {Variant("0000000000000002")}}));
  SetExportCopyHook(nullptr);
  EXPECT_EQ(output, "Error exporting 0000000000000001: the disk is full\n");
  EXPECT_EQ(ReadFile(PathOf("package/archive/DOCS/0000/0000000000000002")), "two");
}

TEST_F(ExportArchiveTest, AnArchiveWithoutMetaCopiesNothingAndSaysNothing) {
  Archive(PathOf("archive/docs/0000/0001000000000001"), "one");
  const std::string output =
      Export(testing::NewRecordSet({"ARCHID"}, {{Variant("0001000000000001")}, {Variant("0000000000000001")}}));
  EXPECT_EQ(output, "");
  // Without types no id can be resolved, so not even the archive folder is created.
  EXPECT_TRUE(fs::is_empty(PathOf("package")));

  // A "meta" that cannot be parsed fails before any row is looked at, so the message names no id.
  // The call still returns instead of throwing.
  WriteFile(PathOf("archive/meta"), "{broken");
  EXPECT_TRUE(Export(testing::NewRecordSet({"ARCHID"}, {{Variant("0001000000000001")}}))
                  .starts_with("Error exporting: "));
}

// ---------------------------------------------------------------------------
// Whole exports of an embedded Firebird system database built by InitDB
// from the fixture's schema and filled with rows.

class ExportOnFirebirdTest : public testing::TEmbeddedFirebirdTest {
 protected:
  // The counter gives each test its own instance name, export1, export2 and so on, and with it a
  // configuration file of its own. The dbinit folder lies in the application folder and is shared
  // by the tests, so it is emptied here and removed again in TearDown.
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    static std::atomic<int> counter{0};
    fInstance = "export" + std::to_string(++counter);
    fPackage = Environment().ApplicationDir() + "dbinit/";
    fs::remove_all(fPackage);
    fs::create_directories(fPackage);
    testing::InstallShippedFiles();
    WriteConfiguration("system.fdb");
    // The folder is not created here. Tests that export straight away rely on the export making it
    // along with its parent.
    fExportDir = PathOf("out/package");
  }
  void TearDown() override {
    // The server is released before the base class tears down, so that it is gone before the
    // database it uses.
    fServer.reset();
    fs::remove_all(fPackage);
    TEmbeddedFirebirdTest::TearDown();
  }

  // Writes the instance's configuration and starts a new server on it. Called again with other
  // names, it moves the fixture to another database and archive, after which Sql, Rows and Export
  // all work on the new one.
  void WriteConfiguration(const std::string& database, const std::string& archive = "archive") {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server below is constructed.
    std::ofstream(Environment().ApplicationDir() + fInstance + ".vl")
        << "[Server]\nName=" << fInstance << "\nDataStorageHost=\nDataStorageName=" << PathOf(database)
        << "\nDataStoragePassword=" << CryptPassword("masterkey")
        << "\nDataStorageCharset=UTF8\nFileStorageHost=" << PathOf(archive) << "\n";
    // Releases the old server first. The assignment alone would construct the new one while the
    // old one was still alive.
    fServer.reset();
    fServer = std::make_unique<TKzServer>(fInstance, testing::ExportTestFactories());
  }
  Ref<IDataDriverTransaction> Driver() {
    return Supports<IServerDataStorage>(fServer->GetSystemStorage()->GetDataStorage())->AcquireTransaction(nullptr);
  }
  void Sql(const std::string& statement) { Driver()->ExecuteSQL(statement, nullptr); }
  // Values are given for all columns in table order and put between quotes as they are, so they
  // must contain no apostrophe. {"F", "X"} becomes ('F', 'X').
  void Insert(const std::string& table, const Lines& values) {
    std::string list;
    for (const std::string& value : values) list += (list.empty() ? "'" : ", '") + value + "'";
    Sql("insert into " + table + " values (" + list + ")");
  }
  // Every row of a table as "<column>=<value> ...", in key order.
  Lines Rows(const std::string& table) {
    // Sorting by the first two columns makes the lists of two databases comparable. It also means
    // a table needs at least two columns.
    const Ref<IData> rows = Driver()->ExecuteSQL("select * from " + table + " order by 1, 2", nullptr);
    Lines texts;
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) {
      std::string text;
      for (int32_t field = 0; field < rows->GetFieldsCount(); ++field) {
        // Null and empty variants print alike, so a source and a copy that differ only in this
        // still compare equal.
        const Variant value = rows->GetValue(row, field);
        text += (field ? " " : "") + rows->GetFields()[field] + "=" +
                (value.IsNull() || value.IsEmpty() ? "<null>" : VarToStr(value));
      }
      texts.push_back(text);
    }
    return texts;
  }

  // Builds the database from the fixture's schema and fills it: system
  // rows (keys beginning with nineteen "0") mixed with user rows.
  void Populate() {
    // Must exist before InitDB runs on the package. No oracle.sql is written, which the full
    // export test uses to check that an absent script is tolerated.
    WriteFile(fPackage + "firebird.sql", "SET TERM ^ ;\n");
    WriteFile(fPackage + "mysql.sql", "-- the MySQL script\n");
    ::testing::internal::CaptureStdout();
    const bool built = fServer->InitDB("dbinit", false);
    const std::string output = ::testing::internal::GetCapturedStdout();
    // A fatal assertion only leaves this function, not the test that called it. That is why
    // callers wrap Populate in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(built) << output;

    // Nineteen zeros and the thirteen characters added below make a full key of 32. Keys of user
    // rows begin with U instead.
    const std::string system(19, '0');
    for (const char* table : {"SYS$ACL", "SYS$ICON", "SYS$VIEWER", "SYS$LOCAL", "SYS$OCR", "SYS$NOTF",
                              "SYS$SCHEDULER", "SYS$CERT", "SYS$DATA"}) {
      Insert(table, {system + "0000000000001", std::string(table) + " system"});
      Insert(table, {"U000000000000000000000000000001", std::string(table) + " user"});
    }
    Insert("SYS$BINARIES", {system + "0000000000001", "B", "binary"});
    Insert("SYS$BINARIES", {"U000000000000000000000000000001", "B", "user binary"});
    Insert("SYS$GRANTEE_RIGHTS", {"G1", system + "0000000000001", "right"});
    Insert("SYS$GRANTEE_RIGHTS", {"G1", "U000000000000000000000000000001", "user right"});
    // A password hash on a system row: the system export has to keep the row but write its PWD
    // empty.
    Sql("insert into SYS$GRANTEE (ID, NAME, PWD) values ('0000000000000000000000000000000A', 'root', "
        "'$argon2id$v=19$m=65536,t=2,p=1$secret')");
    Sql("insert into SYS$GRANTEE (ID, NAME, PWD) values ('U0000000000000000000000000000001', 'user', 'hash')");
    // Both rows name the same second grantee, so only the first column tells the system row from
    // the user's.
    Insert("SYS$GRANTEE_RELATION", {"0000000000000000000000000000000A", "0000000000000000000000000000000C"});
    Insert("SYS$GRANTEE_RELATION", {"U0000000000000000000000000000001", "0000000000000000000000000000000C"});
    Insert("SYS$DATA$V", {system + "0000000000001", "V"});
    Insert("SYS$DATA$V", {"U000000000000000000000000000001", "V"});
    // The archive ids differ, so the exported ARCHID shows which of the two rows was taken.
    Insert("SYS$DATA$F", {"F", system + "0000000000001", "0000000000000001"});
    Insert("SYS$DATA$F", {"F", "U000000000000000000000000000001", "0000000000000002"});
    Insert("SYS$CLASS", {"000000000000000000000000000000C1", "PARTNR"});
    Insert("SYS$CLASS", {"000000000000000000000000000000C2", "COUNTRY"});
    // Its identifier looks like a system one, yet the system export leaves SYS$NODE out and keeps
    // only PARTNR and COUNTRY.
    Insert("SYS$CLASS", {"000000000000000000000000000000CD", "SYS$NODE"});
    Insert("SYS$CLASS", {"U0000000000000000000000000000001", "USERCLASS"});
    Insert("SYS$NODE", {system + "0000000000001", "node"});
    // One row for each way a dependency can go: both classes belong to the system and the row is
    // kept, the depending class is a user's, or the referenced class is. The last two must be left
    // out of the system export.
    Sql("insert into SYS$DEPENDENCY (CLASS_NAME, FIELD_NAME, REF_CLASS_NAME) values ('PARTNR', 'COUNTRY', 'COUNTRY')");
    Sql("insert into SYS$DEPENDENCY (CLASS_NAME, FIELD_NAME, REF_CLASS_NAME) values ('USERCLASS', 'COUNTRY', 'COUNTRY')");
    Sql("insert into SYS$DEPENDENCY (CLASS_NAME, FIELD_NAME, REF_CLASS_NAME) values ('PARTNR', 'OWNER', 'USERCLASS')");
    // Of the four attachments below, the system export keeps "system" and "DS". "other" falls out
    // because of its storage and "user class" because of its class.
    const std::string systemStorage(32, '0');
    Insert("SYS$CLASS_STORAGE", {"000000000000000000000000000000C1", systemStorage, "T", "-", "", "system"});
    Insert("SYS$CLASS_STORAGE", {"000000000000000000000000000000C1", "00000000000000000000000000001000", "T", "-", "", "DS"});
    Insert("SYS$CLASS_STORAGE", {"000000000000000000000000000000C1", "S0000000000000000000000000000002", "T", "-", "", "other"});
    Insert("SYS$CLASS_STORAGE", {"U0000000000000000000000000000001", systemStorage, "T", "-", "", "user class"});
    // Puts the digits at position 27 and cuts the key to 32 characters, so "1" is followed by five
    // zeros and "80" by four. The system export is expected to leave out 2 and 81 while keeping
    // 80, so both the first digit and the one after it matter.
    const std::string apps(26, '0');
    for (const char* next : {"1", "2", "3", "4", "5", "6", "7", "80", "81", "9"})
      Insert("SYS$APP", {(apps + next + "000000").substr(0, 32), std::string("app ") + next});
    Insert("SYS$APP", {"U0000000000000000000000000000001", "user app"});

    for (const char* table : {"COUNTRY", "CURRENCY", "HOLIDAY", "DEPART"}) {
      Sql(std::string("insert into ") + table + " (ID, NAME) values ('" + system + "0000000000001', 'system')");
      Sql(std::string("insert into ") + table + " (ID, NAME) values ('U000000000000000000000000000001', 'user')");
    }
    Sql("insert into PARTNR (ID, NAME, COUNTRY) values ('" + system + "0000000000001', 'system', 'K')");
    Sql("insert into PARTNR (ID, NAME, COUNTRY) values ('U000000000000000000000000000001', 'user', 'K')");
    // A row of a derived class repeats its ID in every base: X2 is in B, D1 and D1X, X1 in B and
    // D1, X3 in B and D2, and X4 in B alone. The class export test tells the shares of B apart by
    // these IDs.
    for (const char* id : {"X1", "X2", "X3", "X4"}) Sql(std::string("insert into B (ID, NAME) values ('") + id + "', 'b')");
    for (const char* id : {"X1", "X2"}) Sql(std::string("insert into D1 (ID, NAME) values ('") + id + "', 'd1')");
    Sql("insert into D2 (ID, NAME) values ('X3', 'd2')");
    Sql("insert into D1X (ID, NAME) values ('X2', 'd1x')");
    Sql("insert into DOC (ID, NAME) values ('DOC1', 'doc')");
    Sql("insert into NOTE (ID, NAME) values ('DOC1', 'note')");
    Insert("DOC$V", {"V1", "DOC1", "version"});
    // Ties the document to the file 0001000000000001 written below, which lies in type 0001.
    Insert("DOC$F", {"DOC1", "V1", "0001000000000001"});
    Insert("DOC$A", {"DOC1", "root"});
    Insert("NOTE$A", {"DOC1", "root"});
    // Neither CUSTOMX nor LOG$X may appear in a full export, and a row in each shows that they are
    // left out for their names and not for being empty.
    Sql("insert into CUSTOMX (ID, NAME) values ('C', 'custom')");
    Sql("insert into LOG$X (ID, NAME) values ('L', 'log')");

    // The archive: a document type, and the system type's files.
    fs::create_directories(PathOf("archive"));
    TFileDriverFileSystemConfiguration configuration(PathOf("archive/meta"));
    // The system storage's archive made its own type already.
    if (!configuration.GetArchiveTypes()->GetByName("SYSTEM")) configuration.GetArchiveTypes()->Add("SYSTEM");
    configuration.GetArchiveTypes()->Add("DOCS")->SetPath("docs");
    // The row in DOC$F names type 0001, so DOCS must come second, after SYSTEM with 0000.
    ASSERT_EQ(configuration.GetArchiveTypes()->GetByName("DOCS")->GetID(), "0001");
    configuration.Save();
    // Each file holds its own path, so a copy with the wrong content is noticed. No $F row names
    // the id ending in A, yet the system export takes it, because that export lists the folder.
    // The last file, whose id begins with 00000001, is expected to stay behind.
    for (const char* file : {"docs/0000/0001000000000001", "SYSTEM/0000/0000000000000001",
                             "SYSTEM/0000/000000000000000A", "SYSTEM/0000/0000000100000001"}) {
      fs::create_directories(fs::path(PathOf("archive/") + file).parent_path());
      WriteFile(PathOf("archive/") + file, file);
    }
  }

  struct TExportResult {
    std::string Output;
    std::string Error;
  };
  // Runs a full export when no classes are given. Exceptions are caught so that the output capture
  // is ended on failure too; an empty Error means success.
  TExportResult Export(const Lines& classes = {}) {
    ::testing::internal::CaptureStdout();
    std::string error;
    try {
      fServer->ExportDB(fExportDir, classes);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    return {::testing::internal::GetCapturedStdout(), error};
  }
  std::string TableList(const std::string& folder) { return ReadFile(folder + "/table.list"); }

  std::string fInstance;
  std::string fPackage;
  std::string fExportDir;
  std::unique_ptr<TKzServer> fServer;
};

TEST_F(ExportOnFirebirdTest, AFullExportWritesTheScriptsTheSystemTablesAndEveryExportableClass) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  // An earlier package in the folder: its files do not survive the export.
  fs::create_directories(fExportDir);
  WriteFile(fExportDir + "/OLD.xml", "old");
  const TExportResult run = Export();
  ASSERT_EQ(run.Error, "");

  EXPECT_EQ(run.Output.find("Exporting database to " + fExportDir + "/...\n"), 0u) << run.Output;
  for (const char* line : {"Exporting SYS$STORAGE...\n", "Exporting SYS$CERT...\n", "Exporting DOC...\n"})
    EXPECT_NE(run.Output.find(line), std::string::npos) << line << run.Output;
  EXPECT_EQ(run.Output.find(" base class "), std::string::npos) << "a full export never walks the bases";

  const std::string folder = fExportDir + "/";
  EXPECT_EQ(ReadFile(folder + "firebird.sql"), "SET TERM ^ ;\n");
  EXPECT_EQ(ReadFile(folder + "mysql.sql"), "-- the MySQL script\n");
  EXPECT_FALSE(fs::exists(folder + "oracle.sql")) << "a script that is not shipped is no failure";
  EXPECT_FALSE(fs::exists(folder + "OLD.xml"));
  // Only the owner may enter the finished package, which also holds the storage passwords checked
  // below.
  EXPECT_EQ(fs::status(fExportDir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(Siblings(fExportDir), Lines{}) << "no staging folder stays";

  // The classes in dependency order (COUNTRY before PARTNR, every base
  // before its derived classes), the left-out ones missing.
  const std::string list = TableList(fExportDir);
  // The exact text pins the omissions as well as the order. SYS$GRANTEE, SYS$DATA, SYS$CLASS,
  // SYS$APP, CUSTOMX and LOG$X all have rows but are not listed.
  EXPECT_EQ(list,
            "SYS$STORAGE\nSYS$CLASS_STORAGE\nSYS$DEPENDENCY\nSYS$BINARIES\nSYS$ACL\nSYS$GRANTEE_RIGHTS\n"
            "SYS$GRANTEE_RELATION\nSYS$ICON\nSYS$VIEWER\nSYS$LOCAL\nSYS$OCR\nSYS$NOTF\nSYS$SCHEDULER\nSYS$CERT\n"
            "SYS$NODE\nCURRENCY\nHOLIDAY\nDEPART\nDOC\nDOC$V\nDOC$F\nDOC$A\nB\nCOUNTRY\nPARTNR\nD2\nNOTE\nNOTE$A\nD1\n"
            "D1X\n");
  std::set<std::string> written;
  for (const auto& entry : fs::directory_iterator(folder)) written.insert(entry.path().filename());
  // Derives the expected folder content from the list: each table has an .xml, and names without a
  // dollar sign also have a .def. DOC brings DOC.xml and DOC.def, DOC$V only DOC$V.xml.
  std::set<std::string> expected = {"firebird.sql", "mysql.sql", "table.list", "archive"};
  std::istringstream names(list);
  for (std::string name; std::getline(names, name);) {
    expected.insert(name + ".xml");
    if (!name.starts_with("SYS$") && name.find('$') == std::string::npos) expected.insert(name + ".def");
  }
  EXPECT_EQ(written, expected);

  EXPECT_EQ(Column(folder + "B.xml", "ID"), (Lines{"X1", "X2", "X3", "X4"}));
  EXPECT_EQ(Column(folder + "SYS$ACL.xml", "NAME"), (Lines{"SYS$ACL system", "SYS$ACL user"})) << "all rows";
  // A backup keeps the storage passwords.
  EXPECT_EQ(DecryptPassword(Column(folder + "SYS$STORAGE.xml", "DSPWD")[0]), "masterkey");
  EXPECT_EQ(ReadFile(folder + "archive/DOCS/0000/0001000000000001"), "docs/0000/0001000000000001") << run.Output;
  EXPECT_EQ(ReadTypeDate(folder, "DOCS").ID, std::optional<std::string>("0001"));
}

TEST_F(ExportOnFirebirdTest, AClassExportWritesTheNamedClassesAndTheirShareOfUnnamedBases) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  // A base that was not named gets just the rows of the derived classes exported. For D1 and D2,
  // D2 comes first and puts X3 into B, then D1 adds X1 and X2, so B is listed twice and its file
  // holds X3, X1, X2. When B is named itself it is written whole, once. D1X walks up through D1 to
  // B. Names match in any case, and an unknown one gives an empty list without an error.
  const struct {
    Lines classes;
    std::string list;
    std::map<std::string, Lines> ids;  // file -> IDs in it
  } cases[] = {
      {{"d1"}, "D1\nB\n", {{"D1", {"X1", "X2"}}, {"B", {"X1", "X2"}}}},
      {{"D1", "D2"}, "D2\nB\nD1\nB\n", {{"B", {"X3", "X1", "X2"}}, {"D2", {"X3"}}}},
      {{"D1", "B"}, "B\nD1\n", {{"B", {"X1", "X2", "X3", "X4"}}}},
      {{"D1X"}, "D1X\nD1\nB\n", {{"D1X", {"X2"}}, {"D1", {"X2"}}, {"B", {"X2"}}}},
      {{"sys$acl"}, "SYS$ACL\n", {{"SYS$ACL", {std::string(19, '0') + "0000000000001", "U000000000000000000000000000001"}}}},
      {{"NOPE"}, "", {}},
  };
  // All cases export into the same folder, so each run must replace the package of the one before;
  // a leftover B.xml would be caught by the checks below.
  for (const auto& c : cases) {
    const TExportResult run = Export(c.classes);
    ASSERT_EQ(run.Error, "") << c.list;
    EXPECT_EQ(TableList(fExportDir), c.list) << c.classes[0];
    for (const auto& [file, ids] : c.ids)
      EXPECT_EQ(Column(fExportDir + "/" + file + ".xml", "ID"), ids) << c.list << file;
    // The base file holds only the base's columns.
    if (fs::exists(fExportDir + "/B.xml")) {
      EXPECT_EQ(ReadRecordSet(fExportDir + "/B.xml")->GetFieldsCount(),
                Driver()->ExecuteSQL("select * from B", nullptr)->GetFieldsCount());
    }
    EXPECT_FALSE(fs::exists(fExportDir + "/firebird.sql")) << "a class export copies no scripts";
  }
  EXPECT_NE(Export({"D1X"}).Output.find("Exporting D1X base class D1...\nExporting D1X base class B...\n"),
            std::string::npos);
}

TEST_F(ExportOnFirebirdTest, AFailedExportLeavesTheFolderAsItWasAndRestoresOneLeftAside) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  ASSERT_EQ(Export().Error, "");
  const auto before = Snapshot(fExportDir);
  // Matches the temporary name under which SYS$ACL.xml is written. Several tables precede SYS$ACL
  // in a full export, so the failure strikes with the new package partly written.
  const auto failing = [](const std::string& temporaryPath, int64_t) {
    if (temporaryPath.find("/.SYS$ACL.xml.partial-") != std::string::npos) throw EServerError("the disk is full");
  };
  SetPackageWriteHook(failing);
  EXPECT_EQ(Export().Error, "the disk is full");
  EXPECT_EQ(Snapshot(fExportDir), before);
  EXPECT_EQ(Siblings(fExportDir), Lines{});

  // A run that died between moving the old package aside and renaming the
  // new one into place: the next run puts the old one back first.
  fs::rename(fExportDir, fExportDir + ".previous-0123456789abcdef");
  // Begins like a folder set aside by an export but lacks the sixteen hexadecimal digits, so
  // clean-up must leave it alone.
  WriteFile(PathOf("out/package.previous-mine"), "not an export's");
  // The hook is still installed and this run fails as well. The package found afterwards can
  // therefore only be the old one that was put back, not a new export.
  EXPECT_EQ(Export().Error, "the disk is full");
  SetPackageWriteHook(nullptr);
  EXPECT_EQ(Snapshot(fExportDir), before);
  EXPECT_EQ(Siblings(fExportDir), Lines{"package.previous-mine"}) << "only the export's own names are touched";
}

TEST_F(ExportOnFirebirdTest, AnExportFolderThatIsALinkOrAFileIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  fs::create_directories(PathOf("elsewhere"));
  fs::create_directories(PathOf("out"));
  fs::create_symlink(PathOf("elsewhere"), fExportDir);
  const TExportResult run = Export();
  EXPECT_NE(run.Error.find("is a symbolic link"), std::string::npos) << run.Error;
  // The link must not be followed: its target stays empty.
  EXPECT_TRUE(fs::is_empty(PathOf("elsewhere")));
  // Removes the link itself and not the folder it points to, which frees the name for a plain
  // file.
  fs::remove(fExportDir);
  WriteFile(fExportDir, "a file");
  EXPECT_NE(Export().Error.find("is no folder"), std::string::npos);
  EXPECT_EQ(ReadFile(fExportDir), "a file");
}

TEST_F(ExportOnFirebirdTest, TheSystemExportWritesOnlyTheSystemOwnedRowsAndFiles) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  // The system export writes into the installation's own dbinit folder. The old list has to be
  // replaced, while the update folder, which is no part of the export, has to survive.
  WriteFile(fPackage + "table.list", "OLD\n");
  fs::create_directories(fPackage + "update1.4");
  WriteFile(fPackage + "update1.4/firebird.sql", "kept");
  fServer->ExportSystemDBAndArchive();

  EXPECT_EQ(TableList(fPackage),
            "SYS$GRANTEE\nSYS$GRANTEE_RIGHTS\nSYS$GRANTEE_RELATION\nSYS$DATA\nSYS$DATA$V\nSYS$DATA$F\nSYS$CLASS\n"
            "SYS$DEPENDENCY\nSYS$CLASS_STORAGE\nSYS$BINARIES\nSYS$APP\nSYS$ACL\nSYS$ICON\nSYS$VIEWER\nSYS$LOCAL\n"
            "SYS$OCR\nSYS$NOTF\nSYS$SCHEDULER\nSYS$CERT\nCOUNTRY\nCURRENCY\nHOLIDAY\nDEPART\nPARTNR\n");
  const std::string system = std::string(19, '0') + "0000000000001";
  const struct {
    const char* table;
    const char* column;
    Lines values;
  } cases[] = {
      {"SYS$GRANTEE", "NAME", {"root"}},
      {"SYS$GRANTEE", "PWD", {""}},
      {"SYS$GRANTEE_RIGHTS", "NAME", {"right"}},
      {"SYS$GRANTEE_RELATION", "GRANTEE", {"0000000000000000000000000000000A"}},
      {"SYS$DATA", "ID", {system}},
      {"SYS$DATA$V", "VER", {system}},
      {"SYS$DATA$F", "ARCHID", {"0000000000000001"}},
      {"SYS$CLASS", "NAME", {"PARTNR", "COUNTRY"}},
      {"SYS$DEPENDENCY", "REF_CLASS_NAME", {"COUNTRY"}},
      {"SYS$CLASS_STORAGE", "NOTE", {"system", "DS"}},
      {"SYS$BINARIES", "NAME", {"binary"}},
      {"SYS$APP", "NAME", {"app 1", "app 3", "app 4", "app 5", "app 6", "app 7", "app 80", "app 9"}},
      {"SYS$CERT", "NAME", {"SYS$CERT system"}},
      {"PARTNR", "NAME", {"system"}},
      {"DEPART", "ID", {system}},
  };
  // Both sides are sorted, because which rows are taken is the point here and not their order.
  for (const auto& c : cases) {
    Lines values = Column(fPackage + c.table + ".xml", c.column);
    Lines want = c.values;
    std::sort(values.begin(), values.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(values, want) << c.table << "." << c.column;
  }
  EXPECT_EQ(ReadFile(fPackage + "update1.4/firebird.sql"), "kept") << "the package's other files stay";
  EXPECT_EQ(ReadFile(fPackage + "firebird.sql"), "SET TERM ^ ;\n");
  // The comparison covers the whole archive folder, so it also shows that no type.date is written
  // and that nothing of DOCS is taken.
  EXPECT_EQ(Snapshot(fPackage + "archive"),
            (std::map<std::string, std::string>{{"SYSTEM/0000/0000000000000001", "SYSTEM/0000/0000000000000001"},
                                                {"SYSTEM/0000/000000000000000A", "SYSTEM/0000/000000000000000A"}}));
  EXPECT_EQ(Siblings(Environment().ApplicationDir() + "dbinit"), Lines{});
}

TEST_F(ExportOnFirebirdTest, AFailedSystemExportLeavesTheInstallationsPackageAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  WriteFile(fPackage + "table.list", "OLD\n");
  const auto before = Snapshot(fPackage);
  // Fails the export while it copies archived files, so nothing written for the new package may
  // have reached the real folder by then.
  SetExportCopyHook([](const std::string&) { throw EServerError("the disk is full"); });
  EXPECT_THROW(fServer->ExportSystemDBAndArchive(), EServerError);
  SetExportCopyHook(nullptr);
  EXPECT_EQ(Snapshot(fPackage), before);
  EXPECT_EQ(Siblings(Environment().ApplicationDir() + "dbinit"), Lines{});

  // A system archive folder that is missing fails the listing.
  fs::remove_all(PathOf("archive/SYSTEM"));
  EXPECT_THROW(fServer->ExportSystemDBAndArchive(), std::exception);
  EXPECT_EQ(Snapshot(fPackage), before);
}

// An export killed in the middle of a table leaves the old package
// byte for byte, and the next run succeeds and removes the leftovers.
TEST_F(ExportOnFirebirdTest, AnExportKilledInTheMiddleOfATableLeavesTheOldPackage) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  ASSERT_EQ(Export().Error, "");
  fServer->ExportSystemDBAndArchive();
  // Makes the database differ from both packages just exported. The names counted after the
  // successful run then prove that a new package was written: three for the full export and two
  // for the system export, which skips the user's row.
  Insert("SYS$ACL", {std::string(19, '0') + "0000000000002", "added"});

  const struct {
    const char* mode;
    std::string folder;
  } cases[] = {{"export", fExportDir}, {"exportsys", Environment().ApplicationDir() + "dbinit"}};
  for (const auto& c : cases) {
    const auto before = Snapshot(c.folder);
    fServer.reset();  // the child opens the database alone
    const std::string root = testing::PrivateTestRoot();
    // The child receives the test root and the instance name, so it works on this test's
    // configuration and database.
    const int status = testing::RunChild({KZ_EXPORT_CHILD, root, fInstance, c.mode, c.folder, "SYS$ACL"});
    // SIGKILL cannot be caught, so no destructor or handler of the child ran. The folder is intact
    // only if the export itself kept away from it until the end.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.mode << " status " << status;
    EXPECT_EQ(Snapshot(c.folder), before) << c.mode;
    EXPECT_EQ(Siblings(c.folder).size(), 1u) << c.mode << ": the killed run's staging folder";

    // Starts the server again on the same database once the child is gone.
    WriteConfiguration("system.fdb");
    if (std::string_view(c.mode) == "export")
      ASSERT_EQ(Export().Error, "");
    else
      fServer->ExportSystemDBAndArchive();
    EXPECT_EQ(Siblings(c.folder), Lines{}) << c.mode;
    EXPECT_EQ(Column(c.folder + "/SYS$ACL.xml", "NAME").size(), std::string_view(c.mode) == "export" ? 3u : 2u);
  }
}

// A full export imported into an empty database gives the same rows.
TEST_F(ExportOnFirebirdTest, AFullExportImportedIntoAnEmptyDatabaseGivesTheSameRows) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  ASSERT_EQ(Export().Error, "");
  std::set<std::string> tables;
  // The set drops names that a list may hold twice, so each table is compared once.
  for (const std::string& name : ReadTableList(fExportDir)) tables.insert(name);
  std::map<std::string, Lines> source;
  // Must be read before the configuration changes, since Rows asks whichever server is current.
  for (const std::string& table : tables) source[table] = Rows(table);

  WriteConfiguration("copy.fdb");
  ::testing::internal::CaptureStdout();
  const bool imported = fServer->InitDB(fExportDir, true);
  const std::string output = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(imported) << output;
  for (const std::string& table : tables) {
    Lines rows = Rows(table);
    Lines want = source[table];
    // Each database keeps its own system storage row.
    if (table == "SYS$STORAGE") {
      // That row describes the storage of its own database, system.fdb in one and copy.fdb in the
      // other, so it is removed from both sides before comparing.
      std::erase_if(rows, [](const std::string& row) { return row.starts_with("ID=" + std::string(32, '0')); });
      std::erase_if(want, [](const std::string& row) { return row.starts_with("ID=" + std::string(32, '0')); });
    }
    EXPECT_EQ(rows, want) << table;
  }
}

// The same package's archived files imported into a fresh archive, after
// its database: every file a "$F" row of a class names lands under its id,
// byte for byte, in the type the package's type.date describes; a second
// run copies them again and adds no type.
TEST_F(ExportOnFirebirdTest, AFullExportImportedIntoAFreshArchiveGivesTheSameFiles) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  ASSERT_EQ(Export().Error, "");
  const std::map<std::string, std::string> source = Snapshot(PathOf("archive"));
  // The archived files below a root, by archive id.
  const auto archived = [&](const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& [path, bytes] : Snapshot(root))
      if (IsArchiveID(fs::path(path).filename().string())) files[path] = bytes;
    return files;
  };

  WriteConfiguration("copy.fdb", "fresh/archive");
  ::testing::internal::CaptureStdout();
  // The archive is filled only if the database import succeeded, because && stops at the first
  // failure.
  const bool imported = fServer->InitDB(fExportDir, true) && fServer->InitArchive(fExportDir);
  const std::string output = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(imported) << output;
  EXPECT_NE(output.find("Initializing Archive...\n"), std::string::npos) << output;
  EXPECT_TRUE(output.ends_with("Initializing Archive Done.\n")) << output;
  // The file moves from docs to DOCS, because the new archive's folder takes the type's name and
  // not the source's path. The SYSTEM files are absent, since a full export copies just what the
  // $F rows of its classes name.
  const std::map<std::string, std::string> expected = {
      {"DOCS/0000/0001000000000001", source.at("docs/0000/0001000000000001")}};
  EXPECT_EQ(archived(PathOf("fresh/archive")), expected) << "DOC's one file, in the type DOCS of type.date";
  const TFileDriverFileSystemConfiguration configuration(PathOf("fresh/archive/meta"));
  ASSERT_NE(configuration.GetArchiveTypes()->GetByID("0001"), nullptr);
  EXPECT_EQ(configuration.GetArchiveTypes()->GetByID("0001")->GetName(), "DOCS");

  // The configuration above was read before the second run, so this is the count to hold against
  // the "meta" read anew from disk below.
  const int32_t types = configuration.GetArchiveTypes()->Count();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(fServer->InitArchive(fExportDir));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(archived(PathOf("fresh/archive")), expected);
  EXPECT_EQ(TFileDriverFileSystemConfiguration(PathOf("fresh/archive/meta")).GetArchiveTypes()->Count(), types);

  // A "$F" file that does not load fails the run.
  WriteFile(fExportDir + "/DOC$F.xml", "<broken");
  ::testing::internal::CaptureStdout();
  // Unlike a missing archived file, which an export merely reports, a damaged table makes the
  // import return false, with the closing line saying so.
  EXPECT_FALSE(fServer->InitArchive(fExportDir));
  EXPECT_TRUE(::testing::internal::GetCapturedStdout().ends_with("Initializing Archive Done (with errors).\n"));
}

}  // namespace
}  // namespace kz
