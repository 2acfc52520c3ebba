// The protocol-2 "hostbased" method: the client host signs for its user, and
// the host's key must be known and its trust files must vouch for the user.
#include "server/auth/auth2_hostbased.h"

#include <pwd.h>

#include <cstring>
#include <strings.h>

#include "crypto/fingerprint.h"
#include "crypto/hostfile.h"
#include "crypto/key.h"
#include "protocol/compat.h"
#include "protocol/kex.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "server/auth/auth.h"
#include "server/auth/auth2_methods.h"
#include "server/auth/auth2_pubkey.h"
#include "server/auth/auth_rhosts.h"
#include "server/base/monitor_wrap.h"
#include "server/base/servconf.h"
#include "support/bufaux.h"
#include "support/canohost.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// The key the request names, or null with the refusal logged.
KeyRecord* decode_host_key(const char* pkalg, const unsigned char* pkblob, uint32_t blen) {
    // An unknown algorithm name is refused before the blob is parsed.
    KeyType pktype = key_type_from_name(pkalg);
    if (pktype == KEY_UNSPEC) {
        logit("userauth_hostbased: unsupported public key algorithm: %s", pkalg);
        return nullptr;
    }
    KeyRecord* key = key_from_blob(pkblob, blen);
    if (key == nullptr) {
        error("userauth_hostbased: cannot decode key: %s", pkalg);
        return nullptr;
    }
    // The name goes into the signed data and the blob supplies the key, so the two must agree on
    // the type. A mismatched record is freed here; a returned one belongs to the caller.
    if (key->type != pktype) {
        error("userauth_hostbased: type mismatch for decoded key (received %d, expected %d)",
              static_cast<int>(key->type), static_cast<int>(pktype));
        key_free(key);
        return nullptr;
    }
    return key;
}

// The data the client host signed, as this server rebuilds it.
void build_hostbased_data(ByteBuffer* b, const AuthContext* authctxt, const char* pkalg,
                          const unsigned char* pkblob, uint32_t blen, const char* chost, const char* cuser) {
    // Order and encoding must match what the client signed byte for byte, since one differing
    // field makes key_verify fail. The session identifier ties the signature to this connection,
    // so it is of no use on another.
    buffer_put_string(b, session_id2, session_id2_len);  // session identifier
    buffer_put_char(b, SSH2_MSG_USERAUTH_REQUEST);
    buffer_put_cstring(b, authctxt->user);  // user name
    // Peers with this compatibility flag signed a fixed service name, so the same name is put here
    // for them.
    buffer_put_cstring(
        b, (datafellows & VELK_BUG_HB_FIXED_SERVICE) != 0 ? "ssh-userauth" : authctxt->service);  // service
    buffer_put_cstring(b, "hostbased");                                                           // method
    buffer_put_cstring(b, pkalg);        // public key algorithm
    buffer_put_string(b, pkblob, blen);  // public host key
    buffer_put_cstring(b, chost);        // client host name
    buffer_put_cstring(b, cuser);        // client user name
}

// For a certificate the log shows its ID and the fingerprint of the signing key; for a plain key,
// the key's own fingerprint. The host shown is the name the decision used.
void log_accepted(const KeyRecord* key, const char* cuser, const char* lookup) {
    if (key_is_cert(key)) {
        char* fp = key_fingerprint(key->cert->signature_key, FP_MD5, FP_HEX);
        verbose("Accepted certificate ID \"%s\" signed by %s CA %s from %s@%s", key->cert->key_id,
                key_type(key->cert->signature_key), fp, cuser, lookup);
        xfree(fp);
    } else {
        char* fp = key_fingerprint(key, FP_MD5, FP_HEX);
        verbose("Accepted %s public key %s from %s@%s", key_type(key), fp, cuser, lookup);
        xfree(fp);
    }
}

// The host's trust files for the name the decision uses; null when they refuse.
const char* trusted_lookup_name(struct passwd* pw, const char* cuser, const char* chost,
                                const char* resolvedname, const char* ipaddr) {
    // With this option the name from the packet stands in for both host name and address, so the
    // resolved name has no part in the decision.
    if (options.hostbased_uses_name_from_packet_only) {
        if (auth_rhosts2(pw, cuser, chost, chost) == 0) return nullptr;
        return chost;
    }
    // A mismatch is only logged. The resolved name and the peer's address, not the client's claim,
    // go to the trust files, and the later checks use that same name.
    if (strcasecmp(resolvedname, chost) != 0)
        logit("userauth_hostbased mismatch: client sends %s, but we resolve %s to %s", chost, ipaddr,
              resolvedname);
    if (auth_rhosts2(pw, cuser, resolvedname, ipaddr) == 0) return nullptr;
    return resolvedname;
}

}  // namespace

