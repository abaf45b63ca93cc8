#!/usr/bin/python3
"""A debugger host that uses only ctypes: it loads libpixmill.so, runs a request script
statement by statement, reads and changes its variables, shows its images, and checks
what it reads against ImageMagick and Pillow.

Usage: ide_host_test.py <libpixmill.so> <Sys folder> <Devices folder> <C host> 
"""
import ctypes as C
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

LIB, SYS_DIR, DEVICES, C_HOST = sys.argv[1:5]
# A sanitizer build's engine needs its runtime loaded first; the tools run without it.
if os.environ.get("VELUMI_PRELOAD") and not os.environ.get("LD_PRELOAD"):
    os.environ["LD_PRELOAD"] = os.environ["VELUMI_PRELOAD"]
    os.execv(sys.executable, [sys.executable] + sys.argv)
TOOL_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
REFUSED = 0xFFFF
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


class RasterInfo(C.Structure):
    _fields_ = [("rasterType", C.c_int32), ("width", C.c_int32), ("height", C.c_int32), ("rowBytes", C.c_int32),
                ("paletteEntries", C.c_int32), ("bitsPerPixel", C.c_int32), ("xResolution", C.c_double),
                ("yResolution", C.c_double), ("frameCount", C.c_int32), ("layerCount", C.c_int32)]


class LayerInfo(C.Structure):
    _fields_ = [("layer", C.c_int32), ("name", C.c_void_p), ("blendMode", C.c_void_p), ("opacity", C.c_int32),
                ("visible", C.c_uint8)]


class FrameInfo(C.Structure):
    _fields_ = [("frame", C.c_int32), ("duration", C.c_int32), ("timeBase", C.c_int32)]


class MediaFileEntry(C.Structure):
    pass


MediaFileEntry._fields_ = [("name", C.c_wchar_p), ("path", C.c_wchar_p), ("media", C.c_void_p),
                           ("updated", C.c_uint8), ("next", C.POINTER(MediaFileEntry))]


class StackFrameInfo(C.Structure):
    _fields_ = [("function", C.c_wchar_p), ("arguments", C.c_wchar_p), ("source", C.c_wchar_p),
                ("line", C.c_int32), ("depth", C.c_int32)]


class VariableInfo(C.Structure):
    _fields_ = [("handle", C.c_uint64), ("name", C.c_wchar_p), ("kind", C.c_wchar_p), ("value", C.c_wchar_p),
                ("editable", C.c_uint8)]


HOST = C.CFUNCTYPE(C.c_int32, C.c_void_p, C.c_wchar_p, C.c_uint32, C.c_void_p)
FILTER = C.CFUNCTYPE(C.c_int, C.c_wchar_p, C.c_void_p)


