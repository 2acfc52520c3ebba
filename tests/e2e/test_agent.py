"""velk-agent and velk-add: start-up modes and the socket's life, keys of
every type added from velk-keygen's files and listed like velk-keygen shows
them, constraints, confirmation through askpass, the lock, protocol-1
challenges, requests framed by hand, malformed or several in one write, and
clients that send without reading, on the socket and through velk -A from a
scripted paramiko server. asyncssh's and paramiko's agent clients are the
independent clients; signatures are checked with python3-cryptography."""

import os
import queue
import re
import secrets
import shutil
import signal
import socket
import stat
import struct
import threading
import unittest
import warnings

from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

import harness
from agent_support import (ADD_CONSTRAINED_V2, ADD_IDENTITY_V1, ADD_IDENTITY_V2, ADD_TOKEN_KEYS, ASKPASS,
                           Agent, FAILURE, IDENTITIES_ANSWER_V1, IDENTITIES_ANSWER_V2, LOCK, REMOVE_ALL_V1,
                           REMOVE_ALL_V2, REMOVE_IDENTITY_V1, REMOVE_IDENTITY_V2, REMOVE_TOKEN_KEYS,
                           REQUEST_IDENTITIES_V1, REQUEST_IDENTITIES_V2, RSA_CHALLENGE_V1, RSA_RESPONSE_V1,
                           RawClient, SIGN_REQUEST, SIGN_RESPONSE, SUCCESS, UNLOCK, bignum1, frame,
                           load_private, md5_response, mpint, private_body, read_prompts, read_string,
                           rsa1_public, send_in_pieces, string, verify, wait_for, with_asyncssh_client)

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh
    import paramiko


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class AgentTestCase(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_program("velk-agent")
        self.require_program("velk-add")
        self.write_file("askpass", ASKPASS, mode=0o755)
        self.answer("yes")

    def answer(self, text):
        self.write_file("answer", text + "\n")

    def prompts(self):
        return read_prompts(self)

    def key(self, name, key_type="rsa", bits=None, passphrase="", comment=None):
        return harness.make_key(self.path(name), key_type, bits=bits, passphrase=passphrase, comment=comment)

    def keygen_fingerprint(self, path):
        out = harness.run([harness.program("velk-keygen"), "-l", "-f", path]).stdout.decode().split()
        return out[0], out[1], out[-1]

    def listing(self, agent):
        rc, out, _ = agent.add("-l")
        return [tuple(line.split()[:2]) + (line.split()[-1],) for line in out.splitlines()
                if rc == 0 and line[0].isdigit()]


class StartTest(AgentTestCase):
    """The start modes, the private directory and socket, and every way out
    removing them."""

    def start_shell(self, *args, env=None):
        e = {"TMPDIR": self.tmp}
        e.update(env or {})
        result = harness.run([harness.program("velk-agent")] + list(args), env=e)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode()

    def test_bourne_and_c_shell_output_directory_modes_and_kill(self):
        out = self.start_shell("-s")
        m = re.fullmatch(r"VELK_AUTH_SOCK=(\S+); export VELK_AUTH_SOCK;\n"
                         r"VELK_AGENT_PID=(\d+); export VELK_AGENT_PID;\necho Agent pid \2;\n", out)
        self.assertIsNotNone(m, out)
        sock, pid = m.group(1), int(m.group(2))
        directory = os.path.dirname(sock)
        # Six characters of ours without X, then the C library's six.
        self.assertRegex(sock, r"^%s/velk-[A-WYZa-z0-9]{6}[A-Za-z0-9]{6}/agent\.\d+$" % re.escape(self.tmp))
        self.assertEqual(stat.S_IMODE(os.stat(directory).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o600)
        self.assertTrue(stat.S_ISSOCK(os.stat(sock).st_mode))

        result = harness.run([harness.program("velk-agent"), "-k"], env={"VELK_AGENT_PID": str(pid)})
        self.assertEqual(result.stdout.decode(),
                         "unset VELK_AUTH_SOCK;\nunset VELK_AGENT_PID;\necho Agent pid %d killed;\n" % pid)
        wait_for(lambda: not pid_alive(pid), what="the agent to end")
        self.assertFalse(os.path.exists(directory))

        out = self.start_shell("-c")
        m = re.fullmatch(r"setenv VELK_AUTH_SOCK (\S+);\nsetenv VELK_AGENT_PID (\d+);\necho Agent pid \2;\n", out)
        self.assertIsNotNone(m, out)
        result = harness.run([harness.program("velk-agent"), "-k", "-c"], env={"VELK_AGENT_PID": m.group(2)})
        self.assertTrue(result.stdout.decode().startswith("unsetenv VELK_AUTH_SOCK;\nunsetenv VELK_AGENT_PID;\n"))
        wait_for(lambda: not os.path.exists(os.path.dirname(m.group(1))), what="the directory to go")

        # SHELL ending in csh picks the C-shell form without -c.
        out = self.start_shell(env={"SHELL": "/bin/tcsh"})
        self.assertTrue(out.startswith("setenv VELK_AUTH_SOCK "), out)
        pid = int(re.search(r"echo Agent pid (\d+);", out).group(1))
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not pid_alive(pid), what="the agent to end")

    def test_signals_remove_socket_and_directory(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                out = self.start_shell("-s")
                sock = re.search(r"VELK_AUTH_SOCK=(\S+);", out).group(1)
                pid = int(re.search(r"VELK_AGENT_PID=(\d+);", out).group(1))
                # The settings are printed before the agent catches its signals.
                wait_for(lambda: harness.catches_signal(pid, sig), what="the agent's handler")
                os.kill(pid, sig)
                wait_for(lambda: not pid_alive(pid), what="the agent to end")
                self.assertFalse(os.path.exists(sock))
                self.assertFalse(os.path.exists(os.path.dirname(sock)))

    def test_command_gets_the_settings_and_its_exit_ends_the_agent(self):
        result = harness.run([harness.program("velk-agent"), "sh", "-c",
                              'echo "$VELK_AUTH_SOCK $VELK_AGENT_PID"; test -S "$VELK_AUTH_SOCK"'],
                             env={"TMPDIR": self.tmp})
        self.assertEqual(result.returncode, 0, result.stderr)
        sock, pid = result.stdout.decode().split()
        wait_for(lambda: not pid_alive(int(pid)), what="the agent to notice its parent is gone")
        self.assertFalse(os.path.exists(os.path.dirname(sock)))

    def test_debug_mode_and_usage_errors(self):
        agent = Agent(self)
        wait_for(lambda: "echo Agent pid %d;" % agent.proc.pid in agent.log(), what="the -d lines")
        self.assertIn("VELK_AUTH_SOCK=%s; export VELK_AUTH_SOCK;\n" % agent.path, agent.log())
        self.assertEqual(self.listing(agent), [])
        agent.proc.send_signal(signal.SIGTERM)
        agent.proc.wait(timeout=10)
        self.assertEqual(agent.proc.returncode, 2)
        self.assertFalse(os.path.exists(agent.path))

        for args, text in ((["-d", "-d"], "usage: velk-agent"), (["-d", "true"], "usage: velk-agent"),
                           (["-c", "-s"], "usage: velk-agent"), (["-t", "1x"], "Invalid lifetime\n"),
                           (["-Z"], "usage: velk-agent"), (["-k"], "VELK_AGENT_PID not set, cannot kill agent\n")):
            with self.subTest(args=args):
                result = harness.run([harness.program("velk-agent")] + args,
                                     env={"TMPDIR": self.tmp, "VELK_AGENT_PID": ""} if args != ["-k"] else None)
                self.assertEqual(result.returncode, 1)
                self.assertIn(text, result.stderr.decode())
        result = harness.run([harness.program("velk-agent"), "-k"], env={"VELK_AGENT_PID": "1"})
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (1, 'VELK_AGENT_PID="1", which is not a good PID: too small\n'))

    def test_socket_path_that_does_not_fit_is_refused(self):
        long_path = self.path("s" * 120)
        result = harness.run([harness.program("velk-agent"), "-d", "-a", long_path])
        self.assertEqual(result.returncode, 1)
        self.assertIn("too long", result.stderr.decode())
        self.assertFalse(os.path.exists(long_path))
        self.assertFalse(os.path.exists(long_path[:107]))

        deep = self.path("d" * 90)
        os.mkdir(deep)
        result = harness.run([harness.program("velk-agent"), "-s"], env={"TMPDIR": deep})
        self.assertEqual(result.returncode, 1)
        self.assertIn("too long", result.stderr.decode())
        self.assertEqual(os.listdir(deep), [])

    def test_client_of_another_uid_is_closed(self):
        self.require_root()
        entry = harness.ensure_user("velk-agentpeer")
        agent = Agent(self)
        os.chmod(self.tmp, 0o755)
        os.chmod(agent.path, 0o666)
        # The agent may close before the request is even written.
        probe = ("import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                 "try:\n    s.sendall(b'\\0\\0\\0\\1\\x0b')\n    print(repr(s.recv(100)))\n"
                 "except (ConnectionResetError, BrokenPipeError):\n    print(repr(b''))\n")
        result = harness.run(["setpriv", "--reuid", str(entry.pw_uid), "--regid", str(entry.pw_gid),
                              "--clear-groups", "/usr/bin/python3", "-c", probe, agent.path])
        self.assertEqual(result.stdout.decode().strip(), "b''", result.stderr)
        wait_for(lambda: "uid mismatch: peer euid %d != uid 0" % entry.pw_uid in agent.log(),
                 what="the uid mismatch in the log")
        self.assertEqual(agent.raw().identities()[1], [])


    def test_keys_are_not_open_to_processes_of_the_same_user(self):
        # A process that may not dump has its /proc files owned by root, so
        # another process of the user can neither trace it nor read its memory.
        self.require_root()
        entry = harness.ensure_user("velk-agentpeer")
        directory = self.path("peer")
        os.mkdir(directory)
        os.chown(directory, entry.pw_uid, entry.pw_gid)
        sock = os.path.join(directory, "s")
        proc = self.procs.start(["setpriv", "--reuid", str(entry.pw_uid), "--regid", str(entry.pw_gid),
                                 "--clear-groups", harness.program("velk-agent"), "-d", "-a", sock])
        wait_for(lambda: os.path.exists(sock) or proc.poll() is not None, what="the agent socket")
        with open("/proc/%d/status" % proc.pid) as f:
            self.assertIn("\t%d\t" % entry.pw_uid, [l for l in f if l.startswith("Uid:")][0])
        self.assertEqual(os.stat("/proc/%d/mem" % proc.pid).st_uid, 0)


class AddTest(AgentTestCase):
    """velk-add against velk-agent."""

    KEYS = (("rsa", 1024), ("rsa", 2048), ("rsa", 4096), ("dsa", None), ("ecdsa", 256), ("ecdsa", 384),
            ("ecdsa", 521), ("rsa1", None))

    def test_every_key_type_listed_as_velk_keygen_shows_it_and_removed(self):
        agent = Agent(self)
        paths = [self.key("k_%s_%s" % (t, b), t, bits=b) for t, b in self.KEYS]
        rc, _, err = agent.add(*paths)
        self.assertEqual(rc, 0, err)
        for path in paths:
            self.assertIn("Identity added: %s (" % path, err)
        expected = [self.keygen_fingerprint(p) for p in paths]
        # Protocol-1 keys are listed first.
        expected = expected[-1:] + expected[:-1]
        self.assertEqual(self.listing(agent), expected)

        rc, out, _ = agent.add("-L")
        lines = out.splitlines()
        with open(paths[0] + ".pub") as f:
            self.assertIn(" ".join(f.read().split()[:2]) + " " + paths[0], lines)
        with open(paths[-1] + ".pub") as f:
            self.assertTrue(lines[0].startswith(" ".join(f.read().split()[:3]) + " "), lines[0])

        rc, _, err = agent.add("-d", paths[3], paths[-1])
        self.assertEqual(rc, 0, err)
        self.assertIn("Identity removed: %s" % paths[3], err)
        self.assertEqual(len(self.listing(agent)), len(paths) - 2)
        self.assertEqual(agent.add("-D")[:3:2], (0, "All identities removed.\n"))
        rc, out, _ = agent.add("-l")
        self.assertEqual((rc, out), (1, "The agent has no identities.\n"))

    def test_encrypted_keys_share_a_cached_passphrase(self):
        agent = Agent(self)
        a = self.key("enc_a", "rsa", passphrase="s3cret words")
        b = self.key("enc_b", "ecdsa", passphrase="s3cret words")
        c = self.key("enc_c", "dsa", passphrase="other words")
        self.answer("s3cret words")
        rc, _, err = agent.add(a, b)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.prompts(), ["Enter passphrase for %s: " % a])
        self.assertEqual(len(self.listing(agent)), 2)
        # A wrong answer is asked again; an empty one gives up on the file.
        self.answer("")
        rc, _, err = agent.add(c)
        self.assertEqual(rc, 1)
        self.assertEqual(self.prompts()[-1], "Enter passphrase for %s: " % c)

    def test_certificate_is_added_beside_its_key(self):
        agent = Agent(self)
        ca = self.key("ca", "rsa")
        user = self.key("user", "ecdsa")
        cert = harness.run([harness.helper("keytool"), "certify", ca, user + ".pub", "1", "user", "7",
                            "key-id-7", "someone", "0", "18446744073709551615", "-", "-"]).stdout.decode()
        self.assertTrue(cert.strip(), "keytool certify gave nothing")
        self.write_file("user-cert.pub", cert)
        rc, _, err = agent.add(user)
        self.assertEqual(rc, 0, err)
        self.assertIn("Certificate added: %s-cert.pub (key-id-7)" % user, err)
        rc, out, _ = agent.add("-L")
        self.assertEqual(len(out.splitlines()), 2)
        self.assertRegex(out.splitlines()[1], r"^ecdsa-sha2-nistp256-cert-v01@\S+ \S+ key-id-7$")
        rc, _, err = agent.add("-d", user)
        self.assertEqual(rc, 0, err)
        self.assertEqual(agent.add("-l")[0], 1)
        rc, _, err = agent.add("-k", user)
        self.assertNotIn("Certificate added", err)
        self.assertEqual(len(self.listing(agent)), 1)

    def test_lifetime_confirm_messages_and_bad_lifetime(self):
        agent = Agent(self)
        path = self.key("life", "ecdsa")
        rc, _, err = agent.add("-t", "2", "-c", path)
        self.assertEqual(rc, 0, err)
        self.assertIn("Lifetime set to 2 seconds\nThe user must confirm each use of the key\n", err)
        self.assertEqual(len(self.listing(agent)), 1)
        wait_for(lambda: self.listing(agent) == [], timeout=15, what="the key to expire")
        self.assertEqual(agent.add("-t", "1x", path)[:3:2], (1, "Invalid lifetime\n"))

    def test_no_agent(self):
        result = harness.run([harness.program("velk-add"), "-l"], env={"VELK_AUTH_SOCK": self.path("none")})
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (2, "Could not open a connection to your authentication agent.\n"))

    def test_default_files_list_first_and_bad_option(self):
        # The default files are the account's: a user of the test's own, with
        # its home held by one test at a time across build trees.
        self.require_root()
        entry = harness.ensure_user("velk-addhome")
        self.addCleanup(harness.take_turn("/tmp/velk-addhome.lock").close)
        velk_dir = os.path.join(entry.pw_dir, ".velk")
        shutil.rmtree(velk_dir, ignore_errors=True)
        self.addCleanup(shutil.rmtree, velk_dir, ignore_errors=True)
        run_as = ["setpriv", "--reuid", str(entry.pw_uid), "--regid", str(entry.pw_gid), "--clear-groups"]
        os.mkdir(self.path("u"))
        os.chown(self.path("u"), entry.pw_uid, entry.pw_gid)
        agent = Agent(self, name="u/agent.sock", wrapper=run_as)

        def add(*args):
            result = harness.run(run_as + [harness.program("velk-add")] + list(args), env=agent.env())
            return result.returncode, result.stdout.decode(), result.stderr.decode()

        self.assertEqual(add()[0], 1)
        self.assertEqual(add("-l")[1], "The agent has no identities.\n")
        os.makedirs(velk_dir, mode=0o700)
        key = harness.make_key(os.path.join(velk_dir, "id_ecdsa"), "ecdsa")
        for p in (velk_dir, key, key + ".pub"):
            os.chown(p, entry.pw_uid, entry.pw_gid)
        rc, _, err = add()
        self.assertEqual(rc, 0, err)
        self.assertIn("Identity added: %s (" % key, err)
        # Listing ends the run: the -d and the file after it are not looked at.
        rc, out, _ = add("-l", "-d", key)
        self.assertEqual((rc, len(out.splitlines())), (0, 1))
        rc, _, err = add("-Z")
        self.assertEqual(rc, 1)
        self.assertIn("usage: velk-add [options] [file ...]\n", err)

    def test_lock_and_unlock(self):
        agent = Agent(self)
        agent.add(self.key("lk", "rsa"))
        self.answer("lock words")
        self.assertEqual(agent.add("-x")[::2], (0, "Agent locked.\n"))
        self.assertEqual(self.prompts(), ["Enter lock password: ", "Again: "])
        self.assertEqual(agent.add("-l")[0], 1)
        self.answer("wrong words")
        rc, _, err = agent.add("-X")
        self.assertEqual(rc, 1)
        self.assertTrue(err.endswith("Failed to unlock agent.\n"), err)
        self.answer("lock words")
        self.assertEqual(agent.add("-X")[::2], (0, "Agent unlocked.\n"))
        self.assertEqual(len(self.listing(agent)), 1)


