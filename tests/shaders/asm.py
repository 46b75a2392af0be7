#!/usr/bin/env python3
"""Assembler of the guest shader token streams the 3D tests feed the translator.

Reads a readable text of the instruction set (one instruction a line, '//' comments)
and writes the little-endian 32-bit token stream: the version token, the instruction
and parameter tokens, and the end token unless the text says 'noend'.

  vs_1_1 | vs_2_0 | vs_3_0 | ps_1_1 .. ps_1_4 | ps_2_0 | ps_3_0
  [(p0.x)|(!p0)] op[_sat][_x2|_x4|_x8|_d2|_d4|_d8][_gt|_eq|_ge|_lt|_ne|_le] dst, src...
  dcl_<usage><n> reg  |  dcl_2d s0 | dcl_cube s0 | dcl_volume s0 | dcl t0 (ps 1.x/2.x)
  def c0, 1, 2, 3, 4  |  defi i0, 1, 2, 3, 4  |  defb b0, true
  comment N (N zero words) | raw 0x1234 ... | noend

Registers: r v c a oPos oFog oPts oD oT o t i b s aL p oC oDepth l vPos vFace; relative
constants c[5+a0.y] or c[5+aL]; swizzles .x .xy .yzwx; write masks .xyz; source
modifiers -r0, 1-r0, r0_bias, -r0_bias, r0_bx2, -r0_bx2, r0_x2, -r0_x2, r0_dz, r0_dw,
r0_abs, -r0_abs, !b0.
"""
import re
import struct
import sys

OPS = {
    'nop': 0, 'mov': 1, 'add': 2, 'sub': 3, 'mad': 4, 'mul': 5, 'rcp': 6, 'rsq': 7,
    'dp3': 8, 'dp4': 9, 'min': 10, 'max': 11, 'slt': 12, 'sge': 13, 'exp': 14, 'log': 15,
    'lit': 16, 'dst': 17, 'lrp': 18, 'frc': 19, 'm4x4': 20, 'm4x3': 21, 'm3x4': 22,
    'm3x3': 23, 'm3x2': 24, 'call': 25, 'callnz': 26, 'loop': 27, 'ret': 28, 'endloop': 29,
    'label': 30, 'pow': 32, 'crs': 33, 'sgn': 34, 'abs': 35, 'nrm': 36, 'sincos': 37,
    'rep': 38, 'endrep': 39, 'if': 40, 'ifc': 41, 'else': 42, 'endif': 43, 'break': 44,
    'breakc': 45, 'mova': 46, 'texcoord': 64, 'texcrd': 64, 'texkill': 65, 'tex': 66,
    'texld': 66, 'texldp': 66, 'texldb': 66, 'texbem': 67, 'texbeml': 68, 'texreg2ar': 69,
    'texreg2gb': 70, 'texm3x2pad': 71, 'texm3x2tex': 72, 'texm3x3pad': 73,
    'texm3x3tex': 74, 'texm3x3spec': 76, 'texm3x3vspec': 77, 'expp': 78, 'logp': 79,
    'cnd': 80, 'texreg2rgb': 82, 'texdp3tex': 83, 'texm3x2depth': 84, 'texdp3': 85,
    'texm3x3': 86, 'texdepth': 87, 'cmp': 88, 'bem': 89, 'dp2add': 90, 'dsx': 91,
    'dsy': 92, 'texldd': 93, 'setp': 94, 'texldl': 95, 'breakp': 96,
}
# Instructions whose operands are all sources (no destination).
NO_DEST = {'call', 'callnz', 'loop', 'rep', 'if', 'ifc', 'breakc', 'breakp', 'label',
           'texkill', 'texdepth', 'ret', 'endloop', 'endrep', 'else', 'endif', 'break', 'nop'}
CMP = {'gt': 1, 'eq': 2, 'ge': 3, 'lt': 4, 'ne': 5, 'le': 6}
SHIFT = {'x2': 1, 'x4': 2, 'x8': 3, 'd8': 13, 'd4': 14, 'd2': 15}
USAGE = {'position': 0, 'blendweight': 1, 'blendindices': 2, 'normal': 3, 'psize': 4,
         'texcoord': 5, 'tangent': 6, 'binormal': 7, 'tessfactor': 8, 'positiont': 9,
         'color': 10, 'fog': 11, 'depth': 12, 'sample': 13}
