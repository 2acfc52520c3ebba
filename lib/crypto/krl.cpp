// Key revocation lists: the in-memory model, the revocation tests and the
// file format.
#include "crypto/krl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include <openssl/bn.h>

#include "crypto/authfile.h"
#include "crypto/fingerprint.h"
#include "support/bufaux.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// Keeps a revocation list in memory, tells whether a key or certificate is revoked, and writes and
// reads the list as a binary blob that may be signed. Plain keys are held as sets of blobs and
// SHA1 digests, certificates under their CA as merged serial ranges and key IDs. Writing appends
// the header, the certificate, key and digest sections and last the signatures, each covering the
// bytes from the magic up to its own signer's blob. Reading parses the header, checks the
// signatures in a first pass, loads the revocations in a second, and only then drops signers that
// the loaded list revokes.
constexpr char KRL_MAGIC[] = "VELKKRL\n";
// Counts the eight characters without the terminating nul, which is neither written nor compared;
// sizeof(KRL_MAGIC) would give 9.
constexpr uint32_t KRL_MAGIC_LEN = 8;
constexpr uint32_t KRL_FORMAT_VERSION = 1;

// These values are the type bytes written to the file, so changing one makes existing lists
// unreadable. parse_sections refuses a whole list over a type it does not know.
enum KrlSection : unsigned char {
    KRL_SECTION_CERTIFICATES = 1,
    KRL_SECTION_EXPLICIT_KEY = 2,
    KRL_SECTION_FINGERPRINT_SHA1 = 3,
    KRL_SECTION_SIGNATURE = 4,
};

// Subsection type bytes inside a certificates section. The serial types also serve as the states
// of put_serials, where 0 means that no subsection is open, so none of them may be 0.
enum KrlCertSection : unsigned char {
    KRL_SECTION_CERT_SERIAL_LIST = 0x20,
    KRL_SECTION_CERT_SERIAL_RANGE = 0x21,
    KRL_SECTION_CERT_SERIAL_BITMAP = 0x22,
    KRL_SECTION_CERT_KEY_ID = 0x23,
};

// The length parse_blob_section demands of each entry in a digest section.
constexpr uint32_t SHA1_DIGEST_LEN = 20;

