// Pattern expansion on the server: glob with its directory and stat hooks
// replaced by SFTP requests.
#pragma once

#include "transfer/glob.h"
#include "transfer/sftp_client.h"

namespace velk {

int remote_glob(PlimoConnection* conn, const char* pattern, int flags, int (*errfunc)(const char*, int),
                glob_t* pglob);

}  // namespace velk
