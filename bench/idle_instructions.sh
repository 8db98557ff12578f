#!/usr/bin/env bash
# Instructions an idle worker and an idle pump execute, counted by callgrind over a window of
# WINDOW seconds (default 20) once each is idle: a count no host contention changes, beside the
# processor-time shares of worker.sh and pump.sh, which a virtual machine inflates. The worker is
# `daemon foreground` with claims answered at once (worker_bench idle), counted per heartbeat
# cycle; the pump is `pump_bench idle` (its reference thread included), counted per pass. Each
# count is also given as a share of one core at one nanosecond per instruction. Callgrind counts
# the program's own instructions, in the program and its libraries; the kernel's work for its
# system calls and wakes is not in them.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "idle_instructions: valgrind is needed" >&2; exit 2; }
cmake --preset bench >/dev/null
cmake --build --preset bench --target dravon worker_bench pump_bench fake_agent >/dev/null
exe="$PWD/build/bench/edge/cli/dravon"
window=${WINDOW:-20}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Counts over the window: instrumentation is off until the program idles, on for the window.
count_window() {
  local pid=$1
  callgrind_control -i on "$pid" >/dev/null 2>&1
  sleep "$window"
  callgrind_control -d "$pid" >/dev/null 2>&1
  callgrind_control -i off "$pid" >/dev/null 2>&1
}

# The worker runs under callgrind when the harness starts it for `daemon`.
cat >"$tmp/dravon" <<EOF
#!/bin/sh
if [ "\$1" = daemon ]; then
  exec valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$tmp/worker.%p" \
    "$exe" "\$@"
fi
exec "$exe" "\$@"
EOF
chmod +x "$tmp/dravon"
build/bench/bench/worker_bench idle "$tmp/dravon" "$tmp/run" 50 at-once >"$tmp/worker.out" &
bench=$!
worker=""
for _ in $(seq 600); do
  worker=$(pgrep -f "callgrind.*$tmp/worker" | head -1 || true)
  [ -n "$worker" ] && break
  sleep 0.1
done
[ -n "$worker" ] || { echo "idle_instructions: the worker did not start" >&2; exit 1; }
sleep 25  # past the start and the first tool scan
count_window "$worker"
wait "$bench" || true

valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$tmp/pump.%p" \
  build/bench/bench/pump_bench idle >"$tmp/pump.out" 2>&1 &
pump=$!
sleep 15  # past the start under callgrind and the first batch
count_window "$pump"
wait "$pump" || true

python3 - "$tmp" "$window" <<'PY'
import glob, re, sys

tmp, window = sys.argv[1], float(sys.argv[2])

def counts(prefix, marker):
    """Instructions in the window's dump, and calls of the function named `marker`."""
    for path in glob.glob(tmp + "/" + prefix + ".*.1"):
        total, calls, names, callee = 0, 0, {}, None
        for line in open(path, errors="replace"):
            m = re.match(r"(?:summary|totals): (\d+)", line)
            if m:
                total = max(total, int(m.group(1)))
            m = re.match(r"c?fn=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if m:
                key, name = m.groups()
                if name:
                    names[key] = name
                callee = names.get(key, "") if line.startswith("cfn=") else None
                continue
            m = re.match(r"calls=(\d+) ", line)
            if m and callee is not None and marker in callee:
                calls += int(m.group(1))
        if total:
            return total, calls
    sys.exit("idle_instructions: no %s recording" % prefix)

def report(what, unit, units, total, calls):
    share = total / window * 1e-9 * 100
    per = "%.0f per %s (%d %s)" % (total / calls, unit, calls, units) if calls else "no " + units
    print("%s: %d instructions in %.0f s, %.0f a second, %s; at 1 ns per instruction %.4f %% of "
          "one core" % (what, total, window, total / window, per, share))

report("idle worker", "cycle", "cycles", *counts("worker", "self_host::build_heartbeat("))
report("idle pump", "pass", "passes", *counts("pump", "SharedProviderAdapter::poll("))
PY
