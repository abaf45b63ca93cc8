#!/usr/bin/env python3
"""Reference for the look-up-table commands (adjustRgb, levels, adjustHsb, colorize,
equalize) on RGBA-32 pixels, written from their definitions: each builds 256-entry tables
and maps the channels (red through the first table, green the second, blue the third; in
the HSV-24 or HLS-24 form hue, saturation, value/lightness), a mask value m mixing the
result with the source as (new * m + old * (256 - m)) >> 8.

The HLS-24 and HSV-24 forms are the engine's integer pixel converters (bytes L or V, S,
H), restated here. C integer division truncates toward zero: tdiv.

Input lines: op args... | width height pixels_hex [mask_hex]
  adjustrgb contrast brightness red green blue noclip invert
  levels infloor inceiling outfloor outceiling gamma
  adjusthsb hue saturation brightness usehls
  colorize rrggbb
  equalize saturation|- brightness|-
Output lines: the resulting pixels as hex."""
import math
import sys

import numpy as np


def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def clamp(v, lo=0, hi=255):
    return max(lo, min(hi, v))


# --- the HLS-24 and HSV-24 converters (working pixel: B, G, R, A) ---
def hls_from(b, g, r):
    mx, mn = max(r, g, b), min(r, g, b)
    light = (mx + mn) >> 1
    sat = hue = 0
    if mx != mn:
        delta = mx - mn
        sat = delta * 255 // (mx + mn) if light < 128 else delta * 255 // (510 - mx - mn)
        if r == mx:
            h = tdiv((g - b) * 255, delta)
        elif g == mx:
            h = tdiv((b - r) * 255, delta) + 510
        else:
            h = tdiv((r - g) * 255, delta) + 1020
        hue = tdiv(h, 6)
        if hue < 0:
            hue += 255
    return light, clamp(sat), clamp(hue)


def hls_to(light, sat, hue):
    sextant = (hue * 6) >> 8
    f = hue * 6 - 256 * sextant
    if sextant & 1:
        f = 255 - f
    mx = light * (sat + 255) // 255 if light < 128 else sat + light - sat * light // 255
    mn = 2 * light - mx
    mid = tdiv((mx - mn) * f, 255) + mn
    order = [(0, 1, 2), (1, 0, 2), (2, 0, 1), (2, 1, 0), (1, 2, 0), (0, 2, 1)][sextant]
    values = (mx, mid, mn)
    r, g, b = (clamp(values[i]) for i in order)
    return b, g, r


def hsv_from(b, g, r):
    mx, mn = max(r, g, b), min(r, g, b)
    sat = hue = 0
    if mx != 0:
        delta = mx - mn
        sat = delta * 255 // mx
        if sat != 0:
            if r == mx:
                h = tdiv((g - b) * 255, delta)
            elif g == mx:
                h = tdiv((b - r) * 255, delta) + 512
            else:
                h = tdiv((r - g) * 255, delta) + 1024
            if h < 0:
                h += 1536
            hue = h // 6
    return mx, clamp(sat), clamp(hue)


def hsv_to(v, sat, hue):
    sextant = (hue * 6) >> 8
    e = (hue * 6) & 0xFF
    p = (255 - sat) * v // 255
    q = (255 - ((e * sat) >> 8)) * v // 255
    t = (255 - (((256 - e) * sat) >> 8)) * v // 255
    r, g, b = [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][sextant]
    return clamp(b), clamp(g), clamp(r)


FORMS = {"hls": (hls_from, hls_to), "hsv": (hsv_from, hsv_to)}


# --- tables ---
def adjust_rgb_table(contrast, offset, noclip, invert):
    lo, hi = offset, offset + 255
    if noclip:
        lo, hi = max(lo, 0), min(hi, 255)
    if contrast != 0:
        f = (contrast + 255) / 255.0 if contrast < 0 else 256.0 / (256 - contrast)
        mid = (lo + hi) * 0.5
        lo, hi = math.trunc((lo - mid) * f + mid), math.trunc((hi - mid) * f + mid)
    table = [clamp(lo + tdiv(k * (hi - lo), 255)) for k in range(256)]
    return np.array([255 - v if invert else v for v in table], dtype=np.uint8)


def levels_table(in_floor, in_ceiling, out_floor, out_ceiling, gamma):
    t = list(range(256))
    if in_floor != 0 or in_ceiling != 255:
        for j in range(256):
            if j < in_floor:
                t[j] = 0
            elif j >= in_ceiling:
                t[j] = 255
            else:
                t[j] = math.trunc((j - in_floor) / (in_ceiling - in_floor) * 255 + 0.5)
    if out_floor != 0 or out_ceiling != 255:
        t = [clamp(j, out_floor, out_ceiling) for j in range(256)]
    g = 1 / (gamma / 100)
    if g != 1:
        t = [math.trunc(min(max((v / 255) ** g * 255 + 0.5, 0), 255)) for v in t]
    return np.array(t, dtype=np.uint8)


