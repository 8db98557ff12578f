#!/usr/bin/env bash
# The task worker's costs against baselines measured in the same run:
#  - per-claim preparation (trust checks and digests of a 50 MiB and a 200 MiB tool) against
#    `sha256sum` of the same files (target <= 1.3), and a later claim of the unchanged tools;
#  - the idle `daemon foreground`'s own CPU share of one core between tool scans, in the middle
#    of five windows (target <= 0.2 %; bench/idle_instructions.sh counts its instructions,
#    bench/idle_warm.sh runs it with its memory kept warm),
#    its CPU per cycle against one `dravon version`, the next minute with one tool scan (its share
#    reported apart), resident memory (target <= 12 MiB) and where it lies, SIGTERM to exit when
#    idle (<= 300 ms); once with empty claims answered at once, once with them held 14.5 s as a
#    long poll, two fake agents of TOOL_MIB (default 50) on PATH.
#    Pinned to one core (CPU, default 3) when taskset is there; QUIET seconds (default 50).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target dravon worker_bench fake_agent >/dev/null
tool=build/bench/bench/worker_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$tool" claim-prepare "$tmp/prepare" || status=1
rm -rf "$tmp/prepare"
pin=(taskset -c "${CPU:-3}")
command -v taskset >/dev/null || pin=()
for claims in at-once held; do
  "${pin[@]}" "$tool" idle "$PWD/build/bench/edge/cli/dravon" "$tmp/idle-$claims" "${QUIET:-50}" \
    "$claims" "${TOOL_MIB:-50}" || status=1
  rm -rf "$tmp/idle-$claims"
done
exit $status
