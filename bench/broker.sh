#!/usr/bin/env bash
# The broker's local side: p50 of 2,000 head refusals against a plain loopback server in the same
# process (ratio target <= 2), and peak RSS with four concurrent 16 MiB knowledge-query bodies
# (target <= idle + 192 MiB), and 20 keyed requests while 8 processes of another account keep 40
# connections each that reconnect as soon as they are cut (target: none fails, the slowest under
# 1 s more than without them; run as root, so the peers can drop to uid 65534), and 20 permission
# prompts to the approval bridge under the same peers (same targets). Each figure is measured in
# its own process.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target broker_bench >/dev/null
tool=build/bench/bench/broker_bench
status=0
for mode in refusals memory flood; do
  "$tool" "$mode" || { echo "FAILED: $mode"; status=1; }
done
exit $status
