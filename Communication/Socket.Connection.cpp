#include "Socket.Connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

namespace kz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TSteadyClock = std::chrono::steady_clock;

namespace {

// What one receive call takes from the socket at most.
constexpr std::size_t kReceiveChunk = 65536;
// Plain text encrypted before its records go to the socket, so a large
// write under TLS never holds more than this much cipher text in memory.
constexpr std::size_t kTlsWriteChunk = 65536;
// Consumed bytes at the front of the input buffer are dropped once there
// are this many of them (and they are more than the unread rest).
constexpr std::size_t kInputCompactAt = 65536;

[[noreturn]] void RaiseSocketError(int errorCode, const std::string& text) {
  throw ESocketError("Socket Error # " + std::to_string(errorCode) + "\r\n" + text, errorCode);
}

[[noreturn]] void RaiseSocketError(int errorCode) {
  RaiseSocketError(errorCode, std::system_category().message(errorCode));
}

[[noreturn]] void RaiseNotConnected() { throw ENotConnected("Not Connected"); }

[[noreturn]] void RaiseReadTimeout() { throw EReadTimeout("Read timed out."); }

// OpenSSL's queue of errors of this thread, as one text; empties the queue.
std::string TakeTlsErrorText() {
  std::string text;
  char line[256];
  while (const unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text.empty() ? std::string("TLS error") : text;
}

// SNI and the name the certificate must carry; false when OpenSSL refuses.
bool NameServer(SSL* session, const std::string& name) {
  X509_VERIFY_PARAM* verify = SSL_get0_param(session);
  boost::system::error_code notAnAddress;
  boost::asio::ip::make_address(name, notAnAddress);
  if (!notAnAddress) return X509_VERIFY_PARAM_set1_ip_asc(verify, name.c_str()) == 1;
  return SSL_set_tlsext_host_name(session, name.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(verify, name.c_str(), name.size()) == 1;
}

}  // namespace

struct TTcpConnection::TState {
  // The socket itself, non-blocking, without a reactor of its own: reads
  // wait in poll, writes too. Closed by Close only while no read or write
  // is in progress (stateMutex decides).
  int descriptor = -1;
  std::string peerAddress, localAddress;
  uint16_t peerPort = 0, localPort = 0;

  std::atomic<int> readTimeoutMs{0};
  std::atomic<bool> closed{false};  // by this side
  std::atomic<bool> broken{false};  // by the peer or the network

  // The reading thread's own: plain text not yet read, from inputStart on.
  std::string input;
  std::size_t inputStart = 0;
  // Left uninitialised: a receive writes only what arrives, so an idle
  // connection's chunk costs address space, not resident pages.
  std::unique_ptr<char[]> receiveChunk = std::make_unique_for_overwrite<char[]>(kReceiveChunk);
  // Whether the last arrival filled the chunk (see ReceiveArrival).
  bool moreLikelyWaiting = true;
  // The socket's receive time-out as last set; 0 waits without limit.
  int receiveTimeoutMs = 0;
  bool peerClosed = false;

  std::recursive_mutex writeLock;

  // Guards `reading` and the release of the descriptor against each other.
  std::mutex stateMutex;
  bool reading = false;
  bool descriptorReleased = false;

  // The TLS session (owning its two memory BIOs) is set before other threads
  // use the connection; every call into it holds tlsMutex, held only for the
  // call and never while waiting on the socket. The cipher text the session
  // produces leaves tlsOut only under the write lock, so it reaches the
  // socket in the order it was produced.
  std::mutex tlsMutex;
  SSL* tls = nullptr;
  BIO* tlsIn = nullptr;
  BIO* tlsOut = nullptr;

  ~TState() {
    if (tls) SSL_free(tls);
    if (descriptor >= 0 && !descriptorReleased) ::close(descriptor);
  }

  std::size_t Buffered() const noexcept { return input.size() - inputStart; }

  std::string_view BufferedView() const noexcept { return std::string_view(input).substr(inputStart); }

  void Consume(std::size_t count) noexcept {
    inputStart += count;
    if (inputStart == input.size()) {
      input.clear();
      inputStart = 0;
    } else if (inputStart >= kInputCompactAt && inputStart > Buffered()) {
      input.erase(0, inputStart);
      inputStart = 0;
    }
  }

  std::string TakeAll() {
    std::string taken = inputStart == 0 ? std::move(input) : input.substr(inputStart);
    input.clear();
    inputStart = 0;
    return taken;
  }

  // Call with stateMutex held. Closes the descriptor once this side closed
  // the connection and no thread is inside a read or a write.
  void ReleaseDescriptorWhenIdle() noexcept {
    if (!closed || descriptorReleased || reading) return;
    std::unique_lock<std::recursive_mutex> writes(writeLock, std::try_to_lock);
    if (!writes) return;
    ::close(descriptor);
    descriptorReleased = true;
  }

  // Call with stateMutex held. Tells a TLS peer that nothing more comes.
  void SendCloseNotify() noexcept {
    if (!tls || broken) return;
    // Only between writes: a close-notify inside another thread's records
    // would corrupt the stream it is meant to end.
    std::unique_lock<std::recursive_mutex> writes(writeLock, std::try_to_lock);
    if (!writes) return;
    std::string output;
    {
      std::lock_guard<std::mutex> session(tlsMutex);
      ERR_clear_error();
      SSL_shutdown(tls);
      output = TakeTlsOutput();
      ERR_clear_error();
    }
    // Best effort, without waiting: a peer that does not read is not told.
    if (!output.empty()) (void)::send(descriptor, output.data(), output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  [[noreturn]] void RaiseAfterFailure(int errorCode) {
    if (closed) RaiseNotConnected();
    broken = true;
    RaiseSocketError(errorCode);
  }

  [[noreturn]] void RaisePeerClosed() {
    if (closed) RaiseNotConnected();
    broken = true;
    peerClosed = true;
    throw EConnClosedGracefully("Connection Closed Gracefully.");
  }

  // Receives one arrival, waiting at most timeoutMs for it (timeoutMs <= 0
  // waits without limit): the count, 0 at the end of the stream, -1 when
  // the time passed first or a signal interrupted the wait (the caller
  // then looks at its deadline again). A receive that blocks with the
  // socket's receive time-out is one kernel entry per frame, where a poll
  // and a receive are two; Close shuts the socket down, which ends the
  // wait. The time-out is set only when it differs from the last one.
  ssize_t ReceiveBlocking(int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    if (timeoutMs != receiveTimeoutMs) {
      const timeval value{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
      if (::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) RaiseAfterFailure(errno);
      receiveTimeoutMs = timeoutMs;
    }
    const ssize_t count = ::recv(descriptor, receiveChunk.get(), kReceiveChunk, 0);
    if (count >= 0) return count;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    RaiseAfterFailure(errno);
  }

  // What is waiting on the socket, without waiting: the count, 0 at the
  // end of the stream, -1 when nothing is there.
  ssize_t ReceiveWaiting() {
    for (;;) {
      const ssize_t count = ::recv(descriptor, receiveChunk.get(), kReceiveChunk, MSG_DONTWAIT);
      if (count >= 0) return count;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      RaiseAfterFailure(errno);
    }
  }

  // Call with the write lock held: one gathered send of all pieces, waiting
  // as long as the peer needs to take them.
  void SendAll(std::span<const std::string_view> pieces) {
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    for (const std::string_view piece : pieces)
      if (!piece.empty()) vectors.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    std::size_t next = 0;
    while (next < vectors.size()) {
      msghdr message{};
      message.msg_iov = vectors.data() + next;
      message.msg_iovlen = std::min<std::size_t>(vectors.size() - next, IOV_MAX);
      ssize_t sent = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) RaiseAfterFailure(errno);
        pollfd writable{descriptor, POLLOUT, 0};
        if (::poll(&writable, 1, -1) < 0 && errno != EINTR) RaiseAfterFailure(errno);
        continue;
      }
      while (sent > 0) {
        iovec& vector = vectors[next];
        if (static_cast<std::size_t>(sent) >= vector.iov_len) {
          sent -= static_cast<ssize_t>(vector.iov_len);
          ++next;
        } else {
          vector.iov_base = static_cast<char*>(vector.iov_base) + sent;
          vector.iov_len -= static_cast<std::size_t>(sent);
          sent = 0;
        }
      }
    }
  }

  // Call with tlsMutex held: the cipher text the session produced so far.
  std::string TakeTlsOutput() {
    std::string output;
    while (const std::size_t pending = BIO_ctrl_pending(tlsOut)) {
      const std::size_t start = output.size();
      output.resize(start + pending);
      const int taken = BIO_read(tlsOut, output.data() + start, static_cast<int>(pending));
      output.resize(start + static_cast<std::size_t>(std::max(taken, 0)));
      if (taken <= 0) break;
    }
    return output;
  }

  // Sends what the session has produced (handshake records, alerts, answers
  // to the peer's session messages).
  void FlushTlsOutput() {
    std::lock_guard<std::recursive_mutex> writes(writeLock);
    std::string output;
    {
      std::lock_guard<std::mutex> session(tlsMutex);
      output = TakeTlsOutput();
    }
    if (closed) RaiseNotConnected();
    const std::string_view piece(output);
    SendAll(std::span<const std::string_view>(&piece, 1));
  }

  // Decrypts what the session holds into the input buffer; true when plain
  // text came out.
  bool DecryptWaiting() {
    bool produced = false, peerEnded = false, outputWaiting;
    {
      std::lock_guard<std::mutex> session(tlsMutex);
      char plain[16384];
      for (;;) {
        ERR_clear_error();
        const int count = SSL_read(tls, plain, sizeof plain);
        if (count > 0) {
          input.append(plain, static_cast<std::size_t>(count));
          produced = true;
          continue;
        }
        const int error = SSL_get_error(tls, count);
        if (error == SSL_ERROR_WANT_READ) break;
        if (error == SSL_ERROR_ZERO_RETURN) {
          peerEnded = true;
          break;
        }
        broken = true;
        throw ETlsError(TakeTlsErrorText());
      }
      outputWaiting = BIO_ctrl_pending(tlsOut) > 0;
    }
    if (outputWaiting) FlushTlsOutput();
    if (peerEnded) {
      if (!produced) RaisePeerClosed();
      peerClosed = true;  // the plain text before the close-notify is read first
      broken = true;
    }
    return produced;
  }

  // Waits for one arrival of bytes and receives it: plain text into the
  // input buffer, or under TLS cipher text into the session. False when the
  // read time-out passes without one.
  bool ReceiveArrival(TSteadyClock::time_point deadline, bool limited) {
    for (;;) {
      // After an arrival that filled the chunk more is most likely there:
      // take it without waiting. Otherwise the peer has most likely sent
      // all it had (a request, an answer), and the receive waits.
      ssize_t count = moreLikelyWaiting ? ReceiveWaiting() : -1;
      if (count < 0) {
        moreLikelyWaiting = false;
        int waitMs = 0;
        if (limited) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TSteadyClock::now()).count();
          if (left <= 0) return false;
          waitMs = static_cast<int>(left);
        }
        count = ReceiveBlocking(waitMs);
        if (count < 0) continue;
      }
      moreLikelyWaiting = static_cast<std::size_t>(count) == kReceiveChunk;
      if (count == 0) RaisePeerClosed();
      if (closed) RaiseNotConnected();
      if (!tls) {
        input.append(receiveChunk.get(), static_cast<std::size_t>(count));
        return true;
      }
      std::lock_guard<std::mutex> session(tlsMutex);
      BIO_write(tlsIn, receiveChunk.get(), static_cast<int>(count));
      return true;
    }
  }

  // Marks the reading thread as inside the socket object, so that Close
  // from another thread wakes it instead of releasing the descriptor under
  // it.
  class TReadScope {
   public:
    explicit TReadScope(TState& state) : fState(state) {
      std::lock_guard<std::mutex> guard(fState.stateMutex);
      if (fState.closed) RaiseNotConnected();
      fState.reading = true;
    }
    ~TReadScope() {
      std::lock_guard<std::mutex> guard(fState.stateMutex);
      fState.reading = false;
      fState.ReleaseDescriptorWhenIdle();
    }
    TReadScope(const TReadScope&) = delete;
    TReadScope& operator=(const TReadScope&) = delete;

   private:
    TState& fState;
  };

  // Adds at least one byte to the input buffer; false when a wait passes
  // the read time-out first.
  bool FillInput() {
    TReadScope scope(*this);
    if (peerClosed) RaisePeerClosed();
    const int timeoutMs = readTimeoutMs;
    const auto deadline = TSteadyClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
      if (tls && DecryptWaiting()) return true;
      if (!ReceiveArrival(deadline, timeoutMs > 0)) return false;
      if (!tls) return true;
    }
  }

