/*
 * Packs, encrypts and checks packets of protocols 1 and 2 on one pair of descriptors. Received
 * bytes collect in input, a poll function decodes one packet into incoming_packet, and the
 * packet_get functions consume its fields. The other way, packet_start and the packet_put
 * functions build outgoing_packet, packet_send frames it into output, and packet_write_poll or
 * packet_write_wait moves output to the descriptor. The state sits in the record behind
 * active_state, so that pointer must be set, as packet_set_connection does, before the rest is
 * used. In protocol 2 each direction changes keys on its own, right after its NEWKEYS packet has
 * passed under the old ones.
 */
#include "protocol/packet.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "protocol/compat.h"
#include "protocol/compress.h"
#include "protocol/crc32.h"
#include "protocol/deattack.h"
#include "protocol/roaming.h"
#include "protocol/ssh1.h"
#include "protocol/ssh2.h"
#include "support/bsd_string.h"
#include "support/bufaux.h"
#include "support/canohost.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/random.h"
#include "support/xmalloc.h"

namespace velk {

// A program without the channel layer has no channels to close; where the
// layer is linked, its definition wins.
__attribute__((weak)) void channel_close_all() {}

// Null until packet_set_connection allocates a record or another owner stores one here.
PacketState* active_state = nullptr;
// Null until the first packet_backup_state. From then on the two records trade places and are
// reused instead of being freed.
PacketState* backup_state = nullptr;

namespace {

// More packets than this under one key ask for rekeying.
constexpr uint32_t MAX_PACKETS = 1U << 31;
// Level of the protocol-2 deflate stream.
constexpr int COMPRESSION_LEVEL = 6;
// Bytes taken from the connection per read.
constexpr size_t READ_CHUNK = 8192;
// Most one read of the connection takes in the session loops.
constexpr uint32_t CONNECTION_READ_MAX = 256 * 1024;
// The input buffer grows to hold this much before its unread bytes are moved
// to the front instead.
constexpr uint32_t INPUT_BUFFER_ROOM = 2 * CONNECTION_READ_MAX;

// Set while packet_disconnect runs: a second disconnect is fatal.
int disconnecting = 0;

// Dereferences active_state without a null check. A reference taken before packet_backup_state or
// packet_restore_state goes on naming the same record, which is then no longer the active one.
PacketState& st() {
    return *active_state;
}

CipherState* mode_cipher(int mode) {
    return mode == MODE_OUT ? &st().send_cipher : &st().receive_cipher;
}

PacketCounters* mode_counters(int mode) {
    return mode != MODE_IN ? &st().send_counters : &st().read_counters;
}

// Wipes the larger of the two sizes: 16 used of 32 allocated clears 32 bytes, while a size field
// left at 0 still clears the 16 used. explicit_bzero is needed because a plain memset just before
// a free may be optimized away.
void wipe_free(uint8_t* p, uint32_t used, uint32_t size) {
    if (p == nullptr) return;
    explicit_bzero(p, size > used ? size : used);
    xfree(p);
}

// Releases a direction's transforms, wiping every key buffer over its whole
// allocated size.
void free_direction_keys(DirectionKeys* k) {
    EncSpec* enc = &k->enc;
    MacSpec* mac = &k->mac;
    CompSpec* comp = &k->comp;
    // The MAC state is cleared first, while the key buffer in its record still exists.
    mac_clear(mac);
    wipe_free(enc->iv, enc->iv_len, enc->iv_size);
    wipe_free(enc->key, enc->key_len, enc->key_size);
    wipe_free(mac->key, mac->key_len, k->mac_key_size);
    if (enc->name != nullptr) xfree(enc->name);
    // A cipher with a tag negotiated no MAC: its record has no name.
    if (mac->name != nullptr) xfree(mac->name);
    if (comp->name != nullptr) xfree(comp->name);
    // Comes after the buffers are released: wiping the record earlier would lose the pointers to
    // them.
    explicit_bzero(k, sizeof(*k));
    xfree(k);
}

void forget_newkeys(PacketState* s) {
    for (int mode = 0; mode < MODE_MAX; mode++) {
        if (s->newkeys[mode] == nullptr) continue;
        free_direction_keys(s->newkeys[mode]);
        s->newkeys[mode] = nullptr;
    }
    // discard_mac points into the receiving key record, which has just been freed.
    s->discard_mac = nullptr;
}

// Frees the packets held back during a key exchange without sending them. The next pointer is read
// before its node is freed.
void free_queue(PacketState* s) {
    while (s->queue_head != nullptr) {
        QueuedPacket* p = s->queue_head;
        s->queue_head = p->next;
        buffer_free(&p->payload);
        xfree(p);
    }
    // packet_send2_queued appends through the tail, so a stale one would make it write into a
    // freed node.
    s->queue_tail = nullptr;
}

// Whatever a previous connection left on the record: the key scanner binds
// one host after another to the same record.
void reset_connection_state(PacketState* s) {
    // A nonzero pending_length means that the current packet's length is already known. Left over
    // from an earlier connection, it would make packet_read_poll2 skip the length of the first new
    // packet.
    s->pending_length = 0;
    s->discard_remaining = 0;
    s->discard_mac = nullptr;
    s->rekeying = 0;
    free_queue(s);
    s->extra_padding = 0;
    // Clears the sequence numbers too, which set_newkeys leaves running. Settings such as
    // protocol_flags, server, rekey_limit and timeout_ms are not touched by this function and
    // carry over to the next connection.
    memset(&s->read_counters, 0, sizeof(s->read_counters));
    memset(&s->send_counters, 0, sizeof(s->send_counters));
    s->max_blocks_in = 0;
    s->max_blocks_out = 0;
    s->v1_compression = 0;
    s->authenticated = 0;
    s->alive_timeouts = 0;
}

// Puts the "none" cipher on both directions, so the framing code can call cipher_crypt in the same
// way before there are keys. The cleanup calls come first because the states may still hold the
// ciphers of a previous connection.
void set_none_ciphers(PacketState* s) {
    const CipherDescriptor* none = cipher_by_name("none");
    if (none == nullptr) fatal("packet_set_connection: cannot load cipher 'none'");
    // Gives cipher_init a valid key pointer to go with the key length of 0.
    static const uint8_t empty[1] = {0};
    cipher_cleanup(&s->send_cipher);
    cipher_cleanup(&s->receive_cipher);
    cipher_init(&s->send_cipher, none, empty, 0, nullptr, 0, CIPHER_ENCRYPT);
    cipher_init(&s->receive_cipher, none, empty, 0, nullptr, 0, CIPHER_DECRYPT);
}

// Waits until fd is ready for events within the layer's time limit:
// 1 ready (or a wait failure, after which the caller just goes on), 0 timed out.
int wait_for_fd(int fd, short events) {
    int ms_remain = st().timeout_ms;
    struct timeval start;
    gettimeofday(&start, nullptr);
    for (;;) {
        struct pollfd pfd = {fd, events, 0};
        // A timeout_ms of 0 or less means no limit, which poll expresses as -1.
        int ret = poll(&pfd, 1, st().timeout_ms > 0 ? ms_remain : -1);
        if (ret > 0) return 1;
        if (ret == 0) return 0;
        // Interrupted waits are repeated. After other errors the caller goes on to its read or
        // write, which then reports the failure.
        if (errno != EAGAIN && errno != EINTR) return 1;
        if (st().timeout_ms <= 0) continue;
        ms_subtract_diff(&start, &ms_remain);
        if (ms_remain <= 0) return 0;
    }
}

// Random padding: one 32-bit value per four bytes, lowest byte first.
void fill_random(uint8_t* p, uint32_t n) {
    uint32_t rnd = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (i % 4 == 0) rnd = arc4random();
        p[i] = static_cast<uint8_t>(rnd & 0xff);
        rnd >>= 8;
    }
}

// The framing parameters of one direction.
struct Framing {
    // Null, like comp, while the direction has no keys yet; users test the pointers before
    // following them.
    EncSpec* enc = nullptr;
    MacSpec* mac = nullptr;  // only while a MAC is in force
    CompSpec* comp = nullptr;
    // Without keys, packets are still padded to 8-byte blocks.
    uint32_t block_size = 8;
    // Length of the tag that an authenticating cipher puts behind the ciphertext, 0 for other
    // ciphers.
    uint32_t authlen = 0;
    // Bytes at the front of a packet that stay unencrypted but are authenticated: 4, the length
    // field, or 0 when the length is encrypted with the rest.
    uint32_t aadlen = 0;
    uint32_t maclen = 0;
};

// Worked out afresh for each packet, so a key change applies from the next packet on. The pointers
// lead into the direction's key record and dangle once set_newkeys has replaced it.
Framing framing(int mode) {
    Framing f;
    DirectionKeys* k = st().newkeys[mode];
    if (k == nullptr) return f;
    f.enc = &k->enc;
    f.comp = &k->comp;
    f.block_size = f.enc->block_size;
    f.authlen = cipher_authlen(f.enc->cipher);
    // A cipher with its own tag needs no MAC, so mac stays null and maclen 0 even if a MAC record
    // is present.
    if (f.authlen == 0 && k->mac.enabled) {
        f.mac = &k->mac;
        f.maclen = k->mac.mac_len;
    }
    // With encrypt-then-MAC or a tag the length travels in the clear, so the receiver can read it
    // without decrypting anything.
    if ((f.mac != nullptr && f.mac->etm) || f.authlen != 0) f.aadlen = 4;
    return f;
}

void compress_outgoing() {
    PacketState& s = st();
    buffer_clear(&s.compression_buffer);
    // Drops the space for packet length and padding length, so that compression covers just the
    // type and the data. The zero header added below restores the space, which packet_send2 fills
    // in after padding.
    buffer_consume(&s.outgoing_packet, 5);
    buffer_compress(&s.outgoing_packet, &s.compression_buffer);
    buffer_clear(&s.outgoing_packet);
    static const uint8_t header[5] = {0, 0, 0, 0, 0};
    buffer_append(&s.outgoing_packet, header, sizeof(header));
    buffer_append(&s.outgoing_packet, buffer_ptr(&s.compression_buffer), buffer_len(&s.compression_buffer));
}

// The inflated payload is not copied back: the two buffers trade places, and
// the compressed bytes are left in the scratch buffer for its next use.
void uncompress_incoming() {
    // Both buffers must be initialized before they trade places, so packet_init_compression_buffer
    // has to run before compression is enabled. The code that enables it here does so.
    PacketState& s = st();
    buffer_clear(&s.compression_buffer);
    if (buffer_uncompress_ret(&s.incoming_packet, &s.compression_buffer) == -1)
        packet_disconnect("Compressed packet inflates beyond %u bytes.", BUFFER_MAX_LEN);
    std::swap(s.incoming_packet, s.compression_buffer);
}

// Extra padding for the next packet, or 0 when the request cannot be met:
// the rounded request plus the normal padding (at most block size + 3) must
// fit the 8-bit padding length.
uint32_t extra_padding_for(uint32_t len, uint32_t padlen, uint32_t block_size) {
    PacketState& s = st();
    // Rounds the request up to whole blocks: 50 with 16-byte blocks becomes 64.
    uint32_t pad = (s.extra_padding + block_size - 1) / block_size * block_size;
    uint32_t requested = s.extra_padding;
    // A request counts for one packet. It is cleared before the check, so a refused one is not
    // tried again on the next packet.
    s.extra_padding = 0;
    if (pad == 0 || pad + block_size + 3 > 255) {
        error("packet_send2: extra padding %u refused for block size %u", requested, block_size);
        return 0;
    }
    // Brings the encrypted part up to a multiple of pad. With pad 64, len 40 and padlen 8, 48
    // bytes are in use and 16 more are added. If the sum is already a multiple, a full pad is
    // added, so extra lies between 1 and pad.
    uint32_t extra = pad - ((len + padlen) % pad);
    debug3("packet_send2: adding %d (len %d padlen %d extra_pad %d)", extra, len, padlen, pad);
    return extra;
}

// Must run after the MAC of the packet was computed, since that uses the sequence number before
// this increment. A wrapped sequence number is merely logged. A wrapped packet count, which
// set_newkeys restarts at 0, ends the process unless the peer is marked as unable to rekey. Blocks
// are rounded down: 52 bytes in 16-byte blocks count as 3.
void count_packet(PacketCounters* c, uint32_t bytes, uint32_t block_size, const char* dir) {
    if (++c->seqnr == 0) logit("%s seqnr wraps around", dir);
    if (++c->packets == 0 && !(datafellows & VELK_BUG_NO_REKEY)) fatal("XXX too many packets with same key");
    c->blocks += bytes / block_size;
    c->bytes += bytes;
}

void packet_begin_discard(EncSpec* enc, MacSpec* mac, uint32_t packet_length, uint32_t discard);

// Ends the process once the fixed number of bytes has been read. If a MAC was in force, the
// decoded part is filled up and a MAC is computed over exactly PACKET_MAX_SIZE bytes with its
// result thrown away, so the amount of hashing does not depend on how much had been decoded.
[[noreturn]] void packet_end_discard() {
    PacketState& s = st();
    if (s.discard_mac != nullptr) {
        uint8_t block[1024];
        memset(block, 'a', sizeof(block));
        while (buffer_len(&s.incoming_packet) < PACKET_MAX_SIZE)
            buffer_append(&s.incoming_packet, block, sizeof(block));
        (void)mac_compute(s.discard_mac, s.read_counters.seqnr,
                          static_cast<const uint8_t*>(buffer_ptr(&s.incoming_packet)), PACKET_MAX_SIZE);
    }
    logit("Finished discarding for %.200s", get_remote_ipaddr());
    cleanup_exit(255);
}

// A corrupt packet under CBC without encrypt-then-MAC: read on up to a fixed
// count and end without telling the peer which check failed.
void packet_begin_discard(EncSpec* enc, MacSpec* mac, uint32_t packet_length, uint32_t discard) {
    PacketState& s = st();
    // Without CBC, or when the MAC covers the ciphertext, the connection ends at once and nothing
    // is read on.
    if (enc == nullptr || !cipher_is_cbc(enc->cipher) || (mac != nullptr && mac->etm))
        packet_disconnect("Packet corrupt");
    if (packet_length != PACKET_MAX_SIZE && mac != nullptr && mac->enabled) s.discard_mac = mac;
    // If enough bytes are already buffered, the discard ends here. Otherwise the rest is counted
    // down by packet_process_incoming: of 1000 bytes with 300 buffered, 700 remain. While that
    // count is nonzero, packet_read_poll2 decodes nothing.
    if (buffer_len(&s.input) >= discard) packet_end_discard();
    s.discard_remaining = discard - buffer_len(&s.input);
}

// Takes the length of the next packet: 1 when known, 0 when more bytes are
// needed or a discard began.
int read_packet_length(const Framing& f) {
    PacketState& s = st();
    // The clear length is read but left in input, because the MAC or the tag covers it as well.
    // packet_read_poll2 consumes it together with the body.
    if (f.aadlen != 0) {
        if (buffer_len(&s.input) < 4) return 0;
        s.pending_length = get_u32(buffer_ptr(&s.input));
        // 5 is one byte of padding length plus the 4 bytes of padding required at least. The value
        // is unsigned, so a length with its top bit set fails the upper bound.
        if (s.pending_length < 5 || s.pending_length > PACKET_MAX_SIZE) {
            logit("Bad packet length %u.", s.pending_length);
            packet_disconnect("Packet corrupt");
        }
        buffer_clear(&s.incoming_packet);
        return 1;
    }
    // The length is encrypted here, so one whole block has to be decrypted to see it. The
    // decrypted block stays in incoming_packet, and packet_read_poll2 appends the rest of the
    // packet behind it.
    if (buffer_len(&s.input) < f.block_size) return 0;
    buffer_clear(&s.incoming_packet);
    auto* cp = static_cast<uint8_t*>(buffer_append_space(&s.incoming_packet, f.block_size));
    cipher_crypt(&s.receive_cipher, cp, static_cast<const uint8_t*>(buffer_ptr(&s.input)), f.block_size, 0,
                 0);
    s.pending_length = get_u32(buffer_ptr(&s.incoming_packet));
    if (s.pending_length < 5 || s.pending_length > PACKET_MAX_SIZE) {
        logit("Bad packet length %u.", s.pending_length);
        packet_begin_discard(f.enc, f.mac, s.pending_length, PACKET_MAX_SIZE);
        return 0;
    }
    // The cipher state has moved past this block, so it must not be decrypted a second time. It
    // leaves input here, and the nonzero pending_length keeps the next call from coming back to
    // this function.
    buffer_consume(&s.input, f.block_size);
    return 1;
}

// Decodes one protocol-2 packet from input into incoming_packet; 0 while
// more bytes are needed.
int packet_read_poll2(uint32_t* seqnr_p) {
    PacketState& s = st();
    if (s.discard_remaining != 0) return SSH_MSG_NONE;
    Framing f = framing(MODE_IN);
    // A length found in an earlier call is kept in pending_length, so a packet arriving in pieces
    // continues below without decrypting its first block again.
    if (s.pending_length == 0 && !read_packet_length(f)) return SSH_MSG_NONE;

    // The bytes still to be decrypted. With a clear length that is the whole packet after the
    // length field. Otherwise the first block is already done: length 28 with 16-byte blocks
    // leaves 28 + 4 - 16 = 16.
    int need = f.aadlen != 0 ? static_cast<int>(s.pending_length)
                             : static_cast<int>(s.pending_length) + 4 - static_cast<int>(f.block_size);
    int bs = static_cast<int>(f.block_size);
    // This also catches a negative need. The smallest length, 5, gives 9 minus the block size,
    // which is more than minus one block and so never a multiple. The conversion to unsigned below
    // therefore sees no negative value.
    if (need % bs != 0) {
        logit("padding error: need %d block %d mod %d", need, bs, need % bs);
        // The first block has already been taken from input, so it is subtracted from the fixed
        // count.
        packet_begin_discard(f.enc, f.mac, s.pending_length, PACKET_MAX_SIZE - f.block_size);
        return SSH_MSG_NONE;
    }
    uint32_t body = static_cast<uint32_t>(need);
    // Nothing more is consumed until the rest of the packet, its tag and its MAC are all there, so
    // the call can simply be repeated when more bytes have arrived.
    if (buffer_len(&s.input) < f.aadlen + body + f.authlen + f.maclen) return SSH_MSG_NONE;

    // The MAC is compared where mac_compute left it: nothing computes
    // another one before the comparison.
    const uint8_t* mac = nullptr;
    // Encrypt-then-MAC covers the bytes as received, clear length included, so it is computed
    // while they are still at the front of input.
    if (f.mac != nullptr && f.mac->etm)
        mac = mac_compute(f.mac, s.read_counters.seqnr, static_cast<const uint8_t*>(buffer_ptr(&s.input)),
                          static_cast<int>(f.aadlen + body));
    auto* cp = static_cast<uint8_t*>(buffer_append_space(&s.incoming_packet, f.aadlen + body));
    cipher_crypt(&s.receive_cipher, cp, static_cast<const uint8_t*>(buffer_ptr(&s.input)), body, f.aadlen,
                 f.authlen);
    // The tag goes with the body. What now stands at the front of input is the MAC, if there is
    // one.
    buffer_consume(&s.input, f.aadlen + body + f.authlen);

    if (f.mac != nullptr) {
        // The other kind of MAC covers the whole decrypted packet: the block decoded with the
        // length, if any, and the part just appended.
        if (!f.mac->etm)
            mac = mac_compute(f.mac, s.read_counters.seqnr,
                              static_cast<const uint8_t*>(buffer_ptr(&s.incoming_packet)),
                              static_cast<int>(buffer_len(&s.incoming_packet)));
        // The comparison takes the same time wherever the first difference lies.
        if (timingsafe_bcmp(mac, buffer_ptr(&s.input), f.maclen) != 0) {
            logit("Corrupted MAC on input.");
            // Keeps the subtraction in the next call from wrapping around. The body has already
            // left input, so it counts towards the fixed amount to discard.
            if (body > PACKET_MAX_SIZE) fatal("internal error need %d", need);
            packet_begin_discard(f.enc, f.mac, s.pending_length, PACKET_MAX_SIZE - body);
            return SSH_MSG_NONE;
        }
        buffer_consume(&s.input, f.maclen);
    }

    // Taken before count_packet advances it, so the caller gets the number that this packet was
    // received under.
    if (seqnr_p != nullptr) *seqnr_p = s.read_counters.seqnr;
    count_packet(&s.read_counters, s.pending_length + 4, f.block_size, "incoming");

    // Byte 4 follows the length field. A 32-byte packet with 10 bytes of padding leaves 32 - 5 -
    // 10 = 17 bytes of type and data.
    unsigned int padlen = static_cast<const uint8_t*>(buffer_ptr(&s.incoming_packet))[4];
    if (padlen < 4) packet_disconnect("Corrupted padlen %d on input.", padlen);
    buffer_consume(&s.incoming_packet, 4 + 1);
    // Checked before the cut below, since the padding length comes from the peer and may exceed
    // what is left.
    if (padlen > buffer_len(&s.incoming_packet))
        packet_disconnect("Corrupted padlen %d on input: longer than the packet.", padlen);
    buffer_consume_end(&s.incoming_packet, padlen);

    // Inflating comes after the padding is gone, because the sender compresses the type and data
    // before padding them.
    if (f.comp != nullptr && f.comp->enabled) uncompress_incoming();
    if (buffer_len(&s.incoming_packet) == 0) packet_disconnect("Empty packet on input.");

    int type = buffer_get_char(&s.incoming_packet);
    if (type < SSH2_MSG_TRANSPORT_MIN || type > SSH2_MSG_MAX)
        packet_disconnect("Invalid velk2 packet type: %d", type);
    // NEWKEYS is the last packet under the old keys, so the switch has to happen before the next
    // one is decoded. It frees the record f points into, and f must not be used from here on. A
    // client starts delayed compression on reading USERAUTH_SUCCESS; the server does it in
    // packet_send2 on sending that message.
    if (type == SSH2_MSG_NEWKEYS)
        set_newkeys(MODE_IN);
    else if (type == SSH2_MSG_USERAUTH_SUCCESS && !s.server)
        packet_start_delayed_compression();
    // Lets the next call read a new length. Clearing it sooner would make an incomplete packet
    // start over.
    s.pending_length = 0;
    return type;
}

// Decodes one protocol-1 packet from input; SSH_MSG_NONE while incomplete.
int packet_read_poll1() {
    PacketState& s = st();
    // A 4-byte length and the smallest encrypted part, one 8-byte block.
    if (buffer_len(&s.input) < 4 + 8) return SSH_MSG_NONE;
    const auto* cp = static_cast<const uint8_t*>(buffer_ptr(&s.input));
    uint32_t len = get_u32(cp);
    // The length counts the type, the data and the 4 check bytes, hence at least 5.
    if (len < 1 + 4 || len > PACKET_MAX_SIZE) packet_disconnect("Bad packet length %u.", len);
    // The padding is 1 to 8 bytes and never 0: length 5 gives 8, length 8 gives 16, length 13
    // gives 16.
    uint32_t padded_len = (len + 8) & ~7U;
    if (buffer_len(&s.input) < 4 + padded_len) return SSH_MSG_NONE;
    buffer_consume(&s.input, 4);

    cp = static_cast<const uint8_t*>(buffer_ptr(&s.input));
    // The check works on ciphertext blocks, so it comes before decryption and is skipped while the
    // cipher is "none".
    if (!s.receive_cipher.is_none) {
        switch (detect_attack(cp, padded_len)) {
            case DEATTACK_DETECTED:
                packet_disconnect("crc32 compensation attack: network attack detected");
            case DEATTACK_DOS_DETECTED:
                packet_disconnect("deattack denial of service detected");
            default:
                break;
        }
    }
    buffer_clear(&s.incoming_packet);
    auto* p = static_cast<uint8_t*>(buffer_append_space(&s.incoming_packet, padded_len));
    cipher_crypt(&s.receive_cipher, p, cp, padded_len, 0, 0);
    buffer_consume(&s.input, padded_len);

    // The CRC covers the padding, type and data, leaving out the last 4 bytes, where the sender
    // put its own CRC. It is computed before the padding is consumed.
    uint32_t crc = velk_crc32(p, padded_len - 4);
    // For length 13 the padding is 8 - 5 = 3, which leaves 16 - 3 = 13 bytes, as the next check
    // expects.
    buffer_consume(&s.incoming_packet, 8 - len % 8);
    if (len != buffer_len(&s.incoming_packet))
        packet_disconnect("packet_read_poll1: len %d != buffer_len %d.", static_cast<int>(len),
                          static_cast<int>(buffer_len(&s.incoming_packet)));
    const auto* tail = static_cast<const uint8_t*>(buffer_ptr(&s.incoming_packet)) + len - 4;
    if (crc != get_u32(tail)) packet_disconnect("Corrupted check bytes on input.");
    buffer_consume_end(&s.incoming_packet, 4);

    if (s.v1_compression) uncompress_incoming();
    if (buffer_len(&s.incoming_packet) == 0) packet_disconnect("Empty packet on input.");
    s.read_counters.packets++;
    s.read_counters.bytes += padded_len + 4;

    int type = buffer_get_char(&s.incoming_packet);
    // Type 0 would look like SSH_MSG_NONE, the value that tells callers to wait for more input.
    if (type == 0 || type == 255) packet_disconnect("Invalid velk1 packet type: %d", type);
    return type;
}

// Frames outgoing_packet (8 bytes of padding room, type, data) into output.
void packet_send1() {
    PacketState& s = st();
    if (s.v1_compression) {
        buffer_clear(&s.compression_buffer);
        // The 8 bytes of padding room are taken off before compression and put back as zeros in
        // front of the result, so the code below finds the same layout in both cases.
        buffer_consume(&s.outgoing_packet, 8);
        static const uint8_t room[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        buffer_append(&s.compression_buffer, room, sizeof(room));
        buffer_compress(&s.outgoing_packet, &s.compression_buffer);
        buffer_clear(&s.outgoing_packet);
        buffer_append(&s.outgoing_packet, buffer_ptr(&s.compression_buffer),
                      buffer_len(&s.compression_buffer));
    }
    // The length counts the type, data and CRC but not the padding. A type with 4 data bytes makes
    // 13 bytes with the room: len is 13 + 4 - 8 = 9 and padding is 7. One byte of the room is then
    // dropped, and with the CRC the encrypted part is 16 bytes.
    uint32_t len = buffer_len(&s.outgoing_packet) + 4 - 8;
    uint32_t padding = 8 - len % 8;
    auto* cp = static_cast<uint8_t*>(buffer_ptr(&s.outgoing_packet));
    // Without encryption the padding keeps the zeros it was created with.
    if (!s.send_cipher.is_none) {
        // The padding ends the 8-byte room: fill it from its end backwards.
        uint32_t rnd = 0;
        for (uint32_t i = 0; i < padding; i++) {
            if (i % 4 == 0) rnd = arc4random();
            cp[7 - i] = static_cast<uint8_t>(rnd & 0xff);
            rnd >>= 8;
        }
    }
    buffer_consume(&s.outgoing_packet, 8 - padding);

    uint8_t buf[4];
    // Computed after the padding is in place, since the receiver includes the padding in its own
    // CRC.
    put_u32(buf, velk_crc32(static_cast<const uint8_t*>(buffer_ptr(&s.outgoing_packet)),
                            buffer_len(&s.outgoing_packet)));
    buffer_append(&s.outgoing_packet, buf, 4);

    // The length goes out unencrypted in front of the encrypted part, because packet_read_poll1
    // needs it before it decrypts.
    put_u32(buf, len);
    buffer_append(&s.output, buf, 4);
    uint32_t total = buffer_len(&s.outgoing_packet);
    auto* out = static_cast<uint8_t*>(buffer_append_space(&s.output, total));
    cipher_crypt(&s.send_cipher, out, static_cast<const uint8_t*>(buffer_ptr(&s.outgoing_packet)), total, 0,
                 0);

    s.send_counters.packets++;
    s.send_counters.bytes += len + total;
    buffer_clear(&s.outgoing_packet);
}

// Transport messages of protocol 2 are answered here; others go to the caller.
int handle_transport2(int type) {
    // Returning 0 means the message was dealt with, and packet_read_poll_seqnr goes on to the next
    // packet. Strings taken from the packet are allocated, so each one is freed here, even the
    // unused language tag.
    switch (type) {
        case SSH2_MSG_IGNORE:
            debug3("Received VELK2_MSG_IGNORE");
            return 0;
        case SSH2_MSG_DEBUG: {
            packet_get_char();  // always_display
            char* msg = static_cast<char*>(packet_get_string(nullptr));
            debug("Remote: %.900s", msg);
            xfree(msg);
            xfree(packet_get_string(nullptr));  // language tag
            return 0;
        }
        case SSH2_MSG_DISCONNECT: {
            uint32_t reason = packet_get_int();
            char* msg = static_cast<char*>(packet_get_string(nullptr));
            // On a server, a client that leaves by its own choice is logged as information; other
            // reasons, and a disconnect seen by a client, count as errors.
            do_log2(st().server && reason == SSH2_DISCONNECT_BY_APPLICATION ? SYSLOG_LEVEL_INFO
                                                                            : SYSLOG_LEVEL_ERROR,
                    "Received disconnect from %s: %u: %.400s", get_remote_ipaddr(), reason, msg);
            xfree(msg);
            cleanup_exit(255);
        }
        case SSH2_MSG_UNIMPLEMENTED: {
            uint32_t seqnr = packet_get_int();
            debug("Received VELK2_MSG_UNIMPLEMENTED for %u", seqnr);
            return 0;
        }
        default:
            return type;
    }
}

// The protocol-1 counterpart, with the same meaning of the return value. Here DEBUG has no display
// flag or language tag, and DISCONNECT has no reason code.
int handle_transport1(int type) {
    switch (type) {
        case SSH_MSG_IGNORE:
            return 0;
        case SSH_MSG_DEBUG: {
            char* msg = static_cast<char*>(packet_get_string(nullptr));
            debug("Remote: %.900s", msg);
            xfree(msg);
            return 0;
        }
        case SSH_MSG_DISCONNECT: {
            char* msg = static_cast<char*>(packet_get_string(nullptr));
            error("Received disconnect from %s: %.400s", get_remote_ipaddr(), msg);
            xfree(msg);
            cleanup_exit(255);
        }
        default:
            return type;
    }
}

// Holds a built packet during key exchange, or frames it; NEWKEYS releases
// the held packets in the order they were built.
void packet_send2_queued() {
    PacketState& s = st();
    // Five header bytes and the type are the least that packet_start leaves behind; with fewer,
    // the type could not be read.
    if (buffer_len(&s.outgoing_packet) < 6) fatal("packet_send2: no packet started");
    uint8_t type = static_cast<const uint8_t*>(buffer_ptr(&s.outgoing_packet))[5];
    // During a key exchange just the transport messages may pass, and of these the two service
    // messages have to wait as well.
    if (s.rekeying && (type < SSH2_MSG_TRANSPORT_MIN || type > SSH2_MSG_TRANSPORT_MAX ||
                       type == SSH2_MSG_SERVICE_REQUEST || type == SSH2_MSG_SERVICE_ACCEPT)) {
        debug("enqueue packet: %u", type);
        auto* p = static_cast<QueuedPacket*>(xcalloc(1, sizeof(QueuedPacket)));
        p->type = type;
        // The queued node takes over the buffer's storage by plain copy. Initializing
        // outgoing_packet afterwards keeps the two from sharing and later freeing the same memory.
        p->payload = s.outgoing_packet;
        buffer_init(&s.outgoing_packet);
        if (s.queue_tail != nullptr)
            s.queue_tail->next = p;
        else
            s.queue_head = p;
        s.queue_tail = p;
        return;
    }
    // Sending our KEXINIT starts the holding. The packet itself still goes out, and from then on
    // packets are sorted by the test above.
    if (type == SSH2_MSG_KEXINIT) s.rekeying = 1;
    packet_send2();
    if (type != SSH2_MSG_NEWKEYS) return;
    // packet_send2 has already installed the new sending keys, so the held packets below go out
    // under them.
    s.rekeying = 0;
    while (s.queue_head != nullptr) {
        QueuedPacket* p = s.queue_head;
        debug("dequeue packet: %u", p->type);
        // The buffer's storage must be released before the payload is copied over it, or it would
        // leak.
        buffer_free(&s.outgoing_packet);
        s.outgoing_packet = p->payload;
        s.queue_head = p->next;
        if (s.queue_head == nullptr) s.queue_tail = nullptr;
        xfree(p);
        // Calls packet_send2 directly: these packets were already sorted when they were queued.
        packet_send2();
    }
}

}  // namespace

// The record starts zeroed, so just the fields with another default are set. Descriptors start at
// -1 because 0 is a valid descriptor, and a timeout of -1 means waiting without limit.
PacketState* packet_alloc_state() {
    auto* s = static_cast<PacketState*>(xcalloc(1, sizeof(PacketState)));
    s->connection_in = -1;
    s->connection_out = -1;
    s->max_packet_size = PACKET_DEFAULT_MAX_SIZE;
    s->timeout_ms = -1;
    return s;
}

// ---- Binding, setup and small accessors ----

void packet_set_connection(int fd_in, int fd_out) {
    if (active_state == nullptr) active_state = packet_alloc_state();
    canohost_set_connection(packet_get_connection_in, packet_connection_is_on_socket);
    PacketState& s = st();
    set_none_ciphers(&s);
    s.connection_in = fd_in;
    s.connection_out = fd_out;
    forget_newkeys(&s);
    // A repeated call on an initialized record replaces the descriptors, ciphers and keys but
    // keeps the buffers and counters. packet_close clears the flag, so the next connection starts
    // afresh.
    if (!s.initialized) {
        reset_connection_state(&s);
        // A disconnect belongs to the connection it ended (the key scanner
        // binds one connection after another).
        disconnecting = 0;
        s.initialized = 1;
        buffer_init(&s.input);
        buffer_init(&s.output);
        buffer_init(&s.outgoing_packet);
        buffer_init(&s.incoming_packet);
    }
}

void packet_set_timeout(int timeout, int count) {
    if (timeout <= 0 || count <= 0) {
        st().timeout_ms = -1;
        return;
    }
    // Dividing first avoids overflow. With count 3 the largest timeout that still fits is 2147483
    // / 3 = 715827 seconds; above that the limit becomes INT_MAX. An ordinary 15 and 3 gives 45000
    // ms.
    if ((INT_MAX / 1000) / count < timeout)
        st().timeout_ms = INT_MAX;
    else
        st().timeout_ms = timeout * count * 1000;
}

void packet_set_nonblocking() {
    set_nonblock(st().connection_in);
    if (st().connection_out != st().connection_in) set_nonblock(st().connection_out);
}

int packet_get_connection_in() {
    return st().connection_in;
}

int packet_get_connection_out() {
    return st().connection_out;
}

void packet_set_protocol_flags(uint32_t flags) {
    st().protocol_flags = flags;
}

uint32_t packet_get_protocol_flags() {
    return st().protocol_flags;
}

void packet_set_server() {
    st().server = 1;
}

void packet_set_authenticated() {
    st().authenticated = 1;
}

// Accepts one value from 4096 bytes to 1 MiB, both included. A second call or a value out of range
// returns -1 and changes nothing. The decoders here check lengths against PACKET_MAX_SIZE, not
// against this setting.
int packet_set_maxsize(uint32_t size) {
    PacketState& s = st();
    int sz = static_cast<int>(size);
    if (s.maxsize_set) {
        logit("packet_set_maxsize: called twice: old %d new %d", static_cast<int>(s.max_packet_size), sz);
        return -1;
    }
    if (size < 4096 || size > 1024 * 1024) {
        logit("packet_set_maxsize: bad size %d", sz);
        return -1;
    }
    s.maxsize_set = 1;
    debug("packet_set_maxsize: setting to %d", sz);
    s.max_packet_size = size;
    return sz;
}

uint32_t packet_get_maxsize() {
    return st().max_packet_size;
}

int packet_connection_is_on_socket() {
    PacketState& s = st();
    // A shared descriptor is taken for a socket without asking the system. Two descriptors count
    // as one connection only if both have the same IPv4 or IPv6 peer address.
    if (s.connection_in == s.connection_out) return 1;
    struct sockaddr_storage from, to;
    socklen_t fromlen = sizeof(from), tolen = sizeof(to);
    memset(&from, 0, sizeof(from));
    memset(&to, 0, sizeof(to));
    if (getpeername(s.connection_in, reinterpret_cast<struct sockaddr*>(&from), &fromlen) < 0) return 0;
    if (getpeername(s.connection_out, reinterpret_cast<struct sockaddr*>(&to), &tolen) < 0) return 0;
    if (fromlen != tolen || memcmp(&from, &to, fromlen) != 0) return 0;
    if (from.ss_family != AF_INET && from.ss_family != AF_INET6) return 0;
    return 1;
}

static void packet_set_tos(int tos) {
    if (!packet_connection_is_on_socket()) return;
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    memset(&ss, 0, sizeof(ss));
    // The local address family decides which option applies. If it cannot be read, or is neither
    // IPv4 nor IPv6, nothing is set.
    int af = getsockname(st().connection_out, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0
                 ? ss.ss_family
                 : 0;
    switch (af) {
        case AF_INET:
            debug3("%s: set IP_TOS 0x%02x", "packet_set_tos", tos);
            if (setsockopt(st().connection_in, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) < 0)
                error("setsockopt IP_TOS %d: %.100s:", tos, strerror(errno));
            break;
        case AF_INET6:
            debug3("%s: set IPV6_TCLASS 0x%02x", "packet_set_tos", tos);
            if (setsockopt(st().connection_in, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos)) < 0)
                error("setsockopt IPV6_TCLASS %d: %.100s:", tos, strerror(errno));
            break;
        default:
            break;
    }
}

void packet_set_interactive(int interactive, int qos_interactive, int qos_bulk) {
    PacketState& s = st();
    // The first call decides and later ones are ignored. The flag is stored before the socket
    // check, because packet_not_very_much_data_to_write uses it on pipes too.
    if (s.interactive_set) return;
    s.interactive_set = 1;
    s.interactive = interactive;
    if (!packet_connection_is_on_socket()) return;
    set_nodelay(s.connection_in);
    packet_set_tos(interactive ? qos_interactive : qos_bulk);
}

int packet_is_interactive() {
    return st().interactive;
}

// Returns the count after the increment. Decoding a protocol-2 packet, or receiving bytes during a
// discard, sets it back to 0.
int packet_inc_alive_timeouts() {
    return ++st().alive_timeouts;
}

void packet_set_alive_timeouts(int count) {
    st().alive_timeouts = count;
}

int packet_have_data_to_write() {
    return buffer_len(&st().output) != 0;
}

// Tells whether more may be queued: up to 16 KiB for interactive sessions, where a long queue
// delays small replies, and up to 128 KiB otherwise.
int packet_not_very_much_data_to_write() {
    uint32_t limit = st().interactive ? 16384 : 128 * 1024;
    return buffer_len(&st().output) < limit;
}

ByteBuffer* packet_get_input() {
    return &st().input;
}

ByteBuffer* packet_get_output() {
    return &st().output;
}

// Null before the first key exchange of that direction. The record stays owned by this layer and
// is freed when the keys are next replaced.
DirectionKeys* packet_get_newkeys(int mode) {
    return st().newkeys[mode];
}

// ---- Reading and writing ----

void packet_process_incoming(const char* buf, uint32_t len) {
    PacketState& s = st();
    if (s.discard_remaining != 0) {
        s.alive_timeouts = 0;
        // packet_end_discard does not return, so the subtraction below cannot wrap. Bytes beyond
        // the count are dropped with the process.
        if (len >= s.discard_remaining) packet_end_discard();
        s.discard_remaining -= len;
        return;
    }
    buffer_append(&s.input, buf, len);
}

ssize_t packet_read_connection(int* cont) {
    PacketState& s = st();
    // If the buffer cannot take this much, the amount is halved, 262144 to 131072 and so on, down
    // to 8192 at the least.
    uint32_t len = CONNECTION_READ_MAX;
    if (s.discard_remaining != 0) {
        // Bytes that are to be thrown away go through a small local buffer, so input does not grow
        // during a discard.
        char buf[READ_CHUNK];
        ssize_t n = roaming_read(s.connection_in, buf, std::min<size_t>(len, sizeof(buf)), cont);
        if (n > 0) packet_process_incoming(buf, static_cast<uint32_t>(n));
        return n;
    }
    // What is left is at most the start of a packet. It moves to the front
    // only when the space behind it cannot take a read, once the buffer has
    // grown to hold two: reads land behind it until then.
    if (s.input.offset != 0 && s.input.end + len >= s.input.alloc && s.input.alloc >= INPUT_BUFFER_ROOM)
        buffer_compact(&s.input);
    while (len > READ_CHUNK && !buffer_check_alloc(&s.input, len)) len /= 2;
    // Reading straight into input saves a copy. The space is reserved at full size first, then the
    // unused end is cut off again; after a failed read that is the whole reservation.
    auto* p = static_cast<char*>(buffer_append_space(&s.input, len));
    ssize_t n = roaming_read(s.connection_in, p, len, cont);
    // Trimming the buffer must not disturb the errno that the caller examines after a failed read.
    int saved_errno = errno;
    buffer_consume_end(&s.input, len - static_cast<uint32_t>(std::max<ssize_t>(n, 0)));
    errno = saved_errno;
    return n;
}

// Moves the storage of incoming_packet aside, so that pointers into the current payload survive
// the decoding of further packets. Returns 1 if it was kept. Returns 0, with nothing changed, when
// the store is full or when earlier kept payloads have another type or release function.
int packet_keep_payload(int type, void (*release)()) {
    PacketState& s = st();
    if (s.nkept == PACKET_MAX_KEPT || (s.nkept > 0 && (type != s.kept_type || release != s.kept_release)))
        return 0;
    s.kept[s.nkept++] = s.incoming_packet;
    // A spare buffer is used before a new one is set up, so kept and spare buffers together never
    // exceed PACKET_MAX_KEPT.
    if (s.nspare > 0)
        s.incoming_packet = s.spare[--s.nspare];
    else
        buffer_init(&s.incoming_packet);
    s.kept_type = type;
    s.kept_release = release;
    return 1;
}

// Empties the kept buffers but holds on to their storage for later calls of packet_keep_payload.
// Pointers into the payloads must not be used after this. The release callback is not called here
// but in release_kept_before.
void packet_release_payloads() {
    PacketState& s = st();
    while (s.nkept > 0) {
        ByteBuffer* b = &s.kept[--s.nkept];
        buffer_clear(b);
        s.spare[s.nspare++] = *b;
    }
}

namespace {

// Kept payloads are handed back before a handler of another type can run,
// and before the caller waits for more input.
int release_kept_before(int type) {
    PacketState& s = st();
    // SSH_MSG_NONE differs from the kept type too, which is how running out of input triggers the
    // release. The callback runs first, while the payloads are still intact.
    if (s.nkept > 0 && type != s.kept_type) {
        s.kept_release();
        packet_release_payloads();
    }
    return type;
}

// Used on closing: frees the storage of kept and spare buffers without calling the release
// callback.
void free_kept(PacketState* s) {
    for (uint32_t i = 0; i < s->nkept; i++) buffer_free(&s->kept[i]);
    for (uint32_t i = 0; i < s->nspare; i++) buffer_free(&s->spare[i]);
    s->nkept = 0;
    s->nspare = 0;
}

}  // namespace

// Returns the next packet meant for the caller, or SSH_MSG_NONE when input holds no complete one.
// Transport messages are handled inside the loop and never returned. It does not read from the
// descriptor.
int packet_read_poll_seqnr(uint32_t* seqnr_p) {
    for (;;) {
        if (compat20) {
            int type = packet_read_poll2(seqnr_p);
            if (type != SSH_MSG_NONE) st().alive_timeouts = 0;
            if (type == SSH_MSG_NONE || handle_transport2(type) != 0) return release_kept_before(type);
        } else {
            int type = packet_read_poll1();
            if (type == SSH_MSG_NONE || handle_transport1(type) != 0) return release_kept_before(type);
        }
    }
}

int packet_read_seqnr(uint32_t* seqnr_p) {
    char buf[READ_CHUNK];
    // The peer may be waiting for what is still in output before it answers; blocking on a read
    // without sending it could leave both sides waiting.
    packet_write_wait();
    for (;;) {
        int type = packet_read_poll_seqnr(seqnr_p);
        // These protocol-1 messages carry no data, so leftover bytes are rejected here for the
        // callers.
        if (!compat20 && (type == SSH_SMSG_SUCCESS || type == SSH_SMSG_FAILURE || type == SSH_CMSG_EOF ||
                          type == SSH_CMSG_EXIT_CONFIRMATION))
            packet_check_eom();
        if (type != SSH_MSG_NONE) return type;
        if (wait_for_fd(st().connection_in, POLLIN) == 0) {
            logit("Connection to %.200s timed out while waiting to read", get_remote_ipaddr());
            cleanup_exit(255);
        }
        ssize_t len;
        int cont = 0;
        do {
            cont = 0;
            len = roaming_read(st().connection_in, buf, sizeof(buf), &cont);
        } while (len == 0 && cont);
        if (len == 0) {
            logit("Connection closed by %.200s", get_remote_ipaddr());
            cleanup_exit(255);
        }
        if (len < 0) fatal("Read from socket failed: %.100s", strerror(errno));
        packet_process_incoming(buf, static_cast<uint32_t>(len));
    }
}

int packet_read() {
    return packet_read_seqnr(nullptr);
}

// Reads one packet and disconnects if it has another type, so a return means that its fields are
// ready to be taken.
void packet_read_expect(int expected_type) {
    int type = packet_read();
    if (type != expected_type)
        packet_disconnect("Protocol error: expected packet type %d, got %d", expected_type, type);
}

void packet_send() {
    if (compat20)
        packet_send2_queued();
    else
        packet_send1();
}

// Makes one attempt to write. Whatever was not accepted stays at the front of output for the next
// call, and a descriptor that is not ready is no error. A result of 0 is fatal unless cont says
// that the connection goes on.
void packet_write_poll() {
    PacketState& s = st();
    uint32_t len = buffer_len(&s.output);
    if (len == 0) return;
    int cont = 0;
    ssize_t n = roaming_write(s.connection_out, buffer_ptr(&s.output), len, &cont);
    if (n == -1) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
        fatal("Write failed: %.100s", strerror(errno));
    }
    if (n == 0 && !cont) fatal("Write connection closed");
    buffer_consume(&s.output, static_cast<uint32_t>(n));
}

