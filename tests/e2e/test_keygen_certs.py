"""velk-keygen certificates and revocation lists end to end.

Certificates made with -s are read back by asyncssh (which checks the CA
signature while importing them, once told our names for the version 01
algorithms) and printed with -L; revocation lists made with -k and -u are
decoded byte by byte by a decoder written here from the file format, and
checked with -Q. Times are read and shown in UTC (TZ is fixed).
"""

import base64
import calendar
import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh
    from asyncssh.dsa import _DSAKey
    from asyncssh.ecdsa import _ECKey
    from asyncssh.public_key import register_certificate_alg
    from asyncssh.rsa import RSAKey

KEYGEN = harness.program("velk-keygen")
KEYTOOL = harness.helper("keytool")
TYPES = ("rsa", "dsa", "ecdsa")
ALL_FLAGS = ["permit-X11-forwarding", "permit-agent-forwarding", "permit-port-forwarding", "permit-pty",
             "permit-user-rc"]
U64_MAX = 2 ** 64 - 1
KEYS = None


AT = "@" + harness.vendor_domain()

for _alg, _handler in ((b"ssh-rsa", RSAKey), (b"ssh-dss", _DSAKey), (b"ecdsa-sha2-nistp256", _ECKey)):
    register_certificate_alg(1, _alg, _alg + b"-cert-v01" + AT.encode(), _handler,
                             harness.asyncssh_certificate_class(), True)


def setUpModule():
    global KEYS
    KEYS = tempfile.mkdtemp(prefix="velk-certs-keys-")
    os.chmod(KEYS, 0o755)
    for t in TYPES:
        harness.make_key(os.path.join(KEYS, "ca_" + t), t, comment="ca " + t)
        harness.make_key(os.path.join(KEYS, "id_" + t), t, comment="user key " + t)


def tearDownModule():
    if KEYS is not None:
        shutil.rmtree(KEYS, ignore_errors=True)


def utc(text):
    return calendar.timegm(time.strptime(text, "%Y%m%d%H%M%S"))


def blob_of_file(path):
    with open(path) as f:
        return base64.b64decode(f.read().split()[1])


def md5_hex(blob):
    return ":".join("%02x" % b for b in hashlib.md5(blob).digest())


# ---- an independent reader of the revocation-list format ----

class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return int.from_bytes(self.take(4), "big")

    def u64(self):
        return int.from_bytes(self.take(8), "big")

    def string(self):
        return self.take(self.u32())

    def done(self):
        return self.pos == len(self.data)


def decode_krl(data):
    """{"version", "date", "flags", "comment", "sections": [(type, decoded)]}; a
    certificates section decodes to (CA blob, [(subsection type, value)])."""
    r = Reader(data)
    assert r.take(8) == b"VELKKRL\n"
    out = {"format": r.u32(), "version": r.u64(), "date": r.u64(), "flags": r.u64()}
    assert r.string() == b""
    out["comment"] = r.string().decode()
    sections = []
    while not r.done():
        t, contents = r.u8(), r.string()
        c = Reader(contents)
        if t == 1:
            ca = c.string()
            assert c.string() == b""
            subs = []
            while not c.done():
                st, body = c.u8(), Reader(c.string())
                if st == 0x20:
                    value = []
                    while not body.done():
                        value.append(body.u64())
                elif st == 0x21:
                    value = (body.u64(), body.u64())
                elif st == 0x22:
                    value = (body.u64(), int.from_bytes(body.string(), "big"))
                elif st == 0x23:
                    value = []
                    while not body.done():
                        value.append(body.string().decode())
                else:
                    raise ValueError("subsection %#x" % st)
                assert body.done()
                subs.append((st, value))
            sections.append((1, (ca, subs)))
        elif t in (2, 3):
            blobs = []
            while not c.done():
                blobs.append(c.string())
            sections.append((t, blobs))
        else:
            raise ValueError("section %d" % t)
    out["sections"] = sections
    return out


def serials_of(subs):
    """The revoked serials of one certificates section as sorted [first, last] ranges, and its key ids."""
    serials, ids = set(), []
    ranges = []
    for st, value in subs:
        if st == 0x20:
            serials.update(value)
        elif st == 0x21:
            ranges.append(value)
        elif st == 0x22:
            base, bits = value
            serials.update(base + i for i in range(bits.bit_length()) if bits >> i & 1)
        elif st == 0x23:
            ids += value
    ranges += [(s, s) for s in serials]
    merged = []
    for lo, hi in sorted(ranges):
        if merged and lo <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(hi, merged[-1][1]))
        else:
            merged.append((lo, hi))
    return merged, ids


