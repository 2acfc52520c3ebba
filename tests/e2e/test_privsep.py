"""velkd with privilege separation, against paramiko and asyncssh.

Before authentication the connection is served by an unprivileged child,
chrooted to /var/empty as the account velkd, that asks the root monitor for
everything privileged; after authentication the child hands the running
transport over and the user's session runs in a child with the user's ids
(for root, in the monitor itself). Every protocol-2 cipher and MAC must
survive that hand-over, as must delayed compression and later key
re-exchanges, which the monitor signs.
"""

import asyncio
import hashlib
import os
import pwd
import re
import secrets
import signal
import subprocess
import threading
import time
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:
        import asyncssh
        from asyncssh import compression as a_compression
        from asyncssh import encryption as a_encryption
        from asyncssh import mac as a_mac
    except ImportError:  # pragma: no cover
        asyncssh = None
    try:
        import paramiko
    except ImportError:  # pragma: no cover
        paramiko = None

USER = "velkps"
ROOT = "velkpsroot"  # a second name for uid 0, with a password of its own
PASSWORDS = {}


def build_setting(name):
    with open(os.path.join(harness.BUILD_DIR, "generated", "support", "config.h")) as f:
        return re.search(r'#define %s "([^"]*)"' % name, f.read()).group(1)


AT = "@" + build_setting("VELK_VENDOR_DOMAIN")
RIJNDAEL = "rijndael-cbc@" + build_setting("VELK_RIJNDAEL_DOMAIN")

CIPHERS = ["aes128-ctr", "aes192-ctr", "aes256-ctr", "arcfour256", "arcfour128", "aes128-cbc", "3des-cbc",
           "blowfish-cbc", "cast128-cbc", "aes192-cbc", "aes256-cbc", "arcfour", RIJNDAEL]
AEAD_CIPHERS = ["aes128-gcm" + AT, "aes256-gcm" + AT]
MACS = ["hmac-md5-etm" + AT, "hmac-sha1-etm" + AT, "umac-64-etm" + AT, "umac-128-etm" + AT,
        "hmac-sha2-256-etm" + AT, "hmac-sha2-512-etm" + AT, "hmac-ripemd160-etm" + AT, "hmac-sha1-96-etm" + AT,
        "hmac-md5-96-etm" + AT, "hmac-md5", "hmac-sha1", "umac-64" + AT, "umac-128" + AT, "hmac-sha2-256",
        "hmac-sha2-512", "hmac-ripemd160", "hmac-ripemd160" + AT, "hmac-sha1-96", "hmac-md5-96"]
KEX_METHODS = ["diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1",
               "diffie-hellman-group-exchange-sha256", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
               "ecdh-sha2-nistp521"]

PAYLOAD_SIZE = 4 * 1024 * 1024


def ripemd160(data=b""):
    return hashlib.new("ripemd160", data)


def register_our_algorithms():
    """Teaches asyncssh the names that end in our vendor domain, and RIPEMD-160."""
    for name, cipher in (("aes128-gcm" + AT, "aes128-gcm"), ("aes256-gcm" + AT, "aes256-gcm")):
        a_encryption.register_encryption_alg(name.encode(), a_encryption.GCMEncryption, cipher, False)
    a_encryption.register_encryption_alg(RIJNDAEL.encode(), a_encryption.BasicEncryption, "aes256-cbc", False)
    hmacs = {"hmac-md5": (16, 16, hashlib.md5), "hmac-md5-96": (16, 12, hashlib.md5),
             "hmac-sha1": (20, 20, hashlib.sha1), "hmac-sha1-96": (20, 12, hashlib.sha1),
             "hmac-sha2-256": (32, 32, hashlib.sha256), "hmac-sha2-512": (64, 64, hashlib.sha512),
             "hmac-ripemd160": (20, 20, ripemd160)}
    for base, (key, size, digest) in hmacs.items():
        a_mac.register_mac_alg((base + "-etm" + AT).encode(), key, size, True, a_mac._HMAC, (digest,), False)
    for name in ("hmac-ripemd160", "hmac-ripemd160" + AT):
        a_mac.register_mac_alg(name.encode(), 20, 20, False, a_mac._HMAC, (ripemd160,), False)
    for base, size, alg in (("umac-64", 8, a_mac.umac64), ("umac-128", 16, a_mac.umac128)):
        a_mac.register_mac_alg((base + AT).encode(), 16, size, False, a_mac._UMAC, (alg,), False)
        a_mac.register_mac_alg((base + "-etm" + AT).encode(), 16, size, True, a_mac._UMAC, (alg,), False)
    a_compression.register_compression_alg(("zlib" + AT).encode(), a_compression._ZLibCompress,
                                           a_compression._ZLibDecompress, True, False)


