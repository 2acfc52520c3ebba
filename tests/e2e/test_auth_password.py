"""Password authentication and the account rules of velkd against paramiko,
asyncssh and PuTTY's plink.

The test creates its own accounts (all named velk-pw-*) with fresh random
passwords, among them a uid-0 alias standing in for root, which is locked
again at the end. velkd runs without PAM and, unless a case says otherwise,
without privilege separation; results are judged from the client's
authentication result, from what the client may do after it, and from the
daemon's log lines.
"""

import asyncio
import contextlib
import logging
import os
import re
import secrets
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh
    import paramiko

logging.getLogger("paramiko").setLevel(logging.CRITICAL)
logging.getLogger("asyncssh").setLevel(logging.CRITICAL)

CLIENT_TIMEOUT = 30.0
PREFIX = "velk-pw-"
STAFF = PREFIX + "staff"
BLOCKED = PREFIX + "blocked"


def name(short):
    return PREFIX + short


# short name: supplementary groups
ACCOUNTS = {
    "alice": (STAFF,),
    "bob": (),
    "carol": (STAFF, BLOCKED),
    "locked": (),
    "expired": (),
    "chg": (),
    "noshell": (),
    "badshell": (),
}
ROOT = name("root")

PASSWORDS = {}
SHELL_DIR = None


# Other runs of this module (other build trees) would change the passwords
# and shells under this one: they take turns.
LOCK_FILE = "/tmp/velk-test-auth-password.lock"
LOCK = None


