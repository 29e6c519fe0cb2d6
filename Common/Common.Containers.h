// The system's generic containers. They fix, for every item type, who frees
// an item, when a count is taken, which lock an operation holds and what a
// lookup returns:
//   TObjectList<T>            objects, freed by the list when it owns them
//   TInterfacedObjectList<T>  TInterfacedObject descendants, one count per entry
//   TInterfaceList<I>         counted interface references
//   TThread…List              the same three behind a TRecursiveLightweightMREW
//   TSmartPointer<T>          shared ownership of one object of any class
//   TObjectDictionary<K,V>    a dictionary that frees the values it owns
//   TNamedTopologicalSort<T>  orders named elements after their dependencies
//
// Thread-safety: only the TThread… lists may be used from several threads.
// In them every operation takes the list's lock, except GetEnumerator
// (begin/end), List, PList and OnNotify, which take none: use those only on
// lists no other thread changes, or inside Lock()/Unlock(). Raw objects
// returned by TThreadObjectList (Find, First, Last, Get) and the Objects of
// TThreadInterfacedObjectList are not protected once the lock is released;
// the TSmartPointer results of TThreadInterfacedObjectList keep their items
// alive. Callbacks run under the read lock and must not change the list unless
// the caller already holds the write lock.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common.Classes.h"

namespace kz {

enum class TCollectionNotification : uint8_t { cnAdded, cnRemoved, cnExtracted };

// ---------------------------------------------------------------------------
// TSmartPointer

// Keeps an object that is not reference-counted alive for the copies of a
// TSmartPointer and frees it with the last one.
template <class T>
class TSmartPointerDestroyer final : public TInterfacedObject {
 public:
  explicit TSmartPointerDestroyer(T* obj) noexcept : sp(obj) {}
  ~TSmartPointerDestroyer() override { delete std::exchange(sp, nullptr); }

  T* sp;
};

// Shared ownership of one object. A TInterfacedObject descendant is kept by
// its own count; any other object by a TSmartPointerDestroyer. Copies share
// the keeper; the object lives until the last copy goes.
template <class T>
class TSmartPointer {
 public:
  TSmartPointer() noexcept = default;
  TSmartPointer(std::nullptr_t) noexcept {}
  TSmartPointer(T* obj) { From(obj); }

  TSmartPointer& From(T* obj) {
    _intf.Reset();
    _obj = obj;
    if (!obj) return *this;
    if (TInterfacedObject* counted = AsCounted(obj))
      _intf = Ref<IInterface>(counted);
    else
      _intf = New<TSmartPointerDestroyer<T>>(obj);
    return *this;
  }
  template <class... Args>
  static TSmartPointer Make(Args&&... args) {
    if constexpr (std::is_base_of_v<TInterfacedObject, T>)
      return TSmartPointer(Create<T>(std::forward<Args>(args)...));  // after construction: count 0
    else
      return TSmartPointer(new T(std::forward<Args>(args)...));
  }

  T* get() const noexcept { return _obj; }
  T* operator->() const noexcept { return _obj; }
  T& operator*() const noexcept { return *_obj; }
  // True when a keeper is held (the pointer owns a share of the object).
  bool Assigned() const noexcept { return static_cast<bool>(_intf); }
  explicit operator bool() const noexcept { return _obj != nullptr; }
  bool operator!() const noexcept { return _obj == nullptr; }
  friend bool operator==(const TSmartPointer& a, const T* b) noexcept { return a._obj == b; }

  void Release() noexcept {
    _obj = nullptr;
    _intf.Reset();
  }
  // Like From, but for a counted object takes over a count the caller holds.
  TSmartPointer& Attach(T* obj) {
    if (TInterfacedObject* counted = obj ? AsCounted(obj) : nullptr) {
      _intf = Ref<IInterface>::Attach(counted);
      _obj = obj;
      return *this;
    }
    return From(obj);
  }
  // Empties the pointer without freeing: a counted object keeps this
  // pointer's count, now owed by the caller; an object held by a destroyer is
  // from now on freed by no copy.
  T* Detach() noexcept {
    T* obj = std::exchange(_obj, nullptr);
    if (!_intf) return obj;
    if (auto* destroyer = dynamic_cast<TSmartPointerDestroyer<T>*>(_intf.get())) {
      destroyer->sp = nullptr;
      _intf.Reset();
    } else {
      (void)_intf.Detach();
    }
    return obj;
  }

