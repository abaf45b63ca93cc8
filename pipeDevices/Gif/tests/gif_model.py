"""A model of the GIF reader's canvas, and the files the GIF tests load.

    gif_model.py make DIR     writes the test files into DIR and prints one line per file:
                              name, the expected load code, 1 when ImageMagick's coalesce
                              must show the same frames (else 0)
    gif_model.py frames FILE  prints what the model makes of FILE

For every file that loads, DIR/name.ref holds the model's frames, each as the line
"width height entries back transparent delay" followed by the palette's bytes and the
frame's index bytes. For the files ImageMagick must agree with, DIR/name.im.N.rgba holds
frame N of `convert name -coalesce` as RGBA bytes, with every transparent pixel 0,0,0,0.
"""
import os
import struct
import subprocess
import sys

import numpy as np

FILE_TOO_SHORT, FILE_MANGLED, FILE_TYPE_WRONG = 4, 6, 7


# ---- The model ------------------------------------------------------------------------


class Stream:
    def __init__(self, data):
        self.data, self.at = data, 0

    def getc(self):
        if self.at >= len(self.data):
            return -1
        self.at += 1
        return self.data[self.at - 1]

    def read(self, n):
        piece = self.data[self.at:self.at + n]
        self.at += len(piece)
        return piece

    def record(self, fmt):
        size = struct.calcsize(fmt)
        piece = self.read(size)
        return struct.unpack(fmt, piece) if len(piece) == size else None

    def skip(self, n):
        self.at = max(0, self.at + n)


def skip_sub_blocks(s):
    size = s.getc()
    while size > 0:
        s.skip(size)
        size = s.getc()


def read_extension(s, control):
    label = s.getc()
    if label < 0:
        return FILE_TOO_SHORT
    if label == 0xF9:
        size = s.getc()
        fields = s.record("<BHB")
        if size < 0 or fields is None:
            return FILE_TOO_SHORT
        control[:] = list(fields)
        if size != 4:
            s.skip(size - 4)
    elif label == 0xFE:
        size = s.getc()
        while size > 0:
            if len(s.read(size)) < size:
                return FILE_TOO_SHORT
            size = s.getc()
        return 0
    elif label == 0xFF:
        size = s.getc()
        if size < 0:
            return FILE_TOO_SHORT
        if size != 11:
            s.skip(size)
        else:
            name = s.read(11)
            if len(name) < 11:
                return FILE_TOO_SHORT
            if name == b"NETSCAPE2.0":
                inner = s.getc()
                if inner == 3:
                    if len(s.read(3)) < 3:
                        return FILE_TOO_SHORT
                elif inner > 0:
                    s.skip(inner)
                else:
                    return 0
    skip_sub_blocks(s)
    return 0


def header(s):
    s.at = 0
    screen = s.record("<3s3sHHBBB")
    if screen is None:
        return FILE_TOO_SHORT, None
    return (0 if screen[0] == b"GIF" else FILE_TYPE_WRONG), screen


def table(s, packed):
    if not packed & 0x80:
        return 0, None
    n = 2 << (packed & 7)
    entries = s.read(3 * n)
    return (0, entries) if len(entries) == 3 * n else (FILE_TOO_SHORT, None)


def prescan(data):
    s = Stream(data)
    code, screen = header(s)
    frames = 0
    if code:
        return frames
    if table(s, screen[4])[0]:
        return frames
    control = [0, 0, 0]
    while True:
        byte = s.getc()
        if byte < 0 or byte == 0x3B:
            return frames
        if byte == 0x21:
            if read_extension(s, control):
                return frames
        elif byte == 0x2C:
            frames += 1
            image = s.record("<HHHHB")
            if image is None or table(s, image[4])[0]:
                return frames
            minimum = s.getc()
            if minimum < 2 or minimum > 8:
                return frames
            skip_sub_blocks(s)


