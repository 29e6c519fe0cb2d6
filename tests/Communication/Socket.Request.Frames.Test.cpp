// Native frames over a real loopback TCP pair: what Send puts on the wire
// byte for byte, what Receive makes of it, and how Receive stands up to a
// hostile peer.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common.Environment.h"
#include "Common.Json.h"
#include "LoopbackPair.h"
#include "Server.Socket.h"
#include "Socket.Connection.h"
#include "Socket.Request.h"

namespace kz {
namespace {

using kz::testing::MakeLoopbackPair;
using kz::testing::TLoopbackPair;

// The value becomes unsigned before it is shifted, so negative lengths give their two's complement
// bytes: -1 is FF FF FF FF and 300 is 00 00 01 2C. The braces build the string from four
// characters, which keeps the zero bytes.
std::string BigEndian(int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  return {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
          static_cast<char>(bits)};
}

// A frame as a peer writes it.
std::string Frame(const std::string& json, const std::vector<std::string>& blocks = {}) {
  // The JSON and each block carry their own length prefix: "{}" with the block "abc" becomes 00 00
  // 00 02, the two braces, 00 00 00 03 and abc. Nothing here compares the blocks with the "data"
  // list, so a test can make the two disagree.
  std::string frame = BigEndian(static_cast<int32_t>(json.size())) + json;
  for (const std::string& block : blocks) frame += BigEndian(static_cast<int32_t>(block.size())) + block;
  return frame;
}

// The names come back in the order in which the parser lists the members, so comparing the vectors
// checks order as well as presence.
std::vector<std::string> MemberNames(const std::string& json) {
  const TJsonValue parsed = TJsonValue::Parse(json);
  std::vector<std::string> names;
  for (const TJsonMember& member : parsed.Members()) names.push_back(member.Name);
  return names;
}

// Taken before and after a receive to show that no file is left behind. A directory that cannot be
// opened gives an empty set rather than an exception.
std::set<std::string> TemporaryFiles() {
  std::set<std::string> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(Environment().TemporaryDir(), ignored))
    files.insert(entry.path().string());
  return files;
}

// What the hostile frames may add to the peak: parsing the 300 KB text of
// 100,000 items costs about 11 MiB (twice that with the sanitizers' red
// zones); creating the items as well would pass 29 MiB (60), and reading
// the peer's 64 MiB of junk into memory more still.
// The thread sanitizer's shadow of every allocation says nothing of this
// code, so the peak is not bounded there.
#if defined(__SANITIZE_THREAD__)
constexpr long kPeakBoundKiB = std::numeric_limits<long>::max();
#elif defined(__SANITIZE_ADDRESS__)
// 32 MiB, between the roughly 22 MiB that parsing takes with the sanitizer and the 60 MiB that
// creating the items would reach.
constexpr long kPeakBoundKiB = 32 << 10;
#else
// 16 MiB, between the 11 MiB for parsing and the 29 MiB with the items created.
constexpr long kPeakBoundKiB = 16 << 10;
#endif

// On Linux ru_maxrss is in KiB and is a high-water mark for the whole process. It does not fall
// when memory is freed, so a difference of two readings shows growth past the earlier peak and
// nothing below it.
long PeakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    // Send turns request numbers into names and Receive turns them back, such as 109 and
    // "/record/read", so the mappings must be in place before a test uses either.
    InstallServerRequestMappings();
    pair = MakeLoopbackPair(5000);
  }

  // The next frame's JSON text as the receiving side reads it raw.
  std::string ReadJson(TTcpConnection& connection) {
    const int32_t length = connection.ReadInt32();
    return connection.ReadString(static_cast<std::size_t>(length));
  }
  // True when nothing more arrives within a short wait.
  bool NothingMore(TTcpConnection& connection) {
    // ReadAvailable waits for the read time-out when nothing comes, so it is cut to 100 ms here
    // and then put back to the 5000 ms of SetUp. Whatever does arrive is consumed by the check.
    connection.SetReadTimeout(100);
    const bool nothing = connection.ReadAvailable().empty();
    connection.SetReadTimeout(5000);
    return nothing;
  }

  // Owns both ends. The transfer objects are given raw pointers to them, so the pair has to
  // outlive every request and response of a test.
  TLoopbackPair pair;
};

// ---------------------------------------------------------------------------
// What Send writes

