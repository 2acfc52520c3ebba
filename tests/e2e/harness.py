"""Shared harness for end-to-end tests.

Finds the build tree, hands out free loopback ports and temporary
directories, starts programs with time bounds and stops every process it
started, and creates test accounts idempotently when running as root.
"""

import asyncio
import base64
import contextlib
import fcntl
import grp
import hashlib
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get(
    "VELK_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("VELK_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))

# Programs run by tests report leaks only in unit tests; long-lived processes
# keep process-wide state until exit by design.
PROGRAM_ENV = {
    "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
}

DEFAULT_TIMEOUT = 30.0


def is_root():
    return os.geteuid() == 0


def program(name):
    """Path of one of the suite's programs in the build tree."""
    return os.path.join(BUILD_DIR, "bin", name)


def helper(name):
    """Path of a test helper program (tests/helpers/<name>.cpp)."""
    return os.path.join(BUILD_DIR, "test-helpers", "test-helper-" + name)


def have_program(name):
    return os.access(program(name), os.X_OK)


def free_port(family=socket.AF_INET, udp=False):
    """A TCP port free on both 127.0.0.1 and ::1 at the moment of asking (and
    the same UDP port on 127.0.0.1 with udp)."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s4:
            s4.bind(("127.0.0.1", 0))
            port = s4.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s6:
                    s6.bind(("::1", port))
                if udp:
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u4:
                        u4.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def try_connect(port, host="127.0.0.1", timeout=DEFAULT_TIMEOUT):
    """A connection to the port, or None while nothing listens on it."""
    try:
        return socket.create_connection((host, port), timeout=timeout)
    except ConnectionRefusedError:
        return None


def wait_for(predicate, timeout=DEFAULT_TIMEOUT, what="condition", describe=None):
    """Polls predicate until it gives a true value, which is returned; fails
    the test (AssertionError, with describe() when given) at the time limit."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for %s\n%s" % (what, describe() if describe else ""))


def listening_port(server):
    """The port an asyncio (or asyncssh) server listens on."""
    return server.sockets[0].getsockname()[1]


def _signal_set_has(pid, field, sig):
    try:
        with open("/proc/%d/status" % pid) as f:
            line = next(line for line in f if line.startswith(field + ":"))
    except (OSError, StopIteration):
        return False
    return int(line.split()[1], 16) & (1 << (sig - 1)) != 0


def catches_signal(pid, sig):
    """True once process pid has a handler of its own for sig (/proc's SigCgt)."""
    return _signal_set_has(pid, "SigCgt", sig)


def ignores_signal(pid, sig):
    """True while process pid ignores sig (/proc's SigIgn)."""
    return _signal_set_has(pid, "SigIgn", sig)


def read_pid_file(path, timeout=DEFAULT_TIMEOUT):
    """The pid a daemon wrote to path, once the whole line is there."""
    def whole_line():
        try:
            with open(path) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        return text if text.endswith("\n") else None
    return int(wait_for(whole_line, timeout=timeout, what="the pid file " + path))


def wait_for_port(port, host="127.0.0.1", timeout=DEFAULT_TIMEOUT, proc=None):
    """Waits until something accepts on host:port; fails if proc exits first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("process exited with %s before listening" % proc.returncode)
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError("nothing listening on %s:%d" % (host, port))


def program_env(extra=None):
    env = dict(os.environ)
    env.update(PROGRAM_ENV)
    if extra:
        env.update(extra)
    return env


class Processes:
    """Tracks started processes; stop_all() ends every one of them."""

    def __init__(self):
        self.procs = []

    def start(self, argv, env=None, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.Popen(argv, env=program_env(env), start_new_session=True, **kwargs)
        self.procs.append(proc)
        return proc

    def stop(self, proc, timeout=5.0):
        if proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        else:
            # The leader is gone; its group may still hold children.
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(proc.pid, signal.SIGKILL)
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            if stream is not None:
                with contextlib.suppress(Exception):
                    stream.close()

    def stop_all(self):
        while self.procs:
            self.stop(self.procs.pop())


def run(argv, timeout=DEFAULT_TIMEOUT, env=None, input=None, check=False, **kwargs):
    """Runs a program to completion with a time bound; returns CompletedProcess."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    if input is None:
        kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(argv, timeout=timeout, env=program_env(env), input=input, check=check,
                          start_new_session=True, **kwargs)


# Host key files as the daemon names them, by velk-keygen key type.
HOST_KEY_NAMES = (("rsa1", "velk_host_key"), ("rsa", "velk_host_rsa_key"), ("dsa", "velk_host_dsa_key"),
                  ("ecdsa", "velk_host_ecdsa_key"))


