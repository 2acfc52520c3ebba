// velk-keygen: the settings filled by its command line and read by its jobs,
// the steps the jobs share, and the jobs themselves. One run does one job;
// every job ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/bn.h>

#include "crypto/fingerprint.h"
#include "support/log.h"

struct passwd;

namespace velk {

struct KeyRecord;

constexpr size_t KEYGEN_FILENAME_SIZE = 1024;
constexpr size_t KEYGEN_HOSTNAME_SIZE = 256;

// conversion formats of -m
enum ConvertFormat : int {
    FMT_RFC4716 = 0,
    FMT_PKCS8 = 1,
    FMT_PEM = 2,
};

struct KeygenSettings {
    char identity_file[KEYGEN_FILENAME_SIZE];
    int have_identity;
    char* identity_passphrase;      // -P
    char* identity_new_passphrase;  // -N
    char* identity_comment;         // -C
    char* key_type_name;            // -t
    uint32_t bits;                  // -b; 0 takes the type's default
    int quiet;
    LogLevel log_level;
    int print_fingerprint;                   // -l
    int print_bubblebabble;                  // -B
    int find_host, delete_host, hash_hosts;  // -F, -R, -H
    int print_generic;                       // -g
    int change_passphrase, change_comment;   // -p, -c
    int print_public;                        // -y
    int convert_to, convert_from;            // -e/-x, -i/-X
    int convert_format;
    char* pkcs11provider;    // -D
    int show_cert;           // -L
    char* ca_key_path;       // -s
    char* cert_key_id;       // -I
    char* cert_principals;   // -n
    uint32_t cert_key_type;  // 1 user, 2 host
    uint64_t cert_serial;
    uint64_t cert_valid_from, cert_valid_to;
    uint32_t certflags_flags;
    char* certflags_command;
    char* certflags_src_addr;
    char hostname[KEYGEN_HOSTNAME_SIZE];

    // Taken from the command line for one job each.
    char* rr_hostname;                            // -F, -R, -r: the last one wins
    int gen_krl, update_krl, check_krl;           // -k, -u, -Q
    int gen_all_hostkeys;                         // -A
    int do_gen_candidates, do_screen_candidates;  // -G, -T
    char out_file[KEYGEN_FILENAME_SIZE];          // -G, -T
    char* checkpoint;                             // -K
    uint32_t memory;                              // -M, megabytes
    uint32_t generator_wanted;                    // -W
    uint32_t trials;                              // -a
    BIGNUM* start;                                // -S
    unsigned long start_lineno;                   // -j
    unsigned long lines_to_process;               // -J
};

// The process-wide settings, at their defaults until the command line is read.
extern KeygenSettings keygen;
void keygen_settings_reset();

// The program's name for messages ("velk-keygen" until set).
extern const char* keygen_progname;

// One row of the host keys that -A creates and -r prints.
struct HostKeyFileRow {
    const char* key_type;  // as -t takes it
    const char* display;
    const char* path;
};
// Ends with a row of null members.
extern const HostKeyFileRow host_key_files[];

// ---- Steps shared by the jobs ----

// Fills in the type's default size and refuses sizes the type cannot have
// (exits 1 or is fatal).
void check_key_bits(int type, uint32_t* bitsp);
// Asks for identity_file on the terminal, offering the default for -t.
void ask_key_filename(const struct passwd* pw, const char* prompt);
// The private key in filename, asking for its passphrase when the empty one
// does not open it; null on failure.
KeyRecord* load_private_with_prompt(const char* filename);
// Digest and form of every fingerprint the tool prints (-B or not).
FingerprintDigest keygen_fingerprint_digest();
FingerprintFormat keygen_fingerprint_format();
// "%s\n" with the key's random-art picture when logging is above INFO.
void print_randomart_if_verbose(const KeyRecord* key);
// Writes "<key text> <comment>\n" to filename plus ".pub" (mode 0644);
// exits 1 when the file cannot be made.
void save_public_key_file(const char* filename, const KeyRecord* public_key, const char* comment);
// "<size> <fingerprint> <comment> (<type>)\n", and the random art when verbose.
void print_fingerprint_line(const KeyRecord* key, const char* comment);
// A protocol-1 key at *cpp, else a key of any other type; null when neither.
KeyRecord* read_any_key(char** cpp);
// Zero-fills and frees a passphrase; null does nothing.
void free_passphrase(char* passphrase);

// ---- Jobs of key generation ----

[[noreturn]] void generate_key_pair(struct passwd* pw);
void generate_missing_host_keys(struct passwd* pw);

// ---- Inspection and maintenance ----

[[noreturn]] void print_public_of_private(struct passwd* pw);
[[noreturn]] void print_fingerprints(struct passwd* pw);
[[noreturn]] void change_key_passphrase(struct passwd* pw);
[[noreturn]] void change_key_comment(struct passwd* pw);
// 1 when records were printed, 0 when the file does not exist.
int print_dns_records(struct passwd* pw, const char* filename, const char* hostname);

// ---- Jobs that arrive with their own modules ----

[[noreturn]] void list_token_keys(struct passwd* pw);
[[noreturn]] void generate_revocation_list(struct passwd* pw, int updating, int argc, char** argv);
[[noreturn]] void check_revocation_list(struct passwd* pw, int argc, char** argv);
[[noreturn]] void do_ca_sign(struct passwd* pw, int argc, char** argv);
[[noreturn]] void print_certificate(struct passwd* pw);
[[noreturn]] void edit_known_hosts(struct passwd* pw, const char* name);
[[noreturn]] void do_convert_to(struct passwd* pw);
[[noreturn]] void do_convert_from(struct passwd* pw);
[[noreturn]] void generate_moduli_candidates(struct passwd* pw);
[[noreturn]] void screen_moduli_candidates(struct passwd* pw);
void parse_cert_option(const char* opt);
// The key on the -D token whose public half equals the key in path.
KeyRecord* load_pkcs11_key(const char* path);
void parse_cert_validity(const char* timespec);

}  // namespace velk
