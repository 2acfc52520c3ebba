"""SFTP through velkd: paramiko's SFTPClient and PuTTY's psftp against the
"sftp" subsystem, served both by the plimo-server program and by the
daemon's in-process server (internal-plimo), after a password login.

The tests create their own accounts: velk-sftp (an ordinary user) and
velk-sftp-root (a second name for uid 0, for changes of owner), each with
a fresh random password. velkd runs without privilege separation, PAM and
DNS lookups. A chroot tree is mounted under /srv only inside the mount
namespace of the daemon that uses it.
"""

import contextlib
import logging
import os
import pwd
import secrets
import shutil
import stat
import subprocess
import tempfile
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import paramiko

logging.getLogger("paramiko").setLevel(logging.CRITICAL)

USER = "velk-sftp"
ROOT = "velk-sftp-root"
PASSWORDS = {}
TIMEOUT = 60.0
BASE_CONFIG = "UsePAM no\nUseDNS no\n"
MIB = 1 << 20
BIG = 64 * MIB

# The two ways the daemon serves the "sftp" subsystem: name, configuration,
# the daemon's log line of the choice.
SERVERS = (
    ("plimo-server", "Subsystem sftp %s\n" % harness.program("plimo-server"),
     "subsystem: exec() %s" % harness.program("plimo-server")),
    ("internal-plimo", "Subsystem sftp internal-plimo\n", "subsystem: internal-plimo"),
)

PLIMO_ONLY = b"This service allows plimo connections only.\n"

# Other runs of this module (other build trees) would change the passwords
# under this one: they take turns.
LOCK_FILE = "/tmp/velk-test-sftp-velkd.lock"
LOCK = None


def setUpModule():
    global LOCK
    if not harness.is_root() or not harness.have_program("velkd"):
        return
    LOCK = harness.take_turn(LOCK_FILE)
    harness.ensure_user(USER, shell="/bin/sh")
    harness.ensure_root_alias(ROOT)
    for user in (USER, ROOT):
        PASSWORDS[user] = harness.fresh_password(user)


def tearDownModule():
    if LOCK is None:
        return
    # Nobody knows the passwords once the tests are over; the second root stays locked.
    for user in (USER, ROOT):
        harness.fresh_password(user)
    with contextlib.suppress(Exception):
        subprocess.run(["usermod", "-L", ROOT], check=True)
    LOCK.close()


@unittest.skipUnless(harness.have_program("velkd") and harness.have_program("plimo-server"),
                     "velkd or plimo-server not built")
class SftpVelkdCase(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        self.require_root()
        self.pw = pwd.getpwnam(USER)
        # The daemon, and so the server, inherit a known file-creation mask.
        self.addCleanup(os.umask, os.umask(0o022))

    def velkd(self, config, argv_prefix=()):
        return harness.start_velkd(self, BASE_CONFIG + config, argv_prefix, key_types=("ecdsa",))

    def workdir(self, name="work"):
        """A directory of the test that belongs to the user."""
        p = self.path(name)
        os.mkdir(p)
        os.chown(p, self.pw.pw_uid, self.pw.pw_gid)
        return p

    def user_file(self, p, data, mode=0o644):
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        os.chown(p, self.pw.pw_uid, self.pw.pw_gid)
        return p

    def connect(self, d, user):
        client = paramiko.SSHClient()
        client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
        client.connect("127.0.0.1", port=d.port, username=user, password=PASSWORDS[user], look_for_keys=False,
                       allow_agent=False, timeout=TIMEOUT, banner_timeout=TIMEOUT, auth_timeout=TIMEOUT)
        self.addCleanup(client.close)
        return client

    def sftp(self, d, user=USER):
        sftp = self.connect(d, user).open_sftp()
        sftp.get_channel().settimeout(TIMEOUT)
        self.addCleanup(sftp.close)
        return sftp

    def exec_paramiko(self, d, command, user=USER):
        """(status, stdout) of command, or of a shell when command is None."""
        chan = self.connect(d, user).get_transport().open_session(timeout=TIMEOUT)
        chan.settimeout(TIMEOUT)
        if command is None:
            chan.invoke_shell()
        else:
            chan.exec_command(command)
        out = chan.makefile("rb").read()
        return chan.recv_exit_status(), out

    def psftp(self, d, *commands, user=USER, timeout=TIMEOUT):
        """Runs psftp in batch mode on the commands; the CompletedProcess."""
        if not shutil.which("psftp"):
            self.skipTest("putty-tools is not installed")
        script = self.path("psftp-%d.txt" % secrets.randbits(32))
        with open(script, "w") as f:
            f.write("".join(c + "\n" for c in commands))
        argv = ["psftp"] + d.putty_args(user, PASSWORDS[user]) + ["-bc", "-b", script, "127.0.0.1"]
        return harness.run(argv, env={"HOME": self.tmp}, timeout=timeout)

    def assert_psftp_ok(self, result):
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace") +
                         result.stderr.decode(errors="replace"))
        return result.stdout.decode()

    def read(self, p):
        with open(p, "rb") as f:
            return f.read()


