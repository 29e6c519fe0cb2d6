// The server's object for one data class (TDataClass), the lists that hang
// off it: its dependencies on other classes and theirs on it
// (TDataClassDependencies of TDataClassDependency) and its working and
// archive storages (TDataClassStorages). The flat normalized field list of a
// class is built by CreateNormalizedFields (Common.ClassUtils.h).
// TDataClass's members live in Server.DataClass.cpp; the lists' in
// Server.DataClass.Lists.cpp.
//
// Thread-safety: a TDataClass is shared by every thread. Its lazy loads
// (definition, log class, dependency lists) and its caches (normalized
// fields, rights catalogue, primary storage) are filled under the class's
// re-entrant lock; the names, label, flags and base class that the registry
// replaces in place are read and written under a small lock of their own.
// A TDataClassStorages is thread-safe; a TDataClassDependencies is filled
// once under its class's lock and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.ClassUtils.h"
#include "Common.Classes.h"
#include "Common.Containers.h"
#include "Common.Interfaces.h"
#include "Common.Log.h"
#include "Common.Security.h"
#include "Server.Interfaces.h"

namespace kz {

class TDataClassDependencies;

class TDataClassDependency final : public TInterfacedObject, public IDataClassDependency {
 public:
  // `dependencies` is the list that holds this dependency (not counted: the
  // list keeps it alive, and the dependency never reaches back through it).
  TDataClassDependency(TDataClassDependencies* dependencies, std::string dataClassName, std::string fieldName,
                       std::string refDataClassName, std::string refFieldName, TDataClassTypes::DependencyType type);

  TDataClassTypes::DependencyType Type() override { return fType; }
  std::string RefDataClass() override { return fRefDataClassName; }
  std::string RefField() override { return fRefFieldName; }
  std::string GetName() override { return fRefDataClassName + "-" + fRefFieldName; }
  std::string GetJSName() override { return fJSName; }
  void SetJSName(const std::string& value) override { fJSName = value; }
  std::string GetLabel() override { return fLabel; }
  void SetLabel(const std::string& value) override { fLabel = value; }
  int32_t GetPosition() override { return fPosition; }
  void SetPosition(int32_t value) override { fPosition = value; }
  std::string GetSrcDataClass() override { return fDataClassName; }
  std::string GetSrcField() override { return fFieldName; }
  void SetSrcField(const std::string& value) override { fFieldName = value; }
  // The referenced class as an object exists on the client only; raises.
  Ref<IDataClass> GetRefDataClassObject();
  void SetRefDataClass(const std::string& value) override { fRefDataClassName = value; }
  void SetRefField(const std::string& value) override { fRefFieldName = value; }
  void SetType(TDataClassTypes::DependencyType value) override { fType = value; }
  void Save() override {}

 private:
  std::string fLabel;
  std::string fJSName;
  std::string fDataClassName;
  std::string fFieldName;
  std::string fRefDataClassName;
  std::string fRefFieldName;
  TDataClassTypes::DependencyType fType;
  int32_t fPosition = 0;
  TDataClassDependencies* fDependencies;  // not counted, see the constructor
};

class TDataClassDependencies final : public TInterfacedObject, public IDataClassDependencies {
 public:
  explicit TDataClassDependencies(const Ref<IDataClass>& dataClass);

  int32_t Count() override { return fList.GetCount(); }
  // Raises EArgumentOutOfRangeException outside 0 to Count - 1.
  Ref<IDataClassDependency> Get(int32_t index) override;
  Ref<IDataClassDependency> GetByName(const std::string& name) override;

  // Appends a dependency of this list's class, even one equal to another.
  Ref<IDataClassDependency> Add(const std::string& refDataClassName, const std::string& fieldName,
                                const std::string& refFieldName, TDataClassTypes::DependencyType type);
  // Replaces the list by one dependency per row (REF_CLASS_NAME,
  // FIELD_NAME, REF_FIELD_NAME, REF_TYPE), in row order.
  void Init(const Ref<IData>& rows);
  // Removes every dependency whose name equals `name` ignoring case.
  void DeleteByName(const std::string& name);

 private:
  std::string fDataClassName;
  TInterfacedObjectList<TDataClassDependency> fList;
};

// The storages of a class. Names and identifiers compare exactly.
class TDataClassStorages final : public TInterfacedObject, public IStorages {
 public:
  // Negative when the first comes before the second, 0 for equals.
  using TCompare = TInterfaceList<IStorage>::TCompare;

