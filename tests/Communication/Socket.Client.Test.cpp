/*
 * Tests the socket client from two sides. ClientTest runs it against the socket server, whose
 * connections echo parameters, drop requests or answer with an error as a shared script says.
 * PeerTest runs it against a hand-driven TLS listener on its own thread, which can send bytes and
 * close links at chosen moments. Both fixtures set up trust in the test CA before a client is
 * built, since the client's TLS check depends on it. Scripts run on other threads than the test,
 * so what they share is atomic or held under a mutex.
 */
#include "Socket.Client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "../Support/ProcessLog.h"
#include "../Support/TestCertificates.h"
#include "SocketServerFixture.h"

namespace kz {
namespace {

using namespace std::chrono_literals;
using namespace kz::testing;
namespace asio = boost::asio;
// The client trusts the test CA as a system root (OpenSSL reads
// SSL_CERT_FILE when a client builds its context).
void TrustTestCA() {
  // Both fixtures call this for each test, but the environment is written only once per process.
  // The last argument 1 replaces a value that is already set.
  static std::once_flag once;
  std::call_once(once, [] { ::setenv("SSL_CERT_FILE", TTestCertificates::Get().caCert.c_str(), 1); });
}

// A certificate from the test CA that names another host only.
struct TElsewhereCertificate {
  // The files are made on the first call and reused afterwards. If the openssl tool fails, the
  // constructor throws, the static stays unset and the next call tries again.
  static const TElsewhereCertificate& Get() {
    static const TElsewhereCertificate certificate;
    return certificate;
  }
  // Paths of the two files, not their contents.
  std::string cert, key;

 private:
  TElsewhereCertificate() {
    const TTestCertificates& files = TTestCertificates::Get();
    cert = files.dir + "elsewhere.crt";
    key = files.dir + "elsewhere.key";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it below.
    std::ofstream(files.dir + "elsewhere.ext") << "subjectAltName=DNS:elsewhere.test\n";
    // Makes a key and a signing request. The key has no passphrase, so the server can load it
    // without a prompt.
    Run("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key + " -out " + files.dir +
        "elsewhere.csr -subj /CN=elsewhere.test");
    // Signs the request with the test CA. The host name comes in through the extension file; the
    // name list is what a client compares with the host it dialled.
    Run("x509 -req -in " + files.dir + "elsewhere.csr -CA " + files.caCert + " -CAkey " + files.dir +
        "ca.key -CAcreateserial -out " + cert + " -days 2 -extfile " + files.dir + "elsewhere.ext");
  }
  // Runs the tool through the shell with its output discarded. A non-zero status throws with the
  // whole command, so a failed setup isn't mistaken for a TLS failure of the client.
  static void Run(const std::string& arguments) {
    const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the openssl tool failed: " + command);
  }
};

TClientConnectionOptions PlainAllowed() {
  TClientConnectionOptions options;
  options.AllowPlainFallback = true;
  return options;
}

// ---------------------------------------------------------------------------
// Against the socket server

// What the scripted server connections do with the next requests.
struct TScript {
  // Each request that finds a count above zero uses one up. With 1, the first attempt is dropped
  // and the repeated one is answered.
  std::atomic<int> drops{0};  // requests whose socket is closed instead of answered
  std::mutex lock;
  std::string errorText;  // when set, every request fails with it
  // Returns a copy taken under the lock, because a test may change the text while a server
  // connection is handling requests.
  std::string ErrorText() {
    std::lock_guard<std::mutex> guard(lock);
    return errorText;
  }
};

// A logged-in server connection (so it waits for its client's
// crReconnect) that echoes the parameters as results, or follows the
// script.
class TScriptedConnection final : public TSocketServerConnection {
 public:
  // The script is borrowed: it must outlive every connection made with it.
  TScriptedConnection(TSocketServerConnections* connections, TScript* script)
      : TSocketServerConnection(connections), fScript(script) {}

