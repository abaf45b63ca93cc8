#!/usr/bin/python3
"""What the colour management tests hold the device against: Pillow's reading of profiles,
a walk of profile folders filtered by Pillow, LittleCMS's own tools (transicc, tificc) on
colours and rows, and a small model of the black point compensation's table rewrite.

  facts FILE...                      path, description, colour space, connection space, class
  listing CSMASK CLASSMASK FOLDER... the virtual paths a listing of the folders gives
  colors IN OUT INTENT               16-bit colours through transicc: "in words | out words"
  rows IN OUT INTENT INMODE OUTMODE  a TIFF row through tificc: input bytes, output bytes (hex)
  blackpoint FILE INTENT AMOUNT      the compensated B2An tag (hex), or "none"
  lut8fixture OUT                    a tiny CMYK output profile with lut8 tables and a gamut tag
  cmykdiff A B                       "largest mean" absolute difference of two CMYK pictures
"""
import io
import os
import struct
import subprocess
import sys
import tempfile

from PIL import Image, ImageCms

SPACE_CODES = {"RGB ": 1, "CMYK": 2, "GRAY": 3, "Lab ": 6, "XYZ ": 7, "HLS ": 8, "HSV ": 9}
CLASS_CODES = {"mntr": 1, "scnr": 3, "prtr": 4, "link": 5, "abst": 6, "spac": 7, "nmcl": 8}


def facts(paths):
    for path in paths:
        profile = ImageCms.getOpenProfile(path).profile
        description = ImageCms.getProfileDescription(path).rstrip()
        print("\t".join([path, description.encode("unicode_escape").decode("ascii"),
                         profile.xcolor_space, profile.connection_space, profile.device_class]))


def header_codes(path):
    with open(path, "rb") as f:
        header = f.read(128)
    return SPACE_CODES.get(header[16:20].decode("latin-1"), 0), CLASS_CODES.get(header[12:16].decode("latin-1"), 0)


def in_mask(mask, code):
    return mask == 0 or (0 < code < 32 and (mask >> code) & 1)


def listing(space_mask, class_mask, folders):
    def walk(root, folder):
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.islink(path) and os.path.isdir(path):
                continue
            if os.path.isdir(path):
                walk(root, path)
                continue
            if not os.path.isfile(path) or os.path.splitext(name)[1].lower() not in (".icc", ".icm"):
                continue
            try:
                ImageCms.getOpenProfile(path)
            except Exception:
                continue
            space, klass = header_codes(path)
            if in_mask(space_mask, space) and in_mask(class_mask, klass):
                print("color:/" + os.path.relpath(path, root))

    for folder in folders:
        if os.path.isdir(folder):
            walk(folder, folder)


def colors(source, destination, intent):
    words = {1: ["0", "32768", "65535", "4660"], 3: ["65535 0 0", "0 65535 0", "0 0 65535", "4096 32768 61440",
                                                   "65535 65535 65535", "0 0 0", "30000 20000 10000"],
             4: ["0 0 0 0", "65535 0 0 0", "0 0 0 65535", "13107 26214 39321 6553", "65535 65535 65535 65535"]}
    space = ImageCms.getOpenProfile(source).profile.xcolor_space
    count = {"GRAY": 1, "CMYK": 4}.get(space, 3)
    lines = words[count]
    # transicc encodes only what it writes: it reads RGB and gray from 0 to 255, CMYK in
    # percent and Lab as L*a*b* numbers (the words are the version 4 encoding of 16-bit Lab).
    if space == "Lab ":
        sent = ["%.6f %.6f %.6f" % (l * 100.0 / 65535, a / 257.0 - 128, b / 257.0 - 128)
                for l, a, b in (map(int, line.split()) for line in lines)]
    else:
        scale = 655.35 if count == 4 else 257.0
        sent = [" ".join("%.6f" % (int(w) / scale) for w in line.split()) for line in lines]
    out = subprocess.run(["transicc", "-ew", "-n", "-c2", "-t%d" % intent, "-i" + source, "-o" + destination],
                         input="\n".join(sent) + "\n", capture_output=True, text=True, timeout=60, check=True)
    results = [line.strip() for line in out.stdout.splitlines() if line.strip()]
    for line, result in zip(lines, results):
        print(line + " | " + result)


