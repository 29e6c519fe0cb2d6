#include "Socket.Connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPair.h"

namespace kz {
namespace {

using kz::testing::MakeLoopbackPair;
using TSteadyClock = std::chrono::steady_clock;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Milliseconds since `start`.
long ElapsedMs(TSteadyClock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(TSteadyClock::now() - start).count());
}

// A self-signed certificate for 127.0.0.1, made in memory; the server's
// context presents it, the client's context trusts exactly it.
class TTlsContexts {
 public:
  TTlsContexts() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    if (!key || !certificate) throw std::runtime_error("no key or certificate");
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    if (!X509_sign(certificate.get(), key.get(), EVP_sha256()) ||
        SSL_CTX_use_certificate(fServer.native_handle(), certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(fServer.native_handle(), key.get()) != 1 ||
        X509_STORE_add_cert(SSL_CTX_get_cert_store(fClient.native_handle()), certificate.get()) != 1)
      throw std::runtime_error("TLS set-up failed");
    fClient.set_verify_mode(asio::ssl::verify_peer);
  }

  // A loopback pair with TLS negotiated on both sides.
  kz::testing::TLoopbackPair MakePair(int readTimeoutMs = 10000) {
    auto pair = MakeLoopbackPair(readTimeoutMs);
    auto serverSide = std::async(std::launch::async, [&] { pair.server->StartTls(fServer, TTlsRole::tlsServer); });
    pair.client->StartTls(fClient, TTlsRole::tlsClient);
    serverSide.get();
    return pair;
  }

