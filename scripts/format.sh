#!/usr/bin/env bash
# Formats every tracked C++ file with clang-format 14 (Debian's clang-format-14), the version whose
# output .clang-format is written for; other versions lay some constructs out differently.
#   scripts/format.sh           rewrite the files in place
#   scripts/format.sh --check   change nothing; list the files that differ and fail if any do
set -euo pipefail
cd "$(dirname "$0")/.."
tool="${CLANG_FORMAT:-clang-format-14}"
command -v "$tool" >/dev/null || {
  echo "format: $tool is missing (scripts/setup.sh installs it)" >&2
  exit 2
}
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cc')
[ ${#files[@]} -gt 0 ] || exit 0
if [ "${1:-}" = "--check" ]; then
  # Each differing file reports "<file>:<line>:<col>: error: code should be clang-formatted".
  if ! report="$(printf '%s\0' "${files[@]}" |
    xargs -0 -n 16 -P "$(nproc)" "$tool" --dry-run --Werror --ferror-limit=1 2>&1 >/dev/null)"; then
    mapfile -t differ < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' <<<"$report" | sort -u)
    [ ${#differ[@]} -gt 0 ] || differ=("(clang-format failed: ${report:0:300})")
    printf 'format: differs from .clang-format: %s\n' "${differ[@]}" >&2
    echo "format: ${#differ[@]} file(s) differ; scripts/format.sh rewrites them" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files match .clang-format"
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$tool" -i
fi
