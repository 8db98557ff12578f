#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh), builds the release preset and runs dravon with the
# given arguments. The executable is build/release/edge/cli/dravon; once built it can be run
# directly. Build messages go to standard error, so standard output is dravon's alone.
set -euo pipefail
# The runner trusts an agent (dravon itself among them) only in a folder no group or other account
# may write, so the build tree is made so whatever the caller's umask.
umask 022
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" >&2
# Configuring again is needed only for a new build tree or changed presets: the build itself
# configures again when a CMakeLists.txt or the set of sources changes.
stamp="$root/build/release/CMakeFiles/run-configured.stamp"
if [ ! -f "$root/build/release/build.ninja" ] || [ ! -f "$stamp" ] ||
  [ "$root/CMakePresets.json" -nt "$stamp" ]; then
  (cd "$root" && cmake --preset release >/dev/null)
  touch "$stamp"
fi
(cd "$root" && cmake --build --preset release >&2)
exe="$root/build/release/edge/cli/dravon"
# A tree built before under another umask keeps its folders' modes.
chmod go-w "$(dirname "$exe")" "$exe"
echo "run: ${exe#"$root"/} $*" >&2
exec "$exe" "$@"
