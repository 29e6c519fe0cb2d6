// The document service's add, edit, delete, finalize, reads, retrieval and
// packing, written once and run on every database: a fixture derives from
// its database's test base and TDocumentFileTests, as for
// TDocumentServiceTests, and expands KZ_DOCUMENT_FILE_TESTS(fixture). The
// storage MAIN keeps its contents in a built-in archive of a temporary type
// (so that removals show) in a folder of the test's own. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "Common.Environment.h"
#include "Common.FileTransfer.h"
#include "Common.Utils.h"
#include "DocumentServiceTests.h"
#include "FakeLog.h"
#include "LoadedLibrary.h"
#include "ProcessLog.h"
#include "Server.Storage.FileArchive.h"
#include "Server.Storage.h"

namespace kz::testing {

// Runs the document service against real archived files and compares three things after each step:
// the document, version and file rows, the set of contents in the archive, and the text of
// refusals. Open makes a private folder, writes the archive's configuration there and gives MAIN a
// file storage on it; a test may swap that for a driver library or take it away. Content goes in
// through transfer lists, and the archive IDs that the service puts into their items are what
// tests later look for with Contents and ArchiveOf. Close has to undo all this in the reverse
// order.
class TDocumentFileTests : public TDocumentServiceTests {
 protected:
  static constexpr const char* kOtherDocument = "D0C00000000000000000000000000003";
  // The file IDs differ in the last character, so rows sorted by ID come in the order A, B, C,
  // followed by the D and E that the edit test adds.
  static constexpr const char* kFileA = "F11E000000000000000000000000000A";
  static constexpr const char* kFileB = "F11E000000000000000000000000000B";
  static constexpr const char* kFileC = "F11E000000000000000000000000000C";

