// Small parsing and formatting helpers shared by configuration readers, command
// lines and file readers; descriptor, socket and millisecond-timeout helpers;
// the bandwidth limiter of the file-transfer programs.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct passwd;

namespace velk {

// ---- Text and argument utilities ----

// Configuration tokeniser: the next token of the writable line at *s, or null.
// Tokens end at whitespace or one "="; a double-quoted part is taken whole.
char* strdelim(char** s);

// Cuts the text at its first CR or LF; returns it.
char* chop(char* s);

// Seconds of an interval such as "1h30m" (units s m h d w, either case); -1 when malformed.
long convtime(const char* s);

// Port 0..65535 of a decimal text, else -1.
int a2port(const char* s);

constexpr int VELK_TUNID_ANY = 0x7fffffff;
constexpr int VELK_TUNID_ERR = 0x7ffffffe;
constexpr int VELK_TUNID_MAX = 0x7ffffffd;

// Tunnel unit ("any" or 0..VELK_TUNID_MAX), VELK_TUNID_ERR when invalid. With
// remote, "local:remote" sets *remote too (VELK_TUNID_ANY when absent).
int a2tun(const char* s, int* remote);

// New text: the host alone for port 0 or 22, else "[host]:port".
char* put_host_port(const char* host, uint16_t port);

// Cuts the next host field from host:port, host/port or [address]:port; the
// cursor moves past the delimiter or becomes null. Null on a malformed field.
char* hpdelim(char** cp);

// The text without enclosing square brackets (cut in place).
char* cleanhostname(char* host);

// The colon separating a host part from a path, or null for a local path.
char* colon(char* cp);

// Growable argument vector for starting another program; start it all zero.
struct ArgList {
    char** list;         // null-terminated once an argument was added
    uint32_t count;      // number of arguments
    uint32_t allocated;  // slots of list
};

void addargs(ArgList* args, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void replacearg(ArgList* args, unsigned int which, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void freeargs(ArgList* args);

// New text with a leading "~" (uid's home) or "~user/" expanded.
char* tilde_expand_filename(const char* filename, uid_t uid);

// New text with "%x" escapes replaced: (keys, replacement) text pairs follow,
// ended by a null key; each character of a key selects its replacement.
char* percent_expand(const char* string, ...) __attribute__((sentinel));

// Next line that fits buf (with its LF) into buf, counting lines in *lineno;
// longer lines are skipped. 0, or -1 at end of file.
int read_keyfile_line(FILE* f, const char* filename, char* buf, size_t bufsz, unsigned long* lineno);

// New lower-case hex text of the bytes.
char* tohex(const void* vp, size_t l);

// Deep copy of a password-database entry (name, password, gecos, home, shell, ids).
struct passwd* pwcopy(const struct passwd* pw);

// Template for a temporary directory below TMPDIR or /tmp, ending in twelve X.
void mktemp_proto(char* s, size_t len);

// mkdtemp and mkstemp with every trailing X of the template replaced, not
// only the last six the C library fills; the same results and errno.
char* velk_mkdtemp(char* tmpl);
int velk_mkstemp(char* tmpl);

// IP TOS value of a quality-of-service name or a number 0..255; -1 otherwise.
int parse_ipqos(const char* cp);

// Name of a TOS value, or "0x%02x" in a static area overwritten by the next call.
const char* iptos2str(int iptos);

// ---- Descriptor, socket and timing utilities ----

int set_nonblock(int fd);
int unset_nonblock(int fd);
void set_nodelay(int fd);
void sock_set_v6only(int s);

// Text of a getaddrinfo/getnameinfo error code (errno's text for EAI_SYSTEM).
const char* velk_gai_strerror(int gaierr);

// Opens /dev/null on each of descriptors 0..2 that is closed; exits 1 on failure.
void sanitise_stdfd();

// Tunnel devices cannot be opened on this platform: logs why and returns -1.
int tun_open(int tun, int mode);

// *ms -= whole milliseconds elapsed since *start (may go negative).
void ms_subtract_diff(struct timeval* start, int* ms);
// A negative count becomes zero.
void ms_to_timeval(struct timeval* tv, int ms);

// Bandwidth limiter state for one transfer.
struct RateLimiter {
    size_t buflen;         // caller's transfer buffer size
    uint64_t rate;         // bits per second
    uint64_t threshold;    // bytes between two checks
    uint64_t amount;       // bytes since the last check
    struct timeval start;  // start of the measuring period; zero before the first transfer
    struct timeval end;    // scratch
};

void bandwidth_limit_init(RateLimiter* bw, uint64_t rate, size_t buflen);
// Call after each transfer of read_len bytes; sleeps when ahead of the rate.
void bandwidth_limit(RateLimiter* bw, size_t read_len);

}  // namespace velk