TEST_F(Frames, RequestWritesEveryMemberInItsOrderThenTheBlocks) {
  TSocketRequest request(pair.client.get());
  // The time travels as a quoted string, "46000.25", while the three IDs travel as bare numbers.
  request.SetTime(46000.25);
  request.SetTID(11);
  request.SetCID(12);
  request.SetSID(13);
  request.SetApp("desk");
  request.SetRequestID(109);
  request.AddParam("class", Variant(std::string("Invoice")));
  TStringStream block("abc");
  request.GetData().Add(&block, false, false, "", "", "", false, "");
  request.Send();

  const std::string json = ReadJson(*pair.server);
  EXPECT_EQ(MemberNames(json),
            (std::vector<std::string>{"time", "tid", "cid", "sid", "app", "request", "params", "data"}));
  EXPECT_EQ(json, R"({"time":"46000.25","tid":11,"cid":12,"sid":13,"app":"desk","request":"/record/read",)"
                  R"("params":[{"name":"class","value":"Invoice"}],"data":[{"size":3}]})");
  // Seven bytes are the four of the length prefix and the three of the block.
  EXPECT_EQ(pair.server->ReadString(7), BigEndian(3) + "abc");
  EXPECT_TRUE(NothingMore(*pair.server));
  // Size counts the JSON and the block contents but not the four-byte length prefixes.
  EXPECT_EQ(request.Size(), static_cast<int64_t>(json.size()) + 3);
}

// Members that were not set are left out of the JSON, but a request writes "data" even when nobody
// touched its list. Responses differ, as the next test shows.
TEST_F(Frames, BareRequestIsTheLengthAndJsonWithAnEmptyDataList) {
  TSocketRequest request(pair.client.get());
  request.SetRequestID(201);
  request.Send();
  const std::string json = R"({"request":"/login","data":[]})";
  EXPECT_EQ(pair.server->ReadString(4 + json.size()), Frame(json));
  EXPECT_TRUE(NothingMore(*pair.server));
}

TEST_F(Frames, ResponseWritesDataOnlyOnceItsListExists) {
  TSocketResponse bare(pair.client.get());
  bare.AddResult("success", Variant(true));
  bare.Send();
  EXPECT_EQ(ReadJson(*pair.server), R"({"results":[{"name":"success","value":true}]})");
  EXPECT_TRUE(NothingMore(*pair.server));

  TSocketResponse full(pair.client.get());
  full.SetTime(2.5);
  full.SetTID(1);
  full.SetCID(2);
  full.SetSID(3);
  full.SetApp("a");
  full.AddResult("success", Variant(true));
  // Called for its effect alone: asking for the list creates it, and an existing list is written
  // as "data" even when empty.
  full.GetData();
  full.Send();
  const std::string json = ReadJson(*pair.server);
  // A response puts "time" after "app", whereas a request starts with it.
  EXPECT_EQ(MemberNames(json), (std::vector<std::string>{"tid", "cid", "sid", "app", "time", "results", "data"}));
  EXPECT_TRUE(NothingMore(*pair.server));
}

// A length of 300 is 0x012C, whose two low bytes differ, so a swapped byte order would show. The
// probe measures the JSON with an app name of one character; if that gives 40 bytes, the second
// name gets 300 - 40 + 1 = 261 characters and the text comes to 300.
TEST_F(Frames, LengthsAreBigEndian) {
  TSocketRequest probe(pair.client.get());
  probe.SetRequestID(201);
  probe.SetApp("x");
  probe.Send();
  const std::size_t withOneChar = ReadJson(*pair.server).size();

  TSocketRequest request(pair.client.get());
  request.SetRequestID(201);
  request.SetApp(std::string(300 - withOneChar + 1, 'x'));
  request.Send();
  // The explicit count of 4 is needed because the literal starts with zero bytes, which would
  // otherwise end the string at once.
  EXPECT_EQ(pair.server->ReadString(4), std::string("\x00\x00\x01\x2C", 4));
  EXPECT_EQ(pair.server->ReadString(300).size(), 300u);
}

