"""The privilege-separation monitor against a scripted fake child.

test-helper-monitor_driver runs the monitor's serving loops on one end of a
socket pair (and the read end of a log pipe); each case here plays the
unprivileged child from a table of request sequences and checks how the
monitor ends: a request out of order, an unknown one, oversized frames and
log records, signing data of the wrong size, a signature check for a key
never allowed and a bent key-state hand-over all end the monitor with status
255 and the message for it, never with an authenticated user.
"""

import os
import pwd
import signal
import socket
import struct
import subprocess
import time
import unittest

import harness

DRIVER = harness.helper("monitor_driver")
USER = "velkmon"
PASSWORD = "Mon-itor-9"

# Request types.
MODULI, SIGN, PWNAM, AUTHSERV, BANNER, AUTHPASSWORD = 0, 6, 8, 4, 10, 12
KEYALLOWED, KEYVERIFY, KEYSTATE, PTY, PTY_CLEANUP, TERM = 22, 24, 26, 28, 30, 50


def u32(n):
    return struct.pack(">I", n)


def u64(n):
    return struct.pack(">Q", n)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def frame(rtype, payload=b""):
    return u32(len(payload) + 1) + bytes([rtype]) + payload


def log_record(level, text):
    body = u32(level) + string(text)
    return u32(len(body)) + body


def cipher_info(name):
    out = subprocess.run([DRIVER, "cipher", name], stdout=subprocess.PIPE, check=True).stdout.split()
    index, block, key, iv, tag, context = (int(x) for x in out)
    return {"index": index, "block": block, "key": key, "iv": iv, "tag": tag, "context": context}


def keys_blob(cipher="aes128-ctr", index=None, block=None, key=None, iv=None, mac="hmac-sha1", mac_key=20,
              comp=(0, 0, "none"), trailing=b""):
    info = cipher_info(cipher) if index is None or block is None or key is None or iv is None else {}
    index = info["index"] if index is None else index
    b = string(cipher) + u64(index) + u32(1) + u32(info["block"] if block is None else block)
    b += string(b"K" * (info["key"] if key is None else key)) + string(b"I" * (info["iv"] if iv is None else iv))
    if mac is not None:
        b += string(mac) + u32(1) + string(b"M" * mac_key)
    return b + u32(comp[0]) + u32(comp[1]) + string(comp[2]) + trailing


MY_KEXINIT = bytes(range(16)) + b"".join(string(x) for x in ["ecdh-sha2-nistp256"] + ["x"] * 9) + b"\0" + u32(0)
SESSION_ID = bytes(range(100, 132))


def keystate(session_id=SESSION_ID, out_keys=None, in_keys=None, contexts=(b"", b""), zlib=(b"", b""),
             unread=b"unread bytes", unsent=b"unsent bytes"):
    m = string(session_id) + u32(32) + u32(1) + u32(4) + string(MY_KEXINIT) + string(b"")
    m += u32(0) + string("SSH-2.0-fake_client") + string("SSH-2.0-fake_server")
    m += string(out_keys if out_keys is not None else keys_blob())
    m += string(in_keys if in_keys is not None else keys_blob())
    m += u32(7) + u64(70) + u32(5) + u64(7000)  # outgoing: seqnr, blocks, packets, bytes
    m += u32(9) + u64(90) + u32(6) + u64(9000)  # incoming
    m += string(contexts[0]) + string(contexts[1]) + string(zlib[0]) + string(zlib[1])
    m += string(unread) + string(unsent) + u64(12345) + u64(23456)
    return frame(KEYSTATE, m)


