#!/usr/bin/env python3
"""Independent encoder of the typed message payload, from the wire rules alone.

Reads JSON lines {"sig": "...", "values": [...]} (one value per pair, arrays as lists,
count pairs take no value; strings as text or null, blocks as hex) and prints the
payload as hex, one line per input line.
"""
import json
import struct
import sys


def enc_str(s):
    if s is None:
        return struct.pack('<I', 0)
    b = s.encode() + b'\0'
    return struct.pack('<I', len(b)) + b


def encode(sig, values):
    out = b''
    pairs = [sig[i:i + 2] for i in range(0, len(sig) - 1, 2)]
    i = 0
    vi = 0
    while i < len(pairs):
        d, l = pairs[i]
        v = values[vi] if vi < len(values) else None
        if d in '*&$':
            n = len(v)
            out += struct.pack('<I', n)
            if l == 'd':
                out += struct.pack('<%di' % n, *v)
            elif l == 'f':
                out += struct.pack('<%dd' % n, *v)
            elif l == 'l':
                out += struct.pack('<%dq' % n, *v)
            elif l == 'a':
                raw = bytes(v)
                out += raw + b'\0' * ((4 - n % 4) % 4)
            elif l == 's':
                if d == '*':
                    out += b'\0' * (4 * n)
                for s in v:
                    out += enc_str(s)
            i += 2
            vi += 1
            continue
        if l == 'd':
            out += struct.pack('<i', v)
        elif l == 'a':
            out += struct.pack('<I', v & 0xff)
        elif l == 'f':
            out += struct.pack('<d', v)
        elif l == 'l':
            out += struct.pack('<q', v)
        elif l == 's':
            out += enc_str(v)
        elif l == 'b':
            raw = bytes.fromhex(v)
            out += struct.pack('<I', len(raw)) + raw
        if l != 'v':
            vi += 1
        else:
            vi += 1
        i += 1
    return out


for line in sys.stdin:
    case = json.loads(line)
    print(encode(case['sig'], case['values']).hex())
