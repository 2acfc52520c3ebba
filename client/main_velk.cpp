// velk: command line, configuration and start-up of the client, up to the
// connection, login and session.
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/clientloop.h"
#include "client/clientstate.h"
#include "client/mux.h"
#include "tools/pkcs11.h"
#include "client/readconf.h"
#include "client/roaming_client.h"
#include "client/session_setup.h"
#include "client/sshconnect.h"
#include "client/sshtty.h"
#include "crypto/authfile.h"
#include "crypto/cipher.h"
#include "crypto/key.h"
#include "crypto/mac.h"
#include "crypto/providers.h"
#include "protocol/channels.h"
#include "protocol/compat.h"
#include "protocol/packet.h"
#include "protocol/roaming.h"
#include "support/bsd_getopt.h"
#include "support/buffer.h"
#include "support/canohost.h"
#include "support/config.h"
#include "support/log.h"
#include "support/misc.h"
#include "support/port.h"
#include "support/random.h"
#include "support/uidswap.h"
#include "support/vis.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

constexpr const char* VELK_RELEASE = VELK_VERSION "p2";
// A colon after a letter means the option takes an argument. A letter added here also needs a case
// in handle_option, or it ends in usage().
constexpr const char* OPTSTRING = "1246ab:c:e:fgi:kl:m:no:p:qstvxACD:F:I:KL:MNO:PR:S:TVw:W:XYy";

constexpr const char* HOST_KEY_FILE = VELK_SYSCONFDIR "/velk_host_key";
constexpr const char* HOST_DSA_KEY_FILE = VELK_SYSCONFDIR "/velk_host_dsa_key";
constexpr const char* HOST_ECDSA_KEY_FILE = VELK_SYSCONFDIR "/velk_host_ecdsa_key";
constexpr const char* HOST_RSA_KEY_FILE = VELK_SYSCONFDIR "/velk_host_rsa_key";
constexpr const char* SYSTEM_CONFIG_FILE = VELK_SYSCONFDIR "/velk_config";
// Relative to the home directory of the user running the client, unlike the system paths above.
constexpr const char* USER_CONFIG_FILE = ".velk/config";
constexpr const char* USER_DIR = ".velk";

// Characters a host or user name must not carry into a shell command line.
constexpr const char* SHELL_UNSAFE = "'\"`$\\;&|<>(){}[]*?!#~^";

char* progname = nullptr;
// Set by -y. log_init is given the negated value, so messages go to stderr unless this is set.
int use_syslog = 0;

// Exits with 255, the same status as other start-up failures, which lets scripts tell them from
// most remote exit statuses.
[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: velk [-1246AaCfgKkMNnqsTtVvXxYy] [-b bind_address] [-c cipher_spec]\n"
            "           [-D [bind_address:]port] [-e escape_char] [-F configfile]\n"
            "           [-I pkcs11] [-i identity_file]\n"
            "           [-L [bind_address:]port:host:hostport]\n"
            "           [-l login_name] [-m mac_spec] [-O ctl_cmd] [-o option] [-p port]\n"
            "           [-R [bind_address:]port:host:hostport] [-S ctl_path]\n"
            "           [-W host:port] [-w local_tun[:remote_tun]]\n"
            "           [user@]hostname [command]\n");
    exit(255);
}

// Raises the effective uid back to the one the program was started with, for work such as reading
// host keys. original_effective_uid must be recorded first. errno is kept so that a caller can
// still report an earlier failure.
void priv_start() {
    int saved = errno;
    if (seteuid(original_effective_uid) == -1) fatal("PRIV_START: seteuid: %s", strerror(errno));
    errno = saved;
}

// The counterpart of priv_start: returns to the invoking user's rights and also preserves errno,
// so the result of the privileged call is still readable.
void priv_end() {
    int saved = errno;
    if (seteuid(original_real_uid) == -1) fatal("PRIV_END: seteuid: %s", strerror(errno));
    errno = saved;
}

// A printable form of a refused name (new text).
char* visible(const char* s) {
    // One byte can grow to four characters, as in \012, plus the final NUL. A 3-byte name
    // therefore gets 13 bytes.
    size_t len = 4 * strlen(s) + 1;
    char* out = static_cast<char*>(xmalloc(len));
    strnvis(out, s, len, VIS_SAFE | VIS_OCTAL);
    return out;
}

// Whether a name may be pasted into a shell command line.
bool shell_safe_name(const char* s) {
    // A leading '-' would make the called command read the name as an option.
    if (*s == '-') return false;
    // Walks the bytes as unsigned, because isspace and iscntrl are undefined for negative values.
    // "box-1" passes, while "a;b" and "a b" do not.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != '\0'; p++)
        if (isspace(*p) || iscntrl(*p) || strchr(SHELL_UNSAFE, *p) != nullptr) return false;
    return true;
}

