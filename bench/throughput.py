#!/ usr / bin / python3
"""Bulk throughput and login time of velk and plink against one velkd, run by hand (as root; not CI).

Pushes the same random file through `cat >/dev/null` with velk for a few
cipher/MAC pairs and with PuTTY's plink, sets beside that OpenSSL's raw speed
for the same primitives, and times sequential logins that run `true`.

    sudo /usr/bin/python3 bench/throughput.py --build-dir build-release --size 1G

The script creates the account velk-bench (random password, changed again at
the end) and works in a temporary directory of its own.
"""

import argparse
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

USER = "velk-bench"
MIB = 1 << 20
VELK_SUITES = (("aes128-ctr", "hmac-sha2-256"), ("aes128-ctr", "umac-64-etm@velk.dev"),
               ("aes128-gcm@velk.dev", None))
#The password reaches velk through its askpass program : no terminal, DISPLAY set.
ASKPASS = "#!/bin/sh\nprintf '%s\\n' \"$VELK_BENCH_PASSWORD\"\n"


class Context:
    """What harness.Velkd needs of a test: a directory and process tracking."""

    def __init__(self, tmp, procs):
        self.tmp = tmp
        self.procs = procs


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)i?B?", text.strip(), re.I)
    if not m:
        raise argparse.ArgumentTypeError("bad size %r" % text)
    return int(m.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[m.group(2).upper()]


def timed(harness, argv, env, timeout, **kwargs):
    start = time.monotonic()
    result = harness.run(argv, env=env, timeout=timeout, **kwargs)
    elapsed = time.monotonic() - start
    if result.returncode != 0:
        out = (result.stdout or b"") + (result.stderr or b"")
        raise RuntimeError("%s failed (%d): %s" % (argv[0], result.returncode, out.decode(errors="replace")[-2000:]))
    return elapsed, result


def openssl_speed(args, label):
    """OpenSSL's figure in MiB/s for 32768-byte blocks (its table is in 1000s of bytes per second)."""
    out = subprocess.run(["openssl", "speed", "-bytes", "32768", "-seconds", "1"] + args, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, timeout=120).stdout.decode(errors="replace")
    for line in out.splitlines():
        if line.lower().startswith(label.lower()):
            m = re.search(r"([\d.]+)k\s*$", line)
            if m:
                return float(m.group(1)) * 1000 / MIB
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.environ.get("VELK_BUILD_DIR", "build-release"))
    parser.add_argument("--size", type=parse_size, default=1 << 30, help="bytes to send, e.g. 256M, 1G")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each transfer; the best is reported")
    parser.add_argument("--logins", type=int, default=50)
    args = parser.parse_args()
    os.environ["VELK_BUILD_DIR"] = os.path.abspath(args.build_dir)
    import harness  # reads VELK_BUILD_DIR

    if not harness.is_root():
        sys.exit("run as root: the script makes an account and starts velkd")
    for tool in ("plink", "openssl"):
        if shutil.which(tool) is None:
            sys.exit("%s is missing" % tool)

    harness.ensure_user(USER, shell="/bin/sh")
    password = secrets.token_hex(16)
    harness.set_password(USER, password)
    tmp = tempfile.mkdtemp(prefix="velk-bench-tp-")
    os.chmod(tmp, 0o755)
    ctx = Context(tmp, harness.Processes())
    timeout = max(600, args.size // MIB)
    try:
        source = os.path.join(tmp, "source.bin")
        print("writing %d MiB of random data ..." % (args.size // MIB), flush=True)
        harness.write_random_file(source, args.size)

        ciphers = ",".join(dict.fromkeys(c for c, _ in VELK_SUITES))
        macs = ",".join(m for _, m in VELK_SUITES if m)
        velkd = harness.Velkd(ctx, "UsePAM no\nUseDNS no\nPasswordAuthentication yes\nCiphers %s\nMACs %s\n" %
                              (ciphers, macs), key_types=("ecdsa",), log_level="INFO")
        velkd.start()

        with open(velkd.keys["ecdsa"] + ".pub") as f:
            key_type, blob = f.read().split()[:2]
        known = os.path.join(tmp, "known_hosts")
        with open(known, "w") as f:
            f.write("[127.0.0.1]:%d %s %s\n" % (velkd.port, key_type, blob))
        askpass = os.path.join(tmp, "askpass")
        with open(askpass, "w") as f:
            f.write(ASKPASS)
        os.chmod(askpass, 0o700)
        client_config = os.path.join(tmp, "velk_config")
        open(client_config, "w").close()
        velk_env = {"HOME": tmp, "DISPLAY": os.environ.get("DISPLAY", ":0"), "VELK_ASKPASS": askpass,
                    "VELK_BENCH_PASSWORD": password}
        plink_env = {"HOME": tmp}

        def velk(command, cipher=None, mac=None, **kwargs):
            argv = [harness.program("velk"), "-F", client_config, "-p", str(velkd.port), "-l", USER,
                    "-o", "UserKnownHostsFile=%s" % known, "-o", "GlobalKnownHostsFile=/dev/null",
                    "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=no"]
            if cipher:
                argv += ["-c", cipher]
            if mac:
                argv += ["-m", mac]
            return timed(harness, argv + ["127.0.0.1", command], velk_env, timeout, **kwargs)

        def plink(command, verbose=False, **kwargs):
            argv = ["plink", "-ssh"] + (["-v"] if verbose else []) + velkd.putty_args(USER, password)
            return timed(harness, argv + ["127.0.0.1", command], plink_env, timeout, **kwargs)

        def push(run):
            best = None
            for _ in range(args.repeat):
                with open(source, "rb") as f:
                    t, result = run(stdin=f, stdout=subprocess.DEVNULL)
                best = t if best is None else min(best, t)
            return args.size / best / MIB, result

        rows = []
        for cipher, mac in VELK_SUITES:
            rate, _ = push(lambda **kw: velk("cat >/dev/null", cipher, mac, **kw))
            rows.append(("velk %s + %s" % (cipher, mac or "(AEAD)"), rate))
            print("%-44s %8.1f MiB/s" % rows[-1], flush=True)

        rate, result = push(lambda **kw: plink("cat >/dev/null", verbose=True, **kw))
        log = result.stderr.decode(errors="replace")
        used = list(dict.fromkeys(m.group(1) for m in re.finditer(r"Initialised (.+?) (?:client->server|outbound)", log)))
        print("plink negotiated: %s" % (" + ".join(used) if used else "(not shown)"))
        rows.append(("plink (aes, its MAC; see above)", rate))
        print("%-44s %8.1f MiB/s" % rows[-1], flush=True)

        speeds = (("openssl aes-128-ctr", ["-evp", "aes-128-ctr"], "aes-128-ctr"),
                  ("openssl aes-128-gcm", ["-evp", "aes-128-gcm"], "aes-128-gcm"),
                  ("openssl hmac(sha256)", ["-hmac", "sha256"], "hmac(sha256)"),
                  ("openssl sha256", ["-evp", "sha256"], "sha256"))
        for name, argv, label in speeds:
            rows.append((name, openssl_speed(argv, label)))
            print("%-44s %8s MiB/s" % (name, "n/a" if rows[-1][1] is None else "%.1f" % rows[-1][1]), flush=True)

        logins = []
        for name, run in (("velk", lambda: velk("true")), ("plink", lambda: plink("true"))):
            start = time.monotonic()
            for _ in range(args.logins):
                run()
            total = time.monotonic() - start
            logins.append((name, total))
            print("%d %s logins: %.2f s" % (args.logins, name, total), flush=True)

        print()
        print("%d MiB through 'cat >/dev/null', best of %d" % (args.size // MIB, args.repeat))
        print("%-44s %10s" % ("what", "MiB/s"))
        for name, rate in rows:
            print("%-44s %10s" % (name, "n/a" if rate is None else "%.1f" % rate))
        print()
        print("%-10s %12s %12s" % ("logins", "total s", "ms each"))
        for name, total in logins:
            print("%-10s %12.2f %12.1f" % (name, total, total * 1000 / args.logins))
    finally:
        ctx.procs.stop_all()
        harness.set_password(USER, secrets.token_hex(16))
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
