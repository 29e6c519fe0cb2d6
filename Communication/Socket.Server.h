// The listener of the server process: one acceptor per port on the bind
// address, one thread per accepted TCP connection, TLS where a certificate
// is configured, the protocol sniff and the native request cycle on each
// connection thread, and the list of server connections.
//
// Bindings: the native port; the HTTP port when set and not the native
// port; the HTTPS port when set, different from both and a certificate is
// named. With a loaded certificate every binding but the HTTP port speaks
// TLS (at least 1.2).
//
// Threads: Start, Pause, Resume, Stop and Restart come from one controlling
// thread at a time (the daemon, the certificate renewal); the setters from
// that thread too, while no connection thread reads them except the limits
// and the hook, which are read under a lock. Each acceptor runs on a thread
// named "Listener"; each connection runs on a thread of its own with a small
// stack. Status, Connections and GetAllOtherGranteeSessionLogins may be
// called from any thread. Stop, Pause and Restart close every connection's
// socket, so threads blocked in reads wake, and return only after every
// connection thread has ended.
//
// The members live in Socket.Server.cpp, except the HTTP execution
// (OnExecuteHTTP and GetConnectionFromCookie), which lives in
// Socket.Server.HTTP.cpp.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Exception.h"
#include "Common.Types.h"
#include "Socket.HTTP.h"
#include "Socket.Handshake.h"
#include "Socket.Request.h"
#include "Socket.Server.Connections.h"
#include "Socket.Server.MIME.h"

namespace kz {

// The transport's waits; tests shorten them.
struct TSocketServerTimings {
  // Every read of an accepted connection, and the one deadline within which
  // the TLS negotiation, the sniff and the connection-info exchange finish.
  std::chrono::milliseconds ReadTimeout{60000};
  // How long the native cycle waits for a request before it looks at the
  // connection's validity again.
  std::chrono::milliseconds ReceiveSlice{30000};
  // How long an unknown peer's socket stays open before it is closed.
  std::chrono::milliseconds UnknownPeerDelay{5000};
  // Within this an HTTP request line and its headers have arrived, however
  // slowly the bytes trickle in (a body has the read time-out for each
  // 32,768 bytes).
  std::chrono::milliseconds HttpHeaderDeadline{30000};
};

// What the HTTP execution takes from the configuration.
struct THttpSettings {
  // A larger body (declared, or chunked and growing past it) is answered
  // with 413 and the connection closed.
  int64_t MaxBodySize = 67108864;
  // Peer addresses whose "X-Forwarded-For" names the client.
  std::vector<std::string> TrustedProxies;
  // Origins besides the server's own ("scheme://host[:port]", compared
  // ignoring case) from which cookies and Basic credentials are taken.
  std::vector<std::string> AllowedOrigins;
};

// Where a plain HTTP request is sent on the HTTPS port: "https://", the
// host of the Host value with the port replaced (none for 443), the
// percent-encoded document and "?" with the query when there is one. ""
// when the Host value is not a host name or address with an optional port.
std::string HttpsRedirectLocation(std::string_view host, uint16_t httpsPort, std::string_view document,
                                  std::string_view query);

// A list setting's entries: split at ";", "," and blanks, empty ones left
// out.
std::vector<std::string> SplitSettingList(std::string_view text);

class TSocketServer {
 public:
  using THttpHook = THandshake::THttpHook;

  // `factory` makes the server connections (the request dispatch's class).
  // Does not listen.
  explicit TSocketServer(TSocketServerConnections::TFactory factory);
  // Stops the server whatever its state.
  virtual ~TSocketServer();
  TSocketServer(const TSocketServer&) = delete;
  TSocketServer& operator=(const TSocketServer&) = delete;

  // Loads TLS, binds and starts accepting; status dssRunning. A port that
  // cannot be bound raises kz::Exception naming it, with nothing bound.
  virtual void Start();
  // Stops accepting and ends every connection; dssPaused.
  virtual void Pause();
  // Accepts again on the bindings of the last start; dssRunning.
  virtual void Resume();
  // dssStopping while every server connection is made invalid, accepting
  // stops and every connection thread ends; then dssStopped.
  virtual void Stop();
  // After new certificate files: every server connection invalid, every
  // connection thread ended, TLS reloaded, the same bindings accepting
  // again; dssRunning.
  virtual void Restart();