class TransferTest(SftpVelkdCase):
    """64 MiB each way, SHA-256 compared, with both servers."""

    def test_paramiko_put_and_get_64_mib(self):
        for kind, config, chosen in SERVERS:
            with self.subTest(server=kind):
                d = self.velkd(config)
                work = self.workdir("work-" + kind)
                local = self.path("local-%s.bin" % kind)
                want = harness.write_random_file(local, BIG)
                sftp = self.sftp(d)
                self.assertIn(chosen, d.log())
                remote = os.path.join(work, "remote.bin")
                sftp.put(local, remote)
                st = os.stat(remote)
                # The server ran as the user: the new file is theirs.
                self.assertEqual((st.st_size, st.st_uid, st.st_gid), (BIG, self.pw.pw_uid, self.pw.pw_gid))
                self.assertEqual(harness.sha256_file(remote), want)
                back = self.path("back-%s.bin" % kind)
                sftp.get(remote, back)
                self.assertEqual(harness.sha256_file(back), want)
                self.assertIn("subsystem request for sftp by user %s" % USER, d.log())
                # The server ends with status 0 at the end of its input.
                chan = sftp.get_channel()
                chan.shutdown_write()
                self.assertEqual(chan.recv_exit_status(), 0)
                for p in (local, back, remote):
                    os.unlink(p)

    def test_psftp_put_and_get_64_mib(self):
        for kind, config, _ in SERVERS:
            with self.subTest(server=kind):
                d = self.velkd(config)
                work = self.workdir("work-" + kind)
                local = self.path("local-%s.bin" % kind)
                want = harness.write_random_file(local, BIG)
                back = self.path("back-%s.bin" % kind)
                out = self.assert_psftp_ok(self.psftp(d, "cd " + work, "put %s remote.bin" % local,
                                                      "get remote.bin %s" % back, timeout=300))
                self.assertIn("remote:%s/remote.bin" % work, out)
                remote = os.path.join(work, "remote.bin")
                st = os.stat(remote)
                self.assertEqual((st.st_size, st.st_uid), (BIG, self.pw.pw_uid))
                self.assertEqual(harness.sha256_file(remote), want)
                self.assertEqual(harness.sha256_file(back), want)
                for p in (local, back, remote):
                    os.unlink(p)


