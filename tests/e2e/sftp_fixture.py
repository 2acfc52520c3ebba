#!/usr/bin/python3
"""A scripted SFTP server on standard input and output, serving files of one
directory from memory-free reads of the real files, with misbehaviour chosen
by SFTP_FIXTURE_MODE (comma-separated words):

  version0      announce version 0
  short1000     answer every READ with at most 1000 bytes
  short100      answer every READ with at most 100 bytes
  long          answer the first READ with more data than asked for
  empty         answer the first READ with an empty DATA
  slashname     list an entry whose name holds a '/'
  longname      list an entry with a 1500-byte name
  rename2       offer posix-rename with revision "2"
  readfail      fail the READ at offset 65536 and beyond with a failure status
  writefail3    fail the third WRITE (only that one) with a failure status

Every request is logged as "type id [details]" to SFTP_FIXTURE_LOG.
"""

import os
import stat
import struct
import sys

MODE = set(filter(None, os.environ.get("SFTP_FIXTURE_MODE", "").split(",")))
LOG = open(os.environ.get("SFTP_FIXTURE_LOG", "/dev/null"), "a", buffering=1)
DOMAIN = "@" + os.environ.get("SFTP_FIXTURE_DOMAIN", "velk.dev")

inp = sys.stdin.buffer
out = sys.stdout.buffer


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def string(s):
    if isinstance(s, str):
        s = s.encode()
    return struct.pack(">I", len(s)) + s


def send(ptype, body):
    msg = bytes([ptype]) + body
    out.write(struct.pack(">I", len(msg)) + msg)
    out.flush()


def attrs_of(st):
    return struct.pack(">IQIIIII", 0xF, st.st_size, st.st_uid, st.st_gid, st.st_mode,
                       int(st.st_atime), int(st.st_mtime))


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def u32(self):
        v = struct.unpack(">I", self.data[self.pos:self.pos + 4])[0]
        self.pos += 4
        return v

    def u64(self):
        v = struct.unpack(">Q", self.data[self.pos:self.pos + 8])[0]
        self.pos += 8
        return v

    def string(self):
        n = self.u32()
        s = self.data[self.pos:self.pos + n]
        self.pos += n
        return s


def status(rid, code, text=""):
    send(101, struct.pack(">II", rid, code) + string(text) + string(""))


handles = {}
next_handle = [0]
reads = [0]
writes = [0]


def new_handle(obj):
    next_handle[0] += 1
    h = b"h%d" % next_handle[0]
    handles[h] = obj
    return h


def stat_reply(rid, path, follow=True):
    try:
        st = os.stat(path) if follow else os.lstat(path)
    except OSError:
        return status(rid, 2, "No such file")
    send(105, struct.pack(">I", rid) + attrs_of(st))


def handle_read(rid, r):
    h = r.string()
    offset = r.u64()
    length = r.u32()
    LOG.write("read %d %d %d\n" % (rid, offset, length))
    f = handles.get(h)
    reads[0] += 1
    if "readfail" in MODE and offset >= 65536:
        return status(rid, 4, "Failure")
    if "empty" in MODE and reads[0] == 1:
        return send(103, struct.pack(">I", rid) + string(b""))
    if "long" in MODE and reads[0] == 1:
        return send(103, struct.pack(">I", rid) + string(b"x" * (length + 1)))
    if "short1000" in MODE:
        length = min(length, 1000)
    if "short100" in MODE:
        length = min(length, 100)
    f.seek(offset)
    data = f.read(length)
    if not data:
        return status(rid, 1, "End of file")
    send(103, struct.pack(">I", rid) + string(data))


def handle_readdir(rid, r):
    h = r.string()
    d = handles[h]
    if d["done"]:
        return status(rid, 1, "End of file")
    d["done"] = True
    entries = []
    for name in sorted(os.listdir(d["path"])):
        st = os.lstat(os.path.join(d["path"], name))
        entries.append((name, st))
    if "slashname" in MODE and entries:
        entries.insert(0, ("../evil", entries[0][1]))
    if "longname" in MODE and entries:
        entries.insert(0, ("n" * 1500, entries[0][1]))
    body = struct.pack(">II", rid, len(entries))
    for name, st in entries:
        body += string(name) + string("-rw-r--r-- 1 x x 0 Jan 1 00:00 " + name) + attrs_of(st)
    send(104, body)


def main():
    while True:
        length = struct.unpack(">I", read_exact(4))[0]
        msg = read_exact(length)
        ptype = msg[0]
        r = Reader(msg[1:])
        if ptype == 1:
            version = 0 if "version0" in MODE else 3
            LOG.write("init %d\n" % r.u32())
            body = struct.pack(">I", version)
            body += string("posix-rename" + DOMAIN) + string("2" if "rename2" in MODE else "1")
            body += string("statvfs" + DOMAIN) + string("2")
            send(2, body)
            continue
        rid = r.u32()
        LOG.write("type %d %d\n" % (ptype, rid))
        if ptype == 3:  # OPEN
            path = r.string().decode()
            pflags = r.u32()
            try:
                f = open(path, "rb") if pflags == 1 else open(path, "wb")
            except OSError:
                status(rid, 2, "No such file")
                continue
            send(102, struct.pack(">I", rid) + string(new_handle(f)))
        elif ptype == 4:  # CLOSE
            obj = handles.pop(r.string(), None)
            if hasattr(obj, "close"):
                obj.close()
            status(rid, 0)
        elif ptype == 5:
            handle_read(rid, r)
        elif ptype == 6:  # WRITE
            f = handles[r.string()]
            offset = r.u64()
            data = r.string()
            writes[0] += 1
            LOG.write("write %d %d %d\n" % (rid, offset, len(data)))
            if "writefail3" in MODE and writes[0] == 3:
                status(rid, 4, "Failure")
                continue
            f.seek(offset)
            f.write(data)
            status(rid, 0)
        elif ptype in (7, 17):  # LSTAT, STAT
            stat_reply(rid, r.string().decode(), follow=ptype == 17)
        elif ptype == 11:  # OPENDIR
            path = r.string().decode()
            if not os.path.isdir(path):
                status(rid, 2, "No such file")
                continue
            send(102, struct.pack(">I", rid) + string(new_handle({"path": path, "done": False})))
        elif ptype == 12:
            handle_readdir(rid, r)
        elif ptype == 16:  # REALPATH
            path = os.path.realpath(r.string().decode())
            st = os.stat(path) if os.path.exists(path) else os.stat("/")
            send(104, struct.pack(">II", rid, 1) + string(path) + string(path) + attrs_of(st))
        elif ptype == 18:  # RENAME
            old, new = r.string().decode(), r.string().decode()
            LOG.write("rename %s %s\n" % (old, new))
            os.rename(old, new)
            status(rid, 0)
        elif ptype == 200:
            name = r.string().decode()
            LOG.write("extended %s\n" % name)
            if name == "posix-rename" + DOMAIN:
                os.rename(r.string().decode(), r.string().decode())
                status(rid, 0)
            elif name == "statvfs" + DOMAIN:
                # A file system that reports nothing at all.
                send(201, struct.pack(">I", rid) + struct.pack(">11Q", *([0] * 11)))
            else:
                status(rid, 8, "Unsupported")
        else:
            status(rid, 8, "Unsupported")


if __name__ == "__main__":
    main()
