// X11 and agent forwarding: the daemon's X11 display listeners, the
// client's cookie spoofing and connections to the local display, the opens
// of protocol 1, the agent forwarding request, and the client's terminal
// window changes.
#include "protocol/channels.h"

#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/channels_internal.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "support/bsd_string.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/random.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Display n listens on TCP port 6000 + n, so display 10 is port 6010.
constexpr int X11_PORT_BASE = 6000;
// Display numbers stay below this, which makes 6999 the highest port tried.
constexpr unsigned int X11_MAX_DISPLAYS = 1000;
constexpr int X11_MAX_SOCKS = 10;

// ---- The client's X11 cookies ----
char* x11_saved_display = nullptr;
// Set by the first forwarding request and kept from then on. While it is null, x11_check_cookie
// refuses every complete setup packet.
char* x11_saved_proto = nullptr;
// The real cookie, which goes only to the local display. The server is given the fake one of the
// same length instead.
unsigned char* x11_saved_data = nullptr;
uint32_t x11_saved_data_len = 0;
unsigned char* x11_fake_data = nullptr;
uint32_t x11_fake_data_len = 0;

}  // namespace

// Finds the first display number, from the offset up, whose port can be bound on each usable
// address, then makes one listener channel per socket. On success the caller receives the number
// and a heap array of channel ids ending in -1; on failure neither output is written.
int x11_create_display_inet(int x11_display_offset, int x11_use_localhost, int single_connection,
                            unsigned int* display_numberp, int** chanids) {
    if (chanids == nullptr) return -1;
    int socks[X11_MAX_SOCKS];
    int num_socks = 0;
    unsigned int display_number;
    for (display_number = static_cast<unsigned int>(x11_display_offset); display_number < X11_MAX_DISPLAYS;
         display_number++) {
        int port = X11_PORT_BASE + static_cast<int>(display_number);
        struct addrinfo* aitop = nullptr;
        // With no host name, getaddrinfo yields the loopback addresses, or the wildcard addresses
        // when AI_PASSIVE is given.
        int gaierr = channel_getaddrinfo(nullptr, port, x11_use_localhost ? 0 : AI_PASSIVE, &aitop);
        if (gaierr != 0) {
            error("getaddrinfo: %.100s", velk_gai_strerror(gaierr));
            return -1;
        }
        for (struct addrinfo* ai = aitop; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
            int sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
            if (sock < 0) {
                // A family the kernel lacks, such as IPv6 on an IPv4-only host, is skipped; other
                // errors end the whole search.
                if (errno != EINVAL && errno != EAFNOSUPPORT && errno != EPFNOSUPPORT) {
                    error("socket: %.100s", strerror(errno));
                    for (int n = 0; n < num_socks; n++) close(socks[n]);
                    freeaddrinfo(aitop);
                    return -1;
                }
                debug("x11_create_display_inet: Socket family %d not supported", ai->ai_family);
                continue;
            }
            // Without this an IPv6 wildcard socket may also claim the IPv4 port, and binding the
            // IPv4 address of the same display would then fail.
            if (ai->ai_family == AF_INET6) sock_set_v6only(sock);
            if (x11_use_localhost) channel_reuse_addr(sock);
            if (bind(sock, ai->ai_addr, ai->ai_addrlen) < 0) {
                // This display is taken on one of its addresses: give up
                // all of them and try the next number.
                debug2("bind port %d: %.100s", port, strerror(errno));
                close(sock);
                for (int n = 0; n < num_socks; n++) close(socks[n]);
                // Zero sends the outer loop on to the next number. If 6010 binds on IPv4 but not
                // on IPv6, the IPv4 socket is closed and 6011 is tried on both.
                num_socks = 0;
                break;
            }
            socks[num_socks++] = sock;
            if (num_socks == X11_MAX_SOCKS) break;
        }
        freeaddrinfo(aitop);
        if (num_socks > 0) break;
    }
    // Success breaks out earlier, so this limit is reached only when no number worked or the
    // offset was out of range. A negative offset turns into a huge unsigned number and ends here
    // too.
    if (display_number >= X11_MAX_DISPLAYS) {
        error("Failed to allocate internet-domain X11 display socket.");
        return -1;
    }
    // All sockets listen before any channel exists, so a failure has only descriptors to close.
    for (int n = 0; n < num_socks; n++) {
        if (listen(socks[n], LISTEN_BACKLOG) < 0) {
            error("listen: %.100s", strerror(errno));
            for (int m = 0; m < num_socks; m++) close(socks[m]);
            return -1;
        }
    }
    // One extra slot holds the -1 that ends the list.
    auto* sc = static_cast<int*>(xcalloc(static_cast<size_t>(num_socks) + 1, sizeof(int)));
    for (int n = 0; n < num_socks; n++) {
        ChannelRecord* nc =
            channel_new("x11 listener", VELK_CHANNEL_X11_LISTENER, socks[n], socks[n], -1,
                        CHAN_X11_WINDOW_DEFAULT, CHAN_X11_PACKET_DEFAULT, 0, "X11 inet listener", 1);
        nc->single_connection = single_connection;
        sc[n] = nc->self;
    }
    sc[num_socks] = -1;
    *chanids = sc;
    *display_numberp = display_number;
    return 0;
}