  explicit TDataClassStorages(const Ref<IkzServer>& server);

  int32_t Count() override;
  // Raises EArgumentOutOfRangeException outside 0 to Count - 1.
  Ref<IStorage> Get(int32_t index) override;
  Ref<IStorage> GetByID(const std::string& id) override;
  Ref<IStorage> GetByName(const std::string& name) override;
  Ref<IStorages> GetByType(const std::string& type) override;
  // Refuses: storages are appended, never created here.
  Ref<IStorage> Add() override;
  // Appends even a storage already listed.
  Ref<IStorage> Append(const Ref<IStorage>& storage) override;
  // Removes the first entry that is this very storage.
  void Delete(const Ref<IStorage>& storage) override;
  std::vector<Ref<IStorage>> ToArray() override;
  std::vector<Ref<IStorage>> Filter(const std::function<bool(const Ref<IStorage>&)>& is) override;

  // Equal entries keep no particular order.
  void Sort(const TCompare& compare);

 private:
  Ref<IkzServer> fServer;
  TThreadInterfaceList<IStorage> fList;
};


// A text cell of a class-table row: the empty text for a cell without value
// (VarHasValue) or one that cannot be converted, else its text.
std::string ClassRowText(const Variant& cell);

class TDataClass final : public TInterfacedObject, public IDataClass {
 public:
  // The flag bits of GetFlags.
  static constexpr int32_t kHasFiles = 0x200;
  static constexpr int32_t kHasSecurity = 0x400;
  static constexpr int32_t kHasRecordIntegrity = 0x800;
  static constexpr int32_t kIsMonitoredUserAccess = 0x1000;
  static constexpr int32_t kIsCustomClass = 0x2000;
  static constexpr int32_t kIsMemoryClass = 0x4000;
  static constexpr int32_t kHasDetails = 0x8000;
  static constexpr int32_t kIsFilesCompressed = 0x10000;
  static constexpr int32_t kIsFilesEncrypted = 0x20000;
  static constexpr int32_t kHasFileIntegrity = 0x40000;
  static constexpr int32_t kIsLoggingChanges = 0x80000;
  static constexpr int32_t kDontCheckSQL = 0x200000;

  // `server` may be empty for a transient class that only carries a name.
  explicit TDataClass(const Ref<IkzServer>& server);
  ~TDataClass() override;

  int32_t GetIndex() override { return fIndex.load(std::memory_order_relaxed); }
  std::string GetBaseClassName() override;
  Ref<IDataClass> GetBaseClass() override;
  // Raises when the base chain loops.
  Ref<IDataClass> GetRootClass() override;
  // The definition's log class, else LOG$DEFAULT; looked up again while
  // neither exists.
  Ref<IDataClass> GetLogClass() override;
  std::string GetID() override;
  std::string GetName() override;
  std::string GetJSName() override;
  std::string GetLabel() override;
  std::string GetDescription() override;
  int32_t GetFlags() override { return fFlags.load(std::memory_order_relaxed); }
  std::string GetCategory() override;
  std::string GetIconName() override;
  Ref<IInterface> GetIcon() override;
  // Loaded from the stored metadata at the first call; a failed load leaves
  // the class without definition, so the next call tries again. The class
  // keeps ownership; the object lives as long as the class.
  TClassDefinition* GetDefinition() override;
  std::string GetAttributesLayoutCode() override;
  std::string GetScript() override;
  TClassFields* GetFields() override;
  // Valid as long as the class object: a list dropped by
  // ResetNormalizedFields is kept until the class is destroyed, because
  // callers may still read it.
  TClassFields* GetNormalizedFields() override;
  // The same list, counted.
  Ref<TClassFields> GetNormalizedFieldsShared();
  // Read once from the data-class service; a failed read is tried again at
  // the next call.
  Ref<IDataClassDependencies> GetClassesDependOnMe() override;
  Ref<IDataClassDependencies> GetIDependOnClasses() override;
  // The first working storage at the first call that finds one; kept.
  Ref<IStorage> GetPrimaryStorage() override;
  Ref<IStorages> GetWorkingStorages() override { return Ref<IStorages>(fWorkingStorages.get()); }
  Ref<IStorages> GetArchiveStorages() override { return Ref<IStorages>(fArchiveStorages.get()); }
  Ref<IStorages> GetStoragesByNames(const std::vector<std::string>& names) override;
  Ref<IStorage> GetStorageByName(const std::string& name) override;
  bool HasFiles() override { return Flag(kHasFiles); }
  bool IsDocumentClass() override { return Flag(kHasFiles); }
  bool HasSecurity() override { return Flag(kHasSecurity); }
  bool HasRecordIntegrity() override { return Flag(kHasRecordIntegrity); }
  bool HasFileIntegrity() override { return Flag(kHasFileIntegrity); }
  bool IsMemoryClass() override { return Flag(kIsMemoryClass); }
  bool IsCustomClass() override { return Flag(kIsCustomClass); }
  bool IsLoggingChanges() override { return Flag(kIsLoggingChanges); }
  bool IsMonitoredUserAccess() override { return Flag(kIsMonitoredUserAccess); }
  bool DontCheckSQL() override { return Flag(kDontCheckSQL); }
  bool HasDetails() override { return Flag(kHasDetails); }
  bool IsFilesCompressed() override { return Flag(kIsFilesCompressed); }
  bool IsFilesEncrypted() override { return Flag(kIsFilesEncrypted); }
  bool IsSystemClass() override;
  void Save() override {}
  // Rights are checked by the sessions; these refuse.
  bool CheckRightSilent(const std::string& right, bool raise) override;
  bool CheckRight(const std::string& right, bool raise) override;
  bool CheckAnyRight(const std::vector<std::string>& rights, bool raise) override;
  // The definition's own catalogue when it has entries, else the class's
  // default catalogue (built once, until ResetAvailableRights).
  Ref<TRightInfos> AvailableRights() override;
  std::string EditorApp() override { return {}; }
  std::string EffectiveEditorApp() override { return {}; }
  std::string SearchApp() override { return {}; }
  std::string EffectiveSearchApp() override { return {}; }

