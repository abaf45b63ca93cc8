#!/usr/bin/env bash
# The hot-folder example as a user sets it up: a copy of the shipped configuration with a
# free port and one configured folder holding examples/hotfolder/^thumbnails.dct, the real
# server with one worker, files dropped into the folder (pictures, two of one name but their
# extension, a 300-page PDF, a broken picture, files of no known format, a picture whose
# thumbnail cannot be saved and a text file); checks with Pillow what lands in its
# ^Thumbnails folder. DEVICES names the devices folder when it is not the shipped one (a
# sanitizer build keeps its own).
#   bash examples/hotfolder-smoke.sh BUILD/bin/renderhost [DEVICES]
set -euo pipefail
renderhost=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-hotfolder-XXXXXX")
server=""
finish() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    kill -KILL "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
export XDG_DATA_HOME=$work/data
fail() {
  echo "FAIL hotfolder: $*"
  [ -f "$work/server.txt" ] && cat "$work/server.txt"
  find "$work/thumbs" | sort
  cat "$thumbs/^Thumbnails"/*.txt 2>/dev/null || true
  exit 1
}

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
thumbs=$work/thumbs
mkdir -p "$thumbs"
cp "$here/hotfolder/^thumbnails.dct" "$thumbs/"
cp -r "$(realpath "$(dirname "$renderhost")/../../Properties")" "$work/props"
{
  printf '\nMediaSocketPort=%s\nExecutionThreadPriorities=1\n' "$port"
  printf 'HotFolder.Thumbs.path=%s\nHotFolder.Thumbs.Arguments=100\n' "$thumbs"
  printf 'HotFolderNoActivityDelay=1\nHotFolderUpdateDelay=1\n'
  # Room for these pictures and a page or two of a document, not for a long document's
  # every page: what a host's memory shared by the shipped eight workers comes to.
  printf 'MaxRasterMemory=67108864\n'
  if [ $# -ge 2 ]; then printf 'ExternalDevicePath=%s\n' "$(realpath "$2")"; fi
} >>"$work/props/local.properties"

"$renderhost" -p "$work/props" >"$work/server.txt" 2>&1 &
server=$!
for _ in $(seq 600); do
  grep -q '^Renderhost ready' "$work/server.txt" && break
  kill -0 "$server" 2>/dev/null || fail "the server did not start"
  sleep 0.1
done
grep -q '^Renderhost ready' "$work/server.txt" || fail "the server was not ready within 60 s"

bash "$here/make-inputs.sh" "$work/inputs" >/dev/null
mkdir -p "$thumbs/tall"
convert "$work/inputs/input.jpg" -rotate 90 "$thumbs/tall/upright.jpg"
cp "$work/inputs/input.jpg" "$work/inputs/broken.bmp" "$thumbs/"
# Two pictures of one name but their extension: two thumbnails.
convert -size 40x30 xc:'#ff0000' "$thumbs/pic.jpg"
convert -size 40x30 xc:'#0000ff' "$thumbs/pic.png"
# A 300-page Letter document whose first page alone is red: its thumbnail is of that page,
# and the whole document does not fit the worker's raster memory.
{
  printf '<< /PageSize [612 792] >> setpagedevice\n'
  printf '1 0 0 setrgbcolor 0 0 612 792 rectfill showpage\n'
  printf '299 { 0 0 1 setrgbcolor 0 0 612 792 rectfill showpage } repeat\n'
} | gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$thumbs/long.pdf" -
# A picture that loads but cannot be saved: a folder already stands where its thumbnail goes.
convert -size 40x30 xc:'#00ff00' "$thumbs/taken.png"
mkdir -p "$thumbs/^Thumbnails/taken.png.thumb.jpg"
printf 'not a job\n' >"$thumbs/notes.txt"
# Files of no known format: each its own note, which names no list of formats.
printf '# Notes\n\nNo picture here.\n' >"$thumbs/notes.md"
printf 'No picture here either.\n' >"$thumbs/notes"

/usr/bin/python3 - "$thumbs" "$server" <<'PY' || fail "the results are not what the example promises"
import os, sys, time
from PIL import Image, ImageStat
folder, server = sys.argv[1], int(sys.argv[2])
out = os.path.join(folder, "^Thumbnails")
# Each dropped file and what it gives: (thumbnail size, its colour or None) or the note's
# reason.
made = {
    "input.jpg": ((100, 75), None),
    "tall/upright.jpg": ((75, 100), None),
    "pic.jpg": ((100, 75), (255, 0, 0)),
    "pic.png": ((100, 75), (0, 0, 255)),
    "long.pdf": ((77, 100), (255, 0, 0)),
}
failed = {
    "broken.bmp": "File Type Wrong: ",
    "notes.md": "No format found for file: ",
    "notes": "No format found for file: ",
    "taken.png": "Cannot write _hf_local_Thumbs:/^Thumbnails/taken.png.thumb.jpg",
}
dropped = list(made) + list(failed)


def given(name):
    """What a dropped file has given once its output is whole: "thumbnail", "note" or None."""
    try:
        with open(os.path.join(out, name + ".failed.txt"), encoding="utf-8") as note:
            if note.read().endswith("\n"):
                return "note"
    except FileNotFoundError:
        pass
    try:
        with Image.open(os.path.join(out, name + ".thumb.jpg")) as im:
            im.load()
        return "thumbnail"
    except (OSError, SyntaxError):
        return None


# The batch is done when every file has given its output; the server ending first fails at
# once, and a run that is still short of them well inside the test's own time limit says
# which.
give_up = time.monotonic() + 240
while not all(given(name) for name in dropped):
    os.kill(server, 0)
    assert time.monotonic() < give_up, [name for name in dropped if not given(name)]
    time.sleep(0.1)
for name in dropped:
    expected = "thumbnail" if name in made else "note"
    note = os.path.join(out, name + ".failed.txt")
    assert given(name) == expected, (name, expected, open(note).read() if os.path.exists(note) else None)
for name, (size, colour) in made.items():
    im = Image.open(os.path.join(out, name + ".thumb.jpg"))
    assert im.format == "JPEG" and im.size == size, (name, im.format, im.size)
    if colour:
        mean = ImageStat.Stat(im.convert("RGB")).mean
        assert all(abs(m - c) < 40 for m, c in zip(mean, colour)), (name, mean)
for name, why in failed.items():
    note = open(os.path.join(out, name + ".failed.txt"), encoding="utf-8").read()
    assert note.startswith(name + ": ") and why in note, note
    assert note.count("\n") == 1 and len(note) < 300 and "formats that" not in note, note
for name in dropped + ["notes.txt"]:
    assert os.path.exists(os.path.join(folder, "^Processed", "1", name)), name
    assert not os.path.exists(os.path.join(folder, name)), name
assert sorted(os.listdir(out)) == sorted(
    [name + ".thumb.jpg" for name in made if "/" not in name] + ["taken.png.thumb.jpg", "tall"] +
    [name + ".failed.txt" for name in failed]), sorted(os.listdir(out))
assert os.path.isdir(os.path.join(out, "taken.png.thumb.jpg"))
assert os.path.exists(os.path.join(folder, "^thumbnails.dct"))
PY

kill -TERM "$server"
set +e
wait "$server"
status=$?
set -e
server=""
[ "$status" -eq 0 ] || fail "the server stopped with exit code $status"
echo "ok   hotfolder"
