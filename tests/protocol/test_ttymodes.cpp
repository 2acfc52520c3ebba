/*
 * Checks how terminal settings become an SSH mode stream and how such a stream is applied to a
 * terminal. encode() captures what tty_make_modes puts into a sent packet, and decode() passes a
 * framed request through the incoming packet path into tty_parse_modes. The tcgetattr and
 * tcsetattr defined here serve the one descriptor named in fake::fd from memory and hand other
 * descriptors to the C library. The fixture seeds that memory from a real pseudo-terminal before
 * naming the descriptor, and withdraws the descriptor before closing it. Tests then compare opcode
 * order, arguments, byte counts, applied settings and log lines.
 */
#include "protocol/ttymodes.h"

#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/port.h"
#include "tests/protocol/channel_fixture.h"

// A terminal that keeps every setting it is given: pseudo-terminals here
// force eight bits without parity, which would hide the character-size
// decoding. Any other descriptor reaches the real functions.
namespace fake {
// With -1 nothing is intercepted: the hooks also demand fd >= 0, so a caller's own -1 does not
// match it.
int fd = -1;
struct termios tio;
// Counts successful sets, which lets a test tell "applied once" from "not applied".
int sets = 0;
bool fail_set = false;
}  // namespace fake

// A definition in the program takes precedence over the C library's, so calls from the code under
// test arrive here too.
extern "C" int tcgetattr(int fd, struct termios* t) {
    if (fd >= 0 && fd == fake::fd) {
        *t = fake::tio;
        return 0;
    }
    using Fn = int (*)(int, struct termios*);
    // RTLD_NEXT finds the definition after this one; an ordinary lookup could return this function
    // and recurse. The static keeps the result, so the lookup happens once.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tcgetattr"));
    return real(fd, t);
}

