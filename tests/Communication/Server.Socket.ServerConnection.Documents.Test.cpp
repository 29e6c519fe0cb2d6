// The document requests of the connection, driven through the dispatcher
// with the real request objects against a session that records the
// arguments each document operation receives, over a registry with one
// class.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Environment.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Utils.h"
#include "FamilyTestSupport.h"
#include "Server.Socket.ServerConnection.Parameters.h"
#include "Server.Socket.ServerConnection.h"
#include "Server.Socket.h"
#include "Socket.Request.h"

namespace kz::testing {
namespace {

constexpr const char* kNullText = "Could not convert variant of type (Null) into type (UnicodeString)";
const Variant kLetters("Letters");

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records "Operation argument ..." per document operation; the document
// read answers fStored. Add and edit also note each descriptor's content
// as the session finds it ("file:<content>" from its file, "data:<Base64>"
// inline, "none"), fill its archive ID, and then raise fFailure when set.
class RecordingSession final : public FakeServerSessionBase {
 public:
  Ref<ITransactions> Transactions() override { return fTransactions; }
  Ref<ITransaction> AcquireTransaction() override {
    ++fFreshTransactions;
    return New<NumberedTransaction>(0);
  }

  Ref<IData> RecordRead(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const Ref<IStorage>&,
                        const std::string& id) override {
    fCalls.push_back(fmt::format("RecordRead {} id={}", dataClass->GetName(), id));
    return fStored;
  }
  void DocumentAdd(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string& id,
                   const Ref<IParameters>& fields, const Ref<IFileTransfer>& files, bool checkIn,
                   const Ref<ILogAttributes>& changes) override {
    fCalls.push_back(fmt::format("DocumentAdd {} id={} fields={} files={} checkin={} changes={}",
                                 dataClass->GetName(), id, Count(fields), Contents(files), checkIn, LogID(changes)));
    if (fFailure) throw EServerError("injected failure");
  }
  void DocumentEdit(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string& id,
                    const std::string& version, const Ref<IParameters>& fields, const Ref<IFileTransfer>& files,
                    bool checkIn, bool unlock, const Ref<ILogAttributes>& changes) override {
    fCalls.push_back(fmt::format("DocumentEdit {} id={} ver={} fields={} files={} checkin={} unlock={} changes={}",
                                 dataClass->GetName(), id, version, Count(fields), Contents(files), checkIn, unlock,
                                 LogID(changes)));
    if (fFailure) throw EServerError("injected failure");
  }
  void DocumentDelete(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string& id, bool unlock,
                      const Ref<ILogAttributes>& changes) override {
    fCalls.push_back(
        fmt::format("DocumentDelete {} id={} unlock={} changes={}", dataClass->GetName(), id, unlock, LogID(changes)));
  }
  std::vector<Ref<IData>> DocumentVersionsRead(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass,
                                               const Ref<IStorage>& storage, const std::string& id) override {
    fCalls.push_back(fmt::format("DocumentVersionsRead {} storage={} id={}", dataClass->GetName(),
                                 storage ? storage->GetName() : "none", id));
    return fVersions;
  }

  std::vector<std::string> fCalls;
  // The files the descriptors named while the session ran.
  std::vector<std::string> fSeenPaths;
  int fFreshTransactions = 0;
  Ref<TServerTransactions> fTransactions = New<TServerTransactions>();
  Ref<IData> fStored;
  std::vector<Ref<IData>> fVersions;
  bool fFailure = false;

 private:
  std::string Contents(const Ref<IFileTransfer>& files) {
    if (!files) return "none";
    std::string text = "[";
    for (int32_t i = 0; i < files->Count(); ++i) {
      TFileTransferItem& item = *files->Get(i);
      if (i > 0) text += ",";
      if (!item.GetFilePath().empty()) {
        fSeenPaths.push_back(item.GetFilePath());
        text += "file:" + ReadAll(item.GetFilePath());
      } else if (!item.GetData().empty()) {
        text += "data:" + item.GetData();
      } else {
        text += "none";
      }
      item.SetArchiveID(fmt::format("ARCH-{}", i));
    }
    return text + "]";
  }
  static std::string Count(const Ref<IParameters>& fields) { return fields ? std::to_string(fields->Count()) : "none"; }
  static std::string LogID(const Ref<ILogAttributes>& changes) { return changes ? changes->GetLogID() : "none"; }
};

// A descriptor list as a client sends it: for each entry its large-data
// index and, for a negative one, its inline Base64 text.
std::string FilesText(const std::vector<std::pair<int32_t, std::string>>& entries) {
  const Ref<TFileTransfer> files = New<TFileTransfer>();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    TFileTransferItem* item = files->AddFile(fmt::format("F{}", i), fmt::format("f{}.txt", i), "", "", 0, 0, "", 0, 1,
                                             "insert", "", TDocumentFileFlags{}, "", "");
    item->SetLargeDataIndex(entries[i].first);
    item->SetData(entries[i].second);
  }
  return files->ToString();
}

Ref<IData> StoredDocument(const std::string& version) {
  return NewRecordSet({"ID", "VER", "MAJOR", "MINOR"}, {{Variant("D1"), Variant(version), Variant(2), Variant(5)}});
}

// The regular files directly in the temporary folder.
std::set<std::string> TemporaryFiles() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Environment().TemporaryDir()))
    if (entry.is_regular_file()) names.insert(entry.path().string());
  return names;
}

