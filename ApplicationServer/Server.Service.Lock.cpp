/*
 * Keeps record edit locks as entries of one list, matched by record ID ignoring case and owned by
 * a session ID together with a user name. RecordsLock and RecordsUnlock first drop expired entries
 * and then test the request through ForeignHolder before changing any other entry, so a refusal
 * leaves the remaining locks as they were. The other unlock calls delete by ID, session or user
 * without asking who owns the lock. The private helpers do no locking themselves and rely on the
 * public call that holds fSynchronizer.
 */
#include "Server.Service.Lock.h"

#include <cstdlib>
#include <mutex>

#include "Common.Text.h"

namespace kz {

namespace {

constexpr const char* kGranted = "granted";
constexpr const char* kLocked = "locked";

// The age of a lock in whole milliseconds, either way round: counting in
// integers keeps "exactly 15 minutes" exact.
int64_t AgeInMilliseconds(TDateTime now, TDateTime lockDate) {
  return std::llabs(DateTimeToMilliseconds(now) - DateTimeToMilliseconds(lockDate));
}

// 15 minutes give 15 * 60 * 1000 = 900000 ms.
constexpr int64_t kTimeOutMilliseconds = int64_t(TLockService::kLockTimeOut) * 60 * 1000;

}  // namespace

TLockService::TLockService(const Ref<IkzServer>& server, const Ref<IServerSession>& session)
    : TBaseService(server, session) {}

TDateTime TLockService::Now() { return Session() ? Session()->ServerTime() : NowUtc(); }

IRecordLockInfo* TLockService::Find(const std::string& id) {
  for (int32_t i = 0; i < fLockList->Count(); ++i)
    if (IRecordLockInfo* entry = fLockList->Get(i); SameText(entry->GetID(), id)) return entry;
  return nullptr;
}

IRecordLockInfo* TLockService::ForeignHolder(IRecordLockInfo* item, int64_t sessionID,
                                             const std::string& sessionUser) {
  IRecordLockInfo* entry = Find(item->GetID());
  // Both parts must match: the same user in a second session counts as foreign. A record without
  // an entry has no foreign holder.
  if (entry && (entry->GetSessionID() != sessionID || entry->GetUser() != sessionUser)) return entry;
  return nullptr;
}

template <class Predicate>
void TLockService::DeleteWhere(Predicate matches) {
  // Running backwards keeps the indexes still to be visited valid, because a deletion shifts just
  // the entries behind it.
  for (int32_t i = fLockList->Count() - 1; i >= 0; --i)
    if (matches(fLockList->Get(i))) fLockList->Delete(i);
}

void TLockService::ReleaseInvalidLocks() {
  const TDateTime now = Now();
  // An entry aged exactly 900000 ms stays and one aged 900001 ms goes. As the age is absolute, a
  // lock dated more than 15 minutes ahead of the clock goes too.
  DeleteWhere([now](IRecordLockInfo* entry) {
    return AgeInMilliseconds(now, entry->GetLockDate()) > kTimeOutMilliseconds;
  });
}

bool TLockService::RecordsLock(int64_t sessionID, const std::string& sessionUser, const std::string& computer,
                               const std::string& ipAddress, const Ref<IRecordLockInfos>& lockInfos) {
  std::unique_lock<std::shared_mutex> hold(fSynchronizer);
  ReleaseInvalidLocks();
  if (!lockInfos) return true;
  bool granted = true;
  for (int32_t i = 0; i < lockInfos->Count(); ++i) {
    IRecordLockInfo* item = lockInfos->Get(i);
    if (IRecordLockInfo* holder = ForeignHolder(item, sessionID, sessionUser)) {
      // The refused item now carries the holder's data, so the caller can show who has the record.
      // The loop goes on to mark the other conflicts as well.
      item->Assign(holder);
      item->SetStatus(kLocked);
      granted = false;
    }
  }
  if (!granted) return false;

  // From here on nothing can be refused, so the request is granted as a whole or not at all.
  const TDateTime now = Now();
  for (int32_t i = 0; i < lockInfos->Count(); ++i) {
    IRecordLockInfo* item = lockInfos->Get(i);
    // Locking again as the same holder finds the existing entry and renews its date. An ID listed
    // twice finds the entry added a moment before, so no second one appears.
    IRecordLockInfo* entry = Find(item->GetID());
    if (!entry) {
      entry = fLockList->Add();
      entry->Assign(item);
    }
    entry->SetSessionID(sessionID);
    entry->SetUser(sessionUser);
    entry->SetLockDate(now);
    entry->SetComp(computer);
    entry->SetIPAddress(ipAddress);
    entry->SetStatus(kGranted);
  }
  lockInfos->Clear();
  return true;
}

bool TLockService::RecordsUnlock(int64_t sessionID, const std::string& sessionUser, bool force,
                                 const Ref<IRecordLockInfos>& lockInfos) {
  std::unique_lock<std::shared_mutex> hold(fSynchronizer);
  ReleaseInvalidLocks();
  if (!lockInfos) return true;
  // Without force, the first foreign holder ends the call before anything is deleted. An ID that
  // nobody has locked passes the check and simply deletes nothing.
  if (!force) {
    for (int32_t i = 0; i < lockInfos->Count(); ++i) {
      IRecordLockInfo* item = lockInfos->Get(i);
      if (IRecordLockInfo* holder = ForeignHolder(item, sessionID, sessionUser)) {
        item->Assign(holder);
        item->SetStatus(kLocked);
        return false;
      }
    }
  }
  for (int32_t i = 0; i < lockInfos->Count(); ++i) {
    const std::string id = lockInfos->Get(i)->GetID();
    DeleteWhere([&id](IRecordLockInfo* entry) { return SameText(entry->GetID(), id); });
  }
  lockInfos->Clear();
  return true;
}

void TLockService::RecordUnlock(const std::string& id) {
  std::unique_lock<std::shared_mutex> hold(fSynchronizer);
  DeleteWhere([&id](IRecordLockInfo* entry) { return SameText(entry->GetID(), id); });
}

void TLockService::SessionUnlock(int64_t sessionID) {
  std::unique_lock<std::shared_mutex> hold(fSynchronizer);
  DeleteWhere([sessionID](IRecordLockInfo* entry) { return entry->GetSessionID() == sessionID; });
}

void TLockService::GranteeUnlock(const std::string& granteeName) {
  std::unique_lock<std::shared_mutex> hold(fSynchronizer);
  DeleteWhere([&granteeName](IRecordLockInfo* entry) { return SameText(entry->GetUser(), granteeName); });
}

bool TLockService::IsLocked(const std::string& id) {
  std::unique_lock<std::shared_mutex> hold(fSynchronizer);
  const IRecordLockInfo* entry = Find(id);
  // The age is tested here because this call does not purge: 899999 ms still counts as locked,
  // 900000 ms does not.
  return entry && AgeInMilliseconds(Now(), entry->GetLockDate()) < kTimeOutMilliseconds;
}

Ref<IRecordLockInfos> TLockService::GetLockedRecords() {
  const Ref<TRecordLockInfos> copy = New<TRecordLockInfos>();
  // Deleting needs the exclusive lock, so no purge runs under this shared one and the copy may
  // include expired entries.
  std::shared_lock<std::shared_mutex> hold(fSynchronizer);
  copy->Assign(fLockList.get());
  return copy;
}

Ref<IRecordLockInfos> TLockService::GetLockedRecords(const std::string& granteeName) {
  const Ref<TRecordLockInfos> copy = New<TRecordLockInfos>();
  std::shared_lock<std::shared_mutex> hold(fSynchronizer);
  for (int32_t i = 0; i < fLockList->Count(); ++i)
    if (IRecordLockInfo* entry = fLockList->Get(i); SameText(entry->GetUser(), granteeName))
      copy->Add()->Assign(entry);
  return copy;
}

}  // namespace kz
