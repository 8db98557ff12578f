#!/usr/bin/env bash
# `setup self-host --token` as a process (fake platform, fake launchctl starting the real worker)
# against `dravon version`, with the share spent after the service was loaded (the wait for the
# worker's pid file); and `daemon start` in the background until the worker has written its pid
# file (target under 1 s). Builds the bench preset first.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target dravon self_host_bench fake_launchctl >/dev/null
build/bench/bench/self_host_bench "$PWD/build/bench/edge/cli/dravon" "${RUNS:-20}"
