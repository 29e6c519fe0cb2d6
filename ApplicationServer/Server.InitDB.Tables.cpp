// The system- and class-table steps and the storage rows of an InitDB run
// (see Server.InitDB.h). The system tables are created and keyed through
// the storage service's system schema; the row loaders, the class tables
// and the built-in storage rows load nothing yet.
#include <exception>

#include "Common.Exception.h"
#include "Server.InitDB.h"
#include "Server.h"

namespace kz {

void TInitDBRun::WriteSystemSchema(TSchemaKinds kinds, std::string_view step) {
  try {
    const Ref<IServerSession> session = fServer.GetSession();
    if (!session) throw EServerError("The server has no root session.");
    session->Service()->New()->StorageService()->SystemSchema(fServer.GetSystemStorage(), kinds)->Write();
  } catch (const std::exception& error) {
    Fail(std::string(step) + ": " + error.what());
  }
}

void TInitDBRun::_InitSysTables() { WriteSystemSchema({TSchemaKind::sdkTable}, "Creating the system tables"); }

void TInitDBRun::_InitSysTableKeys() {
  WriteSystemSchema({TSchemaKind::sdkPrimaryKeys, TSchemaKind::sdkUniqueKeys, TSchemaKind::sdkIndices},
                    "Creating the keys of the system tables");
}

void TInitDBRun::_InitSysTableConstraints() {
  WriteSystemSchema({TSchemaKind::sdkForeignKeys}, "Creating the foreign keys of the system tables");
}

void TInitDBRun::_LoadSysTables(const std::string&, bool) {}
void TInitDBRun::_InitDataClassesTables() {}
void TInitDBRun::_InitDataClassesTableKeys() {}
void TInitDBRun::_InitDataClassesTableConstraints() {}
void TInitDBRun::_LoadDataClassesData(const std::string&, bool) {}
void TInitDBRun::_InitStorages() {}

}  // namespace kz