// Checks the first packet of an X11 client and swaps the fake cookie for the real one inside the
// buffer. Returns 0 while the packet is incomplete, -1 to refuse it and 1 after the swap. It
// consumes nothing, so it can be called again as data arrives.
int x11_check_cookie(ByteBuffer* b) {
    unsigned char* ucp = static_cast<unsigned char*>(buffer_ptr(b));
    if (buffer_len(b) < 12) return 0;
    uint32_t proto_len;
    uint32_t data_len;
    // The client picks the byte order for the whole connection: 'B' for big-endian, 'l' for
    // little-endian. Both length fields must be read in that order.
    if (ucp[0] == 0x42) {  // most significant byte first
        proto_len = 256 * ucp[6] + ucp[7];
        data_len = 256 * ucp[8] + ucp[9];
    } else if (ucp[0] == 0x6c) {  // least significant byte first
        proto_len = ucp[6] + 256 * ucp[7];
        data_len = ucp[8] + 256 * ucp[9];
    } else {
        debug2("Initial X11 packet contains bad byte order byte: 0x%x", ucp[0]);
        return -1;
    }
    // X11 pads both strings to a multiple of 4. The 18 characters of MIT-MAGIC-COOKIE-1 take 20
    // bytes, and with a 16-byte cookie the packet is 12 + 20 + 16 = 48 bytes. Each length fits in
    // 16 bits, so the sum cannot overflow.
    uint32_t proto_padded = (proto_len + 3) & ~3U;
    uint32_t data_padded = (data_len + 3) & ~3U;
    if (buffer_len(b) < 12 + proto_padded + data_padded) return 0;
    // Only a client that asked for forwarding has cookies to check against.
    if (x11_saved_proto == nullptr || x11_fake_data == nullptr) {
        debug2("X11 connection uses different authentication protocol.");
        return -1;
    }
    // The name in the packet has no NUL, so the lengths must agree before the bytes are compared.
    if (proto_len != strlen(x11_saved_proto) || memcmp(ucp + 12, x11_saved_proto, proto_len) != 0) {
        debug2("X11 connection uses different authentication protocol.");
        return -1;
    }
    unsigned char* data = ucp + 12 + proto_padded;
    // The length test comes first so the comparison stays within the packet. Its time does not
    // depend on where the bytes differ, so it does not reveal how much of a guess was right.
    if (data_len != x11_fake_data_len || timingsafe_bcmp(data, x11_fake_data, x11_fake_data_len) != 0) {
        debug2("X11 auth data does not match fake data.");
        return -1;
    }
    // The real cookie is written over the fake one without resizing the packet, so both must have
    // the same length.
    if (x11_fake_data_len != x11_saved_data_len) {
        error("X11 fake_data_len %d != saved_data_len %d", x11_fake_data_len, x11_saved_data_len);
        return -1;
    }
    memcpy(data, x11_saved_data, x11_saved_data_len);
    return 1;
}

