// Reads a daemon configuration the way the daemon's start-up does and runs its
// test modes: test-helper-servconf [-d] [-t|-T] [-C spec] [-o option]... [-p port] -f file
// Exit statuses follow the daemon's: 0 valid, 1 a refused -o line or -C spec,
// 255 a fatal configuration error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/base/servconf.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/xmalloc.h"

namespace velk {

// No connection exists here; the Match test record comes from -C alone.
__attribute__((weak)) int packet_get_connection_in() {
    return -1;
}
__attribute__((weak)) int packet_connection_is_on_socket() {
    return 0;
}

}  // namespace velk

using namespace velk;

int main(int argc, char** argv) {
    const char* config_file = nullptr;
    int test_flag = 0;
    LogLevel level = SYSLOG_LEVEL_INFO;
    MatchConnectionInfo* ci = get_connection_info(0, 0);

    initialize_server_options(&options);
    log_init("velkd", level, SYSLOG_FACILITY_AUTH, 1);
    for (int ch; (ch = getopt(argc, argv, "dtTC:o:p:f:")) != -1;) {
        switch (ch) {
            case 'd':
                level = SYSLOG_LEVEL_DEBUG3;
                log_init("velkd", level, SYSLOG_FACILITY_AUTH, 1);
                break;
            case 't':
                test_flag = 1;
                break;
            case 'T':
                test_flag = 2;
                break;
            case 'C':
                if (parse_server_match_testspec(ci, optarg) == -1) exit(1);
                break;
            case 'o': {
                char* line = xstrdup(optarg);
                if (process_server_config_line(&options, line, "command-line", 0, nullptr, nullptr) != 0)
                    exit(1);
                xfree(line);
                break;
            }
            case 'p': {
                options.ports_from_cmdline = 1;
                if (options.num_ports >= MAX_PORTS) {
                    fprintf(stderr, "too many ports.\n");
                    exit(1);
                }
                int port = a2port(optarg);
                if (port <= 0) {
                    fprintf(stderr, "Bad port number.\n");
                    exit(1);
                }
                options.ports[options.num_ports++] = port;
                break;
            }
            case 'f':
                config_file = optarg;
                break;
            default:
                fprintf(stderr,
                        "usage: test-helper-servconf [-dtT] [-C spec] [-o option] [-p port] -f file\n");
                exit(1);
        }
    }
    if (config_file == nullptr) {
        fprintf(stderr, "no configuration file\n");
        exit(1);
    }

    server_test_mode_check(test_flag, ci);
    buffer_init(&cfg);
    load_server_config(config_file, &cfg);
    parse_server_config(&options, config_file, &cfg, nullptr);
    fill_default_server_options(&options);
    server_test_mode_output(test_flag, &options, ci);
    fflush(stdout);
    exit(0);
}
