#!/usr/bin/env bash
# Peak memory of one 10 MiB agent line on its way to events, for every agent whose lines are JSON
# (JSON lines and ACP) and five shapes, and of the broker reading one 16 MiB chat body of empty
# objects (at most 8 times the size each), each measured from a peak reset after the input is built.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target line_memory_bench >/dev/null
uptime
build/bench/bench/line_memory_bench