// Asks the server for X11 forwarding with a random cookie in place of the real one, given in data
// as hex. The first call fixes the display and both cookies; later calls for the same display send
// the same fake cookie again and do not decode their own data.
void x11_request_forwarding_with_spoofing(int client_session_id, const char* disp, const char* proto,
                                          const char* data, int want_reply) {
    // Two hex digits make one byte: "a1b2c3d4" gives 4. A last odd digit is dropped.
    auto data_len = static_cast<uint32_t>(strlen(data) / 2);
    if (x11_saved_display == nullptr) {
        x11_saved_display = xstrdup(disp);
    } else if (strcmp(disp, x11_saved_display) != 0) {
        // There is room for one saved display, so a request for another is dropped and nothing is
        // sent.
        error("x11_request_forwarding_with_spoofing: different $DISPLAY already forwarded");
        return;
    }
    int screen_number = 0;
    // The dot is sought after the colon so that dots in the host name do not count:
    // "host.example:10.2" gives screen 2. With no dot, or a number outside 0 to 400, the screen is
    // 0.
    const char* cp = strchr(disp, ':');
    if (cp != nullptr) cp = strchr(cp, '.');
    if (cp != nullptr) screen_number = static_cast<int>(strtonum(cp + 1, 0, 400, nullptr));

    if (x11_saved_proto == nullptr) {
        x11_saved_proto = xstrdup(proto);
        // An empty cookie still gets one byte, so x11_fake_data is not null, which
        // x11_check_cookie takes as the sign that forwarding was requested.
        size_t alloc_len = data_len > 0 ? data_len : 1;
        x11_saved_data = static_cast<unsigned char*>(xmalloc(alloc_len));
        x11_fake_data = static_cast<unsigned char*>(xmalloc(alloc_len));
        uint32_t rnd = 0;
        for (uint32_t i = 0; i < data_len; i++) {
            unsigned int value;
            if (sscanf(data + 2 * i, "%2x", &value) != 1)
                fatal("x11_request_forwarding: bad authentication data: %.100s", data);
            // One 32-bit random number serves four cookie bytes, lowest byte first, and a new one
            // is drawn at bytes 0, 4, 8 and so on.
            if (i % 4 == 0) rnd = arc4random();
            x11_saved_data[i] = static_cast<unsigned char>(value);
            x11_fake_data[i] = static_cast<unsigned char>(rnd & 0xff);
            rnd >>= 8;
        }
        x11_saved_data_len = data_len;
        x11_fake_data_len = data_len;
    }
    char* new_data = tohex(x11_fake_data, x11_fake_data_len);

    // Protocol 2 ties the request to a session channel and adds the single connection byte;
    // protocol 1 has a message of its own for it. The fields after that are shared.
    if (compat20) {
        channel_request_start(client_session_id, "x11-req", want_reply);
        packet_put_char(0);  // single connection
    } else {
        packet_start(SSH_CMSG_X11_REQUEST_FORWARDING);
    }
    packet_put_cstring(proto);                             // authentication protocol
    packet_put_cstring(new_data);                          // authentication cookie
    packet_put_int(static_cast<uint32_t>(screen_number));  // screen number
    packet_send();
    packet_write_wait();
    xfree(new_data);
}

// Returns a connected descriptor that the caller must close, or -1 after logging the reason.
int x11_connect_unix_path(const char* path) {
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        error("socket: %.100s", strerror(errno));
        return -1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // A cut path would name another socket.
    if (strlen(path) >= sizeof(addr.sun_path)) {
        close(sock);
        error("connect %.100s: path too long", path);
        return -1;
    }
    // The NUL is not copied. The memset above supplies it, and the length check leaves at least
    // one byte for it.
    memcpy(addr.sun_path, path, strlen(path));
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) return sock;
    // close may change errno, so the reason for the failed connect is saved first.
    int saved_errno = errno;
    close(sock);
    error("connect %.100s: %.100s", path, strerror(saved_errno));
    return -1;
}

int x11_connect_unix_display(unsigned int dnr) {
    char buf[1024];
    snprintf(buf, sizeof(buf), "/tmp/.X11-unix/X%u", dnr);
    return x11_connect_unix_path(buf);
}

// Connects to the display named by DISPLAY: ":0" and "unix:0" go to a local Unix socket, while
// "host:10" goes to TCP port 6010 on that host. The caller owns the returned descriptor; -1 means
// failure.
int x11_connect_display() {
    const char* display = getenv("DISPLAY");
    if (display == nullptr) {
        error("DISPLAY not set.");
        return -1;
    }
    unsigned int display_number;
    if (strncmp(display, "unix:", 5) == 0 || display[0] == ':') {
        // The number ends at the first non-digit, so ":0.1" gives display 0 and the screen is
        // ignored. The test above ensures there is a colon to find.
        if (sscanf(strrchr(display, ':') + 1, "%u", &display_number) != 1) {
            error("Could not parse display number from DISPLAY: %.100s", display);
            return -1;
        }
        return x11_connect_unix_display(display_number);
    }
    char buf[1024];
    // The host is cut off by writing a NUL over the colon, which must not be done to the
    // environment's own string.
    snprintf(buf, sizeof(buf), "%s", display);
    char* cp = strchr(buf, ':');
    if (cp == nullptr) {
        error("Could not find ':' in DISPLAY: %.100s", display);
        return -1;
    }
    *cp = '\0';
    if (sscanf(cp + 1, "%u", &display_number) != 1) {
        error("Could not parse display number from DISPLAY: %.100s", display);
        return -1;
    }
    unsigned int port = X11_PORT_BASE + display_number;
    struct addrinfo* aitop = nullptr;
    int gaierr = channel_getaddrinfo(buf, port, 0, &aitop);
    if (gaierr != 0) {
        error("%.100s: unknown host. (%s)", buf, velk_gai_strerror(gaierr));
        return -1;
    }
    int sock = -1;
    int last_errno = 0;
    // Addresses are tried in order until one connects. Each failure leaves sock at -1, so the
    // check after the loop sees a descriptor only on success.
    for (struct addrinfo* ai = aitop; ai != nullptr; ai = ai->ai_next) {
        sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (sock < 0) {
            last_errno = errno;
            debug2("socket: %.100s", strerror(errno));
            continue;
        }
        if (connect(sock, ai->ai_addr, ai->ai_addrlen) < 0) {
            last_errno = errno;
            debug2("connect %.100s port %u: %.100s", buf, port, strerror(errno));
            close(sock);
            sock = -1;
            continue;
        }
        break;
    }
    freeaddrinfo(aitop);
    if (sock < 0) {
        error("connect %.100s port %u: %.100s", buf, port, strerror(last_errno));
        return -1;
    }
    // X11 sends many small messages, which TCP would otherwise hold back to merge.
    set_nodelay(sock);
    return sock;
}

