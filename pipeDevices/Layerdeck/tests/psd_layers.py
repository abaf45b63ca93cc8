"""Layered files for the Layerdeck tests, made by psd_files.py make, with what psd-tools
reads in them.

Written here byte by byte (ImageMagick writes neither groups, masks, clipping nor most blend
keys): nested and hidden groups, masks with either default colour, inverted, disabled and
unplaced, clipping, every blend key, the background rules and hostile records. ImageMagick
makes the labelled, offset RGBA layers of `im-layers.psd` and `im-layers.psb`; it stores
blend keys byte-reversed, which psd-tools refuses, so those four bytes are put right in the
file before it is read.

For each layered file NAME: `NAME.layers`, one line per layer a full load gives ("name
left top width height blend opacity hidden", the name in hex), from psd-tools' records and
a model of the group rule; `NAME.N.rgba`, the RGBA pixels of layer N from psd-tools' channel
decoding with the mask applied by a numpy model of the mask rule.
"""
import os
import struct
import subprocess

import numpy

BLENDS = [(b"norm", "Normal"), (b"dark", "Darken"), (b"lite", "Lighten"), (b"hue ", "Hue"),
          (b"sat ", "Saturation"), (b"colr", "Color"), (b"lum ", "Luminosity"), (b"mul ", "Multiply"),
          (b"scrn", "Screen"), (b"diss", "Dissolve"), (b"over", "Overlay"), (b"hLit", "Hardlight"),
          (b"sLit", "Softlight"), (b"diff", "Difference"), (b"smud", "Exclusion"), (b"div ", "Dodge"),
          (b"idiv", "Burn"), (b"lbrn", "LinearBurn"), (b"lddg", "LinearDodge"), (b"vLit", "VividLight"),
          (b"lLit", "LinearLight"), (b"pLit", "PinLight"), (b"hMix", "HardMix"), (b"lgCl", "LighterColor"),
          (b"dkCl", "DarkerColor")]
W, H = 24, 16


def packbits(row):
    from psd_files import packbits as pack
    return pack(row)


def blob(plane, compression=1, version=1):
    plane = numpy.asarray(plane, dtype=numpy.uint8)
    if plane.size == 0:
        return b"\0\0"
    if compression == 0:
        return b"\0\0" + plane.tobytes()
    packed = [packbits(bytes(r)) for r in plane]
    word = ">I" if version == 2 else ">H"
    return struct.pack(">H", compression) + b"".join(struct.pack(word, len(p)) for p in packed) + b"".join(packed)


def pattern(h, w, seed):
    y, x = numpy.mgrid[0:h, 0:w]
    return [((x * 13 + y * 7 + seed * 31 + c * 50) % 256).astype(numpy.uint8) for c in range(3)]


def layer(name, rect, alpha=None, key=b"norm", opacity=255, clipping=0, flags=8, mask=None, mask_plane=None,
          seed=0, compression=1, extra=b"", channels=None, version=1):
    top, left, bottom, right = rect
    h, w = bottom - top, right - left
    if channels is None:
        colours = pattern(h, w, seed)
        channels = [(c, blob(colours[c], compression, version)) for c in range(3)]
        if alpha is not None:
            channels.insert(0, (-1, blob(alpha, compression, version)))
        if mask_plane is not None:
            channels.append((-2, blob(mask_plane, compression, version)))
    return dict(name=name, rect=rect, channels=channels, key=key, opacity=opacity, clipping=clipping, flags=flags,
                mask=mask, extra=extra)


def group_info(kind):
    return b"8BIMlsct" + struct.pack(">II", 4, kind)


