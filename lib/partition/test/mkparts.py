#!/usr/bin/env python3
"""Writes disk images with hand-laid partition tables for the partition tests.

usage: mkparts.py SCENARIO OUTPUT
"""
import struct
import sys

SECTOR = 512
DISK_SECTORS = 32768          # 16 MiB


def chs(lba, heads=255, spt=63):
    c = lba // (spt * heads)
    h = (lba // spt) % heads
    s = lba % spt + 1
    if c > 1023:
        c, h, s = 1023, heads - 1, spt
    return bytes([h, s | ((c >> 2) & 0xC0), c & 0xFF])


def entry(ptype, start, size, boot=0):
    if ptype == 0:
        return bytes(16)
    return (bytes([boot]) + chs(start) + bytes([ptype]) + chs(start + size - 1)
            + struct.pack('<II', start, size))


def table(entries, signature=True):
    sec = bytearray(SECTOR)
    struct.pack_into('<I', sec, 440, 0x12345678)
    for i, e in enumerate(entries):
        sec[446 + 16 * i:446 + 16 * i + 16] = entry(*e)
    if signature:
        sec[510:512] = b'\x55\xaa'
    return bytes(sec)


def bsd_label(parts):
    sec = bytearray(SECTOR)
    struct.pack_into('<I', sec, 0, 0x82564557)
    struct.pack_into('<I', sec, 132, 0x82564557)
    struct.pack_into('<H', sec, 138, len(parts))
    for i, (size, offset, fstype) in enumerate(parts):
        struct.pack_into('<IIIBBH', sec, 148 + 16 * i, size, offset, 0, fstype, 0, 0)
    return bytes(sec)


def scenarios():
    s = {}
    s['mbr'] = {0: table([(0x83, 63, 1000, 0x80), (0x07, 2048, 4096)])}
    # Extended at 1000: a logical at 1063, a link to the next record at 6000.
    s['ext'] = {0: table([(0x83, 63, 900), (0x05, 1000, 20000)]),
                1000: table([(0x83, 63, 4000), (0x05, 5000, 6000)]),
                6000: table([(0x82, 63, 2000)])}
    s['twoext'] = {0: table([(0x05, 1000, 5000), (0x0F, 8000, 5000)]),
                   1000: table([(0x83, 63, 100)]),
                   8000: table([(0x83, 63, 100)])}
    s['bsd'] = {0: table([(0xA5, 63, 10000)]),
                64: bsd_label([(4000, 63, 7), (0, 0, 0), (2000, 4063, 1)])}
    # The link of the record at 1000 points back at itself.
    s['selflink'] = {0: table([(0x05, 1000, 20000)]),
                     1000: table([(0x83, 63, 100), (0x05, 0, 20000)])}
    # Two records linking to each other.
    s['cycle'] = {0: table([(0x05, 1000, 20000)]),
                  1000: table([(0x83, 63, 100), (0x05, 3000, 2000)]),
                  4000: table([(0x83, 63, 100), (0x05, 0, 20000)])}
    s['nomagic'] = {0: table([(0x83, 63, 100)], signature=False)}
    s['bsdinext'] = {0: table([(0x05, 1000, 20000)]),
                     1000: table([(0xA5, 63, 100)])}
    s['twodata'] = {0: table([(0x05, 1000, 20000)]),
                    1000: table([(0x83, 63, 100), (0x83, 200, 100)])}
    s['badlabel'] = {0: table([(0xA5, 63, 10000)])}
    return s


def main():
    name, out = sys.argv[1], sys.argv[2]
    sectors = scenarios()[name]
    with open(out, 'wb') as f:
        f.truncate(DISK_SECTORS * SECTOR)
        for lba, data in sectors.items():
            f.seek(lba * SECTOR)
            f.write(data)


if __name__ == '__main__':
    main()
