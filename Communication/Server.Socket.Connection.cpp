/*
 * Lets the base class process each request, then checks it and passes what is left to Dispatch.
 * Each refusal is an exception, so one catch block logs it and chooses the answer: an entry in the
 * results on the native protocol, a new exception on HTTP.
 */
#include "Server.Socket.Connection.h"

#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Socket.Request.Interfaces.h"

namespace kz {

namespace {

constexpr const char* kClassName = "TKzSocketServerConnection";

// The requests a connection without a session may send.
bool ServedWithoutLogin(int32_t request) noexcept {
  return request == TRequests::Grantee::Login || request == TRequests::Grantee::Logout ||
         request == TRequests::Grantee::KeepAlive;
}

}  // namespace

TKzSocketServerConnection::TKzSocketServerConnection(TSocketServerConnections* connections, IkzServer* server)
    : TSocketServerConnection(connections), fServer(server) {}

void TKzSocketServerConnection::ProcessRequest(IRequest& request, IResponse& response) {
  // Stands outside the try block, so an exception from the base class reaches the caller on either
  // protocol.
  TSocketServerConnection::ProcessRequest(request, response);
  const bool native = !GetIsHTTP();
  if (native) response.GetResults().Add("success", Variant(false));
  try {
    const int32_t number = request.GetRequestID();
    if (!fServer)
      throw EServerError(kClassName, "ProcessRequest", 101, TErrorSeverity::esCritical,
                         "Server session failed to login or has expred!");
    if (!IsAuthenticated() && !ServedWithoutLogin(number))
      throw EServerError(kClassName, "ProcessRequest", 101, TErrorSeverity::esCritical,
                         "In order to execute requests you must log in first!");
    // A keep-alive passes the login check above but is not exempt here, so it fails once the
    // connection is no longer valid.
    if (number != TRequests::Grantee::Login && number != TRequests::Grantee::Logout && !IsValid())
      throw EServerError(kClassName, "ProcessRequest", 159, TErrorSeverity::esCritical,
                         "User logged in on a different PC '{}' therefore this session is invalid!", GetComputer());
    Dispatch(request);
    if (native) response.GetResults().Add("success", Variant(true));
  } catch (const std::exception& error) {
    const auto* serverError = dynamic_cast<const EBaseError*>(&error);
    const std::string detail = serverError && serverError->Data() ? serverError->ErrorText() : error.what();
    Log()->LogError("[" + GetComputer() + "] Process Request error", detail);
    // Only the message goes on: the caller sees a plain Exception, whatever type was caught.
    if (!native) throw Exception(error.what());
    response.GetResults().Add("error", Variant(error.what()));
  }
}

void TKzSocketServerConnection::Dispatch(IRequest& request) {
  // fServer is used without a test, since ProcessRequest has already thrown on a null one.
  if (request.GetRequestID() == TRequests::Grantee::Login && !fServer->IsStarted())
    throw EServerError(
        kClassName, "ServerSession.GranteeLogin", 0, TErrorSeverity::esCritical,
        "The Korvella server has failed to initialize.\nPlease, check the server logs for more details.");
}

}  // namespace kz
