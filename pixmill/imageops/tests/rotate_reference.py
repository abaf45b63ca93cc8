#!/usr/bin/env python3
"""Reference for the free-angle rotation of a raster, written apart from the C++.

Reads cases from standard input, one a line: WIDTH HEIGHT BYTES DEGREES SMOOTH FILL HEX.
BYTES is the working pixel size (4 or 5), SMOOTH 0 or 1, FILL the outside pixel in hex, HEX
the source pixels row by row. The destination has the turned bounds; each destination pixel
centre is turned back about the middle into the source. Prints a line a case: the result's
width, height and pixels in hex.
"""
import math
import sys

import numpy as np


def rotate(width, height, size, degrees, smooth, fill, pixels):
    rad = degrees * 3.14159265 / 180
    c, s = math.cos(rad), math.sin(rad)
    dw = int(abs(height * s) + abs(width * c) + 0.5)
    dh = int(abs(height * c) + abs(width * s) + 0.5)
    src = np.frombuffer(pixels, dtype=np.uint8).reshape(height, width, size)
    out = np.zeros((dh, dw, size), dtype=np.uint8)
    shift = 0.5 if smooth else 0.0

    def at(x, y):
        if 0 <= x < width and 0 <= y < height:
            return src[y, x]
        return fill

    for i in range(dh):
        for j in range(dw):
            u, v = j + 0.5 - dw / 2, i + 0.5 - dh / 2
            x = c * u + s * v + (width / 2 - shift)
            y = c * v - s * u + (height / 2 - shift)
            if not smooth:
                out[i, j] = at(math.floor(x), math.floor(y))
                continue
            x0, y0 = math.floor(x), math.floor(y)
            fx, fy = x - x0, y - y0
            p00, p10, p01, p11 = at(x0, y0), at(x0 + 1, y0), at(x0, y0 + 1), at(x0 + 1, y0 + 1)
            for k in range(size):
                value = (int(p00[k]) * (1 - fx) * (1 - fy) + int(p10[k]) * fx * (1 - fy) +
                         int(p01[k]) * (1 - fx) * fy + int(p11[k]) * fx * fy + 0.5)
                out[i, j, k] = int(value)
    return dw, dh, out.tobytes()


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        w, h, size, degrees, smooth, fill, data = line.split()
        size = int(size)
        dw, dh, result = rotate(int(w), int(h), size, float(degrees), smooth == "1",
                                np.frombuffer(bytes.fromhex(fill), dtype=np.uint8)[:size], bytes.fromhex(data))
        print(dw, dh, result.hex())


main()
