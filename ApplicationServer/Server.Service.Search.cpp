/*
 * Stores saved searches in two places: a record of the search data class for the attributes, and a
 * row of the binaries table for the search definition. The session's transaction and the search
 * class are fetched first, and work that touches both places runs inside one InTransactionLevel
 * call. Reading or changing an existing definition first passes RequireSearch, so an unknown ID
 * raises an error before the binaries table is touched. Definition rows are picked by ID and kind
 * together, because the table holds other kinds as well.
 */
#include "Server.Service.Search.h"

#include <fmt/format.h>

#include <vector>

#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Query.Interfaces.h"
#include "Common.Sorting.h"
#include "Common.Streams.h"
#include "Common.Utils.h"

namespace kz {

namespace {

constexpr const char* kBinariesTable = "SYS$BINARIES";

// The definition as stored: the stream's bytes from its start as UTF-8
// text, empty text (not null) for an empty or missing stream.
Variant DefinitionText(TStream* queries) {
  // A missing stream is stored as empty text, so SearchEdit and SearchSetDefinition called without
  // one replace the old definition with an empty one.
  if (!queries) return Variant(std::string());
  return TVarUtils::StreamToVariantString(*queries, false);
}

}  // namespace

Ref<IDataClass> TSearchService::SearchClass(const char* operation) const {
  // A missing server or registry ends in the same error as an unregistered class, so callers can
  // use the result without a null check.
  const Ref<IServerDataClasses> registry = Server() ? Server()->GetDataClasses() : nullptr;
  const Ref<IDataClass> searches = registry ? registry->GetByName(kSearchClass) : nullptr;
  if (!searches)
    throw EServerError(ServiceClassName(), fmt::format("{} {}", operation, kSearchClass), 0, TErrorSeverity::esError,
                       fmt::format("Data class {} is not registered!", kSearchClass));
  return searches;
}

// Works out where definition rows live: in the primary storage of the search class. Reads and
// writes both come through here and so meet in the same place.
Ref<IStorage> TSearchService::DefinitionStorage(const Ref<IDataClass>& searches, const char* operation) const {
  const Ref<IStorage> primary = searches->GetPrimaryStorage();
  if (!primary)
    throw EServerError(ServiceClassName(), fmt::format("{} {}", operation, searches->GetName()), 0,
                       TErrorSeverity::esError,
                       fmt::format("Data class {} does not have any working storage attached!", searches->GetName()));
  return primary;
}

void TSearchService::RequireSearch(const Ref<ITransaction>& transaction, const Ref<IDataClass>& searches,
                                   const std::string& searchID, const char* operation) const {
  // The record is looked up for reading, and a missing one becomes an error. Without this check
  // SearchSetDefinition would insert a definition that belongs to no search.
  if (OwnRecord(transaction, searches, searches, searchID, TRecordUse::Read)->Exists()) return;
  throw EServerError(ServiceClassName(), fmt::format("{} {}", operation, searches->GetName()), 0,
                     TErrorSeverity::esError, fmt::format("Saved search {} does not exist!", searchID));
}

// Limited to a storage but not to a search or a kind. Whoever updates, deletes or selects must add
// the ID and TYP conditions, or the statement reaches other rows of the table.
Ref<IQuery> TSearchService::Definitions(const Ref<ITransaction>& transaction, const Ref<IStorage>& storage) const {
  return transaction->Query({storage}, kBinariesTable, "", true);
}

// The argument has no name because it is not used: the call reads through RecordsRead with the
// session's transaction, and a result without record sets gives null.
Ref<IData> TSearchService::SearchesRead(const std::string&) {
  const Ref<ITransaction> transaction = Session()->AcquireTransaction();
  const Ref<IDataClass> searches = SearchClass("SearchesRead");
  const std::vector<Ref<IData>> results =
      RecordsRead(transaction, searches, nullptr, false, nullptr, nullptr, -1, true);
  return results.empty() ? nullptr : results.front();
}

void TSearchService::SearchAdd(const std::string& searchID, const Ref<IParameters>& attributes, TStream* queries) {
  const Ref<ITransaction> transaction = Session()->AcquireTransaction();
  const Ref<IDataClass> searches = SearchClass("SearchAdd");
  InTransactionLevel(transaction, [&] {
    // The record, its definition and the creator's rights are written in this order on the same
    // transaction. An exception in one step skips those after it.
    RecordAdd(transaction, searches, searchID, attributes);
    Definitions(transaction, DefinitionStorage(searches, "SearchAdd"))
        ->Insert(std::vector<TParameterRec>{
            {"ID", Variant(searchID)}, {"TYP", Variant(kDefinitionKind)}, {"BIN", DefinitionText(queries)}});
    const Ref<IGrantee> grantee = Session()->Grantee();
    // The creator gets full rights on the new search: a grantee named "anna" yields the text
    // "anna:Full". The grantee named root is left out, and the comparison is case-sensitive.
    if (grantee->GetName() != "root")
      Session()->Service()->New()->SecurityManagementService()->RightsOnObjectGrant(
          transaction, searches, searchID, grantee->GetID(), grantee->GetName() + ":Full");
  });
}

void TSearchService::SearchEdit(const std::string& searchID, const Ref<IParameters>& attributes, TStream* queries) {
  const Ref<ITransaction> transaction = Session()->AcquireTransaction();
  const Ref<IDataClass> searches = SearchClass("SearchEdit");
  InTransactionLevel(transaction, [&] {
    // An update that matches no row need not fail, so the check comes first to report an unknown
    // ID.
    RequireSearch(transaction, searches, searchID, "SearchEdit");
    RecordEdit(transaction, searches, searchID, attributes);
    Definitions(transaction, DefinitionStorage(searches, "SearchEdit"))
        ->Where("ID", TConditionOperator::coEqual, Variant(searchID), {})
        ->And("TYP", TConditionOperator::coEqual, Variant(kDefinitionKind), {})
        ->Update(std::vector<TParameterRec>{{"BIN", DefinitionText(queries)}});
  });
}

void TSearchService::SearchDelete(const std::string& searchID) {
  const Ref<ITransaction> transaction = Session()->AcquireTransaction();
  RecordDelete(transaction, SearchClass("SearchDelete"), searchID);
}

void TSearchService::SearchGetDefinition(const std::string& searchID, TStream* queries) {
  const Ref<ITransaction> transaction = Session()->AcquireTransaction();
  const Ref<IDataClass> searches = SearchClass("SearchGetDefinition");
  InTransactionLevel(transaction, [&] {
    RequireSearch(transaction, searches, searchID, "SearchGetDefinition");
    const std::vector<Ref<IData>> results = Definitions(transaction, DefinitionStorage(searches, "SearchGetDefinition"))
                                                ->Where("ID", TConditionOperator::coEqual, Variant(searchID), {})
                                                ->And("TYP", TConditionOperator::coEqual, Variant(kDefinitionKind), {})
                                                ->Select(TArrayString{"TYP", "BIN"});
    // The return leaves just the lambda. Without a stream the call still serves as a check, since
    // an unknown ID has already raised above.
    if (!queries) return;
    // Emptied before the result is looked at, so a search without a definition row leaves an empty
    // stream and not the caller's old bytes.
    queries->SetSize(0);
    queries->SetPosition(0);
    if (results.empty() || !results.front()) return;
    const Ref<IData>& rows = results.front();
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) {
      TVarUtils::VariantToStream(rows->GetValueByName(row, "BIN"), *queries, false);
      // Back to the start, so the caller can read the definition without moving the position
      // first.
      queries->SetPosition(0);
    }
  });
}

