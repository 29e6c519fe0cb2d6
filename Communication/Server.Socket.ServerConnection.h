// The connection class of the serving process, through whose ProcessRequest
// every request of either protocol reaches the server; the hand-over of a
// request's payloads to file descriptors; and the defence against clients
// that probe the HTTP side for missing paths.
//
// TKzSocketServerConnection checks, in this order, that the server object is
// there, that a connection without a session sends only a login (201), a
// logout (202) or a keep-alive (220), and that the connection is still valid
// (except for login and logout); then it hands the request to the family of
// its number. On the native protocol every failure is answered in the
// results ("success" false, "error" the structured text of an EBaseError,
// else the message); on HTTP it is raised to the caller as a plain
// exception with the message.
//
// Ownership: a connection holds the server object and, once logged in, its
// session, both counted. The session holds not the connection but a small
// receiver that refers to the connection weakly, so no cycle outlives a
// connection that ends without a logout.
//
// Threads: ProcessRequest runs on a connection thread under the connection's
// request lock. OnServerMessage runs on whatever thread delivers the message
// and writes through the TCP connection's write lock, so a push never lands
// inside a frame. The session, server and login texts are guarded, so
// IsAuthenticated and the getters may be called from any thread.
//
// The members live in Server.Socket.ServerConnection.cpp; the request
// families in Server.Socket.ServerConnection.<group>.cpp (Records,
// Documents, Grantees, Classes, Administration, Messages); TWebAttackHandler
// in Server.Socket.ServerConnection.WebAttack.cpp.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.h"
#include "Common.Clock.h"
#include "Common.FileTransfer.h"
#include "Common.Interfaces.h"
#include "Server.Interfaces.h"
#include "Socket.Server.Connections.h"

namespace kz {

class THTTPRequest;
class THTTPResponse;
class TLargeData;
class TParameters;

// Hands the request's payloads to the descriptors that name them: for each
// descriptor with a large-data index of 0 or more, the payload's file when
// the transport keeps it in one, else a new temporary file with the
// payload's bytes (copied in 1 MiB blocks); either way the payload's stream
// is freed and the request still deletes the file when it goes, so a
// handler whose service keeps the file clears the payload's FileDelete. A
// descriptor without a payload (negative index) gets an empty path: a file
// path never comes from a client. An index not below the request's payload
// count raises before anything changes. Returns `fileTransfer`.
Ref<IFileTransfer> TakeLargeDataOwnership(const Ref<IFileTransfer>& fileTransfer, IRequest& request);

// The payloads of one request that its "files" descriptors took over. When
// the handler ends, whatever the outcome, the files the request owns are
// removed at once rather than whenever the request object goes; a service
// has moved or copied what it keeps by then. Lives on the handler's stack.
class TPayloadFiles final {
 public:
  TPayloadFiles() = default;
  TPayloadFiles(const TPayloadFiles&) = delete;
  TPayloadFiles& operator=(const TPayloadFiles&) = delete;
  ~TPayloadFiles();

  // The "files" list of `params` after TakeLargeDataOwnership, or none.
  Ref<IFileTransfer> TakeOver(TParameters& params, IRequest& request);

 private:
  std::vector<TLargeData*> fPayloads;  // the request's
};

class TKzSocketServerConnection : public TSocketServerConnection, public virtual IOnServerMessage {
 public:
  // `server` (may be null: every request is then refused) is held counted.
  TKzSocketServerConnection(TSocketServerConnections* connections, IkzServer* server);
  // Unsubscribes from the session, unless the last reference went inside a
  // delivery to this connection (the session's lock is held then).
  ~TKzSocketServerConnection() override;

  bool IsAuthenticated() override;
  std::string AuthenticatedUserName() override;
  // The keyed digest of the last successful login's password, never the
  // password itself.
  std::string AuthenticatedPassword() override;
  // Compares digests in constant time; `password` is plain, as Basic
  // credentials carry it.
  bool AuthenticatedPasswordMatches(std::string_view password) override;
  // Counted on the session when there is one.
  void IncBytesSent(int64_t count) override;
  void IncBytesReceived(int64_t count) override;
  void ProcessRequest(IRequest& request, IResponse& response) override;

  // Native connections only: the message's text, unframed, to the client.
  // A broken connection is not the sender's failure: nothing is raised then.
  void OnServerMessage(const Ref<IServerSession>& session, const Ref<IServerMessage>& message) override;

  // The session's open transaction with that id, or a new one of the
  // session; raises when no session is attached.
  Ref<ITransaction> AcquireTransaction(int64_t transactionID);

  Ref<IServerSession> GetSession();
  Ref<IkzServer> GetServer();
  // The session, or error 101 "In order to execute requests you must log
  // in first!" without one.
  Ref<IServerSession> LoggedInSession();

