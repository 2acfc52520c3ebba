// Drives the wire encodings and base64 from a line protocol so that Python
// can compare them with independent encoders. One command per input line,
// one answer per output line: "OK field..." or "ERR". Byte fields are hex,
// "-" for an empty one; numbers are decimal; big numbers are hex ("-" prefix
// for negative on input).
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/base64.h"
#include "support/bufaux.h"
#include "support/buffer.h"
#include "support/xmalloc.h"

using namespace velk;

namespace {

using Bytes = std::vector<unsigned char>;

// unique_ptr needs a deleter type for each OpenSSL object, so these three release their object on
// any exit, including a BadInput thrown halfway through a command.
struct BnFree {
    void operator()(BIGNUM* bn) const {
        BN_free(bn);
    }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const {
        EC_GROUP_free(g);
    }
};
struct PointFree {
    void operator()(EC_POINT* p) const {
        EC_POINT_free(p);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// A buffer that frees itself whichever way a command ends.
struct Buf {
    ByteBuffer b;
    Buf() {
        buffer_init(&b);
    }
    // Delegating to Buf() first means the object counts as constructed before the append, so the
    // destructor still runs if the body throws. Empty input skips the append because an empty
    // vector's data() may be null.
    explicit Buf(const Bytes& in) : Buf() {
        if (!in.empty()) buffer_append(&b, in.data(), static_cast<uint32_t>(in.size()));
    }
    ~Buf() {
        buffer_free(&b);
    }
    // A copy would hold the same ByteBuffer members, and both destructors would then call
    // buffer_free on them.
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
};

// Thrown when the command line itself is malformed. main answers it with "BAD", which keeps it
// apart from "ERR", the answer when the code being driven refuses well-formed input.
struct BadInput {};

// Empty data becomes "-" so that the answer keeps a fixed number of space-separated fields.
std::string hex(const void* p, size_t n) {
    if (n == 0) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        unsigned c = static_cast<const unsigned char*>(p)[i];
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::string hex(const ByteBuffer& b) {
    return hex(buffer_ptr(&b), buffer_len(&b));
}

// Inverse of hex, with "-" giving no bytes. A pair that does not start as a number makes stoi
// throw std::invalid_argument, which main catches as a logic_error.
Bytes unhex(const std::string& s) {
    Bytes out;
    if (s == "-") return out;
    if (s.size() % 2 != 0) throw BadInput{};
    for (size_t i = 0; i < s.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

BnPtr bn_from_hex(const std::string& s) {
    BIGNUM* bn = nullptr;
    // BN_hex2bn returns how many characters it used, counting a leading minus, so anything short
    // of the full length means trailing junk: "12zz" yields 2 against a size of 4 and is refused.
    // bn may already be allocated by then, hence the free before the throw.
    if (BN_hex2bn(&bn, s.c_str()) != static_cast<int>(s.size())) {
        BN_free(bn);
        throw BadInput{};
    }
    return BnPtr(bn);
}

// BN_bn2hex writes upper-case digits in whole bytes, so the result is lowered and its leading
// zeros dropped to give one spelling per value: "0ABC" becomes "abc", and zero, which would end up
// empty, becomes "0".
std::string bn_hex(const BIGNUM* bn) {
    char* s = BN_bn2hex(bn);
    std::string out(s);
    OPENSSL_free(s);
    for (auto& c : out) c = static_cast<char>(tolower(c));
    size_t digits = out.find_first_not_of('0');
    return digits == std::string::npos ? "0" : out.substr(digits);
}

GroupPtr curve(const std::string& name) {
    int nid = name == "nistp256"   ? NID_X9_62_prime256v1
              : name == "nistp384" ? NID_secp384r1
              : name == "nistp521" ? NID_secp521r1
                                   : NID_undef;
    if (nid == NID_undef) throw BadInput{};
    return GroupPtr(EC_GROUP_new_by_curve_name(nid));
}

std::string text_of(const std::string& hexfield) {
    Bytes raw = unhex(hexfield);
    return std::string(raw.begin(), raw.end());
}

// T is the type the reader stores into, and v is used only after the reader has returned 0. The
// bytes left in the buffer follow the value, which shows how much was consumed: get_char on "41ff"
// answers "OK 65 ff".
template <typename T>
std::string get_uint(const std::string& arg, int (*reader)(T*, ByteBuffer*)) {
    Buf in(unhex(arg));
    T v;
    if (reader(&v, &in.b) != 0) return "ERR";
    return "OK " + std::to_string(static_cast<unsigned long long>(v)) + " " + hex(in.b);
}

std::string run(const std::string& cmd, const std::vector<std::string>& args) {
    // A missing argument is bad input; surplus ones are ignored.
    auto arg = [&](size_t i) -> const std::string& {
        if (i >= args.size()) throw BadInput{};
        return args[i];
    };
    if (cmd == "put_char" || cmd == "put_short" || cmd == "put_int" || cmd == "put_int64") {
        // Values too wide for the command are cut by the casts below, not refused: put_short with
        // 65537 encodes 1. Only text that is no number, or exceeds 64 bits, throws here.
        unsigned long long v = std::stoull(arg(0));
        Buf out;
        if (cmd == "put_char") buffer_put_char(&out.b, static_cast<int>(v));
        if (cmd == "put_short") buffer_put_short(&out.b, static_cast<uint16_t>(v));
        if (cmd == "put_int") buffer_put_int(&out.b, static_cast<uint32_t>(v));
        if (cmd == "put_int64") buffer_put_int64(&out.b, v);
        return "OK " + hex(out.b);
    }
    if (cmd == "get_char") return get_uint<unsigned char>(arg(0), buffer_get_char_ret);
    if (cmd == "get_short") return get_uint<uint16_t>(arg(0), buffer_get_short_ret);
    if (cmd == "get_int") return get_uint<uint32_t>(arg(0), buffer_get_int_ret);
    if (cmd == "get_int64") return get_uint<uint64_t>(arg(0), buffer_get_int64_ret);
    if (cmd == "put_string" || cmd == "put_cstring") {
        Bytes v = unhex(arg(0));
        Buf out;
        if (cmd == "put_string") {
            buffer_put_string(&out.b, v.data(), static_cast<uint32_t>(v.size()));
        } else {
            // Passed as a C string, so encoding stops at the first zero byte: "610062" sends just
            // "a", whereas put_string sends all three bytes.
            buffer_put_cstring(&out.b, text_of(arg(0)).c_str());
        }
        return "OK " + hex(out.b);
    }
    if (cmd == "get_string" || cmd == "get_cstring") {
        Buf in(unhex(arg(0)));
        uint32_t len = 0;
        void* v =
            cmd == "get_string" ? buffer_get_string_ret(&in.b, &len) : buffer_get_cstring_ret(&in.b, &len);
        if (v == nullptr) return "ERR";
        std::string out = "OK " + hex(v, len) + " " + hex(in.b);
        // The getters return an allocated copy that the caller must release, after hex has read
        // it.
        xfree(v);
        return out;
    }
    if (cmd == "get_string_ptr") {
        Buf in(unhex(arg(0)));
        uint32_t len = 0;
        // Unlike get_string, nothing is freed here; the result is turned into hex while the buffer
        // still exists.
        const void* v = buffer_get_string_ptr_ret(&in.b, &len);
        if (v == nullptr) return "ERR";
        return "OK " + hex(v, len) + " " + hex(in.b);
    }
    if (cmd == "put_mpint" || cmd == "put_bignum1") {
        BnPtr v = bn_from_hex(arg(0));
        Buf out;
        int r = cmd == "put_mpint" ? buffer_put_bignum2_ret(&out.b, v.get())
                                   : buffer_put_bignum_ret(&out.b, v.get());
        return r == 0 ? "OK " + hex(out.b) : "ERR";
    }
    if (cmd == "get_mpint" || cmd == "get_bignum1") {
        Buf in(unhex(arg(0)));
        BnPtr v(BN_new());
        int r = cmd == "get_mpint" ? buffer_get_bignum2_ret(&in.b, v.get())
                                   : buffer_get_bignum_ret(&in.b, v.get());
        return r == 0 ? "OK " + bn_hex(v.get()) + " " + hex(in.b) : "ERR";
    }
    if (cmd == "put_ecpoint") {
        GroupPtr g = curve(arg(0));
        PointPtr p(EC_POINT_new(g.get()));
        BnPtr x = bn_from_hex(arg(1));
        BnPtr y = bn_from_hex(arg(2));
        // OpenSSL refuses coordinates that are not on the curve, so such a point answers "ERR"
        // before any encoding is tried.
        if (EC_POINT_set_affine_coordinates(g.get(), p.get(), x.get(), y.get(), nullptr) != 1) return "ERR";
        Buf out;
        return buffer_put_ecpoint_ret(&out.b, g.get(), p.get()) == 0 ? "OK " + hex(out.b) : "ERR";
    }
    if (cmd == "get_ecpoint") {
        GroupPtr g = curve(arg(0));
        PointPtr p(EC_POINT_new(g.get()));
        Buf in(unhex(arg(1)));
        if (buffer_get_ecpoint_ret(&in.b, g.get(), p.get()) != 0) return "ERR";
        BnPtr x(BN_new());
        BnPtr y(BN_new());
        // The point at infinity has no affine coordinates, so it would end here as "ERR" even if
        // the decoder accepted it.
        if (EC_POINT_get_affine_coordinates(g.get(), p.get(), x.get(), y.get(), nullptr) != 1) return "ERR";
        return "OK " + bn_hex(x.get()) + " " + bn_hex(y.get()) + " " + hex(in.b);
    }
    if (cmd == "b64_ntop") {
        Bytes v = unhex(arg(0));
        // Four characters for each started group of three bytes, plus the terminating NUL: 4 bytes
        // need 4 * 2 + 1 = 9, and empty input needs 1.
        std::vector<char> out(4 * ((v.size() + 2) / 3) + 1);
        int n = b64_ntop(v.data(), v.size(), out.data(), out.size());
        return n < 0 ? "ERR" : "OK " + hex(out.data(), static_cast<size_t>(n));
    }
    if (cmd == "b64_pton" || cmd == "uudecode") {
        std::string text = text_of(arg(0));
        // The optional second argument sets the output size the decoder is told, so a caller can
        // try areas that are too small. The default exceeds any decoded length, since base64 text
        // shrinks when decoded.
        size_t size = args.size() > 1 ? std::stoul(args[1]) : text.size() + 1;
        // One byte more than the decoder is told about, so data() points at real storage even for
        // a size of 0.
        Bytes out(size + 1);
        int n = cmd == "b64_pton" ? b64_pton(text.c_str(), out.data(), size)
                                  : uudecode(text.c_str(), out.data(), size);
        return n < 0 ? "ERR" : "OK " + hex(out.data(), static_cast<size_t>(n));
    }
    if (cmd == "dump_base64") {
        Bytes v = unhex(arg(0));
        char* mem = nullptr;
        size_t size = 0;
        FILE* fp = open_memstream(&mem, &size);
        if (fp == nullptr) return "ERR";
        dump_base64(fp, v.data(), v.size());
        // mem and size are only settled once the stream is flushed or closed, so the close must
        // come before they are read. The memory comes from the C library and is released with
        // free, not xfree.
        fclose(fp);
        std::string out = "OK " + hex(mem, size);
        free(mem);
        return out;
    }
    // Reached for unknown commands and also for a blank line, whose cmd is empty, so blank lines
    // are answered too.
    throw BadInput{};
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string cmd;
        std::vector<std::string> args;
        words >> cmd;
        for (std::string w; words >> w;) args.push_back(w);
        std::string answer;
        // Errors are caught per line, so a bad command costs one "BAD" answer and the loop goes on
        // with the next line.
        try {
            answer = run(cmd, args);
        } catch (const BadInput&) {
            answer = "BAD";
        } catch (const std::logic_error&) {  // unparsable number
            // stoi, stoul and stoull throw invalid_argument or out_of_range, both derived from
            // logic_error.
            answer = "BAD";
        }
        // No explicit flush is needed: cin is tied to cout, so the next getline pushes this answer
        // out before waiting for input.
        std::cout << answer << "\n";
    }
    return 0;
}
