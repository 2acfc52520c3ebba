"""Roaming: velk asks for it only from servers that offer resuming, a
server that refuses leaves the session running, a grant sets up the resend
buffer, and a lost connection without a terminal to resume from ends velk
with 255 instead of a success. On a terminal (tmux) a relay in front of the
paramiko server drops velk mid-transfer and plays the server's side of the
resume: a refusal first, then a resume after which the data arrives intact."""

import hashlib
import os
import shutil
import socket
import struct
import threading
import unittest
import warnings

import harness
import terminal

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import paramiko
    try:
        import asyncssh
    except ImportError:
        asyncssh = None

RESUME = "resume@velk.dev"
ROAMING = "roaming@velk.dev"
TIMEOUT = 60.0


class ParamikoServer(threading.Thread):
    """A paramiko server that offers resuming in its KEXINIT and answers the
    roaming request with grant (a tuple of u32 fields) or a refusal."""

    def __init__(self, test, grant, drop_after_grant=False):
        super().__init__(daemon=True)
        self.test = test
        self.grant = grant
        self.drop_after_grant = drop_after_grant
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.host_key = paramiko.ECDSAKey.generate()
        self.requests = []
        self.echoed = set()
        self.granted = threading.Event()
        self.transport = None

    def run(self):
        sock, _ = self.listener.accept()
        self.sock = sock
        t = paramiko.Transport(sock)
        self.transport = t
        # Group exchange would make paramiko re-validate the list (without moduli).
        t._preferred_kex = tuple(k for k in t._preferred_kex if "group-exchange" not in k) + (RESUME,)
        t.add_server_key(self.host_key)
        outer = self

        class Server(paramiko.ServerInterface):
            def get_allowed_auths(self, username):
                return "none"

            def check_auth_none(self, username):
                return paramiko.AUTH_SUCCESSFUL

            def check_channel_request(self, kind, chanid):
                return paramiko.OPEN_SUCCEEDED

            def check_channel_direct_tcpip_request(self, chanid, origin, destination):
                outer.echoed.add(chanid)
                return paramiko.OPEN_SUCCEEDED

            def check_channel_exec_request(self, channel, command):
                def reply():
                    if outer.drop_after_grant:
                        outer.granted.wait(TIMEOUT)
                        sock.shutdown(socket.SHUT_RDWR)  # the network goes away
                        return
                    channel.sendall(b"served\n")
                    channel.send_exit_status(0)
                    channel.close()
                threading.Thread(target=reply, daemon=True).start()
                return True

            def check_global_request(self, kind, msg):
                outer.requests.append(kind)
                if kind != ROAMING or not outer.grant:
                    return False
                outer.granted.set()
                return outer.grant

        t.start_server(server=Server())
        while t.is_active():
            chan = t.accept(1)
            if chan is not None and chan.get_id() in self.echoed:
                threading.Thread(target=self.echo, args=(chan,), daemon=True).start()

    @staticmethod
    def echo(chan):
        try:
            while True:
                data = chan.recv(65536)
                if not data:
                    break
                chan.sendall(data)
            chan.shutdown_write()
        except (OSError, EOFError):
            pass

    def stop(self):
        if self.transport is not None:
            self.transport.close()
        self.listener.close()


def packet(payload):
    """A binary packet without encryption or MAC."""
    pad = 8 - (5 + len(payload)) % 8
    if pad < 4:
        pad += 8
    return struct.pack(">IB", 1 + len(payload) + pad, pad) + payload + b"\0" * pad


def next_key(key, cookie, challenge):
    return int.from_bytes(hashlib.sha1(struct.pack(">QQQ", key, cookie, challenge)).digest()[:8], "big")


def name_list(text):
    return struct.pack(">I", len(text)) + text.encode()


