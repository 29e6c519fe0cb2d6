// The record operations of TServerSession: the rights check, then a new
// record service for the one call; writes then release the caller's own
// lock when asked and hand the change log on. Record locks go to the
// server's single lock service under the session's identity.
#include "Server.Session.h"

#include "Common.Attributes.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.Security.h"
#include "Common.Text.h"
#include "Common.Types.h"
#include "Common.Variant.h"

namespace kz {

namespace {

const std::string kWholeClass(EDataClass::WholeClass);
using namespace RightCodes;

std::string ClassID(const Ref<IDataClass>& dataClass) { return dataClass ? dataClass->GetID() : std::string(); }

Ref<ILockService> RequireLockService(const Ref<ILockService>& locks) {
  if (!locks) throw EServerError("Record locks are not available: the server has no lock service");
  return locks;
}

}  // namespace

// SYS$CLASS holds the class definitions, and SYS$DATA is the root whose
// derived classes include it. A class's creator holds "Full" on its own
// SYS$CLASS row, so a plain record write there could rename the class or
// change its flags past the checks of the data-class requests.
void TServerSession::RefuseClassDefinitionWrite(const Ref<IDataClass>& dataClass) {
  if (ExemptFromRightsChecks() || !dataClass) return;
  if (SameText(dataClass->GetName(), "SYS$CLASS") || SameText(dataClass->GetName(), "SYS$DATA"))
    throw EAccessDenied("Data class definitions change only through the data-class requests");
}

Ref<IData> TServerSession::RecordRead(const Ref<ITransaction>& transaction, const Ref<IStorage>& storage,
                                      const std::string& id) {
  Ref<IDataClass> dataClass;
  Ref<IData> data = Service()->New()->DataService()->RecordRead(transaction, storage, id, dataClass);
  // Rows whose class could not be resolved are checked against no class,
  // which only an exempt session passes.
  if (data && (dataClass || data->GetRecordsCount() > 0)) CheckAccessRight(transaction, dataClass, id);
  return data;
}

Ref<IData> TServerSession::RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const Ref<IStorage>& storage, const std::string& id) {
  if (!dataClass) CheckAccessRight(transaction, dataClass, id);
  Ref<IData> data = Service()->New()->DataService()->RecordRead(transaction, dataClass, storage, id);
  if (data) CheckAccessRight(transaction, dataClass, id);
  return data;
}

Ref<IData> TServerSession::RecordRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      bool searchArchive, const std::string& id) {
  CheckAccessRight(transaction, dataClass, id);
  return Service()->New()->DataService()->RecordRead(transaction, dataClass, searchArchive, id);
}

std::vector<Ref<IData>> TServerSession::RecordsRead(const Ref<ITransaction>& transaction,
                                                    const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                    bool searchArchive, const Ref<ICondition>& condition,
                                                    const Ref<ISorting>& sorting, int32_t maxRecordCount,
                                                    bool checkSecurity) {
  CheckAccessRight(transaction, dataClass, kWholeClass);
  // Only an exempt session may read a secured class without record security.
  const bool recordSecurity = checkSecurity || !ExemptFromRightsChecks();
  return Service()->New()->DataService()->RecordsRead(transaction, dataClass, storage, searchArchive, condition,
                                                      sorting, maxRecordCount, recordSecurity);
}

void TServerSession::RecordAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                               const std::string& id, const Ref<IParameters>& attributes,
                               const Ref<ILogAttributes>& changeLog) {
  RefuseClassDefinitionWrite(dataClass);
  const std::string newID = CheckNewObjectID(transaction, dataClass, id);
  CheckRight(transaction, ClassID(dataClass), newID, kCreate, true);
  FacadeWork(
      [&] {
        Service()->New()->DataService()->RecordAdd(transaction, dataClass, newID, attributes);
        // After the add, so the columns the service filled are listed too.
        if (changeLog && attributes)
          for (int32_t i = 0; i < attributes->Count(); ++i) {
            const Ref<IParameter> attribute = attributes->Get(i);
            changeLog->AddOrUpdate(attribute->GetName(), attribute->GetValue(), Variant(""));
          }
      },
      dataClass, newID, false, "C", changeLog);
}

void TServerSession::RecordEdit(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                const std::string& id, const Ref<IParameters>& attributes, bool unlockRecord,
                                const Ref<ILogAttributes>& changeLog) {
  RefuseClassDefinitionWrite(dataClass);
  CheckRight(transaction, ClassID(dataClass), id, kChange, true);
  FacadeWork([&] { Service()->New()->DataService()->RecordEdit(transaction, dataClass, id, attributes); }, dataClass,
             id, unlockRecord, "M", changeLog);
}

void TServerSession::RecordDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                  const std::string& id, bool unlockRecord, const Ref<ILogAttributes>& changeLog) {
  RefuseClassDefinitionWrite(dataClass);
  CheckRight(transaction, ClassID(dataClass), id, kDelete, true);
  FacadeWork([&] { Service()->New()->DataService()->RecordDelete(transaction, dataClass, id); }, dataClass, id,
             unlockRecord, "D", changeLog);
}

void TServerSession::RecordReplace(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                   const std::string& id, const std::string& newID, bool takeOverDetails) {
  RefuseClassDefinitionWrite(dataClass);
  CheckRight(transaction, ClassID(dataClass), id, kChange, true);
  Service()->New()->DataService()->RecordReplace(transaction, dataClass, id, newID, takeOverDetails);
}

void TServerSession::RecordMarkAsRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const std::string& id, TDateTime accessDate) {
  CheckAccessRight(transaction, dataClass, id);
  Service()->New()->DataService()->RecordMarkAsRead(transaction, dataClass, id, accessDate);
}

void TServerSession::RecordFinalize(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                    const std::string& id) {
  RefuseClassDefinitionWrite(dataClass);
  CheckRight(transaction, ClassID(dataClass), id, kFinalize, true);
  Service()->New()->DataService()->RecordFinalize(transaction, dataClass, id);
}

bool TServerSession::RecordsLock(const Ref<IRecordLockInfos>& lockInfos) {
  if (!lockInfos) return true;
  // Every entry is checked before anything is locked; an entry whose class
  // is not registered refuses the call like a missing right.
  for (int32_t i = 0; i < lockInfos->Count(); ++i)
    if (const IRecordLockInfo* entry = lockInfos->Get(i))
      CheckRight(nullptr, entry->GetCls(), kWholeClass, kChange, true);
  return RequireLockService(Service()->New()->LockService())
      ->RecordsLock(fSessionID, GetName(), GetGranteeComputer(), GetIPAddress(), lockInfos);
}

bool TServerSession::RecordsUnlock(bool force, const Ref<IRecordLockInfos>& lockInfos) {
  if (!lockInfos) return true;
  return RequireLockService(Service()->New()->LockService())
      ->RecordsUnlock(fSessionID, GetName(), force && IsAdministrator(), lockInfos);
}

}  // namespace kz
