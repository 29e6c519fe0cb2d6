// The stored definition of a data class (TClassDefinition: fields, indices,
// SQL texts of a custom class, right catalogues and a few names), and two
// row forms that carry data classes as text: TClassMetadatas (definition,
// layout and script texts, as JSON) and TDataClassPersistences (classes with
// their descriptive values and flags, as XML).
//
// The SQL texts of a definition come from administrators' definitions;
// they are an administrator feature and must never be taken from a query a
// client sends.
//
// Not thread-safe: a definition belongs to one owner at a time and is only
// read once built. Its catalogues are shared by reference count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common.ClassFields.h"
#include "Common.ClassIndices.h"
#include "Common.Classes.h"
#include "Common.Containers.h"
#include "Common.Persistent.h"
#include "Common.Serialization.h"
#include "Common.Types.h"

namespace kz {

class TRightInfos;

// The SQL texts of a custom class: one select text and lists of insert,
// update and delete statements.
class TClassDefinitionSQLs : public TKzPersistent {
 public:
  explicit TClassDefinitionSQLs(TObject* parent = nullptr) : TKzPersistent(parent) {}

  // Only from another TClassDefinitionSQLs.
  void Assign(const TObject& source) override;
  void Clear();

  const std::string& GetSelect() const { return fSelect; }
  void SetSelect(std::string text) {
    fSelect = std::move(text);
    NoteClassDefinitionChange();
  }
  const TArrayString& GetInsert() const { return fInsert; }
  void SetInsert(TArrayString texts) {
    fInsert = std::move(texts);
    NoteClassDefinitionChange();
  }
  const TArrayString& GetUpdate() const { return fUpdate; }
  void SetUpdate(TArrayString texts) {
    fUpdate = std::move(texts);
    NoteClassDefinitionChange();
  }
  const TArrayString& GetDelete() const { return fDelete; }
  void SetDelete(TArrayString texts) {
    fDelete = std::move(texts);
    NoteClassDefinitionChange();
  }

  const TClassInfo* GetClassInfo() const override;

 private:
  // The string arrays travel as arrays of texts.
  Variant GetInsertArray() const;
  void SetInsertArray(const Variant& value);
  Variant GetUpdateArray() const;
  void SetUpdateArray(const Variant& value);
  Variant GetDeleteArray() const;
  void SetDeleteArray(const Variant& value);

  std::string fSelect;
  TArrayString fInsert;
  TArrayString fUpdate;
  TArrayString fDelete;
};

// A class this definition refers to, and through which field.
struct TDataClassDependence {
  TDataClassTypes::DependencyType Type = TDataClassTypes::DependencyType::LookupDependency;
  std::string SrcField;  // the referring field
  std::string RefClass;  // the referenced class
  std::string RefField;  // the referenced key field
};

class TClassDefinition : public TKzPersistent {
 public:
  explicit TClassDefinition(TObject* parent = nullptr);
  ~TClassDefinition() override;

  // Only from another TClassDefinition. The name is copied as it is,
  // without the index renaming of SetName; the catalogues are copied into
  // this definition's own.
  void Assign(const TObject& source) override;
  // Empties name and category, the access-monitoring period and the SQL
  // texts; fields, indices, catalogues and the other names stay.
  void Clear();

  const std::string& GetName() const { return fName; }
  // A new name renames the indices named after the old one (IX_<old>_...,
  // "SYS$" left out of the old name, found ignoring case), except while the
  // definition or an owner is loading; the field list's DataClass follows
  // in any case.
  void SetName(const std::string& name);
  const std::string& GetCategory() const { return fCategory; }
  void SetCategory(std::string category) {
    fCategory = std::move(category);
    NoteClassDefinitionChange();
  }
  const std::string& GetJavaScriptName() const { return fJavaScriptName; }
  void SetJavaScriptName(std::string name) {
    fJavaScriptName = std::move(name);
    NoteClassDefinitionChange();
  }
  int32_t GetAccessMonitoringPeriod() const { return fAccessMonitoringPeriod; }
  void SetAccessMonitoringPeriod(int32_t period) noexcept {
    fAccessMonitoringPeriod = period;
    NoteClassDefinitionChange();
  }
  const std::string& GetSearchApp() const { return fSearchApp; }
  void SetSearchApp(std::string name) {
    fSearchApp = std::move(name);
    NoteClassDefinitionChange();
  }
  const std::string& GetEditorApp() const { return fEditorApp; }
  void SetEditorApp(std::string name) {
    fEditorApp = std::move(name);
    NoteClassDefinitionChange();
  }
  const std::string& GetLogClass() const { return fLogClass; }
  void SetLogClass(std::string name) {
    fLogClass = std::move(name);
    NoteClassDefinitionChange();
  }
  bool IsModified() const { return fIsModified; }
  void SetIsModified(bool modified) noexcept {
    fIsModified = modified;
    NoteClassDefinitionChange();
  }