  void SetSocketOption(int level, int name, int value) {
    std::lock_guard<std::mutex> guard(stateMutex);
    if (descriptorReleased) RaiseNotConnected();
    if (::setsockopt(descriptor, level, name, &value, sizeof value) != 0) RaiseSocketError(errno);
  }
};

TTcpConnection::TTcpConnection(tcp::socket socket) : fState(std::make_unique<TState>()) {
  TState& state = *fState;
  if (!socket.is_open()) RaiseNotConnected();
  boost::system::error_code error;
  const tcp::endpoint local = socket.local_endpoint(error);
  if (error) RaiseSocketError(error.value(), error.message());
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) RaiseSocketError(error.value(), error.message());
  state.localAddress = local.address().to_string();
  state.localPort = local.port();
  state.peerAddress = peer.address().to_string();
  state.peerPort = peer.port();
  // Taken off the socket's context, so no reactor (and none of its
  // descriptors) stays with the connection. The descriptor blocks from
  // here on: a read that may wait blocks in the receive with the socket's
  // receive time-out; every other receive and every send says
  // MSG_DONTWAIT. Nothing changes its mode again while another thread uses
  // it.
  const int descriptor = socket.release(error);
  if (error) RaiseSocketError(error.value(), error.message());
  state.descriptor = descriptor;
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) RaiseSocketError(errno);
}

