// The channel layer's part in the select loop: the descriptor sets built
// before select, the handlers run after it, and the buffered channel input
// sent to the peer as data messages within its windows.
#include "protocol/channels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "protocol/channels_internal.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "protocol/ssh2.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

// ---- The sets a pre-select walk is filling, while it runs ----
FdWord* walk_readset = nullptr;
FdWord* walk_writeset = nullptr;
int walk_maxfd = -1;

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

}  // namespace velk
