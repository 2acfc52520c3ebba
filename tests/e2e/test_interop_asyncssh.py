"""velk and duvex against asyncssh servers run here, and asyncssh clients
against velkd: every cipher and MAC both sides know with each host-key
type (and a changed key of each type refused), the escape that ends the
connection, duvex against asyncssh's copy server, and asyncssh's SFTP and
copy clients against plimo-server and duvex behind velkd.

velkd's test account (velk-iop-a) gets a random password; its forced
command runs duvex where a peer asks for "scp"."""

import asyncio
import hashlib
import os
import stat
import subprocess
import unittest
import warnings

import harness
import interop_support as support
from test_client_session import AsyncsshServer

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:
        import asyncssh
    except ImportError:  # pragma: no cover - the setup script installs it
        asyncssh = None

USER = "velk-iop-a"
LOCK_FILE = "/tmp/velk-test-interop-asyncssh.lock"
LOCK = None
PASSWORD = None
TIMEOUT = 120.0

CIPHERS = ["aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc", "3des-cbc",
           "blowfish-cbc", "cast128-cbc", "arcfour", "arcfour128", "arcfour256"]
MACS = ["hmac-sha2-256", "hmac-sha2-512", "hmac-sha1", "hmac-md5", "hmac-sha1-96", "hmac-md5-96"]
# asyncssh's key algorithm, velk's name of the key type in its log.
HOST_KEYS = [("ssh-rsa", "RSA"), ("ssh-dss", "DSA"), ("ecdsa-sha2-nistp256", "ECDSA"),
             ("ecdsa-sha2-nistp384", "ECDSA"), ("ecdsa-sha2-nistp521", "ECDSA")]


setUpModule, tearDownModule = harness.account_module_hooks(globals(), USER, LOCK_FILE)


class PeerServer(AsyncsshServer):
    """The sessions tests' asyncssh server (commands through /bin/sh), here
    with a host key of the given type, any password, every cipher and MAC
    asyncssh has, and SFTP and the copy protocol served from the file system."""

    def __init__(self, test, key_alg="ecdsa-sha2-nistp256"):
        self.key_alg = key_alg
        super().__init__(test, password=None)
        self.known_line = self.key.export_public_key().decode().strip()

    async def _start(self):
        self.key = asyncssh.generate_private_key(self.key_alg)

        class Server(asyncssh.SSHServer):
            def begin_auth(self, username):
                return True

            def password_auth_supported(self):
                return True

            def validate_password(self, username, password):
                return True

        return await asyncssh.create_server(
            Server, "127.0.0.1", self.port, server_host_keys=[self.key], encryption_algs=CIPHERS, mac_algs=MACS,
            process_factory=self._session, sftp_factory=True, allow_scp=True, encoding=None,
            login_timeout=harness.DEFAULT_TIMEOUT)


