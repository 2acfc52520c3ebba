"""The wire encodings and base64 agree with independent encoders.

The wire helper runs our encoders and decoders; asyncssh's packet encoders,
paramiko's messages, python3-cryptography's EC points and Python's base64
module are the references.
"""

import base64
import os
import random
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from asyncssh.packet import MPInt, SSHPacket, String, UInt32, UInt64
    import paramiko
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HELPER = harness.helper("wire")


def hx(data):
    return data.hex() if data else "-"


def unhx(field):
    return b"" if field == "-" else bytes.fromhex(field)


def call(commands):
    """Runs the helper over a list of command lines; returns one answer each."""
    proc = harness.run([HELPER], input="".join(c + "\n" for c in commands).encode(), timeout=120)
    if proc.returncode != 0:
        raise AssertionError("wire helper failed: %s" % proc.stderr.decode(errors="replace")[-2000:])
    answers = proc.stdout.decode().splitlines()
    if len(answers) != len(commands):
        raise AssertionError("wire helper gave %d answers for %d commands" % (len(answers), len(commands)))
    for cmd, ans in zip(commands, answers):
        if ans == "BAD":
            raise AssertionError("wire helper could not parse: %s" % cmd[:200])
    return answers


def ok_fields(answer):
    """The fields of an OK answer, or None for ERR."""
    if answer == "ERR":
        return None
    head, *fields = answer.split(" ")
    assert head == "OK", answer
    return fields


def int_hex(value):
    return "%x" % value if value >= 0 else "-%x" % -value


MPINT_VALUES = [
    0, 1, 0x7f, 0x80, 0xff, 0x100, 0x7fff, 0x8000, 2**31, 2**32 - 1, 2**63, 2**64 - 1,
    2**(8 * 8191) - 1,          # 8192 bytes on the wire with its leading zero
    2**(8 * 8192 - 2),          # 8192 bytes, top bit clear
    2**(8 * 8192 - 1),          # 8193 bytes on the wire: the reader refuses it
    2**(8 * 8193) - 1,
]


def random_values(seed, count, max_bits):
    rng = random.Random(seed)
    return [rng.getrandbits(rng.randint(1, max_bits)) for _ in range(count)]


