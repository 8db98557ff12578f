#!/usr/bin/env bash
# Reading 10 MiB answers into contract records must cost at most twice nlohmann::json::parse
# of the same text; prints each ratio (records / parse) and fails above 2.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target contract_read >/dev/null
out=$(build/bench/bench/contract_read --benchmark_format=csv --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true 2>/dev/null | grep '_median')
status=0
for answer in Memberships Heartbeat; do
  parse=$(echo "$out" | grep "BM_${answer}Parse_median" | cut -d, -f3)
  records=$(echo "$out" | grep "BM_${answer}Records_median" | cut -d, -f3)
  ratio=$(awk -v r="$records" -v p="$parse" 'BEGIN { printf "%.2f", r / p }')
  echo "$answer: records ${records} ms, parse ${parse} ms, ratio ${ratio}"
  awk -v x="$ratio" 'BEGIN { exit !(x <= 2.0) }' || { echo "FAILED: $answer ratio above 2"; status=1; }
done
exit $status
