// Stand-ins for the storage and session objects that queries are built
// over: a data class with its own definition and settable traits, a grantee,
// a session and a storage. Test-only; not thread-safe.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Classes.h"
#include "Common.Interfaces.h"

namespace kz::testing {

class FakeStorage final : public TInterfacedObject, public IStorage {
 public:
  explicit FakeStorage(std::string name = {}) : fName(std::move(name)) {}
  const std::string& Name() const { return fName; }

 private:
  std::string fName;
};

class FakeStorages final : public TInterfacedObject, public IStorages {
 public:
  std::vector<Ref<IStorage>> ToArray() override { return fItems; }
  std::vector<Ref<IStorage>> fItems;
};

// A data class with a definition of its own. Fields added through Field and
// Lookup go to the definition; the normalized list is built from it at the
// first call, so add every field before the class is queried.
class FakeDataClass final : public TInterfacedObject, public IDataClass {
 public:
  using DataType = TDataClassField::DataType;
  using Kind = TDataClassField::Kind;

  explicit FakeDataClass(std::string name, Ref<IDataClass> base = nullptr)
      : fLabel(name), fArchives(New<FakeStorages>()), fName(std::move(name)), fBase(std::move(base)) {
    fDefinition.SetName(fName);
    fDefinition.GetFields()->SetDataClass(fName);
  }

  std::string GetName() override { return fName; }
  std::string GetLabel() override { return fLabel; }
  Ref<IDataClass> GetBaseClass() override { return fBase; }
  Ref<IDataClass> GetRootClass() override {
    Ref<IDataClass> root(this);
    while (Ref<IDataClass> base = root->GetBaseClass()) root = base;
    return root;
  }
  TClassDefinition* GetDefinition() override { return &fDefinition; }
  TClassFields* GetFields() override { return fDefinition.GetFields(); }
  TClassFields* GetNormalizedFields() override {
    if (!fNormalized) {
      fNormalized = std::make_unique<TClassFields>(fName, false);
      TClassFields::NormalizeFields(fName, *fDefinition.GetFields(), *fNormalized);
    }
    return fNormalized.get();
  }
  Ref<IDataClassDependencies> GetIDependOnClasses() override { return nullptr; }
  Ref<IStorage> GetPrimaryStorage() override { return fPrimary; }
  Ref<IStorages> GetArchiveStorages() override { return Ref<IStorages>(fArchives.get()); }
  bool HasSecurity() override { return fSecurity; }
  bool IsDocumentClass() override { return fDocument; }
  bool IsMonitoredUserAccess() override { return fMonitored; }
  bool IsMemoryClass() override { return fMemory; }
  bool IsCustomClass() override { return fCustom; }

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
    TClassField* field =
        fDefinition.GetFields()->Add(name, "", name, Kind::LookUp, DataType::dtFixString, Variant(), 32, 0, must);
    TClassFieldLookupDefinition& lookup = *field->GetLookUp();
    lookup.SetDataClass(target->GetName());
    lookup.SetKeyField(keyField);
    lookup.SetByReference(byReference);
    for (const std::string& shown : display) {
      TClassField* source = target->GetNormalizedFields()->ByName(shown);
      if (!source) source = target->GetFields()->ByName(shown);
      if (source) lookup.GetFields()->Add(*source);
    }
    if (resolve) lookup.SetDataClassObject(Ref<IDataClass>(target.get()));
    return field;
  }

  std::string fLabel;
  bool fSecurity = false;
  bool fDocument = false;
  bool fMonitored = false;
  bool fMemory = false;
  bool fCustom = false;
  Ref<IStorage> fPrimary;
  Ref<FakeStorages> fArchives;

 private:
  std::string fName;
  Ref<IDataClass> fBase;
  TClassDefinition fDefinition;
  std::unique_ptr<TClassFields> fNormalized;
};

class FakeGrantee final : public TInterfacedObject, public IGrantee {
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

class FakeSession final : public TInterfacedObject, public ISession {
 public:
  explicit FakeSession(Ref<IGrantee> grantee) : fGrantee(std::move(grantee)) {}
  Ref<IGrantee> Grantee() override { return fGrantee; }

 private:
  Ref<IGrantee> fGrantee;
};

// A session of a grantee with a well-formed identifier.
inline Ref<ISession> NewFakeSession(bool administrator = false,
                                    std::string id = "0123456789ABCDEF0123456789ABCDEF") {
  return Ref<ISession>(New<FakeSession>(Ref<IGrantee>(
                                            New<FakeGrantee>(std::move(id), administrator ? "admin" : "user",
                                                             administrator)
                                                .get()))
                           .get());
}

}  // namespace kz::testing
