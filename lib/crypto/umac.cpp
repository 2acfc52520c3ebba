/*
 * Computes a message tag by hashing the message under secret keys and XORing the hash with an AES
 * block made from the nonce. update feeds the message to nh, which compresses up to 1024 bytes
 * into one 64-bit value per stream; l2_fold chains those values through a polynomial, and l3
 * shrinks the outcome to 4 bytes per stream. Messages of at most 1024 bytes skip the polynomial. S
 * is the number of parallel streams, 2 or 4. Keys are derived once at creation, and a final call
 * resets only the message state, so the context can be used again.
 */
#include "crypto/umac.h"

#include <cstring>

#include <openssl/evp.h>

#include "crypto/providers.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

using u128 = unsigned __int128;

constexpr uint32_t L1_CHUNK = 1024;  // bytes of message per NH key pass
constexpr uint32_t HASH_BUF = 64;
constexpr uint32_t NH_GROUP = 32;  // bytes NH consumes at a time
constexpr uint64_t P36 = (uint64_t{1} << 36) - 5;
constexpr uint64_t P64 = ~uint64_t{0} - 58;            // 2^64 - 59
// Words from here up take two polynomial steps, because a word of P64 or more would otherwise act
// like a small one modulo P64.
constexpr uint64_t POLY64_RANGE = ~uint64_t{0} << 32;  // 2^64 - 2^32
constexpr u128 P128 = ~u128{0} - 158;                  // 2^128 - 159
constexpr u128 POLY128_RANGE = ~u128{0} << 96;         // 2^128 - 2^96
constexpr uint64_t POLY_KEY_MASK64 = 0x01FFFFFF01FFFFFFULL;
// Up to this many L1 results (2^17 bytes of them, messages up to 16 MiB) the
// L2 hash is the 64-bit polynomial alone; longer messages continue in the
// 128-bit one.
constexpr uint32_t POLY64_MAX_WORDS = 1u << 14;

// Between updates buf_len is below 64 and chunk_len is a multiple of 64 up to 1024, so chunk_len /
// 4 is a valid start in nh_key. Stream s reads that key 16 * s bytes further on, hence the 16
// extra bytes per additional stream: 1040 bytes for S = 2, 1072 for S = 4.
template <int S>
struct UmacState {
    // Universal hash.
    uint32_t nh_key[(L1_CHUNK + 16 * (S - 1)) / 4];
    uint8_t buf[HASH_BUF];
    uint32_t buf_len;
    uint32_t chunk_len;  // bytes of the current chunk already through NH
    uint64_t nh_acc[S];
    uint64_t poly64_key[S];
    uint64_t poly64_acc[S];
    u128 poly128_key[S];
    u128 poly128_acc[S];
    uint64_t poly128_half[S];  // first half of a 128-bit word not yet complete
    uint32_t l2_words;         // L1 results folded into L2 for this message
    uint64_t l3_key1[S][8];
    uint32_t l3_key2[S];
    uint32_t msg_len;
    // Pseudorandom function.
    uint8_t cache[16];
    // The block whose encryption is in cache. The two must change together, since pdf_block skips
    // AES when its input equals this one.
    uint8_t pdf_input[16];
    EVP_CIPHER_CTX* aes;
    // The pointer xmalloc returned; the context itself may start up to 15 bytes later, so this is
    // what goes to xfree.
    void* alloc;
};

EVP_CIPHER_CTX* aes_new(const uint8_t key[16]) {
    const EVP_CIPHER* ecb = crypto_cipher("AES-128-ECB");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ecb == nullptr || ctx == nullptr || EVP_EncryptInit_ex(ctx, ecb, nullptr, key, nullptr) != 1)
        fatal("%s: cannot set up AES-128", __func__);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return ctx;
}

void aes_block(EVP_CIPHER_CTX* ctx, uint8_t out[16], const uint8_t in[16]) {
    if (EVP_Cipher(ctx, out, in, 16) < 0) fatal("%s: AES failed", __func__);
}

