// velk-keygen certificates: the -O and -V settings, signing public keys with
// a CA key (-s) and printing a certificate (-L).
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tools/pkcs11.h"
#include "crypto/authfile.h"
#include "crypto/fingerprint.h"
#include "crypto/key.h"
#include "support/addrmatch.h"
#include "support/bufaux.h"
#include "support/misc.h"
#include "support/xmalloc.h"
#include "tools/keygen.h"

namespace velk {

namespace {

// The permission bits of certflags_flags and the extensions they produce.
struct CertFlagRow {
    // One bit of certflags_flags per row. The closing row needs both a zero here and a null
    // extension, because parse_cert_option stops on the bit while the other loops stop on the
    // extension.
    uint32_t bit;
    // The names taken by -O, compared without regard to case; the first clears the bit and the
    // second sets it.
    const char* no_name;
    const char* permit_name;
    // The name stored in the certificate. is_permission_extension compares it exactly, so the
    // capital X11 of the first row matters here although -O ignores case.
    const char* extension;
};

// Row order is the order in which extensions are written. Certificate options are kept sorted by
// name in byte order, and "permit-X11-forwarding" goes first because 'X' sorts before 'a'. Put a
// new row in its sorted place.
constexpr CertFlagRow cert_flags[] = {
    {1, "no-x11-forwarding", "permit-x11-forwarding", "permit-X11-forwarding"},
    {2, "no-agent-forwarding", "permit-agent-forwarding", "permit-agent-forwarding"},
    {4, "no-port-forwarding", "permit-port-forwarding", "permit-port-forwarding"},
    {8, "no-pty", "permit-pty", "permit-pty"},
    {16, "no-user-rc", "permit-user-rc", "permit-user-rc"},
    {0, nullptr, nullptr, nullptr},
};

// Masks for build_certificate_options. Version 01 builds each kind into its own buffer; version 00
// passes both masks for a single buffer.
constexpr int OPTIONS_CRITICAL = 1;
constexpr int OPTIONS_EXTENSIONS = 2;
// The largest 64-bit value stands for no end date: fmt_validity tests for it, and it is the upper
// bound in parse_relative_cert_time.
constexpr uint64_t VALID_FOREVER = ~static_cast<uint64_t>(0);

bool is_permission_extension(const char* name) {
    for (const CertFlagRow* row = cert_flags; row->extension != nullptr; row++)
        if (strcmp(name, row->extension) == 0) return true;
    return false;
}

// Sets the option's value once; a second one or an empty one is fatal.
void set_once(char** slot, const char* value, const char* empty_msg, const char* again_msg) {
    // Both checks come before the copy, so a refused value never replaces one already stored. A
    // null slot is what marks an option as not yet given.
    if (*value == '\0') fatal("%s", empty_msg);
    if (*slot != nullptr) fatal("%s", again_msg);
    *slot = xstrdup(value);
}

// ---- -V ----

uint64_t parse_relative_cert_time(const char* s, uint64_t base) {
    // The first character is the sign, which the callers have already checked to be '+' or '-';
    // only the rest is a duration.
    long secs = convtime(s + 1);
    if (secs == -1) fatal("Invalid relative certificate time %s", s);
    auto interval = static_cast<uint64_t>(secs);
    if (*s == '-') {
        // Unsigned subtraction would wrap to a time far in the future: with base 100, an interval
        // of 200 is refused here.
        if (interval > base) fatal("Certificate time %s cannot be represented", s);
        return base - interval;
    }
    // The room left above base is compared instead of the sum, because the sum itself could wrap
    // and look small.
    if (VALID_FOREVER - base < interval) fatal("Certificate time %s cannot be represented", s);
    return base + interval;
}

// Takes YYYYMMDD or YYYYMMDDHHMMSS, told apart by length alone. Separators are put in before
// parsing so that each field has a fixed width: "20300102" becomes "2030-01-02".
uint64_t parse_absolute_cert_time(const char* s) {
    char buf[32];
    const char* fmt = nullptr;
    switch (strlen(s)) {
        case 8:
            fmt = "%Y-%m-%d";
            snprintf(buf, sizeof(buf), "%.4s-%.2s-%.2s", s, s + 4, s + 6);
            break;
        case 14:
            fmt = "%Y-%m-%dT%H:%M:%S";
            snprintf(buf, sizeof(buf), "%.4s-%.2s-%.2sT%.2s:%.2s:%.2s", s, s + 4, s + 6, s + 8, s + 10,
                     s + 12);
            break;
        default:
            fatal("Invalid certificate time format %s", s);
    }
    struct tm tm;
    // strptime sets just the fields its format names, so the zeros make the date-only form mean
    // midnight at the start of that day.
    memset(&tm, 0, sizeof(tm));
    const char* end = strptime(buf, fmt, &tm);
    // Text left after the match is refused too, not only a failed match.
    if (end == nullptr || *end != '\0') fatal("Invalid certificate time %s", s);
    // Local time, with whatever daylight saving applies on that date.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // Catches mktime's -1 as well as dates before 1970, which would turn into huge values when
    // cast to unsigned.
    if (t < 0) fatal("Certificate time %s cannot be represented", s);
    return static_cast<uint64_t>(t);
}

// ---- printing ----

// Local time of t, when the library shows it right: far enough out, the
// year wraps around instead of failing, and strftime's year (tm_year + 1900
// in an int) overflows before localtime's does.
bool sane_local_time(time_t t, struct tm* tm) {
    if (localtime_r(&t, tm) == nullptr || tm->tm_year > INT_MAX - 1900) return false;
    constexpr long long mean_year = 31556952;  // seconds in a mean Gregorian year
    // A rough year from the seconds alone, against which the library's answer is checked. The two
    // years of slack absorb leap-year rounding and the time zone: time 0 expects 1970, while local
    // time west of Greenwich shows 1969.
    long long expected = 1970 + t / mean_year;
    long long year = tm->tm_year + 1900LL;
    return year >= expected - 2 && year <= expected + 2;
}

// The latest time at or before value that local time can show.
bool local_time_at_most(uint64_t value, struct tm* tm) {
    // Values above INT64_MAX would turn negative in a signed 64-bit time_t, so they are capped
    // first; this covers certificates with very large times.
    time_t t = value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<time_t>(value);
    if (sane_local_time(t, tm)) return true;
    time_t lo = 0, hi = t;  // shown right at lo, not at hi
    if (!sane_local_time(lo, tm)) return false;
    // Halves the gap until lo and hi are neighbours, which leaves lo as the last time shown right.
    // This relies on every time before a good one being good as well.
    while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        if (sane_local_time(mid, tm))
            lo = mid;
        else
            hi = mid;
    }
    // Run again for its effect on tm, which still holds the last midpoint tried, possibly one that
    // failed.
    return sane_local_time(lo, tm);
}

// Falls back to the plain number of seconds when local time is unusable or the text does not fit;
// at most 20 digits, which fits the callers' 27 bytes.
void format_cert_time(uint64_t value, char* buf, size_t len) {
    struct tm tm;
    if (!local_time_at_most(value, &tm) || strftime(buf, len, "%Y-%m-%dT%H:%M:%S", &tm) == 0)
        snprintf(buf, len, "%llu", static_cast<unsigned long long>(value));
}

const char* fmt_validity(uint64_t valid_from, uint64_t valid_to) {
    // Shared by all calls, so a result must be used before the next call. The longest text is 5 +
    // 25 + 4 + 25 = 59 characters plus the null.
    static char ret[64];
    if (valid_from == 0 && valid_to == VALID_FOREVER) return "forever";
    // Room for a ten-digit year, the largest local time can show.
    char from[27], to[27];
    // An open end leaves its buffer unset, and the branches below never read that buffer. With
    // both ends open the function has already returned.
    if (valid_from != 0) format_cert_time(valid_from, from, sizeof(from));
    if (valid_to != VALID_FOREVER) format_cert_time(valid_to, to, sizeof(to));
    if (valid_from == 0)
        snprintf(ret, sizeof(ret), "before %s", to);
    else if (valid_to == VALID_FOREVER)
        snprintf(ret, sizeof(ret), "after %s", from);
    else
        snprintf(ret, sizeof(ret), "from %s to %s", from, to);
    return ret;
}

// Walks a list of name and data pairs. Version 00 keeps both kinds in one list, so v00 accepts
// either; otherwise a known name in the wrong section is printed as unknown.
void print_cert_options(const ByteBuffer* options, int v00, int in_critical) {
    ScopedBuffer copy, option;
    // Reading consumes the buffer, so a copy is walked and the certificate's own options stay
    // whole.
    buffer_append(&copy.b, buffer_ptr(options), buffer_len(options));
    while (buffer_len(&copy.b) > 0) {
        char* name = buffer_get_cstring(&copy.b, nullptr);  // name
        uint32_t dlen = 0;
        const void* data = buffer_get_string_ptr(&copy.b, &dlen);  // data
        buffer_clear(&option.b);
        // The data gets a buffer of its own so that whatever its option does not use can be
        // detected at the end of the round.
        buffer_append(&option.b, data, dlen);
        printf("                %s", name);
        if ((v00 || !in_critical) && is_permission_extension(name)) {
            printf("\n");
        } else if ((v00 || in_critical) &&
                   (strcmp(name, "force-command") == 0 || strcmp(name, "source-address") == 0)) {
            // The value is a string inside the data string, as add_string_option writes it, so it
            // needs a second unpacking.
            char* arg = buffer_get_cstring(&option.b, nullptr);
            printf(" %s\n", arg);
            xfree(arg);
        } else {
            printf(" UNKNOWN OPTION (len %u)\n", buffer_len(&option.b));
            // The content of an unknown option cannot be judged, so it is dropped here; otherwise
            // the check below would be fatal for it.
            buffer_clear(&option.b);
        }
        xfree(name);
        // A permission must have empty data, and a string option nothing after its value.
        if (buffer_len(&option.b) != 0) fatal("Option corrupt: extra data at end");
    }
}

// ---- signing ----

void add_flag_option(ByteBuffer* c, const char* name) {
    debug3("%s: %s", "add_flag_option", name);
    buffer_put_cstring(c, name);
    // The data is empty because the presence of the name is the whole meaning; print_cert_options
    // is fatal on a permission that carries data.
    buffer_put_string(c, nullptr, 0);
}

void add_string_option(ByteBuffer* c, const char* name, const char* value) {
    ScopedBuffer b;
    debug3("%s: %s=%s", "add_string_option", name, value);
    // The value is packed as a string first and that result is then stored as the option's data,
    // giving the two layers print_cert_options unpacks.
    buffer_put_cstring(&b.b, value);
    buffer_put_cstring(c, name);
    buffer_put_string(c, buffer_ptr(&b.b), buffer_len(&b.b));
}

// Replaces the buffer's content with the options chosen by which. The steps run in name order,
// force-command, permit-..., source-address, so the list stays sorted even when version 00 puts
// both kinds in one buffer.
void build_certificate_options(ByteBuffer* c, int which) {
    buffer_clear(c);
    if ((which & OPTIONS_CRITICAL) && keygen.certflags_command != nullptr)
        add_string_option(c, "force-command", keygen.certflags_command);
    if (which & OPTIONS_EXTENSIONS)
        for (const CertFlagRow* row = cert_flags; row->extension != nullptr; row++)
            if (keygen.certflags_flags & row->bit) add_flag_option(c, row->extension);
    if ((which & OPTIONS_CRITICAL) && keygen.certflags_src_addr != nullptr)
        add_string_option(c, "source-address", keygen.certflags_src_addr);
}

// 1 for version-00 certificates, 0 for version 01 (the default); exits 1 on
// a name that is neither.
int certificate_format() {
    // When signing, -t picks the certificate version rather than a key type; the full name of a
    // version-00 RSA or DSA certificate works as well as "v00".
    const char* name = keygen.key_type_name;
    if (name == nullptr) return 0;
    KeyType t = key_type_from_name(name);
    if (t == KEY_RSA_CERT_V00 || t == KEY_DSA_CERT_V00 || strcasecmp(name, "v00") == 0) return 1;
    if (strcasecmp(name, "v01") == 0) return 0;
    fprintf(stderr, "unknown key type %s\n", name);
    exit(1);
}

void fill_principals(KeyCertificate* cert) {
    // Without -n the certificate's principals are left untouched, and -L shows an empty list as
    // "(none)".
    if (keygen.cert_principals == nullptr) return;
    char* copy = xstrdup(keygen.cert_principals);
    // strsep moves rest forward and cuts the text in place, so copy keeps the start for freeing.
    char* rest = copy;
    uint32_t n = 0;
    char** list = nullptr;
    for (char* cp; (cp = strsep(&rest, ",")) != nullptr;) {
        // strsep yields an empty piece for "a,,b", for a trailing comma as in "a,", and for an
        // empty list; all are refused.
        if (*cp == '\0') fatal("Empty principal name");
        list = static_cast<char**>(xrealloc(list, n + 1, sizeof(*list)));
        list[n++] = xstrdup(cp);
    }
    xfree(copy);
    // The array and its strings now belong to the certificate.
    cert->principals = list;
    cert->nprincipals = n;
}

// The certificate's file: the name without a final ".pub", plus "-cert.pub".
char* certificate_file_name(const char* path) {
    char* base = xstrdup(path);
    char* dot = strrchr(base, '.');
    // "id.pub" gives "id-cert.pub", while "host.key" gives "host.key-cert.pub". A dot in a
    // directory name does no harm, since the whole rest of the path must equal ".pub".
    if (dot != nullptr && strcmp(dot, ".pub") == 0) *dot = '\0';
    char* out = nullptr;
    xasprintf(&out, "%s-cert.pub", base);
    xfree(base);
    return out;
}

void write_certificate(const char* out, const KeyRecord* cert, const char* comment) {
    // An earlier certificate of the same name is overwritten. The mode applies only when the file
    // is created, and the umask still reduces it.
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1) fatal("Could not open \"%s\" for writing: %s", out, strerror(errno));
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) fatal("%s: fdopen: %s", "do_ca_sign", strerror(errno));
    if (!key_write(cert, f)) fatal("Could not write certified key to %s", out);
    fprintf(f, " %s\n", comment);
    // A full disk shows only here; a cut certificate must not pass as written.
    if (fclose(f) != 0) fatal("Could not write certified key to %s", out);
}