def load_engine():
    lib = C.CDLL(LIB)
    sig = {
        "GlobalFree": (C.c_void_p, [C.c_void_p]),
        "Initialize": (C.c_uint16, [C.c_wchar_p]),
        "SetCallback": (C.c_int32, [HOST, C.c_void_p]),
        "ExecuteVRL": (C.c_uint16, [C.c_wchar_p, C.POINTER(C.c_void_p), C.POINTER(C.c_void_p)]),
        "GetStackFrameDepth": (C.c_int32, [C.c_void_p]),
        "GetStackFrames": (C.c_int32, [C.c_void_p, C.c_uint32, C.POINTER(C.POINTER(StackFrameInfo))]),
        "GetVariables": (C.c_int32, [C.c_void_p, C.c_uint64, C.c_uint32, C.c_uint32,
                                     C.POINTER(C.POINTER(VariableInfo)), FILTER, C.c_void_p]),
        "SetVariable": (C.c_int, [C.c_void_p, C.c_uint64, C.c_wchar_p]),
        "EvaluateExpression": (C.c_int32, [C.c_void_p, C.c_wchar_p, C.c_uint32, C.POINTER(VariableInfo)]),
        "ConvertMediaToFiles": (C.c_int32, [C.c_void_p, C.c_uint32, C.c_wchar_p,
                                            C.POINTER(C.POINTER(MediaFileEntry))]),
        "FreeMediaList": (None, [C.POINTER(C.POINTER(MediaFileEntry))]),
        "Clone": (C.c_void_p, [C.c_void_p]),
        "Free": (None, [C.c_void_p]),
        "RunScript": (C.c_uint16, [C.POINTER(C.c_void_p), C.c_wchar_p]),
        "GetErrorCode": (C.c_int32, [C.c_void_p]),
        "GetErrorString": (C.c_void_p, [C.c_void_p]),
        "GetChangeCount": (C.c_int32, [C.c_void_p]),
        "GetRasterInfo": (C.c_int32, [C.c_void_p, C.c_int32, C.c_int32, C.POINTER(RasterInfo)]),
        "GetFrameInfo": (C.c_uint16, [C.c_void_p, C.c_int32, C.POINTER(FrameInfo)]),
        "GetLayerInfo": (C.c_uint16, [C.c_void_p, C.c_int32, C.POINTER(LayerInfo)]),
        "GetColor": (C.c_uint16, [C.c_void_p, C.c_int32, C.c_int32, C.c_int32, C.c_int32] +
                     [C.POINTER(C.c_int32)] * 4),
        "GetMediaData": (C.c_uint16, [C.c_void_p, C.c_int32, C.c_int32, C.c_void_p]),
        "GetPaletteData": (C.c_uint16, [C.c_void_p, C.c_int32, C.c_int32, C.POINTER(C.c_uint32)]),
        "ConvertExtensionToFileType": (C.c_void_p, [C.c_wchar_p]),
        "GetProperty": (C.c_void_p, [C.c_wchar_p]),
        "SetProperty": (C.c_int32, [C.c_wchar_p, C.c_wchar_p]),
        "WriteProperties": (C.c_uint16, []),
        "ConvertVirtualToFullPath": (C.c_void_p, [C.c_wchar_p]),
        "ConvertFullPathToVirtual": (C.c_void_p, [C.c_wchar_p, C.c_int]),
        "GetExtensions": (C.c_void_p, []),
        "GetFunctionHelpXML": (C.c_void_p, []),
    }
    for name, (res, args) in sig.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    return lib


def text(lib, pointer):
    """Reads a handed-out text and frees it; None for null."""
    if not pointer:
        return None
    value = C.c_wchar_p(pointer).value
    lib.GlobalFree(pointer)
    return value


def make_tree(root):
    media = os.path.join(root, "data", "velumi", "Media")
    os.makedirs(media)
    os.makedirs(os.path.join(root, "scripts"))
    os.makedirs(os.path.join(root, "props"))
    os.makedirs(os.path.join(root, "tmp"))
    # The system scripts and one a request script includes, which is shown by its virtual path.
    shutil.copytree(SYS_DIR, os.path.join(root, "Sys"))
    with open(os.path.join(root, "Sys", "tracelib.dct"), "w") as f:
        f.write("function helper(x) {\n  return x;\n}\n")
    with open(os.path.join(root, "props", "local.properties"), "w") as f:
        f.write("ScriptsPath=%s\nSysPath=%s\nExternalDevicePath=%s\nIdeProbe=initial\n" % (
            os.path.join(root, "scripts"), os.path.join(root, "Sys"), DEVICES))
    with open(os.path.join(root, "props", "global.properties"), "w") as f:
        f.write("IdeGlobalProbe=1\n")
    magick = [
        ["convert", "-size", "7x5", "gradient:#2060c0-#f0c040", "-depth", "8", "PNG24:rgb.png"],
        ["convert", "-size", "6x4", "gradient:#ff000080-#00ff00ff", "-depth", "8", "PNG32:rgba.png"],
        ["convert", "-delay", "20", "-size", "4x3", "xc:red", "-delay", "50", "xc:blue", "-delay", "7",
         "xc:green", "anim.gif"],
    ]
    for command in magick:
        subprocess.run(command, cwd=media, check=True, env=TOOL_ENV)
    layered_psd(media)
    grey = Image.new("L", (5, 3))
    grey.putdata([i * 16 for i in range(15)])
    grey.save(os.path.join(media, "grey.png"))
    pal = Image.new("P", (5, 2))
    pal.putpalette([0x10, 0x20, 0x30, 200, 100, 50, 1, 2, 3] + [0] * (253 * 3))
    pal.putdata([0, 1, 2, 1, 0, 2, 2, 1, 0, 1])
    pal.save(os.path.join(media, "pal.png"))
    with open(os.path.join(root, "scripts", "dbg.dct"), "w") as f:
        f.write(
            "function f(a, b) {\n"                                          # 1
            "  var flag = true, count = 5, label = 'x', o = {p: 1, q: 'r'};\n"  # 2
            "  var m = new Media();\n"                                      # 3
            "  m.load(name: 'rgb.png');\n"                                  # 4
            "  var out = new File('write:/seen.txt');\n"                    # 5
            "  out.write(flag + ' ' + count + ' ' + label);\n"             # 6
            "  out.close();\n"                                              # 7
            "  m.scale(Xs: 10, Ys: 8);   \n"                            # 8
            "  return count;\n"                                             # 9
            "}\n"                                                           # 10
            "var g1 = 1, g2 = 'two', other = 3;\n"                          # 11
            "f(1, 'x');\n")                                                 # 12
    with open(os.path.join(root, "scripts", "trace.dct"), "w") as f:
        f.write("function f(a) {\n  var b = twice(a);\n  return b;\n}\n#include \"twice.dct\"\nf(1);\n")
    with open(os.path.join(root, "scripts", "twice.dct"), "w") as f:
        f.write("function twice(x) {\n  return 2 * x;\n}\n")
    with open(os.path.join(root, "scripts", "systrace.dct"), "w") as f:
        f.write("#include \"sys:/tracelib.dct\"\nhelper(1);\n")
    return media


