/*
 * Runs a live socket server inside the test process and talks to it over loopback with native
 * clients, then compares what a client receives with what the server holds. A test changes
 * settings, starts the server, opens clients and looks up the matching server connection through
 * Listed. The server works on its own threads, so effects without a reply are polled with WaitFor
 * before they are checked. Listed also stores a reference in kept: the raw pointers it returns
 * rely on that, and tests that ask what the server itself still holds clear kept first.
 */
#include "Socket.Server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "Common.Environment.h"
#include "Common.Variant.h"
#include "SocketServerFixture.h"

namespace kz {
namespace {

using namespace std::chrono_literals;
using namespace kz::testing;

// ---------------------------------------------------------------------------
// Native cycle

TEST_F(SocketServerTest, EchoesWithTheRequestsTidAndTheConnectionsIds) {
  server.Start();
  TNativeClient client(port);
  const auto answer = client.Open(Info(3));
  // Taken before the request so that it bounds the server's time from below. Times count in days,
  // which makes kSecond 1/86400, and one second of slack is allowed at either end.
  const double before = NowUtc();
  const TEcho echo = client.Call(3, 77, "hello");
  EXPECT_EQ(echo.echoed, "hello");
  EXPECT_EQ(echo.tid, 77);
  EXPECT_EQ(echo.cid, 3);
  EXPECT_EQ(echo.sid, answer->GetServerConnectionID());
  EXPECT_GE(echo.time, before - kSecond);
  EXPECT_LE(echo.time, NowUtc() + kSecond);
  // A missing connection has to end the test here, because the next check dereferences the
  // pointer.
  ASSERT_NE(Listed(answer->GetServerConnectionID()), nullptr);
  EXPECT_EQ(Listed(answer->GetServerConnectionID())->Requests(), 1);
  // The connection serves the next request too.
  EXPECT_EQ(client.Call(3, 78).tid, 78);
}

// The client opens as 3 and then sends a request as 7. The mismatch is an error of this socket
// alone: it closes, while the connection object stays valid and counts no request.
TEST_F(SocketServerTest, AForeignClientIdClosesTheSocketAndKeepsTheConnectionValid) {
  server.Start();
  TNativeClient client(port);
  FakeServerConnection* connection = Listed(client.Open(Info(3))->GetServerConnectionID());
  // Created before the request goes out, so that the error line it causes falls within the tail.
  TProcessLogTail log;
  TSocketRequest request(client.connection.get());
  request.SetRequestID(220);
  request.SetCID(7);
  request.Send();
  EXPECT_TRUE(client.ClosedByServerWithin(3s));
  // Compared as a whole, so it has to match the server's text letter for letter, spelling
  // included.
  const std::string message = "Invalid request! Login IDs missmatch. Incomming ClientConnectionID 7 is not expexted!";
  // The error is recorded on the connection thread, hence the wait. Without the assertion, the [0]
  // below could index an empty vector.
  ASSERT_TRUE(WaitFor([&] { return !server.Handled().empty(); }));
  EXPECT_EQ(server.Handled()[0].message, message);
  EXPECT_EQ(server.Handled()[0].severity, TErrorSeverity::esCritical);
  EXPECT_TRUE(WaitFor([&] { return log.Added().find("ERROR: " + message) != std::string::npos; })) << log.Added();
  EXPECT_TRUE(connection->IsValid());
  EXPECT_EQ(connection->Requests(), 0);
}

// An oversized frame must end its thread, leave no temporary file behind and not be counted as a
// request. In the first two cases the 300-character parameter alone exceeds the limit of 200; in
// the third the JSON text is small, but the 20 MiB block exceeds the 16 MiB frame size.
TEST_F(SocketServerTest, AFrameOutsideTheLimitsClosesTheConnection) {
  // Each case: the frame limits, whether the connection is logged in, and a
  // request that breaks them.
  const struct {
    const char* name;
    int32_t maxJsonLength;
    int64_t maxFrameSize;
    bool loggedIn;
    std::size_t payload;
  } cases[] = {
      {"JSON text above MaxFrameSize", 16 << 20, 200, false, 0},
      {"JSON text above the limit after login", 200, 16 << 20, true, 0},
      {"payload above MaxFrameSize before login", 16 << 20, 16 << 20, false, 20 << 20},
  };
  const auto temporaryFiles = [] {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Environment().TemporaryDir()))
      ++count;
    return count;
  };
  server.Start();
  for (const auto& c : cases) {
    // Changed on the running server before this case's client opens, so that its connection thread
    // starts out with these limits.
    server.SetFrameLimits(TFrameLimits{.MaxJsonLength = c.maxJsonLength}, c.maxFrameSize);
    TNativeClient client(port);
    FakeServerConnection* connection = Listed(client.Open(Info(3))->GetServerConnectionID());
    if (c.loggedIn) connection->LogIn("ann", 1);
    // Counted just before the request, so that files left in the directory by other tests don't
    // affect the comparison.
    const int filesBefore = temporaryFiles();
    TSocketRequest request(client.connection.get());
    request.SetRequestID(220);
    request.SetCID(3);
    request.AddParam("text", Variant(std::string(300, 'x')));
    TStringStream block(std::string(c.payload, 'p'));
    if (c.payload > 0) request.GetData().Add(&block, false, false, "", "", "", false, "");
    try {
      request.Send();
    } catch (const ETransportError&) {
      // The server may close while the blocks are still on their way.
    }
    // The return value means closed without any bytes sent, so this also shows that the client
    // gets no error response.
    EXPECT_TRUE(client.ClosedByServerWithin(3s)) << c.name;
    // The thread must have ended before the files are counted again, since it may still be
    // cleaning up when the client sees the socket close.
    EXPECT_TRUE(WaitFor([&] { return server.ConnectionThreadCount() == 0; })) << c.name;
    EXPECT_EQ(temporaryFiles(), filesBefore) << c.name;
    EXPECT_EQ(connection->Requests(), 0) << c.name;
  }
}