// Certifies one public key file with the settings of the command line. A failure is fatal for the
// whole run, so certificates written for earlier files stay on disk and later files are not
// reached.
void sign_one(const struct passwd* pw, const KeyRecord* ca, const char* file, int v00) {
    const char* func = "do_ca_sign";
    char* path = tilde_expand_filename(file, pw->pw_uid);
    char* comment = nullptr;
    KeyRecord* key = key_load_public(path, &comment);
    if (key == nullptr) fatal("%s: unable to open \"%s\"", func, path);
    // Only plain keys pass, so an existing certificate cannot be certified again.
    if (key->type != KEY_RSA && key->type != KEY_DSA && key->type != KEY_ECDSA)
        fatal("%s: key \"%s\" type %s cannot be certified", func, path, key_type(key));
    // There is no version-00 ECDSA certificate.
    if (v00 && key->type == KEY_ECDSA) fatal("Could not upgrade key %s to certificate", path);
    // Changes key in place; key->cert is used only after this succeeds.
    if (key_to_certified(key, v00) != 0) fatal("Could not upgrade key %s to certificate", path);

    KeyCertificate* cert = key->cert;
    cert->type = keygen.cert_key_type;
    cert->serial = keygen.cert_serial;
    cert->key_id = xstrdup(keygen.cert_key_id);
    fill_principals(cert);
    cert->valid_after = keygen.cert_valid_from;
    cert->valid_before = keygen.cert_valid_to;
    if (v00) {
        // The builder clears its buffer first, so both kinds must go in with one call; a second
        // call would erase the first kind.
        build_certificate_options(&cert->critical, OPTIONS_CRITICAL | OPTIONS_EXTENSIONS);
    } else {
        build_certificate_options(&cert->critical, OPTIONS_CRITICAL);
        build_certificate_options(&cert->extensions, OPTIONS_EXTENSIONS);
    }
    cert->signature_key = key_from_private(ca);
    // The signature covers the fields above, so they must all be set before this call and left
    // unchanged after it.
    if (key_certify(key, ca) != 0) fatal("Couldn't not certify key %s", path);

    char* out = certificate_file_name(path);
    // The loader leaves the blanks before the comment on it.
    write_certificate(out, key, comment + strspn(comment, " \t"));
    if (!keygen.quiet) {
        logit("Signed %s key %s: id \"%s\" serial %llu%s%s valid %s",
              cert->type == CERT_TYPE_USER ? "user" : "host", out, cert->key_id,
              static_cast<unsigned long long>(cert->serial), keygen.cert_principals != nullptr ? " for " : "",
              keygen.cert_principals != nullptr ? keygen.cert_principals : "",
              fmt_validity(cert->valid_after, cert->valid_before));
    }
    xfree(out);
    key_free(key);
    xfree(comment);
    xfree(path);
}

}  // namespace

