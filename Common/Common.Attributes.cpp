/*
 * Carries each change from an attribute up to its list and out to the subscribers of both.
 * SetValue stores first, then marks the parent list, whose subscribers hear of it, and last tells
 * the attribute's own subscribers. The list leaves storage to an inner counted list, whose
 * OnNotify callback cuts parent links and reports additions and removals through DoChange. The
 * uncounted parent pointer ties the two classes together, so code that adds, removes or replaces
 * entries must keep it in step. JSON text is read and written through the published properties and
 * _Add.
 */
#include "Common.Attributes.h"

#include <algorithm>

#include "Common.Text.h"
#include "Common.Utils.h"

namespace kz {

namespace {

using DataType = TDataClassField::DataType;

// The attribute object behind an interface; null for an empty reference.
// Lists hold TAttribute objects only, so any other implementation is a
// programming fault.
TAttribute* AttributeObject(const Ref<IAttribute>& attribute) {
  if (!attribute) return nullptr;
  auto* object = dynamic_cast<TAttribute*>(attribute->_obj());
  if (!object) throw Exception("An attribute list holds TAttribute objects only");
  return object;
}

// Restores a flag when the scope ends, also by an exception.
class TFlagReset {
 public:
  explicit TFlagReset(bool& flag) noexcept : fFlag(flag) {}
  TFlagReset(const TFlagReset&) = delete;
  TFlagReset& operator=(const TFlagReset&) = delete;
  // Writes false rather than a saved earlier value, so it suits flags that are false outside the
  // guarded scope.
  ~TFlagReset() { fFlag = false; }

 private:
  bool& fFlag;
};

}  // namespace

DataType TypeFromVariant(const Variant& value) noexcept {
  switch (value.VarType()) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
      return DataType::dtInteger;
    // An unsigned 32-bit value such as 4294967295 does not fit a signed 32-bit integer, so it is
    // grouped with the 64-bit types.
    case varUInt32:
    case varInt64:
    case varUInt64:
      return DataType::dtLargeint;
    case varSingle:
      return DataType::dtFloat;
    case varDouble:
      return DataType::dtDouble;
    case varCurrency:
      return DataType::dtCurrency;
    case varDate:
      return DataType::dtDateTime;
    case varBoolean:
      return DataType::dtBoolean;
    case varOleStr:
    case varString:
    case varUString:
      return DataType::dtVarString;
    case varDispatch:
    case varUnknown:
    case varObject:
      return DataType::dtObject;
    default:
      return value.VarType() >= 512 && value.VarType() <= 518 ? DataType::dtObject : DataType::dtSpec;
  }
}

// ---------------------------------------------------------------------------
// TAttribute

TAttribute::TAttribute(std::string name, const Variant& value, DataType type)
    : fType(type == DataType::dtSpec ? TypeFromVariant(value) : type), fName(std::move(name)), fValue(value) {}

void TAttribute::Notify(int32_t code) {
  if (fOnChange.IsEmpty()) return;
  // Also keeps this attribute alive should a subscriber drop the last other
  // reference.
  const Ref<IAttribute> self(this);
  fOnChange.Notify(self, code, Ref<IAttribute>());
}

void TAttribute::SetType(DataType type) {
  if (type == fType) return;
  fType = type;
  Notify(kAttributeTypeChanged);
}

void TAttribute::SetName(std::string name) {
  if (SameText(name, fName)) return;
  fName = std::move(name);
  Notify(kAttributeNameChanged);
}

void TAttribute::SetLabel(std::string label) {
  if (label == fLabel) return;
  fLabel = std::move(label);
  Notify(kAttributeLabelChanged);
}

void TAttribute::SetValue(const Variant& value) {
  if (TVarUtils::IsSame(value, fValue)) return;
  fValue = value;
  // Derived once only: a dtSpec attribute given the integer 5 becomes dtInteger, and stays
  // dtInteger when a text is stored later.
  if (fType == DataType::dtSpec) fType = TypeFromVariant(fValue);
  if (fParent) fParent->IsModified(true);
  Notify(kAttributeValueChanged);
}

Ref<IAttributes> TAttribute::GetParent() const { return Ref<IAttributes>(fParent); }

// Writes the fields directly instead of calling the setters, so the owning list is not marked as
// modified either. The type is copied, not derived again from the value.
void TAttribute::Assign(const Ref<IAttribute>& source) {
  if (!source) {
    fType = DataType::dtSpec;
    fName.clear();
    fLabel.clear();
    fValue.Clear();
    fOldValue.Clear();
    return;
  }
  fType = source->GetType();
  fName = source->GetName();
  fLabel = source->GetLabel();
  fValue = source->GetValue();
  fOldValue = source->GetOldValue();
}

const TClassInfo* TAttribute::GetClassInfo() const {
  static const TClassInfo info(
      nullptr, {
                   Published<TAttribute>("name", &TAttribute::GetName, &TAttribute::SetName),
                   Published<TAttribute>("value", &TAttribute::GetValue, &TAttribute::SetValue),
                   Published<TAttribute>("oldValue", &TAttribute::GetOldValue, &TAttribute::SetOldValue),
               });
  return &info;
}