  // The base class builds the server and the storage first, because the file storage is set on
  // fMain at the end. A failed ASSERT here returns from Open alone, with fFolder still empty.
  void Open(TServiceTestServer::StorageFactory newStorage) {
    TDocumentServiceTests::Open(std::move(newStorage));
    // mkdtemp replaces the XXXXXX in place and creates the folder, so the pattern has to be a
    // writable string. Each test gets its own folder and cannot see another's contents.
    std::string pattern = (std::filesystem::temp_directory_path() / "kz-docs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fFolder = pattern + "/";
    fArchiveRoot = fFolder + "archive/";
    std::filesystem::create_directories(fArchiveRoot);
    // The configuration has to be saved before FileStorage loads the driver at the end of Open.
    // The type FILES matches the name that FileStorage gives its storage.
    TFileDriverFileSystemConfiguration configuration(fArchiveRoot + "meta");
    configuration.GetArchiveTypes()->Add("FILES")->SetTemporary(true);
    configuration.Save();
    // Passes the archive folder without its closing slash: a root of /tmp/x/archive/ is given as
    // /tmp/x/archive.
    SetFileStorage(fMain, FileStorage("builtin", fArchiveRoot.substr(0, fArchiveRoot.size() - 1)));
  }
  void Close() {
    // The server goes first, as it may still use the driver. The library handle is dropped next,
    // and the folder both worked in is removed last; it is skipped when Open did not get that far.
    TDocumentServiceTests::Close();
    if (fDriverLibrary) ::dlclose(fDriverLibrary);
    if (!fFolder.empty()) std::filesystem::remove_all(fFolder);
  }

  // LoadDrivers comes last, after the driver's name and host are set. The host is a folder here,
  // for the built-in archive as well as for the test library.
  static Ref<IFileStorage> FileStorage(const std::string& driver, const std::string& host) {
    const Ref<TFileStorage> files = New<TFileStorage>(nullptr);
    files->SetName("FILES");
    files->SetDriver(driver);
    files->SetPoolSize(1);
    files->SetHostName(host);
    files->LoadDrivers();
    return Ref<IFileStorage>(files.get());
  }
  static void SetFileStorage(const Ref<IStorage>& storage, const Ref<IFileStorage>& files) {
    // The cast is to a reference, so a storage that is not a TStorage throws std::bad_cast. Null
    // is a valid argument and leaves the storage without a file storage, as one test needs.
    dynamic_cast<TStorage&>(*storage).SetFileStorage(files);
  }
  // The file storage of MAIN becomes the test driver library, which copies
  // contents to a folder and really removes them on FileDelete.
  void UseTestDriver() {
    const std::string folder = Environment().StorageDriverDir();
    std::filesystem::create_directories(folder);
    // The process ID and the counter make the name unique, such as kzdocfiles4242_1 and then
    // kzdocfiles4242_2. Test processes that run side by side share the driver folder, and dlopen
    // would give back an already loaded library for a path it knows.
    static int installed = 0;
    const std::string name = "kzdocfiles" + std::to_string(::getpid()) + "_" + std::to_string(++installed);
    fDriverPath = folder + name + ".so";
    std::filesystem::copy_file(KZ_TEST_FILE_DRIVER_FULL, fDriverPath,
                               std::filesystem::copy_options::overwrite_existing);
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the driver is loaded. It has the library's name with another ending.
    std::ofstream(folder + name + ".ini") << "Flags=0\n";
    // Holds a handle of the test's own, so the library stays loaded until Close drops it, whatever
    // the file storage does.
    fDriverLibrary = ::dlopen(fDriverPath.c_str(), RTLD_NOW);
    fDriverHost = fFolder + "driver";
    std::filesystem::create_directories(fDriverHost);
    // Replaces the built-in archive on MAIN. From here on Contents looks into fDriverHost, since
    // that is no longer empty.
    SetFileStorage(fMain, FileStorage(name, fDriverHost));
  }

  // The contents archived now, by archive ID.
  std::set<std::string> Contents() const {
    std::set<std::string> ids;
    // The driver's folder is used once UseTestDriver has set it, and the folder of the archive
    // type FILES before that. The iterator throws if the folder does not exist, so an empty set
    // means an existing folder with no contents.
    const std::string root = fDriverHost.empty() ? fArchiveRoot + "FILES" : fDriverHost;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
      if (entry.is_regular_file() && entry.path().filename() != "working.data")
        ids.insert(entry.path().filename().string());
    return ids;
  }
  // A file that cannot be opened reads as an empty string, so a check for certain text also shows
  // that the file is there.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string Base64(const std::string& bytes) {
    return EncodeBase64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  static std::string Sha256(const std::string& bytes) {
    return HashDigestAsString(
        GetHashBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  }

  // An item whose content comes inline; claims a size and hash of its own.
  static TFileTransferItem* Inline(const Ref<IFileTransfer>& list, const std::string& fileID, const std::string& name,
                                   const std::string& content, const std::string& action = "insert") {
    // The list keeps the item, so the pointer may be used only while the caller holds the list.
    // The claimed size of 999 and the text CLAIMED are wrong for every content used, so a stored
    // claim would be seen at once.
    TFileTransferItem* item = list->AddFile(fileID, name, "CLAIMED", "", 0, 0, "", 999, 1, action, "",
                                            TDocumentFileFlags{}, "", "");
    item->SetData(Base64(content));
    return item;
  }
  static Ref<IFileTransfer> Transfer() { return Ref<IFileTransfer>(New<TFileTransfer>().get()); }

  // Takes the values by copy and adds a TOPIC, so the caller's vector stays as it was and each
  // document has at least one attribute.
  Ref<IParameters> Attributes(std::vector<TParameterRec> values = {}) {
    values.push_back({"TOPIC", Variant("t")});
    return ParametersFromArray(values);
  }
  // A checked-in LETTERS document with the files A and B, inline; the
  // archive IDs go to `archived`.
  void AddCheckedIn(const std::string& id, std::vector<std::string>* archived = nullptr) {
    // Every document made here has the same two file IDs with the same texts. Tests tell the
    // copies apart by archive ID, or by the version in the file row.
    const Ref<IFileTransfer> files = Transfer();
    Inline(files, kFileA, "a.txt", "content of A");
    Inline(files, kFileB, "b.txt", "content of B");
    Alice()->DocumentAdd(Transaction(), fLetters, id, Attributes(), files, true);
    // Moved into the archive, or removed after a driver copied it.
    for (int32_t i = 0; i < files->Count(); ++i)
      EXPECT_FALSE(std::filesystem::exists(files->Get(i)->GetFilePath())) << files->Get(i)->GetFilePath();
    // The IDs are appended in list order, so archived[0] is the content of A and archived[1] that
    // of B. Later tests count on these positions.
    if (archived)
      for (int32_t i = 0; i < files->Count(); ++i) archived->push_back(files->Get(i)->GetArchiveID());
  }
  // The archive ID of the row of `fileID` in `version`.
  std::string ArchiveOf(const std::string& version, const std::string& fileID) {
    // Builds on the format of Rows, where the columns come in the order asked for. The text after
    // the last equals sign is the archive ID, and a version without such a file gives an empty
    // string.
    for (const std::string& row : Rows("DOCS$F", {"VER", "ID", "ARCHID"}))
      if (row.starts_with("VER=" + version + " ID=" + fileID + " ARCHID="))
        return row.substr(row.rfind('=') + 1);
    return {};
  }

  // -------------------------------------------------------------------------

  void AddStoresInlineContentWithItsOwnHashAndSize() {
    const TLogLevelsScope levels({TLogLevel::llError, TLogLevel::llOperation});
    const Ref<FakeLog> log = New<FakeLog>();
    // This session has a log of its own, because the test ends by looking at the statement that
    // inserted the file rows. The transaction is taken from the same session for that reason.
    const Ref<FakeServerSession> alice = H().NewSession(kAlice, "alice", false, Ref<ILog>(log.get()));
    alice->fClock = [] { return kNow; };
    const Ref<IFileTransfer> files = Transfer();
    TFileTransferItem* hello = Inline(files, kFileA, "hello.txt", "hello");
    hello->SetFlags(TDocumentFileFlags{TDocumentFileFlag::ffCompressed, TDocumentFileFlag::ffSigned});
    // Empty content: Base64 of nothing but a line break.
    TFileTransferItem* empty = Inline(files, kFileB, "empty.txt", "");
    // A lone line break decodes to nothing and counts as a valid empty file. An item with neither
    // data nor a path is something else and is refused, as the next test shows.
    empty->SetData("\r\n");
    // A large payload that the request layer left in the temporary folder.
    const std::string payload = Environment().TemporaryFile();
    std::ofstream(payload) << "large payload";
    files->AddFile(kFileC, "large.bin", "CLAIMED", "", 0, 0, "", 1, 1, "", payload, TDocumentFileFlags{}, "", "");
    ServiceOf(alice)->DocumentAdd(alice->AcquireTransaction(), fLetters, kAddedCheckedOut, Attributes(), files, false);

    const std::string id = kAddedCheckedOut;
    // A document added as checked out has STATUS 1 and its own ID as both current and working
    // version, at 1.0. The record service's plain add, by contrast, starts at 1.1 with no working
    // version.
    EXPECT_EQ(Rows("DOCS", {"ID", "STATUS", "VER", "VERC", "VERD", "WVER", "WVERC", "WVERD", "MAJOR", "MINOR"}),
              Lines{"ID=" + id + " STATUS=1 VER=" + id + " VERC=" + kAlice + " VERD=" + Now() + " WVER=" + id +
                    " WVERC=" + kAlice + " WVERD=" + Now() + " MAJOR=1 MINOR=0"});
    EXPECT_EQ(Rows("DOCS$V", {"VER", "ID", "VERC", "VERCD", "VERD", "MAJOR", "MINOR", "CMNT"}),
              Lines{"VER=" + id + " ID=" + id + " VERC=" + kAlice + " VERCD=" + Now() + " VERD=" + Now() +
                    " MAJOR=1 MINOR=0 CMNT=<null>"});
    // Sizes and hashes come from the bytes and not from the claims: hello gives 5 and large
    // payload 13. The empty file is stored with size 0 and an empty hash.
    EXPECT_EQ(Rows("DOCS$F", {"ID", "VER", "NAME", "FSIZE", "FHASH", "FLAG"}),
              (Lines{std::string("ID=") + kFileA + " VER=" + id + " NAME=hello.txt FSIZE=5 FHASH=" + Sha256("hello") +
                         " FLAG=10",
                     std::string("ID=") + kFileB + " VER=" + id + " NAME=empty.txt FSIZE=0 FHASH= FLAG=0",
                     std::string("ID=") + kFileC + " VER=" + id + " NAME=large.bin FSIZE=13 FHASH=" +
                         Sha256("large payload") + " FLAG=0"}));
    EXPECT_EQ(Sha256("hello").size(), 64u);
    // The service also corrects the caller's item, so whoever passed the list sees the real hash
    // and size and not the claimed ones.
    EXPECT_EQ(hello->GetHash(), Sha256("hello"));
    EXPECT_EQ(hello->GetSize(), 5u);
    EXPECT_EQ(Contents(), (std::set<std::string>{hello->GetArchiveID(), empty->GetArchiveID(),
                                                 files->Get(2)->GetArchiveID()}));
    // The file in the temporary folder is used up by the add. A caller must not expect to find it
    // afterwards.
    EXPECT_FALSE(std::filesystem::exists(payload));
    EXPECT_FALSE(std::filesystem::exists(hello->GetFilePath())) << "moved into the archive";
    std::string path, ext;
    TDocumentFileFlags flags;
    // With an empty path the service chooses the place and returns it in path. Reading hello back
    // shows that a file stored with the flag ffCompressed comes out in its original form.
    Alice()->FileRetrieve(Transaction(), fLetters, nullptr, hello->GetArchiveID(), path, false, ext, false, flags);
    EXPECT_EQ(ReadAll(path), "hello");
    // The file row's columns, in their order.
    bool sawInsert = false;
    // Several lines of the log may name the table, so only those that also contain insert are
    // compared, spaces included. The flag makes sure that at least one was found, as an empty
    // search would pass.
    for (const std::string& line : log->Lines)
      if (line.find("DOCS$F") != std::string::npos && line.find("insert") != std::string::npos) {
        sawInsert = true;
        EXPECT_NE(line.find("( ID,  BUILD,  VER,  LINKC,  LINKD,  NAME,  ARCHID,  FSIZE,  FHASH,  SHASH,  SDAT,  "
                            "FLAG,  LWT )"),
                  std::string::npos)
            << line;
      }
    EXPECT_TRUE(sawInsert);

    // Checked in without files: the record alone.
    Alice()->DocumentAdd(Transaction(), fLetters, kOtherDocument, Attributes(), nullptr, true);
    // The second document has no version row: DOCS$V still holds one row, that of the first.
    // Without files and already checked in, nothing calls for one.
    EXPECT_EQ(Rows("DOCS$V", {"ID"}).size(), 1u);
    EXPECT_EQ(Rows("DOCS", {"ID", "STATUS"}).back(), std::string("ID=") + kOtherDocument + " STATUS=0");
  }

  void AddRefusesContentItCannotTakeAndStoresNothing() {
    const std::string outside = fFolder + "outside.txt";
    std::ofstream(outside) << "secret";
    const std::string temporary = Environment().TemporaryDir();
    // create_symlink fails if the path exists, so TemporaryFile has to return a name that is still
    // free.
    const std::string link = Environment().TemporaryFile();
    std::filesystem::create_symlink(outside, link);
    struct TCase {
      const char* what;
      std::string data, filePath;
    };
    // The three path cases need different checks: the first lies elsewhere, the second begins with
    // the temporary folder's own text but leaves it through two dots, and the third lies inside
    // and points out. Comparing the start of the path would accept the last two.
    const TCase cases[] = {
        {"invalid Base64", "no*base64", ""},
        {"no content", "", ""},
        {"a path outside the temporary folder", "", outside},
        {"a path leading out of the temporary folder", "", temporary + "../" + outside.substr(1)},
        {"a link in the temporary folder", "", link},
    };
    for (const TCase& c : cases) {
      const Ref<IFileTransfer> files = Transfer();
      // A good file comes first in each list, so it may already have been taken when the second is
      // refused. The empty archive below shows that it was not kept.
      Inline(files, kFileA, "good.txt", "good");
      TFileTransferItem* bad = files->AddFile(kFileB, "bad.txt", "", "", 0, 0, "", 6, 1, "insert", c.filePath,
                                              TDocumentFileFlags{}, "", "");
      bad->SetData(c.data);
      EXPECT_NE(Refusal([&] { Alice()->DocumentAdd(Transaction(), fLetters, kDocument, Attributes(), files, false); }),
                "")
          << c.what;
      // After a refusal there must be no row and no content. The outside file must still have its
      // text, because an accepted payload file would have been moved away.
      EXPECT_EQ(Snapshot("DOCS"), Lines{}) << c.what;
      EXPECT_EQ(Contents(), std::set<std::string>{}) << c.what;
      EXPECT_EQ(ReadAll(outside), "secret") << c.what;
    }
    // Removes the link itself and not the file it points to.
    std::filesystem::remove(link);
  }

  void EditChangesTheFilesOfTheWorkingVersion() {
    std::vector<std::string> archived;
    AddCheckedIn(kDocument, &archived);
    Alice()->DocumentCheckOut(Transaction(), fLetters, kDocument, kDocument, kWorking, "");
    // A row of the first version that links to the document.
    H().Insert(fMain, "DOCS$F",
               {{"ID", Variant(kFileC)}, {"VER", Variant(kDocument)}, {"LINKD", Variant(kDocument)},
                {"NAME", Variant("linked.txt")}, {"BUILD", Variant(1)}, {"ARCHID", Variant(archived[0])},
                {"FLAG", Variant(0)}});

    // The four items cover the ways to name a change. C is an update and lands in the linked row
    // of the first version inserted above, while D is a new file. The item for B, with the action
    // written Insert, leaves b.txt as it was.
    const Ref<IFileTransfer> files = Transfer();
    Inline(files, kFileC, "new.txt", "new C", "update");
    Inline(files, kFileB, "skipped.txt", "never", "Insert");
    Inline(files, "F11E000000000000000000000000000D", "d.txt", "content of D", "insert");
    // Content the document has archived before, named by its ID alone.
    files->AddFile("F11E000000000000000000000000000E", "again.txt", "", "", 0, 0, archived[1], 0, 1, "insert", "",
                   TDocumentFileFlags{}, "", "");
    // Bob's and a foreign version are refused before anything changes.
    const Lines before = Snapshot("DOCS");
    // Bob does not hold the check-out, and kDocument is a version but not the working one. The
    // snapshot has to be equal after both attempts.
    EXPECT_NE(Refusal([&] { Bob()->DocumentEdit(Transaction(), fLetters, kDocument, kWorking, nullptr, files, false); }),
              "");
    EXPECT_NE(
        Refusal([&] { Alice()->DocumentEdit(Transaction(), fLetters, kDocument, kDocument, nullptr, files, false); }),
        "");
    EXPECT_EQ(Snapshot("DOCS"), before);
    // The last argument checks the document in with the same call, so the file changes and the new
    // current version are made together.
    Alice()->DocumentEdit(Transaction(), fLetters, kDocument, kWorking, nullptr, files, true);
    const std::string w = kWorking, d = kDocument;
    // Four rows belong to the working version: the copies of A and B, the new D, and E with the
    // hash of B's text, which was found through the archive ID. The three others are those of the
    // first version, where C now has its new name and hash.
    EXPECT_EQ(Rows("DOCS$F", {"VER", "ID", "NAME", "FHASH"}),
              (Lines{"VER=" + w + " ID=" + kFileA + " NAME=a.txt FHASH=" + Sha256("content of A"),
                     "VER=" + w + " ID=" + kFileB + " NAME=b.txt FHASH=" + Sha256("content of B"),
                     "VER=" + w + " ID=F11E000000000000000000000000000D NAME=d.txt FHASH=" + Sha256("content of D"),
                     "VER=" + w + " ID=F11E000000000000000000000000000E NAME=again.txt FHASH=" +
                         Sha256("content of B"),
                     "VER=" + d + " ID=" + kFileA + " NAME=a.txt FHASH=" + Sha256("content of A"),
                     "VER=" + d + " ID=" + kFileB + " NAME=b.txt FHASH=" + Sha256("content of B"),
                     "VER=" + d + " ID=" + kFileC + " NAME=new.txt FHASH=" + Sha256("new C")}));
    // Checked in as 1.0 with an empty comment.
    EXPECT_EQ(Rows("DOCS", {"ID", "STATUS", "VER", "MAJOR", "MINOR"}).front(),
              "ID=" + d + " STATUS=0 VER=" + w + " MAJOR=1 MINOR=0");
    EXPECT_EQ(Rows("DOCS$V", {"VER", "CMNT", "MAJOR", "MINOR"}).front(), "VER=" + w + " CMNT= MAJOR=1 MINOR=0");

    // After a new check-out: content of another document is not this one's
    // to name.
    Alice()->DocumentCheckOut(Transaction(), fLetters, kDocument, kWorking, kSecondWorking, "");
    {
      const Ref<IFileTransfer> foreign = Transfer();
      std::vector<std::string> other;
      // The other document's archive ID exists, so a check for existence alone would let it pass.
      // The edit has to ask whether this document has a file row with it.
      AddCheckedIn(kOtherDocument, &other);
      foreign->AddFile(kFileC, "x", "", "", 0, 0, other[0], 0, 1, "insert", "", TDocumentFileFlags{}, "", "");
      EXPECT_NE(Refusal([&] {
                  Alice()->DocumentEdit(Transaction(), fLetters, kDocument, kSecondWorking, nullptr, foreign, false);
                }),
                "");
    }
  }

  void DeletedFilesLoseTheirContentOnlyWhenNothingRefersToIt() {
    std::vector<std::string> archived;
    AddCheckedIn(kDocument, &archived);
    Alice()->DocumentCheckOut(Transaction(), fLetters, kDocument, kDocument, kWorking, "");
    const Ref<IFileTransfer> added = Transfer();
    TFileTransferItem* own = Inline(added, kFileC, "c.txt", "only in the working version");
    Alice()->DocumentEdit(Transaction(), fLetters, kDocument, kWorking, nullptr, added, false);
    // Kept as a separate string, because the test needs the archive ID after the row that holds it
    // is gone.
    const std::string ownArchive = own->GetArchiveID();

    // A rolled-back edit deletes nothing.
    const auto deleting = [&](const char* fileID) {
      const Ref<IFileTransfer> files = Transfer();
      // The item's own archive ID is not what goes.
      files->AddFile(fileID, "", "", "", 0, 0, archived[1], 0, 1, "delete", "", TDocumentFileFlags{}, "", "");
      return files;
    };
    {
      // The transaction is started here, so the edit joins it and leaves the end to the caller. An
      // archive file cannot be rolled back, so its removal has to wait for the commit; after this
      // rollback both the row and the content are still there.
      const Ref<ITransaction> transaction = Transaction();
      transaction->Start();
      Alice()->DocumentEdit(transaction, fLetters, kDocument, kWorking, nullptr, deleting(kFileC), false);
      EXPECT_TRUE(Contents().contains(ownArchive)) << "not before the commit";
      transaction->Rollback();
    }
    EXPECT_TRUE(Contents().contains(ownArchive));
    EXPECT_EQ(ArchiveOf(kWorking, kFileC), ownArchive);

    // The base version still shares A's content; C's goes after the commit.
    Alice()->DocumentEdit(Transaction(), fLetters, kDocument, kWorking, nullptr, deleting(kFileA), false);
    Alice()->DocumentEdit(Transaction(), fLetters, kDocument, kWorking, nullptr, deleting(kFileC), false);
    EXPECT_EQ(ArchiveOf(kWorking, kFileA), "");
    EXPECT_EQ(ArchiveOf(kWorking, kFileC), "");
    // A's content stays although its row in the working version is gone, since the first version
    // still has a row with it. The content of C had no other row and was removed, and B's was
    // never meant.
    EXPECT_EQ(Contents(), (std::set<std::string>{archived[0], archived[1]}));
  }

  void ReadsGiveVersionsAndFilesInTheirOrder() {
    const Ref<IFileTransfer> files = Transfer();
    // README has the file ID B and Report.PDF the ID A, so a result sorted by ID would come the
    // wrong way round for the checks below.
    Inline(files, kFileB, "README", "read me");
    TFileTransferItem* report = Inline(files, kFileA, "Report.PDF", "%PDF");
    report->SetFlags(TDocumentFileFlags{TDocumentFileFlag::ffCompressed, TDocumentFileFlag::ffSigned});
    Alice()->DocumentAdd(Transaction(), fLetters, kDocument, Attributes(), files, true);
    Alice()->DocumentCheckOut(Transaction(), fLetters, kDocument, kDocument, kWorking, "");
    // The two versions differ in number and comment, 2.1 and second for the newer one, so the
    // reads below can show which row is which.
    Alice()->DocumentCheckIn(Transaction(), fLetters, kDocument, kWorking, 2, 1, "second");

    const Ref<IData> named = Alice()->FilesRead(Transaction(), fLetters, nullptr, kDocument);
    ASSERT_TRUE(named);
    ASSERT_EQ(named->GetRecordsCount(), 2);
    EXPECT_EQ(VarToStr(named->GetValueByName(0, "NAME")), "README");
    EXPECT_EQ(VarToStr(named->GetValueByName(1, "NAME")), "Report.PDF");
    // A version that does not exist gives a result without records, not a null one, so a caller
    // can ask for the count without a check.
    const Ref<IData> none = Alice()->FilesRead(Transaction(), fLetters, fMain, kUnknown);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->GetRecordsCount(), 0);

    // The check-out copied the file row, so file A has one row for each version. The newer,
    // kWorking with 2.1, comes before kDocument.
    const Ref<IData> versions = Alice()->FileVersionsRead(Transaction(), fLetters, nullptr, kFileA);
    ASSERT_TRUE(versions);
    ASSERT_EQ(versions->GetRecordsCount(), 2);
    EXPECT_EQ(VarToStr(versions->GetValueByName(0, "VER")), kWorking) << "newest first";
    EXPECT_EQ(VarToStr(versions->GetValueByName(0, "MAJOR")), "2");
    EXPECT_EQ(VarToStr(versions->GetValueByName(0, "MINOR")), "1");
    EXPECT_EQ(VarToStr(versions->GetValueByName(0, "VERC")), kAlice);
    EXPECT_EQ(VarToStr(versions->GetValueByName(1, "VER")), kDocument);
    const std::vector<Ref<IData>> documentVersions =
        Alice()->DocumentVersionsRead(Transaction(), fLetters, nullptr, kDocument);
    ASSERT_EQ(documentVersions.size(), 1u);
    ASSERT_EQ(documentVersions[0]->GetRecordsCount(), 2);
    EXPECT_EQ(VarToStr(documentVersions[0]->GetValueByName(0, "CMNT")), "second");

    struct TCase {
      std::string archiveID, path;
      const char* extension;
      TDocumentFileFlags flags;
    };
    const std::string copy = fFolder + "copy.pdf";
    for (const TCase& c : {TCase{report->GetArchiveID(), "", ".pdf",
                                 TDocumentFileFlags{TDocumentFileFlag::ffCompressed, TDocumentFileFlag::ffSigned}},
                           TCase{files->Get(0)->GetArchiveID(), copy, "", TDocumentFileFlags{}}}) {
      // Both outputs start with values that no case expects, so a call that left them alone would
      // fail. README has no ending and must set the text to empty, and Report.PDF gives .pdf in
      // small letters.
      std::string path = c.path, ext = "unset";
      TDocumentFileFlags flags{TDocumentFileFlag::ffFolder};
      Alice()->FileRetrieve(Transaction(), fLetters, nullptr, c.archiveID, path, true, ext, true, flags);
      EXPECT_EQ(ext, c.extension);
      EXPECT_EQ(flags, c.flags);
      // Without a target path the call returns the place inside the archive itself and makes no
      // copy. With a path it copies there and leaves path unchanged.
      if (c.path.empty())
        EXPECT_TRUE(path.starts_with(fArchiveRoot)) << path;
      else
        EXPECT_EQ(path, copy);
      EXPECT_EQ(ReadAll(path), c.path.empty() ? "%PDF" : "read me");
    }
    // The file copy.pdf exists since the loop above, and a retrieval must not write over it.
    std::string path = copy, ext;
    TDocumentFileFlags flags;
    EXPECT_NE(Refusal([&] {
                Alice()->FileRetrieve(Transaction(), fLetters, nullptr, files->Get(0)->GetArchiveID(), path, false,
                                      ext, false, flags);
              }),
              "")
        << "an existing target";
    path.clear();
    // The whole text is compared, so a change in the wording of the message fails here.
    EXPECT_EQ(Refusal([&] {
                Alice()->FileRetrieve(Transaction(), fLetters, nullptr, "0000000100000099", path, false, ext, false,
                                      flags);
              }),
              "esError Document with archive id 0000000100000099 does not exist");
  }

  void PackKeepsTheContentsOfTheCurrentVersion() {
    // The same steps run on the built-in archive and then on a driver library, as a pack must
    // treat the contents alike on both.
    for (const bool driver : {false, true}) {
      SCOPED_TRACE(driver ? "test driver" : "built-in archive");
      if (driver) {
        // The second round uses the same document IDs, so the rows of the first have to go. The
        // file and version rows are deleted before the documents.
        for (const char* table : {"DOCS$F", "DOCS$V", "LETTERS", "DOCS"})
          Transaction()->Query({fMain}, table, "", false)->Delete();
        UseTestDriver();
      }
      std::vector<std::string> archived;
      AddCheckedIn(kDocument, &archived);
      AddCheckedIn(kOtherDocument);
      // Makes three versions that all share the contents of A and B: the first, kWorking, and
      // kSecondWorking, which is current after the last check-in.
      Alice()->DocumentCheckOut(Transaction(), fLetters, kDocument, kDocument, kWorking, "");
      Alice()->DocumentCheckIn(Transaction(), fLetters, kDocument, kWorking, 1, 1, "");
      Alice()->DocumentCheckOut(Transaction(), fLetters, kDocument, kWorking, kSecondWorking, "");
      Alice()->DocumentCheckIn(Transaction(), fLetters, kDocument, kSecondWorking, 1, 2, "");
      // Taken after the check-ins and compared after the pack. Check-outs copy rows and not
      // contents, so two documents with two files each are all that the archive holds.
      const std::set<std::string> contents = Contents();
      const Lines other = Rows("DOCS$V", {"ID", "VER"});

      // One version that may not be packed refuses the whole list. The first version, named beside
      // it, must still be there for the next call.
      EXPECT_EQ(Refusal([&] {
                  Alice()->DocumentPack(Transaction(), fLetters, kDocument, {kDocument, kSecondWorking});
                }),
                std::string("esError Cannot pack the current or working version ") + kSecondWorking +
                    " of the document!");
      // The other document's versions are not this one's to pack.
      Alice()->DocumentPack(Transaction(), fLetters, kDocument, {kDocument, kWorking, kOtherDocument});
      // Of the first document only the current version is left. The other document's version was
      // in the list too and is passed over without an error.
      EXPECT_EQ(Rows("DOCS$V", {"ID", "VER"}),
                (Lines{std::string("ID=") + kDocument + " VER=" + kSecondWorking,
                       std::string("ID=") + kOtherDocument + " VER=" + kOtherDocument}));
      // Two versions remain, one for each document, with two files each, which gives 4.
      EXPECT_EQ(Rows("DOCS$F", {"VER"}).size(), 4u);
      EXPECT_EQ(Contents(), contents) << "the current version uses every content";
      EXPECT_EQ(ArchiveOf(kSecondWorking, kFileA), archived[0]);
      std::string path, ext;
      TDocumentFileFlags flags;
      // Fetches the content itself, as a row that still names an archive ID does not prove that
      // the file is readable.
      Alice()->FileRetrieve(Transaction(), fLetters, nullptr, archived[0], path, false, ext, false, flags);
      EXPECT_EQ(ReadAll(path), "content of A");
    }
  }

  void FinalizeAndDeleteReachEveryWorkingStorage() {
    const Ref<IStorage> second = H().NewStorage("SECOND");
    for (const Ref<IDataClass>& dataClass : {fDocs, fLetters}) H().Attach(dataClass, second);
    // Attaching the classes is not enough here: the version and file tables of DOCS are written to
    // the second storage by this schema, and the first add needs them.
    New<TStorageService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()))->DocumentSchema(second, "DOCS")->Write();
    // Puts the storage first, since the inherited Rows takes it last and nearly every check here
    // names one.
    const auto rows = [&](const Ref<IStorage>& storage, const std::string& table, const Lines& columns) {
      return Rows(table, columns, storage);
    };
    // Checked out without files: a version row in each storage.
    Alice()->DocumentAdd(Transaction(), fLetters, kDocument, Attributes(), nullptr, false);
    Alice()->DocumentAdd(Transaction(), fLetters, kOtherDocument, Attributes(), nullptr, true);
    // Each storage has one version row, that of the document that was checked out. The other was
    // checked in without files and has none.
    for (const Ref<IStorage>& storage : {fMain, second})
      EXPECT_EQ(rows(storage, "DOCS$V", {"ID"}), Lines{std::string("ID=") + kDocument}) << storage->GetName();

