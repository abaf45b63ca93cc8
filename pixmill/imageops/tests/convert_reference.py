#!/usr/bin/env python3
"""Reference for the convert command and the reduce command's error diffusion, written
from their definitions.

Conversions from the working form (bytes B, G, R, A; K, Y, M, C, A for the CMYK types,
whose CMYK-32 keeps the four inks): RGB-24 keeps B, G, R and a 0 byte;
Gray-8 is (29 B + 150 G + 77 R + 128) >> 8; RGB-15 packs R, G, B to 5 bits (R high);
RGB-16 packs 5, 6, 5 bits (R high); RGBA-16 is RGB-15 with bit 15 set when A >= 128.
Back to the working form a 5-bit field f widens to (f << 3) | (f >> 2), a 6-bit one to
(f << 2) | (f >> 4).

Error diffusion: an error array of (width + 2) slots per row, column x in slot x + 1, in
sixteenths. A pixel takes its slot's error when (|eB| + |eG| + |eR|) >> 4 lies between the
lower and upper thresholds, each channel plus (e >> 4), clamped. Its error (value minus
the written value) goes 7/16 to the next pixel of the row, 3/16 to the next row ahead,
5/16 below and 1/16 behind; ahead follows the row's direction.

Input lines, one case each:
  convert TARGET DITHER PRESERVE WIDTH HEIGHT SOURCE_BGRA_HEX KEY_BGRA_HEX
    the source pixels as read in the working form; KEY the source's back colour in the
    working form (used with PRESERVE). Output: the target's pixel bytes, hex.
  reduce GREY DITHER DITHERTOP WIDTH HEIGHT SOURCE_BGRA_HEX PALETTE_RGB_HEX PLAIN
    no background; nearest entry by the weighted distance 40 R, 64 G, 24 B (plain squared
    distance when PLAIN is 1), the first of equal distances. Output: the indexes, hex."""
import sys

import numpy as np


def widen5(f):
    return (f << 3) | (f >> 2)


def widen6(f):
    return (f << 2) | (f >> 4)


def pack(target, b, g, r, a):
    if target == "RGB-15":
        return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)
    if target == "RGB-16":
        return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)
    return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3) | ((a >> 7) << 15)


def unpack(target, v):
    if target == "RGB-16":
        return widen5(v & 31), widen6((v >> 5) & 63), widen5((v >> 11) & 31)
    return widen5(v & 31), widen5((v >> 5) & 31), widen5((v >> 10) & 31)


def plain(target, px):
    if target == "CMYKA-40":
        return px.astype(np.uint8).tobytes()
    if target == "CMYK-32":
        return px[..., :4].astype(np.uint8).tobytes()
    b, g, r, a = (px[..., i].astype(np.int64) for i in range(4))
    if target == "RGB-24":
        out = np.stack([b, g, r, np.zeros_like(b)], axis=-1)
        return out.astype(np.uint8).tobytes()
    if target == "RGBA-32":
        return px.astype(np.uint8).tobytes()
    if target == "Gray-8":
        return ((29 * b + 150 * g + 77 * r + 128) >> 8).astype(np.uint8).tobytes()
    return pack(target, b, g, r, a).astype("<u2").tobytes()


class Diffusion:
    def __init__(self, width, channels, lower, upper):
        self.width, self.channels, self.lower, self.upper = width, channels, lower, upper
        self.current = np.zeros((width + 2, channels), dtype=np.int64)
        self.next = np.zeros((width + 2, channels), dtype=np.int64)

    def apply(self, x, values):
        owed = self.current[x + 1]
        total = int(np.abs(owed).sum()) >> 4
        if self.lower <= total <= self.upper:
            return [min(max(v + (int(e) >> 4), 0), 255) for v, e in zip(values, owed)]
        return list(values)

    def spread(self, x, step, error):
        e = np.array(error, dtype=np.int64)
        self.current[x + step + 1] += 7 * e
        self.next[x + step + 1] += 3 * e
        self.next[x + 1] += 5 * e
        self.next[x - step + 1] += e

    def next_row(self):
        self.current, self.next = self.next, np.zeros_like(self.next)


