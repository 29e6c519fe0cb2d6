// The storage and schema administration operations of TServerSession. Each
// writes its log line first, so refused attempts are logged as well, then
// checks the storage-management right on the administration as a whole,
// then hands the call to a new storage service for this one call. Reading
// the storage lists takes the basic access check on the administration;
// the service shows the passwords to administrators only. The passwords of
// StorageAdd and StorageEdit never reach a log line.
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Log.h"
#include "Common.Query.Schema.h"
#include "Common.Security.h"
#include "Common.StringList.h"
#include "Common.Types.h"
#include "Server.Session.h"

namespace kz {

namespace {

// With kWholeAdministration this names the object of the right checks below: the administration
// class as a whole, not the data class or storage that a call works on.
const std::string kAdministration(EDataClass::Administration);
const std::string kWholeAdministration(EDataClass::WholeClass);

// The service's messages for a caller's list: whatever the service added
// reaches the list, also when it then raised.
class TMessagesFor final {
 public:
  // Keeps the bare pointer and does not own it: the caller's list must outlive this object. Null
  // is allowed and means that no messages are wanted.
  explicit TMessagesFor(TStrings* target) : fTarget(target) {}
  // Delivery sits in the destructor because that also runs while an exception unwinds the stack.
  // The strings are moved out, which is fine as fMessages dies right after.
  ~TMessagesFor() {
    if (!fTarget) return;
    for (std::string& message : fMessages) fTarget->Add(std::move(message));
  }
  // A copy would deliver the same messages a second time from its own destructor.
  TMessagesFor(const TMessagesFor&) = delete;
  TMessagesFor& operator=(const TMessagesFor&) = delete;

  // Null when the caller gave no list: the service then keeps nothing.
  TArrayString* List() { return fTarget ? &fMessages : nullptr; }

