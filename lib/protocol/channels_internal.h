// Internal to the channel layer (channels*.cpp in lib/protocol): the
// process-wide state and the helpers that more than one of its files uses.
// Nothing outside the channel layer includes it.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include "protocol/channels.h"

namespace velk {

// Protocol-1 peer flag: the peer sends and expects the originator in opens.
constexpr uint32_t PROTOFLAG_HOST_IN_FWD_OPEN = 2;
// Extended-data type code of standard error.
constexpr uint32_t SSH2_EXTENDED_DATA_STDERR = 1;
constexpr int LISTEN_BACKLOG = 128;
constexpr int FORWARD_HOST_MAX = 1024;

// ---- The channel table (channels.cpp) ----
extern ChannelRecord** channels;
extern uint32_t channels_alloc;
extern int channel_max_fd;

// ---- Handler tables, filled once per process (channels_handlers.cpp) ----
extern ChannelHandler channel_pre[VELK_CHANNEL_MAX_TYPE];
extern ChannelHandler channel_post[VELK_CHANNEL_MAX_TYPE];

// ---- File status flags of standard-input forward descriptors (channels.cpp) ----
// The descriptors usually share their open file description with the
// user's terminal, so O_NONBLOCK set here would outlive the process.
struct SavedFdFlags {
    int self;  // owning channel
    int fd;
    int flags;  // as found before the channel layer changed them
};
extern std::vector<SavedFdFlags> saved_fd_flags;

// ---- The sets a pre-select walk is filling, while it runs (channels_select.cpp) ----
// A descriptor closed during the walk leaves them: a cleanup callback may
// close a side of a channel whose handler has run already (a multiplexing
// control connection ending its session), and select would fail on it.
extern FdWord* walk_readset;
extern FdWord* walk_writeset;
extern int walk_maxfd;

// ---- Helpers (channels.cpp) ----
const char* nonnull(const char* s);
void channel_find_maxfd();
void record_saved_flags(ChannelRecord* c, int fd);
// Closes a channel's socket and the descriptor fields that name the same
// descriptor, so none of them is closed again later under a reused number.
void close_sock_fds(ChannelRecord* c);
// Public channels and the protocol-1.3 channels waiting for a close confirmation.
ChannelRecord* channel_lookup_or_closed(int id);
void send_channel_message(uint8_t type, const ChannelRecord* c);

// ---- Helpers (channels_forward.cpp) ----
// getaddrinfo for stream sockets of the address family channel_set_af set,
// the port given as a number; flags as getaddrinfo takes them (AI_PASSIVE:
// a null host means every address).
int channel_getaddrinfo(const char* host, long long port, int flags, struct addrinfo** res);

// ---- Helpers (channels_messages.cpp) ----
// Drops the data kept in its packets for c, which is being freed (its
// buffered output goes with it too).
void channel_forget_kept(const ChannelRecord* c);
// Protocol 1: the originator an open carries, or a stand-in when the peer
// sends none; the caller frees it.
char* channel_open_originator();

// ---- The handler walk (channels_handlers.cpp) ----
// Runs the handler of ftab for every channel, then collects the dead ones.
void channel_handler(ChannelHandler* ftab, FdWord* readset, FdWord* writeset, time_t* unpause_secs);

}  // namespace velk