  TDocServerStatus Status() const noexcept { return fStatus; }

  uint16_t GetPort() const noexcept { return fPort; }
  // Raises kz::Exception "It is not possible to change server's serving
  // port while it is active!" while running.
  void SetPort(uint16_t port);
  // At any time; effective at the next start (0: none).
  uint16_t GetHttpPort() const noexcept { return fHttpPort; }
  void SetHttpPort(uint16_t port) noexcept { fHttpPort = port; }
  uint16_t GetHttpsPort() const noexcept { return fHttpsPort; }
  void SetHttpsPort(uint16_t port) noexcept { fHttpsPort = port; }
  // Each raises kz::Exception "It is not possible to change server's
  // serving certificate while it is active!" while running. Relative file
  // names are taken from the application directory.
  const std::string& GetCert() const noexcept { return fCert; }
  void SetCert(std::string file);
  const std::string& GetCertKey() const noexcept { return fCertKey; }
  void SetCertKey(std::string file);
  // Answers the key file's password question; never logged.
  void SetCertPassword(std::string password);
  const std::string& GetRootCert() const noexcept { return fRootCert; }
  void SetRootCert(std::string file);
  // The address every acceptor binds; "0.0.0.0" at first. Effective at the
  // next start.
  const std::string& GetBindAddress() const noexcept { return fBindAddress; }
  void SetBindAddress(std::string address) { fBindAddress = std::move(address); }

  // Extra header lines of every HTTP response, copied.
  const std::vector<std::string>& GetWebResponseHeaders() const noexcept { return fWebResponseHeaders; }
  void SetWebResponseHeaders(const std::vector<std::string>& lines) { fWebResponseHeaders = lines; }
  // Minutes without a request after which a server connection is invalid.
  int64_t GetIdleConnectionTimeout() const noexcept { return fConnections.GetIdleConnectionTimeout(); }
  void SetIdleConnectionTimeout(int64_t minutes) noexcept { fConnections.SetIdleConnectionTimeout(minutes); }
  // What a native frame may hold once its connection is authenticated;
  // before that, the JSON text and the payload blocks each at most
  // `maxFrameSize` bytes as well.
  void SetFrameLimits(const TFrameLimits& afterLogin, int64_t maxFrameSize);
  // Connection threads at once (2000), and connections not yet
  // authenticated from one peer address (64). Above either the acceptor
  // closes a new socket at once.
  void SetMaxConnections(int32_t count) noexcept { fMaxConnections = count; }
  void SetMaxConnectionsPerAddress(int32_t count) noexcept { fMaxConnectionsPerAddress = count; }
  // Replaces the HTTP execution (tests of the protocol sniff): the
  // handshake hands it the first request line, later requests of an HTTP
  // connection get an empty line.
  void SetHttpHook(THttpHook hook);
  void SetHttpSettings(THttpSettings settings);
  // Set before Start.
  void SetTimings(const TSocketServerTimings& timings) noexcept { fTimings = timings; }

  // The computer names of the other server connections (of that user only
  // with a filter), see TSocketServerConnections::OtherComputerNames.
  std::string GetAllOtherGranteeSessionLogins(const TSocketServerConnection& connection,
                                              std::string_view userFilter = {}) const;
  TSocketServerConnections& Connections() noexcept { return fConnections; }
  // File extensions to MIME types for HTTP responses: the built-in entries
  // and the system's mime.types files, read once at construction.
  const TMimeTable& MIMETable() const noexcept { return fMIMETable; }
  // The ports the acceptors listen on now, in binding order.
  std::vector<uint16_t> BoundPorts() const;
  // Connection threads that have not ended yet.
  int32_t ConnectionThreadCount() const;

 protected:
  // InitSSL and the bindings; raises when a port cannot be bound.
  virtual void InternalStart();
  virtual void InternalStop();
  // Installs TLS when both files exist, else none; logs the "Initializing
  // SSL: " block when a certificate or key is named.
  void InitSSL(const std::string& keyFile, const std::string& certFile, const std::string& rootFile);

