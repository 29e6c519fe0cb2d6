// The app runner and web retrieve operations of TServerSession. Until their
// work is built, each raises EServerError naming itself.
#include "Server.Session.h"

#include "Common.Data.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.UserStatistics.h"
#include "Common.Variant.h"

namespace kz {

void TServerSession::AppRun(const std::string&, const std::string&, const std::string&, const std::string&, bool, std::string&, std::string&) { NotAvailable("AppRun"); }
void TServerSession::ResetAppRunners() { NotAvailable("ResetAppRunners"); }
void TServerSession::WebRetrieve(const Ref<ITransaction>&, const std::string&, const std::string&, bool, std::string&, std::string&) { NotAvailable("WebRetrieve"); }

}  // namespace kz
