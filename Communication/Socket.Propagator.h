// Node links: one server message carried to another server node over the
// native protocol. A link connects, logs in there as a server node with the
// configured node credentials, posts the message and disconnects; the
// server's message routing makes one per message and target.
//
// Ownership: the maker owns and frees a link; the link owns its client
// connection, which exists only between Connect and Disconnect.
// Threads: a link is used by one thread; links share nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Server.h"
#include "Socket.Client.h"

namespace kz {

class TServerMessagePropagator final : public IServerMessageLink {
 public:
  static constexpr int64_t kDefaultPort = 8090;
  static constexpr int32_t kLoginRequest = 201;
  static constexpr int32_t kMessageRequest = 10000;
  static constexpr const char* kApplicationType = "korv.ella.server";

  // Whether a peer's IP address is a loopback address; the node credentials
  // travel on plain TCP only to such a peer.
  using TLoopbackCheck = std::function<bool(const std::string& address)>;

  // Stores both; connects nowhere. An empty check is IsLoopbackAddress.
  TServerMessagePropagator(Ref<IkzServer> server, std::string host, TLoopbackCheck isLoopback = {});
  // Disconnects.
  ~TServerMessagePropagator() override;
  TServerMessagePropagator(const TServerMessagePropagator&) = delete;
  TServerMessagePropagator& operator=(const TServerMessagePropagator&) = delete;

  // Connects to the host before the first ":" on the port after it (8090
  // without one; a port that is no number raises before any connection),
  // then logs in (request 201) with MainServerUser and the CryptPassword
  // form of MainServerPassword. A link that ended on plain TCP to a peer
  // that is not a loopback address raises before the login is written. A
  // refused login raises the peer's error.
  void Connect();
  // Connect, request 10000 with the target and the message's text form,
  // Disconnect; every failure is raised after the disconnect.
  void PropagateMessage(int64_t sessionID, const std::string& granteeName, const std::string& computer,
                        const Ref<IServerMessage>& message, bool propagated) override;
  void Disconnect();

  // The client connection while connected (tests look at it).
  TSocketClientConnection* SocketConnection() const noexcept { return fSocketConnection.get(); }

 private:
  // Raises unless the link runs on TLS or to a loopback peer.
  void CheckCredentialsMayTravel(TSocketClientConnection& connection);

  Ref<IkzServer> fServer;
  std::string fHost;
  TLoopbackCheck fIsLoopback;
  std::unique_ptr<TSocketClientConnection> fSocketConnection;
};

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackAddress(const std::string& address);

// The node links of a serving process, for TKzServer::TFactories::NodeLink.
TKzServer::TNodeLinkFactory ServerMessagePropagators(TServerMessagePropagator::TLoopbackCheck isLoopback = {});

}  // namespace kz
