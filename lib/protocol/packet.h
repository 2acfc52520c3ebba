// The packet layer of one SSH connection (protocol 2, with protocol 1 on the
// same state): binding to the connection's descriptors, framing, encryption,
// MAC and compression, the transport messages the layer answers itself,
// rekeying limits and the queue of packets held during key exchange, the
// builders and readers of packet fields, and the export and import of the
// running state for the daemon's privilege-separation hand-over.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "protocol/kex.h"
#include "support/buffer.h"

namespace velk {

// No complete packet is buffered (never a real message type).
constexpr uint8_t SSH_MSG_NONE = 0;

// Largest packet length field accepted, and the usual maximum payload.
constexpr uint32_t PACKET_MAX_SIZE = 256 * 1024;
constexpr uint32_t PACKET_DEFAULT_MAX_SIZE = 32768;
// Most payloads kept in place at a time (packet_keep_payload).
constexpr uint32_t PACKET_MAX_KEPT = 16;
// Largest channel data a packet carries: with its message header, padding and
// what compression may add it stays within PACKET_MAX_SIZE, so any peer that
// accepts packets of that size (as this one does) can take it, whatever
// maximum packet the peer announces.
constexpr uint32_t PACKET_MAX_PAYLOAD = PACKET_MAX_SIZE - 1024;

// One direction's counters.
struct PacketCounters {
    uint32_t seqnr;    // sequence number, wraps modulo 2^32
    uint32_t packets;  // since this direction's keys were installed
    uint64_t blocks;   // cipher blocks since then
    uint64_t bytes;    // since the connection started
};

// A protocol-2 packet held back during key exchange: the built packet taken
// over whole from outgoing_packet.
struct QueuedPacket {
    uint8_t type;
    ByteBuffer payload;
    QueuedPacket* next;
};

struct PacketState {
    int connection_in;
    int connection_out;
    uint32_t protocol_flags;
    CipherState receive_cipher;
    CipherState send_cipher;
    ByteBuffer input;
    ByteBuffer output;
    ByteBuffer outgoing_packet;
    ByteBuffer incoming_packet;
    ByteBuffer compression_buffer;
    int compression_buffer_ready;
    int v1_compression;
    uint32_t max_packet_size;
    int initialized;
    int interactive;
    int server;
    int authenticated;
    int alive_timeouts;
    int timeout_ms;
    DirectionKeys* newkeys[MODE_MAX];
    PacketCounters read_counters;
    PacketCounters send_counters;
    uint64_t max_blocks_in;
    uint64_t max_blocks_out;
    uint32_t rekey_limit;
    uint8_t session_key[32];
    uint32_t session_key_len;
    uint8_t extra_padding;
    uint32_t discard_remaining;
    MacSpec* discard_mac;
    uint32_t pending_length;
    int rekeying;
    int interactive_set;
    int maxsize_set;
    QueuedPacket* queue_head;  // first in, first out
    QueuedPacket* queue_tail;
    // Payloads kept where they were read (packet_keep_payload), and the
    // storage of released ones, reused for the packets that follow.
    ByteBuffer kept[PACKET_MAX_KEPT];
    uint32_t nkept;
    ByteBuffer spare[PACKET_MAX_KEPT];
    uint32_t nspare;
    int kept_type;
    void (*kept_release)();
};

// The record in use, and the one set aside during a roaming reconnect.
extern PacketState* active_state;
extern PacketState* backup_state;

PacketState* packet_alloc_state();

// ---- Binding, setup and small accessors ----
void packet_set_connection(int fd_in, int fd_out);
void packet_set_timeout(int timeout, int count);
void packet_set_nonblocking();
int packet_get_connection_in();
int packet_get_connection_out();
void packet_set_protocol_flags(uint32_t flags);
uint32_t packet_get_protocol_flags();
void packet_set_server();
void packet_set_authenticated();
int packet_set_maxsize(uint32_t size);
uint32_t packet_get_maxsize();
void packet_set_interactive(int interactive, int qos_interactive, int qos_bulk);
int packet_is_interactive();
int packet_inc_alive_timeouts();
void packet_set_alive_timeouts(int count);
int packet_connection_is_on_socket();
int packet_have_data_to_write();
int packet_not_very_much_data_to_write();
ByteBuffer* packet_get_input();
ByteBuffer* packet_get_output();
DirectionKeys* packet_get_newkeys(int mode);

// ---- Reading and writing ----
void packet_process_incoming(const char* buf, uint32_t len);
// Reads what waits on the connection, up to several full packets, straight
// into the input buffer (less when the buffer cannot take that much);
// returns what the read returned, errno as it left it, and *cont as
// roaming_read() sets it.
ssize_t packet_read_connection(int* cont);
int packet_read_poll_seqnr(uint32_t* seqnr_p);
int packet_read_seqnr(uint32_t* seqnr_p);
int packet_read();
// Keeps the payload of the packet just read where it is, so a reader can
// use it after its handler has returned without copying it; later packets
// are read into other storage. Before a packet of another type is returned,
// or when no packet is buffered, the layer calls release and then takes the
// storage back. 0 (nothing kept) when PACKET_MAX_KEPT payloads, or payloads
// of another type or reader, are kept already.
int packet_keep_payload(int type, void (*release)());
// Takes back the storage of every kept payload (release may call it first).
void packet_release_payloads();
void packet_read_expect(int type);
void packet_send();
void packet_write_poll();
void packet_write_wait();
void packet_send_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void packet_send_ignore(int nbytes);
[[noreturn]] void packet_disconnect(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void packet_close();

// ---- Protocol-2 framing ----
void packet_send2();
void set_newkeys(int mode);
void packet_add_padding(uint8_t pad);

// ---- Protocol 1 ----
void packet_set_encryption_key(const uint8_t* key, uint32_t keylen, int number);
uint32_t packet_get_encryption_key(uint8_t* key);

// ---- Rekeying limits and the outgoing queue ----
int packet_need_rekeying();
void packet_set_rekey_limit(uint32_t bytes);

// ---- Compression ----
void packet_init_compression_buffer();
void packet_start_compression(int level);
void packet_start_delayed_compression();

// ---- Key-state export and import ----
void packet_get_keyiv(int mode, uint8_t* iv, uint32_t len);
int packet_get_keyiv_len(int mode);
void packet_set_iv(int mode, const uint8_t* dat);
int packet_get_keycontext(int mode, uint8_t* dat);
void packet_set_keycontext(int mode, const uint8_t* dat);
void packet_get_state(int mode, uint32_t* seqnr, uint64_t* blocks, uint32_t* packets, uint64_t* bytes);
void packet_set_state(int mode, uint32_t seqnr, uint64_t blocks, uint32_t packets, uint64_t bytes);
int packet_get_velk1_cipher();

// ---- Roaming reconnect ----
void packet_backup_state();
void packet_restore_state();

// ---- Packet fields ----
void packet_start(uint8_t type);
void packet_put_char(int value);
void packet_put_int(uint32_t value);
void packet_put_int64(uint64_t value);
void packet_put_string(const void* buf, uint32_t len);
void packet_put_cstring(const char* str);
void packet_put_raw(const void* buf, uint32_t len);
void packet_put_bignum(const BIGNUM* value);
void packet_put_bignum2(const BIGNUM* value);
void packet_put_ecpoint(const EC_GROUP* curve, const EC_POINT* point);

unsigned int packet_get_char();
uint32_t packet_get_int();
uint64_t packet_get_int64();
void packet_get_bignum(BIGNUM* value);
void packet_get_bignum2(BIGNUM* value);
void packet_get_ecpoint(const EC_GROUP* curve, EC_POINT* point);
void* packet_get_string(uint32_t* length_ptr);
const void* packet_get_string_ptr(uint32_t* length_ptr);
char* packet_get_cstring(uint32_t* length_ptr);
void* packet_get_raw(uint32_t* length_ptr);
int packet_remaining();

// End-of-message check: disconnects when unread bytes remain, naming the
// module (file name without directory and extension) and line of the check.
void packet_check_eom_at(const char* file, int line);

}  // namespace velk

#define packet_check_eom() ::velk::packet_check_eom_at(__FILE__, __LINE__)