def layered_psd(media):
    """Two labelled layers from ImageMagick; psd-tools then hides the second, halves its
    opacity and makes it multiply (ImageMagick stores blend keys byte-reversed: put right
    first)."""
    from psd_tools import PSDImage
    from psd_tools.constants import BlendMode
    path = os.path.join(media, "layers.psd")
    subprocess.run(["convert", "-size", "9x7", "xc:#ffeedd", "(", "-size", "4x3", "xc:#3060c0", "-set", "label",
                    "bottom", ")", "(", "-size", "5x2", "xc:#c03060", "-set", "label", "top", "-repage", "+2+3", ")",
                    "-depth", "8", path], check=True, env=TOOL_ENV)
    with open(path, "rb") as f:
        data = f.read().replace(b"8BIMmron", b"8BIMnorm")
    with open(path, "wb") as f:
        f.write(data)
    psd = PSDImage.open(path)
    top = psd[1]
    top.opacity, top.visible, top.blend_mode = 128, False, BlendMode.MULTIPLY
    psd.save(path)


def frames_text(lib, cx, flags):
    out = C.POINTER(StackFrameInfo)()
    n = lib.GetStackFrames(cx, flags, C.byref(out))
    rows = [(out[i].function, out[i].arguments) for i in range(n)]
    if n:
        lib.GlobalFree(out)  # the texts are left to the process end: a test, not a host
    return rows


def variables(lib, cx, variable, flags, depth, filt=None):
    out = C.POINTER(VariableInfo)()
    n = lib.GetVariables(cx, variable, flags, depth, C.byref(out), filt or FILTER(), None)
    rows = {out[i].name: (out[i].kind, out[i].value, out[i].editable, out[i].handle) for i in range(n)}
    if n:
        lib.GlobalFree(out)  # the texts are left to the process end: a test, not a host
    return rows


