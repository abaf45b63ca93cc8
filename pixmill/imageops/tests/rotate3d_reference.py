#!/usr/bin/env python3
"""Reference for the perspective rotation of a one-byte raster, written apart from the C++.

Reads cases from standard input, one a line: WIDTH HEIGHT DEGREES DISTANCE AXIS ALG BACK HEX.
AXIS is x (rows) or y (columns), ALG fast, smooth or best, BACK the outside value, HEX the
source pixels row by row. Prints a line a case: the result's width, height and pixels in hex.
"""
import math
import sys


def tdiv(a, b):
    """Integer division truncating toward zero, as C does."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def reduce_line(src, m, partial):
    n = len(src)
    out, c, i = [], 0, 0
    for _ in range(m):
        total = weight = 0
        if c < 0:
            w = partial(-c)
            total += w * src[i]
            weight += w
            i += 1
        c += n
        while c >= m:
            total += m * src[i]
            weight += m
            i += 1
            c -= m
        if c > 0:
            w = partial(c)
            total += w * src[i]
            weight += w
            c -= m
        out.append(total // weight if weight else src[min(i, n - 1)])
    return out


def linear(src, m):
    n = len(src)
    if n >= m:
        return reduce_line(src, m, lambda units: units)
    out = []
    for j in range(m):
        k = j * n // m
        r = j * n - k * m
        out.append((src[k] * (m - r) + src[k + 1] * r) // m if k < n - 1 else src[k])
    return out


def cubic(src, m):
    n = len(src)
    if n >= m:
        return reduce_line(src, m, lambda units: units * units // m)
    at = lambda k: src[min(max(k, 0), n - 1)]
    out, d, i = [], n // 2 - m // 2 - m, 0
    for _ in range(m):
        while d >= 0:
            i += 1
            d -= m
        u, v = m + d, -d
        h = u * v // m
        l = u * h // m
        q = h * v // m
        s = -q * at(i - 1) + (q + v) * at(i) + (u + l) * at(i + 1) - l * at(i + 2)
        out.append(min(max(tdiv(s, m), 0), 255))
        d += n
    return out


def turn(args):
    width, height, degrees, distance = (int(v) for v in args[0:4])
    axis, alg, back = args[4], args[5], int(args[6])
    data = bytes.fromhex(args[7])
    rows = [list(data[y * width:(y + 1) * width]) for y in range(height)]
    if axis == "y":
        rows = [list(col) for col in zip(*rows)]  # columns become lines
    count, length = len(rows), len(rows[0])
    angle = degrees * 2 * 3.14159265 / 360
    c, s = math.cos(angle), abs(math.sin(angle))
    last = int(count * distance * c / (count * s + distance))
    lines = []
    for y in range(last + 1):
        yy = last - y if angle < 0 else y
        r = int(yy * distance / (distance * c - yy * s))
        n = int(length / (1 - yy * s / (distance * c)))
        first = -((n - length) // 2)
        if angle < 0:
            r = count - r - 1
        span = [rows[r][x] if 0 <= r < count and 0 <= x < length else back for x in range(first, first + n)]
        if alg == "fast":
            e, pos, line = n // 2 - length, 0, []
            for _ in range(length):
                while e >= 0:
                    pos += 1
                    e -= length
                e += n
                line.append(span[pos])
        else:
            line = (linear if alg == "smooth" else cubic)(span, length)
        lines.append(line)
    if axis == "y":
        lines = [list(row) for row in zip(*lines)]
    out_height, out_width = len(lines), len(lines[0])
    print(out_width, out_height, bytes(v for line in lines for v in line).hex())


for text in sys.stdin:
    if text.strip():
        turn(text.split())
