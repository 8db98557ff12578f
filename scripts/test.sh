#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh), builds the dev preset (debug, address and undefined
# behaviour sanitizers, tests; in build/dev) and runs every test. Arguments go to the configure
# step, e.g. scripts/test.sh -DDRAVON_WERROR=ON. One test: ctest --preset dev -R NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev "$@" >/dev/null
cmake --build --preset dev
# The tests make their fixtures with the usual umask; a shell started by a service may have another.
umask 022
# Three tests per core, as CI runs them: most of a test's time is waiting on what it drives.
ctest --preset dev -j "$(($(nproc) * 3))"
