#!/usr/bin/env python3
"""Independent reader and writer of checkpoint files (struct and zlib only).

  ckptfile.py dump FILE        prints the file as JSON: header, groups, items
  ckptfile.py dump --image OUT FILE
                               the same, and writes the screen of the "MKSKYRN" group
                               (its "imageData" pixels laid out by its "width", "height",
                               "bytesPerLine", "bitsPerPixel" and channel-mask items) to
                               OUT as a binary PPM
  ckptfile.py lines FILE       the same as one line per header, group and item
  ckptfile.py make SPEC OUT    writes OUT from a JSON description (see make_file)

Layout, little-endian: header {magic u32, version u32, group count u32}; the group table
(80-byte entries name[64] offset u64 size u64, or 72-byte entries with u32 offset and
size when the magic is 0xbed0bed0); the groups, each its items and a u16 0; then one more
u16 0. Item: tag u16 (bits 0-5 size code, 6-7 index count, 8-15 name length), the name,
the indices (u32 each), then the body: inline value (codes 1-8) or a block body (62
deflated, 63 stored): 64-bit form stored size u64, size u64, padding count u16, padding,
data; 32-bit form size u32, data offset u32, data at that offset.
"""
import hashlib
import json
import struct
import sys
import zlib

MAGIC_INCOMPLETE = 0xBED3BED3
MAGIC_WIDE = 0xBED2BED2
MAGIC_32 = 0xBED0BED0
MAGIC_INVALID = 0xBAD1BAD1


class CkptError(Exception):
    pass


def _u(data, off, n):
    if off + n > len(data):
        raise CkptError("short read at %d (+%d) of %d" % (off, n, len(data)))
    return int.from_bytes(data[off:off + n], "little"), off + n


def read_file(path):
    with open(path, "rb") as f:
        return parse(f.read())


def parse(data):
    magic, _ = _u(data, 0, 4)
    version, _ = _u(data, 4, 4)
    count, _ = _u(data, 8, 4)
    if magic not in (MAGIC_WIDE, MAGIC_32, MAGIC_INCOMPLETE):
        raise CkptError("bad magic 0x%08x" % magic)
    if version > 8:
        raise CkptError("newer version %d" % version)
    if count > 192:
        raise CkptError("too many groups %d" % count)
    wide = magic != MAGIC_32
    esize = 80 if wide else 72
    groups = []
    off = 12
    for _i in range(count):
        if off + esize > len(data):
            raise CkptError("short group table")
        name = data[off:off + 64].split(b"\0", 1)[0].decode("utf-8", "replace")
        if wide:
            goff, gsize = struct.unpack_from("<QQ", data, off + 64)
        else:
            goff, gsize = struct.unpack_from("<II", data, off + 64)
        groups.append({"name": name, "offset": goff, "size": gsize,
                       "items": _parse_items(data, goff, goff + gsize, wide)})
        off += esize
    return {"magic": magic, "version": version, "wide": wide, "groups": groups}


def _parse_items(data, pos, end, wide):
    items = []
    while pos < end:
        tag, pos = _u(data, pos, 2)
        if tag == 0:
            break
        code = tag & 0x3F
        nidx = (tag >> 6) & 3
        nlen = tag >> 8
        if not 1 <= nlen <= 63 or nidx > 2 or code == 0 or 8 < code < 62:
            raise CkptError("corrupted item tag 0x%04x at %d" % (tag, pos - 2))
        name = data[pos:pos + nlen].decode("utf-8", "replace")
        pos += nlen
        idx = [-1, -1]
        for k in range(nidx):
            v, pos = _u(data, pos, 4)
            idx[k] = struct.unpack("<i", struct.pack("<I", v))[0]
        item = {"name": name, "i1": idx[0], "i2": idx[1]}
        if code <= 8:
            v, pos = _u(data, pos, code)
            item.update(kind="inline", size=code, value=v)
        else:
            if wide:
                stored, pos = _u(data, pos, 8)
                size, pos = _u(data, pos, 8)
                pad, pos = _u(data, pos, 2)
                doff = pos + pad
            else:
                size, pos = _u(data, pos, 4)
                doff, pos = _u(data, pos, 4)
                stored = size
            raw = data[doff:doff + stored]
            if len(raw) != stored:
                raise CkptError("block %s past the end" % name)
            if code == 62:
                body = zlib.decompress(raw)
                kind = "deflated"
            else:
                body = raw
                kind = "stored"
            if len(body) != size:
                raise CkptError("block %s holds %d bytes, announces %d" % (name, len(body), size))
            item.update(kind=kind, size=size, storedSize=stored, dataOffset=doff,
                        sha256=hashlib.sha256(body).hexdigest())
            if size <= 512:
                item["hex"] = body.hex()
            pos = doff + stored
        items.append(item)
    return items


