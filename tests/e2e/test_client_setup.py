"""velk's command line, configuration and connection set-up, up to the
identification exchange, against listeners on the loopback addresses."""

import os
import pwd
import re
import socket
import threading
import time
import unittest

import harness

USAGE = (
    "usage: velk [-1246AaCfgKkMNnqsTtVvXxYy] [-b bind_address] [-c cipher_spec]\n"
    "           [-D [bind_address:]port] [-e escape_char] [-F configfile]\n"
    "           [-I pkcs11] [-i identity_file]\n"
    "           [-L [bind_address:]port:host:hostport]\n"
    "           [-l login_name] [-m mac_spec] [-O ctl_cmd] [-o option] [-p port]\n"
    "           [-R [bind_address:]port:host:hostport] [-S ctl_path]\n"
    "           [-W host:port] [-w local_tun[:remote_tun]]\n"
    "           [user@]hostname [command]\n"
)

# The listener ends the stream after the client's KEXINIT.
KEX_END = "Connection closed by "


class Listener:
    """Accepts connections on a loopback address; optionally sends a banner
    and reads the client's identification line. Stopped by close()."""

    def __init__(self, banner=None, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.banner = banner
        self.peers = []
        self.received = []
        self.conns = []
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while not self.stopping and time.monotonic() < deadline:
            try:
                conn, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.conns.append(conn)
            self.peers.append(peer)
            if self.banner is not None:
                conn.sendall(self.banner)
                conn.settimeout(10)
                line = b""
                try:
                    while not line.endswith(b"\n"):
                        chunk = conn.recv(1)
                        if not chunk:
                            break
                        line += chunk
                except OSError:
                    pass
                self.received.append(line)
                # The client goes on with its KEXINIT; the stream ends after it.
                # A protocol-1 client sends nothing more: it waits for our keys.
                try:
                    if not line.startswith(b"SSH-1."):
                        conn.recv(65536)
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        for c in self.conns:
            c.close()
        self.sock.close()


class ClientSetupTest(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_program("velk")
        self.empty_config = self.write_file("empty_config", "")

    def velk(self, *args, config=True, timeout=30, env=None):
        argv = [harness.program("velk")]
        if config:
            argv += ["-F", self.empty_config]
        argv += list(args)
        return harness.run(argv, timeout=timeout, env=env)

    def listener(self, banner=None, host="127.0.0.1"):
        lst = Listener(banner, host)
        self.addCleanup(lst.close)
        return lst

    def test_version(self):
        for flag in ("-V", "-qV"):
            r = self.velk(flag)
            self.assertEqual(r.returncode, 0)
            self.assertRegex(r.stderr.decode(), r"^Taldrin_6\.2p2, OpenSSL 3\.[^\n]*\n$")

    def test_usage(self):
        for args in ([], ["@host"], ["-Z", "host"], ["-l"]):
            with self.subTest(args=args):
                r = self.velk(*args)
                self.assertEqual(r.returncode, 255)
                self.assertTrue(r.stderr.decode().endswith(USAGE), r.stderr)

    def test_command_line_errors(self):
        missing = self.path("no-such-config")
        cases = [
            (["-p", "0", "h"], "Bad port '0'\n"),
            (["-p", "65536", "h"], "Bad port '65536'\n"),
            (["-e", "ab", "h"], "Bad escape character 'ab'.\n"),
            (["-e", "^?", "h"], "Bad escape character '^?'.\n"),
            (["-c", "nosuch", "h"], "Unknown cipher type 'nosuch'\n"),
            (["-m", "nosuch", "h"], "Unknown mac type 'nosuch'\n"),
            (["-L", "8080", "h"], "Bad local forwarding specification '8080'\n"),
            (["-R", "h:80", "h"], "Bad remote forwarding specification 'h:80'\n"),
            (["-D", "0", "h"], "Bad dynamic forwarding specification '0'\n"),
            (["-w", "x", "h"], "Bad tun device 'x'\n"),
            (["-W", "a:b:c", "h"], "Bad stdio forwarding specification 'a:b:c'\n"),
            (["-O", "bogus", "h"], "Invalid multiplex command.\r\n"),
            (["-W", "h:1", "-O", "check", "h"], "Cannot specify multiplexing command with -W\r\n"),
            (["-O", "check", "-W", "h:1", "h"], "Cannot specify stdio forward with -O\r\n"),
            (["-O", "check", "-O", "exit", "h"], "Multiplexing command already specified\r\n"),
            (["-W", "a:1", "-W", "b:2", "h"], "stdio forward already specified\r\n"),
            (["-O", "check", "h"], "No ControlPath specified for \"-O\" command\r\n"),
            (["-f", "h"], "Cannot fork into background without a command to execute.\r\n"),
            (["-o", "Bogus yes", "h"], "command-line: line 0: Bad configuration option: Bogus\r\n"),
            (["-o", "Port 99999", "h"], "command-line line 0: Bad port '99999'.\r\n"),
            (["-o", "ForwardAgent Yes", "h"], "command-line line 0: Bad yes/no argument.\r\n"),
            (["-s", "h"], "You must specify a subsystem to invoke.\n" + USAGE),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.velk(*args)
                self.assertEqual(r.returncode, 255)
                self.assertTrue(r.stderr.decode().endswith(message), r.stderr)
        r = self.velk("-F", missing, "h", config=False)
        self.assertEqual(r.returncode, 255)
        self.assertIn("Can't open user config file %s: No such file or directory" % missing, r.stderr.decode())

    def test_verbose_prints_version_and_goes_on(self):
        port = harness.free_port()
        r = self.velk("-v", "-v", "-p", str(port), "127.0.0.1")
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 255)
        self.assertRegex(err, r"^Taldrin_6\.2p2, OpenSSL ")
        self.assertEqual(err.count("Taldrin_6.2p2"), 1)
        self.assertIn("debug2: velk_connect: needpriv 0", err)
        self.assertIn("Warning: Identity file %s not accessible: No such file or directory.\n"
                      % self.path("nokey"), self.velk("-i", self.path("nokey"), "-p", str(port),
                                                      "127.0.0.1").stderr.decode())

    # Names pasted into shell command lines and into the control path.
    def test_refused_names(self):
        for host in ["h;id", "h|id", "h&", "h$(id)", "h`id`", "h'x", 'h"x', "h x", "h\tx", "h\nx", "h\x01",
                     "h>x", "h*", "-oProxyCommand=id"]:
            with self.subTest(host=host):
                r = self.velk("--", host)
                self.assertEqual(r.returncode, 255)
                self.assertIn("Refusing host name", r.stderr.decode())
        ran = self.path("ran")
        proxy = "ProxyCommand=touch %s; exit 1 %%r" % ran
        for user in ["u;touch%20x", "u$(id)", "u x", "-u"]:
            with self.subTest(user=user):
                r = self.velk("-o", proxy, "-l", user, "h")
                self.assertEqual(r.returncode, 255)
                self.assertIn("Refusing user name", r.stderr.decode())
                self.assertFalse(os.path.exists(ran))
        # Without %r the user name goes nowhere near a shell.
        r = self.velk("-o", "ProxyCommand=touch %s; exit 1 %%%%r" % ran, "-l", "u;x", "h")
        self.assertNotIn("Refusing", r.stderr.decode())
        self.assertTrue(os.path.exists(ran))
        self.assertIn("velk_exchange_identification: Connection closed by remote host", r.stderr.decode())
        cases = [
            (["-S", self.path("c-%h"), "a/b"], "Refusing host name 'a/b' with a '/' in the control path"),
            (["-S", self.path("c-%n"), "-o", "HostName=x", "a/b"],
             "Refusing host name 'a/b' with a '/' in the control path"),
            (["-S", self.path("c-%h"), "-o", "HostName=x/y", "a"],
             "Refusing host name 'x/y' with a '/' in the control path"),
            (["-S", self.path("c-%r"), "-l", "u/v", "h"], "Refusing user name 'u/v' with a '/' in the control path"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.velk(*args)
                self.assertEqual(r.returncode, 255)
                self.assertIn(message, r.stderr.decode())

    def test_closed_port(self):
        port = harness.free_port()
        r = self.velk("-p", str(port), "127.0.0.1")
        self.assertEqual(r.returncode, 255)
        self.assertIn("velk: connect to host 127.0.0.1 port %d: Connection refused\r\n" % port, r.stderr.decode())

    def test_unresolvable_host(self):
        # Refused by the resolver itself, without asking any name server.
        r = self.velk("-o", "AddressFamily=inet", "::1")
        self.assertEqual(r.returncode, 255)
        self.assertIn("velk: Could not resolve hostname ::1: Address family for hostname not supported",
                      r.stderr.decode())

    def test_connection_attempts(self):
        port = harness.free_port()
        addrs = []
        for ai in socket.getaddrinfo("localhost", port, 0, socket.SOCK_STREAM):
            if ai[0] in (socket.AF_INET, socket.AF_INET6):
                addrs.append(ai[4][0])
        r = self.velk("-vvv", "-o", "ConnectionAttempts=3", "-p", str(port), "localhost")
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 255)
        events = []
        for line in err.splitlines():
            if line.startswith("debug1: Connecting to localhost ["):
                events.append(line.split("[")[1].split("]")[0])
            elif line.startswith("debug1: Trying again..."):
                events.append("pause")
        self.assertEqual(events, addrs + ["pause"] + addrs + ["pause"] + addrs)
        self.assertIn("velk: connect to host localhost port %d: Connection refused" % port, err)

    def test_silent_server_and_connect_timeout(self):
        lst = self.listener()
        r = self.velk("-vvv", "-o", "ConnectTimeout=1", "-p", str(lst.port), "127.0.0.1")
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 255)
        self.assertRegex(err, r"debug3: timeout: \d+ ms remain after connect")
        self.assertIn("Connection timed out during banner exchange\r\n", err)
        self.assertEqual(len(lst.peers), 1)

    def test_identification_exchange(self):
        lst = self.listener(b"greetings\r\nSSH-2.0-Peer_1.0 extra\r\n")
        r = self.velk("-vv", "-p", str(lst.port), "127.0.0.1")
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 255)
        for text in ("debug1: velk_exchange_identification: greetings",
                     "debug1: Remote protocol version 2.0, remote software version Peer_1.0 extra",
                     "debug1: Local version string SSH-2.0-Taldrin_6.2",
                     KEX_END):
            self.assertIn(text, err)
        lst.close()
        self.assertEqual(lst.received, [b"SSH-2.0-Taldrin_6.2\r\n"])

    def test_long_connect_timeout_is_kept(self):
        # Four weeks do not fit an int of milliseconds: the limit stays the largest one.
        lst = self.listener(b"SSH-2.0-Peer_1.0\r\n")
        r = self.velk("-vvv", "-o", "ConnectTimeout=4w", "-p", str(lst.port), "127.0.0.1")
        err = r.stderr.decode()
        self.assertIn(KEX_END, err)
        m = re.search(r"debug3: timeout: (\d+) ms remain after connect", err)
        self.assertIsNotNone(m, err)
        self.assertGreater(int(m.group(1)), 2**31 - 1000)

    def test_protocol_versions(self):
        cases = [
            (b"SSH-1.5-Peer\n", [], "Protocol major versions differ: 2 vs. 1"),
            (b"SSH-2.0-Peer\r\n", ["-1"], "Protocol major versions differ: 1 vs. 2"),
            (b"SSH-1.99-Peer\n", [], KEX_END),
            (b"SSH-1.99-Peer\n", ["-v", "-o", "Protocol=1,2"], "debug1: Waiting for server public key."),
            (b"SSH-1.5-Peer\n", ["-v", "-1"], "debug1: Waiting for server public key."),
        ]
        for banner, args, message in cases:
            with self.subTest(banner=banner, args=args):
                lst = self.listener(banner)
                r = self.velk(*args, "-p", str(lst.port), "127.0.0.1")
                self.assertEqual(r.returncode, 255)
                self.assertIn(message, r.stderr.decode())

    def test_proxy_command(self):
        lst = self.listener(b"SSH-2.0-Peer_1.0\r\n")
        seen = self.path("expanded")
        proxy = ("ProxyCommand=sh -c 'echo \"$0 $1 $2\" > %s; exec socat - TCP:127.0.0.1:$1' %%h %%p %%r" % seen)
        r = self.velk("-o", proxy, "-o", "HostName=%h.example", "-p", str(lst.port), "-l", "bob", "target")
        self.assertEqual(r.returncode, 255)
        self.assertIn(KEX_END, r.stderr.decode())
        with open(seen) as f:
            self.assertEqual(f.read(), "target.example %d bob\n" % lst.port)
        lst.close()
        self.assertEqual(lst.received, [b"SSH-2.0-Taldrin_6.2\r\n"])

    def test_proxy_command_that_fails(self):
        r = self.velk("-o", "ProxyCommand=exit 3", "h")
        self.assertEqual(r.returncode, 255)
        self.assertIn("velk_exchange_identification: Connection closed by remote host", r.stderr.decode())
        r = self.velk("-o", "ProxyCommand=none", "-p", str(harness.free_port()), "127.0.0.1")
        self.assertIn("Connection refused", r.stderr.decode())

    def test_bind_address(self):
        lst = self.listener(b"SSH-2.0-Peer_1.0\r\n")
        r = self.velk("-b", "127.0.0.2", "-p", str(lst.port), "127.0.0.1")
        self.assertIn(KEX_END, r.stderr.decode())
        self.assertEqual(lst.peers[0][0], "127.0.0.2")
        # An address this machine does not have: bind fails and no connection is made.
        r = self.velk("-o", "BindAddress=192.0.2.1", "-p", str(lst.port), "127.0.0.1")
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 255)
        self.assertIn("bind: 192.0.2.1: Cannot assign requested address", err)
        self.assertIn("velk: connect to host 127.0.0.1 port %d: Cannot assign requested address" % lst.port, err)
        self.assertEqual(len(lst.peers), 1)

    def test_ipv6_and_address_family(self):
        lst = self.listener(b"SSH-2.0-Peer_1.0\r\n", host="::1")
        r = self.velk("-6", "-p", str(lst.port), "::1")
        self.assertIn(KEX_END, r.stderr.decode())
        self.assertEqual(lst.peers[0][0], "::1")

    def test_privileged_source_port(self):
        self.require_root()
        lst = self.listener(b"SSH-2.0-Peer_1.0\r\n")
        r = self.velk("-vv", "-o", "UsePrivilegedPort=yes", "-p", str(lst.port), "127.0.0.1")
        err = r.stderr.decode()
        self.assertIn(KEX_END, err)
        self.assertIn("debug2: velk_connect: needpriv 1", err)
        port = lst.peers[0][1]
        self.assertLess(port, 1024)
        self.assertIn("Allocated local port %d." % port, err)
        # -P turns it off again.
        r = self.velk("-vv", "-P", "-o", "UsePrivilegedPort=yes", "-p", str(lst.port), "127.0.0.1")
        self.assertIn("debug2: velk_connect: needpriv 0", r.stderr.decode())
        self.assertGreaterEqual(lst.peers[1][1], 1024)

    def test_configuration_files(self):
        lst = self.listener(b"SSH-2.0-Peer_1.0\r\n")
        config = self.write_file("config", (
            "Host nomatch\n  Port 1\n"
            "Host 127.0.0.* !127.0.0.9\n  Port %d\n"
            "Host 1\n  HostName 127.0.0.%%h\n  Port %d\n"
            "Host 2\n  HostName 127.0.0.1\n  Port 3\n"
            "Host *\n  Port 2\n") % (lst.port, lst.port))
        for args in (["127.0.0.1"], ["1"], ["-o", "Port=%d" % lst.port, "2"]):
            with self.subTest(args=args):
                r = self.velk("-F", config, *args, config=False)
                self.assertIn(KEX_END, r.stderr.decode())
        r = self.velk("-F", config, "127.0.0.9", config=False)
        self.assertIn("port 2: Connection refused", r.stderr.decode())
        self.assertEqual(len(lst.peers), 3)

    def test_expansions(self):
        lst = self.listener(b"SSH-2.0-Peer_1.0\r\n")
        home = pwd.getpwuid(os.getuid()).pw_dir
        me = pwd.getpwuid(os.getuid()).pw_name
        thishost = socket.gethostname()
        short = thishost.split(".")[0]
        r = self.velk("-vvv", "-p", str(lst.port), "-l", "bob",
                      "-o", "IdentityFile=%s/id-%%d-%%u-%%l-%%h-%%r" % self.tmp,
                      "-S", "%s/c-%%h-%%l-%%n-%%p-%%r-%%u-%%L-%%%%" % self.tmp,
                      "-o", "LocalCommand=x %d %h %l %n %p %r %u %L",
                      "-o", "HostName=127.0.0.%h", "1")
        err = r.stderr.decode()
        self.assertIn(KEX_END, err)
        p = lst.port
        self.assertIn("debug1: identity file %s/id-%s-%s-%s-127.0.0.1-bob type -1"
                      % (self.tmp, home, me, thishost), err)
        self.assertIn("Control socket \"%s/c-127.0.0.1-%s-1-%d-bob-%s-%s-%%\" does not exist"
                      % (self.tmp, thishost, p, me, short), err)
        self.assertIn("debug3: expanded LocalCommand: x %s 127.0.0.1 %s 1 %d bob %s %s"
                      % (home, thishost, p, me, short), err)

    def test_user_and_options_around_the_host_word(self):
        port = str(harness.free_port())
        cases = [
            (["-l", "first", "u@127.0.0.1"], "u", "u@127.0.0.1"),
            (["u@127.0.0.1", "-l", "joe", "ls", "-l"], "joe", "u@127.0.0.1"),
            (["a@b@127.0.0.1"], "a@b", "a@b@127.0.0.1"),
        ]
        for args, user, word in cases:
            with self.subTest(args=args):
                r = self.velk("-vvv", "-o", "LocalCommand=%r %n", "-p", port, *args)
                err = r.stderr.decode()
                self.assertIn("debug3: expanded LocalCommand: %s %s\r\n" % (user, word.split("@")[-1]), err)
                self.assertIn("connect to host 127.0.0.1 port %s" % port, err)
        # Options after the host word still count; after the command they do not.
        r = self.velk("127.0.0.1", "-p", port, "ls", "-p", "1")
        self.assertIn("connect to host 127.0.0.1 port %s" % port, r.stderr.decode())

    def test_pseudo_terminal_decision(self):
        port = str(harness.free_port())
        message = "Pseudo-terminal will not be allocated because stdin is not a terminal."
        h = "127.0.0.1"
        for args, shown in ((["-t", h, "ls"], True), ([h], True), ([h, "ls"], False),
                            (["-T", h], False), (["-N", h], False), (["-t", "-t", h, "ls"], False)):
            with self.subTest(args=args):
                r = self.velk("-p", port, *args)
                self.assertEqual(message in r.stderr.decode(), shown)


if __name__ == "__main__":
    unittest.main()