class WireEncodings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(HELPER, os.X_OK):
            raise AssertionError("missing %s: build the tree first" % HELPER)

    def test_integers_both_directions(self):
        u32 = [0, 1, 0x7f, 0x80, 0xff, 0x7fffffff, 0x80000000, 0xffffffff]
        u64 = [0, 1, 0xffffffff, 2**32, 2**63 - 1, 2**63, 2**64 - 1]
        table = [("int", v, UInt32(v)) for v in u32] + [("int64", v, UInt64(v)) for v in u64]
        cmds = []
        for kind, value, wire in table:
            cmds.append("put_%s %d" % (kind, value))
            cmds.append("get_%s %s" % (kind, hx(wire + b"\xee")))
        answers = call(cmds)
        for i, (kind, value, wire) in enumerate(table):
            with self.subTest(kind=kind, value=value):
                self.assertEqual(ok_fields(answers[2 * i]), [wire.hex()])
                self.assertEqual(ok_fields(answers[2 * i + 1]), [str(value), "ee"])
                pkt = SSHPacket(unhx(ok_fields(answers[2 * i])[0]))
                self.assertEqual(pkt.get_uint32() if kind == "int" else pkt.get_uint64(), value)
                pkt.check_end()
        # Short input is refused by every integer reader.
        self.assertEqual(call(["get_int 010203", "get_int64 01020304050607", "get_short 01", "get_char -"]),
                         ["ERR"] * 4)

    def test_strings_both_directions(self):
        values = [b"", b"\x00", b"abc", bytes(range(256)), b"\xff" * 70000, os.urandom(262144)]
        cmds = []
        for v in values:
            cmds.append("put_string %s" % hx(v))
            cmds.append("get_string %s" % hx(String(v) + b"\x01"))
            cmds.append("get_string_ptr %s" % hx(String(v)))
        answers = call(cmds)
        for i, v in enumerate(values):
            with self.subTest(length=len(v)):
                put, get, get_ptr = answers[3 * i:3 * i + 3]
                self.assertEqual(unhx(ok_fields(put)[0]), String(v))
                pkt = SSHPacket(unhx(ok_fields(put)[0]))
                self.assertEqual(pkt.get_string(), v)
                pkt.check_end()
                self.assertEqual([unhx(f) for f in ok_fields(get)], [v, b"\x01"])
                self.assertEqual([unhx(f) for f in ok_fields(get_ptr)], [v, b""])

    def test_string_limits_and_truncation(self):
        over = String(b"x" * 262145)
        answers = call([
            "get_string %s" % hx(over),
            "get_string_ptr %s" % hx(over),
            "get_string %s" % hx(String(b"abcdef")[:-1]),
            # A length past the data is refused, not fatal: the helper lives on.
            "get_string_ptr %s" % hx(String(b"abcdef")[:-1]),
            "get_cstring %s" % hx(String(b"a\x00b")),
            "get_cstring %s" % hx(String(b"ab\x00")),
            "put_cstring %s" % hx(b"user@host"),
        ])
        self.assertEqual(answers[:5], ["ERR"] * 5)
        self.assertEqual(ok_fields(answers[5]), ["616200", "-"])
        self.assertEqual(unhx(ok_fields(answers[6])[0]), String(b"user@host"))

    def test_mpint_matches_asyncssh(self):
        values = MPINT_VALUES + random_values(1, 300, 4200)
        cmds = []
        for v in values:
            cmds.append("put_mpint %s" % int_hex(v))
            cmds.append("get_mpint %s" % hx(MPInt(v) + b"\x42"))
        answers = call(cmds)
        for i, v in enumerate(values):
            with self.subTest(bits=v.bit_length(), low=v & 0xffff):
                wire = MPInt(v)
                self.assertEqual(unhx(ok_fields(answers[2 * i])[0]), wire)
                self.assertEqual(SSHPacket(wire).get_mpint(), v)
                got = ok_fields(answers[2 * i + 1])
                if len(wire) - 4 <= 8192:
                    self.assertEqual(got, [int_hex(v), "42"])
                else:
                    self.assertIsNone(got)
        self.assertEqual(MPInt(0), b"\x00\x00\x00\x00")
        self.assertEqual(MPInt(0x80), bytes.fromhex("000000020080"))

    def test_mpint_refusals_and_lenient_input(self):
        table = [
            # (command, expected value hex or None)
            ("put_mpint -1", None),
            ("put_mpint -%x" % 2**200, None),
            ("get_mpint %s" % hx(MPInt(-1)), None),
            ("get_mpint %s" % hx(MPInt(-0x80)), None),
            ("get_mpint %s" % hx(MPInt(-(2**100)),), None),
            ("get_mpint %s" % hx(String(b"\x80")), None),
            ("get_mpint 00000003aabb", None),
            ("get_mpint %s" % hx(String(b"\x00\x00\x00\x7f")), "7f"),
            ("get_mpint %s" % hx(String(b"\x00" * 8191 + b"\x05")), "5"),
            ("get_mpint %s" % hx(String(b"\x00" * 8192 + b"\x05")), None),
            ("get_mpint %s" % hx(String(b"\x00")), "0"),
        ]
        answers = call([c for c, _ in table])
        for (cmd, want), ans in zip(table, answers):
            with self.subTest(cmd=cmd[:40]):
                got = ok_fields(ans)
                self.assertEqual(None if got is None else got[0], want)
        # asyncssh reads the redundant leading zeros to the same value.
        self.assertEqual(SSHPacket(String(b"\x00\x00\x00\x7f")).get_mpint(), 0x7f)

    def test_mpint_against_paramiko_by_value(self):
        values = [0, 1, 0x80, 0xff, 2**64 - 1] + random_values(2, 100, 2100)
        cmds = []
        for v in values:
            m = paramiko.Message()
            m.add_mpint(v)
            cmds.append("put_mpint %s" % int_hex(v))
            cmds.append("get_mpint %s" % hx(m.asbytes()))
        answers = call(cmds)
        for i, v in enumerate(values):
            with self.subTest(value=v if v < 2**64 else v.bit_length()):
                ours = paramiko.Message(unhx(ok_fields(answers[2 * i])[0]))
                self.assertEqual(ours.get_mpint(), v)
                self.assertEqual(ours.get_remainder(), b"")
                self.assertEqual(ok_fields(answers[2 * i + 1]), [int_hex(v), "-"])

    def test_ec_points_match_cryptography(self):
        curves = [("nistp256", ec.SECP256R1(), 65), ("nistp384", ec.SECP384R1(), 97),
                  ("nistp521", ec.SECP521R1(), 133)]
        table = []
        for name, curve, octets in curves:
            for _ in range(4):
                pub = ec.generate_private_key(curve).public_key()
                table.append((name, octets, pub))
        cmds = []
        for name, _, pub in table:
            nums = pub.public_numbers()
            raw = pub.public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
            cmds.append("put_ecpoint %s %x %x" % (name, nums.x, nums.y))
            cmds.append("get_ecpoint %s %s" % (name, hx(String(raw) + b"\x07")))
        answers = call(cmds)
        for i, (name, octets, pub) in enumerate(table):
            with self.subTest(curve=name, i=i):
                nums = pub.public_numbers()
                raw = pub.public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
                self.assertEqual(len(raw), octets)
                self.assertEqual(unhx(ok_fields(answers[2 * i])[0]), String(raw))
                self.assertEqual(ok_fields(answers[2 * i + 1]), ["%x" % nums.x, "%x" % nums.y, "07"])

    def test_ec_points_refused(self):
        p256 = ec.generate_private_key(ec.SECP256R1()).public_key()
        p384 = ec.generate_private_key(ec.SECP384R1()).public_key()
        raw = p256.public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
        off_curve = raw[:-1] + bytes([raw[-1] ^ 1])
        compressed = p256.public_bytes(Encoding.X962, PublicFormat.CompressedPoint)
        other_curve = p384.public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
        for label, body in [("empty", b""), ("134 bytes", b"\x04" * 134), ("compressed", compressed),
                            ("off the curve", off_curve), ("another curve's point", other_curve),
                            ("truncated", raw[:-1])]:
            with self.subTest(label):
                self.assertEqual(call(["get_ecpoint nistp256 %s" % hx(String(body))]), ["ERR"])


