/*
 * Satisfies the tracking interface with empty bodies, so GetRunning answers false even after
 * TrackGranteeStart.
 */
#include "Server.Service.TrackChangeService.h"

namespace kz {

void TTrackChangeService::TrackGranteeStart(const std::string&) {}
void TTrackChangeService::TrackGranteeStop(const std::string&) {}
void TTrackChangeService::TrackChanges() {}
bool TTrackChangeService::GetRunning() { return false; }

}  // namespace kz