class RequestTest(SftpVelkdCase):
    """Directory, name and attribute requests with both servers."""

    def check_names_and_links(self, sftp, work):
        sftp.chdir(work)
        self.assertEqual(sftp.normalize("."), work)
        self.user_file(os.path.join(work, "b.txt"), b"bravo bravo\n")

        sftp.mkdir("sub", 0o750)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(work, "sub")).st_mode), 0o750)
        with sftp.open("sub/a.txt", "w") as f:
            f.write(b"alpha\n")
        self.assertEqual(sorted(sftp.listdir(".")), ["b.txt", "sub"])
        listing = {a.filename: a for a in sftp.listdir_attr(".")}
        self.assertEqual(listing["b.txt"].st_size, 12)
        self.assertRegex(listing["b.txt"].longname,
                         r"^-rw-r--r-- +1 %s +%s +12 \w{3} [ \d]\d [ \d]\d:\d\d b\.txt$" % (USER, USER))
        self.assertRegex(listing["sub"].longname, r"^drwxr-x--- +2 %s " % USER)

        # Renaming never replaces; the refused rename leaves both files.
        with self.assertRaises(IOError):
            sftp.rename("sub/a.txt", "b.txt")
        self.assertEqual(self.read(os.path.join(work, "sub/a.txt")), b"alpha\n")
        self.assertEqual(self.read(os.path.join(work, "b.txt")), b"bravo bravo\n")
        sftp.rename("sub/a.txt", "c.txt")
        self.assertFalse(os.path.exists(os.path.join(work, "sub/a.txt")))
        self.assertEqual(self.read(os.path.join(work, "c.txt")), b"alpha\n")
        # A directory is renamed too, and is not renamed onto a file.
        with self.assertRaises(IOError):
            sftp.rename("sub", "c.txt")
        sftp.rename("sub", "dir")
        self.assertTrue(os.path.isdir(os.path.join(work, "dir")))

        sftp.symlink("c.txt", "link")
        self.assertEqual(os.readlink(os.path.join(work, "link")), "c.txt")
        self.assertEqual(sftp.readlink("link"), "c.txt")
        lst, st = sftp.lstat("link"), sftp.stat("link")
        self.assertTrue(stat.S_ISLNK(lst.st_mode))
        self.assertEqual(lst.st_size, len("c.txt"))
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual((st.st_size, st.st_uid, st.st_gid), (6, self.pw.pw_uid, self.pw.pw_gid))
        with sftp.open("link") as f:
            fst = f.stat()
            self.assertEqual((fst.st_size, fst.st_mode), (st.st_size, st.st_mode))
            self.assertEqual(f.read(), b"alpha\n")
        with self.assertRaises(IOError):
            sftp.readlink("c.txt")

        sftp.remove("link")
        self.assertTrue(os.path.exists(os.path.join(work, "c.txt")), "remove of a link keeps its target")
        sftp.remove("c.txt")
        with self.assertRaises(FileNotFoundError):
            sftp.remove("c.txt")
        self.user_file(os.path.join(work, "dir", "keep"), b"")
        with self.assertRaises(IOError):
            sftp.rmdir("dir")  # not empty
        sftp.remove("dir/keep")
        sftp.rmdir("dir")
        with self.assertRaises(FileNotFoundError):
            sftp.stat("dir")
        self.assertEqual(sorted(os.listdir(work)), ["b.txt"])

    def check_setstat_as_user(self, sftp, work):
        p = self.user_file(os.path.join(work, "f"), b"0123456789", 0o600)
        sftp.chmod(p, 0o640)
        sftp.truncate(p, 4)
        sftp.utime(p, (1000000000, 1100000000))
        st = os.stat(p)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_atime, st.st_mtime, st.st_size),
                         (0o640, 1000000000, 1100000000, 4))
        with sftp.open(p, "r+") as f:
            f.chmod(0o604)
            f.truncate(2)
            f.utime((1200000000, 1300000000))
        st = os.stat(p)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_atime, st.st_mtime, st.st_size),
                         (0o604, 1200000000, 1300000000, 2))
        # The server has the user's rights, not root's.
        with self.assertRaises(PermissionError):
            sftp.chown(p, 4242, 4343)
        with self.assertRaises(PermissionError):
            sftp.open(self.path("not-the-users"), "w")
        self.assertFalse(os.path.exists(self.path("not-the-users")))
        with self.assertRaises(PermissionError):
            sftp.stat("/root/.velk-no-such-file")
        self.assertEqual((os.stat(p).st_uid, os.stat(p).st_gid), (self.pw.pw_uid, self.pw.pw_gid))

    def check_owner_as_root(self, sftp):
        p = self.path("owned")
        with open(p, "wb") as f:
            f.write(b"x")
        sftp.chown(p, 4242, 4343)
        st = os.stat(p)
        self.assertEqual((st.st_uid, st.st_gid), (4242, 4343))
        with sftp.open(p, "r+") as f:
            f.chown(4444, 4545)
            self.assertEqual((f.stat().st_uid, f.stat().st_gid), (4444, 4545))
        st = os.stat(p)
        self.assertEqual((st.st_uid, st.st_gid), (4444, 4545))
        # A file root makes is root's.
        with sftp.open(self.path("by-root"), "w") as f:
            f.write(b"r")
        self.assertEqual(os.stat(self.path("by-root")).st_uid, 0)

    def test_paramiko_requests(self):
        for kind, config, _ in SERVERS:
            with self.subTest(server=kind):
                d = self.velkd(config)
                self.check_names_and_links(self.sftp(d), self.workdir("names-" + kind))
                self.check_setstat_as_user(self.sftp(d), self.workdir("attrs-" + kind))
                self.check_owner_as_root(self.sftp(d, user=ROOT))
                for name in ("owned", "by-root"):
                    os.unlink(self.path(name))

    def test_psftp_commands(self):
        for kind, config, _ in SERVERS:
            with self.subTest(server=kind):
                d = self.velkd(config)
                work = self.workdir("work-" + kind)
                local = self.path("local-%s.txt" % kind)
                with open(local, "wb") as f:
                    f.write(b"psftp payload\n")
                self.user_file(os.path.join(work, "taken"), b"taken\n")
                out = self.assert_psftp_ok(self.psftp(
                    d, "cd " + work, "pwd", "mkdir sub", "put %s sub/up.txt" % local, "chmod 640 sub/up.txt",
                    "ls sub", "mv sub/up.txt moved.txt", "mkdir gone", "rmdir gone", "ls"))
                self.assertIn("Remote directory is %s\n" % work, out)
                self.assertRegex(out, r"\n-rw-r----- +1 %s +%s +14 \w{3} [ \d]\d [ \d]\d:\d\d up\.txt\n" % (USER, USER))
                self.assertRegex(out, r"\n-rw-r----- +1 %s +%s +14 .* moved\.txt\n" % (USER, USER))
                self.assertEqual(sorted(os.listdir(work)), ["moved.txt", "sub", "taken"])
                st = os.stat(os.path.join(work, "moved.txt"))
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o640, self.pw.pw_uid))
                self.assertEqual(self.read(os.path.join(work, "moved.txt")), b"psftp payload\n")
                self.assertEqual(os.listdir(os.path.join(work, "sub")), [])

                # A failing command ends the batch with a failure status, names the
                # server's status and changes nothing.
                passwd_mode = os.stat("/etc/passwd").st_mode
                failures = [
                    ("mv moved.txt taken", "/moved.txt %s/taken: failure" % work),
                    ("rmdir taken", "/taken: no such file or directory"),
                    ("mkdir sub", "/sub: failure"),
                    ("rm no-such-file", "/no-such-file: no such file or directory"),
                    ("put %s %s" % (local, self.path("root-owned")), "/root-owned: open for write: permission denied"),
                    ("chmod 600 /etc/passwd", "set attrs for /etc/passwd: permission denied"),
                ]
                for command, message in failures:
                    r = self.psftp(d, "cd " + work, command)
                    self.assertNotEqual(r.returncode, 0, command)
                    self.assertTrue(r.stdout.decode().endswith(message + "\n"), r.stdout.decode())
                self.assertFalse(os.path.exists(self.path("root-owned")))
                self.assertEqual(self.read(os.path.join(work, "taken")), b"taken\n")
                self.assertEqual(self.read(os.path.join(work, "moved.txt")), b"psftp payload\n")
                self.assertEqual(os.stat("/etc/passwd").st_mode, passwd_mode)

                self.assert_psftp_ok(self.psftp(d, "cd " + work, "rm moved.txt", "rm taken", "rmdir sub"))
                self.assertEqual(os.listdir(work), [])


