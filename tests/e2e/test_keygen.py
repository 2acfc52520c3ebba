"""velk-keygen end to end.

Keys it generates are read by python3-cryptography, openssl and paramiko
(protocol-1 keys by our own loader, the keyfile helper); fingerprints, bubble
babble, random art and SSHFP digests are checked against independent Python
computations; the interactive prompts run on a pseudo-terminal.
"""

import base64
import errno
import hashlib
import os
import pwd
import re
import select
import shutil
import signal
import socket
import subprocess
import time
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh
    import paramiko
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import dsa, ec, rsa

KEYGEN = harness.program("velk-keygen")
KEYFILE = harness.helper("keyfile")
PROG = "velk-keygen"

USAGE = "".join([
    "usage: velk-keygen [options]\n",
    "Options:\n",
    "  -A          Generate non-existent host keys for all key types.\n",
    "  -a trials   Number of trials for screening DH-GEX moduli.\n",
    "  -B          Show bubblebabble digest of key file.\n",
    "  -b bits     Number of bits in the key to create.\n",
    "  -C comment  Provide new comment.\n",
    "  -c          Change comment in private and public key files.\n",
    "  -D pkcs11   Download public key from pkcs11 token.\n",
    "  -e          Export Taldrin to foreign format key file.\n",
    "  -F hostname Find hostname in known hosts file.\n",
    "  -f filename Filename of the key file.\n",
    "  -G file     Generate candidates for DH-GEX moduli.\n",
    "  -g          Use generic DNS resource record format.\n",
    "  -H          Hash names in known_hosts file.\n",
    "  -h          Generate host certificate instead of a user certificate.\n",
    "  -I key_id   Key identifier to include in certificate.\n",
    "  -i          Import foreign format to Taldrin key file.\n",
    "  -J number   Screen this number of moduli lines.\n",
    "  -j number   Start screening moduli at specified line.\n",
    "  -K checkpt  Write checkpoints to this file.\n",
    "  -k          Generate a KRL file.\n",
    "  -L          Print the contents of a certificate.\n",
    "  -l          Show fingerprint of key file.\n",
    "  -M memory   Amount of memory (MB) to use for generating DH-GEX moduli.\n",
    "  -m key_fmt  Conversion format for -e/-i (PEM|PKCS8|RFC4716).\n",
    "  -N phrase   Provide new passphrase.\n",
    "  -n name,... User/host principal names to include in certificate\n",
    "  -O option   Specify a certificate option.\n",
    "  -P phrase   Provide old passphrase.\n",
    "  -p          Change passphrase of private key file.\n",
    "  -Q          Test whether key(s) are revoked in KRL.\n",
    "  -q          Quiet.\n",
    "  -R hostname Remove host from known_hosts file.\n",
    "  -r hostname Print DNS resource record.\n",
    "  -S start    Start point (hex) for generating DH-GEX moduli.\n",
    "  -s ca_key   Certify keys with CA key.\n",
    "  -T file     Screen candidates for DH-GEX moduli.\n",
    "  -t type     Specify type of key to create.\n",
    "  -u          Update KRL rather than creating a new one.\n",
    "  -V from:to  Specify certificate validity interval.\n",
    "  -v          Verbose.\n",
    "  -W gen      Generator to use for generating DH-GEX moduli.\n",
    "  -y          Read private key file and print public key.\n",
    "  -z serial   Specify a serial number.\n",
])

# Fixed public keys for the golden outputs.
RSA_LINE = (
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQCflYQXUmZfrCufr+Vqmxj/Sp96WNUEkgwuFLFoK6PKsajuW62euDpkZHexP2cSXaTk/"
    "UxaabrLFlYo0d5GE7z2tv4l0buvz9gLHie5mnejEpwR8mDwJ/RZWkpVPieSViaim+EWv0cyjaSd1SI0nyWxNt2Xib+t7PBtIJ1/"
    "Lh7p6AIcX3x91rSSq3dol6qJoD9bxXTRrgFTkwnj7tHtinn9eFv0tleQHKiqISnOm6/"
    "6U++i4KgnTbUIqXOPKv4FtBMailsRFUO9I5ma/"
    "sxK0WG8YWV0FyQhlSQrejOD3kRZoqaPtqGqwzavet1f8VyviZFLKl+j6/BHrMhMt/DtnoTR")
EC_LINE = (
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGENHxkkrQ9wQ5nEfp0piu72Z6KNhu5o8/"
    "Ti4ykZ+YSPSrH3a1ExuGO06amYDjSX6ZCSmVA5a1wSvis1EVuuJJk=")
DSA_LINE = (
    "ssh-dss "
    "AAAAB3NzaC1kc3MAAACBAKEhSbLix0S+/SpgNbpe6OTzvbP5asDh8+joQG4VhdJ34H1ZaGuDjCFFk/"
    "5H9FoVx1ofsbTEGvqLG1F2ylxdYqdY56KjFhQfVs4b2C/dYGh+wqgInFLqRReidUhG9klrva9gPPEwdVeh49ZYxXRHZWNwo6XIbcrF0R4gCiz4+"
    "5rpAAAAFQC0PsSLUr/r8E9D9GRrFTNtT4MJEwAAAIBLeXNMcQdzvvVV8X0VC/SrMx1p/u+qxw2EwHN5FjpyBfpfy/QvfyMB/"
    "J05jO2S4NEObg79k3LCCXWeK56nYGq8eWc/UVyjSbMgkVCgxcuN/NxqihJAxy0iTlHRqpa+nj0A1qb9shR3Dc/A82tpDBW/"
    "VmMfsEWeIWnwFppAAYLBkwAAAIEAoO69rd+NClYC2ieuOQx24g9BoZybiq55sZvrW7TU5mu9n5IWws89sH719FavMto3UBi3FNjE5p29U/"
    "kWEMEuS9tMaXui6LTzhbuXMX9wOqphMla6sx/z0zDTZHN6MtT8qmLvTmwxwv7LQKLaKQW3Onm7stVI65ZzZbH9oDr4sfQ=")


