#!/usr/bin/env bash
# What the account and group databases cost the worker where they hold ACCOUNTS (default 20,000)
# accounts, each with a group of its own, mounted over the machine's in a mount namespace (root):
#  - two idle workers side by side (account_databases_bench), one with the folders umask 002
#    makes (0775, the group the account's own), one with those of umask 022 (0755): the first's
#    own CPU within 1.2 times the second's, its claims as far apart within 10 ms, over WINDOW
#    seconds (default 30);
#  - how often one `daemon status` opens each database (strace), in each layout (target: once).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "needs root: the databases are mounted over in a mount namespace" >&2
  exit 2
fi
cmake --preset bench >/dev/null
cmake --build --preset bench --target dravon account_databases_bench fake_agent >/dev/null
exe=$PWD/build/bench/edge/cli/dravon
tool=$PWD/build/bench/bench/account_databases_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
accounts=${ACCOUNTS:-20000}
{
  cat /etc/passwd
  seq 1 "$accounts" | awk '{ printf "acct%05d:x:%d:%d::/nonexistent:/usr/sbin/nologin\n", $1, 200000 + $1, 200000 + $1 }'
} >"$tmp/passwd"
{
  cat /etc/group
  seq 1 "$accounts" | awk '{ printf "acct%05d:x:%d:\n", $1, 200000 + $1 }'
} >"$tmp/group"
chmod 644 "$tmp/passwd" "$tmp/group"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); $accounts accounts and groups beside the machine's"
status=0
unshare -m env TMP="$tmp" EXE="$exe" TOOL="$tool" WINDOW="${WINDOW:-30}" bash -s <<'INNER' || status=1
set -euo pipefail
mount --make-rprivate /
mount --bind "$TMP/passwd" /etc/passwd
mount --bind "$TMP/group" /etc/group
"$TOOL" "$EXE" "$TMP/run" "$WINDOW" || status=1
if command -v strace >/dev/null; then
  for layout in umask-002 umask-022; do
    home=$TMP/run/$layout/home
    HOME=$home strace -f -qq -e trace=open,openat -o "$TMP/trace" "$EXE" daemon status >/dev/null
    counts=""
    for file in /etc/passwd /etc/group /etc/gshadow /etc/nsswitch.conf; do
      counts+=" $file $(grep -c "\"$file\"" "$TMP/trace" || true)"
    done
    echo "daemon status, $layout folders, opens:$counts"
  done
else
  echo "strace is missing (scripts/setup.sh installs it): opens not counted"
fi
exit ${status:-0}
INNER
exit $status
