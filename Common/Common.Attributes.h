// Typed, named values with change notification, and the change-log entries
// built from them.
//
// An attribute carries a name, a label, a data type, a current and an old
// value, and tells its subscribers about each change. An attribute list
// holds attributes in order (the objects themselves, counted), can refuse
// additions (read-only), keeps a modified mark and tells its own subscribers
// when a member's value changes or a member is added or removed. A member
// knows the list it was last added to; the link is cleared when the
// attribute leaves that list or the list goes, so an attribute that outlives
// its list never reaches it.
//
// Not thread-safe: a list belongs to the request or entry that builds it.
// Notifications run synchronously inside the operation that caused them, in
// no guaranteed order among subscribers; a subscriber may change the list or
// its subscriptions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.Containers.h"
#include "Common.ScriptObject.h"
#include "Common.Serialization.h"
#include "Common.Types.h"
#include "Common.Variant.h"

namespace kz {

class IAttribute;
class IAttributes;
class TAttributes;

// Codes sent to the subscribers of the attribute concerned.
inline constexpr int32_t kAttributeNameChanged = 1;
inline constexpr int32_t kAttributeLabelChanged = 2;
inline constexpr int32_t kAttributeTypeChanged = 3;
inline constexpr int32_t kAttributeValueChanged = 4;
inline constexpr int32_t kAttributeAdded = 5;
inline constexpr int32_t kAttributeRemoved = 6;

// Called with the attribute, a change code and a related attribute (always
// empty for the changes of this unit).
using TAttributeChange =
    std::function<void(const Ref<IAttribute>& attribute, int32_t code, const Ref<IAttribute>& related)>;
// Called with the list that changed.
using TAttributesChange = std::function<void(const Ref<IAttributes>& attributes)>;

// The data type a value implies: integers up to 32 bits (signed) and 8/16
// bits (unsigned) dtInteger, unsigned 32-bit and all 64-bit integers
// dtLargeint, single dtFloat, double dtDouble, currency dtCurrency, date
// dtDateTime, Boolean dtBoolean, texts dtVarString, interfaces and objects
// dtObject; anything else (empty, null, arrays ...) dtSpec.
TDataClassField::DataType TypeFromVariant(const Variant& value) noexcept;

namespace detail {

// Subscriptions under keys chosen by the subscribers. Notifying walks a copy,
// so a handler may subscribe or unsubscribe while it runs.
template <class F>
class TChangeSubscribers {
 public:
  // An empty handler removes the subscription under `key`, if any; a key
  // already subscribed raises "Duplicates not allowed".
  void Subscribe(const void* key, F handler) {
    auto it = Locate(key);
    if (!handler) {
      if (it != fEntries.end()) fEntries.erase(it);
      return;
    }
    if (it != fEntries.end()) throw Exception("Duplicates not allowed");
    fEntries.emplace_back(key, std::move(handler));
  }
  bool IsEmpty() const noexcept { return fEntries.empty(); }
  template <class... Args>
  void Notify(const Args&... args) const {
    if (fEntries.empty()) return;
    const std::vector<std::pair<const void*, F>> entries = fEntries;
    for (const auto& entry : entries) entry.second(args...);
  }

 private:
  auto Locate(const void* key) {
    auto it = fEntries.begin();
    while (it != fEntries.end() && it->first != key) ++it;
    return it;
  }

  std::vector<std::pair<const void*, F>> fEntries;
};

}  // namespace detail

class IAttribute : public virtual IBaseInterface {
 public:
  using DataType = TDataClassField::DataType;

