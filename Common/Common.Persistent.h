// Definition objects that save and load themselves through the serializer
// and know, at any depth of nesting, whether they are being loaded, saved or
// destroyed: TKzPersistent (an object with a parent), TKzCollectionItem and
// TKzCollectionBase / TKzCollection<T> (a collection owning its items).
// IsLoading, IsSaving and IsDestroying travel down the parent chain: an item
// reports loading while any object above it is being loaded.
//
// Not thread-safe: a definition tree belongs to one owner at a time, and is
// only read once built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.h"
#include "Common.Serialization.h"

namespace kz {

class TKzCollectionBase;

class TKzPersistent : public TObject {
 public:
  explicit TKzPersistent(TObject* parent = nullptr) noexcept : fParent(parent) {}
  TKzPersistent(const TKzPersistent&) = delete;
  TKzPersistent& operator=(const TKzPersistent&) = delete;
  ~TKzPersistent() override;

  // Copies the contents of `source`; the base raises "Cannot assign a <source
  // class> to a <this class>".
  virtual void Assign(const TObject& source);

  virtual void LoadFromStream(TStream& stream, TSerializationOptions options);
  virtual void SaveToStream(TStream& stream, TSerializationOptions options);
  virtual void LoadFromFile(const std::string& fileName, TSerializationOptions options);
  virtual void SaveToFile(const std::string& fileName, TSerializationOptions options);
  virtual void FromString(std::string_view text, TSerializationOptions options);
  virtual std::string ToString(TSerializationOptions options);

  bool IsLoading() const;
  // A counter, not a flag: every true needs its false.
  void SetIsLoading(bool loading) noexcept { fLoading += loading ? 1 : -1; }
  bool IsSaving() const;
  bool IsDestroying() const;
  TObject* Parent() const noexcept { return fParent; }
  void SetParent(TObject* parent) noexcept { fParent = parent; }

 protected:
  // Destructors of descendants that free children call this first, so the
  // children see their parent destroying while they go.
  void BeginDestroy() noexcept { fDestroying = true; }

 private:
  TObject* fParent;  // not owned: the owner in the definition tree
  int32_t fLoading = 0;
  int32_t fSaving = 0;
  bool fDestroying = false;
};

class TKzCollectionItem : public TObject {
 public:
  // An item of `collection` (the collection's Add creates it so), or, with
  // no collection, an object with a parent.
  explicit TKzCollectionItem(TKzCollectionBase* collection) noexcept : fCollection(collection) {}
  TKzCollectionItem(std::nullptr_t, TObject* parent) noexcept : fParent(parent) {}
  TKzCollectionItem(const TKzCollectionItem&) = delete;
  TKzCollectionItem& operator=(const TKzCollectionItem&) = delete;

  // As TKzPersistent::Assign.
  virtual void Assign(const TObject& source);

  TKzCollectionBase* Collection() const noexcept { return fCollection; }
  // The position in the collection; -1 without one.
  int32_t Index() const;
  // The parent when one was given, else the collection.
  TObject* Parent() const noexcept;
  bool IsLoading() const;
  bool IsSaving() const;
  bool IsDestroying() const;

 private:
  friend class TKzCollectionBase;
  TKzCollectionBase* fCollection = nullptr;  // not owned: the collection owns the item
  TObject* fParent = nullptr;                // not owned
};

// A collection of items of one class, owning them. Offers the interface
// surface without counting: interface references never free it.
class TKzCollectionBase : public TCollection, public virtual IBaseInterface {
 public:
  using TItemFactory = std::function<std::unique_ptr<TKzCollectionItem>(TKzCollectionBase* collection)>;

  TKzCollectionBase(TItemFactory itemFactory, TObject* parent) : fItemFactory(std::move(itemFactory)), fParent(parent) {}
  ~TKzCollectionBase() override;

  int32_t _AddRef() noexcept override { return -1; }
  int32_t _Release() noexcept override { return -1; }
  TObject* _obj() noexcept override { return this; }

