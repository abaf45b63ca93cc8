"""The link output of a PDF as the Gleaner device should write it, computed from what pypdf
reads (/Rect, /Rotate, the crop box, the destinations), compared with the device's JSON and
XML. Usage: link_model.py PDF JSON XML DPI MAXWIDTH MAXHEIGHT. Exit 0 when both agree."""
import json
import math
import sys
import urllib.parse
import xml.etree.ElementTree as ET

from pypdf import PdfReader
from pypdf.generic import ArrayObject, IndirectObject


def scale(width, height, dpi, max_w, max_h):
    s = 72.0 if dpi == 0 else float(dpi)
    w, h, f = s * width / 72, s * height / 72, 1.0
    if not (max_w == 0 and max_h == 0):
        if h >= w and max_h != 0:
            if max_h < int(h):
                f = max_h / h
                h = float(max_h)
                w = w * f
        elif max_w != 0 and max_w < int(w):
            f = max_w / w
            h = h * f
            w = float(max_w)
    return s, f, w, h


def px(points, s, f):
    return int(math.trunc(points * f * s / 72))


def url_decode(text):
    # The model's targets hold only %XX escapes of ASCII and plus signs.
    return urllib.parse.unquote_plus(text)


def page_number(reader, ref):
    for i, page in enumerate(reader.pages):
        if page.indirect_reference == ref or (isinstance(ref, IndirectObject) and
                                              page.indirect_reference.idnum == ref.idnum):
            return i + 1
    return 0


def destination(reader, dest):
    """(page, left, top, right, bottom, zoom) relative to the target page's crop box."""
    if isinstance(dest, (str, bytes)):
        named = reader.named_destinations.get(str(dest))
        if named is None:
            return None
        dest = ArrayObject([named.page] + [x for x in named.get_object().values()][:0])
        page = page_number(reader, named.page)
        kind, values = named.typ, named
        left, top, right, bottom, zoom = named.left, named.top, named.right, named.bottom, named.zoom
        args = {"/XYZ": [left, top, zoom], "/FitR": [left, bottom, right, top]}.get(kind, [])
    else:
        dest = dest.get_object()
        page = page_number(reader, dest[0]) if isinstance(dest[0], IndirectObject) else int(dest[0]) + 1
        kind, args = dest[1], [None if a is None or getattr(a, "get_object", lambda: a)() is None else a
                               for a in list(dest[2:])]
    if page < 1:
        return None
    crop = reader.pages[page - 1].cropbox
    x0, y0 = float(min(crop.left, crop.right)), float(min(crop.bottom, crop.top))
    l = t = r = b = -1.0
    z = 0.0

    def num(v):
        try:
            return None if v is None else float(v)
        except (TypeError, ValueError):
            return None
    if kind == "/XYZ":
        vals = [num(a) for a in args] + [None] * 3
        if vals[0] is not None:
            l = vals[0] - x0
        if vals[1] is not None:
            t = vals[1] - y0
        if vals[2] is not None and vals[2] > 0:
            z = vals[2]
    elif kind == "/FitR":
        vals = [num(a) for a in args]
        left, bottom, right, top = min(vals[0], vals[2]), min(vals[1], vals[3]), max(vals[0], vals[2]), max(vals[1], vals[3])
        l, t, r, b = left - x0, top - y0, right - x0, bottom - y0
    return page, l, t, r, b, z


def links_of(reader, page):
    crop = page.cropbox
    cx, cy = float(min(crop.left, crop.right)), float(min(crop.bottom, crop.top))
    out = []
    for annot in page.get("/Annots") or []:
        a = annot.get_object()
        if a.get("/Subtype") != "/Link":
            continue
        rect = [float(v) for v in a["/Rect"]]
        x1, x2 = sorted((rect[0], rect[2]))
        y1, y2 = sorted((rect[1], rect[3]))
        entry = {"type": 0, "target": "", "rect": (x1 - cx, y1 - cy, x2 - cx, y2 - cy), "dest": None}
        action = a.get("/A")
        action = action.get_object() if action is not None else None
        dest = a.get("/Dest")
        if action is not None:
            kind = action.get("/S")
            if kind == "/URI":
                entry.update(type=1, target=str(action["/URI"]))
            elif kind in ("/Launch", "/GoToR"):
                f = action.get("/F")
                f = f.get_object() if f is not None else ""
                if hasattr(f, "get"):
                    f = f.get("/F", "")
                entry.update(type=2, target=str(f))
            elif kind == "/GoTo":
                entry.update(type=3)
                dest = action.get("/D")
            else:
                entry.update(type=4)
        if dest is not None and entry["type"] in (0, 3):
            entry["type"] = 3
            if isinstance(dest.get_object(), (str, bytes)) or not isinstance(dest.get_object(), ArrayObject):
                entry["target"] = str(dest.get_object())
            entry["dest"] = destination(reader, dest.get_object())
        out.append(entry)
    return out