void TSearchService::SearchSetDefinition(const std::string& searchID, TStream* queries) {
  const Ref<ITransaction> transaction = Session()->AcquireTransaction();
  const Ref<IDataClass> searches = SearchClass("SearchSetDefinition");
  InTransactionLevel(transaction, [&] {
    RequireSearch(transaction, searches, searchID, "SearchSetDefinition");
    // Fetched once, so the delete and the insert work on the same storage, and a missing storage
    // raises before anything is deleted.
    const Ref<IStorage> storage = DefinitionStorage(searches, "SearchSetDefinition");
    // Only the saved-search kind: a data class's definition, layout and
    // script share the table.
    Definitions(transaction, storage)
        ->Where("ID", TConditionOperator::coEqual, Variant(searchID), {})
        ->And("TYP", TConditionOperator::coEqual, Variant(kDefinitionKind), {})
        ->Delete();
    // Deleting and inserting, in place of an update, also works when the search had no definition
    // row, and leaves exactly one. The old row must go first, or two rows of the same ID and kind
    // would meet.
    Definitions(transaction, storage)
        ->Insert(std::vector<TParameterRec>{
            {"ID", Variant(searchID)}, {"TYP", Variant(kDefinitionKind)}, {"BIN", DefinitionText(queries)}});
  });
}

}  // namespace kz
