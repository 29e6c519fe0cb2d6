/*
 * Builds a snapshot of the logged-in users by walking the server's sessions under a scoped read
 * lock. Each session that passes the checks is copied value by value into one new entry, so a user
 * with two live sessions appears twice. Without a server or a session list the answer is an empty
 * list, not null.
 */
#include "Server.Service.SystemStatistics.h"

#include "Common.UserStatistics.h"

namespace kz {

namespace {

// Holds the list's read lock for its scope.
class TSessionListReadLock {
 public:
  explicit TSessionListReadLock(const Ref<IServerSessions>& sessions) : fSessions(sessions) { fSessions->Lock(true); }
  ~TSessionListReadLock() { fSessions->Unlock(true); }
  TSessionListReadLock(const TSessionListReadLock&) = delete;
  TSessionListReadLock& operator=(const TSessionListReadLock&) = delete;

 private:
  // A reference, not a counted copy: the caller's Ref must outlive this guard, as the destructor
  // unlocks through it.
  const Ref<IServerSessions>& fSessions;
};

}  // namespace

Ref<ILoggedUsers> TSystemStatisticsService::GetLoggedUsers() {
  const Ref<TLoggedUsers> users = New<TLoggedUsers>();
  const Ref<IServerSessions> sessions = Server() ? Server()->GetSessions() : nullptr;
  if (!sessions) return Ref<ILoggedUsers>(users.get());
  // Taken before the first Count, so count and index speak of the same list; declared after
  // `sessions`, so it unlocks before that reference goes.
  const TSessionListReadLock hold(sessions);
  for (int32_t index = 0; index < sessions->Count(); ++index) {
    const Ref<IServerSession> session = sessions->Get(index);
    if (!session || session->Expired()) continue;
    const Ref<IGrantee> grantee = session->Grantee();
    if (!grantee) continue;
    const std::string name = grantee->GetName();
    if (name.empty()) continue;
    // The login's computer, application and time; a grantee without them
    // leaves those empty.
    const Ref<ISessionGrantee> login = Supports<ISessionGrantee>(grantee);
    // Added only after every check has passed, as nothing here takes an entry out again.
    ILoggedUserStatistics* user = users->Add();
    user->SetSID(session->ID());
    user->SetID(grantee->GetID());
    user->SetUserName(name);
    user->SetLabel(grantee->GetLabel());
    if (login) user->SetComputer(login->GetGranteeComputer());
    user->SetIPAddress(session->GetIPAddress());
    if (login) user->SetApplicationType(login->GetGranteeApplicationType());
    if (login) user->SetLastLoginAt(login->GetGranteeLastLoginAt());
    user->SetLastRequestAt(session->GetLastRequestAt());
    user->SetBytesReceived(static_cast<uint64_t>(session->GetBytesReceived()));
    user->SetBytesSent(static_cast<uint64_t>(session->GetBytesSent()));
  }
  return Ref<ILoggedUsers>(users.get());
}

}  // namespace kz
