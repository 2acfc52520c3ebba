"""velk-keyscan against velkd, asyncssh and paramiko servers and small
misbehaving servers written here (a protocol-1 key fixture among them), with
address fallback, names, hashed names, -f files and many hosts at once."""

import asyncio
import fcntl
import os
import socket
import struct
import subprocess
import threading
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh
    import paramiko

KEYSCAN = harness.program("velk-keyscan")


def key_fields(line):
    return tuple(line.split()[:2])


class FakeServer:
    """A TCP listener on 127.0.0.1 whose every connection is served by
    behave(conn) in its own thread; counts the connections open at once."""

    def __init__(self, test, behave, sock=None):
        if sock is None:
            sock = socket.socket()
            sock.bind(("127.0.0.1", 0))
        self.sock = sock
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.behave = behave
        self.lock = threading.Condition()
        self.open = 0
        self.most = 0
        self.conns = []
        self.closing = False
        threading.Thread(target=self.serve, daemon=True).start()
        test.addCleanup(self.close)

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.open += 1
                self.most = max(self.most, self.open)
                self.conns.append(conn)
                self.lock.notify_all()
            threading.Thread(target=self.run_one, args=(conn,), daemon=True).start()

    def run_one(self, conn):
        try:
            self.behave(conn, self)
        except OSError:
            pass
        finally:
            with self.lock:
                self.open -= 1
                self.lock.notify_all()
            conn.close()

    def wait_open(self, count, timeout=harness.DEFAULT_TIMEOUT):
        with self.lock:
            return self.lock.wait_for(lambda: self.most >= count, timeout)

    def release(self):
        """Ends every connection that behave keeps waiting."""
        with self.lock:
            self.closing = True
            self.lock.notify_all()

    def wait_released(self):
        with self.lock:
            self.lock.wait_for(lambda: self.closing, harness.DEFAULT_TIMEOUT * 2)

    def close(self):
        self.release()
        self.sock.close()


def silent(conn, server):
    server.wait_released()


def silent_after_ident(conn, server):
    conn.sendall(b"SSH-2.0-silent\r\n")
    server.wait_released()


def stall_mid_line(conn, server):
    conn.sendall(b"SSH-2.0-stal")
    server.wait_released()


def close_after_ident(conn, server):
    conn.sendall(b"SSH-2.0-closer\r\n")


def read_ident_then_reset(closed, early):
    """A behaviour that reads the scan's identification line, notes in early
    anything sent after it, then closes and resets, and sets closed."""

    def host(conn, server):
        conn.sendall(b"SSH-2.0-closer\r\n")
        conn.settimeout(harness.DEFAULT_TIMEOUT)
        got = b""
        while not got.endswith(b"\n"):
            byte = conn.recv(1)
            if not byte:
                return
            got += byte
        conn.setblocking(False)
        try:
            early.append(conn.recv(1, socket.MSG_PEEK))
        except BlockingIOError:
            pass
        # A reset after the close: the scan's next write meets a broken pipe.
        conn.shutdown(socket.SHUT_WR)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        closed.set()

    return host


def close_in_exchange(conn, server):
    conn.sendall(b"SSH-2.0-closer\r\n")
    conn.recv(4096)
    conn.close()


def disconnect_in_exchange(conn, server):
    conn.sendall(b"SSH-2.0-disconnecter\r\n")
    conn.recv(4096)
    payload = b"\x01" + struct.pack(">I", 2) + struct.pack(">I", 3) + b"bye" + struct.pack(">I", 0)
    pad = 8 - (len(payload) + 5) % 8
    pad += 8 if pad < 4 else 0
    conn.sendall(struct.pack(">IB", len(payload) + pad + 1, pad) + payload + b"\0" * pad)
    conn.recv(4096)


