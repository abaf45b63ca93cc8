#!/usr/bin/env bash
# Fails when a file includes a header of a layer above its own.
# Order: sdk < foundation < media < imageops < platform stand-ins < script < server.
# sdk/ and pixmill/Exports.h may be included by everyone; a platform stand-in sits just
# below the layer that uses it (jse is used by script) and sees only sdk/ and itself.
# Inside media the rooms are ranked too: model < commands = formats (formats run in a
# command's context, load and save find formats) < devicehost < the media root
# (MediaStart.*, which starts them all). A room's tests/ link the whole layer and may
# start it, so they rank with the media root. The server is in rooms as well: requests/ <
# batches/ < workers/ < hotfolders/ < the server root (the listener, dispatch, connections
# and the start and stop of every process). The root's three headers every room talks to
# (ServerState.h, CommandDispatch.h, ServerThreads.h) rank below all rooms; what else a
# room needs of a higher file it gets through a hook that file registers at start.
# No two of the server's files include each other, directly or round a circle (a file
# and its header count as one).
# The launcher programs (Installers/) stand beside the engine: they see sdk/ and
# Installers/ only, and nothing includes them.
# Usage: layer-includes.sh [source root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

find sdk pixmill platform Installers -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \) |
  sort | xargs awk '
    # The rank of the layer a path belongs to; -1 outside the layers (the standard
    # library, bench/, fuzz/ ...).
    function rank(path) {
      if (path ~ /^sdk\// || path == "pixmill/Exports.h") return 0
      if (path ~ /^pixmill\/foundation\//) return 10
      if (path ~ /^pixmill\/media\/[^\/]+\/tests\//) return 27
      if (path ~ /^pixmill\/media\/model\//) return 20
      if (path ~ /^pixmill\/media\/(commands|formats)\//) return 22
      if (path ~ /^pixmill\/media\/devicehost\//) return 24
      if (path ~ /^pixmill\/media\//) return 27
      if (path ~ /^pixmill\/imageops\//) return 30
      if (path ~ /^platform\//) return 35
      if (path ~ /^pixmill\/script\//) return 40
      if (path ~ /^pixmill\/server\/(ServerState|CommandDispatch|ServerThreads)\.h$/) return 50
      if (path ~ /^pixmill\/server\/requests\//) return 51
      if (path ~ /^pixmill\/server\/batches\//) return 52
      if (path ~ /^pixmill\/server\/workers\//) return 53
      if (path ~ /^pixmill\/server\/hotfolders\//) return 54
      if (path ~ /^pixmill\/server\//) return 56
      if (path ~ /^Installers\//) return 60
      return -1
    }
    function unit(path) {
      sub(/\.(h|hpp|c|cc|cpp)$/, "", path)
      return path
    }
    # Depth-first walk of the server files include graph; a file met again while it is
    # still on the walk closes a circle, printed from that file round.
    function walk(u, depth,    i, v, k, path) {
      state[u] = 1
      onwalk[depth] = u
      for (i = 1; i <= edges[u]; i++) {
        v = edge[u, i]
        if (state[v] == 1) {
          path = ""
          for (k = 1; k <= depth; k++)
            if (path != "" || onwalk[k] == v)
              path = path onwalk[k] " -> "
          printf "include circle: %s%s\n", path, v > "/dev/stderr"
          bad = 1
        } else if (!state[v]) {
          walk(v, depth + 1)
        }
      }
      state[u] = 2
    }
    function allowed(file, header,    from, to, own) {
      from = rank(file); to = rank(header)
      if (file ~ /^Installers\//) return header ~ /^(sdk|Installers)\//
      if (header ~ /^Installers\//) return 0
      if (from < 0 || to < 0) return 1
      if (file ~ /^platform\//) {
        # A stand-in is a library of its own: sdk/ and its own folder only.
        own = file; sub(/^platform\//, "", own); sub(/\/.*/, "", own)
        return header ~ /^sdk\// || index(header, "platform/" own "/") == 1
      }
      if (header ~ /^platform\//) return from > to
      return to <= from
    }
    /^[ \t]*#[ \t]*include[ \t]*["<](sdk|pixmill|platform|Installers)\// {
      header = $0
      sub(/^[ \t]*#[ \t]*include[ \t]*["<]/, "", header)
      sub(/[">].*/, "", header)
      if (FILENAME ~ /^pixmill\/server\// && FILENAME !~ /\/tests\// && header ~ /^pixmill\/server\//) {
        from = unit(FILENAME); to = unit(header)
        if (from != to && !((from, to) in seen)) {
          seen[from, to] = 1
          edge[from, ++edges[from]] = to
          units[from] = 1
        }
      }
      if (!allowed(FILENAME, header)) {
        printf "%s:%d: includes %s, which is in a higher layer\n", FILENAME, FNR, header > "/dev/stderr"
        bad = 1
      }
    }
    # A path that climbs folders would slip past the ranks: includes name the path from
    # the source root.
    /^[ \t]*#[ \t]*include[ \t]*"[^"]*\.\.\// {
      if (rank(FILENAME) >= 0) {
        printf "%s:%d: climbs folders in an include; name the header from the source root\n", FILENAME, FNR > "/dev/stderr"
        bad = 1
      }
    }
    END {
      for (u in units)
        if (!state[u])
          walk(u, 1)
      if (bad) exit 1
      print "layer includes: every include points down or sideways"
    }'