def setUpModule():
    global SHELL_DIR, LOCK
    if not harness.is_root() or not harness.have_program("velkd"):
        return
    LOCK = harness.take_turn(LOCK_FILE)
    for short, groups in ACCOUNTS.items():
        harness.ensure_user(name(short), groups=groups)
    harness.ensure_root_alias(ROOT)
    for user in [name(s) for s in ACCOUNTS] + [ROOT]:
        PASSWORDS[user] = "pw-" + secrets.token_urlsafe(12)
        harness.set_password(user, PASSWORDS[user])
    # The states under test, set again on every run.
    subprocess.run(["usermod", "-L", name("locked")], check=True)
    subprocess.run(["chage", "-E", "1", name("expired")], check=True)
    subprocess.run(["chage", "-d", "0", name("chg")], check=True)
    SHELL_DIR = tempfile.mkdtemp(prefix="velk-pw-shells-")
    os.chmod(SHELL_DIR, 0o755)
    readable_only = os.path.join(SHELL_DIR, "sh644")
    with open(readable_only, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(readable_only, 0o644)
    subprocess.run(["usermod", "-s", readable_only, name("badshell")], check=True)
    subprocess.run(["usermod", "-s", os.path.join(SHELL_DIR, "missing"), name("noshell")], check=True)


def tearDownModule():
    if harness.is_root():
        with contextlib.suppress(Exception):
            subprocess.run(["usermod", "-L", ROOT], check=True)
    if SHELL_DIR is not None:
        shutil.rmtree(SHELL_DIR, ignore_errors=True)
    if LOCK is not None:
        LOCK.close()


# ---- clients ----

def paramiko_transport(velkd):
    t = paramiko.Transport(velkd.connect(timeout=CLIENT_TIMEOUT))
    t.banner_timeout = CLIENT_TIMEOUT
    t.auth_timeout = CLIENT_TIMEOUT
    t.start_client(timeout=CLIENT_TIMEOUT)
    return t


def paramiko_password(velkd, user, password):
    """True when paramiko's password authentication succeeds."""
    t = paramiko_transport(velkd)
    try:
        t.auth_password(user, password)
        return t.is_authenticated()
    except paramiko.AuthenticationException:
        return False
    finally:
        t.close()


def asyncssh_password(velkd, user, password):
    async def attempt():
        try:
            async with asyncssh.connect("127.0.0.1", velkd.port, username=user, password=password,
                                        known_hosts=None, client_keys=None, agent_path=None,
                                        preferred_auth="password", login_timeout=CLIENT_TIMEOUT):
                return True
        except asyncssh.PermissionDenied:
            return False
    return asyncio.run(asyncio.wait_for(attempt(), CLIENT_TIMEOUT))


def host_key_fingerprint(velkd):
    return harness.host_key_fingerprint(list(velkd.keys.values())[0] + ".pub")


def plink_password(velkd, user, password):
    """True when plink reports the login as granted."""
    if shutil.which("plink") is None:
        raise unittest.SkipTest("plink (putty-tools) is not installed")
    result = harness.run(["plink", "-ssh", "-batch", "-v", "-P", str(velkd.port), "-hostkey",
                          host_key_fingerprint(velkd), "-pw", password, "%s@127.0.0.1" % user, "true"],
                         timeout=CLIENT_TIMEOUT)
    return "Access granted" in result.stderr.decode(errors="replace")


CLIENTS = [("paramiko", paramiko_password), ("asyncssh", asyncssh_password), ("plink", plink_password)]


class PasswordTest(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program("velkd")
        self.require_program("velk-keygen")

    def velkd(self, config="", log_level="DEBUG3", match=""):
        """A running velkd; match blocks go after everything else."""
        velkd = harness.Velkd(self, "UsePAM no\nUseDNS no\n" + config, key_types=("ecdsa",), log_level=log_level)
        if match:
            with open(velkd.config_file, "a") as f:
                f.write(match)
        velkd.start()
        return velkd

    @staticmethod
    def log_text(velkd):
        return velkd.log().replace("\r\n", "\n")

    def expect_log(self, velkd, pattern, count=1):
        """Waits until log lines match the regular expression count times."""
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while time.monotonic() < deadline:
            if len(rx.findall(self.log_text(velkd))) >= count:
                return
            time.sleep(0.05)
        self.fail("%d lines matching %r expected in the velkd log:\n%s" % (count, pattern, self.log_text(velkd)))

    def expect_no_log(self, velkd, pattern):
        self.assertIsNone(re.search(pattern, self.log_text(velkd), re.M), self.log_text(velkd))

    def login(self, velkd, short, password=None, client=paramiko_password):
        user = short if short.startswith(PREFIX) else name(short)
        return client(velkd, user, PASSWORDS[user] if password is None else password)

    # ---- passwords ----

    def test_right_and_wrong_password_with_each_client(self):
        velkd = self.velkd()
        alice = name("alice")
        for label, client in CLIENTS:
            with self.subTest(client=label):
                before_ok = self.log_text(velkd).count("Accepted password for %s " % alice)
                before_bad = self.log_text(velkd).count("Failed password for %s " % alice)
                self.assertTrue(self.login(velkd, "alice", client=client))
                self.expect_log(velkd, r"^Accepted password for %s from 127\.0\.0\.1 port \d+ velk2$" % alice,
                                before_ok + 1)
                self.assertFalse(self.login(velkd, "alice", "not-" + PASSWORDS[alice], client=client))
                self.expect_log(velkd, r"^Failed password for %s from 127\.0\.0\.1 port \d+ velk2$" % alice,
                                before_bad + 1)

    def test_unknown_user_gets_the_same_replies_and_never_succeeds(self):
        velkd = self.velkd()
        lists = []
        for user in (name("alice"), name("nosuch")):
            t = paramiko_transport(velkd)
            with self.assertRaises(paramiko.BadAuthenticationType) as cm:
                t.auth_none(user)
            lists.append(cm.exception.allowed_types)
            t.close()
        self.assertEqual(lists[0], lists[1])
        for label, client in CLIENTS:
            with self.subTest(client=label):
                self.assertFalse(client(velkd, name("nosuch"), PASSWORDS[name("alice")]))
        self.expect_log(velkd, r"^Invalid user %s from 127\.0\.0\.1$" % name("nosuch"))
        self.expect_log(velkd, r"^input_userauth_request: invalid user %s$" % name("nosuch"))
        self.expect_log(velkd, r"^Failed password for invalid user %s from 127\.0\.0\.1 port \d+ velk2$" %
                        name("nosuch"), 3)

    def test_root_through_a_uid_zero_account_under_each_permit_root_login(self):
        for value, allowed in (("yes", True), ("without-password", False), ("forced-commands-only", False),
                               ("no", False)):
            with self.subTest(PermitRootLogin=value):
                velkd = self.velkd("PermitRootLogin %s\n" % value)
                self.assertEqual(self.login(velkd, ROOT), allowed)
                self.expect_log(velkd, r"^%s password for %s from 127\.0\.0\.1 port \d+ velk2$" %
                                ("Accepted" if allowed else "Failed", ROOT))
                velkd.stop()

    # ---- account rules ----

    def check_logins(self, velkd, rows):
        """rows: (short name, allowed, expected log line or None)."""
        for short, allowed, line in rows:
            with self.subTest(user=short):
                self.assertEqual(self.login(velkd, short), allowed)
                if line is not None:
                    self.expect_log(velkd, "^" + re.escape(line) + "$")
                verdict = "Accepted" if allowed else "Failed"
                invalid = "" if allowed else "invalid user "
                self.expect_log(velkd, r"^%s password for %s%s from " % (verdict, invalid, re.escape(name(short))))

    def test_allow_users_with_host_and_cidr_patterns(self):
        velkd = self.velkd("AllowUsers %s@127.0.0.1 %s@127.0.0.0/8 %s@10.0.0.0/8\n" %
                           (name("alice"), name("bob"), name("carol")))
        self.check_logins(velkd, [
            ("alice", True, None),
            ("bob", True, None),
            ("carol", False, "User %s from 127.0.0.1 not allowed because not listed in AllowUsers" % name("carol")),
            ("chg", False, "User %s from 127.0.0.1 not allowed because not listed in AllowUsers" % name("chg")),
        ])

    def test_deny_users_wins_over_allow_users(self):
        velkd = self.velkd("DenyUsers %s %s@127.0.0.0/8\nAllowUsers %s*\n" %
                           (name("bob"), name("carol"), PREFIX))
        self.check_logins(velkd, [
            ("alice", True, None),
            ("bob", False, "User %s from 127.0.0.1 not allowed because listed in DenyUsers" % name("bob")),
            ("carol", False, "User %s from 127.0.0.1 not allowed because listed in DenyUsers" % name("carol")),
        ])

    def test_allow_and_deny_groups(self):
        velkd = self.velkd("AllowGroups %s\nDenyGroups %s\n" % (STAFF, BLOCKED))
        self.check_logins(velkd, [
            ("alice", True, None),
            ("bob", False, "User %s from 127.0.0.1 not allowed because none of user's groups are listed in "
                           "AllowGroups" % name("bob")),
            ("carol", False, "User %s from 127.0.0.1 not allowed because a group is listed in DenyGroups" %
             name("carol")),
        ])

    def test_shells_locks_expiry_and_forced_change(self):
        velkd = self.velkd()
        self.check_logins(velkd, [
            ("noshell", False, "User %s not allowed because shell %s does not exist" %
             (name("noshell"), os.path.join(SHELL_DIR, "missing"))),
            ("badshell", False, "User %s not allowed because shell %s is not executable" %
             (name("badshell"), os.path.join(SHELL_DIR, "sh644"))),
            ("locked", False, "User %s not allowed because account is locked" % name("locked")),
            ("expired", False, "Account %s has expired" % name("expired")),
            # Accepted; the change itself happens in the session, with forwarding off.
            ("chg", True, "User %s password has expired (root forced)" % name("chg")),
        ])

    def test_a_forced_change_keeps_forwarding_off_with_and_without_privilege_separation(self):
        target = socket.socket()
        target.bind(("127.0.0.1", 0))
        target.listen(4)
        self.addCleanup(target.close)
        for privsep in ("no", "yes"):
            velkd = self.velkd("UsePrivilegeSeparation %s\nAllowTcpForwarding yes\n" % privsep)
            for short, allowed in (("alice", True), ("chg", False)):
                with self.subTest(privsep=privsep, user=short):
                    t = paramiko_transport(velkd)
                    try:
                        t.auth_password(name(short), PASSWORDS[name(short)])
                        self.assertTrue(t.is_authenticated())
                        try:
                            t.request_port_forward("127.0.0.1", 0)
                            remote = True
                        except paramiko.SSHException:
                            remote = False
                        try:
                            t.open_channel("direct-tcpip", target.getsockname(), ("127.0.0.1", 4711),
                                           timeout=CLIENT_TIMEOUT).close()
                            local = True
                        except paramiko.ChannelException:
                            local = False
                        self.assertEqual((remote, local), (allowed, allowed))
                    finally:
                        t.close()
            velkd.stop()

    # ---- the request stream ----

    def test_max_auth_tries_disconnects_instead_of_the_last_reply(self):
        velkd = self.velkd("MaxAuthTries 3\n")
        alice = name("alice")
        t = paramiko_transport(velkd)
        for _ in range(2):
            with self.assertRaises(paramiko.AuthenticationException):
                t.auth_password(alice, "wrong")
            self.assertTrue(t.is_active())
        with self.assertRaises(paramiko.SSHException):
            t.auth_password(alice, "wrong")
        t.close()
        self.expect_log(velkd, r"^Disconnecting: Too many authentication failures for %s$" % alice)
        self.expect_log(velkd, r"^Failed password for %s from" % alice, 3)

    def test_first_none_is_not_counted(self):
        velkd = self.velkd("MaxAuthTries 1\n")
        t = paramiko_transport(velkd)
        with self.assertRaises(paramiko.BadAuthenticationType):
            t.auth_none(name("alice"))
        t.auth_password(name("alice"), PASSWORDS[name("alice")])
        self.assertTrue(t.is_authenticated())
        t.close()

    def test_second_request_for_another_user_disconnects(self):
        velkd = self.velkd()
        t = paramiko_transport(velkd)
        with self.assertRaises(paramiko.AuthenticationException):
            t.auth_password(name("alice"), "wrong")
        with self.assertRaises(paramiko.SSHException):
            t.auth_password(name("bob"), PASSWORDS[name("bob")])
        t.close()
        self.expect_log(velkd, re.escape("Disconnecting: Change of username or service not allowed: (%s,ssh-connection)"
                                         % name("alice")))
        self.expect_no_log(velkd, "Accepted password for %s " % name("bob"))

    def test_user_name_with_style(self):
        velkd = self.velkd()
        alice = name("alice")
        for label, client in CLIENTS:
            with self.subTest(client=label):
                self.assertTrue(client(velkd, alice + ":otp", PASSWORDS[alice]))
        self.expect_log(velkd, r"^Accepted password for %s from 127\.0\.0\.1 port \d+ velk2$" % alice, 3)
        self.expect_log(velkd, r"^debug1: userauth-request for user %s:otp service ssh-connection method password$"
                        % alice, 3)

    def test_failure_lists(self):
        default = self.velkd()
        off = self.velkd("PasswordAuthentication no\nChallengeResponseAuthentication no\n"
                         "KbdInteractiveAuthentication no\n")
        for velkd, expected in ((default, ["publickey", "password", "keyboard-interactive"]), (off, ["publickey"])):
            t = paramiko_transport(velkd)
            for _ in range(2):  # the second "none" is an unknown method, with the same list
                with self.assertRaises(paramiko.BadAuthenticationType) as cm:
                    t.auth_none(name("alice"))
                self.assertEqual(cm.exception.allowed_types, expected)
            t.close()
        self.assertFalse(self.login(off, "alice"))
        self.expect_log(off, r"^debug2: Unrecognized authentication method name: password$")

    def test_banner(self):
        banner = self.write_file("banner", "Authorised use only.\nAll access is logged.\n")
        velkd = self.velkd("Banner %s\n" % banner)
        t = paramiko_transport(velkd)
        with self.assertRaises(paramiko.BadAuthenticationType):
            t.auth_none(name("alice"))
        self.assertEqual(t.get_banner(), b"Authorised use only.\nAll access is logged.\n")
        t.close()
        if shutil.which("plink") is not None:
            result = harness.run(["plink", "-ssh", "-batch", "-v", "-P", str(velkd.port), "-hostkey",
                                  host_key_fingerprint(velkd), "-pw", PASSWORDS[name("alice")],
                                  "%s@127.0.0.1" % name("alice"), "true"], timeout=CLIENT_TIMEOUT)
            self.assertIn("Authorised use only.", result.stderr.decode(errors="replace"))

    def test_large_banner_is_cut_to_what_one_monitor_message_holds(self):
        banner = self.write_file("banner", "b" * 300000)
        velkd = self.velkd("Banner %s\n" % banner)
        t = paramiko_transport(velkd)
        with self.assertRaises(paramiko.BadAuthenticationType):
            t.auth_none(name("alice"))
        self.assertEqual(t.get_banner(), b"b" * 262139)
        t.auth_password(name("alice"), PASSWORDS[name("alice")])
        self.assertTrue(t.is_authenticated())
        t.close()
        self.expect_log(velkd, r"^Banner %s has 300000 bytes; sending the first 262139$" % re.escape(banner))

    def test_authentication_methods_password_twice(self):
        velkd = self.velkd("AuthenticationMethods password,password\n")
        t = paramiko_transport(velkd)
        alice = name("alice")
        self.assertEqual(t.auth_password(alice, PASSWORDS[alice]), ["password"])
        self.assertFalse(t.is_authenticated())
        self.assertEqual(t.auth_password(alice, PASSWORDS[alice]), [])
        self.assertTrue(t.is_authenticated())
        t.close()
        self.expect_log(velkd, r"^Partial password for %s from 127\.0\.0\.1 port \d+ velk2$" % alice)
        self.expect_log(velkd, r"^Accepted password for %s from 127\.0\.0\.1 port \d+ velk2$" % alice)

    def test_match_applies_at_the_first_request(self):
        banner = self.write_file("alice-banner", "Hello alice\n")
        velkd = self.velkd(match="Match User %s\n  Banner %s\n  AuthenticationMethods password,password\n" %
                           (name("alice"), banner))
        for short, expected_banner, first in (("alice", b"Hello alice\n", ["password"]), ("bob", None, [])):
            with self.subTest(user=short):
                user = name(short)
                t = paramiko_transport(velkd)
                with self.assertRaises(paramiko.BadAuthenticationType):
                    t.auth_none(user)
                self.assertEqual(t.get_banner(), expected_banner)
                self.assertEqual(t.auth_password(user, PASSWORDS[user]), first)
                if first:
                    t.auth_password(user, PASSWORDS[user])
                self.assertTrue(t.is_authenticated())
                t.close()

    def test_log_levels(self):
        alice = name("alice")
        for level, none_shown in (("INFO", False), ("VERBOSE", True)):
            with self.subTest(LogLevel=level):
                velkd = self.velkd(log_level=level)
                t = paramiko_transport(velkd)
                with self.assertRaises(paramiko.BadAuthenticationType):
                    t.auth_none(alice)
                with self.assertRaises(paramiko.AuthenticationException):
                    t.auth_password(alice, "wrong")
                t.auth_password(alice, PASSWORDS[alice])
                t.close()
                # The last line of the attempt; the others were written before it.
                self.expect_log(velkd, r"^Accepted password for %s from" % alice)
                self.expect_log(velkd, r"^Failed password for %s from" % alice)
                if none_shown:
                    self.expect_log(velkd, r"^Failed none for %s from" % alice)
                else:
                    self.expect_no_log(velkd, r"^Failed none for")
                self.expect_no_log(velkd, r"^debug")
                velkd.stop()

    def test_a_user_name_cannot_forge_log_lines_on_standard_error(self):
        forged = "Accepted password for root from 127.0.0.1 port 4711 ssh2"
        for privsep in ("no", "yes"):
            with self.subTest(privsep=privsep):
                velkd = self.velkd("UsePrivilegeSeparation %s\n" % privsep, log_level="INFO")
                t = paramiko_transport(velkd)
                with self.assertRaises(paramiko.AuthenticationException):
                    t.auth_password("nobody\n" + forged + "\r\a\b", "wrong")
                t.close()
                self.expect_log(velkd, r"^Failed password for invalid user nobody\\+n%s\\+r\\+a\\+b from" %
                                re.escape(forged))
                self.expect_no_log(velkd, r"^Accepted")
                velkd.stop()


if __name__ == "__main__":
    unittest.main()
