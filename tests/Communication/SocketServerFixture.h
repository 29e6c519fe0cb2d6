// A socket server of stand-in connections on 127.0.0.1 with shortened
// waits, and a native client that talks to it, for the socket server's
// tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../Support/ProcessLog.h"
#include "FakeServerConnection.h"
#include "LoopbackPair.h"
#include "Server.Socket.h"
#include "Socket.Server.h"

namespace kz::testing {

using namespace std::chrono_literals;
using TSteadyClock = std::chrono::steady_clock;

inline constexpr TDateTime kSecond = 1.0 / 86400.0;

// The names of this process's threads now.
inline std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

inline int ThreadsNamed(const std::string& name) {
  int count = 0;
  for (const std::string& each : ThreadNames()) count += each == name;
  return count;
}

// Waits up to `bound` for the condition.
template <class F>
bool WaitFor(F&& condition, TSteadyClock::duration bound = 5s) {
  const auto until = TSteadyClock::now() + bound;
  while (!condition()) {
    if (TSteadyClock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The socket server with the EServerErrors its threads handled, in order.
class TRecordingServer final : public TSocketServer {
 public:
  using TSocketServer::TSocketServer;
  // Connection threads call this class's overrides: they must end before
  // its part of the object goes.
  ~TRecordingServer() override { Stop(); }

  struct THandled {
    std::string message;
    TErrorSeverity severity;
  };
  std::vector<THandled> Handled() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fHandled;
  }

 protected:
  void OnHandleException(TSocketContext& context, const EServerError& error) override {
    {
      std::lock_guard<std::mutex> guard(fLock);
      fHandled.push_back({error.what(), error.Severity()});
    }
    TSocketServer::OnHandleException(context, error);
  }
  using TSocketServer::OnHandleException;

 private:
  mutable std::mutex fLock;
  std::vector<THandled> fHandled;
};

// What a native round trip brought back.
struct TEcho {
  int64_t tid = 0, cid = 0, sid = 0;
  double time = 0;
  std::string echoed;
};

// A native client on plain TCP or, with a client context, TLS.
class TNativeClient {
 public:
  explicit TNativeClient(uint16_t port, boost::asio::ssl::context* tls = nullptr) {
    connection = TTcpConnection::Connect("127.0.0.1", port, 5000);
    connection->SetReadTimeout(5000);
    if (tls) connection->StartTls(*tls, TTlsRole::tlsClient);
  }

  // The opening: the magic and the record in one write, the answer read
  // whole.
  std::unique_ptr<TConnectionInfo> Open(const std::string& infoText) {
    connection->Write(std::string(TSocketCommands::KORVELLA) + infoText);
    return ReadAnswer();
  }
  std::unique_ptr<TConnectionInfo> ReadAnswer() {
    auto answer = std::make_unique<TConnectionInfo>();
    answer->FromString(ReadConnectionInfoText(*connection, TSteadyClock::now() + 5s));
    return answer;
  }

  // One echo request carrying `cid` and the transaction `tid`.
  TEcho Call(int64_t cid, int64_t tid = 41, const std::string& text = "ping") {
    TSocketRequest request(connection.get());
    request.SetRequestID(220);
    request.SetTID(tid);
    request.SetCID(cid);
    request.AddParam("text", Variant(text));
    request.Send();
    TSocketResponse response(connection.get());
    response.Receive(5000);
    return {response.GetTID(), response.GetCID(), response.GetSID(), response.GetTime(),
            VarToStr(response.Result("text", Variant()))};
  }

  // True when the server closes the connection within `bound` without
  // sending anything.
  bool ClosedByServerWithin(std::chrono::milliseconds bound) {
    connection->SetReadTimeout(static_cast<int>(bound.count()));
    try {
      connection->ReadAvailable();  // nothing within the bound, or bytes: not closed
      return false;
    } catch (const ETransportError&) {
      return true;
    }
  }

  // What arrives until the server closes the connection (closed false when
  // it is still open after `bound`).
  std::string ReadUntilClosed(std::chrono::milliseconds bound, bool& closed) {
    std::string received;
    const auto until = TSteadyClock::now() + bound;
    closed = false;
    while (TSteadyClock::now() < until) {
      connection->SetReadTimeout(50);
      try {
        received += connection->ReadAvailable();
      } catch (const ETransportError&) {
        closed = true;
        break;
      }
    }
    return received;
  }

  // Sends the bytes one every 100 ms until the server closes the
  // connection; how long that took, or nothing when all went out first.
  std::optional<TSteadyClock::duration> TrickleUntilClosed(const std::string& bytes) {
    const auto started = TSteadyClock::now();
    for (const char byte : bytes) {
      bool closed = false;
      try {
        connection->Write(std::string_view(&byte, 1));
        ReadUntilClosed(100ms, closed);
      } catch (const ETransportError&) {
        closed = true;
      }
      if (closed) return TSteadyClock::now() - started;
    }
    return std::nullopt;
  }

  std::unique_ptr<TTcpConnection> connection;
};

// The text of a client's connection info.
inline std::string Info(int64_t clientID, const std::string& computer = "DESK") {
  TConnectionInfo info;
  info.SetClientConnectionID(clientID);
  info.SetApp("korv.ella.client");
  info.SetComputer(computer);
  info.SetMACAddress("00-11-22-33-44-55");
  info.SetOS("Linux 6");
  return info.ToString();
}

// A server on a free port of 127.0.0.1 with shortened waits and a clock the
// test can move; settings go in before Start.
class SocketServerTest : public ::testing::Test {
 protected:
  SocketServerTest() {
    InstallServerRequestMappings();
    server.SetBindAddress("127.0.0.1");
    server.SetPort(port);
    server.SetTimings({.ReadTimeout = 1500ms, .ReceiveSlice = 200ms, .UnknownPeerDelay = 300ms});
    server.Connections().SetClock({.UtcNow = [this] { return NowUtc() + offset.load(); }});
    server.SetHttpHook([this](TSocketContext&, std::string line) {
      std::lock_guard<std::mutex> guard(hookLock);
      httpLines.push_back(std::move(line));
    });
  }

  // The server connection with that id (the test's view of the list).
  FakeServerConnection* Listed(int64_t serverConnectionID) {
    for (const auto& item : server.Connections().ToArray())
      if (item->GetServerConnectionID() == serverConnectionID) {
        kept.push_back(item);
        return dynamic_cast<FakeServerConnection*>(item.get());
      }
    return nullptr;
  }

  std::vector<std::string> HttpLines() {
    std::lock_guard<std::mutex> guard(hookLock);
    return httpLines;
  }

  TLogLevelsScope levels{TLogLevels{TLogLevel::llError, TLogLevel::llOperation, TLogLevel::llInfo}};
  std::atomic<TDateTime> offset{0};
  const uint16_t port = FreePort();
  std::mutex hookLock;
  std::vector<std::string> httpLines;
  TRecordingServer server{&FakeServerConnection::Make};
  std::vector<Ref<TSocketServerConnection>> kept;  // released before the server goes
};

}  // namespace kz::testing
