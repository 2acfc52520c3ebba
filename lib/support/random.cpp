#include "support/random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <cstring>

#include "support/log.h"
#include "support/rc4.h"

namespace velk {

namespace {

constexpr size_t SEED_SIZE = 20;
constexpr int32_t REKEY_BYTES = 1 << 24;
// Early RC4 keystream is biased: each keying throws away 13 seed-sized
// blocks (260 bytes) before any output.
constexpr int DROP_BLOCKS = 13;

Rc4State rc4;
int32_t rc4_bytes_left = 0;
bool rc4_first_time = true;

// Versions are MNNFFPPS. The patch level never matters; before 1.0.0 the fix
// level had to match too. The library may be newer, never older.
bool ssl_compatible_version(unsigned long built, unsigned long running) {
    unsigned long mask = running >= 0x1000000fUL ? ~0xffff0UL : ~0xff0UL;
    if (((running ^ built) & mask) != 0) return false;
    return (running >> 12) >= (built >> 12);
}

}  // namespace

void seed_rng() {
    unsigned long built = OPENSSL_VERSION_NUMBER;
    unsigned long running = OpenSSL_version_num();
    if (!ssl_compatible_version(built, running))
        fatal("OpenSSL version mismatch. Built against %lx, you have %lx", built, running);
    if (RAND_status() != 1) fatal("PRNG is not seeded");
}

void arc4random_stir() {
    unsigned char seed[SEED_SIZE];

    rc4 = Rc4State{};
    if (RAND_bytes(seed, sizeof(seed)) != 1)
        fatal("Couldn't obtain random bytes (error %ld)", static_cast<long>(ERR_get_error()));
    rc4_init(&rc4, seed, sizeof(seed));
    for (int i = 0; i < DROP_BLOCKS; i++) rc4_crypt(&rc4, seed, seed, sizeof(seed));
    explicit_bzero(seed, sizeof(seed));
    rc4_bytes_left = REKEY_BYTES;
}

uint32_t arc4random() {
    if (rc4_bytes_left <= 0) {
        if (rc4_first_time) {
            seed_rng();
            rc4_first_time = false;
        }
        arc4random_stir();
    }
    uint32_t r = 0;
    rc4_crypt(&rc4, reinterpret_cast<uint8_t*>(&r), reinterpret_cast<const uint8_t*>(&r), sizeof(r));
    rc4_bytes_left -= static_cast<int32_t>(sizeof(r));
    return r;
}

void arc4random_buf(void* buf, size_t n) {
    unsigned char* p = static_cast<unsigned char*>(buf);
    uint32_t r = 0;
    for (size_t i = 0; i < n; i++) {
        if (i % 4 == 0) r = arc4random();
        p[i] = static_cast<unsigned char>(r & 0xff);
        r >>= 8;
    }
}

uint32_t arc4random_uniform(uint32_t upper_bound) {
    if (upper_bound < 2) return 0;
    // 2^32 mod upper_bound, in 32 bits: values below it would favour the
    // low residues.
    uint32_t min = (0U - upper_bound) % upper_bound;
    uint32_t r;
    do {
        r = arc4random();
    } while (r < min);
    return r % upper_bound;
}

}  // namespace velk