    // Another class's ID changes nothing.
    Alice()->DocumentFinalize(Transaction(), fMemos, kDocument, {});
    Alice()->DocumentDelete(Transaction(), fMemos, kDocument);
    for (const Ref<IStorage>& storage : {fMain, second})
      EXPECT_EQ(rows(storage, "DOCS$V", {"ID"}).size(), 1u) << storage->GetName();

    Alice()->DocumentFinalize(Transaction(), fLetters, kDocument, {});
    // The document was still checked out, and the finalize sets STATUS to 8 and MDAT to the time
    // on both storages all the same.
    for (const Ref<IStorage>& storage : {fMain, second})
      EXPECT_EQ(rows(storage, "DOCS", {"ID", "STATUS", "MDAT"}).front(),
                std::string("ID=") + kDocument + " STATUS=8 MDAT=" + Now())
          << storage->GetName();

    std::vector<std::string> archived;
    AddCheckedIn("D0C00000000000000000000000000004", &archived);
    // Taken after the second document's files are archived and before the deletes, so the last
    // check would notice a lost content.
    const std::set<std::string> contents = Contents();
    for (const char* id : {kDocument, "D0C00000000000000000000000000004"})
      Alice()->DocumentDelete(Transaction(), fLetters, id);
    for (const Ref<IStorage>& storage : {fMain, second}) {
      EXPECT_EQ(rows(storage, "DOCS", {"ID"}), Lines{std::string("ID=") + kOtherDocument}) << storage->GetName();
      EXPECT_EQ(rows(storage, "DOCS$V", {"ID"}), Lines{}) << storage->GetName();
    }
    // A deleted document leaves its contents in the archive, unlike a file deleted in an edit,
    // whose content goes when no other row refers to it.
    EXPECT_EQ(Contents(), contents) << "the contents stay archived";
  }