// Called for one -O value at a time, so order counts: with all five bits set (31), "no-pty" leaves
// 23, and "clear" followed by "permit-pty" leaves just 8.
void parse_cert_option(const char* opt) {
    if (strcasecmp(opt, "clear") == 0) {
        // Only the permissions are cleared; a force-command or source-address given earlier stays.
        keygen.certflags_flags = 0;
        return;
    }
    for (const CertFlagRow* row = cert_flags; row->bit != 0; row++) {
        if (strcasecmp(opt, row->no_name) == 0) {
            keygen.certflags_flags &= ~row->bit;
            return;
        }
        if (strcasecmp(opt, row->permit_name) == 0) {
            keygen.certflags_flags |= row->bit;
            return;
        }
    }
    static constexpr char force[] = "force-command=";
    static constexpr char source[] = "source-address=";
    // sizeof counts the closing null, hence the - 1: 14 characters are compared for
    // "force-command=". The option name ignores case, but the value is kept as typed.
    if (strncasecmp(opt, force, sizeof(force) - 1) == 0) {
        set_once(&keygen.certflags_command, opt + sizeof(force) - 1, "Empty force-command option",
                 "force-command already specified");
    } else if (strncasecmp(opt, source, sizeof(source) - 1) == 0) {
        const char* val = opt + sizeof(source) - 1;
        set_once(&keygen.certflags_src_addr, val, "Empty source-address option",
                 "source-address already specified");
        // With no address to match, the call serves only to check that the list is well formed.
        if (addr_match_cidr_list(nullptr, val) == -1) fatal("Invalid source-address list");
    } else {
        fatal("Unsupported certificate option \"%s\"", opt);
    }
}