def box(rotation, x1, y1, x2, y2, W, H):
    return {0: (x1, H - y2, x2 - x1, y2 - y1), 90: (y1, x1, y2 - y1, x2 - x1), 180: (W - x2, y1, x2 - x1, y2 - y1),
            270: (W - y2, H - x2, y2 - y1, x2 - x1)}.get(rotation, (0, 0, 0, 0))


def expected(reader, dpi, max_w, max_h):
    pages = []
    for number, page in enumerate(reader.pages, 1):
        crop = page.cropbox
        width, height = abs(float(crop.right) - float(crop.left)), abs(float(crop.top) - float(crop.bottom))
        rotation = (page.rotation or 0) % 360 // 90 * 90
        s, f, w, h = scale(width, height, dpi, max_w, max_h)
        W, H = px(width, s, f), px(height, s, f)
        links = []
        for e in links_of(reader, page):
            x1, y1, x2, y2 = (px(v, s, f) for v in e["rect"])
            x, y, bw, bh = box(rotation, x1, y1, x2, y2, W, H)
            links.append({"type": e["type"], "box": (x, y, bw, bh), "target": e["target"], "dest": e["dest"]})
        pages.append({"Page": number, "width": round(w), "height": round(h), "w": w, "h": h, "s": s, "f": f,
                      "H": H, "rotation": rotation, "links": links})
    return pages


def json_links(page):
    out = []
    for e in page["links"]:
        if e["type"] == 0:
            continue
        x, y, bw, bh = e["box"]
        if bw < 0 or bh < 0:
            continue
        o = {"x": x, "y": y, "width": bw, "height": bh, "type": e["type"]}
        target = e["target"].replace("\r", "").replace("\n", "")
        if e["type"] in (1, 2):
            o["target"] = target
            o["title"] = target if e["type"] == 1 else url_decode(target)
        else:
            dest = e["dest"] if e["type"] == 3 else None
            page_to, l, t, r, b, z = dest if dest else (1 if e["type"] != 3 else 0, -1, -1, -1, -1, 0)
            action = 1 if (dest and e["type"] == 3) else (2 if e["type"] != 3 else 0)
            if (l, t, r, b) != (-1, -1, -1, -1):
                s, f, H = page["s"], page["f"], page["H"]
                L, T, R, B = (px(v, s, f) for v in (l, t, r, b))
                if page["rotation"] == 0:
                    dx, dy, dw, dh = L, H - T, abs(R - L), abs(B - T)
                elif page["rotation"] == 90:
                    dx, dy, dw, dh = T, L, abs(B - T), abs(R - L)
                else:
                    dx = dy = dw = dh = 0
                if dx < 0:
                    dw, dx = dw + dx, 0
                if dy < 0:
                    dh, dy = dh + dy, 0
                if dx + dw > int(page["w"]):
                    dw = int(page["w"]) - dx
                if dy + dh > int(page["h"]):
                    dh = int(page["h"]) - dy
                if dw > 0 and dh > 0:
                    o.update(destX=dx, destY=dy, destWidth=dw, destHeight=dh)
                if z > 0:
                    o["zoom"] = round(z, 2)
            o.update(action=action, target=target, destPage=page_to,
                     title=target + (", " if target else "") + "Page %d" % page_to)
        out.append(o)
    return out


def main():
    pdf, json_path, xml_path = sys.argv[1:4]
    dpi, max_w, max_h = (int(v) for v in sys.argv[4:7])
    reader = PdfReader(pdf)
    model = expected(reader, dpi, max_w, max_h)
    problems = []
    got = json.load(open(json_path, encoding="utf-8"))
    want = {"pages": []}
    for page in model:
        p = {"Page": page["Page"], "width": page["width"], "height": page["height"]}
        if page["links"]:
            p["links"] = json_links(page)
        want["pages"].append(p)
    if got != want:
        problems.append("JSON differs:\n got %s\nwant %s" % (json.dumps(got), json.dumps(want)))
    root = ET.parse(xml_path).getroot()
    got_xml = [(d.get("id"), d.get("width"), d.get("height"),
                [(a.get("x"), a.get("y"), a.get("width"), a.get("height"), a.get("href"), a.text or "")
                 for a in d.findall("a")]) for d in root.findall("div")]
    want_xml = []
    for page in model:
        anchors = []
        for e in page["links"]:
            if e["type"] == 0:
                continue
            x, y, bw, bh = (str(v) for v in e["box"])
            if e["type"] == 1:
                anchors.append((x, y, bw, bh, e["target"], e["target"]))
            elif e["type"] == 2:
                anchors.append((x, y, bw, bh, e["target"], url_decode(e["target"])))
            elif e["type"] == 3:
                n = e["dest"][0] if e["dest"] else 0
                anchors.append((x, y, bw, bh, "#%d" % n, "Page %d" % n))
            else:
                anchors.append((x, y, bw, bh, "", ""))
        want_xml.append((str(page["Page"]), str(page["width"]), str(page["height"]), anchors))
    if got_xml != want_xml:
        problems.append("XML differs:\n got %s\nwant %s" % (got_xml, want_xml))
    print("\n".join(problems))
    print("links", sum(len(p["links"]) for p in model))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
