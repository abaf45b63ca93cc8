"""Writes the variants of JPEG, PNG and TIFF files the device must load, made by ImageMagick
and Pillow, each with the tools' own decoding beside it (NAME.ref), and prints one line per
file: its name and how its pixels were decoded.

  jpeg      RGBA from Pillow's decoding (the same libjpeg-turbo)
  jpegcmyk  ink bytes C, M, Y, K from Pillow's decoding
  exact     RGBA from ImageMagick at -depth 8
  cmyk      ink bytes C, M, Y, K from ImageMagick at -depth 8
  wide      RGBA from ImageMagick at -depth 16, rounded to 8 bits by numpy (ImageMagick's
            own reduction truncates; libpng's png_set_scale_16 rounds)

  /usr/bin/python3 make_variants.py FOLDER
"""
import os
import subprocess
import sys

import numpy
from PIL import Image

folder = sys.argv[1]
os.chdir(folder)
W, H = 37, 23  # odd sides: partial tiles, strips and chroma blocks
rows = []


def im(name, kind, *args, prefix=""):
    subprocess.run(["/usr/bin/convert", *args, prefix + name], check=True)
    rows.append((name, kind))


def pil(name, kind, image, **options):
    image.save(name, **options)
    rows.append((name, kind))


y, x = numpy.mgrid[0:H, 0:W]
rgb = numpy.stack([(x * 7 + y * 3) % 256, (y * 11) % 256, (x * y) % 256], axis=2).astype(numpy.uint8)
alpha = ((x * 13 + y * 5) % 256).astype(numpy.uint8)
base = Image.fromarray(rgb, "RGB")
base.save("base.png")
rgba = Image.fromarray(numpy.dstack([rgb, alpha]), "RGBA")
rgba.save("base-rgba.png")
grey = base.convert("L")

# JPEG: what the tools write by default and in each form the device reads.
im("im-baseline.jpg", "jpeg", "base.png", "-quality", "90")
im("im-progressive.jpg", "jpeg", "base.png", "-interlace", "JPEG")
im("im-gray.jpg", "jpeg", "base.png", "-colorspace", "Gray")
im("im-cmyk.jpg", "jpegcmyk", "base.png", "-colorspace", "CMYK")
pil("pil-baseline.jpg", "jpeg", base, quality=75)
pil("pil-progressive.jpg", "jpeg", base, progressive=True)
pil("pil-444.jpg", "jpeg", base, subsampling=0)
pil("pil-gray.jpg", "jpeg", grey)
pil("pil-cmyk.jpg", "jpegcmyk", base.convert("CMYK"))
pil("pil-restart.jpg", "jpeg", base, restart_marker_blocks=1)

# PNG: every colour type and depth, palettes with and without transparency, interlaced.
pil("pil-rgb.png", "exact", base)
pil("pil-rgba.png", "exact", rgba)
pil("pil-gray.png", "exact", grey)
pil("pil-gray-alpha.png", "exact", Image.merge("LA", (grey, Image.fromarray(alpha))))
pil("pil-gray1.png", "exact", grey.convert("1"))
pil("pil-gray16.png", "wide", Image.fromarray((numpy.asarray(grey).astype(numpy.uint16) * 257 + 91), "I;16"))
palette = base.quantize(16)
pil("pil-pal4.png", "exact", palette, bits=4)
pil("pil-pal8.png", "exact", base.quantize(200))
pil("pil-pal-trns.png", "exact", palette, transparency=3)
pil("pil-rgb-trns.png", "exact", base, transparency=tuple(int(v) for v in rgb[2, 3]))
pil("pil-gray-trns.png", "exact", grey, transparency=int(numpy.asarray(grey)[0, 0]))
im("im-rgb16.png", "wide", "base.png", "-evaluate", "multiply", "0.997", "-depth", "16", prefix="png48:")
im("im-rgba16.png", "wide", "base-rgba.png", "-evaluate", "multiply", "0.997", "-depth", "16", prefix="png64:")
im("im-interlaced.png", "exact", "base-rgba.png", "-interlace", "PNG")
im("im-gray2.png", "exact", "base.png", "-colorspace", "Gray", "-posterize", "4", "-depth", "2")
im("im-pal2.png", "exact", "base.png", "-colors", "3", "-type", "Palette", prefix="png8:")

