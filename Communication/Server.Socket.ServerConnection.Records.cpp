// The record family of TKzSocketServerConnection (numbers below 150): reads
// and writes of the records of a data class, their remarks and record
// locks. Every handler reads its parameters, takes the request's
// transaction and calls one operation of the session, which checks the
// rights; the handlers add no checks of their own and never start, commit
// or roll back a transaction. Record sets go back only as payloads.
// The free queries (131 to 138) have a file of their own; numbers without a
// handler do nothing.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.RequestConsts.h"
#include "Common.Sorting.h"
#include "Server.Socket.ServerConnection.Parameters.h"
#include "Server.Socket.ServerConnection.h"
#include "Socket.Request.Interfaces.h"

namespace kz {

namespace {

using Record = TRequests::Record;

[[noreturn]] void RaiseRecordError(std::string description) {
  throw EServerError("TKzSocketServerConnection", "ServerSession.ProcessRecordRequests", 0, TErrorSeverity::esError,
                     std::move(description));
}

// The first step of every handler that works on one class: before any
// transaction is taken or any other key read.
void CheckDataClassExists(TParameters& params, const Ref<IDataClass>& dataClass) {
  if (!params.Exists("CLS")) RaiseRecordError(fmt::format("Mandatory parameter {} is missing!", "CLS"));
  if (!dataClass) RaiseRecordError(fmt::format("Data class {} does not exist!", MandatoryText(params, "CLS")));
}

// The class's storage named by "storage"; none without the key, and none
// for a name the class does not know.
Ref<IStorage> NamedStorage(TParameters& params, const Ref<IDataClass>& dataClass) {
  return params.Exists("storage") ? dataClass->GetStorageByName(MandatoryText(params, "storage")) : nullptr;
}

// The session reads the list's entry count, so the lock requests cannot
// go on without one.
Ref<IRecordLockInfos> RequiredLocks(TParameters& params) {
  Ref<IRecordLockInfos> locks = ObjectParameter<TRecordLockInfos, IRecordLockInfos>(params, "locks");
  if (!locks) RaiseRecordError(fmt::format("Mandatory parameter {} is missing!", "locks"));
  return locks;
}

// The lock requests answer the list as the session left it, when it holds
// anything.
void AddLockResults(IResponse& response, const char* outcomeKey, bool outcome, const Ref<IRecordLockInfos>& locks) {
  response.GetResults().Add(outcomeKey, Variant(outcome));
  if (locks->Count() > 0) response.GetResults().Add("locks", Variant(locks));
}

Ref<IParameters> FieldsParameter(TParameters& params) {
  return ObjectParameter<TParameters, IParameters>(params, "fields");
}

Ref<ILogAttributes> ChangedFieldsParameter(TParameters& params) {
  return ObjectParameter<TLogAttributes, ILogAttributes>(params, "changedFields");
}

}  // namespace

void TKzSocketServerConnection::ProcessRecordRequests(IRequest& request, IResponse& response) {
  TParameters& params = request.GetParams();
  Ref<IDataClass> dataClass;
  if (params.Exists("CLS")) {
    const std::string className = DirectText(params.Value("CLS"));
    const Ref<IkzServer> server = GetServer();
    if (const Ref<IServerDataClasses> classes = server ? server->GetDataClasses() : nullptr)
      dataClass = classes->GetByName(className);
  }
  const auto transaction = [&] { return AcquireTransaction(request.GetTransactionID()); };
  // The class check, then the transaction: the opening of most handlers.
  const auto checkedTransaction = [&] {
    CheckDataClassExists(params, dataClass);
    return transaction();
  };
  const auto addPayload = [&](const Ref<IData>& data) {
    if (data) AddRecordSet(response, data);
  };

  switch (request.GetRequestID()) {
    case Record::Read: {
      CheckDataClassExists(params, dataClass);
      const Ref<IStorage> storage = NamedStorage(params, dataClass);
      const Ref<ITransaction> work = transaction();
      const bool includeArchive = DefaultedLenientBoolean(params, "includeArchive", false);
      const Ref<ICondition> condition = ObjectParameter<TCondition, ICondition>(params, "condition");
      const Ref<ISorting> sort = ObjectParameter<TSorting, ISorting>(params, "sort");
      const int32_t maxRecordsCount = DefaultedInteger(params, "maxRecordsCount", 0);
      const bool security = DefaultedBoolean(params, "security", true);
      for (const Ref<IData>& data : LoggedInSession()->RecordsRead(work, dataClass, storage, includeArchive, condition,
                                                                   sort, maxRecordsCount, security))
        addPayload(data);
      return;
    }
    case Record::Get: {
      const Ref<ITransaction> work = checkedTransaction();
      if (params.Exists("storage")) {
        const Ref<IStorage> storage = NamedStorage(params, dataClass);
        const std::string id = MandatoryText(params, "ID");
        addPayload(LoggedInSession()->RecordRead(work, dataClass, storage, id));
      } else {
        const bool includeArchive = DefaultedLenientBoolean(params, "includeArchive", false);
        const std::string id = MandatoryText(params, "ID");
        addPayload(LoggedInSession()->RecordRead(work, dataClass, includeArchive, id));
      }
      return;
    }
    case Record::RemarkRead: {
      const Ref<ITransaction> work = checkedTransaction();
      // Always asked by name: a missing or empty name finds no storage.
      const Ref<IStorage> storage = dataClass->GetStorageByName(DefaultedText(params, "storage", ""));
      const std::string id = MandatoryText(params, "ID");
      addPayload(LoggedInSession()->RemarksRead(work, dataClass, storage, id));
      return;
    }
    case Record::Add: {
      const Ref<ITransaction> work = checkedTransaction();
      const std::string id = MandatoryDirectText(params, "ID");
      const Ref<IParameters> fields = FieldsParameter(params);
      const Ref<ILogAttributes> changedFields = ChangedFieldsParameter(params);
      LoggedInSession()->RecordAdd(work, dataClass, id, fields, changedFields);
      return;
    }
    case Record::Edit: {
      const Ref<ITransaction> work = checkedTransaction();
      const std::string id = MandatoryDirectText(params, "ID");
      const Ref<IParameters> fields = FieldsParameter(params);
      const bool unlock = DefaultedBoolean(params, "unlock", true);
      const Ref<ILogAttributes> changedFields = ChangedFieldsParameter(params);
      LoggedInSession()->RecordEdit(work, dataClass, id, fields, unlock, changedFields);
      return;
    }
    case Record::Delete: {
      const Ref<ITransaction> work = checkedTransaction();
      const std::string id = MandatoryText(params, "ID");
      const bool unlock = DefaultedBoolean(params, "unlock", true);
      const Ref<ILogAttributes> changedFields = ChangedFieldsParameter(params);
      LoggedInSession()->RecordDelete(work, dataClass, id, unlock, changedFields);
      return;
    }
    case Record::RemarkAdd: {
      const Ref<ITransaction> work = checkedTransaction();
      const std::string id = MandatoryText(params, "ID");
      const TDateTime date = MandatoryDateTime(params, "DAT");
      const std::string note = MandatoryDirectText(params, "NOTE");
      LoggedInSession()->RemarkAdd(work, dataClass, id, date, note);
      return;
    }
    case Record::RemarkDelete: {
      const Ref<ITransaction> work = checkedTransaction();
      const std::string id = MandatoryText(params, "ID");
      const TDateTime date = MandatoryDateTime(params, "DAT");
      LoggedInSession()->RemarkDelete(work, dataClass, id, date);
      return;
    }
    case Record::Replace: {
      const Ref<ITransaction> work = checkedTransaction();
      const std::string id = MandatoryText(params, "ID");
      const std::string newID = MandatoryText(params, "NEW_ID");
      const bool takeOverDetails = MandatoryBoolean(params, "takeoverDetails");
      LoggedInSession()->RecordReplace(work, dataClass, id, newID, takeOverDetails);
      return;
    }
    case Record::MarkRead: {
      const Ref<ITransaction> work = checkedTransaction();
      const std::string id = MandatoryText(params, "ID");
      const TDateTime accessDate = DefaultedDateTime(params, "ACSDAT", 0);
      LoggedInSession()->RecordMarkAsRead(work, dataClass, id, accessDate);
      return;
    }
    case Record::Finalize: {
      const Ref<ITransaction> work = checkedTransaction();
      const std::string id = MandatoryText(params, "ID");
      LoggedInSession()->RecordFinalize(work, dataClass, id);
      return;
    }
    case Record::Lock: {
      const Ref<IRecordLockInfos> locks = RequiredLocks(params);
      const bool locked = LoggedInSession()->RecordsLock(locks);
      AddLockResults(response, "locked", locked, locks);
      return;
    }
    case Record::Unlock: {
      const Ref<IRecordLockInfos> locks = RequiredLocks(params);
      const bool force = DefaultedBoolean(params, "force", false);
      const bool unlocked = LoggedInSession()->RecordsUnlock(force, locks);
      AddLockResults(response, "unlocked", unlocked, locks);
      return;
    }
    case Record::QuerySelect:
    case Record::QueryInsert:
    case Record::QueryUpdate:
    case Record::QueryDelete:
    case Record::QueryExists:
    case Record::QueryRunSQL:
    case Record::QueryRunProc:
    case Record::QuerySQLs:
      ProcessQueryRequests(request, response);
      return;
    default:
      return;
  }
}

}  // namespace kz
