"""The packet layer against paramiko's packetizer, an independent encoder of
the binary packet protocol: both directions under each cipher and MAC the
two share (encrypt-then-MAC included), with zlib and delayed compression,
across NEWKEYS."""

import hashlib
import os
import socket
import struct
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.backends import default_backend
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from paramiko.compress import ZlibCompressor, ZlibDecompressor
    from paramiko.message import Message
    from paramiko.packet import Packetizer

# name: (algorithm, key length, mode, block size, counter mode)
CIPHERS = {
    "aes128-ctr": (algorithms.AES, 16, modes.CTR, 16, True),
    "aes192-ctr": (algorithms.AES, 24, modes.CTR, 16, True),
    "aes256-ctr": (algorithms.AES, 32, modes.CTR, 16, True),
    "aes128-cbc": (algorithms.AES, 16, modes.CBC, 16, False),
    "aes192-cbc": (algorithms.AES, 24, modes.CBC, 16, False),
    "aes256-cbc": (algorithms.AES, 32, modes.CBC, 16, False),
    "3des-cbc": (algorithms.TripleDES, 24, modes.CBC, 8, False),
}

# name (a trailing "@" stands for our vendor domain): (digest, MAC length, key length, encrypt-then-MAC)
MACS = {
    "hmac-sha1": (hashlib.sha1, 20, 20, False),
    "hmac-sha1-96": (hashlib.sha1, 12, 20, False),
    "hmac-md5": (hashlib.md5, 16, 16, False),
    "hmac-md5-96": (hashlib.md5, 12, 16, False),
    "hmac-sha2-256": (hashlib.sha256, 32, 32, False),
    "hmac-sha2-512": (hashlib.sha512, 64, 64, False),
    "hmac-sha2-256-etm@": (hashlib.sha256, 32, 32, True),
    "hmac-sha2-512-etm@": (hashlib.sha512, 64, 64, True),
}

COMPRESSION = ("none", "zlib", "delayed")
SIZES = (0, 1, 15, 16, 17, 255, 4096, 4097, 32768)

MSG_NEWKEYS = 21
MSG_USERAUTH_REQUEST = 50
MSG_USERAUTH_SUCCESS = 52
MSG_CHANNEL_DATA = 94
MSG_CHANNEL_CLOSE = 97


class DirectionKeys:
    def __init__(self, cipher, mac):
        algo, keylen, _, block, _ = CIPHERS[cipher]
        self.key = os.urandom(keylen)
        self.iv = os.urandom(block)
        self.mac_key = os.urandom(MACS[mac][2])

    def args(self):
        return [self.key.hex(), self.iv.hex(), self.mac_key.hex()]


def engine(cipher, keys, encrypt):
    algo, _, mode, _, _ = CIPHERS[cipher]
    c = Cipher(algo(keys.key), mode(keys.iv), backend=default_backend())
    return c.encryptor() if encrypt else c.decryptor()


def message(ptype, *strings):
    m = Message()
    m.add_byte(bytes([ptype]))
    for s in strings:
        m.add_string(s)
    return m


class PacketParamikoTest(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_program(harness.helper("packet"))

    def start(self, cipher, mac, comp, c2s, s2c):
        ours, theirs = socket.socketpair()
        self.addCleanup(ours.close)
        argv = [harness.helper("packet"), str(theirs.fileno()), cipher, mac, comp] + c2s.args() + s2c.args()
        proc = self.procs.start(argv, pass_fds=(theirs.fileno(),))
        theirs.close()
        return proc, Packetizer(ours)

    def echo(self, pk, data, seq):
        pk.send_message(message(MSG_CHANNEL_DATA, data))
        ptype, reply = pk.read_message()
        self.assertEqual(ptype, MSG_CHANNEL_DATA)
        self.assertEqual(reply.get_int(), seq)
        self.assertEqual(reply.get_binary(), data[::-1])

    def exchange(self, cipher, mac, comp):
        c2s, s2c = DirectionKeys(cipher, mac), DirectionKeys(cipher, mac)
        proc, pk = self.start(cipher, mac, comp, c2s, s2c)
        digest, mac_len, _, etm = MACS[mac]
        block, ctr = CIPHERS[cipher][3], CIPHERS[cipher][4]
        seq = 0
        self.echo(pk, b"in the clear", seq)
        seq += 1

        pk.send_message(message(MSG_NEWKEYS))
        seq += 1
        pk.set_outbound_cipher(engine(cipher, c2s, True), block, digest, mac_len, c2s.mac_key, sdctr=ctr, etm=etm)
        if comp == "zlib":
            pk.set_outbound_compressor(ZlibCompressor())
        ptype, _ = pk.read_message()
        self.assertEqual(ptype, MSG_NEWKEYS)
        pk.set_inbound_cipher(engine(cipher, s2c, False), block, digest, mac_len, s2c.mac_key, etm=etm)
        if comp == "zlib":
            pk.set_inbound_compressor(ZlibDecompressor())
        if comp == "delayed":
            # Both sides compress from the packet after the server's success.
            self.echo(pk, b"before authentication", seq)
            seq += 1
            pk.send_message(message(MSG_USERAUTH_REQUEST))
            seq += 1
            ptype, _ = pk.read_message()
            self.assertEqual(ptype, MSG_USERAUTH_SUCCESS)
            pk.set_outbound_compressor(ZlibCompressor())
            pk.set_inbound_compressor(ZlibDecompressor())

        for size in SIZES:
            self.echo(pk, os.urandom(size) if size % 2 else bytes(size), seq)
            seq += 1
        pk.send_message(message(MSG_CHANNEL_CLOSE))
        self.assertEqual(proc.wait(timeout=harness.DEFAULT_TIMEOUT), 0, proc.stderr.read().decode())

    def test_every_shared_cipher_and_mac(self):
        i = 0
        for cipher in CIPHERS:
            for mac in MACS:
                comp = COMPRESSION[i % len(COMPRESSION)]
                i += 1
                with self.subTest(cipher=cipher, mac=mac, comp=comp):
                    self.exchange(cipher, mac, comp)

    def test_each_compression_under_encrypt_then_mac(self):
        for comp in COMPRESSION:
            with self.subTest(comp=comp):
                self.exchange("aes256-ctr", "hmac-sha2-512-etm@", comp)


if __name__ == "__main__":
    unittest.main()
