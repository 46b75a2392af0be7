#!/usr/bin/env python3
"""A small numpy rasteriser: the expected images of the GL manager's draw tests.

It knows nothing of GL and follows the guest's conventions: clip-space y points up,
window row 0 is the top row (as a render target's DMA gives it), depth runs from 0 to 1
and pixel centres lie at integer window coordinates. It fills triangles whose vertices
are given in window coordinates (x, y, z, 1/w), with flat colours (the guest's rule:
the first vertex of each triangle or strip triangle, vertex k + 1 of fan triangle k) or
colours interpolated perspective-correctly, nearest-filtered textures with wrap,
mirror, clamp and border addressing, the fixed-function texture combiners in the
guest's numbering of operations and arguments, then the alpha test, the stencil and
depth tests, and blending. Pixels whose centre lies within `margin` pixels of a
primitive's edge are marked in `Target.edge` and left out of comparisons: rasterisers
may decide them either way, and the host's half-pixel conventions differ.

Used as a module (Target, clip_to_window, draw) or as a program: a JSON scene on stdin,
the RGBA8 image followed by one mask byte per pixel (1 = excluded) on stdout.
"""
import json
import sys

import numpy as np

# Guest compare functions (1 never .. 8 always).
CMP = {
    1: lambda a, b: np.zeros(np.broadcast(a, b).shape, bool),
    2: lambda a, b: a < b, 3: lambda a, b: a == b, 4: lambda a, b: a <= b,
    5: lambda a, b: a > b, 6: lambda a, b: a != b, 7: lambda a, b: a >= b,
    8: lambda a, b: np.ones(np.broadcast(a, b).shape, bool),
}


class Target:
    def __init__(self, w, h, color=(0, 0, 0, 0), depth=1.0, stencil=0):
        self.w, self.h = w, h
        self.color = np.tile(np.array(color, np.float64), (h, w, 1))
        self.depth = np.full((h, w), float(depth))
        self.stencil = np.full((h, w), int(stencil), np.int64)
        self.edge = np.zeros((h, w), bool)

    def rgba8(self):
        return np.clip(np.floor(self.color * 255.0 + 0.5), 0, 255).astype(np.uint8)


def clip_to_window(pos, w, h, viewport=None, depth_range=(0.0, 1.0)):
    """The guest's clip-space positions (N x 4; y up, z 0 to 1) to window (x, y, z, 1/w)
    with row 0 at the top."""
    x0, y0, vw, vh = viewport or (0, 0, w, h)
    p = np.asarray(pos, np.float64)
    inv = 1.0 / p[:, 3]
    n = p[:, :3] * inv[:, None]
    n0, n1 = depth_range
    return np.stack([x0 + (n[:, 0] + 1) * vw / 2, y0 + (1 - n[:, 1]) * vh / 2,
                     n0 + n[:, 2] * (n1 - n0), inv], axis=1)


def _address(c, size, mode):
    """Texel index of coordinates c (in texels) under an address mode."""
    i = np.floor(c).astype(np.int64)
    if mode == "wrap":
        return np.mod(i, size), None
    if mode == "mirror":
        period = np.mod(i, 2 * size)
        return np.where(period < size, period, 2 * size - 1 - period), None
    if mode == "border":
        return np.clip(i, 0, size - 1), (i < 0) | (i >= size)
    return np.clip(i, 0, size - 1), None


def sample(tex, uv, address=("wrap", "wrap"), border=(0, 0, 0, 0)):
    """Nearest sample of an H x W x 4 float texture at N x 2 coordinates."""
    th, tw = tex.shape[:2]
    x, bx = _address(uv[:, 0] * tw, tw, address[0])
    y, by = _address(uv[:, 1] * th, th, address[1])
    out = tex[y, x].copy()
    outside = np.zeros(len(uv), bool)
    for b in (bx, by):
        if b is not None:
            outside |= b
    out[outside] = np.array(border, np.float64)
    return out