class RemoveAllStatusTest(AgentTestCase):
    """-D succeeds only when both versions' removals succeed."""

    def fake_agent(self, refuse):
        path = self.path("fake-%d.sock" % refuse)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(1)
        self.addCleanup(server.close)

        import threading

        def serve():
            conn, _ = server.accept()
            with conn:
                for _ in range(2):
                    head = conn.recv(4)
                    msg = conn.recv(struct.unpack(">I", head)[0])
                    conn.sendall(frame(bytes([FAILURE if msg[0] == refuse else SUCCESS])))

        threading.Thread(target=serve, daemon=True).start()
        return path

    def test_refusal_of_either_version_fails(self):
        for refuse, status, text in ((REMOVE_ALL_V1, 1, "Failed to remove all identities.\n"),
                                     (REMOVE_ALL_V2, 1, "Failed to remove all identities.\n"),
                                     (0, 0, "All identities removed.\n")):
            with self.subTest(refuse=refuse):
                result = harness.run([harness.program("velk-add"), "-D"],
                                     env={"VELK_AUTH_SOCK": self.fake_agent(refuse)})
                self.assertEqual(result.returncode, status)
                self.assertTrue(result.stderr.decode().endswith(text), result.stderr)


class ConstraintTest(AgentTestCase):
    """Lifetimes, re-adds and confirmation, with asyncssh as the client."""

    def run_client(self, agent, body):
        return with_asyncssh_client(agent.path, body)

    def test_default_lifetime_applies_only_without_a_lifetime(self):
        agent = Agent(self, ["-t", "2"])
        plain = self.key("plain", "rsa")
        kept = self.key("kept", "ecdsa")
        agent.add(plain)
        self.run_client(agent, lambda c: c.add_keys([asyncssh.read_private_key(kept)], lifetime=600))
        self.assertEqual(len(self.listing(agent)), 2)
        wait_for(lambda: len(self.listing(agent)) == 1, timeout=15, what="the default lifetime")
        self.assertEqual(self.listing(agent)[0][1], self.keygen_fingerprint(kept)[1])

    def test_readd_updates_comment_expiry_and_confirm_and_long_lifetimes_hold(self):
        agent = Agent(self)
        path = self.key("re", "ecdsa")
        key = asyncssh.read_private_key(path)

        async def body(c):
            key.set_comment("first")
            await c.add_keys([key], lifetime=600)
            key.set_comment("second")
            await c.add_keys([key], confirm=True)
            keys = await c.get_keys()
            self.assertEqual([k.get_comment() for k in keys], ["second"])
            self.answer("exit 1")
            with self.assertRaises(ValueError):
                await keys[0].sign_async(b"data")
            # Lifetimes near the end of 32-bit time neither wrap nor expire.
            await c.add_keys([key], lifetime=0xFFFFFFFF)
            await c.add_keys([asyncssh.read_private_key(self.key("other", "rsa"))], lifetime=0x7FFFFFFF)
            return await c.get_keys()

        self.assertEqual(len(self.run_client(agent, body)), 2)
        # One pass of the loop later the keys are still there.
        self.assertEqual(len(agent.raw().identities()[1]), 2)
        self.run_client(agent, lambda c: c.add_keys([key], lifetime=2))
        wait_for(lambda: len(agent.raw().identities()[1]) == 1, timeout=15, what="the re-added lifetime")

    def test_confirmation_through_askpass(self):
        path = self.key("conf", "ecdsa")
        data = b"to be signed"
        for answer, env, signs in (("yes", None, True), ("exit 1", None, False),
                                   ("yes", {"DISPLAY": None}, False)):
            with self.subTest(answer=answer, env=env):
                agent = Agent(self, env=env, name="agent-%s.sock" % secrets.token_hex(3))
                self.answer(answer)
                rc, _, err = agent.add("-c", path)
                self.assertEqual(rc, 0, err)
                before = len(self.prompts())
                raw = agent.raw()
                blob = raw.identities()[1][0][0]
                reply = raw.request(bytes([SIGN_REQUEST]) + string(blob) + string(data) + struct.pack(">I", 0))
                self.assertEqual(reply[0], SIGN_RESPONSE if signs else FAILURE)
                if signs:
                    verify(blob, read_string(reply, 1)[0], data)
                prompts = self.prompts()[before:]
                if env is None:
                    fp = self.keygen_fingerprint(path)[1]
                    self.assertEqual(prompts, ["Allow use of key %s?" % path, "Key fingerprint %s." % fp])
                else:
                    self.assertEqual(prompts, [])


