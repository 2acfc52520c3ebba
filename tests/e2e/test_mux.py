"""Connection multiplexing: a velk master on velkd serves other velk
processes over its control socket (sessions, -W, -O commands, forwardings),
refuses peers of other users, never replaces another socket, and speaks the
control protocol as a raw client here sees it."""

import contextlib
import hashlib
import os
import pwd
import secrets
import select
import shutil
import socket
import stat
import struct
import subprocess
import threading
import unittest

import agent_support
import harness

USER = "velk-mux"
OTHER = "velk-mux-other"
PASSWORD = None
TIMEOUT = 120.0
# Runs of this module from other build trees use the account too: they take turns.
LOCK_FILE = "/tmp/velk-test-mux.lock"
LOCK = None

MUX_MSG_HELLO = 0x00000001
MUX_C_SESSION = 0x10000002
MUX_C_ALIVE = 0x10000004
MUX_C_FORWARD_OPEN = 0x10000006
MUX_C_FORWARD_CLOSE = 0x10000007
MUX_C_STDIO_FORWARD = 0x10000008
MUX_S_OK = 0x80000001
MUX_S_FAILED = 0x80000003
MUX_S_EXIT = 0x80000004
MUX_S_ALIVE = 0x80000005
MUX_S_SESSION = 0x80000006
MUX_S_REMOTE_PORT = 0x80000007


setUpModule, tearDownModule = harness.account_module_hooks(globals(), USER, LOCK_FILE)


def u32(v):
    return struct.pack(">I", v)


def sstr(s):
    if isinstance(s, str):
        s = s.encode()
    return u32(len(s)) + s


