#!/usr/bin/env bash
# The test step of CI (every test of the dev build, three per core) on a busy machine: runs it
# RUNS times while every core also runs a busy loop at normal priority, and prints each run's
# failures, its wall time and the processor time of ctest and its children (user and system,
# every core). With --quiet the loops are left out, which gives the figure to compare with.
# The dev build must be there (cmake --build --preset dev).
#   bench/busy_tests.sh [RUNS] [--quiet]      RUNS defaults to 3
# Each run's output is kept in build/dev/busy_tests/run-N.log.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3
busy=1
for argument in "$@"; do
  case "$argument" in
    --quiet) busy=0 ;;
    *[!0-9]* | '') echo "usage: bench/busy_tests.sh [RUNS] [--quiet]" >&2 && exit 2 ;;
    *) runs=$argument ;;
  esac
done
cores=$(nproc)
logs=build/dev/busy_tests
mkdir -p "$logs"

loops=()
stop_loops() {
  local pid
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  loops=()
}
trap stop_loops EXIT
if [ "$busy" = 1 ]; then
  for ((i = 0; i < cores; i++)); do
    bash -c 'while :; do :; done' &
    loops+=("$!")
  done
  echo "busy loops: ${loops[*]}"
fi

failed_runs=0
for ((run = 1; run <= runs; run++)); do
  log="$logs/run-$run.log"
  usage="$logs/run-$run.time"
  load=$(cut -d' ' -f1 /proc/loadavg)
  status=0
  # /usr/bin/time counts ctest and every child it waited for, which waited for theirs.
  /usr/bin/time -f '%e %U %S' -o "$usage" \
    ctest --preset dev -j "$((cores * 3))" >"$log" 2>&1 || status=$?
  # On failure time(1) writes a "Command exited" line before the figures.
  read -r wall user system < <(tail -n 1 "$usage")
  cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%d", u + s }')
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" || echo "no summary (status $status)")
  printf 'run %d: %s; %.0f s wall, %d CPU-s (load %s at start)\n' "$run" "$summary" "$wall" "$cpu" "$load"
  if [ "$status" != 0 ]; then
    failed_runs=$((failed_runs + 1))
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || true
  fi
done
echo "$failed_runs of $runs runs had failures"
[ "$failed_runs" = 0 ]
