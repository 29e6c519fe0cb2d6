// Ports on 127.0.0.1 for the daemon tests (a free one to configure comes
// with the loopback pair): whether one accepts a TCP connection, and whether it answers a native
// opening.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "../Communication/LoopbackPair.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.Handshake.h"

namespace kz::testing {

inline sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline bool Accepts(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = LoopbackAddress(port);
  const bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return connected;
}

// The server id of a native opening on the port; 0 when none came.
inline int64_t NativeOpening(uint16_t port) {
  try {
    const auto connection = TTcpConnection::Connect("127.0.0.1", port, 2000);
    connection->SetReadTimeout(2000);
    TConnectionInfo info;
    info.SetClientConnectionID(12);
    info.SetComputer("TEST");
    connection->Write(std::string(TSocketCommands::KORVELLA) + info.ToString());
    TConnectionInfo answer;
    answer.FromString(ReadConnectionInfoText(*connection, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    return answer.GetServerConnectionID();
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace kz::testing