def python_dump(data):
    text = base64.b64encode(data).decode()
    return "".join(text[i:i + 70] + "\n" for i in range(0, len(text), 70)) or "\n"


class Base64AgainstPython(unittest.TestCase):
    def test_encode_decode_random_inputs(self):
        rng = random.Random(3)
        inputs = [b""] + [bytes(rng.getrandbits(8) for _ in range(n)) for n in list(range(1, 80)) + [1000, 4099]]
        cmds = []
        for data in inputs:
            enc = base64.b64encode(data)
            cmds.append("b64_ntop %s" % hx(data))
            cmds.append("b64_pton %s %d" % (hx(enc), len(data)))  # exactly enough room
            cmds.append("b64_pton %s" % hx(base64.encodebytes(data)))  # line breaks every 76
            cmds.append("dump_base64 %s" % hx(data))
        answers = call(cmds)
        for i, data in enumerate(inputs):
            with self.subTest(length=len(data)):
                ntop, pton, pton_lines, dump = answers[4 * i:4 * i + 4]
                self.assertEqual(unhx(ok_fields(ntop)[0]), base64.b64encode(data))
                self.assertEqual(unhx(ok_fields(pton)[0]), data)
                self.assertEqual(unhx(ok_fields(pton_lines)[0]), data)
                self.assertEqual(unhx(ok_fields(dump)[0]).decode(), python_dump(data))

    def test_invalid_texts_refused_like_a_strict_decoder(self):
        for text in [b"Y=", b"YW=", b"YWI", b"YW*j", b"Y===", b"YQ==YQ=="]:
            with self.subTest(text=text):
                with self.assertRaises(Exception):
                    base64.b64decode(text, validate=True)
                self.assertEqual(call(["b64_pton %s" % hx(text)]), ["ERR"])

    def test_uudecode_first_word(self):
        answers = call(["uudecode %s" % hx(b"AAAA user@host"),
                        "uudecode %s" % hx(b"\t" + base64.b64encode(b"key blob") + b" comment")])
        self.assertEqual(ok_fields(answers[0]), [hx(b"\x00\x00\x00")])
        self.assertEqual(ok_fields(answers[1]), [hx(b"key blob")])


if __name__ == "__main__":
    unittest.main()