def _arg(arg, colour_half, current, diffuse, texel, constant):
    src = {1: constant, 2: current, 3: diffuse, 4: texel}.get(arg & 0xF, current)
    mod = (arg >> 4) & 0xF
    mod = mod if mod < 4 else 0
    if colour_half:
        v = src[:, :3]
        a = np.repeat(src[:, 3:4], 3, axis=1)
        return [v, a, 1 - v, 1 - a][mod]
    a = src[:, 3:4]
    return [a, a, 1 - a, 1 - a][mod]


def _combine(op, a0, a1, blend_alpha, colour_half):
    """One half of a stage; None: the half stays as the previous stage left it."""
    if op in (2,):
        return a0
    if op == 3:
        return a1
    if op in (4, 12, 13):
        return np.clip(a0 * a1 * {4: 1, 12: 2, 13: 4}[op], 0, 1)
    if op in (5, 20, 22):
        return np.clip(a0 + a1, 0, 1)
    if op == 6:
        return np.clip(a0 + a1 - 0.5, 0, 1)
    if op == 7:
        return np.clip(a0 - a1, 0, 1)
    if op in (8, 9, 10, 11):
        t = blend_alpha[op]
        return np.clip(a0 * t + a1 * (1 - t), 0, 1)
    if op == 15:
        # The dot product of the half's own arguments, signed; the alpha half has one
        # component each.
        d = 4 * np.sum((a0 - 0.5) * (a1 - 0.5), axis=1, keepdims=True)
        return np.repeat(np.clip(d, 0, 1), 3 if colour_half else 1, axis=1)
    return None


def combiners(stages, diffuse, texels, constant=(0, 0, 0, 0)):
    """The stage cascade: stages are dicts of the guest's state numbers (colorop,
    colorarg1, colorarg2, alphaop, alphaarg1, alphaarg2); texels[i] the sampled texture
    of stage i or None. Stops at the first stage whose colour operation is 1."""
    n = len(diffuse)
    const = np.tile(np.array(constant, np.float64), (n, 1))
    current = diffuse.copy()
    for i, st in enumerate(stages):
        if st.get("colorop", 1) == 1:
            break
        tex = texels[i] if texels[i] is not None else np.zeros((n, 4))
        prev = current
        out = prev.copy()
        blend = {8: tex[:, 3:4], 9: diffuse[:, 3:4], 10: prev[:, 3:4], 11: const[:, 3:4]}
        for half, key, sl in ((True, "color", slice(0, 3)), (False, "alpha", slice(3, 4))):
            op = st.get(key + "op", 1)
            if op == 0:
                continue
            if not half and st.get("colorop", 1) == 15:
                out[:, 3] = out[:, 0]  # the colour's dot product fills the alpha too
                continue
            if op == 1:  # the previous stage's result passes (only the alpha half)
                out[:, sl] = prev[:, sl]
                continue
            a0 = _arg(st.get(key + "arg1", 4), half, prev, diffuse, tex, const)
            a1 = _arg(st.get(key + "arg2", 4), half, prev, diffuse, tex, const)
            r = _combine(op, a0, a1, blend, half)
            if r is not None:
                out[:, sl] = r
        current = out
    return current


FACTORS = {
    "zero": lambda s, d: np.zeros_like(s), "one": lambda s, d: np.ones_like(s),
    "src_color": lambda s, d: s, "one_minus_src_color": lambda s, d: 1 - s,
    "src_alpha": lambda s, d: np.repeat(s[:, 3:4], 4, 1),
    "one_minus_src_alpha": lambda s, d: 1 - np.repeat(s[:, 3:4], 4, 1),
    "dst_alpha": lambda s, d: np.repeat(d[:, 3:4], 4, 1),
    "one_minus_dst_alpha": lambda s, d: 1 - np.repeat(d[:, 3:4], 4, 1),
    "dst_color": lambda s, d: d, "one_minus_dst_color": lambda s, d: 1 - d,
}
EQUATIONS = {
    "add": lambda s, d: s + d, "subtract": lambda s, d: s - d,
    "reverse_subtract": lambda s, d: d - s,
    "min": lambda s, d: np.minimum(s, d), "max": lambda s, d: np.maximum(s, d),
}
STENCIL_OPS = {
    "keep": lambda v, ref: v, "zero": lambda v, ref: np.zeros_like(v),
    "replace": lambda v, ref: np.full_like(v, ref),
    "incr_sat": lambda v, ref: np.minimum(v + 1, 255),
    "decr_sat": lambda v, ref: np.maximum(v - 1, 0),
    "invert": lambda v, ref: (~v) & 0xFF, "incr": lambda v, ref: (v + 1) & 0xFF,
    "decr": lambda v, ref: (v - 1) & 0xFF,
}


