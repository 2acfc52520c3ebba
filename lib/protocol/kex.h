// Key exchange: the connection's key-exchange state, KEXINIT with its
// negotiation, the hand-over to the chosen method, NEWKEYS, and the
// derivation of the six IVs and keys. The packet layer takes a direction's
// transforms with kex_get_newkeys when NEWKEYS is sent or received.
#pragma once

#include <cstdint>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "crypto/cipher.h"
#include "crypto/key.h"
#include "crypto/mac.h"
#include "support/buffer.h"
#include "support/config.h"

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

// Slots of a proposal, in KEXINIT order.
enum KexProposalSlot : int {
    PROPOSAL_KEX_ALGS = 0,
    PROPOSAL_SERVER_HOST_KEY_ALGS = 1,
    PROPOSAL_ENC_ALGS_CTOS = 2,
    PROPOSAL_ENC_ALGS_STOC = 3,
    PROPOSAL_MAC_ALGS_CTOS = 4,
    PROPOSAL_MAC_ALGS_STOC = 5,
    PROPOSAL_COMP_ALGS_CTOS = 6,
    PROPOSAL_COMP_ALGS_STOC = 7,
    PROPOSAL_LANG_CTOS = 8,
    PROPOSAL_LANG_STOC = 9,
    PROPOSAL_MAX = 10,
};

// Method codes (kex_type), indexes of KexState::kex.
enum KexType : int {
    KEX_DH_GRP1_SHA1 = 0,
    KEX_DH_GRP14_SHA1 = 1,
    KEX_DH_GEX_SHA1 = 2,
    KEX_DH_GEX_SHA256 = 3,
    KEX_ECDH_SHA2 = 4,
    KEX_MAX = 5,
};

#define KEX_DH1 "diffie-hellman-group1-sha1"
#define KEX_DH14 "diffie-hellman-group14-sha1"
#define KEX_DHGEX_SHA1 "diffie-hellman-group-exchange-sha1"
#define KEX_DHGEX_SHA256 "diffie-hellman-group-exchange-sha256"
#define KEX_ECDH_SHA2_PREFIX "ecdh-sha2-"
#define KEX_ECDH_SHA2_NISTP256 "ecdh-sha2-nistp256"
#define KEX_ECDH_SHA2_NISTP384 "ecdh-sha2-nistp384"
#define KEX_ECDH_SHA2_NISTP521 "ecdh-sha2-nistp521"

// The roaming offer a server may list among its methods.
#define KEX_RESUME "resume" VELK_AT

// The default proposal's lists.
#define KEX_DEFAULT_KEX                                                                               \
    KEX_ECDH_SHA2_NISTP256 "," KEX_ECDH_SHA2_NISTP384 "," KEX_ECDH_SHA2_NISTP521 "," KEX_DHGEX_SHA256 \
                           "," KEX_DHGEX_SHA1 "," KEX_DH14 "," KEX_DH1
#define KEX_DEFAULT_PK_ALG                                                                          \
    "ecdsa-sha2-nistp256-cert-v01" VELK_AT ",ecdsa-sha2-nistp384-cert-v01" VELK_AT                  \
    ",ecdsa-sha2-nistp521-cert-v01" VELK_AT ",ssh-rsa-cert-v01" VELK_AT ",ssh-dss-cert-v01" VELK_AT \
    ",ssh-rsa-cert-v00" VELK_AT ",ssh-dss-cert-v00" VELK_AT                                         \
    ",ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-rsa,ssh-dss"
#define KEX_DEFAULT_ENCRYPT                                                                           \
    "aes128-ctr,aes192-ctr,aes256-ctr,arcfour256,arcfour128,aes128-gcm" VELK_AT ",aes256-gcm" VELK_AT \
    ",aes128-cbc,3des-cbc,blowfish-cbc,cast128-cbc,aes192-cbc,aes256-cbc,arcfour,rijndael-"           \
    "cbc@" VELK_RIJNDAEL_DOMAIN
#define KEX_DEFAULT_MAC                                                                            \
    "hmac-md5-etm" VELK_AT ",hmac-sha1-etm" VELK_AT ",umac-64-etm" VELK_AT ",umac-128-etm" VELK_AT \
    ",hmac-sha2-256-etm" VELK_AT ",hmac-sha2-512-etm" VELK_AT ",hmac-ripemd160-etm" VELK_AT        \
    ",hmac-sha1-96-etm" VELK_AT ",hmac-md5-96-etm" VELK_AT ",hmac-md5,hmac-sha1,umac-64" VELK_AT   \
    ",umac-128" VELK_AT ",hmac-sha2-256,hmac-sha2-512,hmac-ripemd160,hmac-ripemd160" VELK_AT       \
    ",hmac-sha1-96,hmac-md5-96"
