/*
 * Fills, searches and copies lists of record locks and turns them to and from JSON text. New locks
 * come from AddLock, whether a caller, a list copy or the serializer's _Add asks for one, so the
 * list owns each from the start. List copying empties the target, then leaves the fields to the
 * per-lock Assign.
 */
#include "Common.RecordLockInfo.h"

#include <memory>

namespace kz {

void TRecordLockInfo::Assign(const IRecordLockInfo* source) {
  if (!source) {
    fSessionID = 0;
    fUser.clear();
    fComp.clear();
    fIPAddress.clear();
    fCls.clear();
    fID.clear();
    fStatus.clear();
    fLockDate = 0;
    return;
  }
  fSessionID = source->GetSessionID();
  fUser = source->GetUser();
  fComp = source->GetComp();
  fIPAddress = source->GetIPAddress();
  fCls = source->GetCls();
  fID = source->GetID();
  fStatus = source->GetStatus();
  fLockDate = source->GetLockDate();
}

const TClassInfo* TRecordLockInfo::GetClassInfo() const {
  using L = TRecordLockInfo;
  // Built once and shared by all instances. The session has no entry, so a lock read back from
  // text keeps session 0, while Assign does carry it over.
  static const TClassInfo info(nullptr, {
                                            Published<L>("cls", &L::GetCls, &L::SetCls),
                                            Published<L>("id", &L::GetID, &L::SetID),
                                            Published<L>("user", &L::GetUser, &L::SetUser),
                                            Published<L>("comp", &L::GetComp, &L::SetComp),
                                            Published<L>("ipAddress", &L::GetIPAddress, &L::SetIPAddress),
                                            Published<L>("lockDate", &L::GetLockDate, &L::SetLockDate).AsDateTime(),
                                            Published<L>("status", &L::GetStatus, &L::SetStatus),
                                        });
  return &info;
}

TRecordLockInfo* TRecordLockInfos::AddLock() {
  auto lock = std::make_unique<TRecordLockInfo>();
  // The unique_ptr lets go only after Add returns, so a throwing Add does not leak the lock.
  fList.Add(lock.get());
  return lock.release();
}

IRecordLockInfo* TRecordLockInfos::Get(std::string_view id) {
  return fList.Find([id](TRecordLockInfo* const& lock) { return lock->GetID() == id; });
}

void TRecordLockInfos::Delete(std::string_view id) {
  fList.Delete([id](TRecordLockInfo* const& lock) { return lock->GetID() == id; });
}

void TRecordLockInfos::Assign(IRecordLockInfos* source) {
  // Must precede Clear, which would otherwise empty the source before it is copied.
  if (source && source->_obj() == this) return;
  Clear();
  if (!source) return;
  const int32_t count = source->Count();
  for (int32_t i = 0; i < count; ++i) AddLock()->Assign(source->Get(i));
}

void TRecordLockInfos::FromString(std::string_view text) {
  // The old locks are gone even if reading the text then fails.
  Clear();
  StringToObject(text, this, kJsonReadOptions);
}

std::string TRecordLockInfos::ToString() { return ObjectToString(this, kJsonWriteOptions); }

}  // namespace kz
