/*
 * Turns configuration text, host and path arguments and option names into values, builds expanded
 * strings and argument vectors, and adjusts descriptors, timeouts and transfer speed. Parsers
 * report bad input through their return value; the expanders and vector builders end the process
 * through fatal. Tokenisers cut the caller's buffer in place and return pointers into it, while
 * new strings belong to the caller. A RateLimiter carries the limiter's state between calls and
 * has to pass through bandwidth_limit_init first.
 */
#include "support/misc.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/bsd_string.h"
#include "support/log.h"
#include "support/random.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr const char* kWhitespace = " \t\r\n";
constexpr const char* kQuote = "\"";

constexpr uint32_t kArgListInitial = 32;
constexpr size_t kMaxUserName = 128;  // "~user" names up to 127 characters
constexpr size_t kMaxPath = 1024;
constexpr size_t kExpandMaxKeys = 16;
constexpr size_t kExpandMaxLen = 4096;
constexpr size_t kMaxHexBytes = 65536;

struct IpQos {
    const char* name;
    int value;
};

// The row with a null name ends the table; both lookups stop there, so its -1 is not handed out.
constexpr IpQos ipqos[] = {
    {"af11", 0x28}, {"af12", 0x30},     {"af13", 0x38},       {"af21", 0x48},        {"af22", 0x50},
    {"af23", 0x58}, {"af31", 0x68},     {"af32", 0x70},       {"af33", 0x78},        {"af41", 0x88},
    {"af42", 0x90}, {"af43", 0x98},     {"cs0", 0x00},        {"cs1", 0x20},         {"cs2", 0x40},
    {"cs3", 0x60},  {"cs4", 0x80},      {"cs5", 0xa0},        {"cs6", 0xc0},         {"cs7", 0xe0},
    {"ef", 0xb8},   {"lowdelay", 0x10}, {"throughput", 0x08}, {"reliability", 0x04}, {nullptr, -1},
};

// Bounded append into a fixed area; false when the result would not fit with its NUL.
bool append(char* dst, size_t dstsize, size_t* used, const char* src, size_t srclen) {
    // The >= keeps one byte for the terminator: with 4090 of 4096 bytes used, 5 more fit and 6 do
    // not. A refusal changes nothing.
    if (*used + srclen >= dstsize) return false;
    memcpy(dst + *used, src, srclen);
    *used += srclen;
    dst[*used] = '\0';
    return true;
}

}  // namespace

// ---- Text and argument utilities ----

char* strdelim(char** s) {
    // A null cursor means the line is used up: the call that finds no further delimiter returns
    // the rest and leaves the cursor null.
    if (*s == nullptr) return nullptr;
    char* old = *s;
    *s = strpbrk(*s, " \t\r\n\"=");
    if (*s == nullptr) return old;

    // A quote may also start inside a token: ab"c d" yields abc d, because the text closes up over
    // the opening quote and old still points at the start.
    if (**s == '"') {
        memmove(*s, *s + 1, strlen(*s));  // drop the opening quote, terminator included
        *s = strpbrk(*s, kQuote);
        if (*s == nullptr) return nullptr;  // unterminated quote
        **s = '\0';
        *s += 1;
        *s += strspn(*s, kWhitespace);
        return old;
    }

    // Noted before the delimiter is overwritten. In Port = 22 the token ends at the space, so the
    // = ahead is skipped as well; in a==b the first = was the delimiter and the second stays for
    // the next call.
    bool wspace = **s != '=';
    **s = '\0';
    *s += 1;
    *s += strspn(*s, kWhitespace);
    if (wspace && **s == '=') {
        *s += 1;
        *s += strspn(*s, kWhitespace);
    }
    return old;
}

char* chop(char* s) {
    s[strcspn(s, "\r\n")] = '\0';
    return s;
}

