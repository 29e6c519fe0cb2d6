/*
 * Keeps the client end of a link to the server: it opens TCP, with TLS when set, exchanges
 * identities, posts requests and reads the messages the server pushes between answers.
 * fRequestSync lets one thread at a time use the link; fConnectionLock guards just the connection
 * pointer and fTimersLock the timer slots, and both are taken briefly, inside fRequestSync where
 * they meet. A request first reads what was pushed, then sends and waits; when the transport fails
 * it can reconnect with the ids and secret of the last exchange and try once more. Two timers,
 * started after a successful connect, send keep-alives and poll for pushed messages.
 */
#include "Socket.Client.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "Common.Environment.h"
#include "Common.SystemInfo.h"
#include "Server.Interfaces.h"
#include "Socket.Handshake.h"
#include "Socket.Server.Connections.h"

namespace kz {

namespace {

using TSteadyClock = std::chrono::steady_clock;

// Each probe for pushed bytes waits this long at most: the socket said it
// is readable, so what waits there is mostly already in.
constexpr int kProbeTimeout = 10;

// Restores a connection's read time-out at the end of a scope.
class TReadTimeoutScope {
 public:
  // The old time-out is saved in the initializer list, before the body sets the new one.
  TReadTimeoutScope(TTcpConnection& connection, int milliseconds)
      : fConnection(connection), fSaved(connection.ReadTimeout()) {
    fConnection.SetReadTimeout(milliseconds);
  }
  // Runs on an exception too, so a failed probe does not leave the short time-out behind for the
  // next answer.
  ~TReadTimeoutScope() { fConnection.SetReadTimeout(fSaved); }
  TReadTimeoutScope(const TReadTimeoutScope&) = delete;
  TReadTimeoutScope& operator=(const TReadTimeoutScope&) = delete;

