// The session's web retrieve on embedded Firebird: real sessions over the
// test server, the real document and security services, the app class
// SYS$APP below the document root SYS$DATA in the system storage, and a
// built-in archive in the test's folder. Apps, versions and file rows are
// planted row by row, so that each case holds exactly the rows it needs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Support/ErrorOf.h"
#include "../Support/ServiceOnFirebird.h"
#include "../Support/WebPackages.h"
#include "Common.Environment.h"
#include "Common.Utils.h"
#include "Server.Service.SecurityManagement.h"
#include "Server.Service.Storage.h"
#include "Server.Session.h"
#include "Server.WebCache.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::TPackageEntry;
using testing::TServiceTestServer;
using Result = TWebRetrieveResult;

// State of one case. Open must succeed first, because the planting helpers insert through fHarness
// and fMain and archive through fFiles. A case then plants an app, plants file rows for its
// versions, and calls Retrieve.
class TWebRetrieveTests {
 protected:
  // The IDs are 32 hex characters long, the form a version ID needs:
  // PlantedVersionIDRaisesAndCreatesNothing shows that "C000" and an ID starting with G raise.
  static constexpr const char* kApp = "A9900000000000000000000000000001";
  static constexpr const char* kCurrent = "C0000000000000000000000000000001";
  static constexpr const char* kWorking = "C0000000000000000000000000000002";
  static constexpr const char* kBob = "B0B00000000000000000000000000000";
  static constexpr int32_t kDocumentClass = 0x200;
  // The FLAG value that marks a row's content as a package. PlantFile's default of 0 leaves the
  // bit clear, so the row stands for a plain file.
  static constexpr int32_t kCompressed = 2;

