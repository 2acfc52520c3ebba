// Request framing and decoding of the SFTP server: each message is taken
// whole from the input queue, and every field is read from that message only.
#include "transfer/sftp_server.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bufaux.h"
#include "support/config.h"

namespace velk {
namespace {

using ::testing::ExitedWithCode;
using Bytes = std::vector<unsigned char>;

// Holds one ByteBuffer for the length of a scope and frees it on an early return from a failed
// ASSERT as well. Copying is disabled so that the buffer is freed once.
class Buf {
public:
    Buf() {
        buffer_init(&b);
    }
    ~Buf() {
        buffer_free(&b);
    }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    ByteBuffer* get() {
        return &b;
    }
    // Copies the unread part without consuming it.
    Bytes bytes() const {
        auto* p = static_cast<const unsigned char*>(buffer_ptr(&b));
        return Bytes(p, p + buffer_len(&b));
    }

private:
    ByteBuffer b;
};

// Message builder: type byte, then fields.
struct Msg {
    // The message without its length prefix; b[0] is the type byte.
    Bytes b;
    explicit Msg(uint8_t type) {
        b.push_back(type);
    }
    // Shifts by 24, 16, 8 and 0 put the high byte first, so 0x1a becomes 00 00 00 1a. Returning
    // the object lets the fields be chained in wire order.
    Msg& u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
        return *this;
    }
    // The high half goes first: 1 << 40 is written as 0x00000100 followed by 0.
    Msg& u64(uint64_t v) {
        return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v));
    }
    // The length comes from the string object and not from a search for NUL, so handles and paths
    // with zero bytes inside are written whole.
    Msg& str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Builds the form that travels in the input queue. The prefix counts the type byte but not
    // itself: a STAT with the path "first" is 1 + 4 + 4 + 5 = 14 bytes, 18 when framed. The type
    // byte that the helper object starts with is cleared first.
    Bytes framed() const {
        Msg f(0);
        f.b.clear();
        f.u32(static_cast<uint32_t>(b.size()));
        f.b.insert(f.b.end(), b.begin(), b.end());
        return f.b;
    }
};

// The explicit 4 is needed: built from the literal alone, the string would end at its first NUL
// and be empty.
const std::string H0("\0\0\0\0", 4);
const std::string AT = VELK_AT;

// One request and what parsing has to make of it. A null string means that the field has to stay
// null, and a zero number that nothing was stored there.
struct ParseCase {
    const char* what;
    Msg msg;
    // INIT carries no id, so its row expects 0 here and has its version in num.
    uint32_t id;
    // A row expecting the four zero bytes of H0 stores H0.c_str() itself; expect_str recognises
    // that pointer, as the bytes would read as an empty C string.
    const char* str0;
    const char* str1;
    // Holds the version for INIT, the open flags for OPEN and the byte count for READ; the length
    // of WRITE data is checked through str1 instead.
    uint32_t num;
    uint64_t offset;
    uint32_t attr_flags;
    // For a known extension this is the name without the AT suffix, which the test adds; for
    // others it is the complete name.
    const char* ext_name;
    bool ext_known;
};

