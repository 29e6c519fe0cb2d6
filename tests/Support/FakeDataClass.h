// Stand-ins for the storage and session objects that queries are built
// over: a data class with its own definition and settable traits (and the
// neutral data class that every data-class stand-in derives from), class
// dependencies, a grantee, a session and a storage. Test-only; not
// thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Classes.h"
#include "Common.Data.h"
#include "Common.Interfaces.h"
#include "Common.NamedProperties.h"
#include "Common.Query.Schema.h"
#include "Common.RecordLockInfo.h"
#include "Common.UserStatistics.h"
#include "Common.Variant.h"
#include "Common.System.h"
#include "Common.Text.h"

namespace kz::testing {

// A storage that only has a name and a type; the rest answers defaults.
class FakeStorage final : public TInterfacedObject, public IStorage {
 public:
  // The type is stored whole here, while SetType keeps just its first character: a type of "WX"
  // passed to the constructor stays "WX", but SetType("WX") leaves "W". GetByType compares
  // complete strings, so a storage built with "WX" is not found under "W".
  explicit FakeStorage(std::string name = {}, std::string type = "W")
      : fName(std::move(name)), fType(std::move(type)) {}
  const std::string& Name() const { return fName; }

  std::string GetID() override { return fID; }
  std::string GetName() override { return fName; }
  // Name and label share fName, so renaming a storage also changes its label, and SetLabel has no
  // effect. A listed storage is found under its new name at once, because FakeStorages::GetByName
  // reads the names at each search and keeps no index.
  void SetName(const std::string& value) override { fName = value; }
  std::string GetLabel() override { return fName; }
  void SetLabel(const std::string&) override {}
  std::string GetDescripiton() override { return {}; }
  void SetDescripiton(const std::string&) override {}
  std::string GetType() override { return fType; }
  // Keeps at most one character: "Work" is stored as "W". An empty value is accepted too, since
  // substr(0, 1) on an empty string gives an empty string instead of throwing.
  void SetType(const std::string& value) override { fType = value.substr(0, 1); }
  std::string GetOptions() override { return {}; }
  void SetOptions(const std::string&) override {}
  TDateTime GetArchivalPeriodStart() override { return 0; }
  void SetArchivalPeriodStart(TDateTime) override {}
  TDateTime GetArchivalPeriodEnd() override { return 0; }
  void SetArchivalPeriodEnd(TDateTime) override {}
  bool GetActive() override { return true; }
  void SetActive(bool) override {}
  bool GetIsValid() override { return true; }
  bool GetIsOperational() override { return true; }
  // Empty unless a test sets it.
  Ref<IDataStorage> fDataStorage;
  Ref<IDataStorage> GetDataStorage() override { return fDataStorage; }
  Ref<IFileStorage> GetFileStorage() override { return nullptr; }
  bool GetReplicateGrantees() override { return true; }
  void SetReplicateGrantees(bool) override {}
  bool GetReadonly() override { return false; }
  void SetReadonly(bool) override {}
  bool GetIsSystem() override { return false; }
  void Save() override {}
  void Delete() override {}

  // Set straight on the object, as the overrides here include no setter for it. Give storages that
  // share a list distinct values: GetByID returns the first match, and Delete removes each entry
  // whose ID matches.
  std::string fID;

