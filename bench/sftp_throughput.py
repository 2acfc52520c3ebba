#!/usr/bin/python3
"""SFTP throughput through velkd, run by hand (as root; not part of CI).

Moves the same random file (1 GiB by default) down and up through one velkd
with our plimo (through velk) and with PuTTY's psftp against our SFTP server
(the plimo-server program and the in-process internal-plimo), and beside that
with plink piping the same bytes through `cat` over the same daemon, cipher
and MAC. Then it puts and gets a directory of small files (2,000 of 4 KiB by
default) with plimo and psftp, where the round trips of each file count more
than the bytes. Every transfer is checked (SHA-256, or the bytes of each small
file). The time of a login that moves nothing is taken off each figure; each
is the best of --repeat runs.

    sudo /usr/bin/python3 bench/sftp_throughput.py --build-dir build-release

The script creates the account velk-bench (random password, changed again at
the end) and works in a temporary directory of its own.
"""

import argparse
import os
import secrets
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

USER = "velk-bench"
MIB = 1 << 20
SMALL_SIZE = 4 * 1024


class Context:
    """What harness.Velkd needs of a test: a directory and process tracking."""

    def __init__(self, tmp, procs):
        self.tmp = tmp
        self.procs = procs


def timed(harness, argv, env, timeout, **kwargs):
    start = time.monotonic()
    result = harness.run(argv, env=env, timeout=timeout, **kwargs)
    elapsed = time.monotonic() - start
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (argv[0], result.returncode,
                                                   (result.stdout + result.stderr).decode(errors="replace")[-2000:]))
    return elapsed


def write_small_files(directory, count, size=SMALL_SIZE):
    """count files of size random bytes in a new directory; returns {name: bytes}."""
    os.mkdir(directory)
    os.chmod(directory, 0o755)
    files = {}
    for i in range(count):
        name = "f%05d" % i
        files[name] = os.urandom(size)
        with open(os.path.join(directory, name), "wb") as f:
            f.write(files[name])
    return files


def check_tree(directory, files, what):
    """The directory holds exactly these files; it is removed afterwards."""
    names = sorted(os.listdir(directory))
    if names != sorted(files):
        raise RuntimeError("%s: %d files, want %d" % (what, len(names), len(files)))
    for name, data in files.items():
        with open(os.path.join(directory, name), "rb") as f:
            if f.read() != data:
                raise RuntimeError("%s: %s differs" % (what, name))
    shutil.rmtree(directory)


