// The document requests through the built program, on an embedded system
// database initialised as the run script does it, with the built-in archive
// in the test's folder. Before the program starts, a server object of this
// process prepares, through the real services: a secured document class D
// below SYS$DATA (its versions and files in SYS$DATA$V and SYS$DATA$F, one
// text field TEXT), the user bob with "c", "w", "fa", "fc" and "fw" on the
// whole of D, and a class C whose SYS$CLASS record bob holds every right on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "Common.Utils.h"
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
constexpr const char* kDocumentsID = "0000000000000000000000000000DD01";
constexpr const char* kClassCID = "0000000000000000000000000000CC01";
constexpr const char* kWhole = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

void PrepareDocumentsFixture(testing::TInProcessServer& server) {
  server.AddTextClass(kDocumentsID, "D", 0x600);
  server.AddTextClass(kClassCID, "C", 0);
  const Ref<IServerSession> root = server.Root();
  const Ref<IServiceCreatorNew> services = root->Service()->New();
  root->GranteeAdd(kBobID, "bob", "bob", "", true, 1, "", "", "", "", 0);
  services->GranteeService()->GranteeResetPassword(kBobID, CryptPassword(kBobPassword));
  root->RightsOnObjectGrant(server.Class("D"), kWhole, kBobID, "bob:c,w,fa,fc,fw");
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
};

// The file IDs count up from `firstFile`.
std::string FilesText(const std::vector<TDescriptor>& descriptors, std::size_t firstFile = 1) {
  const Ref<TFileTransfer> files = New<TFileTransfer>();
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    TFileTransferItem* item = files->AddFile(fmt::format("F11E{:028X}", i + firstFile), fmt::format("file{}.txt", i), "", "",
                                             0, 0, "", 0, 1, "insert", "", TDocumentFileFlags{}, "", "");
    item->SetLargeDataIndex(descriptors[i].index);
    if (!descriptors[i].data.empty()) item->SetData(Base64(descriptors[i].data));
  }
  return files->ToString();
}

class DaemonDocuments : public testing::TPreparedDaemonTest<DaemonDocuments> {
 public:
  static constexpr const char* kFolder = "daemon-documents";
  static constexpr const char* kRootPassword = kz::kRootPassword;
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
  // Adds a D document with one payload file; its ID.
  static std::string AddDocument(TNativeConnection& bob, const std::string& content) {
    const auto added = bob.Post(TRequests::Document::Add,
                                {{"CLS", Variant("D")}, {"ID", Variant("")}, {"files", Variant(FilesText({{0, ""}}))}},
                                {content});
    EXPECT_EQ(Failure(*added), "");
    return VarToStr(added->Result("ID", Variant("")));
  }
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

}  // namespace
}  // namespace kz