long convtime(const char* s) {
    if (s == nullptr || *s == '\0') return -1;
    long total = 0;
    const char* p = s;
    // Each pass adds one number with its unit: 1h30m gives 3600, then 30 * 60 = 1800, in total
    // 5400. Units may repeat. A number without a unit counts as seconds and has to come last.
    while (*p != '\0') {
        if (!isdigit(static_cast<unsigned char>(*p))) return -1;
        long value = 0;
        for (; isdigit(static_cast<unsigned char>(*p)); p++) {
            int d = *p - '0';
            // Tested before multiplying, since signed overflow is undefined; it passes exactly
            // when value * 10 + d stays within LONG_MAX.
            if (value > (LONG_MAX - d) / 10) return -1;
            value = value * 10 + d;
        }
        long multiplier;
        switch (*p) {
            case '\0':
                multiplier = 1;
                break;
            case 's':
            case 'S':
                multiplier = 1;
                break;
            case 'm':
            case 'M':
                multiplier = 60;
                break;
            case 'h':
            case 'H':
                multiplier = 3600;
                break;
            case 'd':
            case 'D':
                multiplier = 86400;
                break;
            case 'w':
            case 'W':
                multiplier = 604800;
                break;
            default:
                return -1;
        }
        if (*p != '\0') p++;
        if (value > LONG_MAX / multiplier) return -1;
        value *= multiplier;
        if (total > LONG_MAX - value) return -1;
        total += value;
    }
    return total;
}

int a2port(const char* s) {
    if (s == nullptr) return -1;
    const char* errstr;
    long long port = strtonum(s, 0, 65535, &errstr);
    if (errstr != nullptr) return -1;
    return static_cast<int>(port);
}

int a2tun(const char* s, int* remote) {
    // Each half of the text goes through this same function with a null remote, which parses a
    // single unit. 3:any gives 3 and sets *remote to VELK_TUNID_ANY, and so does 3 alone.
    if (remote != nullptr) {
        *remote = VELK_TUNID_ANY;
        const char* sep = strchr(s, ':');
        if (sep == nullptr) return a2tun(s, nullptr);
        char* local = xstrdup(s);
        local[sep - s] = '\0';
        *remote = a2tun(sep + 1, nullptr);
        int tun = a2tun(local, nullptr);
        xfree(local);
        return *remote == VELK_TUNID_ERR ? *remote : tun;
    }
    if (strcasecmp(s, "any") == 0) return VELK_TUNID_ANY;
    const char* errstr;
    long long tun = strtonum(s, 0, VELK_TUNID_MAX, &errstr);
    if (errstr != nullptr) return VELK_TUNID_ERR;
    return static_cast<int>(tun);
}

char* put_host_port(const char* host, uint16_t port) {
    // Ports 0 and 22 leave the host without brackets. Otherwise they keep an IPv6 address apart
    // from the port: ::1 and 2222 give [::1]:2222.
    if (port == 0 || port == 22) return xstrdup(host);
    char* hoststr;
    if (asprintf(&hoststr, "[%s]:%d", host, static_cast<int>(port)) < 0)
        fatal("put_host_port: asprintf: %s", strerror(errno));
    debug3("put_host_port: %s", hoststr);
    // Hand out memory of our own allocator so callers release it with xfree.
    char* ret = xstrdup(hoststr);
    free(hoststr);
    return ret;
}

char* hpdelim(char** cp) {
    if (cp == nullptr || *cp == nullptr) return nullptr;
    char* old = *cp;
    char* s = old;
    // Colons inside brackets belong to the address, so the delimiter is looked for after them. The
    // brackets stay in the field: [::1]:2222 gives [::1], which cleanhostname can strip.
    if (*s == '[') {
        s = strchr(s, ']');
        if (s == nullptr) return nullptr;
        s++;
    } else {
        s = strpbrk(s, ":/");
        if (s == nullptr) s = old + strlen(old);
    }
    switch (*s) {
        case '\0':
            *cp = nullptr;
            break;
        case ':':
        case '/':
            *s = '\0';
            *cp = s + 1;
            break;
        default:
            return nullptr;
    }
    return old;
}

char* cleanhostname(char* host) {
    size_t len = strlen(host);
    // The result may point one past host, so an owner has to release host itself and not the
    // returned pointer.
    if (len > 0 && host[0] == '[' && host[len - 1] == ']') {
        host[len - 1] = '\0';
        return host + 1;
    }
    return host;
}

char* colon(char* cp) {
    if (*cp == ':') return nullptr;  // a leading colon names a local file
    // While bracket is set, a colon counts only right after ], so user@[::1]:file splits before
    // file. A slash met earlier makes the text a path: ./a:b is local.
    bool bracket = *cp == '[';
    for (; *cp != '\0'; cp++) {
        if (*cp == '@' && cp[1] == '[') bracket = true;
        if (bracket && *cp == ']' && cp[1] == ':') return cp + 1;
        if (!bracket && *cp == ':') return cp;
        if (*cp == '/') return nullptr;
    }
    return nullptr;
}

