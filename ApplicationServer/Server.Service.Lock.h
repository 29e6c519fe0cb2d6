// The record lock service: the server's one in-memory table of record edit
// locks, made by the start with the root session and released by the stop.
// The table is never stored; it starts empty with every start.
//
// Threads: every public call may come from any connection thread. One
// reader/writer lock, not re-entrant, guards the table: the two
// GetLockedRecords share it, every other call holds it exclusively, and no
// call runs another public call under it.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "Common.RecordLockInfo.h"
#include "Server.Interfaces.h"
#include "Server.Service.h"

namespace kz {

class TLockService final : public TBaseService, public ILockService {
 public:
  // Minutes after which a lock no longer holds.
  static constexpr int32_t kLockTimeOut = 15;

  // The lock dates come from the session's ServerTime (the root session's
  // when `session` is null).
  TLockService(const Ref<IkzServer>& server, const Ref<IServerSession>& session);

  bool RecordsLock(int64_t sessionID, const std::string& sessionUser, const std::string& computer,
                   const std::string& ipAddress, const Ref<IRecordLockInfos>& lockInfos) override;
  bool RecordsUnlock(int64_t sessionID, const std::string& sessionUser, bool force,
                     const Ref<IRecordLockInfos>& lockInfos) override;
  void RecordUnlock(const std::string& id) override;
  void SessionUnlock(int64_t sessionID) override;
  void GranteeUnlock(const std::string& granteeName) override;
  bool IsLocked(const std::string& id) override;
  Ref<IRecordLockInfos> GetLockedRecords() override;
  Ref<IRecordLockInfos> GetLockedRecords(const std::string& granteeName) override;

 private:
  TDateTime Now();
  // The first entry of the record (ID ignoring case); nullptr when none.
  IRecordLockInfo* Find(const std::string& id);
  // The entry of the item's record when another session or user holds it.
  IRecordLockInfo* ForeignHolder(IRecordLockInfo* item, int64_t sessionID, const std::string& sessionUser);
  // Deletes, from the last entry to the first, every entry that `matches`.
  template <class Predicate>
  void DeleteWhere(Predicate matches);
  // The purge of expired locks; the caller holds the exclusive lock.
  void ReleaseInvalidLocks();

  const Ref<TRecordLockInfos> fLockList = New<TRecordLockInfos>();
  std::shared_mutex fSynchronizer;
};

}  // namespace kz
