// The request dispatch's connection: its checks and range table driven with
// the real request and response objects, the hand-over of payloads to file
// descriptors, the message and scheduler requests, and loopback runs of the
// native protocol (pushes between frames) and of HTTP through libcurl.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Support/ProcessLog.h"
#include "Common.Environment.h"
#include "Common.FileTransfer.h"
#include "Common.Streams.h"
#include "ErrorText.h"
#include "LoopbackPair.h"
#include "Server.Socket.h"
#include "ServerConnectionSupport.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.HTTP.h"
#include "Socket.Request.h"
#include "Socket.Server.h"
#include "SocketServerFixture.h"

namespace kz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAlice = "000000000000000000000000000000A1";
// Differs from the ID that both of alice's sessions share, so a session of bob counts as another
// grantee's.
constexpr const char* kBob = "000000000000000000000000000000B0";
// The grantee ID of the sessions that act as administrator.
constexpr const char* kRoot = "000000000000000000000000000000C0";

// An HTTP response needs an output to be constructed. These tests look at the response object or
// the raised error, so the bytes can be dropped.
class TDiscardedOutput final : public THTTPOutput {
 public:
  void Write(std::span<const std::string_view>) override {}
};

// What a native answer said: "success" and the "error" text.
struct TAnswer {
  // Stays false unless the answer says otherwise, so an answer without the entry counts as a
  // failure.
  bool success = false;
  std::string error;
  // Picks the description out of a structured error text. Tests of errors that are plain text
  // compare the error field itself.
  std::string Description() const { return ErrorDescription(error); }
  std::string Code() const { return ErrorTextValue(error, "ErrorCode"); }
};

// One connection of a list, driven directly with request objects.
class ServerConnectionTest : public ::testing::Test {
 protected:
  // Leaves the connection fresh, with no session attached, so that the login checks can be tested.
  // Tests that need a user call LogIn themselves.
  ServerConnectionTest() {
    InstallServerRequestMappings();
    // The list returns the base type although its factory makes test connections. The plain
    // pointer stays usable for as long as the list holds the connection.
    connection = dynamic_cast<TTestConnection*>(list.Add("korv.ella.client").get());
    // This name comes back in the text of error 159 and in the process log line.
    connection->SetComputer("PC-7");
  }
  // Empties both lists while all members of the fixture still exist: first the connections, then
  // the sessions they logged in with.
  ~ServerConnectionTest() override {
    list.Clear();
    server->fSessions->Clear();
  }

  // Sends one request without a socket. ProcessRequest turns a failure into the "error" entry
  // here, so a refused request returns normally and the test reads the answer.
  TAnswer Native(int32_t number, const std::vector<std::pair<std::string, Variant>>& params = {}) {
    TSocketRequest request;
    request.SetRequestID(number);
    for (const auto& [name, value] : params) request.AddParam(name, value);
    TSocketResponse response;
    connection->ProcessRequest(request, response);
    // Both reads give a default for an absent entry, so an answer without "error" yields empty
    // text instead of raising.
    return {response.Result("success", Variant(false)).AsBoolean(), VarToStr(response.Result("error", Variant()))};
  }

  // An HTTP request to the path; the message of what ProcessRequest raised,
  // or "" when it returned.
  std::string Http(const std::string& path, const std::vector<std::pair<std::string, Variant>>& params = {}) {
    // The connection stays in HTTP mode afterwards. A test that goes back to Native has to switch
    // it off first, or its failures would be raised instead of answered.
    connection->SetIsHTTP(true);
    THTTPRequest request;
    request.SetDocument(path);
    for (const auto& [name, value] : params) request.GetParams().Add(name, value);
    TDiscardedOutput output;
    THTTPResponse response(output, request, mime);
    try {
      connection->ProcessRequest(request, response);
    } catch (const Exception& error) {
      // Compares the exact type, so a derived one such as EServerError does not pass even though
      // the handler catches it.
      EXPECT_EQ(typeid(error), typeid(Exception)) << "a plain exception for the HTTP layer";
      return error.what();
    }
    return {};
  }

  // Declared ahead of the list, whose factory uses it. Members are destroyed in reverse order, so
  // the server outlives the connections made for it.
  Ref<TMessageServer> server = New<TMessageServer>();
  TSocketServerConnections list{[this](TSocketServerConnections* owner) -> Ref<TSocketServerConnection> {
    return New<TTestConnection>(owner, server.get());
  }};
  TTestConnection* connection;  // the list holds it
  TMimeTable mime;
};

