"""Passphrase prompts on a real terminal: a job of an interactive shell
inside tmux, so that job control (stop, continue, background) is real.

dash is the shell: it leaves the terminal modes as a stopped job left them,
so what the tests see after a stop is the prompt's own restoration.
"""

import os
import secrets
import shutil
import subprocess
import termios
import time
import unittest

import harness

RP_ECHO = 1
RP_ALLOW_STDIN = 2
RP_ALLOW_EOF = 4
RPP_ECHO_ON = 1

PROMPT = "Pass phrase %d for velk: "
WAIT = 30.0


def wait_for(what, cond, timeout=WAIT, describe=None):
    return harness.wait_for(cond, timeout, what, describe)


@unittest.skipUnless(shutil.which("tmux") and shutil.which("dash"), "needs tmux and dash")
class PassphrasePromptTest(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.helper = harness.helper("readpass")
        if not os.access(self.helper, os.X_OK):
            self.fail("missing helper %s" % self.helper)
        self.sock = "velk-pp-%d-%s" % (os.getpid(), secrets.token_hex(4))
        # The server's socket lives in the test's directory and goes with it.
        self.tmux_env = {"TMUX_TMPDIR": self.tmp}
        env = harness.program_env(dict(self.tmux_env, TERM=os.environ.get("TERM", "xterm")))
        env.pop("TMUX", None)
        subprocess.run(self.tmux_argv("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "200", "-y", "60",
                                      "dash -i"), env=env, check=True, timeout=WAIT)
        self.addCleanup(self.kill_server)
        self.tty = self.tmux("display-message", "-p", "-t", "t", "#{pane_tty}").strip()
        self.type("PS1='velk''$ '")
        wait_for("the shell prompt", lambda: "velk$" in self.screen(), describe=self.screen)
        self.run_no = 0

    def tmux_argv(self, *args):
        return ["tmux", "-L", self.sock] + list(args)

    def tmux(self, *args):
        return subprocess.run(self.tmux_argv(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=dict(os.environ, **self.tmux_env), check=True,
                              timeout=WAIT).stdout.decode(errors="replace")

    def kill_server(self):
        subprocess.run(self.tmux_argv("kill-server"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, **self.tmux_env), timeout=WAIT)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "t")

    def type(self, text, enter=True):
        self.tmux("send-keys", "-t", "t", "-l", text)
        if enter:
            self.tmux("send-keys", "-t", "t", "Enter")

    def key(self, name):
        self.tmux("send-keys", "-t", "t", name)

    def echo_on(self):
        fd = os.open(self.tty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return bool(termios.tcgetattr(fd)[3] & termios.ECHO)
        finally:
            os.close(fd)

    def start(self, mode, prefix="", suffix=""):
        """Starts the helper as a job of the shell; returns its result file.
        Each run has its own prompt text (self.prompt)."""
        self.run_no += 1
        result = self.path("result-%d" % self.run_no)
        self.prompt = PROMPT % self.run_no
        # The prompt is split on the command line so that only the helper's
        # output shows it whole.
        quoted = "'%s''%s'" % (self.prompt[:4], self.prompt[4:])
        self.type("%s%s %s %s %s%s" % (prefix, self.helper, result, mode, quoted, suffix))
        self.pid = wait_for("the helper to start", lambda: self.read_pid(result), describe=self.screen)
        return result

    @staticmethod
    def read_pid(result):
        try:
            with open(result) as f:
                for line in f:
                    if line.startswith("pid ") and line.endswith("\n"):
                        return int(line.split()[1])
        except FileNotFoundError:
            pass
        return None

    @staticmethod
    def read_answer(result):
        with open(result) as f:
            for line in f:
                if line.startswith("answer ") and line.endswith("\n"):
                    return line[len("answer "):-1].split(" ")
        return None

    def answer(self, result):
        """Waits for the helper to finish; bytes of the answer, or ("null", errno name)."""
        words = wait_for("the answer", lambda: self.read_answer(result), describe=self.screen)
        wait_for("the helper to report", lambda: "READ-DONE " + result in self.screen(), describe=self.screen)
        if words[0] == "null":
            return ("null", words[1])
        return bytes.fromhex(words[0])

    def state(self):
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            # Gone, also while its /proc entry was being read.
            return None

    def prompts(self):
        return self.screen().count(self.prompt)

    def test_echo_while_prompting(self):
        cases = [
            ("read_passphrase, echo off", "rp:0", False, "hidden secret", b"hidden secret"),
            ("read_passphrase, stdin allowed", "rp:%d" % RP_ALLOW_STDIN, False, "also hidden", b"also hidden"),
            ("read_passphrase, echo on", "rp:%d" % RP_ECHO, True, "shown text", b"shown text"),
            ("readpassphrase, echo on", "rpp:%d" % RPP_ECHO_ON, True, "visible", b"visible"),
            ("longer than the area", "rp:0", False, "k" * 1500, b"k" * 1023),
        ]
        for name, mode, echo, typed, expect in cases:
            with self.subTest(name):
                result = self.start(mode)
                wait_for("the prompt", lambda: self.prompts() == 1, describe=self.screen)
                self.assertEqual(self.echo_on(), echo)
                self.type(typed)
                self.assertEqual(self.answer(result), expect)
                # The shell is back in charge with the terminal as it was.
                self.assertTrue(self.echo_on())
                shown = typed[:40] in self.screen().replace("\n", "")
                self.assertEqual(shown, echo, self.screen())

    def test_suspend_restores_echo_and_prompts_again(self):
        result = self.start("rp:0")
        wait_for("the prompt", lambda: self.prompts() == 1, describe=self.screen)
        self.assertFalse(self.echo_on())

        self.key("C-z")
        wait_for("the helper to stop", lambda: self.state() == "T", describe=self.screen)
        self.assertTrue(self.echo_on(), "echo left off by a suspended prompt")
        self.assertIsNone(self.read_answer(result))

        self.type("fg")
        wait_for("the second prompt", lambda: self.prompts() == 2, describe=self.screen)
        self.assertFalse(self.echo_on())
        self.type("after resume")
        self.assertEqual(self.answer(result), b"after resume")
        self.assertTrue(self.echo_on())
        self.assertNotIn("after resume", self.screen())

    def test_interrupt_restores_echo(self):
        result = self.start("rp:0")
        wait_for("the prompt", lambda: self.prompts() == 1, describe=self.screen)
        self.assertFalse(self.echo_on())
        self.key("C-c")
        wait_for("the helper to end", lambda: self.state() in (None, "Z"), describe=self.screen)
        self.assertTrue(self.echo_on(), "echo left off by an interrupted prompt")
        self.assertIsNone(self.read_answer(result))

    def test_background_job_waits_for_the_terminal(self):
        # A background job stops before it prompts and asks once it is brought
        # to the foreground.
        result = self.start("rp:0", suffix=" &")
        wait_for("the helper to stop", lambda: self.state() == "T", describe=self.screen)
        self.assertEqual(self.prompts(), 0)
        self.assertTrue(self.echo_on())
        self.type("fg")
        wait_for("the prompt", lambda: self.prompts() == 1, describe=self.screen)
        self.type("foreground now")
        self.assertEqual(self.answer(result), b"foreground now")

    def test_background_job_ignoring_terminal_stops_fails(self):
        # Ignored SIGTTOU/SIGTTIN never stop the job: it cannot get the
        # terminal, so the prompt fails instead of retrying for ever.
        result = self.start("rp:%d" % RP_ALLOW_EOF, prefix="sh -c \"trap '' TTOU TTIN; exec ", suffix="\" &")
        self.assertEqual(self.answer(result), ("null", "EIO"))
        self.assertEqual(self.prompts(), 0)
        self.assertTrue(self.echo_on())


if __name__ == "__main__":
    unittest.main()
