"""duvex on its own pipes: a Python speaker of the copy protocol against the
receiving end (duvex -t) and the sending end (duvex -f), stand-in transports
(-S) that run the remote duvex locally or play a hostile sender, and local
copies through cp.
"""

import hashlib
import os
import signal
import stat
import subprocess
import time
import unittest

import harness

TIMEOUT = 60.0


def duvex_argv(*args):
    return [harness.program("duvex")] + list(args)


class Speaker:
    """The other end of one duvex -t or -f, over its standard input and output."""

    def __init__(self, test, args, cwd=None):
        self.proc = subprocess.Popen(duvex_argv(*args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=cwd, env=harness.program_env())
        test.addCleanup(self.close)

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.proc.stdout.read(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def line(self):
        return self.proc.stdout.readline()

    def ack(self):
        """One acknowledgement: b"" for success, else its text line."""
        b = self.read(1)
        if b == b"\0":
            return b""
        return b + self.line()

    def finish(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        err = self.proc.stderr.read().decode(errors="replace")
        rest = self.proc.stdout.read()
        return self.proc.wait(TIMEOUT), rest, err

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass


@unittest.skipUnless(harness.have_program("duvex"), "duvex not built")
class DuvexCase(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        self.addCleanup(os.umask, os.umask(0o022))
        self.dst = self.path("dst")
        os.mkdir(self.dst)
        # A transport that runs the remote command here, with duvex on PATH.
        self.transport = self.write_file(
            "transport", "#!/bin/sh\necho \"$@\" >> %s\nwhile [ \"$1\" != -- ]; do shift; done\nshift 2\n"
            "PATH=%s:$PATH exec sh -c \"$*\"\n" % (self.path("transport.log"), os.path.dirname(
                harness.program("duvex"))), mode=0o755)

    def sink(self, *flags):
        sp = Speaker(self, ["-t"] + list(flags) + [self.dst])
        self.assertEqual(sp.read(1), b"\0")
        return sp

    def run_duvex(self, *args, cwd=None):
        result = subprocess.run(duvex_argv(*args), cwd=cwd or self.tmp, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=TIMEOUT,
                                env=harness.program_env())
        return result.returncode, result.stderr.decode(errors="replace")


class SinkTests(DuvexCase):

    def test_file_modes_and_truncation(self):
        with open(os.path.join(self.dst, "old"), "wb") as f:
            f.write(b"x" * 1000)
        sp = self.sink()
        for name, mode, data in (("ro", "0444", b"read only"), ("old", "0644", b"short"), ("empty", "0600", b"")):
            sp.send(b"C%s %d %s\n" % (mode.encode(), len(data), name.encode()))
            self.assertEqual(sp.ack(), b"")
            sp.send(data + b"\0")
            self.assertEqual(sp.ack(), b"")
        rc, rest, err = sp.finish()
        self.assertEqual(rc, 0, err)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dst, "ro")).st_mode), 0o444)
        with open(os.path.join(self.dst, "old"), "rb") as f:
            self.assertEqual(f.read(), b"short")
        self.assertEqual(os.path.getsize(os.path.join(self.dst, "empty")), 0)

    def test_times_directories_and_nesting(self):
        sp = self.sink("-r", "-p")
        for record in (b"T1400000000 0 1500000000 0\n", b"D0750 0 d\n", b"T1300000000 0 1300000000 0\n",
                       b"C0600 3 f\n"):
            sp.send(record)
            self.assertEqual(sp.ack(), b"", record)
        sp.send(b"abc\0")
        self.assertEqual(sp.ack(), b"")
        sp.send(b"E\n")
        self.assertEqual(sp.ack(), b"")
        rc, rest, err = sp.finish()
        self.assertEqual(rc, 0, err)
        st = os.stat(os.path.join(self.dst, "d"))
        self.assertEqual((stat.S_IMODE(st.st_mode), int(st.st_mtime)), (0o750, 1400000000))
        st = os.stat(os.path.join(self.dst, "d", "f"))
        self.assertEqual((stat.S_IMODE(st.st_mode), int(st.st_mtime)), (0o600, 1300000000))

    def test_refused_names(self):
        for records, name in (([b"C0644 1 ..\n"], ".."), ([b"C0644 1 a/b\n"], "a/b"), ([b"C0644 1 \n"], ""),
                              ([b"D0755 0 d\n", b"D0777 0 .\n"], "."), ([b"D0755 0 d\n", b"C0644 1 \n"], "")):
            with self.subTest(records=records):
                sp = self.sink("-r", "-p")
                for r in records[:-1]:
                    sp.send(r)
                    self.assertEqual(sp.ack(), b"")
                sp.send(records[-1])
                self.assertEqual(sp.ack(), b"\x01duvex: error: unexpected filename: %s\n" % name.encode())
                rc, rest, err = sp.finish()
                self.assertEqual(rc, 1)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dst, "d")).st_mode), 0o755)

    def test_protocol_errors(self):
        cases = (
            (b"\n", "unexpected <newline>"),
            (b"C0644 1 x\nE\nC", "expected control record"),
            (b"D0755 0 d\n", "received directory without -r"),
            (b"C06x4 1 x\n", "bad mode"),
            (b"C06444 1 x\n", "mode not delimited"),
            (b"C0644 12x x\n", "size not delimited"),
            (b"C0644 99999999999999999999 x\n", "size out of range"),
            (b"T1 0 2\n", "atime.sec not delimited"),
            (b"T1 0 2 0 \n", "atime.usec not delimited"),
        )
        for data, message in cases:
            with self.subTest(data=data):
                sp = self.sink()
                if data.startswith(b"C0644 1 x\n"):
                    sp.send(b"C0644 1 x\n")
                    sp.ack()
                    sp.send(b"y\0")
                    sp.ack()
                    data = data[len(b"C0644 1 x\n"):]
                    if data.startswith(b"E"):
                        data = b"Q\n"
                sp.send(data)
                rc, rest, err = sp.finish()
                self.assertEqual(rc, 1)
                self.assertIn(b"duvex: protocol error: %s\n" % message.encode(), rest)

    def test_messages_from_the_sender(self):
        sp = self.sink()
        sp.send(b"\x01duvex: foo: No such file\nC0644 2 ok\n")
        self.assertEqual(sp.ack(), b"")
        sp.send(b"ok\0")
        self.assertEqual(sp.ack(), b"")
        rc, rest, err = sp.finish()
        self.assertEqual(rc, 1)
        self.assertTrue(os.path.exists(os.path.join(self.dst, "ok")))
        sp = self.sink()
        sp.send(b"\x02fatal\nC0644 2 no\n")
        rc, rest, err = sp.finish()
        self.assertEqual(rc, 1)
        self.assertFalse(os.path.exists(os.path.join(self.dst, "no")))
        # Plain text first (a shell's greeting, say) ends the copy.
        sp = self.sink()
        sp.send(b"Welcome to the machine\n")
        rc, rest, err = sp.finish()
        self.assertEqual(rc, 1)
        self.assertIn(b"duvex: Welcome to the machine\n", rest)


