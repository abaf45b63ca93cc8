#!/usr/bin/env python3
"""Reference for the blend modes on RGBA-32 pixels (bytes B, G, R, A), written from the
formulas, in plain integer arithmetic with C's truncating division.

Input lines: mode opacity weight target_hex source_hex (one row of pixels each).
Output lines: the blended target row as hex."""
import sys

CURVE = [
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 3, 3, 4,
    4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12, 13, 14, 15, 16, 17,
    18, 19, 21, 22, 23, 24, 25, 27, 28, 29, 31, 32, 33, 35, 36, 38,
    39, 40, 42, 43, 45, 46, 48, 49, 51, 53, 54, 56, 57, 59, 60, 62,
    64, 65, 67, 68, 70, 71, 73, 74, 76, 78, 79, 81, 82, 84, 85, 87,
    88, 89, 91, 92, 94, 95, 96, 98, 99, 100, 102, 103, 104, 105, 106, 108,
    109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 118, 119, 120, 121, 121, 122,
    123, 123, 124, 124, 125, 125, 126, 126, 126, 127, 127, 127, 127, 127, 127, 127,
    128, 127, 127, 127, 127, 127, 127, 126, 126, 126, 125, 125, 124, 124, 123, 123,
    122, 121, 121, 120, 119, 118, 118, 117, 116, 115, 114, 113, 112, 111, 110, 109,
    108, 106, 105, 104, 103, 102, 100, 99, 98, 96, 95, 94, 92, 91, 89, 88,
    87, 85, 84, 82, 81, 79, 78, 76, 74, 73, 71, 70, 68, 67, 65, 64,
    62, 60, 59, 57, 56, 54, 53, 51, 49, 48, 46, 45, 43, 42, 40, 39,
    38, 36, 35, 33, 32, 31, 29, 28, 27, 25, 24, 23, 22, 21, 19, 18,
    17, 16, 15, 14, 13, 12, 11, 10, 9, 9, 8, 7, 6, 6, 5, 4,
    4, 3, 3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
]


def cdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def clamp(v):
    return max(0, min(255, v))


def ov(t, s):
    if t < 128:
        return max(2 * t - (((256 - s) * 2 * t) >> 8), 0)
    return min(2 * t - 256 + (((512 - 2 * t) * s) >> 8), 255)


def hl(s, t):
    if s <= 128:
        return max(t + (((2 * s - 256) * t) >> 8), 0)
    return min(t + (((256 - t) * (2 * s - 256)) >> 8), 255)


def ex(s, t):
    if s < 128:
        return min(s + 1 + cdiv((128 - s) * t, 128), 255)
    return min(256 - s + cdiv((s - 127) * (255 - t), 128), 255)


def dg(s, t):
    return t if s == 255 else min(cdiv(t * 255, 255 - s), 255)


def bu(s, t):
    if s + t < 255:
        return 0
    if s == 0:
        return 255
    return min(cdiv((s + t - 255) * 255, s), 255)


CHANNEL = {
    0: lambda s, t: s,
    1: min,
    2: max,
    7: lambda s, t: cdiv(s * t, 256),
    8: lambda s, t: 255 - cdiv((255 - s) * (255 - t), 255),
    10: lambda s, t: ov(t, s),
    11: hl,
    12: lambda s, t: clamp((t * 256 + (s - 128) * CURVE[t]) >> 8),
    13: lambda s, t: abs(t - s),
    14: ex,
    15: dg,
    16: bu,
}


def hls_from(b, g, r):
    mx, mn = max(r, g, b), min(r, g, b)
    l, sat, hue = (mx + mn) >> 1, 0, 0
    if mx != mn:
        d = mx - mn
        sat = cdiv(d * 255, mx + mn) if l < 128 else cdiv(d * 255, 510 - mx - mn)
        if r == mx:
            h = cdiv((g - b) * 255, d)
        elif g == mx:
            h = cdiv((b - r) * 255, d) + 510
        else:
            h = cdiv((r - g) * 255, d) + 1020
        hue = cdiv(h, 6)
        if hue < 0:
            hue += 255
    return l, clamp(sat), clamp(hue)


def hls_to(l, sat, hue):
    sextant = (hue * 6) >> 8
    f = hue * 6 - 256 * sextant
    if sextant & 1:
        f = 255 - f
    mx = cdiv(l * (sat + 255), 255) if l < 128 else sat + l - cdiv(sat * l, 255)
    mn = 2 * l - mx
    mid = cdiv((mx - mn) * f, 255) + mn
    order = [(0, 1, 2), (1, 0, 2), (2, 0, 1), (2, 1, 0), (1, 2, 0), (0, 2, 1)][sextant]
    values = (mx, mid, mn)
    r, g, b = (values[i] for i in order)
    return clamp(b), clamp(g), clamp(r)


def over(t, blended, a):
    ta = t[3]
    m = a * 255 + ta * (255 - a)
    for c in range(3):
        t[c] = cdiv(blended[c] * a * 255 + t[c] * ta * (255 - a), m)
    t[3] = cdiv(m, 255)


def hls_mode(mode, t, s, a, weight):
    tl, ts, th = hls_from(*t[:3])
    sl, ss, sh = hls_from(*s[:3])
    l, sat, hue = tl, ts, th
    if mode == 3:
        hue = sh
        if ss == 0:
            sat = 0
    elif mode == 4:
        sat = ss
    elif mode == 5:
        sat, hue = ss, sh
    elif mode == 6:
        l = sl
    else:
        hue = sh
        sat = cdiv((255 - weight) * ts + weight * ss, 255)
    over(t, hls_to(l, sat, hue), a)


def blend_row(mode, opacity, weight, target, source):
    if 21 <= mode <= 28:
        mode = 0
    state = 7
    out = bytearray(target)
    for i in range(0, len(out), 4):
        t = list(out[i:i + 4])
        s = list(source[i:i + 4])
        a = opacity if mode == 19 else cdiv(opacity * s[3], 255)
        if a == 0:
            continue
        if mode in CHANNEL:
            over(t, [CHANNEL[mode](s[c], t[c]) for c in range(3)], a)
        elif mode in (3, 4, 5, 6, 17):
            hls_mode(mode, t, s, a, weight)
        elif mode == 9:
            state = (state * 214013 + 2531011) & 0xFFFFFFFF
            if a >= (state >> 16) & 0xFF:
                t = s[:3] + [255]
        elif mode == 18:
            ta = t[3]
            d = ta * 255 + (255 - ta) * a
            t = [cdiv(t[c] * ta * 255 + (255 - ta) * s[c] * a, d) for c in range(3)] + [cdiv(d, 255)]
        elif mode == 19:
            t = s[:3] + [cdiv(a * s[3], 255)]
        elif mode == 20:
            k = 256 - a
            t = [(((t[c] * k) >> 8) + s[c]) & 0xFF for c in range(3)] + [(((t[3] * k) >> 8) + a) & 0xFF]
        out[i:i + 4] = bytes(t)
    return out


def main():
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        mode, opacity, weight = int(fields[0]), int(fields[1]), int(fields[2])
        target, source = bytes.fromhex(fields[3]), bytes.fromhex(fields[4])
        print(blend_row(mode, opacity, weight, target, source).hex())


if __name__ == "__main__":
    main()
