#include "protocol/channels.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "protocol/ssh2.h"
#include "support/bsd_string.h"
#include "support/bufaux.h"
#include "support/canohost.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/random.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Protocol-1 peer flag: the peer sends and expects the originator in opens.
constexpr uint32_t PROTOFLAG_HOST_IN_FWD_OPEN = 2;
// Protocol 1.3 gives the numbers of INPUT_EOF and OUTPUT_CLOSE these meanings.
constexpr uint8_t MSG13_CHANNEL_CLOSE = 24;
constexpr uint8_t MSG13_CHANNEL_CLOSE_CONFIRMATION = 25;
// Extended-data type code of standard error.
constexpr uint32_t SSH2_EXTENDED_DATA_STDERR = 1;

constexpr uint32_t CHANNEL_TABLE_STEP = 10;
constexpr uint32_t CHANNEL_TABLE_LIMIT = 10000;
constexpr int LISTEN_BACKLOG = 128;
constexpr int FORWARD_HOST_MAX = 1024;
constexpr int X11_PORT_BASE = 6000;
constexpr unsigned int X11_MAX_DISPLAYS = 1000;
constexpr int X11_MAX_SOCKS = 10;
constexpr uint8_t SOCKS5_NOAUTH = 0x00;

// ---- The channel table ----
ChannelRecord** channels = nullptr;
uint32_t channels_alloc = 0;
int channel_max_fd = 0;

// ---- Handler tables, filled once per process ----
ChannelHandler channel_pre[VELK_CHANNEL_MAX_TYPE];
ChannelHandler channel_post[VELK_CHANNEL_MAX_TYPE];
bool did_init = false;

// ---- Permission lists ----
// User level; entries are emptied, never removed, so indexes stay valid.
PermittedOpen* permitted_opens = nullptr;
int num_permitted_opens = 0;
int all_opens_permitted = 0;
// Administrator level; an empty list means the administrator allows every target.
PermittedOpen* permitted_adm_opens = nullptr;
int num_adm_permitted_opens = 0;

// Address family of every listener and connect made here.
int IPv4or6 = AF_UNSPEC;

// ---- The client's X11 cookies ----
char* x11_saved_display = nullptr;
char* x11_saved_proto = nullptr;
unsigned char* x11_saved_data = nullptr;
uint32_t x11_saved_data_len = 0;
unsigned char* x11_fake_data = nullptr;
uint32_t x11_fake_data_len = 0;

// ---- File status flags of standard-input forward descriptors ----
// The descriptors usually share their open file description with the
// user's terminal, so O_NONBLOCK set here would outlive the process.
struct SavedFdFlags {
    int self;  // owning channel
    int fd;
    int flags;  // as found before the channel layer changed them
};
std::vector<SavedFdFlags> saved_fd_flags;

// ---- The sets a pre-select walk is filling, while it runs ----
// A descriptor closed during the walk leaves them: a cleanup callback may
// close a side of a channel whose handler has run already (a multiplexing
// control connection ending its session), and select would fail on it.
FdWord* walk_readset = nullptr;
FdWord* walk_writeset = nullptr;
int walk_maxfd = -1;

const char* nonnull(const char* s) {
    return s != nullptr ? s : "(null)";
}

bool channel_type_is_valid(int type) {
    return type >= VELK_CHANNEL_X11_LISTENER && type < VELK_CHANNEL_MAX_TYPE;
}

void channel_find_maxfd() {
    int max = 0;
    for (uint32_t i = 0; i < channels_alloc; i++) {
        const ChannelRecord* c = channels[i];
        if (c == nullptr) continue;
        max = std::max({max, c->rfd, c->wfd, c->efd});
    }
    channel_max_fd = max;
}

void clear_permitted_entry(PermittedOpen* entry) {
    if (entry->host_to_connect != nullptr) xfree(entry->host_to_connect);
    if (entry->listen_host != nullptr) xfree(entry->listen_host);
    entry->host_to_connect = nullptr;
    entry->listen_host = nullptr;
    entry->port_to_connect = 0;
    entry->listen_port = 0;
}

void clear_list(PermittedOpen** list, int* count) {
    for (int i = 0; i < *count; i++) clear_permitted_entry(&(*list)[i]);
    if (*count > 0) xfree(*list);
    *list = nullptr;
    *count = 0;
}

PermittedOpen* append_permitted(PermittedOpen** list, int* count, const char* host, int port) {
    *list =
        static_cast<PermittedOpen*>(xrealloc(*list, static_cast<size_t>(*count) + 1, sizeof(PermittedOpen)));
    PermittedOpen* entry = &(*list)[(*count)++];
    entry->host_to_connect = xstrdup(host);
    entry->port_to_connect = static_cast<uint16_t>(port);
    entry->listen_port = 0;
    entry->listen_host = nullptr;
    return entry;
}

bool port_match(uint16_t allowedport, uint16_t requestedport) {
    return allowedport == 0 || allowedport == requestedport;
}

// Restores the recorded flags of fd before the channel layer closes it. A
// sibling descriptor of the same channel that stays open may share the open
// file description: it is made non-blocking again, so a running forward
// never turns blocking.
void restore_saved_flags(int fd) {
    for (size_t i = 0; i < saved_fd_flags.size(); i++) {
        if (saved_fd_flags[i].fd != fd) continue;
        SavedFdFlags entry = saved_fd_flags[i];
        saved_fd_flags.erase(saved_fd_flags.begin() + static_cast<long>(i));
        if (fcntl(fd, F_SETFL, entry.flags) == -1) debug("fcntl(%d, F_SETFL): %s", fd, strerror(errno));
        for (const SavedFdFlags& other : saved_fd_flags)
            if (other.self == entry.self && other.fd != fd) set_nonblock(other.fd);
        return;
    }
}

void forget_saved_flags(int fd) {
    std::erase_if(saved_fd_flags, [fd](const SavedFdFlags& e) { return e.fd == fd; });
}

void record_saved_flags(ChannelRecord* c, int fd) {
    if (fd == -1) return;
    for (const SavedFdFlags& e : saved_fd_flags)
        if (e.fd == fd) return;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) {
        error("fcntl(%d, F_GETFL, 0): %s", fd, strerror(errno));
        return;
    }
    saved_fd_flags.push_back({c->self, fd, flags});
}

// Closes a channel's socket and the descriptor fields that name the same
// descriptor, so none of them is closed again later under a reused number.
void close_sock_fds(ChannelRecord* c) {
    int fd = c->sock;
    if (fd == -1) return;
    if (c->rfd == fd) c->rfd = -1;
    if (c->wfd == fd) c->wfd = -1;
    if (c->efd == fd) c->efd = -1;
    channel_close_fd(&c->sock);
}

void channel_close_fds(ChannelRecord* c) {
    close_sock_fds(c);
    if (c->wfd == c->rfd) c->wfd = -1;
    if (c->efd == c->rfd || c->efd == c->wfd) c->efd = -1;
    channel_close_fd(&c->rfd);
    channel_close_fd(&c->wfd);
    channel_close_fd(&c->efd);
}

bool channel_is_public(const ChannelRecord* c) {
    switch (c->type) {
        case VELK_CHANNEL_X11_OPEN:
        case VELK_CHANNEL_LARVAL:
        case VELK_CHANNEL_CONNECTING:
        case VELK_CHANNEL_DYNAMIC:
        case VELK_CHANNEL_OPENING:
        case VELK_CHANNEL_OPEN:
        case VELK_CHANNEL_INPUT_DRAINING:
        case VELK_CHANNEL_OUTPUT_DRAINING:
            return true;
        default:
            return false;
    }
}

// Public channels and the protocol-1.3 channels waiting for a close confirmation.
ChannelRecord* channel_lookup_or_closed(int id) {
    if (id < 0 || static_cast<uint32_t>(id) >= channels_alloc) return nullptr;
    ChannelRecord* c = channels[id];
    if (c == nullptr) return nullptr;
    if (channel_is_public(c) || c->type == VELK_CHANNEL_CLOSED) return c;
    return nullptr;
}

void send_channel_message(uint8_t type, const ChannelRecord* c) {
    packet_start(type);
    packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
    packet_send();
}

}  // namespace

// ======================================================================
// Table and records
// ======================================================================

ChannelRecord* channel_new(const char* ctype, int type, int rfd, int wfd, int efd, uint32_t window,
                           uint32_t maxpack, int extusage, const char* remote_name, int nonblock) {
    if (channels_alloc == 0) {
        channels_alloc = CHANNEL_TABLE_STEP;
        channels = static_cast<ChannelRecord**>(xcalloc(channels_alloc, sizeof(ChannelRecord*)));
    }
    uint32_t found = channels_alloc;
    for (uint32_t i = 0; i < channels_alloc; i++) {
        if (channels[i] == nullptr) {
            found = i;
            break;
        }
    }
    if (found == channels_alloc) {
        if (channels_alloc > CHANNEL_TABLE_LIMIT)
            fatal("channel_new: internal error: channels_alloc %d too big.", channels_alloc);
        channels = static_cast<ChannelRecord**>(
            xrealloc(channels, channels_alloc + CHANNEL_TABLE_STEP, sizeof(ChannelRecord*)));
        for (uint32_t i = channels_alloc; i < channels_alloc + CHANNEL_TABLE_STEP; i++) channels[i] = nullptr;
        channels_alloc += CHANNEL_TABLE_STEP;
        debug2("channel: expanding %d", channels_alloc);
    }
    auto* c = static_cast<ChannelRecord*>(xcalloc(1, sizeof(ChannelRecord)));
    channels[found] = c;
    buffer_init(&c->input);
    buffer_init(&c->output);
    buffer_init(&c->extended);
    c->type = type;
    c->self = static_cast<int>(found);
    c->remote_id = -1;
    c->istate = CHAN_INPUT_OPEN;
    c->ostate = CHAN_OUTPUT_OPEN;
    c->rfd = c->wfd = c->efd = c->sock = -1;
    c->ctl_fd = -1;
    c->delayed = 1;
    c->remote_name = remote_name != nullptr ? xstrdup(remote_name) : nullptr;
    c->local_window = window;
    c->local_window_max = window;
    c->local_maxpacket = maxpack;
    c->ctype = ctype;
    channel_attach_fds(c, rfd, wfd, efd, extusage, nonblock, 0);
    debug("channel %d: new [%s]", c->self, nonnull(remote_name));
    return c;
}

ChannelRecord* channel_by_id(int id) {
    if (id < 0 || static_cast<uint32_t>(id) >= channels_alloc) {
        logit("channel_by_id: %d: bad id", id);
        return nullptr;
    }
    ChannelRecord* c = channels[id];
    if (c == nullptr) {
        logit("channel_by_id: %d: bad id: channel free", id);
        return nullptr;
    }
    return c;
}

ChannelRecord* channel_lookup(int id) {
    ChannelRecord* c = channel_by_id(id);
    if (c == nullptr) return nullptr;
    if (channel_is_public(c)) return c;
    logit("Non-public channel %d, type %d.", id, c->type);
    return nullptr;
}

void channel_attach_fds(ChannelRecord* c, int rfd, int wfd, int efd, int extusage, int nonblock, int is_tty) {
    channel_max_fd = std::max({channel_max_fd, rfd, wfd, efd});
    if (rfd != -1) fcntl(rfd, F_SETFD, FD_CLOEXEC);
    if (wfd != -1 && wfd != rfd) fcntl(wfd, F_SETFD, FD_CLOEXEC);
    if (efd != -1 && efd != rfd && efd != wfd) fcntl(efd, F_SETFD, FD_CLOEXEC);
    c->rfd = rfd;
    c->wfd = wfd;
    c->sock = (rfd == wfd) ? rfd : -1;
    c->efd = efd;
    c->extended_usage = extusage;
    c->isatty = is_tty;
    if (is_tty) debug2("channel %d: rfd %d isatty", c->self, c->rfd);
    if (nonblock) {
        if (rfd != -1) set_nonblock(rfd);
        if (wfd != -1) set_nonblock(wfd);
        if (efd != -1) set_nonblock(efd);
    }
}

void channel_set_fds(int id, int rfd, int wfd, int efd, int extusage, int nonblock, int is_tty,
                     uint32_t window_max) {
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr || c->type != VELK_CHANNEL_LARVAL)
        fatal("channel_activate for non-larval channel %d.", id);
    channel_attach_fds(c, rfd, wfd, efd, extusage, nonblock, is_tty);
    c->type = VELK_CHANNEL_OPEN;
    c->local_window = c->local_window_max = window_max;
    packet_start(SSH2_MSG_CHANNEL_WINDOW_ADJUST);
    packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
    packet_put_int(c->local_window);                      // bytes to add
    packet_send();
}

int channel_close_fd(int* fdp) {
    int fd = *fdp;
    if (fd == -1) return 0;
    restore_saved_flags(fd);
    int ret = close(fd);
    *fdp = -1;
    if (walk_readset != nullptr && fd <= walk_maxfd) {
        fdset_clr(fd, walk_readset);
        fdset_clr(fd, walk_writeset);
    }
    if (fd == channel_max_fd) channel_find_maxfd();
    return ret;
}