class SourceTests(DuvexCase):

    def source(self, *args):
        sp = Speaker(self, ["-f"] + list(args), cwd=self.tmp)
        sp.send(b"\0")
        return sp

    def test_records_and_data(self):
        data = os.urandom(40000)
        p = self.write_file("file", data, mode=0o640)
        os.utime(p, (1500000000, 1400000000))
        sp = self.source("-p", p)
        self.assertEqual(sp.line(), b"T1400000000 0 1500000000 0\n")
        sp.send(b"\0")
        self.assertEqual(sp.line(), b"C0640 40000 file\n")
        sp.send(b"\0")
        self.assertEqual(sp.read(40000), data)
        self.assertEqual(sp.read(1), b"\0")
        sp.send(b"\0")
        rc, rest, err = sp.finish()
        self.assertEqual((rc, rest), (0, b""), err)

    def test_name_with_newline_is_encoded(self):
        self.write_file("a\nb", b"z")
        sp = self.source("a\nb")
        self.assertEqual(sp.line(), b"C0644 1 a\\^Jb\n")
        sp.send(b"\0")
        self.assertEqual(sp.read(2), b"z\0")
        sp.send(b"\0")
        self.assertEqual(sp.finish()[0], 0)

    def test_shrinking_file_is_padded_with_zeros(self):
        self.write_file("first", os.urandom(100000))
        p = self.write_file("second", os.urandom(50000))
        sp = self.source("first", "second")
        self.assertEqual(sp.line(), b"C0644 100000 first\n")
        sp.send(b"\0")
        sp.read(100001)
        sp.send(b"\0")
        self.assertEqual(sp.line(), b"C0644 50000 second\n")
        os.truncate(p, 1000)
        sp.send(b"\0")
        data = sp.read(50000)
        with open(p, "rb") as f:
            self.assertEqual(data[:1000], f.read())
        # No bytes of the first file (or of anything else) stand in for the rest.
        self.assertEqual(data[1000:], b"\0" * 49000)
        self.assertEqual(sp.line(), b"\x01duvex: second: Input/output error\n")
        sp.send(b"\0")
        self.assertEqual(sp.finish()[0], 1)

    def test_too_long_entry_names_are_skipped(self):
        # A directory path of 1040 bytes: an entry of 58 bytes still fits
        # (1099 with the '/'), one of 59 does not.
        base = "/".join(["d" * 102] * 10) + "/" + "e" * 10
        self.assertEqual(len(base), 1040)
        os.makedirs(self.path(base))
        for name in ("s" * 57, "l" * 58):
            with open(self.path(base, name), "w") as f:
                f.write("x")
        sp = self.source("-r", base)
        self.assertEqual(sp.line(), b"D0755 0 eeeeeeeeee\n")
        sp.send(b"\0")
        seen = []
        while True:
            line = sp.line()
            if line in (b"E\n", b""):
                sp.send(b"\0")
                break
            seen.append(line)
            if line.startswith(b"C"):
                sp.send(b"\0")
                self.assertEqual(sp.read(2), b"x\0")
                sp.send(b"\0")
        self.assertEqual(sp.finish()[0], 1)
        self.assertIn(b"C0644 1 " + b"s" * 57 + b"\n", seen)
        self.assertIn(b"\x01duvex: %s/%s: name too long\n" % (base.encode(), b"l" * 58), seen)

    def test_refused_sources(self):
        os.mkdir(self.path("dir"))
        os.mkfifo(self.path("fifo"))
        sp = self.source("dir", "fifo", "missing")
        self.assertEqual(sp.line(), b"\x01duvex: dir: not a regular file\n")
        self.assertEqual(sp.line(), b"\x01duvex: fifo: not a regular file\n")
        self.assertEqual(sp.line(), b"\x01duvex: missing: No such file or directory\n")
        self.assertEqual(sp.finish()[0], 1)


