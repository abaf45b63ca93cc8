#!/usr/bin/python3
"""Layered documents for the Layerdeck tests, and what other readers see in them.

    psd_files.py make FOLDER     the files below, with their references
    psd_files.py big FILE W H    a W x H 8-bit RGB file, run-length coded (bench, memory)

Made by ImageMagick (`convert`): the files of the tool table, each with `NAME.im` (its
merged image as ImageMagick decodes it: RGBA bytes, CMYK ink bytes for CMYK, the high byte
of its 16-bit decoding for 16-bit files), `NAME.pt` (the same from psd-tools) and, for
files with alpha, `NAME.src` (the RGBA picture ImageMagick was given, whose straight colours
the file holds; both tools read partly transparent colours as matted with white). Written
here: what the tools do not write (32-bit samples, extra channels, PSB, Lab, resolution
and profile resources, hostile headers and sections), with `NAME.ref` where the pixels are
known. `NAME.box.WxH` is the integer box filter's reduction of a file's merged image,
computed from the area each target pixel covers, independently of the reader's row order.
"""
import math
import os
import struct
import subprocess
import sys

import numpy
from PIL import Image, ImageCms

CONVERT = "/usr/bin/convert"
W, H = 37, 23


# ---- Writing ---------------------------------------------------------------------------


def packbits(row):
    out = bytearray()
    i = 0
    while i < len(row):
        run = 1
        while i + run < len(row) and run < 128 and row[i + run] == row[i]:
            run += 1
        if run >= 3:
            out += bytes([257 - run, row[i]])
            i += run
            continue
        start = i
        while i < len(row) and i - start < 128:
            if i + 2 < len(row) and row[i] == row[i + 1] == row[i + 2]:
                break
            i += 1
        out += bytes([i - start - 1]) + bytes(row[start:i])
    return bytes(out)


def resource(rid, data, signature=b"8BIM"):
    block = signature + struct.pack(">H", rid) + b"\0\0" + struct.pack(">I", len(data)) + data
    return block + (b"\0" if len(data) % 2 else b"")


def layer_section(count, version=1):
    """A layer and mask section whose layer info holds only the count (enough for the
    merged image and for info)."""
    info = struct.pack(">h", count) + b"\0\0"
    word = ">Q" if version == 2 else ">I"
    inner = struct.pack(word, len(info)) + info
    return struct.pack(word, len(inner)) + inner


