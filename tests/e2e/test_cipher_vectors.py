"""Every cipher and MAC row agrees with independent references.

The cipher helper runs our cipher, MAC and UMAC code; python3-cryptography's
ciphers (the protocol-1 variants built from its single DES and Blowfish),
Python's hmac and hashlib, and a UMAC written here straight from RFC 4418's
pseudocode are the references.
"""

import hashlib
import hmac
import os
import random
import re
import struct
import unittest
import warnings

import harness

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

# Blowfish, CAST and the others are references here, not recommendations.
warnings.filterwarnings("ignore", message=".*has been deprecated")

HELPER = harness.helper("cipher")


def build_setting(name):
    path = os.path.join(harness.BUILD_DIR, "generated", "support", "config.h")
    with open(path) as f:
        m = re.search(r'#define %s "([^"]*)"' % name, f.read())
    return m.group(1)


AT = "@" + build_setting("VELK_VENDOR_DOMAIN")
RIJNDAEL = "rijndael-cbc@" + build_setting("VELK_RIJNDAEL_DOMAIN")


def hx(data):
    return data.hex() if data else "-"


def unhx(field):
    return b"" if field == "-" else bytes.fromhex(field)


def run_helper(commands):
    return harness.run([HELPER], input="".join(c + "\n" for c in commands).encode(), timeout=300)


def call(commands):
    """Runs the helper over command lines; returns the answer line of each."""
    proc = run_helper(commands)
    if proc.returncode != 0:
        raise AssertionError("cipher helper failed: %s" % proc.stderr.decode(errors="replace")[-2000:])
    answers = proc.stdout.decode().splitlines()
    if len(answers) != len(commands):
        raise AssertionError("cipher helper gave %d answers for %d commands" % (len(answers), len(commands)))
    return answers


def crypt_cmd(name, encrypt, key, iv, packets, aadlen=0, authlen=0):
    return "crypt %s %d %s %s %d %d %s" % (name, 1 if encrypt else 0, hx(key), "-" if iv is None else hx(iv),
                                           aadlen, authlen, " ".join(hx(p) for p in packets))


# --- references ------------------------------------------------------------

def lib_cipher(alg, mode, encrypt):
    c = Cipher(alg, mode)
    return c.encryptor() if encrypt else c.decryptor()


def des(key8, iv, encrypt):
    # Single DES is triple DES with three equal keys.
    return lib_cipher(algorithms.TripleDES(key8 * 3), modes.CBC(iv), encrypt)


def swap_words(data):
    return b"".join(data[i:i + 4][::-1] for i in range(0, len(data), 4))


class Stream:
    """A running reference cipher: update() keeps chains and positions."""

    def __init__(self, update):
        self.update = update


def ref_velk1_3des(key, encrypt):
    zero = bytes(8)
    k1, k2, k3 = key[0:8], key[8:16], key[0:8]
    if len(key) >= 24:
        if encrypt:
            k3 = key[16:24]
        else:
            k1 = key[16:24]
    s1, s2, s3 = des(k1, zero, encrypt), des(k2, zero, not encrypt), des(k3, zero, encrypt)
    return Stream(lambda d: s3.update(s2.update(s1.update(d))))


def ref_velk1_bf(key, encrypt):
    s = lib_cipher(algorithms.Blowfish(key), modes.CBC(bytes(8)), encrypt)
    return Stream(lambda d: swap_words(s.update(swap_words(d))))


def ref_rc4(key, discard, encrypt):
    s = lib_cipher(algorithms.ARC4(key), None, encrypt)
    s.update(bytes(discard))
    return Stream(s.update)


def ref_block(alg, mode):
    def make(key, iv, encrypt):
        return Stream(lib_cipher(alg(key), mode(iv), encrypt).update)
    return make


class RefGcm:
    """AES-GCM with a 4-byte clear length field and the nonce counter in its last 8 bytes."""

    def __init__(self, key, iv, encrypt):
        self.aead, self.fixed, self.counter, self.encrypt = AESGCM(key), iv[:4], int.from_bytes(iv[4:], "big"), encrypt

    def update(self, packet):
        nonce = self.fixed + self.counter.to_bytes(8, "big")
        self.counter = (self.counter + 1) % (1 << 64)
        aad, rest = packet[:4], packet[4:]
        if self.encrypt:
            return aad + self.aead.encrypt(nonce, rest, aad)
        return aad + self.aead.decrypt(nonce, rest, aad)