  // The order matters: SYS$DATA is added before SYS$APP, which names it as its base, and both are
  // attached to the storage before the schema is written and rows go in. A failed ASSERT here
  // returns from Open only, leaving the members below it unset.
  void Open(TServiceTestServer::StorageFactory newStorage) {
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
    fMain = H().NewStorage("MAIN");
    // As many as the callers that retrieve at the same time in
    // ConcurrentRetrievesUnpackOnceAndSeeWholeFiles.
    fMain->GetDataStorage()->SetPoolSize(8);
    TClassDefinition root;
    TServiceTestServer::AddDocumentRootFields(root);
    const Ref<IDataClass> data = H().AddClass("SYS$DATA", root, kDocumentClass);
    TClassDefinition apps;
    TServiceTestServer::AddField(apps, "NAME");
    // The class is added from its text form, so its name and fields have to be set before ToString
    // is called.
    apps.SetName("SYS$APP");
    TStringStream text(apps.ToString());
    fApps = H().Classes().Add("00000000000000000000000000000012", "SYS$DATA", "SYS$APP", "Applications", kDocumentClass,
                              &text);
    for (const Ref<IDataClass>& dataClass : {data, fApps}) H().Attach(dataClass, fMain);
    New<TStorageService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()))
        ->DocumentSchema(fMain, "SYS$DATA")
        ->Write();
    H().CreateRights(fMain);
    H().Insert(fMain, "SYS$GRANTEE", {{"ID", Variant(kBob)}, {"NAME", Variant("bob")}});

    std::string pattern = (fs::temp_directory_path() / "kz-web-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards. If it fails, fFolder is still empty and Close removes no folder of that name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The slash is part of the value because the paths below are made by plain concatenation, as
    // in fFolder + "archive/".
    fFolder = pattern + "/";
    fFiles = TServiceTestServer::NewBuiltinArchive(fFolder + "archive/");
    TServiceTestServer::SetFileStorage(fMain, fFiles);
    fServer = Session("", "", false);
  }
  // Transactions end and the session references go before the harness closes. The checks for null
  // and empty let it run after an Open that stopped halfway.
  void Close() {
    for (const Ref<TServerSession>& session : fSessions) session->EndTransactions();
    fSessions.clear();
    fServer = nullptr;
    if (fHarness) fHarness->Close();
    fHarness.reset();
    if (!fFolder.empty()) fs::remove_all(fFolder);
    // The web cache lies outside fFolder and would outlive the case. Several cases expect that its
    // root does not exist, so a leftover from an earlier one would fail them.
    fs::remove_all(WebCacheRoot());
  }
  TServiceTestServer& H() { return *fHarness; }

  Ref<TServerSession> Session(const std::string& id, const std::string& name, bool secured = true) {
    // The number grows with the sessions already made: the one from Open gets 40, and bob's gets
    // 41.
    const Ref<TServerSession> session = New<TServerSession>(H().ServerRef(), 40 + int64_t(fSessions.size()));
    TServerSession::TGranteeFields fields;
    fields.ID = id;
    fields.Name = name;
    session->SetGranteeFields(fields);
    session->SetEnableSecurity(secured);
    // Kept so that Close can end the transactions of each session made here.
    fSessions.push_back(session);
    return session;
  }

  // The app's record with its current version, and its working version
  // when one is given; a version row for each.
  void PlantApp(const std::string& id, const std::string& name, const std::string& version,
                const std::string& working = {}) {
    std::vector<TParameterRec> row{{"ID", Variant(id)},       {"CLS", Variant("SYS$APP")}, {"STATUS", Variant(0)},
                                   {"VER", Variant(version)}, {"MAJOR", Variant(1)},       {"MINOR", Variant(0)}};
    // Without a working version the column is left out of the insert, instead of being written as
    // an empty string.
    if (!working.empty()) row.push_back({"WVER", Variant(working)});
    H().Insert(fMain, "SYS$DATA", row);
    // The name that a retrieve looks up is in the class's own table, while the version IDs are in
    // the root's row. The shared ID ties the two together.
    H().Insert(fMain, "SYS$APP", {{"ID", Variant(id)}, {"NAME", Variant(name)}});
    for (const std::string& ver : {version, working})
      if (!ver.empty())
        H().Insert(fMain, "SYS$DATA$V",
                   {{"ID", Variant(id)},
                    {"VER", Variant(ver)},
                    {"VERC", Variant(kBob)},
                    {"VERCD", Variant::FromDateTime(1.0)},
                    {"MAJOR", Variant(1)},
                    {"MINOR", Variant(0)}});
  }
  // Archives the content; the archive ID.
  std::string Archive(const std::string& content) {
    const std::string upload = fFolder + "upload";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before FileArchive reads it. Each call truncates and reuses the same upload file.
    std::ofstream(upload, std::ios::binary) << content;
    std::string archiveID;
    fFiles->FileArchive(upload, archiveID);
    return archiveID;
  }
  // A file row of the version with that content; the archive ID.
  std::string PlantFile(const std::string& version, const Variant& name, const std::string& content, int32_t flag = 0) {
    const std::string archiveID = Archive(content);
    H().Insert(fMain, "SYS$DATA$F",
               {{"ID", Variant(NewUnicodeGuid())},
                {"VER", Variant(version)},
                {"NAME", name},
                {"ARCHID", Variant(archiveID)},
                {"BUILD", Variant(1)},
                {"FLAG", Variant(flag)}});
    return archiveID;
  }
  // Builds the package in a temporary file and returns its bytes, removing the file again, so that
  // Archive can store a package like any other content.
  static std::string Package(const std::vector<TPackageEntry>& entries) {
    const std::string path = Environment().TemporaryFile(".zip");
    testing::WritePackage(path, entries);
    std::string bytes = ReadAll(path);
    fs::remove(path);
    return bytes;
  }
  // A null or an empty name makes the row the package of the whole version, which answers for
  // names that have no row of their own.
  std::string PlantPackage(const std::string& version, const Variant& name, const std::vector<TPackageEntry>& entries) {
    return PlantFile(version, name, Package(entries), kCompressed);
  }

  // The texts start as "stale" so that a case expecting an empty one proves that WebRetrieve
  // cleared it, and did not merely leave it alone.
  struct TAnswer {
    Result Got = Result::wrrNone;
    std::string AppID = "stale", Path = "stale", Error;
  };
  // Turns an exception into text in Error, which is empty when the call succeeds. After an
  // exception Got keeps wrrNone, while AppID and Path hold whatever was set before the throw; the
  // error cases rely on this to check the AppID.
  TAnswer Retrieve(const Ref<TServerSession>& session, const std::string& app, const std::string& file,
                   bool checkRights = false) {
    TAnswer answer;
    answer.Error = ErrorOf([&] {
      answer.Got =
          session->WebRetrieve(session->AcquireTransaction(), app, file, checkRights, answer.AppID, answer.Path);
    });
    return answer;
  }
  // A file that cannot be opened reads as an empty string, so comparing with the expected content
  // also fails for a missing file.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string ArchivedPath(const std::string& archiveID) {
    std::string path;
    fFiles->FileRetrieve(archiveID, path);
    return path;
  }

  std::unique_ptr<TServiceTestServer> fHarness;
  Ref<IStorage> fMain;
  Ref<IDataClass> fApps;
  Ref<IFileStorage> fFiles;
  Ref<TServerSession> fServer;  // security off
  std::vector<Ref<TServerSession>> fSessions;
  // Ends in a slash; empty until the folder has been created.
  std::string fFolder;
};

