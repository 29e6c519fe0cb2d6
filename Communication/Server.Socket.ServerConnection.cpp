/*
 * Takes a client's request from the login checks to the handler of its number range, and ties the
 * connection to its session. ProcessRequest checks the state and turns failures into answers,
 * Dispatch picks the handler, and handlers get their session and transaction from LoggedInSession
 * and AcquireTransaction. Server messages go the other way, from the session through a weakly
 * linked receiver to the client. Session, server, receiver and credentials share fStateLock, held
 * only to copy or swap them; calls into the session follow after its release. Payloads of a file
 * transfer become files on disk, which TPayloadFiles removes.
 */
#include "Server.Socket.ServerConnection.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.ServerMessage.h"
#include "Common.Streams.h"
#include "Server.Socket.ServerConnection.Parameters.h"
#include "Socket.Connection.h"
#include "Socket.Request.h"
#include "Socket.Request.Interfaces.h"

namespace kz {

namespace {

constexpr const char* kClassName = "TKzSocketServerConnection";
constexpr int64_t kCopyBlock = 1048576;

// Set while a receiver hands a message to its connection: a connection
// whose last reference goes then must not take the session's lock again.
thread_local bool tDelivering = false;

// The requests a connection without a session may send.
bool ServedWithoutLogin(int32_t request) noexcept {
  return request == TRequests::Grantee::Login || request == TRequests::Grantee::Logout ||
         request == TRequests::Grantee::KeepAlive;
}

[[noreturn]] void Refuse(int32_t code, std::string text) {
  throw EServerError(kClassName, "ProcessRequest", code, TErrorSeverity::esCritical, std::move(text));
}

}  // namespace

// What the session holds for the connection: a weak link, so the session
// never keeps an ended connection alive.
class TKzSocketServerConnection::TReceiver final : public TInterfacedObject, public IOnServerMessage {
 public:
  explicit TReceiver(TKzSocketServerConnection* connection) : fConnection(connection) {}

  void OnServerMessage(const Ref<IServerSession>& session, const Ref<IServerMessage>& message) override {
    // The earlier value is kept and put back, rather than false, so a delivery nested in another
    // on the same thread does not end the outer one's mark.
    const bool delivering = tDelivering;
    tDelivering = true;
    try {
      // The strong reference lives until the end of this statement. If it is the last one, the
      // destructor runs here, while tDelivering is still true, and skips Unsubscribe.
      if (const Ref<TKzSocketServerConnection> connection = fConnection.Lock())
        connection->OnServerMessage(session, message);
    } catch (...) {
      tDelivering = delivering;
      throw;
    }
    tDelivering = delivering;
  }

