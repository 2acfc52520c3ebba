// Dynamic forwarding: the SOCKS 4, 4A and 5 requests a dynamic channel's
// client sends, decoded into the target of an ordinary forward.
#include "protocol/channels.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "protocol/channels_internal.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr uint8_t SOCKS5_NOAUTH = 0x00;

}  // namespace

// Returns 0 to wait for more input, -1 to refuse the client and 1 once path and host_port hold the
// target. Until the whole request is buffered it only peeks at the input, so after a 0 the next
// call starts again from the first byte.
int dynamic_decode_socks4(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)readset;
    (void)writeset;
    constexpr uint32_t header_len = 8;
    debug2("channel %d: decode socks4", c->self);
    uint32_t have = buffer_len(&c->input);
    if (have < header_len) return 0;
    const auto* p = static_cast<const unsigned char*>(buffer_ptr(&c->input));

    // SOCKS 4A announces a host name by the address 0.0.0.x, x not 0.
    int need = 1;
    if (p[4] == 0 && p[5] == 0 && p[6] == 0 && p[7] != 0) {
        debug2("channel %d: socks4a request", c->self);
        need = 2;
    }
    // The request ends at the user's NUL, or for 4A at the host's NUL after it. With user "joe"
    // and host "a.example", found becomes 1 at byte 11 and 2 at byte 21, so 22 bytes are needed.
    int found = 0;
    for (uint32_t i = header_len; i < have; i++) {
        if (p[i] == '\0') {
            found++;
            if (found == need) break;
        }
        // Bounds a request whose NUL does not come. The index includes the 8 header bytes, and
        // user and host share the limit.
        if (i > static_cast<uint32_t>(FORWARD_HOST_MAX)) {
            debug("channel %d: decode socks4: too long", c->self);
            return -1;
        }
    }
    if (found < need) return 0;

    unsigned char header[header_len];
    buffer_get(&c->input, header, header_len);
    uint8_t command = header[1];               // command
    uint16_t dest_port = get_u16(header + 2);  // destination port
    struct in_addr dest_addr;                  // destination address
    memcpy(&dest_addr, header + 4, sizeof(dest_addr));

    // This strlen and the one for the host stop inside the buffer because the scan above counted a
    // NUL for each.
    const char* user = static_cast<const char*>(buffer_ptr(&c->input));
    uint32_t len = static_cast<uint32_t>(strlen(user));
    debug2("channel %d: decode socks4: user %s/%d", c->self, user, len);
    buffer_consume(&c->input, len + 1);

    // The channel owns path. Clearing it after the free keeps a later -1 return from leaving a
    // pointer to freed memory.
    if (c->path != nullptr) xfree(c->path);
    c->path = nullptr;
    if (need == 1) {
        char ntop[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &dest_addr, ntop, sizeof(ntop));
        c->path = xstrdup(ntop);
    } else {
        const char* host = static_cast<const char*>(buffer_ptr(&c->input));
        len = static_cast<uint32_t>(strlen(host));
        debug2("channel %d: decode socks4a: host %s/%d", c->self, host, len);
        if (len > static_cast<uint32_t>(FORWARD_HOST_MAX)) {
            error("channel %d: hostname \"%.100s\" too long", c->self, host);
            return -1;
        }
        c->path = xstrdup(host);
        buffer_consume(&c->input, len + 1);
    }
    c->host_port = dest_port;
    debug2("channel %d: dynamic request: socks4 host %s port %u command %u", c->self, c->path, dest_port,
           command);
    // Command 1 is CONNECT. The test comes after path is set so that the debug line above can show
    // a refused target too.
    if (command != 1) {
        debug("channel %d: cannot handle: %s cn %d", c->self, need == 1 ? "SOCKS4" : "SOCKS4A", command);
        return -1;
    }
    // Version 0, granted, port and address zero.
    const unsigned char reply[header_len] = {0, 90, 0, 0, 0, 0, 0, 0};
    // The grant is queued as soon as the request is decoded; nothing here waits for the target
    // connection.
    buffer_append(&c->output, reply, sizeof(reply));
    return 1;
}