class DocumentRequestsTest : public TFamilyTest<RecordingSession> {
 protected:
  DocumentRequestsTest() : TFamilyTest(Ref<IDataClass>(New<ArchivedClass>("Letters").get())) {}

  // `payloads` become the request's large-data items, in memory.
  TAnswer Native(int32_t number, const Params& params, const std::vector<std::string>& payloads = {}) {
    TSocketRequest request;
    request.SetRequestID(number);
    for (const auto& [name, value] : params) request.AddParam(name, value);
    for (const std::string& bytes : payloads)
      request.GetData().Add(false, "")->GetStream()->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    TSocketResponse response;
    connection->ProcessRequest(request, response);
    lastFiles = VarToStr(response.Result("files", Variant("")));
    lastID = VarToStr(response.Result("ID", Variant("")));
    return AnswerOf(response);
  }
  // The session's calls, or the description of the error.
  std::string Outcome(int32_t number, const Params& params) {
    session->fCalls.clear();
    const TAnswer answer = Native(number, params);
    if (!answer.error.empty()) return answer.Description();
    std::string calls;
    for (const std::string& call : session->fCalls) calls += (calls.empty() ? "" : "; ") + call;
    return calls;
  }

  std::string lastFiles, lastID;
};

Params With(Params extra) {
  Params params = {{"CLS", kLetters}};
  params.insert(params.end(), extra.begin(), extra.end());
  return params;
}

// The class is checked first for every number of the family, those without
// a handler included; then a number without a handler does nothing.
TEST_F(DocumentRequestsTest, EveryNumberNeedsAnExistingClass) {
  for (const int32_t number : {150, 151, 152, 153, 156, 158, 199}) {
    SCOPED_TRACE(number);
    const struct {
      Params params;
      std::string description;
    } refused[] = {{{{"ID", Variant("D1")}}, "Mandatory parameter CLS is missing!"},
                   {{{"CLS", Variant("Nope")}, {"ID", Variant("D1")}}, "Data class Nope does not exist!"},
                   {{{"CLS", Variant::Null()}, {"ID", Variant("D1")}}, kNullText}};
    for (const auto& c : refused) {
      const TAnswer answer = Native(number, c.params);
      EXPECT_EQ(answer.Description(), c.description);
      if (c.description.ends_with("!")) {
        EXPECT_EQ(ErrorTextValue(answer.error, "ExceptionClass"), "EServerError");
        EXPECT_EQ(ErrorTextValue(answer.error, "Class"), "TKzSocketServerConnection");
        EXPECT_EQ(ErrorTextValue(answer.error, "Method"), "ServerSession.ProcessDocumentRequests");
        EXPECT_EQ(ErrorTextValue(answer.error, "ErrorCode"), "0");
        EXPECT_EQ(ErrorTextValue(answer.error, "Severity"), "esError");
      }
    }
  }
  for (const int32_t number : {150, 154, 155, 157, 158, 159, 160, 164, 165, 199}) {
    const TAnswer answer = Native(number, {{"CLS", Variant("letters")}});
    EXPECT_EQ(answer.error, "") << number;
    EXPECT_TRUE(answer.results.empty()) << number;
    EXPECT_EQ(answer.payloads, 0) << number;
  }
  EXPECT_TRUE(session->fCalls.empty());
  EXPECT_EQ(session->fFreshTransactions, 0);
}

