"""velkd's protocol 1 on the wire, driven by a raw client written here (its
own key exchange with python3-cryptography, its own 3DES and CRC-32): the
fake session key, the cookie and cipher checks, crafted ciphertext for the
compensation-attack detector, the CRC and the length checks, and the
maximum packet size request.

Each case is one connection; the daemon's verdict is read from its log.
"""

import hashlib
import os
import pwd
import secrets
import socket
import struct
import threading
import unittest
import warnings
import zlib

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives import serialization  # noqa: F401 - backend check
    from cryptography.hazmat.primitives.asymmetric import padding, rsa
    from cryptography.hazmat.primitives.ciphers import Cipher, modes
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
    except ImportError:
        from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES

USER = "velk-v1w"
PASSWORD = None
LOCK = None
LOCK_FILE = "/tmp/velk-test-velk1-wire.lock"
TIMEOUT = 30.0

SSH_MSG_DISCONNECT = 1
SSH_SMSG_PUBLIC_KEY = 2
SSH_CMSG_SESSION_KEY = 3
SSH_CMSG_USER = 4
SSH_CMSG_AUTH_RSA = 6
SSH_SMSG_AUTH_RSA_CHALLENGE = 7
SSH_CMSG_AUTH_RSA_RESPONSE = 8
SSH_CMSG_AUTH_PASSWORD = 9
SSH_SMSG_SUCCESS = 14
SSH_SMSG_FAILURE = 15
SSH_CMSG_STDIN_DATA = 16
SSH_MSG_IGNORE = 32
SSH_CMSG_MAX_PACKET_SIZE = 38
SSH_CMSG_WINDOW_SIZE = 11
SSH_CMSG_EXEC_CMD = 13
SSH_SMSG_STDOUT_DATA = 17
SSH_MSG_DEBUG = 36
SSH_CMSG_REQUEST_COMPRESSION = 37
SSH_CMSG_EXEC_SHELL = 12
SSH_CMSG_EOF = 19
SSH_SMSG_EXITSTATUS = 20
SSH_CMSG_EXIT_CONFIRMATION = 33
SSH_CMSG_AUTH_TIS = 39
SSH_SMSG_AUTH_TIS_CHALLENGE = 40
SSH_CMSG_AUTH_TIS_RESPONSE = 41
SSH_CIPHER_DES = 2
SSH_CIPHER_3DES = 3


setUpModule, tearDownModule = harness.account_module_hooks(globals(), USER, LOCK_FILE)


def crc32(data):
    """The protocol's CRC-32: zlib's polynomial without the complements."""
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def deattack_crc_update(crc, value):
    return crc32(struct.pack(">I", value ^ crc))


def int_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def mp1(n):
    return struct.pack(">H", n.bit_length()) + int_bytes(n)


class Des3:
    """Three DES-CBC passes (encrypt, decrypt, encrypt), each with its own chain."""

    def __init__(self, key, encrypt):
        stages = [Cipher(TripleDES(key[i:i + 8] * 3), modes.CBC(b"\0" * 8)) for i in (0, 8, 16)]
        if encrypt:
            self.ops = [stages[0].encryptor(), stages[1].decryptor(), stages[2].encryptor()]
        else:
            self.ops = [stages[2].decryptor(), stages[1].encryptor(), stages[0].decryptor()]

    def __call__(self, data):
        for op in self.ops:
            data = op.update(data)
        return data


