// The rights checks and rights-on-object operations of TServerSession.
//
// The checks fail closed: with security on and a grantee who is not an
// administrator, no class, an unknown class ID and a right the class's
// catalogue does not define all deny, whatever the caller's
// ignore-unknown-rights flag says.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "Common.Attributes.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Query.Interfaces.h"
#include "Common.RecordLockInfo.h"
#include "Common.Security.h"
#include "Common.Text.h"
#include "Common.Types.h"
#include "Common.Utils.h"
#include "Server.Service.Lock.h"
#include "Server.Service.SecurityManagement.h"
#include "Server.Session.h"

namespace kz {

namespace {

// The first placeholder takes a right's label, the literal "Access" or a joined list of labels.
// The second takes the class label, or the raw class ID when no class was found.
constexpr const char* kAccessDenied = "You do not have '{}' right granted on {}";
using namespace RightCodes;
// CheckRight uses this when the catalogue has no entry for the right, so there is no label and the
// code itself is printed.
constexpr const char* kRightUndefined = "Right '{}' is not defined for {}";

// The label a refusal names the class by; the ID the caller gave for an
// unknown class.
std::string ClassLabel(const Ref<IDataClass>& dataClass, const std::string& fallback = {}) {
  return dataClass ? dataClass->GetLabel() : fallback;
}

// Null covers three cases alike: no class, a class without a catalogue, and a right missing from
// it. CheckRightSilent turns null into a denial, while the throwing checks use it to pick their
// wording.
TRightInfo* CatalogueEntry(const Ref<IDataClass>& dataClass, const std::string& right) {
  const Ref<TRightInfos> rights = dataClass ? dataClass->AvailableRights() : nullptr;
  return rights ? rights->GetByRight(right) : nullptr;
}

// A new GUID as 32 upper-case hex digits, without separators.
std::string GuidDigits() {
  std::string digits;
  // Filtering on hex digits drops dashes and braces, so "{3f2a-..." starts as "3F2A". The casts to
  // unsigned char matter because the cctype functions are undefined for negative char values.
  for (char c : NewUnicodeGuid())
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return digits;
}

// The walk starts at the class itself, so a class counts as deriving from itself. A null level
// gives false, but base is dereferenced and must not be null.
bool DerivesFrom(Ref<IDataClass> level, const Ref<IDataClass>& base) {
  for (; level; level = level->GetBaseClass())
    if (SameText(level->GetID(), base->GetID())) return true;
  return false;
}

}  // namespace

// Accepts either letter case, and callers that store or compare the ID upper-case it themselves. A
// GUID with its dashes has 36 characters and fails on length.
bool IsHexID(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The checks ask this before they look at the class, the ID or the right, so an exempt session
// passes even with a null class or an undefined right.
bool TServerSession::ExemptFromRightsChecks() { return !GetEnableSecurity() || IsAdministrator(); }

Ref<ISecurityManagementService> TServerSession::Security() { return Service()->New()->SecurityManagementService(); }

// Using the caller's transaction lets the check see rows that transaction has written but not yet
// committed. The check methods call this after the exemption test, so an exempt session acquires
// no transaction here.
Ref<ITransaction> TServerSession::CheckTransaction(const Ref<ITransaction>& transaction) {
  return transaction ? transaction : AcquireTransaction();
}

// The object ID is passed on as given. The fallback to the whole class for classes without record
// security sits in CheckAccessRight, so a direct caller has to choose the right object itself.
bool TServerSession::CheckAccessRightSilent(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                            const std::string& objectID) {
  if (ExemptFromRightsChecks()) return true;
  if (!dataClass) return false;
  // Membership goes in as group IDs here, whereas CheckRightSilent passes group names. Both are
  // string vectors, so the compiler would not notice a swap.
  const std::vector<std::string> groups = ReadGrantee(&TGranteeFields::MemberOfIDs);
  return Security()->CheckAccessRight(CheckTransaction(transaction), Grantee(), groups, dataClass, objectID);
}

// The unnamed last parameter is the ignore-unknown-rights flag. It is accepted so callers can pass
// it through, but it has no effect on the answer.
bool TServerSession::CheckRightSilent(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const std::string& objectID, const std::string& right, bool) {
  if (ExemptFromRightsChecks()) return true;
  // A right the catalogue does not define is never enforced as granted.
  if (!dataClass || !CatalogueEntry(dataClass, right)) return false;
  const std::vector<std::string> groups = ReadGrantee(&TGranteeFields::MemberOfNames);
  return Security()->CheckRight(CheckTransaction(transaction), Grantee(), groups, dataClass, objectID, right);
}

bool TServerSession::CheckAnyRightSilent(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                         const std::string& objectID, const std::vector<std::string>& rights,
                                         bool ignoreUnknownRights) {
  if (ExemptFromRightsChecks()) return true;
  // The first right held ends the search. A right missing from the catalogue counts as not held
  // and the loop moves on, and an empty list gives false for a session that is not exempt.
  for (const std::string& right : rights)
    if (CheckRightSilent(transaction, dataClass, objectID, right, ignoreUnknownRights)) return true;
  return false;
}

void TServerSession::CheckAccessRight(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                      const std::string& objectID) {
  if (ExemptFromRightsChecks()) return;
  // A class without record security has its access decided for the class as a whole, so a record
  // ID is replaced by the whole-class ID. A null class takes the same branch, which avoids the
  // dereference, and is then denied by the silent check.
  const std::string object = dataClass && dataClass->HasSecurity() ? objectID : std::string(EDataClass::WholeClass);
  if (!CheckAccessRightSilent(transaction, dataClass, object))
    throw EAccessDenied(fmt::format(kAccessDenied, "Access", ClassLabel(dataClass)));
}

// Unlike CheckAccessRight, this passes objectID on unchanged, even for a class without record
// security.
void TServerSession::CheckRight(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                const std::string& objectID, const std::string& right, bool ignoreUnknownRights) {
  if (ExemptFromRightsChecks() || CheckRightSilent(transaction, dataClass, objectID, right, ignoreUnknownRights))
    return;
  // The refusal is already certain here, and the second lookup just selects the message. A null
  // class has no catalogue either, so it ends in the undefined-right message.
  if (const TRightInfo* entry = CatalogueEntry(dataClass, right))
    throw EAccessDenied(fmt::format(kAccessDenied, entry->GetLabel(), ClassLabel(dataClass)));
  throw EAccessDenied(fmt::format(kRightUndefined, right, ClassLabel(dataClass)));
}

void TServerSession::CheckAnyRight(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                   const std::string& objectID, const std::vector<std::string>& rights,
                                   bool ignoreUnknownRights) {
  if (ExemptFromRightsChecks() || CheckAnyRightSilent(transaction, dataClass, objectID, rights, ignoreUnknownRights))
    return;
  std::string names;
  for (const std::string& right : rights) {
    const TRightInfo* entry = CatalogueEntry(dataClass, right);
    // A right without a catalogue entry is listed by its code. Labels "Change" and "Delete" build
    // "Change, Delete, ", and the loop below trims that to "Change, Delete".
    names += (entry ? entry->GetLabel() : right) + ", ";
  }
  while (!names.empty() && (names.back() == ',' || names.back() == ' ')) names.pop_back();
  throw EAccessDenied(fmt::format(kAccessDenied, names, ClassLabel(dataClass)));
}

namespace {

// The ID is tried as given and then in upper case, so "ab12" also finds a class registered as
// "AB12". Null means no server, no registry or no such class: the checks refuse on it, while
// NewObjectID reads it as the ID not being taken by a class.
Ref<IDataClass> ClassByID(IkzServer* server, const std::string& id) {
  const Ref<IServerDataClasses> classes = server ? server->GetDataClasses() : nullptr;
  if (!classes) return nullptr;
  if (Ref<IDataClass> found = classes->GetByID(id)) return found;
  return classes->GetByID(AsciiUpperCase(id));
}

}  // namespace

void TServerSession::CheckAccessRight(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                                      const std::string& objectID) {
  // Leaving before the lookup means an exempt session is not refused for an unknown class ID.
  if (ExemptFromRightsChecks()) return;
  const Ref<IDataClass> dataClass = ClassByID(GetServer().get(), dataClassID);
  // With no class there is no label, so the message shows the ID the caller gave.
  if (!dataClass) throw EAccessDenied(fmt::format(kAccessDenied, "Access", dataClassID));
  CheckAccessRight(transaction, dataClass, objectID);
}

void TServerSession::CheckRight(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                                const std::string& objectID, const std::string& right, bool ignoreUnknownRights) {
  if (ExemptFromRightsChecks()) return;
  const Ref<IDataClass> dataClass = ClassByID(GetServer().get(), dataClassID);
  // An unknown class is refused before the right is looked at, which is why the message says
  // "Access" and not the right's name.
  if (!dataClass) throw EAccessDenied(fmt::format(kAccessDenied, "Access", dataClassID));
  CheckRight(transaction, dataClass, objectID, right, ignoreUnknownRights);
}

void TServerSession::CheckAnyRight(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                                   const std::string& objectID, const std::vector<std::string>& rights,
                                   bool ignoreUnknownRights) {
  if (ExemptFromRightsChecks()) return;
  const Ref<IDataClass> dataClass = ClassByID(GetServer().get(), dataClassID);
  // This refusal comes before the list of rights is read, so it does not depend on what the list
  // holds.
  if (!dataClass) throw EAccessDenied(fmt::format(kAccessDenied, "Access", dataClassID));
  CheckAnyRight(transaction, dataClass, objectID, rights, ignoreUnknownRights);
}

// Callers must go on with the returned ID, not their own: for a checked session it is the
// upper-case form. An exempt session gets its ID back untouched, with neither the format test nor
// the case change.
std::string TServerSession::CheckNewObjectID(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                             const std::string& id) {
  if (ExemptFromRightsChecks()) return id;
  return NewObjectID(CheckTransaction(transaction), GetServer().get(), dataClass, id);
}

std::string TServerSession::NewObjectID(const Ref<ITransaction>& transaction, IkzServer* server,
                                        const Ref<IDataClass>& dataClass, const std::string& id) {
  const std::string upper = AsciiUpperCase(id);
  // The order matters: the format and class registry tests come first, and the null test must
  // precede HasAcl, which is given the class. An ID that already has an access list is refused
  // because the new object would start with those rights.
  if (!IsHexID(upper) || ClassByID(server, upper) || !dataClass ||
      TSecurityManagementService::HasAcl(transaction, dataClass, upper))
    throw EServerError(fmt::format("ID {} cannot be used for a new object", id));
  return upper;
}

// The follow-up to a finished write, in three optional steps: release the lock, log the change,
// set the time stamp. An exception in one step skips those after it, so the stamp moves only when
// the earlier steps succeeded.
void TServerSession::AfterFacadeWork(const Ref<IDataClass>& dataClass, const std::string& recordID,
                                     bool unlockRecord, const std::string& action,
                                     const Ref<ILogAttributes>& changeLog, std::atomic<TDateTime>* stamp) {
  const Ref<IServiceCreatorNew> services = Service()->New();
  // The record's lock goes only when this session holds it (same session
  // and user); an administrator's release forces it. Another holder's lock
  // stays: the lock service then answers false and releases nothing.
  if (unlockRecord)
    if (const Ref<ILockService> locks = services->LockService()) {
      // The lock service takes a list, so the single record is wrapped in a list of one. A missing
      // lock service just skips the release, whereas RecordsUnlock throws in that case.
      const Ref<TRecordLockInfos> record = New<TRecordLockInfos>();
      IRecordLockInfo* entry = record->Add();
      entry->SetCls(dataClass ? dataClass->GetID() : std::string());
      entry->SetID(recordID);
      locks->RecordsUnlock(ID(), GetName(), IsAdministrator(), Ref<IRecordLockInfos>(record.get()));
    }
  if (changeLog) services->LogService()->LogChanges(dataClass, recordID, action, changeLog);
  // The stamp is atomic, so another thread can read it without a lock.
  if (stamp) stamp->store(ServerTime());
}

std::string TServerSession::RightsOnObjectRead(const Ref<IDataClass>& dataClass, const std::string& objectID) {
  CheckBasicAccess(*this, GetServer().get());
  // This refuses a null class even for an exempt session, because the class is needed for the read
  // itself and not just for the check.
  if (!dataClass) throw EAccessDenied(fmt::format(kAccessDenied, "Access", ""));
  const std::vector<std::string> groups = ReadGrantee(&TGranteeFields::MemberOfNames);
  return Security()->RightsOnObjectRead(AcquireTransaction(), Grantee(), groups, dataClass, objectID);
}

namespace {

// The class whose Manage right decides a grant on `objectID`, or null when
// the object does not belong to `dataClass`: the class itself for the
// whole-class ID and its own ID, the record's own class for a record of it
// or of a derived class, and the class for a grantee's ID when the class
// keeps grantees' access lists (the class registry's class and the
// administration class).
Ref<IDataClass> ManagedClass(IServerSession& session, IkzServer* server, const Ref<ITransaction>& transaction,
                             const Ref<IDataClass>& dataClass, const std::string& objectID) {
  // The class-wide cases are settled here without a database read.
  if (SameText(objectID, EDataClass::WholeClass) || SameText(objectID, dataClass->GetID())) return dataClass;
  // Anything else must be a record or grantee ID, so a malformed one is turned away before it
  // reaches a query.
  if (!IsHexID(objectID)) return nullptr;
  const std::string upper = AsciiUpperCase(objectID);
  // Another class's own ID is never an object of this class.
  if (ClassByID(server, upper)) return nullptr;
  // RecordRead fills this in with the class the row really belongs to, which may differ from the
  // class the caller named.
  Ref<IDataClass> recordClass;
  const Ref<IData> record =
      session.Service()->New()->DataService()->RecordRead(transaction, dataClass->GetPrimaryStorage(), upper,
                                                          recordClass);
  // If B derives from A and the caller names A with a record of B, the result is B, so the Manage
  // right on B decides. A row of an unrelated class does not pass and falls through to the grantee
  // test.
  if (record && record->GetRecordsCount() > 0 && recordClass && DerivesFrom(recordClass, dataClass))
    return recordClass;
  if (SameText(dataClass->GetName(), "SYS$CLASS") || SameText(dataClass->GetID(), EDataClass::Administration)) {
    // The ID is passed as a condition value and not built into the query text. One row is enough,
    // since the question is just whether such a grantee exists.
    const std::vector<Ref<IData>> grantees = transaction->Query({dataClass->GetPrimaryStorage()}, "SYS$GRANTEE", "", false)
                                                 ->Where("ID", TConditionOperator::coEqual, Variant(upper), {})
                                                 ->Select({"ID"});
    if (!grantees.empty() && grantees.front() && grantees.front()->GetRecordsCount() > 0) return dataClass;
  }
  return nullptr;
}

}  // namespace

void TServerSession::RightsOnObject(const Ref<IDataClass>& dataClass, const std::string& objectID,
                                    const std::string& granteeID, const std::string& acl, bool grant) {
  if (!dataClass) throw EAccessDenied(fmt::format(kAccessDenied, "Access", ""));
  // Ownership is settled before the right is checked, so an object foreign to the class is refused
  // for exempt sessions too.
  const Ref<IDataClass> managed = ManagedClass(*this, GetServer().get(), AcquireTransaction(), dataClass, objectID);
  if (!managed)
    throw EAccessDenied(fmt::format("Object {} does not belong to {}", objectID, dataClass->GetLabel()));
  // The right check, the access list change and the log entry all use this one ID, so they cannot
  // refer to different objects.
  const std::string object = TSecurityManagementService::ObjectFor(dataClass, objectID);
  // The right is checked on the managed class, while the change and the log entry below go under
  // the class the caller named. The two differ for a record of a derived class.
  CheckRight(nullptr, managed, object, kManage, true);
  const Ref<ISecurityManagementService> security = Security();
  if (grant)
    security->RightsOnObjectGrant(AcquireTransaction(), dataClass, object, granteeID, acl);
  else
    security->RightsOnObjectRevoke(AcquireTransaction(), dataClass, object, granteeID, acl);
  // The entry is written after the change, so a grant or revoke that throws leaves no log line.
  // The access list text goes into the same value for both directions, and the action letter "G"
  // or "R" tells them apart.
  const Ref<TLogAttributes> entry = New<TLogAttributes>();
  entry->SetLogID(GuidDigits());
  entry->SetLogLabel(dataClass->GetLabel());
  entry->AddOrUpdate("Securty", Variant(acl), Variant(""));
  Service()->New()->LogService()->LogChanges(dataClass, object, grant ? "G" : "R", Ref<ILogAttributes>(entry.get()));
}

void TServerSession::RightsOnObjectGrant(const Ref<IDataClass>& dataClass, const std::string& objectID,
                                         const std::string& granteeID, const std::string& acl) {
  // The Manage check is inside RightsOnObject, so this wrapper needs none of its own.
  RightsOnObject(dataClass, objectID, granteeID, acl, true);
}

void TServerSession::RightsOnObjectRevoke(const Ref<IDataClass>& dataClass, const std::string& objectID,
                                          const std::string& granteeID, const std::string& acl) {
  RightsOnObject(dataClass, objectID, granteeID, acl, false);
}

}  // namespace kz
