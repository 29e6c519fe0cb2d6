// The session's document operations on embedded Firebird against real
// access lists: real sessions over the test server, the real document,
// record and security services, and a built-in archive in the test's
// folder. Two secured document roots: DOCS with the class LETTERS below it,
// and OTHERS with a file table of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../Support/ErrorOf.h"
#include "../Support/ServiceOnFirebird.h"
#include "Common.Attributes.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Security.h"
#include "Common.Utils.h"
#include "Server.Service.SecurityManagement.h"
#include "Server.Service.Storage.h"
#include "Server.Session.h"
#include "Server.Storage.FileArchive.h"
#include "Server.Storage.h"

namespace kz {
namespace {

using testing::ErrorOf;
using testing::TServiceTestServer;
using Lines = std::vector<std::string>;
using DataType = TDataClassField::DataType;

// Holds the setup and helpers apart from the googletest fixture, which is a template wrapped
// around this class. Its members are protected so that the tests can use them through inheritance.
class TDocumentFacadeTests {
 protected:
  static constexpr const char* kBob = "B0B00000000000000000000000000000";
  static constexpr const char* kAlice = "A11CE000000000000000000000000000";
  // Passed to Grant in place of a document ID when the rights are meant for the class as a whole.
  static constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  static constexpr const char* kBobsLetter = "D0C00000000000000000000000000001";
  static constexpr const char* kAlicesLetter = "D0C00000000000000000000000000002";
  static constexpr const char* kBobsOther = "D0C00000000000000000000000000003";
  static constexpr int32_t kSecuredDocuments = TServiceTestServer::kSecured | 0x200;

  // The steps build on one another: classes are registered, then attached to the storage, then the
  // document tables are written. Rights and grantees follow, and the file archive comes last
  // because it needs the temporary folder.
  void Open(TServiceTestServer::StorageFactory newStorage) {
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
    fMain = H().NewStorage("MAIN");
    fDocs = AddRoot("0000000000000000000000000000D0C1", "DOCS");
    // LETTERS declares only TOPIC itself and takes the rest from its parent DOCS. A letter
    // therefore shows up in two tables: its ID is read from DOCS and its TOPIC from LETTERS.
    TClassDefinition letters;
    TServiceTestServer::AddField(letters, "TOPIC");
    letters.SetName("LETTERS");
    TStringStream text(letters.ToString());
    fLetters = H().Classes().Add("0000000000000000000000000000D0C2", "DOCS", "LETTERS", "LETTERS",
                                 kSecuredDocuments, &text);
    fOthers = AddRoot("0000000000000000000000000000D0C3", "OTHERS");
    for (const Ref<IDataClass>& dataClass : {fDocs, fLetters, fOthers}) H().Attach(dataClass, fMain);
    const Ref<TStorageService> storages =
        New<TStorageService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()));
    for (const char* root : {"DOCS", "OTHERS"}) storages->DocumentSchema(fMain, root)->Write();
    H().CreateRights(fMain);
    // The sessions later log in with these same IDs and names, which are also the names used in
    // the access lists.
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{{kBob, "bob"}, {kAlice, "alice"}})
      H().Insert(fMain, "SYS$GRANTEE", {{"ID", Variant(id)}, {"NAME", Variant(name)}});

