// The privilege-separation monitor of one connection, served by a scripted
// fake child over the descriptors the caller passes:
//   test-helper-monitor_driver preauth CONFIG REQUEST-FD LOG-FD
//       REQUEST-FD: the monitor's end of the request socket pair,
//       LOG-FD: the read end of the log pipe.
//     Serves the pre-authentication tables until the user is authenticated
//     and the key state has arrived, installs that state and prints what the
//     packet layer then holds, one "name value" line each, on standard output.
//   test-helper-monitor_driver postauth CONFIG REQUEST-FD USER [no-pty]
//     Forks a stand-in for the user's child (it exits 3 on SIGHUP and dies
//     of SIGTERM), prints "child PID" and serves the post-authentication
//     table; login records go to files in $MONITOR_DRIVER_RECORDS.
//   test-helper-monitor_driver preauth1 CONFIG REQUEST-FD LOG-FD
//     The same for protocol 1: first writes the server key's modulus and
//     exponent (hex, one line) to $MONITOR_DRIVER_SERVER_KEY; after the key
//     state prints the cipher, the session key and the I/O buffers.
//   test-helper-monitor_driver cipher NAME
//     Prints the cipher's index in the cipher table (the reference the key
//     state carries), block size, key, IV and tag lengths and key-context
//     length.
// The monitor's log goes to standard error.
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/cipher.h"
#include "crypto/providers.h"
#include "protocol/compat.h"
#include "protocol/compress.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/roaming.h"
#include "server/auth/auth.h"
#include "server/base/hostkeys.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/listener.h"
#include "server/privsep/monitor.h"
#include "server/privsep/monitor_mm.h"
#include "server/session/loginrec.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/random.h"
#include "support/xmalloc.h"

using namespace velk;

