"""Writes a TIFF of one 4x2 grey strip whose first directory also holds private tags of type
UNDEFINED, and prints nothing.

  /usr/bin/python3 make_claiming_tiff.py OUT ORDER FORM TAGS VALUE_BYTES SHARED

ORDER is II or MM, FORM classic or big (BigTIFF). With SHARED 1 every private tag points at
one value of VALUE_BYTES bytes (the values claim TAGS times the bytes the file holds); with
0 each has its own value (a sound file).
"""
import struct
import sys

out, order, form, tags, value_bytes, shared = sys.argv[1:7]
tags, value_bytes, shared = int(tags), int(value_bytes), shared == "1"
e = "<" if order == "II" else ">"
big = form == "big"
pixels = bytes([0, 64, 128, 255, 255, 128, 64, 0])
entry_format = e + ("HHQQ" if big else "HHII")
count_format, offset_format = e + ("Q" if big else "H"), e + ("Q" if big else "I")
header_bytes = 16 if big else 8
entry_bytes = struct.calcsize(entry_format)
plain = [(256, 3, 4), (257, 3, 2), (258, 3, 8), (259, 3, 1), (262, 3, 1), (273, 4, None), (277, 3, 1),
         (278, 3, 2), (279, 4, len(pixels))]
count = len(plain) + tags
directory = header_bytes
values_at = directory + struct.calcsize(count_format) + count * entry_bytes + struct.calcsize(offset_format)
pixels_at = values_at
values_at += len(pixels)


def inline(type_, value):
    # A value held in the entry's offset field, left-justified as the format asks.
    room = 8 if big else 4
    packed = struct.pack(e + ("H" if type_ == 3 else "I"), value)
    return struct.unpack(offset_format, packed + bytes(room - len(packed)))[0]


entries = []
for tag, type_, value in plain:
    entries.append(struct.pack(entry_format, tag, type_, 1, inline(type_, pixels_at if value is None else value)))
values = b""
for i in range(tags):
    at = values_at if shared else values_at + i * value_bytes
    entries.append(struct.pack(entry_format, 65000 + i, 7, value_bytes, at))
    if not shared or i == 0:
        values += bytes((i + j) % 251 for j in range(value_bytes))
head = (e.replace("<", "II").replace(">", "MM")).encode()
head += struct.pack(e + "HHHQ", 43, 8, 0, directory) if big else struct.pack(e + "HI", 42, directory)
body = struct.pack(count_format, count) + b"".join(entries) + struct.pack(offset_format, 0)
with open(out, "wb") as f:
    f.write(head + body + pixels + values)