// How each handler converts its keys and what it passes for a missing one;
// the defaults differ between the requests.
TEST_F(DocumentRequestsTest, KeysAreConvertedAndDefaultedPerHandler) {
  const Ref<TParameters> fields = New<TParameters>();
  fields->Add("TOPIC", Variant("t"));
  const Ref<TLogAttributes> changes = New<TLogAttributes>();
  changes->SetLogID("L1");
  const std::string edit = "DocumentEdit Letters id=D1 ver=";
  const struct {
    int32_t number;
    Params params;
    std::string outcome;
  } cases[] = {
      {151, With({}), "Mandatory parameter ID is missing"},
      {151, With({{"ID", Variant("D1")}}), "DocumentAdd Letters id=D1 fields=none files=none checkin=true changes=none"},
      {151,
       With({{"ID", Variant("D1")},
             {"CHECKIN", Variant(false)},
             {"fields", Variant(ObjectText(fields.get()))},
             {"changedFields", Variant(changes->ToString(false))}}),
       "DocumentAdd Letters id=D1 fields=1 files=none checkin=false changes=L1"},
      {151, With({{"ID", Variant("D1")}, {"CHECKIN", Variant("maybe")}}),
       "Could not convert variant of type (UnicodeString) into type (Boolean)"},
      {152, With({}), "Mandatory parameter ID is missing"},
      {152, With({{"ID", Variant("D1")}, {"VER", Variant("V2")}}),
       edit + "V2 fields=none files=none checkin=false unlock=false changes=none"},
      {152, With({{"ID", Variant("D1")}, {"VER", Variant("V2")}, {"CHECKIN", Variant(true)}, {"unlock", Variant(true)}}),
       edit + "V2 fields=none files=none checkin=true unlock=true changes=none"},
      // Without "VER" the stored version is read; a version sent is kept.
      {152, With({{"ID", Variant("D1")}}),
       "RecordRead Letters id=D1; " + edit + "V1 fields=none files=none checkin=false unlock=false changes=none"},
      {152, With({{"ID", Variant("D1")}, {"VER", Variant::Null()}}),
       "RecordRead Letters id=D1; " + edit + "V1 fields=none files=none checkin=false unlock=false changes=none"},
      {153, With({}), "Mandatory parameter ID is missing"},
      {153, With({{"ID", Variant("D1")}}), "DocumentDelete Letters id=D1 unlock=true changes=none"},
      {153, With({{"ID", Variant::Null()}, {"unlock", Variant("False")}}),
       "DocumentDelete Letters id= unlock=false changes=none"},
      // An unknown storage name is as good as none.
      {156, With({{"ID", Variant("D1")}}), "DocumentVersionsRead Letters storage=none id=D1"},
      {156, With({{"ID", Variant("D1")}, {"storage", Variant("Archive")}}),
       "DocumentVersionsRead Letters storage=Archive id=D1"},
      {156, With({{"ID", Variant("D1")}, {"storage", Variant("Elsewhere")}}),
       "DocumentVersionsRead Letters storage=none id=D1"},
      {156, With({}), "Mandatory parameter ID is missing"},
  };
  session->fStored = StoredDocument("V1");
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.number, c.params), c.outcome) << c.number;

  // A document the read does not find leaves the version empty.
  session->fStored = NewRecordSet({"VER"}, {});
  EXPECT_EQ(Outcome(152, With({{"ID", Variant("D1")}})),
            "RecordRead Letters id=D1; " + edit + " fields=none files=none checkin=false unlock=false changes=none");
}

// An empty or null "ID" gets a new identifier, which the answer carries;
// without "files" the answer is "ID" alone.
TEST_F(DocumentRequestsTest, AddMakesAnIdentifierForAnEmptyID) {
  for (const Variant& id : {Variant(""), Variant::Null()}) {
    session->fCalls.clear();
    const TAnswer answer = Native(151, With({{"ID", id}}));
    ASSERT_EQ(answer.error, "");
    EXPECT_EQ(answer.results, std::vector<std::string>{"ID"});
    ASSERT_EQ(lastID.size(), 32u);
    EXPECT_EQ(lastID, AsciiUpperCase(lastID));
    EXPECT_EQ(lastID.find_first_not_of("0123456789ABCDEF"), std::string::npos) << lastID;
    ASSERT_EQ(session->fCalls.size(), 1u);
    EXPECT_NE(session->fCalls.front().find("id=" + lastID + " "), std::string::npos) << session->fCalls.front();
  }
}

