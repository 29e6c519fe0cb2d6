// The service object in-process: the "Acme" thread's slot beside a real
// socket front.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "../Support/PrivateTestRoots.h"
#include "Common.Environment.h"
#include "Server.Socket.Daemon.h"

namespace kz {
namespace {

uint16_t ListeningPortOf(int socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

bool Accepts(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return connected;
}

uint16_t FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const uint16_t port = ListeningPortOf(s);
  ::close(s);
  return port;
}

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
