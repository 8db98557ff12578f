#!/usr/bin/env bash
# Peak memory of one 10 MiB agent line of tiny values on its way to events, for Hermes (ACP),
# Claude Code and Codex and five shapes (at most 8 times the line each).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target line_memory_bench >/dev/null
build/bench/bench/line_memory_bench
