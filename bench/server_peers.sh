#!/usr/bin/env bash
# The request server against a fresh command-line run and against vipsthumbnail. Prints
# nproc and three ratios (the worker ratios are not comparable below 8 cores). Not run by
# CI; needs the worker program (workcell) beside renderhost.
#   1. round trip of a trivial request (nc=1, one writeLine) over one persistent
#      connection: median of 500 after 50 warm-up, target <= 1.5 ms on a quiet machine,
#      and at most 0.03 of a fresh `renderhost -scriv` of the same script;
#   2. local.ImageThreads 1, distinct 6000x4000 PPM inputs, 8 concurrent clients, after
#      an untimed pass that warms every worker: four workers ("+3,3,3,3") against one
#      ("+3") over 96 requests (ramp-up and drain, when not every worker is busy, take
#      a smaller share of a longer run), target >= 3.2. Each client is one rhclient that
#      sends its picture's request 12 times over a persistent connection: a process
#      started per request costs the client about as much as the request costs a worker
#      on this kind of host, and four workers then wait for clients, not the reverse;
#   3. 8 workers on 64 1200x900 JPEG inputs (loaded with MaxWidth/MaxHeight, answered as
#      PPM files), 8 persistent connections each sending one eighth of the URLs in turn,
#      against 8 vipsthumbnail processes each taking one eighth of the files in one run
#      (VIPS_CONCURRENCY=1, -s 320x240, PPM output), after an untimed pass that warms every
#      worker; one output of each side is checked with Pillow: our median time over vips's
#      of 9 alternating runs, target <= 0.3.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target renderhost rhclient workcell device_Rasterloom
#   bash bench/server_peers.sh [build/release]
# ROUND_TRIP_ONLY=1 runs the first part alone.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
for program in renderhost rhclient; do
  [ -x "$build/bin/$program" ] || { echo "no $build/bin/$program: build it first (see the head of this script)" >&2; exit 1; }
done
command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail is missing: bash scripts/setup.sh installs libvips-tools" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-server-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data TMPDIR=$work/tmp
mkdir -p "$work/tmp"

/usr/bin/python3 - "$work" "$build" <<'PY'
import os, random, signal, socket, statistics, subprocess, sys, threading, time

work, build = sys.argv[1], sys.argv[2]
install = os.path.dirname(build)
renderhost = os.path.join(build, "bin", "renderhost")
rhclient = os.path.join(build, "bin", "rhclient")
print("nproc", os.cpu_count())