// The key-derivation function: AES in counter mode under the user's key.
void kdf(EVP_CIPHER_CTX* ctx, uint64_t index, uint8_t* out, size_t nbytes) {
    // The input block is the index in its first 8 bytes and a counter from 1 in its last 8, so
    // keys drawn under different indexes come from different blocks. A request that is not a
    // multiple of 16 uses the front of the last block.
    uint8_t in[16], block[16];
    put_u64(in, index);
    for (uint64_t i = 1; nbytes > 0; i++) {
        put_u64(in + 8, i);
        aes_block(ctx, block, in);
        size_t n = nbytes < 16 ? nbytes : 16;
        memcpy(out, block, n);
        out += n;
        nbytes -= n;
    }
    explicit_bzero(block, sizeof(block));
}

uint32_t get_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Adds nbytes, a multiple of 32, to the current chunk's sums. The key position follows chunk_len,
// so the pieces of a chunk may arrive in separate calls but must come in order. Word sums wrap at
// 32 bits and the accumulator at 64 bits; both wraps are part of the hash.
template <int S>
void nh(UmacState<S>* st, const uint8_t* m, size_t nbytes) {
    const uint32_t* k = st->nh_key + st->chunk_len / 4;
    for (size_t g = 0; g < nbytes; g += NH_GROUP, k += 8) {
        uint32_t w[8];
        for (int i = 0; i < 8; i++) w[i] = get_le32(m + g + 4 * i);
        for (int s = 0; s < S; s++) {
            const uint32_t* ks = k + 4 * s;
            uint64_t sum = 0;
            for (int i = 0; i < 4; i++)
                sum += uint64_t{static_cast<uint32_t>(w[i] + ks[i])} *
                       static_cast<uint32_t>(w[i + 4] + ks[i + 4]);
            st->nh_acc[s] += sum;
        }
    }
    st->chunk_len += static_cast<uint32_t>(nbytes);
}

// Returns k * y + m modulo P64. A word of 2^64 - 2^32 or more is sent as the marker P64 - 1
// followed by the word minus 59; for example 2^64 - 1 becomes 2^64 - 60, which is below P64.
uint64_t poly64_step(uint64_t y, uint64_t k, uint64_t m) {
    if (m >= POLY64_RANGE) {
        y = static_cast<uint64_t>((u128{k} * y + (P64 - 1)) % P64);
        m -= ~uint64_t{0} - P64 + 1;
    }
    return static_cast<uint64_t>((u128{k} * y + m) % P64);
}

// (k * y + add) mod 2^128 - 159.
u128 mulmod128(u128 k, u128 y, u128 add) {
    auto lo = [](u128 v) { return static_cast<uint64_t>(v); };
    auto hi = [](u128 v) { return static_cast<uint64_t>(v >> 64); };
    u128 p00 = u128{lo(k)} * lo(y), p01 = u128{lo(k)} * hi(y);
    u128 p10 = u128{hi(k)} * lo(y), p11 = u128{hi(k)} * hi(y);
    // Each column adds a few 64-bit halves in a 128-bit variable, so its carry is kept in the
    // upper half and passed on to the next column.
    u128 mid = u128{hi(p00)} + lo(p01) + lo(p10);
    u128 top = u128{hi(mid)} + hi(p01) + hi(p10) + lo(p11);
    u128 low = (mid << 64) | lo(p00);
    u128 high = ((u128{hi(top) + hi(p11)}) << 64) | lo(top);
    u128 s = low + add;
    high += s < add;
    // 2^128 = 159 modulo p: fold the high half in until nothing is left over.
    u128 a = u128{lo(high)} * 159;
    u128 b = u128{hi(high)} * 159 + hi(a);
    u128 t = (b << 64) | lo(a);
    s += t;
    uint64_t extra = hi(b) + (s < t);
    while (extra != 0) {
        u128 f = u128{extra} * 159;
        s += f;
        extra = s < f;
    }
    // s is below 2^128, which is less than twice P128, so one subtraction is enough.
    if (s >= P128) s -= P128;
    return s;
}

