// The daemon's key exchange on standard input and output, followed by just
// enough of a server to prove both directions of the derived keys:
// test-helper-kexserver config-file
// It answers every service request, refuses every user-authentication
// request with "password", starts a key re-exchange of its own after the
// second refusal, and logs "session_id <hex>" after the first exchange.
#include <unistd.h>

#include <cstdio>

#include "crypto/providers.h"
#include "protocol/compat.h"
#include "protocol/dispatch.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "server/base/hostkeys.h"
#include "server/base/identification.h"
#include "server/base/kex_server.h"
#include "server/base/servconf.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/random.h"
#include "support/xmalloc.h"

using namespace velk;

namespace {

int refusals = 0;

void on_service_request(int, uint32_t, void*) {
    char* service = packet_get_cstring(nullptr);  // service name
    packet_check_eom();
    packet_start(SSH2_MSG_SERVICE_ACCEPT);
    packet_put_cstring(service);
    packet_send();
    packet_write_wait();
    xfree(service);
}

void on_userauth_request(int, uint32_t, void* ctxt) {
    char* user = packet_get_cstring(nullptr);  // user name
    logit("userauth request for %s", user);
    xfree(user);
    packet_start(SSH2_MSG_USERAUTH_FAILURE);
    packet_put_cstring("password");  // methods that can continue
    packet_put_char(0);              // partial success
    packet_send();
    packet_write_wait();
    if (++refusals == 2) {
        logit("starting a key re-exchange");
        kex_send_kexinit(static_cast<KexState*>(ctxt));
    }
}

// A finished exchange leaves types 1..49 to the key-exchange error handler;
// service requests are answered again afterwards.
void on_kexinit(int type, uint32_t seq, void* ctxt) {
    kex_input_kexinit(type, seq, ctxt);
    dispatch_set(SSH2_MSG_KEXINIT, on_kexinit);
    dispatch_set(SSH2_MSG_SERVICE_REQUEST, on_service_request);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: test-helper-kexserver config-file\n");
        return 2;
    }
    log_init("kexserver", SYSLOG_LEVEL_DEBUG1, SYSLOG_FACILITY_AUTH, 1);
    crypto_load_providers();
    crypto_prefetch();
    seed_rng();
    initialize_server_options(&options);
    load_server_config(argv[1], &cfg);
    parse_server_config(&options, argv[1], &cfg, nullptr);
    fill_default_server_options(&options);
    log_init("kexserver", options.log_level, SYSLOG_FACILITY_AUTH, 1);
    load_host_keys(&options);

    packet_set_connection(STDIN_FILENO, STDOUT_FILENO);
    packet_set_server();
    exchange_version_banners(STDIN_FILENO, STDOUT_FILENO);
    packet_set_nonblocking();
    run_velk2_kex();
    char* sid = tohex(session_id2, session_id2_len);
    logit("session_id %s", sid);
    xfree(sid);

    dispatch_init(dispatch_protocol_error);
    dispatch_set(SSH2_MSG_KEXINIT, on_kexinit);
    dispatch_set(SSH2_MSG_SERVICE_REQUEST, on_service_request);
    dispatch_set(SSH2_MSG_USERAUTH_REQUEST, on_userauth_request);
    dispatch_run(DISPATCH_BLOCK, nullptr, xxx_kex);
    return 0;
}
