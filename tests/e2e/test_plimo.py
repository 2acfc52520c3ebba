"""plimo against a server on its own pipes: plimo-server started directly
(-D) or through a stand-in transport (-S) that ignores its arguments, and a
scripted SFTP server (sftp_fixture.py) for the client library's edge cases.
Batch files drive every command; effects are checked on disk.
"""

import hashlib
import os
import pwd
import shutil
import signal
import stat
import subprocess
import unittest

import harness
import terminal

TIMEOUT = 60.0
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sftp_fixture.py")
# An unprivileged account for the mode checks root would ignore.
NONROOT = "velk-plimo"
# Lines that do not parse, each with its message.
PARSE_ERRORS = (
    ("clear", "Invalid command."),
    ("get", "You must specify at least one path after a get command."),
    ("ls -Z", "ls: Invalid flag -Z"),
    ('get "unterminated', "Unterminated quoted argument"),
    ("chmod 8 x", "You must supply a numeric argument to the chmod command."),
    ("rename onlyone", "You must specify two paths after a rename command."),
    ("lumask 99x", "You must supply a numeric argument to the lumask command."),
)


def sha256(path):
    return harness.sha256_file(path)


@unittest.skipUnless(harness.have_program("plimo") and harness.have_program("plimo-server"),
                     "plimo or plimo-server not built")
