// Runs the key-file and signature code for Python tests that compare it with
// independent implementations. One command per run:
//
//   gen TYPE BITS FILE PASS COMMENT   new key saved to FILE, public line to FILE.pub
//   pub FILE PASS                     prints the public line of a private key file
//   save IN INPASS OUT OUTPASS        loads a private key file and saves it again
//   sign FILE PASS DATA SIG [FLAGS]   signs the bytes of DATA, writes the blob to SIG
//   verify PUB DATA SIG [FLAGS]       prints 1, 0 or -1 for the signature over DATA
//
// TYPE is a name key_type_from_name knows ("rsa", "dsa", "ecdsa", "rsa1");
// FLAGS are the peer-compatibility flags (decimal or 0x hex) in force.
// Exit status 0 on success, 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/authfile.h"
#include "crypto/key.h"
#include "crypto/providers.h"
#include "protocol/compat.h"
#include "support/log.h"
#include "support/xmalloc.h"

using namespace velk;

namespace {

std::vector<unsigned char> slurp(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool spill(const char* path, const unsigned char* p, size_t len) {
    FILE* f = fopen(path, "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(p, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

bool write_public(const KeyRecord* k, FILE* f, const char* comment) {
    if (key_write(k, f) != 1) return false;
    if (comment != nullptr) fprintf(f, " %s", comment);
    fputc('\n', f);
    return true;
}

uint32_t flags_arg(int argc, char** argv, int i) {
    return argc > i ? static_cast<uint32_t>(strtoul(argv[i], nullptr, 0)) : 0;
}

int cmd_gen(int argc, char** argv) {
    if (argc != 7) return 1;
    KeyRecord* k = key_generate(key_type_from_name(argv[2]), static_cast<uint32_t>(atoi(argv[3])));
    int ok = key_save_private(k, argv[4], argv[5], argv[6]);
    if (ok) {
        std::string pub = std::string(argv[4]) + ".pub";
        FILE* f = fopen(pub.c_str(), "w");
        ok = f != nullptr && write_public(k, f, argv[6]);
        if (f != nullptr) fclose(f);
    }
    key_free(k);
    return ok ? 0 : 1;
}

int cmd_pub(int argc, char** argv) {
    if (argc != 4) return 1;
    KeyRecord* k = key_load_private(argv[2], argv[3], nullptr);
    if (k == nullptr) return 1;
    bool ok = write_public(k, stdout, nullptr);
    key_free(k);
    return ok ? 0 : 1;
}

int cmd_save(int argc, char** argv) {
    if (argc != 6) return 1;
    char* comment = nullptr;
    KeyRecord* k = key_load_private(argv[2], argv[3], &comment);
    if (k == nullptr) return 1;
    int ok = key_save_private(k, argv[4], argv[5], comment);
    key_free(k);
    xfree(comment);
    return ok ? 0 : 1;
}

int cmd_sign(int argc, char** argv) {
    if (argc != 6 && argc != 7) return 1;
    KeyRecord* k = key_load_private(argv[2], argv[3], nullptr);
    if (k == nullptr) return 1;
    datafellows = flags_arg(argc, argv, 6);
    std::vector<unsigned char> data = slurp(argv[4]);
    unsigned char* sig = nullptr;
    uint32_t len = 0;
    int ok = key_sign(k, &sig, &len, data.data(), static_cast<uint32_t>(data.size())) == 0 &&
             spill(argv[5], sig, len);
    if (sig != nullptr) xfree(sig);
    key_free(k);
    return ok ? 0 : 1;
}

int cmd_verify(int argc, char** argv) {
    if (argc != 5 && argc != 6) return 1;
    KeyRecord* k = key_load_public(argv[2], nullptr);
    if (k == nullptr) return 1;
    datafellows = flags_arg(argc, argv, 5);
    std::vector<unsigned char> data = slurp(argv[3]);
    std::vector<unsigned char> sig = slurp(argv[4]);
    int r = key_verify(k, sig.data(), static_cast<uint32_t>(sig.size()), data.data(),
                       static_cast<uint32_t>(data.size()));
    printf("%d\n", r);
    key_free(k);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    log_init("test-helper-keyfile", SYSLOG_LEVEL_DEBUG3, SYSLOG_FACILITY_USER, 1);
    crypto_load_providers();
    if (argc < 2) return 1;
    std::string cmd = argv[1];
    if (cmd == "gen") return cmd_gen(argc, argv);
    if (cmd == "pub") return cmd_pub(argc, argv);
    if (cmd == "save") return cmd_save(argc, argv);
    if (cmd == "sign") return cmd_sign(argc, argv);
    if (cmd == "verify") return cmd_verify(argc, argv);
    return 1;
}