 private:
  // Not owned, and null when the caller wants no messages.
  TStrings* fTarget;
  // Collects in the service's own list type and in the order of arrival; the destructor keeps that
  // order when it fills the target.
  TArrayString fMessages;
};

// A null reference gives an empty name instead of a failure. The log lines are built before
// anything is checked, so a call without a storage still gets logged, as "Attach Class X to
// storage " with nothing after it.
std::string NameOf(const Ref<IDataClass>& dataClass) { return dataClass ? dataClass->GetName() : std::string(); }
std::string NameOf(const Ref<IStorage>& storage) { return storage ? storage->GetName() : std::string(); }

}  // namespace

// Returns nothing, so a refusal can stop the calling operation only as an exception. Callers
// therefore place it ahead of NewStorageService and need no test of their own. The null stands
// where other checks pass their transaction.
void TServerSession::CheckStorageManagement() {
  CheckRight(nullptr, kAdministration, kWholeAdministration, RightCodes::kManageStorages, true);
}

// The returned Ref is what keeps the new service alive. In a chained call such as
// NewStorageService()->StorageDelete(id) it lasts until the full expression ends, so the service
// goes away once the call is done.
Ref<IStorageService> TServerSession::NewStorageService() { return Service()->New()->StorageService(); }

// Asks for basic access instead of going through CheckStorageManagement, so a user who may not
// change storages can still read the list.
Ref<IData> TServerSession::StoragesRead() {
  CheckAccessRight(nullptr, kAdministration, kWholeAdministration);
  return NewStorageService()->StoragesRead();
}

// The check is on the administration here as well, not on the class that dataClassID names; the ID
// itself goes to the service as given.
Ref<IData> TServerSession::StoragesRead(const std::string& dataClassID) {
  CheckAccessRight(nullptr, kAdministration, kWholeAdministration);
  return NewStorageService()->StoragesRead(dataClassID);
}

// The arguments go on in exactly the order they came. Many neighbours share a type, such as the
// user name and password strings, so two swapped by mistake would still compile. Change this list,
// the call below and StorageEdit together.
void TServerSession::StorageAdd(const std::string& id, const std::string& storageType, const std::string& name,
                                const std::string& displayLabel, const std::string& descripiton,
                                bool replicateGrantees, bool readonly, const std::string& options,
                                const std::string& dataStorageName, const std::string& dataStorageHostName,
                                const std::string& dataStorageUserName, const std::string& dataStoragePassword,
                                const std::string& dataStorageCharset, bool dataStorageUTC,
                                const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                                const std::string& fileStorageName, const std::string& fileStorageHostName,
                                const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                                const std::string& fileStorageDriver, int32_t fileStoragePoolSize) {
  // Only the name goes into the line; hosts, user names and options stay out as well as the
  // passwords.
  GetLog()->LogOperation("Storage Adding: " + name);
  CheckStorageManagement();
  NewStorageService()->StorageAdd(id, storageType, name, displayLabel, descripiton, replicateGrantees, readonly,
                                  options, dataStorageName, dataStorageHostName, dataStorageUserName,
                                  dataStoragePassword, dataStorageCharset, dataStorageUTC, dataStorageDriver,
                                  dataStoragePoolSize, fileStorageName, fileStorageHostName, fileStorageUserName,
                                  fileStoragePassword, fileStorageDriver, fileStoragePoolSize);
}

// Takes the same arguments in the same order as StorageAdd, so the same care applies when one is
// added or moved.
void TServerSession::StorageEdit(const std::string& id, const std::string& storageType, const std::string& name,
                                 const std::string& displayLabel, const std::string& descripiton,
                                 bool replicateGrantees, bool readonly, const std::string& options,
                                 const std::string& dataStorageName, const std::string& dataStorageHostName,
                                 const std::string& dataStorageUserName, const std::string& dataStoragePassword,
                                 const std::string& dataStorageCharset, bool dataStorageUTC,
                                 const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                                 const std::string& fileStorageName, const std::string& fileStorageHostName,
                                 const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                                 const std::string& fileStorageDriver, int32_t fileStoragePoolSize) {
  // Shows the name the caller passed in, not one read from the storage, and leaves out the ID.
  // Looking up the stored name would mean reading data before the right is checked.
  GetLog()->LogOperation("Storage Changing: " + name);
  CheckStorageManagement();
  NewStorageService()->StorageEdit(id, storageType, name, displayLabel, descripiton, replicateGrantees, readonly,
                                   options, dataStorageName, dataStorageHostName, dataStorageUserName,
                                   dataStoragePassword, dataStorageCharset, dataStorageUTC, dataStorageDriver,
                                   dataStoragePoolSize, fileStorageName, fileStorageHostName, fileStorageUserName,
                                   fileStoragePassword, fileStorageDriver, fileStoragePoolSize);
}

// The ID is all the caller gives, so the log line carries that and not a name.
void TServerSession::StorageDelete(const std::string& id) {
  GetLog()->LogOperation("Storage Delete: " + id);
  CheckStorageManagement();
  NewStorageService()->StorageDelete(id);
}

// A test takes one of the storage's connections: guarded like the rest, so
// nobody probes or drains the pools.
bool TServerSession::StorageTestFileStorageConnection(const std::string& storageID) {
  CheckStorageManagement();
  return NewStorageService()->StorageTestFileStorageConnection(storageID);
}

// A false here is the service's own answer about the connection. A caller without the right gets
// an exception instead, so the two cases cannot be confused.
bool TServerSession::StorageTestDataStorageConnection(const std::string& storageID) {
  CheckStorageManagement();
  return NewStorageService()->StorageTestDataStorageConnection(storageID);
}

// The ID and path go to the service unchanged, and the result is the service's. As with the
// connection tests, a missing right raises and does not come back as false.
bool TServerSession::StorageBackupDataStorage(const std::string& id, const std::string& path) {
  CheckStorageManagement();
  return NewStorageService()->StorageBackupDataStorage(id, path);
}

bool TServerSession::StorageBackupFileStorage(const std::string& id, const std::string& path) {
  CheckStorageManagement();
  return NewStorageService()->StorageBackupFileStorage(id, path);
}

// The order of the four steps matters: log the attempt, check the right, set up the message list,
// then call the service.
Ref<ISchemaVerifies> TServerSession::DataClassStorageAttach(const Ref<IDataClass>& dataClass,
                                                            const Ref<IStorage>& storage, bool createSchema,
                                                            bool active, TStrings* messages) {
  GetLog()->LogOperation("Attach Class " + NameOf(dataClass) + " to storage " + NameOf(storage));
  CheckStorageManagement();
  // Built only after the check, so a refused call leaves the caller's list untouched. It is
  // destroyed after the result has been made, so the messages are in place by the time the caller
  // gets the result, and also when the service raises.
  TMessagesFor list(messages);
  return NewStorageService()->DataClassStorageAttach(dataClass, storage, createSchema, active, list.List());
}

// Follows the steps of DataClassStorageAttach. The dleteSchema flag is only passed through; what
// becomes of the schema is decided in the service.
bool TServerSession::DataClassStorageDetach(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                            bool dleteSchema, TStrings* messages) {
  GetLog()->LogOperation("DETACH Class " + NameOf(dataClass) + " from storage " + NameOf(storage));
  CheckStorageManagement();
  TMessagesFor list(messages);
  return NewStorageService()->DataClassStorageDetach(dataClass, storage, dleteSchema, list.List());
}

// Writes no log line of its own. The set createKinds goes to the service as it is, an empty set
// included.
Ref<ISchemaVerifies> TServerSession::DataClassStorageCreate(const Ref<IDataClass>& dataClass,
                                                            const Ref<IStorage>& storage,
                                                            TSet<TSchemaKind> createKinds, TStrings* messages) {
  CheckStorageManagement();
  // The list must be a named variable: a temporary would die at the end of this statement, before
  // the service had added anything.
  TMessagesFor list(messages);
  return NewStorageService()->DataClassStorageCreate(dataClass, storage, createKinds, list.List());
}

// Asks for the same right as DataClassStorageCreate although it gives back only text. There is no
// message list, so a problem reaches the caller in the text or as an exception.
std::string TServerSession::DataClassStorageCreateDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                      TSet<TSchemaKind> createKinds) {
  CheckStorageManagement();
  return NewStorageService()->DataClassStorageCreateDDL(dataClass, storage, createKinds);
}