class DriverTests(DuvexCase):

    def test_both_directions_through_a_transport(self):
        src = self.path("src")
        os.makedirs(os.path.join(src, "sub"))
        for name, mode in (("a", 0o600), ("sub/b", 0o755)):
            p = os.path.join(src, name)
            with open(p, "wb") as f:
                f.write(os.urandom(70000))
            os.chmod(p, mode)
            os.utime(p, (1500000000, 1400000000))
        rc, err = self.run_duvex("-S", self.transport, "-r", "-p", src, "host:%s" % self.dst)
        self.assertEqual(rc, 0, err)
        back = self.path("back")
        rc, err = self.run_duvex("-S", self.transport, "-r", "-p", "host:%s/src" % self.dst, back)
        self.assertEqual(rc, 0, err)
        for name, mode in (("a", 0o600), ("sub/b", 0o755)):
            for copy in (os.path.join(self.dst, "src", name), os.path.join(back, name)):
                self.assertEqual(harness.sha256_file(copy), harness.sha256_file(os.path.join(src, name)))
                st = os.stat(copy)
                self.assertEqual((stat.S_IMODE(st.st_mode), int(st.st_mtime)), (mode, 1400000000))
        with open(self.path("transport.log")) as f:
            log = f.read()
        self.assertIn("-x -oForwardAgent=no -oPermitLocalCommand=no -oClearAllForwardings=yes -- host "
                      "duvex -r -p -t %s" % self.dst, log)

    def test_dash_names_and_several_sources(self):
        self.write_file("-dash", b"dash")
        os.mkdir(self.path("-tdir"))
        rc, err = self.run_duvex("-S", self.transport, "--", "-dash", "host:-tdir")
        self.assertEqual(rc, 0, err)
        with open(self.path("-tdir", "-dash"), "rb") as f:
            self.assertEqual(f.read(), b"dash")
        with open(self.path("transport.log")) as f:
            self.assertIn("duvex -t -- -tdir", f.read())
        self.write_file("one", b"1")
        self.write_file("plain", b"p")
        rc, err = self.run_duvex("-S", self.transport, "one", "-dash", "host:%s" % self.path("plain"))
        self.assertEqual(rc, 1)
        self.assertIn("%s: Not a directory" % self.path("plain"), err)

    def test_hostile_sender_names(self):
        """A sender asked for "wanted" that sends other names is stopped."""
        fake = self.write_file("fake", "#!/usr/bin/python3\nimport os, sys\nout = sys.stdout.buffer\n"
                               "name = os.environ['FAKE_NAME'].encode()\n"
                               "assert sys.stdin.buffer.read(1) == b'\\0'\n"
                               "out.write(b'C0644 4 ' + name + b'\\n'); out.flush()\n"
                               "if sys.stdin.buffer.read(1) != b'\\0': sys.exit(0)\n"
                               "out.write(b'evil\\0'); out.flush(); sys.stdin.buffer.read(1)\n", mode=0o755)
        cases = (
            ("wanted", ".bashrc", False),
            ("wanted", "wanted", True),
            ("wanted//", "wanted", True),
            ("*.txt", "a.txt", True),
            ("*.txt", "a.sh", False),
            ("*", ".bashrc", False),
            (".*", ".bashrc", True),
            ("~", "home", True),
            ("{x,y}.c", "y.c", True),
            ("{x,y}.c", "z.c", False),
            ("'$(echo q)'", "anything", True),  # the remote shell expands it: no check
        )
        for asked, sent, accepted in cases:
            with self.subTest(asked=asked, sent=sent):
                dest = self.path("hostile-%d" % abs(hash((asked, sent))))
                os.mkdir(dest)
                result = subprocess.run(duvex_argv("-S", fake, "host:dir/" + asked, dest), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT,
                                        env=harness.program_env({"FAKE_NAME": sent}))
                err = result.stderr.decode(errors="replace")
                self.assertEqual(os.path.exists(os.path.join(dest, sent)), accepted, err)
                if not accepted:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn("error: unexpected filename: %s" % sent, err)

    def test_suspend_passes_to_the_transport(self):
        """SIGTSTP stops the transport first, then duvex; both go on together."""
        gate = self.path("gate")
        transport = self.write_file(
            "slow-transport", "#!/bin/sh\nwhile [ ! -e %s ]; do sleep 0.05; done\n"
            "while [ \"$1\" != -- ]; do shift; done\nshift 2\nPATH=%s:$PATH exec sh -c \"$*\"\n"
            % (gate, os.path.dirname(harness.program("duvex"))), mode=0o755)
        self.write_file("payload", os.urandom(10000))
        proc = subprocess.Popen(duvex_argv("-S", transport, "payload", "host:%s" % self.dst), cwd=self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=harness.program_env(), preexec_fn=os.setpgrp)  # a group that can be stopped
        self.addCleanup(lambda: proc.poll() is None and (os.killpg(proc.pid, signal.SIGKILL), proc.wait()))

        def state(pid):
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0]

        def children(pid):
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                return [int(c) for c in f.read().split()]

        # Wait until the transport runs and duvex waits for its ready byte.
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and not (children(proc.pid) and state(proc.pid) == "S"):
            time.sleep(0.02)
        child = children(proc.pid)[0]
        os.kill(proc.pid, signal.SIGTSTP)
        while state(proc.pid) != "T" and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(state(child), "T")
        self.assertEqual(state(proc.pid), "T")
        with open(gate, "w"):
            pass
        os.killpg(proc.pid, signal.SIGCONT)
        out, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(harness.sha256_file(os.path.join(self.dst, "payload")), harness.sha256_file(self.path("payload")))

    def test_local_copies_by_cp(self):
        src = self.path("tree")
        os.makedirs(os.path.join(src, "x"))
        p = self.write_file("tree/x/f", b"data", mode=0o604)
        os.utime(p, (1500000000, 1400000000))
        rc, err = self.run_duvex("-r", "-p", src, self.path("copy"))
        self.assertEqual(rc, 0, err)
        st = os.stat(self.path("copy", "x", "f"))
        self.assertEqual((stat.S_IMODE(st.st_mode), int(st.st_mtime)), (0o604, 1400000000))
        rc, err = self.run_duvex(self.path("missing"), self.path("copy2"))
        self.assertEqual(rc, 1)

    def test_usage(self):
        for args in (("-l", "0", "a", "b"), ("-l", "104857601", "a", "b"), ("a",), ("-Z", "a", "b")):
            with self.subTest(args=args):
                rc, err = self.run_duvex(*args)
                self.assertEqual(rc, 1)
                self.assertIn("usage: duvex", err)


if __name__ == "__main__":
    unittest.main()