extern "C" int tcsetattr(int fd, int action, const struct termios* t) {
    if (fd >= 0 && fd == fake::fd) {
        // Tested before anything is stored, so a forced failure leaves both the settings and the
        // count as they were.
        if (fake::fail_set) {
            errno = EIO;
            return -1;
        }
        fake::sets++;
        fake::tio = *t;
        return 0;
    }
    using Fn = int (*)(int, int, const struct termios*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tcsetattr"));
    return real(fd, action, t);
}

namespace velk {
namespace {

using chantest::Body;
using testpeer::Bytes;

// The argument is held as 32 bits for every opcode, characters and flags included.
struct Op {
    uint8_t opcode;
    uint32_t arg;
};

// An encoded protocol-2 stream: opcode, u32 argument; 0 ends it.
Bytes stream2(const std::vector<Op>& ops, bool end = true) {
    // Each operation takes five bytes and the end one more, so {53, 0} alone becomes six bytes.
    // Leaving out the end suits streams on which the decoder should stop earlier.
    Body b;
    for (const Op& o : ops) b.u8(o.opcode).u32(o.arg);
    if (end) b.u8(0);
    return b.b;
}

class TtyModesTest : public chantest::ChannelFixture {
protected:
    int master = -1, slave = -1;  // a real pseudo-terminal
    int term = -1;                // the fake terminal the decoder applies to
    // The order matters: the settings are copied from the real terminal while fake::fd still
    // matches nothing, and only then is the descriptor taken over.
    void SetUp() override {
        ChannelFixture::SetUp();
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // A second number for the same terminal. Calls on slave still reach the real functions,
        // while calls on term reach the fake.
        term = dup(slave);
        ASSERT_EQ(tcgetattr(slave, &fake::tio), 0);
        fake::fd = term;
        fake::sets = 0;
        fake::fail_set = false;
    }
    void TearDown() override {
        // Cleared before the close because the system may give the same number to a later
        // descriptor, which the hooks would then intercept.
        fake::fd = -1;
        close(term);
        close(master);
        close(slave);
        ChannelFixture::TearDown();
    }

    struct termios attrs() {
        return fake::tio;
    }

    // The stream the encoder writes for tio (or for the terminal).
    Bytes encode(int fd, struct termios* tio) {
        // Protocol 2 carries the modes as one length-prefixed string; the prefix is checked by
        // done() and dropped, so callers get the bare stream.
        packet_start(SSH2_MSG_CHANNEL_REQUEST);
        tty_make_modes(fd, tio);
        packet_send();
        auto frames = sent();
        EXPECT_EQ(frames.size(), 1u);
        // Guards the index below: an EXPECT does not stop the function, and ASSERT cannot be used
        // in one that returns a value.
        if (frames.empty()) return {};
        chantest::Reader r(frames[0].body);
        std::string s = r.str();
        EXPECT_TRUE(r.done());
        return Bytes(s.begin(), s.end());
    }

    // Parses a request body holding the modes string followed by a marker;
    // returns the count and checks the marker is next.
    int decode(const Bytes& modes, uint32_t declared) {
        // The declared length is written separately from the bytes, so a test can make the two
        // disagree. The marker is left unread here; tests that care about the read position fetch
        // it with packet_get_int.
        Body b;
        b.u32(declared).raw(modes).u32(0x5a5a5a5a);
        Bytes wire = peer.out.frame(SSH2_MSG_CHANNEL_REQUEST, b.b);
        packet_process_incoming(reinterpret_cast<const char*>(wire.data()),
                                static_cast<uint32_t>(wire.size()));
        // Makes the framed packet the current one, from which tty_parse_modes then reads.
        EXPECT_EQ(packet_read_poll_seqnr(nullptr), SSH2_MSG_CHANNEL_REQUEST);
        int n = 0;
        tty_parse_modes(term, &n);
        return n;
    }

    // Splits a stream into operations. Opcode 0 has no argument and ends the loop, and is itself
    // recorded so that the order check covers it.
    std::vector<Op> ops_of(const Bytes& s) {
        std::vector<Op> ops;
        size_t i = 0;
        while (i < s.size()) {
            uint8_t op = s[i++];
            if (op == 0) {
                ops.push_back({0, 0});
                break;
            }
            EXPECT_LE(i + 4, s.size());
            ops.push_back({op, get_u32(&s[i])});
            i += 4;
        }
        // Bytes after the end opcode, or a stream cut short, show up as a mismatch here.
        EXPECT_EQ(i, s.size());
        return ops;
    }
};

TEST_F(TtyModesTest, TheEncoderWritesEverySupportedModeInOrder) {
    struct termios t = attrs();
    // The C library keeps one speed for both directions.
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    // One ordinary and one disabled character, to show both encodings: 3 stays 3, the disabled one
    // becomes 255.
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = _POSIX_VDISABLE;
    t.c_iflag = ICRNL | IXANY;
    t.c_lflag = ECHO | ICANON;
    t.c_oflag = OPOST;
    // Size and parity are set explicitly, since the settings copied from the pseudo-terminal could
    // otherwise decide the values of 90 to 93.
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD)) | CS8;
    Bytes s = encode(-1, &t);
    std::vector<Op> ops = ops_of(s);
    std::vector<uint8_t> order;
    std::map<uint8_t, uint32_t> args;
    for (const Op& o : ops) {
        order.push_back(o.opcode);
        args[o.opcode] = o.arg;
    }
    // Speeds come first, input (129) before output (128). The gaps at 11, 15 and 17 are characters
    // that are not written on this platform.
    std::vector<uint8_t> expect = {129, 128, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 16, 18};
    for (int i = 30; i <= 41; i++) expect.push_back(static_cast<uint8_t>(i));
    for (int i = 50; i <= 62; i++) expect.push_back(static_cast<uint8_t>(i));
    for (int i = 70; i <= 75; i++) expect.push_back(static_cast<uint8_t>(i));
    for (int i = 90; i <= 93; i++) expect.push_back(static_cast<uint8_t>(i));
    expect.push_back(0);
    EXPECT_EQ(order, expect);
    // 17 + 12 + 13 + 6 + 4 = 52 operations of five bytes make 260, and the end opcode makes 261.
    EXPECT_EQ(s.size(), 261u);
    const std::pair<uint8_t, uint32_t> values[] = {
        {129, 38400},
        {128, 38400},
        {1, 3},
        {2, 255},  // a disabled character travels as 255
        {36, 1},
        {39, 1},
        {38, 0},
        {53, 1},
        {51, 1},
        {54, 0},
        {70, 1},
        {72, 0},
        {90, 1},  // any bit of the CS7 pattern: 8-bit characters report
                  // it too
        {91, 1},
        {92, 0},
    };
    // The cast prints the opcode as a number; a uint8_t would be shown as a character.
    for (const auto& [op, arg] : values) EXPECT_EQ(args[op], arg) << static_cast<int>(op);
}

TEST_F(TtyModesTest, SevenBitCharactersAndUnlistedSpeeds) {
    struct termios t = attrs();
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7;
    // A valid speed that the encoder does not list, so it falls back to reporting 9600.
    cfsetispeed(&t, B1000000);
    cfsetospeed(&t, B1000000);
    std::map<uint8_t, uint32_t> args;
    for (const Op& o : ops_of(encode(-1, &t))) args[o.opcode] = o.arg;
    EXPECT_EQ(args[90], 1u);
    EXPECT_EQ(args[91], 1u);  // the CS8 pattern shares CS7's bit
    EXPECT_EQ(args[129], 9600u);
    EXPECT_EQ(args[128], 9600u);
    // Read from the terminal itself when no record is given.
    struct termios real;
    ASSERT_EQ(tcgetattr(slave, &real), 0);
    args.clear();
    // slave is not the faked descriptor, so the encoder reads the real terminal, just as the call
    // above did.
    for (const Op& o : ops_of(encode(slave, nullptr))) args[o.opcode] = o.arg;
    EXPECT_EQ(args[53], (real.c_lflag & ECHO) ? 1u : 0u);
    EXPECT_EQ(args[3], real.c_cc[VERASE] == 0 ? 255u : real.c_cc[VERASE]);
}

// Both failures still yield a well-formed stream holding just the end opcode. A pipe is a valid
// descriptor but no terminal, so tcgetattr fails on it.
TEST_F(TtyModesTest, WithoutATerminalOnlyTheEndIsWritten) {
    EXPECT_EQ(encode(-1, nullptr), Bytes{0});
    EXPECT_TRUE(logged("tty_make_modes: no fd or tio"));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(encode(p[0], nullptr), Bytes{0});
    EXPECT_TRUE(logged("tcgetattr: "));
    close(p[0]);
    close(p[1]);
}

// One stream and what decoding it should do. The count is the number of bytes the decoder reports
// as consumed, and applied tells whether tcsetattr should have been reached.
struct DecodeRow {
    const char* name;
    Bytes modes;
    int declared;  // -1: the stream's own length
    int count;
    bool applied;
    const char* log;
};

// Two full operations and the end count 2 * 5 + 1 = 11. With unknown opcode 200 the count is 5 for
// the first operation plus 1 for the opcode itself, as its argument is not read. The argument
// 0x115 keeps its low byte, 0x15.
TEST_F(TtyModesTest, DecoderTable) {
    const DecodeRow rows[] = {
        {"both speeds", stream2({{129, 38400}, {128, 38400}}), -1, 11, true, nullptr},
        {"protocol-1 speed opcodes also count", stream2({{193, 19200}, {192, 19200}}), -1, 11, true, nullptr},
        {"disabled interrupt character", stream2({{1, 255}}), -1, 6, true, nullptr},
        {"only the low byte of a character counts", stream2({{5, 0x115}}), -1, 6, true, nullptr},
        {"unsupported opcode skipped with its four bytes", stream2({{15, 3}, {53, 0}}), -1, 11, true,
         "Ignoring unsupported tty mode opcode 15 (0xf)"},
        {"no delayed suspend character here", stream2({{11, 25}, {53, 0}}), -1, 11, true,
         "Ignoring unsupported tty mode opcode 11 (0xb)"},
        {"unknown opcode ends the parse; nothing applied", stream2({{53, 0}, {200, 0}}, false), -1, 6, false,
         "parse_tty_modes: unknown opcode 200"},
        {"declared length differs; nothing applied", stream2({{53, 0}}), 9, 6, false,
         "parse_tty_modes: n_bytes_ptr != n_bytes: 9 6"},
    };
    for (const DecodeRow& row : rows) {
        SCOPED_TRACE(row.name);
        logs.clear();
        // A starting state that differs from what the streams set: echo on, interrupt 3, end of
        // file 4, speed 9600. An operation that had no effect would thus be noticed.
        struct termios before = attrs();
        before.c_lflag |= ECHO;
        before.c_cc[VINTR] = 3;
        before.c_cc[VEOF] = 4;
        cfsetispeed(&before, B9600);
        cfsetospeed(&before, B9600);
        fake::tio = before;
        fake::sets = 0;
        int declared = row.declared < 0 ? static_cast<int>(row.modes.size()) : row.declared;
        int n = decode(row.modes, static_cast<uint32_t>(declared));
        EXPECT_EQ(n, row.count);
        if (row.log != nullptr) {
            EXPECT_TRUE(logged(row.log));
        }
        struct termios after = attrs();
        EXPECT_EQ(fake::sets, row.applied ? 1 : 0);
        // Both such rows begin by turning echo off, so echo still being on shows that even the
        // valid operations were dropped.
        if (!row.applied) {
            EXPECT_TRUE(after.c_lflag & ECHO);
            continue;
        }
        // The checks are chosen by the row's name, so renaming a row means changing the text here.
        // The last branch serves the rows with a skipped opcode: echo off proves that the
        // operation after it was read from the right position.
        std::string name = row.name;
        if (name == "both speeds") {
            EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B38400));
            EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B38400));
        } else if (name.find("protocol-1 speed") == 0) {
            EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B19200));
        } else if (name.find("disabled") == 0) {
            EXPECT_EQ(after.c_cc[VINTR], _POSIX_VDISABLE);
        } else if (name.find("only the low byte") == 0) {
            EXPECT_EQ(after.c_cc[VEOF], 0x15);
        } else {
            EXPECT_FALSE(after.c_lflag & ECHO);
        }
    }
}