void parse_cert_validity(const char* timespec) {
    // Read once, so that both ends of the interval are counted from the same moment.
    auto now = static_cast<uint64_t>(time(nullptr));
    if (*timespec == '+' && strchr(timespec, ':') == nullptr) {
        long secs = convtime(timespec + 1);
        if (secs == -1) fatal("Invalid relative certificate life %s", timespec);
        // With now at 1000 and a life of 3600 seconds, the end is 4600 and the start (941 / 60) *
        // 60 = 900. The start lies 59 to 118 seconds before now.
        keygen.cert_valid_to = now + static_cast<uint64_t>(secs);
        // Back to the start of the minute, a minute ago, to allow for clock skew.
        keygen.cert_valid_from = ((now - 59) / 60) * 60;
        return;
    }
    // Split in place at the first colon, so a copy is cut and timespec stays whole for the message
    // below.
    char* from = xstrdup(timespec);
    char* to = strchr(from, ':');
    if (to == nullptr || from == to || to[1] == '\0')
        fatal("Invalid certificate life specification %s", timespec);
    *to++ = '\0';
    if (*from == '-' || *from == '+')
        keygen.cert_valid_from = parse_relative_cert_time(from, now);
    else
        keygen.cert_valid_from = parse_absolute_cert_time(from);
    // A relative end counts from the start, not from now: with now at 100000, "-1h:+1h" runs from
    // 96400 to 100000.
    if (*to == '-' || *to == '+')
        keygen.cert_valid_to = parse_relative_cert_time(to, keygen.cert_valid_from);
    else
        keygen.cert_valid_to = parse_absolute_cert_time(to);
    // Also catches a relative end that goes backwards, such as "+1h:-2h"; equal ends are refused
    // as well.
    if (keygen.cert_valid_to <= keygen.cert_valid_from) fatal("Empty certificate validity interval");
    xfree(from);
}

