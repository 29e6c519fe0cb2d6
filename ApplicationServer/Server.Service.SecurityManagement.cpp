/*
 * Answers rights questions and stores access control lists from two tables: SYS$ACL holds each
 * object's text, SYS$GRANTEE_RIGHTS the index rows derived from it. A write checks, parses and
 * resolves the whole text first, then replaces index and text together. CheckRight and
 * RightsOnObjectRead load the class text and the record text and evaluate them in memory, while
 * CheckAccessRight asks the index alone and can share its answer through the data storage. Both
 * tables are keyed by the upper-cased object ID, so readers and writers must normalise IDs in the
 * same way.
 */
#include "Server.Service.SecurityManagement.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Query.Interfaces.h"
#include "Common.Text.h"
#include "Common.Types.h"
#include "Common.Variant.h"
#include "Server.Storage.AccessAnswers.h"
#include "Server.Storage.h"

namespace kz {

namespace {

constexpr const char* kAclTable = "SYS$ACL";
constexpr const char* kIndexTable = "SYS$GRANTEE_RIGHTS";

// An empty and a null cell both become empty text, so LoadAcls treats a row with a null ACL just
// like a row with empty text.
std::string RowText(const Ref<IData>& rows, int32_t row, std::string_view field) {
  const Variant value = rows->GetValueByName(row, field);
  return value.IsEmpty() || value.IsNull() ? std::string() : VarToStr(value);
}

// The result holds exactly one storage, never a null one, which lets callers use front() without a
// check. It is a vector because Query takes a list of storages.
std::vector<Ref<IStorage>> Primary(const Ref<IDataClass>& dataClass) {
  const Ref<IStorage> storage = dataClass->GetPrimaryStorage();
  if (!storage) throw EServerError(fmt::format("Data class {} has no primary storage", dataClass->GetName()));
  return {storage};
}

// The catalogue an evaluator works with; a class without one gets an empty
// catalogue, which grants nothing but "Full".
Ref<TRightInfos> CatalogueOf(const Ref<IDataClass>& dataClass) {
  // Evaluators receive this catalogue as a plain pointer, so the caller must hold the returned
  // reference for as long as it uses the evaluator.
  Ref<TRightInfos> rights = dataClass->AvailableRights();
  return rights ? rights : New<TRightInfos>();
}

// Refuses texts the evaluator would read differently from what the writer
// meant: every entry is "name:codes" with a name free of the separators.
void CheckAclSyntax(const std::string& acl) {
  // The end is clamped to the text size, so the last entry needs no separator. With "a:r;b:w"
  // (size 7) the entries are 0 to 3 and 4 to 7; start then becomes 8 and the loop ends. Empty
  // entries are skipped, so an empty text and a trailing semicolon both pass.
  size_t start = 0;
  while (start <= acl.size()) {
    const size_t end = std::min(acl.find(';', start), acl.size());
    const std::string_view entry(acl.data() + start, end - start);
    if (!entry.empty()) {
      const size_t colon = entry.find(':');
      const std::string_view name = colon == std::string_view::npos ? entry : entry.substr(0, colon);
      // Refuses "root" (no colon), ":r" (no name), "a,b:r" (comma in the name) and "a:r:w" (second
      // colon). The codes after the colon are not examined here.
      if (colon == std::string_view::npos || name.empty() || name.find(',') != std::string_view::npos ||
          entry.find(':', colon + 1) != std::string_view::npos)
        throw EServerError(fmt::format("ACL \"{}\" cannot be parsed", acl));
    }
    start = end + 1;
  }
}

}  // namespace

// The parent and the catalogue are handed on as plain pointers and must outlive this evaluator.
// Both places that make one call Load() before they ask it anything.
TSecurityManagementService::TSecurity::TSecurity(std::string acl, kz::TSecurity* parent, TRightInfos* availableRights,
                                                 const Ref<IGrantee>& grantee, std::vector<std::string> granteeMemberOf)
    : kz::TSecurity(parent, availableRights, grantee),
      fAcl(std::move(acl)),
      fGranteeMemberOf(std::move(granteeMemberOf)) {}

// The comparison is exact, including case, and the grantee argument plays no part: the group names
// must be spelled as the ACL text spells them.
bool TSecurityManagementService::TSecurity::IsMemberOf(IGrantee*, std::string_view groupName) {
  return std::find(fGranteeMemberOf.begin(), fGranteeMemberOf.end(), groupName) != fGranteeMemberOf.end();
}

TSecurityManagementService::TSecurityManagementService(const Ref<IkzServer>& server,
                                                       const Ref<IServerSession>& session)
    : TBaseService(server, session) {}

// For a class with the ID "ab12", the whole-class ID and "ab12" itself both give "AB12". LoadAcls
// relies on this when it compares the object with the upper-cased class ID to see whether a record
// is meant at all.
std::string TSecurityManagementService::ObjectFor(const Ref<IDataClass>& dataClass, const std::string& objectID) {
  if (SameText(objectID, EDataClass::WholeClass)) return AsciiUpperCase(dataClass->GetID());
  return AsciiUpperCase(objectID);
}

int32_t TSecurityManagementService::LogUncheckableClasses(IDataClasses& classes) {
  struct TWellKnown {
    std::string_view Key;  // an ID, or the name of SYS$CLASS
    std::vector<const char*> Rights;
  };
  static const TWellKnown kClasses[] = {
      {EDataClass::Administration, {"sql", "s", "c", "w", "d", "p"}},
      {EDataClass::SavedSearch, {"c", "w", "d"}},
      {"00000000000000000000000000000012", {"x", "w"}},
      {"SYS$CLASS", {"c", "w", "d"}},
  };
  int32_t logged = 0;
  for (const TWellKnown& known : kClasses) {
    const std::string key(known.Key);
    // SYS$CLASS is looked up by its name, the other entries by their ID.
    const Ref<IDataClass> dataClass = key == "SYS$CLASS" ? classes.GetByName(key) : classes.GetByID(key);
    if (!dataClass) {
      // A missing class counts once, and its rights are not examined one by one.
      Log()->LogError("Security", fmt::format("Data class {} is not registered: every check on it denies", key));
      ++logged;
      continue;
    }
    const Ref<TRightInfos> catalogue = CatalogueOf(dataClass);
    // Each missing right counts separately. A class without a catalogue gets an empty one here, so
    // the first entry of the table would then add six to the result.
    for (const char* right : known.Rights)
      if (!catalogue->GetByRight(right)) {
        Log()->LogError("Security", fmt::format("Data class {} does not define right '{}': every check of it denies",
                                                key, right));
        ++logged;
      }
  }
  return logged;
}

bool TSecurityManagementService::HasAcl(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                        const std::string& id) {
  // The ID is upper-cased but the whole-class ID is not translated, so a caller asking about a
  // class must pass the class's own ID. Only the row's presence counts: a row with empty text also
  // gives true.
  const std::vector<Ref<IData>> rows = transaction->Query(Primary(dataClass), kAclTable, "", false)
                                           ->Where("ID", TConditionOperator::coEqual, Variant(AsciiUpperCase(id)), {})
                                           ->Select({"ID"});
  return !rows.empty() && rows.front() && rows.front()->GetRecordsCount() > 0;
}

void TSecurityManagementService::WriteAcl(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                          const std::string& objectID, const std::string& acl) {
  CheckAclSyntax(acl);
  const std::string object = ObjectFor(dataClass, objectID);
  const Ref<TRightInfos> catalogue = CatalogueOf(dataClass);
  // This evaluator only splits the text into grantees and their rights. It therefore needs neither
  // a parent nor group names, and the session's grantee may be null.
  TSecurity parsed(acl, nullptr, catalogue.get(), Session() ? Session()->Grantee() : nullptr, {});
  parsed.Load();

  // Resolve every name before anything is written: an unknown name refuses
  // the whole text.
  std::vector<std::string> indexed;
  for (const std::string& name : parsed.GranteesInACL()) {
    const TAce ace = parsed.ACE(name);
    const std::vector<Ref<IData>> found = transaction->Query(Primary(dataClass), "SYS$GRANTEE", "", false)
                                              ->Where("NAME", TConditionOperator::coEqual, Variant(name), {})
                                              ->Select({"ID"});
    if (found.empty() || !found.front() || found.front()->GetRecordsCount() == 0)
      throw EServerError(fmt::format("Grantee '{}' named in the ACL does not exist", name));
    // A name whose allowed rights are all denied again gets no index row: allow {r, w} with deny
    // {r, w} leaves nothing, while deny {r} alone leaves w and keeps the row. The name must exist
    // in either case, because the lookup above comes first.
    if ((ace.AllowEffective - ace.DenyEffective).IsClear()) continue;
    const std::string id = AsciiUpperCase(RowText(found.front(), 0, "ID"));
    // Two names can lead to the same grantee ID; one index row for it is enough.
    if (std::find(indexed.begin(), indexed.end(), id) == indexed.end()) indexed.push_back(id);
  }

  // Names are resolved on the primary storage, but the rows are replaced on all working storages
  // of the class.
  const std::vector<Ref<IStorage>> storages = dataClass->GetWorkingStorages()->ToArray();
  // The four steps belong together: an index that does not match its text would make
  // CheckAccessRight and CheckRight disagree. Deleting before inserting replaces existing rows and
  // also serves an object that had none.
  InTransactionLevel(transaction, [&] {
    transaction->Query(storages, kIndexTable, "", false)
        ->Where("ID", TConditionOperator::coEqual, Variant(object), {})
        ->Delete();
    for (const std::string& grantee : indexed)
      transaction->Query(storages, kIndexTable, "", false)
          ->Insert(std::vector<TParameterRec>{{"GRANTEE", Variant(grantee)}, {"ID", Variant(object)}});
    transaction->Query(storages, kAclTable, "", false)
        ->Where("ID", TConditionOperator::coEqual, Variant(object), {})
        ->Delete();
    transaction->Query(storages, kAclTable, "", false)
        ->Insert(std::vector<TParameterRec>{{"ID", Variant(object)}, {"ACL", Variant(acl)}});
  });
}

void TSecurityManagementService::RightsOnObjectGrant(const Ref<ITransaction>& transaction,
                                                     const Ref<IDataClass>& dataClass, const std::string& objectID,
                                                     const std::string&, const std::string& acl) {
  WriteAcl(transaction, dataClass, objectID, acl);
}

// This is the same replacement as a grant: the text passed must be the complete ACL that remains,
// not the rights to take away.
void TSecurityManagementService::RightsOnObjectRevoke(const Ref<ITransaction>& transaction,
                                                      const Ref<IDataClass>& dataClass, const std::string& objectID,
                                                      const std::string&, const std::string& acl) {
  WriteAcl(transaction, dataClass, objectID, acl);
}

namespace {

// The class and record evaluators of one object; the record's has the
// class's as parent. Either may be missing.
struct TLoadedAcls {
  // Members are destroyed in reverse order, so the record evaluator goes first, then its parent,
  // then the catalogue both point to. Keep this order of declaration.
  Ref<TRightInfos> Catalogue;
  std::unique_ptr<TSecurityManagementService::TSecurity> Class, Record;
  // The record's evaluator wins when there is one and reaches the class through its parent. Null
  // means that neither has an ACL, which the callers treat as no rights.
  kz::TSecurity* Deciding() const { return Record ? Record.get() : Class.get(); }
};

TLoadedAcls LoadAcls(const Ref<ITransaction>& transaction, const Ref<IGrantee>& grantee,
                     const std::vector<std::string>& memberOfNames, const Ref<IDataClass>& dataClass,
                     const std::string& objectID) {
  TLoadedAcls loaded;
  loaded.Catalogue = CatalogueOf(dataClass);
  const std::string classID = AsciiUpperCase(dataClass->GetID());
  const std::string object = TSecurityManagementService::ObjectFor(dataClass, objectID);
  const Ref<IQuery> query = transaction->Query(Primary(dataClass), kAclTable, "", false)
                                ->Where("ID", TConditionOperator::coEqual, Variant(classID), {});
  // One query fetches both rows; when the class itself is asked about, the second condition would
  // only repeat the first.
  if (object != classID) query->Or("ID", TConditionOperator::coEqual, Variant(object), {});
  const std::vector<Ref<IData>> results = query->Select({"ID", "ACL"});
  if (results.empty() || !results.front() || results.front()->GetRecordsCount() == 0) return loaded;
  const Ref<IData>& rows = results.front();
  // The rows are matched by ID because the query sets no order. An ID without a row gives empty
  // text.
  const auto aclOf = [&rows](const std::string& id) {
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row)
      if (SameText(RowText(rows, row, "ID"), id)) return RowText(rows, row, "ACL");
    return std::string();
  };
  if (std::string acl = aclOf(classID); !acl.empty()) {
    loaded.Class = std::make_unique<TSecurityManagementService::TSecurity>(std::move(acl), nullptr,
                                                                          loaded.Catalogue.get(), grantee,
                                                                          memberOfNames);
    loaded.Class->Load();
  }
  if (object == classID) return loaded;
  if (std::string acl = aclOf(object); !acl.empty()) {
    // The parent is null when the class has no ACL text; the record's text then stands alone. The
    // class evaluator lives on the heap, so this pointer stays valid when the result is returned.
    loaded.Record = std::make_unique<TSecurityManagementService::TSecurity>(std::move(acl), loaded.Class.get(),
                                                                           loaded.Catalogue.get(), grantee,
                                                                           memberOfNames);
    loaded.Record->Load();
  }
  return loaded;
}

}  // namespace

