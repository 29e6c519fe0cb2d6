// Field definitions of a data class: TClassField with its lookup into
// another data class (TClassFieldLookupDefinition) or its fixed list of
// values (TClassFieldStaticLookupDefinition), and the field list
// TClassFields, which also flattens lookups into a normalized list whose
// display fields carry composed names, labels, script paths and levels.
//
// Every published property is a key of the stored class definition, so the
// order of the published properties matters: "kind" comes before "lookUp",
// and "type" before "scale" and "size", so a reader creates the lookup
// before filling it and sets the type before the size that depends on it.
//
// Ownership: a field owns its lookup and static lookup definitions; a lookup
// definition owns its display field list and its normalized list, and holds
// its condition and named properties by reference count. A field list is
// owned by its owner, or, created with CountReference, lives by reference
// count.
//
// Not thread-safe: a definition belongs to one owner at a time and is only
// read once built (the counting of a counted list is atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Common.ClassChanges.h"
#include "Common.Classes.h"
#include "Common.Condition.h"
#include "Common.Interfaces.h"
#include "Common.NamedProperties.h"
#include "Common.Persistent.h"
#include "Common.Types.h"
#include "Common.Variant.h"

namespace kz {

class TClassFields;
class TClassFieldLookupDefinition;
class TClassFieldStaticLookupDefinition;

enum class TClassFieldAttribute : uint8_t { faSystem, faValue, faAccess };
using TClassFieldAttributes = TSet<TClassFieldAttribute>;

// The value names of a field kind ("Data", "LookUp" ...), under which the
// "kind" key travels.
const TEnumTypeInfo& EnumTypeInfoOf(TDataClassField::Kind*);

// The condition operators that make sense on a value of the data type.
TConditionOperators GetSupportConditionOperatorsByType(TDataClassField::DataType dataType);

class TClassField : public TKzCollectionItem {
 public:
  using DataType = TDataClassField::DataType;
  using Kind = TDataClassField::Kind;

  // Names of fields, indices and of what a lookup refers to become SQL
  // identifiers: letters, digits, "_" and "$", not starting with a digit,
  // at most kMaxNameLength bytes (the limit of Firebird 3, the database of
  // the system storage).
  static constexpr size_t kMaxNameLength = 31;
  static bool IsPlainIdentifier(std::string_view name) noexcept;
  // One of the system column names, compared ignoring case.
  static bool IsSystemFieldName(std::string_view name) noexcept;

  // A field of `collection`; with nullptr a field of no list.
  explicit TClassField(TKzCollectionBase* collection);
  ~TClassField() override;

  // Only from another TClassField: every definition value, the level as the
  // source reports it, and deep copies of its lookup and static lookup
  // definitions (those the source lacks are freed here).
  void Assign(const TObject& source) override;

  // By kind; a lookup held by reference offers the identity tests only.
  virtual TConditionOperators GetSupportConditionOperators() const;
  // A new kind clears an existing lookup definition; Calculated also drops
  // must, unique and the default value.
  virtual void SetKind(Kind kind);
  // Clears the definition's own values (not its source, attributes, level,
  // hint, display sizes or formats).
  virtual void Empty();
  // Raises a plain Exception naming the first rule the field breaks; before
  // the type rules it adds the default attribute flags (and keeps them when
  // a later rule fails).
  virtual void Verify();
  // Adds faSystem, faValue and faAccess by the field name; never removes a
  // flag. Descends into a lookup's display fields.
  virtual void CalcDefaultFieldAttributes();

  DataType GetDataType() const { return fDataType; }
  // A new type drops the default value; dtNumeric then gets size 18 and
  // scale 4.
  void SetDataType(DataType dataType);
  // The text of the "type" key: "Bool", "Int", ... ("" for dtSpec).
  std::string GetTypeName() const;
  // Accepts both names of a type ignoring case, "" for dtSpec; any other
  // text raises EAssertionFailed "Add Field type to TClassField.SetTypeName
  // method!".
  void SetTypeName(const std::string& name);

  Kind GetKind() const { return fKind; }
  // 0 for the types without a size; otherwise as stored.
  int32_t GetSize() const;
  // Stores the size only for the types that have one (numeric, character,
  // password, hyperlink), 0 otherwise.
  void SetSize(int32_t size);
  int32_t GetScale() const { return fScale; }
  void SetScale(int32_t scale) noexcept {
    fScale = scale;
    NoteClassDefinitionChange();
  }

