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
  if ! printf '%s\0' "${files[@]}" |
    xargs -0 -n 16 -P "$(nproc)" "$tool" --dry-run --Werror --ferror-limit=1 2>/dev/null; then
    differ=()
    for f in "${files[@]}"; do
      "$tool" --dry-run --Werror --ferror-limit=1 "$f" >/dev/null 2>&1 || differ+=("$f")
    done
    printf 'format: differs from .clang-format: %s\n' "${differ[@]}" >&2
    echo "format: ${#differ[@]} file(s) differ; scripts/format.sh rewrites them" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files match .clang-format"
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$tool" -i
fi
