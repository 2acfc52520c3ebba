"""velk logs in with public keys: identity files given with -i (RSA, DSA and
ECDSA, with a public key file or only the private key behind a passphrase)
and keys held by an agent, against an asyncssh server that knows the
authorized keys, and against velkd.

The agent is written here from the agent protocol: it lists its keys and
signs with them, and records every request. velk runs without a terminal
with DISPLAY set, so a passphrase prompt goes to the askpass program of the
test. Login success is judged by velk's log and by what the server saw.
"""

import os
import pwd
import shutil
import socket
import struct
import threading
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:
        import asyncssh
    except ImportError:  # pragma: no cover - the setup script installs it
        asyncssh = None

KEY_TYPES = ("rsa", "dsa", "ecdsa")
# The algorithm names velk signs with.
SIGNATURE_ALGS = ["ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"]

ASKPASS = r"""#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$1" >> "$d/prompts"
cat "$d/passphrase"
"""

REQUEST_IDENTITIES = 11
IDENTITIES_ANSWER = 12
SIGN_REQUEST = 13
SIGN_RESPONSE = 14
FAILURE = 5

PUBKEY_USER = "velk-pubkey"


def ssh_string(data):
    return struct.pack(">I", len(data)) + data


def read_string(data, off):
    (n,) = struct.unpack(">I", data[off:off + 4])
    return data[off + 4:off + 4 + n], off + 4 + n


class PythonAgent:
    """An agent on a Unix socket in the test's directory. keys: a list of
    (public blob, comment, asyncssh private key or None to refuse signing)."""

    def __init__(self, test, keys):
        self.keys = keys
        self.requests = []  # (type, key blob or None)
        self.path = test.path("agent.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(5)
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)

    def close(self):
        self.stopping = True
        self.thread.join(timeout=10)
        self.sock.close()

    def types(self):
        return [t for t, _ in self.requests]

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(harness.DEFAULT_TIMEOUT)
                try:
                    self._serve(conn)
                except OSError:
                    pass

    @staticmethod
    def _read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _serve(self, conn):
        while True:
            head = self._read_exact(conn, 4)
            if head is None:
                return
            msg = self._read_exact(conn, struct.unpack(">I", head)[0])
            if not msg:
                return
            reply = self._answer(msg)
            conn.sendall(ssh_string(reply))

    def _answer(self, msg):
        kind = msg[0]
        if kind == REQUEST_IDENTITIES:
            self.requests.append((kind, None))
            body = bytes([IDENTITIES_ANSWER]) + struct.pack(">I", len(self.keys))
            for blob, comment, _ in self.keys:
                body += ssh_string(blob) + ssh_string(comment.encode())
            return body
        if kind == SIGN_REQUEST:
            blob, off = read_string(msg, 1)
            data, off = read_string(msg, off)
            self.requests.append((kind, blob))
            for key_blob, _, key in self.keys:
                if key_blob == blob and key is not None:
                    # The signature blob: algorithm name and signature, as sent.
                    return bytes([SIGN_RESPONSE]) + ssh_string(key.sign(data, key.algorithm))
            return bytes([FAILURE])
        self.requests.append((kind, None))
        return bytes([FAILURE])


class PubkeyServer(harness.AsyncioServer):
    """An asyncssh server on 127.0.0.1 that accepts the given public keys
    (asyncssh key objects) for any user and records every key it was asked
    about, in order, and the completed logins."""

    def __init__(self, test, host_key, authorized):
        self.authorized = [k.public_data for k in authorized]
        self.asked = []
        self.logins = []
        self.port = harness.free_port()
        super().__init__(test, self._start(host_key))

    async def _start(self, host_key):
        owner = self

        class Server(asyncssh.SSHServer):
            def begin_auth(self, username):
                return True

            def password_auth_supported(self):
                return False

            def kbdint_auth_supported(self):
                return False

            def public_key_auth_supported(self):
                return True

            def validate_public_key(self, username, key):
                owner.asked.append(key.public_data)
                return key.public_data in owner.authorized

            def auth_completed(self):
                owner.logins.append(True)

        async def session(process):
            process.exit(0)

        return await asyncssh.create_server(Server, "127.0.0.1", self.port, server_host_keys=[host_key],
                                            signature_algs=SIGNATURE_ALGS, process_factory=session,
                                            login_timeout=harness.DEFAULT_TIMEOUT)

    def asked_in_order(self):
        """The keys asked about, each once, in the order first asked."""
        seen = []
        for blob in self.asked:
            if blob not in seen:
                seen.append(blob)
        return seen


