#!/usr/bin/env bash
# The server half of scripts/run.sh (which builds first and calls this): starts renderhost
# on the shipped configuration with only its port changed, sends the example request URLs
# with rhclient, shows each result and stops the server, or with keep=1 leaves it running
# until Ctrl-C.
#   bash scripts/serve-examples.sh BUILD-FOLDER RESULTS-FOLDER [KEEP]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1
results=$2
keep=${3:-0}
say() { echo "run: $*"; }
renderhost=$build/bin/renderhost
rhclient=$build/bin/rhclient

# Programs find the shipped configuration in <install>/Properties, <install> being the
# folder above the build; a copy beside it resolves the same relative folders.
install=$(dirname "$build")
shipped=$install/Properties

# The first port from 9877 up that nobody listens on or holds.
port=$(/usr/bin/python3 - <<'PY'
import socket
for port in range(9877, 9977):
    s = socket.socket()
    # As the server binds: a port left in TIME_WAIT by an earlier run is free.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PY
)
[ -n "$port" ] || { echo "run: no free port from 9877 to 9976" >&2; exit 1; }

props=$install/Properties-run-$port
rm -rf "$props"
mkdir -p "$props"
cp "$shipped"/*.properties "$props"/
{
  printf '\n# scripts/run.sh: the free port it found\nMediaSocketPort=%s\n' "$port"
  # An instrumented build keeps its own devices (a sanitizer runtime must come first).
  if [ -d "$build/Devices" ]; then
    printf 'ExternalDevicePath=%s\n' "$build/Devices"
  fi
} >>"$props/local.properties"

say "making the input pictures in $results and the data root's Media folder"
mkdir -p "$results"
(cd "$results" && bash "$root/examples/make-inputs.sh")

log=$results/server.txt
say "starting $renderhost -p $props (output in $log)"
"$renderhost" -p "$props" >"$log" 2>&1 &
server=$!
stop_server() {
  if kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$props"
}
trap stop_server EXIT

ready=""
for _ in $(seq 1200); do
  ready=$(grep -m1 '^Renderhost ready' "$log" || true)
  [ -n "$ready" ] && break
  if ! kill -0 "$server" 2>/dev/null; then
    set +e
    wait "$server"
    status=$?
    set -e
    cat "$log" >&2
    say "the server did not start (exit code $status)" >&2
    exit "$status"
  fi
  sleep 0.1
done
[ -n "$ready" ] || { say "the server did not become ready within 120 s" >&2; exit 1; }
say "$ready"

# A request that arrives before any worker has connected is refused; the first one is
# enough (the others connect meanwhile and requests wait for a free worker).
for _ in $(seq 1200); do
  "$rhclient" -P "$port" status 2>/dev/null | grep -q '^workers [1-9]' && break
  sleep 0.1
done

failed=0
request() {
  local url=$1 path
  say "rhclient -P $port \"$url\""
  if path=$("$rhclient" -P "$port" "$url"); then
    echo "     $path ($(identify -format '%m %wx%h' "$path" 2>/dev/null || echo 'not a picture'))"
  else
    failed=1
  fi
}
request "/rhost/examples/thumb.dct?src=input.ppm&w=120"
request "/rhost/examples/thumb.dct?src=input.jpg&w=200"
request "/rhost/examples/thumb.dct?src=input.bmp&w=64"
say "the first URL again: answered from its shared result, the script does not run again"
request "/rhost/examples/thumb.dct?src=input.ppm&w=120"
refused="/rhost/examples/thumb.dct?src=input.ppm&w=0"
say "a request the script refuses: rhclient -P $port \"$refused\""
set +e
"$rhclient" -P "$port" "$refused" 2>&1 | sed 's/^/     /'
set -e

if [ "$keep" = 1 ]; then
  say "the server keeps running on 127.0.0.1:$port: try $rhclient -P $port \"/rhost/examples/thumb.dct?src=input.jpg&w=300\"; Ctrl-C stops it"
  trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
  set +e
  wait "$server"
  wait "$server"
  set -e
fi
say "stopping the server"
kill -TERM "$server" 2>/dev/null || true
set +e
wait "$server"
status=$?
set -e
trap - EXIT
rm -rf "$props"
tail -n 1 "$log"
if [ "$status" -ne 0 ]; then
  say "the server ended with exit code $status" >&2
  exit "$status"
fi
if [ "$failed" -ne 0 ]; then
  say "a request failed" >&2
  exit 3
fi
say "results in the data root: ${XDG_DATA_HOME:-$HOME/.local/share}/velumi/Generated/MediaResults; server log in $log"
