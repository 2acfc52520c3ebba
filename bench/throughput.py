#!/usr/bin/python3
"""Bulk throughput and login time of velk and plink against one velkd, run by hand (as root; not CI).

Throughput (the default): the same bytes, zeros and random data, into
`cat >/dev/null` (upload) and out of `cat` of a file in /dev/shm (download)
with velk for three cipher/MAC suites and with PuTTY's plink (aes128-ctr +
hmac-sha2-256, the only suite of velkd's list that plink shares), and beside
them raw loopback TCP memory to memory and bench/relay.c, a plain relay over
the same hops (TCP, then a pipe to cat). Every configuration runs once per
round; the table gives min/median/max over the rounds of each rate and of the
ratios taken inside each round. A login that moves nothing (`true`) is timed
in each round too and taken off each transfer. Each round also puts a
directory of small files (2,000 of 4 KiB by default) with plimo (through velk)
and with psftp. A last table sets the ratios that matter against their
targets and says whether each is met.

Logins (--logins): sequential key and password logins running `true`, velk
and plink, in milliseconds per login.

    sudo /usr/bin/python3 bench/throughput.py --build-dir build-release --size 1G
    sudo /usr/bin/python3 bench/throughput.py --build-dir build-release --logins

velkd runs with privilege separation unless --no-privsep is given. The script
creates the account velk-bench-tp (random password, changed again at the end)
and works in temporary directories of its own (the data in /dev/shm).
"""

import argparse
import os
import re
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import sftp_throughput

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

# Its own account: other benchmarks reset the password of theirs while they run.
USER = "velk-bench-tp"
MIB = 1 << 20
GCM = ("aes128-gcm@velk.dev", None)
UMAC = ("aes128-ctr", "umac-64-etm@velk.dev")
HMAC = ("aes128-ctr", "hmac-sha2-256")
VELK_SUITES = (GCM, UMAC, HMAC)
# The relay reads and writes this much at a time, and sizes its pipes to the
# command as velkd does.
RELAY_BUF = 128 * 1024
RELAY_PIPE = 1 << 20
# The password reaches velk through its askpass program: no terminal, DISPLAY set.
ASKPASS = "#!/bin/sh\nprintf '%s\\n' \"$VELK_BENCH_PASSWORD\"\n"
SMALL_PUT = "psftp / plimo time, put of small files"
# What the figures should reach: the name, the ratio (as the ratio table
# keys it), the statistic over the rounds that must reach the value, the value.
TARGETS = (
    ("ctr + hmac-sha2-256 download, velk / plink", ("velk / plink, ctr + hmac-sha2-256", "down", "random"),
     "min", 1.4),
    ("aes128-gcm download, velk / relay", ("gcm / relay", "down", "random"), "median", 0.9),
    ("aes128-gcm upload, velk / relay", ("gcm / relay", "up", "random"), "median", 0.9),
    ("plimo put of %(files)d files of 4 KiB, psftp / plimo time", (SMALL_PUT, "up", "small"), "min", 0.9),
)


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


def suite_name(suite):
    cipher, mac = suite
    return cipher if mac is None else "%s + %s" % (cipher, mac)


def spread(values):
    """min / median / max of a list of numbers."""
    return min(values), statistics.median(values), max(values)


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


