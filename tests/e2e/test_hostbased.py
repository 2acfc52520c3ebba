"""Host-based authentication: velkd's "hostbased" method with its trust files
and known-hosts lookups, velk signing with the host keys through the set-uid
velk-keysign, and asyncssh on either side.

The whole module runs in a private mount namespace of its own: a tree of the
test's is bound over /usr/local, where velkd, velk and velk-keysign find the
system trust file (etc/shosts.equiv), the client host keys, the system
known-hosts file, the client configuration and libexec/velk-keysign itself;
protocol-1 rhosts-RSA logins with velk -1 run there too.
"""

import asyncio
import ctypes
import os
import pwd
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import paramiko

    try:
        import asyncssh
    except ImportError:  # pragma: no cover - the setup script installs it
        asyncssh = None

CLONE_NEWNS = 0x00020000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18

USER = "velk-hb"
OTHER = "velk-hb-other"
ROOT_ALIAS = "velk-hb-root"
LONG_HOME_USER = "velk-hb-long"
TYPES = ("ecdsa", "rsa", "dsa")
KEY_FILE = {"ecdsa": "velk_host_ecdsa_key", "rsa": "velk_host_rsa_key", "dsa": "velk_host_dsa_key"}
PARAMIKO_KEY = {"ecdsa": paramiko.ECDSAKey, "rsa": paramiko.RSAKey, "dsa": paramiko.DSSKey}

SIGNER = "/usr/local/libexec/velk-keysign"
TREE = None  # bound over /usr/local
KEYS = None  # the client host keys, made once: {type: private key path}
LIBC = ctypes.CDLL(None, use_errno=True)


def mount(source, target, flags):
    if LIBC.mount(source, target.encode(), None, flags, None) != 0:
        raise OSError(ctypes.get_errno(), "mount %s" % target)


def setUpModule():
    global TREE, KEYS
    if not harness.is_root():
        raise unittest.SkipTest("needs root (private mount namespace, set-uid signer)")
    if not harness.have_program("velk-keysign") or not harness.have_program("velkd"):
        raise unittest.SkipTest("velkd or velk-keysign is not built")
    if LIBC.unshare(CLONE_NEWNS) != 0:
        raise unittest.SkipTest("no private mount namespace: errno %d" % ctypes.get_errno())
    mount(b"none", "/", MS_REC | MS_PRIVATE)
    TREE = tempfile.mkdtemp(prefix="velk-hb-tree-")
    os.chmod(TREE, 0o755)
    for d in ("etc", "libexec", "keys"):
        os.makedirs(os.path.join(TREE, d))
        os.chmod(os.path.join(TREE, d), 0o755)
    os.chmod(os.path.join(TREE, "keys"), 0o700)
    KEYS = {t: harness.make_key(os.path.join(TREE, "keys", KEY_FILE[t]), t) for t in TYPES}
    signer = os.path.join(TREE, "libexec", "velk-keysign")
    shutil.copy(harness.program("velk-keysign"), signer)
    os.chown(signer, 0, 0)
    os.chmod(signer, 0o4755)
    mount(TREE.encode(), "/usr/local", MS_BIND)


def tearDownModule():
    if TREE is not None:
        LIBC.umount2(b"/usr/local", 0)
        shutil.rmtree(TREE, ignore_errors=True)


def etc(name):
    return os.path.join("/usr/local/etc", name)


def public_line(private_path):
    with open(private_path + ".pub") as f:
        return " ".join(f.read().split()[:2])


def public_blob(private_path):
    import base64
    with open(private_path + ".pub") as f:
        return base64.b64decode(f.read().split()[1])


