// The storage and schema administration operations of TServerSession. Until their
// work is built, each raises EServerError naming itself.
#include "Server.Session.h"

#include "Common.Data.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.UserStatistics.h"
#include "Common.Variant.h"

namespace kz {

Ref<IData> TServerSession::StoragesRead() { NotAvailable("StoragesRead"); }
Ref<IData> TServerSession::StoragesRead(const std::string&) { NotAvailable("StoragesRead"); }
void TServerSession::StorageAdd(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, bool, bool, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, bool, const std::string&, int32_t, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, int32_t) { NotAvailable("StorageAdd"); }
void TServerSession::StorageEdit(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, bool, bool, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, bool, const std::string&, int32_t, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, int32_t) { NotAvailable("StorageEdit"); }
void TServerSession::StorageDelete(const std::string&) { NotAvailable("StorageDelete"); }
bool TServerSession::StorageTestFileStorageConnection(const std::string&) { NotAvailable("StorageTestFileStorageConnection"); }
bool TServerSession::StorageTestDataStorageConnection(const std::string&) { NotAvailable("StorageTestDataStorageConnection"); }
bool TServerSession::StorageBackupDataStorage(const std::string&, const std::string&) { NotAvailable("StorageBackupDataStorage"); }
bool TServerSession::StorageBackupFileStorage(const std::string&, const std::string&) { NotAvailable("StorageBackupFileStorage"); }
Ref<ISchemaVerifies> TServerSession::DataClassStorageAttach(const Ref<IDataClass>&, const Ref<IStorage>&, bool, bool, TStrings*) { NotAvailable("DataClassStorageAttach"); }
bool TServerSession::DataClassStorageDetach(const Ref<IDataClass>&, const Ref<IStorage>&, bool, TStrings*) { NotAvailable("DataClassStorageDetach"); }
Ref<ISchemaVerifies> TServerSession::DataClassStorageCreate(const Ref<IDataClass>&, const Ref<IStorage>&, TSet<TSchemaKind>, TStrings*) { NotAvailable("DataClassStorageCreate"); }
std::string TServerSession::DataClassStorageCreateDDL(const Ref<IDataClass>&, const Ref<IStorage>&, TSet<TSchemaKind>) { NotAvailable("DataClassStorageCreateDDL"); }
std::string TServerSession::DataClassStorageAlterDDL(const Ref<IDataClass>&, const Ref<IStorage>&, TSet<TSchemaKind>) { NotAvailable("DataClassStorageAlterDDL"); }
void TServerSession::DataClassStorageUpdate(const Ref<IDataClass>&, const Ref<IStorage>&, bool) { NotAvailable("DataClassStorageUpdate"); }
Ref<ISchemaVerifies> TServerSession::DataClassSchemaAlter(const Ref<IDataClass>&, const Ref<IStorage>&, const std::vector<std::string>&, const std::vector<std::string>&, TStrings*) { NotAvailable("DataClassSchemaAlter"); }
Ref<ISchemaVerifies> TServerSession::DataClassSchemaDrop(const Ref<IDataClass>&, const Ref<IStorage>&, const std::vector<std::string>&, const std::vector<std::string>&, TStrings*) { NotAvailable("DataClassSchemaDrop"); }
Ref<ISchemaVerifies> TServerSession::DataClassSchemaRebuild(const Ref<IDataClass>&, const Ref<IStorage>&, const std::vector<std::string>&, const std::vector<std::string>&, TStrings*) { NotAvailable("DataClassSchemaRebuild"); }
Ref<ISchemaVerifies> TServerSession::DataClassStorageVerify(const Ref<IDataClass>&, const Ref<IStorage>&) { NotAvailable("DataClassStorageVerify"); }
void TServerSession::DataClassDocumentSchema(const Ref<IDataClass>&, const Ref<IStorage>&) { NotAvailable("DataClassDocumentSchema"); }
void TServerSession::DataClassAccessSchema(const Ref<IDataClass>&, const Ref<IStorage>&) { NotAvailable("DataClassAccessSchema"); }

}  // namespace kz