TEST_F(ServerConnectionTest, AFreshConnectionServesOnlyLoginLogoutAndKeepAlive) {
  // Without a login 220 and 202 are served, while the other numbers are refused with code 101,
  // whatever family they belong to.
  const struct {
    int32_t number;
    bool success;
  } cases[] = {{109, false}, {220, true}, {231, false}, {199, false}, {0, false}, {202, true}};
  for (const auto& c : cases) {
    const TAnswer answer = Native(c.number);
    EXPECT_EQ(answer.success, c.success) << c.number;
    if (c.success) continue;
    EXPECT_EQ(answer.Description(), "In order to execute requests you must log in first!") << c.number;
    EXPECT_EQ(answer.Code(), "101") << c.number;
    EXPECT_EQ(ErrorTextValue(answer.error, "Class"), "TKzSocketServerConnection");
  }
  EXPECT_EQ(connection->Calls().size(), 2u) << "only 220 and 202 reached the grantee family";
}

// A logged-out connection is not fresh again. It refuses even 220 and 202, which a connection that
// never had a session serves, and it does so with a text of its own.
TEST_F(ServerConnectionTest, AfterALogoutEveryRequestIsRefused) {
  const Ref<TTestSession> session = server->NewSession(1, kAlice, "alice");
  connection->LogIn(session, "alice");
  // Shows that the request works before the logout, so its later refusal comes from the logout.
  EXPECT_TRUE(Native(109).success);
  EXPECT_TRUE(Native(202).success);
  EXPECT_FALSE(connection->IsAuthenticated());
  EXPECT_EQ(connection->AuthenticatedUserName(), "");
  for (const int32_t number : {201, 202, 220, 109}) {
    const TAnswer answer = Native(number);
    EXPECT_FALSE(answer.success) << number;
    EXPECT_EQ(answer.Description(), "Server session failed to login or has expred!") << number;
    EXPECT_EQ(answer.Code(), "101") << number;
  }
}

TEST_F(ServerConnectionTest, AnInvalidConnectionAnswers159ForAllButLoginAndLogout) {
  const Ref<TTestSession> session = server->NewSession(1, kAlice, "alice");
  connection->LogIn(session, "alice");
  connection->SetNotValid();
  // The list includes 20000, which no family handles. It gets 159 as well, so the check comes
  // before the search for a family.
  for (const int32_t number : {109, 220, 10000, 14001, 20000}) {
    const TAnswer answer = Native(number);
    EXPECT_FALSE(answer.success) << number;
    EXPECT_EQ(answer.Description(), "User logged in on a different PC 'PC-7' therefore this session is invalid!")
        << number;
    EXPECT_EQ(answer.Code(), "159") << number;
  }
  // Has to stand before the two requests below, which do get through.
  EXPECT_TRUE(connection->Calls().empty());
  // The login request goes first, because the logout after it would leave a connection that
  // refuses everything.
  EXPECT_TRUE(Native(201).success);
  EXPECT_TRUE(Native(202).success);
}

TEST_F(ServerConnectionTest, AKeepAliveStampsTheSessionsLastRequest) {
  const Ref<TTestSession> session = server->NewSession(1, kAlice, "alice");
  connection->LogIn(session, "alice");
  // Set back to 0 so that the stamp of the keep-alive can be told from any set at login.
  session->SetLastRequestAt(0);
  EXPECT_TRUE(Native(220).success);
  // Session and connection carry the same stamp, so the time is taken once and not read from the
  // clock twice.
  EXPECT_EQ(session->GetLastRequestAt(), connection->GetLastRequestAt());
  EXPECT_GT(session->GetLastRequestAt(), 0);
}

// Tries the first and the last number of the ranges, where a bound that is off by one shows: 149
// must still go to Record and 150 already to Document. Record has no lower bound here, as -5 goes
// there too.
TEST_F(ServerConnectionTest, EveryBoundReachesItsFamily) {
  const Ref<TTestSession> session = server->NewSession(1, kAlice, "alice");
  connection->LogIn(session, "alice");
  // Has message requests noted like those of the other families. Without the flag they run their
  // real handler, which fails on a request with no "message" key.
  connection->fRecordMessages = true;
  const struct {
    int32_t number;
    const char* family;  // "" for none
  } cases[] = {
      {-5, "Record"},          {0, "Record"},          {149, "Record"},
      {150, "Document"},       {199, "Document"},      {200, "Grantee"},
      {249, "Grantee"},        {250, "DataClass"},     {339, "DataClass"},
      {340, "Schema"},         {379, "Schema"},        {380, "SecuredObject"},
      {749, "SecuredObject"},  {750, "Storage"},       {1099, "Storage"},
      {1100, "Search"},        {1149, "Search"},       {1150, ""},
      {1200, ""},              {1349, ""},             {1350, "SystemGenerator"},
      {1749, "SystemGenerator"}, {1750, "Transaction"}, {2049, "Transaction"},
      {2050, "Statistic"},     {2249, "Statistic"},    {2250, "Message"},
      {10049, "Message"},      {10050, "App"},         {10099, "App"},
      {10100, "System"},       {11049, "System"},      {11050, "Web"},
      {12049, "Web"},          {12050, "Settings"},    {13009, "Settings"},
      {13010, "Scheduler"},    {14009, "Scheduler"},   {14010, ""},
      {20000, ""},
  };
  for (const auto& c : cases) {
    connection->ClearCalls();
    EXPECT_TRUE(Native(c.number).success) << c.number;
    const auto calls = connection->Calls();
    // An empty family name means that the number has no handler. The answer is still a success and
    // nothing is called.
    if (*c.family == 0) {
      EXPECT_TRUE(calls.empty()) << c.number;
      continue;
    }
    // Stops on a wrong count, since the next lines read the first entry.
    ASSERT_EQ(calls.size(), 1u) << c.number;
    EXPECT_EQ(calls[0].first, c.family) << c.number;
    EXPECT_EQ(calls[0].second, c.number);
  }
}

