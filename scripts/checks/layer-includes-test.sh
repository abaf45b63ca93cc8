#!/usr/bin/env bash
# The layer check on small planted trees: a server room that includes a room above it, or
# two server files that include each other round a circle, must fail it; includes that
# point down the rooms must pass.
# Usage: layer-includes-test.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
check="$root/scripts/checks/layer-includes.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# plant <case> <file> <included header>...: a tree of empty layers with one file that
# includes the headers (each header is created empty).
plant() {
  local tree="$work/$1" file=$2
  shift 2
  rm -rf "$tree"
  mkdir -p "$tree/sdk" "$tree/platform" "$tree/Installers" "$tree/$(dirname "$file")"
  : >"$tree/$file"
  for header in "$@"; do
    mkdir -p "$tree/$(dirname "$header")"
    [ -e "$tree/$header" ] || : >"$tree/$header"
    printf '#include "%s"\n' "$header" >>"$tree/$file"
  done
}

# expect <case> pass|fail [text the failure must name]
expect() {
  local tree="$work/$1" want=$2 text=${3:-} out rc=0
  out=$(bash "$check" "$tree" 2>&1) || rc=$?
  if [ "$want" = pass ] && [ $rc -ne 0 ]; then
    echo "FAIL $1: refused an include that points down: $out"
    failures=$((failures + 1))
  elif [ "$want" = fail ] && { [ $rc -eq 0 ] || [[ $out != *"$text"* ]]; }; then
    echo "FAIL $1: expected a refusal naming '$text', got ($rc): $out"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

S=pixmill/server
plant requests-up-into-hotfolders $S/requests/Planted.cpp $S/hotfolders/DirSnapshot.h
expect requests-up-into-hotfolders fail "$S/requests/Planted.cpp:1: includes $S/hotfolders/DirSnapshot.h"

plant batches-up-into-hotfolders $S/batches/Planted.cpp $S/requests/Request.h $S/hotfolders/HotFolderJobs.h
expect batches-up-into-hotfolders fail "$S/batches/Planted.cpp:2: includes $S/hotfolders/HotFolderJobs.h"

plant workers-up-into-core $S/workers/Planted.cpp $S/ProcessStart.h
expect workers-up-into-core fail "$S/workers/Planted.cpp:1: includes $S/ProcessStart.h"

# Down the rooms, and every room to the core's state, dispatch and threads.
plant hotfolders-down $S/hotfolders/Planted.cpp $S/batches/BatchManager.h $S/requests/Request.h \
  $S/ServerState.h $S/CommandDispatch.h $S/ServerThreads.h
expect hotfolders-down pass
plant core-over-every-room $S/Server.cpp $S/hotfolders/HotFolderStart.h $S/workers/WorkerPool.h \
  $S/batches/BatchManager.h $S/requests/RequestQueue.h
expect core-over-every-room pass

# Sideways inside one room is allowed, but not round a circle: a file and its header
# count as one, so A.cpp -> B.h and B.cpp -> A.h close one.
plant circle-in-a-room $S/requests/A.cpp $S/requests/A.h $S/requests/B.h
printf '#include "%s"\n' "$S/requests/A.h" >"$work/circle-in-a-room/$S/requests/B.cpp"
expect circle-in-a-room fail "include circle: $S/requests/"

if [ $failures -ne 0 ]; then
  echo "$failures case(s) of the layer check failed"
  exit 1
fi
echo "layer check: rooms and circles refused as they should be"