#define KEX_DEFAULT_COMP "none,zlib" VELK_AT ",zlib"
#define KEX_DEFAULT_LANG ""

// The default proposal; each program replaces slots from its configuration
// before kex_setup.
extern const char* myproposal[PROPOSAL_MAX];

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

struct KexState;

// A method's half of one exchange, run once both KEXINITs are known.
using KexMethodFn = void (*)(KexState* kex);

// One connection's key-exchange state.
struct KexState {
    uint8_t* session_id;
    uint32_t session_id_len;
    DirectionKeys* newkeys[MODE_MAX];
    uint32_t key_material_len;
    int server;
    char* name;
    int hostkey_type;
    // Curve of a negotiated ECDSA host-key algorithm, else -1: one key type
    // covers every curve.
    int hostkey_nid;
    int kex_type;
    int roaming;
    ByteBuffer my;
    ByteBuffer peer;
    int done;
    int flags;
    const EVP_MD* digest;
    char* client_version_string;
    char* server_version_string;
    // Client: checks the server's host key (0 accepts, -1 rejects).
    int (*verify_host_key)(KeyRecord* key);
    // Server: host keys of a type (and curve, -1 for any), and the index of
    // a host key.
    KeyRecord* (*load_host_public_key)(int type, int nid);
    KeyRecord* (*load_host_private_key)(int type, int nid);
    int (*host_key_index)(KeyRecord* key);
    KexMethodFn kex[KEX_MAX];
};

// Derived transforms waiting for the packet layer, index MODE_IN / MODE_OUT.
extern DirectionKeys* current_keys[MODE_MAX];

// Creates the state from the proposal, sends KEXINIT and installs the
// key-exchange dispatch entries.
KexState* kex_setup(const char* const proposal[PROPOSAL_MAX]);
// Releases a state that is no longer used (the key scanner's per host).
void kex_free(KexState* kex);
void kex_send_kexinit(KexState* kex);
// Dispatch handler of KEXINIT; ctxt is the KexState.
void kex_input_kexinit(int type, uint32_t seq, void* ctxt);
void kex_finish(KexState* kex);
void kex_derive_keys(KexState* kex, const uint8_t* hash, uint32_t hashlen, const BIGNUM* shared_secret);

// Hands over current_keys[mode] and clears it; a second call returns null.
DirectionKeys* kex_get_newkeys(int mode);

// 1 when every name of the comma-separated list (up to its first empty name)
// is a supported key-exchange method, else 0 (the daemon's KexAlgorithms check).
int kex_names_valid(const char* names);

// Protocol-1 session identifier: MD5 over both moduli and the cookie.
void derive_velk1_session_id(const BIGNUM* host_modulus, const BIGNUM* server_modulus,
                             const uint8_t cookie[8], uint8_t id[16]);

// The answer to a protocol-1 RSA challenge: MD5 of the decrypted challenge
// (right-aligned in 32 bytes) and the session id. -1 when the challenge is not
// 1 to 32 bytes long (response untouched), else 0.
int velk1_challenge_response(const BIGNUM* challenge, const uint8_t session_id[16], uint8_t response[16]);

// Builds a KEXINIT payload (zero cookie) from a proposal into an emptied buffer.
void kex_proposal_to_buffer(const char* const proposal[PROPOSAL_MAX], ByteBuffer* b);
// The ten lists of a payload (cookie onwards) as new texts; first_kex_follows
// is optional. Release with kex_proposal_free.
char** kex_parse_kexinit(const ByteBuffer* payload, int* first_kex_follows);
void kex_proposal_free(char** proposal);
// Types 1..49 to kex_protocol_error, KEXINIT to kex_input_kexinit.
void kex_dispatch_reset();
void kex_protocol_error(int type, uint32_t seq, void* ctxt);
// 1 when the first names of the method and host-key lists agree.
int proposals_match(char* const my[PROPOSAL_MAX], char* const peer[PROPOSAL_MAX]);

// The connection's key exchange and its session identifier, shared by the
// client and server halves.
extern KexState* xxx_kex;
extern uint8_t* session_id2;
extern uint32_t session_id2_len;

}  // namespace velk
