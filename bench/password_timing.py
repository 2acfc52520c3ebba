#!/usr/bin/python3
"""Time velkd's answer to a wrong password for each kind of account, run by hand (as root; not CI).

A peer must not tell accounts apart by how long a wrong password takes: an
account with a real hash, a key-only account ("*"), a locked one ("!"), an
unknown user and an account with an empty password (PermitEmptyPasswords no)
should all cost one hash of the system's method. Each try is a fresh
paramiko connection whose one password request is timed; the kinds take
turns, so drift of the machine spreads over all of them.

    sudo /usr/bin/python3 bench/password_timing.py --build-dir build-release

The script creates the accounts velk-pt-* (and locks them again at the end)
and works in a temporary directory of its own.
"""

import argparse
import os
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import paramiko  # noqa: E402

ACCOUNTS = (
    ("real hash", "velk-pt-real"),
    ('"*" (key only)', "velk-pt-star"),
    ('"!" locked', "velk-pt-locked"),
    ("unknown user", "velk-pt-nosuch"),
    ("empty password", "velk-pt-empty"),
)


class Context:
    """What harness.Velkd needs of a test: a directory and process tracking."""

    def __init__(self, tmp, procs):
        self.tmp = tmp
        self.procs = procs


def set_hash(harness, name, value):
    harness.ensure_user(name)
    subprocess.run(["usermod", "-p", value, name], check=True)


def prepare_accounts(harness):
    set_hash(harness, "velk-pt-real", "*")
    harness.set_password("velk-pt-real", secrets.token_hex(12))
    set_hash(harness, "velk-pt-star", "*")
    set_hash(harness, "velk-pt-locked", "*")
    harness.set_password("velk-pt-locked", secrets.token_hex(12))
    subprocess.run(["usermod", "-L", "velk-pt-locked"], check=True)
    set_hash(harness, "velk-pt-empty", "")


def lock_accounts():
    for _, name in ACCOUNTS:
        if name != "velk-pt-nosuch":
            subprocess.run(["usermod", "-p", "!", name], check=False)


def one_try(port, user):
    """Seconds from sending a wrong password to its refusal."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    transport = paramiko.Transport(sock)
    try:
        transport.start_client(timeout=30)
        start = time.perf_counter()
        try:
            transport.auth_password(user, "wrong-" + secrets.token_hex(4), fallback=False)
        except paramiko.AuthenticationException:
            return time.perf_counter() - start
        raise RuntimeError("a wrong password was accepted for %s" % user)
    finally:
        transport.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build-release")
    parser.add_argument("--tries", type=int, default=20)
    parser.add_argument("--no-privsep", action="store_true", help="UsePrivilegeSeparation no")
    args = parser.parse_args()
    os.environ["VELK_BUILD_DIR"] = os.path.abspath(args.build_dir)
    import harness  # noqa: E402  (reads VELK_BUILD_DIR when imported)

    if not harness.is_root():
        sys.exit("run as root: the daemon reads the shadow database and the script makes accounts")
    prepare_accounts(harness)
    tmp = tempfile.mkdtemp(prefix="velk-pt-")
    ctx = Context(tmp, harness.Processes())
    times = {name: [] for _, name in ACCOUNTS}
    try:
        config = "UsePAM no\nUseDNS no\nPasswordAuthentication yes\nPermitEmptyPasswords no\nMaxStartups 100\n"
        config += "UsePrivilegeSeparation %s\n" % ("no" if args.no_privsep else "yes")
        velkd = harness.Velkd(ctx, config, log_level="INFO")
        velkd.start()
        for _ in range(args.tries):
            for _, name in ACCOUNTS:
                times[name].append(one_try(velkd.port, name))
    finally:
        ctx.procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
        lock_accounts()

    medians = {name: statistics.median(t) for name, t in times.items()}
    slowest = max(medians.values())
    print("wrong-password replies, %d tries each, privilege separation %s" %
          (args.tries, "off" if args.no_privsep else "on"))
    print("%-18s %10s %10s %10s %12s" % ("account", "min ms", "median ms", "max ms", "vs slowest"))
    for label, name in ACCOUNTS:
        t = times[name]
        print("%-18s %10.1f %10.1f %10.1f %11.0f%%" % (label, min(t) * 1e3, medians[name] * 1e3, max(t) * 1e3,
                                                      100.0 * medians[name] / slowest))
    spread = (slowest - min(medians.values())) / slowest
    print("spread of the medians: %.0f%% (goal: within 20%%)" % (100 * spread))


if __name__ == "__main__":
    main()
