#!/usr/bin/env bash
# The task worker's costs against baselines measured in the same run:
#  - per-claim preparation (trust checks and digests of a 50 MiB and a 200 MiB tool) against
#    `sha256sum` of the same files (target <= 1.3);
#  - CPU of one idle cycle of `daemon foreground` against one `dravon version` (target <= 3x),
#    resident memory after RSS_SECONDS (600 by default), SIGTERM to exit when idle (<= 300 ms).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target dravon worker_bench >/dev/null
tool=build/bench/bench/worker_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
"$tool" claim-prepare "$tmp/prepare" || status=1
rm -rf "$tmp/prepare"
"$tool" idle "$PWD/build/bench/edge/cli/dravon" "$tmp/idle" "${CYCLES:-15}" "${RSS_SECONDS:-600}" ||
  status=1
exit $status
