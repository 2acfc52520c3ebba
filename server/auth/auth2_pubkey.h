// Public-key user authentication: the "publickey" method, the decision
// whether a user key may log in (revocation, trusted user certificate
// authorities with principals files, the AuthorizedKeysCommand, the user's
// authorized-keys files and their cert-authority lines), and the safe
// opening of per-user files that the host-based methods share.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>

struct passwd;

namespace velk {

struct AuthContext;
struct KeyRecord;

// The method handler (its row of the method table is method_pubkey).
int userauth_pubkey(AuthContext* authctxt);

// 1 when key may log in as pw. The accepting line's key options (and the
// certificate's) stay in effect. The monitor's KEYALLOWED handler calls it
// under privilege separation.
int user_key_allowed(struct passwd* pw, KeyRecord* key);

// 1 when key (or, for a certificate, its authority) is listed in RevokedKeys
// or that file cannot be read; 0 otherwise.
int auth_key_is_revoked(const KeyRecord* key);

// 1 when key is a user certificate of a TrustedUserCAKeys authority that
// names an allowed principal and whose options are accepted.
int user_cert_trusted_ca(const struct passwd* pw, const KeyRecord* key);

// 1 when the AuthorizedKeysCommand prints a line allowing key and exits 0.
int user_key_command_allowed2(const struct passwd* user_pw, const KeyRecord* key);

// Past the options field at the start of an authorized-keys line: it ends at
// the first blank outside double quotes.
const char* skip_options_field(const char* cp);

// A configured file name with %h, %u and %% expanded, made absolute below
// the home directory; a new string.
char* expand_authorized_keys(const char* filename, const struct passwd* pw);

// The expanded AuthorizedPrincipalsFile, or null when there is none.
char* authorized_principals_file(const struct passwd* pw);

// The user's file opened for reading (with strict_modes only when it and its
// directories up to the home directory are safe), or null.
FILE* auth_openkeyfile(const char* file, const struct passwd* pw, int strict_modes);
FILE* auth_openprincipals(const char* file, const struct passwd* pw, int strict_modes);

// 0 when name (whose status is stp) is a regular file owned by root or uid
// and neither it nor a directory above it, up to pw_dir (or "/" when pw_dir
// is null), is owned by another user or writable by group or others; -1
// with the reason in err otherwise.
int auth_secure_path(const char* name, const struct stat* stp, const char* pw_dir, uid_t uid, char* err,
                     size_t errlen);

}  // namespace velk
