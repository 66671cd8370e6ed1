#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the engine's sources with the compile commands of a build.
#   scripts/tidy.sh [BUILD_DIR] [FILE...]   default: build/, every engine source file
# Fails when a check reports anything; a finding that is not a fault is suppressed where it
# stands with NOLINT(check-name) and the reason beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
if ! command -v run-clang-tidy >/dev/null; then
  echo "tidy: clang-tidy is not installed (apt-get install clang-tidy); skipped"
  exit 0
fi
if [ ! -f "$dir/compile_commands.json" ]; then
  echo "tidy: $dir/compile_commands.json is missing: configure that build first" >&2
  exit 1
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'platform/*.cpp' 'app/*.cpp' 'meta/*.cpp' 'net/*.cpp' 'tracker/*.cpp' \
    'dht/*.cpp' 'downloads/*.cpp' 'peer/*.cpp' 'remote/*.cpp' 'shell/*.cpp')
fi
# GCC's own warning options mean nothing to clang; the checks need only the paths and defines.
run-clang-tidy -quiet -p "$dir" -j "${TIDY_JOBS:-$(nproc)}" -extra-arg=-Wno-unknown-warning-option \
  "${files[@]/#/$PWD/}"
