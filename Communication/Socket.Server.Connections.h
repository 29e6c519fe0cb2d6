// Server connections: the server's record of one client, which outlives
// its TCP connections (a native client resumes it with crReconnect, an HTTP
// client with its cookie), and the socket server's list of them.
//
// Ownership: server connections are counted. The list holds one reference,
// every TCP context attached to a connection another, and every request in
// flight a third, so leaving the list (a sweep, a disconnect) never frees a
// connection that a thread still uses. A connection refers to its list
// without a count: the socket server frees the list only after every
// connection thread has ended.
//
// Threads: every call of both classes may come from any connection thread.
// The list guards itself with its re-entrant reader/writer lock; a
// connection guards its texts with a lock of its own, and its validity and
// last-request time are atomic. The request lock (SyncLock) serialises the
// requests of all TCP contexts attached to one connection and the native
// handshake; it is exclusive and not re-entrant. The list's lock is never
// held while waiting for a request lock: lookups release it before the
// caller takes SyncLock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.h"
#include "Common.Clock.h"
#include "Common.DateUtils.h"
#include "Common.Types.h"
#include "Socket.Connection.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.Request.Interfaces.h"

namespace kz {

class TSocketServerConnection;
class TSocketServerConnections;

// A server connection id: the absolute value of a random signed 64-bit
// number from the CSPRNG, never 0. Raises kz::Exception when the CSPRNG
// fails.
int64_t NewServerConnectionID();
// 128 random bits from the CSPRNG as 32 upper-case hexadecimal digits.
std::string NewConnectionSecret();

// One accepted TCP connection of the socket server with the server
// connection attached to it (none while the protocol is not yet known).
// The context owns the TCP connection; it lives on the connection's thread
// and is referred to by its server connection without a count.
class TSocketContext final {
 public:
  explicit TSocketContext(std::unique_ptr<TTcpConnection> connection) : fConnection(std::move(connection)) {}
  TSocketContext(const TSocketContext&) = delete;
  TSocketContext& operator=(const TSocketContext&) = delete;
  // Detaches the server connection (its back pointer is cleared).
  ~TSocketContext();

  TTcpConnection& Connection() const noexcept { return *fConnection; }
  // Any thread.
  Ref<TSocketServerConnection> GetServerConnection() const;
  // Attaches `connection` (nothing detaches); the one attached before is
  // given up.
  void Attach(Ref<TSocketServerConnection> connection);
  // Exchanges the attached connection with nothing and clears its back
  // pointer when it still names this context.
  Ref<TSocketServerConnection> Detach();

 private:
  std::unique_ptr<TTcpConnection> fConnection;
  mutable std::mutex fLock;  // guards fServerConnection
  Ref<TSocketServerConnection> fServerConnection;
};

// The base of the request dispatch's connection class. The texts are read
// and written under the connection's own lock (getters return copies).
class TSocketServerConnection : public TInterfacedObject {
 public:
  // Called only through the list's factory (TSocketServerConnections::Add).
  explicit TSocketServerConnection(TSocketServerConnections* connections);
  ~TSocketServerConnection() override;

  virtual std::string GetComputer() const;
  virtual TDateTime GetLastRequestAt() const noexcept { return fLastRequestAt.load(); }
  virtual int64_t GetClientConnectionID() const noexcept { return fClientConnectionID.load(); }
  virtual int64_t GetServerConnectionID() const noexcept { return fServerConnectionID; }
  // A session is attached (the request dispatch's answer).
  virtual bool IsAuthenticated() = 0;
  virtual std::string AuthenticatedUserName() = 0;
  // The login's password in its encrypted text form.
  virtual std::string AuthenticatedPassword() = 0;
  // Whether `password`, as a client sent it, is the login's. This form
  // compares its CryptPassword with AuthenticatedPassword in constant time;
  // a class that keeps a digest of the password answers from that.
  virtual bool AuthenticatedPasswordMatches(std::string_view password);
  virtual void IncBytesSent(int64_t) {}
  virtual void IncBytesReceived(int64_t) {}
  // Stamps the last-request time with the current UTC time; the request
  // dispatch then serves the request. Called with the request lock held.
  virtual void ProcessRequest(IRequest& request, IResponse& response);