// Whether the %-template uses the key (a "%%" is a literal percent).
bool expands_key(const char* tmpl, char key) {
    if (tmpl == nullptr) return false;
    for (const char* p = tmpl; *p != '\0'; p++) {
        if (*p != '%') continue;
        // Looks at the character after '%' and then skips the pair. In "%%h" the second '%' is
        // consumed with the first, so 'h' is plain text and the answer is false; "%%%h" gives
        // true. A lone '%' at the end stops the scan.
        if (p[1] == key) return true;
        if (p[1] == '\0') break;
        p++;
    }
    return false;
}

// Accepts ^X notation, a single character or "none", and returns -1 for anything else. For "^]"
// the code of ']' is 93, and 93 & 31 gives 29, the matching control character. A lone "^" is one
// character long and stands for itself.
int parse_escape_arg(const char* arg) {
    if (arg[0] == '^' && arg[1] != '\0' && arg[2] == '\0' && static_cast<unsigned char>(arg[1]) >= 64 &&
        static_cast<unsigned char>(arg[1]) < 128)
        return static_cast<unsigned char>(arg[1]) & 31;
    if (strlen(arg) == 1) return static_cast<unsigned char>(arg[0]);
    if (strcmp(arg, "none") == 0) return SSH_ESCAPECHAR_NONE;
    return -1;
}

// Releases the strings but not the struct, which handle_option keeps on its stack.
void free_forward_strings(ForwardSpec* fwd) {
    if (fwd->listen_host != nullptr) xfree(fwd->listen_host);
    if (fwd->connect_host != nullptr) xfree(fwd->connect_host);
}

