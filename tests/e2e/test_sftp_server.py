"""plimo-server on a pair of pipes, without SSH.

paramiko's SFTPClient is the independent peer for transfers and the common
requests; a raw framer speaks the protocol byte by byte for our own "@"
extensions (peers know them under other names), the options, malformed
input and the exit statuses.
"""

import os
import pwd
import re
import select
import shutil
import stat
import struct
import tempfile
import threading
import unittest
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import paramiko

SERVER = harness.program("plimo-server")
REPLY_TIMEOUT = 60.0

# Message types.
INIT, VERSION, OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, SETSTAT, FSETSTAT = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10
OPENDIR, READDIR, REMOVE, MKDIR, RMDIR, REALPATH, STAT, RENAME, READLINK, SYMLINK = range(11, 21)
STATUS, HANDLE, DATA, NAME, ATTRS, EXTENDED, EXTENDED_REPLY = 101, 102, 103, 104, 105, 200, 201
# Status codes.
OK, EOF, NO_SUCH_FILE, PERMISSION_DENIED, FAILURE, BAD_MESSAGE, OP_UNSUPPORTED = 0, 1, 2, 3, 4, 5, 8
STATUS_TEXT = {
    0: "Success", 1: "End of file", 2: "No such file", 3: "Permission denied", 4: "Failure",
    5: "Bad message", 6: "No connection", 7: "Connection lost", 8: "Operation unsupported",
}
# Open flags and attribute groups.
F_READ, F_WRITE, F_APPEND, F_CREAT, F_TRUNC, F_EXCL = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
A_SIZE, A_UIDGID, A_PERM, A_TIMES, A_EXT = 0x1, 0x2, 0x4, 0x8, 0x80000000
MAX_MSG = 262144


def vendor_domain():
    config = os.path.join(harness.BUILD_DIR, "generated", "support", "config.h")
    with open(config) as f:
        m = re.search(r'#define VELK_VENDOR_DOMAIN "([^"]+)"', f.read())
    return m.group(1)


AT = "@" + vendor_domain()
EXTENSIONS = [("posix-rename" + AT, "1"), ("statvfs" + AT, "2"), ("fstatvfs" + AT, "2"),
              ("hardlink" + AT, "1")]


def u32(v):
    return struct.pack(">I", v)


def u64(v):
    return struct.pack(">Q", v)


def s(v):
    if isinstance(v, str):
        v = v.encode()
    return u32(len(v)) + v


def attrs(size=None, uid=None, gid=None, perm=None, atime=None, mtime=None):
    flags, body = 0, b""
    if size is not None:
        flags |= A_SIZE
        body += u64(size)
    if uid is not None:
        flags |= A_UIDGID
        body += u32(uid) + u32(gid)
    if perm is not None:
        flags |= A_PERM
        body += u32(perm)
    if mtime is not None:
        flags |= A_TIMES
        body += u32(atime) + u32(mtime)
    return u32(flags) + body


def frame(mtype, body):
    return struct.pack(">IB", len(body) + 1, mtype) + body


class Reader:
    """Takes fields off a reply body in order."""

    def __init__(self, body):
        self.b, self.o = body, 0

    def u32(self):
        (v,) = struct.unpack_from(">I", self.b, self.o)
        self.o += 4
        return v

    def u64(self):
        (v,) = struct.unpack_from(">Q", self.b, self.o)
        self.o += 8
        return v

    def s(self):
        n = self.u32()
        v = self.b[self.o:self.o + n]
        if len(v) != n:
            raise AssertionError("string runs past the reply")
        self.o += n
        return v

    def attrs(self):
        a = {"flags": self.u32()}
        if a["flags"] & A_SIZE:
            a["size"] = self.u64()
        if a["flags"] & A_UIDGID:
            a["uid"], a["gid"] = self.u32(), self.u32()
        if a["flags"] & A_PERM:
            a["perm"] = self.u32()
        if a["flags"] & A_TIMES:
            a["atime"], a["mtime"] = self.u32(), self.u32()
        return a

    def done(self):
        return self.o == len(self.b)


