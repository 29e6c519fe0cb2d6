#include "Socket.Connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPair.h"

namespace kz {
namespace {

using kz::testing::MakeLoopbackPair;
using TClock = std::chrono::steady_clock;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Milliseconds since `start`.
long ElapsedMs(TClock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count());
}

// Runs `read` and reports how long it took to raise E.
template <class E, class F>
long MsUntilRaised(F&& read) {
  const auto start = TClock::now();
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
  auto start = TClock::now();
  EXPECT_EQ(pair.server->ReadAvailable(), "bcdef");
  EXPECT_LT(ElapsedMs(start), 5000);

  // With nothing buffered, the one arrival is taken whole.
  pair.client->Write("xyz");
  EXPECT_EQ(pair.server->ReadAvailable(), "xyz");

  // Nothing arrives: "" after the time-out, no error.
  pair.server->SetReadTimeout(300);
  start = TClock::now();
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
// that the socket buffer fills and writes go out in parts.
TEST(TTcpConnection, WritesFromTwoThreadsNeverInterleave) {
  auto pair = MakeLoopbackPair(20000);
  constexpr int kFrames = 200;
  const auto writer = [&](char tag, bool lockedPieces) {
    for (int i = 0; i < kFrames; ++i) {
      const std::string body(1000 + (i * 7919) % 60000, tag);
      const uint32_t length = static_cast<uint32_t>(body.size());
      const char header[4] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
      if (lockedPieces) {
        // Separate writes held together by the lock.
        auto lock = pair.client->LockWrites();
        pair.client->Write(std::string_view(header, 4));
        pair.client->Write(body);
      } else {
        const std::string_view pieces[] = {std::string_view(header, 4), body};
        pair.client->Write(pieces);
      }
    }
  };
  std::thread first(writer, 'A', false);
  std::thread second(writer, 'B', true);
  int seen[2] = {0, 0};
  for (int i = 0; i < 2 * kFrames; ++i) {
    const int32_t length = pair.server->ReadInt32();
    ASSERT_GT(length, 0);
    ASSERT_LT(length, 61000);
    const std::string body = pair.server->ReadString(static_cast<std::size_t>(length));
    const char tag = body.front();
    ASSERT_TRUE(tag == 'A' || tag == 'B');
    ASSERT_EQ(body.find_first_not_of(tag), std::string::npos) << "frame " << i << " mixes writers";
    ++seen[tag - 'A'];
  }
  first.join();
  second.join();
  EXPECT_EQ(seen[0], kFrames);
  EXPECT_EQ(seen[1], kFrames);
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