def lzw_decode(data, minimum, count):
    """Decodes into count pixels; None marks a pixel the data did not reach."""
    out = []
    clear, end = 1 << minimum, (1 << minimum) + 1
    bits = {"value": 0, "count": 0, "at": 0}

    def code(size):
        while bits["count"] < size:
            if bits["at"] >= len(data):
                return None
            bits["value"] |= data[bits["at"]] << bits["count"]
            bits["at"] += 1
            bits["count"] += 8
        value = bits["value"] & ((1 << size) - 1)
        bits["value"] >>= size
        bits["count"] -= size
        return value

    first = code(minimum + 1)
    if first is None:
        return [None] * count, 0
    if first > clear:
        return None, FILE_MANGLED
    strings = {c: [c] for c in range(clear)}
    while True:  # one run a pass
        size, counter, next_free, previous = minimum + 1, clear + 1, clear + 2, None
        run_ended_by_clear = False
        while counter < (4098 if size == 12 else 1 << size):
            c = code(size)
            if c is None:
                break
            counter += 1
            if counter == 1 << size and size < 12:
                size += 1
            if c == clear:
                run_ended_by_clear = True
                break
            if c == end or c > counter - 1:
                break
            if previous is not None:
                current = strings[c] if c < next_free else strings[previous] + [strings[previous][0]]
                strings[next_free] = strings[previous] + [current[0]]
                next_free += 1
            string = strings[c]
            room = count - len(out)
            out.extend(string[:room])
            if len(string) > room:
                return out + [None] * (count - len(out)), 0
            previous = c
        if not run_ended_by_clear:
            break
    return out + [None] * (count - len(out)), 0


def stored_row(i, h):
    if i % 8 == 0:
        return i // 8
    if i % 4 == 0:
        return (h + 7) // 8 + i // 8
    if i % 2 == 0:
        return (h + 3) // 4 + i // 4
    return (h + 1) // 2 + i // 2


