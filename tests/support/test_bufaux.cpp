// Typed wire encodings: integers, strings, both big-number forms, EC points.
#include "support/bufaux.h"

#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/xmalloc.h"

namespace velk {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using Bytes = std::vector<unsigned char>;

// Lets BnPtr release a BIGNUM through the library's own function rather than delete.
struct BnFree {
    void operator()(BIGNUM* bn) const {
        BN_free(bn);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// With a null pointer BN_hex2bn allocates the number, which BnPtr then owns. It returns 0 on bad
// input, and the result would be null. A leading '-' makes the value negative.
BnPtr bn_from_hex(const char* hex) {
    BIGNUM* bn = nullptr;
    EXPECT_GT(BN_hex2bn(&bn, hex), 0) << hex;
    return BnPtr(bn);
}

// Takes two digits per byte, so "0a10" gives 0a and 10. A single digit left at the end is dropped.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Writes lower case digits without separators, so the expected strings must be lower case as well.
std::string to_hex(const void* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // The unsigned type keeps c >> 4 between 0 and 15. A negative char would index before the
        // table.
        unsigned char c = static_cast<const unsigned char*>(p)[i];
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Frames a body as the wire does, with its length in four big-endian bytes first: "abc" becomes
// 00000003616263. The mpint and EC point tests use it too, because those values travel in the same
// frame.
Bytes string_wire(const Bytes& body) {
    Bytes w(4);
    put_u32(w.data(), static_cast<uint32_t>(body.size()));
    w.insert(w.end(), body.begin(), body.end());
    return w;
}

// Gives each test its own buffer, initialised before and freed after it. Table tests reuse that
// buffer for their rows, so a row starts with load or buffer_clear.
class WireTest : public ::testing::Test {
protected:
    void SetUp() override {
        buffer_init(&b);
    }
    void TearDown() override {
        buffer_free(&b);
    }
    void load(const Bytes& bytes) {
        buffer_clear(&b);
        // The data pointer of an empty vector may be null, so the append is skipped.
        if (!bytes.empty()) buffer_append(&b, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // Shows the unread bytes and consumes nothing. Bytes already read by a getter no longer
    // appear.
    std::string contents() const {
        return to_hex(buffer_ptr(&b), buffer_len(&b));
    }
    ByteBuffer b;
};

// --- integers and byte order ---

TEST(ByteOrder, LoadsAndStoresBigEndianAtAnyAlignment) {
    // Eight neighbouring offsets cover every alignment modulo 8, wherever raw itself lies. The
    // last 8-byte store covers offsets 8 to 15, within the 17 bytes.
    unsigned char raw[9 + 8] = {};
    for (size_t shift = 0; shift < 8; shift++) {
        SCOPED_TRACE(shift);
        unsigned char* p = raw + 1 + shift;
        put_u64(p, 0x0102030405060708ULL);
        EXPECT_EQ("0102030405060708", to_hex(p, 8));
        EXPECT_EQ(0x0102030405060708ULL, get_u64(p));
        put_u32(p, 0xfedcba98u);
        EXPECT_EQ("fedcba98", to_hex(p, 4));
        EXPECT_EQ(0xfedcba98u, get_u32(p));
        // The top bit is set, so a load that went through a signed 16-bit type would come back
        // negative.
        put_u16(p, 0x8001);
        EXPECT_EQ("8001", to_hex(p, 2));
        EXPECT_EQ(0x8001, get_u16(p));
    }
}

TEST_F(WireTest, IntegerWritersAndReaders) {
    buffer_put_char(&b, 0x1ff);  // only the low 8 bits
    buffer_put_short(&b, 0xbeef);
    buffer_put_int(&b, 0x80000001u);
    buffer_put_int64(&b, 0xffffffff00000001ULL);
    // One, two, four and eight bytes follow each other without padding, 15 in total. The reads
    // below must use the same order because the wire carries no type marks.
    EXPECT_EQ("ffbeef80000001ffffffff00000001", contents());
    EXPECT_EQ(255, buffer_get_char(&b));  // no sign extension
    EXPECT_EQ(0xbeef, buffer_get_short(&b));
    EXPECT_EQ(0x80000001u, buffer_get_int(&b));
    EXPECT_EQ(0xffffffff00000001ULL, buffer_get_int64(&b));
    EXPECT_EQ(0u, buffer_len(&b));
}

TEST_F(WireTest, NullDestinationsDropTheValue) {
    // Four bytes for the int and eight for the int64 are consumed even though nothing is stored,
    // which leaves the final ff.
    load(from_hex("000000010000000000000002ff"));
    EXPECT_EQ(0, buffer_get_int_ret(nullptr, &b));
    EXPECT_EQ(0, buffer_get_int64_ret(nullptr, &b));
    EXPECT_EQ("ff", contents());
}

TEST_F(WireTest, ShortIntegerReads) {
    // Pairs the two forms of a reader: ret_form reports a failure as -1, plain_form ends the
    // program. The lambdas capture nothing, which is what lets them convert to plain function
    // pointers.
    struct Case {
        const char* name;
        // One byte fewer than the type needs, for example 3 for the four-byte int.
        uint32_t have;
        int (*ret_form)(ByteBuffer*);
        void (*plain_form)(ByteBuffer*);
        const char* own_log;
        const char* fatal_text;
    };
    const Case cases[] = {
        {"char", 0,
         [](ByteBuffer* t) {
             unsigned char v;
             return buffer_get_char_ret(&v, t);
         },
         [](ByteBuffer* t) { buffer_get_char(t); }, "buffer_get_char_ret: buffer_get_ret failed",
         "buffer_get_char: buffer error"},
        {"short", 1,
         [](ByteBuffer* t) {
             uint16_t v;
             return buffer_get_short_ret(&v, t);
         },
         [](ByteBuffer* t) { buffer_get_short(t); }, nullptr, "buffer_get_short: buffer error"},
        {"int", 3,
         [](ByteBuffer* t) {
             uint32_t v;
             return buffer_get_int_ret(&v, t);
         },
         [](ByteBuffer* t) { buffer_get_int(t); }, nullptr, "buffer_get_int: buffer error"},
        {"int64", 7,
         [](ByteBuffer* t) {
             uint64_t v;
             return buffer_get_int64_ret(&v, t);
         },
         [](ByteBuffer* t) { buffer_get_int64(t); }, nullptr, "buffer_get_int: buffer error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(Bytes(c.have, 0x42));
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(-1, c.ret_form(&b));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr("buffer_get_ret: trying to get more bytes"));
        if (c.own_log != nullptr) {
            EXPECT_THAT(err, HasSubstr(c.own_log));
        }
        // A failed read consumes nothing, so the plain form below meets the same short buffer
        // without a new load.
        EXPECT_EQ(c.have, buffer_len(&b));
        // The statement runs in a child process, so neither its exit nor its changes to the buffer
        // reach this test.
        EXPECT_EXIT(c.plain_form(&b), ExitedWithCode(255), c.fatal_text);
    }
}

// --- strings ---

struct StringCase {
    const char* name;
    Bytes wire;
    bool ok;
    const char* log;      // expected error line, or null for none of our own
    uint32_t left_after;  // unread bytes afterwards (a good string gets one more byte after it)
};

std::vector<StringCase> string_cases() {
    // 262144 is 256 * 1024, the largest length accepted, and the next vector is one byte over it.
    Bytes big(262144, 'x');
    Bytes bigger(262145, 'x');
    // A refused length has already been consumed while the body stays, so 00000005616263 leaves 3
    // bytes. With just 3 bytes the length itself cannot be read and they all stay. The row with
    // NULs has an extra ee, so 2 bytes remain once the test adds its own.
    return {
        {"empty string", from_hex("00000000"), true, nullptr, 1},
        {"bytes with NULs", from_hex("0000000300ff00ee"), true, nullptr, 2},
        {"256 KiB is the largest", string_wire(big), true, nullptr, 1},
        {"one more is refused from the length alone", string_wire(bigger), false,
         "buffer_get_string_ret: bad string length 262145", 262145},
        {"no room for the length", from_hex("000000"), false, "buffer_get_string_ret: cannot extract length",
         3},
        {"length past the data", from_hex("00000005616263"), false,
         "buffer_get_string_ret: buffer_get failed", 3},
        {"length 2^32-1", from_hex("ffffffff00"), false,
         "buffer_get_string_ret: bad string length 4294967295", 1},
    };
}

TEST_F(WireTest, StringReaderTable) {
    for (const auto& c : string_cases()) {
        SCOPED_TRACE(c.name);
        load(c.wire);
        if (c.ok) buffer_put_char(&b, 0x99);  // a trailing byte must stay unread
        // A marker value: success must overwrite it and failure must leave it alone.
        uint32_t len = 12345;
        ::testing::internal::CaptureStderr();
        auto* s = static_cast<unsigned char*>(buffer_get_string_ret(&b, &len));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.left_after, buffer_len(&b));
        if (c.ok) {
            ASSERT_NE(nullptr, s);
            // Must be an ASSERT, because len bounds the comparison and the index below.
            ASSERT_EQ(get_u32(c.wire.data()), len);
            EXPECT_EQ(0, memcmp(s, c.wire.data() + 4, len));
            // The terminator lies one past the counted length and is not part of len.
            EXPECT_EQ(0, s[len]);  // terminated for text use
            // The reader returns a separate copy which the caller has to release.
            xfree(s);
            EXPECT_EQ("", err);
        } else {
            EXPECT_EQ(nullptr, s);
            EXPECT_EQ(12345u, len);
            EXPECT_THAT(err, HasSubstr(c.log));
            // The failed call may have consumed the length, so the wire is loaded again. Otherwise
            // the fatal form would start in the middle of the data.
            load(c.wire);
            EXPECT_EXIT(buffer_get_string(&b, nullptr), ExitedWithCode(255),
                        "buffer_get_string: buffer error");
        }
    }
}

// The in-place reader fails like the copying one and never ends the program.
TEST_F(WireTest, StringPtrReaderTable) {
    for (const auto& c : string_cases()) {
        SCOPED_TRACE(c.name);
        load(c.wire);
        if (c.ok) buffer_put_char(&b, 0x99);
        // Taken before the read, since the result is expected exactly 4 bytes further on, just
        // behind the length. It points into the buffer, so there is nothing to free.
        const void* start = buffer_ptr(&b);
        uint32_t len = 12345;
        ::testing::internal::CaptureStderr();
        const void* p = buffer_get_string_ptr_ret(&b, &len);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.left_after, buffer_len(&b));
        if (c.ok) {
            EXPECT_EQ(static_cast<const unsigned char*>(start) + 4, p);
            EXPECT_EQ(get_u32(c.wire.data()), len);
        } else {
            EXPECT_EQ(nullptr, p);
            EXPECT_EQ(12345u, len);
            // The log column holds the texts of the copying reader, so here it is enough that
            // something was printed.
            EXPECT_NE("", err);
            load(c.wire);
            EXPECT_EXIT(buffer_get_string_ptr(&b, nullptr), ExitedWithCode(255),
                        "buffer_get_string_ptr: buffer error");
        }
    }
    // These four bytes are the length 262145 with no body, which shows that the limit is checked
    // before the data. A null length pointer is accepted.
    load(from_hex("00040001"));
    ::testing::internal::CaptureStderr();
    buffer_get_string_ptr_ret(&b, nullptr);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("buffer_get_string_ptr: bad string length 262145"));
}

TEST_F(WireTest, CStrings) {
    struct Case {
        const char* name;
        Bytes body;
        bool ok;
        bool logs;
    };
    // What matters is where the first NUL stands. As the last byte it is accepted with a log line,
    // and it still counts, so "ab" with a NUL has length 3. In {a, 0, 0} it comes earlier, and the
    // string is refused.
    const Case cases[] = {
        {"plain text", {'a', 'b', 'c'}, true, false},
        {"empty", {}, true, false},
        {"one trailing NUL is tolerated", {'a', 'b', 0}, true, true},
        {"inner NUL is refused", {'a', 0, 'b'}, false, false},
        {"inner and trailing NUL", {'a', 0, 0}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(string_wire(c.body));
        uint32_t len = 999;
        ::testing::internal::CaptureStderr();
        char* s = buffer_get_cstring_ret(&b, &len);
        std::string err = ::testing::internal::GetCapturedStderr();
        // The whole string is consumed even when it is refused for its content.
        EXPECT_EQ(0u, buffer_len(&b));
        if (c.logs) {
            EXPECT_THAT(err, HasSubstr("buffer_get_cstring_ret: string contains"));
        } else {
            EXPECT_EQ("", err);
        }
        if (c.ok) {
            ASSERT_NE(nullptr, s);
            EXPECT_EQ(c.body.size(), len);
            // Built with an explicit length so that a trailing NUL takes part in the comparison.
            EXPECT_EQ(std::string(c.body.begin(), c.body.end()), std::string(s, len));
            xfree(s);
        } else {
            EXPECT_EQ(nullptr, s);
            EXPECT_EQ(999u, len);
            load(string_wire(c.body));
            EXPECT_EXIT(buffer_get_cstring(&b, nullptr), ExitedWithCode(255),
                        "buffer_get_cstring: buffer error");
        }
    }
    buffer_clear(&b);
    buffer_put_cstring(&b, "hi");
    // The length is 2: the terminator of the C string is not sent.
    EXPECT_EQ("000000026869", contents());
    EXPECT_EXIT(buffer_put_cstring(&b, nullptr), ExitedWithCode(255), "buffer_put_cstring: s == NULL");
}

// --- mpint ---

TEST_F(WireTest, MpintWriter) {
    struct Case {
        const char* value;  // hex, '-' for negative
        const char* wire;   // null: refused
    };
    // A set top bit would mean a negative number, so a zero byte goes in front: 80 becomes 00 80
    // with length 2, while 7f stays one byte. Zero is an empty body. 8000000000000000 fills 8
    // bytes and therefore needs 9.
    const Case cases[] = {
        {"0", "00000000"},
        {"7f", "000000017f"},
        {"80", "000000020080"},
        {"ff", "0000000200ff"},
        {"100", "000000020100"},
        {"9a378f9b2e332a7", "0000000809a378f9b2e332a7"},
        {"8000000000000000", "00000009008000000000000000"},
        {"-1", nullptr},
        {"-80", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        buffer_clear(&b);
        auto bn = bn_from_hex(c.value);
        ::testing::internal::CaptureStderr();
        int r = buffer_put_bignum2_ret(&b, bn.get());
        std::string err = ::testing::internal::GetCapturedStderr();
        if (c.wire != nullptr) {
            EXPECT_EQ(0, r);
            EXPECT_EQ(c.wire, contents());
        } else {
            EXPECT_EQ(-1, r);
            // A refusal must not leave a length or part of a number behind.
            EXPECT_EQ(0u, buffer_len(&b));
            EXPECT_THAT(err, HasSubstr("buffer_put_bignum2_ret: negative numbers not supported"));
            EXPECT_EXIT(buffer_put_bignum2(&b, bn.get()), ExitedWithCode(255),
                        "buffer_put_bignum2: buffer error");
        }
    }
}

TEST_F(WireTest, MpintReader) {
    Bytes max_ok(8192, 0x11);
    Bytes too_big(8193, 0x11);
    // The limit applies to the bytes on the wire and not to the value: 8191 zeros and a 5 are
    // accepted and mean 5.
    Bytes padded(8192, 0x00);
    padded.back() = 0x05;
    struct Case {
        const char* name;
        Bytes wire;
        const char* value;  // hex; null: refused
        const char* log;
    };
    // The sign is the top bit of the first byte, so 80 alone is refused and 00 80 is accepted. An
    // empty value text marks the number that is too long to write out and is checked by its bit
    // count instead.
    const std::vector<Case> cases = {
        {"empty is zero", from_hex("00000000"), "0", nullptr},
        {"leading zero kept off a high bit", from_hex("000000020080"), "80", nullptr},
        {"redundant leading zeros", from_hex("000000040000007f"), "7F", nullptr},
        {"8192 bytes of zeros and a 5", string_wire(padded), "05", nullptr},
        {"8192 bytes", string_wire(max_ok), "", nullptr},
        {"first byte 0x80 is negative", from_hex("0000000180"), nullptr,
         "buffer_get_bignum2_ret: negative numbers not supported"},
        {"first byte 0xff is negative", from_hex("00000002ff00"), nullptr,
         "buffer_get_bignum2_ret: negative numbers not supported"},
        {"8193 bytes", string_wire(too_big), nullptr,
         "buffer_get_bignum2_ret: cannot handle BN of size 8193"},
        {"truncated", from_hex("000000050102"), nullptr, "buffer_get_bignum2_ret: invalid bignum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.wire);
        // Starts from another value, so a reader that returns 0 without storing anything is
        // noticed.
        auto bn = bn_from_hex("1234");
        ::testing::internal::CaptureStderr();
        int r = buffer_get_bignum2_ret(&b, bn.get());
        std::string err = ::testing::internal::GetCapturedStderr();
        if (c.value != nullptr) {
            ASSERT_EQ(0, r) << err;
            EXPECT_EQ(0u, buffer_len(&b));
            if (*c.value != '\0') {
                EXPECT_EQ(0, BN_cmp(bn.get(), bn_from_hex(c.value).get()));
            } else {
                // The first byte 0x11 is 00010001 and has three leading zero bits, so 65536 - 3
                // bits remain.
                EXPECT_EQ(8192 * 8 - 3, BN_num_bits(bn.get()));
            }
            EXPECT_EQ("", err);
        } else {
            EXPECT_EQ(-1, r);
            EXPECT_THAT(err, HasSubstr(c.log));
            load(c.wire);
            EXPECT_EXIT(buffer_get_bignum2(&b, bn.get()), ExitedWithCode(255),
                        "buffer_get_bignum2: buffer error");
        }
    }
}

TEST_F(WireTest, MpintRoundTripsOverRandomValues) {
    auto bn = BnPtr(BN_new());
    auto back = BnPtr(BN_new());
    // The step is odd, so the bit count modulo 8 takes all eight values. That varies the top bit
    // of the first byte and with it the need for a leading zero.
    for (int bits = 1; bits <= 4200; bits += 37) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(1, BN_rand(bn.get(), bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
        buffer_clear(&b);
        buffer_put_bignum2(&b, bn.get());
        // A marker behind the number. Reading it back shows that the reader stopped exactly at the
        // end.
        buffer_put_char(&b, 0x55);
        buffer_get_bignum2(&b, back.get());
        EXPECT_EQ(0, BN_cmp(bn.get(), back.get()));
        EXPECT_EQ(0x55, buffer_get_char(&b));
    }
}

// --- protocol-1 big numbers ---

TEST_F(WireTest, Protocol1BignumWriter) {
    struct Case {
        const char* value;
        const char* wire;
    };
    // The form is a 16-bit count of bits, then the magnitude in whole bytes. 1ff has 9 bits, so
    // 0009 is followed by 01ff. There is no sign, so 80 needs no leading zero, unlike in the mpint
    // form.
    const Case cases[] = {
        {"1", "000101"},
        {"80", "000880"},
        {"1ff", "000901ff"},
        {"10001", "0011010001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        buffer_clear(&b);
        // The temporary number lives until the end of this statement, long enough for the call.
        buffer_put_bignum(&b, bn_from_hex(c.value).get());
        EXPECT_EQ(c.wire, contents());
        auto back = bn_from_hex("0");
        buffer_get_bignum(&b, back.get());
        EXPECT_EQ(0, BN_cmp(back.get(), bn_from_hex(c.value).get()));
    }
}

// Zero and values past 65535 bits have no form here: refused, not truncated.
TEST_F(WireTest, Protocol1BignumWriterRefusals) {
    auto zero = bn_from_hex("0");
    auto huge = BnPtr(BN_new());
    // Setting bit 65536 makes a number of 65537 bits. Cut to 16 bits, that count would read as 1.
    ASSERT_EQ(1, BN_set_bit(huge.get(), 65536));
    for (const BIGNUM* bn :
         {static_cast<const BIGNUM*>(zero.get()), static_cast<const BIGNUM*>(huge.get())}) {
        buffer_clear(&b);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(-1, buffer_put_bignum_ret(&b, bn));
        EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("buffer_put_bignum_ret: "));
        // Refusal has to come before the bit count is written.
        EXPECT_EQ(0u, buffer_len(&b));
        EXPECT_EXIT(buffer_put_bignum(&b, bn), ExitedWithCode(255), "buffer_put_bignum: buffer error");
    }
}

TEST_F(WireTest, Protocol1BignumReader) {
    struct Case {
        const char* name;
        const char* wire;
        const char* value;
        const char* log;
        uint32_t left;
    };
    // The byte count is (bits + 7) / 8: the count 0x11 is 17 bits and needs 3 bytes, but two
    // follow. The bit count is consumed by then, so 2 bytes are left. If even the count is
    // incomplete, its single byte stays.
    const Case cases[] = {
        {"zero bits is zero", "0000", "0", nullptr, 0},
        {"bit count rounds up to bytes", "000901ff", "1FF", nullptr, 0},
        {"trailing bytes stay", "00080102", "1", nullptr, 1},
        {"no bit count", "00", nullptr, "buffer_get_bignum_ret: invalid length", 1},
        {"short magnitude", "001101ff", nullptr, "buffer_get_bignum_ret: input buffer too small", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(from_hex(c.wire));
        // Not zero, so the "zero bits" row proves that the reader really sets the value.
        auto bn = bn_from_hex("77");
        ::testing::internal::CaptureStderr();
        int r = buffer_get_bignum_ret(&b, bn.get());
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.left, buffer_len(&b));
        if (c.value != nullptr) {
            EXPECT_EQ(0, r);
            EXPECT_EQ(0, BN_cmp(bn.get(), bn_from_hex(c.value).get()));
        } else {
            EXPECT_EQ(-1, r);
            EXPECT_THAT(err, HasSubstr(c.log));
            load(from_hex(c.wire));
            EXPECT_EXIT(buffer_get_bignum(&b, bn.get()), ExitedWithCode(255),
                        "buffer_get_bignum: buffer error");
        }
    }
}

// --- EC points ---

struct GroupFree {
    // Needed like BnFree, because the library allocates groups and points and has its own function
    // to free each of them.
    void operator()(EC_GROUP* g) const {
        EC_GROUP_free(g);
    }
};
struct PointFree {
    void operator()(EC_POINT* p) const {
        EC_POINT_free(p);
    }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

TEST_F(WireTest, EcPointsRoundTripPerCurve) {
    struct Case {
        int nid;
        uint32_t wire_len;
    };
    // An uncompressed point is one form byte and two coordinates of the field size: 1 + 2 * 32 =
    // 65, 1 + 2 * 48 = 97, and 1 + 2 * 66 = 133, as 521 bits round up to 66 bytes.
    const Case cases[] = {{NID_X9_62_prime256v1, 65}, {NID_secp384r1, 97}, {NID_secp521r1, 133}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nid);
        GroupPtr group(EC_GROUP_new_by_curve_name(c.nid));
        ASSERT_TRUE(group);
        PointPtr point(EC_POINT_new(group.get()));
        auto k = bn_from_hex("1d2c3b4a59687");
        // The scalar is in the place of the generator's factor, so the result is k times the
        // generator, a point on whichever curve the row names.
        ASSERT_EQ(1, EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, nullptr));
        buffer_clear(&b);
        buffer_put_ecpoint(&b, group.get(), point.get());
        ASSERT_EQ(4 + c.wire_len, buffer_len(&b));
        const auto* w = static_cast<const unsigned char*>(buffer_ptr(&b));
        EXPECT_EQ(c.wire_len, get_u32(w));
        // The first body byte, after the four length bytes, is the mark of the uncompressed form.
        EXPECT_EQ(0x04, w[4]);
        PointPtr back(EC_POINT_new(group.get()));
        buffer_get_ecpoint(&b, group.get(), back.get());
        // Compares the points themselves and not their encodings; 0 means equal.
        EXPECT_EQ(0, EC_POINT_cmp(group.get(), point.get(), back.get(), nullptr));
        EXPECT_EQ(0u, buffer_len(&b));
    }
}

TEST_F(WireTest, EcPointRefusals) {
    GroupPtr p256(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    PointPtr point(EC_POINT_new(p256.get()));
    ASSERT_EQ(1, EC_POINT_mul(p256.get(), point.get(), bn_from_hex("5").get(), nullptr, nullptr, nullptr));
    // A valid encoding from which the off-curve and short bodies are made, so each of those
    // differs from it in one respect.
    unsigned char good[65];
    ASSERT_EQ(65u,
              EC_POINT_point2oct(p256.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, good, 65, nullptr));
    Bytes off_curve(good, good + 65);
    // Changes the lowest bit of y. Length and form byte stay right, so the coordinates are the one
    // thing left to refuse.
    off_curve[64] ^= 1;
    // 33 is the proper length of a compressed point here, one form byte and 32 for x, so the form
    // byte is what gets it refused.
    Bytes compressed(33, 0x11);
    compressed[0] = 0x02;
    // One byte above 133, the length of a point on the largest curve used in these tests.
    Bytes long_form(134, 0x04);
    Bytes short_form(good, good + 64);  // valid prefix, wrong length for the curve
    struct Case {
        const char* name;
        Bytes wire;
        const char* log;
    };
    // For the off-curve and short rows the check stops at the function name, since the rest of the
    // text is not fixed here.
    const std::vector<Case> cases = {
        {"empty", string_wire({}), "buffer_get_ecpoint_ret: EC_POINT buffer is empty"},
        {"134 bytes", string_wire(long_form), "buffer_get_ecpoint_ret: EC_POINT too long: 134 > max 133"},
        {"compressed form", string_wire(compressed),
         "buffer_get_ecpoint_ret: EC_POINT is in an incorrect form: 0x02 (want 0x04)"},
        {"not on the curve", string_wire(off_curve), "buffer_get_ecpoint_ret: "},
        {"wrong length for the curve", string_wire(short_form), "buffer_get_ecpoint_ret: "},
        {"no string", from_hex("0000"), "buffer_get_ecpoint_ret: invalid point"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.wire);
        // A fresh target for each row, so no result of an earlier row can carry over.
        PointPtr out(EC_POINT_new(p256.get()));
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(-1, buffer_get_ecpoint_ret(&b, p256.get(), out.get()));
        EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(c.log));
        // The first call may have consumed the string, so the fatal form gets a full copy again.
        load(c.wire);
        EXPECT_EXIT(buffer_get_ecpoint(&b, p256.get(), out.get()), ExitedWithCode(255),
                    "buffer_get_ecpoint: buffer error");
    }
    // The point at infinity encodes as one zero byte, which readers refuse.
    PointPtr inf(EC_POINT_new(p256.get()));
    ASSERT_EQ(1, EC_POINT_set_to_infinity(p256.get(), inf.get()));
    buffer_clear(&b);
    // The writer accepts this point although the reader would not, so a successful write does not
    // promise that the value can be read back.
    ASSERT_EQ(0, buffer_put_ecpoint_ret(&b, p256.get(), inf.get()));
    EXPECT_EQ("0000000100", contents());
}

}  // namespace
}  // namespace velk
