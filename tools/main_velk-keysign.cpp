// velk-keysign: signs one host-based authentication request with the host's
// private keys for an unprivileged velk. Installed set-uid root; it opens the
// key files as root, then becomes the calling user for good before reading
// its configuration or the request.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cstring>
#include <strings.h>

#include "client/readconf.h"
#include "crypto/authfile.h"
#include "crypto/key.h"
#include "crypto/providers.h"
#include "protocol/roaming.h"
#include "protocol/ssh2.h"
#include "support/buffer.h"
#include "support/bufaux.h"
#include "support/canohost.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/msg.h"
#include "support/random.h"
#include "support/uidswap.h"
#include "support/xmalloc.h"

namespace velk {

void cleanup_exit(int status) {
    _exit(status);
}

// This program keeps no roaming state: the counters only pass data through.
uint64_t get_recv_bytes() {
    return 0;
}

void add_recv_bytes(uint64_t) {}

int resume_kex() {
    return 1;
}

ssize_t roaming_write(int fd, const void* buf, size_t count, int*) {
    return write(fd, buf, count);
}

ssize_t roaming_read(int fd, void* buf, size_t count, int* cont) {
    if (cont != nullptr) *cont = 0;
    return read(fd, buf, count);
}

namespace {

constexpr int KEYSIGN_VERSION = 2;
constexpr const char* CONFIG_FILE = VELK_SYSCONFDIR "/velk_config";
constexpr const char* HOST_KEY_FILES[] = {
    VELK_SYSCONFDIR "/velk_host_dsa_key",
    VELK_SYSCONFDIR "/velk_host_ecdsa_key",
    VELK_SYSCONFDIR "/velk_host_rsa_key",
};
constexpr int NUM_KEYS = sizeof(HOST_KEY_FILES) / sizeof(HOST_KEY_FILES[0]);

// Reads a string of the request; a short request ends the program, as the
// buffer readers do.
int check_string_equals(ByteBuffer* b, const char* want) {
    char* p = buffer_get_cstring(b, nullptr);
    int bad = strcmp(p, want) != 0;
    xfree(p);
    return bad;
}

int check_client_host(ByteBuffer* b, const char* host) {
    uint32_t len = 0;
    char* p = buffer_get_cstring(b, &len);  // client host name
    debug2("valid_request: check expect chost %s got %s", host, p);
    size_t hlen = strlen(host);
    int bad = len != hlen + 1 || p[len - 1] != '.' || strncasecmp(host, p, hlen) != 0;
    xfree(p);
    return bad;
}

}  // namespace

int valid_request(struct passwd* pw, const char* host, KeyRecord** ret, const unsigned char* data,
                  uint32_t datalen) {
    ByteBuffer b;
    buffer_init(&b);
    buffer_append(&b, data, datalen);
    int fail = 0;

    uint32_t len = 0;
    xfree(buffer_get_string(&b, &len));  // session identifier
    // Every key exchange's hash length: SHA-1, SHA-256, SHA-384, SHA-512.
    if (len != 20 && len != 32 && len != 48 && len != 64) fail++;
    if (buffer_get_char(&b) != SSH2_MSG_USERAUTH_REQUEST) fail++;
    xfree(buffer_get_string(&b, nullptr));              // server user, not checked
    fail += check_string_equals(&b, "ssh-connection");  // service
    fail += check_string_equals(&b, "hostbased");       // method
    char* pkalg = buffer_get_cstring(&b, nullptr);      // public key algorithm
    KeyType pktype = key_type_from_name(pkalg);
    if (pktype == KEY_UNSPEC) fail++;
    xfree(pkalg);
    uint32_t blen = 0;
    auto* pkblob = static_cast<unsigned char*>(buffer_get_string(&b, &blen));  // public host key
    KeyRecord* key = key_from_blob(pkblob, blen);
    if (key == nullptr || key->type != pktype) fail++;
    xfree(pkblob);
    fail += check_client_host(&b, host);
    fail += check_string_equals(&b, pw->pw_name);  // client user name
    if (buffer_len(&b) != 0) fail++;
    buffer_free(&b);

    debug3("valid_request: fail %d", fail);
    if (fail != 0) {
        if (key != nullptr) key_free(key);
        return -1;
    }
    *ret = key;
    return 0;
}

}  // namespace velk