  bool IsAuthenticated() override { return true; }
  std::string AuthenticatedUserName() override { return "node"; }
  std::string AuthenticatedPassword() override { return {}; }
  // Handles a request in a fixed order: base class, count, drop, scripted error, echo. Dropped and
  // failed requests are therefore counted too, and a pending drop wins over an error text.
  void ProcessRequest(IRequest& request, IResponse& response) override {
    TSocketServerConnection::ProcessRequest(request, response);
    ++fRequests;
    if (fScript->drops > 0) {
      --fScript->drops;
      // Closing the socket before any result is added makes the client see a broken link instead
      // of a failed response.
      GetScktContext()->Connection().Close(false);
      return;
    }
    if (const std::string error = fScript->ErrorText(); !error.empty()) {
      // The error travels as ordinary results: a false "success" with the text beside it. The
      // client turns this pair into an exception.
      response.GetResults().Add("success", Variant(false));
      response.GetResults().Add("error", Variant(error));
      return;
    }
    TParameters& params = request.GetParams();
    for (int32_t i = 0; i < params.Count(); ++i) response.GetResults().Add(params.Get(i)->GetName(), params.Value(i));
  }
  int Requests() const noexcept { return fRequests; }

 private:
  TScript* const fScript;
  std::atomic<int> fRequests{0};
};

// Gives each test its own server, port, script and clocks. The server isn't started here, so a
// test can choose TLS, plain TCP or nobody listening.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    TrustTestCA();
    InstallServerRequestMappings();
    server.SetBindAddress("127.0.0.1");
    server.SetPort(port);
    server.SetTimings({.ReadTimeout = 1500ms, .ReceiveSlice = 200ms, .UnknownPeerDelay = 300ms});
    // The server's clock stands still at a value far from the client's, so a server time seen by
    // the client can't have come from its own clock.
    server.Connections().SetClock({.UtcNow = [] { return kServerTime; }});
  }
  // The certificate and key are set before the start; a test that wants plain TCP calls
  // server.Start() directly.
  void StartTls(const std::string& cert, const std::string& key) {
    server.SetCert(cert);
    server.SetCertKey(key);
    server.Start();
  }
  std::unique_ptr<TSocketClientConnection> Client(TClientConnectionOptions options = {}) {
    // The clock reads a member of the fixture, so a client must not outlive the test. It replaces
    // any clock the caller put in the options.
    options.Clock.UtcNow = [this] { return clientNow.load(); };
    auto client = std::make_unique<TSocketClientConnection>(std::move(options));
    client->SetHost("127.0.0.1");
    client->SetPort(port);
    client->SetApplicationType("korv.ella.server");
    return client;
  }
  // One echo round trip.
  std::string Echo(TSocketClientConnection& client, const std::string& text) {
    // The text makes the trip out as a parameter and back as a result. The answer is read from the
    // results object handed to PostRequest, so an equal text proves that the response was parsed
    // into it.
    Ref<TParameters> results = New<TParameters>();
    Ref<TParameters> params = New<TParameters>();
    params->Add("text", Variant(text));
    client.PostRequest(220, params, results, nullptr, false, 7);
    return VarToStr(results->Value("text", Variant()));
  }
  // Finds the server's end of a link by id, or returns null when it isn't listed or has another
  // class. The reference put in kept keeps the returned raw pointer valid even if the server drops
  // the connection from its list.
  TScriptedConnection* Listed(int64_t id) {
    for (const auto& item : server.Connections().ToArray())
      if (item->GetServerConnectionID() == id) {
        kept.push_back(item);
        return dynamic_cast<TScriptedConnection*>(item.get());
      }
    return nullptr;
  }

  static constexpr TDateTime kServerTime = 46000.5;
  TLogLevelsScope levels{TLogLevels{TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo}};
  std::atomic<TDateTime> clientNow{45000.25};
  // Chosen once, before the server and the clients are set up, so both sides use the same number.
  const uint16_t port = FreePort();
  // Declared ahead of the server, whose connections point to it, so it is destroyed after the
  // server.
  TScript script;
  TRecordingServer server{[this](TSocketServerConnections* list) -> Ref<TSocketServerConnection> {
    return New<TScriptedConnection>(list, &script);
  }};
  std::vector<Ref<TSocketServerConnection>> kept;  // released before the server goes
};

