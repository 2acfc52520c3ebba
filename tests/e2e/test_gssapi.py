"""GSSAPI ("gssapi-with-mic") and Kerberos logins against a private MIT KDC.

Each test starts its own KDC (tests/e2e/kdc.py) with principals for the
users and host/localhost and host/<host name>, and a keytab of the two host
keys. velkd's acceptor is "host@" + its own host name; clients name
host/localhost, which the KDC's ignore_acceptor_hostname setting lets the
acceptor take. The clients are velk, asyncssh and paramiko; each peer runs
in a subprocess of its own so that its Kerberos environment is its own.
"""

import os
import pwd
import re
import secrets
import shutil
import subprocess
import sys
import textwrap
import unittest

import harness
import kdc

USER = "velkgss"
USER_PW = "krb-" + secrets.token_urlsafe(10)
LOCAL_PW = None
KRB_USER = "velkkrb"  # no local password: its hash is "*"
KRB_USER_PW = "krb-" + secrets.token_urlsafe(10)
OTHER = "velkgss-other"
OTHER_PW = "krb-" + secrets.token_urlsafe(10)
TIMEOUT = 60

SESSION = 'echo "CC=$KRB5CCNAME"; f=${KRB5CCNAME#FILE:}; [ -n "$f" ] && stat -c "MODE=%a OWNER=%u" "$f"; ' \
          'klist 2>&1; true'

ASYNCSSH_CLIENT = r"""
import asyncio, sys, warnings
warnings.simplefilter("ignore")
import asyncssh
port, user, deleg, command = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "1", sys.argv[4]
async def main():
    async with asyncssh.connect("127.0.0.1", port, username=user, known_hosts=None, gss_host="localhost",
                                gss_kex=False, gss_auth=True, gss_delegate_creds=deleg,
                                preferred_auth="gssapi-with-mic", client_keys=None, agent_path=None,
                                password=None) as conn:
        r = await conn.run(command)
        sys.stdout.write(r.stdout)
try:
    asyncio.run(main())
except asyncssh.PermissionDenied as e:
    print("DENIED", e)
    sys.exit(3)
"""

PARAMIKO_CLIENT = r"""
import sys, warnings
warnings.simplefilter("ignore")
import paramiko
port, user, secret, command = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
t = paramiko.Transport(("127.0.0.1", port))
t.start_client(timeout=30)
try:
    if secret in ("0", "1"):  # GSSAPI, with delegation or without
        t.auth_gssapi_with_mic(user, "localhost", secret == "1")
    else:
        t.auth_password(user, secret)
except paramiko.AuthenticationException as e:
    print("DENIED", e)
    sys.exit(3)
ch = t.open_session()
ch.exec_command(command)
sys.stdout.write(ch.makefile().read().decode())
ch.recv_exit_status()
t.close()
"""

ASYNCSSH_SERVER = r"""
import asyncio, sys, warnings
warnings.simplefilter("ignore")
import asyncssh
port, key, gss_host = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True
    def gss_with_mic_auth_supported(self):
        return True
async def handle(process):
    process.stdout.write("GSS-SERVER-OK\n")
    process.exit(0)
async def main():
    await asyncssh.listen("127.0.0.1", port, server_host_keys=[key], gss_host=gss_host, gss_kex=False,
                          gss_auth=True, server_factory=Server, process_factory=handle)
    print("ready", flush=True)
    await asyncio.Future()
asyncio.run(main())
"""


# Runs of this module from other build trees use the accounts and the home's
# .k5login too: they take turns.
LOCK_FILE = "/tmp/velk-test-gssapi.lock"
LOCK = None


def setUpModule():
    global LOCAL_PW, LOCK
    if harness.is_root():
        LOCK, LOCAL_PW = harness.lock_test_account(USER, LOCK_FILE)
        harness.ensure_user(KRB_USER)
        subprocess.run(["usermod", "-p", "*", KRB_USER], check=True)


def tearDownModule():
    harness.release_test_account(USER, LOCK)


