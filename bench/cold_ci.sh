#!/usr/bin/env bash
# What a newcomer's first CI run costs: clones REV (default HEAD) of this repository into a fresh
# folder, runs .ci/run there on two cores with an empty compiler cache, then runs it again with no
# change. Prints the wall times (in all and of each step, with the step's processor seconds), the
# build tree size and the machine's load around each run.
#   bench/cold_ci.sh [REV]      CORES=0,1 and KEEP=1 (keep the clone) may be set.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rev="${1:-HEAD}"
cores="${CORES:-0,1}"
work="$(mktemp -d /tmp/dravon-cold.XXXXXX)"
[ "${KEEP:-}" = "1" ] || trap 'rm -rf "$work"' EXIT

git clone -q --no-checkout "$root" "$work/repo"
git -C "$work/repo" checkout -q "$(git -C "$root" rev-parse "$rev")"
# CI lays shared/ beside the clone.
[ -d "$root/../shared" ] && ln -s "$(cd "$root/../shared" && pwd)" "$work/shared"

# Every compile is a miss in a new cache; the rerun shows what the cache and Ninja save.
export CCACHE_DIR="$work/ccache" CI=true
unset CCACHE_BASEDIR CCACHE_NOHASHDIR

load() { cut -d' ' -f1-3 /proc/loadavg; }
run() {
  local label="$1" start end
  echo "$label: load before $(load)"
  start="$(date +%s.%N)"
  (cd "$work/repo" && taskset -c "$cores" bash .ci/run) >"$work/$label.log" 2>&1 ||
    { tail -40 "$work/$label.log"; echo "$label: .ci/run failed (log: $work/$label.log)"; exit 1; }
  end="$(date +%s.%N)"
  echo "$label: $(awk -v a="$start" -v b="$end" 'BEGIN { s = b - a; printf "%dm %04.1fs (%.1f s)", s / 60, s - 60 * int(s / 60), s }') on cores $cores, load after $(load)"
  grep -E "tests passed|tests failed" "$work/$label.log" | tail -1
  # Each step's wall time and processor seconds, as .ci/run printed them.
  grep -E '^-- ' "$work/$label.log" | sed "s/^-- /$label   /" || true
}

echo "revision $(git -C "$work/repo" rev-parse --short HEAD), $(nproc --all) cores on the machine"
run cold
echo "build tree: $(du -sh "$work/repo/build" | cut -f1) ($(for d in "$work/repo"/build/*/; do printf '%s %s  ' "$(basename "$d")" "$(du -sh "$d" | cut -f1)"; done))"
echo "compiler cache: $(du -sh "$work/ccache" 2>/dev/null | cut -f1)"
run warm
exe="$work/repo/build/release/edge/cli/dravon"
[ -x "$exe" ] || exe="$work/repo/build/dev/edge/cli/dravon"
echo "executable: $exe $(stat -c %s "$exe") bytes"
