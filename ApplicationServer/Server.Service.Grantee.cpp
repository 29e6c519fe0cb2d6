/*
 * Administers grantees, their memberships and passwords, and decides logins. Stored grantees are
 * read from the system storage, while changes are written to the storages that replicate grantees;
 * directory users and their groups are looked up in the directory-services storage. Checks of
 * names, reserved groups and administrator accounts stand before the writes they guard, and
 * changes of several statements run inside one transaction level. A login takes the local or the
 * directory path by the stored DSDN, creates the grantee on a first directory login and brings its
 * groups up to date before it returns the records.
 */
#include "Server.Service.Grantee.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.PasswordHash.h"
#include "Common.Query.Interfaces.h"
#include "Common.Security.h"
#include "Common.Text.h"
#include "Common.Types.h"
#include "Common.Utils.h"
#include "Common.Variant.h"
#include "Server.LoginSecrets.h"
#include "Server.Session.h"

namespace kz {

namespace {

constexpr const char* kGranteeTable = "SYS$GRANTEE";
constexpr const char* kRelationTable = "SYS$GRANTEE_RELATION";
constexpr const char* kRightsTable = "SYS$GRANTEE_RIGHTS";
constexpr const char* kAclTable = "SYS$ACL";
// The parent that AddGrantee gives to each new grantee of TYP 1.
constexpr const char* kAllUsersGroup = "0000000000000000000000000000000E";
// Counted in UTF-16 units by Utf16Length, not in bytes.
constexpr std::size_t kMaxNameLength = 20;
constexpr const char* kAdministratorsOnly = "Only members of Administrators group can change this grantee!";
// The ten columns both membership views deliver.
const TArrayString kMemberColumns = {"ID",   "NAME",        "DSDN",       "LABEL", "ENABLED",
                                     "TYP",  "DESCRIPTION", "OCCUPATION", "TITLE", "LOCKPER"};

Ref<IData> First(const std::vector<Ref<IData>>& results) { return results.empty() ? nullptr : results.front(); }

// Takes a missing record set and an empty one alike. GranteeLogin tests its groups for null
// itself, because there the two mean different things.
bool HasRows(const Ref<IData>& rows) { return rows && rows->GetRecordsCount() > 0; }

// Null and unassigned values become the empty text, so a DSDN that is null and one that is empty
// both mark a local account. The row must exist; callers check HasRows or the record count first.
std::string Text(const Ref<IData>& rows, int32_t row, std::string_view field) {
  const Variant value = rows->GetValueByName(row, field);
  return value.IsEmpty() || value.IsNull() ? std::string() : VarToStr(value);
}

// Names that would break ACL texts (";", ":", ",", "#"), leave the user's
// cache folder ("/", "\", "." and "..") or hide in logs (control characters,
// C1 ones included).
bool HasRefusedCharacters(std::string_view name) {
  if (name == "." || name == "..") return true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The cast matters where char is signed: bytes from 0x80 on would otherwise be negative and
    // fall under the test for values below 0x20, which would refuse names with accented letters.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || std::string_view(";:,#/\\").find(static_cast<char>(c)) != std::string_view::npos)
      return true;
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// Case is ignored because GranteeColumns stores names in lower case: "Admin" would end up as
// "admin".
bool IsReservedName(std::string_view name) { return SameText(name, "root") || SameText(name, "admin"); }

// The ACL text without the entries of `name`; the others keep their text.
std::string WithoutEntriesOf(const std::string& acl, const std::string& name) {
  // With name "joe" the text "joe:Full;anna:Read;JOE:Read" becomes "anna:Read". Names are compared
  // whole and ignoring case, so an entry of "joey" stays. Empty entries are dropped on the way:
  // "a:Read;;b:Read" comes out with one semicolon.
  std::string kept;
  std::size_t start = 0;
  while (start <= acl.size()) {
    // Without a further semicolon find gives npos, which min turns into the end of the text. The
    // last entry thus needs no separator, and start then moves past the size and ends the loop.
    const std::size_t end = std::min(acl.find(';', start), acl.size());
    const std::string_view entry(acl.data() + start, end - start);
    // An entry without a colon is taken as a name in full, as substr with npos keeps the whole
    // text.
    const std::string_view entryName = entry.substr(0, entry.find(':'));
    if (!entry.empty() && !SameText(entryName, name)) {
      if (!kept.empty()) kept += ';';
      kept.append(entry);
    }
    start = end + 1;
  }
  return kept;
}

std::vector<TParameterRec> GranteeColumns(const std::string& name, const std::string& label,
                                          const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                          const std::string& description, const std::string& occupation,
                                          const std::string& title, const std::string& email, int32_t lockingPeriod) {
  // Shared by insert and update. ID, PWD and LANG are left out, so an edit changes neither
  // password nor language. The lower-case NAME is what GranteeLogin searches for, and ENABLED is
  // written as the "T" that IsEnabled expects.
  return {{"TYP", Variant(granteeType)},
          {"NAME", Variant(AsciiLowerCase(name))},
          {"LABEL", Variant(label)},
          {"DSDN", Variant(distinguishedName)},
          {"ENABLED", Variant(std::string(enabled ? "T" : "F"))},
          {"DESCRIPTION", Variant(description)},
          {"OCCUPATION", Variant(occupation)},
          {"TITLE", Variant(title)},
          {"EMAIL", Variant(email)},
          {"LOCKPER", Variant(lockingPeriod)}};
}

}  // namespace

TGranteeService::TGranteeService(const Ref<IkzServer>& server, const Ref<IServerSession>& session)
    : TBaseService(server, session) {}

// Falls back to the server's own session when the service was made without one; the exemption test
// below then looks at that session.
Ref<IServerSession> TGranteeService::Caller() { return Session() ? Session() : Server()->GetSession(); }

// A session with security switched off counts as exempt whoever is behind it. With security on, a
// session without a grantee is not exempt.
bool TGranteeService::CallerIsExempt() {
  const Ref<IServerSession> caller = Caller();
  if (!caller->GetEnableSecurity()) return true;
  const Ref<IGrantee> grantee = caller->Grantee();
  return grantee && grantee->IsAdministrator();
}

namespace {

// Writes go to this list but reads go to the system storage, so the reads here see a change only
// when the system storage is in the list.
std::vector<Ref<IStorage>> ReplicatingStorages(IkzServer& server) {
  return server.GetStorages()->Filter([](const Ref<IStorage>& storage) { return storage->GetReplicateGrantees(); });
}

std::vector<Ref<IStorage>> SystemStorage(IkzServer& server) { return {server.GetSystemStorage()}; }

// The stored row of the grantee (or no row), on the system storage.
Ref<IData> StoredGrantee(IkzServer& server, const Ref<ITransaction>& transaction, const std::string& id,
                         const TArrayString& columns) {
  // The ID is brought to upper case before the comparison, so callers may pass it in either case.
  return First(transaction->Query(SystemStorage(server), kGranteeTable, "", true)
                   ->Where("ID", TConditionOperator::coEqual, Variant(AsciiUpperCase(id)), {})
                   ->Select(columns));
}

Ref<IData> ReadGrantees(IkzServer& server, const Ref<ITransaction>& transaction, std::optional<uint16_t> type) {
  const Ref<IQuery> query = transaction->Query(SystemStorage(server), kGranteeTable, "", true);
  // The outer join keeps grantees that have no ACL row in the result.
  query->Join(kAclTable, "", "left outer join")->On("SYS$ACL.ID", "SYS$GRANTEE.ID");
  if (type) query->Where("SYS$GRANTEE.TYP", TConditionOperator::coEqual, Variant(*type), {});
  query->OrderBy("SYS$GRANTEE.NAME", "asc");
  const Ref<IData> rows = First(query->Select(TArrayString{"*"}));
  // Selecting all columns brings the stored password value along. It is overwritten in each row
  // before the rows leave this function, also where no password is set, so the result does not
  // show which grantees have one.
  if (rows)
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row)
      rows->SetValueByName(row, "PWD", Variant(std::string("******")));
  return rows;
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks

void TGranteeService::CheckName(const std::string& name) {
  // Twenty accented letters take forty bytes in UTF-8 and still pass; a character outside the
  // Basic Multilingual Plane counts as two units.
  if (Utf16Length(name) > kMaxNameLength)
    throw EServerError(fmt::format("Grantee name length must not exceed 20 characters: {}", name));
  if (HasRefusedCharacters(name))
    throw EServerError(fmt::format("Grantee name contains characters that are not allowed: {}", name));
  // Tests the name being given. GranteeEdit looks at the name already stored separately, since
  // renaming "admin" to something else would pass here.
  if (IsReservedName(name) && !CallerIsExempt())
    throw EServerError(fmt::format("Grantee name {} is reserved for administrators", name));
}

// Root, the group "admin" and its members are administered by
// administrators only.
void TGranteeService::CheckAdministratorsAccount(const Ref<ITransaction>& transaction, const std::string& id) {
  // Does not look at the caller: GranteeEdit and GranteeDelete ask CallerIsExempt first. An
  // unknown ID passes, as the caller's statement then finds no grantee to change.
  const Ref<IData> stored = StoredGrantee(*Server(), transaction, id, {"NAME"});
  if (!HasRows(stored)) return;
  const std::string name = Text(stored, 0, "NAME");
  if (SameText(name, "root") || SameText(name, "admin")) throw EAccessDenied(kAdministratorsOnly);
  // The account's own name is not enough: a member of "admin" has an ordinary name, so the groups
  // it belongs to are searched as well.
  const Ref<IData> groups = First(transaction->Query(SystemStorage(*Server()), "V_GRANTEE_MEMBER_OF", "", true)
                                      ->Where("MEMBER_OF", TConditionOperator::coEqual,
                                              Variant(AsciiUpperCase(id)), {})
                                      ->Select(TArrayString{"NAME"}));
  for (int32_t row = 0; groups && row < groups->GetRecordsCount(); ++row)
    if (SameText(Text(groups, row, "NAME"), "admin")) throw EAccessDenied(kAdministratorsOnly);
}

// Membership of "admin" makes administrators and of "dev" schema writers.
void TGranteeService::CheckReservedGroup(const Ref<ITransaction>& transaction, const std::string& groupID) {
  // Exempt callers leave before the group is read, so the lookup costs nothing for administrators.
  if (CallerIsExempt()) return;
  const Ref<IData> stored = StoredGrantee(*Server(), transaction, groupID, {"NAME"});
  if (!HasRows(stored)) return;
  const std::string name = AsciiLowerCase(Text(stored, 0, "NAME"));
  if (name == "admin" || name == "dev")
    throw EServerError(fmt::format("Grantee name {} is reserved for administrators", name));
}

// ---------------------------------------------------------------------------
// Reads

Ref<IData> TGranteeService::GranteesRead() {
  return ReadGrantees(*Server(), Caller()->AcquireTransaction(), std::nullopt);
}

Ref<IData> TGranteeService::GranteesRead(uint16_t granteeType) {
  return ReadGrantees(*Server(), Caller()->AcquireTransaction(), granteeType);
}

Ref<IData> TGranteeService::GranteeMembersRead(const std::string& granteeID, const std::string&) {
  return First(Caller()
                   ->AcquireTransaction()
                   ->Query(SystemStorage(*Server()), "V_GRANTEE_MEMBERS", "", true)
                   ->Where("GRANTEE_PARENT", TConditionOperator::coEqual, Variant(AsciiUpperCase(granteeID)), {})
                   ->OrderBy("NAME", "asc")
                   ->Select(kMemberColumns));
}

Ref<IData> TGranteeService::GranteeMemberOfRead(const std::string& granteeID, const std::string& distinguishedName) {
  // Two kinds of lookup share this method. Without a distinguished name the system storage is
  // asked by grantee ID; with one the same view is asked of the directory storage by that name,
  // and granteeID is ignored. SyncDirectoryGroups uses the second form with an empty ID.
  std::vector<Ref<IStorage>> storages = SystemStorage(*Server());
  Variant memberOf(AsciiUpperCase(granteeID));
  if (!distinguishedName.empty()) {
    const Ref<IStorage> directory = Server()->GetDirectoryServicesStorage();
    // Raised instead of falling back to the system storage, whose view would be searched with a
    // distinguished name where it expects an ID.
    if (!directory) throw EServerError("No directory-services storage is configured");
    storages = {directory};
    memberOf = Variant(distinguishedName);
  }
  return First(Caller()
                   ->AcquireTransaction()
                   ->Query(storages, "V_GRANTEE_MEMBER_OF", "", true)
                   ->Where("MEMBER_OF", TConditionOperator::coEqual, memberOf, {})
                   ->OrderBy("NAME", "asc")
                   ->Select(kMemberColumns));
}

// ---------------------------------------------------------------------------
// Administration

void TGranteeService::GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                                 const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                 const std::string& description, const std::string& occupation,
                                 const std::string& title, const std::string& email, int32_t lockingPeriod) {
  // The last argument gives the creating user full rights on the new grantee. AddGranteeFrom
  // passes false, because a grantee taken over during a login has no creating user.
  AddGrantee(id, name, label, distinguishedName, enabled, granteeType, description, occupation, title, email,
             lockingPeriod, true);
}

void TGranteeService::AddGrantee(const std::string& id, const std::string& name, const std::string& label,
                                 const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                 const std::string& description, const std::string& occupation,
                                 const std::string& title, const std::string& email, int32_t lockingPeriod,
                                 bool grantCreator) {
  // Checked before a transaction is acquired, so a refused name leaves nothing to undo. Grantees
  // taken over from a directory pass through here too.
  CheckName(name);
  const Ref<IServerSession> caller = Caller();
  const Ref<ITransaction> transaction = caller->AcquireTransaction();
  InTransactionLevel(transaction, [&] {
    const Ref<IDataClass> granteeClass = Server()->GetDataClasses()->GetByName("SYS$CLASS");
    // The creator grant below replaces the ACL of this ID: it must be no
    // other object's.
    const std::string newID = TServerSession::NewObjectID(transaction, Server().get(), granteeClass, id);
    const std::vector<Ref<IStorage>> storages = ReplicatingStorages(*Server());
    std::vector<TParameterRec> row = GranteeColumns(name, label, distinguishedName, enabled, granteeType,
                                                    description, occupation, title, email, lockingPeriod);
    // The ID is added here and not in GranteeColumns, as GranteeEdit uses the same list for an
    // update that must leave the ID alone.
    row.insert(row.begin(), {"ID", Variant(newID)});
    transaction->Query(storages, kGranteeTable, "", true)->Insert(row);
    // The new grantee is entered as its own parent. DeleteRelation must therefore name the parent
    // as well, or it would remove this row along with the others.
    transaction->Query(storages, kRelationTable, "", true)
        ->Insert(std::vector<TParameterRec>{{"GRANTEE", Variant(newID)}, {"GRANTEE_PARENT", Variant(newID)}});
    // A group of TYP 2, for example one taken over by SyncDirectoryGroups, gets only the row that
    // relates it to itself.
    if (granteeType == 1)
      transaction->Query(storages, kRelationTable, "", true)
          ->Insert(std::vector<TParameterRec>{{"GRANTEE", Variant(newID)},
                                              {"GRANTEE_PARENT", Variant(std::string(kAllUsersGroup))}});
    // No grant is made when the session has no grantee or one with an empty ID. Otherwise the ACL
    // text has the form "anna:Full", the same name and colon that WithoutEntriesOf looks for
    // later.
    const Ref<IGrantee> creator = grantCreator ? caller->Grantee() : nullptr;
    if (creator && !creator->GetID().empty())
      caller->Service()->New()->SecurityManagementService()->RightsOnObjectGrant(
          transaction, granteeClass, newID, creator->GetID(), creator->GetName() + ":Full");
  });
}

void TGranteeService::GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                                  const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                                  const std::string& description, const std::string& occupation,
                                  const std::string& title, const std::string& email, int32_t lockingPeriod) {
  CheckName(name);
  const Ref<ITransaction> transaction = Caller()->AcquireTransaction();
  InTransactionLevel(transaction, [&] {
    // CheckName has judged the new name; these checks judge the account as stored. An ID without a
    // row passes them and the update below then matches nothing.
    if (!CallerIsExempt()) {
      const Ref<IData> stored = StoredGrantee(*Server(), transaction, id, {"NAME", "DSDN"});
      if (HasRows(stored)) {
        const std::string current = Text(stored, 0, "NAME");
        if (IsReservedName(current))
          throw EServerError(fmt::format("Grantee name {} is reserved for administrators", current));
        // A directory name moves the login to the directory: a password
        // reset, which is administrators' only.
        if (Text(stored, 0, "DSDN") != distinguishedName) throw EAccessDenied(kAdministratorsOnly);
        // Catches members of "admin", whose own names are not reserved and so passed the test
        // above.
        CheckAdministratorsAccount(transaction, id);
      }
    }
    transaction->Query(ReplicatingStorages(*Server()), kGranteeTable, "", true)
        ->Where("ID", TConditionOperator::coEqual, Variant(AsciiUpperCase(id)), {})
        ->Update(GranteeColumns(name, label, distinguishedName, enabled, granteeType, description, occupation,
                                title, email, lockingPeriod));
  });
}

void TGranteeService::GranteeDelete(const std::string& id) {
  const std::string upper = AsciiUpperCase(id);
  const Ref<ITransaction> transaction = Caller()->AcquireTransaction();
  InTransactionLevel(transaction, [&] {
    // The ACL and index rows of the ID are the grantee's own only when it
    // is a grantee: a record's or a class's stay.
    const Ref<IData> stored = StoredGrantee(*Server(), transaction, upper, {"NAME"});
    // Leaving the lambda here ends the level without a write, so deleting an unknown grantee is
    // not an error.
    if (!HasRows(stored)) return;
    if (!CallerIsExempt()) CheckAdministratorsAccount(transaction, upper);
    // Must come before the deletes: the affected objects are found through the rights rows that
    // name this grantee, and those rows disappear together with it.
    RemoveFromAcls(transaction, upper, Text(stored, 0, "NAME"));
    const std::vector<Ref<IStorage>> storages = ReplicatingStorages(*Server());
    // These deletes go by the ID column and remove the rights that others hold on this grantee as
    // an object. The rights it holds itself stand in the GRANTEE column. The grantee row goes
    // last.
    for (const char* table : {kAclTable, kRightsTable, kGranteeTable})
      transaction->Query(storages, table, "", true)
          ->Where("ID", TConditionOperator::coEqual, Variant(upper), {})
          ->Delete();
  });
}

// In each storage, the objects whose rights index names the grantee get
// their ACL text without its entries, so that a later grantee of the same
// name inherits nothing. The index rows go with the grantee by cascade.
void TGranteeService::RemoveFromAcls(const Ref<ITransaction>& transaction, const std::string& id,
                                     const std::string& name) {
  // Each storage is read and changed on its own, because its rights index decides which objects
  // are touched there.
  for (const Ref<IStorage>& storage : ReplicatingStorages(*Server())) {
    const Ref<IData> objects = First(transaction->Query({storage}, kRightsTable, "", true)
                                         ->Where("GRANTEE", TConditionOperator::coEqual, Variant(id), {})
                                         ->Select(TArrayString{"ID"}));
    for (int32_t row = 0; objects && row < objects->GetRecordsCount(); ++row) {
      const std::string object = Text(objects, row, "ID");
      const Ref<IData> acl = First(transaction->Query({storage}, kAclTable, "", true)
                                       ->Where("ID", TConditionOperator::coEqual, Variant(object), {})
                                       ->Select(TArrayString{"ACL"}));
      // A rights row may point to an object without an ACL row; there is no text to change then.
      if (!HasRows(acl)) continue;
      const std::string text = Text(acl, 0, "ACL");
      const std::string kept = WithoutEntriesOf(text, name);
      // Saves the write when no entry of the name is in the text, for instance when an object is
      // listed twice and was rewritten on the first pass.
      if (kept == text) continue;
      transaction->Query({storage}, kAclTable, "", true)
          ->Where("ID", TConditionOperator::coEqual, Variant(object), {})
          ->Update(std::vector<TParameterRec>{{"ACL", Variant(kept)}});
    }
  }
}

void TGranteeService::GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) {
  const Ref<ITransaction> transaction = Caller()->AcquireTransaction();
  // The check looks at the group, not at the member: it is the parent that would bring the
  // reserved rights.
  CheckReservedGroup(transaction, granteeParentID);
  AddRelation(transaction, granteeID, granteeParentID);
}

