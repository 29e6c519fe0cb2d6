// Sort descriptions that clients send with record reads: an ordered list of
// items, each naming a field, the data class it belongs to and a direction.
// The query builder adds one ordering per item, in list order. Field names
// and direction texts are kept as the client sent them; checking them
// against the class's fields and the known directions is the query layer's
// job.
//
// Not thread-safe: a sort description belongs to the request that carries
// it. Change notification runs synchronously on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Common.Containers.h"
#include "Common.ScriptObject.h"
#include "Common.Serialization.h"

namespace kz {

class ISortingItem : public virtual IBaseInterface {
 public:
  virtual std::string GetDataClass() const = 0;
  virtual void SetDataClass(std::string dataClass) = 0;
  virtual std::string GetField() const = 0;
  virtual void SetField(std::string field) = 0;
  virtual void SetSort(std::string sort) = 0;
  virtual std::string GetSort() const = 0;
  // Copies data class, field and sort without marking the list; with no
  // source empties all three.
  virtual void Assign(const Ref<ISortingItem>& source) = 0;
};

class ISorting : public virtual IBaseInterface {
 public:
  // Finds the item of the field (ignoring ASCII case) or appends a new one,
  // then sets data class, field and sort through the setters, in that order;
  // each value that changes marks the list modified.
  virtual Ref<ISortingItem> Add(std::string_view dataClass, std::string_view field, std::string_view sort) = 0;
  // The same with an empty data class.
  virtual Ref<ISortingItem> Add(std::string_view field, std::string_view sort) = 0;
  // Removes all items; leaves the modified mark alone.
  virtual void Clear() = 0;
  // Clears, then Add(dataClass, field, sort) for each source item in order.
  virtual void Assign(const Ref<ISorting>& source) = 0;
  virtual int32_t Count() = 0;
  // Raises EArgumentOutOfRangeException for an index outside the list.
  virtual Ref<ISortingItem> Get(int32_t index) = 0;
  // The first item whose field equals `field` ignoring ASCII case, or empty.
  virtual Ref<ISortingItem> Get(std::string_view field) = 0;
  virtual bool Exists(std::string_view field) = 0;
  virtual bool IsModified() = 0;
  // Stores the mark; setting it true calls OnChange, when assigned.
  virtual void IsModified(bool value) = 0;
  virtual std::string ToString() = 0;
  // Replaces the items with those of the JSON text.
  virtual void FromString(std::string_view text) = 0;
};

class TSorting;

class TSortingItem final : public Tv8Object, public ISortingItem {
 public:
  // `parent` is the list the item reports its changes to; may be null.
  explicit TSortingItem(TSorting* parent = nullptr) noexcept : fParent(parent) {}

  std::string GetDataClass() const override { return fDataClass; }
  void SetDataClass(std::string dataClass) override;
  std::string GetField() const override { return fField; }
  void SetField(std::string field) override;
  void SetSort(std::string sort) override;
  std::string GetSort() const override { return fSort; }
  void Assign(const Ref<ISortingItem>& source) override;

  const std::string& Field() const noexcept { return fField; }
  TSorting* Parent() const noexcept { return fParent; }

  const TClassInfo* GetClassInfo() const override;

 private:
  friend class TSorting;
  // Stores a changed text and marks the parent; an equal text does nothing.
  void Change(std::string& target, std::string value);

  // Not counted. A list clears the link of each item it created when the
  // item leaves it or the list goes, so the link never outlives its list.
  TSorting* fParent;
  std::string fDataClass;
  std::string fField;
  std::string fSort;
};

class TSorting final : public Tv8Object, public ISorting, public IListSerialization {
 public:
  using TChangeEvent = std::function<void(TObject* sender)>;

  TSorting() = default;
  ~TSorting() override;

  Ref<ISortingItem> Add(std::string_view dataClass, std::string_view field, std::string_view sort) override;
  Ref<ISortingItem> Add(std::string_view field, std::string_view sort) override { return Add({}, field, sort); }
  void Clear() override;
  void Assign(const Ref<ISorting>& source) override;
  int32_t Count() override { return fList.GetCount(); }
  Ref<ISortingItem> Get(int32_t index) override { return Ref<ISortingItem>(fList.Get(index)); }
  Ref<ISortingItem> Get(std::string_view field) override { return Ref<ISortingItem>(Find(field)); }
  bool Exists(std::string_view field) override { return Find(field) != nullptr; }
  bool IsModified() override { return fIsModified; }
  void IsModified(bool value) override;
  std::string ToString() override;
  void FromString(std::string_view text) override;

  // Appends the item as it is: its parent stays as it was and the list is
  // not marked.
  Ref<ISortingItem> Append(TSortingItem* item);

  void SetOnChange(TChangeEvent handler) { fOnChange = std::move(handler); }

  // IListSerialization
  TObject* _Add() override;
  TObject* _Items(int32_t index) override { return fList.Get(index); }
  bool _IsSimpleList() override { return true; }

 private:
  TSortingItem* Find(std::string_view field) const;

  TInterfacedObjectList<TSortingItem> fList;
  bool fIsModified = false;
  TChangeEvent fOnChange;
};

}  // namespace kz