 private:
  std::string fName;
  std::string fType;
};

// A plain list over fItems.
class FakeStorages final : public TInterfacedObject, public IStorages {
 public:
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  Ref<IStorage> Get(int32_t index) override { return fItems.at(static_cast<size_t>(index)); }
  // Compares IDs exactly with ==, unlike Delete, which goes through SameText. The first match in
  // list order wins, and null is returned when nothing matches. Entries are dereferenced without a
  // test, so the list must not hold null references when it is searched.
  Ref<IStorage> GetByID(const std::string& id) override {
    for (const Ref<IStorage>& s : fItems)
      if (s->GetID() == id) return s;
    return nullptr;
  }
  Ref<IStorage> GetByName(const std::string& name) override {
    for (const Ref<IStorage>& s : fItems)
      if (SameText(s->GetName(), name)) return s;
    return nullptr;
  }
  // Builds a separate list that shares the storage objects with this one. Adding to or deleting
  // from the result leaves fItems alone, while a change to a storage shows in both. No match gives
  // an empty list, not null as the single lookups do.
  Ref<IStorages> GetByType(const std::string& type) override {
    Ref<FakeStorages> result = New<FakeStorages>();
    for (const Ref<IStorage>& s : fItems)
      if (s->GetType() == type) result->fItems.push_back(s);
    return Ref<IStorages>(result.get());
  }
  // Puts a storage of type "W" without name or ID into the list and returns that same object, so
  // the caller completes it through the reference. Storages added this way cannot be told apart by
  // ID until a test sets fID on each.
  Ref<IStorage> Add() override {
    fItems.push_back(Ref<IStorage>(New<FakeStorage>().get()));
    return fItems.back();
  }
  Ref<IStorage> Append(const Ref<IStorage>& storage) override {
    fItems.push_back(storage);
    return storage;
  }
  void Delete(const Ref<IStorage>& storage) override {
    if (!storage) return;
    // The ID is copied before the erase because `storage` may refer to an element of fItems
    // itself. erase_if moves and destroys elements while it runs, so reading the ID through the
    // parameter inside the predicate could meet a different or emptied reference.
    const std::string id = storage->GetID();
    // Matches by ID and not by object: with IDs 1, 2, 2 in the list, deleting either of the last
    // two leaves just the first. A storage that was never added still removes entries that share
    // its ID.
    std::erase_if(fItems, [&](const Ref<IStorage>& s) { return SameText(s->GetID(), id); });
  }
  std::vector<Ref<IStorage>> ToArray() override { return fItems; }
  std::vector<Ref<IStorage>> Filter(const std::function<bool(const Ref<IStorage>&)>& is) override {
    std::vector<Ref<IStorage>> result;
    for (const Ref<IStorage>& s : fItems)
      if (is(s)) result.push_back(s);
    return result;
  }

  std::vector<Ref<IStorage>> fItems;
};

// A dependency that carries its type and its referenced class and field;
// the rest answers empty values and ignores what it is given.
class FakeDataClassDependency final : public TInterfacedObject, public IDataClassDependency {
 public:
  using DependencyType = TDataClassTypes::DependencyType;

  FakeDataClassDependency(DependencyType type, std::string refClass, std::string refField)
      : fType(type), fRefClass(std::move(refClass)), fRefField(std::move(refField)) {}

  DependencyType Type() override { return fType; }
  std::string RefDataClass() override { return fRefClass; }
  std::string RefField() override { return fRefField; }
  // Derived on each call: class "Customer" and field "ID" give "Customer-ID". Two dependencies on
  // the same field therefore share a name, even when their types differ.
  std::string GetName() override { return fRefClass + "-" + fRefField; }
  std::string GetJSName() override { return {}; }
  void SetJSName(const std::string&) override {}
  std::string GetLabel() override { return {}; }
  void SetLabel(const std::string&) override {}
  int32_t GetPosition() override { return 0; }
  void SetPosition(int32_t) override {}
  std::string GetSrcDataClass() override { return {}; }
  std::string GetSrcField() override { return {}; }
  void SetSrcField(const std::string&) override {}
  // Type, class and field are fixed by the constructor. These setters change nothing, so code
  // under test that edits a dependency reads the old values back; a different reference needs a
  // new object.
  void SetRefDataClass(const std::string&) override {}
  void SetRefField(const std::string&) override {}
  void SetType(DependencyType) override {}
  void Save() override {}

 private:
  DependencyType fType;
  std::string fRefClass;
  std::string fRefField;
};

// A plain list over fItems; GetByName finds nothing.
class FakeDataClassDependencies final : public TInterfacedObject, public IDataClassDependencies {
 public:
  int32_t Count() override { return static_cast<int32_t>(fItems.size()); }
  Ref<IDataClassDependency> Get(int32_t index) override { return fItems.at(static_cast<size_t>(index)); }
  Ref<IDataClassDependency> GetByName(const std::string&) override { return nullptr; }