class IndependentClientTest(AgentTestCase):
    """asyncssh's SSHAgentClient and paramiko's Agent as clients."""

    def test_asyncssh_client(self):
        agent = Agent(self)
        paths = [self.key("as_" + t, t) for t in ("rsa", "dsa", "ecdsa")]
        data = secrets.token_bytes(64)

        async def body(c):
            await c.add_keys([asyncssh.read_private_key(p) for p in paths], lifetime=600, confirm=False)
            keys = await c.get_keys()
            self.assertEqual(len(keys), 3)
            for k in keys:
                sig = await k.sign_async(data)
                self.assertTrue(verify(k.public_data, sig, data))
            await keys[1].remove()
            self.assertEqual(len(await c.get_keys()), 2)
            await c.lock("pw one")
            self.assertEqual(list(await c.get_keys()), [])
            with self.assertRaises(ValueError):
                await c.lock("pw two")
            with self.assertRaises(ValueError):
                await c.unlock("wrong")
            self.assertEqual(list(await c.get_keys()), [])
            await c.unlock("pw one")
            self.assertEqual(len(await c.get_keys()), 2)
            await c.remove_all()
            return list(await c.get_keys())

        self.assertEqual(with_asyncssh_client(agent.path, body), [])

    def test_paramiko_lists_and_signs_and_old_dsa_form(self):
        agent = Agent(self)
        paths = [self.key("pm_" + t, t) for t in ("rsa", "dsa", "ecdsa")]
        self.assertEqual(agent.add(*paths)[0], 0)
        saved = os.environ.get("SSH_AUTH_SOCK")
        os.environ["SSH_AUTH_SOCK"] = agent.path
        try:
            client = paramiko.Agent()
            keys = client.get_keys()
            self.assertEqual(len(keys), 3)
            data = b"paramiko signs this"
            for k in keys:
                self.assertTrue(verify(k.asbytes(), bytes(k.sign_ssh_data(data)), data))
            client.close()
        finally:
            if saved is None:
                os.environ.pop("SSH_AUTH_SOCK", None)
            else:
                os.environ["SSH_AUTH_SOCK"] = saved
        # Flag 1 asks for the bare DSA signature.
        raw = agent.raw()
        dsa_blob = [b for b, _ in raw.identities()[1] if read_string(b, 0)[0] == b"ssh-dss"][0]
        reply = raw.request(bytes([SIGN_REQUEST]) + string(dsa_blob) + string(data) + struct.pack(">I", 1))
        self.assertEqual(reply[0], SIGN_RESPONSE)
        self.assertTrue(verify(dsa_blob, read_string(reply, 1)[0], data, raw_dsa=True))