TEST_F(SocketServerTest, AConnectionThreadGivesBackItsBuffersAfterALargeResponse) {
  // The two limits apply at different times: before a login the 16 MiB frame size would refuse the
  // 20 MiB text sent below, after it the 64 MiB JSON limit lets the text through. That is why the
  // connection logs in first.
  server.SetFrameLimits(TFrameLimits{.MaxJsonLength = 64 << 20}, 16 << 20);
  server.Start();
  TNativeClient client(port);
  FakeServerConnection* connection = Listed(client.Open(Info(3))->GetServerConnectionID());
  connection->LogIn("ann", 1);
  // Sends one echo request of the given text length and returns the size of the whole response.
  // The client passes the raised JSON limit to Receive as well, because the echo brings the long
  // text back.
  const auto echo = [&](std::size_t length) {
    TSocketRequest request(client.connection.get());
    request.SetRequestID(220);
    request.SetCID(3);
    request.AddParam("text", Variant(std::string(length, 'x')));
    request.Send();
    TSocketResponse response(client.connection.get());
    response.Receive(20000, TFrameLimits{.MaxJsonLength = 64 << 20});
    return response.Size();
  };
  // The thread waits for this one with the limits it took before the
  // login; the large one after it is read with those of a login.
  echo(10);
  // The response carries the text inside its JSON, so it must be larger than the 20,971,520
  // characters sent.
  EXPECT_GT(echo(20 << 20), 20 << 20);
  // The next request reaches the connection on the same thread: what it
  // kept from the 20 MB round trip shows there.
  echo(10);
  EXPECT_LT(connection->RetainedAtRequest(), std::size_t{1} << 20);
  // RetainedAtRequest shows what was held when a request arrived, so a 512 KiB round trip needs
  // another small request after it to become visible.
  echo(512 << 10);
  echo(10);
  EXPECT_GT(connection->RetainedAtRequest(), std::size_t{0}) << "below the threshold the buffers stay for reuse";
}

// The lapse is noticed between receive slices, which the fixture sets to 200 ms. The 400 ms wait
// therefore spans two checks that must leave a valid connection alone.
TEST_F(SocketServerTest, AnIdleClientIsClosedAtTheSliceAfterItsConnectionLapsed) {
  server.SetIdleConnectionTimeout(1);
  server.Start();
  TNativeClient client(port);
  client.Open(Info(3));
  EXPECT_FALSE(client.ClosedByServerWithin(400ms)) << "two slices while valid";
  // Moves the clock the server's connection list reads instead of sleeping. The offset is atomic
  // because server threads read it while the test writes it.
  offset = 55 * kSecond;
  EXPECT_TRUE(client.ClosedByServerWithin(2s));
}

