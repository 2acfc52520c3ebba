// Restrictions that an authorized-keys line, an authorized-principals line or
// a user certificate puts on the login it allows: the options field parser,
// the certificate option lists and the reset of the key-option state.
//
// The state itself (the no-* flags, forced_command, custom_environment,
// forced_tun_device) is declared with the authentication record in
// server/auth/auth.h; the two values only the key checks read live here.
#pragma once

#include <cstddef>

#include "server/auth/auth.h"

struct passwd;

namespace velk {

struct KeyRecord;

// The accepting line carries cert-authority.
extern int key_is_cert_authority;
// Comma-separated principals allowed for certificates of a cert-authority
// line (principals="..."), or null.
extern char* authorized_principals;

// Every key option back to its reset value, the user-level permitted
// forwarding targets included.
void auth_clear_options();

// Parses the options field at the start of opts (null: none) for the account
// pw; file and linenum name the line in messages. 1 accepts the line, 0
// refuses it. Clears the state first.
int auth_parse_options(const struct passwd* pw, const char* opts, const char* file, unsigned long linenum);

// Applies the critical options and extensions of the certificate k: 0 with
// the state updated (restrictions only added), -1 refused with the state
// unchanged.
int auth_cert_options(const KeyRecord* k, const struct passwd* pw);

// Bits of the which argument of cert_option_list_parse.
constexpr unsigned int OPTIONS_CRITICAL = 1;
constexpr unsigned int OPTIONS_EXTENSIONS = 2;

// Parses one encoded list of (name, data) pairs. The five flag outputs are
// cleared by the matching permit-* extension (they may be null when
// extensions are not accepted); force_command receives a new string.
// 0, or -1 with *force_command freed and set to null.
int cert_option_list_parse(const unsigned char* optblob, size_t optblob_len, const struct passwd* pw,
                           unsigned int which, int crit, int* cert_no_port_forwarding_flag,
                           int* cert_no_agent_forwarding_flag, int* cert_no_x11_forwarding_flag,
                           int* cert_no_pty_flag, int* cert_no_user_rc, char** force_command,
                           int* cert_source_address_done);

}  // namespace velk
