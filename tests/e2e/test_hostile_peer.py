"""velkd against a hostile peer: raw sockets for the identification line and
the binary packet framing, paramiko's Transport with its message handlers
replaced by a queue for messages in the wrong state, odd channel and
forwarding requests and re-exchanges, and raw SFTP requests through both
servers of the "sftp" subsystem.

Each case ends in the event it needs (a reply, a disconnect or the end of
the connection); after it the daemon must still be running, must not have
logged a sanitizer report, and must still let the test account log in and
run a command. The account velk-hostile gets a fresh random password;
velkd runs with privilege separation, without PAM and DNS lookups.
"""

import contextlib
import logging
import os
import pwd
import queue
import socket
import struct
import subprocess
import threading
import time
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import paramiko
    from paramiko.message import Message

logging.getLogger("paramiko").setLevel(logging.CRITICAL)

USER = "velk-hostile"
PASSWORD = None
LOCK_FILE = "/tmp/velk-test-hostile-peer.lock"
LOCK = None
TIMEOUT = 60.0
BASE_CONFIG = "UsePAM no\nUseDNS no\nUsePrivilegeSeparation yes\n"
PACKET_MAX_SIZE = 256 * 1024
SANITIZER_MARKS = ("AddressSanitizer", "UndefinedBehaviorSanitizer", "runtime error:", "LeakSanitizer")

# Message numbers (RFC 4250).
DISCONNECT, IGNORE, UNIMPLEMENTED, SERVICE_REQUEST, SERVICE_ACCEPT = 1, 2, 3, 5, 6
KEXINIT = 20
USERAUTH_REQUEST, USERAUTH_FAILURE, USERAUTH_SUCCESS = 50, 51, 52
GLOBAL_REQUEST, REQUEST_SUCCESS, REQUEST_FAILURE = 80, 81, 82
OPEN, OPEN_CONFIRMATION, OPEN_FAILURE, WINDOW_ADJUST = 90, 91, 92, 93
DATA, EXTENDED_DATA, EOF, CLOSE, REQUEST, SUCCESS, FAILURE = 94, 95, 96, 97, 98, 99, 100


setUpModule, tearDownModule = harness.account_module_hooks(globals(), USER, LOCK_FILE)


def string(b):
    return struct.pack(">I", len(b)) + b


def message(ptype, *fields):
    """A message of type ptype: ints are u32, bools bytes, str and bytes strings."""
    m = Message()
    m.add_byte(bytes([ptype]))
    for f in fields:
        if isinstance(f, bool):
            m.add_boolean(f)
        elif isinstance(f, int):
            m.add_int(f)
        else:
            m.add_string(f.encode() if isinstance(f, str) else f)
    return m


