#!/usr/bin/env bash
# The execution driver's resident costs: persisting a usage fact against a plain write + fsync
# of the same bytes in the same directory (at most 2.5 times), and 100 idle lease keep-alive
# threads (at most 0.01 of one core).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target execution_driver_bench >/dev/null
tool=build/bench/bench/execution_driver_bench
status=0
"$tool" spool-persist build/bench || status=1
"$tool" keepalive-idle || status=1
exit $status
