// The data-class requests of the connection, driven through the dispatcher
// with the real request objects against a session that records the
// arguments each data-class operation receives, over a registry with the
// class "Letters" and the class "Topics".
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Streams.h"
#include "FamilyTestSupport.h"
#include "Server.Socket.ServerConnection.h"
#include "Socket.Request.h"

namespace kz::testing {
namespace {

constexpr const char* kLettersID = "0000000000000000000000000000A011";
constexpr const char* kTopicsID = "0000000000000000000000000000A022";
// Has the same form as the other two IDs but belongs to neither registered class, so a lookup with
// it finds nothing.
constexpr const char* kNoClassID = "0000000000000000000000000000DEAD";

// Gives a fake data class a fixed ID next to its name, so that handlers can find it in the
// registry by either one.
class IdentifiedClass final : public FakeDataClassBase {
 public:
  IdentifiedClass(std::string name, std::string id) : FakeDataClassBase(std::move(name)), fID(std::move(id)) {}
  std::string GetID() override { return fID; }

 private:
  std::string fID;
};

std::string Text(TStream* stream) {
  // A stream that was not passed reads "none" while an empty one reads as nothing, so
  // "layout=none" and "layout=" in a recorded call are different outcomes.
  if (!stream) return "none";
  std::string bytes(static_cast<std::size_t>(stream->GetSize()), '\0');
  // The stream may have been left at its end by whoever filled it, so it is rewound before its
  // whole size is read. Afterwards it stands at the end.
  stream->SetPosition(0);
  stream->ReadBuffer(bytes.data(), stream->GetSize());
  return bytes;
}

// Records "Operation argument ..." per data-class operation. Add and edit
// also note each descriptor as the session finds it ("file:<content>"
// from its file, "no file" without one), fill its archive ID, and then
// raise fFailure when set.
class RecordingSession final : public FakeServerSessionBase {
 public:
  Ref<ITransactions> Transactions() override { return fTransactions; }
  Ref<ITransaction> AcquireTransaction() override {
    // Counts the transactions requested, so a test can show that a request without a handler did
    // not even ask for one.
    ++fFreshTransactions;
    return New<NumberedTransaction>(0);
  }