def make_key(path, key_type="rsa", bits=None, passphrase="", comment=None):
    """A key pair made by velk-keygen: path (mode 0600) and path + ".pub"."""
    argv = [program("velk-keygen"), "-q", "-t", key_type, "-N", passphrase, "-f", path]
    if bits is not None:
        argv += ["-b", str(bits)]
    if comment is not None:
        argv += ["-C", comment]
    result = run(argv, timeout=300)
    if result.returncode != 0:
        raise RuntimeError("velk-keygen %s: %s" % (path, result.stderr.decode(errors="replace")))
    return path


def make_host_keys(directory, types=("rsa1", "rsa", "dsa", "ecdsa")):
    """Host keys of the given types in directory, under the daemon's file names; {type: path}."""
    return {t: make_key(os.path.join(directory, name), t) for t, name in HOST_KEY_NAMES if t in types}


def ensure_group(name):
    """Creates a system group once; returns its gid."""
    try:
        return grp.getgrnam(name).gr_gid
    except KeyError:
        subprocess.run(["groupadd", "-f", name], check=True)
        return grp.getgrnam(name).gr_gid


def ensure_user(name, groups=(), shell="/bin/sh", home=None, system=False):
    """Creates a test user once (with its supplementary groups); returns pwd entry."""
    for g in groups:
        ensure_group(g)
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        argv = ["useradd", "-s", shell]
        if system:
            argv += ["-r", "-M", "-d", home or "/nonexistent"]
        else:
            argv += ["-m"] if home is None else ["-m", "-d", home]
        if groups:
            argv += ["-G", ",".join(groups)]
        argv.append(name)
        result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.returncode not in (0, 9):  # 9: created meanwhile by a parallel test
            raise RuntimeError("useradd %s: %s" % (name, result.stderr.decode(errors="replace")))
        entry = pwd.getpwnam(name)
    if groups:
        subprocess.run(["usermod", "-a", "-G", ",".join(groups), name], check=True)
    return entry


