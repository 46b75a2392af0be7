#!/usr/bin/env python3
"""Walks a RIFF file and prints one line per chunk: offset, depth, id, size, list type.

An independent reader of the AVI layout for the writer's tests: it knows only RIFF."""
import struct
import sys


def walk(f, start, end, depth, out):
    pos = start
    while pos + 8 <= end:
        f.seek(pos)
        cid, size = struct.unpack('<4sI', f.read(8))
        cid = cid.decode('latin-1')
        if cid in ('RIFF', 'LIST'):
            kind = f.read(4).decode('latin-1')
            out.write('%d %d %s %d %s\n' % (pos, depth, cid, size, kind))
            walk(f, pos + 12, pos + 8 + size, depth + 1, out)
        else:
            out.write('%d %d %s %d -\n' % (pos, depth, cid, size))
        pos += 8 + size + (size & 1)


with open(sys.argv[1], 'rb') as f:
    f.seek(0, 2)
    walk(f, 0, f.tell(), 0, sys.stdout)
