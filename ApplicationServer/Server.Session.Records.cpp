// The record operations of TServerSession. Until their work is built, each
// raises EServerError naming itself.
#include "Server.Session.h"

#include "Common.Data.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.UserStatistics.h"
#include "Common.Variant.h"

namespace kz {

Ref<IData> TServerSession::RecordRead(const Ref<ITransaction>&, const Ref<IStorage>&, const std::string&) { NotAvailable("RecordRead"); }
Ref<IData> TServerSession::RecordRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, const std::string&) { NotAvailable("RecordRead"); }
Ref<IData> TServerSession::RecordRead(const Ref<ITransaction>&, const Ref<IDataClass>&, bool, const std::string&) { NotAvailable("RecordRead"); }
std::vector<Ref<IData>> TServerSession::RecordsRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, bool, const Ref<ICondition>&, const Ref<ISorting>&, int32_t, bool) { NotAvailable("RecordsRead"); }
void TServerSession::RecordAdd(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const Ref<IParameters>&, const Ref<ILogAttributes>&) { NotAvailable("RecordAdd"); }
void TServerSession::RecordEdit(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const Ref<IParameters>&, bool, const Ref<ILogAttributes>&) { NotAvailable("RecordEdit"); }
void TServerSession::RecordDelete(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, bool, const Ref<ILogAttributes>&) { NotAvailable("RecordDelete"); }
void TServerSession::RecordReplace(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&, bool) { NotAvailable("RecordReplace"); }
void TServerSession::RecordMarkAsRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, TDateTime) { NotAvailable("RecordMarkAsRead"); }
void TServerSession::RecordFinalize(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&) { NotAvailable("RecordFinalize"); }
bool TServerSession::RecordsLock(const Ref<IRecordLockInfos>&) { NotAvailable("RecordsLock"); }
bool TServerSession::RecordsUnlock(bool, const Ref<IRecordLockInfos>&) { NotAvailable("RecordsUnlock"); }

}  // namespace kz
