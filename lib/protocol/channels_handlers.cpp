// The channel handlers by channel type: what each type waits for before
// select and does after it (accepting on listeners, moving data between
// descriptors and buffers, completing connects), the tables that hold them
// for the protocol in use, and the walk that runs them.
#include "protocol/channels.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "protocol/channels_internal.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "protocol/ssh2.h"
#include "support/bufaux.h"
#include "support/canohost.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/xmalloc.h"

namespace velk {

// ---- Handler tables, filled once per process ----
ChannelHandler channel_pre[VELK_CHANNEL_MAX_TYPE];
// Both tables are indexed by channel type. A null entry means that the type has nothing to do in
// that phase; channel_handler still runs garbage collection on such a channel.
ChannelHandler channel_post[VELK_CHANNEL_MAX_TYPE];

namespace {

// Protocol 1.3 gives the number of INPUT_EOF this meaning.
constexpr uint8_t MSG13_CHANNEL_CLOSE = 24;

// Set by the first walk in channel_handler, so the tables follow the protocol flags as they stood
// then. A later change of protocol takes effect only if channel_init_handlers is called again.
bool did_init = false;

// Guards the index into the handler tables, which have VELK_CHANNEL_MAX_TYPE entries.
// VELK_CHANNEL_X11_LISTENER is the lowest type accepted, and the upper bound is exclusive.
bool channel_type_is_valid(int type) {
    return type >= VELK_CHANNEL_X11_LISTENER && type < VELK_CHANNEL_MAX_TYPE;
}

// POSIX lets the two names have different values, so both are tested. The data paths treat this as
// "try again after the next select", except in the forced reads, where it counts as the end of the
// input.
bool is_eagain(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

// An accept that failed for lack of descriptors leaves the listener alone
// for a second instead of spinning on it.
void accept_failed(ChannelRecord* c) {
    // Other accept errors set no delay, so the listener is tried again in the next round. With
    // notbefore one second ahead, channel_handler skips both phases of this channel until the
    // clock reaches it, and the pending connection does not wake select at once again.
    if (errno == EMFILE || errno == ENFILE) c->notbefore = time(nullptr) + 1;
}

// Peer address area handed to accept.
union AcceptAddress {
    // The byte array makes the area at least 256 bytes, whatever size the platform gives
    // sockaddr_storage, and the storage member gives it the alignment an address needs.
    struct sockaddr_storage storage;
    unsigned char bytes[256];
};

// Returns the new descriptor, or -1 with errno set. The address is dropped on return; a caller
// that wants the peer's address asks for it from the new socket, as the X11 listener does.
int accept_on(ChannelRecord* c) {
    AcceptAddress addr;
    memset(&addr, 0, sizeof(addr));
    // accept reads this as the room available and overwrites it with the address length, so it has
    // to be set before each call.
    socklen_t addrlen = sizeof(addr);
    return accept(c->sock, reinterpret_cast<struct sockaddr*>(&addr), &addrlen);
}

// Shared by the listener types: a pending connection shows up as readability, and the post handler
// of the type then does the accept.
void channel_pre_listener(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)writeset;
    fdset_set(c->sock, readset);
}

// A non-blocking connect reports its end, good or bad, as writability. channel_post_connecting
// then finds out which of the two it was.
void channel_pre_connecting(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)readset;
    debug3("channel %d: waiting for connection", c->self);
    fdset_set(c->sock, writeset);
}

void channel_pre_open(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    // Input is read only while less is queued than can be sent: the peer's window in protocol 2,
    // one packet's size otherwise. With a window of 0 nothing is read, so a slow peer holds back
    // the local writer instead of filling the buffer.
    uint32_t limit = compat20 ? c->remote_window : packet_get_maxsize();
    if (c->istate == CHAN_INPUT_OPEN && limit > 0 && buffer_len(&c->input) < limit &&
        buffer_check_alloc(&c->input, CHAN_RBUF))
        fdset_set(c->rfd, readset);
    // In the wait-drain state no new output is expected, but what is queued must still go out.
    // Only with the buffer empty may the output side move on through chan_obuf_empty.
    if (c->ostate == CHAN_OUTPUT_OPEN || c->ostate == CHAN_OUTPUT_WAIT_DRAIN) {
        if (buffer_len(&c->output) > 0) {
            fdset_set(c->wfd, writeset);
        } else if (c->ostate == CHAN_OUTPUT_WAIT_DRAIN) {
            // Extended data may still be on its way to efd after the plain output has run out.
            // Reporting the output as empty is put off until that is finished, and the test is
            // repeated on each walk.
            if (chan_extended_output_active(c))
                debug2("channel %d: obuf_empty delayed efd %d/(%d)", c->self, c->efd,
                       buffer_len(&c->extended));
            else
                chan_obuf_empty(c);
        }
    }
    // Extended data exists only in protocol 2. The descriptor is served as long as one of the two
    // directions is not closed, so efd can outlast rfd or wfd.
    if (compat20 && c->efd != -1 && !(c->istate == CHAN_INPUT_CLOSED && c->ostate == CHAN_OUTPUT_CLOSED)) {
        // The direction follows extended_usage: for CHANNEL_EXT_WRITE the peer's data goes out to
        // efd, otherwise efd is a source. A source is no longer polled once EOF was sent, since no
        // data may follow EOF, and it is held to the peer's window just as plain input is.
        if (c->extended_usage == CHANNEL_EXT_WRITE && buffer_len(&c->extended) > 0)
            fdset_set(c->efd, writeset);
        else if (!(c->flags & CHANNEL_FLAG_EOF_SENT) &&
                 (c->extended_usage == CHANNEL_EXT_READ || c->extended_usage == CHANNEL_EXT_IGNORE) &&
                 buffer_len(&c->extended) < c->remote_window && buffer_check_alloc(&c->extended, CHAN_RBUF))
            fdset_set(c->efd, readset);
    }
}

// Protocol 1.3 has no input and output states to look at: the channel type alone says that both
// directions are open, and both use the one socket.
void channel_pre_open13(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    if (buffer_len(&c->input) < packet_get_maxsize()) fdset_set(c->sock, readset);
    if (buffer_len(&c->output) > 0) fdset_set(c->sock, writeset);
}

// Reached after a read or write on the socket has ended. The input still queued for the peer has
// to leave first; the close message goes out on the first walk that finds the buffer empty, and
// the new type keeps it from being sent twice.
void channel_pre_input_draining13(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)readset;
    (void)writeset;
    if (buffer_len(&c->input) != 0) return;
    send_channel_message(MSG13_CHANNEL_CLOSE, c);
    c->type = VELK_CHANNEL_CLOSED;
    debug2("channel %d: closing after input drain.", c->self);
}

