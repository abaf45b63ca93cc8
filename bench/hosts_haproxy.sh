#!/usr/bin/env bash
# Two hosts behind HAProxy against one host, on this one machine: what the balancer and
# the second host cost. Prints nproc, the load average and one ratio. Not run by CI;
# needs haproxy (scripts/setup.sh installs it) and the worker program beside renderhost.
#   two hosts of 4 workers behind HAProxy (TCP mode, leastconn, one shared results
#   folder) against one host of 8 workers reached directly; local.ImageThreads 1, 8
#   concurrent clients, distinct thumbnail URLs of 1200x900 PPM pictures; each setup
#   runs three times in turn and its best time counts. Throughput ratio = one host's time
#   over the two hosts' time, target >= 0.9. (Against one host of 4 workers the ratio
#   would count cores; a scale-out figure needs a second machine.)
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target renderhost rhclient workcell
#   bash bench/hosts_haproxy.sh [build/release] [pictures per run, default 96]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
count=${2:-96}
for program in renderhost rhclient Workcell; do
  [ -x "$build/bin/$program" ] || { echo "no $build/bin/$program: build it first (see the head of this script)" >&2; exit 1; }
done
haproxy=/usr/sbin/haproxy
[ -x "$haproxy" ] || { echo "haproxy is missing: bash scripts/setup.sh installs it" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-hosts-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data TMPDIR=$work/tmp
mkdir -p "$work/tmp"

/usr/bin/python3 - "$work" "$build" "$haproxy" "$count" <<'PY'
import os, random, signal, socket, subprocess, sys, threading, time

work, build, haproxy, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
install = os.path.dirname(build)
renderhost = os.path.join(build, "bin", "renderhost")
rhclient = os.path.join(build, "bin", "rhclient")
print("nproc", os.cpu_count())

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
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

write(work + "/scripts/thumb.dct",
      'var m = new Media(); m.load(name: req.getParameter("src"));\n'
      'm.scale(Xs: 320, Ys: 240, Constrain: true);\n'
      'resp.setMedia(m); resp.setSaveParameters(type: "ppm");\n')
files = ["p%03d.ppm" % i for i in range(count)]
for i, name in enumerate(files):
    ppm(work + "/media/" + name, 1200, 900, i)

class Host:
    """One renderhost with its own properties, temporary folder, logs and output folder;
    its MediaResults is the results folder given (shared by linking it in place)."""
    def __init__(self, priorities, results):
        self.port = free_port()
        home = work + "/host-%d" % self.port
        os.makedirs(home + "/out")
        os.makedirs(results, exist_ok=True)
        os.symlink(results, home + "/out/MediaResults")
        write(home + "/props/local.properties",
              "MediaSocketPort=%d\nMediaSocketBindAddress=127.0.0.1\nExecutionThreadPriorities=%s\n"
              "ExternalDevicePath=%s/Devices\nSysPath=%s/Sys\nScriptsPath=%s/scripts\nMediaPath=%s/media\n"
              "OutputPath=%s/out\nTempPath=%s/temp\nSharedLogsPath=%s/logs\nImageThreads=1\nLogLevel=error\n"
              % (self.port, priorities, install, install, work, work, home, home, home))
        self.process = subprocess.Popen([renderhost, "-p", home + "/props"], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("Renderhost ready"):
            raise SystemExit("host did not start: " + line)
        self.workers = int(line.split(", ")[1].split()[0])
        for _ in range(1200):
            r = subprocess.run([rhclient, "-P", str(self.port), "status"], capture_output=True, text=True)
            if ("workers %d\n" % self.workers) in r.stdout:
                break
            time.sleep(0.05)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=120)

class Balancer:
    def __init__(self, hosts):
        self.port = free_port()
        cfg = work + "/haproxy-%d.cfg" % self.port
        write(cfg, "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 200s\n"
                   "    timeout server 200s\n    timeout tunnel 1h\n    retries 2\n    option redispatch\n"
                   "frontend velumi\n    bind 127.0.0.1:%d\n    default_backend renderhosts\n"
                   "backend renderhosts\n    balance leastconn\n" % self.port
                   + "".join("    server h%d 127.0.0.1:%d check inter 2s\n" % (i, h.port) for i, h in enumerate(hosts)))
        self.process = subprocess.Popen([haproxy, "-db", "-f", cfg], stdout=subprocess.DEVNULL)
        for _ in range(200):
            if subprocess.run([rhclient, "-P", str(self.port), "ping"], capture_output=True).returncode == 0:
                break
            time.sleep(0.05)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)

failures = []

def ask(port, url):
    r = subprocess.run([rhclient, "-P", str(port), url], capture_output=True)
    if r.returncode != 0:
        failures.append("%s: %s" % (url, r.stderr.decode().strip()))

def concurrent(port, urls, clients=8):
    parts = [urls[i::clients] for i in range(clients)]
    start = time.perf_counter()
    threads = [threading.Thread(target=lambda p=p: [ask(port, u) for u in p]) for p in parts]
    for t in threads: t.start()
    for t in threads: t.join()
    if failures:
        raise SystemExit("requests failed:\n" + "\n".join(failures[:5]))
    return time.perf_counter() - start

one_host, two_hosts = [], []
for run in range(3):
    # Distinct URLs in every run (the run number is a parameter), so nothing is answered
    # from an earlier result.
    urls = lambda tag: ["/rhost/thumb.dct?src=%s&run=%s%d" % (f, tag, run) for f in files]
    host = Host("+3,3,3,3,3,3,3,3", work + "/results-one-%d" % run)
    one_host.append(concurrent(host.port, urls("one")))
    host.stop()
    shared = work + "/results-two-%d" % run
    hosts = [Host("+3,3,3,3", shared), Host("+3,3,3,3", shared)]
    balancer = Balancer(hosts)
    two_hosts.append(concurrent(balancer.port, urls("two")))
    balancer.stop()
    for h in hosts:
        h.stop()
    print("run %d: one host of 8 workers %.2f s, two hosts of 4 behind HAProxy %.2f s" % (run + 1, one_host[-1], two_hosts[-1]))
print("load average %.2f %.2f %.2f" % os.getloadavg())
print("%d thumbnails of 1200x900, 8 clients: one host %.2f s, two hosts behind HAProxy %.2f s, "
      "throughput ratio %.2f (target >= 0.9)" % (count, min(one_host), min(two_hosts), min(one_host) / min(two_hosts)))
PY