  // TCollection
  int32_t Count() const override { return static_cast<int32_t>(fItems.size()); }
  TObject* Item(int32_t index) const override { return ItemAt(index); }
  TObject* Add() override { return AddItem(); }
  void Clear() override;
  void SetCapacity(int32_t capacity) override;
  void BeginUpdate() override { ++fUpdateCount; }
  void EndUpdate() override { --fUpdateCount; }

  TKzCollectionItem* ItemAt(int32_t index) const;
  TKzCollectionItem* AddItem();
  void Delete(int32_t index);
  // The index of `item`, or -1.
  int32_t IndexOf(const TKzCollectionItem* item) const;

  // Replaces the items when the stream is not empty; keeps them otherwise.
  virtual void LoadFromStream(TStream& stream, TSerializationOptions options);
  virtual void SaveToStream(TStream& stream, TSerializationOptions options);
  virtual void LoadFromFile(const std::string& fileName, TSerializationOptions options);
  virtual void SaveToFile(const std::string& fileName, TSerializationOptions options);
  // Appends the items read to those already held.
  virtual void FromString(std::string_view text, TSerializationOptions options);
  virtual std::string ToString(TSerializationOptions options);

  bool IsLoading() const;
  void SetIsLoading(bool loading) noexcept { fLoading += loading ? 1 : -1; }
  bool IsSaving() const;
  bool IsDestroying() const;
  bool IsEmpty() const noexcept { return fItems.empty(); }
  TObject* Parent() const noexcept { return fParent; }

 protected:
  // Called after items were added, deleted or replaced; nothing here.
  virtual void ItemsChanged() {}

  // Not used here; descendants that count references keep their count.
  int32_t fRefCount = 0;
  std::vector<std::unique_ptr<TKzCollectionItem>> fItems;

 private:
  TItemFactory fItemFactory;
  TObject* fParent;  // not owned
  int32_t fLoading = 0;
  int32_t fSaving = 0;
  int32_t fUpdateCount = 0;
  bool fDestroying = false;
};

template <class T>
class TCollectionEnumerator {
 public:
  explicit TCollectionEnumerator(const TKzCollectionBase& collection) noexcept : fCollection(collection) {}
  bool MoveNext() { return ++fIndex < fCollection.Count(); }
  T* GetCurrent() const { return static_cast<T*>(fCollection.ItemAt(fIndex)); }

 private:
  int32_t fIndex = -1;
  const TKzCollectionBase& fCollection;
};

// The typed collection; T derives from TKzCollectionItem, is constructible
// from its collection, and supports Assign from another T for Sort.
template <class T>
class TKzCollection : public TKzCollectionBase {
 public:
  explicit TKzCollection(TObject* parent = nullptr)
      : TKzCollectionBase([](TKzCollectionBase* c) -> std::unique_ptr<TKzCollectionItem> { return std::make_unique<T>(c); },
                          parent) {}

  T* Add() override { return static_cast<T*>(AddItem()); }
  T* Get(int32_t index) const { return static_cast<T*>(ItemAt(index)); }
  T* operator[](int32_t index) const { return Get(index); }
  // Copies the contents of `item` into the item at `index`.
  void Set(int32_t index, const T& item) { Get(index)->Assign(item); }

  // Orders the items' contents ascending by `compare`; the item objects keep
  // their places (references see the new contents). Not stable.
  void Sort(const std::function<int(const T&, const T&)>& compare) {
    T temporary(nullptr);
    for (int32_t i = 0; i < Count(); ++i)
      for (int32_t j = i + 1; j < Count(); ++j)
        if (compare(*Get(i), *Get(j)) > 0) {
          temporary.Assign(*Get(i));
          Get(i)->Assign(*Get(j));
          Get(j)->Assign(temporary);
        }
  }

  TCollectionEnumerator<T> GetEnumerator() const { return TCollectionEnumerator<T>(*this); }

  class iterator {
   public:
    iterator(const TKzCollection* c, int32_t i) : fCollection(c), fIndex(i) {}
    T* operator*() const { return fCollection->Get(fIndex); }
    iterator& operator++() {
      ++fIndex;
      return *this;
    }
    bool operator==(const iterator& other) const { return fIndex == other.fIndex; }

   private:
    const TKzCollection* fCollection;
    int32_t fIndex;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, Count()); }
};

}  // namespace kz