TEST_F(ServerConnectionTest, AFamilyFailureIsEachProtocolsErrorAnswer) {
  const Ref<TTestSession> session = server->NewSession(1, kAlice, "alice");
  connection->LogIn(session, "alice");
  // Carries a code besides its text, so the test can see which protocol passes the code on.
  const EServerError refused("TDataService", "RecordsRead", 42, TErrorSeverity::esError, "No such class 'X'");
  connection->fFailure = [&] { throw refused; };

  // Made before the request, so that Added returns what the request wrote to the log.
  TProcessLogTail log;
  const TAnswer native = Native(109);
  EXPECT_FALSE(native.success);
  EXPECT_EQ(native.error, refused.ErrorText()) << "the structured text, so a client sees the code";
  EXPECT_EQ(native.Code(), "42");
  const std::string logged = log.Added();
  EXPECT_NE(logged.find("[PC-7] Process Request error"), std::string::npos);
  EXPECT_NE(logged.find("ErrorCode=42"), std::string::npos) << "the structured text as the description";

  // Over HTTP just the description is left; class, method and code are not part of it.
  EXPECT_EQ(Http("/record/read"), "No such class 'X'");

  // Http switched the connection over; the native check below needs it back.
  connection->SetIsHTTP(false);
  connection->fFailure = [] { throw std::runtime_error("plain failure"); };
  EXPECT_EQ(Native(109).error, "plain failure");
}

TEST_F(ServerConnectionTest, PayloadCountsReachTheSessionOnlyWhenOneIsAttached) {
  // Counting without a session must simply work. These 10 bytes are not credited later: the
  // session ends with 7 received, not 17.
  connection->IncBytesReceived(10);
  const Ref<TTestSession> session = server->NewSession(1, kAlice, "alice");
  connection->LogIn(session, "alice");
  connection->IncBytesReceived(7);
  connection->IncBytesSent(5);
  EXPECT_EQ(session->GetBytesReceived(), 7);
  EXPECT_EQ(session->GetBytesSent(), 5);
}

TEST_F(ServerConnectionTest, AcquireTransactionFindsTheSessionsStartedOne) {
  // Without a session there is nothing to take a transaction from, so the call raises instead of
  // returning null.
  EXPECT_THROW(connection->AcquireTransaction(0), EServerError);
  const Ref<TTestSession> session = server->NewSession(1, kAlice, "alice");
  connection->LogIn(session, "alice");
  // The session has no transaction listed, so 77 finds none and a new one is made.
  const Ref<ITransaction> fresh = connection->AcquireTransaction(77);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(session->Transactions()->Count(), 0) << "a fresh transaction is not listed";
  // The first transaction is still held here, so two equal addresses would mean that it was handed
  // out again.
  EXPECT_NE(connection->AcquireTransaction(0).get(), fresh.get());
}

// ---------------------------------------------------------------------------
// TakeLargeDataOwnership

