#!/usr/bin/env bash
# Agent launch against a bare child spawn (at most 3 times to the first output) and the
# permission bridge's round trip while the run polls every 5 ms (p95 at most 20 ms); the
# processor time of 20 idle bridges is reported.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target launch_bench >/dev/null
tool=build/bench/bench/launch_bench
status=0
"$tool" spawn || status=1
"$tool" bridge || status=1
"$tool" idle || status=1
exit $status
