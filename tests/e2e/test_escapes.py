"""Escape characters on a real terminal: velk runs as a job of an
interactive shell inside tmux, logged in to velkd, and the test types at
the terminal as a user would (help, channel list, log level, the command
line with its forwardings, suspend and resume, termination), also in a
multiplexed session, where the escapes that act on the whole client are
refused and ~. ends only that session; ~B against an asyncssh server, and the
replies of two remote forwardings asked for at once, one from the command
line and one from a control client."""

import asyncio
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest
import warnings

import harness
import terminal

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:
        import asyncssh
    except ImportError:
        asyncssh = None

USER = "velk-esc"
PASSWORD = None
WAIT = 60.0
# Runs of this module from other build trees use the account too: they take turns.
LOCK_FILE = "/tmp/velk-test-escapes.lock"
LOCK = None


setUpModule, tearDownModule = harness.account_module_hooks(globals(), USER, LOCK_FILE)


def wait_for(what, cond, describe=None):
    return harness.wait_for(cond, WAIT, what, describe)


class HoldingRelay:
    """A TCP relay to a server whose server-to-client direction can be held
    back; it counts the client's writes."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.flowing = threading.Event()
        self.flowing.set()
        self.client_writes = 0
        self.socks = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        server = socket.create_connection(("127.0.0.1", self.target))
        self.socks += [client, server]
        threading.Thread(target=self.pump, args=(client, server, True), daemon=True).start()
        threading.Thread(target=self.pump, args=(server, client, False), daemon=True).start()

    def pump(self, src, dst, from_client):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if from_client:
                    self.client_writes += 1
                else:
                    self.flowing.wait()
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def hold(self):
        self.flowing.clear()

    def release(self):
        self.flowing.set()

    def close(self):
        self.flowing.set()
        self.listener.close()
        for s in self.socks:
            s.close()


class BreakServer:
    """An asyncssh server whose shell reports the breaks it receives."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.port = harness.free_port()
        self.server = asyncio.run_coroutine_threadsafe(self.start(), self.loop).result(WAIT)

    async def start(self):
        class Session(asyncssh.SSHServerSession):
            def connection_made(self, chan):
                self.chan = chan

            def pty_requested(self, term_type, term_size, term_modes):
                return True

            def shell_requested(self):
                return True

            def session_started(self):
                self.chan.write("asy$ ")

            def data_received(self, data, datatype):
                self.chan.write(data.replace("\r", "\r\n"))

            def break_received(self, msec):
                self.chan.write("break of %d ms\r\nasy$ " % msec)
                return True

        class Server(asyncssh.SSHServer):
            def begin_auth(self, username):
                return True

            def password_auth_supported(self):
                return True

            def kbdint_auth_supported(self):
                return False

            def validate_password(self, username, password):
                return password == PASSWORD

            def session_requested(self):
                return Session()

        key = asyncssh.generate_private_key("ecdsa-sha2-nistp256")
        return await asyncssh.create_server(Server, "127.0.0.1", self.port, server_host_keys=[key],
                                            login_timeout=WAIT)

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()

        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(WAIT)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(WAIT)
        self.loop.close()


