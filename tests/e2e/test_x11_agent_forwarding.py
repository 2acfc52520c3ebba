"""X11 and agent forwarding through velkd after a password login.

The client side is this test: a private Xvfb stands for the client's X
server, paramiko and PuTTY's plink are the clients, and a small agent written
here answers the forwarded agent connections. Programs run on the remote
side (xdpyinfo, xauth, a short agent client) report what they see; the
daemon's log shows its decisions.

The sessions tests' account and module set-up are shared: their set-up makes
the account with ensure_user and gives it a fresh password with set_password,
under a lock that keeps other runs away from the account.
"""

import contextlib
import json
import os
import pwd
import secrets
import select
import socket
import struct
import threading
import time
import unittest

import harness
import test_sessions
from test_sessions import AT, TIMEOUT, USER, SessionTestCase, paramiko

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

COOKIE_PROTO = "MIT-MAGIC-COOKIE-1"
DEFAULT_DISPLAY_OFFSET = 10
X11_SOCKET_DIR = "/tmp/.X11-unix"
x11_socket_dir_existed = True


def setUpModule():
    global x11_socket_dir_existed
    x11_socket_dir_existed = os.path.isdir(X11_SOCKET_DIR)
    test_sessions.setUpModule()


def tearDownModule():
    test_sessions.tearDownModule()
    # Xvfb makes the socket directory when there is none; it goes when empty.
    if not x11_socket_dir_existed:
        with contextlib.suppress(OSError):
            os.rmdir(X11_SOCKET_DIR)


def home():
    return pwd.getpwnam(USER).pw_dir


def port_free_for_display(port):
    # As the daemon binds its display listeners: loopback, reusing the address.
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue
        with s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((host, port))
            except OSError:
                return False
    return True


def free_display_offset():
    """The default offset when its port is free, else the next free display."""
    for n in range(DEFAULT_DISPLAY_OFFSET, 100):
        if port_free_for_display(6000 + n):
            return n
    raise RuntimeError("no free X11 display port")


def splice(chan, sock):
    """Copies both ways between a channel and a socket until each side ends."""

    def copy(recv, send, done):
        with contextlib.suppress(Exception):
            while True:
                data = recv(65536)
                if not data:
                    break
                send(data)
        with contextlib.suppress(Exception):
            done()

    def close_write_sock():
        sock.shutdown(socket.SHUT_WR)

    a = threading.Thread(target=copy, args=(chan.recv, sock.sendall, close_write_sock), daemon=True)
    b = threading.Thread(target=copy, args=(sock.recv, chan.sendall, chan.shutdown_write), daemon=True)
    a.start()
    b.start()

    def finish():
        a.join(TIMEOUT)
        b.join(TIMEOUT)
        sock.close()
        chan.close()

    threading.Thread(target=finish, daemon=True).start()


# What a remote X client sees of the forwarded display, then whether an X
# client holding each cookie given as an argument gets through.
X11_PROBE = r"""
echo "display=$DISPLAY"
xauth list 2>&1 | sed 's/^/xauth=/'
out=$(xdpyinfo 2>&1)
echo "xdpyinfo=$?"
printf '%s\n' "$out" | sed -n 's/^ *dimensions: *\([0-9x]*\) pixels.*/dimensions=\1/p'
for cookie in "$@"; do
    f=$(mktemp)
    xauth -f "$f" add "unix:${DISPLAY#*:}" MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null
    XAUTHORITY=$f xdpyinfo >/dev/null 2>&1
    echo "cookie $cookie=$?"
    rm -f "$f"
done
"""


def parse_probe(text):
    """{"display": ..., "xauth": [lines], "xdpyinfo": status, "dimensions": ..., "cookies": {hex: status}}"""
    out = {"xauth": [], "cookies": {}}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key == "xauth":
            out["xauth"].append(value)
        elif key.startswith("cookie "):
            out["cookies"][key[len("cookie "):]] = int(value)
        elif key in ("display", "dimensions"):
            out[key] = value
        elif key == "xdpyinfo":
            out[key] = int(value)
    return out