  void DataClassAdd(const Ref<ITransaction>&, const std::string& id, const Ref<IParameters>& fields,
                    TStream* definition, TStream* layout, TStream* script, const Ref<IFileTransfer>& files,
                    const Ref<ILogAttributes>& changes) override {
    // Building this text is not just logging: Contents reads the payload files, remembers their
    // paths and fills in the archive IDs.
    Note(fmt::format("DataClassAdd id={} fields={} definition={} layout={} script={} files={} changes={}", id,
                     Count(fields), Text(definition), Text(layout), Text(script), Contents(files), LogID(changes)));
    // Raised only after the call has been noted, so a failing request has still had its files read
    // and their paths recorded for later checks.
    if (fFailure) throw EServerError("injected failure");
  }
  void DataClassEdit(const Ref<ITransaction>&, const std::string& id, const std::string& version,
                     const Ref<IParameters>& fields, TStream* definition, TStream* layout, TStream* script,
                     const Ref<IFileTransfer>& files, bool unlock, const Ref<ILogAttributes>& changes) override {
    Note(
        fmt::format("DataClassEdit id={} ver={} fields={} definition={} layout={} script={} files={} unlock={} "
                    "changes={}",
                    id, version, Count(fields), Text(definition), Text(layout), Text(script), Contents(files), unlock,
                    LogID(changes)));
    // Fails at the same point as an add, after the note, which lets one test drive both requests
    // through success and failure.
    if (fFailure) throw EServerError("injected failure");
  }
  void DataClassDelete(const Ref<ITransaction>&, const std::string& id, const std::string& name,
                       const Ref<ILogAttributes>& changes) override {
    Note(fmt::format("DataClassDelete id={} name={} changes={}", id, name, LogID(changes)));
  }
  Ref<IClassMetadatas> DataClassGetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass,
                                            TDateTime since) override {
    // A null class is recorded as "none", which here stands for a read of every class. The date is
    // written as its plain day number, for example 45000.5.
    Note(fmt::format("DataClassGetMetadata class={} since={}", Name(dataClass), since));
    return fMetadata;
  }
  void DataClassSetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, TStream* definition,
                            TStream* layout, TStream* script) override {
    Note(fmt::format("DataClassSetMetadata class={} definition={} layout={} script={}", Name(dataClass),
                     Text(definition), Text(layout), Text(script)));
  }
  void DataClassSaveScript(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, TStream* script) override {
    Note(fmt::format("DataClassSaveScript class={} script={}", Name(dataClass), Text(script)));
  }
  Ref<IData> DataClassDependencysRead(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass,
                                      TDataClassTypes::DependencyRelation relation) override {
    // The relation is recorded as its number, so expectations can be compared with the value the
    // request carried.
    Note(fmt::format("DataClassDependencysRead class={} relation={}", Name(dataClass), static_cast<int>(relation)));
    return fDependencies;
  }
  void DataClassDependencyEdit(const Ref<ITransaction>&, const std::string& label, const std::string& jsName,
                               const Ref<IDataClass>& dataClass, const std::string& fieldName,
                               const Ref<IDataClass>& refDataClass, const std::string& refFieldName,
                               TDataClassTypes::DependencyType type, TDataClassTypes::DependencyRelation relation,
                               int32_t position) override {
    // Both classes are written by the name of the object found in the registry, not by the text of
    // the request, so a request for "topics" shows up as "Topics".
    Note(fmt::format("DataClassDependencyEdit {}/{} {}.{} -> {}.{} type={} relation={} pos={}", label, jsName,
                     Name(dataClass), fieldName, Name(refDataClass), refFieldName, static_cast<int>(type),
                     static_cast<int>(relation), position));
  }

  std::vector<std::string> fCalls;
  // The files the descriptors named while the session ran.
  std::vector<std::string> fSeenPaths;
  int fFreshTransactions = 0;
  Ref<TServerTransactions> fTransactions = New<TServerTransactions>();
  // What the metadata read returns. It stays null unless a test sets it, and the handler has to
  // cope with that.
  Ref<IClassMetadatas> fMetadata;
  // What the dependency read returns. Null stands for no record set, which is a case of its own in
  // the tests.
  Ref<IData> fDependencies;
  bool fFailure = false;

 private:
  void Note(std::string call) { fCalls.push_back(std::move(call)); }
  // Has to run while the session is being called, because the payload files exist only until the
  // request is answered. A missing list gives "none", and an empty one gives "[]".
  std::string Contents(const Ref<IFileTransfer>& files) {
    if (!files) return "none";
    std::string text = "[";
    for (int32_t i = 0; i < files->Count(); ++i) {
      TFileTransferItem& item = *files->Get(i);
      if (i > 0) text += ",";
      if (!item.GetFilePath().empty()) {
        fSeenPaths.push_back(item.GetFilePath());
        text += "file:" + ReadAll(item.GetFilePath());
      } else {
        text += "no file";
      }
      // Every descriptor gets an ID from its position, with or without a file. "ARCH-0", "ARCH-1"
      // and so on in the answer then prove that the client receives the very list the session
      // changed.
      item.SetArchiveID(fmt::format("ARCH-{}", i));
    }
    return text + "]";
  }
  // Tells a missing parameter list, "none", from one that is present but empty, "0".
  static std::string Count(const Ref<IParameters>& fields) { return fields ? std::to_string(fields->Count()) : "none"; }
  static std::string LogID(const Ref<ILogAttributes>& changes) { return changes ? changes->GetLogID() : "none"; }
  static std::string Name(const Ref<IDataClass>& dataClass) { return dataClass ? dataClass->GetName() : "none"; }
};