class Peer:
    """A paramiko client whose key exchange and re-exchanges paramiko runs;
    every other message the server sends lands in a queue, and the test
    sends what it likes. disconnect holds the server's DISCONNECT text."""

    PARAMIKO_OWN = (KEXINIT, 21)

    def __init__(self, daemon, authenticate=True):
        self.tr = paramiko.Transport(daemon.connect(TIMEOUT))
        self.tr.start_client(timeout=TIMEOUT)
        self.q = queue.Queue()
        self.disconnect = None
        table = {k: v for k, v in self.tr._handler_table.items() if k in self.PARAMIKO_OWN}
        for ptype in range(1, 256):
            if ptype not in self.PARAMIKO_OWN:
                table[ptype] = lambda tr, m, ptype=ptype: self.q.put((ptype, m))
        self.tr._handler_table = table
        self.tr._channel_handler_table = {}
        self.tr._parse_disconnect = self._disconnected
        if authenticate:
            self.authenticate()

    def _disconnected(self, m):
        m.get_int()
        self.disconnect = m.get_text()

    def authenticate(self):
        self.send(SERVICE_REQUEST, "ssh-userauth")
        assert self.expect(SERVICE_ACCEPT) is not None
        self.send(USERAUTH_REQUEST, USER, "ssh-connection", "password", False, PASSWORD)
        reply = self.expect(USERAUTH_SUCCESS, USERAUTH_FAILURE)
        assert reply is not None and reply[0] == USERAUTH_SUCCESS, reply

    def send(self, ptype, *fields):
        self.tr._send_message(message(ptype, *fields))

    def recv(self, timeout=TIMEOUT):
        """(type, Message) of the next message, or None once the connection ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with contextlib.suppress(queue.Empty):
                return self.q.get(timeout=0.05)
            if not self.tr.is_active():
                with contextlib.suppress(queue.Empty):
                    return self.q.get_nowait()
                return None
        raise AssertionError("no message from the server in %d s" % timeout)

    def expect(self, *types):
        """The next message of one of the types, or None once the connection ended."""
        while True:
            got = self.recv()
            if got is None or got[0] in types:
                return got

    def until_reply(self):
        """Every message up to the reply to a global request sent now
        (the server handles requests in order): [(type, Message)]."""
        self.send(GLOBAL_REQUEST, "sync@velk.dev", True)
        seen = []
        while True:
            got = self.recv()
            if got is None:
                raise AssertionError("connection ended; seen %s, disconnect %r" % (seen, self.disconnect))
            if got[0] == REQUEST_FAILURE:
                return seen
            seen.append(got)

    def ended(self):
        harness.wait_for(lambda: not self.tr.is_active(), TIMEOUT, "the server to end the connection")
        return True

    def open_session(self, window=1 << 20, max_packet=32768):
        """The server's id of a new session channel whose local id is 0; its
        initial window is kept in server_window."""
        self.send(OPEN, "session", 0, window, max_packet)
        reply = self.expect(OPEN_CONFIRMATION, OPEN_FAILURE)
        assert reply is not None and reply[0] == OPEN_CONFIRMATION, reply
        reply[1].get_int()
        chan = reply[1].get_int()
        self.server_window = reply[1].get_int()
        return chan

    def close(self):
        self.tr.close()


class RawSocket:
    """A plaintext connection: the identification line, then hand-made packets."""

    def __init__(self, daemon):
        self.sock = daemon.connect(TIMEOUT)
        self.buf = b""

    def banner(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(4096)
            if not data:
                raise AssertionError("no identification line from the server")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def hello(self):
        self.banner()
        self.sock.sendall(b"SSH-2.0-HostileTest_1.0\r\n")

    def read_to_end(self):
        """Everything the server sends until it closes (after the banner)."""
        out = self.buf
        with contextlib.suppress(ConnectionResetError):
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                out += data
        self.buf = b""
        return out

    @staticmethod
    def packet(payload, padding=None, length_delta=0):
        if padding is None:
            padding = 8 - (len(payload) + 5) % 8
            if padding < 4:
                padding += 8
        length = 1 + len(payload) + padding + length_delta
        return struct.pack(">IB", length & 0xffffffff, padding & 0xff) + payload + b"\0" * padding

    def packets(self):
        """Plaintext packets the server sends: [(type, payload)] until it closes."""
        data, out = self.read_to_end(), []
        while len(data) >= 5:
            length, padding = struct.unpack(">IB", data[:5])
            payload = data[5:4 + length - padding]
            out.append((payload[0], payload[1:]))
            data = data[4 + length:]
        return out

    def close(self):
        self.sock.close()


@unittest.skipUnless(harness.is_root(), "needs root (accounts, privilege separation)")
@unittest.skipUnless(harness.have_program("velkd"), "velkd is not built")
class HostileCase(harness.VelkTestCase):
    config = ""

    def setUp(self):
        super().setUp()
        if self.config is not None:
            # The class's lines come first and win.
            self.daemon = harness.start_velkd(self, self.config + BASE_CONFIG, key_types=("ecdsa",))

    def raw(self):
        raw = RawSocket(self.daemon)
        self.addCleanup(raw.close)
        return raw

    def peer(self, authenticate=True):
        peer = Peer(self.daemon, authenticate)
        self.addCleanup(peer.close)
        return peer

    def assertDaemonServes(self):
        """The listener runs, nothing was reported, and a login runs a command."""
        self.assertIsNone(self.daemon.proc.poll(), self.daemon.log())
        peer = self.peer()
        try:
            chan = peer.open_session()
            peer.send(REQUEST, chan, "exec", False, "echo still serving")
            got = peer.expect(DATA)
            self.assertIsNotNone(got, self.daemon.log())
            got[1].get_int()
            self.assertEqual(got[1].get_binary(), b"still serving\n")
        finally:
            peer.close()
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, self.daemon.log())


class IdentificationTest(HostileCase):
    config = "LoginGraceTime 0\n"

    def test_bad_identification_lines_end_only_their_connection(self):
        # what the client sends first: a text the server answers before it closes
        cases = [
            ("garbage before the banner", b"GET / HTTP/1.0\r\n\r\n", b"Protocol mismatch.\n"),
            # The first 255 bytes make the line, the rest a corrupt packet.
            ("endless line", b"SSH-2.0-" + b"x" * 4000, b"Packet corrupt"),
            ("binary", bytes(range(256)) * 4, b"Protocol mismatch.\n"),
            ("no software version", b"SSH-2.0-\r\n", b"Protocol mismatch.\n"),
            ("unknown major version", b"SSH-3.0-x\r\n", b"Protocol major versions differ"),
            ("protocol 1 only", b"SSH-1.5-x\n", b"Protocol major versions differ"),
        ]
        for name, first, answer in cases:
            with self.subTest(name):
                raw = self.raw()
                self.assertTrue(raw.banner().startswith(b"SSH-2.0-"))
                raw.sock.sendall(first)
                self.assertIn(answer, raw.read_to_end())
                raw.close()
        self.assertDaemonServes()

    def test_a_line_sent_byte_by_byte_is_read(self):
        raw = self.raw()
        raw.banner()
        for b in b"SSH-2.0-Slow_1.0\r\n":
            raw.sock.sendall(bytes([b]))
        # A message the key exchange does not expect, answered as such.
        raw.sock.sendall(raw.packet(bytes([150])))
        self.assertEqual(disconnect_text(raw), "protocol error: rcvd type 150")
        self.assertDaemonServes()


def disconnect_text(raw):
    """The description of the DISCONNECT among the server's plaintext packets."""
    for ptype, payload in raw.packets():
        if ptype == DISCONNECT:
            (n,) = struct.unpack(">I", payload[4:8])
            return payload[8:8 + n].decode()
    return None


