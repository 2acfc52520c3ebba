"""velkd with UsePAM against paramiko, asyncssh, plink and velk.

Each daemon runs through a symlink of its own name, so that its PAM service
is /etc/pam.d/<that name>; the test writes that file with the stack the case
needs (pam_unix, pam_exec, pam_echo, pam_env, pam_deny and the test module
built in tests/pam) and removes it again. The accounts are velk-pam-*, with
fixed passwords, one set of accounts per checkout. A uid-0 alias stands in
for root and is locked again at the end. Every case runs with privilege separation on, and again with it
off where the two differ.
"""

import asyncio
import contextlib
import hashlib
import os
import re
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest
import warnings

import harness
import test_monitor_requests as mr

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh
    import paramiko

CLIENT_TIMEOUT = 30.0
PREFIX = "velk-pam-"
# The accounts are one set per checkout, so that runs from several checkouts
# at once do not change one another's passwords.
CHECKOUT = "-" + hashlib.sha256(harness.SOURCE_DIR.encode()).hexdigest()[:6]
ALICE = PREFIX + "alice" + CHECKOUT
EMPTY = PREFIX + "empty" + CHECKOUT
CHG = PREFIX + "chg" + CHECKOUT
ROOT = PREFIX + "root" + CHECKOUT
NOSUCH = PREFIX + "nosuch"
MODULE = os.path.join(harness.BUILD_DIR, "test-pam", "pam_velktest.so")
OBTAM = "\b\r\n\x7fNOTAMATCH"

PASSWORDS = {ALICE: "Pam-alice-7Qx2v", ROOT: "Pam-root-9Kd4w", EMPTY: ""}
CHG_PASSWORD = "Pam-chg-3Lm8z"

# Everything of the plain stack but its authentication.
UNIX_REST = """account required pam_unix.so
session required pam_unix.so
password required pam_unix.so
"""
UNIX = "auth required pam_unix.so\n" + UNIX_REST


def setUpModule():
    if not harness.is_root() or not harness.have_program("velkd"):
        return
    for user in (ALICE, EMPTY, CHG):
        harness.ensure_user(user)
    harness.ensure_root_alias(ROOT)
    for user in (ALICE, ROOT):
        harness.set_password(user, PASSWORDS[user])
    subprocess.run(["passwd", "-d", EMPTY], check=True, stdout=subprocess.DEVNULL)


def tearDownModule():
    if harness.is_root():
        with contextlib.suppress(Exception):
            subprocess.run(["usermod", "-L", ROOT], check=True)


# ---- clients ----

class KbdintAnswers:
    """A keyboard-interactive handler: answers each prompt from a list (or a
    function of the prompt) and records every request it saw."""

    def __init__(self, answers):
        self.answers = list(answers) if not callable(answers) else answers
        self.requests = []

    def __call__(self, title, instructions, prompts):
        self.requests.append((title, instructions, [p for p, _ in prompts]))
        if callable(self.answers):
            return [self.answers(p) for p, _ in prompts]
        out = self.answers[:len(prompts)]
        self.answers = self.answers[len(prompts):]
        return out


def paramiko_transport(port):
    """A paramiko transport to the daemon; start_client is called in the
    caller's try block."""
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT))
    t.banner_timeout = t.auth_timeout = CLIENT_TIMEOUT
    return t


def paramiko_login(port, authenticate):
    """True when authenticate (given the started transport) logs in."""
    t = paramiko_transport(port)
    try:
        t.start_client(timeout=CLIENT_TIMEOUT)
        authenticate(t)
        return t.is_authenticated()
    except (paramiko.AuthenticationException, paramiko.SSHException, EOFError):
        return False
    finally:
        t.close()


def paramiko_kbdint(port, user, handler, submethods=""):
    return paramiko_login(port, lambda t: t.auth_interactive(user, handler, submethods))


def paramiko_password(port, user, password):
    return paramiko_login(port, lambda t: t.auth_password(user, password))


def paramiko_session(port, user, password, command):
    """(exit status, output) of command after a keyboard-interactive login."""
    t = paramiko_transport(port)
    try:
        t.start_client(timeout=CLIENT_TIMEOUT)
        t.auth_interactive(user, lambda title, instr, prompts: [password] * len(prompts))
        ch = t.open_session(timeout=CLIENT_TIMEOUT)
        ch.settimeout(CLIENT_TIMEOUT)
        ch.exec_command(command)
        out = b""
        while True:
            chunk = ch.recv(65536)
            if not chunk:
                break
            out += chunk
        return ch.recv_exit_status(), out.decode(errors="replace")
    finally:
        t.close()


class AsyncsshKbdint(asyncssh.SSHClient):
    def __init__(self, answer):
        self.answer = answer
        self.prompts = []

    def kbdint_auth_requested(self):
        return ""

    def kbdint_challenge_received(self, name, instructions, lang, prompts):
        self.prompts += [p for p, _ in prompts]
        return [self.answer(p) for p, _ in prompts]


def asyncssh_login(port, user, client, method, password=None):
    """True when asyncssh's login by method succeeds; client sees the dialogue."""

    async def attempt():
        try:
            async with asyncssh.connect("127.0.0.1", port, username=user, password=password, known_hosts=None,
                                        client_keys=None, agent_path=None, preferred_auth=method,
                                        client_factory=lambda: client, login_timeout=CLIENT_TIMEOUT):
                return True
        except (asyncssh.PermissionDenied, asyncssh.DisconnectError, ConnectionError):
            return False
    return asyncio.run(asyncio.wait_for(attempt(), CLIENT_TIMEOUT))


def asyncssh_kbdint(port, user, answer):
    """(authenticated, prompts seen); answer maps a prompt to its reply."""
    client = AsyncsshKbdint(answer)
    return asyncssh_login(port, user, client, "keyboard-interactive"), client.prompts


class AsyncsshBanner(asyncssh.SSHClient):
    def __init__(self):
        self.banners = []

    def auth_banner_received(self, msg, lang):
        self.banners.append(msg)


