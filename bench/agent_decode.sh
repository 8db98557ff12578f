#!/usr/bin/env bash
# The Copilot CLI and OpenCode line decoders against the framework's bare parse of the same
# 100,000 lines (at most 1.5 times each).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target agent_decode_bench >/dev/null
build/bench/bench/agent_decode_bench
