"""Sessions and forwarding of velkd after a password login, against paramiko,
asyncssh and PuTTY's plink.

The test creates its own account (velk-sess) with a fresh random password.
velkd runs without privilege separation, without PAM and without DNS
lookups. Results are judged from what the clients receive and from the
daemon's log lines. Where a test reads what the program writes to its
standard error or to its terminal, the daemon logs at INFO: at DEBUG the
session child's own log lines would reach the program's stderr.
"""

import asyncio
import hashlib
import logging
import os
import re
import signal
import socket
import threading
import time
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh
    import paramiko

logging.getLogger("paramiko").setLevel(logging.CRITICAL)
logging.getLogger("asyncssh").setLevel(logging.CRITICAL)

USER = "velk-sess"
PASSWORD = None
TIMEOUT = 60.0
BASE_CONFIG = "UsePAM no\nUseDNS no\n"
MIB = 1024 * 1024


AT = "@" + harness.vendor_domain()


# Other runs of this module (other build trees) would change the password
# under this one: they take turns.
LOCK_FILE = "/tmp/velk-test-sessions.lock"
LOCK = None


def setUpModule():
    global PASSWORD, LOCK
    if harness.is_root() and harness.have_program("velkd"):
        LOCK, PASSWORD = harness.lock_test_account(USER, LOCK_FILE)


def tearDownModule():
    harness.release_test_account(USER, LOCK)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


payload = harness.payload


def connect_loopback(port):
    """A connection to port on ::1 or, failing that, on 127.0.0.1."""
    try:
        return socket.create_connection(("::1", port), timeout=TIMEOUT)
    except OSError:
        return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)


