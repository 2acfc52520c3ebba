// Shared-memory arenas of the daemon's connection processes: a first-fit
// allocator over an anonymous shared mapping made before the first fork, so
// that the zlib state of the packet layer lies at the same address in the
// monitor and in every child; the re-creation of an arena's bookkeeping from
// checked copies; and the zlib allocation hooks.
#pragma once

#include <cstddef>

namespace velk {

// Smallest unit of an allocation; every allocated chunk is a multiple of it.
constexpr size_t MM_MINSIZE = 128;
// Size of the back arena; the compression arena is twenty times as large.
constexpr size_t MM_MEMSIZE = 65536;
// Every byte handed out or returned is set to this value.
constexpr unsigned char MM_FILL = 0xd0;

// One free or allocated range. The links are part of the record, because the
// records of an arena with a parent lie inside the parent's shared memory.
struct MmChunk {
    MmChunk* next;  // ordered by address
    MmChunk* prev;
    void* address;
    size_t size;
};

struct MmArena {
    MmChunk* free_chunks;       // ordered by address
    MmChunk* allocated_chunks;  // ordered by address
    void* address;              // start of the shared mapping
    size_t size;
    MmArena* parent;  // where this record and its chunk records live; null: the heap
};

MmArena* mm_create(MmArena* parent, size_t size);
void mm_destroy(MmArena* mm);
// Null when no free chunk is large enough.
void* mm_malloc(MmArena* mm, size_t size);
void* mm_xmalloc(MmArena* mm, size_t size);
void mm_free(MmArena* mm, void* address);
// A new chunk record for the range, inserted into *list (fatal when the
// address is already there).
MmChunk* mm_make_entry(MmArena* mm, MmChunk** list, void* address, size_t size);
// Fatal unless the range lies inside the arena's mapping.
void mm_memvalid(const MmArena* mm, const void* address, size_t size);

// After the unprivileged child has ended: rebuilds the compression arena's
// bookkeeping (*pmm, which lies in the back arena *pmmalloc) from checked
// copies in a new private back arena, destroys the old back arena and stores
// both new pointers. base and size are the compression mapping as it was
// created: the record in shared memory must still describe it, and the
// copied chunks must cover it exactly, without overlapping.
void mm_share_sync(MmArena** pmm, MmArena** pmmalloc, const void* base, size_t size);

// zlib's allocation hooks (opaque = the arena), and their installation in the
// packet layer's two streams.
void* mm_zalloc(void* mm, unsigned int ncount, unsigned int size);
void mm_zfree(void* mm, void* address);
void mm_init_compression(MmArena* mm);

}  // namespace velk