class PlimoCase(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        self.addCleanup(os.umask, os.umask(0o022))
        self.remote = self.path("remote")
        self.local = self.path("local")
        os.mkdir(self.remote)
        os.mkdir(self.local)
        # A transport that ignores velk's arguments and serves SFTP itself.
        self.transport = self.write_file("transport", "#!/bin/sh\nexec %s\n" % harness.program("plimo-server"),
                                         mode=0o755)

    def plimo(self, *args, batch=None, direct=None, env=None, cwd=None, user=None, check_rc=None, stdin=None):
        argv = [harness.program("plimo")]
        if batch is not None:
            bfile = self.write_file("batch", batch)
            argv += ["-b", bfile]
        if direct is not None:
            argv += ["-D", direct]
        argv += list(args)
        kwargs = {}
        if user is not None:
            kwargs["preexec_fn"] = lambda: (os.setgid(user.pw_gid), os.setuid(user.pw_uid))
        if stdin is None:
            kwargs["stdin"] = subprocess.DEVNULL
        else:
            kwargs["input"] = stdin.encode()
        result = subprocess.run(argv, cwd=cwd or self.local, env=harness.program_env(env), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=TIMEOUT, **kwargs)
        out = result.stdout.decode(errors="replace")
        err = result.stderr.decode(errors="replace")
        if check_rc is not None:
            self.assertEqual(result.returncode, check_rc, out + err)
        return result.returncode, out, err

    def direct(self, batch, **kwargs):
        return self.plimo(batch=batch, direct=harness.program("plimo-server"), **kwargs)

    def rfile(self, name, data=b"", mode=0o644):
        p = os.path.join(self.remote, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        return p


class CommandTests(PlimoCase):

    def test_batch_over_the_commands(self):
        self.rfile("a.txt", b"alpha\n")
        self.rfile("big.bin", b"b" * 300000)
        self.rfile(".hidden", b"h")
        with open(self.path("local", "up.txt"), "wb") as f:
            f.write(b"upload\n")
        r = self.remote
        batch = "\n".join([
            "cd %s" % r,
            "pwd",
            "version",
            "help",
            "get a.txt",
            "get big.bin fetched.bin",
            "put up.txt",
            "put up.txt up2.txt",
            "mkdir sub",
            "put up.txt sub",
            "rename up2.txt renamed.txt",
            "symlink renamed.txt sym1",
            "ln -s renamed.txt sym2",
            "ln renamed.txt hard",
            "chmod 600 renamed.txt",
            "ls",
            "ls -a",
            "ls -1",
            "ls -l a.txt",
            "ls -n",
            "ls -lh",
            "ls -S -1",
            "ls -f -1",
            "ls sub",
            "ls *.txt",
            "lmkdir ldir",
            "lcd ldir",
            "lpwd",
            "get %s/a.txt" % r,
            "lcd ..",
            "lumask 22",
            "!echo shell-ran",
            "lls -d ldir",
            "df",
            "df -i",
            "progress",
            "progress",
            "rm sub/up.txt",
            "rmdir sub",
            "GET a.txt upper.txt",
            "quit",
            "pwd",
        ]) + "\n"
        rc, out, err = self.direct(batch, check_rc=0)
        local = self.local
        self.assertIn("Remote working directory: %s" % r, out)
        self.assertIn("PLIMO protocol version 3", out)
        self.assertIn("Available commands:", out)
        self.assertIn("%-35s%s" % ("get [-Ppr] remote [local]", "Download file"), out)
        for name, data in (("a.txt", b"alpha\n"), ("fetched.bin", b"b" * 300000), ("upper.txt", b"alpha\n"),
                           ("ldir/a.txt", b"alpha\n")):
            with open(os.path.join(local, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        with open(os.path.join(r, "up.txt"), "rb") as f:
            self.assertEqual(f.read(), b"upload\n")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(r, "renamed.txt")).st_mode), 0o600)
        self.assertEqual(os.readlink(os.path.join(r, "sym1")), os.path.join(r, "renamed.txt"))
        self.assertEqual(os.readlink(os.path.join(r, "sym2")), os.path.join(r, "renamed.txt"))
        self.assertEqual(os.stat(os.path.join(r, "hard")).st_ino, os.stat(os.path.join(r, "renamed.txt")).st_ino)
        self.assertFalse(os.path.exists(os.path.join(r, "sub")))
        self.assertIn("Local working directory: %s" % os.path.join(local, "ldir"), out)
        self.assertIn("Local umask: 022", out)
        self.assertIn("shell-ran", out)
        self.assertIn("Progress meter enabled", out)
        self.assertIn("Progress meter disabled", out)
        self.assertIn("%Capacity", out)
        self.assertIn("Inodes", out)
        # Listings: hidden names only with -a; -S puts the largest first; the
        # server's long line for -l, ours (numeric ids) for -n.
        listing = out.split("plimo> ls -S -1\n")[1].split("plimo> ")[0].split()
        self.assertEqual(listing[0], "big.bin")
        self.assertNotIn(".hidden", out.split("plimo> ls\n")[1].split("plimo> ")[0])
        self.assertIn(".hidden", out.split("plimo> ls -a\n")[1].split("plimo> ")[0])
        numeric = out.split("plimo> ls -n\n")[1].split("plimo> ")[0]
        self.assertRegex(numeric, r"-rw-r--r-- +\d+ %d +%d +6 .* a\.txt" % (os.getuid(), os.getgid()))
        self.assertIn("up.txt", out.split("plimo> ls sub\n")[1].split("plimo> ")[0])
        globbed = out.split("plimo> ls *.txt\n")[1].split("plimo> ")[0].split()
        self.assertEqual(sorted(globbed), ["a.txt", "renamed.txt", "up.txt"])
        # quit ends the batch: the pwd after it never runs.
        self.assertEqual(out.count("Remote working directory"), 1)

    def test_ownership_as_root(self):
        self.require_root()
        self.rfile("own", b"x")
        rc, out, err = self.direct("cd %s\nchown 0x1f4 own\nchgrp 0764 own\n" % self.remote, check_rc=0)
        st = os.stat(os.path.join(self.remote, "own"))
        self.assertEqual((st.st_uid, st.st_gid), (500, 500))
        self.assertIn("Changing owner on %s/own" % self.remote, out)

    def test_listing_order(self):
        for i, name in enumerate(("old", "mid", "new")):
            p = self.rfile(name, b"x" * (10 * (i + 1)))
            os.utime(p, (1000000 + i * 1000, 1000000 + i * 1000))
        rc, out, err = self.direct("cd %s\nls -t -1\nls -rt -1\nls -S -1\nls -rS -1\nls -1l\nls -l1\n"
                                   % self.remote, check_rc=0)
        blocks = [b.split("\n", 1)[1].split() for b in out.split("plimo> ls")[1:]]
        self.assertEqual(blocks[0], ["new", "mid", "old"])
        self.assertEqual(blocks[1], ["old", "mid", "new"])
        self.assertEqual(blocks[2], ["new", "mid", "old"])
        self.assertEqual(blocks[3], ["old", "mid", "new"])
        # -1l is the long view, -l1 the single column.
        self.assertEqual(len(out.split("plimo> ls -1l\n")[1].split("plimo> ")[0].splitlines()), 3)
        self.assertRegex(out.split("plimo> ls -1l\n")[1], r"^-rw")
        self.assertEqual(out.split("plimo> ls -l1\n")[1].split(), ["mid", "new", "old"])

    def test_parse_errors(self):
        words = " ".join(["w"] * 129)
        cases = (
            ("frobnicate", "Invalid command."),
            ("get", "You must specify at least one path after a get command."),
            ("mget", "You must specify at least one path after a mget command."),
            ("rename a", "You must specify two paths after a rename command."),
            ("cd", "You must specify a path after a cd command."),
            ("chmod 8 x", "You must supply a numeric argument to the chmod command."),
            ("chown -1 x", "You must supply a numeric argument to the chown command."),
            ("chmod 644", "You must specify a path after a chmod command."),
            ("ls -z", "ls: Invalid flag -z"),
            ("get -x a", "get: Invalid flag -x"),
            ("get 'unterminated", "Unterminated quoted argument"),
            ("!echo 'open", "Unterminated quoted argument"),
            ("rm " + words, "Too many arguments."),
        )
        for line, message in cases:
            with self.subTest(line=line):
                rc, out, err = self.direct(line + "\n")
                self.assertEqual(rc, 1, out + err)
                self.assertIn(message, err)
        # Blank and comment lines do nothing; a lone "-" is an empty line.
        self.direct("\n   \n# comment\n-\npwd\n", check_rc=0)

    def test_parse_error_is_a_failing_command(self):
        """A line that does not parse ends only a batch whose errors abort;
        everywhere else the next line runs and the session ends well."""
        for line, message in PARSE_ERRORS:
            for mode, text, batch, runs_on in (
                    ("commands on a pipe", line, False, True),
                    ("batch line with -", "-" + line, True, True),
                    ("batch line", line, True, False)):
                with self.subTest(line=line, mode=mode):
                    commands = "%s\npwd\n" % text
                    if batch:
                        rc, out, err = self.direct(commands)
                    else:
                        rc, out, err = self.plimo("-D", harness.program("plimo-server"), stdin=commands)
                    self.assertIn(message, err)
                    self.assertEqual("Remote working directory" in out, runs_on, out + err)
                    self.assertEqual(rc, 0 if runs_on else 1, out + err)

    @unittest.skipUnless(shutil.which("tmux") and shutil.which("dash"), "needs tmux and dash")
    def test_parse_error_on_a_terminal(self):
        """At the prompt a line that does not parse is reported and the
        session goes on."""
        term = terminal.Terminal(self, "velk-plimo", timeout=TIMEOUT)
        term.type("cd %s" % self.local)
        for i, (line, message) in enumerate(PARSE_ERRORS, 1):
            with self.subTest(line=line):
                # The quotes keep the typed line from showing the status's text.
                term.type("%s -D %s; echo plimo-''exit=$?" % (harness.program("plimo"),
                                                              harness.program("plimo-server")))
                term.wait("plimo> ", count=3 * i - 2)
                term.type(line)
                term.wait(message)
                term.wait("plimo> ", count=3 * i - 1)
                term.type("pwd")
                term.wait("Remote working directory: %s" % self.local, count=i)
                term.wait("plimo> ", count=3 * i)
                term.type("quit")
                term.wait("plimo-exit=", count=i)
                self.assertEqual(term.screen().split("plimo-exit=")[-1].split()[0], "0", term.screen())

    def test_batch_abort_and_dash(self):
        self.rfile("keep", b"k")
        rc, out, err = self.direct("cd %s\nget nonexistent\nrm keep\n" % self.remote)
        self.assertEqual(rc, 1)
        self.assertNotIn("Removing", out)
        self.assertTrue(os.path.exists(os.path.join(self.remote, "keep")))
        rc, out, err = self.direct("cd %s\n-get nonexistent\nrm keep\n" % self.remote, check_rc=0)
        self.assertFalse(os.path.exists(os.path.join(self.remote, "keep")))

    def test_interrupted_get_fails_the_batch(self):
        """A get cut short by an interrupt is a failure: the batch stops before the rm."""
        harness.write_random_file(os.path.join(self.remote, "big"), 12 * 1000 * 1000)
        bfile = self.write_file("batch", "cd %s\nget big\nrm big\n" % self.remote)
        # The rate limiter first sleeps several seconds: the get is still running.
        proc = subprocess.Popen([harness.program("plimo"), "-l", "8000", "-b", bfile, "-D",
                                 harness.program("plimo-server")], cwd=self.local, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=harness.program_env())
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        while b"Fetching" not in proc.stdout.readline():
            pass
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn(b"Interrupt", err)
        self.assertNotIn(b"Removing", out)
        self.assertTrue(os.path.exists(os.path.join(self.remote, "big")))

    def test_long_line_is_refused_whole(self):
        self.rfile("victim", b"v")
        self.rfile("x" * 10, b"")
        # The tail beyond 2047 bytes would run as a command of its own.
        line = "rm " + "x" * 2100 + " ; rm victim"
        tail = "\nrm victim\n"
        rc, out, err = self.direct("cd %s\n%s\n" % (self.remote, line))
        self.assertEqual(rc, 1, out + err)
        self.assertIn("too long", err)
        self.assertTrue(os.path.exists(os.path.join(self.remote, "victim")))
        rc, out, err = self.direct("cd %s\n-%s%s" % (self.remote, line, tail), check_rc=0)
        self.assertFalse(os.path.exists(os.path.join(self.remote, "victim")))

    def test_patterns_and_literal_names(self):
        for name in ("a1.c", "a2.c", "b.h", "a*b", "aXb"):
            self.rfile(name, name.encode())
        cases = (
            ("get a?.c", ["a1.c", "a2.c"]),
            ("get '[ab]*.[ch]'", []),  # quoted: the literal name, which does not exist
            ("get a\\*b", ["a*b"]),
            ("get \"a*b\"", ["a*b"]),
            ("get a*b", ["a*b", "aXb"]),
            ("get {a1,b}.?", []),  # get does not expand braces
        )
        for line, expect in cases:
            with self.subTest(line=line):
                dest = self.path("get-%d" % abs(hash(line)))
                os.mkdir(dest)
                rc, out, err = self.direct("cd %s\n%s\n" % (self.remote, line), cwd=dest)
                self.assertEqual(sorted(os.listdir(dest)), sorted(expect), out + err)
                self.assertEqual(rc, 0 if expect else 1, out + err)
                for name in expect:
                    with open(os.path.join(dest, name), "rb") as f:
                        self.assertEqual(f.read(), name.encode())

    def test_several_sources_need_a_directory(self):
        self.rfile("p1", b"1")
        self.rfile("p2", b"2")
        with open(self.path("local", "plain"), "w") as f:
            f.write("plain")
        rc, out, err = self.direct("cd %s\nget p* plain\n" % self.remote)
        self.assertEqual(rc, 1)
        self.assertIn('Multiple source paths, but destination "plain" is not a directory', err)
        rc, out, err = self.direct("cd %s\nput p* p1\n" % self.local, cwd=self.remote)
        self.assertEqual(rc, 1)
        self.assertIn("Multiple paths match, but destination", err)

    def test_get_of_a_directory_without_recursion(self):
        os.mkdir(os.path.join(self.remote, "d"))
        rc, out, err = self.direct("get %s/d\n" % self.remote)
        self.assertEqual(rc, 1)
        self.assertIn("Cannot download non-regular file: %s/d" % self.remote, err)

    def test_put_of_a_missing_pattern(self):
        rc, out, err = self.direct("put nothing-here*\n")
        self.assertEqual(rc, 1)
        self.assertIn("stat nothing-here*: No such file or directory", err)


def make_tree(root):
    """A small tree of files and directories with distinct modes and times."""
    spec = {
        "f1": (0o640, b"one"), "d1/f2": (0o600, b"two" * 1000), "d1/d2/f3": (0o755, os.urandom(100000)),
        "d1/empty": (0o444, b""),
    }
    for name, (mode, data) in spec.items():
        p = os.path.join(root, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        os.utime(p, (1500000000, 1400000000 + len(name)))
    os.mkdir(os.path.join(root, "d1", "emptydir"))
    os.chmod(os.path.join(root, "d1", "emptydir"), 0o750)
    os.utime(os.path.join(root, "d1", "emptydir"), (1500000000, 1300000000))
    os.chmod(os.path.join(root, "d1", "d2"), 0o711)
    os.utime(os.path.join(root, "d1", "d2"), (1500000000, 1300000001))
    os.utime(os.path.join(root, "d1"), (1500000000, 1300000002))


def tree_state(root):
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    data = hashlib.sha256(f.read()).hexdigest()
            state[os.path.relpath(p, root)] = (stat.S_IMODE(st.st_mode), int(st.st_mtime), data)
    return state


class TreeTests(PlimoCase):

    def test_get_and_put_trees_preserving(self):
        make_tree(os.path.join(self.remote, "tree"))
        self.direct("cd %s\nget -r -p tree\n" % self.remote, check_rc=0)
        self.assertEqual(tree_state(os.path.join(self.local, "tree")), tree_state(os.path.join(self.remote, "tree")))
        os.mkdir(os.path.join(self.remote, "back"))
        self.direct("cd %s/back\nput -r -p tree\n" % self.remote, check_rc=0)
        self.assertEqual(tree_state(os.path.join(self.remote, "back", "tree")),
                         tree_state(os.path.join(self.local, "tree")))

    def test_recursion_depth_limit(self):
        deep = os.path.join(self.local, "deep")
        p = deep
        for i in range(66):
            p = os.path.join(p, "d")
        os.makedirs(p)
        os.mkdir(os.path.join(self.remote, "up"))
        rc, out, err = self.direct("cd %s/up\nput -r deep\n" % self.remote)
        self.assertEqual(rc, 1, err)
        self.assertIn("Maximum directory depth exceeded: 64 levels", err)

    def test_global_flags(self):
        make_tree(os.path.join(self.remote, "tree"))
        self.plimo("-r", "-p", batch="cd %s\nget tree\n" % self.remote, direct=harness.program("plimo-server"),
                   check_rc=0)
        self.assertEqual(tree_state(os.path.join(self.local, "tree")), tree_state(os.path.join(self.remote, "tree")))

    def test_read_only_directories_as_a_user(self):
        """A directory without owner write is filled first and then gets its mode."""
        self.require_root()
        user = harness.ensure_user(NONROOT)
        src = os.path.join(self.remote, "ro")
        os.makedirs(os.path.join(src, "inner"))
        with open(os.path.join(src, "inner", "f"), "w") as f:
            f.write("data")
        os.chmod(os.path.join(src, "inner"), 0o555)
        os.chmod(src, 0o555)
        os.chmod(self.tmp, 0o755)
        for d in (self.local, self.remote):
            os.chown(d, user.pw_uid, user.pw_gid)
        for dirpath, dirnames, filenames in os.walk(self.remote):
            for name in dirnames + filenames:
                os.lchown(os.path.join(dirpath, name), user.pw_uid, user.pw_gid)
        self.addCleanup(lambda: [os.chmod(os.path.join(dp, n), 0o755)
                                 for dp, dn, fn in os.walk(self.tmp) for n in dn])
        rc, out, err = self.direct("cd %s\nget -r ro\n" % self.remote, user=user)
        self.assertEqual(rc, 0, out + err)
        with open(os.path.join(self.local, "ro", "inner", "f")) as f:
            self.assertEqual(f.read(), "data")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.local, "ro")).st_mode), 0o555)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.local, "ro", "inner")).st_mode), 0o555)
        os.mkdir(os.path.join(self.remote, "up"))
        os.chown(os.path.join(self.remote, "up"), user.pw_uid, user.pw_gid)
        rc, out, err = self.direct("cd %s/up\nput -r -p %s/ro\n" % (self.remote, self.local), user=user)
        self.assertEqual(rc, 0, out + err)
        with open(os.path.join(self.remote, "up", "ro", "inner", "f")) as f:
            self.assertEqual(f.read(), "data")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.remote, "up", "ro")).st_mode), 0o555)


