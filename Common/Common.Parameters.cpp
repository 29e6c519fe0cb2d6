/*
 * Keeps parameters in an ordered list where the way of adding decides whether a name can repeat.
 * Add and the Append that takes a list reference go through FindOrAppend, which reuses the first
 * entry whose name matches ignoring case. _Add and the other two Append forms always create an
 * entry, so duplicates can arise there. Lookups return null for a missing entry, which PValue
 * turns into an exception.
 */
#include "Common.Parameters.h"

#include "Common.Text.h"

namespace kz {

// ---------------------------------------------------------------------------
// TParameter

bool TParameter::HasValue() { return VarHasValue(fValue); }

// The whole name must match: "pwd" is secret, "PWD2" is not.
bool IsSecretParameterName(std::string_view name) noexcept {
  return SameText(name, "PWD") || SameText(name, "PASSWORD") || SameText(name, "DSPWD") || SameText(name, "FSPWD");
}

void TParameter::Assign(const Ref<IParameter>& other) {
  if (!other) {
    fName.clear();
    fKind.clear();
    fValue.Clear();
    fSecret = false;
    return;
  }
  // Set directly and not through SetName: the mark comes from the source alone, so it can also go
  // from true to false here, which renaming never does.
  fName = other->GetName();
  fValue = other->GetValue();
  fKind = other->GetKind();
  fSecret = other->IsSecret();
}

std::string TParameter::ToString(TSerializationOptions options) { return ObjectToString(this, options); }

void TParameter::FromString(std::string_view text) { StringToObject(text, this, kParameterOptions); }

const TClassInfo* TParameter::GetClassInfo() const {
  // The secret mark has no key of its own; when an entry is read from text, SetName turns it on
  // for a secret name.
  static const TClassInfo info(nullptr, {
                                            Published<TParameter>("name", &TParameter::PublishedName, &TParameter::SetName),
                                            Published<TParameter>("value", &TParameter::fValue, &TParameter::fValue),
                                            Published<TParameter>("kind", &TParameter::fKind, &TParameter::fKind),
                                        });
  return &info;
}

// ---------------------------------------------------------------------------
// TParameters

TParameter* TParameters::Parameter(int32_t index) const {
  // Get, PValue and _Items pass their index on unchecked and rely on null for one outside
  // 0..Count()-1.
  if (index < 0 || index >= fList.GetCount()) return nullptr;
  return fList.PList()[index];
}

TParameter* TParameters::Parameter(std::string_view name) const {
  for (TParameter* entry : fList)
    if (SameText(entry->Name(), name)) return entry;
  return nullptr;
}

TParameter* TParameters::FindOrAppend(std::string_view name, bool& created) {
  created = false;
  if (TParameter* entry = Parameter(name)) return entry;
  created = true;
  TParameter* entry = Create<TParameter>(this);
  entry->SetName(std::string(name));
  fList.Add(entry);
  return entry;
}

void TParameters::Add(std::string_view name, const Variant& value, bool asBlob) {
  bool created;
  TParameter* entry = FindOrAppend(name, created);
  entry->SetValue(asBlob ? TVarUtils::VariantBlobToArray(value) : value);
}

void TParameters::Add(std::string_view name, const Variant& value, const std::string& kind) {
  bool created;
  TParameter* entry = FindOrAppend(name, created);
  if (created) entry->SetKind(kind);
  entry->SetValue(value);
}

void TParameters::Add(std::string_view name, TStream& stream) {
  bool created;
  FindOrAppend(name, created)->SetValue(TVarUtils::StreamToVariant(&stream));
}

// Later duplicates overwrite earlier ones: appending a=1, A=2 to an empty list leaves the single
// entry a=2, at the place of the first.
void TParameters::Append(const Ref<IParameters>& other) {
  if (!other) return;
  const int32_t count = other->Count();
  for (int32_t i = 0; i < count; ++i) {
    Ref<IParameter> entry = other->Get(i);
    Add(entry->GetName(), entry->GetValue(), false);
    // Add carries no mark, so it is passed on here. The lookup cannot fail, as it finds the entry
    // Add has just written; a mark already set there stays.
    if (entry->IsSecret()) Parameter(entry->GetName())->SetSecret(true);
  }
}

void TParameters::Append(TParameter& entry) {
  TParameter* added = static_cast<TParameter*>(_Add());
  added->Assign(Ref<IParameter>(&entry));
}

// Unlike the form taking a reference, this keeps duplicates, kinds and marks. Appending a list of
// three entries to itself gives six.
void TParameters::Append(TParameters& other) {
  // A copy of the entries first: `other` may be this list.
  const std::vector<TParameter*> entries = other.fList.ToArray();
  for (TParameter* entry : entries) Append(*entry);
}

void TParameters::Delete(std::string_view name) {
  // Runs backwards because a removal shifts the entries behind it; those still to be visited keep
  // their index.
  for (int32_t i = fList.GetCount() - 1; i >= 0; --i)
    if (SameText(fList.PList()[i]->Name(), name)) fList.Delete(i);
}

void TParameters::FromString(std::string_view text) {
  Clear();
  StringToObject(text, this, TParameter::kParameterOptions);
}

std::string TParameters::ToString(TSerializationOptions options) { return ObjectToString(this, options); }

void TParameters::Assign(const Ref<IParameters>& other) {
  // Keep the other list alive and apart when it is this one.
  if (other && SameObject(other, this)) return;
  Clear();
  // Append merges equal names and drops kinds, so the result can be shorter than the source.
  Append(other);
}

void TParameters::Sort() {
  // With duplicate names, sorting may change which entry is first and so which one a lookup by
  // name takes.
  fList.Sort([](TParameter* const& a, TParameter* const& b) { return CompareText(a->Name(), b->Name()); });
}

Variant* TParameters::PValue(int32_t index) {
  TParameter* entry = Parameter(index);
  if (!entry) throw Exception("Parameter at position " + std::to_string(index) + " is missing");
  return entry->GetPValue();
}

Variant* TParameters::PValue(std::string_view name) {
  TParameter* entry = Parameter(name);
  if (!entry) throw Exception("Mandatory parameter " + std::string(name) + " is missing");
  return entry->GetPValue();
}

// The default stands in for a missing entry only; an entry that holds null returns null.
Variant TParameters::Value(std::string_view name, const Variant& defaultValue) {
  TParameter* entry = Parameter(name);
  return entry ? entry->GetValue() : defaultValue;
}

void TParameters::SubParams(int32_t first, int32_t last, IParameters* target) {
  // A range past the end is refused, not shortened: with five entries, 1 and 3 copy the entries at
  // 1 and 2, while 0 and 6 copy nothing.
  if (last <= 0 || last > Count() || first < 0 || first >= Count() || !target) return;
  for (int32_t i = first; i < last; ++i) {
    TParameter* entry = Parameter(i);
    target->Add(entry->Name(), entry->GetValue(), false);
  }
}

TObject* TParameters::_Add() {
  TParameter* entry = Create<TParameter>(this);
  fList.Add(entry);
  return entry;
}

void ParametersToArray(IParameters& params, std::vector<TParameterRec>& array) {
  const int32_t count = params.Count();
  array.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    Ref<IParameter> entry = params.Get(i);
    array[static_cast<size_t>(i)] = TParameterRec{entry->GetName(), entry->GetValue()};
  }
}

// Add merges equal names, so an array with a=1 and a=2 becomes one entry a=2, and a list with
// duplicates does not survive the trip through an array unchanged.
Ref<IParameters> ParametersFromArray(const std::vector<TParameterRec>& array) {
  Ref<TParameters> params = New<TParameters>();
  for (const TParameterRec& element : array) params->Add(element.Name, element.Value, false);
  return params;
}

}  // namespace kz