using namespace velk;

namespace {

// Standard input and output must both be open: a free descriptor below 2
// means one of them was closed. For set-uid programs glibc fills closed
// standard descriptors before main (standard input write-only), so a
// standard input that cannot be read or an output that cannot be written
// counts as closed too.
void require_standard_descriptors() {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 2) exit(1);
    if (fd > 2) close(fd);
    int in = fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE;
    int out = fcntl(STDOUT_FILENO, F_GETFL) & O_ACCMODE;
    if (in == O_WRONLY || out == O_RDONLY) exit(1);
}

struct passwd* become_caller() {
    struct passwd* pw = getpwuid(getuid());
    if (pw == nullptr) fatal("getpwuid failed");
    pw = pwcopy(pw);
    permanently_set_uid(pw);
    return pw;
}

void require_enabled() {
    initialize_options(&options);
    read_config_file(CONFIG_FILE, "", &options, 0);
    fill_default_options(&options);
    if (options.enablevelkkeysign != 1) fatal("velk-keysign not enabled in %s", CONFIG_FILE);
}

void seed_crypto_generator() {
    uint32_t rnd[256];
    for (auto& word : rnd) word = velk::arc4random();
    RAND_seed(rnd, sizeof(rnd));
    explicit_bzero(rnd, sizeof(rnd));
}

int read_request(ByteBuffer* b, char** host) {
    if (velk_msg_recv(STDIN_FILENO, b) < 0) fatal("velk_msg_recv failed");
    if (buffer_get_char(b) != KEYSIGN_VERSION) fatal("bad version");
    int fd = static_cast<int>(buffer_get_int(b));  // connection descriptor
    if (fd == STDIN_FILENO || fd == STDOUT_FILENO) fatal("bad fd");
    if ((*host = get_local_name(fd)) == nullptr) fatal("cannot get local name for fd");
    return fd;
}

}  // namespace

int main(int, char**) {
    require_standard_descriptors();
    int key_fd[NUM_KEYS];
    int found = 0;
    for (int i = 0; i < NUM_KEYS; i++) {
        key_fd[i] = open(HOST_KEY_FILES[i], O_RDONLY);
        if (key_fd[i] != -1) found = 1;
    }
    struct passwd* pw = become_caller();

    seed_rng();
    velk::arc4random_stir();
    log_init("velk-keysign", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 1);
    require_enabled();
    if (!found) fatal("could not open any host key");

    crypto_load_providers();
    seed_crypto_generator();
    KeyRecord* keys[NUM_KEYS] = {};
    found = 0;
    for (int i = 0; i < NUM_KEYS; i++) {
        if (key_fd[i] == -1) continue;
        keys[i] = key_load_private_pem(key_fd[i], KEY_UNSPEC, "", nullptr);
        close(key_fd[i]);
        if (keys[i] != nullptr) found = 1;
    }
    if (!found) fatal("no hostkey found");

    ByteBuffer b;
    buffer_init(&b);
    char* host = nullptr;
    read_request(&b, &host);
    uint32_t dlen = 0;
    auto* data = static_cast<unsigned char*>(buffer_get_string(&b, &dlen));  // data to sign
    KeyRecord* key = nullptr;
    if (valid_request(pw, host, &key, data, dlen) < 0) fatal("not a valid request");
    xfree(host);

    KeyRecord* signer = nullptr;
    for (auto* k : keys)
        if (signer == nullptr && k != nullptr && key_equal_public(key, k)) signer = k;
    if (signer == nullptr) fatal("no matching hostkey found");

    unsigned char* signature = nullptr;
    uint32_t slen = 0;
    if (key_sign(signer, &signature, &slen, data, dlen) != 0) fatal("key_sign failed");
    xfree(data);

    buffer_clear(&b);
    buffer_put_string(&b, signature, slen);  // signature
    if (velk_msg_send(STDOUT_FILENO, KEYSIGN_VERSION, &b) == -1) fatal("velk_msg_send failed");
    return 0;
}
