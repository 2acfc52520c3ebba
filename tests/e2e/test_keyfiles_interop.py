"""Key files and signatures agree with independent implementations.

The keyfile helper runs our key-file and signature code. python3-cryptography,
the openssl command, paramiko and PuTTY's puttygen are the references: each
side reads what the other writes, and verifies what the other signs.
"""

import base64
import os
import struct
import subprocess
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import paramiko
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import dsa, ec, padding, rsa
    from cryptography.hazmat.primitives.asymmetric.utils import (decode_dss_signature,
                                                                 encode_dss_signature)

HELPER = harness.helper("keyfile")

BUG_DSA_RAWSIG = 0x1
BUG_RSA_MD5 = 0x2000

# Header of our protocol-1 key files and of the classic ones puttygen writes;
# the fields after them are laid out alike.
OUR_RSA1_HEADER = b"VELK PRIVATE KEY FILE FORMAT 1.1\n\0"
CLASSIC_RSA1_HEADER = b"SSH PRIVATE KEY FILE FORMAT 1.1\n\0"

KINDS = [("rsa", 2048), ("dsa", 1024), ("ecdsa", 256), ("ecdsa", 384), ("ecdsa", 521)]
CURVES = {256: (ec.SECP256R1, hashes.SHA256), 384: (ec.SECP384R1, hashes.SHA384),
          521: (ec.SECP521R1, hashes.SHA512)}

DATA = b"session identifier and request body\x00\x01\xff"


def ssh_string(b):
    return struct.pack(">I", len(b)) + b


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def string(self):
        (n,) = struct.unpack(">I", self.data[self.pos:self.pos + 4])
        value = self.data[self.pos + 4:self.pos + 4 + n]
        if len(value) != n:
            raise ValueError("short string")
        self.pos += 4 + n
        return value

    def mpint(self):
        return int.from_bytes(self.string(), "big", signed=True)

    def done(self):
        return self.pos == len(self.data)


def key_fields(line):
    """The algorithm name and base64 blob of a public key line."""
    return tuple(line.split()[:2])


def public_fields(key):
    return key_fields(harness.public_key_line(key))


def puttygen_pem_format():
    """puttygen's -O name for the PEM private-key export: the format its help
    offers in an older and a forced new variant, without the "-new"."""
    out = harness.run(["puttygen", "--help"]).stdout.decode(errors="replace")
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0].startswith("private-") and fields[0].endswith("-new"):
            return fields[0][:-len("-new")]
    raise unittest.SkipTest("puttygen offers no PEM private-key export")