  std::vector<Ref<IDataClassDependency>> fItems;
};

// The neutral data class: a name, a label (the name unless a test sets
// one), a base class and the traits a test sets; everything else answers as
// a class outside the registry without definition, storages, dependencies,
// flags or rights does (empty, false, none; GetIndex -1; HasFiles follows
// IsDocumentClass; AvailableRights raises). Data-class stand-ins derive from
// it and override what their test needs.
class FakeDataClassBase : public TInterfacedObject, public IDataClass {
 public:
  // Members are initialized in declaration order, fLabel, fBase, fName, so the label copies `name`
  // before fName moves from it. Declaring fName ahead of fLabel would leave the label reading a
  // moved-from string.
  explicit FakeDataClassBase(std::string name, Ref<IDataClass> base = nullptr)
      : fLabel(name), fBase(std::move(base)), fName(std::move(name)) {}

  std::string GetName() override { return fName; }
  std::string GetLabel() override { return fLabel; }
  Ref<IDataClass> GetBaseClass() override { return fBase; }
  // Follows the base chain, so a chain that loops never returns.
  Ref<IDataClass> GetRootClass() override {
    // Taking a counted reference to `this` requires that the object is already owned by a Ref, as
    // objects made with New are; otherwise dropping the result could end its lifetime. For Invoice
    // based on Document based on Record the loop goes from Invoice over Document to Record and
    // stops there, because the base of Record is null. A class without a base is its own root.
    Ref<IDataClass> root(this);
    while (Ref<IDataClass> base = root->GetBaseClass()) root = base;
    return root;
  }
  TClassDefinition* GetDefinition() override { return nullptr; }
  TClassFields* GetFields() override { return nullptr; }
  TClassFields* GetNormalizedFields() override { return nullptr; }
  Ref<IDataClassDependencies> GetIDependOnClasses() override { return nullptr; }
  Ref<IStorage> GetPrimaryStorage() override { return nullptr; }
  Ref<IStorages> GetArchiveStorages() override { return nullptr; }
  bool HasSecurity() override { return fSecurity; }
  bool IsDocumentClass() override { return fDocument; }
  bool IsMonitoredUserAccess() override { return fMonitored; }
  bool IsMemoryClass() override { return fMemory; }
  bool IsCustomClass() override { return fCustom; }
  int32_t GetIndex() override { return -1; }
  // Stays empty even when fBase is set. Code that follows the base class by name sees none, while
  // code that uses GetBaseClass or GetRootClass sees the chain.
  std::string GetBaseClassName() override { return {}; }
  Ref<IDataClass> GetLogClass() override { return nullptr; }
  std::string GetID() override { return {}; }
  std::string GetJSName() override { return {}; }
  std::string GetDescription() override { return {}; }
  int32_t GetFlags() override { return 0; }
  std::string GetCategory() override { return {}; }
  std::string GetIconName() override { return {}; }
  Ref<IInterface> GetIcon() override { return nullptr; }
  std::string GetAttributesLayoutCode() override { return {}; }
  std::string GetScript() override { return {}; }
  Ref<IDataClassDependencies> GetClassesDependOnMe() override { return nullptr; }
  // Null also in FakeDataClass, which overrides the primary and archive accessors but not this one
  // or the two lookups by name below. Storages set there are therefore not reachable through the
  // working list or by name.
  Ref<IStorages> GetWorkingStorages() override { return nullptr; }
  Ref<IStorages> GetStoragesByNames(const std::vector<std::string>&) override { return nullptr; }
  Ref<IStorage> GetStorageByName(const std::string&) override { return nullptr; }
  bool HasFiles() override { return IsDocumentClass(); }
  bool HasRecordIntegrity() override { return false; }
  bool HasFileIntegrity() override { return false; }
  bool IsLoggingChanges() override { return false; }
  bool DontCheckSQL() override { return false; }
  bool HasDetails() override { return false; }
  bool IsFilesCompressed() override { return false; }
  bool IsFilesEncrypted() override { return false; }
  bool IsSystemClass() override { return false; }
  void Save() override {}
  // Every right is refused, whatever its name, the flag passed or the value of fSecurity. Code
  // that checks rights takes its refusal path; a test of permitted access has to override the
  // check it goes through.
  bool CheckRightSilent(const std::string&, bool) override { return false; }
  bool CheckRight(const std::string&, bool) override { return false; }
  bool CheckAnyRight(const std::vector<std::string>&, bool) override { return false; }
  // Raising stops a test at the call itself, with a readable message, where a null reference would
  // surface later at the first use of the result.
  Ref<TRightInfos> AvailableRights() override { throw Exception("This data class has no right catalogue"); }
  std::string EditorApp() override { return {}; }
  std::string EffectiveEditorApp() override { return {}; }
  std::string SearchApp() override { return {}; }
  std::string EffectiveSearchApp() override { return {}; }