// Builds the rows afresh on each call. The parse test and the truncation test both use them, so a
// row added here is checked whole and cut short.
std::vector<ParseCase> parse_cases() {
    const uint32_t perm = SSH_FILEXFER_ATTR_PERMISSIONS;
    return {
        {"init", Msg(SSH_FXP_INIT).u32(3), 0, nullptr, nullptr, 3, 0, 0, nullptr, false},
        {"open", Msg(SSH_FXP_OPEN).u32(7).str("/p").u32(0x1a).u32(perm).u32(0600), 7, "/p", nullptr, 0x1a, 0,
         perm, nullptr, false},
        {"close", Msg(SSH_FXP_CLOSE).u32(8).str(H0), 8, H0.c_str(), nullptr, 0, 0, 0, nullptr, false},
        {"read", Msg(SSH_FXP_READ).u32(9).str(H0).u64(1ULL << 40).u32(32768), 9, H0.c_str(), nullptr, 32768,
         1ULL << 40, 0, nullptr, false},
        {"write", Msg(SSH_FXP_WRITE).u32(10).str(H0).u64(5).str("data"), 10, H0.c_str(), "data", 0, 5, 0,
         nullptr, false},
        {"lstat", Msg(SSH_FXP_LSTAT).u32(11).str("l"), 11, "l", nullptr, 0, 0, 0, nullptr, false},
        {"fstat", Msg(SSH_FXP_FSTAT).u32(12).str(H0), 12, H0.c_str(), nullptr, 0, 0, 0, nullptr, false},
        {"setstat", Msg(SSH_FXP_SETSTAT).u32(13).str("s").u32(perm).u32(0644), 13, "s", nullptr, 0, 0, perm,
         nullptr, false},
        {"fsetstat", Msg(SSH_FXP_FSETSTAT).u32(14).str(H0).u32(0), 14, H0.c_str(), nullptr, 0, 0, 0, nullptr,
         false},
        {"opendir", Msg(SSH_FXP_OPENDIR).u32(15).str("d"), 15, "d", nullptr, 0, 0, 0, nullptr, false},
        {"readdir", Msg(SSH_FXP_READDIR).u32(16).str(H0), 16, H0.c_str(), nullptr, 0, 0, 0, nullptr, false},
        {"remove", Msg(SSH_FXP_REMOVE).u32(17).str("r"), 17, "r", nullptr, 0, 0, 0, nullptr, false},
        {"mkdir", Msg(SSH_FXP_MKDIR).u32(18).str("m").u32(perm).u32(0700), 18, "m", nullptr, 0, 0, perm,
         nullptr, false},
        {"rmdir", Msg(SSH_FXP_RMDIR).u32(19).str("m"), 19, "m", nullptr, 0, 0, 0, nullptr, false},
        {"realpath", Msg(SSH_FXP_REALPATH).u32(20).str(""), 20, "", nullptr, 0, 0, 0, nullptr, false},
        {"stat", Msg(SSH_FXP_STAT).u32(21).str("s"), 21, "s", nullptr, 0, 0, 0, nullptr, false},
        {"rename", Msg(SSH_FXP_RENAME).u32(22).str("a").str("b"), 22, "a", "b", 0, 0, 0, nullptr, false},
        {"readlink", Msg(SSH_FXP_READLINK).u32(23).str("k"), 23, "k", nullptr, 0, 0, 0, nullptr, false},
        {"symlink", Msg(SSH_FXP_SYMLINK).u32(24).str("target").str("link"), 24, "target", "link", 0, 0, 0,
         nullptr, false},
        {"posix-rename", Msg(SSH_FXP_EXTENDED).u32(25).str("posix-rename" + AT).str("a").str("b"), 25, "a",
         "b", 0, 0, 0, "posix-rename", true},
        {"statvfs", Msg(SSH_FXP_EXTENDED).u32(26).str("statvfs" + AT).str("/"), 26, "/", nullptr, 0, 0, 0,
         "statvfs", true},
        {"fstatvfs", Msg(SSH_FXP_EXTENDED).u32(27).str("fstatvfs" + AT).str(H0), 27, H0.c_str(), nullptr, 0,
         0, 0, "fstatvfs", true},
        {"hardlink", Msg(SSH_FXP_EXTENDED).u32(28).str("hardlink" + AT).str("a").str("b"), 28, "a", "b", 0, 0,
         0, "hardlink", true},
        // Other names, our names under another domain included, are unknown
        // and their fields are left unread.
        {"unknown extension", Msg(SSH_FXP_EXTENDED).u32(29).str("posix-rename@example.org").str("a").str("b"),
         29, nullptr, nullptr, 0, 0, 0, "posix-rename@example.org", false},
        {"bare extension name", Msg(SSH_FXP_EXTENDED).u32(30).str("statvfs"), 30, nullptr, nullptr, 0, 0, 0,
         "statvfs", false},
    };
}

