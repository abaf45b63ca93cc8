#!/usr/bin/python3
"""The Java IDE's native methods as a JVM meets them: IdeDriver (compiled by the build) runs
under java -Xcheck:jni, and what it read is checked against Pillow, ImageMagick, jpgicc,
cmp, stat and rhclient. No JNI warning may appear.

The JVM starts with the JDK's signal-chaining library preloaded: the script engine installs
its own SIGSEGV and SIGILL handlers, which the JVM needs as well; chained, both see them
and -Xcheck:jni reports no replaced handler. A sanitizer build preloads its runtime too.

Usage: java_host_test.py <libpixmill.so> <Sys folder> <Devices folder> <classes> <JDK> <rhclient>
       java_host_test.py --twins <libpixmill.so> <properties folder> <native path>  (the C answers)
"""
import filecmp
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

from PIL import Image

if len(sys.argv) == 5 and sys.argv[1] == "--twins":
    LIB = sys.argv[2]
else:
    LIB, SYS_DIR, DEVICES, CLASSES, JDK, RHCLIENT = sys.argv[1:7]
failures = []
block_centres = []  # one pixel inside each flat block of the CMYK JPEG
TOOL_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
JNI_WARNING = ("WARNING in native method", "WARNING: JNI", "FATAL ERROR in native method", "JNI local refs")


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_tree(root, devices, port):
    media = os.path.join(root, "data", "velumi", "Media")
    for folder in (media, "scripts", "props", "tmp", "out"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    with open(os.path.join(root, "props", "local.properties"), "w") as f:
        f.write("ScriptsPath=%s\nSysPath=%s\nExternalDevicePath=%s\nIdeProbe=initial\n"
                "MediaSocketPort=%d\nMediaSocketBindAddress=127.0.0.1\nSystemMonitorPort=%d\nTempPath=%s\n"
                "ExecutionThreadPriorities=+1\n" % (
                    os.path.join(root, "scripts"), SYS_DIR, devices, port, free_port(), os.path.join(root, "tmp")))
    with open(os.path.join(root, "props", "global.properties"), "w") as f:
        f.write("Huewarden.DefaultRGBProfile=sRGB.icc\nHuewarden.DefaultCMYKProfile=ghostscript/default_cmyk.icc\n"
                "Huewarden.DefaultRenderingIntent=Perceptual\nMaximumExecutionTime=60\n")
    scripts = {
        "dbg.dct": "function f(a, b) {\n"
                   "  var count = 5, label = 'x', flag = true, m = new Media();\n"
                   "  m.load(name: 'rgb.png'); print('first ' + count + ' ' + label + ' ' + flag);\n"
                   "  print('second ' + count + ' ' + label + ' ' + flag + ' ' + o.p.q);\n"
                   "  return count;\n"
                   "}\n"
                   "var g1 = 1, o = {p: {q: 7}};\n"
                   "f(1, 'x');\n",
        "ok.dct": "var m = new Media();\nm.load(name: 'rgb.png');\nresp.setMedia(m);\n"
                  "resp.setSaveParameters(type: 'png');\n",
        "fail.dct": "error('refused on purpose');\n",
        "trace.dct": "function f(a) {\n  var b = twice(a);\n  return b;\n}\n#include \"twice.dct\"\nf(1);\n",
        "twice.dct": "function twice(x) {\n  return 2 * x;\n}\n",
    }
    for name, text in scripts.items():
        with open(os.path.join(root, "scripts", name), "w") as f:
            f.write(text)
    return media


def make_images(media):
    for command in (["convert", "-size", "7x5", "gradient:#2060c0-#f0c040", "-depth", "8", "PNG24:rgb.png"],
                    ["convert", "-size", "6x4", "gradient:#ff000080-#00ff00ff", "-depth", "8", "PNG32:rgba.png"]):
        subprocess.run(command, cwd=media, check=True, env=TOOL_ENV)
    pal = Image.new("P", (5, 2))
    pal.putpalette([0x10, 0x20, 0x30, 200, 100, 50, 1, 2, 3] + [0] * (253 * 3))
    pal.putdata([0, 1, 2, 1, 0, 2, 2, 1, 0, 1])
    pal.save(os.path.join(media, "pal.png"))
    # CMYK in flat 16 x 16 blocks on the JPEG's block grid: a quality 100 JPEG of jpgicc's
    # result then decodes within 1 of what it converted.
    cmyk = Image.new("CMYK", (64, 32))
    colours = [(0, 0, 0, 0), (255, 0, 0, 0), (0, 255, 0, 0), (0, 0, 255, 0), (0, 0, 0, 255), (40, 80, 120, 30),
               (200, 10, 90, 60), (128, 128, 128, 128)]
    for k, colour in enumerate(colours):
        x, y = (k % 4) * 16, (k // 4) * 16
        cmyk.paste(colour, (x, y, x + 16, y + 16))
    cmyk.save(os.path.join(media, "cmyk.jpg"), quality=100, subsampling=0)
    block_centres.extend(((k % 4) * 16 + 8, (k // 4) * 16 + 8) for k in range(len(colours)))


def run_java(mode, root, extra_env=None, background=False):
    env = dict(TOOL_ENV)
    preload = [os.path.join(JDK, "lib", "libjsig.so")]
    if os.environ.get("VELUMI_PRELOAD"):
        preload = os.environ["VELUMI_PRELOAD"].split(":") + preload
        env["ASAN_OPTIONS"] = "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0"
    env["LD_PRELOAD"] = ":".join(preload)
    env.update(XDG_DATA_HOME=os.path.join(root, "data"), TMPDIR=os.path.join(root, "tmp"))
    env.update(extra_env or {})
    command = [os.path.join(JDK, "bin", "java"), "-Xcheck:jni", "-Djava.awt.headless=true", "-cp", CLASSES,
               "IdeDriver", mode, LIB, root]
    log = open(os.path.join(root, "out", mode + ".log"), "w+")
    process = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    if background:
        return process, log
    return finish_java(mode, process, log)


def finish_java(mode, process, log, timeout=300):
    try:
        code = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 9)
        code = process.wait()
        check(False, "%s ended in time" % mode)
    log.seek(0)
    text = log.read()
    log.close()
    # The throwing callbacks' stack traces are expected; everything else is shown.
    shown = [line for line in text.splitlines() if not line.startswith("\tat ") and "callback refuses" not in line]
    print("---- java %s (exit %d)\n%s" % (mode, code, "\n".join(shown[-200:])), flush=True)
    check(code == 0, "java %s exits 0" % mode)
    for line in text.splitlines():
        if any(marker in line for marker in JNI_WARNING):
            check(False, "JNI warning in %s: %s" % (mode, line))
    return text


def results(root, mode):
    found = {}
    with open(os.path.join(root, "out", mode + ".txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("\t")
            found[key] = value
    return found


def ints(path):
    with open(path, "rb") as f:
        data = f.read()
    return list(struct.unpack("<%dI" % (len(data) // 4), data))


def magick_bgra(path):
    return subprocess.run(["convert", path, "-depth", "8", "bgra:-"], capture_output=True, check=True,
                          env=TOOL_ENV).stdout


def check_media(root, media, found):
    out = os.path.join(root, "out")
    for name in ("rgb.png", "rgba.png"):
        with open(os.path.join(out, name + ".ints"), "rb") as f:
            check(f.read() == magick_bgra(os.path.join(media, name)), "int[] of %s equals bgra:-" % name)
        px = Image.open(os.path.join(media, name)).convert("RGBA").getpixel((2, 1))
        check(found.get("color " + name) == "%d,%d,%d,%d" % px, "Color of %s: %s vs %r" % (name, found.get("color " + name), px))
        image = Image.open(os.path.join(media, name))
        info = found.get("info " + name, "").split(",")
        check(info[1:3] == [str(image.width), str(image.height)] and info[5] == "-7",
              "info of %s: %r" % (name, info))
        box = subprocess.run(["convert", os.path.join(media, name), "-resize", "4x4", "-format", "%wx%h", "info:"],
                             capture_output=True, text=True, env=TOOL_ENV).stdout
        got = found.get("icon " + name, "0x0").split("x")
        want = box.split("x")
        check(all(abs(int(a) - int(b)) <= 1 for a, b in zip(got, want)), "icon of %s: %r vs %r" % (name, got, want))
    pal = Image.open(os.path.join(media, "pal.png"))
    info = found.get("info pal.png", "").split(",")
    check(info[0] == "5" and info[5] == str(len(pal.getpalette()) // 3), "info of pal.png: %r" % info)
    entries = pal.getpalette()
    want = [entries[3 * i] << 16 | entries[3 * i + 1] << 8 | entries[3 * i + 2] for i in range(len(entries) // 3)]
    check(ints(os.path.join(out, "pal.png.palette")) == want, "palette of pal.png")
    row_bytes = int(info[3])
    with open(os.path.join(out, "pal.png.indices"), "rb") as f:
        data = f.read()
    rows = [list(data[y * row_bytes:y * row_bytes + pal.width]) for y in range(pal.height)]
    check(rows == [[pal.getpixel((x, y)) for x in range(pal.width)] for y in range(pal.height)], "indices of pal.png")
    check(found.get("color pal.png") == "%d,%d,%d,255" % pal.convert("RGB").getpixel((1, 1)), "Color of pal.png")
    # CMYK: jpgicc with the profiles and intent the colour device was given.
    check(found.get("cmyk code") == "0", "CMYK with the colour device: %s" % found.get("cmyk code"))
    reference = os.path.join(root, "tmp", "jpgicc.jpg")
    subprocess.run(["jpgicc", "-i", "/usr/share/color/icc/ghostscript/default_cmyk.icc", "-o",
                    "/usr/share/color/icc/sRGB.icc", "-t", "0", "-q", "100", os.path.join(media, "cmyk.jpg"), reference],
                   check=True, env=TOOL_ENV, stdout=subprocess.DEVNULL)
    ours = ints(os.path.join(out, "cmyk.jpg.ints"))
    theirs = Image.open(reference).convert("RGB")
    check(len(ours) == theirs.width * theirs.height, "CMYK pixel count")
    worst = 0
    for x, y in block_centres:
        value = ours[y * theirs.width + x]
        mine = jpeg_round_trip((value >> 16 & 255, value >> 8 & 255, value & 255))
        worst = max(worst, max(abs(a - b) for a, b in zip(mine, theirs.getpixel((x, y)))))
    # jpgicc's own 8-bit transform and its JPEG's rounding each leave up to 1.
    check(worst <= 2, "CMYK pixels against jpgicc: worst %d" % worst)


def jpeg_round_trip(rgb):
    """The colour as jpgicc's JPEG gives it back: a flat block at quality 100 keeps its
    Y, Cb and Cr, so only their rounding changes the colour (JFIF's transform)."""
    r, g, b = rgb
    y = round(0.299 * r + 0.587 * g + 0.114 * b)
    cb = round(-0.168736 * r - 0.331264 * g + 0.5 * b + 128)
    cr = round(0.5 * r - 0.418688 * g - 0.081312 * b + 128)
    clamp = lambda v: max(0, min(255, round(v)))
    return (clamp(y + 1.402 * (cr - 128)), clamp(y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128)),
            clamp(y + 1.772 * (cb - 128)))


def check_streams(root, found):
    native = found.get("piff native", "")
    st = os.stat(native) if os.path.isfile(native) else None  # before cmp reads it
    check(st and filecmp.cmp(native, os.path.join(root, "out", "piff-expected.bin"), shallow=False),
          "PiffStrm file equals the bytes written")
    if st:
        check(found.get("piff exists") == "true" and found.get("piff size") == str(st.st_size), "exists and size")
        check(found.get("piff moddate") == str(int(st.st_mtime)), "mod date %s vs %d" % (found.get("piff moddate"), st.st_mtime))
        check(found.get("piff accdate") == str(int(st.st_atime)), "access date")
    check(found.get("piff first size") == "3", "the first stream of an object opened twice was closed whole")
    check(found.get("piff refused mode") == "13", "a refused mode answers 13: %s" % found.get("piff refused mode"))
    check(".png" in found.get("extensions", "").split(","), "image extensions")
    check(subprocess.run(["xmllint", "--noout", os.path.join(root, "out", "help.xml")], env=TOOL_ENV).returncode == 0,
          "parameter XML passes xmllint")
    written = [name for name in os.listdir(os.path.join(root, "props")) if name.endswith("_user")]
    check(any("kept" in open(os.path.join(root, "props", name)).read() for name in written),
          "writeProperties wrote the user's value: %r" % written)


def c_twins(props, native):
    """The C exports' answers for the values the Java side was given (run in a process of
    its own: the engine starts once per process)."""
    import ctypes as C
    lib = C.CDLL(LIB)
    for name in ("GetImageExtensions", "GetProperty", "ConvertFullPathToVirtual", "ConvertVirtualToFullPath"):
        getattr(lib, name).restype = C.c_void_p
    lib.GetProperty.argtypes = [C.c_wchar_p]
    lib.ConvertFullPathToVirtual.argtypes = [C.c_wchar_p, C.c_int]
    lib.GlobalFree.argtypes = [C.c_void_p]
    lib.Initialize.argtypes = [C.c_wchar_p]

    def read(pointer):
        value = C.c_wchar_p(pointer).value if pointer else None
        lib.GlobalFree(pointer)
        return value

    if lib.Initialize(props) != 0:
        return 1
    answers = {"extensions": read(lib.GetImageExtensions()), "property": read(lib.GetProperty("local.IdeProbe")),
               "virtual": read(lib.ConvertFullPathToVirtual(native, 0)),
               "virtual exec": read(lib.ConvertFullPathToVirtual(native, 1))}
    for key, value in answers.items():
        print("%s\t%s" % (key, "null" if value is None else value))
    return 0


def check_twins(root, found):
    env = dict(TOOL_ENV, XDG_DATA_HOME=os.path.join(root, "data"), TMPDIR=os.path.join(root, "tmp"))
    if os.environ.get("VELUMI_PRELOAD"):
        env.update(LD_PRELOAD=os.environ["VELUMI_PRELOAD"], ASAN_OPTIONS="detect_leaks=0")
    answer = subprocess.run([sys.executable, __file__, "--twins", LIB, os.path.join(root, "props"), found.get("native", "")],
                            capture_output=True, text=True, env=env, timeout=120)
    check(answer.returncode == 0, "the C twins ran: %s" % answer.stderr[-2000:])
    twins = dict(line.split("\t", 1) for line in answer.stdout.splitlines() if "\t" in line)
    for key in ("extensions", "property", "virtual", "virtual exec"):
        check(key in twins and twins[key] == found.get(key), "%s: Java %r, C %r" % (key, found.get(key), twins.get(key)))


def serve(root, port):
    process, log = run_java("server", root, background=True)
    served = None
    for _ in range(600):
        if process.poll() is not None:
            break
        answer = subprocess.run([RHCLIENT, "-H", "127.0.0.1", "-P", str(port), "ping"], capture_output=True, text=True,
                                env=TOOL_ENV, timeout=30)
        if answer.returncode == 0:
            # The listener answers before the first worker has connected.
            for _ in range(300):
                served = subprocess.run([RHCLIENT, "-H", "127.0.0.1", "-P", str(port), "/rhost/ok.dct?nc=1"],
                                        capture_output=True, text=True, env=TOOL_ENV, timeout=120)
                if "No worker" not in served.stderr:
                    break
                time.sleep(0.2)
            result = served.stdout.strip()
            check(served.returncode == 0 and os.path.isfile(result),
                  "rhclient request: %r %r" % (served.stdout, served.stderr))
            if os.path.isfile(result):
                check(Image.open(result).size == (7, 5), "served image")
            break
        time.sleep(0.2)
    check(served is not None, "the server answered ping")
    open(os.path.join(root, "stop-server"), "w").close()
    finish_java("server", process, log)


def main():
    root = tempfile.mkdtemp(prefix="velumi-java-")
    os.chmod(root, 0o755)
    try:
        port = free_port()
        media = make_tree(root, DEVICES, port)
        make_images(media)
        run_java("main", root)
        found = results(root, "main")
        check_media(root, media, found)
        check_streams(root, found)
        check_twins(root, found)
        # Without the colour device: every device but Huekeeper.
        bare = os.path.join(root, "devices-without-colour")
        os.makedirs(bare)
        for name in os.listdir(DEVICES):
            if not name.startswith("Huekeeper"):
                os.symlink(os.path.join(DEVICES, name), os.path.join(bare, name))
        with open(os.path.join(root, "props", "local.properties")) as f:
            text = f.read()
        with open(os.path.join(root, "props", "local.properties"), "w") as f:
            f.write(text.replace("ExternalDevicePath=%s" % DEVICES, "ExternalDevicePath=%s" % bare))
        run_java("nocms", root)
        with open(os.path.join(root, "props", "local.properties"), "w") as f:
            f.write(text)
        serve(root, port)
    finally:
        if not os.environ.get("VELUMI_KEEP_JAVA_ROOT"):
            shutil.rmtree(root, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(c_twins(sys.argv[3], sys.argv[4]) if sys.argv[1] == "--twins" else main())