// One option letter of the command line.
void handle_option(int opt, const char* optarg) {
    ForwardSpec fwd;
    switch (opt) {
        case '1':
            options.protocol = VELK_PROTO_1;
            break;
        case '2':
            options.protocol = VELK_PROTO_2;
            break;
        case '4':
            options.addressfamily = AF_INET;
            break;
        case '6':
            options.addressfamily = AF_INET6;
            break;
        case 'n':
            stdin_null_flag = 1;
            break;
        case 'f':
            // A client that moves to the background cannot read the terminal, so -f also does what
            // -n does.
            fork_after_authentication_flag = 1;
            stdin_null_flag = 1;
            break;
        case 'x':
            options.forwardx11 = 0;
            break;
        case 'X':
            options.forwardx11 = 1;
            break;
        case 'y':
            use_syslog = 1;
            break;
        case 'Y':
            options.forwardx11 = 1;
            options.forwardx11trusted = 1;
            break;
        case 'g':
            options.gatewayports = 1;
            break;
        case 'O': {
            // -O and -W exclude each other, and both cases test for the other so that the order on
            // the command line does not matter.
            if (stdio_forward_host != nullptr) fatal("Cannot specify multiplexing command with -W");
            if (muxclient_command != 0) fatal("Multiplexing command already specified");
            static constexpr struct {
                const char* name;
                int command;
            } commands[] = {{"check", SSHMUX_COMMAND_ALIVE_CHECK}, {"forward", SSHMUX_COMMAND_FORWARD},
                            {"exit", SSHMUX_COMMAND_TERMINATE},    {"stop", SSHMUX_COMMAND_STOP},
                            {"cancel", SSHMUX_COMMAND_CANCEL_FWD}, {nullptr, 0}};
            for (const auto* c = commands; c->name != nullptr; c++)
                if (strcmp(optarg, c->name) == 0) muxclient_command = c->command;
            // Zero stands for no command, so an unknown word leaves the variable at zero and is
            // caught here. The codes in the table must therefore be nonzero.
            if (muxclient_command == 0) fatal("Invalid multiplex command.");
            break;
        }
        case 'P':
            options.useprivilegedport = 0;
            break;
        case 'a':
            options.forwardagent = 0;
            break;
        case 'A':
            options.forwardagent = 1;
            break;
        case 'k':
            // Turns off credential delegation alone, whereas -K turns on both the authentication
            // method and delegation.
            options.gssapidelegatecredentials = 0;
            break;
        case 'K':
            options.gssapiauthentication = 1;
            options.gssapidelegatecredentials = 1;
            break;
        case 'i': {
            struct stat st;
            // A missing file given with -i is a warning, not an error: it is left out and start-up
            // goes on with the other identities.
            if (stat(optarg, &st) < 0) {
                fprintf(stderr, "Warning: Identity file %s not accessible: %s.\n", optarg, strerror(errno));
                break;
            }
            add_identity_file(&options, nullptr, optarg, 1);
            break;
        }
        case 'I':
            options.pkcs11provider = xstrdup(optarg);
            break;
        case 't':
            // One -t asks for a terminal; a second one forces it, which makes decide_tty skip its
            // test of stdin.
            options.requesttty = options.requesttty == REQUEST_TTY_YES ? REQUEST_TTY_FORCE : REQUEST_TTY_YES;
            break;
        case 'v':
            // The first -v prints the release and sets the first debug level, and later ones go up
            // one level at a time to the third. So -vvv reaches the top and a fourth changes
            // nothing. The increment relies on the levels having consecutive values.
            if (debug_flag == 0) {
                debug_flag = 1;
                options.loglevel = SYSLOG_LEVEL_DEBUG1;
                fprintf(stderr, "%s, %s\n", VELK_RELEASE, OpenSSL_version(OPENSSL_VERSION));
            } else if (options.loglevel < SYSLOG_LEVEL_DEBUG3) {
                options.loglevel = static_cast<LogLevel>(options.loglevel + 1);
            }
            break;
        case 'V':
            fprintf(stderr, "%s, %s\n", VELK_RELEASE, OpenSSL_version(OPENSSL_VERSION));
            exit(0);
        case 'w':
            // A tunnel mode chosen earlier is kept; point-to-point is just the default for -w on
            // its own.
            if (options.tunnel == -1) options.tunnel = SSH_TUNMODE_POINTOPOINT;
            options.tunneldevice_local = a2tun(optarg, &options.tunneldevice_remote);
            if (options.tunneldevice_local == VELK_TUNID_ERR) {
                fprintf(stderr, "Bad tun device '%s'\n", optarg);
                exit(255);
            }
            break;
        case 'W':
            if (stdio_forward_host != nullptr) fatal("stdio forward already specified");
            if (muxclient_command != 0) fatal("Cannot specify stdio forward with -O");
            // Parsed as a dynamic forward, so the target host and port land in the listen fields.
            // listen_host then passes to stdio_forward_host and must not be freed here, while the
            // unused connect_host is.
            if (parse_forward(&fwd, optarg, 1, 0) == 0) {
                fprintf(stderr, "Bad stdio forwarding specification '%s'\n", optarg);
                exit(255);
            }
            stdio_forward_host = fwd.listen_host;
            stdio_forward_port = fwd.listen_port;
            xfree(fwd.connect_host);
            // The session's standard input and output carry the forwarded stream, so there is no
            // terminal, no shell and no other forwarding, and failing to open the forward ends the
            // client.
            options.requesttty = REQUEST_TTY_NO;
            no_shell_flag = 1;
            options.clearallforwardings = 1;
            options.exitonforwardfailure = 1;
            break;
        case 'q':
            options.loglevel = SYSLOG_LEVEL_QUIET;
            break;
        case 'e':
            options.escapechar = parse_escape_arg(optarg);
            if (options.escapechar == -1) {
                fprintf(stderr, "Bad escape character '%s'.\n", optarg);
                exit(255);
            }
            break;
        case 'c':
            // The argument is tried as a protocol-2 cipher list first. If it is one, the
            // protocol-1 cipher is marked illegal.
            if (ciphers_valid(optarg)) {
                options.ciphers = xstrdup(optarg);
                options.cipher = SSH_CIPHER_ILLEGAL;
                break;
            }
            options.cipher = cipher_number(optarg);
            if (options.cipher == -1) {
                fprintf(stderr, "Unknown cipher type '%s'\n", optarg);
                exit(255);
            }
            // A protocol-1 name is mapped to its protocol-2 counterpart, so "3des" becomes
            // "3des-cbc". Other names store a marker that the key exchange replaces by its default
            // list.
            if (options.cipher == SSH_CIPHER_3DES)
                options.ciphers = xstrdup("3des-cbc");
            else if (options.cipher == SSH_CIPHER_BLOWFISH)
                options.ciphers = xstrdup("blowfish-cbc");
            else
                options.ciphers = const_cast<char*>(CIPHERS_SSH2_INVALID);
            break;
        case 'm':
            if (!mac_valid(optarg)) {
                fprintf(stderr, "Unknown mac type '%s'\n", optarg);
                exit(255);
            }
            options.macs = xstrdup(optarg);
            break;
        case 'M':
            options.controlmaster =
                options.controlmaster == SSHCTL_MASTER_YES ? SSHCTL_MASTER_ASK : SSHCTL_MASTER_YES;
            break;
        case 'p':
            options.port = a2port(optarg);
            if (options.port <= 0) {
                fprintf(stderr, "Bad port '%s'\n", optarg);
                exit(255);
            }
            break;
        case 'l':
            options.user = xstrdup(optarg);
            break;
        case 'L':
        case 'R':
        case 'D': {
            // The three forwarding options share one parser, and these flags tell it which form to
            // expect. -D has no target host, and it ends up in the local list.
            const int dynamic = opt == 'D', remote = opt == 'R';
            if (parse_forward(&fwd, optarg, dynamic, remote) == 0) {
                fprintf(stderr, "Bad %s forwarding specification '%s'\n",
                        dynamic  ? "dynamic"
                        : remote ? "remote"
                                 : "local",
                        optarg);
                exit(255);
            }
            if (remote)
                add_remote_forward(&options, &fwd);
            else
                add_local_forward(&options, &fwd);
            free_forward_strings(&fwd);
            break;
        }
        case 'C':
            options.compression = 1;
            break;
        case 'N':
            no_shell_flag = 1;
            options.requesttty = REQUEST_TTY_NO;
            break;
        case 'T':
            options.requesttty = REQUEST_TTY_NO;
            break;
        case 'o': {
            int active = 1;
            // The line is parsed from a private copy, leaving the saved argument words intact.
            // host is still null when -o stands before the host word, so an empty name is passed
            // then.
            char* line = xstrdup(optarg);
            if (process_config_line(&options, host != nullptr ? host : "", line, "command-line", 0, &active,
                                    SSHCONF_USERCONF) != 0)
                exit(255);
            xfree(line);
            break;
        }
        case 's':
            subsystem_flag = 1;
            break;
        case 'S':
            // Releases the earlier value, so the option may be repeated and the last one counts.
            if (options.controlpath != nullptr) xfree(options.controlpath);
            options.controlpath = xstrdup(optarg);
            break;
        case 'b':
            options.bindaddress = xstrdup(optarg);
            break;
        case 'F':
            config = xstrdup(optarg);
            break;
        default:
            usage();
    }
}

