// Drives the key module for the interoperability tests:
//   keytool gen TYPE BITS          public text line, then the private key as PEM
//   keytool show                   one JSON object per key line read from stdin
//   keytool certify CA.pem SUBJECT.pub VERSION(0|1) user|host SERIAL KEYID
//                   PRINCIPALS|- AFTER BEFORE CRITICAL|- EXTENSIONS|-
//                                  the signed certificate's text line
// CRITICAL is "name=data;name=data", EXTENSIONS "name;name" (empty data).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "crypto/fingerprint.h"
#include "crypto/key.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"

using namespace velk;

namespace {

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex(const void* p, size_t len) {
    std::string out;
    // Two digits and the terminator that snprintf writes.
    char buf[3];
    for (size_t i = 0; i < len; i++) {
        snprintf(buf, sizeof(buf), "%02x", static_cast<const unsigned char*>(p)[i]);
        out += buf;
    }
    return out;
}

// Copies the string that key_fingerprint allocates and releases the original, so that describe can
// use the result inside one long expression.
std::string fp(const KeyRecord* k, FingerprintDigest d, FingerprintFormat f) {
    char* s = key_fingerprint(k, d, f);
    std::string r(s);
    xfree(s);
    return r;
}

std::string text_of(const KeyRecord* k) {
    char* out = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&out, &len);
    key_write(k, f);
    // The stream must be closed before out and len are read, since open_memstream only settles
    // them on a flush or close. The buffer comes from the C library, hence free and not xfree
    // below.
    fclose(f);
    std::string s(out, len);
    free(out);
    return s;
}

// (name, data) pairs of a certificate's option buffer as a JSON list.
std::string option_list(const ByteBuffer* options) {
    // Reading strings from a buffer consumes it, so the loop runs on a copy and leaves the options
    // in the certificate as they were.
    ByteBuffer b;
    buffer_init(&b);
    buffer_append(&b, buffer_ptr(options), buffer_len(options));
    std::string out = "[";
    while (buffer_len(&b) > 0) {
        uint32_t nlen, dlen;
        // These pointers are not separate allocations to be freed. They are used up within this
        // pass, before buffer_free releases the copy.
        const void* name = buffer_get_string_ptr(&b, &nlen);
        const void* data = buffer_get_string_ptr(&b, &dlen);
        // A size above 1 means that something already follows the opening bracket, so a comma is
        // due.
        if (out.size() > 1) out += ",";
        // Data may be binary and is shown as hex, including the length of any string nested inside
        // it.
        out += "[" + json_string(std::string(static_cast<const char*>(name), nlen)) + "," +
               json_string(hex(data, dlen)) + "]";
    }
    buffer_free(&b);
    return out + "]";
}

std::string describe(const KeyRecord* k) {
    std::string out = "{\"type\":" + json_string(key_type(k)) + ",\"size\":" + std::to_string(key_size(k)) +
                      ",\"name\":" + json_string(key_velk_name(k)) +
                      ",\"md5\":" + json_string(fp(k, FP_MD5, FP_HEX)) +
                      ",\"sha1\":" + json_string(fp(k, FP_SHA1, FP_HEX)) +
                      ",\"sha256\":" + json_string(fp(k, FP_SHA256, FP_HEX)) +
                      ",\"bb_sha1\":" + json_string(fp(k, FP_SHA1, FP_BUBBLEBABBLE)) +
                      ",\"art_md5\":" + json_string(fp(k, FP_MD5, FP_RANDOMART)) +
                      ",\"art_sha256\":" + json_string(fp(k, FP_SHA256, FP_RANDOMART)) +
                      ",\"text\":" + json_string(text_of(k));
    if (key_is_cert(k)) {
        const KeyCertificate* c = k->cert;
        // The serial and the validity times are 64-bit and go out as strings, since many JSON
        // readers hold numbers as doubles and lose precision above 2^53.
        out += ",\"cert_type\":" + json_string(key_cert_type(k)) +
               ",\"serial\":" + json_string(std::to_string(c->serial)) +
               ",\"key_id\":" + json_string(c->key_id) + ",\"principals\":[";
        for (uint32_t i = 0; i < c->nprincipals; i++) out += (i ? "," : "") + json_string(c->principals[i]);
        out += "],\"valid_after\":" + json_string(std::to_string(c->valid_after)) +
               ",\"valid_before\":" + json_string(std::to_string(c->valid_before)) +
               ",\"critical\":" + option_list(&c->critical) +
               ",\"extensions\":" + option_list(&c->extensions) +
               ",\"ca_sha256\":" + json_string(fp(c->signature_key, FP_SHA256, FP_HEX));
    }
    return out + "}";
}

