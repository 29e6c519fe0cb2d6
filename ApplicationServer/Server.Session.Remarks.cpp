// The remark, saved-search and generator operations of TServerSession: the
// check, then a new service for the one call; nothing follows the call.
//
// Generators change database sequences, so adding, changing and dropping
// one takes the storage-management right on the administration class;
// reading them and drawing a value take the basic access. Saved searches are
// guarded by the saved-search class's access list, and a remark by access to
// the record it belongs to.
#include "Server.Session.h"

#include <fmt/format.h>

#include <limits>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Security.h"
#include "Common.Types.h"
#include "Common.Variant.h"

namespace kz {

namespace {

const std::string kAdministration(EDataClass::Administration);
const std::string kSavedSearch(EDataClass::SavedSearch);
const std::string kWholeClass(EDataClass::WholeClass);
using namespace RightCodes;

// The generator service keeps start and increment as 32-bit numbers: a
// value beyond them is refused rather than cut short.
int32_t GeneratorNumber(const char* what, int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw EServerError(fmt::format("Generator {} {} is out of range", what, value));
  return static_cast<int32_t>(value);
}

}  // namespace

Ref<IData> TServerSession::GeneratorsRead() {
  CheckBasicAccess(*this, GetServer().get());
  return Service()->New()->GeneratorService()->GeneratorsRead();
}

void TServerSession::GeneratorAdd(const std::string& id, const std::string& name, const std::string& code,
                                  int64_t start, int64_t increment) {
  CheckRight(nullptr, kAdministration, kWholeClass, kManageStorages, true);
  Service()->New()->GeneratorService()->GeneratorAdd(id, name, code, GeneratorNumber("start", start),
                                                     GeneratorNumber("increment", increment));
}

void TServerSession::GeneratorEdit(const std::string& id, const std::string& name, const std::string& code,
                                   int64_t start, int64_t increment, bool forceUpdate) {
  CheckRight(nullptr, kAdministration, kWholeClass, kManageStorages, true);
  Service()->New()->GeneratorService()->GeneratorEdit(id, name, code, GeneratorNumber("start", start),
                                                      GeneratorNumber("increment", increment), forceUpdate);
}

void TServerSession::GeneratorDelete(const std::string& id, const std::string& name) {
  CheckRight(nullptr, kAdministration, kWholeClass, kManageStorages, true);
  Service()->New()->GeneratorService()->GeneratorDelete(id, name);
}

Variant TServerSession::GeneratorNextValue(const std::string& name) {
  CheckBasicAccess(*this, GetServer().get());
  return Service()->New()->GeneratorService()->GeneratorNextValue(name);
}

Ref<IData> TServerSession::SearchesRead(const std::string& granteeID) {
  CheckRight(nullptr, kSavedSearch, kWholeClass, kCreate, true);
  return Service()->New()->SearchService()->SearchesRead(granteeID);
}

// The ID goes through the new-object check first: a search created under an
// ID that already carries an access list would take that list over.
void TServerSession::SearchAdd(const std::string& searchID, const Ref<IParameters>& attributes, TStream* queries) {
  const Ref<IServerDataClasses> classes = GetServer() ? GetServer()->GetDataClasses() : nullptr;
  const std::string id = CheckNewObjectID(nullptr, classes ? classes->GetByID(kSavedSearch) : nullptr, searchID);
  CheckRight(nullptr, kSavedSearch, kWholeClass, kCreate, true);
  Service()->New()->SearchService()->SearchAdd(id, attributes, queries);
}

void TServerSession::SearchEdit(const std::string& searchID, const Ref<IParameters>& attributes, TStream* queries) {
  CheckRight(nullptr, kSavedSearch, searchID, kChange, true);
  Service()->New()->SearchService()->SearchEdit(searchID, attributes, queries);
}

void TServerSession::SearchDelete(const std::string& searchID) {
  CheckRight(nullptr, kSavedSearch, searchID, kDelete, true);
  Service()->New()->SearchService()->SearchDelete(searchID);
}

void TServerSession::SearchGetDefinition(const std::string& searchID, TStream* queries) {
  CheckAccessRight(nullptr, kSavedSearch, searchID);
  Service()->New()->SearchService()->SearchGetDefinition(searchID, queries);
}

void TServerSession::SearchSetDefinition(const std::string& searchID, TStream* queries) {
  CheckRight(nullptr, kSavedSearch, searchID, kChange, true);
  Service()->New()->SearchService()->SearchSetDefinition(searchID, queries);
}

// Deleting needs no more than reading: any remark of a record one may
// access may be deleted, whoever wrote it.
void TServerSession::RemarkAdd(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                               const std::string& recordID, TDateTime date, const std::string& remarkText) {
  CheckAccessRight(transaction, dataClass, recordID);
  Service()->New()->RemarkService()->RemarkAdd(transaction, dataClass, recordID, date, remarkText);
}

void TServerSession::RemarkDelete(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                  const std::string& recordID, TDateTime date) {
  CheckAccessRight(transaction, dataClass, recordID);
  Service()->New()->RemarkService()->RemarkDelete(transaction, dataClass, recordID, date);
}

Ref<IData> TServerSession::RemarksRead(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                       const Ref<IStorage>& storage, const std::string& recordID) {
  CheckAccessRight(transaction, dataClass, recordID);
  return Service()->New()->RemarkService()->RemarksRead(transaction, dataClass, storage, recordID);
}

}  // namespace kz
