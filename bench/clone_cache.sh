#!/usr/bin/env bash
# Whether the compiler cache serves a clone at another path: clones REV (default HEAD) of this
# repository twice into fresh folders, builds the release and dev presets in the first with an
# empty private cache, then in the second, and prints for each preset both build times and the
# second build's cache hits.
#   bench/clone_cache.sh [REV]      PRESETS="release dev" and KEEP=1 (keep the clones) may be set.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rev="$(git -C "$root" rev-parse "${1:-HEAD}")"
presets="${PRESETS:-release dev}"
work="$(mktemp -d /tmp/dravon-clones.XXXXXX)"
[ "${KEEP:-}" = "1" ] || trap 'rm -rf "$work"' EXIT

for clone in first second; do
  git clone -q --no-checkout "$root" "$work/$clone"
  git -C "$work/$clone" checkout -q "$rev"
done

export CCACHE_DIR="$work/ccache" CCACHE_MAXSIZE=20G
# Only what the build itself sets may make the clones' keys agree.
unset CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_SLOPPINESS CCACHE_DISABLE CCACHE_RECACHE

# Seconds the build of preset $2 takes in clone $1.
build() {
  local start
  (cd "$work/$1" && cmake --preset "$2" -DDRAVON_WERROR=ON >"$work/$1-$2.log" 2>&1) ||
    { tail -20 "$work/$1-$2.log"; echo "configuring $2 in $1 failed" >&2; exit 1; }
  start="$(date +%s.%N)"
  (cd "$work/$1" && cmake --build --preset "$2" >>"$work/$1-$2.log" 2>&1) ||
    { tail -40 "$work/$1-$2.log"; echo "building $2 in $1 failed" >&2; exit 1; }
  awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'
}

# "HITS MISSES" of the cache since it was last zeroed.
stats() {
  ccache --print-stats | awk -F'\t' '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses = $2 }
    END { print hits + 0, misses + 0 }'
}

echo "revision $rev, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "clones: $work/first and $work/second"
printf '%-8s %12s %13s %6s %7s %9s\n' preset "first (s)" "second (s)" hits misses "hit rate"
for preset in $presets; do
  first="$(build first "$preset")"
  ccache -z >/dev/null
  second="$(build second "$preset")"
  read -r hits misses < <(stats)
  rate="$(awk -v h="$hits" -v m="$misses" 'BEGIN { printf "%.1f %%", h + m ? 100 * h / (h + m) : 0 }')"
  printf '%-8s %12.1f %13.1f %6d %7d %9s\n' "$preset" "$first" "$second" "$hits" "$misses" "$rate"
done