std::string FileText(const std::string& path) {
  // Binary mode keeps line ends as they are. A file that cannot be opened reads as empty text.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Adds a payload whose bytes are in memory and returns it. The request owns the payload, so the
// pointer must not be used after the request is gone.
TLargeData* AddMemoryPayload(TSocketRequest& request, const std::string& bytes) {
  auto stream = std::make_unique<TMemoryStream>();
  stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // The stream goes over to the payload here. It stands at its end after the write, so whoever
  // copies it has to start from the beginning to get all bytes.
  return request.GetData().Add(stream.release(), false, true, "", "", "", false, "memory");
}

// Makes one file descriptor per index, in the order given, each naming a payload of the request by
// position; -1 names none.
Ref<TFileTransfer> Descriptors(std::initializer_list<int32_t> indices) {
  const Ref<TFileTransfer> list = New<TFileTransfer>();
  for (const int32_t index : indices) {
    TFileTransferItem* item = list->AddFile("F", "f.bin", "", "", 0, 0, "", 0, 0, "", "", {}, "", "");
    item->SetLargeDataIndex(index);
  }
  return list;
}

// A payload in memory has no file to point to, so it is written to a temporary one that belongs to
// the request. The test follows that file from its creation until the request goes.
TEST(TakeLargeDataOwnership, CopiesAnInMemoryPayloadIntoATemporaryFile) {
  // 3 << 20 is 3,145,728 bytes, large enough that a copy made in smaller pieces takes several
  // rounds.
  std::string bytes(3 << 20, '\0');
  // The second term shifts the pattern by one for each block of 4096 bytes: byte 0 is 0 and byte
  // 4096 is 1. A block written twice or left out would therefore be noticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  // Declared outside the inner block, because the last check needs it after the request has been
  // destroyed.
  std::string path;
  {
    TSocketRequest request;
    AddMemoryPayload(request, "first");
    TLargeData* payload = AddMemoryPayload(request, bytes);
    // Both descriptors name payload 1, so one copy has to serve two, and payload 0 is named by
    // none.
    const Ref<TFileTransfer> files = Descriptors({1, 1});
    EXPECT_EQ(TakeLargeDataOwnership(Ref<IFileTransfer>(files.get()), request).get(), files.get());
    path = files->Get(0)->GetFilePath();
    EXPECT_EQ(files->Get(1)->GetFilePath(), path) << "both descriptors of the payload name its copy";
    // An empty path would let the final check pass for no reason, since no file exists under an
    // empty name.
    ASSERT_FALSE(path.empty());
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    EXPECT_EQ(path.rfind(Environment().TemporaryDir(), 0), 0u);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of both texts.
    EXPECT_TRUE(FileText(path) == bytes) << "exactly the payload's bytes";
    EXPECT_FALSE(payload->IsStreamCreated()) << "the stream is freed";
    EXPECT_TRUE(request.GetData().Get(0)->IsStreamCreated()) << "payloads no descriptor names stay";
  }
  EXPECT_FALSE(fs::exists(path)) << "the request deletes its copy when it goes";
}

TEST(TakeLargeDataOwnership, KeepsTheFileTheTransportHoldsAPayloadIn) {
  const std::string kept = Environment().TemporaryFile();
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // request refers to it.
  std::ofstream(kept, std::ios::binary) << "received";
  {
    TSocketRequest request;
    TLargeData* payload = request.GetData().Add(nullptr, false, false, kept, "", "", false, "");
    // Asking for the stream opens the file. The later check that no stream exists then proves a
    // release, not that none was ever made.
    ASSERT_NE(payload->GetStream(), nullptr);
    const Ref<TFileTransfer> files = Descriptors({0});
    TakeLargeDataOwnership(Ref<IFileTransfer>(files.get()), request);
    // The path is the original one, so nothing was copied.
    EXPECT_EQ(files->Get(0)->GetFilePath(), kept);
    EXPECT_FALSE(payload->IsStreamCreated());
    EXPECT_EQ(FileText(kept), "received");
  }
  fs::remove(kept);
}

// A path may arrive inside a descriptor sent by a client. It counts for nothing unless a payload
// stands behind it, or a client could have the server work on a file of its choice.
TEST(TakeLargeDataOwnership, NeverKeepsAPathWithoutAPayload) {
  const std::string secret = Environment().TemporaryFile();
  std::ofstream(secret) << "not for clients";
  TSocketRequest request;
  // The index -1 refers to no payload, so the path set next has nothing to back it.
  const Ref<TFileTransfer> files = Descriptors({-1});
  files->Get(0)->SetFilePath(secret);
  TakeLargeDataOwnership(Ref<IFileTransfer>(files.get()), request);
  EXPECT_EQ(files->Get(0)->GetFilePath(), "");
  EXPECT_EQ(FileText(secret), "not for clients") << "the named file is left alone";
  fs::remove(secret);
}

TEST(TakeLargeDataOwnership, RefusesAnIndexBeyondThePayloads) {
  TSocketRequest request;
  for (int i = 0; i < 3; ++i) AddMemoryPayload(request, "x");
  // With three payloads the valid indexes run from 0 to 2. The first descriptor is fine and the
  // second is one too far, which shows whether the first is already changed when the second is
  // refused.
  const Ref<TFileTransfer> files = Descriptors({0, 3});
  // Caught by hand because the text of the error is checked too.
  try {
    TakeLargeDataOwnership(Ref<IFileTransfer>(files.get()), request);
    FAIL() << "index 3 of three payloads";
  } catch (const EServerError& error) {
    EXPECT_STREQ(error.what(), "File descriptor refers to large-data item 3, but the request carries 3");
  }
  EXPECT_EQ(request.GetData().Count(), 3) << "no payload is added";
  EXPECT_EQ(files->Get(0)->GetFilePath(), "") << "nothing changes before the check";
  EXPECT_TRUE(request.GetData().Get(0)->IsStreamCreated());
}

TEST(TakeLargeDataOwnership, LeavesAnEmptyListAsItIs) {
  TSocketRequest request;
  AddMemoryPayload(request, "x");
  const Ref<TFileTransfer> empty = New<TFileTransfer>();
  EXPECT_EQ(TakeLargeDataOwnership(Ref<IFileTransfer>(empty.get()), request).get(), empty.get());
  EXPECT_EQ(empty->Count(), 0);
  // A null list is allowed and comes back as null.
  EXPECT_EQ(TakeLargeDataOwnership(nullptr, request), nullptr);
  EXPECT_TRUE(request.GetData().Get(0)->IsStreamCreated());
}

// ---------------------------------------------------------------------------
// Message and scheduler requests

class MessageRequestTest : public ServerConnectionTest {
 protected:
  // Sets up alice twice, under one grantee ID with two sessions, and bob once. The connection acts
  // as alice's first session, so her second one is her own but not the poster.
  MessageRequestTest() {
    poster = server->NewSession(1, kAlice, "alice");
    aliceElsewhere = server->NewSession(2, kAlice, "alice");
    bob = server->NewSession(3, kBob, "bob");
    // The recorders line up with the sessions: index 0 is the poster, 1 alice's other session, 2
    // bob.
    for (const Ref<TTestSession>& session : {poster, aliceElsewhere, bob}) {
      receivers.push_back(New<TMessageRecorder>());
      // The session takes an interface reference, while the vector keeps the recorder itself so
      // that the test can read what arrived.
      session->Subscribe(Ref<IInterface>(receivers.back().get()));
    }
    connection->LogIn(poster, "alice");
  }

  // The text a subscriber receives for such a message, used both to send messages natively and to
  // check what was heard.
  static std::string MessageText(uint32_t type, const std::string& text) {
    return New<TServerMessage>(type, text)->ToString();
  }

  Ref<TTestSession> poster, aliceElsewhere, bob;
  std::vector<Ref<TMessageRecorder>> receivers;
};

TEST_F(MessageRequestTest, AnHttpTextGoesToEverySessionButThePosters) {
  // An HTTP client sends bare text; the handler wraps it in a message of type 100002, as the
  // checks below show.
  EXPECT_EQ(Http("/message", {{"message", Variant("Lunch is ready")}}), "");
  const auto posted = server->Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].type, 100002u);
  // -1 stands for no single target, so the message goes out to the other sessions.
  EXPECT_EQ(posted[0].sessionID, -1);
  EXPECT_EQ(posted[0].text, "Lunch is ready");
  EXPECT_TRUE(receivers[0]->Texts().empty());
  EXPECT_EQ(receivers[1]->Texts(), std::vector<std::string>{MessageText(100002, "Lunch is ready")});
  EXPECT_EQ(receivers[2]->Texts().size(), 1u);
  EXPECT_EQ(poster->fAccessChecks, 1) << "a plain user's text needs the basic access check";
}

