"""Helpers shared by the tests against independent SSH peers: a daemon for one
test account whose copy program is duvex under the name peers use for it,
and a known tree of files to copy."""

import hashlib
import os
import pwd
import socket

import harness

# Peers start the remote side of a copy by the name "scp"; the test account
# runs duvex for it, whatever else is installed on the machine.
COPY_AS_DUVEX = """#!/bin/sh
case "$VELK_ORIGINAL_COMMAND" in
"scp "*) exec /bin/sh -c "%s ${VELK_ORIGINAL_COMMAND#scp }" ;;
esac
exec /bin/sh -c "$VELK_ORIGINAL_COMMAND"
"""


def start_velkd(test, extra="", subsystem=None, copy_as_duvex=True, log_level="INFO"):
    """A velkd for password logins whose forced command maps "scp" to duvex
    and runs every other command as asked (unless copy_as_duvex is false);
    subsystem sftp is plimo-server unless another value is given."""
    config = "UsePAM no\nPasswordAuthentication yes\nUseDNS no\nSubsystem sftp %s\n" % (
        subsystem or harness.program("plimo-server"))
    if copy_as_duvex:
        wrapper = test.write_file("copy-as-duvex", COPY_AS_DUVEX % harness.program("duvex"), mode=0o755)
        config += "ForceCommand %s\n" % wrapper
    config += extra
    return harness.start_velkd(test, config, log_level=log_level)


def user_directory(test, user, name="remote"):
    """A directory of the test that the account owns."""
    path = test.path(name)
    os.makedirs(path)
    entry = pwd.getpwnam(user)
    os.chown(path, entry.pw_uid, entry.pw_gid)
    return path


# A small tree: a file with its own mode and time, an empty file, an empty
# directory and a nested file with a blank in its name.
TREE = (
    ("a", b"first\n", 0o640, 981158400),
    ("zero", b"", 0o644, None),
    ("sub/b", None, 0o600, 1262304000),
    ("sub/deep/with blank", b"blank\n", 0o644, None),
)


def make_tree(root):
    """Writes TREE below root (sub/b holds 200 kB of data); returns root."""
    os.makedirs(os.path.join(root, "empty"))
    for name, data, mode, mtime in TREE:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(harness.payload(200000, 7) if data is None else data)
        os.chmod(path, mode)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
    return root


def tree_state(root, times=False):
    """{relative path: (kind, mode, digest[, mtime])} of everything below root."""
    state = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if name in files:
                with open(path, "rb") as f:
                    entry = ("file", st.st_mode & 0o7777, hashlib.sha256(f.read()).hexdigest())
                if times:
                    entry += (int(st.st_mtime),)
            else:
                entry = ("dir",)
            state[rel] = entry
    return state


def echo_roundtrip(port, size=3 << 20, seed=1, timeout=120):
    """Sends size bytes through 127.0.0.1:port, half-closes, and returns what came back."""
    data = harness.payload(size, seed)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        return data, harness.round_trip(s, data, timeout)
