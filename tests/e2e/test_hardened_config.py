"""The README's hardened algorithm lines: ssh-audit, run against velkd with
exactly the server lines, finds no failure other than those no algorithm
velk has can avoid, and velk with the client lines completes a key exchange
with that server."""

import os
import re
import shutil
import unittest

import harness

README = os.path.join(harness.SOURCE_DIR, "README.md")

# velk's host keys are ECDSA on the NIST curves or RSA signed with SHA-1; the
# README lists these as what remains.
UNAVOIDABLE = (
    re.compile(r"^\(key\) ecdsa-sha2-nistp(256|384|521) +-- \[fail\] using weak elliptic curves$"),
    re.compile(r"^\(key\) ssh-rsa( \(\d+-bit\))? +-- \[fail\] using broken SHA-1 hash algorithm$"),
)


def readme_block(marker):
    """The indented lines that follow <!-- marker --> in the README."""
    with open(README) as f:
        lines = f.read().splitlines()
    i = lines.index("<!-- %s -->" % marker) + 1
    block = []
    while i < len(lines) and lines[i].startswith("    "):
        block.append(lines[i].strip())
        i += 1
    return block


def server_lines():
    """The server block, its HostKey line replaced by the test's own key of that type."""
    lines = readme_block("hardened velkd_config")
    hostkeys = [line for line in lines if line.split()[0] == "HostKey"]
    assert [os.path.basename(h.split()[1]) for h in hostkeys] == ["velk_host_ecdsa_key"], hostkeys
    return [line for line in lines if line not in hostkeys]


@unittest.skipUnless(shutil.which("ssh-audit"), "ssh-audit is not installed")
class HardenedConfigTests(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program("velkd")
        # Velkd adds HostKey lines for the key types it makes: the ECDSA one alone.
        self.velkd = harness.start_velkd(self, "\n".join(server_lines()) + "\n", key_types=("ecdsa",))

    def test_ssh_audit_finds_only_unavoidable_failures(self):
        result = harness.run(["ssh-audit", "-n", "-b", "-2", "-t", "20", "-p", str(self.velkd.port), "127.0.0.1"],
                             timeout=60)
        out = result.stdout.decode(errors="replace")
        self.assertIn("(kex) diffie-hellman-group-exchange-sha256", out)
        fails = [line.strip() for line in out.splitlines() if "[fail]" in line]
        unexpected = [line for line in fails if not any(p.match(line) for p in UNAVOIDABLE)]
        self.assertEqual(unexpected, [], out)
        # Only the algorithms of the lines are offered.
        offered = re.findall(r"^\((kex|enc|mac)\) (\S+)", out, re.M)
        self.assertEqual({name for kind, name in offered if kind == "kex"}, {"diffie-hellman-group-exchange-sha256"})
        self.assertNotIn("(enc) aes128-cbc", out)
        self.assertNotIn("(mac) hmac-md5", out)

    def test_velk_with_the_client_lines_completes_a_key_exchange(self):
        self.require_program("velk")
        config = self.write_file("velk_config", "\n".join(readme_block("hardened velk_config")) + "\n")
        argv = [harness.program("velk"), "-v", "-F", config, "-p", str(self.velkd.port), "-l", "velk-nosuch-user",
                "-o", "UserKnownHostsFile=%s" % self.path("known_hosts"), "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes", "-o", "PreferredAuthentications=publickey",
                "127.0.0.1", "true"]
        result = harness.run(argv, env={"HOME": self.tmp}, timeout=60)
        err = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 255, err)
        self.assertIn("kex: server->client aes256-gcm@velk.dev", err)
        self.assertIn("kex: client->server aes256-gcm@velk.dev", err)
        self.assertIn("Permission denied", err)


if __name__ == "__main__":
    unittest.main()