@unittest.skipIf(asyncssh is None, "asyncssh is not installed")
class VelkAgainstAsyncssh(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        self.require_program("velk")
        self.known = self.path("known_hosts")
        self.askpass = self.write_file("askpass", "#!/bin/sh\necho any\n", mode=0o700)

    def know(self, server, line=None):
        with open(self.known, "a") as f:
            f.write("[127.0.0.1]:%d %s\n" % (server.port, line or server.known_line))

    def argv(self, server, *args):
        return [harness.program("velk"), "-F", "/dev/null", "-p", str(server.port), "-l", "anyone",
                "-o", "UserKnownHostsFile=" + self.known, "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=yes"] + list(args)

    def env(self):
        return {"DISPLAY": ":0", "VELK_ASKPASS": self.askpass}

    def velk(self, server, *args, input=None):
        result = harness.run(self.argv(server, *args), env=self.env(), input=input, timeout=TIMEOUT)
        return result.returncode, result.stdout, result.stderr.decode(errors="replace")

    def test_every_shared_cipher_and_mac_with_each_host_key_type(self):
        servers = []
        for key_alg, shown in HOST_KEYS:
            server = PeerServer(self, key_alg)
            self.know(server)
            servers.append((server, shown))
        data = harness.payload(1 << 20, 3)
        digest = hashlib.sha256(data).hexdigest().encode()
        # Re-keyed every 256 KiB on the way up; the output is one line, so
        # the server sends no data while an exchange runs.
        for i, cipher in enumerate(CIPHERS):
            mac = MACS[i % len(MACS)]
            server, shown = servers[i % len(servers)]
            with self.subTest(cipher=cipher, mac=mac, host_key=server.key.get_algorithm()):
                rc, out, err = self.velk(server, "-v", "-c", cipher, "-m", mac, "-o", "RekeyLimit=256K",
                                         "127.0.0.1", "sha256sum", input=data)
                self.assertEqual(rc, 0, err[-2000:])
                self.assertEqual(out.split()[0], digest)
                self.assertIn("kex: client->server %s %s none" % (cipher, mac), err)
                self.assertIn("debug1: Server host key: %s " % shown, err)
                self.assertGreaterEqual(err.count("debug1: need rekeying"), 2, err[-3000:])

    def test_a_changed_host_key_of_each_type_is_refused(self):
        for key_alg, shown in HOST_KEYS:
            with self.subTest(host_key=key_alg):
                server = PeerServer(self, key_alg)
                other = asyncssh.generate_private_key(key_alg).export_public_key().decode().strip()
                self.know(server, other)
                rc, out, err = self.velk(server, "127.0.0.1", "echo should not run")
                self.assertEqual(rc, 255, err)
                self.assertIn("WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!", err)
                self.assertIn("Host key verification failed.", err)
                self.assertEqual(out, b"")
                server.close()

    def test_the_escape_ends_the_connection(self):
        server = PeerServer(self)
        self.know(server)
        proc = self.procs.start(self.argv(server, "-tt", "127.0.0.1", "echo ready; exec cat"),
                                env=self.env(), stdin=subprocess.PIPE)
        self.assertEqual(proc.stdout.readline(), b"ready\n")
        proc.stdin.write(b"passed\n")
        proc.stdin.flush()
        self.assertEqual(proc.stdout.readline(), b"passed\n")
        # The escape counts after a line end only; what follows it is not sent.
        proc.stdin.write(b"~.not sent\n")
        proc.stdin.flush()
        self.assertEqual(proc.wait(TIMEOUT), 255)
        self.assertEqual(proc.stdout.read(), b"")

    def test_duvex_against_the_copy_server(self):
        server = PeerServer(self)
        self.know(server)
        # duvex's transport: velk, with the remote program named as the peer
        # knows it; duvex gives the port and the user.
        velk_argv = self.argv(server)
        velk_argv = velk_argv[:3] + velk_argv[7:]
        transport = self.write_file("transport", (
            "#!/bin/sh\n"
            "n=$#; i=0\n"
            "for a do\n"
            "  i=$((i+1)); shift\n"
            '  if [ $i -eq $n ]; then set -- "$@" "scp${a#duvex}"; else set -- "$@" "$a"; fi\n'
            "done\n"
            'exec %s "$@"\n') % " ".join("'%s'" % a for a in velk_argv),
            mode=0o755)
        local = support.make_tree(self.path("local"))
        remote = self.path("remote")
        os.mkdir(remote)
        back = self.path("back")
        os.mkdir(back)
        at = "anyone@127.0.0.1:"

        def duvex(*args):
            result = harness.run([harness.program("duvex"), "-S", transport, "-P", str(server.port)] + list(args),
                                 env=self.env(), timeout=TIMEOUT)
            return result.returncode, result.stderr.decode(errors="replace")

        cases = [
            # what, arguments, status, check
            ("file up", [local + "/sub/b", at + remote + "/b"], 0,
             lambda: self.assertEqual(harness.sha256_file(remote + "/b"), harness.sha256_file(local + "/sub/b"))),
            ("tree up", ["-r", "-p", local, at + remote + "/"], 0,
             lambda: self.assertEqual(support.tree_state(remote + "/local", True), support.tree_state(local, True))),
            ("tree down", ["-r", "-p", at + remote + "/local", back], 0,
             lambda: self.assertEqual(support.tree_state(back + "/local", True), support.tree_state(local, True))),
            ("pattern down", [at + remote + "/local/[az]*", back + "/"], 0,
             lambda: self.assertEqual(sorted(os.listdir(back)), ["a", "local", "zero"])),
            ("missing file", [at + remote + "/nonexistent", back], 1, "No such file or directory"),
            ("missing directory", [local + "/a", at + remote + "/nonexistent/"], 1, "/nonexistent/"),
        ]
        for what, args, status, check in cases:
            with self.subTest(what):
                rc, err = duvex(*args)
                self.assertEqual(rc, status, err)
                if isinstance(check, str):
                    self.assertIn(check, err)
                else:
                    check()


@unittest.skipIf(asyncssh is None, "asyncssh is not installed")
@unittest.skipUnless(harness.is_root(), "needs root for the test account")
class AsyncsshAgainstVelkd(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        self.require_program("velkd")
        self.require_program("plimo-server")
        self.require_program("duvex")

    def connect(self, velkd, body):
        async def main():
            async with asyncssh.connect("127.0.0.1", velkd.port, username=USER, password=PASSWORD,
                                        known_hosts=None, client_keys=None, agent_path=None) as conn:
                return await asyncio.wait_for(body(conn), TIMEOUT)

        return asyncio.run(main())

    def test_sftp_requests(self):
        for name, subsystem in (("plimo-server", None), ("internal-plimo", "internal-plimo")):
            with self.subTest(server=name):
                self.check_sftp(support.start_velkd(self, subsystem=subsystem, copy_as_duvex=False), name)

    def check_sftp(self, velkd, name):
        remote = support.user_directory(self, USER, name)
        local = support.make_tree(self.path(name + "-local"))
        big = self.path(name + "-big")
        digest = harness.write_random_file(big, 40 << 20)

        async def body(conn):
            async with conn.start_sftp_client() as sftp:
                # Many requests in flight each way.
                await sftp.put(big, remote + "/big")
                await sftp.get(remote + "/big", big + ".back")
                await sftp.put(local, remote + "/tree", recurse=True, preserve=True)
                a = await sftp.stat(remote + "/tree/a")
                names = sorted(await sftp.listdir(remote + "/tree"))
                await sftp.chmod(remote + "/tree/a", 0o604)
                await sftp.utime(remote + "/tree/a", (1000000000, 1100000000))
                real = await sftp.realpath(remote + "/tree/sub/../sub/./b")
                await sftp.rename(remote + "/tree/zero", remote + "/tree/renamed")
                async with sftp.open(remote + "/file", "w+b") as f:
                    await f.write(b"hello world")
                    await f.write(b"!", 16)
                    ranged = await f.read(5, 6)
                    whole = await f.read(100, 0)
                    past_end = await f.read(10, 100)
                    await f.truncate(5)
                    size = (await f.stat()).size
                async with sftp.open(remote + "/file", "ab") as f:
                    await f.write(b", appended")
                errors = []
                for call in (sftp.stat(remote + "/nonexistent"), sftp.remove(remote + "/tree"),
                             sftp.rmdir(remote + "/tree"), sftp.mkdir(remote + "/tree"),
                             sftp.listdir(remote + "/file")):
                    try:
                        await call
                        errors.append(None)
                    except asyncssh.SFTPError as e:
                        errors.append(e.code)
                await sftp.rmtree(remote + "/tree/sub")
                return a, names, real, ranged, whole, past_end, size, errors

        a, names, real, ranged, whole, past_end, size, errors = self.connect(velkd, body)
        self.assertEqual(harness.sha256_file(remote + "/big"), digest)
        self.assertEqual(harness.sha256_file(big + ".back"), digest)
        self.assertEqual((stat.S_IMODE(a.permissions), a.mtime, a.size), (0o640, 981158400, 6))
        self.assertEqual(names, [".", "..", "a", "empty", "sub", "zero"])
        st = os.stat(remote + "/tree/a")
        self.assertEqual((stat.S_IMODE(st.st_mode), int(st.st_mtime)), (0o604, 1100000000))
        self.assertEqual(real, remote + "/tree/sub/b")
        self.assertTrue(os.path.exists(remote + "/tree/renamed"))
        self.assertEqual((ranged, whole, past_end, size), (b"world", b"hello world\0\0\0\0\0!", b"", 5))
        # Opened for appending, the data goes to the end whatever offset the client names.
        with open(remote + "/file", "rb") as f:
            self.assertEqual(f.read(), b"hello, appended")
        failure, no_such_file = asyncssh.sftp.FX_FAILURE, asyncssh.sftp.FX_NO_SUCH_FILE
        self.assertEqual(errors, [no_such_file, failure, failure, failure, no_such_file])
        self.assertFalse(os.path.exists(remote + "/tree/sub"))

    def test_forwards_and_keepalives(self):
        velkd = support.start_velkd(self, copy_as_duvex=False, log_level="DEBUG")
        echo = harness.EchoServer()
        self.addCleanup(echo.close)

        async def roundtrip(port, data):
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(data)
            writer.write_eof()
            back = await reader.read()
            writer.close()
            return back

        async def body(conn):
            data = harness.payload(1 << 20, 5)
            results = {}
            # A remote listener on a port the daemon picks, then cancelled.
            listener = await conn.forward_remote_port("127.0.0.1", 0, "127.0.0.1", echo.port)
            port = listener.get_port()
            results["remote"] = (port != 0, await roundtrip(port, data) == data)
            listener.close()
            await listener.wait_closed()
            def closed():
                s = harness.try_connect(port)
                if s is not None:
                    s.close()
                return s is None

            results["cancelled"] = await asyncio.get_running_loop().run_in_executor(
                None, lambda: harness.wait_for(closed, timeout=TIMEOUT, what="the cancelled listener to close"))
            local = await conn.forward_local_port("127.0.0.1", 0, "127.0.0.1", echo.port)
            results["local"] = await roundtrip(local.get_port(), data) == data
            # The keep-alive requests are answered and the connection stays.
            await asyncio.get_running_loop().run_in_executor(
                None, lambda: velkd.wait_for_log("rtype keepalive@", count=3, timeout=TIMEOUT))
            results["alive"] = (await conn.run("echo alive")).stdout
            try:
                await conn.forward_remote_port("127.0.0.1", 80, "127.0.0.1", echo.port)
                results["privileged"] = "granted"
            except asyncssh.ChannelListenError:
                results["privileged"] = "refused"
            return results

        async def main():
            async with asyncssh.connect("127.0.0.1", velkd.port, username=USER, password=PASSWORD,
                                        known_hosts=None, client_keys=None, agent_path=None,
                                        keepalive_interval=0.2, keepalive_count_max=3) as conn:
                return await asyncio.wait_for(body(conn), TIMEOUT)

        self.assertEqual(asyncio.run(main()), {"remote": (True, True), "cancelled": True, "local": True,
                                               "alive": "alive\n", "privileged": "refused"})

    def test_copy_client_against_duvex(self):
        velkd = support.start_velkd(self)
        remote = support.user_directory(self, USER)
        local = support.make_tree(self.path("local"))
        back = self.path("back")
        os.mkdir(back)

        async def body(conn):
            results = []
            for what, src, dst, options in (
                    ("file up", local + "/sub/b", (conn, remote + "/b"), {}),
                    ("tree up", local, (conn, remote + "/"), dict(recurse=True, preserve=True)),
                    ("tree down", (conn, remote + "/local"), back, dict(recurse=True, preserve=True)),
                    ("pattern down", (conn, remote + "/local/[az]*"), back + "/", {}),
                    ("missing file", (conn, remote + "/nonexistent"), back, {}),
                    ("directory without recursion", (conn, remote + "/local"), back + "/x", {})):
                try:
                    await asyncssh.scp(src, dst, **options)
                    results.append((what, None))
                except asyncssh.SFTPError as e:
                    results.append((what, e.reason))
            return results

        results = dict(self.connect(velkd, body))
        self.assertEqual(harness.sha256_file(remote + "/b"), harness.sha256_file(local + "/sub/b"))
        self.assertEqual(support.tree_state(remote + "/local", True), support.tree_state(local, True))
        self.assertEqual(support.tree_state(back + "/local", True), support.tree_state(local, True))
        self.assertEqual(sorted(os.listdir(back)), ["a", "local", "zero"])
        self.assertEqual(results["missing file"], "duvex: %s/nonexistent: No such file or directory" % remote)
        self.assertEqual(results["directory without recursion"], "duvex: %s/local: not a regular file" % remote)
        for what in ("file up", "tree up", "tree down", "pattern down"):
            self.assertIsNone(results[what], what)


if __name__ == "__main__":
    unittest.main()
