// The data-class (250 to 339) and schema (340 to 379) families of
// TKzSocketServerConnection. Until their requests are built, every number
// does nothing.
#include "Server.Socket.ServerConnection.h"

namespace kz {

void TKzSocketServerConnection::ProcessDataClassRequests(IRequest&, IResponse&) {}
void TKzSocketServerConnection::ProcessSchemaRequests(IRequest&, IResponse&) {}

}  // namespace kz
