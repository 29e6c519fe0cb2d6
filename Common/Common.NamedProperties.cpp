/*
 * Holds named values in the order they were added and finds them by a linear scan for the first
 * exact name. Every new entry comes from _Add, which appends a blank one to be filled afterwards.
 * Copying goes entry by entry through TNamedProperty::Assign, so a copied list shares no entries
 * with its source.
 */
#include "Common.NamedProperties.h"

namespace kz {

// ---------------------------------------------------------------------------
// TNamedProperty

void TNamedProperty::Assign(const Ref<INamedProperty>& source) {
  if (!source) {
    fName.clear();
    fLabel.clear();
    fValue.Clear();
    fFlags = 0;
    return;
  }
  fName = source->GetName();
  fLabel = source->GetLabel();
  fValue = source->GetValue();
  fFlags = source->GetFlags();
}

const TClassInfo* TNamedProperty::GetClassInfo() const {
  static const TClassInfo info(
      nullptr, {
                   Published<TNamedProperty>("name", &TNamedProperty::GetName, &TNamedProperty::SetName),
                   Published<TNamedProperty>("label", &TNamedProperty::GetLabel, &TNamedProperty::SetLabel),
                   Published<TNamedProperty>("value", &TNamedProperty::GetValue, &TNamedProperty::SetValue),
                   Published<TNamedProperty>("flags", &TNamedProperty::GetFlags, &TNamedProperty::SetFlags)
                       .Default(0),
               });
  return &info;
}

// ---------------------------------------------------------------------------
// TNamedProperties

TNamedProperty* TNamedProperties::Find(std::string_view name) const {
  for (TNamedProperty* entry : fList)
    if (entry->Name() == name) return entry;
  return nullptr;
}

void TNamedProperties::Assign(const Ref<INamedProperties>& source) {
  // Without this test Clear would empty the source before it is copied.
  if (source && SameObject(source, this)) return;
  Clear();
  if (!source) return;
  const int32_t count = source->Count();
  for (int32_t i = 0; i < count; ++i) static_cast<TNamedProperty*>(_Add())->Assign(source->Get(i));
}

Ref<INamedProperty> TNamedProperties::Add(std::string_view name, const Variant& value, std::string_view label) {
  TNamedProperty* entry = static_cast<TNamedProperty*>(_Add());
  entry->SetName(std::string(name));
  entry->SetValue(value);
  entry->SetLabel(std::string(label));
  return Ref<INamedProperty>(entry);
}

// The name only selects the entry, and Assign then overwrites it. After Set("a", p) with p named
// "b" the entry is called "b", so a later Set("a", p) appends another one. An empty property
// leaves an entry without a name.
void TNamedProperties::Set(std::string_view name, const Ref<INamedProperty>& property) {
  Ref<INamedProperty> entry(Find(name));
  if (!entry) entry = Add(name, property ? property->GetValue() : Variant(), {});
  entry->Assign(property);
}

void TNamedProperties::FromString(std::string_view text) {
  // The old entries go before the text is parsed, so a read that fails does not bring them back.
  Clear();
  StringToObject(text, this, kJsonReadOptions);
}

std::string TNamedProperties::ToString() { return ObjectToString(this, kJsonWriteOptions); }

TObject* TNamedProperties::_Add() {
  TNamedProperty* entry = Create<TNamedProperty>();
  fList.Add(entry);
  return entry;
}

}  // namespace kz
