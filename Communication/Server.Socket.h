// The server's request vocabulary: the 108 rows of request numbers and
// names (HTTP paths) that the server serves; and the socket front, the
// socket server of the serving process, which takes its settings from the
// server object's configuration.
//
// How the rows get installed: Server.Socket.cpp installs them from a static
// initializer before main runs, whenever its object file is linked into the
// program. A static library contributes an object file only when something
// refers to it, so the program and every test program that needs the rows
// call InstallServerRequestMappings, which refers to it and is harmless to
// repeat.
#pragma once

#include <span>

#include "Server.h"
#include "Socket.Request.h"
#include "Socket.Server.h"

namespace kz {

// The 108 rows, in the order of their numbers.
std::span<const TRequestMapping> ServerRequestMappings();

// Installs ServerRequestMappings in TRequestMappings once per process, on
// the start-up thread before any connection thread runs. Later calls do
// nothing.
void InstallServerRequestMappings();

// The socket server bound to the server object. Each Start copies, from the
// configuration as it is then: the ports, the extra HTTP response headers,
// the idle time-out (SessionTimeout), the certificate settings, and the
// bind address, the connection caps, the frame limits and the HTTP body
// limit, trusted proxies and allowed origins. A later
// certificate renewal uses the inherited Restart, which keeps the ports.
//
// Threads: Start, Stop and Restart come from the daemon's threads, one at a
// time.
class TKzSocketServer : public TSocketServer {
 public:
  // Every server connection is a TKzSocketServerConnection of `server`,
  // unless a factory is given. `server` outlives this object.
  explicit TKzSocketServer(TKzServer& server, TSocketServerConnections::TFactory factory = {});

  void Start() override;

 private:
  TKzServer& fServer;
};

}  // namespace kz