// Gives the same results as dynamic_decode_socks4 but needs at least two calls: one answers the
// method offer and sets a flag on the channel, a later one decodes the request.
int dynamic_decode_socks5(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)readset;
    constexpr uint8_t atyp_ipv4 = 1;
    constexpr uint8_t atyp_domain = 3;
    constexpr uint8_t atyp_ipv6 = 4;
    debug2("channel %d: decode socks5", c->self);
    const auto* p = static_cast<const unsigned char*>(buffer_ptr(&c->input));
    if (p[0] != 0x05) return -1;
    uint32_t have = buffer_len(&c->input);

    if (!(c->flags & CHANNEL_FLAG_SOCKS5_AUTH_DONE)) {
        if (have < 2) return 0;
        uint32_t nmethods = p[1];
        // The offer is version, count, then one byte per method. For 05 02 00 02 the count is 2,
        // so 4 bytes are needed and the match is at index 2.
        if (have < nmethods + 2) return 0;
        bool found = false;
        for (uint32_t i = 2; i < nmethods + 2; i++) {
            if (p[i] == SOCKS5_NOAUTH) {
                found = true;
                break;
            }
        }
        if (!found) {
            debug("channel %d: method VELK_SOCKS5_NOAUTH not found", c->self);
            return -1;
        }
        buffer_consume(&c->input, nmethods + 2);
        buffer_put_char(&c->output, 0x05);           // version
        buffer_put_char(&c->output, SOCKS5_NOAUTH);  // method
        // The 0 returned below means more input is awaited, yet the client normally holds its
        // request until it sees this reply, so the socket is marked for writing as well.
        fdset_set(c->sock, writeset);
        c->flags |= CHANNEL_FLAG_SOCKS5_AUTH_DONE;
        debug2("channel %d: socks5 auth done", c->self);
        return 0;  // the request follows
    }

    debug2("channel %d: socks5 post auth", c->self);
    // The fifth byte is the length of a domain name, and the switch below reads it.
    if (have < 5) return 0;
    uint8_t version = p[0];
    uint8_t command = p[1];
    uint8_t reserved = p[2];
    uint8_t atyp = p[3];
    if (version != 0x05 || command != 1 || reserved != 0) {
        debug2("channel %d: only socks5 connect supported", c->self);
        return -1;
    }
    uint32_t addrlen;
    int af;
    switch (atyp) {
        case atyp_ipv4:
            addrlen = 4;
            af = AF_INET;
            break;
        case atyp_domain:
            addrlen = p[4];
            af = -1;
            break;
        case atyp_ipv6:
            addrlen = 16;
            af = AF_INET6;
            break;
        default:
            debug2("channel %d: bad socks5 atyp %d", c->self, atyp);
            return -1;
    }
    // Four fixed bytes, the address and the port, plus a length byte for a name: 10 bytes for
    // IPv4, 22 for IPv6 and 18 for "example.org".
    uint32_t need = 4 + addrlen + 2;
    if (atyp == atyp_domain) need++;
    if (have < need) return 0;

    buffer_consume(&c->input, 4);
    if (atyp == atyp_domain) buffer_consume(&c->input, 1);
    // A name's length comes from one byte, so 255 characters and the added NUL just fit.
    char dest_addr[256];
    buffer_get(&c->input, dest_addr, addrlen);  // address
    dest_addr[addrlen] = '\0';
    unsigned char portbytes[2];
    buffer_get(&c->input, portbytes, 2);  // port
    uint16_t dest_port = get_u16(portbytes);

    if (c->path != nullptr) xfree(c->path);
    c->path = nullptr;
    if (atyp == atyp_domain) {
        if (strlen(dest_addr) > static_cast<size_t>(FORWARD_HOST_MAX)) {
            error("channel %d: dynamic request: socks5 hostname \"%.100s\" too long", c->self, dest_addr);
            return -1;
        }
        c->path = xstrdup(dest_addr);
    } else {
        char ntop[INET6_ADDRSTRLEN];
        // Only the two address types get here, so af is never the -1 set for names.
        if (inet_ntop(af, dest_addr, ntop, sizeof(ntop)) == nullptr) return -1;
        c->path = xstrdup(ntop);
    }
    c->host_port = dest_port;
    debug2("channel %d: dynamic request: socks5 host %s port %u command %u", c->self, c->path, dest_port,
           command);
    // Succeeded, bound to IPv4 0.0.0.0 port 0.
    const unsigned char reply[10] = {0x05, 0x00, 0x00, atyp_ipv4, 0, 0, 0, 0, 0, 0};
    buffer_append(&c->output, reply, sizeof(reply));
    return 1;
}

}  // namespace velk