class Server:
    """One plimo-server process on a pair of pipes."""

    def __init__(self, test, args=(), env=None, cwd=None, **popen):
        self.test = test
        to_server_r, self.wfd = os.pipe()
        self.rfd, from_server_w = os.pipe()
        self.log_path = os.path.join(test.logdir, "server-%d.log" % id(self))
        with open(self.log_path, "wb") as log:
            self.proc = test.procs.start([SERVER] + list(args), env=env, cwd=cwd or test.tmp,
                                         stdin=to_server_r, stdout=from_server_w, stderr=log, **popen)
        os.close(to_server_r)
        os.close(from_server_w)
        test.addCleanup(self.close_fds)
        self.next_id = 100

    def close_fds(self):
        for fd in (self.wfd, self.rfd):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.wfd = self.rfd = None

    def close_input(self):
        os.close(self.wfd)
        self.wfd = None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace").replace("\r\n", "\n")

    def wait(self, timeout=harness.DEFAULT_TIMEOUT):
        return self.proc.wait(timeout=timeout)

    # ---- raw framing ----

    def send_bytes(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.wfd, view)
            view = view[n:]

    def send(self, mtype, body):
        self.send_bytes(frame(mtype, body))

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            ready, _, _ = select.select([self.rfd], [], [], REPLY_TIMEOUT)
            if not ready:
                raise AssertionError("no reply from the server")
            chunk = os.read(self.rfd, n - len(out))
            if not chunk:
                raise EOFError("server closed its output")
            out += chunk
        return out

    def recv(self):
        (n,) = struct.unpack(">I", self.read_exact(4))
        data = self.read_exact(n)
        return data[0], data[1:]

    def no_reply_pending(self):
        return not select.select([self.rfd], [], [], 0)[0]

    def init(self, version=3):
        self.send(INIT, u32(version))
        mtype, body = self.recv()
        self.test.assertEqual(mtype, VERSION)
        r = Reader(body)
        ver = r.u32()
        ext = []
        while not r.done():
            ext.append((r.s().decode(), r.s().decode()))
        return ver, ext

    def call(self, mtype, body):
        """Sends a request with a fresh id; returns (type, Reader after the id)."""
        rid = self.next_id
        self.next_id += 1
        self.send(mtype, u32(rid) + body)
        rtype, rbody = self.recv()
        r = Reader(rbody)
        self.test.assertEqual(r.u32(), rid)
        return rtype, r

    def status(self, mtype, body):
        rtype, r = self.call(mtype, body)
        self.test.assertEqual(rtype, STATUS, "expected STATUS, got %d" % rtype)
        code = r.u32()
        if not r.done():
            self.test.assertEqual(r.s().decode(), STATUS_TEXT[code])
            self.test.assertEqual(r.s(), b"")
        self.test.assertTrue(r.done())
        return code

    def extended(self, name, body):
        return self.status(EXTENDED, s(name) + body)

    def handle(self, mtype, body):
        rtype, r = self.call(mtype, body)
        if rtype == STATUS:
            raise AssertionError("request failed with status %d" % r.u32())
        self.test.assertEqual(rtype, HANDLE)
        h = r.s()
        self.test.assertTrue(r.done())
        return h

    def open(self, path, flags, a=None):
        return self.handle(OPEN, s(path) + u32(flags) + (a or attrs()))

    def opendir(self, path):
        return self.handle(OPENDIR, s(path))

    def names(self, mtype, body):
        rtype, r = self.call(mtype, body)
        if rtype == STATUS:
            return r.u32()
        self.test.assertEqual(rtype, NAME)
        out = [(r.s(), r.s(), r.attrs()) for _ in range(r.u32())]
        self.test.assertTrue(r.done())
        return out

    def readdir_all(self, h):
        entries = []
        while True:
            got = self.names(READDIR, s(h))
            if got == EOF:
                return entries
            self.test.assertIsInstance(got, list)
            self.test.assertTrue(1 <= len(got) <= 100)
            entries += got

    def attrs_of(self, mtype, body):
        rtype, r = self.call(mtype, body)
        if rtype == STATUS:
            return r.u32()
        self.test.assertEqual(rtype, ATTRS)
        a = r.attrs()
        self.test.assertTrue(r.done())
        return a

    def statvfs(self, name, body):
        rtype, r = self.call(EXTENDED, s(name) + body)
        if rtype == STATUS:
            return r.u32()
        self.test.assertEqual(rtype, EXTENDED_REPLY)
        fields = [r.u64() for _ in range(11)]
        self.test.assertTrue(r.done())
        return fields

    # ---- paramiko channel interface ----

    def paramiko_client(self):
        server = self

        class PipeChannel:
            def send(self, data):
                return os.write(server.wfd, data)

            def recv(self, n):
                return os.read(server.rfd, n)

            def recv_ready(self):
                return bool(select.select([server.rfd], [], [], 0)[0])

            def close(self):
                server.close_input()

            def get_name(self):
                return "plimo-server"

            def settimeout(self, timeout):
                pass

        return paramiko.SFTPClient(PipeChannel())


@unittest.skipUnless(harness.have_program("plimo-server"), "plimo-server not built")
class SftpServerCase(harness.VelkTestCase):
    def setUp(self):
        super().setUp()
        # Server logs stay out of the directory tree the server works on.
        self.logdir = tempfile.mkdtemp(prefix="velk-sftp-log-")
        self.addCleanup(shutil.rmtree, self.logdir, ignore_errors=True)

    def server(self, *args, init=True, **kw):
        srv = Server(self, args, **kw)
        if init:
            ver, ext = srv.init()
            self.assertEqual(ver, 3)
            self.assertEqual(ext, EXTENSIONS)
        return srv

    def finish(self, srv, status=0):
        if srv.wfd is not None:
            srv.close_input()
        self.assertEqual(srv.wait(), status, srv.log())

    def make(self, name, data=b"", mode=0o644):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        return p

    def read(self, p):
        with open(p, "rb") as f:
            return f.read()


sha256_file = harness.sha256_file


class PeerTest(SftpServerCase):
    """paramiko's client against the server."""

    def client(self, *args):
        srv = self.server(*args, init=False)
        return srv, srv.paramiko_client()

    def test_put_and_get_64_mib(self):
        srv, sftp = self.client("-e")
        local = self.path("local.bin")
        with open(local, "wb") as f:
            for _ in range(64):
                f.write(os.urandom(1 << 20))
        want = sha256_file(local)
        remote = self.path("remote.bin")
        sftp.put(local, remote)
        self.assertEqual(os.path.getsize(remote), 64 << 20)
        self.assertEqual(sha256_file(remote), want)
        back = self.path("back.bin")
        sftp.get(remote, back)
        self.assertEqual(sha256_file(back), want)
        sftp.close()
        self.finish(srv)

    def test_directories_links_and_names(self):
        srv, sftp = self.client("-e", "-u", "022")
        sftp.chdir(self.tmp)
        self.assertEqual(sftp.normalize("."), os.path.realpath(self.tmp))

        sftp.mkdir("sub", 0o750)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("sub")).st_mode), 0o750)
        with sftp.open("sub/a.txt", "w") as f:
            f.write(b"alpha\n")
        self.make("sub/b.txt", b"bravo bravo\n")
        listing = {a.filename: a for a in sftp.listdir_attr("sub")}
        self.assertEqual(sorted(listing), ["a.txt", "b.txt"])
        self.assertEqual(listing["b.txt"].st_size, 12)
        self.assertRegex(listing["b.txt"].longname,
                         r"^-rw-r--r-- +1 root +root +12 \w{3} [ \d]\d [ \d]\d:\d\d b\.txt$")

        # Renaming never replaces; the refused rename leaves both files.
        with self.assertRaises(IOError):
            sftp.rename("sub/a.txt", "sub/b.txt")
        self.assertEqual(self.read(self.path("sub/a.txt")), b"alpha\n")
        self.assertEqual(self.read(self.path("sub/b.txt")), b"bravo bravo\n")
        sftp.rename("sub/a.txt", "sub/c.txt")
        self.assertFalse(os.path.exists(self.path("sub/a.txt")))
        self.assertEqual(self.read(self.path("sub/c.txt")), b"alpha\n")

        sftp.symlink("c.txt", "sub/link")
        self.assertEqual(os.readlink(self.path("sub/link")), "c.txt")
        self.assertEqual(sftp.readlink("sub/link"), "c.txt")
        self.assertTrue(stat.S_ISLNK(sftp.lstat("sub/link").st_mode))
        self.assertTrue(stat.S_ISREG(sftp.stat("sub/link").st_mode))
        self.assertEqual(sftp.stat("sub/link").st_size, 6)
        with sftp.open("sub/c.txt") as f:
            self.assertEqual(f.stat().st_size, 6)
            self.assertEqual(f.read(), b"alpha\n")

        sftp.remove("sub/link")
        sftp.remove("sub/b.txt")
        with self.assertRaises(IOError):
            sftp.rmdir("sub")  # not empty
        sftp.remove("sub/c.txt")
        sftp.rmdir("sub")
        self.assertFalse(os.path.exists(self.path("sub")))
        with self.assertRaises(FileNotFoundError):
            sftp.stat("sub")
        sftp.close()
        self.finish(srv)

    def test_setstat_by_path_and_by_handle(self):
        srv, sftp = self.client("-e")
        p = self.make("f", b"0123456789", 0o600)
        sftp.chmod(p, 0o640)
        sftp.truncate(p, 4)
        sftp.utime(p, (1000000000, 1100000000))
        sftp.chown(p, 4242, 4343)
        st = os.stat(p)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o640)
        self.assertEqual((st.st_atime, st.st_mtime), (1000000000, 1100000000))
        self.assertEqual(st.st_size, 4)
        self.assertEqual((st.st_uid, st.st_gid), (4242, 4343))

        with sftp.open(p, "r+") as f:
            f.chmod(0o604)
            f.truncate(2)
            f.utime((1200000000, 1300000000))
            f.chown(0, 0)
        st = os.stat(p)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o604)
        self.assertEqual((st.st_atime, st.st_mtime), (1200000000, 1300000000))
        self.assertEqual(st.st_size, 2)
        self.assertEqual((st.st_uid, st.st_gid), (0, 0))
        sftp.close()
        self.finish(srv)


