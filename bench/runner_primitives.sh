#!/usr/bin/env bash
# Speed and memory of the runner's primitives, measured against baselines in the same run:
#  - knowledge::sha256_file_hex on a 512 MiB file against sha256sum (mean-time ratio, target <= 1.2);
#  - peak resident memory of parsing a 100 MiB claim answer against its size (target < 4).
# Scratch files live in a temporary directory that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target sha256_file_hex claim_parse_memory >/dev/null
bin=build/bench/bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

head -c 512M /dev/urandom >"$tmp/data"
[ "$("$bin/sha256_file_hex" "$tmp/data" | cut -d' ' -f1)" = "$(sha256sum "$tmp/data" | cut -d' ' -f1)" ] ||
  { echo "digests differ" >&2; exit 1; }
hyperfine --style basic --warmup 1 --runs 7 --export-csv "$tmp/times.csv" \
  -n sha256_file_hex "$bin/sha256_file_hex $tmp/data" -n sha256sum "sha256sum $tmp/data"
awk -F, 'NR == 2 { ours = $2 } NR == 3 { base = $2 }
  END { printf "sha256_file_hex / sha256sum = %.3f (target <= 1.2)\n", ours / base }' "$tmp/times.csv"
rm -f "$tmp/data"

"$bin/claim_parse_memory" generate "$tmp/claim.json" 100
"$bin/claim_parse_memory" parse "$tmp/claim.json"