def thresholds(dither, top):
    upper = (768 << min(max(top, 0), 10)) // 1024
    return (upper << (10 - min(max(dither, 0), 10))) // 1024, upper


def convert_dithered(target, dither, preserve, width, height, px, key):
    lower, upper = thresholds(dither, 10)
    state = Diffusion(width, 3, lower, upper)
    back = pack(target, key[0], key[1], key[2], key[3])
    substitute = back - 1 if back & 31 else back + 1
    out = np.zeros((height, width), dtype=np.int64)
    for y in range(height):
        step = 1 if y % 2 == 0 else -1
        for x in range(width) if step == 1 else range(width - 1, -1, -1):
            read = [int(v) for v in px[y, x]]
            is_key = preserve and read[:3] == list(key[:3])
            bgr = state.apply(x, read[:3])
            if is_key:
                bgr = read[:3]
            value = pack(target, bgr[0], bgr[1], bgr[2], read[3])
            if preserve and not is_key and value == back:
                value = substitute
            out[y, x] = value
            written = unpack(target, value)
            state.spread(x, step, [bgr[c] - written[c] for c in range(3)])
        state.next_row()
    return out.astype("<u2").tobytes()


def nearest(palette, b, g, r, plain_distance):
    best, best_d = 0, None
    for i, (pr, pg, pb) in enumerate(palette):
        dr, dg, db = r - pr, g - pg, b - pb
        if not plain_distance:
            dr, dg, db = 40 * dr, 64 * dg, 24 * db
        d = dr * dr + dg * dg + db * db
        if best_d is None or d < best_d:
            best, best_d = i, d
    return best


def reduce_dithered(grey, dither, top, width, height, px, palette, plain_distance):
    lower, upper = thresholds(dither, top)
    state = Diffusion(width, 1 if grey else 3, lower, upper)
    out = bytearray()
    for y in range(height):
        step = 1 if grey or y % 2 == 0 else -1
        row = [0] * width
        for x in range(width) if step == 1 else range(width - 1, -1, -1):
            b, g, r = (int(v) for v in px[y, x][:3])
            if grey:
                v = (29 * b + 150 * g + 77 * r + 128) >> 8
                v = state.apply(x, [v])[0]
                bgr = [v, v, v]
            else:
                bgr = state.apply(x, [b, g, r])
            index = nearest(palette, bgr[0], bgr[1], bgr[2], plain_distance)
            row[x] = index
            pr, pg, pb = palette[index]
            entry = [pb, pg, pr]
            state.spread(x, step, [bgr[c] - entry[c] for c in range(state.channels)])
        state.next_row()
        out += bytes(row)
    return out.hex()


def pixels(text, width, height, step=4):
    return np.frombuffer(bytes.fromhex(text), dtype=np.uint8).reshape(height, width, step)


for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    if f[0] == "convert":
        target, dither, preserve, width, height = f[1], int(f[2]), f[3] == "1", int(f[4]), int(f[5])
        px = pixels(f[6], width, height, 5 if target.startswith("CMYK") else 4)
        key = list(bytes.fromhex(f[7]))
        sixteen = target in ("RGB-15", "RGB-16", "RGBA-16")
        if sixteen and (dither > 0 or preserve):
            print(convert_dithered(target, dither, preserve, width, height, px, key).hex())
        else:
            print(plain(target, px).hex())
    else:
        grey, dither, top, width, height = f[1] == "1", int(f[2]), int(f[3]), int(f[4]), int(f[5])
        px = pixels(f[6], width, height)
        raw = bytes.fromhex(f[7])
        palette = [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]
        print(reduce_dithered(grey, dither, top, width, height, px, palette, f[8] == "1"))
