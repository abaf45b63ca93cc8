#!/usr/bin/env bash
# The plug-ins' network clients against curl on loopback: a file of SIZE from nginx
# through each HTTP engine (socket, default) against `curl -s -o`, and a passive FTP get
# from pyftpdlib against `curl ftp://`. Prints the median wall time of each over RUNS
# runs (they take turns) and the ratio client / curl (<= 1.2 is the goal). Needs a
# Release build of http_ftp_fetch:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release -j 3 --target http_ftp_fetch
#   bash bench/http_ftp.sh [BUILD-FOLDER (default build/release)] [SIZE (default 1G)] [RUNS (default 3)]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
size=${2:-1G}
runs=${3:-3}
fetch=$build/bench/http_ftp_fetch
[ -x "$fetch" ] || { echo "no $fetch: cmake --build $build --target http_ftp_fetch" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velumi-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    { kill -KILL -- "-$pid" || kill -KILL "$pid"; wait "$pid"; } 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/logs" "$work/temp" "$work/out"
# Random bytes, so neither side gains from a sparse file.
head -c "$size" /dev/urandom >"$work/www/big.bin"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
# Each server in a session of its own (the script is no group leader, so setsid does not
# fork and $! is the group to kill); each also stops by itself.
setsid timeout -s KILL 1800 /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" \
  >/dev/null 2>"$work/logs/nginx.err" &
pids+=($!)
setsid timeout -s KILL 1800 /usr/bin/python3 "$root/sdk/net/tests/fixtures/ftp_server.py" "$work/www" \
  "$work/logs/ftp.log" 1800 >"$work/ftp.port" 2>"$work/logs/ftp.err" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/ftp.port" ] && break
  sleep 0.1
done
ftp_port=$(head -n 1 "$work/ftp.port")
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

/usr/bin/python3 - "$fetch" "$work" "$port" "$ftp_port" "$runs" <<'PY'
import os, statistics, subprocess, sys, time
fetch, work, port, ftp_port, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
out = os.path.join(work, "out", "big.bin")
expected = os.path.getsize(os.path.join(work, "www", "big.bin"))

commands = {
    "socket": [fetch, "socket", "127.0.0.1", port, "/big.bin", out],
    "default": [fetch, "default", "127.0.0.1", port, "/big.bin", out],
    "curl-http": ["curl", "-s", "--noproxy", "*", "-o", out, "http://127.0.0.1:%s/big.bin" % port],
    "ftp": [fetch, "ftp", "127.0.0.1", ftp_port, "/big.bin", out],
    "curl-ftp": ["curl", "-s", "-o", out, "ftp://127.0.0.1:%s/big.bin" % ftp_port],
}
times = {name: [] for name in commands}
for _ in range(runs):
    for name, command in commands.items():
        start = time.monotonic()
        subprocess.run(command, check=True, timeout=600)
        times[name].append(time.monotonic() - start)
        if os.path.getsize(out) != expected:
            sys.exit("%s fetched %d of %d bytes" % (name, os.path.getsize(out), expected))
        os.remove(out)
median = {name: statistics.median(values) for name, values in times.items()}
for name in commands:
    print("%-10s %8.3f s" % (name, median[name]))
print("socket engine / curl:  %.2f" % (median["socket"] / median["curl-http"]))
print("default engine / curl: %.2f" % (median["default"] / median["curl-http"]))
print("FTP get / curl:        %.2f" % (median["ftp"] / median["curl-ftp"]))
PY