def pattern(length, seed):
    """Deterministic, moderately compressible bytes (the C++ tests make the same)."""
    out = bytearray(length)
    x = seed & 0xFFFFFFFF
    for i in range(length):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) % 16 + ord('a')
    return bytes(out)


def _block_bytes(it):
    if "hex" in it:
        return bytes.fromhex(it["hex"])
    return pattern(it["pattern"]["len"], it["pattern"]["seed"])


def _item_bytes(it, pos, wide):
    """One item encoded at file position pos."""
    name = it["name"].encode()
    i1, i2 = it.get("i1", -1), it.get("i2", -1)
    idx = b""
    n = 0
    if i1 != -1:
        idx += struct.pack("<i", i1)
        n += 1
    if i2 != -1:
        idx += struct.pack("<i", i2)
        n += 1
    if "inline" in it:
        size = it.get("size", 4)
        tag = (len(name) << 8) | (n << 6) | size
        return struct.pack("<H", tag) + name + idx + (it["inline"] & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
    body = _block_bytes(it)
    level = it.get("deflate", 0)
    code = 62 if level else 63
    stored = zlib.compress(body, level) if level else body
    mask = it.get("align", 0)
    head = struct.pack("<H", (len(name) << 8) | (n << 6) | code) + name + idx
    p = pos + len(head)
    if wide:
        p2 = p + 16 + 2
        start = (p2 + mask) & ~mask
        return head + struct.pack("<QQH", len(stored), len(body), start - p2) + b"\0" * (start - p2) + stored
    p2 = p + 8
    start = (p2 + mask) & ~mask
    return head + struct.pack("<II", len(body), start) + b"\0" * (start - p2) + stored


def make_file(spec, out):
    """spec: {"wide": bool, "magic": int?, "version": int?, "groups": [{"name": str,
    "items": [{"name", "i1", "i2", "inline": int, "size": n} | {"name", "hex": str |
    "pattern": {"len", "seed"}, "deflate": level, "align": mask}]}]}"""
    wide = spec.get("wide", True)
    magic = spec.get("magic", MAGIC_WIDE if wide else MAGIC_32)
    version = spec.get("version", 8 if wide else 7)
    groups = spec["groups"]
    esize = 80 if wide else 72
    pos = 12 + len(groups) * esize
    body = bytearray()
    table = []
    for g in groups:
        start = pos
        for it in g["items"]:
            b = _item_bytes(it, pos, wide)
            body += b
            pos += len(b)
        body += b"\0\0"
        pos += 2
        table.append((g["name"], start, pos - start))
    body += b"\0\0"
    head = struct.pack("<III", magic, version, len(groups))
    for name, off, size in table:
        nb = name.encode().ljust(64, b"\0")
        head += nb + (struct.pack("<QQ", off, size) if wide else struct.pack("<II", off, size))
    with open(out, "wb") as f:
        f.write(head + bytes(body))


def _block_body(data, it):
    raw = data[it["dataOffset"]:it["dataOffset"] + it["storedSize"]]
    return zlib.decompress(raw) if it["kind"] == "deflated" else raw


def screen_ppm(data, ck):
    """The console group's screen as PPM bytes (P6, 8 bits a channel)."""
    group = next((g for g in ck["groups"] if g["name"] == "MKSKYRN"), None)
    if group is None:
        raise CkptError("no MKSKYRN group")
    items = {it["name"]: it for it in group["items"] if it["i1"] == -1 and it["i2"] == -1}
    need = ("width", "height", "bytesPerLine", "bitsPerPixel", "redMask", "greenMask",
            "blueMask")
    for name in need + ("imageData",):
        if name not in items:
            raise CkptError("MKSKYRN holds no %s item" % name)
    for name in need:
        if items[name]["kind"] != "inline":
            raise CkptError("MKSKYRN item %s is not a number" % name)
    v = {name: items[name]["value"] for name in need}
    w, h, pitch, bpp = v["width"], v["height"], v["bytesPerLine"], v["bitsPerPixel"]
    if bpp not in (16, 24, 32) or not 0 < w <= 8192 or not 0 < h <= 8192 or pitch < w * bpp // 8:
        raise CkptError("MKSKYRN layout %dx%d, %d bits, %d bytes a line is not a screen"
                        % (w, h, bpp, pitch))
    if items["imageData"]["kind"] == "inline":
        raise CkptError("MKSKYRN imageData is not a block")
    body = _block_body(data, items["imageData"])
    if len(body) < pitch * h:
        raise CkptError("imageData holds %d bytes, the screen needs %d" % (len(body), pitch * h))

    def channel(mask):
        if mask == 0:
            return 0, 0
        shift = (mask & -mask).bit_length() - 1
        return shift, mask >> shift

    chans = [channel(v[m]) for m in ("redMask", "greenMask", "blueMask")]
    step = bpp // 8
    out = bytearray(b"P6\n%d %d\n255\n" % (w, h))
    for y in range(h):
        row = body[y * pitch:y * pitch + w * step]
        for x in range(w):
            px = int.from_bytes(row[x * step:(x + 1) * step], "little")
            for shift, top in chans:
                out.append(((px >> shift) & top) * 255 // top if top else 0)
    return bytes(out)


def lines(ck):
    """One line per header, group and item: what the C++ tests parse."""
    out = ["header %d %d %d" % (ck["magic"], ck["version"], len(ck["groups"]))]
    for g in ck["groups"]:
        out.append("group %s %d %d" % (g["name"], g["offset"], g["size"]))
        for it in g["items"]:
            if it["kind"] == "inline":
                out.append("item %s %d %d inline %d %d" % (it["name"], it["i1"], it["i2"],
                                                           it["size"], it["value"]))
            else:
                out.append("item %s %d %d %s %d %d %d %s" % (
                    it["name"], it["i1"], it["i2"], it["kind"], it["size"],
                    it["storedSize"], it["dataOffset"], it["sha256"]))
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) == 3 and argv[1] == "lines":
        try:
            sys.stdout.write(lines(read_file(argv[2])))
        except (CkptError, zlib.error) as e:
            print("error: %s" % e, file=sys.stderr)
            return 1
        return 0
    if len(argv) in (3, 5) and argv[1] == "dump" and (len(argv) == 3 or argv[2] == "--image"):
        path = argv[-1]
        try:
            with open(path, "rb") as f:
                data = f.read()
            ck = parse(data)
            if len(argv) == 5:
                ppm = screen_ppm(data, ck)
                with open(argv[3], "wb") as f:
                    f.write(ppm)
            print(json.dumps(ck, sort_keys=True))
        except (CkptError, zlib.error, OSError) as e:
            print("error: %s" % e, file=sys.stderr)
            return 1
        return 0
    if len(argv) == 4 and argv[1] == "make":
        with open(argv[2]) as f:
            make_file(json.load(f), argv[3])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