struct BnFree {
    void operator()(BIGNUM* bn) const {
        BN_free(bn);
    }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using KeyPtr = std::unique_ptr<KeyRecord, KeyFreeDeleter>;

// ---- the model ----

int revoked_certs_for_ca_key(RevocationList* krl, const KeyRecord* ca_key, RevokedCertsForCa** rcp,
                             int allow_create) {
    *rcp = nullptr;
    // A linear search, so each authority has one entry however often it is named. This is also
    // what merges several certificates sections of the same CA on reading.
    for (auto& rc : krl->ca_entries) {
        if (key_equal(rc->ca.get(), ca_key)) {
            *rcp = rc.get();
            return 0;
        }
    }
    // Not finding the CA is no error here: the result is 0 with *rcp null, so a caller that passes
    // allow_create 0 must test the pointer as well.
    if (!allow_create) return 0;
    auto* rc = new (std::nothrow) RevokedCertsForCa;
    if (rc == nullptr) return -1;
    // The entry holds its own copy of the CA key, so the caller keeps ownership of ca_key and may
    // free it after the call.
    rc->ca.reset(key_from_private(ca_key));
    krl->ca_entries.emplace_back(rc);
    debug3("%s: new CA %s", "revoked_certs_for_ca_key", key_type(ca_key));
    *rcp = rc;
    return 0;
}

// The lookup for a const list: it never creates an entry, and null means that nothing was revoked
// under this CA.
const RevokedCertsForCa* find_ca_entry(const RevocationList* krl, const KeyRecord* ca_key) {
    for (const auto& rc : krl->ca_entries)
        if (key_equal(rc->ca.get(), ca_key)) return rc.get();
    return nullptr;
}

// Inserts [lo, hi], merging every range it overlaps or touches.
int krl_add_serial_range(RevokedCertsForCa* rc, uint64_t lo, uint64_t hi) {
    auto& set = rc->serial_ranges;
    // Widening the search by one on both sides catches ranges that merely touch. Both ends are
    // clamped, since lo - 1 at 0 and hi + 1 at UINT64_MAX would wrap.
    uint64_t below = lo == 0 ? 0 : lo - 1;
    uint64_t above = hi == UINT64_MAX ? hi : hi + 1;
    auto it = set.lower_bound(RevokedSerialRange{below, below});
    // Each range met is swallowed into [lo, hi] and erased. With 5-7 and 10-12 in the set, adding
    // 8-9 gives below 7 and above 10, takes in both neighbours and leaves the one range 5-12. The
    // bound above stays that of the original range, which is enough because stored ranges never
    // touch each other.
    while (it != set.end() && it->first <= above) {
        lo = std::min(lo, it->first);
        hi = std::max(hi, it->last);
        it = set.erase(it);
    }
    // After the loop nothing in the set overlaps the merged range, so a refused insert means that
    // the set and its ordering disagree.
    if (!set.insert(RevokedSerialRange{lo, hi}).second) return -1;
    return 0;
}

// Adding a blob that is already there changes nothing and still counts as success.
int krl_add_blob(RevokedBlobSet* set, RevokedBlob blob) {
    set->insert(std::move(blob));
    return 0;
}

// The public blob of the key, a certificate reduced to its plain key.
int plain_key_blob(const KeyRecord* key, RevokedBlob* out) {
    // Works on a copy because key_drop_cert changes its argument and the caller's key must stay a
    // certificate.
    KeyPtr kcopy(key_from_private(key));
    if (key_is_cert(kcopy.get()) && key_drop_cert(kcopy.get()) != 0) {
        error("%s: key_drop_cert", "plain_key_blob");
        return -1;
    }
    unsigned char* blob = nullptr;
    uint32_t len = 0;
    // key_to_blob reports failure with 0, the opposite of key_drop_cert above.
    if (key_to_blob(kcopy.get(), &blob, &len) == 0 || blob == nullptr) return -1;
    out->assign(blob, blob + len);
    xfree(blob);
    return 0;
}

// Both the digests stored by velk_krl_revoke_key_sha1 and the probes of is_key_revoked come from
// here, so the two sides match whatever key_fingerprint_raw hashes for a certificate.
int key_sha1(const KeyRecord* key, RevokedBlob* out) {
    uint32_t len = 0;
    unsigned char* fp = key_fingerprint_raw(key, FP_SHA1, &len);
    if (fp == nullptr) return -1;
    out->assign(fp, fp + len);
    xfree(fp);
    return 0;
}

// Tests from the general to the particular: digest, plain key, then, for certificates, key ID and
// serial under the signing CA. The result is 0 or -1, and a digest or blob that cannot be made
// also gives -1, so a key that cannot be checked is treated as revoked.
int is_key_revoked(const RevocationList* krl, const KeyRecord* key) {
    RevokedBlob probe;
    if (key_sha1(key, &probe) != 0) return -1;
    if (krl->key_digests.count(probe) != 0) {
        debug("%s: revoked by key SHA1", "is_key_revoked");
        return -1;
    }
    // The certificate is reduced to its plain key here, so revoking a key explicitly also revokes
    // the certificates issued for it.
    if (plain_key_blob(key, &probe) != 0) return -1;
    if (krl->explicit_keys.count(probe) != 0) {
        debug("%s: revoked by explicit key", "is_key_revoked");
        return -1;
    }
    if (!key_is_cert(key)) return 0;
    // Serials and key IDs have a meaning only within one CA; the same serial under another CA is a
    // different certificate.
    const RevokedCertsForCa* rc = find_ca_entry(krl, key->cert->signature_key);
    if (rc == nullptr) return 0;
    if (key->cert->key_id != nullptr && rc->key_ids.count(key->cert->key_id) != 0) {
        debug("%s: revoked by key ID", "is_key_revoked");
        return -1;
    }
    // Serial 0 stands for no serial and cannot be stored either, as
    // velk_krl_revoke_cert_by_serial_range refuses it. Legacy certificates and those with serial 0
    // are matched by key ID alone.
    if (!key_cert_is_legacy(key) && key->cert->serial != 0) {
        uint64_t s = key->cert->serial;
        // The probe is a range of one serial. It finds a longer range around it because the set's
        // ordering has to treat overlapping ranges as equivalent; a plain ordering by first and
        // last would miss it.
        if (rc->serial_ranges.count(RevokedSerialRange{s, s}) != 0) {
            debug("%s: revoked by serial", "is_key_revoked");
            return -1;
        }
    }
    return 0;
}

// ---- writing ----

// The subsection type for the next run of serials: the cheapest in bytes,
// ties keeping bitmap over range over list.
int choose_next_state(int current_state, uint64_t contig, int final, uint64_t last_gap, uint64_t next_gap,
                      int* force_new_section) {
    // The caps keep the products and sums below far from 64-bit overflow: 64 * 2^31 is 2^37. Runs
    // and gaps that long are priced out of list and bitmap anyway, so the choice does not change.
    constexpr uint64_t limit = 1ULL << 31;
    contig = std::min(contig, limit);
    last_gap = std::min(last_gap, limit);
    next_gap = std::min(next_gap, limit);

    // Costs are in bits: 8 to open a subsection and 64 more for the start serial of a bitmap.
    // Going on with an open list or bitmap costs nothing to open, while a range pays each time,
    // since put_serials closes a range subsection after one pair.
    uint64_t cost_list = 8, cost_range = 8, cost_bitmap = 72, cost_bitmap_restart = 72;
    switch (current_state) {
        case KRL_SECTION_CERT_SERIAL_LIST:
            cost_list = 0;
            break;
        case KRL_SECTION_CERT_SERIAL_BITMAP:
            cost_bitmap = 0;
            break;
        default:
            break;
    }
    // A run that is not the last is also charged for what follows it. List and range pay a flat
    // 72, a bitmap pays the zero bits up to the next run when those are fewer, which favours
    // bitmaps for closely spaced runs.
    uint64_t tail = final ? 0 : 72;
    uint64_t bitmap_tail = final ? 0 : std::min(next_gap, static_cast<uint64_t>(72));
    cost_list += 64 * contig + tail;
    cost_range += 128 + tail;
    cost_bitmap += last_gap + contig + bitmap_tail;
    cost_bitmap_restart += contig + bitmap_tail;
    // Rounding up to bytes comes before comparing, so differences of a few bits become ties. A
    // single last run of 64 serials costs 8 + 128 bits as a range and 72 + 64 as a bitmap, 17
    // bytes each, and stays a bitmap; with 100 serials the bitmap takes 22 bytes and the range
    // wins.
    cost_list = (cost_list + 7) / 8;
    cost_range = (cost_range + 7) / 8;
    cost_bitmap = (cost_bitmap + 7) / 8;
    cost_bitmap_restart = (cost_bitmap_restart + 7) / 8;

    *force_new_section = 0;
    int new_state = KRL_SECTION_CERT_SERIAL_BITMAP;
    uint64_t cost = cost_bitmap;
    if (cost_range < cost) {
        new_state = KRL_SECTION_CERT_SERIAL_RANGE;
        cost = cost_range;
    }
    if (cost_list < cost) {
        new_state = KRL_SECTION_CERT_SERIAL_LIST;
        cost = cost_list;
    }
    // Pays off when the gap since the last run is long. In an open bitmap, with a gap of 1000
    // before a last run of 2, going on costs 126 bytes, list and range 17 each, and a fresh bitmap
    // 10.
    if (cost_bitmap_restart < cost) {
        new_state = KRL_SECTION_CERT_SERIAL_BITMAP;
        *force_new_section = 1;
    }
    debug3(
        "%s: contig %llu last_gap %llu next_gap %llu final %d, costs:list %llu range %llu bitmap %llu new "
        "bitmap %llu, selected 0x%02x%s",
        "choose_next_state", static_cast<unsigned long long>(contig),
        static_cast<unsigned long long>(last_gap), static_cast<unsigned long long>(next_gap), final,
        static_cast<unsigned long long>(cost_list), static_cast<unsigned long long>(cost_range),
        static_cast<unsigned long long>(cost_bitmap), static_cast<unsigned long long>(cost_bitmap_restart),
        new_state, *force_new_section ? " restart" : "");
    return new_state;
}

// What every reader takes: strings of at most BUFFER_MAX_STRING bytes, so
// no section or subsection is longer; an mpint of at most BUFFER_MAX_BIGNUM
// bytes, so a bitmap's highest bit is at most 65534 (bit 65535 would need a
// sign byte, 8193 in all); and a file of at most MAX_KEY_FILE_SIZE bytes.
constexpr uint32_t KRL_SECTION_HEAD = 1 + 4;  // type and length
constexpr uint64_t KRL_BITMAP_MAX_BIT = 8 * BUFFER_MAX_BIGNUM - 2;

// -1 once the encoding in buf from start passes what a reader loads.
int krl_size_check(const ByteBuffer* buf, uint32_t start) {
    // Only the bytes from start on count, since the caller's buffer may hold other data before the
    // list.
    if (buffer_len(buf) - start <= MAX_KEY_FILE_SIZE) return 0;
    error("%s: KRL larger than the %u bytes a reader loads", "velk_krl_to_blob", MAX_KEY_FILE_SIZE);
    return -1;
}

// Whether n more bytes still fit in a string of used bytes.
bool string_fits(uint32_t used, size_t n) {
    // The first test keeps the subtraction from going below zero when n alone is over the limit.
    return n <= BUFFER_MAX_STRING && used <= BUFFER_MAX_STRING - n;
}

// Appends a section; -1 once the encoding, from start, passes what a reader
// loads (checked as it grows, so that it never grows much beyond).
int put_section(ByteBuffer* out, uint32_t start, int type, const ByteBuffer* contents) {
    buffer_put_char(out, type);
    buffer_put_string(out, buffer_ptr(contents), buffer_len(contents));
    return krl_size_check(out, start);
}

// The certificates sections of one authority. Each starts with the CA key;
// a subsection that would take the current one past the string limit goes
// into a further section of the same authority, which a reader merges.
struct CertSections {
    ByteBuffer* out;
    // Offset in out at which the list's magic begins, for the size check.
    uint32_t start;
    ScopedBuffer head;     // CA key, reserved
    ScopedBuffer section;  // the current section's contents
    ScopedBuffer subsect;  // the current subsection's contents
    uint32_t room = 0;     // the most a subsection may hold
};

// Must run before anything else uses w: it builds the head that each further section repeats and
// works out room from it.
int cert_sections_begin(CertSections* w, const RevokedCertsForCa* rc) {
    unsigned char* ca_blob = nullptr;
    uint32_t ca_len = 0;
    if (key_to_blob(rc->ca.get(), &ca_blob, &ca_len) == 0) return -1;
    buffer_put_string(&w->head.b, ca_blob, ca_len);  // CA key
    xfree(ca_blob);
    buffer_put_string(&w->head.b, nullptr, 0);  // reserved
    if (!string_fits(buffer_len(&w->head.b), KRL_SECTION_HEAD)) return -1;
    // Leaves space for the head and the subsection's own type and length. A subsection within room
    // therefore fits in a section that holds just the head, and put_subsection never needs more
    // than one new section.
    w->room = BUFFER_MAX_STRING - buffer_len(&w->head.b) - KRL_SECTION_HEAD;
    buffer_append(&w->section.b, buffer_ptr(&w->head.b), buffer_len(&w->head.b));
    return 0;
}

// Whether n more bytes fit in the current subsection.
bool subsection_fits(const CertSections* w, size_t n) {
    return n <= w->room && buffer_len(&w->subsect.b) <= w->room - n;
}

// Appends the finished subsection of type state and empties it.
int put_subsection(CertSections* w, int state) {
    uint32_t len = buffer_len(&w->subsect.b);
    // When the subsection does not fit, the section so far is written out and a new one starts
    // from the saved head, so that a reader again finds the CA key first.
    if (!string_fits(buffer_len(&w->section.b), KRL_SECTION_HEAD + size_t{len})) {
        debug3("%s: section full, continuing in another", "revoked_certs_generate");
        if (put_section(w->out, w->start, KRL_SECTION_CERTIFICATES, &w->section.b) != 0) return -1;
        buffer_clear(&w->section.b);
        buffer_append(&w->section.b, buffer_ptr(&w->head.b), buffer_len(&w->head.b));
    }
    buffer_put_char(&w->section.b, state);
    buffer_put_string(&w->section.b, buffer_ptr(&w->subsect.b), len);
    buffer_clear(&w->subsect.b);
    return 0;
}

// Appends the finished subsection of type state (with its bitmap).
int flush_subsection(CertSections* w, int state, const BIGNUM* bitmap) {
    // The bitmap goes out only now, after its start serial, because its length is not known until
    // its last run has been added. The other types ignore the bitmap argument, which may be null.
    if (state == KRL_SECTION_CERT_SERIAL_BITMAP && buffer_put_bignum2_ret(&w->subsect.b, bitmap) != 0)
        return -1;
    return put_subsection(w, state);
}

// Adds the serials of range under the current subsection type.
int add_run(CertSections* w, int state, const RevokedSerialRange& r, BIGNUM* bitmap, uint64_t bitmap_start) {
    ByteBuffer* subsect = &w->subsect.b;
    switch (state) {
        case KRL_SECTION_CERT_SERIAL_LIST:
            // The end test comes after the work in this loop and in the bitmap loop below: with
            // r.last at UINT64_MAX a condition of s <= r.last would hold for ever.
            for (uint64_t s = r.first;; s++) {
                // A full list subsection is written out and the same list goes on in the emptied
                // buffer; it has no header of its own to repeat.
                if (!subsection_fits(w, 8) && put_subsection(w, state) != 0) return -1;
                buffer_put_int64(subsect, s);
                if (s == r.last) break;
            }
            return 0;
        case KRL_SECTION_CERT_SERIAL_RANGE:
            buffer_put_int64(subsect, r.first);
            buffer_put_int64(subsect, r.last);
            return 0;
        case KRL_SECTION_CERT_SERIAL_BITMAP:
            // Ranges arrive in ascending order and bitmap_start is the first serial of an earlier
            // run or of this one, so the difference cannot go below zero. The limit also keeps the
            // bit number within an int for BN_set_bit.
            if (r.last - bitmap_start > KRL_BITMAP_MAX_BIT) {
                error("%s: insane bitmap gap", "revoked_certs_generate");
                return -1;
            }
            for (uint64_t s = r.first;; s++) {
                // Bit i stands for serial bitmap_start + i. With a start of 5, the ranges 5-7 and
                // 10-12 set bits 0 to 2 and 5 to 7, giving 0xE7.
                if (BN_set_bit(bitmap, static_cast<int>(s - bitmap_start)) != 1) return -1;
                if (s == r.last) break;
            }
            return 0;
        default:
            error("%s: bad state %d", "revoked_certs_generate", state);
            return -1;
    }
}

// The serials of one authority, each run of them in the subsection type
// chosen for it.
int put_serials(CertSections* w, const RevokedCertsForCa* rc) {
    const char* func = "revoked_certs_generate";
    BnPtr bitmap;
    uint64_t bitmap_start = 0, last = 0;
    // State 0 means that no subsection is open yet; afterwards state is the type of the subsection
    // being filled.
    int state = 0, force_new = 0;
    for (auto it = rc->serial_ranges.begin(); it != rc->serial_ranges.end(); ++it) {
        const RevokedSerialRange& r = *it;
        auto next = std::next(it);
        debug3("%s: serial %llu:%llu state 0x%02x", func, static_cast<unsigned long long>(r.first),
               static_cast<unsigned long long>(r.last), state);
        int final = next == rc->serial_ranges.end();
        // Cannot wrap to 0, because serial 0 is never stored and the longest range is thus 1 to
        // UINT64_MAX.
        uint64_t contig = 1 + (r.last - r.first);
        // Distances from the last serial of one run to the first of the next. For 5-7 followed by
        // 10-12, both next_gap of the first run and last_gap of the second are 3.
        uint64_t next_gap = final ? 0 : next->first - r.last;
        uint64_t last_gap = state == 0 ? 0 : r.first - last;
        int next_state = choose_next_state(state, contig, final, last_gap, next_gap, &force_new);
        // A bitmap ends before its integer grows past what a reader takes.
        if (state == KRL_SECTION_CERT_SERIAL_BITMAP && next_state == state &&
            r.last - bitmap_start > KRL_BITMAP_MAX_BIT) {
            debug3("%s: bitmap full", func);
            force_new = 1;
        }
        // A range subsection is closed even when another range follows, because a reader takes one
        // pair from it and refuses any bytes left over. The flush must come before state and
        // bitmap change below, as it writes both.
        if (state != 0 && (force_new || next_state != state || state == KRL_SECTION_CERT_SERIAL_RANGE)) {
            debug3("%s: finish state 0x%02x", func, state);
            if (flush_subsection(w, state, bitmap.get()) != 0) return -1;
        }
        // Going from one range to the next needs no start: the flush has emptied the buffer and
        // state already has the right value.
        if (next_state != state || force_new) {
            debug3("%s: start state 0x%02x", func, next_state);
            state = next_state;
            if (state == KRL_SECTION_CERT_SERIAL_BITMAP) {
                bitmap.reset(BN_new());
                if (bitmap == nullptr) return -1;
                bitmap_start = r.first;
                // The start serial opens the subsection at once; flush_subsection adds the bitmap
                // behind it.
                buffer_put_int64(&w->subsect.b, bitmap_start);
            }
        }
        if (add_run(w, state, r, bitmap.get(), bitmap_start) != 0) return -1;
        last = r.last;
    }
    // The loop closes a subsection only when a later run calls for it, so the last one is still
    // open here. With no serials at all, state is still 0 and nothing is written.
    if (state != 0) {
        debug3("%s: serial final flush for state 0x%02x", func, state);
        if (flush_subsection(w, state, bitmap.get()) != 0) return -1;
    }
    debug3("%s: serial done ", func);
    return 0;
}

int put_key_ids(CertSections* w, const RevokedCertsForCa* rc) {
    const char* func = "revoked_certs_generate";
    for (const std::string& id : rc->key_ids) {
        debug3("%s: key ID %s", func, id.c_str());
        // A key ID is stored as a string: four bytes of length and then its characters.
        size_t need = 4 + id.size();
        // An ID too long for even an empty subsection fails the whole list rather than being left
        // out, which would silently lose a revocation.
        if (need > w->room) {
            error("%s: key ID too long", func);
            return -1;
        }
        if (!subsection_fits(w, need) && put_subsection(w, KRL_SECTION_CERT_KEY_ID) != 0) return -1;
        buffer_put_cstring(&w->subsect.b, id.c_str());
    }
    // A non-empty set always leaves at least its last ID in the buffer; an empty set must not
    // produce an empty subsection.
    if (!rc->key_ids.empty()) return put_subsection(w, KRL_SECTION_CERT_KEY_ID);
    return 0;
}

// Appends the certificates sections of one authority to out.
int revoked_certs_generate(const RevokedCertsForCa* rc, ByteBuffer* out, uint32_t start) {
    CertSections w;
    w.out = out;
    w.start = start;
    // The order matters: the head and room come first, and put_serials leaves the subsection
    // buffer empty for the key IDs.
    if (cert_sections_begin(&w, rc) != 0 || put_serials(&w, rc) != 0 || put_key_ids(&w, rc) != 0) return -1;
    return put_section(out, start, KRL_SECTION_CERTIFICATES, &w.section.b);
}

// Appends the blobs of set in sections of type, as many as the string limit
// asks for.
int put_blob_section(ByteBuffer* buf, uint32_t start, const RevokedBlobSet& set, int type, const char* what) {
    ScopedBuffer sect;
    for (const RevokedBlob& b : set) {
        debug3("%s: %s len %u ", "velk_krl_to_blob", what, static_cast<unsigned>(b.size()));
        // Refuses a blob that cannot fit even in an empty section. After this check, a blob that
        // does not fit below means that the section already holds others, so no empty section is
        // written.
        if (!string_fits(0, 4 + b.size())) {
            error("%s: %s too long", "velk_krl_to_blob", what);
            return -1;
        }
        if (!string_fits(buffer_len(&sect.b), 4 + b.size())) {
            if (put_section(buf, start, type, &sect.b) != 0) return -1;
            buffer_clear(&sect.b);
        }
        buffer_put_string(&sect.b, b.data(), static_cast<uint32_t>(b.size()));
    }
    // An empty set gets no section at all.
    if (set.empty()) return 0;
    return put_section(buf, start, type, &sect.b);
}

// ---- reading ----

// A ByteBuffer holding a copy of len bytes.
void buffer_from(ByteBuffer* b, const void* p, uint32_t len) {
    // Clears before copying, so p must not point into b itself.
    buffer_clear(b);
    buffer_append(b, p, len);
}

bool get_u8(ByteBuffer* b, unsigned char* v) {
    return buffer_get_char_ret(v, b) == 0;
}

// Reads the type byte and the length-prefixed contents, and copies the contents so that they can
// be consumed apart from b. What contents held before is dropped, so one buffer can serve a whole
// loop.
bool get_section(ByteBuffer* b, unsigned char* type, ByteBuffer* contents) {
    uint32_t len = 0;
    if (!get_u8(b, type)) return false;
    const void* p = buffer_get_string_ptr_ret(b, &len);
    if (p == nullptr) return false;
    buffer_from(contents, p, len);
    return true;
}

// The decoder hands back a typeless key for an unknown algorithm name; such a
// key can neither be compared nor copied.
bool usable_key(const KeyRecord* k) {
    return k->type != KEY_UNSPEC && k->type != KEY_RSA1;
}

// Reads a start serial and a bitmap and revokes start + i for each set bit i. A start of 100 with
// bitmap 5 (bits 0 and 2) revokes 100 and 102.
int parse_bitmap(ByteBuffer* subsect, RevocationList* krl, const KeyRecord* ca_key) {
    const char* func = "parse_revoked_certs";
    uint64_t serial = 0;
    if (buffer_get_int64_ret(&serial, subsect) != 0) {
        error("%s: buffer error", func);
        return -1;
    }
    BnPtr bitmap(BN_new());
    if (bitmap == nullptr) {
        error("%s: BN_new", func);
        return -1;
    }
    if (buffer_get_bignum2_ret(subsect, bitmap.get()) != 0) {
        error("%s: buffer error", func);
        return -1;
    }
    int nbits = BN_num_bits(bitmap.get());
    if (nbits < 0) {
        error("%s: bitmap bits < 0", func);
        return -1;
    }
    for (int i = 0; i < nbits; i++) {
        // The sum reaches 0 exactly when it passes UINT64_MAX. Clear bits are tested too, but the
        // top bit of the number is set, so a wrap anywhere means that some set bit lies beyond the
        // last serial. At i = 0 the sum is just the start serial, hence the exception.
        if (i > 0 && serial + static_cast<uint64_t>(i) == 0) {
            error("%s: bitmap wraps u64", func);
            return -1;
        }
        if (!BN_is_bit_set(bitmap.get(), i)) continue;
        if (velk_krl_revoke_cert_by_serial(krl, ca_key, serial + static_cast<uint64_t>(i)) != 0) {
            error("%s: update failed", func);
            return -1;
        }
    }
    return 0;
}

// Feeds one subsection through the same revoke functions that build a list in memory, so their
// rules apply to files too: a serial of 0 or a reversed range fails the load, and overlapping
// entries merge.
int parse_cert_subsection(int type, ByteBuffer* subsect, RevocationList* krl, const KeyRecord* ca_key) {
    const char* func = "parse_revoked_certs";
    uint64_t serial = 0, serial_lo = 0, serial_hi = 0;
    switch (type) {
        case KRL_SECTION_CERT_SERIAL_LIST:
            while (buffer_len(subsect) > 0) {
                // A list whose length is no multiple of eight fails here on its last, partial
                // serial.
                if (buffer_get_int64_ret(&serial, subsect) != 0) {
                    error("%s: buffer error", func);
                    return -1;
                }
                if (velk_krl_revoke_cert_by_serial(krl, ca_key, serial) != 0) {
                    error("%s: update failed", func);
                    return -1;
                }
            }
            return 0;
        case KRL_SECTION_CERT_SERIAL_RANGE:
            // Takes exactly one pair; a second one would be left in the buffer and refused by
            // parse_revoked_certs.
            if (buffer_get_int64_ret(&serial_lo, subsect) != 0 ||
                buffer_get_int64_ret(&serial_hi, subsect) != 0) {
                error("%s: buffer error", func);
                return -1;
            }
            if (velk_krl_revoke_cert_by_serial_range(krl, ca_key, serial_lo, serial_hi) != 0) {
                error("%s: update failed", func);
                return -1;
            }
            return 0;
        case KRL_SECTION_CERT_SERIAL_BITMAP:
            return parse_bitmap(subsect, krl, ca_key);
        case KRL_SECTION_CERT_KEY_ID:
            while (buffer_len(subsect) > 0) {
                char* key_id = buffer_get_cstring_ret(subsect, nullptr);
                if (key_id == nullptr) {
                    error("%s: buffer error", func);
                    return -1;
                }
                int r = velk_krl_revoke_cert_by_key_id(krl, ca_key, key_id);
                // Freed before the result is tested, so that the error path releases it too. The
                // list keeps its own copy.
                xfree(key_id);
                if (r != 0) {
                    error("%s: update failed", func);
                    return -1;
                }
            }
            return 0;
        default:
            error("Unsupported KRL certificate section %u", static_cast<unsigned>(type));
            return -1;
    }
}

int parse_revoked_certs(ByteBuffer* buf, RevocationList* krl) {
    const char* func = "parse_revoked_certs";
    uint32_t key_len = 0, reserved_len = 0;
    const void* key_blob = buffer_get_string_ptr_ret(buf, &key_len);                        // CA key
    // The reserved string must be present, but its contents are ignored.
    if (key_blob == nullptr || buffer_get_string_ptr_ret(buf, &reserved_len) == nullptr) {  // reserved
        error("%s: buffer error", func);
        return -1;
    }
    KeyPtr ca_key(key_from_blob(static_cast<const unsigned char*>(key_blob), key_len));
    // The key goes to key_equal and key_from_private for each entry, neither of which can work
    // with a typeless key.
    if (ca_key == nullptr || !usable_key(ca_key.get())) return -1;
    ScopedBuffer subsect;
    while (buffer_len(buf) > 0) {
        unsigned char type = 0;
        if (!get_section(buf, &type, &subsect.b)) {
            error("%s: buffer error", func);
            return -1;
        }
        debug3("%s: subsection type 0x%02x", func, type);
        if (parse_cert_subsection(type, &subsect.b, krl, ca_key.get()) != 0) return -1;
        // Leftover bytes mean that writer and reader disagree on the layout, so the list is
        // refused rather than loaded in part.
        if (buffer_len(&subsect.b) > 0) {
            error("KRL certificate section contains unparsed data");
            return -1;
        }
    }
    return 0;
}

// Consumes the header from copy; velk_krl_from_blob derives the header length from what remains,
// so this must read up to the first section and no further.
int parse_header(ByteBuffer* copy, RevocationList* krl) {
    const char* func = "velk_krl_from_blob";
    uint32_t format_version = 0;
    if (buffer_get_int_ret(&format_version, copy) != 0) {
        error("%s: KRL truncated", func);
        return -1;
    }
    if (format_version != KRL_FORMAT_VERSION) {
        error("%s: KRL unsupported format version %u", func, format_version);
        return -1;
    }
    uint32_t len = 0;
    if (buffer_get_int64_ret(&krl->version, copy) != 0 || buffer_get_int64_ret(&krl->date, copy) != 0 ||
        buffer_get_int64_ret(&krl->flags, copy) != 0 || buffer_get_string_ptr_ret(copy, &len) == nullptr) {
        error("%s: buffer error", func);
        return -1;
    }
    char* comment = buffer_get_cstring_ret(copy, nullptr);
    if (comment == nullptr) {
        error("%s: buffer error", func);
        return -1;
    }
    // The list takes over the string, and velk_krl_free releases it.
    krl->comment = comment;
    return 0;
}

// Signers of the list, released with it.
struct Signers {
    std::vector<KeyRecord*> keys;
    Signers() = default;
    Signers(const Signers&) = delete;
    Signers& operator=(const Signers&) = delete;
    ~Signers() {
        // Entries may be null while check_signers is dropping signers.
        for (KeyRecord* k : keys)
            if (k != nullptr) key_free(k);
    }
};

// One pass over the sections: a fresh copy of the whole input, positioned
// after the header, so that signed lengths count from the magic.
struct SectionPass {
    ScopedBuffer buf;
    const unsigned char* start;
    SectionPass(const ByteBuffer* input, uint32_t header_len) {
        // Each pass needs its own copy because reading consumes the buffer, and the caller's input
        // must stay whole.
        buffer_from(&buf.b, buffer_ptr(input), buffer_len(input));
        // Taken before the header is consumed, so it points at the magic. It stays valid because a
        // pass only consumes from buf and never appends to it.
        start = static_cast<const unsigned char*>(buffer_ptr(&buf.b));
        buffer_consume(&buf.b, header_len);
    }
    uint32_t offset() const {
        return static_cast<uint32_t>(static_cast<const unsigned char*>(buffer_ptr(&buf.b)) - start);
    }
};

// One signature section: the signer from its blob, its signature over every
// byte from the magic to the end of the blob, and no signer twice.
int check_signature(SectionPass* pass, const ByteBuffer* sect, Signers* signers) {
    const char* func = "velk_krl_from_blob";
    KeyPtr key(key_from_blob(static_cast<const unsigned char*>(buffer_ptr(sect)), buffer_len(sect)));
    if (key == nullptr || !usable_key(key.get())) {
        error("%s: invalid signature key", func);
        return -1;
    }
    // Must be taken before the signature is read: the signed bytes end with the signer's blob. The
    // writer signs at the same point, so a second signature also covers the first one.
    uint32_t signed_len = pass->offset();
    uint32_t sig_len = 0;
    const void* sig = buffer_get_string_ptr_ret(&pass->buf.b, &sig_len);  // signature
    if (sig == nullptr) {
        error("%s: buffer error", func);
        return -1;
    }
    // Only 1 means a good signature; an error result must not pass for one.
    if (key_verify(key.get(), static_cast<const unsigned char*>(sig), sig_len, pass->start, signed_len) !=
        1) {
        error("bad signaure on KRL");
        return -1;
    }
    for (const KeyRecord* k : signers->keys) {
        if (key_equal(k, key.get())) {
            error("KRL signed more than once with the same key");
            return -1;
        }
    }
    // Ownership moves to signers, whose destructor frees the key.
    signers->keys.push_back(key.release());
    return 0;
}

// First pass: the signatures, which come after every other section.
int check_signatures(SectionPass* pass, Signers* signers) {
    const char* func = "velk_krl_from_blob";
    ScopedBuffer sect;
    bool sig_seen = false;
    while (buffer_len(&pass->buf.b) > 0) {
        unsigned char type = 0;
        if (!get_section(&pass->buf.b, &type, &sect.b)) {
            error("%s: buffer error", func);
            return -1;
        }
        debug3("%s: first pass, section 0x%02x", func, type);
        // Other sections are merely stepped over here; nothing is loaded from them until all
        // signatures have been checked.
        if (type != KRL_SECTION_SIGNATURE) {
            // A section placed after a signature would not be covered by it.
            if (sig_seen) {
                error("KRL contains non-signature section after signature");
                return -1;
            }
            continue;
        }
        sig_seen = true;
        if (check_signature(pass, &sect.b, signers) != 0) return -1;
    }
    return 0;
}

// The strings of an explicit-key or digest section into set.
int parse_blob_section(ByteBuffer* sect, RevokedBlobSet* set, bool digests) {
    const char* func = "velk_krl_from_blob";
    while (buffer_len(sect) > 0) {
        uint32_t len = 0;
        const void* p = buffer_get_string_ptr_ret(sect, &len);
        if (p == nullptr) {
            error("%s: buffer error", func);
            return -1;
        }
        // A digest of another length could never match a probe from key_sha1, so it is refused
        // instead of being kept without effect.
        if (digests && len != SHA1_DIGEST_LEN) {
            error("%s: bad SHA1 length", func);
            return -1;
        }
        const auto* bytes = static_cast<const unsigned char*>(p);
        if (krl_add_blob(set, RevokedBlob(bytes, bytes + len)) != 0) return -1;
    }
    return 0;
}

// Second pass: the revocations.
int parse_sections(SectionPass* pass, RevocationList* krl) {
    const char* func = "velk_krl_from_blob";
    ScopedBuffer sect;
    while (buffer_len(&pass->buf.b) > 0) {
        unsigned char type = 0;
        if (!get_section(&pass->buf.b, &type, &sect.b)) {
            error("%s: buffer error", func);
            return -1;
        }
        debug3("%s: second pass, section 0x%02x", func, type);
        int r = 0;
        switch (type) {
            case KRL_SECTION_CERTIFICATES:
                r = parse_revoked_certs(&sect.b, krl);
                break;
            case KRL_SECTION_EXPLICIT_KEY:
                r = parse_blob_section(&sect.b, &krl->explicit_keys, false);
                break;
            case KRL_SECTION_FINGERPRINT_SHA1:
                r = parse_blob_section(&sect.b, &krl->key_digests, true);
                break;
            case KRL_SECTION_SIGNATURE:
                // The signature string stands behind its section, not inside it, and has to be
                // skipped to reach the next type byte. check_signatures has already verified it.
                if (buffer_get_string_ptr_ret(&pass->buf.b, nullptr) == nullptr) {  // signature
                    error("%s: buffer error", func);
                    return -1;
                }
                break;
            default:
                error("Unsupported KRL section %u", static_cast<unsigned>(type));
                return -1;
        }
        if (r != 0) return -1;
        // A signature section is exempt because its contents, the signer's blob, are not consumed
        // in this pass.
        if (buffer_len(&sect.b) > 0 && type != KRL_SECTION_SIGNATURE) {
            error("KRL section contains unparsed data");
            return -1;
        }
    }
    return 0;
}

// Drops the signers the list itself revokes; then, with trusted keys given,
// one remaining signer must be among them.
int check_signers(const RevocationList* krl, Signers* signers, const KeyRecord** trusted,
                  unsigned int ntrusted) {
    // Remembered before the loop to tell a list whose signers were all revoked, which is refused,
    // from one that was never signed.
    bool had_signers = !signers->keys.empty();
    for (KeyRecord*& k : signers->keys) {
        // Needs the fully loaded list, so it runs after the second pass. A signer that cannot be
        // checked is dropped as well.
        if (velk_krl_check_key(krl, k) != 0) {
            key_free(k);
            // The null marks the slot for the erase below and keeps the destructor from freeing
            // the key a second time.
            k = nullptr;
        }
    }
    std::erase(signers->keys, nullptr);
    if (had_signers && signers->keys.empty()) {
        error("All keys used to sign KRL were revoked");
        return -1;
    }
    // Without trusted keys an unsigned list is accepted, and so is one from an unknown signer;
    // signatures that are present have still been verified. With trusted keys, an unsigned list
    // falls through to the error.
    if (ntrusted == 0) return 0;
    for (const KeyRecord* k : signers->keys)
        for (unsigned int i = 0; i < ntrusted; i++)
            if (key_equal(k, trusted[i])) return 0;
    error("KRL not signed with any trusted key");
    return -1;
}

struct KrlFree {
    void operator()(RevocationList* krl) const {
        velk_krl_free(krl);
    }
};

// Writes local time such as 20240102T030405, or an empty string when the date cannot be shown. The
// result goes to a log message, so failure here does not stop the load. nts must be at least 1.
void krl_format_time(uint64_t date, char* ts, size_t nts) {
    ts[0] = '\0';
    // A larger value would turn negative in the signed cast below.
    if (date > static_cast<uint64_t>(INT64_MAX)) return;
    auto t = static_cast<time_t>(date);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return;
    // When strftime returns 0 the contents of ts are undefined, so they are reset.
    if (strftime(ts, nts, "%Y%m%dT%H%M%S", &tm) == 0) ts[0] = '\0';
}

}  // namespace