class ExtensionTest(SftpServerCase):
    """Our "@" extensions, under our own names."""

    def test_posix_rename_replaces_the_target(self):
        srv = self.server("-e")
        a = self.make("a", b"new")
        b = self.make("b", b"old")
        self.assertEqual(srv.extended("posix-rename" + AT, s(a) + s(b)), OK)
        self.assertFalse(os.path.exists(a))
        self.assertEqual(self.read(b), b"new")
        self.assertEqual(srv.extended("posix-rename" + AT, s(a) + s(b)), NO_SUCH_FILE)
        self.finish(srv)

    def test_hardlink(self):
        srv = self.server("-e")
        a = self.make("a", b"x")
        self.assertEqual(srv.extended("hardlink" + AT, s(a) + s(self.path("b"))), OK)
        self.assertEqual(os.stat(a).st_ino, os.stat(self.path("b")).st_ino)
        self.assertEqual(os.stat(a).st_nlink, 2)
        self.assertEqual(srv.extended("hardlink" + AT, s(a) + s(self.path("b"))), FAILURE)
        self.assertEqual(srv.extended("hardlink" + AT, s(self.path("none")) + s(self.path("c"))), NO_SUCH_FILE)
        self.finish(srv)

    def check_statvfs(self, fields, path):
        ref = os.statvfs(path)
        bsize, frsize, blocks, bfree, bavail, files, ffree, favail, fsid, flag, namemax = fields
        self.assertEqual((bsize, frsize, blocks, files, namemax),
                         (ref.f_bsize, ref.f_frsize, ref.f_blocks, ref.f_files, ref.f_namemax))
        self.assertEqual(fsid, ref.f_fsid)
        # Only read-only (0x1) and set-user-id ignored (0x2) are defined.
        self.assertEqual(flag, ref.f_flag & (os.ST_RDONLY | os.ST_NOSUID))
        self.assertLessEqual(bfree, blocks)
        self.assertLessEqual(bavail, blocks)
        self.assertLessEqual(ffree, files)

    def test_statvfs_and_fstatvfs(self):
        srv = self.server("-e")
        self.check_statvfs(srv.statvfs("statvfs" + AT, s(self.tmp)), self.tmp)
        # /proc carries flags beyond the two the protocol defines.
        self.assertNotEqual(os.statvfs("/proc").f_flag & ~3, 0)
        self.check_statvfs(srv.statvfs("statvfs" + AT, s("/proc")), "/proc")
        self.assertEqual(srv.statvfs("statvfs" + AT, s(self.path("none"))), NO_SUCH_FILE)
        h = srv.open(self.make("f", b"data"), F_READ)
        self.check_statvfs(srv.statvfs("fstatvfs" + AT, s(h)), self.tmp)
        d = srv.opendir(self.tmp)
        self.assertEqual(srv.statvfs("fstatvfs" + AT, s(d)), FAILURE)
        self.finish(srv)

    def test_other_names_are_unsupported(self):
        srv = self.server("-e")
        a = self.make("a", b"x")
        b = self.make("b", b"y")
        for name in ("posix-rename@example.org", "posix-rename", "POSIX-RENAME" + AT, "hardlink@example.org",
                     "statvfs" + AT + "x", ""):
            self.assertEqual(srv.extended(name, s(a) + s(b)), OP_UNSUPPORTED, name)
        self.assertEqual(self.read(b), b"y")
        self.finish(srv)