// A descriptor names a payload by its index; one with index -1 keeps its
// inline text and gets no file. The answer returns the list as the session
// left it.
TEST_F(DocumentRequestsTest, DescriptorsTakeThePayloadTheyName) {
  for (const int32_t number : {151, 152}) {
    session->fCalls.clear();
    const TAnswer answer = Native(
        number, With({{"ID", Variant("D1")}, {"VER", Variant("V1")}, {"files", Variant(FilesText({{2, ""}, {-1, "aGk="}}))}}),
        {"first", "second", "third"});
    ASSERT_EQ(answer.error, "") << number;
    ASSERT_EQ(session->fCalls.size(), 1u) << number;
    EXPECT_NE(session->fCalls.front().find("files=[file:third,data:aGk=]"), std::string::npos)
        << session->fCalls.front();
    const Ref<TFileTransfer> returned = New<TFileTransfer>();
    returned->FromString(lastFiles);
    ASSERT_EQ(returned->Count(), 2) << lastFiles;
    EXPECT_EQ(returned->Get(0)->GetArchiveID(), "ARCH-0");
    EXPECT_EQ(returned->Get(1)->GetArchiveID(), "ARCH-1");
    EXPECT_EQ(answer.results, number == 151 ? (std::vector<std::string>{"ID", "files"})
                                            : std::vector<std::string>{"files"});
  }
  EXPECT_EQ(Native(151, With({{"ID", Variant("D1")}, {"files", Variant(FilesText({{1, ""}}))}}), {"only"}).error,
            "File descriptor refers to large-data item 1, but the request carries 1");
}

// The payload files of an add or an edit are gone as soon as the request
// is answered, whether the session accepted it or failed, even while the
// request object itself is still alive: payloads in memory copied to a
// temporary file, and a payload the transport already kept in one.
TEST_F(DocumentRequestsTest, PayloadFilesGoWhenTheRequestIsAnswered) {
  for (const bool failure : {false, true})
    for (const int32_t number : {151, 152}) {
      SCOPED_TRACE(fmt::format("{} failure={}", number, failure));
      session->fFailure = failure;
      session->fSeenPaths.clear();
      const std::set<std::string> before = TemporaryFiles();
      TSocketRequest request;
      request.SetRequestID(number);
      for (const auto& [name, value] :
           With({{"ID", Variant("D1")}, {"VER", Variant("V1")}, {"files", Variant(FilesText({{0, ""}, {1, ""}}))}}))
        request.AddParam(name, value);
      request.GetData().Add(false, "")->GetStream()->WriteBuffer("in memory", 9);
      const std::string kept = Environment().TemporaryFile();
      std::ofstream(kept) << "kept by the transport";
      request.GetData().Add(nullptr, false, true, kept, "", "", false, "");
      TSocketResponse response;
      connection->ProcessRequest(request, response);
      EXPECT_EQ(response.Result("success", Variant(false)).AsBoolean(), !failure);
      ASSERT_EQ(session->fSeenPaths.size(), 2u);
      EXPECT_EQ(session->fSeenPaths[1], kept);
      for (const std::string& path : session->fSeenPaths) EXPECT_FALSE(std::filesystem::exists(path)) << path;
      EXPECT_EQ(TemporaryFiles(), before);
    }
}

TEST_F(DocumentRequestsTest, EachVersionSetIsOnePayloadAndGapsGiveNone) {
  session->fVersions = {RecordSet(1), nullptr, RecordSet(2)};
  TSocketRequest request;
  request.SetRequestID(156);
  request.AddParam("CLS", kLetters);
  request.AddParam("ID", Variant("D1"));
  TSocketResponse response;
  connection->ProcessRequest(request, response);
  ASSERT_EQ(response.GetData().Count(), 2);
  EXPECT_EQ(response.GetResults().Count(), 1) << "only success";
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(response.GetData().Get(i)->GetEncoded());
    EXPECT_EQ(RowsOf(*response.GetData().Get(i), TDataSerializationFormat::dsfBinary), i + 1);
  }
}

// The version number rule: never raises, 0 for what is not a number.
TEST(VersionNumber, ReadsNumbersAndTextsAndNothingElse) {
  const struct {
    Variant in;
    int32_t want;
  } cases[] = {
      {Variant(int32_t(7)), 7},         {Variant(uint8_t(3)), 3},   {Variant(2.9), 2},
      {Variant(-2.9), -2},              {Variant("12"), 12},        {Variant("1.5"), 0},
      {Variant("x"), 0},                {Variant::Null(), 0},       {Variant(), 0},
      {Variant(true), 0},               {Variant(int64_t(1) << 40), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionNumber(c.in), c.want) << VarToStr(c.in);
}

}  // namespace
}  // namespace kz::testing