class CertsCase(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        self.require_program(KEYGEN)

    def keygen(self, *args, input=None):
        env = harness.program_env({"TZ": "UTC"})
        proc = subprocess.run([KEYGEN] + [str(a) for a in args], input=input, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=None if input is not None else subprocess.DEVNULL,
                              env=env, timeout=120, cwd=self.tmp)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def subject(self, t, name=None):
        """A copy of the public key of type t in the test's directory."""
        path = self.path((name or "id_" + t) + ".pub")
        shutil.copyfile(os.path.join(KEYS, "id_" + t + ".pub"), path)
        return path

    def sign(self, t="rsa", ca="ecdsa", *args, name=None):
        """(certificate file, stderr) of -s with the given arguments; fails the test on an error."""
        pub = self.subject(t, name)
        rc, out, err = self.keygen("-s", os.path.join(KEYS, "ca_" + ca), "-I", "id-" + t, *args, pub)
        self.assertEqual(rc, 0, err)
        return pub[:-len(".pub")] + "-cert.pub", err

    def fatal(self, *args, input=None):
        rc, out, err = self.keygen(*args, input=input)
        self.assertEqual(rc, 255, err)
        return err

    def cert(self, path):
        with open(path) as f:
            return asyncssh.import_certificate(f.read())


class SignTest(CertsCase):

    def test_every_type_signs_every_type_and_asyncssh_reads_them(self):
        for ca in TYPES:
            for t in TYPES:
                for host in (False, True):
                    with self.subTest(ca=ca, subject=t, host=host):
                        args = ["-z", 99, "-n", "p1,p2", "-V", "20300101:20310101"] + (["-h"] if host else [])
                        path, err = self.sign(t, ca, *args, name="%s_by_%s_%d" % (t, ca, host))
                        cert = self.cert(path)  # checks the CA signature
                        self.assertEqual(cert.signing_key.public_data, blob_of_file(os.path.join(KEYS, "ca_" + ca + ".pub")))
                        self.assertEqual(cert.key.public_data, blob_of_file(os.path.join(KEYS, "id_" + t + ".pub")))
                        self.assertEqual(cert._cert_type, 2 if host else 1)
                        self.assertEqual((cert._key_id, cert._serial, cert.principals), ("id-" + t, 99, ["p1", "p2"]))
                        self.assertEqual((cert._valid_after, cert._valid_before),
                                         (utc("20300101000000"), utc("20310101000000")))
                        self.assertEqual(sorted(cert.options), [] if host else sorted(ALL_FLAGS))
                        # -L shows what asyncssh read.
                        rc, out, _ = self.keygen("-L", "-f", path)
                        self.assertEqual(rc, 0)
                        self.assertIn('        Key ID: "id-%s"\n        Serial: 99\n' % t, out)
                        self.assertIn("        Type: %s %s certificate\n" % (cert.algorithm.decode(),
                                                                           "host" if host else "user"), out)
                        self.assertIn("        Principals: \n                p1\n                p2\n", out)
                        self.assertIn("        Valid: from 2030-01-01T00:00:00 to 2031-01-01T00:00:00\n", out)
                        kind = "host" if host else "user"
                        self.assertIn('Signed %s key %s: id "id-%s" serial 99 for p1,p2 valid from '
                                      '2030-01-01T00:00:00 to 2031-01-01T00:00:00' % (kind, path, t), err)

    def test_version_00_certificates(self):
        for t, name in (("rsa", "ssh-rsa-cert-v00"), ("dsa", "ssh-dss-cert-v00")):
            for how in ("v00", "V00", name + AT):
                with self.subTest(subject=t, t=how):
                    path, _ = self.sign(t, "rsa", "-t", how)
                    with open(path) as f:
                        self.assertEqual(f.read().split()[0], name + AT)
        err = self.fatal("-s", os.path.join(KEYS, "ca_rsa"), "-I", "x", "-t", "v00", self.subject("ecdsa"))
        self.assertIn("Could not upgrade key %s to certificate" % self.path("id_ecdsa.pub"), err)
        rc, out, err = self.keygen("-s", os.path.join(KEYS, "ca_rsa"), "-I", "x", "-t", "rsa", self.subject("rsa"))
        self.assertEqual((rc, err), (1, "unknown key type rsa\n"))

    def test_output_names_and_comments(self):
        rows = [("id_rsa.pub", "id_rsa-cert.pub"), ("key.pubx", "key.pubx-cert.pub"), ("plain", "plain-cert.pub"),
                ("a.pub.pub", "a.pub-cert.pub")]
        for name, expect in rows:
            with self.subTest(name=name):
                shutil.copyfile(os.path.join(KEYS, "id_rsa.pub"), self.path(name))
                rc, _, err = self.keygen("-q", "-s", os.path.join(KEYS, "ca_ecdsa"), "-I", "n", self.path(name))
                self.assertEqual(rc, 0, err)
                self.assertEqual(err, "")
                with open(self.path(expect)) as f:
                    fields = f.read().split(" ", 2)
                self.assertEqual(fields[2], "user key rsa\n")

    def test_options_in_command_line_order(self):
        rows = [
            ("every permission by default", [], ALL_FLAGS, {}),
            ("clear then permit-pty", ["-O", "clear", "-O", "permit-pty"], ["permit-pty"], {}),
            ("names without regard to case", ["-O", "CLEAR", "-O", "Permit-X11-Forwarding"],
             ["permit-X11-forwarding"], {}),
            ("no- clears one", ["-O", "no-pty", "-O", "no-user-rc"], ALL_FLAGS[:3], {}),
            ("-h alone", ["-h"], [], {}),
            ("-h after -O clears", ["-O", "permit-pty", "-h"], [], {}),
            ("-O after -h sets", ["-h", "-O", "permit-pty"], ["permit-pty"], {}),
            ("clear keeps the command", ["-O", "force-command=/bin/id", "-O", "clear"], [],
             {"force-command": "/bin/id"}),
            ("source address", ["-O", "source-address=127.0.0.1/32,::1"], ALL_FLAGS,
             {"source-address": ["127.0.0.1/32", "::1"]}),
        ]
        for what, args, extensions, critical in rows:
            with self.subTest(what):
                path = self.sign("ecdsa", "ecdsa", *args)[0]
                cert = self.cert(path)
                # asyncssh keeps the extensions of user certificates only; -L shows them all.
                rc, out, _ = self.keygen("-L", "-f", path)
                shown = out.split("        Extensions: ")[1]
                self.assertEqual(shown, "(none)\n" if not extensions else
                                 "\n" + "".join("                %s\n" % e for e in extensions))
                for name, value in critical.items():
                    got = cert.options.get(name)
                    if name == "source-address":
                        got = [str(n) for n in got]
                        value = [str(asyncssh.public_key.ip_network(v)) for v in value]
                    self.assertEqual(got, value)

    def test_option_and_principal_errors(self):
        rows = [
            (["-O", "force-command="], "Empty force-command option"),
            (["-O", "force-command=a", "-O", "force-command=b"], "force-command already specified"),
            (["-O", "source-address="], "Empty source-address option"),
            (["-O", "source-address=1.2.3.4", "-O", "source-address=1.2.3.4"], "source-address already specified"),
            (["-O", "source-address=1.2.3.400"], "Invalid source-address list"),
            (["-O", "permit-everything"], 'Unsupported certificate option "permit-everything"'),
            (["-n", "a,,b"], "Empty principal name"),
            (["-n", "a,"], "Empty principal name"),
        ]
        for args, text in rows:
            with self.subTest(args=args):
                err = self.fatal("-s", os.path.join(KEYS, "ca_ecdsa"), "-I", "x", *args, self.subject("ecdsa"))
                self.assertIn(text, err)
        self.assertIn("Must specify key id (-I) when certifying",
                      self.fatal("-s", os.path.join(KEYS, "ca_ecdsa"), self.subject("ecdsa")))
        self.assertIn('Couldn\'t load CA key "%s"' % self.path("nope"),
                      self.fatal("-s", self.path("nope"), "-I", "x", self.subject("ecdsa")))
        self.assertIn('do_ca_sign: unable to open "%s"' % self.path("nope.pub"),
                      self.fatal("-s", os.path.join(KEYS, "ca_ecdsa"), "-I", "x", self.path("nope.pub")))
        # Without -n there are no principals.
        self.assertEqual(self.cert(self.sign("ecdsa")[0]).principals, [])

    def test_validity(self):
        jan1 = utc("20300101000000")
        rows = [
            ("20300101:+1d", (jan1, jan1 + 86400)),
            ("20300101123000:20300102", (jan1 + 45000, jan1 + 86400)),
            ("20300101:30000101", (jan1, utc("30000101000000"))),
            ("-1d:20300101", (-86400, jan1)),
            ("+52w", (None, 52 * 7 * 86400)),
            ("+1h30m", (None, 5400)),
            ("-1w:+2w", (-7 * 86400, 14 * 86400)),
        ]
        for spec, (frm, to) in rows:
            with self.subTest(spec=spec):
                t0 = int(time.time())
                cert = self.cert(self.sign("ecdsa", "ecdsa", "-V", spec)[0])
                t1 = int(time.time())
                after, before = cert._valid_after, cert._valid_before
                if spec.startswith("+"):
                    # From the start of the minute 59 seconds ago.
                    self.assertIn(after, {(t - 59) // 60 * 60 for t in range(t0, t1 + 1)})
                    self.assertTrue(t0 + to <= before <= t1 + to)
                elif frm < 0:
                    self.assertTrue(t0 + frm <= after <= t1 + frm)
                    self.assertEqual(before, to if to > 10 ** 9 else after + to)
                else:
                    self.assertEqual((after, before), (frm, to))
        errors = [
            ("20300101:20300101", "Empty certificate validity interval"),
            ("20310101:20300101", "Empty certificate validity interval"),
            ("2030:20310101", "Invalid certificate time format 2030"),
            ("20300101:2031", "Invalid certificate time format 2031"),
            ("20301301:20310101", "Invalid certificate time 20301301"),
            ("20300101", "Invalid certificate life specification 20300101"),
            (":20300101", "Invalid certificate life specification :20300101"),
            ("20300101:", "Invalid certificate life specification 20300101:"),
            ("+1x", "Invalid relative certificate life +1x"),
            ("-1q:20300101", "Invalid relative certificate time -1q"),
            ("-99999999w:20300101", "Certificate time -99999999w cannot be represented"),
        ]
        for spec, text in errors:
            with self.subTest(spec=spec):
                err = self.fatal("-s", os.path.join(KEYS, "ca_ecdsa"), "-I", "x", "-V", spec, self.subject("ecdsa"))
                self.assertIn(text, err)


class PrintTest(CertsCase):

    def test_golden_version_01(self):
        path, _ = self.sign("rsa", "ecdsa", "-I", "golden id", "-z", 12345, "-n", "alice,bob",
                            "-V", "20300101:20310615123000", "-O", "clear", "-O", "permit-pty", "-O", "permit-user-rc",
                            "-O", "force-command=/bin/echo hi", "-O", "source-address=127.0.0.1/32,::1/128")
        rc, out, err = self.keygen("-L", "-f", path)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "".join([
            "%s:\n" % path,
            "        Type: ssh-rsa-cert-v01%s user certificate\n" % AT,
            "        Public key: RSA-CERT %s\n" % md5_hex(blob_of_file(os.path.join(KEYS, "id_rsa.pub"))),
            "        Signing CA: ECDSA %s\n" % md5_hex(blob_of_file(os.path.join(KEYS, "ca_ecdsa.pub"))),
            '        Key ID: "golden id"\n',
            "        Serial: 12345\n",
            "        Valid: from 2030-01-01T00:00:00 to 2031-06-15T12:30:00\n",
            "        Principals: \n                alice\n                bob\n",
            "        Critical Options: \n",
            "                force-command /bin/echo hi\n",
            "                source-address 127.0.0.1/32,::1/128\n",
            "        Extensions: \n",
            "                permit-pty\n",
            "                permit-user-rc\n",
        ]))

    def test_golden_version_00(self):
        path, _ = self.sign("dsa", "rsa", "-t", "v00", "-I", "old", "-O", "source-address=10.0.0.0/8",
                            "-O", "no-x11-forwarding", "-O", "force-command=uptime")
        rc, out, err = self.keygen("-L", "-f", path)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "".join([
            "%s:\n" % path,
            "        Type: ssh-dss-cert-v00%s user certificate\n" % AT,
            "        Public key: DSA-CERT-V00 %s\n" % md5_hex(blob_of_file(os.path.join(KEYS, "id_dsa.pub"))),
            "        Signing CA: RSA %s\n" % md5_hex(blob_of_file(os.path.join(KEYS, "ca_rsa.pub"))),
            '        Key ID: "old"\n',
            "        Valid: forever\n",
            "        Principals: (none)\n",
            "        Critical Options: \n",
            "                force-command uptime\n",
            "                permit-agent-forwarding\n",
            "                permit-port-forwarding\n",
            "                permit-pty\n",
            "                permit-user-rc\n",
            "                source-address 10.0.0.0/8\n",
        ]))

    def test_validity_beyond_2038_and_beyond_local_time(self):
        """Bounds past 2^31 show the real date; one local time cannot show shows the latest it can."""
        pub = os.path.join(KEYS, "id_ecdsa.pub")
        rows = [
            (0, utc("22220202020202"), "before 2222-02-02T02:02:02"),
            (utc("20300101000000"), U64_MAX, "after 2030-01-01T00:00:00"),
            (0, 2 ** 63, "before 2147483647-12-31T23:59:59"),
            (2 ** 63, U64_MAX, "after 2147483647-12-31T23:59:59"),
            (1, U64_MAX - 1, "from 1970-01-01T00:00:01 to 2147483647-12-31T23:59:59"),
        ]
        for after, before, text in rows:
            with self.subTest(text=text):
                result = harness.run([KEYTOOL, "certify", os.path.join(KEYS, "ca_ecdsa"), pub, "1", "user", "1",
                                      "x", "-", str(after), str(before), "-", "-"])
                self.assertEqual(result.returncode, 0, result.stderr)
                path = self.write_file("c-cert.pub", result.stdout)
                rc, out, err = self.keygen("-L", "-f", path)
                self.assertEqual(rc, 0, err)
                self.assertIn("        Valid: %s\n" % text, out)

    def test_errors(self):
        self.assertIn("%s is not a certificate" % os.path.join(KEYS, "id_rsa.pub"),
                      self.fatal("-L", "-f", os.path.join(KEYS, "id_rsa.pub")))
        junk = self.write_file("junk", "not a key\n")
        self.assertIn("%s is not a public key" % junk, self.fatal("-L", "-f", junk))
        self.assertIn("velk-keygen: %s: No such file or directory" % self.path("none"),
                      self.fatal("-L", "-f", self.path("none")))


class RevocationListTest(CertsCase):

    def ca_pub(self, t="ecdsa"):
        return os.path.join(KEYS, "ca_%s.pub" % t)

    def krl(self, spec, *args, update=False, ca="ecdsa", name="krl"):
        """The decoded list after -k (or -k -u) with spec on standard input."""
        argv = ["-k"] + (["-u"] if update else []) + ["-f", self.path(name)]
        if ca is not None:
            argv += ["-s", self.ca_pub(ca)]
        rc, out, err = self.keygen(*(argv + list(args) + ["-"]), input=spec.encode())
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "Revoking from (standard input)\n")
        with open(self.path(name), "rb") as f:
            return decode_krl(f.read())

    def only_cert_section(self, decoded):
        sections = decoded["sections"]
        self.assertEqual([t for t, _ in sections], [1])
        ca, subs = sections[0][1]
        self.assertEqual(ca, blob_of_file(self.ca_pub()))
        return subs

    def test_encodings(self):
        rows = [
            ("serial 5", "serial: 5\n", [(0x20, [5])]),
            ("1-3 and 5-7", "serial: 1-3\nserial: 5-7\n", [(0x22, (1, 0x77))]),
            ("1-1000 and 5000-6000", "serial: 1-1000\nserial: 5000-6000\n", [(0x21, (1, 1000)), (0x21, (5000, 6000))]),
            ("a list then a range", "serial: 1\nserial: 1000\nserial: 5000-9000\n",
             [(0x20, [1, 1000]), (0x21, (5000, 9000))]),
            ("key ids after serials", "id: b\nid: a\nserial: 9\n", [(0x20, [9]), (0x23, ["a", "b"])]),
        ]
        for what, spec, subs in rows:
            with self.subTest(what):
                self.assertEqual(self.only_cert_section(self.krl(spec)), subs)

    def test_empty_list_is_the_header_alone(self):
        rc, out, err = self.keygen("-k", "-f", self.path("empty"), "-z", 7, "-C", "my comment")
        self.assertEqual((rc, out), (0, ""), err)
        with open(self.path("empty"), "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 8 + 4 + 24 + 4 + 4 + len("my comment"))
        decoded = decode_krl(data)
        self.assertEqual((decoded["format"], decoded["version"], decoded["flags"], decoded["comment"]),
                         (1, 7, 0, "my comment"))
        self.assertTrue(abs(decoded["date"] - time.time()) < 600)
        self.assertEqual(decoded["sections"], [])
        self.assertEqual(os.stat(self.path("empty")).st_mode & 0o777, 0o644)

    def test_two_authorities_and_updates_keep_what_was_there(self):
        first = self.krl("serial: 1\nid: one\n", "-z", 3, "-C", "first")
        updated = self.krl("serial: 2-4\n", update=True, ca="rsa")
        self.assertEqual((updated["version"], updated["comment"], updated["date"]),
                         (3, "first", first["date"]))
        self.assertEqual([(t, v[0]) for t, v in updated["sections"]],
                         [(1, blob_of_file(self.ca_pub())), (1, blob_of_file(self.ca_pub("rsa")))])
        self.assertEqual(updated["sections"][0], first["sections"][0])
        self.assertEqual(serials_of(updated["sections"][1][1][1]), ([(2, 4)], []))
        again = self.krl("serial: 5\n", update=True)
        self.assertEqual(serials_of(again["sections"][0][1][1]), ([(1, 1), (5, 5)], ["one"]))
        err = self.fatal("-k", "-u", "-f", self.path("missing"), input=b"")
        self.assertIn('KRL "%s" does not exist' % self.path("missing"), err)
        self.assertIn("Invalid KRL file", self.fatal("-k", "-u", "-f", self.write_file("bad", "x\n"), input=b""))
        self.assertIn("KRL generation requires an output file", self.fatal("-k", input=b""))

    def test_specification_grammar(self):
        with open(os.path.join(KEYS, "id_rsa.pub")) as f:
            rsa_line = f.read().strip()
        rsa_blob = blob_of_file(os.path.join(KEYS, "id_rsa.pub"))
        spec = "\n".join([
            "# a comment",
            "",
            "   serial: 0x10-0x20   # hexadecimal",
            "SERIAL:\t010",
            "serial: 100",
            "serial:99",
            "id: a key id with blanks  ",
            "key: " + rsa_line,
            "sha1: " + rsa_line,
            "\t",
        ]) + "\n"
        decoded = self.krl(spec)
        kinds = {t: v for t, v in decoded["sections"]}
        self.assertEqual(serials_of(kinds[1][1]), ([(8, 8), (16, 32), (99, 100)], ["a key id with blanks"]))
        self.assertEqual(kinds[2], [rsa_blob])
        self.assertEqual(kinds[3], [hashlib.sha1(rsa_blob).digest()])
        # A plain key line revokes by digest; a certificate line by its serial.
        cert, _ = self.sign("dsa", "ecdsa", "-z", 77)
        with open(cert) as f:
            cert_line = f.read()
        with open(os.path.join(KEYS, "id_dsa.pub")) as f:
            dsa_line = f.read()
        kinds = {t: v for t, v in self.krl(dsa_line + cert_line, name="krl2")["sections"]}
        self.assertEqual(serials_of(kinds[1][1]), ([(77, 77)], []))
        self.assertEqual(kinds[3], [hashlib.sha1(blob_of_file(os.path.join(KEYS, "id_dsa.pub"))).digest()])
        self.assertNotIn(2, kinds)

    def test_specification_errors(self):
        rows = [
            ("serial: 5-5", "(standard input):1: invalid serial range 5:5"),
            ("serial: 6-5", "(standard input):1: invalid serial range 6:5"),
            ("\nserial: 5x", '(standard input):2: invalid serial "5x"'),
            ("serial: 1-2x", 'invalid serial "2x"'),
            ("serial: -5", 'invalid serial "-5"'),
            ("serial:", 'invalid serial ""'),
            ("serial: 99999999999999999999", "(standard input):1: serial out of range"),
            ("serial: 0", "update_krl_from_file: revoke serial failed"),
            ("ssh-rsa notbase64", "(standard input):1: invalid key"),
            ("key: nonsense", "(standard input):1: invalid key"),
        ]
        for line, text in rows:
            with self.subTest(line=line):
                err = self.fatal("-k", "-f", self.path("k"), "-s", self.ca_pub(), "-", input=(line + "\n").encode())
                self.assertIn(text, err)
                self.assertFalse(os.path.exists(self.path("k")))
        for line, text in (("serial: 1", "revoking certificated by serial number requires specification of a CA key"),
                           ("id: x", "revoking certificated by key ID requires specification of a CA key")):
            with self.subTest(line=line):
                self.assertIn(text, self.fatal("-k", "-f", self.path("k"), "-", input=(line + "\n").encode()))
        self.assertIn("fopen %s: No such file or directory" % self.path("nospec"),
                      self.fatal("-k", "-f", self.path("k"), self.path("nospec")))
        self.assertIn("Cannot load CA public key %s" % self.path("noca"),
                      self.fatal("-k", "-f", self.path("k"), "-s", self.path("noca"), input=b""))

    def test_a_failed_update_leaves_the_old_list(self):
        self.krl("serial: 1\n")
        with open(self.path("krl"), "rb") as f:
            before = f.read()
        self.fatal("-k", "-u", "-f", self.path("krl"), "-s", self.ca_pub(), "-", input=b"serial: 2\nserial: x\n")
        with open(self.path("krl"), "rb") as f:
            self.assertEqual(f.read(), before)
        # An update keeps the list's mode.
        os.chmod(self.path("krl"), 0o600)
        self.krl("serial: 2\n", update=True)
        self.assertEqual(os.stat(self.path("krl")).st_mode & 0o777, 0o600)
        # A directory the list cannot be replaced in.
        os.chmod(self.tmp, 0o555)
        try:
            if os.access(self.tmp, os.W_OK):
                return  # root writes anyway
            self.fatal("-k", "-u", "-f", self.path("krl"), "-s", self.ca_pub(), "-", input=b"serial: 2\n")
        finally:
            os.chmod(self.tmp, 0o755)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["krl"])

    def test_a_list_too_large_for_readers_is_refused(self):
        """A list whose file would pass the 1 MiB every reader loads is not
        written, by -k or -u; the old list stays as it was."""
        spaced = lambda count: "".join("serial: %d\n" % (1 + 1000 * i) for i in range(count)).encode()
        big = self.krl(spaced(100000).decode())  # 800 KB: in several sections of the one authority
        self.assertEqual({(t, v[0]) for t, v in big["sections"]}, {(1, blob_of_file(self.ca_pub()))})
        with open(self.path("krl"), "rb") as f:
            before = f.read()
        rows = [
            ("-k", [], self.ca_pub(), spaced(140000)),
            ("-u with another authority", ["-u"], self.ca_pub("rsa"), spaced(40000)),
        ]
        for what, update, ca, spec in rows:
            with self.subTest(what):
                err = self.fatal("-k", *update, "-f", self.path("krl"), "-s", ca, "-", input=spec)
                self.assertIn("velk_krl_to_blob: KRL larger than the 1048576 bytes a reader loads", err)
                self.assertIn("Couldn't generate KRL", err)
                with open(self.path("krl"), "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(sorted(os.listdir(self.tmp)), ["krl"])

    def test_query(self):
        certs = {}
        for t, serial in (("rsa", 5), ("dsa", 6), ("ecdsa", 7)):
            certs[t], _ = self.sign(t, "ecdsa", "-z", serial)
        with open(os.path.join(KEYS, "id_ecdsa.pub")) as f:
            self.krl("serial: 6\nsha1: %s" % f.read())
        rc, out, err = self.keygen("-Q", "-f", self.path("krl"), certs["rsa"], os.path.join(KEYS, "id_rsa.pub"))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, "%s (user key rsa): ok\n%s (user key rsa): ok\n" % (certs["rsa"],
                                                                                 os.path.join(KEYS, "id_rsa.pub")))
        rc, out, err = self.keygen("-Q", "-f", self.path("krl"), certs["rsa"], certs["dsa"], certs["ecdsa"],
                                   os.path.join(KEYS, "id_ecdsa.pub"))
        self.assertEqual(rc, 1, err)
        self.assertEqual([line.rsplit(": ", 1)[1] for line in out.splitlines()], ["ok", "REVOKED", "REVOKED", "REVOKED"])
        self.assertIn("KRL checking requires an input file", self.fatal("-Q", certs["rsa"]))
        self.assertIn("Cannot load public key %s" % self.path("none"),
                      self.fatal("-Q", "-f", self.path("krl"), self.path("none")))


if __name__ == "__main__":
    unittest.main()
