#!/usr/bin/env bash
# The request server's worker pool, measured whole through the message protocol:
#   1. round trip of a trivial request (nc=1, one writeLine) on one persistent connection:
#      median of 500 after 50 warm-up (target <= 3 ms), and its ratio to a fresh
#      `renderhost -scriv` of the same script (about 0.05);
#   2. local.ImageThreads 1, 6000 x 4000 PPM inputs (distinct URLs), 8 concurrent clients:
#      four workers ("+3,3,3,3") against one ("+3"); ratio one / four (target >= 3.2);
#   3. 1200 x 900 PPM inputs, 8 workers and 8 clients, thumbnails 320 x 240 as PPM, against
#      8 vipsthumbnail processes each taking one eighth of the files in one run
#      (VIPS_CONCURRENCY=1); ratio vips / ours (target >= 1.0).
# Prints nproc first: the worker ratios are not comparable below 8 cores. Not run by CI.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target renderhost
#   bash bench/workers_peers.sh [BUILD-FOLDER (default build/release)]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] && [ -x "$build/bin/Workcell" ] ||
  { echo "no $renderhost or Workcell: build them first (see the head of this script)" >&2; exit 1; }
command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail is missing: bash scripts/setup.sh installs libvips-tools" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
echo "nproc: $(nproc)"

/usr/bin/python3 - "$work" "$renderhost" "$build" <<'PY'
import os, socket, statistics, subprocess, sys, threading, time

work, renderhost, build = sys.argv[1], sys.argv[2], sys.argv[3]
devices = os.path.join(build, "Devices") if os.path.isdir(os.path.join(build, "Devices")) \
    else os.path.join(os.path.dirname(build), "Devices")
sysdir = os.path.join(os.path.dirname(build), "Sys")

# ---- the message protocol -------------------------------------------------------------
def escape(v):
    return v.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")

def send(sock, name, entries=()):
    text = "OMSG3.0 %s 1.0\n" % name + "".join("%s:%s\n" % (k, escape(v)) for k, v in entries) + ":\n"
    sock.sendall(text.encode())

class Reader:
    def __init__(self, sock):
        self.f = sock.makefile("rb")
    def message(self):
        header = self.f.readline()
        if not header:
            raise EOFError("closed")
        entries = {}
        while True:
            line = self.f.readline()
            if line in (b":\n", b""):
                return header.split()[1].decode(), entries
            text = line[:-1]
            colon, at = text.find(b":"), text.find(b"@")
            if at >= 0 and (colon < 0 or at < colon):
                entries[text[:at].decode()] = self.f.read(int(text[at + 1:]))
            else:
                entries[text[:colon].decode()] = text[colon + 1:].decode()

def connect(port):
    return socket.create_connection(("127.0.0.1", port))

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close(); return port

