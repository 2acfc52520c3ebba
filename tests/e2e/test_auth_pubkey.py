"""Public-key authentication of velkd against paramiko, asyncssh and PuTTY's
plink: keys of every type from authorized-keys files, the options of a key's
line as the client sees them, the checks of the files' modes and owners, the
AuthorizedKeysCommand, certificates through TrustedUserCAKeys and
cert-authority lines, and revoked keys.

The test creates its own accounts (velk-pk, and velk-pk-cmd for the
AuthorizedKeysCommand, with its own supplementary group), which have no
password; it writes ~/.velk of velk-pk and removes it again. Keys are made
by velk-keygen, certificates by the keytool test helper. velkd runs without
PAM and without DNS lookups; the clients choose their source address among
127.0.0.1 and 127.0.0.2.

paramiko is told not to use rsa-sha2-*: without a server-sig-algs extension
it would sign RSA that way, which this daemon does not accept. asyncssh is
taught our certificate algorithm names.
"""

import asyncio
import grp
import logging
import os
import pwd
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

USER = "velk-pk"
CMD_USER = "velk-pk-cmd"
CMD_GROUP = "velk-pk-cmdgrp"
TIMEOUT = 30.0
KEY_TYPES = ("rsa", "dsa", "ecdsa")
BASE_CONFIG = "UsePAM no\nUseDNS no\nPasswordAuthentication no\n"
NO_RSA_SHA2 = {"pubkeys": ["rsa-sha2-512", "rsa-sha2-256"]}

KEYS = None  # the module's key directory


def key_path(name):
    return os.path.join(KEYS, name)


def setUpModule():
    global KEYS
    if not harness.is_root() or not harness.have_program("velkd"):
        return
    harness.ensure_group(CMD_GROUP)
    for user, groups in ((USER, ()), (CMD_USER, (CMD_GROUP,))):
        harness.ensure_user(user, groups=groups)
        # No password, and not locked: key logins only.
        subprocess.run(["usermod", "-p", "*", user], check=True)
    KEYS = tempfile.mkdtemp(prefix="velk-pk-keys-")
    os.chmod(KEYS, 0o755)
    for t in KEY_TYPES:
        harness.make_key(key_path("id_" + t), t)
    for name, t in (("other", "ecdsa"), ("ca", "ecdsa"), ("ca2", "rsa")):
        harness.make_key(key_path(name), t)
    harness.teach_asyncssh_our_certificates()


def tearDownModule():
    if KEYS is not None:
        shutil.rmtree(KEYS, ignore_errors=True)


def public_line(name):
    with open(key_path(name) + ".pub") as f:
        return f.read().strip()


def certify(subject, name, principals=(USER,), after=0, before=2**64 - 1, critical=(), extensions=None):
    """A user certificate of key subject signed by the ca key, written as
    name-cert.pub beside a copy of subject's private key named name."""
    if extensions is None:
        extensions = ("permit-pty", "permit-port-forwarding", "permit-agent-forwarding",
                      "permit-X11-forwarding", "permit-user-rc")
    argv = [harness.helper("keytool"), "certify", key_path("ca"), key_path(subject) + ".pub", "1", "user", "7",
            "id-" + name, ",".join(principals) if principals else "-", str(after), str(before),
            ";".join(critical) if critical else "-", ";".join(extensions) if extensions else "-"]
    result = harness.run(argv, timeout=TIMEOUT)
    if result.returncode != 0:
        raise RuntimeError("keytool certify: %s" % result.stderr.decode(errors="replace"))
    out = key_path(name)
    shutil.copyfile(key_path(subject), out)
    os.chmod(out, 0o600)
    with open(out + "-cert.pub", "wb") as f:
        f.write(result.stdout)
    return out


# ---- clients ----

def connect(d, source):
    return socket.create_connection(("127.0.0.1", d.port), timeout=TIMEOUT, source_address=(source, 0))


def paramiko_key(t, path=None):
    cls = {"rsa": paramiko.RSAKey, "dsa": paramiko.DSSKey, "ecdsa": paramiko.ECDSAKey}[t]
    return cls.from_private_key_file(path or key_path("id_" + t))


