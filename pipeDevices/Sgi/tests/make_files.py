# Writes SGI files made by netpbm and ImageMagick from random pictures into the folder given,
# each with <name>.ref: the pixels the device must load, as red, green, blue, alpha bytes from
# the top row (16-bit samples by their high byte). Prints one line a file: its name and the
# code the load must give.
import subprocess
import sys

import numpy as np

folder = sys.argv[1]
rng = np.random.default_rng(47)


def run(command):
    subprocess.run(command, shell=True, check=True)


def netpbm(name, channels, maxval, options, code=0):
    width, height = 13, 7
    dtype = np.uint8 if maxval == 255 else np.dtype('>u2')
    pixels = rng.integers(0, maxval + 1, size=(height, width, channels)).astype(dtype)
    magic = b'P5' if channels == 1 else b'P6'
    source = f'{folder}/{name}.pnm'
    with open(source, 'wb') as out:
        out.write(magic + f'\n{width} {height}\n{maxval}\n'.encode() + pixels.tobytes())
    run(f'pnmtosgi {options} {source} > {folder}/{name}')
    write_ref(name, pixels, maxval)
    print(name, code)


def magick(name, channels, depth, options):
    width, height = 11, 6
    maxval = (1 << depth) - 1
    dtype = np.uint8 if depth == 8 else np.dtype('>u2')
    pixels = rng.integers(0, maxval + 1, size=(height, width, channels)).astype(dtype)
    tupltype = {3: 'RGB', 4: 'RGB_ALPHA'}[channels]
    source = f'{folder}/{name}.pam'
    with open(source, 'wb') as out:
        out.write(f'P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH {channels}\nMAXVAL {maxval}\n'
                  f'TUPLTYPE {tupltype}\nENDHDR\n'.encode() + pixels.tobytes())
    run(f'/usr/bin/convert {source} -depth {depth} {options} {folder}/{name}')
    write_ref(name, pixels, maxval)
    print(name, 0)


def write_ref(name, pixels, maxval):
    high = (pixels >> 8).astype(np.uint8) if maxval > 255 else pixels.astype(np.uint8)
    height, width, channels = high.shape
    rgba = np.full((height, width, 4), 255, np.uint8)
    if channels == 1:
        rgba[..., 0] = rgba[..., 1] = rgba[..., 2] = high[..., 0]
    else:
        rgba[..., :channels] = high
    with open(f'{folder}/{name}.ref', 'wb') as out:
        out.write(rgba.tobytes())


netpbm('grey-rle.sgi', 1, 255, '-rle')
netpbm('grey-verbatim.sgi', 1, 255, '-verbatim')
netpbm('rgb-rle.sgi', 3, 255, '-rle')
netpbm('rgb-verbatim.sgi', 3, 255, '-verbatim')
netpbm('grey16-verbatim.sgi', 1, 65535, '-verbatim')
netpbm('rgb16-verbatim.sgi', 3, 65535, '-verbatim')
netpbm('rgb16-rle.sgi', 3, 65535, '-rle', code=8)
magick('magick-rgb.sgi', 3, 8, '')
magick('magick-rgba.sgi', 4, 8, '')
magick('magick-rgb-verbatim.sgi', 3, 8, '-compress none')
magick('magick-rgba16-verbatim.sgi', 4, 16, '-compress none')
