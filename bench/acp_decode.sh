#!/usr/bin/env bash
# ACP line decoding against the JSON reader alone over the same lines: typical lines, 2 KiB of
# English and 2 KiB of one letter, interleaved runs (at most 1.5 times each).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target acp_decode_bench >/dev/null
build/bench/bench/acp_decode_bench