// The last output is written by channel_post_output_draining13, which empties the buffer on an
// error too, so this handler sees an empty buffer in the end and can retire the channel.
void channel_pre_output_draining13(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)readset;
    if (buffer_len(&c->output) == 0)
        chan_mark_dead(c);
    else
        fdset_set(c->sock, writeset);
}

// The peer's first bytes are held in output until the cookie in them has been checked, so nothing
// reaches the X server before that. A result of 1 accepts and -1 rejects; any other leaves the
// type as it is and selects no descriptor, and the check runs again on the next walk.
void channel_pre_x11_open(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    int ret = x11_check_cookie(&c->output);
    if (ret == 1) {
        c->type = VELK_CHANNEL_OPEN;
        // The open handler runs in the same walk so that the output already queued is selected for
        // writing now, not one select round later.
        channel_pre_open(c, readset, writeset);
    } else if (ret == -1) {
        logit("X11 connection rejected because of wrong authentication.");
        debug2("X11 rejected %d i%d/o%d", c->self, c->istate, c->ostate);
        // Both directions are shut through the state machine. Each buffer is cleared first where
        // the step after it depends on that: chan_ibuf_empty reports input as drained, and the
        // rejected output must not be written out.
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

// The same check as channel_pre_x11_open, but with no state machine to go through: a rejected
// channel has its buffers dropped and its descriptors closed at once, and the peer is told with
// the close message.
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
    // No window limits the input here, since control messages are handled locally by mux_rcb.
    // While mux_pause is set, reading stops, and so does the handling of further messages in
    // channel_post_mux_client.
    if (c->istate == CHAN_INPUT_OPEN && !c->mux_pause && buffer_check_alloc(&c->input, CHAN_RBUF))
        fdset_set(c->rfd, readset);
    if (c->istate == CHAN_INPUT_WAIT_DRAIN) {
        // A partial control message is of no use to anyone.
        buffer_clear(&c->input);
        chan_ibuf_empty(c);
        // A control channel has no remote side that would answer with a close, so the end of local
        // input is also taken as the close from the other end, which lets the output side drain
        // and finish.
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
    // Three bytes are the shortest SOCKS5 greeting: version, method count of 1, one method. With
    // less, the decoders have nothing to work on yet. The bytes themselves are read by
    // channel_post_open, which is the post handler of this type.
    if (have < 3) {
        fdset_set(c->sock, readset);
        return;
    }
    const auto* p = static_cast<const unsigned char*>(buffer_ptr(&c->input));
    int ret;
    // The first byte of a SOCKS request is the protocol version. Anything but 4 or 5 cannot become
    // a request by waiting for more, so it ends the channel.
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
        // VELK_CHANNEL_OPENING has no handler in either table, so the client's socket is left
        // alone from here until the type changes. Data it sends meanwhile waits in the kernel.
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
    // With a window of 100 and 40 bytes queued, 60 could be sent, but the size is raised to
    // CHAN_RBUF. With far more window than that, CHAN_READ_MAX is the cap.
    if (compat20 && c->remote_window > have) n = std::min(n, std::max(c->remote_window - have, CHAN_RBUF));
    while (n > CHAN_RBUF && !buffer_check_alloc(&c->input, n)) n /= 2;
    // A result of 0 means that the buffer has no room; the caller then skips the read and the data
    // stays in the descriptor.
    return buffer_check_alloc(&c->input, n) ? n : 0;
}

void channel_read_rfd(ChannelRecord* c, FdWord* readset) {
    // A terminal whose owner wants to be detached on close is read even if select did not report
    // it, so that remaining output is picked up and its end is noticed. In this mode EAGAIN means
    // that nothing is left.
    int force = c->isatty && c->detach_close && c->istate != CHAN_INPUT_CLOSED;
    if (c->rfd == -1 || !(force || fdset_isset(c->rfd, readset))) return;
    // Filtered input and datagrams take the detour over a local array: a filter decides itself
    // what enters the buffer, and a datagram needs a length put in front of it to keep its
    // boundary.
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
        // If 16384 bytes were reserved and 100 were read, the last 16284 are taken off again. On
        // an error len is -1 and counts as 0, so the whole reservation goes. This must come before
        // the early returns below, or unread space would pass for input. The tests after it still
        // need errno from read, hence the save.
        buffer_consume_end(&c->input, want - static_cast<uint32_t>(std::max<ssize_t>(len, 0)));
        errno = saved_errno;
    }
    if (len < 0 && (errno == EINTR || (is_eagain(errno) && !force))) return;
    if (len <= 0) {
        debug2("channel %d: read<=0 rfd %d len %d", c->self, c->rfd, static_cast<int>(len));
        // What an ended read means depends on the stage. A channel not yet open, such as a dynamic
        // one still sending its request, is just dropped; an open one in 1.3 changes type to drain
        // its input; otherwise the state machine closes the input side, and output may go on.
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
    // Plain data needs no step here, as it is already in the input buffer.
    if (c->input_filter != nullptr) {
        if (c->input_filter(c, buf, static_cast<int>(len)) == -1) {
            debug2("channel %d: filter stops", c->self);
            chan_read_failed(c);
        }
    } else if (c->datagram) {
        buffer_put_string(&c->input, buf, static_cast<uint32_t>(len));
    }
}

// The failure path of filters and datagrams: a channel that is not open has no state to wind down
// and is marked dead, an open one closes only its output side.
void write_side_failed(ChannelRecord* c) {
    if (c->type != VELK_CHANNEL_OPEN)
        chan_mark_dead(c);
    else
        chan_write_failed(c);
}

void channel_write_wfd(ChannelRecord* c, FdWord* writeset) {
    if (c->wfd == -1 || !fdset_isset(c->wfd, writeset) || buffer_len(&c->output) == 0) return;
    // Taken before a filter or buffer_get_string can shorten the buffer. The difference at the end
    // is what the peer gets back in window: with 1000 bytes before and 600 after, 400 are added to
    // local_consumed.
    uint32_t olen = buffer_len(&c->output);
    // Stays null when buf points straight into the output buffer. Otherwise it holds memory that
    // this method must free after the write; buf may point into it, so it cannot be freed earlier.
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
        // Takes one length-prefixed datagram off the buffer as a copy, so that one write hands
        // over exactly one packet.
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
    // Saved because xfree comes between the write and the tests of its error.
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
    // Only what write took leaves the buffer. The rest stays at the front and is selected for
    // writing again by the next pre-select walk.
    buffer_consume(&c->output, static_cast<uint32_t>(len));
    if (compat20) c->local_consumed += olen - buffer_len(&c->output);
}

// Called only in protocol 2, so the window accounting needs no further test. One call serves one
// direction of efd, as chosen by extended_usage.
void channel_service_efd(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    if (c->efd == -1) return;
    if (c->extended_usage == CHANNEL_EXT_WRITE && fdset_isset(c->efd, writeset) &&
        buffer_len(&c->extended) > 0) {
        ssize_t len = write(c->efd, buffer_ptr(&c->extended), buffer_len(&c->extended));
        debug2("channel %d: written %d to efd %d", c->self, static_cast<int>(len), c->efd);
        if (len < 0 && (errno == EINTR || is_eagain(errno))) return;
        if (len <= 0) {
            debug2("channel %d: closing write-efd %d", c->self, c->efd);
            // Only efd is given up here; the channel's plain input and output go on. The close
            // helper takes the field's address, and an efd of -1 is what the other handlers test
            // for.
            channel_close_fd(&c->efd);
        } else {
            buffer_consume(&c->extended, static_cast<uint32_t>(len));
            // Extended data uses the same window as plain data, so writing it out earns the peer
            // window in the same way.
            c->local_consumed += static_cast<uint32_t>(len);
        }
    } else if ((c->extended_usage == CHANNEL_EXT_READ || c->extended_usage == CHANNEL_EXT_IGNORE) &&
               (c->detach_close || fdset_isset(c->efd, readset))) {
        char buf[CHAN_RBUF];
        ssize_t len = read(c->efd, buf, sizeof(buf));
        debug2("channel %d: read %d from efd %d", c->self, static_cast<int>(len), c->efd);
        // With detach_close set the read was tried without waiting for select, and then EAGAIN is
        // taken as the end: it falls through to the close below. EINTR is retried in either case.
        if (len < 0 && (errno == EINTR || (is_eagain(errno) && !c->detach_close))) return;
        if (len <= 0) {
            debug2("channel %d: closing read-efd %d", c->self, c->efd);
            channel_close_fd(&c->efd);
        } else if (c->extended_usage == CHANNEL_EXT_IGNORE) {
            // The data is read and thrown away rather than left unread, so that the writer at the
            // other end does not block on a full pipe.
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
    // With local_window_max at 1000, 250 consumed bytes are enough for an adjust; once
    // local_window has dropped below 500, a single byte is. Nothing is sent after a close in
    // either direction, since the peer no longer has a use for the window.
    if (c->type == VELK_CHANNEL_OPEN && !(c->flags & (CHANNEL_FLAG_CLOSE_SENT | CHANNEL_FLAG_CLOSE_RCVD)) &&
        c->local_consumed > 0 &&
        (c->local_consumed >= c->local_window_max / 4 || c->local_window < c->local_window_max / 2)) {
        packet_start(SSH2_MSG_CHANNEL_WINDOW_ADJUST);
        packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
        packet_put_int(c->local_consumed);                    // bytes to add
        packet_send();
        debug2("channel %d: window %d sent adjust %d", c->self, c->local_window, c->local_consumed);
        // The local count grows by what was just granted, and local_consumed restarts at 0 so that
        // the same bytes are not granted twice.
        c->local_window += c->local_consumed;
        c->local_consumed = 0;
    }
}

// Also the post handler of dynamic channels, which need their request read and any reply written.
// The window check comes last so that it covers what both write paths consumed in this round.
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
    // Writability says only that the connect has ended. SO_ERROR holds its result, 0 for success;
    // if the query itself fails, its errno is used as the result.
    if (getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &sz) < 0) {
        err = errno;
        error("getsockopt SO_ERROR failed");
    }
    if (err == 0) {
        // The message needs the host name, so it comes before the context that holds it is
        // released.
        debug("channel %d: connected to %s port %d", c->self, nonnull(c->connect_ctx.host),
              c->connect_ctx.port);
        connect_context_free(&c->connect_ctx);
        c->type = VELK_CHANNEL_OPEN;
        if (compat20) {
            channel_send_open_confirmation(c);
            return;
        }
        packet_start(SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
        packet_put_int(static_cast<uint32_t>(c->remote_id));  // remote channel
        packet_put_int(static_cast<uint32_t>(c->self));       // local channel
        packet_send();
        return;
    }
    debug("channel %d: connection failed: %s", c->self, strerror(err));
    // A host may have several addresses. The next attempt takes over this channel, which keeps its
    // type and so comes back here when that connect ends; the peer hears nothing until one
    // succeeds or none is left.
    int sock = connect_next(&c->connect_ctx);
    if (sock >= 0) {
        close(c->sock);
        c->sock = c->rfd = c->wfd = sock;
        // The old socket may have been the highest descriptor, so the maximum is worked out anew
        // and then raised to cover the new socket, which select must not miss.
        channel_find_maxfd();
        channel_max_fd = std::max(channel_max_fd, sock);
        return;
    }
    error("connect_to %.100s port %d: failed.", nonnull(c->connect_ctx.host), c->connect_ctx.port);
    connect_context_free(&c->connect_ctx);
    if (compat20) {
        channel_send_open_failure(c->remote_id, SSH2_OPEN_CONNECT_FAILED, strerror(err));
    } else {
        packet_start(SSH_MSG_CHANNEL_OPEN_FAILURE);
        packet_put_int(static_cast<uint32_t>(c->remote_id));  // remote channel
        packet_send();
    }
    // Marking is enough: channel_handler collects the channel as soon as this handler returns.
    chan_mark_dead(c);
}

void channel_post_x11_listener(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)writeset;
    if (!fdset_isset(c->sock, readset)) return;
    debug("X11 connection requested.");
    int newsock = accept_on(c);
    // Closing the listener below can change errno, so the result of accept is kept for the error
    // report.
    int accept_errno = errno;
    if (c->single_connection) {
        debug2("single_connection: closing X11 listener.");
        close_sock_fds(c);
        // The record stays usable for the rest of this method, which still reads the window sizes
        // from it; garbage collection comes only after the handler returns.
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
    // The channel starts as VELK_CHANNEL_OPENING, which no table serves, so nothing is read from
    // the X client before the peer has answered the open request.
    ChannelRecord* nc = channel_new("accepted x11 socket", VELK_CHANNEL_OPENING, newsock, newsock, -1,
                                    c->local_window_max, c->local_maxpacket, 0, buf, 1);
    if (compat20) {
        packet_start(SSH2_MSG_CHANNEL_OPEN);
        packet_put_cstring("x11");                        // channel type
        packet_put_int(static_cast<uint32_t>(nc->self));  // sender channel
        packet_put_int(nc->local_window_max);             // initial window size
        packet_put_int(nc->local_maxpacket);              // maximum packet size
        packet_put_cstring(remote_ipaddr);                // originator address
        // Some peers do not expect the port field, and the message would not parse for them with
        // it, so it is left out when their bug flag is set.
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
    // The listener's type and host_port decide how the new channel begins. A remote forward is
    // tested first, so a host_port of 0 there does not make it dynamic. Only for a local listener
    // does 0 mean that the client names the target itself by SOCKS.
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
    // The new channel gets its own copy of the path, because it can outlive the listener and each
    // record has its own string to release.
    if (c->path != nullptr) nc->path = xstrdup(c->path);
    // A dynamic channel has no target yet; channel_pre_dynamic sends the open request once it has
    // decoded one.
    if (nextstate != VELK_CHANNEL_DYNAMIC) channel_send_port_open(nc, rtype);
}

// Each connection to the agent socket becomes a channel of its own, opened towards the peer. The
// new channel takes over the listener's window and packet sizes, so the values announced below are
// also its own.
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
    // The kernel names the user at the other end of the socket. Only root or the user this process
    // runs as may go on, since a control client can make use of the whole connection; without an
    // answer the socket is closed.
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
    // The callback is inherited before it is used: the call below lets it greet the new client,
    // and channel_post_mux_client calls it again for each complete message.
    nc->mux_rcb = c->mux_rcb;
    debug3("%s: new mux channel %d fd %d", "channel_post_mux_listener", nc->self, nc->sock);
    if (nc->mux_rcb != nullptr) nc->mux_rcb(nc);  // the first call's result is not used
    nc->flags |= CHANNEL_FLAG_LOCAL;
}

void channel_post_output_draining13(ChannelRecord* c, FdWord* readset, FdWord* writeset) {
    (void)readset;
    if (!fdset_isset(c->sock, writeset) || buffer_len(&c->output) == 0) return;
    ssize_t len = write(c->sock, buffer_ptr(&c->output), buffer_len(&c->output));
    // A write that fails ends the draining: the rest is dropped, and the next pre-select walk
    // finds the buffer empty and marks the channel dead.
    if (len <= 0)
        buffer_clear(&c->output);
    else
        buffer_consume(&c->output, static_cast<uint32_t>(len));
}

// Reads towards a total of need bytes in input; the bytes now there, or 0
// once the read side has ended.
uint32_t channel_read_mux(ChannelRecord* c, uint32_t need) {
    // At most one read is made, and never for more than is missing, so input does not run over
    // into the next message. The result can be below need after a short read; the caller then
    // returns and goes on after a later select with what is already buffered.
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
        // A message is a 4-byte length followed by that many bytes. For a length of 10 the first
        // call aims at 4 bytes in input and the second at 14; if only 13 are there, the callback
        // waits for another round.
        if (channel_read_mux(c, 4) < 4) return;
        uint32_t need = get_u32(buffer_ptr(&c->input));
        // Checked before need + 4 is used as a target, so the length a client claims cannot make
        // the input grow past the limit.
        if (need > CHANNEL_MUX_MAX_PACKET) {
            debug2("channel %d: packet too big %u > %u", c->self, need, CHANNEL_MUX_MAX_PACKET);
            chan_rcvd_oclose(c);
            return;
        }
        if (channel_read_mux(c, need + 4) < need + 4) return;
        // Called only with a whole message in input. Any result but 0 ends the control channel, as
        // does a missing callback.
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

// What every protocol uses: open channels after select, the listeners of
// forwards, X11 and the agent, connects and dynamic forwards.
void channel_fill_handlers_common() {
    // The open and X11-open types get no pre-select handler here, because that is where the
    // protocols differ; each of the version-specific fillers adds its own.
    channel_pre[VELK_CHANNEL_X11_LISTENER] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_PORT_LISTENER] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_AUTH_SOCKET] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_CONNECTING] = channel_pre_connecting;
    channel_pre[VELK_CHANNEL_DYNAMIC] = channel_pre_dynamic;

    channel_post[VELK_CHANNEL_OPEN] = channel_post_open;
    channel_post[VELK_CHANNEL_X11_LISTENER] = channel_post_x11_listener;
    channel_post[VELK_CHANNEL_PORT_LISTENER] = channel_post_port_listener;
    channel_post[VELK_CHANNEL_AUTH_SOCKET] = channel_post_auth_listener;
    channel_post[VELK_CHANNEL_CONNECTING] = channel_post_connecting;
    channel_post[VELK_CHANNEL_DYNAMIC] = channel_post_open;
}

void channel_fill_handlers_v15() {
    channel_fill_handlers_common();
    channel_pre[VELK_CHANNEL_OPEN] = channel_pre_open;
    channel_pre[VELK_CHANNEL_X11_OPEN] = channel_pre_x11_open;
}

// Protocol 1.5's handlers, with remote forwards and multiplexing.
void channel_fill_handlers_v2() {
    channel_fill_handlers_v15();
    channel_pre[VELK_CHANNEL_RPORT_LISTENER] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_MUX_LISTENER] = channel_pre_listener;
    channel_pre[VELK_CHANNEL_MUX_CLIENT] = channel_pre_mux_client;

    channel_post[VELK_CHANNEL_RPORT_LISTENER] = channel_post_port_listener;
    channel_post[VELK_CHANNEL_MUX_LISTENER] = channel_post_mux_listener;
    channel_post[VELK_CHANNEL_MUX_CLIENT] = channel_post_mux_client;
}

