#!/usr/bin/env bash
# The stream masker's cost per piece: the same texts (mixed agent text, values of 7,900
# characters, long credentials) in 1-byte pieces against 64 KiB pieces, side by side (at most 3
# times).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target masker_bench >/dev/null
build/bench/bench/masker_bench