class Protocol1Test(AgentTestCase):
    def test_rsa_challenge(self):
        agent = Agent(self)
        path = self.key("p1", "rsa1")
        self.assertEqual(agent.add(path)[0], 0)
        bits, e, n = rsa1_public(path)
        challenge = secrets.token_bytes(32)
        pub = rsa.RSAPublicNumbers(e, n).public_key()
        encrypted = int.from_bytes(pub.encrypt(challenge, padding.PKCS1v15()), "big")
        session_id = secrets.token_bytes(16)
        raw = agent.raw()
        self.assertEqual([k for k, _ in raw.identities(1)[1]], [(e, n)])
        head = bytes([RSA_CHALLENGE_V1]) + struct.pack(">I", bits) + bignum1(e) + bignum1(n) + bignum1(encrypted)
        reply = raw.request(head + session_id + struct.pack(">I", 1))
        self.assertEqual(reply, bytes([RSA_RESPONSE_V1]) + md5_response(challenge, session_id))
        for tail in (session_id + struct.pack(">I", 0), b""):
            self.assertEqual(raw.request(head + tail), bytes([FAILURE]))
        # Removing by the public numbers.
        reply = raw.request(bytes([REMOVE_IDENTITY_V1]) + struct.pack(">I", bits) + bignum1(e) + bignum1(n))
        self.assertEqual(reply, bytes([SUCCESS]))
        self.assertEqual(raw.identities(1)[1], [])


