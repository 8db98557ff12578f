#!/usr/bin/env bash
# Writes edge/cli/idle_code.ld: the functions an idle `daemon foreground` runs, which a release
# link places side by side. The kernel maps a program's pages 64 KiB at a time around each page
# it touches, so a worker whose few hundred functions lie across the whole text keeps nearly all
# of it resident; gathered, they take a few of those windows.
# The list comes from idle workers run under callgrind (every function they enter, from start
# through claims answered at once or held as a long poll, one tool scan and the stop), two fake
# agents on PATH. A name the code no longer has matches nothing, and a function missing from the
# list keeps its usual place: a stale list costs memory, never correctness. Run it again after
# larger changes to the worker's path. KEEP=1 keeps the recordings; LAYOUT_MODES="at-once" (or
# "held") records one claim mode only.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "idle_code_layout: valgrind is needed" >&2; exit 2; }
cmake --preset bench >/dev/null
cmake --build --preset bench --target dravon worker_bench fake_agent >/dev/null
exe="$PWD/build/bench/edge/cli/dravon"
tmp=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT

# The harness starts the given program for `version` and for `daemon foreground`; only the worker
# runs under callgrind.
cat >"$tmp/dravon" <<EOF
#!/bin/sh
if [ "\$1" = daemon ]; then
  exec valgrind --tool=callgrind --demangle=no --dump-instr=no \
    --callgrind-out-file="$tmp/callgrind.%p" "$exe" "\$@"
fi
exec "$exe" "\$@"
EOF
chmod +x "$tmp/dravon"
modes=(${LAYOUT_MODES:-at-once held})
for claims in "${modes[@]}"; do
  build/bench/bench/worker_bench idle "$tmp/dravon" "$tmp/run-$claims" 50 "$claims" 8 \
    >"$tmp/bench-$claims.out" || true
done

[ -n "${KEEP:-}" ] && echo "kept $tmp"
python3 - "$tmp" edge/cli/idle_code.ld "${#modes[@]}" <<'PY'
import glob, re, sys

tmp, out, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = set()
workers = 0
for path in glob.glob(tmp + "/callgrind.*"):
    found = set()
    objects, functions, current = {}, {}, None
    for line in open(path, errors="replace"):
        m = re.match(r"(c?ob)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if m:
            kind, key, name = m.groups()
            if name:
                objects[key] = name
            if kind == "ob":
                current = objects.get(key, "")
            continue
        m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if m:
            kind, key, name = m.groups()
            if name:
                functions[key] = name
            # Callgrind may name the program's own object "???" and still its functions.
            if kind == "fn" and (current.endswith("/edge/cli/dravon") or current == "???"):
                # A cycle's members carry a tick and a number.
                found.add(re.sub(r"'\d+$", "", functions[key]))
    # A child between its fork and its exec leaves a recording of a few functions of its own.
    if len(found) >= 300:
        workers += 1
        names |= found
if workers != runs:
    sys.exit("idle_code_layout: %d worker recordings instead of %d; see the runs' output"
             % (workers, runs))
names = sorted(n for n in names
               if re.fullmatch(r"[A-Za-z0-9_.$]+", n) and not n.startswith("0x"))
with open(out, "w") as f:
    f.write("/* Written by bench/idle_code_layout.sh: the functions an idle worker runs, placed\n")
    f.write("   together ahead of the rest of the text. */\n")
    f.write("SECTIONS\n{\n  .text.idle :\n  {\n")
    for n in names:
        # The complete and base object variants of a constructor or destructor share one body,
        # which sits in the section of the base variant whichever name the recording gave.
        pattern = re.sub(r"([CD])[12]([EI])", r"\1[12]\2", n)
        # Static initialisers and main sit among the start-up sections.
        startup = n == "main" or n.startswith("_GLOBAL__sub_I_")
        f.write("    *(.text.%s)\n" % (("startup." if startup else "") + pattern))
    f.write("  }\n}\nINSERT BEFORE .text;\n")
print("idle_code_layout: %d functions written to %s" % (len(names), out))
PY