void addargs(ArgList* args, const char* fmt, ...) {
    va_list ap;
    char* cp;
    va_start(ap, fmt);
    int r = vasprintf(&cp, fmt, ap);
    va_end(ap);
    if (r == -1) fatal("addargs: argument too long");

    // The list grows before it is full: 32 slots double once count is 30, so the new argument and
    // the null that ends the vector both have room.
    uint32_t nalloc = args->allocated;
    if (args->list == nullptr) {
        nalloc = kArgListInitial;
        args->count = 0;
    } else if (args->count + 2 >= nalloc) {
        nalloc *= 2;
    }
    args->list = static_cast<char**>(xrealloc(args->list, nalloc, sizeof(char*)));
    args->allocated = nalloc;
    args->list[args->count++] = xstrdup(cp);
    args->list[args->count] = nullptr;
    // vasprintf's memory goes back through free; the list keeps an xstrdup copy, which replacearg
    // and freeargs release with xfree.
    free(cp);
}

void replacearg(ArgList* args, unsigned int which, const char* fmt, ...) {
    va_list ap;
    char* cp;
    va_start(ap, fmt);
    int r = vasprintf(&cp, fmt, ap);
    va_end(ap);
    if (r == -1) fatal("replacearg: argument too long");
    if (which >= args->count)
        fatal("replacearg: tried to replace invalid arg %d >= %d", static_cast<int>(which),
              static_cast<int>(args->count));
    xfree(args->list[which]);
    args->list[which] = xstrdup(cp);
    free(cp);
}

void freeargs(ArgList* args) {
    if (args == nullptr || args->list == nullptr) return;
    for (uint32_t i = 0; i < args->count; i++) xfree(args->list[i]);
    xfree(args->list);
    args->list = nullptr;
    args->count = 0;
    args->allocated = 0;
}

char* tilde_expand_filename(const char* filename, uid_t uid) {
    if (*filename != '~') return xstrdup(filename);
    filename++;

    const char* path = strchr(filename, '/');
    struct passwd* pw;
    // A user name is looked up only when a slash follows it. For ~/x path equals filename and for
    // ~ it is null, so both use the home of uid.
    if (path != nullptr && path > filename) {  // ~user/path
        size_t len = static_cast<size_t>(path - filename);
        if (len > kMaxUserName - 1) fatal("tilde_expand_filename: ~username too long");
        char user[kMaxUserName];
        memcpy(user, filename, len);
        user[len] = '\0';
        pw = getpwnam(user);
        if (pw == nullptr) fatal("tilde_expand_filename: No such user %s", user);
    } else {
        pw = getpwuid(uid);
        if (pw == nullptr) fatal("tilde_expand_filename: No such uid %ld", static_cast<long>(uid));
    }

    char ret[kMaxPath];
    size_t used = 0;
    ret[0] = '\0';
    size_t homelen = strlen(pw->pw_dir);
    if (!append(ret, sizeof(ret), &used, pw->pw_dir, homelen)) fatal("tilde_expand_filename: Path too long");
    // A home that already ends in a slash, such as /, gets no second one.
    if ((homelen == 0 || pw->pw_dir[homelen - 1] != '/') && !append(ret, sizeof(ret), &used, "/", 1))
        fatal("tilde_expand_filename: Path too long");
    if (path != nullptr) filename = path + 1;
    if (!append(ret, sizeof(ret), &used, filename, strlen(filename)))
        fatal("tilde_expand_filename: Path too long");
    return xstrdup(ret);
}

