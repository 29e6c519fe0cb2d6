// The data-class operations of TServerSession: the right check, then a new
// data-class service for the one call. Operations whose work is not built yet
// raise EServerError naming themselves.
#include "Server.Session.h"

#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.UserStatistics.h"
#include "Common.Variant.h"
#include "Server.Interfaces.h"

namespace kz {

void TServerSession::DataClassAdd(const Ref<ITransaction>&, const std::string&, const Ref<IParameters>&, TStream*, TStream*, TStream*, const Ref<IFileTransfer>&, const Ref<ILogAttributes>&) { NotAvailable("DataClassAdd"); }
void TServerSession::DataClassEdit(const Ref<ITransaction>&, const std::string&, const std::string&, const Ref<IParameters>&, TStream*, TStream*, TStream*, const Ref<IFileTransfer>&, bool, const Ref<ILogAttributes>&) { NotAvailable("DataClassEdit"); }
void TServerSession::DataClassDelete(const Ref<ITransaction>&, const std::string&, const std::string&, const Ref<ILogAttributes>&) { NotAvailable("DataClassDelete"); }

namespace {
constexpr const char* kWholeClass = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
}  // namespace

Ref<IClassMetadatas> TServerSession::DataClassGetMetadata(const Ref<ITransaction>& transaction,
                                                          const Ref<IDataClass>& dataClass, TDateTime modifiedAfter) {
  CheckAccessRight(transaction, dataClass, kWholeClass);
  return fServiceCreator->New()->DataClassService()->DataClassGetMetadata(transaction, dataClass, modifiedAfter);
}

void TServerSession::DataClassSetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>&, TStream*, TStream*, TStream*) { NotAvailable("DataClassSetMetadata"); }
void TServerSession::DataClassSaveScript(const Ref<ITransaction>&, const Ref<IDataClass>&, TStream*) { NotAvailable("DataClassSaveScript"); }

Ref<IData> TServerSession::DataClassDependencysRead(const Ref<ITransaction>& transaction,
                                                    const Ref<IDataClass>& dataClass,
                                                    TDataClassTypes::DependencyRelation relation) {
  CheckAccessRight(transaction, dataClass, kWholeClass);
  return fServiceCreator->New()->DataClassService()->DataClassDependencysRead(transaction, dataClass, relation);
}

void TServerSession::DataClassDependencyEdit(const Ref<ITransaction>&, const std::string&, const std::string&, const Ref<IDataClass>&, const std::string&, const Ref<IDataClass>&, const std::string&, TDataClassTypes::DependencyType, TDataClassTypes::DependencyRelation, int32_t) { NotAvailable("DataClassDependencyEdit"); }

}  // namespace kz
