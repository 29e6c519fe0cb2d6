/*
 * Copies data-class definitions, turns them and their lists into text and back, and keeps index
 * names in step with a changed class name. The text forms go through the property tables that
 * GetClassInfo returns: values are read by the getters and stored by the setters, so reading a
 * text has the side effects of those setters. The records therefore mark their definition as
 * loading around a read, which keeps SetName from renaming indices. Assign, Clear and the value
 * setters of a definition and its SQL texts open with a TClassDefinitionChange, whose destructor
 * counts the change after the last value is set, whichever way the method ends.
 */
#include "Common.ClassDefinition.h"

#include <utility>

#include "Common.Security.h"
#include "Common.Text.h"
#include "Common.Utils.h"

namespace kz {

namespace {

using enum TSerializationOption;

constexpr TSerializationOptions kDefinitionReadOptions{soXML};
// A property at its declared default leaves no key in the text: an accessMonitoringPeriod of 0 is
// simply absent. The defaults in the property tables are thus part of the stored format, and
// changing one changes what existing texts mean.
constexpr TSerializationOptions kDefinitionWriteOptions{soIgnoreDefaults, soIgnoreEmptyValues, soXML};
constexpr TSerializationOptions kPersistenceReadOptions{soPreferText, soXML};
constexpr TSerializationOptions kPersistenceWriteOptions{soPreferText, soIgnoreDefaults, soIgnoreEmptyValues,
                                                         soXML};

// An empty list becomes an empty Variant, not an array of length zero; VariantToTexts turns that
// back into an empty list, so the pair keeps the list through a round trip.
Variant TextsToVariant(const TArrayString& texts) {
  if (texts.empty()) return Variant();
  return TVarUtils::StringArrayToVariantArray(texts);
}

// An array gives one text per element; a single value one text.
TArrayString VariantToTexts(const Variant& value) {
  TArrayString texts;
  if (!VarHasValue(value)) return texts;
  if (!value.IsArray()) {
    texts.push_back(VarToStr(value));
    return texts;
  }
  // Uses the array's own bounds, both inclusive, since a variant array need not start at 0: bounds
  // 1 and 3 give three texts. A high bound below the low one gives none.
  for (int32_t i = value.ArrayLowBound(), high = value.ArrayHighBound(); i <= high; ++i)
    texts.push_back(VarToStr(value.GetElement(i)));
  return texts;
}

// Raises a definition's loading count for a scope, also when reading fails.
class TLoadingScope {
 public:
  explicit TLoadingScope(TClassDefinition& definition) noexcept : fDefinition(definition) {
    fDefinition.SetIsLoading(true);
  }
  ~TLoadingScope() { fDefinition.SetIsLoading(false); }
  // A copy would lower the loading count a second time for a single raise.
  TLoadingScope(const TLoadingScope&) = delete;
  TLoadingScope& operator=(const TLoadingScope&) = delete;

