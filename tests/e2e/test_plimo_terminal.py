"""plimo on a terminal, in tmux panes of a private tmux server: the progress
meter's line in an 80-column pane (during a rate-limited get and after it)
and in a 20-column one, and Ctrl-C stopping only the running get.
"""

import os
import shutil
import subprocess
import time
import unittest

import harness

TIMEOUT = 60.0
# 8000 Kbit/s. The limiter first checks after as many bytes as the rate has
# bits a second, then sleeps until the average is right (about 8 seconds).
RATE = "8000"
SIZE = 12 * 1000 * 1000


@unittest.skipUnless(shutil.which("tmux") and harness.have_program("plimo") and harness.have_program("plimo-server"),
                     "tmux, plimo or plimo-server missing")
class TerminalTests(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        self.socket = self.path("tmux.sock")
        self.remote = self.path("remote")
        os.mkdir(self.remote)
        harness.write_random_file(os.path.join(self.remote, "big"), SIZE)
        self.addCleanup(self.tmux, "kill-server", check=False)

    def tmux(self, *args, check=True):
        result = subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null"] + list(args), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=TIMEOUT)
        if check and result.returncode != 0:
            raise RuntimeError("tmux %s: %s" % (args, result.stderr.decode(errors="replace")))
        return result.stdout.decode(errors="replace")

    def start(self, width, rate=RATE):
        env = " ".join("%s=%s" % kv for kv in harness.program_env().items() if kv[0].startswith(("ASAN", "UBSAN")))
        limit = "-l %s" % rate if rate else ""
        command = "cd %s && env %s %s %s -D %s" % (self.tmp, env, harness.program("plimo"), limit,
                                                    harness.program("plimo-server"))
        self.tmux("new-session", "-d", "-x", str(width), "-y", "20", command)
        self.wait_for(lambda s: "plimo>" in s)

    def screen(self):
        return self.tmux("capture-pane", "-p")

    def wait_for(self, predicate, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s = self.screen()
            if predicate(s):
                return s
            time.sleep(0.05)
        raise AssertionError("screen never matched:\n" + self.screen())

    def send(self, *keys):
        self.tmux("send-keys", *keys)

    @staticmethod
    def meter_lines(screen):
        return [line for line in screen.splitlines() if "% " in line and "/s " in line]

    def test_meter_at_80_columns(self):
        self.start(80)
        self.send("get %s/big got" % self.remote, "Enter")
        during = self.wait_for(lambda s: any(" ETA" in line for line in self.meter_lines(s)))
        line = [line for line in self.meter_lines(during) if " ETA" in line][-1]
        # 80 bytes written, the first a carriage return: 79 columns on the screen.
        self.assertEqual(len(line), 79, repr(line))
        self.assertTrue(line.startswith(self.remote + "/big"), line)
        self.assertRegex(line[45:], r"^ +\d+% +\d+[KM ]B? +\d+\.\d[KM]B/s +((\d\d|--):(\d\d|--) ETA|- stalled -)$")
        after = self.wait_for(lambda s: "plimo>" in s.split("Fetching")[-1] and " 100% " in s)
        line = [line for line in self.meter_lines(after) if " 100% " in line][-1]
        # The final line ends in four blanks, which the screen does not keep.
        self.assertEqual(line[45:51], " 100% ")
        self.assertRegex(line[51:], r"^  11MB +\d+\.\d[KM]B/s +\d\d:\d\d$")
        self.assertEqual(harness.sha256_file(self.path("got")), harness.sha256_file(os.path.join(self.remote, "big")))
        # A resize while the prompt waits (the meter's handler is still set)
        # does not end the session.
        self.tmux("resize-window", "-x", "100", "-y", "20")
        self.wait_for(lambda s: max(len(line) for line in s.splitlines()) <= 100)
        self.send("pwd", "Enter")
        self.wait_for(lambda s: "Remote working directory: %s" % self.tmp in s)

    def test_meter_at_20_columns_has_no_label(self):
        self.start(20, rate=None)
        self.send("get %s/big got" % self.remote, "Enter")
        after = self.wait_for(lambda s: "plimo>" in s.split("Fetching")[-1] and "100%" in s)
        line = [line for line in after.splitlines() if "100%" in line][-1]
        self.assertTrue(line.startswith(" 100% "), repr(line))
        self.assertNotIn("big", line)
        self.assertLessEqual(len(line), 20)

    def test_interrupt_stops_only_the_command(self):
        self.start(80)
        self.send("get %s/big got" % self.remote, "Enter")
        self.wait_for(lambda s: any(" ETA" in line for line in self.meter_lines(s)))
        self.send("C-c")
        self.wait_for(lambda s: "Interrupt" in s and s.rstrip().endswith("plimo>"))
        self.send("pwd", "Enter")
        self.wait_for(lambda s: "Remote working directory: %s" % self.tmp in s)
        self.assertLess(os.path.getsize(self.path("got")), SIZE)
        self.send("quit", "Enter")


if __name__ == "__main__":
    unittest.main()
