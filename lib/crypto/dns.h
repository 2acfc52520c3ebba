// Host-key fingerprints published in DNS as SSHFP records: checking a host
// key against them, printing a key as records, and the record-set lookup with
// its own parser of the resolver's answer.
#pragma once

#include <cstdint>
#include <cstdio>

struct sockaddr;

namespace velk {

struct KeyRecord;

constexpr unsigned int DNS_RDATACLASS_IN = 1;
constexpr unsigned int DNS_RDATATYPE_SSHFP = 44;
constexpr unsigned int DNS_RDATATYPE_RRSIG = 46;
constexpr unsigned int DNS_RDATA_ANY = 255;

enum SshfpKeyType : uint8_t {
    SSHFP_KEY_RESERVED = 0,
    SSHFP_KEY_RSA = 1,
    SSHFP_KEY_DSA = 2,
    SSHFP_KEY_ECDSA = 3,
};

enum SshfpHashType : uint8_t {
    SSHFP_HASH_RESERVED = 0,
    SSHFP_HASH_SHA1 = 1,
    SSHFP_HASH_SHA256 = 2,
};

// Flags of verify_host_key_dns.
constexpr int DNS_VERIFY_FOUND = 0x00000001;
constexpr int DNS_VERIFY_MATCH = 0x00000002;
constexpr int DNS_VERIFY_SECURE = 0x00000004;

// Result codes of getrrsetbyname.
enum ErrsetCode : int {
    ERRSET_SUCCESS = 0,
    ERRSET_NOMEMORY = 1,
    ERRSET_FAIL = 2,
    ERRSET_INVAL = 3,
    ERRSET_NONAME = 4,
    ERRSET_NODATA = 5,
};

// Flag of RrsetInfo: the record set was validated.
constexpr unsigned int RRSET_VALIDATED = 1;

struct RdataInfo {
    unsigned int length;
    unsigned char* data;
};

struct RrsetInfo {
    unsigned int flags;  // never RRSET_VALIDATED: nothing here validates
    unsigned int rdclass;
    unsigned int rdtype;
    unsigned int ttl;      // of the first answer record
    unsigned int nrdatas;  // answer records of rdclass and rdtype
    unsigned int nsigs;    // answer records of rdclass and type RRSIG
    char* name;            // owner of the first answer record
    RdataInfo* rdatas;
    RdataInfo* sigs;  // null when nsigs is 0
};

// 0 when the lookup took place (*flags tells what it found), -1 when it did
// not. address is not used.
int verify_host_key_dns(const char* hostname, struct sockaddr* address, const KeyRecord* hostkey, int* flags);

// Writes the key's SHA-1 and SHA-256 records (generic: the RFC 3597 form);
// 1 when one was written.
int export_dns_rr(const char* hostname, const KeyRecord* key, FILE* f, int generic);

// The key's SSHFP algorithm and digest (*digest_type 0 takes the key type's
// default). 1 with a new digest (release with xfree), 0 when the key or the
// digest type has no SSHFP form.
int dns_read_key(uint8_t* algorithm, uint8_t* digest_type, unsigned char** digest, uint32_t* digest_len,
                 const KeyRecord* key);

// Splits SSHFP record data; the digest is a new copy. 0 when shorter than 2 bytes.
int parse_sshfp_rdata(uint8_t* algorithm, uint8_t* digest_type, unsigned char** digest, uint32_t* digest_len,
                      const unsigned char* rdata, int rdata_len);

// Non-zero when the name is a numeric address (a null name counts as one).
int is_numeric_hostname(const char* hostname);

const char* dns_result_text(int code);

// Looks the record set up through the system resolver; on ERRSET_SUCCESS the
// caller releases *res with freerrset.
int getrrsetbyname(const char* hostname, unsigned int rdclass, unsigned int rdtype, unsigned int flags,
                   RrsetInfo** res);
// The record set of a resolver answer of len bytes, for the class and type of
// its question: ERRSET_SUCCESS, ERRSET_FAIL for a malformed message,
// ERRSET_NODATA for an empty answer section.
int dns_rrset_from_response(const unsigned char* answer, int len, RrsetInfo** res);
void freerrset(RrsetInfo* rrset);

}  // namespace velk
