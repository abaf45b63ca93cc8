#!/usr/bin/python3
# Reads a movie with yaswfp and prints what a test compares: the header, the tag order,
# each bitmap's fields, each shape's fill styles and edges, each placement; the bitmaps'
# pixels, inflated with zlib and laid out as the format says, go to <out>/bitmap<id>.rgba
# as red, green, blue, alpha bytes.
import struct
import sys
import zlib

from yaswfp import swfparser


def bitmap_rgba(payload, out):
    ident, fmt, width, height = struct.unpack("<HBHH", payload[:7])
    if fmt == 3:
        table = payload[7] + 1
        data = zlib.decompress(payload[8:])
        colours = data[: 3 * table]
        rows = data[3 * table:]
        step = (width + 3) & ~3
        pixels = bytearray()
        for y in range(height):
            for x in range(width):
                i = rows[y * step + x]
                pixels += colours[3 * i: 3 * i + 3] + b"\xff"
        info = "bitmap %d format 3 %dx%d table %d" % (ident, width, height, table)
    elif fmt == 4:
        data = zlib.decompress(payload[7:])
        step = (2 * width + 3) & ~3
        pixels = bytearray()
        for y in range(height):
            for x in range(width):
                (v,) = struct.unpack(">H", data[y * step + 2 * x: y * step + 2 * x + 2])
                pixels += bytes([((v >> 10) & 31) << 3, ((v >> 5) & 31) << 3, (v & 31) << 3, 255])
        info = "bitmap %d format 4 %dx%d" % (ident, width, height)
    else:
        data = zlib.decompress(payload[7:])
        pixels = bytearray()
        for y in range(height):
            for x in range(width):
                p = data[4 * (y * width + x): 4 * (y * width + x) + 4]
                pixels += bytes([p[1], p[2], p[3], 255])
        info = "bitmap %d format %d %dx%d reserved %d" % (ident, fmt, width, height, data[0])
    with open("%s/bitmap%d.rgba" % (out, ident), "wb") as f:
        f.write(pixels)
    return info


def matrix(m):
    return "scale %d %d rotate %d translate %d %d" % (m.ScaleX, m.ScaleY, m.HasRotate, m.TranslateX or 0, m.TranslateY or 0)


def main():
    movie, out = sys.argv[1], sys.argv[2]
    parsed = swfparser.parsefile(movie)
    h = parsed.header
    r = h.FrameSize  # Xmin, Xmax, Ymin, Ymax
    print("header %s %d rect %d %d %d %d rate %d count %d" % (h.Signature, h.Version, *r,
                                                             h.FrameRate, h.FrameCount))
    print("tags " + ",".join(t.name for t in parsed.tags))
    for t in parsed.tags:
        if t.name == "DefineBitsLossless":
            print(bitmap_rgba(t.raw_payload, out))
        elif t.name == "DefineShape3":
            b = t.ShapeBounds
            s = t.Shapes
            print("shape %d bounds %d %d %d %d" % (t.ShapeId, *b))
            for f in s.FillStyles.FillStyles:
                print("  fill 0x%x bitmap %d %s" % (f.FillStyleType, f.BitmapId, matrix(f.BitmapMatrix)))
            print("  lines %d" % len(s.LineStyles.LineStyles))
            for rec in s.ShapeRecords:
                if rec.name == "StraightEdgeRecord":
                    print("  edge %d %d" % (getattr(rec, "DeltaX", 0), getattr(rec, "DeltaY", 0)))
                elif rec.name == "StyleChangeRecord":
                    print("  move %d %d fill1 %d" % (rec.MoveDeltaX, rec.MoveDeltaY, rec.FillStyle1))
                else:
                    print("  " + rec.name)
        elif t.name == "PlaceObject2":
            print("place depth %d character %d matrix %d" % (t.Depth, t.CharacterId, t.PlaceFlagHasMatrix))
        elif t.name == "RemoveObject":
            print("remove %d depth %d" % (t.CharacterId, t.Depth))


main()