TEST_F(MessageRequestTest, AMissingMessageFailsOverBothProtocols) {
  // The native request comes first, because Http leaves the connection in HTTP mode.
  EXPECT_EQ(Native(10000, {{"session", Variant(int64_t(3))}}).error, "Mandatory parameter message is missing");
  EXPECT_EQ(Http("/message", {{"user", Variant("bob")}}), "Mandatory parameter message is missing");
  EXPECT_TRUE(server->Posted().empty());
}

TEST_F(MessageRequestTest, APlainUserEndsOnlySessionsOfItsOwnGrantee) {
  const std::string end = MessageText(100001, "");
  // 3 is bob's session and -1 addresses all sessions, which would include bob's. Both must be
  // refused to a plain user.
  for (const int64_t target : {int64_t(3), int64_t(-1)}) {
    const TAnswer answer = Native(10000, {{"session", Variant(target)}, {"message", Variant(end)}});
    EXPECT_FALSE(answer.success) << target;
    EXPECT_EQ(answer.error, "You must be Administrator to end other users' sessions.") << target;
  }
  EXPECT_TRUE(server->Posted().empty());
  EXPECT_TRUE(server->fSessions->Listed(3)) << "no session ended";
  EXPECT_TRUE(receivers[2]->Texts().empty());

  // Session 2 has the same grantee as the poster, so ending it needs no administrator.
  EXPECT_TRUE(Native(10000, {{"session", Variant(int64_t(2))}, {"message", Variant(end)}}).success);
  EXPECT_FALSE(server->fSessions->Listed(2)) << "alice's other session ended";
}

