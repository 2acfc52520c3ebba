// Reference values computed by an independent implementation: a Python
// script run with Debian's interpreter (hashlib, python3-cryptography),
// taking its inputs as hexadecimal arguments and printing its results.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bn.h>

namespace velk::pyref {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const Bytes& b) {
    return hex(b.data(), b.size());
}

inline std::string hex(const std::string& s) {
    return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

inline std::string hex(const BIGNUM* bn) {
    char* h = BN_bn2hex(bn);
    std::string s = h;
    OPENSSL_free(h);
    return s;
}

// Deterministic bytes for a case.
inline Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(gen());
    return b;
}

// Runs the script with the arguments; its standard output without the final
// line end. Throws when the interpreter fails.
inline std::string run(const std::string& script, const std::vector<std::string>& args) {
    char path[] = "/tmp/velk-pyref-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
        close(fd);
        unlink(path);
        throw std::runtime_error("write script");
    }
    close(fd);
    std::string cmd = "/usr/bin/python3 -W ignore ";
    cmd += path;
    for (const auto& a : args) cmd += " " + a;  // hexadecimal and decimal words only
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (p != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    }
    int status = p != nullptr ? pclose(p) : -1;
    unlink(path);
    if (status != 0) throw std::runtime_error("python reference failed: " + cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Splits on blanks.
inline std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == std::string::npos) j = s.size();
        if (j > i) w.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return w;
}

// The protocol's mpint, shared by the scripts.
constexpr const char* kMpintPy = R"(
def mpint(x):
    if x == 0:
        return b'\0\0\0\0'
    b = x.to_bytes(x.bit_length() // 8 + 1, 'big')
    return len(b).to_bytes(4, 'big') + b

def string(b):
    return len(b).to_bytes(4, 'big') + b
)";

}  // namespace velk::pyref
