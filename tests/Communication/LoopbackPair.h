// Loopback sockets for tests and benchmarks: a free port on 127.0.0.1, and
// a connected pair of TCP connections over it (`server` is the accepted
// side, `client` the side that connected).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

#include "Socket.Connection.h"

namespace kz::testing {

// A port nobody listens on now: bound on 127.0.0.1 by the system's choice,
// read and released.
inline uint16_t FreePort() {
  boost::asio::io_context context;
  const boost::asio::ip::tcp::acceptor acceptor(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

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
