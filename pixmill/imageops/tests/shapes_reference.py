# Coverage masks of the drawing shapes, written from the rasterisers' description.
# Input lines:
#   polyline WIDTH SMOOTH x y x y ...
#   polygon SMOOTH x y x y ... (closed: the first point again at the end)
#   ellipse X Y RX RY SMOOTH [START END WARP]
#   ring X Y RX RY WIDTH SMOOTH [START END WARP]
# Output per line: "left top width height" and the mask's bytes in hexadecimal.
import math
import sys

import numpy as np


def polyline(width, smooth, pts):
    xs, ys = [p[0] for p in pts], [p[1] for p in pts]
    ox, oy = math.trunc(min(xs) - width), math.trunc(min(ys) - width)
    w = math.trunc((max(xs) - min(xs) + 1) + 2 * width)
    h = math.trunc((max(ys) - min(ys) + 1) + 2 * width)
    m = np.zeros((h, w), np.uint8)
    segs = list(zip(pts, pts[1:])) if len(pts) > 1 else [(pts[0], pts[0])]
    for a, b in segs:
        segment(m, (a[0] - ox, a[1] - oy), (b[0] - ox, b[1] - oy), width, smooth)
    return ox, oy, m


def segment(m, a, b, width, smooth):
    h = width / 2
    dx, dy = b[0] - a[0], b[1] - a[1]
    ymaj = abs(dx) < abs(dy)
    if (ymaj and dy < 0) or (not ymaj and dx < 0):
        a, b, dx, dy = b, a, -dx, -dy
    L = math.hypot(dx, dy)
    ux, uy = (dx / L, dy / L) if L > 0 else (0.0, 0.0)
    maj, mnr = (dy, dx) if ymaj else (dx, dy)
    n = maj
    step = mnr / n if n > 0 else 0.0
    ext = math.trunc(h + 1)
    span = (math.trunc(L * h / maj) if L > 0 else math.trunc(h)) + 2
    s = uy if ymaj else ux
    amaj, amin = (a[1], a[0]) if ymaj else (a[0], a[1])
    H, W = m.shape
    for i in range(-ext, n + ext):
        c = amaj + i
        minor = amin + i * step
        mm = math.trunc(minor)
        fx, fy = (minor, c) if ymaj else (c, minor)
        for j in range(mm - span, mm + span + 1):
            px, py = (j, c) if ymaj else (c, j)
            if not (0 <= px < W and 0 <= py < H) or m[py, px] == 255:
                continue
            t = (px - a[0]) * ux + (py - a[1]) * uy
            if i < 0 and t <= 0:
                d = math.hypot(px - a[0], py - a[1])
            elif i >= n and t >= L:
                d = math.hypot(px - b[0], py - b[1])
            else:
                d = abs((px - fx) * uy - (py - fy) * ux)
            e = (d - h) + 0.5
            if e <= 0:
                m[py, px] = 255
            elif not smooth:
                if e < s / 2 or (e == s / 2 and (j - mm) % 2 == 1):
                    m[py, px] = 255
            elif e < s:
                v = math.trunc((s - e) * 255 / s)
                if v > m[py, px]:
                    m[py, px] = v


def polygon(smooth, pts):
    xs, ys = [p[0] for p in pts], [p[1] for p in pts]
    left, top = min(xs) - 1, min(ys) - 1
    m = np.zeros((max(ys) - min(ys) + 2, max(xs) - min(xs) + 2), np.uint8)
    for row in range(m.shape[0]):
        y = top + row
        edges = [(a[0], a[1], b[0], b[1]) for a, b in zip(pts, pts[1:]) if min(a[1], b[1]) <= y <= max(a[1], b[1])]
        if not edges:
            continue
        for col in range(m.shape[1]):
            v = pixel_coverage(left + col, y, edges)
            if not smooth:
                v = 255 if v >= 128 else 0
            m[row, col] = v
    return left, top, m