void channel_free(ChannelRecord* c) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < channels_alloc; i++)
        if (channels[i] != nullptr) n++;
    debug("channel %d: free: %s, nchannels %u", c->self, c->remote_name != nullptr ? c->remote_name : "???",
          n);

    char* s = channel_open_message();
    debug3("channel %d: status: %s", c->self, s);
    xfree(s);

    if (c->sock != -1) shutdown(c->sock, SHUT_RDWR);
    channel_close_fds(c);
    // A channel freed while it still connects would leak its address list.
    connect_context_free(&c->connect_ctx);
    std::erase_if(saved_fd_flags, [c](const SavedFdFlags& e) { return e.self == c->self; });
    buffer_free(&c->input);
    buffer_free(&c->output);
    buffer_free(&c->extended);
    if (c->remote_name != nullptr) xfree(c->remote_name);
    c->remote_name = nullptr;
    if (c->path != nullptr) xfree(c->path);
    c->path = nullptr;
    if (c->listening_addr != nullptr) xfree(c->listening_addr);
    c->listening_addr = nullptr;
    while (c->status_confirms != nullptr) {
        ChannelStatusConfirm* cc = c->status_confirms;
        if (cc->abandon != nullptr) cc->abandon(c, cc->ctx);
        c->status_confirms = cc->next;
        explicit_bzero(cc, sizeof(*cc));
        xfree(cc);
    }
    if (c->filter_cleanup != nullptr && c->filter_ctx != nullptr) c->filter_cleanup(c->self, c->filter_ctx);
    channels[c->self] = nullptr;
    xfree(c);
}

void channel_free_all() {
    for (uint32_t i = 0; i < channels_alloc; i++)
        if (channels[i] != nullptr) channel_free(channels[i]);
}

void channel_close_all() {
    // Used before exec and on the way out: the flags of shared descriptors
    // are left to the process that keeps running.
    for (uint32_t i = 0; i < channels_alloc; i++) {
        ChannelRecord* c = channels[i];
        if (c == nullptr) continue;
        for (int* fdp : {&c->sock, &c->rfd, &c->wfd, &c->efd}) {
            if (*fdp == -1) continue;
            int fd = *fdp;
            forget_saved_flags(fd);
            close(fd);
            if (c->sock == fd) c->sock = -1;
            if (c->rfd == fd) c->rfd = -1;
            if (c->wfd == fd) c->wfd = -1;
            if (c->efd == fd) c->efd = -1;
        }
    }
    channel_find_maxfd();
}

void channel_stop_listening() {
    for (uint32_t i = 0; i < channels_alloc; i++) {
        ChannelRecord* c = channels[i];
        if (c == nullptr) continue;
        switch (c->type) {
            case VELK_CHANNEL_AUTH_SOCKET:
            case VELK_CHANNEL_PORT_LISTENER:
            case VELK_CHANNEL_RPORT_LISTENER:
            case VELK_CHANNEL_X11_LISTENER:
                close_sock_fds(c);
                channel_free(c);
                break;
            default:
                break;
        }
    }
}

int channel_not_very_much_buffered_data() {
    uint32_t maxsize = packet_get_maxsize();
    for (uint32_t i = 0; i < channels_alloc; i++) {
        const ChannelRecord* c = channels[i];
        if (c == nullptr || c->type != VELK_CHANNEL_OPEN) continue;
        if (buffer_len(&c->output) > maxsize) {
            debug2("channel %d: big output buffer %u > %u", c->self, buffer_len(&c->output), maxsize);
            return 0;
        }
    }
    return 1;
}

int channel_still_open() {
    for (uint32_t i = 0; i < channels_alloc; i++) {
        const ChannelRecord* c = channels[i];
        if (c == nullptr) continue;
        switch (c->type) {
            case VELK_CHANNEL_X11_LISTENER:
            case VELK_CHANNEL_PORT_LISTENER:
            case VELK_CHANNEL_RPORT_LISTENER:
            case VELK_CHANNEL_MUX_LISTENER:
            case VELK_CHANNEL_CLOSED:
            case VELK_CHANNEL_AUTH_SOCKET:
            case VELK_CHANNEL_DYNAMIC:
            case VELK_CHANNEL_CONNECTING:
            case VELK_CHANNEL_ZOMBIE:
                continue;
            case VELK_CHANNEL_LARVAL:
                if (!compat20) fatal("cannot happen: VELK_CHANNEL_LARVAL");
                continue;
            case VELK_CHANNEL_OPENING:
            case VELK_CHANNEL_OPEN:
            case VELK_CHANNEL_X11_OPEN:
            case VELK_CHANNEL_MUX_CLIENT:
                return 1;
            case VELK_CHANNEL_INPUT_DRAINING:
            case VELK_CHANNEL_OUTPUT_DRAINING:
                if (!compat13) fatal("cannot happen: OUT_DRAIN");
                return 1;
            default:
                fatal("channel_still_open: bad channel type %d", c->type);
        }
    }
    return 0;
}

int channel_find_open() {
    for (uint32_t i = 0; i < channels_alloc; i++) {
        const ChannelRecord* c = channels[i];
        if (c == nullptr || c->remote_id < 0) continue;
        switch (c->type) {
            case VELK_CHANNEL_CLOSED:
            case VELK_CHANNEL_DYNAMIC:
            case VELK_CHANNEL_X11_LISTENER:
            case VELK_CHANNEL_PORT_LISTENER:
            case VELK_CHANNEL_RPORT_LISTENER:
            case VELK_CHANNEL_MUX_LISTENER:
            case VELK_CHANNEL_MUX_CLIENT:
            case VELK_CHANNEL_OPENING:
            case VELK_CHANNEL_CONNECTING:
            case VELK_CHANNEL_ZOMBIE:
                continue;
            case VELK_CHANNEL_LARVAL:
            case VELK_CHANNEL_AUTH_SOCKET:
            case VELK_CHANNEL_OPEN:
            case VELK_CHANNEL_X11_OPEN:
                return static_cast<int>(i);
            case VELK_CHANNEL_INPUT_DRAINING:
            case VELK_CHANNEL_OUTPUT_DRAINING:
                if (!compat13) fatal("cannot happen: OUT_DRAIN");
                return static_cast<int>(i);
            default:
                fatal("channel_find_open: bad channel type %d", c->type);
        }
    }
    return -1;
}

char* channel_open_message() {
    ByteBuffer buffer;
    buffer_init(&buffer);
    const char header[] = "The following connections are open:\r\n";
    buffer_append(&buffer, header, sizeof(header) - 1);
    for (uint32_t i = 0; i < channels_alloc; i++) {
        const ChannelRecord* c = channels[i];
        if (c == nullptr) continue;
        switch (c->type) {
            case VELK_CHANNEL_X11_LISTENER:
            case VELK_CHANNEL_PORT_LISTENER:
            case VELK_CHANNEL_RPORT_LISTENER:
            case VELK_CHANNEL_CLOSED:
            case VELK_CHANNEL_AUTH_SOCKET:
            case VELK_CHANNEL_ZOMBIE:
            case VELK_CHANNEL_MUX_CLIENT:
            case VELK_CHANNEL_MUX_LISTENER:
                continue;
            case VELK_CHANNEL_LARVAL:
            case VELK_CHANNEL_OPENING:
            case VELK_CHANNEL_CONNECTING:
            case VELK_CHANNEL_DYNAMIC:
            case VELK_CHANNEL_OPEN:
            case VELK_CHANNEL_X11_OPEN:
            case VELK_CHANNEL_INPUT_DRAINING:
            case VELK_CHANNEL_OUTPUT_DRAINING: {
                char buf[1024];
                snprintf(buf, sizeof(buf), "  #%d %.300s (t%d r%d i%d/%d o%d/%d fd %d/%d cc %d)\r\n", c->self,
                         c->remote_name != nullptr ? c->remote_name : "???", c->type, c->remote_id, c->istate,
                         buffer_len(&c->input), c->ostate, buffer_len(&c->output), c->rfd, c->wfd, c->ctl_fd);
                buffer_append(&buffer, buf, static_cast<uint32_t>(strlen(buf)));
                continue;
            }
            default:
                fatal("channel_open_message: bad channel type %d", c->type);
        }
    }
    buffer_append(&buffer, "\0", 1);
    char* cp = xstrdup(static_cast<const char*>(buffer_ptr(&buffer)));
    buffer_free(&buffer);
    return cp;
}

void channel_send_open(int id) {
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr) {
        logit("channel_send_open: %d: bad id", id);
        return;
    }
    debug2("channel %d: send open", id);
    packet_start(SSH2_MSG_CHANNEL_OPEN);
    packet_put_cstring(c->ctype);                    // channel type
    packet_put_int(static_cast<uint32_t>(c->self));  // sender channel
    packet_put_int(c->local_window);                 // initial window size
    packet_put_int(c->local_maxpacket);              // maximum packet size
    packet_send();
}

void channel_request_start(int id, const char* service, int wantconfirm) {
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr) {
        logit("channel_request_start: %d: unknown channel id", id);
        return;
    }
    debug2("channel %d: request %s confirm %d", id, service, wantconfirm);
    packet_start(SSH2_MSG_CHANNEL_REQUEST);
    packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
    packet_put_cstring(service);                          // request type
    packet_put_char(wantconfirm);                         // want reply
}

void channel_register_status_confirm(int id, ChannelConfirmCb cb, ChannelConfirmAbandonCb abandon_cb,
                                     void* ctx) {
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr) fatal("channel_register_expect: %d: bad id", id);
    auto* cc = static_cast<ChannelStatusConfirm*>(xcalloc(1, sizeof(ChannelStatusConfirm)));
    cc->reply = cb;
    cc->abandon = abandon_cb;
    cc->ctx = ctx;
    cc->next = nullptr;
    ChannelStatusConfirm** tail = &c->status_confirms;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = cc;
}

void channel_register_open_confirm(int id, ChannelOpenFn fn, void* ctx) {
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr) {
        logit("channel_register_open_confirm: %d: bad id", id);
        return;
    }
    c->open_confirm = fn;
    c->open_confirm_ctx = ctx;
}

void channel_register_cleanup(int id, ChannelCleanupFn fn, int do_close) {
    ChannelRecord* c = channel_by_id(id);
    if (c == nullptr) {
        logit("channel_register_cleanup: %d: bad id", id);
        return;
    }
    c->detach_user = fn;
    c->detach_close = do_close;
}

void channel_cancel_cleanup(int id) {
    ChannelRecord* c = channel_by_id(id);
    if (c == nullptr) {
        logit("channel_cancel_cleanup: %d: bad id", id);
        return;
    }
    c->detach_user = nullptr;
    c->detach_close = 0;
}

void channel_register_filter(int id, ChannelInputFilter ifn, ChannelOutputFilter ofn,
                             ChannelFilterCleanup cfn, void* ctx) {
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr) {
        logit("channel_register_filter: %d: bad id", id);
        return;
    }
    c->input_filter = ifn;
    c->output_filter = ofn;
    c->filter_ctx = ctx;
    c->filter_cleanup = cfn;
}

// ======================================================================
// Handlers by channel type
// ======================================================================

namespace {

bool is_eagain(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

// An accept that failed for lack of descriptors leaves the listener alone
// for a second instead of spinning on it.
void accept_failed(ChannelRecord* c) {
    if (errno == EMFILE || errno == ENFILE) c->notbefore = time(nullptr) + 1;
}

// Peer address area handed to accept.
union AcceptAddress {
    struct sockaddr_storage storage;
    unsigned char bytes[256];
};

int accept_on(ChannelRecord* c) {
    AcceptAddress addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t addrlen = sizeof(addr);
    return accept(c->sock, reinterpret_cast<struct sockaddr*>(&addr), &addrlen);
}

void channel_pre_listener(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)writeset;
    fdset_set(c->sock, readset);
}

void channel_pre_connecting(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)readset;
    debug3("channel %d: waiting for connection", c->self);
    fdset_set(c->sock, writeset);
}

void channel_pre_open(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    uint32_t limit = compat20 ? c->remote_window : packet_get_maxsize();
    if (c->istate == CHAN_INPUT_OPEN && limit > 0 && buffer_len(&c->input) < limit &&
        buffer_check_alloc(&c->input, CHAN_RBUF))
        fdset_set(c->rfd, readset);
    if (c->ostate == CHAN_OUTPUT_OPEN || c->ostate == CHAN_OUTPUT_WAIT_DRAIN) {
        if (buffer_len(&c->output) > 0) {
            fdset_set(c->wfd, writeset);
        } else if (c->ostate == CHAN_OUTPUT_WAIT_DRAIN) {
            if (chan_extended_output_active(c))
                debug2("channel %d: obuf_empty delayed efd %d/(%d)", c->self, c->efd,
                       buffer_len(&c->extended));
            else
                chan_obuf_empty(c);
        }
    }
    if (compat20 && c->efd != -1 && !(c->istate == CHAN_INPUT_CLOSED && c->ostate == CHAN_OUTPUT_CLOSED)) {
        if (c->extended_usage == CHANNEL_EXT_WRITE && buffer_len(&c->extended) > 0)
            fdset_set(c->efd, writeset);
        else if (!(c->flags & CHANNEL_FLAG_EOF_SENT) &&
                 (c->extended_usage == CHANNEL_EXT_READ || c->extended_usage == CHANNEL_EXT_IGNORE) &&
                 buffer_len(&c->extended) < c->remote_window && buffer_check_alloc(&c->extended, CHAN_RBUF))
            fdset_set(c->efd, readset);
    }
}