class WebRetrieveOnFirebirdTest : public testing::TServiceOnFirebirdTest<TWebRetrieveTests> {};

TEST_F(WebRetrieveOnFirebirdTest, UnknownAppAnswersNoneWithBothTextsEmpty) {
  // An app and a file that would match are planted, so the app name alone decides the answer.
  PlantApp(kApp, "shop", kCurrent);
  PlantFile(kCurrent, Variant("index.html"), "page");
  const TAnswer answer = Retrieve(fServer, "nothere", "index.html");
  EXPECT_EQ(answer.Error, "");
  EXPECT_EQ(answer.Got, Result::wrrNone);
  EXPECT_EQ(answer.AppID, "");
  EXPECT_EQ(answer.Path, "");
}

// Exact-name rows without the compression bit answer the archived file
// itself; nothing goes to the web cache.
TEST_F(WebRetrieveOnFirebirdTest, WorkingVersionFilesWinOverTheCurrentOnes) {
  // This app has no working version, so its current version has to supply the file.
  const std::string plain = "A9900000000000000000000000000002";
  PlantApp(kApp, "shop", kCurrent, kWorking);
  PlantFile(kCurrent, Variant("index.html"), "current");
  const std::string working = PlantFile(kWorking, Variant("index.html"), "working");
  PlantApp(plain, "plain", "C0000000000000000000000000000003");
  const std::string current = PlantFile("C0000000000000000000000000000003", Variant("index.html"), "plain's");

  TAnswer answer = Retrieve(fServer, "shop", "index.html");
  EXPECT_EQ(answer.Error, "");
  EXPECT_EQ(answer.Got, Result::wrrAppAndFileExist);
  EXPECT_EQ(answer.AppID, kApp);
  EXPECT_EQ(answer.Path, ArchivedPath(working));
  EXPECT_EQ(ReadAll(answer.Path), "working");
  answer = Retrieve(fServer, "plain", "index.html");
  EXPECT_EQ(answer.Path, ArchivedPath(current));
  EXPECT_EQ(answer.AppID, plain);

  // No row has this name and the version has no package, so the answer names the app but gives no
  // path.
  answer = Retrieve(fServer, "shop", "other.html");
  EXPECT_EQ(answer.Error, "");
  EXPECT_EQ(answer.Got, Result::wrrAppExists);
  EXPECT_EQ(answer.AppID, kApp);
  EXPECT_EQ(answer.Path, "");
  EXPECT_FALSE(fs::exists(WebCacheRoot()));
}

// The app's package row (a blank name) would match any of them.
TEST_F(WebRetrieveOnFirebirdTest, NamesThatLeaveTheAppAreRefused) {
  PlantApp(kApp, "shop", kCurrent);
  PlantPackage(kCurrent, Variant(""), {{"index.html", "page"}});
  // The explicit length of 16 keeps the text behind the NUL: 10 characters, the NUL and 5 more.
  // Without it the string would end at "index.html", a valid name. "a\..\b" is refused although it
  // resolves to b, inside the app.
  for (const std::string& name :
       {std::string(".."), std::string("../index.html"), std::string("/etc/passwd"), std::string("a\\..\\b"),
        std::string("sub/../../x"), std::string("index.html\0/../x", 16), std::string(kWebCacheMarker)}) {
    const TAnswer answer = Retrieve(fServer, "shop", name);
    EXPECT_EQ(answer.Error, "") << name;
    EXPECT_EQ(answer.Got, Result::wrrAppExists) << name;
    EXPECT_EQ(answer.AppID, kApp) << name;
    EXPECT_EQ(answer.Path, "") << name;
  }
  // The refusal comes before any unpacking, so not even the version's folder is created.
  EXPECT_FALSE(fs::exists(WebCacheRoot()));
}

