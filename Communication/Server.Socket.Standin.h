// A stand-in for the server's socket front until the real one is built: it
// binds the configuration's native and HTTP ports on its BindAddress and
// accepts and closes every connection, so a daemon can be started, found
// listening and stopped. Start, Stop, Restart and the destructor run on the
// daemon's threads one at a time; the accepts run on a thread of its own.
#pragma once

#include <boost/asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Common.Exception.h"
#include "Server.h"

namespace kz {

class TKzSocketServer {
 public:
  explicit TKzSocketServer(TKzServer& server) : fServer(server) {}
  TKzSocketServer(const TKzSocketServer&) = delete;
  TKzSocketServer& operator=(const TKzSocketServer&) = delete;
  virtual ~TKzSocketServer() { Stop(); }

  // Raises when a port cannot be bound; nothing listens then.
  virtual void Start() {
    Stop();
    TKzServer::TConfiguration& configuration = fServer.Configuration();
    const std::string address = configuration.BindAddress().empty() ? "0.0.0.0" : configuration.BindAddress();
    fContext.emplace();
    try {
      for (const uint16_t port : {configuration.Port(), configuration.HttpPort()}) {
        if (port == 0 && !fAcceptors.empty()) continue;
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
        fAcceptors.push_back(std::make_unique<boost::asio::ip::tcp::acceptor>(*fContext, endpoint));
      }
    } catch (const std::exception& error) {
      fAcceptors.clear();
      fContext.reset();
      throw EServerError(std::string("Cannot listen on ") + address + ": " + error.what());
    }
    for (auto& acceptor : fAcceptors) Accept(*acceptor);
    fThread = std::thread([this] { fContext->run(); });
  }

  void Stop() {
    if (!fContext) return;
    fContext->stop();
    if (fThread.joinable()) fThread.join();
    fAcceptors.clear();
    fContext.reset();
  }

  void Restart() {
    Stop();
    Start();
  }

 private:
  void Accept(boost::asio::ip::tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](const boost::system::error_code& error, boost::asio::ip::tcp::socket) {
      if (!error) Accept(acceptor);
    });
  }

  TKzServer& fServer;  // the daemon's, alive while this object is
  std::optional<boost::asio::io_context> fContext;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> fAcceptors;
  std::thread fThread;
};

}  // namespace kz
