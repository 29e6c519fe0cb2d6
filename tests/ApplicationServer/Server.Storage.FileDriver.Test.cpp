/*
 * Tests how file storages load their drivers, spread calls over them and report failures. The
 * fixture copies a test library into the drivers folder, adds an .ini when a test gives settings,
 * and builds a TFileStorage that names it; LoadDrivers creates the drivers, and archive calls then
 * run through them. Results are read back from the archive ids, whose D prefix tells which library
 * driver made them, from the call log inside the library and from the process log. Install must
 * run before KeepLoaded and Calls, since both use the path it stores.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../Support/TestFolder.h"
#include "../Support/LoadedLibrary.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Streams.h"
#include "Server.Storage.h"

namespace kz {
namespace {

namespace fs = std::filesystem;

// Installs the test driver builds in the drivers folder under names of its
// own, so that every test loads fresh files (the dynamic loader keeps a path
// loaded while anything holds it). Each driver stores its documents in the
// test folder.
class FileDriverTest : public testing_support::TTempFolderTest {
 protected:
  void SetUp() override {
    TTempFolderTest::SetUp();
    NewName();
    fs::create_directories(Dir());
  }

  // The counter is shared by the tests of the process and goes up before use, so names run fdrv1,
  // fdrv2 and so on. Tests that loop over cases call this again to get a file the loader has not
  // seen.
  void NewName() {
    static std::atomic<int> counter{0};
    fName = "fdrv" + std::to_string(++counter);
  }

  static std::string Dir() { return Environment().StorageDriverDir(); }

  // The settings file takes no prefix even when the library has one: prefix lib and name fdrv7
  // give libfdrv7.so and fdrv7.ini. Empty settings write no .ini.
  void Install(const char* library, const std::string& settings = {}, const std::string& prefix = {}) {
    fLibrary = Dir() + prefix + fName + ".so";
    fs::copy_file(library, fLibrary, fs::copy_options::overwrite_existing);
    if (!settings.empty()) WriteFile(Dir() + fName + ".ini", settings);
  }

  // Keeps the installed library loaded until the test ends, so that its
  // call log outlives the drivers.
  void KeepLoaded() { fKept.push_back(::dlopen(fLibrary.c_str(), RTLD_NOW)); }
  void TearDown() override {
    // dlopen returns null on failure and KeepLoaded stores that as it is, so the handles are
    // checked here.
    for (void* handle : fKept)
      if (handle) ::dlclose(handle);
    TTempFolderTest::TearDown();
  }

  static bool IsLoaded(const std::string& path) { return testing_support::IsLibraryLoaded(path); }

  // The calls the installed library logged since the last look.
  std::string Calls() const {
    // An unloaded library gets a text of its own, which tells it apart from a loaded one that
    // logged nothing and gives an empty string.
    return testing_support::LoadedLibraryText(fLibrary, "TestFileDriverCalls").value_or("(not loaded)");
  }

  Ref<TFileStorage> Storage(const std::string& driver, int32_t poolSize, const std::string& name = "DOCS") const {
    const Ref<TFileStorage> storage = New<TFileStorage>(nullptr);
    storage->SetName(name);
    storage->SetDriver(driver);
    storage->SetPoolSize(poolSize);
    // fDir ends with a separator, which is cut off here; a test that expects the host in a call
    // line has to cut it the same way.
    storage->SetHostName(fDir.substr(0, fDir.size() - 1));
    storage->SetUserName("clerk");
    storage->SetPassword("secret");
    return storage;
  }

  std::string NewFile(const std::string& content) {
    const std::string path = fDir + "in" + std::to_string(++fFiles);
    WriteFile(path, content);
    return path;
  }

  static std::string ProcessLog() {
    Log()->Save();
    std::ostringstream text;
    text << std::ifstream(Log()->FileName()).rdbuf();
    return text.str();
  }

  static std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes one character after a hit, so overlapping hits count too: aa occurs twice
    // in aaa.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  std::string fName;
  std::string fLibrary;
  std::vector<void*> fKept;
  int fFiles = 0;
};

// What EServerError carries, for comparing in one expectation.
struct TRaised {
  std::string Class, Method, Description;
  TErrorSeverity Severity{};
  bool operator==(const TRaised&) const = default;
};
// Exceptions of other types pass through and fail the calling test. When f returns normally, the
// marker in Class makes an expected error that did not come show up as a mismatch.
template <class F>
TRaised Raised(F&& f) {
  try {
    f();
  } catch (const EServerError& e) {
    return {e.Class_(), e.Method(), e.Description(), e.Severity()};
  }
  return {"(nothing raised)", "", "", {}};
}
template <class F>
std::string Message(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

TEST_F(FileDriverTest, BuiltInNamesSelectOneBuiltInArchive) {
  // Each built-in driver logs one line as it is made; that line counts them.
  Log();  // reads its level settings when first made
  const TLogLevels levels = TLog::LogLevel();
  TLog::SetLogLevel(TLogLevels{TLogLevel::llError, TLogLevel::llInfo});
  // Puts the levels back on every way out of the test, including the early return of a failed
  // ASSERT.
  struct TRestore {
    TLogLevels levels;
    ~TRestore() { TLog::SetLogLevel(levels); }
  } restore{levels};
  int round = 0;
  for (const char* driver : {"builtin", "BuiltIn", ""}) {
    const std::string name = "BUILT" + std::to_string(++round);
    const Ref<TFileStorage> storage = Storage(driver, 5, name);
    storage->LoadDrivers();
    ASSERT_TRUE(storage->Loaded()) << driver;
    // One line although the pool size is 5: the built-in driver pools by itself, so the storage
    // makes a single one.
    EXPECT_EQ(Occurrences(ProcessLog(), "Loading built-in file storage driver for " + name + ":"), 1u) << driver;

    // A second load rebuilds the one pooling driver.
    storage->LoadDrivers();
    EXPECT_EQ(Occurrences(ProcessLog(), "Loading built-in file storage driver for " + name + ":"), 2u) << driver;

    std::string id, path;
    storage->FileArchive(NewFile(driver), id);
    storage->FileRetrieve(id, path);
    // The document lies in a subfolder named by characters 4 to 7 of its id, counted from zero: an
    // id starting with ABCDEFGH goes to EFGH.
    EXPECT_EQ(path, fDir + name + "/" + id.substr(4, 4) + "/" + id) << driver;
    EXPECT_EQ(ReadFile(path), driver);
  }
}

TEST_F(FileDriverTest, NonPoolingLibraryFillsThePoolAndRotates) {
  // Flags=0 makes the library non-pooling, so the storage itself has to create a driver for each
  // of the 3 places.
  Install(KZ_TEST_FILE_DRIVER_FULL, "Flags=0\n");
  {
    const Ref<TFileStorage> storage = Storage(fName, 3);
    storage->LoadDrivers();
    const std::string host = fDir.substr(0, fDir.size() - 1);
    const std::string created = " storage=DOCS host=" + host + " user=clerk password=secret pool=3 config=" + Dir() +
                                fName + ".ini info=0/0/none zeroed=1\n";
    EXPECT_EQ(Calls(), "CreateDriver 1 name=DOCS" + created + "CreateDriver 2 name=DOCS" + created +
                           "CreateDriver 3 name=DOCS" + created);

    std::vector<std::string> servedBy;
    for (int i = 0; i < 4; ++i) {
      std::string id;
      storage->FileArchive(NewFile("x"), id);
      servedBy.push_back(id.substr(0, id.find('-')));
    }
    // The rotation starts at the second driver, so four calls over three drivers go to 2, 3, 1 and
    // 2 again.
    EXPECT_EQ(servedBy, (std::vector<std::string>{"D2", "D3", "D1", "D2"}));

    // Reading the log empties it. This drops the archive calls, so that the next look shows what
    // the reload alone did.
    Calls();
    storage->LoadDrivers();  // the pool is full: nothing is added
    EXPECT_EQ(Calls(), "");
  }
  EXPECT_EQ(Calls(), "(not loaded)");  // each driver freed, then the library unloaded
}

TEST_F(FileDriverTest, NonPoolingLibraryWithoutAPoolSizeServesEveryCallFromItsOneDriver) {
  Install(KZ_TEST_FILE_DRIVER_FULL, "Flags=0\n");
  // Both rounds expect D1 from the same file: releasing the storage at the end of a round unloads
  // the library, and its driver numbers start over with the next load.
  for (const int32_t poolSize : {0, -2}) {
    const Ref<TFileStorage> storage = Storage(fName, poolSize);
    storage->LoadDrivers();
    for (int i = 0; i < 3; ++i) {
      std::string id;
      storage->FileArchive(NewFile("x"), id);
      EXPECT_EQ(id.substr(0, 3), "D1-") << poolSize;
    }
  }
}

TEST_F(FileDriverTest, CallsDuringAReloadFindTheOldDriverTheNewOneOrNone) {
  const Ref<TFileStorage> storage = Storage("builtin", 1);
  storage->LoadDrivers();
  std::string id;
  storage->FileArchive(NewFile("kept"), id);
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, refused{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      // Being served and being refused with EServerError are both accepted. An exception of
      // another type would leave the thread function and end the whole program.
      while (!done) {
        std::string path;
        try {
          storage->FileRetrieve(id, path);
          ++served;
        } catch (const EServerError&) {
          ++refused;  // between the release of the old driver and the new one
        }
      }
    });
  // At least 20 reloads, and on until the readers have called in a few
  // times (a busy machine may start them late); bounded.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 20 || (served + refused < 10 && std::chrono::steady_clock::now() < end); ++i)
    storage->LoadDrivers();
  // The readers use locals of this test by reference, so they must be stopped and joined before
  // the checks and before the test returns.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(storage->Loaded());
  EXPECT_GT(served + refused, 0);
  std::string path;
  storage->FileRetrieve(id, path);
  EXPECT_EQ(ReadFile(path), "kept");
}

TEST_F(FileDriverTest, PoolingLibraryIsOneDriverRebuiltByEveryLoad) {
  Install(KZ_TEST_FILE_DRIVER_FULL, "Flags=1\n");
  // A reload frees the single driver before it makes the next one. Without this extra handle the
  // library could be unloaded in between, losing its log and its driver numbers.
  KeepLoaded();
  const Ref<TFileStorage> storage = Storage(fName, 3);
  storage->LoadDrivers();
  std::string calls = Calls();
  EXPECT_EQ(Occurrences(calls, "CreateDriver"), 1u) << calls;
  storage->LoadDrivers();
  calls = Calls();
  EXPECT_EQ(calls.substr(0, calls.find(" name=")), "FreeDriver 1\nCreateDriver 2");
  for (int i = 0; i < 3; ++i) {
    std::string id;
    storage->FileArchive(NewFile("x"), id);
    EXPECT_EQ(id.substr(0, 3), "D2-");
  }
}

TEST_F(FileDriverTest, InvalidDriverIsLoggedAndEndsTheLoading) {
  const struct {
    const char* invalidFrom;
    bool loaded;
    std::vector<bool> callsServed;  // three calls in rotation over a pool of 3
  } cases[] = {
      {"2", true, {false, false, true}},
      {"1", false, {false, false, false}},
  };
  for (const auto& c : cases) {
    NewName();
    Install(KZ_TEST_FILE_DRIVER_FULL, std::string("Flags=0\nInvalidFrom=") + c.invalidFrom + "\n");
    // With InvalidFrom=1 the single driver created is freed again, which would otherwise unload
    // the library and take its log along.
    KeepLoaded();
    const std::string name = "INV" + fName;
    const Ref<TFileStorage> storage = Storage(fName, 3, name);
    storage->LoadDrivers();
    EXPECT_EQ(storage->Loaded(), c.loaded) << c.invalidFrom;
    const std::string log = ProcessLog();
    const std::size_t error = log.find("ERROR: Failed loading driver for " + name + "\n");
    ASSERT_NE(error, std::string::npos) << log;
    EXPECT_EQ(log.find(std::string("DESCRIPTION: driver ") + c.invalidFrom + " refused\n", error),
              log.find("DESCRIPTION: ", error))
        << log;
    const std::string calls = Calls();
    // Creation stops at the refused driver: InvalidFrom=2 gives two CreateDriver calls and no
    // third, although the pool has 3 places.
    EXPECT_EQ(Occurrences(calls, "CreateDriver"), std::stoul(c.invalidFrom)) << calls;
    EXPECT_NE(calls.find(std::string("FreeDriver ") + c.invalidFrom), std::string::npos) << calls;

    // Empty places still take their turn. With just driver 1 loaded, the calls meet places 2, 3
    // and 1, so the third one succeeds.
    for (const bool served : c.callsServed) {
      std::string id;
      const TRaised raised = Raised([&] { storage->FileArchive(NewFile("x"), id); });
      const TRaised noDriver{"TFileStorage", "FileStorage.FileArchive",
                             "File storage " + name + " has no file driver loaded.", TErrorSeverity::esError};
      const TRaised none{"(nothing raised)", "", "", {}};
      EXPECT_EQ(raised, served ? none : noDriver);
    }
  }
}

TEST_F(FileDriverTest, IncompleteOrMissingLibraryIsRefused) {
  const struct {
    const char* library;  // nullptr: no file at all
    const char* missing;
  } cases[] = {{KZ_TEST_FILE_DRIVER_NO_FILEDELETE, "FileDelete"}, {nullptr, "CreateDriver"}};
  for (const auto& c : cases) {
    NewName();
    // With no file installed, loading ends in the same kind of error as for a library that lacks a
    // function, here naming CreateDriver.
    if (c.library) Install(c.library);
    const Ref<TFileStorage> storage = Storage(fName, 1);
    EXPECT_EQ(Raised([&] { storage->LoadDrivers(); }),
              (TRaised{"TFileDriver", "FileStorage.LoadDriver",
                       std::string("File storage driver is missing ") + c.missing + " method!",
                       TErrorSeverity::esCritical}));
    EXPECT_FALSE(storage->Loaded());
    EXPECT_FALSE(IsLoaded(Dir() + fName + ".so")) << c.missing;
  }
}

TEST_F(FileDriverTest, NamesThatLeaveTheDriversFolderAreRefusedBeforeLoading) {
  // A library one folder up, where "../<name>" would find it.
  const std::string outside = fs::path(Dir()).parent_path().parent_path().string() + "/" + fName + ".so";
  fs::copy_file(KZ_TEST_FILE_DRIVER_FULL, outside, fs::copy_options::overwrite_existing);
  // The length argument keeps the zero character inside the third name; read as a C string, that
  // name would end early and look plain. The fourth has no separator and is refused for its
  // leading dots.
  const std::string names[] = {"../" + fName, "sub/" + fName, fName + std::string("\0x", 2), ".." + fName};
  for (const std::string& name : names) {
    const TRaised raised = Raised([&] { New<TFileDriver>(name, "DOCS", fDir, "", "", 1, ""); });
    EXPECT_EQ(raised.Description.rfind("File storage driver name is not a plain file name: ", 0), 0u)
        << raised.Description;
    EXPECT_EQ(raised.Severity, TErrorSeverity::esCritical);
  }
  EXPECT_FALSE(IsLoaded(outside));
  fs::remove(outside);
}

TEST_F(FileDriverTest, LibraryIsLookedForPlainFirstThenWithLibPrefix) {
  const struct {
    bool plain, prefixed;
    const char* loaded;
  } cases[] = {{false, true, "lib"}, {true, true, ""}};
  for (const auto& c : cases) {
    NewName();
    if (c.plain) Install(KZ_TEST_FILE_DRIVER_FULL);
    if (c.prefixed) Install(KZ_TEST_FILE_DRIVER_FULL, {}, "lib");
    const Ref<TFileDriver> driver = New<TFileDriver>(fName, "DOCS", fDir, "", "", 1, "");
    EXPECT_TRUE(driver->Valid());
    EXPECT_TRUE(IsLoaded(Dir() + c.loaded + fName + ".so")) << c.loaded;
    // With both files present the prefixed one must stay unloaded, so this holds in the first
    // round and not in the second.
    EXPECT_EQ(IsLoaded(Dir() + "lib" + fName + ".so"), std::string(c.loaded) == "lib");
  }
}

TEST_F(FileDriverTest, LibraryCallsAndTheirFailures) {
  Install(KZ_TEST_FILE_DRIVER_FULL, "Flags=1\n");
  const Ref<TFileStorage> storage = Storage(fName, 1);
  storage->LoadDrivers();
  std::string id;
  storage->FileArchive(NewFile("stored"), id);
  EXPECT_EQ(id.substr(0, 3), "D1-");

  // An empty path asks where the document lies and is filled in by the call. A path set beforehand
  // names the place for a copy, and a file already there is an error.
  std::string path;
  storage->FileRetrieve(id, path);
  EXPECT_EQ(path, fDir + id);
  std::string copy = PathOf("copy");
  storage->FileRetrieve(id, copy);
  EXPECT_EQ(ReadFile(copy), "stored");
  std::string taken = PathOf("copy");
  EXPECT_THROW(storage->FileRetrieve(id, taken), EInOutError);
  std::string target = PathOf("other");
  EXPECT_EQ(Message([&] { storage->FileRetrieve("D9-9", target); }), "Document with archive id D9-9 does not exist");
  EXPECT_FALSE(fs::exists(target));

  storage->FileDelete(id);
  EXPECT_FALSE(fs::exists(fDir + id));

  // The calls run in the loop below, after the document was deleted, and see path and id by
  // reference. That is why deleting the same id again fails.
  const struct {
    std::function<void()> call;
    const char* message;
  } failures[] = {
      {[&] { storage->FileRetrieve("missing", path); }, "File Storage Archive error: no such document"},
      {[&] { storage->FileDelete(id); }, "File Storage Archive error: cannot delete "},
  };
  for (const auto& f : failures) EXPECT_EQ(Message(f.call).rfind(f.message, 0), 0u) << f.message;
}

TEST_F(FileDriverTest, LibraryTextsFillingTheirBuffersAndArchiveFailures) {
  const struct {
    const char* settings;
    const char* message;  // empty: archived with a 64-unit id
  } cases[] = {{"Flags=1\nLongIDs=1\n", ""}, {"Flags=1\nArchiveError=disk full\n", "File Storage Archive error: disk full"}};
  for (const auto& c : cases) {
    NewName();
    Install(KZ_TEST_FILE_DRIVER_FULL, c.settings);
    const Ref<TFileStorage> storage = Storage(fName, 1);
    storage->LoadDrivers();
    std::string id;
    if (*c.message) {
      EXPECT_EQ(Message([&] { storage->FileArchive(NewFile("x"), id); }), c.message);
      EXPECT_EQ(id, "");
    } else {
      storage->FileArchive(NewFile("x"), id);
      // The long id must come back whole, neither cut nor with anything added after its 64
      // characters.
      EXPECT_EQ(id.size(), 64u);
      EXPECT_EQ(id.substr(0, 3), "D1-");
    }
  }
}

}  // namespace
}  // namespace kz