def equalize_table(counts, x):
    n = int(sum(counts))
    table = [None] * 256
    if x < 0:
        s = i = 0
        for j in range(256):
            target = n * (j + 1) // 256
            while s < target and i < 256:
                table[i] = j
                s += counts[i]
                i += 1
        last = table[i - 1] if i > 0 else None
        for k in range(i, 256):  # levels the walk never reached take the last level
            table[k] = last if last is not None else k
        return np.array(table, dtype=np.uint8)
    c = math.trunc(n * x / 100)
    running = np.concatenate(([0], np.cumsum(counts)[:-1]))
    lo = max(i for i in range(256) if running[i] <= c)
    hi = max(i for i in range(256) if running[i] <= n - c)
    if hi - lo < 20:
        lo, hi = 0, 255
    return np.array([clamp(tdiv((j - lo) * 256, hi - lo)) for j in range(256)], dtype=np.uint8)


# --- mapping ---
def map_rgba(pixels, mask, t1, t2, t3, form=None):
    out = pixels.copy()
    for i in range(len(pixels) // 4):
        m = 255 if mask is None else mask[i]
        if m == 0:
            continue
        b, g, r, a = (int(v) for v in pixels[4 * i: 4 * i + 4])
        if form is None:
            nb, ng, nr = t3[b], t2[g], t1[r]
        else:
            to_form, from_form = FORMS[form]
            x0, x1, x2 = to_form(b, g, r)
            nb, ng, nr = from_form(int(t3[x0]), int(t2[x1]), int(t1[x2]))
        new = [int(nb), int(ng), int(nr)]
        if m != 255:
            new = [(new[c] * m + (b, g, r)[c] * (256 - m)) >> 8 for c in range(3)]
        out[4 * i: 4 * i + 3] = new
    return out


def colorize(pixels, mask, colour):
    r, g, b = colour >> 16 & 255, colour >> 8 & 255, colour & 255
    grey_target = abs(r - g) <= 2 and abs(r - b) <= 2
    lt, st, ht = hls_from(b, g, r)
    sums = np.zeros(1 << 18, dtype=np.int64)
    for i in range(len(pixels) // 4):
        pb, pg, pr = (int(v) for v in pixels[4 * i: 4 * i + 3])
        sums[(pr >> 2) << 12 | (pg >> 2) << 6 | pb >> 2] += 255 if mask is None else mask[i]
    win = int(np.argmax(sums))  # the first of the largest: the lowest value
    expand = lambda v: (v << 2) | (v >> 4)
    dr, dg, db = expand(win >> 12 & 63), expand(win >> 6 & 63), expand(win & 63)
    ld, sd, hd = hls_from(db, dg, dr)
    back_b, back_g, back_r = hls_to(ld, sd, hd)
    grey_dominant = not grey_target and abs(back_r - back_g) <= 5 and abs(back_r - back_b) <= 5
    hue = np.full(256, ht, dtype=np.uint8)
    if grey_target:
        sat = [0] * 256
    elif grey_dominant:
        sat = [st] * 256
    else:
        sat = [st if i == sd else i * st // sd if i < sd else 255 - (255 - st) * (255 - i) // (255 - sd)
               for i in range(256)]
    light = [clamp(lt + i - ld) for i in range(256)]
    return map_rgba(pixels, mask, hue, np.array(sat, dtype=np.uint8), np.array(light, dtype=np.uint8), "hls")


def equalize(pixels, mask, sat_x, bright_x):
    sat_counts = np.zeros(256, dtype=np.int64)
    val_counts = np.zeros(256, dtype=np.int64)
    for i in range(len(pixels) // 4):
        if mask is not None and mask[i] == 0:
            continue
        v, s, _ = hsv_from(*(int(x) for x in pixels[4 * i: 4 * i + 3]))
        sat_counts[s] += 1
        val_counts[v] += 1
    ident = np.arange(256, dtype=np.uint8)
    t2 = ident if sat_x is None else equalize_table(sat_counts, sat_x)
    t3 = ident if bright_x is None else equalize_table(val_counts, bright_x)
    return map_rgba(pixels, mask, ident, t2, t3, "hsv")


for line in sys.stdin:
    if not line.strip():
        continue
    command, data = line.split("|")
    op, *args = command.split()
    fields = data.split()
    pixels = np.frombuffer(bytes.fromhex(fields[2]), dtype=np.uint8).copy()
    mask = np.frombuffer(bytes.fromhex(fields[3]), dtype=np.uint8) if len(fields) > 3 else None
    if op == "adjustrgb":
        c, br, r, g, b, noclip, invert = (int(a) for a in args)
        tables = [adjust_rgb_table(c, br + o, noclip, invert) for o in (r, g, b)]
        out = map_rgba(pixels, mask, *tables)
    elif op == "levels":
        t = levels_table(*(int(a) for a in args))
        out = map_rgba(pixels, mask, t, t, t)
    elif op == "adjusthsb":
        h, s, v, use_hls = (int(a) for a in args)
        ht = np.array([(k + h) % 256 for k in range(256)], dtype=np.uint8)
        st = np.array([clamp(k + s) for k in range(256)], dtype=np.uint8)
        vt = np.array([clamp(k + v) for k in range(256)], dtype=np.uint8)
        out = map_rgba(pixels, mask, ht, st, vt, "hls" if use_hls else "hsv")
    elif op == "colorize":
        out = colorize(pixels, mask, int(args[0], 16))
    elif op == "equalize":
        sat_x, bright_x = (None if a == "-" else float(a) for a in args)
        out = equalize(pixels, mask, sat_x, bright_x)
    else:
        sys.exit("unknown op " + op)
    print(out.tobytes().hex())