// A descriptor list as a client sends it: for each entry its large-data
// index and the local path it claims.
std::string FilesText(const std::vector<std::pair<int32_t, std::string>>& entries) {
  const Ref<TFileTransfer> files = New<TFileTransfer>();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    TFileTransferItem* item = files->AddFile(fmt::format("F{}", i), fmt::format("f{}.txt", i), "", "", 0, 0, "", 0, 1,
                                             "insert", "", TDocumentFileFlags{}, "", "");
    // The index counts the request's large-data items from 0, and -1 marks a descriptor without a
    // payload.
    item->SetLargeDataIndex(entries[i].first);
    // Only a claim by the client: the tests check that this path never reaches the session.
    item->SetFilePath(entries[i].second);
  }
  return files->ToString();
}

class DataClassRequestsTest : public TFamilyTest<RecordingSession> {
 protected:
  DataClassRequestsTest() : TFamilyTest(Ref<IDataClass>(New<IdentifiedClass>("Letters", kLettersID).get())) {
    // The base class registers "Letters" and this adds the second class. The temporary made by New
    // lives to the end of the statement, so the pointer is still valid when the new reference is
    // taken from it.
    registry->fItems.push_back(Ref<IDataClass>(New<IdentifiedClass>("Topics", kTopicsID).get()));
  }

  // `payloads` become the request's large-data items, in memory.
  TAnswer Native(int32_t number, const Params& params, const std::vector<std::string>& payloads = {}) {
    TSocketRequest request;
    request.SetRequestID(number);
    for (const auto& [name, value] : params) request.AddParam(name, value);
    // Items are added in the order of the list, so the first payload has index 0, the number a
    // descriptor must carry to claim it.
    for (const std::string& bytes : payloads)
      request.GetData().Add(false, "")->GetStream()->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    TSocketResponse response;
    connection->ProcessRequest(request, response);
    // Kept aside because the tests read only the names of the results from the returned answer,
    // while some also need the text of these two. A result that is absent leaves an empty string.
    lastFiles = VarToStr(response.Result("files", Variant("")));
    lastMeta = VarToStr(response.Result("meta", Variant("")));
    return AnswerOf(response);
  }
  // The session's calls, or the description of the error.
  std::string Outcome(int32_t number, const Params& params) {
    // Earlier calls are dropped first, so the outcome describes this request alone and one session
    // can serve a whole table of cases.
    session->fCalls.clear();
    const TAnswer answer = Native(number, params);
    // An error takes the place of the calls, so a table row expects either an error description or
    // a list of calls, never both.
    if (!answer.error.empty()) return answer.Description();
    std::string calls;
    for (const std::string& call : session->fCalls) calls += (calls.empty() ? "" : "; ") + call;
    return calls;
  }

  std::string lastFiles, lastMeta;
};

// The keys of a dependency edit but those left out.
Params DependencyKeys(const std::set<std::string>& without = {}) {
  // "topics" is deliberately in another case than the registered "Topics": the edit must still
  // find the class, so the lookup by name ignores case.
  const Params all = {
      {"CLASS_NAME", Variant("Letters")}, {"REF_CLASS_NAME", Variant("topics")}, {"LABEL", Variant("Topic")},
      {"JS", Variant("topic")},           {"FIELD_NAME", Variant("TOPIC")},      {"REF_FIELD_NAME", Variant("ID")},
      {"REF_TYPE", Variant(1)},           {"DEPEND_RELATION", Variant(0)},       {"POS", Variant(3)}};
  Params kept;
  // Leaving a key out serves two purposes: testing its absence, and making room for a caller to
  // append the same key with another value.
  for (const auto& entry : all)
    if (!without.count(entry.first)) kept.push_back(entry);
  return kept;
}