def layer_section(layers, version=1, negative=False, pad=True):
    word = ">Q" if version == 2 else ">I"
    records, data = b"", b""
    for L in layers:
        top, left, bottom, right = L["rect"]
        rec = struct.pack(">iiiiH", top, left, bottom, right, len(L["channels"]))
        for cid, b in L["channels"]:
            rec += struct.pack(">h", cid) + struct.pack(word, len(b))
        rec += b"8BIM" + L["key"] + bytes([L["opacity"], L["clipping"], L["flags"], 0])
        mask = b""
        if L["mask"] is not None:
            mask = struct.pack(">iiiiBB", *L["mask"]) + b"\0\0"
        name = bytes([len(L["name"])]) + L["name"]
        name += b"\0" * ((-len(name)) % 4)
        extra = struct.pack(">I", len(mask)) + mask + struct.pack(">I", 0) + name + L["extra"]
        records += rec + struct.pack(">I", len(extra)) + extra
        data += b"".join(b for _, b in L["channels"])
    body = struct.pack(">h", -len(layers) if negative else len(layers)) + records + data
    if pad and len(body) % 2:
        body += b"\0"
    info = struct.pack(word, len(body)) + body + struct.pack(">I", 0)
    return struct.pack(word, len(info)) + info


def document(layers, version=1, negative=False, merged_channels=3, mode=3, merged=None, width=W, height=H):
    from psd_files import psd
    if merged is None:
        y, x = numpy.mgrid[0:height, 0:width]
        merged = [((x * 5 + y * 3 + c * 40) % 256).astype(numpy.uint8) for c in range(merged_channels)]
    planes = [[bytes(r) for r in p] for p in merged]
    return psd(mode, 8, planes, version=version, layers=layer_section(layers, version, negative))


# ---- What the files hold, read through psd-tools --------------------------------------------


def mended(path):
    """ImageMagick's byte-reversed blend keys put right, in place."""
    data = bytearray(open(path, "rb").read())
    keys = {k[::-1]: k for k, _ in BLENDS}
    at = 0
    while True:
        at = data.find(b"8BIM", at)
        if at < 0:
            break
        key = bytes(data[at + 4:at + 8])
        if key in keys and key not in dict(BLENDS):
            data[at + 4:at + 8] = keys[key]
        at += 4
    open(path, "wb").write(bytes(data))


def hidden_by_groups(records):
    """The group rule: from the top of the stack down, layers inside a hidden group are hidden."""
    hidden = [bool(r.flags.visible is False) or r.clipping != 0 for r in records]
    depth, hidden_from = 0, None
    for i in range(len(records) - 1, -1, -1):
        r = records[i]
        marker = raw_flags(r) & 0x18 == 0x18
        if not marker or r.clipping:
            if hidden_from is not None:
                hidden[i] = True
            continue
        if r.name in ("</Layer group>", "</Layer set>") and not hidden[i]:
            depth -= 1
            if depth == hidden_from:
                hidden_from = None
        else:
            if hidden_from is None and hidden[i]:
                hidden_from = depth
            depth += 1
    return hidden


def raw_flags(r):
    f = r.flags
    return (f.transparency_protected << 0) | ((not f.visible) << 1) | (f.obsolete << 2) | (
        f.photoshop_v5_later << 3) | (f.pixel_data_irrelevant << 4)


def references(folder, name):
    import logging

    from psd_tools import PSDImage
    logging.getLogger("psd_tools").setLevel(logging.ERROR)
    psd = PSDImage.open(os.path.join(folder, name), encoding="latin-1")
    info = psd._record.layer_and_mask_information.layer_info
    records = list(info.layer_records)
    hidden = hidden_by_groups(records)
    blends = {k: v for k, v in BLENDS}
    lines = []
    loaded = 0
    version = psd._record.header.version
    for i, r in enumerate(records):
        h, w = r.bottom - r.top, r.right - r.left
        try:
            text = r.name.encode("latin-1").decode("utf-8")
        except UnicodeDecodeError:
            text = ""
        raw_name = text.encode("utf-8")
        if h == 0 or w == 0:
            if text in ("", "</Layer set>") or text.startswith("Set "):
                continue
        key = r.blend_mode.value
        lines.append("%s %d %d %d %d %s %d %d" % (raw_name.hex() or "-", r.left, r.top, w, h,
                                                 blends.get(key, "Normal"), r.opacity, int(hidden[i])))
        if h and w and raw_flags(r) & 0x18 != 0x18:
            planes = {}
            for c, data in zip(r.channel_info, info.channel_image_data[i]):
                if c.id in (0, 1, 2, -1):
                    planes[c.id] = numpy.frombuffer(data.get_data(w, h, 8, version), numpy.uint8).reshape(h, w)
                elif c.id == -2:
                    m = r.mask_data
                    mh, mw = m.bottom - m.top, m.right - m.left
                    if mh > 0 and mw > 0:
                        planes[-2] = numpy.frombuffer(data.get_data(mw, mh, 8, version), numpy.uint8).reshape(mh, mw)
            alpha = planes.get(-1, numpy.full((h, w), 255, numpy.uint8)).astype(numpy.int64)
            if -2 in planes:
                alpha = masked(alpha, planes[-2], r)
            rgba = numpy.stack([planes[0], planes[1], planes[2], alpha.astype(numpy.uint8)], -1)
            with open(os.path.join(folder, "%s.%d.rgba" % (name, loaded)), "wb") as f:
                f.write(rgba.tobytes())
        loaded += 1
    with open(os.path.join(folder, name + ".layers"), "w") as f:
        f.write("\n".join(lines) + "\n")


