// A scripted peer for packet-layer tests: frames and unframes protocol-2
// packets on its own (RFC 4253 layout, encrypt-then-MAC with a clear length,
// AES-GCM with the length as associated data), driving the cipher and MAC
// drivers directly and zlib itself, so the layer under test is checked
// against an encoder that shares none of its framing code.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "protocol/kex.h"
#include "support/bufaux.h"
#include "support/config.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk::testpeer {

using Bytes = std::vector<uint8_t>;

inline Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

inline std::string at(const char* name) {
    return std::string(name) + VELK_AT;
}

// The transforms of one direction as key exchange would negotiate them; a
// null MAC for ciphers with a tag.
struct Algo {
    std::string cipher;
    std::string mac;
    int comp = COMP_NONE;
};

inline const char* comp_name(int type) {
    switch (type) {
        case COMP_ZLIB:
            return "zlib";
        case COMP_DELAYED:
            return "zlib" VELK_AT;
        default:
            return "none";
    }
}

inline uint8_t* filled(uint32_t n, uint32_t seed) {
    Bytes b = pattern(n, seed);
    auto* p = static_cast<uint8_t*>(xmalloc(n ? n : 1));
    if (n) memcpy(p, b.data(), n);
    return p;
}

// A record as key exchange hands it over; the same seed gives the same keys.
inline DirectionKeys* make_keys(const Algo& a, uint32_t seed) {
    auto* k = static_cast<DirectionKeys*>(xcalloc(1, sizeof(DirectionKeys)));
    const CipherDescriptor* c = cipher_by_name(a.cipher.c_str());
    if (c == nullptr) throw std::runtime_error("no cipher " + a.cipher);
    k->enc.name = xstrdup(a.cipher.c_str());
    k->enc.cipher = c;
    k->enc.key_len = cipher_keylen(c);
    k->enc.iv_len = cipher_ivlen(c);
    k->enc.block_size = cipher_blocksize(c);
    k->enc.key = filled(k->enc.key_len, seed);
    k->enc.iv = filled(k->enc.iv_len, seed + 1);
    if (cipher_authlen(c) == 0 && !a.mac.empty()) {
        if (mac_setup(&k->mac, a.mac.c_str()) != 0) throw std::runtime_error("no mac " + a.mac);
        k->mac.name = xstrdup(a.mac.c_str());
        k->mac.key = filled(k->mac.key_len, seed + 2);
    } else {
        // Key derivation makes a MAC key even when the cipher has a tag.
        k->mac.key = filled(32, seed + 2);
        k->mac_key_size = 32;
    }
    k->comp.type = a.comp;
    k->comp.name = xstrdup(comp_name(a.comp));
    return k;
}

inline void free_keys(DirectionKeys* k) {
    if (k == nullptr) return;
    mac_clear(&k->mac);
    xfree(k->enc.name);
    xfree(k->enc.key);
    xfree(k->enc.iv);
    if (k->mac.name) xfree(k->mac.name);
    if (k->mac.key) xfree(k->mac.key);
    xfree(k->comp.name);
    xfree(k);
}

// One received packet as the wire carried it.
struct Frame {
    uint32_t length = 0;  // packet length field
    uint8_t padlen = 0;
    uint8_t type = 0;
    Bytes body;     // payload after the type, decompressed
    Bytes padding;  // the padding bytes
    size_t wire = 0;
    bool compressed = false;
};

// Framing options for crafted packets.
struct Craft {
    bool force_length = false;
    uint32_t length = 0;  // written instead of the real length field
    bool force_padlen = false;
    uint8_t padlen = 0;        // written instead of the real padding length
    bool raw_payload = false;  // payload given complete, type included
};

// One direction of the peer.
class Direction {
public:
    Direction() {
        reset();
    }
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;
    ~Direction() {
        reset();
    }

    // Back to no keys and sequence number 0.
    void clear() {
        reset();
        seqnr = 0;
    }

    // Keys take effect right away (call after the NEWKEYS that switches them).
    void install(const Algo& a, uint32_t seed, int dir) {
        reset();
        keys_ = make_keys(a, seed);
        cipher_init(&cc_, keys_->enc.cipher, keys_->enc.key, keys_->enc.key_len, keys_->enc.iv,
                    keys_->enc.iv_len, dir);
        if (keys_->mac.name != nullptr) {
            if (mac_init(&keys_->mac) != 0) throw std::runtime_error("mac_init");
            mac_on_ = true;
        }
        dir_ = dir;
        if (a.comp == COMP_ZLIB) start_compression();
    }