TEST_F(ClientTest, ConnectsOverTlsAndPostsRequests) {
  const TTestCertificates& files = TTestCertificates::Get();
  StartTls(files.serverCert, files.serverKey);
  auto client = Client();
  client->Connect();
  EXPECT_TRUE(client->UsingTLS());
  ASSERT_TRUE(client->Connected());
  EXPECT_TRUE(client->TCPSocket()->IsTls());
  ASSERT_EQ(server.Connections().Count(), 1);
  // Each side must know the id the other gave out, because a later reconnection is matched on
  // both.
  EXPECT_EQ(client->GetServerConnectionID(), server.Connections().ToArray()[0]->GetServerConnectionID());
  EXPECT_EQ(server.Connections().ToArray()[0]->GetClientConnectionID(), client->GetClientConnectionID());

  EXPECT_EQ(Echo(*client, "ping"), "ping");
  EXPECT_DOUBLE_EQ(client->GetLastRequestAt(), kServerTime);
  // The server leads by 46000.5 - 45000.25 = 1000.25. Moving only the client's clock by ten
  // seconds must move the estimated server time by the same ten seconds, within rounding.
  clientNow = clientNow + 10 * kSecond;
  EXPECT_NEAR(client->GetServerTime(), kServerTime + 10 * kSecond, 1e-9);
}

TEST_F(ClientTest, ABrokenRequestReconnectsOnceToTheSameServerConnection) {
  const TTestCertificates& files = TTestCertificates::Get();
  StartTls(files.serverCert, files.serverKey);
  auto client = Client();
  std::atomic<int> reconnects{0};
  client->SetOnReconnect([&](TSocketClientConnection&) { ++reconnects; });
  client->Connect();
  const int64_t serverID = client->GetServerConnectionID();
  // Taken before the break, so the request count at the end belongs to this very object and not to
  // a replacement.
  TScriptedConnection* attached = Listed(serverID);
  ASSERT_NE(attached, nullptr);

  // The first attempt is dropped, the client reconnects, and the second attempt is echoed.
  script.drops = 1;
  EXPECT_EQ(Echo(*client, "again"), "again");
  EXPECT_EQ(reconnects, 1);
  // Reattached only when the server id, the client id and the secret of
  // the crReconnect all matched.
  EXPECT_EQ(client->GetServerConnectionID(), serverID);
  // Still one entry: the new socket joined the old server connection. That connection saw two
  // requests, the dropped one and its repeat.
  EXPECT_EQ(server.Connections().Count(), 1);
  EXPECT_EQ(attached->Requests(), 2);
}

TEST_F(ClientTest, ASecondBrokenAttemptFailsEvenWhenTheReconnectionSucceeds) {
  const TTestCertificates& files = TTestCertificates::Get();
  StartTls(files.serverCert, files.serverKey);
  auto client = Client();
  client->Connect();
  // Both attempts of one PostRequest are used up: the first drop leads to a reconnection and a
  // repeat, the second to the error.
  script.drops = 2;
  try {
    Echo(*client, "lost");
    // Reached only if the call returned normally, which would hide a lost request from the caller.
    FAIL() << "no error";
  } catch (const EClientError& error) {
    EXPECT_EQ(error.Method(), "PostRequest");
    EXPECT_EQ(error.ErrorCode(), "-1");
    EXPECT_EQ(error.Severity(), TErrorSeverity::esError);
    EXPECT_EQ(error.Description(), "Server 127.0.0.1:" + std::to_string(port) + " is not available!");
  }
  // The reconnection after the last attempt left the link usable.
  EXPECT_EQ(Echo(*client, "next"), "next");
}

