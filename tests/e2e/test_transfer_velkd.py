"""plimo and duvex through velk: against velkd (the "sftp" subsystem served by
plimo-server and by internal-plimo, and duvex on the remote side), against an
asyncssh SFTP server and against a paramiko one. Logins use a fresh key
(BatchMode, as plimo's batch mode asks); velk runs through a small wrapper
given with -S that adds the test's port, key and known-hosts file.

The velkd account (velk-xfer) is created here. For the remote-to-remote
copies velkd runs in a private mount namespace in which /usr/local/bin holds
velk and duvex, which the remote side starts by name.
"""

import logging
import os
import pwd
import shutil
import socket
import stat
import subprocess
import threading
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:
        import asyncssh
    except ImportError:  # pragma: no cover
        asyncssh = None
    try:
        import paramiko
    except ImportError:  # pragma: no cover
        paramiko = None

logging.getLogger("paramiko").setLevel(logging.CRITICAL)

USER = "velk-xfer"
TIMEOUT = 300.0
MIB = 1 << 20
BIG = 64 * MIB
BASE_CONFIG = "UsePAM no\nUseDNS no\nPubkeyAuthentication yes\nAuthorizedKeysFile .velk/authorized_keys\n"
SERVERS = (
    ("plimo-server", "Subsystem sftp %s\n" % harness.program("plimo-server")),
    ("internal-plimo", "Subsystem sftp internal-plimo\n"),
)
LOCK_FILE = "/tmp/velk-test-transfer-velkd.lock"
LOCK = None


def setUpModule():
    global LOCK
    if harness.is_root() and harness.have_program("velkd"):
        # An account without a password counts as locked: it gets one nobody uses.
        LOCK, _ = harness.lock_test_account(USER, LOCK_FILE)


def tearDownModule():
    harness.release_test_account(USER, LOCK)


def file_sha256(path):
    return harness.sha256_file(path)


class TransferCase(harness.VelkTestCase):
    """A client key, a work directory, and the velk wrapper for a server."""

    def setUp(self):
        super().setUp()
        self.require_program("velk")
        self.require_program("plimo")
        self.addCleanup(os.umask, os.umask(0o022))
        self.key = harness.make_key(self.path("id_ecdsa"), "ecdsa")
        with open(self.key + ".pub") as f:
            self.pub_line = f.read().strip()
        self.config = self.write_file("velk_config", "")
        self.local = self.path("local")
        os.mkdir(self.local)

    def wrapper(self, port, known_line, name="velk-wrapper"):
        known = self.write_file(name + ".known", "[127.0.0.1]:%d %s\n" % (port, known_line))
        return self.write_file(name, "#!/bin/sh\nexec %s -F %s -p %d -i %s -o UserKnownHostsFile=%s "
                               "-o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes "
                               "-o BatchMode=yes \"$@\"\n" % (harness.program("velk"), self.config, port,
                                                            self.key, known), mode=0o755)

    def plimo(self, wrapper, user, batch, *extra):
        bfile = self.write_file("batch", batch)
        result = subprocess.run([harness.program("plimo"), "-S", wrapper, "-b", bfile] + list(extra) +
                                ["%s@127.0.0.1" % user], cwd=self.local, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=TIMEOUT,
                                env=harness.program_env())
        return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")

    def roundtrip(self, wrapper, user, remote_dir, size=BIG):
        """put then get of size random bytes; compares the SHA-256 of all three copies."""
        src = self.path("local", "up.bin")
        harness.write_random_file(src, size)
        rc, out, err = self.plimo(wrapper, user, "cd %s\nput up.bin\nget up.bin down.bin\n" % remote_dir)
        self.assertEqual(rc, 0, out + err)
        digest = file_sha256(src)
        self.assertEqual(file_sha256(os.path.join(remote_dir, "up.bin")), digest)
        self.assertEqual(file_sha256(self.path("local", "down.bin")), digest)


