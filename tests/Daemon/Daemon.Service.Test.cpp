// The service object in-process: the "Acme" thread's slot beside a real
// socket front.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "../Support/PrivateTestRoots.h"
#include "Common.Environment.h"
#include "LoopbackPorts.h"
#include "Server.Socket.Daemon.h"

namespace kz {
namespace {

using testing::Accepts;
using testing::FreePort;

TEST(TkzService, AcmeThreadEndsWhileTheSocketServerStillListens) {
  TkzService::SetArguments({"acme"});
  const uint16_t port = FreePort();
  // The server's own start fails (its driver does not exist); the socket
  // server listens anyway.
  std::filesystem::create_directories(Environment().ApplicationDir());
  std::ofstream(Environment().ApplicationDir() + "acme.vl")
      << "[Server]\nPort=" << port << "\nBindAddress=127.0.0.1\nLetsEncrypt=example.org\n"
      << "DataStorageDriver=korvella.absent\n";

  std::atomic<bool> ran = false, listenedAtStop = false;
  std::string threadName;
  TkzService::AcmeLoop() = [&](std::stop_token stop, TkzService& service) {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    threadName = name;
    service.RestartSocketServer();
    ran = true;
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock hold(mutex);
    stopped.wait(hold, stop, [] { return false; });
    listenedAtStop = Accepts(port);
  };
  {
    TkzService service;
    service.InternalStart();
    // The restart closes the listener for a moment: ask once it is done.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !ran && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    EXPECT_TRUE(Accepts(port));
    service.InternalStop();
    EXPECT_FALSE(Accepts(port));
  }
  TkzService::AcmeLoop() = nullptr;
  EXPECT_TRUE(ran);
  EXPECT_EQ(threadName, "Acme");
  EXPECT_TRUE(listenedAtStop) << "the thread is joined before the socket server goes";

  std::ifstream log(TkzService::DaemonLogFileName(), std::ios::binary);
  const std::string entries((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(entries.find("] Error: "), std::string::npos) << entries;
  EXPECT_NE(entries.find(" stack: \r"), std::string::npos) << entries;
}

}  // namespace
}  // namespace kz