class X11ForwardingTest(SessionTestCase):

    SCREEN = "640x480"

    def setUp(self):
        super().setUp()
        for name in ("Xvfb", "xauth", "xdpyinfo"):
            if not any(os.access(os.path.join(d, name), os.X_OK) for d in ("/usr/bin", "/bin")):
                self.skipTest("%s is not installed" % name)
        self.clear_user_xauthority()
        self.addCleanup(self.clear_user_xauthority)
        self.cookie = secrets.token_hex(16)
        self.xauthority = self.path("client.xauth")
        self.start_xvfb()
        self.probe = self.write_file("x11-probe", X11_PROBE)
        self.offset = free_display_offset()

    @staticmethod
    def clear_user_xauthority():
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(home(), ".Xauthority"))

    def xauth(self, *args):
        r = harness.run(["xauth", "-f", self.xauthority] + list(args), timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def start_xvfb(self):
        # The server takes every cookie of its file whatever display the entry
        # names; the entry for the display it picks is added for the clients.
        self.xauth("add", ":0", ".", self.cookie)
        rfd, wfd = os.pipe()
        with open(self.path("xvfb.log"), "wb") as log:
            self.procs.start(["Xvfb", "-displayfd", str(wfd), "-nolisten", "tcp", "-auth", self.xauthority,
                              "-screen", "0", self.SCREEN + "x24"], pass_fds=(wfd,), stdout=log, stderr=log)
        os.close(wfd)
        text = b""
        deadline = time.monotonic() + TIMEOUT
        with open(rfd, "rb", buffering=0) as r:
            while not text.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([r], [], [], 1.0)
                if ready:
                    chunk = r.read(64)
                    if not chunk:
                        break
                    text += chunk
        self.assertRegex(text, rb"^\d+\n$", "Xvfb did not start")
        self.xdisplay = int(text)
        self.xauth("add", ":%d" % self.xdisplay, ".", self.cookie)
        self.xsocket = "%s/X%d" % (X11_SOCKET_DIR, self.xdisplay)

    def x11_velkd(self, config=""):
        offset = "" if self.offset == DEFAULT_DISPLAY_OFFSET else "X11DisplayOffset %d\n" % self.offset
        return self.velkd(config + "X11Forwarding yes\n" + offset)

    def x11_handler(self, origins):
        """A paramiko X11 handler that joins each channel to the Xvfb."""

        def handler(chan, origin):
            origins.append(origin)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(self.xsocket)
            except OSError:
                sock.close()
                chan.close()
                return
            splice(chan, sock)

        return handler

    def assert_forwarded_display(self, probe, cookie_sent):
        self.assertEqual(probe["display"], "localhost:%d.0" % self.offset)
        self.assertEqual(probe["xdpyinfo"], 0, probe)
        self.assertEqual(probe["dimensions"], self.SCREEN)
        # xauth was given the display as unix:N with the cookie the client sent.
        entries = [line.split() for line in probe["xauth"]]
        self.assertEqual([(e[0].split("/")[-1], e[1], e[2]) for e in entries],
                         [("unix:%d" % self.offset, COOKIE_PROTO, cookie_sent)])

    def test_paramiko_client_gets_the_remote_x_clients(self):
        d = self.x11_velkd()
        client = self.paramiko(d)
        origins = []
        chan = client.get_transport().open_session(timeout=TIMEOUT)
        chan.settimeout(TIMEOUT)
        chan.request_x11(auth_protocol=COOKIE_PROTO, auth_cookie=self.cookie, handler=self.x11_handler(origins))
        wrong = secrets.token_hex(16)
        chan.exec_command("sh %s %s" % (self.probe, wrong))
        out = chan.makefile("rb").read().decode()
        self.assertEqual(chan.recv_exit_status(), 0)
        probe = parse_probe(out)
        self.assert_forwarded_display(probe, self.cookie)
        # This client forwards the cookie unchanged: the X server refuses the wrong one.
        self.assertEqual(probe["cookies"], {wrong: 1})
        self.assertEqual(len(origins), 2)
        self.assertTrue(all(host in ("127.0.0.1", "::1") and port > 0 for host, port in origins), origins)
        self.assertIn("X11 connection requested.", d.log())

    def test_plink_spoofs_the_cookie_and_refuses_others(self):
        d = self.x11_velkd()
        wrong = secrets.token_hex(16)
        argv = self.plink_argv(d, "sh %s %s %s" % (self.probe, self.cookie, wrong))
        argv.insert(1, "-X")
        r = harness.run(argv, env={"HOME": self.tmp, "DISPLAY": ":%d" % self.xdisplay,
                                   "XAUTHORITY": self.xauthority}, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        probe = parse_probe(r.stdout.decode())
        fake = probe["xauth"][0].split()[2] if probe["xauth"] else ""
        self.assertRegex(fake, r"^[0-9a-f]{32}$")
        self.assertNotEqual(fake, self.cookie)
        self.assert_forwarded_display(probe, fake)
        # The client checks the cookie of every X connection: not even the real one passes.
        self.assertEqual(probe["cookies"], {self.cookie: 1, wrong: 1})

    def test_refused_requests_leave_no_display_and_no_xauth_entry(self):
        good = secrets.token_hex(16)
        bad_requests = [
            ("newline in the cookie", COOKIE_PROTO, good + "\nadd unix:77 %s %s" % (COOKIE_PROTO, good)),
            ("newline in the protocol", COOKIE_PROTO + "\nadd unix:77 %s %s" % (COOKIE_PROTO, good), good),
            ("blank in the protocol", "MIT MAGIC-COOKIE-1", good),
            ("odd number of digits", COOKIE_PROTO, good[:-1]),
            ("not hex", COOKIE_PROTO, "zz" * 16),
            ("empty cookie", COOKIE_PROTO, ""),
            ("empty protocol", "", good),
            ("overlong cookie", COOKIE_PROTO, "ab" * 513),
            ("overlong protocol", "P" * 101, good),
        ]
        d = self.x11_velkd()
        client = self.paramiko(d)
        transport = client.get_transport()
        for label, proto, cookie in bad_requests:
            with self.subTest(label):
                chan = transport.open_session(timeout=TIMEOUT)
                with self.assertRaises(paramiko.SSHException):
                    chan.request_x11(auth_protocol=proto, auth_cookie=cookie, handler=self.x11_handler([]))
        self.assertEqual(d.log().count("invalid x11 authentication data"), len(bad_requests))

        # Either case of hex digits is a cookie.
        status, out, _ = self.x11_session(transport, good.upper(), "echo $DISPLAY; xauth list")
        self.assertEqual(status, 0)
        self.assertEqual(out.split()[0], "localhost:%d.0" % self.offset)
        self.assertEqual(out.split()[3].lower(), good)

        # Nothing of the refused requests reached xauth.
        status, out, _ = self.x11_session(transport, None, "echo display=$DISPLAY; xauth list")
        self.assertEqual(status, 0)
        self.assertNotIn("unix:77", out)
        self.assertEqual(out.splitlines()[0], "display=")

    def x11_session(self, transport, cookie, command):
        chan = transport.open_session(timeout=TIMEOUT)
        chan.settimeout(TIMEOUT)
        if cookie is not None:
            chan.request_x11(auth_protocol=COOKIE_PROTO, auth_cookie=cookie, handler=self.x11_handler([]))
        chan.exec_command(command)
        out = chan.makefile("rb").read().decode()
        return chan.recv_exit_status(), out, chan.makefile_stderr("rb").read()

    def test_x11_forwarding_off_refuses_the_request(self):
        d = self.velkd("X11Forwarding no\n")
        client = self.paramiko(d)
        chan = client.get_transport().open_session(timeout=TIMEOUT)
        with self.assertRaises(paramiko.SSHException):
            chan.request_x11(auth_protocol=COOKIE_PROTO, auth_cookie=self.cookie, handler=self.x11_handler([]))
        self.assertIn("X11 forwarding disabled in server configuration file.", d.log())
        status, out, _ = self.x11_session(client.get_transport(), None, "echo display=$DISPLAY")
        self.assertEqual((status, out), (0, "display=\n"))


# ---- Agent forwarding ----

AGENT_FAILURE = 5
AGENT_REQUEST_IDENTITIES = 11
AGENT_IDENTITIES_ANSWER = 12
AGENT_SIGN_REQUEST = 13
AGENT_SIGN_RESPONSE = 14
KEY_TYPE = b"ecdsa-sha2-nistp256"


def wire_string(b):
    return struct.pack(">I", len(b)) + b


def wire_mpint(n):
    b = n.to_bytes((n.bit_length() + 8) // 8, "big") if n else b""
    return wire_string(b)


def read_string(buf, pos):
    (n,) = struct.unpack_from(">I", buf, pos)
    return buf[pos + 4:pos + 4 + n], pos + 4 + n


def recv_exact(recv, n):
    data = b""
    while len(data) < n:
        chunk = recv(n - len(data))
        if not chunk:
            raise EOFError("short read")
        data += chunk
    return data


class TestAgent:
    """An agent holding one ECDSA key; it lists the key and signs with it."""

    COMMENT = b"velk forwarded test key"

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        point = self.key.public_key().public_bytes(serialization.Encoding.X962,
                                                   serialization.PublicFormat.UncompressedPoint)
        self.blob = wire_string(KEY_TYPE) + wire_string(b"nistp256") + wire_string(point)
        self.requests = []
        self.connections = 0
        self.channel_types = []

    def answer(self, msg):
        self.requests.append(msg[0])
        if msg[0] == AGENT_REQUEST_IDENTITIES:
            return bytes([AGENT_IDENTITIES_ANSWER]) + struct.pack(">I", 1) + wire_string(self.blob) + wire_string(
                self.COMMENT)
        if msg[0] == AGENT_SIGN_REQUEST:
            blob, pos = read_string(msg, 1)
            data, pos = read_string(msg, pos)
            if blob != self.blob:
                return bytes([AGENT_FAILURE])
            r, s = decode_dss_signature(self.key.sign(data, ec.ECDSA(hashes.SHA256())))
            return bytes([AGENT_SIGN_RESPONSE]) + wire_string(wire_string(KEY_TYPE) + wire_string(
                wire_mpint(r) + wire_mpint(s)))
        return bytes([AGENT_FAILURE])

    def serve(self, chan):
        self.connections += 1
        with contextlib.suppress(EOFError, OSError, socket.timeout):
            while True:
                (n,) = struct.unpack(">I", recv_exact(chan.recv, 4))
                reply = self.answer(recv_exact(chan.recv, n))
                chan.sendall(struct.pack(">I", len(reply)) + reply)
        chan.close()

    def verify(self, signature, data):
        kind, pos = read_string(signature, 0)
        if kind != KEY_TYPE:
            return False
        inner, _ = read_string(signature, pos)
        r, pos = read_string(inner, 0)
        s, _ = read_string(inner, pos)
        try:
            self.key.public_key().verify(encode_dss_signature(int.from_bytes(r, "big"), int.from_bytes(s, "big")),
                                         data, ec.ECDSA(hashes.SHA256()))
        except Exception:  # noqa: BLE001 - any failure is a bad signature
            return False
        return True


# Run remotely: where the forwarded socket is, then the identities the agent
# behind it lists and a signature over argv[1] by the first of them.
AGENT_PROBE = r"""
import json, os, socket, stat, struct, sys

def string(b):
    return struct.pack(">I", len(b)) + b

def exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data

def request(sock, msg):
    sock.sendall(struct.pack(">I", len(msg)) + msg)
    return exact(sock, struct.unpack(">I", exact(sock, 4))[0])

def field(buf, pos):
    n = struct.unpack_from(">I", buf, pos)[0]
    return buf[pos + 4:pos + 4 + n], pos + 4 + n

path = os.environ["VELK_AUTH_SOCK"]
dst = os.stat(os.path.dirname(path))
out = {"sock": path, "dir_mode": stat.S_IMODE(dst.st_mode), "dir_uid": dst.st_uid,
       "is_socket": stat.S_ISSOCK(os.stat(path).st_mode), "uid": os.getuid()}
sock = socket.socket(socket.AF_UNIX)
sock.connect(path)
reply = request(sock, bytes([11]))
out["reply"] = reply[0]
ids = []
pos = 5
for _ in range(struct.unpack_from(">I", reply, 1)[0]):
    blob, pos = field(reply, pos)
    comment, pos = field(reply, pos)
    ids.append([blob.hex(), comment.decode()])
out["identities"] = ids
reply = request(sock, bytes([13]) + string(bytes.fromhex(ids[0][0])) + string(sys.argv[1].encode()) +
                struct.pack(">I", 0))
out["sign_reply"] = reply[0]
out["signature"] = field(reply, 1)[0].hex() if reply[0] == 14 else ""
print(json.dumps(out))
"""


def paramiko_agent_channel_name():
    """The channel type paramiko opens for a forwarded agent (its own vendor's
    name), as its transport asks for it."""
    asked = []

    class Recorder:
        def open_channel(self, kind, *args, **kwargs):
            asked.append(kind)

    paramiko.Transport.open_forward_agent_channel(Recorder())
    return asked[0]


def take_agent_channels(transport, agent):
    """Makes a paramiko transport accept the daemon's agent channels (paramiko
    knows only another vendor's channel name) and serve them with agent."""
    table = dict(transport._handler_table)
    parse_open = table[paramiko.common.MSG_CHANNEL_OPEN]

    def channel_open(t, m):
        kind = m.get_text()
        agent.channel_types.append(kind)
        if kind == "auth-agent" + AT:
            rest = m.get_remainder()
            m = paramiko.Message()
            m.add_string(paramiko_agent_channel_name())
            m.add_bytes(rest)
        m.rewind()
        parse_open(t, m)

    table[paramiko.common.MSG_CHANNEL_OPEN] = channel_open
    transport._handler_table = table
    transport._set_forward_agent_handler(
        lambda chan: threading.Thread(target=agent.serve, args=(chan,), daemon=True).start())


def request_agent_forwarding(chan, name="auth-agent-req" + AT):
    """Sends an agent-forwarding request wanting a reply; SSHException when refused."""
    m = paramiko.Message()
    m.add_byte(paramiko.common.cMSG_CHANNEL_REQUEST)
    m.add_int(chan.remote_chanid)
    m.add_string(name)
    m.add_boolean(True)
    chan._event_pending()
    chan.transport._send_user_message(m)
    chan._wait_for_event()


class AgentForwardingTest(SessionTestCase):

    def setUp(self):
        super().setUp()
        self.probe = self.write_file("agent-probe.py", AGENT_PROBE)
        self.agent = TestAgent()

    def agent_client(self, d):
        client = self.paramiko(d)
        take_agent_channels(client.get_transport(), self.agent)
        return client

    def run_remote(self, chan, command):
        chan.settimeout(TIMEOUT)
        chan.exec_command(command)
        out = chan.makefile("rb").read().decode()
        err = chan.makefile_stderr("rb").read().decode(errors="replace")
        return chan.recv_exit_status(), out, err

    def test_forwarded_agent_lists_and_signs_and_its_socket_goes_at_logout(self):
        d = self.velkd("AllowAgentForwarding yes\n", log_level="INFO")
        client = self.agent_client(d)
        chan = client.get_transport().open_session(timeout=TIMEOUT)
        request_agent_forwarding(chan)
        challenge = secrets.token_hex(20)
        status, out, err = self.run_remote(chan, "/usr/bin/python3 %s %s" % (self.probe, challenge))
        self.assertEqual(status, 0, err)
        seen = json.loads(out)

        user = pwd.getpwnam(USER)
        sock_dir = os.path.dirname(seen["sock"])
        # Four characters of ours without X, then the C library's six.
        self.assertRegex(seen["sock"], r"^/tmp/velk-[A-WYZa-z0-9]{4}[A-Za-z0-9]{6}/agent\.\d+$")
        self.assertEqual((seen["uid"], seen["dir_uid"], seen["dir_mode"]), (user.pw_uid, user.pw_uid, 0o700))
        self.assertTrue(seen["is_socket"])
        self.assertEqual(seen["identities"], [[self.agent.blob.hex(), TestAgent.COMMENT.decode()]])
        self.assertEqual(seen["sign_reply"], AGENT_SIGN_RESPONSE)
        self.assertTrue(self.agent.verify(bytes.fromhex(seen["signature"]), challenge.encode()))
        self.assertEqual(self.agent.requests, [AGENT_REQUEST_IDENTITIES, AGENT_SIGN_REQUEST])
        self.assertEqual(self.agent.channel_types, ["auth-agent" + AT])

        # Agent forwarding is set up once per connection: a second session
        # sees the same socket, and a second request is refused.
        chan = client.get_transport().open_session(timeout=TIMEOUT)
        self.assertEqual(self.run_remote(chan, 'printf %s "$VELK_AUTH_SOCK"')[1], seen["sock"])
        with self.assertRaises(paramiko.SSHException):
            request_agent_forwarding(client.get_transport().open_session(timeout=TIMEOUT))
        self.assertTrue(os.path.exists(seen["sock"]))

        client.close()
        deadline = time.monotonic() + TIMEOUT
        while os.path.exists(sock_dir) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists(sock_dir))

    def test_refused_requests_give_no_agent_socket(self):
        rows = [
            ("AllowAgentForwarding no", "auth-agent-req" + AT, "session_auth_agent_req: no_agent_forwarding_flag"),
            # The name in another domain is not this daemon's request.
            ("AllowAgentForwarding yes", "auth-agent-req@another.invalid", None),
        ]
        for config, name, logged in rows:
            with self.subTest(config=config, name=name):
                d = self.velkd(config + "\n")
                client = self.agent_client(d)
                with self.assertRaises(paramiko.SSHException):
                    request_agent_forwarding(client.get_transport().open_session(timeout=TIMEOUT), name)
                if logged:
                    self.assertIn(logged, d.log())
                chan = client.get_transport().open_session(timeout=TIMEOUT)
                self.assertEqual(self.run_remote(chan, 'printf %s "${VELK_AUTH_SOCK-unset}"')[:2], (0, "unset"))
                client.close()
                d.stop()
        self.assertEqual((self.agent.connections, self.agent.channel_types), (0, []))


if __name__ == "__main__":
    unittest.main()