// How each handler converts its keys, in which order it reads them and
// what it passes for a missing one.
TEST_F(DataClassRequestsTest, KeysAreReadInOrderAndPassedOn) {
  // Holds one parameter, so once the handler has parsed its text the session records "fields=1".
  const Ref<TParameters> fields = New<TParameters>();
  fields->Add("NAME", Variant("Letters"));
  const std::string fieldsText = ObjectText(fields.get());
  const Ref<TLogAttributes> changes = New<TLogAttributes>();
  // The log ID is all the session records of a change log, so "changes=L1" shows that the text was
  // parsed and handed on.
  changes->SetLogID("L1");
  const std::string changesText = changes->ToString(false);
  const std::string lettersID = kLettersID;
  const std::string add = "DataClassAdd id=N1 fields=";
  // Stops right before the value of unlock, so the cases can show that an edit without that key
  // passes true and that only an explicit false turns it off.
  const std::string edit = "DataClassEdit id=" + lettersID +
                           " ver=V1 fields=none definition=none layout=none "
                           "script=none files=none unlock=";
  const struct {
    int32_t number;
    Params params;
    std::string outcome;
  } cases[] = {
      {302, {}, "Mandatory parameter ID is missing"},
      {302, {{"ID", Variant::Null()}}, "Could not convert variant of type (Null) into type (UnicodeString)"},
      {302, {{"ID", Variant("N1")}}, add + "none definition=none layout=none script=none files=none changes=none"},
      {302,
       {{"ID", Variant("N1")},
        {"fields", Variant(fieldsText)},
        {"definition", Variant("{def}")},
        {"layout", Variant("lay")},
        {"SCRIPT", Variant("js")},
        {"changedFields", Variant(changesText)}},
       add + "1 definition={def} layout=lay script=js files=none changes=L1"},
      {303, {{"ID", Variant(lettersID)}}, "Mandatory parameter VER is missing"},
      {303, {{"ID", Variant(lettersID)}, {"VER", Variant("V1")}}, edit + "true changes=none"},
      {303,
       {{"ID", Variant(lettersID)}, {"VER", Variant("V1")}, {"unlock", Variant(false)}},
       edit + "false changes=none"},
      {303,
       {{"ID", Variant(lettersID)}, {"VER", Variant("V1")}, {"changedFields", Variant(changesText)}},
       edit + "true changes=L1"},
      {304, {{"ID", Variant(lettersID)}}, "Mandatory parameter NAME is missing"},
      // The change log of a delete comes under "fields" alone.
      {304,
       {{"ID", Variant(lettersID)}, {"NAME", Variant("Letters")}, {"changedFields", Variant(changesText)}},
       "DataClassDelete id=" + lettersID + " name=Letters changes=none"},
      {304,
       {{"ID", Variant(lettersID)}, {"NAME", Variant("Letters")}, {"fields", Variant(changesText)}},
       "DataClassDelete id=" + lettersID + " name=Letters changes=L1"},
      // Without "MDAT" the day count 0, empty-like NullDate; an unknown or
      // empty ID reads every class.
      {305, {}, "DataClassGetMetadata class=none since=0"},
      {305, {{"MDAT", Variant("")}}, "DataClassGetMetadata class=none since=-700000"},
      {305, {{"MDAT", Variant::Null()}}, "DataClassGetMetadata class=none since=-700000"},
      {305,
       {{"MDAT", Variant(45000.5)}, {"ID", Variant(AsciiLowerCase(kTopicsID))}},
       "DataClassGetMetadata class=Topics since=45000.5"},
      {305, {{"ID", Variant(kNoClassID)}}, "DataClassGetMetadata class=none since=0"},
      {305, {{"MDAT", Variant("soon")}}, "Could not convert variant of type (UnicodeString) into type (Date)"},
      // The three texts are read before the class is looked at.
      {306,
       {{"ID", Variant(kNoClassID)}, {"definition", Variant("d")}, {"layout", Variant("l")}},
       "Mandatory parameter SCRIPT is missing"},
      {306,
       {{"ID", Variant(lettersID)}, {"definition", Variant("d")}, {"layout", Variant("")}, {"SCRIPT", Variant("s")}},
       "DataClassSetMetadata class=Letters definition=d layout= script=s"},
      {330, DependencyKeys({"POS"}), "Mandatory parameter POS is missing"},
      {330, {}, "Mandatory parameter CLASS_NAME is missing"},
      {330, DependencyKeys({"CLASS_NAME"}), "Mandatory parameter CLASS_NAME is missing"},
      {330, DependencyKeys(), "DataClassDependencyEdit Topic/topic Letters.TOPIC -> Topics.ID type=1 relation=0 pos=3"},
      {331, {{"CLASS_NAME", Variant("Letters")}}, "Mandatory parameter DEPEND_RELATION is missing"},
      {331,
       {{"CLASS_NAME", Variant("Letters")}, {"DEPEND_RELATION", Variant(1)}},
       "DataClassDependencysRead class=Letters relation=1"},
      {332, {}, "Mandatory parameter ID is missing"},
      {332, {{"ID", Variant(lettersID)}}, "DataClassSaveScript class=Letters script=none"},
      {332, {{"ID", Variant(lettersID)}, {"SCRIPT", Variant("js")}}, "DataClassSaveScript class=Letters script=js"},
  };
  // Rows that lack several keys fix the reading order, since only the first missing one is
  // reported: a dependency edit without any keys names CLASS_NAME. A key that is present but null
  // is a different error from a missing one, as the two failing adds show for ID.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.number, c.params), c.outcome) << c.number;
}