def ssh_string(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack(">I", len(data)) + data


def as_user(entry, argv):
    return ["setpriv", "--reuid", str(entry.pw_uid), "--regid", str(entry.pw_gid), "--init-groups", "--"] + argv


class SystemFiles:
    """Writes and clears the files of the bound tree and of the test users' homes."""

    def install_host_keys(self, *types):
        for t in TYPES:
            for suffix in ("", ".pub", "-cert.pub"):
                with_suffix = etc(KEY_FILE[t] + suffix)
                if os.path.exists(with_suffix):
                    os.unlink(with_suffix)
        for t in types:
            shutil.copy(KEYS[t], etc(KEY_FILE[t]))
            os.chmod(etc(KEY_FILE[t]), 0o600)
            shutil.copy(KEYS[t] + ".pub", etc(KEY_FILE[t] + ".pub"))
            os.chmod(etc(KEY_FILE[t] + ".pub"), 0o644)

    def write_etc(self, name, text, mode=0o644):
        with open(etc(name), "w") as f:
            f.write(text)
        os.chmod(etc(name), mode)
        self.addCleanup(lambda: os.path.exists(etc(name)) and os.unlink(etc(name)))

    def write_home(self, entry, name, text, mode=0o644):
        path = os.path.join(entry.pw_dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        parent = os.path.dirname(path)
        if parent != entry.pw_dir:
            os.chown(parent, entry.pw_uid, entry.pw_gid)
            os.chmod(parent, 0o700)
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, entry.pw_uid, entry.pw_gid)
        os.chmod(path, mode)
        self.addCleanup(lambda: os.path.exists(path) and os.unlink(path))
        return path

    def prepare_user(self, name):
        entry = harness.ensure_user(name)
        # Key-only: an account without any password counts as locked.
        subprocess.run(["usermod", "-p", "*", name], check=True)
        os.chown(entry.pw_dir, entry.pw_uid, entry.pw_gid)
        os.chmod(entry.pw_dir, 0o755)
        for f in (".shosts", ".rhosts", ".velk/known_hosts", ".velk/known_hosts2"):
            path = os.path.join(entry.pw_dir, f)
            if os.path.exists(path):
                os.unlink(path)
        return entry


class KeysignTests(SystemFiles, harness.VelkTestCase):
    """velk-keysign driven directly: a loopback connection whose descriptor it
    inherits, run as a test user, one request on its standard input."""

    def setUp(self):
        super().setUp()
        self.user = self.prepare_user(USER)
        self.install_host_keys(*TYPES)
        self.write_etc("velk_config", "EnableVelkKeysign yes\n")
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        self.conn = socket.create_connection(listener.getsockname())
        self.addCleanup(self.conn.close)
        self.peer, _ = listener.accept()
        self.addCleanup(self.peer.close)

    def data(self, key_type="ecdsa", session_id=b"s" * 32, user=None, service="ssh-connection", host="localhost.",
             blob=None, trailing=b""):
        name = {"ecdsa": "ecdsa-sha2-nistp256", "rsa": "ssh-rsa", "dsa": "ssh-dss"}[key_type]
        return (ssh_string(session_id) + bytes([50]) + ssh_string("server-user") + ssh_string(service) +
                ssh_string("hostbased") + ssh_string(name) + ssh_string(blob or public_blob(KEYS[key_type])) +
                ssh_string(host) + ssh_string(user or USER) + trailing)

    def request(self, data, fd=None):
        body = bytes([2]) + struct.pack(">I", self.conn.fileno() if fd is None else fd) + ssh_string(data)
        return struct.pack(">I", len(body)) + body

    def keysign(self, request, **kwargs):
        kwargs.setdefault("pass_fds", (self.conn.fileno(),))
        return harness.run(as_user(self.user, [SIGNER]), input=request, timeout=60,
                           **kwargs)

    def signature(self, result):
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        out = result.stdout
        length, version = struct.unpack(">IB", out[:5])
        self.assertEqual((length, version), (len(out) - 4, 2))
        (slen,) = struct.unpack(">I", out[5:9])
        self.assertEqual(len(out), 9 + slen)
        return out[9:]

    def assertVerifies(self, key_type, data, sig):
        key = PARAMIKO_KEY[key_type].from_private_key_file(KEYS[key_type])
        self.assertTrue(key.verify_ssh_sig(data, paramiko.Message(sig)))

    def assertRefused(self, result, text):
        err = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 255, err)
        self.assertIn(text, err)
        self.assertEqual(result.stdout, b"")

    def test_signs_a_valid_request_with_each_host_key(self):
        for key_type in TYPES:
            with self.subTest(key_type=key_type):
                data = self.data(key_type)
                self.assertVerifies(key_type, data, self.signature(self.keysign(self.request(data))))

    def test_session_identifiers_of_every_hash_length(self):
        for length, ok in ((20, True), (32, True), (48, True), (64, True), (16, False)):
            with self.subTest(length=length):
                data = self.data(session_id=b"i" * length)
                result = self.keysign(self.request(data))
                if ok:
                    self.assertVerifies("ecdsa", data, self.signature(result))
                else:
                    self.assertRefused(result, "not a valid request")

    def test_invalid_requests(self):
        rows = [
            ("another user", dict(user=OTHER)),
            ("host without its dot", dict(host="localhost")),
            ("another host", dict(host="elsewhere.example.")),
            ("fixed service", dict(service="ssh-userauth")),
            ("trailing byte", dict(trailing=b"\0")),
            ("key of another type", dict(blob=public_blob(KEYS["rsa"]))),
        ]
        for label, fields in rows:
            with self.subTest(label):
                self.assertRefused(self.keysign(self.request(self.data(**fields))), "not a valid request")
        with self.subTest("host name in other letter case"):
            data = self.data(host="LocalHost.")
            self.assertVerifies("ecdsa", data, self.signature(self.keysign(self.request(data))))

    def test_standard_descriptors_as_the_connection(self):
        for fd in (0, 1):
            with self.subTest(fd=fd):
                self.assertRefused(self.keysign(self.request(self.data(), fd=fd)), "bad fd")

    def test_closed_standard_descriptors_exit_1(self):
        # Set-uid for a user, and as a plain program (glibc fills closed
        # standard descriptors only of set-uid programs).
        for label, argv in (("set-uid", as_user(self.user, ["/bin/sh", "-c", "exec %s <&-" % SIGNER])),
                            ("plain", ["/bin/sh", "-c", "exec %s <&-" % harness.program("velk-keysign")]),
                            ("output closed", as_user(self.user, ["/bin/sh", "-c", "exec %s >&-" % SIGNER]))):
            with self.subTest(label):
                result = harness.run(argv, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, b"")

    def test_not_enabled(self):
        for text in ("", "EnableVelkKeysign no\n", "Host elsewhere\nEnableVelkKeysign yes\n"):
            with self.subTest(config=text):
                self.write_etc("velk_config", text)
                self.assertRefused(self.keysign(self.request(self.data())),
                                   "velk-keysign not enabled in /usr/local/etc/velk_config")

    def test_no_readable_host_key(self):
        self.install_host_keys()
        self.assertRefused(self.keysign(self.request(self.data())), "could not open any host key")

    def test_certificate_matches_its_plain_key(self):
        ca = harness.make_key(self.path("ca"), "ecdsa")
        cert = certify(ca, KEYS["ecdsa"] + ".pub", "localhost")
        data = self.data(blob=cert_blob(cert))
        data = data.replace(ssh_string("ecdsa-sha2-nistp256"), ssh_string(cert.split()[0]), 1)
        self.assertVerifies("ecdsa", data, self.signature(self.keysign(self.request(data))))

    def test_runs_as_the_caller_while_waiting(self):
        proc = self.procs.start(as_user(self.user, [SIGNER]), stdin=subprocess.PIPE,
                                pass_fds=(self.conn.fileno(),))
        want = "\t".join([str(self.user.pw_uid)] * 4)
        status = ""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None:
            with open("/proc/%d/status" % proc.pid) as f:
                status = next(line for line in f if line.startswith("Uid:"))
            # setpriv execs the signer as the user; the signer runs set-uid
            # until it drops its privileges for good.
            if status.split("\t", 1)[1].strip() == want and self.signer_running(proc.pid):
                break
            time.sleep(0.02)
        self.assertEqual(status.split("\t", 1)[1].strip(), want)
        self.assertTrue(self.signer_running(proc.pid))
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 255)

    @staticmethod
    def signer_running(pid):
        try:
            return os.readlink("/proc/%d/exe" % pid).endswith("velk-keysign")
        except OSError:
            return False