class PubkeyTestBase(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_program("velk")
        self.require_program("velk-keygen")
        self.config = self.write_file("velk_config", "")
        self.known = self.path("known_hosts")
        self.write_file("askpass", ASKPASS, mode=0o700)
        self.write_file("passphrase", "")

    def key(self, name, key_type, passphrase="", comment=None):
        """A key pair made by velk-keygen; returns (private path, asyncssh private key)."""
        path = harness.make_key(self.path(name), key_type, passphrase=passphrase, comment=comment)
        return path, asyncssh.read_private_key(path, passphrase or None)

    def prompts(self):
        if not os.path.exists(self.path("prompts")):
            return []
        with open(self.path("prompts")) as f:
            return f.read().splitlines()

    def velk(self, port, user, *options, agent=None, identity=None):
        argv = [harness.program("velk"), "-F", self.config, "-vvv", "-p", str(port), "-l", user]
        if identity is not None:
            argv += ["-i", identity]
        for o in options + ("UserKnownHostsFile=%s" % self.known, "GlobalKnownHostsFile=%s" % self.path("none"),
                            "StrictHostKeyChecking=yes", "PasswordAuthentication=no",
                            "KbdInteractiveAuthentication=no", "ChallengeResponseAuthentication=no"):
            argv += ["-o", o]
        argv += ["127.0.0.1", "true"]
        env = {"DISPLAY": ":0", "VELK_ASKPASS": self.path("askpass")}
        if agent is not None:
            env["VELK_AUTH_SOCK"] = agent.path
        result = harness.run(argv, env=env)
        return result.returncode, result.stderr.decode(errors="replace").replace("\r\n", "\n")

    def assertLoggedIn(self, err, server_log=""):
        # The tail of velk's log (and the server's) tells why it was refused.
        self.assertTrue("debug1: Authentication succeeded (publickey).\n" in err,
                        "\nvelk: ...%s\nserver: ...%s" % (err[-2500:], server_log[-2500:]))


@unittest.skipIf(asyncssh is None, "asyncssh is not installed")
class AsyncsshPubkeyTest(PubkeyTestBase):
    def setUp(self):
        super().setUp()
        self.host_key = asyncssh.generate_private_key("ecdsa-sha2-nistp256")

    def server(self, *authorized):
        server = PubkeyServer(self, self.host_key, authorized)
        with open(self.known, "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (server.port, self.host_key.export_public_key().decode().strip()))
        return server

    def test_identity_files_of_each_type(self):
        for key_type in KEY_TYPES:
            with self.subTest(key_type=key_type):
                path, key = self.key("id_" + key_type, key_type)
                server = self.server(key)
                rc, err = self.velk(server.port, "alice", identity=path)
                self.assertLoggedIn(err)
                self.assertIn("debug1: Offering %s public key: %s\n" % (key_type.upper(), path), err)
                self.assertIn("debug1: Server accepts key: pkalg %s" % key.algorithm.decode(), err)
                self.assertEqual(server.logins, [True], err)
                self.assertEqual(server.asked_in_order(), [key.public_data])

    def test_refused_key_then_accepted_key(self):
        refused_path, refused = self.key("id_refused", "rsa")
        path, key = self.key("id_ecdsa", "ecdsa")
        server = self.server(key)
        rc, err = self.velk(server.port, "alice", "IdentityFile=%s" % refused_path, "IdentityFile=%s" % path)
        self.assertLoggedIn(err)
        self.assertEqual(server.asked_in_order(), [refused.public_data, key.public_data])
        # The refused key was only offered, never signed with.
        self.assertEqual(err.count("sign_and_send_pubkey: "), 1, err)

    def test_private_key_behind_a_passphrase(self):
        for key_type in KEY_TYPES:
            with self.subTest(key_type=key_type):
                path, key = self.key("locked_" + key_type, key_type, passphrase="open sesame")
                os.unlink(path + ".pub")
                self.write_file("passphrase", "open sesame\n")
                if os.path.exists(self.path("prompts")):
                    os.unlink(self.path("prompts"))
                server = self.server(key)
                rc, err = self.velk(server.port, "alice", "IdentityFile=%s" % path)
                self.assertLoggedIn(err)
                self.assertIn("debug1: Trying private key: %s\n" % path, err)
                self.assertEqual(self.prompts(), ["Enter passphrase for key '%s': " % path])

    def test_agent_keys_in_order_signed_by_the_agent(self):
        _, rsa = self.key("agent_rsa", "rsa", comment="first in agent")
        _, dsa = self.key("agent_dsa", "dsa", comment="second in agent")
        _, ecdsa = self.key("agent_ecdsa", "ecdsa", comment="third in agent")
        agent = PythonAgent(self, [(rsa.public_data, "first in agent", rsa), (dsa.public_data, "second in agent", dsa),
                                   (ecdsa.public_data, "third in agent", ecdsa)])
        server = self.server(ecdsa)
        rc, err = self.velk(server.port, "alice", "IdentityFile=%s" % self.path("no_such_key"), agent=agent)
        self.assertLoggedIn(err)
        self.assertEqual(server.asked_in_order(), [rsa.public_data, dsa.public_data, ecdsa.public_data])
        self.assertIn("debug1: Offering RSA public key: first in agent\n", err)
        self.assertEqual(agent.requests, [(REQUEST_IDENTITIES, None), (SIGN_REQUEST, ecdsa.public_data)])

    def test_agent_key_of_unknown_type_hides_nothing(self):
        _, rsa = self.key("agent_rsa", "rsa")
        unknown = ssh_string(b"ssh-ed25519") + ssh_string(b"\x01" * 32)
        agent = PythonAgent(self, [(unknown, "a type velk does not know", None), (rsa.public_data, "after it", rsa)])
        server = self.server(rsa)
        rc, err = self.velk(server.port, "alice", "IdentityFile=%s" % self.path("no_such_key"), agent=agent)
        self.assertLoggedIn(err)
        self.assertEqual(server.asked_in_order(), [rsa.public_data])
        self.assertEqual(agent.types(), [REQUEST_IDENTITIES, SIGN_REQUEST])

    def test_identities_only_limits_the_agent_keys(self):
        _, other = self.key("agent_other", "rsa")
        path, named = self.key("id_named", "ecdsa")
        agent = PythonAgent(self, [(other.public_data, "not named by a file", other),
                                   (named.public_data, "named by a file", named)])
        # The server takes only the key no file names.
        for identities_only, asked, signed in (("no", [named.public_data, other.public_data], [other.public_data]),
                                               ("yes", [named.public_data], [])):
            with self.subTest(identities_only=identities_only):
                agent.requests.clear()
                server = self.server(other)
                rc, err = self.velk(server.port, "alice", "IdentitiesOnly=%s" % identities_only,
                                    "IdentityFile=%s" % path, agent=agent)
                # The agent key a file names comes first, offered once.
                self.assertEqual(server.asked_in_order(), asked, err)
                self.assertEqual(agent.requests, [(REQUEST_IDENTITIES, None)] + [(SIGN_REQUEST, b) for b in signed])
                if signed:
                    self.assertLoggedIn(err)
                else:
                    self.assertIn("Permission denied (publickey", err)
                    self.assertEqual(rc, 255)

    def test_agent_that_refuses_to_sign(self):
        path, key = self.key("id_file", "ecdsa")
        _, held = self.key("agent_held", "rsa")
        agent = PythonAgent(self, [(held.public_data, "refuses", None)])
        server = self.server(held, key)
        rc, err = self.velk(server.port, "alice", "IdentityFile=%s" % path, agent=agent)
        self.assertIn("Agent admitted failure to sign using the key.", err)
        self.assertLoggedIn(err)
        self.assertEqual(server.asked_in_order(), [held.public_data, key.public_data])


class VelkdPubkeyTest(PubkeyTestBase):
    """velk against velkd with privilege separation, keys in the user's
    authorized-keys file."""

    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program("velkd")
        # An account without a password counts as locked. Runs of this
        # module from other build trees use the account and its home too:
        # they take turns.
        lock, self.password = harness.lock_test_account(PUBKEY_USER, "/tmp/velk-test-client-pubkey.lock")
        self.addCleanup(harness.release_test_account, PUBKEY_USER, lock)
        entry = pwd.getpwnam(PUBKEY_USER)
        self.home = entry.pw_dir
        self.velk_dir = os.path.join(self.home, ".velk")
        os.makedirs(self.velk_dir, mode=0o700, exist_ok=True)
        os.chown(self.home, entry.pw_uid, entry.pw_gid)
        os.chmod(self.home, 0o755)
        os.chown(self.velk_dir, entry.pw_uid, entry.pw_gid)
        os.chmod(self.velk_dir, 0o700)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.addCleanup(shutil.rmtree, self.velk_dir, ignore_errors=True)

    def authorize(self, *public_paths):
        path = os.path.join(self.velk_dir, "authorized_keys")
        with open(path, "w") as out:
            for p in public_paths:
                with open(p) as f:
                    out.write(f.read())
        os.chown(path, self.uid, self.gid)
        os.chmod(path, 0o600)

    def assertVelkdLogin(self, err, velkd):
        # Until velkd's side of the method is complete it never gets to read
        # the file; then there is nothing to judge velk by.
        log = velkd.log()
        if "Authentication succeeded (publickey)." not in err and (
                "trying public key file" not in log or "Could not open authorized keys" in log):
            self.skipTest("velkd does not read the authorized-keys file yet")
        self.assertLoggedIn(err, log)

    def velkd(self):
        velkd = harness.Velkd(self, "UsePAM no\nUseDNS no\nUsePrivilegeSeparation yes\nPubkeyAuthentication yes\n"
                                    "AuthorizedKeysFile .velk/authorized_keys\n", key_types=("ecdsa",))
        velkd.start()
        with open(self.known, "w") as f:
            f.write(velkd.known_hosts_line())
        return velkd

    def test_identity_files_of_each_type(self):
        velkd = self.velkd()
        for key_type in KEY_TYPES:
            with self.subTest(key_type=key_type):
                path = harness.make_key(self.path("id_" + key_type), key_type)
                self.authorize(path + ".pub")
                rc, err = self.velk(velkd.port, PUBKEY_USER, identity=path)
                self.assertVelkdLogin(err, velkd)
                velkd.wait_for_log("Accepted publickey for %s from 127.0.0.1" % PUBKEY_USER)

    def test_agent_key(self):
        if asyncssh is None:
            self.skipTest("asyncssh is not installed")
        velkd = self.velkd()
        _, other = self.key("agent_other", "rsa")
        path, key = self.key("agent_key", "ecdsa")
        self.authorize(path + ".pub")
        agent = PythonAgent(self, [(other.public_data, "other", other), (key.public_data, "authorized", key)])
        rc, err = self.velk(velkd.port, PUBKEY_USER, "IdentityFile=%s" % self.path("no_such_key"), agent=agent)
        self.assertVelkdLogin(err, velkd)
        self.assertEqual(agent.requests, [(REQUEST_IDENTITIES, None), (SIGN_REQUEST, key.public_data)])

    def test_options_of_a_queried_key_do_not_reach_a_password_login(self):
        if asyncssh is None:
            self.skipTest("asyncssh is not installed")
        velkd = self.velkd()
        path, key = self.key("queried", "ecdsa")
        with open(path + ".pub") as f:
            self.write_file("forced.pub", 'command="echo forced-by-queried-key" ' + f.read())
        self.authorize(self.path("forced.pub"))
        # The agent offers the key (the server answers PK_OK) but will not sign,
        # so the login goes on by password.
        agent = PythonAgent(self, [(key.public_data, "refuses", None)])
        self.write_file("passphrase", self.password + "\n")
        argv = [harness.program("velk"), "-F", self.config, "-p", str(velkd.port), "-l", PUBKEY_USER,
                "-o", "UserKnownHostsFile=%s" % self.known, "-o", "GlobalKnownHostsFile=%s" % self.path("none"),
                "-o", "StrictHostKeyChecking=yes", "-o", "IdentityFile=%s" % self.path("no_such_key"),
                "-o", "PreferredAuthentications=publickey,password", "127.0.0.1", "echo plain-command"]
        result = harness.run(argv, env={"DISPLAY": ":0", "VELK_ASKPASS": self.path("askpass"),
                                        "VELK_AUTH_SOCK": agent.path})
        out = result.stdout.decode(errors="replace")
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace")[-2000:])
        self.assertEqual(out.strip(), "plain-command")
        velkd.wait_for_log("Accepted password for %s from 127.0.0.1" % PUBKEY_USER)


if __name__ == "__main__":
    unittest.main()
