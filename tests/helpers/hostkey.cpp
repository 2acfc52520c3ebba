// Runs the client's host-key verification for Python tests, so that its
// questions can be answered on a pseudo-terminal:
//
//   hostkey [-o OPTION]... HOST ADDRESS PORT PUBFILE
//
// OPTION lines are configuration lines as velk's -o takes them; the other
// settings take their defaults. Prints "result R" (0 accepted, -1 refused)
// and, after that, the settings a changed key may turn off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/readconf.h"
#include "client/sshconnect.h"
#include "crypto/authfile.h"
#include "crypto/key.h"
#include "crypto/providers.h"
#include "support/log.h"
#include "support/xmalloc.h"

using namespace velk;

int main(int argc, char** argv) {
    log_init("hostkey", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
    crypto_load_providers();
    initialize_options(&options);
    int i = 1;
    for (; i + 1 < argc && strcmp(argv[i], "-o") == 0; i += 2) {
        int active = 1;
        char* line = xstrdup(argv[i + 1]);
        if (process_config_line(&options, "", line, "command-line", 0, &active, SSHCONF_USERCONF) != 0)
            return 2;
        xfree(line);
    }
    if (argc - i != 4) {
        fprintf(stderr, "usage: hostkey [-o OPTION]... HOST ADDRESS PORT PUBFILE\n");
        return 2;
    }
    fill_default_options(&options);
    log_change_level(options.loglevel);

    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&addr);
    auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, argv[i + 1], &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, argv[i + 1], &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
    } else {
        fprintf(stderr, "bad address %s\n", argv[i + 1]);
        return 2;
    }
    options.port = atoi(argv[i + 2]);
    KeyRecord* key = key_load_public(argv[i + 3], nullptr);
    if (key == nullptr) {
        fprintf(stderr, "cannot read %s\n", argv[i + 3]);
        return 2;
    }
    int r = verify_host_key(argv[i], reinterpret_cast<struct sockaddr*>(&addr), key);
    printf("result %d\n", r);
    printf("passwordauthentication %d kbdinteractiveauthentication %d forwardagent %d forwardx11 %d\n",
           options.passwordauthentication, options.kbdinteractiveauthentication, options.forwardagent,
           options.forwardx11);
    key_free(key);
    return 0;
}