  // Set by the registry.
  void SetIndex(int32_t value) { fIndex.store(value, std::memory_order_relaxed); }
  void SetID(const std::string& value);
  void SetName(const std::string& value);
  void SetLabel(const std::string& value);
  void SetFlags(int32_t value) {
    fFlags.store(value, std::memory_order_relaxed);
    NoteClassDefinitionChange();
  }
  // The name and the weak base-class reference together.
  void SetBaseClass(const std::string& name, const Ref<IDataClass>& baseClass);
  // Replaces the definition by the one read from `stream` (from its start),
  // with its lookup classes resolved, and resets the normalized fields. The
  // replaced definition is not changed and lives as long as the class, so a
  // reader of the raw pointer of GetDefinition keeps reading a whole one.
  // When `onlyWhenLoaded` is set and no definition is loaded yet, nothing is
  // read.
  void LoadDefinition(TStream& stream, bool onlyWhenLoaded);
  // Points each lookup of `fields` (depth first) weakly at the registry's
  // class of that name, or at none.
  void InitLookupDataClasses(TClassFields& fields);
  void ResetNormalizedFields();
  void ResetAvailableRights();

 private:
  bool Flag(int32_t mask) const { return (fFlags.load(std::memory_order_relaxed) & mask) != 0; }
  Ref<IDataClass> Self() { return Ref<IDataClass>(this); }
  Ref<IDataClasses> Registry() const;
  // Loads the definition unless it is loaded; under fSync.
  TClassDefinition& Definition();
  Ref<IDataClassDependencies> Dependencies(Ref<TDataClassDependencies>& cache,
                                           TDataClassTypes::DependencyRelation relation);

  Ref<IkzServer> fServer;
  // Guards the values below that the registry replaces in place.
  mutable std::mutex fValuesLock;
  std::string fBaseClassName;
  std::string fID;
  std::string fName;
  std::string fDisplayLabel;
  Weak<IDataClass> fBaseClass;

  std::atomic<int32_t> fIndex{-1};
  std::atomic<int32_t> fFlags{0};

  // Guards the lazy loads and caches below; re-entrant because the loads
  // call each other.
  std::recursive_mutex fSync;
  std::unique_ptr<TClassDefinition> fDefinition;
  std::vector<std::unique_ptr<TClassDefinition>> fRetiredDefinitions;
  Ref<TDataClassDependencies> fIDependOnClasses;
  Ref<TDataClassDependencies> fClassesDependOnMe;
  Weak<IDataClass> fLogClass;
  Ref<IStorage> fPrimaryStorage;
  Ref<TRightInfos> fRightInfos;
  Ref<TClassFields> fNormalizedFields;
  std::vector<Ref<TClassFields>> fRetiredNormalizedFields;

  Ref<TDataClassStorages> fWorkingStorages;
  Ref<TDataClassStorages> fArchiveStorages;
};

}  // namespace kz
