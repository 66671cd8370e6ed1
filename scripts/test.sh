#!/usr/bin/env bash
# Builds Brindle and runs the whole test suite: every test, then the unit and integration suites
# again under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), then every fuzz
# target's corpus and a short fuzzing run (scripts/fuzz.sh --ci; skipped without clang).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

scripts/build.sh build-asan -DBRINDLE_SANITIZE=ON -DBRINDLE_BENCH=OFF -DBRINDLE_GUI=OFF
(
  cd build-asan
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  ctest --output-on-failure -j"$jobs" --timeout 900 -L '^(unit|integration)$'
)

scripts/fuzz.sh --ci --jobs "$jobs"
