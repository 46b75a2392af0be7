#!/usr/bin/env python3
"""What the GL manager's state operations should hand to GL, computed without GL.

Each command prints space-separated floats on one line:

  spot THETA PHI FALLOFF          spot exponent and cutoff of a second-kind spot light
  attenuation H S12 A B C         point distance attenuation for viewport height H
  clear ARGB GAMMA                clear colour (red, green, blue, alpha), 8-bit levels
  projection W H P0 .. P15        the projection matrix a guest projection gives
  modelview V0 .. V15 W0 .. W15   view times world
  eye KIND X Y Z W V0 .. V15      a point (KIND 0) or a plane (KIND 1) in eye space
  seeds DIR                       writes the state streams (one file each) into DIR
  lit < SCENE.json                a flat lit triangle's colour, then its pixel mask
  window W H X0 Y0 X1 Y1 X2 Y2    the pixel mask of a triangle in window coordinates

Matrices go in GL's column order. `mkstream.py` style stream helpers for the state
commands are here too (`render_states`, `light`, ...), for the call-sequence checks.
"""
import json
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mkstream  # noqa: E402

f32 = np.float32


def spot(theta, phi, falloff):
    theta, phi, falloff = f32(theta), f32(phi), f32(falloff)
    cutoff = f32(float(phi) * (180.0 / math.pi) / 2.0)
    if theta == phi or falloff < f32(0.1):
        return 0.0, float(cutoff)
    outer, inner = math.cos(float(phi) / 2), math.cos(float(theta) / 2)
    a = f32(math.acos(outer + (inner - outer) * 0.5 ** (1.0 / float(falloff))))
    return float(f32(math.log(0.5) / math.log(math.cos(float(a))))), float(cutoff)


def attenuation(h, s12, a, b, c):
    if s12 == 0:
        return 1.0, 0.0, 0.0
    f = f32(0.447214) / f32((h * h) & 0xFFFFFFFF)
    return tuple(float(f32(v) * f) for v in (a, b, c))


def clear(argb, gamma):
    rgb = [(argb >> s) & 0xFF for s in (16, 8, 0)]
    out = []
    for v in rgb:
        x = v / 255.0
        if gamma != 1.0 and gamma > 0.0:
            x = x ** (1.0 / gamma)
        out.append(round(x * 255))
    return out + [(argb >> 24) & 0xFF]


def col(words):
    """16 column-order floats as a matrix."""
    return np.array(words, dtype=np.float64).reshape(4, 4).T


def projection(w, h, p):
    fix = np.array([[1, 0, 0, 0], [0, -1, 0, 0], [0, 0, 2, -1], [0, 0, 0, 1]], float)
    t = np.identity(4)
    t[0, 3] = float(f32(0.9) / f32(w))
    t[1, 3] = float(f32(-0.9) / f32(h))
    return fix @ t @ col(p)


def modelview(v, w):
    return col(v) @ col(w)


def flat(m):
    return list(m.T.reshape(16))


def _unit(v):
    n = np.linalg.norm(v)
    return v / n if n > 0 else v


def light_colour(eye_pos, eye_normal, material, light):
    """GL's fixed-function colour of one vertex under one light, as GL evaluates it from
    the light's parameters in eye space (non-local viewer, one colour)."""
    m = {k: np.array(v, float) for k, v in material.items() if k != "shininess"}
    c = m["emission"][:3] + m["ambient"][:3] * np.array(light["model_ambient"][:3])
    pos = np.array(light["position"], float)
    if pos[3] != 0:
        vp = pos[:3] / pos[3] - eye_pos
        d = np.linalg.norm(vp)
        k = light["attenuation"]
        att = 1.0 / (k[0] + k[1] * d + k[2] * d * d)
    else:
        vp = pos[:3]
        att = 1.0
    vp = _unit(vp)
    spot = 1.0
    if light["cutoff"] != 180.0:
        s = float(np.dot(-vp, _unit(np.array(light["direction"][:3], float))))
        cos_cut = math.cos(math.radians(light["cutoff"]))
        spot = max(s, 0.0) ** light["exponent"] if s >= cos_cut else 0.0
    n = _unit(np.array(eye_normal, float))
    ndl = max(float(np.dot(n, vp)), 0.0)
    h = _unit(vp + np.array([0.0, 0.0, 1.0]))
    spec = max(float(np.dot(n, h)), 0.0) ** material["shininess"] if ndl > 0 else 0.0
    la, ld, ls = (np.array(light[k][:3], float) for k in ("ambient", "diffuse", "specular"))
    c = c + att * spot * (m["ambient"][:3] * la + ndl * m["diffuse"][:3] * ld +
                          spec * m["specular"][:3] * ls)
    return np.clip(c, 0.0, 1.0)


