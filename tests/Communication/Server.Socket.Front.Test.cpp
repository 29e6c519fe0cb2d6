// The socket front: the settings it takes from the server object's
// configuration at each start, and the serving process's connection class
// answering native requests before any login.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common.RequestConsts.h"
#include "HttpClient.h"
#include "ErrorText.h"
#include "Server.Socket.ServerConnection.h"
#include "SocketServerFixture.h"

namespace kz::testing {
namespace {

// Members are built in declaration order and destroyed in reverse, and the tests rely on it. The
// log levels are in force before the server object exists, the port is chosen before the
// constructor body stores it in the configuration, and the clock offset outlives the front whose
// clock callback reads it.
class SocketFrontTest : public ::testing::Test {
 protected:
  SocketFrontTest() {
    InstallServerRequestMappings();
    TKzServer::TConfiguration& configuration = server.Configuration();
    configuration.SetBindAddress("127.0.0.1");
    configuration.SetPort(port);
    configuration.SetSessionTimeout(15);
    // The constructor only creates the front and leaves Start to each test, so a test can still
    // change the configuration set here and have the change picked up.
    front = std::make_unique<TKzSocketServer>(server);
    front->SetTimings({.ReadTimeout = 1500ms, .ReceiveSlice = 200ms, .UnknownPeerDelay = 300ms});
    // The callback adds the offset each time the clock is asked, so a test moves the connections'
    // time by assigning to offset instead of sleeping. The lambda captures the fixture, so the
    // front must not outlive it.
    front->Connections().SetClock({.UtcNow = [this] { return NowUtc() + offset.load(); }});
  }
  ~SocketFrontTest() override {
    // The held references go before the front that made the connections.
    kept.clear();
    front.reset();
  }

  // The answer of the connection class to one native request.
  struct TAnswer {
    bool success = false;
    std::string error;
  };
  // Sends one request over the client's open connection and waits for its answer, so calls on one
  // client run strictly one after another. An answer without "success" counts as a failure, and
  // one without "error" is described from an empty variant.
  TAnswer Ask(TNativeClient& client, int64_t cid, int32_t requestID) {
    TSocketRequest request(client.connection.get());
    request.SetRequestID(requestID);
    request.SetTID(7);
    request.SetCID(cid);
    request.Send();
    TSocketResponse response(client.connection.get());
    response.Receive(5000);
    return {response.Result("success", Variant(false)).AsBoolean(),
            ErrorDescription(VarToStr(response.Result("error", Variant())))};
  }

  Ref<TSocketServerConnection> Listed(int64_t serverConnectionID) {
    // Looks through an array of the current connections by ID. The match is also stored in kept,
    // so the object stays alive for the rest of the test even if the front drops it from its list.
    // With no match the result is null, which callers must check.
    for (const auto& item : front->Connections().ToArray())
      if (item->GetServerConnectionID() == serverConnectionID) return kept.emplace_back(item);
    return nullptr;
  }

