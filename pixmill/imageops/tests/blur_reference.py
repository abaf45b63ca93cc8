#!/usr/bin/env python3
"""Reference for the box blur, written from its definition: every byte of the working
pixel is the sum over the square window clipped to the image, formed anew for each pixel,
divided by the window's pixel count (truncating); a mask value m mixes it with the source
byte as (source * (255 - m) + average * m) // 255.

Input lines: width height bytes_per_pixel radius pixels_hex [mask_hex]
Output lines: the blurred pixels as hex."""
import sys


def blur(width, height, step, radius, pixels, mask):
    out = bytearray(len(pixels))
    for y in range(height):
        rows = range(max(y - radius, 0), min(y + radius, height - 1) + 1)
        for x in range(width):
            columns = range(max(x - radius, 0), min(x + radius, width - 1) + 1)
            count = len(rows) * len(columns)
            at = (y * width + x) * step
            for c in range(step):
                total = sum(pixels[(r * width + k) * step + c] for r in rows for k in columns)
                average = total // count
                if mask is not None:
                    m = mask[y * width + x]
                    average = (pixels[at + c] * (255 - m) + average * m) // 255
                out[at + c] = average
    return out


for line in sys.stdin:
    fields = line.split()
    if not fields:
        continue
    width, height, step, radius = (int(f) for f in fields[:4])
    pixels = bytes.fromhex(fields[4])
    mask = bytes.fromhex(fields[5]) if len(fields) > 5 else None
    print(blur(width, height, step, radius, pixels, mask).hex())