class RawClient:
    """A protocol-1 client: banner, key exchange, framing."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buf = b""
        self.enc = self.dec = None
        self.zout = self.zin = None
        while not self.buf.endswith(b"\n"):
            self.buf += self.sock.recv(1)
        self.sock.sendall(b"SSH-1.5-RawPeer_1.0\n")
        self.buf = b""

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self, ptype, data, pad_byte=None):
        payload = bytes([ptype]) + data
        if self.zout is not None:
            payload = self.zout.compress(payload) + self.zout.flush(zlib.Z_PARTIAL_FLUSH)
        length = len(payload) + 4
        pad = 8 - length % 8
        body = (os.urandom(pad) if pad_byte is None else bytes([pad_byte]) * pad) + payload
        body += struct.pack(">I", crc32(body))
        if self.enc is not None:
            body = self.enc(body)
        return struct.pack(">I", length) + body

    def send(self, ptype, data=b""):
        self.sock.sendall(self.frame(ptype, data))

    def recv(self):
        length = struct.unpack(">I", self.recv_exact(4))[0]
        padded = (length + 8) & ~7
        body = self.recv_exact(padded)
        if self.dec is not None:
            body = self.dec(body)
        if struct.unpack(">I", body[-4:])[0] != crc32(body[:-4]):
            raise AssertionError("bad CRC from the server")
        pad = 8 - length % 8
        payload = body[pad:-4]
        if self.zin is not None:
            payload = self.zin.decompress(payload)
        return payload[0], payload[1:]

    def start_compression(self):
        self.zout = zlib.compressobj(6)
        self.zin = zlib.decompressobj()

    def read_public_key(self):
        ptype, data = self.recv()
        assert ptype == SSH_SMSG_PUBLIC_KEY, ptype
        self.cookie = data[:8]
        pos = 8
        keys = []
        for _ in range(2):
            pos += 4  # bits
            nums = []
            for _ in range(2):
                bits = struct.unpack(">H", data[pos:pos + 2])[0]
                nbytes = (bits + 7) // 8
                nums.append(int.from_bytes(data[pos + 2:pos + 2 + nbytes], "big"))
                pos += 2 + nbytes
            keys.append(rsa.RSAPublicNumbers(nums[0], nums[1]).public_key())
        self.server_key, self.host_key = keys
        self.flags, self.ciphers, self.auths = struct.unpack(">III", data[pos:pos + 12])

    def session_id(self):
        host_n = self.host_key.public_numbers().n
        server_n = self.server_key.public_numbers().n
        return hashlib.md5(int_bytes(host_n) + int_bytes(server_n) + self.cookie).digest()

    def encrypted_session_key(self, session_key):
        sid = self.session_id()
        value = int.from_bytes(bytes(a ^ b for a, b in zip(session_key[:16], sid)) + session_key[16:], "big")
        keys = sorted((self.server_key, self.host_key), key=lambda k: k.public_numbers().n)
        for k in keys:
            value = int.from_bytes(k.encrypt(int_bytes(value), padding.PKCS1v15()), "big")
        return value

    def kex(self, cipher=SSH_CIPHER_3DES, cookie=None, encrypted_key=None):
        """Sends the session key; returns it (the server's SUCCESS is still to be read)."""
        self.read_public_key()
        session_key = os.urandom(32)
        if encrypted_key is None:
            encrypted_key = self.encrypted_session_key(session_key)
        msg = bytes([cipher]) + (cookie or self.cookie) + mp1(encrypted_key) + struct.pack(">I", 3)
        self.send(SSH_CMSG_SESSION_KEY, msg)
        self.enc = Des3(session_key, True)
        self.dec = Des3(session_key, False)
        return session_key

    def login(self, user, password):
        ptype, _ = self.recv()
        assert ptype == SSH_SMSG_SUCCESS, ptype
        self.send(SSH_CMSG_USER, struct.pack(">I", len(user)) + user.encode())
        assert self.recv()[0] == SSH_SMSG_FAILURE
        self.send(SSH_CMSG_AUTH_PASSWORD, struct.pack(">I", len(password)) + password.encode())
        return self.recv()[0]

    def close(self):
        self.sock.close()


def attack_blocks(nblocks):
    """Distinct random blocks with copies of block 0 placed so that the
    detector's CRC over the equal-block pattern is 0 (the CRC is linear:
    solve for the copies' positions over GF(2))."""

    def syndrome(p):
        crc = 0
        for i in range(nblocks):
            crc = deattack_crc_update(crc, 1 if i == p else 0)
            crc = deattack_crc_update(crc, 0)
        return crc

    basis = {}
    for p in range(1, nblocks):
        v, m = syndrome(p), 1 << p
        while v:
            top = v.bit_length() - 1
            if top not in basis:
                basis[top] = (v, m)
                break
            v ^= basis[top][0]
            m ^= basis[top][1]
    v, m = syndrome(0), 0
    while v:
        top = v.bit_length() - 1
        v ^= basis[top][0]
        m ^= basis[top][1]
    blocks = [os.urandom(8) for _ in range(nblocks)]
    for p in range(1, nblocks):
        if m >> p & 1:
            blocks[p] = blocks[0]
    return blocks


@unittest.skipUnless(harness.is_root(), "needs root")
@unittest.skipUnless(harness.have_program("velkd"), "velkd is not built")
class Protocol1WireTest(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.d = self.velkd("yes")

    def velkd(self, privsep):
        config = "UsePAM no\nUseDNS no\nProtocol 2,1\nUsePrivilegeSeparation %s\n" % privsep
        d = harness.Velkd(self, config, key_types=("rsa1", "rsa"), log_level="INFO")
        d.start()
        return d

    def client(self, d=None):
        c = RawClient((d or self.d).port)
        self.addCleanup(c.close)
        return c

    def assertDisconnects(self, message, count=1):
        self.d.wait_for_log("Disconnecting: " + message, count=count)

    def test_key_exchange_checks(self):
        # A cookie with a changed byte.
        c2 = self.client()
        c2.read_public_key()
        bad = c2.cookie[:7] + bytes([c2.cookie[7] ^ 1])
        c2.send(SSH_CMSG_SESSION_KEY, bytes([SSH_CIPHER_3DES]) + bad + mp1(12345) + struct.pack(">I", 3))
        self.assertDisconnects("IP Spoofing check bytes do not match.")
        # DES is not offered by the daemon.
        c3 = self.client()
        c3.read_public_key()
        self.assertFalse(c3.ciphers & (1 << SSH_CIPHER_DES))
        c3.send(SSH_CMSG_SESSION_KEY, bytes([SSH_CIPHER_DES]) + c3.cookie + mp1(12345) + struct.pack(">I", 3))
        self.assertDisconnects("Warning: client selects unsupported cipher.")

    def test_garbage_session_key_gets_success_then_the_first_packet_fails(self):
        c = self.client()
        c.kex(encrypted_key=secrets.randbits(2000))
        # The daemon answers under its fake key: its SUCCESS does not decrypt for us.
        with self.assertRaises(AssertionError):
            c.recv()
        c.send(SSH_CMSG_USER, struct.pack(">I", len(USER)) + USER.encode())
        self.d.wait_for_log("do_connection: generating a fake encryption key")
        self.assertDisconnects("Corrupted check bytes on input.")

    def keyed_client(self):
        c = self.client()
        c.kex()
        self.assertEqual(c.recv()[0], SSH_SMSG_SUCCESS)
        return c

    def send_ciphertext(self, c, blocks, length=None):
        body = b"".join(blocks)
        if length is None:
            length = len(body) - 3  # padded back to len(body)
        c.sock.sendall(struct.pack(">I", length) + body)

    def test_crafted_ciphertext(self):
        cases = [
            ("attack pattern", attack_blocks(100), "crc32 compensation attack: network attack detected"),
            ("34 copies of a block",
             [b"\x11" * 8 if i % 9 == 0 and i < 9 * 34 else os.urandom(8) for i in range(400)],
             "deattack denial of service detected"),
        ]
        for name, blocks, message in cases:
            with self.subTest(name):
                self.send_ciphertext(self.keyed_client(), blocks)
                self.assertDisconnects(message)
        # A flipped bit in a well-formed packet.
        c = self.keyed_client()
        wire = bytearray(c.frame(SSH_CMSG_STDIN_DATA, struct.pack(">I", 64) + b"x" * 64))
        wire[30] ^= 0x08
        c.sock.sendall(bytes(wire))
        self.assertDisconnects("Corrupted check bytes on input.", count=1)

    def test_length_limits(self):
        for length, message in ((4, "Bad packet length 4."), (262145, "Bad packet length 262145.")):
            with self.subTest(length=length):
                c = self.keyed_client()
                c.sock.sendall(struct.pack(">I", length) + os.urandom(8))
                self.assertDisconnects(message)
        # The longest length passes the detector and reaches the CRC check.
        c = self.keyed_client()
        c.sock.sendall(struct.pack(">I", 262144) + os.urandom(262152))
        self.assertDisconnects("Corrupted check bytes on input.")

    def test_max_packet_size_request(self):
        c = self.client()
        c.kex()
        self.assertEqual(c.login(USER, PASSWORD), SSH_SMSG_SUCCESS)
        c.send(SSH_CMSG_MAX_PACKET_SIZE, struct.pack(">I", 1024))
        self.assertEqual(c.recv()[0], SSH_SMSG_FAILURE)
        c.send(SSH_CMSG_MAX_PACKET_SIZE, struct.pack(">I", 16384))
        self.assertEqual(c.recv()[0], SSH_SMSG_SUCCESS)


    def test_session_requests(self):
        c = self.client()
        c.kex()
        self.assertEqual(c.login(USER, PASSWORD), SSH_SMSG_SUCCESS)
        # A window size before the shell, and compression levels out of range.
        c.send(SSH_CMSG_WINDOW_SIZE, struct.pack(">IIII", 24, 80, 0, 0))
        self.assertEqual(c.recv()[0], SSH_SMSG_FAILURE)
        for level in (0, 10):
            c.send(SSH_CMSG_REQUEST_COMPRESSION, struct.pack(">I", level))
            ptype, data = c.recv()
            self.assertEqual(ptype, SSH_MSG_DEBUG)
            self.assertIn(b"Received invalid compression level %d." % level, data)
            self.assertEqual(c.recv()[0], SSH_SMSG_FAILURE)
        c.send(SSH_CMSG_REQUEST_COMPRESSION, struct.pack(">I", 6))
        self.assertEqual(c.recv()[0], SSH_SMSG_SUCCESS)
        c.start_compression()
        # A second request is refused; the connection goes on compressed.
        c.send(SSH_CMSG_REQUEST_COMPRESSION, struct.pack(">I", 6))
        self.assertEqual(c.recv()[0], SSH_SMSG_FAILURE)
        c.send(SSH_CMSG_EXEC_CMD, struct.pack(">I", 10) + b"echo hello")
        self.assertEqual(c.recv(), (SSH_SMSG_STDOUT_DATA, struct.pack(">I", 6) + b"hello\n"))


    def test_a_wrong_rsa_answer_leaves_no_key_options_behind(self):
        account = pwd.getpwnam(USER)
        n = rsa.generate_private_key(65537, 1024).public_key().public_numbers()
        velkdir = os.path.join(account.pw_dir, ".velk")
        os.makedirs(velkdir, exist_ok=True)
        os.chown(velkdir, account.pw_uid, account.pw_gid)
        authorized = os.path.join(velkdir, "authorized_keys")
        with open(authorized, "w") as f:
            f.write('command="echo forced" %d %d %d\n' % (n.n.bit_length(), n.e, n.n))
        os.chown(authorized, account.pw_uid, account.pw_gid)
        os.chmod(authorized, 0o600)
        self.addCleanup(os.unlink, authorized)
        for privsep in ("yes", "no"):
            with self.subTest(privsep=privsep):
                d = self.d if privsep == "yes" else self.velkd(privsep)
                c = self.client(d)
                c.kex()
                self.assertEqual(c.recv()[0], SSH_SMSG_SUCCESS)
                c.send(SSH_CMSG_USER, struct.pack(">I", len(USER)) + USER.encode())
                self.assertEqual(c.recv()[0], SSH_SMSG_FAILURE)
                c.send(SSH_CMSG_AUTH_RSA, mp1(n.n))
                self.assertEqual(c.recv()[0], SSH_SMSG_AUTH_RSA_CHALLENGE)
                c.send(SSH_CMSG_AUTH_RSA_RESPONSE, b"\0" * 16)
                ptype, _ = c.recv()
                if ptype == SSH_MSG_DEBUG:
                    ptype, _ = c.recv()
                self.assertEqual(ptype, SSH_SMSG_FAILURE)
                c.send(SSH_CMSG_AUTH_PASSWORD, struct.pack(">I", len(PASSWORD)) + PASSWORD.encode())
                ptype, _ = c.recv()
                self.assertEqual(ptype, SSH_SMSG_SUCCESS)
                c.send(SSH_CMSG_EXEC_CMD, struct.pack(">I", 10) + b"echo hello")
                ptype, data = c.recv()
                while ptype == SSH_MSG_DEBUG:  # the options' notes, queued while the line was read
                    ptype, data = c.recv()
                self.assertEqual((ptype, data), (SSH_SMSG_STDOUT_DATA, struct.pack(">I", 6) + b"hello\n"))


class FakeServer:
    """A protocol-1 server of our own for velk -1: its own keys, key
    exchange and framing; after the user it sends one TIS challenge, then
    serves the command with a fixed answer."""

    def __init__(self, challenge=b"", auths=1 << 5, user_success=False):
        self.challenge = challenge
        self.auths = auths
        self.user_success = user_success
        self.host_key = rsa.generate_private_key(65537, 1024)
        self.server_key = rsa.generate_private_key(65537, 768)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.responses = []
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def known_hosts_line(self):
        n = self.host_key.public_key().public_numbers()
        return "[127.0.0.1]:%d %d %d %d\n" % (self.port, n.n.bit_length(), n.e, n.n)

    def run(self):
        try:
            conn, _ = self.listener.accept()
            self.listener.close()
            conn.settimeout(TIMEOUT)
            with conn:
                self.serve(conn)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e

    def serve(self, conn):
        c = RawClient.__new__(RawClient)
        c.sock, c.buf, c.enc, c.dec, c.zout, c.zin = conn, b"", None, None, None, None
        conn.sendall(b"SSH-1.5-FakeServer_1.0\n")
        while not c.buf.endswith(b"\n"):
            c.buf += conn.recv(1)
        c.buf = b""
        cookie = os.urandom(8)
        sn = self.server_key.public_key().public_numbers()
        hn = self.host_key.public_key().public_numbers()
        msg = cookie
        for n in (sn, hn):
            msg += struct.pack(">I", n.n.bit_length()) + mp1(n.e) + mp1(n.n)
        msg += struct.pack(">III", 2, 1 << SSH_CIPHER_3DES, self.auths)  # flags, 3DES, methods
        c.send(SSH_SMSG_PUBLIC_KEY, msg)
        ptype, data = c.recv()
        assert ptype == SSH_CMSG_SESSION_KEY, ptype
        assert data[0] == SSH_CIPHER_3DES and data[1:9] == cookie
        bits = struct.unpack(">H", data[9:11])[0]
        value = data[11:11 + (bits + 7) // 8]
        for k in (self.host_key, self.server_key):  # the larger modulus first
            value = k.decrypt(value.rjust(k.key_size // 8, b"\0"), padding.PKCS1v15())
        sid = hashlib.md5(int_bytes(hn.n) + int_bytes(sn.n) + cookie).digest()
        key = value.rjust(32, b"\0")
        key = bytes(a ^ b for a, b in zip(key[:16], sid)) + key[16:]
        c.enc, c.dec = Des3(key, True), Des3(key, False)
        c.send(SSH_SMSG_SUCCESS)
        assert c.recv()[0] == SSH_CMSG_USER
        if self.user_success:
            c.send(SSH_SMSG_SUCCESS)
            return self.serve_session(c, conn)
        c.send(SSH_SMSG_FAILURE)
        assert c.recv()[0] == SSH_CMSG_AUTH_TIS
        c.send(SSH_SMSG_AUTH_TIS_CHALLENGE, struct.pack(">I", len(self.challenge)) + self.challenge)
        ptype, data = c.recv()
        assert ptype == SSH_CMSG_AUTH_TIS_RESPONSE, ptype
        self.responses.append(data[4:4 + struct.unpack(">I", data[:4])[0]].rstrip(b"\0"))
        c.send(SSH_SMSG_SUCCESS)
        self.serve_session(c, conn)

    @staticmethod
    def serve_session(c, conn):
        while True:
            ptype, data = c.recv()
            if ptype in (SSH_CMSG_EXEC_CMD, SSH_CMSG_EXEC_SHELL):
                c.send(SSH_SMSG_STDOUT_DATA, struct.pack(">I", 3) + b"ok\n")
                c.send(SSH_SMSG_EXITSTATUS, struct.pack(">I", 7))
            elif ptype == SSH_CMSG_EXIT_CONFIRMATION:
                conn.close()
                return
            elif ptype not in (SSH_CMSG_STDIN_DATA, SSH_CMSG_EOF, SSH_MSG_IGNORE):
                c.send(SSH_SMSG_FAILURE)


@unittest.skipUnless(harness.have_program("velk"), "velk is not built")
class VelkAgainstFakeServerTest(harness.VelkTestCase):
    def velk(self, server):
        known = self.write_file("known_hosts", server.known_hosts_line())
        askpass = self.write_file("askpass", '#!/bin/sh\nprintf "%%s" "$1" > %s\necho tis-answer\n'
                                  % self.path("prompt"), mode=0o755)
        home = self.path("home")
        os.makedirs(home, exist_ok=True)
        return harness.run([harness.program("velk"), "-1", "-F", "/dev/null", "-p", str(server.port), "-l", "u",
                            "-o", "UserKnownHostsFile=" + known, "-o", "GlobalKnownHostsFile=/dev/null",
                            "-o", "StrictHostKeyChecking=yes", "127.0.0.1", "true"],
                           env={"HOME": home, "DISPLAY": ":0", "VELK_ASKPASS": askpass}, timeout=TIMEOUT)

    def test_login_without_methods_and_without_any(self):
        server = FakeServer(user_success=True)
        r = self.velk(server)
        server.thread.join(TIMEOUT)
        self.assertIsNone(server.error)
        self.assertEqual((r.returncode, r.stdout), (7, b"ok\n"), r.stderr)
        server = FakeServer(auths=0)
        r = self.velk(server)
        self.assertEqual(r.returncode, 255)
        self.assertIn(b"velk_userauth1: server supports no auth methods", r.stderr)

    def test_tis_challenge_is_shown_visible(self):
        server = FakeServer(b"Code\x1b[2J for\x01 you:")
        r = self.velk(server)
        server.thread.join(TIMEOUT)
        self.assertIsNone(server.error)
        self.assertEqual((r.returncode, r.stdout), (7, b"ok\n"), r.stderr)
        self.assertEqual(server.responses, [b"tis-answer"])
        with open(self.path("prompt"), "rb") as f:
            self.assertEqual(f.read(), b"Code\\033[2J for\\001 you:\nResponse: ")


if __name__ == "__main__":
    unittest.main()
