#!/usr/bin/env bash
# Loads the machine as a busy build host is loaded, for at most SECONDS: LOOPS busy loops and
# COMPILES compilers, each compiling the project's sources one after another with the flags the
# dev build gives them (the compiler straight, never ccache: a cached compile costs nothing), round
# and round. It ends what it started when its time is up, when it is stopped (TERM, INT) and when
# it fails.
#   bench/busy_load.sh [--seconds N] [--loops N] [--compiles N]
# Defaults: 3600 s, five loops for every two cores and three compilers for every four, which with
# a test run beside them keeps the load average near six times the cores on a machine doing nothing
# else (on 8 cores: 20 loops and 6 compilers, load 50 mean with the test step beside them; the
# tests make about half of it). The dev build must have been configured
# (build/dev/compile_commands.json).
set -euo pipefail
cd "$(dirname "$0")/.."
cores=$(nproc)
seconds=3600
loops=$((cores * 5 / 2))
compiles=$(((cores * 3 + 3) / 4))
usage() {
  echo "usage: bench/busy_load.sh [--seconds N] [--loops N] [--compiles N]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$2" in *[!0-9]* | '') usage ;; esac
  case "$1" in
    --seconds) seconds=$2 ;;
    --loops) loops=$2 ;;
    --compiles) compiles=$2 ;;
    *) usage ;;
  esac
  shift 2
done
commands=build/dev/compile_commands.json
[ -f "$commands" ] || {
  echo "busy_load: $commands is missing (cmake --preset dev)" >&2
  exit 2
}

work=$(mktemp -d)
children=()
stop_all() {
  trap - EXIT TERM INT
  local pid
  for pid in "${children[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# One compile a line: the build's own command for each source, its object thrown away. A batch
# file of the build (many sources in one unit) is taken apart into the sources it includes, so
# that each compile is a source's worth of work and memory.
python3 - "$commands" >"$work/compiles" <<'EOF'
import json, re, shlex, sys
for entry in json.load(open(sys.argv[1])):
    words = shlex.split(entry["command"])
    flags, skip = [], False
    for word in words[1:]:
        if skip:
            skip = False
        elif word in ("-o", "-c"):
            skip = True
        else:
            flags.append(word)
    source = entry["file"]
    sources = [source]
    if "/Unity/" in source:
        sources = re.findall(r'#include "([^"]+)"', open(source).read())
    for each in sources:
        print(shlex.join([words[0], *flags, "-o", "/dev/null", "-c", each]))
EOF
total=$(wc -l <"$work/compiles")
[ "$total" -gt 0 ] || {
  echo "busy_load: no sources in $commands" >&2
  exit 2
}

# Each child leads a process group of its own, so that stopping it stops the compiler it runs; job
# control gives it one without a session of its own. Where the kernel groups the scheduling of a
# session's processes, a session for each child would weigh each loop as much as the whole test run
# beside it: in the session of the tests, the load competes with them process by process, as the
# load average counts it.
set -m
for ((i = 0; i < loops; i++)); do
  bash -c 'while :; do :; done' &
  children+=("$!")
done
for ((i = 0; i < compiles; i++)); do
  # Each compiler starts at its own place in the list, so that they do not all read one file.
  env CCACHE_DISABLE=1 bash -c '
    list=$1 start=$2 total=$3
    while :; do
      tail -n "+$((start + 1))" "$list"
      head -n "$start" "$list"
    done | while IFS= read -r line; do eval "$line" >/dev/null 2>&1 || true; done
  ' compile "$work/compiles" "$((i * total / compiles))" "$total" &
  children+=("$!")
done
echo "busy_load: $loops loops and $compiles compilers over $total sources for at most $seconds s"
sleep "$seconds" &
children+=("$!")
wait "$!" || true