def rows(source, destination, intent, in_mode, out_mode):
    width = 512
    pixels = bytearray()
    channels = {"RGB": 3, "CMYK": 4, "L": 1}[in_mode]
    for x in range(width):
        for c in range(channels):
            pixels.append((x * (37 + 29 * c) + 11 * c + (x >> 3) * 7) & 0xFF)
    image = Image.frombytes(in_mode, (width, 1), bytes(pixels))
    with tempfile.TemporaryDirectory() as folder:
        src = os.path.join(folder, "in.tif")
        dst = os.path.join(folder, "out.tif")
        image.save(src, compression=None)
        subprocess.run(["tificc", "-c2", "-t%d" % intent, "-i" + source, "-o" + destination, src, dst],
                       capture_output=True, timeout=60, check=True)
        result = Image.open(dst)
        result.load()
        if result.mode != out_mode:
            raise SystemExit("tificc wrote %s, not %s" % (result.mode, out_mode))
        print(bytes(pixels).hex())
        print(result.tobytes().hex())


# ---- The black point model -------------------------------------------------------------

def be16(data, at):
    return struct.unpack_from(">H", data, at)[0]


def be32(data, at):
    return struct.unpack_from(">I", data, at)[0]


def tag_of(data, signature):
    for i in range(be32(data, 128)):
        sig, offset, size = struct.unpack_from(">4sII", data, 132 + 12 * i)
        if sig == signature:
            return data[offset:offset + size]
    return None