// The counterpart of DataClassStorageCreateDDL, with the same right and the same way of reporting.
std::string TServerSession::DataClassStorageAlterDDL(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                                     TSet<TSchemaKind> alterKinds) {
  CheckStorageManagement();
  return NewStorageService()->DataClassStorageAlterDDL(dataClass, storage, alterKinds);
}

// Has neither a result nor a message list, so a failure can reach the caller only as an exception.
void TServerSession::DataClassStorageUpdate(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage,
                                            bool active) {
  GetLog()->LogOperation("Update Class " + NameOf(dataClass) + " on storage " + NameOf(storage));
  CheckStorageManagement();
  NewStorageService()->DataClassStorageUpdate(dataClass, storage, active);
}

// Fields and indices are passed on without being filtered or completed, so the meaning of an empty
// list is settled in the service.
Ref<ISchemaVerifies> TServerSession::DataClassSchemaAlter(const Ref<IDataClass>& dataClass,
                                                          const Ref<IStorage>& storage,
                                                          const std::vector<std::string>& fields,
                                                          const std::vector<std::string>& indices,
                                                          TStrings* messages) {
  CheckStorageManagement();
  TMessagesFor list(messages);
  return NewStorageService()->DataClassSchemaAlter(dataClass, storage, fields, indices, list.List());
}

// Has the same signature as DataClassSchemaAlter and DataClassSchemaRebuild. Forwarding to the
// wrong one of the three would compile without a warning, so check the service call when copying
// this code.
Ref<ISchemaVerifies> TServerSession::DataClassSchemaDrop(const Ref<IDataClass>& dataClass,
                                                         const Ref<IStorage>& storage,
                                                         const std::vector<std::string>& fields,
                                                         const std::vector<std::string>& indices,
                                                         TStrings* messages) {
  CheckStorageManagement();
  TMessagesFor list(messages);
  return NewStorageService()->DataClassSchemaDrop(dataClass, storage, fields, indices, list.List());
}

// Unlike the alter and drop calls, a rebuild is logged, and before the check, so that a refused
// one leaves a trace too.
Ref<ISchemaVerifies> TServerSession::DataClassSchemaRebuild(const Ref<IDataClass>& dataClass,
                                                            const Ref<IStorage>& storage,
                                                            const std::vector<std::string>& fields,
                                                            const std::vector<std::string>& indices,
                                                            TStrings* messages) {
  GetLog()->LogOperation("Schma Rebuild Class " + NameOf(dataClass) + " on storage " + NameOf(storage));
  CheckStorageManagement();
  TMessagesFor list(messages);
  return NewStorageService()->DataClassSchemaRebuild(dataClass, storage, fields, indices, list.List());
}

// Takes no message list: what the service finds comes back in the returned ISchemaVerifies.
Ref<ISchemaVerifies> TServerSession::DataClassStorageVerify(const Ref<IDataClass>& dataClass,
                                                            const Ref<IStorage>& storage) {
  CheckStorageManagement();
  return NewStorageService()->DataClassStorageVerify(dataClass, storage);
}

// Needs the storage-management right like the other schema calls, and returns nothing, so an error
// shows only as an exception.
void TServerSession::DataClassDocumentSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) {
  CheckStorageManagement();
  NewStorageService()->DataClassDocumentSchema(dataClass, storage);
}

// Same right and same reporting as DataClassDocumentSchema.
void TServerSession::DataClassAccessSchema(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) {
  CheckStorageManagement();
  NewStorageService()->DataClassAccessSchema(dataClass, storage);
}

}  // namespace kz
