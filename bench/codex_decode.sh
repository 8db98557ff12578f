#!/usr/bin/env bash
# Codex app-server line decoding against the JSON reader alone over the same recorded lines (at most
# 1.5 times).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target codex_decode_bench >/dev/null
build/bench/bench/codex_decode_bench testing/fixtures/agents/codex