  // While the flag holds: valid until (idle time-out × 60 − 5) seconds
  // after the last request, strictly; a lapse clears the flag, which then
  // stays clear until SetValid, whatever refreshes the time.
  bool IsValid();
  // Valid again, the last-request time now.
  void SetValid();
  void SetNotValid() noexcept { fIsValid = false; }

  void SyncLock();
  void SyncUnLock();
  bool SyncLocked() const noexcept { return fSyncLocked; }

  bool GetIsHTTP() const noexcept { return fIsHTTP; }
  // Also picks the payload format: JSON for HTTP, binary for native.
  void SetIsHTTP(bool isHTTP) noexcept;
  TDataSerializationFormat GetDataSerializationFormat() const noexcept { return fDataSerializationFormat; }

  void SetComputer(std::string computer);
  std::string GetIPAddress() const;
  void SetIPAddress(std::string address);
  std::string GetMACAddress() const;
  void SetMACAddress(std::string address);
  std::string GetApplicationType() const;
  void SetApplicationType(std::string type);
  std::string GetOS() const;
  void SetOS(std::string os);
  void SetClientConnectionID(int64_t id) noexcept { fClientConnectionID = id; }
  void SetLastRequestAt(TDateTime time) noexcept { fLastRequestAt = time; }
  // No operation sets it; it reads 0.
  TDateTime GetLoggedAt() const noexcept { return fLoggedAt; }
  // What a crReconnect must present; fixed for the connection's life.
  const std::string& GetConnectionSecret() const noexcept { return fConnectionSecret; }
  // True when `secret` is this connection's (compared in constant time,
  // ignoring ASCII case).
  bool SecretMatches(std::string_view secret) const;

  // The native TCP context attached last; not counted (the context holds
  // the connection, and detaching clears this). Null for HTTP clients.
  TSocketContext* GetScktContext() const;
  void SetScktContext(TSocketContext* context);
  // Clears the back pointer only when it still names `context`.
  void ClearScktContext(const TSocketContext* context);
  // Writes the bytes to the attached native TCP connection in one write
  // under its write lock, so they never land inside a frame; false when no
  // context is attached. Any thread: the context cannot be detached while
  // the write runs (a detach waits for it). Raises what the write raises.
  bool WriteToScktContext(std::string_view bytes);

  TSocketServerConnections* GetConnections() const noexcept { return fConnections; }
  // An empty record the transport does not fill.
  TConnectionInfo& GetConnectionInfo() noexcept { return fConnectionInfo; }

 private:
  // The texts, under fFieldsLock.
  std::string ReadField(const std::string& field) const;
  void WriteField(std::string& field, std::string value);

  std::mutex fSync;  // the request lock
  std::atomic<bool> fSyncLocked{false};
  TSocketServerConnections* const fConnections;  // not counted, see the header comment
  std::atomic<TDateTime> fLastRequestAt;
  std::atomic<bool> fIsHTTP{false};
  std::atomic<bool> fIsValid{true};
  TDateTime fLoggedAt = 0;
  const int64_t fServerConnectionID;
  std::atomic<int64_t> fClientConnectionID{0};
  const std::string fConnectionSecret;
  std::atomic<TDataSerializationFormat> fDataSerializationFormat{TDataSerializationFormat::dsfBinary};
  TConnectionInfo fConnectionInfo;