def debug_run(lib, root, media):
    stops = []
    state = {"checked": False, "list": C.POINTER(MediaFileEntry)()}
    base = "write:/ide-"

    def entry(name):
        e = state["list"]
        while e:
            if e.contents.name == name:
                return e.contents
            e = e.contents.next
        return None

    def host(cx, source, line, data):
        stops.append((source, line))
        if not source.endswith("dbg.dct"):
            return 1
        if line == 6 and not state["checked"]:
            state["checked"] = True
            # The system script that runs the request shows no frame.
            check(lib.GetStackFrameDepth(cx) == 2, "stack depth %d" % lib.GetStackFrameDepth(cx))
            check(frames_text(lib, cx, 7) == [("global", " "), ("f", 'number a=1.000000,string b="x"')],
                  "frames 7: %r" % frames_text(lib, cx, 7))
            check(frames_text(lib, cx, 4)[-1] == ("f", '1.000000,"x"'), "frames 4")
            check(frames_text(lib, cx, 0)[-1] == ("f", None), "frames 0")
            check(frames_text(lib, cx, 0xC)[-1] == ("f", '0x1,"x"'), "frames C")
            local = variables(lib, cx, 0, 0, 0)
            check(list(local)[:6] == ["a", "b", "flag", "count", "label", "o"], "locals %r" % list(local))
            check(local["flag"][:3] == ("boolean", "true", 1) and local["m"][:2] == ("media", "<Media>"),
                  "local kinds")
            check(local["label"][1] == '"x"' and local["count"][1] == "5.000000", "local values")
            members = variables(lib, cx, local["o"][3], 0, 0)
            check({k: v[1] for k, v in members.items()} == {"p": "1.000000", "q": '"r"'}, "members")
            asked = []
            keep_g = FILTER(lambda name, data: asked.append(name) or name.startswith("g"))
            globals_ = variables(lib, cx, 0, 1, 0, keep_g)
            check(sorted(globals_) == ["g1", "g2"] and "other" in asked, "globals %r" % sorted(globals_))
            check(lib.SetVariable(cx, local["flag"][3], "false") == 1, "set boolean")
            check(lib.SetVariable(cx, local["count"][3], "0x10") == 1, "set number")
            check(lib.SetVariable(cx, local["label"][3], "changed") == 1, "set string")
            check(lib.SetVariable(cx, local["o"][3], "1") == 0, "set object refused")
            result = VariableInfo()
            check(lib.EvaluateExpression(cx, "count * 2 + a", 0, C.byref(result)) == 1, "evaluate")
            check((result.kind, result.value, result.name) == ("number", "33.000000", None), "evaluated value")
            check(lib.EvaluateExpression(cx, "count", 2, C.byref(result)) == 0, "evaluate into filled record")
            check(lib.ConvertMediaToFiles(cx, 0, base, C.byref(state["list"])) == 2, "media files")
            m = entry("m")
            check(m is not None and m.updated == 1, "m written")
            if m:
                state["path"] = m.path
                state["mtime"] = os.stat(m.path).st_mtime_ns
                size = subprocess.run(["identify", "-format", "%wx%h", m.path], capture_output=True, text=True, env=TOOL_ENV)
                check(size.stdout == "7x5", "identify m.jpg: %r" % size.stdout)
                info = RasterInfo()
                check(lib.GetRasterInfo(m.media, 0, 1, C.byref(info)) == 0 and (info.width, info.height) == (7, 5),
                      "borrowed raster info")
                check(lib.Clone(m.media) is not None, "clone borrowed")
            lib.ConvertMediaToFiles(cx, 0, base, C.byref(state["list"]))
            m = entry("m")
            check(m and m.updated == 0 and os.stat(m.path).st_mtime_ns == state["mtime"], "second call writes nothing")
        if line == 9 and state["checked"]:
            lib.ConvertMediaToFiles(cx, 0, base, C.byref(state["list"]))
            m = entry("m")
            check(m and m.updated == 1, "m written again after scale")
            if m:
                size = subprocess.run(["identify", "-format", "%wx%h", m.path], capture_output=True, text=True, env=TOOL_ENV)
                check(size.stdout == "10x8", "identify after scale: %r" % size.stdout)
        return 1

    callback = HOST(host)
    lib.SetCallback(callback, None)
    path, error = C.c_void_p(), C.c_void_p()
    code = lib.ExecuteVRL("/rhost/dbg.dct?nc=1", C.byref(path), C.byref(error))
    error_text = text(lib, error.value)
    check(code == 0, "debugged run: %d %r" % (code, error_text))
    text(lib, path.value)
    check(state["checked"], "stopped in f")
    # Neither the prelude, the system script nor the engine's own code stops.
    check(all(source == "scripts:/dbg.dct" for source, _ in stops), "stops outside the script: %r" %
          sorted(set(source for source, _ in stops)))
    own = []
    for source, line in stops:  # a line of several statements is asked once for each
        if source.endswith("dbg.dct") and (not own or own[-1] != line):
            own.append(line)
    check(own[:5] == [11, 12, 2, 3, 4], "statement order %r" % own[:8])
    with open(text(lib, lib.ConvertVirtualToFullPath("write:/seen.txt"))) as f:
        seen = f.read()
    check(seen == "false 16 changed", "what the script wrote: %r" % seen)
    lib.FreeMediaList(C.byref(state["list"]))
    check(not state["list"], "list freed")

    # Answering 0 stops the run; ExecuteVRL answers the failure with its text.
    lib.SetCallback(HOST(lambda cx, source, line, data: 0), None)
    stop_cb = HOST(lambda cx, source, line, data: 0)
    lib.SetCallback(stop_cb, None)
    code = lib.ExecuteVRL("/rhost/dbg.dct?nc=1", C.byref(path), C.byref(error))
    stopped_text = text(lib, error.value)
    check(code == REFUSED and stopped_text, "stopped run fails with a text: %d %r" % (code, stopped_text))
    text(lib, path.value)
    lib.SetCallback(HOST(), None)