// Returns when output is empty. The time limit applies to each wait, not to the whole loop, so a
// slow peer that keeps taking data is not cut off.
void packet_write_wait() {
    packet_write_poll();
    while (packet_have_data_to_write()) {
        if (wait_for_fd(st().connection_out, POLLOUT) == 0) {
            logit("Connection to %.200s timed out while waiting to write", get_remote_ipaddr());
            cleanup_exit(255);
        }
        packet_write_poll();
    }
}

// Sends at once and waits until it is written. Since packet_start clears outgoing_packet, this
// must not be called while another packet is being built. The text is cut to 1023 bytes.
void packet_send_debug(const char* fmt, ...) {
    if (compat20 && (datafellows & VELK_BUG_NO_DEBUG_MSG)) return;
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    if (compat20) {
        packet_start(SSH2_MSG_DEBUG);
        packet_put_char(0);       // always display
        packet_put_cstring(buf);  // message
        packet_put_cstring("");   // language tag
    } else {
        packet_start(SSH_MSG_DEBUG);
        packet_put_cstring(buf);
    }
    packet_send();
    packet_write_wait();
}

// Only builds the message; the caller still has to call packet_send. The count and the random
// bytes after it together form one string field.
void packet_send_ignore(int nbytes) {
    packet_start(compat20 ? SSH2_MSG_IGNORE : SSH_MSG_IGNORE);
    packet_put_int(static_cast<uint32_t>(nbytes));
    uint32_t rnd = 0;
    for (int i = 0; i < nbytes; i++) {
        if (i % 4 == 0) rnd = arc4random();
        packet_put_char(static_cast<int>(rnd & 0xff));
        rnd >>= 8;
    }
}

