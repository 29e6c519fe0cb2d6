// A connected pair of TCP connections over 127.0.0.1 for tests: `server` is
// the accepted side, `client` the side that connected.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "Socket.Connection.h"

namespace kz::testing {

struct TLoopbackPair {
  std::unique_ptr<TTcpConnection> server;
  std::unique_ptr<TTcpConnection> client;
};

// Both sides start with the given read time-out (0 waits without limit).
inline TLoopbackPair MakeLoopbackPair(int readTimeoutMs = 10000) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // The system completes the connection in the listen backlog, so connecting
  // first and accepting afterwards needs no second thread.
  TLoopbackPair pair;
  pair.client = TTcpConnection::Connect("127.0.0.1", acceptor.local_endpoint().port(), 10000);
  boost::asio::ip::tcp::socket accepted(context);
  acceptor.accept(accepted);
  pair.server = std::make_unique<TTcpConnection>(std::move(accepted));
  pair.server->SetReadTimeout(readTimeoutMs);
  pair.client->SetReadTimeout(readTimeoutMs);
  return pair;
}

}  // namespace kz::testing
