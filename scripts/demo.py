#!/usr/bin/python3
"""The main job: velkd on a loopback port with fresh host keys and a
configuration of its own, and velk logging in to it with a fresh key and
running a command. Run as root (the daemon switches to the demo account);
exits 0 only when the command's output came back.

The demo account (velk-demo, which logs in by key only: its password hash is
"*") and the daemon's unprivileged account (velkd, with /var/empty) are
created once when missing; every run makes a new user key and puts its public
half in the account's authorized-keys file."""

import os
import pwd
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


def ensure_demo_user():
    try:
        subprocess.run(["id", DEMO_USER], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        subprocess.run(["useradd", "-m", "-s", "/bin/sh", DEMO_USER], check=True)
    # Key-only: "*" matches no password, and is not a locked account.
    subprocess.run(["usermod", "-p", "*", DEMO_USER], check=True)
    return pwd.getpwnam(DEMO_USER)


def authorize_fresh_key(keygen, directory, account):
    """A new user key; its public half becomes the account's only authorized key."""
    key = os.path.join(directory, "id_ecdsa")
    subprocess.run([keygen, "-q", "-t", "ecdsa", "-N", "", "-C", "velk demo", "-f", key], check=True,
                   timeout=TIMEOUT)
    velk_dir = os.path.join(account.pw_dir, ".velk")
    os.makedirs(velk_dir, mode=0o700, exist_ok=True)
    with open(key + ".pub") as f:
        authorized = write(os.path.join(velk_dir, "authorized_keys"), f.read(), mode=0o600)
    for path in (velk_dir, authorized):
        os.chown(path, account.pw_uid, account.pw_gid)
    return key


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
              "UsePrivilegeSeparation yes", "UsePAM no", "PubkeyAuthentication yes",
              "AuthorizedKeysFile .velk/authorized_keys", "PasswordAuthentication no", "LogLevel INFO"]
    return write(os.path.join(directory, "velkd_config"), "\n".join(lines) + "\n")


def log_in(bindir, directory, port, identity):
    with open(os.path.join(directory, "velk_host_ecdsa_key.pub")) as f:
        key_type, blob = f.read().split()[:2]
    known = write(os.path.join(directory, "known_hosts"), "[127.0.0.1]:%d %s %s\n" % (port, key_type, blob))
    config = write(os.path.join(directory, "velk_config"), "")
    argv = [os.path.join(bindir, "velk"), "-F", config, "-p", str(port), "-l", DEMO_USER, "-i", identity,
            "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
            "-o", "UserKnownHostsFile=%s" % known, "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=yes", "127.0.0.1", COMMAND]
    env = {k: v for k, v in os.environ.items() if k != "VELK_AUTH_SOCK"}
    print("$ velk -p %d -l %s -i %s 127.0.0.1 '%s'" % (port, DEMO_USER, identity, COMMAND))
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
    daemon = None
    log_path = os.path.join(directory, "velkd.log")
    try:
        ensure_privsep()
        account = ensure_demo_user()
        keygen = os.path.join(bindir, "velk-keygen")
        keys = make_host_keys(keygen, directory)
        identity = authorize_fresh_key(keygen, directory, account)
        port = free_port()
        config = daemon_config(directory, port, keys)
        with open(log_path, "wb") as log:
            daemon = subprocess.Popen([os.path.join(bindir, "velkd"), "-D", "-e", "-f", config],
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        print("velkd listening on 127.0.0.1 port %d (pid %d)" % (port, daemon.pid))
        if not wait_for_port(port, daemon, time.monotonic() + TIMEOUT):
            raise RuntimeError("velkd did not start")
        result = log_in(bindir, directory, port, identity)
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
        print("the login demo runs as root: it creates the account %s and velkd switches to it" % DEMO_USER,
              file=sys.stderr)
        return 1
    return run_demo(bindir)


if __name__ == "__main__":
    sys.exit(main())