def model(data, selection=None):
    """The frames the reader makes: (code, [frame dicts])."""
    frame_count = prescan(data)
    s = Stream(data)
    code, screen = header(s)
    if code:
        return code, []
    if selection and any(v < 1 or v > frame_count for v in selection):
        return 21, []
    _, _, sw, sh, spacked, background, aspect = screen
    code, global_table = table(s, spacked)
    if code:
        return code, []
    if frame_count == 0:
        return FILE_MANGLED, []
    made, result = [], 0
    control, previous_control = [0, 0, 0], [0, 0, 0]
    canvas = painted = saved = None
    palette, clear = None, -1
    # Once the colours on the screen no longer fit in one palette: the canvas as blue, green,
    # red, alpha (0 where clear), the fill's colour and what a restoring frame covered.
    rgb, fill_bgra, saved_rgb = None, None, None
    previous_image = None
    fill = 0
    number = 0
    while True:
        byte = s.getc()
        if byte < 0:
            result = FILE_TOO_SHORT
            break
        if byte == 0x3B:
            break
        if byte == 0x21:
            result = read_extension(s, control)
            if result:
                break
            continue
        if byte != 0x2C:
            continue
        number += 1
        if number == 1:
            fill = control[2] if control[0] & 1 else background
            if sw and sh:
                canvas = np.full((sh, sw), fill, np.uint8)
                painted = np.zeros((sh, sw), np.uint8)
        disposal = (previous_control[0] >> 2) & 7
        if previous_image and canvas is not None and disposal in (2, 3):
            l, t, w, h = previous_image[:4]
            if l < canvas.shape[1] and t < canvas.shape[0]:
                cw, ch = min(w, canvas.shape[1] - l), min(h, canvas.shape[0] - t)
                if rgb is not None:
                    rgb[t:t + ch, l:l + cw] = fill_bgra if disposal == 2 else saved_rgb[:ch, :cw]
                elif disposal == 2:
                    canvas[t:t + ch, l:l + cw] = fill
                elif saved is not None:
                    region = canvas[t:t + ch, l:l + cw].copy()
                    canvas[t:t + ch, l:l + cw] = saved[:ch, :cw]
                    saved[:ch, :cw] = region
        # A failure inside a frame fails the whole read, whatever frames came before.
        image = s.record("<HHHHB")
        if image is None:
            return FILE_TOO_SHORT, []
        code, local_table = table(s, image[4])
        if code:
            return code, []
        minimum = s.getc()
        if minimum < 0:
            return FILE_TOO_SHORT, []
        if minimum < 2 or minimum > 8:
            return FILE_MANGLED, []
        payload = b""
        size = s.getc()
        while size > 0:
            piece = s.read(size)
            payload += piece
            if len(piece) < size:
                break
            size = s.getc()
        if size != 0:
            return FILE_TOO_SHORT, []
        l, t, w, h, ipacked = image
        pixels, code = lzw_decode(payload, minimum, w * h)
        if code:
            return code, []
        # Pixels the data did not reach are left to the implementation: the reader's
        # buffer starts at 0.
        frame = np.array([0 if p is None else p for p in pixels], np.uint8).reshape(h, w)
        if ipacked & 0x40:
            frame = frame[[stored_row(i, h) for i in range(h)]]
        if canvas is None:
            sw, sh = w, h
            canvas = np.zeros((h, w), np.uint8)
            painted = np.zeros((h, w), np.uint8)
        transparent_mode = control[0] & 1
        entries = local_table if local_table is not None else global_table
        mapping = list(range(256))
        if entries and rgb is None:
            if palette is None:
                palette = [tuple(entries[i:i + 3]) for i in range(0, len(entries), 3)]
                clear = control[2] if transparent_mode else -1
            elif l < sw and t < sh:
                fits, fill, clear = map_colours(entries, frame[:min(h, sh - t), :min(w, sw - l)], transparent_mode,
                                                control[2], palette, clear, canvas, fill, mapping,
                                                (l, t) if ((control[0] >> 2) & 7) != 3 else None)
                if not fits:
                    colours = np.zeros((256, 4), np.uint8)
                    for k in range(256):
                        shown = min(k, len(palette) - 1)
                        if shown != clear:
                            colours[k] = (*reversed(palette[shown]), 255)
                    rgb, fill_bgra = colours[canvas], colours[fill].copy()
        mark = 1 if ((control[0] >> 2) & 7) <= 1 else 0
        showed = False
        if rgb is not None:
            if l < sw and t < sh:
                cw, ch = min(w, sw - l), min(h, sh - t)
                table_rows = [tuple(entries[i:i + 3]) for i in range(0, len(entries or b""), 3)] or [(0, 0, 0)]
                colours = np.array([(*reversed(table_rows[min(i, len(table_rows) - 1)]), 255) for i in range(256)],
                                   np.uint8)
                c = rgb[t:t + ch, l:l + cw]
                p = painted[t:t + ch, l:l + cw]
                f = frame[:ch, :cw]
                if ((control[0] >> 2) & 7) == 3:
                    saved_rgb = c.copy()
                opaque = (f != control[2]) if transparent_mode else np.ones(f.shape, bool)
                through = (~opaque) & (p == 0)
                showed = bool(through.any())
                c[opaque] = colours[f[opaque]]
                p[opaque] |= mark
                c[through] = 0
            if not showed:
                control[0] &= ~1
            if selection is None or number in selection:
                if not entries:
                    return FILE_MANGLED, []
                alpha = bool((rgb[:, :, 3] == 0).any())
                pixels = rgb.copy()
                if not alpha:
                    pixels[:, :, 3] = 0
                made.append({"width": sw, "height": sh, "entries": 0, "back": 0, "transparent": 1 if alpha else 0,
                             "delay": control[1], "palette": b"", "indexes": pixels.tobytes()})
            previous_control = list(control)
            control[0] &= 0xE2
            previous_image = image
            continue
        saved = frame.copy()
        if l < sw and t < sh:
            cw, ch = min(w, sw - l), min(h, sh - t)
            c = canvas[t:t + ch, l:l + cw]
            p = painted[t:t + ch, l:l + cw]
            f = frame[:ch, :cw]
            before = c.copy()
            if not transparent_mode:
                c[:] = np.array(mapping, np.uint8)[f]
                p |= mark
            else:
                opaque = f != control[2]
                through = (~opaque) & (p == 0)
                showed = bool(through.any())
                c[opaque] = np.array(mapping, np.uint8)[f[opaque]]
                p[opaque] |= mark
                c[through] = mapping[control[2]]
            saved[:ch, :cw] = before
        if not showed:
            control[0] &= ~1
        if selection is None or number in selection:
            if not entries:
                return FILE_MANGLED, []
            n = len(palette)
            transparent = 1 if (control[0] & 1) or (clear >= 0 and bool((canvas == clear).any())) else 0
            made.append({
                "width": sw, "height": sh, "entries": n,
                "back": clear if transparent else background,
                "transparent": transparent, "delay": control[1],
                "palette": b"".join(bytes(e) for e in palette), "indexes": np.minimum(canvas, n - 1).tobytes(),
            })
        previous_control = list(control)
        control[0] &= 0xE2
        previous_image = image
    return (0 if made else result), made


