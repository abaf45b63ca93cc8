#!/usr/bin/env bash
# The remote file device against its peers, through the command-line runner and nginx on
# 127.0.0.1: a cold read of a 100 MB file through the http: mount (the download into the
# cache, by File.exists) against `curl -s -o` of the same file, and warm reads of a fresh
# 1 MB entry (File.readBinary and close, 50 times) against the same file through read:. Each time is
# the median of RUNS runs less the runner's own start (an empty script). Prints both ratios
# (goals: cold <= 1.3, warm <= 1.5). A third line times 100 uncached 2 KB files through the
# mount (one runner) against one curl process fetching the same 100 URLs, whole processes
# (the runner's start included) and without the start.
#   bash bench/farshare.sh [BUILD-FOLDER (default build/release)] [RUNS (default 5)]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
runs=${2:-5}
renderhost=$build/bin/renderhost
[ -x "$renderhost" ] || { echo "no $renderhost: cmake --build $build --target renderhost device_Farshare" >&2; exit 1; }
command -v curl >/dev/null && [ -x /usr/sbin/nginx ] || { echo "curl and nginx are needed (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/logs" "$work/body" "$work/props" "$work/media" "$work/data" "$work/tmp"
head -c 100000000 /dev/urandom >"$work/www/big.bin"
head -c 1000000 /dev/urandom >"$work/www/small.bin"
cp "$work/www/small.bin" "$work/media/small.bin"
mkdir -p "$work/www/many"
for i in $(seq 0 99); do head -c 2000 /dev/urandom >"$work/www/many/f$i.bin"; done
port=$(/usr/bin/python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $work/nginx.pid; error_log $work/logs/error.log;
events { worker_connections 64; }
http { access_log off; client_body_temp_path $work/body; proxy_temp_path $work/body;
  fastcgi_temp_path $work/body; uwsgi_temp_path $work/body; scgi_temp_path $work/body;
  server { listen 127.0.0.1:$port; root $work/www; } }
CONF
timeout 3600 /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/small.bin" && break; sleep 0.1; done

install=$(realpath "$build/..")
sed "s#=\.\./#=$install/#" "$install/Properties/local.properties" >"$work/props/local.properties"
cp "$install/Properties/global.properties" "$work/props/" 2>/dev/null || true
cat >>"$work/props/local.properties" <<PROPS
LogLevel=error
MediaPath=$work/media
filesystem.farshare.http.AllowedHosts=127.0.0.1
filesystem.farshare.http.RefreshInterval=3600
PROPS
export XDG_DATA_HOME=$work/data TMPDIR=$work/tmp
url=http://127.0.0.1:$port
: >"$work/empty.dct"
echo "new File(\"$url/big.bin\").exists();" >"$work/cold.dct"
warm() { echo "for (var i = 0; i < 50; i++) { var f = new File(\"$1\"); f.readBinary(0); f.close(); }" ; }
warm "$url/small.bin" >"$work/warm-http.dct"
warm "read:/small.bin" >"$work/warm-read.dct"
echo "for (var i = 0; i < 100; i++) new File(\"$url/many/f\" + i + \".bin\").exists();" >"$work/many.dct"

/usr/bin/python3 - "$renderhost" "$work" "$runs" "$url" <<'PY'
import glob, os, shutil, statistics, subprocess, sys, time
renderhost, work, runs, url = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start

def script(name):
    return timed([renderhost, "-scriv", "-propdir", f"{work}/props", f"{work}/{name}"])

# Each run of either side starts with nothing of its last one: what our cache and curl's
# output files hold is moved aside untimed and removed at the end, the same for both, so
# neither pays inside its timing for freeing or writing over what it wrote before.
spent = f"{work}/spent"
os.makedirs(spent, exist_ok=True)

def fresh_start():
    for name in glob.glob(f"{work}/data/velumi/Generated/MediaCache/Farshare") + glob.glob(f"{work}/curl*.bin"):
        os.rename(name, f"{spent}/{len(os.listdir(spent))}")

script("empty.dct")
start = statistics.median(script("empty.dct") for _ in range(runs))
cold, curl = [], []
for _ in range(runs):
    fresh_start()
    cold.append(script("cold.dct") - start)
    curl.append(timed(["curl", "-s", "-o", f"{work}/curl.bin", f"{url}/big.bin"]))
many, many_curl = [], []
many_urls = []
for i in range(100):
    many_urls += ["-o", f"{work}/curl-many{i}.bin", f"{url}/many/f{i}.bin"]
for _ in range(runs):
    fresh_start()
    many.append(script("many.dct"))
    many_curl.append(timed(["curl", "-s"] + many_urls))
fresh_start()
shutil.rmtree(spent)
script("warm-http.dct")  # makes the entry
http = statistics.median(script("warm-http.dct") - start for _ in range(runs))
read = statistics.median(script("warm-read.dct") - start for _ in range(runs))
cold_ms, curl_ms = statistics.median(cold) * 1000, statistics.median(curl) * 1000
print(f"cold 100 MB: http: mount {cold_ms:.0f} ms, curl -s -o {curl_ms:.0f} ms, ratio {cold_ms / curl_ms:.2f} (goal <= 1.3)")
many_ms, many_curl_ms = statistics.median(many) * 1000, statistics.median(many_curl) * 1000
print(f"cold 100 x 2 KB: http: mount {many_ms:.0f} ms ({many_ms - start * 1000:.0f} ms less the start), "
      f"curl {many_curl_ms:.0f} ms, ratio {many_ms / many_curl_ms:.2f} whole, "
      f"{(many_ms - start * 1000) / many_curl_ms:.2f} less the start")
print(f"warm 1 MB x 50: http: mount {http * 1000:.0f} ms, read: {read * 1000:.0f} ms, ratio {http / read:.2f} (goal <= 1.5)")
PY