 protected:
  // The login's state change: the session, the login's user name and
  // password (in the form the login keeps), the subscription to the
  // session's messages, and a valid connection.
  void SetLoggedIn(const Ref<IServerSession>& session, std::string userName, std::string password);
  // The session becomes the connection's and gets its messages; the one it
  // replaces (returned) no longer does.
  Ref<IServerSession> AttachSession(const Ref<IServerSession>& session);
  // A successful login's user name and password digest; the connection is
  // valid again.
  void SetAuthenticated(std::string userName, std::string password);
  // The logout's: unsubscribed, session, server and login texts cleared,
  // the connection no longer valid; it refuses everything from now on.
  void SetLoggedOut();

  // The request families. Each reads its parameters, calls the session,
  // writes its results and payloads and raises on failure; a number of its
  // range that it does not handle does nothing.
  virtual void ProcessRecordRequests(IRequest& request, IResponse& response);
  // The record family's free queries, 131 to 138 (in
  // Server.Socket.ServerConnection.Queries.cpp); other numbers do nothing.
  void ProcessQueryRequests(IRequest& request, IResponse& response);
  virtual void ProcessDocumentRequests(IRequest& request, IResponse& response);
  virtual void ProcessGranteeRequests(IRequest& request, IResponse& response);
  virtual void ProcessDataClassRequests(IRequest& request, IResponse& response);
  virtual void ProcessSchemaRequests(IRequest& request, IResponse& response);
  virtual void ProcessSecuredObjectRequests(IRequest& request, IResponse& response);
  virtual void ProcessStorageRequests(IRequest& request, IResponse& response);
  virtual void ProcessSearchRequests(IRequest& request, IResponse& response);
  virtual void ProcessSystemGeneratorRequests(IRequest& request, IResponse& response);
  virtual void ProcessTransactionRequests(IRequest& request, IResponse& response);
  virtual void ProcessStatisticRequests(IRequest& request, IResponse& response);
  // 10000 (/message): posts a server message through the session.
  virtual void ProcessMessageRequests(IRequest& request, IResponse& response);
  virtual void ProcessAppRequests(IRequest& request, IResponse& response);
  virtual void ProcessSystemRequests(IRequest& request, IResponse& response);
  virtual void ProcessWebRequests(IRequest& request, IResponse& response);
  virtual void ProcessSettingsRequests(IRequest& request, IResponse& response);
  // 14001 (/scheduler/check): cuts the scheduler's wait short.
  virtual void ProcessSchedulerRequests(IRequest& request, IResponse& response);

 private:
  class TReceiver;

  // Step 8: the family of the number's range.
  void Dispatch(int32_t number, IRequest& request, IResponse& response);
  // The grantee family's session requests.
  void Login(IRequest& request, IResponse& response);
  void Logout();
  // A record set as the next payload of the answer, in the connection's
  // format; encoded on the native protocol.
  void AddRecordSet(IResponse& response, const Ref<IData>& data);
  // A password as the grantee service takes it (CryptPassword form).
  std::string ClientPassword(const Variant& value);

  std::mutex fStateLock;  // guards the four members below
  Ref<IkzServer> fServer;
  Ref<IServerSession> fSession;
  std::string fAuthenticatedUserName;
  std::string fAuthenticatedPassword;
  // What the session holds in place of the connection; made once.
  Ref<IInterface> fReceiver;
};

// The defence against URL probing: one count per remote address of the
// not-found answers it got within the window. Class-wide state only (one
// table per process). Threads: every call may come from any connection
// thread; the table is guarded by one lock, and the sleeps happen outside it.
class TWebAttackHandler final {
 public:
  TWebAttackHandler() = delete;

  // The window (ms): an entry older than this goes at the next purge, and
  // purges are at least this far apart.
  static constexpr int32_t kLockExpiry = 300000;
  // From this count on an address is answered with garbage.
  static constexpr int32_t kLockThreshold = 5;

  // Counts one not-found answer for the address; the count including it.
  static uint64_t Register(const std::string& ip);
  // Counts, logs (credentials masked, control characters escaped) and
  // answers: a delayed 404, or from the threshold on delayed garbage.
  static void SmartProcess404(IkzServer* server, THTTPRequest& request, THTTPResponse& response,
                              const std::string& userName, bool send404Page);
  // Sleeps 500, 1000 or 1500 ms, then 404 with "no-cache" and "utf-8";
  // with `send404Page` the body is the file Web404, or "404.html".
  static void WaitAndSend404(IkzServer* server, THTTPRequest& request, THTTPResponse& response, bool send404Page);
  // Sleeps 1 to 10 s, then 2 to 15 random identifiers around one word of a
  // credential-like list as the body; the status stays as it is.
  static void WaitAndSendGarbage(THTTPRequest& request, THTTPResponse& response);

  // Replaces the time source and starts over with an empty table, the last
  // purge now. The system clock at first.
  static void SetClock(TClock clock);
  // At most this many addresses (100000 at first): a new one beyond it
  // pushes out the one whose last not-found answer is the oldest.
  static void SetMaxAddresses(std::size_t count);
  // At most this many answers sleep at once (64 at first); the ones beyond
  // answer at once, so the defence never ties up every connection thread.
  static void SetMaxSleepers(int32_t count);
  static std::size_t AddressCount();
};

}  // namespace kz