# ---- Independent computations over key blobs ----

def ssh_strings(blob):
    out, pos = [], 0
    while pos < len(blob):
        n = int.from_bytes(blob[pos:pos + 4], "big")
        out.append(blob[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out


def blob_of(line):
    return base64.b64decode(line.split()[1])


def rsa1_line(bits_e_n):
    bits, e, n = bits_e_n
    return "%d %d %d" % (bits, e, n)


def rsa1_numbers_of(rsa_line):
    """(bits, e, n) of a protocol-2 RSA line: the numbers of a protocol-1 key."""
    _, e, n = ssh_strings(blob_of(rsa_line))
    n, e = int.from_bytes(n, "big"), int.from_bytes(e, "big")
    return n.bit_length(), e, n


def digest_input(line):
    """What fingerprints hash: the blob, or n then e for a protocol-1 line."""
    fields = line.split()
    if fields[0].isdigit():
        _, e, n = (int(x) for x in fields[:3])
        return n.to_bytes((n.bit_length() + 7) // 8, "big") + e.to_bytes((e.bit_length() + 7) // 8, "big")
    return blob_of(line)


def type_and_bits(line):
    fields = line.split()
    if fields[0].isdigit():
        return "RSA1", int(fields[0])
    parts = ssh_strings(blob_of(line))
    if fields[0] == "ssh-rsa":
        return "RSA", int.from_bytes(parts[2], "big").bit_length()
    if fields[0] == "ssh-dss":
        return "DSA", int.from_bytes(parts[1], "big").bit_length()
    return "ECDSA", {b"nistp256": 256, b"nistp384": 384, b"nistp521": 521}[parts[1]]


def md5_hex(line):
    return ":".join("%02x" % b for b in hashlib.md5(digest_input(line)).digest())


VOWELS = "aeiouy"
CONSONANTS = "bcdfghklmnprstvzx"


def bubblebabble(digest):
    seed, rounds, out = 1, len(digest) // 2 + 1, ["x"]
    for i in range(rounds):
        if i + 1 < rounds or len(digest) % 2:
            b1 = digest[2 * i]
            out += [VOWELS[(((b1 >> 6) & 3) + seed) % 6], CONSONANTS[(b1 >> 2) & 15],
                    VOWELS[((b1 & 3) + seed // 6) % 6]]
            if i + 1 < rounds:
                b2 = digest[2 * i + 1]
                out += [CONSONANTS[(b2 >> 4) & 15], "-", CONSONANTS[b2 & 15]]
                seed = (seed * 5 + b1 * 7 + b2) % 36
        else:
            out += [VOWELS[seed % 6], CONSONANTS[16], VOWELS[seed // 6]]
    return "".join(out + ["x"])


ART = " .o+=*BOX@%&#/^SE"


def randomart(line):
    """The drunken-bishop picture of the MD5 digest, with the key's type and size on top."""
    w, h = 17, 9
    field = [[0] * h for _ in range(w)]
    x, y = w // 2, h // 2
    for byte in hashlib.md5(digest_input(line)).digest():
        for _ in range(4):
            x = min(max(x + (1 if byte & 1 else -1), 0), w - 1)
            y = min(max(y + (1 if byte & 2 else -1), 0), h - 1)
            field[x][y] = min(field[x][y] + 1, len(ART) - 3)
            byte >>= 2
    field[w // 2][h // 2] = len(ART) - 2
    field[x][y] = len(ART) - 1
    head = ("+--[%4s %4u]" % type_and_bits(line))[:w - 1]
    rows = [head + "-" * (w + 1 - len(head)) + "+"]
    rows += ["|" + "".join(ART[field[c][r]] for c in range(w)) + "|" for r in range(h)]
    return "\n".join(rows + ["+" + "-" * w + "+"])


def fingerprint_line(line, comment, bubble=False):
    kind, bits = type_and_bits(line)
    fp = bubblebabble(hashlib.sha1(digest_input(line)).digest()) if bubble else md5_hex(line)
    return "%u %s %s (%s)" % (bits, fp, comment, kind)


def sshfp_lines(owner, line, generic=False):
    alg = {"ssh-rsa": 1, "ssh-dss": 2}.get(line.split()[0], 3)
    out = []
    for dtype, h in ((1, hashlib.sha1), (2, hashlib.sha256)):
        d = h(blob_of(line)).digest()
        if generic:
            out.append("%s IN TYPE44 \\# %d %02x %02x %s" % (owner, len(d) + 2, alg, dtype, d.hex()))
        else:
            out.append("%s IN SSHFP %d %d %s" % (owner, alg, dtype, d.hex()))
    return "".join(l + "\n" for l in out)


def public_fields(key):
    return tuple(harness.public_key_line(key).split())


def key_fields(line):
    return tuple(line.split()[:2])


class KeygenCase(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_program(KEYGEN)

    def keygen(self, *args, input=None, timeout=300):
        env = harness.program_env()
        env.pop("DISPLAY", None)
        proc = subprocess.run([KEYGEN] + [str(a) for a in args], input=input, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=None if input is not None else subprocess.DEVNULL,
                              env=env, timeout=timeout, start_new_session=True)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def gen(self, name, key_type="rsa", bits=None, passphrase="", comment="made by keygen"):
        path = self.path(name)
        args = ["-q", "-t", key_type, "-N", passphrase, "-C", comment, "-f", path]
        if bits is not None:
            args += ["-b", bits]
        rc, out, err = self.keygen(*args)
        self.assertEqual((rc, out), (0, ""), err)
        return path

    def pub_line(self, path):
        with open(path + ".pub") as f:
            return f.read()

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def our_loader(self, path, passphrase):
        """The public line our key-file loader finds in a private key file, or None."""
        proc = harness.run([KEYFILE, "pub", path, passphrase], timeout=60)
        return proc.stdout.decode() if proc.returncode == 0 else None


class Generation(KeygenCase):
    KINDS = [("rsa", 1024, 1024), ("rsa", None, 2048), ("rsa", 3072, 3072), ("dsa", None, 1024),
             ("dsa", 1024, 1024), ("ecdsa", None, 256), ("ecdsa", 384, 384), ("ecdsa", 521, 521)]

    def test_keys_load_in_cryptography_openssl_and_paramiko(self):
        for kind, bits, want_bits in self.KINDS:
            for passphrase in ("", "sesame words"):
                with self.subTest(kind=kind, bits=bits, passphrase=passphrase):
                    path = self.gen("%s%s%s" % (kind, bits, "e" if passphrase else ""), kind, bits, passphrase,
                                    "c %s" % kind)
                    self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
                    self.assertEqual(os.stat(path + ".pub").st_mode & 0o777, 0o644 & ~self.umask())
                    line = self.pub_line(path)
                    self.assertTrue(line.endswith(" c %s\n" % kind), line)
                    pem = self.read(path)
                    key = serialization.load_pem_private_key(pem, passphrase.encode() or None)
                    self.assertEqual(key.key_size if kind != "ecdsa" else key.curve.key_size, want_bits)
                    self.assertIsInstance(key, {"rsa": rsa.RSAPrivateKey, "dsa": dsa.DSAPrivateKey,
                                                "ecdsa": ec.EllipticCurvePrivateKey}[kind])
                    if kind == "rsa":
                        self.assertEqual(key.public_key().public_numbers().e, 65537)
                    self.assertEqual(public_fields(key), key_fields(line))
                    proc = harness.run(["openssl", "pkey", "-in", path, "-passin", "pass:" + passphrase, "-noout",
                                        "-text"])
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertIn(b"Private-Key: (%d bit" % want_bits, proc.stdout)
                    pk_class = {"rsa": paramiko.RSAKey, "dsa": paramiko.DSSKey, "ecdsa": paramiko.ECDSAKey}[kind]
                    pk = pk_class.from_private_key_file(path, password=passphrase or None)
                    self.assertEqual(pk.get_base64(), key_fields(line)[1])
                    if passphrase:
                        with self.assertRaises(TypeError):
                            serialization.load_pem_private_key(pem, None)
                        with self.assertRaises(ValueError):
                            serialization.load_pem_private_key(pem, b"sesame wordz")
                        with self.assertRaises(paramiko.PasswordRequiredException):
                            pk_class.from_private_key_file(path)
                        proc = harness.run(["openssl", "pkey", "-in", path, "-passin", "pass:wrong", "-noout"])
                        self.assertNotEqual(proc.returncode, 0)

    def umask(self):
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def test_rsa1_keys_through_our_loader(self):
        self.require_program(KEYFILE)
        for bits, want_bits in ((None, 2048), (1024, 1024)):
            for passphrase in ("", "rsa1 words"):
                with self.subTest(bits=bits, passphrase=passphrase):
                    path = self.gen("identity%s%s" % (bits, "e" if passphrase else ""), "rsa1", bits, passphrase,
                                    "rsa1 comment")
                    line = self.pub_line(path)
                    fields = line.split()
                    self.assertEqual((int(fields[0]), fields[1], fields[3:]), (want_bits, "65537", ["rsa1",
                                                                                              "comment"]))
                    self.assertEqual(int(fields[2]).bit_length(), want_bits)
                    self.assertEqual(self.our_loader(path, passphrase).split()[:3], fields[:3])
                    if passphrase:
                        self.assertIsNone(self.our_loader(path, ""))
                        self.assertIsNone(self.our_loader(path, "rsa1 wordz"))

    def test_size_and_type_checks(self):
        cases = [
            (["-b", "100"], 255, "Bits has bad value 100 (too small)"),
            (["-b", "40000"], 255, "Bits has bad value 40000 (too large)"),
            (["-b", "12x"], 255, "Bits has bad value 12x (invalid)"),
            (["-t", "dsa", "-b", "2048"], 255, "DSA keys must be 1024 bits"),
            (["-t", "dsa", "-b", "20000"], 1, "key bits exceeds maximum 10000\n"),
            (["-t", "ecdsa", "-b", "300"], 255,
             "Invalid ECDSA key length - valid lengths are 256, 384 or 521 bits"),
            (["-t", "ecdsa", "-b", "20000"], 1, "key bits exceeds maximum 16384\n"),
            (["-t", "rsa", "-b", "20000"], 1, "key bits exceeds maximum 16384\n"),
            (["-b", "512"], 255, "Key must at least be 768 bits"),
            (["-t", "rsa1", "-b", "700"], 255, "Key must at least be 768 bits"),
            (["-t", "ed448"], 1, "unknown key type ed448\n"),
        ]
        for i, (args, rc, message) in enumerate(cases):
            with self.subTest(args=args):
                path = self.path("refused%d" % i)
                got_rc, out, err = self.keygen(*args, "-N", "", "-f", path)
                self.assertEqual(got_rc, rc, err)
                self.assertIn(message, err)
                self.assertNotIn("Generating", out)
                self.assertFalse(os.path.exists(path) or os.path.exists(path + ".pub"))

    def test_output_of_a_generation(self):
        path = self.path("talkative")
        rc, out, err = self.keygen("-t", "ecdsa", "-N", "", "-C", "me@there", "-f", path)
        self.assertEqual(rc, 0, err)
        line = self.pub_line(path)
        self.assertEqual(out, "".join([
            "Generating public/private ecdsa key pair.\n",
            "Your identification has been saved in %s.\n" % path,
            "Your public key has been saved in %s.pub.\n" % path,
            "The key fingerprint is:\n",
            "%s me@there\n" % md5_hex(line),
            "The key's randomart image is:\n",
            randomart(line) + "\n",
        ]))

    def test_default_comment_is_user_at_host(self):
        path = self.path("plain")
        rc, _, err = self.keygen("-q", "-t", "ecdsa", "-N", "", "-f", path)
        self.assertEqual(rc, 0, err)
        user = pwd.getpwuid(os.getuid()).pw_name
        self.assertTrue(self.pub_line(path).endswith(" %s@%s\n" % (user, socket.gethostname())))

    def test_longest_file_name_keeps_private_and_public_apart(self):
        d = self.tmp
        while len(d) + 101 + 1 + 150 < 1023:
            d = os.path.join(d, "d" * 100)
        os.makedirs(d)
        path = os.path.join(d, "k" * (1022 - len(d)))
        self.assertEqual(len(path), 1023)
        self.gen(path, "ecdsa", comment="long")
        key = serialization.load_pem_private_key(self.read(path), None)
        self.assertEqual(public_fields(key), key_fields(self.pub_line(path)))
        self.assertEqual(sorted(os.listdir(d)), sorted([os.path.basename(path), os.path.basename(path) + ".pub"]))
        rc, out, err = self.keygen("-q", "-t", "ecdsa", "-N", "", "-f", path + "x")
        self.assertEqual(rc, 255)
        self.assertIn("Identity filename too long", err)

    def test_existing_file_needs_yes(self):
        path = self.gen("exists", "ecdsa")
        before = (self.read(path), self.read(path + ".pub"))
        for answer in (b"n\n", b"\n", b"", b"N\n", b"no\n", b"x y\n"):
            with self.subTest(answer=answer):
                rc, out, _ = self.keygen("-t", "ecdsa", "-N", "", "-f", path, input=answer)
                self.assertEqual(rc, 1)
                self.assertIn("%s already exists.\nOverwrite (y/n)? " % path, out)
                self.assertEqual((self.read(path), self.read(path + ".pub")), before)
        for answer in (b"y\n", b"Y\n"):
            with self.subTest(answer=answer):
                rc, out, err = self.keygen("-q", "-t", "ecdsa", "-N", "", "-f", path, input=answer)
                self.assertEqual(rc, 0, err)
                self.assertNotEqual(self.read(path), before[0])
                before = (self.read(path), self.read(path + ".pub"))


class Arguments(KeygenCase):
    def test_usage_text(self):
        for args in (["-Z"], ["-f"], ["-t"]):
            with self.subTest(args=args):
                rc, out, err = self.keygen(*args)
                self.assertEqual((rc, out), (1, ""))
                self.assertTrue(err.endswith(USAGE), err)
        self.assertIn("velk-keygen: illegal option -- Z\n", self.keygen("-Z")[2])
        self.assertIn("velk-keygen: option requires an argument -- f\n", self.keygen("-f")[2])

    def test_argument_count_checks(self):
        key = self.gen("k", "ecdsa")
        cases = [
            (["extra"], "Too many arguments.\n"),
            (["-l", "-f", key, "one", "two"], "Too many arguments.\n"),
            (["-s", key], "Too few arguments.\n"),
            (["-s", key, "-I", "id"], "Too few arguments.\n"),
            (["-p", "-c", "-f", key], "Can only have one of -p and -c.\n"),
            (["-l", "-R", "host", "-f", key], "Cannot use -l with -H or -R.\n"),
            (["-l", "-H", "-f", key], "Cannot use -l with -H or -R.\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = self.keygen(*args)
                self.assertEqual((rc, out), (1, message))
                self.assertTrue(err.endswith(USAGE))
        # Arguments are the files of -k, -Q and -s.
        for args in (["-k", "a", "b"], ["-Q", "a"], ["-s", key, "-k"]):
            with self.subTest(args=args):
                rc, out, err = self.keygen(*args)
                self.assertNotIn("arguments", out)
                self.assertFalse(err.endswith(USAGE))

    def test_option_values(self):
        cases = [
            (["-f", "x" * 1024], "Identity filename too long"),
            (["-G", "x" * 1024], "Output filename too long"),
            (["-T", "x" * 1024], "Output filename too long"),
            (["-K", "x" * 1024], "Checkpoint filename too long"),
            (["-a", "0"], "Invalid number of trials: 0 (too small)"),
            (["-M", "0"], "Memory limit is too small: 0"),
            (["-W", "x"], "Desired generator has bad value: x (invalid)"),
            (["-m", "DER"], 'Unsupported conversion format "DER"'),
            (["-S", "12g4"], "Invalid start point."),
            (["-z", "-1"], 'Invalid serial number "-1"'),
            (["-z", "12a"], 'Invalid serial number "12a"'),
            (["-z", "18446744073709551616"], 'Invalid serial number "18446744073709551616"'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = self.keygen(*args)
                self.assertEqual(rc, 255, err)
                self.assertIn(message, err)
        # Values that pass go on to the job.
        key = self.gen("k", "ecdsa")
        for args in (["-m", "pkcs8"], ["-m", "Rfc4716"], ["-m", "velk2"], ["-z", "18446744073709551615"],
                     ["-S", "fF09"], ["-a", "4294967295"], ["-b", "256"], ["-h"], ["-g"], ["-q"]):
            with self.subTest(args=args):
                rc, out, err = self.keygen(*args, "-l", "-f", key)
                self.assertEqual(rc, 0, err)

    def test_first_requested_job_runs(self):
        key = self.gen("k", "rsa", 1024)
        line = self.pub_line(key)
        fp = fingerprint_line(line, "made by keygen")
        before = self.read(key)
        cases = [
            (["-l", "-p", "-P", "", "-N", "new words"], 0, fp + "\n"),
            (["-B", "-y"], 0, fingerprint_line(line, "made by keygen", bubble=True) + "\n"),
            (["-c", "-y"], 1, ""),
            (["-y", "-c"], 1, ""),
            (["-y", "-r", "h.example"], 0, " ".join(key_fields(line)) + "\n"),
            (["-r", "h.example", "-A"], 0, sshfp_lines("h.example", line)),
            (["-p", "-y", "-N", "new words"], 0, None),
        ]
        for args, rc, out in cases:
            with self.subTest(args=args):
                got_rc, got_out, err = self.keygen(*args, "-f", key)
                self.assertEqual(got_rc, rc, err)
                if out is not None:
                    self.assertEqual(got_out, out)
                if args[0] == "-l":
                    self.assertEqual(self.read(key), before)
        # -p ran: the key now needs the new passphrase.
        with self.assertRaises(TypeError):
            serialization.load_pem_private_key(self.read(key), None)

    def test_revocation_list_before_signing(self):
        ca = self.gen("ca", "ecdsa")
        user = self.gen("user", "ecdsa")
        self.keygen("-k", "-s", ca, "-I", "id", "-f", self.path("krl"), user + ".pub")
        self.assertFalse(os.path.exists(user + "-cert.pub"))
        rc, _, err = self.keygen("-s", ca, user + ".pub")
        self.assertEqual(rc, 255)
        self.assertIn("Must specify key id (-I) when certifying", err)
        self.assertFalse(os.path.exists(user + "-cert.pub"))


class Inspection(KeygenCase):
    def test_fingerprints_match_paramiko_and_asyncssh(self):
        for kind, bits in (("rsa", 1024), ("dsa", None), ("ecdsa", None), ("ecdsa", 521)):
            with self.subTest(kind=kind, bits=bits):
                path = self.gen("fp-%s%s" % (kind, bits), kind, bits, "words", "fp comment")
                line = self.pub_line(path)
                pk = {"rsa": paramiko.RSAKey, "dsa": paramiko.DSSKey, "ecdsa": paramiko.ECDSAKey}[kind](
                    data=blob_of(line))
                theirs_paramiko = ":".join("%02x" % b for b in pk.get_fingerprint())
                theirs_asyncssh = asyncssh.import_public_key(line).get_fingerprint("md5")
                self.assertEqual("MD5:" + theirs_paramiko, theirs_asyncssh)
                for target in (path, path + ".pub"):
                    rc, out, err = self.keygen("-l", "-f", target)
                    self.assertEqual(rc, 0, err)
                    size, fp, rest = out.split(" ", 2)
                    self.assertEqual(fp, theirs_paramiko)
                    self.assertEqual(int(size), pk.get_bits())
                    self.assertEqual(rest, "fp comment (%s)\n" % {"rsa": "RSA", "dsa": "DSA"}.get(kind, "ECDSA"))

    def fixed_key_files(self):
        rsa1 = rsa1_line(rsa1_numbers_of(RSA_LINE))
        return [(self.write_file(name, line + " fixed " + name + "\n"), line, "fixed " + name)
                for name, line in (("rsa", RSA_LINE), ("ec", EC_LINE), ("dsa", DSA_LINE), ("rsa1", rsa1))]

    def test_bubblebabble_and_randomart_golden(self):
        for path, line, comment in self.fixed_key_files():
            with self.subTest(key=comment):
                rc, out, err = self.keygen("-B", "-f", path)
                self.assertEqual((rc, out), (0, fingerprint_line(line, comment, bubble=True) + "\n"), err)
                # -v adds the picture, of the MD5 digest also with -B.
                for args, bubble in ((["-l", "-v"], False), (["-B", "-v"], True), (["-l", "-vvv"], False)):
                    rc, out, err = self.keygen(*args, "-f", path)
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(out, fingerprint_line(line, comment, bubble) + "\n" + randomart(line) + "\n")

    def test_fingerprints_of_a_key_list(self):
        rsa1 = rsa1_line(rsa1_numbers_of(RSA_LINE))
        long_line = "host4 " + "a" * 20000
        lines = [
            ("# a comment line", None),
            ("", None),
            ("   \t", None),
            ("host1,host2 " + RSA_LINE, fingerprint_line(RSA_LINE, "host1,host2")),
            ("|1|c2FsdA==|aGFzaA== " + EC_LINE + "  my ec comment", fingerprint_line(EC_LINE, "my ec comment")),
            ('command="echo a b",no-pty ' + DSA_LINE + " dsa@x", fingerprint_line(DSA_LINE, "dsa@x")),
            ('command="say \\"hi there\\"" ' + DSA_LINE, fingerprint_line(DSA_LINE, 'command="say \\"hi there\\""')),
            ("  rsa1host " + rsa1 + " rsa1 comment", fingerprint_line(rsa1, "rsa1 comment")),
            ("host3 not-a-key", None),
            ('"unterminated quote ' + RSA_LINE, None),
            (long_line, None),
            ("host6 " + RSA_LINE + " after the long one", fingerprint_line(RSA_LINE, "after the long one")),
            ("host5 " + EC_LINE, fingerprint_line(EC_LINE, "host5")),
        ]
        # The last line has no line feed and still counts.
        path = self.write_file("known", "\n".join(l for l, _ in lines))
        rc, out, err = self.keygen("-l", "-f", path)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "".join(want + "\n" for _, want in lines if want))
        number = 1 + [l for l, _ in lines].index(long_line)
        self.assertIn("line %d too long: %s..." % (number, long_line[:40]), err)

        rc, out, err = self.keygen("-B", "-f", path)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines()[0], fingerprint_line(RSA_LINE, "host1,host2", bubble=True))

    def test_files_without_keys(self):
        notkeys = self.write_file("notkeys", "# only\n\nhost not-a-key\n")
        rc, out, _ = self.keygen("-l", "-f", notkeys)
        self.assertEqual((rc, out), (1, "%s is not a public key file.\n" % notkeys))
        missing = self.path("missing")
        for job in (["-l"], ["-B"], ["-y"], ["-p", "-N", "x"], ["-c", "-C", "x"]):
            with self.subTest(job=job):
                rc, out, err = self.keygen(*job, "-f", missing)
                self.assertEqual(rc, 1)
                self.assertEqual(err, "%s: No such file or directory\n" % missing)

    def test_public_key_of_private_key(self):
        for kind, passphrase in (("rsa", ""), ("dsa", "pass words"), ("ecdsa", "pass words"), ("rsa1", "pw")):
            with self.subTest(kind=kind):
                path = self.gen("y-" + kind, kind, 1024 if kind.startswith("rsa") else None, passphrase)
                line = self.pub_line(path)
                want = " ".join(line.split()[:3 if kind == "rsa1" else 2]) + "\n"
                rc, out, err = self.keygen("-y", "-P", passphrase, "-f", path)
                self.assertEqual((rc, out), (0, want), err)
                if passphrase:
                    rc, out, err = self.keygen("-y", "-P", "not it", "-f", path)
                    self.assertEqual((rc, out, err), (1, "", "load failed\n"))

    def test_dns_records(self):
        for kind in ("rsa", "dsa", "ecdsa"):
            with self.subTest(kind=kind):
                path = self.gen("dns-" + kind, kind, 1024 if kind == "rsa" else None)
                line = self.pub_line(path)
                rc, out, err = self.keygen("-r", "host.example.", "-f", path)
                self.assertEqual((rc, out), (0, sshfp_lines("host.example.", line)), err)
                rc, out, err = self.keygen("-r", "h", "-g", "-f", path + ".pub")
                self.assertEqual((rc, out), (0, sshfp_lines("h", line, generic=True)), err)
        missing = self.path("missing")
        rc, out, err = self.keygen("-r", "h", "-f", missing)
        self.assertEqual((rc, out, err), (1, "", "%s: No such file or directory\n" % missing))
        garbage = self.write_file("garbage", "no key here\n")
        rc, out, _ = self.keygen("-r", "h", "-f", garbage)
        self.assertEqual((rc, out), (1, "failed to read v2 public key from %s.\n" % garbage))
        rsa1 = self.gen("dns-rsa1", "rsa1", 1024)
        rc, out, err = self.keygen("-r", "h", "-f", rsa1)
        self.assertEqual((rc, out), (0, ""))
        self.assertIn("export_dns_rr: unsupported algorithm and/or digest_type", err)


class Maintenance(KeygenCase):
    def test_passphrase_change(self):
        self.require_program(KEYFILE)
        for kind in ("rsa", "dsa", "ecdsa", "rsa1"):
            with self.subTest(kind=kind):
                path = self.gen("p-" + kind, kind, 1024 if kind.startswith("rsa") else None, "old words", "cmt")
                line = self.pub_line(path)
                before = self.read(path)
                rc, out, _ = self.keygen("-p", "-P", "wrong words", "-N", "new words", "-f", path)
                self.assertEqual((rc, out), (1, "Bad passphrase.\n"))
                self.assertEqual(self.read(path), before)

                rc, out, err = self.keygen("-p", "-P", "old words", "-N", "new words", "-f", path)
                self.assertEqual(rc, 0, err)
                comment = "cmt" if kind == "rsa1" else path
                self.assertEqual(out, "Key has comment '%s'\n"
                                      "Your identification has been saved with the new passphrase.\n" % comment)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
                self.assertEqual(self.pub_line(path), line)
                self.assertEqual(self.our_loader(path, "new words").split()[:2], line.split()[:2])
                self.assertIsNone(self.our_loader(path, "old words"))
                if kind != "rsa1":
                    serialization.load_pem_private_key(self.read(path), b"new words")
                # And off again: no old passphrase needed the next time.
                rc, _, err = self.keygen("-p", "-P", "new words", "-N", "", "-f", path)
                self.assertEqual(rc, 0, err)
                rc, _, err = self.keygen("-p", "-N", "third", "-f", path)
                self.assertEqual(rc, 0, err)
                self.assertIsNotNone(self.our_loader(path, "third"))

    def test_comment_change_on_rsa1(self):
        self.require_program(KEYFILE)
        path = self.gen("c-rsa1", "rsa1", 1024, "pw", "old comment")
        line = self.pub_line(path)
        for args, old, new in ((["-P", "pw"], "old comment", "new comment"),
                               (["-N", "pw"], "new comment", "third one")):
            with self.subTest(args=args):
                rc, out, err = self.keygen("-c", *args, "-C", new, "-f", path)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, "Key now has comment '%s'\n"
                                      "The comment in your key file has been changed.\n" % old)
                self.assertEqual(self.pub_line(path), " ".join(line.split()[:3]) + " " + new + "\n")
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
                rc, out, _ = self.keygen("-l", "-f", path)
                self.assertEqual(out, fingerprint_line(line, new) + "\n")
                self.assertIsNotNone(self.our_loader(path, "pw"))
                self.assertIsNone(self.our_loader(path, ""))
        rc, out, _ = self.keygen("-c", "-P", "wrong", "-C", "x", "-f", path)
        self.assertEqual((rc, out), (1, "Bad passphrase.\n"))

    def test_comment_change_refused_for_other_types(self):
        for kind in ("rsa", "dsa", "ecdsa"):
            with self.subTest(kind=kind):
                path = self.gen("c-" + kind, kind, 1024 if kind == "rsa" else None)
                before = (self.read(path), self.read(path + ".pub"))
                rc, out, err = self.keygen("-c", "-C", "new", "-f", path)
                self.assertEqual((rc, out, err), (1, "", "Comments are only supported for RSA1 keys.\n"))
                self.assertEqual((self.read(path), self.read(path + ".pub")), before)


def sysconfdir():
    with open(os.path.join(harness.BUILD_DIR, "generated", "support", "config.h")) as f:
        return re.search(r'#define VELK_SYSCONFDIR "([^"]*)"', f.read()).group(1)


HOST_KEYS = [("rsa1", "velk_host_key", "RSA1", 2048), ("rsa", "velk_host_rsa_key", "RSA", 2048),
             ("dsa", "velk_host_dsa_key", "DSA", 1024), ("ecdsa", "velk_host_ecdsa_key", "ECDSA", 256)]


class HostKeys(KeygenCase):
    """-A and -r without -f work on the configuration directory; each run sees
    a directory of the test's own mounted there in a private mount namespace."""

    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program(KEYFILE)
        self.etc = sysconfdir()
        if not shutil.which("unshare") or not os.path.isdir(self.etc):
            self.skipTest("needs unshare and %s" % self.etc)
        probe = harness.run(["unshare", "--mount", "--propagation", "private", "true"])
        if probe.returncode != 0:
            self.skipTest("no private mount namespace: %s" % probe.stderr.decode(errors="replace"))
        self.confdir = self.path("etc")
        os.mkdir(self.confdir)

    def in_confdir(self, *args):
        env = harness.program_env()
        env.pop("DISPLAY", None)
        proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", self.confdir, self.etc,
                               KEYGEN] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=env, timeout=600, start_new_session=True)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def test_generate_missing_host_keys(self):
        rc, out, err = self.in_confdir("-A")
        self.assertEqual((rc, out), (0, "%s: generating new host keys: RSA1 RSA DSA ECDSA \n" % PROG), err)
        comment = "%s@%s" % (pwd.getpwuid(os.getuid()).pw_name, socket.gethostname())
        for _, name, display, bits in HOST_KEYS:
            path = os.path.join(self.confdir, name)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            line = self.pub_line(path)
            self.assertTrue(line.endswith(" " + comment + "\n"))
            self.assertEqual(type_and_bits(line), (display, bits))
            self.assertEqual(self.our_loader(path, "").split()[:2], line.split()[:2])

        # Nothing missing: nothing printed, nothing touched.
        before = {n: self.read(os.path.join(self.confdir, n)) for _, n, _, _ in HOST_KEYS}
        self.assertEqual(self.in_confdir("-A")[:2], (0, ""))
        os.unlink(os.path.join(self.confdir, "velk_host_dsa_key"))
        rc, out, err = self.in_confdir("-A")
        self.assertEqual((rc, out), (0, "%s: generating new host keys: DSA \n" % PROG), err)
        for _, n, _, _ in HOST_KEYS:
            if n != "velk_host_dsa_key":
                self.assertEqual(self.read(os.path.join(self.confdir, n)), before[n])

    def test_dns_records_of_the_host_keys(self):
        rc, out, err = self.in_confdir("-r", "h.example")
        self.assertEqual((rc, out), (255, ""))
        self.assertIn("no keys found.", err)
        for kind, name, _, _ in HOST_KEYS:
            if kind in ("rsa1", "dsa", "ecdsa"):
                harness.make_key(os.path.join(self.confdir, name), kind)
        rc, out, err = self.in_confdir("-r", "h.example")
        self.assertEqual(rc, 0, err)
        # DSA then ECDSA; the protocol-1 key has no records and is not read.
        self.assertEqual(out, sshfp_lines("h.example", self.pub_line(os.path.join(self.confdir, "velk_host_dsa_key")))
                         + sshfp_lines("h.example", self.pub_line(os.path.join(self.confdir, "velk_host_ecdsa_key"))))
        self.assertNotIn("unsupported", err)


# ---- Prompts on a pseudo-terminal ----

class Terminal:
    """A program with a pseudo-terminal as its controlling terminal and
    standard input, output and error."""

    def __init__(self, argv, preexec=None):
        self.master, slave = os.openpty()
        name = os.ttyname(slave)

        def setup():
            os.setsid()
            fd = os.open(name, os.O_RDWR)  # becomes the controlling terminal
            os.close(fd)
            if preexec:
                preexec()

        env = harness.program_env()
        env.pop("DISPLAY", None)
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, preexec_fn=setup)
        os.close(slave)
        self.seen = b""
        self.pos = 0

    def _read(self, timeout):
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(self.master, 4096)
        except OSError as e:
            if e.errno == errno.EIO:
                return None
            raise
        if not data:
            return None
        self.seen += data
        return True

    def expect(self, text, timeout=120):
        want = text.encode()
        deadline = time.monotonic() + timeout
        while want not in self.seen[self.pos:]:
            left = deadline - time.monotonic()
            if left <= 0 or self._read(left) is None:
                raise AssertionError("no %r in %r" % (text, self.text()))
        self.pos = self.seen.index(want, self.pos) + len(want)

    def send(self, line):
        os.write(self.master, line.encode() + b"\n")

    def finish(self, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self._read(deadline - time.monotonic()) is not None:
            pass
        rc = self.proc.wait(timeout=timeout)
        os.close(self.master)
        return rc

    def rest(self):
        return self.seen[self.pos:].decode(errors="replace").replace("\r\n", "\n")

    def text(self):
        return self.seen.decode(errors="replace").replace("\r\n", "\n")

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


class Prompts(KeygenCase):
    def term(self, *args, preexec=None):
        t = Terminal([KEYGEN] + list(args), preexec)
        self.addCleanup(t.kill)
        return t

    def test_generation_asks_for_file_and_passphrase_until_they_agree(self):
        path = self.path("asked")
        t = self.term("-t", "ecdsa", "-C", "typed")
        home = pwd.getpwuid(os.getuid()).pw_dir
        t.expect("Enter file in which to save the key (%s/.velk/id_ecdsa): " % home)
        t.send(path)
        for first, second in (("one", "two"), ("", "x")):
            t.expect("Enter passphrase (empty for no passphrase): ")
            t.send(first)
            t.expect("Enter same passphrase again: ")
            t.send(second)
            t.expect("Passphrases do not match.  Try again.")
        t.expect("Enter passphrase (empty for no passphrase): ")
        t.send("secret ok")
        t.expect("Enter same passphrase again: ")
        t.send("secret ok")
        t.expect("Your identification has been saved in %s." % path)
        self.assertEqual(t.finish(), 0)
        for typed in ("secret ok", "two"):
            self.assertNotIn(typed, t.text())
        serialization.load_pem_private_key(self.read(path), b"secret ok")
        self.assertTrue(self.pub_line(path).endswith(" typed\n"))

    def test_overwrite_question(self):
        path = self.gen("there", "ecdsa")
        before = self.read(path)
        t = self.term("-q", "-t", "ecdsa", "-N", "", "-f", path)
        t.expect("%s already exists.\nOverwrite (y/n)? ".replace("\n", "\r\n") % path)
        t.send("n")
        self.assertEqual(t.finish(), 1)
        self.assertEqual(self.read(path), before)
        t = self.term("-q", "-t", "ecdsa", "-N", "", "-f", path)
        t.expect("Overwrite (y/n)? ")
        t.send("y")
        self.assertEqual(t.finish(), 0)
        self.assertNotEqual(self.read(path), before)

    def test_passphrase_change_prompts(self):
        path = self.gen("pp", "ecdsa", passphrase="first")
        before = self.read(path)
        t = self.term("-p", "-f", path)
        t.expect("Enter old passphrase: ")
        t.send("first")
        t.expect("Key has comment '%s'" % path)
        t.expect("Enter new passphrase (empty for no passphrase): ")
        t.send("second")
        t.expect("Enter same passphrase again: ")
        t.send("other")
        t.expect("Pass phrases do not match.  Try again.")
        self.assertEqual(t.finish(), 1)
        self.assertEqual(self.read(path), before)

        t = self.term("-p", "-f", path)
        t.expect("Enter old passphrase: ")
        t.send("first")
        t.expect("Enter new passphrase (empty for no passphrase): ")
        t.send("")
        t.expect("Enter same passphrase again: ")
        t.send("")
        t.expect("Your identification has been saved with the new passphrase.")
        self.assertEqual(t.finish(), 0)
        serialization.load_pem_private_key(self.read(path), None)

        # Without a passphrase there is no old one to ask for.
        t = self.term("-p", "-f", path)
        t.expect("Key has comment")
        t.expect("Enter new passphrase (empty for no passphrase): ")
        self.assertNotIn("old passphrase", t.text())
        t.send("third")
        t.expect("Enter same passphrase again: ")
        t.send("third")
        self.assertEqual(t.finish(), 0)
        serialization.load_pem_private_key(self.read(path), b"third")

    def test_comment_and_file_prompts(self):
        path = self.gen("cm", "rsa1", 1024, "pw", "before")
        t = self.term("-c", "-f", path)
        t.expect("Enter passphrase: ")
        t.send("pw")
        t.expect("Key now has comment 'before'")
        t.expect("Enter new comment: ")
        t.send("after it")
        t.expect("The comment in your key file has been changed.")
        self.assertEqual(t.finish(), 0)
        self.assertTrue(self.pub_line(path).endswith(" after it\n"))

        home = pwd.getpwuid(os.getuid()).pw_dir
        t = self.term("-y", "-t", "rsa1")
        t.expect("Enter file in which the key is (%s/.velk/identity): " % home)
        t.send(path)
        t.expect("Enter passphrase: ")
        t.send("pw")
        self.assertEqual(t.finish(), 0)
        self.assertIn(" ".join(self.pub_line(path).split()[:3]), t.rest())

        t = self.term("-l")
        t.expect("Enter file in which the key is (%s/.velk/id_rsa): " % home)
        t.send(path + ".pub")
        self.assertEqual(t.finish(), 0)
        self.assertIn(fingerprint_line(self.pub_line(path), "after it"), t.rest())

    def test_default_file_below_a_new_key_directory(self):
        self.require_root()
        user = harness.ensure_user("velk-kgtest")
        dot = os.path.join(user.pw_dir, ".velk")
        shutil.rmtree(dot, ignore_errors=True)
        self.addCleanup(shutil.rmtree, dot, True)

        def become_user():
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)

        t = self.term("-t", "dsa", "-N", "", preexec=become_user)
        t.expect("Enter file in which to save the key (%s/id_dsa): " % dot)
        t.send("")
        t.expect("Created directory '%s'." % dot)
        t.expect("Your public key has been saved in %s/id_dsa.pub." % dot)
        self.assertEqual(t.finish(), 0)
        self.assertEqual(os.stat(dot).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.join(dot, "id_dsa")).st_uid, user.pw_uid)
        self.assertTrue(self.pub_line(os.path.join(dot, "id_dsa")).endswith(
            " velk-kgtest@%s\n" % socket.gethostname()))


if __name__ == "__main__":
    unittest.main()