@unittest.skipUnless(shutil.which("tmux") and shutil.which("dash"), "needs tmux and dash")
class EscapeTest(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program("velkd")
        self.require_program("velk")
        self.velkd = harness.start_velkd(self, "UsePAM no\nPasswordAuthentication yes\nUsePrivilegeSeparation yes\n"
                                               "AllowTcpForwarding yes\n")
        with open(self.velkd.keys["ecdsa"] + ".pub") as f:
            known = " ".join(f.read().split()[:2])
        known_hosts = self.write_file("known_hosts", "[127.0.0.1]:%d %s\n" % (self.velkd.port, known))
        askpass = self.write_file("askpass", "#!/bin/sh\nprintf '%%s\\n' '%s'\n" % PASSWORD, mode=0o755)
        self.ctl = self.path("ctl")
        self.velk_argv = [harness.program("velk"), "-F", "/dev/null", "-p", str(self.velkd.port), "-l", USER,
                          "-o", "UserKnownHostsFile=%s" % known_hosts, "-o", "GlobalKnownHostsFile=/dev/null",
                          "-o", "StrictHostKeyChecking=yes", "-o", "PermitLocalCommand=yes", "-S", self.ctl]
        self.velk_env = {"DISPLAY": ":0", "VELK_ASKPASS": askpass, "HOME": self.tmp}
        env_lines = "".join("export %s='%s'\n" % kv for kv in harness.program_env(self.velk_env).items()
                            if kv[0] in ("DISPLAY", "VELK_ASKPASS", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"))
        self.write_file("run-velk", "#!/bin/sh\n%sexec %s -tt \"$@\" 127.0.0.1\n" %
                        (env_lines, " ".join("'%s'" % a for a in self.velk_argv)), mode=0o755)
        self.start_tmux()

    # ---- the terminal ----

    def start_tmux(self):
        self.terminal = terminal.Terminal(self, "velk-esc", timeout=WAIT)
        self.type("PS1='loc''$ '")
        self.wait_screen("loc$")

    def tmux(self, *args):
        return self.terminal.tmux(*args)

    def screen(self):
        return self.terminal.screen()

    def type(self, text, enter=True):
        self.terminal.type(text, enter)

    def key(self, name):
        self.terminal.key(name)

    def wait_screen(self, text, count=1):
        return self.terminal.wait(text, count)

    def login(self, password=True, args=(), script="run-velk"):
        self.type(" ".join([self.path(script)] + list(args)))
        if password:
            self.wait_screen("password: ")
            self.type(PASSWORD)
        self.type("PS1='rem''$ '")
        self.wait_screen("rem$")

    def escape(self, command):
        """A fresh line, then the escape character and the command."""
        self.key("Enter")
        self.type("~" + command, enter=False)

    def background(self):
        """~&: the line saying so and the local shell's next prompt, in either
        order: the backgrounded child writes its line after the parent has
        exited, so the shell may be first."""
        prompts = self.screen().count("loc$")
        self.escape("&")
        self.wait_screen("~& [backgrounded]")
        self.wait_screen("loc$", count=prompts + 1)

    # ---- the master's own session ----

    def test_escapes_of_the_main_session(self):
        self.login()
        with self.subTest("~?"):
            self.escape("?")
            self.wait_screen("(Note that escapes are only recognized immediately after newline.)")
            screen = self.screen()
            self.assertIn(" ~.   - terminate connection (and any multiplexed sessions)", screen)
            self.assertNotIn("terminate session", screen)
            self.assertIn(" ~B   - send a BREAK to the remote system", screen)
        with self.subTest("~#"):
            self.escape("#")
            self.wait_screen("The following connections are open:")
        with self.subTest("~v and ~V"):
            self.escape("v")
            self.wait_screen("~v [LogLevel VERBOSE]")
            self.escape("V")
            self.wait_screen("~V [LogLevel INFO]")
        with self.subTest("~~ sends one, ~x both"):
            self.escape("~xyz")
            self.key("Enter")
            self.wait_screen("~xyz: not found")
            self.escape("qwe")
            self.key("Enter")
            self.wait_screen("~qwe: not found")
        with self.subTest("~. after another byte is sent"):
            self.type("echo a~.b")
            self.wait_screen("a~.b", count=2)

        echo = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(echo.close)
        target = echo.getsockname()[1]
        with self.subTest("~C"):
            lport = harness.free_port()
            self.escape("C")
            self.wait_screen("velk> ")
            self.type("-L%d:127.0.0.1:%d" % (lport, target))
            self.wait_screen("Forwarding port.")
            self.assertConnectsThrough(lport, echo)
            self.escape("C")
            self.type("-R0:127.0.0.1:%d" % target)
            port_line = wait_for("the allocated port", lambda: self.allocated_port(target), self.screen)
            self.assertConnectsThrough(port_line, echo)
            with self.subTest("-D, -KD and -KR"):
                dport = harness.free_port()
                self.command_line("-D%d" % dport, "Forwarding port.")
                harness.try_connect(dport).close()
                self.command_line("-KD%d" % dport, "Canceled forwarding.")
                self.assertIsNone(harness.try_connect(dport))
                self.command_line("-KR%d" % port_line, "Canceled forwarding.")
                harness.wait_for(lambda: harness.try_connect(port_line) is None, WAIT, "the remote port closed")
                self.command_line("-KR%d" % port_line, "Unkown port forwarding.")
            self.escape("C")
            self.type("-h")
            self.wait_screen("      -KD[bind_address:]port                 Cancel dynamic forward")
            self.wait_screen("      !args                                  Execute local command")
            self.escape("C")
            self.type("-X")
            self.wait_screen("Invalid command.")
            self.escape("C")
            self.type("-L%d:127.0.0.1:%d" % (lport, target))
            self.wait_screen("Port forwarding failed.")
            self.escape("C")
            self.type("-KL%d" % lport)
            self.wait_screen("Canceled forwarding.")
            self.escape("C")
            self.type("-KL%d" % lport)
            self.wait_screen("Unkown port forwarding.")
            self.escape("C")
            self.type("!echo local-ran")
            self.wait_screen("local-ran")
            self.escape("C")
            self.key("C-c")
            self.type("")
            self.type("echo still-here")
            self.wait_screen("still-here", count=2)
        with self.subTest("~^Z and fg"):
            self.escape("")
            self.key("C-z")
            self.wait_screen("~^Z [suspend velk]")
            self.wait_screen("loc$", count=2)
            self.type("fg")
            self.type("echo resumed")
            self.wait_screen("resumed", count=2)
        with self.subTest("~."):
            self.escape(".")
            self.wait_screen("loc$", count=3)

    def test_rekey_syslog_and_background(self):
        self.login(args=["-y"])
        with self.subTest("~R"):
            exchanges = self.velkd.log().count("VELK2_MSG_KEXINIT received")
            self.escape("R")
            self.velkd.wait_for_log("VELK2_MSG_KEXINIT received", count=exchanges + 1)
            self.type("echo after-rekey")
            self.wait_screen("after-rekey", count=2)
        with self.subTest("~v and ~V with -y"):
            self.escape("v")
            self.wait_screen("~v [Logging to syslog]")
            self.escape("V")
            self.wait_screen("~V [Logging to syslog]")
        with self.subTest("~&"):
            echo = socket.create_server(("127.0.0.1", 0))
            self.addCleanup(echo.close)
            lport = harness.free_port()
            self.escape("C")
            self.wait_screen("velk> ")
            self.type("-L%d:127.0.0.1:%d" % (lport, echo.getsockname()[1]))
            # With -y the "Forwarding port." line goes to syslog.
            client = harness.wait_for(lambda: harness.try_connect(lport), WAIT, "the forwarded port")
            self.addCleanup(client.close)
            peer, _ = echo.accept()
            self.addCleanup(peer.close)
            self.background()
            self.type("echo local-again")
            self.wait_screen("local-again", count=2)
            # The connection goes on in the background.
            for data in (b"ping", b"pong"):
                client.sendall(data)
                self.assertEqual(peer.recv(4), data)
                peer.sendall(data.upper())
                self.assertEqual(client.recv(4), data.upper())

    def test_remote_forward_replies_of_the_line_and_of_a_control_client(self):
        # velk reaches velkd through a relay that can hold the server's
        # packets, so both forwarding requests are out before either reply.
        relay = HoldingRelay(self.velkd.port)
        self.addCleanup(relay.close)
        with open(self.velkd.keys["ecdsa"] + ".pub") as f:
            known = " ".join(f.read().split()[:2])
        with open(self.path("known_hosts"), "a") as f:
            f.write("[127.0.0.1]:%d %s\n" % (relay.port, known))
        self.login(args=["-M", "-p", str(relay.port)])
        line_target = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(line_target.close)
        ctl_target = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(ctl_target.close)
        self.escape("C")
        self.wait_screen("velk> ")
        relay.hold()
        sent = relay.client_writes
        self.type("-R0:127.0.0.1:%d" % line_target.getsockname()[1])
        wait_for("the line's request", lambda: relay.client_writes > sent)
        sent = relay.client_writes
        argv = [a for a in self.velk_argv] + ["-p", str(relay.port), "-O", "forward", "-R",
                                              "0:127.0.0.1:%d" % ctl_target.getsockname()[1], "127.0.0.1"]
        control = subprocess.Popen(argv, env=harness.program_env(self.velk_env), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(control.kill)
        wait_for("the control client's request", lambda: relay.client_writes > sent)
        relay.release()
        out, err = control.communicate(timeout=WAIT)
        self.assertEqual(control.returncode, 0, err)
        ctl_port = int(out.decode().strip())
        line_port = wait_for("the allocated port", lambda: self.allocated_port(line_target.getsockname()[1]),
                             self.screen)
        self.assertNotEqual(line_port, ctl_port)
        self.assertConnectsThrough(line_port, line_target)
        self.assertConnectsThrough(ctl_port, ctl_target)

    @unittest.skipIf(asyncssh is None, "asyncssh is not installed")
    def test_break_reaches_an_asyncssh_server(self):
        server = BreakServer()
        self.addCleanup(server.close)
        argv = [harness.program("velk"), "-F", "/dev/null", "-p", str(server.port), "-l", USER,
                "-o", "UserKnownHostsFile=%s" % self.path("asyncssh_known_hosts"),
                "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no", "-tt", "127.0.0.1"]
        self.write_file("run-velk-asyncssh", "#!/bin/sh\nexport VELK_ASKPASS='%s' DISPLAY=:0 HOME='%s'\nexec %s\n"
                        % (self.velk_env["VELK_ASKPASS"], self.tmp, " ".join("'%s'" % a for a in argv)), mode=0o755)
        self.type(self.path("run-velk-asyncssh"))
        self.wait_screen("password: ")
        self.type(PASSWORD)
        self.wait_screen("asy$ ")
        self.escape("B")
        self.wait_screen("break of 1000 ms")
        self.escape(".")
        self.wait_screen("loc$", count=2)

    def test_escapes_of_protocol_1(self):
        velkd = harness.start_velkd(self, "UsePAM no\nPasswordAuthentication yes\nProtocol 2,1\n",
                                    key_types=("rsa1", "ecdsa"))
        argv = [harness.program("velk"), "-1", "-tt", "-F", "/dev/null", "-p", str(velkd.port), "-l", USER,
                "-o", "UserKnownHostsFile=%s" % self.path("known_hosts1"), "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=no", "127.0.0.1"]
        self.write_file("run-velk1", "#!/bin/sh\nexec %s\n" % " ".join("'%s'" % a for a in argv), mode=0o755)
        self.login(script="run-velk1")
        self.escape("?")
        self.wait_screen("(Note that escapes are only recognized immediately after newline.)")
        screen = self.screen()
        self.assertIn(" ~.   - terminate connection (and any multiplexed sessions)", screen)
        self.assertNotIn("send a BREAK", screen)
        self.assertNotIn("request rekey", screen)
        with self.subTest("~~ and ~x"):
            self.escape("~xyz")
            self.key("Enter")
            self.wait_screen("~xyz: not found")
        with self.subTest("~& ends the remote input, the prompt returns"):
            self.background()
            # The remote shell read its end of input and the login ends.
            velkd.wait_for_log("Closing connection")

    def command_line(self, text, shown):
        """Runs a ~C command line and waits for its answer to show once more."""
        screen = self.screen()
        before, prompts = screen.count(shown), screen.count("velk> ")
        self.escape("C")
        self.wait_screen("velk> ", count=prompts + 1)
        self.type(text)
        self.wait_screen(shown, count=before + 1)

    def size_after_resize(self):
        # The master learns of the change from the client's SIGWINCH.
        self.type("stty size")
        time.sleep(0.2)
        return "40 120" in self.screen()

    def allocated_port(self, target):
        for line in self.screen().splitlines():
            # The line may follow a prompt the shell printed meanwhile.
            head, found, rest = line.partition("Allocated port ")
            if found and rest.endswith(" for remote forward to 127.0.0.1:%d" % target):
                return int(rest.split()[0])
        return None

    # ---- a multiplexed session ----

    def test_escapes_of_a_multiplexed_session(self):
        master = self.procs.start(self.velk_argv + ["-M", "-N", "127.0.0.1"], env=self.velk_env)
        wait_for("the control socket", lambda: os.path.exists(self.ctl) or master.poll() is not None)
        self.assertIsNone(master.poll())
        self.login(password=False)
        with self.subTest("the terminal's size, and a resize"):
            self.type("stty size")
            self.wait_screen("50 160")
            self.tmux("resize-window", "-t", "t", "-x", "120", "-y", "40")
            wait_for("the new size", lambda: self.size_after_resize(), self.screen)
        for command, shown in (("C", "~C escape not available to multiplexed sessions"),
                               ("&", "~& escape not available to multiplexed sessions"),
                               ("v", "~v escape not available to multiplexed sessions"),
                               ("V", "~V escape not available to multiplexed sessions")):
            with self.subTest(command):
                self.escape(command)
                self.wait_screen(shown)
        self.escape("")
        self.key("C-z")
        self.wait_screen("~^Z escape not available to multiplexed sessions")
        self.escape("?")
        self.wait_screen("(Note that escapes are only recognized immediately after newline.)")
        screen = self.screen()
        self.assertIn(" ~.   - terminate session", screen)
        self.assertNotIn("terminate connection", screen)
        self.assertNotIn(" ~C   - open a command line", screen)
        self.escape("#")
        self.wait_screen("The following connections are open:")
        self.escape(".")
        self.wait_screen("loc$", count=2)
        self.assertIsNone(master.poll(), "~. ends only the multiplexed session")
        self.assertEqual(self.velkd.log().count("Accepted password for %s" % USER), 1)


if __name__ == "__main__":
    unittest.main()
