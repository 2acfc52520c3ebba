/*
 * Checks a host key against the SSHFP fingerprints published in DNS, and prints such records for a
 * key. For a check, verify_host_key_dns has getrrsetbyname query the resolver, whose raw answer is
 * parsed into linked lists and then reduced to an RrsetInfo holding just the records asked for.
 * Each record's fingerprint is compared with one that dns_read_key computes from the host key. The
 * parsed lists and the RrsetInfo own separate copies of their data, so the answer buffer and the
 * lists are freed before the comparison starts.
 */
#include "crypto/dns.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>

#include "crypto/fingerprint.h"
#include "crypto/key.h"
#include "support/bsd_string.h"
#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// The largest size a DNS message can have, since its length is a 16-bit number over TCP.
constexpr int ANSWER_BUFFER_SIZE = 0xffff;
// Six 16-bit fields, read one by one in dns_parse_response.
constexpr int HFIXEDSZ_BYTES = 12;
constexpr int QFIXEDSZ_BYTES = 4;    // type, class
constexpr int RRFIXEDSZ_BYTES = 10;  // type, class, ttl, data length

// One entry of the question section. It owns name, which free_question_list releases.
struct DnsQuestion {
    char* name;
    uint16_t type;
    uint16_t rdclass;
    DnsQuestion* next;
};

// One resource record with its numbers in host byte order. It owns name and rdata; rdata is null
// only while a record is being parsed or after its parsing failed.
struct DnsRecord {
    char* name;
    uint16_t type;
    uint16_t rdclass;
    uint32_t ttl;
    uint16_t size;
    unsigned char* rdata;
    DnsRecord* next;
};

// The counts are what the message claims; the parsers still check each entry against the real end
// of the data.
struct DnsHeader {
    uint16_t id;
    uint16_t flags;
    uint16_t qdcount;
    uint16_t ancount;
    uint16_t nscount;
    uint16_t arcount;
};

// Owns all four lists. A null list means an empty section, or one not yet reached when parsing
// failed, so free_dns_response can release a half-built response.
struct DnsResponse {
    DnsHeader header;
    DnsQuestion* query;
    DnsRecord* answer;
    DnsRecord* authority;
    DnsRecord* additional;
};

struct ResultText {
    int code;
    const char* text;
};

// The end is marked by the null text, not by the code -1.
constexpr ResultText result_texts[] = {
    {ERRSET_SUCCESS, "success"},
    {ERRSET_NOMEMORY, "out of memory"},
    {ERRSET_FAIL, "general failure"},
    {ERRSET_INVAL, "invalid parameter"},
    {ERRSET_NONAME, "name does not exist"},
    {ERRSET_NODATA, "data does not exist"},
    {-1, nullptr},
};

uint16_t load_u16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Each byte is widened before shifting, since a top byte of 0x80 or more would not fit a signed
// int once shifted by 24.
uint32_t load_u32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void free_question_list(DnsQuestion* p) {
    while (p != nullptr) {
        DnsQuestion* next = p->next;
        xfree(p->name);
        xfree(p);
        p = next;
    }
}

void free_record_list(DnsRecord* p) {
    while (p != nullptr) {
        DnsRecord* next = p->next;
        xfree(p->name);
        // A record whose data ran past the message was linked before its rdata was allocated.
        if (p->rdata != nullptr) xfree(p->rdata);
        xfree(p);
        p = next;
    }
}

void free_dns_response(DnsResponse* resp) {
    if (resp == nullptr) return;
    free_question_list(resp->query);
    free_record_list(resp->answer);
    free_record_list(resp->authority);
    free_record_list(resp->additional);
    xfree(resp);
}

// Expands the name at *cp and moves past its encoding; null when it is
// malformed or runs past the message.
char* expand_name(const unsigned char* answer, int size, const unsigned char** cp) {
    char name[MAXDNAME + 1];
    const unsigned char* eom = answer + size;
    if (*cp >= eom) return nullptr;
    // The result is the length of the encoded name at *cp, not of the expanded text: a name that
    // is just a compression pointer moves the cursor by 2, however long it expands to.
    int length = dn_expand(answer, eom, *cp, name, sizeof(name));
    if (length < 0) return nullptr;
    *cp += length;
    return xstrdup(name);
}

