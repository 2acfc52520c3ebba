"""The client's host-key questions, answered on a pseudo-terminal as a
person would, and what the answers leave in the known-hosts file."""

import fcntl
import os
import pty
import select
import termios
import time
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

ADDR = "192.0.2.10"
QUESTION = "Are you sure you want to continue connecting (yes/no)? "


def make_controlling_tty():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class HostKeyPromptTest(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        if asyncssh is None:
            self.skipTest("asyncssh is not installed")
        self.helper = harness.helper("hostkey")
        self.require_program(self.helper)
        self.known = self.path("known_hosts")
        self.keys = {}
        for name in ("a", "b"):
            key = asyncssh.generate_private_key("ecdsa-sha2-nistp256")
            self.keys[name] = key
            self.write_file(name + ".pub", key.export_public_key())

    def line(self, name):
        return self.keys[name].export_public_key().decode().strip()

    def fingerprint(self, name):
        return self.keys[name].get_fingerprint("md5")[len("MD5:"):]

    def run_on_pty(self, key, options, answers, host="h"):
        """Runs the check on a new terminal; answers is a list of (text to
        wait for, line to type). Returns the exit status and the output."""
        argv = [self.helper, "-o", "UserKnownHostsFile=%s" % self.known,
                "-o", "GlobalKnownHostsFile=%s" % self.path("none")]
        for o in options:
            argv += ["-o", o]
        argv += [host, ADDR, "22", self.path(key + ".pub")]
        master, slave = pty.openpty()
        proc = self.procs.start(argv, stdin=slave, stdout=slave, stderr=slave, preexec_fn=make_controlling_tty)
        os.close(slave)
        self.addCleanup(os.close, master)
        output = b""
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        pending = list(answers)
        seen = 0  # output before this offset was already answered

        def read_some():
            nonlocal output
            ready, _, _ = select.select([master], [], [], 0.2)
            if not ready:
                return True
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return False
            output += chunk
            return bool(chunk)

        while time.monotonic() < deadline:
            if pending and output.find(pending[0][0].encode(), seen) != -1:
                wait_for, answer = pending.pop(0)
                # Only what follows this question may satisfy the next one.
                seen = output.find(wait_for.encode(), seen) + len(wait_for)
                os.write(master, answer.encode() + b"\n")
                continue
            if not read_some() and proc.poll() is not None:
                break
        proc.wait(timeout=10)
        text = output.decode(errors="replace").replace("\r\n", "\n")
        self.assertFalse(pending, "questions not asked: %r\n%s" % (pending, text))
        return proc.returncode, text

    def known_text(self):
        if not os.path.exists(self.known):
            return ""
        with open(self.known) as f:
            return f.read()

    def test_new_host_answered_yes(self):
        prompt = ("The authenticity of host 'h (%s)' can't be established.\n"
                  "ECDSA key fingerprint is %s.\n" % (ADDR, self.fingerprint("a")) + QUESTION)
        rc, out = self.run_on_pty("a", [], [(QUESTION, "yes")])
        self.assertEqual(rc, 0)
        self.assertIn(prompt, out)
        self.assertIn("result 0", out)
        self.assertIn("Warning: Permanently added 'h,%s' (ECDSA) to the list of known hosts." % ADDR, out)
        self.assertEqual(self.known_text(), "h,%s %s\n" % (ADDR, self.line("a")))

    def test_answers(self):
        cases = [
            ([(QUESTION, "no")], -1),
            ([(QUESTION, "")], -1),
            ([(QUESTION, "No way")], -1),
            ([(QUESTION, "maybe"), ("Please type 'yes' or 'no': ", "y"),
              ("Please type 'yes' or 'no': ", "YESsir")], 0),
        ]
        for answers, result in cases:
            with self.subTest(answers=answers):
                if os.path.exists(self.known):
                    os.unlink(self.known)
                rc, out = self.run_on_pty("a", [], answers)
                self.assertEqual(rc, 0, out)
                self.assertIn("result %d" % result, out)
                self.assertEqual(self.known_text() != "", result == 0)

    def test_batch_mode_never_asks(self):
        rc, out = self.run_on_pty("a", ["BatchMode=yes"], [])
        self.assertIn("result -1", out)
        self.assertNotIn(QUESTION, out)

    def test_hashed_names_after_yes(self):
        rc, out = self.run_on_pty("a", ["HashKnownHosts=yes"], [(QUESTION, "yes")])
        self.assertIn("result 0", out)
        data = self.known_text()
        self.assertNotIn("h,", data)
        self.assertEqual(len(data.splitlines()), 2)
        for host, count in (("h", 1), (ADDR, 1), ("other", 0)):
            keys = match_known_hosts(data.encode(), host, "", None)[0]
            self.assertEqual(len(keys), count, host)
        # Known now: no second question.
        rc, out = self.run_on_pty("a", ["HashKnownHosts=yes"], [])
        self.assertIn("result 0", out)
        self.assertNotIn(QUESTION, out)

    def test_changed_key(self):
        self.write_file("known_hosts", "h,%s %s\n" % (ADDR, self.line("b")))
        rc, out = self.run_on_pty("a", [], [])
        self.assertIn("@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @", out)
        self.assertIn("Offending ECDSA key in %s:1" % self.known, out)
        self.assertIn("ECDSA host key for h has changed and you have requested strict checking.", out)
        self.assertIn("result -1", out)
        self.assertNotIn(QUESTION, out)

        rc, out = self.run_on_pty("a", ["StrictHostKeyChecking=no", "ForwardAgent=yes", "ForwardX11=yes"], [])
        self.assertIn("result 0", out)
        self.assertIn("passwordauthentication 0 kbdinteractiveauthentication 0 forwardagent 0 forwardx11 0", out)
        self.assertIn("Agent forwarding is disabled to avoid man-in-the-middle attacks.", out)

    def test_address_key_differs(self):
        self.write_file("known_hosts", "h %s\n%s %s\n" % (self.line("a"), ADDR, self.line("b")))
        question = ("Warning: the ECDSA host key for 'h' differs from the key for the IP address '%s'\n"
                    "Offending key for IP in %s:2\nMatching host key in %s:1\n" % (ADDR, self.known, self.known)
                    + QUESTION)
        rc, out = self.run_on_pty("a", [], [(QUESTION, "yes")])
        self.assertIn(question, out)
        self.assertIn("result 0", out)
        rc, out = self.run_on_pty("a", [], [(QUESTION, "no")])
        self.assertIn("result -1", out)


if __name__ == "__main__":
    unittest.main()