// A frame given up halfway would leave the peer waiting for the rest or reading the next frame out
// of step, so whatever can be refused must be found before anything is written.
TEST_F(Frames, SendRefusesBeforeTheFirstByte) {
  const struct {
    const char* name;
    int32_t request;
    const char* itemType;
    const char* message;
  } cases[] = {
      {"no request", 0, nullptr, "Unrecoginzed TSocketRequest.Request"},
      {"number without row", 1101, nullptr, "Unrecoginzed TSocketRequest.Request"},
      {"item without stream", 109, "none", "Payload 0 of type \"none\" has no stream and cannot travel in a frame"},
  };
  for (const auto& c : cases) {
    TSocketRequest request(pair.client.get());
    request.SetRequestID(c.request);
    if (c.itemType) request.GetData().Add(false, c.itemType);
    try {
      request.Send();
      ADD_FAILURE() << c.name << " was sent";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message) << c.name;
      // The payload error is an ETransferError; the two request errors must be some other kind of
      // Exception.
      EXPECT_EQ(dynamic_cast<const ETransferError*>(&e) != nullptr, c.itemType != nullptr) << c.name;
    }
    EXPECT_TRUE(NothingMore(*pair.server)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// What Receive reads

TEST_F(Frames, RoundTripKeepsMembersParametersAndPayloads) {
  TSocketRequest sent(pair.client.get());
  sent.SetTime(46000.5);
  sent.SetTID(-7);
  // 2^40 does not fit in 32 bits, so a client ID cut short on the way would be noticed.
  sent.SetCID(int64_t{1} << 40);
  sent.SetSID(3);
  sent.SetApp("déjà");
  sent.SetRequestID(1705);
  sent.AddParam("name", Variant(std::string("gen")));
  sent.AddParam("count", Variant(int32_t(4)));
  TStringStream first("first payload");
  TStringStream empty("");
  sent.GetData().Add(&first, true, false, "", "", "", false, "");
  sent.GetData().Add(&empty, false, false, "", "", "", false, "");
  sent.Send();

  TSocketRequest received(pair.server.get());
  received.Receive(5000);
  EXPECT_EQ(received.GetTime(), 46000.5);
  EXPECT_EQ(received.GetTID(), -7);
  EXPECT_EQ(received.GetCID(), int64_t{1} << 40);
  EXPECT_EQ(received.GetSID(), 3);
  EXPECT_EQ(received.GetApp(), "déjà");
  EXPECT_EQ(received.GetRequestID(), 1705);
  EXPECT_EQ(received.GetParams().Count(), 2);
  EXPECT_EQ(VarToStr(received.GetParams().Value("name")), "gen");
  EXPECT_EQ(VarToStr(received.GetParams().Value("count")), "4");
  TLargeDataList& data = received.GetData();
  ASSERT_EQ(data.Count(), 2);
  EXPECT_TRUE(data.Get(0)->GetEncoded());
  // The receiver builds a stream of its own kind; the sender's stream class does not travel.
  EXPECT_EQ(dynamic_cast<TStringStream*>(data.Get(0)->GetStream()), nullptr);
  EXPECT_EQ(data.Get(0)->GetStreamSize(), 13);
  // An empty payload still takes its place in the list and on the wire, where its block is a bare
  // zero length.
  EXPECT_EQ(data.Get(1)->GetStreamSize(), 0);
  EXPECT_EQ(received.Size(), sent.Size());

  // The peer answers; the client reads it back on the same connection.
  TSocketResponse answer(pair.server.get());
  answer.SetTID(-7);
  answer.AddResult("success", Variant(true));
  answer.Send();
  TSocketResponse read(pair.client.get());
  read.Receive(5000);
  EXPECT_TRUE(read.Result("success").AsBoolean());
  // The TID set on the answer is read back here under the name of transaction ID.
  EXPECT_EQ(read.GetTransactionID(), -7);
  // The answer never asked for its data list, so its frame has no "data" and the reader has
  // nothing stored.
  EXPECT_FALSE(read.IsDataStored());
}

// Records what a transfer object tells its diagnostics sink.
class TRecordingDiagnostics final : public TInterfacedObject, public ISessionDiagnostics {
 public:
  struct TSeen {
    bool sent;
    std::string json, name, text;
  };
  void TransferSent(TStream& json, const std::string& name, const std::string& text) override {
    Seen.push_back({true, StreamText(json), name, text});
  }
  void TransferReceived(TStream& json, const std::string& name, const std::string& text) override {
    Seen.push_back({false, StreamText(json), name, text});
  }
  std::vector<TSeen> Seen;

 private:
  // Reads from the current position to the end and leaves the stream there, so code that uses the
  // stream after the sink must set the position itself.
  static std::string StreamText(TStream& stream) {
    std::string text(static_cast<std::size_t>(stream.GetSize() - stream.GetPosition()), '\0');
    stream.ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
    return text;
  }
};

// Each side has one recorder for both directions, so the order in Seen is the order of traffic:
// the client sends and then receives, the server receives and then sends.
TEST_F(Frames, DiagnosticsSeeEveryFrameWithItsJsonNameAndRendering) {
  const Ref<TRecordingDiagnostics> client = New<TRecordingDiagnostics>();
  const Ref<TRecordingDiagnostics> server = New<TRecordingDiagnostics>();
  TSocketRequest sent(pair.client.get(), client);
  sent.SetTID(5);
  sent.SetRequestID(109);
  sent.AddParam("class", Variant(std::string("Invoice")));
  sent.Send();
  TSocketRequest received(pair.server.get(), server);
  received.Receive(5000);
  TSocketResponse answer(pair.server.get(), server);
  answer.AddResult("success", Variant(true));
  answer.Send();
  TSocketResponse read(pair.client.get(), client);
  read.Receive(5000);

  // The table below takes references to Seen[0] and Seen[1], so a missing entry must stop the test
  // here. The references hold because nothing is recorded after this point.
  ASSERT_EQ(client->Seen.size(), 2u);
  ASSERT_EQ(server->Seen.size(), 2u);
  // The rendering turns the parameter list into a flat object and adds the TID as "transactionId".
  // The answer had no TID set, so its text has none.
  const struct {
    const TRecordingDiagnostics::TSeen& seen;
    bool sent;
    const char* name;
    const char* text;
  } cases[] = {
      {client->Seen[0], true, "/record/read", "{\n  \"class\": \"Invoice\",\n  \"transactionId\": 5\n}"},
      {server->Seen[0], false, "/record/read", "{\n  \"class\": \"Invoice\",\n  \"transactionId\": 5\n}"},
      {server->Seen[1], true, "response", "{\n  \"success\": true\n}"},
      {client->Seen[1], false, "response", "{\n  \"success\": true\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.seen.sent, c.sent) << c.name;
    EXPECT_EQ(c.seen.name, c.name);
    EXPECT_EQ(c.seen.text, c.text) << c.name;
  }
  // The sink is handed the frame's own JSON text, the same on both sides.
  EXPECT_EQ(client->Seen[0].json, server->Seen[0].json);
  EXPECT_EQ(MemberNames(client->Seen[0].json), (std::vector<std::string>{"tid", "request", "params", "data"}));
  EXPECT_EQ(server->Seen[1].json, client->Seen[1].json);
}

// The length in front of a block decides, not the "size" in the JSON. With 50 announced and 10
// sent, reading 50 would swallow the next frame; with 300 KiB announced as 0, trusting the JSON
// would keep a large block in memory.
TEST_F(Frames, BlockLengthDecidesHowMuchIsReadAndWhereItIsKept) {
  const struct {
    const char* name;
    int32_t announced;
    int32_t length;
    bool inFile;
  } cases[] = {
      {"at the switch size", TLargeData::SwitchSize, TLargeData::SwitchSize, false},
      {"one past it", TLargeData::SwitchSize + 1, TLargeData::SwitchSize + 1, true},
      {"empty block", 0, 0, false},
      {"announced more than sent", 50, 10, false},
      {"300 KiB announced as 0", 0, 300 << 10, true},
  };
  for (const auto& c : cases) {
    std::string block(static_cast<std::size_t>(c.length), '\0');
    // The pattern repeats every 251 bytes, which does not line up with buffers of a power-of-two
    // size, so a chunk lost, doubled or moved would change the content.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
    const std::string json = R"({"request":"/document/add","data":[{"size":)" + std::to_string(c.announced) + "}]}";
    // A second frame right behind shows the stream stayed in step.
    pair.client->Write(Frame(json, {block}) + Frame(R"({"request":"/logout","data":[]})"));

    // Kept outside the inner scope because the file is looked for again after the request is
    // destroyed.
    std::string path;
    {
      TSocketRequest request(pair.server.get());
      request.Receive(5000);
      TLargeData* item = request.GetData().Get(0);
      TStream* stream = item->GetStream();
      ASSERT_NE(stream, nullptr) << c.name;
      EXPECT_EQ(item->GetStreamSize(), c.length) << c.name;
      // Receive must rewind the stream after filling it, since readers start from the current
      // position.
      EXPECT_EQ(stream->GetPosition(), 0) << c.name;
      std::string content(block.size(), '\0');
      if (!content.empty()) stream->ReadBuffer(content.data(), static_cast<int64_t>(content.size()));
      EXPECT_EQ(content, block) << c.name;
      EXPECT_EQ(dynamic_cast<TBufferedFileStream*>(stream) != nullptr, c.inFile) << c.name;
      path = item->GetFilePath();
      EXPECT_EQ(!path.empty() && std::filesystem::exists(path), c.inFile) << c.name;
      EXPECT_EQ(request.Size(), static_cast<int64_t>(json.size()) + c.length) << c.name;
      // The list's own Size must add up the real block lengths, not the announced ones.
      EXPECT_EQ(request.Size(), static_cast<int64_t>(json.size()) + request.GetData().Size()) << c.name;

      TSocketRequest next(pair.server.get());
      next.Receive(5000);
      EXPECT_EQ(next.GetRequestID(), 202) << c.name;
    }
    if (c.inFile) {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name << ": freed with the request";
    }
  }
}

// Neither case is an error for Receive: a name without a mapping gives -1 and an absent name
// leaves 0. Both frames are written at once, so reading the second shows that the unknown name did
// not cost the connection.
TEST_F(Frames, UnknownNameReadsAsMinusOneAndMissingNameAsNoRequest) {
  pair.client->Write(Frame(R"({"request":"/no/such","data":[]})") + Frame(R"({"params":[]})"));
  TSocketRequest unknown(pair.server.get());
  unknown.Receive(5000);
  EXPECT_EQ(unknown.GetRequestID(), -1);
  TSocketRequest missing(pair.server.get());
  missing.Receive(5000);
  EXPECT_EQ(missing.GetRequestID(), 0);
  EXPECT_TRUE(missing.IsEmpty());
}

// Before the first byte nothing is lost by timing out, and even the same request object can try
// again. After two of the four length bytes the receiver no longer knows where the next frame
// starts, so the connection cannot be used further.
TEST_F(Frames, TimeOutBetweenFramesKeepsTheConnectionInsideOneClosesIt) {
  TSocketRequest idle(pair.server.get());
  EXPECT_THROW(idle.Receive(100), EReadTimeout);
  EXPECT_TRUE(pair.server->Connected());
  pair.client->Write(Frame(R"({"request":"/keepalive","data":[]})"));
  idle.Receive(5000);
  EXPECT_EQ(idle.GetRequestID(), 220);

  pair.client->Write(std::string("\x00\x00", 2));
  TSocketRequest cut(pair.server.get());
  EXPECT_THROW(cut.Receive(100), EReadTimeout);
  EXPECT_FALSE(pair.server->Connected());
}

// ---------------------------------------------------------------------------
// Hostile peers

// Writes `head` and then junk until the receiver has gone, as a peer that
// wants the receiver to fill its memory would.
class THostilePeer {
 public:
  THostilePeer(TTcpConnection& connection, std::string head) {
    // The head is moved into the thread, but the connection is held by reference and must outlive
    // this object. The junk comes to 64 writes of 1 MiB unless a write fails first.
    fThread = std::thread([&connection, head = std::move(head)] {
      try {
        connection.Write(head);
        const std::string junk(1 << 20, 'j');
        for (int i = 0; i < 64; ++i) connection.Write(junk);
      } catch (const Exception&) {
        // The receiver closed the connection: what a refusal looks like.
      }
    });
  }
  // Waits for the writer, which may be blocked on a full socket until the receiver closes. A
  // receiver that neither reads nor closes would hang the test here.
  ~THostilePeer() { fThread.join(); }

 private:
  std::thread fThread;
};

TEST_F(Frames, LimitViolationsRaiseAllocateNothingLargeAndClose) {
  std::string manyItems = R"({"request":"/document/add","data":[)";
  // A comma precedes each item but the first, which gives 299,999 characters of items in a text
  // far below the JSON limit, so it is the item count that must be refused.
  for (int i = 0; i < 100000; ++i) manyItems += i ? ",{}" : "{}";
  manyItems += "]}";
  // The block cases need a frame whose JSON is accepted, so that Receive gets as far as the first
  // block length. That is why up to two items may exist afterwards.
  const std::string twoItems = R"({"request":"/document/add","data":[{},{}]})";
  const struct {
    const char* name;
    std::string head;
    const char* message;
  } cases[] = {
      {"negative JSON length", BigEndian(-5), "Frame JSON length -5 is negative"},
      {"huge JSON length", BigEndian(0x7FFFFFFF), "Frame JSON length 2147483647 exceeds the limit of 16777216 bytes"},
      {"100,000 items", Frame(manyItems), "Frame has 100000 payload items, more than the limit of 1024"},
      {"negative block length", Frame(twoItems) + BigEndian(-1), "Frame payload 0 length -1 is negative"},
      {"block past the payload limit", Frame(twoItems) + BigEndian(0x7FFFFFFF),
       "Frame payload blocks reach 2147483647 bytes, more than the limit of 1073741824"},
  };
  for (const auto& c : cases) {
    // Each case gets its own pair, because a refusal closes the connection.
    TLoopbackPair hostile = MakeLoopbackPair(5000);
    const std::set<std::string> filesBefore = TemporaryFiles();
    const long peakBefore = PeakKiB();
    {
      // Declared before the request, so the request is destroyed first and the peer's thread is
      // joined last, with the connection already closed by the refusal.
      THostilePeer peer(*hostile.client, c.head);
      TSocketRequest request(hostile.server.get());
      try {
        request.Receive(5000);
        ADD_FAILURE() << c.name << " was received";
      } catch (const ETransferError& e) {
        EXPECT_EQ(e.Message(), c.message) << c.name;
      }
      EXPECT_LE(request.GetData().Count(), 2) << c.name << ": items created";
      EXPECT_FALSE(hostile.server->Connected()) << c.name;
    }
    // Peer and receiver share this process, so the peer's own 1 MiB of junk counts towards the
    // growth too.
    EXPECT_LT(PeakKiB() - peakBefore, kPeakBoundKiB) << c.name << ": KiB more at the peak";
    EXPECT_EQ(TemporaryFiles(), filesBefore) << c.name;
  }
}

TEST_F(Frames, BlocksAddingUpPastTheLimitAreRefusedBeforeTheLastIsRead) {
  const std::string json = R"({"request":"/document/add","data":[{},{}]})";
  const std::string first(600 << 10, 'a');
  // The second block is a length without contents. 614400 + 512000 = 1126400 bytes is past the
  // 1048576 allowed, and the refusal must come from that sum: a receiver that tried to read the
  // block would time out instead.
  pair.client->Write(Frame(json, {first}) + BigEndian(500 << 10));
  TSocketRequest request(pair.server.get());
  const std::set<std::string> filesBefore = TemporaryFiles();
  TFrameLimits limits;
  limits.MaxPayload = 1 << 20;
  try {
    request.Receive(5000, limits);
    ADD_FAILURE() << "received";
  } catch (const ETransferError& e) {
    EXPECT_EQ(e.Message(), "Frame payload blocks reach 1126400 bytes, more than the limit of 1048576");
  }
  EXPECT_FALSE(pair.server->Connected());
  // The request is still alive here, so the file must go when Receive fails and not just when the
  // request is destroyed.
  EXPECT_EQ(TemporaryFiles(), filesBefore) << "the first block's file is gone";
}

TEST_F(Frames, PeerClosingInsideABlockLeavesNoTemporaryFile) {
  const std::set<std::string> filesBefore = TemporaryFiles();
  // The block promises 307200 bytes and 102400 follow, so the end of the connection comes while
  // the block is being stored.
  pair.client->Write(Frame(R"({"request":"/document/add","data":[{"size":307200}]})") + BigEndian(300 << 10) +
                     std::string(100 << 10, 'b'));
  // What was written before the close still reaches the receiver, which then meets an orderly end
  // of stream.
  pair.client->Close();
  TSocketRequest request(pair.server.get());
  EXPECT_THROW(request.Receive(5000), EConnClosedGracefully);
  EXPECT_FALSE(pair.server->Connected());
  EXPECT_EQ(TemporaryFiles(), filesBefore);
}

// The length prefix fits the broken text, so the frame was read to its end and the stream is still
// in step; the connection must be closed all the same.
TEST_F(Frames, UnreadableJsonClosesTheConnection) {
  pair.client->Write(Frame(R"({"request":)"));
  TSocketRequest request(pair.server.get());
  EXPECT_THROW(request.Receive(5000), EJsonParseError);
  EXPECT_FALSE(pair.server->Connected());
}

}  // namespace
}  // namespace kz
