// The data class object: identity, flags, storages and the lazy loads of
// definition, log class, dependencies, normalized fields and rights.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Text.h"
#include "Server.DataClass.h"

namespace kz {

namespace {

// Keeps one data class in memory: names and the base class under fValuesLock, and what is loaded
// on demand under fSync. Definition is the central load; the log class and the rights ask it
// first. A new definition is built aside and swapped in, the old one is retired, and the
// normalized fields made before are dropped. Methods that hold fSync call others that take it
// again, so it has to be recursive. Some of them also take fValuesLock, so fSync must not be
// requested while fValuesLock is held.
[[noreturn]] void Refuse(const char* message) { throw Exception(message); }

constexpr const char* kCheckRightRefusal = "DataClass.CheckRight cannot be used on the server side";

}  // namespace

// Both storage lists exist from the start, so the lookups need no test for null. The server may be
// null: the loads below then give empty results instead of asking a session.
TDataClass::TDataClass(const Ref<IkzServer>& server)
    : fServer(server),
      fWorkingStorages(New<TDataClassStorages>(server)),
      fArchiveStorages(New<TDataClassStorages>(server)) {}

TDataClass::~TDataClass() = default;

std::string TDataClass::GetBaseClassName() {
  std::lock_guard hold(fValuesLock);
  return fBaseClassName;
}

// The base class is held weakly, so this can return null while GetBaseClassName still gives a
// name.
Ref<IDataClass> TDataClass::GetBaseClass() {
  std::lock_guard hold(fValuesLock);
  return fBaseClass.Lock();
}

// Calling back() relies on the chain holding at least this class, which is then its own root when
// it has no base.
Ref<IDataClass> TDataClass::GetRootClass() { return BaseClassChain(Self()).back(); }

// Returns a copy made under the lock, so the caller's text does not change when SetID runs. The
// other text getters work the same way.
std::string TDataClass::GetID() {
  std::lock_guard hold(fValuesLock);
  return fID;
}

std::string TDataClass::GetName() {
  std::lock_guard hold(fValuesLock);
  return fName;
}

std::string TDataClass::GetLabel() {
  std::lock_guard hold(fValuesLock);
  return fDisplayLabel;
}

void TDataClass::SetID(const std::string& value) {
  // Declared before the lock and so destroyed after it is released. The other setters keep the
  // same order.
  const TClassDefinitionChange changed;
  std::lock_guard hold(fValuesLock);
  fID = value;
}

void TDataClass::SetName(const std::string& value) {
  const TClassDefinitionChange changed;
  std::lock_guard hold(fValuesLock);
  fName = value;
}

void TDataClass::SetLabel(const std::string& value) {
  const TClassDefinitionChange changed;
  std::lock_guard hold(fValuesLock);
  fDisplayLabel = value;
}

// Name and reference change under one lock. The name is stored separately, so it remains known
// when the class object is null or already gone.
void TDataClass::SetBaseClass(const std::string& name, const Ref<IDataClass>& baseClass) {
  const TClassDefinitionChange changed;
  std::lock_guard hold(fValuesLock);
  fBaseClassName = name;
  fBaseClass = baseClass;
}

// Refuse does not return, so these bodies need no return statement.
std::string TDataClass::GetJSName() { Refuse("DataClass.JSName not implemented on the server side"); }
std::string TDataClass::GetDescription() { Refuse("DataClass.Description not implemented on the server side"); }
std::string TDataClass::GetCategory() { Refuse("DataClass.Category not implemented on the server side"); }
std::string TDataClass::GetIconName() { Refuse("TDataClass.IconName cannot be used on the server side."); }
Ref<IInterface> TDataClass::GetIcon() { Refuse("TDataClass.Icon cannot be used on the server side."); }
std::string TDataClass::GetAttributesLayoutCode() {
  Refuse("DataClass.AttributesLayoutCode not implemented on the server side");
}
std::string TDataClass::GetScript() { Refuse("DataClass.Script not implemented on the server side"); }
// Even the silent form throws here instead of answering false.
bool TDataClass::CheckRightSilent(const std::string&, bool) { Refuse(kCheckRightRefusal); }
bool TDataClass::CheckRight(const std::string&, bool) { Refuse(kCheckRightRefusal); }
bool TDataClass::CheckAnyRight(const std::vector<std::string>&, bool) { Refuse(kCheckRightRefusal); }

bool TDataClass::IsSystemClass() {
  const std::string name = GetName();
  // The prefixes are compared with letter case: "SYS$GRANTEE" and "LOG$DEFAULT" are system
  // classes, "sys$grantee" is not.
  return name.size() >= 4 && (name.compare(0, 4, "SYS$") == 0 || name.compare(0, 4, "LOG$") == 0);
}

// Gives null without a server; the callers in this class test for that.
Ref<IDataClasses> TDataClass::Registry() const {
  if (!fServer) return nullptr;
  return Ref<IDataClasses>(fServer->GetDataClasses().get());
}

// The lock is held through the whole load, so threads that ask at the same time wait and find the
// finished definition. The returned reference stays usable after LoadDefinition, because replaced
// definitions are kept.
TClassDefinition& TDataClass::Definition() {
  std::lock_guard hold(fSync);
  if (fDefinition) return *fDefinition;
  // Built aside and stored only when complete, so a failed read leaves the
  // class unloaded and the next call asks again.
  auto definition = std::make_unique<TClassDefinition>();
  if (fServer) {
    const Ref<IServerSession> session = fServer->GetSession();
    if (!session) throw EServerError("TDataClass", "GetDefinition", 0, TErrorSeverity::esError, "No root session");
    const Ref<ITransaction> transaction = session->AcquireTransaction();
    const Ref<IClassMetadatas> metadata = session->DataClassGetMetadata(transaction, Self(), 0.0);
    // A class without metadata keeps the empty definition. It is cached like a full one, so the
    // session is not asked again.
    if (metadata && metadata->Count() > 0) definition->FromString(metadata->Get(0)->GetDefinition());
  }
  // Comes before the definition is stored, because callers later read it through a plain reference
  // without the lock.
  InitLookupDataClasses(*definition->GetFields());
  fDefinition = std::move(definition);
  NoteClassDefinitionChange();
  return *fDefinition;
}

TClassDefinition* TDataClass::GetDefinition() { return &Definition(); }

TClassFields* TDataClass::GetFields() { return Definition().GetFields(); }

void TDataClass::LoadDefinition(TStream& stream, bool onlyWhenLoaded) {
  const TClassDefinitionChange changed;
  std::lock_guard hold(fSync);
  // With nothing cached there is nothing to refresh: the stream is left unread, and the next call
  // of Definition loads through the session.
  if (onlyWhenLoaded && !fDefinition) return;
  // Rewinds first, since the caller may have left the stream at another position.
  stream.SetPosition(0);
  auto read = std::make_unique<TClassDefinition>();
  read->LoadFromStream(stream);
  // Complete before it is published; the one it replaces is never changed
  // again and stays until the class goes, because readers hold its address.
  InitLookupDataClasses(*read->GetFields());
  if (fDefinition) fRetiredDefinitions.push_back(std::move(fDefinition));
  fDefinition = std::move(read);
  // The fields made from the old definition must go while fSync is still held. Otherwise another
  // thread could take the new definition together with the old normalized fields.
  ResetNormalizedFields();
}

void TDataClass::InitLookupDataClasses(TClassFields& fields) {
  const Ref<IDataClasses> registry = Registry();
  for (int32_t i = 0; i < fields.Count(); ++i) {
    TClassField* field = fields.Get(i);
    if (field->GetKind() != TDataClassField::Kind::LookUp) continue;
    TClassFieldLookupDefinition* lookup = field->GetLookUp();
    // A class is not registered yet while its own definition is read, and
    // may look itself up.
    Ref<IDataClass> target = registry ? registry->GetByName(lookup->GetDataClass()) : nullptr;
    if (!target && SameText(lookup->GetDataClass(), GetName())) target = Self();
    // A class that was not found leaves a null reference here and raises no error.
    lookup->SetDataClassObject(target);
    // A lookup has fields of its own, which can be lookups again; the recursion ends at a level
    // without any.
    InitLookupDataClasses(*lookup->GetFields());
  }
}

Ref<IDataClass> TDataClass::GetLogClass() {
  std::lock_guard hold(fSync);
  // Held weakly: a log class that is gone, or was not found last time, is searched for again.
  Ref<IDataClass> logClass = fLogClass.Lock();
  if (logClass) return logClass;
  const std::string named = Definition().GetLogClass();
  const Ref<IDataClasses> registry = Registry();
  if (!registry) return nullptr;
  if (!named.empty()) logClass = registry->GetByName(named);
  // LOG$DEFAULT serves both a definition that names no log class and one whose named class is not
  // registered.
  if (!logClass) logClass = registry->GetByName("LOG$DEFAULT");
  fLogClass = logClass;
  return logClass;
}

// Serves both directions: the relation selects the rows, and the cache is the member that keeps
// the result. The list is stored only after Init has finished, so a failed read leaves the member
// empty and the next call tries again.
Ref<IDataClassDependencies> TDataClass::Dependencies(Ref<TDataClassDependencies>& cache,
                                                     TDataClassTypes::DependencyRelation relation) {
  std::lock_guard hold(fSync);
  if (!cache) {
    const Ref<TDataClassDependencies> list = New<TDataClassDependencies>(Self());
    if (fServer) {
      const Ref<IServerSession> session = fServer->GetSession();
      if (!session)
        throw EServerError("TDataClass", "Dependencies", 0, TErrorSeverity::esError, "No root session");
      const Ref<IDataClassService> service = session->Service()->New()->DataClassService();
      const Ref<ITransaction> transaction = session->AcquireTransaction();
      list->Init(service->DataClassDependencysRead(transaction, Self(), relation));
    }
    cache = list;
  }
  return Ref<IDataClassDependencies>(cache.get());
}

Ref<IDataClassDependencies> TDataClass::GetClassesDependOnMe() {
  return Dependencies(fClassesDependOnMe, TDataClassTypes::DependencyRelation::ClassesDependOnMe);
}

Ref<IDataClassDependencies> TDataClass::GetIDependOnClasses() {
  return Dependencies(fIDependOnClasses, TDataClassTypes::DependencyRelation::IDependOnClasses);
}

// The plain pointer stays valid after the temporary Ref is gone, because the class keeps the
// fields, and keeps them even after a reset.
TClassFields* TDataClass::GetNormalizedFields() { return GetNormalizedFieldsShared().get(); }

Ref<TClassFields> TDataClass::GetNormalizedFieldsShared() {
  std::lock_guard hold(fSync);
  if (!fNormalizedFields) fNormalizedFields = CreateNormalizedFields(Self());
  return fNormalizedFields;
}

void TDataClass::ResetNormalizedFields() {
  const TClassDefinitionChange changed;
  std::lock_guard hold(fSync);
  // Earlier callers of GetNormalizedFields may still hold the plain address, so the old fields are
  // set aside instead of freed.
  if (fNormalizedFields) fRetiredNormalizedFields.push_back(std::move(fNormalizedFields));
  fNormalizedFields = nullptr;
}

Ref<TRightInfos> TDataClass::AvailableRights() {
  std::lock_guard hold(fSync);
  const Ref<TRightInfos>& own = Definition().GetRights();
  // Rights in the definition come first; an empty list there counts as none and leads to the built
  // ones below.
  if (own && own->Count() > 0) return own;
  if (!fRightInfos) {
    const Ref<TRightInfos> rights = New<TRightInfos>();
    rights->Init(this);
    // Stored only after Init has succeeded, so a failure leaves nothing half filled in the cache.
    fRightInfos = rights;
  }
  return fRightInfos;
}

// Drops only the built rights; those from the definition are not affected. A caller that holds the
// old Ref keeps its list.
void TDataClass::ResetAvailableRights() {
  std::lock_guard hold(fSync);
  fRightInfos = nullptr;
}

// The first working storage is remembered at the first request, so sorting or deleting in the list
// later does not change the answer. An empty list is not remembered, and the next call looks
// again.
Ref<IStorage> TDataClass::GetPrimaryStorage() {
  std::lock_guard hold(fSync);
  if (!fPrimaryStorage) {
    const std::vector<Ref<IStorage>> working = fWorkingStorages->ToArray();
    if (!working.empty()) fPrimaryStorage = working.front();
  }
  return fPrimaryStorage;
}

// When a working and an archive storage share a name, the working one is returned.
Ref<IStorage> TDataClass::GetStorageByName(const std::string& name) {
  if (Ref<IStorage> working = fWorkingStorages->GetByName(name)) return working;
  return fArchiveStorages->GetByName(name);
}

// Follows the order of the names. A name without a storage is skipped, so the result can be
// shorter than the request, and a repeated name adds its storage again.
Ref<IStorages> TDataClass::GetStoragesByNames(const std::vector<std::string>& names) {
  const Ref<TDataClassStorages> result = New<TDataClassStorages>(fServer);
  for (const std::string& name : names)
    if (const Ref<IStorage> storage = GetStorageByName(name)) result->Append(storage);
  return Ref<IStorages>(result.get());
}

}  // namespace kz
