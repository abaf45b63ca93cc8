#!/usr/bin/env python3
"""Reference for the shadow commands on RGBA-32 layers (back colour 0), written from
their steps with numpy.

dropShadow: the canvas grows by the blur and the offset as the command defines; the
layer is copied to its offset on a transparent canvas and its alpha, moved by (dx, dy),
to an Alpha-8 mask; the mask is box-blurred (rows, then columns; each sample the
truncated mean of the window clipped to the line) and the colour painted through it,
strength opacity * mask // 255, beneath the layer ("Under").
glow: the alpha grown by a distance disc from the shape's edge pixels (127 - truncated
distance), kept between 127 - size and 127 - halo (255 without a halo), box-blurred and
painted as above on a canvas grown by size + blur on every side.
dropShadowEff: the caster's alpha on a margin of size right and below, tent-blurred (taps
trunc((size + 1 - |i|) * 256 / (size + 1)), taps outside a line left out, divided by the
weights used), spread through its table, and the colour painted through it in the Normal
mode at (dx, -dy) from the angle and distance.

Input lines (pixels as hex, RGBA-32 bytes B, G, R, A):
  dropshadow W H opacity rrggbb blur dx dy grow pixels
  glow W H opacity rrggbb blur size halo grow pixels
  shadoweff W H pixels CW CH caster angle distance size spread rrggbb opacity
Output lines: width height pixels."""
import math
import sys

import numpy as np


def image(w, h, text):
    return np.frombuffer(bytes.fromhex(text), dtype=np.uint8).reshape(h, w, 4).astype(np.int64)


def box_line(a, r):
    n = a.shape[-1]
    c = np.concatenate((np.zeros(a.shape[:-1] + (1,), dtype=np.int64), np.cumsum(a, axis=-1)), axis=-1)
    lo = np.maximum(np.arange(n) - r, 0)
    hi = np.minimum(np.arange(n) + r, n - 1)
    return (c[..., hi + 1] - c[..., lo]) // (hi - lo + 1)


def box_blur(mask, r):
    if r <= 0:
        return mask
    return box_line(box_line(mask, r).T, r).T


