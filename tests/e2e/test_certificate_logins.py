"""Logins with certificates made by velk-keygen -s, and velkd's RevokedKeys
with revocation lists made by velk-keygen -k.

velk logs in to velkd (privilege separation on) with user certificates
through TrustedUserCAKeys and cert-authority lines and verifies a host
certificate against an @cert-authority line; asyncssh logs in to velkd with
one, and an asyncssh server that trusts the CA accepts velk's login with one.

The test creates its own account (velk-cert), which has no password, and
writes its ~/.velk.
"""

import asyncio
import base64
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest
import warnings

from cryptography.hazmat.primitives.asymmetric import ec

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh

USER = "velk-cert"
TIMEOUT = 30.0
BASE_CONFIG = "UsePAM no\nUseDNS no\nPasswordAuthentication no\nUsePrivilegeSeparation yes\n"
KEYS = None


def key_path(name):
    return os.path.join(KEYS, name)


def public_line(name):
    with open(key_path(name) + ".pub") as f:
        return f.read().strip()


def setUpModule():
    global KEYS
    if not harness.is_root() or not harness.have_program("velkd"):
        return
    harness.ensure_user(USER)
    subprocess.run(["usermod", "-p", "*", USER], check=True)
    KEYS = tempfile.mkdtemp(prefix="velk-cert-keys-")
    os.chmod(KEYS, 0o755)
    for name, t in (("ca", "ecdsa"), ("ca_rsa", "rsa"), ("ca_dsa", "dsa"), ("id_rsa", "rsa"), ("id_dsa", "dsa"),
                    ("id_ecdsa", "ecdsa"), ("other", "ecdsa")):
        harness.make_key(key_path(name), t)
    harness.teach_asyncssh_our_certificates()


def tearDownModule():
    if KEYS is not None:
        shutil.rmtree(KEYS, ignore_errors=True)