def ensure_root_alias(name):
    """A second name for uid 0 (home /root, no home made); returns its pwd entry.
    Lock it again (usermod -L) once the tests are over."""
    try:
        return pwd.getpwnam(name)
    except KeyError:
        result = subprocess.run(["useradd", "-o", "-u", "0", "-g", "0", "-M", "-d", "/root", "-s", "/bin/sh", name],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.returncode not in (0, 9):  # 9: created meanwhile by a parallel test
            raise RuntimeError("useradd %s: %s" % (name, result.stderr.decode(errors="replace")))
        return pwd.getpwnam(name)


def set_password(name, password):
    subprocess.run(["chpasswd"], input=("%s:%s\n" % (name, password)).encode(), check=True)


def ensure_privsep():
    """The privilege-separation directory and account the daemon expects."""
    os.makedirs("/var/empty", mode=0o755, exist_ok=True)
    os.chown("/var/empty", 0, 0)
    os.chmod("/var/empty", 0o755)
    return ensure_user("velkd", shell="/usr/sbin/nologin", home="/var/empty", system=True)


def take_turn(lock_file):
    """Waits until no other holder of lock_file (a run of the same module
    from another build tree, say) has it, and holds it until the returned
    file is closed."""
    lock = open(lock_file, "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def fresh_password(user):
    """Gives the account a new random password, which is returned."""
    password = secrets.token_hex(16)
    set_password(user, password)
    return password


def lock_test_account(user, lock_file):
    """Takes the module's turn with a test account (other build trees' runs
    of the module use it too) and gives it a fresh random password:
    (lock, password). Release with release_test_account."""
    lock = take_turn(lock_file)
    ensure_user(user, shell="/bin/sh")
    return lock, fresh_password(user)


def account_module_hooks(module_globals, user, lock_file):
    """setUpModule and tearDownModule for a module that logs in as user with
    a fresh password (lock_test_account); they set the module's LOCK and
    PASSWORD."""
    def set_up():
        if is_root() and have_program("velkd"):
            module_globals["LOCK"], module_globals["PASSWORD"] = lock_test_account(user, lock_file)

    def tear_down():
        release_test_account(user, module_globals.get("LOCK"))

    return set_up, tear_down


def release_test_account(user, lock):
    """Nobody knows the account's password once the module is over."""
    if lock is None:
        return
    fresh_password(user)
    lock.close()


def payload(size, seed):
    """size random-looking bytes, cheaply: SHA-256 in counter mode."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d:%d" % (seed, counter)).digest() * 64
        counter += 1
    return bytes(out[:size])


def payload_chunks(total, seed, chunk=1 << 20):
    """total deterministic pseudo-random bytes (every byte value occurs), in
    pieces of chunk bytes, made one at a time: for streams too large to hold.
    seed is a string."""
    block = hashlib.sha256(seed.encode()).digest()
    piece = b"".join(hashlib.sha256(block + i.to_bytes(4, "big")).digest() for i in range(chunk // 32))
    sent = 0
    n = 0
    while sent < total:
        size = min(chunk, total - sent)
        # Rotate so no two chunks are alike.
        rot = (n * 7919) % chunk
        yield (piece[rot:] + piece[:rot])[:size]
        sent += size
        n += 1


class LoopbackServer:
    """A TCP server on 127.0.0.1 that hands each connection to handle(conn),
    called from a thread of its own; a subclass sets what handle needs before
    this starts."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.handle(conn)

    def close(self):
        self.sock.close()


def half_close(conn):
    """Ends the sending side of conn, a socket or a paramiko channel."""
    if isinstance(conn, socket.socket):
        conn.shutdown(socket.SHUT_WR)
    else:
        conn.shutdown_write()


def _echo_to_end(conn):
    with contextlib.suppress(Exception):
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)


def echo_then_half_close(conn):
    """Writes back what conn (a socket or a paramiko channel) reads until the
    peer ends its sending, then ends its own before it closes conn."""
    _echo_to_end(conn)
    with contextlib.suppress(Exception):
        half_close(conn)
    with contextlib.suppress(Exception):
        conn.close()


def round_trip(conn, data, timeout=DEFAULT_TIMEOUT):
    """Sends data on conn (a socket or a paramiko channel) and then ends the
    sending, while reading what comes back until its end; the bytes read."""
    errors = []

    def writer():
        try:
            conn.sendall(data)
            half_close(conn)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    chunks = []
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        chunks.append(chunk)
    t.join(timeout)
    if errors:
        raise errors[0]
    return b"".join(chunks)


class EchoServer(LoopbackServer):
    """A TCP server on 127.0.0.1 that writes back what it reads."""

    def handle(self, conn):
        threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        _echo_to_end(conn)
        conn.close()


class HalfClosingEchoServer(EchoServer):
    """An EchoServer that, once the peer has ended its sending, ends its own
    before it closes the connection."""

    _echo = staticmethod(echo_then_half_close)


class ParamikoServer(LoopbackServer):
    """A paramiko server on 127.0.0.1 for one test, in a thread of its own,
    with an ECDSA host key made here. It lets in anyone without a password,
    or with password when one is given; every other decision is the
    interface's, a paramiko.ServerInterface subclass whose methods a fresh
    instance serves each connection with. transport_args go to each
    paramiko.Transport. Closed at the end of the test."""

    def __init__(self, test, interface, password=None, **transport_args):
        import paramiko

        class Server(interface):
            def get_allowed_auths(self, username):
                return "none" if password is None else "password"

            def check_auth_none(self, username):
                return paramiko.AUTH_SUCCESSFUL if password is None else paramiko.AUTH_FAILED

            def check_auth_password(self, username, given):
                return paramiko.AUTH_SUCCESSFUL if given == password else paramiko.AUTH_FAILED

        self.server_class = Server
        self.transport_args = transport_args
        self.key = paramiko.ECDSAKey.generate()
        self.transports = []
        super().__init__()
        test.addCleanup(self.close)

    def known_line(self):
        return "%s %s" % (self.key.get_name(), self.key.get_base64())

    def handle(self, conn):
        import paramiko
        t = paramiko.Transport(conn, **self.transport_args)
        t.add_server_key(self.key)
        self.transports.append(t)
        t.start_server(server=self.server_class())

    def close(self):
        super().close()
        for t in self.transports:
            t.close()


class AsyncioServer:
    """An asyncio server (an asyncssh one, say) served by an event loop in a
    thread of its own, so that the test's own code stays synchronous. making
    is the coroutine that creates the server (a subclass's method may read
    what the subclass set before); port is where it listens. Closed at the
    end of the test."""

    def __init__(self, test, making, timeout=DEFAULT_TIMEOUT):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = asyncio.run_coroutine_threadsafe(making, self.loop).result(timeout=timeout)
        self.port = listening_port(self.server)
        test.addCleanup(self.close)

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()

        if self.loop.is_running():
            asyncio.run_coroutine_threadsafe(stop(), self.loop).result(timeout=10)
            self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=10)
        self.loop.close()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def write_random_file(path, size):
    """A file of size random bytes; returns its SHA-256 in hex."""
    h = hashlib.sha256()
    with open(path, "wb") as f:
        while size > 0:
            chunk = os.urandom(min(size, 1 << 20))
            f.write(chunk)
            h.update(chunk)
            size -= len(chunk)
    return h.hexdigest()