// Dependency kinds outside their enumerations are refused, not stored.
TEST_F(DataClassRequestsTest, DependencyNumbersOutsideTheirKindsAreRefused) {
  // The valid value is removed and a bad one appended, so the key occurs once. Handlers look keys
  // up by name, so its place at the end does not matter.
  Params typed = DependencyKeys({"REF_TYPE"});
  // The first number above the allowed 0 to 3. The relations below are tried at -1 and 2, one step
  // outside each end of 0 to 1.
  typed.push_back({"REF_TYPE", Variant(4)});
  Params related = DependencyKeys({"DEPEND_RELATION"});
  related.push_back({"DEPEND_RELATION", Variant(-1)});
  EXPECT_EQ(Outcome(330, typed), "REF_TYPE 4 is not a dependency type (0 to 3)");
  EXPECT_EQ(Outcome(330, related), "DEPEND_RELATION -1 is not a dependency relation (0 or 1)");
  EXPECT_EQ(Outcome(331, {{"CLASS_NAME", Variant("Letters")}, {"DEPEND_RELATION", Variant(2)}}),
            "DEPEND_RELATION 2 is not a dependency relation (0 or 1)");
  EXPECT_TRUE(session->fCalls.empty());
}

// A class that a request works on must exist: once the keys are read, an
// unknown ID or name is refused before the session is called.
TEST_F(DataClassRequestsTest, RequestsOnAnUnknownClassAreRefusedBeforeTheSession) {
  Params unknownRef = DependencyKeys({"REF_CLASS_NAME"});
  unknownRef.push_back({"REF_CLASS_NAME", Variant("Nope")});
  Params unknownOwner = DependencyKeys({"CLASS_NAME"});
  unknownOwner.push_back({"CLASS_NAME", Variant("Gone")});
  // The last field is the text the error must quote, exactly as the request sent it. An empty ID
  // is refused in the same way, with nothing between the two spaces of the message, whereas the
  // metadata read accepts an unknown ID and reads every class.
  const struct {
    int32_t number;
    Params params;
    std::string named;
  } cases[] = {
      {306,
       {{"ID", Variant(kNoClassID)}, {"definition", Variant("d")}, {"layout", Variant("l")}, {"SCRIPT", Variant("s")}},
       kNoClassID},
      {330, unknownOwner, "Gone"},
      {330, unknownRef, "Nope"},
      {331, {{"CLASS_NAME", Variant("Nope")}, {"DEPEND_RELATION", Variant(0)}}, "Nope"},
      {332, {{"ID", Variant(kNoClassID)}, {"SCRIPT", Variant("js")}}, kNoClassID},
      {332, {{"ID", Variant("")}}, ""},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the check for no calls below speaks for that request alone.
    session->fCalls.clear();
    const TAnswer answer = Native(c.number, c.params);
    EXPECT_EQ(answer.Description(), fmt::format("Data class {} does not exist!", c.named)) << c.number;
    EXPECT_EQ(ErrorTextValue(answer.error, "ExceptionClass"), "EServerError") << c.number;
    // The same method name is expected for all of these requests, whichever handler refused the
    // class, so it is part of the error text that clients receive.
    EXPECT_EQ(ErrorTextValue(answer.error, "Method"), "ServerSession.ProcessDataClassRequests") << c.number;
    EXPECT_EQ(ErrorTextValue(answer.error, "ErrorCode"), "0") << c.number;
    EXPECT_EQ(ErrorTextValue(answer.error, "Severity"), "esError") << c.number;
    EXPECT_TRUE(session->fCalls.empty()) << c.number;
    EXPECT_EQ(answer.payloads, 0) << c.number;
  }
}