// Same scheme as poly64_step with 128-bit words: the marker is P128 - 1 and the offset is 159.
u128 poly128_step(u128 y, u128 k, u128 m) {
    if (m >= POLY128_RANGE) {
        y = mulmod128(k, y, P128 - 1);
        m -= ~u128{0} - P128 + 1;
    }
    return mulmod128(k, y, m);
}

// Expects nh_acc to include the chunk's bit length already. Words 0 to 16383 go to the 64-bit
// polynomial, later ones in pairs to the 128-bit one: word 16384 waits in poly128_half and word
// 16385 completes it.
template <int S>
void l2_fold(UmacState<S>* st) {
    uint32_t w = st->l2_words++;
    for (int s = 0; s < S; s++) {
        uint64_t m = st->nh_acc[s];
        if (w < POLY64_MAX_WORDS) {
            st->poly64_acc[s] = poly64_step(st->poly64_acc[s], st->poly64_key[s], m);
            continue;
        }
        // The 64-bit result becomes the first input of the 128-bit polynomial, so the earlier
        // words still count in the tag.
        if (w == POLY64_MAX_WORDS)
            st->poly128_acc[s] = poly128_step(1, st->poly128_key[s], st->poly64_acc[s]);
        if ((w - POLY64_MAX_WORDS) % 2 == 0)
            st->poly128_half[s] = m;
        else
            st->poly128_acc[s] =
                poly128_step(st->poly128_acc[s], st->poly128_key[s], (u128{st->poly128_half[s]} << 64) | m);
    }
}

// A complete 1024-byte chunk followed by more message.
template <int S>
void finish_chunk(UmacState<S>* st) {
    for (int s = 0; s < S; s++) st->nh_acc[s] += uint64_t{L1_CHUNK} * 8;
    l2_fold(st);
    for (int s = 0; s < S; s++) st->nh_acc[s] = 0;
    st->chunk_len = 0;
}

// The L2 result of stream s as its high and low 64 bits.
template <int S>
void l2_result(UmacState<S>* st, int s, uint64_t* hi, uint64_t* lo) {
    if (st->l2_words <= POLY64_MAX_WORDS) {
        *hi = 0;
        *lo = st->poly64_acc[s];
        return;
    }
    // The 128-bit polynomial's input ends with a 0x80 byte, zero-padded.
    u128 last = (st->l2_words - POLY64_MAX_WORDS) % 2 ? (u128{st->poly128_half[s]} << 64) | (u128{0x80} << 56)
                                                      : u128{0x80} << 120;
    // With 16385 words one half is pending and the 0x80 byte fills the top of the low half; with
    // 16386 the pad is a word of its own.
    u128 y = poly128_step(st->poly128_acc[s], st->poly128_key[s], last);
    *hi = static_cast<uint64_t>(y >> 64);
    *lo = static_cast<uint64_t>(y);
}

// Cuts the 128-bit input into eight 16-bit pieces, highest first, each multiplied by its own key.
// A product is below 2^52, so the sum of eight cannot overflow 64 bits. For a short message hi is
// 0 and only the last four keys matter.
uint32_t l3(const uint64_t key1[8], uint32_t key2, uint64_t hi, uint64_t lo) {
    uint64_t y = 0;
    for (int i = 0; i < 4; i++) {
        y += ((hi >> (48 - 16 * i)) & 0xffff) * key1[i];
        y += ((lo >> (48 - 16 * i)) & 0xffff) * key1[4 + i];
    }
    return static_cast<uint32_t>(y % P36) ^ key2;
}

// Clears the message state only. Keys, the AES context and the cached pad block stay, and the
// polynomials restart from 1.
template <int S>
void reset(UmacState<S>* st) {
    explicit_bzero(st->buf, sizeof(st->buf));
    st->buf_len = 0;
    st->chunk_len = 0;
    st->l2_words = 0;
    st->msg_len = 0;
    for (int s = 0; s < S; s++) {
        st->nh_acc[s] = 0;
        st->poly64_acc[s] = 1;
        st->poly128_acc[s] = 1;
        st->poly128_half[s] = 0;
    }
}

