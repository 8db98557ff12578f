#!/usr/bin/env bash
# The local agent runtime, whole processes, warm cache:
#  - `dravon agent verify` on a tree of 20,000 files (200 MB) and 50 links against sha256sum over
#    the same files (target <= 1.5), and its peak resident memory (target <= 64 MB);
#  - `dravon agent path` with the Node.js version given (no probe) against `dravon version`
#    (target <= 3).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target dravon >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp/tools/bin"
cp build/bench/edge/cli/dravon "$tmp/tools/bin/dravon"
dravon="$tmp/tools/bin/dravon"
package="$tmp/tools/agentic-cli"
mkdir -p "$package/dist"
echo 'console.log(1)' >"$package/dist/index.js"
echo '{"name":"@dravon/agentic-cli","version":"1.4.0","bin":"dist/index.js"}' >"$package/package.json"
for d in $(seq 0 199); do
  mkdir -p "$package/lib/d$d"
  head -c $((100 * 10000)) /dev/urandom >"$tmp/block"
  split -b 10000 -a 3 -d "$tmp/block" "$package/lib/d$d/f"
done
for l in $(seq 0 49); do ln -s "../dist/index.js" "$package/lib/link$l"; done
printf '#!/bin/sh\necho v22.3.0\n' >"$tmp/node"
chmod 0755 "$tmp/node"
export DRAVON_AGENTIC_NODE_PATH="$tmp/node" DRAVON_AGENTIC_NODE_VERSION=22.3.0

entry_digest=$(sha256sum "$package/dist/index.js" | cut -d' ' -f1)
# A manifest whose tree digest is wrong: `verify` still walks and hashes the whole tree.
printf '{"schema":"dravon.agentic-runtime.v1","packageName":"@dravon/agentic-cli","version":"1.4.0","entrypoint":"dist/index.js","sha256":"%s","entrypointSha256":"%s","nodeMinVersion":"22.0.0","platform":"darwin","architecture":"x64"}' \
  "$(printf '0%.0s' $(seq 64))" "$entry_digest" >"$package/manifest.json"
/usr/bin/time -f '%M' -o "$tmp/rss" "$dravon" agent verify >/dev/null 2>&1 || true
echo "agent verify over $(find "$package" -type f | wc -l) files: peak RSS $(( $(tail -1 "$tmp/rss") / 1024 )) MiB (target <= 64)"

find "$package" -type f -not -name manifest.json >"$tmp/files"
hyperfine -N --style basic --warmup 1 --runs 5 --export-csv "$tmp/verify.csv" -i \
  -n verify "$dravon agent verify" \
  -n sha256sum "xargs -a $tmp/files sha256sum" >/dev/null
awk -F, 'NR == 2 { ours = $2 } NR == 3 { base = $2 }
  END { printf "agent verify / sha256sum = %.2f (target <= 1.5)\n", ours / base }' "$tmp/verify.csv"

hyperfine -N --style basic --warmup 3 --runs 30 --export-csv "$tmp/path.csv" \
  -n path "$dravon agent path" -n version "$dravon version" >/dev/null
awk -F, 'NR == 2 { ours = $2 } NR == 3 { base = $2 }
  END { printf "agent path / version = %.2f (target <= 3; %.1f ms against %.1f ms)\n", ours / base, ours * 1000, base * 1000 }' \
  "$tmp/path.csv"