  void MissingFileStoragesAndStoragesAreNamed() {
    // Takes the file storage away from MAIN, so each call that needs contents has to fail with a
    // message that names the storage.
    SetFileStorage(fMain, nullptr);
    const Ref<IFileTransfer> files = Transfer();
    Inline(files, kFileA, "a.txt", "a");
    // Joins the method and the text of the error, so one comparison covers both. No error gives an
    // empty string, and an exception of another type is passed on and fails the test.
    const auto failure = [](auto&& run) {
      try {
        run();
      } catch (const EServerError& error) {
        return error.Method() + ": " + error.Description();
      }
      return std::string();
    };
    EXPECT_EQ(failure([&] { Alice()->DocumentAdd(Transaction(), fLetters, kDocument, Attributes(), files, true); }),
              "DocumentAdd LETTERS: Cannot archive files to the storage MAIN as it does not file storage defined!");
    // The document's row is written in the same transaction as the files, so it must not remain
    // when the archive is missing.
    EXPECT_EQ(Snapshot("DOCS"), Lines{}) << "the record is rolled back";

    AddDocument(fDocs, "LETTERS", kDocument);  // with two file rows
    // A check-out and a check-in work without a file storage, as they touch rows only. They make
    // kDocument an older version, so that the pack is allowed and gets as far as its files.
    Alice()->DocumentCheckOut(Transaction(), fLetters, kDocument, kDocument, kWorking, "");
    Alice()->DocumentCheckIn(Transaction(), fLetters, kDocument, kWorking, 1, 1, "");
    // The error names DocumentDelete although DocumentPack was called, so a search by method name
    // has to look there.
    EXPECT_EQ(failure([&] { Alice()->DocumentPack(Transaction(), fLetters, kDocument, {kDocument}); }),
              "DocumentDelete LETTERS: Cannot delete files from the storage MAIN as it does not file storage defined!");
    std::string path, ext;
    TDocumentFileFlags flags;
    EXPECT_EQ(failure([&] {
                Alice()->FileRetrieve(Transaction(), fLetters, nullptr, "ARCH-A", path, false, ext, false, flags);
              }),
              "FileRetrieve LETTERS: Cannot retrieve files from the storage MAIN as it does not file storage defined!");
    // This storage is made by hand and does not belong to the server, so the call has to say that
    // it does not exist. The error then names the archive ID in place of the class.
    const Ref<TStorage> nowhere = New<TStorage>(nullptr);
    nowhere->SetName("NOWHERE");
    EXPECT_EQ(failure([&] {
                Alice()->FileRetrieve(Transaction(), fLetters, Ref<IStorage>(nowhere.get()), "ARCH-A", path, false,
                                      ext, false, flags);
              }),
              "FileRetrieve Arh ID:ARCH-A: File cannot be retrieved as specified storage does not exists!");
  }