TEST_F(ClientTest, AFailedResponseRaisesTheErrorItCarries) {
  const TTestCertificates& files = TTestCertificates::Get();
  StartTls(files.serverCert, files.serverKey);
  auto client = Client();
  std::vector<std::pair<uint32_t, std::string>> messages;
  client->SetOnServerMessage([&](TSocketClientConnection&, const Ref<IServerMessage>& message) {
    messages.emplace_back(message->Type(), message->Message());
  });
  client->Connect();

  // The error is turned into text, sent as a result and rebuilt by the client. Comparing the seven
  // data fields by index shows that none is lost or shifted on the way.
  const EServerError refused("TKzSocketServerConnection", "RecordsRead", 42, TErrorSeverity::esWarning,
                             std::string("No rights on Invoice"));
  {
    std::lock_guard<std::mutex> guard(script.lock);
    script.errorText = refused.ErrorText();
  }
  try {
    Echo(*client, "x");
    FAIL() << "no error";
  } catch (const EServerError& error) {
    for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(error.GetDataByIndex(i), refused.GetDataByIndex(i)) << i;
  }
  // An ordinary error only throws; it must not also reach the message handler.
  EXPECT_TRUE(messages.empty());

  const EServerError invalid("TKzSocketServerConnection", "ProcessRequest", 159, TErrorSeverity::esError,
                             std::string("Connection is no longer valid"));
  {
    std::lock_guard<std::mutex> guard(script.lock);
    script.errorText = invalid.ErrorText();
  }
  // This error is handled differently: the caller gets a silent abort, and the text arrives as a
  // 100001 message. The message must have been delivered by the time the call has thrown.
  EXPECT_THROW(Echo(*client, "x"), ESilentAbort);
  EXPECT_EQ(messages, (std::vector<std::pair<uint32_t, std::string>>{{100001, "Connection is no longer valid"}}));
}

TEST_F(ClientTest, APlainPortFailsWithTheTlsErrorUnlessPlainLinksAreAllowed) {
  server.Start();  // no certificate: plain TCP
  auto strict = Client();
  try {
    strict->Connect();
    FAIL() << "no error";
  } catch (const ETlsError& error) {
    EXPECT_NE(std::string(error.what()).find("TLS negotiation failed"), std::string::npos) << error.what();
  }
  // A failed attempt without permission to fall back leaves the client set to TLS, so a later
  // Connect wouldn't quietly go plain.
  EXPECT_TRUE(strict->UsingTLS());

  // Created after the strict attempt, so that attempt's log lines stay out of the counts below.
  TProcessLogTail log;
  auto lenient = Client(PlainAllowed());
  // One Connect call covers both tries: TLS first, then plain TCP once the negotiation has failed.
  lenient->Connect();
  EXPECT_FALSE(lenient->UsingTLS());
  EXPECT_FALSE(lenient->TCPSocket()->IsTls());
  EXPECT_EQ(Echo(*lenient, "plain"), "plain");
  lenient->Disconnect();
  lenient->Connect();  // plain from the start: no second TLS attempt reaches the server
  EXPECT_FALSE(lenient->UsingTLS());
  EXPECT_EQ(Echo(*lenient, "still"), "still");
  const std::string added = log.Added();
  // One unknown-protocol line stems from the single TLS try, and the two socket handshakes from
  // the two plain connections.
  EXPECT_EQ(Occurrences(added, "HANDSHAKE UNKNOWN PROTOCOL"), 1) << added;
  EXPECT_EQ(Occurrences(added, "HANDSHAKE SOCKET"), 2) << added;
}

TEST_F(ClientTest, ACertificateForAnotherHostFailsWithoutFallback) {
  const TElsewhereCertificate& elsewhere = TElsewhereCertificate::Get();
  StartTls(elsewhere.cert, elsewhere.key);
  // Fallback is allowed on purpose. The certificate comes from the trusted CA, so only its host
  // name is wrong, and that must not be answered by dropping encryption.
  auto client = Client(PlainAllowed());
  EXPECT_THROW(client->Connect(), ETlsError);
  EXPECT_TRUE(client->UsingTLS());  // the fallback would have cleared it first
  EXPECT_FALSE(client->Connected());
}

TEST_F(ClientTest, NobodyListeningIsNotAccessable) {
  // The server was never started, so nothing answers on the chosen port.
  auto client = Client();
  try {
    client->Connect();
    // The handler for EBaseError stands before the one for Exception, so a structured error fails
    // the test instead of being judged by its text alone.
    FAIL() << "no error";
  } catch (const EBaseError&) {
    FAIL() << "a structured error";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Server '127.0.0.1' is not accessable!");
  }
}

// ---------------------------------------------------------------------------
// Against a scripted peer

// A peer on 127.0.0.1 that accepts connections one after another (TLS with
// the test certificate) and runs the script on each; the script's false
// ends the peer and closes its listener.
class TRawPeer {
 public:
  using TScript = std::function<bool(TTcpConnection& connection, int index)>;

