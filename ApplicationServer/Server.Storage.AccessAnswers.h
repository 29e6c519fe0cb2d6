// The answers a data storage's rights index gave to access questions, and
// the groups of the grantees whose secured reads bound them, kept for a
// short while so that a read by a plain user costs no extra query.
//
// A write that may change the index drops them once its transaction has
// ended: every driver transaction of the storage reports such a statement
// (see TTransaction). An answer read while that transaction was running may
// still show the old index, so a lookup notes the drop count first and its
// answer is kept only when no drop came in between. Writers outside this
// process (another server on the same database, a tool) are seen once an
// answer expires, after kLifetime.
//
// Threads: every call may run at once from any thread (own lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Common.Clock.h"
#include "Common.Classes.h"

namespace kz {

class TAccessAnswers final : public TInterfacedObject {
 public:
  static constexpr uint64_t kLifetime = 2000;    // ms
  static constexpr std::size_t kCapacity = 20000;  // answers; all go when it is full

  explicit TAccessAnswers(TClock clock = {}) : fClock(CompleteClock(std::move(clock))) {}

  // The key of one question: the object and the grantee IDs asked for, in
  // any order.
  static std::string Key(std::string_view object, std::vector<std::string> grantees);

  // A kept answer that has not expired.
  std::optional<bool> Find(const std::string& key);
  // How many drops there were so far; taken before the index is read.
  uint64_t Generation();
  // Keeps `answer` unless a drop came after `generation` was taken.
  void Keep(const std::string& key, bool answer, uint64_t generation);

  // The grantee and the groups it is a member of, as SYS$GRANTEE and
  // SYS$GRANTEE_RELATION gave them (empty: no such grantee); the same
  // lifetime, generation and drops as the answers.
  std::optional<std::vector<std::string>> FindGroups(const std::string& grantee);
  void KeepGroups(const std::string& grantee, std::vector<std::string> groups, uint64_t generation);

  void Drop();

 private:
  template <class T>
  struct TKept {
    T Value{};
    uint64_t Expires = 0;
  };
  template <class T>
  std::optional<T> FindIn(std::unordered_map<std::string, TKept<T>>& kept, const std::string& key);
  template <class T>
  void KeepIn(std::unordered_map<std::string, TKept<T>>& kept, const std::string& key, T value, uint64_t generation);

  TClock fClock;
  std::mutex fSync;
  uint64_t fGeneration = 0;
  std::unordered_map<std::string, TKept<bool>> fAnswers;
  std::unordered_map<std::string, TKept<std::vector<std::string>>> fGroups;
};

}  // namespace kz