void packet_disconnect(const char* fmt, ...) {
    // Sending the message below can itself run into an error that leads back here. This check ends
    // the process instead of recursing.
    if (disconnecting) fatal("packet_disconnect called recursively.");
    disconnecting = 1;
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    logit("Disconnecting: %.100s", buf);
    if (compat20) {
        packet_start(SSH2_MSG_DISCONNECT);
        packet_put_int(SSH2_DISCONNECT_PROTOCOL_ERROR);  // reason code
        packet_put_cstring(buf);                         // description
        packet_put_cstring("");                          // language tag
    } else {
        packet_start(SSH_MSG_DISCONNECT);
        packet_put_cstring(buf);
    }
    packet_send();
    // The message has to leave before the descriptors are closed and the buffers freed.
    packet_write_wait();
    channel_close_all();
    packet_close();
    cleanup_exit(255);
}

void packet_close() {
    PacketState& s = st();
    // A second call does nothing, so descriptors and buffers are not released twice.
    if (!s.initialized) return;
    s.initialized = 0;
    // A shared descriptor is closed once; closing the number again could hit a file opened in the
    // meantime.
    if (s.connection_in == s.connection_out) {
        shutdown(s.connection_out, SHUT_RDWR);
        close(s.connection_out);
    } else {
        close(s.connection_in);
        close(s.connection_out);
    }
    buffer_free(&s.input);
    buffer_free(&s.output);
    buffer_free(&s.outgoing_packet);
    buffer_free(&s.incoming_packet);
    free_kept(&s);
    free_queue(&s);
    // The compression buffer and streams exist only if compression was set up, which this flag
    // records. Clearing it makes the next connection set them up anew.
    if (s.compression_buffer_ready) {
        buffer_free(&s.compression_buffer);
        s.compression_buffer_ready = 0;
        buffer_compress_uninit();
    }
    cipher_cleanup(&s.send_cipher);
    cipher_cleanup(&s.receive_cipher);
    forget_newkeys(&s);
    // The peer's flags end with its connection. Cleared here rather than when
    // the next connection is bound: the key scanner sets the next host's
    // flags from its greeting before binding it.
    datafellows = 0;
}