char* percent_expand(const char* string, ...) {
    struct {
        const char* key;
        const char* repl;
    } keys[kExpandMaxKeys];
    size_t num_keys;
    va_list ap;

    va_start(ap, string);
    // The argument list carries no count, so a null key has to end it. The key is tested first
    // because no replacement need follow the null.
    for (num_keys = 0; num_keys < kExpandMaxKeys; num_keys++) {
        keys[num_keys].key = va_arg(ap, const char*);
        if (keys[num_keys].key == nullptr) break;
        keys[num_keys].repl = va_arg(ap, const char*);
        if (keys[num_keys].repl == nullptr) fatal("%s: NULL replacement", __func__);
    }
    // With all 16 slots filled the loop ends before reading the terminator, so one more argument
    // is read: null means exactly 16 pairs, anything else is a 17th.
    if (num_keys == kExpandMaxKeys && va_arg(ap, const char*) != nullptr)
        fatal("%s: too many keys", __func__);
    va_end(ap);

    char buf[kExpandMaxLen];
    size_t used = 0;
    buf[0] = '\0';
    for (; *string != '\0'; string++) {
        if (*string != '%') {
            if (!append(buf, sizeof(buf), &used, string, 1)) fatal("%s: string too long", __func__);
            continue;
        }
        string++;
        if (*string == '%') {
            if (!append(buf, sizeof(buf), &used, "%", 1)) fatal("%s: string too long", __func__);
            continue;
        }
        // A trailing "%" is unknown too (strchr would find every key's terminator).
        size_t i = 0;
        if (*string != '\0')
            for (; i < num_keys; i++)
                if (strchr(keys[i].key, *string) != nullptr) break;
        if (*string == '\0' || i == num_keys) fatal("%s: unknown key %%%c", __func__, *string);
        // A percent sign inside a replacement is copied as it stands, because only string is
        // scanned.
        if (!append(buf, sizeof(buf), &used, keys[i].repl, strlen(keys[i].repl)))
            fatal("%s: string too long", __func__);
    }
    return xstrdup(buf);
}

int read_keyfile_line(FILE* f, const char* filename, char* buf, size_t bufsz, unsigned long* lineno) {
    for (;;) {
        size_t n = 0;
        // An overlong line is still read up to its LF, so that the next pass starts at the
        // following line. With bufsz 8, six characters and the LF fit beside the terminator; seven
        // do not.
        bool too_long = false;
        int c = EOF;
        // The line must fit with its LF and the terminator.
        while ((c = getc(f)) != EOF) {
            if (n + 1 < bufsz)
                buf[n++] = static_cast<char>(c);
            else
                too_long = true;
            if (c == '\n') break;
        }
        if (n == 0 && !too_long) return -1;  // end of file
        if (bufsz > 0) buf[n] = '\0';
        if (n > 0 && buf[0] == '\0') continue;  // an empty read is not a line
        (*lineno)++;
        if (!too_long) return 0;
        debug("%s: %s line %lu exceeds size limit", __func__, filename, *lineno);
        if (c == EOF) return -1;
    }
}

char* tohex(const void* vp, size_t l) {
    // Too much input yields this message as the text, not null, and the caller releases it like
    // any other result.
    if (l > kMaxHexBytes) return xstrdup("tohex: length > 65536");
    const unsigned char* p = static_cast<const unsigned char*>(vp);
    size_t hl = l * 2 + 1;
    char* r = static_cast<char*>(xcalloc(1, hl));
    for (size_t i = 0; i < l; i++) snprintf(r + i * 2, hl - i * 2, "%02x", p[i]);
    return r;
}

struct passwd* pwcopy(const struct passwd* pw) {
    // Each string gets its own allocation, so the copy outlasts the static entry that getpwnam and
    // getpwuid reuse.
    auto* copy = static_cast<struct passwd*>(xcalloc(1, sizeof(struct passwd)));
    copy->pw_name = xstrdup(pw->pw_name);
    copy->pw_passwd = xstrdup(pw->pw_passwd);
    copy->pw_gecos = xstrdup(pw->pw_gecos);
    copy->pw_uid = pw->pw_uid;
    copy->pw_gid = pw->pw_gid;
    copy->pw_dir = xstrdup(pw->pw_dir);
    copy->pw_shell = xstrdup(pw->pw_shell);
    return copy;
}

void mktemp_proto(char* s, size_t len) {
    const char* tmpdir = getenv("TMPDIR");
    int r;
    // A TMPDIR too long for s gives way to /tmp. That template takes 22 characters and a
    // terminator, so a len of 23 is enough in either case.
    if (tmpdir != nullptr) {
        r = snprintf(s, len, "%s/velk-XXXXXXXXXXXX", tmpdir);
        if (r > 0 && static_cast<size_t>(r) < len) return;
    }
    r = snprintf(s, len, "/tmp/velk-XXXXXXXXXXXX");
    if (r < 0 || static_cast<size_t>(r) >= len) fatal("%s: template string too short", __func__);
}