// Each descriptor with a payload index gets the payload's file; one
// without keeps no client path; "files" answers the list as the session
// left it, and only when it was sent.
TEST_F(DataClassRequestsTest, AddAndEditHandTheirPayloadsToTheDescriptors) {
  // One set of parameters serves both numbers: the edit needs VER, and the add succeeds with it
  // present.
  for (const int32_t number : {302, 303}) {
    SCOPED_TRACE(number);
    const Params plain = {{"ID", Variant(kLettersID)}, {"VER", Variant("V1")}};
    TAnswer answer = Native(number, plain);
    ASSERT_EQ(answer.error, "");
    // No "files" was sent, so none may come back. An answer with an empty list would fail here.
    EXPECT_TRUE(answer.results.empty());

    Params withFiles = plain;
    // The indexes are crossed so that position cannot stand in for them: descriptor 0 asks for
    // payload 1, "second", and descriptor 2 for payload 0, "first". Descriptor 1 has no payload
    // and must reach the session with an empty path, and the path claimed by descriptor 2 must
    // give way to the payload's file.
    withFiles.push_back({"files", Variant(FilesText({{1, ""}, {-1, "/etc/passwd"}, {0, "/etc/hostname"}}))});
    session->fCalls.clear();
    answer = Native(number, withFiles, {"first", "second"});
    ASSERT_EQ(answer.error, "");
    ASSERT_EQ(session->fCalls.size(), 1u);
    EXPECT_NE(session->fCalls.front().find("files=[file:second,no file,file:first]"), std::string::npos)
        << session->fCalls.front();
    EXPECT_EQ(answer.results, std::vector<std::string>{"files"});
    // The answer is parsed back into a list, as a client would do it, rather than compared as
    // text.
    const Ref<TFileTransfer> returned = New<TFileTransfer>();
    returned->FromString(lastFiles);
    ASSERT_EQ(returned->Count(), 3) << lastFiles;
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(returned->Get(i)->GetArchiveID(), fmt::format("ARCH-{}", i));
    // The path that the client claimed for this descriptor is not sent back either.
    EXPECT_EQ(returned->Get(1)->GetFilePath(), "");
  }
}