// Answers a protocol 1 open from the server by connecting to the local display. The server gets a
// confirmation or a failure in either case, addressed by its own channel number.
void x11_input_open(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    debug("Received X11 open request.");
    uint32_t remote_id = packet_get_int();  // remote channel
    char* remote_host = channel_open_originator();
    packet_check_eom();

    ChannelRecord* c = nullptr;
    int sock = x11_connect_display();
    if (sock != -1) {
        // Protocol 1 has no channel windows, hence the zero window and packet sizes.
        c = channel_new("connected x11 socket", VELK_CHANNEL_X11_OPEN, sock, sock, -1, 0, 0, 0, remote_host,
                        1);
        c->remote_id = static_cast<int>(remote_id);
        c->force_drain = 1;
    }
    xfree(remote_host);
    if (c == nullptr) {
        packet_start(SSH_MSG_CHANNEL_OPEN_FAILURE);
        packet_put_int(remote_id);  // remote channel
    } else {
        packet_start(SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
        packet_put_int(remote_id);                       // remote channel
        packet_put_int(static_cast<uint32_t>(c->self));  // local channel
    }
    packet_send();
}

// Refuses an open for a forwarding this client does not accept. The type selects only the warning;
// the failure reply is the same for each.
void deny_input_open(int type, uint32_t seq, void* ctxt) {
    (void)seq;
    (void)ctxt;
    uint32_t rchan = packet_get_int();  // remote channel
    switch (type) {
        case SSH_SMSG_AGENT_OPEN:
            error("Warning: velk server tried agent forwarding.");
            break;
        case SSH_SMSG_X11_OPEN:
            error("Warning: velk server tried X11 forwarding.");
            break;
        default:
            error("deny_input_open: type %d", type);
            break;
    }
    error("Warning: this is probably a break-in attempt by a malicious server.");
    packet_start(SSH_MSG_CHANNEL_OPEN_FAILURE);
    packet_put_int(rchan);  // remote channel
    packet_send();
}

// Sends the protocol 1 request for agent forwarding. The server's answer is not read here.
void auth_request_forwarding() {
    packet_start(SSH_CMSG_AGENT_REQUEST_FORWARDING);
    packet_send();
    packet_write_wait();
}

// Reports the current terminal size on every open channel tied to the client's terminal. No reply
// is requested, so there is none to wait for.
void channel_send_window_changes() {
    for (uint32_t i = 0; i < channels_alloc; i++) {
        ChannelRecord* c = channels[i];
        if (c == nullptr || !c->client_tty || c->type != VELK_CHANNEL_OPEN) continue;
        struct winsize ws;
        // This fails when the descriptor is not a terminal, and the channel is then skipped.
        if (ioctl(c->rfd, TIOCGWINSZ, &ws) < 0) continue;
        channel_request_start(static_cast<int>(i), "window-change", 0);
        // The protocol wants columns before rows, while struct winsize lists rows first.
        packet_put_int(ws.ws_col);     // terminal width, columns
        packet_put_int(ws.ws_row);     // terminal height, rows
        packet_put_int(ws.ws_xpixel);  // terminal width, pixels
        packet_put_int(ws.ws_ypixel);  // terminal height, pixels
        packet_send();
    }
}

}  // namespace velk