// Null means failure but is also what a count of 0 gives, so the caller rules out 0 first. On
// failure the entries read so far are freed and *cp is left somewhere inside the section.
DnsQuestion* dns_parse_questions(const unsigned char* answer, int size, const unsigned char** cp, int count) {
    const unsigned char* eom = answer + size;
    DnsQuestion* head = nullptr;
    DnsQuestion** tail = &head;
    for (int i = 0; i < count; i++) {
        char* name = expand_name(answer, size, cp);
        // The name is expanded first because its length decides where the fixed fields begin; only
        // then can the 4 bytes after it be checked.
        if (name == nullptr || eom - *cp < QFIXEDSZ_BYTES) {
            if (name != nullptr) xfree(name);
            free_question_list(head);
            return nullptr;
        }
        auto* q = static_cast<DnsQuestion*>(xcalloc(1, sizeof(DnsQuestion)));
        q->name = name;
        q->type = load_u16(*cp);         // QTYPE
        q->rdclass = load_u16(*cp + 2);  // QCLASS
        *cp += QFIXEDSZ_BYTES;
        *tail = q;
        tail = &q->next;
    }
    return head;
}

// Works like dns_parse_questions, with the same double meaning of null, but each record has 10
// fixed bytes followed by as many data bytes as its own length field states.
DnsRecord* dns_parse_records(const unsigned char* answer, int size, const unsigned char** cp, int count) {
    const unsigned char* eom = answer + size;
    DnsRecord* head = nullptr;
    DnsRecord** tail = &head;
    for (int i = 0; i < count; i++) {
        char* name = expand_name(answer, size, cp);
        if (name == nullptr || eom - *cp < RRFIXEDSZ_BYTES) {
            if (name != nullptr) xfree(name);
            free_record_list(head);
            return nullptr;
        }
        auto* rr = static_cast<DnsRecord*>(xcalloc(1, sizeof(DnsRecord)));
        // Linking the record before its data length is checked lets free_record_list release it
        // together with the others if that check fails.
        rr->name = name;
        *tail = rr;
        tail = &rr->next;
        rr->type = load_u16(*cp);         // TYPE
        rr->rdclass = load_u16(*cp + 2);  // CLASS
        rr->ttl = load_u32(*cp + 4);      // TTL
        rr->size = load_u16(*cp + 8);     // RDLENGTH
        *cp += RRFIXEDSZ_BYTES;
        if (eom - *cp < rr->size) {
            free_record_list(head);
            return nullptr;
        }
        // One byte is allocated even for empty data, so a complete record has a non-null rdata.
        rr->rdata = static_cast<unsigned char*>(xmalloc(rr->size > 0 ? rr->size : 1));
        memcpy(rr->rdata, *cp, rr->size);  // RDATA
        *cp += rr->size;
    }
    return head;
}

// The sections follow one another without markers, so one cursor runs through them in order and
// each must be parsed completely to find the next. A failure in any of them discards the whole
// response.
DnsResponse* dns_parse_response(const unsigned char* answer, int size) {
    if (size < HFIXEDSZ_BYTES) return nullptr;
    auto* resp = static_cast<DnsResponse*>(xcalloc(1, sizeof(DnsResponse)));
    resp->header.id = load_u16(answer);
    resp->header.flags = load_u16(answer + 2);
    resp->header.qdcount = load_u16(answer + 4);
    resp->header.ancount = load_u16(answer + 6);
    resp->header.nscount = load_u16(answer + 8);
    resp->header.arcount = load_u16(answer + 10);
    const unsigned char* cp = answer + HFIXEDSZ_BYTES;

    if (resp->header.qdcount < 1) {
        free_dns_response(resp);
        return nullptr;
    }
    resp->query = dns_parse_questions(answer, size, &cp, resp->header.qdcount);
    if (resp->query == nullptr) {
        free_dns_response(resp);
        return nullptr;
    }
    struct {
        DnsRecord** list;
        uint16_t count;
    } const sections[] = {
        {&resp->answer, resp->header.ancount},
        {&resp->authority, resp->header.nscount},
        {&resp->additional, resp->header.arcount},
    };
    for (const auto& s : sections) {
        // An empty section is skipped because the parser's null would be taken for an error.
        if (s.count == 0) continue;
        *s.list = dns_parse_records(answer, size, &cp, s.count);
        if (*s.list == nullptr) {
            free_dns_response(resp);
            return nullptr;
        }
    }
    return resp;
}