TEST_F(TtyModesTest, CharacterSizeIsOneField) {
    // The size is a two-bit field in which CS8 includes the bit of CS7, so flags cannot simply be
    // set and cleared. From CS8, {90, 1} gives CS7, and {91, 0} then leaves it alone because the
    // size is no longer CS8. Clearing the size in force drops to CS5.
    struct Row {
        const char* name;
        tcflag_t start;
        std::vector<Op> ops;
        tcflag_t result;
    } rows[] = {
        {"CS7 on, CS8 off stays seven-bit", CS8, {{90, 1}, {91, 0}}, CS7},
        {"both on gives eight bits", CS7, {{90, 1}, {91, 1}}, CS8},
        {"CS7 off leaves eight bits", CS8, {{90, 0}, {91, 1}}, CS8},
        {"CS8 off clears eight bits only", CS8, {{91, 0}}, CS5},
        {"CS8 off leaves seven bits", CS7, {{91, 0}}, CS7},
        {"CS7 off clears seven bits", CS7, {{90, 0}}, CS5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the size bits alone; the other control flags carry over between rows.
        fake::tio.c_cflag = (fake::tio.c_cflag & ~CSIZE) | row.start;
        Bytes s = stream2(row.ops);
        EXPECT_EQ(decode(s, static_cast<uint32_t>(s.size())), static_cast<int>(s.size()));
        EXPECT_EQ(attrs().c_cflag & CSIZE, row.result);
    }
}

TEST_F(TtyModesTest, AnEmptyModeStringAppliesNothingAndReadsNothingMore) {
    // A declared length of zero: not even an end opcode is expected, and the marker is the next
    // integer in the packet.
    EXPECT_EQ(decode({}, 0), 0);
    EXPECT_EQ(packet_get_int(), 0x5a5a5a5au);
    EXPECT_EQ(fake::sets, 0);
}

TEST_F(TtyModesTest, TerminalErrorsOnlyLog) {
    Bytes s = stream2({{53, 0}});
    fake::fail_set = true;
    // The count is unaffected by the failed set, since the stream has been read by then.
    EXPECT_EQ(decode(s, static_cast<uint32_t>(s.size())), 6);
    EXPECT_TRUE(logged("Setting tty modes failed: "));
    // Without readable settings the stream is still read through, not applied.
    fake::fail_set = false;
    // The fake is switched off so that the pipe's descriptor goes to the real tcgetattr, which
    // fails on it.
    fake::fd = -1;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Framed by hand because decode() applies its stream to term, and here the pipe must be the
    // target.
    Body b;
    b.u32(static_cast<uint32_t>(s.size())).raw(s).u32(0x5a5a5a5a);
    Bytes wire = peer.out.frame(SSH2_MSG_CHANNEL_REQUEST, b.b);
    packet_process_incoming(reinterpret_cast<const char*>(wire.data()), static_cast<uint32_t>(wire.size()));
    ASSERT_EQ(packet_read_poll_seqnr(nullptr), SSH2_MSG_CHANNEL_REQUEST);
    int n = 0;
    tty_parse_modes(p[0], &n);
    EXPECT_EQ(n, 6);
    EXPECT_TRUE(logged("tcgetattr: "));
    // Reaching the marker shows that all six mode bytes were consumed, so whatever follows the
    // modes in a request can still be read.
    EXPECT_EQ(packet_get_int(), 0x5a5a5a5au);
    close(p[0]);
    close(p[1]);
}

TEST_F(TtyModesTest, RoundTripFromOneTerminalToAnother) {
    struct termios t = attrs();
    t.c_iflag = IGNPAR | ICRNL | IXON | IMAXBEL | IUCLC;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE | XCASE;
    t.c_oflag = OPOST | ONLCR | OLCUC;
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD)) | CS8 | PARENB;
    t.c_cc[VERASE] = 0x7f;
    t.c_cc[VKILL] = 0x15;
    // Travels as 255 and must come back as the disabled value.
    t.c_cc[VSWTC] = _POSIX_VDISABLE;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    Bytes s = encode(-1, &t);
    // Wiped first, so whatever matches below must have come through the stream.
    memset(&fake::tio, 0, sizeof(fake::tio));
    EXPECT_EQ(decode(s, static_cast<uint32_t>(s.size())), static_cast<int>(s.size()));
    struct termios got = attrs();
    // The masks limit the comparison to flags that have an opcode: 12 input flags for 30 to 41, 13
    // local flags for 50 to 62 and 6 output flags for 70 to 75.
    const tcflag_t iflags =
        IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL;
    const tcflag_t lflags = ISIG | ICANON | XCASE | ECHO | ECHOE | ECHOK | ECHONL | NOFLSH | TOSTOP | IEXTEN |
                            ECHOCTL | ECHOKE | PENDIN;
    const tcflag_t oflags = OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET;
    EXPECT_EQ(got.c_iflag & iflags, t.c_iflag & iflags);
    EXPECT_EQ(got.c_lflag & lflags, t.c_lflag & lflags);
    EXPECT_EQ(got.c_oflag & oflags, t.c_oflag & oflags);
    EXPECT_EQ(got.c_cflag & (CSIZE | PARENB | PARODD), CS8 | PARENB);
    EXPECT_EQ(got.c_cc[VERASE], 0x7f);
    EXPECT_EQ(got.c_cc[VKILL], 0x15);
    EXPECT_EQ(got.c_cc[VSWTC], _POSIX_VDISABLE);
    EXPECT_EQ(cfgetospeed(&got), static_cast<speed_t>(B115200));
}

TEST_F(TtyModesTest, ProtocolOneUsesOneByteArguments) {
    if (!chantest::protocol1_packets_available()) GTEST_SKIP() << "protocol-1 packets are not built yet";
    use_protocol1(false);
    struct termios t = attrs();
    t.c_cc[VINTR] = 3;
    packet_start(SSH_CMSG_REQUEST_PTY);
    tty_make_modes(-1, &t);
    packet_send();
    auto frames = sent1();
    ASSERT_EQ(frames.size(), 1u);
    // No length prefix in protocol 1: the body itself starts with the first opcode.
    const Bytes& s = frames[0].body;
    // Speeds keep four bytes: 193 u32, 192 u32, then opcode 1 with one byte.
    ASSERT_GE(s.size(), 13u);
    EXPECT_EQ(s[0], 193);
    EXPECT_EQ(s[5], 192);
    EXPECT_EQ(s[10], 1);
    EXPECT_EQ(s[11], 3);
    // Two speeds of 1 + 4 bytes, the other 50 opcodes with one byte each, and the end: 10 + 100 +
    // 1 = 111.
    EXPECT_EQ(s.size(), 1 + 4 + 1 + 4 + 50 * 2 + 1u);
}

}  // namespace
}  // namespace velk
