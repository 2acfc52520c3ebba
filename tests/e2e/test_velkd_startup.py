"""velkd from start-up to the end of key exchange: identification lines, the
limit on unauthenticated connections, the login grace time, signals, inetd
mode, host access rules, debug mode and the command-line checks."""

import os
import shutil
import signal
import socket
import subprocess
import time
import unittest

import harness

BANNER = b"SSH-2.0-Taldrin_6.2\r\n"


def read_until_closed(sock, limit=65536):
    """Everything the daemon sends until it closes the connection."""
    data = b""
    while len(data) < limit:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def read_line(sock):
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def paramiko_kex(port):
    """Runs paramiko's key exchange against 127.0.0.1:port; returns the host key it received."""
    import paramiko
    sock = socket.create_connection(("127.0.0.1", port), timeout=harness.DEFAULT_TIMEOUT)
    transport = paramiko.Transport(sock)
    try:
        transport.start_client(timeout=harness.DEFAULT_TIMEOUT)
        return transport.get_remote_server_key()
    finally:
        transport.close()


def public_key_of(path):
    with open(path + ".pub") as f:
        name, blob = f.read().split()[:2]
    return name, blob


class StartupTestCase(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_program("velkd")
        self.require_program("velk-keygen")


class IdentificationTest(StartupTestCase):
    def test_refused_identifications(self):
        velkd = harness.start_velkd(self)
        cases = [
            # (what the client sends, what follows the daemon's line, log line)
            (b"GET / HTTP/1.0\r\n", b"Protocol mismatch.\n",
             "Bad protocol version identification 'GET / HTTP/1.0' from 127.0.0.1"),
            (b"SSH-1.5-oldclient\n", b"Protocol major versions differ.\n",
             "Protocol major versions differ for 127.0.0.1: SSH-2.0-Taldrin_6.2 vs. SSH-1.5-oldclient"),
            (b"SSH-2.0-Probe-scanner\r\n", b"",
             "probed from 127.0.0.1 with SSH-2.0-Probe-scanner.  Don't panic."),
        ]
        for sent, reply, logged in cases:
            with self.subTest(sent=sent):
                with velkd.connect() as s:
                    s.sendall(sent)
                    self.assertEqual(read_until_closed(s), BANNER + reply)
                velkd.wait_for_log(logged)

    def test_long_line_is_cut(self):
        velkd = harness.start_velkd(self)
        # 255 bytes make the identification; the rest is read as the first
        # packet, whose length field is "BBBB".
        line = b"SSH-2.0-" + b"A" * 247 + b"B" * 45 + b"\n"
        self.assertEqual(len(line), 301)
        with velkd.connect() as s:
            s.sendall(line)
            got = read_until_closed(s)
        self.assertTrue(got.startswith(BANNER), got[:40])
        self.assertGreater(len(got), len(BANNER))  # our KEXINIT
        velkd.wait_for_log("client software version " + "A" * 100 + "\r\n")
        velkd.wait_for_log("Bad packet length %d." % int.from_bytes(b"BBBB", "big"))


class ConnectionLimitTest(StartupTestCase):
    def test_max_startups_drops_the_next_connection(self):
        velkd = harness.start_velkd(self, "MaxStartups 3")
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for _ in range(3):
            s = velkd.connect()
            self.assertEqual(read_line(s), BANNER)
            idle.append(s)
        with velkd.connect() as s:
            self.assertEqual(read_until_closed(s), b"")
        velkd.wait_for_log("drop connection #3")

        # A slot that frees up takes a new connection again (once the
        # listener has seen the ended one's child go).
        idle.pop().close()

        def accepted():
            with velkd.connect() as s:
                return read_line(s) == BANNER

        harness.wait_for(accepted, what="a connection accepted after one ended")

    def test_login_grace_time_in_inetd_mode(self):
        velkd = harness.Velkd(self, "LoginGraceTime 2", log_level="VERBOSE")
        with socket.create_server(("127.0.0.1", 0)) as server:
            client = socket.create_connection(server.getsockname())
            self.addCleanup(client.close)
            conn, _ = server.accept()
            with conn:
                proc = self.procs.start([harness.program("velkd"), "-i", "-e", "-f", velkd.config_file],
                                        stdin=conn, stdout=conn, stderr=subprocess.PIPE)
        self.assertEqual(read_line(client), BANNER)
        _, err = proc.communicate(timeout=harness.DEFAULT_TIMEOUT)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn(b"Connection from 127.0.0.1 port", err)
        self.assertNotIn(b"Timeout", err)
        self.assertEqual(read_until_closed(client), b"")

    def test_login_grace_time_through_the_listener(self):
        velkd = harness.start_velkd(self, "LoginGraceTime 2")
        with velkd.connect() as s:
            self.assertEqual(read_line(s), BANNER)
            self.assertEqual(read_until_closed(s), b"")
        self.assertNotIn("Timeout before authentication", velkd.log())
        self.assertIsNone(velkd.proc.poll())


class SignalTest(StartupTestCase):
    def read_pid_file(self, velkd):
        """The pid velkd wrote; it writes the file after it logs that it listens."""
        return harness.read_pid_file(velkd.pid_file)

    def test_sighup_rereads_the_configuration_in_the_same_process(self):
        velkd = harness.start_velkd(self)
        self.assertEqual(self.read_pid_file(velkd), velkd.proc.pid)
        with velkd.connect() as s:
            self.assertEqual(read_line(s), BANNER)

        velkd.write_config("VersionAddendum after-restart")
        os.kill(velkd.proc.pid, signal.SIGHUP)
        velkd.wait_for_log("Received SIGHUP; restarting.")
        velkd.wait_listening(count=2)
        with velkd.connect() as s:
            self.assertEqual(read_line(s), b"SSH-2.0-Taldrin_6.2 after-restart\r\n")
        self.assertIsNone(velkd.proc.poll())
        self.assertEqual(self.read_pid_file(velkd), velkd.proc.pid)

    def test_termination_signals_remove_the_pid_file(self):
        for sig, status in ((signal.SIGTERM, 0), (signal.SIGQUIT, 255)):
            with self.subTest(signal=sig.name):
                velkd = harness.start_velkd(self)
                # The handlers are in place once the pid file is written.
                self.assertEqual(self.read_pid_file(velkd), velkd.proc.pid)
                velkd.proc.send_signal(sig)
                self.assertEqual(velkd.proc.wait(timeout=harness.DEFAULT_TIMEOUT), status)
                self.assertFalse(os.path.exists(velkd.pid_file))
                velkd.wait_for_log("Received signal %d; terminating." % sig)

    def test_detached_daemon(self):
        velkd = harness.Velkd(self, log_level="INFO")
        result = harness.run([harness.program("velkd"), "-f", velkd.config_file])
        self.assertEqual(result.returncode, 0, result.stderr)
        pid = self.read_pid_file(velkd)
        self.addCleanup(lambda: os.path.exists(velkd.pid_file) and os.kill(pid, signal.SIGKILL))
        harness.wait_for_port(velkd.port)
        self.assertEqual(os.getsid(pid), pid)  # a session of its own
        os.kill(pid, signal.SIGTERM)
        harness.wait_for(lambda: not os.path.exists(velkd.pid_file), what="the pid file removed")


class KeyExchangeTest(StartupTestCase):
    def setUp(self):
        super().setUp()
        try:
            import paramiko  # noqa: F401
        except ImportError:
            self.skipTest("python3-paramiko is not installed")

    def assert_host_key(self, key, velkd, key_type):
        self.assertEqual((key.get_name(), key.get_base64()), public_key_of(velkd.keys[key_type]))

    def test_paramiko_completes_key_exchange(self):
        velkd = harness.start_velkd(self, key_types=("rsa", "ecdsa"))
        self.assert_host_key(paramiko_kex(velkd.port), velkd, "ecdsa")
        velkd.wait_for_log("KEX done")

    def test_inetd_mode_through_socat(self):
        if shutil.which("socat") is None:
            self.skipTest("socat is not installed")
        velkd = harness.Velkd(self, key_types=("rsa",))
        command = "%s -i -e -f %s" % (harness.program("velkd"), velkd.config_file)
        proc = self.procs.start(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % velkd.port,
                                 "EXEC:%s,nofork" % command], stderr=subprocess.PIPE)
        self.wait_socat(velkd.port, proc)
        self.assert_host_key(paramiko_kex(velkd.port), velkd, "rsa")
        _, err = proc.communicate(timeout=harness.DEFAULT_TIMEOUT)
        self.assertIn(b"Connection from 127.0.0.1 port", err)
        self.assertIn(b"KEX done", err)

    def wait_socat(self, port, proc):
        # socat serves one connection: wait for its listening socket without connecting.
        for _ in range(400):
            if proc.poll() is not None:
                self.fail("socat ended early")
            with open("/proc/net/tcp") as f:
                if any(":%04X " % port in line and line.split()[3] == "0A" for line in f):
                    return
            time.sleep(0.05)
        self.fail("socat is not listening")

    def test_debug_mode_hands_a_large_configuration_to_itself(self):
        # More configuration text than a socket pair holds before anyone reads it.
        filler = "Match User nobody-at-all\n" + "X11Forwarding no\n" * 14000
        self.assertGreater(len(filler), 220000)
        velkd = harness.Velkd(self, key_types=("ecdsa",), log_level="DEBUG")
        with open(velkd.config_file, "a") as f:
            f.write(filler)
        with open(velkd.log_file, "ab") as log:
            velkd.proc = self.procs.start([harness.program("velkd"), "-ddd", "-f", velkd.config_file],
                                          stdout=subprocess.DEVNULL, stderr=log)
        velkd.wait_listening()
        self.assert_host_key(paramiko_kex(velkd.port), velkd, "ecdsa")
        velkd.wait_for_log("Server will not fork when running in debugging mode.")
        velkd.wait_for_log("inetd sockets after dupping")  # in the re-executed program
        velkd.wait_for_log("KEX done")
        velkd.proc.wait(timeout=harness.DEFAULT_TIMEOUT)