// The payload files of an add or an edit are gone as soon as the request
// is answered, whether the session accepted it or failed.
TEST_F(DataClassRequestsTest, PayloadFilesGoWhenTheRequestIsAnswered) {
  for (const bool failure : {false, true})
    for (const int32_t number : {302, 303}) {
      SCOPED_TRACE(fmt::format("{} failure={}", number, failure));
      session->fFailure = failure;
      session->fSeenPaths.clear();
      // Taken before the request, so files that were already there do not count. The comparison at
      // the end also catches a leftover file that no descriptor named.
      const std::set<std::string> before = TemporaryFiles();
      const TAnswer answer = Native(
          number,
          {{"ID", Variant(kLettersID)}, {"VER", Variant("V1")}, {"files", Variant(FilesText({{0, ""}, {1, ""}}))}},
          {"one", "two"});
      EXPECT_EQ(answer.error.empty(), !failure);
      // Without this count the loop below would pass even if the session had seen no files. The
      // session read both while it ran, so they did exist before they were removed.
      ASSERT_EQ(session->fSeenPaths.size(), 2u);
      for (const std::string& path : session->fSeenPaths) EXPECT_FALSE(std::filesystem::exists(path)) << path;
      EXPECT_EQ(TemporaryFiles(), before);
    }
}

// The metadata read answers "meta" with the list's text; the dependency
// read exactly one payload, also for no record set, and no result.
TEST_F(DataClassRequestsTest, MetadataIsAResultAndDependenciesOnePayload) {
  const Ref<TClassMetadatas> metadata = New<TClassMetadatas>();
  TClassMetadata* entry = metadata->Add();
  entry->SetId(kLettersID);
  entry->SetScript("js");
  // The session shares the object that the test keeps, so the expected text can be taken from the
  // same list after the request.
  session->fMetadata = Ref<IClassMetadatas>(metadata.get());
  TAnswer answer = Native(305, {});
  ASSERT_EQ(answer.error, "");
  EXPECT_EQ(answer.results, std::vector<std::string>{"meta"});
  EXPECT_EQ(answer.payloads, 0);
  EXPECT_EQ(lastMeta, metadata->ToString());

  // The second round has no record set at all, and the handler must still answer with one encoded
  // payload.
  for (const Ref<IData>& rows : {RecordSet(2), Ref<IData>()}) {
    session->fDependencies = rows;
    // Built by hand instead of through Native, because the payload itself is inspected below and
    // Native returns only what AnswerOf draws from the response.
    TSocketRequest request;
    request.SetRequestID(331);
    // Lower case again, so this read also has to find "Letters" whatever the case of the name.
    request.AddParam("CLASS_NAME", Variant("letters"));
    request.AddParam("DEPEND_RELATION", Variant(0));
    TSocketResponse response;
    connection->ProcessRequest(request, response);
    answer = AnswerOf(response);
    ASSERT_EQ(answer.error, "");
    EXPECT_TRUE(answer.results.empty());
    ASSERT_EQ(answer.payloads, 1);
    EXPECT_TRUE(response.GetData().Get(0)->GetEncoded());
    // Rows are counted only when there was a record set. For the null one, the single encoded
    // payload is all that is checked.
    if (rows) {
      EXPECT_EQ(RowsOf(*response.GetData().Get(0), TDataSerializationFormat::dsfBinary), 2);
    }
  }
}

TEST_F(DataClassRequestsTest, NumbersWithoutAHandlerDoNothing) {
  // Mostly the direct neighbours of the handled ranges 302 to 306 and 330 to 332, where a wrong
  // bound would show first. The ID is valid, so a handler reached by mistake would have a class to
  // work on.
  for (const int32_t number : {250, 301, 307, 329, 333, 339}) {
    const TAnswer answer = Native(number, {{"ID", Variant(kLettersID)}});
    EXPECT_EQ(answer.error, "") << number;
    EXPECT_TRUE(answer.results.empty()) << number;
    EXPECT_EQ(answer.payloads, 0) << number;
  }
  EXPECT_TRUE(session->fCalls.empty());
  // Nothing was acquired either, so an unhandled number is dropped before any transaction is
  // requested.
  EXPECT_EQ(session->fFreshTransactions, 0);
}

}  // namespace
}  // namespace kz::testing