class ForcedTest(SftpVelkdCase):
    """internal-plimo as the forced command."""

    def test_forced_internal_plimo_serves_sftp_and_nothing_else(self):
        work = self.workdir()
        self.user_file(os.path.join(work, "present"), b"present\n")
        # The configured subsystem program is replaced by the forced server.
        d = self.velkd("Subsystem sftp /bin/false\nForceCommand internal-plimo\n")
        sftp = self.sftp(d)
        with sftp.open(os.path.join(work, "new"), "w") as f:
            f.write(b"new\n")
        self.assertEqual(self.read(os.path.join(work, "new")), b"new\n")
        with sftp.open(os.path.join(work, "present")) as f:
            self.assertEqual(f.read(), b"present\n")
        self.assertEqual(self.assert_psftp_ok(self.psftp(d, "cd " + work, "ls")).count(" present\n"), 1)
        for command in ("echo hello", None):
            self.assertEqual(self.exec_paramiko(d, command), (1, PLIMO_ONLY), command)

    def test_words_of_the_forced_command_reach_the_server(self):
        work = self.workdir()
        self.user_file(os.path.join(work, "present"), b"present\n")
        rows = [
            # -R: reads work, every change is refused.
            ("internal-plimo -R", "read-only"),
            # -d and -u: the start directory and the creation mask.
            ("internal-plimo  -u 077 -d " + work, "start and mask"),
        ]
        for forced, what in rows:
            with self.subTest(what):
                d = self.velkd("Subsystem sftp /bin/false\nForceCommand %s\n" % forced)
                sftp = self.sftp(d)
                if what == "read-only":
                    with sftp.open(os.path.join(work, "present")) as f:
                        self.assertEqual(f.read(), b"present\n")
                    for change in (lambda: sftp.open(os.path.join(work, "new"), "w"),
                                   lambda: sftp.mkdir(os.path.join(work, "dir")),
                                   lambda: sftp.remove(os.path.join(work, "present")),
                                   lambda: sftp.chmod(os.path.join(work, "present"), 0o600)):
                        with self.assertRaises(PermissionError):
                            change()
                    self.assertEqual(os.listdir(work), ["present"])
                else:
                    self.assertEqual(sftp.normalize("."), work)
                    with sftp.open("masked", "w") as f:
                        f.write(b"m")
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(work, "masked")).st_mode), 0o600)
                    out = self.assert_psftp_ok(self.psftp(d, "pwd"))
                    self.assertIn("Remote working directory is %s\n" % work, out)


