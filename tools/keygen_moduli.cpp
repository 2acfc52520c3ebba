// velk-keygen moduli for the group exchange: -G sieves candidates q for which
// q and 2q + 1 have no small factor, -T screens them into safe primes with a
// generator, resumable through a checkpoint file.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

#include <openssl/bn.h>

#include "support/log.h"
#include "support/misc.h"
#include "support/xmalloc.h"
#include "tools/keygen.h"

namespace velk {

namespace {

// Line fields of the moduli file.
constexpr uint32_t MODULI_TYPE_UNKNOWN = 0;
constexpr uint32_t MODULI_TYPE_SAFE = 2;
constexpr uint32_t MODULI_TYPE_SCHNORR = 3;
constexpr uint32_t MODULI_TYPE_SOPHIE_GERMAIN = 4;
constexpr uint32_t MODULI_TYPE_STRONG = 5;
// These are bits to be combined in the tests field: 0x02 | 0x04 = 0x06 marks a number that was
// sieved and then passed Miller-Rabin.
constexpr uint32_t MODULI_TESTS_COMPOSITE = 0x01;
constexpr uint32_t MODULI_TESTS_SIEVE = 0x02;
constexpr uint32_t MODULI_TESTS_MILLER_RABIN = 0x04;

constexpr uint32_t SHIFT_MEGABYTE = 20;
constexpr uint32_t SHIFT_MEGAWORD = SHIFT_MEGABYTE - 2;  // 32-bit words per megabyte: 2^18
// Bounds in megabytes for the memory argument. A memory of 0 skips them and gets a size derived
// from the bit count.
constexpr uint32_t LARGE_MINIMUM = 8;
constexpr uint32_t LARGE_MAXIMUM = 127;
constexpr uint32_t TINY_NUMBER = 1UL << 16;
constexpr uint32_t TINY_WORDS = 1024;  // bit i: 2i + 3
// One bit for each odd number from 3 to 2 * 32767 + 3 = 65537. The square of 65537 is above 2^32,
// so the primes found here suffice to sieve numbers of 32 bits.
constexpr uint32_t TINY_BITS = TINY_WORDS * 32;
constexpr uint32_t SMALL_MAXIMUM = 0xffffffffUL - TINY_NUMBER;  // the last small window starts below this
constexpr uint32_t MINIMUM_BITS = 512;
constexpr uint32_t MAXIMUM_BITS = 65536;
// The limit also keeps the trials - 1 rounds in screen_line above 0; with no rounds miller_rabin
// would accept any odd number from 5 up.
constexpr int TRIAL_MINIMUM = 4;
constexpr size_t QLINESIZE = 100 + 8192;

struct BnFree {
    void operator()(BIGNUM* bn) const {
        BN_free(bn);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(BN_CTX* c) const {
        BN_CTX_free(c);
    }
};

// Ends the program when allocation fails, so callers use the result without a test.
BnPtr new_bn() {
    BnPtr bn(BN_new());
    if (bn == nullptr) fatal("BN_new failed");
    return bn;
}

// ---- the sieve ----

// A bit set over 32-bit words; a set bit marks a composite.
struct Sieve {
    // Bit i sits in word i / 32 at position i % 32: bit 70 is bit 6 of word 2. The accessors do
    // not check the range, so i must stay below 32 * words.size().
    std::vector<uint32_t> words;
    bool test(uint64_t i) const {
        return (words[i >> 5] & (1U << (i & 31))) != 0;
    }
    void set(uint64_t i) {
        words[i >> 5] |= 1U << (i & 31);
    }
};

// The candidates around one starting point: bit i of large stands for q = largebase + 2i.
// largebase is borrowed from gen_candidates, and limbs must be filled from it before the first
// call of sieve_large. largetries counts the primes applied and ends up in the tries field of each
// line written.
struct LargeSieveState {
    Sieve large;
    uint64_t largebits = 0;  // kept in 64 bits: 2x and 4x of it pass 32 bits at large sizes
    uint32_t largetries = 0;
    BIGNUM* largebase = nullptr;
    std::vector<uint32_t> limbs;  // largebase in 32-bit words, most significant first
};

// largebase mod s for a 32-bit s. Every odd number below 2^32 passes here,
// so each word is reduced by a multiplication with a precomputed inverse of
// s instead of a division.
uint64_t largebase_mod(const LargeSieveState& st, uint32_t s) {
    // Rounded down, so the quotient estimated below is never too large and at most one too small.
    // What remains is then under 2s, and one subtraction at most corrects it. s must not be 0.
    const uint64_t inverse = ~static_cast<uint64_t>(0) / s;
    uint64_t r = 0;
    for (uint32_t limb : st.limbs) {
        uint64_t x = (r << 32) | limb;  // r < s < 2^32
        uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * inverse) >> 64);
        r = x - q * s;
        while (r >= s) r -= s;
    }
    return r;
}

// The two passes below run for every prime under 2^32 over plain word
// arrays whose bounds the loops keep; the address checks of a sanitized
// build would make -G take minutes, so these two are left unchecked.
#define VELK_SIEVE_HOT __attribute__((no_sanitize("address", "undefined")))

// Marks each candidate for which the odd prime s divides q or p = 2q + 1. With largebase 101 and s
// = 11 the remainder is 2, so the next multiple is 9 further on; 9 is odd and becomes 20, which is
// bit 10: q = 121.
VELK_SIEVE_HOT void sieve_large(LargeSieveState* st, uint32_t s) {
    // Called for every prime below 2^32: the message is built only when shown.
    if (keygen.log_level >= SYSLOG_LEVEL_DEBUG3) debug3("sieve_large %u", s);
    st->largetries++;
    // The first q divisible by s.
    uint64_t r = largebase_mod(*st, s);
    uint64_t u = r == 0 ? 0 : s - r;
    uint32_t* words = st->large.words.data();
    if (u < 2 * st->largebits) {
        // Candidates lie 2 apart, so the offset must be even; adding the odd s once makes it so. A
        // step of s bits then moves q by 2s, from one odd multiple to the next.
        if (u & 1) u += s;
        for (uint64_t i = u / 2; i < st->largebits; i += s) words[i >> 5] |= 1U << (i & 31);
    }
    // The first p = 2q + 1 divisible by s.
    r = (2 * r + 1) % s;
    u = r == 0 ? 0 : s - r;
    if (u < 4 * st->largebits) {
        while (u % 4 != 0) u += s;
        // One step in q moves p by 4, hence the offset divisible by 4. Continuing with 101 and 11:
        // p starts at 203, the offset 6 grows to 17 and then 28, and bit 7 gives q = 115 and p =
        // 231 = 21 * 11.
        for (uint64_t i = u / 4; i < st->largebits; i += s) words[i >> 5] |= 1U << (i & 31);
    }
}

// The text lives in a static buffer that the next ctime call overwrites, and it ends in a line
// feed; callers print it with %.24s to leave that out.
const char* now_text() {
    time_t t = time(nullptr);
    return ctime(&t);
}

// Writes one line: a 14-digit UTC time, four decimal fields, then generator and modulus in hex.
// size is one less than the bit length of the modulus, a convention that screen_line checks.
int write_modulus_line(FILE* out, uint32_t type, uint32_t tests, uint32_t tries, uint32_t size,
                       uint32_t generator, const BIGNUM* modulus) {
    time_t now = time(nullptr);
    struct tm gtm;
    if (gmtime_r(&now, &gtm) == nullptr) return -1;
    int ret = 0;
    if (fprintf(out, "%04d%02d%02d%02d%02d%02d %u %u %u %u %x ", gtm.tm_year + 1900, gtm.tm_mon + 1,
                gtm.tm_mday, gtm.tm_hour, gtm.tm_min, gtm.tm_sec, type, tests, tries, size, generator) < 0)
        ret = -1;
    if (BN_print_fp(out, modulus) < 1) ret = -1;
    if (fprintf(out, "\n") < 0) ret = -1;
    // Flushing line by line brings a full disk to light here, and keeps finished results if a long
    // run is interrupted.
    if (fflush(out) != 0) ret = -1;
    return ret;
}

// Sieves every window of odd numbers from 65539 up to 2^32 - 65537 with the
// primes of the tiny sieve, and the large sieve with each prime found. Each
// tiny prime keeps the bit of its next odd multiple from window to window.
VELK_SIEVE_HOT void sieve_small_primes(LargeSieveState* st, const Sieve& tiny) {
    std::vector<uint32_t> primes, next;
    const uint64_t first_base = TINY_NUMBER + 3;
    for (uint32_t i = 0; i < TINY_BITS; i++) {
        if (tiny.test(i)) continue;
        uint64_t t = 2 * i + 3;
        // Distance from the first window to the next multiple of t, made even because the windows
        // hold odd numbers only. For t = 5, 65539 % 5 is 4, so the distance is 1, then 6, which is
        // bit 3: 65545.
        uint64_t s = (t - first_base % t) % t;
        if (s & 1) s += t;
        primes.push_back(static_cast<uint32_t>(t));
        next.push_back(static_cast<uint32_t>(s / 2));
    }
    std::vector<uint32_t> small(TINY_WORDS);
    for (uint64_t smallbase = first_base; smallbase < SMALL_MAXIMUM; smallbase += TINY_NUMBER) {
        std::fill(small.begin(), small.end(), 0);
        uint32_t* words = small.data();
        for (size_t k = 0; k < primes.size(); k++) {
            uint32_t t = primes[k], j = next[k];
            for (; j < TINY_BITS; j += t) words[j >> 5] |= 1U << (j & 31);
            // The loop left j at or past the end of the window, so the difference is the bit of
            // the same multiple in the next one. A prime larger than the window may skip a window
            // entirely.
            next[k] = j - TINY_BITS;
        }
        // A bit still clear is a prime, since the primes of the tiny sieve reach past the square
        // root of every number in the window.
        for (uint32_t i = 0; i < TINY_BITS; i++)
            if ((words[i >> 5] & (1U << (i & 31))) == 0)
                sieve_large(st, static_cast<uint32_t>(smallbase + 2 * i));
    }
}

// Writes the surviving q to out, one line each. Returns -1 for sizes out of range or a failed
// write; the limits are tested before anything is allocated.
int gen_candidates(FILE* out, uint32_t memory, uint32_t power_bits, const BIGNUM* start) {
    if (memory != 0 && (memory < LARGE_MINIMUM || memory > LARGE_MAXIMUM)) {
        error("Invalid memory amount (min %ld, max %ld)", static_cast<long>(LARGE_MINIMUM),
              static_cast<long>(LARGE_MAXIMUM));
        return -1;
    }
    if (power_bits > MAXIMUM_BITS) {
        error("Too many bits: %u > %lu", power_bits, static_cast<unsigned long>(MAXIMUM_BITS));
        return -1;
    }
    if (power_bits < MINIMUM_BITS) {
        error("Too few bits: %u < %u", power_bits, MINIMUM_BITS);
        return -1;
    }
    uint32_t power = power_bits - 1;  // the size of q
    // The default size grows with the square of the bit length: 2048 bits give power 2047 and 2047
    // * 2047 / 4 = 1047552 words, about 4 MB, or 33521664 candidates.
    uint64_t largewords = static_cast<uint64_t>(power) * power / 4;
    if (memory != 0) {
        uint64_t want = static_cast<uint64_t>(memory) << SHIFT_MEGAWORD;
        if (largewords <= want)
            logit("Increased memory: %u MB; need %" PRIu64 " bytes", memory, largewords << 2);
        else
            logit("Decreased memory: %u MB; want %" PRIu64 " bytes", memory, largewords << 2);
        largewords = want;
    }
    LargeSieveState st;
    Sieve tiny;
    tiny.words.assign(TINY_WORDS, 0);
    st.large.words.assign(largewords, 0);
    st.largebits = largewords * 32;
    uint64_t largenumbers = largewords * 64;

    BnPtr base = new_bn();
    st.largebase = base.get();
    if (start != nullptr) {
        if (BN_copy(st.largebase, start) == nullptr) fatal("BN_copy: failed");
    } else if (BN_rand(st.largebase, static_cast<int>(power), BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ANY) == 0) {
        fatal("BN_rand failed");
    }
    // Offsets are even, so an odd base makes all candidates odd.
    if (BN_set_bit(st.largebase, 0) == 0) fatal("BN_set_bit: failed");  // odd

    // The extra 4 bytes round the length up to whole words: 256 bytes give 65 words, 255 give 64.
    // The padding goes in front as zeros, which leave the remainder in largebase_mod unchanged.
    std::vector<unsigned char> bytes(BN_num_bytes(st.largebase) + 4);
    size_t nlimbs = bytes.size() / 4;
    if (BN_bn2binpad(st.largebase, bytes.data(), static_cast<int>(nlimbs * 4)) < 0)
        fatal("BN_bn2binpad failed");
    for (size_t i = 0; i < nlimbs; i++)
        st.limbs.push_back(static_cast<uint32_t>(bytes[4 * i]) << 24 |
                           static_cast<uint32_t>(bytes[4 * i + 1]) << 16 |
                           static_cast<uint32_t>(bytes[4 * i + 2]) << 8 | bytes[4 * i + 3]);

    time_t time_start = time(nullptr);
    logit("%.24s Sieve next %" PRIu64 " plus %u-bit", now_text(), largenumbers, power);
    char* hex = BN_bn2hex(st.largebase);
    debug2("start point: 0x%s", hex);
    OPENSSL_free(hex);

    // Finds the tiny primes in rising order and applies each to the large sieve. This has to
    // finish before sieve_small_primes, which takes every clear bit of tiny for a prime.
    for (uint32_t i = 0; i < TINY_BITS; i++) {
        if (tiny.test(i)) continue;
        uint32_t t = 2 * i + 3;
        // A step of t bits is 2t in value, so marking starts at 3t: for t = 5 at bit 1 the first
        // one marked is bit 6, the number 15.
        for (uint32_t j = i + t; j < TINY_BITS; j += t) tiny.set(j);
        sieve_large(&st, t);
    }
    sieve_small_primes(&st, tiny);
    logit("%.24s Sieved with %u small primes in %ld seconds", now_text(), st.largetries,
          static_cast<long>(time(nullptr) - time_start));

    int ret = 0;
    uint32_t found = 0;
    BnPtr q = new_bn();
    for (uint64_t j = 0; j < st.largebits; j++) {
        if (st.large.test(j)) continue;
        debug2("test q = largebase+%" PRIu64, 2 * j);
        if (BN_set_word(q.get(), 2 * j) == 0 || BN_add(q.get(), q.get(), st.largebase) == 0)
            fatal("BN_add failed");
        // The number written is q, which has power bits, hence power - 1 in the size field. The
        // generator stays 0 until screening works it out from p.
        if (write_modulus_line(out, MODULI_TYPE_SOPHIE_GERMAIN, MODULI_TESTS_SIEVE, st.largetries, power - 1,
                               0, q.get()) == -1) {
            ret = -1;
            break;
        }
        found++;
    }
    logit("%.24s Found %u candidates", now_text(), found);
    return ret;
}

// ---- screening ----

// rounds Miller-Rabin trials with random bases: true when n passes them all.
bool miller_rabin(const BIGNUM* n, int rounds, BN_CTX* ctx) {
    if (BN_cmp(n, BN_value_one()) <= 0 || !BN_is_odd(n)) return BN_is_word(n, 2);
    // With n = 3 the range below would be empty.
    if (BN_is_word(n, 3)) return true;
    BnPtr n1 = new_bn(), d = new_bn(), a = new_bn(), x = new_bn(), range = new_bn();
    // range = n - 3, so that a = 2 + [0, n - 4] lies in [2, n - 2].
    if (!BN_sub(n1.get(), n, BN_value_one()) || !BN_copy(d.get(), n1.get()) || !BN_copy(range.get(), n) ||
        !BN_sub_word(range.get(), 3))
        fatal("miller_rabin: BN failed");
    // Splits n - 1 into d * 2^s with d odd. For n = 13 that is 3 * 2^2; base 2 gives 2^3 = 8,
    // whose square is 12 mod 13, that is n - 1, so the round passes.
    int s = 0;
    while (!BN_is_bit_set(d.get(), s)) s++;
    if (!BN_rshift(d.get(), d.get(), s)) fatal("miller_rabin: BN failed");
    for (int round = 0; round < rounds; round++) {
        // a in [2, n - 2]
        if (!BN_rand_range(a.get(), range.get()) || !BN_add_word(a.get(), 2))
            fatal("miller_rabin: BN failed");
        if (!BN_mod_exp(x.get(), a.get(), d.get(), n, ctx)) fatal("miller_rabin: BN failed");
        if (BN_is_one(x.get()) || BN_cmp(x.get(), n1.get()) == 0) continue;
        bool witness = true;
        // Squares at most s - 1 times, as the first power was compared above. For p = 2q + 1 with
        // q odd, s is 1 and this loop does not run.
        for (int i = 1; i < s && witness; i++) {
            if (!BN_mod_sqr(x.get(), x.get(), n, ctx)) fatal("miller_rabin: BN failed");
            if (BN_cmp(x.get(), n1.get()) == 0) witness = false;
        }
        if (witness) return false;
    }
    return true;
}

// Records lineno through a temporary file and a rename, so a reader finds the old number or the
// new one, not half of one. A failure is only logged, and screening goes on without it.
void write_checkpoint(const char* cpfile, unsigned long lineno) {
    char tmp[1024];
    int r = snprintf(tmp, sizeof(tmp), "%s.XXXXXXXXXX", cpfile);
    if (r < 0 || static_cast<size_t>(r) >= sizeof(tmp)) {
        logit("write_checkpoint: temp pathname too long");
        return;
    }
    int fd = velk_mkstemp(tmp);
    if (fd == -1) {
        logit("mkstemp(%s): %s", tmp, strerror(errno));
        return;
    }
    FILE* fp = fdopen(fd, "w");
    if (fp == nullptr) {
        logit("write_checkpoint: fdopen: %s", strerror(errno));
        unlink(tmp);
        close(fd);
        return;
    }
    bool ok = fprintf(fp, "%lu\n", lineno) > 0;
    // Buffered output may fail only at this point, so the result of fclose decides along with that
    // of fprintf.
    if (fclose(fp) != 0) ok = false;
    if (ok && rename(tmp, cpfile) == 0) {
        debug3("wrote checkpoint line %lu to '%s'", lineno, cpfile);
        return;
    }
    logit("failed to write to checkpoint file '%s': %s", cpfile, strerror(errno));
    unlink(tmp);
}

// Returns 0 when the file is absent or holds no number, which makes screening start at the first
// line.
unsigned long load_screening_checkpoint(const char* cpfile) {
    FILE* fp = fopen(cpfile, "r");
    if (fp == nullptr) return 0;
    unsigned long lineno = 0;
    if (fscanf(fp, "%lu", &lineno) == 1)
        logit("Loaded checkpoint from '%s' line %lu", cpfile, lineno);
    else
        logit("Failed to load checkpoint from '%s'", cpfile);
    fclose(fp);
    return lineno;
}

// The fields of one candidate line.
struct Candidate {
    uint32_t type, tests, tries, size, generator;
    // Points into the line buffer, so it is valid only until the next line is read.
    const char* number;
};

// Reads the decimal or hexadecimal field at *cp and the blanks after it.
bool read_field(char** cp, int base, uint32_t* value) {
    char* end = nullptr;
    // strtoul reports overflow through errno but does not reset it.
    errno = 0;
    unsigned long v = strtoul(*cp, &end, base);
    if (end == *cp || errno != 0 || v > UINT32_MAX || (*end != ' ' && *end != '\t')) return false;
    *value = static_cast<uint32_t>(v);
    *cp = end + strspn(end, " \t");
    return true;
}

// Skips the 14 characters of the time without looking at them, so the line must be at least that
// long; screen_line checks this first. What follows the fifth field is left as the hex number.
bool parse_candidate(char* line, Candidate* c) {
    char* cp = line + 14;
    cp += strspn(cp, " \t");
    if (!read_field(&cp, 10, &c->type) || !read_field(&cp, 10, &c->tests) ||
        !read_field(&cp, 10, &c->tries) || !read_field(&cp, 10, &c->size) ||
        !read_field(&cp, 16, &c->generator))
        return false;
    c->number = cp;
    return true;
}

// Picks a small base that is no square mod p, which for a safe prime generates the whole group. 59
// % 24 is 11, so it gets 2; 23 fails the first two tests but ends in 3 and gets 5; 719 fits none
// and gets 0.
uint32_t generator_for(const BIGNUM* p) {
    if (BN_mod_word(p, 24) == 11) return 2;
    if (BN_mod_word(p, 12) == 5) return 3;
    BN_ULONG r = BN_mod_word(p, 10);
    if (r == 3 || r == 7) return 5;
    return 0;
}

// possible counts lines that reach the primality tests, safe those that passed and were written.
struct ScreenCounts {
    uint32_t possible = 0;
    uint32_t safe = 0;
};

// Screens one line: 1 written, 0 skipped, -1 a write failure.
int screen_line(FILE* out, char* line, unsigned long count, int trials, uint32_t wanted, BN_CTX* ctx,
                ScreenCounts* counts) {
    line[strcspn(line, "\r\n")] = '\0';
    Candidate c;
    // The length test comes first because parse_candidate starts reading at the 15th character.
    if (strlen(line) < 14 || line[0] == '!' || line[0] == '#' || !parse_candidate(line, &c)) {
        debug2("%10lu: comment or short line", count);
        return 0;
    }
    if (c.tests & MODULI_TESTS_COMPOSITE) {
        debug2("%10lu: known composite", count);
        return 0;
    }
    BnPtr p = new_bn(), q = new_bn();
    BIGNUM* parsed = nullptr;
    switch (c.type) {
        case MODULI_TYPE_SOPHIE_GERMAIN:
            debug2("%10lu: (%u) Sophie-Germain", count, c.type);
            // BN_hex2bn allocates a number when handed a null pointer; the reset that follows
            // makes the smart pointer its owner.
            if (BN_hex2bn(&parsed, c.number) == 0) fatal("BN_hex2bn failed");
            q.reset(parsed);
            if (!BN_lshift1(p.get(), q.get()) || !BN_add_word(p.get(), 1)) fatal("BN_lshift1 failed");
            // From here on the fields describe p, which is one bit longer than q. A 2048-bit p
            // comes from a line with size 2046, which becomes 2047. The generator is cleared so
            // that it is derived from p.
            c.size++;
            c.generator = 0;
            break;
        case MODULI_TYPE_UNKNOWN:
        case 1:
        case MODULI_TYPE_SAFE:
        case MODULI_TYPE_SCHNORR:
        case MODULI_TYPE_STRONG:
            debug2("%10lu: (%u)", count, c.type);
            if (BN_hex2bn(&parsed, c.number) == 0) fatal("BN_hex2bn failed");
            p.reset(parsed);
            // The line holds p itself; for an odd p the shift gives (p - 1) / 2, as 23 gives 11.
            if (!BN_rshift1(q.get(), p.get())) fatal("BN_rshift1 failed");
            break;
        default:
            debug2("Unknown prime type");
            return 0;
    }
    if (static_cast<uint32_t>(BN_num_bits(p.get())) != c.size + 1) {
        debug2("%10lu: bit size %u mismatch", count, c.size);
        return 0;
    }
    if (c.size < MINIMUM_BITS - 1) {
        debug2("%10lu: bit size %u too short", count, c.size);
        return 0;
    }
    // Earlier trials add up only if the line has already been through Miller-Rabin; otherwise its
    // tries field counts something else, such as sieving primes, and is replaced.
    uint32_t tries = (c.tests & MODULI_TESTS_MILLER_RABIN) ? c.tries + trials : trials;
    uint32_t generator = c.generator != 0 ? c.generator : generator_for(p.get());
    // A wanted value of 0 accepts whichever generator is found.
    if (wanted != 0 && generator != wanted) {
        debug2("%10lu: generator %d != %d", count, generator, wanted);
        return 0;
    }
    if (generator == 0) {
        debug2("%10lu: no known generator", count);
        return 0;
    }
    counts->possible++;
    // One round on q discards most composites cheaply before p gets its full set of trials. The
    // remaining trials - 1 rounds on q come last, so that both numbers end up with the same count.
    if (!miller_rabin(q.get(), 1, ctx)) {
        debug("%10lu: q failed first possible prime test", count);
        return 0;
    }
    if (!miller_rabin(p.get(), trials, ctx)) {
        debug("%10lu: p is not prime", count);
        return 0;
    }
    debug("%10lu: p is almost certainly prime", count);
    if (!miller_rabin(q.get(), trials - 1, ctx)) {
        debug("%10lu: q is not prime", count);
        return 0;
    }
    debug("%10lu: q is almost certainly prime", count);
    if (write_modulus_line(out, MODULI_TYPE_SAFE, c.tests | MODULI_TESTS_MILLER_RABIN, tries, c.size,
                           generator, p.get()) == -1)
        return -1;
    counts->safe++;
    return 1;
}

int prime_test(FILE* in, FILE* out, uint32_t trials, uint32_t wanted, const char* checkpoint,
               unsigned long start_lineno, unsigned long num_lines) {
    if (trials < TRIAL_MINIMUM) {
        error("Minimum primality trials is %d", TRIAL_MINIMUM);
        return -1;
    }
    time_t time_start = time(nullptr);
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    if (ctx == nullptr) fatal("BN_CTX_new failed");
    debug2("%.24s Final %u Miller-Rabin trials (%x generator)", now_text(), trials, wanted);
    unsigned long last_processed = checkpoint != nullptr ? load_screening_checkpoint(checkpoint) : 0;
    // The later of the start line and the checkpoint wins. From 100 with num_lines 50, the lines
    // screened are 101 to 150; num_lines 0 sets no end.
    if (start_lineno > last_processed) last_processed = start_lineno;
    unsigned long end_lineno = num_lines == 0 ? ULONG_MAX : last_processed + num_lines;
    debug2("process line %lu to line %lu", last_processed, end_lineno);

    std::vector<char> line(QLINESIZE);
    unsigned long count_in = 0;
    ScreenCounts counts;
    int res = 0;
    // The count is tested before fgets, so no line past the end is taken from the input.
    while (count_in < end_lineno && fgets(line.data(), static_cast<int>(line.size()), in) != nullptr) {
        count_in++;
        // Lines up to the start line (-j) or the checkpoint were screened before.
        if (count_in <= last_processed) {
            debug3("skipping line %lu, before checkpoint", count_in);
            continue;
        }
        if (checkpoint != nullptr) write_checkpoint(checkpoint, count_in);
        if (screen_line(out, line.data(), count_in, static_cast<int>(trials), wanted, ctx.get(), &counts) ==
            -1) {
            res = -1;
            break;
        }
    }
    // A checkpoint left behind would make the next run skip that many lines of its input.
    if (checkpoint != nullptr) unlink(checkpoint);
    logit("%.24s Found %u safe primes of %u candidates in %ld seconds", now_text(), counts.safe,
          counts.possible, static_cast<long>(time(nullptr) - time_start));
    return res;
}

}  // namespace