def asyncssh_password(port, user, password):
    """(authenticated, banners received)."""
    client = AsyncsshBanner()
    return asyncssh_login(port, user, client, "password", password), client.banners


def plink(velkd, user, password, *extra):
    if shutil.which("plink") is None:
        raise unittest.SkipTest("plink (putty-tools) is not installed")
    result = harness.run(["plink", "-ssh", "-v"] + velkd.putty_args(user, password) + list(extra) +
                         ["127.0.0.1", "true"], timeout=CLIENT_TIMEOUT)
    return "Access granted" in result.stderr.decode(errors="replace")


# ---- the daemon ----

class PamVelkd(harness.Velkd):
    """A velkd started through a symlink named after its PAM service."""

    counter = 0

    def __init__(self, test, stack, config="", privsep=True, log_level="DEBUG3"):
        PamVelkd.counter += 1
        self.service = "%s%d-%d" % (PREFIX, os.getpid(), PamVelkd.counter)
        base = "UsePAM yes\nUseDNS no\nUsePrivilegeSeparation %s\n" % ("yes" if privsep else "no")
        super().__init__(test, base + config, key_types=("ecdsa",), log_level=log_level)
        self.link = os.path.join(self.dir, self.service)
        os.symlink(harness.program("velkd"), self.link)
        self.pam_file = os.path.join("/etc/pam.d", self.service)
        with open(self.pam_file, "w") as f:
            f.write(stack)
        test.addCleanup(os.unlink, self.pam_file)

    def argv(self, *more):
        return [self.link, "-D", "-e", "-f", self.config_file] + self.args + list(more)


class PamCase(harness.VelkTestCase):
    PRIVSEP = True

    def setUp(self):
        super().setUp()
        self.require_root()
        self.require_program("velkd")
        self.require_program("velk-keygen")
        self.require_program(MODULE)

    def velkd(self, stack=UNIX, config=""):
        d = PamVelkd(self, stack, config, privsep=self.PRIVSEP)
        d.start()
        return d

    def module(self, *args):
        return MODULE + " " + " ".join(args)

    def log_text(self, d):
        return d.log().replace("\r\n", "\n")

    def expect_log(self, d, pattern, count=1):
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while time.monotonic() < deadline:
            if len(rx.findall(self.log_text(d))) >= count:
                return
            time.sleep(0.05)
        self.fail("%d lines matching %r expected in the velkd log:\n%s" % (count, pattern, self.log_text(d)[-6000:]))

    def count_log(self, d, pattern):
        return len(re.findall(pattern, self.log_text(d), re.M))