def pixel_coverage(x, y, edges):
    k, a = 0, 0
    for x0, y0, x1, y1 in edges:
        if x0 < x and x1 < x:
            continue
        if y0 == y1:
            if x0 <= x or x1 <= x:
                return 255
            continue
        if (y == y0 and x < x0) or (y == y1 and x < x1):
            k += 1 if y0 < y1 else -1
            continue
        if x0 > x and x1 > x:
            k += 2
            continue
        hx = (y - y0) * (x1 - x0) / (y1 - y0) + x0 - x
        vy = (x - x0) * (y1 - y0) / (x1 - x0) + y0 - y if x1 != x0 else math.inf
        if hx == 0 or vy == 0:
            return 255
        if abs(hx) < 1 or abs(vy) < 1:
            a = max(a, math.trunc((1 - min(abs(hx), abs(vy))) * 255))
        if hx > 0:
            k += 2
    return 255 if k & 2 else a


def arc_filter(start, end, rx, ry, warp):
    pi = 2 * math.asin(1)
    if warp:
        start, end = (math.degrees(math.atan2(rx * math.sin(math.radians(v)), ry * math.cos(math.radians(v)))) for v in (start, end))
    while start < 0:
        start += 360
    while start > 360:
        start -= 360
    while start > end:
        end += 360
    while start + 360 < end:
        end -= 360
    slots = [6, 2, 0, 4, 5, 1, 3, 7]
    flag, big, small = [0] * 8, [0.0] * 8, [0.0] * 8

    def lim(t, slot):
        r = t * pi / 180
        return abs(math.tan(r)) if slot >= 4 else abs(1 / math.tan(r))

    g, first = start, True
    while g < end:
        o = math.trunc(g / 45)
        slot = slots[o % 8]
        even = o % 8 % 2 == 0
        if first:
            if even:
                small[slot], flag[slot] = lim(start, slot), flag[slot] | 2
            else:
                big[slot], flag[slot] = lim(start, slot), flag[slot] | 1
            g, first = 45 * o, False
        g += 45
        if end < g:
            if even:
                big[slot], flag[slot] = lim(end, slot), flag[slot] | 1
            else:
                small[slot], flag[slot] = lim(end, slot), flag[slot] | 2
        if flag[slot] == 0:
            flag[slot] = 255
    quad = [flag[q] if flag[q] == flag[q + 4] else 1 for q in range(4)]
    return quad, flag, big, small


def coverage(f, dx, dy, smooth):
    quad, flag, big, small = f
    if dx == 0 and dy == 0:
        return 255
    q = (1 if dx < 0 else 0) | (2 if dy < 0 else 0)
    if quad[q] == 0:
        q += 1 if dx == 0 else 2 if dy == 0 else 0
    if quad[q] in (0, 255):
        return quad[q]
    slot = q + 4 if abs(dx) < abs(dy) else q
    if flag[slot] == 0 and abs(dx) == abs(dy):
        slot = q + 4
    fl = flag[slot]
    if fl in (0, 255):
        return fl
    c, d = min(abs(dx), abs(dy)), max(abs(dx), abs(dy))
    if not smooth:
        if (fl & 1 and c / d - 0.000001 > big[slot]) or (fl & 2 and small[slot] > c / d + 0.000001):
            return 0
        return 255
    r = 255
    if fl & 1:
        e = c - d * big[slot]
        if e >= 1:
            return 0
        if e > 0:
            r = math.trunc((1 - e) * 255)
    if fl & 2:
        e2 = d * small[slot] - c
        if e2 >= 1:
            return 0
        if e2 > 0:
            return math.trunc((1 - e2) * r)
    return r


def edge(along, arg, inside):
    if arg <= 0:
        return 1.0
    return math.sqrt(arg) - along if inside else along - math.sqrt(arg)


def finish(v, f, smooth):
    if v and f != 255:
        v = v * f // 255
    return v if smooth else (255 if v > 127 else 0)