  std::string fLabel;
  Ref<IDataClass> fBase;
  bool fSecurity = false;
  bool fDocument = false;
  bool fMonitored = false;
  bool fMemory = false;
  bool fCustom = false;

 private:
  std::string fName;
};

// A data class with a definition of its own. Fields added through Field and
// Lookup go to the definition; the normalized list is built from it at the
// first call, so add every field before the class is queried.
class FakeDataClass final : public FakeDataClassBase {
 public:
  using DataType = TDataClassField::DataType;
  using Kind = TDataClassField::Kind;

  // Creates the archive list up front, so GetArchiveStorages answers an empty list where the base
  // class answers null. The primary storage stays null until a test assigns fPrimary.
  explicit FakeDataClass(std::string name, Ref<IDataClass> base = nullptr)
      : FakeDataClassBase(std::move(name), std::move(base)), fArchives(New<FakeStorages>()) {
    // Uses GetName() because `name` was moved into the base class and no longer reliably holds the
    // text. The definition and its field list each get the class name, the same one the normalized
    // list is created with below.
    fDefinition.SetName(GetName());
    fDefinition.GetFields()->SetDataClass(GetName());
  }

  // Points into this object: the definition lives as long as the data class, and the caller must
  // not delete it.
  TClassDefinition* GetDefinition() override { return &fDefinition; }
  TClassFields* GetFields() override { return fDefinition.GetFields(); }
  TClassFields* GetNormalizedFields() override {
    // Built once and then reused. With field Name added, then this call, then field City,
    // GetFields() has both while the normalized list still lacks City. Lookup on another class
    // also triggers this build for its target, so a target's fields must be complete before a
    // lookup with display fields points to it.
    if (!fNormalized) {
      fNormalized = std::make_unique<TClassFields>(GetName(), false);
      TClassFields::NormalizeFields(GetName(), *fDefinition.GetFields(), *fNormalized);
    }
    return fNormalized.get();
  }
  Ref<IStorage> GetPrimaryStorage() override { return fPrimary; }
  Ref<IStorages> GetArchiveStorages() override { return Ref<IStorages>(fArchives.get()); }

  // The defaults give a dtVarString field of size 40. The size does not follow the type: passing
  // another type alone still sends 40, so pass both where the size matters. The returned pointer
  // lets a test adjust the field further, before the normalized list is built.
  TClassField* Field(const std::string& name, DataType type = DataType::dtVarString, int32_t size = 40,
                     bool must = false) {
    return fDefinition.GetFields()->Add(name, "", name, Kind::Data, type, Variant(), size, 0, must);
  }
  TClassField* Calculated(const std::string& name) {
    return fDefinition.GetFields()->Add(name, "", name, Kind::Calculated, DataType::dtVarString, Variant(), 40);
  }
  // A lookup into `target` over `keyField`, showing `display` (fields of
  // `target`'s normalized list, copied). The lookup's class object is
  // resolved unless `resolve` is false.
  TClassField* Lookup(const std::string& name, const Ref<FakeDataClass>& target, const std::string& keyField,
                      const std::vector<std::string>& display, bool byReference = true, bool must = false,
                      bool resolve = true) {
    // The field joins this class's definition before its lookup part is filled. With the class
    // itself as target and a non-empty `display`, the loop below can therefore build the class's
    // own normalized list while the lookup is still incomplete, and later fields no longer reach
    // that list.
    TClassField* field =
        fDefinition.GetFields()->Add(name, "", name, Kind::LookUp, DataType::dtFixString, Variant(), 32, 0, must);
    TClassFieldLookupDefinition& lookup = *field->GetLookUp();
    // The target is recorded twice, by name here and as an object at the end. With `resolve` false
    // the name is set and the object is left out, which presents a lookup whose target class is
    // named but not attached.
    lookup.SetDataClass(target->GetName());
    lookup.SetKeyField(keyField);
    lookup.SetByReference(byReference);
    for (const std::string& shown : display) {
      TClassField* source = target->GetNormalizedFields()->ByName(shown);
      // Catches fields added to the target after its normalized list was built: with the list
      // built from Name and City, a later Street is found here.
      if (!source) source = target->GetFields()->ByName(shown);
      // A name found in neither list is skipped without an error, so a misspelled entry in
      // `display` shows up as a lookup with one field fewer.
      if (source) lookup.GetFields()->Add(*source);
    }
    if (resolve) lookup.SetDataClassObject(Ref<IDataClass>(target.get()));
    return field;
  }

