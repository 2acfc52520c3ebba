// Runs the cipher, MAC and UMAC code on data given as hex, one command per
// line on standard input, one answer line per command on standard output:
//   crypt NAME DIR KEY IV AADLEN AUTHLEN PACKET...   (DIR 1 encrypt, 0 decrypt)
//   keystring NAME DIR PASSPHRASE PACKET              (passphrase in hex)
//   mac NAME KEY SEQNO DATA
//   umac BITS KEY NONCE DATA                          (BITS 64 or 128)
// "-" stands for no IV or empty data. Packets of one crypt line run through
// one cipher state, so chaining, counters and nonces carry from one to the next.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "crypto/providers.h"
#include "crypto/umac.h"
#include "support/log.h"

using namespace velk;

namespace {

// "-" gives an empty vector, and every other token is read two digits per byte, so "0aff" becomes
// 0x0a, 0xff. An odd digit count ends in fatal rather than dropping half a byte.
std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    if (s == "-") return out;
    if (s.size() % 2) fatal("odd hex string");
    for (size_t i = 0; i < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// The inverse of unhex, with "-" again standing for no bytes, so that an empty result still shows
// up as a token in the answer line.
std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s.empty() ? "-" : s;
}

const CipherDescriptor* find_cipher(const std::string& name) {
    const CipherDescriptor* c = cipher_by_name(name.c_str());
    if (c == nullptr) fatal("unknown cipher %s", name.c_str());
    return c;
}

// Each remaining token of the line is one packet: aadlen bytes of additional data, then the
// payload, then the tag if the direction is decrypt.
void run_packets(CipherState* cc, std::istringstream& in, uint32_t aadlen, uint32_t authlen) {
    std::string tok, line;
    while (in >> tok) {
        auto src = unhex(tok);
        // With aadlen 4 and authlen 16, encrypting 36 bytes gives len 32 and prints 52 bytes.
        // Decrypting those 52 gives tag_in 16, len 32 again, and prints 36.
        uint32_t tag_in = cc->direction == CIPHER_DECRYPT ? authlen : 0;
        // This has to come before the subtraction, which is unsigned and would wrap to a huge
        // length.
        if (src.size() < aadlen + tag_in) fatal("packet too short");
        uint32_t len = static_cast<uint32_t>(src.size()) - aadlen - tag_in;
        // The buffer has room for a tag in both directions; outlen decides how much of it is
        // printed.
        std::vector<uint8_t> dst(aadlen + len + authlen);
        cipher_crypt(cc, dst.data(), src.data(), len, aadlen, authlen);
        size_t outlen = aadlen + len + (cc->direction == CIPHER_ENCRYPT ? authlen : 0);
        line += (line.empty() ? "" : " ") + hex(dst.data(), outlen);
    }
    // Results are collected first so that a command with several packets still gives one answer
    // line. std::endl flushes, letting a caller on a pipe read the answer before it sends the next
    // command.
    std::cout << line << std::endl;
}

void cmd_crypt(std::istringstream& in) {
    std::string name, key, iv;
    int dir;
    uint32_t aadlen, authlen;
    in >> name >> dir >> key >> iv >> aadlen >> authlen;
    auto k = unhex(key), v = unhex(iv);
    CipherState cc{};
    // The text of the IV is tested, not the vector, because data() of an empty vector need not be
    // null.
    cipher_init(&cc, find_cipher(name), k.data(), static_cast<uint32_t>(k.size()),
                iv == "-" ? nullptr : v.data(), static_cast<uint32_t>(v.size()), dir);
    run_packets(&cc, in, aadlen, authlen);
    cipher_cleanup(&cc);
}

void cmd_keystring(std::istringstream& in) {
    std::string name, pass;
    int dir;
    in >> name >> dir >> pass;
    // Hex keeps a passphrase with spaces in it a single token for the >> above.
    auto p = unhex(pass);
    std::string passphrase(p.begin(), p.end());
    CipherState cc{};
    cipher_set_key_string(&cc, find_cipher(name), passphrase.c_str(), dir);
    // No additional data and no tag, so the whole packet is payload.
    run_packets(&cc, in, 0, 0);
    cipher_cleanup(&cc);
}

void cmd_mac(std::istringstream& in) {
    std::string name, key, data;
    uint32_t seqno;
    in >> name >> key >> seqno >> data;
    auto k = unhex(key), d = unhex(data);
    MacSpec mac{};
    // mac_setup comes first because it supplies the key_len that the key is checked against. A
    // longer key is accepted.
    if (mac_setup(&mac, name.c_str()) != 0) fatal("unknown mac %s", name.c_str());
    if (k.size() < mac.key_len) fatal("short mac key");
    // mac borrows the storage of k, so k must stay alive and unchanged while mac is in use.
    mac.key = k.data();
    if (mac_init(&mac) != 0) fatal("mac_init failed");
    uint8_t* m = mac_compute(&mac, seqno, d.data(), static_cast<int>(d.size()));
    std::cout << hex(m, mac.mac_len) << std::endl;
    mac_clear(&mac);
}

void cmd_umac(std::istringstream& in) {
    std::string key, nonce, data;
    int bits;
    in >> bits >> key >> nonce >> data;
    auto k = unhex(key), n = unhex(nonce), d = unhex(data);
    // The UMAC calls take bare pointers for key and nonce, so their lengths can only be checked
    // here.
    if (k.size() != 16 || n.size() != 8) fatal("bad umac key or nonce");
    uint8_t tag[16];
    if (bits == 64) {
        UmacContext* ctx = umac_new(k.data());
        umac_update(ctx, d.data(), d.size());
        umac_final(ctx, tag, n.data());
        umac_delete(ctx);
    } else {
        Umac128Context* ctx = umac128_new(k.data());
        umac128_update(ctx, d.data(), d.size());
        umac128_final(ctx, tag, n.data());
        umac128_delete(ctx);
    }
    // One 16-byte buffer serves both variants: 64 bits print 8 bytes of it, 128 bits print all 16.
    std::cout << hex(tag, static_cast<size_t>(bits / 8)) << std::endl;
}

}  // namespace

int main() {
    log_init("test-helper-cipher", SYSLOG_LEVEL_ERROR, SYSLOG_FACILITY_USER, 1);
    crypto_load_providers();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        // A blank input line leaves cmd empty and so ends in the fatal below, like an unknown
        // command.
        if (cmd == "crypt")
            cmd_crypt(in);
        else if (cmd == "keystring")
            cmd_keystring(in);
        else if (cmd == "mac")
            cmd_mac(in);
        else if (cmd == "umac")
            cmd_umac(in);
        else
            fatal("unknown command %s", cmd.c_str());
    }
    return 0;
}
