// The data-class operations of TServerSession. Until their
// work is built, each raises EServerError naming itself.
#include "Server.Session.h"

#include "Common.Data.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.UserStatistics.h"
#include "Common.Variant.h"

namespace kz {

void TServerSession::DataClassAdd(const Ref<ITransaction>&, const std::string&, const Ref<IParameters>&, TStream*, TStream*, TStream*, const Ref<IFileTransfer>&, const Ref<ILogAttributes>&) { NotAvailable("DataClassAdd"); }
void TServerSession::DataClassEdit(const Ref<ITransaction>&, const std::string&, const std::string&, const Ref<IParameters>&, TStream*, TStream*, TStream*, const Ref<IFileTransfer>&, bool, const Ref<ILogAttributes>&) { NotAvailable("DataClassEdit"); }
void TServerSession::DataClassDelete(const Ref<ITransaction>&, const std::string&, const std::string&, const Ref<ILogAttributes>&) { NotAvailable("DataClassDelete"); }
Ref<IClassMetadatas> TServerSession::DataClassGetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>&, TDateTime) { NotAvailable("DataClassGetMetadata"); }
void TServerSession::DataClassSetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>&, TStream*, TStream*, TStream*) { NotAvailable("DataClassSetMetadata"); }
void TServerSession::DataClassSaveScript(const Ref<ITransaction>&, const Ref<IDataClass>&, TStream*) { NotAvailable("DataClassSaveScript"); }
Ref<IData> TServerSession::DataClassDependencysRead(const Ref<ITransaction>&, const Ref<IDataClass>&, TDataClassTypes::DependencyRelation) { NotAvailable("DataClassDependencysRead"); }
void TServerSession::DataClassDependencyEdit(const Ref<ITransaction>&, const std::string&, const std::string&, const Ref<IDataClass>&, const std::string&, const Ref<IDataClass>&, const std::string&, TDataClassTypes::DependencyType, TDataClassTypes::DependencyRelation, int32_t) { NotAvailable("DataClassDependencyEdit"); }

}  // namespace kz
