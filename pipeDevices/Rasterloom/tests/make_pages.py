# Multi-page TIFFs of several layouts written by Pillow, and the pixels Pillow reads back from
# each page (RGBA, or the inks of CMYK): make_pages.py FOLDER
import sys
from PIL import Image, ImageDraw
folder = sys.argv[1]

def page(i, mode, size):
    im = Image.effect_mandelbrot(size, (-2 + i * 0.1, -1, 1, 1), 20 + 15 * i).convert("RGB")
    ImageDraw.Draw(im).rectangle((2 + i, 3, 20 + 3 * i, 12), fill=(200, 40 * i % 256, 90))
    if mode == "1":
        return im.convert("L").point(lambda v: 255 if v > 120 else 0).convert("1")
    if mode == "P":
        return im.convert("P", palette=Image.ADAPTIVE, colors=16 + i)
    if mode == "RGBA":
        im = im.convert("RGBA")
        im.putalpha(Image.linear_gradient("L").resize(size))
        return im
    return im.convert(mode)

kinds = {
    "rgb-lzw": ("RGB", "tiff_lzw"),
    "g4": ("1", "group4"),
    "palette": ("P", "packbits"),
    "rgba-deflate": ("RGBA", "tiff_adobe_deflate"),
    "grey-raw": ("L", "raw"),
    "cmyk": ("CMYK", "tiff_lzw"),
}
for name, (mode, compression) in kinds.items():
    pages = [page(i, mode, (61 + 7 * i, 43 + 5 * (i % 2))) for i in range(4)]
    pages[0].save(folder + "/" + name + ".tif", save_all=True, append_images=pages[1:], compression=compression)
    back = Image.open(folder + "/" + name + ".tif")
    for i in range(4):
        back.seek(i)
        raw = back.tobytes() if back.mode == "CMYK" else back.convert("RGBA").tobytes()
        if back.mode == "P":
            # The file's 16-bit colour map rounded to 8 bits, as libpng's png_set_scale_16 rounds
            # (Pillow keeps the high byte).
            table = back.tag_v2[320]
            count = len(table) // 3
            rounded = [(v * 255 + 32895) >> 16 for v in table]
            raw = b"".join(bytes((rounded[k], rounded[count + k], rounded[2 * count + k], 255)) for k in back.tobytes())
        open("%s/%s.%d.raw" % (folder, name, i + 1), "wb").write(raw)
