// The security management service: keeps the ACL texts of records and
// classes (SYS$ACL) with their access index (SYS$GRANTEE_RIGHTS) and answers
// right and access questions from them.
//
// Ownership: a new service per call (from the session's service creator);
// every evaluator it makes lives only inside the call that made it.
// Threads: a service object serves one call; any number run at once.
#pragma once

#include <string>
#include <vector>

#include "Common.Security.h"
#include "Server.Service.h"

namespace kz {

class TSecurityManagementService final : public TBaseService, public ISecurityManagementService {
 public:
  // The ACL evaluator of one object: the text comes from the row read, the
  // groups from the list the session gives (never from the grantee object).
  class TSecurity final : public kz::TSecurity {
   public:
    TSecurity(std::string acl, kz::TSecurity* parent, TRightInfos* availableRights, const Ref<IGrantee>& grantee,
              std::vector<std::string> granteeMemberOf);
    bool IsMemberOf(IGrantee* grantee, std::string_view groupName) override;
    std::string Acl() override { return fAcl; }

   private:
    std::string fAcl;
    std::vector<std::string> fGranteeMemberOf;
  };

  TSecurityManagementService(const Ref<IkzServer>& server, const Ref<IServerSession>& session);

  // Both rewrite the object's ACL row and derive its index rows from the
  // text: one per named grantee holding an allowed right. `granteeID` is the
  // grantee the caller meant; the text decides. A text that does not parse
  // or names an unknown grantee raises EServerError before anything is
  // written.
  void RightsOnObjectGrant(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                           const std::string& objectID, const std::string& granteeID,
                           const std::string& acl) override;
  void RightsOnObjectRevoke(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                            const std::string& objectID, const std::string& granteeID,
                            const std::string& acl) override;
  std::string RightsOnObjectRead(const Ref<ITransaction>& transaction, const Ref<IGrantee>& grantee,
                                 const std::vector<std::string>& memberOfNames, const Ref<IDataClass>& dataClass,
                                 const std::string& objectID) override;
  bool CheckRight(const Ref<ITransaction>& transaction, const Ref<IGrantee>& grantee,
                  const std::vector<std::string>& memberOfNames, const Ref<IDataClass>& dataClass,
                  const std::string& objectID, const std::string& right) override;
  bool CheckAccessRight(const Ref<ITransaction>& transaction, const Ref<IGrantee>& grantee,
                        const std::vector<std::string>& memberOfIDs, const Ref<IDataClass>& dataClass,
                        const std::string& objectID) override;

  // The object a check or write names: the class's ID for the whole-class
  // ID, else the ID upper-cased.
  static std::string ObjectFor(const Ref<IDataClass>& dataClass, const std::string& objectID);
  // Logs one error for each well-known class the server checks rights on
  // that is not registered or lacks a right those checks name: such checks
  // deny, so the server still starts. Returns the number logged.
  static int32_t LogUncheckableClasses(IDataClasses& classes);
  // True when `id` holds an ACL row on the class's primary storage.
  static bool HasAcl(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& id);

 private:
  void WriteAcl(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass, const std::string& objectID,
                const std::string& acl);
};

}  // namespace kz
