#!/usr/bin/env bash
# The daemon family's speed and memory against baselines measured in the same run:
#  - runtime_log_event against write(2) of the same bytes to an O_APPEND file (target <= 4x);
#  - `daemon status` (a live recorded worker) against `dravon version` (target <= 1.5x);
#  - `daemon logs` on a 10 MiB log against `tail -n 100` (time ratio; peak RSS under 3x the file).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target dravon daemon_log_rate >/dev/null
exe=build/bench/edge/cli/dravon
tmp=$(mktemp -d)
sleep 600 &
worker=$!
trap 'kill "$worker" 2>/dev/null; rm -rf "$tmp"' EXIT

build/bench/bench/daemon_log_rate "$tmp/log" 2>/dev/null

mkdir -p "$tmp/home" "$tmp/config"
printf '%s' "$worker" >"$tmp/config/daemon.pid"
printf '%s\n0.2.38\n' "$worker" >"$tmp/config/daemon.identity"
now=$(($(date +%s%N) / 1000000))
printf '{"schemaVersion":1,"pid":%s,"state":"READY","updatedAtMillis":%s,"lastClaimSuccessMillis":0,"consecutiveClaimFailures":0}' \
  "$worker" "$now" >"$tmp/config/daemon.execution-health.json"
python3 - "$tmp/config/daemon.log" <<'PY'
import sys
line = '{"component":"dravon-daemon","level":"INFO","message":"执行认领成功：attempt 0190a5b0 completed","timestamp":"2026-12-12T22:00:00.042+08:00"}\n'
with open(sys.argv[1], "w") as f:
    f.write(line * (10 * 1024 * 1024 // len(line.encode())))
PY
run_env=(env -i "HOME=$tmp/home" "DRAVON_CONFIG_DIR=$tmp/config" PATH=/usr/bin:/bin)
"${run_env[@]}" "$exe" daemon status

"${run_env[@]}" hyperfine -N --style basic --warmup 20 --runs "${RUNS:-300}" --export-csv "$tmp/status.csv" \
  -n version "$exe version" -n status "$exe daemon status" >/dev/null
awk -F, 'NR == 2 { base = $2 } NR == 3 { ours = $2 }
  END { printf "daemon status / version = %.2f (target <= 1.5)\n", ours / base }' "$tmp/status.csv"

"${run_env[@]}" hyperfine -N --style basic --warmup 5 --runs "${RUNS:-100}" --export-csv "$tmp/logs.csv" \
  -n tail "tail -n 100 $tmp/config/daemon.log" -n logs "$exe daemon logs" >/dev/null
awk -F, 'NR == 2 { base = $2 } NR == 3 { ours = $2 }
  END { printf "daemon logs / tail -n 100 on 10 MiB = %.2f\n", ours / base }' "$tmp/logs.csv"

rss_kib=$("${run_env[@]}" /usr/bin/time -f '%M' "$exe" daemon logs 2>&1 >/dev/null | tail -1)
file_kib=$(($(stat -c %s "$tmp/config/daemon.log") / 1024))
awk -v rss="$rss_kib" -v file="$file_kib" 'BEGIN {
  printf "daemon logs peak RSS = %.2f MiB, %.2fx the %.1f MiB log (target < 3)\n",
    rss / 1024, rss / file, file / 1024 }'
