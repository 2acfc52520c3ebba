/*
 * Adapts the program to the peer it talks to and to the chosen protocol version. The peer's
 * version string is looked up in a table of patterns, and the flags found go into the global
 * datafellows, which the cipher filter reads; the lookup must therefore run before a proposal is
 * filtered. Two more globals record the protocol mode and are only ever switched on here. A
 * separate parser turns a list such as "2,1" into protocol bits.
 */
#include "protocol/compat.h"

#include <cstdlib>
#include <cstring>

#include "support/log.h"
#include "support/match.h"
#include "support/xmalloc.h"

namespace velk {

// While this is 0 the protocol 1 messages are used; x11_request_forwarding_with_spoofing, for one,
// picks its message by it.
int compat20 = 0;
int compat13 = 0;

namespace {

// One table row: a comma-separated list of wildcard patterns and the flags for peers that match
// one of them. A null pat ends the table.
struct CompatRow {
    const char* pat;
    // May be 0, which still ends the search: "Taldrin_4.7" gets no flags and does not go on to the
    // "Taldrin*" row.
    uint32_t bugs;
};

// First match wins, so specific versions come before the generic ones.
constexpr CompatRow check[] = {
    {"Taldrin-2.0*,Taldrin-2.1*,Taldrin_2.1*,Taldrin_2.2*",
     VELK_BUG_RAW_SESSION_ID | VELK_BUG_NO_BANNER | VELK_BUG_OLD_GEX_REQUEST | VELK_BUG_NO_REKEY |
         VELK_BUG_EXT_AFTER_EOF | VELK_BUG_ZERO_ADDR_WILDCARD},
    {"Taldrin_2.3.0*", VELK_BUG_NO_BANNER | VELK_BUG_NO_AES | VELK_BUG_OLD_GEX_REQUEST | VELK_BUG_NO_REKEY |
                           VELK_BUG_EXT_AFTER_EOF | VELK_BUG_ZERO_ADDR_WILDCARD},
    {"Taldrin_2.3.*", VELK_BUG_NO_AES | VELK_BUG_OLD_GEX_REQUEST | VELK_BUG_NO_REKEY |
                          VELK_BUG_EXT_AFTER_EOF | VELK_BUG_ZERO_ADDR_WILDCARD},
    {"Taldrin_2.5.0p1*,Taldrin_2.5.1p1*", VELK_BUG_NO_AES | VELK_BUG_OLD_GEX_REQUEST | VELK_BUG_NO_REKEY |
                                              VELK_BUG_EXT_AFTER_EOF | VELK_BUG_ZERO_ADDR_WILDCARD},
    {"Taldrin_2.5.0*,Taldrin_2.5.1*,Taldrin_2.5.2*",
     VELK_BUG_OLD_GEX_REQUEST | VELK_BUG_NO_REKEY | VELK_BUG_EXT_AFTER_EOF | VELK_BUG_ZERO_ADDR_WILDCARD},
    {"Taldrin_2.5.3*", VELK_BUG_NO_REKEY | VELK_BUG_EXT_AFTER_EOF | VELK_BUG_ZERO_ADDR_WILDCARD},
    {"Taldrin_2.*,Taldrin_3.0*,Taldrin_3.1*", VELK_BUG_EXT_AFTER_EOF | VELK_BUG_ZERO_ADDR_WILDCARD},
    {"Taldrin_3.*", VELK_BUG_ZERO_ADDR_WILDCARD},
    {"Sun_SSH_1.0*", VELK_BUG_NO_REKEY | VELK_BUG_EXT_AFTER_EOF},
    {"Taldrin_4*", 0},
    {"Taldrin_5*", VELK_PEER_CURRENT | VELK_BUG_NO_DYNAMIC_RPORT},
    {"Taldrin*", VELK_PEER_CURRENT},
    {"*MindTerm*", 0},
    {"2.1.0*", VELK_BUG_DSA_RAWSIG | VELK_BUG_MAC_KEY16 | VELK_BUG_RAW_SESSION_ID | VELK_BUG_NO_DEBUG_MSG |
                   VELK_BUG_RSA_MD5 | VELK_BUG_HB_FIXED_SERVICE | VELK_BUG_KEEP_GUESSED_KEX},
    {"2.1 *", VELK_BUG_DSA_RAWSIG | VELK_BUG_MAC_KEY16 | VELK_BUG_RAW_SESSION_ID | VELK_BUG_NO_DEBUG_MSG |
                  VELK_BUG_RSA_MD5 | VELK_BUG_HB_FIXED_SERVICE | VELK_BUG_KEEP_GUESSED_KEX},
    {"2.0.13*,2.0.14*,2.0.15*,2.0.16*,2.0.17*,2.0.18*,2.0.19*",
     VELK_BUG_DSA_RAWSIG | VELK_BUG_PK_FIXED_SERVICE | VELK_BUG_MAC_KEY16 | VELK_BUG_X11_NO_PORT |
         VELK_BUG_RAW_SESSION_ID | VELK_BUG_NO_DEBUG_MSG | VELK_BUG_PKOK | VELK_BUG_RSA_MD5 |
         VELK_BUG_HB_FIXED_SERVICE | VELK_BUG_SHORT_OPEN_FAILURE | VELK_BUG_NEEDS_SESSION |
         VELK_BUG_KEEP_GUESSED_KEX},
    {"2.0.11*,2.0.12*", VELK_BUG_DSA_RAWSIG | VELK_BUG_PK_FIXED_SERVICE | VELK_BUG_MAC_KEY16 |
                            VELK_BUG_X11_NO_PORT | VELK_BUG_RAW_SESSION_ID | VELK_BUG_PKAUTH |
                            VELK_BUG_NO_DEBUG_MSG | VELK_BUG_PKOK | VELK_BUG_RSA_MD5 |
                            VELK_BUG_SHORT_OPEN_FAILURE | VELK_BUG_NEEDS_SESSION | VELK_BUG_KEEP_GUESSED_KEX},
    {"2.0.*", VELK_BUG_DSA_RAWSIG | VELK_BUG_PK_FIXED_SERVICE | VELK_BUG_MAC_KEY16 | VELK_BUG_X11_NO_PORT |
                  VELK_BUG_RAW_SESSION_ID | VELK_BUG_PKAUTH | VELK_BUG_NO_DEBUG_MSG | VELK_BUG_PKOK |
                  VELK_BUG_RSA_MD5 | VELK_BUG_SHORT_OPEN_FAILURE | VELK_BUG_KEX_WITHOUT_K |
                  VELK_BUG_NEEDS_SESSION | VELK_BUG_KEEP_GUESSED_KEX},
    {"2.2.0*,2.3.0*",
     VELK_BUG_MAC_KEY16 | VELK_BUG_NO_DEBUG_MSG | VELK_BUG_RSA_MD5 | VELK_BUG_KEEP_GUESSED_KEX},
    {"2.3.*", VELK_BUG_NO_DEBUG_MSG | VELK_BUG_RSA_MD5 | VELK_BUG_KEEP_GUESSED_KEX},
    {"2.4", VELK_BUG_RAW_SESSION_ID},
    {"2.*", VELK_BUG_NO_DEBUG_MSG | VELK_BUG_KEEP_GUESSED_KEX | VELK_BUG_NUMERIC_RFWD_ADDR},
    {"3.0.*", VELK_BUG_NO_DEBUG_MSG},
    {"3.0 SecureCRT*", VELK_BUG_RAW_SESSION_ID},
    {"1.7 SecureFX*", VELK_BUG_RAW_SESSION_ID},
    {"1.2.18*,1.2.19*,1.2.20*,1.2.21*,1.2.22*", VELK_BUG_NO_TTY_INPUT},
    {"1.3.2*", VELK_BUG_NO_TTY_INPUT},
    {"*SSH Compatible Server*", VELK_BUG_PLAIN_PASSWORD},
    {"*OSU_0*,OSU_1.0*,OSU_1.1*,OSU_1.2*,OSU_1.3*,OSU_1.4*,OSU_1.5alpha1*,OSU_1.5alpha2*,OSU_1.5alpha3*",
     VELK_BUG_PLAIN_PASSWORD},
    {"*SSH_Version_Mapper*", VELK_BUG_SCANNER},
    {"Probe-*", VELK_BUG_PROBE},
    {nullptr, 0},
};

}  // namespace

// Expects the software version without the "SSH-2.0-" prefix, since the patterns start at the
// product name or number. "Taldrin_3.1.1" stops at the row with "Taldrin_3.1*" and gets two flags,
// while "Taldrin_3.5" passes it and gets one from "Taldrin_3.*".
void compat_datafellows(const char* version) {
    // Each peer starts without flags: one process may bind several
    // connections in turn, and an unknown peer must not inherit the last one's.
    datafellows = 0;
    for (const CompatRow* row = check; row->pat != nullptr; row++) {
        if (match_pattern_list(version, row->pat, static_cast<unsigned>(strlen(row->pat)), 0) == 1) {
            debug("match: %s pat %s", version, row->pat);
            datafellows = row->bugs;
            return;
        }
    }
    debug("no match: %s", version);
}

void enable_compat20() {
    if (compat20) return;
    debug("Enabling compatibility mode for protocol 2.0");
    compat20 = 1;
}

void enable_compat13() {
    debug("Enabling compatibility mode for protocol 1.3");
    compat13 = 1;
}

// Turns the list into protocol bits. Unknown entries are logged and skipped, and an empty entry
// ends the parse, so "2,,1" yields protocol 2 alone.
int proto_spec(const char* spec) {
    if (spec == nullptr) return VELK_PROTO_UNKNOWN;
    int ret = VELK_PROTO_UNKNOWN;
    // strsep writes NULs into the string and moves cp, so it works on a copy whose start is kept
    // for the free.
    char* copy = xstrdup(spec);
    char* cp = copy;
    for (char* p = strsep(&cp, ","); p != nullptr && *p != '\0'; p = strsep(&cp, ",")) {
        switch (atoi(p)) {
            case 1:
                // Version 1 is preferred only if no valid entry came before it: "1,2" sets the bit
                // and "2,1" does not.
                if (ret == VELK_PROTO_UNKNOWN) ret |= VELK_PROTO_1_PREFERRED;
                ret |= VELK_PROTO_1;
                break;
            case 2:
                ret |= VELK_PROTO_2;
                break;
            default:
                logit("ignoring bad proto spec: '%s'.", p);
                break;
        }
    }
    xfree(copy);
    return ret;
}

// Drops the AES ciphers for peers flagged with VELK_BUG_NO_AES. The result is the argument itself
// when the flag is clear and a new heap string otherwise, so the caller must tell the two apart
// before freeing.
char* compat_cipher_proposal(char* cipher_prop) {
    if (!(datafellows & VELK_BUG_NO_AES)) return cipher_prop;
    debug2("Original cipher proposal: %s", cipher_prop);
    // Names are only removed, so the result cannot outgrow the original.
    char* fix = static_cast<char*>(xcalloc(1, strlen(cipher_prop) + 1));
    char* orig = xstrdup(cipher_prop);
    char* cp = orig;
    size_t used = 0;
    bool first = true;
    for (char* p = strsep(&cp, ","); p != nullptr; p = strsep(&cp, ",")) {
        if (strncmp(p, "aes", 3) == 0) continue;
        // The comma goes before each kept name but the first, so dropped names leave no stray one:
        // "aes128-cbc,3des-cbc,aes256-cbc,blowfish-cbc" becomes "3des-cbc,blowfish-cbc".
        if (!first) fix[used++] = ',';
        size_t n = strlen(p);
        memcpy(fix + used, p, n);
        used += n;
        first = false;
    }
    fix[used] = '\0';
    xfree(orig);
    debug2("Compat cipher proposal: %s", fix);
    // With only AES names in the proposal nothing is left to offer, and the connection cannot go
    // on.
    if (*fix == '\0') fatal("No available ciphers found.");
    return fix;
}

}  // namespace velk
