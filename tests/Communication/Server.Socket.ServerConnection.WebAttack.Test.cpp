// The URL-probing defence on an injected clock: the per-address count and
// its window, the delayed answers (their sleeps recorded, never slept) and
// the log entry of a not-found answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../Support/FakeServer.h"
#include "../Support/ProcessLog.h"
#include "Common.Streams.h"
#include "Server.Socket.h"
#include "Server.Socket.ServerConnection.h"
#include "Socket.HTTP.h"
#include "Socket.Request.h"

namespace kz::testing {
namespace {

class TDiscardedOutput final : public THTTPOutput {
 public:
  void Write(std::span<const std::string_view>) override {}
};

class WebAttackTest : public ::testing::Test {
 protected:
  WebAttackTest() {
    InstallServerRequestMappings();
    TClock clock;
    clock.TickCount = [this] { return tick.load(); };
    clock.Sleep = [this](uint32_t milliseconds) {
      std::lock_guard<std::mutex> hold(sleepsLock);
      sleeps.push_back(milliseconds);
    };
    TWebAttackHandler::SetClock(clock);
  }
  ~WebAttackTest() override {
    TWebAttackHandler::SetMaxAddresses(100000);
    TWebAttackHandler::SetMaxSleepers(64);
    TWebAttackHandler::SetClock({});
  }

  std::vector<uint32_t> Sleeps() {
    std::lock_guard<std::mutex> hold(sleepsLock);
    return sleeps;
  }

  // A GET of `path` from `ip`.
  std::unique_ptr<THTTPRequest> Get(const std::string& path, const std::string& ip = "203.0.113.9") {
    auto request = std::make_unique<THTTPRequest>();
    request->SetCommand("GET");
    request->SetDocument(path);
    request->SetRemoteIP(ip);
    return request;
  }

  static std::string Body(THTTPResponse& response) {
    TStream* stream = response.GetData().Get(0)->GetStream();
    std::string text(static_cast<std::size_t>(stream->GetSize()), '\0');
    stream->SetPosition(0);
    stream->ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
    return text;
  }

