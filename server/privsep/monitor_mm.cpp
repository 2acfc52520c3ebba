/*
 * Hands out ranges of a mapped region first-fit and keeps two address-ordered lists per arena, one
 * of free and one of allocated chunks. The bookkeeping records come from the heap or, when the
 * arena has a parent, are themselves allocations in that parent, so an allocation or free can
 * recurse one arena up. Inconsistent bookkeeping ends the process through fatal. When the records
 * must be taken over from a finished child, mm_share_sync copies them range-checked into a new
 * back arena, tests that they tile the mapping and then drops the old one. The zlib hooks at the
 * end route both packet streams into one arena.
 */
#include "server/privsep/monitor_mm.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "protocol/compress.h"
#include "support/log.h"
#include "support/port.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Addresses are compared as integers because the built-in < on pointers into unrelated objects has
// no specified result in C++.
uintptr_t addr(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

unsigned long ul(size_t n) {
    return static_cast<unsigned long>(n);
}

// -1, 0 or 1 as the first chunk's address lies below, at or above the second's.
int mm_chunk_compare(const MmChunk* a, const MmChunk* b) {
    if (addr(a->address) < addr(b->address)) return -1;
    return addr(a->address) > addr(b->address) ? 1 : 0;
}

// Links c into the ordered list; an existing record with the same address is
// returned instead.
MmChunk* list_insert(MmChunk** head, MmChunk* c) {
    MmChunk* prev = nullptr;
    MmChunk* cur = *head;
    while (cur != nullptr && mm_chunk_compare(cur, c) < 0) {
        prev = cur;
        cur = cur->next;
    }
    // Nothing has been linked yet at this point, so on a duplicate the list is unchanged and c
    // still belongs to the caller.
    if (cur != nullptr && mm_chunk_compare(cur, c) == 0) return cur;
    c->prev = prev;
    c->next = cur;
    if (cur != nullptr) cur->prev = c;
    if (prev != nullptr)
        prev->next = c;
    else
        *head = c;
    return nullptr;
}

void list_remove(MmChunk** head, MmChunk* c) {
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        *head = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    c->next = c->prev = nullptr;
}

// Matches the exact start of a chunk; an address inside one is not found. The order by address
// lets the search stop at the first chunk beyond it.
MmChunk* list_find(MmChunk* head, const void* address) {
    for (MmChunk* c = head; c != nullptr && addr(c->address) <= addr(address); c = c->next)
        if (c->address == address) return c;
    return nullptr;
}

// Records and arena records come from the parent arena, or the heap without one.
void* record_alloc(MmArena* parent, size_t size) {
    // Memory from a parent arena arrives filled with MM_FILL, while the heap path gives zeroes.
    // Callers therefore have to set each field themselves.
    if (parent != nullptr) return mm_xmalloc(parent, size);
    return xcalloc(1, size);
}

void record_release(MmArena* parent, void* record) {
    if (parent != nullptr)
        mm_free(parent, record);
    else
        xfree(record);
}

void mm_release_tree(MmArena* mm, MmChunk** head) {
    while (*head != nullptr) {
        MmChunk* c = *head;
        // Unlink before release: with a parent arena the release overwrites the record with
        // MM_FILL, and its links would be lost.
        list_remove(head, c);
        record_release(mm->parent, c);
    }
}

// Copies of the chunks of old_head into new_mm's list *to. Each record is read
// only after it was found inside the old back arena, and its range must lie
// inside the compression mapping; a list longer than the back arena can hold
// has a loop.
void mm_copy_tree(MmArena* new_mm, MmChunk** to, const MmArena* old_back, const MmChunk* old_head,
                  const MmArena* bounds) {
    // With 32-byte records and a back arena of 65536 bytes the limit is 2048. Real lists are
    // shorter, since each record takes at least MM_MINSIZE bytes there.
    size_t limit = old_back->size / sizeof(MmChunk);
    size_t n = 0;
    for (const MmChunk* c = old_head; c != nullptr; c = c->next) {
        if (++n > limit) fatal("%s: chunk list too long", "mm_copy_tree");
        mm_memvalid(old_back, c, sizeof(*c));
        mm_memvalid(bounds, c->address, c->size);
        mm_make_entry(new_mm, to, c->address, c->size);
    }
}

// The chunks of both lists, in address order, must tile the mapping.
void check_layout(const MmArena* mm) {
    const MmChunk* f = mm->free_chunks;
    const MmChunk* a = mm->allocated_chunks;
    uintptr_t at = addr(mm->address);
    while (f != nullptr || a != nullptr) {
        // On equal addresses the allocated chunk goes first; the free one then fails the test
        // below, because the position has already moved past it.
        bool take_free = a == nullptr || (f != nullptr && addr(f->address) < addr(a->address));
        const MmChunk* c = take_free ? f : a;
        // A free chunk need not be a multiple of MM_MINSIZE, as it may carry the odd remainder of
        // the mapping size. Example: for a mapping at 0x1000 of 0x300 bytes, an allocated chunk
        // 0x1000(0x80) followed by a free chunk 0x1080(0x280) ends at 0x1300 and passes.
        if (addr(c->address) != at || c->size == 0 || (!take_free && c->size % MM_MINSIZE != 0))
            fatal("%s: chunk %p(%lu) does not continue at %p", "mm_share_sync", c->address, ul(c->size),
                  reinterpret_cast<void*>(at));
        at += c->size;
        if (take_free)
            f = f->next;
        else
            a = a->next;
    }
    if (at != addr(mm->address) + mm->size)
        fatal("%s: chunks end at %p, not at %p", "mm_share_sync", reinterpret_cast<void*>(at),
              reinterpret_cast<void*>(addr(mm->address) + mm->size));
}

}  // namespace

