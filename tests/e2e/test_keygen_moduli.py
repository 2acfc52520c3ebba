"""velk-keygen -G and -T: one 512-bit candidate run shared by the tests (the
sieve passes every prime below 2^32, so any size takes the better part of a
minute under the sanitizers), screened into safe primes that openssl prime
confirms, with -W, -K, -j and -J."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness

KEYGEN = harness.program("velk-keygen")
WORK = None
CANDIDATES = None


def setUpModule():
    global WORK, CANDIDATES
    if not os.access(KEYGEN, os.X_OK):
        return
    WORK = tempfile.mkdtemp(prefix="velk-moduli-")
    CANDIDATES = os.path.join(WORK, "candidates")
    result = harness.run([KEYGEN, "-G", CANDIDATES, "-b", "512"], timeout=900)
    if result.returncode != 0:
        raise RuntimeError("velk-keygen -G: %s" % result.stderr.decode(errors="replace"))


def tearDownModule():
    if WORK is not None:
        shutil.rmtree(WORK, ignore_errors=True)


def fields(line):
    f = line.split()
    return {"time": f[0], "type": int(f[1]), "tests": int(f[2]), "tries": int(f[3]), "size": int(f[4]),
            "generator": int(f[5], 16), "number": int(f[6], 16)}


def is_prime(n):
    result = subprocess.run(["openssl", "prime", "-hex", "%X" % n], stdout=subprocess.PIPE, timeout=60)
    return result.stdout.decode().strip().endswith("is prime")


class ModuliTest(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        self.require_program(KEYGEN)

    def keygen(self, *args):
        proc = subprocess.run([KEYGEN] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=harness.program_env(), timeout=300)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def candidates(self):
        with open(CANDIDATES) as f:
            return f.read().splitlines()

    def screen(self, *args, source=None):
        """The moduli lines -T appends (to a fresh file) from source (default: all candidates)."""
        out = self.path("moduli")
        if os.path.exists(out):
            os.unlink(out)
        rc, _, err = self.keygen("-T", out, "-f", source or CANDIDATES, *args)
        self.assertEqual(rc, 0, err)
        with open(out) as f:
            return f.read().splitlines(), err

    def test_checks(self):
        rows = [
            (["-G", self.path("c"), "-b", 511], "Too few bits: 511 < 512"),
            (["-G", self.path("c"), "-b", 512, "-M", 7], "Invalid memory amount (min 8, max 127)"),
            (["-G", self.path("c"), "-b", 512, "-M", 128], "Invalid memory amount (min 8, max 127)"),
        ]
        for args, text in rows:
            with self.subTest(args=args):
                rc, out, err = self.keygen(*args)
                self.assertEqual(rc, 255)
                self.assertIn(text, err)
                self.assertIn("modulus candidate generation failed", err)
        rc, out, err = self.keygen("-T", self.path("m"), "-f", CANDIDATES, "-a", 3)
        self.assertEqual(rc, 255)
        self.assertIn("Minimum primality trials is 4", err)
        self.assertIn("modulus screening failed", err)
        rc, out, err = self.keygen("-T", self.path("m"), "-f", self.path("none"))
        self.assertEqual(rc, 255)
        self.assertIn('Couldn\'t open modulus candidate file "%s"' % self.path("none"), err)
        rc, out, err = self.keygen("-G", self.path("no", "dir"), "-b", 512)
        self.assertEqual(rc, 1)
        self.assertIn('Couldn\'t open modulus candidate file "%s"' % self.path("no", "dir"), err)

    def test_candidate_lines(self):
        lines = self.candidates()
        self.assertGreater(len(lines), 100)
        previous = 0
        for line in lines:
            f = fields(line)
            self.assertEqual((f["type"], f["tests"], f["size"], f["generator"]), (4, 2, 510, 0))
            self.assertEqual(len(f["time"]), 14)
            q = f["number"]
            self.assertEqual(q.bit_length(), 511)
            self.assertEqual(q % 2, 1)
            self.assertGreater(q, previous)
            previous = q
            # Neither q nor 2q + 1 has a small factor.
            for s in (3, 5, 7, 11, 13, 65521, 4294967291):
                self.assertNotEqual(q % s, 0)
                self.assertNotEqual((2 * q + 1) % s, 0)
        self.assertEqual(len({fields(l)["tries"] for l in lines}), 1)

    def test_screening(self):
        safe, err = self.screen()
        self.assertGreater(len(safe), 0)
        self.assertIn("safe primes of", err)
        for line in safe[:6]:
            f = fields(line)
            self.assertEqual((f["type"], f["tests"], f["tries"], f["size"]), (2, 6, 100, 511))
            p, g = f["number"], f["generator"]
            q = (p - 1) // 2
            self.assertEqual(p.bit_length(), 512)
            self.assertTrue(is_prime(p) and is_prime(q))
            self.assertIn(g, (2, 3, 5))
            self.assertEqual(pow(g, q, p), p - 1)
        # -W 2 keeps p mod 24 = 11.
        twos, _ = self.screen("-W", 2)
        self.assertGreater(len(twos), 0)
        self.assertTrue(all(fields(l)["number"] % 24 == 11 and fields(l)["generator"] == 2 for l in twos))
        self.assertEqual(sorted(fields(l)["number"] for l in twos),
                         sorted(fields(l)["number"] for l in safe if fields(l)["generator"] == 2))
        # Screening again adds the earlier trials.
        again, _ = self.screen("-a", 5, source=self.write_file("safe", "\n".join(safe[:2]) + "\n"))
        self.assertEqual([fields(l)["tries"] for l in again], [105, 105])

    def test_ranges_and_checkpoints(self):
        lines = self.candidates()
        self.write_file("first", "\n".join(lines[:40]) + "\n")
        everything, _ = self.screen(source=self.path("first"))
        by_line = {}
        for line in everything:
            p = fields(line)["number"]
            by_line[[i for i, c in enumerate(lines[:40]) if 2 * fields(c)["number"] + 1 == p][0] + 1] = p

        def expect(lo, hi):
            return sorted(p for n, p in by_line.items() if lo <= n <= hi)

        # -j skips up to its line with or without -K; -J bounds the count.
        got, _ = self.screen("-j", 10, "-J", 15, source=self.path("first"))
        self.assertEqual(sorted(fields(l)["number"] for l in got), expect(11, 25))
        got, _ = self.screen("-j", 30, source=self.path("first"))
        self.assertEqual(sorted(fields(l)["number"] for l in got), expect(31, 40))
        # A checkpoint from an interrupted run: the next run starts after it.
        checkpoint = self.write_file("checkpoint", "20\n")
        got, err = self.screen("-K", checkpoint, source=self.path("first"))
        self.assertIn("Loaded checkpoint from '%s' line 20" % checkpoint, err)
        self.assertEqual(sorted(fields(l)["number"] for l in got), expect(21, 40))
        self.assertFalse(os.path.exists(checkpoint))

    def test_lines_that_are_skipped(self):
        good = self.candidates()[:30]
        composite = good[0].split()
        composite[2] = "3"
        text = "\n".join(["# comment", "! bang", "short line", " ".join(composite)] + good) + "\n"
        got, err = self.screen("-v", "-v", source=self.write_file("mixed", text))
        plain, _ = self.screen(source=self.write_file("plain", "\n".join(good) + "\n"))
        self.assertEqual([fields(l)["number"] for l in got], [fields(l)["number"] for l in plain])
        self.assertIn("         1: comment or short line", err)
        self.assertIn("         2: comment or short line", err)
        self.assertIn("         3: comment or short line", err)
        self.assertIn("         4: known composite", err)


if __name__ == "__main__":
    unittest.main()
