"""The user's program as the daemon starts it, for real accounts.

test-helper-session_child runs the daemon's own start-up of a session's
program (forced commands, pipes or a pty, the child's steps, the switch to
the user, chroot, environment, rc files, login records) and relays the
program's output in place of the session channel. Mounts it needs (an
/etc/nologin, a motd, a chroot tree under /srv) live in a mount namespace
of that process only; login records go to files of the test's own.
"""

import os
import pwd
import re
import shutil
import signal
import struct
import subprocess
import unittest

import harness

HELPER = harness.helper("session_child")
USER = "velk-sessc"     # login shell /bin/bash
JAILED = "velk-sessj"   # login shell /bin/sh, for the chroot tree
HOMELESS = "velk-sessn"  # home directory that does not exist
LASTLOG_RECORD = struct.Struct("<i32s256s")
BUSYBOX = "/bin/busybox"


class SessionChildTest(harness.VelkTestCase):

    def setUp(self):
        super().setUp()
        self.require_root()
        if not os.access(HELPER, os.X_OK):
            self.skipTest("test helper not built")
        self.pw = harness.ensure_user(USER, shell="/bin/bash")
        self.clean_home()
        self.addCleanup(self.clean_home)
        self.records = self.path("records")
        os.mkdir(self.records)
        for name in ("utmp", "wtmp", "lastlog"):
            open(os.path.join(self.records, name), "wb").close()

    def clean_home(self):
        for name in (".velk", ".hushlogin", ".Xauthority", "rc.in"):
            p = os.path.join(self.pw.pw_dir, name)
            if os.path.isdir(p):
                shutil.rmtree(p)
            elif os.path.lexists(p):
                os.unlink(p)

    def config(self, extra=""):
        return self.write_file("velkd_config", "UseDNS no\nUsePAM no\nUsePrivilegeSeparation no\n" + extra)

    def run_session(self, *args, user=USER, command=None, config="", input=b"", env=None):
        argv = [HELPER, "-u", user, "-f", self.config(config), "-L", self.records] + list(args)
        if command is not None:
            argv += ["-c", command]
        return harness.run(argv, input=input, env=env, timeout=60)

    def user_file(self, name, text, mode=0o644):
        path = os.path.join(self.pw.pw_dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        os.chown(path, self.pw.pw_uid, self.pw.pw_gid)
        return path

    def etc_overlay(self, files):
        """-O arguments putting files (name -> text) over /etc."""
        upper = self.path("etc-upper")
        os.makedirs(upper, exist_ok=True)
        for name, text in files.items():
            with open(os.path.join(upper, name), "w") as f:
                f.write(text)
        return ["-O", "/etc=" + upper]

    def utmpdump(self, name):
        result = harness.run(["utmpdump", os.path.join(self.records, name)])
        return result.stdout.decode()

    # ---- Commands and shells on pipes ----

    def test_a_command_keeps_stdout_stderr_and_its_exit_status(self):
        result = self.run_session(command="echo out; echo err >&2; id -un; pwd; exit 3")
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stdout.decode(), "out\n%s\n%s\n" % (USER, self.pw.pw_dir))
        self.assertEqual(result.stderr.decode(), "err\n")

    def test_a_command_runs_as_the_shell_with_c_in_an_environment_built_from_scratch(self):
        result = self.run_session(command='echo "argv0=$0"; env', env={"TZ": "UTC0", "VELK_DAEMON_ONLY": "1"})
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[0], "argv0=bash")
        env = dict(line.split("=", 1) for line in lines[1:] if "=" in line)
        self.assertEqual(env["USER"], USER)
        self.assertEqual(env["LOGNAME"], USER)
        self.assertEqual(env["HOME"], self.pw.pw_dir)
        self.assertEqual(env["SHELL"], "/bin/bash")
        self.assertEqual(env["MAIL"], "/var/mail/" + USER)
        self.assertEqual(env["PATH"], "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/usr/local/sbin")
        self.assertEqual(env["TZ"], "UTC0")
        self.assertRegex(env["VELK_CLIENT"], r"^127\.0\.0\.1 \d+ \d+$")
        self.assertRegex(env["VELK_CONNECTION"], r"^127\.0\.0\.1 \d+ 127\.0\.0\.1 \d+$")
        for name in ("VELK_DAEMON_ONLY", "VELK_TTY", "TERM", "DISPLAY", "VELK_ORIGINAL_COMMAND",
                     "VELK_AUTH_SOCK"):
            self.assertNotIn(name, env)

    def test_a_program_killed_by_a_signal_is_reported_as_such(self):
        result = self.run_session(command="kill -USR1 $$")
        self.assertEqual(result.returncode, 128 + signal.SIGUSR1)

    def test_without_a_command_the_login_shell_gets_a_dash_before_its_name(self):
        result = self.run_session(input=b'echo "argv0=$0"\nexit 4\n')
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertIn("argv0=-bash\n", result.stdout.decode())

    def test_a_session_without_a_pty_writes_no_login_records(self):
        self.run_session(command="true")
        for name in ("utmp", "wtmp", "lastlog"):
            self.assertEqual(os.path.getsize(os.path.join(self.records, name)), 0, name)

    # ---- Forced commands and the in-process file-transfer server ----

    def test_forced_commands(self):
        show = 'echo "forced:${VELK_ORIGINAL_COMMAND-none}"'
        cases = [
            ("configuration", "ForceCommand " + show + "\n", [], "ls -l", "forced:ls -l\n"),
            ("key option", "", ["-F", show], "ls -l", "forced:ls -l\n"),
            ("the configuration wins", "ForceCommand echo config\n", ["-F", "echo key"], "ls", "config\n"),
            ("a shell request leaves the original command unset", "ForceCommand " + show + "\n", [], None,
             "forced:none\n"),
            ("no forced command", "", [], show, "forced:none\n"),
        ]
        for name, config, args, command, want in cases:
            with self.subTest(name):
                result = self.run_session(*args, config=config, command=command)
                self.assertEqual(result.stdout.decode(), want, result.stderr)
                self.assertEqual(result.returncode, 0)

    def test_internal_plimo(self):
        ten_words = "internal-plimo -e -l INFO -e -e -e -e -e -h"
        nine_words = "internal-plimo -e -l INFO -e -e -e -e -h"
        cases = [
            # name, forced command, subsystem kind of the request, command, status, stdout, stderr pattern
            ("forced for a subsystem request", "internal-plimo -e -l INFO", 1, "/usr/lib/sftp", 0, "",
             r"session opened for local user velk-sessc from \[127\.0\.0\.1\]"),
            ("forced for a shell request", "internal-plimo -e", 0, None, 1,
             "This service allows plimo connections only.\n", r"^$"),
            ("forced for a command", "internal-plimo", 0, "ls", 1,
             "This service allows plimo connections only.\n", r"^$"),
            ("a longer name is an ordinary command", "internal-plimoX", 1, "x", 127, "", r"internal-plimoX"),
            ("only nine words reach the server", ten_words, 1, "x", 0, "", r"session opened"),
            ("the ninth word still does", nine_words, 1, "x", 1, "", r"usage: internal-plimo"),
            ("a tab does not separate words", "internal-plimo\t-h", 1, "x", 0, "", r"^$"),
            ("a configured subsystem without forcing", None, 2, "internal-plimo -e -l INFO", 0, "",
             r"session closed for local user"),
        ]
        for name, forced, kind, command, status, stdout, stderr in cases:
            with self.subTest(name):
                config = "ForceCommand %s\n" % forced if forced else ""
                result = self.run_session("-k", str(kind), config=config, command=command)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout.decode(), stdout)
                self.assertRegex(result.stderr.decode(), stderr)

    # ---- Pseudo-terminals and login records ----

    def test_a_pty_session_owns_its_terminal_and_is_recorded(self):
        result = self.run_session("-p", "-t", "xterm", "-w", "30,100",
                                  command='tty; stat -c "%U %G %a" $(tty); stty size; echo "$TERM $VELK_TTY"')
        self.assertEqual(result.returncode, 0, result.stdout)
        lines = result.stdout.decode().replace("\r\n", "\n").splitlines()
        tty = lines[0]
        self.assertRegex(tty, r"^/dev/pts/\d+$")
        self.assertEqual(lines[1:4], ["%s tty 620" % USER, "30 100", "xterm " + tty])

        line, ident = tty[len("/dev/"):], tty[-4:]
        history = [l for l in self.utmpdump("wtmp").splitlines() if l.startswith("[")]
        self.assertEqual(len(history), 2, history)
        self.assertRegex(history[0], r"^\[7\] \[\d+\] \[%s\] \[%s *\] \[%s *\] \[127\.0\.0\.1 *\]" %
                         (re.escape(ident), USER, re.escape(line)))
        self.assertRegex(history[1], r"^\[8\] \[\d+\] \[%s\] \[%s *\] \[%s *\] \[ *\]" %
                         (re.escape(ident), USER, re.escape(line)))
        current = [l for l in self.utmpdump("utmp").splitlines() if l.startswith("[")]
        self.assertEqual(len(current), 1)
        self.assertTrue(current[0].startswith("[8] "), current)

        last = harness.run(["last", "-w", "-f", os.path.join(self.records, "wtmp")]).stdout.decode()
        self.assertRegex(last, r"%s +%s +127\.0\.0\.1" % (USER, re.escape(line)))

        with open(os.path.join(self.records, "lastlog"), "rb") as f:
            f.seek(self.pw.pw_uid * LASTLOG_RECORD.size)
            when, ll_line, ll_host = LASTLOG_RECORD.unpack(f.read(LASTLOG_RECORD.size))
        self.assertGreater(when, 0)
        self.assertEqual(ll_line.rstrip(b"\0").decode(), line)
        self.assertEqual(ll_host.rstrip(b"\0").decode(), "127.0.0.1")

    def test_the_second_login_prints_the_first_ones_time_and_host_and_the_motd(self):
        motd = self.etc_overlay({"motd": "Welcome to the velk test host.\n"})
        config = "PrintMotd yes\nPrintLastLog yes\n"
        first = self.run_session("-p", *motd, config=config, input=b"exit\n").stdout.decode()
        second = self.run_session("-p", *motd, config=config, input=b"exit\n").stdout.decode()
        self.assertIn("Welcome to the velk test host.", first)
        self.assertNotIn("Last login:", first)
        self.assertRegex(second, r"Last login: \w{3} \w{3} +\d+ \d\d:\d\d:\d\d \d{4} from 127\.0\.0\.1\r+\n")
        self.assertIn("Welcome to the velk test host.", second)

        self.user_file(".hushlogin", "")
        quiet = self.run_session("-p", *motd, config=config, input=b"exit\n").stdout.decode()
        self.assertNotIn("Last login:", quiet)
        self.assertNotIn("Welcome", quiet)

        with_command = self.run_session("-p", *motd, config=config, command="echo done").stdout.decode()
        self.assertNotIn("Welcome", with_command)
        self.assertIn("done", with_command)

    # ---- Refusals and the password change ----

    def test_nologin_refuses_everyone_but_root(self):
        nologin = self.etc_overlay({"nologin": "Down for maintenance.\n"})
        result = self.run_session(*nologin, command="echo ran")
        self.assertEqual(result.returncode, 254)
        self.assertEqual(result.stdout.decode(), "")
        self.assertIn("Down for maintenance.\n", result.stderr.decode())
        self.assertIn("User %s not allowed because /etc/nologin exists" % USER, result.stderr.decode())

        root = self.run_session(*nologin, user="root", command="echo ran")
        self.assertEqual(root.returncode, 0, root.stderr)
        self.assertEqual(root.stdout.decode(), "ran\n")

    def test_an_expired_password_runs_the_password_program_only_on_a_pty(self):
        result = self.run_session("-P", command="echo ran")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.decode(), "")
        self.assertEqual(result.stderr.decode(),
                         "WARNING: Your password has expired.\nPassword change required but no TTY available.\n")

        # The password program asks for the current password; a wrong one
        # ends it without a change, and the command never runs.
        on_pty = self.run_session("-P", "-p", "-W", "password:", command="echo ran", input=b"not-the-password\n")
        out = on_pty.stdout.decode().replace("\r\n", "\n")
        self.assertTrue(out.startswith("WARNING: Your password has expired.\n"
                                       "You must change your password now and login again!\n"), out)
        self.assertIn("Changing password for %s." % USER, out)
        self.assertIn("password unchanged", out)
        self.assertNotEqual(on_pty.returncode, 0)
        self.assertNotIn("ran", out)

    def test_a_missing_home_directory_is_reported_and_the_program_still_runs(self):
        harness.ensure_user(HOMELESS, shell="/bin/sh", home="/nonexistent-velk", system=True)
        result = self.run_session(user=HOMELESS, command="echo ran")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode(), "ran\n")
        self.assertEqual(result.stderr.decode(),
                         "Could not chdir to home directory /nonexistent-velk: No such file or directory\n")

    # ---- ChrootDirectory ----

    def jail(self, mode=0o755):
        """A root-owned tree with busybox as /bin/sh, mounted at /srv/jail/<user> by the helper."""
        if not os.access(BUSYBOX, os.X_OK):
            self.skipTest("busybox-static is not installed")
        harness.ensure_user(JAILED, shell="/bin/sh")
        root = self.path("jail")
        os.makedirs(os.path.join(root, "bin"))
        shutil.copy(BUSYBOX, os.path.join(root, "bin", "busybox"))
        os.symlink("busybox", os.path.join(root, "bin", "sh"))
        os.makedirs(os.path.join(root, "inner", "bin"))
        shutil.copy(BUSYBOX, os.path.join(root, "inner", "bin", "busybox"))
        os.symlink("busybox", os.path.join(root, "inner", "bin", "sh"))
        os.chmod(root, mode)
        return ["-T", "/srv", "-B", "%s=/srv/jail/%s" % (root, JAILED)]

    def test_chroot_into_a_root_owned_tree(self):
        mounts = self.jail()
        result = self.run_session(*mounts, user=JAILED, config="ChrootDirectory /srv/jail/%u\n",
                                  command="pwd; /bin/busybox ls /; id -u")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(),
                         "/\nbin\ninner\n%d\n" % pwd.getpwnam(JAILED).pw_uid)
        self.assertEqual(result.stderr.decode(), "", "no message about the home directory inside a chroot")

    def test_chroot_refuses_a_writable_or_foreign_component(self):
        path = "/srv/jail/" + JAILED
        cases = [
            ("group-writable chroot directory", 0o775, "/srv/jail/%u", None,
             'bad ownership or modes for chroot directory "%s"' % path),
            ("group-writable component", 0o775, "/srv/jail/%u/inner", None,
             'bad ownership or modes for chroot directory component "%s/"' % path),
            ("world-writable chroot directory", 0o757, "/srv/jail/%u", None,
             'bad ownership or modes for chroot directory "%s"' % path),
            ("owned by the user", 0o755, "/srv/jail/%u", "user",
             'bad ownership or modes for chroot directory "%s"' % path),
            ("not a directory", 0o755, "/srv/jail/%u/bin/busybox", None,
             'chroot path "%s/bin/busybox" is not a directory' % path),
            ("missing", 0o755, "/srv/jail/%u/missing", None, 'stat\\("%s/missing"\\)' % path),
            ("relative", 0o755, "srv/jail", None, "chroot path does not begin at root"),
        ]
        for name, mode, directory, owner, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("jail"), ignore_errors=True)
                mounts = self.jail(mode)
                if owner == "user":
                    jailed = pwd.getpwnam(JAILED)
                    os.chown(self.path("jail"), jailed.pw_uid, jailed.pw_gid)
                result = self.run_session(*mounts, user=JAILED, config="ChrootDirectory %s\n" % directory,
                                          command="echo ran")
                self.assertEqual(result.returncode, 255)
                self.assertEqual(result.stdout.decode(), "")
                self.assertRegex(result.stderr.decode(), message)

    # ---- rc files and xauth ----

    def test_the_x11_cookie_goes_to_xauth_or_to_the_users_rc_script(self):
        if not os.access("/usr/bin/xauth", os.X_OK):
            self.skipTest("xauth is not installed")
        config = "XAuthLocation /usr/bin/xauth\n"
        cookie = "0123456789abcdef0123456789abcdef"
        result = self.run_session("-x", "MIT-MAGIC-COOKIE-1:" + cookie, config=config,
                                  command="echo $DISPLAY; xauth list")
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout.decode().splitlines()
        self.assertEqual(out[0], "localhost:10.0")
        self.assertEqual(len(out), 2, out)
        self.assertRegex(out[1], r"/unix:10 +MIT-MAGIC-COOKIE-1 +%s$" % cookie)

        self.clean_home()
        self.user_file(".velk/rc", "cat > $HOME/rc.in\n")
        result = self.run_session("-x", "MIT-MAGIC-COOKIE-1:" + cookie, config=config,
                                  command="cat $HOME/rc.in; xauth list")
        self.assertEqual(result.stdout.decode(), "MIT-MAGIC-COOKIE-1 %s\n" % cookie, result.stderr)

    def test_a_cookie_carrying_xauth_commands_is_never_passed_on(self):
        if not os.access("/usr/bin/xauth", os.X_OK):
            self.skipTest("xauth is not installed")
        config = "XAuthLocation /usr/bin/xauth\n"
        injected = "00ff\nadd evil/unix:99 MIT-MAGIC-COOKIE-1 00"
        result = self.run_session("-x", "MIT-MAGIC-COOKIE-1:" + injected, config=config,
                                  command="xauth list; echo end")
        self.assertEqual(result.stdout.decode(), "end\n", result.stderr)
        self.assertIn("Ignoring invalid X11 authentication data", result.stderr.decode())

        self.user_file(".velk/rc", "cat > $HOME/rc.in\n")
        result = self.run_session("-x", "MIT-MAGIC-COOKIE-1:" + injected, config=config,
                                  command="cat $HOME/rc.in; echo end")
        self.assertEqual(result.stdout.decode(), "end\n", result.stderr)


if __name__ == "__main__":
    unittest.main()
