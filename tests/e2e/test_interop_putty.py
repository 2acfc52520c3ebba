"""PuTTY's tools against velkd: pscp over SFTP (plimo-server) and over the
copy protocol (duvex, run where pscp asks for "scp"), files and trees both
ways with their modes and times, missing sources, listings; plink with local
and remote forwardings and no session (-N); pageant as the agent of velk-add
and velk.

velkd's test account (velk-iop-p) gets a random password."""

import os
import re
import shutil
import unittest

import harness
import interop_support as support

USER = "velk-iop-p"
LOCK_FILE = "/tmp/velk-test-interop-putty.lock"
LOCK = None
PASSWORD = None
TIMEOUT = 120.0


setUpModule, tearDownModule = harness.account_module_hooks(globals(), USER, LOCK_FILE)


@unittest.skipUnless(harness.is_root(), "needs root for the test account")
@unittest.skipUnless(shutil.which("pscp") and shutil.which("plink"), "putty-tools is not installed")
class PuttyAgainstVelkd(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        for name in ("velkd", "plimo-server", "duvex"):
            self.require_program(name)
        self.velkd = support.start_velkd(self)
        # PuTTY keeps its random seed and host keys under HOME.
        self.home = self.path("home")
        os.mkdir(self.home)

    def putty(self, tool, *args):
        result = harness.run([tool] + self.velkd.putty_args(USER, PASSWORD) + list(args),
                             env={"HOME": self.home}, timeout=TIMEOUT)
        return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")

    def test_pscp_both_protocols(self):
        local = support.make_tree(self.path("local"))
        # SFTP carries times as unsigned 32-bit numbers, the copy protocol as
        # decimal text (pscp writes this one as its 64-bit two's complement).
        old = self.write_file("old", "old\n")
        os.utime(old, (-100, -100))
        for mode in ("-sftp", "-scp"):
            with self.subTest(mode=mode):
                remote = support.user_directory(self, USER, "remote" + mode)
                back = self.path("back" + mode)
                os.mkdir(back)
                at = "127.0.0.1:"
                cases = [
                    # what, arguments, status, check
                    ("file up", [local + "/sub/b", at + remote + "/b"], 0,
                     lambda: self.assertEqual(harness.sha256_file(remote + "/b"),
                                              harness.sha256_file(local + "/sub/b"))),
                    ("file down", [at + remote + "/b", back + "/b"], 0,
                     lambda: self.assertEqual(harness.sha256_file(back + "/b"), harness.sha256_file(local + "/sub/b"))),
                    ("tree up", ["-r", "-p", local, at + remote], 0,
                     lambda: self.assertEqual(support.tree_state(remote + "/local", True),
                                              support.tree_state(local, True))),
                    ("tree down", ["-r", "-p", at + remote + "/local", back], 0,
                     lambda: self.assertEqual(support.tree_state(back + "/local", True),
                                              support.tree_state(local, True))),
                    ("time before 1970 up", ["-p", old, at + remote + "/old"], 0,
                     lambda: self.assertEqual(os.stat(remote + "/old").st_mtime, -100 if mode == "-scp" else 2**32 - 100)),
                    ("missing file", [at + remote + "/nonexistent", back], 1, "nonexistent"),
                    ("directory without recursion", [at + remote + "/local", back + "/x"], 1, "local"),
                ]
                for what, args, status, check in cases:
                    with self.subTest(what):
                        rc, out, err = self.putty("pscp", "-q", mode, *args)
                        self.assertEqual(rc, status, err)
                        if isinstance(check, str):
                            self.assertIn(check, err)
                        else:
                            check()
        # Nothing but the suite's own programs served the account.
        self.assertNotIn("exec() /usr/bin", self.velkd.log())

    def test_pscp_listing(self):
        remote = support.user_directory(self, USER)
        support.make_tree(os.path.join(remote, "tree"))
        rc, out, err = self.putty("pscp", "-ls", "127.0.0.1:" + remote + "/tree")
        self.assertEqual(rc, 0, err)
        rows = {line.split()[-1]: line.split() for line in out.splitlines()[1:]}
        self.assertEqual(sorted(rows), [".", "..", "a", "empty", "sub", "zero"])
        self.assertEqual((rows["a"][0], rows["a"][4]), ("-rw-r-----", "6"))
        self.assertTrue(rows["sub"][0].startswith("d"))

    def test_plink_forwards_without_a_session(self):
        echo = harness.EchoServer()
        self.addCleanup(echo.close)
        local_port, remote_port = harness.free_port(), harness.free_port()
        proc = self.procs.start(["plink"] + self.velkd.putty_args(USER, PASSWORD) + [
            "-N", "-L", "%d:127.0.0.1:%d" % (local_port, echo.port),
            "-R", "%d:127.0.0.1:%d" % (remote_port, echo.port), "127.0.0.1"], env={"HOME": self.home})
        for port in (local_port, remote_port):
            with self.subTest(port="local" if port == local_port else "remote"):
                try:
                    harness.wait_for_port(port, proc=proc, timeout=TIMEOUT)
                except RuntimeError:
                    self.fail("plink ended: %s\n%s" % (proc.stderr.read().decode(errors="replace"), self.velkd.log()))
                for seed in (1, 2):
                    sent, got = support.echo_roundtrip(port, seed=seed)
                    self.assertEqual(len(got), len(sent))
                    self.assertTrue(got == sent, "the echo came back whole")
        self.procs.stop(proc)
        # The remote listener goes with the connection.
        def closed():
            s = harness.try_connect(remote_port)
            if s is None:
                return True
            s.close()
            return False

        harness.wait_for(closed, timeout=TIMEOUT, what="the remote listener to close")



@unittest.skipUnless(harness.is_root(), "needs root for the test account")
@unittest.skipUnless(shutil.which("pageant"), "pageant is not installed")
class PageantAsTheAgent(harness.VelkTestCase):
    """velk-add and velk with PuTTY's agent: keys of each type added, listed,
    removed, and used for a login to velkd."""

    def test_keys_of_each_type(self):
        self.require_program("velk-add")
        keys = {t: harness.make_key(self.path("id_" + t), t) for t in ("rsa", "dsa", "ecdsa")}
        authorized = self.path("authorized_keys")
        with open(authorized, "w") as f:
            for path in keys.values():
                with open(path + ".pub") as pub:
                    f.write(pub.read())
        # The key file lies below /tmp, which anyone may write.
        velkd = support.start_velkd(self,
                                    "AuthorizedKeysFile %s\nPubkeyAuthentication yes\nStrictModes no\n" % authorized,
                                    copy_as_duvex=False)
        known = self.write_file("known_hosts", "".join(
            "[127.0.0.1]:%d %s\n" % (velkd.port, " ".join(open(p + ".pub").read().split()[:2]))
            for p in velkd.keys.values()))
        velk = " ".join([harness.program("velk"), "-F", "/dev/null", "-o", "BatchMode=yes",
                         "-o", "UserKnownHostsFile=" + known, "-o", "GlobalKnownHostsFile=/dev/null",
                         "-o", "StrictHostKeyChecking=yes", "-o", "PasswordAuthentication=no",
                         "-o", "IdentityFile=/nonexistent", "-p", str(velkd.port), "-l", USER, "127.0.0.1"])
        add = harness.program("velk-add")
        script = "\n".join([
            'export VELK_AUTH_SOCK="$SSH_AUTH_SOCK"',
            "%s %s || exit" % (add, " ".join(keys.values())),
            "%s -l || exit" % add,
            "echo =delete=",
            "%s -d %s.pub || exit" % (add, keys["dsa"]),
            "%s -L || exit" % add,
            "echo =login=",
            "%s 'echo logged in through the agent'" % velk,
            "echo rc=$?",
        ])
        # pageant serves the script's run and ends with it (its status is not the script's).
        result = harness.run(["pageant", "--exec", "/bin/sh", "-c", script], timeout=TIMEOUT,
                             env={"HOME": self.tmp})
        out = result.stdout.decode(errors="replace")
        listed, _, rest = out.partition("=delete=\n")
        remaining, _, login = rest.partition("=login=\n")
        for t, shown in (("rsa", "(RSA)"), ("dsa", "(DSA)"), ("ecdsa", "(ECDSA)")):
            self.assertRegex(listed, r"%s %s\n" % (re.escape(keys[t]), re.escape(shown)))
        self.assertEqual(sorted(line.split()[0] for line in remaining.splitlines()),
                         ["ecdsa-sha2-nistp256", "ssh-rsa"])
        self.assertEqual(login, "logged in through the agent\nrc=0\n", out + result.stderr.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