def coverage(w, h, win):
    """Per pixel of a w x h target: '1' well inside the triangle of window points win,
    '0' well outside, '-' within 1.5 pixels of an edge."""
    mask = []
    for y in range(h):
        for x in range(w):
            px, py = x + 0.5, y + 0.5
            ds = []
            for i in range(3):
                (ax, ay), (bx, by) = win[i], win[(i + 1) % 3]
                ex, ey = bx - ax, by - ay
                ds.append(((px - ax) * ey - (py - ay) * ex) / math.hypot(ex, ey))
            if all(d > 1.5 for d in ds) or all(d < -1.5 for d in ds):
                mask.append("1")
            elif any(d > 1.5 for d in ds) and any(d < -1.5 for d in ds):
                mask.append("0")
            else:
                mask.append("-")
    return "".join(mask)


def lit_scene(scene):
    """A flat-shaded lit triangle: its colour (the first vertex's, 8-bit levels) and which
    pixels of the target it covers ('1'), misses ('0') or touches at an edge ('-'), with
    the guest's conventions (depth 0..1, row 0 at the top)."""
    world, view, proj = (col(scene[k]) for k in ("world", "view", "projection"))
    w, h = scene["size"]
    mv = view @ world
    verts = [np.array(list(v) + [1.0]) for v in scene["vertices"]]
    eye0 = (mv @ verts[0])[:3]
    normal = np.linalg.inv(mv[:3, :3]).T @ np.array(scene["normal"], float)
    # The light as the manager hands it to GL: world-space records through the view.
    light = dict(scene["light"])
    light["position"] = list(view @ np.array(light["position"], float))
    light["direction"] = list(view[:3, :3] @ np.array(light["direction"][:3], float))
    colour = light_colour(eye0, normal, scene["material"], light)
    win = []
    for v in verts:
        c = proj @ mv @ v
        ndc = c[:3] / c[3]
        win.append(((ndc[0] + 1) / 2 * w, (1 - ndc[1]) / 2 * h))
    return [round(float(x) * 255) for x in colour], coverage(w, h, win)


# Stream helpers for the state commands (slot numbers of the manager's table).
def render_states(cid, pairs):
    words = [cid]
    for s, v in pairs:
        words += [s, v]
    return mkstream.rec(7, *words)


def fbits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def transform(cid, kind, matrix):
    return mkstream.rec(13, cid, kind, *[fbits(x) for x in matrix])


def material(cid, face, shininess):
    colours = [0.5, 0.25, 0.125, 1.0] * 4
    return mkstream.rec(15, cid, face, *[fbits(x) for x in colours + [shininess]])


def light(cid, index, kind, world=0, position=(0, 0, 0, 1), direction=(0, 0, -1, 0),
          falloff=1.0, theta=0.5, phi=1.0):
    rec = [kind, world] + [fbits(x) for x in [1, 1, 1, 1] * 3]
    rec += [fbits(x) for x in list(position) + list(direction)]
    rec += [fbits(x) for x in [100.0, falloff, 1.0, 0.0, 0.0, theta, phi]]
    return mkstream.rec(16, cid, index, *rec)


def clear_rec(cid, flags, argb, depth, stencil, rects=()):
    words = [cid, flags, argb, fbits(depth), stencil, len(rects)]
    for r in rects:
        words += list(r)
    return mkstream.rec(4, *words)


IDENTITY = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