TEST_F(MessageRequestTest, AnAdministratorEndsAnySession) {
  const Ref<TTestSession> root = server->NewSession(4, kRoot, "root");
  // Logging in again on the same connection replaces alice as the sender.
  connection->LogIn(root, "root");
  EXPECT_TRUE(Native(10000, {{"session", Variant(int64_t(3))}, {"message", Variant(MessageText(100001, ""))}}).success);
  EXPECT_FALSE(server->fSessions->Listed(3));
  EXPECT_EQ(receivers[2]->Texts(), std::vector<std::string>{MessageText(100001, "")})
      << "the target hears of its end first";
}

TEST_F(MessageRequestTest, PropagatedCountsOnlyForAdministrators) {
  // The same message and the same flag are sent twice; just the user changes in between.
  const std::string text = MessageText(100002, "hi");
  EXPECT_TRUE(Native(10000, {{"message", Variant(text)}, {"propagated", Variant(true)}}).success);
  // This user has a different name than root and counts as an administrator through the "admin"
  // entry.
  const Ref<TTestSession> admin = server->NewSession(4, kRoot, "carol", {"admin"});
  connection->LogIn(admin, "carol");
  EXPECT_TRUE(Native(10000, {{"message", Variant(text)}, {"propagated", Variant(true)}}).success);
  const auto posted = server->Posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_FALSE(posted[0].propagated) << "a plain user's flag reads false";
  EXPECT_TRUE(posted[1].propagated);
}

TEST_F(MessageRequestTest, APlainUserPostsOnlyTextsItMayAccess) {
  // A plain user may post type 100002 but not this one, and the error names the type.
  const TAnswer control = Native(10000, {{"message", Variant(MessageText(100005, "reload"))}});
  EXPECT_FALSE(control.success);
  EXPECT_EQ(control.error, "You must be Administrator to post server messages of type 100005.");
  const TAnswer empty = Native(10000, {{"message", Variant("")}});
  EXPECT_FALSE(empty.success) << "an empty native message has type 0";
  // Set after the checks of the type, so that the next request fails on the access right alone.
  poster->fAccess = false;
  // A type that plain users may otherwise post, refused here for want of the right.
  EXPECT_EQ(Native(10000, {{"message", Variant(MessageText(100002, "hi"))}}).error,
            "You do not have 'Access' right granted on Administration");
  EXPECT_TRUE(server->Posted().empty());
  EXPECT_EQ(Native(10000, {{"message", Variant("{not json")}}).success, false);
}

TEST_F(MessageRequestTest, SchedulerCheckAnswersAtOnceAfterTheAccessCheck) {
  EXPECT_TRUE(Native(14001).success);
  EXPECT_EQ(server->fSchedulerChecks, 1);
  // An unhandled number of the same family succeeds and leaves the counter alone.
  EXPECT_TRUE(Native(14002).success) << "other numbers do nothing";
  EXPECT_EQ(server->fSchedulerChecks, 1);
  poster->fAccess = false;
  EXPECT_FALSE(Native(14001).success);
  // The count has not moved, so the access check comes before the scheduler is asked.
  EXPECT_EQ(server->fSchedulerChecks, 1);
}

// ---------------------------------------------------------------------------
// Loopback

// A socket server of test connections for the message server, native and
// HTTP on free ports of 127.0.0.1.
class LoopbackTest : public ::testing::Test {
 protected:
  // The mappings, address, ports and timings are all in place before Start, since clients may
  // connect from then on.
  LoopbackTest() {
    InstallServerRequestMappings();
    sockets.SetBindAddress("127.0.0.1");
    sockets.SetPort(port);
    sockets.SetHttpPort(httpPort);
    sockets.SetTimings({.ReadTimeout = 5000ms, .ReceiveSlice = 200ms, .UnknownPeerDelay = 300ms});
    sockets.Start();
  }
  // The server stops first, so that no thread of it uses a connection or session while the lists
  // are emptied. The references kept by the tests go before the list of connections does.
  ~LoopbackTest() override {
    sockets.Stop();
    kept.clear();
    sockets.Connections().Clear();
    server->fSessions->Clear();
  }

  // The server connection of a native client that opened with `cid`.
  TTestConnection& Opened(TNativeClient& client, int64_t cid) {
    // The handshake answers with the server's own connection ID, which finds the matching object
    // among those of other clients.
    const int64_t id = client.Open(Info(cid))->GetServerConnectionID();
    for (const auto& item : sockets.Connections().ToArray())
      if (item->GetServerConnectionID() == id) {
        // The handshake thread attaches the socket for pushes just after it
        // answered; a test that logs in from its own thread waits for that.
        EXPECT_TRUE(WaitFor([&] { return item->GetScktContext() != nullptr; }));
        // Keeps the connection alive until the fixture goes, so the returned reference holds even
        // if the server drops it from its list.
        kept.push_back(item);
        return dynamic_cast<TTestConnection&>(*item);
      }
    // A reference has to be returned, so a connection that is not found ends the test with an
    // error.
    throw Exception("no such connection");
  }