void channel_pre_open13(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    if (buffer_len(&c->input) < packet_get_maxsize()) fdset_set(c->sock, readset);
    if (buffer_len(&c->output) > 0) fdset_set(c->sock, writeset);
}

void channel_pre_input_draining13(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)readset;
    (void)writeset;
    if (buffer_len(&c->input) != 0) return;
    send_channel_message(MSG13_CHANNEL_CLOSE, c);
    c->type = VELK_CHANNEL_CLOSED;
    debug2("channel %d: closing after input drain.", c->self);
}

void channel_pre_output_draining13(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)readset;
    if (buffer_len(&c->output) == 0)
        chan_mark_dead(c);
    else
        fdset_set(c->sock, writeset);
}

void channel_pre_x11_open(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    int ret = x11_check_cookie(&c->output);
    if (ret == 1) {
        c->type = VELK_CHANNEL_OPEN;
        channel_pre_open(c, readset, writeset);
    } else if (ret == -1) {
        logit("X11 connection rejected because of wrong authentication.");
        debug2("X11 rejected %d i%d/o%d", c->self, c->istate, c->ostate);
        chan_read_failed(c);
        buffer_clear(&c->input);
        chan_ibuf_empty(c);
        buffer_clear(&c->output);
        if (compat20)
            chan_write_failed(c);
        else
            c->type = VELK_CHANNEL_OPEN;
        debug2("X11 closed %d i%d/o%d", c->self, c->istate, c->ostate);
    }
}

void channel_pre_x11_open13(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    int ret = x11_check_cookie(&c->output);
    if (ret == 1) {
        c->type = VELK_CHANNEL_OPEN;
        channel_pre_open13(c, readset, writeset);
    } else if (ret == -1) {
        logit("X11 connection rejected because of wrong authentication.");
        buffer_clear(&c->input);
        buffer_clear(&c->output);
        close_sock_fds(c);
        c->type = VELK_CHANNEL_CLOSED;
        send_channel_message(MSG13_CHANNEL_CLOSE, c);
    }
}

void channel_pre_mux_client(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    if (c->istate == CHAN_INPUT_OPEN && !c->mux_pause && buffer_check_alloc(&c->input, CHAN_RBUF))
        fdset_set(c->rfd, readset);
    if (c->istate == CHAN_INPUT_WAIT_DRAIN) {
        // A partial control message is of no use to anyone.
        buffer_clear(&c->input);
        chan_ibuf_empty(c);
        chan_rcvd_oclose(c);
    }
    if (c->ostate == CHAN_OUTPUT_OPEN || c->ostate == CHAN_OUTPUT_WAIT_DRAIN) {
        if (buffer_len(&c->output) > 0)
            fdset_set(c->wfd, writeset);
        else if (c->ostate == CHAN_OUTPUT_WAIT_DRAIN)
            chan_obuf_empty(c);
    }
}

// The decoded SOCKS request turns the channel into an ordinary forward.
void channel_pre_dynamic(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    uint32_t have = buffer_len(&c->input);
    debug2("channel %d: pre_dynamic: have %d", c->self, have);
    if (have < 3) {
        fdset_set(c->sock, readset);
        return;
    }
    const auto* p = static_cast<const unsigned char*>(buffer_ptr(&c->input));
    int ret;
    switch (p[0]) {
        case 0x04:
            ret = dynamic_decode_socks4(c, readset, writeset);
            break;
        case 0x05:
            ret = dynamic_decode_socks5(c, readset, writeset);
            break;
        default:
            ret = -1;
            break;
    }
    if (ret < 0) {
        chan_mark_dead(c);
    } else if (ret == 0) {
        debug2("channel %d: pre_dynamic: need more", c->self);
        fdset_set(c->sock, readset);
    } else {
        c->type = VELK_CHANNEL_OPENING;
        channel_send_port_open(c, "direct-tcpip");
    }
}

// ---- Post-select: data between descriptors and buffers ----

// How much one plain read may take: what the buffer can hold and the peer's
// window can use, but never less than CHAN_RBUF while the buffer has room.
uint32_t channel_read_size(ChannelRecord* c) {
    uint32_t n = CHAN_READ_MAX;
    uint32_t have = buffer_len(&c->input);
    if (compat20 && c->remote_window > have) n = std::min(n, std::max(c->remote_window - have, CHAN_RBUF));
    while (n > CHAN_RBUF && !buffer_check_alloc(&c->input, n)) n /= 2;
    return buffer_check_alloc(&c->input, n) ? n : 0;
}

void channel_read_rfd(ChannelRecord* c, FdWord* readset) {
    int force = c->isatty && c->detach_close && c->istate != CHAN_INPUT_CLOSED;
    if (c->rfd == -1 || !(force || fdset_isset(c->rfd, readset))) return;
    bool plain = c->input_filter == nullptr && !c->datagram;
    uint32_t want = plain ? channel_read_size(c) : CHAN_RBUF;
    if (want == 0) return;
    char small[CHAN_RBUF];
    // A plain read goes straight into the buffer; what it did not fill is
    // given back at once.
    char* buf = plain ? static_cast<char*>(buffer_append_space(&c->input, want)) : small;
    errno = 0;
    ssize_t len = read(c->rfd, buf, want);
    if (plain) {
        int saved_errno = errno;
        buffer_consume_end(&c->input, want - static_cast<uint32_t>(std::max<ssize_t>(len, 0)));
        errno = saved_errno;
    }
    if (len < 0 && (errno == EINTR || (is_eagain(errno) && !force))) return;
    if (len <= 0) {
        debug2("channel %d: read<=0 rfd %d len %d", c->self, c->rfd, static_cast<int>(len));
        if (c->type != VELK_CHANNEL_OPEN) {
            debug2("channel %d: not open", c->self);
            chan_mark_dead(c);
        } else if (compat13) {
            buffer_clear(&c->output);
            c->type = VELK_CHANNEL_INPUT_DRAINING;
            debug2("channel %d: input draining.", c->self);
        } else {
            chan_read_failed(c);
        }
        return;
    }
    if (c->input_filter != nullptr) {
        if (c->input_filter(c, buf, static_cast<int>(len)) == -1) {
            debug2("channel %d: filter stops", c->self);
            chan_read_failed(c);
        }
    } else if (c->datagram) {
        buffer_put_string(&c->input, buf, static_cast<uint32_t>(len));
    }
}

void write_side_failed(ChannelRecord* c) {
    if (c->type != VELK_CHANNEL_OPEN)
        chan_mark_dead(c);
    else
        chan_write_failed(c);
}

void channel_write_wfd(ChannelRecord* c, FdWord* writeset) {
    if (c->wfd == -1 || !fdset_isset(c->wfd, writeset) || buffer_len(&c->output) == 0) return;
    uint32_t olen = buffer_len(&c->output);
    unsigned char* data = nullptr;
    unsigned char* buf;
    uint32_t dlen;
    if (c->output_filter != nullptr) {
        buf = c->output_filter(c, &data, &dlen);
        if (buf == nullptr) {
            debug2("channel %d: filter stops", c->self);
            write_side_failed(c);
            return;
        }
    } else if (c->datagram) {
        buf = data = static_cast<unsigned char*>(buffer_get_string(&c->output, &dlen));
    } else {
        buf = static_cast<unsigned char*>(buffer_ptr(&c->output));
        dlen = buffer_len(&c->output);
    }

    if (c->datagram) {
        // A datagram may be lost or cut; it leaves the buffer either way and
        // its bytes are returned to the peer's window.
        ssize_t len = write(c->wfd, buf, dlen);
        if (data != nullptr) xfree(data);
        if (compat20) c->local_consumed += olen - buffer_len(&c->output);
        if (len < 0 && (errno == EINTR || is_eagain(errno))) return;
        if (len <= 0) write_side_failed(c);
        return;
    }

    ssize_t len = write(c->wfd, buf, dlen);
    int saved_errno = errno;
    if (data != nullptr) xfree(data);
    if (len < 0 && (saved_errno == EINTR || is_eagain(saved_errno))) return;
    if (len <= 0) {
        if (c->type != VELK_CHANNEL_OPEN) {
            debug2("channel %d: not open", c->self);
            chan_mark_dead(c);
        } else if (compat13) {
            buffer_clear(&c->output);
            debug2("channel %d: input draining.", c->self);
            c->type = VELK_CHANNEL_INPUT_DRAINING;
        } else {
            chan_write_failed(c);
        }
        return;
    }
    buffer_consume(&c->output, static_cast<uint32_t>(len));
    if (compat20) c->local_consumed += olen - buffer_len(&c->output);
}

void channel_service_efd(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    if (c->efd == -1) return;
    if (c->extended_usage == CHANNEL_EXT_WRITE && fdset_isset(c->efd, writeset) &&
        buffer_len(&c->extended) > 0) {
        ssize_t len = write(c->efd, buffer_ptr(&c->extended), buffer_len(&c->extended));
        debug2("channel %d: written %d to efd %d", c->self, static_cast<int>(len), c->efd);
        if (len < 0 && (errno == EINTR || is_eagain(errno))) return;
        if (len <= 0) {
            debug2("channel %d: closing write-efd %d", c->self, c->efd);
            channel_close_fd(&c->efd);
        } else {
            buffer_consume(&c->extended, static_cast<uint32_t>(len));
            c->local_consumed += static_cast<uint32_t>(len);
        }
    } else if ((c->extended_usage == CHANNEL_EXT_READ || c->extended_usage == CHANNEL_EXT_IGNORE) &&
               (c->detach_close || fdset_isset(c->efd, readset))) {
        char buf[CHAN_RBUF];
        ssize_t len = read(c->efd, buf, sizeof(buf));
        debug2("channel %d: read %d from efd %d", c->self, static_cast<int>(len), c->efd);
        if (len < 0 && (errno == EINTR || (is_eagain(errno) && !c->detach_close))) return;
        if (len <= 0) {
            debug2("channel %d: closing read-efd %d", c->self, c->efd);
            channel_close_fd(&c->efd);
        } else if (c->extended_usage == CHANNEL_EXT_IGNORE) {
            debug3("channel %d: discard efd", c->self);
        } else {
            buffer_append(&c->extended, buf, static_cast<uint32_t>(len));
        }
    }
}

// Returns exactly what was written out locally, once a quarter of the window
// has gone (or the window runs low): the peer's window stays open with few
// adjust messages.
void channel_check_window(ChannelRecord* c) {
    if (c->type == VELK_CHANNEL_OPEN && !(c->flags & (CHANNEL_FLAG_CLOSE_SENT | CHANNEL_FLAG_CLOSE_RCVD)) &&
        c->local_consumed > 0 &&
        (c->local_consumed >= c->local_window_max / 4 || c->local_window < c->local_window_max / 2)) {
        packet_start(SSH2_MSG_CHANNEL_WINDOW_ADJUST);
        packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
        packet_put_int(c->local_consumed);                    // bytes to add
        packet_send();
        debug2("channel %d: window %d sent adjust %d", c->self, c->local_window, c->local_consumed);
        c->local_window += c->local_consumed;
        c->local_consumed = 0;
    }
}

void channel_post_open(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    channel_read_rfd(c, readset);
    channel_write_wfd(c, writeset);
    if (!compat20) return;
    channel_service_efd(c, readset, writeset);
    channel_check_window(c);
}

