/*
 * Routes incoming packets to handlers through one process-wide table with a slot per message type,
 * 0 to 254. dispatch_init has to come first, since it overwrites each slot; dispatch_range and
 * dispatch_set then replace chosen entries. dispatch_run reads a packet, calls its handler with
 * the caller's context and repeats.
 */
#include "protocol/dispatch.h"

#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/ssh2.h"
#include "support/log.h"

namespace velk {

DispatchFn dispatch[DISPATCH_MAX];

void dispatch_protocol_error(int type, uint32_t seq, void* ctxt) {
    (void)ctxt;
    logit("dispatch_protocol_error: type %d seq %u", type, seq);
    if (!compat20) fatal("protocol error");
    packet_start(SSH2_MSG_UNIMPLEMENTED);
    packet_put_int(seq);  // packet sequence number
    packet_send();
    packet_write_wait();
}

void dispatch_protocol_ignore(int type, uint32_t seq, void* ctxt) {
    (void)ctxt;
    logit("dispatch_protocol_ignore: type %d seq %u", type, seq);
}

void dispatch_init(DispatchFn dflt) {
    for (int i = 0; i < DISPATCH_MAX; i++) dispatch[i] = dflt;
}

void dispatch_range(uint32_t from, uint32_t to, DispatchFn fn) {
    for (uint32_t i = from; i <= to; i++) {
        if (i >= DISPATCH_MAX) break;
        dispatch[i] = fn;
    }
}

void dispatch_set(int type, DispatchFn fn) {
    if (type < 0 || type >= DISPATCH_MAX) fatal("dispatch_set: bad type %d", type);
    dispatch[type] = fn;
}

void dispatch_run(int mode, volatile int* done, void* ctxt) {
    for (;;) {
        uint32_t seqnr = 0;
        int type;
        if (mode == DISPATCH_BLOCK) {
            type = packet_read_seqnr(&seqnr);
        } else {
            type = packet_read_poll_seqnr(&seqnr);
            if (type == SSH_MSG_NONE) return;
        }
        // Slot 0 is not used for packets, and a null slot counts as unhandled.
        if (type > 0 && type < DISPATCH_MAX && dispatch[type] != nullptr)
            dispatch[type](type, seqnr, ctxt);
        else
            packet_disconnect("protocol error: rcvd type %d", type);
        // The flag is read after the handler, so a blocking call handles a packet even when *done
        // was set on entry.
        if (done != nullptr && *done) return;
    }
}

}  // namespace velk
