"""A real terminal for end-to-end tests: a private tmux server running an
interactive dash, typed at and read back as a user would."""

import os
import secrets
import subprocess

import harness


class Terminal:
    def __init__(self, test, name="velk", width=160, height=50, timeout=harness.DEFAULT_TIMEOUT):
        self.socket = "%s-%d-%s" % (name, os.getpid(), secrets.token_hex(4))
        self.timeout = timeout
        self.env = {"TMUX_TMPDIR": test.tmp}
        env = harness.program_env(dict(self.env, TERM="xterm"))
        env.pop("TMUX", None)
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d", "-s", "t",
                        "-x", str(width), "-y", str(height), "dash -i"], env=env, check=True, timeout=timeout)
        test.addCleanup(lambda: subprocess.run(["tmux", "-L", self.socket, "kill-server"], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL, env=dict(os.environ, **self.env),
                                               timeout=timeout))

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=dict(os.environ, **self.env), check=True,
                              timeout=self.timeout).stdout.decode(errors="replace")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "t")

    def type(self, text, enter=True):
        self.tmux("send-keys", "-t", "t", "-l", "--", text)
        if enter:
            self.tmux("send-keys", "-t", "t", "Enter")

    def key(self, name):
        self.tmux("send-keys", "-t", "t", name)

    def wait(self, text, count=1, describe=lambda: ""):
        """Waits until text shows count times on the screen (its scrollback included)."""
        return harness.wait_for(lambda: self.screen().count(text) >= count, self.timeout, repr(text),
                                lambda: self.screen() + describe())
