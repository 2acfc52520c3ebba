// The process-wide generator against an independent RC4: keying and the
// dropped keystream, buffer fill, uniform draws, the rekey interval, the
// library checks, and why a forked child must rekey.
#include "support/random.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The crypto library's random source and version, replaceable per test:
// these definitions take the place of the library's for this binary.
namespace fake {
using Seed = std::array<unsigned char, 20>;
std::deque<Seed> seeds;     // served to RAND_bytes in order; empty: the real source
std::vector<int> requests;  // the length of every RAND_bytes call
bool rand_fails = false;
int rand_status = -1;       // -1: the real status
unsigned long version = 0;  // 0: the real version
}  // namespace fake

extern "C" int RAND_bytes(unsigned char* buf, int num) {
    fake::requests.push_back(num);
    if (fake::rand_fails) return 0;
    if (fake::seeds.empty() || num != 20) {
        using Fn = int (*)(unsigned char*, int);
        static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "RAND_bytes"));
        return real(buf, num);
    }
    memcpy(buf, fake::seeds.front().data(), 20);
    fake::seeds.pop_front();
    return 1;
}

extern "C" int RAND_status(void) {
    if (fake::rand_status != -1) return fake::rand_status;
    using Fn = int (*)(void);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "RAND_status"));
    return real();
}

extern "C" unsigned long OpenSSL_version_num(void) {
    if (fake::version != 0) return fake::version;
    using Fn = unsigned long (*)(void);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "OpenSSL_version_num"));
    return real();
}

namespace velk {
namespace {

fake::Seed make_seed(unsigned char base) {
    fake::Seed s;
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<unsigned char>(base + 37 * i);
    return s;
}

// RC4 from the crypto library's legacy provider, as the reference.
std::vector<uint32_t> reference_words(const fake::Seed& seed, size_t words) {
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    EXPECT_NE(nullptr, legacy);
    EXPECT_NE(nullptr, deflt);
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> rc4(EVP_CIPHER_fetch(nullptr, "RC4", nullptr),
                                                                EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EXPECT_TRUE(rc4 != nullptr);
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx.get(), rc4.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(1, EVP_CIPHER_CTX_set_key_length(ctx.get(), 20));
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, seed.data(), nullptr));
    const size_t drop = 260;
    std::vector<unsigned char> zeros(drop + 4 * words), stream(zeros.size());
    int outl = 0;
    EXPECT_EQ(
        1, EVP_EncryptUpdate(ctx.get(), stream.data(), &outl, zeros.data(), static_cast<int>(zeros.size())));
    std::vector<uint32_t> out(words);
    memcpy(out.data(), stream.data() + drop, 4 * words);
    return out;
}

class RandomTest : public ::testing::Test {
protected:
    // Each test starts from a generator freshly keyed with a known seed.
    void SetUp() override {
        fake::seeds = {seed};
        fake::requests.clear();
        arc4random_stir();
        ASSERT_EQ(std::vector<int>{20}, fake::requests);
        ASSERT_TRUE(fake::seeds.empty());
        words = reference_words(seed, 4096);
    }
    void TearDown() override {
        fake::seeds.clear();
        fake::rand_fails = false;
        fake::rand_status = -1;
        fake::version = 0;
    }
    const fake::Seed seed = make_seed(11);
    std::vector<uint32_t> words;
};

TEST_F(RandomTest, ValuesAreTheKeystreamAfterTheDroppedBytes) {
    for (size_t i = 0; i < 64; i++) ASSERT_EQ(words[i], velk::arc4random()) << "value " << i;
}

// Each value gives four bytes, lowest first; a tail discards the rest of its
// value, and the next draw starts at the next value.
TEST_F(RandomTest, BufferFill) {
    for (size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 13u, 1001u}) {
        SCOPED_TRACE(n);
        fake::seeds = {seed};
        arc4random_stir();
        std::vector<unsigned char> buf(n + 8, 0xee);
        arc4random_buf(buf.data(), n);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4))), buf[i]) << "byte " << i;
        for (size_t i = n; i < buf.size(); i++) ASSERT_EQ(0xee, buf[i]) << "past the end, byte " << i;
        EXPECT_EQ(words[(n + 3) / 4], velk::arc4random());
    }
}

