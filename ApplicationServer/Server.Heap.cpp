#include "Server.Heap.h"

// Any C library header says which C library this is.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kz {

void KeepFreedHeapForReuse() {
#if defined(__GLIBC__)
  // Either setting alone switches off the C library's sliding threshold,
  // so both are fixed: the mmap threshold keeps large blocks on the heap,
  // the trim threshold keeps the freed top of the heap.
  mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
#endif
}

}  // namespace kz