class CertLoginCase(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program("velkd")
        self.require_program("velk")
        self.pw = pwd.getpwnam(USER)
        self.velk_dir = os.path.join(self.pw.pw_dir, ".velk")
        os.chmod(self.pw.pw_dir, 0o755)
        self.addCleanup(shutil.rmtree, self.velk_dir, ignore_errors=True)
        shutil.rmtree(self.velk_dir, ignore_errors=True)
        self.config = self.write_file("velk_config", "")
        self.known = self.path("known_hosts")

    def keygen(self, *args, input=None):
        result = harness.run([harness.program("velk-keygen")] + [str(a) for a in args], input=input,
                             timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def certify(self, subject, name, *args, ca="ca"):
        """A user certificate of key subject made by -s: a copy of the key as
        name in the test's directory with name-cert.pub beside it."""
        out = self.path(name)
        shutil.copyfile(key_path(subject), out)
        os.chmod(out, 0o600)
        shutil.copyfile(key_path(subject) + ".pub", out + ".pub")
        self.keygen("-q", "-s", key_path(ca), "-I", "id-" + name, *(list(args) + [out + ".pub"]))
        return out

    def authorize(self, text):
        os.makedirs(self.velk_dir, exist_ok=True)
        os.chown(self.velk_dir, self.pw.pw_uid, self.pw.pw_gid)
        os.chmod(self.velk_dir, 0o700)
        path = os.path.join(self.velk_dir, "authorized_keys")
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, self.pw.pw_uid, self.pw.pw_gid)
        os.chmod(path, 0o600)

    def velkd(self, config="", **kwargs):
        return harness.Velkd(self, BASE_CONFIG + config, key_types=("ecdsa",), **kwargs)

    def start(self, d):
        d.start()
        with open(self.known, "w") as f:
            f.write(d.known_hosts_line())
        return d

    def velk(self, port, identity, command="echo certified", *options):
        argv = [harness.program("velk"), "-F", self.config, "-vvv", "-p", str(port), "-l", USER, "-i", identity]
        for o in options + ("UserKnownHostsFile=%s" % self.known, "GlobalKnownHostsFile=%s" % self.path("none"),
                            "StrictHostKeyChecking=yes", "PasswordAuthentication=no",
                            "KbdInteractiveAuthentication=no", "ChallengeResponseAuthentication=no",
                            "IdentitiesOnly=yes"):
            argv += ["-o", o]
        argv += ["127.0.0.1", command]
        result = harness.run(argv, env={"VELK_AUTH_SOCK": ""}, timeout=TIMEOUT)
        return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")

    def assertLogin(self, d, identity, expect="certified\n", command="echo certified", *options):
        rc, out, err = self.velk(d.port, identity, command, *options)
        self.assertEqual((rc, out), (0, expect), "velk: ...%s\nvelkd: ...%s" % (err[-6000:], d.log()[-2500:]))

    def assertRefused(self, d, identity, *options):
        rc, out, err = self.velk(d.port, identity, "echo certified", *options)
        self.assertNotEqual(rc, 0, err[-2000:])
        self.assertEqual(out, "")

    def assertLogged(self, d, text):
        d.wait_for_log(text)


class UserCertificateTest(CertLoginCase):

    def ca_file(self, *names):
        path = self.path("user_ca.pub")
        with open(path, "w") as f:
            f.write("".join(public_line(n) + "\n" for n in names))
        return path

    def test_trusted_user_ca_keys(self):
        d = self.start(self.velkd("TrustedUserCAKeys %s\n" % self.ca_file("other", "ca", "ca_rsa")))
        rows = [
            ("an RSA key by an ECDSA CA", self.certify("id_rsa", "c1", "-n", USER), True, None),
            ("a DSA key by an RSA CA", self.certify("id_dsa", "c2", "-n", USER, ca="ca_rsa"), True, None),
            ("a version-00 certificate by an RSA CA", self.certify("id_rsa", "c3", "-n", USER, "-t", "v00", ca="ca_rsa"),
             True, None),
            ("inside its window", self.certify("id_ecdsa", "c4", "-n", USER, "-V", "-1h:+2h"), True, None),
            ("for another user", self.certify("id_rsa", "c5", "-n", "someone,else"), False,
             "Certificate invalid: name is not a listed principal"),
            ("without principals", self.certify("id_rsa", "c6"), False, "Certificate lacks principal list"),
            ("started two hours ago", self.certify("id_rsa", "c7", "-n", USER, "-V", "-2h:+3h"), True, None),
            ("expired an hour ago", self.certify("id_rsa", "c8", "-n", USER, "-V", "-2h:+1h"), False,
             "Certificate invalid: expired"),
            ("not yet valid", self.certify("id_rsa", "c9", "-n", USER, "-V", "+1h:+2h"), False,
             "Certificate invalid: not yet valid"),
            ("of an untrusted CA", self.certify("id_rsa", "c10", "-n", USER, ca="ca_dsa"), False, None),
        ]
        for what, identity, accepted, reason in rows:
            with self.subTest(what):
                if accepted:
                    self.assertLogin(d, identity)
                else:
                    self.assertRefused(d, identity)
                if reason is not None:
                    self.assertLogged(d, reason)
        self.assertLogged(d, 'Accepted certificate ID "id-c1" signed by ECDSA CA')

    def test_cert_authority_line_with_options(self):
        self.authorize('cert-authority,principals="ops,dev" %s\n' % public_line("ca"))
        d = self.start(self.velkd())
        self.assertLogin(d, self.certify("id_ecdsa", "a1", "-n", "dev"))
        self.assertRefused(d, self.certify("id_ecdsa", "a2", "-n", USER))
        # The authority's own key is no login key.
        self.assertRefused(d, key_path("ca"))

    def test_certificate_options_seen_from_the_client(self):
        d = self.start(self.velkd("TrustedUserCAKeys %s\n" % self.ca_file("ca")))
        forced = self.certify("id_rsa", "o1", "-n", USER, "-O", "force-command=echo cert-forced")
        self.assertLogin(d, forced, "cert-forced\n", "echo mine")
        self.assertLogin(d, self.certify("id_rsa", "o2", "-n", USER, "-O", "source-address=127.0.0.0/8,::1"))
        self.assertRefused(d, self.certify("id_rsa", "o3", "-n", USER, "-O", "source-address=10.0.0.0/8"))
        self.assertLogged(d, "Authentication tried for %s with valid certificate but not from a permitted host "
                             "(ip=127.0.0.1)." % USER)
        # Without permit-pty no terminal is given, whatever the client asks.
        nopty = self.certify("id_rsa", "o4", "-n", USER, "-O", "clear")
        rc, out, err = self.velk(d.port, nopty, "tty", "RequestTTY=force")
        self.assertIn("PTY allocation request failed on channel 0", err)
        self.assertLogged(d, "Allocating a pty not permitted for this authentication.")
        self.assertLogin(d, nopty)
        withpty = self.certify("id_rsa", "o5", "-n", USER, "-O", "clear", "-O", "permit-pty")
        self.assertLogin(d, withpty, "tty\r\n", "tty -s && echo tty || echo no tty", "RequestTTY=force")

    def test_asyncssh_client_logs_in_with_one(self):
        d = self.start(self.velkd("TrustedUserCAKeys %s\n" % self.ca_file("ca")))
        identity = self.certify("id_ecdsa", "as1", "-n", USER)

        async def attempt():
            key = asyncssh.read_private_key(identity)
            cert = asyncssh.read_certificate(identity + "-cert.pub")
            async with asyncssh.connect("127.0.0.1", d.port, username=USER, known_hosts=None,
                                        client_keys=[(key, cert)], agent_path=None, preferred_auth="publickey",
                                        login_timeout=TIMEOUT) as conn:
                return (await conn.run("echo from-asyncssh", timeout=TIMEOUT)).stdout

        self.assertEqual(asyncio.run(asyncio.wait_for(attempt(), TIMEOUT * 2)), "from-asyncssh\n")
        self.assertLogged(d, 'Accepted certificate ID "id-as1" signed by ECDSA CA')


class HostCertificateTest(CertLoginCase):

    def test_host_certificate_against_cert_authority_line(self):
        d = self.velkd()
        host_key = d.keys["ecdsa"]
        self.keygen("-q", "-s", key_path("ca"), "-I", "test host", "-h", "-n", "127.0.0.1", host_key + ".pub")
        d.write_config(BASE_CONFIG + "HostCertificate %s-cert.pub\n" % host_key)
        d.start()
        self.authorize(public_line("id_ecdsa") + "\n")
        rows = [
            ("the CA trusted", "@cert-authority [127.0.0.1]:%d %s\n" % (d.port, public_line("ca")), True),
            ("another CA trusted", "@cert-authority [127.0.0.1]:%d %s\n" % (d.port, public_line("other")), False),
        ]
        for what, known, accepted in rows:
            with self.subTest(what):
                with open(self.known, "w") as f:
                    f.write(known)
                rc, out, err = self.velk(d.port, key_path("id_ecdsa"))
                if accepted:
                    self.assertEqual((rc, out), (0, "certified\n"), err[-3000:])
                    self.assertIn("is known and matches the ECDSA-CERT host certificate.", err)
                    self.assertIn("Found CA key in %s:1" % self.known, err)
                else:
                    self.assertNotEqual(rc, 0)
                    self.assertEqual(out, "")


class AsyncsshServer(harness.AsyncioServer):
    """An asyncssh server on 127.0.0.1 whose authorized client keys are the
    given lines (cert-authority lines among them); it runs no commands."""

    def __init__(self, test, authorized):
        self.host_key = asyncssh.generate_private_key("ecdsa-sha2-nistp256")
        self.port = 0  # the system chooses; a port chosen beforehand may be taken by then
        self.logins = []
        keys = asyncssh.import_authorized_keys(authorized)
        super().__init__(test, self._start(keys), TIMEOUT)

    async def _start(self, keys):
        owner = self

        class Server(asyncssh.SSHServer):
            def begin_auth(self, username):
                return True

            def auth_completed(self):
                owner.logins.append(True)

        async def session(process):
            process.stdout.write("asyncssh-server\n")
            process.exit(0)

        return await asyncssh.create_server(Server, "127.0.0.1", self.port, server_host_keys=[self.host_key],
                                            authorized_client_keys=keys, process_factory=session,
                                            login_timeout=TIMEOUT)

    def known_line(self):
        return "[127.0.0.1]:%d %s\n" % (self.port, self.host_key.export_public_key().decode().strip())


class AsyncsshServerTest(CertLoginCase):

    def test_asyncssh_server_trusting_the_ca_accepts_velk(self):
        server = AsyncsshServer(self, "cert-authority %s\n" % public_line("ca"))
        with open(self.known, "w") as f:
            f.write(server.known_line())
        identity = self.certify("id_ecdsa", "srv1", "-n", USER)
        rc, out, err = self.velk(server.port, identity)
        self.assertEqual((rc, out), (0, "asyncssh-server\n"), err[-3000:])
        self.assertEqual(server.logins, [True])
        # The plain key is not listed there.
        rc, out, err = self.velk(server.port, key_path("id_rsa"))
        self.assertNotEqual(rc, 0)


class RevokedKeysTest(CertLoginCase):
    """RevokedKeys with lists from -k; the other keys still log in."""

    def revocation_list(self, spec, *args):
        path = self.path("revoked.krl")
        self.keygen("-q", "-k", "-f", path, *(list(args) + ["-"]), input=spec.encode())
        return path

    def test_each_way_of_revoking(self):
        certs = {
            "serial": self.certify("id_rsa", "r1", "-n", USER, "-z", 41),
            "key id": self.certify("id_rsa", "r2", "-n", USER, "-z", 42),
            "other": self.certify("id_dsa", "r3", "-n", USER, "-z", 43),
            "other CA": self.certify("id_dsa", "r4", "-n", USER, ca="ca_rsa"),
        }
        # Each row: the -k line, -s, the key refused and its type as
        # logged, keys that still log in, and whether the plain keys are
        # authorized (else certificates alone can log in).
        rows = [
            ("a key by key:", "key: %s\n" % public_line("id_rsa"), "", key_path("id_rsa"), "RSA",
             [key_path("id_ecdsa"), certs["other"]], True),
            ("a key by sha1:", "sha1: %s\n" % public_line("id_ecdsa"), "", key_path("id_ecdsa"), "ECDSA",
             [key_path("id_rsa")], True),
            ("a certificate by serial", "serial: 40-41\n", "-s %s.pub" % key_path("ca"), certs["serial"],
             "RSA-CERT", [certs["key id"], certs["other"]], False),
            ("a certificate by key id", "id: id-r2\n", "-s %s.pub" % key_path("ca"), certs["key id"], "RSA-CERT",
             [certs["serial"]], False),
            ("certificates through their CA key", "key: %s\n" % public_line("ca"), "", certs["other"], "DSA-CERT",
             [certs["other CA"]], False),
        ]
        with open(certs["key id"] + "-cert.pub") as f:
            cert_line = f.read()
        rows.append(("a certificate by its own line", cert_line, "", certs["key id"], "RSA-CERT", [certs["serial"]],
                     False))
        ca_file = self.write_file("ca.pub", public_line("ca") + "\n" + public_line("ca_rsa") + "\n")
        for what, spec, args, revoked, shown_type, others, plain in rows:
            with self.subTest(what):
                self.authorize("".join(public_line(n) + "\n" for n in ("id_rsa", "id_dsa", "id_ecdsa")) if plain
                               else "")
                krl = self.revocation_list(spec, *args.split())
                d = self.start(self.velkd("TrustedUserCAKeys %s\nRevokedKeys %s\n" % (ca_file, krl)))
                self.assertRefused(d, revoked)
                self.assertLogged(d, "WARNING: authentication attempt with a revoked %s key " % shown_type)
                for identity in others:
                    self.assertLogin(d, identity)
                d.stop()

    def query(self, krl, *pubs):
        """The words -Q prints for the public key files, checked against its status."""
        result = harness.run([harness.program("velk-keygen"), "-Q", "-f", krl] + list(pubs), timeout=TIMEOUT)
        words = [line.rsplit(": ", 1)[-1] for line in result.stdout.decode().splitlines()]
        self.assertEqual((result.returncode, result.stderr), (1 if "REVOKED" in words else 0, b""), words)
        return words

    def test_lists_past_the_string_and_integer_limits(self):
        """Lists whose bitmaps, serial lists, key ids or explicit keys are
        too many for one section or integer: -Q, -u and velkd read them
        whole, refusing the revoked and accepting the others."""
        def ecdsa_line():
            blob = harness.public_key_blob(ec.generate_private_key(ec.SECP256R1()))
            return "ecdsa-sha2-nistp256 " + base64.b64encode(blob).decode()

        # Each row: the -k lines, whether they need -s, a certificate (or
        # key) revoked and one not, and the line -u adds to revoke the latter.
        serial = lambda n: self.certify("id_rsa", "s%d" % n, "-n", USER, "-z", n)
        rows = [
            ("odd serials 1 to 140000", "".join("serial: %d\n" % n for n in range(1, 140001, 2)), True,
             serial(139999), serial(70000), "serial: 70000\n"),
            ("runs of 100 with gaps of 1 over 80000 serials",
             "".join("serial: %d-%d\n" % (n, n + 99) for n in range(1, 80000, 101)), True,
             serial(79000), serial(78982), "serial: 78982\n"),
            ("35000 serials spaced by 1000", "".join("serial: %d\n" % (1 + 1000 * i) for i in range(35000)), True,
             serial(34000001), serial(34000002), "serial: 34000002\n"),
            ("30000 key ids", "".join("id: id-%05d\n" % i for i in range(30000)), True,
             self.certify("id_rsa", "29999", "-n", USER), self.certify("id_rsa", "30000", "-n", USER),
             "id: id-30000\n"),
            ("3000 ECDSA keys", "".join("key: %s\n" % ecdsa_line() for _ in range(2999)) +
             "key: %s\n" % public_line("id_ecdsa"), False, key_path("id_ecdsa"), key_path("other"),
             "key: %s\n" % public_line("other")),
        ]
        ca_file = self.write_file("ca.pub", public_line("ca") + "\n")
        for what, spec, by_ca, revoked, other, more in rows:
            with self.subTest(what):
                self.authorize("" if by_ca else public_line("id_ecdsa") + "\n" + public_line("other") + "\n")
                ca_args = ["-s", key_path("ca") + ".pub"] if by_ca else []
                krl = self.revocation_list(spec, *ca_args)
                pubs = [(p + "-cert.pub" if by_ca else p + ".pub") for p in (revoked, other)]
                self.assertEqual(self.query(krl, *pubs), ["REVOKED", "ok"])
                d = self.start(self.velkd("TrustedUserCAKeys %s\nRevokedKeys %s\n" % (ca_file, krl)))
                self.assertRefused(d, revoked)
                self.assertLogged(d, "WARNING: authentication attempt with a revoked ")
                self.assertLogin(d, other)
                self.assertNotIn("Invalid KRL", d.log())
                d.stop()
                self.keygen("-q", "-k", "-u", "-f", krl, *(ca_args + ["-"]), input=more.encode())
                self.assertEqual(self.query(krl, *pubs), ["REVOKED", "REVOKED"])

    def test_unusable_lists_refuse_every_key(self):
        self.authorize(public_line("id_ecdsa") + "\n")
        good = self.revocation_list("")
        with open(good, "rb") as f:
            data = f.read()
        rows = [
            ("an invalid list", self.write_file("invalid.krl", data + b"\x09"),
             "Invalid KRL, refusing public key authentication"),
            ("a missing file", self.path("missing.krl"),
             "Revoked keys file not accessible - refusing public key authentication"),
            ("a directory", self.tmp, "Revoked keys file not readable - refusing public key authentication"),
            ("a file over 1 MiB", self.write_file("big.krl", data + b"\0" * (1024 * 1024)),
             "Revoked keys file not readable - refusing public key authentication"),
        ]
        for what, path, line in rows:
            with self.subTest(what):
                d = self.start(self.velkd("RevokedKeys %s\n" % path))
                self.assertRefused(d, key_path("id_ecdsa"))
                self.assertLogged(d, line)
                d.stop()
        d = self.start(self.velkd("RevokedKeys %s\n" % good))
        self.assertLogin(d, key_path("id_ecdsa"))

    def test_a_plain_key_list_still_works(self):
        self.authorize(public_line("id_rsa") + "\n" + public_line("id_ecdsa") + "\n")
        listed = self.write_file("revoked", public_line("id_rsa") + "\n")
        d = self.start(self.velkd("RevokedKeys %s\n" % listed))
        self.assertRefused(d, key_path("id_rsa"))
        self.assertLogged(d, "WARNING: authentication attempt with a revoked RSA key ")
        self.assertLogin(d, key_path("id_ecdsa"))


if __name__ == "__main__":
    unittest.main()