@unittest.skipUnless(harness.have_program("velkd"), "velkd not built")
class VelkdTransferTests(TransferCase):

    def setUp(self):
        super().setUp()
        self.require_root()
        self.pw = pwd.getpwnam(USER)
        home = self.pw.pw_dir
        vdir = os.path.join(home, ".velk")
        os.makedirs(vdir, exist_ok=True)
        os.chown(home, self.pw.pw_uid, self.pw.pw_gid)
        os.chmod(home, 0o755)
        os.chown(vdir, self.pw.pw_uid, self.pw.pw_gid)
        os.chmod(vdir, 0o700)
        keys = os.path.join(vdir, "authorized_keys")
        with open(keys, "w") as f:
            f.write(self.pub_line + "\n")
        os.chown(keys, self.pw.pw_uid, self.pw.pw_gid)
        os.chmod(keys, 0o600)
        self.remote = self.path("remote")
        os.mkdir(self.remote)
        os.chown(self.remote, self.pw.pw_uid, self.pw.pw_gid)

    def velkd(self, config, argv_prefix=()):
        d = harness.start_velkd(self, BASE_CONFIG + config, argv_prefix, key_types=("ecdsa",))
        d.known_line = d.host_key_line()
        return d

    def test_plimo_big_files_and_extensions(self):
        for name, config in SERVERS:
            with self.subTest(server=name):
                d = self.velkd(config)
                w = self.wrapper(d.port, d.known_line, "w-" + name)
                self.roundtrip(w, USER, self.remote)
                batch = ("cd %s\nrename up.bin moved.bin\nln moved.bin hard.bin\nsymlink moved.bin soft.bin\n"
                         "df\ndf -i\nls -l\nversion\n" % self.remote)
                rc, out, err = self.plimo(w, USER, batch)
                self.assertEqual(rc, 0, out + err)
                moved = os.path.join(self.remote, "moved.bin")
                self.assertEqual(os.stat(os.path.join(self.remote, "hard.bin")).st_ino, os.stat(moved).st_ino)
                self.assertEqual(os.readlink(os.path.join(self.remote, "soft.bin")), moved)
                self.assertIn("%Capacity", out)
                self.assertIn("Server supports extension", self.plimo(w, USER, "version\n", "-v", "-v")[2])
                for f in os.listdir(self.remote):
                    os.unlink(os.path.join(self.remote, f))
                d.stop()

    def test_plimo_one_gibibyte(self):
        d = self.velkd(SERVERS[1][1])
        self.roundtrip(self.wrapper(d.port, d.known_line), USER, self.remote, size=1024 * MIB)

    def test_plimo_trees_and_start_paths(self):
        d = self.velkd(SERVERS[1][1])
        w = self.wrapper(d.port, d.known_line)
        tree = os.path.join(self.remote, "tree")
        os.makedirs(os.path.join(tree, "sub"))
        for name, mode in (("a", 0o640), ("sub/b", 0o700)):
            p = os.path.join(tree, name)
            with open(p, "wb") as f:
                f.write(os.urandom(50000))
            os.chmod(p, mode)
            os.utime(p, (1500000000, 1400000000))
        subprocess.run(["chown", "-R", "%s:" % USER, tree], check=True)
        rc, out, err = self.plimo(w, USER, "cd %s\nget -r -p tree\nmkdir back\ncd back\nput -r -p tree\n" % self.remote)
        self.assertEqual(rc, 0, out + err)
        for base in (os.path.join(self.local, "tree"), os.path.join(self.remote, "back", "tree")):
            for name, mode in (("a", 0o640), ("sub/b", 0o700)):
                st = os.stat(os.path.join(base, name))
                self.assertEqual((stat.S_IMODE(st.st_mode), int(st.st_mtime)), (mode, 1400000000), base)
                self.assertEqual(file_sha256(os.path.join(base, name)), file_sha256(os.path.join(tree, name)))
        # host:file fetches and exits; host:dir starts there.
        run = lambda *a: subprocess.run([harness.program("plimo"), "-S", w, "-q"] + list(a), cwd=self.local,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        timeout=TIMEOUT, env=harness.program_env())
        r = run("%s@127.0.0.1:%s/tree/a" % (USER, self.remote), "fetched")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(file_sha256(self.path("local", "fetched")), file_sha256(os.path.join(tree, "a")))
        r = run("%s@127.0.0.1:%s/tree/nothing" % (USER, self.remote))
        self.assertEqual(r.returncode, 1)

    def duvex(self, wrapper, *args, cwd=None):
        result = subprocess.run([harness.program("duvex"), "-S", wrapper, "-q"] + list(args), cwd=cwd or self.local,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=TIMEOUT, env=harness.program_env())
        return result.returncode, result.stderr.decode(errors="replace")

    def remote_tools_namespace(self):
        """Options that start velkd in a mount namespace where /usr/local/bin
        holds velk and duvex."""
        bindir = self.path("usr-local-bin")
        os.mkdir(bindir)
        # The session's environment is the daemon's own: the sanitizer options
        # of the test programs come with the programs.
        for prog in ("velk", "duvex"):
            p = os.path.join(bindir, prog)
            with open(p, "w") as f:
                f.write("#!/bin/sh\nASAN_OPTIONS=%s exec %s \"$@\"\n"
                        % (harness.program_env()["ASAN_OPTIONS"], harness.program(prog)))
            os.chmod(p, 0o755)
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                "mount --bind %s /usr/local/bin && exec \"$@\"" % bindir, "sh"]

    def test_duvex_both_directions_and_trees(self):
        self.require_program("duvex")
        d = self.velkd("", argv_prefix=self.remote_tools_namespace())
        w = self.wrapper(d.port, d.known_line)
        src = self.path("local", "big.bin")
        harness.write_random_file(src, BIG)
        target = "%s@127.0.0.1:%s" % (USER, self.remote)
        rc, err = self.duvex(w, "big.bin", target)
        self.assertEqual(rc, 0, err)
        rc, err = self.duvex(w, "%s/big.bin" % target, "back.bin")
        self.assertEqual(rc, 0, err)
        digest = file_sha256(src)
        self.assertEqual(file_sha256(os.path.join(self.remote, "big.bin")), digest)
        self.assertEqual(file_sha256(self.path("local", "back.bin")), digest)

        tree = self.path("local", "tree")
        os.makedirs(os.path.join(tree, "sub"))
        for name, mode in (("f", 0o604), ("sub/g", 0o750), ("-dash", 0o600)):
            p = os.path.join(tree, name)
            with open(p, "wb") as f:
                f.write(os.urandom(30000))
            os.chmod(p, mode)
            os.utime(p, (1500000000, 1400000000))
        rc, err = self.duvex(w, "-r", "-p", "tree", target)
        self.assertEqual(rc, 0, err)
        rc, err = self.duvex(w, "-r", "-p", "%s/tree" % target, "tree2")
        self.assertEqual(rc, 0, err)
        for base in (os.path.join(self.remote, "tree"), self.path("local", "tree2")):
            for name, mode in (("f", 0o604), ("sub/g", 0o750), ("-dash", 0o600)):
                st = os.stat(os.path.join(base, name))
                self.assertEqual((stat.S_IMODE(st.st_mode), int(st.st_mtime)), (mode, 1400000000), base)
        # A name beginning with "-" on the remote side, and several sources
        # into a plain file.
        rc, err = self.duvex(w, "--", "tree/-dash", "%s:-remote" % target.split(":")[0])
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.exists(os.path.join(self.pw.pw_dir, "-remote")))
        os.unlink(os.path.join(self.pw.pw_dir, "-remote"))
        rc, err = self.duvex(w, "tree/f", "big.bin", "%s/big.bin" % target)
        self.assertEqual(rc, 1)
        self.assertIn("Not a directory", err)

        # Remote to remote, through the source host and through here (-3).
        userkey = self.path("userkey")
        shutil.copy(self.key, userkey)
        os.chown(userkey, self.pw.pw_uid, self.pw.pw_gid)
        os.chmod(userkey, 0o600)
        known = self.path("velk-wrapper.known")
        # The source host's own velk reaches the target with the user's configuration.
        config = os.path.join(self.pw.pw_dir, ".velk", "config")
        with open(config, "w") as f:
            f.write("Host 127.0.0.1\n  Port %d\n  IdentityFile %s\n  UserKnownHostsFile %s\n"
                    "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n  BatchMode yes\n"
                    % (d.port, userkey, known))
        os.chown(config, self.pw.pw_uid, self.pw.pw_gid)
        os.chmod(config, 0o600)
        self.addCleanup(os.unlink, config)
        for flag, dest in (([], "r2r.bin"), (["-3"], "r2r3.bin")):
            with self.subTest(flags=flag):
                rc, err = self.duvex(w, *(flag + ["%s/big.bin" % target, "%s/%s" % (target, dest)]))
                self.assertEqual(rc, 0, err)
                self.assertEqual(file_sha256(os.path.join(self.remote, dest)), digest)


