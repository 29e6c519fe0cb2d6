// The server information, settings and utility operations of TServerSession. Until their
// work is built, each raises EServerError naming itself.
#include "Server.Session.h"

#include "Common.Data.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.UserStatistics.h"
#include "Common.Variant.h"

namespace kz {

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
void TServerSession::PostServerMessage(int64_t, const std::string&, const std::string&, const std::string&, bool) { NotAvailable("PostServerMessage"); }
void TServerSession::ServerRestart() { NotAvailable("ServerRestart"); }
void TServerSession::SchedulerRecheck() { NotAvailable("SchedulerRecheck"); }

}  // namespace kz
