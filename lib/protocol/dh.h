// Diffie-Hellman groups of the protocol-2 methods: the two fixed groups, the
// choice of a group for group exchange from the moduli file, key pairs of a
// requested strength, the check of a peer's public value and the shared
// secret.
#pragma once

#include <cstdint>

#include <openssl/bn.h>

namespace velk {

// A group: prime p, generator g, and after dh_gen_key the private exponent
// and the public value g^x mod p. Created here, released with dh_free.
struct DhGroup {
    BIGNUM* p;
    BIGNUM* g;
    BIGNUM* priv_key;
    BIGNUM* pub_key;
};

// One parsed line of the moduli file; size is in bits.
struct ModuliGroup {
    int size;
    BIGNUM* g;
    BIGNUM* p;
};

// Group-exchange limits.
constexpr int DH_GRP_MIN = 1024;
constexpr int DH_GRP_MAX = 8192;

// Moduli file fields.
constexpr int MODULI_TYPE_SAFE = 2;
constexpr int MODULI_TESTS_COMPOSITE = 0x01;

// 1 when the line (modified in place) holds an acceptable group, whose g and
// p are then allocated in *dhg; 0 otherwise (bad lines are logged).
int parse_prime(int linenum, char* line, ModuliGroup* dhg);

// A group of min..max bits near wantbits from the moduli file, else from the
// fallback file; group 14 when neither opens or neither holds one in range.
// Never null.
DhGroup* choose_dh(int min, int wantbits, int max);
// The same over the given files.
DhGroup* choose_dh_from(const char* moduli_file, const char* fallback_file, int min, int wantbits, int max);

// Takes over both numbers.
DhGroup* dh_new_group(BIGNUM* gen, BIGNUM* modulus);
DhGroup* dh_new_group_asc(const char* gen, const char* modulus);
DhGroup* dh_new_group1();
DhGroup* dh_new_group14();
void dh_free(DhGroup* dh);

// Draws a private exponent for a symmetric strength of need bits and
// computes the public value.
void dh_gen_key(DhGroup* dh, int need);
// 1 valid, 0 invalid (logged).
int dh_pub_is_valid(const DhGroup* dh, const BIGNUM* dh_pub);
// Group size to ask for a symmetric strength of bits.
int dh_estimate(int bits);

// Bytes of the prime: the room the shared secret needs.
int dh_size(const DhGroup* dh);
// The shared secret with the peer's public value into buf (dh_size bytes);
// its length, which may be shorter than the prime, or -1.
int dh_compute_key(const DhGroup* dh, const BIGNUM* peer_pub, uint8_t* buf);
// The shared secret K as a new number, for the method half named func (its
// failures are fatal, named after it); the work buffer is wiped.
BIGNUM* dh_shared_secret(const DhGroup* dh, const BIGNUM* peer_pub, const char* func);

}  // namespace velk
