/*
 * Runs the socket and web server: a thread for each bound port accepts peers, and an accepted peer
 * is served on a thread of its own. OnAccepted starts that thread in RunConnection, which goes
 * through OnConnect, repeated OnExecute calls and OnDisconnect. Live threads stand in fThreads and
 * finished ones in fEndedThreads, both under fThreadsLock; a thread moves itself across and is
 * joined later by another. InternalStart builds the handshake and the port list that Resume and
 * Restart reuse, so a start has to come first. Shutdown ends the listeners before the connections.
 */
#include "Socket.Server.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Common.Environment.h"
#include "Common.Json.h"
#include "Common.Log.h"
#include "Common.System.h"
#include "Common.Utils.h"

namespace kz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TSteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A connection thread's stack: enough for the deepest request a frame may
// carry (the parser stops at 512 levels; read and echoed back such a
// request takes between 128 and 192 KiB in an optimised build), with room
// for the request dispatch and unoptimised builds; only the pages a thread
// touches cost memory. The sanitizers' instrumented frames need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kConnectionThreadStack = std::size_t{4} << 20;
#else
constexpr std::size_t kConnectionThreadStack = std::size_t{512} << 10;
#endif

// Responses above this leave the connection thread's reusable buffers
// freed rather than kept for the next request.
constexpr int64_t kLargeResponse = int64_t{1} << 20;

// The least time between two sweeps of invalid HTTP connections.
constexpr int64_t kInvalidHTTPSweepIntervalMs = 60000;

// Errors of a reset or aborted peer, which are not logged.
bool IsOrdinaryDisconnect(int errorCode) noexcept { return errorCode == 58 || errorCode == 103 || errorCode == 104; }

std::string AbsoluteFileName(const std::string& name) {
  // An empty name stays empty, since InitSSL takes that as "not configured"; joined with the
  // folder it would name an existing directory.
  if (name.empty() || name.front() == '/') return name;
  return Environment().ApplicationDir() + name;
}

const char* FileState(const std::string& name) {
  std::error_code ignored;
  return std::filesystem::exists(name, ignored) ? "" : "does not exsist";
}

bool FileExists(const std::string& name) {
  std::error_code ignored;
  return !name.empty() && std::filesystem::exists(name, ignored);
}

// Holds the connection list's write lock for a scope.
class TListWriteScope {
 public:
  explicit TListWriteScope(TSocketServerConnections& connections) : fConnections(connections) {
    fConnections.Lock(false);
  }
  ~TListWriteScope() { fConnections.Unlock(false); }
  TListWriteScope(const TListWriteScope&) = delete;
  TListWriteScope& operator=(const TListWriteScope&) = delete;

 private:
  TSocketServerConnections& fConnections;
};

}  // namespace

// A listening port with its event loop and thread. The thread and the pending accept hold
// references to this object, so it must keep its address and be joined before it is destroyed.
struct TSocketServer::TListener {
  explicit TListener(uint16_t listenPort) : port(listenPort) {}
  asio::io_context context;
  // Declared after the context it is built on, so it is also destroyed before it.
  tcp::acceptor acceptor{context};
  const uint16_t port;
  std::thread thread;
};

// What one connection thread works on. It is owned through fThreads, then fEndedThreads, and keeps
// its address during that move, because the running thread holds a plain reference to it.
struct TSocketServer::TConnectionThread {
  TConnectionThread(TSocketServer& owner, std::unique_ptr<TTcpConnection> connection)
      : server(owner), peer(connection->PeerAddress()), context(std::move(connection)) {}
  TSocketServer& server;
  // Must stay declared before `context`: members are initialised in declaration order, and the
  // context takes the connection this address is read from.
  const std::string peer;
  TSocketContext context;
  // Written by pthread_create while OnAccepted holds fThreadsLock. The thread needs the same lock
  // to list itself as ended, so a joiner finds the handle already set.
  pthread_t handle{};
};

namespace {
// The arguments this process was started with, without the program name.
std::vector<std::string> ProcessArguments() {
  std::vector<std::string> arguments;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  // The arguments are separated by NUL bytes: "server\0-mime-trace\0" gives two strings, of which
  // the first is dropped below. If the file cannot be opened, the list is empty.
  for (std::string argument; std::getline(cmdline, argument, '\0');) arguments.push_back(argument);
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}
}  // namespace

