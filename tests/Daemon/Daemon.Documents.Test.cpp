// The document requests through the built program, on an embedded system
// database initialised as the run script does it, with the built-in archive
// in the test's folder. Before the program starts, a server object of this
// process prepares, through the real services: secured document classes D
// and E below SYS$DATA (their versions and files in SYS$DATA$V and
// SYS$DATA$F, one text field TEXT), the user bob with "c", "w", "f", "fa",
// "fc" and "fw" on the whole of D and E, the user carol with "c" and "w" on
// D, and a class C whose SYS$CLASS record bob holds every right on. The
// server decrypts files with a configured key pair and unpacks at most
// 1 MiB for HTTP clients.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Consts.h"
#include "Common.Data.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Common.ZipProtected.h"
#include "DaemonHarness.h"
#include "InProcessServer.h"
#include "Socket.Request.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::TNamedValues;
using testing::TNativeConnection;

constexpr const char* kRootPassword = "Root-Secret-8";
constexpr const char* kBobPassword = "Bob-Secret-5";
constexpr const char* kBobID = "B0B00000000000000000000000000001";
constexpr const char* kCarolPassword = "Carol-Secret-6";
constexpr const char* kCarolID = "CA201000000000000000000000000001";
constexpr const char* kOtherDocumentsID = "0000000000000000000000000000DD02";
constexpr const char* kFileKey = "Test-File-Key-Of-32-Characters!!";
constexpr const char* kFileIV = "Test-IV-16-Chars";
constexpr const char* kDocumentsID = "0000000000000000000000000000DD01";
constexpr const char* kClassCID = "0000000000000000000000000000CC01";
constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

void PrepareDocumentsFixture(testing::TInProcessServer& server) {
  server.AddTextClass(kDocumentsID, "D", 0x600);
  server.AddTextClass(kOtherDocumentsID, "E", 0x600);
  server.AddTextClass(kClassCID, "C", 0);
  const Ref<IServerSession> root = server.Root();
  const Ref<IServiceCreatorNew> services = root->Service()->New();
  root->GranteeAdd(kBobID, "bob", "bob", "", true, 1, "", "", "", "", 0);
  services->GranteeService()->GranteeResetPassword(kBobID, CryptPassword(kBobPassword));
  root->GranteeAdd(kCarolID, "carol", "carol", "", true, 1, "", "", "", "", 0);
  services->GranteeService()->GranteeResetPassword(kCarolID, CryptPassword(kCarolPassword));
  // One list per object: a grant replaces the object's list.
  root->RightsOnObjectGrant(server.Class("D"), kWhole, kBobID, "bob:c,w,f,fa,fc,fw;carol:c,w");
  root->RightsOnObjectGrant(server.Class("E"), kWhole, kBobID, "bob:c,w,f,fa,fc,fw");
  // As the creator of C holds it; the session's grant refuses a class's
  // own ID as an object, so the security service writes it.
  const Ref<ISecurityManagementService> security = services->SecurityManagementService();
  security->RightsOnObjectGrant(root->AcquireTransaction(), server.Class("SYS$CLASS"), kWhole, kBobID, "bob:c,w");
  security->RightsOnObjectGrant(root->AcquireTransaction(), server.Class("SYS$CLASS"), kClassCID, kBobID, "bob:Full");
}