def map_colours(entries, visible, transparent_mode, transparent, palette, clear, canvas, fill, mapping, covers):
    """Maps a later frame's indexes into the canvas palette (changed in place, as are the
    canvas and mapping): a colour is the lowest opaque slot holding it, else a slot added, a
    full palette first compacted to the slots in use. Returns whether the colours fit, the
    fill and the clear slot."""
    table = [tuple(entries[i:i + 3]) for i in range(0, len(entries), 3)]
    uses = set(int(v) for v in np.unique(visible))
    if transparent_mode:
        uses.discard(transparent)
    mapped = set()
    state = {"fill": fill, "clear": clear}

    def compact():
        shown = np.ones(canvas.shape, bool)
        if covers is not None:
            l, t = covers
            h, w = visible.shape
            shown[t:t + h, l:l + w] = (visible == transparent) if transparent_mode else False
        used = set(int(v) for v in np.unique(canvas[shown])) | {state["fill"]} | {mapping[i] for i in mapped}
        if state["clear"] >= 0:
            used.add(state["clear"])
        if any(v >= len(palette) for v in used):
            used.add(len(palette) - 1)
        keep = [k for k in range(len(palette)) if k in used]
        if len(keep) == len(palette):
            return False
        remap = np.zeros(256, np.uint8)
        for new, k in enumerate(keep):
            remap[k] = new
        remap[len(palette):] = remap[len(palette) - 1]
        canvas[:] = remap[canvas]
        state["fill"] = int(remap[state["fill"]])
        if state["clear"] >= 0:
            state["clear"] = int(remap[state["clear"]])
        for i in mapped:
            mapping[i] = int(remap[mapping[i]])
        palette[:] = [palette[k] for k in keep]
        return True

    def find(rgb):
        for k, e in enumerate(palette):
            if k != state["clear"] and e == rgb:
                return k
        return -1

    def slot_for(rgb):
        k = find(rgb)
        if k >= 0:
            return k
        if len(palette) == 256 and compact():
            return slot_for(rgb)
        if len(palette) < 256:
            palette.append(rgb)
            return len(palette) - 1
        return -1

    for i in sorted(uses):
        rgb = table[min(i, len(table) - 1)]
        if i < len(palette) and i != state["clear"] and palette[i] == rgb:
            mapped.add(i)
            continue
        mapping[i] = slot_for(rgb)
        if mapping[i] < 0:
            return False, state["fill"], state["clear"]
        mapped.add(i)
    if transparent_mode:
        if state["clear"] < 0:
            held = transparent >= len(palette) or any(mapping[i] == transparent for i in mapped) \
                or bool((canvas == transparent).any())
            if not held and transparent != state["fill"]:
                state["clear"] = transparent
            else:
                if len(palette) == 256:
                    compact()
                if len(palette) == 256:
                    return False, state["fill"], state["clear"]
                else:
                    palette.append(table[min(transparent, len(table) - 1)])
                    state["clear"] = len(palette) - 1
        mapping[transparent] = state["clear"]
    return True, state["fill"], state["clear"]


def canonical(frames):
    out = b""
    for f in frames:
        delay = f["delay"] if len(frames) > 1 else 0  # a single raster carries no delay
        out += ("%d %d %d %d %d %d\n" % (f["width"], f["height"], f["entries"], f["back"], f["transparent"],
                                         delay)).encode()
        out += f["palette"] + f["indexes"]
    return out