TEXTYPE = {'2d': 2, 'cube': 3, 'volume': 4}
COMP = {'x': 0, 'y': 1, 'z': 2, 'w': 3, 'r': 0, 'g': 1, 'b': 2, 'a': 3}


class AsmError(Exception):
    pass


def reg_type(name, kind, major):
    fixed = {'oPos': (4, 0), 'oFog': (4, 1), 'oPts': (4, 2), 'oDepth': (9, 0),
             'aL': (15, 0), 'vPos': (17, 0), 'vFace': (17, 1)}
    if name in fixed:
        return fixed[name]
    m = re.fullmatch(r'(oD|oT|oC|[rvcatisbplo])(\d+)', name)
    if not m:
        raise AsmError('bad register %r' % name)
    p, n = m.group(1), int(m.group(2))
    types = {'r': 0, 'v': 1, 'c': 2, 'a': 3, 't': 3, 'oD': 5, 'oT': 6, 'o': 6, 'i': 7,
             'oC': 8, 's': 10, 'b': 14, 'l': 18, 'p': 19}
    return types[p], n


def enc_reg(t, n):
    return (n & 0x7FF) | ((t & 7) << 28) | (((t >> 3) & 3) << 11) | 0x80000000


def swizzle(text):
    if not text:
        return 0xE4
    comps = [COMP[c] for c in text]
    while len(comps) < 4:
        comps.append(comps[-1])
    return sum(c << (2 * i) for i, c in enumerate(comps))


def mask(text):
    if not text:
        return 0xF
    return sum(1 << COMP[c] for c in text)


def parse_reg(text, kind, major, is_src):
    """Register text -> (type, number, relative text or None, component text)."""
    m = re.fullmatch(r'([A-Za-z]+)\[(\d+)\+(a0\.[xyzw]|a0|aL)\]((?:\.[xyzwrgba]+)?)', text)
    if m:
        t, _ = reg_type(m.group(1) + '0', kind, major)
        rel = m.group(3)
        return t, int(m.group(2)), rel, m.group(4)[1:]
    m = re.fullmatch(r'([A-Za-z]+\d*)((?:\.[xyzwrgba]+)?)', text)
    if not m:
        raise AsmError('bad operand %r' % text)
    t, n = reg_type(m.group(1), kind, major)
    return t, n, None, m.group(2)[1:]


def rel_token(rel):
    if rel == 'aL':
        return enc_reg(15, 0) | (0xE4 << 16)
    comp = COMP[rel[3]] if len(rel) > 2 else 0
    return enc_reg(3, 0) | ((comp * 0x55) << 16)


def source(text, kind, major, minor):
    mod = 0
    t = text.strip()
    neg = False
    if t.startswith('!'):
        mod, t = 13, t[1:]
    elif t.startswith('1-'):
        mod, t = 6, t[2:]
    elif t.startswith('-'):
        neg, t = True, t[1:]
    suffix_mods = {'_bias': (2, 3), '_bx2': (4, 5), '_x2': (7, 8), '_dz': (9, 9),
                   '_dw': (10, 10), '_abs': (11, 12)}
    for sfx, (pos, negm) in suffix_mods.items():
        # the modifier sits before the swizzle: r0_bx2.xy
        mm = re.fullmatch(r'(.*?)%s((?:\.[xyzwrgba]+)?)' % re.escape(sfx), t)
        if mm:
            t = mm.group(1) + mm.group(2)
            mod = negm if neg else pos
            neg = False
            break
    if neg:
        mod = 1
    rt, n, rel, comps = parse_reg(t, kind, major, True)
    tok = enc_reg(rt, n) | (swizzle(comps) << 16) | (mod << 24)
    out = [tok]
    if rel is not None:
        tok |= 1 << 13
        out = [tok]
        if not (kind == 'vs' and major == 1 and minor <= 1):
            out.append(rel_token(rel))
    return out


def dest(text, kind, major, minor, sat, shift):
    rt, n, rel, comps = parse_reg(text.strip(), kind, major, False)
    tok = enc_reg(rt, n) | (mask(comps) << 16) | ((1 if sat else 0) << 20) | (shift << 24)
    out = [tok]
    if rel is not None:
        out[0] |= 1 << 13
        if not (kind == 'vs' and major == 1 and minor <= 1):
            out.append(rel_token(rel))
    return out