// ---- Protocol-2 framing ----

void packet_send2() {
    PacketState& s = st();
    // Read before compression, after which the type is no longer at this offset.
    uint8_t type = static_cast<const uint8_t*>(buffer_ptr(&s.outgoing_packet))[5];
    Framing f = framing(MODE_OUT);

    if (f.comp != nullptr && f.comp->enabled) compress_outgoing();

    // A clear length is not part of the encrypted blocks, so it is left out of the alignment. With
    // 30 bytes built and 16-byte blocks, aadlen 4 gives len 26 and padlen 6, 32 bytes to encrypt.
    // With aadlen 0, padlen would be 2, is raised to 18, and the total is 48.
    uint32_t len = buffer_len(&s.outgoing_packet) - f.aadlen;
    uint32_t padlen = f.block_size - (len % f.block_size);
    if (padlen < 4) padlen += f.block_size;
    if (s.extra_padding != 0) padlen += extra_padding_for(len, padlen, f.block_size);
    auto* cp = static_cast<uint8_t*>(buffer_append_space(&s.outgoing_packet, padlen));
    if (f.enc != nullptr && !s.send_cipher.is_none)
        fill_random(cp, padlen);
    else
        memset(cp, 0, padlen);

    uint32_t total = buffer_len(&s.outgoing_packet);
    // Appending the padding may have moved the storage, so the start is fetched again.
    cp = static_cast<uint8_t*>(buffer_ptr(&s.outgoing_packet));
    // The packet length counts everything after its own 4 bytes, padding included.
    put_u32(cp, total - 4);
    cp[4] = static_cast<uint8_t>(padlen);

    uint8_t macbuf[MAC_MAX_LEN];
    // This MAC covers the plaintext, with the header already filled in. It is copied because
    // mac_compute returns a pointer to storage of its own.
    if (f.mac != nullptr && !f.mac->etm)
        memcpy(macbuf, mac_compute(f.mac, s.send_counters.seqnr, cp, static_cast<int>(total)), f.maclen);
    auto* out = static_cast<uint8_t*>(buffer_append_space(&s.output, total + f.authlen));
    cipher_crypt(&s.send_cipher, out, cp, total - f.aadlen, f.aadlen, f.authlen);
    if (f.mac != nullptr) {
        // Here the MAC covers the clear length and the ciphertext. It is computed before the
        // append below, which may move the storage out points to.
        if (f.mac->etm)
            memcpy(macbuf, mac_compute(f.mac, s.send_counters.seqnr, out, static_cast<int>(total)), f.maclen);
        buffer_append(&s.output, macbuf, f.maclen);
    }

    count_packet(&s.send_counters, total, f.block_size, "outgoing");
    buffer_clear(&s.outgoing_packet);

    // NEWKEYS itself was framed under the old keys, and the next packet uses the new ones. This
    // frees the record f points into. A server starts delayed compression after the success
    // message has gone out uncompressed.
    if (type == SSH2_MSG_NEWKEYS)
        set_newkeys(MODE_OUT);
    else if (type == SSH2_MSG_USERAUTH_SUCCESS && s.server)
        packet_start_delayed_compression();
}