TSocketServer::TSocketServer(TSocketServerConnections::TFactory factory) : fConnections(std::move(factory)) {
  LoadServerMimeTable(fMIMETable, ProcessArguments());
}

TSocketServer::~TSocketServer() {
  try {
    // Connection and listener threads refer to this object, so they have to end before its members
    // go.
    TSocketServer::Stop();
  } catch (...) {
    // Nothing may leave a destructor; the threads have ended either way.
  }
  // Stop joins as well; this call collects what is left if it threw before reaching that point.
  JoinEndedThreads();
}

// ---------------------------------------------------------------------------
// Life cycle

void TSocketServer::Start() {
  InternalStart();
  // Set only after the start succeeded: when a port cannot be bound, the exception leaves the
  // status as it was.
  fStatus = TDocServerStatus::dssRunning;
}

void TSocketServer::Pause() {
  // Listening ends first, so no new connection can slip in while the present ones close. The TLS
  // context, handshake and port list stay for Resume, and since the status is not a stopping one,
  // OnDisconnect may keep logged-in connections in the list.
  StopListening();
  CloseConnectionsAndWait();
  fStatus = TDocServerStatus::dssPaused;
}

void TSocketServer::Resume() {
  Listen();
  fStatus = TDocServerStatus::dssRunning;
}

void TSocketServer::Stop() {
  // Set before the connections close, because OnDisconnect reads it on their threads and, while
  // stopping, keeps none in the list.
  fStatus = TDocServerStatus::dssStopping;
  InternalStop();
  fStatus = TDocServerStatus::dssStopped;
}

void TSocketServer::Restart() {
  Log()->Log("Restarting Socket/Web Server");
  EndEveryConnection();
  // EndEveryConnection dropped the TLS context, so the certificate files are read again here; a
  // replaced certificate takes effect this way.
  InitSSL(fCertKey, fCert, fRootCert);
  Listen();
  fStatus = TDocServerStatus::dssRunning;
  Log()->Log("Restarted Socket/Web Server");
}

void TSocketServer::InternalStart() {
  // TLS has to be ready before Listen, since a connection thread looks at fTls as soon as a peer
  // is accepted.
  InitSSL(fCertKey, fCert, fRootCert);
  fHandshake = std::make_unique<THandshake>(
      fConnections,
      [this](TSocketContext& context, std::string requestLine) { ServeHTTP(context, std::move(requestLine)); },
      THandshakeTimings{.UnknownPeerDelay = fTimings.UnknownPeerDelay});
  // Each port is read once, so the comparisons and the bindings below work with the same values.
  const uint16_t httpPort = fHttpPort, httpsPort = fHttpsPort;
  fBindings = {fPort};
  if (httpPort != 0 && httpPort != fPort) fBindings.push_back(httpPort);
  // A port is bound once, since a second bind to it would fail. Main port 9000 with HTTP 8080 and
  // HTTPS 8443 gives three listeners; HTTPS 8080 would give two, as would an empty certificate
  // name.
  if (httpsPort != 0 && httpsPort != fPort && httpsPort != httpPort && !fCert.empty()) fBindings.push_back(httpsPort);
  Listen();
  Log()->Log(httpPort != 0 ? "Web/Socket Server Started" : "Socket Server Started");
  if (httpPort != 0 && (httpsPort == 0 || !fTls))
    Log()->Log(fmt::format("WARNING: HTTP port {} is open without an HTTPS port: Basic credentials sent to it travel "
                           "in clear text.",
                           httpPort));
}

void TSocketServer::InternalStop() { EndEveryConnection(); }

void TSocketServer::EndEveryConnection() {
  try {
    fConnections.SetAllNotValid();
  } catch (...) {
    // The connections are closed below whatever they say.
  }
  StopListening();
  CloseConnectionsAndWait();
  // Released last: until the wait above has ended, a connection thread may still be using the
  // context in OnConnect.
  fTls.reset();
}

// ---------------------------------------------------------------------------
// Settings

void TSocketServer::SetPort(uint16_t port) {
  if (fStatus == TDocServerStatus::dssRunning)
    throw Exception("It is not possible to change server's serving port while it is active!");
  fPort = port;
}

