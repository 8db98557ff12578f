#!/usr/bin/env bash
# The runtime guardrail's hot paths against baselines in the same run: classifying an 8 MiB tool
# input against the JSON reader (at most 3 times) and one authorisation round trip against a
# plain event report to the same loopback server (at most 1.2 times).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target guardrail_bench >/dev/null
tool=build/bench/bench/guardrail_bench
status=0
"$tool" classify || status=1
"$tool" round-trip || status=1
exit $status
