// The grantee administration and login operations of TServerSession. Until their
// work is built, each raises EServerError naming itself.
#include "Server.Session.h"

#include "Common.Data.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.UserStatistics.h"
#include "Common.Variant.h"

namespace kz {

Ref<IData> TServerSession::GranteesRead() { NotAvailable("GranteesRead"); }
Ref<IData> TServerSession::GranteesRead(uint16_t) { NotAvailable("GranteesRead"); }
void TServerSession::GranteeAdd(const std::string&, const std::string&, const std::string&, const std::string&, bool, uint16_t, const std::string&, const std::string&, const std::string&, const std::string&, int32_t) { NotAvailable("GranteeAdd"); }
void TServerSession::GranteeEdit(const std::string&, const std::string&, const std::string&, const std::string&, bool, uint16_t, const std::string&, const std::string&, const std::string&, const std::string&, int32_t) { NotAvailable("GranteeEdit"); }
void TServerSession::GranteeDelete(const std::string&) { NotAvailable("GranteeDelete"); }
Ref<IData> TServerSession::GranteeMembersRead(const std::string&, const std::string&) { NotAvailable("GranteeMembersRead"); }
Ref<IData> TServerSession::GranteeMemberOfRead(const std::string&, const std::string&) { NotAvailable("GranteeMemberOfRead"); }
void TServerSession::GranteeRelationAdd(const std::string&, const std::string&) { NotAvailable("GranteeRelationAdd"); }
void TServerSession::GranteeRelationDelete(const std::string&, const std::string&) { NotAvailable("GranteeRelationDelete"); }
void TServerSession::GranteeLogin(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) { NotAvailable("GranteeLogin"); }
void TServerSession::GranteeLogOut() { NotAvailable("GranteeLogOut"); }
void TServerSession::GranteeChangePassword(const std::string&, const std::string&, const std::string&) { NotAvailable("GranteeChangePassword"); }
void TServerSession::GranteeResetPassword(const std::string&, const std::string&) { NotAvailable("GranteeResetPassword"); }
void TServerSession::GranteeChangeLanguage(const std::string&, const std::string&) { NotAvailable("GranteeChangeLanguage"); }
std::string TServerSession::CheckForOpenedSessions() { NotAvailable("CheckForOpenedSessions"); }
void TServerSession::EndSession(int64_t) { NotAvailable("EndSession"); }

}  // namespace kz
