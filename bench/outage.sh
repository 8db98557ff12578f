#!/usr/bin/env bash
# Whole runs while the platform is away or slow to take the transcript; each run must deliver every
# line once, in order, masked.
#   outage.sh [rss] [MIB [OUTAGE_SECONDS [MIB_PER_SECOND]]]   (64 MiB, 20 s, 2 MiB/s)
#       the peak resident set of a run whose platform answers its message batches with 503 for a
#       while, beside the same run with the platform there (target: at most 32 MiB more), and the
#       resident set once each run is over
#   outage.sh held [RUNS [HELD_SECONDS [EVENTS_PER_SECOND [EVENTS]]]]   (5, 60 s, 1000, 102400)
#       runs whose platform holds the transcript's requests open for a while (each waits out the
#       runner's time-out) as an agent writes a line an event (target: every run succeeds)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=rss
if [[ "${1:-}" == rss || "${1:-}" == held ]]; then
  mode=$1
  shift
fi
cmake --preset bench >/dev/null
cmake --build --preset bench --target outage_bench fake_agent >/dev/null
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/bench/outage_bench "$mode" "$@" 2>/dev/null
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
