/*
 * Fixes a service's server and session at construction; given neither, both stay null.
 */
#include "Server.Service.h"

namespace kz {

TBaseService::TBaseService(const Ref<IkzServer>& server, const Ref<IServerSession>& session)
    : fServer(server), fSession(session || !server ? session : server->GetSession()) {}

}  // namespace kz