void packet_add_padding(uint8_t pad) {
    st().extra_padding = pad;
}

void set_newkeys(int mode) {
    PacketState& s = st();
    debug2("set_newkeys: mode %d", mode);
    CipherState* cc = mode_cipher(mode);
    PacketCounters* counters = mode == MODE_OUT ? &s.send_counters : &s.read_counters;
    int mi = mode == MODE_OUT ? MODE_OUT : MODE_IN;
    // Only the per-key counts restart. The sequence number runs on across key changes, because
    // both sides feed it into their MACs without restarting it.
    counters->packets = 0;
    counters->blocks = 0;
    if (s.newkeys[mi] != nullptr) {
        debug("set_newkeys: rekeying");
        cipher_cleanup(cc);
        free_direction_keys(s.newkeys[mi]);
        // A remembered discard_mac would point into the receiving keys just freed.
        if (mi == MODE_IN) s.discard_mac = nullptr;
    }
    // The record now belongs to this layer, which frees it at the next key change or on closing.
    s.newkeys[mi] = kex_get_newkeys(mi);
    if (s.newkeys[mi] == nullptr) fatal("newkeys: no keys for mode %d", mode);
    DirectionKeys* k = s.newkeys[mi];
    EncSpec* enc = &k->enc;
    MacSpec* mac = &k->mac;
    CompSpec* comp = &k->comp;
    // A cipher with a tag leaves the MAC disabled; otherwise it comes into force once mac_init
    // succeeds.
    if (cipher_authlen(enc->cipher) == 0 && mac_init(mac) == 0) mac->enabled = 1;
    cipher_init(cc, enc->cipher, enc->key, enc->key_len, enc->iv, enc->iv_len,
                mi == MODE_OUT ? CIPHER_ENCRYPT : CIPHER_DECRYPT);
    // Plain zlib starts with the keys, the delayed kind only after authentication. The enabled
    // flag keeps a stream that is already running from being restarted.
    if ((comp->type == COMP_ZLIB || (comp->type == COMP_DELAYED && s.authenticated)) && comp->enabled == 0) {
        packet_init_compression_buffer();
        if (mi == MODE_OUT)
            buffer_compress_init_send(COMPRESSION_LEVEL);
        else
            buffer_compress_init_recv();
        comp->enabled = 1;
    }
    // A record taken over from another process may arrive with its stream
    // already running: its packets need the buffer as well.
    if (comp->enabled) packet_init_compression_buffer();
    uint32_t bsize = enc->block_size;
    if (bsize == 0) fatal("set_newkeys: bad block size for %s", enc->name != nullptr ? enc->name : "?");
    uint64_t* max_blocks = mi == MODE_OUT ? &s.max_blocks_out : &s.max_blocks_in;
    // Blocks allowed before rekeying. 16-byte blocks give 2^32 of them, or 64 GiB, and 8-byte
    // blocks give 2^30 / 8 = 134217728, or 1 GiB. From 32 bytes on there is no block limit, and
    // the shift by 64 or more, which is undefined, is avoided.
    if (bsize >= 32)
        *max_blocks = UINT64_MAX;
    else if (bsize >= 16)
        *max_blocks = 1ULL << (bsize * 2);
    else
        *max_blocks = (1ULL << 30) / bsize;
    // A configured limit can lower the bound but not raise it: 1048576 bytes with 16-byte blocks
    // allow 65536 blocks.
    if (s.rekey_limit != 0 && s.rekey_limit / bsize < *max_blocks) *max_blocks = s.rekey_limit / bsize;
}