void TGranteeService::AddRelation(const Ref<ITransaction>& transaction, const std::string& granteeID,
                                  const std::string& granteeParentID) {
  // Inserts without looking for an existing row and without the reserved-group check.
  // GranteeRelationAdd makes that check before; SyncDirectoryGroups filters the built-in names and
  // existing memberships itself.
  transaction->Query(ReplicatingStorages(*Server()), kRelationTable, "", true)
      ->Insert(std::vector<TParameterRec>{{"GRANTEE", Variant(AsciiUpperCase(granteeID))},
                                          {"GRANTEE_PARENT", Variant(AsciiUpperCase(granteeParentID))}});
}

void TGranteeService::GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) {
  const Ref<ITransaction> transaction = Caller()->AcquireTransaction();
  // Leaving a reserved group is guarded like joining it, so a caller without the exemption cannot
  // take administrators out of "admin".
  CheckReservedGroup(transaction, granteeParentID);
  DeleteRelation(transaction, granteeID, granteeParentID);
}

void TGranteeService::DeleteRelation(const Ref<ITransaction>& transaction, const std::string& granteeID,
                                     const std::string& granteeParentID) {
  // Both conditions are needed. With the member alone, the statement would remove all its
  // memberships, including the row that relates it to itself.
  transaction->Query(ReplicatingStorages(*Server()), kRelationTable, "", true)
      ->Where("GRANTEE", TConditionOperator::coEqual, Variant(AsciiUpperCase(granteeID)), {})
      ->And("GRANTEE_PARENT", TConditionOperator::coEqual, Variant(AsciiUpperCase(granteeParentID)), {})
      ->Delete();
}

