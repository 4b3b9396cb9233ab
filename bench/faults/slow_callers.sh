#!/usr/bin/env bash
# Slow callers against the built executable, each run in a network namespace
# of its own by the test suite: a request head sent one byte a second (let go
# at the 20 s head deadline) and a caller that never reads a 16 MiB answer
# (let go 60 s after the last byte it received). The second takes over a
# minute, so the suite skips it unless QUORVANE_SLOW_TESTS is set, as here.
# Builds nothing: run scripts/build first.
#
#   bench/faults/slow_callers.sh [BUILD_DIR]
# Prints the measured hold times; exits non-zero when a caller was held too
# long or let go too early.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
QUORVANE_SLOW_TESTS=1 exec "$build/tests/service_tests" --gtest_filter='SlowCallers.*'
