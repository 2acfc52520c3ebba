// The channel messages of both protocols as the peer sends them: data,
// extended data, end of file and close, open confirmations and failures,
// window adjustments, protocol 1's port opens and channel request replies.
#include "protocol/channels.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/channels_internal.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "protocol/ssh2.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Protocol 1.3 gives the number of OUTPUT_CLOSE this meaning.
constexpr uint8_t MSG13_CHANNEL_CLOSE_CONFIRMATION = 25;

// Channel data left in the packets it arrived in, in order of arrival, all
// of one channel, until channel_write_kept writes it out.
struct KeptData {
    const uint8_t* data;
    uint32_t len;
};
ChannelRecord* kept_channel = nullptr;
std::vector<KeptData> kept_data;

// Writes the kept data straight from the packets with one gathered write
// when the descriptor does not block, so the bytes are not copied on their
// way, and buffers in order what it did not take. Only what was written
// counts as consumed, as with a write from the buffer; a failure writes
// nothing here, and the write from the buffer meets it again and handles it.
void write_kept_data(ChannelRecord* c) {
    struct iovec iov[PACKET_MAX_KEPT];
    int n = 0;
    for (const KeptData& d : kept_data) iov[n++] = {const_cast<uint8_t*>(d.data), d.len};
    int flags = fcntl(c->wfd, F_GETFL);
    ssize_t w = flags != -1 && (flags & O_NONBLOCK) ? writev(c->wfd, iov, n) : -1;
    auto written = static_cast<uint32_t>(std::max<ssize_t>(w, 0));
    c->local_consumed += written;
    for (const KeptData& d : kept_data) {
        uint32_t skip = std::min(written, d.len);
        buffer_append(&c->output, d.data + skip, d.len - skip);
        written -= skip;
    }
}

void channel_write_kept() {
    if (kept_channel != nullptr) write_kept_data(kept_channel);
    kept_channel = nullptr;
    kept_data.clear();
    packet_release_payloads();
}

// Leaves a DATA payload in its packet, to be written out with the payloads
// of the DATA messages that follow it: while nothing of the channel waits in
// its output buffer and nothing but its data comes in, the descriptor gets
// it all at once and uncopied. false when the payload must be buffered.
bool channel_keep_data(ChannelRecord* c, const void* data, uint32_t len) {
    if (kept_channel != nullptr && kept_channel != c) channel_write_kept();
    if (!compat20 || c->type != VELK_CHANNEL_OPEN || c->output_filter != nullptr || c->datagram ||
        c->wfd == -1 || len == 0 || buffer_len(&c->output) != 0)
        return false;
    if (!packet_keep_payload(SSH2_MSG_CHANNEL_DATA, channel_write_kept)) {
        // What the descriptor does not take now waits in the buffer, and
        // this payload must follow it there.
        channel_write_kept();
        if (buffer_len(&c->output) != 0 || !packet_keep_payload(SSH2_MSG_CHANNEL_DATA, channel_write_kept))
            return false;
    }
    kept_channel = c;
    kept_data.push_back({static_cast<const uint8_t*>(data), len});
    return true;
}

// The channel an open reply names, which must still be opening.
ChannelRecord* opening_channel(int id, const char* reply) {
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr || c->type != VELK_CHANNEL_OPENING)
        packet_disconnect("Received %s for non-opening channel %d.", reply, id);
    return c;
}

// Tells the channel's owner how its open ended.
void notify_open_confirm(ChannelRecord* c, int success) {
    if (c->open_confirm == nullptr) return;
    debug2("callback start");
    c->open_confirm(c->self, success, c->open_confirm_ctx);
    debug2("callback done");
}

}  // namespace

void channel_forget_kept(const ChannelRecord* c) {
    if (kept_channel != c) return;
    kept_channel = nullptr;
    kept_data.clear();
}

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
    if (c->datagram)
        buffer_put_string(&c->output, data, data_len);
    else if (!channel_keep_data(c, data, data_len))
        buffer_append(&c->output, data, data_len);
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
    ChannelRecord* c = opening_channel(id, "open confirmation");
    c->remote_id = static_cast<int>(packet_get_int());  // sender channel
    c->type = VELK_CHANNEL_OPEN;
    if (compat20) {
        c->remote_window = packet_get_int();     // initial window size
        c->remote_maxpacket = packet_get_int();  // maximum packet size
        notify_open_confirm(c, 1);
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
    ChannelRecord* c = opening_channel(id, "open failure");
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
        notify_open_confirm(c, 0);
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

char* channel_open_originator() {
    if (packet_get_protocol_flags() & PROTOFLAG_HOST_IN_FWD_OPEN)
        return static_cast<char*>(packet_get_string(nullptr));  // originator
    return xstrdup("unknown (remote did not supply name)");
}

void channel_input_port_open(int type, uint32_t seq, void* ctxt) {
    (void)type;
    (void)seq;
    (void)ctxt;
    uint32_t remote_id = packet_get_int();                        // remote channel
    char* host = static_cast<char*>(packet_get_string(nullptr));  // host name
    auto host_port = static_cast<uint16_t>(packet_get_int());     // port
    char* originator = channel_open_originator();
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

void channel_send_open_confirmation(const ChannelRecord* c) {
    packet_start(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
    packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
    packet_put_int(static_cast<uint32_t>(c->self));       // sender channel
    packet_put_int(c->local_window);                      // initial window size
    packet_put_int(c->local_maxpacket);                   // maximum packet size
    packet_send();
}

void channel_send_open_failure(int rchan, uint32_t reason, const char* description) {
    packet_start(SSH2_MSG_CHANNEL_OPEN_FAILURE);
    packet_put_int(static_cast<uint32_t>(rchan));  // recipient channel
    packet_put_int(reason);                        // reason code
    if (!(datafellows & VELK_BUG_SHORT_OPEN_FAILURE)) {
        packet_put_cstring(description);  // description
        packet_put_cstring("");           // language tag
    }
    packet_send();
}

}  // namespace velk
