"""The privilege-separation monitor's protocol-1 requests against a scripted
fake child: the session key and session id, the RSA challenge dialog of
user and rhosts-RSA keys, and the protocol-1 key state.

test-helper-monitor_driver preauth1 serves the protocol-1 table; it
publishes its server key so that the fake child can encrypt a session key
to it and the host key. The monitor hands the child the plain challenge, so the
child can answer it right without the user's private key.
"""

import hashlib
import os
import pwd
import struct
import time
import unittest
import warnings

import harness
from test_monitor_requests import DRIVER, frame, run_driver, string, u32

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.asymmetric import padding, rsa

USER = "velkmon1"
PASSWORD = "Mon-itor-1-9"
SESSKEY, SESSID, PWNAM, AUTHPASSWORD, KEYALLOWED, KEYSTATE = 32, 34, 8, 12, 22, 26
RSA_KEYALLOWED, RSA_CHALLENGE, RSA_RESPONSE = 36, 38, 40
MON_KEY_RHOSTS_RSA = 3
COOKIE = b"\x42" * 8


def mpint(n):
    if n == 0:
        return string(b"")
    b = n.to_bytes((n.bit_length() + 8) // 8, "big")
    return string(b)


def read_mpint(data):
    (length,) = struct.unpack(">I", data[:4])
    return int.from_bytes(data[4:4 + length], "big"), data[4 + length:]


def int_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def rsa_blob(numbers):
    """A protocol-1 key as the monitor carries it: a protocol-2 RSA blob."""
    return string("ssh-rsa") + mpint(numbers.e) + mpint(numbers.n)


class State:
    """What the fake child learns on the way: keys, session id, challenge."""

    def __init__(self, test):
        self.test = test
        self.session_key = os.urandom(32)
        self.challenge = None


def sesskey(state):
    def step(c):
        server_n, server_e = state.test.wait_for_server_key()
        host = state.test.host_numbers
        state.sid = hashlib.md5(int_bytes(host.n) + int_bytes(server_n) + COOKIE).digest()
        value = int.from_bytes(bytes(a ^ b for a, b in zip(state.session_key[:16], state.sid)) +
                               state.session_key[16:], "big")
        keys = sorted([rsa.RSAPublicNumbers(server_e, server_n).public_key(), host.public_key()],
                      key=lambda k: k.public_numbers().n)
        encrypted = value
        for k in keys:
            encrypted = int.from_bytes(k.encrypt(int_bytes(encrypted), padding.PKCS1v15()), "big")
        c.send(frame(SESSKEY, mpint(encrypted)))
        answer = c.answer(SESSKEY + 1)
        state.test.assertEqual(struct.unpack(">I", answer[:4])[0], 0)
        decrypted, _ = read_mpint(answer[4:])
        state.test.assertEqual(decrypted, value)
    return step


def sessid(state, length=16):
    def step(c):
        sid = (state.sid * 2)[:length]
        c.send(frame(SESSID, sid))
    return step


def pwnam(c):
    c.send(frame(PWNAM, string(USER)))
    c.answer(PWNAM + 1)


def rsa_keyallowed(numbers, want):
    def step(c):
        c.send(frame(RSA_KEYALLOWED, mpint(numbers.n)))
        answer = c.answer(RSA_KEYALLOWED + 1)
        if struct.unpack(">I", answer[:4])[0] != want:
            raise AssertionError("RSA_KEYALLOWED answered %r" % answer[:8])
    return step


def rhosts_keyallowed(numbers, want, host="127.0.0.1"):
    def step(c):
        c.send(frame(KEYALLOWED, u32(MON_KEY_RHOSTS_RSA) + string(USER) + string(host) +
                     string(rsa_blob(numbers))))
        answer = c.answer(KEYALLOWED + 1)
        if struct.unpack(">I", answer[:4])[0] != want:
            raise AssertionError("KEYALLOWED answered %r" % answer[:8])
    return step


def rsa_challenge(state, numbers):
    def step(c):
        c.send(frame(RSA_CHALLENGE, string(rsa_blob(numbers))))
        state.challenge, _ = read_mpint(c.answer(RSA_CHALLENGE + 1))
    return step


def rsa_response(state, numbers, right=False, length=16, want=None):
    def step(c):
        response = b"\0" * length
        if right:
            # The monitor hands the child the plain challenge to encrypt: the
            # client's answer is its hash with the session id.
            response = hashlib.md5(state.challenge.to_bytes(32, "big") + state.sid).digest()
        c.send(frame(RSA_RESPONSE, string(rsa_blob(numbers)) + string(response)))
        if length == 16:
            result = struct.unpack(">I", c.answer(RSA_RESPONSE + 1)[:4])[0]
            if want is not None and result != want:
                raise AssertionError("RSA_RESPONSE answered %d" % result)
    return step


def keystate(state, cipher=3, key=None, ivs=(24, 24)):
    def step(c):
        m = u32(3) + u32(cipher) + string(key or state.session_key)
        m += string(b"\x01" * ivs[0]) + string(b"\x02" * ivs[1])
        m += string(b"") + string(b"")  # cipher contexts
        m += string(b"") + string(b"")  # compression records
        m += string(b"in-bytes") + string(b"out-bytes")
        c.send(frame(KEYSTATE, m))
    return step


def password(pw):
    def step(c):
        c.send(frame(AUTHPASSWORD, string(pw)))
        c.answer(AUTHPASSWORD + 1)
    return step


@unittest.skipUnless(harness.is_root(), "needs root")
class MonitorVelk1Requests(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_program(DRIVER)
        harness.ensure_privsep()
        harness.ensure_user(USER)
        harness.set_password(USER, PASSWORD)
        self.account = pwd.getpwnam(USER)
        keys = harness.make_host_keys(self.tmp, ("rsa1",))
        self.host_key = keys["rsa1"]
        with open(self.host_key + ".pub") as f:
            _, e, n = f.read().split()[:3]
        self.host_numbers = rsa.RSAPublicNumbers(int(e), int(n))
        self.user_numbers = rsa.generate_private_key(65537, 1024).public_key().public_numbers()
        self.other_numbers = rsa.generate_private_key(65537, 1024).public_key().public_numbers()
        self.server_key_file = self.path("server_key")
        self.write_user_files()

    def write_user_files(self):
        """The user's key in authorized_keys; the rhosts-RSA trust for 127.0.0.1."""
        home = self.account.pw_dir
        os.chmod(home, 0o755)
        velkdir = os.path.join(home, ".velk")
        os.makedirs(velkdir, exist_ok=True)
        os.chown(velkdir, self.account.pw_uid, self.account.pw_gid)
        os.chmod(velkdir, 0o700)
        n = self.user_numbers
        files = {
            os.path.join(velkdir, "authorized_keys"): "%d %d %d user\n" % (n.n.bit_length(), n.e, n.n),
            os.path.join(velkdir, "known_hosts"): self.known_host_line("127.0.0.1"),
            os.path.join(home, ".shosts"): "127.0.0.1 %s\n" % USER,
        }
        for path, text in files.items():
            with open(path, "w") as f:
                f.write(text)
            os.chown(path, self.account.pw_uid, self.account.pw_gid)
            os.chmod(path, 0o600)
            self.addCleanup(os.unlink, path)

    def known_host_line(self, name):
        n = self.user_numbers
        return "%s %d %d %d\n" % (name, n.n.bit_length(), n.e, n.n)

    def write_known_host(self, name):
        with open(os.path.join(self.account.pw_dir, ".velk", "known_hosts"), "w") as f:
            f.write(self.known_host_line(name))

    def wait_for_server_key(self):
        deadline = time.monotonic() + 30
        while not os.path.exists(self.server_key_file):
            if time.monotonic() > deadline:
                raise TimeoutError("the driver published no server key")
            time.sleep(0.02)
        with open(self.server_key_file) as f:
            n, e = f.read().split()
        return int(n, 16), int(e, 16)

    def run_monitor(self, steps):
        text = ("HostKey %s\nLogLevel DEBUG3\nUsePAM no\nUseDNS no\nProtocol 1\nPasswordAuthentication yes\n"
                "RhostsRSAAuthentication yes\nIgnoreRhosts no\nIgnoreUserKnownHosts no\n" % self.host_key)
        config = self.write_file("monitor_config", text)
        status, stdout, stderr, _ = run_driver(self, "preauth1", config, steps,
                                               env={"MONITOR_DRIVER_SERVER_KEY": self.server_key_file})
        return status, stdout, stderr

    def test_out_of_order_and_malformed_requests_end_the_monitor(self):
        st = State(self)
        start = [sesskey(st), sessid(st), pwnam]
        u, o = self.user_numbers, self.other_numbers
        cases = [
            ("a user lookup before the session key", [pwnam], r"monitor_read: unpermitted request 8"),
            ("a session id of 15 bytes", [sesskey(st), sessid(st, 15)], r"mm_answer_sessid: bad velk1 session id"),
            ("a session id of 17 bytes", [sesskey(st), sessid(st, 17)], r"mm_answer_sessid: bad velk1 session id"),
            ("a challenge after a refused key", start + [rsa_keyallowed(o, 0), rsa_challenge(st, o)],
             r"monitor_read: unpermitted request 38"),
            ("a challenge for another key than the allowed one",
             start + [rsa_keyallowed(u, 1), rsa_challenge(st, o)],
             r"mm_answer_rsa_challenge: bad key, not previously allowed"),
            ("a response of 15 bytes",
             start + [rsa_keyallowed(u, 1), rsa_challenge(st, u), rsa_response(st, u, length=15)],
             r"mm_answer_rsa_response: received bad response to challenge"),
            ("a second response to one challenge",
             start + [rsa_keyallowed(u, 1), rsa_challenge(st, u), rsa_response(st, u, want=0),
                      rsa_response(st, u)],
             r"monitor_read: unpermitted request 40"),
            ("a key state with another session key",
             start + [password(PASSWORD), keystate(st, key=b"\x07" * 32)], r"mm_get_keystate: session key mismatch"),
            ("a key state for DES", start + [password(PASSWORD), keystate(st, cipher=2)],
             r"mm_get_keystate: bad cipher 2"),
            ("a key state with a short IV", start + [password(PASSWORD), keystate(st, ivs=(8, 24))],
             r"monitor_apply_keystate: bad iv length 8 != 24"),
        ]
        for name, steps, message in cases:
            with self.subTest(name):
                if os.path.exists(self.server_key_file):
                    os.unlink(self.server_key_file)
                status, stdout, stderr = self.run_monitor(steps)
                self.assertEqual(status, 255, stderr[-3000:])
                self.assertRegex(stderr, message)
                if "key state" not in name:
                    self.assertNotIn("authenticated", stdout)

    def test_rhosts_rsa_host_key_under_the_monitors_name(self):
        # The host a child names is not believed: the key is looked up under
        # the peer the monitor finds itself, its address with UseDNS no.
        u = self.user_numbers
        rows = [
            # name in known_hosts, host the child sends, allowed
            ("127.0.0.1", "elsewhere.example", 1),
            ("elsewhere.example", "elsewhere.example", 0),
        ]
        for listed, claimed, want in rows:
            with self.subTest(listed=listed, claimed=claimed):
                if os.path.exists(self.server_key_file):
                    os.unlink(self.server_key_file)
                self.write_known_host(listed)
                st = State(self)
                _, stdout, stderr = self.run_monitor([sesskey(st), sessid(st), pwnam,
                                                      rhosts_keyallowed(u, want, host=claimed)])
                self.assertIn("mm_answer_keyallowed: key 0x", stderr)
                self.assertIn("is %s" % ("allowed" if want else "not allowed"), stderr)
                self.assertNotIn("authenticated", stdout)

    def test_rsa_logins_and_the_key_state(self):
        st = State(self)
        u = self.user_numbers
        steps = [sesskey(st), sessid(st), pwnam,
                 # A wrong answer is logged as "rsa"; the rhosts-RSA key's as "rhosts-rsa".
                 rsa_keyallowed(u, 1), rsa_challenge(st, u), rsa_response(st, u, want=0),
                 rhosts_keyallowed(u, 1), rsa_challenge(st, u), rsa_response(st, u, want=0),
                 rsa_keyallowed(u, 1), rsa_challenge(st, u), rsa_response(st, u, right=True, want=1),
                 keystate(st)]
        status, stdout, stderr = self.run_monitor(steps)
        self.assertEqual(status, 0, stderr[-3000:])
        self.assertIn("authenticated %s\n" % USER, stdout)
        self.assertIn("velk1_cipher 3\n", stdout)
        self.assertIn("session_key %s\n" % st.session_key.hex(), stdout)
        self.assertIn("input %s\noutput %s\n" % (b"in-bytes".hex(), b"out-bytes".hex()), stdout)
        self.assertIn("Failed rhosts-rsa for %s" % USER, stderr)
        self.assertIn("Accepted rsa for %s" % USER, stderr)


if __name__ == "__main__":
    unittest.main()
