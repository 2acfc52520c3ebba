/*
 * Routes incoming messages to handlers and answers the peer on behalf of both programs. A dispatch
 * table is filled first; a handler then takes the fields off the current packet in wire order and
 * leaves those after the common ones to the program's callback. The callback's result decides
 * between a success and a failure reply. Nothing is kept here between calls: re-exchange state
 * lives in xxx_kex, the protocol 1.3 switch in compat13 and the count of unanswered probes in the
 * packet layer.
 */
#include "protocol/connloop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/kex.h"
#include "protocol/nchan.h"
#include "protocol/packet.h"
#include "protocol/ssh1.h"
#include "protocol/ssh2.h"
#include "support/buffer.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

// ---- Dispatch tables ----

void connloop_init_dispatch_20(const ConnloopHandlers& h) {
    // This has to come first: it fills every slot, so a dispatch_set made before it would be lost.
    // Message numbers not set below therefore end as protocol errors.
    dispatch_init(dispatch_protocol_error);
    dispatch_set(SSH2_MSG_KEXINIT, kex_input_kexinit);                                  // 20
    dispatch_set(SSH2_MSG_GLOBAL_REQUEST, h.global_request);                            // 80
    dispatch_set(SSH2_MSG_REQUEST_SUCCESS, h.request_reply);                            // 81
    dispatch_set(SSH2_MSG_REQUEST_FAILURE, h.request_reply);                            // 82
    dispatch_set(SSH2_MSG_CHANNEL_OPEN, h.channel_open);                                // 90
    dispatch_set(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, channel_input_open_confirmation);  // 91
    dispatch_set(SSH2_MSG_CHANNEL_OPEN_FAILURE, channel_input_open_failure);            // 92
    dispatch_set(SSH2_MSG_CHANNEL_WINDOW_ADJUST, channel_input_window_adjust);          // 93
    dispatch_set(SSH2_MSG_CHANNEL_DATA, channel_input_data);                            // 94
    dispatch_set(SSH2_MSG_CHANNEL_EXTENDED_DATA, channel_input_extended_data);          // 95
    dispatch_set(SSH2_MSG_CHANNEL_EOF, channel_input_ieof);                             // 96
    dispatch_set(SSH2_MSG_CHANNEL_CLOSE, channel_input_oclose);                         // 97
    dispatch_set(SSH2_MSG_CHANNEL_REQUEST, h.channel_request);                          // 98
    dispatch_set(SSH2_MSG_CHANNEL_SUCCESS, h.channel_status);                           // 99
    dispatch_set(SSH2_MSG_CHANNEL_FAILURE, h.channel_status);                           // 100
}

void connloop_init_dispatch_1() {
    // Unlike the protocol-2 table the default is an empty slot, and the program's own dispatch_set
    // calls must follow this function, since the reset would drop earlier ones.
    dispatch_init(nullptr);
    dispatch_set(SSH_MSG_CHANNEL_OPEN_CONFIRMATION, channel_input_open_confirmation);  // 21
    dispatch_set(SSH_MSG_CHANNEL_OPEN_FAILURE, channel_input_open_failure);            // 22
    dispatch_set(SSH_MSG_CHANNEL_DATA, channel_input_data);                            // 23
    // compat13 is read once, while the table is being filled, so it must be settled before this
    // call; a later change leaves the slots as they are.
    if (compat13) {
        dispatch_set(SSH_MSG_CHANNEL_INPUT_EOF, channel_input_close);                  // 24, close in 1.3
        dispatch_set(SSH_MSG_CHANNEL_OUTPUT_CLOSE, channel_input_close_confirmation);  // 25, in 1.3
    } else {
        dispatch_set(SSH_MSG_CHANNEL_INPUT_EOF, channel_input_ieof);       // 24
        dispatch_set(SSH_MSG_CHANNEL_OUTPUT_CLOSE, channel_input_oclose);  // 25
    }
    dispatch_set(SSH_MSG_PORT_OPEN, channel_input_port_open);  // 29
}

// ---- Key re-exchange ----

