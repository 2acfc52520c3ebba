#!/usr/bin/python3
"""Connection multiplexing against one velkd, run by hand (as root; not CI).

Commands (the first table): --count sequential velk runs of `true` through a
master's control socket beside as many fresh password logins, in
milliseconds per command.

Bulk (the second table): --size bytes of random data (a file in /dev/shm)
through `cat` both ways, once in a session multiplexed through the master
and at the same time in the master's own session (the master started
with that command), in MiB/s; the master is a fresh one for each round.
Beside them one session of a fresh login alone (its login included).

    sudo /usr/bin/python3 bench/mux.py --build-dir build-release
    sudo /usr/bin/python3 bench/mux.py --build-dir build-release --size 256M --rounds 5

velkd runs with privilege separation. The script creates the account
velk-bench-mux (random password, changed again at the end) and works in
temporary directories of its own.
"""

import argparse
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from throughput import ASKPASS, MIB, Context, parse_size, spread  # noqa: E402

USER = "velk-bench-mux"


class Bench:
    def __init__(self, harness, args, tmp, ctx, password):
        self.harness = harness
        self.args = args
        self.tmp = tmp
        self.ctx = ctx
        self.timeout = max(600, args.size // MIB)
        self.velkd = harness.Velkd(ctx, "UsePrivilegeSeparation yes\nUsePAM no\nUseDNS no\n"
                                        "PasswordAuthentication yes\n", key_types=("ecdsa",), log_level="INFO")
        self.velkd.start()
        with open(self.velkd.keys["ecdsa"] + ".pub") as f:
            key_type, blob = f.read().split()[:2]
        self.known = os.path.join(tmp, "known_hosts")
        with open(self.known, "w") as f:
            f.write("[127.0.0.1]:%d %s %s\n" % (self.velkd.port, key_type, blob))
        askpass = os.path.join(tmp, "askpass")
        with open(askpass, "w") as f:
            f.write(ASKPASS)
        os.chmod(askpass, 0o700)
        self.ctl = os.path.join(tmp, "ctl")
        self.env = harness.program_env({"HOME": tmp, "DISPLAY": os.environ.get("DISPLAY", ":0"),
                                        "VELK_ASKPASS": askpass, "VELK_BENCH_PASSWORD": password})

    def argv(self, *args, control="none"):
        return [self.harness.program("velk"), "-F", "/dev/null", "-p", str(self.velkd.port), "-l", USER,
                "-o", "UserKnownHostsFile=%s" % self.known, "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=yes", "-S", control] + list(args)

    def run(self, argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL):
        start = time.monotonic()
        result = subprocess.run(argv, env=self.env, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                timeout=self.timeout)
        elapsed = time.monotonic() - start
        if result.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(argv[-2:]), result.returncode,
                                                       result.stderr.decode(errors="replace")[-2000:]))
        return elapsed

    def start_master(self, command=None, stdin=subprocess.DEVNULL):
        """A master; with a command its own session runs it."""
        argv = self.argv("-M", control=self.ctl) + (["127.0.0.1", command] if command else ["-N", "127.0.0.1"])
        proc = subprocess.Popen(argv, env=self.env, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.wait_socket(proc)
        return proc

    def wait_socket(self, proc):
        deadline = time.monotonic() + 60
        while not os.path.exists(self.ctl):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the master did not start: %s" % proc.stderr.read().decode(errors="replace"))
            time.sleep(0.01)

    def stop_master(self, proc):
        if proc.poll() is None:
            subprocess.run(self.argv("-O", "exit", "127.0.0.1", control=self.ctl), env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        proc.wait(timeout=60)


def commands(bench, args):
    table = {"through the master": [], "fresh logins": []}
    for _ in range(args.rounds):
        master = bench.start_master()
        try:
            mux = bench.argv("127.0.0.1", "true", control=bench.ctl)
            total = sum(bench.run(mux) for _ in range(args.count))
            table["through the master"].append(1000 * total / args.count)
        finally:
            bench.stop_master(master)
        fresh = bench.argv("127.0.0.1", "true")
        total = sum(bench.run(fresh) for _ in range(args.count))
        table["fresh logins"].append(1000 * total / args.count)
    print("%d commands (`true`), ms per command over %d rounds" % (args.count, args.rounds))
    print("%-24s %9s %9s %9s" % ("", "min", "median", "max"))
    for name, values in table.items():
        print("%-24s %9.1f %9.1f %9.1f" % ((name,) + spread(values)))


def bulk(bench, args, data):
    table = {"multiplexed session": [], "master's own session": [], "one session alone": []}
    for _ in range(args.rounds):
        with open(data, "rb") as src:
            alone = bench.run(bench.argv("127.0.0.1", "cat"), stdin=src)
        table["one session alone"].append(args.size / MIB / alone)
        with open(data, "rb") as src, open(data, "rb") as src2:
            # A master whose own session is one of the two measured cats.
            start = time.monotonic()
            master = bench.start_master("cat", stdin=src)
            mux = bench.run(bench.argv("127.0.0.1", "cat", control=bench.ctl), stdin=src2)
            master.wait(timeout=bench.timeout)
            own = time.monotonic() - start
            if master.returncode != 0:
                raise RuntimeError("the master failed: %s" % master.stderr.read().decode(errors="replace"))
        table["multiplexed session"].append(args.size / MIB / mux)
        table["master's own session"].append(args.size / MIB / own)
    print()
    print("%d MiB through cat, MiB/s over %d rounds (the first two run side by side over one"
          " connection; the master's figure and the last include the login)" % (args.size // MIB, args.rounds))
    print("%-24s %9s %9s %9s" % ("", "min", "median", "max"))
    for name, values in table.items():
        print("%-24s %9.1f %9.1f %9.1f" % ((name,) + spread(values)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.environ.get("VELK_BUILD_DIR", "build-release"))
    parser.add_argument("--size", type=parse_size, default=1 << 30, help="bytes per transfer, e.g. 256M, 1G")
    parser.add_argument("--count", type=int, default=50, help="commands of each kind per round")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    os.environ["VELK_BUILD_DIR"] = os.path.abspath(args.build_dir)
    import harness  # reads VELK_BUILD_DIR

    if not harness.is_root():
        sys.exit("run as root: the script makes an account and starts velkd")
    harness.ensure_user(USER, shell="/bin/sh")
    password = secrets.token_hex(16)
    harness.set_password(USER, password)
    tmp = tempfile.mkdtemp(prefix="velk-bench-mux-")
    os.chmod(tmp, 0o755)
    data = tempfile.mktemp(prefix="velk-bench-mux-", dir="/dev/shm")
    ctx = Context(tmp, harness.Processes())
    try:
        harness.write_random_file(data, args.size)
        bench = Bench(harness, args, tmp, ctx, password)
        commands(bench, args)
        bulk(bench, args, data)
    finally:
        ctx.procs.stop_all()
        harness.set_password(USER, secrets.token_hex(16))
        shutil.rmtree(tmp, ignore_errors=True)
        if os.path.exists(data):
            os.unlink(data)


if __name__ == "__main__":
    main()