namespace {

void setup(const char* config) {
    log_init("monitor_driver", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_AUTH, 1);
    crypto_load_providers();
    crypto_prefetch();
    seed_rng();
    initialize_server_options(&options);
    load_server_config(config, &cfg);
    parse_server_config(&options, config, &cfg, nullptr);
    fill_default_server_options(&options);
    log_init("monitor_driver", options.log_level, SYSLOG_FACILITY_AUTH, 1);
    load_host_keys(&options);
    privsep_pw = lookup_privsep_user(0);
    compat20 = 1;
    use_privsep = PRIVSEP_NOSANDBOX;
}

// The connection the monitor's log lines and Match rules see: a loopback
// TCP pair, whose far end nobody reads.
void bind_connection() {
    int lsock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (lsock == -1 || bind(lsock, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == -1 ||
        listen(lsock, 1) == -1 || getsockname(lsock, reinterpret_cast<sockaddr*>(&sin), &len) == -1)
        fatal("loopback listener: %s", strerror(errno));
    int csock = socket(AF_INET, SOCK_STREAM, 0);
    if (csock == -1 || connect(csock, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == -1)
        fatal("loopback connect: %s", strerror(errno));
    int sock = accept(lsock, nullptr, nullptr);
    if (sock == -1) fatal("loopback accept: %s", strerror(errno));
    close(lsock);
    packet_set_connection(sock, sock);
    packet_set_server();
}

// The pair as monitor_init makes it (arenas included), on the caller's descriptors.
void make_pair(int request_fd, int log_fd) {
    pmonitor = monitor_init();
    close(pmonitor->child_fd);
    close(pmonitor->monitor_fd);
    close(pmonitor->log_read_fd);
    close(pmonitor->log_write_fd);
    pmonitor->child_fd = -1;
    pmonitor->log_write_fd = -1;
    pmonitor->monitor_fd = request_fd;
    pmonitor->log_read_fd = log_fd;
    pmonitor->kex_slot = &xxx_kex;
}

AuthContext* new_authctxt() {
    auto* ctxt = static_cast<AuthContext*>(xcalloc(1, sizeof(AuthContext)));
    buffer_init(&loginmsg);
    ctxt->loginmsg = &loginmsg;
    the_authctxt = ctxt;
    return ctxt;
}

std::string hex(const ByteBuffer* b) {
    std::string s;
    const auto* p = static_cast<const unsigned char*>(buffer_ptr(b));
    char two[3];
    for (uint32_t i = 0; i < buffer_len(b); i++) {
        snprintf(two, sizeof(two), "%02x", p[i]);
        s += two;
    }
    return s;
}

void print_counters(const char* dir, int mode) {
    uint32_t seqnr = 0, packets = 0;
    uint64_t blocks = 0, bytes = 0;
    packet_get_state(mode, &seqnr, &blocks, &packets, &bytes);
    printf("%s_seqnr %u\n%s_packets %u\n%s_blocks %llu\n%s_bytes %llu\n", dir, seqnr, dir, packets, dir,
           static_cast<unsigned long long>(blocks), dir, static_cast<unsigned long long>(bytes));
}

void print_keys(const char* dir, int mode) {
    DirectionKeys* k = packet_get_newkeys(mode);
    printf("%s_cipher %s\n%s_mac %s\n%s_comp %d %d\n", dir, k->enc.name, dir,
           k->mac.name != nullptr ? k->mac.name : "-", dir, k->comp.type, k->comp.enabled);
}

int in_arena(const void* p) {
    const MmArena* mm = pmonitor->zlib_arena;
    if (mm == nullptr || p == nullptr) return 0;
    auto a = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(mm->address);
    return a >= base && a < base + mm->size ? 1 : 0;
}

int preauth(const char* config, int request_fd, int log_fd) {
    setup(config);
    bind_connection();
    AuthContext* ctxt = new_authctxt();
    make_pair(request_fd, log_fd);
    // A monitor serving a child: the monitor, not the child, logs attempts.
    pmonitor->child_pid = getppid();
    monitor_child_preauth(ctxt, pmonitor);
    printf("authenticated %s\n", ctxt->user);
    monitor_sync(pmonitor);
    monitor_apply_keystate(pmonitor);

    printf("kex_type %d\nhostkey_type %d\nkex_done %d\nclient_version %s\nserver_version %s\n",
           xxx_kex->kex_type, xxx_kex->hostkey_type, xxx_kex->done, xxx_kex->client_version_string,
           xxx_kex->server_version_string);
    printf("my_kexinit %s\n", hex(&xxx_kex->my).c_str());
    print_keys("out", MODE_OUT);
    print_keys("in", MODE_IN);
    print_counters("out", MODE_OUT);
    print_counters("in", MODE_IN);
    printf("input %s\noutput %s\n", hex(packet_get_input()).c_str(), hex(packet_get_output()).c_str());
    printf("sent %llu\nrecv %llu\n", static_cast<unsigned long long>(get_sent_bytes()),
           static_cast<unsigned long long>(get_recv_bytes()));
    printf("deflate_started %d\ninflate_started %d\n", compress_init_send_called, compress_init_recv_called);
    printf("streams_in_arena %d\n", in_arena(outgoing_stream.state) && in_arena(incoming_stream.state));
    fflush(stdout);
    return 0;
}

// The server key's public numbers, for the fake child to encrypt to.
void publish_server_key() {
    const char* path = getenv("MONITOR_DRIVER_SERVER_KEY");
    if (path == nullptr) fatal("MONITOR_DRIVER_SERVER_KEY is not set");
    BIGNUM* n = key_pkey_get_bn(sensitive_data.ephemeral_key->rsa, "n");
    BIGNUM* e = key_pkey_get_bn(sensitive_data.ephemeral_key->rsa, "e");
    char* nh = BN_bn2hex(n);
    char* eh = BN_bn2hex(e);
    std::string tmp = std::string(path) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr) fatal("%s: %s", tmp.c_str(), strerror(errno));
    fprintf(f, "%s %s\n", nh, eh);
    fclose(f);
    if (rename(tmp.c_str(), path) == -1) fatal("rename %s: %s", path, strerror(errno));
    OPENSSL_free(nh);
    OPENSSL_free(eh);
    BN_free(n);
    BN_free(e);
}

int preauth1(const char* config, int request_fd, int log_fd) {
    setup(config);
    compat20 = 0;
    regenerate_server_key();
    publish_server_key();
    bind_connection();
    AuthContext* ctxt = new_authctxt();
    make_pair(request_fd, log_fd);
    pmonitor->child_pid = getppid();
    monitor_child_preauth(ctxt, pmonitor);
    printf("authenticated %s\n", ctxt->user);
    monitor_sync(pmonitor);
    monitor_apply_keystate(pmonitor);
    uint8_t key[32];
    uint32_t keylen = packet_get_encryption_key(key);
    ByteBuffer k;
    buffer_init(&k);
    buffer_append(&k, key, keylen);
    printf("velk1_cipher %d\nsession_key %s\nprotocol_flags %u\n", packet_get_velk1_cipher(), hex(&k).c_str(),
           packet_get_protocol_flags());
    buffer_free(&k);
    printf("input %s\noutput %s\n", hex(packet_get_input()).c_str(), hex(packet_get_output()).c_str());
    fflush(stdout);
    return 0;
}

void on_sighup(int) {
    _exit(3);
}

int postauth(const char* config, int request_fd, const char* user, bool no_pty) {
    setup(config);
    const char* dir = getenv("MONITOR_DRIVER_RECORDS");
    if (dir == nullptr) fatal("MONITOR_DRIVER_RECORDS is not set");
    std::string d(dir);
    loginrec_set_paths((d + "/utmp").c_str(), (d + "/wtmp").c_str(), (d + "/lastlog").c_str());
    bind_connection();
    AuthContext* ctxt = new_authctxt();
    struct passwd* pw = getpwnam(user);
    if (pw == nullptr) fatal("no user %s", user);
    ctxt->pw = pwcopy(pw);
    ctxt->user = xstrdup(user);
    ctxt->valid = 1;
    ctxt->authenticated = 1;
    no_pty_flag = no_pty ? 1 : 0;
    make_pair(request_fd, -1);

    // "child PID" is printed once the stand-in has its handlers.
    int ready[2];
    if (pipe(ready) == -1) fatal("pipe: %s", strerror(errno));
    pid_t pid = fork();
    if (pid == -1) fatal("fork: %s", strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGHUP, on_sighup);
        signal(SIGTERM, SIG_DFL);
        close(ready[0]);
        close(ready[1]);
        for (;;) pause();
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 0) fatal("stand-in child did not start");
    close(ready[0]);
    pmonitor->child_pid = pid;
    printf("child %ld\n", static_cast<long>(pid));
    fflush(stdout);
    monitor_child_postauth(pmonitor);
}

int cipher_info(const char* name) {
    const CipherDescriptor* c = cipher_by_name(name);
    if (c == nullptr) return 1;
    // The key context an RC4 row exports; none for the others.
    int context = c->kind == CipherKind::rc4 ? CIPHER_RC4_CONTEXT_SIZE : 0;
    printf("%ld %u %u %u %u %d\n", static_cast<long>(c - ciphers), cipher_blocksize(c), cipher_keylen(c),
           cipher_ivlen(c), cipher_authlen(c), context);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "preauth") == 0) return preauth(argv[2], atoi(argv[3]), atoi(argv[4]));
    if ((argc == 5 || argc == 6) && strcmp(argv[1], "postauth") == 0)
        return postauth(argv[2], atoi(argv[3]), argv[4], argc == 6 && strcmp(argv[5], "no-pty") == 0);
    if (argc == 5 && strcmp(argv[1], "preauth1") == 0) return preauth1(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc == 3 && strcmp(argv[1], "cipher") == 0) return cipher_info(argv[2]);
    fprintf(stderr,
            "usage: test-helper-monitor_driver preauth|preauth1 CONFIG REQUEST-FD LOG-FD | postauth CONFIG "
            "REQUEST-FD "
            "USER "
            "[no-pty] | cipher NAME\n");
    return 2;
}
