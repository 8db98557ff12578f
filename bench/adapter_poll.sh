#!/usr/bin/env bash
# The adapter's poll under a 15 MiB/s ACP agent against ParseState alone (at most 1.5 times),
# an idle poll (at most 20 us) and 20 concurrent detections (at most 5 probes, 4 at once).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target adapter_poll_bench fake_agent >/dev/null
tool=build/bench/bench/adapter_poll_bench
status=0
"$tool" flood || status=1
"$tool" idle || status=1
"$tool" detect || status=1
exit $status
