// The record family of TKzSocketServerConnection (numbers below 150). Until
// its requests are built, every number does nothing.
#include "Server.Socket.ServerConnection.h"

namespace kz {

void TKzSocketServerConnection::ProcessRecordRequests(IRequest&, IResponse&) {}

}  // namespace kz
