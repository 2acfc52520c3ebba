#include "client/roaming_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/clientloop.h"
#include "client/clientstate.h"
#include "client/readconf.h"
#include "client/sshconnect.h"
#include "crypto/providers.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/roaming.h"
#include "protocol/ssh2.h"
#include "support/bufaux.h"
#include "support/config.h"
#include "support/log.h"
#include "support/match.h"
#include "support/random.h"
#include "support/xmalloc.h"

namespace velk {

int roaming_enabled = 0;

namespace {

constexpr const char* ROAMING_REQUEST = "roaming" VELK_AT;

uint32_t roaming_id = 0;
uint64_t cookie = 0;
uint64_t key1 = 0, key2 = 0, oldkey1 = 0, oldkey2 = 0;
uint64_t lastseenchall = 0;
int reenter_guard = 0;

void put_u64(unsigned char* p, uint64_t v) {
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

// The resend ring holds what the server asked for plus what may still sit
// in our send buffer; Linux reports 4 MiB for a fresh loopback socket, so
// the send buffer is shrunk until the sum fits the ring's limit.
uint64_t resend_buffer_size(uint32_t wanted) {
    if (wanted > ROAMING_MAX_OUT_BUF) return wanted;  // refused by set_out_buffer_size
    uint64_t snd = static_cast<uint64_t>(get_snd_buf_size());
    if (wanted + snd <= ROAMING_MAX_OUT_BUF) return wanted + snd;
    // The kernel doubles what is set: ask for half of the room left.
    int room = static_cast<int>((ROAMING_MAX_OUT_BUF - wanted) / 2);
    if (room > 0 &&
        setsockopt(packet_get_connection_out(), SOL_SOCKET, SO_SNDBUF, &room, sizeof(room)) == 0) {
        snd = static_cast<uint64_t>(get_snd_buf_size());
        if (wanted + snd <= ROAMING_MAX_OUT_BUF) return wanted + snd;
    }
    debug("%s: send buffer %llu does not fit; ring capped", __func__, static_cast<unsigned long long>(snd));
    return ROAMING_MAX_OUT_BUF;
}

void send_resume_kexinit() {
    packet_start(SSH2_MSG_KEXINIT);
    for (int i = 0; i < 4; i++) {
        uint32_t rnd = arc4random();
        for (int j = 0; j < 4; j++) {
            packet_put_char(static_cast<int>(rnd & 0xff));  // cookie byte, lowest first
            rnd >>= 8;
        }
    }
    packet_put_cstring(KEX_RESUME);                      // key-exchange algorithms
    for (int i = 0; i < 9; i++) packet_put_cstring("");  // the other name-lists
    packet_put_char(1);                                  // first kex packet follows
    packet_put_int(0);                                   // reserved
    packet_send();
}

// Reads the server's KEXINIT; 0 when it offers resuming.
int check_server_kexinit() {
    int type = packet_read();
    if (type != SSH2_MSG_KEXINIT) {
        debug("expected kexinit on resume, got %d", type);
        return -1;
    }
    for (int i = 0; i < 16; i++) packet_get_char();  // cookie
    char* kexlist = packet_get_cstring(nullptr);     // key-exchange algorithms
    debug("kexlist: %s", kexlist);
    if (!match_list(KEX_RESUME, kexlist, nullptr)) {
        debug("server doesn't allow resume");
        xfree(kexlist);
        return -1;
    }
    for (int i = 0; i < 9; i++) xfree(packet_get_cstring(nullptr));  // the other name-lists
    int follows = packet_get_char();                                 // first kex packet follows
    if (follows) {
        char* comma = strchr(kexlist, ',');
        if (comma != nullptr) *comma = '\0';
        if (strcmp(kexlist, KEX_RESUME) != 0) {
            debug("server's kex guess (%s) was wrong, skipping", kexlist);
            packet_read();
        }
    }
    xfree(kexlist);
    return 0;
}

void close_new_connection() {
    int in = packet_get_connection_in();
    int out = packet_get_connection_out();
    close(in);
    if (out != in) close(out);
}

// One character of the suspended prompt; -1 at end of input.
int read_key() {
    for (;;) {
        unsigned char ch = 0;
        ssize_t n = read(STDIN_FILENO, &ch, 1);
        if (n == 1) return ch;
        if (n == 0) return -1;
        if (errno == EAGAIN) {
            struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
            (void)poll(&pfd, 1, -1);
        } else if (errno != EINTR) {
            return -1;
        }
    }
}

int reconnect(int* timeout_ms) {
    if (velk_connect(host, &hostaddr, static_cast<unsigned short>(options.port), options.addressfamily, 1,
                     timeout_ms, options.tcpkeepalive, options.useprivilegedport, options.proxycommand) != 0)
        return -1;
    return resume_connection() == 0 ? 0 : -1;
}

}  // namespace

void request_roaming() {
    packet_start(SSH2_MSG_GLOBAL_REQUEST);
    packet_put_cstring(ROAMING_REQUEST);                         // request name
    packet_put_char(1);                                          // want reply
    packet_put_int(static_cast<uint32_t>(get_recv_buf_size()));  // receive buffer size
    packet_send();
    client_register_global_confirm(roaming_reply, nullptr);
}

void roaming_reply(int type, uint32_t, void*) {
    if (type == SSH2_MSG_REQUEST_FAILURE) {
        logit("Server denied roaming");
        return;
    }
    verbose("Roaming enabled");
    roaming_id = packet_get_int();        // roaming id
    cookie = packet_get_int64();          // cookie
    key1 = oldkey1 = packet_get_int64();  // first key
    key2 = oldkey2 = packet_get_int64();  // second key
    uint32_t wanted = packet_get_int();   // resend buffer wanted by the server
    set_out_buffer_size(resend_buffer_size(wanted));
    roaming_enabled = 1;
}

void answer_roaming_challenge() {
    uint64_t chall = packet_get_int64();     // challenge
    uint64_t oldchall = packet_get_int64();  // previous challenge
    if (oldchall != lastseenchall) {
        // Our last answer was lost: the server still has the keys before it.
        key1 = oldkey1;
        key2 = oldkey2;
    }
    lastseenchall = chall;
    unsigned char in[16];
    put_u64(in, cookie);
    put_u64(in + 8, chall);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    const EVP_MD* sha1 = crypto_digest("SHA1");
    if (sha1 == nullptr || EVP_Digest(in, sizeof(in), digest, &dlen, sha1, nullptr) != 1 || dlen != 20)
        fatal("%s: SHA1 failed", __func__);
    uint64_t recv_bytes = get_recv_bytes();
    packet_start(KEX_ROAMING_AUTH);
    packet_put_int64(key1 ^ recv_bytes);  // first key XOR bytes received
    packet_put_raw(digest, 20);           // digest
    packet_send();
    oldkey1 = key1;
    oldkey2 = key2;
    calculate_new_key(&key1, cookie, chall);
    calculate_new_key(&key2, cookie, chall);
    debug("Received %llu bytes", static_cast<unsigned long long>(recv_bytes));
    debug("Sent roaming_auth packet");
}

int resume_connection() {
    int timeout_ms = options.connecttimeout * 1000;
    resume_in_progress = 1;
    velk_exchange_identification(timeout_ms);
    packet_set_nonblocking();
    send_resume_kexinit();
    packet_start(KEX_ROAMING_RESUME);
    packet_put_int(roaming_id);  // roaming id
    packet_send();
    int type = -1;
    if (check_server_kexinit() != 0) goto fail;
    if ((type = packet_read()) != KEX_ROAMING_AUTH_REQUIRED) {
        debug("expected roaming_auth_required, got %d", type);
        goto fail;
    }
    answer_roaming_challenge();
    if ((type = packet_read()) != KEX_ROAMING_AUTH_OK) {
        debug("expected roaming_auth_ok, got %d", type);
        goto fail;
    }
    {
        uint64_t recv_bytes = packet_get_int64() ^ oldkey2;  // bytes the server received
        debug("Peer received %llu bytes", static_cast<unsigned long long>(recv_bytes));
        resend_bytes(packet_get_connection_out(), &recv_bytes);
    }
    resume_in_progress = 0;
    session_resumed = 1;
    return 0;
fail:
    close_new_connection();
    resume_in_progress = 0;
    return 1;
}

int client_wait_for_roaming_reconnect() {
    int timeout_ms = options.connecttimeout * 1000;
    if (reenter_guard) fatal("Server refused resume, roaming timeout may be exceeded");
    reenter_guard = 1;
    // Without a terminal nobody can answer the prompt: the connection is lost.
    if (!isatty(STDIN_FILENO)) {
        error("Connection lost and no terminal to resume it from");
        cleanup_exit(255);
    }
    fprintf(stderr, "[connection suspended, press return to resume]");
    packet_backup_state();
    for (;;) {
        int ch = read_key();
        if (ch == -1) {
            fprintf(stderr, "[exiting]\n");
            cleanup_exit(255);
        }
        if (ch == 'Z' - 64) {
            kill(getpid(), SIGTSTP);
        } else if (ch == '\n' || ch == '\r') {
            if (reconnect(&timeout_ms) == 0) break;
            fprintf(stderr, "[reconnect failed, press return to retry]");
        }
    }
    packet_restore_state();
    reenter_guard = 0;
    fprintf(stderr, "[connection resumed]\n");
    return 0;
}

int resume_kex() {
    return 1;
}

}  // namespace velk
