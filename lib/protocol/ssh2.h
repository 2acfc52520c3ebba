// Message numbers of protocol 2 (transport, user authentication, connection)
// and the reason codes of its disconnect message.
#pragma once

#include <cstdint>

namespace velk {

// Transport layer.
constexpr uint8_t SSH2_MSG_DISCONNECT = 1;
constexpr uint8_t SSH2_MSG_IGNORE = 2;
constexpr uint8_t SSH2_MSG_UNIMPLEMENTED = 3;
constexpr uint8_t SSH2_MSG_DEBUG = 4;
constexpr uint8_t SSH2_MSG_SERVICE_REQUEST = 5;
constexpr uint8_t SSH2_MSG_SERVICE_ACCEPT = 6;
constexpr uint8_t SSH2_MSG_KEXINIT = 20;
// What a side sends after this message uses its new keys, so its exact place in the stream
// matters.
constexpr uint8_t SSH2_MSG_NEWKEYS = 21;

// Key-exchange methods (numbers shared by the methods).
constexpr uint8_t SSH2_MSG_KEXDH_INIT = 30;
constexpr uint8_t SSH2_MSG_KEXDH_REPLY = 31;
// These are the same two numbers as KEXDH. Only the negotiated method tells which meaning applies,
// so code that handles 30 or 31 must know the method in use.
constexpr uint8_t SSH2_MSG_KEX_ECDH_INIT = 30;
constexpr uint8_t SSH2_MSG_KEX_ECDH_REPLY = 31;
// The old group exchange request takes 30 as well, and 31 then carries a group instead of the
// final reply.
constexpr uint8_t SSH2_MSG_KEX_DH_GEX_REQUEST_OLD = 30;
constexpr uint8_t SSH2_MSG_KEX_DH_GEX_GROUP = 31;
constexpr uint8_t SSH2_MSG_KEX_DH_GEX_INIT = 32;
constexpr uint8_t SSH2_MSG_KEX_DH_GEX_REPLY = 33;
// The newer request has its own number, so within group exchange it can be told from the old form
// at 30.
constexpr uint8_t SSH2_MSG_KEX_DH_GEX_REQUEST = 34;

// User authentication.
constexpr uint8_t SSH2_MSG_USERAUTH_REQUEST = 50;
constexpr uint8_t SSH2_MSG_USERAUTH_FAILURE = 51;
constexpr uint8_t SSH2_MSG_USERAUTH_SUCCESS = 52;
constexpr uint8_t SSH2_MSG_USERAUTH_BANNER = 53;
constexpr uint8_t SSH2_MSG_USERAUTH_PK_OK = 60;
// Numbers from 60 up are reused by the authentication methods. The method being tried decides
// whether 60 means an acceptable key, a password change, a prompt or a GSSAPI answer.
constexpr uint8_t SSH2_MSG_USERAUTH_PASSWD_CHANGEREQ = 60;
constexpr uint8_t SSH2_MSG_USERAUTH_INFO_REQUEST = 60;
constexpr uint8_t SSH2_MSG_USERAUTH_INFO_RESPONSE = 61;
constexpr uint8_t SSH2_MSG_USERAUTH_GSSAPI_RESPONSE = 60;
constexpr uint8_t SSH2_MSG_USERAUTH_GSSAPI_TOKEN = 61;
constexpr uint8_t SSH2_MSG_USERAUTH_GSSAPI_EXCHANGE_COMPLETE = 63;
constexpr uint8_t SSH2_MSG_USERAUTH_GSSAPI_ERROR = 64;
constexpr uint8_t SSH2_MSG_USERAUTH_GSSAPI_ERRTOK = 65;
constexpr uint8_t SSH2_MSG_USERAUTH_GSSAPI_MIC = 66;

// Connection protocol.
constexpr uint8_t SSH2_MSG_GLOBAL_REQUEST = 80;
// Success and failure carry no request identifier, so they pair with global requests by order
// alone.
constexpr uint8_t SSH2_MSG_REQUEST_SUCCESS = 81;
constexpr uint8_t SSH2_MSG_REQUEST_FAILURE = 82;
constexpr uint8_t SSH2_MSG_CHANNEL_OPEN = 90;
constexpr uint8_t SSH2_MSG_CHANNEL_OPEN_CONFIRMATION = 91;
constexpr uint8_t SSH2_MSG_CHANNEL_OPEN_FAILURE = 92;
constexpr uint8_t SSH2_MSG_CHANNEL_WINDOW_ADJUST = 93;
constexpr uint8_t SSH2_MSG_CHANNEL_DATA = 94;
// A type code precedes the bytes, which is how stderr stays apart from normal output.
constexpr uint8_t SSH2_MSG_CHANNEL_EXTENDED_DATA = 95;
constexpr uint8_t SSH2_MSG_CHANNEL_EOF = 96;
constexpr uint8_t SSH2_MSG_CHANNEL_CLOSE = 97;
constexpr uint8_t SSH2_MSG_CHANNEL_REQUEST = 98;
constexpr uint8_t SSH2_MSG_CHANNEL_SUCCESS = 99;
constexpr uint8_t SSH2_MSG_CHANNEL_FAILURE = 100;

// Ranges: transport messages, key-exchange method messages, and the highest
// number a peer may send (192 and above are reserved).
constexpr uint8_t SSH2_MSG_TRANSPORT_MIN = 1;
// This range includes the key-exchange methods, since 30 to 49 lies inside 1 to 49. A number in
// the KEX range therefore passes both range tests.
constexpr uint8_t SSH2_MSG_TRANSPORT_MAX = 49;
constexpr uint8_t SSH2_MSG_KEX_MIN = 30;
constexpr uint8_t SSH2_MSG_KEX_MAX = 49;
constexpr uint8_t SSH2_MSG_MAX = 191;

// Reason codes of SSH2_MSG_DISCONNECT.
constexpr uint32_t SSH2_DISCONNECT_HOST_NOT_ALLOWED_TO_CONNECT = 1;
// Reason codes are 32 bits wide because the disconnect message carries them as a uint32, unlike
// the one-byte message numbers.
constexpr uint32_t SSH2_DISCONNECT_PROTOCOL_ERROR = 2;
constexpr uint32_t SSH2_DISCONNECT_KEY_EXCHANGE_FAILED = 3;
constexpr uint32_t SSH2_DISCONNECT_HOST_AUTHENTICATION_FAILED = 4;
constexpr uint32_t SSH2_DISCONNECT_MAC_ERROR = 5;
constexpr uint32_t SSH2_DISCONNECT_COMPRESSION_ERROR = 6;
constexpr uint32_t SSH2_DISCONNECT_SERVICE_NOT_AVAILABLE = 7;
constexpr uint32_t SSH2_DISCONNECT_PROTOCOL_VERSION_NOT_SUPPORTED = 8;
constexpr uint32_t SSH2_DISCONNECT_HOST_KEY_NOT_VERIFIABLE = 9;
constexpr uint32_t SSH2_DISCONNECT_CONNECTION_LOST = 10;
constexpr uint32_t SSH2_DISCONNECT_BY_APPLICATION = 11;
constexpr uint32_t SSH2_DISCONNECT_TOO_MANY_CONNECTIONS = 12;
constexpr uint32_t SSH2_DISCONNECT_AUTH_CANCELLED_BY_USER = 13;
constexpr uint32_t SSH2_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE = 14;
constexpr uint32_t SSH2_DISCONNECT_ILLEGAL_USER_NAME = 15;

}  // namespace velk