namespace {
void CheckCertificateChange(TDocServerStatus status) {
  // Only the running state refuses. A change made while paused is stored, but it is InitSSL that
  // reads it, which Start and Restart call and Resume does not.
  if (status == TDocServerStatus::dssRunning)
    throw Exception("It is not possible to change server's serving certificate while it is active!");
}
}  // namespace

void TSocketServer::SetCert(std::string file) {
  CheckCertificateChange(fStatus);
  fCert = std::move(file);
}

void TSocketServer::SetCertKey(std::string file) {
  CheckCertificateChange(fStatus);
  fCertKey = std::move(file);
}

void TSocketServer::SetCertPassword(std::string password) {
  CheckCertificateChange(fStatus);
  fCertPassword = std::move(password);
}

void TSocketServer::SetRootCert(std::string file) {
  CheckCertificateChange(fStatus);
  fRootCert = std::move(file);
}

void TSocketServer::SetFrameLimits(const TFrameLimits& afterLogin, int64_t maxFrameSize) {
  // Both limits change under one lock, so LimitsFor never combines an old one with a new one.
  std::lock_guard<std::mutex> guard(fSettingsLock);
  fFrameLimits = afterLogin;
  fMaxFrameSize = maxFrameSize;
}

void TSocketServer::SetHttpHook(THttpHook hook) {
  std::lock_guard<std::mutex> guard(fSettingsLock);
  fHttpHook = std::move(hook);
}

TSocketServer::THttpHook TSocketServer::HttpHook() const {
  std::lock_guard<std::mutex> guard(fSettingsLock);
  // A copy is returned so that ServeHTTP can run the hook without the lock; replacing the hook
  // does not disturb a call in progress.
  return fHttpHook;
}

void TSocketServer::SetHttpSettings(THttpSettings settings) {
  std::lock_guard<std::mutex> guard(fSettingsLock);
  // The settings are replaced as a whole and never edited in place: a request holding the previous
  // pointer goes on with a consistent set.
  fHttpSettings = std::make_shared<const THttpSettings>(std::move(settings));
}

std::shared_ptr<const THttpSettings> TSocketServer::HttpSettings() const {
  std::lock_guard<std::mutex> guard(fSettingsLock);
  return fHttpSettings;
}

void TSocketServer::ServeHTTP(TSocketContext& context, std::string requestLine) {
  // A hook takes the place of OnExecuteHTTP entirely. The request line comes filled from the
  // handshake and empty from OnExecute.
  if (const THttpHook hook = HttpHook()) {
    hook(context, std::move(requestLine));
    return;
  }
  OnExecuteHTTP(context, std::move(requestLine));
}

TFrameLimits TSocketServer::LimitsFor(TSocketServerConnection& connection) const {
  TFrameLimits limits;
  int64_t maxFrameSize;
  {
    std::lock_guard<std::mutex> guard(fSettingsLock);
    limits = fFrameLimits;
    maxFrameSize = fMaxFrameSize;
  }
  // No large upload lands in the temporary folder before a login.
  if (!connection.IsAuthenticated()) {
    // The smaller limit wins: a payload limit of 64 MiB with a frame size of 1 MiB allows 1 MiB
    // before login, and a larger frame size does not raise the payload limit.
    limits.MaxPayload = std::min(limits.MaxPayload, maxFrameSize);
    // Compared in 64 bits before narrowing: a frame size of 5 GiB would not fit in 32 bits, but
    // then the JSON limit is the one chosen.
    limits.MaxJsonLength = static_cast<int32_t>(std::min<int64_t>(limits.MaxJsonLength, maxFrameSize));
  }
  return limits;
}

std::string TSocketServer::GetAllOtherGranteeSessionLogins(const TSocketServerConnection& connection,
                                                           std::string_view userFilter) const {
  return fConnections.OtherComputerNames(&connection, userFilter);
}

std::vector<uint16_t> TSocketServer::BoundPorts() const {
  std::vector<uint16_t> ports;
  for (const auto& listener : fListeners) ports.push_back(listener->port);
  return ports;
}

int32_t TSocketServer::ConnectionThreadCount() const {
  std::lock_guard<std::mutex> guard(fThreadsLock);
  // Threads that have ended but are not joined yet stand in fEndedThreads and are not counted.
  return static_cast<int32_t>(fThreads.size());
}

// ---------------------------------------------------------------------------
// TLS

