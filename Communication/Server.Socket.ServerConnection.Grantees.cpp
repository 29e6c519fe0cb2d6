// The grantee family of TKzSocketServerConnection (200 to 249): the login,
// the logout and grantee administration. Until the login is built, a login
// only answers whether the server object has started; every other number
// does nothing.
#include "Server.Socket.ServerConnection.h"

#include "Common.Exception.h"
#include "Common.RequestConsts.h"

namespace kz {

void TKzSocketServerConnection::ProcessGranteeRequests(IRequest& request, IResponse&) {
  if (request.GetRequestID() != TRequests::Grantee::Login) return;
  const Ref<IkzServer> server = GetServer();
  if (!server || !server->IsStarted())
    throw EServerError(
        "TKzSocketServerConnection", "ServerSession.GranteeLogin", 0, TErrorSeverity::esCritical,
        "The Korvella server has failed to initialize.\nPlease, check the server logs for more details.");
}

}  // namespace kz
