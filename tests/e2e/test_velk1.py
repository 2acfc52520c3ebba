"""Protocol 1 end to end: velkd against PuTTY's plink -1 and against velk -1
(password and RSA logins, exit status, terminals, bulk data under each cipher
and with compression, forwarding, the authentication limit).

The test creates its own account (velk-v1) with a fresh random password and
two protocol-1 keys made by puttygen (1024 and 512 bits). Each daemon's host
key is stored once in a private HOME's PuTTY cache (answering "y"), after
which plink runs in batch mode.
"""

import hashlib
import os
import pwd
import socket
import subprocess
import unittest

import agent_support
import harness

USER = "velk-v1"
PASSWORD = None
TIMEOUT = 90.0
MIB = 1024 * 1024
LOCK_FILE = "/tmp/velk-test-velk1.lock"
LOCK = None
BASE_CONFIG = "UsePAM no\nUseDNS no\n"


setUpModule, tearDownModule = harness.account_module_hooks(globals(), USER, LOCK_FILE)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def echo_through(port, data=b"ping through the forwarding\n"):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(data)
        got = b""
        while len(got) < len(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return got


@unittest.skipUnless(harness.is_root(), "needs root")
@unittest.skipUnless(harness.have_program("velkd"), "velkd is not built")
@unittest.skipUnless(harness.have_program("plink") or os.path.exists("/usr/bin/plink"), "plink missing")
class PlinkProtocol1Test(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.home = self.path("home")
        os.makedirs(os.path.join(self.home, ".putty", "sessions"))
        # A saved session whose cipher list puts Blowfish first.
        with open(os.path.join(self.home, ".putty", "sessions", "v1bf"), "w") as f:
            f.write("Cipher=blowfish,3des,WARN,aes,chacha20,arcfour,des\n")
        self.account = pwd.getpwnam(USER)

    def velkd(self, protocol="2,1", privsep="yes", extra="", log_level="INFO"):
        # Our lines come first and win over the harness's defaults.
        config = "%sProtocol %s\nUsePrivilegeSeparation %s\n%s" % (BASE_CONFIG, protocol, privsep, extra)
        d = harness.Velkd(self, config, key_types=("rsa1", "rsa", "ecdsa"), log_level=log_level)
        d.start()
        # The host key goes into this HOME's cache once.
        r = subprocess.run(["plink", "-1", "-P", str(d.port), "-l", USER, "-pw", PASSWORD, "127.0.0.1", "true"],
                           input=b"y\n", env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=TIMEOUT)
        with open(os.path.join(self.home, ".putty", "sshhostkeys")) as f:
            self.assertIn("@%d:127.0.0.1" % d.port, f.read(), r.stderr)
        return d

    def env(self):
        return harness.program_env({"HOME": self.home})

    def argv(self, d, *args, password=True):
        argv = ["plink", "-1", "-batch", "-P", str(d.port), "-l", USER]
        if password:
            argv += ["-pw", PASSWORD]
        return argv + list(args)

    def plink(self, d, *args, input=None, password=True):
        return subprocess.run(self.argv(d, *args, password=password), input=input, env=self.env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)

    def test_password_sessions_under_each_daemon_setup(self):
        for protocol, privsep in (("2,1", "yes"), ("1", "yes"), ("2,1", "no")):
            with self.subTest(protocol=protocol, privsep=privsep):
                d = self.velkd(protocol, privsep)
                self.assertEqual(self.plink(d, "127.0.0.1", "echo out; exit 3").returncode, 3)
                r = self.plink(d, "-t", "127.0.0.1", "tty; stat -c %U $(tty)", input=b"")
                lines = r.stdout.decode().split()
                self.assertRegex(lines[0], r"^/dev/pts/\d+$", r.stderr)
                self.assertEqual(lines[1], USER, r.stderr.decode(errors="replace") + d.log()[-4000:])
                r = self.plink(d, "-pw", "not-" + PASSWORD, "127.0.0.1", "true")
                self.assertNotEqual(r.returncode, 0)
                d.stop()

    def test_bulk_data_under_3des_blowfish_and_compression(self):
        d = self.velkd(log_level="DEBUG")
        data = harness.payload(8 * MIB, 1)
        for name, args in (("3des", ()), ("blowfish", ("-load", "v1bf")), ("3des", ("-C",))):
            with self.subTest(cipher=name, args=args):
                r = self.plink(d, *args, "127.0.0.1", "cat", input=data)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sha256(r.stdout), sha256(data))
        log = d.log()
        self.assertIn("Encryption type: blowfish", log)
        self.assertIn("Encryption type: 3des", log)

    def test_rsa_keys_from_puttygen(self):
        home = self.account.pw_dir
        keys = {}
        for bits in (1024, 512):
            path = self.path("id%d" % bits)
            subprocess.run(["puttygen", "-q", "-t", "rsa1", "-b", str(bits), "-o", path, "--new-passphrase",
                            "/dev/null"], check=True, stderr=subprocess.DEVNULL)
            keys[bits] = (path, subprocess.run(["puttygen", path, "-O", "public"], check=True,
                                               stdout=subprocess.PIPE).stdout.decode().strip())
        velkdir = os.path.join(home, ".velk")
        os.makedirs(velkdir, exist_ok=True)
        authorized = os.path.join(velkdir, "authorized_keys")
        with open(authorized, "w") as f:
            f.write('command="echo forced" %s\n%s\n' % (keys[1024][1], keys[512][1]))
        os.chown(velkdir, self.account.pw_uid, self.account.pw_gid)
        os.chown(authorized, self.account.pw_uid, self.account.pw_gid)
        os.chmod(authorized, 0o600)
        self.addCleanup(os.unlink, authorized)
        d = self.velkd(extra="PasswordAuthentication no\n")
        r = self.plink(d, "-i", keys[1024][0], "127.0.0.1", "echo asked", password=False)
        self.assertEqual((r.returncode, r.stdout), (0, b"forced\n"), r.stderr)
        r = self.plink(d, "-i", keys[512][0], "127.0.0.1", "echo asked", password=False)
        self.assertNotEqual(r.returncode, 0)
        d.wait_for_log("RSA modulus too small: 512 < minimum 768 bits")
        self.assertIn("Accepted rsa for %s" % USER, d.log())

    def wait_for_file_command(self, name):
        flag = self.path(name)
        return flag, "while [ ! -e %s ]; do sleep 0.05; done; echo done" % flag

    def test_local_forward_waits_for_its_connections(self):
        d = self.velkd()
        echo = harness.EchoServer()
        self.addCleanup(echo.close)
        lport = harness.free_port()
        flag, command = self.wait_for_file_command("go-local")
        p = self.procs.start(self.argv(d, "-L", "%d:127.0.0.1:%d" % (lport, echo.port), "127.0.0.1", command),
                             env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        harness.wait_for_port(lport, proc=p)
        s = socket.create_connection(("127.0.0.1", lport), timeout=TIMEOUT)
        s.sendall(b"held open\n")
        self.assertEqual(s.recv(100), b"held open\n")
        open(flag, "w").close()
        # The program has ended; the session waits for the forwarded connection.
        out = b""
        while b"done" not in out:
            chunk = p.stdout.read1(100)
            self.assertTrue(chunk, "session ended early")
            out += chunk
        s.close()
        _, err = p.communicate(timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"Waiting for forwarded connections to terminate...", err)

    def test_remote_forward(self):
        d = self.velkd()
        echo = harness.EchoServer()
        self.addCleanup(echo.close)
        rport = harness.free_port()
        flag, command = self.wait_for_file_command("go-remote")
        p = self.procs.start(self.argv(d, "-R", "%d:127.0.0.1:%d" % (rport, echo.port), "127.0.0.1", command),
                             env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        harness.wait_for_port(rport, proc=p)
        self.assertEqual(echo_through(rport), b"ping through the forwarding\n")
        open(flag, "w").close()
        out, err = p.communicate(timeout=TIMEOUT)
        self.assertEqual((p.returncode, out), (0, b"done\n"), err)


ASKPASS = """#!/bin/sh
cat %s
"""


@unittest.skipUnless(harness.is_root(), "needs root")
@unittest.skipUnless(harness.have_program("velkd"), "velkd is not built")
class VelkProtocol1Test(harness.VelkTestCase):
    """velk -1 against velkd, privilege separation on; velk runs without a
    terminal and answers password prompts through VELK_ASKPASS."""

    def setUp(self):
        super().setUp()
        self.home = self.path("home")
        os.makedirs(self.home)
        self.answer = self.write_file("answer", PASSWORD + "\n")
        self.askpass = self.write_file("askpass", ASKPASS % self.answer, mode=0o755)
        self.known = self.path("known_hosts")

    def velkd(self, extra=""):
        config = "%sProtocol 2,1\nUsePrivilegeSeparation yes\n%s" % (BASE_CONFIG, extra)
        d = harness.Velkd(self, config, key_types=("rsa1", "rsa", "ecdsa"), log_level="INFO")
        d.start()
        with open(d.keys["rsa1"] + ".pub") as f:
            with open(self.known, "w") as k:
                k.write("[127.0.0.1]:%d %s" % (d.port, f.read()))
        return d

    def argv(self, d, *args):
        argv = [harness.program("velk"), "-1", "-F", "/dev/null", "-p", str(d.port), "-l", USER,
                "-o", "UserKnownHostsFile=" + self.known, "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=yes"]
        return argv + list(args)

    def velk(self, d, *args, input=None):
        env = {"HOME": self.home, "DISPLAY": ":0", "VELK_ASKPASS": self.askpass}
        return harness.run(self.argv(d, *args), input=input, env=env, timeout=TIMEOUT)

    def test_password_sessions(self):
        d = self.velkd()
        self.assertEqual(self.velk(d, "127.0.0.1", "echo out; exit 4").returncode, 4)
        r = self.velk(d, "-t", "-t", "127.0.0.1", "tty; stat -c %U $(tty)")
        lines = r.stdout.decode().split()
        self.assertRegex(lines[0], r"^/dev/pts/\d+$", r.stderr)
        self.assertEqual(lines[1], USER)
        data = harness.payload(8 * MIB, 2)
        for args in ((), ("-C",)):
            with self.subTest(args=args):
                r = self.velk(d, *args, "127.0.0.1", "cat", input=data)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sha256(r.stdout), sha256(data))

    def test_rsa1_identity_from_file_and_agent(self):
        account = pwd.getpwnam(USER)
        key = self.path("id_rsa1")
        harness.make_key(key, "rsa1")
        velkdir = os.path.join(account.pw_dir, ".velk")
        os.makedirs(velkdir, exist_ok=True)
        authorized = os.path.join(velkdir, "authorized_keys")
        with open(key + ".pub") as f, open(authorized, "w") as out:
            out.write(f.read())
        os.chown(velkdir, account.pw_uid, account.pw_gid)
        os.chown(authorized, account.pw_uid, account.pw_gid)
        self.addCleanup(os.unlink, authorized)
        d = self.velkd()
        r = self.velk(d, "-o", "BatchMode=yes", "-i", key, "127.0.0.1", "echo keyok")
        self.assertEqual((r.returncode, r.stdout), (0, b"keyok\n"), r.stderr)
        self.assertIn("Accepted rsa for %s" % USER, d.log())
        # The same key from velk-agent, no identity file at hand.
        agent = agent_support.Agent(self)
        self.assertEqual(agent.add(key)[0], 0)
        env = {"HOME": self.home, "VELK_AUTH_SOCK": agent.path}
        r = harness.run(self.argv(d, "-v", "-o", "BatchMode=yes", "127.0.0.1", "echo agentok"), env=env,
                        timeout=TIMEOUT)
        self.assertEqual((r.returncode, r.stdout), (0, b"agentok\n"), r.stderr)
        self.assertIn(b"Trying RSA authentication via agent", r.stderr)
        # Forwarded, the agent lists the key on the server side.
        r = harness.run(self.argv(d, "-A", "-o", "BatchMode=yes", "127.0.0.1", harness.program("velk-add") + " -l"),
                        env=env, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"(RSA1)", r.stdout)

    def test_max_auth_tries_ends_wrong_passwords(self):
        # Without challenge-response, whose refusal would count as well.
        d = self.velkd("MaxAuthTries 3\nChallengeResponseAuthentication no\n")
        with open(self.answer, "w") as f:
            f.write("not-" + PASSWORD + "\n")
        # No protocol-1 identities in this HOME: each refused key would count.
        r = self.velk(d, "-o", "NumberOfPasswordPrompts=5", "127.0.0.1", "true")
        self.assertEqual(r.returncode, 255)
        self.assertIn("Too many authentication failures for %s" % USER, r.stderr.decode())
        d.wait_for_log("Failed password for %s" % USER, count=3)

    def test_remote_forward(self):
        d = self.velkd()
        echo = harness.EchoServer()
        self.addCleanup(echo.close)
        rport = harness.free_port()
        flag = self.path("go")
        command = "while [ ! -e %s ]; do sleep 0.05; done; echo done" % flag
        env = {"HOME": self.home, "DISPLAY": ":0", "VELK_ASKPASS": self.askpass}
        p = self.procs.start(self.argv(d, "-R", "%d:127.0.0.1:%d" % (rport, echo.port), "127.0.0.1", command),
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        harness.wait_for_port(rport, proc=p)
        self.assertEqual(echo_through(rport), b"ping through the forwarding\n")
        open(flag, "w").close()
        out, err = p.communicate(timeout=TIMEOUT)
        self.assertEqual((p.returncode, out), (0, b"done\n"), err)


if __name__ == "__main__":
    unittest.main()
