#!/usr/bin/env bash
# Installs what is missing, builds the dev preset (sanitizers) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
extra=()
[ "${CI:-}" = "true" ] && extra+=(-DDRAVON_WERROR=ON)
cmake --preset dev "${extra[@]}" >/dev/null
cmake --build --preset dev
ctest --preset dev -j "$(nproc)"
