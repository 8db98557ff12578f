#!/usr/bin/env bash
# The provider framework's hot paths against baselines in the same run: output parsing against
# the JSON reader (at most 2 times), redaction of 10 MiB against 1 MiB (at most 12 times), and the
# executable snapshot digest of 512 MiB against the plain file digest (at most 1.3 times).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target providers_bench >/dev/null
tool=build/bench/bench/providers_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
"$tool" parse || status=1
"$tool" redact || status=1
"$tool" digest "$tmp" || status=1
exit $status