// The model: draw until a value is at least 2^32 mod bound, then reduce.
// Matching it draw by draw, and matching the next plain value after a run,
// shows both the results and how many values each draw used.
TEST_F(RandomTest, UniformFollowsTheRejectionModel) {
    struct Case {
        uint32_t bound;
        bool must_reject;  // the seed is known to draw a rejected value
    };
    const Case cases[] = {
        {0, false},    {1, false},        {2, false},          {3, false},          {7, false},
        {1000, false}, {1u << 31, false}, {0x80000001u, true}, {0xc0000000u, true}, {0xffffffffu, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        fake::seeds = {seed};
        arc4random_stir();
        size_t next = 0;
        size_t rejections = 0;
        for (int draw = 0; draw < 200; draw++) {
            uint32_t want = 0;
            if (c.bound >= 2) {
                uint32_t min = static_cast<uint32_t>((uint64_t{1} << 32) % c.bound);
                while (words[next] < min) {
                    next++;
                    rejections++;
                }
                want = words[next++] % c.bound;
            }
            uint32_t got = arc4random_uniform(c.bound);
            ASSERT_EQ(want, got) << "draw " << draw;
            if (c.bound >= 2) {
                ASSERT_LT(got, c.bound);
            }
        }
        EXPECT_EQ(words[next], velk::arc4random()) << "values used";
        if (c.must_reject) {
            EXPECT_GT(rejections, 0u);
        }
        if (c.bound < 2) {
            EXPECT_EQ(0u, next);
        }
    }
}

TEST_F(RandomTest, UniformCoversSmallRangesWithTheRealSource) {
    arc4random_stir();  // no fake seed left: a real one
    int seen[3] = {};
    for (int i = 0; i < 3000; i++) seen[arc4random_uniform(3)]++;
    for (int count : seen) EXPECT_GT(count, 0);
}

// 2^24 bytes (4194304 values) come from one key; the next value rekeys.
TEST_F(RandomTest, RekeysAfterSixteenMebibytes) {
    const size_t interval = 4194304;
    std::vector<uint32_t> first = reference_words(seed, interval);
    const fake::Seed second_seed = make_seed(99);
    fake::seeds = {second_seed};
    fake::requests.clear();
    for (size_t i = 0; i < interval; i++) {
        uint32_t v = velk::arc4random();
        if (v != first[i]) FAIL() << "value " << i;
    }
    EXPECT_TRUE(fake::requests.empty()) << "rekeyed early";
    EXPECT_EQ(reference_words(second_seed, 1)[0], velk::arc4random());
    EXPECT_EQ(std::vector<int>{20}, fake::requests);
}

TEST_F(RandomTest, StirFailsWhenTheLibraryHasNoBytes) {
    EXPECT_EXIT(
        {
            fake::rand_fails = true;
            arc4random_stir();
        },
        ::testing::ExitedWithCode(255), "Couldn't obtain random bytes \\(error 0\\)");
}

// Versions are MNNFFPPS. Built against b, a library passes when only the
// patch level differs or the fix level is newer.
TEST_F(RandomTest, LibraryVersionCheck) {
    const unsigned long b = OPENSSL_VERSION_NUMBER;
    struct Case {
        const char* name;
        unsigned long running;
        bool ok;
    };
    const Case cases[] = {
        {"the same", b, true},
        {"a newer patch", b + 0x10, true},
        {"an older patch", (b & 0xff0) != 0 ? b - 0x10 : b, true},
        {"a newer fix", b + 0x1000, true},
        {"another minor", b ^ 0x100000, false},
        {"another major", b ^ 0x10000000, false},
        {"another status", b ^ 0x1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char want[128];
        snprintf(want, sizeof(want), "OpenSSL version mismatch. Built against %lx, you have %lx", b,
                 c.running);
        EXPECT_EXIT(
            {
                fake::version = c.running;
                seed_rng();
                fprintf(stderr, "accepted\n");
                exit(0);
            },
            ::testing::ExitedWithCode(c.ok ? 0 : 255), c.ok ? "accepted" : want);
    }
    EXPECT_EXIT(
        {
            fake::rand_status = 0;
            seed_rng();
        },
        ::testing::ExitedWithCode(255), "PRNG is not seeded");
}

// Parent and child share the keystream after a fork until the child rekeys.
TEST_F(RandomTest, ForkedChildRepeatsItsParentUntilItRekeys) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        uint32_t out[5];
        out[0] = velk::arc4random();
        arc4random_stir();  // the real source: no fake seed is left
        for (int i = 1; i < 5; i++) out[i] = velk::arc4random();
        _exit(write(p[1], out, sizeof(out)) == sizeof(out) ? 0 : 1);
    }
    close(p[1]);
    uint32_t child[5] = {};
    ssize_t n = read(p[0], child, sizeof(child));
    close(p[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_EQ(static_cast<ssize_t>(sizeof(child)), n);
    uint32_t parent[5];
    for (auto& v : parent) v = velk::arc4random();
    EXPECT_EQ(parent[0], child[0]) << "without a rekey the child repeats its parent";
    EXPECT_NE(0, memcmp(parent + 1, child + 1, 4 * sizeof(uint32_t))) << "after its rekey it does not";
}

// In a process of its own the first value checks the library before keying.
TEST(RandomFirstUse, FirstValueChecksTheLibrary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const unsigned long b = OPENSSL_VERSION_NUMBER;
    char want[128];
    snprintf(want, sizeof(want), "Built against %lx, you have %lx", b, b ^ 0x100000);
    EXPECT_EXIT(
        {
            fake::version = b ^ 0x100000;
            velk::arc4random();
        },
        ::testing::ExitedWithCode(255), want);
    EXPECT_EXIT(
        {
            fake::version = 0;
            velk::arc4random();
            fake::version = b ^ 0x100000;  // checked once: a later rekey does not look again
            for (int i = 0; i < 4194304; i++) velk::arc4random();
            fprintf(stderr, "rekeyed without a second check\n");
            exit(7);
        },
        ::testing::ExitedWithCode(7), "rekeyed without a second check");
    GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace
}  // namespace velk
