/*
 * Pins the exact text that two JSON writers make from a parameter list and its payloads, and the
 * rules by which payload items own streams and temporary files. The writer tests fill a
 * TParameters and a TLargeDataList, then compare the whole text or parse it back with TJsonValue.
 * The TLargeData tests follow an item from its declared type and size, through the first GetStream
 * that creates the stream, to the end of the list, which removes the file. The last tests use
 * requests and responses without a connection and raise a transfer error again from its text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Common.Environment.h"
#include "Common.Json.h"
#include "Common.Utils.h"
#include "Socket.Request.h"

namespace kz {
namespace {

// Puts the text into the list as a stream that the list owns: release() gives up the unique_ptr
// and the true after encoded tells the item to free the stream. The returned pointer is borrowed
// and ends with the list.
TStream* AddText(TLargeDataList& list, std::string_view text, bool encoded) {
  auto stream = std::make_unique<TStringStream>(text);
  TStream* raw = stream.get();
  list.Add(stream.release(), encoded, true, "", "", "", false, "");
  return raw;
}

// ---------------------------------------------------------------------------
// TransferToPrettyJSON

TEST(TransferToPrettyJSON, WritesOneIndentedMemberPerEntry) {
  Ref<TParameters> empty = New<TParameters>();
  // An empty list still gets both line breaks, so the braces stand on their own lines with an
  // empty line between them.
  EXPECT_EQ(TransferToPrettyJSON(0, *empty, nullptr), "{\n\n}");
  EXPECT_EQ(empty->Count(), 0) << "id 0 adds nothing";

  Ref<TParameters> list = New<TParameters>();
  list->Add("success", Variant(true));
  list->Add("count", Variant(int32_t(2)));
  EXPECT_EQ(TransferToPrettyJSON(0, *list, nullptr), "{\n  \"success\": true,\n  \"count\": 2\n}");
}

// A nonzero id is written into the list the caller passed, not into a copy, so the entry is still
// there after the call.
TEST(TransferToPrettyJSON, TransactionIdIsAddedToTheCallersListOnce) {
  const struct {
    const char* name;
    bool alreadyThere;
  } cases[] = {{"new entry", false}, {"replaced entry", true}};
  for (const auto& c : cases) {
    Ref<TParameters> list = New<TParameters>();
    list->Add("success", Variant(true));
    // With the entry present the count is 2 before and after the call, and the old value 1 becomes
    // 5. Without it the count grows from 1 to 2. A second entry of the same name would give 3.
    if (c.alreadyThere) list->Add("transactionId", Variant(int64_t(1)));
    const std::string text = TransferToPrettyJSON(5, *list, nullptr);
    EXPECT_EQ(list->Count(), 2) << c.name;
    EXPECT_EQ(VarToStr(list->Value("transactionId")), "5") << c.name;
    const TJsonValue parsed = TJsonValue::Parse(text);
    ASSERT_EQ(parsed.Count(), 2u) << text;
    EXPECT_EQ(parsed.Find("transactionId")->Text(), "5") << c.name;
  }
}

// One payload stands directly after "data", while several become an array separated by a comma and
// a line break. JSON text that is not marked encoded is copied as it is. The encoded "AB" becomes
// the Base64 string "QUI=".
TEST(TransferToPrettyJSON, PayloadsFollowAsDataWithOneOrSeveralValues) {
  Ref<TParameters> list = New<TParameters>();
  TLargeDataList one;
  AddText(one, R"({"a":1})", false);
  EXPECT_EQ(TransferToPrettyJSON(0, *list, &one), "{\n  \"data\": {\"a\":1}\n}");

  list->Add("ok", Variant(true));
  TLargeDataList three;
  AddText(three, "[1,2]", false);
  AddText(three, "AB", true);
  AddText(three, "\"text\"", false);
  EXPECT_EQ(TransferToPrettyJSON(0, *list, &three),
            "{\n  \"ok\": true,\n  \"data\": [ [1,2],\n\"QUI=\",\n\"text\" ]\n}");
}

TEST(TransferToPrettyJSON, BinaryPayloadIsOneBase64StringWithEscapedLineBreak) {
  Ref<TParameters> list = New<TParameters>();
  TLargeDataList payloads;
  std::string bytes(100, '\0');
  // The product passes 127 from i = 19 on (133) and wraps at 256, so the payload holds bytes that
  // are not plain text.
  for (int i = 0; i < 100; ++i) bytes[i] = static_cast<char>(i * 7);
  AddText(payloads, bytes, true);
  const std::string text = TransferToPrettyJSON(0, *list, &payloads);
  const std::string base64 = EncodeBase64({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  // A Base64 line of 76 characters carries 57 bytes. The other 43 bytes need 15 groups of four,
  // which is 60 characters, and the line break between the two lines adds 2.
  ASSERT_EQ(base64.size(), 76u + 2 + 60);
  // The raw line break at positions 76 and 77 is cut out and replaced by its four-character JSON
  // escape. Parsing turns the escape back, so the next check finds the unchanged Base64 text.
  EXPECT_EQ(text, "{\n  \"data\": \"" + base64.substr(0, 76) + "\\r\\n" + base64.substr(78) + "\"\n}");
  EXPECT_EQ(TJsonValue::Parse(text).Find("data")->Text(), base64);
}

// Names from clients and stored texts must not break the answer nor add
// members to it.
TEST(TransferToPrettyJSON, HostileNamesAndNonJsonPayloadsStillParse) {
  // None of these payloads is a complete JSON value, so each must come out as a quoted string.
  // Copied as it is, the second would add a third member, and the third would leave an object
  // open. The first two names need escaping themselves.
  const struct {
    const char* name;
    const char* payload;
  } cases[] = {
      {"a\"b", "plain words"},
      {"x\\\n", "1, \"injected\": true"},
      {"ok", "{\"open\": "},
      {"ok", ""},
  };
  for (const auto& c : cases) {
    Ref<TParameters> list = New<TParameters>();
    list->Add(c.name, Variant(std::string("v")));
    TLargeDataList payloads;
    AddText(payloads, c.payload, false);
    const std::string text = TransferToPrettyJSON(0, *list, &payloads);
    TJsonValue parsed;
    ASSERT_NO_THROW(parsed = TJsonValue::Parse(text)) << text;
    // Two members means the one list entry plus "data", so nothing in a name or payload became a
    // member of its own.
    ASSERT_EQ(parsed.Count(), 2u) << text;
    EXPECT_EQ(parsed.Find(c.name)->Text(), "v") << text;
    EXPECT_EQ(parsed.Find("data")->Text(), c.payload) << text;
  }
}

// The type "none" gives an item no stream. Its place in the array is kept by an empty string,
// whether the item is encoded or not.
TEST(TransferToPrettyJSON, ItemWithoutStreamIsAnEmptyString) {
  Ref<TParameters> list = New<TParameters>();
  TLargeDataList payloads;
  payloads.Add(false, "none");
  payloads.Add(true, "none");
  EXPECT_EQ(TransferToPrettyJSON(0, *list, &payloads), "{\n  \"data\": [ \"\",\n\"\" ]\n}");
}

// ---------------------------------------------------------------------------
// TransferToInternalJSON

std::string WithoutTime(const std::string& text) {
  // The time differs on each run, so it is replaced by T before comparing. A time in another
  // format does not match the pattern, stays in the text and makes the comparison fail.
  static const std::regex time(R"("time": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")");
  return std::regex_replace(text, time, "\"time\": T");
}

// Unlike TransferToPrettyJSON, this writer leaves the caller's list alone and puts the id only
// into the text. It also writes "AB" as Base64 although the payload is not marked encoded.
TEST(TransferToInternalJSON, WritesIdTimeAndTheListWithThePayloadsLast) {
  Ref<TParameters> list = New<TParameters>();
  list->Add("success", Variant(true));
  TLargeDataList one;
  AddText(one, "AB", false);
  const std::string text = TransferToInternalJSON(7, "results", *list, &one);
  EXPECT_EQ(WithoutTime(text),
            "{\n \"transactionId\": 7,\n \"time\": T,\n \"results\": "
            "[{\"name\":\"success\",\"value\":true},{ \"name\": \"data\", \"value\": \"QUI=\" }\n ] }")
      << text;
  EXPECT_EQ(list->Count(), 1) << "the list is not changed";

  const TJsonValue parsed = TJsonValue::Parse(text);
  ASSERT_EQ(parsed.Members().size(), 3u);
  EXPECT_EQ(parsed.Members()[0].Name, "transactionId");
  EXPECT_EQ(parsed.Members()[1].Name, "time");
  TDateTime time = 0;
  EXPECT_TRUE(ISO8601ToDate(parsed.Members()[1].Value.Text(), time));
  // Date values count days, so 1.0 / 24 allows a difference of one hour.
  EXPECT_NEAR(time, NowUtc(), 1.0 / 24);
  EXPECT_EQ(parsed.Members()[2].Name, "results");
}

TEST(TransferToInternalJSON, SeveralPayloadsAreOneArrayOfBase64Texts) {
  // Id 0 leaves the transactionId member out, and an empty list without payloads still gives a
  // "results" array.
  const struct {
    const char* name;
    int payloads;
    int64_t id;
    const char* want;
  } cases[] = {
      {"empty", 0, 0, "{\n \"time\": T,\n \"results\": [ ] }"},
      {"only payloads", 2, 0,
       "{\n \"time\": T,\n \"results\": [{ \"name\": \"data\", \"value\": [\"QUI=\", \"QUI=\"] }\n ] }"},
  };
  for (const auto& c : cases) {
    Ref<TParameters> list = New<TParameters>();
    TLargeDataList payloads;
    // Only the first payload is marked encoded, yet both come out as the same Base64 text: the
    // mark makes no difference in this format.
    for (int i = 0; i < c.payloads; ++i) AddText(payloads, "AB", i == 0);
    const std::string text = TransferToInternalJSON(c.id, "results", *list, &payloads);
    EXPECT_EQ(WithoutTime(text), c.want) << c.name;
    EXPECT_NO_THROW(TJsonValue::Parse(text)) << text;
  }
}

// ---------------------------------------------------------------------------
// TLargeData and TLargeDataList

bool IsInTemporaryFolder(const std::string& path) {
  // The prefix shows where the path points, and exists() shows that the file was really created
  // there.
  return !path.empty() && path.starts_with(Environment().TemporaryDir()) && std::filesystem::exists(path);
}

// An empty type lets the declared size decide: SwitchSize itself still stays in memory, and one
// byte more goes to a file. A named type wins over the size, so "memory" holds even for 1 << 30.
// An unknown type gives no stream, like "none".
TEST(TLargeData, StreamTypeAndDeclaredSizeChooseMemoryFileOrNone) {
  enum TWant { wMemory, wFile, wNone };
  const struct {
    const char* type;
    int32_t declared;
    TWant want;
  } cases[] = {
      {"", 0, wMemory},
      {"", TLargeData::SwitchSize, wMemory},
      {"", TLargeData::SwitchSize + 1, wFile},
      {"memory", 1 << 30, wMemory},
      {"file", 0, wFile},
      {"none", 0, wNone},
      {"other", 10, wNone},
  };
  for (const auto& c : cases) {
    std::string path;
    {
      // The list ends with this inner block while path lives on, so the check below it sees what
      // the item's destruction did to the file.
      TLargeDataList list;
      TLargeData* item = list.Add(false, c.type);
      item->SetDeclaredSize(c.declared);
      TStream* stream = item->GetStream();
      EXPECT_EQ(stream == nullptr, c.want == wNone) << c.type << c.declared;
      EXPECT_EQ(dynamic_cast<TMemoryStream*>(stream) != nullptr, c.want == wMemory) << c.type << c.declared;
      EXPECT_EQ(dynamic_cast<TBufferedFileStream*>(stream) != nullptr, c.want == wFile) << c.type << c.declared;
      EXPECT_EQ(item->GetStream(), stream) << "created once";
      path = item->GetFilePath();
      EXPECT_EQ(IsInTemporaryFolder(path), c.want == wFile) << c.type << c.declared;
      if (c.want == wFile) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type bits. What remains must be read and write for the owner
        // alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_TRUE(item->GetFileDelete());
      }
      // Once a stream exists its real size counts, here 0, whatever was declared. Without a stream
      // the declared size is returned, as with "other" and its 10.
      EXPECT_EQ(item->GetStreamSize(), stream ? 0 : c.declared);
    }
    if (!path.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path)) << "the item deletes its file";
    }
  }
}

TEST(TLargeDataList, GetPastTheEndAppendsAndSizeAddsTheItems) {
  TLargeDataList list;
  EXPECT_EQ(list.Size(), 0);
  AddText(list, "12345", false);
  // The list holds one item, so index 1 is just past the end and Get appends an item with an empty
  // type instead of failing.
  TLargeData* declared = list.Get(1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(declared->GetStreamType(), "");
  EXPECT_FALSE(declared->IsStreamCreated());
  declared->SetDeclaredSize(10);
  // The first item adds the 5 bytes of its stream, the second its declared 10, as it has no stream
  // yet.
  EXPECT_EQ(list.Size(), 15);
  EXPECT_EQ(list.Get(0)->GetStreamSize(), 5);
}

TEST(TLargeDataList, AddKeepsAGivenStreamOrNamesAFileToOpenLater) {
  const std::string path = Environment().TemporaryFile();
  // Saving an empty memory stream leaves a file of length 0 at the path, which the item opens
  // further down.
  TMemoryStream().SaveToFile(path);
  {
    // Declared before the list so that it outlives it: the item refers to this stream without
    // owning it.
    TStringStream kept("kept by the caller");
    TLargeDataList list;
    TLargeData* held = list.Add(&kept, true, false, "", "txt", "text/plain", false, "");
    EXPECT_EQ(held->GetStream(), &kept);
    EXPECT_FALSE(held->GetStreamDelete());
    EXPECT_TRUE(held->GetEncoded());
    EXPECT_EQ(held->GetFileExt(), "txt");

    // A null stream with a path makes a "file" item, although the type argument is empty. The file
    // is opened by GetStream.
    TLargeData* file = list.Add(nullptr, false, true, path, "bin", "application/octet-stream", true, "");
    EXPECT_EQ(file->GetStreamType(), "file");
    EXPECT_EQ(file->GetFilePath(), path);
    EXPECT_TRUE(file->GetFileDelete());
    EXPECT_TRUE(file->GetFileServe());
    ASSERT_NE(dynamic_cast<TBufferedFileStream*>(file->GetStream()), nullptr) << "the named file, opened";
    EXPECT_EQ(file->GetStreamSize(), 0);

    // With neither stream nor path, the last argument sets the type and the stream waits for its
    // first use.
    TLargeData* bare = list.Add(nullptr, false, true, "", "", "", false, "memory");
    EXPECT_FALSE(bare->IsStreamCreated());
    EXPECT_EQ(bare->GetStreamType(), "memory");
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "deleted with its item";
}

TEST(TLargeData, SetStreamFreesTheOwnedStreamAndItsFile) {
  TLargeDataList list;
  TLargeData* item = list.Add(false, "file");
  item->GetStream();
  const std::string path = item->GetFilePath();
  ASSERT_TRUE(IsInTemporaryFolder(path));
  TStringStream other("x");
  // Replacing the stream removes the old temporary file at once, not when the item ends. Both
  // delete flags are cleared too, because the new stream belongs to the test and must not be freed
  // by the item.
  item->SetStream(&other);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(item->GetStream(), &other);
  EXPECT_FALSE(item->GetStreamDelete());
  EXPECT_FALSE(item->GetFileDelete());

  TLargeData* detached = list.Add(false, "memory");
  TStream* created = detached->GetStream();
  // Detaching passes the ownership to the caller: the same stream comes out, and the item counts
  // as having none.
  std::unique_ptr<TStream> taken = detached->DetachStream();
  EXPECT_EQ(taken.get(), created);
  EXPECT_FALSE(detached->IsStreamCreated());
}

// ---------------------------------------------------------------------------
// Transfer objects without a connection

TEST(TTransferBase, SendAndReceiveNeedAConnection) {
  TSocketRequest request;
  TSocketResponse response;
  // The casts give both pointers the common base type, which the braced list needs for its
  // elements.
  for (TTransferBase* transfer : {static_cast<TTransferBase*>(&request), static_cast<TTransferBase*>(&response)}) {
    try {
      transfer->Send();
      ADD_FAILURE() << "sent";
    } catch (const EAssertionFailed& e) {
      // The message is compared as well as the class, so an assertion that fails for another
      // reason does not pass.
      EXPECT_EQ(e.Message(), "TCP Connection is not set");
    }
    try {
      transfer->Receive(10);
      ADD_FAILURE() << "received";
    } catch (const EAssertionFailed& e) {
      EXPECT_EQ(e.Message(), "TCP Connection is not set");
    }
  }
}

TEST(TTransferBase, RequestHasItsPayloadListFromCreationResponseOnFirstUse) {
  TSocketRequest request;
  TSocketResponse response;
  EXPECT_TRUE(request.IsDataStored());
  EXPECT_TRUE(request.IsEmpty());
  EXPECT_FALSE(response.IsDataStored());
  EXPECT_TRUE(response.IsEmpty());
  IResponse& view = response;
  // The result is ignored because the call itself creates the response's payload list, as the
  // check below shows.
  view.GetData();
  EXPECT_TRUE(response.IsDataStored());
  response.AddResult("success", Variant(true));
  EXPECT_FALSE(response.IsEmpty());
  EXPECT_TRUE(response.Result("success").AsBoolean());
  // A name that is not in the results returns the default passed with it.
  EXPECT_EQ(VarToStr(response.Result("missing", Variant(std::string("d")))), "d");
}

TEST(ETransferError, PeerTextRaisesAgainAsThisClass) {
  const ETransferError sent("TTransferBase", "Receive", 3, TErrorSeverity::esError, "frame refused");
  try {
    // ErrorText carries the class along with the message, and RaiseException builds the same class
    // from it. Only the first handler returns; another exception, or none at all, ends at the
    // failure below.
    EBaseError::RaiseException(sent.ErrorText());
  } catch (const ETransferError& e) {
    EXPECT_EQ(e.Message(), "frame refused");
    return;
  } catch (...) {
  }
  ADD_FAILURE() << "not raised as ETransferError";
}

}  // namespace
}  // namespace kz
