// User authentication as the daemon runs it before a decision: the service
// request, then USERAUTH_REQUEST bodies of each method (none, password with
// and without a change, publickey with and without a signature, hostbased,
// keyboard-interactive), the user's authorized-keys file included, which
// also serves as the principals file of certificates from a trusted
// authority. Input: a two-byte big-endian length and that file's text, then
// messages, each a two-byte big-endian length and the payload, framed as
// unencrypted packets. The connection is a loopback socket (the client's
// end is drained after each message); the session id is fixed; PAM is off,
// so keyboard-interactive has no device. Accounts are the machine's own:
// the file is read for any account that exists.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/common/fuzz_exit.h"
#include "fuzz/common/fuzz_frames.h"
#include "protocol/compat.h"
#include "protocol/dispatch.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "server/auth/auth.h"
#include "server/auth/auth2.h"
#include "server/auth/auth_options.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "support/buffer.h"
#include "support/log.h"
#include "support/xmalloc.h"

using namespace velk;

namespace {

int server_fd = -1;
int client_fd = -1;
std::string keys_dir;
std::string keys_file;
std::string ca_file;

// The authority of the user certificates in the seeds.
const char kUserCa[] =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBFgBGeuKZz70HBALEeEuutiJBUG7nY7HzBCMvSIZbNOTuTsuxR/5Jsi3iBwyvqr1kI0cJAGeyz9vfswhV8UfDzo= ca\n";
AuthContext authctxt;
ByteBuffer packet;
ByteBuffer loginmsg_buffer;
uint8_t fixed_session_id[20];

// What the daemon sent is of no interest; it must not fill the socket.
void drain() {
    char buf[65536];
    while (read(client_fd, buf, sizeof(buf)) > 0) {
    }
}

void free_string(char** s) {
    if (*s != nullptr) xfree(*s);
    *s = nullptr;
}

void forget_authentication() {
    free_string(&authctxt.user);
    free_string(&authctxt.service);
    free_string(&authctxt.style);
    if (authctxt.valid && authctxt.pw != nullptr) {
        xfree(authctxt.pw->pw_name);
        xfree(authctxt.pw->pw_passwd);
        xfree(authctxt.pw->pw_gecos);
        xfree(authctxt.pw->pw_dir);
        xfree(authctxt.pw->pw_shell);
        xfree(authctxt.pw);
    }
    for (uint32_t i = 0; i < authctxt.num_auth_methods; i++) xfree(authctxt.auth_methods[i]);
    if (authctxt.auth_methods != nullptr) xfree(authctxt.auth_methods);
    authctxt = AuthContext{};
    authctxt.loginmsg = &loginmsg_buffer;
    buffer_clear(&loginmsg_buffer);
    auth_clear_options();
    auth_debug_reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_userauth", getenv("VELK_FUZZ_DEBUG") ? SYSLOG_LEVEL_DEBUG3 : SYSLOG_LEVEL_QUIET,
             SYSLOG_FACILITY_AUTH, 1);
    // In memory where there is room: truncating a file on disk costs more
    // than the rest of a run.
    char shm_dir[] = "/dev/shm/fuzz_userauth.XXXXXX";
    char tmp_dir[] = "/tmp/fuzz_userauth.XXXXXX";
    char* dir = mkdtemp(shm_dir);
    if (dir == nullptr) dir = mkdtemp(tmp_dir);
    if (dir == nullptr) abort();
    keys_dir = dir;
    keys_file = keys_dir + "/authorized_keys";
    ca_file = keys_dir + "/user_ca";
    atexit(+[] {
        unlink(keys_file.c_str());
        unlink(ca_file.c_str());
        rmdir(keys_dir.c_str());
    });
    FILE* ca = fopen(ca_file.c_str(), "w");
    if (ca == nullptr || fputs(kUserCa, ca) < 0 || fclose(ca) != 0) abort();
    initialize_server_options(&options);
    options.authorized_keys_files[0] = xstrdup(keys_file.c_str());
    options.num_authorized_keys_files = 1;
    // The one file of the input serves as the principals file of certificates too.
    options.authorized_principals_file = xstrdup(keys_file.c_str());
    options.trusted_user_ca_keys = xstrdup(ca_file.c_str());
    fill_default_server_options(&options);
    options.use_pam = 0;
    options.strict_modes = 0;
    options.use_dns = 0;
    options.hostbased_authentication = 1;
    options.challenge_response_authentication = 1;
    use_privsep = 0;
    signal(SIGPIPE, SIG_IGN);
    fuzz_loopback_pair(&server_fd, &client_fd);
    fcntl(client_fd, F_SETFL, fcntl(client_fd, F_GETFL) | O_NONBLOCK);
    for (size_t i = 0; i < sizeof(fixed_session_id); i++) fixed_session_id[i] = static_cast<uint8_t>(0x31 + i);
    session_id2 = fixed_session_id;
    session_id2_len = sizeof(fixed_session_id);
    buffer_init(&packet);
    buffer_init(&loginmsg_buffer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    forget_authentication();
    if (active_state != nullptr) packet_close();
    fuzz_check_descriptors();
    compat20 = 1;
    compat13 = 0;
    datafellows = 0;
    if (size < 2 || size > 65536) return 0;
    size_t keys_len = (static_cast<size_t>(data[0]) << 8) | data[1];
    data += 2;
    size -= 2;
    if (keys_len > size) keys_len = size;
    int f = open(keys_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f == -1 || write(f, data, keys_len) != static_cast<ssize_t>(keys_len)) abort();
    close(f);
    data += keys_len;
    size -= keys_len;

    // Two copies of the socket: packet_close would shut down one that is
    // both the input and the output.
    int in = dup(server_fd);
    int out = dup(server_fd);
    if (in == -1 || out == -1) abort();
    packet_set_connection(in, out);
    packet_set_server();
    dispatch_init(&dispatch_protocol_error);
    dispatch_set(SSH2_MSG_SERVICE_REQUEST, &input_service_request);

    VELK_FUZZ_GUARD();
    FuzzMessage msg;
    while (!authctxt.success && fuzz_next_message(&data, &size, &msg)) {
        buffer_clear(&packet);
        fuzz_frame_plain(&packet, msg);
        packet_process_incoming(static_cast<const char*>(buffer_ptr(&packet)), buffer_len(&packet));
        dispatch_run(DISPATCH_NONBLOCK, &authctxt.success, &authctxt);
        drain();
    }
    return 0;
}