class SessionTestCase(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program("velkd")

    def velkd(self, config="", log_level="DEBUG"):
        return harness.start_velkd(self, BASE_CONFIG + config, key_types=("ecdsa",), log_level=log_level)

    def paramiko(self, d):
        client = paramiko.SSHClient()
        client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
        client.connect("127.0.0.1", port=d.port, username=USER, password=PASSWORD, look_for_keys=False,
                       allow_agent=False, timeout=TIMEOUT, banner_timeout=TIMEOUT, auth_timeout=TIMEOUT)
        self.addCleanup(client.close)
        return client

    def asyncssh(self, d, body, **options):
        """Runs body(conn) on a fresh asyncssh connection; its result."""

        async def main():
            async with asyncssh.connect("127.0.0.1", d.port, username=USER, password=PASSWORD, known_hosts=None,
                                        client_keys=None, agent_path=None, **options) as conn:
                return await asyncio.wait_for(body(conn), TIMEOUT)

        return asyncio.run(main())

    def plink_argv(self, d, *command):
        fingerprint = harness.host_key_fingerprint(d.keys["ecdsa"] + ".pub")
        return ["plink", "-ssh", "-batch", "-P", str(d.port), "-l", USER, "-pw", PASSWORD, "-hostkey", fingerprint,
                "127.0.0.1"] + list(command)

    def plink(self, d, *command, input=None):
        return harness.run(self.plink_argv(d, *command), input=input, env={"HOME": self.tmp}, timeout=TIMEOUT)

    @staticmethod
    def exec_paramiko(client, command, stdin=None):
        chan = client.get_transport().open_session(timeout=TIMEOUT)
        chan.settimeout(TIMEOUT)
        chan.exec_command(command)
        if stdin is not None:
            chan.sendall(stdin)
        chan.shutdown_write()
        out = chan.makefile("rb").read()
        err = chan.makefile_stderr("rb").read()
        return chan.recv_exit_status(), out, err


class ExecTest(SessionTestCase):

    COMMANDS = [("exit 0", 0), ("exit 3", 3), ("exit 255", 255), ("false", 1), ("velk-no-such-program", 127)]

    def test_exit_statuses_reach_every_client(self):
        d = self.velkd(log_level="INFO")
        client = self.paramiko(d)
        for command, status in self.COMMANDS:
            self.assertEqual(self.exec_paramiko(client, command)[0], status, "paramiko: " + command)

        async def statuses(conn):
            return [(await conn.run(c)).exit_status for c, _ in self.COMMANDS]

        self.assertEqual(self.asyncssh(d, statuses), [s for _, s in self.COMMANDS])
        for command, status in self.COMMANDS:
            self.assertEqual(self.plink(d, command).returncode, status, "plink: " + command)

    def test_a_killed_program_reports_its_signal_by_name(self):
        d = self.velkd(log_level="INFO")
        cases = [("USR1", "USR1"), ("TERM", "TERM"), ("KILL", "KILL"), ("HUP", "HUP"), ("BUS", "SIG" + AT)]

        async def signals(conn):
            results = []
            for sig, _ in cases:
                r = await conn.run("kill -%s $$" % sig)
                results.append((r.exit_status, r.exit_signal[0] if r.exit_signal else None,
                                r.exit_signal[1] if r.exit_signal else None))
            return results

        for (sig, name), (status, got, core) in zip(cases, self.asyncssh(d, signals)):
            self.assertEqual(status, -1, sig)  # asyncssh's mark of a signal
            self.assertEqual(got, name, sig)
            self.assertFalse(core, sig)

    def test_stdout_and_stderr_stay_apart_and_stderr_is_complete_at_eof(self):
        d = self.velkd(log_level="INFO")
        command = "printf out1; printf err1 >&2; head -c 300000 /dev/zero | tr '\\0' e >&2; printf out2"
        expected_err = b"err1" + b"e" * 300000

        async def run(conn):
            return await conn.run(command, encoding=None)

        r = self.asyncssh(d, run)
        self.assertEqual((r.stdout, r.stderr, r.exit_status), (b"out1out2", expected_err, 0))

        # Once standard output has ended, all of standard error is there.
        client = self.paramiko(d)
        chan = client.get_transport().open_session(timeout=TIMEOUT)
        chan.settimeout(TIMEOUT)
        chan.exec_command(command)
        out = chan.makefile("rb").read()
        err = b""
        while chan.recv_stderr_ready():
            err += chan.recv_stderr(1 << 20)
        self.assertEqual(out, b"out1out2")
        self.assertEqual(err, expected_err)
        self.assertEqual(chan.recv_exit_status(), 0)

        status, out, err = self.exec_paramiko(client, "cat; echo done >&2", stdin=b"x" * 100000)
        self.assertEqual((status, out, err), (0, b"x" * 100000, b"done\n"))

    def test_16_mib_through_cat_with_client_rekeys_on_the_way(self):
        d = self.velkd()
        client = self.paramiko(d)
        transport = client.get_transport()
        transport.packetizer.REKEY_BYTES = 4 * MIB
        # Senders wait for each exchange to end; on a loaded machine that may
        # take longer than paramiko's own 30 seconds, so they wait as long as
        # the rest of the test does.
        transport.clear_to_send_timeout = TIMEOUT
        data = payload(16 * MIB, 1)
        chan = transport.open_session(timeout=TIMEOUT)
        chan.settimeout(TIMEOUT)
        chan.exec_command("cat")
        back = harness.round_trip(chan, data, TIMEOUT)
        self.assertEqual(len(back), len(data))
        self.assertEqual(sha256(back), sha256(data))
        self.assertEqual(chan.recv_exit_status(), 0)
        # The first exchange and at least three more during the transfer.
        self.assertGreaterEqual(d.log().count("VELK2_MSG_KEXINIT received"), 4)

    @unittest.expectedFailure
    def test_16_mib_through_cat_with_an_asyncssh_rekey_on_the_way(self):
        """asyncssh goes on sending channel data after its own KEXINIT until
        the server's arrives; the daemon's key exchange then reads only key
        exchange messages and ends the connection ("expected packet type 30,
        got 94"). Passes once such a peer is tolerated."""
        d = self.velkd()
        data = payload(16 * MIB, 1)

        async def cat(conn):
            return await conn.run("cat", input=data, encoding=None)

        r = self.asyncssh(d, cat, rekey_bytes=4 * MIB)
        self.assertEqual(r.exit_status, 0)
        self.assertEqual(sha256(r.stdout), sha256(data))

    def test_16_mib_each_way_through_asyncssh_plink_and_paramiko(self):
        d = self.velkd(log_level="INFO")
        data = payload(16 * MIB, 2)

        async def cat(conn):
            return await conn.run("cat", input=data, encoding=None)

        r = self.asyncssh(d, cat)
        self.assertEqual(r.exit_status, 0)
        self.assertEqual(sha256(r.stdout), sha256(data))

        r = self.plink(d, "cat", input=data)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256(r.stdout), sha256(data))

        client = self.paramiko(d)
        chan = client.get_transport().open_session(timeout=TIMEOUT)
        chan.settimeout(TIMEOUT)
        chan.exec_command("cat")
        back = harness.round_trip(chan, data, TIMEOUT)
        self.assertEqual(sha256(back), sha256(data))
        self.assertEqual(chan.recv_exit_status(), 0)