 private:
  Weak<TKzSocketServerConnection> fConnection;
};

// ---------------------------------------------------------------------------
// TakeLargeDataOwnership

Ref<IFileTransfer> TakeLargeDataOwnership(const Ref<IFileTransfer>& fileTransfer, IRequest& request) {
  if (!fileTransfer) return fileTransfer;
  TLargeDataList& payloads = request.GetData();
  const int32_t count = fileTransfer->Count();
  // All indexes are checked before anything is changed, so a bad descriptor leaves no
  // half-converted list. With 2 payloads, index 2 is refused, while 1 and the negative values
  // pass.
  for (int32_t i = 0; i < count; ++i) {
    const int32_t index = fileTransfer->Get(i)->GetLargeDataIndex();
    if (index >= payloads.Count())
      throw EServerError(fmt::format("File descriptor refers to large-data item {}, but the request carries {}",
                                     index, payloads.Count()));
  }
  for (int32_t i = 0; i < count; ++i) {
    TFileTransferItem& descriptor = *fileTransfer->Get(i);
    const int32_t index = descriptor.GetLargeDataIndex();
    if (index < 0) {
      // No payload belongs to this descriptor, so a path that came with it is dropped. After the
      // loop a path is either empty or that of a payload of this request.
      descriptor.SetFilePath({});
      continue;
    }
    TLargeData& payload = *payloads.Get(index);
    std::string path = payload.GetFilePath();
    // A payload without a file is copied to a temporary one; a payload that has a file keeps it.
    if (path.empty()) {
      path = Environment().TemporaryFile();
      TStream* source = payload.GetStream();
      {
        // The inner block closes the target before its path is handed on. Without a source stream
        // an empty file remains.
        TFileStream target(path, fmCreate);
        if (source) {
          source->SetPosition(0);
          // At least one byte, so an empty source still gives a usable block, and at most 1 MiB. A
          // source of 2621440 bytes is copied as 1048576, 1048576 and 524288.
          std::vector<uint8_t> block(
              static_cast<std::size_t>(std::clamp<int64_t>(source->GetSize(), 1, kCopyBlock)));
          for (int64_t left = source->GetSize(); left > 0;) {
            const int64_t chunk = std::min<int64_t>(left, static_cast<int64_t>(block.size()));
            source->ReadBuffer(block.data(), chunk);
            target.WriteBuffer(block.data(), chunk);
            left -= chunk;
          }
        }
      }
      // Only after the copy, since source points to this stream.
      payload.CloseStream();
      // The payload lives in the copy from now on (a second descriptor of
      // the same payload names it too), and the request deletes it when it
      // goes, as it does its own files.
      payload.SetStreamType("file");
      payload.SetFilePath(path);
      payload.SetFileDelete(true);
    } else {
      // Closing the stream without deleting: the file stays until the
      // request goes.
      payload.DetachStream();
    }
    descriptor.SetFilePath(std::move(path));
  }
  return fileTransfer;
}

// The pointers are borrowed from the request's payload list, so this object must go before that
// list does.
TPayloadFiles::~TPayloadFiles() {
  for (TLargeData* payload : fPayloads) {
    // Two descriptors may name one payload, which is then listed twice. The flag cleared below
    // makes the second visit skip it, and tells the request that the file is no longer its to
    // delete.
    if (!payload->GetFileDelete()) continue;
    const std::string path = payload->GetFilePath();
    payload->CloseStream();
    if (!path.empty()) ::unlink(path.c_str());
    payload->SetFileDelete(false);
  }
}

// Registers the payloads only after the conversion succeeded, so every index of zero or more is
// known to be in range. If the conversion throws, nothing is registered, and temporary files
// already made stay with the request.
Ref<IFileTransfer> TPayloadFiles::TakeOver(TParameters& params, IRequest& request) {
  const Ref<IFileTransfer> files =
      TakeLargeDataOwnership(ObjectParameter<TFileTransfer, IFileTransfer>(params, "files"), request);
  for (int32_t i = 0; files && i < files->Count(); ++i)
    if (const int32_t index = files->Get(i)->GetLargeDataIndex(); index >= 0)
      fPayloads.push_back(request.GetData().Get(index));
  return files;
}

// ---------------------------------------------------------------------------
// TKzSocketServerConnection

TKzSocketServerConnection::TKzSocketServerConnection(TSocketServerConnections* connections, IkzServer* server)
    : TSocketServerConnection(connections), fServer(server) {}

// Takes no fStateLock, as nobody else holds a reference any more. An exception must not leave a
// destructor, so a failed Unsubscribe is swallowed.
TKzSocketServerConnection::~TKzSocketServerConnection() {
  if (fSession && fReceiver && !tDelivering) {
    try {
      fSession->Unsubscribe(fReceiver);
    } catch (...) {
      // The session keeps a receiver whose connection is gone; it skips it.
    }
  }
}

// Judged by the session alone: a user name stored by SetAuthenticated does not make this true.
bool TKzSocketServerConnection::IsAuthenticated() {
  std::lock_guard<std::mutex> hold(fStateLock);
  return fSession != nullptr;
}

std::string TKzSocketServerConnection::AuthenticatedUserName() {
  std::lock_guard<std::mutex> hold(fStateLock);
  return fAuthenticatedUserName;
}

std::string TKzSocketServerConnection::AuthenticatedPassword() {
  std::lock_guard<std::mutex> hold(fStateLock);
  return fAuthenticatedPassword;
}

// The returned reference keeps the session alive for the caller even if another thread logs the
// connection out meanwhile.
Ref<IServerSession> TKzSocketServerConnection::GetSession() {
  std::lock_guard<std::mutex> hold(fStateLock);
  return fSession;
}

// Never returns null, so handlers can use the result without a test.
Ref<IServerSession> TKzSocketServerConnection::LoggedInSession() {
  Ref<IServerSession> session = GetSession();
  if (!session) Refuse(101, "In order to execute requests you must log in first!");
  return session;
}

Ref<IkzServer> TKzSocketServerConnection::GetServer() {
  std::lock_guard<std::mutex> hold(fStateLock);
  return fServer;
}

// Bytes sent while no session is attached are not counted.
void TKzSocketServerConnection::IncBytesSent(int64_t count) {
  if (const Ref<IServerSession> session = GetSession()) session->IncBytesSent(count);
}

void TKzSocketServerConnection::IncBytesReceived(int64_t count) {
  if (const Ref<IServerSession> session = GetSession()) session->IncBytesReceived(count);
}

// Swaps the session and returns the previous one; a null session only detaches.
Ref<IServerSession> TKzSocketServerConnection::AttachSession(const Ref<IServerSession>& session) {
  Ref<IInterface> receiver;
  Ref<IServerSession> previous;
  {
    std::lock_guard<std::mutex> hold(fStateLock);
    // Made once and used for every later session, so Unsubscribe names the same object that was
    // subscribed.
    if (!fReceiver) fReceiver = Ref<IInterface>(New<TReceiver>(this).get());
    receiver = fReceiver;
    previous = std::exchange(fSession, session);
  }
  // Attaching the same session again must neither subscribe twice nor leave a gap in its messages.
  if (previous.get() == session.get()) return previous;
  // Called without fStateLock, so a lock inside the session is never taken under it here.
  if (previous) previous->Unsubscribe(receiver);
  if (session) session->Subscribe(receiver);
  return previous;
}

void TKzSocketServerConnection::SetAuthenticated(std::string userName, std::string password) {
  {
    std::lock_guard<std::mutex> hold(fStateLock);
    fAuthenticatedUserName = std::move(userName);
    fAuthenticatedPassword = std::move(password);
  }
  SetValid();
}

void TKzSocketServerConnection::SetLoggedIn(const Ref<IServerSession>& session, std::string userName,
                                            std::string password) {
  // The session comes first: if subscribing throws, no credentials are stored and the connection
  // is not marked valid.
  AttachSession(session);
  SetAuthenticated(std::move(userName), std::move(password));
}

// Drops the server too, so ProcessRequest refuses every later request, Login included, while
// fServer is null. A second call finds no session and unsubscribes nothing.
void TKzSocketServerConnection::SetLoggedOut() {
  Ref<IServerSession> session;
  Ref<IkzServer> server;
  Ref<IInterface> receiver;
  {
    std::lock_guard<std::mutex> hold(fStateLock);
    session = std::exchange(fSession, nullptr);
    server = std::exchange(fServer, nullptr);
    receiver = fReceiver;
    fAuthenticatedUserName.clear();
    fAuthenticatedPassword.clear();
  }
  SetNotValid();
  if (session && receiver) session->Unsubscribe(receiver);
}

void TKzSocketServerConnection::ProcessRequest(IRequest& request, IResponse& response) {
  TSocketServerConnection::ProcessRequest(request, response);
  const bool native = !GetIsHTTP();
  // Entered before the checks, so a refused or failed native request still answers success as
  // false.
  if (native) response.GetResults().Add("success", Variant(false));
  // Keeps the session alive while a logout inside the request drops it.
  const Ref<IServerSession> session = GetSession();
  try {
    const int32_t number = request.GetRequestID();
    if (!GetServer()) Refuse(101, "Server session failed to login or has expred!");
    // Uses the session as it was when the request came in; only the numbers of ServedWithoutLogin
    // pass without one.
    if (!session && !ServedWithoutLogin(number)) Refuse(101, "In order to execute requests you must log in first!");
    // Login and Logout stay open on an invalid connection; KeepAlive does not, although it needs
    // no session.
    if (number != TRequests::Grantee::Login && number != TRequests::Grantee::Logout && !IsValid())
      Refuse(159, fmt::format("User logged in on a different PC '{}' therefore this session is invalid!",
                              GetComputer()));
    // Comes after the checks and before the handler: a refused request leaves the time alone, a
    // failing handler does not.
    if (const Ref<IServerSession> current = GetSession()) current->SetLastRequestAt(GetLastRequestAt());
    Dispatch(number, request, response);
    // Reached whenever the handler returns, so a number that no handler knows also answers
    // success.
    if (native) response.GetResults().Add("success", Variant(true));
  } catch (const std::exception& error) {
    // An error with structured data gives its own text; any other gives what().
    const auto* structured = dynamic_cast<const EBaseError*>(&error);
    const std::string text = structured && structured->Data() ? structured->ErrorText() : error.what();
    // Read again, because the request may have logged in or out. Without a session, or without a
    // log of its own, the general log takes the entry.
    const Ref<IServerSession> current = GetSession();
    const Ref<ILog> log = current && current->GetLog() ? current->GetLog() : Log();
    log->LogError(fmt::format("[{}] Process Request error", GetComputer()), text);
    // An HTTP request has no results to carry the error, so it goes on to the caller as a plain
    // Exception with the same message; the original type is lost.
    if (!native) throw Exception(error.what());
    response.GetResults().Add("error", Variant(text));
  }
}

// The first upper bound above the number wins, so the bounds must stay in ascending order. 360 is
// not below 340 but is below 380, so it goes to the schema family. Numbers from 14010 up match
// nothing and do nothing.
void TKzSocketServerConnection::Dispatch(int32_t number, IRequest& request, IResponse& response) {
  if (number < 150) return ProcessRecordRequests(request, response);
  if (number < 200) return ProcessDocumentRequests(request, response);
  if (number < 250) return ProcessGranteeRequests(request, response);
  if (number < 340) return ProcessDataClassRequests(request, response);
  if (number < 380) return ProcessSchemaRequests(request, response);
  if (number < 750) return ProcessSecuredObjectRequests(request, response);
  if (number < 1100) return ProcessStorageRequests(request, response);
  if (number < 1150) return ProcessSearchRequests(request, response);
  // 1150 to 1349 belong to no family; without this line they would reach the next one.
  if (number < 1350) return;
  if (number < 1750) return ProcessSystemGeneratorRequests(request, response);
  if (number < 2050) return ProcessTransactionRequests(request, response);
  if (number < 2250) return ProcessStatisticRequests(request, response);
  if (number < 10050) return ProcessMessageRequests(request, response);
  if (number < 10100) return ProcessAppRequests(request, response);
  if (number < 11050) return ProcessSystemRequests(request, response);
  if (number < 12050) return ProcessWebRequests(request, response);
  if (number < 13010) return ProcessSettingsRequests(request, response);
  if (number < 14010) return ProcessSchedulerRequests(request, response);
}

void TKzSocketServerConnection::OnServerMessage(const Ref<IServerSession>&, const Ref<IServerMessage>& message) {
  // Messages are pushed to native connections only.
  if (GetIsHTTP() || !message) return;
  const std::string text = message->ToString();
  try {
    WriteToScktContext(text);
  } catch (const ETransportError&) {
    // The connection's own thread finds the broken connection and ends it.
  }
}

Ref<ITransaction> TKzSocketServerConnection::AcquireTransaction(int64_t transactionID) {
  const Ref<IServerSession> session = GetSession();
  if (!session) throw EServerError(kClassName, "AcquireTransaction", 101, TErrorSeverity::esCritical,
                                   "In order to execute requests you must log in first!");
  // Only started transactions are listed, and they all have an id.
  if (const Ref<ITransactions> open = transactionID != 0 ? session->Transactions() : nullptr)
    if (Ref<ITransaction> transaction = open->GetByID(transactionID)) return transaction;
  // An id that is not listed is no error: the session supplies the transaction, just as for id 0.
  return session->AcquireTransaction();
}

}  // namespace kz