void TSocketServer::InitSSL(const std::string& keyFile, const std::string& certFile, const std::string& rootFile) {
  const std::string key = AbsoluteFileName(keyFile);
  const std::string cert = AbsoluteFileName(certFile);
  const std::string root = AbsoluteFileName(rootFile);
  if (!cert.empty() || !key.empty()) {
    std::string text = "Initializing SSL: \n";
    text += fmt::format("     Key: {} {}\n", key, FileState(key));
    text += fmt::format("    Cert: {} {}\n", cert, FileState(cert));
    if (!root.empty()) text += fmt::format("    Root: {} {}", root, FileState(root));
    Log()->Log(text);
  }
  // From here on a missing file or a failed load leaves fTls empty, and an empty fTls means that
  // connections are served without TLS.
  fTls.reset();
  if (!FileExists(cert) || !FileExists(key)) return;

  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // Protocol versions below TLS 1.2 are refused in the negotiation.
  if (SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1)
    throw Exception("TLS set-up failed: no minimum protocol version");
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  tls->set_verify_mode(asio::ssl::verify_none);
  // Has to be set before the key is loaded, because loading an encrypted key calls it. The
  // password is copied, so the callback does not depend on the member.
  tls->set_password_callback(
      [password = fCertPassword](std::size_t, asio::ssl::context::password_purpose) { return password; });
  try {
    tls->use_certificate_chain_file(cert);
    tls->use_private_key_file(key, asio::ssl::context::pem);
  } catch (const boost::system::system_error& error) {
    throw Exception("TLS set-up failed for " + cert + " and " + key + ": " + error.what());
  }
  // Published only once both the certificate and the key have loaded, so fTls never holds a
  // half-prepared context.
  fTls = std::move(tls);
}

// ---------------------------------------------------------------------------
// Acceptors

void TSocketServer::Listen() {
  // Every port is opened before any thread starts. If the second of three cannot be bound, the
  // exception leaves fListeners unchanged and no port is served.
  std::vector<std::unique_ptr<TListener>> listeners;
  boost::system::error_code error;
  const asio::ip::address address = asio::ip::make_address(fBindAddress, error);
  if (error) throw Exception("Invalid bind address \"" + fBindAddress + "\": " + error.message());
  for (const uint16_t port : fBindings) {
    auto listener = std::make_unique<TListener>(port);
    const tcp::endpoint endpoint(address, port);
    listener->acceptor.open(endpoint.protocol(), error);
    // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
    if (!error) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) listener->acceptor.bind(endpoint, error);
    if (!error) listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
    // The listeners opened so far close with the vector.
    if (error) throw Exception(fmt::format("Could not bind socket {}:{}: {}", fBindAddress, port, error.message()));
    listeners.push_back(std::move(listener));
  }
  for (auto& listener : listeners) {
    TListener& running = *listener;
    // The first accept must be pending before run() is called, which returns at once when there is
    // no work.
    Accept(running);
    // The reference stays valid when the pointer moves into fListeners below, as the listener
    // itself does not move.
    running.thread = std::thread([&running] {
      SetThreadName("Listener");
      running.context.run();
    });
    fListeners.push_back(std::move(listener));
  }
}

void TSocketServer::StopListening() {
  for (auto& listener : fListeners) {
    listener->context.stop();
    // A handler already running finishes first, so after the join OnAccepted adds no further
    // thread from this port. CloseConnectionsAndWait relies on that.
    if (listener->thread.joinable()) listener->thread.join();
  }
  fListeners.clear();
}

void TSocketServer::Accept(TListener& listener) {
  // Each completion handler queues the next accept, so a port has one pending at a time and
  // OnAccepted runs on that port's listener thread.
  listener.acceptor.async_accept([this, &listener](const boost::system::error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      OnAccepted(listener, std::move(socket));
    } else {
      // Out of descriptors or memory: a pause instead of a busy loop.
      std::this_thread::sleep_for(10ms);
    }
    Accept(listener);
  });
}