  // Prepares TLS and the listener first and starts the thread last, because Run uses all of them
  // at once. When the constructor returns, the port is known and clients can already connect.
  explicit TRawPeer(TScript script) : fScript(std::move(script)) {
    const TTestCertificates& files = TTestCertificates::Get();
    fTls.use_certificate_chain_file(files.serverCert);
    fTls.use_private_key_file(files.serverKey, asio::ssl::context::pem);
    SSL_CTX_set_tlsext_servername_arg(fTls.native_handle(), this);
    // The callback must be a plain function pointer, hence the plus sign and no captures; the peer
    // arrives through the argument registered above. It runs on the peer's thread during the
    // negotiation, so the list is locked.
    SSL_CTX_set_tlsext_servername_callback(fTls.native_handle(), +[](SSL* session, int*, void* peer) {
      const char* name = SSL_get_servername(session, TLSEXT_NAMETYPE_host_name);
      std::lock_guard<std::mutex> guard(static_cast<TRawPeer*>(peer)->fLock);
      static_cast<TRawPeer*>(peer)->fServerNames.push_back(name ? name : "");
      return SSL_TLSEXT_ERR_OK;
    });
    fAcceptor.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free one, which is read back after listening.
    fAcceptor.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    fAcceptor.listen();
    fPort = fAcceptor.local_endpoint().port();
    fThread = std::thread([this] { Run(); });
  }
  ~TRawPeer() {
    // Set before the wake-up connection, so that Run sees it when accept returns and leaves
    // without starting TLS. If the peer ends in between, the connection is refused and the error
    // is ignored.
    fStopping = true;
    if (!fEnded) {
      try {
        TTcpConnection::Connect("127.0.0.1", fPort, 1000);  // wakes the accept
      } catch (const ETransportError&) {
      }
    }
    // A thread that is still joinable when destroyed would end the process.
    fThread.join();
  }
  uint16_t Port() const { return fPort; }
  // Closes the listener from inside a script: nobody is accepted any more.
  void CloseListener() {
    // The overload with an error code doesn't throw, so closing again at the end of Run does no
    // harm.
    boost::system::error_code ignored;
    fAcceptor.close(ignored);
  }
  // The SNI names of the negotiations so far ("" for none).
  std::vector<std::string> ServerNames() {
    std::lock_guard<std::mutex> guard(fLock);
    return fServerNames;
  }
  std::vector<std::string> Openings() {
    std::lock_guard<std::mutex> guard(fLock);
    return fOpenings;
  }

  // Reads the client's opening and answers it with that server id and
  // secret.
  void AnswerOpening(TTcpConnection& connection, int64_t serverID) {
    // The opening is the eight-character command followed by the connection info as text.
    EXPECT_EQ(connection.ReadString(8), TSocketCommands::KORVELLA);
    const std::string text = ReadConnectionInfoText(connection, TSteadyClock::now() + 5s);
    {
      // Recorded before the answer is written: once the client's Connect returns, the test can
      // rely on finding the text here.
      std::lock_guard<std::mutex> guard(fLock);
      fOpenings.push_back(text);
    }
    // The answer is the client's own info with two members filled in, so the client id goes back
    // unchanged.
    TConnectionInfo info;
    info.FromString(text);
    info.SetServerConnectionID(serverID);
    info.SetConnectionSecret("00112233445566778899AABBCCDDEEFF");
    connection.Write(info.ToString());
  }
  // Reads one request and echoes its parameters.
  static void Echo(TTcpConnection& connection) {
    // A request without parameters gets a response without results. The client must send within
    // five seconds, or the wait ends.
    TSocketRequest request(&connection);
    request.Receive(5000);
    TSocketResponse response(&connection);
    TParameters& params = request.GetParams();
    for (int32_t i = 0; i < params.Count(); ++i) response.AddResult(params.Get(i)->GetName(), params.Value(i));
    response.Send();
  }