def certify(ca, public, principals, kind="host"):
    """A certificate line made by the key module's own certify step."""
    result = harness.run([harness.helper("keytool"), "certify", ca, public, "1", kind, "7", "hb-cert", principals,
                          "0", str(2 ** 63), "-", "-"], timeout=60)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.decode(errors="replace"))
    return result.stdout.decode().strip()


def cert_blob(line):
    import base64
    return base64.b64decode(line.split()[1])


class HostbasedLoginTests(SystemFiles, harness.VelkTestCase):
    """velk, run as a test user, logs in to velkd by "hostbased"; velk cannot
    read the host keys, so it signs through velk-keysign."""

    PRIVSEP = "yes"

    def setUp(self):
        super().setUp()
        self.require_program("velk")
        self.user = self.prepare_user(USER)
        self.install_host_keys("ecdsa")
        self.write_etc("velk_config", "EnableVelkKeysign yes\n")
        self.known = self.path("known_hosts")

    def start_velkd(self, extra=""):
        config = ("UsePAM no\nHostbasedAuthentication yes\nUsePrivilegeSeparation %s\n" % self.PRIVSEP) + extra
        velkd = harness.Velkd(self, config, key_types=("ecdsa",))
        velkd.start()
        with open(self.known, "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (velkd.port, public_line(velkd.keys["ecdsa"])))
        os.chmod(self.known, 0o644)
        return velkd

    def velk(self, velkd, login=USER, entry=None, *options):
        entry = entry or self.user
        argv = [harness.program("velk"), "-v", "-p", str(velkd.port), "-l", login,
                "-o", "HostbasedAuthentication=yes", "-o", "PreferredAuthentications=hostbased",
                "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=%s" % self.known,
                "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes"]
        argv += list(options) + ["127.0.0.1", "echo hostbased-ok"]
        if entry.pw_uid != 0:
            argv = as_user(entry, argv)
        result = harness.run(argv, env={"HOME": entry.pw_dir}, timeout=60)
        return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")

    def assertLogin(self, velkd, ok, *args, **kwargs):
        mark = len(velkd.log())
        rc, out, err = self.velk(velkd, *args, **kwargs)
        if ok:
            self.assertEqual((rc, out), (0, "hostbased-ok\n"), err[-3000:] + velkd.log()[mark:][-3000:])
        else:
            self.assertEqual(rc, 255, out + err[-3000:])
        # The attempt's log lines come before the answer that ends velk.
        accepted = "Accepted hostbased for" in velkd.log()[mark:]
        self.assertEqual(accepted, ok, velkd.log()[mark:][-3000:])
        return err

    def known_localhost(self, *types, name="localhost"):
        return "".join("%s %s\n" % (name, public_line(KEYS[t])) for t in types)

    def test_logs_in_with_each_host_key_type(self):
        for key_type in TYPES:
            with self.subTest(key_type=key_type):
                self.install_host_keys(key_type)
                self.write_etc("shosts.equiv", "localhost\n")
                self.write_etc("velk_known_hosts", self.known_localhost(key_type))
                velkd = self.start_velkd()
                self.assertLogin(velkd, True)
                self.assertIn("Accepted hostbased for %s" % USER, velkd.log())
                velkd.stop()

    def test_trust_files(self):
        rows = [
            ("one word trusts the same user", "localhost\n", True),
            ("host and user", "localhost %s\n" % USER, True),
            ("host and another user", "localhost %s\n" % OTHER, False),
            ("negative entry first", "-localhost\nlocalhost\n", False),
            ("negative user first", "localhost -%s\nlocalhost\n" % USER, False),
            ("a lone plus is ignored", "+\n", False),
            ("three words are ignored", "localhost %s extra\n" % USER, False),
            ("NO_PLUS and comments are ignored", "NO_PLUS\n# localhost\n\nlocalhost\n", True),
            ("the address matches", "127.0.0.1\n", True),
        ]
        self.write_etc("velk_known_hosts", self.known_localhost("ecdsa"))
        velkd = self.start_velkd()
        for label, text, ok in rows:
            with self.subTest(label):
                self.write_etc("shosts.equiv", text)
                self.assertLogin(velkd, ok)

    def test_netgroups(self):
        self.use_netgroups("velkhb-hosts (localhost,,)\nvelkhb-users (,%s,)\nvelkhb-elsewhere (elsewhere.example,,)\n"
                           % USER)
        self.write_etc("velk_known_hosts", self.known_localhost("ecdsa"))
        velkd = self.start_velkd()
        for label, text, ok in (("host netgroup", "@velkhb-hosts\n", True),
                                ("user netgroup", "localhost @velkhb-users\n", True),
                                ("negative user netgroup", "localhost -@velkhb-users\nlocalhost\n", False),
                                ("another host's netgroup", "@velkhb-elsewhere\n", False)):
            with self.subTest(label):
                self.write_etc("shosts.equiv", text)
                self.assertLogin(velkd, ok)

    def use_netgroups(self, text):
        """/etc/netgroup with text and "netgroup: files", in this namespace only."""
        created = not os.path.exists("/etc/netgroup")
        if created:
            open("/etc/netgroup", "w").close()  # the mount point
            self.addCleanup(os.unlink, "/etc/netgroup")
        netgroup = self.write_file("netgroup", text)
        with open("/etc/nsswitch.conf") as f:
            lines = [line for line in f if not line.startswith("netgroup:")]
        nsswitch = self.write_file("nsswitch.conf", "".join(lines) + "netgroup: files\n")
        for source, target in ((netgroup, "/etc/netgroup"), (nsswitch, "/etc/nsswitch.conf")):
            mount(source.encode(), target, MS_BIND)
            self.addCleanup(LIBC.umount2, target.encode(), 0)

    def test_a_home_too_long_for_the_trust_file_name(self):
        # A trust-file name is made of at most 500 characters of the home
        # directory: a longer home would have another directory's .shosts
        # read. Such a home's own files are not read at all.
        home = os.path.join(self.tmp, "a" * 200, "b" * 200, "c" * 150)
        cut = home[:500]
        entry = ensure_long_home_account(home)
        for d in (home, cut):
            os.makedirs(d, exist_ok=True)
        for d in (os.path.join(self.tmp, "a" * 200), os.path.join(self.tmp, "a" * 200, "b" * 200), home, cut):
            os.chown(d, entry.pw_uid, entry.pw_gid)
            os.chmod(d, 0o755)
        for d in (cut, home):
            with open(os.path.join(d, ".shosts"), "w") as f:
                f.write("localhost\n")
            os.chown(os.path.join(d, ".shosts"), entry.pw_uid, entry.pw_gid)
        self.write_etc("velk_known_hosts", self.known_localhost("ecdsa"))
        velkd = self.start_velkd("IgnoreRhosts no\n")
        self.assertLogin(velkd, False, LONG_HOME_USER, entry)
        self.assertIn("home directory name too long", velkd.log())

    def test_user_trust_files_and_their_modes(self):
        self.write_etc("velk_known_hosts", self.known_localhost("ecdsa"))
        self.write_home(self.user, ".shosts", "localhost\n")
        velkd = self.start_velkd()
        self.assertLogin(velkd, False)  # IgnoreRhosts is on by default
        velkd.stop()
        velkd = self.start_velkd("IgnoreRhosts no\n")
        self.assertLogin(velkd, True)
        os.chmod(os.path.join(self.user.pw_dir, ".shosts"), 0o666)
        self.assertLogin(velkd, False)
        velkd.wait_for_log("Rhosts authentication refused for %s: bad modes for %s/.shosts" %
                           (USER, self.user.pw_dir))
        os.chmod(os.path.join(self.user.pw_dir, ".shosts"), 0o644)
        os.chmod(self.user.pw_dir, 0o775)
        self.addCleanup(os.chmod, self.user.pw_dir, 0o755)
        self.assertLogin(velkd, False)
        velkd.wait_for_log("Rhosts authentication refused for %s: bad ownership or modes for home directory." % USER)
        os.chmod(self.user.pw_dir, 0o755)
        self.write_home(self.user, ".rhosts", "localhost\n")
        os.unlink(os.path.join(self.user.pw_dir, ".shosts"))
        self.assertLogin(velkd, True)

    def test_root_only_through_its_own_trust_file(self):
        home = "/home/" + ROOT_ALIAS
        entry = ensure_uid0_account(ROOT_ALIAS, home)
        os.makedirs(home, mode=0o755, exist_ok=True)
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        self.addCleanup(subprocess.run, ["usermod", "-p", "!", ROOT_ALIAS], check=False)
        subprocess.run(["usermod", "-p", "*", ROOT_ALIAS], check=True)
        self.write_etc("velk_known_hosts", self.known_localhost("ecdsa"))
        self.write_etc("shosts.equiv", "localhost root\n")
        velkd = self.start_velkd("PermitRootLogin yes\nIgnoreRhosts no\n")
        # velk runs as root: it reads the host keys itself.
        self.assertLogin(velkd, False, ROOT_ALIAS, entry)
        with open(os.path.join(home, ".shosts"), "w") as f:
            f.write("localhost root\n")
        os.chmod(os.path.join(home, ".shosts"), 0o644)
        self.assertLogin(velkd, True, ROOT_ALIAS, entry)

    def test_known_hosts_pairs(self):
        self.write_etc("shosts.equiv", "localhost\n")
        velkd = self.start_velkd()
        with self.subTest("only in the user's second file"):
            self.write_home(self.user, ".velk/known_hosts2", self.known_localhost("ecdsa"))
            self.assertLogin(velkd, True)
        with self.subTest("another key for the host in the first pair"):
            self.write_etc("velk_known_hosts", self.known_localhost("rsa"))
            self.assertLogin(velkd, False)
            os.unlink(etc("velk_known_hosts"))
        with self.subTest("the user's first file"):
            os.unlink(os.path.join(self.user.pw_dir, ".velk/known_hosts2"))
            self.write_home(self.user, ".velk/known_hosts", self.known_localhost("ecdsa"))
            self.assertLogin(velkd, True)
        with self.subTest("user file writable by others"):
            os.chmod(os.path.join(self.user.pw_dir, ".velk/known_hosts"), 0o666)
            self.assertLogin(velkd, False)
            velkd.wait_for_log("Authentication refused for %s: bad owner or modes for %s/.velk/known_hosts" %
                               (USER, self.user.pw_dir))
            os.chmod(os.path.join(self.user.pw_dir, ".velk/known_hosts"), 0o644)
        with self.subTest("directory above it writable by others"):
            os.chmod(os.path.join(self.user.pw_dir, ".velk"), 0o777)
            self.assertLogin(velkd, False)
            os.chmod(os.path.join(self.user.pw_dir, ".velk"), 0o700)
        velkd.stop()
        with self.subTest("IgnoreUserKnownHosts"):
            velkd = self.start_velkd("IgnoreUserKnownHosts yes\n")
            self.assertLogin(velkd, False)

    def test_host_certificates(self):
        ca = harness.make_key(self.path("ca"), "ecdsa")
        self.write_etc("shosts.equiv", "localhost\n")
        self.write_etc("velk_known_hosts", "@cert-authority localhost %s\n" % public_line(ca))
        velkd = self.start_velkd()
        for label, principals, ok in (("for the lookup name", "localhost", True),
                                      ("without principals", "-", True),
                                      ("for another name", "elsewhere", False)):
            with self.subTest(label):
                with open(etc(KEY_FILE["ecdsa"] + "-cert.pub"), "w") as f:
                    f.write(certify(ca, KEYS["ecdsa"] + ".pub", principals) + "\n")
                self.assertLogin(velkd, ok)
        velkd.wait_for_log("Certificate invalid: name is not a listed principal")
        self.assertIn('Accepted certificate ID "hb-cert"', velkd.log())

    def test_revoked_keys(self):
        self.write_etc("shosts.equiv", "localhost\n")
        self.write_etc("velk_known_hosts", self.known_localhost("ecdsa"))
        revoked = self.write_file("revoked", public_line(KEYS["ecdsa"]) + "\n")
        velkd = self.start_velkd("RevokedKeys %s\n" % revoked)
        with self.subTest("the host key"):
            self.assertLogin(velkd, False)
        with self.subTest("the authority of a host certificate"):
            ca = harness.make_key(self.path("ca"), "ecdsa")
            self.write_etc("velk_known_hosts", "@cert-authority localhost %s\n" % public_line(ca))
            with open(etc(KEY_FILE["ecdsa"] + "-cert.pub"), "w") as f:
                f.write(certify(ca, KEYS["ecdsa"] + ".pub", "localhost") + "\n")
            self.write_file("revoked", public_line(ca) + "\n")
            self.assertLogin(velkd, False)
            self.write_file("revoked", "")
            self.assertLogin(velkd, True)

    def test_names_by_dns_and_from_the_packet(self):
        rows = [
            ("UseDNS yes: the resolved name", "UseDNS yes\n", "localhost", True),
            ("UseDNS no: the address", "UseDNS no\n", "127.0.0.1", True),
            ("UseDNS no: not the name", "UseDNS no\n", "localhost", False),
            ("name from the packet, without its dot", "UseDNS no\nHostbasedUsesNameFromPacketOnly yes\n",
             "localhost", True),
        ]
        for label, config, name, ok in rows:
            with self.subTest(label):
                self.write_etc("shosts.equiv", "%s\n" % name)
                self.write_etc("velk_known_hosts", self.known_localhost("ecdsa", name=name))
                velkd = self.start_velkd(config)
                self.assertLogin(velkd, ok)
                velkd.stop()


class HostbasedLoginWithoutPrivsepTests(HostbasedLoginTests):
    PRIVSEP = "no"

    # The trust and known-hosts decisions are the same code either way; the
    # logins themselves are what differs.
    test_user_trust_files_and_their_modes = None
    test_root_only_through_its_own_trust_file = None
    test_host_certificates = None
    test_revoked_keys = None
    test_names_by_dns_and_from_the_packet = None


def ensure_long_home_account(home):
    """A key-only account whose home directory is home."""
    subprocess.run(["userdel", LONG_HOME_USER], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = subprocess.run(["useradd", "-M", "-d", home, "-s", "/bin/sh", "-p", "*", LONG_HOME_USER],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.decode(errors="replace"))
    return pwd.getpwnam(LONG_HOME_USER)


def ensure_uid0_account(name, home):
    """A second uid-0 name with a home of its own (its hash is "!" between tests)."""
    try:
        return pwd.getpwnam(name)
    except KeyError:
        result = subprocess.run(["useradd", "-o", "-u", "0", "-g", "0", "-M", "-d", home, "-s", "/bin/sh", name],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.returncode not in (0, 9):
            raise RuntimeError(result.stderr.decode(errors="replace"))
        return pwd.getpwnam(name)


@unittest.skipIf(asyncssh is None, "asyncssh is not installed")
class AsyncsshTests(SystemFiles, harness.VelkTestCase):
    """Independent peers: asyncssh's host-based client against velkd, and velk
    (through velk-keysign) against an asyncssh server that checks the
    signature against its known client hosts."""

    def setUp(self):
        super().setUp()
        self.user = self.prepare_user(USER)
        self.install_host_keys("ecdsa")
        self.write_etc("velk_config", "EnableVelkKeysign yes\n")
        self.loop = asyncio.new_event_loop()
        self.addCleanup(self.loop.close)

    def test_asyncssh_client_logs_in_to_velkd(self):
        self.write_etc("shosts.equiv", "localhost\n")
        self.write_etc("velk_known_hosts", "localhost %s\n" % public_line(KEYS["ecdsa"]))
        velkd = harness.Velkd(self, "UsePAM no\nHostbasedAuthentication yes\nUsePrivilegeSeparation yes\n",
                              key_types=("ecdsa",))
        velkd.start()

        async def login():
            async with asyncssh.connect("127.0.0.1", velkd.port, username=USER, known_hosts=None,
                                        client_host_keys=[KEYS["ecdsa"]], client_host="localhost",
                                        client_username=USER, preferred_auth="hostbased") as conn:
                return (await conn.run("echo asyncssh-hb", check=True)).stdout

        self.assertEqual(self.loop.run_until_complete(asyncio.wait_for(login(), 60)), "asyncssh-hb\n")
        velkd.wait_for_log("Accepted hostbased for %s" % USER)

    def test_velk_logs_in_to_asyncssh(self):
        self.require_program("velk")
        server_key = harness.make_key(self.path("server_key"), "ecdsa")
        known_clients = self.write_file("known_client_hosts", "localhost %s\n" % public_line(KEYS["ecdsa"]))
        seen = []

        class Server(asyncssh.SSHServer):
            def begin_auth(self, username):
                return True

            def host_based_auth_supported(self):
                return True

            def validate_host_based_user(self, username, client_host, client_username):
                seen.append((username, client_host, client_username))
                return username == client_username == USER

        async def serve():
            server = await asyncssh.create_server(
                Server, "127.0.0.1", 0, server_host_keys=[server_key], known_client_hosts=known_clients,
                trust_client_host=True, process_factory=lambda p: (p.stdout.write("served\n"), p.exit(0)))
            return server

        server = self.loop.run_until_complete(serve())
        port = server.sockets[0].getsockname()[1]
        with open(self.path("known_hosts"), "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (port, public_line(server_key)))
        argv = as_user(self.user, [
            harness.program("velk"), "-p", str(port), "-l", USER, "-o", "HostbasedAuthentication=yes",
            "-o", "PreferredAuthentications=hostbased", "-o", "BatchMode=yes",
            "-o", "UserKnownHostsFile=%s" % self.path("known_hosts"), "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=yes", "127.0.0.1", "true"])
        proc = self.procs.start(argv, env={"HOME": self.user.pw_dir})

        async def wait():
            while proc.poll() is None:
                await asyncio.sleep(0.05)

        self.loop.run_until_complete(asyncio.wait_for(wait(), 60))
        server.close()
        out, err = proc.communicate()
        self.assertEqual(proc.returncode, 0, err.decode(errors="replace"))
        self.assertEqual(out, b"served\n")
        self.assertEqual(seen[-1], (USER, "localhost", USER))


class RhostsRsaTests(SystemFiles, harness.VelkTestCase):
    """Protocol-1 rhosts-RSA: velk -1 as root proves the client host with the
    RSA1 host key of the bound tree; velkd trusts it through the user's
    ~/.shosts and finds the key in the user's ~/.velk/known_hosts or in the
    system known-hosts file of the bound tree."""

    HOST_KEY = None

    def setUp(self):
        super().setUp()
        self.require_program("velk")
        self.user = self.prepare_user(USER)
        if RhostsRsaTests.HOST_KEY is None:
            RhostsRsaTests.HOST_KEY = harness.make_key(os.path.join(TREE, "keys", "velk_host_key"), "rsa1")
        for suffix in ("", ".pub"):
            shutil.copy(RhostsRsaTests.HOST_KEY + suffix, etc("velk_host_key" + suffix))
            self.addCleanup(os.unlink, etc("velk_host_key" + suffix))
        os.chmod(etc("velk_host_key"), 0o600)
        with open(RhostsRsaTests.HOST_KEY + ".pub") as f:
            self.client_key_line = " ".join(f.read().split()[:3])
        self.home = self.path("root-home")
        os.makedirs(self.home)

    def start_velkd(self, privsep, use_dns="yes"):
        config = ("UsePAM no\nUseDNS %s\nLogLevel DEBUG3\nProtocol 1\nRhostsRSAAuthentication yes\nIgnoreRhosts no\n"
                  "UsePrivilegeSeparation %s\n" % (use_dns, privsep))
        velkd = harness.Velkd(self, config, key_types=("rsa1",))
        velkd.start()
        known = self.path("known_hosts")
        with open(known, "w") as f:
            with open(velkd.keys["rsa1"] + ".pub") as pub:
                f.write("[127.0.0.1]:%d %s" % (velkd.port, pub.read()))
        return velkd, known

    def velk(self, velkd, known):
        argv = [harness.program("velk"), "-1", "-v", "-p", str(velkd.port), "-l", USER,
                "-o", "RhostsRSAAuthentication=yes", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=%s" % known,
                "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
                "127.0.0.1", "echo rhosts-ok"]
        result = harness.run(argv, env={"HOME": self.home}, timeout=60)
        return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")

    def test_rhosts_rsa_login(self):
        self.write_home(self.user, ".velk/known_hosts", "localhost,127.0.0.1 %s\n" % self.client_key_line, 0o600)
        for privsep in ("yes", "no"):
            with self.subTest(privsep=privsep):
                velkd, known = self.start_velkd(privsep)
                self.write_home(self.user, ".shosts", "localhost root\n", 0o600)
                rc, out, err = self.velk(velkd, known)
                self.assertEqual((rc, out), (0, "rhosts-ok\n"), err[-3000:] + velkd.log()[-3000:])
                self.assertIn("Accepted rhosts-rsa for %s" % USER, velkd.log())
                # Another client user is not trusted.
                self.write_home(self.user, ".shosts", "localhost %s\n" % OTHER, 0o600)
                mark = len(velkd.log())
                rc, out, err = self.velk(velkd, known)
                self.assertEqual(rc, 255, out + err[-3000:])
                self.assertNotIn("Accepted", velkd.log()[mark:])
                velkd.stop()

    def test_host_key_under_the_name_velkd_resolves(self):
        # The unprivileged child resolves the peer inside its empty root,
        # where it only ever gets the address: the key must be looked up
        # under the name the daemon itself finds, as without the child.
        require_localhost_for_loopback()
        # Both names are trusted: the rows differ only in the key's name.
        self.write_home(self.user, ".shosts", "localhost root\n127.0.0.1 root\n", 0o600)
        rows = [
            # UseDNS, name of the key in the system known-hosts file, logs in
            ("yes", "localhost", True),
            ("yes", "127.0.0.1", False),
            ("yes", "elsewhere.example", False),
            ("no", "127.0.0.1", True),
            ("no", "localhost", False),
        ]
        for privsep in ("yes", "no"):
            for use_dns in ("yes", "no"):
                velkd, known = self.start_velkd(privsep, use_dns)
                for dns, name, ok in rows:
                    if dns != use_dns:
                        continue
                    with self.subTest(privsep=privsep, use_dns=use_dns, key_name=name):
                        self.write_etc("velk_known_hosts", "%s %s\n" % (name, self.client_key_line))
                        mark = len(velkd.log())
                        rc, out, err = self.velk(velkd, known)
                        log = velkd.log()[mark:]
                        if ok:
                            self.assertEqual((rc, out), (0, "rhosts-ok\n"), err[-3000:] + log[-3000:])
                            self.assertIn("Accepted rhosts-rsa for %s" % USER, log)
                        else:
                            self.assertEqual(rc, 255, out + err[-3000:])
                            self.assertIn("Rhosts with RSA host authentication denied: unknown or invalid host key",
                                          log)
                            self.assertNotIn("Accepted", log)
                velkd.stop()


def require_localhost_for_loopback():
    """The rows that resolve the peer expect 127.0.0.1 to be "localhost"."""
    try:
        name = socket.getnameinfo(("127.0.0.1", 0), socket.NI_NAMEREQD)[0]
    except OSError as e:
        name = "nothing (%s)" % e
    if name != "localhost":
        raise AssertionError("this machine resolves 127.0.0.1 to %s, not \"localhost\": the test needs the "
                             "line \"127.0.0.1 localhost\" first for that address in /etc/hosts" % name)


if __name__ == "__main__":
    unittest.main()