std::unique_ptr<TTcpConnection> TTcpConnection::Connect(const std::string& host, uint16_t port, int timeoutMs) {
  asio::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code error;
  const auto endpoints = resolver.resolve(host, std::to_string(port), error);
  if (error) RaiseSocketError(error.value(), error.message());
  tcp::socket socket(context);
  bool done = false;
  asio::async_connect(socket, endpoints, [&](const boost::system::error_code& result, const tcp::endpoint&) {
    done = true;
    error = result;
  });
  if (timeoutMs > 0)
    context.run_for(std::chrono::milliseconds(timeoutMs));
  else
    context.run();
  if (!done) {
    boost::system::error_code ignored;
    socket.close(ignored);
    context.restart();
    context.run();
    throw EReadTimeout("Connect timed out.");
  }
  if (error) RaiseSocketError(error.value(), error.message());
  return std::make_unique<TTcpConnection>(std::move(socket));
}

TTcpConnection::~TTcpConnection() { Close(false); }

void TTcpConnection::SetReadTimeout(int milliseconds) noexcept { fState->readTimeoutMs = milliseconds; }

int TTcpConnection::ReadTimeout() const noexcept { return fState->readTimeoutMs; }

void TTcpConnection::StartTls(boost::asio::ssl::context& context, TTlsRole role) {
  StartTls(context, role, TSteadyClock::time_point::max());
}

