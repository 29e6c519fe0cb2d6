// The opening of every accepted TCP connection: the first 8 bytes choose
// the protocol (native, HTTP, an HTTP verb not served, or unknown), and on
// the native protocol the server half of the connection-info exchange
// attaches a server connection to the context.
//
// The sniff and the exchange share one deadline that the caller sets when
// the connection is accepted (the TLS negotiation counts against it too),
// so however slowly a peer trickles its bytes it is done or gone by then.
//
// Threads: OnHandshake runs on the thread of its TCP connection; one
// THandshake serves every connection thread at once (it keeps no state of
// its own beyond its settings).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "Socket.Server.Connections.h"

namespace kz {

// The byte sequences the first 8 bytes are compared with (bytes, so letter
// case matters), with their trailing blanks.
struct TSocketCommands {
  static constexpr std::string_view KORVELLA = "KORvELLa";
  static constexpr std::string_view GET = "GET ";
  static constexpr std::string_view PUT = "PUT ";
  static constexpr std::string_view POST = "POST ";
  static constexpr std::string_view CONNECT = "CONNECT ";
  static constexpr std::string_view DELETE = "DELETE ";
  static constexpr std::string_view OPTIONS = "OPTIONS ";
  static constexpr std::string_view HEAD = "HEAD ";
  static constexpr std::string_view PATCH = "PATCH ";
  static constexpr std::string_view TRACE = "TRACE ";
};

enum class TSniffedProtocol : uint8_t { spNative, spHTTP, spIgnored, spUnknown };

// The first constant the bytes begin with decides: the native magic, then
// GET, POST, PUT, OPTIONS, HEAD, CONNECT (HTTP), then DELETE, PATCH, TRACE
// (ignored); anything else is unknown.
TSniffedProtocol SniffProtocol(std::string_view firstBytes) noexcept;

struct THandshakeTimings {
  // How long the thread of an unknown peer waits before the socket closes.
  std::chrono::milliseconds UnknownPeerDelay{5000};
  // The HTTP request line may be this long at most.
  std::size_t MaxRequestLine = 8192;
};

class THandshake {
 public:
  // Serves the first request of an HTTP connection: the context and the
  // whole request line (without its line end).
  using THttpHook = std::function<void(TSocketContext& context, std::string requestLine)>;

  // `connections` outlives the handshake.
  THandshake(TSocketServerConnections& connections, THttpHook httpHook, THandshakeTimings timings = {});

  // For a context without a server connection. Native: names the thread
  // "A<peer>", logs "[<peer>] HANDSHAKE SOCKET" and runs the exchange. HTTP:
  // "W<peer>", "[<peer>] HANDSHAKE HTTP: <8 bytes>", reads the rest of the
  // request line and hands it to the hook. Ignored: "I<peer>",
  // "[<peer>] HANDSHAKE IGNORE", discards what is available and returns.
  // Unknown: "U<peer>", discards what is available, logs
  // "[<peer>] HANDSHAKE UNKNOWN PROTOCOL" and returns after the delay.
  // In the last two cases no server connection is attached and the caller
  // closes the socket. Transport errors propagate (EReadTimeout when the
  // deadline passes, EHandshakeError for a connection info that is not
  // one).
  void OnHandshake(TSocketContext& context, std::chrono::steady_clock::time_point deadline);

  // The server half of the native exchange, after the magic: reads the
  // client's connection info, resumes the connection a crReconnect names
  // when its server id, client id and secret all match, or else adds a new
  // one (fresh id and secret, no session); fills it from the record under
  // its request lock, attaches it to the context and answers with the
  // completed record (the connection's id and secret; on a first opening
  // lastConnected is the server's UTC time).
  void ExchangeConnectionInfo(TSocketContext& context, std::chrono::steady_clock::time_point deadline);

 private:
  TSocketServerConnections& fConnections;
  const THttpHook fHttpHook;
  const THandshakeTimings fTimings;
};

}  // namespace kz