class BatchClients:
    """plimo (through velk, logging in with a key, as its batch mode needs)
    and psftp (with the password) against one velkd, each running a batch of
    commands; each call returns the seconds it took."""

    def __init__(self, harness, tmp, velkd, user, password, velk_args, timeout):
        self.harness = harness
        self.tmp = tmp
        self.user = user
        self.timeout = timeout
        self.env = {"HOME": tmp}
        self.putty = velkd.putty_args(user, password)
        self.wrapper = os.path.join(tmp, "velk-wrapper")
        with open(self.wrapper, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(map(shlex.quote, [harness.program("velk")] + velk_args)))
        os.chmod(self.wrapper, 0o755)

    def batch(self, commands):
        script = os.path.join(self.tmp, "batch")
        with open(script, "w") as f:
            f.write("".join(c + "\n" for c in commands))
        return script

    def plimo(self, *commands):
        return timed(self.harness, [self.harness.program("plimo"), "-S", self.wrapper, "-b", self.batch(commands),
                                    "%s@127.0.0.1" % self.user], self.env, self.timeout, stdout=subprocess.DEVNULL)

    def psftp(self, *commands):
        return timed(self.harness, ["psftp"] + self.putty + ["-b", self.batch(commands), "127.0.0.1"], self.env,
                     self.timeout)

    def small_put(self, tool, src, files, remote):
        """A recursive put of the small files in src with tool ("plimo" or "psftp"), checked."""
        t = getattr(self, tool)("put -r %s %s" % (src, remote))
        check_tree(remote, files, tool + " put")
        return t

    def small_get(self, tool, src, files, remote, local):
        """A recursive get of a copy of the small files with tool, checked."""
        shutil.copytree(src, remote)
        t = getattr(self, tool)("get -r %s %s" % (remote, local))
        check_tree(local, files, tool + " get")
        shutil.rmtree(remote)
        return t


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.environ.get("VELK_BUILD_DIR"),
                        help="build tree with bin/velkd, bin/plimo-server, bin/velk-keygen")
    parser.add_argument("--size-mib", type=int, default=1024, help="size of the big file (0: none)")
    parser.add_argument("--cipher", default="aes128-ctr")
    parser.add_argument("--mac", default="hmac-sha2-256")
    parser.add_argument("--servers", default="plimo-server,internal-plimo")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each transfer; the best is reported")
    parser.add_argument("--small-files", type=int, default=2000,
                        help="files of 4 KiB put and got as one directory (0: none)")
    args = parser.parse_args()
    if args.build_dir is None:
        parser.error("--build-dir or VELK_BUILD_DIR is needed")
    os.environ["VELK_BUILD_DIR"] = os.path.abspath(args.build_dir)
    import harness  # reads VELK_BUILD_DIR

    if not harness.is_root():
        sys.exit("run as root: the script makes an account and starts velkd")
    for tool in ("psftp", "plink", harness.program("plimo"), harness.program("velk")):
        if shutil.which(tool) is None:
            sys.exit("%s is missing (putty-tools)" % tool)

    pw = harness.ensure_user(USER, shell="/bin/sh")
    password = secrets.token_hex(16)
    harness.set_password(USER, password)
    tmp = tempfile.mkdtemp(prefix="velk-bench-sftp-")
    os.chmod(tmp, 0o755)
    ctx = Context(tmp, harness.Processes())
    size = args.size_mib * MIB
    timeout = max(600, args.size_mib)
    env = {"HOME": tmp}
    try:
        work = os.path.join(tmp, "work")
        os.mkdir(work)
        os.chown(work, pw.pw_uid, pw.pw_gid)
        source = os.path.join(tmp, "source.bin")
        print("writing %d MiB of random data ..." % args.size_mib, flush=True)
        want = harness.write_random_file(source, size)
        remote = os.path.join(work, "remote.bin")
        back = os.path.join(tmp, "back.bin")
        # plimo logs in with a key (its batch mode turns velk's prompts off).
        key = harness.make_key(os.path.join(tmp, "id_ecdsa"), "ecdsa")
        vdir = os.path.join(pw.pw_dir, ".velk")
        os.makedirs(vdir, exist_ok=True)
        for d in (pw.pw_dir, vdir):
            os.chown(d, pw.pw_uid, pw.pw_gid)
        os.chmod(vdir, 0o700)
        keys_file = os.path.join(vdir, "authorized_keys")
        shutil.copyfile(key + ".pub", keys_file)
        os.chown(keys_file, pw.pw_uid, pw.pw_gid)
        os.chmod(keys_file, 0o600)

        def check(path, what):
            got = harness.sha256_file(path)
            if got != want:
                raise RuntimeError("%s: SHA-256 %s, want %s" % (what, got, want))
            os.unlink(path)

        def best(run_once):
            return min(run_once() for _ in range(args.repeat))

        rows = []
        small_rows = []
        small = os.path.join(tmp, "small")
        small_files = write_small_files(small, args.small_files) if args.small_files else {}
        for server in args.servers.split(","):
            command = harness.program("plimo-server") if server == "plimo-server" else server
            config = ("UsePAM no\nUseDNS no\nCiphers %s\nMACs %s\nSubsystem sftp %s\n"
                      "AuthorizedKeysFile .velk/authorized_keys\n" % (args.cipher, args.mac, command))
            velkd = harness.Velkd(ctx, config, key_types=("ecdsa",), log_level="INFO")
            velkd.start()
            putty = velkd.putty_args(USER, password)

            def plink(command, **kwargs):
                return timed(harness, ["plink", "-ssh"] + putty + ["127.0.0.1", command], env, timeout, **kwargs)

            with open(velkd.keys["ecdsa"] + ".pub") as f:
                known_line = " ".join(f.read().split()[:2])
            known = os.path.join(tmp, "known_hosts")
            with open(known, "w") as f:
                f.write("[127.0.0.1]:%d %s\n" % (velkd.port, known_line))
            clients = BatchClients(harness, tmp, velkd, USER, password,
                                   ["-F", "/dev/null", "-p", str(velkd.port), "-i", key, "-c", args.cipher,
                                    "-m", args.mac, "-o", "UserKnownHostsFile=" + known,
                                    "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes"],
                                   timeout)
            psftp, plimo = clients.psftp, clients.plimo

            login_psftp = best(lambda: psftp("pwd"))
            login_plimo = best(lambda: plimo("pwd"))
            login_plink = best(lambda: plink("true"))

            def sftp_up():
                t = psftp("put %s %s" % (source, remote))
                check(remote, "psftp put")
                return t

            def sftp_down():
                shutil.copyfile(source, remote)
                os.chown(remote, pw.pw_uid, pw.pw_gid)
                t = psftp("get %s %s" % (remote, back))
                check(back, "psftp get")
                os.unlink(remote)
                return t

            def cat_up():
                with open(source, "rb") as f:
                    t = plink("cat > " + remote, stdin=f, stdout=subprocess.DEVNULL)
                check(remote, "plink cat up")
                return t

            def cat_down():
                shutil.copyfile(source, remote)
                os.chown(remote, pw.pw_uid, pw.pw_gid)
                with open(back, "wb") as f:
                    t = plink("cat " + remote, stdout=f)
                check(back, "plink cat down")
                os.unlink(remote)
                return t

            def plimo_up():
                t = plimo("put %s %s" % (source, remote))
                check(remote, "plimo put")
                return t

            def plimo_down():
                shutil.copyfile(source, remote)
                os.chown(remote, pw.pw_uid, pw.pw_gid)
                t = plimo("get %s %s" % (remote, back))
                check(back, "plimo get")
                os.unlink(remote)
                return t

            for direction, plimo_run, sftp_run, cat_run in (("download", plimo_down, sftp_down, cat_down),
                                                            ("upload", plimo_up, sftp_up, cat_up)) if size else ():
                t_plimo = best(plimo_run) - login_plimo
                t_sftp = best(sftp_run) - login_psftp
                t_cat = best(cat_run) - login_plink
                rows.append((server, direction, size / t_plimo / MIB, size / t_sftp / MIB, size / t_cat / MIB))
                print("%-15s %-9s plimo %8.1f MiB/s   psftp %8.1f MiB/s   plink|cat %8.1f MiB/s" % rows[-1],
                      flush=True)
            if small_files:
                up, back_dir = os.path.join(work, "small"), os.path.join(tmp, "small-back")
                logins = {"plimo": login_plimo, "psftp": login_psftp}
                for direction, run in (("put", lambda tool: clients.small_put(tool, small, small_files, up)),
                                       ("get", lambda tool: clients.small_get(tool, small, small_files, up,
                                                                              back_dir))):
                    t = {tool: best(lambda: run(tool)) - logins[tool] for tool in ("plimo", "psftp")}
                    small_rows.append((server, direction, t["plimo"], t["psftp"]))
                    print("%-15s small %-3s plimo %8.2f s   psftp %8.2f s" % small_rows[-1], flush=True)
            ctx.procs.stop(velkd.proc)

        print()
        print("cipher %s, MAC %s, best of %d, login time taken off; load %s" %
              (args.cipher, args.mac, args.repeat, " ".join("%.2f" % x for x in os.getloadavg())))
        if rows:
            print()
            print("%d MiB" % args.size_mib)
            print("%-15s %-9s %12s %12s %15s %12s" % ("server", "direction", "plimo MiB/s", "psftp MiB/s",
                                                       "plink|cat MiB/s", "plimo/psftp"))
            for server, direction, plimo_rate, sftp_rate, cat_rate in rows:
                print("%-15s %-9s %12.1f %12.1f %15.1f %12.2f" % (server, direction, plimo_rate, sftp_rate,
                                                                 cat_rate, plimo_rate / sftp_rate))
        if small_rows:
            print()
            print("%d files of %d bytes in one directory, put -r and get -r" % (args.small_files, SMALL_SIZE))
            print("%-15s %-9s %12s %12s %12s %18s" % ("server", "direction", "plimo s", "psftp s", "plimo ms/file",
                                                       "psftp / plimo time"))
            for server, direction, t_plimo, t_sftp in small_rows:
                print("%-15s %-9s %12.2f %12.2f %12.3f %18.2f" % (server, direction, t_plimo, t_sftp,
                                                                   t_plimo * 1000 / args.small_files,
                                                                   t_sftp / t_plimo))
    finally:
        ctx.procs.stop_all()
        harness.set_password(USER, secrets.token_hex(16))
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