TEST_F(WebRetrieveOnFirebirdTest, PackageAnswersTheRequestedFileInTheVersionFolder) {
  PlantApp(kApp, "shop", kCurrent);
  PlantPackage(kCurrent, Variant::Null(), {{"index.html", "<html>"}, {"sub/x.js", "script"}});
  // Earlier cases may have raised the counter, so only the difference is checked.
  const int64_t unpacked = WebPackagesUnpacked();
  const std::string folder = Environment().TemporaryDir() + "webcache/" + kCurrent + "/";

  // The request uses a backslash, and the answered path has a slash in its place.
  TAnswer answer = Retrieve(fServer, "shop", "sub\\x.js");
  EXPECT_EQ(answer.Error, "");
  EXPECT_EQ(answer.Got, Result::wrrAppAndFileExist);
  EXPECT_EQ(answer.AppID, kApp);
  EXPECT_EQ(answer.Path, folder + "sub/x.js");
  EXPECT_EQ(ReadAll(answer.Path), "script");
  answer = Retrieve(fServer, "shop", "index.html");
  EXPECT_EQ(ReadAll(answer.Path), "<html>");
  // A name the package lacks still gets its path; the caller finds nothing.
  answer = Retrieve(fServer, "shop", "sub/missing.js");
  EXPECT_EQ(answer.Got, Result::wrrAppAndFileExist);
  EXPECT_EQ(answer.Path, folder + "sub/missing.js");
  EXPECT_FALSE(fs::exists(answer.Path));
  // Three retrieves share one unpacking; the missing name does not set off another.
  EXPECT_EQ(WebPackagesUnpacked() - unpacked, 1);
}

// A working version edited in place keeps its ID and gets a new package.
TEST_F(WebRetrieveOnFirebirdTest, ChangedArchiveIDUnpacksAgain) {
  PlantApp(kApp, "shop", kCurrent, kWorking);
  // Only the first package holds old.js, so its absence later shows that the folder was replaced
  // and not just written over.
  PlantPackage(kWorking, Variant(""), {{"index.html", "one"}, {"old.js", "old"}});
  const int64_t unpacked = WebPackagesUnpacked();
  const std::string first = Retrieve(fServer, "shop", "index.html").Path;
  EXPECT_EQ(ReadAll(first), "one");

  const std::string edited = Archive(Package({{"index.html", "two"}}));
  // Changes the archive ID alone. The row keeps its version, so the folder name stays the same and
  // only the archive ID can reveal the new content.
  H().Root()
      ->AcquireTransaction()
      ->Query({fMain}, "SYS$DATA$F", "", false)
      ->Where("VER", TConditionOperator::coEqual, Variant(kWorking), {})
      ->Update(std::vector<TParameterRec>{{"ARCHID", Variant(edited)}});
  const TAnswer answer = Retrieve(fServer, "shop", "index.html");
  EXPECT_EQ(answer.Path, first);
  EXPECT_EQ(ReadAll(answer.Path), "two");
  EXPECT_FALSE(fs::exists(WebCacheDirectory(kWorking) + "old.js"));
  Retrieve(fServer, "shop", "index.html");
  // The first retrieve unpacks "one" and the first after the edit unpacks "two"; the last finds
  // the folder up to date.
  EXPECT_EQ(WebPackagesUnpacked() - unpacked, 2);
}