int cmd_gen(const char* type_name, const char* bits) {
    KeyType type = key_type_from_name(type_name);
    KeyRecord* k = key_generate(type, static_cast<uint32_t>(strtoul(bits, nullptr, 10)));
    if (key_write(k, stdout) != 1) return 1;
    // key_write does not end the line itself. The break also separates the public line from the
    // PEM block, so a reader can split the output at the first newline.
    printf("\n");
    // The key sits in the member that matches its type, so the first non-null one is taken. It
    // still belongs to k and is released by key_free.
    EVP_PKEY* pkey = k->rsa ? k->rsa : k->dsa ? k->dsa : k->ecdsa;
    // The null cipher argument makes OpenSSL write the private key unencrypted.
    PEM_write_PrivateKey(stdout, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    key_free(k);
    return 0;
}

int cmd_show() {
    char line[65536];
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        // Cuts at the first CR or LF. On a last line without either, strcspn returns the full
        // length and this merely rewrites the terminator.
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0') continue;
        // The type has to be chosen before key_read runs: a leading digit selects KEY_RSA1,
        // anything else starts as KEY_UNSPEC.
        KeyRecord* k = key_new(line[0] >= '0' && line[0] <= '9' ? KEY_RSA1 : KEY_UNSPEC);
        // key_read takes the address of a char pointer, which an array cannot provide.
        char* cp = line;
        // A refused line is answered too, so the output has one line for each non-empty input
        // line, in the same order.
        if (key_read(k, &cp) == 1)
            printf("%s\n", describe(k).c_str());
        else
            printf("{\"error\":\"refused\"}\n");
        key_free(k);
    }
    return 0;
}

// Returns null if the file cannot be opened or holds no readable PEM key. For the three types
// handled below, the record takes over pkey, which is therefore not freed here.
KeyRecord* load_private(const char* path) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) return nullptr;
    EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (pkey == nullptr) return nullptr;
    KeyRecord* k = key_new(KEY_UNSPEC);
    switch (EVP_PKEY_get_base_id(pkey)) {
        case EVP_PKEY_RSA:
            k->type = KEY_RSA;
            k->rsa = pkey;
            break;
        case EVP_PKEY_DSA:
            k->type = KEY_DSA;
            k->dsa = pkey;
            break;
        case EVP_PKEY_EC:
            k->type = KEY_ECDSA;
            // An EC key needs its curve recorded next to it, and the curve is worked out from the
            // key itself.
            k->ecdsa_nid = key_ecdsa_key_to_nid(&pkey);
            k->ecdsa = pkey;
            break;
        default:
            EVP_PKEY_free(pkey);
            break;
    }
    return k;
}

// Only the first line of the file is read. The file is closed before the result of fgets is
// checked, so both outcomes release it.
KeyRecord* load_public(const char* path) {
    FILE* f = fopen(path, "r");
    if (f == nullptr) return nullptr;
    char line[65536];
    char* got = fgets(line, sizeof(line), f);
    fclose(f);
    if (got == nullptr) return nullptr;
    KeyRecord* k = key_new(KEY_UNSPEC);
    char* cp = line;
    if (key_read(k, &cp) != 1) {
        key_free(k);
        return nullptr;
    }
    return k;
}