MmChunk* mm_make_entry(MmArena* mm, MmChunk** list, void* address, size_t size) {
    auto* c = static_cast<MmChunk*>(record_alloc(mm->parent, sizeof(MmChunk)));
    c->next = c->prev = nullptr;
    c->address = address;
    c->size = size;
    MmChunk* old = list_insert(list, c);
    if (old != nullptr)
        fatal("mm_make_entry(%p): double address %p->%p(%lu)", static_cast<void*>(mm),
              static_cast<void*>(old), old->address, ul(old->size));
    return c;
}

MmArena* mm_create(MmArena* parent, size_t size) {
    auto* mm = static_cast<MmArena*>(record_alloc(parent, sizeof(MmArena)));
    mm->free_chunks = nullptr;
    mm->allocated_chunks = nullptr;
    mm->parent = parent;
    mm->size = size;
    mm->address = xmmap(size);
    if (mm->address == MAP_FAILED) fatal("mmap(%lu): %s", ul(size), strerror(errno));
    mm_make_entry(mm, &mm->free_chunks, mm->address, size);
    return mm;
}

// The arena's own record goes last, since its lists, mapping address and parent are read until
// then. A parent must outlive the arenas whose records it holds.
void mm_destroy(MmArena* mm) {
    mm_release_tree(mm, &mm->free_chunks);
    mm_release_tree(mm, &mm->allocated_chunks);
    if (munmap(mm->address, mm->size) == -1)
        fatal("munmap(%p, %lu): %s", mm->address, ul(mm->size), strerror(errno));
    record_release(mm->parent, mm);
}

void* mm_malloc(MmArena* mm, size_t size) {
    if (size == 0) fatal("mm_malloc: try to allocate 0 space");
    // Larger values would wrap around in the rounding below and come out as a tiny size.
    if (size > SIZE_MAX - MM_MINSIZE + 1) fatal("mm_malloc: size too big");
    // Rounds up to a multiple of MM_MINSIZE: 1 becomes 128, 128 stays 128, 129 becomes 256. The
    // mask works because MM_MINSIZE is a power of two.
    size = (size + MM_MINSIZE - 1) & ~(MM_MINSIZE - 1);

    MmChunk* mms = mm->free_chunks;
    while (mms != nullptr && mms->size < size) mms = mms->next;
    if (mms == nullptr) return nullptr;

    void* address = mms->address;
    memset(address, MM_FILL, size);
    // The record may come from the parent arena, where running out of room is fatal, whereas a
    // full arena of its own merely yields null above.
    mm_make_entry(mm, &mm->allocated_chunks, address, size);
    // The allocation is cut from the front of the free chunk. Its start moves up but stays below
    // the next free chunk, so the list order holds without reinserting it.
    mms->address = reinterpret_cast<void*>(addr(mms->address) + size);
    mms->size -= size;
    if (mms->size == 0) {
        list_remove(&mm->free_chunks, mms);
        record_release(mm->parent, mms);
    }
    return address;
}

void* mm_xmalloc(MmArena* mm, size_t size) {
    void* address = mm_malloc(mm, size);
    if (address == nullptr) fatal("%s: mm_malloc(%lu)", __func__, ul(size));
    return address;
}

