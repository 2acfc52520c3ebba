// Packet transforms of the cipher driver and MACs of the MAC driver, each
// beside its reference: the crypto library's own cipher over the same bytes,
// and HMAC-SHA1 for the UMAC rows.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <vector>

#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "crypto/providers.h"
#include "support/config.h"

using namespace velk;

namespace {

// A multiple of both 8 and 16, so block ciphers need no padding.
constexpr size_t kPacket = 32768;

// Setup stays outside the timed loop, and each pass encrypts the previous pass's output in place.
void BM_CipherCrypt(benchmark::State& state, const char* name) {
    const CipherDescriptor* c = cipher_by_name(name);
    // The buffer leaves 4 bytes before the packet for the clear length and 16 after it for a tag:
    // 32788 bytes in all. The key is longer than needed; only key_len bytes of it are passed on.
    std::vector<uint8_t> key(64, 0x42), iv(16, 0x24), buf(4 + kPacket + 16, 0x11);
    CipherState cc{};
    cipher_init(&cc, c, key.data(), c->key_len, c->number < 0 ? iv.data() : nullptr, cipher_ivlen(c),
                CIPHER_ENCRYPT);
    // A cipher with a tag authenticates the packet length without encrypting it; the others get no
    // such prefix.
    uint32_t aad = c->auth_len ? 4 : 0;
    for (auto _ : state) {
        cipher_crypt(&cc, buf.data(), buf.data(), kPacket, aad, c->auth_len);
        benchmark::DoNotOptimize(buf.data());
    }
    cipher_cleanup(&cc);
    // Counts the packet alone, without prefix or tag, so the rates compare directly with the
    // library rows.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

// The library's cipher alone, no driver around it.
void BM_LibraryCipher(benchmark::State& state, const char* evp_name) {
    // OpenSSL 3 keeps RC4, Blowfish and CAST5 in its legacy provider, so loading comes before the
    // lookup.
    crypto_load_providers();
    const EVP_CIPHER* evp = crypto_cipher(evp_name);
    std::vector<uint8_t> key(64, 0x42), iv(16, 0x24), buf(kPacket, 0x11);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, evp, nullptr, key.data(), iv.data(), 1);
    for (auto _ : state) {
        // EVP_Cipher does not buffer partial blocks, so the length must be a whole number of them.
        // For GCM no extra data is fed in and no tag is fetched, so that reference does less work
        // than the driver row.
        EVP_Cipher(ctx, buf.data(), buf.data(), kPacket);
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

// mac.key borrows the vector's storage, which therefore has to outlive the MAC's use.
void BM_MacCompute(benchmark::State& state, const char* name) {
    MacSpec mac{};
    mac_setup(&mac, name);
    std::vector<uint8_t> key(64, 0x42), buf(kPacket, 0x11);
    mac.key = key.data();
    mac_init(&mac);
    uint32_t seq = 0;
    // The sequence number advances as it does on a connection; UMAC derives its nonce from it, so
    // a fixed one would not show the usual cost.
    for (auto _ : state) benchmark::DoNotOptimize(mac_compute(&mac, seq++, buf.data(), kPacket));
    mac_clear(&mac);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

}  // namespace

BENCHMARK_CAPTURE(BM_CipherCrypt, aes128_ctr, "aes128-ctr");
BENCHMARK_CAPTURE(BM_LibraryCipher, aes128_ctr_reference, "AES-128-CTR");
// VELK_AT is joined to the literal before it, completing the algorithm's name.
BENCHMARK_CAPTURE(BM_CipherCrypt, aes256_gcm, "aes256-gcm" VELK_AT);
BENCHMARK_CAPTURE(BM_LibraryCipher, aes256_gcm_reference, "AES-256-GCM");
BENCHMARK_CAPTURE(BM_CipherCrypt, aes256_cbc, "aes256-cbc");
BENCHMARK_CAPTURE(BM_LibraryCipher, aes256_cbc_reference, "AES-256-CBC");
BENCHMARK_CAPTURE(BM_CipherCrypt, arcfour256, "arcfour256");
BENCHMARK_CAPTURE(BM_LibraryCipher, arcfour_reference, "RC4");
BENCHMARK_CAPTURE(BM_CipherCrypt, velk1_3des, "3des");
BENCHMARK_CAPTURE(BM_LibraryCipher, des_ede3_cbc_reference, "DES-EDE3-CBC");
BENCHMARK_CAPTURE(BM_CipherCrypt, velk1_blowfish, "blowfish");
BENCHMARK_CAPTURE(BM_LibraryCipher, blowfish_cbc_reference, "BF-CBC");
BENCHMARK_CAPTURE(BM_CipherCrypt, aes128_cbc, "aes128-cbc");
BENCHMARK_CAPTURE(BM_LibraryCipher, aes128_cbc_reference, "AES-128-CBC");
BENCHMARK_CAPTURE(BM_CipherCrypt, aes256_ctr, "aes256-ctr");
BENCHMARK_CAPTURE(BM_LibraryCipher, aes256_ctr_reference, "AES-256-CTR");
BENCHMARK_CAPTURE(BM_CipherCrypt, aes128_gcm, "aes128-gcm" VELK_AT);
BENCHMARK_CAPTURE(BM_LibraryCipher, aes128_gcm_reference, "AES-128-GCM");
// This row and the blowfish-cbc row have no reference beside them; the DES-EDE3-CBC and BF-CBC
// rows above serve for comparison.
BENCHMARK_CAPTURE(BM_CipherCrypt, des3_cbc, "3des-cbc");
BENCHMARK_CAPTURE(BM_CipherCrypt, blowfish_cbc, "blowfish-cbc");
BENCHMARK_CAPTURE(BM_CipherCrypt, cast128_cbc, "cast128-cbc");
BENCHMARK_CAPTURE(BM_LibraryCipher, cast5_cbc_reference, "CAST5-CBC");
BENCHMARK_CAPTURE(BM_MacCompute, umac64, "umac-64" VELK_AT);
BENCHMARK_CAPTURE(BM_MacCompute, umac128, "umac-128" VELK_AT);
BENCHMARK_CAPTURE(BM_MacCompute, hmac_sha1_reference, "hmac-sha1");
BENCHMARK_CAPTURE(BM_MacCompute, hmac_sha2_256, "hmac-sha2-256");
BENCHMARK_CAPTURE(BM_MacCompute, hmac_sha2_512, "hmac-sha2-512");
BENCHMARK_CAPTURE(BM_MacCompute, hmac_md5, "hmac-md5");
BENCHMARK_CAPTURE(BM_MacCompute, hmac_ripemd160, "hmac-ripemd160");

BENCHMARK_MAIN();