  const std::string& GetName() const { return fName; }
  void SetName(std::string name) {
    fName = std::move(name);
    NoteClassDefinitionChange();
  }
  const std::string& GetLabel() const { return fLabel; }
  void SetLabel(std::string label) {
    fLabel = std::move(label);
    NoteClassDefinitionChange();
  }
  const std::string& GetJavaScriptName() const { return fJavaScriptName; }
  void SetJavaScriptName(std::string name) {
    fJavaScriptName = std::move(name);
    NoteClassDefinitionChange();
  }
  // The dotted path in a normalized list; the script name when none is set.
  const std::string& GetJavaScriptPath() const;
  void SetJavaScriptPath(std::string path) {
    fJavaScriptPath = std::move(path);
    NoteClassDefinitionChange();
  }
  // The source as stored, or the data class of the holding list when empty.
  std::string GetSource() const;
  void SetSource(std::string source) {
    fSource = std::move(source);
    NoteClassDefinitionChange();
  }
  // The DataClass of the list that holds the field; empty outside a list.
  std::string GetDataClass() const;
  // The stored source (not its fallback), "." and the name.
  std::string FullName() const { return fSource + "." + fName; }

  bool IsMust() const { return fMust; }
  void SetMust(bool must) noexcept {
    fMust = must;
    NoteClassDefinitionChange();
  }
  bool IsUnique() const { return fUnique; }
  void SetUnique(bool unique) noexcept {
    fUnique = unique;
    NoteClassDefinitionChange();
  }
  bool IsOverridden() const { return fOverridden; }
  void SetOverridden(bool overridden) noexcept {
    fOverridden = overridden;
    NoteClassDefinitionChange();
  }
  bool GetCaptionField() const { return fCaptionField; }
  void SetCaptionField(bool captionField) noexcept {
    fCaptionField = captionField;
    NoteClassDefinitionChange();
  }
  bool IsReference() const { return fIsReference; }
  void SetIsReference(bool isReference) noexcept {
    fIsReference = isReference;
    NoteClassDefinitionChange();
  }
  const Variant& GetDefaultValue() const { return fDefaultValue; }
  void SetDefaultValue(const Variant& value) {
    fDefaultValue = value;
    NoteClassDefinitionChange();
  }
  const std::string& GetDescription() const { return fDescription; }
  void SetDescription(std::string text) {
    fDescription = std::move(text);
    NoteClassDefinitionChange();
  }
  const std::string& GetHint() const { return fHint; }
  void SetHint(std::string text) {
    fHint = std::move(text);
    NoteClassDefinitionChange();
  }
  const std::string& GetFormatDisplay() const { return fFormatDisplay; }
  void SetFormatDisplay(std::string text) {
    fFormatDisplay = std::move(text);
    NoteClassDefinitionChange();
  }
  const std::string& GetFormatEdit() const { return fFormatEdit; }
  void SetFormatEdit(std::string text) {
    fFormatEdit = std::move(text);
    NoteClassDefinitionChange();
  }
  const std::string& GetDisplayWidth() const { return fDisplayWidth; }
  void SetDisplayWidth(std::string text) {
    fDisplayWidth = std::move(text);
    NoteClassDefinitionChange();
  }
  const std::string& GetDisplayHeight() const { return fDisplayHeight; }
  void SetDisplayHeight(std::string text) {
    fDisplayHeight = std::move(text);
    NoteClassDefinitionChange();
  }
  const std::string& GetGeneratorName() const { return fGeneratorName; }
  void SetGeneratorName(std::string name) {
    fGeneratorName = std::move(name);
    NoteClassDefinitionChange();
  }

  // The stored level when set (0 or more); else one below the parent
  // field; else 0.
  int32_t GetLevel() const;
  void SetLevel(int32_t level) noexcept {
    fLevel = level;
    NoteClassDefinitionChange();
  }

  TDataClassField::Visibility GetVisibilityFlags() const { return fVisibility; }
  void SetVisibilityFlags(TDataClassField::Visibility flags) noexcept {
    fVisibility = flags;
    NoteClassDefinitionChange();
  }
  // "[search,result,attribute]" with the flags present.
  std::string GetVisibility() const;
  // Sets each flag whose name occurs anywhere in the text (case-sensitive).
  void SetVisibility(const std::string& text);
  TClassFieldAttributes GetAttributesFlags() const { return fAttributes; }
  void SetAttributesFlags(TClassFieldAttributes flags) noexcept {
    fAttributes = flags;
    NoteClassDefinitionChange();
  }
  // Empty for exactly [faValue], else "[system,value,access]" with the
  // flags present.
  std::string GetAttributes() const;
  // The empty text gives [faValue]; any other text the flags whose names
  // occur in it (so "[]" gives none).
  void SetAttributes(const std::string& text);