class FakeChild:
    """The child's ends of one monitor's socket pair and log pipe."""

    def __init__(self, sock, log_fd):
        self.sock = sock
        self.log_fd = log_fd
        self.answers = []

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the monitor already ended

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("monitor closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def answer(self, want_type):
        (length,) = struct.unpack(">I", self.recv_exact(4))
        body = self.recv_exact(length)
        if body[0] != want_type:
            raise AssertionError("answer type %d, wanted %d" % (body[0], want_type))
        self.answers.append(body[1:])
        return body[1:]

    def log(self, data):
        os.write(self.log_fd, data)

    def close_log(self):
        if self.log_fd is not None:
            os.close(self.log_fd)
            self.log_fd = None


# Steps of a script; each takes the FakeChild.
def sign(data=b"\x11" * 32, index=0):
    def step(c):
        c.send(frame(SIGN, u32(index) + string(data)))
        if len(data) in (20, 32, 48, 64) and index == 0:
            c.answer(SIGN + 1)
    return step


def pwnam(user=USER):
    def step(c):
        c.send(frame(PWNAM, string(user)))
        c.answer(PWNAM + 1)
    return step


def authserv(service="ssh-connection"):
    return lambda c: c.send(frame(AUTHSERV, string(service) + string("")))


def password(pw=PASSWORD, want=None):
    def step(c):
        c.send(frame(AUTHPASSWORD, string(pw)))
        result = struct.unpack(">I", c.answer(AUTHPASSWORD + 1)[:4])[0]
        if want is not None and result != want:
            raise AssertionError("password answer %d, wanted %d" % (result, want))
    return step


def raw(data):
    return lambda c: c.send(data)


def log(data):
    return lambda c: c.log(data)


def close_log(c):
    c.close_log()


LOGIN = [sign(SESSION_ID), pwnam(), authserv(), password(want=1)]


def key_blob():
    """A public RSA key blob (exponent 65537, a 1024-bit modulus)."""
    return string("ssh-rsa") + string(b"\x01\x00\x01") + string(b"\x00" + b"\xcc" * 128)


# ---- GSSAPI: the child relays the tokens of a real initiator (python-gssapi) ----

KRB5_OID = bytes([0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02])
GSS_SETUP, GSS_ACCEPT, GSS_USEROK, GSS_CHECKMIC = 42, 44, 46, 48


def mic_data(session_id=SESSION_ID, user=USER, service="ssh-connection"):
    return string(session_id) + bytes([50]) + string(user) + string(service) + string("gssapi-with-mic")


class Initiator:
    """One client context towards host/localhost, stepped with the monitor's answers."""

    def __init__(self):
        import gssapi
        self.gssapi = gssapi
        flags = [gssapi.RequirementFlag.mutual_authentication, gssapi.RequirementFlag.integrity]
        name = gssapi.Name("host@localhost", gssapi.NameType.hostbased_service)
        self.ctx = gssapi.SecurityContext(name=name, usage="initiate", flags=flags,
                                          mech=gssapi.OID(elements=KRB5_OID))
        self.token = self.ctx.step()


def gss_setup(state, want_error=False):
    def step(c):
        c.send(frame(GSS_SETUP, string(KRB5_OID)))
        major = struct.unpack(">I", c.answer(GSS_SETUP + 1))[0]
        if (major >= 0x10000) != want_error:
            raise AssertionError("GSS_SETUP_CTX major status %#x" % major)
        state["init"] = Initiator()
    return step


def gss_accept(state, token=None):
    def step(c):
        c.send(frame(GSS_ACCEPT, string(token if token is not None else state["init"].token)))
        a = c.answer(GSS_ACCEPT + 1)
        major, n = struct.unpack(">II", a[:8])
        out = a[8:8 + n]
        state["major"], state["flags"] = major, struct.unpack(">I", a[8 + n:12 + n])[0]
        if major == 0 and out:
            state["init"].ctx.step(out)
    return step


def gss_checkmic(state, data=None, signed=None, want_ok=True):
    def step(c):
        d = data if data is not None else mic_data()
        mic = state["init"].ctx.get_signature(signed if signed is not None else d)
        c.send(frame(GSS_CHECKMIC, string(d) + string(mic)))
        major = struct.unpack(">I", c.answer(GSS_CHECKMIC + 1))[0]
        if (major < 0x10000) != want_ok:
            raise AssertionError("GSS_CHECKMIC major status %#x" % major)
    return step


def gss_userok(want):
    def step(c):
        c.send(frame(GSS_USEROK))
        result = struct.unpack(">I", c.answer(GSS_USEROK + 1))[0]
        if result != want:
            raise AssertionError("GSS_USEROK answered %d, wanted %d" % (result, want))
    return step


def run_driver(test, mode, config, steps, before_start=(), env=None, timeout=30):
    """Runs the monitor driver in mode with the configuration file config; a
    fake child takes the steps before_start before the driver starts, then
    steps (up to the first EOFError). (status, stdout, stderr, child)."""
    ours, theirs = socket.socketpair()
    log_r, log_w = os.pipe()
    child = FakeChild(ours, log_w)
    for step in before_start:
        step(child)
    out_path, err_path = test.path("driver.out"), test.path("driver.err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = test.procs.start([DRIVER, mode, config, str(theirs.fileno()), str(log_r)], env=env,
                                stdout=out, stderr=err, pass_fds=(theirs.fileno(), log_r))
    theirs.close()
    os.close(log_r)
    try:
        for step in steps:
            step(child)
    except EOFError:
        pass
    # What was sent stays readable after the close; a monitor still
    # waiting for more then ends as for a child that went away.
    child.close_log()
    ours.close()
    status = proc.wait(timeout=timeout)
    with open(out_path) as f:
        stdout = f.read()
    with open(err_path, errors="replace") as f:
        stderr = f.read()
    return status, stdout, stderr, child


class MonitorRequests(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program(DRIVER)
        harness.ensure_privsep()
        harness.ensure_user(USER)
        harness.set_password(USER, PASSWORD)
        keys = harness.make_host_keys(self.tmp, ("rsa",))
        self.host_key = keys["rsa"]

    def config(self, extra=""):
        # Extra lines come last, so that a Match block there ends the file.
        text = "HostKey %s\nLogLevel DEBUG3\nUsePAM no\nPasswordAuthentication yes\n%s\n" % (self.host_key, extra)
        return self.write_file("monitor_config", text)

    def run_monitor(self, steps, extra="", before_start=(), timeout=30):
        """Runs the pre-authentication monitor under the script; (status, stdout, stderr, child)."""
        return run_driver(self, "preauth", self.config(extra), steps, before_start=before_start, timeout=timeout)

    def assert_refused(self, steps, message, extra="", before_start=()):
        status, stdout, stderr, _ = self.run_monitor(steps, extra, before_start)
        self.assertEqual(status, 255, stderr[-3000:])
        self.assertRegex(stderr, message)
        self.assertNotIn("authenticated", stdout)
        return stderr

    def test_requests_out_of_order_or_malformed_end_the_monitor(self):
        big_sign = frame(SIGN, u32(0) + string(b"\x22" * (262144 - 1 - 8)))
        self.assertEqual(len(big_sign), 262144 + 4)
        cases = [
            ("user lookup before the signature", [pwnam()], r"monitor_read: unpermitted request 8"),
            ("a type no table has", [raw(frame(99))], r"monitor_read: unsupported request: 99"),
            ("a second signature before authentication", [sign(), raw(frame(SIGN, u32(0) + string(b"\x11" * 32)))],
             r"monitor_read: unpermitted request 6"),
            ("a frame of 262144 bytes reaches its handler", [raw(big_sign)],
             r"mm_answer_sign: data length incorrect: 262135"),
            ("a frame of 262145 bytes", [raw(u32(262145) + bytes([SIGN]) + b"\0" * 262144)],
             r"mm_request_receive: read: bad msg_len 262145"),
            ("signing 16 bytes", [sign(b"\x01" * 16)], r"mm_answer_sign: data length incorrect: 16"),
            ("signing 40 bytes", [sign(b"\x01" * 40)], r"mm_answer_sign: data length incorrect: 40"),
            ("signing with a host key that is not there", [sign(index=5)],
             r"mm_answer_sign: no hostkey from index 5"),
            ("group limits out of order", [raw(frame(MODULI, u32(2048) + u32(1024) + u32(4096)))],
             r"mm_answer_moduli: bad parameters: 2048 1024 4096"),
            ("a second user lookup", [sign(), pwnam(), raw(frame(PWNAM, string(USER)))],
             r"monitor_read: unpermitted request 8"),
            ("a password before the service is known", [sign(), pwnam(), raw(frame(AUTHPASSWORD, string("x")))],
             r"monitor_read: unpermitted request 12"),
            ("a signature check for a key never allowed",
             [sign(), pwnam(), authserv(),
              raw(frame(KEYVERIFY, string(key_blob()) + string(b"sig") + string(b"data")))],
             r"mm_answer_keyverify: bad key, not previously allowed"),
            ("a signature check after the key was refused",
             [sign(), pwnam(), authserv(),
              raw(frame(KEYALLOWED, u32(2) + string("") + string("") + string(key_blob()))),
              lambda c: c.answer(KEYALLOWED + 1),
              raw(frame(KEYVERIFY, string(key_blob()) + string(b"sig") + string(b"data")))],
             r"mm_answer_keyverify: bad key, not previously allowed"),
            ("a protocol-1 host key on protocol 2",
             [sign(), pwnam(), authserv(),
              raw(frame(KEYALLOWED, u32(3) + string("u") + string("h") + string(key_blob())))],
             r"mm_answer_keyallowed: key type and protocol mismatch"),
            ("a log record of 4 bytes", [log(u32(4) + u32(3))], r"monitor_read_log: invalid log message length 4"),
            ("a log record of 8193 bytes", [log(u32(8193) + u32(3) + string(b"x" * 8185))],
             r"monitor_read_log: invalid log message length 8193"),
            ("a log level without a name", [log(log_record(9, "hello"))],
             r"monitor_read_log: invalid log level 9 \(corrupted message\?\)"),
        ]
        for name, steps, message in cases:
            with self.subTest(name):
                self.assert_refused(steps, message)

    def test_a_bent_key_state_ends_the_monitor(self):
        aes = cipher_info("aes128-ctr")
        rc4 = cipher_info("arcfour256")
        rc4_keys = keys_blob("arcfour256")
        cases = [
            ("another session id", keystate(session_id=bytes(32)), r"mm_get_get: internal error: bad session id"),
            ("a block size of 0", keystate(out_keys=keys_blob(block=0)),
             r"mm_newkeys_from_blob: bad sizes for cipher aes128-ctr: block 0"),
            ("a short cipher key", keystate(in_keys=keys_blob(key=15)),
             r"mm_newkeys_from_blob: bad sizes for cipher aes128-ctr: block 16 key 15"),
            ("a short IV", keystate(out_keys=keys_blob(iv=8)), r"bad sizes for cipher aes128-ctr: block 16 key 16 iv 8"),
            ("a reference to another table row", keystate(out_keys=keys_blob(index=aes["index"] + 1)),
             r"mm_newkeys_from_blob: bad cipher name aes128-ctr or pointer"),
            ("a cipher we do not know", keystate(out_keys=keys_blob("rot13", index=1, block=8, key=8, iv=8)),
             r"mm_newkeys_from_blob: bad cipher name rot13 or pointer"),
            ("a MAC we do not know", keystate(out_keys=keys_blob(mac="hmac-none")),
             r"mm_newkeys_from_blob: can not setup mac hmac-none"),
            ("a long MAC key", keystate(in_keys=keys_blob(mac_key=21)),
             r"mm_newkeys_from_blob: bad mac key length: 21 > 20"),
            ("a short MAC key", keystate(in_keys=keys_blob(mac_key=19)),
             r"mm_newkeys_from_blob: bad mac key length: 19 != 20"),
            ("compression from the first packet", keystate(out_keys=keys_blob(comp=(1, 1, "zlib"))),
             r"mm_newkeys_from_blob: bad compression zlib type 1 enabled 1"),
            ("delayed compression that never started",
             keystate(out_keys=keys_blob(comp=(2, 0, "zlib@velk.dev"))),
             r"mm_newkeys_from_blob: bad compression zlib@velk.dev type 2 enabled 0"),
            ("a zlib stream record", keystate(zlib=(b"\0" * 112, b"")), r"mm_get_keystate: bad request size"),
            ("a key context for a cipher without one", keystate(contexts=(b"\0" * rc4["context"], b"")),
             r"monitor_apply_keystate: bad key context length 258 != 0"),
            ("an RC4 context one byte short",
             keystate(out_keys=rc4_keys, in_keys=rc4_keys, contexts=(b"\0" * 258, b"\0" * 257)),
             r"monitor_apply_keystate: bad key context length 257 != 258"),
            ("a truncated state", frame(KEYSTATE, string(SESSION_ID) + u32(32)), r"buffer_get"),
        ]
        for name, message_frame, message in cases:
            with self.subTest(name):
                self.assert_refused(LOGIN + [raw(message_frame), close_log], message)

    def test_the_handed_over_state_is_installed(self):
        gcm = keys_blob("aes128-gcm@velk.dev", mac=None)
        status, stdout, stderr, _ = self.run_monitor(
            LOGIN + [raw(keystate(out_keys=keys_blob(trailing=b"xyz"), in_keys=gcm)), close_log])
        self.assertEqual(status, 0, stderr[-3000:])
        state = dict(line.split(" ", 1) for line in stdout.splitlines())
        self.assertEqual(state["authenticated"], USER)
        self.assertIn("Accepted password for %s from 127.0.0.1" % USER, stderr)
        self.assertIn("newkeys_from_blob: remaining bytes in blob 3", stderr)
        want = {
            "kex_type": "4", "hostkey_type": "1", "kex_done": "1", "client_version": "SSH-2.0-fake_client",
            "server_version": "SSH-2.0-fake_server", "my_kexinit": MY_KEXINIT.hex(),
            "out_cipher": "aes128-ctr", "out_mac": "hmac-sha1", "out_comp": "0 0",
            "in_cipher": "aes128-gcm@velk.dev", "in_mac": "-", "in_comp": "0 0",
            # Installing the keys starts the packet and block counts again.
            "out_seqnr": "7", "out_packets": "0", "out_blocks": "0", "out_bytes": "7000",
            "in_seqnr": "9", "in_packets": "0", "in_blocks": "0", "in_bytes": "9000",
            "input": b"unread bytes".hex(), "output": b"unsent bytes".hex(),
            "sent": "12345", "recv": "23456", "deflate_started": "0", "inflate_started": "0",
        }
        for k, v in want.items():
            self.assertEqual(state.get(k), v, k)

    def test_delayed_compression_starts_afresh_in_the_arena(self):
        delayed = keys_blob(comp=(2, 1, "zlib@velk.dev"))
        status, stdout, stderr, _ = self.run_monitor(
            LOGIN + [raw(keystate(out_keys=delayed, in_keys=delayed)), close_log], extra="Compression delayed")
        self.assertEqual(status, 0, stderr[-3000:])
        state = dict(line.split(" ", 1) for line in stdout.splitlines())
        self.assertEqual(state["out_comp"], "2 1")
        self.assertEqual(state["in_comp"], "2 1")
        self.assertEqual(state["deflate_started"], "1")
        self.assertEqual(state["inflate_started"], "1")
        self.assertEqual(state["streams_in_arena"], "1")
        self.assertIn("mm_share_sync: Share sync end", stderr)

    def test_log_lines_waiting_are_relayed_before_the_request(self):
        early = [log(log_record(3, "first line")), log(log_record(5, "second line")),
                 log(log_record(2, "third line")), raw(frame(99))]
        stderr = self.assert_refused([], r"unsupported request: 99", before_start=early)
        positions = [stderr.find(t) for t in ("first line [preauth]", "second line [preauth]",
                                               "third line [preauth]", "unsupported request: 99")]
        self.assertNotIn(-1, positions, stderr[-3000:])
        self.assertEqual(positions, sorted(positions))

    def test_failed_and_partial_attempts_are_the_monitors_to_log(self):
        cases = [
            ("a wrong password, then the right one", "",
             [sign(SESSION_ID), pwnam(), authserv(), password("wrong", want=0), password(want=1)],
             ["Failed password for %s from 127.0.0.1" % USER, "Accepted password for %s" % USER]),
            ("two passwords for one list", "AuthenticationMethods password,password",
             [sign(SESSION_ID), pwnam(), authserv(), password(want=1), password(want=1)],
             ["Partial password for %s" % USER, "monitor_child_preauth: method password: partial",
              "Accepted password for %s" % USER]),
        ]
        for name, extra, steps, lines in cases:
            with self.subTest(name):
                status, stdout, stderr, _ = self.run_monitor(steps + [raw(keystate()), close_log], extra)
                self.assertEqual(status, 0, stderr[-3000:])
                self.assertIn("authenticated %s" % USER, stdout)
                for line in lines:
                    self.assertIn(line, stderr)

    def test_invalid_logins_never_succeed(self):
        cases = [
            ("an unknown user", [sign(), pwnam("velk-no-such-user"), authserv(), password(want=0)],
             "Failed password for invalid user velk-no-such-user"),
            ("another service with the right password", [sign(), pwnam(), authserv("ssh-other"), password(want=0)],
             "Failed password for invalid user %s" % USER),
        ]
        for name, steps, line in cases:
            with self.subTest(name):
                status, stdout, stderr, child = self.run_monitor(steps)
                self.assertEqual(status, 255)  # the child went away
                self.assertIn(line, stderr)
                self.assertNotIn("Accepted", stderr)
                self.assertNotIn("authenticated", stdout)

    def test_the_account_crosses_without_its_hash_and_with_the_match_settings(self):
        status, _, stderr, child = self.run_monitor(
            [sign(), pwnam()], extra="Match User %s\n    Banner /velk/match/banner" % USER)
        self.assertEqual(status, 255, stderr[-3000:])
        answer = child.answers[-1]
        self.assertEqual(answer[0], 1)
        pos = 1
        fields = []
        for _ in range(7):  # account record, five strings, configuration record
            (n,) = struct.unpack(">I", answer[pos:pos + 4])
            fields.append(answer[pos + 4:pos + 4 + n])
            pos += 4 + n
        entry = pwd.getpwnam(USER)
        self.assertEqual(fields[0], struct.pack(">II", entry.pw_uid, entry.pw_gid))
        self.assertEqual(fields[1:6], [USER.encode(), b"*", entry.pw_gecos.encode(), entry.pw_dir.encode(),
                                       entry.pw_shell.encode()])
        # The first string after the record is the Match block's banner.
        (n,) = struct.unpack(">I", answer[pos:pos + 4])
        self.assertEqual(answer[pos + 4:pos + 4 + n], b"/velk/match/banner")

    def gss_environment(self):
        import kdc
        k = kdc.start_kdc(self, users=[(USER, PASSWORD)])
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ.update(k.env(k.kinit(USER, PASSWORD, "FILE:" + self.path("gss_cc"))))

    def test_gssapi_rows_authenticate_only_a_mic_over_this_connection(self):
        try:
            import gssapi  # noqa: F401
        except ImportError:
            self.skipTest("python3-gssapi is not installed")
        self.gss_environment()
        on = "GSSAPIAuthentication yes"
        start = [sign(SESSION_ID), pwnam(), authserv()]
        st = {}
        cases = [
            ("accept before setup", start + [raw(frame(GSS_ACCEPT, string(b"t")))],
             r"monitor_read: unpermitted request 44"),
            ("MIC before setup", start + [raw(frame(GSS_CHECKMIC, string(b"d") + string(b"m")))],
             r"monitor_read: unpermitted request 48"),
            ("user check right after setup", start + [gss_setup(st), raw(frame(GSS_USEROK))],
             r"monitor_read: unpermitted request 46"),
            ("user check without a MIC", start + [gss_setup(st), gss_accept(st), raw(frame(GSS_USEROK))],
             r"monitor_read: unpermitted request 46"),
            ("user check after a MIC that failed",
             start + [gss_setup(st), gss_accept(st), gss_checkmic(st, signed=b"other data", want_ok=False),
                      raw(frame(GSS_USEROK))],
             r"monitor_read: unpermitted request 46"),
            ("accept after completion", start + [gss_setup(st), gss_accept(st), gss_accept(st, b"again")],
             r"monitor_read: unpermitted request 44"),
            ("MIC over another session id",
             start + [gss_setup(st), gss_accept(st), gss_checkmic(st, data=mic_data(session_id=bytes(32)))],
             r"mm_answer_gss_checkmic: bad MIC data"),
            ("MIC for another user",
             start + [gss_setup(st), gss_accept(st), gss_checkmic(st, data=mic_data(user="root"))],
             r"mm_answer_gss_checkmic: bad MIC data"),
            ("MIC for another service",
             start + [gss_setup(st), gss_accept(st), gss_checkmic(st, data=mic_data(service="ssh-userauth"))],
             r"mm_answer_gss_checkmic: bad MIC data"),
        ]
        for name, steps, message in cases:
            with self.subTest(name):
                self.assert_refused(steps, message, extra=on)
        with self.subTest("GSSAPI switched off"):
            self.assert_refused(start + [raw(frame(GSS_SETUP, string(KRB5_OID)))],
                                r"mm_answer_gss_setup_ctx: GSSAPI authentication is not enabled")
        with self.subTest("the whole exchange"):
            status, stdout, stderr, _ = self.run_monitor(
                start + [gss_setup(st), gss_accept(st), gss_checkmic(st), gss_userok(1), raw(keystate()),
                         close_log], extra=on)
            self.assertEqual(status, 0, stderr[-3000:])
            self.assertIn("authenticated %s" % USER, stdout)
            self.assertEqual(st["flags"] & 0x22, 0x22)
            self.assertIn("Accepted gssapi-with-mic for %s from 127.0.0.1" % USER, stderr)


class PostAuthMonitor(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program(DRIVER)
        harness.ensure_user(USER)
        keys = harness.make_host_keys(self.tmp, ("rsa",))
        self.config = self.write_file(
            "monitor_config", "HostKey %s\nLogLevel DEBUG3\nUsePAM no\n" % keys["rsa"])
        self.records = self.path("records")
        os.makedirs(self.records)
        for name in ("utmp", "wtmp", "lastlog"):
            open(os.path.join(self.records, name), "wb").close()

    def start(self, no_pty=False):
        ours, theirs = socket.socketpair()
        self.err_path = self.path("driver.err")
        argv = [DRIVER, "postauth", self.config, str(theirs.fileno()), USER] + (["no-pty"] if no_pty else [])
        env = harness.program_env({"MONITOR_DRIVER_RECORDS": self.records})
        with open(self.err_path, "wb") as err:
            self.proc = self.procs.start(argv, stdout=subprocess.PIPE, stderr=err, env=env,
                                         pass_fds=(theirs.fileno(),))
        theirs.close()
        line = self.proc.stdout.readline().decode()
        self.assertTrue(line.startswith("child "), line)
        self.child_pid = int(line.split()[1])
        return FakeChild(ours, None)

    def finish(self, child, sig=signal.SIGHUP):
        """Lets the stand-in child end through the monitor, then sends TERM; the exit status."""
        if sig is not None:
            # The driver announces the child before the monitor catches its
            # signals: wait until it does, or the signal ends the driver.
            harness.wait_for(lambda: harness.catches_signal(self.proc.pid, sig),
                             what="the monitor's handler of signal %d" % sig)
            os.kill(self.proc.pid, sig)
        child.send(frame(TERM))
        status = self.proc.wait(timeout=30)
        child.sock.close()
        return status

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def test_term_exits_with_the_childs_status(self):
        cases = [("child exits 3 on the forwarded SIGHUP", signal.SIGHUP, 3),
                 ("child killed by the forwarded SIGTERM", signal.SIGTERM, 1),
                 ("child killed by the forwarded SIGINT", signal.SIGINT, 1)]
        for name, sig, want in cases:
            with self.subTest(name):
                child = self.start()
                self.assertEqual(self.finish(child, sig), want, self.stderr()[-2000:])
                self.assertIn("mm_answer_term: tearing down sessions", self.stderr())

    def test_a_closed_socket_ends_the_monitor_quietly(self):
        child = self.start()
        child.sock.close()
        self.assertEqual(self.proc.wait(timeout=30), 255)
        self.assertNotIn("fatal", self.stderr())

    def test_only_the_post_authentication_rows_are_served(self):
        cases = [("user lookup", frame(PWNAM, string(USER)), r"unsupported request: 8", False),
                 ("password", frame(AUTHPASSWORD, string("x")), r"unsupported request: 12", False),
                 ("key state", frame(KEYSTATE), r"unsupported request: 26", False),
                 ("pty refused by a key option", frame(PTY), r"unpermitted request 28", True),
                 ("group limits out of order", frame(MODULI, u32(4096) + u32(2048) + u32(3072)),
                  r"mm_answer_moduli: bad parameters: 4096 2048 3072", False)]
        for name, request, message, no_pty in cases:
            with self.subTest(name):
                child = self.start(no_pty)
                child.send(request)
                self.assertEqual(self.proc.wait(timeout=30), 255)
                child.sock.close()
                self.assertRegex(self.stderr(), message)

    def test_rekey_requests_are_served_again_and_again(self):
        child = self.start()
        for _ in range(3):
            child.send(frame(SIGN, u32(0) + string(b"\x42" * 64)))
            (n,) = struct.unpack(">I", child.answer(SIGN + 1)[:4])
            self.assertGreater(n, 0)
        child.send(frame(MODULI, u32(1024) + u32(2048) + u32(8192)))
        answer = child.answer(MODULI + 1)
        self.assertEqual(answer[0], 1)
        self.assertEqual(self.finish(child), 3)

    def recv_fd(self, sock):
        msg, fds, _, _ = socket.recv_fds(sock, 1, 1)
        self.assertEqual(len(msg), 1)
        self.assertEqual(len(fds), 1)
        return fds[0]

    def test_pty_comes_with_master_then_slave_and_goes_back(self):
        child = self.start()
        child.send(frame(PTY))
        try:
            answer = child.answer(PTY + 1)
        except EOFError:
            self.fail(self.stderr()[-3000:])
        self.assertEqual(struct.unpack(">I", answer[:4])[0], 1)
        (n,) = struct.unpack(">I", answer[4:8])
        tty = answer[8:8 + n].decode()
        master = self.recv_fd(child.sock)
        slave = self.recv_fd(child.sock)
        try:
            self.assertEqual(os.ttyname(slave), tty)
            self.assertEqual(os.fstat(slave).st_uid, pwd.getpwnam(USER).pw_uid)
            os.write(slave, b"through the pty\n")
            self.assertIn(b"through the pty", os.read(master, 100))
            self.assertGreater(os.path.getsize(os.path.join(self.records, "wtmp")), 0)
            logins = os.path.getsize(os.path.join(self.records, "wtmp"))

            # A name no session holds changes nothing; the right one releases the slot.
            child.send(frame(PTY_CLEANUP, string("/dev/pts/velk-none")))
            child.send(frame(PTY_CLEANUP, string(tty)))
            child.send(frame(SIGN, u32(0) + string(b"\x42" * 32)))
            child.answer(SIGN + 1)  # served after both clean-ups
            self.assertGreater(os.path.getsize(os.path.join(self.records, "wtmp")), logins)
            self.assertIn("mm_session_close: tty %s" % tty, self.stderr())
        finally:
            os.close(master)
            os.close(slave)
        self.assertEqual(self.finish(child), 3)


if __name__ == "__main__":
    unittest.main()