def tdiv(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def black_lightness(gamut):
    if gamut is None or gamut[8] != 3:
        return 0
    outputs, grid = gamut[9], gamut[10]
    if gamut[0:4] == b"mft1":
        start, size = 48 + 256 * 3, 1
    else:
        start, size = 52 + 2 * 3 * be16(gamut, 48), 2
    middle = grid // 2

    def entry(l):
        at = start + ((l * grid + middle) * grid + middle) * outputs * size
        return gamut[at] if size == 1 else be16(gamut, at)

    if entry(0) == 0:
        return 0
    for l in range(1, grid):
        if entry(l) == 0:
            return tdiv(l * 65535, grid - 1)
    raise SystemExit("no point of the axis in gamut")


def curve_of(lightness, amount):
    b = lightness / 65535.0
    k = (1 - b) * amount + b
    curve, x = [], 0.0
    for _ in range(256):
        y = x if x >= k else b + (1 - 3 * b / (2 * k)) * x + (b / (2 * k * k * k)) * x * x * x
        curve.append(int(y * 65535 + 0.25))
        x += 1.0 / 255
    return curve


def read_at(table, count, x):
    p = x * (count - 1)
    i = tdiv(p, 65535)
    if i >= count - 1:
        return table[i]
    return table[i] + tdiv((table[i + 1] - table[i]) * (p - 65535 * i), 65535)


def compensate(tag, curve):
    if tag[0:4] == b"mft1":
        out = bytearray(tag)
        for j in range(256):
            p = tag[48 + j] * 257 * 255
            i = tdiv(p, 65535)
            r = curve[i] + tdiv((curve[i + 1] - curve[i]) * (p - 65535 * i), 65535) if i < 255 else curve[i]
            out[48 + j] = r >> 8
        return bytes(out)
    inputs, outputs, grid = tag[8], tag[9], tag[10]
    n, m = be16(tag, 48), be16(tag, 50)
    tables = [[be16(tag, 52 + 2 * (c * n + j)) for j in range(n)] for c in range(inputs)]
    rest = tag[52 + 2 * inputs * n: 52 + 2 * (inputs * n + grid ** inputs * outputs + outputs * m)]
    new = [[read_at(tables[0], n, c) for c in curve]]
    for c in range(1, inputs):
        new.append(tables[c] if n == 256 else [read_at(tables[c], n, tdiv(j * 65535, 255)) for j in range(256)])
    out = bytearray(tag[0:48]) + struct.pack(">HH", 256, m)
    for table in new:
        out += struct.pack(">256H", *table)
    return bytes(out + rest)


def blackpoint(path, intent, amount):
    data = open(path, "rb").read()
    lightness = black_lightness(tag_of(data, b"gamt"))
    if data[16:20] != b"CMYK" or intent == 0 or lightness == 0:
        print("none")
        return
    tag = tag_of(data, {2: b"B2A2", 0: b"B2A0"}.get(intent, b"B2A1"))
    print(compensate(tag, curve_of(lightness, amount)).hex())


# ---- A tiny lut8 printer profile ---------------------------------------------------------

def lut8(inputs, outputs, grid, clut):
    identity = bytes(range(256))
    matrix = struct.pack(">9i", 65536, 0, 0, 0, 65536, 0, 0, 0, 65536)
    return (b"mft1" + bytes(4) + bytes([inputs, outputs, grid, 0]) + matrix + identity * inputs + bytes(clut) +
            identity * outputs)


def lut8fixture(out):
    # CMYK to Lab: lightness falls with ink, a and b stay neutral.
    a2b = []
    for c in range(2):
        for m in range(2):
            for y in range(2):
                for k in range(2):
                    ink = c + m + y + 2 * k
                    a2b += [max(0, 255 - 50 * ink), 128, 128]
    # Lab to CMYK: black from lightness, the rest from a and b.
    b2a = []
    for l in range(3):
        for a in range(3):
            for b in range(3):
                b2a += [a * 60, b * 60, (2 - l) * 40, (2 - l) * 120]
    # Gamut on a 3-point grid: the darkest neutral is out of gamut, the middle one in.
    gamut = []
    for l in range(3):
        for a in range(3):
            for b in range(3):
                gamut.append(255 if l == 0 else 0)
    desc_text = b"Tiny lut8 CMYK\0"
    desc = b"desc" + bytes(4) + struct.pack(">I", len(desc_text)) + desc_text + bytes(4) + bytes(4) + bytes(3 + 67)
    wtpt = b"XYZ " + bytes(4) + struct.pack(">3i", 63190, 65536, 54061)
    tags = [(b"desc", desc), (b"wtpt", wtpt), (b"A2B0", lut8(4, 3, 2, a2b)), (b"B2A0", lut8(3, 4, 3, b2a)),
            (b"B2A1", lut8(3, 4, 3, b2a)), (b"gamt", lut8(3, 1, 3, gamut))]
    offset = 128 + 4 + 12 * len(tags)
    table, body = struct.pack(">I", len(tags)), b""
    for sig, data in tags:
        data += bytes((-len(data)) % 4)
        table += struct.pack(">4sII", sig, offset + len(body), len(data))
        body += data
    size = offset + len(body)
    header = bytearray(128)
    struct.pack_into(">I4sI4s4s4s", header, 0, size, b"none", 0x02100000, b"prtr", b"CMYK", b"Lab ")
    struct.pack_into(">4s", header, 36, b"acsp")
    struct.pack_into(">I3i", header, 64, 1, 63190, 65536, 54061)
    with open(out, "wb") as f:
        f.write(bytes(header) + table + body)


def cmykdiff(first, second):
    """The largest and the mean absolute difference of two CMYK pictures of one size, as
    Pillow decodes them (Adobe's inverted CMYK JPEG included)."""
    a, b = Image.open(first), Image.open(second)
    if a.mode != "CMYK" or b.mode != "CMYK" or a.size != b.size:
        raise SystemExit("not two CMYK pictures of one size: %s %s, %s %s" % (a.mode, a.size, b.mode, b.size))
    differences = [abs(x - y) for p, q in zip(a.getdata(), b.getdata()) for x, y in zip(p, q)]
    print("%d %.4f" % (max(differences), sum(differences) / len(differences)))


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "facts":
        facts(args)
    elif command == "listing":
        listing(int(args[0]), int(args[1]), args[2:])
    elif command == "colors":
        colors(args[0], args[1], int(args[2]))
    elif command == "rows":
        rows(args[0], args[1], int(args[2]), args[3], args[4])
    elif command == "blackpoint":
        blackpoint(args[0], int(args[1]), float(args[2]))
    elif command == "lut8fixture":
        lut8fixture(args[0])
    elif command == "cmykdiff":
        cmykdiff(args[0], args[1])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
