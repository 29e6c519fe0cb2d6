// The document requests of the connection, driven through the dispatcher
// with the real request objects against a session that records the
// arguments each document operation receives, over a registry with one
// class. File decoding for HTTP clients runs on real files, encrypted with
// the process's file key and packed by the project's ZIP writer.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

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
#include "Common.ZipProtected.h"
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
  // Stores under the upper-cased ID, as the session does.
  std::string DocumentAdd(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string& id,
                          const Ref<IParameters>& fields, const Ref<IFileTransfer>& files, bool checkIn,
                          const Ref<ILogAttributes>& changes) override {
    fCalls.push_back(fmt::format("DocumentAdd {} id={} fields={} files={} checkin={} changes={}",
                                 dataClass->GetName(), id, Count(fields), Contents(files), checkIn, LogID(changes)));
    if (fFailure) throw EServerError("injected failure");
    return AsciiUpperCase(id);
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
  Ref<IData> DocumentCheckOut(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string& id,
                              const std::string& version, const std::string& working,
                              const std::string& caption) override {
    fLastWorking = working;
    const bool made = working.size() == 32 && working.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    fCalls.push_back(fmt::format("DocumentCheckOut {} id={} ver={} wver={} capt={}", dataClass->GetName(), id,
                                 version, made ? "new" : working, caption));
    return fCurrent;
  }
  void DocumentCheckIn(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string& id,
                       const std::string& working, int32_t major, int32_t minor, const std::string& comment) override {
    fCalls.push_back(fmt::format("DocumentCheckIn {} id={} wver={} {}.{} cmnt={}", dataClass->GetName(), id, working,
                                 major, minor, comment));
  }
  void DocumentUndoCheckOut(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string& id,
                            const std::string& working) override {
    fCalls.push_back(fmt::format("DocumentUndoCheckOut {} id={} wver={}", dataClass->GetName(), id, working));
  }
  void DocumentFinalize(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string& id,
                        const std::vector<std::string>& versions) override {
    fCalls.push_back(fmt::format("DocumentFinalize {} id={} vers=[{}]", dataClass->GetName(), id,
                                 fmt::join(versions, ",")));
  }
  void DocumentPack(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string& id,
                    const std::vector<std::string>& versions) override {
    fCalls.push_back(
        fmt::format("DocumentPack {} id={} vers=[{}]", dataClass->GetName(), id, fmt::join(versions, ",")));
  }
  Ref<IData> FilesRead(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                       const std::string& version) override {
    fCalls.push_back(fmt::format("FilesRead {} storage={} ver={}", dataClass->GetName(),
                                 storage ? storage->GetName() : "none", version));
    return fFileRows;
  }
  Ref<IData> FileVersionsRead(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass,
                              const Ref<IStorage>& storage, const std::string& fileID) override {
    fCalls.push_back(fmt::format("FileVersionsRead {} storage={} id={}", dataClass->GetName(),
                                 storage ? storage->GetName() : "none", fileID));
    return fFileRows;
  }
  // Answers fFilePath, the extension ".txt" and fFlags, each only when asked.
  void FileRetrieve(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                    const std::string& archiveID, std::string& filePath, bool retrieveExt, std::string& fileExt,
                    bool retrieveFlags, TDocumentFileFlags& fileFlags) override {
    fCalls.push_back(fmt::format("FileRetrieve {} storage={} arch={} ext={} flags={}", dataClass->GetName(),
                                 storage ? storage->GetName() : "none", archiveID, retrieveExt, retrieveFlags));
    filePath = fFilePath;
    if (retrieveExt) fileExt = ".txt";
    if (retrieveFlags) fileFlags = fFlags;
  }

  std::vector<std::string> fCalls;
  // The files the descriptors named while the session ran.
  std::vector<std::string> fSeenPaths;
  int fFreshTransactions = 0;
  Ref<TServerTransactions> fTransactions = New<TServerTransactions>();
  Ref<IData> fStored;
  std::vector<Ref<IData>> fVersions;
  bool fFailure = false;
  // The check-out's working version; it records one of 32 upper-case
  // hexadecimal digits as "new".
  std::string fLastWorking;
  Ref<IData> fCurrent, fFileRows;
  std::string fFilePath;
  TDocumentFileFlags fFlags;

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

// Stored as 2.5, checked out as W9.
Ref<IData> StoredDocument(const std::string& version) {
  return NewRecordSet({"ID", "VER", "WVER", "MAJOR", "MINOR"},
                      {{Variant("D1"), Variant(version), Variant("W9"), Variant(2), Variant(5)}});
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
    lastWorking = VarToStr(response.Result("WVER", Variant("")));
    return AnswerOf(response);
  }
  // The session's calls, or the description of the error.
  std::string Outcome(int32_t number, const Params& params) {
    session->fCalls.clear();
    const TAnswer answer = Native(number, params);
    lastAnswer = answer;
    if (!answer.error.empty()) return answer.Description();
    std::string calls;
    for (const std::string& call : session->fCalls) calls += (calls.empty() ? "" : "; ") + call;
    return calls;
  }

  std::string lastFiles, lastID, lastWorking;
  TAnswer lastAnswer;          // of Outcome
};

