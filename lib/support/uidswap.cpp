/*
 * Switches the process's effective identity to a user's and back, and gives up privileges for
 * good. temporarily_use_uid stores the effective ids and supplementary groups in this file's
 * static variables, and restore_uid puts them back from there, so there is one saved identity, not
 * a stack. The permanent functions set the real, effective and saved ids together, then try to
 * regain the old ones and end the program if that succeeds. A failed system call ends in fatal, so
 * callers get no error to check.
 */
#include "support/uidswap.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/log.h"
#include "support/xmalloc.h"

namespace velk {

namespace {

// True when the last temporarily_use_uid call ran with effective uid 0. When it is false,
// restore_uid has nothing to undo.
bool privileged = false;
bool temporarily_in_effect = false;
uid_t saved_euid = 0;
gid_t saved_egid = 0;

// A count of -1 means the list was never loaded. That differs from 0, a loaded but empty set,
// whose groups pointer is null.
struct GroupList {
    gid_t* groups = nullptr;
    int count = -1;
};

GroupList saved_groups;
// saved_groups is read anew on each privileged switch, while user_groups is a cache kept until a
// switch to a different account.
GroupList user_groups;
// Whose list user_groups holds: one process may act for several users in
// turn (e.g. the authorized-keys command runs as another account).
char* user_groups_name = nullptr;
uid_t user_groups_uid = 0;
gid_t user_groups_gid = 0;

// Reads the process's supplementary groups into list; an empty set leaves
// no array.
void read_groups(GroupList* list) {
    // With size 0, getgroups writes nothing and returns the number of groups.
    list->count = getgroups(0, nullptr);
    if (list->count < 0) fatal("getgroups: %.100s", strerror(errno));
    // xrealloc ends the program on a zero size, so the empty set has to be handled before it.
    if (list->count == 0) {
        if (list->groups != nullptr) xfree(list->groups);
        list->groups = nullptr;
        return;
    }
    list->groups =
        static_cast<gid_t*>(xrealloc(list->groups, static_cast<size_t>(list->count), sizeof(gid_t)));
    if (getgroups(list->count, list->groups) < 0) fatal("getgroups: %.100s", strerror(errno));
}

// Name, uid and gid must all match: initgroups builds the list from the name and the primary gid.
bool user_groups_are_for(const struct passwd* pw) {
    return user_groups.count != -1 && user_groups_name != nullptr &&
           strcmp(user_groups_name, pw->pw_name) == 0 && user_groups_uid == pw->pw_uid &&
           user_groups_gid == pw->pw_gid;
}

// initgroups changes the groups of the process itself, so the list is read back from there. This
// needs root, and saved_groups must have been filled beforehand.
void load_user_groups(const struct passwd* pw) {
    if (initgroups(pw->pw_name, pw->pw_gid) < 0)
        fatal("initgroups: %s: %.100s", pw->pw_name, strerror(errno));
    read_groups(&user_groups);
    if (user_groups_name != nullptr) xfree(user_groups_name);
    // The name is copied because pw belongs to the caller and may be gone by the next comparison.
    user_groups_name = xstrdup(pw->pw_name);
    user_groups_uid = pw->pw_uid;
    user_groups_gid = pw->pw_gid;
}

}  // namespace

void temporarily_use_uid(const struct passwd* pw) {
    saved_euid = geteuid();
    saved_egid = getegid();
    debug("temporarily_use_uid: %u/%u (e=%u/%u)", static_cast<unsigned>(pw->pw_uid),
          static_cast<unsigned>(pw->pw_gid), static_cast<unsigned>(saved_euid),
          static_cast<unsigned>(saved_egid));
    if (saved_euid != 0) {
        privileged = false;
        return;
    }
    privileged = true;
    temporarily_in_effect = true;

    // This must come first, since load_user_groups replaces the process's groups. When the cache
    // matches, initgroups is skipped and the setgroups call below is what installs the user's
    // list.
    read_groups(&saved_groups);
    if (!user_groups_are_for(pw)) load_user_groups(pw);

    // The effective uid goes last: changing groups and gid needs root.
    if (setgroups(static_cast<size_t>(user_groups.count), user_groups.groups) < 0)
        fatal("setgroups: %.100s", strerror(errno));
    if (setegid(pw->pw_gid) < 0)
        fatal("setegid %u: %.100s", static_cast<unsigned>(pw->pw_gid), strerror(errno));
    if (seteuid(pw->pw_uid) < 0)
        fatal("seteuid %u: %.100s", static_cast<unsigned>(pw->pw_uid), strerror(errno));
}

void restore_uid() {
    if (!privileged) {
        debug("restore_uid: (unprivileged)");
        return;
    }
    // privileged stays true after a restore, so a second restore_uid without a new switch ends
    // here.
    if (!temporarily_in_effect) fatal("restore_uid: temporarily_use_uid not effective");
    debug("restore_uid: %u/%u", static_cast<unsigned>(saved_euid), static_cast<unsigned>(saved_egid));
    // Root first: only root may set the gid and groups back.
    if (seteuid(saved_euid) < 0)
        fatal("seteuid %u: %.100s", static_cast<unsigned>(saved_euid), strerror(errno));
    if (setegid(saved_egid) < 0)
        fatal("setegid %u: %.100s", static_cast<unsigned>(saved_egid), strerror(errno));
    if (setgroups(static_cast<size_t>(saved_groups.count), saved_groups.groups) < 0)
        fatal("setgroups: %.100s", strerror(errno));
    temporarily_in_effect = false;
}

// The test for regaining the old gid is skipped when the target is uid 0, because root may set any
// gid.
void permanently_set_uid(const struct passwd* pw) {
    uid_t old_uid = getuid();
    gid_t old_gid = getgid();

    if (pw == nullptr) fatal("permanently_set_uid: no user given");
    if (temporarily_in_effect) fatal("permanently_set_uid: temporarily_use_uid effective");
    debug("permanently_set_uid: %u/%u", static_cast<unsigned>(pw->pw_uid), static_cast<unsigned>(pw->pw_gid));

    // The gid goes before the uid, since after setresuid the process may no longer have the right
    // to change it.
    if (setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) < 0)
        fatal("setresgid %u: %.100s", static_cast<unsigned>(pw->pw_gid), strerror(errno));
    if (setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) < 0)
        fatal("setresuid %u: %.100s", static_cast<unsigned>(pw->pw_uid), strerror(errno));

    // Prove that the old identity is gone for good.
    if (old_gid != pw->pw_gid && pw->pw_uid != 0 && (setgid(old_gid) != -1 || setegid(old_gid) != -1))
        fatal("%s: was able to restore old [e]gid", __func__);
    if (getgid() != pw->pw_gid || getegid() != pw->pw_gid)
        fatal("%s: egid incorrect gid:%u egid:%u (should be %u)", __func__, static_cast<unsigned>(getgid()),
              static_cast<unsigned>(getegid()), static_cast<unsigned>(pw->pw_gid));
    // With equal ids the test would prove nothing: setting the uid one already has succeeds.
    if (old_uid != pw->pw_uid && (setuid(old_uid) != -1 || seteuid(old_uid) != -1))
        fatal("%s: was able to restore old [e]uid", __func__);
    if (getuid() != pw->pw_uid || geteuid() != pw->pw_uid)
        fatal("%s: euid incorrect uid:%u euid:%u (should be %u)", __func__, static_cast<unsigned>(getuid()),
              static_cast<unsigned>(geteuid()), static_cast<unsigned>(pw->pw_uid));
}

void permanently_drop_suid(uid_t uid) {
    uid_t old_uid = getuid();
    debug("permanently_drop_suid: %u", static_cast<unsigned>(uid));
    if (setresuid(uid, uid, uid) < 0)
        fatal("setresuid %u: %.100s", static_cast<unsigned>(uid), strerror(errno));
    if (old_uid != uid && (setuid(old_uid) != -1 || seteuid(old_uid) != -1))
        fatal("%s: was able to restore old [e]uid", __func__);
    if (getuid() != uid || geteuid() != uid)
        fatal("%s: euid incorrect uid:%u euid:%u (should be %u)", __func__, static_cast<unsigned>(getuid()),
              static_cast<unsigned>(geteuid()), static_cast<unsigned>(uid));
}

}  // namespace velk