// ---- the model ----

RevocationList* velk_krl_init() {
    // The one allocation of a list that reports failure instead of ending
    // the program; velk_krl_free releases it.
    return new (std::nothrow) RevocationList;
}

void velk_krl_free(RevocationList* krl) {
    if (krl == nullptr) return;
    // The comment is a plain allocated string that the list's destructor does not know about, so
    // it has to go first.
    if (krl->comment != nullptr) xfree(krl->comment);
    delete krl;
}

void velk_krl_set_version(RevocationList* krl, uint64_t version) {
    krl->version = version;
}

void velk_krl_set_comment(RevocationList* krl, const char* comment) {
    // The old comment is freed before the new one is copied, so comment must not point into the
    // list's own string.
    if (krl->comment != nullptr) xfree(krl->comment);
    krl->comment = xstrdup(comment);
}

int velk_krl_revoke_cert_by_serial(RevocationList* krl, const KeyRecord* ca_key, uint64_t serial) {
    return velk_krl_revoke_cert_by_serial_range(krl, ca_key, serial, serial);
}

int velk_krl_revoke_cert_by_serial_range(RevocationList* krl, const KeyRecord* ca_key, uint64_t lo,
                                         uint64_t hi) {
    // Serial 0 stands for a certificate without a serial, which is_key_revoked never matches by
    // serial. Checking first also keeps a refused range from leaving an empty entry for the CA.
    if (hi < lo || lo == 0) return -1;
    RevokedCertsForCa* rc = nullptr;
    if (revoked_certs_for_ca_key(krl, ca_key, &rc, 1) != 0) return -1;
    return krl_add_serial_range(rc, lo, hi);
}