// Compares by length, so bytes after a NUL count too. A failed ASSERT leaves only this helper, and
// the calling test goes on with its next field.
void expect_str(const char* got, uint32_t got_len, const char* want) {
    if (want == nullptr) {
        EXPECT_EQ(got, nullptr);
        return;
    }
    ASSERT_NE(got, nullptr);
    // The pointer comparison picks out the H0 rows; any other expected text is an ordinary C
    // string.
    EXPECT_EQ(std::string(got, got_len), want == H0.c_str() ? H0 : std::string(want));
}

TEST(SftpRequestParse, EveryRequestTypeFillsItsFields) {
    for (const auto& c : parse_cases()) {
        SCOPED_TRACE(c.what);
        Buf m;
        // Only the body goes in: the parser expects a message whose length prefix has already been
        // taken off.
        buffer_append(m.get(), c.msg.b.data(), static_cast<uint32_t>(c.msg.b.size()));
        SftpRequest req{};
        ASSERT_EQ(sftp_parse_request(m.get(), &req), 0);
        EXPECT_EQ(req.type, c.msg.b[0]);
        EXPECT_EQ(req.id, c.id);
        expect_str(req.str[0], req.str_len[0], c.str0);
        expect_str(req.str[1], req.str_len[1], c.str1);
        EXPECT_EQ(req.num, c.num);
        EXPECT_EQ(req.offset, c.offset);
        EXPECT_EQ(req.attrs.flags, c.attr_flags);
        if (c.ext_name == nullptr) {
            EXPECT_EQ(req.ext_name, nullptr);
        } else {
            ASSERT_NE(req.ext_name, nullptr);
            std::string want = c.ext_name;
            if (c.ext_known) want += AT;
            EXPECT_EQ(want, req.ext_name);
            // A non-null ext is what tells a known extension from one whose name was merely read.
            EXPECT_EQ(req.ext != nullptr, c.ext_known);
        }
        // For an unknown extension the layout of the fields is not known, so they stay in the
        // buffer; elsewhere the message has to be used up.
        if (c.ext_known || c.ext_name == nullptr) {
            EXPECT_EQ(buffer_len(m.get()), 0u);
        }
        sftp_request_free(&req);
        // Freeing also clears the pointers, which is what makes the second call harmless.
        EXPECT_EQ(req.str[0], nullptr);
        sftp_request_free(&req);  // a cleared request may be freed again
    }
}

// Extra bytes behind the last field do not fail the request: it parses with result 0 and the four
// bytes remain for the caller to see.
TEST(SftpRequestParse, TrailingBytesAreLeftUnread) {
    Msg msg = Msg(SSH_FXP_STAT).u32(1).str("x").u32(0xdeadbeef);
    Buf m;
    buffer_append(m.get(), msg.b.data(), static_cast<uint32_t>(msg.b.size()));
    SftpRequest req{};
    ASSERT_EQ(sftp_parse_request(m.get(), &req), 0);
    EXPECT_EQ(buffer_len(m.get()), 4u);
    sftp_request_free(&req);
}

// The type is stored even though the result is -1, so a caller can name it in its report. The
// request is released in the same way as a parsed one.
TEST(SftpRequestParse, UnknownTypesAreReportedWithTheirType) {
    for (int type : {0, 2, 21, 101, 199, 201, 255}) {
        Msg msg = Msg(static_cast<uint8_t>(type)).u32(1).str("x");
        Buf m;
        buffer_append(m.get(), msg.b.data(), static_cast<uint32_t>(msg.b.size()));
        SftpRequest req{};
        EXPECT_EQ(sftp_parse_request(m.get(), &req), -1) << type;
        EXPECT_EQ(req.type, type);
        sftp_request_free(&req);
    }
}

