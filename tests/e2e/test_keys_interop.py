"""Key blobs, public-key text, certificates and fingerprints agree with
independent implementations.

The keytool helper drives our key module. python3-cryptography and paramiko
read the keys we generate and write the keys we read; asyncssh signs
certificates we decode and decodes certificates we sign (told our vendor
names for the certificate algorithms). Version 00 certificates, which
asyncssh does not speak, are encoded and checked by a small decoder here with
python3-cryptography's signature checks. Fingerprint references come from
hashlib and a separate implementation of the two printed pictures.
"""

import base64
import hashlib
import json
import os
import re
import struct
import time
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh
    import paramiko
    from asyncssh.dsa import _DSAKey
    from asyncssh.ecdsa import _ECKey
    from asyncssh.public_key import register_certificate_alg
    from asyncssh.rsa import RSAKey
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import dsa, ec, padding, rsa
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

HELPER = harness.helper("keytool")


def vendor_domain():
    path = os.path.join(harness.BUILD_DIR, "generated", "support", "config.h")
    with open(path) as f:
        return re.search(r'#define VELK_VENDOR_DOMAIN "([^"]*)"', f.read()).group(1)


AT = "@" + vendor_domain()
CURVES = {256: ec.SECP256R1(), 384: ec.SECP384R1(), 521: ec.SECP521R1()}
EC_HASH = {256: hashes.SHA256(), 384: hashes.SHA384(), 521: hashes.SHA512()}

# asyncssh learns our names for the version 01 certificate algorithms.
for _alg, _handler in ((b"ssh-rsa", RSAKey), (b"ssh-dss", _DSAKey),
                       (b"ecdsa-sha2-nistp256", _ECKey), (b"ecdsa-sha2-nistp384", _ECKey),
                       (b"ecdsa-sha2-nistp521", _ECKey)):
    register_certificate_alg(1, _alg, _alg + b"-cert-v01" + AT.encode(), _handler,
                             harness.asyncssh_certificate_class(), True)


# --- references ---