  TLogLevelsScope levels{TLogLevels{TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo}};
  std::atomic<TDateTime> offset{0};
  const uint16_t port = FreePort();
  TKzServer server{"front"};
  std::unique_ptr<TKzSocketServer> front;
  std::vector<Ref<TSocketServerConnection>> kept;
};

TEST_F(SocketFrontTest, StartTakesTheWebPortsFromTheConfiguration) {
  const uint16_t httpPort = FreePort();
  // The bound ports are compared as a whole, so their order counts: the native port first, then
  // the HTTP port. "Starting HTTP interface" does not match inside "Starting HTTPS interface", so
  // the two announcements can be told apart by plain substring search.
  const struct {
    const char* name;
    uint16_t http, https;
    std::vector<std::string> logged, notLogged;
    std::vector<uint16_t> bound;
  } cases[] = {
      {"HTTP only",
       httpPort,
       0,
       {fmt::format("Starting HTTP interface at {}.", httpPort)},
       {"Starting HTTPS"},
       {port, httpPort}},
      {"neither", 0, 0, {}, {"Starting HTTP interface", "Starting HTTPS interface"}, {port}},
      // Without a certificate the HTTPS port is announced but not bound.
      {"HTTPS without a certificate",
       0,
       443,
       {"Starting HTTPS interface at 443."},
       {"Starting HTTP interface"},
       {port}},
  };
  for (const auto& c : cases) {
    // Each case gets a new front, without the timings and clock the constructor gave the first
    // one. The ports are set after the front is created and before Start, which shows that Start
    // is what reads them.
    front = std::make_unique<TKzSocketServer>(server);
    server.Configuration().SetHttpPort(c.http);
    server.Configuration().SetHttpsPort(c.https);
    // Must exist before Start, since Added is used for what the log gained from here on.
    const TProcessLogTail log;
    front->Start();
    const std::string added = log.Added();
    for (const std::string& line : c.logged) EXPECT_NE(added.find(line), std::string::npos) << c.name << ": " << line;
    for (const std::string& line : c.notLogged)
      EXPECT_EQ(added.find(line), std::string::npos) << c.name << ": " << line;
    EXPECT_EQ(front->BoundPorts(), c.bound) << c.name;
    EXPECT_EQ(front->GetHttpsPort(), c.https) << c.name;
    front->Stop();
  }
}

TEST_F(SocketFrontTest, TheSessionTimeoutDecidesWhenAnIdleConnectionLapses) {
  server.Configuration().SetSessionTimeout(30);
  front->Start();
  EXPECT_EQ(front->GetIdleConnectionTimeout(), 30);
  // With a timeout of 30 minutes, 1800 seconds, the two cases sit on either side of the limit:
  // 1794 idle seconds are still valid, 1795 are not. The connection thus lapses five seconds
  // before the full timeout.
  for (const auto& [idleSeconds, valid] : {std::pair{29 * 60 + 54, true}, {29 * 60 + 55, false}}) {
    // Back to the real time before the client opens. If the offset of 1794 seconds from the first
    // pass still stood, moving to 1795 would make the second connection only about one second
    // idle.
    offset = 0;
    TNativeClient client(port);
    const Ref<TSocketServerConnection> listed = Listed(client.Open(Info(5))->GetServerConnectionID());
    ASSERT_TRUE(listed);
    offset = idleSeconds * kSecond;
    EXPECT_EQ(listed->IsValid(), valid) << idleSeconds;
  }
}

TEST_F(SocketFrontTest, TheCapsComeFromTheConfiguration) {
  server.Configuration().SetMaxConnectionsPerAddress(1);
  front->Start();
  // This client stays in scope and never logs in, so it holds the single place allowed for its
  // address while the second one tries. The non-zero ID proves that it was accepted.
  TNativeClient first(port);
  ASSERT_NE(first.Open(Info(1))->GetServerConnectionID(), 0);
  TNativeClient second(port);
  EXPECT_TRUE(second.ClosedByServerWithin(1000ms)) << "the second unauthenticated opening from 127.0.0.1";
}

TEST_F(SocketFrontTest, HttpRequestsMeetTheConfiguredLimitsProxiesAndOrigins) {
  const uint16_t httpPort = FreePort();
  TKzServer::TConfiguration& configuration = server.Configuration();
  configuration.SetHttpPort(httpPort);
  // The first case declares 101 bytes, one above this limit, and sends none of them, so the 413
  // has to come from the header alone.
  configuration.SetMaxHttpBodySize(100);
  configuration.SetTrustedProxies("10.1.1.1; 127.0.0.1");
  configuration.SetAllowedOrigins("https://app.example");
  front->Start();
  const std::string credentials = "Authorization: Basic YWxpY2U6cHc=\r\n";  // alice:pw
  const struct {
    std::string name, request;
    int status;
    std::string body;
  } cases[] = {
      {"a body above the limit", "POST /login HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n", 413, ""},
      {"another origin", "GET /login HTTP/1.1\r\nHost: h\r\nOrigin: https://evil.example\r\n" + credentials + "\r\n",
       403, ""},
      // The login of a server object that never started.
      {"an allowed origin",
       "GET /login HTTP/1.1\r\nHost: h\r\nOrigin: https://app.example\r\nX-Forwarded-For: 198.51.100.7\r\n" +
           credentials + "\r\n",
       500, "\"The Korvella server has failed to initialize.\nPlease, check the server logs for more details.\""},
  };
  for (const auto& c : cases) {
    THttpClient client(httpPort);
    const auto answer = client.Exchange(c.request);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    // An empty expected body means that the body is not compared, not that it must be empty.
    if (!c.body.empty()) {
      EXPECT_EQ(answer->body, c.body) << c.name;
    }
  }
  // The connection made for the last request has the forwarded address,
  // and its failed login has left it to be swept.
  const auto listed = front->Connections().ToArray();
  // Exactly one entry also shows that the requests answered with 413 and 403 left no connection in
  // the list.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->GetIPAddress(), "198.51.100.7");
  EXPECT_FALSE(listed[0]->IsAuthenticated());
  EXPECT_FALSE(listed[0]->IsValid());
}

TEST_F(SocketFrontTest, AConnectionWithoutASessionServesOnlyTheRequestsOfALogin) {
  front->Start();
  TNativeClient client(port);
  client.Open(Info(9));
  const struct {
    int32_t request;
    bool success;
    const char* error;
  } cases[] = {
      {TRequests::Grantee::KeepAlive, true, ""},
      {TRequests::Record::Read, false, "In order to execute requests you must log in first!"},
      // The server object was never started.
      {TRequests::Grantee::Login, false,
       "The Korvella server has failed to initialize.\nPlease, check the server logs for more details."},
  };
  // All three requests use the same connection in turn, so the refused read must leave it open for
  // the login after it.
  for (const auto& c : cases) {
    const TAnswer answer = Ask(client, 9, c.request);
    EXPECT_EQ(answer.success, c.success) << c.request;
    EXPECT_EQ(answer.error, c.error) << c.request;
  }
}

TEST_F(SocketFrontTest, ADeclaredInvalidConnectionIsRefusedAllButLoginAndLogout) {
  // The front is never started here: the connection comes straight from the list and
  // ProcessRequest is called on it directly, without a socket. The cast below checks that the list
  // creates the serving process's own class.
  const Ref<TSocketServerConnection> connection = front->Connections().Add("korv.ella.client");
  ASSERT_TRUE(dynamic_cast<TKzSocketServerConnection*>(connection.get()));
  connection->SetComputer("PC7");
  connection->SetNotValid();
  const struct {
    int32_t request;
    const char* error;
  } cases[] = {
      {TRequests::Grantee::KeepAlive, "User logged in on a different PC 'PC7' therefore this session is invalid!"},
      {TRequests::Grantee::Logout, ""},
  };
  for (const auto& c : cases) {
    TSocketRequest request;
    request.SetRequestID(c.request);
    TSocketResponse response;
    connection->ProcessRequest(request, response);
    EXPECT_EQ(ErrorDescription(VarToStr(response.Result("error", Variant()))), c.error) << c.request;
    // The first character of an empty string is its terminator, so this expects success exactly
    // where no error text is expected.
    EXPECT_EQ(response.Result("success", Variant()).AsBoolean(), *c.error == 0) << c.request;
  }
}

}  // namespace
}  // namespace kz::testing
