/*
 * Lets a tree of definition objects load and save through the serializer while each object can
 * tell what is happening above it. A load or save raises a counter in the object it runs on; the
 * state queries look at the object's own state and then ask its parent, step by step up the chain.
 * The file methods only open a stream and go on to the virtual stream methods, so an override of
 * those serves both. Collections own their items and call ItemsChanged after changing the list,
 * except while being destroyed.
 */
#include "Common.Persistent.h"

#include <algorithm>

#include "Common.Streams.h"

namespace kz {

namespace {

// Raises and lowers a nesting counter around a scope, also when it fails.
class TCounterScope {
 public:
  // A counter lets loads nest: the state ends only when the outermost scope does.
  explicit TCounterScope(int32_t& counter) noexcept : fCounter(counter) { ++fCounter; }
  ~TCounterScope() { --fCounter; }
  TCounterScope(const TCounterScope&) = delete;
  TCounterScope& operator=(const TCounterScope&) = delete;

 private:
  int32_t& fCounter;
};

// What a parent reports for one of the three states.
enum class TState { Loading, Saving, Destroying };

// Tries the three classes that answer these queries; a parent of another class ends the chain with
// false. Each query may call back here with its own parent. For an item in a collection whose
// parent is a loading TKzPersistent, the item asks the collection, its counter is 0, so it asks
// here and gets true. A cycle of parents would recurse without end.
bool ParentReports(const TObject* parent, TState state) {
  if (!parent) return false;
  const auto ask = [state](const auto& o) {
    switch (state) {
      case TState::Loading:
        return o.IsLoading();
      case TState::Saving:
        return o.IsSaving();
      case TState::Destroying:
        return o.IsDestroying();
    }
    return false;
  };
  if (auto* persistent = dynamic_cast<const TKzPersistent*>(parent)) return ask(*persistent);
  if (auto* collection = dynamic_cast<const TKzCollectionBase*>(parent)) return ask(*collection);
  if (auto* item = dynamic_cast<const TKzCollectionItem*>(parent)) return ask(*item);
  return false;
}

[[noreturn]] void CannotAssign(const TObject& source, const TObject& target) {
  throw Exception("Cannot assign a " + source.ClassName() + " to a " + target.ClassName());
}

}  // namespace

// ---------------------------------------------------------------------------
// TKzPersistent

TKzPersistent::~TKzPersistent() { fDestroying = true; }

void TKzPersistent::Assign(const TObject& source) { CannotAssign(source, *this); }

void TKzPersistent::LoadFromStream(TStream& stream, TSerializationOptions options) {
  TCounterScope loading(fLoading);
  StreamToObject(stream, this, options);
}

void TKzPersistent::SaveToStream(TStream& stream, TSerializationOptions options) {
  TCounterScope saving(fSaving);
  ObjectToStream(this, stream, options);
}

void TKzPersistent::LoadFromFile(const std::string& fileName, TSerializationOptions options) {
  TBufferedFileStream stream(fileName, fmOpenRead, 32768);
  LoadFromStream(stream, options);
}

void TKzPersistent::SaveToFile(const std::string& fileName, TSerializationOptions options) {
  TBufferedFileStream stream(fileName, fmCreate, 32768);
  SaveToStream(stream, options);
  // Flushed before the stream is destroyed, so a failed write can still reach the caller as an
  // exception.
  stream.FlushBuffer();
}

void TKzPersistent::FromString(std::string_view text, TSerializationOptions options) {
  TCounterScope loading(fLoading);
  StringToObject(text, this, options);
}

std::string TKzPersistent::ToString(TSerializationOptions options) {
  TCounterScope saving(fSaving);
  return ObjectToString(this, options);
}

// SetIsLoading moves the same counter. After an unmatched false it stands at -1, and a load would
// only raise it to 0, which reads as not loading.
bool TKzPersistent::IsLoading() const { return fLoading > 0 || ParentReports(fParent, TState::Loading); }
bool TKzPersistent::IsSaving() const { return fSaving > 0 || ParentReports(fParent, TState::Saving); }
bool TKzPersistent::IsDestroying() const { return fDestroying || ParentReports(fParent, TState::Destroying); }

// ---------------------------------------------------------------------------
// TKzCollectionItem

void TKzCollectionItem::Assign(const TObject& source) { CannotAssign(source, *this); }

// A linear search on each call, so asking every item of a large collection for its index takes
// quadratic time.
int32_t TKzCollectionItem::Index() const { return fCollection ? fCollection->IndexOf(this) : -1; }

TObject* TKzCollectionItem::Parent() const noexcept {
  return fParent ? fParent : static_cast<TObject*>(fCollection);
}

bool TKzCollectionItem::IsLoading() const {
  // The collection is asked first, while Parent() prefers fParent. The two differ only for an item
  // that has both, which AddItem gives when the factory made the item with a parent.
  return fCollection ? fCollection->IsLoading() : ParentReports(fParent, TState::Loading);
}
bool TKzCollectionItem::IsSaving() const {
  return fCollection ? fCollection->IsSaving() : ParentReports(fParent, TState::Saving);
}
bool TKzCollectionItem::IsDestroying() const {
  return fCollection ? fCollection->IsDestroying() : ParentReports(fParent, TState::Destroying);
}

// ---------------------------------------------------------------------------
// TKzCollectionBase

TKzCollectionBase::~TKzCollectionBase() {
  // Also makes Clear skip ItemsChanged: the derived part is already gone here, so the call could
  // not reach an override.
  fDestroying = true;
  Clear();  // the items still see the collection destroying
}

void TKzCollectionBase::Clear() {
  // Items leave from the last; each is gone before the next is touched.
  while (!fItems.empty()) fItems.pop_back();
  if (!fDestroying) ItemsChanged();
}

void TKzCollectionBase::SetCapacity(int32_t capacity) {
  // A negative value cast to size_t would be huge and make reserve throw. Reserving never drops
  // items.
  if (capacity > 0) fItems.reserve(static_cast<size_t>(capacity));
}

TKzCollectionItem* TKzCollectionBase::ItemAt(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= fItems.size()) throw EArgumentOutOfRangeException();
  return fItems[static_cast<size_t>(index)].get();
}