// Options, the host word, options after it, and the command words; returns
// the index of the first command word in saved_av.
int parse_command_line(int ac) {
    char** av = saved_av;
    for (;;) {
        int opt;
        while ((opt = BSDgetopt(ac, av, OPTSTRING)) != -1) handle_option(opt, BSDoptarg);
        ac -= BSDoptind;
        av += BSDoptind;
        if (ac <= 0 || host != nullptr) break;
        // Splits at the last '@', so a user name may itself contain one: "a@b@box" gives user
        // "a@b" and host "box". An empty user part is refused.
        char* at = strrchr(*av, '@');
        if (at != nullptr) {
            if (at == *av) usage();
            char* p = xstrdup(*av);
            p[at - *av] = '\0';
            options.user = p;
            host = xstrdup(at + 1);
        } else {
            host = xstrdup(*av);
        }
        // With nothing after the host word, it is stepped over here, so the returned index equals
        // the argument count and build_command finds no command.
        if (ac == 1) {
            ac--;
            av++;
            break;
        }
        // Options may follow the host word: scan again with it as the name.
        BSDoptind = BSDoptreset = 1;
    }
    if (host == nullptr) usage();
    return static_cast<int>(av - saved_av);
}

// Joins the words with single spaces and adds no quoting, so the two words ls and "a b" reach the
// server as "ls a b". The buffer is initialised even without a command, because an empty buffer is
// how later code recognises a login shell.
void build_command(int first, int ac) {
    buffer_init(&command);
    if (first >= ac) {
        if (subsystem_flag) {
            fprintf(stderr, "You must specify a subsystem to invoke.\n");
            usage();
        }
        return;
    }
    for (int i = first; i < ac; i++) {
        if (i > first) buffer_append(&command, " ", 1);
        buffer_append(&command, saved_av[i], static_cast<uint32_t>(strlen(saved_av[i])));
    }
}

void read_configuration(const struct passwd* pw, const char* host_word) {
    // A file named with -F replaces both default files and must be readable. The default files may
    // be missing, so their results are ignored.
    if (config != nullptr) {
        if (!read_config_file(config, host_word, &options, SSHCONF_USERCONF))
            fatal("Can't open user config file %.100s: %.100s", config, strerror(errno));
        return;
    }
    char buf[1024];
    int r = snprintf(buf, sizeof(buf), "%s/%s", pw->pw_dir, USER_CONFIG_FILE);
    // A path too long for the buffer is skipped, since a cut-off path could name some other file.
    if (r > 0 && static_cast<size_t>(r) < sizeof(buf))
        read_config_file(buf, host_word, &options, SSHCONF_CHECKPERM | SSHCONF_USERCONF);
    read_config_file(SYSTEM_CONFIG_FILE, host_word, &options, 0);
}

// Later tests override earlier ones, so their order matters. With no terminal option, "velk box"
// gets a terminal because there is no command, whereas "velk box ls" does not turn one on.
void decide_tty() {
    if (options.requesttty == REQUEST_TTY_YES || options.requesttty == REQUEST_TTY_FORCE) tty_flag = 1;
    if (buffer_len(&command) == 0) tty_flag = options.requesttty != REQUEST_TTY_NO;
    if (options.requesttty == REQUEST_TTY_NO || muxclient_command != 0) tty_flag = 0;
    // Without a terminal on stdin a remote one is of little use, so it is dropped unless it was
    // forced.
    if ((!isatty(fileno(stdin)) || stdin_null_flag) && options.requesttty != REQUEST_TTY_FORCE) {
        if (tty_flag) logit("Pseudo-terminal will not be allocated because stdin is not a terminal.");
        tty_flag = 0;
    }
}

// Names pasted into command lines and file names must not change what those do.
void check_pasted_names(const char* host_arg) {
    // The user name is held to the shell rules only when a template uses %r. Otherwise a name with
    // unusual characters can still be used to log in.
    if (expands_key(options.proxycommand, 'r') || expands_key(options.localcommand, 'r') ||
        expands_key(options.controlpath, 'r')) {
        if (!shell_safe_name(options.user)) {
            char* v = visible(options.user);
            fatal(
                "Refusing user name '%s': it would be pasted into a command or control path and holds shell "
                "metacharacters, quotes, blanks or control characters, or begins with '-'",
                v);
        }
    }
    if (options.controlpath == nullptr || strcmp(options.controlpath, "none") == 0) return;
    const struct {
        char key;
        const char* value;
        const char* what;
    } names[] = {{'h', host, "host name"}, {'n', host_arg, "host name"}, {'r', options.user, "user name"}};
    // A '/' passes shell_safe_name but would move the control socket to another directory, for
    // example with "../x". The table covers the host after HostName, the host as typed, and the
    // user name, and a name is tested only if its key occurs in the path.
    for (const auto& n : names) {
        if (expands_key(options.controlpath, n.key) && strchr(n.value, '/') != nullptr) {
            char* v = visible(n.value);
            fatal("Refusing %s '%s' with a '/' in the control path", n.what, v);
        }
    }
}