// ---- Protocol 1 ----

// One key for both directions, without an IV.
void packet_set_encryption_key(const uint8_t* key, uint32_t keylen, int number) {
    PacketState& s = st();
    const CipherDescriptor* cipher = cipher_by_number(number);
    if (cipher == nullptr) fatal("packet_set_encryption_key: unknown cipher number %d", number);
    if (keylen < 20) fatal("packet_set_encryption_key: keylen too small: %d", static_cast<int>(keylen));
    // Bounds the copy into session_key, from which packet_get_encryption_key later returns the
    // key.
    if (keylen > sizeof(s.session_key))
        fatal("packet_set_encryption_key: keylen too big: %d", static_cast<int>(keylen));
    memcpy(s.session_key, key, keylen);
    s.session_key_len = keylen;
    cipher_cleanup(&s.send_cipher);
    cipher_cleanup(&s.receive_cipher);
    cipher_init(&s.send_cipher, cipher, key, keylen, nullptr, 0, CIPHER_ENCRYPT);
    cipher_init(&s.receive_cipher, cipher, key, keylen, nullptr, 0, CIPHER_DECRYPT);
}

// With a null key just the length is returned, so a caller can ask for it first. Otherwise the
// buffer must hold that many bytes, as no size is passed to check.
uint32_t packet_get_encryption_key(uint8_t* key) {
    PacketState& s = st();
    if (key != nullptr) memcpy(key, s.session_key, s.session_key_len);
    return s.session_key_len;
}