# TIFF: compressions, strips and tiles, depths, photometric forms, planes, pages of Pillow's.
im("im-none.tif", "exact", "base.png", "-compress", "None")
im("im-lzw.tif", "exact", "base.png", "-compress", "LZW")
im("im-zip.tif", "exact", "base.png", "-compress", "Zip")
im("im-packbits.tif", "exact", "base.png", "-compress", "RLE")
im("im-tiles.tif", "exact", "base.png", "-compress", "LZW", "-define", "tiff:tile-geometry=16x16")
im("im-rgb16.tif", "wide", "base.png", "-evaluate", "multiply", "0.997", "-depth", "16")
im("im-gray.tif", "exact", "base.png", "-colorspace", "Gray")
im("im-gray16.tif", "wide", "base.png", "-colorspace", "Gray", "-evaluate", "multiply", "0.997", "-depth", "16")
im("im-rgba.tif", "exact", "base-rgba.png", "-compress", "Zip")
im("im-palette.tif", "wide", "base.png", "-type", "Palette", "-colors", "16")
im("im-cmyk.tif", "cmyk", "base.png", "-colorspace", "CMYK")
im("im-planar.tif", "exact", "base-rgba.png", "-interlace", "Plane", "-compress", "LZW")
im("im-bilevel.tif", "exact", "base.png", "-monochrome")
im("im-miniswhite.tif", "exact", "base.png", "-monochrome", "-define", "quantum:polarity=min-is-white")
im("im-rows5.tif", "exact", "base.png", "-define", "tiff:rows-per-strip=5")
pil("pil-lzw.tif", "exact", base, compression="tiff_lzw")
pil("pil-deflate.tif", "exact", rgba, compression="tiff_adobe_deflate")
pil("pil-packbits.tif", "exact", grey, compression="packbits")
pil("pil-cmyk.tif", "cmyk", base.convert("CMYK"))
pil("pil-pal.tif", "wide", palette)
pil("pil-bilevel.tif", "exact", grey.convert("1"))
pil("pil-g4.tif", "exact", grey.convert("1"), compression="group4")
# JPEG-compressed TIFF pages (their tables apart, in strips and tiles, and YCbCr as libtiff's
# tiffcp writes it), against Pillow's decoding through libtiff.
pil("pil-jpeg.tif", "jpeg", base, compression="jpeg")
pil("pil-jpeg-grey.tif", "jpeg", grey, compression="jpeg")
im("im-jpeg-tiles.tif", "jpeg", "base.png", "-compress", "JPEG", "-define", "tiff:tile-geometry=16x16")
subprocess.run(["/usr/bin/tiffcp", "-c", "jpeg", "-r", "16", "pil-lzw.tif", "cp-jpeg-ycbcr.tif"], check=True)
rows.append(("cp-jpeg-ycbcr.tif", "jpeg"))



def reference(name, kind):
    if kind.startswith("jpeg"):
        decoded = Image.open(name)
        return (decoded if decoded.mode == "CMYK" else decoded.convert("RGBA")).tobytes()
    if kind == "wide":
        wide = subprocess.run(["/usr/bin/convert", name, "-depth", "16", "-endian", "LSB", "rgba:-"],
                              check=True, capture_output=True).stdout
        values = numpy.frombuffer(wide, dtype="<u2").astype(numpy.uint32)
        return ((values * 255 + 32895) >> 16).astype(numpy.uint8).tobytes()
    return subprocess.run(["/usr/bin/convert", name, "-depth", "8", "cmyk:-" if kind == "cmyk" else "rgba:-"],
                          check=True, capture_output=True).stdout


for name, kind in rows:
    with open(name + ".ref", "wb") as out:
        out.write(reference(name, kind))
    print(name, kind)