int velk_krl_revoke_cert_by_key_id(RevocationList* krl, const KeyRecord* ca_key, const char* key_id) {
    RevokedCertsForCa* rc = nullptr;
    if (revoked_certs_for_ca_key(krl, ca_key, &rc, 1) != 0) return -1;
    debug3("%s: revoke %s", "velk_krl_revoke_cert_by_key_id", key_id);
    rc->key_ids.insert(key_id);
    return 0;
}

int velk_krl_revoke_key_explicit(RevocationList* krl, const KeyRecord* key) {
    debug3("%s: revoke type %s", "velk_krl_revoke_key_explicit", key_type(key));
    RevokedBlob blob;
    if (plain_key_blob(key, &blob) != 0) return -1;
    // The set holds the blob of the plain key, the same form that is_key_revoked probes with.
    return krl_add_blob(&krl->explicit_keys, std::move(blob));
}

int velk_krl_revoke_key_sha1(RevocationList* krl, const KeyRecord* key) {
    debug3("%s: revoke type %s by sha1", "velk_krl_revoke_key_sha1", key_type(key));
    RevokedBlob digest;
    if (key_sha1(key, &digest) != 0) return -1;
    return krl_add_blob(&krl->key_digests, std::move(digest));
}

// Picks the narrowest mark for the key: a plain key by digest, a certificate by serial under its
// CA. A legacy certificate or one with serial 0 goes by key ID, which also hits other certificates
// of that CA with the same ID.
int velk_krl_revoke_key(RevocationList* krl, const KeyRecord* key) {
    if (!key_is_cert(key)) return velk_krl_revoke_key_sha1(krl, key);
    if (!key_cert_is_legacy(key) && key->cert->serial != 0)
        return velk_krl_revoke_cert_by_serial(krl, key->cert->signature_key, key->cert->serial);
    return velk_krl_revoke_cert_by_key_id(krl, key->cert->signature_key,
                                          key->cert->key_id == nullptr ? "" : key->cert->key_id);
}

