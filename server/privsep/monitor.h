// The privileged side of privilege separation: the process pair of one
// connection, the request tables with their run-time permissions, the
// serving loops before and after authentication, the relay of the
// unprivileged child's log lines, and the installation of the key and packet
// state the child hands over.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "support/buffer.h"

namespace velk {

struct AuthContext;
struct KexState;
struct MmArena;

// Request types; the answer to request n has type n + 1.
enum MonitorRequestType : int {
    MONITOR_REQ_MODULI = 0,
    MONITOR_ANS_MODULI = 1,
    MONITOR_REQ_AUTHSERV = 4,
    MONITOR_REQ_SIGN = 6,
    MONITOR_ANS_SIGN = 7,
    MONITOR_REQ_PWNAM = 8,
    MONITOR_ANS_PWNAM = 9,
    MONITOR_REQ_AUTH2_READ_BANNER = 10,
    MONITOR_ANS_AUTH2_READ_BANNER = 11,
    MONITOR_REQ_AUTHPASSWORD = 12,
    MONITOR_ANS_AUTHPASSWORD = 13,
    MONITOR_REQ_KEYALLOWED = 22,
    MONITOR_ANS_KEYALLOWED = 23,
    MONITOR_REQ_KEYVERIFY = 24,
    MONITOR_ANS_KEYVERIFY = 25,
    MONITOR_REQ_KEYSTATE = 26,
    MONITOR_REQ_PTY = 28,
    MONITOR_ANS_PTY = 29,
    MONITOR_REQ_PTY_CLEANUP = 30,
    MONITOR_REQ_SESSKEY = 32,
    MONITOR_ANS_SESSKEY = 33,
    MONITOR_REQ_SESSID = 34,
    MONITOR_REQ_RSA_KEYALLOWED = 36,
    MONITOR_ANS_RSA_KEYALLOWED = 37,
    MONITOR_REQ_RSA_CHALLENGE = 38,
    MONITOR_ANS_RSA_CHALLENGE = 39,
    MONITOR_REQ_RSA_RESPONSE = 40,
    MONITOR_ANS_RSA_RESPONSE = 41,
    MONITOR_REQ_GSS_SETUP_CTX = 42,
    MONITOR_ANS_GSS_SETUP_CTX = 43,
    MONITOR_REQ_GSS_ACCEPT_CTX = 44,
    MONITOR_ANS_GSS_ACCEPT_CTX = 45,
    MONITOR_REQ_GSS_USEROK = 46,
    MONITOR_ANS_GSS_USEROK = 47,
    MONITOR_REQ_GSS_CHECKMIC = 48,
    MONITOR_ANS_GSS_CHECKMIC = 49,
    MONITOR_REQ_TERM = 50,
    MONITOR_REQ_PAM_START = 100,
    MONITOR_REQ_PAM_ACCOUNT = 102,
    MONITOR_ANS_PAM_ACCOUNT = 103,
    MONITOR_REQ_PAM_INIT_CTX = 104,
    MONITOR_ANS_PAM_INIT_CTX = 105,
    MONITOR_REQ_PAM_QUERY = 106,
    MONITOR_ANS_PAM_QUERY = 107,
    MONITOR_REQ_PAM_RESPOND = 108,
    MONITOR_ANS_PAM_RESPOND = 109,
    MONITOR_REQ_PAM_FREE_CTX = 110,
    MONITOR_ANS_PAM_FREE_CTX = 111,
};

// Key kinds of KEYALLOWED.
constexpr int MON_KEY_HOSTBASED = 1;
constexpr int MON_KEY_USER = 2;
constexpr int MON_KEY_RHOSTS_RSA = 3;
constexpr int MON_KEY_RSA_USER = 4;

// Row flags.
constexpr int MON_FLAG_AUTH_STEP = 0x4;     // switched on with every other authentication row
constexpr int MON_FLAG_AUTH_DECIDES = 0x8;  // the result decides authentication
constexpr int MON_FLAG_ONCE = 0x10;         // permission withdrawn after one use
constexpr int MON_FLAG_LOG_ATTEMPT = 0x20;  // logged though it does not decide
constexpr int MON_FLAG_CHAINED = 0x40;      // permitted only by the step before it, never with the others
constexpr int MON_FLAG_PERMITTED = 0x1000;  // allowed now (run-time state)

// Largest monitor message (type byte and payload).
constexpr unsigned int MONITOR_MSG_MAX = 256 * 1024;
// Length limits of one record on the log pipe (after its length field).
constexpr unsigned int MONITOR_LOG_MIN = 5;
constexpr unsigned int MONITOR_LOG_MAX = 8192;

// Size of the compression arena.
constexpr size_t MONITOR_ZLIB_ARENA_SIZE = 20 * 65536;

// One connection's pair of processes.
struct MonitorPair {
    int child_fd;         // the child's end of the request socket pair
    int monitor_fd;       // the monitor's end
    int log_read_fd;      // -1 when there is no log pipe
    int log_write_fd;     // -1 when there is no log pipe
    MmArena* back_arena;  // bookkeeping of the compression arena; null without compression
    MmArena* zlib_arena;  // zlib state; null without compression
    KexState** kex_slot;  // the daemon's key-exchange state pointer
    pid_t child_pid;      // in the monitor the child served; 0 in a child; -1 once reaped
    // The compression mapping as created, to check the record in shared memory against.
    void* zlib_base;
    size_t zlib_size;
};

extern MonitorPair* pmonitor;

// Handlers take the payload after the type byte and answer in the same buffer.
using MonitorHandler = int (*)(int sock, ByteBuffer* m);

struct MonitorRequestEntry {
    int type;
    int flags;
    MonitorHandler handler;  // null in the end row
};

// The four tables (each process has its own permission bits) and the one in force.
extern MonitorRequestEntry mon_dispatch_proto20[];
extern MonitorRequestEntry mon_dispatch_proto15[];
extern MonitorRequestEntry mon_dispatch_postauth20[];
extern MonitorRequestEntry mon_dispatch_postauth15[];
extern MonitorRequestEntry* mon_dispatch;

MonitorPair* monitor_init();
// A fresh request socket pair, without a log pipe, for the post-authentication child.
void monitor_reinit(MonitorPair* mon);
// Serves the pre-authentication child until it has authenticated the user,
// takes its key state and relays its log lines until it closes the pipe.
void monitor_child_preauth(AuthContext* authctxt, MonitorPair* mon);
// After the pre-authentication child has ended: rebuilds the compression
// arena's bookkeeping in private memory.
void monitor_sync(MonitorPair* mon);
// Serves the post-authentication child; ends the process.
[[noreturn]] void monitor_child_postauth(MonitorPair* mon);
// Installs the key and packet state the pre-authentication child sent.
void monitor_apply_keystate(MonitorPair* mon);

// Waits for one request (relaying log lines first) and runs its handler;
// the serving row goes to *ent when ent is given.
int monitor_read(MonitorPair* mon, MonitorRequestEntry* table, MonitorRequestEntry** ent);
// Relays one log record: 0, or -1 when the child closed the pipe.
int monitor_read_log(MonitorPair* mon);
void monitor_allow(MonitorRequestEntry* table, int type, int on);
void monitor_allow_auth_requests(int on);

}  // namespace velk
