#!/usr/bin/env bash
# Builds Brindle with ThreadSanitizer (build-tsan/) and runs the unit, integration and window suites
# under it, or the CTest labels given as a regular expression (scripts/tsan.sh integration). Not part of
# scripts/test.sh: it is slow and meant for looking for races by hand. The window front end is
# built too; Qt itself is not instrumented, so scripts/tsan.supp silences the reports TSan cannot
# model inside Qt's own code (never one whose racing access is ours).
set -euo pipefail
cd "$(dirname "$0")/.."
labels="${1:-unit|integration|gui}"
# Instrumented compiles are heavy: keep a share of the cores for everything else.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-3}"
# The lock rules are checked too, as in the other sanitizer builds.
scripts/build.sh build-tsan -DBRINDLE_BENCH=OFF -DBRINDLE_GUI=ON -DBRINDLE_LOCK_CHECKS=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
# Offscreen Qt for the window tests, whatever the caller's session has.
export QT_QPA_PLATFORM=offscreen
cd build-tsan
# Instrumented tests run several times slower: CTEST_PARALLEL_LEVEL keeps them to a share of the cores.
ctest --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 1800 -L "^($labels)\$"