class StartupPathTests(PlimoCase):

    def test_host_dir_and_host_file(self):
        os.mkdir(os.path.join(self.remote, "sub"))
        odd = "name with 'quotes' \"and\" #hash"
        self.rfile(odd, b"odd")
        self.rfile("other", b"wrong")
        rc, out, err = self.plimo("-S", self.transport, "-b", "-", "host:%s/sub" % self.remote)
        self.assertEqual(rc, 0, err)
        self.assertIn("Changing to: %s/sub" % self.remote, out)
        rc, out, err = self.plimo("-S", self.transport, "-q", "host:%s/%s" % (self.remote, odd))
        self.assertEqual(rc, 0, out + err)
        with open(os.path.join(self.local, odd), "rb") as f:
            self.assertEqual(f.read(), b"odd")
        rc, out, err = self.plimo("-S", self.transport, "-q", "host:%s/missing" % self.remote)
        self.assertEqual(rc, 1, out + err)
        self.assertIn("not found", err)
        rc, out, err = self.plimo("-S", self.transport, "-q", "host:%s/other" % self.remote, "dest")
        self.assertEqual(rc, 0, out + err)
        with open(os.path.join(self.local, "dest"), "rb") as f:
            self.assertEqual(f.read(), b"wrong")

    def test_transport_arguments(self):
        record = self.path("argv")
        script = self.write_file("record", "#!/bin/sh\nfor a in \"$@\"; do printf '%%s\\n' \"$a\"; done > %s\n"
                                 "exec %s\n" % (record, harness.program("plimo-server")), mode=0o755)
        head = ["-oForwardX11 no", "-oForwardAgent no", "-oPermitLocalCommand no", "-oClearAllForwardings yes"]
        cases = (
            (["-P", "2222", "-C", "-o", "Foo=bar", "-v", "-b", "-", "user@[::1]:"],
             ["-oPort 2222", "-C", "-o", "Foo=bar", "-v", "-obatchmode yes", "-l", "user", "-oProtocol 2", "-s",
              "--", "::1", "sftp"]),
            (["-q", "-s", "/srv/sftp-server", "h"], ["-q", "-oProtocol 2", "--", "h", "/srv/sftp-server"]),
            (["-q", "-s", "other", "h"], ["-q", "-oProtocol 2", "-s", "--", "h", "other"]),
            (["-q", "-1", "a@b@h"], ["-q", "-l", "a@b", "-oProtocol 1", "--", "h"]),
        )
        for args, expect in cases:
            with self.subTest(args=args):
                self.plimo("-S", script, *args)
                with open(record) as f:
                    argv = f.read().split("\n")[:-1]
                if args[1] == "-1":
                    self.assertTrue(argv[-1].endswith("/plimo-server"), argv)
                    argv = argv[:-1]
                self.assertEqual(argv, head + expect)

    def test_usage_errors(self):
        for args in (("-B", "0", "h"), ("-B", "-5", "h"), ("-R", "12x", "h"), ("-l", "0", "h"),
                     ("-l", "104857601", "h"), ("@host",), ()):
            with self.subTest(args=args):
                rc, out, err = self.plimo("-S", self.transport, *args)
                self.assertNotEqual(rc, 0)
                self.assertTrue("usage:" in err or "Invalid" in err or "Missing" in err, err)


