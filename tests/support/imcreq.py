#!/usr/bin/env python3
"""Requests of the guest customisation agent, built with struct, and the records the host
answers with, for the image-customisation tests.

Every request starts with three little-endian u32: the type, the protocol major version
(4) and a word the host does not examine; the body follows by type. Each builder returns
the request as bytes; `hexlify` gives the form kyrn-standin's "imc" command takes.

Usage as a program: imcreq.py KIND [ARGS...] prints one request as hex:
  header TYPE [MAJOR] [EXTRA_HEX]    only the 12-byte header (optionally extra bytes)
  state NAME STATUS DESCRIPTION      state report (type 0)
  done NAME STATUS DESCRIPTION       done (type 5)
  files | query | domain | final     types 1, 4, 6, 7
  resolve TEMPLATE [DECLARED_LENGTH] placeholders (type 2); the template is UTF-8
  names COMPUTER MAC OWNER           resolved names (type 3)
  djrecord MODE DOMAIN USER PASSWORD COMMAND [OU]
                                     the domain-join record the host should answer
"""

import binascii
import struct
import sys

MAJOR = 4


def header(kind, major=MAJOR, extra=0):
    return struct.pack("<III", kind, major, extra)


def text_field(text, width):
    raw = text.encode("utf-8") if isinstance(text, str) else text
    return raw[:width].ljust(width, b"\0")


def state_report(name, status, description, kind=0):
    # name char[32] at 12, status u32 at 44, description char[224] at 48: 272 bytes.
    return (header(kind) + text_field(name, 32) + struct.pack("<I", status) +
            text_field(description, 224))


def done(name, status, description):
    return state_report(name, status, description, kind=5)


def simple(kind):
    return header(kind)


def resolve(template, declared=None):
    raw = template.encode("utf-8") if isinstance(template, str) else template
    length = len(raw) if declared is None else declared
    return header(2) + struct.pack("<I", length) + raw


def utf16_field(text, units):
    raw = text.encode("utf-16-le")[:2 * units]
    return raw.ljust(2 * units, b"\0")


def resolved_names(computer, mac, owner):
    # computer name at 12 (32 units), MAC at 76 (18 units), owner at 112 to the end.
    return (header(3) + utf16_field(computer, 32) + utf16_field(mac, 18) +
            owner.encode("utf-16-le") + b"\0\0")


def domain_join_record(mode, domain, user="", password="", command="", ou=""):
    ou_raw = ou.encode("utf-8")
    return (b"\0" * 12 + struct.pack("<I", mode) + text_field(domain, 221) +
            text_field(user, 33) + text_field(password, 65) + text_field(command, 1025) +
            ou_raw + b"\0")


def hexlify(data):
    return binascii.hexlify(data).decode("ascii")


def main(argv):
    kind = argv[1]
    args = argv[2:]
    if kind == "header":
        extra = binascii.unhexlify(args[2]) if len(args) > 2 else b""
        out = header(int(args[0]), int(args[1]) if len(args) > 1 else MAJOR) + extra
    elif kind in ("state", "done"):
        out = state_report(args[0], int(args[1]), args[2], 0 if kind == "state" else 5)
    elif kind in ("files", "query", "domain", "final"):
        out = simple({"files": 1, "query": 4, "domain": 6, "final": 7}[kind])
    elif kind == "resolve":
        out = resolve(args[0], int(args[1]) if len(args) > 1 else None)
    elif kind == "names":
        out = resolved_names(args[0], args[1], args[2])
    elif kind == "djrecord":
        out = domain_join_record(int(args[0]), *args[1:])
    else:
        sys.exit("unknown kind " + kind)
    print(hexlify(out))


if __name__ == "__main__":
    main(sys.argv)