class KeyboardInteractive(PamCase):
    def test_right_and_wrong_password_with_each_client(self):
        d = self.velkd()
        pw = PASSWORDS[ALICE]
        accepted = r"^Accepted keyboard-interactive/pam for %s from 127\.0\.0\.1 port \d+ velk2$" % ALICE
        failed = r"^Failed keyboard-interactive/pam for %s from 127\.0\.0\.1 port \d+ velk2$" % ALICE

        def with_paramiko(password):
            return paramiko_kbdint(d.port, ALICE, KbdintAnswers([password]))

        def with_asyncssh(password):
            return asyncssh_kbdint(d.port, ALICE, lambda p: password)[0]

        def with_plink(password):
            return plink(d, ALICE, password, "-no-trivial-auth")

        for label, client in (("paramiko", with_paramiko), ("asyncssh", with_asyncssh), ("plink", with_plink)):
            with self.subTest(client=label):
                ok, bad = self.count_log(d, accepted), self.count_log(d, failed)
                self.assertTrue(client(pw))
                self.expect_log(d, accepted, ok + 1)
                self.assertFalse(client("not-" + pw))
                self.expect_log(d, failed, bad + 1)

    def test_velk_answers_through_its_prompt_program(self):
        self.require_program("velk")
        d = self.velkd()
        answers = self.path("answers")
        askpass = self.write_file("askpass", "#!/bin/sh\necho \"$1\" >> %s.prompts\ncat %s\n" % (answers, answers),
                                  mode=0o755)
        known = self.write_file("known_hosts", "")
        for password, status in ((PASSWORDS[ALICE], 0), ("wrong", 255)):
            with self.subTest(password=password):
                self.write_file("answers", password + "\n")
                env = {"DISPLAY": ":0", "VELK_ASKPASS": askpass}
                r = harness.run([harness.program("velk"), "-p", str(d.port), "-l", ALICE, "-o", "BatchMode=no",
                                 "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=" + known,
                                 "-o", "PreferredAuthentications=keyboard-interactive",
                                 "-o", "NumberOfPasswordPrompts=1", "127.0.0.1", "true"], env=env)
                self.assertEqual(r.returncode, status, r.stderr.decode(errors="replace"))
        with open(answers + ".prompts") as f:
            self.assertIn("Password: ", f.read())

    def test_texts_join_the_prompt_and_two_prompts_take_two_rounds(self):
        stack = "auth optional pam_echo.so Hello from PAM\nauth required pam_unix.so\n" \
                "auth required %s prompt=Token: answer=4321\n" % MODULE + UNIX
        d = self.velkd(stack)
        h = KbdintAnswers([PASSWORDS[ALICE], "4321"])
        self.assertTrue(paramiko_kbdint(d.port, ALICE, h))
        self.assertEqual([r[2] for r in h.requests], [["Hello from PAM\nPassword: "], ["Token:"], []])
        self.expect_log(d, r"^Postponed keyboard-interactive/pam for %s from" % ALICE)
        self.expect_log(d, r"^Accepted keyboard-interactive/pam for %s from" % ALICE)
        # The second answer is checked too.
        self.assertFalse(paramiko_kbdint(d.port, ALICE, KbdintAnswers([PASSWORDS[ALICE], "1234"])))

    def test_a_message_then_failure_shows_the_text_and_fails(self):
        d = self.velkd("auth optional pam_echo.so Logins are closed\nauth requisite pam_deny.so\n" + UNIX_REST)
        h = KbdintAnswers([])
        self.assertFalse(paramiko_kbdint(d.port, ALICE, h))
        self.assertEqual(h.requests, [("", "Logins are closed\n", [])])
        self.expect_log(d, r"^Failed keyboard-interactive/pam for %s from" % ALICE)

    def test_an_empty_password_needs_permit_empty_passwords(self):
        stack = UNIX.replace("auth required pam_unix.so", "auth required pam_unix.so nullok")
        for permit, ok in (("no", False), ("yes", True)):
            with self.subTest(permit=permit):
                d = self.velkd(stack, "PermitEmptyPasswords %s\n" % permit)
                self.assertEqual(paramiko_kbdint(d.port, EMPTY, KbdintAnswers([""] * 3)), ok)
                d.stop()

    def test_submethods_choose_the_device(self):
        d = self.velkd()
        for submethods, ok in (("", True), ("pa", True), ("foo,pam", True), ("foo", False), ("pamx", False)):
            with self.subTest(submethods=submethods):
                h = KbdintAnswers([PASSWORDS[ALICE]])
                self.assertEqual(paramiko_kbdint(d.port, ALICE, h, submethods), ok)
                self.assertEqual(bool(h.requests), ok)

    def test_a_wrong_number_of_replies_ends_the_connection(self):
        d = self.velkd()
        self.assertFalse(paramiko_kbdint(d.port, ALICE, lambda t, i, p: ["a", "b"]))
        self.expect_log(d, r"input_userauth_info_response: wrong number of replies")

    def test_invalid_users_and_refused_roots_send_the_fixed_wrong_password(self):
        record = self.path("answers")
        stack = "auth required %s prompt=Password: record=%s\n" % (MODULE, record) + UNIX_REST
        d = self.velkd(stack, "PermitRootLogin without-password\n")
        for user in (NOSUCH, ROOT):
            with self.subTest(user=user, method="keyboard-interactive"):
                self.assertFalse(paramiko_kbdint(d.port, user, KbdintAnswers([PASSWORDS.get(user, "x")])))
            with self.subTest(user=user, method="password"):
                self.assertFalse(paramiko_password(d.port, user, PASSWORDS.get(user, "x")))
        with open(record, newline="") as f:
            self.assertEqual(f.read(), (OBTAM + "\n") * 4)
        # A valid user's answer passes unchanged.
        self.assertTrue(paramiko_kbdint(d.port, ALICE, KbdintAnswers(["anything"])))
        with open(record, newline="") as f:
            self.assertTrue(f.read().endswith("\nanything\n"))

    def test_without_challenge_response_keyboard_interactive_fails(self):
        d = self.velkd(config="ChallengeResponseAuthentication no\nKbdInteractiveAuthentication yes\n")
        h = KbdintAnswers([PASSWORDS[ALICE]])
        self.assertFalse(paramiko_kbdint(d.port, ALICE, h))
        self.assertEqual(h.requests, [])

    def test_an_account_module_refusing_after_a_right_password_fails(self):
        stack = UNIX.replace("account required pam_unix.so", "account required %s result=fail" % MODULE)
        d = self.velkd(stack)
        self.assertFalse(paramiko_kbdint(d.port, ALICE, KbdintAnswers([PASSWORDS[ALICE]])))
        self.assertFalse(paramiko_password(d.port, ALICE, PASSWORDS[ALICE]))
        # The PAM process checks the account itself: an ordinary failure.
        self.expect_log(d, r"^PAM: User account has expired for %s from" % ALICE)
        # The password method asks for the check after its success.
        self.expect_log(d, r"Access denied for user %s by PAM account configuration" % ALICE)
        # The monitor decides after the account check; without it the
        # attempt was logged before the check.
        if self.PRIVSEP:
            self.assertEqual(self.count_log(d, r"^Accepted "), 0, self.log_text(d))


    def test_stacks_of_the_standard_modules(self):
        check = self.write_file("check.sh", "#!/bin/sh\npw=$(cat | tr -d '\\000')\n[ \"$pw\" = 'open-sesame' ]\n",
                                mode=0o755)
        nologin = self.write_file("nologin", "Closed today\n")
        go_away = self.write_file("go_away.sh", "#!/bin/sh\necho Go away\nexit 1\n", mode=0o755)
        # pam_exec establishes no credentials (its setcred is ignored): a stack
        # of it alone fails pam_setcred, which ends the login just after its
        # success. pam_permit gives the credentials step its success.
        scripted = ("auth required pam_exec.so expose_authtok %s\nauth optional pam_permit.so\n" % check
                    + UNIX_REST)
        with self.subTest("pam_exec asks and checks"):
            d = self.velkd(scripted)
            h = KbdintAnswers(["open-sesame"])
            self.assertTrue(paramiko_kbdint(d.port, ALICE, h), self.log_text(d)[-6000:])
            self.assertEqual(len(h.requests[0][2]), 1)
            # The login goes on into a session.
            self.assertEqual(paramiko_session(d.port, ALICE, "open-sesame", "echo in"), (0, "in\n"))
            self.assertFalse(paramiko_kbdint(d.port, ALICE, KbdintAnswers(["closed"])))
            d.stop()
        with self.subTest("pam_nologin's text reaches the client"):
            d = self.velkd(UNIX.replace("account required pam_unix.so",
                                        "account required pam_nologin.so file=%s" % nologin))
            h = KbdintAnswers([PASSWORDS[ALICE], ""])
            self.assertFalse(paramiko_kbdint(d.port, ALICE, h))
            self.assertIn("Closed today", h.requests[-1][1])
            d.stop()
        with self.subTest("pam_succeed_if refuses the account"):
            d = self.velkd(UNIX.replace("account required pam_unix.so",
                                        "account required pam_succeed_if.so user notin %s" % ALICE))
            self.assertFalse(paramiko_kbdint(d.port, ALICE, KbdintAnswers([PASSWORDS[ALICE], ""])))
            d.stop()
        with self.subTest("pam_exec's output before a refusal comes as a banner"):
            d = self.velkd(UNIX.replace("account required pam_unix.so",
                                        "account required pam_exec.so stdout %s" % go_away))
            ok, banners = asyncssh_password(d.port, ALICE, PASSWORDS[ALICE])
            self.assertFalse(ok)
            self.assertIn("Go away", "".join(banners))
            self.expect_log(d, r"Access denied for user %s by PAM account configuration" % ALICE)
            d.stop()