// ---------------------------------------------------------------------------
// Passwords and language

void TGranteeService::SetPassword(const std::string& id, const std::string& password,
                                  const std::string* oldPassword) {
  // A null oldPassword means a reset and skips the comparison below; it also selects the wording
  // of the error for directory users. The work runs in the server's session, not in the one
  // Caller() gives.
  const Ref<ITransaction> transaction = Server()->GetSession()->AcquireTransaction();
  InTransactionLevel(transaction, [&] {
    const Ref<IData> stored = StoredGrantee(*Server(), transaction, id, {"ID", "DSDN", "PWD"});
    if (!HasRows(stored)) throw EServerError(fmt::format("User with id {} does not exist", id));
    // A distinguished name means that the directory checks the password, so a hash stored here
    // would not be used at login.
    if (!Text(stored, 0, "DSDN").empty())
      throw EServerError(oldPassword ? "You can not change the pasword of an Active Directory user. Contact your "
                                       "Network Administrator!"
                                     : "You can not reset the pasword of an Active Directory user. Contact your "
                                       "Network Administrator!");
    if (oldPassword) {
      std::string old;
      try {
        old = DecryptPassword(*oldPassword);
      } catch (const std::exception&) {
        old.clear();  // not a text of this installation's key: matches nothing
      }
      // An empty text is refused before the comparison. This covers both an old password that
      // could not be decrypted and one that was really empty.
      const bool matches = !old.empty() && VerifyStoredPassword(old, Text(stored, 0, "PWD"));
      // Overwritten before the result is tested, so the plain text is cleared on a refusal as
      // well.
      std::fill(old.begin(), old.end(), '\0');
      if (!matches) throw EServerError("You can not change the pasword! Old password does not match!");
    }
    // Unlike the old password, a new one that cannot be decrypted is not caught here: the
    // exception leaves the lambda before the update, and the stored value stays.
    std::string plain = DecryptPassword(password);
    // Hashed once outside the statement, so the same hash goes to each replicating storage.
    const std::string hash = HashPassword(plain);
    std::fill(plain.begin(), plain.end(), '\0');
    transaction->Query(ReplicatingStorages(*Server()), kGranteeTable, "", true)
        ->Where("ID", TConditionOperator::coEqual, Variant(AsciiUpperCase(id)), {})
        ->Update(std::vector<TParameterRec>{{"PWD", Variant(hash)}});
  });
}