 private:
  // Serves one connection at a time, with the index counting from 0. Each connection is destroyed
  // at the end of its turn, before the next accept.
  void Run() {
    for (int index = 0;; ++index) {
      asio::ip::tcp::socket socket(fContext);
      boost::system::error_code error;
      fAcceptor.accept(socket, error);
      // Accept fails once the listener is closed, which is how a script's CloseListener ends the
      // loop.
      if (error || fStopping) break;
      TTcpConnection connection(std::move(socket));
      connection.SetReadTimeout(5000);
      bool more = false;
      try {
        // Inside the try block, so a failed negotiation is reported as a test failure. The flag
        // then stays false and the peer ends.
        connection.StartTls(fTls, TTlsRole::tlsServer);
        more = fScript(connection, index);
      } catch (const std::exception& failure) {
        ADD_FAILURE() << "peer: " << failure.what();
      }
      if (!more) break;
    }
    // Closed before the end is announced, so whoever sees fEnded finds no listener left.
    CloseListener();
    fEnded = true;
  }

  TScript fScript;
  // Must stand before the acceptor, which is built from it.
  asio::io_context fContext;
  asio::ip::tcp::acceptor fAcceptor{fContext};
  asio::ssl::context fTls{asio::ssl::context::tls_server};
  uint16_t fPort = 0;
  std::atomic<bool> fStopping{false}, fEnded{false};
  std::mutex fLock;
  std::vector<std::string> fOpenings;
  std::vector<std::string> fServerNames;
  std::thread fThread;
};

class PeerTest : public ::testing::Test {
 protected:
  PeerTest() { TrustTestCA(); }
  std::unique_ptr<TSocketClientConnection> Client(uint16_t port, TClientConnectionOptions options = {}) {
    auto client = std::make_unique<TSocketClientConnection>(std::move(options));
    client->SetHost("127.0.0.1");
    client->SetPort(port);
    return client;
  }
  static std::unique_ptr<TConnectionInfo> Parsed(const std::string& text) {
    auto info = std::make_unique<TConnectionInfo>();
    info->FromString(text);
    return info;
  }
};

TEST_F(PeerTest, DisconnectThenConnectKeepsTheClientIdAndAsksForANewServerConnection) {
  TRawPeer peer([&](TTcpConnection& connection, int index) {
    peer.AnswerOpening(connection, 1000 + index);
    // True for index 0 and false for 1, so the peer serves exactly two connections, with ids 1000
    // and 1001.
    return index < 1;
  });
  auto client = Client(peer.Port());
  client->Connect();
  EXPECT_EQ(client->GetServerConnectionID(), 1000);
  client->Disconnect();
  EXPECT_EQ(client->GetServerConnectionID(), 0);
  client->Connect();
  EXPECT_EQ(client->GetServerConnectionID(), 1001);

  const std::vector<std::string> openings = peer.Openings();
  ASSERT_EQ(openings.size(), 2u);
  for (const std::string& text : openings) {
    const auto info = Parsed(text);
    EXPECT_EQ(info->GetClientConnectionID(), client->GetClientConnectionID());
    EXPECT_EQ(info->GetReason(), TConnectionReason::crConnect);
    // Searched in the raw text because the members must be absent, not merely zero. A leftover id
    // or secret in the second opening would ask for the old connection.
    EXPECT_EQ(text.find("serverConnectionID"), std::string::npos) << text;
    EXPECT_EQ(text.find("connectionSecret"), std::string::npos) << text;
  }
  EXPECT_GT(client->GetClientConnectionID(), 0);
}

TEST_F(PeerTest, TheClientNamesTheHostItExpectsButNoAddress) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TRawPeer peer([&](TTcpConnection& connection, int) {
      peer.AnswerOpening(connection, 5);
      return false;
    });
    auto client = Client(peer.Port());
    client->SetHost(host);
    client->Connect();  // the certificate names both
    EXPECT_EQ(peer.ServerNames(), std::vector<std::string>{host == std::string("localhost") ? "localhost" : ""});
  }
}