 private:
  // The connection must outlive the scope. ReadServerMessages therefore ends the scope before it
  // can call fail, which destroys the connection.
  TTcpConnection& fConnection;
  const int fSaved;
};

// These four are the white space of JSON; unlike isspace, the test does not depend on the locale.
bool IsBlank(char byte) { return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n'; }

}  // namespace

// Each limit is taken on its own, so a configuration that sets only the payload size changes just
// that one. This differs from the server's start, which wants all three.
TClientConnectionOptions ClientConnectionOptionsFrom(IkzServerConfiguration& configuration) {
  TClientConnectionOptions options;
  options.AllowPlainFallback = configuration.AllowPlainNodeLinks();
  // A configuration that was never read holds 0: the frame's own limits
  // stay then.
  if (configuration.MaxFrameSize() > 0)
    options.FrameLimits.MaxJsonLength = static_cast<int32_t>(std::min<int64_t>(configuration.MaxFrameSize(), INT32_MAX));
  // Cut to the 32-bit range before the cast, which could otherwise turn a large setting negative.
  if (configuration.MaxFramePayloads() > 0)
    options.FrameLimits.MaxItems = static_cast<int32_t>(std::min<int64_t>(configuration.MaxFramePayloads(), INT32_MAX));
  if (configuration.MaxFramePayloadSize() > 0) options.FrameLimits.MaxPayload = configuration.MaxFramePayloadSize();
  return options;
}

// ---------------------------------------------------------------------------
// Life

TSocketClientConnection::TSocketClientConnection(TClientConnectionOptions options)
    : fOptions(std::move(options)), fClientConnectionID(NewServerConnectionID()) {
  // The minimum version is set through the OpenSSL handle; a peer that offers only TLS 1.1 or
  // older fails the handshake.
  SSL_CTX* context = fTls.native_handle();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // The system's roots; OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR.
  fTls.set_default_verify_paths();
  // With this mode a certificate that does not verify ends the handshake instead of being ignored.
  fTls.set_verify_mode(boost::asio::ssl::verify_peer);
  // The callback leaves the verdict as it is and only notes a failure. Connect needs the note to
  // tell a refused certificate, after which it must not go on in plain text, from a peer that does
  // not speak TLS.
  fTls.set_verify_callback([this](bool preverified, boost::asio::ssl::verify_context&) {
    if (!preverified) fVerificationFailed = true;
    return preverified;
  });
}

// The timers go first because their ticks use this object. They are moved out under the lock but
// destroyed after it is released: destroying one waits for a running tick, and that tick may need
// fTimersLock in PostRequest.
TSocketClientConnection::~TSocketClientConnection() {
  std::unique_ptr<TThreadTimer> keepAlive, serverMessages;
  {
    std::lock_guard<std::mutex> guard(fTimersLock);
    keepAlive = std::move(fKeepAliveTimer);
    serverMessages = std::move(fServerMessagesTimer);
  }
  keepAlive.reset();
  serverMessages.reset();
  try {
    Disconnect();
  } catch (...) {
    // Nothing can be told any more.
  }
}

// A clock from the options replaces the system's. It serves the server time only; the deadlines
// run on the steady clock, which a change of the system time does not move.
TDateTime TSocketClientConnection::Now() const { return fOptions.Clock.UtcNow ? fOptions.Clock.UtcNow() : NowUtc(); }

// ---------------------------------------------------------------------------
// Transport

std::unique_ptr<TTcpConnection> TSocketClientConnection::Open(bool tls) {
  // Checked before the cast to 16 bits, which would turn 65537 into port 1.
  if (fPort < 1 || fPort > 65535) throw Exception(fmt::format("Invalid port {} for server '{}'", fPort, fHost));
  // Cleared for each attempt, so a certificate refused earlier does not block the fallback of a
  // later connect.
  fVerificationFailed = false;
  auto connection = TTcpConnection::Connect(fHost, static_cast<uint16_t>(fPort), kConnectTimeout);
  // Holds until ApplySocketSettings sets the time-out for exchanges.
  connection->SetReadTimeout(kConnectTimeout);
  // Runs before TLS starts and before the link is stored, so Connected is still false inside it. A
  // fallback to plain text opens a second link and runs it again.
  OnConnected();
  if (tls) {
    try {
      connection->StartTls(fTls, TTlsRole::tlsClient, TSteadyClock::now() + std::chrono::milliseconds(kConnectTimeout),
                           fHost);
    } catch (const EConnClosedGracefully& error) {
      // A peer that hangs up during the handshake counts as a TLS failure like any socket error
      // there, so that Connect can consider the fallback for both.
      throw ETlsError(std::string("TLS negotiation failed: ") + error.what());
    } catch (const ESocketError& error) {
      throw ETlsError(std::string("TLS negotiation failed: ") + error.what());
    }
  }
  return connection;
}

// The former connection is destroyed after the lock is released, so threads that ask for Connected
// do not wait for it to close.
void TSocketClientConnection::SetConnection(std::unique_ptr<TTcpConnection> connection) {
  std::unique_ptr<TTcpConnection> previous;
  {
    std::lock_guard<std::mutex> guard(fConnectionLock);
    previous = std::exchange(fConnection, std::move(connection));
  }
}

// The pointer is taken out first, so Connected is already false while the link closes, and a
// second call finds nothing to do.
void TSocketClientConnection::CloseTransport() noexcept {
  std::unique_ptr<TTcpConnection> closing;
  {
    std::lock_guard<std::mutex> guard(fConnectionLock);
    closing = std::move(fConnection);
  }
  if (!closing) return;
  // Read before Close, which ends that state; the handler is told only about a link that was still
  // up.
  const bool wasConnected = closing->Connected();
  closing->Close(false);
  closing.reset();
  if (!wasConnected) return;
  try {
    OnDisconnected();
  } catch (...) {
    // A handler's failure does not keep the socket open.
  }
}

bool TSocketClientConnection::Connected() const {
  std::lock_guard<std::mutex> guard(fConnectionLock);
  return fConnection && fConnection->Connected();
}

// The lock covers only the reading of the pointer. The object it points to is destroyed by the
// next disconnect or reconnection, so the caller must rule those out while using it.
TTcpConnection* TSocketClientConnection::TCPSocket() const {
  std::lock_guard<std::mutex> guard(fConnectionLock);
  return fConnection.get();
}

// Needs a stored connection and a caller that holds fRequestSync; it reads the pointer without the
// connection lock.
void TSocketClientConnection::ApplySocketSettings() {
  TTcpConnection& connection = *fConnection;
  connection.SetReadTimeout(kExchangeTimeout);
  connection.SetNoDelay(true);
  connection.SetKeepAlive(5000, 1000);
}

void TSocketClientConnection::OnDisconnected() {
  // The callers that close a link hold fRequestSync, which is not recursive. A handler must
  // therefore not call Connect, Disconnect or a locking PostRequest on this object.
  if (fOnDisconnect) fOnDisconnect(*this);
}

// Starts afresh: the old link is closed and the server's id forgotten, so the server sees a new
// connection and not a resumption. Whatever fails, no half-open link remains.
void TSocketClientConnection::Connect() {
  {
    std::lock_guard<std::mutex> guard(fRequestSync);
    CloseTransport();
    fServerConnectionID = 0;
    try {
      std::unique_ptr<TTcpConnection> connection;
      try {
        connection = Open(fUsingSSL);
      } catch (const ETlsError&) {
        // Plain text is tried only if TLS was wanted, no certificate was refused and the options
        // allow it.
        if (!fUsingSSL || fVerificationFailed || !fOptions.AllowPlainFallback) throw;
        // The peer does not speak TLS: from now on this object is plain.
        fUsingSSL = false;
        connection = Open(false);
      }
      SetConnection(std::move(connection));
      ApplySocketSettings();
      ExchangeConnectionInfo(TConnectionReason::crConnect);
    } catch (const ESocketError&) {
      // Network failures become one message that names the server; a refusal or an invalid port
      // passes through the other handler unchanged.
      CloseTransport();
      throw Exception(fmt::format("Server '{}' is not accessable!", fHost));
    } catch (...) {
      CloseTransport();
      throw;
    }
  }
  // Called after fRequestSync is released, so the handler may post requests, a login for instance.
  if (fOnConnect) fOnConnect(*this);
  ApplyTimers();
}

// The caller holds fRequestSync. The ids and the secret are kept for the resumption, and there is
// no fallback to plain text here.
void TSocketClientConnection::Reconnect() {
  CloseTransport();
  try {
    SetConnection(Open(fUsingSSL));
    ApplySocketSettings();
    ExchangeConnectionInfo(TConnectionReason::crReconnect);
  } catch (const ESocketError&) {
    CloseTransport();
    throw EClientError(ClassName(), "Reconnect", -1, TErrorSeverity::esError, "Server '{}' is not available!", fHost);
  } catch (...) {
    CloseTransport();
    throw;
  }
  // Unlike fOnConnect, this handler runs while fRequestSync is held and must not post a locking
  // request.
  if (fOnReconnect) fOnReconnect(*this);
}

// Waits for a running request to end. The timers stay, but their ticks find no id or no link and
// return.
void TSocketClientConnection::Disconnect() {
  std::lock_guard<std::mutex> guard(fRequestSync);
  CloseTransport();
  fServerConnectionID = 0;
}

// One object carries both directions: it is filled and sent, then overwritten with the answer. It
// needs a stored connection.
void TSocketClientConnection::ExchangeConnectionInfo(TConnectionReason reason) {
  TTcpConnection& connection = *fConnection;
  TConnectionInfo info;
  info.SetReason(reason);
  info.SetLastConnected(fLastConnected);
  info.SetClientConnectionID(fClientConnectionID);
  info.SetServerConnectionID(fServerConnectionID);
  // Only a resumption proves itself; a new connection gets its own secret.
  if (reason == TConnectionReason::crReconnect) info.SetConnectionSecret(fConnectionSecret);
  info.SetComputer(Environment().Computer());
  const std::vector<std::string> addresses = GetLocalIPAddresses();
  // Of several addresses the last is reported; with none the field stays unset.
  if (!addresses.empty()) info.SetIPAddress(addresses.back());
  const std::vector<std::string> hardware = GetMACAddresses(fOptions.SystemRoot);
  if (!hardware.empty()) info.SetMACAddress(hardware.back());
  info.SetOS(GetOSDescription());
  info.SetApp(fApplicationType);

  WriteAllString(connection, std::string(TSocketCommands::KORVELLA) + info.ToString());
  info.FromString(ReadConnectionInfoText(connection, TSteadyClock::now() + std::chrono::milliseconds(kExchangeTimeout)));
  // Checked before the members are updated, so a refusal leaves the former ids and secret in
  // place.
  if (info.GetRefused())
    throw EClientError(ClassName(), "ExchangeConnectionInfo", -1, TErrorSeverity::esError, info.GetRefusedReason());
  // The server's answer decides the ids, which the next requests carry and the next reconnection
  // presents.
  fClientConnectionID = info.GetClientConnectionID();
  fServerConnectionID = info.GetServerConnectionID();
  fLastConnected = info.GetLastConnected();
  fConnectionSecret = info.GetConnectionSecret();
}

// ---------------------------------------------------------------------------
// Requests

bool TSocketClientConnection::PostRequest(TSocketRequest& request, TSocketResponse& response, bool lock,
                                          bool reconnect) {
  {
    // Released before fRequestSync is taken. Deliver can take the two in the opposite order, so
    // holding both here could deadlock.
    std::lock_guard<std::mutex> guard(fTimersLock);
    if (fKeepAliveTimer) fKeepAliveTimer->SetIntervalElapsed(0);  // any request is a sign of life
  }
  std::unique_lock<std::mutex> guard(fRequestSync, std::defer_lock);
  // With lock false the caller must already hold fRequestSync, as KeepAliveTick does.
  if (lock) guard.lock();
  try {
    // If the first attempt fails, the link is renewed and the request sent again; if the second
    // fails too, the link is renewed once more and the error raised. Without reconnect, a second
    // attempt is made only if the link still counts as connected.
    for (int attempt = 1;; ++attempt) {
      if (TryRequest(request, response)) return true;
      if (reconnect) Reconnect();
      // A reconnection after the last attempt leaves the link usable for
      // the next call; this one failed all the same.
      if (attempt == 2 || !Connected())
        throw EClientError(ClassName(), "PostRequest", -1, TErrorSeverity::esError, "Server {}:{} is not available!",
                           fHost, fPort);
    }
  } catch (const EBaseError& error) {
    // Code 159 is reported to the handler as a terminated session. The silent abort then replaces
    // the error, with or without a handler.
    if (error.ErrorCode() != "159") throw;
    if (fOnServerMessage) fOnServerMessage(*this, New<TServerMessage>(kSessionTerminatedMessage, error.Description()));
    throw ESilentAbort();
  }
}

// Returns false only for a transport failure, which PostRequest may retry; an error reported by
// the server is raised.
bool TSocketClientConnection::TryRequest(TSocketRequest& request, TSocketResponse& response) {
  try {
    TTcpConnection* connection = fConnection.get();
    if (!connection) throw ENotConnected("Not Connected");
    // Messages pushed earlier lie ahead of the answer in the stream and would be read as its
    // beginning.
    ReadServerMessages();
    const TDateTime started = Now();
    fServerTimeStart = started;
    response.SetTime(started);
    // Set for each attempt, since a reconnection replaces the connection object and may bring new
    // ids.
    request.SetConnection(connection);
    response.SetConnection(connection);
    request.SetCID(fClientConnectionID);
    request.SetSID(fServerConnectionID);
    request.Send();
    response.Receive(SocketTransferTimeout, fOptions.FrameLimits);
  } catch (const EReadTimeout&) {
    // Not retried: the server may still be working on the request.
    throw;
  } catch (const ETransportError&) {
    return false;
  }
  fServerTime = response.GetTime();
  // An answer without "success" counts as successful. The check stands outside the try block, so a
  // server's error is not taken for a broken link.
  if (!response.Result("success", Variant(true)).AsBoolean())
    EBaseError::RaiseException(VarToStr(response.Result("error", Variant(std::string()))));
  return true;
}

bool TSocketClientConnection::PostRequest(int32_t requestNumber, const Ref<IParameters>& parameters,
                                          const Ref<IParameters>& results, TStream* payload, bool encoded,
                                          int64_t transactionID, bool lock) {
  TSocketRequest request(nullptr, fDiagnostics);
  TSocketResponse response(nullptr, fDiagnostics);
  request.SetRequestID(requestNumber);
  request.SetTID(transactionID);
  if (parameters)
    for (int32_t i = 0; i < parameters->Count(); ++i) {
      const Ref<IParameter> parameter = parameters->Get(i);
      request.AddParam(parameter->GetName(), parameter->GetValue());
    }
  if (payload) request.GetData().Add(payload, encoded, false, "", "", "", false, "");
  const bool posted = PostRequest(request, response, lock, true);
  // Reached only after success, since a failure has left as an exception; a null results discards
  // the answer's values.
  if (results && !response.IsEmpty()) {
    TParameters& answered = response.GetResults();
    for (int32_t i = 0; i < answered.Count(); ++i) results->Add(answered.Get(i)->GetName(), answered.Value(i));
  }
  return posted;
}

// Adds the local time passed since the last request began to the time its answer gave. Sent at
// 12:00:00 and answered with 12:05:00, it gives 12:05:10 when the local clock shows 12:00:10.
TDateTime TSocketClientConnection::GetServerTime() const { return fServerTime + (Now() - fServerTimeStart); }

// ---------------------------------------------------------------------------
// Pushed server messages

void TSocketClientConnection::ProcessServerMessages() {
  // Waits for a running request, where the timer's tick would skip its turn.
  std::lock_guard<std::mutex> guard(fRequestSync);
  if (!Connected()) return;
  try {
    ReadServerMessages();
  } catch (const ESocketError&) {
  } catch (const EConnClosedGracefully&) {
  }
}

bool TSocketClientConnection::MessagesWaiting() {
  TTcpConnection& connection = *fConnection;
  // Bytes already in the buffer no longer make the socket readable, so poll alone would miss them.
  if (!connection.InputBufferEmpty()) return true;
  pollfd probe{connection.NativeDescriptor(), POLLIN, 0};
  if (probe.fd < 0 || ::poll(&probe, 1, 0) != 1) return false;
  // A hang-up or an error counts as waiting, so that the following read discovers it.
  return (probe.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// The caller holds fRequestSync. One read may bring several messages or part of one: each complete
// object is delivered, and the rest stays in text until more arrives.
void TSocketClientConnection::ReadServerMessages() {
  if (!fConnection) return;
  TTcpConnection& connection = *fConnection;
  // A negative limit becomes 0 here; converted directly it would be a huge unsigned number.
  const std::size_t maxLength = static_cast<std::size_t>(std::max(fOptions.FrameLimits.MaxJsonLength, 0));
  const auto fail = [&](const std::string& why) {
    // The link is closed because the start of the next message can no longer be found. That
    // destroys the object behind connection, so this lambda must always throw.
    CloseTransport();
    throw EClientError(ClassName(), "ProcessServerMessages", -1, TErrorSeverity::esError,
                       "Invalid server message: {}", why);
  };
  std::string text;
  TJsonObjectScanner scanner;
  while (!text.empty() || MessagesWaiting()) {
    std::string arrived;
    if (text.empty()) {
      // TLS housekeeping (a session ticket) makes the socket readable too;
      // it brings no bytes and ends the reading.
      TReadTimeoutScope probe(connection, kProbeTimeout);
      arrived = connection.ReadAvailable();
      if (arrived.empty()) return;
    } else {
      // The rest of a message that began: within the read time-out.
      arrived = connection.ReadAvailable();
      if (arrived.empty()) fail("the text ends inside a JSON object");
    }
    for (const char byte : arrived) {
      if (text.empty() && IsBlank(byte)) continue;
      if (text.empty() && byte != '{') fail("the text is not a JSON object");
      // Tested before the byte is added: with a limit of 10, an object of 10 bytes passes and the
      // eleventh byte fails.
      if (text.size() >= maxLength) fail(fmt::format("longer than {} bytes", maxLength));
      text += byte;
      if (!scanner.Feed(byte)) continue;
      Deliver(text);
      text.clear();
      scanner = TJsonObjectScanner();
    }
  }
}

void TSocketClientConnection::Deliver(const std::string& text) {
  Ref<TServerMessage> message = New<TServerMessage>();
  message->FromString(text);
  // Stopped before the handler hears of it, as there is no session left to keep alive.
  if (message->Type() == kSessionTerminatedMessage) SetKeepAlive(false);
  if (fOnServerMessage) fOnServerMessage(*this, message);
}

// ---------------------------------------------------------------------------
// Timers

void TSocketClientConnection::SetKeepAlive(bool on) {
  // The exchange returns the former value, so setting the same value again does nothing. Without a
  // link only the flag changes, and Connect applies it later.
  if (fKeepAlive.exchange(on) == on) return;
  if (Connected()) ApplyTimers();
}

void TSocketClientConnection::SetEnableServerMessages(bool on) {
  if (fEnableServerMessages.exchange(on) == on) return;
  if (Connected()) ApplyTimers();
}

bool TSocketClientConnection::KeepAliveTimerRuns() const {
  std::lock_guard<std::mutex> guard(fTimersLock);
  return fKeepAliveTimer && fKeepAliveTimer->IsRunning();
}

bool TSocketClientConnection::ServerMessagesTimerRuns() const {
  std::lock_guard<std::mutex> guard(fTimersLock);
  return fServerMessagesTimer && fServerMessagesTimer->IsRunning();
}

void TSocketClientConnection::ApplyTimers() {
  const bool up = Connected();
  SwitchTimer(fKeepAliveTimer, up && fKeepAlive, kKeepAliveInterval, &TSocketClientConnection::KeepAliveTick);
  SwitchTimer(fServerMessagesTimer, up && fEnableServerMessages, kServerMessagesInterval,
              &TSocketClientConnection::ServerMessagesTick);
}

void TSocketClientConnection::SwitchTimer(std::unique_ptr<TThreadTimer>& slot, bool wanted, uint32_t interval,
                                          void (TSocketClientConnection::*tick)()) {
  std::unique_ptr<TThreadTimer> stopped;
  {
    std::lock_guard<std::mutex> guard(fTimersLock);
    // A timer that already is as wanted is left alone, so its interval does not start over.
    if (wanted == (slot != nullptr)) return;
    if (!wanted) {
      stopped = std::move(slot);
    } else {
      slot = std::make_unique<TThreadTimer>();
      slot->SetInterval(interval);
      slot->SetOnTimer([this, tick](TThreadTimer&) { (this->*tick)(); });
      // Enabled last, once the interval and the handler are in place.
      slot->SetEnabled(true);
    }
  }
  // Outside the lock: stopping waits for a tick that runs on another
  // thread, and a tick takes the lock (PostRequest).
  stopped.reset();
}

void TSocketClientConnection::KeepAliveTick() {
  // Must not wait for the lock: a thread that holds it may be stopping this very timer in Deliver,
  // and each would then wait for the other.
  std::unique_lock<std::mutex> guard(fRequestSync, std::try_to_lock);
  // An id of 0 means never connected or disconnected on purpose; posting then would reconnect
  // against the caller's wish.
  if (!guard.owns_lock() || fServerConnectionID == 0) return;
  try {
    PostRequest(kKeepAliveRequest, nullptr, nullptr, nullptr, false, 0, false);
  } catch (...) {
    // The next request reconnects or reports the failure.
  }
}

void TSocketClientConnection::ServerMessagesTick() {
  std::unique_lock<std::mutex> guard(fRequestSync, std::try_to_lock);
  // Tests the link and not the id, because polling does not restore a lost link.
  if (!guard.owns_lock() || !Connected()) return;
  try {
    ReadServerMessages();
  } catch (...) {
    // See KeepAliveTick.
  }
}

}  // namespace kz
