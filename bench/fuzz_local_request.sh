#!/usr/bin/env bash
# Fuzzes the broker's request parser (not run in CI). Builds the target with afl-g++ in classic
# mode with ASan and UBSan (Debian's afl++; its GCC plugin does not build there), runs afl-fuzz
# for SECONDS (default 600) from seeds written by the target itself (one per route and per
# refusal kind, each with three read-piece choices), and replays every crash through a plain
# sanitizer build. Reports executions per second and crashes (target 0).
#   bench/fuzz_local_request.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
command -v afl-g++ >/dev/null || { echo "afl++ is not installed (apt-get install afl++)" >&2; exit 1; }

AFL_USE_ASAN=1 AFL_USE_UBSAN=1 cmake -S . -B build/fuzz-afl -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=afl-gcc -DCMAKE_CXX_COMPILER=afl-g++ \
  -DDRAVON_BUILD_TESTS=OFF -DDRAVON_BUILD_BENCH=ON >/dev/null
AFL_USE_ASAN=1 AFL_USE_UBSAN=1 cmake --build build/fuzz-afl -j4 --target fuzz_local_request >/dev/null
cmake -S . -B build/fuzz-replay -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDRAVON_SANITIZE=ON \
  -DDRAVON_BUILD_TESTS=OFF -DDRAVON_BUILD_BENCH=ON >/dev/null
cmake --build build/fuzz-replay -j4 --target fuzz_local_request >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/seeds"
build/fuzz-replay/bench/fuzz_local_request --seeds "$work/seeds"
AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
  afl-fuzz -m none -V "$seconds" -i "$work/seeds" -o "$work/out" \
  -- build/fuzz-afl/bench/fuzz_local_request >"$work/afl.log" 2>&1 || {
  tail -20 "$work/afl.log" >&2
  exit 1
}
stats="$work/out/default/fuzzer_stats"
execs=$(awk -F: '/^execs_per_sec/ { gsub(/ /, "", $2); print $2 }' "$stats")
total=$(awk -F: '/^execs_done/ { gsub(/ /, "", $2); print $2 }' "$stats")
crashes=$(find "$work/out/default/crashes" -type f -name 'id:*' | wc -l)
echo "afl-fuzz: ${seconds} s, ${total} executions, ${execs} execs/s, ${crashes} crashes (target 0)"
replayed=0
for crash in "$work"/out/default/crashes/id:*; do
  [ -e "$crash" ] || continue
  replayed=$((replayed + 1))
  echo "replaying $crash"
  build/fuzz-replay/bench/fuzz_local_request <"$crash" || true
done
[ "$crashes" -eq 0 ]
