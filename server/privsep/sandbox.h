// Hooks around the unprivileged pre-authentication child that a platform can
// use to restrict it further. This platform restricts nothing: the record is
// kept so that the calling sequence stays the same everywhere.
#pragma once

#include <sys/types.h>

namespace velk {

struct Sandbox {
    int junk;
};

Sandbox* velk_sandbox_init();
void velk_sandbox_child(Sandbox* box);
void velk_sandbox_parent_preauth(Sandbox* box, pid_t child_pid);
// Releases the record.
void velk_sandbox_parent_finish(Sandbox* box);

}  // namespace velk