class RawControl:
    """A control-protocol client of our own over the master's socket."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(path)

    def close(self):
        self.sock.close()

    def send(self, body, fds=()):
        self.sock.sendall(u32(len(body)) + body)
        for fd in fds:
            socket.send_fds(self.sock, [b"\0"], [fd])

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("control connection closed")
            data += chunk
        return data

    def recv(self):
        (n,) = struct.unpack(">I", self.recv_exact(4))
        return self.recv_exact(n)

    def closed(self):
        """True once the master closed the connection (waits for it)."""
        try:
            while True:
                if not self.sock.recv(4096):
                    return True
        except (ConnectionResetError, socket.timeout):
            return False

    def hello(self, version=4):
        head = self.recv()
        assert struct.unpack(">II", head[:8]) == (MUX_MSG_HELLO, 4), head
        self.send(u32(MUX_MSG_HELLO) + u32(version))


class Pipes:
    """Standard input and output for a forward or a session: the ends handed
    to the master (theirs: a pipe's read end, another's write end) and the
    ends kept here (to, back). Theirs are closed once sent, ours at the end."""

    def __enter__(self):
        in_r, self.to = os.pipe()
        self.back, out_w = os.pipe()
        self.theirs = [in_r, out_w]
        return self

    def close_theirs(self):
        for fd in self.theirs:
            os.close(fd)
        self.theirs = []

    def __exit__(self, *exc):
        self.close_theirs()
        os.close(self.to)
        os.close(self.back)


class MuxTest(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program("velkd")
        self.require_program("velk")
        self.home = pwd.getpwnam(USER).pw_dir
        # Room for a dozen multiplexed sessions at once beside the master's.
        self.velkd = harness.start_velkd(self, "UsePAM no\nPasswordAuthentication yes\nUsePrivilegeSeparation yes\n"
                                               "AllowTcpForwarding yes\nX11Forwarding yes\nMaxSessions 32\n")
        with open(self.velkd.keys["ecdsa"] + ".pub") as f:
            known = " ".join(f.read().split()[:2])
        self.known = self.write_file("known_hosts", "[127.0.0.1]:%d %s\n" % (self.velkd.port, known))
        self.askpass = self.write_file("askpass", "#!/bin/sh\nprintf '%%s\\n' '%s'\n" % PASSWORD, mode=0o755)
        self.config = self.write_file("velk_config", "")
        self.ctl = self.path("ctl")
        self.master_env = None

    # ---- running velk ----

    def argv(self, *args):
        return [harness.program("velk"), "-F", self.config, "-p", str(self.velkd.port), "-l", USER,
                "-o", "UserKnownHostsFile=%s" % self.known, "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=yes", "-S", self.ctl] + list(args)

    def env(self, extra=None):
        env = {"DISPLAY": ":0", "VELK_ASKPASS": self.askpass, "HOME": self.tmp}
        env.update(extra or {})
        return env

    def velk(self, *args, input=None, env=None, timeout=TIMEOUT):
        # Standard error goes through a file: a master that goes on in the
        # background keeps it open.
        with open(self.path("velk.err"), "w+b") as err:
            result = harness.run(self.argv(*args), env=self.env(env), input=input, timeout=timeout, stderr=err)
            err.seek(0)
            return result.returncode, result.stdout, err.read().decode(errors="replace")

    def start_master(self, *args):
        self.master_log = self.path("master.log")
        # -M makes it a master unless the arguments choose the ControlMaster mode.
        mode = [] if any(a.startswith("ControlMaster=") for a in args) else ["-M"]
        with open(self.master_log, "ab") as log:
            proc = self.procs.start(self.argv(*mode, "-N", *args, "127.0.0.1"), env=self.env(self.master_env),
                                    stderr=log)
        self.wait_for(lambda: os.path.exists(self.ctl) or proc.poll() is not None)
        self.assertIsNone(proc.poll(), self.master_text())
        return proc

    def master_text(self):
        with open(self.master_log, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, predicate, timeout=TIMEOUT):
        harness.wait_for(predicate, timeout)

    def logins(self):
        return self.velkd.log().count("Accepted password for %s" % USER)

    # ---- sessions through the master ----

    def test_sessions_through_the_master(self):
        master = self.start_master()
        rc, out, err = self.velk("127.0.0.1", "echo out; echo err >&2; exit 3")
        self.assertEqual((rc, out, err), (3, b"out\n", "err\n"))
        with self.subTest("64 MiB through cat"):
            data = os.urandom(1 << 20) * 64
            rc, out, err = self.velk("127.0.0.1", "cat", input=data)
            self.assertEqual(rc, 0, err)
            self.assertEqual(hashlib.sha256(out).hexdigest(), hashlib.sha256(data).hexdigest())
        with self.subTest("SendEnv"):
            rc, out, err = self.velk("-o", "SendEnv=VELK_MUX_*", "127.0.0.1", "echo $VELK_MUX_A",
                                     env={"VELK_MUX_A": "passed", "VELK_MUX_B": "x"})
            self.assertEqual((rc, out), (0, b"\n"), err)  # velkd's AcceptEnv allows none
        with self.subTest("-n"):
            rc, out, err = self.velk("-n", "127.0.0.1", "cat; echo done")
            self.assertEqual((rc, out), (0, b"done\n"), err)
        self.assertEqual(self.logins(), 1, self.velkd.log()[-2000:])
        self.assertIsNone(master.poll())

    def test_control_commands(self):
        rc, out, err = self.velk("-O", "check", "127.0.0.1")
        self.assertEqual(rc, 255)
        self.assertIn("Control socket connect(%s): No such file or directory" % self.ctl, err)
        master = self.start_master()
        rc, out, err = self.velk("-O", "check", "127.0.0.1")
        self.assertEqual((rc, err), (0, "Master running (pid=%d)\r\n" % master.pid))

        echo = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(echo.close)
        target = echo.getsockname()[1]
        lport = harness.free_port()
        rc, out, err = self.velk("-O", "forward", "-L", "%d:127.0.0.1:%d" % (lport, target), "127.0.0.1")
        self.assertEqual(rc, 0, err)
        self.assertConnectsThrough(lport, echo)
        rc, out, err = self.velk("-O", "forward", "-R", "0:127.0.0.1:%d" % target, "127.0.0.1")
        self.assertEqual(rc, 0, err)
        rport = int(out.decode().strip())
        self.assertConnectsThrough(rport, echo)
        # The same remote forwarding again: the port allocated the first time.
        rc, out, err = self.velk("-O", "forward", "-R", "0:127.0.0.1:%d" % target, "127.0.0.1")
        self.assertEqual((rc, int(out.decode().strip())), (0, rport), err)
        dport = harness.free_port()
        rc, out, err = self.velk("-O", "forward", "-D", str(dport), "127.0.0.1")
        self.assertEqual(rc, 0, err)
        with self.subTest("dynamic forwarding"):
            with socket.create_connection(("127.0.0.1", dport), timeout=30) as c:
                # SOCKS4 CONNECT to the echo listener
                c.sendall(struct.pack(">BBH", 4, 1, target) + socket.inet_aton("127.0.0.1") + b"u\0")
                peer, _ = echo.accept()
                with peer:
                    self.assertEqual(c.recv(8)[:2], b"\0\x5a")
                    c.sendall(b"ping")
                    self.assertEqual(peer.recv(4), b"ping")
        rc, out, err = self.velk("-O", "cancel", "-D", str(dport), "127.0.0.1")
        self.assertEqual(rc, 0, err)
        self.assertIsNone(harness.try_connect(dport))
        rc, out, err = self.velk("-O", "cancel", "-L", "%d:127.0.0.1:%d" % (lport, target), "127.0.0.1")
        self.assertEqual(rc, 0, err)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", lport), timeout=5).close()
        rc, out, err = self.velk("-O", "cancel", "-L", "%d:127.0.0.1:%d" % (lport + 1, target), "127.0.0.1")
        self.assertIn("forwarding request failed: port not forwarded", err)

        # A session that is open when the master stops listening keeps
        # working; the -N master has nothing left once it ends, and ends too.
        with open(self.path("session.err"), "wb") as serr:
            session = self.procs.start(self.argv("127.0.0.1", "cat"), env=self.env(), stdin=subprocess.PIPE,
                                       stderr=serr)
        session.stdin.write(b"before\n")
        session.stdin.flush()
        self.assertEqual(session.stdout.readline(), b"before\n")
        rc, out, err = self.velk("-O", "stop", "127.0.0.1")
        self.assertEqual((rc, err), (0, "Stop listening request sent.\r\n"))
        self.assertFalse(os.path.exists(self.ctl))
        self.assertIsNone(master.poll(), self.master_text())
        session.stdin.write(b"after\n")
        session.stdin.flush()
        self.assertEqual(session.stdout.readline(), b"after\n")
        session.stdin.close()
        self.assertEqual(session.wait(timeout=TIMEOUT), 0)
        master.wait(timeout=TIMEOUT)
        master2 = self.start_master()
        rc, out, err = self.velk("-O", "exit", "127.0.0.1")
        self.assertEqual((rc, err), (0, "Exit request sent.\r\n"))
        master2.wait(timeout=TIMEOUT)
        self.assertFalse(os.path.exists(self.ctl))

    def test_stdio_forward_through_the_master(self):
        self.start_master()
        echo = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(echo.close)

        def serve():
            peer, _ = echo.accept()
            with peer:
                data = b""
                while len(data) < 5:
                    data += peer.recv(5)
                peer.sendall(data.upper())

        threading.Thread(target=serve, daemon=True).start()
        rc, out, err = self.velk("-W", "127.0.0.1:%d" % echo.getsockname()[1], "127.0.0.1", input=b"hello")
        self.assertEqual((rc, out), (0, b"HELLO"), err)
        self.assertEqual(self.logins(), 1)

    def test_proxy_command_through_the_master(self):
        # A second velk reaches velkd through a stdio forward of the master.
        self.start_master()
        proxy = "%s -W %%h:%%p 127.0.0.1" % " ".join(self.argv())
        argv = self.argv("-o", "ProxyCommand=" + proxy, "127.0.0.1", "echo proxied")
        argv[argv.index("-S") + 1] = "none"
        result = harness.run(argv, env=self.env(), timeout=TIMEOUT)
        self.assertEqual((result.returncode, result.stdout), (0, b"proxied\n"), result.stderr)
        self.assertEqual(self.logins(), 2)

    def test_x11_and_agent_forwarding_through_the_master(self):
        for name in ("Xvfb", "xauth", "xdpyinfo"):
            if not shutil.which(name):
                self.skipTest("%s is not installed" % name)
        display, xauthority = self.start_xvfb()
        key = harness.make_key(self.path("fwd"), "ecdsa")
        agent = agent_support.Agent(self)
        self.assertEqual(agent.add(key)[0], 0)
        extra = {"DISPLAY": display, "XAUTHORITY": xauthority, "VELK_AUTH_SOCK": agent.path}
        self.master_env = extra
        self.start_master("-Y", "-A")
        # Without -X and -A a multiplexed session gets neither (velkd keeps an
        # agent socket for all later sessions of the connection).
        rc, out, err = self.velk("-x", "-a", "127.0.0.1", "echo display=$DISPLAY; echo sock=$VELK_AUTH_SOCK",
                                 env=extra)
        self.assertEqual((rc, out), (0, b"display=\nsock=\n"), err)
        command = ("echo display=$DISPLAY; xdpyinfo | sed -n 's/^ *dimensions: *\\([0-9x]*\\) pixels.*/dim=\\1/p'; "
                   "%s -l" % harness.program("velk-add"))
        rc, out, err = self.velk("-Y", "-A", "127.0.0.1", command, env=extra)
        out = out.decode()
        self.assertEqual(rc, 0, err + self.master_text())
        self.assertRegex(out, r"display=localhost:\d+\.0\n")
        self.assertIn("dim=640x480\n", out, err)
        self.assertIn("%s (ECDSA)" % key, out, err)
        self.assertEqual(self.logins(), 1)

    def start_xvfb(self):
        """A private Xvfb: its DISPLAY and the authority file holding its cookie."""
        xauthority = self.path("client.xauth")
        cookie = secrets.token_hex(16)
        harness.run(["xauth", "-f", xauthority, "add", ":0", ".", cookie], check=True)
        rfd, wfd = os.pipe()
        with open(self.path("xvfb.log"), "wb") as log:
            self.procs.start(["Xvfb", "-displayfd", str(wfd), "-nolisten", "tcp", "-auth", xauthority,
                              "-screen", "0", "640x480x24"], pass_fds=(wfd,), stdout=log, stderr=log)
        os.close(wfd)
        text = b""
        with open(rfd, "rb", buffering=0) as r:
            while not text.endswith(b"\n"):
                chunk = r.read(64)
                if not chunk:
                    break
                text += chunk
        self.assertRegex(text, rb"^\d+\n$", "Xvfb did not start")
        display = ":%d" % int(text)
        harness.run(["xauth", "-f", xauthority, "add", display, ".", cookie], check=True)
        return display, xauthority

    def test_stdio_forward_when_the_master_closes_without_an_answer(self):
        # A master of our own that answers the alive check, then closes.
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(self.ctl)
        listener.listen(1)

        def serve():
            conn, _ = listener.accept()
            with conn:
                master = RawControl.__new__(RawControl)
                master.sock = conn
                conn.settimeout(30)
                master.send(u32(MUX_MSG_HELLO) + u32(4))
                master.recv()  # the client's hello
                alive = master.recv()
                master.send(u32(MUX_S_ALIVE) + alive[4:8] + u32(os.getpid()))
                master.recv()  # the stdio forward request
                for _ in range(2):  # and its descriptors
                    for fd in socket.recv_fds(conn, 1, 1)[1]:
                        os.close(fd)

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        rc, out, err = self.velk("-W", "127.0.0.1:9", "127.0.0.1", input=b"")
        server.join(30)
        self.assertEqual(rc, 255, err)
        self.assertIn("read from master failed", err)

    # ---- asking and persisting ----

    def test_ask_asks_the_user_through_askpass(self):
        answer = self.path("answer")
        ask = self.write_file("ask", "#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %s.prompts\n"
                                     "case \"$1\" in *password*) printf '%%s\\n' '%s';; *) cat %s;; esac\n"
                              % (answer, PASSWORD, answer), mode=0o755)
        self.askpass = ask
        for value in ("ask", "autoask"):
            with self.subTest(value):
                with open(answer, "w") as f:
                    f.write("yes\n")
                master = self.start_master("-o", "ControlMaster=%s" % value)
                rc, out, err = self.velk("127.0.0.1", "echo allowed")
                self.assertEqual((rc, out), (0, b"allowed\n"), err)
                with open(answer + ".prompts") as f:
                    self.assertIn("Allow shared connection to 127.0.0.1? ", f.read())
                with open(answer, "w") as f:
                    f.write("no\n")
                logins = self.logins()
                rc, out, err = self.velk("127.0.0.1", "echo own-connection")
                self.assertIn("Master refused session request: Permission denied", err)
                # Refused by the master, the client connects by itself.
                self.assertEqual((rc, out), (0, b"own-connection\n"), err)
                self.assertEqual(self.logins(), logins + 1)
                rc, out, err = self.velk("-O", "exit", "127.0.0.1")
                self.assertEqual(rc, 255)
                self.assertIn("Master refused termination request: Permission denied", err)
                self.procs.stop(master)
                self.wait_for(lambda: not os.path.exists(self.ctl))  # removed as the master ends

    def test_control_persist(self):
        for persist in ("yes", "3"):
            with self.subTest(persist=persist):
                logins = self.logins()
                rc, out, err = self.velk("-o", "ControlMaster=auto", "-o", "ControlPersist=%s" % persist,
                                         "127.0.0.1", "echo first")
                self.assertEqual((rc, out), (0, b"first\n"), err)
                self.assertTrue(os.path.exists(self.ctl), "the master went on in the background")
                rc, out, err = self.velk("-O", "check", "127.0.0.1")
                self.assertEqual(rc, 0, err)
                pid = int(err.split("pid=")[1].split(")")[0])
                self.addCleanup(self.kill_quietly, pid)
                rc, out, err = self.velk("-o", "ControlMaster=auto", "127.0.0.1", "echo second")
                self.assertEqual((rc, out), (0, b"second\n"), err)
                self.assertEqual(self.logins(), logins + 1)
                if persist == "yes":
                    rc, out, err = self.velk("-O", "exit", "127.0.0.1")
                    self.assertEqual(rc, 0, err)
                # With a time limit the idle master ends by itself.
                self.wait_for(lambda: not os.path.exists(self.ctl) and not self.alive(pid))

    @staticmethod
    def alive(pid):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        return True

    @staticmethod
    def kill_quietly(pid):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass

    # ---- sockets that are not ours ----

    def test_stale_sockets_and_a_second_master(self):
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.ctl)
        stale.close()  # a socket file nobody listens on
        rc, out, err = self.velk("-o", "ControlMaster=no", "127.0.0.1", "echo direct")
        self.assertEqual((rc, out), (0, b"direct\n"), err)
        self.assertTrue(os.path.exists(self.ctl), "ControlMaster no leaves the file")
        rc, out, err = self.velk("-v", "-o", "ControlMaster=auto", "127.0.0.1", "echo direct")
        self.assertEqual((rc, out), (0, b"direct\n"), err)
        self.assertIn("Stale control socket %s, unlinking" % self.ctl, err)

        first = self.start_master()
        inode = os.stat(self.ctl).st_ino
        rc, out, err = self.velk("-M", "127.0.0.1", "echo second")
        self.assertEqual((rc, out), (0, b"second\n"), err)
        self.assertIn("ControlSocket %s already exists, disabling multiplexing" % self.ctl, err)
        self.assertEqual(os.stat(self.ctl).st_ino, inode)
        self.assertIsNone(first.poll())
        rc, out, err = self.velk("127.0.0.1", "echo via-first")
        self.assertEqual((rc, out), (0, b"via-first\n"), err)

    def test_a_control_path_that_is_no_socket_is_left_alone(self):
        # A connect to any of these is refused as to a stale socket.
        stale = self.path("stale.sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.bind(stale)
        target = self.write_file("target", "kept\n")
        for label, make, readable in (("a regular file", lambda: shutil.copy(target, self.ctl), True),
                                      ("a link to a regular file", lambda: os.symlink(target, self.ctl), True),
                                      ("a link to a stale socket", lambda: os.symlink(stale, self.ctl), False)):
            with self.subTest(label):
                make()
                before = os.lstat(self.ctl)
                rc, out, err = self.velk("-v", "-o", "ControlMaster=auto", "127.0.0.1", "echo direct")
                self.assertEqual((rc, out), (0, b"direct\n"), err)
                self.assertIn("Control socket connect(%s): Connection refused" % self.ctl, err)
                self.assertNotIn("Stale control socket", err)
                after = os.lstat(self.ctl)
                self.assertEqual((after.st_ino, after.st_mode), (before.st_ino, before.st_mode))
                if readable:
                    with open(self.ctl) as f:
                        self.assertEqual(f.read(), "kept\n")
                os.unlink(self.ctl)
        self.assertTrue(stat.S_ISSOCK(os.lstat(stale).st_mode))

    def test_peers_of_another_user(self):
        other = harness.ensure_user(OTHER)
        self.start_master()
        os.chmod(self.tmp, 0o755)
        os.chmod(self.ctl, 0o666)  # so only the uid check stands in the way
        probe = ("import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); "
                 "s.settimeout(30); print(len(s.recv(64)))")
        result = harness.run(["setpriv", "--reuid", str(other.pw_uid), "--regid", str(other.pw_gid),
                              "--init-groups", "/usr/bin/python3", "-c", probe, self.ctl], timeout=60)
        self.assertEqual(result.stdout.decode().split(), ["0"], result.stderr)
        self.wait_for(lambda: "multiplex uid mismatch: peer euid %d != uid 0" % other.pw_uid in self.master_text())

        # A listener of another user at the control path gets nothing.
        path = self.path("foreign")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        code = ("import socket,sys,os; l=socket.socket(socket.AF_UNIX); l.bind(sys.argv[1]); l.listen(1); "
                "print('ready', flush=True); c,_=l.accept(); c.settimeout(20); "
                "d=c.recv(4096); print('got', len(d), flush=True)")
        listener.close()
        os.chmod(self.tmp, 0o777)
        proc = self.procs.start(["setpriv", "--reuid", str(other.pw_uid), "--regid", str(other.pw_gid),
                                 "--init-groups", "/usr/bin/python3", "-c", code, path])
        self.assertEqual(proc.stdout.readline(), b"ready\n")
        argv = self.argv("-v", "127.0.0.1", "echo direct")
        argv[argv.index("-S") + 1] = path
        result = harness.run(argv, env=self.env(), timeout=TIMEOUT)
        err = result.stderr.decode(errors="replace")
        self.assertIn("multiplex uid mismatch: peer euid %d != uid 0" % other.pw_uid, err)
        self.assertEqual((result.returncode, result.stdout), (0, b"direct\n"), err)
        self.assertEqual(proc.stdout.readline(), b"got 0\n")

    # ---- the protocol as a raw client sees it ----

    def test_raw_client_edge_cases(self):
        self.start_master()
        with self.subTest("ALIVE before HELLO"):
            c = RawControl(self.ctl)
            c.recv()
            c.send(u32(MUX_C_ALIVE) + u32(0))
            self.assertTrue(c.closed())
            c.close()
        with self.subTest("version 3"):
            c = RawControl(self.ctl)
            c.hello(version=3)
            self.assertTrue(c.closed())
            c.close()
        c = RawControl(self.ctl)
        self.addCleanup(c.close)
        c.hello()
        with self.subTest("type 0x10000003"):
            c.send(u32(0x10000003) + u32(1))
            reply = c.recv()
            self.assertEqual(reply[:8], u32(MUX_S_FAILED) + u32(1))
            self.assertEqual(reply[8:], sstr("unsupported request"))
        with self.subTest("alive"):
            c.send(u32(MUX_C_ALIVE) + u32(2))
            self.assertEqual(c.recv()[:8], u32(MUX_S_ALIVE) + u32(2))
        for label, fields in (("type 7", u32(7) + sstr("") + u32(4000) + sstr("127.0.0.1") + u32(22)),
                              ("listen port 4294967295",
                               u32(1) + sstr("") + u32(0xffffffff) + sstr("127.0.0.1") + u32(22))):
            with self.subTest(label):
                c.send(u32(MUX_C_FORWARD_OPEN) + u32(3) + fields)
                self.assertEqual(c.recv(), u32(MUX_S_FAILED) + u32(3) + sstr("Invalid forwarding request"))

    def test_raw_repeated_forwards_and_cancels(self):
        # A local forwarding of the master's own whose port was taken: it is
        # configured, but its listener never existed.
        busy = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(busy.close)
        taken = busy.getsockname()[1]
        self.start_master("-L", "127.0.0.1:%d:127.0.0.1:9" % taken)
        echo = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(echo.close)
        target = echo.getsockname()[1]
        lport = harness.free_port()
        c = RawControl(self.ctl)
        self.addCleanup(c.close)
        c.hello()

        def fwd(kind, rid, ftype, listen, connect=target, listen_host=""):
            c.send(u32(kind) + u32(rid) + u32(ftype) + sstr(listen_host) + u32(listen) + sstr("127.0.0.1") +
                   u32(connect))
            return c.recv()

        def failed(rid, text):
            return u32(MUX_S_FAILED) + u32(rid) + sstr(text)

        local = (1, lport)
        for rid in (1, 2):  # the second is answered from the first
            self.assertEqual(fwd(MUX_C_FORWARD_OPEN, rid, *local), u32(MUX_S_OK) + u32(rid))
        self.assertConnectsThrough(lport, echo)
        remote = [fwd(MUX_C_FORWARD_OPEN, rid, 2, 0) for rid in (3, 4)]
        self.assertEqual([r[:8] for r in remote], [u32(MUX_S_REMOTE_PORT) + u32(3), u32(MUX_S_REMOTE_PORT) + u32(4)])
        self.assertEqual(remote[0][8:], remote[1][8:], "the port allocated the first time")
        rport = struct.unpack(">I", remote[0][8:])[0]
        self.assertConnectsThrough(rport, echo)

        with self.subTest("cancels"):
            self.assertEqual(fwd(MUX_C_FORWARD_CLOSE, 5, *local), u32(MUX_S_OK) + u32(5))
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", lport), timeout=5).close()
            # Cancelled, the entry no longer matches.
            self.assertEqual(fwd(MUX_C_FORWARD_CLOSE, 6, *local), failed(6, "port not forwarded"))
            self.assertEqual(fwd(MUX_C_FORWARD_CLOSE, 7, 1, lport + 1), failed(7, "port not forwarded"))
            self.assertEqual(fwd(MUX_C_FORWARD_CLOSE, 8, 1, taken, 9, "127.0.0.1"), failed(8, "port not found"))
            self.assertEqual(fwd(MUX_C_FORWARD_CLOSE, 9, 2, 0), u32(MUX_S_OK) + u32(9))
            self.assertEqual(fwd(MUX_C_FORWARD_CLOSE, 10, 2, 0), failed(10, "port not forwarded"))
        # Opened again after the cancel, the forwarding works again.
        self.assertEqual(fwd(MUX_C_FORWARD_OPEN, 11, *local), u32(MUX_S_OK) + u32(11))
        self.assertConnectsThrough(lport, echo)
        c.send(u32(MUX_C_ALIVE) + u32(12))
        self.assertEqual(c.recv()[:8], u32(MUX_S_ALIVE) + u32(12))

    def session_request(self, rid, command, env=()):
        body = (u32(MUX_C_SESSION) + u32(rid) + sstr("") + u32(0) * 4 + u32(0xffffffff) + sstr("dumb") +
                sstr(command))
        for e in env:
            body += sstr(e)
        return body

    def test_raw_sessions_environment_and_a_second_session(self):
        with open(self.config, "w") as f:
            f.write("SendEnv VELKMUX*\n")
        self.start_master("-vv")
        c = RawControl(self.ctl)
        self.addCleanup(c.close)
        c.hello()
        out_r, out_w = os.pipe()
        null = os.open("/dev/null", os.O_RDWR)
        env = ["VELKMUX%04d=v" % i for i in range(5000)] + ["OTHER=x"]
        c.send(self.session_request(1, "echo ran; exit 7", env), fds=(null, out_w, out_w))
        os.close(out_w)
        reply = c.recv()
        self.assertEqual(reply[:8], u32(MUX_S_SESSION) + u32(1))
        sid = reply[8:12]
        self.assertIn('term "dumb", cmd "echo ran; exit 7", env 4097', self.master_text())
        with self.subTest("a second session on the same connection"):
            c.send(self.session_request(2, "true"), fds=(null, null, null))
            self.assertEqual(c.recv(), u32(MUX_S_FAILED) + u32(2) + sstr("Multiple sessions not supported"))
        os.close(null)
        self.assertEqual(c.recv(), u32(MUX_S_EXIT) + sid + u32(7))
        data = b""
        while True:
            chunk = os.read(out_r, 4096)
            if not chunk:
                break
            data += chunk
        os.close(out_r)
        self.assertEqual(data, b"ran\n")
        self.assertTrue(c.closed())

    # ---- clients that leave at once ----

    @staticmethod
    def open_fds(proc):
        return sorted(os.listdir("/proc/%d/fd" % proc.pid), key=int)

    def start_master_with_session(self):
        """A master, a session through it that runs cat throughout, and the
        master's descriptors while that session is open."""
        master = self.start_master()
        with open(self.path("session.err"), "wb") as err:
            session = self.procs.start(self.argv("127.0.0.1", "cat"), env=self.env(), stdin=subprocess.PIPE,
                                       stderr=err)
        self.assertSessionEchoes(session, b"first\n")
        return master, session, self.open_fds(master)

    def assertSessionEchoes(self, session, line):
        session.stdin.write(line)
        session.stdin.flush()
        self.assertEqual(session.stdout.readline(), line)

    def assertMasterUnharmed(self, master, session, fds):
        """The master serves on, its session too, and it holds again just the
        descriptors it held before the clients came."""
        self.assertIsNone(master.poll(), self.master_text()[-3000:])
        self.assertSessionEchoes(session, b"still\n")
        harness.wait_for(lambda: self.open_fds(master) == fds, TIMEOUT, "the master's descriptors %s" % fds,
                         lambda: "now %s" % self.open_fds(master))
        session.stdin.close()
        self.assertEqual(session.wait(timeout=TIMEOUT), 0)
        self.assertIsNone(master.poll(), self.master_text()[-3000:])

    @contextlib.contextmanager
    def client_above_a_free_slot(self, rid):
        """A control connection (after hello and an alive check with rid)
        just after one that came and went: that one's channel slot is free,
        so the channel this one opens comes before its control channel in
        the master's walk over the channels, as after earlier clients left."""
        with contextlib.closing(RawControl(self.ctl)) as spacer, contextlib.closing(RawControl(self.ctl)) as c:
            spacer.recv()
            c.hello()
            spacer.close()
            c.send(u32(MUX_C_ALIVE) + u32(rid))
            if c.recv()[:8] != u32(MUX_S_ALIVE) + u32(rid):
                raise EOFError("no answer to the alive check")
            yield c

    def stdio_client_that_leaves(self, rid, port, confirmed):
        """A stdio forward whose client leaves as soon as it is answered, or
        once a byte went through it (the server has confirmed it)."""
        with self.client_above_a_free_slot(rid) as c:
            with Pipes() as fwd:
                c.send(u32(MUX_C_STDIO_FORWARD) + u32(rid + 1) + sstr("") + sstr("127.0.0.1") + u32(port),
                       fds=fwd.theirs)
                fwd.close_theirs()
                self.assertEqual(c.recv()[:8], u32(MUX_S_SESSION) + u32(rid + 1))
                if confirmed:
                    os.write(fwd.to, b"x")
                    self.assertEqual(os.read(fwd.back, 1), b"x")
                c.close()

    def test_stdio_forward_clients_that_leave_at_once(self):
        master, session, fds = self.start_master_with_session()
        echo = harness.EchoServer()
        self.addCleanup(echo.close)
        for confirmed in (False, True):
            with self.subTest(confirmed=confirmed):
                for n in range(400):
                    if master.poll() is not None:
                        self.fail("the master ended in round %d:\n%s" % (n, self.master_text()[-3000:]))
                    self.stdio_client_that_leaves(2 * n, echo.port, confirmed)
        self.assertMasterUnharmed(master, session, fds)

    def session_client_that_leaves(self, rid, running):
        """A session whose client leaves as soon as it is answered, or once
        its command runs; the master then lets go of the session's standard
        input."""
        with self.client_above_a_free_slot(rid) as c, Pipes() as io:
            with open(os.devnull, "r+b") as null:
                # The three descriptors of a session and two more.
                c.send(self.session_request(rid + 1, "echo up; exec cat"),
                       fds=io.theirs + io.theirs[1:] + [null.fileno()] * 2)
            io.close_theirs()
            reply = c.recv()
            if running and os.read(io.back, 3) != b"up\n":
                return "session %d: no output" % rid
            c.close()
            gone = select.poll()
            gone.register(io.to, select.POLLERR)
            if not gone.poll(TIMEOUT * 1000):
                return "session %d: its input is held on" % rid
            return None if reply[:8] == u32(MUX_S_SESSION) + u32(rid + 1) else reply

    def test_parallel_session_clients_that_leave_at_once(self):
        master, session, fds = self.start_master_with_session()
        failures = []

        def client():
            try:
                for n in range(25):
                    failure = self.session_client_that_leaves(2 * n, n % 2 == 1)
                    if failure is not None:
                        failures.append(failure)
            except (OSError, EOFError) as e:
                failures.append(repr(e))

        clients = [threading.Thread(target=client) for _ in range(12)]
        for t in clients:
            t.start()
        for t in clients:
            t.join(TIMEOUT)
        self.assertEqual(failures, [], self.master_text()[-3000:])
        self.assertMasterUnharmed(master, session, fds)


if __name__ == "__main__":
    unittest.main()