// Each version names a folder: a planted one never reaches the file system.
TEST_F(WebRetrieveOnFirebirdTest, PlantedVersionIDRaisesAndCreatesNothing) {
  const struct {
    const char* id;
    const char* name;
    const char* working;
  } cases[] = {
      {"E0000000000000000000000000000001", "climbs", "../../x"},
      {"E0000000000000000000000000000002", "dots", ".."},
      {"E0000000000000000000000000000003", "short", "C000"},
      {"E0000000000000000000000000000004", "nothex", "G0000000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    // The app's own ID serves as a well-formed current version, so only the working version can
    // cause the error.
    PlantApp(c.id, c.name, c.id, c.working);
    PlantPackage(c.working, Variant::Null(), {{"index.html", "page"}});
    const TAnswer answer = Retrieve(fServer, c.name, "index.html");
    EXPECT_EQ(answer.Error, std::string("App ") + c.name + " has an invalid version id");
    // The app is found before its version is checked, so its ID is answered in spite of the error.
    EXPECT_EQ(answer.AppID, c.id);
    EXPECT_EQ(answer.Path, "");
  }
  EXPECT_FALSE(fs::exists(WebCacheRoot()));
  EXPECT_FALSE(fs::exists(fs::path(WebCacheRoot()) / "../../x"));
}

TEST_F(WebRetrieveOnFirebirdTest, RightsAreCheckedOnlyWhenAsked) {
  PlantApp(kApp, "shop", kCurrent);
  PlantFile(kCurrent, Variant("index.html"), "page");
  const Ref<TServerSession> bob = Session(kBob, "bob");
  // bob has no grant yet, so this answer depends on checkRights being false.
  TAnswer answer = Retrieve(bob, "shop", "index.html", false);
  EXPECT_EQ(answer.Error, "");
  EXPECT_EQ(ReadAll(answer.Path), "page");

  answer = Retrieve(bob, "shop", "index.html", true);
  EXPECT_EQ(answer.Error, "You do not have 'Access' right granted on Applications");
  EXPECT_EQ(answer.AppID, kApp);
  EXPECT_EQ(answer.Path, "");

  // The grant covers the whole class, not just this app. The same session is asked again
  // afterwards, so the denial it has just received must not outlast the grant.
  New<TSecurityManagementService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()))
      ->RightsOnObjectGrant(H().Root()->AcquireTransaction(), fApps, std::string(EDataClass::WholeClass), kBob,
                            "bob:x");
  answer = Retrieve(bob, "shop", "index.html", true);
  EXPECT_EQ(answer.Error, "");
  EXPECT_EQ(ReadAll(answer.Path), "page");
}

// All callers wait for the one unpacking, and each finds the whole file.
TEST_F(WebRetrieveOnFirebirdTest, ConcurrentRetrievesUnpackOnceAndSeeWholeFiles) {
  // 8 << 20 is 8,388,608 bytes, enough to give the unpacking some length, so that a caller who did
  // not wait could meet a shorter file.
  const std::string large = testing::Noise(8 << 20);
  PlantApp(kApp, "shop", kCurrent);
  PlantPackage(kCurrent, Variant::Null(), {{"large.bin", large}, {"index.html", "page"}});
  const int64_t unpacked = WebPackagesUnpacked();

  constexpr int kCallers = 8;
  std::latch start(kCallers);
  std::vector<TAnswer> answers(kCallers);
  std::vector<bool> whole(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      // Holds each thread until all eight have arrived, so that the retrieves overlap.
      start.arrive_and_wait();
      answers[i] = Retrieve(fServer, "shop", "large.bin");
      whole[i] = ReadAll(answers[i].Path) == large;
    });
  for (std::thread& caller : callers) caller.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(answers[i].Error, "") << i;
    EXPECT_TRUE(whole[i]) << i;
  }
  EXPECT_EQ(WebPackagesUnpacked() - unpacked, 1);
}

TEST_F(WebRetrieveOnFirebirdTest, PackageAboveTheSizeCapIsRefused) {
  PlantApp(kApp, "shop", kCurrent);
  const std::string archiveID = PlantPackage(kCurrent, Variant::Null(), {{"index.html", testing::Noise(4000)}});
  // Far below the 4000 bytes of content. The error text repeats this number as the limit.
  H().Server().fConfiguration->fMaxWebPackageSize = 100;
  const TAnswer answer = Retrieve(fServer, "shop", "index.html");
  EXPECT_EQ(answer.Error, "App package " + archiveID + " is larger than 100 bytes");
  EXPECT_EQ(answer.AppID, kApp);
  // The size is checked before anything is written to the web cache.
  EXPECT_FALSE(fs::exists(WebCacheRoot()));
}

}  // namespace
}  // namespace kz
