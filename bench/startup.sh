#!/usr/bin/env bash
# Start-up of whole `dravon` processes against /bin/true, measured in the same run, the sides
# interleaved round by round (startup_pairs.cpp) on one pinned core: the median of the per-round
# ratio of `dravon version` and `dravon --help` to /bin/true, its 10th..90th percentiles, and peak
# resident set size. Targets: ratio <= 1.2, peak RSS <= 3 MiB. hyperfine's figures (each command
# in its own block) follow for comparison. Builds the release preset first.
#   ROUNDS (default 300) interleaved rounds; CPU (default 3) the core to pin to.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
exe="$root/build/release/edge/cli/dravon"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# Static, so that its own memory does not count towards the peak resident set of the children
# it spawns (the kernel carries it over to them until they exec).
c++ -std=c++23 -O2 -static -o "$tmp/startup_pairs" bench/startup_pairs.cpp
pin=(taskset -c "${CPU:-3}")
command -v taskset >/dev/null || pin=()

echo "load: $(uptime)"
"${pin[@]}" "$tmp/startup_pairs" "${ROUNDS:-300}" -- /bin/true -- "$exe" version -- "$exe" --help |
  tee "$tmp/pairs"
python3 - "$tmp/pairs" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[1]) if "dravon" in line]
ok = True
for row in rows:
    ratio = float(row[-3].rstrip("x"))
    rss = float(row[-1].removesuffix("MiB"))
    ok = ok and ratio <= 1.2 and rss <= 3.0
print("target (ratio <= 1.2, peak RSS <= 3 MiB):", "met" if ok else "NOT met")
PY

if command -v hyperfine >/dev/null; then
  env -i PATH=/usr/bin:/bin "${pin[@]}" hyperfine -N --warmup 50 --runs "${RUNS:-300}" \
    --export-json "$tmp/hyperfine.json" --command-name true /bin/true \
    --command-name version "$exe version" --command-name help "$exe --help" >/dev/null
  python3 - "$tmp/hyperfine.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
base = results["true"]["median"]
print("hyperfine -N (blocks, not interleaved):")
for name in ("true", "version", "help"):
    r = results[name]
    print(f"  {name:<8} median {r['median']*1e3:.3f} ms  ratio {r['median']/base:.2f}"
          f"  stddev {r['stddev']*1e3:.3f} ms  runs {len(r['times'])}")
PY
fi
