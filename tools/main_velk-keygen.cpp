// velk-keygen: creates, inspects and maintains keys. The command line picks
// one job; the first requested job in a fixed order runs and ends the process.
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/key.h"
#include "crypto/providers.h"
#include "support/bsd_getopt.h"
#include "support/bsd_string.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/random.h"
#include "support/xmalloc.h"
#include "tools/keygen.h"

namespace velk {

// Turns the command line into the shared keygen settings and then runs one job on them. Options
// mostly just record a value, and check_arguments refuses combinations before any job starts. main
// then walks the jobs table from the top and runs the first row whose test holds. When no row
// matches, a new key pair is generated. Jobs read their settings from keygen and are handed just
// the account and the leftover arguments. cleanup_exit ends the process with _exit, skipping
// atexit handlers and stdio flushing.
void cleanup_exit(int status) {
    _exit(status);
}

namespace {

// A colon after a letter means that it takes an argument. A letter added here also needs a case in
// parse_option, or it ends in the usage text.
constexpr const char* OPTIONS = "ABHLQXceghiklpquvxyC:D:F:G:I:J:K:M:N:O:P:R:S:T:V:W:a:b:f:g:j:m:n:r:s:t:z:";

// The closing null is what stops the loop in usage, so new lines go before it.
constexpr const char* usage_lines[] = {
    "Options:\n",
    "  -A          Generate non-existent host keys for all key types.\n",
    "  -a trials   Number of trials for screening DH-GEX moduli.\n",
    "  -B          Show bubblebabble digest of key file.\n",
    "  -b bits     Number of bits in the key to create.\n",
    "  -C comment  Provide new comment.\n",
    "  -c          Change comment in private and public key files.\n",
    "  -D pkcs11   Download public key from pkcs11 token.\n",
    "  -e          Export Taldrin to foreign format key file.\n",
    "  -F hostname Find hostname in known hosts file.\n",
    "  -f filename Filename of the key file.\n",
    "  -G file     Generate candidates for DH-GEX moduli.\n",
    "  -g          Use generic DNS resource record format.\n",
    "  -H          Hash names in known_hosts file.\n",
    "  -h          Generate host certificate instead of a user certificate.\n",
    "  -I key_id   Key identifier to include in certificate.\n",
    "  -i          Import foreign format to Taldrin key file.\n",
    "  -J number   Screen this number of moduli lines.\n",
    "  -j number   Start screening moduli at specified line.\n",
    "  -K checkpt  Write checkpoints to this file.\n",
    "  -k          Generate a KRL file.\n",
    "  -L          Print the contents of a certificate.\n",
    "  -l          Show fingerprint of key file.\n",
    "  -M memory   Amount of memory (MB) to use for generating DH-GEX moduli.\n",
    "  -m key_fmt  Conversion format for -e/-i (PEM|PKCS8|RFC4716).\n",
    "  -N phrase   Provide new passphrase.\n",
    "  -n name,... User/host principal names to include in certificate\n",
    "  -O option   Specify a certificate option.\n",
    "  -P phrase   Provide old passphrase.\n",
    "  -p          Change passphrase of private key file.\n",
    "  -Q          Test whether key(s) are revoked in KRL.\n",
    "  -q          Quiet.\n",
    "  -R hostname Remove host from known_hosts file.\n",
    "  -r hostname Print DNS resource record.\n",
    "  -S start    Start point (hex) for generating DH-GEX moduli.\n",
    "  -s ca_key   Certify keys with CA key.\n",
    "  -T file     Screen candidates for DH-GEX moduli.\n",
    "  -t type     Specify type of key to create.\n",
    "  -u          Update KRL rather than creating a new one.\n",
    "  -V from:to  Specify certificate validity interval.\n",
    "  -v          Verbose.\n",
    "  -W gen      Generator to use for generating DH-GEX moduli.\n",
    "  -y          Read private key file and print public key.\n",
    "  -z serial   Specify a serial number.\n",
    nullptr,
};

// Callers rely on this not returning: check_arguments has no return of its own after a refusal.
[[noreturn]] void usage() {
    // What was printed before the usage text comes first.
    fflush(stdout);
    fprintf(stderr, "usage: %s [options]\n", keygen_progname);
    for (const char* const* line = usage_lines; *line != nullptr; line++) fputs(*line, stderr);
    exit(1);
}

// A number in [minval, maxval]; *errstr says why not (null when it is one).
uint32_t parse_u32(const char* arg, long long minval, long long maxval, const char** errstr) {
    // The cast loses nothing as long as the caller's bounds fit in 32 bits. strtonum gives 0 on
    // failure, so callers must look at errstr and not at the number.
    return static_cast<uint32_t>(strtonum(arg, minval, maxval, errstr));
}

// size counts the terminator, so a 1024-byte field takes names of up to 1023 characters. A longer
// name is refused, because a truncated one would point to a different file.
void copy_file_name(char* to, size_t size, const char* from, const char* too_long) {
    if (strlen(from) >= size) fatal("%s", too_long);
    snprintf(to, size, "%s", from);
}

void parse_serial(const char* arg) {
    char* ep = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE could
    // spoil the test below.
    errno = 0;
    // strtoull itself would skip leading blanks and accept a sign, turning -1 into the largest
    // serial. Requiring a digit first rules that out.
    if (!isdigit(static_cast<unsigned char>(arg[0]))) fatal("Invalid serial number \"%s\"", arg);
    unsigned long long serial = strtoull(arg, &ep, 10);
    // The largest value is also strtoull's overflow result, and errno tells them apart:
    // 18446744073709551615 is accepted, while 18446744073709551616 is refused. The test on ep
    // rejects trailing text such as 12x.
    if (*ep != '\0' || (errno == ERANGE && serial == ULLONG_MAX)) fatal("Invalid serial number \"%s\"", arg);
    keygen.cert_serial = serial;
}

// Names are compared without regard to case, and velk2 is a second name for RFC4716.
void parse_convert_format(const char* arg) {
    if (strcasecmp(arg, "RFC4716") == 0 || strcasecmp(arg, "velk2") == 0)
        keygen.convert_format = FMT_RFC4716;
    else if (strcasecmp(arg, "PKCS8") == 0)
        keygen.convert_format = FMT_PKCS8;
    else if (strcasecmp(arg, "PEM") == 0)
        keygen.convert_format = FMT_PEM;
    else
        fatal("Unsupported conversion format \"%s\"", arg);
}

// BN_hex2bn returns how many characters it used. For 1F that is 2, equal to the length, while 1G
// gives 1 and is refused. A leading minus is part of what it accepts, hence the separate test.
void parse_start_point(const char* arg) {
    // Every character must be a hex digit, not just a leading run.
    if (BN_hex2bn(&keygen.start, arg) != static_cast<int>(strlen(arg)) || arg[0] == '-')
        fatal("Invalid start point.");
}

// The first -v jumps from INFO to DEBUG1, and the next ones climb one level each up to DEBUG3.
// Further ones change nothing.
void more_verbose() {
    if (keygen.log_level == SYSLOG_LEVEL_INFO)
        keygen.log_level = SYSLOG_LEVEL_DEBUG1;
    else if (keygen.log_level >= SYSLOG_LEVEL_DEBUG1 && keygen.log_level < SYSLOG_LEVEL_DEBUG3)
        keygen.log_level = static_cast<LogLevel>(keygen.log_level + 1);
}

// Settings of one option; unknown letters end in the usage text.
void parse_option(int opt, char* arg) {
    // Stays null for options without a numeric range, and parse_u32 sets it for the rest.
    const char* errstr = nullptr;
    switch (opt) {
        case 'A':
            keygen.gen_all_hostkeys = 1;
            break;
        case 'a':
            keygen.trials = parse_u32(arg, 1, UINT_MAX, &errstr);
            if (errstr != nullptr) fatal("Invalid number of trials: %s (%s)", arg, errstr);
            break;
        case 'B':
            keygen.print_bubblebabble = 1;
            break;
        case 'b':
            keygen.bits = parse_u32(arg, 256, 32768, &errstr);
            if (errstr != nullptr) fatal("Bits has bad value %s (%s)", arg, errstr);
            break;
        case 'C':
            // Stored as a pointer into argv, which lasts for the whole run, so no copy is needed.
            // Other string options do the same.
            keygen.identity_comment = arg;
            break;
        case 'c':
            keygen.change_comment = 1;
            break;
        case 'D':
            keygen.pkcs11provider = arg;
            break;
        case 'e':
        case 'x':
            keygen.convert_to = 1;
            break;
        case 'F':
            keygen.find_host = 1;
            // -F, -R and -r share rr_hostname, so the last one given supplies the name. find_host
            // and delete_host record which job was meant.
            keygen.rr_hostname = arg;
            break;
        case 'f':
            copy_file_name(keygen.identity_file, sizeof(keygen.identity_file), arg,
                           "Identity filename too long");
            // Lets a job tell a name given by the user from an identity_file that was never filled
            // in. run_dns_records depends on it.
            keygen.have_identity = 1;
            break;
        case 'G':
            keygen.do_gen_candidates = 1;
            // -G and -T both write their file name to out_file. If both are given, the later name
            // stands, and the table picks candidate generation.
            copy_file_name(keygen.out_file, sizeof(keygen.out_file), arg, "Output filename too long");
            break;
        case 'g':
            keygen.print_generic = 1;
            break;
        case 'H':
            keygen.hash_hosts = 1;
            break;
        case 'h':
            keygen.cert_key_type = CERT_TYPE_HOST;
            // The flags are cleared at this point of the command line, so an option after -h can
            // still set them.
            keygen.certflags_flags = 0;
            break;
        case 'I':
            keygen.cert_key_id = arg;
            break;
        case 'i':
        case 'X':
            keygen.convert_from = 1;
            break;
        case 'J':
            keygen.lines_to_process = strtoul(arg, nullptr, 10);
            break;
        case 'j':
            keygen.start_lineno = strtoul(arg, nullptr, 10);
            break;
        case 'K':
            if (strlen(arg) >= KEYGEN_FILENAME_SIZE) fatal("Checkpoint filename too long");
            keygen.checkpoint = xstrdup(arg);
            break;
        case 'k':
            keygen.gen_krl = 1;
            break;
        case 'L':
            keygen.show_cert = 1;
            break;
        case 'l':
            keygen.print_fingerprint = 1;
            break;
        case 'M':
            keygen.memory = parse_u32(arg, 1, UINT_MAX, &errstr);
            if (errstr != nullptr) fatal("Memory limit is %s: %s", errstr, arg);
            break;
        case 'm':
            // An unknown format is fatal at once, even if neither -e nor -i follows.
            parse_convert_format(arg);
            break;
        case 'N':
            keygen.identity_new_passphrase = arg;
            break;
        case 'n':
            keygen.cert_principals = arg;
            break;
        case 'O':
            parse_cert_option(arg);
            break;
        case 'P':
            keygen.identity_passphrase = arg;
            break;
        case 'p':
            keygen.change_passphrase = 1;
            break;
        case 'Q':
            keygen.check_krl = 1;
            break;
        case 'q':
            keygen.quiet = 1;
            break;
        case 'R':
            keygen.delete_host = 1;
            keygen.rr_hostname = arg;
            break;
        case 'r':
            keygen.rr_hostname = arg;
            break;
        case 'S':
            parse_start_point(arg);
            break;
        case 's':
            keygen.ca_key_path = arg;
            break;
        case 'T':
            keygen.do_screen_candidates = 1;
            copy_file_name(keygen.out_file, sizeof(keygen.out_file), arg, "Output filename too long");
            break;
        case 't':
            keygen.key_type_name = arg;
            break;
        case 'u':
            keygen.update_krl = 1;
            break;
        case 'V':
            parse_cert_validity(arg);
            break;
        case 'v':
            // Changes just the setting. Logging picks it up after the last option, when main calls
            // log_init again.
            more_verbose();
            break;
        case 'W':
            keygen.generator_wanted = parse_u32(arg, 1, UINT_MAX, &errstr);
            if (errstr != nullptr) fatal("Desired generator has bad value: %s (%s)", arg, errstr);
            break;
        case 'y':
            keygen.print_public = 1;
            break;
        case 'z':
            parse_serial(arg);
            break;
        // BSDgetopt's answer for an unknown letter also lands here.
        default:
            usage();
    }
}

// Refusals of option combinations; each prints its reason and the usage text.
void check_arguments(int argc) {
    if (keygen.ca_key_path != nullptr) {
        // With -s the leftover arguments are the files to certify, so there must be one. A KRL job
        // is exempt and receives whatever arguments there are.
        if (argc < 1 && !keygen.gen_krl) {
            printf("Too few arguments.\n");
            usage();
        }
    } else if (argc > 0 && !keygen.gen_krl && !keygen.check_krl) {
        printf("Too many arguments.\n");
        usage();
    }
    // Without this refusal the table would run the passphrase job and silently drop the comment
    // change.
    if (keygen.change_passphrase && keygen.change_comment) {
        printf("Can only have one of -p and -c.\n");
        usage();
    }
    // The known-hosts row stands above the fingerprint row, so -l would not select its own job
    // here. -F with -l is allowed and goes to edit_known_hosts.
    if (keygen.print_fingerprint && (keygen.delete_host || keygen.hash_hosts)) {
        printf("Cannot use -l with -H or -R.\n");
        usage();
    }
}

// What a job is handed: the caller's account and the arguments left over.
struct JobArgs {
    // Storage owned by getpwuid, so another call to that function may overwrite the entry.
    struct passwd* pw;
    int argc;
    char** argv;
};

// With -f a single file is tried, and zero records is reported as an error on that file. Without
// it the standard host key files are tried in turn, and just a total of zero is fatal.
[[noreturn]] void run_dns_records(const JobArgs& a) {
    if (keygen.have_identity) {
        if (print_dns_records(a.pw, keygen.identity_file, keygen.rr_hostname) == 0) {
            perror(keygen.identity_file);
            exit(1);
        }
        exit(0);
    }
    int n = 0;
    // The table ends at a row with a null key_type.
    for (const HostKeyFileRow* row = host_key_files; row->key_type != nullptr; row++) {
        // Protocol-1 keys have no record form.
        if (key_type_from_name(row->key_type) == KEY_RSA1) continue;
        n += print_dns_records(a.pw, row->path, keygen.rr_hostname);
    }
    if (n == 0) fatal("no keys found.");
    exit(0);
}

// Declared noreturn, so do_ca_sign has to end the process itself. The key id is checked here
// because no default is filled in for it.
[[noreturn]] void run_ca_sign(const JobArgs& a) {
    if (keygen.cert_key_id == nullptr) fatal("Must specify key id (-I) when certifying");
    do_ca_sign(a.pw, a.argc, a.argv);
}

[[noreturn]] void run_generate_missing(const JobArgs& a) {
    generate_missing_host_keys(a.pw);
    exit(0);
}

// The jobs in the order they are chosen: the first requested one runs.
struct JobRow {
    // Both are plain function pointers, so the lambdas in the table must not capture anything.
    // requested only tests settings, and a null one marks the end of the table.
    bool (*requested)();
    void (*run)(const JobArgs&);
};

// Row order settles overlapping options. The KRL row is first, so -k with -s builds a list instead
// of signing. Signing precedes the token row, so -s with -D certifies and does not list the token.
// The token row precedes fingerprints, and list_token_keys itself honours -l. The rr_hostname row
// must stay below the known-hosts row, because -F and -R fill in that field too.
const JobRow jobs[] = {
    {[] { return keygen.gen_krl != 0; },
     [](const JobArgs& a) { generate_revocation_list(a.pw, keygen.update_krl, a.argc, a.argv); }},
    {[] { return keygen.check_krl != 0; },
     [](const JobArgs& a) { check_revocation_list(a.pw, a.argc, a.argv); }},
    {[] { return keygen.ca_key_path != nullptr; }, run_ca_sign},
    {[] { return keygen.show_cert != 0; }, [](const JobArgs& a) { print_certificate(a.pw); }},
    {[] { return keygen.delete_host || keygen.hash_hosts || keygen.find_host; },
     [](const JobArgs& a) { edit_known_hosts(a.pw, keygen.rr_hostname); }},
    {[] { return keygen.pkcs11provider != nullptr; }, [](const JobArgs& a) { list_token_keys(a.pw); }},
    {[] { return keygen.print_fingerprint || keygen.print_bubblebabble; },
     [](const JobArgs& a) { print_fingerprints(a.pw); }},
    {[] { return keygen.change_passphrase != 0; }, [](const JobArgs& a) { change_key_passphrase(a.pw); }},
    {[] { return keygen.change_comment != 0; }, [](const JobArgs& a) { change_key_comment(a.pw); }},
    {[] { return keygen.convert_to != 0; }, [](const JobArgs& a) { do_convert_to(a.pw); }},
    {[] { return keygen.convert_from != 0; }, [](const JobArgs& a) { do_convert_from(a.pw); }},
    {[] { return keygen.print_public != 0; }, [](const JobArgs& a) { print_public_of_private(a.pw); }},
    {[] { return keygen.rr_hostname != nullptr; }, run_dns_records},
    {[] { return keygen.do_gen_candidates != 0; },
     [](const JobArgs& a) { generate_moduli_candidates(a.pw); }},
    {[] { return keygen.do_screen_candidates != 0; },
     [](const JobArgs& a) { screen_moduli_candidates(a.pw); }},
    {[] { return keygen.gen_all_hostkeys != 0; }, run_generate_missing},
    {nullptr, nullptr},
};

}  // namespace

}  // namespace velk

