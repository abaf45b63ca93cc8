#!/usr/bin/env python3
"""Runs the example of every pipe command in CommandDocs, so the reference shows calls that work.

    python3 scripts/checks/command-examples.py RENDERHOST DEVICES [COMMANDS.xml]

Each example runs in a script of its own with `renderhost -scriv`, after a preamble that
writes the pictures the examples name (photo.jpg, logo.png, mask.png) and leaves `m`
holding photo.jpg. It must exit 0 and report no error. Exit code 0 when every example ran.
"""
import os
import sys
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import docpage  # noqa: E402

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
# the digimarc commands need the watermark kit, which is not installed here (the device
# registers the commands all the same).
NOT_RUN = {"aiGenerate", "digimarcEmbed", "digimarcDetect", "digimarcRead"}


def examples(path):
    for command in ET.parse(path).getroot().findall("command"):
        yield command.findtext("commandName", "").strip(), command.findtext("example", "").strip()


def run(renderhost, devices, name, example):
    code, out, err = docpage.run_scriv(renderhost, devices, [], script=PREAMBLE + example + "\n")
    # The runner logs a failed call and goes on; a failure's line names the command.
    if code != 0 or "Error" in err or "error" in out.lower():
        return "FAIL %s: exit %d\n  %s\n%s%s" % (name, code, example, out, err)
    return None


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    path = argv[3] if len(argv) == 4 else os.path.join(root, "CommandDocs", "commands.xml")
    renderhost, devices = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    todo = [(name, example) for name, example in examples(path) if name not in NOT_RUN]
    missing = [name for name, example in examples(path) if not example]
    with ThreadPoolExecutor(max_workers=3) as pool:
        failures = [f for f in pool.map(lambda item: run(renderhost, devices, *item), todo) if f]
    for name in missing:
        failures.append("FAIL %s: no example" % name)
    for failure in failures:
        print(failure)
    print("command examples: %d run, %d shown only, %s" % (len(todo), len(NOT_RUN),
                                                          "some failed" if failures else "all ran"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
