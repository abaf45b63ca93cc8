#!/usr/bin/env bash
# JPEG thumbnails (320x240, the picture's proportions kept) of 1, 4, 16 and 64 megapixel
# photographs against vipsthumbnail, side by side in one run, medians of 9 paired runs.
# Prints for each size:
#   - a worker of the request server (one persistent connection, the load limited by
#     MaxWidth/MaxHeight) against a whole vipsthumbnail process: target <= 0.6;
#   - a whole `renderhost -scriv` process against the same, for comparison;
# and the peak resident memory of the runner against vipsthumbnail's at 64 MP: target
# <= 1.5. Not run by CI.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target renderhost rhclient workcell device_Rasterloom
#   bash bench/jpeg_thumbs.sh [build/release]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
for program in renderhost rhclient; do
  [ -x "$build/bin/$program" ] || { echo "no $build/bin/$program: build it first (see the head of this script)" >&2; exit 1; }
done
command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail is missing: bash scripts/setup.sh installs libvips-tools" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: bash scripts/setup.sh installs time" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-jpeg-thumbs-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data TMPDIR=$work/tmp
mkdir -p "$work/tmp"

/usr/bin/python3 - "$work" "$build" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time
import numpy as np
from PIL import Image

work, build = sys.argv[1], sys.argv[2]
install = os.path.dirname(build)
renderhost = os.path.join(build, "bin", "renderhost")
rhclient = os.path.join(build, "bin", "rhclient")
print("nproc", os.cpu_count(), "load", os.getloadavg()[0])

def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)

# Photograph-like pictures: smooth colour fields with fine noise, 4:2:0 at quality 90.
rng = np.random.default_rng(7)
sizes = {1: (1155, 866), 4: (2309, 1732), 16: (4619, 3464), 64: (9238, 6928)}
media = work + "/media"
os.makedirs(media)
for mp, (w, h) in sizes.items():
    base = Image.fromarray(rng.integers(0, 256, (h // 64, w // 64, 3), dtype=np.uint8)).resize((w, h), Image.BICUBIC)
    grain = Image.fromarray(rng.integers(0, 24, (h, w, 3), dtype=np.uint8))
    Image.fromarray(np.asarray(base, dtype=np.int16).clip(0, 231).astype(np.uint8) + np.asarray(grain)).save(
        "%s/p%d.jpg" % (media, mp), quality=90)

script = ('var m = new Media();\n'
          'm.load(name: "%s", MaxWidth: 320, MaxHeight: 240);\n'
          'm.save(name: "%s", Quality: 75);\n')
write(work + "/scripts/thumb.dct",
      'var m = new Media(); m.load(name: req.getParameter("src"), MaxWidth: 320, MaxHeight: 240);\n'
      'resp.setMedia(m); resp.setSaveParameters(type: "jpeg", Quality: 75);\n')

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

port = free_port()
write(work + "/props/local.properties",
      "MediaSocketPort=%d\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=+3\n"
      "ExternalDevicePath=%s/Devices\nSysPath=%s/Sys\nScriptsPath=%s/scripts\nMediaPath=%s\n"
      "OutputPath=%s/out\nLogLevel=error\n" % (port, install, install, work, media, work))
server = subprocess.Popen([renderhost, "-p", work + "/props"], stdout=subprocess.DEVNULL)
try:
    for _ in range(600):
        r = subprocess.run([rhclient, "-P", str(port), "/rhost/thumb.dct?src=p1.jpg&nc=1"], capture_output=True)
        if r.returncode == 0:
            break
        time.sleep(0.05)
    else:
        raise SystemExit("the server never answered: " + r.stderr.decode())

    # The runner finds its input in, and writes to, the folder it runs in.
    def timed(argv):
        t = time.perf_counter()
        r = subprocess.run(argv, capture_output=True, cwd=media)
        if r.returncode != 0:
            raise SystemExit("%s failed: %s" % (argv[0], r.stderr.decode()[-400:]))
        return time.perf_counter() - t

    def peak_kib(argv):
        r = subprocess.run(["/usr/bin/time", "-f", "peak %M"] + argv, capture_output=True, text=True, cwd=media)
        return int(r.stderr.rsplit("peak ", 1)[1].split()[0])

    for mp in sizes:
        src = "%s/p%d.jpg" % (media, mp)
        runner_script = "%s/run%d.dct" % (work, mp)
        write(runner_script, script % ("p%d.jpg" % mp, "ours%d.jpg" % mp))
        runner = [renderhost, "-scriv", "-propdir", work + "/props", runner_script]
        request = [rhclient, "-P", str(port), "/rhost/thumb.dct?src=p%d.jpg&nc=1" % mp]
        vips = ["vipsthumbnail", "-s", "320x240", "-o", "%s/vips%d.jpg[Q=75]" % (work, mp), src]
        for argv in (runner, request, vips):
            timed(argv)  # warm: file cache, worker
        ours_server, ours_runner, theirs = [], [], []
        for _ in range(9):
            ours_server.append(timed(request))
            ours_runner.append(timed(runner))
            theirs.append(timed(vips))
        s, r, v = (statistics.median(x) for x in (ours_server, ours_runner, theirs))
        print("%2d MP: server %.1f ms, runner %.1f ms, vipsthumbnail %.1f ms; ratio server/vips %.2f "
              "(target <= 0.6), runner/vips %.2f" % (mp, s * 1000, r * 1000, v * 1000, s / v, r / v))
        if mp == 64:
            ours_kib, vips_kib = peak_kib(runner), peak_kib(vips)
            print("64 MP peak RSS: runner %d MiB, vipsthumbnail %d MiB, ratio %.2f (target <= 1.5)"
                  % (ours_kib // 1024, vips_kib // 1024, ours_kib / vips_kib))
finally:
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=60)
PY
