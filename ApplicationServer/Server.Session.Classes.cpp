// The data-class operations of TServerSession: the rights check, then a new
// data-class service for the one call. The writes then release the
// caller's own lock on the class record when asked (any lock for an
// administrator), write the change log on SYS$CLASS and stamp
// fClassesChangedAt, which tells the app runners that classes changed.
//
// A class definition is a record of SYS$CLASS whose ID is the class's ID.
// Add, edit and delete are checked on the registered class of that ID,
// and on SYS$CLASS as a whole when none is registered, so an ID the
// registry does not know never skips the check; without SYS$CLASS that
// check denies. The operations that take a class object refuse none,
// except the metadata read, which then answers only the classes the caller
// may access.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Security.h"
#include "Common.Streams.h"
#include "Common.Text.h"
#include "Common.Types.h"
#include "Common.Utils.h"
#include "Server.DataClass.h"
#include "Server.Session.h"

namespace kz {

namespace {

const std::string kWholeClass(EDataClass::WholeClass);
using namespace RightCodes;

// The registered class of an ID that came from outside, found ignoring
// case; null for none.
Ref<IDataClass> RegisteredClass(IkzServer* server, const std::string& id) {
  const Ref<IServerDataClasses> classes = server ? server->GetDataClasses() : nullptr;
  if (!classes || id.empty()) return nullptr;
  if (Ref<IDataClass> found = classes->GetByID(id)) return found;
  return classes->GetByID(AsciiUpperCase(id));
}

// The class whose records are the class definitions; null when the
// registry lacks it.
Ref<IDataClass> DefinitionClass(IkzServer* server) {
  const Ref<IServerDataClasses> classes = server ? server->GetDataClasses() : nullptr;
  return classes ? classes->GetByName("SYS$CLASS") : nullptr;
}

void RequireClass(const Ref<IDataClass>& dataClass, const char* operation) {
  if (!dataClass) throw EServerError(fmt::format("{} needs a data class: none was given", operation));
}

// The system tables and the change-log tables. A class of such a name, or
// built on one, would hand its creator "Full" on the table's rows through
// the record requests.
bool NamesSystemTable(std::string_view name) {
  for (const std::string_view prefix : {std::string_view("SYS$"), std::string_view("LOG$")})
    if (name.size() >= prefix.size() && SameText(name.substr(0, prefix.size()), prefix)) return true;
  return false;
}

// The NAME and BASE of `attributes` that a plain user may not give: a
// system table's name, or a system table as base other than SYS$DATA, the
// root of the document classes. An edit may keep what the class already
// has (`current`, null for an add or an unregistered class).
void RefuseSystemTables(const Ref<IParameters>& attributes, const Ref<IDataClass>& current) {
  if (!attributes) return;
  const auto refuse = [&](const char* key, const std::string& stored, bool documentRootAllowed) {
    if (!attributes->Exists(key)) return;
    const std::string value = ClassRowText(attributes->Value(key));
    if (!NamesSystemTable(value) || (current && value == stored)) return;
    if (documentRootAllowed && SameText(value, "SYS$DATA")) return;
    throw EAccessDenied(fmt::format("You do not have access to table {}", value));
  };
  refuse("NAME", current ? current->GetName() : std::string(), false);
  refuse("BASE", current ? current->GetBaseClassName() : std::string(), true);
}

// A text argument given as a stream: all of it, from its start; empty for
// none.
std::string StreamText(TStream* stream) {
  return stream ? TVarUtils::VariantToString(TVarUtils::StreamToVariantString(*stream, false)) : std::string();
}

}  // namespace

void TServerSession::DataClassAdd(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                                  const Ref<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                                  TStream* script, const Ref<IFileTransfer>& fileTransfer,
                                  const Ref<ILogAttributes>& changeLog) {
  IkzServer* server = GetServer().get();
  const Ref<IDataClass> definitions = DefinitionClass(server);
  const std::string id = CheckNewObjectID(transaction, definitions, dataClassID);
  const Ref<IDataClass> registered = RegisteredClass(server, id);
  CheckRight(transaction, registered ? registered : definitions, kWholeClass, kCreate, true);
  if (!ExemptFromRightsChecks()) RefuseSystemTables(attributes, nullptr);
  FacadeWork(
      [&] {
        Service()->New()->DataClassService()->DataClassAdd(transaction, id, attributes, definition, attributesLayout,
                                                           script, fileTransfer);
      },
      definitions, id, false, "C", changeLog, &fClassesChangedAt);
}

void TServerSession::DataClassEdit(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                                   const std::string& dataClassVersionID, const Ref<IParameters>& attributes,
                                   TStream* definition, TStream* attributesLayout, TStream* script,
                                   const Ref<IFileTransfer>& fileTransfer, bool unlockRecord,
                                   const Ref<ILogAttributes>& changeLog) {
  IkzServer* server = GetServer().get();
  const Ref<IDataClass> definitions = DefinitionClass(server);
  const Ref<IDataClass> edited = RegisteredClass(server, dataClassID);
  // The registry's spelling of the ID, so the service finds the class a
  // lower-case ID was checked on.
  const std::string id = edited ? edited->GetID() : dataClassID;
  CheckRight(transaction, edited ? edited : definitions, kWholeClass, kChange, true);
  if (!ExemptFromRightsChecks()) RefuseSystemTables(attributes, edited);
  FacadeWork(
      [&] {
        Service()->New()->DataClassService()->DataClassEdit(transaction, id, dataClassVersionID, attributes, definition,
                                                            attributesLayout, script, fileTransfer);
      },
      definitions, id, unlockRecord, "M", changeLog, &fClassesChangedAt);
}

void TServerSession::DataClassDelete(const Ref<ITransaction>& transaction, const std::string& dataClassID,
                                     const std::string& dataClassName, const Ref<ILogAttributes>& changeLog) {
  IkzServer* server = GetServer().get();
  const Ref<IDataClass> definitions = DefinitionClass(server);
  const Ref<IDataClass> deleted = RegisteredClass(server, dataClassID);
  const std::string id = deleted ? deleted->GetID() : dataClassID;
  CheckRight(transaction, deleted ? deleted : definitions, kWholeClass, kDelete, true);
  FacadeWork([&] { Service()->New()->DataClassService()->DataClassDelete(transaction, id, dataClassName); },
             definitions, id, false, "D", changeLog, &fClassesChangedAt);
}

Ref<IClassMetadatas> TServerSession::DataClassGetMetadata(const Ref<ITransaction>& transaction,
                                                          const Ref<IDataClass>& dataClass, TDateTime modifiedAfter) {
  if (dataClass) CheckAccessRight(transaction, dataClass, kWholeClass);
  const Ref<IClassMetadatas> metadata =
      Service()->New()->DataClassService()->DataClassGetMetadata(transaction, dataClass, modifiedAfter);
  if (dataClass || !metadata || ExemptFromRightsChecks()) return metadata;
  // Definitions, layouts and scripts only of the classes the caller may
  // access; an entry of no registered class is nobody's to read.
  IkzServer* server = GetServer().get();
  for (int32_t i = metadata->Count() - 1; i >= 0; --i) {
    const Ref<IDataClass> entryClass = RegisteredClass(server, metadata->Get(i)->GetId());
    if (!entryClass || !CheckAccessRightSilent(transaction, entryClass, kWholeClass)) metadata->Delete(i);
  }
  return metadata;
}

void TServerSession::DataClassSetMetadata(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                          TStream* definition, TStream* attributesLayout, TStream* script) {
  RequireClass(dataClass, "DataClassSetMetadata");
  CheckRight(transaction, dataClass, kWholeClass, kChange, true);
  FacadeWork(
      [&] {
        Service()->New()->DataClassService()->DataClassSetMetadata(transaction, dataClass, StreamText(definition),
                                                                   StreamText(attributesLayout), StreamText(script));
      },
      dataClass, dataClass->GetID(), false, "", nullptr, &fClassesChangedAt);
}

void TServerSession::DataClassSaveScript(const Ref<ITransaction>& transaction, const Ref<IDataClass>& dataClass,
                                         TStream* script) {
  RequireClass(dataClass, "DataClassSaveScript");
  CheckRight(transaction, dataClass, kWholeClass, kChange, true);
  FacadeWork([&] { Service()->New()->DataClassService()->DataClassSaveScript(transaction, dataClass, script); },
             dataClass, dataClass->GetID(), false, "", nullptr, &fClassesChangedAt);
}

Ref<IData> TServerSession::DataClassDependencysRead(const Ref<ITransaction>& transaction,
                                                    const Ref<IDataClass>& dataClass,
                                                    TDataClassTypes::DependencyRelation relation) {
  RequireClass(dataClass, "DataClassDependencysRead");
  CheckAccessRight(transaction, dataClass, kWholeClass);
  return Service()->New()->DataClassService()->DataClassDependencysRead(transaction, dataClass, relation);
}

void TServerSession::DataClassDependencyEdit(const Ref<ITransaction>& transaction, const std::string& label,
                                             const std::string& jsName, const Ref<IDataClass>& dataClass,
                                             const std::string& fieldName, const Ref<IDataClass>& refDataClass,
                                             const std::string& refFieldName, TDataClassTypes::DependencyType type,
                                             TDataClassTypes::DependencyRelation relation, int32_t position) {
  RequireClass(dataClass, "DataClassDependencyEdit");
  RequireClass(refDataClass, "DataClassDependencyEdit");
  CheckRight(transaction, dataClass, kWholeClass, kChange, true);
  Service()->New()->DataClassService()->DataClassDependencyEdit(transaction, label, jsName, dataClass, fieldName,
                                                                refDataClass, refFieldName, type, relation, position);
}

}  // namespace kz
