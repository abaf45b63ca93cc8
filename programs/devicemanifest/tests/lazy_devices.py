"""A device the runner loads at its first use behaves as one loaded at start.

Usage: lazy_devices.py RENDERHOST DEVICES. DEVICES is the build's devices folder with the
manifest the recording host wrote. Each script of CASES runs twice, with DEVICES (the
devices the manifest marks lazy wait for their first use) and with a folder of links to
the same devices and no manifest (every device loads at start); standard output and the
files the script wrote must be the same. Then LD_DEBUG=files shows which device files an
empty script maps: none of the lazy ones, unless the manifest's row is stale or missing,
or the manifest is damaged. The pictures come from ImageMagick, the PDF with text from
Ghostscript's ps2pdf; the remote mount reads from Python's http.server on 127.0.0.1."""

import functools
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

# The listings of the runner (the command document, the formats), with the empty script.
LISTINGS = [["-info", "x"], ["-info", "f"]]

# name, script. The scripts run in a folder holding pic.gif, pic.png, pic.sgi, gif.bin (a
# GIF without its extension), png.dat (a PNG under an extension no format claims) and
# text.pdf (a page of text); SERVER stands for the address of a web server that serves
# them, which the runs mount as "http".
CASES = [
    ("nothing", ""),
    ("format by name", """
var m = new Media();
m.load(name: "gif.bin", type: "GIF");
print(m.getWidth() + " x " + m.getHeight() + " " + m.getImageFormat() + "\\n");
m.save(name: "out.bin", type: "GIF");
var sgi = new Media();
sgi.load(name: "pic.sgi");
print(sgi.getWidth() + " x " + sgi.getHeight() + "\\n");
"""),
    ("format by extension", """
var m = new Media();
m.load(name: "pic.gif");
print(m.getWidth() + " x " + m.getHeight() + " " + m.getPixelFormat() + "\\n");
m.reduce(BW: true, dither: 9);
m.save(name: "out.wbmp");
var again = new Media();
again.load(name: "out.wbmp");
print(again.getWidth() + " x " + again.getHeight() + "\\n");
"""),
    ("format by content", """
var m = new Media();
m.load(name: "png.dat", Detect: true);
print(m.getWidth() + " x " + m.getHeight() + " " + m.getImageFormat() + "\\n");
m.save(name: "out.jpg", Quality: 80);
"""),
    ("device command", """
var m = new Media();
m.makeCanvas(Width: 4, Height: 4);
print("[" + m.aiAvailability() + "]\\n");
try { m.digimarcEmbed(Distributor: 1); } catch (e) { print("refused: " + e + "\\n"); }
"""),
    ("script class", """
var curve = new Cubic(3, [0, 128, 255], [0, 160, 255]);
print(curve.getValue(64).toFixed(1) + " " + curve.getValue(192).toFixed(1) + "\\n");
"""),
    ("script classes: the global's names before any is used, then each class", """
var names = Object.getOwnPropertyNames(this);
print(names.join(",") + "\\n");
print(Object.keys(this).join(",") + "\\n");
print(typeof Gleaner + " " + typeof Cubic + " " + ("Cubic" in this) + "\\n");
var d = Object.getOwnPropertyDescriptor(this, "Gleaner");
print(d.writable + " " + d.enumerable + " " + d.configurable + "\\n");
var text = new Gleaner("text.pdf");
print((text instanceof Gleaner) + " [" + text.getEntireText().trim() + "]\\n");
var curve = new Cubic(3, [0, 128, 255], [0, 160, 255]);
print((curve instanceof Cubic) + " " + Cubic.name + " " + Object.getPrototypeOf(curve).constructor.name + "\\n");
var misuses = [function () { return new Gleaner(); }, function () { return Cubic(1, 2); },
               function () { return Gleaner.prototype.getText.call({}, 1); }, function () { return new Gleanr("x"); }];
for (var i = 0; i < misuses.length; i++) {
    try { print("no error: " + misuses[i]() + "\\n"); } catch (e) { print(e.name + ": " + e.message + "\\n"); }
}
"""),
    ("script class first touched by a listing; the mount table", """
print(System.getVFSInfo());
var all = Object.getOwnPropertyNames(this);
print(all.indexOf("Cubic") + " " + all.indexOf("Gleaner") + " " + all.length + "\\n");
print(new Cubic(3, [0, 255, 255], [0, 255, 255]).getValue(100) + "\\n");
"""),
    ("remote file through the http mount", """
var m = new Media();
m.load(name: "SERVER/pic.png");
print(m.getWidth() + " x " + m.getHeight() + " " + new File("SERVER/pic.gif").exists() + "\\n");
m.save(name: "copy.png");
try { new Media().load(name: "SERVER/missing.png"); } catch (e) { print(e.message.split("\\n")[0] + "\\n"); }
try { new Media().load(name: "ftp://127.0.0.1:1/none.png"); } catch (e) { print(e.message.split("\\n")[0] + "\\n"); }
print(new File("_FarshareCache_:/none.txt").exists() + "\\n");
"""),
    ("unknown command", """
var m = new Media();
m.makeCanvas(Width: 4, Height: 4);
try { m.noSuchCommand(); } catch (e) { print("refused: " + e + "\\n"); }
"""),
    ("listing after a late device", """
var m = new Media();
m.load(name: "pic.gif");
m.info(All: true);
"""),
]


