// The change log: one row per reported data change in the table of the
// changed class's log class, and the "Log Cleaner" job that removes rows
// older than the configured maximum age from that table.
//
// Ownership: a service object is made per call and keeps nothing between
// calls. A started cleaner holds counted references to the session and the
// log storage until it ends; every cleaner thread is owned by one
// process-wide list and joined by StopCleaners (the server's stop), never
// left detached.
//
// Threads: LogChanges runs at once on any number of service objects. The
// row counter and the tick of the last clean-up are process-wide and change
// only by atomic operations. The static seams (SetClock, ResetProcessState)
// are for tests and the start-up thread, not for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "Common.Clock.h"
#include "Server.Interfaces.h"
#include "Server.Service.h"

namespace kz {

class TLogService final : public TBaseService, public ILogService {
 public:
  // More rows than this since the last reset make a clean-up due.
  static constexpr int32_t kRowsPerCleanUp = 1000;
  // At most one clean-up starts within this many milliseconds.
  static constexpr uint64_t kCleanUpIntervalMs = 3600000;

  TLogService(const Ref<IkzServer>& server, const Ref<IServerSession>& session);

  // An empty LogID is replaced by a new server-made GUID (also in the
  // entry); a caller's own LogID is kept. Attributes of secret columns are
  // written as "******". The counter moves only after the row is written.
  void LogChanges(const Ref<IDataClass>& dataClass, const std::string& recordID, const std::string& action,
                  const Ref<ILogAttributes>& entry) override;

  // The tick source of the clean-up gate and the UTC clock of the cut-off;
  // empty entries come from the system clock. Set before any LogChanges
  // runs; a cleaner keeps the UTC clock it was started with.
  static void SetClock(TClock clock);
  // Puts the row counter and the tick of the last clean-up to these values
  // (0 and 0 at program start).
  static void ResetProcessState(int32_t rowCount = 0, uint64_t lastCleanUp = 0);
  static int32_t RowCount();
  static uint64_t LastCleanUp();

  // Sets the stop flag and joins every cleaner; afterwards none starts
  // until ResumeCleaners. A cleaner that has not begun its delete yet skips
  // it.
  static void StopCleaners();
  static void ResumeCleaners();
  static bool CleanersStopping();
  // How many cleaners were started in this process.
  static uint64_t CleanersStarted();
  // Waits up to `bound` until every started cleaner has ended; false when
  // one still runs.
  static bool WaitForCleaners(std::chrono::milliseconds bound);
};

}  // namespace kz
