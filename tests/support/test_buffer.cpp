// ByteBuffer storage policy, limits, raw reads and the hex dump.
#include "support/buffer.h"

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velk {
namespace {

using ::testing::HasSubstr;

class BufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        buffer_init(&b);
    }
    void TearDown() override {
        buffer_free(&b);
    }
    // The call already counts the n bytes as data and returns their start, so memset only gives
    // them a known value.
    void fill(uint32_t n, unsigned char byte = 0xaa) {
        memset(buffer_append_space(&b, n), byte, n);
    }
    ByteBuffer b;
};

// Growth: the strict test leaves one spare byte, new sizes come from alloc + n.
struct GrowthCase {
    const char* name;
    std::vector<uint32_t> appends;
    uint32_t consumed_before_last;  // read off the front before the last append
    // The expected size is alloc + n rounded up to a multiple of 32768: 4096 + 1 gives 32768, and
    // 32768 + 28672 = 61440 gives 65536. Counted from end, 4096 + 28672 would have stopped at
    // 32768.
    uint32_t want_alloc;
    uint32_t want_offset;
};

TEST_F(BufferTest, GrowthTable) {
    const GrowthCase cases[] = {
        {"4095 fit in the first allocation", {4095}, 0, 4096, 0},
        {"the 4096th byte grows to 32 KiB", {4095, 1}, 0, 32768, 0},
        {"no compaction below 1 MiB", {4090, 100}, 4000, 32768, 4000},
        {"an all-read buffer restarts at 0", {4000, 4000}, 4000, 4096, 0},
        {"growth adds to alloc, not to end", {4095, 1, 28672}, 0, 65536, 0},
        {"exactly 1 MiB in one append", {1048576}, 0, 1048576 + 32768, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer t;
        buffer_init(&t);
        for (size_t i = 0; i < c.appends.size(); i++) {
            // The last append has to meet the bytes already read: with 4000 of 4090 read, 90 stay
            // unread and offset stays 4000, while 4000 of 4000 read lets the append start at 0.
            // Rows that read nothing consume 0 bytes, which must succeed even on an empty buffer.
            if (i + 1 == c.appends.size()) {
                ASSERT_EQ(0, buffer_consume_ret(&t, c.consumed_before_last));
            }
            memset(buffer_append_space(&t, c.appends[i]), 0x5a, c.appends[i]);
        }
        EXPECT_EQ(c.want_alloc, t.alloc);
        EXPECT_EQ(c.want_offset, t.offset);
        EXPECT_LT(t.end, t.alloc);
        buffer_free(&t);
    }
}

TEST_F(BufferTest, KeptUpReaderNeverGrows) {
    // A million bytes pass through, yet each append finds offset equal to end and starts again at
    // 0, so end stays at 1000 or below and the first 4096 bytes suffice.
    for (int i = 0; i < 1000; i++) {
        fill(1000);
        ASSERT_EQ(0, buffer_consume_ret(&b, 1000));
    }
    EXPECT_EQ(4096u, b.alloc);
}

TEST_F(BufferTest, DataSurvivesGrowthAndCompaction) {
    // Past 1 MiB read and 1 MiB allocated, unread bytes move to the front.
    std::vector<unsigned char> pattern(1048576);
    // 7 is odd, so the values repeat only every 256 bytes and a copy shifted by the 10 extra bytes
    // read below would not match.
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<unsigned char>(i * 7);
    buffer_append(&b, pattern.data(), 1048576);
    buffer_append(&b, pattern.data(), 1048576);
    ASSERT_EQ(0, buffer_consume_ret(&b, 1048576 + 10));
    uint32_t alloc_before = b.alloc;
    // 2097152 + 1048576 would not fit the 2129920 bytes allocated. Dropping the 1048586 bytes
    // already read leaves 1048566, and 1048566 + 1048576 = 2097142 fits, so the append moves data
    // and alloc stays.
    buffer_append(&b, pattern.data(), 1048576);
    EXPECT_EQ(alloc_before, b.alloc);
    EXPECT_EQ(0u, b.offset);
    ASSERT_EQ(2u * 1048576 - 10, buffer_len(&b));
    const auto* p = static_cast<const unsigned char*>(buffer_ptr(&b));
    EXPECT_EQ(0, memcmp(p, pattern.data() + 10, 1048576 - 10));
    EXPECT_EQ(0, memcmp(p + 1048576 - 10, pattern.data(), 1048576));
}

TEST_F(BufferTest, CompactMovesTheUnreadBytesToTheFrontAtAnySize) {
    for (uint32_t i = 0; i < 100; i++) {
        auto byte = static_cast<unsigned char>(i);
        buffer_append(&b, &byte, 1);
    }
    ASSERT_EQ(0, buffer_consume_ret(&b, 90));
    uint32_t alloc = b.alloc;
    buffer_compact(&b);
    EXPECT_EQ(0u, b.offset);
    EXPECT_EQ(10u, b.end);
    EXPECT_EQ(alloc, b.alloc);
    const auto* p = static_cast<const unsigned char*>(buffer_ptr(&b));
    for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(90 + i, p[i]);
    buffer_compact(&b);  // nothing read: unchanged
    EXPECT_EQ(10u, b.end);
}

// Leaves the buffer full right below a storage of exactly 10 MiB.
void fill_to_limit(ByteBuffer* t) {
    // Starting from an empty buffer, each 1 MiB fill grows the storage, first to 1081344 and then
    // by 1 MiB a time. The loop ends after nine fills with alloc 9469952 and end 9437184.
    auto fill = [t](uint32_t n) { memset(buffer_append_space(t, n), 0x11, n); };
    while (t->alloc < 10485760 - 1048576) fill(1048576);
    fill(t->alloc - t->end - 1);  // the spare bytes, without growing
    // alloc is 9469952 here, so to_limit is 1015808. One byte more would need a size above 10 MiB,
    // and with nothing read there is nothing to compact, so the check refuses.
    uint32_t to_limit = 10485760 - t->alloc;
    EXPECT_EQ(1, buffer_check_alloc(t, to_limit));
    EXPECT_EQ(0, buffer_check_alloc(t, to_limit + 1));
    fill(to_limit);
    ASSERT_EQ(10485760u, t->alloc);
    ASSERT_EQ(10485760u - 1, t->end);
}

TEST_F(BufferTest, GrowthStopsAtTenMiB) {
    fill_to_limit(&b);
    EXPECT_EQ(0, buffer_check_alloc(&b, 1));
    // end is alloc - 1, so even one byte has to grow the storage: 10485760 + 1 rounds up to
    // 10518528, the size in the message.
    EXPECT_EXIT(fill(1), ::testing::ExitedWithCode(255), "buffer_append_space: alloc 10518528 not supported");
}

TEST_F(BufferTest, CheckAllocCompactsInsteadOfRefusing) {
    fill_to_limit(&b);
    ASSERT_EQ(0, buffer_check_alloc(&b, 1048576));
    ASSERT_EQ(0, buffer_consume_ret(&b, 2 * 1048576));
    // The check itself moves the data: end drops from 10485759 to 8388607, and 1048576 more fits
    // the present storage. A pointer taken from buffer_ptr before this call no longer marks the
    // first unread byte.
    EXPECT_EQ(1, buffer_check_alloc(&b, 1048576));
    EXPECT_EQ(0u, b.offset);
    EXPECT_EQ(10485760u - 1 - 2 * 1048576, b.end);
    EXPECT_EQ(10485760u, b.alloc);
}

TEST_F(BufferTest, FatalLimitsAndShortReads) {
    EXPECT_EXIT(fill(1048577), ::testing::ExitedWithCode(255),
                "buffer_append_space: len 1048577 not supported");
    fill(4);
    unsigned char out[8];
    // EXPECT_EXIT runs its statement in a child process, so b is unchanged here and each of these
    // checks starts from the same 4 bytes.
    EXPECT_EXIT(buffer_get(&b, out, 5), ::testing::ExitedWithCode(255), "buffer_get: buffer error");
    EXPECT_EXIT(buffer_consume(&b, 5), ::testing::ExitedWithCode(255), "buffer_consume: buffer error");
    EXPECT_EXIT(buffer_consume_end(&b, 5), ::testing::ExitedWithCode(255),
                "buffer_consume_end: trying to get more bytes than in buffer");
}

// Each _ret failure logs (except consume_end) and leaves the buffer as it was.
TEST_F(BufferTest, RetFailuresLeaveBufferUnchanged) {
    buffer_append(&b, "0123456789", 10);
    ASSERT_EQ(0, buffer_consume_ret(&b, 3));
    struct Case {
        const char* name;
        int (*op)(ByteBuffer*, uint32_t);
        const char* log;
    };
    const Case cases[] = {
        {"get",
         [](ByteBuffer* t, uint32_t n) {
             unsigned char out[16];
             return buffer_get_ret(t, out, n);
         },
         "buffer_get_ret: trying to get more bytes 8 than in buffer 7"},
        {"consume", buffer_consume_ret, "buffer_consume_ret: trying to get more bytes than in buffer"},
        {"consume_end", buffer_consume_end_ret, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        // 10 bytes less the 3 read leaves 7, so 8 is the smallest request that must fail.
        EXPECT_EQ(-1, c.op(&b, 8));
        std::string err = ::testing::internal::GetCapturedStderr();
        if (c.log != nullptr) {
            EXPECT_THAT(err, HasSubstr(c.log));
        } else {
            EXPECT_EQ("", err);
        }
        EXPECT_EQ(3u, b.offset);
        EXPECT_EQ(10u, b.end);
    }
}

TEST_F(BufferTest, ExactReadsEmptyTheBuffer) {
    buffer_append(&b, "abcdef", 6);
    unsigned char out[4];
    ASSERT_EQ(0, buffer_get_ret(&b, out, 2));
    EXPECT_EQ(0, memcmp(out, "ab", 2));
    ASSERT_EQ(0, buffer_consume_end_ret(&b, 1));
    EXPECT_EQ(0, memcmp(buffer_ptr(&b), "cde", 3));
    ASSERT_EQ(0, buffer_get_ret(&b, out, 3));
    EXPECT_EQ(0u, buffer_len(&b));
    // Consuming alone does not reset; the next append does.
    EXPECT_EQ(5u, b.offset);
    buffer_append(&b, "z", 1);
    EXPECT_EQ(0u, b.offset);
    EXPECT_EQ(1u, b.end);
}

TEST_F(BufferTest, ClearKeepsStorageAndFreeIsIdempotent) {
    // 5000 bytes do not fit the first 4096, and 4096 + 5000 rounds up to 32768, so the size kept
    // by the clear differs from the initial one.
    fill(5000);
    buffer_clear(&b);
    EXPECT_EQ(0u, buffer_len(&b));
    EXPECT_EQ(32768u, b.alloc);
    buffer_free(&b);
    EXPECT_EQ(0u, b.alloc);
    buffer_free(&b);  // harmless; TearDown frees a third time
    EXPECT_EQ(0u, b.alloc);
}

TEST_F(BufferTest, DumpFormat) {
    struct Case {
        unsigned n;
        // A space follows each second byte except at the end of a line, and a line break each
        // sixteenth. One more break closes the dump, so 16 bytes end in two breaks and 0 bytes
        // give just one.
        const char* want;
    };
    const Case cases[] = {
        {0, "\r\n"},
        {3, "0001 02\r\n"},
        {16, "0001 0203 0405 0607 0809 0a0b 0c0d 0e0f\r\n\r\n"},
        {17, "0001 0203 0405 0607 0809 0a0b 0c0d 0e0f\r\n10\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        ByteBuffer t;
        buffer_init(&t);
        buffer_append(&t, "\xff", 1);  // already read: not part of the dump
        for (unsigned i = 0; i < c.n; i++) {
            unsigned char ch = static_cast<unsigned char>(i);
            buffer_append(&t, &ch, 1);
        }
        ASSERT_EQ(0, buffer_consume_ret(&t, 1));
        ::testing::internal::CaptureStderr();
        buffer_dump(&t);
        EXPECT_EQ(c.want, ::testing::internal::GetCapturedStderr());
        buffer_free(&t);
    }
}

}  // namespace
}  // namespace velk
