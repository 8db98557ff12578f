#!/usr/bin/env bash
# The task worker's costs against baselines measured in the same run:
#  - per-claim preparation (trust checks and digests of a 50 MiB and a 200 MiB tool) against
#    `sha256sum` of the same files (target <= 1.3);
#  - the idle `daemon foreground`'s own CPU share of one core between tool scans (target <= 0.2 %),
#    its CPU per cycle against one `dravon version`, the next minute with one tool scan (its share
#    reported apart), resident memory (target <= 12 MiB), SIGTERM to exit when idle (<= 300 ms).
#    Pinned to one core (CPU, default 3) when taskset is there; QUIET seconds (default 50).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target dravon worker_bench >/dev/null
tool=build/bench/bench/worker_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
"$tool" claim-prepare "$tmp/prepare" || status=1
rm -rf "$tmp/prepare"
pin=(taskset -c "${CPU:-3}")
command -v taskset >/dev/null || pin=()
"${pin[@]}" "$tool" idle "$PWD/build/bench/edge/cli/dravon" "$tmp/idle" "${QUIET:-50}" || status=1
exit $status
