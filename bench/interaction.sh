#!/usr/bin/env bash
# The execution loop's human-request and artifact readers against baselines in the same run: a
# 10 MiB question form against the JSON reader (at most 3 times) and the artifact requirement of a
# 1 MiB brief against lower-casing it (at most 4 times).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target interaction_bench >/dev/null
tool=build/bench/bench/interaction_bench
status=0
"$tool" human-form || status=1
"$tool" requirement || status=1
exit $status
