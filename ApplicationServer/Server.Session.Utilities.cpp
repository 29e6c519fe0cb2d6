// The server information, settings and utility operations of
// TServerSession, and the no-ops that the session interface keeps.
//
// Every operation that reveals or runs something is checked: the server's
// description, the settings and the record locks take the basic access, raw
// SQL the "sql" right on the administration class, and the logged-in users
// (their addresses and computers) are for administrators only. Statements are never written to the session's log here: their text
// may carry secrets as literals.
#include "Server.Session.h"

#include <fmt/format.h>

#include <array>

#include "Common.Environment.h"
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
constexpr const char* kServerVersion = "1.3.18";
constexpr const char* kMasked = "******";
constexpr const char* kSql = "sql";
const std::string kAdministration(EDataClass::Administration);
const std::string kWholeClass(EDataClass::WholeClass);

// A setting whose name says it holds a credential (ASCII case folded).
bool IsSecretSetting(const std::string& name) {
  static constexpr std::array<const char*, 6> kSecretParts = {"auth", "key", "password", "pwd", "secret", "token"};
  const std::string folded = AsciiLowerCase(name);
  for (const char* part : kSecretParts)
    if (folded.find(part) != std::string::npos) return true;
  return false;
}

// A copy of the settings rows with the value of every secret setting masked;
// the service's own record set is shared and stays as it is.
Ref<IData> MaskedSettings(const Ref<IData>& rows) {
  if (!rows) return rows;
  const Ref<TData> copy = New<TData>();
  for (int32_t field = 0; field < rows->GetFieldsCount(); ++field) copy->GetFields().Add(rows->GetFields()[field]);
  copy->SetSource(rows->GetSource());
  copy->Append(rows);
  for (int32_t row = 0; row < copy->GetRecordsCount(); ++row)
    if (IsSecretSetting(VarToStr(copy->GetValueByName(row, "NAME"))))
      copy->SetValueByName(row, "VAL", Variant(kMasked));
  return Ref<IData>(copy.get());
}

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

Ref<INamedProperties> TServerSession::ServerInfo() {
  const Ref<IkzServer> server = GetServer();
  CheckBasicAccess(*this, server.get());
  if (!server) throw EServerError("The session has no server to describe");
  const Ref<TNamedProperties> info = New<TNamedProperties>();
  info->Add("systemId", Variant(server->GetSystemId()), "");
  info->Add("systemName", Variant(server->GetSystemName()), "");
  info->Add("SystemVersion", Variant(server->GetSystemVersion()), "");
  info->Add("serverVersion", Variant(kServerVersion), "");
  info->Add("serverHost", Variant(Environment().Computer()), "");
  info->Add("serverTime", Variant::FromDateTime(ServerTime()), "");
  info->Add("serverHasCommand", Variant(!Environment().CommandPath().empty()), "");
  return Ref<INamedProperties>(info.get());
}

Ref<ISessionDiagnostics> TServerSession::GetDiagnostics() { return nullptr; }
void TServerSession::SetDiagnostics(const Ref<ISessionDiagnostics>&) {}

Ref<IData> TServerSession::ExecuteSQL(const Ref<ITransaction>& transaction, const std::vector<Ref<IStorage>>& storages,
                                      const std::string& sql, const Ref<IParameters>& sqlParams) {
  CheckRight(nullptr, kAdministration, kWholeClass, kSql, true);
  if (!transaction) throw EServerError("ExecuteSQL needs a transaction");
  return transaction->ExecuteSQL(storages, sql, sqlParams);
}

Ref<IData> TServerSession::ExecuteSQLProcedure(const Ref<ITransaction>& transaction,
                                               const std::vector<Ref<IStorage>>& storages, const std::string& sqlProc,
                                               const Ref<IParameters>& sqlParams) {
  CheckRight(nullptr, kAdministration, kWholeClass, kSql, true);
  if (!transaction) throw EServerError("ExecuteSQLProcedure needs a transaction");
  return transaction->ExecuteProcedure(storages, sqlProc, sqlParams);
}

namespace {

// The server's single settings service, or a clear refusal outside the
// server's start and stop.
Ref<ISettingsService> SettingsOf(IServiceCreatorNew& services) {
  const Ref<ISettingsService> settings = services.SettingsService();
  if (!settings) throw EServerError("The server has no settings service: it is not started");
  return settings;
}

}  // namespace

// Administrators only, whether or not the session checks rights.
void TServerSession::SettingsUpdate(const std::string& name, const std::string& value) {
  if (!IsAdministrator()) throw Exception("You must be Administrator to change server settings.");
  SettingsOf(*Service()->New())->SettingsUpdate(name, value);
}

void TServerSession::SettingsDelete(const std::string& name) {
  if (!IsAdministrator()) throw Exception("You must be Administrator to delete server settings.");
  SettingsOf(*Service()->New())->SettingsDelete(name);
}

Ref<IData> TServerSession::SettingsRead() {
  CheckBasicAccess(*this, GetServer().get());
  const Ref<IData> rows = SettingsOf(*Service()->New())->SettingsRead();
  return IsAdministrator() ? rows : MaskedSettings(rows);
}

Ref<IRecordLockInfos> TServerSession::GetLockedRecords() {
  CheckBasicAccess(*this, GetServer().get());
  const Ref<ILockService> locks = Service()->New()->LockService();
  if (!locks) throw EServerError("The server has no lock service: it is not started");
  return locks->GetLockedRecords();
}

// Lists every user's address, computer and session: the root session (its
// checks off) and administrators only.
Ref<ILoggedUsers> TServerSession::GetLoggedUsers() {
  if (GetEnableSecurity() && !IsAdministrator())
    throw EAccessDenied("You must be Administrator to read logged users.");
  return Service()->New()->SystemStatisticsService()->GetLoggedUsers();
}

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

void TServerSession::ServerRestart() {}
void TServerSession::SchedulerRecheck() {}

}  // namespace kz