// Empty pieces are kept: "a,,b" gives "a", "", "b", and an empty argument gives one empty string.
// Only "-" gives an empty list.
std::vector<std::string> split(const char* s, char sep) {
    std::vector<std::string> out;
    if (strcmp(s, "-") == 0) return out;
    std::string cur;
    for (const char* p = s;; p++) {
        // The terminator counts as a separator, which is how the last piece gets stored before the
        // loop ends.
        if (*p == sep || *p == '\0') {
            out.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return out;
}

// The caller passes argv + 2, so index 0 is the CA file and index 10 the extensions.
int cmd_certify(char** argv) {
    KeyRecord* ca = load_private(argv[0]);
    KeyRecord* k = load_public(argv[1]);
    if (ca == nullptr || k == nullptr) {
        fprintf(stderr, "cannot load keys\n");
        return 1;
    }
    // This must succeed before k->cert is used below. The second argument is true for VERSION 0.
    if (key_to_certified(k, strcmp(argv[2], "0") == 0) != 0) return 1;
    KeyCertificate* c = k->cert;
    // Any word other than "host" gives a user certificate.
    c->type = strcmp(argv[3], "host") == 0 ? CERT_TYPE_HOST : CERT_TYPE_USER;
    c->serial = strtoull(argv[4], nullptr, 10);
    c->key_id = xstrdup(argv[5]);
    std::vector<std::string> principals = split(argv[6], ',');
    c->nprincipals = static_cast<uint32_t>(principals.size());
    // With "-" for the principals the count is 0 and nothing is allocated. Otherwise the names are
    // copied one by one, because the certificate outlives this function's vector elements only
    // through its own strings.
    if (c->nprincipals > 0) c->principals = static_cast<char**>(xcalloc(c->nprincipals, sizeof(char*)));
    for (uint32_t i = 0; i < c->nprincipals; i++) c->principals[i] = xstrdup(principals[i].c_str());
    c->valid_after = strtoull(argv[7], nullptr, 10);
    c->valid_before = strtoull(argv[8], nullptr, 10);
    for (const std::string& opt : split(argv[9], ';')) {
        // The first '=' splits the option, so "x=a=b" has the name "x" and the data "a=b". Without
        // one, eq is npos, substr(0, eq) yields the whole text as the name, and the data is empty.
        size_t eq = opt.find('=');
        buffer_put_cstring(&c->critical, opt.substr(0, eq).c_str());
        std::string data = eq == std::string::npos ? "" : opt.substr(eq + 1);
        // Option data is itself a string inside the data string.
        ByteBuffer inner;
        buffer_init(&inner);
        buffer_put_cstring(&inner, data.c_str());
        // For "x=ab" the inner buffer holds a 4-byte length and the two letters, so the outer data
        // string is 6 bytes long. Empty data still produces an inner string of length 0.
        buffer_put_string(&c->critical, buffer_ptr(&inner), buffer_len(&inner));
        buffer_free(&inner);
    }
    for (const std::string& ext : split(argv[10], ';')) {
        buffer_put_cstring(&c->extensions, ext.c_str());
        // The empty string cannot be left out: option_list reads names and data in pairs. Entries
        // are stored in the order given on the command line, without sorting.
        buffer_put_string(&c->extensions, nullptr, 0);
    }
    // Signing comes last because the signature covers the fields filled in above; a later change
    // would invalidate it.
    if (key_certify(k, ca) != 0) return 1;
    key_write(k, stdout);
    printf("\n");
    key_free(k);
    key_free(ca);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    log_init("keytool", SYSLOG_LEVEL_ERROR, SYSLOG_FACILITY_USER, 1);
    if (argc == 4 && strcmp(argv[1], "gen") == 0) return cmd_gen(argv[2], argv[3]);
    if (argc == 2 && strcmp(argv[1], "show") == 0) return cmd_show();
    // The program name, the word "certify" and its eleven arguments make 13. A list that is not
    // wanted must be given as "-", not omitted.
    if (argc == 13 && strcmp(argv[1], "certify") == 0) return cmd_certify(argv + 2);
    fprintf(stderr, "usage: keytool gen|show|certify ...\n");
    return 2;
}
