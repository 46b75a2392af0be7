#!/usr/bin/env python3
"""An independent peer of the VM-database connection protocol, for the tests.

Framing of the descriptor byte pipe: each string is a 32-bit little-endian word and its
bytes; the word's low 31 bits are the length, its top bit marks a message's last string.
Sections: keyword, header (or none) and "\\n", records each ending in "\\n", and "\\n".
Record paths are prefix-compressed: a decimal count of bytes shared with the previous
record path of the section, then the rest.

Usage: vmdbpeer.py publisher|subscriber FD. Exit status 0 when the other side behaved.
"""
import os
import socket
import struct
import sys

SEP = "\n"


class Pipe:
    def __init__(self, fd):
        self.sock = socket.socket(fileno=fd)
        self.buf = b""

    def send(self, strs):
        out = b""
        for i, s in enumerate(strs):
            data = s.encode()
            word = len(data) | (0x80000000 if i == len(strs) - 1 else 0)
            out += struct.pack("<I", word) + data
        self.sock.sendall(out)

    def recv(self):
        strs = []
        while True:
            while len(self.buf) < 4:
                self._more()
            word, = struct.unpack("<I", self.buf[:4])
            n = word & 0x7FFFFFFF
            while len(self.buf) < 4 + n:
                self._more()
            strs.append(self.buf[4:4 + n].decode())
            self.buf = self.buf[4 + n:]
            if word & 0x80000000:
                return strs

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk


class Reader:
    """Reads sections out of the strings of one or more messages."""

    def __init__(self, strs):
        self.strs = strs
        self.i = 0

    def more(self):
        return self.i < len(self.strs)

    def next(self):
        s = self.strs[self.i]
        self.i += 1
        return s

    def section(self):
        keyword = self.next()
        header = self.next()
        if header != SEP:
            while self.next() != SEP:
                pass
        else:
            header = None
        records = []
        while True:
            first = self.next()
            if first == SEP:
                return keyword, header, records
            rec = [first]
            while True:
                s = self.next()
                if s == SEP:
                    break
                rec.append(s)
            records.append(rec)


def decode_paths(records, at):
    """Resolves the prefix-compressed path at field index at of every record."""
    prev = ""
    out = []
    for rec in records:
        count, rest = int(rec[at]), rec[at + 1]
        assert count <= len(prev), (count, prev)
        path = prev[:count] + rest
        prev = path
        out.append([path] + rec[:at] + rec[at + 2:])
    return out


def encode_paths(paths):
    prev = ""
    out = []
    for p in paths:
        n = 0
        while n < len(prev) and n < len(p) and prev[n] == p[n]:
            n += 1
        out.append((str(n), p[n:]))
        prev = p
    return out


VERSION = ["VERSION", SEP, "1", "2", SEP, SEP]


def schema_record(path_pair, access, type_):
    return ["0", path_pair[0], path_pair[1], str(access), str(type_), "", "", "", "", "0",
            SEP]


def publisher(pipe):
    r = Reader(pipe.recv())
    kw, _, recs = r.section()
    assert kw == "VERSION" and recs == [["1", "2"]], (kw, recs)
    pipe.send(VERSION + ["STATUS", "0", SEP, SEP])
    kw, _, recs = Reader(pipe.recv()).section()
    assert kw == "SUBSCRIBE" and recs == [["/p/"]], (kw, recs)
    names = ["", "cfg", "cfg/name", "cfg/nameOld"]
    types = [0, 0, 1, 1]
    msg = ["SCHEMA", "/p/", SEP]
    for pair, t in zip(encode_paths(names), types):
        msg += schema_record(pair, 7, t)
    msg += [SEP]
    (c, rest), = encode_paths(["cfg/nameOld"])
    msg += ["TUPLES", "/p/", SEP, "1", c, rest, "1", "old", SEP, SEP]
    msg += ["PUBLISH", SEP, SEP]
    pipe.send(msg)
    # The subscriber's commit: the worked example, byte for byte but the sequences.
    got = pipe.recv()
    want = ["TUPLES", "/p/", SEP,
            "2", "0", "cfg/nameOld", None, "", SEP,
            "1", "8", "", None, "x", SEP,
            SEP]
    assert len(got) == len(want), got
    for g, w in zip(got, want):
        assert w is None or g == w, (got, want)
        if w is None:
            int(g, 16)
    kw, header, recs = Reader(got).section()
    paths = decode_paths(recs, 1)
    assert [p[0] for p in paths] == ["cfg/nameOld", "cfg/name"], paths
    pipe.send(["STATUS", "0", SEP, SEP])
    # Wait for the subscriber to go.
    try:
        while True:
            pipe.recv()
    except EOFError:
        pass


def subscriber(pipe):
    pipe.send(VERSION)
    r = Reader(pipe.recv())
    assert r.section() == ("VERSION", None, [["1", "2"]])
    assert r.section() == ("STATUS", "0", [])
    pipe.send(["SUBSCRIBE", SEP, "/p/", SEP, SEP])
    strs = []
    values = {}
    schema = {}
    while True:
        strs = pipe.recv()
        r = Reader(strs)
        done = False
        while r.more():
            kw, header, recs = r.section()
            if kw == "SCHEMA":
                for rec in decode_paths(recs, 1):
                    schema[rec[0]] = int(rec[3])
            elif kw == "TUPLES":
                for rec in decode_paths(recs, 1):
                    values[rec[0]] = rec[3]
            elif kw == "PUBLISH":
                done = True
            else:
                raise AssertionError(kw)
        if done:
            break
    assert schema.get("cfg/name") == 1 and schema.get("cfg/nameOld") == 1, schema
    assert values == {"cfg/nameOld": "old"}, values
    (c1, r1), (c2, r2) = encode_paths(["cfg/name", "cfg/nameOld"])
    pipe.send(["TUPLES", "/p/", SEP,
               "1", c1, r1, "1", "py", SEP,
               "2", c2, r2, "2", "", SEP, SEP])
    r = Reader(pipe.recv())
    assert r.section() == ("STATUS", "0", []), r.strs


def main():
    role, fd = sys.argv[1], int(sys.argv[2])
    pipe = Pipe(fd)
    try:
        (publisher if role == "publisher" else subscriber)(pipe)
    except (AssertionError, EOFError) as e:
        print("peer failed:", repr(e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