def write(path, data, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(data)

def ppm(path, w, h, seed):
    rnd = random.Random(seed)
    row = bytes(rnd.randrange(256) for _ in range(w * 3))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        for y in range(h):
            shift = (y * 3 + seed) % len(row)
            f.write(row[shift:] + row[:shift])

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

write(work + "/scripts/line.dct", 'resp.writeLine("x");\n')
write(work + "/scripts/thumb.dct",
      'var m = new Media(); m.load(name: req.getParameter("src"));\n'
      'm.scale(Xs: 320, Ys: 240, Constrain: true);\n'
      'resp.setMedia(m); resp.setSaveParameters(type: "ppm");\n')
write(work + "/scripts/jthumb.dct",
      'var m = new Media(); m.load(name: req.getParameter("src"), MaxWidth: 320, MaxHeight: 240);\n'
      'resp.setMedia(m); resp.setSaveParameters(type: "ppm");\n')

class Server:
    def __init__(self, priorities):
        self.port = free_port()
        props = work + "/props-%d" % self.port
        write(props + "/local.properties",
              "MediaSocketPort=%d\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=%s\n"
              "ExternalDevicePath=%s/Devices\nSysPath=%s/Sys\nScriptsPath=%s/scripts\nMediaPath=%s/media\n"
              "OutputPath=%s/out-%d\nImageThreads=1\nLogLevel=error\n"
              % (self.port, priorities, install, install, work, work, work, self.port))
        self.process = subprocess.Popen([renderhost, "-p", props], stdout=subprocess.DEVNULL)
        for _ in range(600):
            if subprocess.run([rhclient, "-P", str(self.port), "ping"], capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        time.sleep(1.0)  # the workers connect

    def ask(self, url):
        r = subprocess.run([rhclient, "-P", str(self.port), url], capture_output=True)
        if r.returncode != 0:
            failures.append("%s: %s" % (url, r.stderr.decode().strip()))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)

failures = []

# Eight clients, each one rhclient sending its own URL `count` times over one persistent
# connection (it stops at the first error).
def persistent(server, urls, count):
    def client(url):
        r = subprocess.run([rhclient, "-P", str(server.port), "-n", str(count), "-w", "0", url], capture_output=True)
        if r.returncode != 0:
            failures.append("%s: %s" % (url, r.stderr.decode().strip()))
    start = time.perf_counter()
    threads = [threading.Thread(target=client, args=(u,)) for u in urls]
    for t in threads: t.start()
    for t in threads: t.join()
    if failures:
        raise SystemExit("requests failed:\n" + "\n".join(failures[:5]))
    return time.perf_counter() - start

def concurrent(server, urls, clients=8):
    parts = [urls[i::clients] for i in range(clients)]
    start = time.perf_counter()
    threads = [threading.Thread(target=lambda p=p: [server.ask(u) for u in p]) for p in parts]
    for t in threads: t.start()
    for t in threads: t.join()
    if failures:
        raise SystemExit("requests failed:\n" + "\n".join(failures[:5]))
    return time.perf_counter() - start

# 1. Round trip.
server = Server("+3")
r = subprocess.run([rhclient, "-P", str(server.port), "-n", "500", "-w", "50", "/rhost/line.dct?nc=1"],
                   capture_output=True, text=True)
server.stop()
median = float(r.stderr.split("median_ms")[1].split()[0])
standalone = work + "/standalone.dct"
write(standalone, 'print("x");\n')
fresh = []
for _ in range(5):
    t = time.perf_counter()
    subprocess.run([renderhost, "-scriv", standalone], capture_output=True)
    fresh.append((time.perf_counter() - t) * 1000)
print("round trip median %.3f ms (target <= 1.5 ms); fresh renderhost -scriv %.1f ms; ratio %.3f (target <= 0.03); "
      "load %.1f" % (median, statistics.median(fresh), median / statistics.median(fresh), os.getloadavg()[0]))
if os.environ.get("ROUND_TRIP_ONLY") == "1":
    sys.exit(0)

# 2. Four workers against one on big pictures.
for i in range(8):
    ppm(work + "/media/big%d.ppm" % i, 6000, 4000, i)
urls = ["/rhost/thumb.dct?src=big%d.ppm&nc=1" % i for i in range(8)]
times = {}
for priorities in ("+3", "+3,3,3,3"):
    server = Server(priorities)
    # A worker's first request pays its one-off start (engine, plug-ins), several times a
    # steady thumbnail: an untimed pass reaches every worker (each is still busy with its
    # first request when the next ones are dispatched), then twelve passes are timed.
    concurrent(server, urls)
    times[priorities] = persistent(server, urls, 12)
    server.stop()
print("6000x4000 x96, 8 persistent clients, warm: one worker %.2f s, four workers %.2f s, ratio %.2f (target >= 3.2)"
      % (times["+3"], times["+3,3,3,3"], times["+3"] / times["+3,3,3,3"]))

# 3. Eight workers against eight vipsthumbnail processes, the same work on each side: the
# same 64 files, 320x240 thumbnails written as PPM files (ours by the server into its
# output folder, each answer naming its file). Our side is eight persistent connections,
# one rhclient each sending its eighth of the URLs in turn: a client process per request
# would time process starts, not the server. Medians of 9 runs, the two sides alternating.
files = ["small%02d.jpg" % i for i in range(64)]
for i, name in enumerate(files):
    ppm(work + "/media/small.ppm", 1200, 900, 100 + i)
    subprocess.run(["convert", work + "/media/small.ppm", "-quality", "90", work + "/media/" + name], check=True)
os.remove(work + "/media/small.ppm")
urls = ["/rhost/jthumb.dct?src=%s&nc=1" % f for f in files]
env = dict(os.environ, VIPS_CONCURRENCY="1")
os.makedirs(work + "/vips", exist_ok=True)

def parallel(commands, environment=None):
    start = time.perf_counter()
    procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment) for c in commands]
    outputs = [p.communicate() for p in procs]
    took = time.perf_counter() - start
    for c, p, (out, err) in zip(commands, procs, outputs):
        if p.returncode != 0:
            raise SystemExit("%s failed: %s" % (os.path.basename(c[0]), err.decode().strip()[:500]))
    return took, [line for out, _ in outputs for line in out.decode().split()]

def ours_once():
    took, answers = parallel([[rhclient, "-P", str(server.port)] + urls[i::8] for i in range(8)])
    if len(answers) != len(urls):
        raise SystemExit("expected %d answers, got %d" % (len(urls), len(answers)))
    return took, answers

def vips_once():
    return parallel([["vipsthumbnail", "-s", "320x240", "-o", work + "/vips/%s.ppm"]
                     + [work + "/media/" + f for f in files[i::8]] for i in range(8)], env)[0]

def check_thumbnail(path, side):
    from PIL import Image
    with Image.open(path) as picture:
        if picture.format != "PPM" or picture.mode != "RGB" or picture.size != (320, 240):
            raise SystemExit("%s wrote %s %s %s, not a 320x240 RGB PPM" % (side, picture.format, picture.mode, picture.size))

server = Server("+3,3,3,3,3,3,3,3")
output = work + "/out-%d" % server.port
def clear_output():
    for folder, _, names in os.walk(output):
        for name in names:
            os.remove(os.path.join(folder, name))

# A server runs for days: its workers' one-off start (engine, plug-ins) is paid in an
# untimed pass, which reaches every worker (eight requests are always in flight).
_, answers = ours_once()
check_thumbnail(answers[0], "the server")  # an answer is the native path of its file
clear_output()
vips_once()
check_thumbnail(work + "/vips/%s.ppm" % files[0][:-4], "vipsthumbnail")
load_before = os.getloadavg()
ours, vips = [], []
for _ in range(9):
    ours.append(ours_once()[0])
    clear_output()
    vips.append(vips_once())
load_after = os.getloadavg()
server.stop()
print("1200x900 JPEG x64, 8 workers over 8 persistent connections %.3f s, 8 vipsthumbnail %.3f s (medians of 9), "
      "ratio %.2f (target <= 0.3); load %.1f before, %.1f after"
      % (statistics.median(ours), statistics.median(vips), statistics.median(ours) / statistics.median(vips),
         load_before[0], load_after[0]))
PY