TKzCollectionItem* TKzCollectionBase::AddItem() {
  std::unique_ptr<TKzCollectionItem> item = fItemFactory(this);
  // Sets the link even when the factory ignored its argument. The factory must not return null.
  item->fCollection = this;
  fItems.push_back(std::move(item));
  ItemsChanged();
  // Read after ItemsChanged, so an override that adds or deletes items there changes which item is
  // returned.
  return fItems.back().get();
}

void TKzCollectionBase::Delete(int32_t index) {
  ItemAt(index);  // range check
  // Destroys the item and moves later indexes down by one; the other item objects keep their
  // addresses, as the vector holds pointers.
  fItems.erase(fItems.begin() + index);
  ItemsChanged();
}

int32_t TKzCollectionBase::IndexOf(const TKzCollectionItem* item) const {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].get() == item) return static_cast<int32_t>(i);
  return -1;
}

void TKzCollectionBase::LoadFromStream(TStream& stream, TSerializationOptions options) {
  if (stream.GetSize() == 0) return;
  TCounterScope loading(fLoading);
  // Calls ItemsChanged on the empty list while IsLoading is true, so overrides must cope with
  // that. The old items are gone from here on: a read that throws does not bring them back.
  Clear();
  StreamToObject(stream, this, options);
  ItemsChanged();
}

void TKzCollectionBase::SaveToStream(TStream& stream, TSerializationOptions options) {
  TCounterScope saving(fSaving);
  ObjectToStream(this, stream, options);
}

void TKzCollectionBase::LoadFromFile(const std::string& fileName, TSerializationOptions options) {
  TBufferedFileStream stream(fileName, fmOpenRead, 32768);
  LoadFromStream(stream, options);
}

void TKzCollectionBase::SaveToFile(const std::string& fileName, TSerializationOptions options) {
  TBufferedFileStream stream(fileName, fmCreate, 32768);
  SaveToStream(stream, options);
  stream.FlushBuffer();
}

void TKzCollectionBase::FromString(std::string_view text, TSerializationOptions options) {
  TCounterScope loading(fLoading);
  // Reading a collection starts by emptying it, so the items held are set
  // aside and put back in front of those read.
  std::vector<std::unique_ptr<TKzCollectionItem>> held;
  // During the read the list holds only new items. With A and B held and C read, C has index 0
  // until the lists are joined and 2 afterwards.
  held.swap(fItems);
  try {
    StringToObject(text, this, options);
  } catch (...) {
    // Items read before the failure are kept behind the held ones, and this path makes no
    // ItemsChanged call of its own.
    held.insert(held.end(), std::make_move_iterator(fItems.begin()), std::make_move_iterator(fItems.end()));
    fItems.swap(held);
    throw;
  }
  held.insert(held.end(), std::make_move_iterator(fItems.begin()), std::make_move_iterator(fItems.end()));
  fItems.swap(held);
  ItemsChanged();
}

std::string TKzCollectionBase::ToString(TSerializationOptions options) {
  TCounterScope saving(fSaving);
  return ObjectToString(this, options);
}

bool TKzCollectionBase::IsLoading() const { return fLoading > 0 || ParentReports(fParent, TState::Loading); }
bool TKzCollectionBase::IsSaving() const { return fSaving > 0 || ParentReports(fParent, TState::Saving); }
bool TKzCollectionBase::IsDestroying() const { return fDestroying || ParentReports(fParent, TState::Destroying); }

}  // namespace kz