std::string Base64(const std::string& bytes) {
  return EncodeBase64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
std::string Sha256(const std::string& bytes) {
  return HashDigestAsString(
      GetHashBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

struct TDescriptor {
  int32_t index;
  std::string data;  // inline content, not yet encoded
  TDocumentFileFlags flags{};
};

// The file IDs count up from `firstFile`.
std::string FilesText(const std::vector<TDescriptor>& descriptors, std::size_t firstFile = 1) {
  const Ref<TFileTransfer> files = New<TFileTransfer>();
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    TFileTransferItem* item = files->AddFile(fmt::format("F11E{:028X}", i + firstFile), fmt::format("file{}.txt", i), "", "",
                                             0, 0, "", 0, 1, "insert", "", TDocumentFileFlags{}, "", "");
    item->SetLargeDataIndex(descriptors[i].index);
    if (!descriptors[i].data.empty()) item->SetData(Base64(descriptors[i].data));
    item->SetFlags(descriptors[i].flags);
  }
  return files->ToString();
}

class DaemonDocuments : public testing::TPreparedDaemonTest<DaemonDocuments> {
 public:
  static constexpr const char* kFolder = "daemon-documents";
  static constexpr const char* kRootPassword = kz::kRootPassword;
  static constexpr std::pair<const char*, const char*> kSettings[] = {
      {"FileEncryptKey", kFileKey}, {"FileEncryptIV", kFileIV}, {"MaxUnpackedFileSize", "1048576"}};
  static void Prepare(testing::TInProcessServer& server) { PrepareDocumentsFixture(server); }

 protected:
  static TNativeConnection LoggedInAs(const std::string& user, const std::string& password) {
    return TPreparedDaemonTest::LoggedInAs(user, password, user + "-PC");
  }
  // The regular files directly in the program's temporary folder.
  static std::set<std::string> TemporaryFiles() {
    std::set<std::string> names;
    const std::string folder = fFolder + "root/tmp/korvella.server/";
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    return names;
  }
  // The contents in the archive: their files are named by archive ID.
  static std::set<std::string> Archived() {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(fFolder + "data/archive/"))
      if (entry.is_regular_file() && entry.path().filename() != "working.data")
        names.insert(entry.path().filename().string());
    return names;
  }
  // Adds a document of `cls` with one payload file; its ID.
  static std::string AddDocument(TNativeConnection& bob, const std::string& content, const char* cls = "D") {
    const auto added = bob.Post(TRequests::Document::Add,
                                {{"CLS", Variant(cls)}, {"ID", Variant("")}, {"files", Variant(FilesText({{0, ""}}))}},
                                {content});
    EXPECT_EQ(Failure(*added), "");
    return VarToStr(added->Result("ID", Variant("")));
  }
  static Ref<TData> RecordSetOf(TSocketResponse& response, int32_t index = 0) {
    const Ref<TData> data = New<TData>();
    TStream* stream = response.GetData().Get(index)->GetStream();
    stream->SetPosition(0);
    data->LoadFromStream(*stream, TDataSerializationFormat::dsfBinary);
    return data;
  }
  // The document's state as "STATUS VER WVER MAJOR.MINOR", or the failure.
  static std::string State(TNativeConnection& connection, const std::string& id) {
    const auto read = connection.Post(TRequests::Record::Get, {{"CLS", Variant("D")}, {"ID", Variant(id)}});
    if (read->GetData().Count() != 1) return "no record: " + Failure(*read);
    const Ref<TData> data = RecordSetOf(*read);
    if (data->GetRecordsCount() != 1) return "no row";
    const auto column = [&](const char* name) { return std::string(Trim(VarToStr(data->GetValueByName(0, name)))); };
    return fmt::format("{} {} {} {}.{}", column("STATUS"), column("VER"), column("WVER"), column("MAJOR"),
                       column("MINOR"));
  }
  // The IDs of the document's versions, newest first.
  static std::vector<std::string> Versions(TNativeConnection& connection, const std::string& id) {
    const auto read = connection.Post(TRequests::Document::Versions, {{"CLS", Variant("D")}, {"ID", Variant(id)}});
    std::vector<std::string> versions;
    if (read->GetData().Count() != 1) return {"failed: " + Failure(*read)};
    const Ref<TData> data = RecordSetOf(*read);
    for (int32_t row = 0; row < data->GetRecordsCount(); ++row)
      versions.emplace_back(Trim(VarToStr(data->GetValueByName(row, "VER"))));
    return versions;
  }
  static std::unique_ptr<TSocketResponse> Post(TNativeConnection& connection, int32_t number, const std::string& id,
                                               const TNamedValues& more = {}) {
    TNamedValues params = {{"CLS", Variant("D")}, {"ID", Variant(id)}};
    params.insert(params.end(), more.begin(), more.end());
    return connection.Post(number, params);
  }
  // Checks the document out and in again with the numbers given; the
  // failure or "".
  static std::string NewVersion(TNativeConnection& connection, const std::string& id, const TNamedValues& numbers) {
    const std::string out = Failure(*Post(connection, TRequests::Document::CheckOut, id));
    return out.empty() ? Failure(*Post(connection, TRequests::Document::CheckIn, id, numbers)) : out;
  }

  testing::THttpAnswer Http(const std::string& path, const std::vector<std::string>& form) {
    std::vector<std::string> arguments = {"-u", std::string("bob:") + kBobPassword};
    for (const std::string& entry : form) arguments.insert(arguments.end(), {"--data-urlencode", entry});
    return testing::Curl(fPorts.Http, path, arguments, fFolder + "curl-" + std::to_string(++fCurlRuns));
  }
  static inline int fCurlRuns = 0;
};

TEST_F(DaemonDocuments, AddArchivesPayloadAndInlineFilesAndAnswersThem) {
  TNativeConnection bob = LoggedInAs("bob", kBobPassword);
  const std::set<std::string> temporary = TemporaryFiles();
  const std::set<std::string> archived = Archived();
  const auto added = bob.Post(TRequests::Document::Add,
                              {{"CLS", Variant("D")},
                               {"ID", Variant::Null()},
                               {"files", Variant(FilesText({{0, ""}, {-1, "inline content"}}))}},
                              {"payload content"});
  ASSERT_EQ(Failure(*added), "");
  const std::string id = VarToStr(added->Result("ID", Variant("")));
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
  const Ref<TFileTransfer> files = New<TFileTransfer>();
  files->FromString(VarToStr(added->Result("files", Variant(""))));
  ASSERT_EQ(files->Count(), 2);
  const char* contents[] = {"payload content", "inline content"};
  std::set<std::string> expected = archived;
  for (int32_t i = 0; i < 2; ++i) {
    expected.insert(files->Get(i)->GetArchiveID());
    EXPECT_EQ(files->Get(i)->GetHash(), Sha256(contents[i])) << i;
  }
  EXPECT_EQ(Archived(), expected);
  EXPECT_EQ(TemporaryFiles(), temporary);

  // Its first version.
  const auto versions = bob.Post(TRequests::Document::Versions, {{"CLS", Variant("D")}, {"ID", Variant(id)}});
  ASSERT_EQ(Failure(*versions), "");
  ASSERT_EQ(versions->GetData().Count(), 1);
  TStream* stream = versions->GetData().Get(0)->GetStream();
  stream->SetPosition(0);
  const Ref<TData> rows = New<TData>();
  rows->LoadFromStream(*stream, TDataSerializationFormat::dsfBinary);
  ASSERT_EQ(rows->GetRecordsCount(), 1);
  EXPECT_EQ(VarToStr(rows->GetValueByName(0, "ID")), id);

  // Without files the answer is the ID alone; without the key, a failure.
  const auto plain = bob.Post(TRequests::Document::Add, {{"CLS", Variant("D")}, {"ID", Variant("")}});
  ASSERT_EQ(Failure(*plain), "");
  EXPECT_EQ(plain->GetResults().Exists("files"), false);
  EXPECT_EQ(VarToStr(plain->Result("ID", Variant(""))).size(), 32u);
  EXPECT_EQ(Failure(*bob.Post(TRequests::Document::Add, {{"CLS", Variant("D")}})), "Mandatory parameter ID is missing");
}

// A descriptor without a payload that names a file of the server's machine
// brings nothing: the file is neither archived nor touched.
TEST_F(DaemonDocuments, ADescriptorNeverBringsAFileOfTheServer) {
  TNativeConnection bob = LoggedInAs("bob", kBobPassword);
  const std::string outside = fFolder + "not-for-clients.txt";
  std::ofstream(outside) << "kept on the server";
  std::string text = FilesText({{-1, ""}});
  const std::size_t at = text.find("\"fileID\"");
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at, "\"filePath\":\"" + outside + "\",\"FilePath\":\"" + outside + "\",");
  const std::set<std::string> archived = Archived();
  const auto added =
      bob.Post(TRequests::Document::Add, {{"CLS", Variant("D")}, {"ID", Variant("")}, {"files", Variant(text)}});
  EXPECT_EQ(Failure(*added), "The file file0.txt comes without content.");
  EXPECT_EQ(Archived(), archived);
  EXPECT_EQ(testing::FileText(outside), "kept on the server");
}

