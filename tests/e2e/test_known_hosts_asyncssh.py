"""Known-hosts matching against asyncssh's independent matcher: plain,
wildcard, negated, bracketed and hashed names, markers, and the lines our
writer appends."""

import base64
import hashlib
import hmac
import os
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:
        import asyncssh
        from asyncssh.known_hosts import match_known_hosts
    except ImportError:  # pragma: no cover - the setup script installs it
        asyncssh = None


def hashed(name, salt):
    digest = hmac.new(salt, name.encode(), hashlib.sha1).digest()
    return "|1|%s|%s" % (base64.b64encode(salt).decode(), base64.b64encode(digest).decode())


# Host fields (with markers) of the shared file; each line gets a key of its own.
FIELDS = [
    "plain.example",
    "a.example,b.example",
    "*.wild.example",
    "h?.q.example",
    "!bad.neg.example,*.neg.example",
    "*.neg2.example,!bad.neg2.example",
    "[port.example]:2222",
    "@revoked revoked.example",
    "@cert-authority *.ca.example",
    "@revoked\ttab.example",
    "@cert-authority\ttab.ca.example",
    ("hashed", "hashed.example"),
    ("hashed", "[hashed.example]:2222"),
    "#comment.example",
    "   indented.example",
    "!only.neg.example",
    "192.0.2.4",
    "*.every.example,192.0.2.*",
]

HOSTS = [
    "plain.example", "a.example", "b.example", "c.example", "x.wild.example", "wild.example",
    "h1.q.example", "h12.q.example", "bad.neg.example", "good.neg.example", "bad.neg2.example",
    "good.neg2.example", "[port.example]:2222", "port.example", "revoked.example", "x.ca.example",
    "tab.example", "tab.ca.example", "hashed.example", "[hashed.example]:2222", "hashed.exampl",
    "comment.example", "indented.example", "only.neg.example", "192.0.2.4", "192.0.2.44",
    "z.every.example",
]

MARKERS = {"@revoked": "revoked", "@cert-authority": "ca"}


class KnownHostsAsyncsshTest(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        if asyncssh is None:
            self.skipTest("asyncssh is not installed")
        self.helper = harness.helper("known_hosts")
        self.require_program(self.helper)

    def ours(self, path, host):
        r = harness.run([self.helper, "match", path, host], check=True)
        found = set()
        for line in r.stdout.decode().splitlines():
            num, marker = line.split()
            found.add((int(num), marker))
        return found

    @staticmethod
    def theirs(data, host, key_line):
        result = match_known_hosts(data, host, "", None)
        found = set()
        for keys, marker in ((result[0], "none"), (result[1], "ca"), (result[2], "revoked")):
            for k in keys:
                found.add((key_line[k.public_data], marker))
        return found

    def test_matching_table(self):
        lines, key_line = [], {}
        for i, field in enumerate(FIELDS):
            key = asyncssh.generate_private_key("ecdsa-sha2-nistp256")
            key_line[key.public_data] = i + 1
            if isinstance(field, tuple):
                field = hashed(field[1], os.urandom(20))
            lines.append("%s %s" % (field, key.export_public_key().decode().strip()))
        data = ("\n".join(lines) + "\n").encode()
        path = self.write_file("known_hosts", data)
        for host in HOSTS:
            with self.subTest(host=host):
                self.assertEqual(self.ours(path, host), self.theirs(data, host, key_line))
        # The table exercises every kind of answer.
        self.assertEqual(self.ours(path, "revoked.example"), {(8, "revoked")})
        self.assertEqual(self.ours(path, "x.ca.example"), {(9, "ca")})
        self.assertEqual(self.ours(path, "bad.neg.example"), set())
        self.assertEqual(self.ours(path, "hashed.example"), {(12, "none")})

    def test_appended_lines(self):
        key = asyncssh.generate_private_key("ecdsa-sha2-nistp256")
        pub = self.write_file("key.pub", key.export_public_key())
        names = ["h.example", "[h.example]:2222", "192.0.2.7", "h.example,192.0.2.8"]
        for hash_flag in ("0", "1"):
            path = self.path("appended-%s" % hash_flag)
            for name in names:
                if hash_flag == "1" and "," in name:
                    continue
                harness.run([self.helper, "add", path, name, pub, hash_flag], check=True)
            with open(path, "rb") as f:
                data = f.read()
            for host in ["h.example", "[h.example]:2222", "192.0.2.7", "192.0.2.8", "h.exampl", "other"]:
                with self.subTest(hashed=hash_flag, host=host):
                    keys = match_known_hosts(data, host, "", None)[0]
                    wanted = [n for n in names if host in n.split(",")]
                    if hash_flag == "1":
                        wanted = [n for n in wanted if "," not in n]
                    self.assertEqual(len(keys), len(wanted))
                    for k in keys:
                        self.assertEqual(k.public_data, key.public_data)
            if hash_flag == "1":
                self.assertNotIn(b"h.example", data)


if __name__ == "__main__":
    unittest.main()
