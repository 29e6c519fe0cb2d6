#include "Server.Storage.AccessAnswers.h"

#include <algorithm>

namespace kz {

std::string TAccessAnswers::Key(std::string_view object, std::vector<std::string> grantees) {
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

std::optional<bool> TAccessAnswers::Find(const std::string& key) {
  const uint64_t now = fClock.TickCount();
  std::lock_guard hold(fSync);
  const auto found = fAnswers.find(key);
  if (found == fAnswers.end()) return std::nullopt;
  if (found->second.Expires <= now) {
    fAnswers.erase(found);
    return std::nullopt;
  }
  return found->second.Granted;
}

uint64_t TAccessAnswers::Generation() {
  std::lock_guard hold(fSync);
  return fGeneration;
}

void TAccessAnswers::Keep(const std::string& key, bool answer, uint64_t generation) {
  const uint64_t expires = fClock.TickCount() + kLifetime;
  std::lock_guard hold(fSync);
  if (generation != fGeneration) return;
  if (fAnswers.size() >= kCapacity) fAnswers.clear();
  fAnswers.insert_or_assign(key, TAnswer{answer, expires});
}

void TAccessAnswers::Drop() {
  std::lock_guard hold(fSync);
  ++fGeneration;
  fAnswers.clear();
}

}  // namespace kz
