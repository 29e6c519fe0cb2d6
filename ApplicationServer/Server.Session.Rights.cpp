// The rights checks and rights-on-object operations of TServerSession. Until their
// work is built, each raises EServerError naming itself.
#include "Server.Session.h"

#include "Common.Data.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.UserStatistics.h"
#include "Common.Variant.h"

namespace kz {

Ref<IData> TServerSession::RightsOnObjectRead(const Ref<IDataClass>&, const std::string&) { NotAvailable("RightsOnObjectRead"); }
void TServerSession::RightsOnObjectGrant(const Ref<IDataClass>&, const std::string&, const std::string&, const std::string&) { NotAvailable("RightsOnObjectGrant"); }
void TServerSession::RightsOnObjectRevoke(const Ref<IDataClass>&, const std::string&, const std::string&, const std::string&) { NotAvailable("RightsOnObjectRevoke"); }
void TServerSession::CheckAccessRight(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&) { NotAvailable("CheckAccessRight"); }
void TServerSession::CheckRight(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&, bool) { NotAvailable("CheckRight"); }
void TServerSession::CheckAnyRight(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::vector<std::string>&, bool) { NotAvailable("CheckAnyRight"); }

}  // namespace kz
