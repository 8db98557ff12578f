#!/usr/bin/env bash
# Shows that the two character-property lookups give the same answers with the empty ICU data
# package as with ICU's full data archive: a small program prints the general category and
# Grapheme_Extend of every code point in all 17 planes, linked once each way; the outputs must match.
# Also prints how many code points of each plane each answer covers, and both programs' sizes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
lib=/usr/lib/x86_64-linux-gnu
[ -f "$lib/libicuuc.a" ] || lib="$(dirname "$(find /usr/lib -name libicuuc.a | head -1)")"
cat >"$work/props.cpp" <<'CPP'
#include <unicode/uchar.h>
#include <cstdio>
int main() {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c)
    std::printf("%06X %d %d\n", static_cast<unsigned>(c), static_cast<int>(u_charType(c)),
                static_cast<int>(u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)));
}
CPP
g++ -std=c++23 -O2 "$work/props.cpp" "$lib/libicuuc.a" "$lib/libicudata.a" -ldl -o "$work/full"
g++ -std=c++23 -O2 "$work/props.cpp" "$root/edge/base/icu/empty_icu_data.cpp" "$lib/libicuuc.a" \
  -ldl -o "$work/empty"
"$work/full" >"$work/full.txt"
"$work/empty" >"$work/empty.txt"
echo "program size: full archive $(stat -c %s "$work/full") bytes, empty package $(stat -c %s "$work/empty") bytes"
# Per plane: code points assigned (category other than Cn) and Grapheme_Extend ones.
awk '{ p = substr($1, 1, 2); if ($2 != 0) a[p]++; if ($3 == 1) g[p]++ }
     END { printf "plane  assigned  grapheme_extend\n";
           for (i = 0; i < 17; i++) { p = sprintf("%02X", i); printf "%5d %9d %16d\n", i, a[p], g[p] } }' "$work/empty.txt"
if cmp -s "$work/full.txt" "$work/empty.txt"; then
  echo "same answers for all $(wc -l <"$work/full.txt") code points"
else
  diff "$work/full.txt" "$work/empty.txt" | head -20
  echo "answers differ"
  exit 1
fi