class KeyboardInteractiveWithoutPrivsep(KeyboardInteractive):
    PRIVSEP = False


class PasswordMethod(PamCase):
    def test_right_wrong_and_unknown_user(self):
        d = self.velkd(config="KbdInteractiveAuthentication no\nChallengeResponseAuthentication no\n")
        for label, client in (("paramiko", lambda u, p: paramiko_password(d.port, u, p)),
                              ("plink", lambda u, p: plink(d, u, p))):
            with self.subTest(client=label):
                self.assertTrue(client(ALICE, PASSWORDS[ALICE]))
                self.assertFalse(client(ALICE, "not-" + PASSWORDS[ALICE]))
                self.assertFalse(client(NOSUCH, PASSWORDS[ALICE]))
        self.expect_log(d, r"^Accepted password for %s from 127\.0\.0\.1 port \d+ velk2$" % ALICE, 2)
        self.expect_log(d, r"^Failed password for %s from" % ALICE, 2)
        self.expect_log(d, r"^Failed password for invalid user %s from" % NOSUCH, 2)


class PasswordMethodWithoutPrivsep(PasswordMethod):
    PRIVSEP = False


class AccountAndSession(PamCase):
    def test_pam_environment_reaches_the_session(self):
        conf = self.write_file("pam_env.conf", "VELK_PAM_SESSION DEFAULT=from-pam-env\n")
        stack = "auth required pam_unix.so\nauth required %s putenv=VELK_PAM_AUTH=from-auth\n" % MODULE + \
                UNIX_REST + "session required pam_env.so readenv=0 user_readenv=0 conffile=%s\n" % conf
        d = self.velkd(stack)
        status, out = paramiko_session(d.port, ALICE, PASSWORDS[ALICE],
                                       "echo $VELK_PAM_SESSION $VELK_PAM_AUTH")
        self.assertEqual((status, out.strip()), (0, "from-pam-env from-auth"))

    def test_session_modules_run_at_login_and_logout(self):
        marks = self.path("marks")
        script = self.write_file("mark.sh", "#!/bin/sh\necho \"$PAM_TYPE $PAM_USER\" >> %s\n" % marks, mode=0o755)
        d = self.velkd(UNIX + "session required pam_exec.so %s\n" % script)
        status, _ = paramiko_session(d.port, ALICE, PASSWORDS[ALICE], "cat %s" % marks)
        self.assertEqual(status, 0)
        want = "open_session %s\nclose_session %s\n" % (ALICE, ALICE)
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while time.monotonic() < deadline:
            with open(marks) as f:
                seen = f.read()
            if seen == want:
                break
            time.sleep(0.05)
        self.assertEqual(seen, want)

    def test_a_failing_session_module_ends_the_session_with_254(self):
        d = self.velkd(UNIX + "session required pam_exec.so /bin/false\n")
        status, _ = paramiko_session(d.port, ALICE, PASSWORDS[ALICE], "true")
        self.assertEqual(status, 254)
        self.expect_log(d, r"PAM: pam_open_session\(\): ")


    def test_conversations_serve_1_to_32_messages(self):
        for args, status in (("many=32", 0), ("many=33", 254), ("prompt=Question:", 254)):
            with self.subTest(session=args):
                d = self.velkd(UNIX + "session required %s %s\n" % (MODULE, args))
                self.assertEqual(paramiko_session(d.port, ALICE, PASSWORDS[ALICE], "true")[0], status)
                d.stop()
        for args, ok in (("many=32", True), ("many=33", False)):
            with self.subTest(auth=args):
                d = self.velkd("auth required %s %s\n" % (MODULE, args) + UNIX)
                h = KbdintAnswers([PASSWORDS[ALICE]])
                self.assertEqual(paramiko_kbdint(d.port, ALICE, h), ok)
                if ok:
                    self.assertEqual(h.requests[0][2], ["".join("line %d\n" % i for i in range(32)) + "Password: "])
                d.stop()


class AccountAndSessionWithoutPrivsep(AccountAndSession):
    PRIVSEP = False


# ---- processes and their descriptors ----

def proc_stat(pid):
    """The fields of /proc/<pid>/stat after the name, or None once it is gone:
    [0] the state, [1] the parent, [19] the start time."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    # The name in parentheses may hold spaces.
    return stat[stat.rindex(")") + 2:].split()


def process_table():
    """{pid: (parent pid, argv)} of every process alive now."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        stat = proc_stat(int(name))
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")[:-1]
        except OSError:
            continue
        if stat is not None:
            table[int(name)] = (int(stat[1]), argv)
    return table


def descendants(pid, table):
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        children = [p for p, (ppid, _) in table.items() if ppid == parent]
        found += children
        todo += children
    return found


