"""RSA keys on a softhsm2 token: velk-keygen -D lists them and -s -D
certifies with one; velk -I logs in with one (the PIN asked through askpass
at the first signature, refused in batch mode); velk-add -s has velk-agent
start velk-pkcs11-helper, through which velk and asyncssh sign, and -e
removes only the token's keys; velk-pkcs11-helper driven over a socket pair.

The token lives in the test's directory (SOFTHSM2_CONF). The agent starts
the helper from the installed helper directory: the test runs it in a
private mount namespace where that directory holds the build's helper."""

import base64
import os
import secrets
import shutil
import socket
import struct
import subprocess
import unittest

import harness
from agent_support import (ADD_TOKEN_KEYS, ASKPASS, FAILURE, IDENTITIES_ANSWER_V2, REMOVE_TOKEN_KEYS,
                           SIGN_REQUEST, SIGN_RESPONSE, SUCCESS, Agent, frame, read_prompts, read_string, string, verify,
                           with_asyncssh_client)

PROVIDER = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "4711"
USER = "velk-tokenuser"
LIBEXECDIR = "/usr/local/libexec"


class TokenTestCase(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        if not (os.path.exists(PROVIDER) and shutil.which("softhsm2-util")):
            self.skipTest("softhsm2 is not installed")
        for name in ("velk-keygen", "velk-pkcs11-helper"):
            self.require_program(name)
        os.mkdir(self.path("tokens"))
        self.conf = self.write_file("softhsm2.conf", "directories.tokendir = %s\nobjectstore.backend = file\n"
                                                     "log.level = ERROR\n" % self.path("tokens"))
        self.env = {"SOFTHSM2_CONF": self.conf}
        self.util("--init-token", "--free", "--label", "velk-test", "--pin", PIN, "--so-pin", "271828")
        self.key = self.import_key("token_key", "01")
        self.write_file("askpass", ASKPASS, mode=0o755)
        self.write_file("answer", PIN + "\n")

    def util(self, *args):
        result = harness.run(["softhsm2-util"] + list(args), env=self.env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def import_key(self, name, key_id):
        """A velk-keygen RSA key imported into the token; its private path."""
        path = harness.make_key(self.path(name), "rsa")
        pkcs8 = path + ".p8"
        result = harness.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", path, "-out", pkcs8])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.util("--import", pkcs8, "--token", "velk-test", "--label", name, "--id", key_id, "--pin", PIN)
        return path

    def public_line(self, path):
        with open(path + ".pub") as f:
            return " ".join(f.read().split()[:2])

    def prompts(self):
        return read_prompts(self)


class KeygenTokenTest(TokenTestCase):
    def test_lists_the_token_keys(self):
        result = harness.run([harness.program("velk-keygen"), "-D", PROVIDER], env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(), self.public_line(self.key) + "\n")
        result = harness.run([harness.program("velk-keygen"), "-l", "-D", PROVIDER], env=self.env)
        fp = harness.run([harness.program("velk-keygen"), "-l", "-f", self.key]).stdout.decode().split()[1]
        self.assertEqual(result.stdout.decode(), "2048 %s RSA (PKCS11 key)\n" % fp)

    def test_no_keys_is_fatal(self):
        env = dict(self.env)
        empty = self.write_file("empty.conf", "directories.tokendir = %s\nobjectstore.backend = file\n"
                                              % self.path("tokens-empty"))
        os.mkdir(self.path("tokens-empty"))
        env["SOFTHSM2_CONF"] = empty
        result = harness.run([harness.program("velk-keygen"), "-D", PROVIDER], env=env)
        self.assertEqual(result.returncode, 255)
        self.assertIn("cannot read public key from pkcs11", result.stderr.decode())

    def test_certifies_with_a_token_ca_key(self):
        user = harness.make_key(self.path("user"), "ecdsa")
        result = harness.run([harness.program("velk-keygen"), "-s", self.key + ".pub", "-D", PROVIDER, "-P", PIN,
                              "-I", "token-signed", "-n", "alice", user + ".pub"], env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        result = harness.run([harness.program("velk-keygen"), "-L", "-f", user + "-cert.pub"])
        self.assertEqual(result.returncode, 0, result.stderr)
        fp = harness.run([harness.program("velk-keygen"), "-l", "-f", self.key]).stdout.decode().split()[1]
        out = result.stdout.decode()
        self.assertIn("Signing CA: RSA %s" % fp, out)
        self.assertIn('Key ID: "token-signed"', out)


class HelperTest(TokenTestCase):
    """velk-pkcs11-helper over a socket pair."""

    def start(self):
        ours, theirs = socket.socketpair()
        proc = self.procs.start([harness.program("velk-pkcs11-helper")], env=self.env, stdin=theirs,
                                stdout=theirs, stderr=subprocess.DEVNULL)
        theirs.close()
        ours.settimeout(harness.DEFAULT_TIMEOUT)
        self.addCleanup(ours.close)
        return proc, ours

    @staticmethod
    def reply(sock):
        head = b""
        while len(head) < 4:
            chunk = sock.recv(4 - len(head))
            if not chunk:
                return None
            head += chunk
        (n,) = struct.unpack(">I", head)
        body = b""
        while len(body) < n:
            body += sock.recv(n - len(body))
        return body

    def test_lengths_unknown_types_and_failures(self):
        proc, sock = self.start()
        # 10240 is read whole (an unknown type: no reply), then the next request.
        sock.sendall(struct.pack(">I", 10240) + bytes([99]) + b"\0" * 10239)
        sock.sendall(frame(bytes([42]) + b"ignored") + frame(bytes([ADD_TOKEN_KEYS]) + string(PROVIDER) +
                                                             string(PIN)))
        answer = self.reply(sock)
        self.assertEqual(answer[0], IDENTITIES_ANSWER_V2)
        self.assertEqual(struct.unpack(">I", answer[1:5])[0], 1)
        blob, off = read_string(answer, 5)
        self.assertEqual(read_string(answer, off)[0], PROVIDER.encode())

        data = b"\x30\x21" + secrets.token_bytes(33)
        sock.sendall(frame(bytes([SIGN_REQUEST]) + string(blob) + string(data) + struct.pack(">I", 0)))
        self.assertEqual(self.reply(sock)[0], SIGN_RESPONSE)
        sock.sendall(frame(bytes([ADD_TOKEN_KEYS]) + string(PROVIDER) + string(PIN)))
        self.assertEqual(self.reply(sock), bytes([FAILURE]))
        sock.sendall(frame(bytes([REMOVE_TOKEN_KEYS]) + string("/usr/lib/none.so") + string("")))
        self.assertEqual(self.reply(sock), bytes([FAILURE]))
        sock.sendall(frame(bytes([REMOVE_TOKEN_KEYS]) + string(PROVIDER) + string("")))
        self.assertEqual(self.reply(sock), bytes([SUCCESS]))
        sock.sendall(frame(bytes([SIGN_REQUEST]) + string(blob) + string(data) + struct.pack(">I", 0)))
        self.assertEqual(self.reply(sock), bytes([FAILURE]))
        sock.shutdown(socket.SHUT_WR)
        self.assertEqual(proc.wait(timeout=10), 0)

        proc, sock = self.start()
        sock.sendall(struct.pack(">I", 10241) + bytes([99]))
        self.assertEqual(proc.wait(timeout=10), 11)


class TokenLoginTestBase(TokenTestCase):
    def setUp(self):
        super().setUp()
        self.require_root()
        for name in ("velk", "velkd"):
            self.require_program(name)
        entry = harness.ensure_user(USER)
        harness.set_password(USER, "pw-" + secrets.token_urlsafe(12))
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.config = self.write_file("velk_config", "")
        self.known = self.path("known_hosts")

    def authorize(self, *paths):
        path = self.path("authorized_keys")
        with open(path, "w") as f:
            for p in paths:
                f.write(self.public_line(p) + "\n")
        os.chmod(path, 0o644)

    def velkd(self):
        config = ("UsePAM no\nUseDNS no\nUsePrivilegeSeparation yes\nPubkeyAuthentication yes\n"
                  "StrictModes no\nAuthorizedKeysFile %s\n" % self.path("authorized_keys"))
        velkd = harness.Velkd(self, config, key_types=("ecdsa",))
        velkd.start()
        with open(self.known, "w") as f:
            f.write(velkd.known_hosts_line())
        return velkd

    def velk(self, velkd, *options, env=None):
        argv = [harness.program("velk"), "-F", self.config, "-p", str(velkd.port), "-l", USER]
        for o in options + ("UserKnownHostsFile=%s" % self.known, "GlobalKnownHostsFile=/dev/null",
                            "StrictHostKeyChecking=yes", "PasswordAuthentication=no",
                            "KbdInteractiveAuthentication=no", "IdentityFile=/nonexistent"):
            argv += ["-o", o]
        e = dict(self.env)
        e.update({"DISPLAY": ":0", "VELK_ASKPASS": self.path("askpass")})
        e.update(env or {})
        result = harness.run(argv + ["127.0.0.1", "echo logged-in"], env=e)
        return result.stdout.decode(), result.stderr.decode()


class VelkTokenLoginTest(TokenLoginTestBase):
    def test_login_with_a_token_key(self):
        velkd = self.velkd()
        self.authorize(self.key)
        out, err = self.velk(velkd, "PKCS11Provider=%s" % PROVIDER)
        self.assertEqual(out, "logged-in\n", err)
        self.assertEqual(self.prompts(), ["Enter PIN for 'velk-test': "])
        out, err = self.velk(velkd, "PKCS11Provider=%s" % PROVIDER, "BatchMode=yes")
        self.assertNotEqual(out, "logged-in\n")
        self.assertIn("need pin", err)


def agent_with_helper(test, helper, name="agent.sock"):
    """A velk-agent in a private mount namespace whose helper directory holds helper."""
    test.require_root()
    test.require_program("velk-agent")
    test.require_program("velk-add")
    if not shutil.which("unshare"):
        test.skipTest("unshare is not installed")
    script = test.write_file("in-namespace.sh", (
        "set -e\nmount --make-rprivate /\nmount -t tmpfs tmpfs /usr/local\nmkdir -p %s\n"
        "ln -s %s %s/velk-pkcs11-helper\nexec \"$@\"\n") % (LIBEXECDIR, helper, LIBEXECDIR), mode=0o755)
    return Agent(test, env=test.env, name=name, wrapper=["unshare", "-m", "sh", script])


# A helper that answers every load with the given key blobs and every
# signature with as many bytes as given.
FAKE_HELPER = r"""#!/usr/bin/python3
import struct, sys
blobs = [bytes.fromhex(h) for h in %r]
siglen = %d
def s(b): return struct.pack(">I", len(b)) + b
inp, out = sys.stdin.buffer, sys.stdout.buffer
while True:
    head = inp.read(4)
    if len(head) < 4:
        sys.exit(0)
    msg = inp.read(struct.unpack(">I", head)[0])
    body = bytes([12]) + struct.pack(">I", len(blobs)) + b"".join(s(b) + s(b"p") for b in blobs)
    reply = body if msg[0] == 20 else bytes([14]) + s(b"\1" * siglen) if msg[0] == 13 else bytes([5])
    out.write(s(reply))
    out.flush()
"""


class AgentHelperAnswerTest(TokenTestCase):
    def test_blobs_that_are_not_rsa_keys_fail_the_add(self):
        ecdsa = harness.make_key(self.path("not_rsa"), "ecdsa")
        with open(ecdsa + ".pub") as f:
            ec_blob = base64.b64decode(f.read().split()[1])
        for name, blobs in (("not an RSA key", [ec_blob.hex()]), ("undecodable", ["00000007"])):
            with self.subTest(name=name):
                helper = self.write_file("fake-helper-%d" % len(blobs[0]), FAKE_HELPER % (blobs, 0), mode=0o755)
                agent = agent_with_helper(self, helper, name="agent-%d.sock" % len(blobs[0]))
                rc, _, err = agent.add("-s", PROVIDER)
                self.assertEqual(rc, 1)
                self.assertIn("Could not add card: %s" % PROVIDER, err)
                self.assertEqual(agent.add("-l")[0], 1)

    def test_signature_longer_than_the_modulus_is_refused(self):
        with open(self.key + ".pub") as f:
            blob = base64.b64decode(f.read().split()[1])
        for siglen, signs in ((256, True), (257, False)):
            with self.subTest(siglen=siglen):
                helper = self.write_file("fake-helper-%d" % siglen, FAKE_HELPER % ([blob.hex()], siglen), mode=0o755)
                agent = agent_with_helper(self, helper, name="agent-%d.sock" % siglen)
                self.assertEqual(agent.add("-s", PROVIDER)[0], 0)
                reply = agent.raw().request(bytes([SIGN_REQUEST]) + string(blob) + string(b"data") +
                                            struct.pack(">I", 0))
                self.assertEqual(reply[0], SIGN_RESPONSE if signs else FAILURE)


class AgentTokenTest(TokenLoginTestBase):
    def setUp(self):
        super().setUp()
        # The agent runs where the helper directory holds the build's helper.
        self.agent = agent_with_helper(self, harness.program("velk-pkcs11-helper"))

    def test_token_keys_through_the_helper(self):
        other = harness.make_key(self.path("file_key"), "ecdsa")
        self.assertEqual(self.agent.add(other)[0], 0)
        rc, _, err = self.agent.add("-s", PROVIDER)
        self.assertEqual(rc, 0, err)
        self.assertIn("Card added: %s" % PROVIDER, err)
        self.assertEqual(self.prompts(), ["Enter passphrase for PKCS#11: "])
        rc, out, _ = self.agent.add("-L")
        self.assertIn(self.public_line(self.key) + " " + PROVIDER, out.splitlines())
        # The helper holds its socket pair end and none of the agent's sockets.
        pid = self.agent.proc.pid
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            helper = int(f.read().split()[0])
        sockets = sorted(int(fd) for fd in os.listdir("/proc/%d/fd" % helper)
                         if os.readlink("/proc/%d/fd/%s" % (helper, fd)).startswith("socket:"))
        self.assertEqual(sockets, [0, 1])

        data = secrets.token_bytes(48)

        async def sign(client):
            keys = await client.get_keys()
            token = [k for k in keys if k.get_comment() == PROVIDER][0]
            return token.public_data, await token.sign_async(data)

        blob, signature = with_asyncssh_client(self.agent.path, sign)
        self.assertTrue(verify(blob, signature, data))

        velkd = self.velkd()
        self.authorize(self.key)
        out, err = self.velk(velkd, env={"VELK_AUTH_SOCK": self.agent.path})
        self.assertEqual(out, "logged-in\n", err)

        # A second add of the loaded provider fails; -e removes only its keys.
        self.assertEqual(self.agent.add("-s", PROVIDER)[0], 1)
        rc, _, err = self.agent.add("-e", PROVIDER)
        self.assertEqual(rc, 0, err)
        rc, out, _ = self.agent.add("-l")
        self.assertEqual(len(out.splitlines()), 1)
        self.assertIn(other, out)


if __name__ == "__main__":
    unittest.main()