// Truncates the output file and does not return. A bits setting of 0 means 2048, and without a
// start value the search begins at a random number.
void generate_moduli_candidates(struct passwd* /*pw*/) {
    FILE* out = fopen(keygen.out_file, "w");
    if (out == nullptr) {
        error("Couldn't open modulus candidate file \"%s\": %s", keygen.out_file, strerror(errno));
        exit(1);
    }
    uint32_t bits = keygen.bits == 0 ? 2048 : keygen.bits;
    if (gen_candidates(out, keygen.memory, bits, keygen.start) != 0)
        fatal("modulus candidate generation failed");
    // The last write error may show up only on closing, and must not end in status 0.
    if (fclose(out) != 0) fatal("modulus candidate generation failed");
    exit(0);
}

void screen_moduli_candidates(struct passwd* /*pw*/) {
    // Opened for appending, so a resumed run adds to the primes already found. errno is kept
    // because opening the input may change it, and an input error is reported ahead of this one.
    FILE* out = fopen(keygen.out_file, "a");
    int out_errno = errno;
    FILE* in = stdin;
    if (keygen.have_identity && strcmp(keygen.identity_file, "-") != 0) {
        in = fopen(keygen.identity_file, "r");
        if (in == nullptr)
            fatal("Couldn't open modulus candidate file \"%s\": %s", keygen.identity_file, strerror(errno));
    }
    if (out == nullptr) fatal("Couldn't open moduli file \"%s\": %s", keygen.out_file, strerror(out_errno));
    if (prime_test(in, out, keygen.trials, keygen.generator_wanted, keygen.checkpoint, keygen.start_lineno,
                   keygen.lines_to_process) != 0)
        fatal("modulus screening failed");
    if (fclose(out) != 0) fatal("modulus screening failed");
    exit(0);
}

}  // namespace velk