bool connloop_rekeying_in_progress() {
    return xxx_kex != nullptr && !xxx_kex->done;
}

bool connloop_start_rekeying(bool requested) {
    if (xxx_kex == nullptr || !(requested || packet_need_rekeying())) return false;
    debug("need rekeying");
    // Clearing done before the KEXINIT goes out makes connloop_rekeying_in_progress true from this
    // moment, for as long as done stays 0.
    xxx_kex->done = 0;
    kex_send_kexinit(xxx_kex);
    return true;
}

// ---- The peer's initiatives ----

void connloop_input_channel_open(const char* who, const char* reply_prefix, const ChannelOpenType* types) {
    // The four common fields must come off the packet before t->open() runs, because that callback
    // reads whatever its channel type adds after them.
    char* ctype = packet_get_cstring(nullptr);        // channel type
    auto rchan = static_cast<int>(packet_get_int());  // sender channel
    uint32_t rwindow = packet_get_int();              // initial window size
    uint32_t rmaxpack = packet_get_int();             // maximum packet size
    debug("%s: ctype %s rchan %d win %d max %d", who, ctype, rchan, static_cast<int>(rwindow),
          static_cast<int>(rmaxpack));
    ChannelRecord* c = nullptr;
    // A type missing from the table and an open() that returns null both leave c null and take the
    // same refusal path.
    for (const ChannelOpenType* t = types; t->name != nullptr; t++) {
        if (strcmp(ctype, t->name) == 0) {
            c = t->open();
            break;
        }
    }
    if (c != nullptr) {
        debug("%sconfirm %s", reply_prefix, ctype);
        // The confirmation call is given only the record, so the peer's number, window and packet
        // limit have to be stored before it is sent.
        c->remote_id = rchan;
        c->remote_window = rwindow;
        c->remote_maxpacket = rmaxpack;
        // A connecting channel is confirmed by the channel layer once connected.
        if (c->type != VELK_CHANNEL_CONNECTING) channel_send_open_confirmation(c);
    } else {
        debug("%sfailure %s", reply_prefix, ctype);
        channel_send_open_failure(rchan, SSH2_OPEN_ADMINISTRATIVELY_PROHIBITED, "open failed");
    }
    xfree(ctype);
}

namespace {

// The channel a request names, or none after the policy's answer to an unknown one.
ChannelRecord* request_channel(const ChannelRequestPolicy& p, int id) {
    if (p.unknown == UnknownChannel::disconnect) {
        ChannelRecord* c = channel_lookup(id);
        if (c == nullptr) packet_disconnect("%s: unknown channel %d", p.who, id);
        return c;
    }
    if (id == -1) {
        error("%s: request for channel -1", p.who);
        return nullptr;
    }
    ChannelRecord* c = channel_lookup(id);
    if (c == nullptr) error("%s: channel %d: unknown channel", p.who, id);
    return c;
}

// End of write is the channel layer's; the rest is the program's.
int run_channel_request(ChannelRecord* c, const char* rtype, ChannelRequestFn handle) {
    // An end-of-write request carries nothing after the common fields, hence the end check. It
    // yields 0, so if the peer did ask for a reply it would be told CHANNEL_FAILURE.
    if (strcmp(rtype, "eow" VELK_AT) != 0) return handle(c, rtype);
    packet_check_eom();
    chan_rcvd_eow(c);
    return 0;
}

}  // namespace

void connloop_input_channel_req(const ChannelRequestPolicy& p) {
    auto id = static_cast<int>(packet_get_int());      // recipient channel
    char* rtype = packet_get_cstring(nullptr);         // request type
    auto reply = static_cast<int>(packet_get_char());  // want reply
    debug("%s: channel %d %s %s reply %d", p.who, id, p.name_label, rtype, reply);
    ChannelRecord* c = request_channel(p, id);
    int success = c != nullptr ? run_channel_request(c, rtype, p.handle) : 0;
    // After our CLOSE the peer may have freed the channel already (a request
    // it sent meanwhile crosses the CLOSE): a reply would name no channel.
    if (reply && c != nullptr && !(c->flags & CHANNEL_FLAG_CLOSE_SENT)) {
        packet_start(success ? SSH2_MSG_CHANNEL_SUCCESS : SSH2_MSG_CHANNEL_FAILURE);
        packet_put_int(static_cast<uint32_t>(c->remote_id));  // recipient channel
        packet_send();
    }
    xfree(rtype);
}