def relay_to(port, wait=None):
    """A behaviour passing each connection on to 127.0.0.1:port, once wait
    (an event) is set when given."""

    def relay(conn, server):
        if wait is not None:
            wait.wait(harness.DEFAULT_TIMEOUT)
        up = socket.create_connection(("127.0.0.1", port))

        def pump(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            for x in (a, b):
                try:
                    x.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        t = threading.Thread(target=pump, args=(up, conn), daemon=True)
        t.start()
        pump(conn, up)
        t.join(10)
        up.close()

    return relay


def huge_velk1_length(conn, server):
    conn.sendall(b"SSH-1.5-huge\n")
    conn.recv(4096)
    conn.sendall(b"\xff\xff\xff\xff")
    server.wait_released()


def short_velk1_packet(conn, server):
    conn.sendall(b"SSH-1.5-short\n")
    conn.recv(4096)
    conn.sendall(struct.pack(">I", 100) + b"\0" * 20)
    conn.close()


def mpint1(n):
    return struct.pack(">H", n.bit_length()) + n.to_bytes((n.bit_length() + 7) // 8, "big")


RSA1_E = 65537
RSA1_N = int("c5" + "3a" * 62 + "d7", 16)  # any odd 1024-bit number serves as a modulus here


def velk1_key_server(conn, server, ident=b"SSH-1.5-fixture\n"):
    conn.sendall(ident)
    conn.recv(4096)
    server_n = int("b1" + "44" * 46 + "0b", 16)
    body = bytes([2]) + b"cookie!!" + struct.pack(">I", server_n.bit_length()) + mpint1(RSA1_E) + mpint1(server_n)
    body += struct.pack(">I", RSA1_N.bit_length()) + mpint1(RSA1_E) + mpint1(RSA1_N)
    body += struct.pack(">III", 2, 1 << 3, 1 << 4)
    length = len(body) + 4
    pad = 8 - length % 8
    conn.sendall(struct.pack(">I", length) + b"\0" * pad + body + b"\0\0\0\0")
    conn.recv(4096)


class KeyscanTest(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        self.require_program(KEYSCAN)

    def keyscan(self, *args, input=None, timeout=120, stdout=subprocess.PIPE):
        proc = subprocess.run([KEYSCAN] + [str(a) for a in args], input=input, stdout=stdout,
                              stderr=subprocess.PIPE, stdin=None if input is not None else subprocess.DEVNULL,
                              env=harness.program_env(), timeout=timeout)
        return proc.returncode, proc.stdout.decode() if proc.stdout is not None else None, proc.stderr.decode()

    def hosts_on_port(self, port, behaviours):
        """Scripted hosts on one port of their own loopback addresses (velk-keyscan
        takes one port for a run); their addresses in order."""
        addrs = []
        for i, behave in enumerate(behaviours):
            addrs.append("127.0.1.%d" % (i + 1))
            sock = socket.socket()
            sock.bind((addrs[-1], port))
            FakeServer(self, behave, sock)
        return addrs

    def velkd(self, key_types=("rsa", "dsa", "ecdsa")):
        if not harness.have_program("velkd"):
            self.skipTest("velkd is not built")
        d = harness.Velkd(self, "UsePAM no\nUseDNS no\n", key_types=key_types)
        d.start()
        return d

    def public(self, path):
        with open(path + ".pub") as f:
            return key_fields(f.read())

    def test_velkd_keys_of_every_type(self):
        d = self.velkd()
        rc, out, err = self.keyscan("-p", d.port, "-t", "rsa,dsa,ecdsa", "127.0.0.1")
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, err)
        self.assertEqual(sorted(tuple(l.split()[1:3]) for l in lines),
                         sorted(self.public(d.keys[t]) for t in ("rsa", "dsa", "ecdsa")))
        self.assertTrue(all(l.split()[0] == "127.0.0.1" for l in lines))
        self.assertIn("# 127.0.0.1 SSH-2.0-Taldrin_6.2", err)
        # The default asks for RSA and ECDSA; -H hashes the names.
        rc, out, err = self.keyscan("-p", d.port, "-H", "127.0.0.1")
        lines = out.splitlines()
        self.assertEqual(len(lines), 2, err)
        for line in lines:
            field = line.split()[0]
            self.assertEqual(paramiko.HostKeys.hash_host("127.0.0.1", field), field)

    def test_ecdsa_384_and_fallback_and_names(self):
        if not harness.have_program("velkd"):
            self.skipTest("velkd is not built")
        d = harness.Velkd(self, "UsePAM no\nUseDNS no\n", key_types=("ecdsa",))
        # A 384-bit host key instead of the harness's.
        os.unlink(d.keys["ecdsa"])
        os.unlink(d.keys["ecdsa"] + ".pub")
        harness.make_key(d.keys["ecdsa"], "ecdsa", bits=384)
        d.start()
        rc, out, err = self.keyscan("-p", d.port, "-t", "ecdsa", "127.0.0.2,127.0.0.1 name,name.example")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.split("\n")[0].split()[:1], ["name,name.example"], err + d.log()[-3000:])
        self.assertEqual(tuple(out.split()[1:3]), self.public(d.keys["ecdsa"]))
        self.assertEqual(out.split()[1], "ecdsa-sha2-nistp384")
        # A file of hosts with comments and blank lines, and standard input.
        hosts = self.write_file("hosts", "# comment\n\n   \n127.0.0.1 from-file # trailing\n")
        rc, out, err = self.keyscan("-p", d.port, "-t", "ecdsa", "-f", hosts, "-f", "-", input=b"127.0.0.1 stdin\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(l.split()[0] for l in out.splitlines()), ["from-file", "stdin"])

    def test_asyncssh_and_paramiko_servers(self):
        keys = {t: asyncssh.generate_private_key(t) for t in ("ssh-rsa", "ecdsa-sha2-nistp256")}
        port = harness.free_port()
        loop = asyncio.new_event_loop()
        thread = threading.Thread(target=loop.run_forever, daemon=True)
        thread.start()

        async def start():
            return await asyncssh.create_server(asyncssh.SSHServer, "127.0.0.1", port,
                                                server_host_keys=list(keys.values()),
                                                signature_algs=["ssh-rsa", "ecdsa-sha2-nistp256"])

        server = asyncio.run_coroutine_threadsafe(start(), loop).result(30)

        def stop():
            server.close()
            loop.call_soon_threadsafe(loop.stop)
            thread.join(10)

        self.addCleanup(stop)
        rc, out, err = self.keyscan("-p", port, "-t", "rsa,ecdsa", "127.0.0.1")
        self.assertEqual(rc, 0, err)
        got = sorted(key_fields(" ".join(l.split()[1:3])) for l in out.splitlines())
        want = sorted(key_fields(k.export_public_key().decode()) for k in keys.values())
        self.assertEqual(got, want)

        host_key = paramiko.ECDSAKey.generate()

        def paramiko_server(conn, server):
            t = paramiko.Transport(conn)
            t.add_server_key(host_key)
            try:
                t.start_server(server=paramiko.ServerInterface())
            except (paramiko.SSHException, EOFError):
                pass
            t.close()

        fake = FakeServer(self, paramiko_server)
        rc, out, err = self.keyscan("-p", fake.port, "-t", "ecdsa", "127.0.0.1")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.split()[2], host_key.get_base64())

    def test_velk1_key_packet(self):
        fake = FakeServer(self, velk1_key_server)
        rc, out, err = self.keyscan("-p", fake.port, "-t", "rsa1", "127.0.0.1 fixture")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "fixture %d %d %d\n" % (RSA1_N.bit_length(), RSA1_E, RSA1_N))
        # A server announcing 1.99 is scanned for RSA1 too.
        both = FakeServer(self, lambda conn, server: velk1_key_server(conn, server, b"SSH-1.99-both\r\n"))
        rc, out, err = self.keyscan("-p", both.port, "-t", "rsa1", "127.0.0.1 both")
        self.assertEqual((rc, out), (0, "both %d %d %d\n" % (RSA1_N.bit_length(), RSA1_E, RSA1_N)), err)
        # A protocol-2 server is skipped for RSA1.
        d = self.velkd(key_types=("ecdsa",))
        rc, out, err = self.keyscan("-v", "-p", d.port, "-t", "rsa1", "127.0.0.1")
        self.assertEqual((rc, out), (0, ""), err)
        self.assertIn("127.0.0.1 doesn't support velk1", err)

    def test_misbehaving_servers_cost_only_themselves(self):
        behaviours = [silent, silent_after_ident, stall_mid_line, close_in_exchange, disconnect_in_exchange,
                      huge_velk1_length, short_velk1_packet]
        d = self.velkd(key_types=("rsa", "ecdsa"))
        port = harness.free_port()
        addrs = self.hosts_on_port(port, behaviours + [relay_to(d.port)])
        args = ["-T", 2, "-p", port, "-t", "rsa1,rsa"] + addrs[:-1] + [addrs[-1] + " velkd"]
        rc, out, err = self.keyscan(*args)
        self.assertEqual(rc, 0, err)
        self.assertEqual([l.split()[0] for l in out.splitlines()], ["velkd"], err)
        self.assertEqual(key_fields(" ".join(out.split()[1:3])), self.public(d.keys["rsa"]))

    def test_hosts_that_close_cost_only_themselves(self):
        # Each host closes after its identification: the scan's own reaches a
        # closed socket, and the reset fails the scan's next write (KEXINIT).
        d = self.velkd(key_types=("rsa", "ecdsa"))
        port = harness.free_port()
        addrs = self.hosts_on_port(port, [close_after_ident] * 3 + [relay_to(d.port)])
        with open(self.path("known_hosts"), "w") as out:
            rc, _, err = self.keyscan("-p", port, *addrs[:-1], addrs[-1] + " velkd", stdout=out)
        self.assertEqual(rc, 0, err)
        with open(self.path("known_hosts")) as f:
            found = sorted(key_fields(" ".join(l.split()[1:3])) for l in f)
        self.assertEqual(found, sorted(self.public(d.keys[t]) for t in ("rsa", "ecdsa")), err)

    def test_host_that_closes_after_our_identification(self):
        d = self.velkd(key_types=("rsa", "ecdsa"))

        def scan(stderr):
            closed, early = threading.Event(), []
            port = harness.free_port()
            addrs = self.hosts_on_port(port, [read_ident_then_reset(closed, early), relay_to(d.port, closed)])
            argv = [KEYSCAN, "-v", "-p", str(port), "-t", "rsa", addrs[0], addrs[1] + " velkd"]
            with open(self.path("known_hosts"), "w") as out:
                proc = self.procs.start(argv, stdout=out, stderr=stderr)
            return proc, closed, early

        # A first scan shows what is logged up to the host's identification line.
        proc, _, _ = scan(subprocess.PIPE)
        err = proc.communicate(timeout=120)[1]
        line = b"# 127.0.1.1 SSH-2.0-closer\n"
        before = err.index(line) + len(line)
        # In the second, standard error is a full pipe but for that much room:
        # the scan waits in its next log line (with -v, protocol 2 comes next),
        # after its identification and before its KEXINIT, until the host has
        # closed and the pipe is read.
        r, w = os.pipe()
        size = fcntl.fcntl(w, fcntl.F_GETPIPE_SZ)
        self.assertLess(before, 4096)  # the room is in the pipe's last page
        os.write(w, b"." * (size - before))
        proc, closed, early = scan(w)
        os.close(w)
        held = closed.wait(harness.DEFAULT_TIMEOUT)
        with os.fdopen(r, "rb") as f:
            err = f.read()[size - before:].decode(errors="replace")
        proc.wait(120)
        self.assertTrue(held, "the host did not get the scan's identification\n" + err)
        self.assertEqual(early, [], "the scan sent on before the host closed")
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("Write failed: ", err)
        with open(self.path("known_hosts")) as f:
            self.assertEqual([(l.split()[0],) + key_fields(" ".join(l.split()[1:3])) for l in f],
                             [("velkd",) + self.public(d.keys["rsa"])], err)

    def test_each_stalled_host_named_in_its_timeout(self):
        port = harness.free_port()
        addrs = self.hosts_on_port(port, [silent_after_ident] * 2)
        rc, out, err = self.keyscan("-T", 2, "-p", port, "-t", "rsa", *addrs)
        self.assertEqual((rc, out), (0, ""), err)
        for addr in addrs:
            self.assertEqual(err.count("Connection to %s timed out while waiting to read" % addr), 1, err)

    def test_a_hundred_hosts_at_once(self):
        fake = FakeServer(self, silent)
        proc = subprocess.Popen([KEYSCAN, "-T", "60", "-t", "rsa", "-p", str(fake.port)] + ["127.0.0.1"] * 100,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=harness.program_env())
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertTrue(fake.wait_open(100), "only %d connections at once" % fake.most)
        fake.release()
        out, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, out), (0, b""))

    def test_options(self):
        rows = [
            (["-p", "0", "h"], 1, "Bad port '0'"),
            (["-T", "0", "h"], 1, "Bad timeout '0'"),
            (["-t", "foo", "h"], 255, "unknown key type foo"),
            (["-v", "-v", "-v", "-v", "h"], 255, "Too high debugging level."),
            ([], 1, "usage: velk-keyscan [-46Hv] [-f file] [-p port] [-T timeout] [-t type]"),
            (["-v"], 1, "usage: velk-keyscan"),
            (["-f", self.path("none")], 255, "velk-keyscan: %s: No such file or directory" % self.path("none")),
        ]
        for args, status, text in rows:
            with self.subTest(args=args):
                rc, out, err = self.keyscan(*args)
                self.assertEqual(rc, status, err)
                self.assertIn(text, err)


if __name__ == "__main__":
    unittest.main()