void TTcpConnection::StartTls(boost::asio::ssl::context& context, TTlsRole role, TSteadyClock::time_point deadline,
                              std::string_view serverName) {
  TState& state = *fState;
  if (state.closed) RaiseNotConnected();
  if (state.tls) throw ETlsError("TLS is already on");
  SSL* session = SSL_new(context.native_handle());
  if (!session) throw ETlsError(TakeTlsErrorText());
  if (!serverName.empty() && !NameServer(session, std::string(serverName))) {
    SSL_free(session);
    throw ETlsError(TakeTlsErrorText());
  }
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    SSL_free(session);
    throw ETlsError(TakeTlsErrorText());
  }
  SSL_set_bio(session, in, out);
  // A renegotiation would make a write wait for the peer's records, which
  // only the reading thread receives.
  SSL_set_options(session, SSL_OP_NO_RENEGOTIATION);
  if (role == TTlsRole::tlsServer)
    SSL_set_accept_state(session);
  else
    SSL_set_connect_state(session);
  {
    std::lock_guard<std::mutex> guard(state.tlsMutex);
    state.tls = session;
    state.tlsIn = in;
    state.tlsOut = out;
    const std::string early = state.TakeAll();
    if (!early.empty()) BIO_write(in, early.data(), static_cast<int>(early.size()));
  }
  const int timeoutMs = state.readTimeoutMs;
  for (;;) {
    int result, error;
    {
      std::lock_guard<std::mutex> guard(state.tlsMutex);
      ERR_clear_error();
      result = SSL_do_handshake(session);
      error = SSL_get_error(session, result);
    }
    if (result == 1 || error == SSL_ERROR_WANT_READ) {
      state.FlushTlsOutput();
    } else {
      std::string text = TakeTlsErrorText();
      try {
        state.FlushTlsOutput();  // the alert that tells the peer why
      } catch (const ETransportError&) {
      }
      state.broken = true;
      throw ETlsError("TLS negotiation failed: " + text);
    }
    if (result == 1) break;
    TState::TReadScope scope(state);
    const bool endless = timeoutMs <= 0 && deadline == TSteadyClock::time_point::max();
    auto waitUntil = deadline;
    if (timeoutMs > 0) waitUntil = std::min(deadline, TSteadyClock::now() + std::chrono::milliseconds(timeoutMs));
    if (!state.ReceiveArrival(waitUntil, !endless)) RaiseReadTimeout();
  }
}