class KeyFileInterop(harness.VelkTestCase):

    def keyfile(self, *args, check=True):
        proc = harness.run([HELPER] + [str(a) for a in args], timeout=300)
        if check and proc.returncode != 0:
            self.fail("keyfile %s failed: %s" % (" ".join(str(a) for a in args),
                                                 proc.stderr.decode(errors="replace")[-2000:]))
        return proc

    def gen(self, kind, bits, name, passphrase, comment="made by us"):
        path = self.path(name)
        self.keyfile("gen", kind, bits, path, passphrase, comment)
        with open(path + ".pub") as f:
            line = f.read()
        self.assertTrue(line.endswith(" " + comment + "\n"), line)
        return path, line

    def passfile(self, passphrase):
        return self.write_file("pass-%d" % abs(hash(passphrase)), passphrase + "\n", 0o600)

    def puttygen_public(self, path, passphrase):
        proc = harness.run(["puttygen", path, "--old-passphrase", self.passfile(passphrase), "-L"])
        return proc.returncode, proc.stdout.decode()

    def puttygen_numbers(self, path, passphrase):
        """The components puttygen finds in a private key file (None when it cannot read it)."""
        proc = harness.run(["puttygen", path, "--old-passphrase", self.passfile(passphrase), "-O", "text"])
        if proc.returncode != 0:
            return None
        numbers = {}
        for entry in proc.stdout.decode().split():
            name, _, value = entry.partition("=")
            if value.startswith("0x"):
                numbers[name] = int(value, 16)
        return numbers

    def check_rsa1_numbers(self, numbers, line):
        """puttygen's view of a protocol-1 key matches the public line and is consistent."""
        self.assertIsNotNone(numbers)
        _, e, n = (int(x) for x in line.split()[:3])
        p, q = numbers["private_p"], numbers["private_q"]
        self.assertEqual((numbers["public_exponent"], numbers["public_modulus"]), (e, n))
        self.assertEqual(p * q, n)
        self.assertEqual(numbers["private_inverse_q_mod_p"] * q % p, 1)
        self.assertEqual(pow(pow(12345, e, n), numbers["private_exponent"], n), 12345)

    # Our private key files, read by the others.

    def test_our_pem_files_read_by_cryptography_openssl_and_puttygen(self):
        for kind, bits in KINDS:
            for passphrase in ("", "s3cret words"):
                with self.subTest(kind=kind, bits=bits, passphrase=passphrase):
                    path, line = self.gen(kind, bits, "%s%d%s" % (kind, bits, "e" if passphrase else ""),
                                          passphrase)
                    self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
                    with open(path, "rb") as f:
                        pem = f.read()
                    self.assertEqual(b"DEK-Info: AES-128-CBC," in pem, bool(passphrase))
                    self.assertEqual(b"ENCRYPTED" in pem, bool(passphrase))

                    key = serialization.load_pem_private_key(pem, passphrase.encode() or None)
                    self.assertEqual(public_fields(key), key_fields(line))
                    if passphrase:
                        with self.assertRaises(TypeError):
                            serialization.load_pem_private_key(pem, None)
                        with self.assertRaises(ValueError):
                            serialization.load_pem_private_key(pem, b"s3cret wordz")

                    proc = harness.run(["openssl", "pkey", "-in", path, "-passin", "pass:" + passphrase,
                                        "-pubout"])
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertEqual(proc.stdout, key.public_key().public_bytes(
                        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
                    if passphrase:
                        proc = harness.run(["openssl", "pkey", "-in", path, "-passin", "pass:wrong words",
                                            "-noout"])
                        self.assertNotEqual(proc.returncode, 0)

                    # paramiko reads only the traditional per-type PEM form, not PKCS#8.
                    pkey_class = {"rsa": paramiko.RSAKey, "dsa": paramiko.DSSKey}.get(
                        kind, paramiko.ECDSAKey)
                    pk = pkey_class.from_private_key_file(path, password=passphrase or None)
                    self.assertEqual(pk.get_base64(), key_fields(line)[1])

                    rc, out = self.puttygen_public(path, passphrase)
                    self.assertEqual(rc, 0)
                    self.assertEqual(key_fields(out), key_fields(line))
                    if passphrase:
                        self.assertNotEqual(self.puttygen_public(path, "wrong words")[0], 0)

    def test_our_rsa1_files_read_by_puttygen(self):
        for passphrase in ("", "rsa1 words"):
            with self.subTest(passphrase=passphrase):
                path, line = self.gen("rsa1", 1024, "identity" + ("e" if passphrase else ""), passphrase,
                                      "rsa1 comment")
                with open(path, "rb") as f:
                    ours = f.read()
                self.assertTrue(ours.startswith(OUR_RSA1_HEADER))
                self.assertEqual(ours[len(OUR_RSA1_HEADER)], 3 if passphrase else 0)
                classic = self.write_file("classic", CLASSIC_RSA1_HEADER + ours[len(OUR_RSA1_HEADER):],
                                          0o600)
                rc, out = self.puttygen_public(classic, passphrase)
                self.assertEqual(rc, 0)
                # bits, e and n, then the comment from the file.
                self.assertEqual(out.split()[:3], line.split()[:3])
                self.assertIn("rsa1 comment", out)
                self.check_rsa1_numbers(self.puttygen_numbers(classic, passphrase), line)
                if passphrase:
                    self.assertIsNone(self.puttygen_numbers(classic, "not them"))

    # Their private key files, read by us.

    def check_we_read(self, path, passphrase, want_fields):
        os.chmod(path, 0o600)
        proc = self.keyfile("pub", path, passphrase)
        self.assertEqual(key_fields(proc.stdout.decode()), want_fields)
        if passphrase:
            self.assertNotEqual(self.keyfile("pub", path, passphrase + "x", check=False).returncode, 0)
            self.assertNotEqual(self.keyfile("pub", path, "", check=False).returncode, 0)

    def test_cryptography_pem_files_read_by_us(self):
        keys = [rsa.generate_private_key(65537, 2048), dsa.generate_private_key(1024)]
        keys += [ec.generate_private_key(CURVES[b][0]()) for b in (256, 384, 521)]
        formats = [serialization.PrivateFormat.TraditionalOpenSSL, serialization.PrivateFormat.PKCS8]
        for i, key in enumerate(keys):
            for fmt in formats:
                for passphrase in ("", "their words"):
                    with self.subTest(key=type(key).__name__, format=fmt.name, passphrase=passphrase):
                        enc = (serialization.BestAvailableEncryption(passphrase.encode()) if passphrase
                               else serialization.NoEncryption())
                        pem = key.private_bytes(serialization.Encoding.PEM, fmt, enc)
                        path = self.write_file("c%d-%s-%d" % (i, fmt.name, len(passphrase)), pem, 0o600)
                        self.check_we_read(path, passphrase, public_fields(key))

    def test_openssl_and_puttygen_files_read_by_us(self):
        made = []
        for name, argv in [
            ("ossl-rsa", ["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                          "-aes-128-cbc", "-pass", "pass:openssl words"]),
            ("ossl-ec", ["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521",
                         "-pkeyopt", "ec_param_enc:named_curve"]),
        ]:
            path = self.path(name)
            proc = harness.run(argv + ["-out", path])
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(path, "rb") as f:
                pem = f.read()
            passphrase = "openssl words" if b"ENCRYPTED" in pem else ""
            key = serialization.load_pem_private_key(pem, passphrase.encode() or None)
            made.append((path, passphrase, public_fields(key)))
        for kind, bits in KINDS:
            passphrase = "putty words"
            path = self.path("putty-%s%d" % (kind, bits))
            proc = harness.run(["puttygen", "-q", "-t", kind, "-b", str(bits), "-O", puttygen_pem_format(),
                                "-o", path, "--new-passphrase", self.passfile(passphrase)], timeout=300)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            rc, out = self.puttygen_public(path, passphrase)
            self.assertEqual(rc, 0)
            made.append((path, passphrase, key_fields(out)))
        for path, passphrase, fields in made:
            with self.subTest(path=os.path.basename(path)):
                self.check_we_read(path, passphrase, fields)

    def test_puttygen_rsa1_files_read_by_us(self):
        for passphrase in ("", "old words"):
            with self.subTest(passphrase=passphrase):
                path = self.path("putty-rsa1-%d" % len(passphrase))
                proc = harness.run(["puttygen", "-q", "-t", "rsa1", "-b", "1024", "-C", "putty comment", "-o",
                                    path, "--new-passphrase", self.passfile(passphrase)], timeout=300)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                rc, want = self.puttygen_public(path, passphrase)
                self.assertEqual(rc, 0)
                with open(path, "rb") as f:
                    classic = f.read()
                self.assertTrue(classic.startswith(CLASSIC_RSA1_HEADER))
                ours = self.write_file("as-ours-%d" % len(passphrase),
                                       OUR_RSA1_HEADER + classic[len(CLASSIC_RSA1_HEADER):], 0o600)
                got = self.keyfile("pub", ours, passphrase).stdout.decode()
                self.assertEqual(got.split()[:3], want.split()[:3])
                if passphrase:
                    self.assertNotEqual(self.keyfile("pub", ours, "new words", check=False).returncode, 0)
                # And written back by us, puttygen still reads it.
                again = self.path("again-%d" % len(passphrase))
                self.keyfile("save", ours, passphrase, again, passphrase)
                with open(again, "rb") as f:
                    rewritten = f.read()
                back = self.write_file("back-%d" % len(passphrase),
                                       CLASSIC_RSA1_HEADER + rewritten[len(OUR_RSA1_HEADER):], 0o600)
                rc, out = self.puttygen_public(back, passphrase)
                self.assertEqual(rc, 0)
                self.assertEqual(out.split()[:3], want.split()[:3])
                self.assertIn("putty comment", out)
                self.check_rsa1_numbers(self.puttygen_numbers(back, passphrase), want)

    def test_passphrase_rules_for_pem(self):
        path = self.path("short")
        self.assertNotEqual(self.keyfile("gen", "ecdsa", 256, path, "four", "c", check=False).returncode, 0)
        self.assertFalse(os.path.exists(path))
        path, _ = self.gen("ecdsa", 256, "five", "fivec")
        with open(path, "rb") as f:
            self.assertIn(b"DEK-Info: AES-128-CBC,", f.read())

    # Signatures.

    def check_their_verdict(self, kind, bits, pub_line, sig, flags):
        """Verifies one of our signature blobs with cryptography; True or False."""
        pub = serialization.load_ssh_public_key(pub_line.encode())
        if flags & BUG_DSA_RAWSIG and kind == "dsa":
            self.assertEqual(len(sig), 40)
            value = sig
        else:
            r = Reader(sig)
            name = r.string().decode()
            value = r.string()
            self.assertTrue(r.done())
            self.assertEqual(name, pub_line.split()[0])
        try:
            if kind == "rsa":
                self.assertEqual(len(value), pub.key_size // 8)
                digest = hashes.MD5() if flags & BUG_RSA_MD5 else hashes.SHA1()
                pub.verify(value, DATA, padding.PKCS1v15(), digest)
            elif kind == "dsa":
                self.assertEqual(len(value), 40)
                der = encode_dss_signature(int.from_bytes(value[:20], "big"), int.from_bytes(value[20:], "big"))
                pub.verify(der, DATA, hashes.SHA1())
            else:
                inner = Reader(value)
                der = encode_dss_signature(inner.mpint(), inner.mpint())
                self.assertTrue(inner.done())
                pub.verify(der, DATA, ec.ECDSA(CURVES[bits][1]()))
        except InvalidSignature:
            return False
        return True

    def test_our_signatures_checked_by_cryptography_and_paramiko(self):
        variants = {"rsa": (0, BUG_RSA_MD5), "dsa": (0, BUG_DSA_RAWSIG), "ecdsa": (0, BUG_RSA_MD5 | BUG_DSA_RAWSIG)}
        data = self.write_file("data", DATA)
        for kind, bits in KINDS:
            path, line = self.gen(kind, bits, "signer-%s%d" % (kind, bits), "")
            blob = base64.b64decode(line.split()[1])
            for flags in variants[kind]:
                with self.subTest(kind=kind, bits=bits, flags=flags):
                    sigfile = self.path("sig-%s%d-%d" % (kind, bits, flags))
                    self.keyfile("sign", path, "", data, sigfile, flags)
                    with open(sigfile, "rb") as f:
                        sig = f.read()
                    self.assertTrue(self.check_their_verdict(kind, bits, line, sig, flags))
                    self.assertEqual(self.keyfile("verify", path + ".pub", data, sigfile, flags).stdout, b"1\n")
                    if flags == 0:
                        pkey = {"rsa": paramiko.RSAKey, "dsa": paramiko.DSSKey,
                                "ecdsa": paramiko.ECDSAKey}[kind](data=blob)
                        self.assertTrue(pkey.verify_ssh_sig(DATA, paramiko.Message(sig)))
                        self.assertFalse(pkey.verify_ssh_sig(DATA + b"!", paramiko.Message(sig)))

    def write_pub(self, name, line):
        return self.write_file(name, line + " their comment\n")

    def verdict(self, pub, data, sig, flags=0):
        sigfile = self.write_file("theirsig", sig)
        datafile = self.write_file("theirdata", data)
        return int(self.keyfile("verify", pub, datafile, sigfile, flags).stdout)

    def test_paramiko_signatures_checked_by_us(self):
        keys = [paramiko.RSAKey.generate(2048), paramiko.DSSKey.generate(1024)]
        keys += [paramiko.ECDSAKey.generate(bits=b) for b in (256, 384, 521)]
        for key in keys:
            with self.subTest(key=key.get_name()):
                pub = self.write_pub("p-" + key.get_name(), "%s %s" % (key.get_name(), key.get_base64()))
                sig = key.sign_ssh_data(DATA).asbytes()
                self.assertEqual(self.verdict(pub, DATA, sig), 1)
                self.assertEqual(self.verdict(pub, DATA[:-1], sig), 0)
                # paramiko's own key files load too, and sign what paramiko accepts.
                priv = self.path("pk-" + key.get_name())
                key.write_private_key_file(priv, password="paramiko words")
                datafile = self.write_file("pdata", DATA)
                sigfile = self.path("psig")
                self.keyfile("sign", priv, "paramiko words", datafile, sigfile)
                with open(sigfile, "rb") as f:
                    self.assertTrue(key.verify_ssh_sig(DATA, paramiko.Message(f.read())))

    def test_peer_variant_signatures_checked_by_us(self):
        rkey = rsa.generate_private_key(65537, 1024)
        rpub = self.write_pub("variant-rsa", " ".join(public_fields(rkey)))
        md5 = ssh_string(b"ssh-rsa") + ssh_string(rkey.sign(DATA, padding.PKCS1v15(), hashes.MD5()))
        sha1 = ssh_string(b"ssh-rsa") + ssh_string(rkey.sign(DATA, padding.PKCS1v15(), hashes.SHA1()))
        dkey = dsa.generate_private_key(1024)
        dpub = self.write_pub("variant-dsa", " ".join(public_fields(dkey)))
        r, s = decode_dss_signature(dkey.sign(DATA, hashes.SHA1()))
        raw = r.to_bytes(20, "big") + s.to_bytes(20, "big")
        typed = ssh_string(b"ssh-dss") + ssh_string(raw)
        cases = [
            (rpub, md5, BUG_RSA_MD5, 1), (rpub, md5, 0, 0), (rpub, sha1, 0, 1), (rpub, sha1, BUG_RSA_MD5, 0),
            (dpub, raw, BUG_DSA_RAWSIG, 1), (dpub, typed, 0, 1), (dpub, typed, BUG_DSA_RAWSIG, -1),
            (dpub, raw, 0, -1),
        ]
        for pub, sig, flags, want in cases:
            with self.subTest(pub=os.path.basename(pub), flags=flags, length=len(sig)):
                self.assertEqual(self.verdict(pub, DATA, sig, flags), want)


if __name__ == "__main__":
    unittest.main()