// ---- Rekeying limits ----

int packet_need_rekeying() {
    // Nonzero as soon as either direction has gone beyond a limit. A block limit of 0 means that
    // no keys have been set yet and is ignored. The packet limit of 2^31 leaves as many packets
    // again before count_packet ends the process.
    PacketState& s = st();
    if (datafellows & VELK_BUG_NO_REKEY) return 0;
    return s.send_counters.packets > MAX_PACKETS || s.read_counters.packets > MAX_PACKETS ||
           (s.max_blocks_out != 0 && s.send_counters.blocks > s.max_blocks_out) ||
           (s.max_blocks_in != 0 && s.read_counters.blocks > s.max_blocks_in);
}

// Takes effect at the next set_newkeys, which turns it into blocks. 0 leaves the cipher's own
// limit alone.
void packet_set_rekey_limit(uint32_t bytes) {
    st().rekey_limit = bytes;
}

// ---- Compression ----

void packet_init_compression_buffer() {
    PacketState& s = st();
    // Called from several places, so repeated calls must do nothing: initializing the buffer again
    // would lose the storage it holds.
    if (s.compression_buffer_ready) return;
    s.compression_buffer_ready = 1;
    buffer_init(&s.compression_buffer);
}

// Protocol-1 compression covers both directions from the next packet on. The level concerns
// sending alone, and a second call is fatal.
void packet_start_compression(int level) {
    PacketState& s = st();
    if (s.v1_compression) fatal("Compression already enabled.");
    s.v1_compression = 1;
    packet_init_compression_buffer();
    buffer_compress_init_send(level);
    buffer_compress_init_recv();
}

