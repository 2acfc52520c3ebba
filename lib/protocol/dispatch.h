// The process-wide table of message handlers indexed by message type, and
// the loop that reads packets and runs their handlers.
#pragma once

#include <cstdint>

namespace velk {

constexpr int DISPATCH_MAX = 255;
// Modes of dispatch_run.
constexpr int DISPATCH_BLOCK = 0;
constexpr int DISPATCH_NONBLOCK = 1;

// Every message handler: (message type, sequence number, context).
using DispatchFn = void (*)(int type, uint32_t seq, void* ctxt);

extern DispatchFn dispatch[DISPATCH_MAX];

void dispatch_init(DispatchFn dflt);
// Slots from..to inclusive, stopping at the last slot.
void dispatch_range(uint32_t from, uint32_t to, DispatchFn fn);
void dispatch_set(int type, DispatchFn fn);
// Blocking mode waits for packets until *done is set (forever without a
// flag); any other mode returns once no complete packet is buffered.
void dispatch_run(int mode, volatile int* done, void* ctxt);

// Answers the message with SSH2_MSG_UNIMPLEMENTED (fatal in protocol 1).
void dispatch_protocol_error(int type, uint32_t seq, void* ctxt);
// Only logs the message.
void dispatch_protocol_ignore(int type, uint32_t seq, void* ctxt);

}  // namespace velk
