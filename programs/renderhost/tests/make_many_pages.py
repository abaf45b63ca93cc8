# Many-page Group 4 TIFFs of 2000 x 2000 pages: Pillow writes the first (40 pages), and the
# second repeats Pillow's coded page as many times as asked, each page its own strip.
import struct, sys
from PIL import Image, ImageDraw
folder, many = sys.argv[1], int(sys.argv[2])
pages = []
for i in range(40):
    page = Image.new("1", (2000, 2000), 1)
    ImageDraw.Draw(page).rectangle((40 * i, 100, 40 * i + 30, 130), fill=0)
    pages.append(page)
pages[0].save(folder + "/forty.tif", save_all=True, append_images=pages[1:], compression="group4")
pages[0].save(folder + "/one.tif", compression="group4")
one = Image.open(folder + "/one.tif")
at, size = one.tag_v2[273][0], one.tag_v2[279][0]
strip = open(folder + "/one.tif", "rb").read()[at:at + size]
out = bytearray(b"II*\0" + struct.pack("<I", 0))
entries = 9
for i in range(many):
    if len(out) % 2:
        out += b"\0"
    data = len(out)
    out += strip
    if len(out) % 2:
        out += b"\0"
    struct.pack_into("<I", out, 4 if i == 0 else link, len(out))
    tags = [(256, 4, 2000), (257, 4, 2000), (258, 3, 1), (259, 3, 4), (262, 3, 0), (273, 4, data),
            (277, 3, 1), (278, 4, 2000), (279, 4, len(strip))]
    out += struct.pack("<H", len(tags))
    for tag, kind, value in tags:
        out += struct.pack("<HHI", tag, kind, 1) + (struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
    link = len(out)
    out += struct.pack("<I", 0)
open(folder + "/many.tif", "wb").write(bytes(out))
