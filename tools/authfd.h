// The agent protocol: its message codes, constraints and limits, and the
// client library that velk and velk-add use to list, add, remove and lock
// the agent's keys and to have it sign or answer protocol-1 challenges.
#pragma once

#include <cstdint>

#include <openssl/bn.h>

#include "crypto/key.h"
#include "support/buffer.h"

namespace velk {

// The environment variable that names the agent's socket.
constexpr const char* VELK_AUTHSOCKET_ENV_NAME = "VELK_AUTH_SOCK";

enum AgentMessageType : uint8_t {
    // Requests of protocol-1 keys.
    AGENTC_REQUEST_IDENTITIES_V1 = 1,
    AGENTC_RSA_CHALLENGE_V1 = 3,
    AGENTC_ADD_IDENTITY_V1 = 7,
    AGENTC_REMOVE_IDENTITY_V1 = 8,
    AGENTC_REMOVE_ALL_IDENTITIES_V1 = 9,
    // Requests of protocol-2 keys.
    AGENTC_REQUEST_IDENTITIES_V2 = 11,
    AGENTC_SIGN_REQUEST = 13,
    AGENTC_ADD_IDENTITY_V2 = 17,
    AGENTC_REMOVE_IDENTITY_V2 = 18,
    AGENTC_REMOVE_ALL_IDENTITIES_V2 = 19,
    // Token keys, locking, keys with constraints.
    AGENTC_ADD_TOKEN_KEYS = 20,
    AGENTC_REMOVE_TOKEN_KEYS = 21,
    AGENTC_LOCK = 22,
    AGENTC_UNLOCK = 23,
    AGENTC_ADD_IDENTITY_CONSTRAINED_V1 = 24,
    AGENTC_ADD_IDENTITY_CONSTRAINED_V2 = 25,
    AGENTC_ADD_TOKEN_KEYS_CONSTRAINED = 26,
    // Replies.
    AGENT_IDENTITIES_ANSWER_V1 = 2,
    AGENT_RSA_RESPONSE_V1 = 4,
    AGENT_FAILURE = 5,
    AGENT_SUCCESS = 6,
    AGENT_IDENTITIES_ANSWER_V2 = 12,
    AGENT_SIGN_RESPONSE = 14,
    // Failure codes of other agents, taken as AGENT_FAILURE.
    AGENT_FAILURE_ALT_30 = 30,
    AGENT_FAILURE_ALT_102 = 102,
};

enum AgentConstraint : uint8_t {
    AGENT_CONSTRAIN_LIFETIME = 1,  // u32 seconds follow
    AGENT_CONSTRAIN_CONFIRM = 2,
};

// Sign request flag: the old, bare DSA signature form.
constexpr uint32_t AGENT_OLD_SIGNATURE = 0x01;

// The longest message either side accepts (type byte and body).
constexpr uint32_t AGENT_MAX_MESSAGE = 256 * 1024;
// The most keys one identities answer may list.
constexpr uint32_t AGENT_MAX_IDENTITIES = 1024;

// One open connection to the agent.
struct AgentConnection {
    int fd;
    ByteBuffer identities;  // the last identities answer, read as listed
    int howmany;            // identities in it not yet read
};

// The socket of the agent named by VELK_AUTH_SOCK, connected; -1 when none
// is set, the path does not fit a socket address, or it cannot be reached.
int velk_get_authentication_socket();
// Closes sock, but only while VELK_AUTH_SOCK is set.
void velk_close_authentication_socket(int sock);
// 1 when an agent was once reached or can be reached now.
int velk_agent_present();

// A connection to the agent, or null when there is none.
AgentConnection* velk_get_authentication_connection();
void velk_close_authentication_connection(AgentConnection* auth);

// Listing, version 1 (protocol-1 RSA) or 2. The first call asks the agent;
// each next one reads the following key of that answer. The caller owns the
// key and the comment (comment may be null).
int velk_get_num_identities(AgentConnection* auth, int version);
KeyRecord* velk_get_first_identity(AgentConnection* auth, char** comment, int version);
KeyRecord* velk_get_next_identity(AgentConnection* auth, char** comment, int version);

// Protocol-1 RSA challenge: 1 with the 16-byte response, 0 otherwise.
int velk_decrypt_challenge(AgentConnection* auth, const KeyRecord* key, const BIGNUM* challenge,
                           const unsigned char session_id[16], unsigned int response_type,
                           unsigned char response[16]);
// 0 with a new signature (release with xfree) of data by key, or -1.
int velk_agent_sign(AgentConnection* auth, const KeyRecord* key, unsigned char** sigp, uint32_t* lenp,
                    const unsigned char* data, uint32_t datalen);

// Each gives 1 when the agent answered SUCCESS, 0 otherwise.
int velk_add_identity_constrained(AgentConnection* auth, const KeyRecord* key, const char* comment,
                                  uint32_t life, uint32_t confirm);
int velk_remove_identity(AgentConnection* auth, const KeyRecord* key);
int velk_remove_all_identities(AgentConnection* auth, int version);
int velk_update_card(AgentConnection* auth, int add, const char* reader_id, const char* pin, uint32_t life,
                     uint32_t confirm);
int velk_lock_agent(AgentConnection* auth, int lock, const char* password);

}  // namespace velk
