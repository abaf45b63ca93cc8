# Statistics of two RGB pictures compared without alpha, written from the distance
# measure and the regression formulas. Input: "width height threshold", then the two
# pictures as hexadecimal B, G, R bytes. Output: count min max avg slope intercept
# correlation stderr.
import sys

import numpy as np

parts = sys.stdin.read().split()
w, h, threshold = int(parts[0]), int(parts[1]), float(parts[2])
a = np.frombuffer(bytes.fromhex(parts[3]), np.uint8).reshape(h * w, 3).astype(float)
b = np.frombuffer(bytes.fromhex(parts[4]), np.uint8).reshape(h * w, 3).astype(float)
diff = np.abs(a - b) * np.array([0.00392157, 0.02352942, 0.01176471])
d = np.minimum(np.sqrt((diff * diff).sum(axis=1)) * 0.147442, 1.0)
x, y = a.flatten(), b.flatten()
n = len(x)
sx, sy, sxy, sxx, syy = x.sum(), y.sum(), (x * y).sum(), (x * x).sum(), (y * y).sum()
den = n * sxx - sx * sx
slope = (n * sxy - sx * sy) / den if den != 0 else 0.0
intercept = sy / n - (sx / n) * slope
root = np.sqrt(n * syy - sy * sy) * np.sqrt(den)
corr = (n * sxy - sx * sy) / root if root > 0 else 0.0
e = (n * intercept**2 + syy - 2 * intercept * sy - 2 * slope * sxy + 2 * slope * intercept * sx + slope**2 * sxx) / (n - 2)
stderr = np.sqrt(e) if e > 0 else 0.0
print(int((d > threshold).sum()), d.min(), d.max(), d.mean(), slope, intercept, corr, stderr)