  // Kind LookUp creates the definition at the first call; otherwise what
  // exists, nullptr when none. The field keeps ownership.
  TClassFieldLookupDefinition* GetLookUp() const;
  // The same for kind StaticLookUp.
  TClassFieldStaticLookupDefinition* GetStaticLookUp() const;

  // Kind Data with a type from dtInteger to dtVarString.
  bool GetSupportsFormatting() const;

  bool IsLookup() const { return fKind == Kind::LookUp; }
  bool IsStaticLookup() const { return fKind == Kind::StaticLookUp; }
  bool IsCalculated() const { return fKind == Kind::Calculated; }
  bool IsAutoGenerated() const { return fKind == Kind::AutoGenerated; }
  bool IsLookupByReference() const;
  bool IsLookupNotByReference() const;
  // A lookup of the type "search" / "master" / "list" (case-sensitive).
  bool IsSearchLookup() const;
  bool IsMasterLookup() const;
  bool IsListLookup() const;
  // A lookup into any class but "SYS$DATA".
  bool IsDataLink() const;
  bool IsBlob() const;
  bool IsSystem() const { return fAttributes.Contains(TClassFieldAttribute::faSystem); }
  bool IsValue() const { return fAttributes.Contains(TClassFieldAttribute::faValue); }
  bool IsAccess() const { return fAttributes.Contains(TClassFieldAttribute::faAccess); }
  // The field that owns the lookup whose display list holds this field;
  // nullptr for a top-level field.
  TClassField* GetParentField() const;
  bool IsLookupChild() const { return GetParentField() != nullptr; }

  const TClassInfo* GetClassInfo() const override;

 private:
  friend class TClassFields;

  bool IsTopLevel() const { return !IsLookupChild(); }
  bool HasJavaScriptName() const { return !fJavaScriptName.empty(); }
  bool IsStaticLookUpStored() const { return IsStaticLookup(); }
  bool IsLookUpStored() const { return IsLookup(); }
  // Raises for a name that may not reach SQL text.
  void VerifyIdentifier(std::string_view what, const std::string& name) const;

  DataType fDataType = DataType::dtSpec;
  Variant fDefaultValue;
  std::string fDescription;
  bool fCaptionField = false;
  std::string fFormatDisplay;
  std::string fDisplayWidth;
  std::string fDisplayHeight;
  std::string fFormatEdit;
  Kind fKind = Kind::Data;
  std::string fGeneratorName;
  // Created on demand by the getters, which the walker calls on a const
  // object while writing.
  mutable std::unique_ptr<TClassFieldLookupDefinition> fLookUp;
  bool fMust = false;
  bool fUnique = false;
  std::string fName;
  int32_t fScale = 0;
  int32_t fSize = 0;
  TDataClassField::Visibility fVisibility;
  mutable std::unique_ptr<TClassFieldStaticLookupDefinition> fStaticLookUp;
  TClassFieldAttributes fAttributes{TClassFieldAttribute::faValue};
  int32_t fLevel = -1;
  std::string fHint;
  std::string fLabel;
  std::string fSource;
  bool fIsReference = false;
  std::string fJavaScriptPath;
  std::string fJavaScriptName;
  bool fOverridden = false;
};

// The field list of a data class or of a lookup's display fields. Travels
// as a list under the key "fields" (instead of "items").
//
// With CountReference the list is reference-counted: its count is 0 once
// constructed, holders take references (Ref<TClassFields>) and the last
// release destroys it; create such lists with NewCounted. Without it the
// counting is off (-1) and its owner frees it.
class TClassFields : public TKzCollection<TClassField>, public ISerialization {
 public:
  using DataType = TDataClassField::DataType;
  using Kind = TDataClassField::Kind;

  TClassFields() : TClassFields(std::string(), false) {}
  TClassFields(std::string dataClass, bool countReference);
  // A list owned by `owner` (a class or lookup definition), not counted.
  explicit TClassFields(TObject* owner);
  ~TClassFields() override;

  static Ref<TClassFields> NewCounted(std::string dataClass);

  int32_t _AddRef() noexcept override;
  int32_t _Release() noexcept override;
  std::string _MapProperty(std::string_view name, bool toStored) override;

