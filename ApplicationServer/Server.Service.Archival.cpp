/*
 * The constructor starts a thread that first collects the classes to archive and then moves their
 * records class by class. Within one transaction per batch, each row is inserted into the archive
 * storage and deleted from the primary one, so a record is never committed in only one of the two
 * steps. A class that reports false ends the whole pass. The parameter list fParams is reused for
 * each row and belongs to the pass's thread once that runs.
 */
#include "Server.Service.Archival.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "Common.DateUtils.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Query.Interfaces.h"
#include "Common.Utils.h"
#include "Common.Variant.h"
#include "Server.h"

namespace kz {

namespace {

constexpr const char* kLogSource = "Archival";

// A period bound is unset when it is missing, null, or the null date or 0.
bool IsSetBound(const Variant& value) {
  if (value.IsNull() || value.IsEmpty()) return false;
  try {
    const TDateTime date = value.AsDateTime();
    return date != NullDate && date != 0;
  } catch (const Exception&) {
    // A bound that does not convert counts as set, so the class is not dropped here.
    return true;
  }
}

// Null, empty and unconvertible values all give an empty text, which matches neither a type nor,
// in the caller, the "A" it looks for.
std::string TextOf(const Variant& value) {
  try {
    return value.IsNull() || value.IsEmpty() ? std::string() : VarToStr(value);
  } catch (const Exception&) {
    return {};
  }
}

}  // namespace

TArchivalService::TArchivalService(const Ref<IkzServer>& server, const Ref<IServerSession>& session, TClock clock)
    : TBaseService(server, session), fClock(CompleteClock(std::move(clock))), fParams(ParametersFromArray({})) {
  // Started in the body, when the clock and the parameter list that the thread uses are already
  // built.
  fThread = std::thread([this] { RunArchival(); });
}

// Joins before the members are destroyed, since the thread still works with them.
TArchivalService::~TArchivalService() { WaitForPass(); }

void TArchivalService::WaitForPass() {
  // May be called repeatedly, as a joined thread is no longer joinable. A call from the pass's own
  // thread returns at once, because a thread cannot join itself.
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

void TArchivalService::RunArchival() {
  SetThreadName("Archival");
  try {
    const Ref<IData> rows = Session()->Service()->New()->StorageService()->DataClassStoragesRead();
    const Ref<IServerDataClasses> registry = Server()->GetDataClasses();
    std::vector<Ref<IDataClass>> classes;
    for (int32_t row = 0; rows && registry && row < rows->GetRecordsCount(); ++row) {
      if (TextOf(rows->GetValueByName(row, "TYP")) != "A") continue;
      // Both ends of the period are needed; a row with only one of them does not bring its class
      // into the pass.
      if (!IsSetBound(rows->GetValueByName(row, "APS")) || !IsSetBound(rows->GetValueByName(row, "APE"))) continue;
      const Ref<IDataClass> dataClass = registry->GetByID(TextOf(rows->GetValueByName(row, "CLS")));
      if (!dataClass) continue;
      // A class with two archive storages has two rows but is listed once, because
      // RunDataClassArchival visits all its archive storages itself.
      if (std::none_of(classes.begin(), classes.end(),
                       [&](const Ref<IDataClass>& listed) { return listed.get() == dataClass.get(); }))
        classes.push_back(dataClass);
    }
    for (const Ref<IDataClass>& dataClass : classes)
      if (!RunDataClassArchival(dataClass)) return;
  } catch (...) {
    // No exception may leave the thread's function, as that would end the process.
    Log()->LogError(kLogSource, MessageOf(std::current_exception()));
  }
}

// Returns the same list each time, so the result holds only until the next call and must be used
// up before it.
Ref<IParameters> TArchivalService::_AttributesFromRecord(const Ref<IData>& rows, int32_t row) {
  fParams->Clear();
  TStrings& fields = rows->GetFields();
  for (int32_t field = 0; field < rows->GetFieldsCount(); ++field) fParams->Add(fields[field], rows->GetValue(row, field));
  return fParams;
}

bool TArchivalService::RunDataClassArchival(const Ref<IDataClass>& dataClass) {
  const std::string name = dataClass->GetName();
  if (dataClass->GetBaseClass() || dataClass->IsDocumentClass() || dataClass->IsMonitoredUserAccess()) {
    Log()->LogInfo("Archival skips {}: only the records of root classes without documents or access records move",
                   name);
    // A skipped class counts as done, and the pass goes on with the next one.
    return true;
  }
  const TDateTime now = Session()->ServerTime();
  const Ref<ITransaction> transaction = Session()->AcquireTransaction();
  const Ref<IStorage> primary = dataClass->GetPrimaryStorage();
  const std::string rootName = dataClass->GetRootClass() ? dataClass->GetRootClass()->GetName() : name;
  for (const Ref<IStorage>& archive : dataClass->GetArchiveStorages()->ToArray()) {
    const TDateTime start = archive->GetArchivalPeriodStart();
    // Only the start is tested: a period that has already ended is still archived.
    if (start > now) continue;
    // The added day takes in the last day: an end of 31 January at midnight gives an upper bound
    // of 1 February at midnight.
    const Variant bounds = Variant::ArrayOf(
        {Variant::FromDateTime(start), Variant::FromDateTime(archive->GetArchivalPeriodEnd() + 1.0)});
    int32_t count = 0;
    // No offset is needed, because moved records have left the primary storage and the next query
    // finds the rest. With 2,500 records the batches are 1000, 1000 and 500, and the short one
    // ends the loop; exactly 2,000 take a third, empty batch.
    do {
      count = 0;
      bool stopped = false;
      transaction->Start();
      try {
        const std::vector<Ref<IData>> results = transaction->Query({primary}, name, "", true)
                                                    ->Where("MDAT", TConditionOperator::coBetween, bounds, {})
                                                    ->Limit(kBatchSize)
                                                    ->Select(TArrayString{"*"});
        for (const Ref<IData>& rows : results) {
          if (!rows) continue;
          count = rows->GetRecordsCount();
          for (int32_t row = 0; row < count && !stopped; ++row) {
            // Tested before a row is touched, so a stop never falls between its insert and its
            // delete.
            if (!Server()->IsStarted()) {
              stopped = true;
              break;
            }
            transaction->Query({archive}, name, "", false)->Insert(_AttributesFromRecord(rows, row));
            transaction->Query({primary}, rootName, "", false)
                ->Where("ID", TConditionOperator::coEqual, rows->GetValueByName(row, "ID"), {})
                ->Delete();
            // The pause falls inside the open transaction: a full batch of 1000 rows holds it for
            // at least 10 s.
            fClock.Sleep(kPauseMs);
          }
        }
        // Also reached after a stop, which keeps the rows moved so far.
        transaction->Commit();
      } catch (...) {
        const std::string message = MessageOf(std::current_exception());
        try {
          transaction->Rollback();
        } catch (...) {
          // The batch's own failure is the one to report.
        }
        Log()->LogError(fmt::format("Archival of {} into {} failed; the batch stays in {}", name, archive->GetName(),
                                    primary ? primary->GetName() : std::string()),
                        message);
        // Ending here avoids a loop, since the rolled-back records would be selected again by the
        // next query.
        return false;
      }
      if (stopped) {
        Log()->LogInfo("Archival of {} ends: the server has stopped", name);
        return false;
      }
    } while (count >= kBatchSize);
  }
  return true;
}

}  // namespace kz