void channel_post_connecting(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)readset;
    if (!fdset_isset(c->sock, writeset)) return;
    int err = 0;
    socklen_t sz = sizeof(err);
    if (getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &sz) < 0) {
        err = errno;
        error("getsockopt SO_ERROR failed");
    }
    if (err == 0) {
        debug("channel %d: connected to %s port %d", c->self, nonnull(c->connect_ctx.host),
              c->connect_ctx.port);
        connect_context_free(&c->connect_ctx);
        c->type = VELK_CHANNEL_OPEN;
        if (compat20) {
            packet_start(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
            packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
            packet_put_int(static_cast<uint32_t>(c->self));       // sender channel
            packet_put_int(c->local_window);                      // initial window size
            packet_put_int(c->local_maxpacket);                   // maximum packet size
        } else {
            packet_start(SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
            packet_put_int(static_cast<uint32_t>(c->remote_id));  // remote channel
            packet_put_int(static_cast<uint32_t>(c->self));       // local channel
        }
        packet_send();
        return;
    }
    debug("channel %d: connection failed: %s", c->self, strerror(err));
    int sock = connect_next(&c->connect_ctx);
    if (sock >= 0) {
        close(c->sock);
        c->sock = c->rfd = c->wfd = sock;
        channel_find_maxfd();
        channel_max_fd = std::max(channel_max_fd, sock);
        return;
    }
    error("connect_to %.100s port %d: failed.", nonnull(c->connect_ctx.host), c->connect_ctx.port);
    connect_context_free(&c->connect_ctx);
    if (compat20) {
        packet_start(SSH2_MSG_CHANNEL_OPEN_FAILURE);
        packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
        packet_put_int(SSH2_OPEN_CONNECT_FAILED);             // reason code
        if (!(datafellows & VELK_BUG_SHORT_OPEN_FAILURE)) {
            packet_put_cstring(strerror(err));  // description
            packet_put_cstring("");             // language tag
        }
    } else {
        packet_start(SSH_MSG_CHANNEL_OPEN_FAILURE);
        packet_put_int(static_cast<uint32_t>(c->remote_id));  // remote channel
    }
    packet_send();
    chan_mark_dead(c);
}

void channel_post_x11_listener(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)writeset;
    if (!fdset_isset(c->sock, readset)) return;
    debug("X11 connection requested.");
    int newsock = accept_on(c);
    int accept_errno = errno;
    if (c->single_connection) {
        debug2("single_connection: closing X11 listener.");
        close_sock_fds(c);
        chan_mark_dead(c);
    }
    if (newsock < 0) {
        errno = accept_errno;
        error("accept: %.100s", strerror(errno));
        accept_failed(c);
        return;
    }
    set_nodelay(newsock);
    char* remote_ipaddr = get_peer_ipaddr(newsock);
    int remote_port = get_peer_port(newsock);
    char buf[16384];
    snprintf(buf, sizeof(buf), "X11 connection from %.200s port %d", remote_ipaddr, remote_port);
    ChannelRecord* nc = channel_new("accepted x11 socket", VELK_CHANNEL_OPENING, newsock, newsock, -1,
                                    c->local_window_max, c->local_maxpacket, 0, buf, 1);
    if (compat20) {
        packet_start(SSH2_MSG_CHANNEL_OPEN);
        packet_put_cstring("x11");                        // channel type
        packet_put_int(static_cast<uint32_t>(nc->self));  // sender channel
        packet_put_int(nc->local_window_max);             // initial window size
        packet_put_int(nc->local_maxpacket);              // maximum packet size
        packet_put_cstring(remote_ipaddr);                // originator address
        if (datafellows & VELK_BUG_X11_NO_PORT)
            debug2("velk2 x11 bug compat mode");
        else
            packet_put_int(static_cast<uint32_t>(remote_port));  // originator port
    } else {
        packet_start(SSH_SMSG_X11_OPEN);
        packet_put_int(static_cast<uint32_t>(nc->self));  // local channel
        if (packet_get_protocol_flags() & PROTOFLAG_HOST_IN_FWD_OPEN) packet_put_cstring(buf);  // originator
    }
    packet_send();
    xfree(remote_ipaddr);
}

void channel_post_port_listener(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)writeset;
    if (!fdset_isset(c->sock, readset)) return;
    debug("Connection to port %d forwarding to %.100s port %d requested.", c->listening_port,
          nonnull(c->path), c->host_port);
    int nextstate;
    const char* rtype;
    if (c->type == VELK_CHANNEL_RPORT_LISTENER) {
        nextstate = VELK_CHANNEL_OPENING;
        rtype = "forwarded-tcpip";
    } else if (c->host_port == 0) {
        nextstate = VELK_CHANNEL_DYNAMIC;
        rtype = "dynamic-tcpip";
    } else {
        nextstate = VELK_CHANNEL_OPENING;
        rtype = "direct-tcpip";
    }
    int newsock = accept_on(c);
    if (newsock < 0) {
        error("accept: %.100s", strerror(errno));
        accept_failed(c);
        return;
    }
    set_nodelay(newsock);
    ChannelRecord* nc = channel_new(rtype, nextstate, newsock, newsock, -1, c->local_window_max,
                                    c->local_maxpacket, 0, rtype, 1);
    nc->listening_port = c->listening_port;
    nc->host_port = c->host_port;
    if (c->path != nullptr) nc->path = xstrdup(c->path);
    if (nextstate != VELK_CHANNEL_DYNAMIC) channel_send_port_open(nc, rtype);
}

void channel_post_auth_listener(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)writeset;
    if (!fdset_isset(c->sock, readset)) return;
    int newsock = accept_on(c);
    if (newsock < 0) {
        error("accept from auth socket: %.100s", strerror(errno));
        accept_failed(c);
        return;
    }
    ChannelRecord* nc = channel_new("accepted auth socket", VELK_CHANNEL_OPENING, newsock, newsock, -1,
                                    c->local_window_max, c->local_maxpacket, 0, "accepted auth socket", 1);
    if (compat20) {
        packet_start(SSH2_MSG_CHANNEL_OPEN);
        packet_put_cstring("auth-agent" VELK_AT);         // channel type
        packet_put_int(static_cast<uint32_t>(nc->self));  // sender channel
        packet_put_int(c->local_window_max);              // initial window size
        packet_put_int(c->local_maxpacket);               // maximum packet size
    } else {
        packet_start(SSH_SMSG_AGENT_OPEN);
        packet_put_int(static_cast<uint32_t>(nc->self));  // local channel
    }
    packet_send();
}

void channel_post_mux_listener(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)writeset;
    if (!fdset_isset(c->sock, readset)) return;
    debug("multiplexing control connection");
    int newsock = accept_on(c);
    if (newsock < 0) {
        error("%s accept: %s", "channel_post_mux_listener", strerror(errno));
        accept_failed(c);
        return;
    }
    uid_t euid;
    gid_t egid;
    if (getpeereid(newsock, &euid, &egid) < 0) {
        error("%s getpeereid failed: %s", "channel_post_mux_listener", strerror(errno));
        close(newsock);
        return;
    }
    if (euid != 0 && getuid() != euid) {
        error("multiplex uid mismatch: peer euid %u != uid %u", static_cast<unsigned>(euid),
              static_cast<unsigned>(getuid()));
        close(newsock);
        return;
    }
    ChannelRecord* nc = channel_new("multiplex client", VELK_CHANNEL_MUX_CLIENT, newsock, newsock, -1,
                                    c->local_window_max, c->local_maxpacket, 0, "mux-control", 1);
    nc->mux_rcb = c->mux_rcb;
    debug3("%s: new mux channel %d fd %d", "channel_post_mux_listener", nc->self, nc->sock);
    if (nc->mux_rcb != nullptr) nc->mux_rcb(nc);  // the first call's result is not used
    nc->flags |= CHANNEL_FLAG_LOCAL;
}

void channel_post_output_draining13(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)readset;
    if (!fdset_isset(c->sock, writeset) || buffer_len(&c->output) == 0) return;
    ssize_t len = write(c->sock, buffer_ptr(&c->output), buffer_len(&c->output));
    if (len <= 0)
        buffer_clear(&c->output);
    else
        buffer_consume(&c->output, static_cast<uint32_t>(len));
}

// Reads towards a total of need bytes in input; the bytes now there, or 0
// once the read side has ended.
uint32_t channel_read_mux(ChannelRecord* c, uint32_t need) {
    if (buffer_len(&c->input) < need) {
        uint32_t rlen = std::min(need - buffer_len(&c->input), CHAN_RBUF);
        char buf[CHAN_RBUF];
        ssize_t len = read(c->rfd, buf, rlen);
        if (len == 0 || (len < 0 && errno != EINTR && !is_eagain(errno))) {
            debug2("channel %d: ctl read<=0 rfd %d len %d", c->self, c->rfd, static_cast<int>(len));
            chan_read_failed(c);
            return 0;
        }
        if (len > 0) buffer_append(&c->input, buf, static_cast<uint32_t>(len));
    }
    return buffer_len(&c->input);
}

void channel_post_mux_client(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    if (!compat20) fatal("%s: entered with !compat20", "channel_post_mux_client");
    if (c->rfd != -1 && !c->mux_pause && fdset_isset(c->rfd, readset) &&
        (c->istate == CHAN_INPUT_OPEN || c->istate == CHAN_INPUT_WAIT_DRAIN)) {
        if (channel_read_mux(c, 4) < 4) return;
        uint32_t need = get_u32(buffer_ptr(&c->input));
        if (need > CHANNEL_MUX_MAX_PACKET) {
            debug2("channel %d: packet too big %u > %u", c->self, need, CHANNEL_MUX_MAX_PACKET);
            chan_rcvd_oclose(c);
            return;
        }
        if (channel_read_mux(c, need + 4) < need + 4) return;
        if (c->mux_rcb == nullptr || c->mux_rcb(c) != 0) {
            debug("channel %d: mux_rcb failed", c->self);
            chan_mark_dead(c);
            return;
        }
    }
    if (c->wfd != -1 && fdset_isset(c->wfd, writeset) && buffer_len(&c->output) > 0) {
        ssize_t len = write(c->wfd, buffer_ptr(&c->output), buffer_len(&c->output));
        if (len < 0 && (errno == EINTR || is_eagain(errno))) return;
        if (len <= 0) {
            chan_mark_dead(c);
            return;
        }
        buffer_consume(&c->output, static_cast<uint32_t>(len));
    }
}

void channel_fill_handlers_v2() {
    channel_pre[VELK_CHANNEL_OPEN] = channel_pre_open;
    channel_pre[VELK_CHANNEL_X11_OPEN] = channel_pre_x11_open;
    channel_pre[VELK_CHANNEL_PORT_LISTENER] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_RPORT_LISTENER] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_X11_LISTENER] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_AUTH_SOCKET] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_CONNECTING] = channel_pre_connecting;
    channel_pre[VELK_CHANNEL_DYNAMIC] = channel_pre_dynamic;
    channel_pre[VELK_CHANNEL_MUX_LISTENER] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_MUX_CLIENT] = channel_pre_mux_client;

    channel_post[VELK_CHANNEL_OPEN] = channel_post_open;
    channel_post[VELK_CHANNEL_PORT_LISTENER] = channel_post_port_listener;
    channel_post[VELK_CHANNEL_RPORT_LISTENER] = channel_post_port_listener;
    channel_post[VELK_CHANNEL_X11_LISTENER] = channel_post_x11_listener;
    channel_post[VELK_CHANNEL_AUTH_SOCKET] = channel_post_auth_listener;
    channel_post[VELK_CHANNEL_CONNECTING] = channel_post_connecting;
    channel_post[VELK_CHANNEL_DYNAMIC] = channel_post_open;
    channel_post[VELK_CHANNEL_MUX_LISTENER] = channel_post_mux_listener;
    channel_post[VELK_CHANNEL_MUX_CLIENT] = channel_post_mux_client;
}

void channel_fill_handlers_v13() {
    channel_pre[VELK_CHANNEL_OPEN] = channel_pre_open13;
    channel_pre[VELK_CHANNEL_X11_OPEN] = channel_pre_x11_open13;
    channel_pre[VELK_CHANNEL_X11_LISTENER] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_PORT_LISTENER] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_AUTH_SOCKET] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_INPUT_DRAINING] = channel_pre_input_draining13;
    channel_pre[VELK_CHANNEL_OUTPUT_DRAINING] = channel_pre_output_draining13;
    channel_pre[VELK_CHANNEL_CONNECTING] = channel_pre_connecting;
    channel_pre[VELK_CHANNEL_DYNAMIC] = channel_pre_dynamic;

    channel_post[VELK_CHANNEL_OPEN] = channel_post_open;
    channel_post[VELK_CHANNEL_X11_LISTENER] = channel_post_x11_listener;
    channel_post[VELK_CHANNEL_PORT_LISTENER] = channel_post_port_listener;
    channel_post[VELK_CHANNEL_AUTH_SOCKET] = channel_post_auth_listener;
    channel_post[VELK_CHANNEL_OUTPUT_DRAINING] = channel_post_output_draining13;
    channel_post[VELK_CHANNEL_CONNECTING] = channel_post_connecting;
    channel_post[VELK_CHANNEL_DYNAMIC] = channel_post_open;
}

void channel_fill_handlers_v15() {
    channel_pre[VELK_CHANNEL_OPEN] = channel_pre_open;
    channel_pre[VELK_CHANNEL_X11_OPEN] = channel_pre_x11_open;
    channel_pre[VELK_CHANNEL_X11_LISTENER] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_PORT_LISTENER] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_AUTH_SOCKET] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_CONNECTING] = channel_pre_connecting;
    channel_pre[VELK_CHANNEL_DYNAMIC] = channel_pre_dynamic;

    channel_post[VELK_CHANNEL_X11_LISTENER] = channel_post_x11_listener;
    channel_post[VELK_CHANNEL_PORT_LISTENER] = channel_post_port_listener;
    channel_post[VELK_CHANNEL_AUTH_SOCKET] = channel_post_auth_listener;
    channel_post[VELK_CHANNEL_OPEN] = channel_post_open;
    channel_post[VELK_CHANNEL_CONNECTING] = channel_post_connecting;
    channel_post[VELK_CHANNEL_DYNAMIC] = channel_post_open;
}

