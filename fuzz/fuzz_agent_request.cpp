// Agent requests from outside bytes, as a client's connection delivers
// them: the input may hold several frames, cut anywhere. Every complete
// request is handled and answered, until the unsent replies reach their
// bound; none may end the agent. The tables start empty on every run.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "agent/agent.h"
#include "fuzz/common/fuzz_exit.h"
#include "support/buffer.h"
#include "support/log.h"

using namespace velk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_init("fuzz_agent_request", SYSLOG_LEVEL_QUIET, SYSLOG_FACILITY_AUTH, 1);
    // Confirmations are refused without asking anyone.
    unsetenv("DISPLAY");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > AGENT_MAX_REQUEST + 64) return 0;
    idtab_init();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == -1) return 0;
    add_agent_socket(AUTH_CONNECTION, fds[0]);
    AgentSocket* e = &sockets[0];
    buffer_append(&e->input, data, static_cast<uint32_t>(size));
    // A fatal error here is a fault: the guard is not armed.
    process_agent_input(e);
    idtab_init();
    close(fds[1]);
    return 0;
}
