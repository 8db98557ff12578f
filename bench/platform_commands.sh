#!/usr/bin/env bash
# Platform API commands as whole processes against a loopback platform: `comment create`
# against `dravon version` in the same run (at most 3 times), and the peak resident memory of
# uploading and downloading 100 MiB (under 32 MB each). Each mode runs in its own process.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target dravon platform_commands_bench >/dev/null
tool=build/bench/bench/platform_commands_bench
exe="$(pwd)/build/bench/edge/cli/dravon"
status=0
for mode in comment upload download; do
  "$tool" "$exe" "$mode" || { echo "FAILED: $mode"; status=1; }
done
exit $status
