/*
 * Opens a connection: the daemon's identification line goes out, the client's comes in, and the
 * two version numbers decide which protocol runs. exchange_version_banners calls its helpers in a
 * fixed order, and the daemon's line is sent before anything is read, so neither side waits on the
 * other. Both lines stay in globals because the key exchange hashes them later. Refusals of a
 * malformed, probing or mismatching client are logged with the peer's address and leave through
 * cleanup_exit(255).
 */
#include "server/base/identification.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/roaming.h"
#include "server/base/servconf.h"
#include "support/atomicio.h"
#include "support/canohost.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/xmalloc.h"

namespace velk {

char* server_version_string = nullptr;
char* client_version_string = nullptr;

namespace {

// Longest client line kept, with room for its terminating NUL.
constexpr size_t IDENT_BUF_SIZE = 256;

struct ServerIdent {
    int protocols;  // enabled protocol bits
    int major;
    int minor;
    const char* newline;
};

// Rows are matched on the exact set of enabled bits. With both protocols on, the line says 1.99,
// the number that announces protocol 2 with support for older clients. The null newline ends the
// table.
constexpr ServerIdent server_idents[] = {
    {VELK_PROTO_1 | VELK_PROTO_2, 1, 99, "\n"},
    {VELK_PROTO_2, 2, 0, "\r\n"},
    {VELK_PROTO_1, 1, 5, "\n"},
    {0, 0, 0, nullptr},
};

const ServerIdent* server_ident() {
    int enabled = options.protocol & (VELK_PROTO_1 | VELK_PROTO_2);
    for (const ServerIdent* id = server_idents; id->newline != nullptr; id++)
        if (id->protocols == enabled) return id;
    fatal("%s: no protocol enabled", "exchange_version_banners");
}

void send_server_ident(int sock_out) {
    const ServerIdent* id = server_ident();
    const char* addendum = options.version_addendum != nullptr ? options.version_addendum : "";
    // With only protocol 2 enabled and no addendum this gives "SSH-2.0-", the version and CR LF;
    // an addendum is set off by one space. The line end stays in the string until chop() removes
    // it.
    xasprintf(&server_version_string, "SSH-%d.%d-%.100s%s%s%s", id->major, id->minor, VELK_VERSION,
              *addendum == '\0' ? "" : " ", addendum, id->newline);
    size_t len = strlen(server_version_string);
    if (roaming_atomicio(vwrite, sock_out, server_version_string, len) != len) {
        logit("Could not write ident string to %s", get_remote_ipaddr());
        cleanup_exit(255);
    }
}

void read_client_ident(int sock_in) {
    char buf[IDENT_BUF_SIZE];
    memset(buf, 0, sizeof(buf));
    // Reading byte by byte consumes nothing beyond the line end, since what follows already
    // belongs to the packet layer. At most 255 bytes are taken.
    for (size_t i = 0; i < sizeof(buf) - 1; i++) {
        if (roaming_atomicio(read, sock_in, &buf[i], 1) != 1) {
            logit("Did not receive identification string from %s", get_remote_ipaddr());
            cleanup_exit(255);
        }
        // The CR becomes the string's end, but reading goes on so that the LF is consumed too.
        if (buf[i] == '\r') {
            buf[i] = '\0';
            // An old Macintosh client ends its line with a lone CR.
            if (i == 12 && strncmp(buf, "SSH-1.5-W1.0", 12) == 0) break;
            continue;
        }
        if (buf[i] == '\n') {
            buf[i] = '\0';
            break;
        }
    }
    buf[sizeof(buf) - 1] = '\0';
    client_version_string = xstrdup(buf);
}

// A refused client gets one line of plain text and the connection closes.
void reply_and_close(int sock_in, int sock_out, const char* reply) {
    (void)atomicio(vwrite, sock_out, const_cast<char*>(reply), strlen(reply));
    close(sock_in);
    close(sock_out);
}

// 1 when the client's version does not fit the enabled protocols.
int choose_protocol(int remote_major, int remote_minor) {
    switch (remote_major) {
        case 1:
            // A client announcing 1.99 also speaks protocol 2 and is handled as such; without
            // protocol 2 enabled it is a mismatch.
            if (remote_minor == 99) {
                if (!(options.protocol & VELK_PROTO_2)) return 1;
                enable_compat20();
                return 0;
            }
            if (!(options.protocol & VELK_PROTO_1)) return 1;
            if (remote_minor < 3)
                packet_disconnect(
                    "Your velk version is too old and is no longer supported.  Please install a newer "
                    "version.");
            if (remote_minor == 3) enable_compat13();
            return 0;
        case 2:
            if (!(options.protocol & VELK_PROTO_2)) return 1;
            enable_compat20();
            return 0;
        default:
            return 1;
    }
}

}  // namespace

void exchange_version_banners(int sock_in, int sock_out) {
    send_server_ident(sock_out);
    read_client_ident(sock_in);

    int remote_major, remote_minor;
    char remote_version[IDENT_BUF_SIZE];
    // All three parts must be present, so an empty software version fails. remote_version is as
    // large as the buffer the line was read into, so the unbounded conversion fits.
    if (sscanf(client_version_string, "SSH-%d.%d-%[^\n]\n", &remote_major, &remote_minor, remote_version) !=
        3) {
        // Looked up before reply_and_close, because the address may have to come from the socket
        // it closes.
        const char* peer = get_remote_ipaddr();
        reply_and_close(sock_in, sock_out, "Protocol mismatch.\n");
        logit("Bad protocol version identification '%.100s' from %s", client_version_string, peer);
        cleanup_exit(255);
    }
    debug("Client protocol version %d.%d; client software version %.100s", remote_major, remote_minor,
          remote_version);

    // Sets datafellows from the software version, so it has to precede the two flag tests below.
    compat_datafellows(remote_version);
    if (datafellows & VELK_BUG_PROBE) {
        logit("probed from %s with %s.  Don't panic.", get_remote_ipaddr(), client_version_string);
        cleanup_exit(255);
    }
    if (datafellows & VELK_BUG_SCANNER) {
        logit("scanned from %s with %s.  Don't panic.", get_remote_ipaddr(), client_version_string);
        cleanup_exit(255);
    }

    int mismatch = choose_protocol(remote_major, remote_minor);
    // The exchange hash covers the identification lines without their line ends; the client's was
    // already cut while reading.
    chop(server_version_string);
    debug("Local version string %.200s", server_version_string);

    if (mismatch) {
        const char* peer = get_remote_ipaddr();
        reply_and_close(sock_in, sock_out, "Protocol major versions differ.\n");
        logit("Protocol major versions differ for %s: %.200s vs. %.200s", peer, server_version_string,
              client_version_string);
        cleanup_exit(255);
    }
}

}  // namespace velk