def seeds():
    """Streams of the state commands: the call-sequence checks trace some of them, and
    all of them seed the stream fuzz target."""
    ctx = mkstream.rec(0, 1)
    target = (mkstream.define_surface(5, 0, 2, [(64, 32, 1)]) +
              mkstream.define_surface(6, 0, 8, [(64, 32, 1)]) +
              mkstream.rec(8, 1, 2, 5, 0, 0) + mkstream.rec(8, 1, 0, 6, 0, 0))
    yield "state-blend", ctx + render_states(1, [(33, 6), (1, 1), (5, 1), (32, 5)])
    yield "state-clear-full", ctx + target + clear_rec(1, 3, 0xFF336699, 1.0, 0)
    yield "state-clear-rects", ctx + target + clear_rec(
        1, 1, 0xFF00FF00, 1.0, 0, [(8, 4, 16, 8), (40, 20, 4, 4)])
    burst = []
    for i in range(10):
        burst += transform(1, 1 + i % 3, [float(i)] + IDENTITY[1:])
    yield "state-transforms", ctx + burst + mkstream.rec(18, 1, 0, 0, 640, 480) + \
        mkstream.rec(14, 1, fbits(0.0), fbits(1.0))
    # The burst again, then one draw of a triangle from a buffer surface.
    tri = struct.pack("<12f", -0.5, -0.5, 0, 1, 0.5, -0.5, 0, 1, 0, 0.5, 0, 1)
    draw = (mkstream.define_surface(20, 0, 37, [(len(tri), 1, 1)]) + mkstream.blob(1, 0, tri) +
            mkstream.dma(1, 0, 0, 20, 0, 0, 1, [(0, 0, 0, len(tri), 1, 1, 0, 0, 0)]) +
            mkstream.rec(25, 1, 1, 1, 3, 0, 0, 0, 20, 0, 16, 0, 0,
                         1, 1, 0xFFFFFFFF, 0, 0, 0, 0))
    yield "state-draw-burst", ctx + target + burst + mkstream.rec(18, 1, 0, 0, 64, 32) + draw
    yield "state-material", ctx + material(1, 2, 200.0)
    yield "state-light20", ctx + light(1, 20, 1) + mkstream.rec(17, 1, 20, 1)
    everything = (ctx + target + render_states(1, [(s, (s * 2654435761) & 0xFFFFFFFF)
                                                   for s in range(0, 100)]) +
                  render_states(1, [(12, 1), (22, fbits(1.0)), (65, fbits(2.0))]) +
                  clear_rec(1, 7, 0x80402010, 0.5, 3, [(0, 0, 8, 8)]) +
                  transform(1, 4, IDENTITY) + mkstream.rec(26, 1, 1, 2, 3, 4) +
                  light(1, 0, 3, world=1) + light(1, 1, 4) + light(1, 2, 2) +
                  mkstream.rec(17, 1, 0, 1) + material(1, 4, 5.0) +
                  mkstream.rec(19, 1, 0, fbits(0), fbits(1), fbits(0), fbits(2)))
    yield "state-all", everything
    yield "state-hostile", (ctx + light(1, 20, 1) + mkstream.rec(17, 1, 20, 1) +
                            light(1, 0xFFFFFFFF, 3) + mkstream.rec(7) +
                            mkstream.rec(7, 9, 1, 1) +
                            mkstream.rec(4, 1, 1, 0, 0, 0, 0xFFFFFFFF, 0) +
                            mkstream.rec(8, 1, 3, 5, 0, 0) + transform(1, 15, IDENTITY) +
                            mkstream.rec(13, 1, 0xFFFFFFFF) +
                            mkstream.rec(19, 1, 0xFFFFFFFF, 0, 0, 0, 0) +
                            mkstream.rec(23, 1, 256, 1, 0, 1, 2, 3, 4) +
                            mkstream.rec(23, 1, 16, 2, 1, 1, 2, 3, 4) +
                            mkstream.rec(23, 1, 0, 7, 9, 1, 2, 3, 4) +
                            mkstream.rec(22, 1, 1, 77) + mkstream.rec(21, 1, 77, 1) +
                            mkstream.rec(20, 1, 3, 1, 0xFFFFFFF0, 0xFFFE0300) +
                            mkstream.rec(15, 1, 9) + mkstream.rec(16, 1))


def main(argv):
    if argv[0] == "seeds":
        os.makedirs(argv[1], exist_ok=True)
        for name, stream in seeds():
            with open(os.path.join(argv[1], name + ".gl3d"), "wb") as f:
                f.write(mkstream.pack(stream))
        return
    if argv[0] == "window":
        # Pre-transformed vertices: window coordinates with row 0 at the top.
        w, h = int(argv[1]), int(argv[2])
        pts = [float(a) for a in argv[3:9]]
        print(coverage(w, h, [(pts[0], pts[1]), (pts[2], pts[3]), (pts[4], pts[5])]))
        return
    if argv[0] == "lit":
        colour, mask = lit_scene(json.load(sys.stdin))
        print(" ".join(str(c) for c in colour))
        print(mask)
        return
    cmd, args = argv[0], [float(a) for a in argv[1:]]
    if cmd == "spot":
        out = spot(*args)
    elif cmd == "attenuation":
        out = attenuation(int(args[0]), *args[1:])
    elif cmd == "clear":
        out = clear(int(args[0]), args[1])
    elif cmd == "projection":
        out = flat(projection(args[0], args[1], args[2:18]))
    elif cmd == "modelview":
        out = flat(modelview(args[0:16], args[16:32]))
    elif cmd == "eye":
        # A point goes through the view matrix; a plane through its inverse transpose.
        v = col(args[5:21])
        x = np.array(args[1:5])
        out = list(v @ x) if args[0] == 0 else list(x @ np.linalg.inv(v))
    else:
        raise SystemExit("state3d.py: unknown command " + cmd)
    print(" ".join(repr(float(x)) for x in out))


if __name__ == "__main__":
    main(sys.argv[1:])