def ensure_root_alias():
    try:
        pwd.getpwnam(ROOT)
    except KeyError:
        result = subprocess.run(["useradd", "-o", "-u", "0", "-g", "0", "-M", "-d", "/root", "-s", "/bin/sh", ROOT],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.returncode not in (0, 9):
            raise RuntimeError("useradd %s: %s" % (ROOT, result.stderr.decode(errors="replace")))


def setUpModule():
    if not harness.is_root() or not harness.have_program("velkd"):
        return
    harness.ensure_privsep()
    harness.ensure_user(USER)
    ensure_root_alias()
    for user in (USER, ROOT):
        PASSWORDS[user] = "pw-" + secrets.token_urlsafe(12)
        harness.set_password(user, PASSWORDS[user])
    if asyncssh is not None:
        register_our_algorithms()


def proc_status(pid):
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def payload(compressible=False):
    if compressible:
        line = b"the same line over and over, which zlib takes apart quickly\n"
        return (line * (PAYLOAD_SIZE // len(line) + 1))[:PAYLOAD_SIZE]
    return secrets.token_bytes(PAYLOAD_SIZE)


class PrivsepCase(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program("velkd")

    def start(self, extra="", log_level="DEBUG2", argv_prefix=()):
        return harness.start_velkd(self, "UsePrivilegeSeparation yes\nPermitRootLogin yes\n" + extra, argv_prefix,
                                   log_level=log_level)

    def connection_processes(self, d):
        """The processes serving d's connections (re-executed with -R) that still run."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if d.config_file.encode() in argv and b"-R" in argv:
                pids.append(int(entry))
        return pids

    def wait_exited(self, pid, timeout=harness.DEFAULT_TIMEOUT):
        """Waits until pid has exited (gone, or a zombie nobody reaped yet)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                if proc_status(pid)["State"][0] in "ZX":
                    return
            except (OSError, KeyError):
                return
            if time.monotonic() > deadline:
                raise TimeoutError("process %d still runs" % pid)
            time.sleep(0.05)

    def wait_ended(self, d, timeout=harness.DEFAULT_TIMEOUT):
        """Waits until every connection of d has ended, however the client left."""
        deadline = time.monotonic() + timeout
        while self.connection_processes(d):
            if time.monotonic() > deadline:
                raise TimeoutError("connections still served; log:\n%s" % d.log()[-3000:])
            time.sleep(0.05)

    def pids_in_log(self, d, text):
        return [int(p) for p in re.findall(re.escape(text) + r" (\d+)", d.log())]

    def network_child(self, d, count):
        d.wait_for_log("Network child is on pid", count=count)
        return self.pids_in_log(d, "Network child is on pid")[count - 1]

    def cat_through(self, d, user, data, **options):
        """Sends data through cat over asyncssh; returns the bytes that came back."""
        async def run():
            async with asyncssh.connect("127.0.0.1", d.port, username=user, password=PASSWORDS[user],
                                        known_hosts=None, client_keys=None, agent_path=None,
                                        preferred_auth="password", **options) as conn:
                result = await conn.run("cat", input=data, encoding=None, check=True)
                return result.stdout
        return asyncio.run(asyncio.wait_for(run(), timeout=300))

    def assert_cat(self, d, user, data, **options):
        out = self.cat_through(d, user, data, **options)
        self.assertEqual(len(out), len(data))
        self.assertEqual(hashlib.sha256(out).hexdigest(), hashlib.sha256(data).hexdigest())


@unittest.skipIf(paramiko is None, "needs paramiko")
class Confinement(PrivsepCase):
    """What the unprivileged child is while a client sits at the password prompt."""

    def at_password_prompt(self, d, user=USER):
        t = paramiko.Transport(("127.0.0.1", d.port))
        t.start_client(timeout=30)
        try:
            t.auth_none(user)
        except paramiko.BadAuthenticationType as e:
            self.assertIn("password", e.allowed_types)
        return t

    def session_ids(self, t, user):
        t.auth_password(user, PASSWORDS[user])
        chan = t.open_session()
        chan.get_pty()
        chan.exec_command("id -u; id -g; id -G; tty")
        out = b""
        while True:
            chunk = chan.recv(4096)
            if not chunk:
                break
            out += chunk
        chan.recv_exit_status()
        # The daemon's own debug lines may reach the pty too (it logs to stderr).
        lines = [line for line in out.decode().splitlines() if not line.startswith("debug")]
        return " ".join(lines).split()

    def test_the_child_is_confined_and_the_session_runs_as_the_user(self):
        for mode in ("yes", "sandbox"):
            with self.subTest(mode=mode):
                self.check_confinement(mode)

    def check_confinement(self, mode):
        d = self.start("UsePrivilegeSeparation %s\n" % mode)
        t = self.at_password_prompt(d)
        try:
            child = self.network_child(d, 1)
            status = proc_status(child)
            account = pwd.getpwnam("velkd")
            self.assertEqual(status["Uid"].split(), [str(account.pw_uid)] * 4)
            self.assertEqual(status["Gid"].split(), [str(account.pw_gid)] * 4)
            self.assertEqual(status["Groups"].split(), [str(account.pw_gid)])
            self.assertEqual(os.readlink("/proc/%d/root" % child), "/var/empty")
            monitor = int(status["PPid"])
            self.assertEqual(proc_status(monitor)["Uid"].split()[0], "0")
            self.assertEqual(os.readlink("/proc/%d/root" % monitor), "/")

            ids = self.session_ids(t, USER)
            user = pwd.getpwnam(USER)
            self.assertEqual(ids[:3], [str(user.pw_uid), str(user.pw_gid), str(user.pw_gid)])
            self.assertTrue(ids[3].startswith("/dev/pts/"), ids)  # opened by the monitor
        finally:
            t.close()
        d.wait_for_log("User child is on pid")
        self.assertIn("Accepted password for %s from 127.0.0.1" % USER, d.log())
        self.assertNotIn("Accepted password for %s from 127.0.0.1 port" % USER + " [preauth]", d.log())

    def test_a_root_login_keeps_the_monitor_as_the_session(self):
        d = self.start()
        t = self.at_password_prompt(d, ROOT)
        try:
            ids = self.session_ids(t, ROOT)
        finally:
            t.close()
        self.assertEqual(ids[:2], ["0", "0"])
        self.assertTrue(ids[-1].startswith("/dev/pts/"), ids)
        self.wait_ended(d)
        self.assertIn("Accepted password for %s" % ROOT, d.log())
        self.assertNotIn("User child is on pid", d.log())

    def test_the_login_grace_time_ends_the_child_with_the_monitor(self):
        d = self.start("LoginGraceTime 2\n")
        t = self.at_password_prompt(d)
        try:
            child = self.network_child(d, 1)
            monitor = int(proc_status(child)["PPid"])
            # Neither waits for the client any longer.
            for pid in (child, monitor):
                self.wait_exited(pid)
        finally:
            t.close()

    def test_a_daemon_without_root_keeps_its_identity_in_the_child(self):
        self.require_program("/usr/bin/setpriv")
        d = harness.Velkd(self, "UsePrivilegeSeparation yes\n", log_level="DEBUG2")
        user = pwd.getpwnam(USER)
        for path in [d.dir] + list(d.keys.values()):
            os.chown(path, user.pw_uid, user.pw_gid)
        d.start(["/usr/bin/setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups"]
                + d.argv())
        t = self.at_password_prompt(d)
        try:
            child = self.network_child(d, 1)
            status = proc_status(child)
            self.assertEqual(status["Uid"].split()[0], str(user.pw_uid))
            self.assertEqual(os.readlink("/proc/%d/root" % child), "/")
            self.assertNotIn("privsep user:group", d.log())
        finally:
            t.close()

    def test_the_child_opens_no_host_key_and_no_shadow_file(self):
        self.require_program("/usr/bin/strace")
        trace = self.path("trace")
        d = self.start(argv_prefix=["/usr/bin/strace", "-f", "-ff", "-qq", "-e", "trace=open,openat,openat2",
                                    "-o", trace])
        # strace leaves the daemon running when it is stopped itself.
        self.addCleanup(self.kill_from_pid_file, d.pid_file)
        t = self.at_password_prompt(d)
        try:
            child = self.network_child(d, 1)
            monitor = int(proc_status(child)["PPid"])
            self.session_ids(t, USER)
        finally:
            t.close()
        self.wait_ended(d)
        with open("%s.%d" % (trace, child)) as f:
            child_opens = f.read()
        with open("%s.%d" % (trace, monitor)) as f:
            monitor_opens = f.read()
        for path in list(d.keys.values()) + ["/etc/shadow"]:
            self.assertNotIn(path, child_opens)
            self.assertIn(path, monitor_opens)  # the same search finds them where they belong

    def kill_from_pid_file(self, path):
        try:
            with open(path) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass


def pty_descriptors(pid):
    """The descriptors of pid that hold a pty, either end."""
    held = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target == "/dev/ptmx" or target.startswith("/dev/pts/"):
            held.append(target)
    return held


@unittest.skipIf(paramiko is None, "needs paramiko")
class PtyRelease(PrivsepCase):
    def test_ptys_of_sessions_closed_before_a_program_ran_are_released(self):
        d = self.start()
        t = paramiko.Transport(("127.0.0.1", d.port))
        t.start_client(timeout=30)
        try:
            t.auth_password(USER, PASSWORDS[USER])
            d.wait_for_log("User child is on pid")
            child = self.pids_in_log(d, "User child is on pid")[0]
            monitor = int(proc_status(child)["PPid"])
            for _ in range(3):
                chan = t.open_session()
                chan.get_pty()
                chan.close()
            # A last session proves the closes were read; it holds no pty.
            chan = t.open_session()
            chan.exec_command("true")
            self.assertEqual(chan.recv_exit_status(), 0)
            harness.wait_for(lambda: not pty_descriptors(child) and not pty_descriptors(monitor),
                             what="the ptys to be released",
                             describe=lambda: "child %s monitor %s" % (pty_descriptors(child),
                                                                       pty_descriptors(monitor)))
        finally:
            t.close()


@unittest.skipIf(asyncssh is None, "needs asyncssh")
class HandOver(PrivsepCase):
    """The running transport continues in the process that takes it over."""

    def test_every_cipher_row_with_a_mac(self):
        d = self.start(log_level="DEBUG1")
        pairs = [(CIPHERS[i % len(CIPHERS)], mac) for i, mac in enumerate(MACS)]
        pairs += [(cipher, "hmac-sha2-256") for cipher in AEAD_CIPHERS]
        data = payload()
        for n, (cipher, mac) in enumerate(pairs, 1):
            with self.subTest(cipher=cipher, mac=mac):
                self.assert_cat(d, USER, data, encryption_algs=[cipher], mac_algs=[mac], compression_algs=["none"])
                self.wait_ended(d)
                shown = mac if cipher not in AEAD_CIPHERS else "<implicit>"
                self.assertIn("kex: client->server %s %s none" % (cipher, shown), d.log())
        self.assertEqual(d.log().count("User child is on pid"), len(pairs))

    def test_delayed_compression_for_a_user_and_for_root(self):
        data = payload(compressible=True)
        for extra in ("", "Compression delayed\n"):
            d = self.start(extra, log_level="DEBUG1")
            for n, user in enumerate((USER, ROOT), 1):
                with self.subTest(config=extra.strip() or "Compression yes", user=user):
                    self.assert_cat(d, user, data, compression_algs=["zlib" + AT])
                    self.wait_ended(d)
                    self.assertRegex(d.log(), r"kex: server->client \S+ \S+ zlib%s" % re.escape(AT))
                    # The streams started afresh after the hand-over; the data came
                    # back whole through both.
                    after = re.findall(r"Enabling compression at level 6\.(?! \[preauth\])", d.log())
                    self.assertGreaterEqual(len(after), n)
            self.assertEqual(d.log().count("User child is on pid"), 1)  # none for root
            d.stop()

    def test_a_peer_that_knows_only_zlib_gets_no_compression(self):
        d = self.start(log_level="DEBUG1")  # Compression yes
        self.assert_cat(d, USER, payload(), compression_algs=["zlib", "none"])
        self.wait_ended(d)
        self.assertRegex(d.log(), r"kex: client->server \S+ \S+ none")
        self.assertNotIn("Enabling compression", d.log())


@unittest.skipIf(paramiko is None, "needs paramiko")
class RekeyAfterHandOver(PrivsepCase):
    """Key re-exchanges in the process that took the transport over.

    paramiko holds its channel data back while it re-exchanges keys, as the
    protocol asks; the daemon's method halves wait for each message of the
    exchange in turn."""

    REKEYS = 3

    def cat_with_rekeys(self, d, user, method, data):
        t = paramiko.Transport(("127.0.0.1", d.port))
        t.get_security_options().kex = (method,)
        try:
            t.connect(username=user, password=PASSWORDS[user])
            chan = t.open_session()
            chan.exec_command("cat")
            received = []

            def reader():
                while True:
                    chunk = chan.recv(65536)
                    if not chunk:
                        return
                    received.append(chunk)

            thread = threading.Thread(target=reader)
            thread.start()
            step = len(data) // (self.REKEYS + 1)
            for n in range(self.REKEYS + 1):
                chan.sendall(data[n * step:(n + 1) * step])
                if n < self.REKEYS:
                    t.renegotiate_keys()
            chan.shutdown_write()
            thread.join(timeout=300)
            self.assertFalse(thread.is_alive())
            chan.recv_exit_status()
        finally:
            t.close()
        return b"".join(received)

    def test_rekeying_after_the_hand_over_with_every_kex_method(self):
        d = self.start(log_level="DEBUG3")
        data = payload()
        cases = [(method, USER) for method in KEX_METHODS] + [("diffie-hellman-group-exchange-sha256", ROOT)]
        for n, (method, user) in enumerate(cases, 1):
            with self.subTest(method=method, user=user):
                out = self.cat_with_rekeys(d, user, method, data)
                self.assertEqual(hashlib.sha256(out).hexdigest(), hashlib.sha256(data).hexdigest())
                self.wait_ended(d)
                connection = d.log().split("Connection from 127.0.0.1")[-1]
                marker = "User child is on pid" if user == USER else "has been authenticated by privileged process"
                after = connection.split(marker)[-1]
                self.assertGreaterEqual(after.count("set_newkeys: rekeying"), 2 * self.REKEYS, method)
                if user == USER:
                    # The user's child signed through the monitor, which kept serving.
                    self.assertGreaterEqual(after.count("monitor_read: checking request 6"), self.REKEYS)
                    if "exchange" in method:
                        self.assertGreaterEqual(after.count("monitor_read: checking request 0"), self.REKEYS)
                else:
                    self.assertNotIn("monitor_read: checking request", after)


if __name__ == "__main__":
    unittest.main()
