// Handing memory that the process has freed back to the system.
#pragma once

namespace platform {

/// Returns to the system the whole pages of freed memory that the C
/// library's allocator keeps for later use. glibc keeps a freed block that
/// does not lie at the end of its heap, and every thread that allocates may
/// have a heap of its own, so what a finished piece of work freed would
/// otherwise stay resident for the process's life. Nothing where the
/// allocator hands memory back by itself.
void release_free_memory();

} // namespace platform
