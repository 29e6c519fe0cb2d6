// The server process's heap policy, set once at start before any other
// thread runs (not thread-safe; the C library's own settings).
#pragma once

namespace kz {

// Keeps freed heap memory with the process for reuse instead of handing it
// back to the system at every free: record sets of a few thousand cells
// are allocated and freed on every read, and returning that memory (and
// faulting it in again on the next read) costs more than the read itself.
// Allocations up to kHeapMmapThreshold come from the heap; freed memory at
// the top of a heap is returned once it exceeds kHeapTrimThreshold, so each
// of the C library's heaps keeps at most that much unused.
void KeepFreedHeapForReuse();

inline constexpr int kHeapMmapThreshold = 8 * 1024 * 1024;
inline constexpr int kHeapTrimThreshold = 16 * 1024 * 1024;

}  // namespace kz
