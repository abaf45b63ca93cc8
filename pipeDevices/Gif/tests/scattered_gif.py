"""Writes an animation of many one-pixel frames on a large screen, the file that once took
seconds and gigabytes to load: scattered_gif.py OUT [scattered|local|clustered] [FRAMES]
[SIDE]. "scattered" puts each frame at a random place, "local" does so with a 2-colour
table of its own per frame (random colours), "clustered" keeps the frames within a small
square. The same arguments always make the same file."""

import random
import struct
import sys


def one_pixel_frame(x, y, index, local=None):
    # Minimum code size 2: clear (4), the index, end (5), three bits each.
    codes = 4 | index << 3 | 5 << 6
    data = bytes([codes & 0xFF, codes >> 8])
    packed = 0x80 if local else 0  # a 2-entry table: size field 0
    return (b"\x21\xF9\x04\x04\x01\x00\x00\x00"  # graphic control: leave in place, delay 1
            + b"\x2C" + struct.pack("<HHHHB", x, y, 1, 1, packed) + (local or b"")
            + b"\x02" + bytes([len(data)]) + data + b"\x00")


def make(kind, frames, side):
    rng = random.Random(96)
    palette = bytes([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255])
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", side, side, 0x81, 0, 0) + palette)
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for _ in range(frames):
        if kind == "clustered":
            x, y = side // 2 + rng.randrange(32), side // 2 + rng.randrange(32)
        else:
            x, y = rng.randrange(side), rng.randrange(side)
        local = bytes(rng.randrange(256) for _ in range(6)) if kind == "local" else None
        out += one_pixel_frame(x, y, 1 if local else rng.randrange(1, 4), local)
    return bytes(out + b";")


if __name__ == "__main__":
    kind = sys.argv[2] if len(sys.argv) > 2 else "scattered"
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    size = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    with open(sys.argv[1], "wb") as f:
        f.write(make(kind, count, size))