  // An empty fDriverHost means that the built-in archive is in use, and Contents decides by it.
  // fFolder and fArchiveRoot end in a slash, so names are simply appended.
  std::string fFolder, fArchiveRoot, fDriverHost, fDriverPath;
  // Stays null unless UseTestDriver ran, and Close drops the handle only when there is one.
  void* fDriverLibrary = nullptr;
};

// The test has the name of the method it calls, so both must be renamed together.
#define KZ_DOCUMENT_FILE_TEST(fixture, name) \
  TEST_F(fixture, name) { name(); }

// The list decides what runs: a method added to the class also needs a line here, with a backslash
// on each line but the last.
#define KZ_DOCUMENT_FILE_TESTS(fixture)                                                  \
  KZ_DOCUMENT_FILE_TEST(fixture, AddStoresInlineContentWithItsOwnHashAndSize)            \
  KZ_DOCUMENT_FILE_TEST(fixture, AddRefusesContentItCannotTakeAndStoresNothing)          \
  KZ_DOCUMENT_FILE_TEST(fixture, EditChangesTheFilesOfTheWorkingVersion)                 \
  KZ_DOCUMENT_FILE_TEST(fixture, DeletedFilesLoseTheirContentOnlyWhenNothingRefersToIt) \
  KZ_DOCUMENT_FILE_TEST(fixture, ReadsGiveVersionsAndFilesInTheirOrder)                  \
  KZ_DOCUMENT_FILE_TEST(fixture, PackKeepsTheContentsOfTheCurrentVersion)                \
  KZ_DOCUMENT_FILE_TEST(fixture, FinalizeAndDeleteReachEveryWorkingStorage)              \
  KZ_DOCUMENT_FILE_TEST(fixture, MissingFileStoragesAndStoragesAreNamed)

}  // namespace kz::testing
