// How the process's memory goes back to the system once it is freed.
#pragma once

namespace platform {

/// From now on every block of a mebibyte or more is mapped on its own and
/// given back to the system as soon as it is freed. glibc otherwise raises
/// that threshold to the largest block freed so far (up to 32 MiB), so that
/// later blocks of megabytes (a tokenizer file parsed, the tokens of a long
/// text) come from its heaps and stay resident after they are freed. Call it
/// before other threads start. Nothing where the allocator does not work
/// so.
void map_large_blocks_alone();

/// Returns to the system the whole pages of freed memory that the C
/// library's allocator keeps for later use. glibc keeps a freed block that
/// does not lie at the end of its heap, and every thread that allocates may
/// have a heap of its own, so what a finished piece of work freed would
/// otherwise stay resident for the process's life. Nothing where the
/// allocator hands memory back by itself.
void release_free_memory();

} // namespace platform