    void start_compression() {
        stop_compression();
        memset(&z_, 0, sizeof(z_));
        if (dir_ == CIPHER_ENCRYPT)
            deflateInit(&z_, 6);
        else
            inflateInit(&z_);
        z_on_ = true;
    }

    bool keyed() const {
        return keys_ != nullptr;
    }
    uint32_t block_size() const {
        return keys_ ? keys_->enc.block_size : 8;
    }
    uint32_t authlen() const {
        return keys_ ? cipher_authlen(keys_->enc.cipher) : 0;
    }
    uint32_t maclen() const {
        return mac_on_ ? keys_->mac.mac_len : 0;
    }
    bool etm() const {
        return mac_on_ && keys_->mac.etm;
    }
    uint32_t aadlen() const {
        return etm() || authlen() ? 4 : 0;
    }

    uint32_t seqnr = 0;

    // Frames one packet: type and body, or a complete payload with craft.raw_payload.
    Bytes frame(uint8_t type, const Bytes& body, const Craft& craft = Craft()) {
        Bytes payload;
        if (!craft.raw_payload) payload.push_back(type);
        payload.insert(payload.end(), body.begin(), body.end());
        if (z_on_) payload = deflate_bytes(payload);
        uint32_t bs = block_size();
        uint32_t len = 5 + static_cast<uint32_t>(payload.size()) - aadlen();
        uint32_t padlen = bs - (len % bs);
        if (padlen < 4) padlen += bs;
        Bytes pkt(4 + 1);
        pkt.insert(pkt.end(), payload.begin(), payload.end());
        Bytes pad = keyed() ? pattern(padlen, seqnr + 77) : Bytes(padlen, 0);
        pkt.insert(pkt.end(), pad.begin(), pad.end());
        put_u32(pkt.data(), craft.force_length ? craft.length : static_cast<uint32_t>(pkt.size() - 4));
        pkt[4] = craft.force_padlen ? craft.padlen : static_cast<uint8_t>(padlen);
        Bytes out(pkt.size() + authlen());
        uint8_t mac[MAC_MAX_LEN];
        if (mac_on_ && !etm())
            memcpy(mac, mac_compute(&keys_->mac, seqnr, pkt.data(), static_cast<int>(pkt.size())), maclen());
        cipher_crypt(&cc_, out.data(), pkt.data(), static_cast<uint32_t>(pkt.size()) - aadlen(), aadlen(),
                     authlen());
        if (mac_on_) {
            if (etm())
                memcpy(mac, mac_compute(&keys_->mac, seqnr, out.data(), static_cast<int>(pkt.size())),
                       maclen());
            out.insert(out.end(), mac, mac + maclen());
        }
        seqnr++;
        return out;
    }

