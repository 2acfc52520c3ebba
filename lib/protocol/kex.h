// Key exchange: the negotiated transforms of one direction and the
// connection's key-exchange state. The packet layer takes a direction's
// transforms with kex_get_newkeys when NEWKEYS is sent or received.
#pragma once

#include <cstdint>

#include <openssl/evp.h>

#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "support/buffer.h"

namespace velk {

// Directions of every per-direction operation.
constexpr int MODE_IN = 0;
constexpr int MODE_OUT = 1;
constexpr int MODE_MAX = 2;

// Compression types of a direction.
constexpr int COMP_NONE = 0;
constexpr int COMP_ZLIB = 1;
constexpr int COMP_DELAYED = 2;

// KexState flags.
constexpr int KEX_INIT_SENT = 0x0001;

// The cipher of one direction. The *_size fields give the allocated size of
// the key and IV buffers when it exceeds the used length (key derivation
// rounds up to whole digests); 0 means the used length. Everything is wiped
// over its whole size when the keys are released.
struct EncSpec {
    char* name;
    const CipherDescriptor* cipher;
    int enabled;
    uint32_t key_len;
    uint32_t iv_len;
    uint32_t block_size;
    uint8_t* key;
    uint8_t* iv;
    uint32_t key_size;
    uint32_t iv_size;
};

struct CompSpec {
    int type;  // COMP_NONE, COMP_ZLIB or COMP_DELAYED
    int enabled;
    char* name;
};

// The negotiated transforms of one direction. mac.name is null when the
// cipher carries its own authentication tag; mac_key_size is the allocated
// size of mac.key as for EncSpec.
struct DirectionKeys {
    EncSpec enc;
    MacSpec mac;
    CompSpec comp;
    uint32_t mac_key_size;
};

// One connection's key-exchange state (the method handlers and host-key
// callbacks are added with the key exchange itself).
struct KexState {
    uint8_t* session_id;
    uint32_t session_id_len;
    DirectionKeys* newkeys[MODE_MAX];
    uint32_t key_material_len;
    int server;
    char* name;
    int hostkey_type;
    int kex_type;
    int roaming;
    ByteBuffer my;
    ByteBuffer peer;
    int done;
    int flags;
    const EVP_MD* digest;
    char* client_version_string;
    char* server_version_string;
};

// Derived transforms waiting for the packet layer, index MODE_IN / MODE_OUT.
extern DirectionKeys* current_keys[MODE_MAX];

// Hands over current_keys[mode] and clears it; a second call returns null.
DirectionKeys* kex_get_newkeys(int mode);

}  // namespace velk
