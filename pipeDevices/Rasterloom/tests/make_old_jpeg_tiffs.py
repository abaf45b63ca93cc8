"""Writes TIFF pages of old-style JPEG (compression 6) into the folder given and prints the
names of the ones that hold their picture, each with libtiff's own decoding beside it
(NAME.ref, red, green, blue, alpha bytes from tiff2rgba):

  old-jpeg.tif          a 320 x 240 photo as scanners wrote them: the JPEG header (tables,
                        frame and scan header) behind JPEGInterchangeFormat, its coded data in
                        the strip
  old-jpeg-tables.tif   the same photo in grey with its tables in JPEGQTables, JPEGDCTables
                        and JPEGACTables and no JPEG header at all: the strip is coded data only

and the hostile ones, a few hundred bytes declaring 16000 x 16000 (libtiff alone decodes
them in seconds and gigabytes):

  flood-old-jpeg.tif         the header of a 16 x 16 colour JPEG, its frame made 16000 x 16000
  flood-old-jpeg-tables.tif  grey, tables in tags, one strip of a few coded bytes

  /usr/bin/python3 make_old_jpeg_tiffs.py FOLDER"""
import io
import os
import struct
import subprocess
import sys

from PIL import Image, ImageDraw

folder = sys.argv[1]

SHORT, LONG = 3, 4


def cjpeg(picture, *options):
    data = io.BytesIO()
    picture.save(data, "PPM")
    return subprocess.run(["/usr/bin/cjpeg", "-optimize", *options], input=data.getvalue(), check=True,
                          capture_output=True).stdout


def segments(jpeg):
    """(marker, segment bytes) up to and including the first scan's header, and the offset
    of the coded data after it."""
    out, at = [], 2
    while True:
        marker = jpeg[at + 1]
        length = struct.unpack(">H", jpeg[at + 2:at + 4])[0]
        out.append((marker, jpeg[at:at + 2 + length]))
        at += 2 + length
        if marker == 0xDA:
            return out, at


def declaring(jpeg, width, height):
    """The JPEG with its frame header's sides replaced."""
    head, _ = segments(jpeg)
    for marker, segment in head:
        if marker == 0xC0:
            at = jpeg.index(segment)
            return jpeg[:at + 5] + struct.pack(">HH", height, width) + jpeg[at + 9:]
    raise ValueError("no frame header")


def tiff(tags, data):
    """A little-endian TIFF of one page: the IFD at 8, then its out-of-line values, then data
    (bytes placed at offsets the tags give as ('data', n), relative to data's start)."""
    count = len(tags)
    values_at = 8 + 2 + 12 * count + 4
    width = {SHORT: 2, LONG: 4}
    out_of_line = sum(len(values) * width[kind] for _, kind, values in tags if len(values) * width[kind] > 4)
    data_at = values_at + out_of_line

    def resolve(value):
        return data_at + value[1] if isinstance(value, tuple) else value

    ifd = b"II*\0" + struct.pack("<IH", 8, count)
    extra = b""
    for tag, kind, values in sorted(tags):
        packed = struct.pack("<" + ("H" if kind == SHORT else "I") * len(values), *map(resolve, values))
        if len(packed) > 4:
            ifd += struct.pack("<HHII", tag, kind, len(values), values_at + len(extra))
            extra += packed
        else:
            ifd += struct.pack("<HHI", tag, kind, len(values)) + packed.ljust(4, b"\0")
    return ifd + struct.pack("<I", 0) + extra + data


def with_header(jpeg, width, height, samples, name):
    """The JPEG's header up to its scan behind JPEGInterchangeFormat, its coded data (to the
    end marker) as the one strip."""
    _, coded = segments(jpeg)
    ycbcr = samples == 3
    tags = [(256, LONG, [width]), (257, LONG, [height]), (258, SHORT, [8] * samples), (259, SHORT, [6]),
            (262, SHORT, [6 if ycbcr else 1]), (273, LONG, [("data", coded)]), (277, SHORT, [samples]),
            (278, LONG, [height]), (279, LONG, [len(jpeg) - coded]), (512, SHORT, [1]),
            (513, LONG, [("data", 0)]), (514, LONG, [coded])]
    if ycbcr:
        tags.append((530, SHORT, [2, 2]))
    write(name, tiff(tags, jpeg))


def with_tables(jpeg, width, height, name):
    """A grey JPEG's tables in tags and its coded data as the one strip, no header."""
    head, coded = segments(jpeg)
    tables = {}
    for marker, segment in head:
        body = segment[4:]
        if marker == 0xDB:
            tables["q"] = body[1:65]
        elif marker == 0xC4:
            while body:
                size = 17 + sum(body[1:17])
                tables["dc" if body[0] >> 4 == 0 else "ac"] = body[1:size]
                body = body[size:]
    data = tables["q"] + tables["dc"] + tables["ac"]
    strip = jpeg[coded:]
    tags = [(256, LONG, [width]), (257, LONG, [height]), (258, SHORT, [8]), (259, SHORT, [6]), (262, SHORT, [1]),
            (273, LONG, [("data", len(data))]), (277, SHORT, [1]), (278, LONG, [height]),
            (279, LONG, [len(strip)]), (512, SHORT, [1]), (519, LONG, [("data", 0)]),
            (520, LONG, [("data", 64)]), (521, LONG, [("data", 64 + len(tables["dc"]))])]
    write(name, tiff(tags, data + strip))


def write(name, data):
    with open(folder + "/" + name, "wb") as out:
        out.write(data)


def reference(name):
    decoded = folder + "/" + name + ".rgba.tif"
    subprocess.run(["/usr/bin/tiff2rgba", "-c", "none", folder + "/" + name, decoded], check=True,
                   capture_output=True)
    write(name + ".ref", Image.open(decoded).convert("RGBA").tobytes())
    os.remove(decoded)
    print(name)


photo = Image.radial_gradient("L").resize((320, 240)).convert("RGB")
draw = ImageDraw.Draw(photo)
draw.rectangle((20, 30, 140, 120), fill=(200, 40, 90))
draw.ellipse((150, 60, 300, 220), fill=(30, 160, 70), outline=(250, 250, 0), width=5)
with_header(cjpeg(photo, "-quality", "85", "-sample", "2x2"), 320, 240, 3, "old-jpeg.tif")
reference("old-jpeg.tif")
with_tables(cjpeg(photo.convert("L"), "-quality", "85"), 320, 240, "old-jpeg-tables.tif")
reference("old-jpeg-tables.tif")

tiny = cjpeg(Image.new("RGB", (16, 16), (9, 99, 199)), "-quality", "50", "-sample", "2x2")
with_header(declaring(tiny, 16000, 16000), 16000, 16000, 3, "flood-old-jpeg.tif")
with_tables(cjpeg(Image.new("L", (8, 8), 128), "-quality", "50"), 16000, 16000, "flood-old-jpeg-tables.tif")
