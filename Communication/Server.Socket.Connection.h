// The connection class of the serving process: every server connection the
// socket front makes is one of these, and its ProcessRequest is the door
// through which each request of either protocol reaches the server.
//
// It checks, in this order, that the server object is there, that a
// connection without a session sends only a login (201), a logout (202) or
// a keep-alive (220), and that the connection is still valid (except for
// login and logout); then it hands the request to the family of its
// number. On the native protocol every failure is answered in the results
// ("success" false, "error" the message); on HTTP it is raised to the
// caller. No session attaches yet: the login answers only whether the
// server object has started.
//
// Threads: ProcessRequest runs on a connection thread under the
// connection's request lock.
#pragma once

#include <string>

#include "Server.Interfaces.h"
#include "Socket.Server.Connections.h"

namespace kz {

class TKzSocketServerConnection : public TSocketServerConnection {
 public:
  // `server` outlives every connection (the daemon frees the socket server
  // first).
  TKzSocketServerConnection(TSocketServerConnections* connections, IkzServer* server);

  bool IsAuthenticated() override { return false; }
  std::string AuthenticatedUserName() override { return {}; }
  std::string AuthenticatedPassword() override { return {}; }
  void ProcessRequest(IRequest& request, IResponse& response) override;

 private:
  void Dispatch(IRequest& request);

  IkzServer* const fServer;
};

}  // namespace kz
