#!/usr/bin/env bash
# The Antigravity log reader over a 100 MiB log against `grep -c conversation=` on it (at most 2
# times), and the peak memory of a process that only reads it (under 16 MiB).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target antigravity_log_bench >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
build/bench/bench/antigravity_log_bench "$tmp"
