// The administration families of TKzSocketServerConnection: secured
// objects, storages, saved searches, generators, transactions, statistics,
// applications, the system, web content and settings. Until their requests
// are built, every number does nothing.
#include "Server.Socket.ServerConnection.h"

namespace kz {

void TKzSocketServerConnection::ProcessSecuredObjectRequests(IRequest&, IResponse&) {}
void TKzSocketServerConnection::ProcessStorageRequests(IRequest&, IResponse&) {}
void TKzSocketServerConnection::ProcessSearchRequests(IRequest&, IResponse&) {}
void TKzSocketServerConnection::ProcessSystemGeneratorRequests(IRequest&, IResponse&) {}
void TKzSocketServerConnection::ProcessTransactionRequests(IRequest&, IResponse&) {}
void TKzSocketServerConnection::ProcessStatisticRequests(IRequest&, IResponse&) {}
void TKzSocketServerConnection::ProcessAppRequests(IRequest&, IResponse&) {}
void TKzSocketServerConnection::ProcessSystemRequests(IRequest&, IResponse&) {}
void TKzSocketServerConnection::ProcessWebRequests(IRequest&, IResponse&) {}
void TKzSocketServerConnection::ProcessSettingsRequests(IRequest&, IResponse&) {}

}  // namespace kz