 private:
  asio::ssl::context fServer{asio::ssl::context::tls_server};
  asio::ssl::context fClient{asio::ssl::context::tls_client};
};

// A 4-byte length in network byte order, as frames carry it.
std::string LengthBytes(uint32_t length) {
  return {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
}

// Runs `read` and reports how long it took to raise E.
template <class E, class F>
long MsUntilRaised(F&& read) {
  const auto start = TSteadyClock::now();
  EXPECT_THROW(read(), E);
  return ElapsedMs(start);
}

TEST(TTcpConnection, ReadsExactCountsAcrossArrivals) {
  auto pair = MakeLoopbackPair();
  // One frame split over three writes, one of them gathered.
  const std::string_view pieces[] = {std::string_view("\xFF\xFF\xFF\xFE", 4), "he"};
  pair.client->Write(pieces);
  pair.client->Write("llo");
  pair.client->Write(std::string_view("\x00\x00\x01\x2C" "tail", 8));
  EXPECT_EQ(pair.server->ReadInt32(), -2);
  EXPECT_EQ(pair.server->ReadString(5), "hello");
  EXPECT_EQ(pair.server->ReadInt32(), 300);
  char tail[4];
  pair.server->ReadBytes(tail, sizeof tail);
  EXPECT_EQ(std::string(tail, 4), "tail");
  EXPECT_TRUE(pair.server->InputBufferEmpty());
  EXPECT_EQ(pair.server->ReadString(0), "");
}

TEST(TTcpConnection, ShortReadTimesOutAfterTheSetTime) {
  auto pair = MakeLoopbackPair(300);
  pair.client->Write("abc");
  const long waited = MsUntilRaised<EReadTimeout>([&] { pair.server->ReadString(8); });
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 5000);
  // A time-out leaves the connection open; the three bytes stay consumed.
  EXPECT_TRUE(pair.server->Connected());
  pair.client->Write("defghijk");
  EXPECT_EQ(pair.server->ReadString(8), "defghijk");
}

TEST(TTcpConnection, ReadAvailableFollowsBufferedThenOneArrival) {
  auto pair = MakeLoopbackPair(300);

  // Buffered bytes come at once, even with a long time-out and nothing more
  // on the way.
  pair.client->Write("abcdef");
  EXPECT_EQ(pair.server->ReadString(1), "a");
  pair.server->SetReadTimeout(20000);
  auto start = TSteadyClock::now();
  EXPECT_EQ(pair.server->ReadAvailable(), "bcdef");
  EXPECT_LT(ElapsedMs(start), 5000);

  // With nothing buffered, the one arrival is taken whole.
  pair.client->Write("xyz");
  EXPECT_EQ(pair.server->ReadAvailable(), "xyz");

  // Nothing arrives: "" after the time-out, no error.
  pair.server->SetReadTimeout(300);
  start = TSteadyClock::now();
  EXPECT_EQ(pair.server->ReadAvailable(), "");
  EXPECT_GE(ElapsedMs(start), 250);
  EXPECT_TRUE(pair.server->Connected());

  // The peer closes: what it sent before is read first, then the error.
  pair.client->Write("last");
  pair.client->Close();
  std::string last;
  while (last.size() < 4) last += pair.server->ReadAvailable();
  EXPECT_EQ(last, "last");
  EXPECT_THROW(pair.server->ReadAvailable(), EConnClosedGracefully);
  EXPECT_FALSE(pair.server->Connected());
  EXPECT_THROW(pair.server->ReadInt32(), EConnClosedGracefully);
}

TEST(TTcpConnection, ReadLineKeepsToItsLimit) {
  const struct {
    const char* sent;
    std::size_t limit;
    const char* want;  // nullptr: ELineTooLong
  } cases[] = {
      {"GET / HTTP/1.1\r\n", 14, "GET / HTTP/1.1"},
      {"abc\n", 3, "abc"},
      {"\r\n", 0, ""},
      {"abcd\r\n", 3, nullptr},
      {"abcd\n", 3, nullptr},
      {"abc\rd\n", 3, nullptr},
      // Too long before any LF: fails without waiting for the rest.
      {"abcdefgh", 4, nullptr},
  };
  for (const auto& c : cases) {
    auto pair = MakeLoopbackPair(20000);
    pair.client->Write(c.sent);
    if (c.want) {
      EXPECT_EQ(pair.server->ReadLine(c.limit), c.want) << c.sent;
    } else {
      const long waited = MsUntilRaised<ELineTooLong>([&] { pair.server->ReadLine(c.limit); });
      EXPECT_LT(waited, 5000) << c.sent;
    }
  }
}

TEST(TTcpConnection, ReadLineJoinsArrivalsAndLeavesTheRestBuffered) {
  auto pair = MakeLoopbackPair(300);
  pair.client->Write("Host: a");
  EXPECT_THROW(pair.server->ReadLine(100), EReadTimeout);
  pair.client->Write("Host: example\r");
  pair.client->Write("\nAccept: */*\r\n\r\nbody");
  EXPECT_EQ(pair.server->ReadLine(100), "Host: aHost: example");
  EXPECT_EQ(pair.server->ReadLine(100), "Accept: */*");
  EXPECT_EQ(pair.server->ReadLine(100), "");
  EXPECT_EQ(pair.server->TakeBuffered(), "body");
  EXPECT_TRUE(pair.server->InputBufferEmpty());
}

// Frames of [4-byte length][length bytes of the writer's tag], large enough
// that the socket buffer fills and writes go out in parts. The reading side
// answers every frame with its length, which the writing side reads on a
// third thread while the writers go on: under TLS the session serves a read
// and writes at once.
TEST(TTcpConnection, WritesFromTwoThreadsNeverInterleave) {
  TTlsContexts tls;
  for (const bool overTls : {false, true}) {
    SCOPED_TRACE(overTls ? "TLS" : "plain");
    auto pair = overTls ? tls.MakePair(20000) : MakeLoopbackPair(20000);
    constexpr int kFrames = 200;
    const auto writer = [&](char tag, bool lockedPieces) {
      for (int i = 0; i < kFrames; ++i) {
        const std::string body(1000 + (i * 7919) % 60000, tag);
        const std::string header = LengthBytes(static_cast<uint32_t>(body.size()));
        if (lockedPieces) {
          // Separate writes held together by the lock.
          auto lock = pair.client->LockWrites();
          pair.client->Write(header);
          pair.client->Write(body);
        } else {
          const std::string_view pieces[] = {header, body};
          pair.client->Write(pieces);
        }
      }
    };
    auto answers = std::async(std::launch::async, [&] {
      int64_t total = 0;
      for (int i = 0; i < 2 * kFrames; ++i) total += pair.client->ReadInt32();
      return total;
    });
    std::thread first(writer, 'A', false);
    std::thread second(writer, 'B', true);
    int seen[2] = {0, 0};
    int64_t total = 0;
    for (int i = 0; i < 2 * kFrames; ++i) {
      const int32_t length = pair.server->ReadInt32();
      ASSERT_GT(length, 0);
      ASSERT_LT(length, 61000);
      const std::string body = pair.server->ReadString(static_cast<std::size_t>(length));
      const char tag = body.front();
      ASSERT_TRUE(tag == 'A' || tag == 'B');
      ASSERT_EQ(body.find_first_not_of(tag), std::string::npos) << "frame " << i << " mixes writers";
      ++seen[tag - 'A'];
      total += length;
      pair.server->Write(LengthBytes(static_cast<uint32_t>(length)));
    }
    first.join();
    second.join();
    EXPECT_EQ(seen[0], kFrames);
    EXPECT_EQ(seen[1], kFrames);
    EXPECT_EQ(answers.get(), total);
  }
}

TEST(TTcpConnection, TlsCarriesBothWaysAndEndsWithCloseNotify) {
  TTlsContexts tls;
  auto pair = tls.MakePair();
  EXPECT_TRUE(pair.server->IsTls());
  EXPECT_TRUE(pair.client->IsTls());
  const std::string_view request[] = {std::string_view("\x00\x00\x00\x04", 4), "ping"};
  pair.client->Write(request);
  EXPECT_EQ(pair.server->ReadInt32(), 4);
  EXPECT_EQ(pair.server->ReadString(4), "ping");
  pair.server->Write("pong\r\n");
  EXPECT_EQ(pair.client->ReadLine(10), "pong");
  pair.client->Close(true);
  EXPECT_THROW(pair.server->ReadAvailable(), EConnClosedGracefully);
}

TEST(TTcpConnection, TlsShortReadTimesOut) {
  TTlsContexts tls;
  auto pair = tls.MakePair(300);
  pair.client->Write("abc");
  const long waited = MsUntilRaised<EReadTimeout>([&] { pair.server->ReadString(8); });
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 5000);
  EXPECT_TRUE(pair.server->Connected());
}