void channel_handler(ChannelHandler* ftab, FdWord* readset, FdWord* writeset, time_t* unpause_secs) {
    if (!did_init) {
        channel_init_handlers();
        did_init = true;
    }
    time_t now = time(nullptr);
    if (unpause_secs != nullptr) *unpause_secs = 0;
    // Channels created by the handlers beyond the slots counted here wait
    // for the next walk.
    uint32_t oalloc = channels_alloc;
    for (uint32_t i = 0; i < oalloc; i++) {
        ChannelRecord* c = channels[i];
        if (c == nullptr) continue;
        if (c->delayed) {
            if (ftab == channel_pre) {
                c->delayed = 0;
            } else {
                continue;
            }
        }
        if (channel_type_is_valid(c->type) && ftab[c->type] != nullptr) {
            if (c->notbefore <= now) {
                (*ftab[c->type])(c, readset, writeset);
            } else if (unpause_secs != nullptr) {
                time_t left = c->notbefore - now;
                debug3("%s: chan %d: skip for %d more seconds", "channel_handler", c->self,
                       static_cast<int>(left));
                if (*unpause_secs == 0 || *unpause_secs > left) *unpause_secs = left;
            }
        }
        // The handler may have freed the channel (or let another take its slot).
        if (channels[i] != c) continue;
        channel_collect_garbage(c);
    }
    if (unpause_secs != nullptr && *unpause_secs != 0)
        debug3("%s: first channel unpauses in %d seconds", "channel_handler",
               static_cast<int>(*unpause_secs));
}

}  // namespace

void channel_init_handlers() {
    for (int i = 0; i < VELK_CHANNEL_MAX_TYPE; i++) {
        channel_pre[i] = nullptr;
        channel_post[i] = nullptr;
    }
    if (compat20)
        channel_fill_handlers_v2();
    else if (compat13)
        channel_fill_handlers_v13();
    else
        channel_fill_handlers_v15();
}

void channel_collect_garbage(ChannelRecord* c) {
    if (c == nullptr) return;
    int id = c->self;
    if (c->detach_user != nullptr) {
        if (!chan_is_dead(c, c->detach_close)) return;
        debug2("channel %d: gc: notify user", id);
        c->detach_user(id, nullptr);
        if (channels[id] != c) return;          // the owner released it itself
        if (c->detach_user != nullptr) return;  // still registered: the owner keeps it
        debug2("channel %d: gc: user detached", id);
    }
    if (!chan_is_dead(c, 1)) return;
    debug2("channel %d: garbage collecting", id);
    channel_free(c);
}

// ======================================================================
// Select integration
// ======================================================================

void channel_prepare_select(FdWord** readsetp, FdWord** writesetp, int* maxfdp, uint32_t* nallocp,
                            time_t* minwait_secs, int rekeying) {
    int n = std::max(*maxfdp, channel_max_fd);
    size_t words = fdset_words(n);
    if (words > UINT32_MAX / sizeof(FdWord)) fatal("channel_prepare_select: max_fd (%d) is too large", n);
    auto sz = static_cast<uint32_t>(words * sizeof(FdWord));
    if (*readsetp == nullptr || sz > *nallocp) {
        *readsetp = static_cast<FdWord*>(xrealloc(*readsetp, words, sizeof(FdWord)));
        *writesetp = static_cast<FdWord*>(xrealloc(*writesetp, words, sizeof(FdWord)));
        *nallocp = sz;
    }
    *maxfdp = n;
    memset(*readsetp, 0, sz);
    memset(*writesetp, 0, sz);
    if (!rekeying) {
        walk_readset = *readsetp;
        walk_writeset = *writesetp;
        walk_maxfd = n;
        channel_handler(channel_pre, *readsetp, *writesetp, minwait_secs);
        walk_readset = walk_writeset = nullptr;
    } else if (minwait_secs != nullptr) {
        *minwait_secs = 0;
    }
}

void channel_after_select(FdWord* readset, FdWord* writeset) {
    channel_handler(channel_post, readset, writeset, nullptr);
}

namespace {

// The peer's maximum packet, bounded by what the packet layer sends: a peer may
// announce up to 2^32 - 1.
uint32_t channel_max_send(const ChannelRecord* c) {
    return std::min(c->remote_maxpacket, PACKET_MAX_PAYLOAD);
}

// Writes a packet's data straight to the output descriptor while nothing
// waits in the output buffer and the descriptor does not block, so the bytes
// are not copied on their way; returns what the descriptor took, counted as
// consumed as a write from the buffer counts it. A failure writes nothing
// here: the bytes are buffered and the write from the buffer meets the
// failure again and handles it.
uint32_t channel_write_straight(ChannelRecord* c, const void* data, uint32_t len) {
    if (!compat20 || c->type != VELK_CHANNEL_OPEN || c->output_filter != nullptr || c->wfd == -1 ||
        len == 0 || buffer_len(&c->output) != 0)
        return 0;
    int flags = fcntl(c->wfd, F_GETFL);
    if (flags == -1 || !(flags & O_NONBLOCK)) return 0;
    ssize_t n = write(c->wfd, data, len);
    if (n <= 0) return 0;
    c->local_consumed += static_cast<uint32_t>(n);
    return static_cast<uint32_t>(n);
}

}  // namespace

void channel_output_poll() {
    for (uint32_t i = 0; i < channels_alloc; i++) {
        ChannelRecord* c = channels[i];
        if (c == nullptr) continue;
        if (compat13) {
            if (c->type != VELK_CHANNEL_OPEN && c->type != VELK_CHANNEL_INPUT_DRAINING) continue;
        } else if (c->type != VELK_CHANNEL_OPEN) {
            continue;
        }
        if (compat20 && (c->flags & (CHANNEL_FLAG_CLOSE_SENT | CHANNEL_FLAG_CLOSE_RCVD))) {
            debug3("channel %d: will not send data after close", c->self);
            continue;
        }
        uint32_t len;
        if ((c->istate == CHAN_INPUT_OPEN || c->istate == CHAN_INPUT_WAIT_DRAIN) &&
            (len = buffer_len(&c->input)) > 0) {
            if (c->datagram) {
                uint32_t dlen;
                void* data = buffer_get_string(&c->input, &dlen);
                // The window is charged the length field too.
                if (dlen > channel_max_send(c) || c->remote_window < 4 || dlen > c->remote_window - 4) {
                    debug("channel %d: datagram too big for channel", c->self);
                } else {
                    packet_start(SSH2_MSG_CHANNEL_DATA);
                    packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
                    packet_put_string(data, dlen);                        // data
                    packet_send();
                    c->remote_window -= dlen + 4;
                }
                xfree(data);
                continue;
            }
            if (compat20) {
                len = std::min({len, c->remote_window, channel_max_send(c)});
            } else if (packet_is_interactive()) {
                if (len > 1024) len = 512;
            } else {
                len = std::min(len, packet_get_maxsize() / 2);
            }
            if (len > 0) {
                packet_start(compat20 ? SSH2_MSG_CHANNEL_DATA : SSH_MSG_CHANNEL_DATA);
                packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
                packet_put_string(buffer_ptr(&c->input), len);        // data
                packet_send();
                buffer_consume(&c->input, len);
                c->remote_window -= len;
            }
        } else if (c->istate == CHAN_INPUT_WAIT_DRAIN) {
            if (compat13) fatal("cannot happen: istate == INPUT_WAIT_DRAIN for proto 1.3");
            // The EOF waits until standard error has been read to its end and sent.
            if (compat20 && c->extended_usage == CHANNEL_EXT_READ &&
                (c->efd != -1 || buffer_len(&c->extended) > 0))
                debug2("channel %d: ibuf_empty delayed efd %d/(%d)", c->self, c->efd,
                       buffer_len(&c->extended));
            else
                chan_ibuf_empty(c);
        }
        // A peer that announced a maximum packet of 0 gets no empty packets.
        if (compat20 && !(c->flags & CHANNEL_FLAG_EOF_SENT) && c->remote_window > 0 &&
            channel_max_send(c) > 0 && (len = buffer_len(&c->extended)) > 0 &&
            c->extended_usage == CHANNEL_EXT_READ) {
            debug2("channel %d: rwin %u elen %u euse %d", c->self, c->remote_window, buffer_len(&c->extended),
                   c->extended_usage);
            len = std::min({len, c->remote_window, channel_max_send(c)});
            packet_start(SSH2_MSG_CHANNEL_EXTENDED_DATA);
            packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
            packet_put_int(SSH2_EXTENDED_DATA_STDERR);            // data type code
            packet_put_string(buffer_ptr(&c->extended), len);     // data
            packet_send();
            buffer_consume(&c->extended, len);
            c->remote_window -= len;
            debug2("channel %d: sent ext data %d", c->self, len);
        }
    }
}

void channel_output_poll_rounds() {
    const ByteBuffer* out = packet_get_output();
    while (packet_not_very_much_data_to_write()) {
        uint32_t before = buffer_len(out);
        channel_output_poll();
        if (buffer_len(out) == before) break;
    }
}

// ======================================================================
// Channel messages
// ======================================================================

void channel_input_data(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    int id = static_cast<int>(packet_get_int());  // recipient channel
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr) packet_disconnect("Received data for nonexistent channel %d.", id);
    // Data may still arrive while a channel closes.
    if (c->type != VELK_CHANNEL_OPEN && c->type != VELK_CHANNEL_X11_OPEN) return;
    uint32_t data_len;
    const void* data = packet_get_string_ptr(&data_len);  // data
    uint32_t win_len = data_len;
    if (c->datagram) win_len += 4;
    if (!compat13 && c->ostate != CHAN_OUTPUT_OPEN) {
        // Dropped, but returned to the peer's window so it cannot stall.
        if (compat20) {
            c->local_window -= win_len;
            c->local_consumed += win_len;
        }
        return;
    }
    if (compat20) {
        if (win_len > c->local_maxpacket)
            logit("channel %d: rcvd big packet %d, maxpack %d", c->self, win_len, c->local_maxpacket);
        if (win_len > c->local_window) {
            logit("channel %d: rcvd too much data %d, win %d", c->self, win_len, c->local_window);
            return;
        }
        c->local_window -= win_len;
    }
    // Checked before any of it can reach the descriptor.
    packet_check_eom();
    if (c->datagram) {
        buffer_put_string(&c->output, data, data_len);
        return;
    }
    uint32_t written = channel_write_straight(c, data, data_len);
    buffer_append(&c->output, static_cast<const uint8_t*>(data) + written, data_len - written);
}

void channel_input_extended_data(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    int id = static_cast<int>(packet_get_int());  // recipient channel
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr) packet_disconnect("Received extended_data for bad channel %d.", id);
    if (c->type != VELK_CHANNEL_OPEN) {
        logit("channel %d: ext data for non open", id);
        return;
    }
    if (c->flags & CHANNEL_FLAG_EOF_RCVD) {
        if (datafellows & VELK_BUG_EXT_AFTER_EOF)
            debug("channel %d: accepting ext data after eof", id);
        else
            packet_disconnect("Received extended_data after EOF on channel %d.", id);
    }
    uint32_t tcode = packet_get_int();  // data type code
    if (c->efd == -1 || c->extended_usage != CHANNEL_EXT_WRITE || tcode != SSH2_EXTENDED_DATA_STDERR) {
        logit("channel %d: bad ext data", c->self);
        return;
    }
    uint32_t data_len;
    const void* data = packet_get_string_ptr(&data_len);  // data
    packet_check_eom();
    if (data_len > c->local_window) {
        logit("channel %d: rcvd too much extended_data %d, win %d", c->self, data_len, c->local_window);
        return;
    }
    debug2("channel %d: rcvd ext data %d", c->self, data_len);
    c->local_window -= data_len;
    buffer_append(&c->extended, data, data_len);
}

void channel_input_ieof(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    int id = static_cast<int>(packet_get_int());  // recipient channel
    packet_check_eom();
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr) packet_disconnect("Received ieof for nonexistent channel %d.", id);
    chan_rcvd_ieof(c);
    // The peer's EOF also ends local reading where the owner asked for it.
    if (c->force_drain && c->istate == CHAN_INPUT_OPEN) {
        debug("channel %d: FORCE input drain", c->self);
        c->istate = CHAN_INPUT_WAIT_DRAIN;
        if (buffer_len(&c->input) == 0) chan_ibuf_empty(c);
    }
}

void channel_input_oclose(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    int id = static_cast<int>(packet_get_int());  // recipient channel
    ChannelRecord* c = channel_lookup(id);
    packet_check_eom();
    if (c == nullptr) packet_disconnect("Received oclose for nonexistent channel %d.", id);
    chan_rcvd_oclose(c);
}

void channel_input_close(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    int id = static_cast<int>(packet_get_int());  // local channel
    packet_check_eom();
    ChannelRecord* c = channel_lookup_or_closed(id);
    if (c == nullptr) packet_disconnect("Received close for nonexistent channel %d.", id);
    send_channel_message(MSG13_CHANNEL_CLOSE_CONFIRMATION, c);
    // Without a close of our own the remaining output is written out first.
    if (c->type != VELK_CHANNEL_CLOSED) {
        buffer_clear(&c->input);
        c->type = VELK_CHANNEL_OUTPUT_DRAINING;
    }
}

