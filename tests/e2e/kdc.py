"""A private MIT Kerberos KDC for one test.

Kdc(directory, port) writes its own krb5.conf and kdc.conf, creates the
database (kdb5_util create -s), the principals of the users and of
host/localhost and host/<host name> with a keytab of the host keys, and runs
krb5kdc -n on 127.0.0.1. env() gives KRB5_CONFIG, KRB5_KDC_PROFILE and
KRB5_KTNAME for the daemon; kinit() puts a forwardable ticket into a private
KRB5CCNAME. The client names host/localhost while the daemon's acceptor is
host@<its own host name>: ignore_acceptor_hostname lets that acceptor take
any host key of the keytab.
"""

import contextlib
import os
import socket
import subprocess
import time

import harness

REALM = "VELK.TEST"

KRB5_CONF = """[libdefaults]
    default_realm = {realm}
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    ignore_acceptor_hostname = {ignore}
    forwardable = true
    udp_preference_limit = 1
{extra}
[realms]
    {realm} = {{
        kdc = 127.0.0.1:{port}
    }}
[domain_realm]
    localhost = {realm}
    {host} = {realm}
"""

KDC_CONF = """[kdcdefaults]
    kdc_listen = 127.0.0.1:{port}
    kdc_tcp_listen = 127.0.0.1:{port}
[realms]
    {realm} = {{
        database_name = {dir}/principal
        key_stash_file = {dir}/stash
        acl_file = {dir}/kadm5.acl
        max_life = 1h
        max_renewable_life = 1h
        supported_enctypes = aes256-cts-hmac-sha1-96:normal
    }}
[logging]
    kdc = FILE:{dir}/kdc.log
"""


def host_name():
    return socket.gethostname()


class Kdc:
    def __init__(self, test, directory, ignore_acceptor_hostname=True, krb5_extra=""):
        self.test = test
        self.dir = directory
        os.makedirs(directory, mode=0o755, exist_ok=True)
        self.krb5_conf = os.path.join(directory, "krb5.conf")
        self.kdc_conf = os.path.join(directory, "kdc.conf")
        self.keytab = os.path.join(directory, "host.keytab")
        self.proc = None
        self.choose_port(ignore_acceptor_hostname, krb5_extra)
        with open(os.path.join(directory, "kadm5.acl"), "w") as f:
            f.write("")

    def choose_port(self, ignore_acceptor_hostname=True, extra=""):
        # The KDC listens on UDP as well as TCP.
        self.port = harness.free_port(udp=True)
        self.write_krb5_conf(ignore_acceptor_hostname, extra)
        with open(self.kdc_conf, "w") as f:
            f.write(KDC_CONF.format(port=self.port, realm=REALM, dir=self.dir))

    def write_krb5_conf(self, ignore_acceptor_hostname=True, extra=""):
        self.krb5_settings = (ignore_acceptor_hostname, extra)
        with open(self.krb5_conf, "w") as f:
            f.write(KRB5_CONF.format(realm=REALM, port=self.port, host=host_name(), extra=extra,
                                     ignore="true" if ignore_acceptor_hostname else "false"))
        os.chmod(self.krb5_conf, 0o644)

    def env(self, ccache=None):
        e = {"KRB5_CONFIG": self.krb5_conf, "KRB5_KDC_PROFILE": self.kdc_conf, "KRB5_KTNAME": self.keytab,
             "KRB5RCACHETYPE": "none"}
        if ccache is not None:
            e["KRB5CCNAME"] = ccache
        return e

    def _run(self, argv, input=None):
        env = dict(os.environ)
        env.update(self.env())
        result = subprocess.run(argv, env=env, input=input, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=60)
        if result.returncode != 0:
            raise RuntimeError("%s: %s" % (" ".join(argv), result.stdout.decode(errors="replace")))
        return result.stdout.decode(errors="replace")

    def kadmin(self, query):
        return self._run(["kadmin.local", "-r", REALM, "-q", query])

    def start(self, users=(), host_principals=("localhost", None)):
        """Creates the database and principals (users: (name, password) pairs;
        None in host_principals stands for this machine's name), then runs the KDC."""
        self._run(["kdb5_util", "create", "-s", "-r", REALM, "-P", "velk-master-key"])
        for name, password in users:
            self.kadmin("addprinc -pw %s %s" % (password, name))
        for host in host_principals:
            principal = "host/%s" % (host or host_name())
            self.kadmin("addprinc -randkey %s" % principal)
            self.kadmin("ktadd -k %s %s" % (self.keytab, principal))
        os.chmod(self.keytab, 0o600)
        for attempt in range(5):
            env = dict(os.environ)
            env.update(self.env())
            log = open(os.path.join(self.dir, "krb5kdc.out"), "ab")
            self.proc = self.test.procs.start(["krb5kdc", "-n", "-r", REALM], env=env, stdout=log, stderr=log)
            log.close()
            try:
                harness.wait_for_port(self.port, proc=self.proc)
                return self
            except RuntimeError:
                # Another program took the free port first: another one.
                text = self.logs()
                if attempt == 4 or "Address already in use" not in text:
                    raise RuntimeError("krb5kdc exited with %s:\n%s" % (self.proc.returncode, text[-3000:]))
                self.test.procs.stop(self.proc)
                for name in ("krb5kdc.out", "kdc.log"):
                    with contextlib.suppress(OSError):
                        os.unlink(os.path.join(self.dir, name))
                self.choose_port(*self.krb5_settings)
        return self

    def logs(self):
        text = ""
        for name in ("krb5kdc.out", "kdc.log"):
            with contextlib.suppress(OSError), open(os.path.join(self.dir, name), errors="replace") as f:
                text += f.read()
        return text

    def kinit(self, principal, password, ccache, uid=None, forwardable=True):
        """A ticket for principal in ccache (a FILE: name), owned by uid when given."""
        argv = ["kinit"] + (["-f"] if forwardable else []) + ["-c", ccache, principal]
        self._run(argv, input=(password + "\n").encode())
        path = ccache[5:] if ccache.startswith("FILE:") else ccache
        if uid is not None:
            os.chown(path, uid, -1)
        return ccache

    def stop(self):
        if self.proc is not None:
            self.test.procs.stop(self.proc)
            self.proc = None


def start_kdc(test, users=(), host_principals=("localhost", None), **kwargs):
    """A running Kdc in test's directory; stopped with the test's processes."""
    kdc = Kdc(test, os.path.join(test.tmp, "kdc"), **kwargs)
    return kdc.start(users, host_principals)


def wait_until(predicate, timeout=harness.DEFAULT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False