// The server shares this process, so a stack overflow in a connection thread would end the whole
// test run. With the three levels of the frame, depth 505 reaches 508 and is still answered, while
// 600 reaches 603 and passes the parser's limit.
TEST_F(SocketServerTest, TheDeepestRequestsFitTheConnectionThreadsStack) {
  server.Start();
  const std::string name = TRequestMappings::SocketRequestName(220);
  // The parser's limit is 512 levels, the frame itself takes three.
  for (const int depth : {100, 250, 505, 600}) {
    TNativeClient client(port);
    client.Open(Info(3));
    // The frame is written by hand to control the nesting exactly; it names request 220, the same
    // echo that Call sends.
    const std::string json = R"({"cid":3,"request":")" + name + R"(","params":[{"name":"deep","value":)" +
                             std::string(depth, '[') + std::string(depth, ']') + R"(}],"data":[]})";
    // A frame starts with its JSON length as four bytes, highest first: 300 characters would give
    // 00 00 01 2C.
    const uint32_t length = static_cast<uint32_t>(json.size());
    client.connection->Write(std::string{char(length >> 24), char(length >> 16), char(length >> 8), char(length)} +
                             json);
    if (depth < 510) {
      TSocketResponse response(client.connection.get());
      response.Receive(5000);
      EXPECT_EQ(response.GetCID(), 3) << depth;
    } else {
      // Beyond the limit either outcome is accepted, so closed is not checked. What counts is that
      // the server still answers the new client below.
      bool closed;
      client.ReadUntilClosed(300ms, closed);
    }
    // The server lives on.
    EXPECT_EQ(TNativeClient(port).Open(Info(1))->GetComputer(), "DESK") << depth;
  }
}

// ---------------------------------------------------------------------------
// Sniffing through the server

TEST_F(SocketServerTest, TheFirstBytesChooseHowTheServerGoesOn) {
  // Letter case decides: "get" and "KORVELLA{}" count as unknown although they resemble a method
  // and the magic. The minimum times sit a little under the configured waits, 250 ms for the 300
  // ms delay of unknown peers and 1400 ms for the 1500 ms read time-out that ends the incomplete
  // "KORvE".
  const struct {
    std::string sent;
    const char* logged;       // nullptr: no handshake line at all
    std::chrono::milliseconds closedAfterAtLeast;
    bool answered;
  } cases[] = {
      {std::string(TSocketCommands::KORVELLA) + Info(5), "[127.0.0.1] HANDSHAKE SOCKET", 0ms, true},
      {"DELETE /x HTTP/1.1\r\n\r\n", "[127.0.0.1] HANDSHAKE IGNORE", 0ms, false},
      {"get /x HTTP/1.1\r\n\r\n", "[127.0.0.1] HANDSHAKE UNKNOWN PROTOCOL", 250ms, false},
      {"KORVELLA{}", "[127.0.0.1] HANDSHAKE UNKNOWN PROTOCOL", 250ms, false},
      {"KORvE", nullptr, 1400ms, false},
  };
  // Other tests may have named this process's main thread so.
  const int namedBefore = ThreadsNamed("A127.0.0.1");
  server.Start();
  for (const auto& c : cases) {
    // A new tail for each case keeps the handshake lines of earlier cases out of the count.
    TProcessLogTail log;
    TNativeClient client(port);
    // Read before the write, so the measured time can't come out shorter than the server's own
    // wait.
    const auto started = TSteadyClock::now();
    client.connection->Write(c.sent);
    if (c.answered) {
      EXPECT_NE(client.ReadAnswer()->GetServerConnectionID(), 0) << c.sent;
      EXPECT_TRUE(WaitFor([&] { return ThreadsNamed("A127.0.0.1") == namedBefore + 1; })) << c.sent;
      client.connection->Close();
    } else {
      EXPECT_TRUE(client.ClosedByServerWithin(4s)) << c.sent;
      EXPECT_GE(TSteadyClock::now() - started, c.closedAfterAtLeast) << c.sent;
    }
    // Once the thread has ended, its log lines are all written, and the next case starts from a
    // count of zero.
    ASSERT_TRUE(WaitFor([&] { return server.ConnectionThreadCount() == 0; })) << c.sent;
    const std::string added = log.Added();
    if (c.logged)
      EXPECT_EQ(Occurrences(added, c.logged), 1) << c.sent << "\n" << added;
    else
      EXPECT_EQ(added.find("HANDSHAKE"), std::string::npos) << added;
  }
  // Covers all the cases together: neither DELETE nor the lower-case get may reach the HTTP hook.
  EXPECT_TRUE(HttpLines().empty());
}

