// Typed readers and writers of the protocol's data types over a ByteBuffer.
#include "support/bufaux.h"

#include <cstring>
#include <memory>

#include <strings.h>

#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Deleter for BnCtxPtr, so that each return path of the point functions releases the context.
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const {
        BN_CTX_free(ctx);
    }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

// Temporary copies of numbers and points may be secret: wipe before release.
void wipe_free(void* p, size_t len) {
    // Unlike a plain memset, explicit_bzero is not dropped by the optimizer just before a release.
    explicit_bzero(p, len);
    xfree(p);
}

BnCtxPtr new_bn_ctx(const char* func) {
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) fatal("%s: BN_CTX_new failed", func);
    return ctx;
}

}  // namespace

uint16_t get_u16(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    // Big-endian: bytes 12 34 (hex) give 0x1234. The bytes need no alignment, as they are read one
    // at a time.
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t get_u32(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    // Each byte is widened before its shift; as an int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

uint64_t get_u64(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    // The high word comes first, matching put_u64.
    return (uint64_t{get_u32(b)} << 32) | get_u32(b + 4);
}

void put_u16(void* p, uint16_t v) {
    auto* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v >> 8);
    b[1] = static_cast<unsigned char>(v);
}

void put_u32(void* p, uint32_t v) {
    auto* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}

void put_u64(void* p, uint64_t v) {
    auto* b = static_cast<unsigned char*>(p);
    put_u32(b, static_cast<uint32_t>(v >> 32));
    put_u32(b + 4, static_cast<uint32_t>(v));
}

// --- integers ---

void buffer_put_char(ByteBuffer* buffer, int value) {
    // Only the low eight bits of value are written.
    unsigned char ch = static_cast<unsigned char>(value);
    buffer_append(buffer, &ch, 1);
}

int buffer_get_char_ret(unsigned char* ret, ByteBuffer* buffer) {
    if (buffer_get_ret(buffer, ret, 1) == -1) {
        error("buffer_get_char_ret: buffer_get_ret failed");
        return -1;
    }
    return 0;
}

// The result is 0 to 255, so no return value signals an error. Like the other plain readers, it
// relies on fatal not returning, since ch is unset on failure.
int buffer_get_char(ByteBuffer* buffer) {
    unsigned char ch;
    if (buffer_get_char_ret(&ch, buffer) == -1) fatal("buffer_get_char: buffer error");
    return ch;
}

void buffer_put_short(ByteBuffer* buffer, uint16_t value) {
    unsigned char buf[2];
    put_u16(buf, value);
    buffer_append(buffer, buf, sizeof(buf));
}

int buffer_get_short_ret(uint16_t* ret, ByteBuffer* buffer) {
    unsigned char buf[2];
    // buffer_get_ret takes nothing when too few bytes are left, so a failed integer read leaves
    // the buffer where it was.
    if (buffer_get_ret(buffer, buf, sizeof(buf)) == -1) return -1;
    *ret = get_u16(buf);
    return 0;
}

uint16_t buffer_get_short(ByteBuffer* buffer) {
    uint16_t v;
    if (buffer_get_short_ret(&v, buffer) == -1) fatal("buffer_get_short: buffer error");
    return v;
}

void buffer_put_int(ByteBuffer* buffer, uint32_t value) {
    unsigned char buf[4];
    put_u32(buf, value);
    buffer_append(buffer, buf, sizeof(buf));
}

int buffer_get_int_ret(uint32_t* ret, ByteBuffer* buffer) {
    unsigned char buf[4];
    if (buffer_get_ret(buffer, buf, sizeof(buf)) == -1) return -1;
    // A null ret reads past the four bytes and drops the value.
    if (ret != nullptr) *ret = get_u32(buf);
    return 0;
}

uint32_t buffer_get_int(ByteBuffer* buffer) {
    uint32_t v;
    if (buffer_get_int_ret(&v, buffer) == -1) fatal("buffer_get_int: buffer error");
    return v;
}

void buffer_put_int64(ByteBuffer* buffer, uint64_t value) {
    unsigned char buf[8];
    put_u64(buf, value);
    buffer_append(buffer, buf, sizeof(buf));
}

int buffer_get_int64_ret(uint64_t* ret, ByteBuffer* buffer) {
    unsigned char buf[8];
    if (buffer_get_ret(buffer, buf, sizeof(buf)) == -1) return -1;
    // As in buffer_get_int_ret, a null ret just skips the field.
    if (ret != nullptr) *ret = get_u64(buf);
    return 0;
}

uint64_t buffer_get_int64(ByteBuffer* buffer) {
    uint64_t v;
    if (buffer_get_int64_ret(&v, buffer) == -1) fatal("buffer_get_int: buffer error");
    return v;
}

// --- strings ---

void buffer_put_string(ByteBuffer* buffer, const void* buf, uint32_t len) {
    // The wire form is a four-byte length and then the raw bytes: "abc" becomes 00 00 00 03 61 62
    // 63. BUFFER_MAX_STRING is not applied here, only when reading.
    buffer_put_int(buffer, len);
    buffer_append(buffer, buf, len);
}

// Returns a fresh copy that the caller releases with xfree, or null. On failure *length_ptr is
// untouched, but a length field that was read stays consumed, so the buffer cannot simply be read
// again from the same place.
void* buffer_get_string_ret(ByteBuffer* buffer, uint32_t* length_ptr) {
    uint32_t len;
    if (buffer_get_int_ret(&len, buffer) != 0) {
        error("buffer_get_string_ret: cannot extract length");
        return nullptr;
    }
    // Refused from the length field alone, so a peer cannot make us allocate.
    if (len > BUFFER_MAX_STRING) {
        error("buffer_get_string_ret: bad string length %u", len);
        return nullptr;
    }
    // The extra byte holds the terminator added below, and makes the size nonzero even for an
    // empty string.
    auto* value = static_cast<unsigned char*>(xmalloc(size_t{len} + 1));
    if (buffer_get_ret(buffer, value, len) == -1) {
        error("buffer_get_string_ret: buffer_get failed");
        xfree(value);
        return nullptr;
    }
    // The terminator is not counted in the length. The data may hold NULs of its own, so binary
    // strings must be handled by length.
    value[len] = '\0';
    if (length_ptr != nullptr) *length_ptr = len;
    return value;
}

void* buffer_get_string(ByteBuffer* buffer, uint32_t* length_ptr) {
    void* ret = buffer_get_string_ret(buffer, length_ptr);
    if (ret == nullptr) fatal("buffer_get_string: buffer error");
    return ret;
}

void buffer_put_cstring(ByteBuffer* buffer, const char* s) {
    if (s == nullptr) fatal("buffer_put_cstring: s == NULL");
    // The terminating NUL is not sent.
    buffer_put_string(buffer, s, static_cast<uint32_t>(strlen(s)));
}

// Reads a string meant as text. The length goes into a local first, because the NUL search needs
// it even when the caller passes no length_ptr, and so that a refused text leaves the caller's
// length alone.
char* buffer_get_cstring_ret(ByteBuffer* buffer, uint32_t* length_ptr) {
    uint32_t len;
    auto* ret = static_cast<char*>(buffer_get_string_ret(buffer, &len));
    if (ret == nullptr) return nullptr;
    const char* nul = static_cast<const char*>(memchr(ret, '\0', len));
    if (nul != nullptr) {
        // A single trailing NUL is tolerated; one inside the text could hide
        // the rest of it from whoever checks the string.
        if (nul != ret + len - 1) {
            // For instance "a\0b" has len 3 and its first NUL at index 1 instead of 2, so it is
            // wiped and refused.
            wipe_free(ret, len);
            return nullptr;
        }
        error("buffer_get_cstring_ret: string contains \\0");
    }
    // A tolerated trailing NUL is still counted: "ab\0" reports 3, while strlen gives 2.
    if (length_ptr != nullptr) *length_ptr = len;
    return ret;
}

char* buffer_get_cstring(ByteBuffer* buffer, uint32_t* length_ptr) {
    char* ret = buffer_get_cstring_ret(buffer, length_ptr);
    if (ret == nullptr) fatal("buffer_get_cstring: buffer error");
    return ret;
}

// Avoids the copy: the result points into the buffer itself, so it has no added terminator and
// must not be freed. It holds only until the buffer is appended to, compacted or released, as
// these may move or overwrite the bytes.
const void* buffer_get_string_ptr_ret(ByteBuffer* buffer, uint32_t* length_ptr) {
    uint32_t len;
    if (buffer_get_int_ret(&len, buffer) != 0) return nullptr;
    if (len > BUFFER_MAX_STRING) {
        error("buffer_get_string_ptr: bad string length %u", len);
        return nullptr;
    }
    // Taken before the consume, which moves the read position past the string. Consuming moves no
    // bytes, so the pointer stays good afterwards.
    const void* ptr = buffer_ptr(buffer);
    if (buffer_consume_ret(buffer, len) == -1) return nullptr;
    if (length_ptr != nullptr) *length_ptr = len;
    return ptr;
}

const void* buffer_get_string_ptr(ByteBuffer* buffer, uint32_t* length_ptr) {
    const void* ret = buffer_get_string_ptr_ret(buffer, length_ptr);
    if (ret == nullptr) fatal("buffer_get_string_ptr: buffer error");
    return ret;
}

// --- protocol-1 big numbers ---

int buffer_put_bignum_ret(ByteBuffer* buffer, const BIGNUM* value) {
    int bits = BN_num_bits(value);
    // Rounds up to whole bytes: 0x1ff has 9 bits and takes 2 bytes, written as 00 09 01 ff.
    int bin_size = (bits + 7) / 8;
    // Zero has no magnitude bytes in this form; refuse it rather than end the
    // program from inside a fallible writer.
    if (bin_size <= 0 || bits > 0xffff) {
        error("buffer_put_bignum_ret: cannot encode number of %d bits", bits);
        return -1;
    }
    auto* buf = static_cast<unsigned char*>(xmalloc(static_cast<size_t>(bin_size)));
    // BN_bn2bin writes the magnitude big-endian without leading zeros, so its count has to equal
    // bin_size.
    int oi = BN_bn2bin(value, buf);
    if (oi != bin_size) {
        error("buffer_put_bignum_ret: BN_bn2bin() failed: oi %d != bin_size %d", oi, bin_size);
        wipe_free(buf, static_cast<size_t>(bin_size));
        return -1;
    }
    // Nothing is appended until the conversion has succeeded, so a failed call leaves the buffer
    // unchanged.
    buffer_put_short(buffer, static_cast<uint16_t>(bits));
    buffer_append(buffer, buf, static_cast<uint32_t>(bin_size));
    wipe_free(buf, static_cast<size_t>(bin_size));
    return 0;
}

void buffer_put_bignum(ByteBuffer* buffer, const BIGNUM* value) {
    if (buffer_put_bignum_ret(buffer, value) == -1) fatal("buffer_put_bignum: buffer error");
}

int buffer_get_bignum_ret(ByteBuffer* buffer, BIGNUM* value) {
    unsigned char buf[2];
    if (buffer_get_ret(buffer, buf, sizeof(buf)) == -1) {
        error("buffer_get_bignum_ret: invalid length");
        return -1;
    }
    uint32_t bits = get_u16(buf);
    // The 16-bit count bounds this by itself: 65535 bits give 8192 bytes.
    uint32_t bytes = (bits + 7) / 8;
    // The conversion below reads straight from the buffer's storage and does no bounds check of
    // its own, so this test must come first.
    if (buffer_len(buffer) < bytes) {
        error("buffer_get_bignum_ret: input buffer too small");
        return -1;
    }
    if (BN_bin2bn(static_cast<const unsigned char*>(buffer_ptr(buffer)), static_cast<int>(bytes), value) ==
        nullptr) {
        error("buffer_get_bignum_ret: BN_bin2bn failed");
        return -1;
    }
    // Consumed only after the conversion. If that fails, the magnitude is still unread, though the
    // two count bytes are gone.
    if (buffer_consume_ret(buffer, bytes) == -1) {
        error("buffer_get_bignum_ret: buffer_consume failed");
        return -1;
    }
    return 0;
}

void buffer_get_bignum(ByteBuffer* buffer, BIGNUM* value) {
    if (buffer_get_bignum_ret(buffer, value) == -1) fatal("buffer_get_bignum: buffer error");
}

// --- mpint ---

int buffer_put_bignum2_ret(ByteBuffer* buffer, const BIGNUM* value) {
    if (BN_is_zero(value)) {
        // Zero is the empty string, a length of 0 with no bytes after it.
        buffer_put_int(buffer, 0);
        return 0;
    }
    if (BN_is_negative(value)) {
        error("buffer_put_bignum2_ret: negative numbers not supported");
        return -1;
    }
    // One byte more than the magnitude, for the leading zero that may be needed.
    int bytes = BN_num_bytes(value) + 1;
    if (bytes < 2) {
        error("buffer_put_bignum2_ret: BN too small");
        return -1;
    }
    auto* buf = static_cast<unsigned char*>(xmalloc(static_cast<size_t>(bytes)));
    buf[0] = 0x00;
    int oi = BN_bn2bin(value, buf + 1);
    if (oi < 0 || oi != bytes - 1) {
        error("buffer_put_bignum2_ret: BN_bn2bin() failed: oi %d != bin_size %d", oi, bytes);
        wipe_free(buf, static_cast<size_t>(bytes));
        return -1;
    }
    // The leading zero keeps a top bit from reading as a sign.
    bool hasnohigh = (buf[1] & 0x80) == 0;
    // hasnohigh counts as 0 or 1 here: when the top bit is clear, the start moves past the zero
    // byte and the length drops by one.
    buffer_put_string(buffer, buf + hasnohigh, static_cast<uint32_t>(bytes - hasnohigh));
    wipe_free(buf, static_cast<size_t>(bytes));
    return 0;
}

void buffer_put_bignum2(ByteBuffer* buffer, const BIGNUM* value) {
    if (buffer_put_bignum2_ret(buffer, value) == -1) fatal("buffer_put_bignum2: buffer error");
}

// Reads the string first and checks it afterwards, so a refused number has still been consumed. An
// empty string gives zero, the counterpart of what the writer does.
int buffer_get_bignum2_ret(ByteBuffer* buffer, BIGNUM* value) {
    uint32_t len;
    auto* bin = static_cast<unsigned char*>(buffer_get_string_ret(buffer, &len));
    if (bin == nullptr) {
        error("buffer_get_bignum2_ret: invalid bignum");
        return -1;
    }
    // Only the last branch sets 0; the others fall through to the shared wipe below.
    int ret = -1;
    // The top bit of the first byte is the sign in this format. A positive number that needs that
    // bit carries a leading zero byte, which passes.
    if (len > 0 && (bin[0] & 0x80) != 0) {
        error("buffer_get_bignum2_ret: negative numbers not supported");
    } else if (len > BUFFER_MAX_BIGNUM) {
        error("buffer_get_bignum2_ret: cannot handle BN of size %d", static_cast<int>(len));
    } else if (BN_bin2bn(bin, static_cast<int>(len), value) == nullptr) {
        error("buffer_get_bignum2_ret: BN_bin2bn failed");
    } else {
        ret = 0;
    }
    wipe_free(bin, len);
    return ret;
}

void buffer_get_bignum2(ByteBuffer* buffer, BIGNUM* value) {
    if (buffer_get_bignum2_ret(buffer, value) == -1) fatal("buffer_get_bignum2: buffer error");
}

// --- EC points ---

int buffer_put_ecpoint_ret(ByteBuffer* buffer, const EC_GROUP* curve, const EC_POINT* point) {
    // Named once because new_bn_ctx puts it in its message as well.
    static constexpr const char* func = "buffer_put_ecpoint_ret";
    BnCtxPtr ctx = new_bn_ctx(func);
    // With a null output the library only reports the size needed. For a 256-bit curve that is 1 +
    // 32 + 32 = 65 bytes: the form marker and two coordinates.
    size_t len = EC_POINT_point2oct(curve, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get());
    if (len > BUFFER_MAX_ECPOINT) {
        error("%s: giant EC point: len = %lu (max %u)", func, static_cast<unsigned long>(len),
              BUFFER_MAX_ECPOINT);
        return -1;
    }
    // The library answers 0 when it cannot encode the point at all.
    if (len == 0) {
        error("%s: EC_POINT_point2oct failed", func);
        return -1;
    }
    auto* buf = static_cast<unsigned char*>(xmalloc(len));
    int ret = -1;
    // The second call does the encoding; any count other than the size just measured is treated as
    // failure, and nothing is appended.
    if (EC_POINT_point2oct(curve, point, POINT_CONVERSION_UNCOMPRESSED, buf, len, ctx.get()) != len) {
        error("%s: EC_POINT_point2oct length mismatch", func);
    } else {
        buffer_put_string(buffer, buf, static_cast<uint32_t>(len));
        ret = 0;
    }
    wipe_free(buf, len);
    return ret;
}

void buffer_put_ecpoint(ByteBuffer* buffer, const EC_GROUP* curve, const EC_POINT* point) {
    if (buffer_put_ecpoint_ret(buffer, curve, point) == -1) fatal("%s: buffer error", "buffer_put_ecpoint");
}

// Fills a point the caller has created for this curve. The string is consumed whether or not the
// point is accepted.
int buffer_get_ecpoint_ret(ByteBuffer* buffer, const EC_GROUP* curve, EC_POINT* point) {
    static constexpr const char* func = "buffer_get_ecpoint_ret";
    uint32_t len;
    auto* buf = static_cast<unsigned char*>(buffer_get_string_ret(buffer, &len));
    if (buf == nullptr) {
        error("%s: invalid point", func);
        return -1;
    }
    BnCtxPtr ctx = new_bn_ctx(func);
    // The order of the tests matters: the empty case is ruled out before buf[0] is looked at, and
    // the form byte is checked before the library decodes. Compressed points fail the form test,
    // and so does the point at infinity, whose encoding is the single byte 00.
    int ret = -1;
    if (len > BUFFER_MAX_ECPOINT) {
        error("%s: EC_POINT too long: %u > max %u", func, len, BUFFER_MAX_ECPOINT);
    } else if (len == 0) {
        error("%s: EC_POINT buffer is empty", func);
    } else if (buf[0] != POINT_CONVERSION_UNCOMPRESSED) {
        error("%s: EC_POINT is in an incorrect form: 0x%02x (want 0x%02x)", func, buf[0],
              POINT_CONVERSION_UNCOMPRESSED);
    } else if (EC_POINT_oct2point(curve, point, buf, len, ctx.get()) != 1) {
        error("%s: EC_POINT_oct2point failed", func);
    } else {
        ret = 0;
    }
    // Reached by accepted and refused points alike; the decoded point does not depend on buf.
    wipe_free(buf, len);
    return ret;
}

void buffer_get_ecpoint(ByteBuffer* buffer, const EC_GROUP* curve, EC_POINT* point) {
    if (buffer_get_ecpoint_ret(buffer, curve, point) == -1) fatal("%s: buffer error", "buffer_get_ecpoint");
}

}  // namespace velk
