// One TCP connection, plain or inside TLS, as every transport reads and
// writes it: the native frames, the handshake, HTTP and the node links.
//
// The connection keeps its own input buffer and its own io_context; every
// wait for bytes lasts at most the read time-out (the reads run the context
// for that long), so a peer that keeps sending never times a long read out.
// Threads: one thread reads at a time (the connection's own thread); writes
// may come from any thread and are serialised by the connection's write
// lock, also against a read in progress on the reading thread (under TLS the
// session is only ever used under a lock of its own, never while waiting),
// so a server message pushed from another thread never lands inside a
// frame. Close may be called from any thread and makes a waiting read and a
// blocked write fail at once.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "Common.System.h"

namespace kz {

// Failures of the transport itself. The callers tell them apart by class
// (the socket server's and the client's tables of exceptions).
class ETransportError : public Exception {
 public:
  using Exception::Exception;
};
// Fewer bytes than asked arrived within the read time-out.
class EReadTimeout : public ETransportError {
 public:
  using ETransportError::ETransportError;
};
// The peer closed its side of the connection (end of stream, or a TLS
// close-notify).
class EConnClosedGracefully : public ETransportError {
 public:
  using ETransportError::ETransportError;
};
// A read or write on a connection that was never connected or was closed
// by this side (also when bytes are still buffered).
class ENotConnected : public ETransportError {
 public:
  using ETransportError::ETransportError;
};
// The system failed a socket call; ErrorCode is its errno (104 ECONNRESET,
// 103 ECONNABORTED, 111 ECONNREFUSED, ...).
class ESocketError : public ETransportError {
 public:
  ESocketError(std::string message, int errorCode) : ETransportError(std::move(message)), fErrorCode(errorCode) {}
  int ErrorCode() const noexcept { return fErrorCode; }

 private:
  int fErrorCode;
};

// The TLS negotiation or a TLS record failed (a bad certificate, a peer that
// does not speak TLS, a corrupt record); the message is OpenSSL's.
class ETlsError : public ETransportError {
 public:
  using ETransportError::ETransportError;
};
// ReadLine found no line end within its length limit.
class ELineTooLong : public ETransportError {
 public:
  using ETransportError::ETransportError;
};

enum class TTlsRole : uint8_t { tlsServer, tlsClient };

class TTcpConnection {
 public:
  // Takes over a connected socket (accepted, or connected elsewhere); it is
  // moved onto the connection's own io_context.
  explicit TTcpConnection(boost::asio::ip::tcp::socket socket);
  // Connects to host:port within the time-out; ESocketError (refused,
  // unreachable, ...) or EReadTimeout.
  static std::unique_ptr<TTcpConnection> Connect(const std::string& host, uint16_t port, int timeoutMs);
  ~TTcpConnection();
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  // Milliseconds each wait for an arrival lasts at most; 0 or less (the
  // start value) waits without limit. Takes effect at the next wait.
  void SetReadTimeout(int milliseconds) noexcept;
  int ReadTimeout() const noexcept;

  // Negotiates TLS on the connection (before anything else is read or
  // written through it, and before other threads use it); each wait lasts at
  // most the read time-out; ETlsError when the negotiation fails. Bytes
  // already buffered (read while choosing the protocol) are taken as the
  // start of the peer's TLS data. From then on every read and write goes
  // through TLS. The context must outlive the connection.
  void StartTls(boost::asio::ssl::context& context, TTlsRole role);
  // The same, ended with EReadTimeout at `deadline` however slowly the
  // peer's records trickle in. A client may name the server it expects:
  // the name goes out as SNI (unless it is an address literal) and the
  // server's certificate must name it (as a DNS name or an IP address) for
  // the context's peer verification to pass.
  void StartTls(boost::asio::ssl::context& context, TTlsRole role, std::chrono::steady_clock::time_point deadline,
                std::string_view serverName = {});
  bool IsTls() const noexcept;
  // The socket's descriptor, for the system's sendfile; a caller writes
  // through it only while holding LockWrites on a connection without TLS.
  int NativeDescriptor() const noexcept;

  // Socket options of accepted and client connections. Keep-alive counts in
  // whole seconds (rounded up); an idle time of 0 or less switches it off.
  void SetNoDelay(bool on);
  void SetKeepAlive(int idleMs, int intervalMs);

  // False once this side closed it or a read or write found it broken.
  bool Connected() const noexcept;

  // Exactly `count` bytes, the buffered ones first; EReadTimeout when a
  // wait for more passes the read time-out (the bytes read so far stay
  // consumed: the connection is out of step and must be closed);
  // EConnClosedGracefully when the peer closes before all arrived.
  void ReadBytes(void* buffer, std::size_t count);
  std::string ReadString(std::size_t count);
  // A 4-byte signed integer in network byte order.
  int32_t ReadInt32();
  // What is buffered, at once when there is something; otherwise what one
  // arrival brings within the read time-out, or "" when nothing came.
  // EConnClosedGracefully when the peer has closed.
  std::string ReadAvailable();
  // A line up to LF, without its CR LF or LF; ELineTooLong when more than
  // maxLength bytes (its CR not counted) come before the LF; nothing is
  // consumed then.
  std::string ReadLine(std::size_t maxLength);
  // Hands the buffered, not yet read bytes to the caller (an HTTP parser
  // that takes over the connection).
  std::string TakeBuffered();
  // Puts bytes back in front of the buffered ones, to be read next (a
  // parser that read past the end of its message). Reading thread only.
  void Unread(std::string_view bytes);
  bool InputBufferEmpty() const noexcept;

  // One gathered write of all the pieces, under the write lock. Waits as
  // long as the peer takes to accept the bytes (Close on another thread
  // ends the wait with ENotConnected); ESocketError when the peer reset.
  void Write(std::span<const std::string_view> pieces);
  void Write(std::string_view bytes);
  // Holds the write lock for a sequence of writes that must stay together
  // (a frame written block by block); writes of this thread inside it nest.
  std::unique_lock<std::recursive_mutex> LockWrites();

  // Taken when the connection is made, so they stay readable after Close;
  // any thread.
  std::string PeerAddress() const;
  uint16_t PeerPort() const;
  std::string LocalAddress() const;
  uint16_t LocalPort() const;

  // Closes the connection; with notifyPeer a TLS peer is told first (the
  // close-notify, sent when no write is in progress), without it the socket
  // is only closed. Idempotent. A read or write waiting on another thread
  // fails with ENotConnected; the descriptor itself is released once no
  // other thread is inside a read or write, at the latest with the object.
  void Close(bool notifyPeer = true) noexcept;
  // Ends this side's sending (a TLS peer gets the close-notify first) while
  // reads go on: an answer that ends the connection, followed by reading
  // what the peer still sends, so that the final close finds nothing
  // unread (which would reset the connection, and the peer could lose the
  // answer).
  void ShutdownSend() noexcept;

 private:
  struct TState;
  std::unique_ptr<TState> fState;
};

}  // namespace kz
