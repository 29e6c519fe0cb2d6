// The grantee service: users and groups (SYS$GRANTEE), their memberships
// (SYS$GRANTEE_RELATION), passwords and language. Every change is written to
// the system storage and to every storage that replicates grantees, in one
// server transaction; reads go to the system storage.
//
// The service checks no class rights (the session facade does), but it
// keeps administrators' accounts, the names "root" and "admin" and the
// memberships of "admin" and "dev" to administrators and to sessions with
// security off.
//
// Ownership: a new service per call (from the session's service creator).
// Threads: a service object serves one call; any number run at once.
#pragma once

#include <string>
#include <vector>

#include "Server.Service.h"

namespace kz {

class TGranteeService final : public TBaseService, public IGranteeService {
 public:
  TGranteeService(const Ref<IkzServer>& server, const Ref<IServerSession>& session);

  Ref<IData> GranteesRead() override;
  Ref<IData> GranteesRead(uint16_t granteeType) override;
  // Refuses, before any storage is touched, a name longer than 20 UTF-16
  // units, one holding ";", ":", ",", "#", "/", "\" or a control character,
  // "." and "..", and (for sessions that are no administrators) "root" and
  // "admin". The ID must be usable for a new object; it is stored upper-cased.
  void GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                  const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                  const std::string& description, const std::string& occupation, const std::string& title,
                  const std::string& email, int32_t lockingPeriod) override;
  // The name tests of GranteeAdd; an unknown ID changes nothing.
  void GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                   const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                   const std::string& description, const std::string& occupation, const std::string& title,
                   const std::string& email, int32_t lockingPeriod) override;
  // Also removes the grantee's entries from the ACL texts of the objects
  // its rights index names. An ID that is no grantee's changes nothing.
  void GranteeDelete(const std::string& id) override;
  Ref<IData> GranteeMembersRead(const std::string& granteeID, const std::string& unused) override;
  Ref<IData> GranteeMemberOfRead(const std::string& granteeID, const std::string& distinguishedName) override;
  void GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) override;
  void GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) override;
  // Both store the Argon2id hash of the decrypted password, in one
  // transaction of the root session with the read and checks before it.
  void GranteeChangePassword(const std::string& id, const std::string& password,
                             const std::string& oldPassword) override;
  void GranteeResetPassword(const std::string& id, const std::string& password) override;
  void GranteeChangeLanguage(const std::string& id, const std::string& language) override;
  // Local grantees are verified here against the stored value the system
  // storage's AUTHENTICATE_GRANTEE hands out (NAME in, PWD out); grantees
  // with a DSDN, and names unknown locally, by the directory-services
  // storage's AUTHENTICATE_GRANTEE (NAME, plain PWD in, AUTHENTICATED out).
  // Disabled grantees and names the name rules refuse get the empty list
  // before any procedure runs. Provisioning writes no creator grant.
  std::vector<Ref<IData>> GranteeLogin(const std::string& userName, const std::string& password) override;

 private:
  void AddGrantee(const std::string& id, const std::string& name, const std::string& label,
                  const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                  const std::string& description, const std::string& occupation, const std::string& title,
                  const std::string& email, int32_t lockingPeriod, bool grantCreator);
  // GranteeAdd of a directory record's fields under `id` and `name`,
  // without creator grant.
  void AddGranteeFrom(const Ref<IData>& rows, int32_t row, const std::string& id, const std::string& name);
  void AddRelation(const Ref<ITransaction>& transaction, const std::string& granteeID,
                   const std::string& granteeParentID);
  void DeleteRelation(const Ref<ITransaction>& transaction, const std::string& granteeID,
                      const std::string& granteeParentID);
  bool VerifyLocalPassword(const std::string& name, const std::string& id, const std::string& password);
  // Whether `password` (a CryptPassword text) is a live one-time secret of
  // the grantee `name`, from a loopback peer.
  bool AcceptsLoginSecret(const std::string& name, const std::string& password);
  bool VerifyDirectoryPassword(const Ref<IStorage>& directory, const std::string& name, const std::string& password);
  Ref<IData> ProvisionDirectoryUser(const Ref<IStorage>& directory, const std::string& userName);
  std::string FindDirectoryGroup(const std::string& distinguishedName, const std::string& name, uint16_t& type);
  bool SyncDirectoryGroups(const std::string& granteeID, const std::string& distinguishedName,
                           const Ref<IData>& groups);
  Ref<IServerSession> Caller();
  bool CallerIsExempt();
  void CheckName(const std::string& name);
  void CheckAdministratorsAccount(const Ref<ITransaction>& transaction, const std::string& id);
  void CheckReservedGroup(const Ref<ITransaction>& transaction, const std::string& groupID);
  void SetPassword(const std::string& id, const std::string& password, const std::string* oldPassword);
  void RemoveFromAcls(const Ref<ITransaction>& transaction, const std::string& id, const std::string& name);
};

}  // namespace kz