class FramingTest(AgentTestCase):
    """Requests framed by hand: sizes, several in one write, malformed bodies."""

    def setUp(self):
        super().setUp()
        self.agent = Agent(self)
        self.held = self.key("held", "ecdsa")
        self.agent.add(self.held)
        self.rsa = load_private(self.key("raw_rsa", "rsa"))
        self.ec = load_private(self.key("raw_ec", "ecdsa", bits=384))

    def assertServing(self):
        """A fresh client is served and the held key is still there."""
        self.assertEqual(len(RawClient(self.agent.path).identities()[1]), 1)

    def test_frame_sizes(self):
        raw = self.agent.raw()
        raw.send(struct.pack(">I", 262144) + bytes([REQUEST_IDENTITIES_V2]) + b"\0" * 262143)
        self.assertEqual(raw.reply()[0], IDENTITIES_ANSWER_V2)
        raw = self.agent.raw()
        raw.send(struct.pack(">I", 262145) + bytes([REQUEST_IDENTITIES_V2]))
        self.assertIsNone(raw.reply())
        self.assertServing()

    def test_two_requests_in_one_write_are_both_answered(self):
        raw = self.agent.raw()
        raw.send(frame(bytes([REQUEST_IDENTITIES_V2])) + frame(bytes([99])) + frame(bytes([REQUEST_IDENTITIES_V1])))
        self.assertEqual(raw.reply()[0], IDENTITIES_ANSWER_V2)
        self.assertEqual(raw.reply(), bytes([FAILURE]))
        self.assertEqual(raw.reply()[0], IDENTITIES_ANSWER_V1)

    def test_truncated_and_malformed_requests_fail_and_the_agent_goes_on(self):
        blob = RawClient(self.agent.path).identities()[1][0][0]
        n = self.rsa.private_numbers().public_numbers
        whole = {
            ADD_IDENTITY_V2: private_body(self.rsa) + string("c"),
            ADD_CONSTRAINED_V2: private_body(self.ec) + string("c") + b"\x01" + struct.pack(">I", 60),
            ADD_IDENTITY_V1: struct.pack(">I", 2048) + bignum1(n.n) + bignum1(n.e) + bignum1(5) + bignum1(7) +
            bignum1(11) + bignum1(13) + string("c"),
            REMOVE_IDENTITY_V2: string(blob),
            REMOVE_IDENTITY_V1: struct.pack(">I", 2048) + bignum1(n.e) + bignum1(n.n),
            SIGN_REQUEST: string(blob) + string(b"data") + struct.pack(">I", 0),
            RSA_CHALLENGE_V1: struct.pack(">I", 2048) + bignum1(n.e) + bignum1(n.n) + bignum1(12345) +
            b"s" * 16 + struct.pack(">I", 1),
            ADD_TOKEN_KEYS: string("/nonexistent/provider.so") + string("1234"),
            REMOVE_TOKEN_KEYS: string("/nonexistent/provider.so") + string(""),
            LOCK: string("pw"),
            UNLOCK: string("pw"),
        }
        for kind, body in whole.items():
            for cut in sorted({1, 3, 4, 5, len(body) // 2, len(body) - 1}):
                if cut >= len(body):
                    continue
                with self.subTest(kind=kind, cut=cut):
                    raw = RawClient(self.agent.path)
                    reply = raw.request(bytes([kind]) + body[:cut])
                    self.assertIn(reply, (None, bytes([FAILURE])))
                    raw.close()
        self.assertServing()

        # Whole requests with a wrong part.
        curve_mismatch = private_body(self.ec).replace(string("nistp384"), string("nistp256"), 1)
        bad_point = private_body(self.ec)
        bad_point = bad_point[:40] + bytes([bad_point[40] ^ 1]) + bad_point[41:]
        bad_cert = string("ssh-rsa-cert-v01@velk.dev") + string(b"junk")
        for name, body in (("unknown constraint", private_body(self.rsa) + string("c") + b"\x09"),
                           ("short lifetime", private_body(self.rsa) + string("c") + b"\x01\0\0"),
                           ("curve mismatch", curve_mismatch + string("c")),
                           ("point off the curve", bad_point + string("c")),
                           ("unparsable certificate", bad_cert + mpint(1) * 4 + string("c")),
                           ("RSA prime of one", string("ssh-rsa") + mpint(n.n) + mpint(n.e) + mpint(5) + mpint(7) +
                            mpint(1) + mpint(13) + string("c")),
                           ("unknown key type", string("ssh-foo") + string("c"))):
            with self.subTest(name=name):
                raw = RawClient(self.agent.path)
                self.assertEqual(raw.request(bytes([ADD_CONSTRAINED_V2]) + body), bytes([FAILURE]))
                raw.close()
        for p, q in ((1, 13), (11, 1), (0, 13)):
            with self.subTest(v1_primes=(p, q)):
                raw = RawClient(self.agent.path)
                body = struct.pack(">I", 2048) + bignum1(n.n) + bignum1(n.e) + bignum1(5) + bignum1(7) + \
                    bignum1(q) + bignum1(p) + string("c")
                self.assertEqual(raw.request(bytes([ADD_IDENTITY_V1]) + body), bytes([FAILURE]))
                raw.close()
        # A key blob under the bare "ecdsa" name names no curve.
        bare = string(string("ecdsa") + string("nistp999") + string(b"\x04" + b"\x01" * 64))
        for kind, body in ((REMOVE_IDENTITY_V2, bare), (SIGN_REQUEST, bare + string(b"data") + b"\0\0\0\0")):
            with self.subTest(bare_ecdsa=kind):
                raw = RawClient(self.agent.path)
                self.assertEqual(raw.request(bytes([kind]) + body), bytes([FAILURE]))
                raw.close()
        self.assertServing()
        self.assertEqual(RawClient(self.agent.path).request(bytes([99])), bytes([FAILURE]))
        # A frame of length 0 carries no request.
        raw = RawClient(self.agent.path)
        raw.send(frame(b"") + frame(bytes([REQUEST_IDENTITIES_V2])))
        self.assertEqual((raw.reply(), raw.reply()[0]), (bytes([FAILURE]), IDENTITIES_ANSWER_V2))
        self.assertServing()

    def test_token_providers_outside_the_library_directories_are_refused(self):
        fake = self.write_file("libfake-p11.so", "not a library")
        for path in (fake, "/usr/lib/../../" + fake.lstrip("/"), "/usr/lib" + "x/none.so"):
            with self.subTest(path=path):
                raw = self.agent.raw()
                self.assertEqual(raw.request(bytes([ADD_TOKEN_KEYS]) + string(path) + string("")),
                                 bytes([FAILURE]))
        self.assertIn("refusing PKCS#11 provider", self.agent.log())
        self.assertNotIn("velk-pkcs11-helper", self.agent.log())


def frames(recv):
    """The messages (type byte and body) of the frames recv(n) delivers, in
    order, until it gives nothing."""
    buf, off = b"", 0
    while True:
        if len(buf) - off >= 4:
            (n,) = struct.unpack_from(">I", buf, off)
            if len(buf) - off >= 4 + n:
                yield buf[off + 4:off + 4 + n]
                off += 4 + n
                continue
        data = recv(65536)
        if not data:
            return
        buf, off = buf[off:] + data, 0


class AgentChannelServer(harness.ParamikoServer):
    """A paramiko server that lets anyone in and queues the session channels
    of commands in sessions; it opens the agent channel back to velk when
    asked."""

    def __init__(self, test):
        self.sessions = queue.Queue()
        owner = self

        class Server(paramiko.ServerInterface):
            def check_channel_request(self, kind, chanid):
                return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

            def check_channel_exec_request(self, channel, command):
                owner.sessions.put(channel)
                return True

        super().__init__(test, Server)

    @staticmethod
    def open_agent_channel(session):
        """The agent channel of session's connection with the smallest window
        paramiko grants: it widens it only as the test reads."""
        return session.get_transport().open_channel("auth-agent@" + harness.vendor_domain(), window_size=32768,
                                                    max_packet_size=32768, timeout=harness.DEFAULT_TIMEOUT)


class UnreadRepliesTest(AgentTestCase):
    """A client that sends requests and takes no replies is held back, its
    requests left unread, while every other client is served; once it reads
    it gets every reply in order, and the agent keeps its keys."""

    def pipelined(self, count):
        """count identity requests, of protocol 2 and 1 by turns."""
        return (frame(bytes([REQUEST_IDENTITIES_V2])) + frame(bytes([REQUEST_IDENTITIES_V1]))) * (count // 2)

    def assert_served(self, agent, nkeys):
        """A fresh client lists nkeys keys and has data signed by the first;
        returns the protocol-2 listing as the agent sends it."""
        raw = RawClient(agent.path)
        try:
            listing = raw.request(bytes([REQUEST_IDENTITIES_V2]))
            self.assertEqual(struct.unpack(">I", listing[1:5])[0], nkeys)
            blob = read_string(listing, 5)[0]
            data = secrets.token_bytes(32)
            reply = raw.request(bytes([SIGN_REQUEST]) + string(blob) + string(data) + struct.pack(">I", 0))
            self.assertEqual(reply[0], SIGN_RESPONSE)
            self.assertTrue(verify(blob, read_string(reply, 1)[0], data))
            return listing
        finally:
            raw.close()

    def assert_replies_in_order(self, replies, count, listing):
        v1_listing = bytes([IDENTITIES_ANSWER_V1]) + struct.pack(">I", 0)
        got = 0
        for reply in replies:
            expected = listing if got % 2 == 0 else v1_listing
            if reply != expected:
                self.assertEqual(reply[:64], expected[:64], "reply %d of %d" % (got, count))
            got += 1
            if got == count:
                break
        self.assertEqual(got, count)

    def add_raw_keys(self, agent, count):
        raw = agent.raw()
        for i in range(count):
            key = ec.generate_private_key(ec.SECP256R1())
            comment = "many-%d " % i + "c" * 200
            self.assertEqual(raw.request(bytes([ADD_IDENTITY_V2]) + private_body(key) + string(comment)),
                             bytes([SUCCESS]))

    def hold_and_release(self, agent, nkeys, count, conn, one_write=False):
        """conn (a socket or a channel) sends count requests without reading;
        once the agent holds it back another client is served; then conn
        reads every reply."""
        listing = self.assert_served(agent, nkeys)
        # More replies asked for than any buffer of the agent may hold.
        self.assertGreater(count // 2 * (4 + len(listing)), 12 << 20)
        errors = []
        data = self.pipelined(count)
        if one_write:
            conn.sendall(data)
        else:
            sender = send_in_pieces(conn, data, errors)
        agent.wait_holding_back()
        self.assertEqual(self.assert_served(agent, nkeys), listing)
        self.assert_replies_in_order(frames(conn.recv), count, listing)
        if not one_write:
            sender.join(harness.DEFAULT_TIMEOUT)
        self.assertEqual(errors, [])
        self.assertIsNone(agent.proc.poll())
        self.assert_served(agent, nkeys)

    def test_pipelining_client_held_while_another_lists_and_signs(self):
        agent = Agent(self)
        self.assertEqual(agent.add(*[self.key("held_%d" % i, "ecdsa") for i in range(3)])[0], 0)
        self.hold_and_release(agent, 3, 100000, agent.raw().sock)

    def test_many_keys_and_one_write_of_many_requests(self):
        agent = Agent(self)
        self.add_raw_keys(agent, 20)
        self.hold_and_release(agent, 20, 4000, agent.raw().sock, one_write=True)

    def test_server_through_velk_a_writes_requests_and_grants_no_window(self):
        # velk takes only what its window allows, and the agent holds its
        # connection back.
        self.require_program("velk")
        agent = Agent(self)
        self.assertEqual(agent.add(*[self.key("fw_%d" % i, "ecdsa") for i in range(3)])[0], 0)
        server = AgentChannelServer(self)
        known = self.write_file("known_hosts", "[127.0.0.1]:%d %s\n" % (server.port, server.known_line()))
        argv = [harness.program("velk"), "-F", self.write_file("velk_config", ""), "-p", str(server.port), "-l",
                "anyone", "-A", "-o", "UserKnownHostsFile=" + known, "-o", "GlobalKnownHostsFile=/dev/null", "-o",
                "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "127.0.0.1", "hold"]
        velk = self.procs.start(argv, env=agent.env())
        session = server.sessions.get(timeout=harness.DEFAULT_TIMEOUT)
        chan = server.open_agent_channel(session)
        chan.settimeout(harness.DEFAULT_TIMEOUT)
        self.hold_and_release(agent, 3, 60000, chan)
        chan.close()
        session.send_exit_status(0)
        session.close()
        self.assertEqual(velk.wait(harness.DEFAULT_TIMEOUT), 0, velk.stderr.read().decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
