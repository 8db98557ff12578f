#!/usr/bin/env bash
# Start-up of whole `dravon` processes against /bin/true, measured in the same run:
# median wall time of `dravon version` and `dravon --help`, their ratio to /bin/true,
# and peak resident set size. Builds the release preset first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
exe="$root/build/release/edge/cli/dravon"
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/setup.sh installs it)" >&2; exit 1; }

report="$(mktemp)"
trap 'rm -f "$report"' EXIT
# A clean environment, as a script would run it; -N runs each command without a shell.
env -i PATH=/usr/bin:/bin hyperfine -N --warmup 50 --runs "${RUNS:-500}" --export-json "$report" \
  --command-name true /bin/true \
  --command-name version "$exe version" \
  --command-name help "$exe --help" >/dev/null

# Peak RSS in KiB, the largest of a few runs.
peak_rss() {
  local best=0 kb
  for _ in 1 2 3 4 5; do
    kb="$(env -i /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1)"
    [ "$kb" -gt "$best" ] && best="$kb"
  done
  echo "$best"
}

python3 - "$report" "$(peak_rss /bin/true)" "$(peak_rss "$exe" version)" \
  "$(peak_rss "$exe" --help)" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
rss = {"true": int(sys.argv[2]), "version": int(sys.argv[3]), "help": int(sys.argv[4])}
base = results["true"]["median"]
print(f"{'command':<10}{'median ms':>11}{'mean ms':>10}{'ratio':>8}{'peak RSS MiB':>14}")
for name in ("true", "version", "help"):
    r = results[name]
    print(f"{name:<10}{r['median']*1000:>11.3f}{r['mean']*1000:>10.3f}"
          f"{r['median']/base:>8.2f}{rss[name]/1024:>14.2f}")
ok = all(results[n]["median"] < 0.002 and rss[n] < 6 * 1024 for n in ("version", "help"))
print("target (median < 2 ms, peak RSS < 6 MiB):", "met" if ok else "NOT met")
PY