  Ref<IStorage> fPrimary;
  Ref<FakeStorages> fArchives;

 private:
  TClassDefinition fDefinition;
  std::unique_ptr<TClassFields> fNormalized;
};

// Neutral answers for every grantee operation (empty texts, false, no
// effect); a stand-in derives from it and answers what its test needs.
class FakeGranteeBase : public TInterfacedObject, public virtual IGrantee {
 public:
  std::string GetID() override { return {}; }
  std::string GetName() override { return {}; }
  void SetName(const std::string&) override {}
  std::string GetLabel() override { return {}; }
  void SetLabel(const std::string&) override {}
  std::string GetDistinguishedName() override { return {}; }
  void SetDistinguishedName(const std::string&) override {}
  // `{}` is false for bool, so this grantee counts as disabled, and SetEnabled(true) does not
  // change that. FakeGrantee inherits the answer; code that tests for an enabled grantee needs an
  // override.
  bool GetEnabled() override { return {}; }
  void SetEnabled(bool) override {}
  std::string GetDescription() override { return {}; }
  void SetDescription(const std::string&) override {}
  uint16_t GetGranteeType() override { return {}; }
  void SetGranteeType(uint16_t) override {}
  std::string GetEMail() override { return {}; }
  void SetEMail(const std::string&) override {}
  // Denies membership in every group, and does so for an administrator built with FakeGrantee too:
  // the administrator answer comes from its own flag and not from a group.
  bool IsMemberOf(const std::string&) override { return {}; }
  bool IsAdministrator() override { return {}; }
  bool IsDeveloper() override { return {}; }
  bool IsAnonymous() override { return {}; }
};

// Neutral answers for every session operation (empty results, no effect); a
// stand-in derives from it and answers what its test needs.
class FakeSessionBase : public TInterfacedObject, public virtual ISession {
 public:
  // `{}` value-initializes the return type: 0 for numbers, false for bool, empty for strings and
  // vectors, null for a Ref. An operation whose returned Ref is dereferenced by the code under
  // test must be overridden first.
  int64_t ID() override { return {}; }
  int64_t CreatedAt() override { return {}; }
  std::string System() override { return {}; }
  Ref<INamedProperties> ServerInfo() override { return {}; }
  TDateTime ServerTime() override { return {}; }
  Ref<IGrantee> Grantee() override { return {}; }
  Ref<ISessionDiagnostics> GetDiagnostics() override { return {}; }
  // Discarded: GetDiagnostics keeps answering null afterwards, and SetLastRequestAt behaves the
  // same way toward GetLastRequestAt. A test that reads such a value back overrides both halves of
  // the pair.
  void SetDiagnostics(const Ref<ISessionDiagnostics>&) override {}
  Ref<IData> ExecuteSQL(const Ref<ITransaction>&, const std::vector<Ref<IStorage>>&, const std::string&, const Ref<IParameters>&) override { return {}; }
  Ref<IData> ExecuteSQLProcedure(const Ref<ITransaction>&, const std::vector<Ref<IStorage>>&, const std::string&, const Ref<IParameters>&) override { return {}; }
  Ref<IData> StoragesRead() override { return {}; }
  Ref<IData> StoragesRead(const std::string&) override { return {}; }
  void StorageAdd(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, bool, bool, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, bool, const std::string&, int32_t, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, int32_t) override {}
  void StorageEdit(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, bool, bool, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, bool, const std::string&, int32_t, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, int32_t) override {}
  void StorageDelete(const std::string&) override {}
  bool StorageTestFileStorageConnection(const std::string&) override { return {}; }
  bool StorageTestDataStorageConnection(const std::string&) override { return {}; }
  bool StorageBackupDataStorage(const std::string&, const std::string&) override { return {}; }
  bool StorageBackupFileStorage(const std::string&, const std::string&) override { return {}; }
  Ref<ISchemaVerifies> DataClassStorageAttach(const Ref<IDataClass>&, const Ref<IStorage>&, bool, bool, TStrings*) override { return {}; }
  bool DataClassStorageDetach(const Ref<IDataClass>&, const Ref<IStorage>&, bool, TStrings*) override { return {}; }
  Ref<ISchemaVerifies> DataClassStorageCreate(const Ref<IDataClass>&, const Ref<IStorage>&, TSet<TSchemaKind>, TStrings*) override { return {}; }
  std::string DataClassStorageCreateDDL(const Ref<IDataClass>&, const Ref<IStorage>&, TSet<TSchemaKind>) override { return {}; }
  std::string DataClassStorageAlterDDL(const Ref<IDataClass>&, const Ref<IStorage>&, TSet<TSchemaKind>) override { return {}; }
  void DataClassStorageUpdate(const Ref<IDataClass>&, const Ref<IStorage>&, bool) override {}
  Ref<ISchemaVerifies> DataClassSchemaAlter(const Ref<IDataClass>&, const Ref<IStorage>&, const std::vector<std::string>&, const std::vector<std::string>&, TStrings*) override { return {}; }
  Ref<ISchemaVerifies> DataClassSchemaDrop(const Ref<IDataClass>&, const Ref<IStorage>&, const std::vector<std::string>&, const std::vector<std::string>&, TStrings*) override { return {}; }
  Ref<ISchemaVerifies> DataClassSchemaRebuild(const Ref<IDataClass>&, const Ref<IStorage>&, const std::vector<std::string>&, const std::vector<std::string>&, TStrings*) override { return {}; }
  Ref<ISchemaVerifies> DataClassStorageVerify(const Ref<IDataClass>&, const Ref<IStorage>&) override { return {}; }
  void DataClassDocumentSchema(const Ref<IDataClass>&, const Ref<IStorage>&) override {}
  void DataClassAccessSchema(const Ref<IDataClass>&, const Ref<IStorage>&) override {}
  Ref<IData> GeneratorsRead() override { return {}; }
  void GeneratorAdd(const std::string&, const std::string&, const std::string&, int64_t, int64_t) override {}
  void GeneratorEdit(const std::string&, const std::string&, const std::string&, int64_t, int64_t, bool) override {}
  void GeneratorDelete(const std::string&, const std::string&) override {}
  Variant GeneratorNextValue(const std::string&) override { return {}; }
  Ref<IData> SearchesRead(const std::string&) override { return {}; }
  void SearchAdd(const std::string&, const Ref<IParameters>&, TStream*) override {}
  void SearchEdit(const std::string&, const Ref<IParameters>&, TStream*) override {}
  void SearchDelete(const std::string&) override {}
  void SearchGetDefinition(const std::string&, TStream*) override {}
  void SearchSetDefinition(const std::string&, TStream*) override {}
  Ref<IData> GranteesRead() override { return {}; }
  Ref<IData> GranteesRead(uint16_t) override { return {}; }
  void GranteeAdd(const std::string&, const std::string&, const std::string&, const std::string&, bool, uint16_t, const std::string&, const std::string&, const std::string&, const std::string&, int32_t) override {}
  void GranteeEdit(const std::string&, const std::string&, const std::string&, const std::string&, bool, uint16_t, const std::string&, const std::string&, const std::string&, const std::string&, int32_t) override {}
  void GranteeDelete(const std::string&) override {}
  Ref<IData> GranteeMembersRead(const std::string&, const std::string&) override { return {}; }
  Ref<IData> GranteeMemberOfRead(const std::string&, const std::string&) override { return {}; }
  void GranteeRelationAdd(const std::string&, const std::string&) override {}
  void GranteeRelationDelete(const std::string&, const std::string&) override {}
  std::vector<Ref<IData>> GranteeLogin(const std::string&, const std::string&, const std::string&,
                                       const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  void GranteeLogOut() override {}
  void GranteeChangePassword(const std::string&, const std::string&, const std::string&) override {}
  void GranteeResetPassword(const std::string&, const std::string&) override {}
  void GranteeChangeLanguage(const std::string&, const std::string&) override {}
  std::string CheckForOpenedSessions() override { return {}; }
  void EndSession(int64_t) override {}
  std::string RightsOnObjectRead(const Ref<IDataClass>&, const std::string&) override { return {}; }
  void RightsOnObjectGrant(const Ref<IDataClass>&, const std::string&, const std::string&, const std::string&) override {}
  void RightsOnObjectRevoke(const Ref<IDataClass>&, const std::string&, const std::string&, const std::string&) override {}
  void DataClassAdd(const Ref<ITransaction>&, const std::string&, const Ref<IParameters>&, TStream*, TStream*, TStream*, const Ref<IFileTransfer>&, const Ref<ILogAttributes>&) override {}
  void DataClassEdit(const Ref<ITransaction>&, const std::string&, const std::string&, const Ref<IParameters>&, TStream*, TStream*, TStream*, const Ref<IFileTransfer>&, bool, const Ref<ILogAttributes>&) override {}
  void DataClassDelete(const Ref<ITransaction>&, const std::string&, const std::string&, const Ref<ILogAttributes>&) override {}
  Ref<IClassMetadatas> DataClassGetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>&, TDateTime) override { return {}; }
  void DataClassSetMetadata(const Ref<ITransaction>&, const Ref<IDataClass>&, TStream*, TStream*, TStream*) override {}
  void DataClassSaveScript(const Ref<ITransaction>&, const Ref<IDataClass>&, TStream*) override {}
  Ref<IData> DataClassDependencysRead(const Ref<ITransaction>&, const Ref<IDataClass>&, TDataClassTypes::DependencyRelation) override { return {}; }
  void DataClassDependencyEdit(const Ref<ITransaction>&, const std::string&, const std::string&, const Ref<IDataClass>&, const std::string&, const Ref<IDataClass>&, const std::string&, TDataClassTypes::DependencyType, TDataClassTypes::DependencyRelation, int32_t) override {}
  Ref<IData> RecordRead(const Ref<ITransaction>&, const Ref<IStorage>&, const std::string&) override { return {}; }
  Ref<IData> RecordRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, const std::string&) override { return {}; }
  Ref<IData> RecordRead(const Ref<ITransaction>&, const Ref<IDataClass>&, bool, const std::string&) override { return {}; }
  std::vector<Ref<IData>> RecordsRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, bool, const Ref<ICondition>&, const Ref<ISorting>&, int32_t, bool) override { return {}; }
  void RecordAdd(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const Ref<IParameters>&, const Ref<ILogAttributes>&) override {}
  void RecordEdit(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const Ref<IParameters>&, bool, const Ref<ILogAttributes>&) override {}
  void RecordDelete(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, bool, const Ref<ILogAttributes>&) override {}
  void RecordReplace(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&, bool) override {}
  void RecordMarkAsRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, TDateTime) override {}
  void RecordFinalize(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&) override {}
  bool RecordsLock(const Ref<IRecordLockInfos>&) override { return {}; }
  bool RecordsUnlock(bool, const Ref<IRecordLockInfos>&) override { return {}; }
  // The exception among the neutral answers: the given identifier comes back unchanged, so code
  // that uses the returned one goes on with the value it passed. No identifier is generated when
  // an empty one is given.
  std::string DocumentAdd(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string& id, const Ref<IParameters>&, const Ref<IFileTransfer>&, bool, const Ref<ILogAttributes>&) override { return id; }
  void DocumentEdit(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&, const Ref<IParameters>&, const Ref<IFileTransfer>&, bool, bool, const Ref<ILogAttributes>&) override {}
  void DocumentDelete(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, bool, const Ref<ILogAttributes>&) override {}
  void DocumentCheckIn(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&, int32_t, int32_t, const std::string&) override {}
  Ref<IData> DocumentCheckOut(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&, const std::string&, const std::string&) override { return {}; }
  void DocumentUndoCheckOut(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::string&) override {}
  void DocumentFinalize(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::vector<std::string>&) override {}
  void DocumentPack(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, const std::vector<std::string>&) override {}
  std::vector<Ref<IData>> DocumentVersionsRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, const std::string&) override { return {}; }
  Ref<IData> FilesRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, const std::string&) override { return {}; }
  Ref<IData> FileVersionsRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, const std::string&) override { return {}; }
  // The reference parameters are not written, so the caller's strings and file flags keep the
  // values they had before the call. AppRun leaves its two string references alone in the same
  // way.
  void FileRetrieve(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, const std::string&, std::string&, bool, std::string&, bool, TDocumentFileFlags&) override {}
  void AppRun(const std::string&, const std::string&, const std::string&, const std::string&, bool, std::string&, std::string&) override {}
  void ResetAppRunners() override {}
  void RemarkAdd(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, TDateTime, const std::string&) override {}
  void RemarkDelete(const Ref<ITransaction>&, const Ref<IDataClass>&, const std::string&, TDateTime) override {}
  Ref<IData> RemarksRead(const Ref<ITransaction>&, const Ref<IDataClass>&, const Ref<IStorage>&, const std::string&) override { return {}; }
  void SettingsUpdate(const std::string&, const std::string&) override {}
  void SettingsDelete(const std::string&) override {}
  Ref<IData> SettingsRead() override { return {}; }
  TDateTime GetLastRequestAt() override { return {}; }
  void SetLastRequestAt(TDateTime) override {}
  Ref<IRecordLockInfos> GetLockedRecords() override { return {}; }
  Ref<ILoggedUsers> GetLoggedUsers() override { return {}; }
  void PostServerMessage(int64_t, const std::string&, const std::string&, const Ref<IServerMessage>&, bool) override {}
  void ServerRestart() override {}
  void SchedulerRecheck() override {}
  Ref<ISessionEventDispatcher> GetEventDispatcher() override { return {}; }
};

