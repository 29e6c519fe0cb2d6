// The rights checks and rights-on-object operations of TServerSession. Until the
// security management service is built, a check that the common exemption does
// not pass raises EServerError naming itself: nothing is granted on a guess.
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

bool TServerSession::ExemptFromRightsChecks(const Ref<IDataClass>& dataClass) {
  return !GetEnableSecurity() || IsAdministrator() || !dataClass;
}

void TServerSession::CheckAccessRight(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string&) {
  if (!ExemptFromRightsChecks(dataClass)) NotAvailable("CheckAccessRight");
}

void TServerSession::CheckRight(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string&,
                                const std::string&, bool) {
  if (!ExemptFromRightsChecks(dataClass)) NotAvailable("CheckRight");
}

void TServerSession::CheckAnyRight(const Ref<ITransaction>&, const Ref<IDataClass>& dataClass, const std::string&,
                                   const std::vector<std::string>&, bool) {
  if (!ExemptFromRightsChecks(dataClass)) NotAvailable("CheckAnyRight");
}

}  // namespace kz