int velk_krl_check_key(const RevocationList* krl, const KeyRecord* key) {
    debug2("%s: checking key", "velk_krl_check_key");
    int r = is_key_revoked(krl, key);
    if (r != 0) return r;
    // A certificate falls with its CA: if the signing key is revoked by digest or blob, the
    // certificates it signed are refused too.
    if (key_is_cert(key)) {
        debug2("%s: checking CA key", "velk_krl_check_key");
        r = is_key_revoked(krl, key->cert->signature_key);
        if (r != 0) return r;
    }
    debug3("%s: key okay", "velk_krl_check_key");
    return 0;
}

// ---- the file format ----

int velk_krl_to_blob(RevocationList* krl, ByteBuffer* buf, KeyRecord** sign_keys, unsigned int nsign_keys) {
    const char* func = "velk_krl_to_blob";
    // The list is appended to whatever buf already holds, so sizes and signatures count from here.
    // On failure the partial output stays in buf, and the caller has to discard it.
    uint32_t start = buffer_len(buf);
    // Sets the date in the list itself, so writing the same list again keeps the first date.
    if (krl->date == 0) krl->date = static_cast<uint64_t>(time(nullptr));
    buffer_append(buf, KRL_MAGIC, KRL_MAGIC_LEN);                          // magic
    buffer_put_int(buf, KRL_FORMAT_VERSION);                               // format version
    buffer_put_int64(buf, krl->version);                                   // list version
    buffer_put_int64(buf, krl->date);                                      // generation date
    buffer_put_int64(buf, krl->flags);                                     // flags
    buffer_put_string(buf, nullptr, 0);                                    // reserved
    buffer_put_cstring(buf, krl->comment == nullptr ? "" : krl->comment);  // comment

    for (const auto& rc : krl->ca_entries)
        if (revoked_certs_generate(rc.get(), buf, start) != 0) return -1;
    if (put_blob_section(buf, start, krl->explicit_keys, KRL_SECTION_EXPLICIT_KEY, "key") != 0 ||
        put_blob_section(buf, start, krl->key_digests, KRL_SECTION_FINGERPRINT_SHA1, "hash") != 0)
        return -1;

    // Signatures come last, as the reader refuses any other section after one.
    for (unsigned int i = 0; i < nsign_keys; i++) {
        unsigned char* kblob = nullptr;
        uint32_t klen = 0;
        if (key_to_blob(sign_keys[i], &kblob, &klen) == 0) return -1;
        debug3("%s: signature key len %u", func, klen);
        buffer_put_char(buf, KRL_SECTION_SIGNATURE);
        buffer_put_string(buf, kblob, klen);
        xfree(kblob);
        unsigned char* sig = nullptr;
        uint32_t slen = 0;
        // Fetched anew for each signature, because the appends above may have moved the buffer.
        const auto* from = static_cast<const unsigned char*>(buffer_ptr(buf)) + start;
        // Signs everything from the magic through this signer's blob, including earlier
        // signatures, which is the span check_signature verifies.
        if (key_sign(sign_keys[i], &sig, &slen, from, buffer_len(buf) - start) != 0) return -1;
        debug3("%s: signature sig len %u", func, slen);
        buffer_put_string(buf, sig, slen);
        xfree(sig);
        if (krl_size_check(buf, start) != 0) return -1;
    }
    return 0;
}

