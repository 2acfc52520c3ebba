/*
 * Checks the Diffie-Hellman group code against OpenSSL's own copies of the RFC primes: fixed
 * groups, parsing of moduli lines, choice of a group from a file, key generation, and the shared
 * secret. The fixture gives each test a temporary directory for its moduli files and a log handler
 * that collects messages, because several outcomes differ only in what is logged. Refusals that
 * end the process run in a child and are matched by exit status 255 and stderr text. Expected keys
 * and secrets are computed independently with BN_mod_exp.
 */
#include "protocol/dh.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/log.h"

namespace velk {
namespace {

// Wipes the number before releasing it, since some of the values held this way are private
// exponents.
struct BnFree {
    void operator()(BIGNUM* b) const {
        BN_clear_free(b);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
// A group owns its numbers, so it is released through the module's own function rather than by a
// plain delete.
struct DhFree {
    void operator()(DhGroup* d) const {
        dh_free(d);
    }
};
using DhPtr = std::unique_ptr<DhGroup, DhFree>;

struct LogLine {
    LogLevel level;
    std::string text;
};

// The context is the fixture's vector, so the handler must not stay installed after the fixture is
// gone.
void collect(LogLevel level, const char* msg, void* ctx) {
    static_cast<std::vector<LogLine>*>(ctx)->push_back({level, msg});
    // Messages of INFO level and more severe also go to stderr, because the exit tests match their
    // text there; a line kept only in the child's vector would be lost with the child.
    if (level <= SYSLOG_LEVEL_INFO) fprintf(stderr, "%s\n", msg);
}

// The standards' safe primes as the crypto library knows them.
BnPtr rfc_prime(int bits) {
    // With a null argument each of these functions allocates a new number, which the BnPtr then
    // owns. A size not listed gives null, so callers must keep to these sizes.
    switch (bits) {
        case 1024:
            return BnPtr(BN_get_rfc2409_prime_1024(nullptr));
        case 1536:
            return BnPtr(BN_get_rfc3526_prime_1536(nullptr));
        case 2048:
            return BnPtr(BN_get_rfc3526_prime_2048(nullptr));
        case 3072:
            return BnPtr(BN_get_rfc3526_prime_3072(nullptr));
        case 4096:
            return BnPtr(BN_get_rfc3526_prime_4096(nullptr));
        case 6144:
            return BnPtr(BN_get_rfc3526_prime_6144(nullptr));
        case 8192:
            return BnPtr(BN_get_rfc3526_prime_8192(nullptr));
        default:
            return nullptr;
    }
}

std::string hex_of(const BIGNUM* bn) {
    // The string comes from OpenSSL's allocator, so it is copied and then released with
    // OPENSSL_free, not free.
    char* h = BN_bn2hex(bn);
    std::string s = h;
    OPENSSL_free(h);
    return s;
}

// One moduli-file line for an RFC prime (size field = bits - 1).
std::string moduli_line(int bits, const char* gen = "2", const char* stamp = "20240101000000") {
    // The fields are stamp, type 2 for a safe prime, tests 6, 100 tries, size, generator and
    // prime. For 2048 bits the size field reads 2047. Tests 6 leaves the composite bit, value 1,
    // clear.
    return std::string(stamp) + " 2 6 100 " + std::to_string(bits - 1) + " " + gen + " " +
           hex_of(rfc_prime(bits).get()) + "\n";
}

class DhTest : public ::testing::Test {
protected:
    // Tests clear this themselves between cases when an earlier message could satisfy a later
    // check.
    std::vector<LogLine> logs;
    std::string dir;

    void SetUp() override {
        log_init("test_dh", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
        set_log_handler(collect, &logs);
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/velk-dh-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // Detached first, because the handler's context points into this object.
        set_log_handler(nullptr, nullptr);
        // Unlinking a file that a test did not write just fails. rmdir needs an empty directory,
        // so a test that writes under another name must remove that file itself.
        for (const char* f : {"/moduli", "/primes"}) unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }

    std::string write(const char* name, const std::string& text) {
        std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }

    bool logged(const std::string& text) const {
        for (const auto& l : logs)
            if (l.text == text) return true;
        return false;
    }
    int count_logged(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : logs)
            if (l.text.compare(0, prefix.size(), prefix) == 0) n++;
        return n;
    }

    // Takes the moduli file first and the primes file as the fallback. A test steers the choice by
    // which of the two it writes.
    DhPtr choose(int min, int want, int max) {
        return DhPtr(choose_dh_from((dir + "/moduli").c_str(), (dir + "/primes").c_str(), min, want, max));
    }
};

TEST_F(DhTest, FixedGroupsAreTheStandardsPrimesWithGenerator2) {
    DhPtr g1(dh_new_group1()), g14(dh_new_group14());
    EXPECT_EQ(BN_cmp(g1->p, rfc_prime(1024).get()), 0);
    EXPECT_EQ(BN_cmp(g14->p, rfc_prime(2048).get()), 0);
    EXPECT_TRUE(BN_is_word(g1->g, 2));
    EXPECT_TRUE(BN_is_word(g14->g, 2));
    // A fixed group comes without a key; dh_gen_key has to be called before it can be used for an
    // exchange.
    EXPECT_EQ(g1->priv_key, nullptr);
    // The size is in bytes: 2048 / 8 = 256.
    EXPECT_EQ(dh_size(g14.get()), 256);
}

TEST_F(DhTest, ParsePrimeAcceptsOnlyWellFormedSafePrimeLines) {
    const std::string p1024 = hex_of(rfc_prime(1024).get());
    const std::string p2048 = hex_of(rfc_prime(2048).get());
    struct Case {
        std::string line;
        int result;  // 1 accepted, 0 refused with the bad-line message, -1 skipped silently
        int size;
    };
    const Case cases[] = {
        {"20240101000000 2 6 100 1023 2 " + p1024 + "\n", 1, 1024},
        {" \t20240101000000 2 6 100 2047 5 " + p2048 + "\n", 1, 2048},
        {"20240101000000 2 6 100 2047 2 " + p2048, 1, 2048},  // last line without line feed
        {"x\t2 4 1 1023 2 " + p1024 + "\n", 1, 1024},         // the stamp is not examined
        {"\n", -1, 0},
        {"   \n", -1, 0},
        {"# 20240101000000 2 6 100 1023 2 " + p1024 + "\n", -1, 0},
        {"#comment\n", -1, 0},
        {"20240101000000 1 6 100 1023 2 " + p1024 + "\n", 0, 0},         // not a safe prime
        {"20240101000000 6 6 100 1023 2 " + p1024 + "\n", 0, 0},         // type out of range
        {"20240101000000 2 7 100 1023 2 " + p1024 + "\n", 0, 0},         // composite bit
        {"20240101000000 2 1 100 1023 2 " + p1024 + "\n", 0, 0},         // composite only
        {"20240101000000 2 0 100 1023 2 " + p1024 + "\n", 0, 0},         // untested
        {"20240101000000 2 32 100 1023 2 " + p1024 + "\n", 0, 0},        // tests out of range
        {"20240101000000 2 6 0 1023 2 " + p1024 + "\n", 0, 0},           // no tries
        {"20240101000000 2 6 1073741825 1023 2 " + p1024 + "\n", 0, 0},  // too many tries
        {"20240101000000 2 6 100 1024 2 " + p1024 + "\n", 0, 0},         // prime one bit short
        {"20240101000000 2 6 100 1022 2 " + p1024 + "\n", 0, 0},         // prime one bit long
        {"20240101000000 2 6 100 65537 2 " + p1024 + "\n", 0, 0},        // size out of range
        {"20240101000000 2 6 100 1023 1 " + p1024 + "\n", 0, 0},         // generator 1
        {"20240101000000 2 6 100 1023 0 " + p1024 + "\n", 0, 0},         // generator 0
        {"20240101000000 2 6 100 1023 2g " + p1024 + "\n", 0, 0},        // generator not hex
        {"20240101000000 2  6 100 1023 2 " + p1024 + "\n", 0, 0},        // two blanks
        {"20240101000000 2 6 100 1023 2 " + p1024 + " 1\n", 0, 0},       // a field after the prime
        {"20240101000000 2 6 100 1023 2 " + p1024 + "zz\n", 0, 0},       // prime not hex
        {"20240101000000 2 6 100 1023 2\n", 0, 0},                       // no prime
        {"20240101000000 2 6 100 1023 2 \n", 0, 0},                      // empty prime
        {"20240101000000\n", 0, 0},                                      // stamp alone
    };
    int linenum = 0;
    for (const Case& tc : cases) {
        linenum++;
        // The trace keeps only the leading fields and the start of the prime, since the whole line
        // holds hundreds of hex digits.
        SCOPED_TRACE(tc.line.substr(0, 48));
        logs.clear();
        std::string copy = tc.line;
        // Zeroed so that both pointers are null unless the parser sets them. The null checks for
        // refused lines and the unconditional frees below depend on this.
        ModuliGroup g{};
        int r = parse_prime(linenum, copy.data(), &g);
        const std::string bad = "Bad prime description in line " + std::to_string(linenum);
        // A refused line and a silently skipped one both return 0; only the logged message
        // separates them, which the next check covers.
        EXPECT_EQ(r, tc.result == 1 ? 1 : 0);
        EXPECT_EQ(logged(bad), tc.result == 0);
        if (r == 1) {
            EXPECT_EQ(g.size, tc.size);
            // The reported size is the size field plus one, 1023 giving 1024, and must equal the
            // real length of the prime.
            EXPECT_EQ(BN_num_bits(g.p), tc.size);
        } else {
            EXPECT_EQ(g.p, nullptr);
            EXPECT_EQ(g.g, nullptr);
        }
        BN_clear_free(g.g);
        BN_clear_free(g.p);
    }
}

TEST_F(DhTest, ChooseDhPicksTheBestSizeFromTheFile) {
    struct Case {
        std::vector<int> file;  // group sizes in file order
        int min, want, max;
        int expect;
    };
    // Sizes outside min and max are left out first. With a wish of 3000, {8192, 4096, 2048} gives
    // 4096, the smallest size above it. With a wish of 8192, {1024, 4096, 2048} has nothing that
    // large, so the largest, 4096, is taken. Order matters in one case: an exact match does not
    // displace a larger group already seen.
    const Case cases[] = {
        {{1024, 2048, 4096}, 1024, 2048, 8192, 2048},
        {{4096, 2048, 1024}, 1024, 2048, 8192, 4096},  // an earlier larger group wins
        {{2048, 4096, 8192}, 1024, 3000, 8192, 4096},
        {{8192, 4096, 2048}, 1024, 3000, 8192, 4096},
        {{1024, 4096, 2048}, 1024, 8192, 8192, 4096},
        {{4096, 1024, 2048}, 1024, 8192, 8192, 4096},
        {{1024, 2048, 4096}, 1024, 1024, 8192, 1024},
        {{1024, 2048, 4096}, 2048, 2048, 2048, 2048},
        {{1536, 3072, 6144}, 1024, 2048, 8192, 3072},
        {{1536, 3072, 6144}, 1024, 2048, 2048, 1536},  // largest below the wish
        {{1024, 2048, 4096}, 1024, 4096, 4096, 4096},
    };
    for (const Case& tc : cases) {
        std::string text;
        for (int bits : tc.file) text += moduli_line(bits);
        write("moduli", text);
        logs.clear();
        DhPtr dh = choose(tc.min, tc.want, tc.max);
        SCOPED_TRACE(std::to_string(tc.want) + " first " + std::to_string(tc.file[0]));
        EXPECT_EQ(BN_num_bits(dh->p), tc.expect);
        EXPECT_EQ(BN_cmp(dh->p, rfc_prime(tc.expect).get()), 0);
        EXPECT_TRUE(BN_is_word(dh->g, 2));
        // Group 14 is itself the 2048-bit RFC prime with generator 2, so in the rows expecting
        // 2048 only the absence of a warning shows that the group came from the file.
        EXPECT_EQ(count_logged("WARNING"), 0);
    }
}

TEST_F(DhTest, ChooseDhFallsBackToGroup14NamingTheFileRead) {
    const std::string moduli = dir + "/moduli", primes = dir + "/primes";
    // Neither file: the moduli file is named.
    DhPtr dh = choose(1024, 2048, 8192);
    EXPECT_EQ(BN_cmp(dh->p, rfc_prime(2048).get()), 0);
    EXPECT_TRUE(logged("WARNING: " + moduli + " does not exist, using fixed modulus"));

    // Only groups below the minimum: group 14 regardless of the limits.
    write("moduli", moduli_line(2048));
    logs.clear();
    // The file's group is below the minimum of 4096 and so is the 2048-bit group 14 returned
    // instead. Both have the same prime, so the warning is what proves the fallback.
    dh = choose(4096, 4096, 8192);
    EXPECT_EQ(BN_num_bits(dh->p), 2048);
    EXPECT_TRUE(logged("WARNING: no suitable primes in " + moduli));

    // Without the moduli file the fallback is read, and its name is logged.
    unlink(moduli.c_str());
    write("primes", moduli_line(1024) + moduli_line(4096));
    logs.clear();
    dh = choose(1024, 4096, 8192);
    // Group 14 has 2048 bits, so a 4096-bit result can only have come from the primes file.
    EXPECT_EQ(BN_num_bits(dh->p), 4096);
    logs.clear();
    // No group in the file reaches 8192 bits, so this again ends at group 14, now with the
    // fallback file's name in the warning.
    dh = choose(8192, 8192, 8192);
    EXPECT_EQ(BN_num_bits(dh->p), 2048);
    EXPECT_TRUE(logged("WARNING: no suitable primes in " + primes));
    EXPECT_FALSE(logged("WARNING: no suitable primes in " + moduli));
}

TEST_F(DhTest, ChooseDhReportsBadLinesInBothPassesAndSkipsThem) {
    write("moduli", "# header\n" + moduli_line(2048, "1") + moduli_line(2048) + "garbage line\n");
    DhPtr dh = choose(1024, 2048, 8192);
    EXPECT_EQ(BN_num_bits(dh->p), 2048);
    EXPECT_TRUE(BN_is_word(dh->g, 2));
    EXPECT_EQ(count_logged("Bad prime description in line 2"), 2);
    // The second pass stops at the group it picked.
    EXPECT_EQ(count_logged("Bad prime description in line 4"), 1);
    EXPECT_EQ(count_logged("Bad prime description in line 1"), 0);
}

TEST_F(DhTest, ChooseDhPicksAmongEqualGroupsAtRandom) {
    // Two 2048-bit groups told apart by their generators.
    write("moduli", moduli_line(1024) + moduli_line(2048, "2") + moduli_line(2048, "5") + moduli_line(4096));
    bool seen2 = false, seen5 = false;
    // Stops as soon as both generators were seen. With an even choice, 64 draws that all pick the
    // same group have a chance of 2 in 2^64, so a failure means that the choice is not random.
    for (int i = 0; i < 64 && !(seen2 && seen5); i++) {
        DhPtr dh = choose(1024, 2048, 8192);
        // The 1024-bit and 4096-bit groups around the pair must stay out of the draw.
        ASSERT_EQ(BN_num_bits(dh->p), 2048);
        seen2 = seen2 || BN_is_word(dh->g, 2);
        seen5 = seen5 || BN_is_word(dh->g, 5);
    }
    EXPECT_TRUE(seen2);
    EXPECT_TRUE(seen5);
}

TEST_F(DhTest, PublicValueCheck) {
    DhPtr dh(dh_new_group1());
    BnPtr pm1(BN_dup(dh->p)), pm2(BN_dup(dh->p));
    BN_sub_word(pm1.get(), 1);
    BN_sub_word(pm2.get(), 2);
    BnPtr pow2(BN_new());
    // A large value with a single bit set. It lies well inside the range, so only the count of set
    // bits can refuse it.
    BN_set_bit(pow2.get(), 700);
    BnPtr neg(BN_new());
    BN_set_word(neg.get(), 5);
    // OpenSSL keeps no sign on zero, so the negative case needs a nonzero value, here -5.
    BN_set_negative(neg.get(), 1);
    auto word = [](unsigned long w) {
        BnPtr b(BN_new());
        BN_set_word(b.get(), w);
        return b;
    };
    struct Case {
        const char* what;
        const BIGNUM* pub;
        int valid;
        const char* message;
    };
    BnPtr zero = word(0), one = word(1), two = word(2), three = word(3);
    // The rows hold bare pointers; the BnPtrs above and dh own the numbers and outlive the loop.
    // The limits are tested on both sides: p-2 passes and p-1 does not. The value 2 has one bit
    // set and is refused, 3 has two and passes.
    const Case cases[] = {
        {"negative", neg.get(), 0, "invalid public DH value: negative"},
        {"0", zero.get(), 0, "invalid public DH value: <= 1"},
        {"1", one.get(), 0, "invalid public DH value: <= 1"},
        {"2", two.get(), 0, "invalid public DH value (1/1024)"},
        {"2^700", pow2.get(), 0, "invalid public DH value (1/1024)"},
        {"3", three.get(), 1, nullptr},
        {"p-2", pm2.get(), 1, nullptr},
        {"p-1", pm1.get(), 0, "invalid public DH value: >= p-1"},
        {"p", dh->p, 0, "invalid public DH value: >= p-1"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        logs.clear();
        EXPECT_EQ(dh_pub_is_valid(dh.get(), tc.pub), tc.valid);
        if (tc.message != nullptr) {
            EXPECT_TRUE(logged(tc.message));
        }
    }
}

// The exponent gets twice the needed bits but at most one bit less than the prime. In the 1024-bit
// group a need of 256 gives 512 bits, while 512 would give 1024 and is cut to 1023; in group 14 a
// need of 1024 is cut from 2048 to 2047.
TEST_F(DhTest, GenKeyDrawsTwiceTheStrengthBelowThePrimesLength) {
    struct Case {
        bool group14;
        int need;
        int bits;  // of the private exponent
    };
    // A 1024-bit group with a 512-bit key need (hmac-sha2-512) still works.
    const Case cases[] = {{false, 256, 512}, {false, 160, 320},  {false, 512, 1023}, {false, 4096, 1023},
                          {true, 512, 1024}, {true, 1024, 2047}, {true, 128, 256}};
    BN_CTX* ctx = BN_CTX_new();
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.need));
        DhPtr dh(tc.group14 ? dh_new_group14() : dh_new_group1());
        dh_gen_key(dh.get(), tc.need);
        ASSERT_NE(dh->priv_key, nullptr);
        // The length is exact, not an upper bound, so the top bit of the drawn exponent must be
        // set each time.
        EXPECT_EQ(BN_num_bits(dh->priv_key), tc.bits);
        BnPtr expect(BN_new());
        // Recomputes g^priv mod p independently, so that a public value left from another exponent
        // would be noticed.
        BN_mod_exp(expect.get(), dh->g, dh->priv_key, dh->p, ctx);
        EXPECT_EQ(BN_cmp(expect.get(), dh->pub_key), 0);
        EXPECT_EQ(dh_pub_is_valid(dh.get(), dh->pub_key), 1);
        // A second draw replaces both values.
        BnPtr old(BN_dup(dh->priv_key));
        dh_gen_key(dh.get(), tc.need);
        // The shortest exponent here has 256 bits, so two equal draws are out of the question in
        // practice.
        EXPECT_NE(BN_cmp(old.get(), dh->priv_key), 0);
    }
    BN_CTX_free(ctx);
}

TEST_F(DhTest, GenKeyRefusals) {
    EXPECT_EXIT(
        {
            DhPtr dh(dh_new_group1());
            dh_gen_key(dh.get(), -1);
        },
        ::testing::ExitedWithCode(255), "dh_gen_key: need < 0");
    // A zeroed group has no prime, and the check for that must come before its length is taken.
    EXPECT_EXIT(
        {
            DhGroup dh{};
            dh_gen_key(&dh, 128);
        },
        ::testing::ExitedWithCode(255), "dh_gen_key: dh->p == NULL");
    // 1073741824 is 2^30, and doubling it would give 2^31, one more than a 32-bit int holds. The
    // need has to be refused before it is doubled.
    EXPECT_EXIT(
        {
            DhPtr dh(dh_new_group1());
            dh_gen_key(dh.get(), 1073741824);
        },
        ::testing::ExitedWithCode(255), "dh_gen_key: group too small: 1024");
}

TEST_F(DhTest, EstimateTable) {
    // The pairs sit on both sides of each step: 128 and 129, 192 and 193. Above 192 the answer
    // stays at 4096.
    const int cases[][2] = {{0, 1024}, {128, 1024}, {129, 2048}, {192, 2048}, {193, 4096}, {512, 4096}};
    for (const auto& c : cases) EXPECT_EQ(dh_estimate(c[0]), c[1]) << c[0];
}

TEST_F(DhTest, SharedSecretAgreesAndKeepsItsLengthWhenShort) {
    DhPtr a(dh_new_group1()), b(dh_new_group1());
    BN_CTX* ctx = BN_CTX_new();
    bool saw_short = false;
    // About one secret in 256 has a leading zero byte; the derivation then
    // returns fewer bytes, and K is the number of those bytes.
    for (int i = 0; i < 3000 && !saw_short; i++) {
        // A need of 64 gives exponents of only 128 bits, which keeps up to 3000 rounds quick. The
        // chance that no secret in 3000 is short is (255/256)^3000, about 8 in a million.
        dh_gen_key(a.get(), 64);
        dh_gen_key(b.get(), 64);
        BnPtr expect(BN_new());
        BN_mod_exp(expect.get(), b->pub_key, a->priv_key, a->p, ctx);
        // The buffer has the full 128 bytes of the group even when fewer are written. Only the
        // returned length tells how many count; reading all 128 for a 127-byte secret would give a
        // different number.
        std::vector<uint8_t> buf(static_cast<size_t>(dh_size(a.get())));
        int len = dh_compute_key(a.get(), b->pub_key, buf.data());
        ASSERT_EQ(len, BN_num_bytes(expect.get()));
        BnPtr ka(dh_shared_secret(a.get(), b->pub_key, "test")),
            kb(dh_shared_secret(b.get(), a->pub_key, "test"));
        // Both sides must reach the same number, each from its own private and the other's public
        // value, in the short case too.
        ASSERT_EQ(BN_cmp(ka.get(), expect.get()), 0);
        ASSERT_EQ(BN_cmp(kb.get(), expect.get()), 0);
        saw_short = len < dh_size(a.get());
    }
    BN_CTX_free(ctx);
    EXPECT_TRUE(saw_short);
}

TEST_F(DhTest, SharedSecretRefusesAValueOutsideTheGroup) {
    DhPtr a(dh_new_group14());
    dh_gen_key(a.get(), 128);
    std::vector<uint8_t> buf(static_cast<size_t>(dh_size(a.get())));
    // The prime itself is the smallest value outside the group. dh_compute_key reports it with -1
    // and leaves the reaction to its caller.
    EXPECT_EQ(dh_compute_key(a.get(), a->p, buf.data()), -1);
    // The same kind of value, here p+1, ends the process when it goes through dh_shared_secret, so
    // callers of that function have no error result to check.
    EXPECT_EXIT(
        {
            BnPtr bad(BN_dup(a->p));
            BN_add_word(bad.get(), 1);
            dh_shared_secret(a.get(), bad.get(), "test");
        },
        ::testing::ExitedWithCode(255), "DH_compute_key: failed");
}

}  // namespace
}  // namespace velk