  virtual DataType GetType() const = 0;
  // Notifies code 3 when the type changes.
  virtual void SetType(DataType type) = 0;
  virtual std::string GetName() const = 0;
  // Notifies code 1; a name equal to the old one ignoring ASCII case
  // changes nothing.
  virtual void SetName(std::string name) = 0;
  virtual std::string GetLabel() const = 0;
  // Notifies code 2 when the label changes (compared exactly).
  virtual void SetLabel(std::string label) = 0;
  virtual Variant GetValue() const = 0;
  // A value that is the same as the current one (TVarUtils::IsSame) changes
  // nothing. Otherwise stores it, derives the type from it while the type
  // is dtSpec, marks the list the attribute belongs to (which notifies the
  // list's subscribers) and notifies code 4.
  virtual void SetValue(const Variant& value) = 0;
  virtual Variant GetOldValue() const = 0;
  // Stores without notification or mark.
  virtual void SetOldValue(const Variant& value) = 0;
  // The list the attribute belongs to, or empty.
  virtual Ref<IAttributes> GetParent() const = 0;
  // Copies type, name, label, value and old value without notification;
  // with no source resets them. Subscribers and list are never copied.
  virtual void Assign(const Ref<IAttribute>& source) = 0;
  // Subscribes `handler` under `key`, or with an empty handler removes the
  // subscription under `key`. A key already subscribed raises "Duplicates
  // not allowed" and keeps the existing subscription.
  virtual void OnChange(const void* key, TAttributeChange handler) = 0;
};

class IAttributes : public virtual IBaseInterface {
 public:
  virtual bool GetReadOnly() const = 0;
  // Read-only refuses additions only; no notification.
  virtual void SetReadOnly(bool value) = 0;
  // The attribute the list belongs to: always empty.
  virtual Ref<IAttribute> GetParent() const = 0;
  // Appends the attribute object itself, notifies the list's subscribers,
  // makes this list its parent and notifies code 5. A read-only list raises
  // "Cannot add attribute, Attributes list is in ReadOnly state".
  virtual Ref<IAttribute> Add(const Ref<IAttribute>& attribute) = 0;
  // A new attribute whose type follows from the value, added as above.
  virtual Ref<IAttribute> Add(std::string_view name, const Variant& value) = 0;
  // SetValue on the attribute of the name (ignoring ASCII case), or adds a
  // new one; then sets its old value.
  virtual Ref<IAttribute> AddOrUpdate(std::string_view name, const Variant& value, const Variant& oldValue) = 0;
  // Each removal notifies the list's subscribers, then the attribute's with
  // code 6. By name: the first match ignoring ASCII case; by reference:
  // every occurrence, from the end; by index: raises
  // EArgumentOutOfRangeException outside the list.
  virtual void Delete(std::string_view name) = 0;
  virtual void Delete(const Ref<IAttribute>& attribute) = 0;
  virtual void Delete(int32_t index) = 0;
  // Removes the first occurrence without attribute notifications (the list's
  // subscribers hear of it) and hands the list's reference to the caller;
  // empty when the attribute is not in the list.
  virtual Ref<IAttribute> Detach(const Ref<IAttribute>& attribute) = 0;
  // Both raise EArgumentOutOfRangeException for a position or attribute not
  // in the list.
  virtual void Swap(int32_t index1, int32_t index2) = 0;
  virtual void Swap(const Ref<IAttribute>& attribute1, const Ref<IAttribute>& attribute2) = 0;
  virtual int32_t Count() = 0;
  // Notifies the list's subscribers once per attribute, the attributes'
  // subscribers not at all.
  virtual void Clear() = 0;
  // SetValue(unassigned) on every attribute, in list order.
  virtual void Empty() = 0;
  virtual bool IsModified() = 0;
  // Setting the mark notifies the list's subscribers; clearing it does not.
  virtual void IsModified(bool value) = 0;
  // Clears, then reads JSON text; every value read goes through SetValue.
  virtual void FromString(std::string_view text) = 0;
  virtual std::string ToString() = 0;
  // SetValue on the attribute at `index` (raising outside the list) or of
  // the name; for an unknown name Add(name, value).
  virtual void Set(int32_t index, const Variant& value) = 0;
  virtual void Set(std::string_view name, const Variant& value) = 0;
  // Raises EArgumentOutOfRangeException outside the list.
  virtual Ref<IAttribute> Get(int32_t index) = 0;
  // The first attribute of the name ignoring ASCII case, or empty.
  virtual Ref<IAttribute> Get(std::string_view name) = 0;
  // The value of the attribute of the name, or unassigned.
  virtual Variant Value(std::string_view name) = 0;
  virtual int32_t IndexOf(const Ref<IAttribute>& attribute) = 0;
  virtual int32_t IndexOf(std::string_view name) = 0;
};

class TAttribute : public Tv8Object, public IAttribute {
 public:
  TAttribute() = default;
  // With dtSpec the type follows from the value.
  TAttribute(std::string name, const Variant& value, DataType type = DataType::dtSpec);

  DataType GetType() const override { return fType; }
  void SetType(DataType type) override;
  std::string GetName() const override { return fName; }
  void SetName(std::string name) override;
  std::string GetLabel() const override { return fLabel; }
  void SetLabel(std::string label) override;
  Variant GetValue() const override { return fValue; }
  void SetValue(const Variant& value) override;
  Variant GetOldValue() const override { return fOldValue; }
  void SetOldValue(const Variant& value) override { fOldValue = value; }
  Ref<IAttributes> GetParent() const override;
  void Assign(const Ref<IAttribute>& source) override;
  void OnChange(const void* key, TAttributeChange handler) override { fOnChange.Subscribe(key, std::move(handler)); }

  // A new, empty attribute of the same class; lists copy through it.
  virtual Ref<TAttribute> CreateEmpty() const { return New<TAttribute>(); }

  const std::string& Name() const noexcept { return fName; }
  const TClassInfo* GetClassInfo() const override;

 private:
  friend class TAttributes;
  void Notify(int32_t code);

  DataType fType = DataType::dtSpec;
  std::string fName;
  std::string fLabel;
  Variant fValue;
  Variant fOldValue;
  detail::TChangeSubscribers<TAttributeChange> fOnChange;
  // Not counted. Set by TAttributes::Add; the list clears it when the
  // attribute leaves it or the list is destroyed.
  TAttributes* fParent = nullptr;
};

class TAttributes : public Tv8Object, public IListSerialization, public virtual IAttributes {
 public:
  TAttributes();
  ~TAttributes() override;

