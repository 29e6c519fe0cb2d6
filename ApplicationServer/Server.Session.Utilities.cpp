// The server information, settings and utility operations of TServerSession. Until their
// work is built, each raises EServerError naming itself.
#include "Server.Session.h"

#include <fmt/format.h>

#include "Common.Exception.h"
#include "Common.Security.h"
#include "Common.ServerMessage.h"
#include "Common.Text.h"
#include "Common.Types.h"

#include "Common.Data.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.UserStatistics.h"
#include "Common.Variant.h"

namespace kz {

namespace {

constexpr uint32_t kEndSessionMessage = 100001;
constexpr uint32_t kTextMessage = 100002;
constexpr int64_t kAnySession = -1;

// Whether the live session `sessionID` is one of the grantee `granteeID`.
bool IsSessionOfGrantee(IkzServer& server, int64_t sessionID, const std::string& granteeID) {
  const Ref<IServerSessions> sessions = server.GetSessions();
  if (!sessions || granteeID.empty()) return false;
  sessions->Lock(true);
  bool found = false;
  try {
    for (int32_t i = 0; i < sessions->Count() && !found; ++i) {
      const Ref<IServerSession> session = sessions->Get(i);
      if (session->ID() != sessionID) continue;
      const Ref<IGrantee> grantee = session->Grantee();
      found = grantee && SameText(grantee->GetID(), granteeID);
    }
  } catch (...) {
    sessions->Unlock(true);
    throw;
  }
  sessions->Unlock(true);
  return found;
}

}  // namespace

void CheckBasicAccess(IServerSession& session, IkzServer* server) {
  const Ref<IServerDataClasses> classes = server ? server->GetDataClasses() : nullptr;
  const Ref<IDataClass> administration =
      classes ? classes->GetByID(std::string(EDataClass::Administration)) : nullptr;
  session.CheckAccessRight(nullptr, administration, std::string(EDataClass::WholeClass));
}

Ref<INamedProperties> TServerSession::ServerInfo() { NotAvailable("ServerInfo"); }
Ref<ISessionDiagnostics> TServerSession::GetDiagnostics() { NotAvailable("GetDiagnostics"); }
void TServerSession::SetDiagnostics(const Ref<ISessionDiagnostics>&) { NotAvailable("SetDiagnostics"); }
Ref<IData> TServerSession::ExecuteSQL(const Ref<ITransaction>&, const std::vector<Ref<IStorage>>&, const std::string&, const Ref<IParameters>&) { NotAvailable("ExecuteSQL"); }
Ref<IData> TServerSession::ExecuteSQLProcedure(const Ref<ITransaction>&, const std::vector<Ref<IStorage>>&, const std::string&, const Ref<IParameters>&) { NotAvailable("ExecuteSQLProcedure"); }
void TServerSession::SettingsUpdate(const std::string&, const std::string&) { NotAvailable("SettingsUpdate"); }
void TServerSession::SettingsDelete(const std::string&) { NotAvailable("SettingsDelete"); }
Ref<IData> TServerSession::SettingsRead() { NotAvailable("SettingsRead"); }
Ref<IRecordLockInfos> TServerSession::GetLockedRecords() { NotAvailable("GetLockedRecords"); }
Ref<ILoggedUsers> TServerSession::GetLoggedUsers() { NotAvailable("GetLoggedUsers"); }
void TServerSession::PostServerMessage(int64_t sessionID, const std::string& granteeName,
                                       const std::string& computer, const Ref<IServerMessage>& message,
                                       bool propagated) {
  if (!message) throw EServerError("No server message to post");
  const Ref<IkzServer> server = fServer;
  if (!server) throw EServerError("The session has no server to post a message through");
  if (!IsAdministrator()) {
    const uint32_t type = message->Type();
    if (type == kEndSessionMessage) {
      if (sessionID == kAnySession || !IsSessionOfGrantee(*server, sessionID, GetID()))
        throw EAccessDenied("You must be Administrator to end other users' sessions.");
    } else if (type == kTextMessage) {
      CheckBasicAccess(*this, server.get());
    } else {
      // Control messages reach every matching session: not for plain users.
      throw EAccessDenied(fmt::format("You must be Administrator to post server messages of type {}.", type));
    }
    // Only node links (administrators) send a message on from another node.
    propagated = false;
  }
  server->ProcessServerMessage(Ref<IServerSession>(this), sessionID, granteeName, computer, message, propagated);
}

void TServerSession::ServerRestart() { NotAvailable("ServerRestart"); }
void TServerSession::SchedulerRecheck() { NotAvailable("SchedulerRecheck"); }

}  // namespace kz
