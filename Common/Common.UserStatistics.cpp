/*
 * Copies user session records and turns a list of them into JSON and back. The class info of
 * TLoggedUser ties each JSON key to a getter and setter, and the list hands itself to the
 * serializer, which can reach its entries through IListSerialization.
 */
#include "Common.UserStatistics.h"

#include <memory>

namespace kz {

// The cleared state has session id -1, while a newly built object starts with 0.
void TLoggedUser::Assign(const ILoggedUserStatistics* source) {
  if (!source) {
    fSessionID = -1;
    fID.clear();
    fLastLoginAt = 0;
    fLabel.clear();
    fComputer.clear();
    fIPAddress.clear();
    fUserName.clear();
    fBytesReceived = 0;
    fBytesSent = 0;
    fLastRequestAt = 0;
    fApplicationType.clear();
    return;
  }
  fSessionID = source->GetSID();
  fID = source->GetID();
  fLastLoginAt = source->GetLastLoginAt();
  fLabel = source->GetLabel();
  fComputer = source->GetComputer();
  fIPAddress = source->GetIPAddress();
  fUserName = source->GetUserName();
  fBytesReceived = source->GetBytesReceived();
  fBytesSent = source->GetBytesSent();
  fLastRequestAt = source->GetLastRequestAt();
  fApplicationType = source->GetApplicationType();
}

// Built once, at the first call, and shared by all instances. A key missing here is not published,
// even if the field has accessors.
const TClassInfo* TLoggedUser::GetClassInfo() const {
  using U = TLoggedUser;
  static const TClassInfo info(
      nullptr, {
                   Published<U>("sid", &U::GetSID, &U::SetSID),
                   Published<U>("id", &U::GetID, &U::SetID),
                   Published<U>("userName", &U::GetUserName, &U::SetUserName),
                   Published<U>("label", &U::GetLabel, &U::SetLabel),
                   Published<U>("computer", &U::GetComputer, &U::SetComputer),
                   Published<U>("ipAddress", &U::GetIPAddress, &U::SetIPAddress),
                   Published<U>("lastLoginAt", &U::GetLastLoginAt, &U::SetLastLoginAt).AsDateTime(),
                   Published<U>("lastRequestAt", &U::GetLastRequestAt, &U::SetLastRequestAt).AsDateTime(),
                   Published<U>("bytesSent", &U::GetBytesSent, &U::SetBytesSent),
                   Published<U>("bytesReceived", &U::GetBytesReceived, &U::SetBytesReceived),
                   Published<U>("applicationType", &U::GetApplicationType, &U::SetApplicationType),
               });
  return &info;
}

TLoggedUser* TLoggedUsers::AddUser() {
  auto user = std::make_unique<TLoggedUser>();
  // The list takes ownership here, and release follows only afterwards, so the entry is still
  // freed if adding throws.
  fList.Add(user.get());
  return user.release();
}

void TLoggedUsers::FromString(std::string_view text) {
  // The old entries are gone before parsing starts, so a text that fails to parse does not bring
  // them back.
  Clear();
  StringToObject(text, this, kJsonReadOptions);
}

std::string TLoggedUsers::ToString() { return ObjectToString(this, kJsonWriteOptions); }

}  // namespace kz
