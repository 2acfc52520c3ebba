// What the client's and the server's connection loops do alike: the
// protocol-2 dispatch table around each program's own handlers and the
// channel messages of protocol 1, the key re-exchange check, the handlers of
// the peer's channel opens, channel requests and global requests (each
// program brings its own types, its log names and its policy), the replies to
// opens, the read of the connection, the keep-alive probe, and protocol 1's
// stream data. Option values come in as arguments: nothing here reads a
// program's configuration.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "protocol/dispatch.h"
#include "protocol/fdset.h"

namespace velk {

struct ByteBuffer;
struct ChannelRecord;

// ---- Dispatch tables ----

// The protocol-2 connection messages each program answers its own way.
struct ConnloopHandlers {
    DispatchFn global_request;   // 80
    DispatchFn request_reply;    // 81 and 82
    DispatchFn channel_open;     // 90
    DispatchFn channel_request;  // 98
    DispatchFn channel_status;   // 99 and 100
};

// Every slot to the protocol-error handler, then the key exchange, the
// channel layer and the program's handlers.
void connloop_init_dispatch_20(const ConnloopHandlers& handlers);
// Protocol 1: every slot empty, then the channel layer's messages (24 and 25
// as 1.3 or 1.5 mean them); the program sets its own slots after.
void connloop_init_dispatch_1();

// ---- Key re-exchange ----

// A key re-exchange has started and not finished.
bool connloop_rekeying_in_progress();
// Starts a key re-exchange when one was requested or the packet counters
// call for it; true when it started.
bool connloop_start_rekeying(bool requested);

// ---- The peer's initiatives ----

// Reads the rest of an open of its type: the new channel, or none to refuse.
using ChannelOpenTypeFn = ChannelRecord* (*)();
// One channel type a program accepts; a table ends with {nullptr, nullptr}.
struct ChannelOpenType {
    const char* name;
    ChannelOpenTypeFn open;
};
// The peer's CHANNEL_OPEN: opens by the table and confirms (a connecting
// channel is confirmed by the channel layer once connected) or refuses. who
// names the handler in the line of the received open; reply_prefix starts
// the lines of the answer.
void connloop_input_channel_open(const char* who, const char* reply_prefix, const ChannelOpenType* types);

// A request for an unknown channel: the client logs it and goes on, the
// server ends the connection.
enum class UnknownChannel { log, disconnect };
// A channel request the common code does not handle: 1 when granted.
using ChannelRequestFn = int (*)(ChannelRecord* c, const char* rtype);
struct ChannelRequestPolicy {
    const char* who;         // the handler's name in log lines
    const char* name_label;  // what the line of the received request calls its name
    UnknownChannel unknown;
    ChannelRequestFn handle;
};
// The peer's CHANNEL_REQUEST: end of write here, the rest through the
// policy's handler; the reply when one is wanted and the channel can take it.
void connloop_input_channel_req(const ChannelRequestPolicy& policy);

// A global request of the peer's: 1 when granted; an *allocated_port above 0
// goes into the success reply.
using GlobalRequestFn = int (*)(const char* rtype, int want_reply, int* allocated_port);
// The peer's GLOBAL_REQUEST; with no handler every request is refused.
void connloop_input_global_request(const char* who, GlobalRequestFn handle);

// ---- Waiting and reading ----

// select over the sets sized by nalloc; a failure clears both (errno kept),
// so no descriptor looks ready after it.
int connloop_select(int maxfd, FdWord* readset, FdWord* writeset, uint32_t nalloc, struct timeval* tv);

enum class PeerInput { none, closed, failed };
// Reads what the connection holds once select marked it: closed when the
// peer hung up, failed (errno set) on a read error; an interrupted or empty
// read is none.
PeerInput connloop_read_peer(int connection_in, const FdWord* readset);

// One keep-alive request that wants a reply: on the first open channel when
// on_channel and one is open, otherwise as a global request. False, sending
// nothing, when more than count_max probes went unanswered.
bool connloop_send_keepalive(int count_max, bool on_channel);

// ---- Protocol 1 streams ----

// Appends the data of a stream message to buf; the packet's copy is wiped.
void connloop_input_stream_data_v1(ByteBuffer* buf);
// Sends buf in messages of type of up to max_len bytes each while the
// connection keeps up; the bytes sent.
uint32_t connloop_send_stream_v1(ByteBuffer* buf, uint8_t type, uint32_t max_len);

}  // namespace velk
