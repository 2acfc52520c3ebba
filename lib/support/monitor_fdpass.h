// Handing an open descriptor to another process over a Unix-domain socket.
#pragma once

namespace velk {

// Sends fd as the rights of a one-byte message; the caller keeps its copy.
int mm_send_fd(int sock, int fd);
// Returns the descriptor carried by the next message on sock, or -1.
int mm_receive_fd(int sock);

}  // namespace velk