  Ref<TMessageServer> server = New<TMessageServer>();
  // Lets a test prepare each new connection. It must be set before the client connects, as
  // connections that already exist are not changed.
  std::function<void(TTestConnection&)> onCreate;
  const uint16_t port = FreePort();
  const uint16_t httpPort = FreePort();
  TRecordingServer sockets{[this](TSocketServerConnections* owner) -> Ref<TSocketServerConnection> {
    const Ref<TTestConnection> made = New<TTestConnection>(owner, server.get());
    // Runs before the server receives the connection, so no request can arrive ahead of the
    // preparation.
    if (onCreate) onCreate(*made);
    return Ref<TSocketServerConnection>(made.get());
  }};
  std::vector<Ref<TSocketServerConnection>> kept;
};

// Sends one native request and reads the frames and pushes that arrive until
// its response: pushes are JSON objects between frames, a frame starts with
// its 4-byte length.
struct TNativeReader {
  TTcpConnection& connection;
  // In order of arrival and kept over several calls, so one reader can collect all pushes of a
  // test.
  std::vector<std::string> pushes;

  // Sends request `number` as client `cid`, then reads until its answer.
  void Call(int32_t number, int64_t cid, TSocketResponse& response) {
    TSocketRequest request(&connection);
    request.SetRequestID(number);
    request.SetCID(cid);
    request.Send();
    ReadPushesThenFrame(response);
  }

  // Collects pushes until something else starts, then reads that as the response. A push may
  // arrive between request and answer, so reading a frame straight away would take JSON for a
  // length.
  void ReadPushesThenFrame(TSocketResponse& response) {
    for (;;) {
      char first = 0;
      connection.SetReadTimeout(10000);
      connection.ReadBytes(&first, 1);
      // The byte is put back, because both the push reader and the frame reader need it as the
      // start of their own data.
      connection.Unread(std::string_view(&first, 1));
      if (first != '{') break;
      // Limited to ten seconds and 1 MiB, so a broken push fails the test instead of hanging it.
      pushes.push_back(ReadConnectionInfoText(connection, std::chrono::steady_clock::now() + 10s, 1 << 20));
    }
    response.Receive(10000);
  }
};

TEST_F(LoopbackTest, APostedTextReachesTheOtherNativeClientAsItsBytes) {
  const Ref<TTestSession> alice = server->NewSession(1, kAlice, "alice");
  const Ref<TTestSession> bob = server->NewSession(2, kBob, "bob");
  TNativeClient poster(port), receiver(port);
  Opened(poster, 11).LogIn(alice, "alice");
  Opened(receiver, 12).LogIn(bob, "bob");

  // The umlauts take more than one byte each, so the comparison shows that the text arrives with
  // its encoding intact.
  const Ref<TServerMessage> message = New<TServerMessage>(100002, "Grüße aus PC-7");
  TSocketRequest request(poster.connection.get());
  request.SetRequestID(10000);
  request.SetCID(11);
  request.AddParam("message", Variant(message->ToString()));
  request.Send();
  TSocketResponse response(poster.connection.get());
  response.Receive(5000);
  EXPECT_TRUE(response.Result("success", Variant(false)).AsBoolean()) << VarToStr(response.Result("error", Variant()));

  const std::string expected = message->ToString();
  std::string arrived;
  // Short, so that each round of the wait below returns soon even when nothing has come.
  receiver.connection->SetReadTimeout(100);
  ASSERT_TRUE(WaitFor([&] {
    // The text may arrive in several pieces, so they are added up until the expected length is
    // reached.
    arrived += receiver.connection->ReadAvailable();
    return arrived.size() >= expected.size();
  }));
  EXPECT_EQ(arrived, expected) << "the text alone, no frame around it";
}

