"""The daemon's configuration test modes, driven through the servconf helper.

The helper reads a configuration the way the daemon's start-up does (-o lines,
the file, defaults) and runs -t, -T and -C; the dumps are compared whole.
"""

import os
import unittest

import harness

HELPER = harness.helper("servconf")

GOLDEN_CONFIG = """\
# golden configuration
Port 2222
Protocol 2,1
ListenAddress 127.0.0.1
ListenAddress [::1]:2300
HostKey /etc/velk/host_rsa
HostCertificate /etc/velk/host_rsa-cert.pub
HostCertificate /etc/velk/host_dsa-cert.pub
PermitRootLogin without-password
PasswordAuthentication yes
AllowUsers alice bob
AllowUsers carol
DenyGroups nogames
AcceptEnv LANG LC_*
AuthorizedKeysFile /etc/velk/keys/%u .velk/authorized_keys
Subsystem plimo internal-plimo -l VERBOSE
MaxStartups 5:20:50
IPQoS af21 cs1
PermitOpen db.example.org:5432
VersionAddendum built for tests
Banner /etc/issue.net#the banner
Ciphers aes128-ctr,aes256-ctr
LogLevel VERBOSE

Match User alice Address 192.0.2.0/24
    PasswordAuthentication no
    AllowUsers alice
    ForceCommand /usr/bin/backup --serve
    ChrootDirectory /srv/alice
    PermitOpen backup.example.org:873
    X11Forwarding yes
    RhostsRSAAuthentication yes
    Banner /etc/alice-banner
    AuthenticationMethods publickey,password

Match User bob
    MaxSessions 2
"""

# Lines shared by both dumps of the golden configuration; {0} to {5} are the
# places where the Match block for alice changes the output.
GOLDEN_DUMP = """\
port 2222
protocol 2,1
addressfamily any
listenaddress [::1]:2300
listenaddress 127.0.0.1:2222
usepam 0
serverkeybits 1024
logingracetime 120
keyregenerationinterval 3600
x11displayoffset 10
maxauthtries 6
maxsessions 10
clientaliveinterval 0
clientalivecountmax 3
permitrootlogin without-password
ignorerhosts yes
ignoreuserknownhosts no
rhostsrsaauthentication {0}
hostbasedauthentication no
hostbasedusesnamefrompacketonly no
rsaauthentication yes
pubkeyauthentication yes
kerberosauthentication no
kerberosorlocalpasswd yes
kerberosticketcleanup yes
gssapiauthentication no
gssapicleanupcredentials yes
passwordauthentication {1}
kbdinteractiveauthentication no
challengeresponseauthentication yes
printmotd yes
printlastlog yes
x11forwarding {0}
x11uselocalhost yes
strictmodes yes
tcpkeepalive yes
permitemptypasswords no
permituserenvironment no
uselogin no
compression delayed
gatewayports no
usedns yes
allowtcpforwarding yes
useprivilegeseparation yes
pidfile /var/run/velkd.pid
xauthlocation /usr/bin/xauth
ciphers aes128-ctr,aes256-ctr
{2}versionaddendum built for tests
loglevel VERBOSE
syslogfacility AUTH
authorizedkeysfile /etc/velk/keys/%u .velk/authorized_keys
hostkey /etc/velk/host_rsa
hostcertificate /etc/velk/host_rsa-cert.pub
hostcertificate /etc/velk/host_dsa-cert.pub
{3}denygroups nogames
acceptenv LANG
acceptenv LC_*
authenticationmethods{4}
subsystem plimo internal-plimo -l VERBOSE
maxstartups 5:20:50
permittunnel no
ipqos af21 cs1
permitopen {5}
"""

GLOBAL_DUMP = GOLDEN_DUMP.format(
    "no", "yes", "banner /etc/issue.net\n",
    "allowusers alice\nallowusers bob\nallowusers carol\n", "", "db.example.org:5432")
ALICE_DUMP = GOLDEN_DUMP.format(
    "yes", "no",
    "banner /etc/alice-banner\nforcecommand /usr/bin/backup --serve\nchrootdirectory /srv/alice\n",
    "allowusers alice\n", " publickey,password", "backup.example.org:873")