std::string TSocketServer::CapReached(const std::string& peer) const {
  const int32_t maxConnections = fMaxConnections, maxPerAddress = fMaxConnectionsPerAddress;
  // The caller must hold fThreadsLock. The new connection is not in fThreads yet: with a limit of
  // 2 the third is refused, and a limit of 0 refuses everyone.
  if (static_cast<int64_t>(fThreads.size()) >= maxConnections) return fmt::format("MaxConnections {}", maxConnections);
  int32_t fromPeer = 0;
  for (const auto& thread : fThreads) {
    if (thread->peer != peer) continue;
    const Ref<TSocketServerConnection> attached = thread->context.GetServerConnection();
    // Only connections without a login count against the address. With a limit of 10, a peer with
    // 30 logged-in connections and 9 others may still open one.
    if (!attached || !attached->IsAuthenticated()) ++fromPeer;
  }
  if (fromPeer >= maxPerAddress) return fmt::format("MaxConnectionsPerAddress {}", maxPerAddress);
  return {};
}

void TSocketServer::OnAccepted(TListener&, tcp::socket socket) {
  // Called before fThreadsLock is taken, since it locks that mutex itself. While the server runs,
  // this is where finished threads are reclaimed.
  JoinEndedThreads();
  std::unique_ptr<TTcpConnection> connection;
  try {
    connection = std::make_unique<TTcpConnection>(std::move(socket));
  } catch (const ETransportError&) {
    return;  // the peer went before its addresses could be read
  }
  std::lock_guard<std::mutex> guard(fThreadsLock);
  // The lock is held from this test until the thread is listed, so two ports accepting at once
  // cannot both take the last place.
  const std::string refusal = CapReached(connection->PeerAddress());
  if (!refusal.empty()) {
    connection->Close(false);
    const auto now = TSteadyClock::now();
    // One line a minute at most, for all ports and both limits together, so a flood of refused
    // peers does not flood the log.
    if (!fHadCapLog || now - fLastCapLog >= 1min) {
      fHadCapLog = true;
      fLastCapLog = now;
      Log()->Log(fmt::format("[{}] CONNECTION REFUSED: {} reached", connection->PeerAddress(), refusal));
    }
    return;
  }
  auto thread = std::make_unique<TConnectionThread>(*this, std::move(connection));
  TConnectionThread& started = *thread;
  // Listed before it starts, because RunConnection looks itself up in fThreads at its end and
  // relies on being found.
  fThreads.push_back(std::move(thread));

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConnectionThreadStack);
  const int result = pthread_create(
      &started.handle, &attributes,
      [](void* argument) -> void* {
        auto& self = *static_cast<TConnectionThread*>(argument);
        self.server.RunConnection(self);
        return nullptr;
      },
      &started);
  pthread_attr_destroy(&attributes);
  // pthread_create returns its error code instead of setting errno.
  if (result != 0) {
    started.context.Connection().Close(false);
    Log()->LogError(fmt::format("[{}] No thread for a new connection: {}", started.peer, std::strerror(result)),
                    "source of exception is SocketServer.Accept");
    // The lock has been held since the push, so the last entry is still the one added above.
    fThreads.pop_back();
  }
}

void TSocketServer::CloseConnectionsAndWait() {
  std::unique_lock<std::mutex> guard(fThreadsLock);
  // This only closes the sockets; each thread notices, cleans up and moves itself out of fThreads.
  // The wait releases the lock to let them. It must not be called on a connection thread, which
  // would wait for itself.
  for (const auto& thread : fThreads) thread->context.Connection().Close(false);
  fThreadEnded.wait(guard, [this] { return fThreads.empty(); });
  // JoinEndedThreads locks the same mutex, which is not recursive.
  guard.unlock();
  JoinEndedThreads();
}

void TSocketServer::JoinEndedThreads() {
  std::vector<std::unique_ptr<TConnectionThread>> ended;
  {
    std::lock_guard<std::mutex> guard(fThreadsLock);
    // Taking the whole list under the lock gives each handle to one caller, so none is joined
    // twice. The joins run outside the lock, and the objects are destroyed only after their
    // threads have finished.
    ended.swap(fEndedThreads);
  }
  for (const auto& thread : ended) pthread_join(thread->handle, nullptr);
}

// ---------------------------------------------------------------------------
// Connection threads