bool TTcpConnection::IsTls() const noexcept { return fState->tls != nullptr; }

int TTcpConnection::NativeDescriptor() const noexcept { return fState->descriptor; }

void TTcpConnection::SetNoDelay(bool on) { fState->SetSocketOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

void TTcpConnection::SetKeepAlive(int idleMs, int intervalMs) {
  TState& state = *fState;
  if (idleMs <= 0) {
    state.SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, 0);
    return;
  }
  // The system counts in whole seconds.
  state.SetSocketOption(IPPROTO_TCP, TCP_KEEPIDLE, std::max(1, (idleMs + 999) / 1000));
  state.SetSocketOption(IPPROTO_TCP, TCP_KEEPINTVL, std::max(1, (std::max(intervalMs, 0) + 999) / 1000));
  state.SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, 1);
}

bool TTcpConnection::Connected() const noexcept { return !fState->closed && !fState->broken; }

void TTcpConnection::ReadBytes(void* buffer, std::size_t count) {
  TState& state = *fState;
  if (state.closed) RaiseNotConnected();
  while (state.Buffered() < count) {
    if (!state.FillInput()) {
      state.TakeAll();
      RaiseReadTimeout();
    }
  }
  if (count > 0) std::memcpy(buffer, state.input.data() + state.inputStart, count);
  state.Consume(count);
}

std::string TTcpConnection::ReadString(std::size_t count) {
  std::string bytes(count, '\0');
  ReadBytes(bytes.data(), count);
  return bytes;
}

int32_t TTcpConnection::ReadInt32() {
  unsigned char bytes[4];
  ReadBytes(bytes, sizeof bytes);
  const uint32_t value = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  return static_cast<int32_t>(value);
}

std::string TTcpConnection::ReadAvailable() {
  TState& state = *fState;
  if (state.closed) RaiseNotConnected();
  if (state.Buffered() == 0 && !state.FillInput()) return {};
  return state.TakeAll();
}