namespace {

// The C library replaces the last six X's of a template: the others are
// filled here from our generator, without 'X', so none of ours can be taken
// for a placeholder left unfilled.
void fill_template(char* tmpl) {
    static constexpr char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr size_t LIBC_FILLS = 6;
    char* end = tmpl + strlen(tmpl);
    // start walks back over the trailing X's. Of twelve, the loop below fills the first six and
    // leaves six to the C library; with six or fewer it fills nothing.
    char* start = end;
    while (start > tmpl && start[-1] == 'X') start--;
    for (char* p = start; p + LIBC_FILLS < end; p++) *p = chars[arc4random_uniform(sizeof(chars) - 1)];
}

}  // namespace

char* velk_mkdtemp(char* tmpl) {
    // Filling has to come first, since mkdtemp creates the directory under the name it finds. tmpl
    // is rewritten in place and must be writable.
    fill_template(tmpl);
    return mkdtemp(tmpl);
}

int velk_mkstemp(char* tmpl) {
    fill_template(tmpl);
    return mkstemp(tmpl);
}

int parse_ipqos(const char* cp) {
    if (cp == nullptr) return -1;
    for (const IpQos* row = ipqos; row->name != nullptr; row++)
        if (strcasecmp(cp, row->name) == 0) return row->value;
    char* ep;
    errno = 0;
    long val = strtol(cp, &ep, 0);
    // strtol turns empty text into 0 with *ep at the terminator, so *cp is tested separately.
    // errno, cleared above, reveals a number beyond the range of long.
    if (*cp == '\0' || *ep != '\0' || errno != 0 || val < 0 || val > 255) return -1;
    return static_cast<int>(val);
}

const char* iptos2str(int iptos) {
    static char iptos_str[sizeof "0xff"];
    for (const IpQos* row = ipqos; row->name != nullptr; row++)
        if (row->value == iptos) return row->name;
    snprintf(iptos_str, sizeof(iptos_str), "0x%02x", static_cast<unsigned int>(iptos) & 0xff);
    return iptos_str;
}

// ---- Descriptor, socket and timing utilities ----

int set_nonblock(int fd) {
    // F_SETFL replaces the status flags as a whole, so the current ones are read and written back
    // with the new bit. They belong to the open file description, so duplicates of fd change too.
    int val = fcntl(fd, F_GETFL, 0);
    if (val < 0) {
        error("fcntl(%d, F_GETFL, 0): %s", fd, strerror(errno));
        return -1;
    }
    if (val & O_NONBLOCK) {
        debug3("fd %d is O_NONBLOCK", fd);
        return 0;
    }
    debug2("fd %d setting O_NONBLOCK", fd);
    if (fcntl(fd, F_SETFL, val | O_NONBLOCK) == -1) {
        debug("fcntl(%d, F_SETFL, O_NONBLOCK): %s", fd, strerror(errno));
        return -1;
    }
    return 0;
}

int unset_nonblock(int fd) {
    int val = fcntl(fd, F_GETFL, 0);
    if (val < 0) {
        error("fcntl(%d, F_GETFL, 0): %s", fd, strerror(errno));
        return -1;
    }
    if (!(val & O_NONBLOCK)) {
        debug3("fd %d is not O_NONBLOCK", fd);
        return 0;
    }
    debug("fd %d clearing O_NONBLOCK", fd);
    if (fcntl(fd, F_SETFL, val & ~O_NONBLOCK) == -1) {
        debug("fcntl(%d, F_SETFL, ~O_NONBLOCK): %s", fd, strerror(errno));
        return -1;
    }
    return 0;
}

void set_nodelay(int fd) {
    int opt;
    socklen_t optlen = sizeof(opt);
    // A descriptor that is not a TCP socket fails here and is left as it was, with just a debug
    // message.
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &opt, &optlen) == -1) {
        debug("getsockopt TCP_NODELAY: %.100s", strerror(errno));
        return;
    }
    if (opt != 0) {
        debug2("fd %d is TCP_NODELAY", fd);
        return;
    }
    opt = 1;
    debug2("fd %d setting TCP_NODELAY", fd);
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &opt, sizeof(opt)) == -1)
        error("setsockopt TCP_NODELAY: %.100s", strerror(errno));
}

// With this option on, a separate IPv4 socket can be bound to the same port.
void sock_set_v6only(int s) {
    int on = 1;
    debug3("%s: set socket %d IPV6_V6ONLY", __func__, s);
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == -1)
        error("setsockopt IPV6_V6ONLY: %s", strerror(errno));
}

const char* velk_gai_strerror(int gaierr) {
    // errno must be unchanged since the failed lookup, so call this before anything that may set
    // it.
    if (gaierr == EAI_SYSTEM && errno != 0) return strerror(errno);
    return gai_strerror(gaierr);
}