TEST_F(SocketServerTest, AnHttpRequestLineGoesToTheHook) {
  server.Start();
  TNativeClient client(port);
  client.connection->Write("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return !HttpLines().empty(); }));
  // Comparing the whole vector shows that the hook ran once, with the line ending removed and
  // without the Host header.
  EXPECT_EQ(HttpLines(), std::vector<std::string>{"GET /x HTTP/1.1"});
  // Until an HTTP connection is attached, the server closes the socket.
  EXPECT_TRUE(client.ClosedByServerWithin(3s));
}

// ---------------------------------------------------------------------------
// Validity

TEST_F(SocketServerTest, ADisconnectKeepsOnlyValidAuthenticatedConnections) {
  // A connection outlives its socket only when it is both logged in and valid; the second and
  // third case each take away one of the two.
  const struct {
    const char* name;
    bool loggedIn;
    bool invalid;
    bool kept;
  } cases[] = {
      {"logged in", true, false, true},
      {"not logged in", false, false, false},
      {"logged in but invalid", true, true, false},
  };
  server.Start();
  for (const auto& c : cases) {
    TNativeClient client(port);
    const int64_t id = client.Open(Info(3))->GetServerConnectionID();
    // This pointer is good only while kept holds its reference, so it must not be used after the
    // clear below.
    FakeServerConnection* connection = Listed(id);
    if (c.loggedIn) connection->LogIn("ann", 9);
    if (c.invalid) connection->SetNotValid();
    client.connection->Close();
    ASSERT_TRUE(WaitFor([&] { return server.ConnectionThreadCount() == 0; })) << c.name;
    // Gives up the test's own references, so that the lookup reflects what the server decided to
    // keep.
    kept.clear();
    EXPECT_EQ(Listed(id) != nullptr, c.kept) << c.name;
  }
}

TEST_F(SocketServerTest, StopReturnsOnlyAfterEveryConnectionThreadEnded) {
  const int namedBefore = ThreadsNamed("A127.0.0.1");
  // With a 60 s read time-out and 30 s slices, no blocked read would end by itself within the 5 s
  // allowed below. A quick Stop thus proves that it wakes the readers.
  server.SetTimings({.ReadTimeout = 60000ms, .ReceiveSlice = 30000ms, .UnknownPeerDelay = 300ms});
  server.Start();
  EXPECT_TRUE(WaitFor([] { return ThreadsNamed("Listener") == 1; }));
  std::vector<std::unique_ptr<TNativeClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TNativeClient>(port));
    const int64_t id = clients.back()->Open(Info(i + 1))->GetServerConnectionID();
    // A logged-in connection would survive an ordinary disconnect, which makes the empty list
    // after Stop a meaningful result.
    Listed(id)->LogIn("ann", i + 1);
  }
  // One more that waits inside its sniff, and one half-way through a frame.
  clients.push_back(std::make_unique<TNativeClient>(port));
  clients.back()->connection->Write("KORv");
  clients.push_back(std::make_unique<TNativeClient>(port));
  clients.back()->Open(Info(9));
  // The header announces 256 bytes and a single one follows. The explicit length 5 is needed
  // because the literal starts with zero bytes, where a plain C string would end.
  clients.back()->connection->Write(std::string_view("\x00\x00\x01\x00{", 5));
  // Three opened clients, one in its sniff and one inside a frame make five; Stop must not begin
  // before all these threads exist.
  ASSERT_TRUE(WaitFor([&] { return server.ConnectionThreadCount() == 5; }));

  const auto started = TSteadyClock::now();
  server.Stop();
  EXPECT_LT(TSteadyClock::now() - started, 5s) << "the blocked reads were woken";
  EXPECT_EQ(server.Status(), TDocServerStatus::dssStopped);
  EXPECT_EQ(server.ConnectionThreadCount(), 0);
  EXPECT_EQ(ThreadsNamed("A127.0.0.1"), namedBefore);
  EXPECT_EQ(ThreadsNamed("Listener"), 0);
  kept.clear();
  EXPECT_EQ(server.Connections().Count(), 0) << "a stop keeps no connection that had a socket";
  for (auto& client : clients) EXPECT_TRUE(client->ClosedByServerWithin(1s));
}

