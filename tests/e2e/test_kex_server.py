"""The daemon's key exchange against independent clients.

velkd runs one connection in inetd mode on a loopback TCP pair, inside a
private mount namespace whose /usr/local/etc holds our own moduli file (the
standards' MODP primes, read through the crypto library). paramiko and
asyncssh complete every method with every host-key type and must receive the
host key of velkd's key file; a raw client sends bad public values and bad
group-exchange requests. velkd ends a connection right after the key
exchange, so the helper test-helper-kexserver (the same key exchange followed
by service and authentication replies) proves that the derived keys carry
traffic both ways and survive re-exchanges started by either side. ssh-audit
checks the advertised algorithm lists.
"""

import asyncio
import base64
import contextlib
import ctypes
import ctypes.util
import importlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import warnings
from unittest import mock

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh
    import paramiko
    import paramiko.kex_gex

VELKD = harness.program("velkd")
KEYGEN = harness.program("velk-keygen")
KEXSERVER = harness.helper("kexserver")

METHODS = [
    "diffie-hellman-group1-sha1",
    "diffie-hellman-group14-sha1",
    "diffie-hellman-group-exchange-sha1",
    "diffie-hellman-group-exchange-sha256",
    "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp521",
]
GEX_METHODS = METHODS[2:4]
# File name, velk-keygen arguments, algorithm name.
HOST_KEYS = [
    ("rsa", ["-t", "rsa", "-b", "2048"], "ssh-rsa"),
    ("dsa", ["-t", "dsa"], "ssh-dss"),
    ("ecdsa256", ["-t", "ecdsa", "-b", "256"], "ecdsa-sha2-nistp256"),
    ("ecdsa384", ["-t", "ecdsa", "-b", "384"], "ecdsa-sha2-nistp384"),
    ("ecdsa521", ["-t", "ecdsa", "-b", "521"], "ecdsa-sha2-nistp521"),
]
MODULI_SIZES = [1024, 2048, 4096, 8192]

# Mounts a private /usr/local/etc with the moduli file given as $1, then runs the rest.
NAMESPACE_SCRIPT = ('mount -t tmpfs -o mode=755 velk-test /usr/local/etc || exit 97; '
                    'if [ -n "$1" ]; then cp "$1" /usr/local/etc/moduli || exit 98; fi; '
                    'shift; exec "$@"')


def rfc_primes():
    """The MODP primes of RFC 2409 and RFC 3526 as the crypto library has them."""
    lib = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
    lib.BN_bn2hex.restype = ctypes.c_void_p
    lib.BN_bn2hex.argtypes = [ctypes.c_void_p]
    lib.CRYPTO_free.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.BN_free.argtypes = [ctypes.c_void_p]
    primes = {}
    for bits, name in [(1024, "BN_get_rfc2409_prime_1024"), (2048, "BN_get_rfc3526_prime_2048"),
                       (3072, "BN_get_rfc3526_prime_3072"), (4096, "BN_get_rfc3526_prime_4096"),
                       (6144, "BN_get_rfc3526_prime_6144"), (8192, "BN_get_rfc3526_prime_8192")]:
        fn = getattr(lib, name)
        fn.restype = ctypes.c_void_p
        fn.argtypes = [ctypes.c_void_p]
        bn = fn(None)
        text = lib.BN_bn2hex(bn)
        primes[bits] = ctypes.string_at(text).decode()
        lib.CRYPTO_free(text, b"", 0)
        lib.BN_free(bn)
    return primes


