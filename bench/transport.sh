#!/usr/bin/env bash
# Transport figures: connection reuse and mean loopback request time, constant memory of a
# 100 MiB download (peak RSS under 32 MB), and a 10 MiB JSON answer under 4 times its size.
# Each run is its own process so that one peak does not hide another.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target transport_bench >/dev/null
tool=build/bench/bench/transport_bench
status=0
for mode in sequential download json; do
  "$tool" "$mode" || { echo "FAILED: $mode"; status=1; }
done
exit $status
