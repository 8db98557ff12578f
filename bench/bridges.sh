#!/usr/bin/env bash
# The desktop integration bridges as whole processes (see bridges_bench.cpp): the permission MCP
# server per tools/call against a plain loop to the same approval bridge, and the peer and
# machine-identity modes against `dravon version`, each measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target dravon bridges_bench >/dev/null
build/bench/bench/bridges_bench "$PWD/build/bench/edge/cli/dravon"