TEST_F(SocketServerTest, OtherGranteeSessionLoginsNameTheOtherMachines) {
  server.Start();
  const struct {
    std::vector<std::string> computers;  // the first is the asking one
    const char* all;
  } cases[] = {
      {{"ME", "PC10", "PC1", "PC2"}, "PC10, PC2"},
      {{"ME", "PC1", "PC10", "PC2"}, "PC1, PC10, PC2"},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<TNativeClient>> clients;
    std::vector<FakeServerConnection*> connections;
    for (std::size_t i = 0; i < c.computers.size(); ++i) {
      clients.push_back(std::make_unique<TNativeClient>(port));
      connections.push_back(Listed(clients.back()->Open(Info(int64_t(i) + 1, c.computers[i]))->GetServerConnectionID()));
    }
    connections[0]->LogIn("ann", 1);
    connections[1]->LogIn("bob", 2);
    // Differs from the asking "ann" in case only, and the filter "ANN" must match it as well. The
    // asker fits the filter too but isn't named. connections[2] stays without a login.
    connections[3]->LogIn("Ann", 3);
    EXPECT_EQ(server.GetAllOtherGranteeSessionLogins(*connections[0]), c.all);
    // With a user filter another user's machine is never named.
    EXPECT_EQ(server.GetAllOtherGranteeSessionLogins(*connections[0], "ANN"), "PC2");
    for (auto& client : clients) client->connection->Close();
    ASSERT_TRUE(WaitFor([&] { return server.ConnectionThreadCount() == 0; }));
    // Logged-in connections outlive their sockets, so they are invalidated to keep them out of the
    // next case. This has to come before the clear, which may free them.
    for (FakeServerConnection* connection : connections) connection->SetNotValid();
    kept.clear();
  }
}

// ---------------------------------------------------------------------------
// Caps

TEST_F(SocketServerTest, OpeningsAboveACapAreClosedAtOnce) {
  // The order of the cases matters: refusals in the first one write the log line, and the second
  // runs soon enough afterwards to stay silent.
  const struct {
    const char* name;
    int32_t maxConnections;
    int32_t maxPerAddress;
    const char* logged;  // nullptr: within the minute of the last line, none
  } cases[] = {
      {"per address", 100, 3, "[127.0.0.1] CONNECTION REFUSED: MaxConnectionsPerAddress 3 reached"},
      {"in all", 3, 100, nullptr},
  };
  for (const auto& c : cases) {
    server.SetMaxConnections(c.maxConnections);
    server.SetMaxConnectionsPerAddress(c.maxPerAddress);
    server.Start();
    TProcessLogTail log;
    std::vector<std::unique_ptr<TNativeClient>> held;
    // These clients send nothing and hold their places just until the 1500 ms read time-out. The
    // two refusals below take at most 500 ms each, so they finish before a place frees up by
    // itself.
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<TNativeClient>(port));
    ASSERT_TRUE(WaitFor([&] { return server.ConnectionThreadCount() == 3; })) << c.name;
    for (int i = 0; i < 2; ++i) {
      TNativeClient refused(port);
      EXPECT_TRUE(refused.ClosedByServerWithin(500ms)) << c.name << ": closed long before the read time-out";
    }
    EXPECT_EQ(server.ConnectionThreadCount(), 3) << c.name << ": no thread started for a refused socket";
    // Two sockets were refused but one line is expected. Where no line may appear, the general
    // text is searched for instead, so that a refusal by either cap would be found.
    EXPECT_EQ(Occurrences(log.Added(), c.logged ? c.logged : "CONNECTION REFUSED"), c.logged ? 1 : 0)
        << c.name << "\n" << log.Added();

    // Freeing one place must be enough for the next client to be served.
    held.front()->connection->Close();
    ASSERT_TRUE(WaitFor([&] { return server.ConnectionThreadCount() == 2; })) << c.name;
    TNativeClient served(port);
    EXPECT_NE(served.Open(Info(4))->GetServerConnectionID(), 0) << c.name;
    server.Stop();
  }
}

