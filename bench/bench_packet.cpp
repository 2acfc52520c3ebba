// The packet layer sending and receiving 32 KiB payloads through a socket
// pair, beside the cost of its primitives alone (the cipher over the packet
// and the MAC over it) measured in the same run. A child process stands in
// for the peer: it drains what is sent, or replays a stream of packets
// encoded beforehand, so that the measured side does the layer's work only.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/roaming.h"
#include "protocol/ssh2.h"
#include "support/config.h"
#include "support/log.h"
#include "tests/protocol/packet_peer.h"

namespace velk {

int wait_for_roaming_reconnect() {
    return 1;
}

}  // namespace velk

using namespace velk;
using testpeer::Algo;
using testpeer::Bytes;

namespace {

constexpr size_t kPayload = 32768;
// Packets in the stream the receiving benchmark replays.
constexpr int kStreamPackets = 256;

const Algo kAlgos[] = {
    {"aes128-ctr", "umac-64-etm" VELK_AT, COMP_NONE},
    {"aes128-gcm" VELK_AT, "", COMP_NONE},
    {"aes128-ctr", "hmac-sha2-256", COMP_NONE},
};

struct Connection {
    int fds[2] = {-1, -1};
    pid_t child = -1;
};

void start_layer(Connection* c) {
    signal(SIGPIPE, SIG_IGN);
    log_init("bench_packet", SYSLOG_LEVEL_ERROR, SYSLOG_FACILITY_USER, 1);
    compat20 = 1;
    socketpair(AF_UNIX, SOCK_STREAM, 0, c->fds);
    int size = 1 << 20;
    for (int fd : c->fds) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    packet_set_connection(c->fds[0], c->fds[0]);
}

void stop_layer(Connection* c) {
    packet_close();  // closes fds[0]: the child sees the end
    if (c->child > 0) {
        kill(c->child, SIGTERM);
        waitpid(c->child, nullptr, 0);
    }
    for (auto& k : current_keys) {
        testpeer::free_keys(k);
        k = nullptr;
    }
}

void install(const Algo& a, int mode) {
    current_keys[mode] = testpeer::make_keys(a, 7);
    set_newkeys(mode);
}

void BM_PacketSend(benchmark::State& state, Algo algo) {
    Connection c;
    start_layer(&c);
    c.child = fork();
    if (c.child == 0) {
        close(c.fds[0]);
        std::vector<char> buf(1 << 20);
        while (read(c.fds[1], buf.data(), buf.size()) > 0) {
        }
        _exit(0);
    }
    close(c.fds[1]);
    install(algo, MODE_OUT);
    Bytes payload = testpeer::pattern(kPayload, 1);
    for (auto _ : state) {
        packet_start(SSH2_MSG_CHANNEL_DATA);
        packet_put_int(0);
        packet_put_string(payload.data(), kPayload);
        packet_send();
        packet_write_wait();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
    stop_layer(&c);
}

// The encoded bytes of kStreamPackets packets under fresh keys.
Bytes encode_stream(const Algo& algo) {
    install(algo, MODE_OUT);
    Bytes payload = testpeer::pattern(kPayload, 2);
    for (int i = 0; i < kStreamPackets; i++) {
        packet_start(SSH2_MSG_CHANNEL_DATA);
        packet_put_int(0);
        packet_put_string(payload.data(), kPayload);
        packet_send();
    }
    ByteBuffer* out = packet_get_output();
    auto* p = static_cast<uint8_t*>(buffer_ptr(out));
    Bytes stream(p, p + buffer_len(out));
    buffer_clear(out);
    return stream;
}

void BM_PacketReceive(benchmark::State& state, Algo algo) {
    Connection c;
    start_layer(&c);
    Bytes stream = encode_stream(algo);
    c.child = fork();
    if (c.child == 0) {
        close(c.fds[0]);
        for (;;) {
            size_t off = 0;
            while (off < stream.size()) {
                ssize_t n = write(c.fds[1], stream.data() + off, stream.size() - off);
                if (n <= 0) _exit(0);
                off += static_cast<size_t>(n);
            }
        }
    }
    close(c.fds[1]);
    int left = 0;
    for (auto _ : state) {
        if (left == 0) {
            // The replayed stream starts again from its first packet.
            state.PauseTiming();
            install(algo, MODE_IN);
            packet_set_state(MODE_IN, 0, 0, 0, 0);
            left = kStreamPackets;
            state.ResumeTiming();
        }
        if (packet_read() != SSH2_MSG_CHANNEL_DATA) state.SkipWithError("unexpected packet");
        packet_get_int();
        uint32_t len = 0;
        benchmark::DoNotOptimize(packet_get_string_ptr(&len));
        left--;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
    stop_layer(&c);
}

// Framing alone: the packet is encoded into the output buffer and dropped
// there, no socket involved.
void BM_PacketFrame(benchmark::State& state, Algo algo) {
    Connection c;
    start_layer(&c);
    install(algo, MODE_OUT);
    Bytes payload = testpeer::pattern(kPayload, 1);
    for (auto _ : state) {
        packet_start(SSH2_MSG_CHANNEL_DATA);
        packet_put_int(0);
        packet_put_string(payload.data(), kPayload);
        packet_send();
        buffer_clear(packet_get_output());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
    close(c.fds[1]);
    stop_layer(&c);
}

// Decoding alone: the stream is handed to the layer from memory in the
// pieces the blocking read uses.
void BM_PacketDecode(benchmark::State& state, Algo algo) {
    Connection c;
    start_layer(&c);
    Bytes stream = encode_stream(algo);
    size_t off = 0;
    int left = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            install(algo, MODE_IN);
            packet_set_state(MODE_IN, 0, 0, 0, 0);
            buffer_clear(packet_get_input());
            off = 0;
            left = kStreamPackets;
            state.ResumeTiming();
        }
        int type;
        while ((type = packet_read_poll_seqnr(nullptr)) == SSH_MSG_NONE) {
            size_t n = stream.size() - off < 8192 ? stream.size() - off : 8192;
            packet_process_incoming(reinterpret_cast<const char*>(stream.data() + off),
                                    static_cast<uint32_t>(n));
            off += n;
        }
        if (type != SSH2_MSG_CHANNEL_DATA) state.SkipWithError("unexpected packet");
        packet_get_int();
        uint32_t len = 0;
        benchmark::DoNotOptimize(packet_get_string_ptr(&len));
        left--;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
    close(c.fds[1]);
    stop_layer(&c);
}

// The primitives alone on one packet of the same size: the cipher over it,
// then the MAC (a cipher with a tag has none).
void BM_Primitives(benchmark::State& state, Algo algo) {
    DirectionKeys* k = testpeer::make_keys(algo, 7);
    CipherState cc{};
    cipher_init(&cc, k->enc.cipher, k->enc.key, k->enc.key_len, k->enc.iv, k->enc.iv_len, CIPHER_ENCRYPT);
    bool mac = k->mac.name != nullptr && mac_init(&k->mac) == 0;
    uint32_t authlen = cipher_authlen(k->enc.cipher);
    uint32_t aad = authlen ? 4 : 0;
    // A packet of the framing's size: header, payload fields and padding.
    uint32_t body = (kPayload + 9 + 4 + 15) / 16 * 16;
    Bytes buf(aad + body + authlen, 0x11);
    uint32_t seq = 0;
    for (auto _ : state) {
        cipher_crypt(&cc, buf.data(), buf.data(), body, aad, authlen);
        if (mac)
            benchmark::DoNotOptimize(mac_compute(&k->mac, seq++, buf.data(), static_cast<int>(aad + body)));
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
    cipher_cleanup(&cc);
    testpeer::free_keys(k);
}

void register_all() {
    std::set<std::string> single;
    for (const Algo& a : kAlgos) {
        std::string name = a.cipher + (a.mac.empty() ? "" : "+" + a.mac);
        benchmark::RegisterBenchmark(("primitives/" + name).c_str(), BM_Primitives, a);
        if (!a.mac.empty()) {
            if (single.insert(a.cipher).second)
                benchmark::RegisterBenchmark(("primitive/" + a.cipher).c_str(), BM_Primitives,
                                             Algo{a.cipher, ""});
            if (single.insert(a.mac).second)
                benchmark::RegisterBenchmark(("primitive/" + a.mac).c_str(), BM_Primitives,
                                             Algo{"none", a.mac});
        }
        benchmark::RegisterBenchmark(("frame/" + name).c_str(), BM_PacketFrame, a);
        benchmark::RegisterBenchmark(("decode/" + name).c_str(), BM_PacketDecode, a);
        benchmark::RegisterBenchmark(("send/" + name).c_str(), BM_PacketSend, a)->UseRealTime();
        benchmark::RegisterBenchmark(("receive/" + name).c_str(), BM_PacketReceive, a)->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