 private:
  static TInterfacedObject* AsCounted(T* obj) noexcept {
    if constexpr (std::is_base_of_v<TInterfacedObject, T>)
      return obj;
    else if constexpr (std::is_polymorphic_v<T>)
      return dynamic_cast<TInterfacedObject*>(obj);
    else
      return nullptr;
  }

  T* _obj = nullptr;
  Ref<IInterface> _intf;
};

template <class T>
TSmartPointer<T> AsPtr(T* obj) {
  return TSmartPointer<T>(obj);
}
template <class T>
TSmartPointer<T> AsSmartPointer(T* obj) {
  return TSmartPointer<T>(obj);
}

namespace detail {

inline void CheckIndex(int32_t index, size_t count) {
  if (index < 0 || static_cast<size_t>(index) >= count) throw EArgumentOutOfRangeException();
}

// Quicksort in place, recursive on the left part and iterative on the right.
// The pivot is a copy of the item (for interface lists a counted one), so it
// stays valid while entries move. Scans stop at the bounds, so a comparison
// that is not a strict order cannot run off the array.
template <class Item, class Compare>
void QuickSort(std::vector<Item>& items, int32_t left, int32_t right, const Compare& compare) {
  int32_t i;
  do {
    i = left;
    int32_t j = right;
    const Item pivot = items[static_cast<size_t>(left + (right - left) / 2)];
    do {
      while (i < right && compare(items[i], pivot) < 0) ++i;
      while (j > left && compare(items[j], pivot) > 0) --j;
      if (i <= j) {
        if (i != j) std::swap(items[i], items[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (left < j) QuickSort(items, left, j, compare);
    left = i;
  } while (i < right);
}

// What the three lists share. `Derived` supplies TakeItem/ReleaseItem (what
// entering and leaving the list means for an item) and its own ForEach,
// Delete(predicate), Set and Clear.
template <class Item, class Derived>
class TListCore : public TObject {
 public:
  using TItem = Item;
  using TFuncIs = std::function<bool(const Item&)>;
  using TCompare = std::function<int(const Item&, const Item&)>;
  using TNotify = std::function<void(TObject* sender, const Item& item, TCollectionNotification action)>;

  TListCore() = default;
  TListCore(const TListCore&) = delete;
  TListCore& operator=(const TListCore&) = delete;

  auto begin() const noexcept { return fItems.begin(); }
  auto end() const noexcept { return fItems.end(); }

  int32_t Add(Item item) {
    fItems.push_back(item);
    Self().TakeItem(fItems.back());
    Notify(fItems.back(), TCollectionNotification::cnAdded);
    return static_cast<int32_t>(fItems.size()) - 1;
  }
  Item AddSelf(Item item) {
    Add(item);
    return item;
  }
  void Insert(int32_t index, Item item) {
    if (index < 0 || static_cast<size_t>(index) > fItems.size()) throw EArgumentOutOfRangeException();
    auto at = fItems.insert(fItems.begin() + index, item);
    Self().TakeItem(*at);
    Notify(*at, TCollectionNotification::cnAdded);
  }
  Item InsertSelf(int32_t index, Item item) {
    Insert(index, item);
    return item;
  }
  // Removes the entry, then releases its item.
  void Delete(int32_t index) {
    CheckIndex(index, fItems.size());
    Item item = std::move(fItems[static_cast<size_t>(index)]);
    fItems.erase(fItems.begin() + index);
    Notify(item, TCollectionNotification::cnRemoved);
    Self().ReleaseItem(item);
  }
  Item Find(const TFuncIs& is) const {
    for (const Item& item : fItems)
      if (is(item)) return item;
    return Item();
  }
  template <class P>
  int32_t IndexOf(const P& item) const {
    for (size_t i = 0; i < fItems.size(); ++i)
      if (SameItem(fItems[i], item)) return static_cast<int32_t>(i);
    return -1;
  }
  template <class P>
  bool Exists(const P& item) const {
    return IndexOf(item) >= 0;
  }
  void Exchange(int32_t index1, int32_t index2) {
    CheckIndex(index1, fItems.size());
    CheckIndex(index2, fItems.size());
    std::swap(fItems[static_cast<size_t>(index1)], fItems[static_cast<size_t>(index2)]);
  }
  void Move(int32_t currentIndex, int32_t newIndex) {
    CheckIndex(currentIndex, fItems.size());
    CheckIndex(newIndex, fItems.size());
    if (currentIndex == newIndex) return;
    Item item = std::move(fItems[static_cast<size_t>(currentIndex)]);
    fItems.erase(fItems.begin() + currentIndex);
    fItems.insert(fItems.begin() + newIndex, std::move(item));
  }
  // Removes the first identical entry and releases it; its former index or -1.
  template <class P>
  int32_t Remove(const P& item) {
    const int32_t index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }
  void Sort(const TCompare& compare) {
    if (fItems.size() < 2) return;
    QuickSort(fItems, 0, static_cast<int32_t>(fItems.size()) - 1, compare);
  }
  std::vector<Item> ToArray() const { return fItems; }
  Item First() const {
    if (fItems.empty()) throw EArgumentOutOfRangeException();
    return fItems.front();
  }
  Item Last() const {
    if (fItems.empty()) throw EArgumentOutOfRangeException();
    return fItems.back();
  }
  // The backing array (its capacity may exceed Count).
  const std::vector<Item>& List() const noexcept { return fItems; }
  Item Get(int32_t index) const {
    CheckIndex(index, fItems.size());
    return fItems[static_cast<size_t>(index)];
  }
  Item operator[](int32_t index) const { return Get(index); }
  int32_t GetCount() const noexcept { return static_cast<int32_t>(fItems.size()); }
  int32_t Count() const noexcept { return GetCount(); }

  TNotify OnNotify;

 protected:
  ~TListCore() override = default;

  static bool SameItem(const Item& stored, const Item& item) { return stored == item; }
  template <class P>
  static bool SameItem(const Item& stored, const P& item) {
    return SameObject(stored, item);
  }
  void Notify(const Item& item, TCollectionNotification action) {
    if (OnNotify) OnNotify(this, item, action);
  }
  // Releases every item from the last index down, then empties the list.
  void ClearFromLast() {
    while (!fItems.empty()) {
      Item item = std::move(fItems.back());
      fItems.pop_back();
      Notify(item, TCollectionNotification::cnRemoved);
      Self().ReleaseItem(item);
    }
  }
  Derived& Self() noexcept { return static_cast<Derived&>(*this); }

  std::vector<Item> fItems;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Single-thread lists

// A list of objects; frees removed items when created as owner.
template <class T>
class TObjectList final : public detail::TListCore<T*, TObjectList<T>> {
  using Core = detail::TListCore<T*, TObjectList<T>>;
  friend Core;

 public:
  using TFuncFor = std::function<void(T*, int32_t)>;

  explicit TObjectList(bool objectOwner) : fObjectOwner(objectOwner) {}
  ~TObjectList() override { Clear(); }

  bool OwnsObjects() const noexcept { return fObjectOwner; }
  void Clear() { this->ClearFromLast(); }

  using Core::Delete;
  // Removes and releases every matching item, scanning from the last index.
  void Delete(const typename Core::TFuncIs& is) {
    for (int32_t i = this->GetCount() - 1; i >= 0; --i)
      if (is(this->fItems[static_cast<size_t>(i)])) Delete(i);
  }
  void ForEach(const TFuncFor& visit) const {
    const int32_t count = this->GetCount();
    for (int32_t i = 0; i < count; ++i) visit(this->fItems[static_cast<size_t>(i)], i);
  }
  // Storing the object already there does nothing; else the old item goes.
  void Set(int32_t index, T* value) {
    detail::CheckIndex(index, this->fItems.size());
    T*& slot = this->fItems[static_cast<size_t>(index)];
    if (slot == value) return;
    T* old = std::exchange(slot, value);
    this->Notify(old, TCollectionNotification::cnRemoved);
    ReleaseItem(old);
    this->Notify(value, TCollectionNotification::cnAdded);
  }
  // Removes the first identical entry without freeing it: the caller owns it.
  int32_t Detach(const T* obj) {
    const int32_t index = this->IndexOf(const_cast<T*>(obj));
    if (index < 0) return -1;
    T* item = this->fItems[static_cast<size_t>(index)];
    this->fItems.erase(this->fItems.begin() + index);
    this->Notify(item, TCollectionNotification::cnExtracted);
    return index;
  }
  T* const* PList() const noexcept { return this->fItems.data(); }

 private:
  void TakeItem(T*) noexcept {}
  void ReleaseItem(T* item) {
    if (fObjectOwner && item) delete item;
  }

  bool fObjectOwner;
};

// A list of reference-counted objects; every entry holds one count.
template <class T>
class TInterfacedObjectList final : public detail::TListCore<T*, TInterfacedObjectList<T>> {
  static_assert(std::is_base_of_v<TInterfacedObject, T>);
  using Core = detail::TListCore<T*, TInterfacedObjectList<T>>;
  friend Core;

 public:
  using TFuncFor = std::function<void(T*, int32_t)>;

  TInterfacedObjectList() = default;
  ~TInterfacedObjectList() override { Clear(); }

  void Clear() { this->ClearFromLast(); }

  using Core::Delete;
  void Delete(const typename Core::TFuncIs& is) {
    for (int32_t i = this->GetCount() - 1; i >= 0; --i)
      if (is(this->fItems[static_cast<size_t>(i)])) Delete(i);
  }
  void ForEach(const TFuncFor& visit) const {
    const int32_t count = this->GetCount();
    for (int32_t i = 0; i < count; ++i) visit(this->fItems[static_cast<size_t>(i)], i);
  }
  T* GetObject(int32_t index) const { return this->Get(index); }
  // Takes the new object before releasing the old, so storing the same object
  // again is safe.
  void SetObject(int32_t index, T* value) {
    detail::CheckIndex(index, this->fItems.size());
    TakeItem(value);
    T* old = std::exchange(this->fItems[static_cast<size_t>(index)], value);
    ReleaseItem(old);
  }
  // Removes the first identical entry; the caller takes over the object and
  // the list's count.
  int32_t Detach(const T* obj) {
    const int32_t index = this->IndexOf(const_cast<T*>(obj));
    if (index < 0) return -1;
    T* item = this->fItems[static_cast<size_t>(index)];
    this->fItems.erase(this->fItems.begin() + index);
    this->Notify(item, TCollectionNotification::cnExtracted);
    return index;
  }
  // Removes the entry and drops the list's count; the object stays valid only
  // while another reference keeps it alive.
  T* ExtractAt(int32_t index) {
    detail::CheckIndex(index, this->fItems.size());
    T* item = this->fItems[static_cast<size_t>(index)];
    this->fItems.erase(this->fItems.begin() + index);
    this->Notify(item, TCollectionNotification::cnExtracted);
    ReleaseItem(item);
    return item;
  }
  T* const* PList() const noexcept { return this->fItems.data(); }

 private:
  void TakeItem(T* item) noexcept { TInterfacedObject::AddRef(item); }
  void ReleaseItem(T* item) noexcept { TInterfacedObject::ReleaseAndNil(item); }
};

// A list of counted interface references.
template <class I>
class TInterfaceList final : public detail::TListCore<Ref<I>, TInterfaceList<I>> {
  using Core = detail::TListCore<Ref<I>, TInterfaceList<I>>;
  friend Core;

 public:
  using IFuncIs = typename Core::TFuncIs;
  using IFuncFor = std::function<void(const Ref<I>&)>;

  TInterfaceList() = default;
  ~TInterfaceList() override { Clear(); }

  void Clear() {
    std::vector<Ref<I>> dropped;
    dropped.swap(this->fItems);
    for (const Ref<I>& item : dropped) this->Notify(item, TCollectionNotification::cnRemoved);
  }

  using Core::Delete;
  // Removes only the first matching item.
  void Delete(const IFuncIs& is) {
    for (int32_t i = 0; i < this->GetCount(); ++i)
      if (is(this->fItems[static_cast<size_t>(i)])) return Delete(i);
  }
  void ForEach(const IFuncFor& visit) const {
    const int32_t count = this->GetCount();
    for (int32_t i = 0; i < count; ++i) visit(this->fItems[static_cast<size_t>(i)]);
  }
  void Set(int32_t index, Ref<I> value) {
    detail::CheckIndex(index, this->fItems.size());
    this->fItems[static_cast<size_t>(index)] = std::move(value);
  }

 private:
  void TakeItem(const Ref<I>&) noexcept {}
  void ReleaseItem(Ref<I>&) noexcept {}
};

// ---------------------------------------------------------------------------
// Thread-safe lists

namespace detail {

// The locked surface shared by the three thread lists around an inner list.
template <class Inner>
class TThreadListCore {
 public:
  using TItem = typename Inner::TItem;

  TThreadListCore(const TThreadListCore&) = delete;
  TThreadListCore& operator=(const TThreadListCore&) = delete;

  // Holds the list's lock across several operations: read (true) or write.
  void Lock(bool read) { read ? fLock.BeginRead() : fLock.BeginWrite(); }
  void Unlock(bool read) { read ? fLock.EndRead() : fLock.EndWrite(); }

  void Clear() {
    TWriteLock hold(fLock);
    fList.Clear();
  }
  int32_t Add(TItem item) {
    TWriteLock hold(fLock);
    return fList.Add(std::move(item));
  }
  TItem AddSelf(TItem item) {
    TWriteLock hold(fLock);
    return fList.AddSelf(std::move(item));
  }
  void Insert(int32_t index, TItem item) {
    TWriteLock hold(fLock);
    fList.Insert(index, std::move(item));
  }
  TItem InsertSelf(int32_t index, TItem item) {
    TWriteLock hold(fLock);
    return fList.InsertSelf(index, std::move(item));
  }
  void Delete(const typename Inner::TFuncIs& is) {
    TWriteLock hold(fLock);
    fList.Delete(is);
  }
  template <class Visit>
  void ForEach(const Visit& visit) const {
    TReadLock hold(fLock);
    fList.ForEach(visit);
  }
  template <class P>
  int32_t IndexOf(const P& item) const {
    TReadLock hold(fLock);
    return fList.IndexOf(item);
  }
  template <class P>
  bool Exists(const P& item) const {
    TReadLock hold(fLock);
    return fList.Exists(item);
  }
  void Exchange(int32_t index1, int32_t index2) {
    TWriteLock hold(fLock);
    fList.Exchange(index1, index2);
  }
  void Move(int32_t currentIndex, int32_t newIndex) {
    TWriteLock hold(fLock);
    fList.Move(currentIndex, newIndex);
  }
  void Sort(const typename Inner::TCompare& compare) {
    TWriteLock hold(fLock);
    fList.Sort(compare);
  }
  std::vector<TItem> ToArray() const {
    TReadLock hold(fLock);
    return fList.ToArray();
  }
  int32_t GetCount() const {
    TReadLock hold(fLock);
    return fList.GetCount();
  }
  int32_t Count() const { return GetCount(); }

  // Unlocked access (see the header comment).
  auto begin() const noexcept { return fList.begin(); }
  auto end() const noexcept { return fList.end(); }
  const std::vector<TItem>& List() const noexcept { return fList.List(); }
  typename Inner::TNotify& OnNotify() noexcept { return fList.OnNotify; }

 protected:
  template <class... Args>
  explicit TThreadListCore(Args&&... args) : fList(std::forward<Args>(args)...) {}
  ~TThreadListCore() = default;

  mutable TRecursiveLightweightMREW fLock;
  Inner fList;
};

}  // namespace detail

template <class T>
class TThreadObjectList final : public detail::TThreadListCore<TObjectList<T>> {
  using Core = detail::TThreadListCore<TObjectList<T>>;

 public:
  explicit TThreadObjectList(bool objectOwner) : Core(objectOwner) {}

  using Core::Delete;
  void Delete(int32_t index) {
    TWriteLock hold(this->fLock);
    this->fList.Delete(index);
  }
  // The raw object; not protected once the lock is released.
  T* Find(const typename TObjectList<T>::TFuncIs& is) const {
    TReadLock hold(this->fLock);
    return this->fList.Find(is);
  }
  T* First() const {
    TReadLock hold(this->fLock);
    return this->fList.First();
  }
  T* Last() const {
    TReadLock hold(this->fLock);
    return this->fList.Last();
  }
  T* Get(int32_t index) const {
    TReadLock hold(this->fLock);
    return this->fList.Get(index);
  }
  void Set(int32_t index, T* value) {
    TWriteLock hold(this->fLock);
    this->fList.Set(index, value);
  }
  int32_t Remove(const T* obj) {
    TWriteLock hold(this->fLock);
    return this->fList.Remove(const_cast<T*>(obj));
  }
  int32_t Detach(const T* obj) {
    TWriteLock hold(this->fLock);
    return this->fList.Detach(obj);
  }
  T* const* PList() const noexcept { return this->fList.PList(); }
};

template <class T>
class TThreadInterfacedObjectList final : public detail::TThreadListCore<TInterfacedObjectList<T>> {
  using Core = detail::TThreadListCore<TInterfacedObjectList<T>>;

 public:
  using TFuncIs = typename TInterfacedObjectList<T>::TFuncIs;

  TThreadInterfacedObjectList() = default;

  using Core::Delete;
  void Delete(int32_t index) {
    TWriteLock hold(this->fLock);
    this->fList.Delete(index);
  }
  // Results built while the read lock is held, so the item stays alive after
  // it is released (empty when nothing matched).
  TSmartPointer<T> Find(const TFuncIs& is) const {
    TReadLock hold(this->fLock);
    return TSmartPointer<T>(this->fList.Find(is));
  }
  TSmartPointer<T> First() const {
    TReadLock hold(this->fLock);
    return TSmartPointer<T>(this->fList.First());
  }
  TSmartPointer<T> Last() const {
    TReadLock hold(this->fLock);
    return TSmartPointer<T>(this->fList.Last());
  }
  TSmartPointer<T> Item(int32_t index) const {
    TReadLock hold(this->fLock);
    return TSmartPointer<T>(this->fList.Get(index));
  }
  // The raw object; not protected once the lock is released.
  T* GetObject(int32_t index) const {
    TReadLock hold(this->fLock);
    return this->fList.GetObject(index);
  }
  void SetObject(int32_t index, T* value) {
    TWriteLock hold(this->fLock);
    this->fList.SetObject(index, value);
  }
  int32_t Remove(const T* obj) {
    TWriteLock hold(this->fLock);
    return this->fList.Remove(const_cast<T*>(obj));
  }
  int32_t Detach(const T* obj) {
    TWriteLock hold(this->fLock);
    return this->fList.Detach(obj);
  }
  // The matching items in index order; raw, not counted.
  std::vector<T*> Filter(const TFuncIs& is) const {
    assert(is && "Filter needs a predicate");
    TReadLock hold(this->fLock);
    std::vector<T*> result;
    for (T* item : this->fList)
      if (is(item)) result.push_back(item);
    return result;
  }
  using Core::ToArray;
  // One counted reference of interface I per item, in index order; empty for
  // an item that does not implement I.
  template <class I>
  std::vector<Ref<I>> ToArray() const {
    TReadLock hold(this->fLock);
    std::vector<Ref<I>> result;
    result.reserve(static_cast<size_t>(this->fList.GetCount()));
    for (T* item : this->fList) result.emplace_back(dynamic_cast<I*>(item));
    return result;
  }
  template <class I>
  std::vector<Ref<I>> FilterAs(const std::function<bool(const Ref<I>&)>& is) const {
    assert(is && "FilterAs needs a predicate");
    TReadLock hold(this->fLock);
    std::vector<Ref<I>> result;
    for (T* item : this->fList) {
      Ref<I> intf(dynamic_cast<I*>(item));
      if (is(intf)) result.push_back(std::move(intf));
    }
    return result;
  }
  T* const* PList() const noexcept { return this->fList.PList(); }
};

template <class I>
class TThreadInterfaceList final : public detail::TThreadListCore<TInterfaceList<I>> {
  using Core = detail::TThreadListCore<TInterfaceList<I>>;

 public:
  using IFuncIs = typename TInterfaceList<I>::IFuncIs;

  TThreadInterfaceList() = default;

  using Core::Delete;
  // Does nothing for an index outside 0..Count-1. The slot is cleared first, so
  // the reference is dropped while the entry still exists.
  void Delete(int32_t index) {
    TWriteLock hold(this->fLock);
    if (index < 0 || index >= this->fList.GetCount()) return;
    this->fList.Set(index, nullptr);
    this->fList.Delete(index);
  }
  int32_t Remove(const Ref<I>& item) {
    TWriteLock hold(this->fLock);
    const int32_t index = this->fList.IndexOf(item);
    if (index >= 0) {
      this->fList.Set(index, nullptr);
      this->fList.Delete(index);
    }
    return index;
  }
  Ref<I> Find(const IFuncIs& is) const {
    TReadLock hold(this->fLock);
    return this->fList.Find(is);
  }
  Ref<I> First() const {
    TReadLock hold(this->fLock);
    return this->fList.First();
  }
  Ref<I> Last() const {
    TReadLock hold(this->fLock);
    return this->fList.Last();
  }
  Ref<I> Get(int32_t index) const {
    TReadLock hold(this->fLock);
    return this->fList.Get(index);
  }
  void Set(int32_t index, Ref<I> value) {
    TWriteLock hold(this->fLock);
    this->fList.Set(index, std::move(value));
  }
  std::vector<Ref<I>> Filter(const IFuncIs& is) const {
    assert(is && "Filter needs a predicate");
    TReadLock hold(this->fLock);
    std::vector<Ref<I>> result;
    for (const Ref<I>& item : this->fList)
      if (is(item)) result.push_back(item);
    return result;
  }
};

// ---------------------------------------------------------------------------
// TObjectDictionary

// A dictionary from K to objects of V. Created as value owner it frees a
// value when its key is removed, its value replaced by another object, the
// dictionary cleared or destroyed; ExtractPair and Detach hand values back
// without freeing them. Not thread-safe.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class TObjectDictionary : public TObject {
 public:
  using TMap = std::unordered_map<K, V*, Hash, KeyEqual>;

  explicit TObjectDictionary(bool valueOwner) : fValueOwner(valueOwner) {}
  TObjectDictionary(const TObjectDictionary&) = delete;
  TObjectDictionary& operator=(const TObjectDictionary&) = delete;
  ~TObjectDictionary() override { Clear(); }

  bool ValueOwner() const noexcept { return fValueOwner; }

  void Add(const K& key, V* value) {
    if (!fItems.emplace(key, value).second) throw Exception("Duplicates not allowed");
  }
  void AddOrSetValue(const K& key, V* value) {
    auto [at, added] = fItems.emplace(key, value);
    if (added) return;
    V* old = std::exchange(at->second, value);
    if (old != value) ValueRemoved(old);
  }
  void Remove(const K& key) {
    auto at = fItems.find(key);
    if (at == fItems.end()) return;
    V* old = at->second;
    fItems.erase(at);
    ValueRemoved(old);
  }
  void Clear() {
    TMap items;
    items.swap(fItems);
    for (auto& [key, value] : items) ValueRemoved(value);
  }
  // Removes the key without freeing its value; false when absent.
  bool ExtractPair(const K& key, V*& value) {
    auto at = fItems.find(key);
    if (at == fItems.end()) return false;
    value = at->second;
    fItems.erase(at);
    return true;
  }
  bool TryGetValue(const K& key, V*& value) const {
    auto at = fItems.find(key);
    if (at == fItems.end()) return false;
    value = at->second;
    return true;
  }
  V* Get(const K& key) const {
    auto at = fItems.find(key);
    if (at == fItems.end()) throw Exception("Item not found");
    return at->second;
  }
  bool ContainsKey(const K& key) const { return fItems.count(key) != 0; }
  int32_t Count() const noexcept { return static_cast<int32_t>(fItems.size()); }
  auto begin() const noexcept { return fItems.begin(); }
  auto end() const noexcept { return fItems.end(); }

  // Removes every key whose value is `value`, without freeing it.
  void Detach(const V* value) {
    fDetaching = true;
    try {
      std::vector<K> keys;
      for (const auto& [key, stored] : fItems)
        if (stored == value) keys.push_back(key);
      for (const K& key : keys) Remove(key);
    } catch (...) {
      fDetaching = false;
      throw;
    }
    fDetaching = false;
  }

 private:
  void ValueRemoved(V* value) {
    if (fValueOwner && !fDetaching && value) delete value;
  }

  bool fValueOwner;
  bool fDetaching = false;
  TMap fItems;
};

// ---------------------------------------------------------------------------
// TNamedTopologicalSort

// Orders named elements so that every element comes after the elements it
// depends on. Filled (AddNode, AddDependency), sorted once, then dropped.
// Names match exactly (case-sensitive); lookups are linear.
template <class T>
class TNamedTopologicalSort {
 public:
  struct RNodeIndex {
    std::string NodeName;
    int32_t Order = 0;
    T Element{};
  };
  struct RDepGraph {
    int32_t Node = 0;       // the node that depends
    int32_t DependsOn = 0;  // the node it depends on
  };

  void ReserveNodes(int32_t maxNodesCount) {
    fNodes.assign(static_cast<size_t>(std::max(maxNodesCount, 0)), RNodeIndex{});
  }

  // True when the node was added; false when the name existed and only its
  // element was replaced (the node keeps its place).
  bool AddNode(const std::string& nodeName, T element) {
    const int32_t index = IndexOfNode(nodeName);
    if (index >= 0) {
      fNodes[static_cast<size_t>(index)].Element = std::move(element);
      return false;
    }
    if (fNodes.size() <= static_cast<size_t>(fNodeCount)) fNodes.resize(static_cast<size_t>(fNodeCount) + 1);
    fNodes[static_cast<size_t>(fNodeCount)] = RNodeIndex{nodeName, -1, std::move(element)};
    ++fNodeCount;
    return true;
  }

  // An unknown name is reported on standard output and nothing is added; a
  // node never depends on itself. Duplicate pairs are stored again.
  void AddDependency(const std::string& nodeName, const std::string& dependsOn) {
    const int32_t node = IndexOfNode(nodeName);
    const int32_t on = IndexOfNode(dependsOn);
    if (node < 0) ReportMissing(nodeName);
    if (on < 0) ReportMissing(dependsOn);
    if (node < 0 || on < 0 || node == on) return;
    fDependencies.push_back(RDepGraph{node, on});
  }

  void DelDependency(const std::string& nodeName, const std::string& dependsOn) {
    const int32_t node = IndexOfNode(nodeName);
    const int32_t on = IndexOfNode(dependsOn);
    if (node < 0 || on < 0) return;
    for (size_t k = 0; k < fDependencies.size(); ++k) {
      if (fDependencies[k].Node == node && fDependencies[k].DependsOn == on) {
        DeleteDependency(static_cast<int32_t>(k));
        return;
      }
    }
  }

  // Appends the elements in dependency order to `output`, skipping elements
  // it already holds. A cycle raises "Cycle (circular dependency) detected,
  // cannot sort further!" and leaves `output` untouched. Consumes the
  // dependencies it resolves.
  template <class List>
  void Sort(List& output) {
    fCanBeSorted = true;
    int32_t level = 0;
    bool found;
    do {
      for (int32_t i = 0; i < fNodeCount; ++i)
        if (!HasOutgoing(i) && !HasIncoming(i)) PlaceAt(i, level);
      ++level;
      found = false;
      for (int32_t k = static_cast<int32_t>(fDependencies.size()) - 1; k >= 0; --k) {
        const int32_t d = fDependencies[static_cast<size_t>(k)].DependsOn;
        if (!HasOutgoing(d)) {
          found = true;
          DeleteDependency(k);
          PlaceAt(d, level);
        }
        ++level;
      }
      ++level;
    } while (found);
    --level;
    if (!fDependencies.empty()) {
      fCanBeSorted = false;
      throw Exception("Cycle (circular dependency) detected, cannot sort further!");
    }
    for (int32_t v = 0; v <= level; ++v) {
      for (int32_t i = 0; i < fNodeCount; ++i) {
        const RNodeIndex& node = fNodes[static_cast<size_t>(i)];
        if (node.Order != v) continue;
        bool present = false;
        for (const auto& held : output)
          if (held == node.Element) present = true;
        if (!present) output.push_back(node.Element);
      }
    }
  }

  bool CanBeSorted() const noexcept { return fCanBeSorted; }
  int32_t NodeCount() const noexcept { return fNodeCount; }

 private:
  int32_t IndexOfNode(const std::string& name) const {
    for (int32_t i = 0; i < fNodeCount; ++i)
      if (fNodes[static_cast<size_t>(i)].NodeName == name) return i;
    return -1;
  }
  bool HasOutgoing(int32_t node) const {
    for (const RDepGraph& dep : fDependencies)
      if (dep.Node == node) return true;
    return false;
  }
  bool HasIncoming(int32_t node) const {
    for (const RDepGraph& dep : fDependencies)
      if (dep.DependsOn == node) return true;
    return false;
  }
  void PlaceAt(int32_t node, int32_t level) {
    int32_t& order = fNodes[static_cast<size_t>(node)].Order;
    if (order == -1 || order > level) order = level;
  }
  void DeleteDependency(int32_t k) {
    const int32_t last = static_cast<int32_t>(fDependencies.size()) - 1;
    if (k > last)
      throw Exception("Tried to delete index " + std::to_string(k) + " while the maximum index was " +
                      std::to_string(last));
    fDependencies.erase(fDependencies.begin() + k);
  }
  // A line on standard output; the dependency is not stored.
  static void ReportMissing(const std::string& name) {
    const std::string line = "NamedTopologicalSort error: " + name + " node noes not exist\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  std::vector<RNodeIndex> fNodes;
  int32_t fNodeCount = 0;
  std::vector<RDepGraph> fDependencies;
  bool fCanBeSorted = false;
};

}  // namespace kz