# ---- Files ------------------------------------------------------------------------------


def lzw_encode(pixels, minimum):
    clear, end = 1 << minimum, (1 << minimum) + 1
    codes = []
    size, next_code, table = minimum + 1, clear + 2, {}
    codes.append((clear, size))
    prefix = None
    for p in pixels:
        if prefix is None:
            prefix = (p,)
            continue
        key = prefix + (p,)
        if key in table:
            prefix = key
            continue
        codes.append((prefix[0] if len(prefix) == 1 else table[prefix], size))
        if next_code == 1 << size:
            if size == 12:
                codes.append((clear, size))
                size, next_code, table = minimum + 1, clear + 2, {}
                prefix = (p,)
                continue
            size += 1
        table[key] = next_code
        next_code += 1
        prefix = (p,)
    if prefix is not None:
        codes.append((prefix[0] if len(prefix) == 1 else table[prefix], size))
        if next_code == 1 << size:
            if size == 12:
                codes.append((clear, size))
                size = minimum + 1
            else:
                size += 1
    codes.append((end, size))
    return pack_codes(codes)


def pack_codes(codes):
    value, count, out = 0, 0, bytearray()
    for c, size in codes:
        value |= c << count
        count += size
        while count >= 8:
            out.append(value & 0xFF)
            value >>= 8
            count -= 8
    if count:
        out.append(value & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        piece = data[i:i + 255]
        out += bytes([len(piece)]) + piece
    return bytes(out + b"\0")


def screen(w, h, entries=None, background=0, aspect=0, version=b"89a"):
    packed = 0
    if entries is not None:
        packed = 0x80 | ((len(entries) // 3).bit_length() - 2)
    return b"GIF" + version + struct.pack("<HHBBB", w, h, packed, background, aspect) + (entries or b"")


def control(disposal=0, delay=0, transparent=None):
    return b"\x21\xF9\x04" + struct.pack("<BHB", disposal << 2 | (transparent is not None),
                                         delay, transparent or 0) + b"\0"


def image(l, t, w, h, pixels, minimum=2, local=None, interlaced=False, data=None):
    packed = 0x40 if interlaced else 0
    if local is not None:
        packed |= 0x80 | ((len(local) // 3).bit_length() - 2)
    if interlaced:
        rows = [pixels[i * w:(i + 1) * w] for i in range(h)]
        stored = [None] * h
        for i in range(h):
            stored[stored_row(i, h)] = rows[i]
        pixels = [p for row in stored for p in row]
    body = data if data is not None else sub_blocks(lzw_encode(pixels, minimum))
    return b"\x2C" + struct.pack("<HHHHB", l, t, w, h, packed) + (local or b"") + bytes([minimum]) + body


def grid(w, h, f):
    return [f(x, y) for y in range(h) for x in range(w)]


PALETTE4 = bytes([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255])


def crafted():
    files = {}
    files["disposals.gif"] = (
        screen(8, 6, PALETTE4, background=2) + control(1, 10) + image(0, 0, 8, 6, grid(8, 6, lambda x, y: (x + y) % 4))
        + control(2, 20) + image(2, 1, 3, 3, [1] * 9) + control(3, 30, transparent=0)
        + image(1, 1, 4, 2, [0, 3, 3, 0, 0, 0, 3, 3]) + image(0, 0, 2, 2, [3, 3, 3, 3])
        + control(1, 5) + image(6, 4, 5, 5, grid(5, 5, lambda x, y: (x * y) % 4))
        + image(10, 0, 2, 2, [1, 1, 1, 1]) + b";")
    files["interlaced.gif"] = screen(5, 11, PALETTE4) + image(0, 0, 5, 11, grid(5, 11, lambda x, y: y % 4),
                                                              interlaced=True) + b";"
    files["local_table.gif"] = (
        screen(4, 4, PALETTE4) + control(1, 7) + image(0, 0, 4, 4, grid(4, 4, lambda x, y: x % 4))
        + image(1, 1, 2, 2, [1, 0, 0, 1], local=bytes([9, 9, 9, 200, 100, 50])) + image(0, 0, 1, 1, [2]) + b";")
    files["first_transparent.gif"] = (
        screen(6, 4, PALETTE4, background=1) + control(2, 3, transparent=3)
        + image(1, 0, 3, 3, [3, 0, 3, 2, 3, 2, 3, 3, 3]) + control(0, 4, transparent=2)
        + image(0, 0, 6, 4, grid(6, 4, lambda x, y: 2 if x % 2 else 1)) + b";")
    files["zero_screen.gif"] = screen(0, 0, PALETTE4) + image(2, 2, 4, 3, grid(4, 3, lambda x, y: x)) + b";"
    files["aspect.gif"] = screen(3, 2, PALETTE4, aspect=128) + image(0, 0, 3, 2, [1, 2, 3, 0, 1, 2]) + b";"
    files["no_trailer.gif"] = (screen(3, 2, PALETTE4) + control(1, 9) + image(0, 0, 3, 2, [1] * 6)
                               + image(0, 0, 2, 1, [2, 3]))
    files["past_table.gif"] = screen(4, 2, PALETTE4[:6]) + image(0, 0, 4, 2, [0, 1, 5, 7, 6, 1, 0, 2], minimum=3) + b";"
    # Codes: a literal where the clear code belongs, a code not yet in the table (the
    # previous string and its first byte), then one above the counter, which ends the data.
    odd = pack_codes([(1, 3), (1, 3), (2, 3), (7, 3), (15, 4), (1, 4), (1, 4)])
    files["lzw_oddities.gif"] = screen(4, 3, PALETTE4) + image(0, 0, 4, 3, [], data=sub_blocks(odd)) + b";"
    # A table filled without a clear code: two more 12-bit codes, then the data stops counting.
    sizes, size, counter = [], 3, 5
    for k in range(4200):
        if counter >= (4098 if size == 12 else 1 << size):
            break
        sizes.append((k % 4 if k < 4090 else 1, size))
        counter += 1
        if counter == 1 << size and size < 12:
            size += 1
    files["full_table.gif"] = screen(80, 60, PALETTE4) + image(0, 0, 80, 60, [], data=sub_blocks(
        pack_codes([(4, 3)] + sizes + [(2, 12)] * 5))) + b";"
    local = bytes([10, 20, 30, 200, 100, 50, 5, 250, 5, 128, 128, 128])
    files["equal_local.gif"] = (
        screen(6, 5, PALETTE4) + control(3, 6, transparent=2) + image(0, 0, 6, 5, grid(6, 5, lambda x, y: (x + y) % 4), local=local)
        + control(1, 6, transparent=2) + image(0, 0, 6, 5, grid(6, 5, lambda x, y: 2 if x < 3 else 1), local=local)
        + control(1, 6) + image(0, 0, 6, 5, grid(6, 5, lambda x, y: y % 4), local=local, interlaced=True) + b";")
    # Tables of 256 colours: a full frame replaces all of the first frame's colours; then
    # more colours on the screen at once than a palette holds turn the canvas to true colour.
    reds, greens = bytes(v for i in range(256) for v in (i, 0, 0)), bytes(v for i in range(256) for v in (0, i, 9))
    files["many_tables.gif"] = (
        screen(32, 16) + image(0, 0, 32, 16, [i % 16 for i in range(512)], minimum=8, local=reds)
        + image(0, 0, 32, 16, [i % 16 for i in range(512)], minimum=8, local=greens)
        + image(0, 0, 16, 16, list(range(256)), minimum=8, local=reds)
        + control(3, 2, transparent=5) + image(16, 0, 16, 16, list(range(256)), minimum=8, local=greens)
        + image(8, 4, 4, 4, [255 - i for i in range(16)], minimum=8, local=bytes(reversed(greens))) + b";")
    # More than 256 colours on the screen at once, every frame's pixels in its own colours:
    # the first frame covers the screen (ImageMagick starts from a clear canvas), later ones
    # restore the previous picture or leave theirs; with transparency, background disposal
    # clears as ImageMagick does, as the fill is the first frame's transparent index.
    blues = bytes(v for i in range(256) for v in (7, 255 - i, i))
    halves = grid(32, 16, lambda x, y: y * 16 + x % 16)
    files["over_256.gif"] = (
        screen(32, 16) + control(1, 4) + image(0, 0, 32, 16, halves, minimum=8, local=reds)
        + image(16, 0, 16, 16, list(range(256)), minimum=8, local=greens)
        + control(3, 4) + image(12, 4, 8, 8, [i * 3 for i in range(64)], minimum=8, local=blues)
        + control(1, 4) + image(0, 0, 4, 4, [200 + i for i in range(16)], minimum=8, local=reds, interlaced=True)
        + image(14, 6, 6, 4, [i * 9 for i in range(24)], minimum=8, local=blues) + b";")
    files["over_256_transparent.gif"] = (
        screen(32, 16) + control(1, 4, transparent=0) + image(0, 0, 32, 16, halves, minimum=8, local=reds)
        + control(2, 4, transparent=7) + image(16, 0, 16, 16, list(range(256)), minimum=8, local=greens)
        + control(3, 4, transparent=9) + image(8, 4, 16, 8, [i % 12 for i in range(128)], minimum=8, local=blues)
        + control(1, 4, transparent=3) + image(2, 2, 20, 12, [(i * 5) % 256 for i in range(240)], minimum=8,
                                               local=blues)
        + control(0, 4) + image(30, 0, 2, 2, [1, 2, 3, 4], minimum=8, local=greens) + b";")
    files["no_colour_table.gif"] = screen(2, 2) + image(0, 0, 2, 2, [1, 1, 1, 1]) + b";"
    files["comment_and_app.gif"] = (screen(2, 2, PALETTE4) + b"\x21\xFE\x03abc\x00"
                                    + b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x05\x00\x00" + b"\x21\x01\x02xy\x00"
                                    + control(1, 12) + image(0, 0, 2, 2, [1, 2, 3, 0]) + b";")
    return files


def tool_files(folder):
    """Animations made by ImageMagick and gifsicle; every frame covers the screen, where the
    reader and ImageMagick agree."""
    made = []

    def run(*args):
        subprocess.run(args, check=True, cwd=folder, stderr=subprocess.DEVNULL)

    frames = []
    for i, colour in enumerate(["red", "blue", "green", "yellow"]):
        name = "src%d.gif" % i
        run("/usr/bin/convert", "-size", "40x30", "xc:" + colour, "-fill", "white", "-draw",
            "rectangle %d,%d %d,%d" % (2 + 6 * i, 3, 12 + 6 * i, 20), "-colors", "8", name)
        frames.append(name)
    run("/usr/bin/convert", "-delay", "15", "-dispose", "Previous", *frames, "-loop", "0", "im_previous.gif")
    made.append("im_previous.gif")
    run("/usr/bin/convert", "-delay", "7", "-dispose", "None", *frames, "-interlace", "GIF", "im_interlaced.gif")
    made.append("im_interlaced.gif")
    run("/usr/bin/convert", "-delay", "20", *frames, "-layers", "Optimize", "im_optimized.gif")
    made.append("im_optimized.gif")
    run("/usr/bin/convert", "-size", "30x20", "xc:none", "-fill", "red", "-draw", "circle 15,10 15,3", "t0.gif")
    run("/usr/bin/convert", "-size", "30x20", "xc:none", "-fill", "blue", "-draw", "rectangle 4,4 20,16", "t1.gif")
    run("/usr/bin/gifsicle", "--disposal", "previous", "--delay", "10", "t0.gif", "t1.gif", "t0.gif", "-o",
        "gs_transparent_previous.gif")
    made.append("gs_transparent_previous.gif")
    frames += ["t0.gif", "t1.gif"]
    run("/usr/bin/gifsicle", "-O2", "--disposal", "previous", *frames[:4], "-o", "gs_previous.gif")
    made.append("gs_previous.gif")
    run("/usr/bin/gifsicle", "-O2", "--interlace", *frames[:4], "-o", "gs_interlaced.gif")
    made.append("gs_interlaced.gif")
    # Frames with tables of their own over pixels kept from earlier frames: restore-previous,
    # background disposal over a transparent first frame, and transparency.
    run("/usr/bin/convert", "-size", "40x30", "gradient:blue-yellow", "-fill", "black", "-draw",
        "rectangle 10,5 20,25", "-colors", "16", "g0.gif")
    run("/usr/bin/convert", "-size", "40x30", "xc:none", "-fill", "orange", "-draw", "rectangle 5,5 30,12", "-fill",
        "purple", "-draw", "rectangle 5,14 30,20", "g1.gif")
    run("/usr/bin/convert", "-size", "12x8", "xc:cyan", "-fill", "magenta", "-draw", "rectangle 2,2 8,5", "g2.gif")
    run("/usr/bin/convert", "-size", "14x9", "xc:none", "-fill", "brown", "-draw", "rectangle 1,1 9,6", "-fill",
        "pink", "-draw", "point 12,7", "g3.gif")
    run("/usr/bin/convert", "-delay", "10", "-dispose", "None", "src0.gif", "-dispose", "Previous", "g0.gif", "t0.gif",
        "g1.gif", "im_local_previous.gif")
    run("/usr/bin/convert", "-delay", "10", "-dispose", "Background", "t0.gif", "g1.gif", "t1.gif", "t0.gif",
        "im_local_background.gif")
    run("/usr/bin/convert", "-delay", "10", "-dispose", "None", "g0.gif", "-dispose", "Previous", "-page", "+5+5",
        "g2.gif", "-dispose", "None", "-page", "+20+10", "g3.gif", "-page", "+0+0", "g2.gif", "im_local_parts.gif")
    made += ["im_local_previous.gif", "im_local_background.gif", "im_local_parts.gif"]
    # Frames of 256 colours each from tables of their own: more colours on the screen at
    # once than one palette holds.
    for seed, size in ((1, "40x30"), (2, "20x16")):
        run("/usr/bin/convert", "-seed", str(seed), "-size", size, "xc:", "+noise", "Random", "-colors", "256",
            "n%d.gif" % seed)
    run("/usr/bin/convert", "-delay", "10", "-dispose", "None", "n1.gif", "-dispose", "Previous", "-page", "+10+5",
        "n2.gif", "-dispose", "None", "-page", "+0+0", "t0.gif", "-page", "+18+12", "n2.gif", "im_over_256.gif")
    made.append("im_over_256.gif")
    for name in frames + ["g0.gif", "g1.gif", "g2.gif", "g3.gif", "n1.gif", "n2.gif"]:
        os.remove(os.path.join(folder, name))
    return made


def coalesced_rgba(folder, name):
    out = subprocess.run(["/usr/bin/convert", os.path.join(folder, name), "-coalesce", "-depth", "8",
                          "+adjoin", os.path.join(folder, name + ".im.%d.rgba")], check=True)
    del out


def normalise(path):
    pixels = np.frombuffer(open(path, "rb").read(), np.uint8).reshape(-1, 4).copy()
    pixels[pixels[:, 3] == 0] = 0
    open(path, "wb").write(pixels.tobytes())


def make(folder):
    files = crafted()
    for name, data in files.items():
        open(os.path.join(folder, name), "wb").write(data)
    checked = tool_files(folder)
    for name in sorted(list(files) + checked):
        code, frames = model(open(os.path.join(folder, name), "rb").read())
        if code == 0:
            open(os.path.join(folder, name + ".ref"), "wb").write(canonical(frames))
        agree = name in checked or name in ("equal_local.gif", "over_256.gif", "over_256_transparent.gif")
        if agree:
            coalesced_rgba(folder, name)
            for i in range(len(frames)):
                normalise(os.path.join(folder, "%s.im.%d.rgba" % (name, i)))
        print(name, code, len(frames), 1 if agree else 0)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        code, frames = model(open(sys.argv[2], "rb").read())
        print(code, len(frames))
        for f in frames:
            print(f["width"], f["height"], f["entries"], f["back"], f["transparent"], f["delay"])
            print(np.frombuffer(f["indexes"], np.uint8).reshape(f["height"], f["width"]))
