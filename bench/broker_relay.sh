#!/usr/bin/env bash
# The broker's relay against the same client reading the same answer straight from a fake
# upstream in the same process: 32 MiB throughput, added latency of 2,000 paced events, small
# calls, the agent leaving and the drop, and peak memory of four streams and of a large request.
# Each figure is measured in its own process.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target broker_relay >/dev/null
tool=build/bench/bench/broker_relay
status=0
for mode in throughput events small leave streams request; do
  "$tool" "$mode" || { echo "FAILED: $mode"; status=1; }
done
exit $status
