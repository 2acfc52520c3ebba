// A hostile agent's replies as the client library reads them (velk, velk-add):
// identity listings of both protocols walked to their end, signatures,
// protocol-1 challenges, and the SUCCESS or failure answers of adding,
// removing, token keys and locking. The first byte picks the request to
// start with; the rest of the input is the agent's side of the connection.
// The client ends (fatal) on a reply it cannot take, which is its refusal;
// a crash or a read out of bounds is a fault.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/bn.h>

#include "crypto/key.h"
#include "crypto/providers.h"
#include "fuzz/common/fuzz_replies.h"
#include "fuzz/common/fuzz_track.h"
#include "support/log.h"
#include "support/xmalloc.h"
#include "tools/authfd.h"

using namespace velk;

namespace {

KeyRecord* rsa;
KeyRecord* rsa1;
KeyRecord* ecdsa;
BIGNUM* challenge;
AgentConnection conn;
int agent_fd = -1;

void walk_identities(int version) {
    char* comment = nullptr;
    for (KeyRecord* k = velk_get_first_identity(&conn, &comment, version); k != nullptr;
         k = velk_get_next_identity(&conn, &comment, version)) {
        key_free(k);
        free(comment);
        comment = nullptr;
    }
}

void run_op(unsigned op) {
    unsigned char* sig = nullptr;
    uint32_t slen = 0;
    unsigned char session_id[16] = {0};
    unsigned char response[16];
    switch (op % 10) {
        case 0:
            walk_identities(2);
            break;
        case 1:
            walk_identities(1);
            break;
        case 2:
            if (velk_agent_sign(&conn, op & 0x10 ? ecdsa : rsa, &sig, &slen,
                                reinterpret_cast<const unsigned char*>("data"), 4) == 0)
                free(sig);
            break;
        case 3:
            velk_decrypt_challenge(&conn, rsa1, challenge, session_id, 1, response);
            break;
        case 4:
            velk_add_identity_constrained(&conn, op & 0x10 ? rsa1 : ecdsa, "comment", 60, 1);
            break;
        case 5:
            velk_remove_identity(&conn, rsa);
            break;
        case 6:
            velk_remove_all_identities(&conn, op & 0x10 ? 1 : 2);
            break;
        case 7:
            velk_update_card(&conn, 1, "/usr/lib/token.so", "1234", 0, 0);
            break;
        case 8:
            velk_lock_agent(&conn, 1, "secret");
            break;
        default:
            velk_lock_agent(&conn, 0, "secret");
            break;
    }
}

}  // namespace

// The run's allocations are released with free(), new ones included.
extern "C" const char* __asan_default_options() {
    return "alloc_dealloc_mismatch=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_agent_reply", SYSLOG_LEVEL_QUIET, SYSLOG_FACILITY_USER, 1);
    crypto_load_providers();
    rsa = key_generate(KEY_RSA, 1024);
    rsa1 = key_generate(KEY_RSA1, 768);
    ecdsa = key_generate(KEY_ECDSA, 256);
    challenge = BN_new();
    BN_set_word(challenge, 12345);
    conn.fd = -1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (conn.fd != -1) close(conn.fd);
    if (agent_fd != -1) close(agent_fd);
    conn.fd = agent_fd = -1;
    if (size < 1 || size > 65536) return 0;
    // The agent's end stays open to take the requests; the client reads the
    // end of the replies.
    if (!fuzz_reply_socket(data + 1, size - 1, &conn.fd, &agent_fd)) return 0;

    VELK_FUZZ_GUARD_TRACKED();
    buffer_init(&conn.identities);
    conn.howmany = 0;
    // Every request reads a reply, until the replies run out.
    char c;
    for (unsigned k = 0; k < 32 && recv(conn.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1; k++)
        run_op(data[0] + k);
    fuzz_track_release();
    return 0;
}