class ResumingRelay:
    """Stands between velk and a paramiko server: counts the bytes of each
    direction, drops velk's connection once a share of the transfer went
    through, and plays the server's side of a resume on the connections
    velk makes afterwards, then joins the new connection to the old stream.
    drops are the byte counts of the server's direction at which it drops
    velk; offer_resume decides whether its key-exchange list names the
    resume; lose_answer makes the next challenge name an unexpected previous
    one, as when velk's last answer never arrived."""

    def __init__(self, server_port, grant, drops):
        self.grant = grant
        self.drops = list(drops)
        self.listener = socket.create_server(("127.0.0.1", 0))
        # A small receive buffer keeps what the drop discards within velk's ring.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 128 * 1024)
        self.port = self.listener.getsockname()[1]
        self.server = socket.create_connection(("127.0.0.1", server_port))
        self.lock = threading.Lock()
        self.to_velk = []         # everything the server sent, in order
        self.to_velk_len = 0
        self.from_velk = 0        # bytes of velk handed on to the server
        self.velk = None          # the connection velk's data goes over now
        self.dropped = threading.Semaphore(0)
        self.resumes = 0
        self.offer_resume = True
        self.lose_answer = False
        self.errors = []
        self.challenge = 0
        _, key1, key2 = self.keys()
        self.current = self.previous = (key1, key2)
        self.banner = None
        self.socks = [self.listener, self.server]
        threading.Thread(target=self.run, daemon=True).start()

    def keys(self):
        g = self.grant
        return (g[1] << 32 | g[2]), (g[3] << 32 | g[4]), (g[5] << 32 | g[6])

    def run(self):
        try:
            first, _ = self.listener.accept()
        except OSError:
            return
        self.socks.append(first)
        self.velk = first
        threading.Thread(target=self.from_server, daemon=True).start()
        self.from_velk_pump(first, b"")
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.socks.append(conn)
            try:
                leftover = self.resume(conn)
            except Exception as e:  # reported by the test
                self.errors.append(repr(e))
                conn.close()
                continue
            if leftover is None:
                conn.close()
                continue
            self.resumes += 1
            self.from_velk_pump(conn, leftover)

    def from_server(self):
        while True:
            try:
                data = self.server.recv(65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                if self.banner is None:
                    self.banner = data.split(b"\n")[0] + b"\n"
                self.to_velk.append(data)
                self.to_velk_len += len(data)
                if self.velk is not None:
                    try:
                        self.velk.sendall(data)
                    except OSError:
                        self.velk = None
                if self.drops and self.to_velk_len >= self.drops[0] and self.velk is not None:
                    self.drops.pop(0)
                    self.dropped.release()
                    conn, self.velk = self.velk, None
                    if conn is not None:
                        # A reset, as when the network goes away; shutdown
                        # first wakes the thread reading from it.
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        conn.shutdown(socket.SHUT_RDWR)
                        conn.close()

    def from_velk_pump(self, conn, data):
        while True:
            # Only this thread counts velk's bytes, and a resume follows its
            # end; holding the lock here would stall the server, which
            # writes and reads in one thread.
            if data:
                try:
                    self.server.sendall(data)
                except OSError:  # the test is over
                    return
                self.from_velk += len(data)
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return

    def resume(self, conn):
        """The server's side of a resume; the bytes read past it, or None
        when the resume was refused."""
        conn.settimeout(TIMEOUT)
        buf = bytearray()

        def need(n):
            while len(buf) < n:
                chunk = conn.recv(65536)
                if not chunk:
                    raise EOFError("velk closed the resume")
                buf.extend(chunk)

        def read_packet():
            need(4)
            (n,) = struct.unpack(">I", buf[:4])
            need(4 + n)
            pad = buf[4]
            payload = bytes(buf[5:4 + n - pad])
            del buf[:4 + n]
            return payload

        conn.sendall(self.banner)
        while b"\n" not in buf:
            need(len(buf) + 1)
        del buf[:buf.index(b"\n") + 1]
        kexinit = read_packet()
        assert kexinit[0] == 20, kexinit[:1]
        (n,) = struct.unpack(">I", kexinit[17:21])
        assert kexinit[21:21 + n] == RESUME.encode(), kexinit
        resume_request = read_packet()
        assert resume_request == bytes([30]) + struct.pack(">I", self.grant[0]), resume_request
        kex = RESUME if self.offer_resume else "diffie-hellman-group14-sha1"
        conn.sendall(packet(bytes([20]) + os.urandom(16) + name_list(kex) +
                            name_list("ecdsa-sha2-nistp256") + name_list("aes128-ctr") * 2 +
                            name_list("hmac-sha1") * 2 + name_list("none") * 2 + name_list("") * 2 +
                            b"\0" + b"\0\0\0\0"))
        if not self.offer_resume:
            # velk gives up on this connection; it closes it.
            try:
                need(len(buf) + 1)
            except EOFError:
                pass
            return None
        cookie = self.keys()[0]
        old = self.challenge
        key1, key2 = self.current
        if self.lose_answer:
            # velk goes back to the keys its lost answer used.
            old = int.from_bytes(os.urandom(4), "big") | 1 << 40
            key1, key2 = self.previous
        self.challenge = int.from_bytes(os.urandom(4), "big")
        conn.sendall(packet(bytes([31]) + struct.pack(">QQ", self.challenge, old)))
        auth = read_packet()
        assert auth[0] == 32 and len(auth) == 29, auth
        (masked,) = struct.unpack(">Q", auth[1:9])
        digest = hashlib.sha1(struct.pack(">QQ", cookie, self.challenge)).digest()
        assert auth[9:] == digest, "wrong digest"
        received = masked ^ key1
        with self.lock:
            sent = self.to_velk_len
            assert received <= sent, "velk claims %d of %d bytes" % (received, sent)
            conn.sendall(packet(bytes([33]) + struct.pack(">Q", self.from_velk ^ key2)))
            # What velk lost, then the stream goes on over this connection.
            conn.sendall(b"".join(self.to_velk)[received:])
            self.velk = conn
        self.previous = (key1, key2)
        self.current = tuple(next_key(k, cookie, self.challenge) for k in (key1, key2))
        conn.settimeout(None)
        return bytes(buf)

    def close(self):
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass


class RoamingTest(harness.VelkTestCase):
    def velk_argv(self, port, *args):
        known = self.path("known_hosts")
        return [harness.program("velk"), "-v", "-F", "/dev/null", "-p", str(port), "-l", "roamer",
                "-o", "UserKnownHostsFile=%s" % known, "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes"] + list(args) + ["127.0.0.1", "run"]

    def serve(self, grant, drop_after_grant=False):
        server = ParamikoServer(self, grant, drop_after_grant)
        server.start()
        self.addCleanup(server.stop)
        return server

    def test_velkd_is_not_asked(self):
        self.require_program("velkd")
        velkd = harness.start_velkd(self, "UsePAM no\n")
        result = harness.run(self.velk_argv(velkd.port), env={"HOME": self.tmp}, timeout=TIMEOUT)
        err = result.stderr.decode(errors="replace")
        self.assertIn("Roaming not allowed by server", err)
        self.assertNotIn("roaming", velkd.log().replace("Roaming not allowed", ""))

    @unittest.skipIf(asyncssh is None, "asyncssh is not installed")
    def test_asyncssh_is_not_asked(self):
        requests = []

        class Server(asyncssh.SSHServer):
            def begin_auth(self, username):
                return False

        async def serve(port):
            def session(process):
                process.stdout.write("served\n")
                process.exit(0)

            key = asyncssh.generate_private_key("ecdsa-sha2-nistp256")
            return await asyncssh.create_server(Server, "127.0.0.1", port, server_host_keys=[key],
                                                process_factory=session)

        port = harness.free_port()
        harness.AsyncioServer(self, serve(port), TIMEOUT)
        # Every global request of the client reaches this hook.
        handlers = asyncssh.connection.SSHConnection._packet_handlers
        original = handlers[asyncssh.constants.MSG_GLOBAL_REQUEST]

        def record(conn, pkttype, pktid, packet):
            requests.append(bytes(packet.get_remaining_payload()))
            return original(conn, pkttype, pktid, packet)

        handlers[asyncssh.constants.MSG_GLOBAL_REQUEST] = record
        self.addCleanup(handlers.__setitem__, asyncssh.constants.MSG_GLOBAL_REQUEST, original)
        # The remote forwarding is a global request the hook must see.
        result = harness.run(self.velk_argv(port, "-R", "0:127.0.0.1:9"), env={"HOME": self.tmp}, timeout=TIMEOUT)
        err = result.stderr.decode(errors="replace")
        self.assertEqual((result.returncode, result.stdout), (0, b"served\n"), err)
        self.assertIn("Roaming not allowed by server", err)
        self.assertTrue([r for r in requests if b"tcpip-forward" in r], requests)
        self.assertFalse([r for r in requests if b"roaming" in r], requests)

    def test_a_refusal_leaves_the_session_running(self):
        server = self.serve(grant=None)
        result = harness.run(self.velk_argv(server.port), env={"HOME": self.tmp}, timeout=TIMEOUT)
        err = result.stderr.decode(errors="replace")
        self.assertEqual((result.returncode, result.stdout), (0, b"served\n"), err)
        self.assertIn("Server denied roaming", err)
        self.assertIn(ROAMING, server.requests)

    def test_a_grant_sets_up_the_resend_buffer(self):
        # roaming id, cookie (two halves), two keys (two halves each), wanted buffer
        grant = (7, 0x01020304, 0x05060708, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 1 << 20)
        server = self.serve(grant=grant)
        result = harness.run(self.velk_argv(server.port), env={"HOME": self.tmp}, timeout=TIMEOUT)
        err = result.stderr.decode(errors="replace")
        self.assertEqual((result.returncode, result.stdout), (0, b"served\n"), err)
        self.assertIn("Roaming enabled", err)
        self.assertNotIn("bad buffer size", err)

    def test_a_lost_connection_without_a_terminal_is_a_failure(self):
        grant = (7, 1, 2, 3, 4, 5, 6, 65536)
        server = self.serve(grant=grant, drop_after_grant=True)
        result = harness.run(self.velk_argv(server.port), env={"HOME": self.tmp}, timeout=TIMEOUT)
        err = result.stderr.decode(errors="replace")
        self.assertIn("Roaming enabled", err)
        self.assertEqual(result.returncode, 255, err)
        self.assertNotIn("[connection suspended", err)


    @unittest.skipUnless(shutil.which("tmux") and shutil.which("dash"), "needs tmux and dash")
    def test_a_resume_on_a_terminal(self):
        # roaming id, cookie, two keys (two halves each), wanted buffer
        grant = (9,) + tuple(int.from_bytes(os.urandom(3), "big") for _ in range(6)) + (1 << 20,)
        server = self.serve(grant=grant)
        size = 8 << 20
        relay = ResumingRelay(server.port, grant, drops=(size // 4, size // 2, size * 3 // 4))
        self.addCleanup(relay.close)
        relay.offer_resume = False
        lport = harness.free_port()
        argv = self.velk_argv(relay.port, "-N", "-L", "%d:127.0.0.1:9" % lport)
        argv.remove("run")
        script = self.path("run-velk")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexport HOME='%s'%s\nexec %s\n" % (
                self.tmp, "".join(" %s='%s'" % kv for kv in harness.program_env({}).items()
                                  if kv[0] in ("ASAN_OPTIONS", "UBSAN_OPTIONS")),
                " ".join("'%s'" % a for a in argv)))
        os.chmod(script, 0o755)
        term = terminal.Terminal(self, "velk-roam", width=200, timeout=TIMEOUT)
        term.type(script)
        term.wait("Roaming enabled")
        conn = harness.wait_for(lambda: harness.try_connect(lport), TIMEOUT, "the forwarded port")
        self.addCleanup(conn.close)
        data = os.urandom(size)
        sender = threading.Thread(target=conn.sendall, args=(data,), daemon=True)
        sender.start()
        got = bytearray()

        def receive():
            while len(got) < size:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                got.extend(chunk)

        receiver = threading.Thread(target=receive, daemon=True)
        receiver.start()
        state = lambda: "\nrelay: %d bytes to velk, %d from velk, drops left %s, got %d" % (
            relay.to_velk_len, relay.from_velk, relay.drops, len(got))
        term.wait("[connection suspended, press return to resume]", describe=state)
        with self.subTest("a server that names no resume"):
            term.type("")
            term.wait("server doesn't allow resume")
            term.wait("[reconnect failed, press return to retry]")
        relay.offer_resume = True
        term.type("")
        term.wait("[connection resumed]")
        # The second drop takes the advanced keys, the third, whose challenge
        # names an unexpected previous one, the keys before them.
        for drop, lose in ((2, False), (3, True)):
            term.wait("[connection suspended, press return to resume]", count=drop, describe=state)
            relay.lose_answer = lose
            term.type("")
            term.wait("[connection resumed]", count=drop)
        receiver.join(TIMEOUT)
        sender.join(TIMEOUT)
        self.assertEqual((relay.errors, relay.resumes), ([], 3))
        self.assertEqual(len(got), size)
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(data).hexdigest())



if __name__ == "__main__":
    unittest.main()
