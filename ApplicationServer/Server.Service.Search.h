// The saved-search service: records of the data class SYS$SEARCH (looked
// up by name at every call) through the record service, each with at most
// one definition, the client's queries as UTF-8 text, in the SYS$BINARIES
// row of kind (TYP) 10 of the class's primary storage. The definition is
// stored and returned as it is, neither compressed nor interpreted.
//
// Every call takes a new transaction of the session. Add, edit and the two
// definition calls start and commit it themselves, so the record, its
// definition and the creator's right are written together or not at all;
// SearchesRead and SearchDelete leave the bracket to the record service.
// The operations touch saved searches only: edit and the definition calls
// first check that the ID is a record of SYS$SEARCH, and a definition is
// only ever the row of kind 10 (a data class keeps its own texts of kinds
// 0 to 2 in the same table).
//
// Threads: a service object serves one call on the caller's thread.
#pragma once

#include <string>

#include "Server.Interfaces.h"
#include "Server.Service.Data.h"

namespace kz {

class TSearchService final : public TDataService, public ISearchService {
 public:
  using TDataService::TDataService;

  static constexpr const char* kSearchClass = "SYS$SEARCH";
  static constexpr int32_t kDefinitionKind = 10;

  // The saved searches the session may read: every record of SYS$SEARCH in
  // its primary storage, limited by record security when the class is
  // secured (as shipped). `granteeID` is not used.
  Ref<IData> SearchesRead(const std::string& granteeID) override;
  // The record, its definition (an empty stream stores empty text), and
  // the ACL "<name>:Full" of the creator unless the grantee is "root".
  void SearchAdd(const std::string& searchID, const Ref<IParameters>& attributes, TStream* queries) override;
  // The record and the text of an existing definition row; a search without
  // one gets none.
  void SearchEdit(const std::string& searchID, const Ref<IParameters>& attributes, TStream* queries) override;
  // The record; its definition goes with it by the table's foreign key.
  void SearchDelete(const std::string& searchID) override;
  // Replaces the stream's content by the stored definition and leaves it at
  // position 0; an empty stream when there is none.
  void SearchGetDefinition(const std::string& searchID, TStream* queries) override;
  // Replaces the definition row by the stream's content.
  void SearchSetDefinition(const std::string& searchID, TStream* queries) override;

  // Raise EServerError "Data class SYS$SEARCH is not registered!" and
  // "Saved search %s does not exist!" (Method: the operation and the class).
 private:
  Ref<IDataClass> SearchClass(const char* operation) const;
  Ref<IStorage> DefinitionStorage(const Ref<IDataClass>& searches, const char* operation) const;
  void RequireSearch(const Ref<ITransaction>& transaction, const Ref<IDataClass>& searches, const std::string& searchID,
                     const char* operation) const;
  Ref<IQuery> Definitions(const Ref<ITransaction>& transaction, const Ref<IStorage>& storage) const;
};

}  // namespace kz