std::string TSecurityManagementService::RightsOnObjectRead(const Ref<ITransaction>& transaction,
                                                           const Ref<IGrantee>& grantee,
                                                           const std::vector<std::string>& memberOfNames,
                                                           const Ref<IDataClass>& dataClass,
                                                           const std::string& objectID) {
  const TLoadedAcls loaded = LoadAcls(transaction, grantee, memberOfNames, dataClass, objectID);
  kz::TSecurity* deciding = loaded.Deciding();
  return deciding ? deciding->EffectiveRights().ToString() : std::string();
}

bool TSecurityManagementService::CheckRight(const Ref<ITransaction>& transaction, const Ref<IGrantee>& grantee,
                                            const std::vector<std::string>& memberOfNames,
                                            const Ref<IDataClass>& dataClass, const std::string& objectID,
                                            const std::string& right) {
  const TLoadedAcls loaded = LoadAcls(transaction, grantee, memberOfNames, dataClass, objectID);
  kz::TSecurity* deciding = loaded.Deciding();
  return deciding && deciding->CheckRight(right);
}

// Unlike CheckRight, this takes group IDs, not names, and tells only whether the grantee or one of
// its groups has an index row for the object, not which right it holds.
bool TSecurityManagementService::CheckAccessRight(const Ref<ITransaction>& transaction, const Ref<IGrantee>& grantee,
                                                  const std::vector<std::string>& memberOfIDs,
                                                  const Ref<IDataClass>& dataClass, const std::string& objectID) {
  std::vector<std::string> granteeIDs;
  granteeIDs.reserve(memberOfIDs.size() + 1);
  for (const std::string& id : memberOfIDs) granteeIDs.push_back(AsciiUpperCase(id));
  granteeIDs.push_back(AsciiUpperCase(grantee->GetID()));
  const std::string object = ObjectFor(dataClass, objectID);
  const std::vector<Ref<IStorage>> storages = Primary(dataClass);
  // Answers are shared only outside a started transaction: inside one the
  // index may hold the transaction's own changes, seen by nobody else.
  const Ref<IServerDataStorage> dataStorage =
      transaction->InTransaction() ? nullptr : ServerDataStorageOf(Server().get(), storages.front());
  std::string key;
  uint64_t generation = 0;
  if (dataStorage) {
    // The grantee's own ID is part of the list, so the key depends on the grantee as well as on
    // its groups.
    key = TAccessAnswers::Key(object, granteeIDs);
    // The condition tests whether an answer was kept, not its value, so a kept denial is returned
    // as false without a query.
    if (const std::optional<bool> kept = dataStorage->AccessAnswers().Find(key)) return *kept;
    // The generation is taken before the query and passed to Keep with the answer, so an answer
    // that was read before a change can be recognised as old. Reading it after the query would
    // lose that.
    generation = dataStorage->AccessAnswers().Generation();
  }
  std::vector<Variant> grantees(granteeIDs.begin(), granteeIDs.end());
  // One statement for the grantee and all its groups: the object's few
  // rights rows, found by their ID, are tested against the list.
  const std::vector<Ref<IData>> rows = transaction->Query(storages, kIndexTable, "", false)
                                           ->Where("ID", TConditionOperator::coEqual, Variant(object), {})
                                           ->And("GRANTEE", TConditionOperator::coIn, Variant::ArrayOf(grantees), {})
                                           ->Limit(1)
                                           ->Select({"GRANTEE", "ID"});
  const bool granted = !rows.empty() && rows.front() && rows.front()->GetRecordsCount() > 0;
  // Denials are kept as well as grants.
  if (dataStorage) dataStorage->AccessAnswers().Keep(key, granted, generation);
  return granted;
}

}  // namespace kz