def host_key_fingerprint(public_key_path):
    """The "SHA256:..." fingerprint of a public key file (PuTTY's -hostkey takes it)."""
    with open(public_key_path) as f:
        blob = base64.b64decode(f.read().split()[1])
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")


def vendor_domain():
    """The domain of our own algorithm names in this build ("velk.dev" unless set otherwise)."""
    path = os.path.join(BUILD_DIR, "generated", "support", "config.h")
    with contextlib.suppress(OSError), open(path) as f:
        for line in f:
            if line.startswith("#define VELK_VENDOR_DOMAIN "):
                return line.split('"')[1]
    return "velk.dev"


def teach_asyncssh_our_certificates():
    """Registers our names of the version 01 certificate algorithms with asyncssh."""
    from asyncssh import public_key
    at = ("@" + vendor_domain()).encode()
    for name, handlers in list(public_key._certificate_alg_map.items()):
        base, sep, domain = name.partition(b"-cert-v01@")
        if sep and b"@" + domain != at:
            ours = base + b"-cert-v01" + at
            public_key._certificate_alg_map[ours] = handlers
            if ours not in public_key._certificate_algs:
                public_key._certificate_algs.append(ours)


def asyncssh_certificate_class():
    """asyncssh's class of version 01 certificates, found by the algorithm it
    is registered for."""
    from asyncssh import public_key
    return public_key._certificate_version_map[b"ssh-rsa", 1][1]


def _ssh_string(b):
    return len(b).to_bytes(4, "big") + b