TEST_F(PeerTest, TheConnectionInfoCarriesTheLastEthAddressOrNone) {
  const std::string root = (std::filesystem::temp_directory_path() / "kz-client-sys-XXXXXX").string();
  std::string folder = root;
  // mkdtemp writes the final name over the X characters, so it needs a writable string.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  for (const char* eth : {"eth0", "eth2"}) {
    // Each address ends in the digit of its interface: eth[3] of "eth2" is 2, giving
    // 02:00:00:00:00:02. The expected address thus shows which interface was picked.
    std::filesystem::create_directories(folder + "/with/sys/class/net/" + eth);
    std::ofstream(folder + "/with/sys/class/net/" + eth + "/address") << "02:00:00:00:00:0" << eth[3] << "\n";
  }
  std::filesystem::create_directories(folder + "/without/sys/class/net/lo");
  const struct {
    const char* root;
    const char* mac;  // nullptr: no member
  } cases[] = {{"/with/", "02:00:00:00:00:02"}, {"/without/", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    TRawPeer peer([&](TTcpConnection& connection, int) {
      peer.AnswerOpening(connection, 5);
      return false;
    });
    TClientConnectionOptions options;
    // The folder takes the place of the file system's root, so the test doesn't depend on the
    // machine's own network cards.
    options.SystemRoot = folder + c.root;
    auto client = Client(peer.Port(), options);
    client->Connect();
    ASSERT_EQ(peer.Openings().size(), 1u);
    const std::string text = peer.Openings()[0];
    if (c.mac)
      EXPECT_EQ(Parsed(text)->GetMACAddress(), c.mac);
    else
      EXPECT_EQ(text.find("MACAddress"), std::string::npos) << text;
  }
  std::filesystem::remove_all(folder);
}

TEST_F(PeerTest, TwoPushedMessagesInOneSegmentArriveAsTwo) {
  TRawPeer peer([&](TTcpConnection& connection, int) {
    peer.AnswerOpening(connection, 5);
    TRawPeer::Echo(connection);
    // One write carries both messages with nothing between them. The brace and the escaped quotes
    // inside the first text would mislead a split that ignores JSON strings.
    connection.Write(R"({"_type":100002,"_message":"first {brace} \"quoted\""}{"_type":100001,"_message":"bye"})");
    // Answers the request posted at the very end of the test.
    TRawPeer::Echo(connection);
    return false;
  });
  auto client = Client(peer.Port());
  client->SetKeepAlive(true);
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::string>> messages;
  client->SetOnServerMessage([&](TSocketClientConnection&, const Ref<IServerMessage>& message) {
    std::lock_guard<std::mutex> guard(lock);
    messages.emplace_back(message->Type(), message->Message());
  });
  client->Connect();
  EXPECT_TRUE(client->KeepAliveTimerRuns());
  EXPECT_TRUE(client->PostRequest(220, nullptr, nullptr, nullptr, false, 0));
  // The messages may arrive some time after the response, so the client is polled until both are
  // there or the wait gives up.
  ASSERT_TRUE(WaitFor([&] {
    client->ProcessServerMessages();
    std::lock_guard<std::mutex> guard(lock);
    return messages.size() >= 2;
  }));
  EXPECT_EQ(messages, (std::vector<std::pair<uint32_t, std::string>>{{100002, "first {brace} \"quoted\""},
                                                                      {100001, "bye"}}));
  // After the 100001 message keep-alive and its timer are off, yet the socket still works, as the
  // last request shows.
  EXPECT_FALSE(client->GetKeepAlive());
  EXPECT_FALSE(client->KeepAliveTimerRuns());
  EXPECT_TRUE(client->PostRequest(220, nullptr, nullptr, nullptr, false, 0));
}