def paramiko_login(d, t="rsa", source="127.0.0.1"):
    """An authenticated paramiko transport, or None when the key is refused."""
    transport = paramiko.Transport(connect(d, source), disabled_algorithms=NO_RSA_SHA2)
    transport.banner_timeout = TIMEOUT
    transport.auth_timeout = TIMEOUT
    try:
        transport.start_client(timeout=TIMEOUT)
        transport.auth_publickey(USER, paramiko_key(t))
        return transport
    except paramiko.AuthenticationException:
        transport.close()
        return None


def paramiko_exec(transport, command, pty=False):
    """(exit status, stdout, stderr) of command on a new session channel."""
    chan = transport.open_session(timeout=TIMEOUT)
    chan.settimeout(TIMEOUT)
    if pty:
        chan.get_pty()
    chan.exec_command(command)
    out = chan.makefile("rb").read()
    err = chan.makefile_stderr("rb").read()
    status = chan.recv_exit_status()
    chan.close()
    return status, out, err


def asyncssh_run(d, key, command, source="127.0.0.1"):
    """The stdout of command after a key login, or None when refused."""

    async def attempt():
        try:
            async with asyncssh.connect("127.0.0.1", d.port, username=USER, known_hosts=None, client_keys=[key],
                                        agent_path=None, preferred_auth="publickey", login_timeout=TIMEOUT,
                                        local_addr=(source, 0)) as conn:
                result = await conn.run(command, timeout=TIMEOUT)
                return result.stdout
        except asyncssh.PermissionDenied:
            return None

    return asyncio.run(asyncio.wait_for(attempt(), TIMEOUT * 2))


def asyncssh_cert_run(d, name, command="echo certified"):
    key = asyncssh.read_private_key(key_path(name))
    cert = asyncssh.read_certificate(key_path(name) + "-cert.pub")
    return asyncssh_run(d, (key, cert), command)


def host_key_fingerprint(d):
    return harness.host_key_fingerprint(d.keys["ecdsa"] + ".pub")


def plink_run(test, d, t, command):
    ppk = os.path.join(test.tmp, t + ".ppk")
    if not os.path.exists(ppk):
        harness.run(["puttygen", key_path("id_" + t), "-O", "private", "-o", ppk], check=True, timeout=TIMEOUT)
    argv = ["plink", "-ssh", "-batch", "-noagent", "-P", str(d.port), "-l", USER, "-i", ppk, "-hostkey",
            host_key_fingerprint(d), "127.0.0.1", command]
    return harness.run(argv, env={"HOME": test.tmp}, timeout=TIMEOUT)


class PubkeyTestCase(harness.VelkTestCase):
    # Privilege separation is on unless a test class asks otherwise.
    PRIVSEP = "yes"

    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program("velkd")
        self.pw = pwd.getpwnam(USER)
        self.home = self.pw.pw_dir
        os.chmod(self.home, 0o755)
        self.addCleanup(self.restore_home)
        self.restore_home()

    def restore_home(self):
        shutil.rmtree(os.path.join(self.home, ".velk"), ignore_errors=True)
        os.chown(self.home, self.pw.pw_uid, self.pw.pw_gid)
        os.chmod(self.home, 0o755)

    def velkd(self, config=""):
        extra = BASE_CONFIG + "UsePrivilegeSeparation %s\n" % self.PRIVSEP + config
        return harness.start_velkd(self, extra, key_types=("ecdsa",))

    def authorize(self, text, name="authorized_keys", mode=0o600, dir_mode=0o700):
        """Writes ~/.velk/name as the user's own file."""
        d = os.path.join(self.home, ".velk")
        os.makedirs(d, exist_ok=True)
        os.chown(d, self.pw.pw_uid, self.pw.pw_gid)
        os.chmod(d, dir_mode)
        path = os.path.join(d, name)
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, self.pw.pw_uid, self.pw.pw_gid)
        os.chmod(path, mode)
        return path

    def assertLogged(self, d, text):
        deadline = time.monotonic() + TIMEOUT
        while text not in d.log():
            if time.monotonic() > deadline:
                self.fail("no %r in the velkd log:\n%s" % (text, d.log()[-6000:]))
            time.sleep(0.05)


