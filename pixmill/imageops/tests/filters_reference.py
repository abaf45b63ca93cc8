#!/usr/bin/env python3
"""Reference for the built-in filters and the convolve command, written from their
definitions with numpy: each pixel is computed on its own from the working bytes (Gray-8
one byte, RGBA-32 B, G, R, A), with the integer rules the filters state (C division
truncates toward zero).

Input lines: name width height channels params pixels_hex mask_hex|- draws
  params: comma-separated numbers (- for none); draws: comma-separated generator values
  (- for none), the values 0 .. 32767 the noise filters take in order.
Output lines: the filtered working bytes as hex."""
import math
import sys

import numpy as np


def tdiv(a, b):
    """C integer division: the quotient truncated toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def clamp(v):
    return max(0, min(255, v))


def mirror(i, n):
    if i < 0:
        i = -i
    if i >= n:
        i = 2 * n - i - 1
    return max(0, min(n - 1, i))


def colours(ch):
    return 1 if ch == 1 else 3


def mask_mix(out, src, mask, all_bytes=True):
    if mask is None:
        return out
    m = mask[..., None].astype(np.int64)
    mixed = (out.astype(np.int64) * m + src.astype(np.int64) * (255 - m)) // 255
    mixed = np.where(m == 0, src, np.where(m == 255, out, mixed))
    return mixed.astype(np.uint8)


def blend(out, src, mask):
    # MaskedBlend: (unfiltered * (255 - m) + filtered * m) / 255, every byte.
    return mask_mix(out, src, mask)


def dense(img, weights, divisor, rx, ry, bias=0, absolute=False, alpha=False, mask=None):
    h, w, ch = img.shape
    out = img.copy()
    conv = ch if (alpha or ch == 1) else 3
    for y in range(h):
        for x in range(w):
            for c in range(conv):
                s = 0
                for j in range(-ry, ry + 1):
                    for i in range(-rx, rx + 1):
                        s += weights[(j + ry) * (2 * rx + 1) + i + rx] * int(img[mirror(y + j, h), mirror(x + i, w), c])
                v = tdiv(s, divisor)
                if absolute:
                    v = abs(v)
                out[y, x, c] = clamp(v + bias)
    return mask_mix(out, img, mask)


def taps_filter(img, taps, skip, divisor, bias, mask):
    h, w, ch = img.shape
    out = img.copy()
    for y in range(h):
        for x in range(w):
            m = 255 if mask is None else int(mask[y, x])
            if m == 0:
                continue
            sums = [0.0] * 4
            used = 0.0
            for dx, dy, wt in taps:
                tx, ty = x + dx, y + dy
                if not (0 <= tx < w and 0 <= ty < h):
                    if skip:
                        continue
                    tx, ty = min(max(tx, 0), w - 1), min(max(ty, 0), h - 1)
                for c in range(colours(ch)):
                    sums[c] += wt * int(img[ty, tx, c])
                used += wt
            d = used if skip else divisor
            if d == 0:
                continue
            for c in range(colours(ch)):
                v = min(max(sums[c] / d + bias, 0.0), 255.0)
                if m != 255:
                    v = (int(img[y, x, c]) * (255.0 - m) + m * v) / 255.0
                out[y, x, c] = math.floor(v + 0.5)
    return out


def splat(taps, dx, dy, wt):
    if wt == 0:
        return
    for t in taps:
        if t[0] == dx and t[1] == dy:
            t[2] += wt
            return
    taps.append([dx, dy, wt])


def gaussian(img, rho):
    n = int(3 * rho + 0.9)
    wts = [int(math.exp(-i * i / (2 * rho * rho)) * 256) for i in range(-n, n + 1)]
    total = sum(wts)
    h, w, ch = img.shape

    def line(samples, count):
        out = samples.copy()
        for i in range(count):
            lo, hi = max(i - n, 0), min(i + n, count - 1)
            used = sum(wts[n + k - i] for k in range(lo, hi + 1))
            for c in range(colours(ch)):
                s = sum(wts[n + k - i] * int(samples[k, c]) for k in range(lo, hi + 1))
                out[i, c] = clamp(s // (total if ch == 1 else used))
        return out

    across = img.copy()
    for y in range(h):
        across[y] = line(img[y], w)
    down = across.copy()
    for x in range(w):
        down[:, x] = line(across[:, x], h)
    return down


def rank(img, r, largest):
    h, w, ch = img.shape
    out = img.copy()
    for y in range(h):
        for x in range(w):
            best = None
            for j in range(-r, r + 1):
                for i in range(-r, r + 1):
                    p = img[mirror(y + j, h), mirror(x + i, w)]
                    if best is None or (p[0] > best[0] if largest else p[0] < best[0]):
                        best = p
            out[y, x, :min(ch, 3)] = best[:min(ch, 3)]
    return out


def edges(img, threshold, grey, mono, invert):
    h, w, ch = img.shape
    grey_out = grey or ch == 1
    out = np.zeros((h, w, 1 if grey_out else 4), np.uint8)

    def s(x, y, c):
        return int(img[min(max(y, 0), h - 1), min(max(x, 0), w - 1), c])

    def mag(x, y, c):
        gy = s(x, y + 1, c) - s(x, y - 1, c) - s(x - 1, y - 1, c) - s(x + 1, y - 1, c) + s(x - 1, y + 1, c) + s(x + 1, y + 1, c)
        gx = s(x + 1, y, c) - s(x - 1, y, c) - s(x - 1, y + 1, c) - s(x - 1, y - 1, c) + s(x + 1, y + 1, c) + s(x + 1, y - 1, c)
        return abs(gx) + abs(gy)

    def finish(v):
        v = min(v, 255)
        if v < threshold:
            v = 0
        if mono and v:
            v = 255
        return 255 - v if invert else v

    for y in range(h):
        for x in range(w):
            if grey_out:
                out[y, x, 0] = finish(sum(mag(x, y, c) for c in range(colours(ch))))
            else:
                for c in range(3):
                    out[y, x, c] = finish(mag(x, y, c))
                out[y, x, 3] = img[y, x, 3]
    return out


def contour(img, level, upper, invert):
    h, w, ch = img.shape
    out = img.copy()
    for y in range(h):
        for x in range(w):
            for c in range(colours(ch)):
                v = int(img[y, x, c])
                near = [int(img[y + dy, x + dx, c]) for dx, dy in ((-1, 0), (1, 0), (0, -1), (0, 1))
                        if 0 <= x + dx < w and 0 <= y + dy < h]
                if upper:
                    hit = v > level and any(n < level for n in near)
                else:
                    hit = v <= level and any(n > level for n in near)
                out[y, x, c] = (0 if hit else 255) if invert else (255 if hit else 0)
    return out


def noise(img, amount, gaussian_noise, grey, draws, mask):
    h, w, ch = img.shape
    out = img.copy()
    it = iter(draws)

    def value():
        if not gaussian_noise:
            return tdiv(((next(it) & 255) - 127) * amount, 128)
        return tdiv((sum(next(it) & 255 for _ in range(12)) - 1530) * amount, 255)

    for y in range(h):
        for x in range(w):
            m = 255 if mask is None else int(mask[y, x])
            if m == 0:
                continue
            src = [int(v) for v in img[y, x]]
            noisy = list(src)
            if ch == 1:
                noisy[0] = clamp(src[0] + value())
            else:
                r = value()
                g = r if grey else value()
                b = r if grey else value()
                noisy[0], noisy[1], noisy[2] = clamp(src[0] + b), clamp(src[1] + g), clamp(src[2] + r)
            out[y, x] = [(noisy[c] * m + src[c] * (255 - m)) // 255 for c in range(ch)]
    return out


def diffuse(img, radius, mode, draws, mask):
    h, w, ch = img.shape
    out = img.copy()
    it = iter(draws)
    rx, ry = min(radius, w - 1), min(radius, h - 1)

    def reflect(i, n):
        if i < 0:
            return -i - 1
        if i >= n:
            return 2 * n - i - 1
        return i

    def bright(p):
        return int(p[0]) if ch == 1 else int(p[0]) + int(p[1]) + int(p[2])

    for y in range(h):
        for x in range(w):
            m = 255 if mask is None else int(mask[y, x])
            if m == 0:
                continue
            tx = x + next(it) % (2 * rx + 1) - rx
            ty = y + next(it) % (2 * ry + 1) - ry
            cand = img[reflect(ty, h), reflect(tx, w)]
            p = img[y, x]
            if mode == 1 and not bright(cand) > bright(p):
                continue
            if mode == 2 and not bright(cand) < bright(p):
                continue
            for c in range(colours(ch)):
                out[y, x, c] = cand[c] if m == 255 else (int(cand[c]) * m + int(p[c]) * (255 - m)) // 255
    return out


def mosaic(img, size):
    h, w, ch = img.shape
    out = img.copy()
    for y0 in range(0, h, size):
        for x0 in range(0, w, size):
            cell = img[y0:y0 + size, x0:x0 + size].astype(np.int64)
            count = cell.shape[0] * cell.shape[1]
            for c in range(colours(ch)):
                out[y0:y0 + size, x0:x0 + size, c] = cell[..., c].sum() // count
    return out


def run(name, img, p, mask, draws):
    ch = img.shape[2]
    if name == "blurBlur":
        return dense(img, [0, 1, 0, 1, 4, 1, 0, 1, 0], 8, 1, 1, mask=mask)
    if name == "blurMoreBlur":
        return dense(img, [1, 2, 1, 2, 2, 2, 1, 2, 1], 14, 1, 1, mask=mask)
    if name == "sharpenSharpen":
        return dense(img, [0, -1, 0, -1, 8, -1, 0, -1, 0], 4, 1, 1, mask=mask)
    if name == "sharpenSharpenMore":
        return dense(img, [-1, -1, -1, -1, 12, -1, -1, -1, -1], 4, 1, 1, mask=mask)
    if name == "blurGaussianBlur":
        return blend(gaussian(img, p[0]), img, mask)
    if name == "sharpenUnsharpMask":
        blurred = gaussian(img, p[0]).astype(np.int64)
        k = np.float32(p[1]) / np.float32(100)
        src = img.astype(np.int64)
        d = src - blurred
        step = np.trunc((d.astype(np.float32) * k)).astype(np.int64)
        out = np.where(np.abs(d) > p[2], np.clip(src + step, 0, 255), src).astype(np.uint8)
        return blend(out, img, mask)
    if name == "otherHighPass":
        out = np.clip(img.astype(np.int64) - gaussian(img, p[0]).astype(np.int64) + 128, 0, 255).astype(np.uint8)
        if ch == 4:
            out[..., 3] = img[..., 3]
        return blend(out, img, mask)
    if name == "blurMotionBlur":
        n = int(p[1]) + 1
        theta = p[0] * 2 * 3.141592654 / 360
        taps = []
        for j in range(n):
            hh = j - n // 2
            splat(taps, math.floor(hh * math.cos(theta) + 0.5), math.floor(0.5 - hh * math.sin(theta)), 1.0)
        return taps_filter(img, taps, True, 1, 0, mask)
    if name == "pixellateFragment":
        r = int(p[0])
        taps = [[-r, -r, 1.0], [r, -r, 1.0], [-r, r, 1.0], [r, r, 1.0]]
        return taps_filter(img, taps, True, 1, 0, mask)
    if name == "stylizeEmboss":
        height, angle, amount = p
        theta = angle * 2 * 3.141592654 / 360
        f, g = math.cos(theta) * height * 0.5, -math.sin(theta) * height * 0.5
        taps = []
        for (x, y, wt) in ((f, g, 1.0), (-f, -g, -1.0)):
            fx, fy = math.floor(x), math.floor(y)
            u, v = x - fx, y - fy
            splat(taps, fx, fy, (1 - v) * (1 - u) * wt)
            if u != 0:
                splat(taps, fx + 1, fy, (1 - v) * u * wt)
            if v != 0:
                splat(taps, fx, fy + 1, (1 - u) * v * wt)
            if u != 0 and v != 0:
                splat(taps, fx + 1, fy + 1, u * v * wt)
        return taps_filter(img, taps, False, 100.0 / amount, 128.0, mask)
    if name in ("otherMaximum", "otherMinimum"):
        return blend(rank(img, int(p[0]), name == "otherMaximum"), img, mask)
    if name == "pixellateMosaic":
        return blend(mosaic(img, int(p[0])), img, mask)
    if name == "stylizeFindEdges":
        return edges(img, int(p[0]), bool(p[1]), bool(p[2]), bool(p[3]))
    if name == "stylizeTraceContour":
        return blend(contour(img, int(p[0]), bool(p[1]), bool(p[2])), img, mask)
    if name == "noiseAddNoise":
        return noise(img, int(p[0]), bool(p[1]), bool(p[2]), draws, mask)
    if name == "stylizeDiffuse":
        return diffuse(img, int(p[0]), int(p[1]), draws, mask)
    kernels = {
        "convolveBlur": ([1] * 9, 9, 1, 0, False),
        "convolveSmooth": ([1, 1, 1, 1, 5, 1, 1, 1, 1], 13, 1, 0, False),
        "convolveSharpen": ([-1, -1, -1, -1, 17, -1, -1, -1, -1], 9, 1, 0, False),
        "convolveEmboss1": ([-1, -1, 0, -1, 0, 1, 0, 1, 1], 1, 1, 128, False),
        "convolveEmboss2": ([0, -1, -2, -1, 0, -1, -2, -3, 0, 1, -2, -3, 0, 3, 2, -1, 0, 3, 2, 1, 0, 1, 2, 1, 0],
                            1, 2, 128, False),
        "convolveEdges": ([-1, -1, 0, -1, 0, 1, 0, 1, 1], 1, 1, 0, True),
    }
    weights, divisor, r, bias, absolute = kernels[name]
    return dense(img, weights, divisor, r, r, bias, absolute, alpha=True, mask=mask)


for line in sys.stdin:
    fields = line.split()
    if not fields:
        continue
    name, w, h, ch = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    params = [] if fields[4] == "-" else [float(v) for v in fields[4].split(",")]
    img = np.frombuffer(bytes.fromhex(fields[5]), np.uint8).reshape(h, w, ch).copy()
    mask = None if fields[6] == "-" else np.frombuffer(bytes.fromhex(fields[6]), np.uint8).reshape(h, w).copy()
    draws = [] if fields[7] == "-" else [int(v) for v in fields[7].split(",")]
    print(run(name, img, params, mask, draws).tobytes().hex())