class StartupsTest(HostileCase):
    config = "MaxStartups 2\nLoginGraceTime 0\n"

    def login_once_a_slot_is_free(self):
        """A logged-in Peer; the listener gives a slot back only once it has
        seen the connection's child let go of it, so a dropped try is repeated."""
        def attempt():
            try:
                return self.peer()
            except (paramiko.SSHException, EOFError, OSError):
                return None
        return harness.wait_for(attempt, TIMEOUT, "a free startup slot", self.daemon.log)

    def test_half_open_connections_fill_the_slots_but_not_logins(self):
        silent = [self.raw() for _ in range(2)]
        for raw in silent:
            raw.banner()
        # Both slots are held: the next connection is closed before its banner.
        third = self.raw()
        self.assertEqual(third.read_to_end(), b"")
        third.close()
        self.daemon.wait_for_log("drop connection #2")
        # A slot is given back when its connection ends, and logged-in
        # connections hold none.
        silent.pop().close()
        peers = [self.login_once_a_slot_is_free() for _ in range(3)]
        for p in peers:
            p.open_session()
        for p in peers + silent:
            p.close()
        self.assertIsNone(self.daemon.proc.poll())


class LoginGraceTest(HostileCase):
    config = "LoginGraceTime 2\n"

    def test_silent_and_trickling_peers_are_cut_at_the_grace_time(self):
        # Neither waits for the banner: the grace time may end before it is read.
        silent = self.raw()
        trickling = self.raw()
        stop = threading.Event()

        def trickle():
            with contextlib.suppress(OSError):
                while not stop.wait(0.1):
                    trickling.sock.sendall(b"x")

        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        for raw in (silent, trickling):
            self.assertIn(raw.read_to_end().split(b"\n")[0][:8], (b"", b"SSH-2.0-"))
        self.assertDaemonServes()


class FramingTest(HostileCase):
    def test_bad_packet_lengths_and_padding_end_the_connection(self):
        ignore = bytes([IGNORE]) + string(b"x" * 8)
        cases = [
            ("length 0", struct.pack(">I", 0) + b"\0" * 12, "Bad packet length 0."),
            ("length 4", struct.pack(">I", 4) + b"\0" * 12, "Bad packet length 4."),
            ("length over the limit", struct.pack(">I", PACKET_MAX_SIZE + 1) + b"\0" * 12,
             "Bad packet length %d." % (PACKET_MAX_SIZE + 1)),
            ("length 2^32 - 1", b"\xff\xff\xff\xff" + b"\0" * 12, "Bad packet length 4294967295."),
            ("length not a block multiple", RawSocket.packet(ignore, length_delta=1) + b"\0" * 8, "padding error"),
            ("padding below 4", RawSocket.packet(ignore + b"\0" * 4, padding=2), "Corrupted padlen 2 on input."),
            ("padding longer than the packet", RawSocket.packet(b"", padding=252, length_delta=-1) + b"\0" * 16,
             "longer than the packet"),
            ("type 0", RawSocket.packet(b"\0"), "Invalid velk2 packet type: 0"),
        ]
        for name, data, logged in cases:
            with self.subTest(name):
                raw = self.raw()
                raw.hello()
                raw.sock.sendall(data)
                raw.read_to_end()
                raw.close()
                self.daemon.wait_for_log(logged)
        self.assertDaemonServes()

    def test_a_packet_at_the_size_limit_is_read(self):
        raw = self.raw()
        raw.hello()
        # An IGNORE in the longest packet the 8-byte blocks allow, then a
        # message the server refuses by name: the long one was read whole.
        body = bytes([IGNORE]) + string(b"\0" * (PACKET_MAX_SIZE - 4 - 1 - 5 - 8))
        pkt = raw.packet(body)
        self.assertEqual(struct.unpack(">I", pkt[:4])[0], PACKET_MAX_SIZE - 4)
        raw.sock.sendall(pkt + raw.packet(bytes([150])))
        self.assertEqual(disconnect_text(raw), "protocol error: rcvd type 150")
        self.assertDaemonServes()

    def test_garbage_after_the_exchange_ends_the_connection(self):
        # cipher, MAC, the end logged: under CBC without encrypt-then-MAC the
        # server reads on before it ends, so that the peer learns nothing of
        # which check failed.
        cases = [
            ("aes128-cbc", "hmac-sha1", "Finished discarding for 127.0.0.1"),
            ("3des-cbc", "hmac-md5", "Finished discarding for 127.0.0.1"),
            ("aes128-ctr", "hmac-sha2-256", "Disconnecting: Packet corrupt"),
        ]
        for cipher, mac, logged in cases:
            for authenticated in (False, True):
                with self.subTest(cipher=cipher, mac=mac, authenticated=authenticated):
                    mark = self.daemon.log().count(logged)
                    sock = self.daemon.connect(TIMEOUT)
                    client = paramiko.Transport(sock)
                    self.addCleanup(client.close)
                    client.get_security_options().ciphers = (cipher,)
                    client.get_security_options().digests = (mac,)
                    client.start_client(timeout=TIMEOUT)
                    if authenticated:
                        client.auth_password(USER, PASSWORD)
                    sock.sendall(os.urandom(PACKET_MAX_SIZE + 65536))
                    harness.wait_for(lambda: not client.is_active(), TIMEOUT, "the end of the connection")
                    self.daemon.wait_for_log(logged, count=mark + 1)
        self.assertDaemonServes()

    def test_kexinit_floods_end_the_connection(self):
        lists = ["ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", "aes128-ctr", "aes128-ctr", "hmac-sha2-256",
                 "hmac-sha2-256", "none", "none", "", ""]
        kexinit = bytes([KEXINIT]) + b"\1" * 16 + b"".join(string(x.encode()) for x in lists) + b"\0" * 5
        raw = self.raw()
        raw.hello()
        raw.sock.sendall(raw.packet(kexinit) * 50)
        raw.read_to_end()
        # The same after authentication, in the middle of a session.
        peer = self.peer()
        peer.open_session()
        # The server ends the connection at the second: the rest may not get out.
        with contextlib.suppress(EOFError, OSError):
            for _ in range(50):
                peer.tr._send_message(Message(kexinit))
        self.assertTrue(peer.ended())
        self.daemon.wait_for_log("Protocol error: expected packet type 30, got 20", count=2)
        self.assertDaemonServes()


