#!/usr/bin/env python3
"""A model of the text device's metrics and layout rules, fed with the font's own tables
(fonttools) and Pillow's hinted advances and ink boxes. Prints lines of integers.

  info FONT SIZE                 ascent descent averageWidth maxWidth
  measure FONT SIZE KERN TEXT    the caret positions of the first line, then the
                                 text's width height lines at wrap 0 and 60
  size FONT SIZE KERN WRAP LINE TEXT   width height lines
  render FONT SIZE TEXT OUT      Pillow's anti-aliased coverage of the line cut to its
                                 ink, as PGM; its width and height
"""
import sys

from fontTools.ttLib import TTFont
from PIL import Image, ImageDraw, ImageFont


def info(path, size):
    font = TTFont(path)
    scale = size / font["head"].unitsPerEm
    os2 = font["OS/2"]
    head = font["head"]
    print(round(os2.usWinAscent * scale), round(os2.usWinDescent * scale),
          round(os2.xAvgCharWidth * scale), round((head.xMax - head.xMin) * scale))


class Model:
    def __init__(self, path, size, kern):
        self.font = ImageFont.truetype(path, size, layout_engine=ImageFont.Layout.BASIC)
        self.tables = TTFont(path)
        self.size = size
        self.kern = kern
        scale = size / self.tables["head"].unitsPerEm
        os2 = self.tables["OS/2"]
        self.height = round(os2.usWinAscent * scale) + round(os2.usWinDescent * scale)
        self.pairs = {}
        if kern and "kern" in self.tables:
            cmap = self.tables.getBestCmap()
            names = {v: k for k, v in cmap.items()}
            upem = self.tables["head"].unitsPerEm
            for sub in self.tables["kern"].kernTables:
                for (a, b), v in sub.kernTable.items():
                    if a in names and b in names:
                        self.pairs.setdefault((chr(names[a]), chr(names[b])), round(v * size / upem))

    def advance(self, c):
        return round(self.font.getlength(c))

    def abc(self, c):
        # The ink box of the character drawn alone: its blank before and after.
        image, offset = self.font.getmask2(c, "L")
        box = image.getbbox()
        if not box:
            return 0, 0
        return offset[0] + box[0], self.advance(c) - (offset[0] + box[2])

    def run(self, text):
        advs = [self.advance(c) for c in text]
        width = sum(advs)
        for i in range(len(text) - 1):
            k = self.pairs.get((text[i], text[i + 1]), 0)
            advs[i] += k
            width += k
        return advs, width

    def carets(self, text):
        advs, width = self.run(text)
        out, total = [], 0
        d = 0
        for i, c in enumerate(text):
            a, cw = self.abc(c)
            out.append(a + total)
            if i == len(text) - 1:
                d = -cw
            total += advs[i]
        out.append(total + d)
        return out

    def width(self, text):
        if not text:
            return 0
        advs, w = self.run(text)
        a, _ = self.abc(text[0])
        _, c = self.abc(text[-1])
        return max(w - c - a, 1)

    def lines(self, text, wrap):
        pos, n = 0, len(text)
        while pos < n:
            line = ""
            while pos < n:
                while pos < n and text[pos] in " \t":
                    line += "    " if text[pos] == "\t" else " "
                    pos += 1
                if pos >= n:
                    break
                end = pos
                while end < n and text[end] not in " \t\r\n":
                    end += 1
                if end == pos:
                    pos += 2 if text[pos:pos + 2] == "\r\n" else 1
                    break
                before = len(line.rstrip(" ")) if line.strip(" ") else 0
                first = line == ""
                candidate = line + text[pos:end]
                if not first and wrap > 0 and self.width(candidate) > wrap:
                    line = line[:before] if line.strip(" ") else line[:0]
                    break
                line = candidate
                pos = end
            yield line


def size_text(model, wrap, line_factor, text):
    def one_pass(j):
        width = height = count = last = 0
        for line in model.lines(text, j):
            w = model.width(line)
            h = model.height if line else 0
            if w > j and wrap > 0:
                j = w
            width = max(width, w)
            height += int(h * line_factor * 0.666667)
            last = h
            count += 1
        return width, height, count, last, j
    width, height, count, last, j = one_pass(wrap)
    if wrap > 0 and j != wrap:
        width, height, count, last, j = one_pass(j)
    if line_factor < 1.5:
        height += int(last * 1.5 / line_factor - last)
    print(width, height, count)


def main():
    verb = sys.argv[1]
    if verb == "info":
        info(sys.argv[2], int(sys.argv[3]))
    elif verb == "measure":
        model = Model(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1")
        text = next(model.lines(sys.argv[5], 0), "")
        print(*model.carets(text))
        for wrap in (0, 60):
            size_text(model, wrap, 1.5, sys.argv[5])
    elif verb == "size":
        model = Model(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1")
        size_text(model, int(sys.argv[5]), float(sys.argv[6]), sys.argv[7])
    elif verb == "render":
        # The line drawn with a margin, cut to its ink.
        font = ImageFont.truetype(sys.argv[2], int(sys.argv[3]), layout_engine=ImageFont.Layout.BASIC)
        box = font.getbbox(sys.argv[4])
        margin = int(sys.argv[3])
        image = Image.new("L", (box[2] + 2 * margin, box[3] + 2 * margin), 0)
        ImageDraw.Draw(image).text((margin, margin), sys.argv[4], fill=255, font=font)
        image = image.crop(image.getbbox())
        image.save(sys.argv[5])
        print(*image.size)


main()