class KeyTypesTest(PubkeyTestCase):

    def test_every_client_logs_in_with_every_key_type(self):
        self.authorize("".join(public_line("id_" + t) + "\n" for t in KEY_TYPES))
        d = self.velkd()
        for t in KEY_TYPES:
            with self.subTest(client="paramiko", key=t):
                transport = paramiko_login(d, t)
                self.assertIsNotNone(transport)
                try:
                    self.assertEqual(paramiko_exec(transport, "id -un")[:2], (0, (USER + "\n").encode()))
                finally:
                    transport.close()
            with self.subTest(client="asyncssh", key=t):
                self.assertEqual(asyncssh_run(d, key_path("id_" + t), "echo asyncssh-" + t), "asyncssh-%s\n" % t)
            if shutil.which("plink") is not None:
                with self.subTest(client="plink", key=t):
                    result = plink_run(self, d, t, "echo plink-" + t)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, ("plink-%s\n" % t).encode())
        self.assertLogged(d, "Accepted publickey for %s from 127.0.0.1" % USER)
        # asyncssh asks first whether a key would do: that attempt waits, it does not fail.
        self.assertLogged(d, "Postponed publickey for %s from 127.0.0.1" % USER)
        self.assertNotIn("Failed publickey", d.log())

    def test_keys_not_listed_are_refused_for_every_client(self):
        self.authorize(public_line("other") + "\n")
        d = self.velkd()
        for t in KEY_TYPES:
            with self.subTest(key=t):
                self.assertIsNone(paramiko_login(d, t))
                self.assertIsNone(asyncssh_run(d, key_path("id_" + t), "true"))
                if shutil.which("plink") is not None:
                    self.assertNotEqual(plink_run(self, d, t, "true").returncode, 0)
        self.assertLogged(d, "Failed publickey for %s from 127.0.0.1" % USER)
        self.assertNotIn("Accepted publickey", d.log())