class RequestTest(SftpServerCase):
    """Request handling, seen byte by byte."""

    def test_handles_are_reused_last_freed_first(self):
        srv = self.server("-e")
        f = self.make("f", b"data")
        h0 = srv.open(f, F_READ)
        h1 = srv.opendir(self.tmp)
        h2 = srv.open(f, F_READ)
        self.assertEqual((h0, h1, h2), (u32(0), u32(1), u32(2)))
        self.assertEqual(srv.status(CLOSE, s(h0)), OK)
        self.assertEqual(srv.status(CLOSE, s(h2)), OK)
        self.assertEqual(srv.open(f, F_READ), u32(2))
        self.assertEqual(srv.open(f, F_READ), u32(0))
        self.assertEqual(srv.open(f, F_READ), u32(3))
        self.finish(srv)

    def test_invalid_handles(self):
        srv = self.server("-e")
        f = self.make("f", b"data")
        fh = srv.open(f, F_READ | F_WRITE)
        dh = srv.opendir(self.tmp)
        freed = srv.open(f, F_READ)
        self.assertEqual(srv.status(CLOSE, s(freed)), OK)
        bad = {"3 bytes": b"\0\0\0", "5 bytes": u32(0) + b"\0", "free entry": freed, "beyond table": u32(77),
               "256 bytes": u32(0) * 64, "empty": b""}
        # (request, body after the handle, expected status); every request
        # that wants a file handle also refuses a directory handle.
        file_requests = [
            ("read", READ, u64(0) + u32(10), FAILURE),
            ("write", WRITE, u64(0) + s(b"zz"), FAILURE),
            ("fstat", FSTAT, b"", FAILURE),
            ("fsetstat", FSETSTAT, attrs(perm=0o600), FAILURE),
            ("fstatvfs", EXTENDED, None, FAILURE),
        ]
        for label, h in list(bad.items()) + [("directory handle", dh)]:
            for name, mtype, rest, want in file_requests:
                with self.subTest(handle=label, request=name):
                    if mtype == EXTENDED:
                        got = srv.statvfs("fstatvfs" + AT, s(h))
                    elif mtype == FSTAT:
                        got = srv.attrs_of(FSTAT, s(h))
                    elif mtype == READ:
                        rtype, r = srv.call(READ, s(h) + rest)
                        self.assertEqual(rtype, STATUS)
                        got = r.u32()
                    else:
                        got = srv.status(mtype, s(h) + rest)
                    self.assertEqual(got, want)
        for label, h in list(bad.items()) + [("file handle", fh)]:
            with self.subTest(handle=label, request="readdir"):
                self.assertEqual(srv.names(READDIR, s(h)), FAILURE)
        for label, h in bad.items():
            with self.subTest(handle=label, request="close"):
                self.assertEqual(srv.status(CLOSE, s(h)), NO_SUCH_FILE)
        self.assertEqual(self.read(f), b"data")
        self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o644)
        self.finish(srv)

    def test_read_write_and_open_flags(self):
        srv = self.server("-e", "-u", "022")
        content = os.urandom(200000)
        f = self.make("f", content)
        h = srv.open(f, F_READ)
        rtype, r = srv.call(READ, s(h) + u64(0) + u32(100000))
        self.assertEqual(rtype, DATA)
        self.assertEqual(r.s(), content[:65536])
        rtype, r = srv.call(READ, s(h) + u64(199990) + u32(100))
        self.assertEqual(r.s(), content[199990:])
        for off in (200000, 1 << 40):
            rtype, r = srv.call(READ, s(h) + u64(off) + u32(100))
            self.assertEqual((rtype, r.u32()), (STATUS, EOF))
        # Offsets beyond what the system takes fail the seek.
        rtype, r = srv.call(READ, s(h) + u64(1 << 63) + u32(100))
        self.assertEqual((rtype, r.u32()), (STATUS, BAD_MESSAGE))
        # A read-only descriptor refuses writes through the system call.
        self.assertEqual(srv.status(WRITE, s(h) + u64(0) + s(b"x")), NO_SUCH_FILE)

        n = self.path("new")
        w = srv.open(n, F_WRITE | F_CREAT | F_EXCL)
        self.assertEqual(stat.S_IMODE(os.stat(n).st_mode), 0o644)  # 0666 under umask 022
        self.assertEqual(srv.status(WRITE, s(w) + u64(5) + s(b"world")), OK)
        self.assertEqual(srv.status(WRITE, s(w) + u64(0) + s(b"hello")), OK)
        self.assertEqual(self.read(n), b"helloworld")
        self.assertEqual(srv.status(CLOSE, s(w)), OK)
        rtype, r = srv.call(OPEN, s(n) + u32(F_WRITE | F_CREAT | F_EXCL) + attrs())
        self.assertEqual((rtype, r.u32()), (STATUS, FAILURE))  # exists
        w = srv.open(n, F_WRITE | F_TRUNC)
        self.assertEqual(os.path.getsize(n), 0)
        m = self.path("moded")
        srv.open(m, F_WRITE | F_CREAT, attrs(perm=0o100640))
        self.assertEqual(stat.S_IMODE(os.stat(m).st_mode), 0o640)
        for path, want in ((self.path("none"), NO_SUCH_FILE), (f + "/x", NO_SUCH_FILE)):
            rtype, r = srv.call(OPEN, s(path) + u32(F_READ) + attrs())
            self.assertEqual((rtype, r.u32()), (STATUS, want))
        self.finish(srv)

    def test_stat_lstat_fstat(self):
        srv = self.server("-e")
        f = self.make("f", b"12345", 0o640)
        os.utime(f, (1000000001, 1000000002))
        os.symlink("f", self.path("l"))
        want = {"flags": 0xf, "size": 5, "uid": 0, "gid": 0, "perm": stat.S_IFREG | 0o640, "atime": 1000000001,
                "mtime": 1000000002}
        self.assertEqual(srv.attrs_of(STAT, s(f)), want)
        self.assertEqual(srv.attrs_of(STAT, s(self.path("l"))), want)
        lst = srv.attrs_of(LSTAT, s(self.path("l")))
        self.assertEqual(lst["perm"] & 0o170000, stat.S_IFLNK)
        self.assertEqual(lst["size"], 1)
        h = srv.open(f, F_READ)
        self.assertEqual(srv.attrs_of(FSTAT, s(h)), want)
        self.assertEqual(srv.attrs_of(STAT, s(self.path("none"))), NO_SUCH_FILE)
        self.assertEqual(srv.attrs_of(LSTAT, s(f + "/x")), NO_SUCH_FILE)
        self.finish(srv)

    def test_setstat_applies_every_group_and_reports_the_last_failure(self):
        srv = self.server("-e")
        d = self.path("dir")
        os.mkdir(d, 0o700)
        # Truncating a directory fails; the mode is still changed.
        self.assertEqual(srv.status(SETSTAT, s(d) + attrs(size=0, perm=0o755)), FAILURE)
        self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o755)
        f = self.make("f", b"abc")
        body = attrs(size=1, uid=77, gid=88, perm=0o4751, atime=5, mtime=6)
        self.assertEqual(srv.status(SETSTAT, s(f) + body), OK)
        st = os.stat(f)
        self.assertEqual((st.st_size, st.st_uid, st.st_gid, st.st_atime, st.st_mtime), (1, 77, 88, 5, 6))
        # chown after chmod may drop the set-user-id bit; the rest stays.
        self.assertEqual(stat.S_IMODE(st.st_mode) & 0o777, 0o751)
        self.assertEqual(srv.status(SETSTAT, s(self.path("none")) + attrs(perm=0o600)), NO_SUCH_FILE)
        self.assertEqual(srv.status(SETSTAT, s(f) + attrs()), OK)
        self.finish(srv)

    def test_fsetstat_times_apply_to_the_open_file_after_a_rename(self):
        srv = self.server("-e")
        a = self.make("a", b"first")
        h = srv.open(a, F_READ | F_WRITE)
        self.assertEqual(srv.status(RENAME, s(a) + s(self.path("b"))), OK)
        self.make("a", b"second")
        os.utime(a, (2000000000, 2000000000))
        self.assertEqual(srv.status(FSETSTAT, s(h) + attrs(atime=1000000000, mtime=1000000000)), OK)
        self.assertEqual(os.stat(self.path("b")).st_mtime, 1000000000)
        self.assertEqual(os.stat(a).st_mtime, 2000000000)
        self.finish(srv)

    def test_rename_never_replaces(self):
        srv = self.server("-e")
        cases = [
            ("file onto file", "file", "file", FAILURE),
            ("file onto dir", "file", "dir", FAILURE),
            ("dir onto file", "dir", "file", FAILURE),
            ("dir onto dir", "dir", "dir", FAILURE),
            ("link onto file", "link", "file", FAILURE),
            ("file onto dangling link", "file", "dangling", FAILURE),
            ("file to new name", "file", None, OK),
            ("dir to new name", "dir", None, OK),
            ("link to new name", "link", None, OK),
            ("missing", None, None, NO_SUCH_FILE),
        ]
        for label, old_kind, new_kind, want in cases:
            with self.subTest(label):
                base = self.path(label.replace(" ", "_"))
                os.mkdir(base)
                paths = {}
                for role, kind in (("old", old_kind), ("new", new_kind)):
                    p = os.path.join(base, role)
                    paths[role] = p
                    if kind == "file":
                        with open(p, "w") as fh:
                            fh.write(role)
                    elif kind == "dir":
                        os.mkdir(p)
                        with open(os.path.join(p, "inside"), "w") as fh:
                            fh.write(role)
                    elif kind == "link":
                        os.symlink("target-" + role, p)
                    elif kind == "dangling":
                        os.symlink("nowhere", p)
                before = sorted(os.listdir(base))
                self.assertEqual(srv.status(RENAME, s(paths["old"]) + s(paths["new"])), want)
                if want == OK:
                    self.assertEqual(sorted(os.listdir(base)), ["new"])
                else:
                    self.assertEqual(sorted(os.listdir(base)), before)
                    if new_kind == "file":
                        self.assertEqual(self.read(paths["new"]), b"new")
        self.finish(srv)

    def test_mkdir_rmdir_remove_symlink_readlink(self):
        srv = self.server("-e", "-u", "0")
        d = self.path("d")
        self.assertEqual(srv.status(MKDIR, s(d) + attrs(perm=0o40711)), OK)
        self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o711)
        self.assertEqual(srv.status(MKDIR, s(self.path("e")) + attrs()), OK)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("e")).st_mode), 0o777)
        self.assertEqual(srv.status(MKDIR, s(d) + attrs()), FAILURE)
        self.assertEqual(srv.status(RMDIR, s(self.path("e"))), OK)
        self.assertEqual(srv.status(RMDIR, s(self.path("e"))), NO_SUCH_FILE)
        self.assertEqual(srv.status(SYMLINK, s("some target text") + s(self.path("l"))), OK)
        self.assertEqual(os.readlink(self.path("l")), "some target text")
        self.assertEqual(srv.names(READLINK, s(self.path("l"))),
                         [(b"some target text", b"some target text", {"flags": 0})])
        self.assertEqual(srv.names(READLINK, s(d)), BAD_MESSAGE)  # EINVAL: not a link
        self.assertEqual(srv.status(REMOVE, s(self.path("l"))), OK)
        self.assertEqual(srv.status(REMOVE, s(self.path("l"))), NO_SUCH_FILE)
        self.assertEqual(srv.status(REMOVE, s(d)), FAILURE)  # EISDIR
        self.finish(srv)

    def test_long_link_texts_are_read_whole(self):
        srv = self.server("-e")
        for n in (1022, 1023, 1024, 1500, 4095):
            with self.subTest(length=n):
                text = ("t" * 200 + "/") * (n // 201) + "u" * (n % 201)
                self.assertEqual(len(text), n)
                link = self.path("link%d" % n)
                os.symlink(text, link)
                self.assertEqual(srv.names(READLINK, s(link)), [(text.encode(), text.encode(), {"flags": 0})])
        self.finish(srv)

    def deep_dir(self, length):
        """A directory whose absolute path is about length characters."""
        d = os.path.realpath(self.tmp)
        while len(d) < length - 100:
            d = os.path.join(d, "p" * 90)
        d = os.path.join(d, "q" * (length - len(d) - 1))
        os.makedirs(d)
        self.assertEqual(len(d), length)
        return d

    def test_realpath(self):
        srv = self.server("-e")
        cwd = os.path.realpath(self.tmp)
        self.assertEqual(srv.names(REALPATH, s("")), [(cwd.encode(), cwd.encode(), {"flags": 0})])
        self.assertEqual(srv.names(REALPATH, s(".")), [(cwd.encode(), cwd.encode(), {"flags": 0})])
        os.symlink(".", self.path("self"))
        self.assertEqual(srv.names(REALPATH, s("self/../" + os.path.basename(cwd)))[0][0], cwd.encode())
        self.assertEqual(srv.names(REALPATH, s(self.path("none"))), NO_SUCH_FILE)
        for length in (1100, 3000, 4000):
            with self.subTest(length=length):
                d = self.deep_dir(length)
                rel = os.path.relpath(d, cwd)
                self.assertEqual(srv.names(REALPATH, s(rel)), [(d.encode(), d.encode(), {"flags": 0})])
        self.finish(srv)

    def test_readdir(self):
        srv = self.server("-e")
        d = self.path("d")
        os.mkdir(d)
        names = ["f%03d" % i for i in range(250)]
        for i, n in enumerate(names):
            self.make("d/" + n, b"x" * i)
        h = srv.opendir(d)
        entries = srv.readdir_all(h)
        got = {e[0].decode(): e for e in entries}
        self.assertEqual(sorted(got), sorted(names + [".", ".."]))
        self.assertEqual(len(entries), len(got))
        for i, n in enumerate(names):
            filename, longname, a = got[n]
            self.assertEqual(a["size"], i)
            self.assertEqual(a["perm"], stat.S_IFREG | 0o644)
            self.assertTrue(longname.startswith(b"-rw-r--r--    1 root     root     "))
            self.assertTrue(longname.endswith(b" " + filename))
        self.assertEqual(srv.names(READDIR, s(h)), EOF)
        self.assertEqual(srv.status(CLOSE, s(h)), OK)
        self.finish(srv)

    def test_readdir_of_a_long_path_names_each_entry_itself(self):
        srv = self.server("-e")
        d = self.deep_dir(990)
        own = "e" * 60
        self.make(os.path.join(d, own), b"y" * 111)
        # The name the entry would get if its path were cut to 1023 characters.
        cut = (d + "/" + own)[:1023]
        self.make(cut, b"z" * 222)
        os.symlink("/", os.path.join(d, "s" * 50))
        h = srv.opendir(d)
        got = {e[0].decode(): e[2] for e in srv.readdir_all(h)}
        self.assertEqual(got[own]["size"], 111)
        self.assertEqual(got[os.path.basename(cut)]["size"], 222)
        self.assertEqual(got["s" * 50]["perm"] & 0o170000, stat.S_IFLNK)
        self.finish(srv)

    def test_status_form_follows_the_client_version(self):
        srv = Server(self)
        # Before INIT the version is 0: no text.
        srv.send(STAT, u32(1) + s(self.path("none")))
        self.assertEqual(srv.recv(), (STATUS, u32(1) + u32(NO_SUCH_FILE)))
        for version, with_text in ((2, False), (3, True), (0, False), (4, True), (0xffffffff, True)):
            with self.subTest(version=version):
                self.assertEqual(srv.init(version), (3, EXTENSIONS))
                srv.send(STAT, u32(7) + s(self.path("none")))
                want = u32(7) + u32(NO_SUCH_FILE)
                if with_text:
                    want += s("No such file") + s("")
                self.assertEqual(srv.recv(), (STATUS, want))
        self.finish(srv)

    def test_link_refused_by_the_system_falls_back_to_rename(self):
        if not harness.is_root():
            self.skipTest("needs root to run the server as another user")
        with open("/proc/sys/fs/protected_hardlinks") as f:
            if f.read().strip() != "1":
                self.skipTest("hard links are not protected")
        user = harness.ensure_user("velk-sftp-test")
        d = self.path("d")
        os.mkdir(d)
        os.chown(d, user.pw_uid, user.pw_gid)
        # Owned by root and not writable by the user: link(2) says EPERM.
        f = self.make("d/f", b"root's data", 0o644)
        srv = self.server("-e", user=user.pw_uid, group=user.pw_gid, extra_groups=[])
        self.assertEqual(srv.status(RENAME, s(f) + s(self.path("d/g"))), OK)
        self.assertFalse(os.path.exists(f))
        self.assertEqual(self.read(self.path("d/g")), b"root's data")
        self.assertEqual(srv.extended("hardlink" + AT, s(self.path("d/g")) + s(self.path("d/h"))),
                         PERMISSION_DENIED)
        self.finish(srv)


class FramingTest(SftpServerCase):
    """Malformed input and how the session ends."""

    def test_end_of_input_ends_with_status_0(self):
        srv = self.server("-e", "-l", "DEBUG1")
        self.finish(srv, 0)
        self.assertIn("read eof", srv.log())

    def test_message_length_limit(self):
        srv = self.server("-e")
        h = srv.open(self.path("big"), F_WRITE | F_CREAT)
        # type, id, handle, offset and data: 262144 bytes in all.
        data = b"d" * (MAX_MSG - 25)
        body = u32(1) + s(h) + u64(0) + s(data)
        self.assertEqual(len(body) + 1, MAX_MSG)
        srv.send(WRITE, body)
        self.assertEqual(srv.recv(), (STATUS, u32(1) + u32(OK) + s("Success") + s("")))
        self.assertEqual(os.path.getsize(self.path("big")), len(data))
        # One byte more ends the session, before the body arrives.
        srv.send_bytes(struct.pack(">IB", MAX_MSG + 1, WRITE))
        self.assertEqual(srv.wait(), 11)
        self.assertIn("bad message from UNKNOWN local user root", srv.log())

    def test_unknown_types_get_no_reply_and_are_skipped_whole(self):
        srv = self.server("-e")
        cwd = os.path.realpath(self.tmp).encode()
        # All in one write: requests already queued are served without more input.
        stream = b""
        for mtype in (VERSION, 21, 199, 0, 255, STATUS, EXTENDED_REPLY):
            stream += frame(mtype, u32(9) + s(self.path("x")) + b"\0" * 40)
        stream += frame(REALPATH, u32(5) + s(""))
        stream += frame(199, b"") + frame(REALPATH, u32(6) + s(""))
        srv.send_bytes(stream)
        self.assertEqual(srv.recv(), (NAME, u32(5) + u32(1) + s(cwd) + s(cwd) + u32(0)))
        self.assertEqual(srv.recv(), (NAME, u32(6) + u32(1) + s(cwd) + s(cwd) + u32(0)))
        self.assertTrue(srv.no_reply_pending())
        self.assertFalse(os.path.exists(self.path("x")))
        self.finish(srv)
        self.assertIn("Unknown message 199", srv.log())

    def test_trailing_bytes_are_skipped(self):
        srv = self.server("-e")
        srv.send(MKDIR, u32(3) + s(self.path("d")) + attrs(perm=0o700) + s(self.path("other")) * 3)
        self.assertEqual(srv.recv()[0], STATUS)
        srv.send(REALPATH, u32(4) + s("") + b"\xff" * 100)
        self.assertEqual(srv.recv()[0], NAME)
        self.assertTrue(os.path.isdir(self.path("d")))
        self.assertFalse(os.path.exists(self.path("other")))
        self.finish(srv)

    def test_fields_past_the_declared_length_end_the_session(self):
        """The request may not take its fields from the bytes that follow it."""
        cases = [
            # (label, declared length, message bytes after the length, bytes that follow)
            ("path past the end", 9, bytes([MKDIR]) + u32(1) + u32(8), b"newdir12"),
            ("attrs past the end", 1 + 4 + 4 + 8, bytes([MKDIR]) + u32(1) + s("newdir34"),
             u32(A_PERM) + u32(0o700)),
            ("second string past the end", 1 + 4 + 4 + 1 + 4, bytes([SYMLINK]) + u32(1) + s("t") + u32(8),
             b"newlink5"),
            ("id past the end", 3, bytes([REMOVE]) + b"\0\0", b"\0" + s("victim")),
            ("no type byte", 0, b"", frame(REMOVE, u32(1) + s("victim"))),
            ("extension fields past the end", 1 + 4 + 4 + len("hardlink" + AT),
             bytes([EXTENDED]) + u32(1) + s("hardlink" + AT), s("victim") + s("newlink6")),
        ]
        for label, declared, msg, following in cases:
            with self.subTest(label):
                self.make("victim", b"keep")
                srv = self.server("-e", "-l", "INFO", "-d", self.tmp)
                srv.send_bytes(u32(declared) + msg + following + frame(REMOVE, u32(2) + s("victim")))
                self.assertEqual(srv.wait(), 255, srv.log())
                self.assertEqual(os.listdir(self.tmp), ["victim"])
                self.assertIn("buffer error", srv.log())
                self.assertIn("session closed for local user root from [UNKNOWN]", srv.log())

    def test_truncated_attributes_end_the_session(self):
        srv = self.server("-e")
        srv.send(SETSTAT, u32(1) + s(self.path("x")) + u32(A_SIZE | A_TIMES) + u64(1))
        self.assertEqual(srv.wait(), 255)

    def test_many_queued_requests_are_served_without_further_input(self):
        srv = self.server("-e")
        content = os.urandom(1 << 20)
        h = srv.open(self.make("f", content), F_READ)
        count = 600
        requests = b"".join(frame(READ, u32(i) + s(h) + u64((i * 65536) % len(content)) + u32(65536))
                            for i in range(count))
        writer = threading.Thread(target=srv.send_bytes, args=(requests,))
        writer.start()
        for i in range(count):
            mtype, body = srv.recv()
            r = Reader(body)
            self.assertEqual((mtype, r.u32()), (DATA, i))
            off = (i * 65536) % len(content)
            self.assertEqual(r.s(), content[off:off + 65536])
        writer.join()
        self.assertTrue(srv.no_reply_pending())
        self.finish(srv)

    def test_input_is_held_back_while_the_input_queue_is_full(self):
        # Far more small requests than the input queue holds: the server must
        # stop reading rather than grow its queue past its limit.
        srv = self.server("-e", "-l", "QUIET")
        unit = frame(199, b"\0" * 59)
        self.assertEqual(len(unit), 64)
        flood = unit * ((12 << 20) // 64)
        writer = threading.Thread(target=srv.send_bytes, args=(flood + frame(REALPATH, u32(77) + s("")),))
        writer.start()
        mtype, body = srv.recv()
        self.assertEqual(mtype, NAME)
        self.assertEqual(body[:4], u32(77))
        writer.join()
        self.finish(srv)


class OptionTest(SftpServerCase):
    """Command line, logging and the session's environment."""

    def test_read_only_mode_refuses_every_change(self):
        f = self.make("f", b"content")
        self.make("d/inner", b"i")
        os.symlink("f", self.path("l"))
        srv = self.server("-e", "-R")
        rh = srv.open(f, F_READ)

        def snapshot():
            out = {}
            for root, dirs, files in os.walk(self.tmp):
                for n in dirs + files:
                    p = os.path.join(root, n)
                    st = os.lstat(p)
                    out[p] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_uid, st.st_nlink)
            return out

        before = snapshot()
        changes = [
            ("open write", OPEN, s(f) + u32(F_WRITE) + attrs()),
            ("open read-write", OPEN, s(f) + u32(F_READ | F_WRITE) + attrs()),
            ("open create", OPEN, s(self.path("new")) + u32(F_READ | F_CREAT) + attrs()),
            ("open truncate", OPEN, s(f) + u32(F_READ | F_TRUNC) + attrs()),
            ("write", WRITE, s(rh) + u64(0) + s(b"x")),
            ("setstat", SETSTAT, s(f) + attrs(perm=0o600)),
            ("fsetstat", FSETSTAT, s(rh) + attrs(perm=0o600)),
            ("remove", REMOVE, s(f)),
            ("mkdir", MKDIR, s(self.path("nd")) + attrs()),
            ("rmdir", RMDIR, s(self.path("d"))),
            ("rename", RENAME, s(f) + s(self.path("g"))),
            ("symlink", SYMLINK, s("f") + s(self.path("m"))),
            ("posix-rename", EXTENDED, s("posix-rename" + AT) + s(f) + s(self.path("g"))),
            ("hardlink", EXTENDED, s("hardlink" + AT) + s(f) + s(self.path("g"))),
        ]
        for label, mtype, body in changes:
            with self.subTest(label):
                self.assertEqual(srv.status(mtype, body), PERMISSION_DENIED)
        self.assertEqual(snapshot(), before)

        rtype, r = srv.call(READ, s(rh) + u64(0) + u32(100))
        self.assertEqual((rtype, r.s()), (DATA, b"content"))
        self.assertEqual(srv.attrs_of(STAT, s(f))["size"], 7)
        self.assertEqual(srv.attrs_of(LSTAT, s(self.path("l")))["perm"] & 0o170000, stat.S_IFLNK)
        self.assertEqual(srv.attrs_of(FSTAT, s(rh))["size"], 7)
        self.assertIn(b"inner", [e[0] for e in srv.readdir_all(srv.opendir(self.path("d")))])
        self.assertEqual(srv.names(REALPATH, s(""))[0][0], os.path.realpath(self.tmp).encode())
        self.assertEqual(srv.names(READLINK, s(self.path("l")))[0][0], b"f")
        self.assertIsInstance(srv.statvfs("statvfs" + AT, s(self.tmp)), list)
        self.assertIsInstance(srv.statvfs("fstatvfs" + AT, s(rh)), list)
        self.finish(srv)

    def test_start_directory(self):
        home = pwd.getpwuid(os.getuid())
        os.mkdir(self.path(home.pw_name))
        cases = [
            ("~", home.pw_dir),
            ("%d", home.pw_dir),
            ("~" + home.pw_name + "/", home.pw_dir),
            (self.tmp + "/%u", self.path(home.pw_name)),
            (self.tmp + "/%%u", None),  # no such directory: stays where it started
        ]
        for arg, want in cases:
            with self.subTest(arg):
                srv = self.server("-e", "-d", arg, cwd="/")
                got = srv.names(REALPATH, s(""))[0][0].decode()
                self.assertEqual(got, os.path.realpath(want or "/"))
                self.finish(srv)
                if want is None:
                    self.assertIn('chdir to "%s/%%u" failed: No such file or directory' % self.tmp, srv.log())

    def test_umask(self):
        for mask, file_mode, dir_mode in (("077", 0o600, 0o700), ("0", 0o666, 0o777), ("0777", 0, 0),
                                          ("22", 0o644, 0o755)):
            with self.subTest(mask):
                srv = self.server("-e", "-u", mask)
                f, d = self.path("f" + mask), self.path("d" + mask)
                srv.open(f, F_WRITE | F_CREAT)
                self.assertEqual(srv.status(MKDIR, s(d) + attrs()), OK)
                self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), file_mode)
                self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), dir_mode)
                self.finish(srv)
        for bad in ("8", "1000", "", "0x7", "-1", "7a", " 7", "+7", "07777", "99999999999999999999999"):
            with self.subTest(bad=bad):
                srv = Server(self, ["-e", "-u", bad])
                self.assertEqual(srv.wait(), 255)

    def test_logging_options_and_session_lines(self):
        srv = self.server("-e", "-l", "INFO", env={"VELK_CONNECTION": "192.0.2.7 51234 192.0.2.1 22"})
        f = self.make("f", b"data")
        h = srv.open(f, F_READ)
        rtype, _ = srv.call(READ, s(h) + u64(0) + u32(100))
        self.assertEqual(rtype, DATA)
        srv.open(self.path("w"), F_WRITE | F_CREAT | F_TRUNC | F_EXCL, attrs(perm=0o600))
        srv.opendir(self.tmp)
        self.assertEqual(srv.status(CLOSE, s(h)), OK)
        h2 = srv.open(f, F_READ | F_WRITE)
        self.assertEqual(srv.status(WRITE, s(h2) + u64(0) + s(b"DA")), OK)
        self.finish(srv)
        log = srv.log()
        expected = [
            "session opened for local user root from [192.0.2.7]",
            'open "%s" flags READ mode 0666' % f,
            'close "%s" bytes read 4 written 0' % f,
            'open "%s" flags WRITE,CREATE,TRUNCATE,EXCL mode 0600' % self.path("w"),
            'opendir "%s"' % self.tmp,
            # Forced closes in table order: the reused entry 0 first.
            'forced close "%s" bytes read 0 written 2' % f,
            'forced close "%s" bytes read 0 written 0' % self.path("w"),
            'forced closedir "%s"' % self.tmp,
            "session closed for local user root from [192.0.2.7]",
        ]
        lines = log.splitlines()
        positions = []
        for e in expected:
            self.assertIn(e, lines, log)
            positions.append(lines.index(e))
        self.assertEqual(positions[5:], sorted(positions[5:]))
        # At INFO, successful statuses are not logged; failures are.
        self.assertNotIn("sent status Success", log)
        self.assertNotIn("debug", log)

    def test_debug_levels(self):
        srv = self.server("-e", "-l", "DEBUG3")
        srv.status(STAT, s(self.path("none")))
        srv.status(REMOVE, s(self.path("none")))
        self.finish(srv)
        log = srv.log()
        for line in ("received client version 3", "debug3: request 100: stat",
                     'stat name "%s"' % self.path("none"), "debug3: request 100: sent status 2",
                     "sent status No such file", "debug3: request 101: remove",
                     'remove name "%s"' % self.path("none"), "debug3: request 101: sent status 2"):
            self.assertIn(line, log.splitlines())

    def test_quiet_by_default(self):
        srv = self.server("-e")
        srv.status(STAT, s(self.path("none")))
        self.finish(srv)
        self.assertEqual(srv.log(), "")

    def test_refused_options(self):
        usage = ("usage: plimo-server [-ehR] [-d start_directory] [-f log_facility] [-l log_level]\n"
                 "\t[-u umask]\n")
        cases = [
            (["-h"], 1, usage),
            (["-Q"], 1, "plimo-server: illegal option -- Q\n" + usage),
            (["-l"], 1, "plimo-server: option requires an argument -- l\n" + usage),
            (["-l", "LOUD"], 1, "Unrecognized internal syslog level code -1\n"),
            (["-f", "KERN"], 1, "Unrecognized internal syslog facility code -1\n"),
        ]
        for args, status, stderr in cases:
            with self.subTest(args):
                srv = Server(self, args)
                self.assertEqual(srv.wait(), status)
                self.assertEqual(srv.log(), stderr)

    def test_option_parsing_stops_at_c(self):
        srv = self.server("-e", "-c", "-Q", "-R")
        self.assertEqual(srv.status(MKDIR, s(self.path("d")) + attrs()), OK)  # -R was not read
        self.finish(srv)

    def test_accepted_facilities_and_levels(self):
        for args in (["-f", "local3"], ["-f", "USER", "-l", "verbose"], ["-e", "-l", "quiet"]):
            with self.subTest(args):
                srv = self.server(*args)
                self.finish(srv)

    def test_malformed_connection_variable(self):
        srv = Server(self, ["-e", "-l", "INFO"], env={"VELK_CONNECTION": "nospace"})
        self.assertEqual(srv.wait(), 255)
        log = srv.log()
        self.assertIn('Malformed VELK_CONNECTION variable: "nospace"', log)
        self.assertIn("session closed for local user root from [nospace]", log)
        self.assertNotIn("session opened", log)


if __name__ == "__main__":
    unittest.main()
