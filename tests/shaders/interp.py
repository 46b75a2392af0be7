#!/usr/bin/env python3
"""Reference interpreter of guest shader token streams, for the 3D tests.

Runs a vertex shader on one vertex and a pixel shader on the values it outputs (the
tests draw shaders whose outputs do not vary over the quad, so interpolation keeps
them), and prints the pixel shader's colour output 0, clamped to [0, 1], as four
numbers.

  interp.py vs.bin ps.bin inputs.json
  inputs.json: {"vs_consts": {"5": [x,y,z,w]}, "ps_consts": {...},
                "attribs": {"0": [x,y,z,w], ...}}   (vertex input register -> value)

Covers the arithmetic of shader models 1 to 3: mov add sub mad mul rcp rsq dp3 dp4 min
max slt sge exp log lit dst lrp frc m4x4 m4x3 m3x4 m3x3 m3x2 pow abs mova expp logp cmp
cnd dp2add def, source modifiers, swizzles, write masks, saturate and result shifts,
relative constants through a0.
"""
import json
import math
import struct
import sys

FLT_MAX = 3.40282346638528860e+38


def words_of(path):
    data = open(path, 'rb').read()
    return list(struct.unpack('<%dI' % (len(data) // 4), data))


def f32(x):
    if isinstance(x, float) and (math.isinf(x) or math.isnan(x)):
        return x
    try:
        return struct.unpack('<f', struct.pack('<f', x))[0]
    except OverflowError:
        return math.copysign(float('inf'), x)


def reg_type(t):
    return ((t >> 28) & 7) | (((t >> 11) & 3) << 3)


class Shader:
    def __init__(self, words, consts, inputs):
        self.words = words
        v = words[0]
        self.vs = (v >> 16) == 0xFFFE
        self.major, self.minor = (v >> 8) & 0xFF, v & 0xFF
        self.regs = {}
        self.consts = {int(k): [float(x) for x in val] for k, val in consts.items()}
        self.inputs = inputs
        self.addr = [0, 0, 0, 0]
        self.out = {}

    def get(self, t, n, rel):
        if t == 0:
            if not self.vs and self.major == 1 and n == 0:
                return self.out.get(('c', 0), [0.0, 0.0, 0.0, 1.0])
            return self.regs.get(('r', n), [0.0, 0.0, 0.0, 1.0])
        if t == 1:
            return self.inputs.get(n, [0.0, 0.0, 0.0, 1.0])
        if t == 2:
            return self.consts.get(n + rel, [0.0, 0.0, 0.0, 0.0])
        if t == 3:
            if self.vs:
                return [float(a) for a in self.addr]
            return self.inputs.get(('t', n), [0.0, 0.0, 0.0, 1.0])
        raise ValueError('register type %d' % t)

    def source(self, pos):
        tok = self.words[pos]
        pos += 1
        t, n = reg_type(tok), tok & 0x7FF
        rel = 0
        if (tok >> 13) & 1:
            if self.vs and self.major == 1 and self.minor <= 1:
                rel = self.addr[0]
            else:
                rt = self.words[pos]
                pos += 1
                rel = self.addr[(rt >> 16) & 3]
        v = self.get(t, n, rel)
        swz = (tok >> 16) & 0xFF
        v = [v[(swz >> (2 * i)) & 3] for i in range(4)]
        mod = (tok >> 24) & 0xF
        mods = {
            0: lambda x: x, 1: lambda x: -x, 2: lambda x: x - 0.5, 3: lambda x: 0.5 - x,
            4: lambda x: 2.0 * (x - 0.5), 5: lambda x: -2.0 * (x - 0.5),
            6: lambda x: 1.0 - x, 7: lambda x: 2.0 * x, 8: lambda x: -2.0 * x,
            11: lambda x: abs(x), 12: lambda x: -abs(x),
        }
        v = [mods[mod](x) for x in v]
        return v, pos

    def write(self, tok, val):
        t, n = reg_type(tok), tok & 0x7FF
        mask = (tok >> 16) & 0xF
        if (tok >> 20) & 1:
            val = [min(1.0, max(0.0, x)) for x in val]
        shift = (tok >> 24) & 0xF
        scale = {0: 1.0, 1: 2.0, 2: 4.0, 3: 8.0, 13: 0.125, 14: 0.25, 15: 0.5}.get(shift, 1.0)
        val = [x * scale for x in val]
        if t == 0 and not (not self.vs and self.major == 1 and n == 0):
            key, store = ('r', n), self.regs
        elif t == 0:
            key, store = ('c', 0), self.out
        elif t == 3 and self.vs:
            for i in range(4):
                if mask & (1 << i):
                    x = val[i]
                    self.addr[i] = int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))
            return
        elif t == 4:
            key, store = (('pos', 0), ('fog', 0), ('pts', 0))[n], self.out
        elif t == 5:
            key, store = ('d', n), self.out
        elif t == 6:
            key, store = (('o', n) if self.vs and self.major >= 3 else ('tc', n)), self.out
        elif t == 8:
            key, store = ('c', n), self.out
        else:
            raise ValueError('destination type %d' % t)
        old = list(store.get(key, [0.0, 0.0, 0.0, 1.0]))
        for i in range(4):
            if mask & (1 << i):
                old[i] = f32(val[i])
        store[key] = old

    def run(self):
        w = self.words
        pos = 1
        while pos < len(w):
            tok = w[pos]
            pos += 1
            op = tok & 0xFFFF
            if op == 0xFFFF:
                break
            if op in (0, 0xFFFD):
                continue
            if op == 0xFFFE:
                pos += tok >> 16
                continue
            if op == 31:
                pos += 2
                continue
            if op == 81:
                n = w[pos] & 0x7FF
                self.consts[n] = [struct.unpack('<f', struct.pack('<I', x))[0]
                                  for x in w[pos + 1:pos + 5]]
                pos += 5
                continue
            dst = w[pos]
            pos += 1
            if op in (20, 21, 22, 23, 24):
                v, pos = self.source(pos)
                mtok = w[pos]
                rows = []
                for k in range(4):
                    t = (mtok & ~0x7FF) | (((mtok & 0x7FF) + k) & 0x7FF)
                    save = w[pos]
                    w[pos] = t
                    r, npos = self.source(pos)
                    w[pos] = save
                    rows.append(r)
                pos = npos
                n3 = op in (22, 23, 24)
                def d(a, b):
                    return sum(a[i] * b[i] for i in range(3 if n3 else 4))
                res = {20: [d(v, rows[0]), d(v, rows[1]), d(v, rows[2]), d(v, rows[3])],
                       21: [d(v, rows[0]), d(v, rows[1]), d(v, rows[2]), 0.0],
                       22: [d(v, rows[0]), d(v, rows[1]), d(v, rows[2]), d(v, rows[3])],
                       23: [d(v, rows[0]), d(v, rows[1]), d(v, rows[2]), 0.0],
                       24: [d(v, rows[0]), d(v, rows[1]), 0.0, 0.0]}[op]
                self.write(dst, res)
                continue
            nsrc = {1: 1, 2: 2, 3: 2, 4: 3, 5: 2, 6: 1, 7: 1, 8: 2, 9: 2, 10: 2, 11: 2,
                    12: 2, 13: 2, 14: 1, 15: 1, 16: 1, 17: 2, 18: 3, 19: 1, 32: 2, 35: 1,
                    46: 1, 78: 1, 79: 1, 80: 3, 88: 3, 90: 3}[op]
            s = []
            for _ in range(nsrc):
                v, pos = self.source(pos)
                s.append(v)
            self.write(dst, self.compute(op, dst, s))
        return self.out

    def compute(self, op, dst, s):
        a = s[0]
        b = s[1] if len(s) > 1 else None
        c = s[2] if len(s) > 2 else None
        if op == 1 and self.vs and reg_type(dst) == 3:
            op = 46
        if op in (1, 46):
            return a
        if op == 2:
            return [a[i] + b[i] for i in range(4)]
        if op == 3:
            return [a[i] - b[i] for i in range(4)]
        if op == 4:
            return [a[i] * b[i] + c[i] for i in range(4)]
        if op == 5:
            return [a[i] * b[i] for i in range(4)]
        if op == 6:
            return [1.0 / a[0] if a[0] != 0.0 else FLT_MAX] * 4
        if op == 7:
            return [1.0 / math.sqrt(a[0])] * 4
        if op == 8:
            return [sum(a[i] * b[i] for i in range(3))] * 4
        if op == 9:
            return [sum(a[i] * b[i] for i in range(4))] * 4
        if op == 10:
            return [min(a[i], b[i]) for i in range(4)]
        if op == 11:
            return [max(a[i], b[i]) for i in range(4)]
        if op == 12:
            return [1.0 if a[i] < b[i] else 0.0 for i in range(4)]
        if op == 13:
            return [1.0 if a[i] >= b[i] else 0.0 for i in range(4)]
        if op == 14:
            return [2.0 ** x for x in a]
        if op == 15:
            return [math.log2(abs(a[0]))] * 4
        if op == 16:
            d = [1.0, 0.0, 0.0, 1.0]
            p = min(127.9961, max(-127.9961, a[3]))
            if a[0] > 0.0:
                d[1] = a[0]
                if a[1] > 0.0:
                    d[2] = a[1] ** p
            return d
        if op == 17:
            return [1.0, a[1] * b[1], a[2], b[3]]
        if op == 18:
            return [c[i] + a[i] * (b[i] - c[i]) for i in range(4)]
        if op == 19:
            return [x - math.floor(x) for x in a]
        if op == 32:
            return [abs(a[i]) ** b[i] for i in range(4)]
        if op == 35:
            return [abs(x) for x in a]
        if op == 78:
            if self.vs and self.major < 3:
                return [2.0 ** math.floor(a[0]), a[1] - math.floor(a[1]), 2.0 ** a[2], 1.0]
            return [2.0 ** x for x in a]
        if op == 79:
            f = abs(a[3])
            if self.vs and self.major < 3:
                lg = math.log2(f)
                fl = math.floor(lg)
                return [fl, f * 2.0 ** -fl, lg, 1.0]
            return [math.log2(f)] * 4
        if op == 80:
            if self.major == 1 and self.minor <= 3:
                return b if a[3] > 0.5 else c
            return [b[i] if a[i] > 0.5 else c[i] for i in range(4)]
        if op == 88:
            return [b[i] if a[i] >= 0.0 else c[i] for i in range(4)]
        if op == 90:
            return [a[0] * b[0] + a[1] * b[1] + c[i] for i in range(4)]
        raise ValueError('opcode %d' % op)


def main(argv):
    vs_words, ps_words = words_of(argv[1]), words_of(argv[2])
    spec = json.load(open(argv[3]))
    attribs = {int(k): [float(x) for x in v] for k, v in spec.get('attribs', {}).items()}
    vs = Shader(vs_words, spec.get('vs_consts', {}), attribs)
    out = vs.run()
    # The fixed outputs reach the pixel shader: colours as v0/v1, texture coordinates as t#
    # (pixel 1.x and 2.x) or through declarations by usage (3.0 pairs are not covered).
    ps_inputs = {}
    for i in range(2):
        if ('d', i) in out:
            ps_inputs[i] = out[('d', i)]
    for i in range(8):
        if ('tc', i) in out:
            ps_inputs[('t', i)] = out[('tc', i)]
    ps = Shader(ps_words, spec.get('ps_consts', {}), ps_inputs)
    pout = ps.run()
    color = pout.get(('c', 0), [0.0, 0.0, 0.0, 1.0])
    print(' '.join('%.6f' % min(1.0, max(0.0, x)) for x in color))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