class Inflating:
    """paramiko's compressor, with zero bytes added to the next IGNORE once armed."""

    def __init__(self, inner):
        self.inner = inner
        self.extra = 0

    def __call__(self, data):
        if self.extra and data[:1] == bytes([IGNORE]):
            data, self.extra = data + bytes(self.extra), 0
        return self.inner(data)


class CompressionTest(HostileCase):
    # Compression from the start, which paramiko speaks, needs privilege separation off.
    config = "UsePrivilegeSeparation no\nCompression yes\n"

    def test_a_packet_inflating_beyond_the_buffer_limit_ends_the_connection(self):
        client = paramiko.Transport(self.daemon.connect(TIMEOUT))
        self.addCleanup(client.close)
        client.use_compression(True)
        client.start_client(timeout=TIMEOUT)
        client.auth_password(USER, PASSWORD)
        self.assertEqual(client.remote_compression, "zlib")
        inflating = Inflating(client.packetizer._Packetizer__compress_engine_out)
        client.packetizer._Packetizer__compress_engine_out = inflating
        chan = client.open_session(timeout=TIMEOUT)
        chan.settimeout(TIMEOUT)
        chan.exec_command("cat")
        # Beyond a packet's size but within the buffer's: read, and the session goes on.
        inflating.extra = 300000
        client._send_message(message(IGNORE, b"x"))
        chan.sendall(b"after\n")
        self.assertEqual(chan.recv(100), b"after\n")
        inflating.extra = 11 << 20
        client._send_message(message(IGNORE, b"x"))
        harness.wait_for(lambda: not client.is_active(), TIMEOUT, "the end of the connection")
        self.daemon.wait_for_log("Compressed packet inflates beyond 10485760 bytes.")
        self.assertDaemonServes()


class WrongStateTest(HostileCase):
    def test_connection_messages_before_authentication_are_unimplemented(self):
        cases = [
            ("channel open", (OPEN, "session", 0, 65536, 32768)),
            ("channel data", (DATA, 0, b"x")),
            ("global request", (GLOBAL_REQUEST, "tcpip-forward", True, "127.0.0.1", 0)),
            ("user auth before the service", (USERAUTH_REQUEST, USER, "ssh-connection", "none")),
        ]
        for name, msg in cases:
            with self.subTest(name):
                peer = self.peer(authenticate=False)
                peer.send(*msg)
                got = peer.expect(UNIMPLEMENTED)
                self.assertIsNotNone(got, self.daemon.log())
                # The connection is still good for a login.
                peer.authenticate()
                peer.close()
        self.assertDaemonServes()

    def test_service_requests_twice_and_user_auth_after_success(self):
        peer = self.peer(authenticate=False)
        peer.send(SERVICE_REQUEST, "ssh-userauth")
        self.assertIsNotNone(peer.expect(SERVICE_ACCEPT))
        peer.authenticate()
        peer.send(USERAUTH_REQUEST, USER, "ssh-connection", "password", False, PASSWORD)
        self.assertIsNotNone(peer.expect(UNIMPLEMENTED))
        peer.open_session()
        peer.close()

        peer = self.peer(authenticate=False)
        peer.send(SERVICE_REQUEST, "ssh-connection")
        self.assertTrue(peer.ended())
        self.assertEqual(peer.disconnect, "bad service request ssh-connection")
        self.assertDaemonServes()

    def test_messages_for_channels_that_do_not_exist(self):
        # message and fields after the channel id; None when the connection goes on
        cases = [
            ("data", DATA, (b"x",), "Received data for nonexistent channel %d."),
            ("extended data", EXTENDED_DATA, (1, b"x"), "Received extended_data for bad channel %d."),
            ("eof", EOF, (), "Received ieof for nonexistent channel %d."),
            ("close", CLOSE, (), "Received oclose for nonexistent channel %d."),
            ("request", REQUEST, ("exec", True, "true"), "server_input_channel_req: unknown channel %d"),
            ("open confirmation", OPEN_CONFIRMATION, (0, 1000, 1000),
             "Received open confirmation for non-opening channel %d."),
            ("open failure", OPEN_FAILURE, (1, "no", ""), "Received open failure for non-opening channel %d."),
            ("window adjust", WINDOW_ADJUST, (1000,), None),
        ]
        for name, ptype, fields, reason in cases:
            for chan in (7, 0x7fffffff, 0xffffffff):
                with self.subTest(name, channel=chan):
                    peer = self.peer()
                    peer.open_session()
                    peer.send(ptype, chan, *fields)
                    if reason is None:
                        peer.until_reply()
                    else:
                        self.assertTrue(peer.ended())
                        signed = chan - (1 << 32) if chan >= 1 << 31 else chan
                        self.assertEqual(peer.disconnect, reason % signed)
                    peer.close()
        self.assertDaemonServes()

    def test_newkeys_outside_an_exchange_ends_the_connection(self):
        raw = self.raw()
        raw.hello()
        raw.sock.sendall(raw.packet(bytes([21])))
        raw.read_to_end()
        for authenticate in (False, True):
            with self.subTest(authenticated=authenticate):
                peer = self.peer(authenticate)
                peer.send(21)
                self.assertTrue(peer.ended())
        self.daemon.wait_for_log("newkeys: no keys for mode 0", count=3)
        self.assertDaemonServes()

    def test_messages_for_a_closed_channel(self):
        peer = self.peer()
        chan = peer.open_session()
        peer.send(REQUEST, chan, "exec", False, "cat")
        peer.send(EOF, chan)
        peer.send(EOF, chan)
        peer.send(CLOSE, chan)
        self.assertIsNotNone(peer.expect(CLOSE))
        peer.send(CLOSE, chan)
        self.assertTrue(peer.ended())
        self.assertEqual(peer.disconnect, "Received oclose for nonexistent channel %d." % chan)
        self.assertDaemonServes()


