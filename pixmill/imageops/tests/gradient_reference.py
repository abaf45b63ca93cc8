# Ramp index of every pixel of a drawn gradient, written from the geometry's formulas.
# Input: one line "width height style angle scale"; output: the indices, row by row.
import sys

import numpy as np

w, h, style, angle, scale = (int(v) for v in sys.stdin.read().split())
k = 100.0 / scale
theta = angle * 2 * 3.141592655 / -360
g, s = np.cos(theta), np.sin(theta)
if abs(w * g) > abs(h * s):
    ex = -w * 0.5 if g < 0 else w * 0.5
    ey = ex / g * s
    L = ex / g
else:
    ey = -h * 0.5 if s < 0 else h * 0.5
    ex = ey / s * g
    L = ey / s
L2 = L * L
dy, dx = np.mgrid[0:h, 0:w].astype(np.int64)
dx -= w // 2
dy -= h // 2
fx, fy = dx.astype(float), dy.astype(float)
if style == 0:
    t = ((fy * ey + fx * ex) / L2 + 1) * 0.5 * k
elif style == 1:
    t = (dx * dx + dy * dy).astype(float) / L2 * k
elif style == 3:
    t = np.abs(fy * ey + fx * ex) / L2 * k
elif style == 4:
    t = (np.abs(ey * fx - fy * ex) / L2 + np.abs(ey * fy + ex * fx) / L2) * k
if style != 2:
    t = np.clip(t, 0, 1)
else:
    t = np.arctan2(fy, fx) / 6.28318531 - angle / 360 + 0.25
    t = np.where(t < 0, t + 1, t)
    t = np.where(t < 0, t + 1, t)
    t = np.where(t > 1, t - 1, t)
    t = np.where((dx == 0) & (dy == 0), 0, t)
idx = np.trunc(t * 255).astype(int)
print(" ".join(str(v) for v in idx.flatten()))
