"""velk's sessions after login, against velkd and against an asyncssh server
run here: exit statuses, binary-clean standard input and output, standard
error kept apart, a remote command killed by a signal, a pseudo-terminal with
its window size, key re-exchange under traffic, local, remote and dynamic
(SOCKS 4, 4A and 5) forwarding, a standard input/output forward serving as
another velk's proxy command, keep-alive probes through a relay that stops,
and the ways the client ends.

Logins use passwords answered by an askpass program (DISPLAY set, no
terminal). velkd runs without privilege separation and without PAM; its test
account is created here (velk-csess) with a random password.
"""

import asyncio
import contextlib
import fcntl
import hashlib
import http.server
import os
import pty
import re
import secrets
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:
        import asyncssh
    except ImportError:  # pragma: no cover - the setup script installs it
        asyncssh = None
    import paramiko

USER = "velk-csess"
PASSWORD = None
BIG = 256 * 1024 * 1024
CHUNK = 1024 * 1024
TIMEOUT = 120.0
# A remote-forward port both servers refuse (velkd: privileged for the test user).
REFUSED_PORT = 80
# The asyncssh server's receive window.
WINDOW = 64 * 1024 * 1024


# Other runs of this module (other build trees) would change the password
# under this one: they take turns.
LOCK_FILE = "/tmp/velk-test-client-session.lock"
LOCK = None


def setUpModule():
    global LOCK, PASSWORD
    if harness.is_root() and harness.have_program("velkd"):
        LOCK, PASSWORD = harness.lock_test_account(USER, LOCK_FILE)


def tearDownModule():
    harness.release_test_account(USER, LOCK)


def echo_roundtrip(port, total=4 * CHUNK, seed="echo"):
    """Sends total bytes through 127.0.0.1:port and reads the echo; (sent, got) digests."""
    sent, got = hashlib.sha256(), hashlib.sha256()
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        def writer():
            for data in harness.payload_chunks(total, seed, CHUNK):
                sent.update(data)
                s.sendall(data)
            s.shutdown(socket.SHUT_WR)

        t = threading.Thread(target=writer)
        t.start()
        received = 0
        while True:
            data = s.recv(65536)
            if not data:
                break
            got.update(data)
            received += len(data)
        t.join()
    return sent.hexdigest(), got.hexdigest(), received


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


RELAY = r"""
import socket, sys, threading
listen = socket.socket(); listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listen.bind(("127.0.0.1", 0)); listen.listen(4)
print(listen.getsockname()[1], flush=True)
def pump(a, b):
    while True:
        try:
            d = a.recv(65536)
        except OSError:
            d = b""
        if not d:
            try: b.shutdown(socket.SHUT_WR)
            except OSError: pass
            return
        b.sendall(d)
while True:
    c, _ = listen.accept()
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    threading.Thread(target=pump, args=(c, s), daemon=True).start()
    threading.Thread(target=pump, args=(s, c), daemon=True).start()
"""


class VelkClient:
    """Runs velk against a server of the test; a subclass provides
    start_server(), which sets self.port, self.user, self.password and
    self.known_line."""

    def setUp(self):
        super().setUp()
        self.require_program("velk")
        self.start_server()
        self.config = self.write_file("velk_config", "")
        self.known = self.write_file("known_hosts", "[127.0.0.1]:%d %s\n" % (self.port, self.known_line))
        self.askpass = self.write_file("askpass", "#!/bin/sh\nprintf '%%s\\n' '%s'\n" % self.password,
                                       mode=0o700)

    # ---- running velk ----

    def argv(self, *args, port=None):
        argv = [harness.program("velk"), "-F", self.config, "-p", str(port or self.port), "-l", self.user,
                "-o", "UserKnownHostsFile=%s" % self.known, "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=yes"]
        return argv + list(args)

    def env(self):
        return {"DISPLAY": ":0", "VELK_ASKPASS": self.askpass}

    def velk(self, *args, input=None, timeout=TIMEOUT):
        result = harness.run(self.argv(*args), env=self.env(), input=input, timeout=timeout)
        return result.returncode, result.stdout, result.stderr.decode(errors="replace")

    def start_velk(self, *args, **kwargs):
        return self.procs.start(self.argv(*args), env=self.env(), **kwargs)

    def stream_through(self, args, total, seed):
        """Streams total bytes into velk's standard input and hashes its
        standard output; returns (rc, sent digest, received digest, count, stderr)."""
        proc = self.start_velk(*args, stdin=subprocess.PIPE)
        sent = hashlib.sha256()
        err = []

        def writer():
            try:
                for data in harness.payload_chunks(total, seed, CHUNK):
                    sent.update(data)
                    proc.stdin.write(data)
                proc.stdin.close()
            except BrokenPipeError:
                pass

        def errors():
            err.append(proc.stderr.read())

        threads = [threading.Thread(target=writer), threading.Thread(target=errors)]
        for t in threads:
            t.start()
        got = hashlib.sha256()
        count = 0
        while True:
            data = proc.stdout.read(CHUNK)
            if not data:
                break
            got.update(data)
            count += len(data)
        for t in threads:
            t.join(TIMEOUT)
        rc = proc.wait(TIMEOUT)
        return rc, sent.hexdigest(), got.hexdigest(), count, err[0].decode(errors="replace")

    def wait_for_listener(self, port, proc):
        harness.wait_for_port(port, proc=proc, timeout=TIMEOUT)

    def stop_velk(self, proc, sig=signal.SIGTERM):
        proc.send_signal(sig)
        rc = proc.wait(TIMEOUT)
        return rc, proc.stderr.read().decode(errors="replace")