// Fills fixed slots: 0 for the protocol-1 key, 1 to 3 for certificates and 4 to 6 for plain keys.
// It must run before main gives up its privileges for good, because host keys are normally
// readable by root alone. With both host-based methods off it leaves zero slots.
void load_hostbased_keys() {
    sensitive_data.nkeys = 0;
    sensitive_data.keys = nullptr;
    sensitive_data.external_keysign = 0;
    if (!options.rhostsrsaauthentication && !options.hostbasedauthentication) return;

    sensitive_data.nkeys = HOSTBASED_KEY_SLOTS;
    KeyRecord** k = static_cast<KeyRecord**>(xcalloc(HOSTBASED_KEY_SLOTS, sizeof(KeyRecord*)));
    sensitive_data.keys = k;
    // Raised rights cover just the reading of the key files.
    priv_start();
    k[0] = key_load_private_type(KEY_RSA1, HOST_KEY_FILE, "", nullptr, nullptr);
    k[1] = key_load_private_cert(KEY_DSA, HOST_DSA_KEY_FILE, "", nullptr);
    k[2] = key_load_private_cert(KEY_ECDSA, HOST_ECDSA_KEY_FILE, "", nullptr);
    k[3] = key_load_private_cert(KEY_RSA, HOST_RSA_KEY_FILE, "", nullptr);
    k[4] = key_load_private_type(KEY_DSA, HOST_DSA_KEY_FILE, "", nullptr, nullptr);
    k[5] = key_load_private_type(KEY_ECDSA, HOST_ECDSA_KEY_FILE, "", nullptr, nullptr);
    k[6] = key_load_private_type(KEY_RSA, HOST_RSA_KEY_FILE, "", nullptr, nullptr);
    priv_end();

    // None of the private keys could be read, so the public halves are loaded instead.
    // external_keysign tells the login code that these slots cannot sign by themselves.
    if (options.hostbasedauthentication == 1 && k[0] == nullptr && k[4] == nullptr && k[5] == nullptr &&
        k[6] == nullptr) {
        k[1] = key_load_cert(HOST_DSA_KEY_FILE);
        k[2] = key_load_cert(HOST_ECDSA_KEY_FILE);
        k[3] = key_load_cert(HOST_RSA_KEY_FILE);
        k[4] = key_load_public(HOST_DSA_KEY_FILE, nullptr);
        k[5] = key_load_public(HOST_ECDSA_KEY_FILE, nullptr);
        k[6] = key_load_public(HOST_RSA_KEY_FILE, nullptr);
        sensitive_data.external_keysign = 1;
    }
}

void wipe_free(char* s) {
    // explicit_bzero is used because a plain memset right before the release could be optimised
    // away. The string must not be null.
    explicit_bzero(s, strlen(s));
    xfree(s);
}

// Parallel arrays: index i describes one identity in all three, and the first n entries are in
// use. n must not exceed SSH_MAX_IDENTITY_FILES.
struct IdentityList {
    int n;
    char* files[SSH_MAX_IDENTITY_FILES];
    KeyRecord* keys[SSH_MAX_IDENTITY_FILES];
    int userprovided[SSH_MAX_IDENTITY_FILES];
};

// Puts the token's keys at the head of the list, ahead of the identity files. A provider that
// fails to start adds nothing and is not fatal.
void add_token_identities(IdentityList* l) {
    if (options.pkcs11provider == nullptr || options.num_identityfile >= SSH_MAX_IDENTITY_FILES) return;
    if (pkcs11_init(!options.batchmode) != 0) return;
    KeyRecord** keys = nullptr;
    int nkeys = pkcs11_add_provider(options.pkcs11provider, nullptr, &keys);
    for (int i = 0; i < nkeys; i++) {
        if (l->n >= SSH_MAX_IDENTITY_FILES) {
            // This loop owns the returned keys, so those that no longer fit are freed rather than
            // dropped.
            key_free(keys[i]);
            continue;
        }
        l->keys[l->n] = keys[i];
        // Every entry gets its own copy of the provider name, because destroy_sensitive_data frees
        // the file names one by one.
        l->files[l->n] = xstrdup(options.pkcs11provider);
        l->userprovided[l->n] = 0;
        l->n++;
    }
    if (keys != nullptr) xfree(keys);
}