class GssapiTestCase(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program("velkd")
        for tool in ("krb5kdc", "kdb5_util", "kadmin.local", "kinit"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed" % tool)
        self.pw = pwd.getpwnam(USER)
        self.kdc = kdc.start_kdc(self, users=[(USER, USER_PW), (OTHER, OTHER_PW), (KRB_USER, KRB_USER_PW)],
                                 **self.kdc_options())
        self.ccache = "FILE:" + self.path("client_cc")
        self.kdc.kinit(USER, USER_PW, self.ccache)
        # The daemon inherits our environment: its Kerberos files and keytab.
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ.update(self.kdc.env())
        k5login = os.path.join(self.pw.pw_dir, ".k5login")
        self.addCleanup(lambda: os.path.exists(k5login) and os.unlink(k5login))
        self.k5login = k5login

    def kdc_options(self):
        return {}

    def velkd(self, config="", privsep=False):
        lines = ["UsePrivilegeSeparation %s" % ("yes" if privsep else "no"), "GSSAPIAuthentication yes", config]
        return harness.start_velkd(self, "\n".join(lines))

    def peer(self, script, *args, ccache=None):
        env = dict(os.environ)
        env.update(self.kdc.env(ccache or self.ccache))
        return subprocess.run(["/usr/bin/python3", "-c", script] + [str(a) for a in args], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)

    def velk(self, d, *options, ccache=None, command=SESSION, prefer="gssapi-with-mic"):
        self.require_program("velk")
        env = harness.program_env(self.kdc.env(ccache or self.ccache))
        env["HOME"] = self.tmp
        argv = [harness.program("velk"), "-F", "/dev/null", "-p", str(d.port), "-o", "BatchMode=yes",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=no", "-o", "GSSAPIAuthentication=yes",
                "-o", "PreferredAuthentications=" + prefer] + list(options) + ["%s@localhost" % USER, command]
        return subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)

    def assertDelegatedSession(self, out, d):
        m = re.search(r"CC=FILE:(/tmp/krb5cc_%d_\S+)" % self.pw.pw_uid, out)
        self.assertIsNotNone(m, out)
        # Four characters of ours without X, then the C library's six.
        self.assertRegex(m.group(1), r"^/tmp/krb5cc_%d_[A-WYZa-z0-9]{4}[A-Za-z0-9]{6}$" % self.pw.pw_uid)
        self.assertIn("MODE=600 OWNER=%d" % self.pw.pw_uid, out)
        self.assertIn("krbtgt/%s@%s" % (kdc.REALM, kdc.REALM), out)
        path = m.group(1)
        self.assertTrue(kdc.wait_until(lambda: not os.path.exists(path)),
                        "%s outlived the session; log:\n%s" % (path, d.log()))


class AcceptorHostNameTest(GssapiTestCase):
    """asyncssh on both sides: an acceptor for host@<host name> takes a
    host/localhost ticket only with ignore_acceptor_hostname."""

    def serve(self, d):
        port = harness.free_port()
        key = d.keys["rsa"]
        env = dict(os.environ)
        proc = self.procs.start(["/usr/bin/python3", "-c", ASYNCSSH_SERVER, str(port), key, kdc.host_name()],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.assertEqual(proc.stdout.readline().strip(), b"ready")
        return port

    def test_acceptor_takes_a_localhost_ticket_only_with_the_setting(self):
        d = harness.Velkd(self)  # only for its host keys
        for ignore, works in ((True, True), (False, False)):
            with self.subTest(ignore_acceptor_hostname=ignore):
                self.kdc.write_krb5_conf(ignore_acceptor_hostname=ignore)
                port = self.serve(d)
                r = self.peer(ASYNCSSH_CLIENT, port, USER, 0, "x")
                out = r.stdout.decode(errors="replace")
                if works:
                    self.assertIn("GSS-SERVER-OK", out)
                else:
                    self.assertNotEqual(r.returncode, 0, out)


class VelkdGssapiTest(GssapiTestCase):
    def test_peers_log_in_with_and_without_privilege_separation(self):
        for privsep in (False, True):
            d = self.velkd(privsep=privsep)
            for name, script in (("asyncssh", ASYNCSSH_CLIENT), ("paramiko", PARAMIKO_CLIENT)):
                with self.subTest(privsep=privsep, peer=name):
                    r = self.peer(script, d.port, USER, 1, SESSION)
                    out = r.stdout.decode(errors="replace")
                    self.assertEqual(r.returncode, 0, out + d.log())
                    self.assertDelegatedSession(out, d)
                    self.assertIn("Accepted gssapi-with-mic for %s" % USER, d.log())
            d.stop()

    def test_without_delegation_the_session_has_no_cache(self):
        d = self.velkd(privsep=True)
        r = self.peer(ASYNCSSH_CLIENT, d.port, USER, 0, SESSION)
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, out + d.log())
        self.assertIn("CC=\n", out)

    def test_k5login_decides_for_another_principal(self):
        cc = self.kdc.kinit(OTHER, OTHER_PW, "FILE:" + self.path("other_cc"))
        for privsep in (False, True):
            d = self.velkd(privsep=privsep)
            with self.subTest(privsep=privsep):
                if os.path.exists(self.k5login):
                    os.unlink(self.k5login)
                r = self.peer(ASYNCSSH_CLIENT, d.port, USER, 0, "echo in", ccache=cc)
                self.assertEqual(r.returncode, 3, r.stdout)
                with open(self.k5login, "w") as f:
                    f.write("%s@%s\n" % (OTHER, kdc.REALM))
                os.chown(self.k5login, self.pw.pw_uid, self.pw.pw_gid)
                r = self.peer(ASYNCSSH_CLIENT, d.port, USER, 0, "echo in", ccache=cc)
                self.assertEqual(r.returncode, 0, r.stdout + d.log().encode())
                self.assertIn(b"in\n", r.stdout)
                self.assertIn("Authorized to %s, krb5 principal %s@%s (krb5_kuserok)" % (USER, OTHER, kdc.REALM),
                              d.log())
            d.stop()


class VelkClientTest(GssapiTestCase):
    def test_velk_logs_in_with_and_without_privilege_separation(self):
        for privsep in (False, True):
            d = self.velkd(privsep=privsep)
            with self.subTest(privsep=privsep):
                r = self.velk(d, "-o", "GSSAPIDelegateCredentials=yes", "-v")
                out = r.stdout.decode(errors="replace")
                self.assertEqual(r.returncode, 0, out + r.stderr.decode(errors="replace") + d.log())
                self.assertIn("Authentication succeeded (gssapi-with-mic).", r.stderr.decode(errors="replace"))
                self.assertDelegatedSession(out, d)
            d.stop()

    def test_without_a_ticket_the_next_method_runs(self):
        d = self.velkd()
        r = self.velk(d, "-v", prefer="gssapi-with-mic,publickey", ccache="FILE:" + self.path("no_such_cache"))
        err = r.stderr.decode(errors="replace")
        self.assertNotEqual(r.returncode, 0, err)
        self.assertIn("Next authentication method: publickey", err)
        self.assertNotIn("Authentication succeeded", err)

    def test_velk_against_an_asyncssh_acceptor(self):
        d = harness.Velkd(self)  # only for its host keys
        port = AcceptorHostNameTest.serve(self, d)
        fake = type("D", (), {"port": port})
        r = self.velk(fake, command="x")
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn(b"GSS-SERVER-OK", r.stdout)


class KerberosPasswordTest(GssapiTestCase):
    def velkd(self, config="", privsep=False):
        return super().velkd("KerberosAuthentication yes\n" + config, privsep)

    def login(self, d, user, password, command=SESSION):
        r = self.peer(PARAMIKO_CLIENT, d.port, user, password, command)
        return r.returncode, r.stdout.decode(errors="replace")

    def test_a_kerberos_password_logs_in_with_its_ticket_in_the_session(self):
        for privsep in (False, True):
            d = self.velkd(privsep=privsep)
            with self.subTest(privsep=privsep):
                rc, out = self.login(d, KRB_USER, KRB_USER_PW)
                self.assertEqual(rc, 0, out + d.log())
                pw = pwd.getpwnam(KRB_USER)
                m = re.search(r"CC=FILE:(/tmp/krb5cc_%d_\S+)" % pw.pw_uid, out)
                self.assertIsNotNone(m, out)
                self.assertIn("MODE=600 OWNER=%d" % pw.pw_uid, out)
                self.assertIn("Default principal: %s@%s" % (KRB_USER, kdc.REALM), out)
                self.assertIn("krbtgt/%s@%s" % (kdc.REALM, kdc.REALM), out)
                self.assertTrue(kdc.wait_until(lambda: not os.path.exists(m.group(1))), d.log())
            d.stop()

    def test_a_wrong_kerberos_password_falls_back_to_the_local_one_only_when_allowed(self):
        for fallback in ("yes", "no"):
            d = self.velkd("KerberosOrLocalPasswd %s" % fallback, privsep=True)
            with self.subTest(KerberosOrLocalPasswd=fallback):
                rc, out = self.login(d, USER, LOCAL_PW, command="echo in")
                if fallback == "yes":
                    self.assertEqual(rc, 0, out + d.log())
                    self.assertIn("in\n", out)
                else:
                    self.assertEqual(rc, 3, out)
                self.assertIn("Kerberos password authentication failed", d.log())
            d.stop()


class UnverifiedTicketTest(GssapiTestCase):
    """A keytab without host/<host name> cannot verify the ticket; with
    verify_ap_req_nofail the password is refused."""

    def kdc_options(self):
        return {"host_principals": ("localhost",), "krb5_extra": "    verify_ap_req_nofail = true\n"}

    def test_an_unverifiable_ticket_is_refused(self):
        d = self.velkd("KerberosAuthentication yes\nKerberosOrLocalPasswd no", privsep=True)
        r = self.peer(PARAMIKO_CLIENT, d.port, KRB_USER, KRB_USER_PW, "echo in")
        self.assertEqual(r.returncode, 3, r.stdout + d.log().encode())
        self.assertIn("Kerberos password authentication failed: No key table entry found", d.log())


class PamEnvironmentTest(GssapiTestCase):
    """With UsePAM the cache variable also reaches PAM's environment, where
    a session module (pam_exec, which exports it) sees it."""

    def pam_velkd(self, config):
        import test_pam
        dump = self.path("pam_env")
        script = self.write_file("envdump.sh", '#!/bin/sh\necho "CC=$KRB5CCNAME" >> %s\n' % dump, mode=0o755)
        stack = test_pam.UNIX.replace("session required pam_unix.so\n",
                                      "session required pam_unix.so\nsession optional pam_exec.so %s\n" % script)
        d = test_pam.PamVelkd(self, stack, config + "\nGSSAPIAuthentication yes\n", privsep=True)
        d.start()
        return d, dump

    def pam_saw(self, dump, uid):
        def seen():
            if not os.path.exists(dump):
                return ""
            with open(dump) as f:
                return f.read()
        return kdc.wait_until(lambda: "CC=FILE:/tmp/krb5cc_%d_" % uid in seen()), seen()

    def test_delegated_and_password_caches_reach_pam(self):
        d, dump = self.pam_velkd("")
        r = self.peer(ASYNCSSH_CLIENT, d.port, USER, 1, SESSION)
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, out + d.log())
        ok, seen = self.pam_saw(dump, self.pw.pw_uid)
        self.assertTrue(ok, seen + d.log())
        self.assertIn(re.search(r"CC=(\S+)", out).group(1), seen)
        d.stop()

        d, dump = self.pam_velkd("KerberosAuthentication yes")
        r = self.peer(PARAMIKO_CLIENT, d.port, KRB_USER, KRB_USER_PW, SESSION)
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, out + d.log())
        ok, seen = self.pam_saw(dump, pwd.getpwnam(KRB_USER).pw_uid)
        self.assertTrue(ok, seen + d.log())


if __name__ == "__main__":
    unittest.main()
