/*
 * Keeps answers and group lists in two maps that share one lock, one drop counter and one pair of
 * templates. A caller takes Generation, reads the index, then passes that number to Keep or
 * KeepGroups, which silently discard the value if Drop has run since.
 */
#include "Server.Storage.AccessAnswers.h"

#include <algorithm>

namespace kz {

std::string TAccessAnswers::Key(std::string_view object, std::vector<std::string> grantees) {
  // Sorted, so object "doc" with b, a or a, b gives "3:doc", then a and b on their own lines;
  // duplicates stay and make a different key.
  std::sort(grantees.begin(), grantees.end());
  // The object comes from the client: its length keeps it from reading as
  // part of the grantee list.
  std::string key = std::to_string(object.size()) + ":";
  key += object;
  for (const std::string& grantee : grantees) {
    key += '\n';
    key += grantee;
  }
  return key;
}

template <class T>
std::optional<T> TAccessAnswers::FindIn(std::unordered_map<std::string, TKept<T>>& kept, const std::string& key) {
  const uint64_t now = fClock.TickCount();
  std::lock_guard hold(fSync);
  const auto found = kept.find(key);
  if (found == kept.end()) return std::nullopt;
  // Kept at tick 1000, an entry is served through 2999 and erased by a lookup from 3000 on.
  if (found->second.Expires <= now) {
    kept.erase(found);
    return std::nullopt;
  }
  return found->second.Value;
}

template <class T>
void TAccessAnswers::KeepIn(std::unordered_map<std::string, TKept<T>>& kept, const std::string& key, T value,
                            uint64_t generation) {
  const uint64_t expires = fClock.TickCount() + kLifetime;
  std::lock_guard hold(fSync);
  // Tested under the lock Drop takes, so no drop can fall between this test and the insert.
  if (generation != fGeneration) return;
  // Each map has its own limit; a full one is emptied even when the key is already in it.
  if (kept.size() >= kCapacity) kept.clear();
  kept.insert_or_assign(key, TKept<T>{std::move(value), expires});
}

std::optional<bool> TAccessAnswers::Find(const std::string& key) { return FindIn(fAnswers, key); }

uint64_t TAccessAnswers::Generation() {
  std::lock_guard hold(fSync);
  return fGeneration;
}

void TAccessAnswers::Keep(const std::string& key, bool answer, uint64_t generation) {
  KeepIn(fAnswers, key, answer, generation);
}

std::optional<std::vector<std::string>> TAccessAnswers::FindGroups(const std::string& grantee) {
  return FindIn(fGroups, grantee);
}

void TAccessAnswers::KeepGroups(const std::string& grantee, std::vector<std::string> groups, uint64_t generation) {
  KeepIn(fGroups, grantee, std::move(groups), generation);
}

void TAccessAnswers::Drop() {
  std::lock_guard hold(fSync);
  ++fGeneration;
  fAnswers.clear();
  fGroups.clear();
}

}  // namespace kz