def trace_run(lib, root):
    """A script stopped in f(1), called from its global code, and in the file it includes:
    the stack holds the script's own frames, named by their native paths."""
    trace = os.path.join(root, "scripts", "trace.dct")
    twice = os.path.join(root, "scripts", "twice.dct")
    stops, traces = [], []
    media = C.POINTER(MediaFileEntry)()

    def host(cx, source, line, data):
        stops.append("%s;%d" % (source, line))
        depth = lib.GetStackFrameDepth(cx)
        if depth == -1:  # a watchdog's query between two statements has no paused stack
            return 1
        out = C.POINTER(StackFrameInfo)()
        n = lib.GetStackFrames(cx, 4, C.byref(out))
        frames = [(out[i].function, out[i].arguments, out[i].source, out[i].line, out[i].depth) for i in range(n)]
        if n:
            lib.GlobalFree(out)  # the texts are left to the process end: a test, not a host
        traces.append((stops[-1], depth, lib.ConvertMediaToFiles(cx, 0, "write:/trace-", C.byref(media)), frames))
        return 1

    callback = HOST(host)
    lib.SetCallback(callback, None)
    path, error = C.c_void_p(), C.c_void_p()
    code = lib.ExecuteVRL("/rhost/trace.dct?nc=1", C.byref(path), C.byref(error))
    check(code == 0, "traced run: %d %r" % (code, text(lib, error.value)))
    text(lib, path.value)
    lib.SetCallback(HOST(), None)
    lib.FreeMediaList(C.byref(media))
    glob, f = ("global", " ", trace), ("f", "1.000000", trace)
    wanted = [
        ("scripts:/trace.dct;6", 1, 1, [glob + (6, 0)]),
        ("scripts:/trace.dct;2", 2, 2, [glob + (6, 1), f + (2, 0)]),
        ("scripts:/twice.dct;2", 3, 3, [glob + (6, 2), f + (2, 1), ("twice", "1.000000", twice, 2, 0)]),
        ("scripts:/trace.dct;3", 2, 2, [glob + (6, 1), f + (3, 0)]),
    ]
    check(traces == wanted, "traces:\n%s\nwanted:\n%s" % ("\n".join(map(repr, traces)), "\n".join(map(repr, wanted))))
    check(all(stop.split(";")[0] in ("scripts:/trace.dct", "scripts:/twice.dct") for stop in stops),
          "stops outside trace.dct and its include: %r" % stops)

    # No native path of the installation reaches the host.
    del stops[:], traces[:]
    lib.SetCallback(callback, None)
    code = lib.ExecuteVRL("/rhost/systrace.dct?nc=1", C.byref(path), C.byref(error))
    check(code == 0, "run with a system include: %d %r" % (code, text(lib, error.value)))
    text(lib, path.value)
    lib.SetCallback(HOST(), None)
    lib.FreeMediaList(C.byref(media))
    systrace = os.path.join(root, "scripts", "systrace.dct")
    at_helper = [t for t in traces if t[0] == "sys:/tracelib.dct;2"]
    check(at_helper[:1] == [("sys:/tracelib.dct;2", 2, 2, [("global", " ", systrace, 2, 1),
                                                            ("helper", "1.000000", "sys:/tracelib.dct", 2, 0)])],
          "system include: %r" % traces)


