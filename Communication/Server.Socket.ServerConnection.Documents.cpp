// The document family of TKzSocketServerConnection (150 to 199). Until its
// requests are built, every number does nothing.
#include "Server.Socket.ServerConnection.h"

namespace kz {

void TKzSocketServerConnection::ProcessDocumentRequests(IRequest&, IResponse&) {}

}  // namespace kz