std::string TTcpConnection::ReadLine(std::size_t maxLength) {
  TState& state = *fState;
  if (state.closed) RaiseNotConnected();
  // A line of maxLength bytes may still be followed by CR and LF.
  const std::size_t window = maxLength > SIZE_MAX - 2 ? SIZE_MAX : maxLength + 2;
  std::size_t searched = 0;
  for (;;) {
    const std::string_view buffered = state.BufferedView();
    const std::string_view candidate = buffered.substr(0, window);
    const std::size_t end = candidate.find('\n', searched);
    if (end != std::string_view::npos) {
      std::string_view line = candidate.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > maxLength) break;
      std::string text(line);
      state.Consume(end + 1);
      return text;
    }
    if (candidate.size() >= window) break;
    searched = candidate.size();
    if (!state.FillInput()) RaiseReadTimeout();
  }
  throw ELineTooLong("Line longer than " + std::to_string(maxLength) + " bytes");
}

std::string TTcpConnection::TakeBuffered() { return fState->TakeAll(); }

void TTcpConnection::Unread(std::string_view bytes) {
  if (bytes.empty()) return;
  TState& state = *fState;
  std::string input;
  input.reserve(bytes.size() + state.Buffered());
  input.append(bytes).append(state.BufferedView());
  state.input = std::move(input);
  state.inputStart = 0;
}

bool TTcpConnection::InputBufferEmpty() const noexcept { return fState->Buffered() == 0; }

void TTcpConnection::Write(std::span<const std::string_view> pieces) {
  TState& state = *fState;
  std::lock_guard<std::recursive_mutex> writes(state.writeLock);
  if (state.closed) RaiseNotConnected();
  if (!state.tls) {
    state.SendAll(pieces);
    return;
  }
  std::string output;
  const auto send = [&] {
    const std::string_view piece(output);
    state.SendAll(std::span<const std::string_view>(&piece, 1));
    output.clear();
  };
  for (const std::string_view piece : pieces) {
    for (std::size_t done = 0; done < piece.size();) {
      const std::size_t part = std::min(piece.size() - done, kTlsWriteChunk);
      {
        std::lock_guard<std::mutex> session(state.tlsMutex);
        ERR_clear_error();
        if (SSL_write(state.tls, piece.data() + done, static_cast<int>(part)) <= 0) {
          state.broken = true;
          throw ETlsError(TakeTlsErrorText());
        }
        output += state.TakeTlsOutput();
      }
      done += part;
      if (output.size() >= kTlsWriteChunk) send();
    }
  }
  if (!output.empty()) send();
}

void TTcpConnection::Write(std::string_view bytes) { Write(std::span<const std::string_view>(&bytes, 1)); }

std::unique_lock<std::recursive_mutex> TTcpConnection::LockWrites() {
  return std::unique_lock<std::recursive_mutex>(fState->writeLock);
}

std::string TTcpConnection::PeerAddress() const { return fState->peerAddress; }

uint16_t TTcpConnection::PeerPort() const { return fState->peerPort; }

std::string TTcpConnection::LocalAddress() const { return fState->localAddress; }

uint16_t TTcpConnection::LocalPort() const { return fState->localPort; }

void TTcpConnection::ShutdownSend() noexcept {
  TState& state = *fState;
  std::lock_guard<std::mutex> guard(state.stateMutex);
  if (state.closed || state.descriptor < 0) return;
  state.SendCloseNotify();
  ::shutdown(state.descriptor, SHUT_WR);
}

void TTcpConnection::Close(bool notifyPeer) noexcept {
  TState& state = *fState;
  std::lock_guard<std::mutex> guard(state.stateMutex);
  if (state.closed) return;
  if (notifyPeer) state.SendCloseNotify();
  state.closed = true;
  // Wakes a read waiting in the context and a write waiting in poll on
  // other threads; both then find the connection closed.
  if (state.descriptor >= 0) ::shutdown(state.descriptor, SHUT_RDWR);
  state.ReleaseDescriptorWhenIdle();
}

}  // namespace kz