void channel_input_close_confirmation(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    int id = static_cast<int>(packet_get_int());  // local channel
    ChannelRecord* c = channel_lookup_or_closed(id);
    packet_check_eom();
    if (c == nullptr) packet_disconnect("Received close confirmation for out-of-range channel %d.", id);
    if (c->type != VELK_CHANNEL_CLOSED)
        packet_disconnect("Received close confirmation for non-closed channel %d (type %d).", id, c->type);
    channel_free(c);
}

void channel_input_open_confirmation(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    int id = static_cast<int>(packet_get_int());  // recipient channel
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr || c->type != VELK_CHANNEL_OPENING)
        packet_disconnect("Received open confirmation for non-opening channel %d.", id);
    c->remote_id = static_cast<int>(packet_get_int());  // sender channel
    c->type = VELK_CHANNEL_OPEN;
    if (compat20) {
        c->remote_window = packet_get_int();     // initial window size
        c->remote_maxpacket = packet_get_int();  // maximum packet size
        if (c->open_confirm != nullptr) {
            debug2("callback start");
            c->open_confirm(c->self, 1, c->open_confirm_ctx);
            debug2("callback done");
        }
        debug2("channel %d: open confirm rwindow %u rmax %u", c->self, c->remote_window, c->remote_maxpacket);
    }
    packet_check_eom();
}

namespace {

struct OpenFailureReason {
    uint32_t code;
    const char* text;
};

constexpr OpenFailureReason open_failure_reasons[] = {
    {SSH2_OPEN_ADMINISTRATIVELY_PROHIBITED, "administratively prohibited"},
    {SSH2_OPEN_CONNECT_FAILED, "connect failed"},
    {SSH2_OPEN_UNKNOWN_CHANNEL_TYPE, "unknown channel type"},
    {SSH2_OPEN_RESOURCE_SHORTAGE, "resource shortage"},
    {0, nullptr},
};

const char* open_failure_reason_text(uint32_t reason) {
    for (const OpenFailureReason* r = open_failure_reasons; r->text != nullptr; r++)
        if (r->code == reason) return r->text;
    return "unknown reason";
}

}  // namespace

void channel_input_open_failure(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    int id = static_cast<int>(packet_get_int());  // recipient channel
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr || c->type != VELK_CHANNEL_OPENING)
        packet_disconnect("Received open failure for non-opening channel %d.", id);
    if (compat20) {
        uint32_t reason = packet_get_int();  // reason code
        char* msg = nullptr;
        char* lang = nullptr;
        if (!(datafellows & VELK_BUG_SHORT_OPEN_FAILURE)) {
            msg = static_cast<char*>(packet_get_string(nullptr));   // description
            lang = static_cast<char*>(packet_get_string(nullptr));  // language tag
        }
        logit("channel %d: open failed: %s%s%s", id, open_failure_reason_text(reason),
              msg != nullptr ? ": " : "", msg != nullptr ? msg : "");
        if (msg != nullptr) xfree(msg);
        if (lang != nullptr) xfree(lang);
        if (c->open_confirm != nullptr) {
            debug2("callback start");
            c->open_confirm(c->self, 0, c->open_confirm_ctx);
            debug2("callback done");
        }
    }
    packet_check_eom();
    chan_mark_dead(c);
}

void channel_input_window_adjust(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    if (!compat20) return;
    int id = static_cast<int>(packet_get_int());  // recipient channel
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr) {
        logit("Received window adjust for non-open channel %d.", id);
        return;
    }
    uint32_t adjust = packet_get_int();  // bytes to add
    packet_check_eom();
    debug2("channel %d: rcvd adjust %u", id, adjust);
    c->remote_window += adjust;
}

void channel_input_port_open(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    uint32_t remote_id = packet_get_int();                        // remote channel
    char* host = static_cast<char*>(packet_get_string(nullptr));  // host name
    auto host_port = static_cast<uint16_t>(packet_get_int());     // port
    char* originator;
    if (packet_get_protocol_flags() & PROTOFLAG_HOST_IN_FWD_OPEN)
        originator = static_cast<char*>(packet_get_string(nullptr));  // originator
    else
        originator = xstrdup("unknown (remote did not supply name)");
    packet_check_eom();
    ChannelRecord* c = channel_connect_to(host, host_port, "connected socket", originator);
    xfree(originator);
    xfree(host);
    if (c == nullptr) {
        packet_start(SSH_MSG_CHANNEL_OPEN_FAILURE);
        packet_put_int(remote_id);  // remote channel
        packet_send();
    } else {
        // The confirmation follows once the connect completes.
        c->remote_id = static_cast<int>(remote_id);
    }
}

void channel_input_status_confirm(int type, uint32_t seq, void* ctxt) {
    (void)seq;
    (void)ctxt;
    // Any reply proves the peer alive.
    packet_set_alive_timeouts(0);
    int id = static_cast<int>(packet_get_int());  // recipient channel
    packet_check_eom();
    debug2("channel_input_status_confirm: type %d id %d", type, id);
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr) {
        logit("channel_input_status_confirm: %d: unknown", id);
        return;
    }
    ChannelStatusConfirm* cc = c->status_confirms;
    if (cc == nullptr) return;
    // Unlinked before the call, so a callback that frees the channel
    // does not abandon this entry as well.
    c->status_confirms = cc->next;
    cc->reply(type, c, cc->ctx);
    explicit_bzero(cc, sizeof(*cc));
    xfree(cc);
}

// ======================================================================
// Port forwarding
// ======================================================================

namespace {

// The address a forwarding listener binds (null: none in particular) and
// whether it listens on every address.
const char* channel_listen_bind_addr(const char* listen_addr, int is_client, int gateway_ports,
                                     int* wildcardp) {
    const char* addr = nullptr;
    int wildcard = 0;
    if (listen_addr == nullptr) {
        if (gateway_ports) wildcard = 1;
    } else if (gateway_ports || is_client) {
        if (((datafellows & VELK_BUG_ZERO_ADDR_WILDCARD) && strcmp(listen_addr, "0.0.0.0") == 0 &&
             !is_client) ||
            *listen_addr == '\0' || strcmp(listen_addr, "*") == 0 || (!is_client && gateway_ports == 1))
            wildcard = 1;
        else if (strcmp(listen_addr, "localhost") != 0)
            addr = listen_addr;
    }
    if (wildcardp != nullptr) *wildcardp = wildcard;
    return addr;
}

in_port_t* address_port(struct addrinfo* ai) {
    switch (ai->ai_family) {
        case AF_INET:
            return &reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_port;
        case AF_INET6:
            return &reinterpret_cast<struct sockaddr_in6*>(ai->ai_addr)->sin6_port;
        default:
            return nullptr;
    }
}

// One attempt at the listeners of every address; *retry (when given) is set
// when an allocated port was taken on a later address, which then has none.
int channel_setup_fwd_listener_once(int type, const char* listen_addr, int listen_port,
                                    int* allocated_listen_port, const char* host_to_connect,
                                    int port_to_connect, int gateway_ports, int* addr_in_use,
                                    std::vector<ChannelRecord*>* opened) {
    if (addr_in_use != nullptr) *addr_in_use = 0;
    int is_client = (type == VELK_CHANNEL_PORT_LISTENER);
    const char* host = (type == VELK_CHANNEL_RPORT_LISTENER) ? listen_addr : host_to_connect;
    if (host == nullptr) {
        error("No forward host name.");
        return 0;
    }
    if (strlen(host) > static_cast<size_t>(FORWARD_HOST_MAX)) {
        error("Forward host name too long.");
        return 0;
    }
    int wildcard = 0;
    const char* addr = channel_listen_bind_addr(listen_addr, is_client, gateway_ports, &wildcard);
    debug3("channel_setup_fwd_listener: type %d wildcard %d addr %s", type, wildcard,
           addr != nullptr ? addr : "NULL");

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = IPv4or6;
    hints.ai_flags = wildcard ? AI_PASSIVE : 0;
    hints.ai_socktype = SOCK_STREAM;
    char strport[NI_MAXSERV];
    snprintf(strport, sizeof(strport), "%d", listen_port);
    struct addrinfo* aitop = nullptr;
    int r = getaddrinfo(addr, strport, &hints, &aitop);
    if (r != 0) {
        if (addr == nullptr) packet_disconnect("getaddrinfo: fatal error: %s", velk_gai_strerror(r));
        error("channel_setup_fwd_listener: getaddrinfo(%.64s): %s", addr, velk_gai_strerror(r));
        return 0;
    }
    if (allocated_listen_port != nullptr) *allocated_listen_port = 0;

    int success = 0;
    for (struct addrinfo* ai = aitop; ai != nullptr; ai = ai->ai_next) {
        in_port_t* lport_p = address_port(ai);
        if (lport_p == nullptr) continue;
        // Every address family listens on the port the system chose first.
        if (type == VELK_CHANNEL_RPORT_LISTENER && listen_port == 0 && allocated_listen_port != nullptr &&
            *allocated_listen_port > 0)
            *lport_p = htons(static_cast<uint16_t>(*allocated_listen_port));
        char ntop[NI_MAXHOST];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, ntop, sizeof(ntop), strport, sizeof(strport),
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            error("channel_setup_fwd_listener: getnameinfo failed");
            continue;
        }
        int sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (sock < 0) {
            verbose("socket: %.100s", strerror(errno));
            continue;
        }
        channel_reuse_addr(sock);
        if (ai->ai_family == AF_INET6) sock_set_v6only(sock);
        debug("Local forwarding listening on %s port %s.", ntop, strport);
        if (bind(sock, ai->ai_addr, ai->ai_addrlen) < 0) {
            if (errno == EADDRINUSE && addr_in_use != nullptr) *addr_in_use = 1;
            if (errno == EADDRINUSE && opened != nullptr && !opened->empty() && listen_port == 0 &&
                type == VELK_CHANNEL_RPORT_LISTENER) {
                // The port the system chose on the first address is held by
                // another program on this one: the caller tries another port.
                close(sock);
                freeaddrinfo(aitop);
                return -1;
            }
            if (ai->ai_next == nullptr)
                error("bind: %.100s", strerror(errno));
            else
                verbose("bind: %.100s", strerror(errno));
            close(sock);
            continue;
        }
        if (listen(sock, LISTEN_BACKLOG) < 0) {
            error("listen: %.100s", strerror(errno));
            close(sock);
            continue;
        }
        if (type == VELK_CHANNEL_RPORT_LISTENER && listen_port == 0 && allocated_listen_port != nullptr &&
            *allocated_listen_port == 0) {
            *allocated_listen_port = get_sock_port(sock, 1);
            debug("Allocated listen port %d", *allocated_listen_port);
        }
        ChannelRecord* c = channel_new("port listener", type, sock, sock, -1, CHAN_TCP_WINDOW_DEFAULT,
                                       CHAN_TCP_PACKET_DEFAULT, 0, "port listener", 1);
        c->path = xstrdup(host);
        c->host_port = port_to_connect;
        c->listening_addr = addr == nullptr ? nullptr : xstrdup(addr);
        if (listen_port == 0 && allocated_listen_port != nullptr &&
            !(datafellows & VELK_BUG_NO_DYNAMIC_RPORT))
            c->listening_port = *allocated_listen_port;
        else
            c->listening_port = listen_port;
        if (opened != nullptr) opened->push_back(c);
        success = 1;
    }
    if (success == 0) error("channel_setup_fwd_listener: cannot listen to port: %d", listen_port);
    freeaddrinfo(aitop);
    return success;
}

int channel_setup_fwd_listener(int type, const char* listen_addr, int listen_port, int* allocated_listen_port,
                               const char* host_to_connect, int port_to_connect, int gateway_ports,
                               int* addr_in_use = nullptr) {
    // A port the server allocates must be listened on at every address of
    // the request, so a port another program holds on one of them is
    // given back and another one chosen.
    constexpr int ALLOCATION_TRIES = 8;
    for (int attempt = 1;; attempt++) {
        std::vector<ChannelRecord*> opened;
        int r = channel_setup_fwd_listener_once(type, listen_addr, listen_port, allocated_listen_port,
                                                host_to_connect, port_to_connect, gateway_ports, addr_in_use,
                                                attempt < ALLOCATION_TRIES ? &opened : nullptr);
        if (r != -1) return r;
        debug("channel_setup_fwd_listener: allocated port %d is taken elsewhere, trying another",
              allocated_listen_port != nullptr ? *allocated_listen_port : 0);
        for (ChannelRecord* c : opened) channel_free(c);
        if (addr_in_use != nullptr) *addr_in_use = 0;
    }
}

// The bind host a remote-forward request carries.
const char* remote_forward_bind_host(const char* listen_host) {
    bool numeric = (datafellows & VELK_BUG_NUMERIC_RFWD_ADDR) != 0;
    if (listen_host == nullptr) return numeric ? "127.0.0.1" : "localhost";
    if (*listen_host == '\0' || strcmp(listen_host, "*") == 0) return numeric ? "0.0.0.0" : "";
    return listen_host;
}

