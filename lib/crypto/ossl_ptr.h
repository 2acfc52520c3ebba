// Owning pointers of the crypto library's objects, each released by its own
// free function (big numbers wiped first).
#pragma once

#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>

namespace velk {

template <typename T, void (*Free)(T*)>
struct OsslFree {
    void operator()(T* p) const {
        Free(p);
    }
};

using BnPtr = std::unique_ptr<BIGNUM, OsslFree<BIGNUM, BN_clear_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, OsslFree<EC_GROUP, EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, OsslFree<EC_POINT, EC_POINT_free>>;

}  // namespace velk