void mm_free(MmArena* mm, void* address) {
    MmChunk* mms = list_find(mm->allocated_chunks, address);
    // A second free of the same address also ends here, because the first one took the chunk off
    // the allocated list.
    if (mms == nullptr) fatal("mm_free(%p): can not find %p", static_cast<void*>(mm), address);

    memset(mms->address, MM_FILL, mms->size);
    // The same record moves from one list to the other, so freeing needs no new memory for
    // bookkeeping.
    list_remove(&mm->allocated_chunks, mms);
    if (list_insert(&mm->free_chunks, mms) != nullptr)
        fatal("mm_free(%p): double address %p", static_cast<void*>(mm), address);

    // Adjacent free chunks are merged. With 0-128 and 256-384 free, releasing 128-256 first grows
    // the lower chunk to 256 bytes, then the step below absorbs the upper one, leaving a single
    // chunk of 384.
    MmChunk* prev = mms->prev;
    if (prev != nullptr) {
        uintptr_t prev_end = addr(prev->address) + prev->size;
        if (prev_end > addr(mms->address))
            fatal("mm_free: memory corruption: %p(%lu) > %p", prev->address, ul(prev->size), mms->address);
        if (prev_end == addr(mms->address)) {
            prev->size += mms->size;
            list_remove(&mm->free_chunks, mms);
            record_release(mm->parent, mms);
            // Go on with the surviving record; the merged one has been released.
            mms = prev;
        }
    }

    MmChunk* next = mms->next;
    if (next == nullptr) return;
    uintptr_t end = addr(mms->address) + mms->size;
    if (addr(next->address) < end)
        fatal("mm_free: memory corruption: %p < %p(%lu)", next->address, mms->address, ul(mms->size));
    if (addr(next->address) != end) return;
    mms->size += next->size;
    list_remove(&mm->free_chunks, next);
    record_release(mm->parent, next);
}

void mm_memvalid(const MmArena* mm, const void* address, size_t size) {
    uintptr_t start = addr(address);
    uintptr_t end = start + size;
    if (start < addr(mm->address)) fatal("mm_memvalid: address too small: %p", address);
    // Catches a size so large that start + size wraps around and would pass the upper bound. The
    // end is exclusive, so a range may finish exactly at the end of the mapping.
    if (end < start) fatal("mm_memvalid: end < address: %p < %p", reinterpret_cast<void*>(end), address);
    if (end > addr(mm->address) + mm->size) fatal("mm_memvalid: address too large: %p", address);
}

void mm_share_sync(MmArena** pmm, MmArena** pmmalloc, const void* base, size_t size) {
    debug3("%s: Share sync", __func__);
    MmArena* mm = *pmm;
    MmArena* mmold = *pmmalloc;
    // The record lies in memory the child could write: it is read only after
    // it was found inside the back arena, and must still say what was made.
    mm_memvalid(mmold, mm, sizeof(*mm));
    // Comparing with the caller's base and size keeps the later range checks from resting on
    // values read out of the shared record.
    if (mm->parent != mmold || mm->address != base || mm->size != size)
        fatal("%s: compression arena record changed", __func__);
    // Serves as the range for mm_memvalid, which looks at the address and size alone.
    const MmArena bounds = {nullptr, nullptr, const_cast<void*>(base), size, nullptr};

    // Mapped after the child has ended, so that child had no access to it. The compression mapping
    // itself is neither copied nor moved, and pointers inside the zlib state stay valid.
    MmArena* mmalloc = mm_create(nullptr, size);
    auto* mmcopy = static_cast<MmArena*>(mm_xmalloc(mmalloc, sizeof(MmArena)));
    mmcopy->address = const_cast<void*>(base);
    mmcopy->size = size;
    mmcopy->parent = mmalloc;
    mmcopy->free_chunks = nullptr;
    mmcopy->allocated_chunks = nullptr;

    mm_copy_tree(mmcopy, &mmcopy->free_chunks, mmold, mm->free_chunks, &bounds);
    mm_copy_tree(mmcopy, &mmcopy->allocated_chunks, mmold, mm->allocated_chunks, &bounds);
    check_layout(mmcopy);

    // Has to follow the copying: mm and its chunk records lie in the mapping that is unmapped
    // here. The streams' opaque pointers are not updated by this function; mm_init_compression
    // sets them.
    mm_destroy(mmold);
    *pmm = mmcopy;
    *pmmalloc = mmalloc;
    debug3("%s: Share sync end", __func__);
}

void* mm_zalloc(void* mm, unsigned int ncount, unsigned int size) {
    // Multiplied in 64 bits, since 65536 * 65536 would be 0 in 32 bits. Two 32-bit factors cannot
    // overflow the 64-bit product.
    uint64_t len = static_cast<uint64_t>(ncount) * size;
    if (len == 0 || len > SIZE_MAX) fatal("%s: mm_zalloc(%u, %u)", __func__, ncount, size);
    // A full arena gives null, which zlib reports to its caller as a memory error.
    return mm_malloc(static_cast<MmArena*>(mm), static_cast<size_t>(len));
}

void mm_zfree(void* mm, void* address) {
    mm_free(static_cast<MmArena*>(mm), address);
}

// Has to run before the streams are initialised, because zlib allocates its state through these
// hooks during deflateInit and inflateInit.
void mm_init_compression(MmArena* mm) {
    for (z_stream* z : {&outgoing_stream, &incoming_stream}) {
        z->zalloc = mm_zalloc;
        z->zfree = mm_zfree;
        z->opaque = mm;
    }
}

}  // namespace velk
