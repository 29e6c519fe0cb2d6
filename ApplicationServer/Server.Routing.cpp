// TKzServer: session acquisition, the load-balancing redirect and the
// routing of server messages between the sessions and nodes (see Server.h).
#include <exception>
#include <utility>

#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.ServerMessage.h"
#include "Common.Text.h"
#include "Common.Threading.h"
#include "Server.h"

namespace kz {

namespace {

// Type 100001 asks for the end of the target session.
constexpr uint32_t kEndSessionMessage = 100001;
// With -1 as the session ID, IsTarget leaves the ID out of the match and DeliverServerMessage
// deletes no session afterwards.
constexpr int64_t kAnySession = -1;

// Holds the session list's lock (not re-entrant) for a scope.
class TSessionsLock {
 public:
  // The mode given to Lock is kept and handed to Unlock, so both calls agree. Copying is ruled out
  // because a second object would unlock once more.
  TSessionsLock(IServerSessions& sessions, bool read) : fSessions(sessions), fRead(read) { fSessions.Lock(fRead); }
  ~TSessionsLock() { fSessions.Unlock(fRead); }
  TSessionsLock(const TSessionsLock&) = delete;
  TSessionsLock& operator=(const TSessionsLock&) = delete;

 private:
  IServerSessions& fSessions;
  const bool fRead;
};

// Grantee stays null when the session's grantee does not support ISessionGrantee; both computer
// texts are then empty.
struct TGranteeFacts {
  std::string Name, Computer, ComputerUID;
  Ref<ISessionGrantee> Grantee;
};

// A session without a grantee yields empty texts and a null reference, so callers can compare
// without testing first.
TGranteeFacts GranteeOf(IServerSession& session) {
  TGranteeFacts facts;
  const Ref<IGrantee> grantee = session.Grantee();
  if (!grantee) return facts;
  facts.Name = grantee->GetName();
  facts.Grantee = Supports<ISessionGrantee>(grantee);
  if (facts.Grantee) {
    facts.Computer = facts.Grantee->GetGranteeComputer();
    facts.ComputerUID = facts.Grantee->GetGranteeComputerUID();
  }
  return facts;
}

// The filters are joined by AND, and an empty text or kAnySession switches its filter off. For
// example, ID -1, name "Sales" and no computer select each session except the caller's whose
// grantee is called "Sales" or is a member of it.
bool IsTarget(IServerSession& session, const Ref<IServerSession>& caller, int64_t sessionID,
              const std::string& granteeName, const std::string& computer) {
  const int64_t id = session.ID();
  // The caller is left out even when the message names its own ID; a null caller excludes nobody.
  if (caller && id == caller->ID()) return false;
  if (sessionID != kAnySession && sessionID != id) return false;
  const TGranteeFacts grantee = GranteeOf(session);
  if (!granteeName.empty() && !SameText(granteeName, grantee.Name) &&
      !(grantee.Grantee && grantee.Grantee->IsMemberOf(granteeName)))
    return false;
  // The computer filter accepts either the grantee's computer name or the session's IP address.
  return computer.empty() || SameText(computer, grantee.Computer) || SameText(computer, session.GetIPAddress());
}

// An own copy of the message for another thread: a message object is not
// shared between threads.
Ref<IServerMessage> CopyOf(const Ref<IServerMessage>& message) {
  const Ref<TServerMessage> copy = New<TServerMessage>();
  copy->FromString(message->ToString());
  return Ref<IServerMessage>(copy.get());
}

}  // namespace

// A session is shared only when the ID, the grantee name and the computer UID all match; the
// computer name plays no part. Each successful call raises the reference count by one and needs
// one ReleaseSession in return.
Ref<IServerSession> TKzServer::AcquireSession(int64_t sessionID, const std::string& granteeName,
                                              const std::string& /*computerName*/, const std::string& computerUID) {
  const Ref<IServerSessions> sessions = GetSessions();
  if (!sessions) throw EServerError("The server has no session list");
  // One exclusive hold covers the search, the adding and the counting. Otherwise two callers could
  // both miss the session and add it twice, or a release could delete it before it is counted.
  TSessionsLock hold(*sessions, false);
  // Expired sessions go before the search, so that none of them is found and handed out again.
  sessions->DeleteExpired();
  Ref<IServerSession> found;
  for (int32_t i = 0; i < sessions->Count() && !found; ++i) {
    const Ref<IServerSession> session = sessions->Get(i);
    if (session->ID() != sessionID) continue;
    const TGranteeFacts grantee = GranteeOf(*session);
    if (SameText(grantee.Name, granteeName) && SameText(grantee.ComputerUID, computerUID)) found = session;
  }
  // A known ID held by another grantee or from another computer UID also ends up here, not only an
  // unknown ID.
  if (!found) found = sessions->Add(sessionID);
  found->SetGranteesReferenceCount(found->GetGranteesReferenceCount() + 1);
  return found;
}

// Gives back one reference taken by AcquireSession. A null session or a missing session list is
// ignored.
void TKzServer::ReleaseSession(const Ref<IServerSession>& session) {
  if (!session) return;
  const Ref<IServerSessions> sessions = GetSessions();
  if (!sessions) return;
  TSessionsLock hold(*sessions, false);
  const int32_t count = session->GetGranteesReferenceCount() - 1;
  session->SetGranteesReferenceCount(count);
  // The last release deletes the session: a count of 1 falls to 0. A session that was never
  // counted falls from 0 to -1 and goes as well.
  if (count <= 0) sessions->DeleteSession(session);
}

// Picks the node with the smallest load and answers its host, or an empty text when there are no
// nodes. Ties go to the node listed first: loads 3, 1, 1 choose the second node and make it 2, so
// the next call chooses the third.
std::string TKzServer::LoadBalancingRedirect() {
  Ref<TLoadBalancingNode> chosen;
  {
    std::shared_lock<std::shared_mutex> hold(fNodesLock);
    for (const Ref<TLoadBalancingNode>& node : fLoadBalancingNodes)
      if (!chosen || node->Load < chosen->Load) chosen = node;
  }
  if (!chosen) return {};
  // Outside the list lock: two redirects at once may choose the same node,
  // and each still counts once.
  ++chosen->Load;
  return chosen->Host;
}

// On a server with a main server configured, a new message is only sent up. The main server
// delivers it to its own sessions and passes it to its nodes. A message with `propagated` set is
// never sent up again, which keeps it from circling.
void TKzServer::ProcessServerMessage(const Ref<IServerSession>& caller, int64_t sessionID,
                                     const std::string& granteeName, const std::string& computer,
                                     const Ref<IServerMessage>& message, bool propagated) {
  if (!message) throw EServerError("No server message to route");
  const std::string mainServer = fConfiguration.MainServer();
  if (!propagated && !mainServer.empty()) {
    // A message that starts on a worker node comes back from the main node.
    PropagateToMainServer(mainServer, sessionID, granteeName, computer, message);
    // Delivering here as well would give the local sessions the message twice.
    return;
  }
  DeliverServerMessage(caller, sessionID, granteeName, computer, message);
  PropagateToWorkerNodes(sessionID, granteeName, computer, message);
}

void TKzServer::DeliverServerMessage(const Ref<IServerSession>& caller, int64_t sessionID,
                                     const std::string& granteeName, const std::string& computer,
                                     const Ref<IServerMessage>& message) {
  const Ref<IServerSessions> sessions = GetSessions();
  if (!sessions) return;
  // The references keep the chosen sessions alive after the lock is released, even if the list
  // drops one before its dispatch.
  std::vector<Ref<IServerSession>> targets;
  {
    TSessionsLock hold(*sessions, true);
    for (int32_t i = 0; i < sessions->Count(); ++i) {
      const Ref<IServerSession> session = sessions->Get(i);
      if (IsTarget(*session, caller, sessionID, granteeName, computer)) targets.push_back(session);
    }
  }
  // Outside the lock: a receiver may reach the session list again.
  for (const Ref<IServerSession>& target : targets) target->DispatchServerMessage(message);

  // After the delivery, so the session's connections hear of their end first.
  if (sessionID != kAnySession && (!caller || sessionID != caller->ID()) && message->Type() == kEndSessionMessage) {
    // Deleting changes the list, so the lock is taken again, this time not for reading. A message
    // to all sessions never gets here.
    TSessionsLock hold(*sessions, false);
    sessions->Delete(sessionID);
  }
}

// Sends from a pool thread, so the caller does not wait for the nodes. The hosts are copied first,
// and no link is opened while the node list is locked.
void TKzServer::PropagateToWorkerNodes(int64_t sessionID, const std::string& granteeName,
                                       const std::string& computer, const Ref<IServerMessage>& message) {
  std::vector<std::string> hosts;
  {
    std::shared_lock<std::shared_mutex> hold(fNodesLock);
    for (const Ref<TLoadBalancingNode>& node : fLoadBalancingNodes) hosts.push_back(node->Host);
  }
  if (hosts.empty()) return;
  {
    // Counted before the job is queued, so that a thread waiting for zero cannot overlook a job
    // that has not begun.
    std::lock_guard<std::mutex> hold(fPropagationsLock);
    ++fPropagations;
  }
  // Must run exactly once per counted job. It notifies while holding the lock, so a waiter cannot
  // go on before this call is done with the condition variable.
  const auto finished = [this] {
    std::lock_guard<std::mutex> hold(fPropagationsLock);
    if (--fPropagations == 0) fPropagationsDone.notify_all();
  };
  try {
    // The job owns everything it uses except the server itself, which has to outlive it;
    // fPropagations is what tells when that is so.
    ThreadPool().Queue([this, finished, hosts = std::move(hosts), sessionID, granteeName, computer,
                        copy = CopyOf(message)] {
      for (const std::string& host : hosts) {
        // Caught per host, so one node that fails does not keep the message from the nodes after
        // it.
        try {
          Propagate(host, sessionID, granteeName, computer, copy);
        } catch (...) {
          Log()->LogError(MessageOf(std::current_exception()), "Error propagating server message to worker nodes.");
        }
      }
      finished();
    });
  } catch (...) {
    // Copying or queueing failed and the job will not run, so the count is taken back here;
    // otherwise it would never reach zero again.
    finished();
    throw;
  }
}

// Runs on the caller's thread. A failure is logged and goes no further, so the sender of the
// message sees no error.
void TKzServer::PropagateToMainServer(const std::string& mainServer, int64_t sessionID,
                                      const std::string& granteeName, const std::string& computer,
                                      const Ref<IServerMessage>& message) {
  try {
    Propagate(mainServer, sessionID, granteeName, computer, message);
  } catch (...) {
    Log()->LogError(MessageOf(std::current_exception()), "Error propagating server message to the main server.");
  }
}

// Opens a link for this one message and closes it on return. The final `true` marks the message as
// propagated for the receiver. Without a link factory it raises, which both callers log.
void TKzServer::Propagate(const std::string& host, int64_t sessionID, const std::string& granteeName,
                          const std::string& computer, const Ref<IServerMessage>& message) {
  if (!fFactories.NodeLink) throw EServerError("This server opens no node links");
  const std::unique_ptr<IServerMessageLink> link = fFactories.NodeLink(*this, host);
  link->PropagateMessage(sessionID, granteeName, computer, message, true);
}

}  // namespace kz
