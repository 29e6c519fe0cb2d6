/*
 * Repeats the native opening over TLS and checks which ports negotiate, which certificate is
 * served and when a client gets its earlier connection back. The derived fixture sets certificate,
 * key and ports in its constructor, so a test can still replace them before Start. TClientTls
 * supplies the client's context and records the digest of the certificate seen in the handshake,
 * which tests compare with FileFingerprint of the expected file. Server connections are inspected
 * through Listed, whose references in kept keep the returned pointers usable.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <future>

#include "../Support/TestCertificates.h"
#include "Common.Environment.h"
#include "Socket.Server.h"
#include "SocketServerFixture.h"

namespace kz {
namespace {

using namespace std::chrono_literals;
using namespace kz::testing;
namespace asio = boost::asio;

// The SHA-256 digest of a certificate file's first certificate.
std::string FileFingerprint(const std::string& file) {
  // Each OpenSSL object is paired with its own free function, so both are released on return, the
  // certificate before the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert.get(), EVP_sha256(), digest, &length);
  // These are the 32 raw digest bytes, not hex text. The length is passed because the digest may
  // contain zero bytes.
  return std::string(reinterpret_cast<char*>(digest), length);
}

// A client context that trusts the test CA and remembers the digest of the
// certificate the server presented.
class TClientTls {
 public:
  // With maxVersion 0 the context keeps its usual protocol range; other values turn it into an old
  // client.
  explicit TClientTls(int maxVersion = 0) {
    context.load_verify_file(TTestCertificates::Get().caCert);
    context.set_verify_mode(asio::ssl::verify_peer);
    if (maxVersion != 0) {
      // An old client: only the versions up to maxVersion, at a security
      // level that still lets this OpenSSL offer them.
      SSL_CTX_set_security_level(context.native_handle(), 0);
      SSL_CTX_set_cipher_list(context.native_handle(), "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(context.native_handle(), maxVersion);
    }
    // Called during the handshake for certificates along the chain; depth 0 is the server's own,
    // the others are skipped. The result is passed on unchanged, so recording doesn't affect the
    // verification. The callback captures this, so the object must outlive the connections that
    // use its context.
    context.set_verify_callback([this](bool preverified, asio::ssl::verify_context& verify) {
      X509_STORE_CTX* store = verify.native_handle();
      if (X509_STORE_CTX_get_error_depth(store) == 0) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        X509_digest(X509_STORE_CTX_get_current_cert(store), EVP_sha256(), digest, &length);
        std::lock_guard<std::mutex> guard(lock);
        fingerprint.assign(reinterpret_cast<char*>(digest), length);
      }
      return preverified;
    });
  }
  // Empty until a handshake has got as far as the server's certificate; a later handshake on the
  // same context replaces the value.
  std::string Fingerprint() {
    std::lock_guard<std::mutex> guard(lock);
    return fingerprint;
  }

  asio::ssl::context context{asio::ssl::context::tls_client};
  std::mutex lock;
  std::string fingerprint;
};

// The server with the test certificate on its native and HTTPS ports and a
// plain HTTP port.
class TlsServerTest : public SocketServerTest {
 protected:
  // The port members already have their values here, since they are initialized before the
  // constructor's body runs.
  TlsServerTest() {
    const TTestCertificates& files = TTestCertificates::Get();
    server.SetCert(files.serverCert);
    server.SetCertKey(files.serverKey);
    server.SetHttpPort(httpPort);
    server.SetHttpsPort(httpsPort);
  }

  const uint16_t httpPort = FreePort();
  const uint16_t httpsPort = FreePort();
  TClientTls tls;
};

TEST_F(TlsServerTest, TheNativeOpeningAnswersWithTheCompletedRecord) {
  server.Start();
  TNativeClient client(port, &tls.context);
  const double before = NowUtc();
  // Parsed from the same text the client sends, so that the unchanged fields can be compared one
  // by one with the answer.
  TConnectionInfo sent;
  sent.FromString(Info(3, "DESK"));
  const auto answer = client.Open(Info(3, "DESK"));
  EXPECT_NE(answer->GetServerConnectionID(), 0);
  EXPECT_GE(answer->GetLastConnected(), before - kSecond);
  EXPECT_LE(answer->GetLastConnected(), NowUtc() + kSecond);
  EXPECT_EQ(answer->GetConnectionSecret().size(), 32u);
  EXPECT_EQ(answer->GetClientConnectionID(), 3);
  EXPECT_EQ(answer->GetApp(), sent.GetApp());
  EXPECT_EQ(answer->GetComputer(), "DESK");
  EXPECT_EQ(answer->GetMACAddress(), sent.GetMACAddress());
  EXPECT_EQ(answer->GetOS(), sent.GetOS());
  EXPECT_FALSE(answer->GetRefused());
  // Shows that the certificate presented on the wire is the configured one.
  EXPECT_EQ(tls.Fingerprint(), FileFingerprint(TTestCertificates::Get().serverCert));
  EXPECT_EQ(client.Call(3).echoed, "ping");
}

TEST_F(TlsServerTest, AReconnectResumesOnlyWithBothIdsAndTheSecret) {
  server.Start();
  // Each failing case breaks exactly one condition, so a wrongly resumed connection points to the
  // check that didn't hold.
  const struct {
    const char* name;
    bool sameClientID, sameSecret, knownID, expired;
    bool resumed;
  } cases[] = {
      {"all three match", true, true, true, false, true},
      {"wrong secret", true, false, true, false, false},
      {"another client id", false, true, true, false, false},
      {"unknown id", true, true, false, false, false},
      {"expired", true, true, true, true, false},
  };
  for (const auto& c : cases) {
    offset = 0;
    auto first = std::make_unique<TNativeClient>(port, &tls.context);
    const auto opened = first->Open(Info(3));
    FakeServerConnection* connection = Listed(opened->GetServerConnectionID());
    // The login lets the connection outlive its socket, and session 42 later tells a resumed
    // connection from a new one, whose session is 0.
    connection->LogIn("ann", 42);
    first->connection->Close();
    ASSERT_TRUE(WaitFor([&] { return server.ConnectionThreadCount() == 0; })) << c.name;
    // The clock moves after the first socket is gone, so the connection expires while it waits for
    // its client.
    if (c.expired) offset = 15 * 60 * kSecond;

    TConnectionInfo resume;
    resume.FromString(Info(c.sameClientID ? 3 : 4));
    resume.SetReason(TConnectionReason::crReconnect);
    // Flipping the lowest bit always gives a different id: 6 becomes 7 and 7 becomes 6.
    resume.SetServerConnectionID(c.knownID ? opened->GetServerConnectionID() : opened->GetServerConnectionID() ^ 1);
    // The wrong secret has the usual 32 characters, so the refusal can't be down to its length.
    resume.SetConnectionSecret(c.sameSecret ? opened->GetConnectionSecret() : std::string(32, 'A'));
    // Lies far from the current time, so the answer shows plainly whether the client's value was
    // kept or replaced. The half is exact in a double, which permits the comparison for equality.
    resume.SetLastConnected(40000.5);
    TNativeClient second(port, &tls.context);
    const auto answer = second.Open(resume.ToString());
    FakeServerConnection* now = Listed(answer->GetServerConnectionID());
    ASSERT_NE(now, nullptr) << c.name;
    if (c.resumed) {
      EXPECT_EQ(now, connection) << c.name;
      EXPECT_EQ(now->Session(), 42) << c.name;
      EXPECT_EQ(answer->GetLastConnected(), 40000.5) << c.name << ": a resumed opening keeps its time";
    } else {
      // kept still holds the first connection, so its address can't have been reused and different
      // pointers do mean different objects.
      EXPECT_NE(now, connection) << c.name;
      EXPECT_NE(answer->GetServerConnectionID(), opened->GetServerConnectionID()) << c.name;
      EXPECT_NE(answer->GetConnectionSecret(), opened->GetConnectionSecret()) << c.name;
      EXPECT_EQ(now->Session(), 0) << c.name;
      EXPECT_FALSE(answer->GetRefused()) << c.name;
    }
    // The request must carry the client id of this opening, otherwise the server would close the
    // socket.
    EXPECT_EQ(second.Call(c.sameClientID ? 3 : 4).echoed, "ping") << c.name;
    second.connection->Close();
    ASSERT_TRUE(WaitFor([&] { return server.ConnectionThreadCount() == 0; })) << c.name;
    // The first connection may still be in the list, so it is invalidated before the next case
    // opens with the same client id.
    connection->SetNotValid();
    kept.clear();
  }
}

TEST_F(TlsServerTest, AConnectionInfoInTwoPartsIsReadWhole) {
  server.Start();
  TNativeClient client(port, &tls.context);
  const std::string text = std::string(TSocketCommands::KORVELLA) + Info(3, "SPLIT");
  client.connection->Write(text.substr(0, 20));
  // The pause gives the server time to read the first 20 characters alone; without it both writes
  // could arrive together and the test would prove nothing.
  std::this_thread::sleep_for(50ms);
  client.connection->Write(text.substr(20));
  EXPECT_EQ(client.ReadAnswer()->GetComputer(), "SPLIT");
  EXPECT_EQ(client.Call(3).echoed, "ping");
}

TEST_F(TlsServerTest, TheHttpPortIsPlainAndTheOthersSpeakTls) {
  server.Start();
  // The order is part of the check: native, HTTP, HTTPS.
  EXPECT_EQ(server.BoundPorts(), (std::vector<uint16_t>{port, httpPort, httpsPort}));
  // The right way on each port.
  for (const uint16_t tlsPort : {port, httpsPort})
    EXPECT_NE(TNativeClient(tlsPort, &tls.context).Open(Info(1))->GetServerConnectionID(), 0) << tlsPort;
  EXPECT_NE(TNativeClient(httpPort).Open(Info(1))->GetServerConnectionID(), 0);

  // A plain client on a TLS port gets no answer and a closed socket.
  for (const uint16_t tlsPort : {port, httpsPort}) {
    TNativeClient plain(tlsPort);
    plain.connection->Write(std::string(TSocketCommands::KORVELLA) + Info(1));
    // ReadUntilClosed is used because ClosedByServerWithin would take the bytes of an alert as a
    // sign that the socket is still open.
    bool closed;
    // The TLS alert may come first, never the opening's answer.
    EXPECT_EQ(plain.ReadUntilClosed(3s, closed).find("serverConnectionID"), std::string::npos) << tlsPort;
    EXPECT_TRUE(closed) << tlsPort;
  }
  // A TLS client on the HTTP port does not get through the negotiation.
  EXPECT_THROW(TNativeClient(httpPort, &tls.context), ETransportError);
}

TEST_F(TlsServerTest, TheNativePortAsHttpPortIsOnePlainBinding) {
  // Sharing the port makes the native binding plain despite the certificate, and it is listed
  // once. The HTTPS port keeps its TLS.
  server.SetHttpPort(port);
  server.Start();
  EXPECT_EQ(server.BoundPorts(), (std::vector<uint16_t>{port, httpsPort}));
  EXPECT_NE(TNativeClient(port).Open(Info(1))->GetServerConnectionID(), 0);
  EXPECT_NE(TNativeClient(httpsPort, &tls.context).Open(Info(1))->GetServerConnectionID(), 0);
}

TEST_F(TlsServerTest, ATricklingNegotiationIsClosedAtTheOpeningsDeadline) {
  server.Start();
  // Deliberately without a TLS context, so that the bytes below reach the server's negotiation
  // raw.
  TNativeClient client(port);
  // A TLS record header announcing 512 bytes, then the bytes one by one.
  const auto took = client.TrickleUntilClosed(std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, 'x'));
  ASSERT_TRUE(took);
  // The same bounds as for a trickled plain opening. At 100 ms a byte the announced record would
  // take over 51 s, so the close comes from the deadline.
  EXPECT_GE(*took, 1400ms);
  EXPECT_LT(*took, 3s);
}

TEST_F(TlsServerTest, AClientOfTls11OnlyIsRefused) {
  server.Start();
  // The client's own security level is lowered, so that the old version is really offered and the
  // refusal is the server's.
  TClientTls old(TLS1_1_VERSION);
  EXPECT_THROW(TNativeClient(port, &old.context), ETlsError);
  // Built the same way apart from the version, which rules out the lowered settings as the reason
  // for the failure above.
  TClientTls current(TLS1_2_VERSION);
  EXPECT_NE(TNativeClient(port, &current.context).Open(Info(1))->GetServerConnectionID(), 0);
}

TEST_F(TlsServerTest, AMissingKeyFileIsNamedAndLeavesEveryPortPlain) {
  const TTestCertificates& files = TTestCertificates::Get();
  server.SetCertKey("missing.key");
  server.SetRootCert(files.caCert);
  TProcessLogTail log;
  server.Start();
  const std::string added = log.Added();
  // A relative key name is looked up in the application's directory, and the log shows the
  // resulting full path.
  const std::string key = Environment().ApplicationDir() + "missing.key";
  for (const std::string& line : {std::string("Initializing SSL: "), "     Key: " + key + " does not exsist",
                                  "    Cert: " + files.serverCert + " ", "    Root: " + files.caCert + " "})
    EXPECT_NE(added.find(line + "\n"), std::string::npos) << line << "\n" << added;
  // The ports are asked from the server rather than listed here, so the check covers whatever was
  // bound without a usable key.
  for (const uint16_t each : server.BoundPorts())
    EXPECT_NE(TNativeClient(each).Open(Info(1))->GetServerConnectionID(), 0) << each;
}

TEST_F(TlsServerTest, AnEncryptedKeyOpensWithItsPasswordWhichIsNeverLogged) {
  const TTestCertificates& files = TTestCertificates::Get();
  server.SetCertKey(files.encryptedKey);
  server.SetCertPassword(files.password);
  const std::string before = ProcessLogText();
  server.Start();
  EXPECT_NE(TNativeClient(port, &tls.context).Open(Info(1))->GetServerConnectionID(), 0);
  server.Stop();
  // The server was stopped first, so the second Start has to open the key again, now with a
  // password that doesn't fit.
  server.SetCertPassword("wrong");
  EXPECT_THROW(server.Start(), Exception);
  // Searched after both a successful and a failed start, as either could have written the
  // password.
  EXPECT_EQ(ProcessLogText().find(files.password), std::string::npos);
  EXPECT_EQ(before.find(files.password), std::string::npos);
}

TEST_F(TlsServerTest, RestartServesTheNewCertificateAndInvalidatesEveryConnection) {
  const TTestCertificates& files = TTestCertificates::Get();
  // Works on copies, because the files are overwritten below and the shared test certificates must
  // stay intact for other tests.
  const std::string cert = files.dir + "restart.crt", key = files.dir + "restart.key";
  std::filesystem::copy_file(files.serverCert, cert, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(files.serverKey, key, std::filesystem::copy_options::overwrite_existing);
  server.SetCert(cert);
  server.SetCertKey(key);
  server.Start();
  TNativeClient old(port, &tls.context);
  const auto opened = old.Open(Info(3));
  FakeServerConnection* connection = Listed(opened->GetServerConnectionID());
  connection->LogIn("ann", 42);
  EXPECT_EQ(tls.Fingerprint(), FileFingerprint(files.serverCert));

  // The paths stay the same and just the contents change, so the new certificate can appear only
  // if Restart reads the files again.
  std::filesystem::copy_file(files.otherCert, cert, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(files.otherKey, key, std::filesystem::copy_options::overwrite_existing);
  TProcessLogTail log;
  server.Restart();
  EXPECT_EQ(server.Status(), TDocServerStatus::dssRunning);
  EXPECT_NE(log.Added().find("Restarting Socket/Web Server"), std::string::npos);
  EXPECT_NE(log.Added().find("Restarted Socket/Web Server"), std::string::npos);
  // The connection was logged in and would have survived a disconnect; the restart invalidates it
  // all the same.
  EXPECT_FALSE(connection->IsValid());
  EXPECT_TRUE(old.ClosedByServerWithin(1s));
  EXPECT_EQ(server.BoundPorts(), (std::vector<uint16_t>{port, httpPort, httpsPort}));

  // A separate context starts without a fingerprint, so the value checked below must come from the
  // handshake after the restart.
  TClientTls fresh;
  TNativeClient again(port, &fresh.context);
  EXPECT_EQ(fresh.Fingerprint(), FileFingerprint(files.otherCert));
  TConnectionInfo resume;
  resume.FromString(Info(3));
  resume.SetReason(TConnectionReason::crReconnect);
  // Id and secret are both right and the client id is the same, so the new connection in the
  // answer is due to the restart alone.
  resume.SetServerConnectionID(opened->GetServerConnectionID());
  resume.SetConnectionSecret(opened->GetConnectionSecret());
  const auto answer = again.Open(resume.ToString());
  EXPECT_NE(answer->GetServerConnectionID(), opened->GetServerConnectionID());
  EXPECT_EQ(Listed(answer->GetServerConnectionID())->Session(), 0);
}

}  // namespace
}  // namespace kz