// ---------------------------------------------------------------------------
// TAttributes

TAttributes::TAttributes() {
  // Each report of the inner list becomes one DoChange, so Add, RemoveAt and Detach make no such
  // call themselves. The callback captures this, which is why the destructor removes it first.
  fList.OnNotify = [this](TObject*, TAttribute* const& attribute, TCollectionNotification action) {
    if (action != TCollectionNotification::cnAdded) Unlink(attribute);
    DoChange();
  };
}

TAttributes::~TAttributes() {
  // The attributes may outlive the list: cut their links, and let the inner
  // list release them without reporting to a list that is going.
  fList.OnNotify = nullptr;
  // An attribute added to another list afterwards points there, and that link must stay.
  for (TAttribute* attribute : fList)
    if (attribute->fParent == this) attribute->fParent = nullptr;
}

void TAttributes::Unlink(TAttribute* attribute) const {
  // An attribute may be in the list twice. Removing one entry leaves IndexOf at 0 or above for the
  // other, so the link is kept until the last entry is gone.
  if (attribute->fParent == this && fList.IndexOf(attribute) < 0) attribute->fParent = nullptr;
}

// The pointer returned is not counted; callers that go on to run subscribers wrap it in a Ref
// first.
TAttribute* TAttributes::Find(std::string_view name) const {
  for (TAttribute* attribute : fList)
    if (SameText(attribute->Name(), name)) return attribute;
  return nullptr;
}

int32_t TAttributes::IndexOf(std::string_view name) {
  const int32_t count = fList.GetCount();
  for (int32_t i = 0; i < count; ++i)
    if (SameText(fList.PList()[i]->Name(), name)) return i;
  return -1;
}

Ref<IAttribute> TAttributes::Add(const Ref<IAttribute>& attribute) {
  // Tested before the attribute, so a read-only list raises for an empty reference too.
  if (fReadOnly) throw Exception("Cannot add attribute, Attributes list is in ReadOnly state");
  TAttribute* object = AttributeObject(attribute);
  if (!object) return nullptr;
  fList.Add(object);
  // Set after the append, so list subscribers told of the addition still see the previous parent,
  // while those receiving kAttributeAdded see this list.
  object->fParent = this;
  object->Notify(kAttributeAdded);
  return attribute;
}

// The value enters through the constructor, not SetValue, so adding does not set the modified
// mark.
Ref<IAttribute> TAttributes::Add(std::string_view name, const Variant& value) {
  return Add(Ref<IAttribute>(New<TAttribute>(std::string(name), value)));
}

// On a read-only list a known name is still updated; an unknown one raises through Add.
Ref<IAttribute> TAttributes::AddOrUpdate(std::string_view name, const Variant& value, const Variant& oldValue) {
  Ref<IAttribute> attribute(Find(name));
  if (attribute)
    attribute->SetValue(value);
  else
    attribute = Add(name, value);
  // Stored last, so subscribers told of the new value still read the earlier old value.
  attribute->SetOldValue(oldValue);
  return attribute;
}

void TAttributes::RemoveAt(int32_t index) {
  // Keeps the attribute alive past Delete, which gives up the list's reference, so that it can
  // still be notified.
  const Ref<TAttribute> removed(fList.Get(index));
  fList.Delete(index);
  removed->Notify(kAttributeRemoved);
}

void TAttributes::Delete(std::string_view name) {
  const int32_t index = IndexOf(name);
  if (index >= 0) RemoveAt(index);
}

// Going downwards keeps a removal from shifting entries not yet visited. If i is 4 and a
// subscriber cuts the list to 2 entries, the next index is min(3, 1) = 1.
void TAttributes::Delete(const Ref<IAttribute>& attribute) {
  if (!attribute) return;
  // Subscribers run between removals and may change the list meanwhile.
  for (int32_t i = fList.GetCount() - 1; i >= 0; i = std::min(i - 1, fList.GetCount() - 1))
    if (SameObject(fList.PList()[i], attribute)) RemoveAt(i);
}

void TAttributes::Delete(int32_t index) { RemoveAt(index); }

Ref<IAttribute> TAttributes::Detach(const Ref<IAttribute>& attribute) {
  const int32_t index = IndexOf(attribute);
  if (index < 0) return nullptr;
  TAttribute* detached = fList.PList()[index];
  fList.Detach(detached);
  // Takes over the count the list held; adding another would leave the attribute with one
  // reference nobody releases.
  return Ref<IAttribute>::Attach(detached);
}

void TAttributes::Swap(const Ref<IAttribute>& attribute1, const Ref<IAttribute>& attribute2) {
  fList.Exchange(IndexOf(attribute1), IndexOf(attribute2));
}

void TAttributes::Clear() {
  // Cutting the links first spares the inner list's reports a search per
  // attribute.
  for (TAttribute* attribute : fList)
    if (attribute->fParent == this) attribute->fParent = nullptr;
  fList.Clear();
}