TEST_F(PeerTest, TheMessageTimerDeliversPushedMessagesOnTheMainThread) {
  TMainThreadQueue queue;
  // Removes the queue from its global place when the test ends, even through a failed assertion.
  // It is declared after the queue, so this happens before the queue is destroyed.
  struct TInstalled {
    explicit TInstalled(TMainThreadQueue* queue) { SetMainThreadQueue(queue); }
    ~TInstalled() { SetMainThreadQueue(nullptr); }
  } installed(&queue);
  TRawPeer peer([&](TTcpConnection& connection, int) {
    peer.AnswerOpening(connection, 5);
    connection.Write(R"({"_type":100002,"_message":"polled"})");
    try {
      // Keeps the link open until the client leaves; returning at once would close it while the
      // message might still be unread.
      while (!connection.ReadAvailable().empty()) {
      }
    } catch (const ETransportError&) {
      // The client went.
    }
    return false;
  });
  {
    auto client = Client(peer.Port());
    // Switched on before there is a link, so the wish is kept and the timer starts with Connect.
    client->SetEnableServerMessages(true);
    EXPECT_FALSE(client->ServerMessagesTimerRuns());  // not before the connection is up
    std::vector<std::pair<std::string, std::thread::id>> messages;
    client->SetOnServerMessage([&](TSocketClientConnection&, const Ref<IServerMessage>& message) {
      messages.emplace_back(message->Message(), std::this_thread::get_id());
    });
    client->Connect();
    EXPECT_TRUE(client->ServerMessagesTimerRuns());
    // The test thread plays the main thread: it runs queued work in slices of 10 ms for at most
    // five seconds. Without this loop nothing would deliver the message.
    const auto until = TSteadyClock::now() + 5s;
    while (messages.empty() && TSteadyClock::now() < until) queue.WaitAndExecute(10ms);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, "polled");
    EXPECT_EQ(messages[0].second, std::this_thread::get_id());
    client->SetEnableServerMessages(false);
    EXPECT_FALSE(client->ServerMessagesTimerRuns());
  }
}

TEST_F(PeerTest, AServerGoneAtTheReconnectionFailsTheReconnect) {
  TRawPeer peer([&](TTcpConnection& connection, int) {
    peer.AnswerOpening(connection, 5);
    TSocketRequest request(&connection);
    request.Receive(5000);
    // The listener goes first. In the other order the client could reconnect before it closed, and
    // the test would depend on timing.
    peer.CloseListener();
    connection.Close(false);
    return false;
  });
  auto client = Client(peer.Port());
  client->Connect();
  try {
    client->PostRequest(220, nullptr, nullptr, nullptr, false, 0);
    FAIL() << "no error";
  } catch (const EClientError& error) {
    // The failure is reported by the reconnection, not by PostRequest as it is when a second
    // attempt breaks.
    EXPECT_EQ(error.Method(), "Reconnect");
    EXPECT_EQ(error.ErrorCode(), "-1");
    EXPECT_EQ(error.Description(), "Server '127.0.0.1' is not available!");
  }
}

// Reading the announced GiB would raise the peak far above this. The thread
// sanitizer's shadow of every allocation says nothing of this code, so the
// peak is not bounded there.
#if defined(__SANITIZE_THREAD__)
constexpr long kPeakGrowthBoundKiB = std::numeric_limits<long>::max();
#else
// 64 * 1024 KiB is 64 MiB, well below the announced 1048576 KiB.
constexpr long kPeakGrowthBoundKiB = 64L << 10;
#endif

// The peak resident size of the process, which Linux gives in KiB. It never falls, so only its
// growth between two readings tells something.
long PeakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(PeerTest, AResponseAboveTheFrameLimitFailsAndClosesWithoutAllocatingIt) {
  TRawPeer peer([&](TTcpConnection& connection, int) {
    peer.AnswerOpening(connection, 5);
    TSocketRequest request(&connection);
    request.Receive(5000);
    // The explicit length 4 is needed, since the literal holds zero bytes that would otherwise end
    // the string. Read with the highest byte first, it is 0x40000000 = 1073741824.
    const std::string length("\x40\x00\x00\x00", 4);  // 1 GiB of JSON announced
    connection.Write(length + std::string(4096, '{'));
    bool closed = false;
    try {
      // The client sends nothing more, so this read ends with an error once it closes the link.
      connection.ReadAvailable();
    } catch (const ETransportError&) {
      closed = true;
    }
    EXPECT_TRUE(closed);
    return false;
  });
  TClientConnectionOptions options;
  // 1 << 20 is 1048576, a 1024th of the announced length, so the length alone must cause the
  // refusal.
  options.FrameLimits.MaxJsonLength = 1 << 20;
  auto client = Client(peer.Port(), options);
  client->Connect();
  // Taken after Connect, so memory used for the TLS setup doesn't count as growth.
  const long peakBefore = PeakKiB();
  EXPECT_THROW(client->PostRequest(220, nullptr, nullptr, nullptr, false, 0), ETransferError);
  EXPECT_FALSE(client->Connected());
  EXPECT_LT(PeakKiB() - peakBefore, kPeakGrowthBoundKiB);
}

}  // namespace
}  // namespace kz