// Builds a new list and then writes it back over the options. One file can yield two entries, so
// working in place would overwrite files not yet read. The old strings are freed along the way,
// whether or not they are used.
void load_public_identity_files() {
    IdentityList l{};
    add_token_identities(&l);

    struct passwd* pw = getpwuid(original_real_uid);
    if (pw == nullptr) fatal("load_public_identity_files: getpwuid failed");
    // getpwuid returns static storage that a later lookup may overwrite, so the name and directory
    // are copied.
    char* pwname = xstrdup(pw->pw_name);
    char* pwdir = xstrdup(pw->pw_dir);
    char thishost[NI_MAXHOST];
    if (gethostname(thishost, sizeof(thishost)) == -1)
        fatal("load_public_identity_files: gethostname: %s", strerror(errno));
    thishost[sizeof(thishost) - 1] = '\0';

    for (int i = 0; i < options.num_identityfile; i++) {
        // "none" and files beyond the list's capacity are dropped, but their strings still have to
        // be released.
        if (l.n >= SSH_MAX_IDENTITY_FILES || strcasecmp(options.identityfile[i], "none") == 0) {
            xfree(options.identityfile[i]);
            continue;
        }
        char* cp = tilde_expand_filename(options.identityfile[i], original_real_uid);
        char* filename =
            percent_expand(cp, "d", pwdir, "u", pwname, "l", thishost, "h", host, "r", options.user, nullptr);
        xfree(cp);
        // A null key is accepted and the entry is kept with its file name; the debug line then
        // shows type -1.
        KeyRecord* public_key = key_load_public(filename, nullptr);
        debug("identity file %s type %d", filename, public_key != nullptr ? public_key->type : -1);
        xfree(options.identityfile[i]);
        const int userprovided = options.identityfile_userprovided[i];
        l.files[l.n] = filename;
        l.keys[l.n] = public_key;
        l.userprovided[l.n] = userprovided;
        l.n++;
        // The file itself may have taken the last place, leaving no room for its certificate.
        if (l.n >= SSH_MAX_IDENTITY_FILES) continue;

        char* certname;
        xasprintf(&certname, "%s-cert", filename);
        public_key = key_load_public(certname, nullptr);
        debug("identity file %s type %d", certname, public_key != nullptr ? public_key->type : -1);
        xfree(certname);
        if (public_key == nullptr) continue;
        if (!key_is_cert(public_key)) {
            debug("%s: key %s type %s is not a certificate", "load_public_identity_files", filename,
                  key_type(public_key));
            key_free(public_key);
            continue;
        }
        // The certificate's entry carries the name of the key file, not of the certificate, so the
        // matching private key can be found from it. With "id" and "id-cert" present, two entries
        // named "id" result.
        l.files[l.n] = xstrdup(filename);
        l.keys[l.n] = public_key;
        l.userprovided[l.n] = userprovided;
        l.n++;
    }
    // The options take over the strings and keys from the local list, so nothing in l is freed
    // here.
    options.num_identityfile = l.n;
    for (int i = 0; i < l.n; i++) {
        options.identityfile[i] = l.files[i];
        options.identity_keys[i] = l.keys[i];
        options.identityfile_userprovided[i] = l.userprovided[i];
    }
    wipe_free(pwname);
    wipe_free(pwdir);
}

// Replaces the paths in place by forms with "~" expanded for the invoking user, releasing the old
// strings.
void expand_known_hosts_paths(char** list, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        char* expanded = tilde_expand_filename(list[i], original_real_uid);
        xfree(list[i]);
        list[i] = expanded;
    }
}

// Signal handler that collects finished children without blocking. It loops because several exits
// can be merged into one SIGCHLD, and it restores errno so that the interrupted code does not see
// a changed value.
void reap_children(int sig) {
    int saved_errno = errno;
    pid_t pid;
    int status;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0 || (pid == -1 && errno == EINTR)) continue;
    mysignal(sig, reap_children);
    errno = saved_errno;
}

void destroy_sensitive_data() {
    for (int i = 0; i < sensitive_data.nkeys; i++) {
        // Slots stay null for host keys that could not be loaded.
        if (sensitive_data.keys[i] == nullptr) continue;
        debug3("clear hostkey %d", i);
        key_free(sensitive_data.keys[i]);
        sensitive_data.keys[i] = nullptr;
    }
    if (sensitive_data.keys != nullptr) xfree(sensitive_data.keys);
    sensitive_data.keys = nullptr;
    for (int i = 0; i < options.num_identityfile; i++) {
        if (options.identityfile[i] != nullptr) xfree(options.identityfile[i]);
        options.identityfile[i] = nullptr;
        if (options.identity_keys[i] != nullptr) key_free(options.identity_keys[i]);
        options.identity_keys[i] = nullptr;
    }
}

// Expands a %-template with the keys of the local command and control path.
char* expand_local(const char* tmpl, const struct passwd* pw, const char* thishost, const char* host_arg,
                   const char* portstr, const char* shorthost, bool with_home) {
    // %d, the home directory, is offered to the local command but not to the control path. %h is
    // the host after HostName was applied, and %n is the word as typed.
    if (with_home)
        return percent_expand(tmpl, "d", pw->pw_dir, "h", host, "l", thishost, "n", host_arg, "r",
                              options.user, "p", portstr, "u", pw->pw_name, "L", shorthost, nullptr);
    return percent_expand(tmpl, "h", host, "l", thishost, "n", host_arg, "r", options.user, "p", portstr, "u",
                          pw->pw_name, "L", shorthost, nullptr);
}

}  // namespace

