/*
 * Opens loopback connections with chosen first bytes and checks which way the server side takes:
 * native, HTTP, ignored or unknown. SniffProtocol is tested alone on single inputs; OnHandshake is
 * then driven through Run, which sends the bytes, lets the handshake finish on its own thread and
 * gathers the results in a TRun. Connection list, HTTP hook and handshake object are shared by the
 * runs of one test. The last two tests leave the opening incomplete and expect the absolute
 * deadline to end it.
 */
#include "Socket.Handshake.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <thread>

#include "../Support/ProcessLog.h"
#include "FakeServerConnection.h"
#include "LoopbackPair.h"

namespace kz {
namespace {

using namespace std::chrono_literals;
using testing::FakeServerConnection;
using testing::MakeLoopbackPair;
using testing::TLogLevelsScope;
using testing::TProcessLogTail;
using TSteadyClock = std::chrono::steady_clock;

// The match is exact: lower-case "get /x H" and upper-case "KORVELLA" stay unknown, and so does
// "GET/x HT", where no space follows the verb.
TEST(SniffProtocol, TheFirstMatchingConstantDecidesByBytes) {
  const struct {
    std::string_view first;
    TSniffedProtocol want;
  } cases[] = {
      {"KORvELLa", TSniffedProtocol::spNative},  {"GET /x H", TSniffedProtocol::spHTTP},
      {"POST /x ", TSniffedProtocol::spHTTP},    {"PUT /x H", TSniffedProtocol::spHTTP},
      {"OPTIONS ", TSniffedProtocol::spHTTP},    {"HEAD /x ", TSniffedProtocol::spHTTP},
      {"CONNECT ", TSniffedProtocol::spHTTP},    {"DELETE /", TSniffedProtocol::spIgnored},
      {"PATCH /x", TSniffedProtocol::spIgnored}, {"TRACE /x", TSniffedProtocol::spIgnored},
      {"get /x H", TSniffedProtocol::spUnknown}, {"KORVELLA", TSniffedProtocol::spUnknown},
      {"GET/x HT", TSniffedProtocol::spUnknown}, {"\x16\x03\x01\x02\x00\x01\x00\x01", TSniffedProtocol::spUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffProtocol(c.first), c.want) << c.first;
}

// One opening: the client's bytes go out, OnHandshake runs on a thread of
// its own (as on the socket server), and the test looks at what it left.
class Handshake : public ::testing::Test {
 protected:
  struct TRun {
    std::string threadName;
    std::exception_ptr error;
    TSteadyClock::duration took{};
    bool attached = false;
    std::string answer;  // what the client received
    std::string log;     // what the process log received
  };

  TRun Run(std::string_view sent, TSteadyClock::duration deadlineAfter = 10s) {
    auto pair = MakeLoopbackPair(300);
    TSocketContext context(std::move(pair.server));
    TProcessLogTail logTail;
    pair.client->Write(sent);
    TRun run;
    // The start time is taken inside the thread, so thread start-up does not eat into the deadline
    // or into took. The captured locals stay valid because Run joins before it returns.
    std::thread thread([&] {
      const auto started = TSteadyClock::now();
      try {
        handshake.OnHandshake(context, started + deadlineAfter);
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is carried back
        // for the test to check.
        run.error = std::current_exception();
      }
      run.took = TSteadyClock::now() - started;
      // Linux thread names hold at most 15 characters and a terminator. The name is read here
      // because the thread has to be running still.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      run.threadName = name;
    });
    thread.join();
    run.attached = static_cast<bool>(context.GetServerConnection());
    run.answer = pair.client->ReadAvailable();  // "" after the 300 ms time-out: nothing answered
    run.log = logTail.Added();
    return run;
  }

  TLogLevelsScope levels{TLogLevels{TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo}};
  TSocketServerConnections connections{&FakeServerConnection::Make};
  std::vector<std::string> httpLines;
  // The hook writes to httpLines and the handshake is given connections, so both are declared
  // before it and outlive it.
  THandshake handshake{connections, [this](TSocketContext&, std::string line) { httpLines.push_back(line); },
                       THandshakeTimings{.UnknownPeerDelay = 200ms}};
};

TEST_F(Handshake, TheMagicOpensTheNativeExchange) {
  TConnectionInfo info;
  info.SetClientConnectionID(3);
  info.SetComputer("DESK");
  const TRun run = Run(std::string(TSocketCommands::KORVELLA) + info.ToString());
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.threadName, "A127.0.0.1");
  EXPECT_NE(run.log.find("[127.0.0.1] HANDSHAKE SOCKET"), std::string::npos) << run.log;
  EXPECT_TRUE(run.attached);
  TConnectionInfo answer;
  answer.FromString(run.answer);
  EXPECT_NE(answer.GetServerConnectionID(), 0);
  EXPECT_EQ(answer.GetComputer(), "DESK");
  EXPECT_TRUE(httpLines.empty());
}

// The log shows the eight sniffed bytes, "GET /x H", while the hook must get "GET /x HTTP/1.1", so
// the bytes already read have to be joined to the rest of the line. The CONNECT case ends its line
// with a bare line feed.
TEST_F(Handshake, AnHttpVerbHandsTheWholeRequestLineToTheHook) {
  const struct {
    const char* sent;
    const char* line;
    const char* logged;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "GET /x HTTP/1.1", "[127.0.0.1] HANDSHAKE HTTP: GET /x H"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS * HTTP/1.1", "[127.0.0.1] HANDSHAKE HTTP: OPTIONS "},
      {"CONNECT a:1 HTTP/1.1\n\n", "CONNECT a:1 HTTP/1.1", "[127.0.0.1] HANDSHAKE HTTP: CONNECT "},
  };
  for (const auto& c : cases) {
    httpLines.clear();
    const TRun run = Run(c.sent);
    ASSERT_FALSE(run.error) << c.sent;
    EXPECT_EQ(run.threadName, "W127.0.0.1");
    ASSERT_EQ(httpLines.size(), 1u) << c.sent;
    EXPECT_EQ(httpLines[0], c.line);
    EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
    EXPECT_FALSE(run.attached) << "the HTTP execution attaches its own connection";
  }
}

TEST_F(Handshake, IgnoredAndUnknownPeersGetNoAnswer) {
  const struct {
    const char* sent;
    const char* thread;
    const char* logged;
    bool delayed;
  } cases[] = {
      {"DELETE /x HTTP/1.1\r\n\r\n", "I127.0.0.1", "[127.0.0.1] HANDSHAKE IGNORE", false},
      {"TRACE / HTTP/1.1\r\n\r\n", "I127.0.0.1", "[127.0.0.1] HANDSHAKE IGNORE", false},
      {"get /x HTTP/1.1\r\n\r\n", "U127.0.0.1", "[127.0.0.1] HANDSHAKE UNKNOWN PROTOCOL", true},
      {"KORVELLA{}", "U127.0.0.1", "[127.0.0.1] HANDSHAKE UNKNOWN PROTOCOL", true},
  };
  for (const auto& c : cases) {
    const TRun run = Run(c.sent);
    ASSERT_FALSE(run.error) << c.sent;
    EXPECT_EQ(run.threadName, c.thread) << c.sent;
    EXPECT_NE(run.log.find(c.logged), std::string::npos) << run.log;
    EXPECT_FALSE(run.attached) << c.sent;
    EXPECT_EQ(run.answer, "") << c.sent;
    // Run times OnHandshake itself, so the wait for an unknown peer must happen inside that call.
    if (c.delayed)
      EXPECT_GE(run.took, 200ms) << c.sent << ": closed only after the delay";
    else
      EXPECT_LT(run.took, 200ms) << c.sent;
  }
  EXPECT_TRUE(httpLines.empty());
  EXPECT_EQ(connections.Count(), 0);
}

TEST_F(Handshake, FewerThanEightBytesEndAtTheDeadlineWithoutAHandshakeLine) {
  const TRun run = Run("KORvE", 400ms);
  ASSERT_TRUE(run.error);
  // Rethrowing an empty exception_ptr is undefined, hence the ASSERT before it.
  EXPECT_THROW(std::rethrow_exception(run.error), EReadTimeout);
  EXPECT_GE(run.took, 350ms);
  EXPECT_LT(run.took, 3s);
  EXPECT_EQ(run.log.find("HANDSHAKE"), std::string::npos) << run.log;
  EXPECT_FALSE(run.attached);
}

// A byte every 100 ms would keep renewing a time-out counted per read. The text has 68 bytes,
// about 6.8 s of writing; the magic is through after some 0.8 s, so the 1.5 s deadline falls
// inside the connection info.
TEST_F(Handshake, ATricklingConnectionInfoIsCutOffAtTheDeadline) {
  auto pair = MakeLoopbackPair();
  TSocketContext context(std::move(pair.server));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string text = std::string(TSocketCommands::KORVELLA) + "{\"app\":\"" + std::string(50, 'x') + "\"}";
    for (std::size_t i = 0; i < text.size() && !stop; ++i) {
      try {
        pair.client->Write(text.substr(i, 1));
      } catch (const ETransportError&) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto started = TSteadyClock::now();
  EXPECT_THROW(handshake.OnHandshake(context, started + 1500ms), EReadTimeout);
  const auto took = TSteadyClock::now() - started;
  // Set before the join, or the writer could go on trickling the rest of its text.
  stop = true;
  writer.join();
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
  EXPECT_FALSE(context.GetServerConnection());
}

}  // namespace
}  // namespace kz
