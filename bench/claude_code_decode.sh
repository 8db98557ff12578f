#!/usr/bin/env bash
# Claude Code's line decoder against the JSON reader alone over the same recorded lines (at most
# 1.5 times).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target claude_code_decode_bench >/dev/null
build/bench/bench/claude_code_decode_bench