template <int S>
void setup_keys(UmacState<S>* st, const uint8_t key[16]) {
    EVP_CIPHER_CTX* user = aes_new(key);
    uint8_t pdf_key[16];
    kdf(user, 0, pdf_key, sizeof(pdf_key));
    st->aes = aes_new(pdf_key);
    explicit_bzero(pdf_key, sizeof(pdf_key));
    memset(st->pdf_input, 0, sizeof(st->pdf_input));
    // Fills the cache for the zero input block, so that cache and pdf_input agree before the first
    // pdf_block call.
    aes_block(st->aes, st->cache, st->pdf_input);

    // Sized for the NH key, the largest request; the later derivations reuse it and need at most
    // 64 * S bytes.
    uint8_t tmp[sizeof(st->nh_key)];
    kdf(user, 1, tmp, sizeof(st->nh_key));
    for (size_t i = 0; i < sizeof(st->nh_key) / 4; i++) st->nh_key[i] = get_u32(tmp + 4 * i);

    kdf(user, 2, tmp, 24 * S);
    for (int s = 0; s < S; s++) {
        st->poly64_key[s] = get_u64(tmp + 24 * s) & POLY_KEY_MASK64;
        u128 mask = (u128{POLY_KEY_MASK64} << 64) | POLY_KEY_MASK64;
        st->poly128_key[s] = ((u128{get_u64(tmp + 24 * s + 8)} << 64) | get_u64(tmp + 24 * s + 16)) & mask;
    }
    kdf(user, 3, tmp, 64 * S);
    for (int s = 0; s < S; s++)
        for (int i = 0; i < 8; i++) st->l3_key1[s][i] = get_u64(tmp + 64 * s + 8 * i) % P36;
    kdf(user, 4, tmp, 4 * S);
    for (int s = 0; s < S; s++) st->l3_key2[s] = get_u32(tmp + 4 * s);
    explicit_bzero(tmp, sizeof(tmp));
    EVP_CIPHER_CTX_free(user);
}

template <typename T>
T* context_new(const uint8_t key[16]) {
    // Word access to keys and accumulators: place the context on a 16-byte boundary.
    void* alloc = xmalloc(sizeof(T) + 16);
    // Rounding up moves the address by at most 15 bytes, which the 16 extra bytes cover.
    auto addr = (reinterpret_cast<uintptr_t>(alloc) + 15) & ~uintptr_t{15};
    T* ctx = reinterpret_cast<T*>(addr);
    memset(static_cast<void*>(ctx), 0, sizeof(T));
    ctx->alloc = alloc;
    setup_keys(ctx, key);
    reset(ctx);
    return ctx;
}

template <typename T>
int context_delete(T* ctx) {
    if (ctx == nullptr) return 1;
    EVP_CIPHER_CTX_free(ctx->aes);
    // Read before the wipe below, which clears the field too.
    void* alloc = ctx->alloc;
    explicit_bzero(static_cast<void*>(ctx), sizeof(T));
    xfree(alloc);
    return 1;
}

template <int S>
int update(UmacState<S>* st, const uint8_t* in, size_t len) {
    st->msg_len += static_cast<uint32_t>(len);
    while (len > 0) {
        // A full chunk is closed only when more message arrives. A message of exactly 1024 bytes
        // thus stays on the short path, and the last chunk is left for uhash.
        if (st->chunk_len == L1_CHUNK) finish_chunk(st);
        size_t n;
        if (st->buf_len > 0) {
            n = len < HASH_BUF - st->buf_len ? len : HASH_BUF - st->buf_len;
            memcpy(st->buf + st->buf_len, in, n);
            st->buf_len += static_cast<uint32_t>(n);
            if (st->buf_len == HASH_BUF) {
                nh(st, st->buf, HASH_BUF);
                st->buf_len = 0;
            }
        } else {
            size_t room = L1_CHUNK - st->chunk_len;
            // Whole 64-byte pieces go straight to nh without a copy. With chunk_len 960 and 200
            // bytes left, 64 finish the chunk, 128 go into the next one and 8 are buffered.
            n = (len < room ? len : room) & ~size_t{HASH_BUF - 1};
            if (n > 0) {
                nh(st, in, n);
            } else {
                n = len;  // less than one group: keep it for later
                memcpy(st->buf, in, n);
                st->buf_len = static_cast<uint32_t>(n);
            }
        }
        in += n;
        len -= n;
    }
    return 1;
}