def _ssh_mpint(v):
    return _ssh_string(v.to_bytes((v.bit_length() + 8) // 8, "big") if v else b"")


def public_key_blob(key):
    """The SSH public-key blob of a python3-cryptography key (public or
    private; RSA, DSA, ECDSA or Ed25519), built from its numbers."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519, rsa
    if hasattr(key, "public_key"):
        key = key.public_key()
    if isinstance(key, rsa.RSAPublicKey):
        n = key.public_numbers()
        return _ssh_string(b"ssh-rsa") + _ssh_mpint(n.e) + _ssh_mpint(n.n)
    if isinstance(key, dsa.DSAPublicKey):
        n = key.public_numbers()
        p = n.parameter_numbers
        return _ssh_string(b"ssh-dss") + b"".join(_ssh_mpint(v) for v in (p.p, p.q, p.g, n.y))
    if isinstance(key, ec.EllipticCurvePublicKey):
        curve = {"secp256r1": b"nistp256", "secp384r1": b"nistp384", "secp521r1": b"nistp521"}[key.curve.name]
        point = key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        return _ssh_string(b"ecdsa-sha2-" + curve) + _ssh_string(curve) + _ssh_string(point)
    if isinstance(key, ed25519.Ed25519PublicKey):
        raw = key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return _ssh_string(b"ssh-ed25519") + _ssh_string(raw)
    raise TypeError("no SSH form for %r" % type(key))


def public_key_line(key):
    """"<algorithm> <base64 blob>" of a python3-cryptography key."""
    blob = public_key_blob(key)
    name = blob[4:4 + int.from_bytes(blob[:4], "big")]
    return (name + b" " + base64.b64encode(blob)).decode()


class VelkTestCase(unittest.TestCase):
    """Base class: a private temporary directory and process clean-up."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="velk-test-")
        os.chmod(self.tmp, 0o755)
        self.procs = Processes()
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.addCleanup(self.procs.stop_all)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write_file(self, name, text, mode=0o644):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w" if isinstance(text, str) else "wb") as f:
            f.write(text)
        os.chmod(p, mode)
        return p

    def require_root(self):
        if not is_root():
            self.skipTest("needs root")

    def require_program(self, name):
        if not os.access(name if os.path.isabs(name) else program(name), os.X_OK):
            self.skipTest("%s is not built" % name)

    def assertConnectsThrough(self, port, listener):
        """A connection to 127.0.0.1:port reaches listener, and bytes pass."""
        with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
            peer, _ = listener.accept()
            with peer:
                c.sendall(b"ping")
                self.assertEqual(peer.recv(4), b"ping")


class Velkd:
    """A velkd of one test: configuration, fresh host keys and pid file in the
    test's directory, listening on a free port of 127.0.0.1, started in the
    foreground (-D -e) with its log lines collected in a file.

    Extra configuration lines come first, so they win over the defaults here
    (the first value given for a setting wins). The log level must show INFO
    lines: start() waits for the listener's "Server listening" line."""

    def __init__(self, test, config="", key_types=("rsa", "ecdsa"), args=(), log_level="DEBUG"):
        if is_root():
            ensure_privsep()
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="velkd-", dir=test.tmp)
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.keys = make_host_keys(self.dir, key_types)
        self.pid_file = os.path.join(self.dir, "velkd.pid")
        self.log_file = os.path.join(self.dir, "velkd.log")
        self.config_file = os.path.join(self.dir, "velkd_config")
        self.log_level = log_level
        self.args = list(args)
        self.proc = None
        self.write_config(config)

    def config_text(self, extra=""):
        lines = [extra.strip(), "Port %d" % self.port, "ListenAddress 127.0.0.1"]
        lines += ["HostKey %s" % path for path in self.keys.values()]
        lines += ["PidFile %s" % self.pid_file, "UsePrivilegeSeparation no", "LogLevel %s" % self.log_level]
        return "\n".join(line for line in lines if line) + "\n"

    def write_config(self, extra=""):
        self.extra = extra
        with open(self.config_file, "w") as f:
            f.write(self.config_text(extra))

    def argv(self, *more):
        return [program("velkd"), "-D", "-e", "-f", self.config_file] + self.args + list(more)

    def start(self, argv=None, timeout=DEFAULT_TIMEOUT, prefix=()):
        """Starts velkd (argv, or the usual command line) through the command
        prefix when one is given (unshare, strace)."""
        for attempt in range(5):
            mark = len(self.log())
            with open(self.log_file, "ab") as log:
                self.proc = self.test.procs.start(list(prefix) + (argv or self.argv()), stdout=subprocess.DEVNULL,
                                                  stderr=log)
            try:
                self.wait_listening(timeout=timeout)
                return self.proc
            except RuntimeError:
                # The free port was taken by another program before velkd
                # bound it: take another one (only a fresh daemon may move).
                if argv is not None or attempt == 4 or "Address already in use" not in self.log()[mark:]:
                    raise
                self.port = free_port()
                self.write_config(self.extra)
        return self.proc

    def wait_listening(self, count=1, timeout=DEFAULT_TIMEOUT):
        self.wait_for_log("Server listening on 127.0.0.1 port %d." % self.port, count=count,
                          timeout=timeout)

    def log(self):
        try:
            with open(self.log_file, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, count=1, timeout=DEFAULT_TIMEOUT):
        """Waits until text appeared count times in the log; fails if velkd ends first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.log().count(text) >= count:
                return
            if self.proc is not None and self.proc.poll() is not None and self.log().count(text) < count:
                raise RuntimeError("velkd exited with %s; log:\n%s" % (self.proc.returncode, self.log()))
            time.sleep(0.05)
        raise TimeoutError("no %r in the velkd log:\n%s" % (text, self.log()))

    def connect(self, timeout=DEFAULT_TIMEOUT):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def host_key_line(self, key_type="ecdsa"):
        """"<algorithm> <base64>" of one of the daemon's host keys, as known-hosts lines name it."""
        with open(self.keys[key_type] + ".pub") as f:
            return " ".join(f.read().split()[:2])

    def known_hosts_line(self, key_type="ecdsa"):
        """A known-hosts line for the daemon ([127.0.0.1]:port) with one of its host keys."""
        return "[127.0.0.1]:%d %s\n" % (self.port, self.host_key_line(key_type))

    def stop(self):
        if self.proc is not None:
            self.test.procs.stop(self.proc)

    def putty_args(self, user, password):
        """Options for PuTTY's plink and psftp: batch mode, this daemon's port and
        host keys, a password login as user (the host name still follows)."""
        args = ["-batch", "-P", str(self.port), "-l", user, "-pw", password]
        for key_type, path in self.keys.items():
            if key_type != "rsa1":  # a protocol-1 key has no such fingerprint
                args += ["-hostkey", host_key_fingerprint(path + ".pub")]
        return args


def start_velkd(test, config="", prefix=(), **kwargs):
    """A running Velkd for test (see Velkd), started through the command
    prefix when one is given; it is stopped with the test's processes."""
    velkd = Velkd(test, config, **kwargs)
    velkd.start(prefix=prefix)
    return velkd