class HostAccessTest(StartupTestCase):
    def setUp(self):
        super().setUp()
        self.require_root()
        if shutil.which("unshare") is None or not os.path.exists("/etc/hosts.deny"):
            self.skipTest("needs unshare and /etc/hosts.deny")

    def start_with_rules(self, allow, deny):
        """velkd in a mount namespace of its own, where our files stand in for the host-access rules."""
        allow_file = self.write_file("hosts.allow", allow)
        deny_file = self.write_file("hosts.deny", deny)
        velkd = harness.Velkd(self)
        binds = "mount --bind %s /etc/hosts.deny" % deny_file
        if os.path.exists("/etc/hosts.allow"):
            binds += " && mount --bind %s /etc/hosts.allow" % allow_file
        script = "%s && exec %s" % (binds, " ".join(velkd.argv()))
        velkd.start(["unshare", "-m", "--propagation", "private", "sh", "-c", script])
        return velkd

    def test_refused_by_the_rules(self):
        cases = [
            ("", "velkd: 127.0.0.1\n", True),
            ("", "ALL: ALL\n", True),
            ("velkd: 127.0.0.1\n", "ALL: ALL\n", False),
            ("", "otherd: ALL\n", False),
        ]
        for allow, deny, refused in cases:
            with self.subTest(allow=allow, deny=deny):
                velkd = self.start_with_rules(allow, deny)
                with velkd.connect() as s:
                    got = read_line(s)
                if refused:
                    self.assertEqual(got, b"")
                    velkd.wait_for_log("Connection refused by tcp wrapper")
                else:
                    self.assertEqual(got, BANNER)
                    self.assertNotIn("refused by tcp wrapper", velkd.log())
                velkd.stop()
        with open("/etc/hosts.deny") as f:
            self.assertNotIn("velkd: 127.0.0.1", f.read())