int velk_krl_from_blob(ByteBuffer* buf, RevocationList** krlp, const KeyRecord** sign_ca_keys,
                       unsigned int nsign_ca_keys) {
    const char* func = "velk_krl_from_blob";
    *krlp = nullptr;
    // Data without the magic is no error: the result is 0 with *krlp null, so callers must look at
    // both to tell a loaded list from a different kind of file.
    if (buffer_len(buf) < KRL_MAGIC_LEN || memcmp(buffer_ptr(buf), KRL_MAGIC, KRL_MAGIC_LEN) != 0) {
        debug3("%s: not a KRL", func);
        return 0;
    }
    ScopedBuffer copy;
    buffer_from(&copy.b, buffer_ptr(buf), buffer_len(buf));
    buffer_consume(&copy.b, KRL_MAGIC_LEN);  // magic
    // Owned here until the release at the end, so each early return frees the half-built list and
    // the caller never sees it.
    std::unique_ptr<RevocationList, KrlFree> krl(velk_krl_init());
    if (krl == nullptr) {
        error("%s: alloc failed", func);
        return -1;
    }
    if (parse_header(&copy.b, krl.get()) != 0) return -1;
    char timestamp[64];
    krl_format_time(krl->date, timestamp, sizeof(timestamp));
    const char* comment = krl->comment == nullptr ? "" : krl->comment;
    debug("KRL version %llu generated at %s%s%s", static_cast<unsigned long long>(krl->version), timestamp,
          *comment != '\0' ? ": " : "", comment);

    // What parse_header left unread gives the header's length, magic included, and both passes
    // start right behind it.
    uint32_t header_len = buffer_len(buf) - buffer_len(&copy.b);
    Signers signers;
    SectionPass first(buf, header_len);
    if (check_signatures(&first, &signers) != 0) return -1;
    SectionPass second(buf, header_len);
    if (parse_sections(&second, krl.get()) != 0) return -1;
    // Comes last because the list may revoke its own signers, which is known only once the
    // revocations are loaded.
    if (check_signers(krl.get(), &signers, sign_ca_keys, nsign_ca_keys) != 0) return -1;
    *krlp = krl.release();
    return 0;
}

