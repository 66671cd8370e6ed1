#!/usr/bin/env bash
# Builds Brindle with ThreadSanitizer (build-tsan/) and runs the integration suite under it, or the
# CTest labels given as a regular expression (scripts/tsan.sh 'unit|integration'). Not part of
# scripts/test.sh: it is slow and meant for looking for races by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
labels="${1:-integration}"
scripts/build.sh build-tsan -DBRINDLE_BENCH=OFF -DBRINDLE_GUI=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
cd build-tsan
ctest --output-on-failure -j"$(nproc)" --timeout 1800 -L "^($labels)\$"
