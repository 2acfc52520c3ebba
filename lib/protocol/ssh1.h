// Message numbers of protocol 1.
#pragma once

#include <cstdint>

namespace velk {

// Assigns the packet type bytes of protocol 1, then flag bits and method numbers used while a
// session is set up. One number space serves both directions: SMSG packets come from the server,
// CMSG packets from the client, and plain MSG packets may come from either side. Both ends compare
// these values on the wire, so changing a number breaks communication with existing peers.
constexpr uint8_t SSH_MSG_DISCONNECT = 1;
constexpr uint8_t SSH_SMSG_PUBLIC_KEY = 2;
constexpr uint8_t SSH_CMSG_SESSION_KEY = 3;
constexpr uint8_t SSH_CMSG_USER = 4;
constexpr uint8_t SSH_CMSG_AUTH_RHOSTS = 5;
constexpr uint8_t SSH_CMSG_AUTH_RSA = 6;
constexpr uint8_t SSH_SMSG_AUTH_RSA_CHALLENGE = 7;
constexpr uint8_t SSH_CMSG_AUTH_RSA_RESPONSE = 8;
constexpr uint8_t SSH_CMSG_AUTH_PASSWORD = 9;
constexpr uint8_t SSH_CMSG_REQUEST_PTY = 10;
constexpr uint8_t SSH_CMSG_WINDOW_SIZE = 11;
constexpr uint8_t SSH_CMSG_EXEC_SHELL = 12;
constexpr uint8_t SSH_CMSG_EXEC_CMD = 13;
constexpr uint8_t SSH_SMSG_SUCCESS = 14;
constexpr uint8_t SSH_SMSG_FAILURE = 15;
constexpr uint8_t SSH_CMSG_STDIN_DATA = 16;
constexpr uint8_t SSH_SMSG_STDOUT_DATA = 17;
constexpr uint8_t SSH_SMSG_STDERR_DATA = 18;
constexpr uint8_t SSH_CMSG_EOF = 19;
constexpr uint8_t SSH_SMSG_EXITSTATUS = 20;
constexpr uint8_t SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 21;
constexpr uint8_t SSH_MSG_CHANNEL_OPEN_FAILURE = 22;
constexpr uint8_t SSH_MSG_CHANNEL_DATA = 23;
constexpr uint8_t SSH_MSG_CHANNEL_INPUT_EOF = 24;
constexpr uint8_t SSH_MSG_CHANNEL_OUTPUT_CLOSE = 25;
// 26 has no constant here, so the numbering steps from 25 to 27.
constexpr uint8_t SSH_SMSG_X11_OPEN = 27;
constexpr uint8_t SSH_CMSG_PORT_FORWARD_REQUEST = 28;
constexpr uint8_t SSH_MSG_PORT_OPEN = 29;
constexpr uint8_t SSH_CMSG_AGENT_REQUEST_FORWARDING = 30;
constexpr uint8_t SSH_SMSG_AGENT_OPEN = 31;
constexpr uint8_t SSH_MSG_IGNORE = 32;
constexpr uint8_t SSH_CMSG_EXIT_CONFIRMATION = 33;
constexpr uint8_t SSH_CMSG_X11_REQUEST_FORWARDING = 34;
constexpr uint8_t SSH_CMSG_AUTH_RHOSTS_RSA = 35;
constexpr uint8_t SSH_MSG_DEBUG = 36;
constexpr uint8_t SSH_CMSG_REQUEST_COMPRESSION = 37;
constexpr uint8_t SSH_CMSG_MAX_PACKET_SIZE = 38;
constexpr uint8_t SSH_CMSG_AUTH_TIS = 39;
constexpr uint8_t SSH_SMSG_AUTH_TIS_CHALLENGE = 40;
constexpr uint8_t SSH_CMSG_AUTH_TIS_RESPONSE = 41;
constexpr uint8_t SSH_CMSG_AUTH_KERBEROS = 42;
constexpr uint8_t SSH_SMSG_AUTH_KERBEROS_RESPONSE = 43;
constexpr uint8_t SSH_CMSG_HAVE_KERBEROS_TGT = 44;

// Protocol flags of the key exchange.
constexpr uint32_t SSH_PROTOFLAG_SCREEN_NUMBER = 1;
// The flags are separate bits, so both together are 1 | 2 = 3.
constexpr uint32_t SSH_PROTOFLAG_HOST_IN_FWD_OPEN = 2;

// Authentication methods (bit numbers of the supported-methods mask).
constexpr int SSH_AUTH_RHOSTS = 1;
// As a bit number, RSA stands for 1 << 2 = 4 in the mask, and RSA with password for 4 | 8 = 12.
// These are not the SSH_CMSG_AUTH_ message numbers, where RSA is 6.
constexpr int SSH_AUTH_RSA = 2;
constexpr int SSH_AUTH_PASSWORD = 3;
constexpr int SSH_AUTH_RHOSTS_RSA = 4;
constexpr int SSH_AUTH_TIS = 5;

}  // namespace velk
