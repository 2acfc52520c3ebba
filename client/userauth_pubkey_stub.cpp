#include "client/userauth_pubkey_stub.h"

namespace velk {

// stub: replaced when public-key authentication lands; no identity files,
// no agent: the queue stays empty.
void collect_identities(ClientAuthContext* ctx) {
    ctx->identities_first = nullptr;
    ctx->identities_last = nullptr;
    ctx->agent = nullptr;
}

// stub: replaced when public-key authentication lands.
void release_identities(ClientAuthContext* ctx) {
    ctx->identities_first = nullptr;
    ctx->identities_last = nullptr;
    ctx->agent = nullptr;
}

// stub: replaced when public-key authentication lands; an empty queue has
// nothing to offer.
int userauth_pubkey(ClientAuthContext*) {
    return 0;
}

// stub: replaced when host-based authentication lands; no host key signs.
int userauth_hostbased(ClientAuthContext*) {
    return 0;
}

}  // namespace velk