ESTABLISHED, SYN_SENT = 1, 2


def tcp_states(port):
    """The states (/proc/net/tcp numbers) of IPv4 connections to 127.0.0.1:port."""
    remote = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return [int(r[3], 16) for r in rows if r[2] == remote]


def adjustment(m):
    """The byte count of a WINDOW_ADJUST."""
    m.get_int()
    return m.get_int()


def release_fifo(path):
    """Lets a reader blocked on the pipe go on; nothing when none waits."""
    with contextlib.suppress(OSError):
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, b"\n")
        os.close(fd)


class ChannelAbuseTest(HostileCase):
    config = "AllowTcpForwarding yes\n"

    def test_window_overflow_data_beyond_window_and_stderr_to_the_server(self):
        # The program reads nothing until the test opens the pipe it waits on.
        fifo = self.path("release")
        os.mkfifo(fifo)
        os.chmod(fifo, 0o666)
        self.addCleanup(release_fifo, fifo)
        peer = self.peer()
        chan = peer.open_session()
        peer.send(REQUEST, chan, "exec", True, "read x < %s; echo released; exec cat >/dev/null" % fifo)
        # Adjustments past 2^32, standard error the server has no use for, a
        # packet above the announced maximum and more data than the window.
        for _ in range(3):
            peer.send(WINDOW_ADJUST, chan, 0xffffffff)
        peer.send(EXTENDED_DATA, chan, 1, b"not wanted")
        peer.send(DATA, chan, b"y" * 100000)
        sent = 100000
        for _ in range(256):
            peer.send(DATA, chan, b"z" * 32768)
            sent += 32768
        # The server's window and what it handed on fall short of what was sent.
        seen = peer.until_reply()
        self.assertIn(SUCCESS, [t for t, _ in seen])
        granted = peer.server_window + sum(adjustment(m) for t, m in seen if t == WINDOW_ADJUST)
        self.assertLess(granted, sent - 32768)
        self.daemon.wait_for_log("channel %d: bad ext data" % chan)
        self.daemon.wait_for_log("channel %d: rcvd big packet 100000" % chan)
        self.daemon.wait_for_log("channel %d: rcvd too much data 32768" % chan)
        release_fifo(fifo)
        got = peer.expect(DATA)
        self.assertIsNotNone(got, self.daemon.log())
        got[1].get_int()
        self.assertEqual(got[1].get_binary(), b"released\n")
        # After EOF, standard error ends the connection.
        peer.send(EOF, chan)
        peer.send(EXTENDED_DATA, chan, 1, b"late")
        self.assertTrue(peer.ended())
        self.assertEqual(peer.disconnect, "Received extended_data after EOF on channel %d." % chan)
        self.assertDaemonServes()

    def test_a_peer_announcing_a_zero_packet_size_gets_no_empty_packets(self):
        peer = self.peer()
        chan = peer.open_session(max_packet=0)
        peer.send(REQUEST, chan, "exec", False, "echo out; echo err >&2")
        seen = []
        while True:
            got = peer.recv()
            self.assertIsNotNone(got, self.daemon.log())
            seen.append(got[0])
            if got[0] == REQUEST and got[1].get_int() == 0 and got[1].get_text() == "exit-status":
                break
        # Two passes of the server's loop later its output has been read.
        seen += [t for t, _ in peer.until_reply() + peer.until_reply()]
        self.assertNotIn(DATA, seen)
        self.assertNotIn(EXTENDED_DATA, seen)
        self.assertDaemonServes()

    def test_output_keeps_to_the_window_and_packet_size_the_peer_grants(self):
        peer = self.peer()
        chan = peer.open_session(window=0, max_packet=1000)
        peer.send(REQUEST, chan, "exec", False, "head -c 100000 /dev/zero; head -c 50000 /dev/zero >&2")
        got = {DATA: 0, EXTENDED_DATA: 0}
        seen, granted = [], 0
        while CLOSE not in seen:
            self.assertLess(granted, 400000, "no close after %d bytes: %s" % (sum(got.values()), seen))
            for ptype, m in peer.until_reply():
                seen.append(ptype)
                if ptype in got:
                    m.get_int()
                    if ptype == EXTENDED_DATA:
                        self.assertEqual(m.get_int(), 1)
                    n = len(m.get_binary())
                    self.assertLessEqual(n, 1000)
                    got[ptype] += n
            self.assertLessEqual(sum(got.values()), granted)
            peer.send(WINDOW_ADJUST, 0, 5000)
            granted += 5000
        self.assertEqual(got, {DATA: 100000, EXTENDED_DATA: 50000})
        self.assertIn(EOF, seen)

    def test_many_channels_and_many_pending_global_requests(self):
        peer = self.peer()
        for i in range(30):
            peer.send(OPEN, "session", i, 65536, 32768)
        replies = [peer.expect(OPEN_CONFIRMATION, OPEN_FAILURE)[0] for _ in range(30)]
        # MaxSessions is 10.
        self.assertEqual(replies.count(OPEN_CONFIRMATION), 10)
        for _ in range(2000):
            peer.send(GLOBAL_REQUEST, "unknown@velk.dev", True)
        for _ in range(2000):
            self.assertEqual(peer.expect(REQUEST_SUCCESS, REQUEST_FAILURE)[0], REQUEST_FAILURE)
        peer.close()
        self.assertDaemonServes()

    def test_forwarding_requests_to_odd_addresses(self):
        peer = self.peer()
        # request, host, port, granted
        cases = [
            ("cancel-tcpip-forward", "127.0.0.1", 4242, False),
            ("cancel-tcpip-forward", "", 0, False),
            ("tcpip-forward", "127.0.0.1", 1, False),
            # Without GatewayPorts any address means the loopback one.
            ("tcpip-forward", "x" * 300, 0, True),
            ("tcpip-forward", "no-such-host.invalid", 0, True),
            ("tcpip-forward", "127.0.0.1", 0, True),
        ]
        for request, host, port, granted in cases:
            with self.subTest(request, host=host[:20], port=port):
                peer.send(GLOBAL_REQUEST, request, True, host, port)
                got = peer.expect(REQUEST_SUCCESS, REQUEST_FAILURE)
                self.assertEqual(got[0], REQUEST_SUCCESS if granted else REQUEST_FAILURE)
        allocated = got[1].get_int()
        peer.send(GLOBAL_REQUEST, "cancel-tcpip-forward", True, "127.0.0.1", allocated)
        self.assertEqual(peer.expect(REQUEST_SUCCESS, REQUEST_FAILURE)[0], REQUEST_SUCCESS)
        peer.send(GLOBAL_REQUEST, "cancel-tcpip-forward", True, "127.0.0.1", allocated)
        self.assertEqual(peer.expect(REQUEST_SUCCESS, REQUEST_FAILURE)[0], REQUEST_FAILURE)

        closed = harness.free_port()
        for host, port in (("127.0.0.1", closed), ("127.0.0.1", 0), ("", 22), ("x" * 300, 22),
                           ("no-such-host.invalid", 22), ("::1", closed)):
            with self.subTest("direct-tcpip", host=host[:20], port=port):
                peer.send(OPEN, "direct-tcpip", 5, 65536, 32768, host, port, "192.0.2.1", 5)
                self.assertEqual(peer.expect(OPEN_CONFIRMATION, OPEN_FAILURE)[0], OPEN_FAILURE)
        # A NUL inside the host name is malformed: the connection ends.
        peer.send(OPEN, "direct-tcpip", 5, 65536, 32768, "127.0.0.1\0x", 22, "192.0.2.1", 5)
        self.assertTrue(peer.ended())
        self.assertDaemonServes()

    def test_messages_to_a_connection_still_connecting(self):
        # A listener whose one-place queue is full drops the server's SYN,
        # which keeps the server's connect pending.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        for _ in range(3):
            s = socket.socket()
            self.addCleanup(s.close)
            s.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                s.connect(("127.0.0.1", port))
        harness.wait_for(lambda: tcp_states(port).count(ESTABLISHED) >= 1, TIMEOUT, "a queued connection")
        pending = tcp_states(port).count(SYN_SENT)
        peer = self.peer()
        peer.send(OPEN, "direct-tcpip", 5, 65536, 32768, "127.0.0.1", port, "192.0.2.1", 5)
        harness.wait_for(lambda: tcp_states(port).count(SYN_SENT) > pending, TIMEOUT, "the server's connect")
        ended = False
        try:
            for msg in ((DATA, 0, b"early"), (WINDOW_ADJUST, 0, 100), (REQUEST, 0, "eow@velk.dev", False),
                        (REQUEST, 0, "exec", True, "true"), (EOF, 0), (CLOSE, 0)):
                peer.send(*msg)
        except EOFError:
            ended = True
        # Whatever became of the connect, it is answered (or the channel
        # closed, as the peer asked) once the listener takes it.
        stop = threading.Event()

        def drain():
            listener.settimeout(0.1)
            while not stop.is_set():
                with contextlib.suppress(OSError):
                    listener.accept()[0].close()

        thread = threading.Thread(target=drain, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        got = None if ended else peer.expect(OPEN_CONFIRMATION, OPEN_FAILURE, CLOSE)
        if got is None:
            # The kernel may refuse the pending connect before the messages
            # arrive: the channel is gone then, and a request for it ends
            # this peer's connection, as a request for any unknown channel does.
            log = self.daemon.log()
            self.assertIn("connect_to 127.0.0.1 port %d: failed." % port, log)
            self.assertRegex(log, r"Disconnecting: .*(unknown|nonexistent) channel 0")
        peer.close()
        self.assertDaemonServes()


class ReexchangeTest(HostileCase):
    def test_reexchanges_during_transfers_both_ways(self):
        client = paramiko.Transport(self.daemon.connect(TIMEOUT))
        self.addCleanup(client.close)
        client.start_client(timeout=TIMEOUT)
        client.auth_password(USER, PASSWORD)
        size = 12 << 20
        chan = client.open_session(timeout=TIMEOUT)
        chan.settimeout(TIMEOUT)
        chan.exec_command("head -c %d /dev/zero" % size)
        got, rekeys = 0, 0
        while True:
            data = chan.recv(1 << 16)
            if not data:
                break
            got += len(data)
            # Far from the end: paramiko cannot answer the channel's close
            # while its own re-exchange runs.
            if got > rekeys * (1 << 20) and got < size - (4 << 20):
                rekeys += 1
                client.renegotiate_keys()
        self.assertEqual((got, chan.recv_exit_status()), (size, 0))

        chan = client.open_session(timeout=TIMEOUT)
        chan.settimeout(TIMEOUT)
        chan.exec_command("wc -c")
        for i in range(16):
            chan.sendall(harness.payload(1 << 19, i))
            client.renegotiate_keys()
        chan.shutdown_write()
        self.assertEqual(chan.makefile("rb").read().strip(), b"%d" % (16 << 19))
        self.assertDaemonServes()


# SFTP (draft-ietf-secsh-filexfer-02) numbers.
FXP_INIT, FXP_VERSION, FXP_OPEN, FXP_CLOSE, FXP_READ, FXP_FSTAT = 1, 2, 3, 4, 5, 8
FXP_OPENDIR, FXP_READDIR, FXP_REMOVE, FXP_REALPATH, FXP_STAT, FXP_RENAME, FXP_READLINK = 11, 12, 13, 16, 17, 18, 19
FXP_EXTENDED = 200
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
FX_OK, FX_EOF, FX_NO_SUCH_FILE, FX_FAILURE, FX_BAD_MESSAGE, FX_OP_UNSUPPORTED = 0, 1, 2, 4, 5, 8
FXF_READ = 1


class SftpSession:
    """Raw SFTP requests on a "sftp" subsystem channel after a password login."""

    def __init__(self, test, daemon):
        self.tr = paramiko.Transport(daemon.connect(TIMEOUT))
        test.addCleanup(self.tr.close)
        self.tr.start_client(timeout=TIMEOUT)
        self.tr.auth_password(USER, PASSWORD)
        self.chan = self.tr.open_session(timeout=TIMEOUT)
        self.chan.settimeout(TIMEOUT)
        self.chan.invoke_subsystem("sftp")
        self.buf = b""
        self.send(bytes([FXP_INIT]) + struct.pack(">I", 3))
        assert self.reply()[0] == FXP_VERSION

    def send(self, body):
        self.chan.sendall(struct.pack(">I", len(body)) + body)

    def request(self, ptype, rid, *fields):
        self.send(bytes([ptype]) + struct.pack(">I", rid) + b"".join(fields))
        return self.reply()

    def reply(self):
        """(type, id, rest) of the next reply, or None once the server ended."""
        while len(self.buf) < 4 or len(self.buf) < 4 + struct.unpack(">I", self.buf[:4])[0]:
            data = self.chan.recv(65536)
            if not data:
                return None
            self.buf += data
        n = struct.unpack(">I", self.buf[:4])[0]
        body, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
        if body[0] == FXP_VERSION:
            return (body[0], None, body[1:])
        return (body[0], struct.unpack(">I", body[1:5])[0], body[5:])


def outcome(reply):
    """A reply as the tables name it: a status code, or the reply type."""
    ptype, _, rest = reply
    return ("status", struct.unpack(">I", rest[:4])[0]) if ptype == FXP_STATUS else ptype


def u32(n):
    return struct.pack(">I", n)


SFTP_SERVERS = (
    ("plimo-server", "Subsystem sftp %s\n" % harness.program("plimo-server")),
    ("internal-plimo", "Subsystem sftp internal-plimo\n"),
)


@unittest.skipUnless(harness.have_program("plimo-server"), "plimo-server is not built")
class SftpTest(HostileCase):
    config = None  # a daemon for each server

    def setUp(self):
        super().setUp()
        account = pwd.getpwnam(USER)
        self.work = self.path("work")
        os.mkdir(self.work)
        self.big = os.path.join(self.work, "big")
        os.mkdir(self.big)
        for i in range(1500):
            open(os.path.join(self.big, "f%04d" % i), "w").close()
        with open(os.path.join(self.work, "small"), "wb") as f:
            f.write(b"hello")
        os.symlink("loop2", os.path.join(self.work, "loop1"))
        os.symlink("loop1", os.path.join(self.work, "loop2"))
        subprocess.run(["chown", "-R", "-h", "%d:%d" % (account.pw_uid, account.pw_gid), self.work], check=True)
        self.daemons = {}
        for name, line in SFTP_SERVERS:
            self.daemons[name] = harness.start_velkd(self, BASE_CONFIG + line, key_types=("ecdsa",))

    def sessions(self):
        for name, daemon in self.daemons.items():
            with self.subTest(server=name):
                self.daemon = daemon
                yield SftpSession(self, daemon)

    def name(self, *parts):
        return string(os.path.join(self.work, *parts).encode())

    def test_requests_with_bad_handles_lengths_and_paths(self):
        for sftp in self.sessions():
            handle = sftp.request(FXP_OPEN, 1, self.name("small"), u32(FXF_READ), u32(0))
            self.assertEqual(handle[0], FXP_HANDLE)
            handle = handle[2]
            loop = self.name("loop1")
            # name, request, fields, outcome
            cases = [
                ("read of a free handle", FXP_READ, (string(u32(7)), struct.pack(">QI", 0, 10)),
                 ("status", FX_FAILURE)),
                ("close of a free handle", FXP_CLOSE, (string(u32(7)),), ("status", FX_NO_SUCH_FILE)),
                ("close of a 3-byte handle", FXP_CLOSE, (string(b"abc"),), ("status", FX_NO_SUCH_FILE)),
                ("fstat of a 5-byte handle", FXP_FSTAT, (string(b"abcde"),), ("status", FX_FAILURE)),
                ("read of 2^32 - 1 bytes", FXP_READ, (handle, struct.pack(">QI", 0, 0xffffffff)), FXP_DATA),
                ("read past the end", FXP_READ, (handle, struct.pack(">QI", 1 << 40, 10)), ("status", FX_EOF)),
                ("read at offset 2^64 - 1", FXP_READ, (handle, struct.pack(">QI", (1 << 64) - 1, 10)),
                 ("status", FX_BAD_MESSAGE)),
                # Cut at the NUL, the path would name another file.
                ("a NUL inside the path", FXP_STAT, (self.name("small\0junk"),), ("status", FX_BAD_MESSAGE)),
                ("remove with a NUL inside", FXP_REMOVE, (self.name("small\0junk"),), ("status", FX_BAD_MESSAGE)),
                ("rename with a NUL inside", FXP_RENAME, (self.name("small"), self.name("moved\0junk")),
                 ("status", FX_BAD_MESSAGE)),
                ("a NUL at the end", FXP_STAT, (self.name("small\0"),), FXP_ATTRS),
                ("a name too long", FXP_STAT, (string(b"n" * 100000),), ("status", FX_BAD_MESSAGE)),
                ("a path too long", FXP_STAT, (string(b"d/" * 60000),), ("status", FX_BAD_MESSAGE)),
                ("realpath of a path too long", FXP_REALPATH, (string(b"/" + b"x" * 5000),),
                 ("status", FX_BAD_MESSAGE)),
                ("stat of a symlink loop", FXP_STAT, (loop,), ("status", FX_NO_SUCH_FILE)),
                ("open of a symlink loop", FXP_OPEN, (loop, u32(FXF_READ), u32(0)), ("status", FX_NO_SUCH_FILE)),
                ("realpath of a symlink loop", FXP_REALPATH, (loop,), ("status", FX_NO_SUCH_FILE)),
                ("readlink of a symlink loop", FXP_READLINK, (loop,), FXP_NAME),
                ("unknown extension", FXP_EXTENDED, (string(b"nothing@velk.dev"),),
                 ("status", FX_OP_UNSUPPORTED)),
            ]
            for name, ptype, fields, expected in cases:
                with self.subTest(name):
                    reply = sftp.request(ptype, 42, *fields)
                    self.assertIsNotNone(reply, self.daemon.log())
                    self.assertEqual((reply[1], outcome(reply)), (42, expected))
            self.assertTrue(os.path.exists(os.path.join(self.work, "small")))
            # A type the server does not know gets no reply; the next
            # request, with an id already used, is served.
            sftp.send(bytes([199]) + b"junk")
            self.assertEqual(outcome(sftp.request(FXP_STAT, 42, string(b"/"))), FXP_ATTRS)

    def test_readdir_of_a_large_directory_comes_in_bounded_batches(self):
        for sftp in self.sessions():
            handle = sftp.request(FXP_OPENDIR, 1, self.name("big"))[2]
            names = []
            while True:
                reply = sftp.request(FXP_READDIR, 2, handle)
                if reply[0] != FXP_NAME:
                    break
                count = struct.unpack(">I", reply[2][:4])[0]
                self.assertLessEqual(count, 100)
                rest = reply[2][4:]
                for _ in range(count):
                    n = struct.unpack(">I", rest[:4])[0]
                    names.append(rest[4:4 + n].decode())
                    rest = rest[4 + n:]
                    rest = rest[4 + struct.unpack(">I", rest[:4])[0]:]  # long name
                    rest = skip_attributes(rest)
            self.assertEqual(outcome(reply), ("status", FX_EOF))
            self.assertEqual(sorted(names), sorted([".", ".."] + ["f%04d" % i for i in range(1500)]))

    def test_malformed_messages_end_the_server_not_the_daemon(self):
        # what is sent, the server's exit status
        cases = [
            ("fields past the length", bytes([FXP_STAT]) + u32(1) + u32(100), 255),
            ("length above the limit", None, 11),
        ]
        for name, body, status in cases:
            for sftp in self.sessions():
                with self.subTest(name):
                    if body is None:
                        sftp.chan.sendall(u32(256 * 1024 + 1) + b"x" * 16)
                    else:
                        sftp.send(body)
                    self.assertIsNone(sftp.reply())
                    self.assertEqual(sftp.chan.recv_exit_status(), status)
                    self.assertDaemonServes()


def skip_attributes(data):
    """data after one ATTRS structure."""
    flags = struct.unpack(">I", data[:4])[0]
    data = data[4:]
    for bit, size in ((0x1, 8), (0x2, 8), (0x4, 4), (0x8, 8)):
        if flags & bit:
            data = data[size:]
    if flags & 0x80000000:
        count = struct.unpack(">I", data[:4])[0]
        data = data[4:]
        for _ in range(2 * count):
            data = data[4 + struct.unpack(">I", data[:4])[0]:]
    return data


if __name__ == "__main__":
    unittest.main()
