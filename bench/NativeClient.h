// What the socket benchmarks share: a free port on 127.0.0.1 and a native
// client that opens a connection and sends echo requests over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Common.Parameters.h"
#include "LoopbackPair.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.Handshake.h"
#include "Socket.Request.h"

namespace kz::bench_support {

using testing::FreePort;

inline std::string OpeningInfo(int64_t clientID) {
  TConnectionInfo info;
  info.SetClientConnectionID(clientID);
  info.SetApp("korv.ella.bench");
  info.SetComputer("BENCH");
  info.SetOS("Linux");
  return info.ToString();
}

// The echo request: number 220 with one short text.
inline void FillEchoRequest(TSocketRequest& request, int64_t clientID, int64_t tid) {
  request.SetRequestID(220);
  request.SetTID(tid);
  request.SetCID(clientID);
  request.AddParam("text", Variant("ping"));
}

// A native connection: opened at construction, then request after request.
class TNativeClient {
 public:
  TNativeClient(uint16_t port, int64_t clientID)
      : fClientID(clientID), fConnection(TTcpConnection::Connect("127.0.0.1", port, 5000)) {
    fConnection->SetReadTimeout(5000);
    fConnection->SetNoDelay(true);
    fConnection->Write(std::string(TSocketCommands::KORVELLA) + OpeningInfo(clientID));
    TConnectionInfo answer;
    answer.FromString(ReadConnectionInfoText(*fConnection, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  }

  // One echo round trip; false when the answer is not the echo.
  bool Echo() {
    TSocketRequest request(fConnection.get());
    FillEchoRequest(request, fClientID, ++fTid);
    request.Send();
    TSocketResponse response(fConnection.get());
    response.Receive(5000);
    return response.GetTID() == fTid && VarToStr(response.Result("text", Variant())) == "ping";
  }

  TTcpConnection& Connection() { return *fConnection; }

 private:
  const int64_t fClientID;
  std::unique_ptr<TTcpConnection> fConnection;
  int64_t fTid = 0;
};

}  // namespace kz::bench_support