// Returns 0 when the key is not revoked or no path is given, -1 when it is revoked or the file
// cannot be opened, read or parsed, and -2 when the file is not a revocation list. Callers must
// not take -2 for a pass: the key has not been checked.
int velk_krl_file_contains_key(const char* path, const KeyRecord* key) {
    const char* func = "velk_krl_file_contains_key";
    if (path == nullptr) return 0;
    int fd = open(path, O_RDONLY);
    if (fd == -1) {
        error("open %s: %s", path, strerror(errno));
        error("Revoked keys file not accessible - refusing public key authentication");
        return -1;
    }
    ScopedBuffer copy;
    int loaded = key_load_file(fd, path, &copy.b);
    close(fd);
    if (!loaded) {
        error("Revoked keys file not readable - refusing public key authentication");
        return -1;
    }
    RevocationList* krl = nullptr;
    // No trusted keys are passed, so signatures in the file are verified but no particular signer
    // is required.
    if (velk_krl_from_blob(&copy.b, &krl, nullptr, 0) != 0) {
        error("Invalid KRL, refusing public key authentication");
        return -1;
    }
    if (krl == nullptr) {
        debug3("%s: %s is not a KRL file", func, path);
        return -2;
    }
    debug2("%s: checking KRL %s", func, path);
    int r = velk_krl_check_key(krl, key) != 0 ? -1 : 0;
    velk_krl_free(krl);
    return r;
}

}  // namespace velk
