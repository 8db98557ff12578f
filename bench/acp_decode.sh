#!/usr/bin/env bash
# ACP line decoding against the JSON reader alone over the same typical lines (at most 2 times).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target acp_decode_bench >/dev/null
build/bench/bench/acp_decode_bench
