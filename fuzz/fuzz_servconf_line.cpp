// Daemon configuration lines from outside text: each line of the input goes
// through the keyword parser, then the record is completed, dumped and copied
// as a Match result would be. The first byte chooses whether a connection is
// described (Match blocks then evaluate). Only numeric listen addresses are
// passed on, so the resolver is never asked.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/common/fuzz_exit.h"
#include "protocol/channels.h"
#include "server/base/servconf.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/xmalloc.h"

namespace velk {

// No connection exists here.
__attribute__((weak)) int packet_get_connection_in() {
    return -1;
}
__attribute__((weak)) int packet_connection_is_on_socket() {
    return 0;
}

}  // namespace velk

using namespace velk;

namespace {

// Kept across runs: a fatal error jumps out past any local clean-up.
ServerConfig copy;
MatchConnectionInfo ci;
std::string text;
std::string line;

bool numeric_host(char* host) {
    unsigned char addr[16];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// Lines that could make the resolver look a name up are left out: listen
// addresses that are not numeric, and address families (a numeric address
// of the other family is looked up as a name).
bool resolver_free(const std::string& line) {
    std::string copy_of_line = line;
    char* cp = copy_of_line.data();
    char* word = strdelim(&cp);
    if (word != nullptr && *word == '\0') word = strdelim(&cp);
    if (word == nullptr) return true;
    if (strcasecmp(word, "addressfamily") == 0) return false;
    if (strcasecmp(word, "listenaddress") != 0) return true;
    char* arg = strdelim(&cp);
    if (arg == nullptr || *arg == '\0') return true;  // refused before any lookup
    const char* colon = strchr(arg, ':');
    if (strchr(arg, '[') == nullptr && colon != nullptr && strchr(colon + 1, ':') != nullptr)
        return numeric_host(arg);
    char* portp = arg;
    char* host = hpdelim(&portp);
    if (host == nullptr) return true;
    return numeric_host(cleanhostname(host));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_servconf_line", SYSLOG_LEVEL_QUIET, SYSLOG_FACILITY_AUTH, 1);
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    ci.user = xstrdup("alice");
    ci.host = xstrdup("client.example.org");
    ci.address = xstrdup("192.0.2.10");
    ci.laddress = xstrdup("10.0.0.1");
    ci.lport = 2222;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    free_server_options(&options);
    free_server_options(&copy);
    channel_clear_adm_permitted_opens();
    use_privsep = -1;
    if (size == 0) return 0;
    MatchConnectionInfo* connection = (data[0] & 1) ? &ci : nullptr;
    text.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    VELK_FUZZ_GUARD();
    int active = connection != nullptr ? 0 : 1;
    int linenum = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        line.assign(text, start, end - start);
        start = end + 1;
        linenum++;
        if (line.find('\0') != std::string::npos || !resolver_free(line)) continue;
        process_server_config_line(&options, line.data(), "fuzz", linenum, &active, connection);
    }
    if (connection != nullptr) {
        copy_set_server_options(&copy, &options, data[0] & 2);
        return 0;
    }
    fill_default_server_options(&options);
    dump_config(&options);
    return 0;
}
