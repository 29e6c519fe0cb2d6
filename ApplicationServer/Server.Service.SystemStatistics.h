// The logged-in users of this server, for the client's statistics request.
//
// Ownership: made per call by the session's service creator; the list it
// answers belongs to the caller.
//
// Threads: one call on the calling thread; it holds the session list's read
// lock for the walk and takes no lock of the sessions themselves.
#pragma once

#include "Server.Interfaces.h"
#include "Server.Service.h"

namespace kz {

class TSystemStatisticsService final : public TBaseService, public ISystemStatisticsService {
 public:
  using TBaseService::TBaseService;

  // Expired sessions and sessions whose grantee has no name are left out;
  // entries are snapshots in session-list order. A raising getter drops the
  // list and propagates after the lock is released. Nothing is filtered
  // here: the caller restricts this to administrators.
  Ref<ILoggedUsers> GetLoggedUsers() override;
};

}  // namespace kz
