// The one place of the crypto library's deprecated RSA interfaces: no
// current interface replaces a per-key RSA method.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "crypto/rsa_method.h"

#include <openssl/rsa.h>

#include "support/log.h"

namespace velk {

namespace {

constexpr int MAX_METHODS = 4;

struct MethodSlot {
    const ExternalRsaOps* ops;
    RSA_METHOD* method;
};
MethodSlot methods[MAX_METHODS];

const ExternalRsaOps* ops_of(const RSA* rsa) {
    const RSA_METHOD* meth = RSA_get_method(rsa);
    for (const MethodSlot& slot : methods)
        if (slot.method != nullptr && slot.method == meth) return slot.ops;
    return nullptr;
}

int external_private_encrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    const ExternalRsaOps* ops = ops_of(rsa);
    if (ops == nullptr) return -1;
    return ops->private_encrypt(RSA_get_app_data(rsa), flen, from, to, padding);
}

int external_private_decrypt(int, const unsigned char*, unsigned char*, RSA*, int) {
    return -1;
}

int external_finish(RSA* rsa) {
    const ExternalRsaOps* ops = ops_of(rsa);
    if (ops != nullptr) ops->finish(RSA_get_app_data(rsa));
    RSA_set_app_data(rsa, nullptr);
    // The default method's own release of the numbers.
    int (*finish)(RSA*) = RSA_meth_get_finish(RSA_PKCS1_OpenSSL());
    return finish != nullptr ? finish(rsa) : 1;
}

// One method per set of hooks, made once per process.
RSA_METHOD* method_for(const ExternalRsaOps* ops) {
    for (MethodSlot& slot : methods)
        if (slot.ops == ops) return slot.method;
    for (MethodSlot& slot : methods) {
        if (slot.ops != nullptr) continue;
        RSA_METHOD* meth = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (meth == nullptr || RSA_meth_set1_name(meth, ops->name) != 1 ||
            RSA_meth_set_priv_enc(meth, external_private_encrypt) != 1 ||
            RSA_meth_set_priv_dec(meth, external_private_decrypt) != 1 ||
            RSA_meth_set_finish(meth, external_finish) != 1) {
            if (meth != nullptr) RSA_meth_free(meth);
            return nullptr;
        }
        slot.ops = ops;
        slot.method = meth;
        return meth;
    }
    fatal("%s: too many RSA methods", "rsa_external_pkey_new");
}

}  // namespace

EVP_PKEY* rsa_external_pkey_new(const BIGNUM* n, const BIGNUM* e, const ExternalRsaOps* ops, void* app) {
    RSA_METHOD* meth = method_for(ops);
    if (meth == nullptr) return nullptr;
    RSA* rsa = RSA_new();
    if (rsa == nullptr) return nullptr;
    BIGNUM* nn = BN_dup(n);
    BIGNUM* ee = BN_dup(e);
    if (nn == nullptr || ee == nullptr || RSA_set0_key(rsa, nn, ee, nullptr) != 1) {
        BN_free(nn);
        BN_free(ee);
        RSA_free(rsa);
        return nullptr;
    }
    // The method goes on before the key is wrapped, so that the wrapper
    // knows the key for a foreign one and keeps it on the legacy path.
    RSA_set_method(rsa, meth);
    RSA_set_app_data(rsa, app);
    EVP_PKEY* pkey = EVP_PKEY_new();
    if (pkey == nullptr || EVP_PKEY_assign_RSA(pkey, rsa) != 1) {
        RSA_set_app_data(rsa, nullptr);
        RSA_free(rsa);
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

void* rsa_external_app(const EVP_PKEY* pkey, const ExternalRsaOps* ops) {
    if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return nullptr;
    const RSA* rsa = EVP_PKEY_get0_RSA(pkey);
    if (rsa == nullptr || ops_of(rsa) != ops) return nullptr;
    return RSA_get_app_data(rsa);
}

}  // namespace velk
