"""velk-keygen -e and -i: RFC 4716 blocks checked with puttygen, PKCS8 and PEM
public keys with python3-cryptography, and the foreign private-key blob of
the RFC 4716 armour from puttygen's private-sshcom output and built here."""

import base64
import math
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa

KEYGEN = harness.program("velk-keygen")
BEGIN_PRIVATE = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"
END_PRIVATE = "---- END SSH2 ENCRYPTED PRIVATE KEY ----"
KEYS = None


def setUpModule():
    global KEYS
    KEYS = tempfile.mkdtemp(prefix="velk-convert-keys-")
    for t in ("rsa", "dsa", "ecdsa", "rsa1"):
        harness.make_key(os.path.join(KEYS, t), t, comment="key " + t)


def tearDownModule():
    if KEYS is not None:
        shutil.rmtree(KEYS, ignore_errors=True)


def key_fields(text):
    return tuple(text.split()[:2])


def u32(n):
    return struct.pack(">I", n)


def sstr(b):
    return u32(len(b)) + b


def bits_int(n):
    return u32(n.bit_length()) + n.to_bytes((n.bit_length() + 7) // 8, "big")


def foreign_rsa_blob(n, e, d, p, q, cipher=b"none"):
    """The foreign private-key blob of an RSA key."""
    e_bytes = e.to_bytes((e.bit_length() + 7) // 8, "big")
    iqmp = pow(q, -1, p)
    data = e_bytes + bits_int(d) + bits_int(n) + bits_int(iqmp) + bits_int(q) + bits_int(p)
    body = sstr(b"if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}") + sstr(cipher)
    body += u32(len(data) + 8) + u32(len(data) + 4) + u32(e.bit_length()) + data
    return u32(0x3f6ff9eb) + u32(len(body) + 8) + body


def armour(blob, comment="x"):
    text = base64.b64encode(blob).decode()
    lines = [BEGIN_PRIVATE, 'Comment: "%s"' % comment] + [text[i:i + 70] for i in range(0, len(text), 70)]
    return "\n".join(lines + [END_PRIVATE]) + "\n"


class ConvertTest(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        self.require_program(KEYGEN)

    def keygen(self, *args):
        proc = subprocess.run([KEYGEN] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=harness.program_env(), timeout=60)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def pub(self, t):
        with open(os.path.join(KEYS, t + ".pub")) as f:
            return f.read()

    def test_export_rfc4716_read_by_puttygen(self):
        self.require_program(shutil.which("puttygen") or "puttygen")
        for t in ("rsa", "dsa", "ecdsa"):
            with self.subTest(t):
                rc, out, err = self.keygen("-e", "-f", os.path.join(KEYS, t + ".pub"))
                self.assertEqual(rc, 0, err)
                lines = out.splitlines()
                self.assertEqual(lines[0], "---- BEGIN SSH2 PUBLIC KEY ----")
                self.assertEqual(lines[-1], "---- END SSH2 PUBLIC KEY ----")
                self.assertRegex(lines[1], r'^Comment: "\d+-bit (RSA|DSA|ECDSA), converted by .*"$')
                self.assertLessEqual(len(lines[1]), len('Comment: ""') + 60)
                self.assertTrue(all(len(l) <= 70 for l in lines[2:-1]))
                path = self.write_file(t + ".rfc", out)
                result = harness.run(["puttygen", path, "-L"])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(key_fields(result.stdout.decode()), key_fields(self.pub(t)))
                # And back.
                rc, out, err = self.keygen("-i", "-f", path)
                self.assertEqual((rc, key_fields(out)), (0, key_fields(self.pub(t))), err)
        # A private key file serves when there is no public one beside it.
        shutil.copyfile(os.path.join(KEYS, "ecdsa"), self.path("only_private"))
        os.chmod(self.path("only_private"), 0o600)
        rc, out, err = self.keygen("-e", "-f", self.path("only_private"))
        self.assertEqual(rc, 0, err)

    def test_import_from_puttygen(self):
        self.require_program(shutil.which("puttygen") or "puttygen")
        comment = "a comment long enough to be wrapped by puttygen, so that what follows holds: a colon and a blank"
        for t in ("rsa", "dsa"):
            with self.subTest(t):
                out_pub = self.path(t + ".sshpub")
                harness.run(["puttygen", os.path.join(KEYS, t), "-O", "public", "-o", out_pub], check=True)
                rc, out, err = self.keygen("-i", "-f", out_pub)
                self.assertEqual((rc, key_fields(out)), (0, key_fields(self.pub(t))), err)
                secsh = self.path(t + ".secsh")
                harness.run(["puttygen", os.path.join(KEYS, t), "-O", "private-sshcom", "-C", comment, "-o", secsh],
                            check=True)
                with open(secsh) as f:
                    self.assertRegex(f.read(), r"\\\n.*: ")  # the comment's second line holds ": "
                rc, out, err = self.keygen("-i", "-f", secsh)
                self.assertEqual(rc, 0, err)
                key = serialization.load_pem_private_key(out.encode(), None)
                ours = serialization.load_ssh_public_key(" ".join(key_fields(self.pub(t))).encode())
                self.assertEqual(key.public_key().public_numbers(), ours.public_numbers())

    def test_pkcs8_and_pem_exports(self):
        for fmt, types in (("PKCS8", ("rsa", "dsa", "ecdsa", "rsa1")), ("PEM", ("rsa", "rsa1"))):
            for t in types:
                with self.subTest(fmt=fmt, t=t):
                    rc, out, err = self.keygen("-e", "-m", fmt, "-f", os.path.join(KEYS, t + ".pub"))
                    self.assertEqual(rc, 0, err)
                    if fmt == "PEM":
                        self.assertTrue(out.startswith("-----BEGIN RSA PUBLIC KEY-----\n"))
                        key = serialization.load_pem_public_key(out.encode())
                    else:
                        self.assertTrue(out.startswith("-----BEGIN PUBLIC KEY-----\n"))
                        key = serialization.load_pem_public_key(out.encode())
                    if t != "rsa1":
                        ours = serialization.load_ssh_public_key(" ".join(key_fields(self.pub(t))).encode())
                        self.assertEqual(key.public_numbers(), ours.public_numbers())
                    path = self.write_file("k.pem", out)
                    rc, back, err = self.keygen("-i", "-m", fmt, "-f", path)
                    self.assertEqual(rc, 0, err)
                    if t != "rsa1":
                        self.assertEqual(key_fields(back), key_fields(self.pub(t)))
        rc, out, err = self.keygen("-e", "-m", "PEM", "-f", os.path.join(KEYS, "ecdsa.pub"))
        self.assertEqual(rc, 255)
        self.assertIn("do_convert_to_pem: unsupported key type ECDSA", err)

    def test_pkcs8_imports_of_curves(self):
        for curve, name in ((ec.SECP256R1(), "ecdsa-sha2-nistp256"), (ec.SECP384R1(), "ecdsa-sha2-nistp384")):
            with self.subTest(name):
                key = ec.generate_private_key(curve).public_key()
                path = self.write_file("ec.pem", key.public_bytes(serialization.Encoding.PEM,
                                                                   serialization.PublicFormat.SubjectPublicKeyInfo))
                rc, out, err = self.keygen("-i", "-m", "PKCS8", "-f", path)
                self.assertEqual(rc, 0, err)
                expect = harness.public_key_line(key)
                self.assertEqual(key_fields(out), key_fields(expect))
                self.assertEqual(out.split()[0], name)

    def test_foreign_private_blobs(self):
        key = rsa.generate_private_key(65537, 1024)
        nums = key.private_numbers()
        n, e, d, p, q = nums.public_numbers.n, nums.public_numbers.e, nums.d, nums.p, nums.q
        # An exponent below 256 is one byte (35 here, when it suits the primes).
        lam = math.lcm(p - 1, q - 1)
        rows = [("exponent 65537", (n, e, d, p, q), 65537)]
        if math.gcd(35, lam) == 1:
            rows.append(("exponent 35", (n, 35, pow(35, -1, lam), p, q), 35))
        for what, parts, want_e in rows:
            with self.subTest(what):
                path = self.write_file("k.sshcom", armour(foreign_rsa_blob(*parts)))
                rc, out, err = self.keygen("-i", "-f", path)
                self.assertEqual(rc, 0, err)
                imported = serialization.load_pem_private_key(out.encode(), None)
                self.assertEqual(imported.private_numbers().public_numbers.e, want_e)
                self.assertEqual(imported.private_numbers().public_numbers.n, n)
        failures = [
            ("a cipher", armour(foreign_rsa_blob(n, e, d, p, q, cipher=b"3des-cbc")), "unsupported cipher 3des-cbc"),
            ("a wrong exponent", armour(foreign_rsa_blob(n, 37, d, p, q)), "decode blob failed."),
            ("bad magic", armour(b"\x00\x00\x00\x01" + foreign_rsa_blob(n, e, d, p, q)[4:]),
             "bad magic 0x1 != 0x3f6ff9eb"),
        ]
        for what, text, message in failures:
            with self.subTest(what):
                path = self.write_file("bad.sshcom", text)
                rc, out, err = self.keygen("-i", "-f", path)
                self.assertEqual((rc, out), (1, ""))
                self.assertIn(message, err)
                self.assertIn("decode blob failed.\n", err)

    def test_header_continuations(self):
        rc, out, err = self.keygen("-e", "-f", os.path.join(KEYS, "rsa.pub"))
        lines = out.splitlines()
        # A continued header whose continuation holds ": " and ends in another backslash.
        lines[1:2] = ['Comment: "first part\\', 'second: part\\', 'third"', "x-tag: value"]
        path = self.write_file("cont.rfc", "\n".join(lines) + "\n")
        rc, out, err = self.keygen("-i", "-f", path)
        self.assertEqual((rc, key_fields(out)), (0, key_fields(self.pub("rsa"))), err)

    def test_messages(self):
        rc, out, err = self.keygen("-e", "-f", os.path.join(KEYS, "rsa1.pub"))
        self.assertEqual((rc, out, err), (1, "", "version 1 keys are not supported\n"))
        junk = self.write_file("junk", "not a key\n")
        rc, out, err = self.keygen("-e", "-f", junk, "-P", "x")
        self.assertEqual((rc, err.splitlines()[-1]), (1, "load failed"))
        self.assertIn("velk-keygen: %s: No such file or directory" % self.path("none"),
                      self.keygen("-i", "-f", self.path("none"))[2])
        rc, out, err = self.keygen("-i", "-m", "PKCS8", "-f", junk)
        self.assertEqual(rc, 255)
        self.assertIn("do_convert_from_pkcs8: %s is not a recognised public key format" % junk, err)
        rc, out, err = self.keygen("-i", "-m", "PEM", "-f", junk)
        self.assertIn("do_convert_from_pem: unrecognised raw private key format", err)
        rc, out, err = self.keygen("-i", "-f", self.write_file("b.rfc", "---- BEGIN SSH2 PUBLIC KEY ----\n!!!\n"
                                                                        "---- END SSH2 PUBLIC KEY ----\n"))
        self.assertEqual((rc, err), (1, "uudecode failed.\n"))


if __name__ == "__main__":
    unittest.main()
