// The remark service: free-text remarks of records, kept as rows of the
// system table SYS$NOTE (ID = the record, CUSR = the writer's grantee ID,
// DAT = the caller's date-time, NOTE = the text; ID and DAT are the key) in
// the storages of the record's data class. Every call works in the caller's
// transaction and neither starts nor commits it. The service checks no
// rights and does not check that the record exists: the session facade
// checks the caller's access to the record, and any caller it admits may
// delete any remark of that record.
//
// Threads: a service object serves one call on the caller's thread.
#pragma once

#include <string>

#include "Server.Interfaces.h"
#include "Server.Service.h"

namespace kz {

class TRemarkService final : public TBaseService, public IRemarkService {
 public:
  using TBaseService::TBaseService;

  // The remarks of the record, newest first, from `storage` when given,
  // else from the class's primary storage (archive storages of type "A"
  // are read too, but only the first storage's set is returned). None when
  // the storage gave no record set. Raises EServerError "Data class %s does
  // not have any working storage attached!" without a storage and without
  // a primary storage, and "Data class %s does not have a storage %s
  // attached!" for a storage that is not one of the class's.
  Ref<IData> RemarksRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                         const Ref<IStorage>& storage, const std::string& recordID) override;
  // Into the primary storage; a second remark with the same record and
  // date-time fails on the table's primary key.
  void RemarkAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& recordID,
                 TDateTime date, const std::string& remarkText) override;
  // The remark whose date-time equals `date` exactly (as read back);
  // nothing matching is no error.
  void RemarkDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& recordID,
                    TDateTime date) override;

 private:
  Ref<IStorage> PrimaryStorage(const Ref<IDataClass>& dataClass, const char* operation) const;
};

}  // namespace kz
