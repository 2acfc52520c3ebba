// The channel table and its records: creating, looking up and freeing
// channels, their descriptors, the listing of open channels and the
// callbacks an owner registers.
#include "protocol/channels.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/channels_internal.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/xmalloc.h"

namespace velk {

// ---- The channel table ----
ChannelRecord** channels = nullptr;
// Counts slots, not channels. Freed channels leave null slots behind, so loops over the table must
// test the pointer.
uint32_t channels_alloc = 0;
// Highest rfd, wfd or efd in the table, 0 when there is none. channel_attach_fds raises it, and
// channel_find_maxfd recomputes it after the highest one is closed.
int channel_max_fd = 0;

// ---- File status flags of standard-input forward descriptors ----
std::vector<SavedFdFlags> saved_fd_flags;

namespace {

constexpr uint32_t CHANNEL_TABLE_STEP = 10;
// Tested before the table grows, so 10000 slots still become 10010 and the growth after that is
// fatal.
constexpr uint32_t CHANNEL_TABLE_LIMIT = 10000;

// Restores the recorded flags of fd before the channel layer closes it. A
// sibling descriptor of the same channel that stays open may share the open
// file description: it is made non-blocking again, so a running forward
// never turns blocking.
void restore_saved_flags(int fd) {
    for (size_t i = 0; i < saved_fd_flags.size(); i++) {
        if (saved_fd_flags[i].fd != fd) continue;
        // Copied because the erase below would leave a reference pointing at another entry, while
        // the flags and owner are still needed.
        SavedFdFlags entry = saved_fd_flags[i];
        saved_fd_flags.erase(saved_fd_flags.begin() + static_cast<long>(i));
        if (fcntl(fd, F_SETFL, entry.flags) == -1) debug("fcntl(%d, F_SETFL): %s", fd, strerror(errno));
        for (const SavedFdFlags& other : saved_fd_flags)
            if (other.self == entry.self && other.fd != fd) set_nonblock(other.fd);
        return;
    }
}

// Drops the record without touching the descriptor, for closes that must leave the shared file
// status flags as they are.
void forget_saved_flags(int fd) {
    std::erase_if(saved_fd_flags, [fd](const SavedFdFlags& e) { return e.fd == fd; });
}

// Closes every distinct descriptor of the channel once. Fields that repeat a number are set to -1
// first: with rfd and wfd both 5 and no sock, wfd is cleared and 5 is closed through rfd. A second
// close of the same number could hit an unrelated descriptor opened in between.
void channel_close_fds(ChannelRecord* c) {
    close_sock_fds(c);
    if (c->wfd == c->rfd) c->wfd = -1;
    if (c->efd == c->rfd || c->efd == c->wfd) c->efd = -1;
    channel_close_fd(&c->rfd);
    channel_close_fd(&c->wfd);
    channel_close_fd(&c->efd);
}

// Decides which channels channel_lookup hands out. Listeners, closed channels, zombies, agent
// sockets and mux channels are not public, and neither is a type added later until it is listed
// here.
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

}  // namespace

// Passing a null pointer to a %s conversion is undefined, so log calls go through this.
const char* nonnull(const char* s) {
    return s != nullptr ? s : "(null)";
}

// Scans the whole table. sock needs no look of its own, since channel_attach_fds sets it only to
// the value of rfd.
void channel_find_maxfd() {
    int max = 0;
    for (uint32_t i = 0; i < channels_alloc; i++) {
        const ChannelRecord* c = channels[i];
        if (c == nullptr) continue;
        max = std::max({max, c->rfd, c->wfd, c->efd});
    }
    channel_max_fd = max;
}

// Must run before the descriptor is made non-blocking, because it records the flags as they are
// now and channel_close_fd puts exactly those back. If they cannot be read, the error is logged
// and nothing will be restored.
void record_saved_flags(ChannelRecord* c, int fd) {
    if (fd == -1) return;
    // The first record wins; a later call might see flags the channel layer has already changed.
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

// Public channels and the protocol-1.3 channels waiting for a close confirmation.
ChannelRecord* channel_lookup_or_closed(int id) {
    // Unlike channel_by_id this fails without logging, so a caller that wants a message must write
    // its own.
    if (id < 0 || static_cast<uint32_t>(id) >= channels_alloc) return nullptr;
    ChannelRecord* c = channels[id];
    if (c == nullptr) return nullptr;
    if (channel_is_public(c) || c->type == VELK_CHANNEL_CLOSED) return c;
    return nullptr;
}

// For messages whose whole body is the recipient channel. The peer's channel number must be known,
// because remote_id starts at -1.
void send_channel_message(uint8_t type, const ChannelRecord* c) {
    packet_start(type);
    packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
    packet_send();
}

// Puts a new channel in the lowest free slot, and the slot index becomes its id, so ids of freed
// channels are used again. remote_name is copied, but ctype is kept as a pointer and must outlive
// the channel. The descriptors belong to the channel from here on and are closed by channel_free.
ChannelRecord* channel_new(const char* ctype, int type, int rfd, int wfd, int efd, uint32_t window,
                           uint32_t maxpack, int extusage, const char* remote_name, int nonblock) {
    if (channels_alloc == 0) {
        channels_alloc = CHANNEL_TABLE_STEP;
        channels = static_cast<ChannelRecord**>(xcalloc(channels_alloc, sizeof(ChannelRecord*)));
    }
    // A value of channels_alloc means that no slot is free. With 10 slots in use found stays 10,
    // which is the first new slot once the table has grown to 20.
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
        // Reallocated memory is not cleared, and a slot counts as free only when it is null.
        for (uint32_t i = channels_alloc; i < channels_alloc + CHANNEL_TABLE_STEP; i++) channels[i] = nullptr;
        channels_alloc += CHANNEL_TABLE_STEP;
        debug2("channel: expanding %d", channels_alloc);
    }
    // Zeroed memory leaves the callbacks, strings and confirm list null, which channel_free relies
    // on when it decides what to release.
    auto* c = static_cast<ChannelRecord*>(xcalloc(1, sizeof(ChannelRecord)));
    channels[found] = c;
    buffer_init(&c->input);
    buffer_init(&c->output);
    buffer_init(&c->extended);
    c->type = type;
    c->self = static_cast<int>(found);
    // Stays -1 until the peer's channel number is known; channel_find_open skips such channels.
    c->remote_id = -1;
    c->istate = CHAN_INPUT_OPEN;
    c->ostate = CHAN_OUTPUT_OPEN;
    // 0 is a valid descriptor, so the zeroed fields must be set to -1 before anything can close
    // them.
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

// Returns a channel of any type, including listeners and zombies. A bad or free id is logged and
// gives null.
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

// Like channel_by_id, but refuses channels that are not public, so an id naming a listener, for
// example, gives null.
ChannelRecord* channel_lookup(int id) {
    ChannelRecord* c = channel_by_id(id);
    if (c == nullptr) return nullptr;
    if (channel_is_public(c)) return c;
    logit("Non-public channel %d, type %d.", id, c->type);
    return nullptr;
}

// Stores the descriptors and sets them up: closed on exec and, if asked, non-blocking. Any of them
// may be -1 and they may repeat. Descriptors already in the record are overwritten without being
// closed.
void channel_attach_fds(ChannelRecord* c, int rfd, int wfd, int efd, int extusage, int nonblock, int is_tty) {
    channel_max_fd = std::max({channel_max_fd, rfd, wfd, efd});
    if (rfd != -1) fcntl(rfd, F_SETFD, FD_CLOEXEC);
    if (wfd != -1 && wfd != rfd) fcntl(wfd, F_SETFD, FD_CLOEXEC);
    if (efd != -1 && efd != rfd && efd != wfd) fcntl(efd, F_SETFD, FD_CLOEXEC);
    c->rfd = rfd;
    c->wfd = wfd;
    // One descriptor for both directions is treated as a socket: 7 and 7 give sock 7, a pipe pair
    // 5 and 6 gives -1.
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

// Turns a larval channel into an open one once its descriptors exist; any other type is fatal. The
// whole window_max is announced as an increment, so both sides agree on the window only if the
// channel was opened with a window of 0.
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

// Closes one descriptor and sets the field to -1, even if close fails. Other fields holding the
// same number are not touched, so callers clear those first. Returns 0 for -1, otherwise the
// result of close.
int channel_close_fd(int* fdp) {
    int fd = *fdp;
    if (fd == -1) return 0;
    // Has to come before close, since afterwards the number no longer refers to this file.
    restore_saved_flags(fd);
    int ret = close(fd);
    *fdp = -1;
    // Takes the descriptor out of the sets being walked, so that a new descriptor given the same
    // number is not mistaken for a ready one.
    if (walk_readset != nullptr && fd <= walk_maxfd) {
        fdset_clr(fd, walk_readset);
        fdset_clr(fd, walk_writeset);
    }
    // Runs after the field became -1; otherwise the scan would find the closed number again.
    if (fd == channel_max_fd) channel_find_maxfd();
    return ret;
}

// Releases everything the channel owns and then the record itself, so no pointer to it may be used
// afterwards. The record stays in the table until the callbacks have run, which lets them still
// find it by id, but by then its descriptors are closed and its buffers freed.
void channel_free(ChannelRecord* c) {
    channel_forget_kept(c);
    uint32_t n = 0;
    for (uint32_t i = 0; i < channels_alloc; i++)
        if (channels[i] != nullptr) n++;
    debug("channel %d: free: %s, nchannels %u", c->self, c->remote_name != nullptr ? c->remote_name : "???",
          n);

    // Built while the channel is still intact, so the listing shows its last state.
    char* s = channel_open_message();
    debug3("channel %d: status: %s", c->self, s);
    xfree(s);

    // shutdown ends the connection even if another process holds a copy of the socket; close alone
    // would not.
    if (c->sock != -1) shutdown(c->sock, SHUT_RDWR);
    channel_close_fds(c);
    // A channel freed while it still connects would leak its address list.
    connect_context_free(&c->connect_ctx);
    // The id may soon belong to a new channel, which must not inherit leftover entries.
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
    // Confirmations still waiting will get no reply, so their owners are told through abandon, in
    // the order of registration. Only the list node is freed here; ctx is left to the callback.
    while (c->status_confirms != nullptr) {
        ChannelStatusConfirm* cc = c->status_confirms;
        if (cc->abandon != nullptr) cc->abandon(c, cc->ctx);
        c->status_confirms = cc->next;
        explicit_bzero(cc, sizeof(*cc));
        xfree(cc);
    }
    // Runs only when both are set, so a filter registered with a null context gets no cleanup
    // call.
    if (c->filter_cleanup != nullptr && c->filter_ctx != nullptr) c->filter_cleanup(c->self, c->filter_ctx);
    channels[c->self] = nullptr;
    xfree(c);
}

// Frees the channels but keeps the table, whose empty slots can be filled again.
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
        // Calls close directly, because channel_close_fd would restore the saved flags. Clearing
        // every field with the same number keeps a shared descriptor from being closed twice. The
        // records themselves stay in the table.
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

// Frees the listening channels of these four types; mux listeners are left running. Closing the
// socket first sets sock to -1, so channel_free does not call shutdown on it.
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

// Returns 0 as soon as one open channel has more output waiting than the maximum packet size,
// which lets a caller hold back further input. Exactly that size still passes, and channels of
// other types are ignored.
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

// Tells whether any channel still has work that should keep the connection up. Listeners, larval
// channels and those still connecting do not count. A type that cannot occur in the protocol
// version in use is fatal, as is an unknown one, so a new type must be added to this switch and
// the two below.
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

// Returns the lowest id of a channel the peer can be addressed on, or -1. The choice differs from
// channel_still_open: larval channels and agent sockets count here if their remote id is known,
// while opening channels do not.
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

// Returns a new string that the caller releases with xfree. Without any listed channel it holds
// just the header line.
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
                // The name is limited to 300 characters, so the line with all its numbers fits the
                // 1024 bytes.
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
    // The buffer holds no terminator until here, and xstrdup below needs one.
    buffer_append(&buffer, "\0", 1);
    char* cp = xstrdup(static_cast<const char*>(buffer_ptr(&buffer)));
    buffer_free(&buffer);
    return cp;
}

namespace {

// The channel an owner's call names, found by lookup; null, with the call's
// name logged, when there is none.
ChannelRecord* channel_for_call(ChannelRecord* (*lookup)(int), int id, const char* caller) {
    ChannelRecord* c = lookup(id);
    if (c == nullptr) logit("%s: %d: bad id", caller, id);
    return c;
}

}  // namespace

// Announces the channel to the peer under our own number, since the peer's is not known yet. The
// window sent is the number of bytes the peer may send before it needs an adjustment.
void channel_send_open(int id) {
    ChannelRecord* c = channel_for_call(channel_lookup, id, "channel_send_open");
    if (c == nullptr) return;
    debug2("channel %d: send open", id);
    packet_start(SSH2_MSG_CHANNEL_OPEN);
    packet_put_cstring(c->ctype);                    // channel type
    packet_put_int(static_cast<uint32_t>(c->self));  // sender channel
    packet_put_int(c->local_window);                 // initial window size
    packet_put_int(c->local_maxpacket);              // maximum packet size
    packet_send();
}

// Leaves the packet open: the caller appends the fields of the request type and then sends it.
// With an unknown id no packet is started, so the id must be valid before anything is appended.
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

// Queues a callback for the reply to a channel request. SSH answers the requests of a channel in
// the order they were sent, so new entries go to the end of the list. A null abandon_cb is
// allowed, and an unknown id is fatal.
void channel_register_status_confirm(int id, ChannelConfirmCb cb, ChannelConfirmAbandonCb abandon_cb,
                                     void* ctx) {
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr) fatal("channel_register_expect: %d: bad id", id);
    auto* cc = static_cast<ChannelStatusConfirm*>(xcalloc(1, sizeof(ChannelStatusConfirm)));
    cc->reply = cb;
    cc->abandon = abandon_cb;
    cc->ctx = ctx;
    cc->next = nullptr;
    // Walking the address of the link rather than the node lets an empty list and a longer one
    // take the same path.
    ChannelStatusConfirm** tail = &c->status_confirms;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = cc;
}

// Holds one callback; registering again replaces the earlier one and its context.
void channel_register_open_confirm(int id, ChannelOpenFn fn, void* ctx) {
    ChannelRecord* c = channel_for_call(channel_lookup, id, "channel_register_open_confirm");
    if (c == nullptr) return;
    c->open_confirm = fn;
    c->open_confirm_ctx = ctx;
}

// Uses channel_by_id, so an owner can also register on a channel that is not public, such as a
// listener.
void channel_register_cleanup(int id, ChannelCleanupFn fn, int do_close) {
    ChannelRecord* c = channel_for_call(channel_by_id, id, "channel_register_cleanup");
    if (c == nullptr) return;
    c->detach_user = fn;
    c->detach_close = do_close;
}

void channel_cancel_cleanup(int id) {
    ChannelRecord* c = channel_for_call(channel_by_id, id, "channel_cancel_cleanup");
    if (c == nullptr) return;
    c->detach_user = nullptr;
    c->detach_close = 0;
}

// Replaces any earlier filter without calling its cleanup. channel_free passes ctx to cfn, so ctx
// must stay valid until then.
void channel_register_filter(int id, ChannelInputFilter ifn, ChannelOutputFilter ofn,
                             ChannelFilterCleanup cfn, void* ctx) {
    ChannelRecord* c = channel_for_call(channel_lookup, id, "channel_register_filter");
    if (c == nullptr) return;
    c->input_filter = ifn;
    c->output_filter = ofn;
    c->filter_ctx = ctx;
    c->filter_cleanup = cfn;
}

}  // namespace velk
