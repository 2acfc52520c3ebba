// Process-wide state of the client that main sets up from the command line
// and that the connection, session and multiplexing modules read.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "crypto/key.h"
#include "support/buffer.h"

namespace velk {

// Host keys for host-based and rhosts-RSA authentication.
constexpr int HOSTBASED_KEY_SLOTS = 7;
struct HostbasedKeys {
    KeyRecord** keys;      // HOSTBASED_KEY_SLOTS slots, each possibly none
    int nkeys;             // 0 when no host keys were looked for
    int external_keysign;  // signatures must come from velk-keysign
};

// Multiplexing control commands (muxclient_command).
constexpr int SSHMUX_COMMAND_OPEN = 1;
constexpr int SSHMUX_COMMAND_ALIVE_CHECK = 2;
constexpr int SSHMUX_COMMAND_TERMINATE = 3;
constexpr int SSHMUX_COMMAND_STDIO_FWD = 4;
constexpr int SSHMUX_COMMAND_FORWARD = 5;
constexpr int SSHMUX_COMMAND_STOP = 6;
constexpr int SSHMUX_COMMAND_CANCEL_FWD = 7;

extern char* host;                        // after the hostname setting
extern struct sockaddr_storage hostaddr;  // empty with a proxy command
extern ByteBuffer command;                // the remote command words
extern int tty_flag;
extern int stdin_null_flag;
extern int no_shell_flag;
extern int subsystem_flag;
extern int fork_after_authentication_flag;
extern char* stdio_forward_host;
extern int stdio_forward_port;
extern int debug_flag;
extern char* config;  // -F
extern int muxclient_command;
extern int muxserver_sock;  // -1 when not a master
extern int need_controlpersist_detach;
extern int ostdin_null_flag, orequest_tty, otty_flag;
extern uid_t original_real_uid;
extern uid_t original_effective_uid;
extern char** saved_av;
extern HostbasedKeys sensitive_data;

}  // namespace velk
