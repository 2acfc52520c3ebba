"""velk-keygen -F, -R and -H on known-hosts files with plain, hashed and
wildcard names, @cert-authority, @revoked and comment lines. Hashed names are
checked with paramiko's HostKeys.hash_host over the line's own salt."""

import os
import subprocess
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import paramiko

KEYGEN = harness.program("velk-keygen")


class KnownHostsTest(harness.VelkTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        import tempfile
        cls.keys = tempfile.mkdtemp(prefix="velk-kh-keys-")
        cls.lines = {}
        for t in ("rsa", "ecdsa"):
            path = harness.make_key(os.path.join(cls.keys, t), t)
            with open(path + ".pub") as f:
                cls.lines[t] = " ".join(f.read().split()[:2])

    @classmethod
    def tearDownClass(cls):
        import shutil
        shutil.rmtree(cls.keys, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.require_program(KEYGEN)
        rsa, ec = self.lines["rsa"], self.lines["ecdsa"]
        self.hashed = paramiko.HostKeys.hash_host("hashed.example")
        self.original = [
            "# a comment",
            "   # an indented comment",
            "",
            "alpha.example,10.0.0.1 %s alpha's comment" % rsa,
            "*.wild.example,beta.example %s" % ec,
            "@cert-authority *.ca.example %s" % ec,
            "@revoked alpha.example %s" % ec,
            "%s %s hashed comment" % (self.hashed, rsa),
            "a.example,,b.example %s" % ec,
            "\talpha.example %s" % ec,
            "@CERT-AUTHORITY\talpha.example %s" % rsa,
            "gamma.example %s" % rsa,  # no line feed at the end
        ]
        self.file = self.write_file("known_hosts", "\n".join(self.original))

    def keygen(self, *args):
        proc = subprocess.run([KEYGEN] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=harness.program_env(), timeout=60)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def read(self, path=None):
        with open(path or self.file) as f:
            return f.read()

    def test_hash_every_plain_name(self):
        rc, out, err = self.keygen("-H", "-f", self.file)
        self.assertEqual((rc, out), (0, ""), err)
        self.assertEqual(self.read(self.file + ".old"), "\n".join(self.original))
        self.assertEqual(os.stat(self.file).st_mode & 0o777, 0o644)
        lines = self.read().splitlines()
        rsa, ec = self.lines["rsa"], self.lines["ecdsa"]
        hashed = []
        for line in lines:
            if line.startswith("|1|"):
                field, rest = line.split(" ", 1)
                hashed.append((field, rest))
        names = ["alpha.example", "10.0.0.1", "beta.example", "a.example", "b.example", "alpha.example",
                 "gamma.example"]
        rests = [rsa + " alpha's comment", rsa + " alpha's comment", ec, ec, ec, ec, rsa]
        # The line that was hashed already stays as it was.
        self.assertIn("%s %s hashed comment" % (self.hashed, rsa), lines)
        found = [(f, r) for f, r in hashed if f != self.hashed]
        self.assertEqual([r for _, r in found], rests)
        for (field, _), name in zip(found, names):
            self.assertEqual(paramiko.HostKeys.hash_host(name, field), field)
        self.assertEqual(lines[:3], ["# a comment", "# an indented comment", ""])
        self.assertIn("*.wild.example %s" % ec, lines)
        self.assertIn("@cert-authority *.ca.example %s" % ec, lines)
        self.assertIn("@revoked alpha.example %s" % ec, lines)
        self.assertIn("@CERT-AUTHORITY\talpha.example %s" % rsa, lines)
        self.assertIn("Warning: ignoring host name with metacharacters: *.wild.example\n", err)
        self.assertIn("Warning: ignoring CA key for host: *.ca.example\n", err)
        self.assertIn("WARNING: %s.old contains unhashed entries\n" % self.file, err)
        self.assertTrue(err.endswith("Delete this file to ensure privacy of hostnames\n"))
        # paramiko reads the hashed file.
        keys = paramiko.HostKeys(self.file)
        self.assertIn("ssh-rsa", keys.lookup("gamma.example"))
        # A second run over hashed lines only changes none of them and warns of nothing.
        only_hashed = "\n".join(l for l in lines if l.startswith("|1|") or l.startswith("#")) + "\n"
        self.write_file("known_hosts", only_hashed)
        rc, out, err = self.keygen("-H", "-f", self.file)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.read(), only_hashed)
        self.assertNotIn("unhashed", err)

    def test_remove_every_line_of_the_host(self):
        rc, out, err = self.keygen("-R", "alpha.example", "-f", self.file)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.count("# Host alpha.example found: line "), 3)
        self.assertEqual(self.read(self.file + ".old"), "\n".join(self.original))
        kept = [self.original[i] for i in (0,)] + ["# an indented comment", ""] + \
               [self.original[i] for i in (4, 5, 6, 7, 8, 11)]
        self.assertEqual(self.read(), "\n".join(kept) + "\n")
        # A hashed entry goes too.
        rc, out, err = self.keygen("-R", "hashed.example", "-f", self.file)
        self.assertEqual(rc, 0, err)
        self.assertNotIn(self.hashed, self.read())
        self.assertIn("# Host hashed.example found: line 7 type RSA\n", out)

    def test_find_changes_no_file(self):
        before = self.read()
        rc, out, err = self.keygen("-F", "alpha.example", "-f", self.file)
        self.assertEqual(rc, 0, err)
        rsa, ec = self.lines["rsa"], self.lines["ecdsa"]
        self.assertEqual(out, "".join([
            "# Host alpha.example found: line 4 type RSA\n",
            "alpha.example %s alpha's comment\n" % rsa,
            "# Host alpha.example found: line 7 type ECDSA (revoked)\n",
            "@revoked alpha.example %s\n" % ec,
            "# Host alpha.example found: line 10 type ECDSA\n",
            "alpha.example %s\n" % ec,
            "# Host alpha.example found: line 11 type RSA (CA key)\n",
            "@cert-authority alpha.example %s\n" % rsa,
        ]))
        rc, out, err = self.keygen("-F", "hashed.example", "-H", "-f", self.file)
        self.assertEqual(out, "# Host hashed.example found: line 8 type RSA\n%s %s hashed comment\n" %
                         (self.hashed, rsa))
        rc, out, err = self.keygen("-F", "gamma.example", "-H", "-f", self.file)
        field = out.splitlines()[1].split()[0]
        self.assertEqual(paramiko.HostKeys.hash_host("gamma.example", field), field)
        rc, out, err = self.keygen("-F", "x.wild.example", "-l", "-f", self.file)
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"^# Host x.wild.example found: line 5 type ECDSA\n256 [0-9a-f:]{47} x.wild.example "
                              r"\(ECDSA\)\n$")
        self.assertEqual(self.keygen("-F", "nowhere.example", "-f", self.file), (0, "", ""))
        self.assertEqual(self.read(), before)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["known_hosts"])

    def test_a_malformed_line_leaves_the_file(self):
        rows = [
            ("a host without a key", "lonely.example\n", "line 2 missing key: lonely.example..."),
            ("a host and a blank", "lonely.example \n", "line 2 missing key"),
            ("a bad key", "bad.example ssh-rsa AAAA!!\n", "line 2 invalid key: bad.example"),
            ("a bad hashed name", "|1|xx|yy %s\n" % self.lines["rsa"], "line 2: invalid hashed name: |1|xx|yy"),
            ("a line too long", "long.example " + "x" * 20000 + "\n", "line 2 too long"),
        ]
        for what, bad, text in rows:
            for args in (["-H"], ["-R", "alpha.example"], ["-F", "alpha.example"]):
                # -H alone copies a hashed line without reading its name.
                if "hashed" in what and args == ["-H"]:
                    continue
                with self.subTest(what, args=args):
                    content = "alpha.example %s\n%s" % (self.lines["rsa"], bad)
                    self.write_file("known_hosts", content)
                    rc, out, err = self.keygen(*(args + ["-f", self.file]))
                    self.assertEqual(rc, 1, err)
                    self.assertIn(text, err)
                    self.assertIn("%s is not a valid known_hosts file.\n" % self.file, err)
                    if args[0] != "-F":
                        self.assertIn("Not replacing existing known_hosts file because of errors\n", err)
                    self.assertEqual(self.read(), content)
                    self.assertEqual(sorted(os.listdir(self.tmp)), ["known_hosts"])

    def find_keys(self, names):
        """What -F finds for each name: the key text of every entry found."""
        found = {}
        for name in names:
            rc, out, err = self.keygen("-F", name, "-f", self.file)
            self.assertEqual(rc, 0, err)
            found[name] = [" ".join(l.split()[-2:]) for l in out.splitlines() if not l.startswith("#")]
        return found

    def test_a_field_with_a_negation_stays_whole(self):
        # Split at its commas, a field with "!" would lose the exclusion.
        rows = [
            # field, whether -F finds each name
            ("web1,*.wild.org,!bad.wild.org", {"web1": True, "a.wild.org": True, "bad.wild.org": False}),
            ("web1,!web*", {"web1": False, "web2": False}),
            ("!x,y", {"x": False, "y": True}),
            ("@cert-authority *.ca.org,!evil.ca.org", {"a.ca.org": True, "evil.ca.org": False}),
            ("web2,*.tame.org", {"web2": True, "a.tame.org": True, "web3": False}),
        ]
        ec = self.lines["ecdsa"]
        for field, finds in rows:
            with self.subTest(field=field):
                self.write_file("known_hosts", "%s %s\n" % (field, ec))
                before = self.find_keys(finds)
                self.assertEqual({name: keys == [ec] for name, keys in before.items()}, finds)
                rc, out, err = self.keygen("-H", "-f", self.file)
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.find_keys(finds), before)
                warnings = [l for l in err.splitlines() if l.startswith("Warning: ")]
                if "!" in field:
                    self.assertEqual(self.read(), "%s %s\n" % (field, ec))
                    self.assertEqual(warnings, ["Warning: not hashing host field with a negated pattern: " +
                                                field.split()[-1]])
                else:
                    self.assertEqual(len(self.read().splitlines()), 2)
                    self.assertEqual(warnings, ["Warning: ignoring host name with metacharacters: *.tame.org"])
                self.assertIn("WARNING: %s.old contains unhashed entries\n" % self.file, err)

    def test_velk_still_refuses_an_excluded_host(self):
        self.require_program(harness.program("velk"))
        velkd = harness.start_velkd(self, "UsePAM no\nUseDNS no\n", key_types=("ecdsa",))
        with open(velkd.keys["ecdsa"] + ".pub") as f:
            key = " ".join(f.read().split()[:2])
        self.write_file("known_hosts", "web1,*.wild.org,!bad.wild.org %s\n" % key)
        rc, out, err = self.keygen("-H", "-f", self.file)
        self.assertEqual(rc, 0, err)
        config = self.write_file("velk_config", "")
        for alias, verified in (("a.wild.org", True), ("bad.wild.org", False)):
            with self.subTest(alias=alias):
                argv = [harness.program("velk"), "-F", config, "-v", "-p", str(velkd.port), "-l", "nobody"]
                for option in ("HostKeyAlias=" + alias, "UserKnownHostsFile=" + self.file,
                               "GlobalKnownHostsFile=" + self.path("none"), "StrictHostKeyChecking=yes",
                               "CheckHostIP=no", "BatchMode=yes", "IdentityFile=" + self.path("none")):
                    argv += ["-o", option]
                result = harness.run(argv + ["127.0.0.1", "true"])
                err = result.stderr.decode(errors="replace")
                self.assertEqual("Host key verification failed." not in err, verified, err)
                if verified:
                    self.assertIn("Host '%s' is known and matches the ECDSA host key." % alias, err)
                else:
                    self.assertEqual(result.returncode, 255, err)

    def test_missing_file(self):
        rc, out, err = self.keygen("-H", "-f", self.path("none"))
        self.assertEqual(rc, 255)
        self.assertIn("velk-keygen: %s: No such file or directory" % self.path("none"), err)


if __name__ == "__main__":
    unittest.main()
