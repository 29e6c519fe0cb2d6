// The client side of the native protocol, with which one server node talks
// to another: TLS (or, where the configuration allows it, plain TCP), the
// client half of the connection-info exchange, one request at a time with
// one reconnect and retry when the transport breaks, and the server messages
// the peer pushes between requests.
//
// Ownership: the creator owns and frees the connection; it owns its socket,
// its TLS context and its two timers.
// Threads: one request cycle at a time. PostRequest and ProcessServerMessages
// with lock true, Connect and Disconnect hold the request lock (not
// re-entrant): a handler called inside a cycle (OnServerMessage, OnReconnect)
// must not post with lock true. Callers that pass lock false make sure that
// no other thread uses the connection. The setters belong to the owner's
// thread. The timer ticks run on the main-thread queue or on their timer
// threads (Server.ThreadTimer.h) and skip their turn while a request cycle
// runs, which is a sign of life and reads the pushed messages itself. Do not
// free the connection from one of its own handlers.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Common.Clock.h"
#include "Common.DateUtils.h"
#include "Common.Exception.h"
#include "Common.Interfaces.h"
#include "Common.Parameters.h"
#include "Common.ServerMessage.h"
#include "Common.Streams.h"
#include "Server.ThreadTimer.h"
#include "Socket.Connection.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.Request.h"

namespace kz {

class IkzServerConfiguration;

// Ends a call without a message: the peer no longer accepts this client
// (error code "159"), and OnServerMessage has been told. Callers catch it
// and show or log nothing.
class ESilentAbort : public Exception {
 public:
  ESilentAbort() : Exception("Operation aborted") {}
};

// The read time-out of every response, in milliseconds.
inline std::atomic<int32_t> SocketTransferTimeout{300000};

struct TClientConnectionOptions {
  // Whether a peer that does not answer as a TLS server may be spoken to on
  // plain TCP (the configuration's AllowPlainNodeLinks). A certificate that
  // fails verification never leads there.
  bool AllowPlainFallback = false;
  // What a response frame, and a pushed message's text, may hold.
  TFrameLimits FrameLimits;
  // The clock whose UTC time the connection info carries; empty entries
  // are the system's.
  TClock Clock;
  // The folder under which "sys/class/net/ethN/address" is read; ends with
  // "/".
  std::string SystemRoot = "/";
};

// The options a node link takes from the server's configuration.
TClientConnectionOptions ClientConnectionOptionsFrom(IkzServerConfiguration& configuration);

class TSocketClientConnection : public TObjectImplements {
 public:
  using TNotifyEvent = std::function<void(TSocketClientConnection& sender)>;
  using TOnSocketServerMessageEvent =
      std::function<void(TSocketClientConnection& sender, const Ref<IServerMessage>& message)>;

  static constexpr int kConnectTimeout = 6000;    // ms: the TCP connect and the TLS negotiation
  static constexpr int kExchangeTimeout = 30000;  // ms: the connection-info answer
  static constexpr uint32_t kKeepAliveInterval = 60000;
  static constexpr uint32_t kServerMessagesInterval = 1000;
  static constexpr int32_t kKeepAliveRequest = 220;
  static constexpr uint32_t kSessionTerminatedMessage = 100001;

  // Not connected, TLS wanted, a client id drawn from the CSPRNG (the
  // absolute value of 64 random bits, never 0).
  explicit TSocketClientConnection(TClientConnectionOptions options = {});
  // Stops both timers, then disconnects.
  ~TSocketClientConnection() override;
  TSocketClientConnection(const TSocketClientConnection&) = delete;
  TSocketClientConnection& operator=(const TSocketClientConnection&) = delete;

  // Opens the connection to Host:Port (TLS 1.2 or later, the certificate
  // verified against the system's roots and the host name; plain once TLS
  // fell back) and asks the peer for a new server connection (reason
  // crConnect, server id 0). A socket error becomes kz::Exception
  // "Server '<host>' is not accessable!"; other errors (TLS, time-outs, a
  // refused or unreadable answer) propagate. Then OnConnect, and the timers
  // that are wanted start.
  void Connect();
  // Closes the socket without telling the peer and opens it again (TLS or
  // plain as before, no fallback), presenting the kept ids and secret
  // (crReconnect) so the peer reattaches the same server connection. A
  // socket error becomes EClientError "Server '<host>' is not available!"
  // (method "Reconnect"). Then OnReconnect. Called inside request cycles;
  // the owner calls it only while no request runs.
  virtual void Reconnect();
  // Closes the socket without telling the peer; the server id becomes 0,
  // the client id stays.
  void Disconnect();

  // Sends the request and reads its response, up to two attempts: a broken
  // transport (a socket error, the peer closing) reconnects when
  // `reconnect` is set and tries again; when that fails too (or no
  // reconnection is made) EClientError "Server <host>:<port> is not
  // available!" (method "PostRequest", code -1, esError). A response with
  // "success" false raises the structured error of its "error" result as
  // its registered class; one with error code "159" hands OnServerMessage a
  // message 100001 with the error's description and raises ESilentAbort.
  // A read time-out propagates (the connection is then out of step).
  // Returns true whenever it does not raise.
  bool PostRequest(TSocketRequest& request, TSocketResponse& response, bool lock = true, bool reconnect = true);
  // Builds the request (number, transaction id, the parameters in order,
  // the payload as its one block, not owned) and posts it with reconnect;
  // the response's results are added to `results` when given.
  bool PostRequest(int32_t requestNumber, const Ref<IParameters>& parameters, const Ref<IParameters>& results,
                   TStream* payload, bool encoded, int64_t transactionID, bool lock = true);
  // Reads the pushed server messages waiting now, under the request lock,
  // while connected; socket errors and the peer closing are ignored.
  void ProcessServerMessages();