void sanitise_stdfd() {
    // open returns the lowest free descriptor, so those below nullfd are already open and the loop
    // starts after it. With 1 and 2 closed, nullfd is 1 and 2 becomes its duplicate.
    int nullfd = open("/dev/null", O_RDWR);
    if (nullfd == -1) {
        fprintf(stderr, "Couldn't open /dev/null: %s\n", strerror(errno));
        exit(1);
    }
    for (int fd = nullfd + 1; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFL) != -1) continue;
        if (dup2(nullfd, fd) == -1) {
            fprintf(stderr, "dup2: %s\n", strerror(errno));
            exit(1);
        }
    }
    // A nullfd of 0..2 now serves as a standard descriptor and has to stay open.
    if (nullfd > 2) close(nullfd);
}

int tun_open(int /*tun*/, int /*mode*/) {
    error("Tunnel interfaces are not supported on this platform");
    return -1;
}

void ms_subtract_diff(struct timeval* start, int* ms) {
    struct timeval finish, diff;
    gettimeofday(&finish, nullptr);
    // timersub keeps tv_usec within 0..999999: from 10.9 s to 12.15 s is 1 s and 250000 us, so
    // 1250 comes off.
    timersub(&finish, start, &diff);
    *ms -= static_cast<int>(diff.tv_sec * 1000 + diff.tv_usec / 1000);
}

void ms_to_timeval(struct timeval* tv, int ms) {
    if (ms < 0) ms = 0;
    tv->tv_sec = ms / 1000;
    tv->tv_usec = (ms % 1000) * 1000;
}

// rate has to be nonzero, because bandwidth_limit divides by it. The cleared start tells that
// function that no period is running yet.
void bandwidth_limit_init(RateLimiter* bw, uint64_t rate, size_t buflen) {
    bw->buflen = buflen;
    bw->rate = rate;
    bw->threshold = rate;
    bw->amount = 0;
    timerclear(&bw->start);
    timerclear(&bw->end);
}

void bandwidth_limit(RateLimiter* bw, size_t read_len) {
    struct timeval now;
    if (!timerisset(&bw->start)) {  // the first transfer only starts the clock
        gettimeofday(&bw->start, nullptr);
        return;
    }
    bw->amount += read_len;
    if (bw->amount < bw->threshold) return;

    gettimeofday(&now, nullptr);
    timersub(&now, &bw->start, &bw->end);
    // No measurable time has passed; amount is kept, so the next call counts these bytes too.
    if (!timerisset(&bw->end)) return;

    bw->amount *= 8;  // bits
    auto waitlen =
        static_cast<uint64_t>(1000000.0 * static_cast<double>(bw->amount) / static_cast<double>(bw->rate));
    // From here start holds the time the data should take, and end the time it took. At 8000000
    // bits per second, 1000000 bytes should take 1 s; if they took 0.4 s, the sleep is 0.6 s.
    bw->start.tv_sec = static_cast<time_t>(waitlen / 1000000);
    bw->start.tv_usec = static_cast<suseconds_t>(waitlen % 1000000);

    if (timercmp(&bw->start, &bw->end, >)) {
        timersub(&bw->start, &bw->end, &bw->end);
        // Long sleeps mean the checks come too rarely, very short ones too often.
        if (bw->end.tv_sec >= 1) {
            // Halving stops at a quarter of the buffer and doubling at eight buffers: 8192 and
            // 262144 bytes for a buffer of 32768.
            bw->threshold /= 2;
            if (bw->threshold < bw->buflen / 4) bw->threshold = bw->buflen / 4;
        } else if (bw->end.tv_usec < 10000) {
            bw->threshold *= 2;
            if (bw->threshold > bw->buflen * 8) bw->threshold = bw->buflen * 8;
        }
        struct timespec ts, rm;
        TIMEVAL_TO_TIMESPEC(&bw->end, &ts);
        // A signal ends the sleep early with the rest in rm; sleeping on keeps the full delay.
        while (nanosleep(&ts, &rm) == -1) {
            if (errno != EINTR) break;
            ts = rm;
        }
    }
    // Each period starts from zero, so a slow one earns no credit. start has to be set again
    // because it held the expected time.
    bw->amount = 0;
    gettimeofday(&bw->start, nullptr);
}

}  // namespace velk
