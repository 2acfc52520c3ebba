// The protocol-2 user authentication methods the daemon knows, and the check
// of AuthenticationMethods lists against them.
#pragma once

namespace velk {

// 1 until the method "none" was used once on this connection.
extern int none_enabled;

// 0 when every comma-separated name is a known method (and, with need_enable,
// a switched-on one); otherwise logs why and returns -1.
int auth2_methods_valid(const char* methods, int need_enable);

}  // namespace velk