    std::string pattern = (std::filesystem::temp_directory_path() / "kz-session-docs-XXXXXX").string();
    // mkdtemp replaces the six X in place, which is why the pattern is a writable string. If it
    // fails, the assertion leaves Open with fFolder still empty, and Close then removes nothing.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fFolder = pattern + "/";
    TServiceTestServer::SetFileStorage(fMain, TServiceTestServer::NewBuiltinArchive(fFolder + "archive/"));
  }
  void Close() {
    // Transactions end first, while the storage behind them is still open. The sessions are
    // released next, then the harness, and the folder goes last, once nothing holds the archive in
    // it.
    for (const Ref<TServerSession>& session : fSessions) session->EndTransactions();
    fSessions.clear();
    if (fHarness) fHarness->Close();
    fHarness.reset();
    if (!fFolder.empty()) std::filesystem::remove_all(fFolder);
  }
  TServiceTestServer& H() { return *fHarness; }

  Ref<IDataClass> AddRoot(const std::string& id, const std::string& name) {
    TClassDefinition root;
    TServiceTestServer::AddField(root, "ID", DataType::dtFixString);
    for (const char* column : {"OUSR", "CUSR", "MUSR", "CLS", "VER", "VERC", "WVER", "WVERC"})
      TServiceTestServer::AddField(root, column);
    for (const char* column : {"CDAT", "MDAT", "VERD", "WVERD"})
      TServiceTestServer::AddField(root, column, DataType::dtDateTime);
    for (const char* column : {"STATUS", "MAJOR", "MINOR"})
      TServiceTestServer::AddField(root, column, DataType::dtInteger);
    TServiceTestServer::AddField(root, "TOPIC");
    root.SetName(name);
    TStringStream text(root.ToString());
    return H().Classes().Add(id, "", name, name, kSecuredDocuments, &text);
  }
  void Grant(const Ref<IDataClass>& dataClass, const std::string& object, const std::string& granteeID,
             const std::string& acl) {
    // Rights are written through the real security service as root. The access list is one text
    // for all grantees, such as "bob:c,w;alice:c,w,fc", so a call that names bob's ID can give
    // alice her rights too.
    New<TSecurityManagementService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()))
        ->RightsOnObjectGrant(H().Root()->AcquireTransaction(), dataClass, object, granteeID, acl);
  }
  Ref<TServerSession> Session(const std::string& id, const std::string& name) {
    // Numbers start at 30 and follow the count of sessions so far, giving 30 and 31 for two
    // sessions. They stay distinct because fSessions is emptied only in Close.
    const Ref<TServerSession> session = New<TServerSession>(H().ServerRef(), 30 + int64_t(fSessions.size()));
    TServerSession::TGranteeFields fields;
    fields.ID = id;
    fields.Name = name;
    session->SetGranteeFields(fields);
    session->SetEnableSecurity(true);
    // Kept so that Close can end the transactions the tests leave open.
    fSessions.push_back(session);
    return session;
  }

  // One inline file with that content.
  static Ref<IFileTransfer> OneFile(const std::string& content) {
    const Ref<TFileTransfer> files = New<TFileTransfer>();
    // The file ID is the same on every call, so documents added with this helper share it. The
    // test of file versions relies on that overlap.
    TFileTransferItem* item = files->AddFile("F11E0000000000000000000000000001", "a.txt", "", "", 0, 0, "", 0, 1,
                                             "insert", "", TDocumentFileFlags{}, "", "");
    item->SetData(EncodeBase64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()),
                                                        content.size())));
    return Ref<IFileTransfer>(files.get());
  }
  // Adds the document with one file; its archive ID.
  std::string AddWithFile(const Ref<TServerSession>& session, const Ref<IDataClass>& dataClass,
                          const std::string& id, const std::string& content) {
    const Ref<IFileTransfer> files = OneFile(content);
    session->DocumentAdd(session->AcquireTransaction(), dataClass, id, nullptr, files, true, nullptr);
    // The add writes the archive ID back into the transfer it was given, so it has to be read from
    // the same object afterwards.
    return files->Get(0)->GetArchiveID();
  }
  Lines Rows(const std::string& table, const Lines& columns) { return H().Rows(fMain, table, columns); }
  // Leaves out the archive's own "meta" and "working.data", so an archive without documents gives
  // an empty set. The folder itself must exist, since the iterator throws otherwise. A set makes
  // two snapshots comparable whatever order the directories are walked in.
  std::set<std::string> Archived() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fFolder + "archive"))
      if (entry.is_regular_file() && entry.path().filename() != "meta" && entry.path().filename() != "working.data")
        names.insert(entry.path().filename().string());
    return names;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<TServiceTestServer> fHarness;
  Ref<IStorage> fMain;
  Ref<IDataClass> fDocs, fLetters, fOthers;
  std::vector<Ref<TServerSession>> fSessions;
  std::string fFolder;
};

class SessionDocumentsOnFirebirdTest : public testing::TServiceOnFirebirdTest<TDocumentFacadeTests> {};

// The file rights come on top of the record rights, and only with files: a
// grantee refused for the files leaves nothing behind. (A document's
// creator holds every right on it, so bob edits alice's.)
TEST_F(SessionDocumentsOnFirebirdTest, FilesNeedTheFileRightsBeforeAnythingIsWritten) {
  // Bob may create and write but lacks "fc"; alice has it, so she can add the letter with a file
  // that bob tries to change later.
  Grant(fLetters, kWhole, kBob, "bob:c,w;alice:c,w,fc");
  const Ref<TServerSession> bob = Session(kBob, "bob");
  EXPECT_EQ(ErrorOf([&] { AddWithFile(bob, fLetters, kBobsLetter, "refused"); }),
            "You do not have 'File Create' right granted on LETTERS");
  // Empty tables and an empty archive show that the file right is checked before the record is
  // inserted, not when the file's turn comes.
  EXPECT_EQ(Rows("DOCS", {"ID"}), Lines{});
  EXPECT_TRUE(Archived().empty());
  // Without files no file right is asked for; a client's lower-case ID is
  // stored upper-cased, and the add says so.
  EXPECT_EQ(bob->DocumentAdd(bob->AcquireTransaction(), fLetters, AsciiLowerCase(kBobsLetter), nullptr, nullptr, true,
                             nullptr),
            kBobsLetter);
  EXPECT_EQ(Rows("DOCS", {"ID"}), Lines{std::string("ID=") + kBobsLetter});

  const Ref<TServerSession> alice = Session(kAlice, "alice");
  AddWithFile(alice, fLetters, kAlicesLetter, "alice's");
  // On alice's letter bob gets "w" alone: enough to change the record, not enough to change its
  // files. The snapshots below are taken after her add, as the state a refused edit must preserve.
  Grant(fLetters, kAlicesLetter, kBob, "alice:Full;bob:w");
  const Lines files = Rows("DOCS$F", {"ID", "VER", "ARCHID"});
  const std::set<std::string> archived = Archived();
  const Ref<IParameters> topic = ParametersFromArray({{"TOPIC", Variant("changed")}});
  const auto edit = [&](const Ref<IFileTransfer>& files) {
    return ErrorOf([&] {
      bob->DocumentEdit(bob->AcquireTransaction(), fLetters, kAlicesLetter, kAlicesLetter, topic, files, false, false,
                        nullptr);
    });
  };
  // This edit carries a new TOPIC and a file together. Bob may write the TOPIC, yet it has to stay
  // empty as well: the refusal covers the whole edit, not just the file.
  EXPECT_EQ(edit(OneFile("refused")), "You do not have 'File Change (Check in/out)' right granted on LETTERS");
  EXPECT_EQ(Rows("LETTERS", {"ID", "TOPIC"}).back(), std::string("ID=") + kAlicesLetter + " TOPIC=");
  EXPECT_EQ(Rows("DOCS$F", {"ID", "VER", "ARCHID"}), files);
  EXPECT_EQ(Archived(), archived);
  // The same TOPIC without files goes through, which shows that the refusal before was due to the
  // file alone.
  EXPECT_EQ(edit(nullptr), "");
  EXPECT_EQ(Rows("LETTERS", {"ID", "TOPIC"}).back(), std::string("ID=") + kAlicesLetter + " TOPIC=changed");
}