def masked(alpha, mask, r):
    """The mask rule: inside the mask alpha * (m + 1) >> 8 (inverted: 256 - m); outside,
    the default colour 0 clears the alpha and any other keeps it."""
    m = r.mask_data
    flags = (m.flags.pos_relative_to_layer << 0) | (m.flags.mask_disabled << 1) | (m.flags.invert_mask << 2)
    if flags & 3:
        return alpha
    h, w = alpha.shape
    t, l = m.top - r.top, m.left - r.left
    keep = m.background_color != 0
    out = alpha.copy() if keep else numpy.zeros_like(alpha)
    for j in range(max(t, 0), min(h, t + mask.shape[0])):
        for x in range(max(l, 0), min(w, l + mask.shape[1])):
            v = int(mask[j - t, x - l])
            out[j, x] = (alpha[j, x] * ((256 - v) if flags & 4 else (v + 1))) >> 8
    return out


# ---- The files ---------------------------------------------------------------------------------


def ramp(h, w, step=17):
    y, x = numpy.mgrid[0:h, 0:w]
    return ((x * step + y * 9 + 40) % 256).astype(numpy.uint8)


def layered_files(folder):
    half = numpy.zeros((6, 5), numpy.uint8)
    half[:, :] = numpy.arange(5) * 60
    stack = [
        layer(b"Background", (0, 0, H, W), flags=9, seed=1),
        layer(b"red half", (3, 2, 9, 12), alpha=ramp(6, 10), key=b"mul ", opacity=128, seed=2),
        layer(b"hidden one", (1, 1, 5, 5), alpha=ramp(4, 4), flags=10, seed=3, compression=0),
        layer(b"</Layer group>", (0, 0, 0, 0), flags=0x18, extra=group_info(3),
              channels=[(-1, b"\0\0"), (0, b"\0\0"), (1, b"\0\0"), (2, b"\0\0")]),
        layer(b"inside", (2, 2, 6, 8), alpha=ramp(4, 6), seed=4),
        layer(b"Group", (0, 0, 0, 0), flags=0x18 | 2, extra=group_info(1),
              channels=[(-1, b"\0\0"), (0, b"\0\0"), (1, b"\0\0"), (2, b"\0\0")]),
        layer(b"clipped", (4, 4, 8, 8), alpha=ramp(4, 4), clipping=1, seed=5),
        layer(b"above", (5, 10, 12, 20), alpha=ramp(7, 10), key=b"scrn", seed=6),
        layer(b"mask zero", (6, 3, 12, 13), alpha=ramp(6, 10, 23), mask=(6, 3, 12, 8, 0, 0), mask_plane=half, seed=7),
        layer(b"mask white inverted", (6, 3, 12, 13), alpha=ramp(6, 10), mask=(8, 10, 14, 15, 255, 4),
              mask_plane=half, seed=8),
        layer(b"mask disabled", (0, 0, 4, 4), alpha=ramp(4, 4), mask=(0, 0, 2, 2, 0, 2),
              mask_plane=numpy.zeros((2, 2)), seed=9),
        layer(b"mask unplaced", (0, 0, 4, 4), alpha=ramp(4, 4), mask=(0, 0, 2, 2, 0, 1),
              mask_plane=numpy.zeros((2, 2)), seed=10),
        layer(b"bad \xff\xfe name", (1, 1, 3, 3), alpha=ramp(2, 2), seed=11),
        layer(b"\xc3\xa9t\xc3\xa9", (10, 0, 16, 24), alpha=ramp(6, 24), key=b"fsub", seed=12),
    ]
    write_layered(folder, "layers.psd", document(stack))
    write_layered(folder, "layers.psb", document([dict(L) for L in stack_psb()], version=2))
    blends = [layer(name.encode(), (0, 0, 2, 2), key=key, seed=i) for i, (key, name) in enumerate(BLENDS)]
    write_layered(folder, "blends.psd", document(blends))
    # The bottom layer decides whether the document is transparent.
    for suffix, L in [("", layer(b"Background", (0, 0, H, W), flags=9)),
                      ("-renamed", layer(b"Back", (0, 0, H, W), flags=9)),
                      ("-hidden", layer(b"Background", (0, 0, H, W), flags=11)),
                      ("-alpha", layer(b"Background", (0, 0, H, W), alpha=ramp(H, W), flags=9))]:
        write_layered(folder, "bg%s.psd" % suffix, document([L, layer(b"top", (1, 1, 3, 3), alpha=ramp(2, 2))]))
    # A merged image with an extra channel: its first layer can take it as alpha.
    y, x = numpy.mgrid[0:H, 0:W]
    merged = [((x * 5 + c * 40) % 256).astype(numpy.uint8) for c in range(3)] + [((x * 10 + y) % 256).astype(
        numpy.uint8)]
    write_layered(folder, "docalpha.psd",
                  document([layer(b"first", (2, 3, 8, 9), seed=1), layer(b"second", (0, 0, 4, 4), alpha=ramp(4, 4))],
                           merged_channels=4, merged=merged))
    # Old-style sets: markers only; the layers between them stay in the main media.
    write_layered(folder, "sets.psd", document([
        layer(b"under", (0, 0, 2, 2), alpha=ramp(2, 2)),
        layer(b"</Layer set>", (0, 0, 0, 0), channels=[(-1, b"\0\0"), (0, b"\0\0"), (1, b"\0\0"), (2, b"\0\0")]),
        layer(b"in set", (0, 0, 3, 3), alpha=ramp(3, 3)),
        layer(b"Set 1", (0, 0, 0, 0), channels=[(-1, b"\0\0"), (0, b"\0\0"), (1, b"\0\0"), (2, b"\0\0")]),
    ]))
    # ImageMagick: labelled, offset RGBA layers over a white picture.
    for ext in ("psd", "psb"):
        path = os.path.join(folder, "im-layers." + ext)
        subprocess.run(["/usr/bin/convert", "-size", "40x30", "xc:#ffeedd",
                        "(", "-size", "10x8", "xc:rgba(255,0,0,0.5)", "-set", "label", "red one", "-repage", "+3+4",
                        ")",
                        "(", "-size", "12x6", "gradient:blue-yellow", "-alpha", "set", "-channel", "A", "-evaluate",
                        "set", "80%", "+channel", "-set", "label", "grad", "-repage", "+20+10", ")", "-depth", "8", path],
                       check=True)
        mended(path)
        references(folder, "im-layers." + ext)
    hostile_layer_files(folder)