class SftpServers:
    """SFTP servers of other implementations, each in a thread of this process,
    serving the local file system, accepting the test's client key."""

    @staticmethod
    def generated_host_key(test):
        path = harness.make_key(test.path("hostkey"), "ecdsa")
        with open(path + ".pub") as f:
            return path, " ".join(f.read().split()[:2])


@unittest.skipIf(asyncssh is None, "asyncssh is not installed")
class AsyncsshTransferTests(TransferCase):

    def test_plimo_against_asyncssh(self):
        key_path, known_line = SftpServers.generated_host_key(self)
        port = harness.free_port()

        async def start():
            return await asyncssh.listen("127.0.0.1", port, server_host_keys=[key_path],
                                         authorized_client_keys=asyncssh.import_authorized_keys(self.pub_line),
                                         sftp_factory=True, allow_scp=False)

        harness.AsyncioServer(self, start(), 30)
        remote = self.path("remote")
        os.mkdir(remote)
        self.roundtrip(self.wrapper(port, known_line), "anyone", remote)


@unittest.skipIf(paramiko is None, "paramiko is not installed")
class ParamikoTransferTests(TransferCase):

    def test_plimo_against_paramiko(self):
        key_path, known_line = SftpServers.generated_host_key(self)
        host_key = paramiko.ECDSAKey.from_private_key_file(key_path)
        client_blob = self.pub_line.split()[1]
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        self.addCleanup(listener.close)
        transports = []

        class Server(paramiko.ServerInterface):
            def get_allowed_auths(self, username):
                return "publickey"

            def check_auth_publickey(self, username, key):
                ok = key.get_base64() == client_blob
                return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

            def check_channel_request(self, kind, chanid):
                return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                t = paramiko.Transport(conn)
                t.add_server_key(host_key)
                t.set_subsystem_handler("sftp", paramiko.SFTPServer, LocalSftp)
                transports.append(t)
                t.start_server(server=Server())

        threading.Thread(target=serve, daemon=True).start()
        self.addCleanup(lambda: [t.close() for t in transports])
        remote = self.path("remote")
        os.mkdir(remote)
        self.roundtrip(self.wrapper(port, known_line), "anyone", remote)
        rc, out, err = self.plimo(self.wrapper(port, known_line), "anyone",
                                  "cd %s\nmkdir d\nrename up.bin d/x.bin\nls -l d\nchmod 600 d/x.bin\nrm down*\n"
                                  "rmdir nothing\n" % remote)
        self.assertEqual(rc, 1, out + err)  # the last line fails
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(remote, "d", "x.bin")).st_mode), 0o600)
        self.assertIn("x.bin", out)