void connloop_input_global_request(const char* who, GlobalRequestFn handle) {
    char* rtype = packet_get_cstring(nullptr);              // request name
    auto want_reply = static_cast<int>(packet_get_char());  // want reply
    debug("%s: rtype %s want_reply %d", who, rtype, want_reply);
    int success = 0;
    int allocated_port = 0;
    // allocated_port starts at 0 and is the handler's to fill in, such as when the peer asked for
    // a forward on port 0 and must learn that 40001 was bound; the reply then carries 40001.
    if (handle != nullptr) success = handle(rtype, want_reply, &allocated_port);
    if (want_reply) {
        packet_start(success ? SSH2_MSG_REQUEST_SUCCESS : SSH2_MSG_REQUEST_FAILURE);
        if (success && allocated_port > 0) packet_put_int(static_cast<uint32_t>(allocated_port));  // port
        packet_send();
        packet_write_wait();
    }
    xfree(rtype);
}

// ---- Waiting and reading ----

int connloop_select(int maxfd, FdWord* readset, FdWord* writeset, uint32_t nalloc, struct timeval* tv) {
    int ret = fdset_select(maxfd, readset, writeset, tv);
    if (ret < 0) {
        int saved_errno = errno;
        memset(readset, 0, nalloc);
        memset(writeset, 0, nalloc);
        errno = saved_errno;
    }
    return ret;
}

PeerInput connloop_read_peer(int connection_in, const FdWord* readset) {
    if (!fdset_isset(connection_in, readset)) return PeerInput::none;
    int cont = 0;
    ssize_t len = packet_read_connection(&cont);
    // A length of 0 means end of stream only while cont is still 0; with cont set the read merely
    // brought nothing this time.
    if (len == 0) return cont ? PeerInput::none : PeerInput::closed;
    if (len < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return PeerInput::none;
        return PeerInput::failed;
    }
    return PeerInput::none;
}

bool connloop_send_keepalive(int count_max, bool on_channel) {
    // With count_max 3, returned counts of 1, 2 and 3 each send a probe, and a count of 4 returns
    // false before any packet is started.
    if (packet_inc_alive_timeouts() > count_max) return false;
    int channel_id = on_channel ? channel_find_open() : -1;
    if (channel_id == -1) {
        packet_start(SSH2_MSG_GLOBAL_REQUEST);
        packet_put_cstring("keepalive" VELK_AT);  // request name
        // Even a peer that does not know the request name has to answer it with a failure, and
        // that answer is enough to show it is alive.
        packet_put_char(1);                       // want reply
    } else {
        channel_request_start(channel_id, "keepalive" VELK_AT, 1);
    }
    packet_send();
    return true;
}

// ---- Protocol 1 streams ----

void connloop_input_stream_data_v1(ByteBuffer* buf) {
    uint32_t len = 0;
    auto* data = static_cast<char*>(packet_get_string(&len));  // data
    packet_check_eom();
    buffer_append(buf, data, len);
    explicit_bzero(data, len);
    xfree(data);
}

uint32_t connloop_send_stream_v1(ByteBuffer* buf, uint8_t type, uint32_t max_len) {
    uint32_t sent = 0;
    // max_len must be above 0, or a pass would consume nothing and the loop would not advance.
    // With 10000 bytes and max_len 4096 the messages carry 4096, 4096 and 1808 bytes; if the
    // connection falls behind sooner, the rest stays in buf for a later call.
    while (buffer_len(buf) > 0 && packet_not_very_much_data_to_write()) {
        uint32_t len = std::min(buffer_len(buf), max_len);
        packet_start(type);
        packet_put_string(buffer_ptr(buf), len);  // data
        packet_send();
        buffer_consume(buf, len);
        sent += len;
    }
    return sent;
}

}  // namespace velk
