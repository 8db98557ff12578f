#!/usr/bin/env bash
# The updater against a loopback release source, whole processes:
#  - peak resident memory of `dravon update install` with a 256 MiB package (target <= 48 MB: the
#    package is streamed to disk and hashed from disk);
#  - the package digest (knowledge::sha256_file_hex) against sha256sum on the same file;
#  - `dravon update check` against `dravon version`.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target dravon sha256_file_hex update_release_source >/dev/null
bin=build/bench/bench
dravon=build/bench/edge/cli/dravon
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

version=9.9.9
file="dravon-cli-$version-darwin-amd64.tar.gz"
package="$tmp/package"
mkdir -p "$package/bin" "$package/lib/dravon/agentic-cli" "$tmp/source/downloads/cli/$version"
printf '{"schema":"dravon.cli-release.v1","version":"%s","platform":"darwin","architecture":"amd64","httpDevelopment":false,"executable":"bin/dravon"}' \
  "$version" >"$package/release.json"
cat >"$package/bin/dravon" <<SCRIPT
#!/bin/sh
echo '{"ok":true,"data":{"version":"$version"}}'
SCRIPT
chmod 0755 "$package/bin/dravon"
echo '{}' >"$package/lib/dravon/agentic-cli/manifest.json"
printf '#!/bin/sh\nset -eu\ncp "$(dirname "$0")/bin/dravon" "$2/bin/.dravon.new"\nmv -f "$2/bin/.dravon.new" "$2/bin/dravon"\n' >"$package/install.sh"
chmod 0755 "$package/install.sh"
head -c 256M /dev/urandom >"$package/payload"
archive="$tmp/source/downloads/cli/$version/$file"
tar -cf - -C "$package" . | gzip -1 >"$archive"
rm -f "$package/payload"
digest=$(sha256sum "$archive" | cut -d' ' -f1)
bytes=$(stat -c %s "$archive")

coproc SOURCE { "$bin/update_release_source" "$tmp/source"; }
read -r base <&"${SOURCE[0]}"
printf '{"schema":"dravon.client-publish.v1","version":"%s","publicUrl":"%s","generatedAt":"now","artifacts":[{"kind":"cli","platform":"darwin","architecture":"amd64","fileName":"%s","url":"%s/downloads/cli/%s/%s","sha256":"%s","bytes":%s}]}' \
  "$version" "$base" "$file" "$base" "$version" "$file" "$digest" "$bytes" >"$tmp/source/downloads/release.json"

prefix="$tmp/prefix"
mkdir -p "$prefix/bin" "$prefix/lib/dravon/agentic-cli"
cp "$dravon" "$prefix/bin/dravon"
export DRAVON_CLI_UPDATE_BASE_URL="$base" TMPDIR="$tmp"
/usr/bin/time -f '%M' -o "$tmp/rss" "$prefix/bin/dravon" update install >/dev/null
echo "update install of a $((bytes / 1048576)) MiB package: peak RSS $(( $(cat "$tmp/rss") / 1024 )) MiB (target <= 48)"

hyperfine --style basic --warmup 1 --runs 5 --export-csv "$tmp/digest.csv" \
  -n sha256_file_hex "$bin/sha256_file_hex $archive" -n sha256sum "sha256sum $archive" >/dev/null
awk -F, 'NR == 2 { ours = $2 } NR == 3 { base = $2 }
  END { printf "package digest / sha256sum = %.3f (target <= 1.2)\n", ours / base }' "$tmp/digest.csv"

hyperfine -N --style basic --warmup 3 --runs 30 --export-csv "$tmp/check.csv" \
  -n check "$dravon update check" -n version "$dravon version" >/dev/null
awk -F, 'NR == 2 { ours = $2 } NR == 3 { base = $2 }
  END { printf "update check / version = %.2f (%.1f ms against %.1f ms)\n", ours / base, ours * 1000, base * 1000 }' \
  "$tmp/check.csv"
kill "$SOURCE_PID" 2>/dev/null || true