void TSocketServer::RunConnection(TConnectionThread& thread) {
  TSocketContext& context = thread.context;
  // One deadline covers the TLS negotiation and the handshake together, so a slow peer does not
  // gain a fresh timeout with each step.
  const auto deadline = TSteadyClock::now() + fTimings.ReadTimeout;
  try {
    OnConnect(context, deadline);
    while (OnExecute(context, deadline)) {
    }
  } catch (const ETransportError&) {
    // A peer that does not speak TLS, or went during the negotiation.
  } catch (const std::exception& error) {
    OnHandleException(context, "SocketServer.Connect", error);
  }
  context.Connection().Close(true);
  try {
    OnDisconnect(context);
  } catch (const std::exception& error) {
    OnHandleException(context, "SocketServer.Disconnect", error);
  }
  // The thread's last act: once it is listed as ended, another thread may join it and then destroy
  // its context.
  std::lock_guard<std::mutex> guard(fThreadsLock);
  const auto it = std::find_if(fThreads.begin(), fThreads.end(), [&](const auto& item) { return item.get() == &thread; });
  // Ownership moves before the erase, which therefore removes an empty pointer and not the object
  // this thread is still using.
  fEndedThreads.push_back(std::move(*it));
  fThreads.erase(it);
  fThreadEnded.notify_all();
}

void TSocketServer::OnConnect(TSocketContext& context, TSteadyClock::time_point deadline) {
  TTcpConnection& connection = context.Connection();
  connection.SetReadTimeout(static_cast<int>(fTimings.ReadTimeout.count()));
  connection.SetNoDelay(true);
  connection.SetKeepAlive(5000, 1000);
  // With a certificate loaded, every port except the HTTP port speaks TLS, the main port included.
  // It is negotiated here, before the handshake reads its first byte.
  if (fTls && connection.LocalPort() != fHttpPort) connection.StartTls(*fTls, TTlsRole::tlsServer, deadline);
}

bool TSocketServer::OnExecute(TSocketContext& context, TSteadyClock::time_point deadline) {
  TTcpConnection& connection = context.Connection();
  if (!connection.Connected()) return false;
  try {
    // Runs until a server connection is attached. In the same pass the request handling below then
    // goes on with it.
    if (!context.GetServerConnection()) fHandshake->OnHandshake(context, deadline);
    if (const Ref<TSocketServerConnection> attached = context.GetServerConnection()) {
      if (attached->GetIsHTTP()) {
        // No request line has been read ahead on this path, unlike on the one from the handshake.
        ServeHTTP(context, std::string());
      } else {
        OnExecuteSocket(context);
      }
    }
  } catch (const EReadTimeout&) {
    return false;
  } catch (const EConnClosedGracefully&) {
    return false;
  } catch (const ENotConnected&) {
    return false;
  } catch (const ESocketError& error) {
    // Handlers are tried from the top, so the specific errors have to stay above ETransportError
    // and std::exception.
    if (!IsOrdinaryDisconnect(error.ErrorCode())) OnHandleException(context, "SocketServer.Run", error);
    return false;
  } catch (const ETransportError& error) {
    OnHandleException(context, "SocketServer.Run", error);
    return false;
  } catch (const EServerError& error) {
    // A failed request does not end the connection by itself; the checks after the handlers decide
    // whether it goes on.
    OnHandleException(context, error);
  } catch (const std::exception& error) {
    OnHandleException(context, "SocketServer.Run", error);
  }
  // Only a connection that is still in step goes on: a failure inside a
  // frame has closed it, and an opening that attached nothing ends here.
  if (!context.GetServerConnection()) {
    connection.Close(true);
    return false;
  }
  return connection.Connected();
}

void TSocketServer::CleanupInvalidHTMLConnections(const TSocketContext& context) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(TSteadyClock::now().time_since_epoch()).count();
  // After a sweep at 100000 ms, a call at 160000 still returns and one at 160001 sweeps.
  if (now - fLastInvalidHTMLConnectionsCleanup.load() <= kInvalidHTTPSweepIntervalMs) return;
  fLastInvalidHTMLConnectionsCleanup = now;
  std::lock_guard<std::mutex> guard(fThreadsLock);
  for (const auto& thread : fThreads) {
    // The caller's own connection is left alone, as it is in the middle of a request.
    if (&thread->context == &context) continue;
    const Ref<TSocketServerConnection> attached = thread->context.GetServerConnection();
    // Closing only makes the thread run out; it leaves fThreads by itself in RunConnection, once
    // this loop has released the lock.
    if (attached && attached->GetIsHTTP() && !attached->IsValid()) thread->context.Connection().Close(false);
  }
}

