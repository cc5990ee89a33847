#include "allocator.h"

// Defines __GLIBC__, which the check below needs; without it the tuning compiles to nothing.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvex {

void tuneAllocatorForLargeMessages()
{
#if defined(__GLIBC__)
    // Buffers up to 16 MiB come from the heap; up to 32 MiB of free heap is kept.
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
#endif
}

} // namespace tarvex
