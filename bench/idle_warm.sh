#!/usr/bin/env bash
# How much of an idle program's share of a core is the host's price for memory left untouched:
# first what touching pages again after a pause costs here (cold_memory_bench pages) and what one
# request on a kept connection costs after the same pauses (transport_bench after-pause), then
# `pump_bench idle` and the idle worker of worker.sh (claims answered at once, and held as a long
# poll), each run plain and then with its resident memory kept warm from outside
# (cold_memory_bench warm), ROUNDS times (default 2), alternating. The plain runs are the figures
# the targets are checked on; the warm runs leave out what a host that takes back untouched
# memory charges. Reading another process's memory needs the same user with
# kernel.yama.ptrace_scope 0, or root. CPU (default 3) is the core the programs are pinned to.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target dravon pump_bench worker_bench fake_agent \
  cold_memory_bench transport_bench >/dev/null
bench=$PWD/build/bench/bench
exe=$PWD/build/bench/edge/cli/dravon
warmer=$bench/cold_memory_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pin=(taskset -c "${CPU:-3}")
command -v taskset >/dev/null || pin=()
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
"${pin[@]}" "$warmer" pages
"${pin[@]}" "$bench/transport_bench" after-pause

# The worker harness starts this for `version` and `daemon foreground`; the warmer is left to
# the init process, so the worker never sees it as a child.
cat >"$tmp/dravon-warm" <<EOF
#!/bin/sh
if [ "\$1" = daemon ]; then
  ( "$warmer" warm \$\$ 2>>"$tmp/warm.err" & )
fi
exec "$exe" "\$@"
EOF
chmod +x "$tmp/dravon-warm"

pump() {
  "${pin[@]}" "$bench/pump_bench" idle >"$tmp/pump.out" 2>&1 &
  local pid=$!
  [ "$1" = warm ] && "$warmer" warm "$pid" 2>>"$tmp/warm.err" &
  wait "$pid" || true
  wait
  # A run that printed no figure shows all it said instead.
  grep -E "^idle" "$tmp/pump.out" | sed "s/^/pump, $1: /" || cat "$tmp/pump.out"
}

worker() {
  local program=$exe
  [ "$1" = warm ] && program=$tmp/dravon-warm
  "${pin[@]}" "$bench/worker_bench" idle "$program" "$tmp/run" "${QUIET:-50}" "$2" \
    >"$tmp/worker.out" 2>&1 || true
  rm -rf "$tmp/run"
  grep -A1 -E "^idle worker, own CPU between" "$tmp/worker.out" | sed "s/^/$2, $1: /" ||
    cat "$tmp/worker.out"
}

for _ in $(seq "${ROUNDS:-2}"); do
  for side in plain warm; do pump "$side"; done
  for claims in at-once held; do
    for side in plain warm; do worker "$side" "$claims"; done
  done
done
if [ -s "$tmp/warm.err" ]; then
  cat "$tmp/warm.err" >&2
  exit 1
fi