def magick_bgra(path, index=0):
    out = subprocess.run(["convert", "%s[%d]" % (path, index), "-depth", "8", "bgra:-"], capture_output=True,
                         check=True, env=TOOL_ENV)
    return out.stdout


def media_exports(lib, media):
    def loaded(name):
        handle = C.c_void_p()
        lib.RunScript(C.byref(handle), "load( name='read:/%s' )" % name)
        check(lib.GetErrorCode(handle) == 0, "load %s: %r" % (name, text(lib, lib.GetErrorString(handle))))
        return handle

    for name in ("rgb.png", "rgba.png"):
        h = loaded(name)
        info = RasterInfo()
        check(lib.GetRasterInfo(h, 0, 1, C.byref(info)) == 0, "info " + name)
        buf = C.create_string_buffer(info.width * info.height * 4)
        check(lib.GetMediaData(h, 0, 1, buf) == 0, "data " + name)
        expected = magick_bgra(os.path.join(media, name))
        check(buf.raw == expected, "pixels of %s: %r against %r" % (name, buf.raw[:12], expected[:12]))
        r, g, b, a = (C.c_int32() for _ in range(4))
        check(lib.GetColor(h, 0, 1, 2, 1, C.byref(r), C.byref(g), C.byref(b), C.byref(a)) == 0, "colour " + name)
        px = Image.open(os.path.join(media, name)).convert("RGBA").getpixel((2, 1))
        check((r.value, g.value, b.value, a.value) == px, "colour of %s %r" % (name, px))
        check(lib.GetPaletteData(h, 0, 1, (C.c_uint32 * 256)()) == REFUSED, "no palette " + name)
        check(lib.GetRasterInfo(h, 3, 1, C.byref(info)) == 0 and lib.GetRasterInfo(None, 0, 1, C.byref(info)) == -1,
              "pick out of range")
        lib.Free(h)
    for name in ("grey.png", "pal.png"):
        h = loaded(name)
        image = Image.open(os.path.join(media, name))
        info = RasterInfo()
        lib.GetRasterInfo(h, 0, 1, C.byref(info))
        check(info.rowBytes == 8, "row bytes of " + name)
        buf = C.create_string_buffer(info.rowBytes * info.height)
        check(lib.GetMediaData(h, 0, 1, buf) == 0, "data " + name)
        rows = [list(buf.raw[y * info.rowBytes:y * info.rowBytes + info.width]) for y in range(info.height)]
        check(rows == [[image.getpixel((x, y)) for x in range(image.width)] for y in range(image.height)],
              "indices of " + name)
        colours = (C.c_uint32 * 256)()
        check(lib.GetPaletteData(h, 0, 1, colours) == 0, "palette of " + name)
        rgb = image.convert("RGB")
        r, g, b, a = (C.c_int32() for _ in range(4))
        lib.GetColor(h, 0, 1, 1, 1, C.byref(r), C.byref(g), C.byref(b), C.byref(a))
        check((r.value, g.value, b.value) == rgb.getpixel((1, 1)), "colour of " + name)
        if name == "pal.png":
            check(colours[0] == 0xFF102030, "first palette entry %x" % colours[0])
        lib.Free(h)
    # A layered document: each layer's name, blend, opacity and visibility as psd-tools reads them.
    from psd_tools import PSDImage
    h = C.c_void_p()
    lib.RunScript(C.byref(h), "load( name='read:/layers.psd', Collapsed=false )")
    check(lib.GetErrorCode(h) == 0, "load layers.psd: %r" % text(lib, lib.GetErrorString(h)))
    blends = {"normal": "Normal", "multiply": "Multiply"}
    for k, layer in enumerate(PSDImage.open(os.path.join(media, "layers.psd"))):
        info = LayerInfo()
        check(lib.GetLayerInfo(h, k, C.byref(info)) == 0, "layer info %d" % k)
        seen = (text(lib, info.name), text(lib, info.blendMode), info.opacity, info.visible)
        wanted = (layer.name, blends[layer.blend_mode.name.lower()], layer.opacity, int(layer.visible))
        check(seen == wanted, "layer %d: %r against %r" % (k, seen, wanted))
    check(lib.GetLayerInfo(h, 2, C.byref(LayerInfo())) == REFUSED, "no third layer")
    lib.Free(h)
    h = loaded("anim.gif")
    delays = subprocess.run(["identify", "-format", "%T,", os.path.join(media, "anim.gif")], capture_output=True,
                            text=True).stdout.strip(",").split(",")
    for k, delay in enumerate(delays, start=1):
        info = FrameInfo()
        check(lib.GetFrameInfo(h, k, C.byref(info)) == REFUSED, "frame info answers 0xffff")
        check(info.timeBase > 0 and info.duration * 100 == int(delay) * info.timeBase,
              "frame %d: %d/%d against %s" % (k, info.duration, info.timeBase, delay))
    info = FrameInfo()
    lib.GetFrameInfo(h, len(delays) + 1, C.byref(info))
    check(info.duration == -1, "frame past the end")
    lib.Free(h)
    lib.Free(h)  # a second Free does nothing
    check(text(lib, lib.ConvertExtensionToFileType(".JPG")) == "JPEG", "JPG is JPEG")
    check(text(lib, lib.ConvertExtensionToFileType(".nothing")) == "", "unknown extension")


