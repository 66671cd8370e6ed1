#!/usr/bin/env bash
# Checks the layering, builds Brindle, runs clang-tidy on the engine, then the whole test suite:
# every test, then the unit and integration suites again under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), then every fuzz
# target's corpus and a short fuzzing run.
#
# With clang and libFuzzer installed, one clang build serves the sanitizer run and the fuzz
# targets; without them the sanitizer run uses GCC and fuzzing is skipped with a message.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

# No file includes a header of a layer above its own (the check tests itself first).
python3 scripts/check_layers.py --self-test
python3 scripts/check_layers.py

scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DBRINDLE_BENCH=OFF
TIDY_JOBS="$jobs" scripts/tidy.sh build
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

if scripts/fuzz.sh --probe >/dev/null 2>&1; then
  scripts/build.sh build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBRINDLE_FUZZ=ON \
    -DBRINDLE_BENCH=OFF -DBRINDLE_GUI=OFF -DBRINDLE_INTEROP=OFF
  fuzz=1
else
  scripts/build.sh build-asan -DBRINDLE_SANITIZE=ON -DBRINDLE_BENCH=OFF -DBRINDLE_GUI=OFF -DBRINDLE_INTEROP=OFF
  fuzz=0
fi
(
  cd build-asan
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  ctest --output-on-failure -j"$jobs" --timeout 900 -L '^(unit|integration)$'
)

if [ "$fuzz" = 1 ]; then
  FUZZ_BUILD_DIR=build-asan scripts/fuzz.sh --ci --jobs "$jobs"
else
  scripts/fuzz.sh --ci --jobs "$jobs"
fi
