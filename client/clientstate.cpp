/*
 * Defines the globals the client's modules share; plain integers without an initializer start at
 * zero as statics, while muxserver_sock starts at -1 because 0 is a valid descriptor and would
 * read as a master.
 */
#include "client/clientstate.h"

namespace velk {

char* host = nullptr;
struct sockaddr_storage hostaddr;
ByteBuffer command;
int tty_flag = 0;
int stdin_null_flag = 0;
int no_shell_flag = 0;
int subsystem_flag = 0;
int fork_after_authentication_flag = 0;
char* stdio_forward_host = nullptr;
int stdio_forward_port = 0;
int debug_flag = 0;
char* config = nullptr;
int muxclient_command = 0;
int muxserver_sock = -1;
int need_controlpersist_detach = 0;
int ostdin_null_flag, orequest_tty, otty_flag;
uid_t original_real_uid;
uid_t original_effective_uid;
char** saved_av = nullptr;
HostbasedKeys sensitive_data;

}  // namespace velk
