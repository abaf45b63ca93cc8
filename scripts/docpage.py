"""What the generated documentation pages share: the runner started in a folder of its
own, so the user's configuration never shapes a page, and a page written or checked
against the kept one."""
import os
import subprocess
import sys
import tempfile


def run_scriv(renderhost, devices, arguments, properties="", script=None):
    """`renderhost -scriv` in a temporary folder with a data root and temporary folder of
    its own; devices names the build's devices folder (with properties, more
    local.properties lines); script, a script's text, is run from that folder after the
    arguments. Gives (exit code, standard output, standard error) as text."""
    with tempfile.TemporaryDirectory(prefix="velumi-doc-") as folder:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"), TMPDIR=folder)
        command = [renderhost, "-scriv"]
        if devices:
            settings = os.path.join(folder, "props")
            os.mkdir(settings)
            with open(os.path.join(settings, "local.properties"), "w", encoding="utf-8") as out:
                out.write("ExternalDevicePath=%s\n" % os.path.abspath(devices))
                out.write(properties)
            command += ["-propdir", settings]
        command += arguments
        if script is not None:
            path = os.path.join(folder, "page.dct")
            with open(path, "w", encoding="utf-8") as out:
                out.write(script)
            command += ["-wd", folder, path]
        run = subprocess.run(command, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             check=False)
    return run.returncode, run.stdout.decode("utf-8"), run.stderr.decode("utf-8", "replace")


def write_or_check(argv, usage, make, name, mismatch):
    """The scripts' command line: `[--check] RENDERHOST PAGE [DEVICES]`. make(renderhost,
    devices, checking) gives the page's text; it is written to PAGE, or with --check
    compared with it, and a difference ends the program with mismatch (which names the
    page as %s)."""
    check = len(argv) > 1 and argv[1] == "--check"
    args = argv[2:] if check else argv[1:]
    if len(args) not in (2, 3):
        sys.exit(usage)
    target = args[1]
    made = make(os.path.abspath(args[0]), args[2] if len(args) == 3 else None, check)
    if not check:
        os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
        with open(target, "w", encoding="utf-8") as out:
            out.write(made)
        return 0
    try:
        with open(target, encoding="utf-8") as kept:
            if kept.read() == made:
                return 0
    except FileNotFoundError:
        pass
    sys.exit("%s: %s" % (name, mismatch % target))
