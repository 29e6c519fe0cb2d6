/*
 * Runs TDataDriver against scripted driver libraries and checks how it finds, loads, uses and
 * unloads them. A test installs one of the scripted builds under a fresh name, constructs the
 * driver with an ini text that scripts its answers, and then looks at the exception raised, at
 * whether the loader still holds the file, or at the calls the library recorded. The file has to
 * be installed before the driver is made, because construction loads it. Loading failures are
 * expected as critical errors, while a driver that loads but cannot work is still constructed and
 * raises a plain error at its first use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../Support/LoadedLibrary.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Server.Storage.DataDriver.h"

namespace kz {
namespace {

namespace fs = std::filesystem;

// Copies the scripted driver builds into the drivers folder under names of
// its own, so that every test loads fresh files (the dynamic loader keeps a
// path loaded while anything holds it).
class DataDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NewName();
    fs::create_directories(Dir());
  }

  void NewName() {
    // The counter is shared by all tests of the process, so the first name is drv1. A test can
    // call this again midway to get a file that no earlier round has loaded.
    static std::atomic<int> counter{0};
    fName = "drv" + std::to_string(++counter);
  }

  // Callers append a file name directly, so this path has to end with a separator.
  static std::string Dir() { return Environment().StorageDriverDir(); }

  // Installs `library` as <dir><fileName>.
  static void Install(const char* library, const std::string& fileName) {
    // Numbering restarts with each process, so a file of the same name may be left from an earlier
    // run; without overwrite_existing the copy would throw.
    fs::copy_file(library, Dir() + fileName, fs::copy_options::overwrite_existing);
  }

  static bool IsLoaded(const std::string& path) { return testing_support::IsLibraryLoaded(path); }

  // Passes the bare name, without folder or extension, and leaves it to the constructor to find
  // the file. The config text scripts the library's answers. The last argument is the callback for
  // released transactions, which is left out here.
  Ref<TDataDriver> Make(const std::string& config, const std::string& storage = "S1") const {
    return New<TDataDriver>(fName, storage, "db.example:3050", "SYSDBA", "secret", "UTF8", true, 2, config, nullptr);
  }

  std::string fName;
};

// What EServerError carries, for comparing in one expectation.
struct TRaised {
  std::string Class, Method, Description;
  TErrorSeverity Severity{};
};
// Turns the expected exception into a value, so that its parts can be compared after the call. If
// nothing is thrown, the failure is recorded without ending the test and an empty result comes
// back, so the comparisons that follow may fail too. Other exception types pass through to the
// test framework.
template <class F>
TRaised Raised(F&& f) {
  try {
    f();
  } catch (const EServerError& e) {
    return {e.Class_(), e.Method(), e.Description(), e.Severity()};
  }
  ADD_FAILURE() << "no EServerError";
  return {};
}

TEST_F(DataDriverTest, LoadsThePlainFileBeforeTheLibPrefixedOne) {
  // The third member is the file name prefix expected to win: "lib" when the prefixed file stands
  // alone, empty when both exist.
  const struct {
    bool plain, prefixed;
    const char* loaded;
  } cases[] = {{false, true, "lib"}, {true, true, ""}};
  for (const auto& c : cases) {
    NewName();
    if (c.plain) Install(KZ_SCRIPTED_DRIVER_FULL, fName + ".so");
    if (c.prefixed) Install(KZ_SCRIPTED_DRIVER_FULL, "lib" + fName + ".so");
    const Ref<TDataDriver> driver = Make("");
    EXPECT_TRUE(IsLoaded(Dir() + c.loaded + fName + ".so")) << c.loaded;
    // With both files present the prefixed one must stay unloaded, which shows that the search
    // stops at its first hit.
    EXPECT_EQ(IsLoaded(Dir() + "lib" + fName + ".so"), std::string(c.loaded) == "lib");
    EXPECT_TRUE(driver->Valid());
  }
}

TEST_F(DataDriverTest, MissingLibraryIsCritical) {
  const TRaised raised = Raised([&] { Make(""); });
  // The message carries the path without an extension, since no candidate file was found.
  EXPECT_EQ(raised.Description, "Failed to load data storage driver: " + Dir() + fName);
  EXPECT_EQ(raised.Class, "TDataDriver");
  EXPECT_EQ(raised.Method, "DataStorage.LoadDriver");
  EXPECT_EQ(raised.Severity, TErrorSeverity::esCritical);
}

TEST_F(DataDriverTest, NameThatLeavesTheDriversFolderIsRefusedBeforeLoading) {
  // A library one folder up that "../escape" would reach.
  Install(KZ_SCRIPTED_DRIVER_FULL, "../escape.so");
  // The names cover a parent folder, a subfolder, the parent itself, an embedded zero character
  // and an absolute path. The explicit length 8 keeps the zero and the "x" after it; built from
  // the bare literal, the string would end at "escape".
  const std::string names[] = {"../escape", "sub/escape", "..", std::string("escape\0x", 8), "/tmp/escape"};
  for (const auto& name : names) {
    const TRaised raised = Raised([&] { New<TDataDriver>(name, "S1", "", "", "", "", true, 1, "", nullptr); });
    EXPECT_EQ(raised.Severity, TErrorSeverity::esCritical) << name;
    // The wording tells a refused name from a file that was merely not found, which would also be
    // critical.
    EXPECT_NE(raised.Description.find("not a plain file name"), std::string::npos) << raised.Description;
  }
  EXPECT_FALSE(IsLoaded(Dir() + "../escape.so"));
}

TEST_F(DataDriverTest, RequiredExportsAreChecked) {
  Install(KZ_SCRIPTED_DRIVER_NO_GETSCHEMA, fName + ".so");
  const TRaised raised = Raised([&] { Make(""); });
  EXPECT_EQ(raised.Description, "Data storage driver is missing GetSchema method!");
  EXPECT_EQ(raised.Method, "DataStorage.LoadDriver");
  EXPECT_EQ(raised.Severity, TErrorSeverity::esCritical);
  // The export check comes after loading, so the failed constructor has to let go of the library
  // again.
  EXPECT_FALSE(IsLoaded(Dir() + fName + ".so"));
}

TEST_F(DataDriverTest, MissingOptionalExportsRaiseWhenCalled) {
  Install(KZ_SCRIPTED_DRIVER_NO_OPTIONAL, fName + ".so");
  const Ref<TDataDriver> driver = Make("");
  // An absent optional export is a null pointer in the table and does not stop construction; the
  // error comes when the function is needed.
  EXPECT_EQ(driver->Exports().DataDriverExecuteDDL, nullptr);
  const TRaised sequence = Raised([&] { driver->NextSequenceValue("SEQ"); });
  EXPECT_EQ(sequence.Description, "Data storage driver of storage S1 has no NextSequenceValue method!");
  EXPECT_EQ(sequence.Severity, TErrorSeverity::esError);
  // Transactions still work with this build, and the DDL call is what fails, in the transaction's
  // own words.
  const Ref<IDataDriverTransaction> transaction = driver->AcquireTransaction(nullptr);
  const TRaised ddl = Raised([&] { transaction->ExecuteDDL("create table T (ID integer)", nullptr); });
  EXPECT_EQ(ddl.Description, "Storage S1 does not support DDL");
  EXPECT_EQ(ddl.Method, "DataStorage.ExecuteDDL");
}

TEST_F(DataDriverTest, NextSequenceValueCallsTheDriver) {
  Install(KZ_SCRIPTED_DRIVER_FULL, fName + ".so");
  // The script sets the first value to 41, so two calls on the same sequence give 41 and then 42.
  const Ref<TDataDriver> driver = Make("[Sequence]\nStart=41\n");
  EXPECT_NE(driver->Exports().DataDriverExecuteDDL, nullptr);
  const Variant first = driver->NextSequenceValue("SEQ_A");
  EXPECT_EQ(first.VarType(), varInt64);
  EXPECT_EQ(first.AsInt64(), 41);
  EXPECT_EQ(driver->NextSequenceValue("SEQ_A").AsInt64(), 42);

  const std::optional<std::string> calls =
      testing_support::LoadedLibraryText(Dir() + fName + ".so", "ScriptedDriverCallLog");
  ASSERT_TRUE(calls.has_value());
  const std::string& log = *calls;
  // The three calls must appear directly after one another, so an extra driver call between them
  // would fail the search.
  EXPECT_NE(log.find("CreateDriver(S1)\nNextSequenceValue SEQ_A(S1)\nNextSequenceValue SEQ_A(S1)\n"), std::string::npos)
      << log;
}

TEST_F(DataDriverTest, FreeDriverRunsOncePerInstanceBeforeUnload) {
  Install(KZ_SCRIPTED_DRIVER_FULL, fName + ".so");
  // The library writes to a file here because its in-memory call log is gone once it is unloaded.
  const std::string logFile = Dir() + fName + ".log";
  const std::string config = "[Driver]\nLogFile=" + logFile + "\n";
  {
    Ref<TDataDriver> first = Make(config, "S1");
    Ref<TDataDriver> second = Make(config, "S2");
    // Both instances share one loaded file. Releasing the first frees S1 but must leave the
    // library in place for S2; the end of the block frees S2 and then unloads.
    first.Reset();
    EXPECT_TRUE(IsLoaded(Dir() + fName + ".so"));
  }
  EXPECT_FALSE(IsLoaded(Dir() + fName + ".so"));
  std::ifstream file(logFile);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "CreateDriver(S1)\nCreateDriver(S2)\nFreeDriver(S1)\nFreeDriver(S2)\nUnload\n");
}

TEST_F(DataDriverTest, ReportsTheDriverInfo) {
  Install(KZ_SCRIPTED_DRIVER_FULL, fName + ".so");
  // Flags 12 and 13 differ in the lowest bit, and with it in whether connections are pooled. The
  // 26-letter kind is expected back cut to its first 20 letters, while the 17 letters of
  // DirectoryServices fit.
  const struct {
    const char* script;
    const char* kind;
    bool pools, readsSchema;
  } cases[] = {
      {"[Driver]\nKind=Firebird\nFlags=12\n", "Firebird", false, true},
      {"[Driver]\nKind=ABCDEFGHIJKLMNOPQRSTUVWXYZ\nFlags=13\n", "ABCDEFGHIJKLMNOPQRST", true, true},
      {"[Driver]\nKind=DirectoryServices\nFlags=0\n", "DirectoryServices", false, false},
  };
  for (const auto& c : cases) {
    const Ref<TDataDriver> driver = Make(c.script);
    EXPECT_EQ(driver->Kind(), c.kind);
    EXPECT_EQ(driver->PoolConnections(), c.pools) << c.kind;
    EXPECT_EQ(driver->ReadSchema(), c.readsSchema) << c.kind;
    EXPECT_TRUE(driver->Valid());
    EXPECT_EQ(driver->Error(), "");
    EXPECT_NO_THROW(driver->CheckDriver());
    EXPECT_FALSE(driver->InTransaction());
  }
}

TEST_F(DataDriverTest, UnusableDriverIsCreatedAndFailsAtFirstUse) {
  Install(KZ_SCRIPTED_DRIVER_FULL, fName + ".so");
  const Ref<TDataDriver> driver = Make("[Driver]\nValid=0\nError=database is down\n");
  EXPECT_FALSE(driver->Valid());
  EXPECT_EQ(driver->Error(), "database is down");
  // The unary plus turns both lambdas into plain function pointers, giving the braced list the
  // single element type it needs.
  for (auto use : {+[](TDataDriver& d) { d.CheckDriver(); }, +[](TDataDriver& d) { d.NextSequenceValue("S"); }}) {
    const TRaised raised = Raised([&] { use(*driver); });
    EXPECT_EQ(raised.Description, "Driver for storage S1 is invalid. Error: database is down)");
    EXPECT_EQ(raised.Method, "DataDriver.CheckDriver");
    EXPECT_EQ(raised.Severity, TErrorSeverity::esError);
  }
}

TEST_F(DataDriverTest, UsableDriverWithANoticeHasItLoggedAtInformationLevel) {
  Install(KZ_SCRIPTED_DRIVER_FULL, fName + ".so");
  Log();  // reads its level settings when first made
  const TLogLevels saved = TLog::LogLevel();
  const struct {
    TLogLevels levels;
    bool logged;
  } cases[] = {{{TLogLevel::llError, TLogLevel::llInfo}, true}, {{TLogLevel::llError}, false}};
  int round = 0;
  for (const auto& c : cases) {
    TLog::SetLogLevel(c.levels);
    // Both rounds write to the same log, so the storage name differs per round, such as drv9-1 and
    // drv9-2; otherwise the second round could find the first one's notice.
    const std::string storage = fName + "-" + std::to_string(++round);
    const Ref<TDataDriver> driver = Make("[Driver]\nValid=1\nError=database file was created\n", storage);
    // The notice is written during construction, so the saved levels can be restored before
    // anything is checked.
    TLog::SetLogLevel(saved);
    EXPECT_TRUE(driver->Valid());
    EXPECT_NO_THROW(driver->CheckDriver());
    // Saving first brings pending lines into the file that is read next.
    Log()->Save();
    std::ostringstream logged;
    logged << std::ifstream(Log()->FileName()).rdbuf();
    const std::string text = logged.str();
    const std::string notice = "Data storage driver of storage " + storage + ": database file was created";
    EXPECT_EQ(text.find(notice) != std::string::npos, c.logged) << text;
    // A usable driver's notice must not be worded like the "Driver for storage" error of an
    // unusable one.
    EXPECT_EQ(text.find("for storage " + storage), std::string::npos) << text;
  }
}

TEST_F(DataDriverTest, ConnectionLostIsWhatTheDriverReportsAndFalseWithoutTheExport) {
  Install(KZ_SCRIPTED_DRIVER_NO_OPTIONAL, fName + ".so");
  EXPECT_FALSE(Make("")->ConnectionLost());

  NewName();
  Install(KZ_SCRIPTED_DRIVER_FULL, fName + ".so");
  const Ref<TDataDriver> driver = Make("[StatementLose]\nText=LOSE\nLosesConnection=1\n");
  const Ref<IDataDriverTransaction> transaction = driver->AcquireTransaction(nullptr);
  transaction->Start();
  transaction->ExecuteSQL("select 1", nullptr);
  EXPECT_FALSE(driver->ConnectionLost());
  // The earlier statement succeeds and leaves the flag false, so the change to true belongs to
  // this failure.
  const TRaised raised = Raised([&] { transaction->ExecuteSQL("LOSE", nullptr); });
  EXPECT_EQ(raised.Description, "Error executing SQL: LOSE\r\nconnection to the database lost");
  EXPECT_TRUE(driver->ConnectionLost());
}

TEST_F(DataDriverTest, CreateParametersStayValidForTheObjectsLife) {
  Install(KZ_SCRIPTED_DRIVER_FULL, fName + ".so");
  Ref<TDataDriver> driver;
  {
    std::string host = "host-that-goes-away:3050", user = "user-that-goes-away", config = "[Driver]\n";
    driver = New<TDataDriver>(fName, std::string("STORAGE"), host, user, "pw", "UTF8", false, 3, config, nullptr);
    // Overwriting the caller's strings, which then go out of scope, exposes any parameter that
    // still points into them instead of into the driver's own copy.
    host.assign(host.size(), 'x');
    user.assign(user.size(), 'x');
  }
  const TDriverCreateParameters& p = driver->CreateParameters();
  EXPECT_EQ(std::u16string_view(p.Name), u"STORAGE");
  EXPECT_EQ(std::u16string_view(p.Host), u"host-that-goes-away:3050");
  EXPECT_EQ(std::u16string_view(p.User), u"user-that-goes-away");
  EXPECT_EQ(std::u16string_view(p.Password), u"pw");
  EXPECT_EQ(std::u16string_view(p.Charset), u"UTF8");
  EXPECT_EQ(std::u16string_view(p.Config), u"[Driver]\n");
  // The unary plus promotes a narrow integer type, so a mismatch prints as a number and not as a
  // character.
  EXPECT_EQ(+p.PoolSize, 3);
  void* block = p.AllocMemory(64);
  ASSERT_NE(block, nullptr);
  // Looks at the last of the 64 bytes, index 63, to see that the block arrives zeroed to its end.
  EXPECT_EQ(static_cast<unsigned char*>(block)[63], 0);
  // Reallocation may move the block, so the returned pointer replaces the old one and is the one
  // to free.
  block = p.ReallocMemory(block, 128);
  p.FreeMemory(block);
}

}  // namespace
}  // namespace kz