void TSocketServer::OnExecuteSocket(TSocketContext& context) {
  TTcpConnection& connection = context.Connection();
  TSocketRequest request(&connection);
  TSocketResponse response(&connection);
  for (;;) {
    // Asked for anew in each pass, because the connection can be detached while this thread waits.
    Ref<TSocketServerConnection> attached = context.GetServerConnection();
    if (!attached) break;
    try {
      // The wait is cut into slices, so an idle thread regularly gets to check whether its
      // connection is still valid. The limits are recomputed each time too, so a login is taken
      // into account.
      request.Receive(static_cast<int>(fTimings.ReceiveSlice.count()), LimitsFor(*attached));
      break;
    } catch (const EReadTimeout&) {
      // Inside a frame the receive has closed the connection.
      if (!connection.Connected()) return;
      if (!attached->IsValid()) {
        connection.Close(false);
        return;
      }
    }
  }

  // Counted while the request is in flight, whatever the list does.
  const Ref<TSocketServerConnection> serverConnection = context.GetServerConnection();
  if (!serverConnection)
    throw EServerError(ClassNameOf(typeid(*this)), "Process Request", 0, TErrorSeverity::esError,
                       std::string("Invalid request! Login object is missing."));
  bool stillValid;
  {
    // Held for the checks and the processing but released before Send, so a slow peer does not
    // keep others waiting for the lock.
    TRequestLockScope requestLock(*serverConnection);
    serverConnection->IncBytesReceived(request.Size());
    if (!serverConnection->IsValid()) {
      connection.Close(false);
      return;
    }
    if (serverConnection->GetClientConnectionID() != request.GetCID()) {
      // Closed before throwing: OnExecute logs the error and then ends the thread because the
      // socket is no longer connected.
      connection.Close(true);
      throw EServerError(ClassNameOf(typeid(*this)), "Process Request", 0, TErrorSeverity::esCritical,
                         "Invalid request! Login IDs missmatch. Incomming ClientConnectionID {} is not expexted!",
                         request.GetCID());
    }
    serverConnection->ProcessRequest(request, response);
    response.SetServerTime(fConnections.Now());
    response.SetTID(request.GetTID());
    // The connection's IDs are read after processing, so the answer carries whatever the request
    // left in them.
    response.SetCID(serverConnection->GetClientConnectionID());
    response.SetSID(serverConnection->GetServerConnectionID());
    stillValid = serverConnection->IsValid();
  }
  response.Send();
  // The size is known once the frame is written.
  serverConnection->IncBytesSent(response.Size());
  // An idle connection thread should not keep buffers of up to 64 MiB for
  // the next request.
  if (response.Size() > kLargeResponse) ReleaseThreadBuffers();
  // Closed only after the answer went out: a request that ends its own connection still gets its
  // response.
  if (!stillValid) connection.Close(false);
}

void TSocketServer::OnDisconnect(TSocketContext& context) {
  if (!context.GetServerConnection()) return;
  // Declared before the lock scope and so released after it: if this is the last reference, the
  // connection is destroyed without the list's write lock held.
  Ref<TSocketServerConnection> detached;
  TListWriteScope listLock(fConnections);
  detached = context.Detach();
  // The test at the top ran without the lock, so another thread may have detached the connection
  // since.
  if (!detached) return;
  const TDocServerStatus status = fStatus;
  // A paused server counts as running here, so its logged-in connections stay listed for a later
  // reconnect.
  const bool running = status != TDocServerStatus::dssStopped && status != TDocServerStatus::dssStopping;
  // A kept connection waits for its client's crReconnect or expires.
  if (!(running && detached->IsValid() && detached->IsAuthenticated())) fConnections.Remove(detached.get());
}

void TSocketServer::OnHandleException(TSocketContext&, std::string_view source, const std::exception& error) {
  // typeid on the reference gives the class actually thrown, not std::exception.
  Log()->LogError(error.what(), fmt::format("source of exception is {}; exception class: {}", source,
                                            ClassNameOf(typeid(error))));
}

void TSocketServer::OnHandleException(TSocketContext&, const EServerError& error) {
  // The error's own description takes the place of the source and class text.
  Log()->LogError(error.what(), error.Description());
}

}  // namespace kz
