#!/usr/bin/env bash
# Local skills and model discovery against baselines measured in the same run:
#  - LIST over 512 skills of 10 files each against `find` over the same tree (target <= 3x);
#  - IMPORT of an 8 MiB skill: peak RSS growth against the bundle's size (target <= 4x);
#  - command_output_from on 2,000,000 characters against `cat` of the same file.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target discovery_bench >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for mode in list import output; do
  build/bench/bench/discovery_bench "$mode" "$tmp/$mode"
done
