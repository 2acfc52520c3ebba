#!/usr/bin/python3
"""The main job: velkd on a loopback port with fresh host keys and a
configuration of its own, and velk logging in to it with a password and
running a command. Run as root (the daemon checks system passwords and
switches to the demo account); exits 0 only when the command's output came
back.

The demo account (velk-demo) and the daemon's unprivileged account (velkd, with
/var/empty) are created once when missing; the demo account gets a new random password
on every run; velk receives it through an askpass program that reads it from
the environment, so it is never written to a file."""

import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PROGRAMS = ["velkd", "velk", "plimo", "plimo-server", "duvex", "velk-agent", "velk-add",
            "velk-pkcs11-helper", "velk-keygen", "velk-keyscan", "velk-keysign"]
DEMO_USER = "velk-demo"
COMMAND = "echo hello from velkd; uname -a"
TIMEOUT = 60

ASKPASS = """#!/bin/sh
printf '%s\\n' "$VELK_DEMO_PASSWORD"
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def ensure_demo_user(password):
    try:
        subprocess.run(["id", DEMO_USER], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        subprocess.run(["useradd", "-m", "-s", "/bin/sh", DEMO_USER], check=True)
    subprocess.run(["chpasswd"], input=("%s:%s\n" % (DEMO_USER, password)).encode(), check=True)


def ensure_privsep():
    """The directory and account the daemon's unprivileged child uses, as the install step makes them."""
    os.makedirs("/var/empty", mode=0o755, exist_ok=True)
    os.chown("/var/empty", 0, 0)
    os.chmod("/var/empty", 0o755)
    try:
        subprocess.run(["id", "velkd"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        subprocess.run(["useradd", "-r", "-M", "-d", "/var/empty", "-s", "/usr/sbin/nologin", "velkd"], check=True)


def make_host_keys(keygen, directory):
    keys = []
    for key_type, name in (("ecdsa", "velk_host_ecdsa_key"), ("rsa", "velk_host_rsa_key")):
        path = os.path.join(directory, name)
        subprocess.run([keygen, "-q", "-t", key_type, "-N", "", "-f", path], check=True, timeout=TIMEOUT)
        keys.append(path)
    return keys


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def daemon_config(directory, port, keys):
    lines = ["Port %d" % port, "ListenAddress 127.0.0.1"] + ["HostKey %s" % k for k in keys]
    lines += ["PidFile %s" % os.path.join(directory, "velkd.pid"),
              # PAM stays out of the demo: the password is checked against the shadow file.
              "UsePrivilegeSeparation yes", "UsePAM no", "PasswordAuthentication yes", "LogLevel INFO"]
    return write(os.path.join(directory, "velkd_config"), "\n".join(lines) + "\n")


def log_in(bindir, directory, port, password):
    with open(os.path.join(directory, "velk_host_ecdsa_key.pub")) as f:
        key_type, blob = f.read().split()[:2]
    known = write(os.path.join(directory, "known_hosts"), "[127.0.0.1]:%d %s %s\n" % (port, key_type, blob))
    askpass = write(os.path.join(directory, "askpass"), ASKPASS, mode=0o700)
    config = write(os.path.join(directory, "velk_config"), "")
    argv = [os.path.join(bindir, "velk"), "-F", config, "-p", str(port), "-l", DEMO_USER,
            "-o", "UserKnownHostsFile=%s" % known, "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=yes", "127.0.0.1", COMMAND]
    env = dict(os.environ, DISPLAY=os.environ.get("DISPLAY", ":0"), VELK_ASKPASS=askpass,
               VELK_DEMO_PASSWORD=password)
    print("$ velk -p %d -l %s 127.0.0.1 '%s'" % (port, DEMO_USER, COMMAND))
    # A session of its own: without a terminal the password goes to the askpass program.
    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=TIMEOUT, start_new_session=True)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run_demo(bindir):
    directory = tempfile.mkdtemp(prefix="velk-demo-")
    os.chmod(directory, 0o755)
    password = "demo-" + secrets.token_urlsafe(16)
    daemon = None
    log_path = os.path.join(directory, "velkd.log")
    try:
        ensure_privsep()
        ensure_demo_user(password)
        keys = make_host_keys(os.path.join(bindir, "velk-keygen"), directory)
        port = free_port()
        config = daemon_config(directory, port, keys)
        with open(log_path, "wb") as log:
            daemon = subprocess.Popen([os.path.join(bindir, "velkd"), "-D", "-e", "-f", config],
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        print("velkd listening on 127.0.0.1 port %d (pid %d)" % (port, daemon.pid))
        if not wait_for_port(port, daemon, time.monotonic() + TIMEOUT):
            raise RuntimeError("velkd did not start")
        result = log_in(bindir, directory, port, password)
        sys.stdout.write(result.stdout.decode(errors="replace"))
        if result.returncode != 0 or b"hello from velkd" not in result.stdout:
            sys.stderr.write(result.stderr.decode(errors="replace"))
            raise RuntimeError("the login failed (velk exited %d)" % result.returncode)
        print("velk exited %d; the demo worked" % result.returncode)
        return 0
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        print("demo failed: %s" % e, file=sys.stderr)
        if os.path.exists(log_path):
            with open(log_path, "rb") as f:
                sys.stderr.write("velkd log:\n" + f.read().decode(errors="replace")[-4000:])
        return 1
    finally:
        if daemon is not None:
            stop(daemon)
        shutil.rmtree(directory, ignore_errors=True)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-release")
    bindir = os.path.join(build, "bin")
    built = [p for p in PROGRAMS if os.access(os.path.join(bindir, p), os.X_OK)]
    print("built programs: %s" % (", ".join(built) if built else "none yet"))
    missing = [p for p in ("velkd", "velk", "velk-keygen") if p not in built]
    if missing:
        print("the login demo needs %s in %s" % (", ".join(missing), bindir), file=sys.stderr)
        return 1
    if os.geteuid() != 0:
        print("the login demo runs as root: it creates the account %s and velkd checks its password" % DEMO_USER,
              file=sys.stderr)
        return 1
    return run_demo(bindir)


if __name__ == "__main__":
    sys.exit(main())
