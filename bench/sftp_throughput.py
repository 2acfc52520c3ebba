#!/usr/bin/python3
"""SFTP throughput through velkd, run by hand (as root; not part of CI).

Moves the same random file (1 GiB by default) down and up through one velkd
with our plimo (through velk) and with PuTTY's psftp against our SFTP server
(the plimo-server program and the in-process internal-plimo), and beside that
with plink piping the same bytes through `cat` over the same daemon, cipher
and MAC. Every transfer is checked by SHA-256. The time of a login that moves
nothing is taken off each figure; each is the best of --repeat runs.

    sudo /usr/bin/python3 bench/sftp_throughput.py --build-dir build-release

The script creates the account velk-bench (random password, changed again at
the end) and works in a temporary directory of its own.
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
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

USER = "velk-bench"
MIB = 1 << 20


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.environ.get("VELK_BUILD_DIR"),
                        help="build tree with bin/velkd, bin/plimo-server, bin/velk-keygen")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--cipher", default="aes128-ctr")
    parser.add_argument("--mac", default="hmac-sha2-256")
    parser.add_argument("--servers", default="plimo-server,internal-plimo")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each transfer; the best is reported")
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
        for server in args.servers.split(","):
            command = harness.program("plimo-server") if server == "plimo-server" else server
            config = ("UsePAM no\nUseDNS no\nCiphers %s\nMACs %s\nSubsystem sftp %s\n"
                      "AuthorizedKeysFile .velk/authorized_keys\n" % (args.cipher, args.mac, command))
            velkd = harness.Velkd(ctx, config, key_types=("ecdsa",), log_level="INFO")
            velkd.start()
            putty = velkd.putty_args(USER, password)

            def psftp(*commands):
                script = os.path.join(tmp, "batch")
                with open(script, "w") as f:
                    f.write("".join(c + "\n" for c in commands))
                return timed(harness, ["psftp"] + putty + ["-b", script, "127.0.0.1"], env, timeout)

            def plink(command, **kwargs):
                return timed(harness, ["plink", "-ssh"] + putty + ["127.0.0.1", command], env, timeout, **kwargs)

            with open(velkd.keys["ecdsa"] + ".pub") as f:
                known_line = " ".join(f.read().split()[:2])
            known = os.path.join(tmp, "known_hosts")
            with open(known, "w") as f:
                f.write("[127.0.0.1]:%d %s\n" % (velkd.port, known_line))
            wrapper = os.path.join(tmp, "velk-wrapper")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec %s -F /dev/null -p %d -i %s -c %s -m %s -o UserKnownHostsFile=%s "
                        "-o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes \"$@\"\n"
                        % (harness.program("velk"), velkd.port, key, args.cipher, args.mac, known))
            os.chmod(wrapper, 0o755)

            def plimo(*commands):
                script = os.path.join(tmp, "batch")
                with open(script, "w") as f:
                    f.write("".join(c + "\n" for c in commands))
                return timed(harness, [harness.program("plimo"), "-S", wrapper, "-b", script,
                                       "%s@127.0.0.1" % USER], env, timeout, stdout=subprocess.DEVNULL)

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
                                                            ("upload", plimo_up, sftp_up, cat_up)):
                t_plimo = best(plimo_run) - login_plimo
                t_sftp = best(sftp_run) - login_psftp
                t_cat = best(cat_run) - login_plink
                rows.append((server, direction, size / t_plimo / MIB, size / t_sftp / MIB, size / t_cat / MIB))
                print("%-15s %-9s plimo %8.1f MiB/s   psftp %8.1f MiB/s   plink|cat %8.1f MiB/s" % rows[-1],
                      flush=True)
            ctx.procs.stop(velkd.proc)

        print()
        print("%d MiB, cipher %s, MAC %s, best of %d, login time taken off" %
              (args.size_mib, args.cipher, args.mac, args.repeat))
        print("%-15s %-9s %12s %12s %15s %12s" % ("server", "direction", "plimo MiB/s", "psftp MiB/s",
                                                   "plink|cat MiB/s", "plimo/psftp"))
        for server, direction, plimo_rate, sftp_rate, cat_rate in rows:
            print("%-15s %-9s %12.1f %12.1f %15.1f %12.2f" % (server, direction, plimo_rate, sftp_rate, cat_rate,
                                                             plimo_rate / sftp_rate))
    finally:
        ctx.procs.stop_all()
        harness.set_password(USER, secrets.token_hex(16))
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