def descriptor_targets(pid):
    """What the descriptors of pid point to ("socket:[N]", "pipe:[N]", paths)."""
    targets = set()
    try:
        names = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return targets
    for fd in names:
        with contextlib.suppress(OSError):
            targets.add(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
    return targets


def holders(targets):
    """{pid: the given targets it holds} for every process holding any."""
    held = {}
    for pid in process_table():
        mine = descriptor_targets(pid) & set(targets)
        if mine:
            held[pid] = mine
    return held


def alive(pid):
    """True while pid runs (a zombie has ended)."""
    stat = proc_stat(pid)
    return stat is not None and stat[0] != "Z"


def server_socket(port, client_port):
    """"socket:[inode]" of the daemon's end of the connection from client_port."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = fields[1].split(":")[1], fields[2].split(":")[1]
            if int(local, 16) == port and int(remote, 16) == client_port:
                return "socket:[%s]" % fields[9]
    return None


# A module of the stack holds a login this long; the grace time is far shorter.
PAM_HOLD = 20
GRACE = 3
SLEEP = ["/bin/sleep", str(PAM_HOLD)]


def sleeping_in_pam_exec(listener):
    """{PAM process: pam_exec's sleep} below the listener."""
    table = process_table()
    return {table[p][0]: p for p in descendants(listener, table) if table[p][1] == SLEEP}


def deaf_to_sigterm(listener):
    """{PAM process: itself} below the listener for the test module's hold."""
    return {p: p for p in descendants(listener, process_table()) if harness.ignores_signal(p, signal.SIGTERM)}


class LoginGraceWhilePamHolds(PamCase):
    """PAM modules holding keyboard-interactive logins: the login grace time
    ends them all the same. Nothing keeps the connections or their start-up
    slots, so the slots take new clients, and the listener lives on."""

    MODULES = (
        # (auth line, finds the PAM processes it holds, SIGTERM ends them)
        ("pam_exec.so quiet " + " ".join(SLEEP), sleeping_in_pam_exec, True),
        # A PAM process that outlives the grace time holds none of the connection's descriptors.
        ("%s hold=%d" % (MODULE, PAM_HOLD), deaf_to_sigterm, False),
    )

    def setUp(self):
        super().setUp()
        self.key = paramiko.ECDSAKey.generate()
        self.authorized = self.write_file("authorized_keys", "%s %s\n" % (self.key.get_name(),
                                                                           self.key.get_base64()))

    def test_the_grace_time_ends_logins_held_in_pam(self):
        for module, find, stoppable in self.MODULES:
            for privsep in (True, False):
                for detached in (False, True):
                    with self.subTest(module=os.path.basename(module.split()[0]), privsep=privsep, detached=detached):
                        d, listener = self.start_daemon("auth optional %s\n" % module + UNIX, privsep, detached)
                        self.check_held_logins_end(d, listener, find, stoppable)

    def start_daemon(self, stack, privsep, detached):
        config = ("LoginGraceTime %d\nMaxStartups 2\nStrictModes no\nAuthorizedKeysFile %s\n"
                  % (GRACE, self.authorized))
        d = PamVelkd(self, stack, config, privsep=privsep)
        if not detached:
            d.start()
            return d, d.proc.pid
        result = harness.run([d.link, "-f", d.config_file])
        self.assertEqual(result.returncode, 0, result.stderr)
        # The pid file is written once the daemon listens.
        listener = harness.read_pid_file(d.pid_file)
        self.addCleanup(self.end_listener, listener)
        return d, listener

    def end_listener(self, pid):
        if alive(pid):
            os.kill(pid, signal.SIGTERM)
            harness.wait_for(lambda: not alive(pid), what="the detached listener ended")

    def check_held_logins_end(self, d, listener, find, stoppable):
        before = descriptor_targets(listener)
        # Everything below must happen well before the module returns.
        deadline = time.monotonic() + PAM_HOLD / 2
        clients = [self.start_held_login(d.port) for _ in range(2)]
        sockets = [server_socket(d.port, t.sock.getsockname()[1]) for t in clients]
        self.assertNotIn(None, sockets)
        pipes = sorted(t for t in descriptor_targets(listener) - before if t.startswith("pipe:"))
        self.assertEqual(len(pipes), 2, descriptor_targets(listener))
        held = harness.wait_for(lambda: self.held_logins(listener, find, 2), what="two logins held in PAM")

        def until_deadline(predicate, what, describe=None):
            harness.wait_for(predicate, timeout=deadline - time.monotonic(), what=what, describe=describe)

        until_deadline(lambda: not any(t.is_active() for t in clients), "both connections closed",
                       lambda: repr(holders(sockets)))
        until_deadline(lambda: not holders(sockets + pipes), "no process holding a socket or start-up pipe",
                       lambda: repr(holders(sockets + pipes)))
        if stoppable:
            until_deadline(lambda: not any(alive(pid) for pid in held), "the PAM processes ended")
        else:
            self.assertTrue(all(alive(pid) for pid in held))
        # The freed slots take a new client, served to the end.
        self.assertEqual(self.pubkey_session(d.port), 0)
        self.assertTrue(alive(listener))

    def start_held_login(self, port):
        """A paramiko client that asked for keyboard-interactive and is left waiting."""
        t = paramiko_transport(port)
        self.addCleanup(t.close)
        t.start_client(timeout=CLIENT_TIMEOUT)

        def ask():
            with contextlib.suppress(paramiko.SSHException, EOFError, OSError):
                t.auth_interactive(ALICE, KbdintAnswers([PASSWORDS[ALICE]]))
        threading.Thread(target=ask, daemon=True).start()
        return t

    def held_logins(self, listener, find, count):
        """The PAM processes holding logins once there are count of them, else None."""
        found = find(listener)
        if len(found) != count:
            return None
        # Whatever holds a login may outlive the daemon: it ends with the test.
        for pid in set(found.values()):
            self.addCleanup(self.end_process, pid, proc_stat(pid)[19])
        return list(found)

    def end_process(self, pid, started):
        stat = proc_stat(pid)
        if stat is not None and stat[19] == started:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)

    def pubkey_session(self, port):
        t = paramiko_transport(port)
        try:
            t.start_client(timeout=CLIENT_TIMEOUT)
            t.auth_publickey(ALICE, self.key)
            ch = t.open_session(timeout=CLIENT_TIMEOUT)
            ch.exec_command("true")
            return ch.recv_exit_status()
        finally:
            t.close()


class PasswordChangeBase(PamCase):
    def setUp(self):
        super().setUp()
        PASSWORDS[CHG] = CHG_PASSWORD
        harness.set_password(CHG, PASSWORDS[CHG])
        subprocess.run(["chage", "-d", "0", CHG], check=True)

    def shadow_hash(self):
        with open("/etc/shadow") as f:
            for line in f:
                if line.startswith(CHG + ":"):
                    return line.split(":")[1]
        return None

    def answers(self, new):
        old = PASSWORDS[CHG]

        def answer(prompt):
            last = prompt.strip().split("\n")[-1]
            if last.startswith("Password") or last.startswith("Current"):
                return old
            return new
        return answer


class PasswordChange(PasswordChangeBase):
    def test_keyboard_interactive_changes_it_through_the_relay(self):
        d = self.velkd()
        for label in ("asyncssh", "paramiko"):
            with self.subTest(client=label):
                before = self.shadow_hash()
                new = "New-" + secrets.token_urlsafe(12)
                if label == "asyncssh":
                    ok, prompts = asyncssh_kbdint(d.port, CHG, self.answers(new))
                else:
                    h = KbdintAnswers(self.answers(new))
                    ok = paramiko_kbdint(d.port, CHG, h)
                    prompts = [p for r in h.requests for p in r[2]]
                self.assertTrue(ok, self.log_text(d)[-4000:])
                lasts = [p.strip().split("\n")[-1] for p in prompts]
                self.assertEqual([x.split()[0] for x in lasts], ["Password:", "Current", "New", "Retype"])
                self.assertNotEqual(self.shadow_hash(), before)
                PASSWORDS[CHG] = new
                self.assertTrue(paramiko_password(d.port, CHG, new))
                subprocess.run(["chage", "-d", "0", CHG], check=True)

    def test_a_pending_change_refuses_forwarding(self):
        stack = UNIX.replace("account required pam_unix.so", "account required %s result=newtok" % MODULE)
        d = self.velkd(stack, "PasswordAuthentication yes\n")
        t = paramiko.Transport(d.connect())
        try:
            t.start_client(timeout=CLIENT_TIMEOUT)
            t.auth_password(ALICE, PASSWORDS[ALICE])
            self.assertTrue(t.is_authenticated())
            with self.assertRaises(paramiko.SSHException):
                t.request_port_forward("127.0.0.1", 0)
            with self.assertRaises(paramiko.ChannelException):
                t.open_channel("direct-tcpip", ("127.0.0.1", d.port), ("127.0.0.1", 1), timeout=CLIENT_TIMEOUT)
        finally:
            t.close()
        # Without the pending change both are served.
        d2 = self.velkd()
        t = paramiko.Transport(d2.connect())
        try:
            t.start_client(timeout=CLIENT_TIMEOUT)
            t.auth_password(ALICE, PASSWORDS[ALICE])
            self.assertIsNotNone(t.request_port_forward("127.0.0.1", 0))
            ch = t.open_channel("direct-tcpip", ("127.0.0.1", d2.port), ("127.0.0.1", 1), timeout=CLIENT_TIMEOUT)
            ch.close()
        finally:
            t.close()


class PasswordChangeOnTerminal(PasswordChangeBase):
    """The password method leaves the change to the terminal of the session:
    PAM's own dialogue without privilege separation, the password program
    with it."""

    def converse(self, chan, script):
        """Answers each expected text on the terminal in turn; the output."""
        seen = transcript = b""
        for want, answer in script:
            deadline = time.monotonic() + CLIENT_TIMEOUT
            while want.encode() not in seen:
                if time.monotonic() > deadline or chan.exit_status_ready() and not chan.recv_ready():
                    self.fail("no %r on the terminal:\n%s" % (want, seen.decode(errors="replace")))
                if chan.recv_ready():
                    chunk = chan.recv(4096)
                    seen += chunk
                    transcript += chunk
                else:
                    time.sleep(0.02)
            seen = seen[seen.index(want.encode()) + len(want):]
            chan.send(answer + "\n")
        while not chan.exit_status_ready() or chan.recv_ready():
            chunk = chan.recv(4096)
            if not chunk:
                break
            transcript += chunk
        return transcript.decode(errors="replace")

    def change_on_terminal(self, privsep):
        self.PRIVSEP = privsep
        d = self.velkd(config="KbdInteractiveAuthentication no\nChallengeResponseAuthentication no\n")
        before = self.shadow_hash()
        old, new = PASSWORDS[CHG], "New-" + secrets.token_urlsafe(12)
        t = paramiko.Transport(d.connect())
        try:
            t.start_client(timeout=CLIENT_TIMEOUT)
            t.auth_password(CHG, old)
            chan = t.open_session(timeout=CLIENT_TIMEOUT)
            chan.get_pty()
            chan.exec_command("echo changed-and-in")
            out = self.converse(chan, [("Current password: ", old), ("New password: ", new),
                                       ("Retype new password: ", new)])
            status = chan.recv_exit_status()
        finally:
            t.close()
        self.assertNotEqual(self.shadow_hash(), before)
        PASSWORDS[CHG] = new
        self.assertTrue(paramiko_password(d.port, CHG, new))
        return status, out

    def test_plink_in_tmux_without_privsep(self):
        if shutil.which("plink") is None or shutil.which("tmux") is None:
            self.skipTest("plink or tmux is not installed")
        self.PRIVSEP = False
        d = self.velkd(config="KbdInteractiveAuthentication no\nChallengeResponseAuthentication no\n")
        old, new = PASSWORDS[CHG], "New-" + secrets.token_urlsafe(12)
        sock = self.path("tmux.sock")
        plink_cmd = " ".join(["plink", "-ssh", "-t"] + d.putty_args(CHG, old) +
                             ["127.0.0.1", "'echo changed-and-in'"])
        tmux = ["tmux", "-S", sock]
        harness.run(tmux + ["new-session", "-d", "-s", "pw", "-x", "200", "-y", "50", plink_cmd], check=True)
        self.addCleanup(harness.run, tmux + ["kill-server"])
        harness.run(tmux + ["set-option", "-t", "pw", "remain-on-exit", "on"])

        def screen():
            return harness.run(tmux + ["capture-pane", "-p", "-t", "pw"]).stdout.decode(errors="replace")

        def wait_for(text, count=1):
            deadline = time.monotonic() + CLIENT_TIMEOUT
            while screen().count(text) < count:
                if time.monotonic() > deadline:
                    self.fail("no %r on the terminal:\n%s" % (text, screen()))
                time.sleep(0.05)

        before = self.shadow_hash()
        for prompt, answer in (("Current password:", old), ("New password:", new),
                               ("Retype new password:", new)):
            wait_for(prompt)
            harness.run(tmux + ["send-keys", "-t", "pw", answer, "Enter"], check=True)
        wait_for("changed-and-in")
        self.assertNotEqual(self.shadow_hash(), before)
        PASSWORDS[CHG] = new
        self.assertTrue(paramiko_password(d.port, CHG, new))

    def test_without_privsep_pam_changes_it_and_the_login_goes_on(self):
        status, out = self.change_on_terminal(privsep=False)
        self.assertEqual(status, 0, out)
        self.assertIn("changed-and-in", out)

    def test_with_privsep_the_password_program_changes_it(self):
        status, out = self.change_on_terminal(privsep=True)
        self.assertEqual(status, 0, out)
        self.assertIn("You must change your password now and login again!", out)
        self.assertNotIn("changed-and-in", out)


class MonitorPamRequests(PamCase):
    """The monitor's PAM rows against a scripted child (the driver of
    test_monitor_requests, run through a symlink named after the service)."""

    PAM_START, PAM_ACCOUNT, INIT_CTX, QUERY, RESPOND, FREE_CTX = 100, 102, 104, 106, 108, 110

    def setUp(self):
        super().setUp()
        self.require_program(mr.DRIVER)
        harness.ensure_privsep()
        self.host_key = harness.make_host_keys(self.tmp, ("rsa",))["rsa"]

    def run_driver(self, stack, steps, user=ALICE, hold=False):
        """(status, stdout, stderr) of the monitor under the script; with hold
        the child's ends stay open until the monitor has ended by itself."""
        PamVelkd.counter += 1
        service = "%s%d-%d" % (PREFIX, os.getpid(), PamVelkd.counter)
        pam_file = os.path.join("/etc/pam.d", service)
        with open(pam_file, "w") as f:
            f.write(stack)
        self.addCleanup(os.unlink, pam_file)
        link = self.path(service)
        os.symlink(mr.DRIVER, link)
        config = self.write_file("monitor_config",
                                 "HostKey %s\nLogLevel DEBUG3\nUsePAM yes\nUseDNS no\n" % self.host_key)
        ours, theirs = socket.socketpair()
        log_r, log_w = os.pipe()
        child = mr.FakeChild(ours, log_w)
        with open(self.path("driver.out"), "wb") as out, open(self.path("driver.err"), "wb") as err:
            proc = self.procs.start([link, "preauth", config, str(theirs.fileno()), str(log_r)], stdout=out,
                                    stderr=err, pass_fds=(theirs.fileno(), log_r))
        theirs.close()
        os.close(log_r)
        login = [mr.sign(mr.SESSION_ID), mr.pwnam(user), mr.authserv(), mr.raw(mr.frame(self.PAM_START))]
        try:
            for step in login + steps:
                step(child)
        except EOFError:
            pass
        if hold:
            proc.wait(timeout=harness.DEFAULT_TIMEOUT)
        child.close_log()
        ours.close()
        status = proc.wait(timeout=harness.DEFAULT_TIMEOUT)
        with open(self.path("driver.out")) as f:
            stdout = f.read()
        with open(self.path("driver.err"), errors="replace") as f:
            stderr = f.read()
        return status, stdout, stderr

    def init_ctx(self, user=ALICE, want=1):
        def step(c):
            c.send(mr.frame(self.INIT_CTX, mr.string(user)))
            got = struct.unpack(">I", c.answer(self.INIT_CTX + 1))[0]
            self.assertEqual(got, want)
        return step

    def query(self, want_prompts=None, want_info=None):
        def step(c):
            c.send(mr.frame(self.QUERY))
            a = c.answer(self.QUERY + 1)
            ret, a = struct.unpack(">I", a[:4])[0], a[4:]
            fields = []
            for _ in range(2):
                n = struct.unpack(">I", a[:4])[0]
                fields.append(a[4:4 + n].decode())
                a = a[4 + n:]
            num = struct.unpack(">I", a[:4])[0]
            if want_prompts is not None:
                self.assertEqual(num, want_prompts)
            if want_info is not None:
                self.assertEqual(fields[1], want_info)
        return step

    def respond(self, *answers, want=None):
        def step(c):
            c.send(mr.frame(self.RESPOND, mr.u32(len(answers)) + b"".join(mr.string(x) for x in answers)))
            got = struct.unpack(">i", c.answer(self.RESPOND + 1))[0]
            if want is not None:
                self.assertEqual(got, want)
        return step

    def free_ctx(self):
        def step(c):
            c.send(mr.frame(self.FREE_CTX))
            c.answer(self.FREE_CTX + 1)
        return step

    def account(self):
        def step(c):
            c.send(mr.frame(self.PAM_ACCOUNT))
            c.answer(self.PAM_ACCOUNT + 1)
        return step

    def test_the_pam_rows_authenticate_only_a_reported_success(self):
        pw = PASSWORDS[ALICE]
        two = "auth required pam_unix.so\nauth required %s prompt=Token: answer=1\n" % MODULE + UNIX_REST
        closed = "auth optional pam_echo.so Closed\nauth requisite pam_deny.so\n" + UNIX_REST
        cases = [
            ("free before any start", UNIX, [self.free_ctx()], 255, "mm_answer_pam_free_ctx: no PAM authentication"),
            ("query without a context", UNIX, [mr.raw(mr.frame(self.QUERY))], 255,
             "mm_answer_pam_query: no PAM authentication"),
            ("respond without a context", UNIX, [mr.raw(mr.frame(self.RESPOND, mr.u32(0)))], 255,
             "mm_answer_pam_respond: no PAM authentication"),
            ("a start for another user", UNIX, [mr.raw(mr.frame(self.INIT_CTX, mr.string("root")))], 255,
             "mm_answer_pam_init_ctx: PAM authentication asked for root"),
            ("free after a failure that came with text", closed,
             [self.init_ctx(), self.query(0, "Closed\n"), self.free_ctx()], 255,
             "Failed keyboard-interactive/pam for %s" % ALICE),
            ("free after a respond that asks again", two,
             [self.init_ctx(), self.query(1), self.respond(pw, want=1), self.free_ctx()], 255,
             "Failed keyboard-interactive/pam for %s" % ALICE),
            ("a respond announcing more answers than it holds", UNIX,
             [self.init_ctx(), mr.raw(mr.frame(self.RESPOND, mr.u32(0x7fffffff)))], 255,
             "mm_answer_pam_respond: bad response count 2147483647"),
            ("a second free", UNIX, [self.init_ctx(), self.free_ctx(), mr.raw(mr.frame(self.FREE_CTX))], 255,
             "monitor_read: unpermitted request 110"),
            # The monitor ends with the PAM process's status from its SIGCHLD
            # handler, silently, and may do so before it reads the query.
            ("the PAM process exits 1", "auth required %s exit=1\n" % MODULE + UNIX_REST,
             [self.init_ctx(), mr.raw(mr.frame(self.QUERY))], 1, "PAM: velkpam_init_ctx entering"),
            ("1025 environment strings", "auth required %s setenv=1025\n" % MODULE + UNIX_REST,
             [self.init_ctx(), mr.raw(mr.frame(self.QUERY))], 255,
             "import_environments: received 1025 environment variables, expected <= 1024"),
            ("the whole dialogue", UNIX,
             [self.init_ctx(), self.query(1), self.respond(pw, want=1), self.query(0), self.respond(want=0),
              self.free_ctx(), self.account(), mr.raw(mr.keystate())], 0, "Accepted keyboard-interactive/pam"),
        ]
        for name, stack, steps, status, text in cases:
            with self.subTest(name):
                # The PAM process's exit ends the monitor through its SIGCHLD
                # handler, which may come after the query saw the socket close.
                got, stdout, stderr = self.run_driver(stack, steps, hold=status == 1)
                self.assertEqual(got, status, stderr[-3000:])
                self.assertIn(text, stderr)
                self.assertEqual("authenticated" in stdout, status == 0, stdout)


class Protocol1(PamCase):
    """plink -1: the password method, and TIS answered through the PAM device."""

    def velkd1(self, stack=UNIX, config=""):
        d = PamVelkd(self, stack, "Protocol 1\n" + config, privsep=self.PRIVSEP)
        d.keys = harness.make_host_keys(d.dir, ("rsa1",))
        d.write_config("UsePAM yes\nUseDNS no\nProtocol 1\nUsePrivilegeSeparation %s\n" %
                       ("yes" if self.PRIVSEP else "no") + config)
        d.start()
        home = self.path("home")
        os.makedirs(os.path.join(home, ".putty", "sessions"), exist_ok=True)
        self.write_file(os.path.join("home", ".putty", "sessions", "tis"), "AuthTIS=1\n")
        # An SSH-1 host key is named by its MD5 fingerprint, which plink shows.
        r = harness.run(["plink", "-1", "-batch", "-P", str(d.port), "-l", "x", "-pw", "x", "127.0.0.1", "true"],
                        env={"HOME": home}, timeout=CLIENT_TIMEOUT)
        self.hostkey = re.search(r"([0-9a-f]{2}(:[0-9a-f]{2}){15})", r.stderr.decode()).group(1)
        return d

    def plink1(self, d, user, password, tis=False):
        """(granted, plink's messages)."""
        argv = ["plink", "-1", "-batch", "-v", "-P", str(d.port), "-hostkey", self.hostkey, "-l", user,
                "-pw", password] + (["-load", "tis"] if tis else []) + ["127.0.0.1", "true"]
        r = harness.run(argv, env={"HOME": self.path("home")}, timeout=CLIENT_TIMEOUT)
        err = r.stderr.decode(errors="replace")
        return r.returncode == 0 and "Authentication successful" in err, err

    def setUp(self):
        super().setUp()
        if shutil.which("plink") is None:
            self.skipTest("plink (putty-tools) is not installed")

    def test_password_and_tis_through_pam(self):
        d = self.velkd1()
        pw = PASSWORDS[ALICE]
        self.assertTrue(self.plink1(d, ALICE, pw)[0])
        self.assertFalse(self.plink1(d, ALICE, "not-" + pw)[0])
        tis = self.velkd1(config="PasswordAuthentication no\n")
        ok, err = self.plink1(tis, ALICE, pw, tis=True)
        self.assertTrue(ok, err)
        self.assertIn("Requested TIS authentication", err)
        self.assertFalse(self.plink1(tis, ALICE, "not-" + pw, tis=True)[0])
        self.expect_log(tis, r"^Failed (keyboard-interactive/pam|challenge-response) for %s from" % ALICE)

    def test_a_stack_without_a_prompt_offers_no_challenge(self):
        d = self.velkd1("auth optional pam_echo.so Logins are closed\nauth requisite pam_deny.so\n" + UNIX_REST,
                        "PasswordAuthentication no\n")
        ok, err = self.plink1(d, ALICE, PASSWORDS[ALICE], tis=True)
        self.assertFalse(ok)
        self.expect_log(d, r"^Failed (keyboard-interactive/pam|challenge-response) for %s from" % ALICE)
        self.assertNotIn("numprompts", self.log_text(d))

    def test_an_account_refusal_disconnects_with_pams_text(self):
        stack = UNIX.replace("account required pam_unix.so",
                             "account required %s info=Closed_for_maintenance result=fail" % MODULE)
        for text, stack_here in (("Closed_for_maintenance", stack),
                                 ("Access denied.", stack.replace("info=Closed_for_maintenance ", ""))):
            with self.subTest(text=text):
                d = self.velkd1(stack_here)
                ok, err = self.plink1(d, ALICE, PASSWORDS[ALICE])
                self.assertFalse(ok)
                self.assertIn(text, err)
                self.expect_log(d, r"Access denied for user %s by PAM account configuration" % ALICE)


class Protocol1WithoutPrivsep(Protocol1):
    PRIVSEP = False


if __name__ == "__main__":
    unittest.main()