class FixtureTests(PlimoCase):
    """The client library against a scripted server."""

    def fixture(self, mode, batch):
        log = self.path("fixture.log")
        if os.path.exists(log):
            os.unlink(log)
        rc, out, err = self.plimo("-v", "-v", "-v", "-B", "32768", batch=batch, direct=FIXTURE,
                                  env={"SFTP_FIXTURE_MODE": mode, "SFTP_FIXTURE_LOG": log})
        with open(log) as f:
            return rc, out, err, f.read().splitlines()

    def test_version0(self):
        data = os.urandom(100000)
        self.rfile("f", data)
        rc, out, err, log = self.fixture("version0", "get %s/f\n" % self.remote)
        self.assertEqual(rc, 0, err)
        with open(os.path.join(self.local, "f"), "rb") as f:
            self.assertEqual(f.read(), data)
        reads = [int(line.split()[3]) for line in log if line.startswith("read")]
        self.assertEqual(max(reads), 20480)
        self.assertFalse([line for line in log if line.startswith("type 17 ")], "STAT sent to version 0")

    def test_short_blocks(self):
        data = os.urandom(50000)
        self.rfile("f", data)
        for mode, size in (("short1000", 1000), ("short100", 512)):
            with self.subTest(mode=mode):
                os.unlink(os.path.join(self.local, "f")) if os.path.exists(os.path.join(self.local, "f")) else None
                rc, out, err, log = self.fixture(mode, "get %s/f\n" % self.remote)
                self.assertEqual(rc, 0, err)
                with open(os.path.join(self.local, "f"), "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertIn("Short data block, re-requesting", err)
                reads = [int(line.split()[3]) for line in log if line.startswith("read")]
                # Once short blocks arrived, new requests ask for that much.
                self.assertIn(size, reads)
                # ...but never less than 512.
                self.assertFalse([n for n in reads if n == 100], reads)

    def test_bad_data_replies_end_the_program(self):
        self.rfile("f", b"z" * 5000)
        for mode, message in (("long", "Received more data than asked for"), ("empty", "Received empty data block")):
            with self.subTest(mode=mode):
                rc, out, err, log = self.fixture(mode, "get %s/f\n" % self.remote)
                self.assertEqual(rc, 255, err)
                self.assertIn(message, err)

    def test_read_failing_part_way_is_a_failure(self):
        self.rfile("f", os.urandom(200000))
        self.rfile("g", b"g")
        rc, out, err, log = self.fixture("readfail", "get %s/f\nget %s/g\n" % (self.remote, self.remote))
        self.assertEqual(rc, 1, err)
        self.assertIn('Couldn\'t read from remote file "%s/f" : Failure' % self.remote, err)
        self.assertFalse(os.path.exists(os.path.join(self.local, "g")))

    def test_suspect_names_are_dropped(self):
        self.rfile("good", b"1")
        rc, out, err, log = self.fixture("slashname", "ls -1 %s\n" % self.remote)
        self.assertEqual(rc, 0, err)
        self.assertRegex(err, 'Server sent suspect path "../evil" during readdir of "%s/?"' % self.remote)
        self.assertIn("good", out)
        self.assertNotIn("../evil\n", out)

    def test_overlong_names_are_not_matched(self):
        self.rfile("good", b"1")
        rc, out, err, log = self.fixture("longname", "ls -1 %s/*\nget %s/n*\n" % (self.remote, self.remote))
        self.assertEqual(rc, 1, err)
        self.assertIn("good", out)
        self.assertNotIn("nnnnnnnn", out)
        self.assertIn("not found", err)

    def test_uploads(self):
        with open(os.path.join(self.local, "empty"), "wb"):
            pass
        with open(os.path.join(self.local, "one"), "wb") as f:
            f.write(b"o" * 32768)
        harness.write_random_file(os.path.join(self.local, "five"), 5 * 32768)
        rc, out, err, log = self.fixture("", "put empty %s/empty\n" % self.remote)
        self.assertEqual(rc, 0, err)
        self.assertFalse([line for line in log if line.startswith("write")], log)
        rc, out, err, log = self.fixture("", "put one %s/one\n" % self.remote)
        self.assertEqual(rc, 0, err)
        writes = [line.split() for line in log if line.startswith("write")]
        self.assertEqual([w[2:] for w in writes], [["0", "32768"]])
        # WRITE ids count on from the OPEN's.
        opens = [line.split() for line in log if line.startswith("type 3 ")]
        self.assertEqual(int(writes[0][1]), int(opens[-1][2]) + 1)
        rc, out, err, log = self.fixture("writefail3", "put five %s/five\nget %s/five back\n"
                                         % (self.remote, self.remote))
        self.assertEqual(rc, 1, err)
        self.assertIn('Couldn\'t write to remote file "%s/five": Failure' % self.remote, err)
        self.assertFalse(os.path.exists(os.path.join(self.local, "back")))

    def test_df_of_an_empty_file_system(self):
        rc, out, err, log = self.fixture("", "df\ndf -i\ndf -h\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.count("  0%\n"), 3, out)

    def test_rename_revision(self):
        self.rfile("a", b"a")
        for mode, expect in (("", "extended posix-rename@velk.dev"), ("rename2", "rename ")):
            with self.subTest(mode=mode):
                src, dst = ("a", "b") if mode == "" else ("b", "a")
                rc, out, err, log = self.fixture(mode, "rename %s/%s %s/%s\n" % (self.remote, src, self.remote, dst))
                self.assertEqual(rc, 0, err)
                self.assertTrue([line for line in log if line.startswith(expect)], log)


if __name__ == "__main__":
    unittest.main()