def bubblebabble(data):
    vowels, cons = "aeiouy", "bcdfghklmnprstvzx"
    out, seed, rounds = ["x"], 1, len(data) // 2 + 1
    for i in range(rounds):
        if i + 1 < rounds or len(data) % 2:
            b1 = data[2 * i]
            out += [vowels[(((b1 >> 6) & 3) + seed) % 6], cons[(b1 >> 2) & 15],
                    vowels[((b1 & 3) + seed // 6) % 6]]
            if i + 1 < rounds:
                b2 = data[2 * i + 1]
                out += [cons[(b2 >> 4) & 15], "-", cons[b2 & 15]]
                seed = (seed * 5 + b1 * 7 + b2) % 36
        else:
            out += [vowels[seed % 6], "x", vowels[seed // 6]]
    return "".join(out + ["x"])


def randomart(digest, ktype, bits):
    symbols = " .o+=*BOX@%&#/^SE"
    field = [[0] * 9 for _ in range(17)]
    x, y = 8, 4
    for byte in digest:
        for _ in range(4):
            x = min(max(x + (1 if byte & 1 else -1), 0), 16)
            y = min(max(y + (1 if byte & 2 else -1), 0), 8)
            field[x][y] = min(field[x][y] + 1, 14)
            byte >>= 2
    field[8][4], field[x][y] = 15, 16
    head = ("+--[%4s %4u]" % (ktype, bits))[:16]
    lines = [head + "-" * (18 - len(head)) + "+"]
    lines += ["|" + "".join(symbols[field[c][r]] for c in range(17)) + "|" for r in range(9)]
    return "\n".join(lines) + "\n+" + "-" * 17 + "+"


def colon_hex(data):
    return ":".join("%02x" % b for b in data)


# --- wire reading and writing for the version 00 checks ---

class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short")
        v = self.data[self.pos:self.pos + n]
        self.pos += n
        return v

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def string(self):
        return self.take(self.u32())

    def mpint(self):
        return int.from_bytes(self.string(), "big", signed=True)


def s(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack(">I", len(data)) + data


def mpint(v):
    if v == 0:
        return s(b"")
    raw = v.to_bytes((v.bit_length() + 8) // 8, "big")
    return s(raw)


def public_blob(public_key):
    return harness.public_key_blob(public_key)


def verify_ssh_signature(ca_blob, signature, data):
    """Checks an SSH signature blob with python3-cryptography."""
    ca = serialization.load_ssh_public_key(Reader(ca_blob).string() + b" " + base64.b64encode(ca_blob))
    r = Reader(signature)
    name, sig = r.string(), r.string()
    if isinstance(ca, rsa.RSAPublicKey):
        assert name == b"ssh-rsa"
        ca.verify(sig, data, padding.PKCS1v15(), hashes.SHA1())
    elif isinstance(ca, dsa.DSAPublicKey):
        assert name == b"ssh-dss" and len(sig) == 40
        ca.verify(encode_dss_signature(int.from_bytes(sig[:20], "big"), int.from_bytes(sig[20:], "big")),
                  data, hashes.SHA1())
    else:
        inner = Reader(sig)
        rr, ss = inner.mpint(), inner.mpint()
        ca.verify(encode_dss_signature(rr, ss), data, ec.ECDSA(EC_HASH[ca.curve.key_size]))


def ssh_sign(private_key, data):
    """An SSH signature blob made with python3-cryptography."""
    if isinstance(private_key, rsa.RSAPrivateKey):
        return s("ssh-rsa") + s(private_key.sign(data, padding.PKCS1v15(), hashes.SHA1()))
    if isinstance(private_key, dsa.DSAPrivateKey):
        r, sv = decode_dss_signature(private_key.sign(data, hashes.SHA1()))
        return s("ssh-dss") + s(r.to_bytes(20, "big") + sv.to_bytes(20, "big"))
    bits = private_key.curve.key_size
    r, sv = decode_dss_signature(private_key.sign(data, ec.ECDSA(EC_HASH[bits])))
    return s("ecdsa-sha2-nistp%d" % bits) + s(mpint(r) + mpint(sv))


class KeysInterop(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        if not os.access(HELPER, os.X_OK):
            self.skipTest("keytool helper is not built")

    def keytool(self, *args, input=None):
        proc = harness.run([HELPER] + [str(a) for a in args], input=input, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        return proc.stdout.decode()

    def show(self, lines):
        out = self.keytool("show", input="".join(l + "\n" for l in lines).encode())
        answers = [json.loads(l) for l in out.splitlines()]
        self.assertEqual(len(answers), len(lines))
        return answers

    def check_fingerprints(self, info, blob, ktype, bits):
        self.assertEqual(info["md5"], colon_hex(hashlib.md5(blob).digest()))
        self.assertEqual(info["sha1"], colon_hex(hashlib.sha1(blob).digest()))
        self.assertEqual(info["sha256"], colon_hex(hashlib.sha256(blob).digest()))
        self.assertEqual(info["bb_sha1"], bubblebabble(hashlib.sha1(blob).digest()))
        self.assertEqual(info["art_md5"], randomart(hashlib.md5(blob).digest(), ktype, bits))
        self.assertEqual(info["art_sha256"], randomart(hashlib.sha256(blob).digest(), ktype, bits))

    # --- plain keys ---

    def test_generated_keys_read_by_peers(self):
        paramiko_class = {"ssh-rsa": paramiko.RSAKey, "ssh-dss": paramiko.DSSKey}
        for ktype, bits in (("rsa", 2048), ("dsa", 1024), ("ecdsa", 256), ("ecdsa", 384), ("ecdsa", 521)):
            with self.subTest(ktype=ktype, bits=bits):
                out = self.keytool("gen", ktype, bits)
                line, pem = out.split("\n", 1)
                private = serialization.load_pem_private_key(pem.encode(), password=None)
                # The line built from the numbers python3-cryptography read.
                expected = harness.public_key_line(private)
                self.assertEqual(line, expected)
                self.assertEqual(private.key_size, bits)
                name, b64 = line.split(" ")
                blob = base64.b64decode(b64)
                peer = paramiko_class.get(name, paramiko.ECDSAKey)(data=blob)
                self.assertEqual(peer.get_name(), name)
                self.assertEqual(peer.get_base64(), b64)
                self.assertEqual(peer.get_bits(), bits)
                info = self.show([line])[0]
                self.assertEqual(info["md5"], colon_hex(peer.get_fingerprint()))
                if ktype == "rsa":
                    self.assertEqual(private.private_numbers().public_numbers.e, 65537)

    def test_protocol_one_key_text(self):
        out = self.keytool("gen", "rsa1", 1024)
        line, pem = out.split("\n", 1)
        numbers = serialization.load_pem_private_key(pem.encode(), None).public_key().public_numbers()
        self.assertEqual(line, "%d %d %d" % (numbers.n.bit_length(), numbers.e, numbers.n))
        # Read back: the same line, and n then e as the digested bytes.
        peer_key = rsa.generate_private_key(65537, 1536).public_key().public_numbers()
        peer_line = "%d %d %d" % (1536, peer_key.e, peer_key.n)
        info = self.show([peer_line + " a comment"])[0]
        self.assertEqual(info["text"], peer_line)
        self.assertEqual(info["type"], "RSA1")
        raw = peer_key.n.to_bytes(192, "big") + peer_key.e.to_bytes(3, "big")
        self.check_fingerprints(info, raw, "RSA1", 1536)

    def test_peer_keys_read_by_us(self):
        keys = [
            ("RSA", 1024, rsa.generate_private_key(65537, 1024)),
            ("RSA", 2047, rsa.generate_private_key(3, 2047)),
            ("RSA", 3072, rsa.generate_private_key(65537, 3072)),
            ("DSA", 1024, dsa.generate_private_key(1024)),
        ] + [("ECDSA", bits, ec.generate_private_key(curve)) for bits, curve in CURVES.items()]
        lines = []
        for _, _, k in keys:
            lines.append(harness.public_key_line(k))
        # paramiko's own keys and texts as well.
        for pk, ktype, bits in ((paramiko.RSAKey.generate(1024), "RSA", 1024),
                                (paramiko.DSSKey.generate(1024), "DSA", 1024),
                                (paramiko.ECDSAKey.generate(bits=384), "ECDSA", 384)):
            keys.append((ktype, bits, None))
            lines.append(pk.get_name() + " " + pk.get_base64())
        answers = self.show([l + " user@example " for l in lines])
        for (ktype, bits, _), line, info in zip(keys, lines, answers):
            with self.subTest(line=line[:40]):
                self.assertNotIn("error", info)
                self.assertEqual(info["text"], line)
                self.assertEqual(info["type"], ktype)
                self.assertEqual(info["size"], bits)
                self.assertEqual(info["name"], line.split()[0])
                self.check_fingerprints(info, base64.b64decode(line.split()[1]), ktype, bits)

    def test_unusable_lines_are_refused(self):
        ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDu9dW2Fv5rQ7N7y7jYgQ7i1pc3b2Y1hHCh5F4yHq3V0"
        good = harness.public_key_line(rsa.generate_private_key(65537, 1024))
        name, b64 = good.split()
        blob = base64.b64decode(b64)
        lines = [
            ed,
            "ssh-dss " + b64,                                   # name and blob disagree
            name + " " + base64.b64encode(blob[:-1]).decode(),  # cut short
            name + " !" + b64[1:],                              # not base64
        ]
        for line, info in zip(lines, self.show(lines)):
            self.assertEqual(info, {"error": "refused"}, line[:40])

    # --- certificates ---

    def test_asyncssh_certificates_read_by_us(self):
        now = int(time.time())
        for ca_alg, subject_alg in (("ssh-rsa", "ssh-rsa"), ("ssh-dss", "ecdsa-sha2-nistp256"),
                                    ("ecdsa-sha2-nistp384", "ssh-dss"),
                                    ("ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521")):
            with self.subTest(ca=ca_alg, subject=subject_alg):
                ca = asyncssh.generate_private_key(ca_alg)
                subject = asyncssh.generate_private_key(subject_alg)
                user = ca.generate_user_certificate(
                    subject, "user key", serial=12345678901, principals=["alice", "bob"],
                    valid_after=now - 60, valid_before=now + 3600, force_command="/bin/true",
                    permit_pty=True, permit_x11_forwarding=False, permit_agent_forwarding=False,
                    permit_port_forwarding=False, permit_user_rc=False)
                host = ca.generate_host_certificate(subject, "host key", principals=["h.example"])
                lines = [c.export_certificate().decode().strip() for c in (user, host)]
                info_user, info_host = self.show(lines)
                ca_blob = ca.public_data
                self.assertEqual(info_user["text"], " ".join(lines[0].split()[:2]))
                self.assertEqual(info_user["name"], subject_alg + "-cert-v01" + AT)
                self.assertEqual(info_user["cert_type"], "user")
                self.assertEqual(info_user["serial"], "12345678901")
                self.assertEqual(info_user["key_id"], "user key")
                self.assertEqual(info_user["principals"], ["alice", "bob"])
                self.assertEqual(info_user["valid_after"], str(now - 60))
                self.assertEqual(info_user["valid_before"], str(now + 3600))
                self.assertEqual(info_user["critical"], [["force-command", s("/bin/true").hex()]])
                self.assertEqual(info_user["extensions"], [["permit-pty", ""]])
                self.assertEqual(info_user["ca_sha256"], colon_hex(hashlib.sha256(ca_blob).digest()))
                # A certificate has the fingerprint of its key.
                self.assertEqual(info_user["sha256"],
                                 colon_hex(hashlib.sha256(subject.public_data).digest()))
                self.assertEqual(info_host["cert_type"], "host")
                self.assertEqual(info_host["principals"], ["h.example"])
                self.assertEqual(info_host["critical"], [])

    def test_tampered_asyncssh_certificate_is_refused(self):
        ca = asyncssh.generate_private_key("ssh-rsa")
        subject = asyncssh.generate_private_key("ecdsa-sha2-nistp256")
        cert = ca.generate_user_certificate(subject, "key-id", principals=["alice"])
        blob = bytearray(cert.public_data)
        where = blob.find(b"key-id")
        blob[where] ^= 0x01
        name = cert.algorithm.decode()
        good, bad = self.show([name + " " + base64.b64encode(cert.public_data).decode(),
                               name + " " + base64.b64encode(bytes(blob)).decode()])
        self.assertEqual(good["key_id"], "key-id")
        self.assertEqual(bad, {"error": "refused"})

    def write_pem(self, name, private):
        return self.write_file(name, private.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()).decode(), mode=0o600)

    def write_pub(self, name, private):
        return self.write_file(name, harness.public_key_line(private) + "\n")

    def test_our_certificates_read_by_asyncssh(self):
        now = int(time.time())
        cases = [
            (rsa.generate_private_key(65537, 2048), ec.generate_private_key(ec.SECP256R1())),
            (dsa.generate_private_key(1024), rsa.generate_private_key(65537, 1024)),
            (ec.generate_private_key(ec.SECP521R1()), dsa.generate_private_key(1024)),
            (ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP384R1())),
        ]
        for i, (ca, subject) in enumerate(cases):
            with self.subTest(case=i):
                ca_pem = self.write_pem("ca%d" % i, ca)
                sub_pub = self.write_pub("sub%d.pub" % i, subject)
                line = self.keytool("certify", ca_pem, sub_pub, 1, "user", 77, "our id", "alice,bob",
                                    now - 10, now + 100, "force-command=/usr/bin/id",
                                    "permit-pty;permit-agent-forwarding").strip()
                # asyncssh checks the CA signature on import; the decoded fields
                # are only kept in its private attributes.
                cert = asyncssh.import_certificate(line)
                self.assertEqual(cert._serial, 77)
                self.assertEqual(cert._key_id, "our id")
                self.assertEqual(cert.principals, ["alice", "bob"])
                self.assertEqual(cert._cert_type, asyncssh.public_key.CERT_TYPE_USER)
                self.assertEqual(cert._valid_after, now - 10)
                self.assertEqual(cert._valid_before, now + 100)
                self.assertEqual(cert.options.get("force-command"), "/usr/bin/id")
                self.assertTrue(cert.options.get("permit-pty"))
                self.assertTrue(cert.options.get("permit-agent-forwarding"))
                self.assertFalse(cert.options.get("permit-X11-forwarding", False))
                self.assertEqual(cert.key.public_data, public_blob(subject.public_key()))
                self.assertEqual(cert.signing_key.public_data, public_blob(ca.public_key()))
                host = self.keytool("certify", ca_pem, sub_pub, 1, "host", 0, "h", "h1", 0,
                                    2 ** 64 - 1, "-", "-").strip()
                hcert = asyncssh.import_certificate(host)
                self.assertEqual(hcert._cert_type, asyncssh.public_key.CERT_TYPE_HOST)
                self.assertEqual(hcert.principals, ["h1"])
                # A changed byte anywhere before the signature is caught by asyncssh too.
                name, b64 = host.split()[:2]
                raw = bytearray(base64.b64decode(b64))
                raw[len(raw) // 3] ^= 0x40
                with self.assertRaises((asyncssh.KeyImportError, ValueError)):
                    asyncssh.import_certificate(name + " " + base64.b64encode(bytes(raw)).decode())

    def decode_v00(self, blob):
        r = Reader(blob)
        fields = {"name": r.string().decode()}
        if fields["name"].startswith("ssh-rsa"):
            fields["key"] = (r.mpint(), r.mpint())
        else:
            fields["key"] = (r.mpint(), r.mpint(), r.mpint(), r.mpint())
        fields["type"] = r.u32()
        fields["key_id"] = r.string().decode()
        pr = Reader(r.string())
        fields["principals"] = []
        while pr.pos < len(pr.data):
            fields["principals"].append(pr.string().decode())
        fields["valid_after"], fields["valid_before"] = r.u64(), r.u64()
        fields["critical"] = r.string()
        fields["nonce"] = r.string()
        fields["reserved"] = r.string()
        fields["ca"] = r.string()
        signed = blob[:r.pos]
        fields["signature"] = r.string()
        self.assertEqual(r.pos, len(blob))
        return fields, signed

    def test_version_00_certificates_both_ways(self):
        for ca, subject, name in ((rsa.generate_private_key(65537, 1024), rsa.generate_private_key(65537, 1024),
                                   "ssh-rsa-cert-v00"),
                                  (ec.generate_private_key(ec.SECP384R1()), dsa.generate_private_key(1024),
                                   "ssh-dss-cert-v00")):
            with self.subTest(name=name):
                # Ours, decoded and checked here.
                ca_pem = self.write_pem("ca-" + name, ca)
                sub_pub = self.write_pub(name + ".pub", subject)
                line = self.keytool("certify", ca_pem, sub_pub, 0, "host", 99, "old style", "h1,h2", 5, 6,
                                    "-", "-").strip()
                self.assertTrue(line.startswith(name + AT + " "))
                blob = base64.b64decode(line.split()[1])
                fields, signed = self.decode_v00(blob)
                self.assertEqual(fields["type"], 2)
                self.assertEqual(fields["key_id"], "old style")
                self.assertEqual(fields["principals"], ["h1", "h2"])
                self.assertEqual((fields["valid_after"], fields["valid_before"]), (5, 6))
                self.assertEqual(len(fields["nonce"]), 32)
                self.assertEqual(fields["reserved"], b"")
                self.assertEqual(fields["ca"], public_blob(ca.public_key()))
                plain = Reader(public_blob(subject.public_key()))
                plain.string()
                self.assertEqual(blob[4 + len(name + AT):].startswith(plain.data[plain.pos:]), True)
                verify_ssh_signature(fields["ca"], fields["signature"], signed)
                with self.assertRaises(InvalidSignature):
                    verify_ssh_signature(fields["ca"], fields["signature"], signed[:-1] + b"\0")
                # Built here, read by us.
                body = s(name + AT) + plain.data[plain.pos:] + struct.pack(">I", 1) + s("peer id") + \
                    s(s("alice")) + struct.pack(">QQ", 0, 2 ** 64 - 1) + \
                    s(s("force-command") + s(s("/bin/echo"))) + s(os.urandom(32)) + s(b"") + \
                    s(public_blob(ca.public_key()))
                peer_blob = body + s(ssh_sign(ca, body))
                info = self.show([name + AT + " " + base64.b64encode(peer_blob).decode()])[0]
                self.assertEqual(info["cert_type"], "user")
                self.assertEqual(info["serial"], "0")
                self.assertEqual(info["key_id"], "peer id")
                self.assertEqual(info["principals"], ["alice"])
                self.assertEqual(info["critical"], [["force-command", s("/bin/echo").hex()]])
                self.assertEqual(info["extensions"], [])
                self.assertEqual(info["type"], "RSA-CERT-V00" if "rsa" in name else "DSA-CERT-V00")


if __name__ == "__main__":
    unittest.main()