class ServconfTestModes(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        if not os.access(HELPER, os.X_OK):
            self.skipTest("servconf helper is not built")

    def run_helper(self, *args, config=None):
        if config is not None:
            args = args + ("-f", self.write_file("velkd_config", config))
        proc = harness.run([HELPER] + list(args))
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode().replace("\r\n", "\n")

    def test_dump_without_connection(self):
        rc, out, err = self.run_helper("-T", config=GOLDEN_CONFIG)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, GLOBAL_DUMP)

    def test_dump_with_connection_applies_match_blocks(self):
        rc, out, err = self.run_helper(
            "-T", "-C", "user=alice,host=client.example.org,addr=192.0.2.10", config=GOLDEN_CONFIG)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, ALICE_DUMP)

    def test_dump_for_connections_no_block_fits(self):
        # The address block fails for alice from elsewhere; bob gets only his block.
        cases = [
            ("user=alice,host=h,addr=198.51.100.1", GLOBAL_DUMP),
            ("user=bob,host=h,addr=192.0.2.10", GLOBAL_DUMP.replace("maxsessions 10", "maxsessions 2")),
            # Items after an empty one are not read: the -C list stays complete.
            ("user=carol,host=h,addr=192.0.2.10,,user=alice", GLOBAL_DUMP),
        ]
        for spec, want in cases:
            with self.subTest(spec=spec):
                rc, out, err = self.run_helper("-T", "-C", spec, config=GOLDEN_CONFIG)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out, want)

    def test_empty_configuration(self):
        rc, out, _ = self.run_helper("-T", config="")
        self.assertEqual(rc, 0)
        lines = out.splitlines()
        for line in ["port 22", "protocol 2", "addressfamily any", "permitrootlogin yes",
                     "compression delayed", "allowtcpforwarding yes", "useprivilegeseparation yes",
                     "maxstartups 10:30:100", "permittunnel no", "ipqos lowdelay throughput",
                     "authorizedkeysfile .velk/authorized_keys .velk/authorized_keys2",
                     "permitopen any"]:
            self.assertIn(line, lines)
        listen = [l for l in lines if l.startswith("listenaddress ")]
        self.assertTrue(listen)
        self.assertTrue(set(listen) <= {"listenaddress 0.0.0.0:22", "listenaddress [::]:22"}, listen)

    def test_check_mode_prints_nothing(self):
        rc, out, err = self.run_helper("-t", config=GOLDEN_CONFIG)
        self.assertEqual((rc, out, err), (0, "", ""))

    def test_command_line_options_come_first(self):
        rc, out, _ = self.run_helper("-T", "-o", "PasswordAuthentication=no", "-o", "Port 2022",
                                     config="PasswordAuthentication yes\nPort 2223\n")
        self.assertEqual(rc, 0)
        self.assertIn("passwordauthentication no\n", out)
        self.assertIn("port 2022\nport 2223\n", out)
        rc, out, _ = self.run_helper("-T", "-p", "2024", config="Port 2223\n")
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("port 2024\nprotocol"), out[:40])

    def test_refusals(self):
        good = "Port 2222\n"
        cases = [
            (["-T", "-C", "user=alice,host=h"], good, 255,
             "user, host and addr are all required when testing Match configs\n"),
            (["-t", "-C", "user=alice,host=h,addr=192.0.2.1"], good, 255,
             "Config test connection parameter (-C) provided without test mode (-T)\n"),
            (["-T", "-C", "user=alice,colour=red"], good, 1, "Invalid test mode specification colour=red\n"),
            (["-T", "-C", "lport=ssh"], good, 1, "Invalid port 'ssh' in test mode specification lport=ssh\n"),
            (["-t", "-o", "NoSuchKeyword yes"], good, 1,
             "command-line: line 0: Bad configuration option: NoSuchKeyword\n"),
            (["-t", "-o", "Match User x"], good, 255, "Match directive not supported as a command-line option\n"),
            (["-T"], "Foo 1\nPort 2222\nBar 2\nBaz 3\n", 255,
             "{f}: line 1: Bad configuration option: Foo\n{f}: line 3: Bad configuration option: Bar\n"
             "{f}: line 4: Bad configuration option: Baz\n{f}: terminating, 3 bad configuration options\n"),
            (["-T"], "UseDNS Yes\n", 255, "{f} line 1: Bad yes/no argument: Yes\n"),
            (["-T"], "ListenAddress 127.0.0.1\nPort 2222\n", 255,
             "{f} line 2: ports must be specified before ListenAddress.\n"),
            (["-T"], "Match User bob\nPort 2222\n", 255,
             "{f} line 2: Directive 'Port' is not allowed within a Match block\n"),
            (["-T"], "Banner /" + "b" * (4094 - len("Banner /")) + "\n", 255, "{f} line 1 too long\n"),
        ]
        for args, config, status, message in cases:
            with self.subTest(args=args, config=config[:40]):
                rc, out, err = self.run_helper(*args, config=config)
                self.assertEqual(rc, status)
                self.assertEqual(out, "")
                self.assertEqual(err, message.format(f=self.path("velkd_config")))

    def test_longest_line_is_accepted(self):
        path = "/" + "b" * (4093 - len("Banner /"))
        rc, out, _ = self.run_helper("-T", config="Banner " + path + "\n")
        self.assertEqual(rc, 0)
        self.assertIn("banner " + path + "\n", out)

    def test_match_group(self):
        self.require_root()
        harness.ensure_user("velkcfguser", groups=("velkcfgstaff",))
        config = "Match Group velkcfgstaff,!velkcfgbanned\n    MaxAuthTries 2\n"
        spec = "user=velkcfguser,host=h,addr=192.0.2.1"
        rc, out, _ = self.run_helper("-T", "-C", spec, config=config)
        self.assertEqual(rc, 0)
        self.assertIn("maxauthtries 2\n", out)
        rc, out, _ = self.run_helper("-T", "-C", "user=nosuchuser-velk,host=h,addr=192.0.2.1", config=config)
        self.assertEqual(rc, 0)
        self.assertIn("maxauthtries 6\n", out)


if __name__ == "__main__":
    unittest.main()
