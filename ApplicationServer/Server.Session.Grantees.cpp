// The grantee administration and login operations of TServerSession. Until their
// work is built, the administration operations raise EServerError naming
// themselves.
#include "Server.Session.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Common.Log.h"
#include "Common.PasswordHash.h"
#include "Common.Utils.h"

#include "Common.Data.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.UserStatistics.h"
#include "Common.Variant.h"

namespace kz {

Ref<IData> TServerSession::GranteesRead() { NotAvailable("GranteesRead"); }
Ref<IData> TServerSession::GranteesRead(uint16_t) { NotAvailable("GranteesRead"); }
void TServerSession::GranteeAdd(const std::string&, const std::string&, const std::string&, const std::string&, bool, uint16_t, const std::string&, const std::string&, const std::string&, const std::string&, int32_t) { NotAvailable("GranteeAdd"); }
void TServerSession::GranteeEdit(const std::string&, const std::string&, const std::string&, const std::string&, bool, uint16_t, const std::string&, const std::string&, const std::string&, const std::string&, int32_t) { NotAvailable("GranteeEdit"); }
void TServerSession::GranteeDelete(const std::string&) { NotAvailable("GranteeDelete"); }
Ref<IData> TServerSession::GranteeMembersRead(const std::string&, const std::string&) { NotAvailable("GranteeMembersRead"); }
Ref<IData> TServerSession::GranteeMemberOfRead(const std::string&, const std::string&) { NotAvailable("GranteeMemberOfRead"); }
void TServerSession::GranteeRelationAdd(const std::string&, const std::string&) { NotAvailable("GranteeRelationAdd"); }
void TServerSession::GranteeRelationDelete(const std::string&, const std::string&) { NotAvailable("GranteeRelationDelete"); }
void TServerSession::GranteeChangePassword(const std::string&, const std::string&, const std::string&) { NotAvailable("GranteeChangePassword"); }
void TServerSession::GranteeResetPassword(const std::string&, const std::string&) { NotAvailable("GranteeResetPassword"); }
void TServerSession::GranteeChangeLanguage(const std::string&, const std::string&) { NotAvailable("GranteeChangeLanguage"); }
std::string TServerSession::CheckForOpenedSessions() { NotAvailable("CheckForOpenedSessions"); }
void TServerSession::EndSession(int64_t) { NotAvailable("EndSession"); }


namespace {

// The digest of the plain password of a CryptPassword text; a text that
// does not decrypt has none, so it is never taken for a cached login.
std::string DigestOfCrypted(const std::string& password) {
  std::string plain;
  try {
    plain = DecryptPassword(password);
  } catch (const std::exception&) {
    return {};
  }
  std::string digest = PasswordDigest(plain);
  std::fill(plain.begin(), plain.end(), '\0');
  return digest;
}

}  // namespace

std::vector<Ref<IData>> TServerSession::GranteeLogin(const std::string& system, const std::string& userName,
                                                     const std::string& password, const std::string& computer,
                                                     const std::string& computerUID,
                                                     const std::string& applicationType) {
  std::unique_lock<std::shared_mutex> hold(fLock);
  const std::string digest = DigestOfCrypted(password);
  {
    std::lock_guard<std::mutex> state(fStateLock);
    // Names compare exactly: "John" is never served from the login of
    // "john", whose stored name the service hands back.
    if (!fGrantee.Data.empty() && !digest.empty() && fGrantee.Name == userName &&
        SameDigest(fGrantee.PasswordDigest, digest) && fGrantee.LastLoginAt > fGranteesChangedAt.load())
      return fGrantee.Data;
  }
  GetLog()->LogOperation("Grantee Login: " + userName + "/" + system);
  std::vector<Ref<IData>> data = Service()->New()->GranteeService()->GranteeLogin(userName, password);
  if (data.empty() || !data.front() || data.front()->GetRecordsCount() == 0) {
    // No identity of an earlier login may outlive a failed one: the rights
    // checks read these fields.
    ClearGranteeFields();
    return {};
  }
  const Ref<IData>& grantee = data.front();
  TGranteeFields fields;
  fields.LastLoginAt = fClock.UtcNow();
  fields.ID = VarToStr(grantee->GetValueByName(0, "ID"));
  fields.Name = V2Str(grantee->GetValueByName(0, "NAME"));
  fields.PasswordDigest = digest;
  fields.DistinguishedName = V2Str(grantee->GetValueByName(0, "DSDN"));
  fields.Label = V2Str(grantee->GetValueByName(0, "LABEL"));
  fields.Email = V2Str(grantee->GetValueByName(0, "EMAIL"));
  fields.Computer = computer;
  fields.ComputerUID = computerUID;
  fields.ApplicationType = applicationType;
  fields.Language = V2Str(grantee->GetValueByName(0, "LANG"));
  if (data.size() > 1 && data[1])
    for (int32_t row = 0; row < data[1]->GetRecordsCount(); ++row) {
      fields.MemberOfIDs.push_back(V2Str(data[1]->GetValueByName(row, "ID")));
      fields.MemberOfNames.push_back(V2Str(data[1]->GetValueByName(row, "NAME")));
    }
  fields.Data = data;
  const Ref<ILog> sessionLog = kz::Log(fields.Name + "@" + fields.Computer);
  const std::string id = fields.ID;
  SetGranteeFields(std::move(fields));
  {
    std::lock_guard<std::mutex> state(fStateLock);
    fLog = sessionLog;
  }
  if (const Ref<ITrackChangeService> tracking = Service()->New()->TrackChangeService()) {
    tracking->TrackGranteeStart(id);
    tracking->TrackChanges();
  }
  return data;
}

void TServerSession::GranteeLogOut() {}

}  // namespace kz
