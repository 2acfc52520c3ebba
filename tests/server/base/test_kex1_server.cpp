/*
 * Tests the server's half of the protocol 1 key exchange: undoing the double RSA encryption of the
 * session key, then deriving the key and session id from the number. The host key, the server key
 * and the secret behind fake keys are globals in sensitive_data, which the fixture fills and
 * clears. velk1_session_key decrypts in place and returns a count of failures, and that count is
 * passed to velk1_derive_session_key, which answers a failure with a fake key instead of an error.
 */
#include "server/base/kex1_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "crypto/ossl_ptr.h"
#include "crypto/rsa.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "server/base/hostkeys.h"
#include "support/log.h"

namespace velk {
namespace {

class Kex1Test : public ::testing::Test {
protected:
    int fds[2] = {-1, -1};

    void SetUp() override {
        log_init("test_kex1_server", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        compat20 = 0;
        packet_set_connection(fds[0], fds[0]);
        // A fixed secret makes the fake keys repeatable within a test.
        for (size_t i = 0; i < sizeof(sensitive_data.v1_secret); i++)
            sensitive_data.v1_secret[i] = uint8_t(i);
    }
    void TearDown() override {
        packet_close();
        close(fds[1]);
        // Loops over the addresses of the globals, so that null is stored back and a second
        // TearDown frees nothing twice. Here the host key is a record of its own, not an alias of
        // a slot in host_keys.
        for (KeyRecord** k : {&sensitive_data.ephemeral_key, &sensitive_data.v1_host_key}) {
            if (*k != nullptr) key_free(*k);
            *k = nullptr;
        }
        compat20 = 1;
    }

    // The client's half: the value encrypted under the smaller modulus first.
    BnPtr encrypt_like_a_client(const BIGNUM* value) {
        BnPtr v(BN_dup(value));
        BnPtr hn(key_pkey_get_bn(sensitive_data.v1_host_key->rsa, "n"));
        BnPtr sn(key_pkey_get_bn(sensitive_data.ephemeral_key->rsa, "n"));
        // The first result is less than the smaller modulus, so it fits under the larger one. In
        // the other order it could exceed the second modulus and be lost. The server has to
        // decrypt in reverse, with the larger key first.
        bool host_larger = BN_cmp(hn.get(), sn.get()) > 0;
        const KeyRecord* first = host_larger ? sensitive_data.ephemeral_key : sensitive_data.v1_host_key;
        const KeyRecord* second = host_larger ? sensitive_data.v1_host_key : sensitive_data.ephemeral_key;
        rsa_public_encrypt(v.get(), v.get(), first->rsa);
        rsa_public_encrypt(v.get(), v.get(), second->rsa);
        return v;
    }
};

TEST_F(Kex1Test, DecryptsWithTheLargerKeyFirst) {
    // One pair for each order: the host key is larger in the first, the server key in the second.
    // 1152 is exactly 1024 + 128, the smallest gap that is allowed.
    const struct { uint32_t host_bits, server_bits; } cases[] = {{1024, 768}, {1024, 1152}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.host_bits) + "/" + std::to_string(c.server_bits));
        sensitive_data.v1_host_key = key_generate(KEY_RSA1, c.host_bits);
        sensitive_data.ephemeral_key = key_generate(KEY_RSA1, c.server_bits);
        BnPtr value(BN_new());
        ASSERT_EQ(BN_rand(value.get(), 256, 0, 0), 1);
        BnPtr v = encrypt_like_a_client(value.get());
        EXPECT_EQ(velk1_session_key(v.get()), 0);
        EXPECT_EQ(BN_cmp(v.get(), value.get()), 0);
        // Garbage counts as failed decryption.
        BnPtr junk(BN_new());
        ASSERT_EQ(BN_rand(junk.get(), 1000, 0, 0), 1);
        // The number is random, so only a lower bound on the failures is checked.
        EXPECT_GE(velk1_session_key(junk.get()), 1);
        TearDown();
        SetUp();
    }
}

TEST_F(Kex1Test, KeysTooCloseInSizeAreFatal) {
    // The larger key has to be at least 128 bits longer than the smaller: 1024 is below 1000 + 128
    // = 1128, and 1100 is below 1024 + 128 = 1152. The messages are regular expressions, hence the
    // escaped plus sign. With equal sizes, either of the freshly generated moduli may be the
    // larger, so both orders are accepted.
    const struct {
        uint32_t host_bits, server_bits;
        const char* message;
    } cases[] = {
        {1024, 1000, "host_key 1024 < server_key 1000 \\+ VELK_KEY_BITS_RESERVED 128"},
        // Equal sizes: the numerically larger modulus is named first.
        {1024, 1024, "(host|server)_key 1024 < (server|host)_key 1024 \\+ VELK_KEY_BITS_RESERVED 128"},
        {1024, 1100, "server_key 1100 < host_key 1024 \\+ VELK_KEY_BITS_RESERVED 128"},
    };
    for (const auto& c : cases) {
        sensitive_data.v1_host_key = key_generate(KEY_RSA1, c.host_bits);
        sensitive_data.ephemeral_key = key_generate(KEY_RSA1, c.server_bits);
        BnPtr v(BN_new());
        BN_set_word(v.get(), 12345);
        EXPECT_EXIT(velk1_session_key(v.get()), ::testing::ExitedWithCode(255), c.message);
        TearDown();
        SetUp();
    }
}

TEST_F(Kex1Test, SessionKeyFromTheDecryptedNumber) {
    uint8_t sid[16];
    for (int i = 0; i < 16; i++) sid[i] = uint8_t(0xa0 + i);
    // 20 bytes: 12 zero bytes before them, then the id mixed into the first 16.
    std::vector<uint8_t> twenty(20);
    for (int i = 0; i < 20; i++) twenty[i] = uint8_t(0x31 + i);
    BnPtr v(BN_bin2bn(twenty.data(), 20, nullptr));
    uint8_t key[32], sid_out[16];
    EXPECT_EQ(velk1_derive_session_key(v.get(), 0, sid, key, sid_out), 0);
    uint8_t want[32] = {};
    memcpy(want + 12, twenty.data(), 20);
    // Byte 0 becomes 00 ^ a0 = a0 and byte 12 becomes 31 ^ ac = 9d. Bytes 16 to 31 stay as they
    // were, starting with 35.
    for (int i = 0; i < 16; i++) want[i] ^= sid[i];
    EXPECT_EQ(0, memcmp(key, want, 32));
    EXPECT_EQ(0, memcmp(sid_out, sid, 16));

    // A failed decryption: the fake key, the same for the same input and
    // secret, with the halves of the key as the session id.
    uint8_t fake[32], fake_sid[16], again[32], again_sid[16];
    EXPECT_EQ(velk1_derive_session_key(v.get(), 1, sid, fake, fake_sid), 1);
    // The count of failures must not affect the fake key: 1 and 2 give the same bytes and the same
    // return value.
    EXPECT_EQ(velk1_derive_session_key(v.get(), 2, sid, again, again_sid), 1);
    EXPECT_EQ(0, memcmp(fake, again, 32));
    for (int i = 0; i < 16; i++) EXPECT_EQ(fake_sid[i], fake[i] ^ fake[i + 16]);
    // Flipping one bit of the secret has to change the fake key, which shows that it does not
    // depend on the client's number alone.
    sensitive_data.v1_secret[0] ^= 1;
    EXPECT_EQ(velk1_derive_session_key(v.get(), 1, sid, again, again_sid), 1);
    EXPECT_NE(0, memcmp(fake, again, 32));
}

TEST_F(Kex1Test, AZeroSessionKeyFromTheClientGetsTheFakeKey) {
    sensitive_data.v1_host_key = key_generate(KEY_RSA1, 1024);
    sensitive_data.ephemeral_key = key_generate(KEY_RSA1, 768);
    BnPtr zero(BN_new());
    BN_zero(zero.get());
    int failures = velk1_session_key(zero.get());
    // Zero raised to any private exponent is still zero, which has no valid padding, so both
    // decryptions fail.
    EXPECT_EQ(failures, 2);
    uint8_t sid[16] = {}, key[32], sid_out[16], again[32], again_sid[16];
    EXPECT_EQ(velk1_derive_session_key(zero.get(), failures, sid, key, sid_out), 1);
    EXPECT_EQ(velk1_derive_session_key(zero.get(), failures, sid, again, again_sid), 1);
    EXPECT_EQ(0, memcmp(key, again, 32));
}

}  // namespace
}  // namespace velk