  std::atomic<uint64_t> tick{1000000};
  std::mutex sleepsLock;
  std::vector<uint32_t> sleeps;
  TMimeTable mime;
  TDiscardedOutput output;
  Ref<FakeServer> server = New<FakeServer>();
};

TEST_F(WebAttackTest, EightThreadsCountEveryRegistration) {
  std::vector<std::vector<uint64_t>> counts(8);
  std::vector<std::thread> threads;
  for (auto& mine : counts)
    threads.emplace_back([&mine] {
      for (int i = 0; i < 1000; ++i) mine.push_back(TWebAttackHandler::Register("198.51.100.1"));
    });
  for (std::thread& thread : threads) thread.join();
  std::set<uint64_t> seen;
  for (const auto& mine : counts) seen.insert(mine.begin(), mine.end());
  EXPECT_EQ(seen.size(), 8000u) << "no increment lost, none counted twice";
  EXPECT_EQ(*seen.rbegin(), 8000u);
  EXPECT_EQ(TWebAttackHandler::AddressCount(), 1u);
}

TEST_F(WebAttackTest, TheFifthNotFoundInsideTheWindowGetsGarbage) {
  TProcessLogTail log;
  for (int i = 1; i <= 5; ++i) {
    tick += 1000;
    const auto request = Get("/probe/admin.php");
    THTTPResponse response(output, *request, mime);
    TWebAttackHandler::SmartProcess404(server.get(), *request, response, "anonymous", false);
    if (i < 5) {
      EXPECT_EQ(response.GetResponseNo(), 404) << i;
      EXPECT_EQ(response.IsDataStored() ? response.GetData().Count() : 0, 0) << "no page asked for";
    } else {
      EXPECT_EQ(response.GetResponseNo(), 200);
      EXPECT_EQ(response.GetCacheControl(), "no-cache");
      EXPECT_GE(Body(response).size(), 68u);
    }
  }
  const std::vector<uint32_t> slept = Sleeps();
  ASSERT_EQ(slept.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(slept[i] == 500 || slept[i] == 1000 || slept[i] == 1500) << slept[i];
  EXPECT_TRUE(slept[4] >= 1000 && slept[4] <= 10000 && slept[4] % 1000 == 0) << slept[4];
  const std::string logged = log.Added();
  EXPECT_EQ(Occurrences(logged, "SUSPECTED ATTACK HTTP 404 ERROR "), 1);
  EXPECT_EQ(Occurrences(logged, "HTTP 404 ERROR GET /* /probe/admin.php "), 5);
}

TEST_F(WebAttackTest, WithTickZeroTheGarbageIs68CharactersAroundAuth) {
  tick = 0;
  const auto request = Get("/x");
  THTTPResponse response(output, *request, mime);
  TWebAttackHandler::WaitAndSendGarbage(*request, response);
  EXPECT_EQ(Sleeps(), std::vector<uint32_t>{1000});
  const std::string body = Body(response);
  ASSERT_EQ(body.size(), 68u);
  EXPECT_EQ(body.substr(32, 4), "auth");
  const std::string identifiers = body.substr(0, 32) + body.substr(36);
  EXPECT_TRUE(std::all_of(identifiers.begin(), identifiers.end(),
                          [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'); }))
      << body;
  EXPECT_NE(body.substr(0, 32), body.substr(36)) << "fresh identifiers";
  EXPECT_EQ(response.GetResponseNo(), 200);
  EXPECT_EQ(response.GetCharSet(), "");
}

TEST_F(WebAttackTest, AMissingPageWithoutWeb404Serves404Html) {
  tick = 4;  // 4 mod 3 = 1: 1000 ms
  const auto request = Get("/docs/missing.html");
  THTTPResponse response(output, *request, mime);
  TWebAttackHandler::WaitAndSend404(server.get(), *request, response, true);
  EXPECT_EQ(Sleeps(), std::vector<uint32_t>{1000});
  ASSERT_EQ(response.GetData().Count(), 1);
  TLargeData* page = response.GetData().Get(0);
  EXPECT_EQ(page->GetFilePath(), "404.html");
  EXPECT_EQ(page->GetFileExt(), ".html");
  EXPECT_TRUE(page->GetFileServe());
  EXPECT_FALSE(page->GetFileDelete()) << "the page is never deleted";
  EXPECT_EQ(response.GetResponseNo(), 404);
  EXPECT_EQ(response.GetCacheControl(), "no-cache");
  EXPECT_EQ(response.GetCharSet(), "utf-8");
}

TEST_F(WebAttackTest, TheLogMasksCredentialsAndKeepsTheHeadOnOneLine) {
  const auto request = Get("/a\r\n[01/01/2026 00:00:00.000] [1] forged");
  request->AddRawHeader("Host", "example.test");
  request->AddRawHeader("Authorization", "Basic YWxpY2U6aHVudGVyMg==");
  request->AddRawHeader("Cookie", "IDHTTPSESSIONID=12345.SESSIONSECRET");
  request->SetQueryParams("user=alice&Password=hunter2&logintoken=tok3n");
  request->SetUnparsedParams("user=alice&Password=hunter2&logintoken=tok3n");
  request->GetParams().Add("password", Variant("hunter2"));
  request->GetParams().Add("user", Variant("alice"));
  THTTPResponse response(output, *request, mime);
  TProcessLogTail log;
  TWebAttackHandler::SmartProcess404(server.get(), *request, response, "alice", true);
  const std::string logged = log.Added();
  for (const char* secret : {"YWxpY2U6aHVudGVyMg", "SESSIONSECRET", "hunter2", "tok3n"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  EXPECT_GE(Occurrences(logged, "******"), 6);
  EXPECT_NE(logged.find("Host: example.test"), std::string::npos);
  EXPECT_NE(logged.find("user=alice"), std::string::npos);
  const std::size_t head = logged.find("HTTP 404 ERROR GET");
  ASSERT_NE(head, std::string::npos);
  const std::string line = logged.substr(head, logged.find('\n', head) - head);
  EXPECT_NE(line.find("\\r\\n[01/01/2026 00:00:00.000] [1] forged"), std::string::npos) << line;
}

TEST_F(WebAttackTest, TheWindowForgetsQuietAddresses) {
  EXPECT_EQ(TWebAttackHandler::Register("a"), 1u);
  EXPECT_EQ(TWebAttackHandler::Register("a"), 2u);
  tick += 300000;  // exactly the window: no purge
  EXPECT_EQ(TWebAttackHandler::Register("b"), 1u);
  EXPECT_EQ(TWebAttackHandler::Register("a"), 3u);
  tick += 300001;
  EXPECT_EQ(TWebAttackHandler::Register("a"), 1u) << "a's last one lies more than the window back";
  EXPECT_EQ(TWebAttackHandler::AddressCount(), 1u) << "b went too";
}

TEST_F(WebAttackTest, TheTableDropsItsOldestAddressAtTheCap) {
  TWebAttackHandler::SetMaxAddresses(3);
  for (const char* ip : {"a", "b", "c", "a", "d"}) {
    tick += 10;
    TWebAttackHandler::Register(ip);
  }
  EXPECT_EQ(TWebAttackHandler::AddressCount(), 3u);
  EXPECT_EQ(TWebAttackHandler::Register("a"), 3u) << "a was counted last but one";
  EXPECT_EQ(TWebAttackHandler::Register("b"), 1u) << "b was the oldest";
}

TEST_F(WebAttackTest, AnswersBeyondTheSleeperCapAnswerAtOnce) {
  TWebAttackHandler::SetMaxSleepers(0);
  const auto request = Get("/x");
  THTTPResponse response(output, *request, mime);
  TWebAttackHandler::WaitAndSend404(server.get(), *request, response, false);
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(response.GetResponseNo(), 404);
}

}  // namespace
}  // namespace kz::testing
