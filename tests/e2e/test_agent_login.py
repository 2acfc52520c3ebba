"""Logins with the keys of velk-agent: velk to velkd (privilege separation
on) with every protocol-2 key type and a certificate, plink finding the
agent by its own variable, pageant adding, listing and removing PuTTY keys,
and the agent forwarded by velk -A into a session that lists its keys and
logs in again with them."""

import os
import pwd
import unittest

import harness
from agent_support import Agent, ASKPASS

USER = "velk-agentuser"
PASSWORD = None
# Runs of this module from other build trees use the account too: they take turns.
LOCK_FILE = "/tmp/velk-test-agent-login.lock"
LOCK = None


setUpModule, tearDownModule = harness.account_module_hooks(globals(), USER, LOCK_FILE)


class AgentLoginTest(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_root()
        for name in ("velk", "velkd", "velk-agent", "velk-add"):
            self.require_program(name)
        entry = pwd.getpwnam(USER)
        self.password = PASSWORD
        self.uid, self.gid, self.home = entry.pw_uid, entry.pw_gid, entry.pw_dir
        self.write_file("askpass", ASKPASS, mode=0o755)
        self.write_file("answer", "yes\n")
        self.config = self.write_file("velk_config", "")
        self.known = self.path("known_hosts")
        self.agent = Agent(self)

    def authorize(self, *lines):
        path = self.path("authorized_keys")
        with open(path, "w") as f:
            f.write("".join(line.rstrip("\n") + "\n" for line in lines))
        os.chmod(path, 0o644)

    def public_line(self, path):
        with open(path + ".pub") as f:
            return f.read()

    def velkd(self, extra="", key_types=("ecdsa",)):
        # The authorized keys live in the test's directory, which is not the
        # user's: runs of this test from two trees at once share no file.
        config = ("UsePAM no\nUseDNS no\nUsePrivilegeSeparation yes\nPubkeyAuthentication yes\n"
                  "StrictModes no\nAuthorizedKeysFile %s\n" % self.path("authorized_keys"))
        velkd = harness.Velkd(self, extra + config, key_types=key_types)
        velkd.start()
        with open(self.known, "w") as f:
            for key_type in key_types:
                with open(velkd.keys[key_type] + ".pub") as pub:
                    fields = pub.read().split()
                # A protocol-1 key is three numbers, a protocol-2 key its type and blob.
                fields = fields[:3] if key_type == "rsa1" else fields[:2]
                f.write("[127.0.0.1]:%d %s\n" % (velkd.port, " ".join(fields)))
        os.chmod(self.known, 0o644)
        return velkd

    def velk_argv(self, velkd, *extra):
        argv = [harness.program("velk"), "-F", self.config, "-p", str(velkd.port), "-l", USER]
        for o in ("UserKnownHostsFile=%s" % self.known, "GlobalKnownHostsFile=/dev/null",
                  "StrictHostKeyChecking=yes", "PasswordAuthentication=no", "KbdInteractiveAuthentication=no",
                  "ChallengeResponseAuthentication=no", "IdentityFile=/nonexistent", "BatchMode=yes"):
            argv += ["-o", o]
        return argv + list(extra)

    def velk(self, velkd, *extra):
        result = harness.run(self.velk_argv(velkd, *extra) + ["127.0.0.1", "echo logged-in"],
                             env=self.agent.env())
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def test_every_protocol2_key_and_a_certificate(self):
        velkd_keys = []
        for key_type, bits in (("rsa", 2048), ("dsa", None), ("ecdsa", 256), ("ecdsa", 384), ("ecdsa", 521)):
            velkd_keys.append(harness.make_key(self.path("id_%s_%s" % (key_type, bits)), key_type, bits=bits))
        ca = harness.make_key(self.path("ca"), "ecdsa")
        user = harness.make_key(self.path("certified"), "rsa")
        cert = harness.run([harness.helper("keytool"), "certify", ca, user + ".pub", "1", "user", "3", "cert-3",
                            USER, "0", "18446744073709551615", "-", "permit-pty"]).stdout.decode()
        self.write_file("certified-cert.pub", cert)
        self.write_file("trusted_ca", self.public_line(ca))
        velkd = self.velkd("TrustedUserCAKeys %s\n" % self.path("trusted_ca"))
        for path in velkd_keys:
            with self.subTest(key=os.path.basename(path)):
                self.agent.add("-D")
                self.assertEqual(self.agent.add(path)[0], 0)
                self.authorize(self.public_line(path))
                rc, out, err = self.velk(velkd)
                self.assertEqual((rc, out), (0, "logged-in\n"), err + velkd.log()[-2000:])
        with self.subTest(key="certificate"):
            self.agent.add("-D")
            self.assertEqual(self.agent.add(user)[0], 0)
            # Only the certificate is trusted: the plain key is not authorized.
            self.authorize()
            self.agent.add("-d", "-k", user)
            rc, out, err = self.velk(velkd)
            self.assertEqual((rc, out), (0, "logged-in\n"), err + velkd.log()[-2000:])
            velkd.wait_for_log("Accepted publickey for %s" % USER)

    def test_plink_uses_the_agent(self):
        self.require_program("/usr/bin/plink")
        velkd = self.velkd()
        for key_type in ("rsa", "dsa", "ecdsa"):
            with self.subTest(key_type=key_type):
                path = harness.make_key(self.path("pl_" + key_type), key_type)
                self.agent.add("-D")
                self.agent.add(path)
                self.authorize(self.public_line(path))
                argv = ["/usr/bin/plink", "-batch", "-agent", "-P", str(velkd.port), "-l", USER, "-hostkey",
                        harness.host_key_fingerprint(velkd.keys["ecdsa"] + ".pub")]
                result = harness.run(argv + ["127.0.0.1", "echo logged-in"],
                                     env={"SSH_AUTH_SOCK": self.agent.path})
                self.assertEqual(result.stdout.decode().strip(), "logged-in",
                                 result.stderr.decode() + velkd.log()[-2000:])

    def test_pageant_adds_lists_and_removes(self):
        self.require_program("/usr/bin/pageant")
        self.require_program("/usr/bin/puttygen")
        files = []
        for key_type in ("rsa", "dsa", "ecdsa"):
            path = harness.make_key(self.path("pg_" + key_type), key_type)
            ppk = path + ".ppk"
            result = harness.run(["/usr/bin/puttygen", path, "-o", ppk, "-O", "private"])
            self.assertEqual(result.returncode, 0, result.stderr)
            files.append((path, ppk))
        rsa1 = self.path("pg_rsa1.key")
        result = harness.run(["/usr/bin/puttygen", "-t", "rsa1", "-b", "1024", "-o", rsa1, "--new-passphrase",
                              "/dev/null"], timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        env = {"SSH_AUTH_SOCK": self.agent.path}
        result = harness.run(["/usr/bin/pageant", "-a"] + [ppk for _, ppk in files] + [rsa1], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        rc, out, _ = self.agent.add("-l")
        self.assertEqual(len(out.splitlines()), 4, out)
        self.assertIn("(RSA1)", out.splitlines()[0])
        result = harness.run(["/usr/bin/pageant", "-l"], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len([l for l in result.stdout.decode().splitlines() if l.strip()]), 4,
                         result.stdout)
        # Signatures through the agent: velk logs in with the key pageant added.
        velkd = self.velkd()
        self.authorize(self.public_line(files[2][0]))
        rc, out, err = self.velk(velkd)
        self.assertEqual(out, "logged-in\n", err)
        result = harness.run(["/usr/bin/pageant", "-D"], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.agent.add("-l")[0], 1)

    def test_protocol1_logins_through_the_agent(self):
        path = harness.make_key(self.path("v1"), "rsa1")
        self.agent.add(path)
        self.authorize(self.public_line(path))
        velkd = self.velkd("Protocol 2,1\n", key_types=("rsa1", "ecdsa"))
        rc, out, err = self.velk(velkd, "-1")
        self.assertEqual((rc, out), (0, "logged-in\n"), err + velkd.log()[-2000:])
        velkd.wait_for_log("Accepted rsa for %s" % USER)
        if not os.access("/usr/bin/plink", os.X_OK):
            return
        # plink keeps the host key it accepted once in its own cache.
        home = self.path("putty-home")
        os.makedirs(home)
        argv = ["/usr/bin/plink", "-1", "-P", str(velkd.port), "-l", USER]
        harness.run(argv + ["-pw", self.password, "127.0.0.1", "true"], input=b"y\n", env={"HOME": home})
        result = harness.run(argv + ["-batch", "-agent", "127.0.0.1", "echo logged-in"],
                             env={"HOME": home, "SSH_AUTH_SOCK": self.agent.path})
        self.assertEqual(result.stdout.decode(), "logged-in\n", result.stderr.decode() + velkd.log()[-2000:])

    def test_forwarded_agent_lists_and_logs_in_again(self):
        path = harness.make_key(self.path("fw"), "ecdsa")
        self.agent.add(path)
        self.authorize(self.public_line(path))
        velkd = self.velkd()
        inner = " ".join(self.velk_argv(velkd) + ["127.0.0.1", "echo", "inner-login"])
        command = "%s -l; %s" % (harness.program("velk-add"), inner)
        result = harness.run(self.velk_argv(velkd, "-A") + ["127.0.0.1", command], env=self.agent.env())
        out = result.stdout.decode()
        self.assertIn("%s (ECDSA)" % path, out, result.stderr.decode() + velkd.log()[-3000:])
        self.assertIn("inner-login\n", out, result.stderr.decode() + velkd.log()[-3000:])

        velkd.stop()
        velkd = self.velkd("AllowAgentForwarding no\n")
        result = harness.run(self.velk_argv(velkd, "-A") + ["127.0.0.1", harness.program("velk-add") + " -l"],
                             env=self.agent.env())
        self.assertIn("Could not open a connection to your authentication agent.", result.stderr.decode())


if __name__ == "__main__":
    unittest.main()
