/*
 * Checks the message that hands the configuration text and the ephemeral server key from one
 * process to another. Most tests put a text into a buffer, optionally place a key in the global
 * sensitive_data, send both through a socket pair or a spool descriptor, and then inspect the raw
 * bytes or what the receiver restored. Since the key travels through that global on both sides, a
 * test has to remove the sender's key before receiving, or it could not tell the two apart. Calls
 * that end the process run in death-test children, as does the full fallback after a failed
 * execution.
 */
#include "server/reexec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "crypto/key.h"
#include "crypto/rsa.h"
#include "server/base/hostkeys.h"
#include "server/base/servconf.h"
#include "server/base/velkd.h"
#include "server/listener.h"
#include "support/atomicio.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/msg.h"
#include "support/xmalloc.h"

namespace velk {
namespace {

using Bytes = std::vector<unsigned char>;

// A test that closes an end early sets its entry to -1. Otherwise the destructor would close that
// number again, and by then it may belong to another descriptor.
struct Pair {
    int fd[2];
    Pair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    }
    ~Pair() {
        for (int f : fd)
            if (f != -1) close(f);
    }
};

void set_text(ByteBuffer* b, const std::string& text) {
    buffer_clear(b);
    buffer_append(b, text.data(), static_cast<uint32_t>(text.size()));
    // The NUL is appended separately because size() does not count it, and the sender's buffer is
    // expected to hold one.
    buffer_append(b, "\0", 1);
}

// Takes the full buffer length, including NULs, so expected texts have to spell out the final
// '\0'.
std::string text_of(const ByteBuffer* b) {
    return std::string(static_cast<const char*>(buffer_ptr(b)), buffer_len(b));
}

// Reads until end of file or an error. On a socket pair the writing end must be closed first, or
// the last read would wait forever.
Bytes read_all(int fd) {
    Bytes out;
    unsigned char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

// A number missing from either key counts as different. Both values belong to this function, and
// BN_free accepts null, so they can be freed without a check.
bool same_number(const KeyRecord* a, const KeyRecord* b, const char* param) {
    BIGNUM* x = key_pkey_get_bn(a->rsa, param);
    BIGNUM* y = key_pkey_get_bn(b->rsa, param);
    bool same = x != nullptr && y != nullptr && BN_cmp(x, y) == 0;
    BN_free(x);
    BN_free(y);
    return same;
}

class ReexecTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_AUTH, 1);
        buffer_init(&in);
        buffer_init(&out);
        clear_server_key();
    }
    void TearDown() override {
        buffer_free(&in);
        buffer_free(&out);
        clear_server_key();
    }
    static void clear_server_key() {
        if (sensitive_data.ephemeral_key != nullptr) key_free(sensitive_data.ephemeral_key);
        // Clearing the pointer makes a second call harmless; without it TearDown would free a key
        // that the test already released.
        sensitive_data.ephemeral_key = nullptr;
    }
    ByteBuffer in, out;
};

TEST_F(ReexecTest, MessageLayoutWithoutServerKey) {
    Pair p;
    set_text(&in, "Port 22\n");
    send_rexec_state(p.fd[0], &in);
    close(p.fd[0]);
    p.fd[0] = -1;
    // The frame length 17 covers a version byte, a 4-byte text length of 8, the 8 characters of
    // the text and a 4-byte zero meaning no key: 1 + 4 + 8 + 4. The buffer's NUL is not sent.
    Bytes expected = {0, 0, 0, 17, 0, 0, 0, 0, 8, 'P', 'o', 'r', 't', ' ', '2', '2', '\n', 0, 0, 0, 0};
    EXPECT_EQ(read_all(p.fd[1]), expected);
}