// The first user-level remote forward on that port whose recorded bind host
// equals host; entries that recorded no host, or a null host, match by the
// port alone. -1 when none.
int find_remote_forward(const char* host, uint16_t port, bool match_port_zero) {
    for (int i = 0; i < num_permitted_opens; i++) {
        const PermittedOpen* p = &permitted_opens[i];
        if (p->host_to_connect == nullptr) continue;
        if (!(p->listen_port == port || (match_port_zero && p->listen_port == 0))) continue;
        if (host == nullptr || p->listen_host == nullptr || strcmp(p->listen_host, host) == 0) return i;
    }
    return -1;
}

}  // namespace

void channel_set_af(int af) {
    IPv4or6 = af;
}

void channel_reuse_addr(int fd) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1)
        error("setsockopt SO_REUSEADDR fd %d: %s", fd, strerror(errno));
}

int channel_setup_local_fwd_listener(const char* listen_host, int listen_port, const char* host_to_connect,
                                     int port_to_connect, int gateway_ports, int* addr_in_use) {
    return channel_setup_fwd_listener(VELK_CHANNEL_PORT_LISTENER, listen_host, listen_port, nullptr,
                                      host_to_connect, port_to_connect, gateway_ports, addr_in_use);
}

int channel_setup_remote_fwd_listener(const char* listen_address, int listen_port, int* allocated_listen_port,
                                      int gateway_ports) {
    return channel_setup_fwd_listener(VELK_CHANNEL_RPORT_LISTENER, listen_address, listen_port,
                                      allocated_listen_port, nullptr, 0, gateway_ports);
}

int channel_cancel_rport_listener(const char* host, uint16_t port) {
    int found = 0;
    for (uint32_t i = 0; i < channels_alloc; i++) {
        ChannelRecord* c = channels[i];
        if (c == nullptr || c->type != VELK_CHANNEL_RPORT_LISTENER) continue;
        if (c->path != nullptr && strcmp(c->path, host) == 0 && c->listening_port == port) {
            debug2("%s: close channel %d", "channel_cancel_rport_listener", static_cast<int>(i));
            channel_free(c);
            found = 1;
        }
    }
    return found;
}

int channel_cancel_lport_listener(const char* lhost, uint16_t lport, int cport, int gateway_ports) {
    const char* addr = channel_listen_bind_addr(lhost, 1, gateway_ports, nullptr);
    int found = 0;
    for (uint32_t i = 0; i < channels_alloc; i++) {
        ChannelRecord* c = channels[i];
        if (c == nullptr || c->type != VELK_CHANNEL_PORT_LISTENER) continue;
        if (c->listening_port != lport) continue;
        if (cport == -1) {
            if (c->host_port == 0) continue;  // dynamic forwards are kept
        } else if (c->host_port != cport) {
            continue;
        }
        if ((c->listening_addr == nullptr) != (addr == nullptr)) continue;
        if (addr == nullptr || strcmp(c->listening_addr, addr) == 0) {
            debug2("%s: close channel %d", "channel_cancel_lport_listener", static_cast<int>(i));
            channel_free(c);
            found = 1;
        }
    }
    return found;
}

int channel_request_remote_forwarding(const char* listen_host, uint16_t listen_port,
                                      const char* host_to_connect, uint16_t port_to_connect) {
    int success = 0;
    const char* address = nullptr;
    if (compat20) {
        address = remote_forward_bind_host(listen_host);
        packet_start(SSH2_MSG_GLOBAL_REQUEST);
        packet_put_cstring("tcpip-forward");  // request name
        packet_put_char(1);                   // want reply
        packet_put_cstring(address);          // address to bind
        packet_put_int(listen_port);          // port to bind
        packet_send();
        packet_write_wait();
        // The client handles the reply; the request counts as granted.
        success = 1;
    } else {
        packet_start(SSH_CMSG_PORT_FORWARD_REQUEST);
        packet_put_int(listen_port);          // server port
        packet_put_cstring(host_to_connect);  // host to connect
        packet_put_int(port_to_connect);      // port to connect
        packet_send();
        packet_write_wait();
        int type = packet_read();
        switch (type) {
            case SSH_SMSG_SUCCESS:
                success = 1;
                break;
            case SSH_SMSG_FAILURE:
                break;
            default:
                packet_disconnect("Protocol error for port forward request:received packet type %d.", type);
        }
    }
    if (!success) return -1;
    PermittedOpen* entry =
        append_permitted(&permitted_opens, &num_permitted_opens, host_to_connect, port_to_connect);
    entry->listen_port = listen_port;
    // Recorded as sent, so forwards on one port with different bind hosts
    // keep their own targets.
    entry->listen_host = address != nullptr ? xstrdup(address) : nullptr;
    return num_permitted_opens - 1;
}

int channel_request_rforward_cancel(const char* host, uint16_t port) {
    if (!compat20) return -1;
    const char* address = remote_forward_bind_host(host);
    int i = find_remote_forward(address, port, false);
    if (i < 0 && host == nullptr) i = find_remote_forward(nullptr, port, false);
    if (i < 0) {
        debug("%s: requested forward not found", "channel_request_rforward_cancel");
        return -1;
    }
    PermittedOpen* entry = &permitted_opens[i];
    packet_start(SSH2_MSG_GLOBAL_REQUEST);
    packet_put_cstring("cancel-tcpip-forward");                                        // request name
    packet_put_char(0);                                                                // want reply
    packet_put_cstring(entry->listen_host != nullptr ? entry->listen_host : address);  // address to bind
    packet_put_int(port);                                                              // port to bind
    packet_send();
    // The entry keeps its index; it only stops matching.
    clear_permitted_entry(entry);
    return 0;
}

int channel_input_port_forward_request(int is_root, int gateway_ports) {
    auto port = static_cast<uint16_t>(packet_get_int());              // server port
    char* hostname = static_cast<char*>(packet_get_string(nullptr));  // host to connect
    auto host_port = static_cast<uint16_t>(packet_get_int());         // port to connect
    if (port < IPPORT_RESERVED && !is_root)
        packet_disconnect("Requested forwarding of port %d but user is not root.", port);
    if (host_port == 0) packet_disconnect("Dynamic forwarding denied.");
    int success = channel_setup_local_fwd_listener(nullptr, port, hostname, host_port, gateway_ports);
    xfree(hostname);
    return success ? 0 : -1;
}

// ---- Permission lists ----

void channel_permit_all_opens() {
    if (num_permitted_opens == 0) all_opens_permitted = 1;
}

void channel_add_permitted_opens(const char* host, int port) {
    debug("allow port forwarding to host %s port %d", host, port);
    append_permitted(&permitted_opens, &num_permitted_opens, host, port);
    all_opens_permitted = 0;
}

void channel_update_permitted_opens(int idx, int newport) {
    if (idx < 0 || idx >= num_permitted_opens) {
        debug("channel_update_permitted_opens: index out of range: %d num_permitted_opens %d", idx,
              num_permitted_opens);
        return;
    }
    PermittedOpen* entry = &permitted_opens[idx];
    debug("%s allowed port %d for forwarding to host %s port %d", newport > 0 ? "Updating" : "Removing",
          newport, nonnull(entry->host_to_connect), entry->port_to_connect);
    if (newport > 0) {
        entry->listen_port = (datafellows & VELK_BUG_NO_DYNAMIC_RPORT) ? 0 : static_cast<uint16_t>(newport);
    } else {
        // A port of 0 would match every listen port: it removes the entry too.
        clear_permitted_entry(entry);
    }
}

void channel_clear_permitted_opens() {
    clear_list(&permitted_opens, &num_permitted_opens);
}

int channel_add_adm_permitted_opens(const char* host, int port) {
    debug("config allows port forwarding to host %s port %d", host, port);
    append_permitted(&permitted_adm_opens, &num_adm_permitted_opens, host, port);
    return num_adm_permitted_opens;
}

void channel_disable_adm_local_opens() {
    channel_clear_adm_permitted_opens();
    permitted_adm_opens = static_cast<PermittedOpen*>(xcalloc(1, sizeof(PermittedOpen)));
    num_adm_permitted_opens = 1;
}

void channel_clear_adm_permitted_opens() {
    clear_list(&permitted_adm_opens, &num_adm_permitted_opens);
}

void channel_print_adm_permitted_opens() {
    printf("permitopen");
    if (num_adm_permitted_opens == 0) {
        printf(" any\n");
        return;
    }
    for (int i = 0; i < num_adm_permitted_opens; i++) {
        const PermittedOpen* entry = &permitted_adm_opens[i];
        if (entry->host_to_connect == nullptr)
            printf(" none");
        else
            printf(" %s:%d", entry->host_to_connect, entry->port_to_connect);
    }
    printf("\n");
}

int permitopen_port(const char* p) {
    if (p == nullptr) return -1;
    if (strcmp(p, "*") == 0) return 0;
    int port = a2port(p);
    if (port > 0) return port;
    return -1;
}

// ---- Outgoing connections ----

ChannelRecord* channel_connect_to(const char* host, uint16_t port, const char* ctype, const char* rname) {
    int permit = all_opens_permitted;
    if (!permit) {
        for (int i = 0; i < num_permitted_opens; i++) {
            const PermittedOpen* p = &permitted_opens[i];
            if (p->host_to_connect != nullptr && port_match(p->port_to_connect, port) &&
                strcmp(p->host_to_connect, host) == 0)
                permit = 1;
        }
    }
    int permit_adm = 1;
    if (num_adm_permitted_opens > 0) {
        permit_adm = 0;
        for (int i = 0; i < num_adm_permitted_opens; i++) {
            const PermittedOpen* p = &permitted_adm_opens[i];
            if (p->host_to_connect != nullptr && port_match(p->port_to_connect, port) &&
                strcmp(p->host_to_connect, host) == 0)
                permit_adm = 1;
        }
    }
    if (!permit || !permit_adm) {
        logit("Received request to connect to host %.100s port %d, but the request was denied.", host, port);
        return nullptr;
    }
    return connect_to(host, port, ctype, rname);
}

ChannelRecord* channel_connect_by_listen_address(const char* listen_host, uint16_t listen_port,
                                                 const char* ctype, const char* rname) {
    int i = find_remote_forward(listen_host, listen_port, true);
    // A server that names the bound address differently from the request
    // still reaches the forward of that port.
    if (i < 0 && listen_host != nullptr) i = find_remote_forward(nullptr, listen_port, true);
    if (i < 0) {
        error("WARNING: Server requests forwarding for unknown listen_port %d", listen_port);
        return nullptr;
    }
    return connect_to(permitted_opens[i].host_to_connect, permitted_opens[i].port_to_connect, ctype, rname);
}

ChannelRecord* connect_to(const char* host, uint16_t port, const char* ctype, const char* rname) {
    ConnectContext cctx;
    memset(&cctx, 0, sizeof(cctx));
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = IPv4or6;
    hints.ai_socktype = SOCK_STREAM;
    char strport[NI_MAXSERV];
    snprintf(strport, sizeof(strport), "%u", port);
    int gaierr = getaddrinfo(host, strport, &hints, &cctx.addresses);
    if (gaierr != 0) {
        error("connect_to %.100s: unknown host (%s)", host, velk_gai_strerror(gaierr));
        return nullptr;
    }
    cctx.host = xstrdup(host);
    cctx.port = port;
    cctx.next_address = cctx.addresses;
    int sock = connect_next(&cctx);
    if (sock == -1) {
        error("connect to %.100s port %d failed: %s", host, port, strerror(errno));
        connect_context_free(&cctx);
        return nullptr;
    }
    ChannelRecord* c = channel_new(ctype, VELK_CHANNEL_CONNECTING, sock, sock, -1, CHAN_TCP_WINDOW_DEFAULT,
                                   CHAN_TCP_PACKET_DEFAULT, 0, rname, 1);
    c->connect_ctx = cctx;
    return c;
}

int connect_next(ConnectContext* cctx) {
    for (; cctx->next_address != nullptr; cctx->next_address = cctx->next_address->ai_next) {
        struct addrinfo* ai = cctx->next_address;
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        char ntop[NI_MAXHOST];
        char strport[NI_MAXSERV];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, ntop, sizeof(ntop), strport, sizeof(strport),
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            error("connect_next: getnameinfo failed");
            continue;
        }
        int sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (sock < 0) {
            if (ai->ai_next == nullptr)
                error("socket: %.100s", strerror(errno));
            else
                verbose("socket: %.100s", strerror(errno));
            continue;
        }
        if (set_nonblock(sock) == -1) fatal("%s: set_nonblock(%d)", "connect_next", sock);
        if (connect(sock, ai->ai_addr, ai->ai_addrlen) == -1 && errno != EINPROGRESS) {
            debug("connect_next: host %.100s ([%.100s]:%s): %.100s", cctx->host, ntop, strport,
                  strerror(errno));
            int saved_errno = errno;
            close(sock);
            errno = saved_errno;  // kept for the caller's message
            continue;
        }
        debug("connect_next: host %.100s ([%.100s]:%s) in progress, fd=%d", cctx->host, ntop, strport, sock);
        cctx->next_address = ai->ai_next;
        set_nodelay(sock);
        return sock;
    }
    return -1;
}

void connect_context_free(ConnectContext* cctx) {
    if (cctx->host != nullptr) xfree(cctx->host);
    if (cctx->addresses != nullptr) freeaddrinfo(cctx->addresses);
    memset(cctx, 0, sizeof(*cctx));
}