class ChannelLimitsTest(SessionTestCase):
    """Peers announcing the largest windows and packets the protocol allows."""

    HUGE = 0x7fffffff

    def test_standard_error_to_a_reader_that_stalls_arrives_whole(self):
        # PuTTY announces a 2 GiB window; the daemon must not buffer what the
        # program writes faster than plink takes it.
        d = self.velkd(log_level="INFO")
        size = 30 * MIB
        line = b"0123456789abcdef\n"
        proc = self.procs.start(self.plink_argv(d, "yes 0123456789abcdef | head -c %d >&2; exit 7" % size),
                                env={"HOME": self.tmp})
        out = []
        reader = threading.Thread(target=lambda: out.append(proc.stdout.read()), daemon=True)
        reader.start()
        time.sleep(8)  # standard error left unread meanwhile
        err = proc.stderr.read()
        self.assertEqual(proc.wait(TIMEOUT), 7, err[-500:])
        reader.join(TIMEOUT)
        self.assertEqual(len(err), size)
        self.assertEqual(sha256(err), sha256((line * (size // len(line) + 1))[:size]))
        self.assertEqual(out, [b""])
        self.assertNotIn("not supported", d.log())

    def test_25_mib_each_way_to_an_asyncssh_announcing_the_largest_window_and_packet(self):
        d = self.velkd(log_level="INFO")
        data = payload(25 * MIB, 3)
        line = b"0123456789abcdef\n"
        generated = (line * (len(data) // len(line) + 1))[:len(data)]

        async def stalled_run(conn, command, data):
            proc = await conn.create_process(command, encoding=None, window=self.HUGE, max_pktsize=self.HUGE)

            async def feed():
                for i in range(0, len(data), MIB):
                    proc.stdin.write(data[i:i + MIB])
                    await proc.stdin.drain()
                proc.stdin.write_eof()

            feeder = asyncio.ensure_future(feed())
            got = bytearray()
            stalled = False
            while True:
                chunk = await proc.stdout.read(MIB)
                if not chunk:
                    break
                got += chunk
                if not stalled and len(got) > 4 * MIB:
                    # The whole client stops reading for a while, so what the
                    # daemon reads from the program piles up beyond one packet.
                    time.sleep(2)
                    stalled = True
            await feeder
            await proc.wait()
            return proc.exit_status, bytes(got)

        async def both(conn):
            return [await stalled_run(conn, "cat", data),
                    await stalled_run(conn, "yes 0123456789abcdef | head -c %d" % len(data), b"")]

        (cat_status, cat_out), (gen_status, gen_out) = self.asyncssh(d, both)
        self.assertEqual((cat_status, len(cat_out)), (0, len(data)))
        self.assertEqual(sha256(cat_out), sha256(data))
        self.assertEqual((gen_status, len(gen_out)), (0, len(generated)))
        self.assertEqual(sha256(gen_out), sha256(generated))
        self.assertNotIn("not supported", d.log())


class PtyTest(SessionTestCase):

    @staticmethod
    def read_until(chan, pattern):
        buf = b""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            m = re.search(pattern, buf)
            if m:
                return m
            if chan.recv_ready():
                buf += chan.recv(65536)
            elif chan.exit_status_ready():
                break
            else:
                time.sleep(0.02)
        raise AssertionError("no %r in %r" % (pattern, buf))

    def test_stty_shows_the_requested_size_and_follows_window_changes(self):
        d = self.velkd(log_level="INFO")
        client = self.paramiko(d)
        chan = client.get_transport().open_session(timeout=TIMEOUT)
        chan.get_pty(term="vt100", width=91, height=33)
        chan.exec_command("stty size")
        self.assertEqual(chan.makefile("rb").read().strip(), b"33 91")
        self.assertEqual(chan.recv_exit_status(), 0)

        chan = client.get_transport().open_session(timeout=TIMEOUT)
        chan.get_pty(term="vt100", width=80, height=24)
        chan.invoke_shell()
        chan.sendall(b"stty size; echo =mark1=\n")
        self.read_until(chan, rb"24 80\r?\n=mark1=")
        chan.resize_pty(width=132, height=43)
        chan.sendall(b"stty size; echo =mark2=\n")
        self.read_until(chan, rb"43 132\r?\n=mark2=")
        chan.sendall(b"exit 5\n")
        self.assertEqual(chan.recv_exit_status(), 5)


class EnvironmentTest(SessionTestCase):

    def test_only_variables_matching_accept_env_reach_the_program(self):
        d = self.velkd("AcceptEnv LANG LC_*\n", log_level="INFO")
        client = self.paramiko(d)
        chan = client.get_transport().open_session(timeout=TIMEOUT)
        chan.update_environment({"LANG": "C.velk", "LC_VELK": "v1", "VELK_SECRET": "s", "lc_lower": "x"})
        chan.exec_command('printf "%s|%s|%s|%s" "$LANG" "$LC_VELK" "$VELK_SECRET" "$lc_lower"')
        self.assertEqual(chan.makefile("rb").read(), b"C.velk|v1||")

    def test_forced_command_sees_the_original_command(self):
        d = self.velkd('ForceCommand printf "forced:%s" "$VELK_ORIGINAL_COMMAND"\n', log_level="INFO")
        client = self.paramiko(d)
        self.assertEqual(self.exec_paramiko(client, "echo hello world")[:2], (0, b"forced:echo hello world"))
        chan = client.get_transport().open_session(timeout=TIMEOUT)
        chan.invoke_shell()
        self.assertEqual(chan.makefile("rb").read(), b"forced:")
        r = self.plink(d, "uname -a")
        self.assertEqual(r.stdout, b"forced:uname -a")


class SubsystemTest(SessionTestCase):

    def test_configured_subsystems_run_and_others_are_refused(self):
        d = self.velkd("Subsystem velk-echo /bin/cat\nSubsystem velk-gone /nonexistent/velk-prog -x\n")
        client = self.paramiko(d)
        chan = client.get_transport().open_session(timeout=TIMEOUT)
        chan.settimeout(TIMEOUT)
        chan.invoke_subsystem("velk-echo")
        back = harness.round_trip(chan, b"ping" * 1000, TIMEOUT)
        self.assertEqual(back, b"ping" * 1000)
        self.assertEqual(chan.recv_exit_status(), 0)
        self.assertIn("subsystem request for velk-echo by user %s" % USER, d.log())

        # A missing program is still started through the shell, which fails.
        chan = client.get_transport().open_session(timeout=TIMEOUT)
        chan.invoke_subsystem("velk-gone")
        self.assertEqual(chan.recv_exit_status(), 127)
        self.assertIn("subsystem: cannot stat /nonexistent/velk-prog", d.log())

        chan = client.get_transport().open_session(timeout=TIMEOUT)
        with self.assertRaises(paramiko.SSHException):
            chan.invoke_subsystem("velk-ECHO")
        self.assertIn("subsystem request for velk-ECHO failed, subsystem not found", d.log())


class LifecycleTest(SessionTestCase):

    def test_a_channel_closed_while_the_program_runs_keeps_the_slot_until_it_exits(self):
        d = self.velkd()
        client = self.paramiko(d)
        transport = client.get_transport()
        chan = transport.open_session(timeout=TIMEOUT)
        chan.get_pty()
        chan.exec_command("sleep 2")
        chan.close()
        d.wait_for_log("session_close_by_channel: channel 0: has child", timeout=TIMEOUT)
        d.wait_for_log("session_exit_message: session 0 channel 0", timeout=TIMEOUT)
        d.wait_for_log("session_close: session 0 pid 0", timeout=TIMEOUT)
        log = d.log()
        has_child = log.index("session_close_by_channel: channel 0: has child")
        released = log.index("session_pty_cleanup: session 0 release /dev/pts/")
        exit_message = log.index("session_exit_message: session 0 channel 0")
        self.assertLess(has_child, released)
        self.assertLess(released, exit_message)
        self.assertNotIn("session_close: session 0", log[:exit_message])
        # The connection goes on.
        self.assertEqual(self.exec_paramiko(client, "echo again")[:2], (0, b"again\n"))

    def test_max_sessions_limits_concurrent_sessions(self):
        d = self.velkd("MaxSessions 2\n")
        client = self.paramiko(d)
        transport = client.get_transport()
        first = transport.open_session(timeout=TIMEOUT)
        transport.open_session(timeout=TIMEOUT)
        with self.assertRaises(paramiko.ChannelException):
            transport.open_session(timeout=TIMEOUT)
        self.assertIn("no more sessions", d.log())
        first.close()
        d.wait_for_log("session_close: session 0", timeout=TIMEOUT)
        self.assertEqual(self.exec_paramiko(client, "echo third")[:2], (0, b"third\n"))

    def test_no_more_sessions_ends_the_connection_at_the_next_session_open(self):
        d = self.velkd()
        client = self.paramiko(d)
        transport = client.get_transport()
        self.assertEqual(self.exec_paramiko(client, "echo before")[:2], (0, b"before\n"))
        self.assertIsNotNone(transport.global_request("no-more-sessions" + AT, wait=True))
        with self.assertRaises((paramiko.SSHException, EOFError)):
            transport.open_session(timeout=TIMEOUT)
        d.wait_for_log("Possible attack: attempt to open a session after additional sessions disabled")
        deadline = time.monotonic() + TIMEOUT
        while transport.is_active() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(transport.is_active())

    def test_an_unanswering_client_is_dropped_and_an_answering_one_is_kept(self):
        # A connection ends five silent seconds after its last answer: a
        # loaded machine may hold paramiko's thread for a second or two, not
        # for five.
        d = self.velkd("ClientAliveInterval 1\nClientAliveCountMax 4\n")
        # paramiko answers every probe.
        client = self.paramiko(d)
        d.wait_for_log("for keepalive", count=3, timeout=TIMEOUT)
        self.assertEqual(self.exec_paramiko(client, "echo alive")[:2], (0, b"alive\n"))

        proc = self.procs.start(self.plink_argv(d, "sleep 100"), env={"HOME": self.tmp})
        # The second connection's command (the first was paramiko's) runs.
        d.wait_for_log("session_input_channel_req: session 0 req exec", count=2, timeout=TIMEOUT)
        os.kill(proc.pid, signal.SIGSTOP)
        try:
            d.wait_for_log("Timeout, client not responding.", timeout=TIMEOUT)
        finally:
            os.kill(proc.pid, signal.SIGCONT)
        self.assertEqual(d.log().count("Timeout, client not responding."), 1)
        self.assertNotEqual(proc.wait(timeout=TIMEOUT), 0)
        # The one that answered is still served.
        self.assertEqual(self.exec_paramiko(client, "echo kept")[:2], (0, b"kept\n"))


class ForwardingTest(SessionTestCase):

    def setUp(self):
        super().setUp()
        self.echo = harness.HalfClosingEchoServer()
        self.addCleanup(self.echo.close)

    def direct(self, client, port):
        chan = client.get_transport().open_channel("direct-tcpip", ("127.0.0.1", port), ("127.0.0.1", 4711),
                                                   timeout=TIMEOUT)
        chan.settimeout(TIMEOUT)
        return chan

    def test_direct_tcpip_follows_allow_tcp_forwarding_and_permit_open(self):
        port = self.echo.port
        other = harness.free_port()
        rows = [
            ("AllowTcpForwarding yes", True),
            ("AllowTcpForwarding local", True),
            ("AllowTcpForwarding remote", False),
            ("AllowTcpForwarding no", False),
            ("PermitOpen 127.0.0.1:%d" % port, True),
            ("PermitOpen 127.0.0.1:*", True),
            ("PermitOpen 127.0.0.1:%d 127.0.0.1:%d" % (other, port), True),
            ("PermitOpen 127.0.0.1:%d" % other, False),
            ("PermitOpen localhost:%d" % port, False),
            ("PermitOpen none", False),
        ]
        data = payload(8 * MIB, 3)
        for config, allowed in rows:
            with self.subTest(config=config):
                d = self.velkd(config + "\n")
                client = self.paramiko(d)
                if not allowed:
                    with self.assertRaises(paramiko.ChannelException):
                        self.direct(client, port)
                    # A refusal ends nothing else.
                    self.assertEqual(self.exec_paramiko(client, "echo still")[:2], (0, b"still\n"))
                    continue
                chan = self.direct(client, port)
                back = harness.round_trip(chan, data, TIMEOUT)
                self.assertEqual(sha256(back), sha256(data))
                client.close()
                d.stop()

    def test_remote_forwarding_follows_allow_tcp_forwarding(self):
        rows = [("yes", True), ("remote", True), ("local", False), ("no", False)]
        data = payload(8 * MIB, 4)
        for setting, allowed in rows:
            with self.subTest(setting=setting):
                d = self.velkd("AllowTcpForwarding %s\n" % setting)
                client = self.paramiko(d)
                transport = client.get_transport()
                if not allowed:
                    with self.assertRaises(paramiko.SSHException):
                        transport.request_port_forward("127.0.0.1", 0)
                    continue

                def handler(chan, origin, server):
                    threading.Thread(target=harness.echo_then_half_close, args=(chan,), daemon=True).start()

                port = transport.request_port_forward("127.0.0.1", 0, handler=handler)
                self.assertGreater(port, 0)
                # Without GatewayPorts the listeners are on the loopback
                # address of each family; the port the first one got may be
                # taken on the other.
                sock = connect_loopback(port)
                listening_host = sock.getpeername()[0]
                back = harness.round_trip(sock, data, TIMEOUT)
                sock.close()
                self.assertEqual(sha256(back), sha256(data))

                # Ports below 1024 stay root's.
                with self.assertRaises(paramiko.SSHException):
                    transport.request_port_forward("127.0.0.1", 1000)
                transport.cancel_port_forward("127.0.0.1", port)
                d.wait_for_log("cancel-tcpip-forward addr 127.0.0.1 port %d" % port, timeout=TIMEOUT)
                deadline = time.monotonic() + TIMEOUT
                while time.monotonic() < deadline:
                    try:
                        socket.create_connection((listening_host, port), timeout=TIMEOUT).close()
                    except ConnectionRefusedError:
                        break
                    time.sleep(0.05)
                else:
                    self.fail("the forwarded port still listens")
                client.close()
                d.stop()


if __name__ == "__main__":
    unittest.main()