// Each check can only refuse, and 1 is returned when all have passed. The signature is not looked
// at here; userauth_hostbased verifies it separately.
int hostbased_key_allowed(struct passwd* pw, const char* cuser, char* chost, KeyRecord* key) {
    if (auth_key_is_revoked(key)) return 0;
    // A certificate is also refused when its authority is revoked.
    if (key_is_cert(key) && auth_key_is_revoked(key->cert->signature_key)) return 0;

    const char* resolvedname = get_canonical_hostname(options.use_dns);
    const char* ipaddr = get_remote_ipaddr();
    debug2("userauth_hostbased: chost %s resolvedname %s ipaddr %s", chost, resolvedname, ipaddr);
    // "host.example." becomes "host.example", so it can match names written without the final dot.
    // The length test keeps an empty name from being indexed before its start.
    size_t len = strlen(chost);
    if (len > 0 && chost[len - 1] == '.') {
        debug2("stripping trailing dot from chost %s", chost);
        chost[len - 1] = '\0';
    }
    const char* lookup = trusted_lookup_name(pw, cuser, chost, resolvedname, ipaddr);
    if (lookup == nullptr) return 0;
    debug2("userauth_hostbased: access allowed by auth_rhosts2");

    const char* reason = nullptr;
    // The certificate is checked against the very name that the trust files accepted, so it cannot
    // vouch for a different host.
    if (key_is_cert(key) && key_cert_check_authority(key, 1, 0, lookup, &reason) != 0) {
        error("%s", reason);
        auth_debug_add("%s", reason);
        return 0;
    }
    int status = check_key_in_hostfiles(pw, key, lookup, SYSTEM_KNOWN_HOSTS,
                                        options.ignore_user_known_hosts ? nullptr : USER_KNOWN_HOSTS);
    // Only a host not found in the first pair of files goes on to the second. Any other result is
    // final, so a conflicting entry in the first pair is not overridden by the second.
    if (status == HOST_NEW)
        status = check_key_in_hostfiles(pw, key, lookup, SYSTEM_KNOWN_HOSTS2,
                                        options.ignore_user_known_hosts ? nullptr : USER_KNOWN_HOSTS2);
    if (status != HOST_OK) return 0;
    log_accepted(key, cuser, lookup);
    return 1;
}

// Reads the five strings in wire order. An invalid user is turned away before any of them is
// allocated; after that every path reaches the frees at the end.
int userauth_hostbased(AuthContext* authctxt) {
    if (!authctxt->valid) {
        debug2("userauth_hostbased: disabled because of invalid user");
        return 0;
    }
    uint32_t alen = 0, blen = 0, slen = 0;
    char* pkalg = static_cast<char*>(packet_get_string(&alen));            // public key algorithm
    auto* pkblob = static_cast<unsigned char*>(packet_get_string(&blen));  // public host key
    char* chost = static_cast<char*>(packet_get_string(nullptr));          // client host name
    char* cuser = static_cast<char*>(packet_get_string(nullptr));          // client user name
    auto* sig = static_cast<unsigned char*>(packet_get_string(&slen));     // signature
    debug("userauth_hostbased: cuser %s chost %s pkalg %s slen %d", cuser, chost, pkalg,
          static_cast<int>(slen));

    int authenticated = 0;
    KeyRecord* key = decode_host_key(pkalg, pkblob, blen);
    if (key != nullptr) {
        ByteBuffer b;
        buffer_init(&b);
        // This must come before hostbased_key_allowed, which may cut a trailing dot from chost in
        // place. The client signed the name as it sent it, and the shortened one would fail the
        // signature check.
        build_hostbased_data(&b, authctxt, pkalg, pkblob, blen, chost, cuser);
        // The key must be acceptable before its signature is checked. Testing for exactly 1 keeps
        // any other non-zero result from counting as success.
        if (PRIVSEP(hostbased_key_allowed(authctxt->pw, cuser, chost, key)) &&
            PRIVSEP(key_verify(key, sig, slen, static_cast<const unsigned char*>(buffer_ptr(&b)),
                               buffer_len(&b))) == 1)
            authenticated = 1;
        buffer_free(&b);
        key_free(key);
    }
    debug2("userauth_hostbased: authenticated %d", authenticated);
    xfree(pkalg);
    xfree(pkblob);
    xfree(cuser);
    xfree(chost);
    xfree(sig);
    return authenticated;
}

// The name must stay equal to the method string in build_hostbased_data, which is part of what the
// client signs.
Proto2MethodEntry method_hostbased = {"hostbased", &userauth_hostbased, &options.hostbased_authentication};

}  // namespace velk
