#!/usr/bin/python3
"""Reads the DigiMarc test kit's mark from a picture with Pillow, apart from the device.

usage: test_mark.py read PICTURE      the mark's fields, or "none"
       test_mark.py same PICTURE OTHER "same" when both hold the same frames of the same pixels,
                                       else "different"

The mark: 22 bytes ("VLWM", type, flags, creator id, distributor id, id, CRC-32 of the 18
bytes before it; numbers little-endian), one bit a pixel in the lowest bit of the blue
byte, low bit first, row by row from the top left.
"""
import struct
import sys
import zlib

from PIL import Image, ImageSequence


def read(path):
    pixels = list(Image.open(path).convert("RGB").getdata())
    if len(pixels) < 176:
        return "none"
    data = bytearray(22)
    for bit in range(176):
        data[bit // 8] |= (pixels[bit][2] & 1) << (bit % 8)
    if data[:4] != b"VLWM" or struct.unpack("<I", data[18:22])[0] != zlib.crc32(bytes(data[:18])):
        return "none"
    kind, flags = data[4], data[5]
    creator, distributor, ident = struct.unpack("<III", data[6:18])
    return "type=%d flags=%d creator=%d distributor=%d id=%d" % (kind, flags, creator, distributor, ident)


if sys.argv[1] == "read":
    print(read(sys.argv[2]))
else:
    a, b = ([(f.size, f.convert("RGBA").tobytes()) for f in ImageSequence.Iterator(Image.open(p))]
            for p in sys.argv[2:4])
    print("same" if a == b else "different")