// "fa" on the class lets a grantee at the files only of the documents he may
// access, and only at files of the class he names.
TEST_F(SessionDocumentsOnFirebirdTest, FileReadsReachOnlyFilesOfAccessibleDocumentsOfTheClass) {
  Grant(fLetters, kWhole, kBob, "bob:c,w,fa,fc;alice:c,w,fa,fc");
  Grant(fOthers, kWhole, kBob, "bob:c,w,fa,fc");
  const Ref<TServerSession> bob = Session(kBob, "bob");
  const Ref<TServerSession> alice = Session(kAlice, "alice");
  // Three files for three outcomes: bob's own letter, a letter of the right class he may not
  // access, and a document of his own in another class.
  const std::string bobs = AddWithFile(bob, fLetters, kBobsLetter, "bob's letter");
  const std::string alices = AddWithFile(alice, fLetters, kAlicesLetter, "alice's letter");
  const std::string other = AddWithFile(bob, fOthers, kBobsOther, "bob's other");

  std::string path, ext;
  TDocumentFileFlags flags;
  const auto retrieve = [&](const std::string& archiveID) {
    // Cleared before each call, so an empty path afterwards proves that the refused call set none,
    // rather than leaving the one from the successful read.
    path.clear();
    return ErrorOf([&] {
      bob->FileRetrieve(bob->AcquireTransaction(), fLetters, nullptr, archiveID, path, true, ext, false, flags);
    });
  };
  EXPECT_EQ(retrieve(bobs), "");
  EXPECT_EQ(ReadAll(path), "bob's letter");
  EXPECT_EQ(ext, ".txt");
  EXPECT_EQ(retrieve(alices), "You do not have 'Access' right granted on LETTERS");
  EXPECT_EQ(path, "");
  // Bob created this document and could read it through OTHERS. Named through LETTERS, it is
  // reported as missing instead of refused.
  EXPECT_EQ(retrieve(other), "Document with archive id " + other + " does not exist");
  EXPECT_EQ(path, "");

  // The file list of a version and the versions of a file, the same way.
  const auto count = [](const Ref<IData>& data) { return data ? data->GetRecordsCount() : 0; };
  const Ref<ITransaction> transaction = bob->AcquireTransaction();
  EXPECT_EQ(count(bob->FilesRead(transaction, fLetters, nullptr, kBobsLetter)), 1);
  EXPECT_EQ(ErrorOf([&] { bob->FilesRead(transaction, fLetters, nullptr, kAlicesLetter); }),
            "You do not have 'Access' right granted on LETTERS");
  // The file ID alone does not say which document is meant. It leads to bob's letter and alice's,
  // and one document out of reach is enough to refuse the call instead of shortening the list.
  EXPECT_EQ(ErrorOf([&] { bob->FileVersionsRead(transaction, fLetters, nullptr, "F11E0000000000000000000000000001"); }),
            "You do not have 'Access' right granted on LETTERS")
      << "the file ID is in both letters";
  // Alice reads the very list bob was refused, so the refusal depended on the caller and not on
  // missing data.
  EXPECT_EQ(count(alice->FilesRead(alice->AcquireTransaction(), fLetters, nullptr, kAlicesLetter)), 1);
  EXPECT_EQ(count(bob->DocumentVersionsRead(transaction, fLetters, nullptr, kBobsLetter).front()), 1);
  EXPECT_EQ(ErrorOf([&] { bob->DocumentVersionsRead(transaction, fLetters, nullptr, kAlicesLetter); }),
            "You do not have 'Access' right granted on LETTERS");
}

}  // namespace
}  // namespace kz
