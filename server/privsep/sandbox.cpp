/*
 * Allocates a zeroed record before the fork and frees it in the parent; the hooks in between do
 * nothing.
 */
#include "server/privsep/sandbox.h"

#include "support/xmalloc.h"

namespace velk {

Sandbox* velk_sandbox_init() {
    return static_cast<Sandbox*>(xcalloc(1, sizeof(Sandbox)));
}

void velk_sandbox_child(Sandbox* /*box*/) {}

void velk_sandbox_parent_preauth(Sandbox* /*box*/, pid_t /*child_pid*/) {}

void velk_sandbox_parent_finish(Sandbox* box) {
    xfree(box);
}

}  // namespace velk
