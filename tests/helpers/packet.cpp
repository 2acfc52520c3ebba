// Serves the packet layer on an inherited socket for a peer written with
// another implementation: echoes data packets with their bytes reversed,
// answers NEWKEYS with its own, a user-authentication request with success
// (which starts delayed compression), and ends on a channel close.
//
//   test-helper-packet FD CIPHER MAC COMP KEY_IN IV_IN MACKEY_IN KEY_OUT IV_OUT MACKEY_OUT
//
// Keys are hex ("-" for none); COMP is none, zlib or delayed; MAC "-" for none, a
// MAC name ending in "@" gets the vendor domain.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/compat.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"

using namespace velk;

namespace {

uint8_t* from_hex(const char* hex, uint32_t* len) {
    size_t n = strcmp(hex, "-") == 0 ? 0 : strlen(hex) / 2;
    auto* p = static_cast<uint8_t*>(xmalloc(n ? n : 1));
    for (size_t i = 0; i < n; i++) sscanf(hex + 2 * i, "%2hhx", &p[i]);
    *len = static_cast<uint32_t>(n);
    return p;
}

DirectionKeys* keys_from(const char* cipher, const char* mac, int comp, char** hex) {
    auto* k = static_cast<DirectionKeys*>(xcalloc(1, sizeof(DirectionKeys)));
    const CipherDescriptor* c = cipher_by_name(cipher);
    if (c == nullptr) fatal("unknown cipher %s", cipher);
    k->enc.name = xstrdup(cipher);
    k->enc.cipher = c;
    k->enc.block_size = cipher_blocksize(c);
    k->enc.key = from_hex(hex[0], &k->enc.key_len);
    k->enc.iv = from_hex(hex[1], &k->enc.iv_len);
    uint32_t mac_key_len = 0;
    k->mac.key = from_hex(hex[2], &mac_key_len);
    if (strcmp(mac, "-") != 0) {
        // A name ending in "@" takes the vendor domain of this build.
        std::string name = mac;
        if (name.back() == '@') name = name.substr(0, name.size() - 1) + VELK_AT;
        if (mac_setup(&k->mac, name.c_str()) != 0) fatal("unknown mac %s", name.c_str());
        k->mac.name = xstrdup(name.c_str());
        k->mac.key_len = mac_key_len;
    }
    k->comp.type = comp;
    k->comp.name = xstrdup(comp == COMP_ZLIB ? "zlib" : comp == COMP_DELAYED ? "zlib" VELK_AT : "none");
    return k;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 11) {
        fprintf(stderr,
                "usage: test-helper-packet FD CIPHER MAC COMP KEY_IN IV_IN MACKEY_IN KEY_OUT IV_OUT "
                "MACKEY_OUT\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    log_init("test-helper-packet", SYSLOG_LEVEL_DEBUG1, SYSLOG_FACILITY_USER, 1);
    int fd = atoi(argv[1]);
    int comp = strcmp(argv[4], "zlib") == 0      ? COMP_ZLIB
               : strcmp(argv[4], "delayed") == 0 ? COMP_DELAYED
                                                 : COMP_NONE;
    compat20 = 1;
    packet_set_connection(fd, fd);
    packet_set_server();
    current_keys[MODE_IN] = keys_from(argv[2], argv[3], comp, argv + 5);
    current_keys[MODE_OUT] = keys_from(argv[2], argv[3], comp, argv + 8);
    for (;;) {
        uint32_t seq = 0;
        int type = packet_read_seqnr(&seq);
        switch (type) {
            case SSH2_MSG_NEWKEYS:
                packet_start(SSH2_MSG_NEWKEYS);
                packet_send();
                break;
            case SSH2_MSG_USERAUTH_REQUEST:
                packet_check_eom();
                packet_start(SSH2_MSG_USERAUTH_SUCCESS);
                packet_send();
                break;
            case SSH2_MSG_CHANNEL_DATA: {
                uint32_t len = 0;
                auto* data = static_cast<uint8_t*>(packet_get_string(&len));  // data
                packet_check_eom();
                std::vector<uint8_t> reversed(data, data + len);
                std::reverse(reversed.begin(), reversed.end());
                xfree(data);
                packet_start(SSH2_MSG_CHANNEL_DATA);
                packet_put_int(seq);
                packet_put_string(reversed.data(), len);
                packet_send();
                break;
            }
            case SSH2_MSG_CHANNEL_CLOSE:
                packet_write_wait();
                return 0;
            default:
                packet_disconnect("unexpected type %d", type);
        }
        packet_write_wait();
    }
}
