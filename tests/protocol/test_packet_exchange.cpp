// Two packet layers, each in a process of its own, talk over a socket pair
// under every cipher and MAC with each compression mode, rekeying between
// rounds through the key hand-over of key exchange. Midway the server's
// whole state moves to a fresh process, as the daemon's hand-over does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/compat.h"
#include "protocol/compress.h"
#include "protocol/packet.h"
#include "protocol/roaming.h"
#include "protocol/ssh2.h"
#include "support/atomicio.h"
#include "support/bufaux.h"
#include "tests/protocol/packet_peer.h"

namespace velk {
namespace {

using testpeer::Algo;
using testpeer::Bytes;
using testpeer::pattern;

// Children leave through _exit, so the test runner's exit handlers and the buffered output they
// inherited over fork do not run or print twice. Status 3 is what wait_status then hands to the
// parent's expectation.
[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "exchange: %s\n", what.c_str());
    _exit(3);
}

void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// zlib's streams live in shared memory so that the process taking over the
// server's state finds them intact: a bump allocator in an anonymous shared
// mapping made before the processes fork.
struct Arena {
    // Offset of the next free byte from the start of the mapping, this header included. It starts
    // at 64, so the first block lies past the struct, and it stays a multiple of 16.
    size_t used;
    size_t size;
};

constexpr size_t kArenaSize = 128u << 20;

// Each request is rounded up to 16 bytes to keep blocks aligned: 100 items of 3 bytes take 304.
// There is no lock, because the server exits right after exporting its state and its successor
// waits for that state before touching a stream.
voidpf arena_alloc(voidpf opaque, uInt items, uInt size) {
    auto* a = static_cast<Arena*>(opaque);
    size_t n = (static_cast<size_t>(items) * size + 15) & ~size_t{15};
    if (a->used + n > a->size) fail("arena exhausted");
    void* p = reinterpret_cast<char*>(a) + a->used;
    a->used += n;
    return p;
}

// A bump allocator has no way to take a block back, so memory given up at a rekey stays used until
// the parent unmaps the arena. The arena's size has to cover the whole run.
void arena_free(voidpf, voidpf) {}

struct Script {
    std::vector<Algo> rounds;
    size_t handover;  // round in which the server's state moves
};

// Gives both processes the same seed for one direction of one round without any exchange: in round
// 3 the direction to the client gets 1006 and the one to the server 1007. No seed is shared
// between rounds or directions, so a stale or swapped key shows up as a failure.
uint32_t seed_for(bool to_client, size_t round) {
    return 1000 + 2 * static_cast<uint32_t>(round) + (to_client ? 0 : 1);
}

// The payload depends on round, index and sender, so a packet that is lost, repeated or reflected
// cannot match. In round 2, index 10, the server's pattern seed is 2021 and the client's 2020.
void send_data(uint32_t round, uint32_t index, size_t size, bool server) {
    packet_start(SSH2_MSG_CHANNEL_DATA);
    packet_put_int(round);
    packet_put_int(index);
    Bytes d = pattern(size, round * 1000 + index * 2 + (server ? 1 : 0));
    packet_put_string(d.data(), static_cast<uint32_t>(d.size()));
    packet_send();
}

// Rebuilds the bytes from the same seed as send_data and compares. The arguments must therefore
// mirror the sender's call exactly, with from_server naming the other side's role. A mismatch ends
// the process through check.
void expect_data(uint32_t round, uint32_t index, size_t size, bool from_server) {
    int type = packet_read();
    check(type == SSH2_MSG_CHANNEL_DATA,
          "type " + std::to_string(type) + " in round " + std::to_string(round));
    check(packet_get_int() == round, "round field");
    check(packet_get_int() == index, "index field");
    uint32_t len = 0;
    auto* p = static_cast<uint8_t*>(packet_get_string(&len));
    Bytes want = pattern(size, round * 1000 + index * 2 + (from_server ? 1 : 0));
    check(Bytes(p, p + len) == want,
          "data of round " + std::to_string(round) + " index " + std::to_string(index));
    // packet_get_string returned a heap copy that belongs to the caller.
    xfree(p);
    packet_check_eom();
}

// Zero gives an empty string inside the message; 17 and 4097 lie one past a power of two, so the
// last cipher block is only partly data.
const size_t kSizesA[] = {0, 17, 4097, 32768};
const size_t kSizesB[] = {1, 16, 255, 1000};

// The two sides run in lock-step: the server sends first while the client reads, then they swap,
// so they are not both blocked writing. The base keeps the indexes of the calls in one round
// apart: 0 to 3 before the hand-over, 10 to 13 after it.
void ping_pong(bool server, uint32_t round, uint32_t base, const size_t* sizes, size_t n) {
    for (uint32_t i = 0; i < n; i++) {
        if (server) {
            send_data(round, base + i, sizes[i], true);
            expect_data(round, base + i, sizes[i], false);
        } else {
            expect_data(round, base + i, sizes[i], true);
            send_data(round, base + i, sizes[i], false);
        }
    }
}

// Both sides run the same sequence and send everything before they read. The reader sees KEXINIT,
// then NEWKEYS, then the data message, although the data was sent before NEWKEYS. The ignore
// message is not expected below, since packet_read must swallow it.
void rekey(bool server, size_t r, const Algo& a, bool* authenticated) {
    packet_start(SSH2_MSG_KEXINIT);
    packet_send();
    send_data(static_cast<uint32_t>(r), 999, 10, server);  // held until NEWKEYS
    packet_start(SSH2_MSG_IGNORE);
    packet_put_cstring("during kex");
    packet_send();
    // The key sets have to be in place before NEWKEYS is sent or read. The seeds are mirrored: in
    // round 1 the server's outgoing keys and the client's incoming ones both come from seed 1002,
    // the other direction from 1003.
    current_keys[MODE_OUT] = testpeer::make_keys(a, seed_for(server, r));
    current_keys[MODE_IN] = testpeer::make_keys(a, seed_for(!server, r));
    packet_start(SSH2_MSG_NEWKEYS);
    packet_send();
    packet_write_wait();
    check(packet_read() == SSH2_MSG_KEXINIT, "KEXINIT");
    check(packet_read() == SSH2_MSG_NEWKEYS, "NEWKEYS");
    expect_data(static_cast<uint32_t>(r), 999, 10, !server);
    // Delayed compression waits for a successful login, so the first delayed round carries the
    // success message once. The flag then stays set, and later delayed rounds must not send or
    // expect it again.
    if (a.comp == COMP_DELAYED && !*authenticated) {
        if (server) {
            packet_start(SSH2_MSG_USERAUTH_SUCCESS);
            packet_send();
            packet_write_wait();
        } else {
            check(packet_read() == SSH2_MSG_USERAUTH_SUCCESS, "USERAUTH_SUCCESS");
        }
        *authenticated = true;
    }
}

// ---- The server's hand-over ----

void put_keys(ByteBuffer* b, int mode) {
    // The order of the fields is the whole format: get_keys has to read them in exactly this
    // order. The key set stays with the packet layer; only its IV is brought up to date here.
    DirectionKeys* k = packet_get_newkeys(mode);
    // The running IV goes into the record before it is sent.
    int ivlen = packet_get_keyiv_len(mode);
    if (ivlen > 0) packet_get_keyiv(mode, k->enc.iv, static_cast<uint32_t>(ivlen));
    buffer_put_cstring(b, k->enc.name);
    buffer_put_int(b, k->enc.block_size);
    buffer_put_string(b, k->enc.key, k->enc.key_len);
    buffer_put_string(b, k->enc.iv, k->enc.iv_len);
    // An empty name stands for a cipher without a separate MAC, and no key field follows it.
    // get_keys tests the name before it reads a key.
    buffer_put_cstring(b, k->mac.name != nullptr ? k->mac.name : "");
    if (k->mac.name != nullptr) buffer_put_string(b, k->mac.key, k->mac.key_len);
    buffer_put_int(b, static_cast<uint32_t>(k->comp.type));
    buffer_put_int(b, static_cast<uint32_t>(k->comp.enabled));
    buffer_put_cstring(b, k->comp.name);
}

// Zeroed memory matters here: without a MAC, the MAC fields stay null, which put_keys and others
// can test. Names, key and IV are heap copies that the new structure takes over, while the cipher
// itself is looked up again by name.
DirectionKeys* get_keys(ByteBuffer* b) {
    auto* k = static_cast<DirectionKeys*>(xcalloc(1, sizeof(DirectionKeys)));
    k->enc.name = buffer_get_cstring(b, nullptr);
    k->enc.cipher = cipher_by_name(k->enc.name);
    check(k->enc.cipher != nullptr, "cipher of the hand-over");
    k->enc.block_size = buffer_get_int(b);
    k->enc.key = static_cast<uint8_t*>(buffer_get_string(b, &k->enc.key_len));
    k->enc.iv = static_cast<uint8_t*>(buffer_get_string(b, &k->enc.iv_len));
    char* mac = buffer_get_cstring(b, nullptr);
    if (*mac != '\0') {
        check(mac_setup(&k->mac, mac) == 0, "mac of the hand-over");
        k->mac.name = mac;
        k->mac.key = static_cast<uint8_t*>(buffer_get_string(b, &k->mac.key_len));
    } else {
        xfree(mac);  // a cipher with a tag: no MAC fields at all
    }
    k->comp.type = static_cast<int>(buffer_get_int(b));
    k->comp.enabled = static_cast<int>(buffer_get_int(b));
    k->comp.name = buffer_get_cstring(b, nullptr);
    return k;
}

// The SSH MAC covers the sequence number, so a successor that started again from zero would fail
// the client's next check. Widths and order match get_counters: 32, 64, 32 and 64 bits.
void put_counters(ByteBuffer* b, int mode) {
    uint32_t seqnr = 0, packets = 0;
    uint64_t blocks = 0, bytes = 0;
    packet_get_state(mode, &seqnr, &blocks, &packets, &bytes);
    buffer_put_int(b, seqnr);
    buffer_put_int64(b, blocks);
    buffer_put_int(b, packets);
    buffer_put_int64(b, bytes);
}

void get_counters(ByteBuffer* b, int mode) {
    uint32_t seqnr = buffer_get_int(b);
    uint64_t blocks = buffer_get_int64(b);
    uint32_t packets = buffer_get_int(b);
    uint64_t bytes = buffer_get_int64(b);
    packet_set_state(mode, seqnr, blocks, packets, bytes);
}

void put_context(ByteBuffer* b, int mode) {
    // The first call, with a null pointer, only asks for the length; the second fills the buffer.
    // The extra byte keeps the vector non-empty, so that a length of 0 does not lead to a null
    // pointer and a second length query.
    int len = packet_get_keycontext(mode, nullptr);
    Bytes ctx(static_cast<size_t>(len) + 1);
    packet_get_keycontext(mode, ctx.data());
    buffer_put_string(b, ctx.data(), static_cast<uint32_t>(len));
}

void get_context(ByteBuffer* b, int mode) {
    uint32_t len = 0;
    void* ctx = buffer_get_string(b, &len);
    // An empty record means that the cipher had no running context to carry over, so there is
    // nothing to set.
    if (len > 0) packet_set_keycontext(mode, static_cast<uint8_t*>(ctx));
    xfree(ctx);
}

// Empties and refills the packet layer's own buffer instead of swapping it, so pointers to it stay
// good. The temporary copy holds session data and is wiped before it is freed.
void replace_contents(ByteBuffer* target, ByteBuffer* from) {
    uint32_t len = 0;
    void* data = buffer_get_string(from, &len);
    buffer_clear(target);
    buffer_append(target, data, len);
    explicit_bzero(data, len);
    xfree(data);
}

// Writes one length-prefixed record, because a pipe is a byte stream without message bounds.
// import_state reads the fields back in the same order, so any change here needs its twin there.
void export_state(int pipe_w) {
    ByteBuffer b;
    buffer_init(&b);
    put_keys(&b, MODE_OUT);
    put_keys(&b, MODE_IN);
    put_counters(&b, MODE_OUT);
    put_counters(&b, MODE_IN);
    put_context(&b, MODE_OUT);
    put_context(&b, MODE_IN);
    // The stream structures go over as raw bytes, pointers included. That works because their zlib
    // state lies in the arena, which both server processes inherited at the same address.
    buffer_put_string(&b, &outgoing_stream, sizeof(outgoing_stream));
    buffer_put_string(&b, &incoming_stream, sizeof(incoming_stream));
    buffer_put_int(&b, static_cast<uint32_t>(compress_init_send_called));
    buffer_put_int(&b, static_cast<uint32_t>(compress_init_recv_called));
    ByteBuffer* in = packet_get_input();
    ByteBuffer* out = packet_get_output();
    // Makes the test fail if the hand-over happens at a quiet moment, when an error in moving
    // either buffer would go unnoticed.
    check(buffer_len(in) > 0 && buffer_len(out) > 0,
          "the hand-over carries unread input and unwritten output");
    buffer_put_string(&b, buffer_ptr(in), buffer_len(in));
    buffer_put_string(&b, buffer_ptr(out), buffer_len(out));
    buffer_put_int64(&b, get_sent_bytes());
    buffer_put_int64(&b, get_recv_bytes());
    buffer_put_int(&b, static_cast<uint32_t>(active_state->authenticated));
    uint8_t len[4];
    put_u32(len, buffer_len(&b));
    check(atomicio(vwrite, pipe_w, len, 4) == 4, "write state");
    check(atomicio(vwrite, pipe_w, buffer_ptr(&b), buffer_len(&b)) == buffer_len(&b), "write state");
    buffer_free(&b);
}

// Blocks until the first server has written its record, so the successor can be forked at the very
// start and wait here.
void import_state(int pipe_r) {
    uint8_t len[4];
    check(atomicio(read, pipe_r, len, 4) == 4, "read state");
    ByteBuffer b;
    buffer_init(&b);
    uint32_t n = get_u32(len);
    check(atomicio(read, pipe_r, buffer_append_space(&b, n), n) == n, "read state");
    DirectionKeys* out = get_keys(&b);
    DirectionKeys* in = get_keys(&b);
    get_counters(&b, MODE_OUT);
    get_counters(&b, MODE_IN);
    // set_newkeys takes over what it finds in current_keys, so both directions are filled first.
    // The saved cipher contexts follow it, so that setting up the keys cannot undo them.
    current_keys[MODE_IN] = in;
    current_keys[MODE_OUT] = out;
    set_newkeys(MODE_IN);
    set_newkeys(MODE_OUT);
    get_context(&b, MODE_OUT);
    get_context(&b, MODE_IN);
    uint32_t zlen = 0;
    void* z = buffer_get_string(&b, &zlen);
    // The copy also replaces the allocator fields, which carry the same function and arena
    // addresses in both processes. It comes after set_newkeys, so the running streams have the
    // last word.
    memcpy(&outgoing_stream, z, sizeof(outgoing_stream));
    xfree(z);
    z = buffer_get_string(&b, &zlen);
    memcpy(&incoming_stream, z, sizeof(incoming_stream));
    xfree(z);
    compress_init_send_called = static_cast<int>(buffer_get_int(&b));
    compress_init_recv_called = static_cast<int>(buffer_get_int(&b));
    replace_contents(packet_get_input(), &b);
    replace_contents(packet_get_output(), &b);
    // Two separate statements fix the order of the reads. As arguments of one call they could be
    // evaluated in either order, and the totals might be swapped.
    uint64_t sent = buffer_get_int64(&b);
    uint64_t recvd = buffer_get_int64(&b);
    roam_set_bytes(sent, recvd);
    if (buffer_get_int(&b)) packet_set_authenticated();
    buffer_free(&b);
}

// ---- The two sides ----

void start_side(int fd, bool server, Arena* arena) {
    signal(SIGPIPE, SIG_IGN);
    // A side that waits for a packet that never comes is ended by SIGALRM, which wait_status
    // reports as 142, so a deadlock fails the test instead of hanging it.
    alarm(60);
    log_init(server ? "server" : "client", SYSLOG_LEVEL_ERROR, SYSLOG_FACILITY_USER, 1);
    compat20 = 1;
    datafellows = 0;
    if (arena != nullptr) {
        for (z_stream* z : {&outgoing_stream, &incoming_stream}) {
            // zlib looks at these fields when a stream is initialised, so they must be set before
            // the first key exchange turns compression on. The client passes no arena, as its
            // state never moves.
            z->zalloc = arena_alloc;
            z->zfree = arena_free;
            z->opaque = arena;
        }
    }
    packet_set_connection(fd, fd);
    if (server) packet_set_server();
}

// Runs a side from round `from`; resuming skips that round's first half.
void run_side(bool server, const Script& s, size_t from, bool resumed, int handover_w) {
    bool authenticated = false;
    // A successor has to know whether the success message is already behind it. With a start at
    // round 7, rounds 2 and 5 were delayed, so it is; with a start at round 1 it is not, and round
    // 2 still sends it.
    for (size_t i = 0; i < from; i++) authenticated |= s.rounds[i].comp == COMP_DELAYED;
    // A resumed side keeps the counters that import_state has set. For the others the wrap comes
    // after 16 packets, so it happens early in the run.
    if (!resumed) {
        // Both directions start just short of the sequence number wrap.
        packet_set_state(MODE_OUT, 0xfffffff0, 0, 0, 0);
        packet_set_state(MODE_IN, 0xfffffff0, 0, 0, 0);
    }
    for (size_t r = from; r < s.rounds.size(); r++) {
        uint32_t round = static_cast<uint32_t>(r);
        if (!(resumed && r == from)) {
            rekey(server, r, s.rounds[r], &authenticated);
            ping_pong(server, round, 0, kSizesA, 4);
        }
        if (r == s.handover) {
            if (server && !resumed) {
                // Read one of the client's burst (more of it is buffered),
                // build a reply that is not written yet, and hand over.
                expect_data(round, 100, 300, false);
                send_data(round, 200, 700, true);
                export_state(handover_w);
                // Leaves without flushing: the queued reply now belongs to the successor, and
                // writing it here as well would send it twice.
                _exit(0);
            }
            // Only the successor gets here as server. The two messages may come from the input
            // buffer it inherited, from the socket, or from both, and the flush then sends the
            // reply its predecessor queued.
            if (server) {
                expect_data(round, 101, 5000, false);
                expect_data(round, 102, 20, false);
                packet_write_wait();
            } else {
                // The client sends its burst in one go before it reads, so that more than one
                // packet can be waiting when the server stops after the first.
                send_data(round, 100, 300, false);
                send_data(round, 101, 5000, false);
                send_data(round, 102, 20, false);
                packet_write_wait();
                expect_data(round, 200, 700, true);
            }
        }
        ping_pong(server, round, 10, kSizesB, 4);
    }
    // Whatever is still queued would be lost when the process exits, and the other side would wait
    // for it in vain.
    packet_write_wait();
    if (server) {
        uint32_t seqnr = 0;
        packet_get_state(MODE_OUT, &seqnr, nullptr, nullptr, nullptr);
        // A value below the starting point proves the wrap. It also shows that the counter
        // survived the hand-over, since only the successor reaches this check in the server role.
        check(seqnr < 0xfffffff0, "the outgoing sequence number wrapped");
    }
}

// The compression mode changes fastest, in the order none, zlib, delayed, so round r uses mode r %
// 3; the choice of the hand-over round relies on that. A cipher with its own tag gets a single
// empty MAC name and so just three rounds.
std::vector<Algo> rounds_for(const std::string& cipher) {
    std::vector<std::string> mac_names;
    if (cipher_authlen(cipher_by_name(cipher.c_str())) != 0)
        mac_names.push_back("");
    else
        for (const MacAlgorithm* m = macs; m->name != nullptr; m++) mac_names.push_back(m->name);
    std::vector<Algo> rounds;
    for (const auto& mac : mac_names)
        for (int comp : {COMP_NONE, COMP_ZLIB, COMP_DELAYED}) rounds.push_back({cipher, mac, comp});
    return rounds;
}

// Folds both ways of ending into one number: the exit status as it is, 3 for a failed check, or
// 128 plus the signal. Only 0 means success, and -1 tells that waitpid itself failed.
int wait_status(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ExchangeTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ExchangeTest, EveryMacAndCompressionAcrossRekeysAndAHandOver) {
    Script s;
    s.rounds = rounds_for(GetParam());
    // Hand over in a round with zlib running, about midway.
    s.handover = (s.rounds.size() / 6) * 3 + 1;
    // A multiple of three plus one always falls on zlib: 12 rounds give 2 * 3 + 1 = 7, and 3
    // rounds give 1. This assertion breaks first if rounds_for changes its order.
    ASSERT_EQ(s.rounds[s.handover].comp, COMP_ZLIB);

    // The mapping must exist before the first fork, so that both server processes see it at one
    // address. MAP_NORESERVE avoids reserving swap for memory that may never be touched.
    void* mem =
        mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* arena = static_cast<Arena*>(mem);
    arena->used = 64;
    arena->size = kArenaSize;
    int sp[2], handover[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    ASSERT_EQ(pipe(handover), 0);

    pid_t client = fork();
    if (client == 0) {
        close(sp[0]);
        start_side(sp[1], false, nullptr);
        run_side(false, s, 0, false, -1);
        _exit(0);
    }
    pid_t server = fork();
    if (server == 0) {
        close(sp[1]);
        start_side(sp[0], true, arena);
        run_side(true, s, 0, false, handover[1]);
        _exit(0);
    }
    // The successor holds its own copy of the server's socket from the start, so the connection
    // stays open when the first server exits and the client notices nothing.
    pid_t successor = fork();
    if (successor == 0) {
        close(sp[1]);
        start_side(sp[0], true, arena);
        import_state(handover[0]);
        run_side(true, s, s.handover, true, -1);
        _exit(0);
    }
    // If the parent kept the client's end open, the server side would see no end of file when the
    // client dies.
    close(sp[0]);
    close(sp[1]);
    close(handover[0]);
    close(handover[1]);
    EXPECT_EQ(wait_status(server), 0) << "server before the hand-over";
    EXPECT_EQ(wait_status(successor), 0) << "server after the hand-over";
    EXPECT_EQ(wait_status(client), 0) << "client";
    munmap(mem, kArenaSize);
}

std::vector<std::string> protocol2_ciphers() {
    std::vector<std::string> names;
    for (const CipherDescriptor* c = ciphers; c->name != nullptr; c++)
        if (c->number == SSH_CIPHER_SSH2) names.push_back(c->name);
    return names;
}

// Test names may hold only letters, digits and underscores, so a name like aes128-ctr becomes
// aes128_ctr. The cast is needed because isalnum is undefined for negative values.
std::string param_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string n;
    for (char ch : info.param) n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ExchangeTest, ::testing::ValuesIn(protocol2_ciphers()), param_name);

}  // namespace
}  // namespace velk
