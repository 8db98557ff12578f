#!/usr/bin/env bash
# A delta's cost through the messages layer: 1 MiB of prose and of CJK text, as running text and
# as a public plan (and words parted by long blank runs), in 64 KiB deltas and in 1-character
# deltas with the queue taken every 2,000 deltas or never, side by side (target: each
# 1-character row at most 2 times prose text).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target messages_bench >/dev/null
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/bench/messages_bench