def stack_psb():
    return [layer(b"one", (1, 2, 9, 12), alpha=ramp(8, 10), seed=1, version=2, key=b"diff", opacity=77),
            layer(b"two", (0, 0, H, W), alpha=ramp(H, W), seed=2, version=2, compression=0, flags=10)]


def write_layered(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    references(folder, name)


def hostile_layer_files(folder):
    def put(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    base = dict(name=b"x", rect=(0, 0, 2, 2), alpha=ramp(2, 2))
    put("badlayer-rect.psd", document([layer(b"x", (5, 0, 2, 2), channels=[(0, b"\0\0"), (1, b"\0\0"),
                                                                           (2, b"\0\0")])]))
    put("badlayer-maskrect.psd", document([layer(b"x", (0, 0, 2, 2), alpha=ramp(2, 2), mask=(5, 0, 2, 2, 0, 0),
                                                 mask_plane=numpy.zeros((0, 0)))]))
    # A channel that claims more bytes than the layer info holds.
    L = layer(b"x", (0, 0, 2, 2), alpha=ramp(2, 2))
    L["channels"][0] = (-1, L["channels"][0][1] + b"\0" * 4)
    data = bytearray(document([L]))
    at = data.find(b"\xff\xff", 40)  # the -1 entry, followed by its length
    struct.pack_into(">I", data, at + 2, 100000)
    put("badlayer-channel-long.psd", bytes(data))
    # Ten channel entries: the extra ones still count, so the next layer stays right.
    many = layer(b"many", (0, 0, 2, 2), alpha=ramp(2, 2))
    many["channels"] += [(-3, blob(numpy.full((2, 2), 9))) for i in range(6)]
    write_layered(folder, "many-channels.psd", document([many, layer(b"next", (0, 0, 3, 3), alpha=ramp(3, 3), seed=4)]))
    # Mask row counts past the mask's channel.
    m = layer(b"x", (0, 0, 2, 2), alpha=ramp(2, 2), mask=(0, 0, 200, 2, 0, 0), mask_plane=numpy.zeros((1, 2)))
    put("badlayer-maskcounts.psd", document([m]))
    # A mask as wide as the format allows, placed far away: refused at the pixel limit.
    m = layer(b"x", (0, 0, 2, 2), alpha=ramp(2, 2), mask=(0, -2000000000, 1, 2000000000, 0, 0),
              channels=None)
    m["channels"].append((-2, b"\0\1\0\1\0"))
    put("badlayer-maskhuge.psd", document([m]))
    # A mask far off its layer, rows counted through would take long: nothing to do.
    far = layer(b"far", (0, 0, 2, 2), alpha=ramp(2, 2), mask=(-100000, 0, -99998, 2, 255, 0),
                mask_plane=numpy.zeros((2, 2)))
    write_layered(folder, "mask-far.psd", document([far]))
    put("badlayer-zip.psd", document([layer(b"z", (0, 0, 2, 2), channels=[(0, b"\0\2xx"), (1, b"\0\2xx"),
                                                                          (2, b"\0\2xx")])]))
    put("badlayer-nogreen.psd", document([layer(b"z", (0, 0, 2, 2), channels=[(0, b"\0\0" + b"\0" * 4),
                                                                              (2, b"\0\0" + b"\0" * 4)])]))
    put("badlayer-unbalanced.psd", document([
        layer(b"</Layer group>", (0, 0, 0, 0), flags=0x18,
              channels=[(0, b"\0\0"), (1, b"\0\0"), (2, b"\0\0")]),
        layer(b"a", (0, 0, 2, 2))]))
    put("badlayer-count.psd", document([layer(b"a", (0, 0, 2, 2))])[:0] + bad_count())
    del base


def bad_count():
    """A layer count of 30000 in a layer info of a few bytes."""
    from psd_files import psd
    info = struct.pack(">h", 30000) + b"\0" * 40
    section = struct.pack(">I", len(info)) + info + struct.pack(">I", 0)
    planes = [[b"\0\0"] * 2] * 3
    return psd(3, 8, planes, layers=struct.pack(">I", len(section)) + section)


def records(path):
    """What psd-tools reads in a file we wrote: "layers N", then one line per record."""
    import logging

    from psd_tools import PSDImage
    logging.getLogger("psd_tools").setLevel(logging.ERROR)
    psd = PSDImage.open(path, encoding="latin-1")
    info = psd._record.layer_and_mask_information.layer_info
    lines = ["layers %d" % (info.layer_count if info else 0)]
    for r in (info.layer_records if info else []):
        lines.append("%s %s %d %d %d %d %d %d" % (r.name.encode("latin-1").decode("utf-8"), r.blend_mode.value.decode(),
                                                 r.opacity, int(r.flags.visible), r.top, r.left, r.bottom, r.right))
    print("\n".join(lines))


def merged(path):
    """psd-tools' merged image as RGBA bytes (ImageMagick reads no indexed files)."""
    import sys

    from psd_tools import PSDImage
    sys.stdout.buffer.write(PSDImage.open(path).topil().convert("RGBA").tobytes())


if __name__ == "__main__":
    import sys
    {"records": records, "merged": merged}[sys.argv[1]](sys.argv[2])
