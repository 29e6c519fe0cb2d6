// The grantee administration and login operations of TServerSession: each
// administration operation checks the session grantee's right on the
// administration class, hands its arguments to a new grantee service and,
// when it changed grantees, stamps the change so that every session's next
// login asks the grantee service again.
#include "Server.Session.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Security.h"
#include "Common.Text.h"
#include "Common.Types.h"
#include "Common.PasswordHash.h"
#include "Common.Utils.h"

#include "Common.Data.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.UserStatistics.h"
#include "Common.Variant.h"

namespace kz {

namespace {

const std::string kAdministration(EDataClass::Administration);
const std::string kWholeAdministration(EDataClass::WholeClass);
// The right codes of the administration class's catalogue.
using namespace RightCodes;

}  // namespace

void TServerSession::GranteesChanged() { fGranteesChangedAt.store(fClock.UtcNow()); }

Ref<IData> TServerSession::GranteesRead() {
  CheckAccessRight(nullptr, kAdministration, kWholeAdministration);
  return Service()->New()->GranteeService()->GranteesRead();
}

Ref<IData> TServerSession::GranteesRead(uint16_t granteeType) {
  CheckAccessRight(nullptr, kAdministration, kWholeAdministration);
  return Service()->New()->GranteeService()->GranteesRead(granteeType);
}

void TServerSession::GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                                const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                const std::string& description, const std::string& occupation,
                                const std::string& title, const std::string& email, int32_t lockingPeriod) {
  CheckRight(nullptr, kAdministration, kWholeAdministration, kCreate, true);
  Service()->New()->GranteeService()->GranteeAdd(id, name, label, distinguishedName, enabled, granteeType,
                                                 description, occupation, title, email, lockingPeriod);
  GranteesChanged();
}

void TServerSession::GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                                 const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                 const std::string& description, const std::string& occupation,
                                 const std::string& title, const std::string& email, int32_t lockingPeriod) {
  CheckRight(nullptr, kAdministration, kWholeAdministration, kChange, true);
  Service()->New()->GranteeService()->GranteeEdit(id, name, label, distinguishedName, enabled, granteeType,
                                                  description, occupation, title, email, lockingPeriod);
  GranteesChanged();
}

void TServerSession::GranteeDelete(const std::string& id) {
  CheckRight(nullptr, kAdministration, kWholeAdministration, kDelete, true);
  Service()->New()->GranteeService()->GranteeDelete(id);
  GranteesChanged();
}

Ref<IData> TServerSession::GranteeMembersRead(const std::string& granteeID, const std::string& dsDN) {
  CheckAccessRight(nullptr, kAdministration, kWholeAdministration);
  return Service()->New()->GranteeService()->GranteeMembersRead(granteeID, dsDN);
}

Ref<IData> TServerSession::GranteeMemberOfRead(const std::string& granteeID, const std::string& dsDN) {
  CheckAccessRight(nullptr, kAdministration, kWholeAdministration);
  return Service()->New()->GranteeService()->GranteeMemberOfRead(granteeID, dsDN);
}

// A membership is the group's: the right on the parent decides.
void TServerSession::GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) {
  CheckRight(nullptr, kAdministration, granteeParentID, kChange, true);
  Service()->New()->GranteeService()->GranteeRelationAdd(granteeID, granteeParentID);
  GranteesChanged();
}

void TServerSession::GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) {
  CheckRight(nullptr, kAdministration, granteeParentID, kChange, true);
  Service()->New()->GranteeService()->GranteeRelationDelete(granteeID, granteeParentID);
  GranteesChanged();
}

void TServerSession::GranteeChangePassword(const std::string& id, const std::string& password,
                                           const std::string& oldPassword) {
  CheckRight(nullptr, kAdministration, id, kPassword, true);
  Service()->New()->GranteeService()->GranteeChangePassword(id, password, oldPassword);
  GranteesChanged();
}

void TServerSession::GranteeResetPassword(const std::string& id, const std::string& password) {
  // Asked whether or not the session is secured, and before anything is
  // logged.
  if (!IsAdministrator()) throw EAccessDenied("Only members of Administrators group can reset password!");
  GetLog()->LogOperation("Grantee Reset Password: " + id);
  Service()->New()->GranteeService()->GranteeResetPassword(id, password);
  GranteesChanged();
}

// Anybody's own language; another grantee's only with the change right on
// the administration as a whole. A language alone is no reason to log in
// anew, so the stamp stays.
void TServerSession::GranteeChangeLanguage(const std::string& id, const std::string& language) {
  if (!SameText(id, GetID())) CheckRight(nullptr, kAdministration, kWholeAdministration, kChange, true);
  Service()->New()->GranteeService()->GranteeChangeLanguage(id, language);
}

std::string TServerSession::CheckForOpenedSessions() { return {}; }
void TServerSession::EndSession(int64_t) {}


std::vector<Ref<IData>> TServerSession::GranteeLogin(const std::string& system, const std::string& userName,
                                                     const std::string& password, const std::string& computer,
                                                     const std::string& computerUID,
                                                     const std::string& applicationType) {
  std::unique_lock<std::shared_mutex> hold(fLock);
  const std::string digest = CryptedPasswordDigest(password);
  {
    std::lock_guard<std::mutex> state(fStateLock);
    // Names compare exactly: "John" is never served from the login of
    // "john", whose stored name the service hands back.
    if (!fGrantee.Data.empty() && !digest.empty() && fGrantee.Name == userName &&
        SameDigest(fGrantee.PasswordDigest, digest) && fGrantee.LastLoginAt > fGranteesChangedAt.load())
      return fGrantee.Data;
  }
  GetLog()->LogOperation("Grantee Login: " + userName + "/" + system);
  // Taken before the read: a grantee change stamped while the read runs is
  // later than this login, so its cached answer is not served again.
  const TDateTime loginAt = fClock.UtcNow();
  std::vector<Ref<IData>> data = Service()->New()->GranteeService()->GranteeLogin(userName, password);
  if (data.empty() || !data.front() || data.front()->GetRecordsCount() == 0) {
    // No identity of an earlier login may outlive a failed one: the rights
    // checks read these fields.
    ClearGranteeFields();
    return {};
  }
  const Ref<IData>& grantee = data.front();
  TGranteeFields fields;
  fields.LastLoginAt = loginAt;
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
