/*
 * Exercises the shared-memory arena allocator by turning its free and allocated chunk lists into
 * (offset, size) pairs, so that expected layouts are plain numbers. The tests go from rounding,
 * filling, placement and merging to arenas whose records live in a parent arena and to zlib
 * running on arena memory. The last part forks a child that allocates in a pair of arenas, then
 * has mm_share_sync rebuild the bookkeeping in a new back arena. Bad requests and corrupt records
 * end the process with status 255, so they run as death tests.
 */
#include "server/privsep/monitor_mm.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/compress.h"
#include "support/buffer.h"

namespace velk {
namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;  // (offset, size)

size_t off(const MmArena* mm, const void* p) {
    return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(mm->address);
}

// Keeps the order of the list, so comparing the result with ascending offsets also checks that
// chunks are sorted by address.
Ranges ranges(const MmArena* mm, const MmChunk* head) {
    Ranges r;
    for (const MmChunk* c = head; c != nullptr; c = c->next) r.emplace_back(off(mm, c->address), c->size);
    return r;
}

Ranges free_ranges(const MmArena* mm) {
    return ranges(mm, mm->free_chunks);
}

Ranges allocated_ranges(const MmArena* mm) {
    return ranges(mm, mm->allocated_chunks);
}

bool all_bytes(const void* p, size_t n, unsigned char value) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != value) return false;
    return true;
}

// msync fails when part of the range is unmapped, so this probes a mapping without touching its
// bytes. p must be page-aligned, or the call fails for that reason alone.
bool mapped(const void* p, size_t n) {
    return msync(const_cast<void*>(p), n, MS_ASYNC) == 0;
}

