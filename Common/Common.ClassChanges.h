// One process-wide count of changes to data-class definitions. Whatever is
// derived from a definition and kept (the record service's ready-built
// reads) notes the count when it derives and derives again once the count
// has moved.
//
// Every change counts: the setters of the definition objects (the
// definition, its SQL texts, fields, field lists and lookup definitions)
// and of the server's class objects count after they have changed their
// value, so a reader that takes the count before deriving never keeps what
// it derived from a half-changed definition under the new count. Changes
// that cannot alter anything derived count as well; they only cost a new
// derivation.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace kz {

namespace class_changes_detail {
inline std::atomic<uint64_t> gCount{0};
}  // namespace class_changes_detail

inline void NoteClassDefinitionChange() noexcept {
  class_changes_detail::gCount.fetch_add(1, std::memory_order_acq_rel);
}

inline uint64_t ClassDefinitionChanges() noexcept {
  return class_changes_detail::gCount.load(std::memory_order_acquire);
}

// Counts a change when the scope ends, also when it ends by an exception: a
// mutator that changes several values and may return or raise half-way.
class TClassDefinitionChange {
 public:
  TClassDefinitionChange() = default;
  TClassDefinitionChange(const TClassDefinitionChange&) = delete;
  TClassDefinitionChange& operator=(const TClassDefinitionChange&) = delete;
  ~TClassDefinitionChange() { NoteClassDefinitionChange(); }
};

}  // namespace kz