# name -> (block size, key length, IV length or 0 for none, reference maker(key, iv, encrypt))
CIPHERS = {
    "none": (8, 0, 0, lambda k, iv, e: Stream(lambda d: d)),
    "des": (8, 8, 0, lambda k, iv, e: Stream(des(k[:8], bytes(8), e).update)),
    "3des": (8, 32, 0, lambda k, iv, e: ref_velk1_3des(k, e)),
    "blowfish": (8, 32, 0, lambda k, iv, e: ref_velk1_bf(k, e)),
    "3des-cbc": (8, 24, 8, ref_block(algorithms.TripleDES, modes.CBC)),
    "blowfish-cbc": (8, 16, 8, ref_block(algorithms.Blowfish, modes.CBC)),
    "cast128-cbc": (8, 16, 8, ref_block(algorithms.CAST5, modes.CBC)),
    "arcfour": (8, 16, 8, lambda k, iv, e: ref_rc4(k, 0, e)),
    "arcfour128": (8, 16, 8, lambda k, iv, e: ref_rc4(k, 1536, e)),
    "arcfour256": (8, 32, 8, lambda k, iv, e: ref_rc4(k, 1536, e)),
    "aes128-cbc": (16, 16, 16, ref_block(algorithms.AES, modes.CBC)),
    "aes192-cbc": (16, 24, 16, ref_block(algorithms.AES, modes.CBC)),
    "aes256-cbc": (16, 32, 16, ref_block(algorithms.AES, modes.CBC)),
    RIJNDAEL: (16, 32, 16, ref_block(algorithms.AES, modes.CBC)),
    "aes128-ctr": (16, 16, 16, ref_block(algorithms.AES, modes.CTR)),
    "aes192-ctr": (16, 24, 16, ref_block(algorithms.AES, modes.CTR)),
    "aes256-ctr": (16, 32, 16, ref_block(algorithms.AES, modes.CTR)),
    "aes128-gcm" + AT: (16, 16, 12, RefGcm),
    "aes256-gcm" + AT: (16, 32, 12, RefGcm),
}


