// Loopback sockets for tests and benchmarks: a free port on 127.0.0.1, and
// a connected pair of TCP connections over it (`server` is the accepted
// side, `client` the side that connected).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>

#include "Socket.Connection.h"

namespace kz::testing {

// A port nobody listens on now, below the system's range of ephemeral
// ports: the source ports of the many client sockets that parallel tests
// open come from that range, and one of them could take a port released
// there before its server binds it. Tried by binding it on 127.0.0.1.
inline uint16_t FreePort() {
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const unsigned first = 10000, last = low > first + 1000 ? low - 1 : 32767;
  thread_local std::mt19937 pick{std::random_device{}()};
  boost::asio::io_context context;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(first, last)(pick));
    boost::asio::ip::tcp::acceptor acceptor(context);
    boost::system::error_code error;
    acceptor.open(boost::asio::ip::tcp::v4(), error);
    if (!error) acceptor.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
    if (!error) return port;
  }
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