def tcp_pair():
    """Two connected loopback TCP sockets (asyncssh wants TCP)."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        client = socket.create_connection(listener.getsockname())
        server, _ = listener.accept()
    return client, server


def mpint(x):
    if x == 0:
        return b"\0\0\0\0"
    if x < 0:
        n = (x.bit_length() + 8) // 8
        b = x.to_bytes(n, "big", signed=True)
    else:
        b = x.to_bytes(x.bit_length() // 8 + 1, "big")
    return struct.pack(">I", len(b)) + b


def string(b):
    return struct.pack(">I", len(b)) + b


class RawClient:
    """Plaintext packets before NEWKEYS, enough to send crafted method messages."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(harness.DEFAULT_TIMEOUT)
        self.buf = b""

    def _fill(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data

    def hello(self, version=b"RawTest_1.0"):
        self.sock.sendall(b"SSH-2.0-" + version + b"\r\n")
        self._fill(1)
        while b"\n" not in self.buf:
            self._fill(len(self.buf) + 1)
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r")

    def send(self, payload):
        pad = 8 - (len(payload) + 5) % 8
        if pad < 4:
            pad += 8
        self.sock.sendall(struct.pack(">IB", len(payload) + 1 + pad, pad) + payload + b"\0" * pad)

    def recv(self):
        self._fill(5)
        length, pad = struct.unpack(">IB", self.buf[:5])
        self._fill(4 + length)
        payload = self.buf[5:4 + length - pad]
        self.buf = self.buf[4 + length:]
        return payload

    def kexinit(self, kex, hostkey="ssh-rsa"):
        lists = [kex, hostkey, "aes128-ctr", "aes128-ctr", "hmac-sha1", "hmac-sha1", "none", "none", "", ""]
        body = bytes([20]) + os.urandom(16) + b"".join(string(x.encode()) for x in lists) + b"\0" + b"\0" * 4
        self.send(body)

    def disconnect_reason(self):
        """The description of the DISCONNECT that ends the server's packets."""
        while True:
            p = self.recv()
            if p[0] == 1:
                (n,) = struct.unpack(">I", p[5:9])
                return p[9:9 + n].decode()


class KexServerTest(harness.VelkTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not harness.is_root():
            raise unittest.SkipTest("needs root (private mount namespace)")
        if not (os.access(VELKD, os.X_OK) and os.access(KEYGEN, os.X_OK) and os.access(KEXSERVER, os.X_OK)):
            raise unittest.SkipTest("velkd, velk-keygen or test-helper-kexserver is not built")
        harness.ensure_privsep()
        cls.keydir = tempfile.mkdtemp(prefix="velk-kex-keys-")
        cls.blobs = {}
        for name, args, alg in HOST_KEYS:
            path = os.path.join(cls.keydir, name)
            harness.run([KEYGEN, "-q", "-N", "", "-f", path] + args, check=True)
            with open(path + ".pub") as f:
                fields = f.read().split()
            assert fields[0] == alg, fields[0]
            cls.blobs[name] = base64.b64decode(fields[1])
        cls.primes = rfc_primes()
        cls.moduli = os.path.join(cls.keydir, "moduli")
        with open(cls.moduli, "w") as f:
            f.write("# test groups\n")
            for bits in MODULI_SIZES:
                f.write("20240101000000 2 6 100 %d 2 %s\n" % (bits - 1, cls.primes[bits]))

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "keydir"):
            shutil.rmtree(cls.keydir, ignore_errors=True)
        super().tearDownClass()

    # ---- Servers ----

    def config(self, keys=("rsa",), extra=""):
        text = "UsePrivilegeSeparation no\nProtocol 2\nLogLevel DEBUG1\n"
        for k in keys:
            text += "HostKey %s\n" % os.path.join(self.keydir, k)
        return self.write_file("velkd_config", text + extra)

    def in_namespace(self, argv, moduli=True):
        return (["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", NAMESPACE_SCRIPT, "sh",
                 self.moduli if moduli else ""] + argv)

    def start(self, keys=("rsa",), extra="", helper=False, moduli=True):
        """One connection's server on a TCP pair; returns (client socket, process, log path)."""
        cfg = self.config(keys, extra)
        argv = [KEXSERVER, cfg] if helper else [VELKD, "-i", "-e", "-d", "-f", cfg]
        client, server = tcp_pair()
        log = self.path("server-%d.log" % time.monotonic_ns())
        with open(log, "w") as logf:
            proc = self.procs.start(self.in_namespace(argv, moduli), stdin=server, stdout=server, stderr=logf)
        server.close()
        self.addCleanup(client.close)
        return client, proc, log

    def finish(self, proc, log):
        """Waits for the connection process; returns (status, log text)."""
        try:
            status = proc.wait(timeout=harness.DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.procs.stop(proc)
            status = None
        with open(log) as f:
            return status, f.read()

    def wait_for_log(self, log, text, count):
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while time.monotonic() < deadline:
            with open(log) as f:
                if f.read().count(text) >= count:
                    return
            time.sleep(0.05)
        self.fail("%r did not appear %d times in the server log" % (text, count))

    # ---- paramiko ----

    def paramiko_kex(self, sock, method, alg):
        t = paramiko.Transport(sock)
        t.get_security_options().kex = (method,)
        t.get_security_options().key_types = (alg,)
        try:
            t.start_client(timeout=harness.DEFAULT_TIMEOUT)
        except EOFError:
            pass  # velkd closes right after the exchange, sometimes before paramiko looks
        return t

    def velkd_paramiko(self, method, key, alg, keys=None):
        sock, proc, log = self.start(keys=keys or (key,))
        t = self.paramiko_kex(sock, method, alg)
        try:
            # paramiko sets host_key only after the signature over H verified.
            self.assertIsNotNone(t.host_key, "no verified host key")
            self.assertEqual(t.host_key.asbytes(), self.blobs[key])
            self.assertEqual(t.host_key_type, alg)
            return t
        finally:
            t.close()
            status, text = self.finish(proc, log)
            self.assertIn("KEX done", text, text[-2000:])

    def test_paramiko_every_method_with_every_host_key(self):
        for method in METHODS:
            for key, _, alg in HOST_KEYS:
                with self.subTest(method=method, key=key):
                    self.velkd_paramiko(method, key, alg)

    def test_paramiko_chooses_among_several_host_keys(self):
        keys = ("rsa", "dsa", "ecdsa256")
        for key, alg in [("rsa", "ssh-rsa"), ("dsa", "ssh-dss"), ("ecdsa256", "ecdsa-sha2-nistp256")]:
            with self.subTest(key=key):
                self.velkd_paramiko("ecdh-sha2-nistp256", key, alg, keys=keys)

    def test_each_ecdsa_curve_gets_its_own_host_key(self):
        # One key type covers every curve: the lookup must match the curve asked for.
        keys = ("ecdsa256", "ecdsa384", "ecdsa521")
        for key, alg in [("ecdsa384", "ecdsa-sha2-nistp384"), ("ecdsa521", "ecdsa-sha2-nistp521"),
                         ("ecdsa256", "ecdsa-sha2-nistp256")]:
            with self.subTest(key=key):
                self.velkd_paramiko("ecdh-sha2-nistp256", key, alg, keys=keys)

    # ---- asyncssh ----

    def asyncssh_connect(self, sock, method, alg, trusted_key, **kwargs):
        class Tunnel:
            async def create_connection(self, factory, host, port):
                return await asyncio.get_running_loop().create_connection(factory, sock=sock)

        async def run():
            conn = await asyncssh.connect("localhost", tunnel=Tunnel(), known_hosts=([trusted_key], [], []),
                                          kex_algs=[method], server_host_key_algs=[alg], username="nobody",
                                          password="wrong", client_keys=None, agent_path=None,
                                          preferred_auth="password", **kwargs)
            conn.close()

        try:
            asyncio.run(asyncio.wait_for(run(), harness.DEFAULT_TIMEOUT))
        except Exception as e:  # the outcome is the type of the failure
            return e
        return None

    def public_key(self, key):
        return asyncssh.read_public_key(os.path.join(self.keydir, key + ".pub"))

    def test_asyncssh_every_method_with_every_host_key(self):
        for method in METHODS:
            for key, _, alg in HOST_KEYS:
                with self.subTest(method=method, key=key):
                    sock, proc, log = self.start(keys=(key,))
                    err = self.asyncssh_connect(sock, method, alg, self.public_key(key))
                    status, text = self.finish(proc, log)
                    # The exchange completed on both sides: velkd finished it, and
                    # asyncssh went on to authentication, which was refused or
                    # found the connection closed.
                    self.assertIsInstance(err, (ConnectionError, asyncssh.ConnectionLost, asyncssh.PermissionDenied),
                                          repr(err))
                    self.assertIn("KEX done", text, text[-2000:])

    def test_asyncssh_refuses_a_host_key_other_than_the_trusted_one(self):
        sock, proc, log = self.start(keys=("ecdsa384",))
        err = self.asyncssh_connect(sock, "ecdh-sha2-nistp256", "ecdsa-sha2-nistp384", self.public_key("rsa"))
        self.finish(proc, log)
        self.assertIsInstance(err, asyncssh.HostKeyNotVerifiable)

    # ---- Traffic after the exchange and re-exchanges (helper) ----

    def test_derived_keys_carry_traffic_and_survive_both_kinds_of_reexchange(self):
        for method, key, alg in [("diffie-hellman-group1-sha1", "dsa", "ssh-dss"),
                                 ("diffie-hellman-group14-sha1", "rsa", "ssh-rsa"),
                                 ("diffie-hellman-group-exchange-sha1", "ecdsa256", "ecdsa-sha2-nistp256"),
                                 ("diffie-hellman-group-exchange-sha256", "rsa", "ssh-rsa"),
                                 ("ecdh-sha2-nistp256", "ecdsa384", "ecdsa-sha2-nistp384"),
                                 ("ecdh-sha2-nistp384", "rsa", "ssh-rsa"),
                                 ("ecdh-sha2-nistp521", "ecdsa521", "ecdsa-sha2-nistp521")]:
            with self.subTest(method=method):
                sock, proc, log = self.start(keys=(key,), helper=True)
                t = self.paramiko_kex(sock, method, alg)
                try:
                    self.assertEqual(t.host_key.asbytes(), self.blobs[key])
                    session_id = t.session_id
                    for _ in range(2):
                        with self.assertRaises(paramiko.BadAuthenticationType) as cm:
                            t.auth_none("nobody")
                        self.assertEqual(cm.exception.allowed_types, ["password"])
                    # After the second refusal the server starts a new exchange.
                    self.wait_for_log(log, "VELK2_MSG_NEWKEYS received", 2)
                    # paramiko may not have taken the server's NEWKEYS yet; a
                    # KEXINIT of its own sent before then would end up inside
                    # that finished exchange.
                    self.assertTrue(t.clear_to_send.wait(harness.DEFAULT_TIMEOUT),
                                    "paramiko did not finish the server's exchange")
                    t.renegotiate_keys()
                    self.wait_for_log(log, "VELK2_MSG_NEWKEYS received", 3)
                    with self.assertRaises(paramiko.BadAuthenticationType):
                        t.auth_none("nobody")
                    self.assertEqual(t.session_id, session_id)
                finally:
                    t.close()
                status, text = self.finish(proc, log)
                self.assertIn("session_id " + session_id.hex(), text)
                self.assertEqual(text.count("userauth request for nobody"), 3)

    def test_asyncssh_reaches_authentication(self):
        for method in METHODS:
            with self.subTest(method=method):
                sock, proc, log = self.start(keys=("dsa", "ecdsa521"), helper=True)
                err = self.asyncssh_connect(sock, method, "ssh-dss", self.public_key("dsa"))
                self.assertIsInstance(err, asyncssh.PermissionDenied, repr(err))
                status, text = self.finish(proc, log)
                self.assertIn("userauth request for nobody", text)

    # ---- Group exchange ----

    def gex(self, method, min_bits, preferred, max_bits, old_style=False, key="rsa", moduli=True):
        """paramiko's group exchange with the given request; returns (transport, status, log, p)."""
        sock, proc, log = self.start(keys=(key,), moduli=moduli)
        seen = {}
        parse_group = paramiko.kex_gex.KexGex._parse_kexdh_gex_group

        def record_group(kex, m):
            result = parse_group(kex, m)
            seen["p"] = kex.p
            return result

        patches = [mock.patch.object(paramiko.kex_gex.KexGex, "_parse_kexdh_gex_group", record_group),
                   mock.patch.object(paramiko.kex_gex.KexGex, "min_bits", min_bits),
                   mock.patch.object(paramiko.kex_gex.KexGex, "preferred_bits", preferred),
                   mock.patch.object(paramiko.kex_gex.KexGex, "max_bits", max_bits)]
        if old_style:
            start = paramiko.kex_gex.KexGex.start_kex
            patches.append(mock.patch.object(paramiko.kex_gex.KexGex, "start_kex",
                                             lambda self: start(self, _test_old_style=True)))
        with contextlib.ExitStack() as stack:
            for p in patches:
                stack.enter_context(p)
            try:
                t = self.paramiko_kex(sock, method, "ssh-rsa")
            except paramiko.SSHException:
                t = None
        if t is not None:
            t.close()
        status, text = self.finish(proc, log)
        return t, status, text, seen.get("p")

    def test_group_exchange_gives_the_size_asked_for(self):
        for method in GEX_METHODS:
            for bits in (1024, 2048, 4096):
                with self.subTest(method=method, bits=bits):
                    t, status, text, p = self.gex(method, 1024, bits, 8192)
                    self.assertIsNotNone(t.host_key, text[-2000:])
                    self.assertEqual(p, int(self.primes[bits], 16))
                    self.assertIn("VELK2_MSG_KEX_DH_GEX_REQUEST received", text)
                    self.assertIn("KEX done", text)

    def test_old_style_request(self):
        for method in GEX_METHODS:
            for bits in (2048, 4096):
                with self.subTest(method=method, bits=bits):
                    t, status, text, p = self.gex(method, 1024, bits, 8192, old_style=True)
                    # The signature covers a hash of the single size.
                    self.assertIsNotNone(t.host_key, text[-2000:])
                    self.assertEqual(p.bit_length(), bits)
                    self.assertIn("VELK2_MSG_KEX_DH_GEX_REQUEST_OLD received", text)
                    self.assertIn("KEX done", text)

    def test_request_limits_are_clamped_but_hashed_as_sent(self):
        # (512, 1024, 2048) chooses within 1024..2048; (1024, 16384, 16384)
        # within 1024..8192 for 8192 bits. paramiko hashes what it sent.
        for req, bits in [((512, 1024, 2048), 1024), ((1024, 16384, 16384), 8192), ((512, 768, 8192), 1024)]:
            with self.subTest(request=req):
                t, status, text, p = self.gex("diffie-hellman-group-exchange-sha256", *req)
                self.assertIsNotNone(t.host_key, text[-2000:])
                self.assertEqual(p.bit_length(), bits)
                self.assertIn("KEX done", text)

    def test_bad_requests_end_the_connection(self):
        cases = [((2048, 1024, 4096), False, "DH_GEX_REQUEST, bad parameters: 2048 !< 1024 !< 4096"),
                 ((1024, 8192, 4096), False, "DH_GEX_REQUEST, bad parameters: 1024 !< 8192 !< 4096"),
                 ((1024, 512, 8192), True, "DH_GEX_REQUEST, bad parameters: 1024 !< 512 !< 8192")]
        for req, old, message in cases:
            with self.subTest(message=message):
                t, status, text, _ = self.gex("diffie-hellman-group-exchange-sha1", *req, old_style=old)
                self.assertIn(message, text)
                self.assertEqual(status, 255)
                self.assertNotIn("KEX done", text)

    def test_the_shipped_moduli_file(self):
        """data/moduli, which the install step puts in place: an RFC 3526 group of every size asked for."""
        self.moduli = os.path.join(harness.SOURCE_DIR, "data", "moduli")
        with open(self.moduli) as f:
            lines = [l.split() for l in f if not l.startswith("#")]
        self.assertEqual([(l[1], l[4], l[5], l[6]) for l in lines],
                         [("2", str(bits - 1), "2", self.primes[bits]) for bits in (2048, 3072, 4096, 6144, 8192)])
        for bits in (3072, 4096, 6144, 8192):
            with self.subTest(bits=bits):
                t, status, text, p = self.gex("diffie-hellman-group-exchange-sha256", 1024, bits, 8192)
                self.assertIsNotNone(t.host_key, text[-2000:])
                self.assertEqual(p, int(self.primes[bits], 16))
                self.assertIn("KEX done", text)
        # asyncssh, with the size it asks for patched.
        kex_dh = importlib.import_module("asyncssh.kex_dh")
        init_group = kex_dh._KexDHGex._init_group
        for bits in (3072, 6144):
            with self.subTest(client="asyncssh", bits=bits):
                seen = {}

                def record(kex, g, p):
                    seen["p"] = p
                    return init_group(kex, g, p)

                with mock.patch.object(kex_dh, "KEX_DH_GEX_PREFERRED_SIZE", bits), \
                        mock.patch.object(kex_dh, "KEX_DH_GEX_MAX_SIZE", 8192), \
                        mock.patch.object(kex_dh._KexDHGex, "_init_group", record):
                    sock, proc, log = self.start(keys=("rsa",))
                    self.asyncssh_connect(sock, "diffie-hellman-group-exchange-sha256", "ssh-rsa",
                                          self.public_key("rsa"))
                    status, text = self.finish(proc, log)
                self.assertEqual(seen.get("p"), int(self.primes[bits], 16), text[-2000:])
                self.assertIn("KEX done", text)

    def test_without_a_moduli_file_group_14_is_used(self):
        t, status, text, p = self.gex("diffie-hellman-group-exchange-sha256", 1024, 4096, 8192, moduli=False)
        self.assertIsNotNone(t.host_key, text[-2000:])
        self.assertEqual(p, int(self.primes[2048], 16))
        self.assertIn("WARNING: /usr/local/etc/moduli does not exist, using fixed modulus", text)

    # ---- Invalid public values (raw client) ----

    def raw_exchange(self, method, send_init):
        """send_init returns True when it completed the exchange (then the client leaves)."""
        sock, proc, log = self.start(keys=("rsa",))
        raw = RawClient(sock)
        self.assertTrue(raw.hello().startswith(b"SSH-2.0-Taldrin_6.2"))
        self.assertEqual(raw.recv()[0], 20)  # the server's KEXINIT
        raw.kexinit(method)
        reason = None
        if send_init(raw):
            sock.close()
        else:
            with contextlib.suppress(EOFError, OSError):
                reason = raw.disconnect_reason()
        status, text = self.finish(proc, log)
        return reason, status, text

    def test_invalid_client_dh_values_are_refused(self):
        p1 = int(self.primes[1024], 16)
        p14 = int(self.primes[2048], 16)
        for method, p in [("diffie-hellman-group1-sha1", p1), ("diffie-hellman-group14-sha1", p14)]:
            for name, e in [("0", 0), ("1", 1), ("2", 2), ("p-1", p - 1), ("p", p), ("-3", -3)]:
                with self.subTest(method=method, e=name):
                    reason, status, text = self.raw_exchange(
                        method, lambda raw, e=e: raw.send(bytes([30]) + mpint(e)))
                    self.assertEqual(status, 255, text[-2000:])
                    self.assertNotIn("KEX done", text)
                    if e >= 0:
                        self.assertEqual(reason, "bad client public DH value")
                        self.assertIn("Disconnecting: bad client public DH value", text)

    def test_invalid_group_exchange_value_is_refused(self):
        def send(raw):
            raw.send(bytes([34]) + struct.pack(">III", 1024, 2048, 8192))
            group = raw.recv()
            self.assertEqual(group[0], 31)
            raw.send(bytes([32]) + mpint(1))

        reason, status, text = self.raw_exchange("diffie-hellman-group-exchange-sha256", send)
        self.assertEqual(reason, "bad client public DH value")
        self.assertEqual(status, 255)

    def test_invalid_client_points_are_refused(self):
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.hazmat.primitives import serialization
        good = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        off_curve = good[:-1] + bytes([good[-1] ^ 1])
        cases = [("off the curve", off_curve), ("infinity", b"\0"), ("compressed", bytes([2]) + good[1:33]),
                 ("other curve", ec.generate_private_key(ec.SECP384R1()).public_key().public_bytes(
                     serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint))]
        for name, point in cases:
            with self.subTest(point=name):
                reason, status, text = self.raw_exchange(
                    "ecdh-sha2-nistp256", lambda raw, point=point: raw.send(bytes([30]) + string(point)))
                self.assertEqual(status, 255, text[-2000:])
                self.assertNotIn("KEX done", text)
        # On the curve but with a tiny x coordinate: decoded, then refused by the key check.
        reason, status, text = self.raw_exchange(
            "ecdh-sha2-nistp256", lambda raw: raw.send(bytes([30]) + string(small_x_point(good))))
        self.assertEqual(status, 255)
        self.assertIn("kexecdh_server: invalid client public key", text)
        # The same framing with a good point completes the exchange.
        def good_init(raw):
            raw.send(bytes([30]) + string(good))
            self.assertEqual(raw.recv()[0], 31)
            self.assertEqual(raw.recv()[0], 21)
            raw.send(bytes([21]))
            return True

        reason, status, text = self.raw_exchange("ecdh-sha2-nistp256", good_init)
        self.assertIn("KEX done", text)

    def test_peers_without_aes_are_offered_the_other_ciphers(self):
        def server_lists(ciphers):
            sock, proc, log = self.start(extra="Ciphers %s\n" % ciphers)
            raw = RawClient(sock)
            raw.hello(b"Taldrin_2.3.0")
            try:
                body = raw.recv()
            except (EOFError, OSError):
                body = None
            sock.close()
            status, text = self.finish(proc, log)
            if body is None:
                return None, text
            self.assertEqual(body[0], 20)
            lists, off = [], 17
            for _ in range(10):
                (n,) = struct.unpack(">I", body[off:off + 4])
                lists.append(body[off + 4:off + 4 + n].decode())
                off += 4 + n
            return lists, text

        lists, _ = server_lists("aes128-ctr,3des-cbc,aes256-cbc,blowfish-cbc")
        self.assertEqual(lists[2], "3des-cbc,blowfish-cbc")
        self.assertEqual(lists[3], "3des-cbc,blowfish-cbc")
        lists, text = server_lists("aes128-ctr,aes256-cbc")
        self.assertIsNone(lists)
        self.assertIn("No available ciphers found.", text)

    # ---- Advertised algorithms ----

    def audit(self, extra, keys):
        port = harness.free_port()
        cfg = self.config(keys, "Port %d\nListenAddress 127.0.0.1\n%s" % (port, extra))
        proc = self.procs.start(self.in_namespace([VELKD, "-D", "-e", "-f", cfg]))
        harness.wait_for_port(port, proc=proc)
        result = harness.run(["ssh-audit", "-j", "-t", "30", "-p", str(port), "127.0.0.1"], timeout=120)
        self.procs.stop(proc)
        return json.loads(result.stdout)

    def test_ssh_audit_lists_the_configured_algorithms_in_order(self):
        if shutil.which("ssh-audit") is None:
            self.skipTest("ssh-audit is not installed")
        kex = ["diffie-hellman-group14-sha1", "ecdh-sha2-nistp521", "diffie-hellman-group-exchange-sha256",
               "diffie-hellman-group1-sha1"]
        ciphers = ["aes256-ctr", "aes128-cbc", "aes128-ctr"]
        macs = ["hmac-sha2-512", "hmac-sha1", "hmac-md5"]
        report = self.audit("KexAlgorithms %s\nCiphers %s\nMACs %s\nCompression no\n"
                            % (",".join(kex), ",".join(ciphers), ",".join(macs)), ("ecdsa384", "rsa", "dsa"))
        self.assertEqual([k["algorithm"] for k in report["kex"]], kex)
        self.assertEqual([k["algorithm"] for k in report["key"]], ["ecdsa-sha2-nistp384", "ssh-rsa", "ssh-dss"])
        self.assertEqual(report["enc"], ciphers)
        self.assertEqual(report["mac"], macs)
        self.assertEqual(report["compression"], ["none"])
        self.assertEqual(report["banner"]["software"], "Taldrin_6.2")

    def test_ssh_audit_default_lists(self):
        if shutil.which("ssh-audit") is None:
            self.skipTest("ssh-audit is not installed")
        report = self.audit("Compression delayed\n", ("rsa",))
        self.assertEqual([k["algorithm"] for k in report["kex"]], METHODS[4:] + METHODS[3:1:-1] + METHODS[1::-1])
        self.assertEqual(report["compression"], ["none", "zlib" + vendor_at()])
        self.assertEqual(report["enc"][:5], ["aes128-ctr", "aes192-ctr", "aes256-ctr", "arcfour256", "arcfour128"])
        self.assertEqual(report["mac"][-2:], ["hmac-sha1-96", "hmac-md5-96"])


def small_x_point(sample):
    """A P-256 point with a small x, the curve's b taken from a sample point."""
    p = 2**256 - 2**224 + 2**192 + 2**96 - 1
    x0, y0 = int.from_bytes(sample[1:33], "big"), int.from_bytes(sample[33:], "big")
    b = (y0 * y0 - x0 ** 3 + 3 * x0) % p
    for x in range(1, 1000):
        rhs = (x ** 3 - 3 * x + b) % p
        y = pow(rhs, (p + 1) // 4, p)
        if y * y % p == rhs:
            return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")
    raise AssertionError("no small point found")


def vendor_at():
    config = os.path.join(harness.BUILD_DIR, "generated", "support", "config.h")
    with open(config) as f:
        return "@" + re.search(r'#define VELK_VENDOR_DOMAIN "([^"]+)"', f.read()).group(1)


if __name__ == "__main__":
    unittest.main()