// Used to size the arrays in dns_rrset_from_response. Answers of another type, such as an alias
// record leading to the name, are not counted.
unsigned int count_records(const DnsRecord* p, unsigned int rdclass, unsigned int type) {
    unsigned int n = 0;
    for (; p != nullptr; p = p->next)
        if (p->rdclass == rdclass && p->type == type) n++;
    return n;
}

// Copies the data so that the RrsetInfo outlives the parsed response. The copy is non-null even at
// length 0, which freerrset relies on.
void copy_rdata(RdataInfo* to, const DnsRecord* rr) {
    to->length = rr->size;
    to->data = static_cast<unsigned char*>(xmalloc(rr->size > 0 ? rr->size : 1));
    memcpy(to->data, rr->rdata, rr->size);
}

}  // namespace

// Codes missing from the table give a fixed text, so the result can be printed without a null
// check.
const char* dns_result_text(int code) {
    for (const ResultText* r = result_texts; r->text != nullptr; r++)
        if (r->code == code) return r->text;
    return "unknown error";
}

// Turns a raw DNS answer into a new RrsetInfo, to be released with freerrset. *res stays null
// unless ERRSET_SUCCESS is returned. Success does not promise data: if the answers are all of
// other types, nrdatas is 0.
int dns_rrset_from_response(const unsigned char* answer, int len, RrsetInfo** res) {
    *res = nullptr;
    DnsResponse* response = dns_parse_response(answer, len);
    if (response == nullptr) return ERRSET_FAIL;
    if (response->header.qdcount != 1) {
        free_dns_response(response);
        return ERRSET_FAIL;
    }
    // No first record to take the owner and lifetime from: the name holds no
    // data of this type (the resolver reports such answers the same way).
    if (response->answer == nullptr) {
        free_dns_response(response);
        return ERRSET_NODATA;
    }
    auto* rrset = static_cast<RrsetInfo*>(xcalloc(1, sizeof(RrsetInfo)));
    rrset->rdclass = response->query->rdclass;
    rrset->rdtype = response->query->type;
    // Name and lifetime come from the first answer record, whatever its type.
    rrset->ttl = response->answer->ttl;
    rrset->name = xstrdup(response->answer->name);
    rrset->nrdatas = count_records(response->answer, rrset->rdclass, rrset->rdtype);
    rrset->nsigs = count_records(response->answer, rrset->rdclass, DNS_RDATATYPE_RRSIG);
    rrset->rdatas =
        static_cast<RdataInfo*>(xcalloc(rrset->nrdatas > 0 ? rrset->nrdatas : 1, sizeof(RdataInfo)));
    if (rrset->nsigs > 0) rrset->sigs = static_cast<RdataInfo*>(xcalloc(rrset->nsigs, sizeof(RdataInfo)));

    unsigned int index_ans = 0, index_sig = 0;
    // This pass applies the same class and type tests as the counts above, which keeps both
    // indexes inside their arrays. When the requested type is itself RRSIG, the records go to
    // rdatas and the sigs entries stay zeroed.
    for (const DnsRecord* rr = response->answer; rr != nullptr; rr = rr->next) {
        if (rr->rdclass != rrset->rdclass) continue;
        if (rr->type == rrset->rdtype)
            copy_rdata(&rrset->rdatas[index_ans++], rr);
        else if (rr->type == DNS_RDATATYPE_RRSIG)
            copy_rdata(&rrset->sigs[index_sig++], rr);
    }
    free_dns_response(response);
    *res = rrset;
    return ERRSET_SUCCESS;
}

