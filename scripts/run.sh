#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs dravon with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" >&2
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release >&2)
exec "$root/build/release/edge/cli/dravon" "$@"
