// Change tracking of grantees: declared operations that do nothing. No
// service creator hands one out.
//
// Threads: stateless; every call may run at once.
#pragma once

#include "Server.Interfaces.h"
#include "Server.Service.h"

namespace kz {

class TTrackChangeService final : public TBaseService, public ITrackChangeService {
 public:
  using TBaseService::TBaseService;

  // Return at once; change nothing, raise nothing.
  void TrackGranteeStart(const std::string& granteeID) override;
  void TrackGranteeStop(const std::string& granteeID) override;
  void TrackChanges() override;
  // Always false.
  bool GetRunning() override;
};

}  // namespace kz