class OptionsTest(PubkeyTestCase):
    """Each row: the options before the key, the daemon's extra settings, and
    what the client sees (from its source address)."""

    def setUp(self):
        super().setUp()
        self.echo = harness.EchoServer()
        self.addCleanup(self.echo.close)

    def login_with(self, options, config="", source="127.0.0.1"):
        self.authorize("%s %s\n" % (options, public_line("id_rsa")))
        d = self.velkd(config)
        transport = paramiko_login(d, "rsa", source)
        if transport is not None:
            self.addCleanup(transport.close)
        return d, transport

    def direct(self, transport, port):
        """True when a direct-tcpip channel to port is opened and echoes."""
        try:
            chan = transport.open_channel("direct-tcpip", ("127.0.0.1", port), ("127.0.0.1", 4711),
                                          timeout=TIMEOUT)
        except paramiko.ChannelException:
            return False
        chan.settimeout(TIMEOUT)
        chan.sendall(b"ping")
        data = chan.recv(4)
        chan.close()
        return data == b"ping"

    def test_forced_command_sees_the_original_command(self):
        d, t = self.login_with('command="echo forced:$VELK_ORIGINAL_COMMAND"')
        self.assertEqual(paramiko_exec(t, "ls -l /")[:2], (0, b"forced:ls -l /\n"))

    def test_a_quoted_option_with_spaces_and_escaped_quotes(self):
        d, t = self.login_with(r'no-X11-forwarding,command="printf \"<%s>\" \"a b\" c"')
        self.assertEqual(paramiko_exec(t, "ignored")[:2], (0, b"<a b><c>"))

    def test_client_is_told_the_restrictions_after_login(self):
        messages = []

        class Collect(logging.Handler):
            def emit(self, record):
                messages.append(record.getMessage())

        logger = logging.getLogger("paramiko.transport")
        handler = Collect()
        logger.addHandler(handler)
        old = logger.level
        logger.setLevel(logging.DEBUG)
        try:
            d, t = self.login_with('no-pty,command="true"')
            self.assertEqual(paramiko_exec(t, "x")[0], 0)
        finally:
            logger.removeHandler(handler)
            logger.setLevel(old)
        told = [m for m in messages if m.startswith("Debug msg:")]
        self.assertEqual(len(told), 2, messages)
        self.assertIn("Pty allocation disabled.", told[0])
        self.assertIn("Forced command.", told[1])

    def test_no_pty(self):
        d, t = self.login_with("no-pty")
        with self.assertRaises(paramiko.SSHException):
            paramiko_exec(t, "tty", pty=True)
        status, out, _ = paramiko_exec(t, "tty")
        self.assertNotEqual(status, 0)
        self.assertEqual(out, b"not a tty\n")
        _, t2 = self.login_with("no-user-rc")
        self.assertEqual(paramiko_exec(t2, "tty", pty=True)[0], 0)

    def test_no_port_forwarding_refuses_direct_tcpip(self):
        _, t = self.login_with("no-port-forwarding")
        self.assertFalse(self.direct(t, self.echo.port))
        self.assertEqual(paramiko_exec(t, "echo still")[:2], (0, b"still\n"))
        _, t2 = self.login_with("no-pty")
        self.assertTrue(self.direct(t2, self.echo.port))

    def test_permitopen_limits_the_targets(self):
        other = harness.EchoServer()
        self.addCleanup(other.close)
        _, t = self.login_with('permitopen="127.0.0.1:%d"' % self.echo.port)
        self.assertTrue(self.direct(t, self.echo.port))
        self.assertFalse(self.direct(t, other.port))
        _, t2 = self.login_with('permitopen="127.0.0.1:*"')
        self.assertTrue(self.direct(t2, other.port))

    def test_environment_needs_permit_user_environment(self):
        opts = 'environment="VELK_PK_VAR=hello world",environment="VELK_PK_OTHER=2"'
        _, t = self.login_with(opts, "PermitUserEnvironment yes\n")
        self.assertEqual(paramiko_exec(t, 'echo "$VELK_PK_VAR/$VELK_PK_OTHER"')[:2], (0, b"hello world/2\n"))
        d, t2 = self.login_with(opts)
        self.assertIsNone(t2)
        self.assertLogged(d, "Bad options in %s/.velk/authorized_keys file, line 1: environment=" % self.home)

    def test_from_follows_the_clients_address(self):
        rows = [
            ('from="127.0.0.1"', "127.0.0.1", True),
            ('from="127.0.0.1"', "127.0.0.2", False),
            ('from="!127.0.0.2,127.0.0.*"', "127.0.0.1", True),
            ('from="!127.0.0.2,127.0.0.*"', "127.0.0.2", False),
            ('from="127.0.0.2/32"', "127.0.0.2", True),
        ]
        for opts, source, allowed in rows:
            with self.subTest(options=opts, source=source):
                d, t = self.login_with(opts, source=source)
                self.assertEqual(t is not None, allowed)
                if not allowed:
                    self.assertLogged(d, "Authentication tried for %s with correct key but not from a permitted "
                                         "host (host=%s, ip=%s)." % (USER, source, source))

    def test_a_refusing_line_does_not_hide_a_later_line_of_the_key(self):
        key = public_line("id_ecdsa")
        self.authorize('from="127.0.0.2" %s\ncommand="echo second" %s\n' % (key, key))
        d = self.velkd()
        t = paramiko_login(d, "ecdsa")
        self.assertIsNotNone(t)
        self.addCleanup(t.close)
        self.assertEqual(paramiko_exec(t, "x")[:2], (0, b"second\n"))


class FileChecksTest(PubkeyTestCase):

    def login(self, d):
        t = paramiko_login(d, "ecdsa")
        if t is not None:
            t.close()
        return t is not None

    def test_bad_modes_and_owners_are_refused(self):
        keys_file = os.path.join(self.home, ".velk", "authorized_keys")
        rows = [
            ("group-writable directory", lambda p: os.chmod(os.path.dirname(p), 0o770),
             "bad ownership or modes for directory %s/.velk" % self.home),
            ("world-writable file", lambda p: os.chmod(p, 0o602),
             "bad ownership or modes for file %s" % keys_file),
            ("another user's file", lambda p: (os.chown(p, pwd.getpwnam(CMD_USER).pw_uid, -1), os.chmod(p, 0o644)),
             "bad ownership or modes for file %s" % keys_file),
            ("group-writable home", lambda p: os.chmod(self.home, 0o775),
             "bad ownership or modes for directory %s" % self.home),
        ]
        for what, spoil, reason in rows:
            with self.subTest(what):
                self.restore_home()
                path = self.authorize(public_line("id_ecdsa") + "\n")
                spoil(path)
                d = self.velkd()
                self.assertFalse(self.login(d))
                self.assertLogged(d, "Authentication refused: " + reason)
        # Without strict modes the same file is used.
        self.restore_home()
        path = self.authorize(public_line("id_ecdsa") + "\n")
        os.chmod(os.path.dirname(path), 0o770)
        self.assertTrue(self.login(self.velkd("StrictModes no\n")))

    def test_authorized_keys_file_names_are_expanded(self):
        self.authorize(public_line("id_ecdsa") + "\n", name="keys-of-" + USER)
        d = self.velkd("AuthorizedKeysFile none %h/.velk/keys-of-%u\n")
        self.assertTrue(self.login(d))
        self.assertLogged(d, "trying public key file %s/.velk/keys-of-%s" % (self.home, USER))


