#!/usr/bin/env bash
# The dev build compiles each test binary's files in batches of a few (DRAVON_UNITY_BATCH_SIZE), so
# two test files clash only when they happen to share a batch, and adding a file moves the batches.
# This compiles every binary's test files as one unit (in build/unity-check), which finds every name
# that two test files of one binary both define, whatever the batches. Arguments go to the
# configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset dev -B build/unity-check -DDRAVON_WERROR=ON -DDRAVON_UNITY_BATCH_SIZE=0 "$@" >/dev/null
targets=$(cmake --build build/unity-check --target help | sed -n 's/^\(dravon_[a-z_]*_tests\):.*/\1/p')
# Every clash is reported, not only the first unit's.
cmake --build build/unity-check --target $targets -- -k 0