def psd(mode, depth, planes, version=1, compression=1, cmd=b"", resources=b"", layers=None, width=None,
        height=None, channels=None):
    """planes: one list of rows (bytes) per channel."""
    height = height if height is not None else len(planes[0])
    width = width if width is not None else (len(planes[0][0]) * 8 if depth == 1 else len(planes[0][0]) // (depth // 8))
    channels = channels if channels is not None else len(planes)
    out = b"8BPS" + struct.pack(">H", version) + b"\0" * 6
    out += struct.pack(">HIIHH", channels, height, width, depth, mode)
    out += struct.pack(">I", len(cmd)) + cmd
    out += struct.pack(">I", len(resources)) + resources
    if layers is None:
        out += b"\0" * (8 if version == 2 else 4)
    else:
        out += layers
    out += struct.pack(">H", compression)
    if compression == 0:
        out += b"".join(b"".join(rows) for rows in planes)
    else:
        packed = [[packbits(r) for r in rows] for rows in planes]
        word = ">I" if version == 2 else ">H"
        out += b"".join(struct.pack(word, len(p)) for rows in packed for p in rows)
        out += b"".join(b"".join(rows) for rows in packed)
    return out


def rows_of(array):
    return [bytes(r) for r in array]


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- References ------------------------------------------------------------------------


def magick(folder, name, kind, depth):
    """ImageMagick's decoding of the merged image."""
    path = os.path.join(folder, name)
    space = "cmyk" if kind == "cmyk" else "rgba"
    raw = subprocess.run([CONVERT, path + "[0]", "-depth", "16", "-endian", "MSB", space + ":-"],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    high = raw[0::2]
    if depth == 16:
        return high
    # At 8 bits ImageMagick's 16-bit values are the byte repeated.
    return high


def psdtools(folder, name, kind):
    import logging

    from psd_tools import PSDImage
    # It warns that ImageMagick's layer sections end a byte early; the merged image is intact.
    logging.getLogger("psd_tools").setLevel(logging.ERROR)
    image = PSDImage.open(os.path.join(folder, name)).topil()
    if kind == "cmyk":
        return image.convert("CMYK").tobytes()
    return image.convert("RGBA").tobytes()


def box(pixels, tw, th):
    """The reduction of an H x W x C array: each target pixel the truncated mean, over the
    rows it covers, of the truncated means across; partial pixels weigh what they cover."""
    sh, sw = pixels.shape[:2]

    def weights(s, t):
        # Target j covers units [j s, (j + 1) s); source i covers [i t, (i + 1) t).
        w = numpy.zeros((t, s), dtype=numpy.int64)
        for j in range(t):
            for i in range((j * s) // t, ((j + 1) * s - 1) // t + 1):
                w[j, i] = min((j + 1) * s, (i + 1) * t) - max(j * s, i * t)
        return w

    wx, wy = weights(sw, tw), weights(sh, th)
    across = numpy.einsum("ji,yic->yjc", wx, pixels.astype(numpy.int64)) // sw
    return (numpy.einsum("ry,yjc->rjc", wy, across) // sh).astype(numpy.uint8)


# ---- The files -------------------------------------------------------------------------


def picture():
    y, x = numpy.mgrid[0:H, 0:W]
    rgb = numpy.stack([(x * 7) % 256, (y * 11) % 256, ((x + y) * 5) % 256], -1).astype(numpy.uint8)
    # Opaque on the left: there the tools' colours are the file's own (see NAME.src).
    alpha = numpy.where(x < W // 2, 255, (x * 3 + y * 9) % 256).astype(numpy.uint8)
    return rgb, alpha


# name, source, ImageMagick options, reference kind, depth
TOOL_FILES = [
    ("rgb8.psd", "rgb", [], "rgba", 8),
    ("rgb8raw.psd", "rgb", ["-compress", "none"], "rgba", 8),
    ("rgba8.psd", "rgba", [], "rgba", 8),
    ("rgba8raw.psd", "rgba", ["-compress", "none"], "rgba", 8),
    ("cmyk8.psd", "rgb", ["-colorspace", "CMYK"], "cmyk", 8),
    ("gray8.psd", "rgb", ["-colorspace", "Gray"], "rgba", 8),
    ("bitmap.psd", "rgb", ["-monochrome", "-depth", "1"], "rgba", 8),
    ("indexed.psd", "rgb", ["-colors", "16", "-type", "Palette"], "rgba", 8),
    ("rgb16.psd", "rgb", ["-depth", "16"], "rgba", 16),
    ("rgba16raw.psd", "rgba", ["-depth", "16", "-compress", "none"], "rgba", 16),
    ("gray16.psd", "rgb", ["-colorspace", "Gray", "-depth", "16"], "rgba", 16),
    ("rgb8.psb", "rgb", [], "rgba", 8),
    ("rgba8raw.psb", "rgba", ["-compress", "none"], "rgba", 8),
]


def tool_files(folder):
    rgb, alpha = picture()
    Image.fromarray(rgb, "RGB").save(os.path.join(folder, "src-rgb.png"))
    Image.fromarray(numpy.dstack([rgb, alpha]), "RGBA").save(os.path.join(folder, "src-rgba.png"))
    # A picture for the reductions: 400 x 200 with detail in every direction.
    y, x = numpy.mgrid[0:200, 0:400]
    wide = numpy.stack([(x * 13 + y) % 256, (y * 29 + x // 3) % 256, ((x ^ y) * 7) % 256], -1).astype(numpy.uint8)
    Image.fromarray(wide, "RGB").save(os.path.join(folder, "src-wide.png"))
    for name, source, options, kind, depth in TOOL_FILES + [("wide.psd", "wide", [], "rgba", 8)]:
        target = ("PSB:" if name.endswith(".psb") else "") + os.path.join(folder, name)
        subprocess.run([CONVERT, os.path.join(folder, "src-%s.png" % source)] + options + [target], check=True)
        try:
            write(folder, name + ".im", magick(folder, name, kind, depth))
        except subprocess.CalledProcessError:
            pass  # ImageMagick 6.9.11 cannot read back the indexed files it writes
        src = Image.open(os.path.join(folder, "src-%s.png" % source))
        if source == "rgba":
            write(folder, name + ".src", src.tobytes())
        try:
            write(folder, name + ".pt", psdtools(folder, name, kind))
        except ValueError:
            pass  # psd-tools refuses the no-op run header 128 that ImageMagick ends bitmap rows with
    for tw, th in [(100, 50), (200, 100), (300, 150), (10, 5)]:
        write(folder, "wide.psd.box.%dx%d" % (tw, th), box(wide, tw, th).tobytes())
    small = box(rgb, 10, 6)
    write(folder, "rgb8.psd.box.10x6", small.tobytes())


def float_file(folder):
    f32 = lambda values: b"".join(struct.pack(">f", v) for v in values)
    red = [0.0, 0.5, 1.0, 2.0, -1.0, math.nan]
    green = [math.inf, -math.inf, 1 / 8192, 3 / 8192, 16 / 8192, 0.25]
    blue = [8000 / 8192, 8137 / 8192, 8136 / 8192, 1024 / 8192, 2048 / 8192, 6144 / 8192]
    planes = [[f32(red)], [f32(green)], [f32(blue)]]
    # Bytes red, green, blue for each pixel, from the table's fixed rows.
    expected = [(0, 255, 252), (172, 0, 255), (255, 1, 254), (255, 2, 78), (0, 8, 115), (0, 115, 217)]
    for compression in (0, 1):
        name = "float32-%d.psd" % compression
        write(folder, name, psd(3, 32, planes, compression=compression))
        write(folder, name + ".ref", bytes(v for p in expected for v in (*p, 255)))


def channel_files(folder):
    # Bitmap rows of width 10: the bits 1010 0000 01.
    for compression in (0, 1):
        write(folder, "bitmap10-%d.psd" % compression,
              psd(0, 1, [[b"\xa0\x40"]], compression=compression, width=10))
    # RGB with two extra channels of constant value, behind a negative layer count.
    rgb = [[bytes([10 * c + x + 4 * y for x in range(4)]) for y in range(2)] for c in range(3)]
    extra = [[b"\x11" * 4] * 2, [b"\x22" * 4] * 2]
    write(folder, "rgb5.psd", psd(3, 8, rgb + extra, layers=layer_section(-1)))
    write(folder, "rgb5-nolayers.psd", psd(3, 8, rgb + extra))
    write(folder, "rgb5-opaque.psd", psd(3, 8, rgb + extra, layers=layer_section(2)))
    # CMYK with its alpha; samples stored inverted.
    cmyk = [[bytes([255 - (40 * c + x + 2 * y) for x in range(2)]) for y in range(2)] for c in range(4)]
    write(folder, "cmyka.psd", psd(4, 8, cmyk + [[b"\x80\x40", b"\x20\x10"]], layers=layer_section(-1)))
    # An indexed file whose extra channel must never land on the index byte.
    palette = bytes(range(256)) + bytes(255 - i for i in range(256)) + bytes((i * 3) % 256 for i in range(256))
    write(folder, "indexed-extra.psd",
          psd(2, 8, [[b"\x01\x02\x03"], [b"\xff\xff\xff"]], cmd=palette, layers=layer_section(-1)))
    # PSB: eight-byte lengths and four-byte row counts.
    planes = [[bytes([(x * 9 + y * 3 + 50 * c) % 256 for x in range(300)]) for y in range(3)] for c in range(3)]
    reference = bytes(v for y in range(3) for x in range(300) for v in (*(planes[c][y][x] for c in range(3)), 255))
    for compression in (0, 1):
        name = "large-%d.psb" % compression
        write(folder, name, psd(3, 8, planes, version=2, compression=compression, layers=layer_section(3, 2)))
        write(folder, name + ".ref", reference)
    # 10000 x 5000 grey, every row the same packed run: the default limit's file.
    row = packbits(b"\x80" * 10000)
    header = b"8BPS\0\1" + b"\0" * 6 + struct.pack(">HIIHH", 1, 5000, 10000, 8, 1) + b"\0" * 12 + b"\0\1"
    write(folder, "default-limit.psd", header + struct.pack(">H", len(row)) * 5000 + row * 5000)
    # Grey with an extra channel, run-length coded: the data holds both.
    write(folder, "gray-extra.psd", psd(1, 8, [[b"\x10\x20", b"\x30\x40"], [b"\xee\xee", b"\xdd\xdd"]]))


def resource_files(folder):
    plain = [[b"\x00"]] * 3
    res = lambda x, y, unit: resource(1005, struct.pack(">IHHIHH", x, unit, 1, y, unit, 1))
    write(folder, "res300cm.psd", psd(3, 8, plain, resources=res(300 << 16, 300 << 16, 2)))
    write(folder, "res72half.psd", psd(3, 8, plain, resources=res(0x00488000, 0x00488000, 1)))
    # Resource 1002 is not a resolution; a block of another signature is passed over.
    other = resource(1002, struct.pack(">HH", 1, 600)) + resource(1005, struct.pack(">IHHIHH", 5 << 16, 1, 1, 5 << 16,
                                                                                     1, 1), b"MeSa")
    write(folder, "res-others.psd", psd(3, 8, plain, resources=other + res(150 << 16, 96 << 16, 1)))
    profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    write(folder, "profile.icc", profile)
    write(folder, "profile.psd", psd(3, 8, plain, resources=resource(1039, profile) + res(200 << 16, 200 << 16, 1)))


def hostile_files(folder):
    good = psd(3, 8, [[b"\x01\x02"]] * 3)

    def header(channels=3, height=1, width=2, depth=8, mode=3, version=1, signature=b"8BPS"):
        return signature + struct.pack(">H", version) + b"\0" * 6 + struct.pack(">HIIHH", channels, height, width, depth,
                                                                               mode)

    rest = good[26:]
    cases = {
        "sig.psd": header(signature=b"8BPX") + rest,
        "short.psd": good[:20],
        "version3.psd": header(version=3) + rest,
        "width0.psd": header(width=0) + rest,
        "tall.psd": header(height=30001) + rest,
        "depth7.psd": header(depth=7) + rest,
        "depth1rgb.psd": header(depth=1) + rest,
        "bitmap8.psd": header(mode=0, channels=1) + rest,
        "channels0.psd": header(channels=0) + rest,
        "channels57.psd": header(channels=57) + rest,
        "rgb2channels.psd": header(channels=2) + rest,
        "lab.psd": header(mode=9) + rest,
        "mode5.psd": header(mode=5) + rest,
        # Lengths larger than the file.
        "cmd-long.psd": header() + struct.pack(">I", 1 << 30) + rest[4:],
        "resources-long.psd": header() + b"\0" * 4 + struct.pack(">I", 1 << 31) + b"\0" * 20,
        "resource-block-long.psd": psd(3, 8, [[b"\x01\x02"]] * 3, resources=b"8BIM\x03\xed\0\0" +
                                       struct.pack(">I", 1 << 30) + b"\0" * 16),
        "layers-long.psd": header() + b"\0" * 8 + struct.pack(">I", 0x7FFFFFF0) + b"\0" * 40,
        "layerinfo-long.psd": header() + b"\0" * 8 + struct.pack(">II", 8, 1 << 30) + b"\0" * 40,
        # Merged image data.
        "raw-short.psd": psd(3, 8, [[b"\x01\x02"]] * 3, compression=0)[:-2],
        "counts-short.psd": psd(3, 8, [[b"\x01\x02"]] * 3)[:-9],
        "rle-short.psd": psd(3, 8, [[b"\x01\x02"]] * 3)[:-1],
        # A count larger than two bytes a sample allows; runs past the row; runs needing
        # more bytes than the row's count.
        "rle-count.psd": psd(3, 8, [[b"\x01\x02"]] * 3)[:-15] + struct.pack(">HHH", 5, 3, 3) +
        b"\x01\x01\x02\x00" + b"\x01\x01\x02" * 2,
        "rle-past-row.psd": psd(3, 8, [[b"\x01\x02"]] * 3)[:-15] + struct.pack(">HHH", 2, 3, 3) + b"\xf6\x07" +
        b"\x01\x01\x02" * 2 + b"\0",
        "rle-over-count.psd": psd(3, 8, [[b"\x01\x02"]] * 3)[:-15] + struct.pack(">HHH", 1, 3, 3) + b"\x01" +
        b"\x01\x01\x02" * 2 + b"\x01\x02",
    }
    for name, data in cases.items():
        write(folder, "bad-" + name, data)
    # Small files that declare big pictures.
    # 30000 x 30000 grey in 120 KB: a count table and one packed run a row.
    write(folder, "huge.psd", header(width=30000, height=30000, mode=1, channels=1) + b"\0" * 12 + b"\0\1" +
          b"\0\2" * 30000 + b"\x81\0" * 30000)
    write(folder, "huge.psb", header(width=300000, height=300000, version=2) + b"\0" * 16 + b"\0\1" +
          b"\0" * 1000)
    write(folder, "wide-thin.psd", header(width=30000, height=2) + b"\0" * 12 + b"\0\0" + b"\x55" * 30000 * 6)


def big(path, width, height):
    y, x = numpy.mgrid[0:height, 0:width]
    rgb = numpy.stack([(x // 7) % 256, (y // 5) % 256, ((x + y) // 11) % 256], -1).astype(numpy.uint8)
    Image.fromarray(rgb, "RGB").save(path + ".png")
    subprocess.run([CONVERT, path + ".png", path], check=True)
    os.remove(path + ".png")


def main():
    if sys.argv[1] == "big":
        big(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    tool_files(folder)
    float_file(folder)
    channel_files(folder)
    resource_files(folder)
    hostile_files(folder)
    big(os.path.join(folder, "big.psd"), 4000, 3000)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import psd_layers
    psd_layers.layered_files(folder)


if __name__ == "__main__":
    main()