def small_exports(lib, root):
    check(".png" in text(lib, lib.GetExtensions()).split(","), "readable extensions")
    xml = text(lib, lib.GetFunctionHelpXML())
    xml_path = os.path.join(root, "help.xml")
    with open(xml_path, "w", encoding="utf-16") as f:
        f.write(xml)
    check(subprocess.run(["xmllint", "--noout", xml_path], env=TOOL_ENV).returncode == 0, "help passes xmllint")
    native = text(lib, lib.ConvertVirtualToFullPath("write:/ide/x.jpg"))
    back = text(lib, lib.ConvertFullPathToVirtual(native, 0)) if native else None
    check(back is not None and text(lib, lib.ConvertVirtualToFullPath(back)) == native,
          "paths round-trip: %r %r" % (native, back))
    check(lib.SetProperty("local.IdeProbe", "kept") == 0, "set property")
    check(text(lib, lib.GetProperty("local.IdeProbe")) == "kept", "property read")
    check(text(lib, lib.GetProperty("local.NoSuchKey")) == "", "missing property")
    check(lib.WriteProperties() == 0, "write properties")
    # The C host, a new process, reads it back.


def main():
    root = tempfile.mkdtemp(prefix="velumi-ide-")
    os.chmod(root, 0o755)
    os.environ["XDG_DATA_HOME"] = os.path.join(root, "data")
    os.environ["TMPDIR"] = os.path.join(root, "tmp")
    TOOL_ENV.update(XDG_DATA_HOME=os.environ["XDG_DATA_HOME"], TMPDIR=os.environ["TMPDIR"])
    media = make_tree(root)
    lib = load_engine()
    check(lib.Initialize(os.path.join(root, "props")) == 0, "Initialize")
    check(lib.Initialize(os.path.join(root, "props")) == 0, "second Initialize")
    debug_run(lib, root, media)
    trace_run(lib, root)
    media_exports(lib, media)
    small_exports(lib, root)
    try:
        host = subprocess.run([C_HOST, os.path.join(root, "props"), "/rhost/dbg.dct?nc=1"], env=TOOL_ENV, timeout=120)
        check(host.returncode == 0, "the C host's checks")
    except subprocess.TimeoutExpired:
        check(False, "the C host ended in time")
    subprocess.run(["rm", "-rf", root])
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