  // The peer's time now as estimated from the last response.
  TDateTime GetServerTime() const;
  TDateTime GetLastRequestAt() const noexcept { return fServerTime; }
  // The socket reports a connection (owner's thread).
  bool Connected() const;
  // False from the first fallback to plain TCP on.
  bool UsingTLS() const noexcept { return fUsingSSL; }
  int64_t GetClientConnectionID() const noexcept { return fClientConnectionID; }
  int64_t GetServerConnectionID() const noexcept { return fServerConnectionID; }
  // The socket of the moment; null while disconnected (owner's thread).
  TTcpConnection* TCPSocket() const;

  const std::string& GetHost() const noexcept { return fHost; }
  void SetHost(std::string host) { fHost = std::move(host); }
  int64_t GetPort() const noexcept { return fPort; }
  void SetPort(int64_t port) noexcept { fPort = port; }
  const std::string& GetApplicationType() const noexcept { return fApplicationType; }
  void SetApplicationType(std::string type) { fApplicationType = std::move(type); }
  const Ref<ISessionDiagnostics>& GetDiagnostics() const noexcept { return fDiagnostics; }
  void SetDiagnostics(Ref<ISessionDiagnostics> diagnostics) { fDiagnostics = std::move(diagnostics); }
  void SetOnReconnect(TNotifyEvent handler) { fOnReconnect = std::move(handler); }
  void SetOnConnect(TNotifyEvent handler) { fOnConnect = std::move(handler); }
  void SetOnDisconnect(TNotifyEvent handler) { fOnDisconnect = std::move(handler); }
  void SetOnServerMessage(TOnSocketServerMessageEvent handler) { fOnServerMessage = std::move(handler); }
  // A change starts or stops the matching timer at once while connected,
  // else at the next Connect. A pushed message 100001 switches KeepAlive
  // off.
  bool GetKeepAlive() const noexcept { return fKeepAlive; }
  void SetKeepAlive(bool on);
  bool GetEnableServerMessages() const noexcept { return fEnableServerMessages; }
  void SetEnableServerMessages(bool on);
  // The timer of each that runs now (tests look at them).
  bool KeepAliveTimerRuns() const;
  bool ServerMessagesTimerRuns() const;

 protected:
  // After the TCP connection opened, before TLS and the exchange.
  virtual void OnConnected() {}
  // After this side closed an open connection: calls OnDisconnect.
  virtual void OnDisconnected();

 private:
  TDateTime Now() const;
  // A new TCP connection, with TLS when asked (a peer that closes or resets
  // during the negotiation counts as a TLS failure).
  std::unique_ptr<TTcpConnection> Open(bool tls);
  void SetConnection(std::unique_ptr<TTcpConnection> connection);
  // Closes and frees the socket without telling the peer; errors ignored.
  void CloseTransport() noexcept;
  void ApplySocketSettings();
  void ExchangeConnectionInfo(TConnectionReason reason);
  // One attempt; false when the transport broke.
  bool TryRequest(TSocketRequest& request, TSocketResponse& response);
  // The pushed messages waiting now, split at JSON object boundaries, each
  // delivered on its own; a text that is not a JSON object or longer than
  // the frame's JSON limit closes the connection (EClientError).
  void ReadServerMessages();
  bool MessagesWaiting();
  void Deliver(const std::string& text);
  void ApplyTimers();
  void SwitchTimer(std::unique_ptr<TThreadTimer>& slot, bool wanted, uint32_t interval, void (TSocketClientConnection::*tick)());
  void KeepAliveTick();
  void ServerMessagesTick();

  const TClientConnectionOptions fOptions;
  std::atomic<TDateTime> fServerTime{0};
  std::atomic<TDateTime> fServerTimeStart{0};
  TDateTime fLastConnected = 0;
  std::string fHost;
  int64_t fPort = 0;
  std::atomic<bool> fUsingSSL{true};
  boost::asio::ssl::context fTls{boost::asio::ssl::context::tls_client};
  // The last negotiation failed on the peer's certificate.
  std::atomic<bool> fVerificationFailed{false};

  mutable std::mutex fConnectionLock;  // guards the pointer fConnection
  std::unique_ptr<TTcpConnection> fConnection;
  std::mutex fRequestSync;  // one request cycle at a time

  TNotifyEvent fOnReconnect, fOnConnect, fOnDisconnect;
  TOnSocketServerMessageEvent fOnServerMessage;
  std::atomic<int64_t> fServerConnectionID{0};
  std::atomic<int64_t> fClientConnectionID;
  std::string fConnectionSecret;
  std::string fApplicationType;
  Ref<ISessionDiagnostics> fDiagnostics;

  mutable std::mutex fTimersLock;  // guards the two timer pointers
  std::atomic<bool> fKeepAlive{false};
  std::unique_ptr<TThreadTimer> fKeepAliveTimer;
  std::atomic<bool> fEnableServerMessages{false};
  std::unique_ptr<TThreadTimer> fServerMessagesTimer;
};

}  // namespace kz
