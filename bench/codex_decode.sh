#!/usr/bin/env bash
# Codex app-server lines through the whole poll path against the bare parse of the same lines,
# interleaved runs: the recorded turns, 2 KB English, 2 KB of one letter (at most 1.5 times each).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target codex_decode_bench >/dev/null
uptime
build/bench/bench/codex_decode_bench
