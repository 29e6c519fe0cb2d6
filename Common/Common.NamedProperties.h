// A small serialisable list of named values, each with a display label and
// flags that the list's owner interprets. Unlike a parameter list it keeps
// every entry that is added, in order, and matches names exactly
// (case-sensitively). A plain value holder: no modified mark, no
// notification.
//
// Not thread-safe: a list belongs to the object or answer that holds it.
// Entries are counted, so one handed out by Add or Get may outlive its list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Common.Containers.h"
#include "Common.Serialization.h"
#include "Common.Variant.h"

namespace kz {

class INamedProperty : public virtual IBaseInterface {
 public:
  virtual int32_t GetFlags() const = 0;
  virtual std::string GetLabel() const = 0;
  virtual std::string GetName() const = 0;
  virtual Variant GetValue() const = 0;
  virtual void SetFlags(int32_t flags) = 0;
  virtual void SetLabel(std::string label) = 0;
  virtual void SetName(std::string name) = 0;
  virtual void SetValue(const Variant& value) = 0;
  // Copies name, label, value and flags; with no source empties name and
  // label, clears the value and sets the flags to 0.
  virtual void Assign(const Ref<INamedProperty>& source) = 0;
};

class INamedProperties : public virtual IBaseInterface {
 public:
  // Clears, then appends a copy of each source entry in order.
  virtual void Assign(const Ref<INamedProperties>& source) = 0;
  virtual void Clear() = 0;
  // Always appends a new entry, even when the name exists; flags 0.
  virtual Ref<INamedProperty> Add(std::string_view name, const Variant& value, std::string_view label) = 0;
  virtual bool Exists(std::string_view name) = 0;
  // Raises EArgumentOutOfRangeException for an index outside the list.
  virtual Ref<INamedProperty> Get(int32_t index) = 0;
  // The first entry whose name equals `name` exactly, or empty.
  virtual Ref<INamedProperty> Get(std::string_view name) = 0;
  // Assigns `property` to the first entry named `name`, appending one when
  // there is none; the entry takes the property's name too.
  virtual void Set(std::string_view name, const Ref<INamedProperty>& property) = 0;
  virtual int32_t Count() = 0;
  // Clears, then reads the entries of the JSON text.
  virtual void FromString(std::string_view text) = 0;
  virtual std::string ToString() = 0;
};

class TNamedProperty final : public TInterfacedObject, public INamedProperty {
 public:
  TNamedProperty() = default;

  int32_t GetFlags() const override { return fFlags; }
  std::string GetLabel() const override { return fLabel; }
  std::string GetName() const override { return fName; }
  Variant GetValue() const override { return fValue; }
  void SetFlags(int32_t flags) override { fFlags = flags; }
  void SetLabel(std::string label) override { fLabel = std::move(label); }
  void SetName(std::string name) override { fName = std::move(name); }
  void SetValue(const Variant& value) override { fValue = value; }
  void Assign(const Ref<INamedProperty>& source) override;

  const std::string& Name() const noexcept { return fName; }

  const TClassInfo* GetClassInfo() const override;

 private:
  std::string fName;
  Variant fValue;
  std::string fLabel;
  int32_t fFlags = 0;
};

class TNamedProperties final : public TInterfacedObject, public INamedProperties, public IListSerialization {
 public:
  TNamedProperties() = default;

  void Assign(const Ref<INamedProperties>& source) override;
  void Clear() override { fList.Clear(); }
  Ref<INamedProperty> Add(std::string_view name, const Variant& value, std::string_view label) override;
  bool Exists(std::string_view name) override { return Find(name) != nullptr; }
  Ref<INamedProperty> Get(int32_t index) override { return Ref<INamedProperty>(fList.Get(index)); }
  Ref<INamedProperty> Get(std::string_view name) override { return Ref<INamedProperty>(Find(name)); }
  void Set(std::string_view name, const Ref<INamedProperty>& property) override;
  int32_t Count() override { return fList.GetCount(); }
  void FromString(std::string_view text) override;
  std::string ToString() override;

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  bool _IsSimpleList() override { return true; }

 private:
  TNamedProperty* Find(std::string_view name) const;

  TInterfacedObjectList<TNamedProperty> fList;
};

}  // namespace kz