 private:
  TClassDefinition& fDefinition;
};

// The first occurrence of `what` in `text` ignoring case, or npos.
size_t FindText(std::string_view text, std::string_view what) {
  // A match has exactly the length of `what`, so SetName can replace that many bytes at the
  // returned position. For a text of 12 bytes and a `what` of 8, positions 0 to 4 are tried.
  if (what.size() > text.size()) return std::string_view::npos;
  for (size_t at = 0; at + what.size() <= text.size(); ++at)
    if (SameText(text.substr(at, what.size()), what)) return at;
  return std::string_view::npos;
}

// Case-sensitive, unlike FindText. `what` must not be empty, or the loop would never end. The
// search resumes at the cut, so "SYS$SYS$USER" becomes "USER", but a match that the cut itself
// forms further left stays: "SYSYS$S$" becomes "SYS$".
std::string RemoveAll(std::string text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// TClassDefinitionSQLs

void TClassDefinitionSQLs::Assign(const TObject& source) {
  const TClassDefinitionChange changed;
  const auto* other = dynamic_cast<const TClassDefinitionSQLs*>(&source);
  if (!other) return TKzPersistent::Assign(source);
  fSelect = other->fSelect;
  fInsert = other->fInsert;
  fUpdate = other->fUpdate;
  fDelete = other->fDelete;
}

void TClassDefinitionSQLs::Clear() {
  const TClassDefinitionChange changed;
  fSelect.clear();
  fInsert.clear();
  fUpdate.clear();
  fDelete.clear();
}

Variant TClassDefinitionSQLs::GetInsertArray() const { return TextsToVariant(fInsert); }
void TClassDefinitionSQLs::SetInsertArray(const Variant& value) {
  // Declared before the assignment so that its destructor runs after it; a count taken earlier
  // would let a reader keep the old statements under the new count.
  const TClassDefinitionChange changed;
  fInsert = VariantToTexts(value);
}
Variant TClassDefinitionSQLs::GetUpdateArray() const { return TextsToVariant(fUpdate); }
void TClassDefinitionSQLs::SetUpdateArray(const Variant& value) {
  const TClassDefinitionChange changed;
  fUpdate = VariantToTexts(value);
}
Variant TClassDefinitionSQLs::GetDeleteArray() const { return TextsToVariant(fDelete); }
void TClassDefinitionSQLs::SetDeleteArray(const Variant& value) {
  const TClassDefinitionChange changed;
  fDelete = VariantToTexts(value);
}

const TClassInfo* TClassDefinitionSQLs::GetClassInfo() const {
  using S = TClassDefinitionSQLs;
  // Built once, at the first call, and shared by all instances; it holds accessors, not values.
  // The three lists go through the private Variant accessors, while code uses the typed ones.
  static const TClassInfo info(
      nullptr, {
                   Published<S>("Select", &S::GetSelect, &S::SetSelect),
                   Published<S>("Insert", &S::GetInsertArray, &S::SetInsertArray).AsDynArray(),
                   Published<S>("Update", &S::GetUpdateArray, &S::SetUpdateArray).AsDynArray(),
                   Published<S>("Delete", &S::GetDeleteArray, &S::SetDeleteArray).AsDynArray(),
               });
  return &info;
}

// ---------------------------------------------------------------------------
// TClassDefinition

TClassDefinition::TClassDefinition(TObject* parent)
    : TKzPersistent(parent),
      fFields(this),
      fIndices(this),
      fSQL(this),
      fRights(New<TRightInfos>()),
      fRightsAdditional(New<TRightInfos>()) {}

// The body runs while the field list, the index list and the SQL texts still exist; members are
// destroyed only after it.
TClassDefinition::~TClassDefinition() { BeginDestroy(); }

void TClassDefinition::Assign(const TObject& source) {
  // The nested Assign calls count changes of their own, but this guard counts once more after the
  // last value, so anything derived from a half-copied definition is derived again.
  const TClassDefinitionChange changed;
  const auto* other = dynamic_cast<const TClassDefinition*>(&source);
  if (!other) return TKzPersistent::Assign(source);
  if (other == this) return;
  fName = other->fName;
  fCategory = other->fCategory;
  fJavaScriptName = other->fJavaScriptName;
  // Also takes over the source list's DataClass, which is why the name can be copied above without
  // SetName.
  fFields.Assign(other->fFields);
  fIndices.Assign(other->fIndices);
  fSQL.Assign(other->fSQL);
  fRights->Assign(*other->fRights);
  fRightsAdditional->Assign(*other->fRightsAdditional);
  fAccessMonitoringPeriod = other->fAccessMonitoringPeriod;
  fEditorApp = other->fEditorApp;
  fSearchApp = other->fSearchApp;
  fLogClass = other->fLogClass;
  fIsModified = other->fIsModified;
}

void TClassDefinition::Clear() {
  const TClassDefinitionChange changed;
  // Emptied directly, not through SetName: index names and the DataClass of the field list keep
  // the old class name.
  fName.clear();
  fCategory.clear();
  fAccessMonitoringPeriod = 0;
  fSQL.Clear();
}

void TClassDefinition::SetName(const std::string& name) {
  const TClassDefinitionChange changed;
  if (name == fName) return;
  // While loading, the indices bring their own names from the text, and a rename would alter what
  // was stored.
  if (!IsLoading()) {
    // With the old name "SYS$USER" and the new name "PERSON" the prefixes are "IX_USER_" and
    // "IX_PERSON_", so an index "ix_user_NAME" becomes "IX_PERSON_NAME".
    const std::string oldPrefix = "IX_" + RemoveAll(fName, "SYS$") + "_";
    const std::string newPrefix = "IX_" + name + "_";
    for (TClassIndex* index : fIndices) {
      std::string indexName = index->GetName();
      const size_t at = FindText(indexName, oldPrefix);
      // An index whose name does not contain the old prefix was named independently of the class
      // and keeps its name.
      if (at == std::string::npos) continue;
      indexName.replace(at, oldPrefix.size(), newPrefix);
      index->SetName(std::move(indexName));
    }
  }
  fName = name;
  // A field without a source of its own reports the list's DataClass as its source, so this must
  // follow the name even while loading.
  fFields.SetDataClass(name);
}

std::vector<TDataClassDependence> TClassDefinition::Dependences() const {
  std::vector<TDataClassDependence> dependences;
  for (const TClassField* field : fFields) {
    // Skips static lookups too, which refer to no other class. For the fields that remain
    // GetLookUp creates a missing definition, so the result can be dereferenced.
    if (!field->IsLookup()) continue;
    const TClassFieldLookupDefinition& lookup = *field->GetLookUp();
    TDataClassDependence& dependence = dependences.emplace_back();
    dependence.Type = lookup.GetType() == TDataClassField::LookUpTypes::Master
                          ? TDataClassTypes::DependencyType::MasterDetailDependency
                          : TDataClassTypes::DependencyType::LookupDependency;
    dependence.SrcField = field->GetName();
    dependence.RefClass = lookup.GetDataClass();
    dependence.RefField = lookup.GetKeyField();
  }
  return dependences;
}

void TClassDefinition::LoadFromStream(TStream& stream) {
  // The setters count during the read; this counts once more at the end, also when the read fails
  // and leaves the definition partly filled.
  const TClassDefinitionChange changed;
  LoadFromStream(stream, kDefinitionReadOptions);
}
// Like its neighbours, only picks the options and calls the inherited two-argument overload. The
// using-declarations in the class keep those overloads visible; without them these calls would not
// compile.
void TClassDefinition::LoadFromFile(const std::string& fileName) { LoadFromFile(fileName, kDefinitionReadOptions); }
void TClassDefinition::SaveToStream(TStream& stream) { SaveToStream(stream, kDefinitionWriteOptions); }
void TClassDefinition::SaveToFile(const std::string& fileName) { SaveToFile(fileName, kDefinitionWriteOptions); }
void TClassDefinition::FromString(std::string_view text) { FromString(text, kDefinitionWriteOptions); }
std::string TClassDefinition::ToString() { return ToString(kDefinitionWriteOptions); }

const TClassInfo* TClassDefinition::GetClassInfo() const {
  using D = TClassDefinition;
  // The fields, indices, SQL texts and both right catalogues have no setter, so the objects the
  // definition holds cannot be replaced through this table. The modified flag is not published:
  // Assign copies it, but it does not travel as text.
  static const TClassInfo info(
      nullptr, {
                   Published<D>("category", &D::GetCategory, &D::SetCategory),
                   Published<D>("name", &D::GetName, &D::SetName),
                   Published<D>("jsName", &D::GetJavaScriptName, &D::SetJavaScriptName),
                   Published<D>("fields", &D::GetFields),
                   Published<D>("indices", &D::GetIndices),
                   Published<D>("sql", &D::GetSQL),
                   Published<D>("accessMonitoringPeriod", &D::GetAccessMonitoringPeriod,
                                &D::SetAccessMonitoringPeriod)
                       .Default(0),
                   Published<D>("rights", &D::GetRights),
                   Published<D>("rightsAdditional", &D::GetRightsAdditional),
                   Published<D>("editorApp", &D::GetEditorApp, &D::SetEditorApp),
                   Published<D>("searchApp", &D::GetSearchApp, &D::SetSearchApp),
                   Published<D>("logClass", &D::GetLogClass, &D::SetLogClass),
               });
  return &info;
}

// ---------------------------------------------------------------------------
// TClassMetadatas

const TClassInfo* TClassMetadata::GetClassInfo() const {
  using M = TClassMetadata;
  // The definition travels here as plain text, not as a TClassDefinition, so reading the list does
  // not check what it contains.
  static const TClassInfo info(nullptr, {
                                            Published<M>("id", &M::GetId, &M::SetId),
                                            Published<M>("definition", &M::GetDefinition, &M::SetDefinition),
                                            Published<M>("layout", &M::GetLayout, &M::SetLayout),
                                            Published<M>("script", &M::GetScript, &M::SetScript),
                                        });
  return &info;
}

TClassMetadata* TClassMetadatas::Add() {
  auto metadata = std::make_unique<TClassMetadata>();
  // The unique_ptr gives up the entry only after the list has taken it; if adding raises, the
  // entry is still freed.
  fList.Add(metadata.get());
  return metadata.release();
}

void TClassMetadatas::FromString(std::string_view text) {
  Clear();
  StringToObject(text, this, kJsonReadOptions);
}

std::string TClassMetadatas::ToString() { return ObjectToString(this, kJsonWriteOptions); }

// ---------------------------------------------------------------------------
// TDataClassPersistence

TDataClassPersistence::TDataClassPersistence() : fDefinition(std::make_unique<TClassDefinition>()) {}

TDataClassPersistence::~TDataClassPersistence() = default;

void TDataClassPersistence::FromString(std::string_view text) {
  // Keeps SetName of the definition from renaming indices during the read. The reference stays
  // valid because the record creates its definition once and never replaces it.
  TLoadingScope loading(*fDefinition);
  StringToObject(text, this, kPersistenceReadOptions);
}

std::string TDataClassPersistence::ToString() { return ObjectToString(this, kPersistenceWriteOptions); }

const TClassInfo* TDataClassPersistence::GetClassInfo() const {
  using P = TDataClassPersistence;
  // The record's name and category are separate from those of its definition; setting one leaves
  // the other alone. "isValid" alone defaults to 1, so a valid record writes no such key, while
  // one made in code, where the flag starts as false, writes it.
  static const TClassInfo info(
      nullptr, {
                   Published<P>("category", &P::GetCategory, &P::SetCategory),
                   Published<P>("name", &P::GetName, &P::SetName),
                   Published<P>("jsName", &P::GetJSName, &P::SetJSName),
                   Published<P>("base", &P::GetBase, &P::SetBase),
                   Published<P>("label", &P::GetLabel, &P::SetLabel),
                   Published<P>("description", &P::GetDescription, &P::SetDescription),
                   Published<P>("definition", &P::GetDefinition),
                   Published<P>("icon", &P::GetIcon, &P::SetIcon),
                   Published<P>("hasFiles", &P::HasFiles, &P::SetHasFiles).Default(0),
                   Published<P>("hasSecurity", &P::HasSecurity, &P::SetHasSecurity).Default(0),
                   Published<P>("hasRecordIntegrity", &P::HasRecordIntegrity, &P::SetHasRecordIntegrity).Default(0),
                   Published<P>("hasFileIntegrity", &P::HasFileIntegrity, &P::SetHasFileIntegrity).Default(0),
                   Published<P>("hasDetails", &P::HasDetails, &P::SetHasDetails).Default(0),
                   Published<P>("isMonitorUserAccess", &P::IsMonitorUserAccess, &P::SetIsMonitorUserAccess)
                       .Default(0),
                   Published<P>("isCustomClass", &P::IsCustomClass, &P::SetIsCustomClass).Default(0),
                   Published<P>("isMemoryClass", &P::IsMemoryClass, &P::SetIsMemoryClass).Default(0),
                   Published<P>("isCompressFiles", &P::IsCompressFiles, &P::SetIsCompressFiles).Default(0),
                   Published<P>("isEncryptFiles", &P::IsEncryptFiles, &P::SetIsEncryptFiles).Default(0),
                   Published<P>("isLogChanges", &P::IsLogChanges, &P::SetIsLogChanges).Default(0),
                   Published<P>("isForDeletition", &P::IsForDeletition, &P::SetIsForDeletition).Default(0),
                   Published<P>("isDontCheckSQL", &P::IsDontCheckSQL, &P::SetIsDontCheckSQL).Default(0),
                   Published<P>("isUseRecycleBin", &P::IsUseRecycleBin, &P::SetIsUseRecycleBin).Default(0),
                   Published<P>("isValid", &P::IsValid, &P::SetIsValid).Default(1),
               });
  return &info;
}

// ---------------------------------------------------------------------------
// TDataClassPersistences

TDataClassPersistence* TDataClassPersistences::Add() { return Append(std::make_unique<TDataClassPersistence>()); }

TDataClassPersistence* TDataClassPersistences::Append(std::unique_ptr<TDataClassPersistence> item) {
  // `item` must not be null: the lookup by name dereferences each entry.
  fList.Add(item.get());
  return item.release();
}

TDataClassPersistence* TDataClassPersistences::Get(std::string_view name) const {
  // Scans in list order and compares case-sensitively, unlike the field list's search by name.
  for (TDataClassPersistence* item : fList)
    if (item->GetName() == name) return item;
  return nullptr;
}

// Called for each record while a text is read. Outside FromString it does the same as Add and
// marks nothing.
TObject* TDataClassPersistences::_Add() {
  TDataClassPersistence* item = Add();
  if (fLoading) {
    // Noted before it is marked: should this raise, the definition has not been marked yet, and
    // marks and releases stay in balance.
    fLoading->push_back(item);
    item->GetDefinition()->SetIsLoading(true);
  }
  return item;
}

void TDataClassPersistences::FromString(std::string_view text) {
  std::vector<TDataClassPersistence*> loading;
  // Lets _Add report the new records. It points to a local vector, so it must be reset before this
  // method returns.
  fLoading = &loading;
  const auto finish = [this, &loading] {
    fLoading = nullptr;
    // Releases each noted definition once, matching the single mark set in _Add; otherwise later
    // name changes would no longer rename its indices.
    for (TDataClassPersistence* item : loading) item->GetDefinition()->SetIsLoading(false);
  };
  try {
    StringToObject(text, this, kPersistenceWriteOptions);
  } catch (...) {
    // Records read before the failure may still be in the list and must not stay marked as
    // loading; the error then goes on to the caller.
    finish();
    throw;
  }
  finish();
}

std::string TDataClassPersistences::ToString() { return ObjectToString(this, kPersistenceWriteOptions); }

}  // namespace kz