class Bench:
    def __init__(self, harness, args, tmp, ctx, password):
        self.harness = harness
        self.args = args
        self.tmp = tmp
        self.ctx = ctx
        self.password = password
        self.timeout = max(600, args.size // MIB)
        ciphers = ",".join(dict.fromkeys(c for c, _ in VELK_SUITES))
        macs = ",".join(m for _, m in VELK_SUITES if m)
        self.key = harness.make_key(os.path.join(tmp, "id_ecdsa"), "ecdsa")
        authorized = os.path.join(tmp, "authorized_keys")
        shutil.copyfile(self.key + ".pub", authorized)
        # StrictModes off: the key file lies under /tmp, which anyone may write.
        config = ("UsePrivilegeSeparation %s\nUsePAM no\nUseDNS no\nPasswordAuthentication yes\nStrictModes no\n"
                  "AuthorizedKeysFile %s\nCiphers %s\nMACs %s\nSubsystem sftp %s\n" %
                  ("no" if args.no_privsep else "yes", authorized, ciphers, macs, harness.program("plimo-server")))
        self.velkd = harness.Velkd(ctx, config, key_types=("ecdsa",), log_level="INFO")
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
        self.client_config = os.path.join(tmp, "velk_config")
        open(self.client_config, "w").close()
        self.velk_env = {"HOME": tmp, "DISPLAY": os.environ.get("DISPLAY", ":0"), "VELK_ASKPASS": askpass,
                         "VELK_BENCH_PASSWORD": password}
        self.plink_env = {"HOME": tmp}
        self.ppk = None
        # plimo logs in with the key (its batch mode turns velk's prompts off), psftp with the password.
        self.sftp = sftp_throughput.BatchClients(
            harness, tmp, self.velkd, USER, password,
            ["-F", self.client_config, "-p", str(self.velkd.port), "-i", self.key, "-c", HMAC[0], "-m", HMAC[1],
             "-o", "UserKnownHostsFile=%s" % self.known, "-o", "GlobalKnownHostsFile=/dev/null",
             "-o", "StrictHostKeyChecking=yes"], self.timeout)

    def timed(self, argv, env, **kwargs):
        start = time.monotonic()
        result = self.harness.run(argv, env=env, timeout=self.timeout, **kwargs)
        elapsed = time.monotonic() - start
        if result.returncode != 0:
            out = (result.stdout or b"") + (result.stderr or b"")
            raise RuntimeError("%s failed (%d): %s" % (argv[0], result.returncode,
                                                       out.decode(errors="replace")[-2000:]))
        return elapsed, result

    def velk_argv(self, command, suite=HMAC, key=False):
        argv = [self.harness.program("velk"), "-F", self.client_config, "-p", str(self.velkd.port), "-l", USER,
                "-o", "UserKnownHostsFile=%s" % self.known, "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=yes", "-c", suite[0]]
        if suite[1]:
            argv += ["-m", suite[1]]
        if key:
            argv += ["-i", self.key, "-o", "PreferredAuthentications=publickey", "-o", "BatchMode=yes"]
        else:
            argv += ["-o", "PreferredAuthentications=password", "-o", "BatchMode=no"]
        return argv + ["127.0.0.1", command]

    def plink_argv(self, command, key=False, verbose=False):
        if key:
            if self.ppk is None:
                self.ppk = os.path.join(self.tmp, "id_ecdsa.ppk")
                self.harness.run(["puttygen", self.key, "-O", "private", "-o", self.ppk], check=True, timeout=60)
            args = ["-batch", "-noagent", "-P", str(self.velkd.port), "-l", USER, "-i", self.ppk,
                    "-hostkey", self.harness.host_key_fingerprint(self.velkd.keys["ecdsa"] + ".pub")]
        else:
            args = self.velkd.putty_args(USER, self.password)
        return ["plink", "-ssh"] + (["-v"] if verbose else []) + args + ["127.0.0.1", command]

    def velk(self, command, suite=HMAC, key=False, **kwargs):
        return self.timed(self.velk_argv(command, suite, key), self.velk_env, **kwargs)

    def plink(self, command, key=False, verbose=False, **kwargs):
        return self.timed(self.plink_argv(command, key, verbose), self.plink_env, **kwargs)

    def plink_suite(self):
        _, result = self.plink("true", verbose=True)
        log = result.stderr.decode(errors="replace")
        return list(dict.fromkeys(m.group(1) for m in re.finditer(r"Initialised (.+?) (?:client->server|outbound)",
                                                                  log)))


def throughput(bench, args, tmp):
    harness = bench.harness
    relay = os.path.join(tmp, "relay")
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", relay, os.path.join(HERE, "relay.c")], check=True)
    shm = tempfile.mkdtemp(prefix="velk-bench-", dir="/dev/shm")
    os.chmod(shm, 0o755)
    try:
        files = {}
        print("writing %d MiB of zeros and of random data to %s ..." % (args.size // MIB, shm), flush=True)
        files["zero"] = os.path.join(shm, "zero.bin")
        with open(files["zero"], "wb") as f:
            for offset in range(0, args.size, MIB):
                f.write(bytes(min(MIB, args.size - offset)))
        files["random"] = os.path.join(shm, "random.bin")
        harness.write_random_file(files["random"], args.size)
        for path in files.values():
            os.chmod(path, 0o644)

        used = bench.plink_suite()
        print("plink negotiated: %s" % (" + ".join(used) if used else "(not shown)"), flush=True)

        servers = {}
        for direction, command in (("up", "cat >/dev/null"), ("down", None)):
            for data in files:
                cmd = command or "cat " + files[data]
                proc = bench.ctx.procs.start([relay, "serve", str(RELAY_BUF), str(RELAY_PIPE), cmd])
                servers[direction, data] = (proc, int(proc.stdout.readline()))

        tools = ["relay"] + ["velk " + suite_name(s) for s in VELK_SUITES] + ["plink " + suite_name(HMAC)]
        small = os.path.join(tmp, "small")
        small_files = sftp_throughput.write_small_files(small, args.small_files) if args.small_files else {}
        work = os.path.join(tmp, "work")
        os.mkdir(work)
        user = harness.ensure_user(USER)
        os.chown(work, user.pw_uid, user.pw_gid)
        small_times = {}  # tool -> [seconds per round]
        rates = {}   # (tool, direction, data) -> [MiB/s per round]
        ratios = {}  # (name, direction, data) -> [ratio per round]
        tcp = []

        def add(table, key, value):
            table.setdefault(key, []).append(value)

        for rnd in range(args.rounds):
            print("round %d of %d" % (rnd + 1, args.rounds), flush=True)
            out = subprocess.run([relay, "tcp", str(args.size), str(RELAY_BUF)], check=True,
                                 stdout=subprocess.PIPE, timeout=bench.timeout).stdout
            tcp.append(args.size / float(out) / MIB)
            login = {"velk " + suite_name(s): bench.velk("true", s)[0] for s in VELK_SUITES}
            login["plink " + suite_name(HMAC)] = bench.plink("true")[0]
            login["relay"] = 0.0
            for direction in ("up", "down"):
                for data, path in files.items():
                    for tool in tools:
                        port = servers[direction, data][1]
                        if tool == "relay":
                            argv, env = [relay, "connect", str(port), str(RELAY_BUF)], None
                        elif tool.startswith("plink"):
                            argv, env = bench.plink_argv("cat >/dev/null" if direction == "up" else
                                                         "cat " + path), bench.plink_env
                        else:
                            suite = VELK_SUITES[tools.index(tool) - 1]
                            argv, env = bench.velk_argv("cat >/dev/null" if direction == "up" else
                                                        "cat " + path, suite), bench.velk_env
                        with open(path if direction == "up" else os.devnull, "rb") as src:
                            t, _ = bench.timed(argv, env, stdin=src, stdout=subprocess.DEVNULL)
                        rate = args.size / max(t - login[tool], 1e-6) / MIB
                        add(rates, (tool, direction, data), rate)
                        print("  %-44s %-4s %-6s %8.1f MiB/s" % (tool, direction, data, rate), flush=True)
                    got = {tool: rates[tool, direction, data][-1] for tool in tools}
                    gcm = got["velk " + suite_name(GCM)]
                    add(ratios, ("gcm / relay", direction, data), gcm / got["relay"])
                    add(ratios, ("gcm / raw TCP", direction, data), gcm / tcp[-1])
                    add(ratios, ("velk / plink, ctr + hmac-sha2-256", direction, data),
                        got["velk " + suite_name(HMAC)] / got["plink " + suite_name(HMAC)])
            if small_files:
                for tool in ("plimo", "psftp"):
                    login_sftp = getattr(bench.sftp, tool)("pwd")
                    t = bench.sftp.small_put(tool, small, small_files, os.path.join(work, "small")) - login_sftp
                    add(small_times, tool, t)
                    print("  %-44s put  small  %8.2f s" % (tool, t), flush=True)
                add(ratios, (SMALL_PUT, "up", "small"), small_times["psftp"][-1] / small_times["plimo"][-1])

        print()
        print("%d MiB per transfer, %d rounds, privilege separation %s, login time taken off; load %s" %
              (args.size // MIB, args.rounds, "off" if args.no_privsep else "on",
               " ".join("%.2f" % x for x in os.getloadavg())))
        print("%-44s %-4s %-6s %9s %9s %9s" % ("MiB/s", "dir", "data", "min", "median", "max"))
        print("%-44s %-4s %-6s %9.1f %9.1f %9.1f" % (("raw TCP memory to memory", "-", "-") + spread(tcp)))
        for direction in ("up", "down"):
            for data in files:
                for tool in tools:
                    name = "relay (TCP, pipe to cat)" if tool == "relay" else tool
                    print("%-44s %-4s %-6s %9.1f %9.1f %9.1f" %
                          ((name, direction, data) + spread(rates[tool, direction, data])))
        print()
        if small_times:
            print("%-44s %-4s %-6s %9s %9s %9s" % ("seconds, put of %d files of %d bytes" % (
                args.small_files, sftp_throughput.SMALL_SIZE), "dir", "data", "min", "median", "max"))
            for tool, values in small_times.items():
                print("%-44s %-4s %-6s %9.2f %9.2f %9.2f" % ((tool, "up", "small") + spread(values)))
            print()
        print("%-44s %-4s %-6s %9s %9s %9s" % ("ratio (inside each round)", "dir", "data", "min", "median", "max"))
        for (name, direction, data), values in ratios.items():
            print("%-44s %-4s %-6s %9.2f %9.2f %9.2f" % ((name, direction, data) + spread(values)))
        print()
        print_targets(ratios, args.small_files)

        if args.openssl:
            print()
            for name, argv, label in (("openssl aes-128-ctr", ["-evp", "aes-128-ctr"], "aes-128-ctr"),
                                      ("openssl aes-128-gcm", ["-evp", "aes-128-gcm"], "aes-128-gcm"),
                                      ("openssl hmac(sha256)", ["-hmac", "sha256"], "hmac(sha256)")):
                speed = openssl_speed(argv, label)
                print("%-44s %9s MiB/s" % (name, "n/a" if speed is None else "%.1f" % speed))
    finally:
        shutil.rmtree(shm, ignore_errors=True)


def print_targets(ratios, small_files):
    """The ratios that matter beside their targets, and whether each is met."""
    print("%-50s %6s %6s %6s  %-22s %s" % ("target (ratios inside each round)", "min", "median", "max", "target",
                                          "met"))
    for name, key, statistic, value in TARGETS:
        name = name % {"files": small_files}
        if key not in ratios:
            print("%-50s %6s %6s %6s  %-22s %s" % (name, "-", "-", "-", "", "not measured"))
            continue
        low, median, high = spread(ratios[key])
        reached = (low if statistic == "min" else median) >= value
        print("%-50s %6.2f %6.2f %6.2f  %-22s %s" % (name, low, median, high, "%s >= %.2f" % (
            "every round" if statistic == "min" else "median", value), "yes" if reached else "no"))


def logins(bench, args):
    runs = (("velk key", lambda: bench.velk("true", key=True)), ("plink key", lambda: bench.plink("true", key=True)),
            ("velk password", lambda: bench.velk("true")), ("plink password", lambda: bench.plink("true")))
    each = {}
    for rnd in range(args.rounds):
        print("round %d of %d" % (rnd + 1, args.rounds), flush=True)
        for name, run in runs:
            start = time.monotonic()
            for _ in range(args.login_count):
                run()
            ms = (time.monotonic() - start) * 1000 / args.login_count
            each.setdefault(name, []).append(ms)
            print("  %-16s %8.1f ms each" % (name, ms), flush=True)
        for how in ("key", "password"):
            each.setdefault("plink / velk, " + how, []).append(each["plink " + how][-1] / each["velk " + how][-1])
    print()
    print("%d sequential logins running 'true' per round, %d rounds, privilege separation %s; load %s" %
          (args.login_count, args.rounds, "off" if args.no_privsep else "on",
           " ".join("%.2f" % x for x in os.getloadavg())))
    print("%-24s %9s %9s %9s" % ("ms per login", "min", "median", "max"))
    for name, values in each.items():
        if "/" in name:
            continue
        print("%-24s %9.1f %9.1f %9.1f" % ((name,) + spread(values)))
    print("%-24s %9s %9s %9s" % ("speed-up over plink", "min", "median", "max"))
    for name, values in each.items():
        if "/" in name:
            print("%-24s %9.2f %9.2f %9.2f" % ((name,) + spread(values)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.environ.get("VELK_BUILD_DIR", "build-release"))
    parser.add_argument("--size", type=parse_size, default=1 << 30, help="bytes per transfer, e.g. 256M, 1G")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-privsep", action="store_true", help="velkd without privilege separation")
    parser.add_argument("--logins", action="store_true", help="time logins instead of transfers")
    parser.add_argument("--login-count", type=int, default=50, help="sequential logins of each kind per round")
    parser.add_argument("--openssl", action="store_true", help="add OpenSSL's raw speed of the primitives")
    parser.add_argument("--small-files", type=int, default=2000,
                        help="files of 4 KiB put in each round with plimo and psftp (0: none)")
    args = parser.parse_args()
    os.environ["VELK_BUILD_DIR"] = os.path.abspath(args.build_dir)
    import harness  # reads VELK_BUILD_DIR

    if not harness.is_root():
        sys.exit("run as root: the script makes an account and starts velkd")
    for tool in ("plink", "psftp", "puttygen", "cc") + (("openssl",) if args.openssl else ()):
        if shutil.which(tool) is None:
            sys.exit("%s is missing" % tool)

    harness.ensure_user(USER, shell="/bin/sh")
    password = secrets.token_hex(16)
    harness.set_password(USER, password)
    tmp = tempfile.mkdtemp(prefix="velk-bench-tp-")
    os.chmod(tmp, 0o755)
    ctx = Context(tmp, harness.Processes())
    try:
        bench = Bench(harness, args, tmp, ctx, password)
        if args.logins:
            logins(bench, args)
        else:
            throughput(bench, args, tmp)
    finally:
        ctx.procs.stop_all()
        harness.set_password(USER, secrets.token_hex(16))
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