// The byte counters' reconnect hook.
int wait_for_roaming_reconnect() {
    return client_wait_for_roaming_reconnect();
}

// The client's exit hook.
void cleanup_exit(int status) {
    // The terminal and the blocking state of stdin are restored first, because they are shared
    // with the shell that started the client and would outlast this process.
    leave_raw_mode(options.requesttty == REQUEST_TTY_FORCE);
    if (in_non_blocking_mode) restore_blocking_stdin();
    channel_restore_stdio_fwd_flags();
    // The socket file is removed only by the process that listens on it; a client using another's
    // master has muxserver_sock at -1.
    if (options.controlpath != nullptr && muxserver_sock != -1) unlink(options.controlpath);
    velk_kill_proxy_command();
    // Leaves without running atexit handlers or flushing stdio buffers.
    _exit(status);
}

}  // namespace velk

using namespace velk;

int main(int ac, char** av) {
    sanitise_stdfd();
    progname = velk_get_progname(av[0]);
    // The words are copied before compat_init_setproctitle gets av, and parsing works on the
    // copies. The extra element holds the terminating null of an argument vector.
    saved_av = static_cast<char**>(xcalloc(static_cast<size_t>(ac) + 1, sizeof(char*)));
    for (int i = 0; i < ac; i++) saved_av[i] = xstrdup(av[i]);
    saved_av[ac] = nullptr;
    compat_init_setproctitle(ac, av);
    // Closes descriptors inherited from the parent beyond the three standard ones.
    closefrom(STDERR_FILENO + 1);

    original_real_uid = getuid();
    original_effective_uid = geteuid();
    // With both uids recorded, the program runs as the invoking user from here on and raises its
    // rights just where needed.
    priv_end();
    if (original_real_uid != original_effective_uid) {
        struct rlimit rlim = {0, 0};
        // A program started with another effective uid may hold host keys in memory, so it must
        // not leave a core file.
        if (setrlimit(RLIMIT_CORE, &rlim) < 0) fatal("setrlimit failed: %.100s", strerror(errno));
    }
    struct passwd* pw = getpwuid(original_real_uid);
    if (pw == nullptr) {
        logit("You don't exist, go away!");
        exit(255);
    }
    // load_public_identity_files calls getpwuid again, which may overwrite the static record, so a
    // private copy is kept.
    pw = pwcopy(pw);
    umask(022);
    // Must come before command-line parsing, which writes straight into options.
    initialize_options(&options);

    int first_command_word = parse_command_line(ac);
    // Checked right after parsing, before the name can reach a configuration match or a command
    // template.
    if (!shell_safe_name(host)) {
        char* v = visible(host);
        fprintf(stderr,
                "Refusing host name '%s': shell metacharacters, quotes, blanks, control characters and a "
                "leading '-' are not allowed\n",
                v);
        exit(255);
    }
    crypto_load_providers();
    build_command(first_command_word, ac);
    // -f needs something to run in the background: a command, or -N for forwarding alone.
    if (fork_after_authentication_flag && buffer_len(&command) == 0 && !no_shell_flag)
        fatal("Cannot fork into background without a command to execute.");

    // Logging starts early so that errors in the configuration files are reported. It is set up
    // again below, once the final level is known.
    log_init(progname, options.loglevel == SYSLOG_LEVEL_NOT_SET ? SYSLOG_LEVEL_INFO : options.loglevel,
             SYSLOG_FACILITY_USER, !use_syslog);
    read_configuration(pw, host);
    fill_default_options(&options);
    channel_set_af(options.addressfamily);
    log_init(progname, options.loglevel, SYSLOG_FACILITY_USER, !use_syslog);

    decide_tty();
    seed_rng();
    // Without -l, user@ or a configured name, the local login name is used.
    if (options.user == nullptr) options.user = xstrdup(pw->pw_name);
    if (options.port == 0) {
        struct servent* sp = getservbyname("ssh", "tcp");
        // The services database holds the port in network byte order, hence ntohs; 22 applies when
        // there is no entry.
        options.port = sp != nullptr ? ntohs(sp->s_port) : 22;
    }

    // Keeps the word as typed for %n, because host may be replaced just below.
    char* host_arg = xstrdup(host);
    if (options.hostname != nullptr) {
        // HostName may refer to the typed name: "%h.lan" with host "box" gives "box.lan".
        // Afterwards host and options.hostname are the same string, so it must not be freed
        // through one while the other is in use.
        char* cp = percent_expand(options.hostname, "h", host, nullptr);
        xfree(options.hostname);
        options.hostname = cp;
        host = options.hostname;
    }
    char thishost[NI_MAXHOST];
    if (gethostname(thishost, sizeof(thishost)) == -1) fatal("gethostname: %s", strerror(errno));
    thishost[sizeof(thishost) - 1] = '\0';
    char shorthost[NI_MAXHOST];
    // Copies up to the first dot, so "node1.lab" gives "node1". A name without a dot is copied
    // whole.
    snprintf(shorthost, sizeof(shorthost), "%.*s", static_cast<int>(strcspn(thishost, ".")), thishost);
    char portstr[NI_MAXSERV];
    snprintf(portstr, sizeof(portstr), "%d", options.port);

    // Has to run before the templates are expanded, since afterwards the pasted names can no
    // longer be told from the template's own text.
    check_pasted_names(host_arg);
    if (options.localcommand != nullptr) {
        debug3("expanding LocalCommand: %s", options.localcommand);
        char* cp = options.localcommand;
        options.localcommand = expand_local(cp, pw, thishost, host_arg, portstr, shorthost, true);
        debug3("expanded LocalCommand: %s", options.localcommand);
        xfree(cp);
    }
    if (options.hostkeyalias != nullptr)
        for (char* p = options.hostkeyalias; *p != '\0'; p++)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    // "none" is turned into null here and for the control path, so later code needs to test for
    // null alone.
    if (options.proxycommand != nullptr && strcmp(options.proxycommand, "none") == 0) {
        xfree(options.proxycommand);
        options.proxycommand = nullptr;
    }
    if (options.controlpath != nullptr && strcmp(options.controlpath, "none") == 0) {
        xfree(options.controlpath);
        options.controlpath = nullptr;
    }
    if (options.controlpath != nullptr) {
        // The tilde is expanded before the % keys, so a "~" that comes in through an expanded
        // value is left as it is.
        char* cp = tilde_expand_filename(options.controlpath, original_real_uid);
        xfree(options.controlpath);
        options.controlpath = expand_local(cp, pw, thishost, host_arg, portstr, shorthost, false);
        xfree(cp);
    }
    if (muxclient_command != 0 && options.controlpath == nullptr)
        fatal("No ControlPath specified for \"-O\" command");
    // Needs the fully expanded path. If the call returns, the client goes on to open a connection
    // of its own.
    if (options.controlpath != nullptr) muxclient(options.controlpath);

    // A limit too large for milliseconds in an int is kept as the largest one.
    int timeout_ms = options.connecttimeout > INT_MAX / 1000 ? INT_MAX : options.connecttimeout * 1000;
    // The timeout is passed by address and what remains of it goes to velk_login, so connecting
    // and logging in share one allowance. A privileged local port is requested only when the
    // program started with root rights and the option permits it.
    if (velk_connect(host, &hostaddr, static_cast<unsigned short>(options.port), options.addressfamily,
                     options.connectionattempts, &timeout_ms, options.tcpkeepalive,
                     original_effective_uid == 0 && options.useprivilegedport, options.proxycommand) != 0)
        exit(255);
    if (timeout_ms > 0) debug3("timeout: %d ms remain after connect", timeout_ms);

    load_hostbased_keys();
    if (original_effective_uid == 0) {
        // Root rights are raised once more because changing the ids for good requires them. From
        // here on the files are opened with the user's own rights, including the identity files
        // below.
        priv_start();
        permanently_set_uid(pw);
    }
    if (config == nullptr) {
        char buf[1024];
        // A home directory of "/" gets no second slash, giving "/.velk" instead of "//.velk".
        int r = snprintf(buf, sizeof(buf), "%s%s%s", pw->pw_dir, strcmp(pw->pw_dir, "/") != 0 ? "/" : "",
                         USER_DIR);
        struct stat st;
        // The directory is made only if it is missing, with access for its owner alone. Failure is
        // reported but does not stop the login.
        if (r > 0 && static_cast<size_t>(r) < sizeof(buf) && stat(buf, &st) < 0 && mkdir(buf, 0700) < 0)
            error("Could not create directory '%.200s'.", buf);
    }
    load_public_identity_files();
    expand_known_hosts_paths(options.globalknownhostsfile, options.num_globalknownhostsfile);
    expand_known_hosts_paths(options.userknownhostsfile, options.num_userknownhostsfile);

    // Writing to a closed connection then fails with EPIPE, which can be handled, instead of
    // killing the process.
    mysignal(SIGPIPE, SIG_IGN);
    mysignal(SIGCHLD, reap_children);

    velk_login(&sensitive_data, host, reinterpret_cast<struct sockaddr*>(&hostaddr),
               static_cast<unsigned short>(options.port), pw, timeout_ms);
    if (packet_connection_is_on_socket())
        verbose("Authenticated to %s ([%s]:%d).", host, get_remote_ipaddr(), get_remote_port());
    else
        verbose("Authenticated to %s (via proxy).", host);

    // The keys have served their purpose once login is done, so they are released before the
    // session, which may run for a long time.
    destroy_sensitive_data();
    int exit_status = compat20 ? run_session_v2() : run_session_v1();

    // A normal end repeats the socket and proxy clean-up of cleanup_exit, because returning from
    // main does not go through it.
    packet_close();
    if (options.controlpath != nullptr && muxserver_sock != -1) unlink(options.controlpath);
    velk_kill_proxy_command();
    return exit_status;
}