// Tag before the pad: the universal hash of the message, 4 bytes per stream.
template <int S>
void uhash(UmacState<S>* st, uint8_t* out) {
    uint32_t tail = st->buf_len;
    if (tail > 0 || st->msg_len == 0) {
        // Pads to the next 32 bytes: a tail of 5 becomes 32 and 33 becomes 64. An empty message
        // still hashes one group of zeros.
        uint32_t padded = tail == 0 ? NH_GROUP : (tail + NH_GROUP - 1) / NH_GROUP * NH_GROUP;
        memset(st->buf + tail, 0, padded - tail);
        nh(st, st->buf, padded);
        st->chunk_len -= padded - tail;  // padding is not message
    }
    // The length in bits tells a padded tail from a message that really ends in zeros.
    for (int s = 0; s < S; s++) st->nh_acc[s] += uint64_t{st->chunk_len} * 8;
    bool short_message = st->msg_len <= L1_CHUNK;
    if (!short_message) l2_fold(st);
    for (int s = 0; s < S; s++) {
        uint64_t hi = 0, lo = st->nh_acc[s];
        if (!short_message) l2_result(st, s, &hi, &lo);
        put_u32(out + 4 * s, l3(st->l3_key1[s], st->l3_key2[s], hi, lo));
    }
}

template <int S>
void pdf_block(UmacState<S>* st, const uint8_t input[16]) {
    if (memcmp(input, st->pdf_input, 16) == 0) return;
    memcpy(st->pdf_input, input, 16);
    aes_block(st->aes, st->cache, st->pdf_input);
}

}  // namespace

struct UmacContext : UmacState<2> {};
struct Umac128Context : UmacState<4> {};

UmacContext* umac_new(const uint8_t key[16]) {
    return context_new<UmacContext>(key);
}

int umac_update(UmacContext* ctx, const uint8_t* input, size_t len) {
    return update(ctx, input, len);
}

int umac_final(UmacContext* ctx, uint8_t tag[8], const uint8_t nonce[8]) {
    uhash(ctx, tag);
    // Nonces 2k and 2k+1 share one AES block: the low bit picks its half.
    uint8_t input[16] = {};
    memcpy(input, nonce, 8);
    // The pad half is taken from the low bit before it is cleared: a last nonce byte of 7 encrypts
    // as 6 and uses cache bytes 8 to 15.
    int index = input[7] & 1;
    input[7] &= 0xfe;
    pdf_block(ctx, input);
    for (int i = 0; i < 8; i++) tag[i] ^= ctx->cache[8 * index + i];
    reset(ctx);
    return 1;
}

int umac_delete(UmacContext* ctx) {
    return context_delete(ctx);
}

Umac128Context* umac128_new(const uint8_t key[16]) {
    return context_new<Umac128Context>(key);
}

int umac128_update(Umac128Context* ctx, const uint8_t* input, size_t len) {
    return update(ctx, input, len);
}

// The tag needs the whole AES block, so the nonce is used unchanged and neighbouring nonces share
// nothing.
int umac128_final(Umac128Context* ctx, uint8_t tag[16], const uint8_t nonce[8]) {
    uhash(ctx, tag);
    uint8_t input[16] = {};
    memcpy(input, nonce, 8);
    pdf_block(ctx, input);
    for (int i = 0; i < 16; i++) tag[i] ^= ctx->cache[i];
    reset(ctx);
    return 1;
}

int umac128_delete(Umac128Context* ctx) {
    return context_delete(ctx);
}

}  // namespace velk