class CommandLineTest(StartupTestCase):
    def test_start_up_refusals(self):
        velkd = harness.Velkd(self, key_types=("ecdsa",))
        prog = harness.program("velkd")
        missing_key = self.write_file("no_keys_config", "HostKey %s\nUsePrivilegeSeparation no\n"
                                      % self.path("missing_key"))
        cases = [
            # (argv, status, text on standard error)
            ([prog, "-t", "-f", velkd.config_file], 0, ""),
            ([prog, "-t", "-f", missing_key], 1, "velkd: no hostkeys available -- exiting."),
            ([prog, "-D", "-f", velkd.config_file, "extra"], 1, "Extra argument extra.\n"),
            (["velkd", "-D", "-f", velkd.config_file], 255,
             "velkd re-exec requires execution with an absolute path"),
            ([prog, "-t", "-C", "user=u,host=h,addr=192.0.2.1", "-f", velkd.config_file], 255,
             "Config test connection parameter (-C) provided without test mode (-T)"),
            ([prog, "-T", "-C", "user=u", "-f", velkd.config_file], 255,
             "user, host and addr are all required when testing Match configs"),
            ([prog, "-f", self.path("no_such_config")], 1, "no_such_config"),
            ([prog, "-u", "257"], 1, "Invalid utmp length.\n"),
        ]
        for argv, status, text in cases:
            with self.subTest(argv=argv[1:]):
                result = harness.run(argv, executable=prog)
                err = result.stderr.decode(errors="replace")
                self.assertEqual(result.returncode, status, err)
                self.assertIn(text, err)

    def test_a_state_too_large_for_re_execution_is_refused_at_start_up(self):
        # The connection processes get the configuration text (and a
        # protocol-1 server key) in one message of at most 262144 bytes.
        prog = harness.program("velkd")
        limit = 262144
        refusal = "Configuration too large for re-execution"

        def config(velkd, first, total):
            # About total bytes of text (within one line's length).
            text = first + velkd.config_text() + "Match User nobody-at-all\n"
            line = "X11Forwarding no\n"
            text += line * ((total - len(text)) // len(line))
            return self.write_file("big_config_%d_%d" % (total, len(first)), text)

        big = config(harness.Velkd(self, key_types=("ecdsa",)), "", limit + 1000)
        v1 = harness.Velkd(self, key_types=("rsa1", "ecdsa"))
        # Fits as text alone, not with a 1024-bit server key beside it.
        edge = config(v1, "Protocol 2,1\nServerKeyBits 1024\n", limit - 200)
        edge2 = config(v1, "Protocol 2\nServerKeyBits 1024\n", limit - 200)
        cases = [
            ([prog, "-t", "-f", big], 255, refusal),
            ([prog, "-D", "-e", "-f", big], 255, refusal),
            ([prog, "-t", "-r", "-f", big], 0, ""),
            ([prog, "-t", "-f", edge], 255, refusal),
            ([prog, "-t", "-f", edge2], 0, ""),
        ]
        for argv, status, text in cases:
            with self.subTest(argv=argv[1:]):
                result = harness.run(argv)
                err = result.stderr.decode(errors="replace")
                self.assertEqual(result.returncode, status, err)
                self.assertIn(text, err)
                if status == 0:
                    self.assertNotIn(refusal, err)

    def test_dump_shows_command_line_settings_first(self):
        velkd = harness.Velkd(self, "MaxStartups 5:50:20", key_types=("ecdsa",))
        result = harness.run([harness.program("velkd"), "-T", "-f", velkd.config_file, "-p", "2200",
                              "-o", "LoginGraceTime 33", "-o", "MaxStartups 7"])
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        self.assertIn("port 2200", lines)
        self.assertNotIn("port %d" % velkd.port, lines)
        self.assertIn("logingracetime 33", lines)
        self.assertIn("maxstartups 5:50:20", lines)  # its last line wins


if __name__ == "__main__":
    unittest.main()
