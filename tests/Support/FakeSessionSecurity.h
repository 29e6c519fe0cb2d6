// What the rights checks of a real TServerSession need in tests: a
// security-management stand-in that answers from a table, and a logged-in
// grantee for the session. Test-only; not thread-safe.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Server.Interfaces.h"
#include "Server.Session.h"

namespace kz::testing {

// A security-management stand-in whose grants, revokes and reads do
// nothing; the checks are the deriving stand-in's.
class NoGrantsSecurity : public TInterfacedObject, public ISecurityManagementService {
 public:
  void RightsOnObjectGrant(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&,
                           const std::string&) override {}
  void RightsOnObjectRevoke(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&,
                            const std::string&) override {}
  std::string RightsOnObjectRead(const Ref<ITransaction>&, const Ref<IGrantee>&, const std::vector<std::string>&,
                                 const Ref<IDataClass>&, const std::string&) override {
    return {};
  }
};

// Grants the "object/right" pairs of fAllowed and access to the objects of
// fAccess. With a call list, records every question in it as
// "right? object" or "access? object".
class FacadeSecurity final : public NoGrantsSecurity {
 public:
  explicit FacadeSecurity(std::vector<std::string>* calls = nullptr) : fCalls(calls) {}
  bool CheckRight(const Ref<ITransaction>&, const Ref<IGrantee>&, const std::vector<std::string>&,
                  const Ref<IDataClass>&, const std::string& objectID, const std::string& right) override {
    if (fCalls) fCalls->push_back(right + "? " + objectID);
    return fAllowed.count(objectID + "/" + right) > 0;
  }
  bool CheckAccessRight(const Ref<ITransaction>&, const Ref<IGrantee>&, const std::vector<std::string>&,
                        const Ref<IDataClass>&, const std::string& objectID) override {
    if (fCalls) fCalls->push_back("access? " + objectID);
    return fAccess.count(objectID) > 0;
  }
  std::set<std::string> fAllowed, fAccess;

 private:
  std::vector<std::string>* fCalls;  // the test's, or none
};

// Logs `session` in as the grantee `id` / `name` in the groups named, with
// its rights checks on or off; returns the session.
template <class TSession>
Ref<TSession> LoggedIn(Ref<TSession> session, const std::string& id, const std::string& name,
                       std::vector<std::string> groupNames = {}, bool secured = true) {
  TServerSession::TGranteeFields fields;
  fields.ID = id;
  fields.Name = name;
  fields.MemberOfNames = std::move(groupNames);
  session->SetGranteeFields(std::move(fields));
  session->SetEnableSecurity(secured);
  return session;
}

}  // namespace kz::testing