// The payload copies of an edit go when it is answered, also when the edit
// fails: here for a version that is not the document's.
TEST_F(DaemonDocuments, EditsLeaveNoTemporaryFileBehind) {
  TNativeConnection bob = LoggedInAs("bob", kBobPassword);
  const std::string id = AddDocument(bob, "first");
  const std::set<std::string> temporary = TemporaryFiles();
  const auto edit = [&](const TNamedValues& more) {
    TNamedValues params = {{"CLS", Variant("D")}, {"ID", Variant(id)}, {"files", Variant(FilesText({{0, ""}}, 2))}};
    params.insert(params.end(), more.begin(), more.end());
    return Failure(*bob.Post(TRequests::Document::Edit, params, {std::string(300000, 'x')}));
  };
  EXPECT_NE(edit({{"VER", Variant("0000000000000000000000000000BAD0")}}), "");
  EXPECT_EQ(TemporaryFiles(), temporary);
  // Without "VER" the stored version is edited.
  EXPECT_EQ(edit({}), "");
  EXPECT_EQ(TemporaryFiles(), temporary);
}

TEST_F(DaemonDocuments, APlainUserCannotRewriteAClassRecordThroughADocumentEdit) {
  TNativeConnection bob = LoggedInAs("bob", kBobPassword);
  TNativeConnection root = LoggedInAs("root", kRootPassword);
  const auto name = [&] {
    const auto read = root.Post(TRequests::Record::Get, {{"CLS", Variant("SYS$CLASS")}, {"ID", Variant(kClassCID)}});
    if (read->GetData().Count() != 1) return "no record: " + Failure(*read);
    TStream* stream = read->GetData().Get(0)->GetStream();
    stream->SetPosition(0);
    const Ref<TData> data = New<TData>();
    data->LoadFromStream(*stream, TDataSerializationFormat::dsfBinary);
    return data->GetRecordsCount() == 1 ? VarToStr(data->GetValueByName(0, "NAME")) : std::string("no row");
  };
  ASSERT_EQ(name(), "C");
  const Ref<TParameters> rename = New<TParameters>();
  rename->Add("NAME", Variant("SYS$ACL"));
  const auto edit = bob.Post(TRequests::Document::Edit,
                             {{"CLS", Variant("SYS$CLASS")},
                              {"ID", Variant(kClassCID)},
                              {"VER", Variant(kClassCID)},
                              {"fields", Variant(ObjectToString(rename.get(), TParameter::kParameterOptions))}});
  EXPECT_EQ(Failure(*edit), "Data class definitions change only through the data-class requests");
  EXPECT_EQ(name(), "C");
}