def _fragments(target, state, xs, ys, z, diffuse, specular, uvs):
    """Runs texturing, the tests and blending for fragments at pixels (xs, ys)."""
    stages = state.get("stages", [])
    texels = []
    for i, st in enumerate(stages):
        tex = st.get("texture")
        if tex is None:
            # A stage without texture samples black (the null texture).
            texels.append(np.tile([0.0, 0.0, 0.0, 1.0], (len(xs), 1)) if st.get("null") else None)
            continue
        uv = uvs[st.get("texcoord", i)] if st.get("texcoord", i) < len(uvs) else np.zeros((len(xs), 2))
        texels.append(sample(tex, uv, st.get("address", ("wrap", "wrap")),
                             st.get("border", (0, 0, 0, 0))))
    color = combiners(stages, diffuse, texels, state.get("constant", (0, 0, 0, 0))) \
        if stages else diffuse.copy()
    if state.get("specular_add") and specular is not None:
        color[:, :3] = np.clip(color[:, :3] + specular[:, :3], 0, 1)
    keep = np.ones(len(xs), bool)
    at = state.get("alpha_test")
    if at:
        func, ref = at
        a8 = np.floor(color[:, 3] * 255 + 0.5)
        keep &= CMP[func](a8, ref)
    st = state.get("stencil")
    if st:
        cur = target.stencil[ys, xs]
        mask = st.get("mask", 0xFF)
        sp = CMP[st["func"]](st["ref"] & mask, cur & mask)
        fail = keep & ~sp
        target.stencil[ys[fail], xs[fail]] = STENCIL_OPS[st.get("fail", "keep")](cur[fail], st["ref"])
        keep &= sp
    dt = state.get("depth_test")
    if dt:
        func, write = dt
        dp = CMP[func](z, target.depth[ys, xs])
        if st:
            cur = target.stencil[ys, xs]
            zf = keep & ~dp
            target.stencil[ys[zf], xs[zf]] = STENCIL_OPS[st.get("zfail", "keep")](cur[zf], st["ref"])
        keep &= dp
    if st:
        cur = target.stencil[ys, xs]
        target.stencil[ys[keep], xs[keep]] = STENCIL_OPS[st.get("pass", "keep")](cur[keep], st["ref"])
    xs, ys, z, color = xs[keep], ys[keep], z[keep], color[keep]
    if dt and dt[1]:
        target.depth[ys, xs] = z
    bl = state.get("blend")
    if bl:
        dst = target.color[ys, xs]
        s = color * FACTORS[bl.get("src", "one")](color, dst)
        d = dst * FACTORS[bl.get("dst", "zero")](color, dst)
        color = np.clip(EQUATIONS[bl.get("eq", "add")](s, d), 0, 1)
    target.color[ys, xs] = np.clip(color, 0, 1)


