"""Writes JPEG files of several scans into the folder given, made with cjpeg and
ImageMagick from a Pillow picture, with djpeg's decoding of each (NAME.ref, red, green,
blue, alpha bytes); and files whose scans ask for far more work than their bytes hold:
arithmetic-coded ones of a few hundred bytes declaring 16000 x 16000 in 20 scans
(progressive and sequential), an arithmetic-coded one of 1000 scans and a Huffman-coded one
of 1000 scans padded past a bit a block; and a TIFF page whose one strip is an arithmetic-coded
JPEG of 16000 x 16000 in 99 scans, about 1,200 bytes in all."""
import io
import struct
import subprocess
import sys

from PIL import Image, ImageDraw

folder = sys.argv[1]


def run(*command, stdin=None):
    return subprocess.run(command, input=stdin, check=True, capture_output=True).stdout


def cjpeg(picture, *options):
    data = io.BytesIO()
    picture.save(data, "PPM")
    return run("/usr/bin/cjpeg", *options, stdin=data.getvalue())


def scripted(picture, script, *options):
    with open(folder + "/scans.txt", "w") as out:
        out.write(script)
    return cjpeg(picture, "-scans", folder + "/scans.txt", *options)


def split(jpeg):
    """The segments before the first scan, and each scan with its coded data and the
    segments (tables) in front of it."""
    head, scans, tables, at = [], [], b"", 2
    while at < len(jpeg):
        marker = jpeg[at + 1]
        if marker == 0xD9:
            break
        length = struct.unpack(">H", jpeg[at + 2:at + 4])[0]
        end = at + 2 + length
        if marker == 0xDA:
            while not (jpeg[end] == 0xFF and jpeg[end + 1] not in (0, *range(0xD0, 0xD8))):
                end += 1
            scans.append(tables + jpeg[at:end])
            tables = b""
        elif not scans:
            head.append(jpeg[at:end])
        else:
            tables += jpeg[at:end]
        at = end
    return head, scans


def join(head, scans, padding=0):
    # A comment of padding bytes, in segments of at most 65533.
    comments = b""
    while padding > 0:
        size = min(padding, 65533)
        comments += b"\xff\xfe" + struct.pack(">H", size + 2) + bytes(size)
        padding -= size
    return b"\xff\xd8" + b"".join(head) + comments + b"".join(scans) + b"\xff\xd9"


def declaring(head, width, height):
    out = []
    for segment in head:
        if segment[1] in (0xC0, 0xC1, 0xC2, 0xC9, 0xCA):
            segment = segment[:5] + struct.pack(">HH", height, width) + segment[9:]
        out.append(segment)
    return out


def write(name, data):
    with open(folder + "/" + name, "wb") as out:
        out.write(data)


# Photos: a gradient with shapes, loaded as djpeg decodes them.
photo = Image.radial_gradient("L").resize((320, 240)).convert("RGB")
draw = ImageDraw.Draw(photo)
draw.rectangle((20, 30, 140, 120), fill=(200, 40, 90))
draw.ellipse((150, 60, 300, 220), fill=(30, 160, 70), outline=(250, 250, 0), width=5)
photos = {
    "progressive.jpg": cjpeg(photo, "-progressive", "-quality", "85"),
    "arithmetic.jpg": cjpeg(photo, "-arithmetic", "-quality", "85"),
    "arithmetic-progressive.jpg": cjpeg(photo, "-arithmetic", "-progressive", "-quality", "85"),
    "grey-arithmetic-progressive.jpg": cjpeg(photo.convert("L"), "-arithmetic", "-progressive"),
    "separate-scans.jpg": scripted(photo, "0;1;2;", "-quality", "85"),
}
photo.save(folder + "/photo.png")
run("/usr/bin/convert", folder + "/photo.png", "-interlace", "JPEG", "-quality", "85", folder + "/magick.jpg")
with open(folder + "/magick.jpg", "rb") as made:
    photos["magick.jpg"] = made.read()
for name, data in photos.items():
    write(name, data)
    decoded = Image.open(io.BytesIO(run("/usr/bin/djpeg", "-pnm", folder + "/" + name)))
    write(name + ".ref", decoded.convert("RGBA").tobytes())
    print(name)

# Twenty scans of a tiny grey picture, declared 16000 x 16000: progressive, ten successive
# approximations of the DC and of the AC coefficients.
tiny = Image.new("L", (8, 8), 128)
script = "0: 0 0 0 9;\n" + "".join("0: 0 0 %d %d;\n" % (a + 1, a) for a in range(8, -1, -1))
script += "0: 1 63 0 9;\n" + "".join("0: 1 63 %d %d;\n" % (a + 1, a) for a in range(8, -1, -1))
head, scans = split(scripted(tiny, script, "-arithmetic"))
assert len(scans) == 20
write("flood-progressive.jpg", join(declaring(head, 16000, 16000), scans))
# Sequential: the three components in scans of their own, seven times over.
head, scans = split(scripted(Image.new("RGB", (8, 8), (9, 99, 199)), "0;1;2;", "-arithmetic"))
write("flood-sequential.jpg", join(declaring(head, 16000, 16000), (scans * 7)[:20]))
# 1000 scans over 2048 x 2048 grey in about 12 KB, more than a bit a block: the AC scan again
# and again.
head, scans = split(scripted(Image.new("L", (2048, 2048), 90), "0: 0 0 0 0;\n0: 1 63 0 0;\n", "-arithmetic"))
write("many-scans.jpg", join(head, scans + [scans[-1]] * 998))
# Huffman: 1000 scans over 6000 x 6000 grey from a small picture, padded to pass the
# length check, so only the scans' work is left to refuse.
head, scans = split(cjpeg(Image.new("L", (16, 16), 90), "-progressive"))
padding = 750 * 750 // 8 + 2000
write("padded-scans.jpg", join(declaring(head, 6000, 6000), scans + [scans[-1]] * (1000 - len(scans)), padding))

# The page of a TIFF of 16000 x 16000 grey whose one strip is a JPEG of that size in 99
# progressive arithmetic-coded scans, the last DC refinement (no coded byte) again and again.
head, scans = split(scripted(tiny, script, "-arithmetic"))
jpeg = join(declaring(head, 16000, 16000), scans[:10] + [scans[9]] * 79 + scans[10:])
tags = [(256, 4, 16000), (257, 4, 16000), (258, 3, 8), (259, 3, 7), (262, 3, 1), (273, 4, 8 + 2 + 12 * 9 + 4),
        (277, 3, 1), (278, 4, 16000), (279, 4, len(jpeg))]
tiff = b"II*\0" + struct.pack("<IH", 8, len(tags))
for tag, kind, value in tags:
    tiff += struct.pack("<HHI", tag, kind, 1) + struct.pack("<HH" if kind == 3 else "<I", *((value, 0) if kind == 3 else (value,)))
write("flood-strip.tif", tiff + struct.pack("<I", 0) + jpeg)
