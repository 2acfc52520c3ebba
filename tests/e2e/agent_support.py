"""Shared pieces of the agent tests: a velk-agent of one test, a raw client
that speaks the framing byte by byte, the encodings of the requests, and
signature checks with python3-cryptography."""

import base64
import hashlib
import os
import socket
import struct
import subprocess
import threading

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, padding, rsa, utils

import harness

REQUEST_IDENTITIES_V1 = 1
IDENTITIES_ANSWER_V1 = 2
RSA_CHALLENGE_V1 = 3
RSA_RESPONSE_V1 = 4
FAILURE = 5
SUCCESS = 6
ADD_IDENTITY_V1 = 7
REMOVE_IDENTITY_V1 = 8
REMOVE_ALL_V1 = 9
REQUEST_IDENTITIES_V2 = 11
IDENTITIES_ANSWER_V2 = 12
SIGN_REQUEST = 13
SIGN_RESPONSE = 14
ADD_IDENTITY_V2 = 17
REMOVE_IDENTITY_V2 = 18
REMOVE_ALL_V2 = 19
ADD_TOKEN_KEYS = 20
REMOVE_TOKEN_KEYS = 21
LOCK = 22
UNLOCK = 23
ADD_CONSTRAINED_V1 = 24
ADD_CONSTRAINED_V2 = 25
ADD_TOKEN_KEYS_CONSTRAINED = 26

# An askpass that records its prompt and answers from the file "answer"
# beside it; an answer file holding "exit N" makes it fail with N.
ASKPASS = r"""#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$1" >> "$d/prompts"
a=$(cat "$d/answer")
case "$a" in
exit*) exit ${a#exit } ;;
esac
printf '%s\n' "$a"
"""