bool IsNewID(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Check-out and check-in number the versions from the stored record where
// the client leaves the numbers out.
TEST_F(DaemonDocuments, CheckOutAndCheckInNumberTheVersions) {
  using Document = TRequests::Document;
  TNativeConnection bob = LoggedInAs("bob", kBobPassword);
  const std::string id = AddDocument(bob, "first");
  ASSERT_EQ(State(bob, id), fmt::format("0 {}  1.0", id));

  // Without "VER" and "WVER": a new working version, no record.
  const auto out = Post(bob, Document::CheckOut, id);
  ASSERT_EQ(Failure(*out), "");
  const std::string working = VarToStr(out->Result("WVER", Variant("")));
  EXPECT_TRUE(IsNewID(working)) << working;
  EXPECT_EQ(out->GetData().Count(), 0);
  EXPECT_EQ(State(bob, id), fmt::format("1 {} {} 1.0", id, working));
  ASSERT_EQ(Failure(*Post(bob, Document::CheckIn, id)), "");
  EXPECT_EQ(State(bob, id), fmt::format("0 {}  1.1", working));

  // A working version sent comes back, upper-cased.
  const std::string sent = "a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5";
  const auto chosen = Post(bob, Document::CheckOut, id, {{"WVER", Variant(sent)}});
  ASSERT_EQ(Failure(*chosen), "");
  EXPECT_EQ(VarToStr(chosen->Result("WVER", Variant(""))), AsciiUpperCase(sent));
  ASSERT_EQ(Failure(*Post(bob, Document::CheckIn, id, {{"MAJOR", Variant(2)}, {"MINOR", Variant(3)}})), "");
  EXPECT_EQ(State(bob, id), fmt::format("0 {}  2.3", AsciiUpperCase(sent)));

  const struct {
    TNamedValues numbers;
    const char* before;  // the numbers to check in first
    const char* after;
  } cases[] = {
      {{{"MAJOR", Variant(2)}}, "2.3", "2.4"},
      {{{"MAJOR", Variant(3)}}, "2.3", "3.4"},
      {{{"MINOR", Variant::Null()}}, "2.3", "2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    const std::string before(c.before);
    ASSERT_EQ(NewVersion(bob, id, {{"MAJOR", Variant(before.substr(0, 1))}, {"MINOR", Variant(before.substr(2))}}), "");
    ASSERT_EQ(NewVersion(bob, id, c.numbers), "");
    EXPECT_TRUE(State(bob, id).ends_with(std::string(" ") + c.after)) << State(bob, id);
  }
  // Both numbers and the working version sent.
  const std::string third = "C0FFEE00000000000000000000000003";
  ASSERT_EQ(Failure(*Post(bob, Document::CheckOut, id, {{"WVER", Variant(third)}})), "");
  ASSERT_EQ(Failure(*Post(bob, Document::CheckIn, id,
                          {{"WVER", Variant(third)}, {"MAJOR", Variant(3)}, {"MINOR", Variant(0)}})),
            "");
  EXPECT_EQ(State(bob, id), fmt::format("0 {}  3.0", third));

  // Undo without "WVER" drops the stored working version.
  const std::vector<std::string> versions = Versions(bob, id);
  const auto again = Post(bob, Document::CheckOut, id);
  ASSERT_EQ(Failure(*again), "");
  EXPECT_EQ(Versions(bob, id).size(), versions.size() + 1);
  ASSERT_EQ(Failure(*Post(bob, Document::UndoCheckOut, id)), "");
  EXPECT_EQ(State(bob, id), fmt::format("0 {}  3.0", third));
  EXPECT_EQ(Versions(bob, id), versions);
}

// A working version is refused unless it can be a new object's ID; the
// document stays checked in.
TEST_F(DaemonDocuments, AWorkingVersionMustBeANewObjectID) {
  TNativeConnection bob = LoggedInAs("bob", kBobPassword);
  const std::string id = AddDocument(bob, "content");
  const std::string state = State(bob, id);
  for (const char* working : {"../x", "12AB", kDocumentsID}) {
    const auto out = Post(bob, TRequests::Document::CheckOut, id, {{"WVER", Variant(working)}});
    EXPECT_EQ(Failure(*out), fmt::format("ID {} cannot be used for a new object", working));
    EXPECT_FALSE(out->GetResults().Exists("WVER"));
    EXPECT_EQ(State(bob, id), state);
  }
}

// The document service's state refusals reach the client unchanged; a
// check-out that finds the caller holding the document under another
// working version answers "WVER" and the current record.
TEST_F(DaemonDocuments, StateRefusalsPassThroughAndARepeatedCheckOutGetsTheRecord) {
  using Document = TRequests::Document;
  TNativeConnection bob = LoggedInAs("bob", kBobPassword);
  // An administrator passes every rights check, so the state decides.
  TNativeConnection root = LoggedInAs("root", kRootPassword);
  const std::string id = AddDocument(bob, "content");
  const auto out = Post(bob, Document::CheckOut, id);
  ASSERT_EQ(Failure(*out), "");
  const std::string working = VarToStr(out->Result("WVER", Variant("")));

  EXPECT_EQ(Failure(*Post(root, Document::CheckOut, id)),
            "Cannot check-out the document because it has been already checked out by another user.");
  EXPECT_EQ(Failure(*Post(root, Document::CheckIn, id, {{"WVER", Variant(working)}})),
            "Cannot check-in the document because it has been checked out bu another user!");

  const auto repeated = Post(bob, Document::CheckOut, id);
  ASSERT_EQ(Failure(*repeated), "");
  EXPECT_TRUE(IsNewID(VarToStr(repeated->Result("WVER", Variant("")))));
  ASSERT_EQ(repeated->GetData().Count(), 1);
  const Ref<TData> current = RecordSetOf(*repeated);
  ASSERT_EQ(current->GetRecordsCount(), 1);
  EXPECT_EQ(std::string(Trim(VarToStr(current->GetValueByName(0, "WVER")))), working);
  EXPECT_EQ(State(bob, id), fmt::format("1 {} {} 1.0", id, working));
}

// Finalize and pack remove only listed versions of their own document;
// without "VERS" they fail before anything is done.
TEST_F(DaemonDocuments, FinalizeAndPackKeepToTheDocumentsOwnVersions) {
  using Document = TRequests::Document;
  TNativeConnection bob = LoggedInAs("bob", kBobPassword);
  const std::string first = AddDocument(bob, "first");
  const std::string second = AddDocument(bob, "second");
  for (const std::string& id : {first, second}) ASSERT_EQ(NewVersion(bob, id, {}), "");
  const std::vector<std::string> secondVersions = Versions(bob, second);
  ASSERT_EQ(secondVersions.size(), 2u);
  const std::vector<std::string> firstVersions = Versions(bob, first);
  ASSERT_EQ(firstVersions.size(), 2u);

  EXPECT_EQ(Failure(*Post(bob, Document::Pack, first)), "Mandatory parameter VERS is missing");
  EXPECT_EQ(Failure(*Post(bob, Document::Finalize, first)), "Mandatory parameter VERS is missing");
  // The other document's version and the first one's oldest, on two
  // lines ended differently.
  ASSERT_EQ(Failure(*Post(bob, Document::Pack, first, {{"VERS", Variant(secondVersions[1] + "\r\n" + first + "\n")}})),
            "");
  EXPECT_EQ(Versions(bob, first), std::vector<std::string>{firstVersions[0]});
  EXPECT_EQ(Versions(bob, second), secondVersions);

  ASSERT_EQ(Failure(*Post(bob, Document::Finalize, first, {{"VERS", Variant(secondVersions[1])}})), "");
  EXPECT_TRUE(State(bob, first).starts_with("8 ")) << State(bob, first);
  EXPECT_EQ(Versions(bob, second), secondVersions);
  EXPECT_EQ(Failure(*Post(bob, Document::CheckOut, first)), "Cannot check-out the document because it has been finalized.");
}

std::string Encrypted(const std::string& plain, std::string_view key, std::string_view iv) {
  TStringStream source(plain);
  TMemoryStream target;
  EncryptDecrypt(source, key, iv, target, true);
  return std::string(reinterpret_cast<const char*>(target.Memory()), static_cast<std::size_t>(target.Size()));
}

std::string Zipped(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string path = folder + "built.zip";
  TEncryptedZipFile archive;
  archive.Create(path);
  for (const auto& [name, bytes] : entries) archive.Add(name, bytes);
  archive.Close();
  return testing::FileText(path);
}

// The content of a file answer over HTTP: a decoded stream comes Base64
// in the JSON body, a stored file as the body itself.
std::string HttpContent(const testing::THttpAnswer& answer) {
  const std::size_t at = answer.Body.find("\"data\": \"");
  if (at == std::string::npos) return answer.Body;
  const std::size_t start = at + 9;
  std::string text = answer.Body.substr(start, answer.Body.find('"', start) - start);
  ReplaceAll(text, "\\r\\n", "");
  const std::vector<uint8_t> bytes = DecodeBase64(text);
  return std::string(bytes.begin(), bytes.end());
}

// A native client gets a file as stored; an HTTP client gets it decrypted
// with the configured key and unpacked when it holds one entry, and an
// error where it cannot be decoded or would unpack beyond the limit.
TEST_F(DaemonDocuments, FileRequestsDecodeForHttpClientsOnly) {
  using Document = TRequests::Document;
  TNativeConnection bob = LoggedInAs("bob", kBobPassword);
  const TDocumentFileFlags both{TDocumentFileFlag::ffEncrypted, TDocumentFileFlag::ffCompressed};
  const std::string pair = Zipped(fFolder, {{"a.txt", "first entry"}, {"b.txt", "second entry"}});
  const std::string stored[] = {
      Encrypted(Zipped(fFolder, {{"a.txt", "the plain content"}}), kFileKey, kFileIV),
      Encrypted(pair, kFileKey, kFileIV),
      "stored as it is",
      Encrypted(Zipped(fFolder, {{"a.txt", "the plain content"}}), cDefaultFileEncryptKey, cDefaultFileEncryptIV),
      Encrypted(Zipped(fFolder, {{"big.bin", std::string(2 << 20, '\0')}}), kFileKey, kFileIV),
  };
  const auto added = bob.Post(
      Document::Add,
      {{"CLS", Variant("D")},
       {"ID", Variant("")},
       // File IDs of their own: the suite's documents share one database, and
       // the file's version list below counts every row of its ID.
       {"files", Variant(FilesText({{0, "", both}, {1, "", both}, {2, ""}, {3, "", both}, {4, "", both}}, 0x100))}},
      std::vector<std::string>(std::begin(stored), std::end(stored)));
  ASSERT_EQ(Failure(*added), "");
  const std::string id = VarToStr(added->Result("ID", Variant("")));
  const Ref<TFileTransfer> files = New<TFileTransfer>();
  files->FromString(VarToStr(added->Result("files", Variant(""))));
  ASSERT_EQ(files->Count(), 5);
  std::vector<std::string> archive;
  for (int32_t i = 0; i < files->Count(); ++i) archive.push_back(files->Get(i)->GetArchiveID());

  // Natively: the stored bytes, no results.
  for (const bool getExt : {false, true}) {
    const auto file = bob.Post(Document::File,
                               {{"CLS", Variant("D")}, {"ARCHID", Variant(archive[0])}, {"GETEXT", Variant(getExt)}});
    ASSERT_EQ(Failure(*file), "");
    EXPECT_EQ(file->GetResults().Count(), 1) << "only success";
    ASSERT_EQ(file->GetData().Count(), 1);
    TStream* stream = file->GetData().Get(0)->GetStream();
    stream->SetPosition(0);
    std::string bytes(static_cast<std::size_t>(stream->GetSize()), '\0');
    stream->ReadBuffer(bytes.data(), stream->GetSize());
    EXPECT_EQ(bytes, stored[0]);
  }
  // The file list carries the flags; an unknown storage is the primary.
  const auto list = bob.Post(Document::Files,
                             {{"CLS", Variant("D")}, {"VER", Variant(id)}, {"STORAGE", Variant("Nowhere")}});
  ASSERT_EQ(Failure(*list), "");
  ASSERT_EQ(list->GetData().Count(), 1);
  EXPECT_EQ(RecordSetOf(*list)->GetRecordsCount(), 5);
  const auto history = bob.Post(Document::FileVersions,
                                {{"CLS", Variant("D")}, {"ID", Variant(files->Get(0)->GetFileID())}, {"STORAGE", Variant("Nowhere")}});
  ASSERT_EQ(Failure(*history), "");
  ASSERT_EQ(history->GetData().Count(), 1);
  EXPECT_EQ(RecordSetOf(*history)->GetRecordsCount(), 1);

  // Over HTTP.
  const auto http = [&](const std::string& archiveID) {
    return Http("/document/file", {"CLS=D", "ARCHID=" + archiveID});
  };
  const testing::THttpAnswer single = http(archive[0]);
  EXPECT_EQ(single.Status, 200) << single.Body;
  EXPECT_EQ(HttpContent(single), "the plain content");
  const testing::THttpAnswer two = http(archive[1]);
  EXPECT_EQ(two.Status, 200) << two.Body;
  EXPECT_EQ(HttpContent(two), pair);
  const testing::THttpAnswer plain = http(archive[2]);
  EXPECT_EQ(plain.Status, 200) << plain.Body;
  EXPECT_EQ(plain.Body, "stored as it is");
  EXPECT_TRUE(Archived().count(archive[2])) << "the served file stays in the archive";
  const testing::THttpAnswer wrongKey = http(archive[3]);
  EXPECT_EQ(wrongKey.Status, 500);
  EXPECT_NE(wrongKey.Body.find("The file " + archive[3] + " cannot be decrypted"), std::string::npos) << wrongKey.Body;
  EXPECT_EQ(wrongKey.Body.find("the plain content"), std::string::npos);
  const testing::THttpAnswer big = http(archive[4]);
  EXPECT_EQ(big.Status, 500);
  EXPECT_NE(big.Body.find("unpacks to more than 1048576 bytes"), std::string::npos) << big.Body;
  const testing::THttpAnswer missing = Http("/document/file", {"CLS=D"});
  EXPECT_NE(missing.Body.find("Mandatory parameter ARCHID is missing"), std::string::npos) << missing.Body;
}

// File requests stay within the class and the file-access right.
TEST_F(DaemonDocuments, FileRequestsStayWithinTheClassAndTheFileRight) {
  using Document = TRequests::Document;
  TNativeConnection bob = LoggedInAs("bob", kBobPassword);
  TNativeConnection carol = LoggedInAs("carol", kCarolPassword);
  const auto added = bob.Post(Document::Add,
                              {{"CLS", Variant("E")}, {"ID", Variant("")}, {"files", Variant(FilesText({{0, ""}}))}},
                              {"of class E"});
  ASSERT_EQ(Failure(*added), "");
  const Ref<TFileTransfer> files = New<TFileTransfer>();
  files->FromString(VarToStr(added->Result("files", Variant(""))));
  ASSERT_EQ(files->Count(), 1);
  const std::string other = files->Get(0)->GetArchiveID();
  ASSERT_EQ(Failure(*bob.Post(Document::File, {{"CLS", Variant("E")}, {"ARCHID", Variant(other)}})), "");
  const auto crossed = bob.Post(Document::File, {{"CLS", Variant("D")}, {"ARCHID", Variant(other)}});
  EXPECT_EQ(Failure(*crossed), "Document with archive id " + other + " does not exist");
  EXPECT_EQ(crossed->GetData().Count(), 0);

  // carol may read bob's D document but lacks "fa" on D.
  const std::string id = AddDocument(bob, "content");
  EXPECT_EQ(Versions(carol, id).size(), 1u);
  EXPECT_EQ(Failure(*carol.Post(Document::Files, {{"CLS", Variant("D")}, {"VER", Variant(id)}})),
            "You do not have 'File Access' right granted on D");
}

}  // namespace
}  // namespace kz