class KeyCommandTest(PubkeyTestCase):

    def setUp(self):
        super().setUp()
        # The command's path must be safe all the way up: /run is root's.
        self.cmd_dir = tempfile.mkdtemp(prefix="velk-pk-cmd-", dir="/run")
        os.chmod(self.cmd_dir, 0o755)
        self.addCleanup(shutil.rmtree, self.cmd_dir, ignore_errors=True)

    def command(self, body, name="keys"):
        path = os.path.join(self.cmd_dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def velkd_with(self, path, user=CMD_USER):
        return self.velkd("AuthorizedKeysFile none\nAuthorizedKeysCommand %s\nAuthorizedKeysCommandUser %s\n"
                          % (path, user))

    def login(self, d):
        return asyncssh_run(d, key_path("id_rsa"), "echo in")

    def test_the_commands_output_is_used(self):
        key = public_line("id_rsa")
        path = self.command('[ "$1" = %s ] && [ "$(id -un)" = %s ] && echo \'command="echo from-command" %s\'\n'
                            % (USER, CMD_USER, key))
        self.assertEqual(self.login(self.velkd_with(path)), "from-command\n")

    def test_a_failing_command_refuses_the_key_it_printed(self):
        path = self.command("echo '%s'\nexit 3\n" % public_line("id_rsa"))
        d = self.velkd_with(path)
        self.assertIsNone(self.login(d))
        self.assertLogged(d, "AuthorizedKeysCommand %s returned status 3" % path)

    def test_the_command_has_its_accounts_supplementary_groups(self):
        gid = pwd.getpwnam(CMD_USER).pw_gid
        extra = grp.getgrnam(CMD_GROUP).gr_gid
        self.assertNotEqual(gid, extra)
        path = self.command('case " $(id -G) " in *" %d "*) echo \'%s\';; esac\n' % (extra, public_line("id_rsa")))
        self.assertEqual(self.login(self.velkd_with(path)), "in\n")

    def test_a_command_still_writing_after_the_key_is_not_cut_off(self):
        path = self.command("echo '%s'\nexec seq -f '# more output %%g' 1 100000\n" % public_line("id_rsa"))
        d = self.velkd_with(path)
        self.assertEqual(self.login(d), "in\n")
        self.assertNotIn("exited on signal", d.log())

    def test_a_command_others_may_change_is_never_run(self):
        marker = os.path.join(self.cmd_dir, "ran")
        path = self.command("touch %s\necho '%s'\n" % (marker, public_line("id_rsa")))
        os.chmod(path, 0o777)
        d = self.velkd_with(path)
        self.assertIsNone(self.login(d))
        self.assertLogged(d, "Unsafe AuthorizedKeysCommand: bad ownership or modes for file %s" % path)
        self.assertFalse(os.path.exists(marker))


class CertificateTest(PubkeyTestCase):

    def ca_file(self, *names):
        path = os.path.join(self.tmp, "user_ca.pub")
        with open(path, "w") as f:
            f.write("".join(public_line(n) + "\n" for n in names))
        return path

    def test_trusted_user_ca_keys(self):
        now = int(time.time())
        rows = [
            ("naming the user", certify("id_rsa", "c1"), True, None),
            ("of a DSA key", certify("id_dsa", "c2"), True, None),
            ("of an ECDSA key", certify("id_ecdsa", "c3"), True, None),
            ("for another user", certify("id_rsa", "c4", principals=("someone",)), False,
             "Certificate invalid: name is not a listed principal"),
            ("without principals", certify("id_rsa", "c5", principals=()), False,
             "Certificate lacks principal list"),
            ("expired", certify("id_rsa", "c6", after=now - 7200, before=now - 3600), False,
             "Certificate invalid: expired"),
            ("not yet valid", certify("id_rsa", "c7", after=now + 3600), False,
             "Certificate invalid: not yet valid"),
        ]
        d = self.velkd("TrustedUserCAKeys %s\n" % self.ca_file("other", "ca"))
        for what, cert, accepted, reason in rows:
            with self.subTest(what):
                self.assertEqual(asyncssh_cert_run(d, os.path.basename(cert)),
                                 "certified\n" if accepted else None)
                if reason is not None:
                    self.assertLogged(d, reason)
        self.assertLogged(d, 'Accepted certificate ID "id-c1" signed by ECDSA CA')

    def test_an_untrusted_ca_is_refused(self):
        cert = certify("id_rsa", "c1")
        d = self.velkd("TrustedUserCAKeys %s\n" % self.ca_file("ca2"))
        self.assertIsNone(asyncssh_cert_run(d, os.path.basename(cert)))

    def test_authorized_principals_file(self):
        self.authorize("# principals\nsomeone-else\nno-pty,command=\"echo as-ops\" ops\n", name="principals",
                       mode=0o644)
        d = self.velkd("TrustedUserCAKeys %s\nAuthorizedPrincipalsFile %%h/.velk/principals\n" % self.ca_file("ca"))
        self.assertEqual(asyncssh_cert_run(d, os.path.basename(certify("id_rsa", "p1", principals=("x", "ops")))),
                         "as-ops\n")
        # The user's own name is no principal of the file.
        self.assertIsNone(asyncssh_cert_run(d, os.path.basename(certify("id_rsa", "p2"))))
        self.assertLogged(d, "Certificate does not contain an authorized principal")

    def test_cert_authority_lines(self):
        self.authorize('cert-authority,principals="ops,dev" %s\n' % public_line("ca"))
        d = self.velkd()
        self.assertEqual(asyncssh_cert_run(d, os.path.basename(certify("id_ecdsa", "a1", principals=("dev",)))),
                         "certified\n")
        self.assertIsNone(asyncssh_cert_run(d, os.path.basename(certify("id_ecdsa", "a2", principals=(USER,)))))
        # The authority's own key is no login key.
        self.assertIsNone(asyncssh_run(d, key_path("ca"), "true"))
        self.authorize("cert-authority %s\n" % public_line("ca"))
        d2 = self.velkd()
        self.assertEqual(asyncssh_cert_run(d2, os.path.basename(certify("id_ecdsa", "a3", principals=()))),
                         "certified\n")
        now = int(time.time())
        self.assertIsNone(asyncssh_cert_run(d2, os.path.basename(certify("id_ecdsa", "a4", before=now - 1))))
        self.assertLogged(d2, "Certificate invalid: expired")

    def test_certificate_options(self):
        d = self.velkd("TrustedUserCAKeys %s\n" % self.ca_file("ca"))
        forced = certify("id_rsa", "o1", critical=("force-command=echo cert-forced",))
        self.assertEqual(asyncssh_cert_run(d, os.path.basename(forced), "echo mine"), "cert-forced\n")
        here = certify("id_rsa", "o2", critical=("source-address=127.0.0.0/8",))
        self.assertEqual(asyncssh_cert_run(d, os.path.basename(here)), "certified\n")
        elsewhere = certify("id_rsa", "o3", critical=("source-address=10.0.0.0/8",))
        self.assertIsNone(asyncssh_cert_run(d, os.path.basename(elsewhere)))
        self.assertLogged(d, "Authentication tried for %s with valid certificate but not from a permitted host "
                             "(ip=127.0.0.1)." % USER)


class RevokedKeysTest(PubkeyTestCase):

    def test_a_listed_key_is_refused(self):
        self.authorize(public_line("id_rsa") + "\n" + public_line("id_ecdsa") + "\n")
        revoked = os.path.join(self.tmp, "revoked")
        with open(revoked, "w") as f:
            f.write(public_line("id_rsa") + "\n")
        d = self.velkd("RevokedKeys %s\n" % revoked)
        self.assertIsNone(paramiko_login(d, "rsa"))
        self.assertLogged(d, "WARNING: authentication attempt with a revoked RSA key ")
        t = paramiko_login(d, "ecdsa")
        self.assertIsNotNone(t)
        t.close()


class KeyTypesWithoutPrivsepTest(KeyTypesTest):
    """The same logins when the connection's own process checks the keys."""
    PRIVSEP = "no"


class OptionsWithoutPrivsepTest(OptionsTest):
    PRIVSEP = "no"


if __name__ == "__main__":
    unittest.main()
