#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh), builds the dev preset (debug, address and undefined
# behaviour sanitizers, tests; in build/dev) and runs every test. Arguments go to the configure
# step, e.g. scripts/test.sh -DDRAVON_WERROR=ON. One test: ctest --preset dev -R NAME.
# CTEST_PARALLEL_LEVEL sets how many tests run at once (three per core when unset), e.g.
# CTEST_PARALLEL_LEVEL=4 scripts/test.sh on a machine shared with others.
set -euo pipefail
cd "$(dirname "$0")/.."
# What is built and what the tests make is writable by its owner only, whatever the caller's umask
# (002 is usual for an account with a group of its own): the runner refuses an agent whose folder
# its group may write, and the tests run the built dravon as one.
umask 022
bash scripts/setup.sh
cmake --preset dev "$@" >/dev/null
cmake --build --preset dev
# A tree built before under another umask keeps its folders' modes.
chmod go-w build/dev/edge/cli build/dev/edge/cli/dravon
# Three tests per core unless told otherwise, as CI runs them: most of a test's time is waiting on
# what it drives.
ctest --preset dev -j "${CTEST_PARALLEL_LEVEL:-$(($(nproc) * 3))}"