  // Owned by the definition.
  TClassFields* GetFields() const { return &fFields; }
  TClassIndices* GetIndices() const { return &fIndices; }
  TClassDefinitionSQLs* GetSQL() const { return &fSQL; }
  // Shared: a catalogue handed out lives on after the definition.
  const Ref<TRightInfos>& GetRights() const { return fRights; }
  const Ref<TRightInfos>& GetRightsAdditional() const { return fRightsAdditional; }

  // One entry per lookup field, in field order: a master-detail
  // dependency for a lookup of type "master", a lookup dependency for any
  // other type.
  std::vector<TDataClassDependence> Dependences() const;

  using TKzPersistent::FromString;
  using TKzPersistent::LoadFromFile;
  using TKzPersistent::LoadFromStream;
  using TKzPersistent::SaveToFile;
  using TKzPersistent::SaveToStream;
  using TKzPersistent::ToString;
  // The XML form: read with every key honoured, written without defaults
  // and empty values.
  void LoadFromStream(TStream& stream);
  void LoadFromFile(const std::string& fileName);
  void SaveToStream(TStream& stream);
  void SaveToFile(const std::string& fileName);
  void FromString(std::string_view text);
  std::string ToString();

  const TClassInfo* GetClassInfo() const override;

 private:
  std::string fCategory;
  std::string fName;
  mutable TClassFields fFields;
  mutable TClassIndices fIndices;
  int32_t fAccessMonitoringPeriod = 0;
  std::string fJavaScriptName;
  mutable TClassDefinitionSQLs fSQL;
  Ref<TRightInfos> fRights;
  Ref<TRightInfos> fRightsAdditional;
  std::string fSearchApp;
  std::string fEditorApp;
  std::string fLogClass;
  bool fIsModified = false;
};

// The stored texts of one data class; what they hold is the business of the
// services that fill them.
class TClassMetadata : public TObject {
 public:
  const std::string& GetId() const { return _id; }
  void SetId(std::string id) { _id = std::move(id); }
  const std::string& GetDefinition() const { return _definition; }
  void SetDefinition(std::string text) { _definition = std::move(text); }
  const std::string& GetLayout() const { return _layout; }
  void SetLayout(std::string text) { _layout = std::move(text); }
  const std::string& GetScript() const { return _script; }
  void SetScript(std::string text) { _script = std::move(text); }

  const TClassInfo* GetClassInfo() const override;

 private:
  std::string _id;
  std::string _definition;
  std::string _layout;
  std::string _script;
};

class IClassMetadatas : public virtual IBaseInterface {
 public:
  // A new empty entry, appended; the list keeps ownership.
  virtual TClassMetadata* Add() = 0;
  // 0 to Count - 1.
  virtual TClassMetadata* Get(int32_t index) = 0;
  virtual void Delete(int32_t index) = 0;
  virtual int32_t Count() = 0;
  virtual void Clear() = 0;
  // Empties the list, then reads the JSON array; on malformed text the
  // list stays empty or partly read and the error reaches the caller.
  virtual void FromString(std::string_view text) = 0;
  virtual std::string ToString() = 0;
};

// Lives by reference count; owns its entries.
class TClassMetadatas final : public TInterfacedObject, public IClassMetadatas, public IListSerialization {
 public:
  TClassMetadatas() = default;

  TClassMetadata* Add() override;
  TClassMetadata* Get(int32_t index) override { return fList.Get(index); }
  void Delete(int32_t index) override { fList.Delete(index); }
  int32_t Count() override { return fList.GetCount(); }
  void Clear() override { fList.Clear(); }
  void FromString(std::string_view text) override;
  std::string ToString() override;

  // IListSerialization
  TObject* _Add() override { return Add(); }
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  bool _IsSimpleList() override { return true; }

 private:
  TObjectList<TClassMetadata> fList{true};
};

// A data class with its definition, descriptive values and flags.
class TDataClassPersistence : public TObject {
 public:
  TDataClassPersistence();
  ~TDataClassPersistence() override;

  // The XML form: read with every key honoured; written without defaults
  // and empty values. The definition counts as loading while it is read.
  void FromString(std::string_view text);
  std::string ToString();

  // Owned by the record.
  TClassDefinition* GetDefinition() const { return fDefinition.get(); }

  const std::string& GetBase() const { return fBase; }
  void SetBase(std::string base) { fBase = std::move(base); }
  const std::string& GetName() const { return fName; }
  void SetName(std::string name) { fName = std::move(name); }
  const std::string& GetJSName() const { return fJSName; }
  void SetJSName(std::string name) { fJSName = std::move(name); }
  const std::string& GetLabel() const { return fLabel; }
  void SetLabel(std::string label) { fLabel = std::move(label); }
  const std::string& GetDescription() const { return fDescription; }
  void SetDescription(std::string text) { fDescription = std::move(text); }
  const std::string& GetCategory() const { return fCategory; }
  void SetCategory(std::string category) { fCategory = std::move(category); }
  const std::string& GetIcon() const { return fIcon; }
  void SetIcon(std::string icon) { fIcon = std::move(icon); }