TEST_F(LoopbackTest, PushesFromAnotherThreadNeverLandInsideAFrame) {
  // Sent both as a result and as a payload, so a frame holds more than 2 MiB. Writing it takes
  // long enough for pushes to fall due in the middle.
  const std::string big(1 << 20, 'r');
  // Set before the client opens, because the server's connection is made at that moment.
  onCreate = [&](TTestConnection& made) {
    made.fRecordAnswer = [&](IRequest&, IResponse& response) {
      response.GetResults().Add("text", Variant(big));
      auto payload = std::make_unique<TMemoryStream>();
      payload->WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
      response.GetData().Add(payload.release(), false, true, "", "", "", false, "memory");
    };
  };
  const Ref<TTestSession> bob = server->NewSession(2, kBob, "bob");
  TNativeClient client(port);
  Opened(client, 21).LogIn(bob, "bob");

  constexpr int kMessages = 1000;
  // Written by the pushing thread and read by this one, hence atomic.
  std::atomic<bool> pushing{true};
  std::thread pusher([&] {
    for (int i = 0; i < kMessages; ++i)
      bob->DispatchServerMessage(Ref<IServerMessage>(New<TServerMessage>(100002, "push " + std::to_string(i)).get()));
    pushing = false;
  });

  TNativeReader reader{*client.connection, {}};
  int frames = 0;
  // Goes on while pushes are still being sent, and for at least five frames even if the other
  // thread finishes early.
  while (pushing || frames < 5) {
    TSocketResponse response(client.connection.get());
    reader.Call(109, 21, response);
    ASSERT_TRUE(response.Result("success", Variant(false)).AsBoolean());
    // A push written inside the frame would shift the bytes after it and show up here or in the
    // payload's size.
    ASSERT_EQ(VarToStr(response.Result("text", Variant())), big) << "frame " << frames;
    TStream* payload = response.GetData().Get(0)->GetStream();
    ASSERT_EQ(payload->GetSize(), static_cast<int64_t>(big.size()));
    ++frames;
  }
  // All pushes have been sent once the thread has ended, so the next answer comes after the last
  // of them.
  pusher.join();
  // Every push went out before this request was sent, so before its answer.
  TSocketResponse answer(client.connection.get());
  reader.Call(220, 21, answer);
  EXPECT_TRUE(answer.Result("success", Variant(false)).AsBoolean());
  EXPECT_GE(frames, 5);
  // Guards the loop below, which reads as many entries as were sent, and proves that none was
  // lost.
  ASSERT_EQ(reader.pushes.size(), static_cast<std::size_t>(kMessages));
  // Push i must stand at position i, so pushes also keep the order in which they were sent.
  for (int i = 0; i < kMessages; ++i)
    EXPECT_EQ(reader.pushes[static_cast<std::size_t>(i)],
              New<TServerMessage>(100002, "push " + std::to_string(i))->ToString());
}

// libcurl's body and status of one POST with a JSON body and Basic
// credentials.
struct TCurlAnswer {
  long status = 0;
  std::string body;
};

// Uses a fresh handle for each call, so no setting carries over from one request to the next.
TCurlAnswer CurlPost(uint16_t port, const std::string& path, const std::string& json) {
  TCurlAnswer answer;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps just the pointer, so the text has to live until the transfer is done; it belongs
  // to the caller here.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
  // With no other method chosen, libcurl sends these as Basic credentials.
  curl_easy_setopt(curl, CURLOPT_USERPWD, "alice:secret");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // The plus sign turns the lambda into a plain function pointer. The option call takes variable
  // arguments and would otherwise receive the lambda object.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    // Any other number than the bytes received makes libcurl abort the transfer.
    return size * count;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  const CURLcode result = curl_easy_perform(curl);
  EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  // Freed after the transfer, because the handle refers to the list until then.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

TEST_F(LoopbackTest, HttpMessageRequestsThroughCurl) {
  const Ref<TTestSession> web = server->NewSession(5, kAlice, "alice");
  const Ref<TTestSession> bob = server->NewSession(2, kBob, "bob");
  const Ref<TMessageRecorder> heard = New<TMessageRecorder>(), own = New<TMessageRecorder>();
  bob->Subscribe(Ref<IInterface>(heard.get()));
  web->Subscribe(Ref<IInterface>(own.get()));
  // Gives each connection made from now on alice's prepared session as the result of its login, so
  // the test can watch that session through its recorder.
  onCreate = [&](TTestConnection& made) { made.fLoginSession = Ref<IServerSession>(web.get()); };

  const TCurlAnswer posted = CurlPost(httpPort, "/message", R"({"message":"Meeting at ten"})");
  EXPECT_EQ(posted.status, 200) << posted.body;
  const auto messages = server->Posted();
  // Stops here if nothing was posted, since the next checks read the first entry.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, 100002u);
  EXPECT_EQ(messages[0].sessionID, -1);
  EXPECT_EQ(heard->Texts(), std::vector<std::string>{New<TServerMessage>(100002, "Meeting at ten")->ToString()});
  EXPECT_TRUE(own->Texts().empty()) << "not the poster's own session";

  const TCurlAnswer missing = CurlPost(httpPort, "/message", R"({"user":"bob"})");
  // An error raised by the request reaches the client as status 500.
  EXPECT_EQ(missing.status, 500);
  // The body is a JSON string, so the quotes around the text belong to it.
  EXPECT_EQ(missing.body, "\"Mandatory parameter message is missing\"");

  // An empty object is enough, as this request needs no keys. The counter then shows that the path
  // reached the scheduler.
  const TCurlAnswer check = CurlPost(httpPort, "/scheduler/check", "{}");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(server->fSchedulerChecks, 1);
}

}  // namespace
}  // namespace kz::testing