void packet_start_delayed_compression() {
    PacketState& s = st();
    // Remembered so that later key exchanges with delayed compression start it at once in
    // set_newkeys.
    s.authenticated = 1;
    for (int mode = 0; mode < MODE_MAX; mode++) {
        if (s.newkeys[mode] == nullptr) continue;
        CompSpec* comp = &s.newkeys[mode]->comp;
        // Directions with another compression type, or with a stream already running, are left as
        // they are.
        if (comp->type != COMP_DELAYED || comp->enabled) continue;
        packet_init_compression_buffer();
        if (mode == MODE_OUT)
            buffer_compress_init_send(COMPRESSION_LEVEL);
        else
            buffer_compress_init_recv();
        comp->enabled = 1;
    }
}

// ---- Key-state export and import ----

void packet_get_keyiv(int mode, uint8_t* iv, uint32_t len) {
    cipher_get_keyiv(mode_cipher(mode), iv, len);
}

int packet_get_keyiv_len(int mode) {
    return cipher_get_keyiv_len(mode_cipher(mode));
}

void packet_set_iv(int mode, const uint8_t* dat) {
    cipher_set_keyiv(mode_cipher(mode), dat);
}

int packet_get_keycontext(int mode, uint8_t* dat) {
    return cipher_get_keycontext(mode_cipher(mode), dat);
}

void packet_set_keycontext(int mode, const uint8_t* dat) {
    cipher_set_keycontext(mode_cipher(mode), dat);
}

// Null pointers skip the values that the caller does not want.
void packet_get_state(int mode, uint32_t* seqnr, uint64_t* blocks, uint32_t* packets, uint64_t* bytes) {
    PacketCounters* c = mode_counters(mode);
    if (seqnr != nullptr) *seqnr = c->seqnr;
    if (blocks != nullptr) *blocks = c->blocks;
    if (packets != nullptr) *packets = c->packets;
    if (bytes != nullptr) *bytes = c->bytes;
}

// Sets the sequence number as well, so the next packet's MAC continues from where the exported
// state stopped.
void packet_set_state(int mode, uint32_t seqnr, uint64_t blocks, uint32_t packets, uint64_t bytes) {
    PacketCounters* c = mode_counters(mode);
    c->seqnr = seqnr;
    c->blocks = blocks;
    c->packets = packets;
    c->bytes = bytes;
}

int packet_get_velk1_cipher() {
    return cipher_get_number(st().receive_cipher.row);
}

// ---- Roaming reconnect ----

void packet_backup_state() {
    // Closes the lost connection but parks its record, with keys, counters and unsent data, in
    // backup_state. The other record becomes active for the new connection, until
    // packet_restore_state swaps them back.
    PacketState& s = st();
    close(s.connection_in);
    if (s.connection_out != s.connection_in) close(s.connection_out);
    s.connection_in = -1;
    s.connection_out = -1;
    PacketState* next = backup_state != nullptr ? backup_state : packet_alloc_state();
    backup_state = active_state;
    active_state = next;
}

// Needs an earlier packet_backup_state, since backup_state is dereferenced. The old record becomes
// active again and takes over the new connection's descriptors; -1 is left behind so that one
// record alone owns them.
void packet_restore_state() {
    PacketState* tmp = backup_state;
    backup_state = active_state;
    active_state = tmp;
    active_state->connection_in = backup_state->connection_in;
    backup_state->connection_in = -1;
    active_state->connection_out = backup_state->connection_out;
    backup_state->connection_out = -1;
    // Bytes already read from the new connection would be lost with its record, so they are
    // appended behind what the old record still has to decode.
    uint32_t len = buffer_len(&backup_state->input);
    if (len > 0) {
        buffer_append(&active_state->input, buffer_ptr(&backup_state->input), len);
        buffer_clear(&backup_state->input);
        add_recv_bytes(len);
    }
}

// ---- Packet fields ----

void packet_start(uint8_t type) {
    uint8_t buf[9];
    // Protocol 2 reserves 5 bytes for packet length and padding length, protocol 1 reserves 8 for
    // padding. The type follows as the sixth or ninth byte, and the send functions rely on these
    // offsets. A packet started earlier but not sent is dropped.
    uint32_t len = compat20 ? 6 : 9;
    memset(buf, 0, len - 1);
    buf[len - 1] = type;
    buffer_clear(&st().outgoing_packet);
    buffer_append(&st().outgoing_packet, buf, len);
}

void packet_put_char(int value) {
    buffer_put_char(&st().outgoing_packet, value & 0xff);
}

void packet_put_int(uint32_t value) {
    buffer_put_int(&st().outgoing_packet, value);
}

void packet_put_int64(uint64_t value) {
    buffer_put_int64(&st().outgoing_packet, value);
}

void packet_put_string(const void* buf, uint32_t len) {
    buffer_put_string(&st().outgoing_packet, buf, len);
}

void packet_put_cstring(const char* str) {
    buffer_put_cstring(&st().outgoing_packet, str);
}

// Appends the bytes without a length in front, unlike packet_put_string.
void packet_put_raw(const void* buf, uint32_t len) {
    buffer_append(&st().outgoing_packet, buf, len);
}

void packet_put_bignum(const BIGNUM* value) {
    buffer_put_bignum(&st().outgoing_packet, value);
}

void packet_put_bignum2(const BIGNUM* value) {
    buffer_put_bignum2(&st().outgoing_packet, value);
}

void packet_put_ecpoint(const EC_GROUP* curve, const EC_POINT* point) {
    buffer_put_ecpoint(&st().outgoing_packet, curve, point);
}

unsigned int packet_get_char() {
    return static_cast<unsigned int>(buffer_get_char(&st().incoming_packet));
}

uint32_t packet_get_int() {
    return buffer_get_int(&st().incoming_packet);
}

uint64_t packet_get_int64() {
    return buffer_get_int64(&st().incoming_packet);
}

void packet_get_bignum(BIGNUM* value) {
    buffer_get_bignum(&st().incoming_packet, value);
}

void packet_get_bignum2(BIGNUM* value) {
    buffer_get_bignum2(&st().incoming_packet, value);
}

void packet_get_ecpoint(const EC_GROUP* curve, EC_POINT* point) {
    buffer_get_ecpoint(&st().incoming_packet, curve, point);
}

// The string is allocated for the caller, who frees it with xfree, as the message handlers above
// do.
void* packet_get_string(uint32_t* length_ptr) {
    return buffer_get_string(&st().incoming_packet, length_ptr);
}

const void* packet_get_string_ptr(uint32_t* length_ptr) {
    return buffer_get_string_ptr(&st().incoming_packet, length_ptr);
}

char* packet_get_cstring(uint32_t* length_ptr) {
    return buffer_get_cstring(&st().incoming_packet, length_ptr);
}

// Gives access to the unread rest of the packet without consuming it. The pointer leads into
// incoming_packet, so it lasts until the next packet is decoded unless packet_keep_payload sets
// the storage aside.
void* packet_get_raw(uint32_t* length_ptr) {
    if (length_ptr != nullptr) *length_ptr = buffer_len(&st().incoming_packet);
    return buffer_ptr(&st().incoming_packet);
}

int packet_remaining() {
    return static_cast<int>(buffer_len(&st().incoming_packet));
}

// Ends the connection if the packet has fields left that the caller did not read. For the log the
// path is cut down to the bare file name: "lib/protocol/packet.cpp" becomes "packet".
void packet_check_eom_at(const char* file, int line) {
    int remaining = packet_remaining();
    if (remaining <= 0) return;
    const char* base = strrchr(file, '/');
    base = base != nullptr ? base + 1 : file;
    const char* dot = strchr(base, '.');
    int len = dot != nullptr ? static_cast<int>(dot - base) : static_cast<int>(strlen(base));
    char module[128];
    snprintf(module, sizeof(module), "%.*s", len, base);
    logit("Packet integrity error (%d bytes remaining) at %s:%d", remaining, module, line);
    packet_disconnect("Packet integrity error.");
}

}  // namespace velk