  bool HasFiles() const { return fHasFiles; }
  void SetHasFiles(bool value) noexcept { fHasFiles = value; }
  bool IsDontCheckSQL() const { return fIsDontCheckSQL; }
  void SetIsDontCheckSQL(bool value) noexcept { fIsDontCheckSQL = value; }
  bool IsUseRecycleBin() const { return fIsUseRecycleBin; }
  void SetIsUseRecycleBin(bool value) noexcept { fIsUseRecycleBin = value; }
  bool IsMemoryClass() const { return fIsMemoryClass; }
  void SetIsMemoryClass(bool value) noexcept { fIsMemoryClass = value; }
  bool IsCustomClass() const { return fIsCustomClass; }
  void SetIsCustomClass(bool value) noexcept { fIsCustomClass = value; }
  bool HasSecurity() const { return fHasSecurity; }
  void SetHasSecurity(bool value) noexcept { fHasSecurity = value; }
  bool IsCompressFiles() const { return fIsCompressFiles; }
  void SetIsCompressFiles(bool value) noexcept { fIsCompressFiles = value; }
  // False for a record made in code; a record read from text without the
  // key gets the declared default, true.
  bool IsValid() const { return fIsValid; }
  void SetIsValid(bool value) noexcept { fIsValid = value; }
  bool IsForDeletition() const { return fIsForDeletition; }
  void SetIsForDeletition(bool value) noexcept { fIsForDeletition = value; }
  bool IsMonitorUserAccess() const { return fIsMonitorUserAccess; }
  void SetIsMonitorUserAccess(bool value) noexcept { fIsMonitorUserAccess = value; }
  bool IsLogChanges() const { return fIsLogChanges; }
  void SetIsLogChanges(bool value) noexcept { fIsLogChanges = value; }
  bool HasDetails() const { return fHasDetails; }
  void SetHasDetails(bool value) noexcept { fHasDetails = value; }
  bool HasRecordIntegrity() const { return fHasRecordIntegrity; }
  void SetHasRecordIntegrity(bool value) noexcept { fHasRecordIntegrity = value; }
  bool HasFileIntegrity() const { return fHasFileIntegrity; }
  void SetHasFileIntegrity(bool value) noexcept { fHasFileIntegrity = value; }
  bool IsEncryptFiles() const { return fIsEncryptFiles; }
  void SetIsEncryptFiles(bool value) noexcept { fIsEncryptFiles = value; }

  const TClassInfo* GetClassInfo() const override;

 private:
  std::unique_ptr<TClassDefinition> fDefinition;
  std::string fBase;
  std::string fName;
  std::string fJSName;
  std::string fLabel;
  std::string fDescription;
  std::string fCategory;
  std::string fIcon;
  bool fHasFiles = false;
  bool fIsDontCheckSQL = false;
  bool fIsUseRecycleBin = false;
  bool fIsMemoryClass = false;
  bool fIsCustomClass = false;
  bool fHasSecurity = false;
  bool fIsCompressFiles = false;
  bool fIsValid = false;
  bool fIsForDeletition = false;
  bool fIsMonitorUserAccess = false;
  bool fIsLogChanges = false;
  bool fHasDetails = false;
  bool fHasRecordIntegrity = false;
  bool fHasFileIntegrity = false;
  bool fIsEncryptFiles = false;
};

// Not reference-counted: its owner frees it. Owns its records.
class TDataClassPersistences final : public TObjectImplements, public IListSerialization {
 public:
  TDataClassPersistences() = default;

  // A new record, appended; the list keeps ownership.
  TDataClassPersistence* Add();
  // Takes ownership of `item` and returns it.
  TDataClassPersistence* Append(std::unique_ptr<TDataClassPersistence> item);
  // 0 to Count - 1.
  TDataClassPersistence* Get(int32_t index) const { return fList.Get(index); }
  // The first record whose name equals `name` exactly; nullptr when none.
  TDataClassPersistence* Get(std::string_view name) const;
  int32_t Count() override { return fList.GetCount(); }
  void Clear() override { fList.Clear(); }

  // The XML form in both directions; reading replaces the records, whose
  // definitions count as loading while they are read.
  void FromString(std::string_view text);
  std::string ToString();

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  bool _IsSimpleList() override { return true; }

 private:
  TObjectList<TDataClassPersistence> fList{true};
  // The records added by a running FromString, whose definitions are
  // marked loading until it returns.
  std::vector<TDataClassPersistence*>* fLoading = nullptr;
};

}  // namespace kz
