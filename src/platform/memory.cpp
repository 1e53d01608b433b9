// glibc's thresholds and trimming (platform/memory.h).
#include "platform/memory.h"

// Any header of the C library says whether it is glibc.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

namespace {

// A block this large is rare enough that mapping it on its own costs
// nothing beside what it is used for, and large enough to be worth giving
// back at once.
constexpr int LARGE_BLOCK_BYTES = 1 << 20;

} // namespace

void map_large_blocks_alone()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
#endif
}

void release_free_memory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace platform