void TAttributes::Empty() {
  // Counted copies let subscribers change the list during the loop; an attribute removed meanwhile
  // is still emptied.
  const std::vector<Ref<TAttribute>> attributes(fList.begin(), fList.end());
  for (const Ref<TAttribute>& attribute : attributes) attribute->SetValue(Variant());
}

void TAttributes::IsModified(bool value) {
  fIsModified = value;
  // Notifies even when the mark was already set, which is how every later SetValue of a member
  // reaches the list's subscribers.
  if (value) DoChange();
}

void TAttributes::DoChange() {
  if (fOnChange.IsEmpty()) return;
  // Keeps the list alive if a subscriber drops the last other reference to it.
  const Ref<IAttributes> self(this);
  fOnChange.Notify(self);
}

// Values arrive through SetValue on attributes already linked here, so reading one that is not
// unassigned leaves the list marked as modified.
void TAttributes::FromString(std::string_view text) {
  Clear();
  StringToObject(text, this, kJsonReadOptions);
}

std::string TAttributes::ToString() { return ObjectToString(this, kJsonWriteOptions); }

void TAttributes::Set(int32_t index, const Variant& value) {
  // Holds the attribute while SetValue runs subscribers, which may remove it from the list.
  const Ref<TAttribute> attribute(fList.Get(index));
  attribute->SetValue(value);
}

void TAttributes::Set(std::string_view name, const Variant& value) {
  if (const Ref<TAttribute> attribute{Find(name)})
    attribute->SetValue(value);
  else
    Add(name, value);
}

// An unassigned result does not tell a missing name from an attribute without a value; Get by name
// does.
Variant TAttributes::Value(std::string_view name) {
  TAttribute* attribute = Find(name);
  return attribute ? attribute->GetValue() : Variant();
}

void TAttributes::Set(int32_t index, const Ref<IAttribute>& attribute) {
  // Only the upper bound is tested here; a negative index goes on to fList.Get, which raises.
  if (index >= fList.GetCount()) return;
  TAttribute* replacement = AttributeObject(attribute);
  if (!replacement) return;
  // Unlink reads the old attribute after SetObject has let go of it, so a reference is held until
  // then. Unlink has to come second because it searches the list for remaining entries.
  const Ref<TAttribute> replaced(fList.Get(index));
  fList.SetObject(index, replacement);
  Unlink(replaced.get());
  DoChange();  // the removal
  DoChange();  // the addition
}

void TAttributes::Assign(const Ref<IAttributes>& source) {
  // Without this test, assigning a list to itself would clear the source before copying.
  if (source && SameObject(source, this)) return;
  Clear();
  if (!source) return;
  const int32_t count = source->Count();
  for (int32_t i = 0; i < count; ++i) {
    const Ref<IAttribute> original = source->Get(i);
    auto* typed = dynamic_cast<TAttribute*>(ObjectOf(original));
    // CreateEmpty keeps the class of the source attribute; another implementation of IAttribute is
    // copied into a plain TAttribute through its interface.
    const Ref<TAttribute> copy = typed ? typed->CreateEmpty() : New<TAttribute>();
    // Added while still blank, so list subscribers hear of the addition before name and value are
    // filled in.
    Add(Ref<IAttribute>(copy));
    copy->Assign(original);
  }
  IsModified(source->IsModified());
  // Must follow the loop, since Add raises once the list is read-only.
  SetReadOnly(source->GetReadOnly());
}

TObject* TAttributes::_Add() {
  const Ref<TAttribute> attribute = New<TAttribute>();
  Add(Ref<IAttribute>(attribute));
  // The raw pointer stays valid after the local reference ends because the list holds its own.
  return attribute.get();
}

// ---------------------------------------------------------------------------
// TLogAttributes

std::string TLogAttributes::ToString(bool simple) {
  // _IsSimpleList returns this flag, so it must be set before serialization starts; the guard
  // clears it even when that raises.
  fIsSimpleList = simple;
  const TFlagReset reset(fIsSimpleList);
  return ObjectToString(this, kJsonWriteOptions);
}

void TLogAttributes::FromString(std::string_view text, bool simple) {
  fIsSimpleList = simple;
  const TFlagReset reset(fIsSimpleList);
  // Clears the attributes but not the log fields, so identifiers and label keep their earlier
  // values unless the text sets them.
  TAttributes::FromString(text);
}

const TClassInfo* TLogAttributes::GetClassInfo() const {
  static const TClassInfo info(
      nullptr,
      {
          Published<TLogAttributes>("masterLogID", &TLogAttributes::GetMasterLogID, &TLogAttributes::SetMasterLogID),
          Published<TLogAttributes>("logID", &TLogAttributes::GetLogID, &TLogAttributes::SetLogID),
          Published<TLogAttributes>("logLabel", &TLogAttributes::GetLogLabel, &TLogAttributes::SetLogLabel),
      });
  return &info;
}

}  // namespace kz