  // The reference count when counted, else -1.
  int32_t GetRefCount() const;
  bool GetCountReference() const { return fCountReference; }
  // Frees a heap-allocated list. Raises EAssertionFailed "TClassFields with
  // CountReference = True cannot be destroyed with Free/FreeAndNil. Please
  // Call TClassFields.ReleaseAndNil()" while a counted list is referenced.
  void Free();
  // Empties the variable, then releases a counted list or frees an
  // uncounted heap-allocated one; nothing for nullptr.
  static void ReleaseAndNil(TClassFields*& list);

  const std::string& GetDataClass() const { return fDataClass; }
  void SetDataClass(std::string dataClass) {
    fDataClass = std::move(dataClass);
    NoteClassDefinitionChange();
  }

  // Adds a field with these values set directly (no setter rules); an
  // `index` within 0 .. Count - 1 (after adding) moves it there.
  TClassField* Add(const std::string& name, const std::string& jsName, const std::string& label, Kind kind,
                   DataType dataType, const Variant& defaultValue = Variant(), int32_t size = 0, int32_t scale = 0,
                   bool must = false, bool unique = false, int32_t index = -1,
                   TDataClassField::Visibility visibility = {}, const std::string& description = {},
                   bool captionField = false, const std::string& source = {}, bool overridden = false);
  // Adds a copy of `field`.
  TClassField* Add(const TClassField& field);
  using TKzCollection<TClassField>::Add;

  // Replaces the items by copies of the source's; from another
  // TClassFields also takes its DataClass.
  void Assign(const TKzCollectionBase& source);

  using TKzCollectionBase::Delete;
  // Deletes the first field named `name` ignoring case; nothing when none.
  void Delete(std::string_view name);

  // Names ignoring case; script names exactly. nullptr / -1 when none.
  TClassField* ByName(std::string_view name) const;
  int32_t IndexOfName(std::string_view name) const;
  TClassField* ByFullName(std::string_view fullName) const;
  int32_t IndexOfFullName(std::string_view fullName) const;
  TClassField* ByJsName(std::string_view jsName) const;
  int32_t IndexOfJsName(std::string_view jsName) const;
  // The first field marked as caption.
  TClassField* CaptionField() const;
  std::string CaptionFieldName() const;
  int32_t IndexOfCaptionField() const;

  // Verify of every field in order; the first failure raises.
  void Verify();
  void CalcDefaultFieldAttributes();

  using TKzCollectionBase::LoadFromFile;
  using TKzCollectionBase::SaveToFile;
  // XML files.
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName);

  // Appends to `dest` each field of `source` followed, depth first, by the
  // display fields of its lookup (unless it is a system field), with names
  // joined by "_", labels by "/", script paths by "." and levels counting
  // the depth. Raises EAssertionFailed for an empty `dataClass`.
  static void NormalizeFields(const std::string& dataClass, const TClassFields& source, TClassFields& dest);

 protected:
  void ItemsChanged() override { NoteClassDefinitionChange(); }

 private:
  static void Flatten(const TClassFields& source, const TClassField* parent, int32_t level, TClassFields& dest);

  bool fCountReference = false;
  std::string fDataClass;
  std::atomic<int32_t> fCount{0};
};

// What a lookup field shows of another data class: the class, its key
// field, the display fields taken from it, sort, filter condition and extra
// properties. `DataClassObject` (the resolved class, held weakly) and
// `DefaultValueRecord` are set and used by the storage subsystem.
class TClassFieldLookupDefinition : public TKzPersistent {
 public:
  // `field` owns the definition (may be nullptr for a free-standing one).
  explicit TClassFieldLookupDefinition(TObject* field);
  ~TClassFieldLookupDefinition() override;

  // Only from another lookup definition; drops the normalized list.
  void Assign(const TObject& source) override;
  // Empties class, key, sort field, display fields and properties; type
  // "list", sort order "asc", by reference. The condition stays.
  void Clear();
  void ClearNormalizedFields() noexcept { fNormalizedFields.reset(); }
  TClassField* OwnerField() const;
  // The display fields flattened (TClassFields::NormalizeFields), built at
  // the first call and kept until ClearNormalizedFields or Assign.
  TClassFields* NormalizedFields();