    // Unframes one complete packet from the front of in (consumed); false
    // when in holds no complete packet. A bad MAC or tag throws.
    bool unframe(Bytes& in, Frame* f) {
        uint32_t bs = block_size(), aad = aadlen();
        if (in.size() < (aad ? 4 : bs)) return false;
        uint32_t length;
        Bytes first(bs);
        if (aad) {
            length = get_u32(in.data());
        } else {
            // Decrypting the first block advances the cipher: peek on a copy
            // of the length only when the packet is complete.
            if (!keyed()) {
                length = get_u32(in.data());
            } else {
                if (!have_first_) {
                    cipher_crypt(&cc_, first_.data(), in.data(), bs, 0, 0);
                    have_first_ = true;
                }
                length = get_u32(first_.data());
            }
        }
        size_t total = 4 + static_cast<size_t>(length);
        size_t wire = total + authlen() + maclen();
        if (length > 4 * 1024 * 1024) throw std::runtime_error("peer: bad length");
        if (in.size() < wire) return false;
        Bytes plain(total);
        if (aad) {
            cipher_crypt(&cc_, plain.data(), in.data(), static_cast<uint32_t>(total - 4), 4, authlen());
        } else if (!keyed()) {
            cipher_crypt(&cc_, plain.data(), in.data(), static_cast<uint32_t>(total), 0, 0);
        } else {
            memcpy(plain.data(), first_.data(), bs);
            cipher_crypt(&cc_, plain.data() + bs, in.data() + bs, static_cast<uint32_t>(total - bs), 0, 0);
            have_first_ = false;
        }
        if (mac_on_) {
            const uint8_t* m = etm() ? mac_compute(&keys_->mac, seqnr, in.data(), static_cast<int>(total))
                                     : mac_compute(&keys_->mac, seqnr, plain.data(), static_cast<int>(total));
            if (memcmp(m, in.data() + total + authlen(), maclen()) != 0)
                throw std::runtime_error("peer: bad MAC");
        }
        seqnr++;
        f->length = length;
        f->padlen = plain[4];
        f->wire = wire;
        Bytes payload(plain.begin() + 5, plain.end() - f->padlen);
        f->padding.assign(plain.end() - f->padlen, plain.end());
        f->compressed = z_on_;
        if (z_on_) payload = inflate_bytes(payload);
        if (payload.empty()) throw std::runtime_error("peer: empty payload");
        f->type = payload[0];
        f->body.assign(payload.begin() + 1, payload.end());
        in.erase(in.begin(), in.begin() + static_cast<long>(wire));
        return true;
    }

private:
    void stop_compression() {
        if (!z_on_) return;
        if (dir_ == CIPHER_ENCRYPT)
            deflateEnd(&z_);
        else
            inflateEnd(&z_);
        z_on_ = false;
    }

    void reset() {
        stop_compression();
        if (keys_ != nullptr) {
            cipher_cleanup(&cc_);
            free_keys(keys_);
            keys_ = nullptr;
        }
        cc_ = CipherState{};
        mac_on_ = false;
        have_first_ = false;
        const CipherDescriptor* none = cipher_by_name("none");
        static const uint8_t empty[1] = {0};
        cipher_init(&cc_, none, empty, 0, nullptr, 0, dir_);
    }

    Bytes deflate_bytes(const Bytes& in) {
        Bytes out;
        if (in.empty()) return out;
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        uint8_t buf[4096];
        do {
            z_.next_out = buf;
            z_.avail_out = sizeof(buf);
            if (deflate(&z_, Z_PARTIAL_FLUSH) != Z_OK) throw std::runtime_error("peer: deflate");
            out.insert(out.end(), buf, buf + (sizeof(buf) - z_.avail_out));
        } while (z_.avail_out == 0);
        return out;
    }

    Bytes inflate_bytes(const Bytes& in) {
        Bytes out;
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        uint8_t buf[4096];
        for (;;) {
            z_.next_out = buf;
            z_.avail_out = sizeof(buf);
            int st = inflate(&z_, Z_PARTIAL_FLUSH);
            if (st == Z_BUF_ERROR) break;
            if (st != Z_OK) throw std::runtime_error("peer: inflate " + std::to_string(st));
            out.insert(out.end(), buf, buf + (sizeof(buf) - z_.avail_out));
        }
        return out;
    }

    DirectionKeys* keys_ = nullptr;
    CipherState cc_{};
    bool mac_on_ = false;
    int dir_ = CIPHER_ENCRYPT;
    z_stream z_{};
    bool z_on_ = false;
    Bytes first_ = Bytes(32);
    bool have_first_ = false;
};

// Both directions on the peer's end of a socket pair.
struct Peer {
    int fd = -1;
    Direction out;  // what the peer sends
    Direction in;   // what the peer receives (the layer's output)
    Bytes pending;

    // Everything the layer has written so far.
    void drain() {
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0) {
                pending.insert(pending.end(), buf, buf + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
    }

    // Received packets; NEWKEYS switches to the keys given in next_in.
    std::vector<Frame> recv(const Algo* next_in = nullptr, uint32_t next_seed = 0) {
        drain();
        std::vector<Frame> frames;
        Frame f;
        while (in.unframe(pending, &f)) {
            frames.push_back(f);
            if (f.type == 21 && next_in != nullptr) in.install(*next_in, next_seed, CIPHER_DECRYPT);
        }
        return frames;
    }

    void write_all(const Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = write(fd, b.data() + off, b.size() - off);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) throw std::runtime_error("peer: write");
            off += static_cast<size_t>(n);
        }
    }

    void send(uint8_t type, const Bytes& body) {
        write_all(out.frame(type, body));
    }
};

}  // namespace velk::testpeer