def number(text):
    text = text.strip()
    if text in ('true', 'false'):
        return 1 if text == 'true' else 0
    if re.fullmatch(r'-?(0x[0-9a-fA-F]+|\d+)', text):
        return int(text, 0) & 0xFFFFFFFF
    return struct.unpack('<I', struct.pack('<f', float(text)))[0]


def assemble(text):
    words = []
    kind = None
    major = minor = 0
    end = True
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.split('//')[0].strip()
        if not line:
            continue
        try:
            m = re.fullmatch(r'(vs|ps)_(\d)_(\d|x)', line)
            if m:
                kind, major = m.group(1), int(m.group(2))
                minor = 0 if m.group(3) == 'x' else int(m.group(3))
                words.append(((0xFFFE if kind == 'vs' else 0xFFFF) << 16) | (major << 8) | minor)
                continue
            if line.startswith('version '):
                words.append(int(line.split()[1], 0))
                kind, major, minor = 'vs', 2, 0
                continue
            if line == 'noend':
                end = False
                continue
            if line.startswith('raw '):
                words.extend(int(w, 0) & 0xFFFFFFFF for w in line.split()[1:])
                continue
            if line.startswith('comment '):
                n = int(line.split()[1], 0)
                words.append(0xFFFE | (n << 16))
                words.extend([0] * n)
                continue
            words.extend(instruction(line, kind, major, minor))
        except (AsmError, KeyError, ValueError, IndexError) as e:
            raise AsmError('line %d: %s: %s' % (lineno, raw.strip(), e))
    if end:
        words.append(0x0000FFFF)
    return words


def instruction(line, kind, major, minor):
    pred = None
    m = re.match(r'\((!?)(p0(?:\.[xyzw]+)?)\)\s*(.*)', line)
    if m:
        pred = (m.group(1) == '!', m.group(2))
        line = m.group(3)
    parts = line.split(None, 1)
    mnem = parts[0]
    ops = [o.strip() for o in parts[1].split(',')] if len(parts) > 1 else []
    if mnem.startswith('dcl'):
        return declaration(mnem, ops, kind, major)
    if mnem in ('def', 'defi', 'defb'):
        opcode = {'def': 81, 'defi': 48, 'defb': 47}[mnem]
        rt, n, _, _ = parse_reg(ops[0], kind, major, False)
        return [opcode, enc_reg(rt, n) | (0xF << 16)] + [number(v) for v in ops[1:]]
    pieces = mnem.split('_')
    name = pieces[0]
    sat, shift, ctl = False, 0, 0
    for p in pieces[1:]:
        if p == 'sat':
            sat = True
        elif p in SHIFT:
            shift = SHIFT[p]
        elif p in CMP:
            ctl = CMP[p]
        else:
            raise AsmError('bad modifier %r' % p)
    if name == 'texldp':
        ctl = 1
    elif name == 'texldb':
        ctl = 2
    opcode = OPS[name]
    tok = opcode | (ctl << 16) | ((1 << 28) if pred else 0)
    out = [tok]
    if name in NO_DEST or not ops:
        for o in ops:
            out += source(o, kind, major, minor)
        return out
    out += dest(ops[0], kind, major, minor, sat, shift)
    if pred:
        ptxt = ('!' if pred[0] else '') + pred[1]
        out += source(ptxt, kind, major, minor)
    for o in ops[1:]:
        out += source(o, kind, major, minor)
    return out


def declaration(mnem, ops, kind, major):
    m = re.fullmatch(r'dcl(?:_([a-z0-9]+?)(\d*))?', mnem)
    if m is None:
        raise AsmError('bad declaration %r' % mnem)
    usage, index, textype = 0, 0, 0
    if m.group(1):
        if m.group(1) in TEXTYPE:
            textype = TEXTYPE[m.group(1)]
        else:
            usage = USAGE[m.group(1)]
            index = int(m.group(2) or 0)
    rt, n, _, comps = parse_reg(ops[0], kind, major, False)
    utok = usage | (index << 16) | (textype << 27) | 0x80000000
    return [31, utok, enc_reg(rt, n) | (mask(comps) << 16)]


def main(argv):
    if len(argv) != 3:
        sys.stderr.write('usage: asm.py input.asm output.bin\n')
        return 2
    with open(argv[1]) as f:
        words = assemble(f.read())
    with open(argv[2], 'wb') as f:
        f.write(struct.pack('<%dI' % len(words), *words))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