def ellipse(x, y, rx, ry, smooth, filt):
    w, h = 2 * rx + 2, 2 * ry + 2
    m = np.zeros((h, w), np.uint8)
    for row in range(h):
        for col in range(w):
            dx, dy = col - rx - 1, row - ry - 1
            f = coverage(filt, dx, dy, smooth) if filt else 255
            if f == 0:
                continue
            nx, ny = dx * dx / (rx * rx), dy * dy / (ry * ry)
            v = 0
            if nx + ny < 1:
                v = 255
            elif nx + ny < 1.1:
                d = min(edge(abs(dx), (1 - ny) * rx * rx, False), edge(abs(dy), (1 - nx) * ry * ry, False))
                v = math.trunc((1 - d) * 255) if d < 1 else 0
            m[row, col] = finish(v, f, smooth)
    return x - rx - 1, y - ry - 1, m


def ring(x, y, rx, ry, width, smooth, filt):
    hw = width / 2
    Ox, Oy, Ix, Iy = rx + hw - 0.5, ry + hw - 0.5, rx - hw + 0.5, ry - hw + 0.5
    w, h = math.trunc(2 * Ox + 4), math.trunc(2 * Oy + 4)
    left, top = math.trunc(x - (Ox + 1)), math.trunc(y - (Oy + 1))
    m = np.zeros((h, w), np.uint8)
    for row in range(h):
        for col in range(w):
            dx, dy = left + col - x, top + row - y
            f = coverage(filt, dx, dy, smooth) if filt else 255
            if f == 0:
                continue
            so = dx * dx / (Ox * Ox) + dy * dy / (Oy * Oy)
            v = 0
            if so >= 1:
                if so < 1.1:
                    d = min(edge(abs(dx), (1 - dy * dy / (Oy * Oy)) * Ox * Ox, False),
                            edge(abs(dy), (1 - dx * dx / (Ox * Ox)) * Oy * Oy, False))
                    v = math.trunc((1 - d) * 255) if d < 1 else 0
            else:
                si = dx * dx / (Ix * Ix) + dy * dy / (Iy * Iy)
                if si > 1:
                    v = 255
                elif si > 0.9:
                    d = min(edge(abs(dx), (1 - dy * dy / (Iy * Iy)) * Ix * Ix, True),
                            edge(abs(dy), (1 - dx * dx / (Ix * Ix)) * Iy * Iy, True))
                    v = math.trunc((1 - d) * 255) if d < 1 else 0
            m[row, col] = finish(max(0, min(255, v)), f, smooth)
    return left, top, m


for line in sys.stdin:
    p = line.split()
    if not p:
        continue
    if p[0] == "polyline":
        nums = [int(v) for v in p[3:]]
        left, top, m = polyline(float(p[1]), p[2] == "1", list(zip(nums[::2], nums[1::2])))
    elif p[0] == "polygon":
        nums = [int(v) for v in p[2:]]
        left, top, m = polygon(p[1] == "1", list(zip(nums[::2], nums[1::2])))
    elif p[0] == "ellipse":
        x, y, rx, ry, smooth = int(p[1]), int(p[2]), int(p[3]), int(p[4]), p[5] == "1"
        filt = arc_filter(float(p[6]), float(p[7]), rx, ry, p[8] == "1") if len(p) > 6 else None
        left, top, m = ellipse(x, y, rx, ry, smooth, filt)
    else:
        x, y, rx, ry, width, smooth = int(p[1]), int(p[2]), int(p[3]), int(p[4]), float(p[5]), p[6] == "1"
        filt = arc_filter(float(p[7]), float(p[8]), rx, ry, p[9] == "1") if len(p) > 7 else None
        left, top, m = ring(x, y, rx, ry, width, smooth, filt)
    print(left, top, m.shape[1], m.shape[0], m.tobytes().hex())
