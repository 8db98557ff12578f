#!/usr/bin/env bash
# The test step of CI (every test of the dev build, three per core) on a busy machine: runs it
# RUNS times while bench/busy_load.sh keeps busy loops and compilers of the project's sources
# running beside it, and prints each run's failures, its wall time, the processor time of ctest
# and its children (user and system, every core) and the load average met during the run (its
# mean and peak, read every 10 s). With --quiet nothing runs beside the tests, which gives the
# figures to compare with. The load is bounded in time: it ends with the runs, and in any case
# after LIMIT seconds a run (default 3600).
# The dev build must be there (cmake --build --preset dev).
#   bench/busy_tests.sh [RUNS] [--quiet] [--loops N] [--compiles N] [--limit LIMIT]
# RUNS defaults to 1; --loops and --compiles go to bench/busy_load.sh (its defaults aim at a load
# near six times the cores; give fewer where other work loads the machine already). Each run's
# output is kept in build/dev/busy_tests/run-N.log.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=1
busy=1
limit=3600
load_options=()
usage() {
  echo "usage: bench/busy_tests.sh [RUNS] [--quiet] [--loops N] [--compiles N] [--limit S]" >&2
  exit 2
}
number() { case "$1" in *[!0-9]* | '') usage ;; esac }
while [ $# -gt 0 ]; do
  case "$1" in
    --quiet) busy=0 ;;
    --loops | --compiles)
      [ $# -ge 2 ] || usage
      number "$2"
      load_options+=("$1" "$2")
      shift
      ;;
    --limit)
      [ $# -ge 2 ] || usage
      number "$2"
      limit=$2
      shift
      ;;
    *)
      number "$1"
      runs=$1
      ;;
  esac
  shift
done
cores=$(nproc)
logs=build/dev/busy_tests
mkdir -p "$logs"

load=""
sampler=""
stop_load() {
  if [ -n "$sampler" ]; then kill "$sampler" 2>/dev/null || true; fi
  if [ -n "$load" ]; then
    kill "$load" 2>/dev/null || true
    wait "$load" 2>/dev/null || true
  fi
  load=""
}
trap stop_load EXIT
if [ "$busy" = 1 ]; then
  bench/busy_load.sh --seconds "$((runs * limit))" "${load_options[@]}" &
  load=$!
  # Let the loops and the first compiles raise the load average before the first run.
  sleep 60
fi

failed_runs=0
for ((run = 1; run <= runs; run++)); do
  log="$logs/run-$run.log"
  usage="$logs/run-$run.time"
  loads="$logs/run-$run.load"
  : >"$loads"
  (while :; do
    cut -d' ' -f1 /proc/loadavg >>"$loads"
    sleep 10
  done) &
  sampler=$!
  status=0
  # /usr/bin/time counts ctest and every child it waited for, which waited for theirs.
  /usr/bin/time -f '%e %U %S' -o "$usage" \
    timeout "$limit" ctest --preset dev -j "$((cores * 3))" >"$log" 2>&1 || status=$?
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=""
  # On failure time(1) writes a "Command exited" line before the figures.
  read -r wall user system < <(tail -n 1 "$usage")
  cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%d", u + s }')
  load_figures=$(awk '{ sum += $1; if ($1 > peak) peak = $1 }
    END { if (NR) printf "load %.0f mean, %.0f peak", sum / NR, peak; else print "load unknown" }' "$loads")
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" || echo "no summary (status $status)")
  printf 'run %d: %s; %.0f s wall, %d CPU-s, %s\n' "$run" "$summary" "$wall" "$cpu" "$load_figures"
  if [ "$status" != 0 ]; then
    failed_runs=$((failed_runs + 1))
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || true
  fi
done
echo "$failed_runs of $runs runs had failures"
[ "$failed_runs" = 0 ]
