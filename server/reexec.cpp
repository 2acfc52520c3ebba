/*
 * Carries the listener's state into a connection process and puts that process's descriptors on
 * fixed numbers. build_state writes the message as configuration text, key flag and key numbers,
 * and recv_rexec_state must read them back in that order, with rexec_state_size following the same
 * layout. rexec_connection moves the descriptors and executes the program again. If that fails, it
 * reads the message itself and goes on in the old process.
 */
#include "server/reexec.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "crypto/key.h"
#include "crypto/rsa.h"
#include "server/base/hostkeys.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/listener.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/msg.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// BN_clear_free wipes the number before releasing it, which matters because private key parts pass
// through here.
struct BnFree {
    void operator()(BIGNUM* b) const {
        BN_clear_free(b);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The six numbers of an RSA1 key, in message order.
constexpr const char* server_key_params[] = {
    OSSL_PKEY_PARAM_RSA_E,
    OSSL_PKEY_PARAM_RSA_N,
    OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
    OSSL_PKEY_PARAM_RSA_FACTOR1,
    OSSL_PKEY_PARAM_RSA_FACTOR2,
    nullptr,
};

// The leading 0 or 1 tells the reader whether six numbers follow. Once the 1 is written a missing
// number is fatal, since the reader would take the message out of step.
void put_server_key(ByteBuffer* m) {
    const KeyRecord* key = sensitive_data.ephemeral_key;
    if (key == nullptr || key->type != KEY_RSA1 || key->rsa == nullptr) {
        buffer_put_int(m, 0);
        return;
    }
    buffer_put_int(m, 1);
    for (const char* const* p = server_key_params; *p != nullptr; p++) {
        BnPtr bn(key_pkey_get_bn(key->rsa, *p));
        if (!bn) fatal("%s: server key lacks %s", "send_rexec_state", *p);
        buffer_put_bignum(m, bn.get());
    }
}

// Reads in the order of server_key_params: e, n, d, coefficient, p, q. The two CRT exponents are
// not sent; they are computed from d, p and q before the key is built.
void get_server_key(ByteBuffer* m) {
    BnPtr e(BN_new()), n(BN_new()), d(BN_new()), iqmp(BN_new()), p(BN_new()), q(BN_new());
    BnPtr dmp1(BN_new()), dmq1(BN_new());
    if (!e || !n || !d || !iqmp || !p || !q || !dmp1 || !dmq1) fatal("%s: BN_new failed", "recv_rexec_state");
    buffer_get_bignum(m, e.get());
    buffer_get_bignum(m, n.get());
    buffer_get_bignum(m, d.get());
    buffer_get_bignum(m, iqmp.get());
    buffer_get_bignum(m, p.get());
    buffer_get_bignum(m, q.get());
    rsa_generate_additional_parameters(d.get(), p.get(), q.get(), dmp1.get(), dmq1.get());

    if (sensitive_data.ephemeral_key != nullptr) key_free(sensitive_data.ephemeral_key);
    KeyRecord* key = key_new_private(KEY_RSA1);
    key->rsa =
        key_rsa_pkey_new(n.get(), e.get(), d.get(), p.get(), q.get(), dmp1.get(), dmq1.get(), iqmp.get());
    if (key->rsa == nullptr) fatal("%s: cannot build the server key", "recv_rexec_state");
    sensitive_data.ephemeral_key = key;
}

void build_state(ByteBuffer* m, ByteBuffer* conf) {
    const char* text = static_cast<const char*>(buffer_ptr(conf));
    uint32_t len = static_cast<uint32_t>(strnlen(text, buffer_len(conf)));
    buffer_put_string(m, text, len);
    put_server_key(m);
}

int write_state(int fd, ByteBuffer* conf) {
    debug3("%s: entering fd = %d config len %d", "send_rexec_state", fd, static_cast<int>(buffer_len(conf)));
    ByteBuffer m;
    buffer_init(&m);
    build_state(&m, conf);
    int ret = velk_msg_send(fd, REEXEC_STATE_VERSION, &m);
    buffer_free(&m);
    if (ret == 0) debug3("%s: done", "send_rexec_state");
    return ret;
}

}  // namespace

// An upper bound. With 100 bytes of text and a 1024-bit key, the fixed part is 1 + 4 + 100 + 4 =
// 109, full is 128 and half is 65, so the key adds 6 + 2 * 130 + 3 * 67 = 467 and the result is
// 576.
uint32_t rexec_state_size(ByteBuffer* conf, int server_key_bits) {
    const char* text = static_cast<const char*>(buffer_ptr(conf));
    uint64_t size = 1 + 4 + strnlen(text, buffer_len(conf)) + 4;  // version, text, key flag
    if (server_key_bits > 0) {
        // Each number as two bytes of bit count and its bytes: a public
        // exponent of up to 32 bits, modulus and private exponent of the
        // full size, the primes and the coefficient of half of it.
        uint64_t full = (static_cast<uint64_t>(server_key_bits) + 7) / 8;
        // The added bit covers odd sizes: 1023 / 2 gives 511, but a prime may need 512 bits.
        uint64_t half = (static_cast<uint64_t>(server_key_bits) / 2 + 1 + 7) / 8;
        size += (2 + 4) + 2 * (2 + full) + 3 * (2 + half);
    }
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

int send_rexec_state_ret(int fd, ByteBuffer* conf) {
    if (write_state(fd, conf) == 0) return 0;
    error("%s: velk_msg_send failed", "send_rexec_state");
    return -1;
}

void send_rexec_state(int fd, ByteBuffer* conf) {
    if (write_state(fd, conf) == -1) fatal("%s: velk_msg_send failed", "send_rexec_state");
}

void recv_rexec_state(int fd, ByteBuffer* conf) {
    debug3("%s: entering fd = %d", "recv_rexec_state", fd);
    ByteBuffer m;
    buffer_init(&m);
    if (velk_msg_recv(fd, &m) == -1) fatal("%s: velk_msg_recv failed", "recv_rexec_state");
    unsigned char version;
    // An empty message has no version byte and ends here too.
    if (buffer_get_char_ret(&version, &m) == -1 || version != REEXEC_STATE_VERSION)
        fatal("%s: rexec version mismatch", "recv_rexec_state");

    uint32_t len;
    char* text = static_cast<char*>(buffer_get_string(&m, &len));
    // Without conf the text is still taken out of the message, because the key flag comes after
    // it.
    if (conf != nullptr) {
        buffer_append(conf, text, len);
        buffer_append(conf, "\0", 1);
    }
    xfree(text);

    if (buffer_get_int(&m) != 0) get_server_key(&m);
    buffer_free(&m);
    debug3("%s: done", "recv_rexec_state");
}

int spool_rexec_state(ByteBuffer* conf) {
    // No close-on-exec flag is given, so the descriptor survives the exec that its reader comes
    // after.
    int fd = memfd_create("velkd-rexec-state", 0);
    if (fd == -1) fatal("%s: memfd_create: %s", "spool_rexec_state", strerror(errno));
    send_rexec_state(fd, conf);
    // Writing left the offset at the end, where a reader would find nothing.
    if (lseek(fd, 0, SEEK_SET) != 0) fatal("%s: lseek: %s", "spool_rexec_state", strerror(errno));
    return fd;
}

void rexec_connection(int* sock_in, int* sock_out, int* newsock, int* startup_p, int config_s[2]) {
    debug("rexec start in %d out %d newsock %d pipe %d sock %d", *sock_in, *sock_out, *newsock, *startup_p,
          config_s[0]);
    // Copies above the target numbers first, so that no source is
    // overwritten before it has been moved.
    int pipe_fd = *startup_p != -1 ? fcntl(*startup_p, F_DUPFD, REEXEC_MIN_FREE_FD) : -1;
    // F_DUPFD gives the lowest free number from 6 up. If config_s[1] were 4, installing the pipe
    // on 4 first would destroy it.
    int state_fd = fcntl(config_s[1], F_DUPFD, REEXEC_MIN_FREE_FD);
    close(config_s[1]);
    if (*startup_p != -1) close(*startup_p);
    dup2(*newsock, STDIN_FILENO);
    dup2(STDIN_FILENO, STDOUT_FILENO);
    if (pipe_fd == -1) {
        // Leaves nothing on 4 that the new program could take for a start-up pipe.
        close(REEXEC_STARTUP_PIPE_FD);
    } else {
        dup2(pipe_fd, REEXEC_STARTUP_PIPE_FD);
        close(pipe_fd);
    }
    dup2(state_fd, REEXEC_CONFIG_PASS_FD);
    close(state_fd);

    execv(rexec_argv[0], rexec_argv);

    // Serve the connection here, with the state the listener sent.
    error("rexec of %s failed: %s", rexec_argv[0], strerror(errno));
    // This process already has its configuration, so the text is dropped and just the server key
    // is taken over.
    recv_rexec_state(REEXEC_CONFIG_PASS_FD, nullptr);
    log_init(__progname, options.log_level, options.syslog_facility, log_stderr);

    *startup_p = *startup_p != -1 ? REEXEC_STARTUP_PIPE_FD : -1;
    startup_pipe = *startup_p;
    close(REEXEC_CONFIG_PASS_FD);
    *newsock = *sock_out = *sock_in = dup(STDIN_FILENO);
    // The connection now has a number of its own, so 0 and 1 can be pointed away from it.
    int fd = open("/dev/null", O_RDWR);
    if (fd != -1) {
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        // If open returned one of the standard numbers, closing it would undo the redirection.
        if (fd > STDERR_FILENO) close(fd);
    }
    debug("rexec cleanup in %d out %d newsock %d pipe %d sock %d", *sock_in, *sock_out, *newsock, *startup_p,
          config_s[0]);
}

}  // namespace velk