class SessionTests(VelkClient):
    """Cases run against each server."""

    # ---- exit statuses and streams ----

    def test_exit_status_of_the_remote_command(self):
        for command, status in (("exit 7", 7), ("true", 0), ("exit 255", 255), ("exit 1", 1)):
            with self.subTest(command=command):
                rc, out, err = self.velk("127.0.0.1", command)
                self.assertEqual(rc, status, err)
        self.check_goodbye()

    def check_goodbye(self):
        """The server saw the client's disconnect (where it can be seen)."""

    def test_standard_error_is_kept_apart(self):
        rc, out, err = self.velk("127.0.0.1", "echo to-out; echo to-err >&2; echo more-out")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, b"to-out\nmore-out\n")
        self.assertIn("to-err\n", err)
        self.assertNotIn("Connection to", err, "no closing line without a terminal")

    def test_a_command_killed_by_a_signal_gives_255(self):
        rc, out, err = self.velk("127.0.0.1", "echo before; kill -TERM $$")
        self.assertEqual(out, b"before\n")
        self.assertEqual(rc, 255, err)

    def test_256_mib_through_standard_input_and_output(self):
        rc, sent, got, count, err = self.stream_through(["127.0.0.1", "cat"], BIG, "big")
        self.assertEqual(rc, 0, err[-2000:])
        self.assertEqual(count, BIG)
        self.assertEqual(got, sent)

    def check_rekeyed(self, err):
        self.assertGreaterEqual(err.count("debug1: need rekeying"), 5, err[-3000:])
        # Every exchange checks the server's host key again. A rekey the client
        # starts just as the session ends may not finish, so count the
        # exchanges that did (the first one included).
        self.assertGreaterEqual(err.count("is known and matches the"),
                                err.count("debug1: VELK2_MSG_NEWKEYS received"), err[-3000:])
        self.assertGreaterEqual(err.count("debug1: VELK2_MSG_NEWKEYS received"), 6, err[-3000:])

    def test_rekeying_every_megabyte_under_traffic(self):
        total = 24 * CHUNK
        rc, sent, got, count, err = self.stream_through(
            ["-v", "-o", "RekeyLimit=1M", "127.0.0.1", "cat"], total, "rekey")
        self.assertEqual(rc, 0, err[-2000:])
        self.assertEqual((count, got), (total, sent))
        self.check_rekeyed(err)

    def test_rekeying_every_megabyte_during_an_upload(self):
        total = 24 * CHUNK
        rc, sent, got, count, err = self.stream_through(
            ["-v", "-o", "RekeyLimit=1M", "127.0.0.1", "sha256sum"], total, "upload")
        self.assertEqual(rc, 0, err[-2000:])
        self.assertEqual(got, hashlib.sha256(("%s  -\n" % sent).encode()).hexdigest(),
                         "the remote digest of the upload is the local one")
        self.check_rekeyed(err)

    # ---- terminals ----

    def run_in_terminal(self, args, rows=37, cols=101):
        """Runs velk on a new pseudo-terminal of that size; returns (rc, output
        with the terminal's line ends, attributes before, attributes after)."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        before = termios.tcgetattr(slave)

        def child_setup():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        proc = subprocess.Popen(self.argv(*args), stdin=slave, stdout=slave, stderr=slave,
                                env=harness.program_env(self.env()), preexec_fn=child_setup)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        output = b""
        answered = False
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            try:
                ready, _, _ = select.select([master], [], [], 0.2)
                if ready:
                    output += os.read(master, 65536)
            except OSError:
                break
            # With a terminal the password is asked for on it.
            if not answered and output.rstrip().lower().endswith(b"password:"):
                os.write(master, self.password.encode() + b"\n")
                answered = True
            if proc.poll() is not None:
                # Whatever is left in the terminal.
                with contextlib.suppress(OSError):
                    while select.select([master], [], [], 0.2)[0]:
                        output += os.read(master, 65536)
                break
        try:
            rc = proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("velk did not end; its terminal showed: %r" % output)
        after = termios.tcgetattr(slave)
        os.close(master)
        os.close(slave)
        return rc, output.decode(errors="replace"), before, after

    def test_a_terminal_carries_its_window_size_and_is_restored(self):
        rc, output, before, after = self.run_in_terminal(["-t", "-e", "none", "127.0.0.1", "stty size"])
        self.assertEqual(rc, 0, output)
        self.assertIn("37 101", output)
        self.assertIn("Connection to 127.0.0.1 closed.", output)
        self.assertEqual(before, after, "raw mode is left again")

    # ---- forwarding ----

    def test_local_forward_to_an_echo_server(self):
        echo = harness.EchoServer()
        self.addCleanup(echo.close)
        port = harness.free_port()
        proc = self.start_velk("-N", "-L", "%d:127.0.0.1:%d" % (port, echo.port), "127.0.0.1")
        self.wait_for_listener(port, proc)
        sent, got, count = echo_roundtrip(port)
        self.assertEqual((got, count), (sent, 4 * CHUNK))
        rc, err = self.stop_velk(proc)
        self.assertEqual(rc, 0, "SIGTERM ends a -N client cleanly: " + err)

    def test_remote_forward_to_an_echo_server(self):
        echo = harness.EchoServer()
        self.addCleanup(echo.close)
        port = harness.free_port()
        proc = self.start_velk("-N", "-o", "ExitOnForwardFailure=yes", "-R",
                               "%d:127.0.0.1:%d" % (port, echo.port), "127.0.0.1")
        self.wait_for_listener(port, proc)
        for seed in ("first", "second"):
            sent, got, count = echo_roundtrip(port, seed=seed)
            self.assertEqual((got, count), (sent, 4 * CHUNK))
        rc, err = self.stop_velk(proc, signal.SIGHUP)
        self.assertEqual(rc, 255)
        self.assertIn("Killed by signal %d." % signal.SIGHUP, err)

    def test_dynamic_forward_with_socks4_4a_and_5(self):
        root = self.path("www")
        os.makedirs(root)
        body = os.urandom(300000)
        with open(os.path.join(root, "file.bin"), "wb") as f:
            f.write(body)
        httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a, **k: QuietHandler(*a, directory=root, **k))
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        self.addCleanup(httpd.server_close)
        self.addCleanup(httpd.shutdown)
        port = harness.free_port()
        proc = self.start_velk("-N", "-D", "127.0.0.1:%d" % port, "127.0.0.1")
        self.wait_for_listener(port, proc)
        for flag, target in (("--socks4", "127.0.0.1"), ("--socks4a", "localhost"),
                             ("--socks5-hostname", "localhost")):
            with self.subTest(flag=flag):
                result = subprocess.run(
                    ["curl", "-s", "-f", "--noproxy", "", flag, "127.0.0.1:%d" % port,
                     "http://%s:%d/file.bin" % (target, httpd.server_address[1])],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(hashlib.sha256(result.stdout).hexdigest(), hashlib.sha256(body).hexdigest())
        self.stop_velk(proc)

    def test_stdio_forward_as_the_proxy_command_of_another_velk(self):
        inner = " ".join("'%s'" % a for a in self.argv("-W", "127.0.0.1:%p", "127.0.0.1"))
        rc, out, err = self.velk("-o", "ProxyCommand=" + inner, "127.0.0.1", "echo through the proxy")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, b"through the proxy\n")
        self.assertIn("via proxy", self.velk("-v", "-o", "ProxyCommand=" + inner, "127.0.0.1", "true")[2])

    # ---- background ----

    @staticmethod
    def release_fifo(fifo):
        """Ends a remote reader that still waits (and with it the background velk)."""
        with contextlib.suppress(OSError):
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            os.close(fd)

    def test_background_after_authentication(self):
        fifo = self.path("release")
        os.mkfifo(fifo)
        os.chmod(fifo, 0o666)
        self.addCleanup(self.release_fifo, fifo)
        proc = self.start_velk("-f", "127.0.0.1", "cat %s" % fifo)
        # The foreground part ends once logged in, while the command still waits.
        self.assertEqual(proc.wait(TIMEOUT), 0)
        with open(fifo, "w") as f:
            f.write("released\n")
        self.assertEqual(proc.stdout.read(), b"released\n")

    def test_background_waits_for_remote_forwards_and_a_refusal_ends_it(self):
        rc, out, err = self.velk("-f", "-o", "ExitOnForwardFailure=yes", "-R", "%d:127.0.0.1:9" % REFUSED_PORT,
                                 "127.0.0.1", "echo should not run")
        self.assertEqual(rc, 255)
        self.assertIn("Error: remote port forwarding failed for listen port %d" % REFUSED_PORT, err)
        self.assertEqual(out, b"")

    # ---- keep-alive ----

    def test_keep_alive_through_a_stopped_relay_ends_with_255(self):
        relay = self.procs.start([sys.executable, "-c", RELAY, str(self.port)], stdout=subprocess.PIPE)
        relay_port = int(relay.stdout.readline())
        with open(self.known, "a") as f:
            f.write("[127.0.0.1]:%d %s\n" % (relay_port, self.known_line))
        proc = self.procs.start(
            self.argv("-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=3", "127.0.0.1",
                      "echo ready; exec sleep 100", port=relay_port),
            env=self.env())
        self.assertEqual(proc.stdout.readline(), b"ready\n")
        os.kill(relay.pid, signal.SIGSTOP)
        self.addCleanup(lambda: relay.poll() is None and os.kill(relay.pid, signal.SIGCONT))
        started = time.monotonic()
        rc = proc.wait(TIMEOUT)
        took = time.monotonic() - started
        err = proc.stderr.read().decode(errors="replace")
        self.assertEqual(rc, 255, err)
        self.assertIn("Timeout, server 127.0.0.1 not responding.", err)
        sys.stderr.write("\n[keep-alive ended the client after %.1f s]\n" % took)


@unittest.skipUnless(harness.is_root(), "needs root for the test account")
class VelkdSessionTest(SessionTests, harness.VelkTestCase):
    DAEMON_CONFIG = "UsePAM no\nPasswordAuthentication yes"

    def start_server(self):
        self.require_program("velkd")
        self.velkd = harness.start_velkd(self, self.DAEMON_CONFIG)
        self.port = self.velkd.port
        self.user = USER
        self.password = PASSWORD
        self.known_line = self.velkd.host_key_line()

    def check_goodbye(self):
        self.velkd.wait_for_log("Received disconnect from 127.0.0.1: 11: disconnected by user")

    def test_no_delay_from_the_start_and_the_type_of_service_by_session(self):
        # Without TCP_NODELAY from the start, the small writes of the login
        # wait for the peer's delayed acknowledgement.
        velkd = self.velkd
        self.procs.stop(velkd.proc)
        velkd.log_level = "DEBUG3"
        velkd.write_config(self.DAEMON_CONFIG)
        velkd.start()
        velkd.wait_listening(count=2)
        for args, tos in ((["-tt"], "0x10"), ([], "0x08")):
            with self.subTest(args=args):
                start = len(velkd.log())
                rc, out, err = self.velk("-vvv", *args, "127.0.0.1", "true")
                self.assertEqual(rc, 0, err[-2000:])
                velkd.wait_for_log("Received disconnect from 127.0.0.1: 11: disconnected by user",
                                   count=1 + velkd.log()[:start].count("Received disconnect from 127.0.0.1"))
                server = velkd.log()[start:]
                for who, log in (("velk", err), ("velkd", server)):
                    nodelay = re.search(r"fd \d+ setting TCP_NODELAY", log)
                    self.assertIsNotNone(nodelay, "%s:\n%s" % (who, log[-3000:]))
                    self.assertLess(nodelay.start(), log.index("VELK2_MSG_KEXINIT sent"), who)
                    self.assertIn("set IP_TOS %s" % tos, log, who)


class VelkdPrivsepSessionTest(VelkdSessionTest):
    """The same against a daemon with privilege separation: the session runs
    after the hand-over, and re-exchanges are signed by the monitor."""

    DAEMON_CONFIG = "UsePrivilegeSeparation yes\n" + VelkdSessionTest.DAEMON_CONFIG

    def check_goodbye(self):
        super().check_goodbye()
        self.assertIn(" [preauth]", self.velkd.log(), "the unprivileged child served the login")

    def test_every_cipher_and_mac_byte_exact_through_rekeys(self):
        # Large reads and several full packets a pass, both ways, re-keyed
        # every 256 KiB on the way.
        at = "@" + harness.vendor_domain()
        ciphers = ["aes128-ctr", "aes192-ctr", "aes256-ctr", "arcfour256", "arcfour128", "aes128-cbc", "3des-cbc",
                   "blowfish-cbc", "cast128-cbc", "aes192-cbc", "aes256-cbc", "arcfour"]
        macs = ["hmac-md5-etm" + at, "hmac-sha1-etm" + at, "umac-64-etm" + at, "umac-128-etm" + at,
                "hmac-sha2-256-etm" + at, "hmac-sha2-512-etm" + at, "hmac-ripemd160-etm" + at,
                "hmac-sha1-96-etm" + at, "hmac-md5-96-etm" + at, "hmac-md5", "hmac-sha1", "umac-64" + at,
                "umac-128" + at, "hmac-sha2-256", "hmac-sha2-512", "hmac-ripemd160", "hmac-ripemd160" + at,
                "hmac-sha1-96", "hmac-md5-96"]
        pairs = [(ciphers[i % len(ciphers)], mac) for i, mac in enumerate(macs)]
        pairs += [("aes128-gcm" + at, "hmac-sha2-256"), ("aes256-gcm" + at, "hmac-sha2-256")]
        total = CHUNK
        for cipher, mac in pairs:
            with self.subTest(cipher=cipher, mac=mac):
                rc, sent, got, count, err = self.stream_through(
                    ["-v", "-c", cipher, "-m", mac, "-o", "RekeyLimit=256K", "127.0.0.1", "cat"], total, cipher + mac)
                self.assertEqual(rc, 0, err[-2000:])
                self.assertEqual((count, got), (total, sent))
                self.assertGreaterEqual(err.count("debug1: need rekeying"), 3, err[-3000:])


class AsyncsshServer(harness.AsyncioServer):
    """An asyncssh server on 127.0.0.1 in its own event-loop thread that runs
    commands through /bin/sh, reports a requested terminal's size for
    "stty size", and allows port forwarding both ways. Its receive window is
    large (64 MiB), so during an upload of less it sends nothing but
    key-exchange replies."""

    def __init__(self, test, password):
        self.password = password
        self.key = asyncssh.generate_private_key("ecdsa-sha2-nistp256")
        self.port = 0  # the system chooses; a port chosen beforehand may be taken by then
        super().__init__(test, self._start())

    async def _start(self):
        owner = self

        class Server(asyncssh.SSHServer):
            def begin_auth(self, username):
                return True

            def password_auth_supported(self):
                return True

            def validate_password(self, username, password):
                return password == owner.password

            def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
                return True

            def server_requested(self, listen_host, listen_port):
                return listen_port != REFUSED_PORT

        return await asyncssh.create_server(Server, "127.0.0.1", self.port, server_host_keys=[self.key],
                                            process_factory=self._session, encoding=None, window=WINDOW,
                                            login_timeout=harness.DEFAULT_TIMEOUT)

    @staticmethod
    async def _copy(reader, write, close):
        while True:
            data = await reader.read(65536)
            if not data:
                break
            await write(data)
        await close()

    async def _session(self, process):
        command = process.command
        if command == "stty size" and process.get_terminal_type():
            width, height, _, _ = process.get_terminal_size()
            process.stdout.write(b"%d %d\r\n" % (height, width))
            process.exit(0)
            return
        proc = await asyncio.create_subprocess_shell(
            command or "exec /bin/sh", stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE)

        async def to_child(data):
            proc.stdin.write(data)
            await proc.stdin.drain()

        async def close_child():
            proc.stdin.close()

        async def to_out(data):
            process.stdout.write(data)
            await process.stdout.drain()

        async def to_err(data):
            process.stderr.write(data)
            await process.stderr.drain()

        async def nothing():
            pass

        feeder = asyncio.ensure_future(self._copy(process.stdin, to_child, close_child))
        await asyncio.gather(self._copy(proc.stdout, to_out, nothing), self._copy(proc.stderr, to_err, nothing))
        rc = await proc.wait()
        feeder.cancel()
        if rc < 0:
            process.exit_with_signal(signal.Signals(-rc).name[3:])
        else:
            process.exit(rc)


@unittest.skipIf(asyncssh is None, "asyncssh is not installed")
class AsyncsshSessionTest(SessionTests, harness.VelkTestCase):
    def start_server(self):
        self.password = "pw-" + secrets.token_urlsafe(8)
        self.server = AsyncsshServer(self, self.password)
        self.port = self.server.port
        self.user = "anyone"
        self.known_line = self.server.key.export_public_key().decode().strip()

    @unittest.skip("asyncssh 2.10 goes on sending channel data after its own KEXINIT during a re-exchange, "
                   "against RFC 4253 7.1; the upload case re-keys without server traffic")
    def test_rekeying_every_megabyte_under_traffic(self):
        pass


@unittest.skipIf(asyncssh is None, "asyncssh is not installed")
class ForwardFailureTest(VelkClient, harness.VelkTestCase):
    """ExitOnForwardFailure with a local forward whose listen host has two
    addresses, one of them held by another program. velk runs in a private
    mount namespace whose /etc/hosts gives "localhost" both 127.0.0.1 and ::1."""

    def start_server(self):
        self.require_root()
        if not shutil.which("unshare"):
            self.skipTest("unshare is not installed")
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        self.password = "pw-" + secrets.token_urlsafe(8)
        self.server = AsyncsshServer(self, self.password)
        self.port = self.server.port
        self.user = "anyone"
        self.known_line = self.server.key.export_public_key().decode().strip()

    def argv(self, *args, port=None):
        hosts = self.write_file("hosts", "127.0.0.1 localhost\n::1 localhost\n")
        return (["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                 'mount --bind "$0" /etc/hosts && exec "$@"', hosts] + super().argv(*args, port=port))

    def test_an_address_in_use_fails_the_forward(self):
        echo = harness.EchoServer()
        self.addCleanup(echo.close)
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        self.addCleanup(held.close)
        taken = held.getsockname()[1]
        free = harness.free_port()
        for port, exit_on_failure, status in ((taken, "yes", 255), (taken, "no", 0), (free, "yes", 0)):
            with self.subTest(port="taken" if port == taken else "free", ExitOnForwardFailure=exit_on_failure):
                rc, out, err = self.velk("-o", "ExitOnForwardFailure=" + exit_on_failure,
                                         "-L", "%d:127.0.0.1:%d" % (port, echo.port), "127.0.0.1", "echo ran")
                self.assertEqual(rc, status, err)
                if status == 255:
                    self.assertIn("Could not request local forwarding.", err)
                    self.assertEqual(out, b"")
                else:
                    self.assertEqual(out, b"ran\n")


class ParamikoCatServer(harness.ParamikoServer):
    """A paramiko server on 127.0.0.1 that takes the given password and
    answers the command "cat" by echoing the channel's data, announcing the
    largest window and maximum packet a channel can have."""

    HUGE = 0x7fffffff

    def __init__(self, test, password):
        owner = self

        class Server(paramiko.ServerInterface):
            def check_channel_request(self, kind, chanid):
                return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

            def check_channel_exec_request(self, channel, command):
                if command != b"cat":
                    return False
                threading.Thread(target=owner._cat, args=(channel,), daemon=True).start()
                return True

        super().__init__(test, Server, password=password, default_window_size=self.HUGE,
                         default_max_packet_size=self.HUGE)

    @staticmethod
    def _cat(channel):
        with contextlib.suppress(Exception):
            while True:
                data = channel.recv(1 << 20)
                if not data:
                    break
                channel.sendall(data)
            channel.send_exit_status(0)
            channel.shutdown_write()
            channel.close()


class ParamikoServerLimitsTest(VelkClient, harness.VelkTestCase):
    def start_server(self):
        self.password = "pw-" + secrets.token_urlsafe(8)
        self.server = ParamikoCatServer(self, self.password)
        self.port = self.server.port
        self.user = "anyone"
        self.known_line = self.server.known_line()

    def test_25_mib_each_way_through_cat_with_the_largest_window_and_packet(self):
        total = 25 * CHUNK
        rc, sent, got, count, err = self.stream_through(["127.0.0.1", "cat"], total, "huge-packets")
        self.assertEqual(rc, 0, err[-2000:])
        self.assertEqual(count, total)
        self.assertEqual(got, sent)


if __name__ == "__main__":
    unittest.main()
