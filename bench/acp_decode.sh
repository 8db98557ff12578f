#!/usr/bin/env bash
# ACP lines through the whole poll path against the bare parse of the same lines, interleaved runs:
# typical lines, 2 KB English, 2 KB of one letter, the recorded turns (at most 1.5 times each).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target acp_decode_bench >/dev/null
uptime
build/bench/bench/acp_decode_bench