// Protocol 1.3 winds a channel down by changing its type, so it needs entries for the draining
// types. Input draining has no post-select step, as it only waits for the queued input to be sent.
void channel_fill_handlers_v13() {
    channel_fill_handlers_common();
    channel_pre[VELK_CHANNEL_OPEN] = channel_pre_open13;
    channel_pre[VELK_CHANNEL_X11_OPEN] = channel_pre_x11_open13;
    channel_pre[VELK_CHANNEL_INPUT_DRAINING] = channel_pre_input_draining13;
    channel_pre[VELK_CHANNEL_OUTPUT_DRAINING] = channel_pre_output_draining13;

    channel_post[VELK_CHANNEL_OUTPUT_DRAINING] = channel_post_output_draining13;
}

}  // namespace

// Run once with channel_pre to fill the descriptor sets and once with channel_post after select to
// act on them. unpause_secs may be null; otherwise it receives the seconds until the first paused
// channel is due, or 0 if none was skipped.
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
        // A delayed channel sits out post-select walks until a pre-select walk has seen it. Until
        // then the sets hold no answer for its descriptors, and a bit found there could belong to
        // an earlier owner of the same number.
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
                // Keeps the shortest wait, with 0 standing for "none yet". With now at 100 and two
                // channels due at 105 and 102, the value goes from 5 to 2. It is above 0 whenever
                // a channel was skipped, since notbefore is then later than now.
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

void channel_init_handlers() {
    // Cleared first so that a second call for another protocol leaves no entry of the former one
    // behind.
    for (int i = 0; i < VELK_CHANNEL_MAX_TYPE; i++) {
        channel_pre[i] = nullptr;
        channel_post[i] = nullptr;
    }
    // The order matters if both flags should be set: protocol 2 wins over 1.3, and 1.5 is what
    // remains when neither is.
    if (compat20)
        channel_fill_handlers_v2();
    else if (compat13)
        channel_fill_handlers_v13();
    else
        channel_fill_handlers_v15();
}

void channel_collect_garbage(ChannelRecord* c) {
    if (c == nullptr) return;
    // Kept apart from the record, which may be gone after the callback below.
    int id = c->self;
    if (c->detach_user != nullptr) {
        // With a user registered, detach_close goes into the test for a dead channel, so the
        // user's choice decides when the callback is due. The channel is freed only if the
        // callback has cleared detach_user and the stricter test below agrees.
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

}  // namespace velk