class CipherVectors(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(0x5eed)

    def packets(self, block, aadlen):
        # Several packets through one state: chains, counters and nonces carry over.
        return [self.rng.randbytes(aadlen + n * block) for n in (1, 3, 2, 8, 5)]

    def run_row(self, name, encrypt, key=None, iv=None):
        block, keylen, ivlen, ref = CIPHERS[name]
        gcm = name.startswith("aes") and "gcm" in name
        aadlen, authlen = (4, 16) if gcm else (0, 0)
        key = key if key is not None else self.rng.randbytes(keylen)
        if iv is None and ivlen:
            iv = self.rng.randbytes(ivlen)
        plain = self.packets(block, aadlen)
        if encrypt:
            r = ref(key, iv if iv is not None else bytes(max(ivlen, 8)), True)
            expected = [r.update(p) for p in plain]
            got = call([crypt_cmd(name, True, key, iv, plain, aadlen, authlen)])[0].split(" ")
        else:
            r = ref(key, iv if iv is not None else bytes(max(ivlen, 8)), True)
            cipher = [r.update(p) for p in plain]
            expected = plain
            got = call([crypt_cmd(name, False, key, iv, cipher, aadlen, authlen)])[0].split(" ")
        self.assertEqual([unhx(g) for g in got], expected, "%s %s" % (name, "encrypt" if encrypt else "decrypt"))

    def test_every_row_encrypts_like_the_reference(self):
        for name in CIPHERS:
            with self.subTest(name=name):
                self.run_row(name, True)

    def test_every_row_decrypts_what_the_reference_encrypted(self):
        for name in CIPHERS:
            with self.subTest(name=name):
                self.run_row(name, False)

    def test_gcm_counter_carries_and_wraps_in_its_last_eight_bytes(self):
        for iv in (bytes.fromhex("0102030400000000000000fe"), bytes.fromhex("01020304fffffffffffffffe")):
            for name in ("aes128-gcm" + AT, "aes256-gcm" + AT):
                with self.subTest(name=name, iv=iv.hex()):
                    self.run_row(name, True, iv=iv)

    def test_protocol1_3des_with_a_two_key_and_a_three_key_schedule(self):
        # 16 bytes: two keys (key files); 24 and 32 bytes: three keys, bytes 24-31 unused.
        for keylen in (16, 24, 32):
            for encrypt in (True, False):
                with self.subTest(keylen=keylen, encrypt=encrypt):
                    self.run_row("3des", encrypt, key=self.rng.randbytes(keylen))

    def test_des_uses_only_the_first_eight_key_bytes(self):
        self.run_row("des", True, key=self.rng.randbytes(16))

    def test_key_string_is_the_md5_of_the_passphrase(self):
        passphrase = b"correct horse battery staple"
        key = hashlib.md5(passphrase).digest()
        data = self.rng.randbytes(64)
        for name in ("3des", "blowfish", "des", "none"):
            with self.subTest(name=name):
                ref = CIPHERS[name][3](key, None, True)
                got = call(["keystring %s 1 %s %s" % (name, passphrase.hex(), data.hex())])[0]
                self.assertEqual(unhx(got), ref.update(data))

    def test_gcm_rejects_altered_length_field_and_tag(self):
        key, iv = self.rng.randbytes(16), self.rng.randbytes(12)
        packet = self.rng.randbytes(4 + 32)
        sealed = RefGcm(key, iv, True).update(packet)
        for pos in (0, 3, len(sealed) - 16, len(sealed) - 1):
            altered = bytearray(sealed)
            altered[pos] ^= 0x01
            with self.subTest(pos=pos):
                proc = run_helper([crypt_cmd("aes128-gcm" + AT, False, key, iv, [bytes(altered)], 4, 16)])
                self.assertEqual(proc.returncode, 255)
                self.assertIn(b"Decryption integrity check failed", proc.stderr)


# --- UMAC straight from RFC 4418 -------------------------------------------

M32 = (1 << 32) - 1
M64 = (1 << 64) - 1


def aes_block(key, block):
    return Cipher(algorithms.AES(key), modes.ECB()).encryptor().update(block)


def kdf(key, index, numbytes):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    n = (numbytes + 15) // 16
    return b"".join(enc.update(struct.pack(">QQ", index, i)) for i in range(1, n + 1))[:numbytes]


def pdf(key, nonce, taglen):
    index = int.from_bytes(nonce, "big") % (16 // taglen)
    if taglen in (4, 8):
        nonce = (int.from_bytes(nonce, "big") ^ index).to_bytes(len(nonce), "big")
    t = aes_block(kdf(key, 0, 16), nonce + bytes(16 - len(nonce)))
    return t[index * taglen:(index + 1) * taglen]


def nh(key, m):
    t = len(m) // 4
    mw = struct.unpack("<%dI" % t, m)  # the RFC's ENDIAN-SWAP of big-endian words
    kw = struct.unpack(">%dI" % t, key[:len(m)])
    y = 0
    for i in range(0, t, 8):
        for j in range(4):
            y += ((mw[i + j] + kw[i + j]) & M32) * ((mw[i + j + 4] + kw[i + j + 4]) & M32)
    return y & M64


def zeropad(s, n):
    return bytes(n) if not s else s + bytes(-len(s) % n)


def l1_hash(key, m):
    chunks = [m[i:i + 1024] for i in range(0, len(m), 1024)] or [b""]
    out = b"".join(struct.pack(">Q", (nh(key, c) + 8192) & M64) for c in chunks[:-1])
    return out + struct.pack(">Q", (nh(key, zeropad(chunks[-1], 32)) + 8 * len(chunks[-1])) & M64)


def poly(wordbits, maxwordrange, k, m):
    p = (1 << 64) - 59 if wordbits == 64 else (1 << 128) - 159
    wordbytes, offset, marker, y = wordbits // 8, (1 << wordbits) - p, p - 1, 1
    for i in range(0, len(m), wordbytes):
        w = int.from_bytes(m[i:i + wordbytes], "big")
        if w >= maxwordrange:
            y = (k * y + marker) % p
            y = (k * y + (w - offset)) % p
        else:
            y = (k * y + w) % p
    return y


def l2_hash(key, m):
    k64 = int.from_bytes(key[:8], "big") & 0x01FFFFFF01FFFFFF
    k128 = int.from_bytes(key[8:24], "big") & 0x01FFFFFF01FFFFFF01FFFFFF01FFFFFF
    if len(m) <= 1 << 17:
        y = poly(64, (1 << 64) - (1 << 32), k64, m)
    else:
        y = poly(64, (1 << 64) - (1 << 32), k64, m[:1 << 17])
        y = poly(128, (1 << 128) - (1 << 96), k128, y.to_bytes(16, "big") + zeropad(m[1 << 17:] + b"\x80", 16))
    return y.to_bytes(16, "big")


def l3_hash(k1, k2, m):
    p36 = (1 << 36) - 5
    y = sum(int.from_bytes(m[2 * i:2 * i + 2], "big") * (int.from_bytes(k1[8 * i:8 * i + 8], "big") % p36)
            for i in range(8)) % p36
    return ((y & M32) ^ int.from_bytes(k2, "big")).to_bytes(4, "big")


def uhash(key, m, taglen):
    iters = taglen // 4
    l1key, l2key = kdf(key, 1, 1024 + (iters - 1) * 16), kdf(key, 2, iters * 24)
    l3key1, l3key2 = kdf(key, 3, iters * 64), kdf(key, 4, iters * 4)
    out = b""
    for i in range(iters):
        a = l1_hash(l1key[16 * i:16 * i + 1024], m)
        b = bytes(8) + a if len(m) <= 1024 else l2_hash(l2key[24 * i:24 * i + 24], a)
        out += l3_hash(l3key1[64 * i:64 * i + 64], l3key2[4 * i:4 * i + 4], b)
    return out


def umac(key, m, nonce, taglen):
    return bytes(x ^ y for x, y in zip(uhash(key, m, taglen), pdf(key, nonce, taglen)))


class UmacVectors(unittest.TestCase):
    def test_reference_reproduces_rfc_vectors(self):
        # Keeps the reference honest before it judges our code.
        key, nonce = b"abcdefghijklmnop", b"bcdefghi"
        self.assertEqual(umac(key, b"a" * 3, nonce, 8).hex().upper(), "44B5CB542F220104")
        self.assertEqual(umac(key, b"abc" * 500, nonce, 16).hex().upper(), "8824A260C53C66A36C9260A62CB83AA1")

    def test_umac_agrees_with_the_reference_around_every_boundary(self):
        rng = random.Random(4418)
        # Chunk (1024), NH group (32), buffer (64) edges, several chunks, and past the
        # point where the L2 hash moves to its 128-bit polynomial (2^24 bytes).
        lengths = [0, 1, 31, 32, 33, 63, 64, 65, 1023, 1024, 1025, 2047, 2048, 2049, 5000,
                   (1 << 24), (1 << 24) + 1, (1 << 24) + 2048 + 3]
        commands, expected = [], []
        for n in lengths:
            m, key, nonce = rng.randbytes(n), rng.randbytes(16), rng.randbytes(8)
            for bits in (64, 128):
                if n > 5000 and bits == 64:
                    continue  # the long ones once: the polynomial is shared by both sizes
                commands.append("umac %d %s %s %s" % (bits, key.hex(), nonce.hex(), hx(m)))
                expected.append(umac(key, m, nonce, bits // 8).hex())
        self.assertEqual(call(commands), expected)


# --- MAC rows ----------------------------------------------------------------

# name -> (digest, bytes on the wire)
HMACS = {
    "hmac-sha1": ("sha1", 20),
    "hmac-sha1-96": ("sha1", 12),
    "hmac-sha2-256": ("sha256", 32),
    "hmac-sha2-512": ("sha512", 64),
    "hmac-md5": ("md5", 16),
    "hmac-md5-96": ("md5", 12),
    "hmac-ripemd160": ("ripemd160", 20),
    "hmac-ripemd160" + AT: ("ripemd160", 20),
    "hmac-sha1-etm" + AT: ("sha1", 20),
    "hmac-sha1-96-etm" + AT: ("sha1", 12),
    "hmac-sha2-256-etm" + AT: ("sha256", 32),
    "hmac-sha2-512-etm" + AT: ("sha512", 64),
    "hmac-md5-etm" + AT: ("md5", 16),
    "hmac-md5-96-etm" + AT: ("md5", 12),
    "hmac-ripemd160-etm" + AT: ("ripemd160", 20),
}
UMACS = {"umac-64" + AT: 8, "umac-128" + AT: 16, "umac-64-etm" + AT: 8, "umac-128-etm" + AT: 16}


class MacVectors(unittest.TestCase):
    def test_every_mac_row_against_the_reference(self):
        rng = random.Random(2122)
        commands, expected = [], []
        for name, (digest, maclen) in HMACS.items():
            size = hashlib.new(digest).digest_size
            for seqno, n in ((0, 0), (0x01020304, 16), (0xffffffff, 300)):
                key, data = rng.randbytes(size), rng.randbytes(n)
                commands.append("mac %s %s %d %s" % (name, key.hex(), seqno, hx(data)))
                full = hmac.new(key, struct.pack(">I", seqno) + data, digest).digest()
                expected.append(full[:maclen].hex())
        for name, taglen in UMACS.items():
            for seqno, n in ((0, 0), (5, 48), (0xffffffff, 1500)):
                key, data = rng.randbytes(16), rng.randbytes(n)
                commands.append("mac %s %s %d %s" % (name, key.hex(), seqno, hx(data)))
                expected.append(umac(key, data, struct.pack(">Q", seqno), taglen).hex())
        self.assertEqual(call(commands), expected)


if __name__ == "__main__":
    unittest.main()
