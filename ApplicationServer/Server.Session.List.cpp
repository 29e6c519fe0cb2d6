#include <utility>

#include "Server.Session.h"

namespace kz {

// ---------------------------------------------------------------------------
// TServerRootSession

TServerRootSession::TServerRootSession(const Ref<IkzServer>& server, TClock clock)
    : TServerSession(server, 0, std::move(clock)) {
  TGranteeFields grantee;
  grantee.ID = kGranteeID;
  grantee.Name = kGranteeName;
  grantee.LastLoginAt = fClock.UtcNow();
  SetGranteeFields(std::move(grantee));
}

// ---------------------------------------------------------------------------
// TServerSessions

TServerSessions::TServerSessions(const Ref<IkzServer>& server, TClock clock)
    : fKzServer(server), fClock(CompleteClock(std::move(clock))) {}

TServerSessions::~TServerSessions() {
  fList.clear();
  fRemoved.clear();
  fKzServer = nullptr;
}

void TServerSessions::Lock(bool read) { read ? fLock.lock_shared() : fLock.lock(); }

void TServerSessions::Unlock(bool read) {
  if (read) {
    fLock.unlock_shared();
    return;
  }
  // Taken while the lock is held, dropped after: a session's destructor
  // releases record locks and ends its runner channel, and may itself reach
  // for this list.
  std::vector<Ref<TServerSession>> removed = std::move(fRemoved);
  fRemoved.clear();
  fLock.unlock();
  for (Ref<TServerSession>& session : removed) {
    // Explicitly started transactions hold their session: end them so the
    // session can go.
    session->EndTransactions();
    session = nullptr;
  }
}

Ref<IServerSession> TServerSessions::Add(int64_t id) {
  const Ref<TServerSession> session = New<TServerSession>(fKzServer, id, fClock);
  fList.push_back(session);
  return Ref<IServerSession>(session.get());
}

void TServerSessions::Remove(std::size_t index) {
  fRemoved.push_back(std::move(fList[index]));
  fList.erase(fList.begin() + static_cast<std::ptrdiff_t>(index));
}

void TServerSessions::Delete(int64_t id) {
  for (std::size_t i = fList.size(); i-- > 0;)
    if (fList[i]->ID() == id) Remove(i);
}

void TServerSessions::DeleteSession(const Ref<IServerSession>& session) {
  for (std::size_t i = fList.size(); i-- > 0;)
    if (static_cast<IServerSession*>(fList[i].get()) == session.get()) Remove(i);
}

void TServerSessions::DeleteExpired() {
  const TDateTime now = fClock.UtcNow();
  for (std::size_t i = fList.size(); i-- > 0;) {
    try {
      if (fList[i]->ExpiredAt(now)) Remove(i);
    } catch (...) {
      // One failing entry does not stop the walk.
    }
  }
}

Ref<IServerSession> TServerSessions::Get(int32_t index) {
  return Ref<IServerSession>(fList[static_cast<std::size_t>(index)].get());
}

}  // namespace kz