// A NUL inside a path would have it name another file; one NUL at its end
// ends it where it ends anyway, and handles and data are bytes.
TEST(SftpRequestParse, APathWithAnInnerNulIsMarked) {
    // Both lengths are given by hand, 4 + 1 + 4 and 4 + 1, because the literals hold a NUL.
    const std::string inner("keep\0.bak", 9);
    const std::string last("keep\0", 5);
    struct Case {
        const char* what;
        Msg msg;
        bool bad;
    };
    const Case cases[] = {
        {"open", Msg(SSH_FXP_OPEN).u32(1).str(inner).u32(1).u32(0), true},
        {"remove", Msg(SSH_FXP_REMOVE).u32(1).str(inner), true},
        {"rename, new name", Msg(SSH_FXP_RENAME).u32(1).str("a").str(inner), true},
        {"symlink target", Msg(SSH_FXP_SYMLINK).u32(1).str(inner).str("l"), true},
        {"hardlink", Msg(SSH_FXP_EXTENDED).u32(1).str("hardlink" + AT).str("a").str(inner), true},
        {"statvfs", Msg(SSH_FXP_EXTENDED).u32(1).str("statvfs" + AT).str(inner), true},
        {"two NULs at the end", Msg(SSH_FXP_STAT).u32(1).str(std::string("k\0\0", 3)), true},
        {"one NUL at the end", Msg(SSH_FXP_REMOVE).u32(1).str(last), false},
        {"empty path", Msg(SSH_FXP_REALPATH).u32(1).str(""), false},
        {"plain path", Msg(SSH_FXP_STAT).u32(1).str("keep"), false},
        {"handle", Msg(SSH_FXP_CLOSE).u32(1).str(H0), false},
        {"data", Msg(SSH_FXP_WRITE).u32(1).str(H0).u64(0).str(inner), false},
        {"fstatvfs handle", Msg(SSH_FXP_EXTENDED).u32(1).str("fstatvfs" + AT).str(H0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Buf m;
        buffer_append(m.get(), c.msg.b.data(), static_cast<uint32_t>(c.msg.b.size()));
        SftpRequest req{};
        // Such a path does not fail the parse. The result is still 0, and only bad_path tells the
        // caller not to use the name.
        ASSERT_EQ(sftp_parse_request(m.get(), &req), 0);
        // With two NULs at the end, as in k\0\0, the first is not the last byte and counts as an
        // inner one.
        EXPECT_EQ(req.bad_path, c.bad);
        sftp_request_free(&req);
    }
}

// A message that ends inside any of its fields ends the process; the fields
// are never completed from bytes that follow the message.
TEST(SftpRequestParseDeathTest, TruncatedRequestsAreFatal) {
    for (const auto& c : parse_cases()) {
        // The fields of an unknown extension are never read, so cutting them off would not be
        // noticed.
        if (c.ext_name != nullptr && !c.ext_known) continue;
        const Bytes& whole = c.msg.b;
        // The cuts leave no type, the type alone, part of the id, half of the message, and all but
        // its last byte. INIT has 5 bytes in all and is cut at 0, 1, 3, 2 and 4.
        for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, whole.size() / 2, whole.size() - 1}) {
            // Only a true prefix is a truncated message.
            if (cut >= whole.size()) continue;
            SCOPED_TRACE(std::string(c.what) + " cut at " + std::to_string(cut));
            // The child exits with 0 if parsing returns, which fails the check for 255.
            EXPECT_EXIT(
                {
                    Buf m;
                    buffer_append(m.get(), whole.data(), static_cast<uint32_t>(cut));
                    SftpRequest req{};
                    sftp_parse_request(m.get(), &req);
                    exit(0);
                },
                ExitedWithCode(255), "buffer");
        }
    }
}

