#!/usr/bin/env python3
"""Runs the Ductus examples of the user's guides, so that what they show is true.

    python3 scripts/checks/doc-examples.py RENDERHOST DEVICES DOC.md...

Every fenced block marked `ductus` runs with `renderhost -scriv` in one folder per guide,
in order (a block may load what an earlier one saved), with the example input pictures of
examples/make-inputs.sh there. It must exit 0; when a block marked `output` follows it,
what it prints must be that text exactly. A comment line "<!-- prints as JSON what this
prints: COMMAND -->" right after a block (before its output block, if any) runs COMMAND
(words split as a shell would, no shell) in the folder once the block ran, and the block
must print that command's output as one JSON string and a line feed, its every line ended
by a line feed (the last one too): a missing program fails. A block marked `properties` adds its lines to
local.properties for the guide's blocks after it. While a guide runs, its folder is served
over HTTP on 127.0.0.1 (the remote-file examples read from it): the address
127.0.0.1:8080 in a block stands for that server's. Exit code 0 when every block passes.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)
SAME_AS = re.compile(r"^<!-- prints as JSON what this prints: (.+?) -->$", re.M)


# The address the guides' remote-file examples name; the checker's own server takes its place.
SHOWN_ADDRESS = "127.0.0.1:8080"


def blocks(text):
    """(kind, line, code, expected output or None, command whose output it prints or None) of
    each ductus and properties block."""
    found = list(FENCE.finditer(text))
    for i, match in enumerate(found):
        if match.group(1) not in ("ductus", "properties"):
            continue
        between = text[match.end():found[i + 1].start() if i + 1 < len(found) else len(text)]
        same = SAME_AS.match(between.lstrip("\n"))
        if same:
            between = between.lstrip("\n")[same.end():]
        expected = None
        if i + 1 < len(found) and found[i + 1].group(1) == "output" and between.strip() == "":
            expected = found[i + 1].group(2)
        yield (match.group(1), text.count("\n", 0, match.start()) + 1, match.group(2), expected,
               shlex.split(same.group(1)) if same else None)


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder):
    """A loopback HTTP server of folder on a free port, on a thread of its own."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), partial(QuietHandler, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    renderhost, devices = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    failed = 0
    work = tempfile.mkdtemp(prefix="velumi-doc-examples-")
    try:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        for doc in argv[3:]:
            folder = os.path.join(work, os.path.basename(doc))
            subprocess.run(["bash", os.path.join(root, "examples", "make-inputs.sh"), folder],
                           check=True, stdout=subprocess.DEVNULL)
            # Each guide starts from the shipped settings; its properties blocks add to them.
            props = os.path.join(work, "props-" + os.path.basename(doc))
            shutil.copytree(os.path.join(os.path.dirname(renderhost), "..", "..", "Properties"), props)
            with open(os.path.join(props, "local.properties"), "a", encoding="utf-8") as out:
                out.write("\nExternalDevicePath=%s\n" % devices)
            server = serve(folder)
            address = "127.0.0.1:%d" % server.server_address[1]
            with open(doc, encoding="utf-8") as f:
                text = f.read()
            count = 0
            for kind, line, code, expected, same_as in blocks(text):
                code = code.replace(SHOWN_ADDRESS, address)
                if kind == "properties":
                    with open(os.path.join(props, "local.properties"), "a", encoding="utf-8") as out:
                        out.write("\n" + code)
                    continue
                count += 1
                script = os.path.join(folder, "example-%d.dct" % line)
                with open(script, "w", encoding="utf-8") as out:
                    out.write(code)
                run = subprocess.run([renderhost, "-scriv", "-propdir", props, "-wd", folder, script], cwd=folder,
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
                out = run.stdout.decode("utf-8", "replace").replace(address, SHOWN_ADDRESS)
                if run.returncode != 0:
                    print("FAIL %s:%d exit %d\n%s" % (doc, line, run.returncode, out))
                    failed += 1
                elif expected is not None and out != expected:
                    print("FAIL %s:%d printed\n%s--- the guide says\n%s" % (doc, line, out, expected))
                    failed += 1
                if run.returncode == 0 and same_as is not None:
                    try:
                        tool = subprocess.run(same_as, cwd=folder, env=env, stdout=subprocess.PIPE, timeout=120)
                        wanted = tool.stdout.decode("utf-8") if tool.returncode == 0 else None
                    except OSError as e:
                        wanted, tool = None, e
                    if wanted is not None:
                        wanted = json.dumps(wanted if wanted.endswith("\n") else wanted + "\n",
                                            ensure_ascii=False) + "\n"
                    if wanted is None or out != wanted:
                        print("FAIL %s:%d printed\n%s--- %s gave\n%s" % (
                            doc, line, out, " ".join(same_as), wanted if wanted is not None else tool))
                        failed += 1
            server.shutdown()
            server.server_close()
            print("%s: %d examples, %s" % (doc, count, "some failed" if failed else "all ran as shown"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