def under(canvas, mask, colour, opacity):
    out = canvas.copy()
    a = opacity * mask // 255
    ta = canvas[..., 3]
    d = ta * 255 + (255 - ta) * a
    paint = a > 0
    col = [colour & 255, colour >> 8 & 255, colour >> 16 & 255]
    safe = np.where(d == 0, 1, d)
    for c in range(3):
        v = (canvas[..., c] * ta * 255 + (255 - ta) * col[c] * a) // safe
        out[..., c] = np.where(paint, v, canvas[..., c])
    out[..., 3] = np.where(paint, d // 255, ta)
    return out


def over(canvas, mask, colour, opacity):
    out = canvas.copy()
    a = opacity * mask // 255
    ta = canvas[..., 3]
    col = [colour & 255, colour >> 8 & 255, colour >> 16 & 255]
    m = a * 255 + ta * (255 - a)
    safe = np.where(m == 0, 1, m)
    for c in range(3):
        opaque = (col[c] * a + canvas[..., c] * (255 - a)) // 255
        mixed = (col[c] * a * 255 + canvas[..., c] * ta * (255 - a)) // safe
        v = np.where(ta == 255, opaque, np.where(ta == 0, col[c], mixed))
        out[..., c] = np.where(a > 0, v, canvas[..., c])
    out[..., 3] = np.where(a > 0, np.where(ta == 255, 255, np.where(ta == 0, a, m // 255)), ta)
    return out


def place(canvas_shape, layer, x, y):
    """The layer at (x, y) on a zero canvas (parts outside are cut)."""
    out = np.zeros(canvas_shape, dtype=np.int64)
    h, w = layer.shape[:2]
    H, W = canvas_shape[:2]
    x0, y0 = max(x, 0), max(y, 0)
    x1, y1 = min(x + w, W), min(y + h, H)
    if x1 > x0 and y1 > y0:
        out[y0:y1, x0:x1] = layer[y0 - y:y1 - y, x0 - x:x1 - x]
    return out


def span(length, blur, shift):
    if shift <= 0:
        return blur - shift, (length + 2 * blur if -shift < blur else length + blur - shift)
    off = max(blur - shift, 0)
    return off, length + off + shift + blur


def dropshadow(w, h, opacity, colour, blur, dx, dy, grow, px):
    layer = image(w, h, px)
    (ox, nw), (oy, nh) = (span(w, blur, dx), span(h, blur, dy)) if grow else ((0, w), (0, h))
    canvas = place((nh, nw, 4), layer, ox, oy)
    mask = place((nh, nw), layer[..., 3], ox + dx, oy + dy)
    return under(canvas, box_blur(mask, min(blur, 30)), colour, opacity)


def glow(w, h, opacity, colour, blur, size, halo, grow, px):
    layer = image(w, h, px)
    g = size + blur if grow else 0
    nw, nh = w + 2 * g, h + 2 * g
    canvas = place((nh, nw, 4), layer, g, g)
    mask = place((nh, nw), layer[..., 3], g, g)
    inside = mask >= 128
    pad = np.pad(inside, 1, constant_values=False)
    # A missing neighbour beyond the raster does not count as outside.
    outside_n = lambda sl, edge: np.where(edge, False, ~pad[sl])
    ys, xs = np.mgrid[0:nh, 0:nw]
    edge = inside & (outside_n((slice(1, -1), slice(0, -2)), xs == 0)
                     | outside_n((slice(1, -1), slice(2, None)), xs == nw - 1)
                     | outside_n((slice(0, -2), slice(1, -1)), ys == 0)
                     | outside_n((slice(2, None), slice(1, -1)), ys == nh - 1))
    r = np.arange(-size, size + 1)
    dist = np.sqrt(r[None, :] ** 2 + r[:, None] ** 2).astype(np.int64)
    disc = np.where(dist > size, 0, 127 - dist)
    grown = mask.copy()
    for cy, cx in zip(*np.nonzero(edge)):
        y0, y1 = max(cy - size, 0), min(cy + size, nh - 1) + 1
        x0, x1 = max(cx - size, 0), min(cx + size, nw - 1) + 1
        window = disc[y0 - cy + size:y1 - cy + size, x0 - cx + size:x1 - cx + size]
        grown[y0:y1, x0:x1] = np.maximum(grown[y0:y1, x0:x1], window)
    top = 127 - halo if halo >= 1 else 255
    kept = np.where((grown >= 127 - size) & (grown <= top), 255, 0)
    return under(canvas, box_blur(kept, min(blur, 30)), colour, opacity)


def tent_line(a, size):
    n = a.shape[-1]
    weights = [(size + 1 - abs(i)) * 256 // (size + 1) for i in range(-size, size + 1)]
    out = np.zeros_like(a)
    for i in range(n):
        total = used = 0
        for k, wgt in enumerate(weights):
            at = i + k - size
            if 0 <= at < n:
                total = total + wgt * a[..., at]
                used += wgt
        out[..., i] = np.clip(total // used, 0, 255)
    return out


def shadoweff(w, h, px, cw, ch, cpx, angle, distance, size, spread, colour, opacity):
    target = image(w, h, px)
    caster = image(cw, ch, cpx)
    theta = (((angle + 360) if angle < 0 else angle) + 180) % 360 * 3.141592654 / 180
    dx, dy = math.trunc(math.cos(theta) * distance), math.trunc(math.sin(theta) * distance)
    q = place((ch + 2 * size, cw + 2 * size), caster[..., 3], 0, 0)
    if size > 0:
        q = tent_line(tent_line(q, size).T, size).T
        if spread > 0:
            n = 4096 - 4096 * spread // 100
            table = np.array([0] + [255 * 16 * k // n if 16 * k < n else 255 for k in range(1, 256)])
            q = table[q]
    mask = place((h, w), q, dx, -dy)
    return over(target, mask, colour, opacity)


for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    if f[0] == "dropshadow":
        w, h, opacity, colour, blur, dx, dy, grow = int(f[1]), int(f[2]), int(f[3]), int(f[4], 16), *map(int, f[5:9])
        out = dropshadow(w, h, opacity, colour, blur, dx, dy, grow, f[9])
    elif f[0] == "glow":
        w, h, opacity, colour, blur, size, halo, grow = int(f[1]), int(f[2]), int(f[3]), int(f[4], 16), *map(int, f[5:9])
        out = glow(w, h, opacity, colour, blur, size, halo, grow, f[9])
    elif f[0] == "shadoweff":
        w, h, px, cw, ch, cpx = int(f[1]), int(f[2]), f[3], int(f[4]), int(f[5]), f[6]
        angle, distance, size, spread = map(int, f[7:11])
        out = shadoweff(w, h, px, cw, ch, cpx, angle, distance, size, spread, int(f[11], 16), int(f[12]))
    else:
        sys.exit("unknown op " + f[0])
    print(out.shape[1], out.shape[0], out.astype(np.uint8).tobytes().hex())