TEST(SftpTakeMessage, TakesOneWholeMessageAtATime) {
    Msg first = Msg(SSH_FXP_STAT).u32(1).str("first");
    Msg second = Msg(SSH_FXP_REMOVE).u32(2).str("second");
    Bytes stream = first.framed();
    Bytes f2 = second.framed();
    // Both messages lie in one stream, so taking too much of the first would damage the second.
    stream.insert(stream.end(), f2.begin(), f2.end());

    Buf in;
    Buf msg;
    // Byte by byte: nothing until the first message is complete.
    size_t fed = 0;
    // The first message is 18 bytes when framed, so each of the first 17 bytes has to give 0.
    while (fed < first.framed().size() - 1) {
        buffer_append(in.get(), &stream[fed++], 1);
        ASSERT_EQ(sftp_take_message(in.get(), msg.get()), 0) << fed;
    }
    // The missing byte arrives together with the whole second message, as it can on a real stream.
    // The first call still has to return one message and leave the other queued.
    buffer_append(in.get(), &stream[fed], static_cast<uint32_t>(stream.size() - fed));
    ASSERT_EQ(sftp_take_message(in.get(), msg.get()), 1);
    // The length prefix is stripped, so the result equals the unframed body.
    EXPECT_EQ(msg.bytes(), first.b);
    ASSERT_EQ(sftp_take_message(in.get(), msg.get()), 1);
    // The same msg is used again: the new body has to replace the old one and not follow it.
    EXPECT_EQ(msg.bytes(), second.b);
    EXPECT_EQ(sftp_take_message(in.get(), msg.get()), 0);
    EXPECT_EQ(buffer_len(in.get()), 0u);
}

TEST(SftpTakeMessage, LengthLimit) {
    struct Case {
        uint32_t declared;
        int expected;
    };
    // The limit itself is still allowed and one more is refused. A length of 0 is a complete
    // message with an empty body.
    const Case cases[] = {
        {SFTP_MAX_MSG_LENGTH, 1},
        {SFTP_MAX_MSG_LENGTH + 1, -1},
        {0xffffffff, -1},
        {0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declared);
        Buf in;
        Buf msg;
        buffer_put_int(in.get(), c.declared);
        // The limit is decided from the length alone, before the body arrives.
        buffer_put_char(in.get(), SSH_FXP_STAT);
        // One byte follows the length here. That completes the message of length 0, while the
        // largest one has to wait with 0 and the two over the limit fail at once.
        int first = sftp_take_message(in.get(), msg.get());
        if (c.expected == -1) {
            EXPECT_EQ(first, -1);
            continue;
        }
        if (c.declared <= 1) {
            EXPECT_EQ(first, 1);
            continue;
        }
        EXPECT_EQ(first, 0);
        // One byte less than declared, because the type byte is already in the queue.
        Bytes body(c.declared - 1, 'x');
        buffer_append(in.get(), body.data(), static_cast<uint32_t>(body.size()));
        EXPECT_EQ(sftp_take_message(in.get(), msg.get()), 1);
        EXPECT_EQ(buffer_len(msg.get()), c.declared);
    }
}

TEST(SftpTakeMessageDeathTest, ADeclaredLengthShorterThanItsFieldsCannotReachTheNextMessage) {
    // A REALPATH whose declared length ends inside its path, followed by
    // bytes that would complete the path.
    Msg shortmsg = Msg(SSH_FXP_REALPATH).u32(1).u32(8);
    // The declared length is 1 + 4 + 4 = 9 and ends right behind the path's own length of 8. The
    // eight letters appended next are just what a parser reading on from the queue would take for
    // the path.
    Bytes stream = shortmsg.framed();
    const char tail[] = "ABCDEFGH";
    stream.insert(stream.end(), tail, tail + 8);
    // Exit code 3 would mean that the message was not taken at all, and 0 that the path was
    // completed from the tail. Only the fatal buffer error gives 255.
    EXPECT_EXIT(
        {
            Buf in;
            Buf msg;
            buffer_append(in.get(), stream.data(), static_cast<uint32_t>(stream.size()));
            if (sftp_take_message(in.get(), msg.get()) != 1) exit(3);
            SftpRequest req{};
            sftp_parse_request(msg.get(), &req);
            exit(0);
        },
        ExitedWithCode(255), "buffer");
}

}  // namespace
}  // namespace velk
