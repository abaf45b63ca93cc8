#!/usr/bin/env bash
# The hot-folder example as a user sets it up: a copy of the shipped configuration with a
# free port and one configured folder holding examples/hotfolder/^thumbnails.dct, the real
# server with one worker, pictures (and a broken one, a file of no known format and a text
# file) dropped into the folder; checks with Pillow what lands in its ^Thumbnails folder. DEVICES names the
# devices folder when it is not the shipped one (a sanitizer build keeps its own).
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
printf 'not a job\n' >"$thumbs/notes.txt"
# A file of no known format: its note names no list of formats.
printf '# Notes\n\nNo picture here.\n' >"$thumbs/notes.md"

for _ in $(seq 1200); do
  [ -f "$thumbs/^Thumbnails/input.jpg" ] && [ -f "$thumbs/^Thumbnails/tall/upright.jpg" ] &&
    [ -f "$thumbs/^Thumbnails/broken.failed.txt" ] && [ -f "$thumbs/^Thumbnails/notes.failed.txt" ] && break
  kill -0 "$server" 2>/dev/null || fail "the server ended"
  sleep 0.1
done
/usr/bin/python3 - "$thumbs" <<'PY' || fail "the results are not what the example promises"
import os, sys
from PIL import Image
folder = sys.argv[1]
for name, size in (("input.jpg", (100, 75)), ("tall/upright.jpg", (75, 100))):
    im = Image.open(os.path.join(folder, "^Thumbnails", name))
    assert im.format == "JPEG" and im.size == size, (name, im.format, im.size)
for name, why in (("broken", "File Type Wrong: "), ("notes", "No format found for file: ")):
    failed = open(os.path.join(folder, "^Thumbnails", name + ".failed.txt"), encoding="utf-8").read()
    assert failed.startswith(name + ".") and why in failed, failed
    assert failed.count("\n") == 1 and len(failed) < 200 and "formats that" not in failed, failed
for name in ("input.jpg", "broken.bmp", "notes.txt", "notes.md", "tall/upright.jpg"):
    assert os.path.exists(os.path.join(folder, "^Processed", "1", name)), name
    assert not os.path.exists(os.path.join(folder, name)), name
assert not os.path.exists(os.path.join(folder, "^Thumbnails", "notes.jpg"))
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