TEST_F(SocketServerTest, AuthenticatedConnectionsDoNotCountAgainstTheAddressCap) {
  server.SetMaxConnectionsPerAddress(2);
  server.Start();
  std::vector<std::unique_ptr<TNativeClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TNativeClient>(port));
    // Each login comes before the next opening. With a cap of 2, the third client would be refused
    // if the first two still counted.
    Listed(clients.back()->Open(Info(i + 1))->GetServerConnectionID())->LogIn("ann", i + 1);
  }
  // Two silent clients fill the cap beside the three logged-in ones, five threads in all, so the
  // next socket is one too many.
  TNativeClient one(port), two(port);
  ASSERT_TRUE(WaitFor([&] { return server.ConnectionThreadCount() == 5; }));
  TNativeClient third(port);
  EXPECT_TRUE(third.ClosedByServerWithin(500ms));
}

TEST_F(SocketServerTest, ATricklingOpeningIsClosedAtTheDeadline) {
  server.Start();
  TNativeClient client(port);
  // A byte every 100 ms keeps each single wait far below the 1500 ms time-out, so only a deadline
  // for the opening as a whole can close the socket. An empty result would mean that all bytes
  // went out first.
  const auto took = client.TrickleUntilClosed(std::string(TSocketCommands::KORVELLA) + Info(3));
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 1400ms);
  EXPECT_LT(*took, 3s);
  EXPECT_EQ(server.Connections().Count(), 0);
}

// ---------------------------------------------------------------------------
// Bindings and settings

TEST_F(SocketServerTest, BindsThePortsTheSettingsName) {
  const uint16_t http = FreePort(), https = FreePort();
  const struct {
    const char* name;
    uint16_t httpPort, httpsPort;
    std::vector<uint16_t> bound;
  } cases[] = {
      {"native only", 0, 0, {port}},
      {"HTTP beside", http, 0, {port, http}},
      {"HTTP on the native port", port, 0, {port}},
      {"HTTPS without a certificate", 0, https, {port}},
  };
  for (const auto& c : cases) {
    server.SetHttpPort(c.httpPort);
    server.SetHttpsPort(c.httpsPort);
    server.Start();
    EXPECT_EQ(server.BoundPorts(), c.bound) << c.name;
    // The native opening is answered on the HTTP port too, so one kind of client can probe each
    // binding.
    for (const uint16_t bound : c.bound) EXPECT_NE(TNativeClient(bound).Open(Info(1))->GetServerConnectionID(), 0);
    if (c.httpsPort != 0) {
      EXPECT_THROW(TNativeClient{c.httpsPort}, ESocketError) << c.name;
    }
    server.Stop();
  }
}

TEST_F(SocketServerTest, PortAndCertificateStayWhileRunning) {
  server.Start();
  const struct {
    const char* name;
    std::function<void()> set;
    const char* message;
  } cases[] = {
      {"Port", [&] { server.SetPort(1); }, "It is not possible to change server's serving port while it is active!"},
      {"Cert", [&] { server.SetCert("a.pem"); },
       "It is not possible to change server's serving certificate while it is active!"},
      {"CertKey", [&] { server.SetCertKey("a.key"); },
       "It is not possible to change server's serving certificate while it is active!"},
  };
  for (const auto& c : cases) {
    try {
      c.set();
      // Reached only when the setter did not throw. The failure is recorded without leaving the
      // loop, so the remaining setters are still tried.
      ADD_FAILURE() << c.name << " changed while running";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), c.message) << c.name;
    }
  }
  server.SetHttpPort(8080);  // at any time
  // The refused SetPort(1) must not have left its value behind.
  EXPECT_EQ(server.GetPort(), port);
  server.Pause();
  EXPECT_EQ(server.Status(), TDocServerStatus::dssPaused);
  // The braces matter: with parentheses this statement would declare a variable named port instead
  // of connecting.
  EXPECT_THROW(TNativeClient{port}, ESocketError);
  server.SetPort(port);  // allowed while paused
  server.Resume();
  EXPECT_NE(TNativeClient(port).Open(Info(1))->GetServerConnectionID(), 0);
}

}  // namespace
}  // namespace kz
