/*
 * Closes a channel one direction at a time, using two state machines: istate for data read locally
 * and sent to the peer, ostate for data received and written locally. An event handler checks the
 * current state, shuts the descriptor, sends the message that is due and then sets the next state.
 * That order matters, because the senders test the state and refuse once it has moved on. compat20
 * selects the protocol: version 1 confirms each direction with its own message, while version 2
 * sends EOF for input and ends with a CLOSE from both sides, which chan_is_dead sends and checks.
 */
#include "protocol/nchan.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "protocol/ssh2.h"
#include "support/buffer.h"
#include "support/config.h"
#include "support/log.h"

namespace velk {

namespace {

// Both tables are indexed by state number, so their order must follow the state constants, with
// closed as the last entry.
const char* const istates[] = {"open", "drain", "wait_oclose", "closed"};
const char* const ostates[] = {"open", "drain", "wait_ieof", "closed"};

// Checks the range of both states before they index the name table. Whether the transition itself
// makes sense is left to the switch statements of the callers.
void chan_set_istate(ChannelRecord* c, uint32_t next) {
    if (c->istate > CHAN_INPUT_CLOSED || next > CHAN_INPUT_CLOSED)
        fatal("chan_set_istate: bad state %d -> %d", c->istate, next);
    debug2("channel %d: input %s -> %s", c->self, istates[c->istate], istates[next]);
    c->istate = next;
}

void chan_set_ostate(ChannelRecord* c, uint32_t next) {
    if (c->ostate > CHAN_OUTPUT_CLOSED || next > CHAN_OUTPUT_CLOSED)
        fatal("chan_set_ostate: bad state %d -> %d", c->ostate, next);
    debug2("channel %d: output %s -> %s", c->self, ostates[c->ostate], ostates[next]);
    c->ostate = next;
}

void send_channel_message(uint8_t type, const ChannelRecord* c) {
    packet_start(type);
    // The recipient is named by the peer's channel number, not by self, which appears in the log
    // lines.
    packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
    packet_send();
}

// ---- Senders ----

void chan_send_ieof1(ChannelRecord* c) {
    debug2("channel %d: send ieof", c->self);
    // Sends without changing istate, so the caller must call this first and set the next state
    // afterwards; in any later state the message is refused.
    switch (c->istate) {
        case CHAN_INPUT_OPEN:
        case CHAN_INPUT_WAIT_DRAIN:
            send_channel_message(SSH_MSG_CHANNEL_INPUT_EOF, c);
            break;
        default:
            error("channel %d: cannot send ieof for istate %d", c->self, c->istate);
            break;
    }
}

void chan_send_oclose1(ChannelRecord* c) {
    debug2("channel %d: send oclose", c->self);
    switch (c->ostate) {
        case CHAN_OUTPUT_OPEN:
        case CHAN_OUTPUT_WAIT_DRAIN:
            // Output still queued is dropped, since this message tells the peer that no more will
            // be written.
            buffer_clear(&c->output);
            send_channel_message(SSH_MSG_CHANNEL_OUTPUT_CLOSE, c);
            break;
        default:
            error("channel %d: cannot send oclose for ostate %d", c->self, c->ostate);
            break;
    }
}

void chan_send_eof2(ChannelRecord* c) {
    debug2("channel %d: send eof", c->self);
    switch (c->istate) {
        // EOF is accepted in the drain state alone. The flag records that it went out.
        case CHAN_INPUT_WAIT_DRAIN:
            send_channel_message(SSH2_MSG_CHANNEL_EOF, c);
            c->flags |= CHANNEL_FLAG_EOF_SENT;
            break;
        default:
            error("channel %d: cannot send eof for istate %d", c->self, c->istate);
            break;
    }
}

void chan_send_close2(ChannelRecord* c) {
    debug2("channel %d: send close", c->self);
    // CLOSE covers the whole channel, so both directions must be closed first. The flag set below
    // keeps a second call from sending it again.
    if (c->ostate != CHAN_OUTPUT_CLOSED || c->istate != CHAN_INPUT_CLOSED) {
        error("channel %d: cannot send close for istate/ostate %d/%d", c->self, c->istate, c->ostate);
    } else if (c->flags & CHANNEL_FLAG_CLOSE_SENT) {
        error("channel %d: already sent close", c->self);
    } else {
        send_channel_message(SSH2_MSG_CHANNEL_CLOSE, c);
        c->flags |= CHANNEL_FLAG_CLOSE_SENT;
    }
}

void chan_send_eow2(ChannelRecord* c) {
    debug2("channel %d: send eow", c->self);
    // Because of this test the call must come before ostate is set to closed, as
    // chan_write_failed2 does.
    if (c->ostate == CHAN_OUTPUT_CLOSED) {
        error("channel %d: must not sent eow on closed output", c->self);
        return;
    }
    // The request is an extension, so it goes only to peers whose compatibility bits include this
    // one.
    if (!(datafellows & VELK_PEER_CURRENT)) return;
    // Not confirmed yet: the peer has named no channel to send it to.
    if (c->remote_id == -1) return;
    packet_start(SSH2_MSG_CHANNEL_REQUEST);
    packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
    packet_put_cstring("eow" VELK_AT);                    // request type
    packet_put_char(0);                                   // want reply
    packet_send();
}

// ---- Shutting down one direction ----

void chan_shutdown_read(ChannelRecord* c) {
    // A larval channel has no descriptor to shut yet. The callers still advance the state after
    // this return.
    if (compat20 && c->type == VELK_CHANNEL_LARVAL) return;
    debug2("channel %d: close_read", c->self);
    if (c->sock != -1) {
        // A socket serves both directions, so reading is shut down without closing it and writing
        // can go on. ENOTCONN means the connection is already gone, which is no error here.
        if (shutdown(c->sock, SHUT_RD) < 0 && errno != ENOTCONN)
            error("channel %d: chan_shutdown_read: shutdown() failed for fd %d [i%d o%d]: %.100s", c->self,
                  c->sock, c->istate, c->ostate, strerror(errno));
    } else {
        // Copied because channel_close_fd gets the address of the field and may change it before
        // the failure is logged.
        int fd = c->rfd;
        if (channel_close_fd(&c->rfd) < 0)
            logit("channel %d: chan_shutdown_read: close() failed for fd %d: %.100s", c->self, fd,
                  strerror(errno));
    }
}

void chan_shutdown_write(ChannelRecord* c) {
    // Comes before the larval test, so pending output is discarded for those channels as well.
    buffer_clear(&c->output);
    if (compat20 && c->type == VELK_CHANNEL_LARVAL) return;
    debug2("channel %d: close_write", c->self);
    if (c->sock != -1) {
        if (shutdown(c->sock, SHUT_WR) < 0)
            debug2("channel %d: chan_shutdown_write: shutdown() failed for fd %d: %.100s", c->self, c->sock,
                   strerror(errno));
    } else {
        int fd = c->wfd;
        if (channel_close_fd(&c->wfd) < 0)
            logit("channel %d: chan_shutdown_write: close() failed for fd %d: %.100s", c->self, fd,
                  strerror(errno));
    }
}

// ---- Protocol-specific halves of the events ----

void chan_rcvd_eof2(ChannelRecord* c) {
    debug2("channel %d: rcvd eof", c->self);
    c->flags |= CHANNEL_FLAG_EOF_RCVD;
    // Queued output still has to be written, so the state goes to drain and chan_obuf_empty
    // completes the close. In any other state an EOF changes nothing but the flag.
    if (c->ostate == CHAN_OUTPUT_OPEN) chan_set_ostate(c, CHAN_OUTPUT_WAIT_DRAIN);
}

void chan_rcvd_ieof1(ChannelRecord* c) {
    debug2("channel %d: rcvd ieof", c->self);
    switch (c->ostate) {
        case CHAN_OUTPUT_OPEN:
            chan_set_ostate(c, CHAN_OUTPUT_WAIT_DRAIN);
            break;
        // Reached after chan_write_failed1 closed an open output and sent OCLOSE; the peer's IEOF
        // is the last step outstanding.
        case CHAN_OUTPUT_WAIT_IEOF:
            chan_set_ostate(c, CHAN_OUTPUT_CLOSED);
            break;
        default:
            error("channel %d: protocol error: rcvd_ieof for ostate %d", c->self, c->ostate);
            break;
    }
}

void chan_rcvd_close2(ChannelRecord* c) {
    debug2("channel %d: rcvd close", c->self);
    // Local channels skip this bookkeeping, since chan_is_dead does not wait for a CLOSE on them.
    if (!(c->flags & CHANNEL_FLAG_LOCAL)) {
        // A repeated CLOSE is logged, but handling continues; the state tests below then leave
        // directions that are already closed alone.
        if (c->flags & CHANNEL_FLAG_CLOSE_RCVD)
            error("channel %d: protocol error: close rcvd twice", c->self);
        c->flags |= CHANNEL_FLAG_CLOSE_RCVD;
    }
    if (c->type == VELK_CHANNEL_LARVAL) {
        // Never activated: there is nothing to drain and no descriptor to touch.
        chan_set_ostate(c, CHAN_OUTPUT_CLOSED);
        chan_set_istate(c, CHAN_INPUT_CLOSED);
        return;
    }
    if (c->ostate == CHAN_OUTPUT_OPEN) chan_set_ostate(c, CHAN_OUTPUT_WAIT_DRAIN);
    switch (c->istate) {
        // No EOF is sent from the open state: chan_send_eof2 would refuse it, and our own CLOSE
        // follows once output is closed too.
        case CHAN_INPUT_OPEN:
            chan_shutdown_read(c);
            chan_set_istate(c, CHAN_INPUT_CLOSED);
            break;
        case CHAN_INPUT_WAIT_DRAIN:
            if (!(c->flags & CHANNEL_FLAG_LOCAL)) chan_send_eof2(c);
            chan_set_istate(c, CHAN_INPUT_CLOSED);
            break;
        default:
            break;
    }
}

void chan_rcvd_oclose1(ChannelRecord* c) {
    debug2("channel %d: rcvd oclose", c->self);
    switch (c->istate) {
        // From open or drain the peer has not had our IEOF, so it is sent now, before the state
        // changes. In wait_oclose, chan_ibuf_empty has already sent it.
        case CHAN_INPUT_OPEN:
            chan_shutdown_read(c);
            chan_send_ieof1(c);
            chan_set_istate(c, CHAN_INPUT_CLOSED);
            break;
        case CHAN_INPUT_WAIT_DRAIN:
            chan_send_ieof1(c);
            chan_set_istate(c, CHAN_INPUT_CLOSED);
            break;
        case CHAN_INPUT_WAIT_OCLOSE:
            chan_set_istate(c, CHAN_INPUT_CLOSED);
            break;
        default:
            error("channel %d: protocol error: rcvd_oclose for istate %d", c->self, c->istate);
            break;
    }
}

void chan_write_failed2(ChannelRecord* c) {
    switch (c->ostate) {
        case CHAN_OUTPUT_OPEN:
        case CHAN_OUTPUT_WAIT_DRAIN:
            chan_shutdown_write(c);
            if (c->ctype != nullptr && strcmp(c->ctype, "session") == 0) chan_send_eow2(c);
            chan_set_ostate(c, CHAN_OUTPUT_CLOSED);
            break;
        default:
            error("channel %d: chan_write_failed for ostate %d", c->self, c->ostate);
            break;
    }
}

void chan_write_failed1(ChannelRecord* c) {
    switch (c->ostate) {
        // While output is open the peer's IEOF has not arrived, so the channel must wait for it.
        // In the drain state it has arrived, so output can close at once.
        case CHAN_OUTPUT_OPEN:
            chan_shutdown_write(c);
            chan_send_oclose1(c);
            chan_set_ostate(c, CHAN_OUTPUT_WAIT_IEOF);
            break;
        case CHAN_OUTPUT_WAIT_DRAIN:
            chan_shutdown_write(c);
            chan_send_oclose1(c);
            chan_set_ostate(c, CHAN_OUTPUT_CLOSED);
            break;
        default:
            error("channel %d: chan_write_failed for ostate %d", c->self, c->ostate);
            break;
    }
}

}  // namespace

// ---- Events ----

void chan_read_failed(ChannelRecord* c) {
    debug2("channel %d: read failed", c->self);
    switch (c->istate) {
        case CHAN_INPUT_OPEN:
            // Data already in the input buffer can still be sent, so input moves to drain and
            // chan_ibuf_empty finishes the job.
            chan_shutdown_read(c);
            chan_set_istate(c, CHAN_INPUT_WAIT_DRAIN);
            break;
        default:
            error("channel %d: chan_read_failed for istate %d", c->self, c->istate);
            break;
    }
}

void chan_ibuf_empty(ChannelRecord* c) {
    debug2("channel %d: ibuf empty", c->self);
    if (buffer_len(&c->input) != 0) {
        error("channel %d: chan_ibuf_empty for non empty buffer", c->self);
        return;
    }
    switch (c->istate) {
        case CHAN_INPUT_WAIT_DRAIN:
            if (compat20) {
                // Nothing may follow our CLOSE on a channel, and a local channel has no peer to
                // tell, so both skip the EOF. Input closes directly, whereas protocol 1 waits for
                // the peer's OCLOSE.
                if (!(c->flags & (CHANNEL_FLAG_CLOSE_SENT | CHANNEL_FLAG_LOCAL))) chan_send_eof2(c);
                chan_set_istate(c, CHAN_INPUT_CLOSED);
            } else {
                chan_send_ieof1(c);
                chan_set_istate(c, CHAN_INPUT_WAIT_OCLOSE);
            }
            break;
        default:
            error("channel %d: chan_ibuf_empty for istate %d", c->self, c->istate);
            break;
    }
}

void chan_obuf_empty(ChannelRecord* c) {
    debug2("channel %d: obuf empty", c->self);
    if (buffer_len(&c->output) != 0) {
        error("channel %d: chan_obuf_empty for non empty buffer", c->self);
        return;
    }
    switch (c->ostate) {
        case CHAN_OUTPUT_WAIT_DRAIN:
            chan_shutdown_write(c);
            // Must run while ostate is still drain, or chan_send_oclose1 refuses. Protocol 2 has
            // no message for this step.
            if (!compat20) chan_send_oclose1(c);
            chan_set_ostate(c, CHAN_OUTPUT_CLOSED);
            break;
        default:
            error("channel %d: internal error: obuf_empty for ostate %d", c->self, c->ostate);
            break;
    }
}

void chan_rcvd_ieof(ChannelRecord* c) {
    if (compat20)
        chan_rcvd_eof2(c);
    else
        chan_rcvd_ieof1(c);
    // With no extended output active, an open channel with an empty output buffer passes through
    // drain to closed within this call; with 10 bytes queued it stays in drain.
    if (c->ostate == CHAN_OUTPUT_WAIT_DRAIN && buffer_len(&c->output) == 0 && !chan_extended_output_active(c))
        chan_obuf_empty(c);
}

void chan_rcvd_oclose(ChannelRecord* c) {
    if (compat20)
        chan_rcvd_close2(c);
    else
        chan_rcvd_oclose1(c);
}

void chan_write_failed(ChannelRecord* c) {
    debug2("channel %d: write failed", c->self);
    if (compat20)
        chan_write_failed2(c);
    else
        chan_write_failed1(c);
}

void chan_rcvd_eow(ChannelRecord* c) {
    debug2("channel %d: rcvd eow", c->self);
    switch (c->istate) {
        // The peer will take no more data, so input skips the drain state and closes without an
        // EOF. In other states the request is ignored.
        case CHAN_INPUT_OPEN:
            chan_shutdown_read(c);
            chan_set_istate(c, CHAN_INPUT_CLOSED);
            break;
        default:
            break;
    }
}

bool chan_extended_output_active(const ChannelRecord* c) {
    // Extended output counts as active while more may arrive or bytes remain. After an EOF, 5
    // bytes left in the buffer keep it active; an empty buffer ends it.
    return compat20 && c->extended_usage == CHANNEL_EXT_WRITE && c->efd != -1 &&
           (!(c->flags & (CHANNEL_FLAG_EOF_RCVD | CHANNEL_FLAG_CLOSE_RCVD)) || buffer_len(&c->extended) > 0);
}

void chan_mark_dead(ChannelRecord* c) {
    // From here on chan_is_dead returns 1 at its first test, whatever the two states and flags
    // say.
    c->type = VELK_CHANNEL_ZOMBIE;
}

int chan_is_dead(ChannelRecord* c, int do_send) {
    if (c->type == VELK_CHANNEL_ZOMBIE) {
        debug2("channel %d: zombie", c->self);
        return 1;
    }
    if (c->istate != CHAN_INPUT_CLOSED || c->ostate != CHAN_OUTPUT_CLOSED) return 0;
    if (!compat20) {
        debug2("channel %d: is dead", c->self);
        return 1;
    }
    // For peers with this compatibility bit, unwritten extended data keeps the channel alive and
    // also holds back our CLOSE, which is sent further down.
    if ((datafellows & VELK_BUG_EXT_AFTER_EOF) && c->extended_usage == CHANNEL_EXT_WRITE && c->efd != -1 &&
        buffer_len(&c->extended) > 0) {
        debug2("channel %d: active efd: %d len %d", c->self, c->efd, buffer_len(&c->extended));
        return 0;
    }
    if (c->flags & CHANNEL_FLAG_LOCAL) {
        debug2("channel %d: is dead (local)", c->self);
        return 1;
    }
    // With do_send set, the query has a side effect: it sends the CLOSE that is still due. With 0
    // it only reports.
    if (!(c->flags & CHANNEL_FLAG_CLOSE_SENT)) {
        if (do_send) {
            chan_send_close2(c);
        } else if (c->flags & CHANNEL_FLAG_CLOSE_RCVD) {
            // It would be dead as soon as it sent its own CLOSE.
            debug2("channel %d: almost dead", c->self);
            return 1;
        }
    }
    // The flags are read again because chan_send_close2 may just have set one. If the peer's CLOSE
    // came earlier, sending ours makes the channel dead in the same call; otherwise the result is
    // 0 until the peer's arrives.
    if ((c->flags & CHANNEL_FLAG_CLOSE_SENT) && (c->flags & CHANNEL_FLAG_CLOSE_RCVD)) {
        debug2("channel %d: is dead", c->self);
        return 1;
    }
    return 0;
}

}  // namespace velk
