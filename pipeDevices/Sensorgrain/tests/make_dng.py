"""Writes the camera raw test files into the folder given, with tifffile: a Bayer mosaic
DNG (16-bit, RGGB) whose first directory is a JPEG preview made by Pillow (compression 7),
the mosaic in a sub-directory, and a linear RGB DNG of 16-bit samples without a preview.
A width and height may follow the folder (the mosaic's size; default 96 x 64)."""
import io
import sys

import numpy
import tifffile
from PIL import Image

folder = sys.argv[1]
WIDTH = int(sys.argv[2]) if len(sys.argv) > 2 else 96
HEIGHT = int(sys.argv[3]) if len(sys.argv) > 3 else 64

# DNG tags (type codes: 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 10 SRATIONAL, 5 RATIONAL)
COMMON = [
    (50706, 1, 4, (1, 4, 0, 0), True),  # DNGVersion
    (50707, 1, 4, (1, 1, 0, 0), True),  # DNGBackwardVersion
    (271, 2, 0, "Velumi", True),  # Make
    (272, 2, 0, "Testcam 1", True),  # Model
    (50708, 2, 0, "Velumi Testcam 1", True),  # UniqueCameraModel
    (306, 2, 0, "2024:05:06 07:08:09", True),  # DateTime
]
# A plain colour matrix (camera = XYZ scaled) and the white it was shot under.
COLOR = [
    (50721, 10, 9, (32404, 10000, -15371, 10000, -4985, 10000, -9692, 10000, 18760, 10000,
                    415, 10000, 556, 10000, -2040, 10000, 10572, 10000), True),  # ColorMatrix1
    (50778, 3, 1, 21, True),  # CalibrationIlluminant1 (D65)
    (50728, 5, 3, (1, 2, 1, 1, 2, 3), True),  # AsShotNeutral
]


def scene(height, width, channels):
    """Smooth ramps in every channel with a few hard edges, well below the white level."""
    y, x = numpy.mgrid[0:height, 0:width]
    planes = []
    for c in range(channels):
        ramp = (x * (c + 1) * 211 + y * (3 - c) * 157) % 40000
        edge = ((x // 16 + y // 16 + c) % 2) * 12000
        planes.append(2000 + ramp + edge)
    return numpy.stack(planes, axis=-1).astype(numpy.uint16)


def jpeg_preview(width, height):
    y, x = numpy.mgrid[0:height, 0:width]
    pixels = numpy.stack([(x * 5) % 256, (y * 7) % 256, ((x + y) * 3) % 256], axis=-1).astype(numpy.uint8)
    out = io.BytesIO()
    Image.fromarray(pixels, "RGB").save(out, "JPEG", quality=90)
    return out.getvalue()


def write_bayer(path):
    rgb = scene(HEIGHT, WIDTH, 3)
    mosaic = numpy.empty((HEIGHT, WIDTH), numpy.uint16)
    mosaic[0::2, 0::2] = rgb[0::2, 0::2, 0]
    mosaic[0::2, 1::2] = rgb[0::2, 1::2, 1]
    mosaic[1::2, 0::2] = rgb[1::2, 0::2, 1]
    mosaic[1::2, 1::2] = rgb[1::2, 1::2, 2]
    preview = jpeg_preview(WIDTH // 2, HEIGHT // 2)
    with tifffile.TiffWriter(path, bigtiff=False) as tif:
        # The preview first, as a camera writes it: one strip of JPEG bytes.
        tif.write(iter([preview]), shape=(HEIGHT // 2, WIDTH // 2, 3), dtype=numpy.uint8, photometric="rgb",
                  compression=8, subfiletype=1, subifds=1, rowsperstrip=HEIGHT // 2, extratags=COMMON + COLOR)
        tif.write(mosaic, photometric=32803, subfiletype=0, compression=1, extratags=[
            (33421, 3, 2, (2, 2), True),  # CFARepeatPatternDim
            (33422, 1, 4, (0, 1, 1, 2), True),  # CFAPattern RGGB
            (50710, 1, 3, (0, 1, 2), True),  # CFAPlaneColor
            (50711, 3, 1, 1, True),  # CFALayout
            (50714, 3, 1, 0, True),  # BlackLevel
            (50717, 3, 1, 65535, True),  # WhiteLevel
        ])
    # tifffile writes encoded strips as given but has no JPEG codec here: the strip goes in
    # as if deflated and its compression is set to JPEG afterwards.
    with tifffile.TiffFile(path, mode="r+b") as tif:
        tif.pages[0].tags["Compression"].overwrite(7)


def write_linear(path):
    with tifffile.TiffWriter(path, bigtiff=False) as tif:
        tif.write(scene(HEIGHT // 2, WIDTH // 2, 3), photometric=34892, compression=1, subfiletype=0,
                  extratags=COMMON + COLOR + [
                      (50714, 3, 1, 0, True),
                      (50717, 3, 1, 65535, True),
                  ])


write_bayer(folder + "/bayer.dng")
write_linear(folder + "/linear.dng")