# ---- a server of its own --------------------------------------------------------------
class Server:
    def __init__(self, name, priorities, extra=()):
        self.root = os.path.join(work, name)
        for d in ("props", "scripts", "media", "output", "temp", "logs"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.port = free_port()
        local = ["ExternalDevicePath=" + devices, "SysPath=" + sysdir, "MediaSocketPort=%d" % self.port,
                 "MediaSocketBindAddress=127.0.0.1", "ExecutionThreadPriorities=" + priorities,
                 "ImageThreads=1", "LogLevel=severe", "TempPath=" + os.path.join(self.root, "temp"),
                 "ScriptsPath=" + os.path.join(self.root, "scripts"), "MediaPath=" + os.path.join(work, "inputs"),
                 "OutputPath=" + os.path.join(self.root, "output"), "SharedLogsPath=" + os.path.join(self.root, "logs"),
                 "SystemMonitorPort=%d" % free_port()] + list(extra)
        open(os.path.join(self.root, "props", "local.properties"), "w").write("\n".join(local) + "\n")
        open(os.path.join(self.root, "props", "global.properties"), "w").write("MaximumExecutionTime=600\n")
        self.workers = len([p for p in priorities.lstrip("+").split(",") if p])
    def script(self, name, text):
        open(os.path.join(self.root, "scripts", name), "w").write(text)
    def __enter__(self):
        self.proc = subprocess.Popen([renderhost, "-p", os.path.join(self.root, "props")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                s = connect(self.port); send(s, "GetRhostStatus", [("RhostStatusFlags", "16")])
                ids = Reader(s).message()[1].get("ThreadIds", b"\0\0"); s.close()
                if int.from_bytes(ids[:2], "big") == self.workers:
                    return self
            except OSError:
                pass
            time.sleep(0.1)
        raise SystemExit("server did not start")
    def __exit__(self, *args):
        self.proc.terminate(); self.proc.wait(60)
    def request(self, url):
        s = connect(self.port)
        send(s, "ParsedVRL", [("url", url)])
        name, entries = Reader(s).message()
        s.close()
        if "ResponseError" in entries:
            raise SystemExit("request failed: %s: %s" % (url, entries["ResponseError"]))
        return entries

def ppm(path, w, h, seed):
    row = bytes(((x * 7 + seed * 13) ^ (x >> 3)) & 255 for x in range(w * 3))
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        for y in range(h):
            f.write(row[y % 97:] + row[:y % 97])

def concurrent(server, urls, clients=8):
    queue = list(urls); lock = threading.Lock()
    def run():
        while True:
            with lock:
                if not queue:
                    return
                url = queue.pop()
            server.request(url)
    threads = [threading.Thread(target=run) for _ in range(clients)]
    t = time.perf_counter()
    for th in threads: th.start()
    for th in threads: th.join()
    return time.perf_counter() - t

os.makedirs(os.path.join(work, "inputs"), exist_ok=True)
thumb = ('var m = new Media(); m.load(name: req.getParameter("src"));\n'
         'm.scale(Xs: %s, Ys: %s, Constrain: true, Alg: "Best");\n'
         'resp.setMedia(m); resp.setSaveParameters(type: "ppm");\n')

# ---- 1. round trip --------------------------------------------------------------------
with Server("rt", "+3") as server:
    server.script("rt.dct", "resp.writeLine('x');\n")
    s = connect(server.port); reader = Reader(s)
    send(s, "OpenPersistentSocket")
    times = []
    for i in range(550):
        t = time.perf_counter()
        send(s, "ParsedVRL", [("url", "/rhost/rt.dct?nc=1")])
        name, entries = reader.message()
        times.append((time.perf_counter() - t) * 1000)
    send(s, "ClosePersistentSocket"); s.close()
    rt = statistics.median(times[50:])
open(os.path.join(work, "rt_scriv.dct"), "w").write("print('x\\n');\n")
fresh = []
for _ in range(11):
    t = time.perf_counter()
    subprocess.run([renderhost, "-scriv", os.path.join(work, "rt_scriv.dct")], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    fresh.append((time.perf_counter() - t) * 1000)
scriv = statistics.median(fresh)
print("1. round trip median %.2f ms (target <= 3 ms); fresh renderhost -scriv %.1f ms; ratio %.3f (about 0.05)"
      % (rt, scriv, rt / scriv))

# ---- 2. four workers against one on 6000 x 4000 ----------------------------------------
big = []
for i in range(8):
    name = "big%d.ppm" % i
    ppm(os.path.join(work, "inputs", name), 6000, 4000, i)
    big.append(name)
urls = ["/rhost/big.dct?nc=1&src=%s&r=%d" % (big[i % 8], i) for i in range(16)]
timing = {}
for label, priorities in (("one", "+3"), ("four", "+3,3,3,3")):
    with Server("big-" + label, priorities) as server:
        server.script("big.dct", thumb % (600, 400))
        server.request(urls[0])  # warm-up
        timing[label] = concurrent(server, urls)
print("2. 16 requests on 6000x4000, 8 clients: one worker %.2f s, four %.2f s; ratio one/four %.2f (target >= 3.2)"
      % (timing["one"], timing["four"], timing["one"] / timing["four"]))
for name in big:
    os.remove(os.path.join(work, "inputs", name))

# ---- 3. eight workers against eight vipsthumbnail processes ----------------------------
small = []
for i in range(96):
    name = "small%02d.ppm" % i
    ppm(os.path.join(work, "inputs", name), 1200, 900, i)
    small.append(name)
with Server("small", "+3,3,3,3,3,3,3,3") as server:
    server.script("small.dct", thumb % (320, 240))
    server.request("/rhost/small.dct?nc=1&src=%s&warm=1" % small[0])
    ours = concurrent(server, ["/rhost/small.dct?nc=1&src=%s" % n for n in small])
outdir = os.path.join(work, "vips"); os.makedirs(outdir)
env = dict(os.environ, VIPS_CONCURRENCY="1")
t = time.perf_counter()
procs = [subprocess.Popen(["vipsthumbnail", "-s", "320x240", "-o", os.path.join(outdir, "%s.ppm")] +
                          [os.path.join(work, "inputs", n) for n in small[k::8]], env=env) for k in range(8)]
for p in procs:
    if p.wait() != 0:
        raise SystemExit("vipsthumbnail failed")
vips = time.perf_counter() - t
print("3. 96 thumbnails of 1200x900: 8 workers %.2f s, 8 vipsthumbnail %.2f s; ratio vips/ours %.2f (target >= 1.0)"
      % (ours, vips, vips / ours))
PY
