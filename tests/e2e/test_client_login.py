"""velk logs in over protocol 2: every key-exchange method, host keys checked
against known-hosts files, and "password" (with change requests) and
"keyboard-interactive" authentication answered through the askpass program,
against an asyncssh server run here and against velkd.

velk runs without a terminal (its own session) with DISPLAY set, so every
prompt goes to the askpass program of the test, which records the prompt and
answers from a list. What happens after authentication belongs to the
session code, so results are judged by velk's log lines up to
"Authenticated to ..." and by what the server saw.
"""

import os
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:
        import asyncssh
    except ImportError:  # pragma: no cover - the setup script installs it
        asyncssh = None

METHODS = [
    "diffie-hellman-group1-sha1",
    "diffie-hellman-group14-sha1",
    "diffie-hellman-group-exchange-sha1",
    "diffie-hellman-group-exchange-sha256",
    "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp521",
]
# The client's log line that shows which half ran.
FAMILY_LINE = {
    "diffie-hellman-group1-sha1": "debug1: sending VELK2_MSG_KEXDH_INIT",
    "diffie-hellman-group14-sha1": "debug1: sending VELK2_MSG_KEXDH_INIT",
    "diffie-hellman-group-exchange-sha1": "debug1: VELK2_MSG_KEX_DH_GEX_REQUEST(1024<",
    "diffie-hellman-group-exchange-sha256": "debug1: VELK2_MSG_KEX_DH_GEX_REQUEST(1024<",
    "ecdh-sha2-nistp256": "debug1: sending VELK2_MSG_KEX_ECDH_INIT",
    "ecdh-sha2-nistp384": "debug1: sending VELK2_MSG_KEX_ECDH_INIT",
    "ecdh-sha2-nistp521": "debug1: sending VELK2_MSG_KEX_ECDH_INIT",
}

ASKPASS = r"""#!/bin/sh
d=$(dirname "$0")
printf '%s\0' "$1" >> "$d/prompts"
echo x >> "$d/count"
n=$(wc -l < "$d/count")
a=$(sed -n "${n}p" "$d/answers")
[ "$a" = "<EOF>" ] && exit 1
printf '%s\n' "$a"
"""

LOGIN_USER = "velk-login"
LOGIN_PASSWORD = None
# Runs of this module from other build trees use the account too: they take turns.
LOCK_FILE = "/tmp/velk-test-client-login.lock"
LOCK = None


def setUpModule():
    global LOGIN_PASSWORD, LOCK
    if harness.is_root() and harness.have_program("velkd"):
        LOCK, LOGIN_PASSWORD = harness.lock_test_account(LOGIN_USER, LOCK_FILE)


def tearDownModule():
    harness.release_test_account(LOGIN_USER, LOCK)


class AsyncsshServer(harness.AsyncioServer):
    """An asyncssh server on 127.0.0.1 in its own event-loop thread. It
    records what the client sent; behaviour comes from the settings:
    password (with expired for a change request), kbdint (a challenge and the
    expected answers), banner."""

    def __init__(self, test, host_keys, kex_algs=(), password=None, expired=False, kbdint=None, banner=None):
        self.password = password
        self.expired = expired
        self.kbdint = kbdint
        self.banner = banner
        self.events = []
        self.port = 0  # the system chooses; a port chosen beforehand may be taken by then
        options = {"kex_algs": list(kex_algs)} if kex_algs else {}
        super().__init__(test, self._start(host_keys, options))

    async def _start(self, host_keys, options):
        owner = self

        class Server(asyncssh.SSHServer):
            def connection_made(self, conn):
                self.conn = conn

            def begin_auth(self, username):
                owner.events.append(("user", username))
                if owner.banner is not None:
                    self.conn.send_auth_banner(owner.banner)
                return True

            def public_key_auth_supported(self):
                return False

            def password_auth_supported(self):
                return owner.password is not None

            def validate_password(self, username, password):
                owner.events.append(("password", password))
                if password != owner.password:
                    return False
                if owner.expired:
                    raise asyncssh.PasswordChangeRequired("Your password has expired.")
                return True

            def change_password(self, username, old_password, new_password):
                owner.events.append(("change", old_password, new_password))
                return old_password == owner.password

            def kbdint_auth_supported(self):
                return owner.kbdint is not None

            def get_kbdint_challenge(self, username, lang, submethods):
                owner.events.append(("kbdint", submethods))
                name, instruction, prompts, _ = owner.kbdint
                return name, instruction, "", prompts

            def validate_kbdint_response(self, username, responses):
                owner.events.append(("responses", list(responses)))
                return list(responses) == owner.kbdint[3]

        async def session(process):
            process.exit(0)

        return await asyncssh.create_server(Server, "127.0.0.1", self.port, server_host_keys=host_keys,
                                            process_factory=session, login_timeout=harness.DEFAULT_TIMEOUT,
                                            **options)

    def of(self, kind):
        return [e[1:] for e in self.events if e[0] == kind]