ChannelRecord* channel_connect_stdio_fwd(const char* host_to_connect, uint16_t port_to_connect, int in,
                                         int out, int nonblock) {
    debug("channel_connect_stdio_fwd %s:%d", host_to_connect, port_to_connect);
    ChannelRecord* c = channel_new("stdio-forward", VELK_CHANNEL_OPENING, in, out, -1,
                                   CHAN_TCP_WINDOW_DEFAULT, CHAN_TCP_PACKET_DEFAULT, 0, "stdio-forward", 0);
    c->path = xstrdup(host_to_connect);
    c->host_port = port_to_connect;
    c->listening_port = 0;
    c->force_drain = 1;
    record_saved_flags(c, in);
    record_saved_flags(c, out);
    channel_attach_fds(c, in, out, -1, 0, nonblock, 0);
    channel_send_port_open(c, "direct-tcpip");
    return c;
}

void channel_restore_stdio_fwd_flags() {
    for (const SavedFdFlags& e : saved_fd_flags)
        if (fcntl(e.fd, F_SETFL, e.flags) == -1) debug("fcntl(%d, F_SETFL): %s", e.fd, strerror(errno));
    saved_fd_flags.clear();
}

void channel_send_port_open(ChannelRecord* c, const char* rtype) {
    char* remote_ipaddr = get_peer_ipaddr(c->sock);
    int remote_port = get_peer_port(c->sock);
    if (remote_port == -1) {
        // Not an Internet socket (standard input, for instance).
        xfree(remote_ipaddr);
        remote_ipaddr = xstrdup("127.0.0.1");
        remote_port = 65535;
    }
    char buf[1024];
    snprintf(buf, sizeof(buf), "%s: listening port %d for %.100s port %d, connect from %.200s port %d", rtype,
             c->listening_port, nonnull(c->path), c->host_port, remote_ipaddr, remote_port);
    if (c->remote_name != nullptr) xfree(c->remote_name);
    c->remote_name = xstrdup(buf);
    const char* path = c->path != nullptr ? c->path : "";
    if (compat20) {
        packet_start(SSH2_MSG_CHANNEL_OPEN);
        packet_put_cstring(rtype);                       // channel type
        packet_put_int(static_cast<uint32_t>(c->self));  // sender channel
        packet_put_int(c->local_window_max);             // initial window size
        packet_put_int(c->local_maxpacket);              // maximum packet size
        packet_put_cstring(path);                        // host to connect / address that was connected
        if (strcmp(rtype, "direct-tcpip") == 0)
            packet_put_int(static_cast<uint32_t>(c->host_port));  // port to connect
        else
            packet_put_int(static_cast<uint32_t>(c->listening_port));  // port that was connected
        packet_put_cstring(remote_ipaddr);                             // originator address
        packet_put_int(static_cast<uint32_t>(remote_port));            // originator port
    } else {
        packet_start(SSH_MSG_PORT_OPEN);
        packet_put_int(static_cast<uint32_t>(c->self));       // local channel
        packet_put_cstring(path);                             // host name
        packet_put_int(static_cast<uint32_t>(c->host_port));  // port
        if (packet_get_protocol_flags() & PROTOFLAG_HOST_IN_FWD_OPEN) packet_put_cstring(c->remote_name);
    }
    packet_send();
    xfree(remote_ipaddr);
}

// ======================================================================
// Dynamic forwarding
// ======================================================================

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
    int found = 0;
    for (uint32_t i = header_len; i < have; i++) {
        if (p[i] == '\0') {
            found++;
            if (found == need) break;
        }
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

    const char* user = static_cast<const char*>(buffer_ptr(&c->input));
    uint32_t len = static_cast<uint32_t>(strlen(user));
    debug2("channel %d: decode socks4: user %s/%d", c->self, user, len);
    buffer_consume(&c->input, len + 1);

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
    if (command != 1) {
        debug("channel %d: cannot handle: %s cn %d", c->self, need == 1 ? "SOCKS4" : "SOCKS4A", command);
        return -1;
    }
    // Version 0, granted, port and address zero.
    const unsigned char reply[header_len] = {0, 90, 0, 0, 0, 0, 0, 0};
    buffer_append(&c->output, reply, sizeof(reply));
    return 1;
}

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
        fdset_set(c->sock, writeset);
        c->flags |= CHANNEL_FLAG_SOCKS5_AUTH_DONE;
        debug2("channel %d: socks5 auth done", c->self);
        return 0;  // the request follows
    }

    debug2("channel %d: socks5 post auth", c->self);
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
    uint32_t need = 4 + addrlen + 2;
    if (atyp == atyp_domain) need++;
    if (have < need) return 0;

    buffer_consume(&c->input, 4);
    if (atyp == atyp_domain) buffer_consume(&c->input, 1);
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

// ======================================================================
// X11 and agent forwarding
// ======================================================================

int x11_create_display_inet(int x11_display_offset, int x11_use_localhost, int single_connection,
                            unsigned int* display_numberp, int** chanids) {
    if (chanids == nullptr) return -1;
    int socks[X11_MAX_SOCKS];
    int num_socks = 0;
    unsigned int display_number;
    for (display_number = static_cast<unsigned int>(x11_display_offset); display_number < X11_MAX_DISPLAYS;
         display_number++) {
        int port = X11_PORT_BASE + static_cast<int>(display_number);
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = IPv4or6;
        hints.ai_flags = x11_use_localhost ? 0 : AI_PASSIVE;
        hints.ai_socktype = SOCK_STREAM;
        char strport[NI_MAXSERV];
        snprintf(strport, sizeof(strport), "%d", port);
        struct addrinfo* aitop = nullptr;
        int gaierr = getaddrinfo(nullptr, strport, &hints, &aitop);
        if (gaierr != 0) {
            error("getaddrinfo: %.100s", velk_gai_strerror(gaierr));
            return -1;
        }
        for (struct addrinfo* ai = aitop; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
            int sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
            if (sock < 0) {
                if (errno != EINVAL && errno != EAFNOSUPPORT && errno != EPFNOSUPPORT) {
                    error("socket: %.100s", strerror(errno));
                    for (int n = 0; n < num_socks; n++) close(socks[n]);
                    freeaddrinfo(aitop);
                    return -1;
                }
                debug("x11_create_display_inet: Socket family %d not supported", ai->ai_family);
                continue;
            }
            if (ai->ai_family == AF_INET6) sock_set_v6only(sock);
            if (x11_use_localhost) channel_reuse_addr(sock);
            if (bind(sock, ai->ai_addr, ai->ai_addrlen) < 0) {
                // This display is taken on one of its addresses: give up
                // all of them and try the next number.
                debug2("bind port %d: %.100s", port, strerror(errno));
                close(sock);
                for (int n = 0; n < num_socks; n++) close(socks[n]);
                num_socks = 0;
                break;
            }
            socks[num_socks++] = sock;
            if (num_socks == X11_MAX_SOCKS) break;
        }
        freeaddrinfo(aitop);
        if (num_socks > 0) break;
    }
    if (display_number >= X11_MAX_DISPLAYS) {
        error("Failed to allocate internet-domain X11 display socket.");
        return -1;
    }
    for (int n = 0; n < num_socks; n++) {
        if (listen(socks[n], LISTEN_BACKLOG) < 0) {
            error("listen: %.100s", strerror(errno));
            for (int m = 0; m < num_socks; m++) close(socks[m]);
            return -1;
        }
    }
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

int x11_check_cookie(ByteBuffer* b) {
    unsigned char* ucp = static_cast<unsigned char*>(buffer_ptr(b));
    if (buffer_len(b) < 12) return 0;
    uint32_t proto_len;
    uint32_t data_len;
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
    uint32_t proto_padded = (proto_len + 3) & ~3U;
    uint32_t data_padded = (data_len + 3) & ~3U;
    if (buffer_len(b) < 12 + proto_padded + data_padded) return 0;
    // Only a client that asked for forwarding has cookies to check against.
    if (x11_saved_proto == nullptr || x11_fake_data == nullptr) {
        debug2("X11 connection uses different authentication protocol.");
        return -1;
    }
    if (proto_len != strlen(x11_saved_proto) || memcmp(ucp + 12, x11_saved_proto, proto_len) != 0) {
        debug2("X11 connection uses different authentication protocol.");
        return -1;
    }
    unsigned char* data = ucp + 12 + proto_padded;
    if (data_len != x11_fake_data_len || timingsafe_bcmp(data, x11_fake_data, x11_fake_data_len) != 0) {
        debug2("X11 auth data does not match fake data.");
        return -1;
    }
    if (x11_fake_data_len != x11_saved_data_len) {
        error("X11 fake_data_len %d != saved_data_len %d", x11_fake_data_len, x11_saved_data_len);
        return -1;
    }
    memcpy(data, x11_saved_data, x11_saved_data_len);
    return 1;
}

void x11_request_forwarding_with_spoofing(int client_session_id, const char* disp, const char* proto,
                                          const char* data, int want_reply) {
    auto data_len = static_cast<uint32_t>(strlen(data) / 2);
    if (x11_saved_display == nullptr) {
        x11_saved_display = xstrdup(disp);
    } else if (strcmp(disp, x11_saved_display) != 0) {
        error("x11_request_forwarding_with_spoofing: different $DISPLAY already forwarded");
        return;
    }
    int screen_number = 0;
    const char* cp = strchr(disp, ':');
    if (cp != nullptr) cp = strchr(cp, '.');
    if (cp != nullptr) screen_number = static_cast<int>(strtonum(cp + 1, 0, 400, nullptr));

    if (x11_saved_proto == nullptr) {
        x11_saved_proto = xstrdup(proto);
        size_t alloc_len = data_len > 0 ? data_len : 1;
        x11_saved_data = static_cast<unsigned char*>(xmalloc(alloc_len));
        x11_fake_data = static_cast<unsigned char*>(xmalloc(alloc_len));
        uint32_t rnd = 0;
        for (uint32_t i = 0; i < data_len; i++) {
            unsigned int value;
            if (sscanf(data + 2 * i, "%2x", &value) != 1)
                fatal("x11_request_forwarding: bad authentication data: %.100s", data);
            if (i % 4 == 0) rnd = arc4random();
            x11_saved_data[i] = static_cast<unsigned char>(value);
            x11_fake_data[i] = static_cast<unsigned char>(rnd & 0xff);
            rnd >>= 8;
        }
        x11_saved_data_len = data_len;
        x11_fake_data_len = data_len;
    }
    char* new_data = tohex(x11_fake_data, x11_fake_data_len);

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
    memcpy(addr.sun_path, path, strlen(path));
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) return sock;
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

int x11_connect_display() {
    const char* display = getenv("DISPLAY");
    if (display == nullptr) {
        error("DISPLAY not set.");
        return -1;
    }
    unsigned int display_number;
    if (strncmp(display, "unix:", 5) == 0 || display[0] == ':') {
        if (sscanf(strrchr(display, ':') + 1, "%u", &display_number) != 1) {
            error("Could not parse display number from DISPLAY: %.100s", display);
            return -1;
        }
        return x11_connect_unix_display(display_number);
    }
    char buf[1024];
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
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = IPv4or6;
    hints.ai_socktype = SOCK_STREAM;
    char strport[NI_MAXSERV];
    snprintf(strport, sizeof(strport), "%u", port);
    struct addrinfo* aitop = nullptr;
    int gaierr = getaddrinfo(buf, strport, &hints, &aitop);
    if (gaierr != 0) {
        error("%.100s: unknown host. (%s)", buf, velk_gai_strerror(gaierr));
        return -1;
    }
    int sock = -1;
    int last_errno = 0;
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
    set_nodelay(sock);
    return sock;
}

void x11_input_open(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    debug("Received X11 open request.");
    uint32_t remote_id = packet_get_int();  // remote channel
    char* remote_host;
    if (packet_get_protocol_flags() & PROTOFLAG_HOST_IN_FWD_OPEN)
        remote_host = static_cast<char*>(packet_get_string(nullptr));  // originator
    else
        remote_host = xstrdup("unknown (remote did not supply name)");
    packet_check_eom();

    ChannelRecord* c = nullptr;
    int sock = x11_connect_display();
    if (sock != -1) {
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

void auth_request_forwarding() {
    packet_start(SSH_CMSG_AGENT_REQUEST_FORWARDING);
    packet_send();
    packet_write_wait();
}

void channel_send_window_changes() {
    for (uint32_t i = 0; i < channels_alloc; i++) {
        ChannelRecord* c = channels[i];
        if (c == nullptr || !c->client_tty || c->type != VELK_CHANNEL_OPEN) continue;
        struct winsize ws;
        if (ioctl(c->rfd, TIOCGWINSZ, &ws) < 0) continue;
        channel_request_start(static_cast<int>(i), "window-change", 0);
        packet_put_int(ws.ws_col);     // terminal width, columns
        packet_put_int(ws.ws_row);     // terminal height, rows
        packet_put_int(ws.ws_xpixel);  // terminal width, pixels
        packet_put_int(ws.ws_ypixel);  // terminal height, pixels
        packet_send();
    }
}

}  // namespace velk