// Queries the resolver for one class and type. Both must fit 16 bits and be specific rather than
// ANY, and flags must be 0; otherwise the result is ERRSET_INVAL and no query is sent.
int getrrsetbyname(const char* hostname, unsigned int rdclass, unsigned int rdtype, unsigned int flags,
                   RrsetInfo** res) {
    *res = nullptr;
    if (rdclass > 0xffff || rdtype > 0xffff) return ERRSET_INVAL;
    if (rdclass == DNS_RDATA_ANY || rdtype == DNS_RDATA_ANY) return ERRSET_INVAL;
    if (flags != 0) return ERRSET_INVAL;

    if ((_res.options & RES_INIT) == 0 && res_init() == -1) return ERRSET_FAIL;
    // The request for DNSSEC data is carried in the EDNS0 extension, so it is turned on only where
    // that is in use.
    if (_res.options & RES_USE_EDNS0) _res.options |= RES_USE_DNSSEC;

    auto* answer = static_cast<unsigned char*>(xmalloc(ANSWER_BUFFER_SIZE));
    int length =
        res_query(hostname, static_cast<int>(rdclass), static_cast<int>(rdtype), answer, ANSWER_BUFFER_SIZE);
    if (length < 0) {
        xfree(answer);
        // res_query leaves its reason in h_errno. A missing name and a name without this type are
        // told apart; all else is a general failure.
        switch (h_errno) {
            case HOST_NOT_FOUND:
                return ERRSET_NONAME;
            case NO_DATA:
                return ERRSET_NODATA;
            default:
                return ERRSET_FAIL;
        }
    }
    // The resolver reports the full size of an answer it had to cut.
    if (length > ANSWER_BUFFER_SIZE) length = ANSWER_BUFFER_SIZE;
    int result = dns_rrset_from_response(answer, length, res);
    xfree(answer);
    return result;
}

// Accepts null and a partly filled set. The arrays were zeroed on allocation and are filled from
// the front, so the first null data pointer marks the end of what must be freed.
void freerrset(RrsetInfo* rrset) {
    if (rrset == nullptr) return;
    if (rrset->rdatas != nullptr) {
        for (unsigned int i = 0; i < rrset->nrdatas; i++) {
            if (rrset->rdatas[i].data == nullptr) break;
            xfree(rrset->rdatas[i].data);
        }
        xfree(rrset->rdatas);
    }
    if (rrset->sigs != nullptr) {
        for (unsigned int i = 0; i < rrset->nsigs; i++) {
            if (rrset->sigs[i].data == nullptr) break;
            xfree(rrset->sigs[i].data);
        }
        xfree(rrset->sigs);
    }
    if (rrset->name != nullptr) xfree(rrset->name);
    xfree(rrset);
}

// digest_type is read and written: SSHFP_HASH_RESERVED on entry asks for the key type's default
// (SHA-1 for RSA and DSA, SHA-256 for ECDSA), and another value is kept. On success the caller
// owns *digest. An unsupported key type or digest returns 0 with *digest null and *digest_len 0.
int dns_read_key(uint8_t* algorithm, uint8_t* digest_type, unsigned char** digest, uint32_t* digest_len,
                 const KeyRecord* key) {
    switch (key->type) {
        case KEY_RSA:
            *algorithm = SSHFP_KEY_RSA;
            if (*digest_type == SSHFP_HASH_RESERVED) *digest_type = SSHFP_HASH_SHA1;
            break;
        case KEY_DSA:
            *algorithm = SSHFP_KEY_DSA;
            if (*digest_type == SSHFP_HASH_RESERVED) *digest_type = SSHFP_HASH_SHA1;
            break;
        case KEY_ECDSA:
            *algorithm = SSHFP_KEY_ECDSA;
            if (*digest_type == SSHFP_HASH_RESERVED) *digest_type = SSHFP_HASH_SHA256;
            break;
        default:
            *algorithm = SSHFP_KEY_RESERVED;
            *digest_type = SSHFP_HASH_RESERVED;
            break;
    }
    FingerprintDigest fp_type = FP_SHA1;
    switch (*digest_type) {
        case SSHFP_HASH_SHA1:
            fp_type = FP_SHA1;
            break;
        case SSHFP_HASH_SHA256:
            fp_type = FP_SHA256;
            break;
        default:
            *digest_type = SSHFP_HASH_RESERVED;
            break;
    }
    // Either value may have been set to reserved above, the algorithm by the key type and the
    // digest type by the second switch.
    if (*algorithm == SSHFP_KEY_RESERVED || *digest_type == SSHFP_HASH_RESERVED) {
        *digest = nullptr;
        *digest_len = 0;
        return 0;
    }
    *digest = key_fingerprint_raw(key, fp_type, digest_len);
    if (*digest == nullptr) fatal("dns_read_key: null from key_fingerprint_raw()");
    return 1;
}

