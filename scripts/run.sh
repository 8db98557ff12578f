#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh), builds the release preset and runs dravon with the
# given arguments. The executable is build/release/edge/cli/dravon; once built it can be run
# directly. Build messages go to standard error, so standard output is dravon's alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" >&2
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release >&2)
exe="$root/build/release/edge/cli/dravon"
echo "run: ${exe#"$root"/} $*" >&2
exec "$exe" "$@"