def _triangle(target, v, attrs, tri, flat_from, state, margin):
    p = v[list(tri)]
    x, y = p[:, 0], p[:, 1]
    area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0])
    if area == 0:
        return
    x0 = max(int(np.floor(x.min())) - 1, 0)
    x1 = min(int(np.ceil(x.max())) + 1, target.w)
    y0 = max(int(np.floor(y.min())) - 1, 0)
    y1 = min(int(np.ceil(y.max())) + 1, target.h)
    if x0 >= x1 or y0 >= y1:
        return
    gx, gy = np.meshgrid(np.arange(x0, x1, dtype=np.float64), np.arange(y0, y1, dtype=np.float64))
    px, py = gx.ravel(), gy.ravel()
    e = []
    near = np.zeros(len(px), bool)
    for a, b in ((1, 2), (2, 0), (0, 1)):
        ev = (x[b] - x[a]) * (py - y[a]) - (y[b] - y[a]) * (px - x[a])
        length = np.hypot(x[b] - x[a], y[b] - y[a])
        near |= np.abs(ev) / max(length, 1e-12) < margin
        e.append(ev / area)
    b0, b1, b2 = e
    inside = (b0 >= 0) & (b1 >= 0) & (b2 >= 0)
    xs = px.astype(np.int64)
    ys = py.astype(np.int64)
    target.edge[ys[near], xs[near]] = True
    sel = inside
    if not sel.any():
        return
    bary = np.stack([b0[sel], b1[sel], b2[sel]], axis=1)
    invw = p[:, 3]
    persp = bary * invw[None, :]
    persp /= persp.sum(axis=1, keepdims=True)
    z = bary @ p[:, 2]

    def interp(a):
        if a is None:
            return None
        vals = a[list(tri)]
        if flat_from is not None:
            return np.tile(a[tri[flat_from]], (len(bary), 1))
        return persp @ vals

    def interp_smooth(a):
        return None if a is None else persp @ a[list(tri)]

    diffuse = interp(attrs["color0"])
    specular = interp(attrs.get("color1"))
    uvs = [interp_smooth(t) for t in attrs.get("tex", [])]
    _fragments(target, state, xs[sel], ys[sel], z, diffuse, specular, uvs)


def triangles_of(prim, n):
    """Vertex triples of a primitive list over n vertices (the guest's order)."""
    if prim == "triangles":
        return [(3 * k, 3 * k + 1, 3 * k + 2) for k in range(n // 3)]
    if prim == "strip":
        return [(k, k + 1, k + 2) if k % 2 == 0 else (k + 1, k, k + 2) for k in range(n - 2)]
    if prim == "fan":
        return [(0, k + 1, k + 2) for k in range(n - 2)]
    raise ValueError(prim)


def draw(target, window_pos, attrs, prim="triangles", indices=None, state=None, margin=1.0):
    """Draws a primitive list. window_pos: N x 4 (x, y, z, 1/w); attrs: color0 (N x 4,
    required), color1, tex (a list of N x 2). indices: the index list (None: vertex
    numbers). state['flat']: colours from each primitive's first vertex."""
    state = state or {}
    v = np.asarray(window_pos, np.float64)
    attrs = {k: (None if a is None else
                 ([np.asarray(t, np.float64) for t in a] if k == "tex" else np.asarray(a, np.float64)))
             for k, a in attrs.items()}
    idx = list(range(len(v))) if indices is None else list(indices)
    for t in triangles_of(prim, len(idx)):
        tri = tuple(idx[i] for i in t)
        # The guest's first vertex of the primitive, whatever the strip order did.
        first = 0
        if state.get("flat"):
            if prim == "strip":
                first = 0 if t[0] < t[1] else 1
            elif prim == "fan":
                first = 1  # a fan's triangle k takes vertex k + 1
            _triangle(target, v, attrs, tri, first, state, margin)
        else:
            _triangle(target, v, attrs, tri, None, state, margin)


def _texture(spec):
    w, h = spec["size"]
    return np.asarray(spec["rgba"], np.float64).reshape(h, w, 4) / 255.0


def main():
    scene = json.load(sys.stdin)
    w, h = scene["size"]
    target = Target(w, h, scene.get("clear", (0, 0, 0, 0)))
    for d in scene["draws"]:
        pos = np.asarray(d["positions"], np.float64)
        wpos = clip_to_window(pos, w, h) if d.get("space", "clip") == "clip" else pos
        state = dict(d.get("state", {}))
        stages = []
        for st in state.get("stages", []):
            st = dict(st)
            if "texture" in st and st["texture"] is not None:
                st["texture"] = _texture(st["texture"])
            if "address" in st:
                st["address"] = tuple(st["address"])
            stages.append(st)
        state["stages"] = stages
        attrs = {"color0": d.get("color0", [[1, 1, 1, 1]] * len(pos)),
                 "color1": d.get("color1"), "tex": d.get("tex", [])}
        draw(target, wpos, attrs, d.get("prim", "triangles"), d.get("indices"), state,
             scene.get("margin", 1.0))
    sys.stdout.buffer.write(target.rgba8().tobytes() + target.edge.astype(np.uint8).tobytes())


if __name__ == "__main__":
    main()