// A grantee whose ID, name and administrator flag are fixed at construction. The inherited setters
// are ignored, so SetName does not change what GetName returns, and the remaining questions get
// the neutral answers of the base.
class FakeGrantee final : public FakeGranteeBase {
 public:
  FakeGrantee(std::string id, std::string name, bool administrator = false)
      : fID(std::move(id)), fName(std::move(name)), fAdministrator(administrator) {}
  std::string GetID() override { return fID; }
  std::string GetName() override { return fName; }
  bool IsAdministrator() override { return fAdministrator; }

 private:
  std::string fID;
  std::string fName;
  bool fAdministrator;
};

// A session that knows its grantee and otherwise does nothing: statements, record operations and
// locks end in the neutral base answers. It shares ownership of the grantee, and a null one is
// handed out as null.
class FakeSession final : public FakeSessionBase {
 public:
  explicit FakeSession(Ref<IGrantee> grantee) : fGrantee(std::move(grantee)) {}
  Ref<IGrantee> Grantee() override { return fGrantee; }

 private:
  Ref<IGrantee> fGrantee;
};

// A session of a grantee with a well-formed identifier.
inline Ref<ISession> NewFakeSession(bool administrator = false,
                                    std::string id = "0123456789ABCDEF0123456789ABCDEF") {
  // Each New result is a temporary that lives until the end of the whole return expression, so the
  // raw pointer from get() stays valid until the interface reference has taken its share. The flag
  // sets name and right together: true gives "admin" with IsAdministrator true, false gives
  // "user". Sessions made with the default `id` have different grantee objects with the same ID,
  // so pass `id` when a test must tell grantees apart.
  return Ref<ISession>(New<FakeSession>(Ref<IGrantee>(
                                            New<FakeGrantee>(std::move(id), administrator ? "admin" : "user",
                                                             administrator)
                                                .get()))
                           .get());
}

}  // namespace kz::testing