  const std::string& GetDataClass() const { return fDataClass; }
  // A new class, unless the definition or an owner is loading, resets key,
  // sort, condition, display fields and properties, which belonged to the
  // old class.
  void SetDataClass(const std::string& dataClass);
  const std::string& GetType() const { return fType; }
  void SetType(std::string type) {
    fType = std::move(type);
    NoteClassDefinitionChange();
  }
  bool GetByReference() const { return fByReference; }
  void SetByReference(bool byReference) noexcept {
    fByReference = byReference;
    NoteClassDefinitionChange();
  }
  const std::string& GetKeyField() const { return fKeyField; }
  void SetKeyField(std::string keyField) {
    fKeyField = std::move(keyField);
    NoteClassDefinitionChange();
  }
  const std::string& GetSortField() const { return fSortField; }
  void SetSortField(std::string sortField) {
    fSortField = std::move(sortField);
    NoteClassDefinitionChange();
  }
  const std::string& GetSortOrder() const { return fSortOrder; }
  void SetSortOrder(std::string sortOrder) {
    fSortOrder = std::move(sortOrder);
    NoteClassDefinitionChange();
  }
  // The display fields; the definition keeps ownership.
  TClassFields* GetFields() const { return &fFields; }
  // Assigns into the owned list; nullptr empties it.
  void SetFields(const TClassFields* fields);
  Ref<ICondition> GetCondition() const;
  // Assigns into the owned condition; an empty reference empties it.
  void SetCondition(const Ref<ICondition>& condition);
  Ref<INamedProperties> GetAdditionalProps() const;
  // Assigns into the owned properties; an empty reference empties them.
  void SetAdditionalProps(const Ref<INamedProperties>& props);

  const Ref<IInterface>& GetDefaultValueRecord() const { return fDefaultValueRecord; }
  void SetDefaultValueRecord(Ref<IInterface> record) {
    fDefaultValueRecord = std::move(record);
    NoteClassDefinitionChange();
  }
  // Empty once the class is gone.
  Ref<IDataClass> GetDataClassObject() const { return fDataClassObject.Lock(); }
  void SetDataClassObject(const Ref<IDataClass>& dataClass) {
    fDataClassObject = dataClass;
    NoteClassDefinitionChange();
  }

  const TClassInfo* GetClassInfo() const override;

 private:
  bool fByReference = true;
  Ref<TCondition> fCondition;
  Ref<TNamedProperties> fAdditionalProps;
  std::string fKeyField;
  mutable TClassFields fFields;
  std::unique_ptr<TClassFields> fNormalizedFields;
  std::string fSortField;
  std::string fSortOrder;
  std::string fType{TDataClassField::LookUpTypes::Search};
  Ref<IInterface> fDefaultValueRecord;
  std::string fDataClass;
  Weak<IDataClass> fDataClassObject;
};

// One value of a fixed lookup with its label and image name.
class TClassFieldStaticLookupItem : public TKzCollectionItem {
 public:
  explicit TClassFieldStaticLookupItem(TKzCollectionBase* collection) : TKzCollectionItem(collection) {}

  void Assign(const TObject& source) override;

  const Variant& GetValue() const { return fValue; }
  void SetValue(const Variant& value) { fValue = value; }
  const std::string& GetLabel() const { return fLabel; }
  void SetLabel(std::string label) { fLabel = std::move(label); }
  const std::string& GetImage() const { return fImage; }
  void SetImage(std::string image) { fImage = std::move(image); }
  // The field whose static lookup holds this item; nullptr outside one.
  TClassField* ParentField() const;

  const TClassInfo* GetClassInfo() const override;

 private:
  Variant fValue;
  std::string fLabel;
  std::string fImage;
};

using TClassFieldStaticLookupItems = TKzCollection<TClassFieldStaticLookupItem>;

// The fixed values of a static lookup field.
class TClassFieldStaticLookupDefinition : public TKzPersistent {
 public:
  // `field` owns the definition (may be nullptr).
  explicit TClassFieldStaticLookupDefinition(TObject* field) : TKzPersistent(field), fValues(this) {}
  ~TClassFieldStaticLookupDefinition() override { BeginDestroy(); }

  // Only from another static lookup definition.
  void Assign(const TObject& source) override;

  bool GetFixed() const { return fFixed; }
  void SetFixed(bool fixed) noexcept { fFixed = fixed; }
  TClassFieldStaticLookupItems* GetValues() const { return &fValues; }

  // The first item holding the same value (VarSameValue; values that
  // cannot be compared do not match); nullptr when none.
  TClassFieldStaticLookupItem* ByValue(const Variant& value) const;
  // The label of ByValue, or `fallback` when there is none or it is empty.
  std::string ValueLabel(const Variant& value, const std::string& fallback) const;

  const TClassInfo* GetClassInfo() const override;

 private:
  bool fFixed = true;
  mutable TClassFieldStaticLookupItems fValues;
};

}  // namespace kz