// Splits record data into algorithm, digest type and fingerprint: 22 bytes give a 20-byte
// fingerprint. Exactly 2 bytes succeed with an empty one, and fewer return 0 without touching
// *digest. The two type bytes are passed on unchecked, and the caller frees *digest.
int parse_sshfp_rdata(uint8_t* algorithm, uint8_t* digest_type, unsigned char** digest, uint32_t* digest_len,
                      const unsigned char* rdata, int rdata_len) {
    if (rdata_len < 2) {
        *algorithm = SSHFP_KEY_RESERVED;
        *digest_type = SSHFP_HASH_RESERVED;
        return 0;
    }
    *algorithm = rdata[0];    // algorithm
    *digest_type = rdata[1];  // fingerprint type
    *digest_len = static_cast<uint32_t>(rdata_len - 2);
    *digest = static_cast<unsigned char*>(xmalloc(*digest_len + 1));
    memcpy(*digest, rdata + 2, *digest_len);  // fingerprint
    (*digest)[*digest_len] = '\0';
    return 1;
}

// Returns -1 for a numeric address and also for null, 0 for a name, so callers test for non-zero.
// AI_NUMERICHOST restricts getaddrinfo to parsing, so no lookup takes place.
int is_numeric_hostname(const char* hostname) {
    if (hostname == nullptr) {
        error("is_numeric_hostname called with NULL hostname");
        return -1;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* ai = nullptr;
    if (getaddrinfo(hostname, nullptr, &hints, &ai) == 0) {
        freeaddrinfo(ai);
        return -1;
    }
    return 0;
}

// Returns 0 when the comparison was carried out, whatever its outcome, and -1 when it could not
// be. The outcome is in *flags: DNS_VERIFY_FOUND if there were records, DNS_VERIFY_MATCH if one
// fits the key. A caller must therefore look at *flags and not take 0 as a match.
int verify_host_key_dns(const char* hostname, struct sockaddr* /* address */, const KeyRecord* hostkey,
                        int* flags) {
    *flags = 0;
    debug3("verify_host_key_dns");
    if (hostkey == nullptr) fatal("No key to look up!");

    if (is_numeric_hostname(hostname)) {
        debug("skipped DNS lookup for numerical hostname");
        return -1;
    }
    RrsetInfo* fingerprints = nullptr;
    int result = getrrsetbyname(hostname, DNS_RDATACLASS_IN, DNS_RDATATYPE_SSHFP, 0, &fingerprints);
    if (result != ERRSET_SUCCESS) {
        verbose("DNS lookup error: %s", dns_result_text(result));
        return -1;
    }
    if (fingerprints->flags & RRSET_VALIDATED) {
        *flags |= DNS_VERIFY_SECURE;
        debug("found %d secure fingerprints in DNS", static_cast<int>(fingerprints->nrdatas));
    } else {
        debug("found %d insecure fingerprints in DNS", static_cast<int>(fingerprints->nrdatas));
    }

    // The reserved type asks dns_read_key for the default digest, a first guess at what the
    // records use.
    uint8_t hostkey_algorithm = 0, hostkey_digest_type = SSHFP_HASH_RESERVED;
    unsigned char* hostkey_digest = nullptr;
    uint32_t hostkey_digest_len = 0;
    if (!dns_read_key(&hostkey_algorithm, &hostkey_digest_type, &hostkey_digest, &hostkey_digest_len,
                      hostkey)) {
        error("Error calculating host key fingerprint.");
        freerrset(fingerprints);
        return -1;
    }
    if (fingerprints->nrdatas > 0) *flags |= DNS_VERIFY_FOUND;

    for (unsigned int counter = 0; counter < fingerprints->nrdatas; counter++) {
        uint8_t dnskey_algorithm = 0, dnskey_digest_type = 0;
        unsigned char* dnskey_digest = nullptr;
        uint32_t dnskey_digest_len = 0;
        if (!parse_sshfp_rdata(&dnskey_algorithm, &dnskey_digest_type, &dnskey_digest, &dnskey_digest_len,
                               fingerprints->rdatas[counter].data,
                               static_cast<int>(fingerprints->rdatas[counter].length))) {
            verbose("Error parsing fingerprint from DNS.");
            continue;
        }
        // The host key's digest is kept between records and recomputed only when the type changes.
        // For an RSA key with a SHA-1 and then a SHA-256 record, the first uses the digest from
        // above and the second triggers one recomputation.
        if (hostkey_digest_type != dnskey_digest_type) {
            hostkey_digest_type = dnskey_digest_type;
            // dns_read_key overwrites the pointer, with null if it fails, so the old digest must
            // go first and the error path has none left to free.
            xfree(hostkey_digest);
            if (!dns_read_key(&hostkey_algorithm, &hostkey_digest_type, &hostkey_digest, &hostkey_digest_len,
                              hostkey)) {
                error("Error calculating key fingerprint.");
                xfree(dnskey_digest);
                freerrset(fingerprints);
                return -1;
            }
        }
        // The lengths are compared before the bytes, so timingsafe_bcmp does not read past the
        // shorter digest. One match is enough: later records that differ do not clear the flag.
        if (hostkey_algorithm == dnskey_algorithm && hostkey_digest_type == dnskey_digest_type &&
            hostkey_digest_len == dnskey_digest_len &&
            timingsafe_bcmp(hostkey_digest, dnskey_digest, hostkey_digest_len) == 0)
            *flags |= DNS_VERIFY_MATCH;
        xfree(dnskey_digest);
    }
    xfree(hostkey_digest);
    freerrset(fingerprints);

    if (*flags & DNS_VERIFY_FOUND) {
        if (*flags & DNS_VERIFY_MATCH)
            debug("matching host key fingerprint found in DNS");
        else
            debug("mismatching host key fingerprint found in DNS");
    } else {
        debug("no host key fingerprint found in DNS");
    }
    return 0;
}

// Writes one zone-file line for each digest type that dns_read_key can compute for the key, and
// returns 1 if there was at least one. For an unsupported key nothing is written to f and an error
// is logged.
int export_dns_rr(const char* hostname, const KeyRecord* key, FILE* f, int generic) {
    int success = 0;
    constexpr uint8_t digest_types[] = {SSHFP_HASH_SHA1, SSHFP_HASH_SHA256, SSHFP_HASH_RESERVED};
    for (const uint8_t* dt = digest_types; *dt != SSHFP_HASH_RESERVED; dt++) {
        uint8_t rdata_pubkey_algorithm = 0;
        // Passed as a variable because dns_read_key may change it; as it is never the reserved
        // value here, no default is substituted.
        uint8_t rdata_digest_type = *dt;
        unsigned char* rdata_digest = nullptr;
        uint32_t rdata_digest_len = 0;
        if (!dns_read_key(&rdata_pubkey_algorithm, &rdata_digest_type, &rdata_digest, &rdata_digest_len, key))
            continue;
        // The generic form suits name servers that do not know the SSHFP type: it gives the type
        // as a number and the data as a length and hex bytes. The length includes the algorithm
        // and digest type bytes, so a 20-byte SHA-1 fingerprint is announced as 22.
        if (generic)
            fprintf(f, "%s IN TYPE%d \\# %d %02x %02x ", hostname, DNS_RDATATYPE_SSHFP,
                    static_cast<int>(rdata_digest_len + 2), rdata_pubkey_algorithm, rdata_digest_type);
        else
            fprintf(f, "%s IN SSHFP %d %d ", hostname, rdata_pubkey_algorithm, rdata_digest_type);
        for (uint32_t i = 0; i < rdata_digest_len; i++) fprintf(f, "%02x", rdata_digest[i]);
        fprintf(f, "\n");
        xfree(rdata_digest);
        success = 1;
    }
    if (!success) error("%s: unsupported algorithm and/or digest_type", "export_dns_rr");
    return success;
}

}  // namespace velk