TEST_F(ReexecTest, ConfigurationTextsTravelUpToTheirFirstNul) {
    struct Case {
        std::string sent;  // without the terminating NUL the sender's buffer holds
        std::string received;
    } cases[] = {
        {"", std::string(1, '\0')},
        {"Port 22\nProtocol 2\n", std::string("Port 22\nProtocol 2\n") + '\0'},
        {std::string("Port 22\n\0Port 23\n", 17), std::string("Port 22\n") + '\0'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        Pair p;
        set_text(&in, c.sent);
        send_rexec_state(p.fd[0], &in);
        buffer_clear(&out);
        // Sender and receiver are the same process here, which works because these short messages
        // fit into the socket's buffer.
        recv_rexec_state(p.fd[1], &out);
        EXPECT_EQ(text_of(&out), c.received);
        EXPECT_EQ(sensitive_data.ephemeral_key, nullptr);
    }
}

TEST_F(ReexecTest, ServerKeyTravelsWithItsPrivateNumbers) {
    KeyRecord* original = key_generate(KEY_RSA1, 1024);
    sensitive_data.ephemeral_key = original;
    Pair p;
    set_text(&in, "Protocol 1\n");
    send_rexec_state(p.fd[0], &in);
    // The pointer is taken out without freeing the key, since original is still needed for the
    // comparisons. The key found in the global later must therefore come from the message.
    sensitive_data.ephemeral_key = nullptr;

    // A null buffer means the caller does not want the configuration; the key after it is still
    // restored.
    recv_rexec_state(p.fd[1], nullptr);
    KeyRecord* got = sensitive_data.ephemeral_key;
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->type, KEY_RSA1);
    // The private exponent, both factors and the three CRT values are compared too, not only the
    // public half.
    for (const char* param :
         {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
          OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
          OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
        EXPECT_TRUE(same_number(got, original, param)) << param;

    // The received key decrypts what the original's public half encrypted.
    BIGNUM* secret = BN_new();
    BIGNUM* sealed = BN_new();
    BIGNUM* opened = BN_new();
    ASSERT_EQ(BN_set_word(secret, 0x1234567890abcdefULL), 1);
    rsa_public_encrypt(sealed, secret, original->rsa);
    // A positive result only says that decryption worked; the comparison after it shows that the
    // value is the right one.
    EXPECT_GT(rsa_private_decrypt(opened, sealed, got->rsa), 0);
    EXPECT_EQ(BN_cmp(opened, secret), 0);
    BN_free(secret);
    BN_free(sealed);
    BN_free(opened);
    // Only original is freed here. The received key is still in the global, and TearDown releases
    // it.
    key_free(original);
}

TEST_F(ReexecTest, StateSizeIsTheFramedLengthWithTheKeyAtItsLargest) {
    // Returns the length written in the message's first four bytes, most significant first, not
    // the size of the spooled data. EXPECT_GE does not stop the lambda, so the size is tested
    // again before indexing.
    auto framed_length = [&] {
        int fd = spool_rexec_state(&in);
        Bytes all = read_all(fd);
        close(fd);
        EXPECT_GE(all.size(), 4u);
        return all.size() < 4
                   ? 0u
                   : (uint32_t{all[0]} << 24 | uint32_t{all[1]} << 16 | uint32_t{all[2]} << 8 | all[3]);
    };
    set_text(&in, std::string(1000, 'x'));
    // Without a key the size is exact: 1 + 4 + 1000 + 4 = 1009 for this text, not counting the
    // 4-byte prefix.
    EXPECT_EQ(rexec_state_size(&in, 0), framed_length());
    for (int bits : {768, 1024, 2048}) {
        SCOPED_TRACE(bits);
        sensitive_data.ephemeral_key = key_generate(KEY_RSA1, static_cast<uint32_t>(bits));
        uint32_t got = framed_length();
        EXPECT_GE(rexec_state_size(&in, bits), got);
        // The size is computed from the bit count alone, while the numbers of a real key may come
        // out shorter. It must never be too small and may be at most 8 bytes too large.
        EXPECT_LE(rexec_state_size(&in, bits), got + 8);
        // The key is released before the next round overwrites the pointer.
        clear_server_key();
    }
}

TEST_F(ReexecTest, AKeyOfAnotherTypeIsNotSent) {
    sensitive_data.ephemeral_key = key_generate(KEY_RSA, 1024);
    Pair p;
    set_text(&in, "x");
    send_rexec_state(p.fd[0], &in);
    close(p.fd[0]);
    p.fd[0] = -1;
    Bytes got = read_all(p.fd[1]);
    // Four bytes of frame length, one of version, four of text length, one for the "x" and four
    // for the key marker make 14. The marker therefore starts at offset 10, and 0 means no key
    // follows.
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(get_u32(&got[10]), 0u);
}

// The listener goes on when a connection process ended before reading; the
// plain form ends the process.
TEST_F(ReexecTest, AReaderThatIsGoneFailsTheSend) {
    // With the default action the signal would kill the process during the write. Ignored, the
    // write fails with an error that the sender can report.
    signal(SIGPIPE, SIG_IGN);
    Pair p;
    close(p.fd[1]);
    p.fd[1] = -1;
    set_text(&in, "Port 22\n");
    EXPECT_EQ(send_rexec_state_ret(p.fd[0], &in), -1);
    EXPECT_EXIT(send_rexec_state(p.fd[0], &in), testing::ExitedWithCode(255),
                "send_rexec_state: velk_msg_send failed");
}

TEST_F(ReexecTest, RefusedMessagesEndTheReceiver) {
    struct Case {
        const char* name;
        Bytes raw;
        // The first frame is well formed, 1 + 4 + 4 = 9 bytes, and differs only in its version
        // byte. A frame of length 0 has no version byte and gives the same message. The last one
        // announces 0x00040001 = 262145 bytes, one more than 256 KiB.
        const char* message;
    } cases[] = {
        {"version 1", {0, 0, 0, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "recv_rexec_state: rexec version mismatch"},
        {"empty", {0, 0, 0, 0}, "recv_rexec_state: rexec version mismatch"},
        {"closed early", {0, 0, 0, 9, 0}, "recv_rexec_state: velk_msg_recv failed"},
        {"nothing", {}, "recv_rexec_state: velk_msg_recv failed"},
        {"over the limit", {0, 4, 0, 1, 0}, "recv_rexec_state: velk_msg_recv failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        if (!c.raw.empty()) {
            ASSERT_EQ(write(p.fd[0], c.raw.data(), c.raw.size()), static_cast<ssize_t>(c.raw.size()));
        }
        // Closing the sending end turns missing bytes into an end of file; otherwise the receiver
        // would wait for them.
        close(p.fd[0]);
        p.fd[0] = -1;
        EXPECT_EXIT(recv_rexec_state(p.fd[1], &out), testing::ExitedWithCode(255), c.message);
    }
}

// The debug-mode hand-over: one process writes the state and reads it back
// itself, so the whole message must be stored before anyone reads.
TEST_F(ReexecTest, SpooledStateHoldsALargeConfiguration) {
    std::string big;
    while (big.size() < 240 * 1024) big += "AcceptEnv LANG LC_ALL LC_CTYPE LC_MESSAGES LC_TIME\n";
    set_text(&in, big);
    sensitive_data.ephemeral_key = key_generate(KEY_RSA1, 768);
    int fd = spool_rexec_state(&in);
    // With the sender's key gone, a key present after the receive can only come from the spooled
    // message.
    clear_server_key();
    // The descriptor comes back positioned at the start of the message, so it can be read without
    // seeking.
    recv_rexec_state(fd, &out);
    close(fd);
    EXPECT_EQ(text_of(&out), big + '\0');
    EXPECT_NE(sensitive_data.ephemeral_key, nullptr);
}

// When the daemon program cannot be executed the process serves the
// connection itself: the state is read back from descriptor 5 and the
// connection is taken from descriptor 0. Runs in a child of its own; the
// exit status names the first check that failed.
[[noreturn]] void serve_after_failed_reexec(ByteBuffer* in) {
    // Well above 4 and 5, which the hand-over overwrites.
    Pair conn, state;
    int startup[2];
    if (pipe(startup) != 0) _exit(10);
    for (int* fd : {&conn.fd[0], &conn.fd[1], &state.fd[0], &state.fd[1], &startup[0], &startup[1]}) {
        // F_DUPFD picks the lowest free number from 20 up. The new number is stored back through
        // the pointer, so the pairs go on naming open descriptors.
        int high = fcntl(*fd, F_DUPFD, 20);
        close(*fd);
        *fd = high;
    }
    static char missing[] = "/nonexistent/velkd";
    static char flag[] = "-R";
    static char* argv[] = {missing, flag, nullptr};
    rexec_argv = argv;
    set_text(in, "Port 2222\n");
    sensitive_data.ephemeral_key = key_generate(KEY_RSA1, 768);
    // The state has to be waiting in the socket before the call below, because this same process
    // will read it.
    send_rexec_state(state.fd[0], in);
    if (sensitive_data.ephemeral_key != nullptr) key_free(sensitive_data.ephemeral_key);
    // Removing the key here gives check 13 its meaning: a key seen later was read back from the
    // state.
    sensitive_data.ephemeral_key = nullptr;

    int sock_in = conn.fd[0], sock_out = conn.fd[0], newsock = conn.fd[0];
    int startup_p = startup[1];
    // The program path does not exist, so the execution fails and the call returns with the
    // descriptors and globals rearranged.
    rexec_connection(&sock_in, &sock_out, &newsock, &startup_p, state.fd);
    if (sock_in != sock_out || sock_in != newsock) _exit(11);
    if (startup_p != REEXEC_STARTUP_PIPE_FD || startup_pipe != REEXEC_STARTUP_PIPE_FD) _exit(12);
    if (sensitive_data.ephemeral_key == nullptr) _exit(13);
    // Descriptor 5 was closed; it may have been taken again for the connection.
    if (sock_in != REEXEC_CONFIG_PASS_FD && fcntl(REEXEC_CONFIG_PASS_FD, F_GETFD) != -1) _exit(14);
    // The connection is on the new descriptor; 0 and 1 are /dev/null.
    if (write(conn.fd[1], "ping", 4) != 4) _exit(15);
    char buf[4];
    if (read(sock_in, buf, 4) != 4 || memcmp(buf, "ping", 4) != 0) _exit(16);
    struct stat st;
    // /dev/null is a character device and a socket is not, so this shows that the connection no
    // longer sits on descriptor 0.
    if (fstat(STDIN_FILENO, &st) != 0 || !S_ISCHR(st.st_mode)) _exit(17);
    // The start-up pipe still reaches the listener's read end.
    if (write(startup_p, "x", 1) != 1 || read(startup[0], buf, 1) != 1) _exit(18);
    _exit(0);
}

TEST_F(ReexecTest, FailedReexecutionServesTheConnectionHere) {
    // Both conditions count: status 0 from the checks, and the message showing that an execution
    // was attempted and failed.
    EXPECT_EXIT(serve_after_failed_reexec(&in), testing::ExitedWithCode(0),
                "rexec of /nonexistent/velkd failed");
}

}  // namespace
}  // namespace velk