Params With(Params extra) {
  Params params = {{"CLS", kLetters}};
  params.insert(params.end(), extra.begin(), extra.end());
  return params;
}

// The class is checked first for every number of the family, those without
// a handler included; then a number without a handler does nothing.
TEST_F(DocumentRequestsTest, EveryNumberNeedsAnExistingClass) {
  for (const int32_t number : {150, 151, 152, 153, 154, 155, 156, 157, 158, 160, 161, 162, 163, 164, 199}) {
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
  for (const int32_t number : {150, 158, 159, 165, 199}) {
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

// The answer's "ID" is the one the session stored the document under, not
// the client's spelling of it.
TEST_F(DocumentRequestsTest, AddAnswersTheStoredID) {
  const TAnswer answer = Native(151, With({{"ID", Variant("d0c0000000000000000000000000000a")}}));
  ASSERT_EQ(answer.error, "");
  EXPECT_EQ(lastID, "D0C0000000000000000000000000000A");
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

// The check-out family fills in what the client left out from the stored
// document (2.5, working version W9), reads it only then, and converts
// its keys by the family's rules.
TEST_F(DocumentRequestsTest, CheckOutFamilyFillsInMissingVersionsFromTheRecord) {
  const std::string read = "RecordRead Letters id=D1; ";
  const std::string checkIn = "DocumentCheckIn Letters id=D1 wver=";
  const Variant null = Variant::Null();
  const struct {
    int32_t number;
    Params params;
    std::string outcome;
  } cases[] = {
      {160, With({{"ID", Variant("D1")}}), read + "DocumentCheckOut Letters id=D1 ver=V1 wver=new capt="},
      {160, With({{"ID", Variant("D1")}, {"VER", Variant("V0")}, {"CAPT", Variant("draft")}}),
       "DocumentCheckOut Letters id=D1 ver=V0 wver=new capt=draft"},
      {160, With({{"ID", Variant("D1")}, {"CAPT", null}}), kNullText},
      {160, With({}), "Mandatory parameter ID is missing"},
      // A working version must be usable as a new object's ID.
      {160, With({{"ID", Variant("D1")}, {"WVER", Variant("../x")}}), "ID ../x cannot be used for a new object"},
      {160, With({{"ID", Variant("D1")}, {"WVER", Variant("12AB")}}), "ID 12AB cannot be used for a new object"},
      {161, With({{"ID", Variant("D1")}}), read + checkIn + "W9 2.6 cmnt="},
      {161, With({{"ID", Variant("D1")}, {"MAJOR", Variant(3)}}), read + checkIn + "W9 3.6 cmnt="},
      {161, With({{"ID", Variant("D1")}, {"MAJOR", Variant(3)}, {"MINOR", Variant(0)}, {"WVER", Variant("W1")}}),
       checkIn + "W1 3.0 cmnt="},
      // Null and what does not convert are 0, not missing.
      {161, With({{"ID", Variant("D1")}, {"MINOR", null}, {"CMNT", Variant("done")}}), read + checkIn + "W9 2.0 cmnt=done"},
      {161, With({{"ID", Variant("D1")}, {"MAJOR", Variant("x")}, {"MINOR", Variant(2.7)}, {"WVER", Variant("W1")}}),
       checkIn + "W1 0.2 cmnt="},
      {161, With({{"ID", Variant("D1")}, {"CMNT", null}}), kNullText},
      {162, With({{"ID", Variant("D1")}}), read + "DocumentUndoCheckOut Letters id=D1 wver=W9"},
      {162, With({{"ID", Variant("D1")}, {"WVER", Variant("W1")}}), "DocumentUndoCheckOut Letters id=D1 wver=W1"},
      {162, With({}), "Mandatory parameter ID is missing"},
      // One ID a line, whatever ends the line; a last line break adds none.
      {163, With({{"ID", Variant("D1")}, {"VERS", Variant("A\r\nB\n")}}), "DocumentFinalize Letters id=D1 vers=[A,B]"},
      {164, With({{"ID", Variant("D1")}, {"VERS", Variant("A\rB\nC")}}), "DocumentPack Letters id=D1 vers=[A,B,C]"},
      {164, With({{"ID", Variant("D1")}, {"VERS", Variant("")}}), "DocumentPack Letters id=D1 vers=[]"},
      {163, With({{"ID", Variant("D1")}, {"VERS", null}}), kNullText},
      {164, With({{"VERS", Variant("A")}}), "Mandatory parameter ID is missing"},
  };
  session->fStored = StoredDocument("V1");
  for (const auto& c : cases) {
    session->fLastWorking.clear();
    EXPECT_EQ(Outcome(c.number, c.params), c.outcome) << c.number;
    // Only a check-out answers, with the working version it passed.
    const std::vector<std::string> results =
        c.number == 160 && !session->fLastWorking.empty() ? std::vector<std::string>{"WVER"} : std::vector<std::string>{};
    EXPECT_EQ(lastAnswer.results, results) << c.number;
    EXPECT_EQ(lastWorking, session->fLastWorking) << c.number;
  }

  // A document the read does not find leaves the values missing.
  session->fStored = NewRecordSet({"VER"}, {});
  EXPECT_EQ(Outcome(161, With({{"ID", Variant("D1")}})), read + checkIn + " -1.-1 cmnt=");
  // Finalize and pack read "VERS" before they take a transaction.
  const int before = session->fFreshTransactions;
  EXPECT_EQ(Outcome(163, With({{"ID", Variant("D1")}})), "Mandatory parameter VERS is missing");
  EXPECT_EQ(session->fFreshTransactions, before);
}

// The record a check-out answers goes back as one payload beside "WVER".
TEST_F(DocumentRequestsTest, CheckOutAnswersTheCurrentRecordBesideTheWorkingVersion) {
  session->fCurrent = RecordSet(2);
  TSocketRequest request;
  request.SetRequestID(160);
  for (const auto& [name, value] : With({{"ID", Variant("D1")}, {"VER", Variant("V0")}})) request.AddParam(name, value);
  TSocketResponse response;
  connection->ProcessRequest(request, response);
  EXPECT_EQ(AnswerOf(response).results, std::vector<std::string>{"WVER"});
  EXPECT_EQ(VarToStr(response.Result("WVER", Variant(""))), session->fLastWorking);
  ASSERT_EQ(response.GetData().Count(), 1);
  EXPECT_TRUE(response.GetData().Get(0)->GetEncoded());
  EXPECT_EQ(RowsOf(*response.GetData().Get(0), TDataSerializationFormat::dsfBinary), 2);
}

// The file reads take the storage "STORAGE" names among the class's, and
// none for a name the class does not have.
TEST_F(DocumentRequestsTest, FileReadsNameTheirStorageAndKey) {
  const struct {
    int32_t number;
    Params params;
    std::string outcome;
  } cases[] = {
      {155, With({{"VER", Variant("V1")}}), "FilesRead Letters storage=none ver=V1"},
      {155, With({{"VER", Variant("V1")}, {"STORAGE", Variant("Archive")}}), "FilesRead Letters storage=Archive ver=V1"},
      {155, With({{"VER", Variant("V1")}, {"STORAGE", Variant("Elsewhere")}}), "FilesRead Letters storage=none ver=V1"},
      {155, With({{"VER", Variant("V1")}, {"STORAGE", Variant::Null()}}), kNullText},
      {155, With({}), "Mandatory parameter VER is missing"},
      {157, With({{"ID", Variant("F1")}, {"STORAGE", Variant("Archive")}}), "FileVersionsRead Letters storage=Archive id=F1"},
      {157, With({{"ID", Variant("F1")}, {"STORAGE", Variant("")}}), "FileVersionsRead Letters storage=none id=F1"},
      {157, With({}), "Mandatory parameter ID is missing"},
      {154, With({{"ARCHID", Variant("A1")}, {"STORAGE", Variant("Elsewhere")}}),
       "FileRetrieve Letters storage=none arch=A1 ext=false flags=false"},
      {154, With({{"ARCHID", Variant("A1")}, {"GETEXT", Variant(true)}, {"GETFLAGS", Variant("True")}}),
       "FileRetrieve Letters storage=none arch=A1 ext=true flags=true"},
      {154, With({{"ARCHID", Variant("A1")}, {"GETEXT", Variant("maybe")}}),
       "Could not convert variant of type (UnicodeString) into type (Boolean)"},
      {154, With({{"ARCHID", Variant::Null()}}), kNullText},
      {154, With({}), "Mandatory parameter ARCHID is missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.number, c.params), c.outcome) << c.number;

  // A read's record set is the one payload; none gives none.
  for (const bool rows : {true, false}) {
    session->fFileRows = rows ? RecordSet(3) : nullptr;
    for (const int32_t number : {155, 157}) {
      const TAnswer answer = Native(number, With({{"VER", Variant("V1")}, {"ID", Variant("F1")}}));
      EXPECT_EQ(answer.error, "") << number;
      EXPECT_EQ(answer.payloads, rows ? 1 : 0) << number;
      EXPECT_TRUE(answer.results.empty()) << number;
    }
  }
}

std::string Encrypted(const std::string& plain, const TEncryptionKey& key) {
  TStringStream source(plain);
  TMemoryStream target;
  EncryptDecrypt(source, key.Key, key.IV, target, true);
  return std::string(reinterpret_cast<const char*>(target.Memory()), static_cast<std::size_t>(target.Size()));
}

// A ZIP archive of the entries, as the project writes them.
std::string Zipped(const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string path = Environment().TemporaryFile(".zip");
  TEncryptedZipFile archive;
  archive.Create(path);
  for (const auto& [name, bytes] : entries) archive.Add(name, bytes);
  archive.Close();
  std::string bytes = ReadAll(path);
  std::filesystem::remove(path);
  return bytes;
}

// Request 154 on a stored file of the fixture's folder; the session
// answers it with the flags of each case.
class DocumentFileRequestTest : public DocumentRequestsTest {
 protected:
  DocumentFileRequestTest() {
    session->fFilePath = fStored;
    connection->SetIsHTTP(false);
  }
  ~DocumentFileRequestTest() override { std::filesystem::remove(fStored); }

  void Store(const std::string& bytes, TDocumentFileFlags flags) {
    std::ofstream(fStored, std::ios::binary) << bytes;
    session->fFlags = flags;
  }
  // What an HTTP client's request made of the item, or the error.
  struct TItem {
    std::string error, content, filePath, extension;
    bool serve = false, fileDelete = false, encoded = false;
    int32_t items = 0;
  };
  TItem OverHttp(const Params& params) {
    connection->SetIsHTTP(true);
    THTTPRequest http;
    http.SetDocument("/document/file");
    for (const auto& [name, value] : params) http.GetParams().Add(name, value);
    TDiscardedOutput output;
    THTTPResponse web(output, http, mime);
    TItem item;
    try {
      connection->ProcessRequest(http, web);
    } catch (const std::exception& error) {
      item.error = ErrorDescription(error.what());
    }
    connection->SetIsHTTP(false);
    item.items = web.GetData().Count();
    if (item.items != 1) return item;
    TLargeData& data = *web.GetData().Get(0);
    item.filePath = data.GetFilePath();
    item.extension = data.GetFileExt();
    item.serve = data.GetFileServe();
    item.fileDelete = data.GetFileDelete();
    item.encoded = data.GetEncoded();
    if (item.filePath.empty() && data.GetStream()) {
      TStream& stream = *data.GetStream();
      stream.SetPosition(0);
      item.content.resize(static_cast<std::size_t>(stream.GetSize()));
      stream.ReadBuffer(item.content.data(), stream.GetSize());
    }
    return item;
  }

  const std::string fStored = Environment().TemporaryDir() + "stored-" + NewUnicodeGuid() + ".bin";
  const TDocumentFileFlags kBoth{TDocumentFileFlag::ffEncrypted, TDocumentFileFlag::ffCompressed};
  TMimeTable mime;
};

// Natively the stored bytes as a file item that the transport reads and
// nobody deletes, with the extension only when asked; no results.
TEST_F(DocumentFileRequestTest, NativeClientsGetTheStoredFileAsItIs) {
  Store(Encrypted(Zipped({{"a.txt", "plain"}}), GetFileEncryptKey()), kBoth);
  for (const bool getExt : {false, true}) {
    TSocketRequest request;
    request.SetRequestID(154);
    for (const auto& [name, value] : With({{"ARCHID", Variant("A1")}, {"GETEXT", Variant(getExt)}}))
      request.AddParam(name, value);
    TSocketResponse response;
    connection->ProcessRequest(request, response);
    ASSERT_EQ(AnswerOf(response).error, "");
    EXPECT_TRUE(AnswerOf(response).results.empty());
    ASSERT_EQ(response.GetData().Count(), 1);
    TLargeData& item = *response.GetData().Get(0);
    EXPECT_EQ(item.GetStreamType(), "file");
    EXPECT_EQ(item.GetFilePath(), fStored);
    EXPECT_EQ(item.GetFileExt(), getExt ? ".txt" : "");
    EXPECT_TRUE(item.GetEncoded());
    EXPECT_FALSE(item.GetFileDelete());
    EXPECT_FALSE(item.GetFileServe());
  }
  EXPECT_TRUE(std::filesystem::exists(fStored));
}

// Over HTTP the extension and flags are always asked for, and the content
// is decoded as its flags say.
TEST_F(DocumentFileRequestTest, HttpClientsGetTheDecodedContent) {
  const TEncryptionKey key = GetFileEncryptKey();
  const std::string pair = Zipped({{"a.txt", "first"}, {"b.txt", "second"}});
  const struct {
    const char* name;
    std::string stored;
    TDocumentFileFlags flags;
    std::string content;  // of a stream item; empty: the stored file itself
  } cases[] = {
      {"encrypted single entry", Encrypted(Zipped({{"a.txt", "the plain text"}}), key), kBoth, "the plain text"},
      {"encrypted two entries", Encrypted(pair, key), kBoth, pair},
      {"encrypted only", Encrypted("not packed", key), {TDocumentFileFlag::ffEncrypted}, "not packed"},
      {"packed only", Zipped({{"a.txt", "packed"}}), {TDocumentFileFlag::ffCompressed}, "packed"},
      {"empty entry", Zipped({{"a.txt", ""}}), {TDocumentFileFlag::ffCompressed}, ""},
      {"no flags", "as stored", {}, ""},
      {"other flags", "signed", {TDocumentFileFlag::ffSigned}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.stored, c.flags);
    session->fCalls.clear();
    const TItem item = OverHttp(With({{"ARCHID", Variant("A1")}, {"GETEXT", Variant(false)}}));
    ASSERT_EQ(item.error, "");
    EXPECT_EQ(session->fCalls, std::vector<std::string>{"FileRetrieve Letters storage=none arch=A1 ext=true flags=true"});
    ASSERT_EQ(item.items, 1);
    EXPECT_EQ(item.extension, ".txt");
    EXPECT_TRUE(item.encoded);
    EXPECT_FALSE(item.fileDelete);
    const bool decoded = c.flags.Contains(TDocumentFileFlag::ffEncrypted) || c.flags.Contains(TDocumentFileFlag::ffCompressed);
    if (decoded) {
      EXPECT_EQ(item.filePath, "");
      EXPECT_FALSE(item.serve);
      EXPECT_EQ(item.content, c.content);
    } else {
      EXPECT_EQ(item.filePath, fStored);
      EXPECT_TRUE(item.serve);
    }
    EXPECT_EQ(ReadAll(fStored), c.stored) << "the stored file stays";
  }
}

// What cannot be decoded raises, naming the archive ID and not the path,
// and answers no item: a wrong key, damaged content, an entry beyond the
// limit (refused from its stored size, before it is unpacked).
TEST_F(DocumentFileRequestTest, HttpDecodingFailuresRaiseInsteadOfServing) {
  server->fConfiguration->fMaxUnpackedFileSize = 1 << 20;
  const TEncryptionKey key = GetFileEncryptKey();
  TEncryptionKey wrong = key;
  wrong.Key[0] = static_cast<char>(wrong.Key[0] ^ 0x55);
  std::string cut = Encrypted(Zipped({{"a.txt", "x"}}), key);
  cut.resize(cut.size() - 3);
  const struct {
    const char* name;
    std::string stored;
    TDocumentFileFlags flags;
    std::string error;
  } cases[] = {
      {"wrong key", Encrypted(std::string(100, 'x'), wrong), {TDocumentFileFlag::ffEncrypted}, "The file A1 cannot be decrypted: "},
      {"cut ciphertext", cut, kBoth, "The file A1 cannot be decrypted: "},
      {"not a ZIP archive", Encrypted("plain text", key), kBoth, "The file A1 cannot be unpacked: Zip: \"A1\" is not a ZIP archive!"},
      {"beyond the limit", Encrypted(Zipped({{"big.bin", std::string((1 << 20) + 1, '\0')}}), key), kBoth,
       "The file A1 cannot be unpacked: Zip: entry \"big.bin\" unpacks to more than 1048576 bytes!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.stored, c.flags);
    const TItem item = OverHttp(With({{"ARCHID", Variant("A1")}}));
    EXPECT_TRUE(item.error.starts_with(c.error)) << item.error;
    EXPECT_EQ(item.error.find(fStored), std::string::npos) << item.error;
    EXPECT_EQ(item.items, 0);
  }
  // At the limit it unpacks.
  Store(Encrypted(Zipped({{"big.bin", std::string(1 << 20, '\0')}}), key), kBoth);
  EXPECT_EQ(OverHttp(With({{"ARCHID", Variant("A1")}})).content.size(), std::size_t{1} << 20);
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
