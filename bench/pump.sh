#!/usr/bin/env bash
# The event pump's costs: CPU per text event through the whole claim loop against polling the run
# alone (at most 1.5 times) with message requests at most elapsed / 400 ms + 3; an idle pump (at
# most 0.2 % of one core in the middle of five 10 s windows); 100 MiB of output (less than 4 MiB
# more peak resident set); an agent writing 8 MiB of lines (its writes through the claim loop at
# most 3 times as long as into a process that parses each line as JSON).
# bench/idle_instructions.sh counts the idle pump's instructions; bench/idle_warm.sh runs it again
# with its memory kept warm.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target pump_bench fake_agent >/dev/null
tool=build/bench/bench/pump_bench
status=0
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$tool" text-events || status=1
"$tool" idle || status=1
"$tool" rss || status=1
"$tool" writes || status=1
exit $status