class LoginTestBase(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_program("velk")
        self.config = self.write_file("velk_config", "")
        self.known = self.path("known_hosts")
        self.write_file("askpass", ASKPASS, mode=0o700)
        self.answers([])

    def answers(self, lines):
        for name in ("prompts", "count"):
            if os.path.exists(self.path(name)):
                os.unlink(self.path(name))
        self.write_file("answers", "".join(line + "\n" for line in lines))

    def prompts(self):
        if not os.path.exists(self.path("prompts")):
            return []
        with open(self.path("prompts"), "rb") as f:
            return f.read().decode(errors="replace").split("\0")[:-1]

    def know(self, port, *public_key_lines):
        with open(self.known, "w") as f:
            for line in public_key_lines:
                f.write("[127.0.0.1]:%d %s\n" % (port, line.strip()))

    def known_text(self):
        if not os.path.exists(self.known):
            return ""
        with open(self.known) as f:
            return f.read()

    def velk(self, port, user, *options, env=None):
        argv = [harness.program("velk"), "-F", self.config, "-vvv", "-p", str(port), "-l", user]
        # The first value given wins: the test's options go before the defaults here.
        for o in options + ("UserKnownHostsFile=%s" % self.known, "GlobalKnownHostsFile=%s" % self.path("none"),
                            "StrictHostKeyChecking=yes"):
            argv += ["-o", o]
        argv += ["127.0.0.1", "true"]
        full_env = {"DISPLAY": ":0", "VELK_ASKPASS": self.path("askpass")}
        full_env.update(env or {})
        result = harness.run(argv, env=full_env)
        return result.returncode, result.stderr.decode(errors="replace").replace("\r\n", "\n")

    def assertLoggedIn(self, err, port, method):
        self.assertIn("debug1: Authentication succeeded (%s).\n" % method, err)
        self.assertIn("Authenticated to 127.0.0.1 ([127.0.0.1]:%d)." % port, err)


@unittest.skipIf(asyncssh is None, "asyncssh is not installed")
class AsyncsshLoginTest(LoginTestBase):
    def setUp(self):
        super().setUp()
        self.ecdsa = asyncssh.generate_private_key("ecdsa-sha2-nistp256")
        self.rsa = asyncssh.generate_private_key("ssh-rsa", key_size=2048)

    def public(self, key):
        return key.export_public_key().decode()

    def test_every_kex_method(self):
        for method in METHODS:
            with self.subTest(method=method):
                server = AsyncsshServer(self, [self.ecdsa], kex_algs=[method], password="secret")
                self.know(server.port, self.public(self.ecdsa))
                self.answers(["secret"])
                rc, err = self.velk(server.port, "alice")
                self.assertLoggedIn(err, server.port, "password")
                self.assertIn(FAMILY_LINE[method], err)
                self.assertEqual(server.of("password"), [("secret",)])
                self.assertEqual(self.prompts(), ["alice@127.0.0.1's password: "])
                server.close()

    def test_host_key_checks(self):
        other = asyncssh.generate_private_key("ecdsa-sha2-nistp256")
        added = "Warning: Permanently added '[127.0.0.1]:%d' (ECDSA) to the list of known hosts."
        cases = [
            # name, key on file, options, logged in, text (with the port)
            ("known", self.ecdsa, [], True, "Host '[127.0.0.1]:%d' is known and matches the ECDSA host key."),
            ("unknown", None, [], False, "No ECDSA host key is known for [127.0.0.1]:%d and you have requested"),
            ("unknown, added", None, ["StrictHostKeyChecking=no"], True, added),
            ("changed", other, [], False, "WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!"),
        ]
        for name, on_file, options, logged_in, text in cases:
            with self.subTest(name=name):
                server = AsyncsshServer(self, [self.ecdsa], password="secret")
                if on_file is not None:
                    self.know(server.port, self.public(on_file))
                elif os.path.exists(self.known):
                    os.unlink(self.known)
                before = self.known_text()
                self.answers(["secret"])
                rc, err = self.velk(server.port, "alice", *options)
                self.assertIn(text % server.port if "%d" in text else text, err)
                if logged_in:
                    self.assertLoggedIn(err, server.port, "password")
                else:
                    self.assertEqual(rc, 255)
                    self.assertIn("Host key verification failed.", err)
                    # Nothing was sent to an unverified server.
                    self.assertEqual(server.events, [])
                    self.assertEqual(self.prompts(), [])
                if text == added:
                    self.assertEqual(self.known_text(),
                                     "[127.0.0.1]:%d %s\n" % (server.port, self.public(self.ecdsa).strip()))
                else:
                    self.assertEqual(self.known_text(), before)
                server.close()

    def test_known_key_type_is_preferred(self):
        # The server has both types; only the type on file can be verified.
        for known, shown in ((self.rsa, "RSA"), (self.ecdsa, "ECDSA")):
            with self.subTest(known=shown):
                server = AsyncsshServer(self, [self.ecdsa, self.rsa], password="secret")
                self.know(server.port, self.public(known))
                self.answers(["secret"])
                rc, err = self.velk(server.port, "alice")
                self.assertIn("debug1: Server host key: %s " % shown, err)
                self.assertLoggedIn(err, server.port, "password")
                server.close()

    def test_password_attempts(self):
        server = AsyncsshServer(self, [self.ecdsa], password="secret")
        self.know(server.port, self.public(self.ecdsa))
        cases = [
            (["wrong", "secret"], True, 1),
            (["a", "b", "c", "secret"], False, 2),
        ]
        for answers, logged_in, retries in cases:
            with self.subTest(answers=answers):
                server.events.clear()
                self.answers(answers)
                rc, err = self.velk(server.port, "alice", "PreferredAuthentications=password")
                tried = answers[:2] if logged_in else answers[:3]
                self.assertEqual(server.of("password"), [(a,) for a in tried])
                self.assertEqual(self.prompts(), ["alice@127.0.0.1's password: "] * len(tried))
                self.assertEqual(err.count("Permission denied, please try again."), retries)
                if logged_in:
                    self.assertLoggedIn(err, server.port, "password")
                else:
                    self.assertEqual(rc, 255)
                    self.assertIn("Permission denied (password).", err)

    def test_password_change(self):
        server = AsyncsshServer(self, [self.ecdsa], password="old-pw", expired=True)
        self.know(server.port, self.public(self.ecdsa))
        self.answers(["old-pw", "old-pw", "new-1", "typo", "new-2", "new-2"])
        rc, err = self.velk(server.port, "alice")
        self.assertLoggedIn(err, server.port, "password")
        self.assertEqual(server.of("change"), [("old-pw", "new-2")])
        self.assertEqual(self.prompts(), [
            "alice@127.0.0.1's password: ", "Enter alice@127.0.0.1's old password: ",
            "Enter alice@127.0.0.1's new password: ", "Retype alice@127.0.0.1's new password: ",
            "Enter alice@127.0.0.1's new password: ", "Retype alice@127.0.0.1's new password: "])
        self.assertIn("Your password has expired.", err)
        self.assertIn("Mismatch; try again, EOF to quit.", err)

    def test_keyboard_interactive(self):
        prompts = [("One-time code: ", True), ("PIN \x1b[2J\x1b]0;owned\x07: ", False)]
        challenge = ("Token login", "Answer \x1b[8mboth.", prompts, ["123456", "4321"])
        server = AsyncsshServer(self, [self.ecdsa], kbdint=challenge, banner="Welcome \x1b[31mhere\n")
        self.know(server.port, self.public(self.ecdsa))
        self.answers(["123456", "4321"])
        rc, err = self.velk(server.port, "alice", "KbdInteractiveDevices=pam")
        self.assertLoggedIn(err, server.port, "keyboard-interactive")
        self.assertEqual(server.of("kbdint"), [("pam",)])
        self.assertEqual(server.of("responses"), [(["123456", "4321"],)])
        # The server's control bytes reach neither the prompt nor the terminal.
        self.assertEqual(self.prompts(), ["One-time code: ", "PIN \\033[2J\\033]0;owned\a: "])
        self.assertIn("Welcome \\033[31mhere\n", err)
        self.assertNotIn("\x1b", err)
        self.assertIn("Token login\nAnswer \\033[8mboth.\n", err)

    def test_keyboard_interactive_then_password(self):
        # Wrong answers: after the prompts run out the password follows.
        server = AsyncsshServer(self, [self.ecdsa], password="secret",
                                kbdint=("", "", [("Code: ", False)], ["right"]))
        self.know(server.port, self.public(self.ecdsa))
        self.answers(["w1", "w2", "w3", "secret"])
        rc, err = self.velk(server.port, "alice")
        self.assertLoggedIn(err, server.port, "password")
        self.assertEqual(server.of("responses"), [(["w1"],), (["w2"],), (["w3"],)])
        self.assertEqual(server.of("password"), [("secret",)])
        self.assertEqual(self.prompts(), ["Code: "] * 3 + ["alice@127.0.0.1's password: "])


class VelkdLoginTest(LoginTestBase):
    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program("velkd")
        self.require_program("velk-keygen")

    def velkd(self, config=""):
        return harness.start_velkd(self, "UsePAM no\nUseDNS no\nPasswordAuthentication yes\n" + config,
                                   key_types=("rsa", "ecdsa"), log_level="DEBUG")

    def host_key_lines(self, velkd, *types):
        lines = []
        for t in types:
            with open(velkd.keys[t] + ".pub") as f:
                lines.append(f.read())
        return lines

    def test_every_kex_method(self):
        for method in METHODS:
            with self.subTest(method=method):
                velkd = self.velkd("KexAlgorithms %s\n" % method)
                self.know(velkd.port, *self.host_key_lines(velkd, "ecdsa"))
                self.answers([LOGIN_PASSWORD])
                rc, err = self.velk(velkd.port, LOGIN_USER)
                self.assertLoggedIn(err, velkd.port, "password")
                self.assertIn(FAMILY_LINE[method], err)
                velkd.wait_for_log("Accepted password for %s from 127.0.0.1" % LOGIN_USER)
                velkd.stop()

    def test_host_keys_and_passwords(self):
        velkd = self.velkd()
        rsa, ecdsa = self.host_key_lines(velkd, "rsa", "ecdsa")
        with open(harness.make_key(self.path("other_key"), "ecdsa") + ".pub") as f:
            other = f.read()
        cases = [
            # name, known lines, answers, logged in, text
            ("RSA known: RSA is verified", [rsa], [LOGIN_PASSWORD], True, "Server host key: RSA "),
            ("ECDSA known", [ecdsa], [LOGIN_PASSWORD], True, "Server host key: ECDSA "),
            ("changed", [other], [LOGIN_PASSWORD], False, "Host key verification failed."),
            ("unknown", [], [LOGIN_PASSWORD], False, "Host key verification failed."),
            ("wrong passwords", [ecdsa], ["x", "y", "z"], False, "Permission denied ("),
        ]
        for name, known, answers, logged_in, text in cases:
            with self.subTest(name=name):
                self.know(velkd.port, *known)
                self.answers(answers)
                rc, err = self.velk(velkd.port, LOGIN_USER)
                self.assertIn(text, err)
                if logged_in:
                    self.assertLoggedIn(err, velkd.port, "password")
                else:
                    self.assertEqual(rc, 255)
                    self.assertNotIn("Authentication succeeded", err)
                prompts = self.prompts()
                self.assertEqual(prompts, ["%s@127.0.0.1's password: " % LOGIN_USER] * len(prompts))
                self.assertEqual(len(prompts), len(answers) if known and known != [other] else 0)
        velkd.wait_for_log("Failed password for %s from 127.0.0.1" % LOGIN_USER, count=3)


if __name__ == "__main__":
    unittest.main()