void TGranteeService::GranteeChangePassword(const std::string& id, const std::string& password,
                                            const std::string& oldPassword) {
  SetPassword(id, password, &oldPassword);
}

void TGranteeService::GranteeResetPassword(const std::string& id, const std::string& password) {
  SetPassword(id, password, nullptr);
}

void TGranteeService::GranteeChangeLanguage(const std::string& id, const std::string& language) {
  // Runs as a single statement without a level of its own. An unknown ID matches no row and raises
  // nothing.
  Server()
      ->GetSession()
      ->AcquireTransaction()
      ->Query(ReplicatingStorages(*Server()), kGranteeTable, "", true)
      ->Where("ID", TConditionOperator::coEqual, Variant(AsciiUpperCase(id)), {})
      ->Update(std::vector<TParameterRec>{{"LANG", Variant(language)}});
}

// ---------------------------------------------------------------------------
// Login

namespace {

constexpr const char* kAnonymousID = "0000000000000000000000000000000B";
constexpr const char* kMaskedPassword = "******";
constexpr const char* kAuthenticate = "AUTHENTICATE_GRANTEE";

// The built-in grantee of "anonymous": nine fields, one record, the fields
// other than ID, NAME, LABEL and ENABLED unassigned.
Ref<IData> AnonymousRecord() {
  // ENABLED is a Boolean here, while stored rows hold "T" or "F". IsEnabled must not be applied to
  // this record; GranteeLogin returns it before that test.
  const Ref<TData> data = New<TData>();
  for (const char* field : {"ID", "NAME", "LABEL", "DSDN", "ENABLED", "EMAIL", "TITLE", "LOCKPER", "LANG"})
    data->GetFields().Add(field);
  data->SetRecordsCount(1);
  data->SetValueByName(0, "ID", Variant(std::string(kAnonymousID)));
  data->SetValueByName(0, "NAME", Variant(std::string("anonymous")));
  data->SetValueByName(0, "LABEL", Variant(std::string("Anonymous")));
  data->SetValueByName(0, "ENABLED", Variant(true));
  return Ref<IData>(data.get());
}

// A refused login costs one Argon2id run like a wrong password does, so
// the answer time does not tell which names exist.
void VerifyAgainstDecoy() {
  // The static is initialized once, on the first call, and shared by later ones. That first call
  // therefore costs an extra hash run.
  static const std::string decoy = HashPassword(RandomPassword(24));
  VerifyPassword("", decoy);
}

// The plain password of a CryptPassword text; nothing for a text this
// installation's key did not make.
std::optional<std::string> Decrypted(const std::string& password) {
  // An absent result and an empty text differ: the empty text is a password that was decrypted and
  // is empty, which VerifyDirectoryPassword tests separately.
  try {
    return DecryptPassword(password);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Overwrites the characters but keeps the length, so a wiped text is not empty and must not be
// tested as if it were.
void Wipe(std::string& text) { std::fill(text.begin(), text.end(), '\0'); }

// A directory driver may hand the out value back as a 64-bit integer; a
// Boolean still counts as 0.
bool IsAuthenticated(const Variant& value) {
  // A 64-bit 1 is compared as the text "1" and accepts the login, a 64-bit 0 refuses it. Other
  // types go through V2Int, where the fallback 0 means that a value without a number refuses it
  // too.
  if (value.VarType() == varInt64 || value.VarType() == varUInt64) return VarToStr(value) != "0";
  return V2Int(value, 0) != 0;
}

// Membership of these never comes from a directory.
bool IsBuiltInGroupName(std::string_view name) {
  // Without this test a directory group called "admin" would make its members administrators here.
  return SameText(name, "root") || SameText(name, "admin") || SameText(name, "dev");
}

// Anything other than exactly "T" counts as disabled, a null included. The record set must have a
// first row.
bool IsEnabled(const Ref<IData>& rows) { return Text(rows, 0, "ENABLED") == "T"; }

}  // namespace

// A refused login gives an empty list, not an exception, whatever the ground: unknown name,
// disabled account or wrong password. A successful one gives the user record followed by its
// groups, and "anonymous" gives a single record set without groups.
std::vector<Ref<IData>> TGranteeService::GranteeLogin(const std::string& userName, const std::string& password) {
  if (userName.empty())
    throw EServerError(
        "Grantee Login: Authentication with empty grantee name is not allowd. Use `anonymous` instead.");
  if (Utf16Length(userName) > kMaxNameLength)
    throw EServerError("Grantee Login: Grantee name must not exceed 20 characters in length.");
  // The comparison is exact: "Anonymous" with a capital letter goes through the normal lookup
  // below.
  if (userName == "anonymous") return {AnonymousRecord()};
  // No stored grantee can have such a name, and it must reach no directory.
  if (HasRefusedCharacters(userName)) return {};
  const std::string name = AsciiLowerCase(userName);

  const Ref<IQuery> lookup = Caller()->AcquireTransaction()->Query(SystemStorage(*Server()), kGranteeTable, "", true);
  // Joins one fixed ACL row, not the ACL of the user. The outer join keeps the user in the result
  // when that row is absent.
  lookup->Join(kAclTable, "", "left outer join")->On("SYS$ACL.ID", "'00000000000000000000000000000004'");
  lookup->Where("SYS$GRANTEE.NAME", TConditionOperator::coEqual, Variant(name), {});
  Ref<IData> userData = First(lookup->Select(TArrayString{"*"}));
  const bool found = HasRows(userData);
  // A disabled account stops here, before a one-time secret can be used up and before a directory
  // is asked.
  if (found && !IsEnabled(userData)) {
    VerifyAgainstDecoy();
    return {};
  }

  // A one-time secret of an app run stands in for the password of a known,
  // enabled grantee.
  const bool bySecret = found && AcceptsLoginSecret(name, password);
  Ref<IStorage> storage;
  // A stored grantee without a DSDN is checked locally; one with a DSDN, and a name that is not
  // stored at all, goes to the directory. A local user's password is thus not sent to the
  // directory.
  if (found && Text(userData, 0, "DSDN").empty()) {
    storage = Server()->GetSystemStorage();
    // A matching secret replaces only the password check. The enabled test above and the group
    // handling below apply to such a login as well.
    if (!bySecret && !VerifyLocalPassword(name, Text(userData, 0, "ID"), password)) return {};
  } else {
    storage = Server()->GetDirectoryServicesStorage();
    const Ref<IDataStorage> directory = storage ? storage->GetDataStorage() : nullptr;
    // A directory storage whose data storage has no name or no driver is treated as if none were
    // configured, and the login is refused after the same hash run as above.
    if (!directory || directory->GetName().empty() || directory->GetDriver().empty()) {
      VerifyAgainstDecoy();
      return {};
    }
    if (!bySecret && !VerifyDirectoryPassword(storage, name, password)) return {};
    // Passes the name as typed, not in lower case, since the directory is asked with it. The
    // password has been verified by now, so nothing is created for a failed login.
    if (!found) {
      userData = ProvisionDirectoryUser(storage, userName);
      if (!userData) return {};
    }
  }

  // A directory may accept the password and yet deliver a record set without rows. Both texts then
  // stay empty and no group synchronization takes place.
  const bool hasRecord = HasRows(userData);
  const std::string granteeID = hasRecord ? Text(userData, 0, "ID") : std::string();
  const std::string distinguishedName = hasRecord ? Text(userData, 0, "DSDN") : std::string();
  Ref<IData> groups = GranteeMemberOfRead(granteeID, "");
  // Read a second time only when a membership changed, because SyncDirectoryGroups writes
  // relations but leaves the record set it was given as it is.
  if (!distinguishedName.empty() && SyncDirectoryGroups(granteeID, distinguishedName, groups))
    groups = GranteeMemberOfRead(granteeID, "");
  if (!groups)
    throw EServerError(fmt::format(
        "Querying V_GRANTEE_MEMBER_OF on storage {} returned null. Please, evaluate driver implementation. Even with "
        "no results, ExecuteSQL(...) must return an object. Null means that method failed.",
        storage->GetName()));
  // The column is looked up first, as a record that came from the directory may lack it.
  if (hasRecord && userData->GetFields().IndexOf("PWD") >= 0)
    userData->SetValueByName(0, "PWD", Variant(std::string(kMaskedPassword)));
  return {userData, groups};
}

// Only from a loopback peer, where the app runner lives; the secret is used
// up when it matches.
bool TGranteeService::AcceptsLoginSecret(const std::string& name, const std::string& password) {
  const Ref<IServerSession> caller = Caller();
  if (!caller || !IsLoopbackAddress(caller->GetIPAddress())) return false;
  std::optional<std::string> plain = Decrypted(password);
  if (!plain) return false;
  // A match uses the secret up, so this runs after the loopback and decryption tests and must be
  // called once per login; a second call with the same secret would be refused.
  const bool accepted = LoginSecrets().Consume(name, *plain);
  Wipe(*plain);
  return accepted;
}

// The system storage's AUTHENTICATE_GRANTEE hands out the stored value of
// the enabled grantee; it is checked here, and a legacy or outdated one
// that matches is replaced by a current hash wherever grantees live.
bool TGranteeService::VerifyLocalPassword(const std::string& name, const std::string& id,
                                          const std::string& password) {
  const Ref<IParameters> parameters = New<TParameters>();
  parameters->Add("NAME", Variant(name));
  // The out parameter starts as null, so a procedure that finds no enabled grantee and leaves it
  // alone ends in the refusal below.
  parameters->Add("PWD", Variant::Null(), std::string("out"));
  Caller()->AcquireTransaction()->ExecuteProcedure(SystemStorage(*Server()), kAuthenticate, parameters);
  const Variant value = parameters->Get("PWD")->GetValue();
  std::string stored = value.IsNull() || value.IsEmpty() ? std::string() : VarToStr(value);
  std::optional<std::string> plain = Decrypted(password);
  // Either half missing means that nothing can be compared; the decoy run stands in for the
  // comparison.
  if (stored.empty() || !plain) {
    VerifyAgainstDecoy();
    return false;
  }
  const bool matches = VerifyStoredPassword(*plain, stored);
  // Only a successful login can renew the hash, because it needs the plain password and that is
  // proved right just here. Both texts are wiped after this step, not before it.
  if (matches && NeedsRehash(stored)) {
    const std::string hash = HashPassword(*plain);
    Caller()
        ->AcquireTransaction()
        ->Query(ReplicatingStorages(*Server()), kGranteeTable, "", true)
        ->Where("ID", TConditionOperator::coEqual, Variant(AsciiUpperCase(id)), {})
        ->Update(std::vector<TParameterRec>{{"PWD", Variant(hash)}});
  }
  Wipe(*plain);
  Wipe(stored);
  return matches;
}

// The directory binds with the plain password. An empty one is refused
// before: a bind without a password succeeds unauthenticated.
bool TGranteeService::VerifyDirectoryPassword(const Ref<IStorage>& directory, const std::string& name,
                                              const std::string& password) {
  std::optional<std::string> plain = Decrypted(password);
  if (!plain || plain->empty()) return false;
  const Ref<IParameters> parameters = New<TParameters>();
  parameters->Add("NAME", Variant(name));
  parameters->Add("PWD", Variant(*plain));
  // Starts at 0, so the login is refused when the procedure does not set the value.
  parameters->Add("AUTHENTICATED", Variant(int32_t(0)), std::string("out"));
  Wipe(*plain);
  Caller()->AcquireTransaction()->ExecuteProcedure({directory}, kAuthenticate, parameters);
  const Ref<IParameter> authenticated = parameters->Get("AUTHENTICATED");
  return authenticated && IsAuthenticated(authenticated->GetValue());
}

// The directory's record of a user who logs in for the first time, under a
// new ID, after its grantee rows are written; none when the directory has
// no record set. A name no grantee may have, a built-in group's name and a
// disabled account are refused (none) before anything is written.
Ref<IData> TGranteeService::ProvisionDirectoryUser(const Ref<IStorage>& directory, const std::string& userName) {
  const Ref<IData> userData = First(Caller()
                                        ->AcquireTransaction()
                                        ->Query({directory}, kGranteeTable, "", true)
                                        ->Where("NAME", TConditionOperator::coEqual, Variant(userName), {})
                                        ->Select(TArrayString{"*"}));
  // Null and an empty record set are handed on as they are: GranteeLogin refuses the login on null
  // and continues without a record on the empty set.
  if (!HasRows(userData)) return userData;
  const std::string name = AsciiLowerCase(Text(userData, 0, "NAME"));
  // Repeats the tests of CheckName on the name the directory holds, which may differ from the one
  // typed. Answering null keeps it a plain refusal, where CheckName inside AddGrantee would raise.
  if (name.empty() || Utf16Length(name) > kMaxNameLength || HasRefusedCharacters(name) || IsBuiltInGroupName(name) ||
      !IsEnabled(userData))
    return nullptr;
  const std::string id = NewUnicodeGuid();
  // The record takes the new ID because GranteeLogin reads it from there to find the groups.
  userData->SetValueByName(0, "ID", Variant(id));
  AddGranteeFrom(userData, 0, id, name);
  return userData;
}

void TGranteeService::AddGranteeFrom(const Ref<IData>& rows, int32_t row, const std::string& id,
                                     const std::string& name) {
  // A directory may deliver fewer columns than a stored row has. A missing text becomes empty and
  // a missing TYP 0; a missing ENABLED is not "T", so the grantee is then created disabled.
  const auto field = [&](const char* column) { return rows->GetFields().IndexOf(column) >= 0; };
  const auto text = [&](const char* column) { return field(column) ? Text(rows, row, column) : std::string(); };
  const uint16_t type = static_cast<uint16_t>(field("TYP") ? V2Int(rows->GetValueByName(row, "TYP"), 0) : 0);
  AddGrantee(id, name, text("LABEL"), text("DSDN"), text("ENABLED") == "T", type, text("DESCRIPTION"),
             text("OCCUPATION"), text("TITLE"), text("EMAIL"), 0, false);
}

// The existing group grantee for a directory group: by DSDN, then by name;
// empty for none.
std::string TGranteeService::FindDirectoryGroup(const std::string& distinguishedName, const std::string& name,
                                                uint16_t& type) {
  const Ref<ITransaction> transaction = Caller()->AcquireTransaction();
  // The distinguished name goes first, so a group renamed in the directory is still found by it.
  // The name is tried next, which finds a local group of that name. `type` is set only on a match.
  for (const auto& [column, value] : {std::pair{"DSDN", distinguishedName}, std::pair{"NAME", name}}) {
    const Ref<IData> found = First(transaction->Query(SystemStorage(*Server()), kGranteeTable, "", true)
                                       ->Where(column, TConditionOperator::coEqual, Variant(value), {})
                                       ->Select(TArrayString{"ID", "TYP"}));
    if (HasRows(found)) {
      type = static_cast<uint16_t>(V2Int(found->GetValueByName(0, "TYP"), 0));
      return Text(found, 0, "ID");
    }
  }
  return {};
}

// Brings the grantee's directory-backed memberships in line with the
// directory's list of its groups. Local groups (no DSDN) and built-in
// groups are never touched. Every write commits on its own; a login that
// stops half-way converges at the next one. True when anything changed.
bool TGranteeService::SyncDirectoryGroups(const std::string& granteeID, const std::string& distinguishedName,
                                          const Ref<IData>& groups) {
  // With memberships in A, B and a local group, and a directory that lists B and C, the first loop
  // removes A and the second adds C. B matches by DSDN in both loops and the local group is passed
  // over.
  const Ref<IData> directoryGroups = GranteeMemberOfRead("", distinguishedName);
  const Ref<ILog> log = Caller()->GetLog();
  bool changed = false;
  for (int32_t row = 0; groups && row < groups->GetRecordsCount(); ++row) {
    const std::string dn = Text(groups, row, "DSDN");
    if (dn.empty() || IsBuiltInGroupName(Text(groups, row, "NAME"))) continue;
    if (directoryGroups && directoryGroups->Find("DSDN", Variant(dn)) >= 0) continue;
    DeleteRelation(Caller()->AcquireTransaction(), granteeID, Text(groups, row, "ID"));
    changed = true;
  }
  for (int32_t row = 0; directoryGroups && row < directoryGroups->GetRecordsCount(); ++row) {
    const std::string dn = Text(directoryGroups, row, "DSDN");
    // Compared with the list read before the first loop, which still holds the rows removed there.
    // That does no harm, as those are not in the directory's list.
    if (!dn.empty() && groups && groups->Find("DSDN", Variant(dn)) >= 0) continue;
    const std::string name = AsciiLowerCase(Text(directoryGroups, row, "NAME"));
    // An unusable group is logged and left out, so a single bad name does not fail the login as
    // the exception from CheckName would.
    if (dn.empty() || name.empty() || Utf16Length(name) > kMaxNameLength || HasRefusedCharacters(name) ||
        IsBuiltInGroupName(name)) {
      if (log) log->LogInfo(fmt::format("Grantee Login: directory group \"{}\" ({}) is not taken over", name, dn));
      continue;
    }
    uint16_t type = 0;
    std::string groupID = FindDirectoryGroup(dn, name, type);
    // No match creates the group under a new ID. A match that is not of TYP 2 is left out, since
    // it would make one user a member of another. A group matched by name may be joined already,
    // which the DSDN test above could not see, and a second insert is avoided.
    if (groupID.empty()) {
      groupID = NewUnicodeGuid();
      AddGranteeFrom(directoryGroups, row, groupID, name);
    } else if (type != 2) {
      if (log) log->LogInfo(fmt::format("Grantee Login: directory group \"{}\" is the name of a user", name));
      continue;
    } else if (groups && groups->Find("ID", Variant(AsciiUpperCase(groupID))) >= 0) {
      continue;  // a local group of that name, joined already
    }
    // Reached by groups just created and by existing ones not joined yet.
    AddRelation(Caller()->AcquireTransaction(), granteeID, groupID);
    changed = true;
  }
  return changed;
}

}  // namespace kz