void do_ca_sign(struct passwd* pw, int argc, char** argv) {
    // Checked first, so that a bad -t ends the run before a passphrase is asked for.
    int v00 = certificate_format();
    pkcs11_init(1);
    char* ca_path = tilde_expand_filename(keygen.ca_key_path, pw->pw_uid);
    KeyRecord* ca = nullptr;
    if (keygen.pkcs11provider != nullptr) {
        // Here ca_path names the public key file, which selects the matching private key on the
        // token.
        ca = load_pkcs11_key(ca_path);
        if (ca == nullptr) fatal("No PKCS#11 key matching %s found", keygen.ca_key_path);
    } else {
        ca = load_private_with_prompt(ca_path);
        if (ca == nullptr) fatal("Couldn't load CA key \"%s\"", ca_path);
    }
    xfree(ca_path);
    // The CA key is loaded once for all files, so its passphrase is not asked for again. Every
    // certificate of the run gets the same serial, key id, principals and validity.
    for (int i = 0; i < argc; i++) sign_one(pw, ca, argv[i], v00);
    // A key from a token depends on the PKCS#11 library, so it is freed before the library is shut
    // down.
    key_free(ca);
    pkcs11_terminate();
    exit(0);
}

void print_certificate(struct passwd* pw) {
    if (!keygen.have_identity) ask_key_filename(pw, "Enter file in which the key is");
    const char* file = keygen.identity_file;
    struct stat st;
    // Done before loading so that a missing or unreachable file is reported with the system's
    // reason instead of as "not a public key".
    if (stat(file, &st) < 0) fatal("%s: %s: %s", keygen_progname, file, strerror(errno));
    KeyRecord* key = key_load_public(file, nullptr);
    if (key == nullptr) fatal("%s is not a public key", file);
    if (!key_is_cert(key)) fatal("%s is not a certificate", file);
    // Points into key, so it is valid only until key_free.
    const KeyCertificate* cert = key->cert;
    int v00 = key->type == KEY_RSA_CERT_V00 || key->type == KEY_DSA_CERT_V00;
    char* key_fp = key_fingerprint(key, FP_MD5, FP_HEX);
    char* ca_fp = key_fingerprint(cert->signature_key, FP_MD5, FP_HEX);

    printf("%s:\n", file);
    printf("        Type: %s %s certificate\n", key_velk_name(key), key_cert_type(key));
    printf("        Public key: %s %s\n", key_type(key), key_fp);
    printf("        Signing CA: %s %s\n", key_type(cert->signature_key), ca_fp);
    printf("        Key ID: \"%s\"\n", cert->key_id);
    if (!v00) printf("        Serial: %llu\n", static_cast<unsigned long long>(cert->serial));
    printf("        Valid: %s\n", fmt_validity(cert->valid_after, cert->valid_before));
    printf("        Principals: ");
    if (cert->nprincipals == 0) {
        printf("(none)\n");
    } else {
        // The newline comes before each name, which puts every principal on its own line below the
        // label.
        for (uint32_t i = 0; i < cert->nprincipals; i++) printf("\n                %s", cert->principals[i]);
        printf("\n");
    }
    printf("        Critical Options: ");
    if (buffer_len(&cert->critical) == 0) {
        printf("(none)\n");
    } else {
        printf("\n");
        print_cert_options(&cert->critical, v00, 1);
    }
    // Version 00 has no separate extensions; its permissions were already printed with the
    // critical options.
    if (!v00) {
        printf("        Extensions: ");
        if (buffer_len(&cert->extensions) == 0) {
            printf("(none)\n");
        } else {
            printf("\n");
            print_cert_options(&cert->extensions, v00, 0);
        }
    }
    xfree(key_fp);
    xfree(ca_fp);
    key_free(key);
    exit(0);
}

}  // namespace velk
