/*
 * Translates between a termios structure and a byte stream of opcodes with arguments that ends
 * with opcode 0. The writer walks one mode table and emits a pair for each row; the reader looks
 * up each opcode in that same table and changes a local termios, which reaches the terminal in a
 * single call at the end. The global compat20 selects argument width, speed opcodes and framing in
 * both directions. The reader counts the bytes it consumes and applies nothing when that count
 * disagrees with the expected length.
 */
#include "protocol/ttymodes.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "protocol/compat.h"
#include "protocol/packet.h"
#include "support/bufaux.h"
#include "support/buffer.h"
#include "support/log.h"

namespace velk {

namespace {

constexpr uint8_t TTY_OP_END = 0;
// The speed opcodes differ by protocol. The writer picks the pair for the current one, while the
// reader accepts both pairs in either protocol.
constexpr uint8_t TTY_OP_ISPEED_PROTO2 = 128;
constexpr uint8_t TTY_OP_OSPEED_PROTO2 = 129;
constexpr uint8_t TTY_OP_ISPEED_PROTO1 = 192;
constexpr uint8_t TTY_OP_OSPEED_PROTO1 = 193;
// Opcodes from here on have no argument we could skip.
constexpr unsigned int TTY_OP_UNKNOWN_MIN = 160;
// Protocol 1 carries opcodes below this with one-byte arguments.
constexpr unsigned int TTY_OP_PROTO1_U8_END = 128;
// A disabled control character travels as this value.
constexpr uint32_t TTY_CHAR_DISABLED = 255;

// Selects the termios member a table row refers to. char_size is kept apart from control_flag
// because CSIZE is a field of several bits, which cannot be set or cleared like a single flag.
enum class ModeKind { control_char, input_flag, local_flag, output_flag, control_flag, char_size };

// One row serves both directions, so adding a mode here makes it both sent and understood.
struct TtyMode {
    uint8_t opcode;
    ModeKind kind;
    // For control_char this indexes c_cc; for the other kinds it is a mask within the word that
    // flag_word returns.
    unsigned int value;  // control-character index, flag bit or size pattern
};

// In the order the client writes them; the opcode 0 row ends the table.
// There is no delayed-suspend character (opcode 11) on this platform.
constexpr TtyMode tty_modes[] = {
    {1, ModeKind::control_char, VINTR},      {2, ModeKind::control_char, VQUIT},
    {3, ModeKind::control_char, VERASE},     {4, ModeKind::control_char, VKILL},
    {5, ModeKind::control_char, VEOF},       {6, ModeKind::control_char, VEOL},
    {7, ModeKind::control_char, VEOL2},      {8, ModeKind::control_char, VSTART},
    {9, ModeKind::control_char, VSTOP},      {10, ModeKind::control_char, VSUSP},
    {12, ModeKind::control_char, VREPRINT},  {13, ModeKind::control_char, VWERASE},
    {14, ModeKind::control_char, VLNEXT},    {16, ModeKind::control_char, VSWTC},
    {18, ModeKind::control_char, VDISCARD},  {30, ModeKind::input_flag, IGNPAR},
    {31, ModeKind::input_flag, PARMRK},      {32, ModeKind::input_flag, INPCK},
    {33, ModeKind::input_flag, ISTRIP},      {34, ModeKind::input_flag, INLCR},
    {35, ModeKind::input_flag, IGNCR},       {36, ModeKind::input_flag, ICRNL},
    {37, ModeKind::input_flag, IUCLC},       {38, ModeKind::input_flag, IXON},
    {39, ModeKind::input_flag, IXANY},       {40, ModeKind::input_flag, IXOFF},
    {41, ModeKind::input_flag, IMAXBEL},     {50, ModeKind::local_flag, ISIG},
    {51, ModeKind::local_flag, ICANON},      {52, ModeKind::local_flag, XCASE},
    {53, ModeKind::local_flag, ECHO},        {54, ModeKind::local_flag, ECHOE},
    {55, ModeKind::local_flag, ECHOK},       {56, ModeKind::local_flag, ECHONL},
    {57, ModeKind::local_flag, NOFLSH},      {58, ModeKind::local_flag, TOSTOP},
    {59, ModeKind::local_flag, IEXTEN},      {60, ModeKind::local_flag, ECHOCTL},
    {61, ModeKind::local_flag, ECHOKE},      {62, ModeKind::local_flag, PENDIN},
    {70, ModeKind::output_flag, OPOST},      {71, ModeKind::output_flag, OLCUC},
    {72, ModeKind::output_flag, ONLCR},      {73, ModeKind::output_flag, OCRNL},
    {74, ModeKind::output_flag, ONOCR},      {75, ModeKind::output_flag, ONLRET},
    {90, ModeKind::char_size, CS7},          {91, ModeKind::char_size, CS8},
    {92, ModeKind::control_flag, PARENB},    {93, ModeKind::control_flag, PARODD},
    {TTY_OP_END, ModeKind::control_char, 0},
};

// Pairs a termios speed constant with the plain number sent on the wire, since the constants'
// values depend on the platform.
struct SpeedEntry {
    speed_t code;
    uint32_t baud;
};

// There is no 76800 baud code on this platform.
constexpr SpeedEntry speeds[] = {
    {B0, 0},         {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},
    {B150, 150},     {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},
    {B1800, 1800},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
    {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
};

// A code missing from the table is reported as 9600, so the peer still gets a usable speed.
uint32_t speed_code_to_baud(speed_t code) {
    for (const SpeedEntry& s : speeds)
        if (s.code == code) return s.baud;
    return 9600;
}

// Only exact rates match: 76800 has no row and becomes B9600, not the nearest speed.
speed_t baud_to_speed_code(uint32_t baud) {
    for (const SpeedEntry& s : speeds)
        if (s.baud == baud) return s.code;
    return B9600;
}

// The platform's own disable value is not portable, so it is replaced by 255. On Linux it is 0, so
// a character of 0 is sent as 255.
uint32_t encode_control_char(cc_t c) {
    return c == _POSIX_VDISABLE ? TTY_CHAR_DISABLED : c;
}

// Only the low byte counts, because protocol 2 sends four bytes: 0x1ff becomes 0xff and is read as
// disabled.
cc_t decode_control_char(uint32_t c) {
    c &= 0xff;
    return c == TTY_CHAR_DISABLED ? static_cast<cc_t>(_POSIX_VDISABLE) : static_cast<cc_t>(c);
}

// Stops at the opcode 0 row, so TTY_OP_END itself is never found. Null means the opcode has no
// row, and the caller must still consume its argument.
const TtyMode* find_mode(unsigned int opcode) {
    for (const TtyMode* m = tty_modes; m->opcode != TTY_OP_END; m++)
        if (m->opcode == opcode) return m;
    return nullptr;
}

// Returns null for control_char, which lives in c_cc. Both callers handle that kind first and then
// use the pointer unchecked, so a new kind needs a case here.
tcflag_t* flag_word(struct termios* tio, ModeKind kind) {
    switch (kind) {
        case ModeKind::input_flag:
            return &tio->c_iflag;
        case ModeKind::local_flag:
            return &tio->c_lflag;
        case ModeKind::output_flag:
            return &tio->c_oflag;
        case ModeKind::control_flag:
        case ModeKind::char_size:
            return &tio->c_cflag;
        default:
            return nullptr;
    }
}

// The setting's argument as the client reports it: any bit of a size
// pattern counts, so 8-bit characters report CS7 too.
uint32_t mode_argument(const struct termios* tio, const TtyMode* m) {
    if (m->kind == ModeKind::control_char) return encode_control_char(tio->c_cc[m->value]);
    // The cast only lets flag_word be shared with apply_mode; nothing is written through the
    // pointer here.
    tcflag_t* word = flag_word(const_cast<struct termios*>(tio), m->kind);
    return (*word & m->value) != 0 ? 1 : 0;
}

// Changes only the caller's copy of the settings. Any nonzero argument switches a flag on, while
// control characters take the value itself.
void apply_mode(struct termios* tio, const TtyMode* m, uint32_t arg) {
    if (m->kind == ModeKind::control_char) {
        tio->c_cc[m->value] = decode_control_char(arg);
        return;
    }
    tcflag_t* word = flag_word(tio, m->kind);
    // Order matters when both sizes are on: CS7 is sent first and CS8 then replaces the whole
    // field, leaving 8-bit characters.
    if (m->kind == ModeKind::char_size) {
        // The size is one field: set it to this pattern, and clear it only
        // when it holds this pattern, so "CS7 on, CS8 off" stays 7-bit.
        if (arg != 0)
            *word = (*word & ~static_cast<tcflag_t>(CSIZE)) | m->value;
        else if ((*word & CSIZE) == m->value)
            *word &= ~static_cast<tcflag_t>(CSIZE);
        return;
    }
    if (arg != 0)
        *word |= m->value;
    else
        *word &= ~static_cast<tcflag_t>(m->value);
}

// Protocol-2 arguments are four bytes wide, protocol-1 ones a single byte.
void put_argument(ByteBuffer* buf, uint32_t arg) {
    if (compat20)
        buffer_put_int(buf, arg);
    else
        buffer_put_char(buf, static_cast<int>(arg));
}

// Adds the argument's width to the running count as it reads, keeping the count in step with the
// packet for the final length check.
uint32_t get_argument(int* n_bytes) {
    if (compat20) {
        *n_bytes += 4;
        return packet_get_int();
    }
    *n_bytes += 1;
    return packet_get_char();
}

// Skips the argument of an opcode we do not support; false when its width
// is unknown and the stream cannot be followed any further.
bool skip_unsupported(unsigned int opcode, int* n_bytes) {
    debug("Ignoring unsupported tty mode opcode %d (0x%x)", opcode, opcode);
    if (opcode >= TTY_OP_UNKNOWN_MIN) {
        logit("parse_tty_modes: unknown opcode %d", opcode);
        return false;
    }
    // Opcode 11, which has no table row, takes one byte in protocol 1 and four in protocol 2;
    // opcode 130 takes four in both.
    if (compat20 || opcode >= TTY_OP_PROTO1_U8_END) {
        *n_bytes += 4;
        (void)packet_get_int();
    } else {
        *n_bytes += 1;
        (void)packet_get_char();
    }
    return true;
}

}  // namespace

// Without usable settings the stream is just the end opcode, so the packet keeps its expected
// layout and the peer changes no modes.
void tty_make_modes(int fd, struct termios* tiop) {
    uint8_t ospeed_op = compat20 ? TTY_OP_OSPEED_PROTO2 : TTY_OP_OSPEED_PROTO1;
    uint8_t ispeed_op = compat20 ? TTY_OP_ISPEED_PROTO2 : TTY_OP_ISPEED_PROTO1;
    ByteBuffer buf;
    buffer_init(&buf);
    struct termios tio;
    bool have_modes = true;
    // A given tiop wins over fd, which is then not queried at all. The structure is copied and the
    // caller's stays unchanged.
    if (tiop != nullptr) {
        tio = *tiop;
    } else if (fd == -1) {
        debug("tty_make_modes: no fd or tio");
        have_modes = false;
    } else if (tcgetattr(fd, &tio) == -1) {
        logit("tcgetattr: %.100s", strerror(errno));
        have_modes = false;
    }
    if (have_modes) {
        // Speeds are written as four-byte integers in both protocols, which is why they bypass
        // put_argument.
        buffer_put_char(&buf, ospeed_op);
        buffer_put_int(&buf, speed_code_to_baud(cfgetospeed(&tio)));
        buffer_put_char(&buf, ispeed_op);
        buffer_put_int(&buf, speed_code_to_baud(cfgetispeed(&tio)));
        for (const TtyMode* m = tty_modes; m->opcode != TTY_OP_END; m++) {
            buffer_put_char(&buf, m->opcode);
            put_argument(&buf, mode_argument(&tio, m));
        }
    }
    buffer_put_char(&buf, TTY_OP_END);
    // The string form puts a length in front, which tty_parse_modes reads first; protocol 1 has no
    // such length.
    if (compat20)
        packet_put_string(buffer_ptr(&buf), buffer_len(&buf));
    else
        packet_put_raw(buffer_ptr(&buf), buffer_len(&buf));
    buffer_free(&buf);
}

// Reads the whole stream before touching the terminal, so a stream with a wrong length leaves the
// terminal as it was.
void tty_parse_modes(int fd, int* n_bytes_ptr) {
    int n_bytes = 0;
    if (compat20) {
        *n_bytes_ptr = static_cast<int>(packet_get_int());  // length of the encoded modes
        // A zero length means not even an end opcode follows, so reading on would consume the next
        // field of the packet.
        if (*n_bytes_ptr == 0) return;
    }
    struct termios tio;
    memset(&tio, 0, sizeof(tio));
    bool have_tio = true;
    // Starting from the current settings keeps every mode the peer does not mention. If the query
    // fails, parsing continues on the zeroed structure, since the bytes must still be consumed,
    // but the result is not applied.
    if (tcgetattr(fd, &tio) == -1) {
        logit("tcgetattr: %.100s", strerror(errno));
        have_tio = false;
    }
    for (;;) {
        n_bytes += 1;
        unsigned int opcode = packet_get_char();
        // The end opcode is already counted here: in protocol 2, one mode followed by the end
        // takes 1 + 4 + 1 = 6 bytes.
        if (opcode == TTY_OP_END) break;
        if (opcode == TTY_OP_ISPEED_PROTO2 || opcode == TTY_OP_ISPEED_PROTO1) {
            n_bytes += 4;
            uint32_t baud = packet_get_int();
            if (have_tio && cfsetispeed(&tio, baud_to_speed_code(baud)) == -1)
                error("cfsetispeed failed for %d", baud);
            continue;
        }
        if (opcode == TTY_OP_OSPEED_PROTO2 || opcode == TTY_OP_OSPEED_PROTO1) {
            n_bytes += 4;
            uint32_t baud = packet_get_int();
            if (have_tio && cfsetospeed(&tio, baud_to_speed_code(baud)) == -1)
                error("cfsetospeed failed for %d", baud);
            continue;
        }
        const TtyMode* m = find_mode(opcode);
        if (m != nullptr) {
            apply_mode(&tio, m, get_argument(&n_bytes));
            continue;
        }
        // With an unknown width the rest cannot be decoded. The length check below then decides
        // whether the modes gathered so far are applied.
        if (!skip_unsupported(opcode, &n_bytes)) break;
    }
    // On a mismatch the caller gets the number of bytes really consumed and the gathered modes are
    // dropped.
    if (*n_bytes_ptr != n_bytes) {
        logit("parse_tty_modes: n_bytes_ptr != n_bytes: %d %d", *n_bytes_ptr, n_bytes);
        *n_bytes_ptr = n_bytes;
        return;
    }
    if (!have_tio) return;
    // TCSANOW applies the settings at once, without waiting for pending output. A failure is only
    // logged, and the caller is not told.
    if (tcsetattr(fd, TCSANOW, &tio) == -1) logit("Setting tty modes failed: %.100s", strerror(errno));
}

}  // namespace velk
