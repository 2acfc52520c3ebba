// The channel layer: the process-wide table of channels multiplexed over one
// connection, their select-loop handlers, the channel messages of both
// protocols, port forwarding with its listeners and permission lists, dynamic
// (SOCKS) forwarding, and X11 and agent forwarding.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "protocol/fdset.h"
#include "protocol/nchan.h"
#include "support/buffer.h"

struct addrinfo;

namespace velk {

// ---- Channel types (stored in the record, printed, index the handler tables) ----
constexpr int VELK_CHANNEL_X11_LISTENER = 1;
constexpr int VELK_CHANNEL_PORT_LISTENER = 2;
constexpr int VELK_CHANNEL_OPENING = 3;
constexpr int VELK_CHANNEL_OPEN = 4;
constexpr int VELK_CHANNEL_CLOSED = 5;
constexpr int VELK_CHANNEL_AUTH_SOCKET = 6;
constexpr int VELK_CHANNEL_X11_OPEN = 7;
constexpr int VELK_CHANNEL_INPUT_DRAINING = 8;
constexpr int VELK_CHANNEL_OUTPUT_DRAINING = 9;
constexpr int VELK_CHANNEL_LARVAL = 10;
constexpr int VELK_CHANNEL_RPORT_LISTENER = 11;
constexpr int VELK_CHANNEL_CONNECTING = 12;
constexpr int VELK_CHANNEL_DYNAMIC = 13;
constexpr int VELK_CHANNEL_ZOMBIE = 14;
constexpr int VELK_CHANNEL_MUX_LISTENER = 15;
constexpr int VELK_CHANNEL_MUX_CLIENT = 16;
constexpr int VELK_CHANNEL_MAX_TYPE = 17;

// ---- Use of the extended-data descriptor ----
constexpr int CHANNEL_EXT_IGNORE = 0;
constexpr int CHANNEL_EXT_READ = 1;
constexpr int CHANNEL_EXT_WRITE = 2;

// ---- Bits of flags ----
constexpr int CHANNEL_FLAG_CLOSE_SENT = 0x01;
constexpr int CHANNEL_FLAG_CLOSE_RCVD = 0x02;
constexpr int CHANNEL_FLAG_EOF_SENT = 0x04;
constexpr int CHANNEL_FLAG_EOF_RCVD = 0x08;
constexpr int CHANNEL_FLAG_LOCAL = 0x10;
constexpr int CHANNEL_FLAG_SOCKS5_AUTH_DONE = 0x1000;

// ---- Window and packet sizes of the channels made here ----
constexpr uint32_t CHAN_TCP_WINDOW_DEFAULT = 2097152;
constexpr uint32_t CHAN_TCP_PACKET_DEFAULT = 32768;
constexpr uint32_t CHAN_X11_WINDOW_DEFAULT = 65536;
constexpr uint32_t CHAN_X11_PACKET_DEFAULT = 16384;
// Room a channel's buffer must have before its descriptor is read, and the
// largest read through a filter or of a datagram.
constexpr uint32_t CHAN_RBUF = 16384;
// Largest plain read from a channel descriptor: several full packets.
constexpr uint32_t CHAN_READ_MAX = 128 * 1024;
// Largest body of one multiplexing control message.
constexpr uint32_t CHANNEL_MUX_MAX_PACKET = 262144;

// Reason codes of a protocol-2 open failure.
constexpr uint32_t SSH2_OPEN_ADMINISTRATIVELY_PROHIBITED = 1;
constexpr uint32_t SSH2_OPEN_CONNECT_FAILED = 2;
constexpr uint32_t SSH2_OPEN_UNKNOWN_CHANNEL_TYPE = 3;
constexpr uint32_t SSH2_OPEN_RESOURCE_SHORTAGE = 4;

struct ChannelRecord;

// ---- Callbacks attached by a channel's owner ----
using ChannelOpenFn = void (*)(int id, int success, void* ctx);
using ChannelCleanupFn = void (*)(int id, void* arg);
using ChannelConfirmCb = void (*)(int type, ChannelRecord* c, void* ctx);
using ChannelConfirmAbandonCb = void (*)(ChannelRecord* c, void* ctx);
// -1 stops reading (the read side counts as failed).
using ChannelInputFilter = int (*)(ChannelRecord* c, char* buf, int len);
// Returns the bytes to write (null stops writing); *data receives what the
// channel layer releases afterwards, *len the byte count.
using ChannelOutputFilter = unsigned char* (*)(ChannelRecord* c, unsigned char** data, uint32_t* len);
using ChannelFilterCleanup = void (*)(int id, void* ctx);
// 0 on success; non-zero kills the channel.
using ChannelMuxCallback = int (*)(ChannelRecord* c);
// Pre- and post-select handler of one channel type.
using ChannelHandler = void (*)(ChannelRecord* c, FdWord* readset, FdWord* writeset);

// One channel request whose reply is awaited (FIFO per channel).
struct ChannelStatusConfirm {
    ChannelConfirmCb reply;
    ChannelConfirmAbandonCb abandon;  // may be null
    void* ctx;
    ChannelStatusConfirm* next;
};

// State of a non-blocking connect over the addresses of one target.
struct ConnectContext {
    char* host;  // owned copy, for messages
    int port;
    struct addrinfo* next_address;
    struct addrinfo* addresses;  // the whole list, released with the context
};

struct ChannelRecord {
    int type;
    int self;       // own id = table slot
    int remote_id;  // the peer's id; -1 while unknown
    uint32_t istate;
    uint32_t ostate;
    int flags;
    int rfd;   // read for data to send to the peer
    int wfd;   // written with data from the peer
    int efd;   // extended data (standard error of a child)
    int sock;  // the socket when rfd == wfd, else -1
    // The client's control-channel link: for a multiplexed session, the id
    // of its multiplexing control channel, -1 when none. Only carried and
    // listed here.
    int ctl_fd;
    int isatty;
    int client_tty;
    int force_drain;
    time_t notbefore;  // handlers skipped until then
    int delayed;       // not serviced until a pre-select walk has seen it
    ByteBuffer input;
    ByteBuffer output;
    ByteBuffer extended;
    char* path;
    int listening_port;
    char* listening_addr;
    int host_port;  // 0 marks a dynamic forward
    char* remote_name;
    uint32_t remote_window;
    uint32_t remote_maxpacket;
    uint32_t local_window;
    uint32_t local_window_max;
    uint32_t local_consumed;
    uint32_t local_maxpacket;
    int extended_usage;
    int single_connection;
    const char* ctype;  // not owned, never freed here
    ChannelOpenFn open_confirm;
    void* open_confirm_ctx;
    ChannelCleanupFn detach_user;
    int detach_close;
    ChannelStatusConfirm* status_confirms;  // head; replies complete the head
    ChannelInputFilter input_filter;
    ChannelOutputFilter output_filter;
    void* filter_ctx;
    ChannelFilterCleanup filter_cleanup;
    int datagram;
    ConnectContext connect_ctx;
    ChannelMuxCallback mux_rcb;
    void* mux_ctx;
    int mux_pause;
};

// ---- Table, records and lookups ----
ChannelRecord* channel_new(const char* ctype, int type, int rfd, int wfd, int efd, uint32_t window,
                           uint32_t maxpack, int extusage, const char* remote_name, int nonblock);
ChannelRecord* channel_by_id(int id);
// Only channel types that may receive protocol messages.
ChannelRecord* channel_lookup(int id);
void channel_attach_fds(ChannelRecord* c, int rfd, int wfd, int efd, int extusage, int nonblock, int is_tty);
// Activates a LARVAL channel and sends the whole window in one adjustment.
void channel_set_fds(int id, int rfd, int wfd, int efd, int extusage, int nonblock, int is_tty,
                     uint32_t window_max);
// Closes *fdp when open and sets it to -1; the result of close (0 when closed already).
int channel_close_fd(int* fdp);
// Releases the channel; does not call its detach_user callback.
void channel_free(ChannelRecord* c);
void channel_free_all();
// Closes every channel descriptor without freeing anything (before exec).
void channel_close_all();
// Frees the forwarding and agent listeners; the multiplexing listener stays.
void channel_stop_listening();
int channel_not_very_much_buffered_data();
int channel_still_open();
int channel_find_open();
// New text listing the open channels; the caller frees it.
char* channel_open_message();
void channel_send_open(int id);
// Protocol 2: the confirmation of an open whose remote id, window and packet
// size are set, and a refusal (peers that want the short form get no
// description).
void channel_send_open_confirmation(const ChannelRecord* c);
void channel_send_open_failure(int rchan, uint32_t reason, const char* description);
// Starts a CHANNEL_REQUEST; the caller adds its fields and sends it.
void channel_request_start(int id, const char* service, int wantconfirm);
void channel_register_status_confirm(int id, ChannelConfirmCb cb, ChannelConfirmAbandonCb abandon_cb,
                                     void* ctx);
void channel_register_open_confirm(int id, ChannelOpenFn fn, void* ctx);
void channel_register_cleanup(int id, ChannelCleanupFn fn, int do_close);
void channel_cancel_cleanup(int id);
void channel_register_filter(int id, ChannelInputFilter ifn, ChannelOutputFilter ofn,
                             ChannelFilterCleanup cfn, void* ctx);

// ---- Handler loop ----
// Clears both handler tables and fills them for the protocol now in use.
void channel_init_handlers();
// Frees the channel when it is dead, notifying its owner first.
void channel_collect_garbage(ChannelRecord* c);

// ---- Select integration ----
// Grows (never shrinks) and clears both sets for the larger of *maxfdp and
// the channels' highest descriptor, then, unless rekeying, adds the channels'
// descriptors. *minwait_secs (may be null) gets the seconds until the first
// paused channel runs again, 0 when none.
void channel_prepare_select(FdWord** readsetp, FdWord** writesetp, int* maxfdp, uint32_t* nallocp,
                            time_t* minwait_secs, int rekeying);
void channel_after_select(FdWord* readset, FdWord* writeset);
// Sends buffered channel input as DATA and EXTENDED_DATA within the windows,
// at most one packet of each per channel.
void channel_output_poll();
// Sends as channel_output_poll() does, round after round (one packet of each
// channel a round, so none starves the others), until nothing more may go or
// the connection has plenty to write.
void channel_output_poll_rounds();

// ---- Dispatch handlers of the channel messages ----
void channel_input_data(int type, uint32_t seq, void* ctxt);
void channel_input_extended_data(int type, uint32_t seq, void* ctxt);
void channel_input_ieof(int type, uint32_t seq, void* ctxt);
void channel_input_oclose(int type, uint32_t seq, void* ctxt);
void channel_input_close(int type, uint32_t seq, void* ctxt);
void channel_input_close_confirmation(int type, uint32_t seq, void* ctxt);
void channel_input_open_confirmation(int type, uint32_t seq, void* ctxt);
void channel_input_open_failure(int type, uint32_t seq, void* ctxt);
void channel_input_window_adjust(int type, uint32_t seq, void* ctxt);
void channel_input_port_open(int type, uint32_t seq, void* ctxt);
void channel_input_status_confirm(int type, uint32_t seq, void* ctxt);

// ---- Port forwarding ----

// One permitted forwarding target of the user-level or administrator-level list.
struct PermittedOpen {
    char* host_to_connect;     // null: an entry that matches nothing
    uint16_t port_to_connect;  // 0: any port
    uint16_t listen_port;      // client side: the server's port of a remote forward
    // Client side: the bind host sent in the remote-forward request (owned);
    // null for entries that did not come from such a request.
    char* listen_host;
};

void channel_set_af(int af);
// Listens on every address of the listen host; 1 when one of them took.
// addr_in_use, when given, is set to 1 when an address was held by another
// program (the forward then only partly took), else 0.
int channel_setup_local_fwd_listener(const char* listen_host, int listen_port, const char* host_to_connect,
                                     int port_to_connect, int gateway_ports, int* addr_in_use = nullptr);
int channel_setup_remote_fwd_listener(const char* listen_address, int listen_port, int* allocated_listen_port,
                                      int gateway_ports);
int channel_cancel_rport_listener(const char* host, uint16_t port);
int channel_cancel_lport_listener(const char* lhost, uint16_t lport, int cport, int gateway_ports);

// Client: asks the peer to listen; the index of the new user-level entry, or -1.
int channel_request_remote_forwarding(const char* listen_host, uint16_t listen_port,
                                      const char* host_to_connect, uint16_t port_to_connect);
// Client: cancels the remote forward of that bind host and port; 0, or -1.
int channel_request_rforward_cancel(const char* host, uint16_t port);
// Daemon, protocol 1: the client's forward request; 0 or -1.
int channel_input_port_forward_request(int is_root, int gateway_ports);

// ---- User-level permissions (authorized-keys options; the client's remote forwards) ----
void channel_permit_all_opens();
void channel_add_permitted_opens(const char* host, int port);
// A positive port records the port the server listens on; 0 or negative removes the entry.
void channel_update_permitted_opens(int idx, int newport);
void channel_clear_permitted_opens();

// ---- Administrator-level permissions (the daemon's PermitOpen) ----

// Appends {host, port}; returns the new length of the list.
int channel_add_adm_permitted_opens(const char* host, int port);
// Replaces the list by one entry that matches nothing: every target is refused.
void channel_disable_adm_local_opens();
// Empties the list (an empty list allows every target).
void channel_clear_adm_permitted_opens();
// Prints the list on standard output as a "permitopen" configuration line.
void channel_print_adm_permitted_opens();

// 0 for "*", the port for 1..65535, else -1.
int permitopen_port(const char* p);

// ---- Outgoing connections ----
// With permission checks; a CONNECTING channel, or null.
ChannelRecord* channel_connect_to(const char* host, uint16_t port, const char* ctype, const char* rname);
// Client: connects a server's forwarded connection to the target recorded for
// the remote forward of that bind host (as the server names it; null when it
// names none) and port.
ChannelRecord* channel_connect_by_listen_address(const char* listen_host, uint16_t listen_port,
                                                 const char* ctype, const char* rname);
// Without permission checks.
ChannelRecord* connect_to(const char* host, uint16_t port, const char* ctype, const char* rname);
int connect_next(ConnectContext* cctx);
void connect_context_free(ConnectContext* cctx);
// Forwards the two descriptors to host:port, made non-blocking when nonblock
// is set (a multiplexing master leaves a client's terminals blocking). Their
// file status flags are recorded first and restored when the channel layer
// closes them; channel_restore_stdio_fwd_flags restores them on any other
// way out.
ChannelRecord* channel_connect_stdio_fwd(const char* host_to_connect, uint16_t port_to_connect, int in,
                                         int out, int nonblock);
void channel_restore_stdio_fwd_flags();
void channel_send_port_open(ChannelRecord* c, const char* rtype);
void channel_reuse_addr(int fd);

// ---- Dynamic forwarding (SOCKS 4, 4A, 5) ----
// 1 decoded with the reply queued, 0 more data needed, -1 refused.
int dynamic_decode_socks4(ChannelRecord* c, FdWord* readset, FdWord* writeset);
int dynamic_decode_socks5(ChannelRecord* c, FdWord* readset, FdWord* writeset);

// ---- X11 and agent forwarding ----
// Daemon: listeners of the first free display from display_offset; *chanids
// becomes a new array of listener ids ended by -1. 0, or -1.
int x11_create_display_inet(int x11_display_offset, int x11_use_localhost, int single_connection,
                            unsigned int* display_numberp, int** chanids);
// Client: 1 accepted (real cookie now in place), 0 more data needed, -1 rejected.
int x11_check_cookie(ByteBuffer* b);
void x11_request_forwarding_with_spoofing(int client_session_id, const char* disp, const char* proto,
                                          const char* data, int want_reply);
int x11_connect_display();
int x11_connect_unix_display(unsigned int dnr);
int x11_connect_unix_path(const char* path);
void x11_input_open(int type, uint32_t seq, void* ctxt);
void deny_input_open(int type, uint32_t seq, void* ctxt);
void auth_request_forwarding();
void channel_send_window_changes();

}  // namespace velk