def run(renderhost, devices, folder, script, extra_env=None, arguments=(), settings_text=""):
    """renderhost -scriv with the devices folder (and the settings' lines), in folder, the
    arguments, then the script; (exit code, output)."""
    settings = os.path.join(folder, "props")
    os.makedirs(settings, exist_ok=True)
    with open(os.path.join(settings, "local.properties"), "w", encoding="utf-8") as out:
        out.write("ExternalDevicePath=%s\n%s" % (devices, settings_text))
    path = os.path.join(folder, "case.dct")
    with open(path, "w", encoding="utf-8") as out:
        out.write(script)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"), TMPDIR=folder)
    env.update(extra_env or {})
    command = [renderhost, "-scriv", "-propdir", settings] + list(arguments) + ["-wd", folder, path]
    done = subprocess.run(command, cwd=folder, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False, timeout=600)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def files_of(folder):
    """The bytes of the files a case wrote (what it started with left out)."""
    given = {"pic.gif", "pic.png", "pic.sgi", "gif.bin", "png.dat", "text.pdf", "case.dct"}
    found = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name not in given and os.path.isfile(path):
            with open(path, "rb") as data:
                found[name] = data.read()
    return found


def make_pictures(folder):
    for name, drawing in (("pic.gif", ["-size", "7x5", "gradient:red-blue", "-colors", "8"]),
                       ("pic.png", ["-size", "6x3", "gradient:green-white"]),
                       ("pic.sgi", ["-size", "5x4", "gradient:black-yellow"])):
        subprocess.run(["convert"] + drawing + [os.path.join(folder, name)], check=True)
    shutil.copy(os.path.join(folder, "pic.gif"), os.path.join(folder, "gif.bin"))
    shutil.copy(os.path.join(folder, "pic.png"), os.path.join(folder, "png.dat"))
    postscript = os.path.join(folder, "text.ps")
    with open(postscript, "w", encoding="ascii") as out:
        out.write("%!PS\n/Helvetica findfont 14 scalefont setfont 72 700 moveto (Lazy pages) show showpage\n")
    subprocess.run(["ps2pdf", postscript, os.path.join(folder, "text.pdf")], check=True)
    os.remove(postscript)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def start_server(folder):
    """A web server on 127.0.0.1 serving the folder's files; (server, its address)."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d" % server.server_address[1]

def linked_folder(devices, target, manifest=None, mode=0o644):
    """A folder of links to the devices folder's files, with the manifest text (none without) in a file
    of that mode."""
    os.makedirs(target)
    os.chmod(target, 0o700)
    for name in os.listdir(devices):  # the devices and their helper programs
        if name != "devices.manifest":
            os.symlink(os.path.join(devices, name), os.path.join(target, name))
    if manifest is not None:
        with open(os.path.join(target, "devices.manifest"), "w", encoding="utf-8") as out:
            out.write(manifest)
        os.chmod(os.path.join(target, "devices.manifest"), mode)
    return target


def mapped_devices(renderhost, devices, folder):
    """The device files an empty script maps, and the run's output."""
    os.makedirs(folder)
    code, output = run(renderhost, devices, folder, "", {"LD_DEBUG": "files"})
    if code != 0:
        raise SystemExit("an empty script failed (%d):\n%s" % (code, output[-3000:]))
    names = set()
    for line in output.splitlines():
        if "file=" in line and ".pdv" in line:
            path = line.split("file=", 1)[1].split()[0]
            names.add(os.path.basename(path))
    return names, output


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    renderhost = os.path.abspath(argv[1])
    devices = os.path.abspath(argv[2])
    with open(os.path.join(devices, "devices.manifest"), encoding="utf-8") as data:
        manifest = data.read()
    rows = [line.split("\t") for line in manifest.splitlines()[1:]]
    lazy = {row[0] for row in rows if row[3] == "lazy"}
    if not {"Gif.pdv", "Wbmp.pdv", "Sgi.pdv", "Rasterloom.pdv", "Dreamloom.pdv", "Cubic.pdv", "Gleaner.pdv",
            "Farshare.pdv"} <= lazy:
        sys.exit("the manifest does not mark the plain format, script class and remote file devices lazy:\n" + manifest)
    faults = []
    with tempfile.TemporaryDirectory(prefix="velumi-lazy-") as root:
        served = os.path.join(root, "served")
        os.makedirs(served)
        make_pictures(served)
        server, address = start_server(served)
        # The cases that read from the server mount it (the others leave the remote file
        # system's device waiting); each run has its own cache, so every run downloads.
        mount = "filesystem.farshare.http.AllowedHosts=127.0.0.1\nLogLevel=error\n"
        eager = linked_folder(devices, os.path.join(root, "eager"))
        for index, arguments in enumerate(LISTINGS):
            shown = []
            for mode, folder in (("lazy", devices), ("eager", eager)):
                work = os.path.join(root, "listing%d-%s" % (index, mode))
                os.makedirs(work)
                code, output = run(renderhost, folder, work, "", arguments=arguments)
                shown.append((code, output.replace(folder, "DEVICES").replace(work, "WORK")))
            if shown[0] != shown[1] or shown[0][0] != 0 or len(shown[0][1]) < 1000:
                faults.append("%s: lazy (%d, %d characters) and eager (%d, %d characters) listings differ" % (
                    " ".join(arguments), shown[0][0], len(shown[0][1]), shown[1][0], len(shown[1][1])))
        for index, (name, script) in enumerate(CASES):
            results = []
            for mode, folder in (("lazy", devices), ("eager", eager)):
                work = os.path.join(root, "case%d-%s" % (index, mode))
                os.makedirs(work)
                make_pictures(work)
                code, output = run(renderhost, folder, work, script.replace("SERVER", address),
                                   settings_text=mount if "SERVER" in script else "")
                results.append((code, output.replace(folder, "DEVICES").replace(work, "WORK"), files_of(work)))
            if results[0] != results[1]:
                faults.append("%s: lazy and eager runs differ\n--- lazy (%d)\n%s\n--- eager (%d)\n%s\nfiles %s / %s" % (
                    name, results[0][0], results[0][1][-2000:], results[1][0], results[1][1][-2000:],
                    sorted(results[0][2]), sorted(results[1][2])))
            elif results[0][0] != 0:
                faults.append("%s: failed (%d)\n%s" % (name, results[0][0], results[0][1][-2000:]))

        # What an empty script maps: (case, manifest text, its mode, devices that must load
        # at start, devices that must not, words the output must hold).
        gif_row = next(row for row in rows if row[0] == "Gif.pdv")
        stale = manifest.replace("\t".join(gif_row[:3]), "\t".join([gif_row[0], str(int(gif_row[1]) + 1), gif_row[2]]))
        missing = "\n".join(line for line in manifest.splitlines() if not line.startswith("Wbmp.pdv\t")) + "\n"
        damaged = manifest.replace("\tlazy\t", "\tsoon\t", 1)
        checks = [
            ("manifest as built", manifest, 0o644, set(), lazy, []),
            ("stale row", stale, 0o644, {"Gif.pdv"}, lazy - {"Gif.pdv"}, []),
            ("row missing", missing, 0o644, {"Wbmp.pdv"}, lazy - {"Wbmp.pdv"}, []),
            ("damaged manifest", damaged, 0o644, lazy, set(), ["is damaged: every device loads at start"]),
            ("manifest others may write", manifest, 0o666, lazy, set(), ["can be written by others"]),
        ]
        for index, (name, text, mode, loaded, unloaded, words) in enumerate(checks):
            folder = linked_folder(devices, os.path.join(root, "maps%d" % index), text, mode)
            mapped, output = mapped_devices(renderhost, folder, os.path.join(root, "mapsrun%d" % index))
            if not loaded <= mapped or mapped & unloaded:
                faults.append("%s: an empty script mapped %s; expected %s and none of %s" % (
                    name, sorted(mapped), sorted(loaded), sorted(unloaded)))
            for word in words:
                if word not in output:
                    faults.append("%s: no %r in the output:\n%s" % (name, word, output[-1500:]))
        server.shutdown()
    if faults:
        sys.exit("\n\n".join(faults))
    print("lazy and eager devices behave alike")


if __name__ == "__main__":
    main(sys.argv)