if paramiko is not None:
    class LocalSftp(paramiko.SFTPServerInterface):
        """A small SFTP server of the local file system."""

        @staticmethod
        def _err(e):
            return paramiko.SFTPServer.convert_errno(e.errno)

        def canonicalize(self, path):
            return os.path.realpath(path if os.path.isabs(path) else os.path.join("/", path))

        def list_folder(self, path):
            try:
                out = []
                for name in os.listdir(path):
                    attr = paramiko.SFTPAttributes.from_stat(os.lstat(os.path.join(path, name)))
                    attr.filename = name
                    out.append(attr)
                return out
            except OSError as e:
                return self._err(e)

        def stat(self, path):
            try:
                return paramiko.SFTPAttributes.from_stat(os.stat(path))
            except OSError as e:
                return self._err(e)

        def lstat(self, path):
            try:
                return paramiko.SFTPAttributes.from_stat(os.lstat(path))
            except OSError as e:
                return self._err(e)

        def open(self, path, flags, attr):
            try:
                mode = getattr(attr, "st_mode", None) or 0o666
                fd = os.open(path, flags, mode & 0o777)
            except OSError as e:
                return self._err(e)
            fstr = "rb" if flags & os.O_WRONLY == 0 and flags & os.O_RDWR == 0 else "wb"
            if flags & os.O_RDWR:
                fstr = "r+b"
            h = paramiko.SFTPHandle(flags)
            f = os.fdopen(fd, fstr)
            h.readfile = f
            h.writefile = f
            return h

        def remove(self, path):
            try:
                os.remove(path)
            except OSError as e:
                return self._err(e)
            return paramiko.SFTP_OK

        def rename(self, old, new):
            try:
                os.rename(old, new)
            except OSError as e:
                return self._err(e)
            return paramiko.SFTP_OK

        def mkdir(self, path, attr):
            try:
                os.mkdir(path, getattr(attr, "st_mode", None) or 0o777)
            except OSError as e:
                return self._err(e)
            return paramiko.SFTP_OK

        def rmdir(self, path):
            try:
                os.rmdir(path)
            except OSError as e:
                return self._err(e)
            return paramiko.SFTP_OK

        def chattr(self, path, attr):
            try:
                if attr.st_mode is not None:
                    os.chmod(path, attr.st_mode & 0o7777)
                if attr.st_atime is not None and attr.st_mtime is not None:
                    os.utime(path, (attr.st_atime, attr.st_mtime))
            except OSError as e:
                return self._err(e)
            return paramiko.SFTP_OK

        def symlink(self, target, path):
            try:
                os.symlink(target, path)
            except OSError as e:
                return self._err(e)
            return paramiko.SFTP_OK

        def readlink(self, path):
            try:
                return os.readlink(path)
            except OSError as e:
                return self._err(e)


if __name__ == "__main__":
    unittest.main()