class ChrootTest(SftpVelkdCase):
    """internal-plimo inside a root-owned tree without a shell or any program."""

    def jailed_velkd(self, config):
        """velkd in a mount namespace of its own where the tree is /srv/jail/<user>."""
        tree = tempfile.mkdtemp(prefix="tree-", dir=self.tmp)
        home = tree + self.pw.pw_dir
        os.makedirs(home)
        os.chmod(tree, 0o755)
        os.chmod(os.path.dirname(home), 0o755)
        os.chown(home, self.pw.pw_uid, self.pw.pw_gid)
        mount = ('mount -t tmpfs -o mode=0755 velk-jail /srv && mkdir -p /srv/jail/"$1" && '
                 'mount --bind "$2" /srv/jail/"$1" && shift 2 && exec "$@"')
        prefix = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c", mount, "sh", USER, tree]
        return self.velkd(config, argv_prefix=prefix), tree, home

    def test_paths_resolve_inside_the_tree(self):
        rows = [
            ("subsystem", "Subsystem sftp internal-plimo\nChrootDirectory /srv/jail/%u\n"),
            ("forced", "Subsystem sftp /bin/false\nForceCommand internal-plimo\nChrootDirectory /srv/jail/%u\n"),
        ]
        for what, config in rows:
            with self.subTest(what):
                d, tree, home = self.jailed_velkd(config)
                inside = self.pw.pw_dir
                self.user_file(os.path.join(home, "mine"), b"mine\n")
                sftp = self.sftp(d)
                # The session starts in the home directory inside the tree.
                self.assertEqual(sftp.normalize("."), inside)
                self.assertEqual(sftp.normalize("/../../.."), "/")
                self.assertEqual(sftp.listdir("/"), [os.path.relpath(inside, "/").split("/")[0]])
                for outside in ("/etc/passwd", "/bin/sh", tree):
                    with self.assertRaises(FileNotFoundError):
                        sftp.stat(outside)
                with sftp.open(inside + "/mine") as f:
                    self.assertEqual(f.read(), b"mine\n")
                with sftp.open("/../%s/new" % inside, "w") as f:
                    f.write(b"new\n")
                self.assertEqual(self.read(os.path.join(home, "new")), b"new\n")
                self.assertEqual(os.stat(os.path.join(home, "new")).st_uid, self.pw.pw_uid)
                # An absolute link text is followed inside the tree.
                sftp.symlink(inside + "/mine", "abs")
                self.assertEqual(os.readlink(os.path.join(home, "abs")), inside + "/mine")
                self.assertEqual(sftp.readlink("abs"), inside + "/mine")
                self.assertEqual(sftp.stat("abs").st_size, 5)
                sftp.symlink("/etc/passwd", "escape")
                with self.assertRaises(FileNotFoundError):
                    sftp.stat("escape")
                # The top of the tree is root's.
                with self.assertRaises(PermissionError):
                    sftp.mkdir("/top")
                sftp.rename("new", "renamed")
                sftp.mkdir("dir")
                self.assertEqual(sorted(os.listdir(home)), ["abs", "dir", "escape", "mine", "renamed"])

                out = self.assert_psftp_ok(self.psftp(
                    d, "pwd", "put %s/mine from-psftp" % home, "get renamed %s" % self.path("got"), "ls /"))
                self.assertIn("Remote directory is %s\n" % inside, out)
                self.assertRegex(out, r"Listing directory /\n(.*\n)*d[-rwx]{9} .* home\n")
                self.assertEqual(self.read(os.path.join(home, "from-psftp")), b"mine\n")
                self.assertEqual(self.read(self.path("got")), b"new\n")
                os.unlink(self.path("got"))
                if what == "forced":
                    self.assertEqual(self.exec_paramiko(d, "echo hello"), (1, PLIMO_ONLY))


if __name__ == "__main__":
    unittest.main()
