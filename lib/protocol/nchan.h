// The half-close state machine of a channel: the input side (data read
// locally and sent to the peer) and the output side (data from the peer
// written locally) end on their own; events move their states, shut down the
// descriptors of the ended direction and send the end-of-direction messages.
#pragma once

#include <cstdint>

namespace velk {

struct ChannelRecord;

// Input states (istate).
constexpr uint32_t CHAN_INPUT_OPEN = 0;
constexpr uint32_t CHAN_INPUT_WAIT_DRAIN = 1;
constexpr uint32_t CHAN_INPUT_WAIT_OCLOSE = 2;
constexpr uint32_t CHAN_INPUT_CLOSED = 3;

// Output states (ostate).
constexpr uint32_t CHAN_OUTPUT_OPEN = 0;
constexpr uint32_t CHAN_OUTPUT_WAIT_DRAIN = 1;
constexpr uint32_t CHAN_OUTPUT_WAIT_IEOF = 2;
constexpr uint32_t CHAN_OUTPUT_CLOSED = 3;

// Local read side reached end of file or failed, or the input filter stopped.
void chan_read_failed(ChannelRecord* c);
// The input buffer of a draining input side is now empty.
void chan_ibuf_empty(ChannelRecord* c);
// The output buffer of a draining output side is now empty.
void chan_obuf_empty(ChannelRecord* c);
// The peer's EOF (protocol 2) or INPUT_EOF (protocol 1.5) arrived.
void chan_rcvd_ieof(ChannelRecord* c);
// The peer's CLOSE (protocol 2) or OUTPUT_CLOSE (protocol 1.5) arrived; also
// used locally to start closing a multiplexing control connection.
void chan_rcvd_oclose(ChannelRecord* c);
// Writing failed, the output filter stopped, or the owner ends the output.
void chan_write_failed(ChannelRecord* c);
// The peer's "eow" request arrived.
void chan_rcvd_eow(ChannelRecord* c);
// The channel becomes a zombie, freed by the next garbage collection.
void chan_mark_dead(ChannelRecord* c);
// 1 when the channel may be freed; with do_send a due CLOSE is sent.
int chan_is_dead(ChannelRecord* c, int do_send);
// Standard-error data still arriving or buffered keeps the output side open.
bool chan_extended_output_active(const ChannelRecord* c);

}  // namespace velk