  bool GetReadOnly() const override { return fReadOnly; }
  void SetReadOnly(bool value) override { fReadOnly = value; }
  Ref<IAttribute> GetParent() const override { return nullptr; }
  Ref<IAttribute> Add(const Ref<IAttribute>& attribute) override;
  Ref<IAttribute> Add(std::string_view name, const Variant& value) override;
  Ref<IAttribute> AddOrUpdate(std::string_view name, const Variant& value, const Variant& oldValue) override;
  void Delete(std::string_view name) override;
  void Delete(const Ref<IAttribute>& attribute) override;
  void Delete(int32_t index) override;
  Ref<IAttribute> Detach(const Ref<IAttribute>& attribute) override;
  void Swap(int32_t index1, int32_t index2) override { fList.Exchange(index1, index2); }
  void Swap(const Ref<IAttribute>& attribute1, const Ref<IAttribute>& attribute2) override;
  int32_t Count() override { return fList.GetCount(); }
  void Clear() override;
  void Empty() override;
  bool IsModified() override { return fIsModified; }
  void IsModified(bool value) override;
  void FromString(std::string_view text) override;
  std::string ToString() override;
  void Set(int32_t index, const Variant& value) override;
  void Set(std::string_view name, const Variant& value) override;
  Ref<IAttribute> Get(int32_t index) override { return Ref<IAttribute>(fList.Get(index)); }
  Ref<IAttribute> Get(std::string_view name) override { return Ref<IAttribute>(Find(name)); }
  Variant Value(std::string_view name) override;
  int32_t IndexOf(const Ref<IAttribute>& attribute) override { return attribute ? fList.IndexOf(attribute) : -1; }
  int32_t IndexOf(std::string_view name) override;

  // Clears, then for each source attribute adds a new one of its class and
  // assigns the source to it; then takes over the source's modified mark and
  // read-only state. A read-only list raises after it was emptied.
  virtual void Assign(const Ref<IAttributes>& source);

  // Raises EArgumentOutOfRangeException outside the list.
  Variant Value(int32_t index) { return fList.Get(index)->GetValue(); }
  // Puts `attribute` in place of the one at `index`: no attribute
  // notification, the new attribute's parent is left as it was, the list's
  // subscribers hear of a removal and an addition. An index at or past Count
  // changes nothing.
  void Set(int32_t index, const Ref<IAttribute>& attribute);
  // List subscribers, with the rules of IAttribute::OnChange.
  void OnChange(const void* key, TAttributesChange handler) { fOnChange.Subscribe(key, std::move(handler)); }
  // Notifies the list's subscribers.
  void DoChange();

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  bool _IsSimpleList() override { return true; }

 private:
  TAttribute* Find(std::string_view name) const;
  // Releases an attribute's link to this list once it holds it no more.
  void Unlink(TAttribute* attribute) const;
  // Removes the entry at `index`, then tells the attribute.
  void RemoveAt(int32_t index);

  TInterfacedObjectList<TAttribute> fList;
  bool fIsModified = false;
  bool fReadOnly = false;
  detail::TChangeSubscribers<TAttributesChange> fOnChange;
};

class ILogAttributes : public virtual IAttributes {
 public:
  using IAttributes::FromString;
  using IAttributes::ToString;

  virtual std::string GetLogID() const = 0;
  virtual std::string GetLogLabel() const = 0;
  virtual std::string GetMasterLogID() const = 0;
  virtual void SetLogID(std::string logID) = 0;
  virtual void SetLogLabel(std::string logLabel) = 0;
  virtual void SetMasterLogID(std::string masterLogID) = 0;
  // With `simple` the entry travels as a bare list of its attributes,
  // without the log keys.
  virtual std::string ToString(bool simple) = 0;
  virtual void FromString(std::string_view text, bool simple) = 0;
};

// A change-log entry: an attribute list with a log identifier, a master log
// identifier and a label. Written as an object with the keys "masterLogID",
// "logID" and "logLabel" and its attributes as the list part.
class TLogAttributes final : public TAttributes, public ILogAttributes {
 public:
  TLogAttributes() = default;

  using TAttributes::FromString;
  using TAttributes::ToString;

  std::string GetLogID() const override { return fLogID; }
  std::string GetLogLabel() const override { return fLogLabel; }
  std::string GetMasterLogID() const override { return fMasterLogID; }
  void SetLogID(std::string logID) override { fLogID = std::move(logID); }
  void SetLogLabel(std::string logLabel) override { fLogLabel = std::move(logLabel); }
  void SetMasterLogID(std::string masterLogID) override { fMasterLogID = std::move(masterLogID); }
  std::string ToString(bool simple) override;
  void FromString(std::string_view text, bool simple) override;

  bool _IsSimpleList() override { return fIsSimpleList; }
  const TClassInfo* GetClassInfo() const override;

 private:
  std::string fLogID;
  std::string fMasterLogID;
  std::string fLogLabel;
  bool fIsSimpleList = false;  // true only during ToString/FromString with `simple`
};

}  // namespace kz
