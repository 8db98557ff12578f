#!/usr/bin/env bash
# Peak resident memory of reading a 32 MiB claim answer whose unknown member is one string, many
# small numbers or deep small objects, against the answer's size (target <= 4 for every shape).
# The same answers read into a whole JSON tree give the baseline of a reader that builds
# everything. Scratch files live in a temporary directory that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target claim_parse_memory >/dev/null
bin=build/bench/bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for shape in string numbers objects; do
  "$bin/claim_parse_memory" generate "$tmp/$shape.json" 32 "$shape"
  echo "== $shape"
  "$bin/claim_parse_memory" parse "$tmp/$shape.json"
  "$bin/claim_parse_memory" parse "$tmp/$shape.json" tree
done
