#!/usr/bin/env bash
# The peak resident set of a run whose platform answers its message batches with 503 for a while,
# beside the same run with the platform there (target: at most 32 MiB more), the resident set once
# each run is over, and whether the platform took every line once, in order.
# Arguments, passed on: MIB of 1 KiB lines (default 64), OUTAGE_SECONDS (20), MIB_PER_SECOND (2).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target outage_bench fake_agent >/dev/null
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/bench/outage_bench "$@" 2>/dev/null