TEST(TTcpConnection, CloseFromAnotherThreadEndsWaitingReadAndWrite) {
  auto pair = MakeLoopbackPair(0);  // the read would wait without limit
  auto reading = std::async(std::launch::async, [&] { pair.server->ReadInt32(); });
  // Nobody reads the server's sending side, so this write ends up waiting.
  auto writing = std::async(std::launch::async, [&] {
    const std::string chunk(1 << 20, 'x');
    for (;;) pair.server->Write(chunk);
  });
  pair.client->Write("x");  // the reader is then surely past its first wait
  pair.server->Close(false);
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THROW(reading.get(), ENotConnected);
  EXPECT_THROW(writing.get(), ENotConnected);
  EXPECT_FALSE(pair.server->Connected());
  EXPECT_THROW(pair.server->ReadAvailable(), ENotConnected);
  EXPECT_THROW(pair.server->Write("late"), ENotConnected);
  pair.server->Close();  // again: nothing happens
}

TEST(TTcpConnection, PeerSeesCloseAsGraceful) {
  for (const bool notifyPeer : {true, false}) {
    auto pair = MakeLoopbackPair();
    pair.server->Close(notifyPeer);
    EXPECT_THROW(pair.client->ReadAvailable(), EConnClosedGracefully) << notifyPeer;
  }
}

TEST(TTcpConnection, ResetPeerGivesSocketErrorWithErrno) {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(context);
  peer.connect(acceptor.local_endpoint());
  tcp::socket accepted(context);
  acceptor.accept(accepted);
  TTcpConnection connection(std::move(accepted));
  connection.SetReadTimeout(20000);
  // Lingering for 0 seconds makes the close a reset.
  peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();
  try {
    connection.ReadInt32();
    FAIL() << "no error";
  } catch (const ESocketError& error) {
    EXPECT_EQ(error.ErrorCode(), ECONNRESET);
    EXPECT_NE(error.Message().find("104"), std::string::npos) << error.Message();
  }
  EXPECT_FALSE(connection.Connected());
}

TEST(TTcpConnection, ConnectsAndKnowsBothEnds) {
  auto pair = MakeLoopbackPair();
  EXPECT_EQ(pair.client->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(pair.server->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(pair.client->LocalAddress(), "127.0.0.1");
  EXPECT_EQ(pair.client->PeerPort(), pair.server->LocalPort());
  EXPECT_EQ(pair.server->PeerPort(), pair.client->LocalPort());
  pair.server->SetNoDelay(true);
  pair.server->SetKeepAlive(5000, 1000);
  EXPECT_TRUE(pair.server->Connected());
  pair.server->Close();
  // Still known after Close.
  EXPECT_EQ(pair.server->PeerPort(), pair.client->LocalPort());
}

TEST(TTcpConnection, ConnectToClosedPortIsRefused) {
  uint16_t port;
  {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  try {
    TTcpConnection::Connect("127.0.0.1", port, 5000);
    FAIL() << "connected";
  } catch (const ESocketError& error) {
    EXPECT_EQ(error.ErrorCode(), ECONNREFUSED);
  }
}

}  // namespace
}  // namespace kz