def string(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack(">I", len(data)) + data


def mpint(n):
    if n == 0:
        return string(b"")
    raw = n.to_bytes((n.bit_length() + 8) // 8, "big")
    return string(raw)


def bignum1(n):
    """A protocol-1 integer: 16-bit bit count and the magnitude."""
    return struct.pack(">H", n.bit_length()) + n.to_bytes((n.bit_length() + 7) // 8, "big")


def frame(body):
    return struct.pack(">I", len(body)) + body


def read_string(data, off):
    (n,) = struct.unpack(">I", data[off:off + 4])
    return data[off + 4:off + 4 + n], off + 4 + n


def read_mpint(data, off):
    raw, off = read_string(data, off)
    return int.from_bytes(raw, "big"), off


wait_for = harness.wait_for


class RawClient:
    """A connection to the agent that sends bytes as given."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(harness.DEFAULT_TIMEOUT)
        self.sock.connect(path)

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def reply(self):
        """The next reply's message (type byte and body), or None once closed."""
        head = self._read_exact(4)
        if head is None:
            return None
        return self._read_exact(struct.unpack(">I", head)[0])

    def request(self, body):
        self.send(frame(body))
        return self.reply()

    def identities(self, version=2):
        reply = self.request(bytes([REQUEST_IDENTITIES_V1 if version == 1 else REQUEST_IDENTITIES_V2]))
        (count,) = struct.unpack(">I", reply[1:5])
        keys, off = [], 5
        for _ in range(count):
            if version == 1:
                off += 4
                parts = []
                for _ in range(2):
                    (bits,) = struct.unpack(">H", reply[off:off + 2])
                    nbytes = (bits + 7) // 8
                    parts.append(int.from_bytes(reply[off + 2:off + 2 + nbytes], "big"))
                    off += 2 + nbytes
                blob = tuple(parts)
            else:
                blob, off = read_string(reply, off)
            comment, off = read_string(reply, off)
            keys.append((blob, comment.decode()))
        return reply[0], keys


def send_in_pieces(sock, data, errors, piece=65536):
    """Sends data from a thread of its own, a piece at a time (each within the
    socket's time limit); what went wrong is appended to errors. Returns the
    thread."""
    def send():
        try:
            for off in range(0, len(data), piece):
                sock.sendall(data[off:off + piece])
        except Exception as e:  # reported by the test
            errors.append(e)

    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return thread


def unread_request_bytes(path):
    """Bytes waiting in the receive queues of the agent's ends of the
    connections to its socket at path, as ss shows them."""
    out = subprocess.run(["ss", "-xH"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    total = 0
    for line in out.splitlines():
        # Netid, state, receive queue, send queue, local address and inode, peer.
        fields = line.split()
        if len(fields) > 4 and fields[1] == "ESTAB" and fields[4] == path:
            total += int(fields[2])
    return total


def sleep_state(pid):
    """(state letter, voluntary context switches) of process pid."""
    with open("/proc/%d/stat" % pid) as f:
        state = f.read().rsplit(")", 1)[1].split()[0]
    with open("/proc/%d/status" % pid) as f:
        switches = next(line for line in f if line.startswith("voluntary_ctxt_switches:")).split()[1]
    return state, int(switches)


class Agent:
    """velk-agent -d of one test on a socket in the test's directory, its log
    in a file. env adds to the agent's environment; wrapper runs it."""

    def __init__(self, test, args=(), env=None, name="agent.sock", wrapper=()):
        self.test = test
        self.path = test.path(name)
        self.log_file = test.path(name + ".log")
        argv = [harness.program("velk-agent"), "-d", "-a", self.path] + list(args)
        full_env = {"DISPLAY": ":0", "VELK_ASKPASS": test.path("askpass")}
        full_env.update(env or {})
        # A value of None removes the variable from the agent's environment.
        unset = [k for k, v in full_env.items() if v is None]
        for k in unset:
            argv = ["env", "-u", k] + argv
        argv = list(wrapper) + argv
        full_env = {k: v for k, v in full_env.items() if v is not None}
        with open(self.log_file, "ab") as log:
            self.proc = test.procs.start(argv, env=full_env, stdout=log, stderr=log)
        wait_for(lambda: os.path.exists(self.path) or self.proc.poll() is not None, what="the agent socket")
        if self.proc.poll() is not None:
            raise RuntimeError("velk-agent exited: %s" % self.log())

    def log(self):
        with open(self.log_file, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_holding_back(self):
        """Waits until the agent sleeps while requests lie unread on one of its
        connections: a pause it chose, seen twice in a row with the agent not
        woken in between. Fails at once when the agent ends."""
        last = [None]

        def holding():
            if self.proc.poll() is not None:
                raise AssertionError("velk-agent ended (%s):\n%s" % (self.proc.returncode, self.log()[-3000:]))
            first = sleep_state(self.proc.pid)
            unread = unread_request_bytes(self.path)
            seen = first if first[0] == "S" and unread > 0 and sleep_state(self.proc.pid) == first else None
            held = seen is not None and seen == last[0]
            last[0] = seen
            return held

        wait_for(holding, what="the agent to hold a connection back")

    def env(self):
        return {"VELK_AUTH_SOCK": self.path, "DISPLAY": ":0", "VELK_ASKPASS": self.test.path("askpass")}

    def raw(self):
        client = RawClient(self.path)
        self.test.addCleanup(client.close)
        return client

    def add(self, *args, input=None):
        """Runs velk-add against this agent: (status, stdout, stderr)."""
        result = harness.run([harness.program("velk-add")] + list(args), env=self.env(), input=input)
        return result.returncode, result.stdout.decode(), result.stderr.decode()


# ---- private keys as the add requests carry them ----

def load_private(path, passphrase=None):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), passphrase)


CURVES = {"secp256r1": ("nistp256", hashes.SHA256), "secp384r1": ("nistp384", hashes.SHA384),
          "secp521r1": ("nistp521", hashes.SHA512)}


def private_body(key):
    """The key-type name and private parts of an ADD_IDENTITY_V2 request."""
    if isinstance(key, rsa.RSAPrivateKey):
        n = key.private_numbers()
        return (string("ssh-rsa") + mpint(n.public_numbers.n) + mpint(n.public_numbers.e) + mpint(n.d) +
                mpint(n.iqmp) + mpint(n.p) + mpint(n.q))
    if isinstance(key, dsa.DSAPrivateKey):
        n = key.private_numbers()
        pn = n.public_numbers.parameter_numbers
        return (string("ssh-dss") + mpint(pn.p) + mpint(pn.q) + mpint(pn.g) + mpint(n.public_numbers.y) +
                mpint(n.x))
    curve = CURVES[key.curve.name][0]
    point = key.public_key().public_bytes(serialization.Encoding.X962,
                                          serialization.PublicFormat.UncompressedPoint)
    return (string("ecdsa-sha2-" + curve) + string(curve) + string(point) +
            mpint(key.private_numbers().private_value))


def public_blob(key):
    return harness.public_key_blob(key)


def public_of_blob(blob):
    name, _ = read_string(blob, 0)
    return serialization.load_ssh_public_key(name + b" " + base64.b64encode(blob))


def verify(blob, signature, data, raw_dsa=False):
    """Checks an agent's signature blob of data by the key of blob; raises on a bad one."""
    pub = public_of_blob(blob)
    if raw_dsa:
        sig = signature
    else:
        name, off = read_string(signature, 0)
        sig, _ = read_string(signature, off)
    if isinstance(pub, rsa.RSAPublicKey):
        pub.verify(sig, data, padding.PKCS1v15(), hashes.SHA1())
    elif isinstance(pub, dsa.DSAPublicKey):
        assert len(sig) == 40, len(sig)
        der = utils.encode_dss_signature(int.from_bytes(sig[:20], "big"), int.from_bytes(sig[20:], "big"))
        pub.verify(der, data, hashes.SHA1())
    else:
        r, off = read_mpint(sig, 0)
        s, _ = read_mpint(sig, off)
        pub.verify(utils.encode_dss_signature(r, s), data, ec.ECDSA(CURVES[pub.curve.name][1]()))
    return True


def read_prompts(test):
    """The prompts the test's askpass was shown, in order."""
    try:
        with open(test.path("prompts")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def with_asyncssh_client(path, body):
    """Runs the coroutine function body with an asyncssh agent client of path."""
    import asyncio
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import asyncssh

    async def go():
        client = await asyncssh.connect_agent(path)
        try:
            return await body(client)
        finally:
            client.close()
            await client.wait_closed()

    return asyncio.run(go())


def rsa1_public(path):
    """(bits, e, n) of a protocol-1 public key file."""
    with open(path + ".pub") as f:
        bits, e, n = f.read().split()[:3]
    return int(bits), int(e), int(n)


def md5_response(challenge, session_id):
    return hashlib.md5(challenge.rjust(32, b"\0") + session_id).digest()