  // The connection thread's steps. OnExecute answers whether to go on.
  void OnConnect(TSocketContext& context, std::chrono::steady_clock::time_point deadline);
  bool OnExecute(TSocketContext& context, std::chrono::steady_clock::time_point deadline);
  void OnExecuteSocket(TSocketContext& context);
  void OnDisconnect(TSocketContext& context);
  // Log an exception of a connection thread: LogError with the message
  // and the source and class, or for an EServerError its description.
  virtual void OnHandleException(TSocketContext& context, std::string_view source, const std::exception& error);
  virtual void OnHandleException(TSocketContext& context, const EServerError& error);

  // Serves one HTTP request on the context's connection: `firstLine` is the
  // request line the handshake read, or empty to read the next one (waiting
  // while the context's server connection stays valid). Afterwards the
  // context carries the server connection the request was served for, none
  // after a failed login, or what it carried before when the request never
  // got that far. Transport errors (EReadTimeout at the header deadline,
  // EHTTPParseError for a request line without a blank) propagate; a
  // response that closes the connection has closed it.
  virtual void OnExecuteHTTP(TSocketContext& context, std::string firstLine);

 private:
  struct TListener;
  struct TConnectionThread;

  void Listen();
  void StopListening();
  void CloseConnectionsAndWait();
  // Every server connection invalid, accepting stopped, every connection
  // thread ended, TLS unloaded.
  void EndEveryConnection();
  void Accept(TListener& listener);
  void OnAccepted(TListener& listener, boost::asio::ip::tcp::socket socket);
  // Why a new socket from `peer` is refused now, or "" (call with
  // fThreadsLock held).
  std::string CapReached(const std::string& peer) const;
  void RunConnection(TConnectionThread& thread);
  void JoinEndedThreads();
  TFrameLimits LimitsFor(TSocketServerConnection& connection) const;
  THttpHook HttpHook() const;
  std::shared_ptr<const THttpSettings> HttpSettings() const;
  // The hook when one is set, else OnExecuteHTTP.
  void ServeHTTP(TSocketContext& context, std::string requestLine);

  // Steps of the HTTP execution.
  // Once a minute at most: closes every other connection whose server
  // connection is an HTTP one that is no longer valid.
  void CleanupInvalidHTMLConnections(const TSocketContext& context);
  // The server connection of the session cookie, or a new one; logs it in
  // from the request's credentials when needed; none when that login
  // fails. Attaches the result to the context.
  Ref<TSocketServerConnection> GetConnectionFromCookie(TSocketContext& context, THTTPRequest& request);

  TSocketServerConnections fConnections;
  TMimeTable fMIMETable;
  std::atomic<TDocServerStatus> fStatus{TDocServerStatus::dssStopped};
  uint16_t fPort = 8090;
  std::atomic<uint16_t> fHttpPort{0};
  std::atomic<uint16_t> fHttpsPort{0};
  std::string fCert, fCertKey, fCertPassword, fRootCert;
  std::string fBindAddress = "0.0.0.0";
  std::vector<std::string> fWebResponseHeaders;
  TSocketServerTimings fTimings;
  std::atomic<int32_t> fMaxConnections{2000};
  std::atomic<int32_t> fMaxConnectionsPerAddress{64};

  mutable std::mutex fSettingsLock;  // guards the limits, the HTTP settings and the hook
  TFrameLimits fFrameLimits;
  int64_t fMaxFrameSize = 16777216;
  THttpHook fHttpHook;
  std::shared_ptr<const THttpSettings> fHttpSettings = std::make_shared<const THttpSettings>();
  // Milliseconds on the steady clock of the last sweep of invalid HTTP
  // connections.
  std::atomic<int64_t> fLastInvalidHTMLConnectionsCleanup{0};

  // The loaded TLS context; every connection thread holds it while it runs.
  std::shared_ptr<boost::asio::ssl::context> fTls;
  std::unique_ptr<THandshake> fHandshake;
  // The ports of the last start, in binding order.
  std::vector<uint16_t> fBindings;
  std::vector<std::unique_ptr<TListener>> fListeners;

  mutable std::mutex fThreadsLock;  // guards the three members below and fLastCapLog
  std::condition_variable fThreadEnded;
  std::list<std::unique_ptr<TConnectionThread>> fThreads;
  std::vector<std::unique_ptr<TConnectionThread>> fEndedThreads;  // to be joined
  std::chrono::steady_clock::time_point fLastCapLog{};
  bool fHadCapLog = false;
};

}  // namespace kz