int main(int argc, char** argv) {
    using namespace velk;
    sanitise_stdfd();
    // Has to come before the option loop and the gethostname call, as both write into keygen.
    keygen_settings_reset();
    keygen_progname = velk_get_progname(argv[0]);
    crypto_load_providers();
    log_init(keygen_progname, SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
    seed_rng();

    struct passwd* pw = getpwuid(getuid());
    if (pw == nullptr) {
        printf("You don't exist, go away!\n");
        exit(1);
    }
    if (gethostname(keygen.hostname, sizeof(keygen.hostname)) < 0) {
        perror("gethostname");
        exit(1);
    }
    // gethostname need not terminate a name that it had to cut short, so the last byte is set by
    // hand.
    keygen.hostname[sizeof(keygen.hostname) - 1] = '\0';

    int opt;
    while ((opt = BSDgetopt(argc, argv, OPTIONS)) != -1) parse_option(opt, BSDoptarg);
    // The first log_init ran with the default level, before any -v was seen. This one applies the
    // level chosen by the options.
    log_init(keygen_progname, keygen.log_level, SYSLOG_FACILITY_USER, 1);
    argv += BSDoptind;
    argc -= BSDoptind;
    check_arguments(argc);

    const JobArgs args = {pw, argc, argv};
    // Stops at the null row. At most one job runs, since a matching row is followed by exit.
    for (const JobRow* job = jobs; job->requested != nullptr; job++) {
        if (!job->requested()) continue;
        job->run(args);
        // Reached by jobs that simply return, which counts as success. Jobs with a failure to
        // report exit with their own status.
        exit(0);
    }
    // No row matched, so the default job applies: creating a key pair.
    generate_key_pair(pw);
}