  // Held by WriteToScktContext and by every change of fScktContext, taken
  // before fFieldsLock.
  std::mutex fScktContextUse;
  mutable std::mutex fFieldsLock;  // guards the texts and fScktContext
  std::string fApplicationType;
  std::string fOS;
  std::string fComputer;
  std::string fMACAddress;
  std::string fIPAddress;
  TSocketContext* fScktContext = nullptr;
};

// Holds a connection's request lock for a scope.
class TRequestLockScope {
 public:
  explicit TRequestLockScope(TSocketServerConnection& connection) : fConnection(connection) { fConnection.SyncLock(); }
  ~TRequestLockScope() { fConnection.SyncUnLock(); }
  TRequestLockScope(const TRequestLockScope&) = delete;
  TRequestLockScope& operator=(const TRequestLockScope&) = delete;

 private:
  TSocketServerConnection& fConnection;
};

class TSocketServerConnections final {
 public:
  // Makes the connection class's objects (the socket server's connection
  // class).
  using TFactory = std::function<Ref<TSocketServerConnection>(TSocketServerConnections*)>;
  explicit TSocketServerConnections(TFactory factory);
  TSocketServerConnections(const TSocketServerConnections&) = delete;
  TSocketServerConnections& operator=(const TSocketServerConnections&) = delete;
  ~TSocketServerConnections();

  // Under the write lock: drops every connection that is not valid (from
  // the last to the first; a failure while dropping one is ignored), then
  // appends a new one of the connection class with that application type.
  Ref<TSocketServerConnection> Add(std::string applicationType);
  // The first valid connection with that id, its last-request time now (a
  // lookup counts as activity); empty when none.
  Ref<TSocketServerConnection> GetByServerConnectionID(int64_t id);
  // The connection a native crReconnect resumes: the first valid one whose
  // server id, client id and secret all match. Only a match refreshes the
  // last-request time, so guessing never keeps a connection alive.
  Ref<TSocketServerConnection> FindForReconnect(int64_t serverConnectionID, int64_t clientConnectionID,
                                                std::string_view secret);
  // The connection an HTTP session cookie names: the first valid one with
  // that id whose secret matches. Only a match refreshes the last-request
  // time.
  Ref<TSocketServerConnection> FindBySecret(int64_t serverConnectionID, std::string_view secret);
  // Drops the list's reference; false when it was not listed.
  bool Remove(const TSocketServerConnection* connection);
  // Marks every listed connection not valid.
  void SetAllNotValid();
  void Clear();
  int32_t Count() const;
  // The listed connections in order, each counted.
  std::vector<Ref<TSocketServerConnection>> ToArray() const;

  // The computer names of the listed connections other than `connection`,
  // in list order, joined with ", "; a name already contained in the text
  // gathered so far is skipped. With a user filter only authenticated
  // connections of that user (compared ignoring ASCII case) are named.
  std::string OtherComputerNames(const TSocketServerConnection* connection, std::string_view userFilter = {}) const;

  // The list's reader/writer lock held across several calls (true: read).
  void Lock(bool read) { read ? fLock.BeginRead() : fLock.BeginWrite(); }
  void Unlock(bool read) { read ? fLock.EndRead() : fLock.EndWrite(); }

  // Minutes without a request after which a connection is no longer valid
  // (the socket server's idle time-out); 15 at first.
  int64_t GetIdleConnectionTimeout() const noexcept { return fIdleConnectionTimeout; }
  void SetIdleConnectionTimeout(int64_t minutes) noexcept { fIdleConnectionTimeout = minutes; }
  // The clock whose UTC time judges validity; the system's at first, and
  // empty entries are filled from it. Set before any connection thread runs.
  void SetClock(TClock clock);
  TDateTime Now() const { return fClock.UtcNow(); }

 private:
  // The first valid connection with that id when `proof` holds for it, its
  // last-request time now; empty otherwise.
  Ref<TSocketServerConnection> FindProven(int64_t serverConnectionID,
                                          const std::function<bool(TSocketServerConnection&)>& proof);

  const TFactory fFactory;
  TClock fClock;
  std::atomic<int64_t> fIdleConnectionTimeout{15};
  mutable TRecursiveLightweightMREW fLock;
  std::vector<Ref<TSocketServerConnection>> fItems;  // guarded by fLock
};

}  // namespace kz