TEST(MmArena, SizesRoundUpAndAllocationsFollowEachOther) {
    struct Case {
        size_t request;
        size_t taken;
    };
    // Requests are rounded up to multiples of 128: 129 becomes 256 and 257 becomes 384. The sizes
    // add up to 2432, which leaves one free chunk of 5760 bytes at that offset.
    const Case cases[] = {{1, 128}, {128, 128}, {129, 256}, {255, 256}, {256, 256}, {257, 384}, {1000, 1024}};
    MmArena* mm = mm_create(nullptr, 8192);
    size_t at = 0;
    Ranges want;
    for (const Case& c : cases) {
        void* p = mm_malloc(mm, c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(off(mm, p), at) << c.request;
        want.emplace_back(at, c.taken);
        at += c.taken;
    }
    EXPECT_EQ(allocated_ranges(mm), want);
    EXPECT_EQ(free_ranges(mm), (Ranges{{at, 8192 - at}}));
    mm_destroy(mm);
}

TEST(MmArena, EveryByteIsFilledWhenHandedOutAndReturned) {
    MmArena* mm = mm_create(nullptr, 4096);
    // A known pattern shows how far the allocator writes: 300 rounds to 384, and the bytes beyond
    // must keep 0x11.
    memset(mm->address, 0x11, 4096);
    auto* p = static_cast<unsigned char*>(mm_malloc(mm, 300));
    EXPECT_TRUE(all_bytes(p, 384, MM_FILL));  // the whole rounded chunk
    EXPECT_TRUE(all_bytes(p + 384, 4096 - 384, 0x11));
    memset(p, 0x22, 300);
    mm_free(mm, p);
    EXPECT_TRUE(all_bytes(p, 384, MM_FILL));
    mm_destroy(mm);
}

TEST(MmArena, FirstFitByAddressAndUsedUpChunksLeaveTheList) {
    MmArena* mm = mm_create(nullptr, 8192);
    void* a = mm_malloc(mm, 256);
    void* b = mm_malloc(mm, 128);
    void* c = mm_malloc(mm, 4096);
    void* d = mm_malloc(mm, 128);
    ASSERT_NE(d, nullptr);
    mm_free(mm, a);
    mm_free(mm, c);
    // The layout is a at 0-256, b at 256-384, c at 384-4480 and d at 4480-4608. b and d stay
    // allocated and keep the free chunks from merging.
    EXPECT_EQ(free_ranges(mm), (Ranges{{0, 256}, {384, 4096}, {4608, 3584}}));

    // The low 256-byte chunk serves 200 bytes although the larger one would fit better.
    void* e = mm_malloc(mm, 200);
    EXPECT_EQ(e, a);
    EXPECT_EQ(free_ranges(mm), (Ranges{{384, 4096}, {4608, 3584}}));
    void* f = mm_malloc(mm, 300);
    // 300 rounds to 384, taken from the low end: the free chunk at 384 shrinks to 3712 bytes
    // starting at 768.
    EXPECT_EQ(off(mm, f), 384u);
    EXPECT_EQ(free_ranges(mm), (Ranges{{768, 3712}, {4608, 3584}}));
    EXPECT_EQ(allocated_ranges(mm), (Ranges{{0, 256}, {256, 128}, {384, 384}, {4480, 128}}));
    (void)b;
    mm_destroy(mm);
}

TEST(MmArena, FreedNeighboursMergeInEveryOrder) {
    const int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    // All six orders are tried because a freed chunk may join a neighbour below, above or on both
    // sides; in 0, 2, 1 the middle one closes the gap between two free chunks.
    for (const auto& order : orders) {
        SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
        MmArena* mm = mm_create(nullptr, 4096);
        void* p[3] = {mm_malloc(mm, 128), mm_malloc(mm, 256), mm_malloc(mm, 384)};
        void* guard = mm_malloc(mm, 128);  // keeps the three apart from the rest
        ASSERT_NE(guard, nullptr);
        mm_free(mm, p[order[0]]);
        mm_free(mm, p[order[1]]);
        mm_free(mm, p[order[2]]);
        EXPECT_EQ(free_ranges(mm), (Ranges{{0, 768}, {896, 4096 - 896}}));
        EXPECT_EQ(allocated_ranges(mm), (Ranges{{768, 128}}));
        mm_free(mm, guard);
        EXPECT_EQ(free_ranges(mm), (Ranges{{0, 4096}}));
        mm_destroy(mm);
    }
}

TEST(MmArena, TheWholeArenaCanBeTakenAndNothingMore) {
    MmArena* mm = mm_create(nullptr, 4096);
    void* p = mm_malloc(mm, 4096);
    EXPECT_EQ(p, mm->address);
    // An exact fit leaves no free chunk, so the list is empty and even one byte gets null rather
    // than an exit.
    EXPECT_EQ(mm->free_chunks, nullptr);
    EXPECT_EQ(mm_malloc(mm, 1), nullptr);
    mm_free(mm, p);
    EXPECT_EQ(free_ranges(mm), (Ranges{{0, 4096}}));
    EXPECT_EQ(mm_malloc(mm, 4097), nullptr);
    mm_destroy(mm);
}

TEST(MmArena, RecordsOfAChildArenaLiveInItsParent) {
    MmArena* back = mm_create(nullptr, MM_MEMSIZE);
    MmArena* mm = mm_create(back, 8192);
    // mm_memvalid ends the process if the range is not within the arena, so the call itself is the
    // check.
    mm_memvalid(back, mm, sizeof(*mm));
    void* p = mm_malloc(mm, 100);
    for (const MmChunk* c : {mm->free_chunks, mm->allocated_chunks}) mm_memvalid(back, c, sizeof(*c));
    // The arena record and its two chunk records, one unit each.
    EXPECT_EQ(allocated_ranges(back).size(), 3u);
    mm_free(mm, p);
    EXPECT_EQ(allocated_ranges(back).size(), 2u);  // the chunks merged back into one
    // The child arena goes first, since its records are stored in back. Afterwards back must be
    // one free chunk again, which shows that no record was left behind.
    mm_destroy(mm);
    EXPECT_EQ(free_ranges(back), (Ranges{{0, MM_MEMSIZE}}));
    mm_destroy(back);
}

TEST(MmArena, ZlibStreamsRunInsideTheArena) {
    MmArena* mm = mm_create(nullptr, 20 * MM_MEMSIZE);
    // The allocator hooks have to be in place before the streams are initialised, because zlib
    // takes its state memory during init.
    mm_init_compression(mm);
    buffer_compress_init_send(6);
    buffer_compress_init_recv();
    EXPECT_FALSE(allocated_ranges(mm).empty());

    ByteBuffer plain, packed, unpacked;
    buffer_init(&plain);
    buffer_init(&packed);
    buffer_init(&unpacked);
    std::string text;
    for (int i = 0; i < 2000; i++) text += "line " + std::to_string(i % 37) + " of the stream\n";
    buffer_append(&plain, text.data(), static_cast<uint32_t>(text.size()));
    buffer_compress(&plain, &packed);
    EXPECT_LT(buffer_len(&packed), buffer_len(&plain));
    buffer_uncompress(&packed, &unpacked);
    ASSERT_EQ(buffer_len(&unpacked), text.size());
    EXPECT_EQ(memcmp(buffer_ptr(&unpacked), text.data(), text.size()), 0);
    for (const auto& r : allocated_ranges(mm)) EXPECT_LE(r.first + r.second, 20 * MM_MEMSIZE);

    buffer_compress_uninit();
    EXPECT_TRUE(allocated_ranges(mm).empty());
    EXPECT_EQ(free_ranges(mm), (Ranges{{0, 20 * MM_MEMSIZE}}));
    buffer_free(&plain);
    buffer_free(&packed);
    buffer_free(&unpacked);
    // The streams are globals that outlive this arena. Clearing the hooks makes zlib use its
    // default allocator at the next init instead of calling into a destroyed arena.
    for (z_stream* z : {&outgoing_stream, &incoming_stream}) {
        z->zalloc = Z_NULL;
        z->zfree = Z_NULL;
        z->opaque = Z_NULL;
    }
    mm_destroy(mm);
}

// The pair of arenas a connection makes, with allocations by a forked child
// the way the unprivileged child leaves them.
struct ArenaPair {
    MmArena* back;
    MmArena* mm;
    // Address and size as read before the fork. mm_share_sync checks the shared record against
    // them, so they must not be taken from that record after the child has run.
    void* base;
    size_t size;
};

ArenaPair make_pair_with_child_allocations() {
    ArenaPair a;
    a.back = mm_create(nullptr, MM_MEMSIZE);
    a.mm = mm_create(a.back, 20 * MM_MEMSIZE);
    a.base = a.mm->address;
    a.size = a.mm->size;
    void* mine = mm_malloc(a.mm, 1000);
    pid_t pid = fork();
    if (pid == 0) {
        // After the parent's 1024 bytes, p1 takes 5120 at 1024, p2 takes 70016 at 6144 and p3
        // takes 384 at 76160. Freeing p2 leaves a hole between two live chunks.
        void* p1 = mm_malloc(a.mm, 5000);
        void* p2 = mm_malloc(a.mm, 70000);
        void* p3 = mm_malloc(a.mm, 300);
        mm_free(a.mm, p2);
        memset(p3, 0x5a, 300);
        (void)p1;
        // Leaves without running the exit handlers or flushing the stdio buffers inherited from
        // the test program.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    (void)mine;
    return a;
}

TEST(MmArena, ShareSyncKeepsWhatTheChildLeftAndDropsTheOldBackArena) {
    ArenaPair a = make_pair_with_child_allocations();
    Ranges allocated = allocated_ranges(a.mm);
    Ranges free = free_ranges(a.mm);
    ASSERT_EQ(allocated, (Ranges{{0, 1024}, {1024, 5120}, {76160, 384}}));
    void* old_back_base = a.back->address;
    MmArena* old_back = a.back;

    // Both pointers are passed by address because the sync replaces the arena record and the back
    // arena that holds it, while the data area stays where it was.
    mm_share_sync(&a.mm, &a.back, a.base, a.size);
    EXPECT_NE(a.back, old_back);
    EXPECT_FALSE(mapped(old_back_base, MM_MEMSIZE));
    EXPECT_EQ(a.mm->address, a.base);
    EXPECT_EQ(a.mm->parent, a.back);
    mm_memvalid(a.back, a.mm, sizeof(*a.mm));
    EXPECT_EQ(allocated_ranges(a.mm), allocated);
    EXPECT_EQ(free_ranges(a.mm), free);
    EXPECT_TRUE(all_bytes(static_cast<char*>(a.base) + 76160, 300, 0x5a));

    // The rebuilt bookkeeping goes on working: the hole the child left is reused.
    void* p = mm_malloc(a.mm, 60000);
    // 60000 rounds to 60032 and fits the 70016-byte hole at 6144, the first free chunk.
    EXPECT_EQ(off(a.mm, p), 6144u);
    mm_free(a.mm, p);
    EXPECT_EQ(free_ranges(a.mm), free);
    mm_destroy(a.mm);
    mm_destroy(a.back);
}

TEST(MmArenaDeath, AllocatorRefusals) {
    struct Case {
        const char* name;
        std::function<void(MmArena*)> call;
        const char* msg;
    };
    // SIZE_MAX - 126 is the smallest size whose rounding up to a multiple of 128 overflows. Among
    // the ranges, 4000 + 97 ends one byte past the 4096-byte arena, and adding SIZE_MAX to an
    // address 8 bytes in wraps round to 7 bytes in.
    const Case cases[] = {
        {"free of an address never handed out",
         [](MmArena* mm) { mm_free(mm, static_cast<char*>(mm->address) + 128); },
         "mm_free\\(0x[0-9a-f]+\\): can not find 0x"},
        {"double free",
         [](MmArena* mm) {
             void* p = mm_malloc(mm, 10);
             mm_free(mm, p);
             mm_free(mm, p);
         },
         "mm_free\\(0x[0-9a-f]+\\): can not find 0x"},
        {"zero size", [](MmArena* mm) { mm_malloc(mm, 0); }, "mm_malloc: try to allocate 0 space"},
        {"size that cannot be rounded", [](MmArena* mm) { mm_malloc(mm, SIZE_MAX - 126); },
         "mm_malloc: size too big"},
        {"exhausted arena", [](MmArena* mm) { mm_xmalloc(mm, 8192); }, "mm_xmalloc: mm_malloc\\(8192\\)"},
        {"zlib asks for no items", [](MmArena* mm) { mm_zalloc(mm, 0, 16); },
         "mm_zalloc: mm_zalloc\\(0, 16\\)"},
        {"zlib asks for empty items", [](MmArena* mm) { mm_zalloc(mm, 16, 0); },
         "mm_zalloc: mm_zalloc\\(16, 0\\)"},
        {"address below the arena",
         [](MmArena* mm) { mm_memvalid(mm, static_cast<char*>(mm->address) - 1, 1); },
         "mm_memvalid: address too small"},
        {"range beyond the arena",
         [](MmArena* mm) { mm_memvalid(mm, static_cast<char*>(mm->address) + 4000, 97); },
         "mm_memvalid: address too large"},
        {"range that wraps",
         [](MmArena* mm) { mm_memvalid(mm, static_cast<char*>(mm->address) + 8, SIZE_MAX); },
         "mm_memvalid: end < address"},
        {"second record at one address",
         [](MmArena* mm) { mm_make_entry(mm, &mm->free_chunks, mm->address, 128); },
         "mm_make_entry\\(0x[0-9a-f]+\\): double address"},
        {"free chunk before reaches into the freed one",
         [](MmArena* mm) {
             void* a = mm_malloc(mm, 128);
             void* b = mm_malloc(mm, 128);
             mm_malloc(mm, 128);
             mm_free(mm, a);
             mm->free_chunks->size = 256;
             mm_free(mm, b);
         },
         "mm_free: memory corruption: 0x[0-9a-f]+\\(256\\) > 0x"},
        {"free chunk after starts inside the freed one",
         [](MmArena* mm) {
             void* a = mm_malloc(mm, 128);
             void* b = mm_malloc(mm, 128);
             // Separates b from the free rest of the arena, so that freeing b makes a record of
             // its own at the head of the list.
             mm_malloc(mm, 128);
             mm_free(mm, b);
             // Offset 64 lies inside a, which covers 0 to 128, so freeing a finds the next free
             // chunk starting before a ends.
             mm->free_chunks->address = static_cast<char*>(a) + 64;
             mm_free(mm, a);
         },
         "mm_free: memory corruption: 0x[0-9a-f]+ < 0x[0-9a-f]+\\(128\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                MmArena* mm = mm_create(nullptr, 4096);
                c.call(mm);
            },
            ::testing::ExitedWithCode(255), c.msg);
    }
}

TEST(MmArenaDeath, ShareSyncRefusesBookkeepingTheChildBent) {
    struct Case {
        const char* name;
        std::function<void(ArenaPair*)> bend;
        const char* msg;
    };
    // Static, so that the lambda can use it without a capture and it lies outside the arena
    // mapping. Whether it is below or above is not fixed, hence the open-ended message.
    static MmChunk outside;
    // Free and allocated chunks together must cover the arena without gap or overlap. Growing the
    // first chunk to 1152 runs past the next one at 1024; cutting the hole by 128 ends it at
    // 76032, short of the chunk at 76160.
    const Case cases[] = {
        {"arena record resized", [](ArenaPair* a) { a->mm->size *= 2; }, "compression arena record changed"},
        {"arena record moved",
         [](ArenaPair* a) { a->mm->address = static_cast<char*>(a->mm->address) + 128; },
         "compression arena record changed"},
        {"arena record with another parent", [](ArenaPair* a) { a->mm->parent = a->mm; },
         "compression arena record changed"},
        {"chunk record outside the back arena",
         [](ArenaPair* a) {
             outside = *a->mm->allocated_chunks;
             a->mm->allocated_chunks = &outside;
         },
         "mm_memvalid: address too"},
        {"chunk range outside the compression arena",
         [](ArenaPair* a) { a->mm->allocated_chunks->address = static_cast<char*>(a->base) + a->size; },
         "mm_memvalid: address too large"},
        {"chunks that overlap", [](ArenaPair* a) { a->mm->allocated_chunks->size += 128; },
         "mm_share_sync: chunk 0x[0-9a-f]+\\([0-9]+\\) does not continue"},
        {"a range left out", [](ArenaPair* a) { a->mm->free_chunks->size -= 128; },
         "mm_share_sync: chunk|mm_share_sync: chunks end"},
        {"a list that loops",
         [](ArenaPair* a) {
             MmChunk* last = a->mm->allocated_chunks;
             while (last->next != nullptr) last = last->next;
             // The walk comes back to the first record. Either the repeated address or the limit
             // on the list length may stop it, and the pattern takes both.
             last->next = a->mm->allocated_chunks;
         },
         "double address|chunk list too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                ArenaPair a = make_pair_with_child_allocations();
                c.bend(&a);
                mm_share_sync(&a.mm, &a.back, a.base, a.size);
            },
            ::testing::ExitedWithCode(255), c.msg);
    }
}

}  // namespace
}  // namespace velk
