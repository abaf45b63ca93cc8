#!/usr/bin/env python3
"""Runs the example of every pipe command in CommandDocs, so the reference shows calls that work.

    python3 scripts/checks/command-examples.py RENDERHOST DEVICES [COMMANDS.xml]

Each example runs in a script of its own with `renderhost -scriv`, with the installation's
properties (its default font and colour profiles) and the build's devices, after a preamble
that writes the pictures the examples name (photo.jpg, logo.png, mask.png) and leaves `m`
holding photo.jpg. It must exit 0. Exit code 0 when every example ran.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

PREAMBLE = """var m = new Media();
m.makeCanvas(Xs: 320, Ys: 240, FillColor: 0x3366CC, RType: "RGB-24");
m.ellipse(X: 160, Y: 120, Rx: 60, Ry: 40, Fill: true, Color: 0xFFCC00);
m.save(Name: "photo.jpg");
var logo = new Media();
logo.makeCanvas(Xs: 64, Ys: 32, FillColor: 0xFFFFFF);
logo.save(Name: "logo.png");
var mask = new Media();
mask.makeCanvas(Xs: 320, Ys: 240, FillColor: 0x808080, RType: "Gray-8");
mask.save(Name: "mask.png");
m = new Media();
m.load(Name: "photo.jpg");
"""

# Shown in the reference without being run, since what they need is outside the build:
# aiGenerate asks a generation service (local.Dreamloom.HostAndPort) for its pictures, and
# digimarcEmbed needs the watermark kit, which is not installed here (the device registers
# its commands all the same; detecting and reading without the kit answer "no watermark").
NOT_RUN = {"aiGenerate", "digimarcEmbed"}


def examples(path):
    for command in ET.parse(path).getroot().findall("command"):
        yield command.findtext("commandName", "").strip(), command.findtext("example", "").strip()


def run(renderhost, props, work, name, example):
    folder = os.path.join(work, name)
    os.mkdir(folder)
    script = os.path.join(folder, "example.dct")
    with open(script, "w", encoding="utf-8") as out:
        out.write(PREAMBLE + example + "\n")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"), TMPDIR=folder)
    run = subprocess.run([renderhost, "-scriv", "-propdir", props, "-wd", folder, script], cwd=folder, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, check=False)
    if run.returncode != 0:
        return "FAIL %s: exit %d\n  %s\n%s" % (name, run.returncode, example, run.stdout.decode("utf-8", "replace"))
    return None


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    path = argv[3] if len(argv) == 4 else os.path.join(root, "CommandDocs", "commands.xml")
    renderhost, devices = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    todo = [(name, example) for name, example in examples(path) if name not in NOT_RUN]
    missing = [name for name, example in examples(path) if not example]
    work = tempfile.mkdtemp(prefix="velumi-command-examples-")
    try:
        # The installation's properties, as the user's guides' examples run with them.
        props = os.path.join(work, "props")
        shutil.copytree(os.path.join(os.path.dirname(renderhost), "..", "..", "Properties"), props)
        with open(os.path.join(props, "local.properties"), "a", encoding="utf-8") as out:
            out.write("\nExternalDevicePath=%s\n" % devices)
        with ThreadPoolExecutor(max_workers=3) as pool:
            failures = [f for f in pool.map(lambda item: run(renderhost, props, work, *item), todo) if f]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for name in missing:
        failures.append("FAIL %s: no example" % name)
    for failure in failures:
        print(failure)
    print("command examples: %d run, %d shown only, %s" % (len(todo), len(NOT_RUN),
                                                          "some failed" if failures else "all ran"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
