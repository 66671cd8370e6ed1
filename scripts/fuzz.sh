#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs them.
#
#   scripts/fuzz.sh [--jobs N] [SECONDS] [TARGET...]
#       fuzz every target (or the ones named) for SECONDS each (default 600), N at a time
#   scripts/fuzz.sh --ci
#       replay every input of every committed corpus once, then fuzz each target for 20 s;
#       skips with a message when clang or libFuzzer is missing
#   scripts/fuzz.sh --probe
#       exit 0 when clang and libFuzzer can build the targets here
#
# Each target fuzz_<name> starts from the committed inputs in fuzz/corpus/<name>/ and keeps what it
# finds in build-fuzz/corpus/<name>/ (not committed). An input that breaks a target is written to
# build-fuzz/artifacts/<name>/ and the script fails; fix the fault, then copy the input into
# fuzz/corpus/<name>/ as regress-<what> so every later run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${FUZZ_BUILD_DIR:-build-fuzz}"
ci=0
probe=0
seconds=600
jobs=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) ci=1; seconds=20 ;;
    --probe) probe=1 ;;
    --jobs) jobs="$2"; shift ;;
    [0-9]*) seconds="$1" ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

# clang with libFuzzer's runtime (Debian: clang and libclang-rt-14-dev).
missing_tools() {
  command -v clang++ >/dev/null 2>&1 || { echo "clang++ is not installed"; return; }
  local probe
  probe="$(mktemp -d)"
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1 ||
    echo "clang++ cannot link libFuzzer (install libclang-rt-14-dev)"
  rm -rf "$probe"
}
problem="$(missing_tools)"
if [ "$probe" -eq 1 ]; then
  # Only tells whether fuzzing can run here.
  [ -z "$problem" ]
  exit
fi
if [ -n "$problem" ]; then
  if [ "$ci" -eq 1 ]; then
    echo "fuzz: skipped: $problem"
    exit 0
  fi
  echo "fuzz: $problem" >&2
  exit 1
fi

# A build folder that already has the fuzz targets (the test command's sanitizer build) is reused.
if ! grep -q '^BRINDLE_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBRINDLE_FUZZ=ON \
    -DBRINDLE_TESTS=OFF -DBRINDLE_BENCH=OFF -DBRINDLE_GUI=OFF >/dev/null
fi
cmake --build "$build" >/dev/null

if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do targets+=("${exe##*/fuzz_}"); done
fi
for t in "${targets[@]}"; do
  [ -x "$build/fuzz/fuzz_$t" ] || { echo "fuzz: no target fuzz_$t" >&2; exit 1; }
  [ -d "fuzz/corpus/$t" ] || { echo "fuzz: target $t has no corpus folder fuzz/corpus/$t" >&2; exit 1; }
done

# A single input that runs for 10 s is a hang; an allocation above 512 MiB from inputs this small
# is an unbounded one.
options=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=16384 -print_final_stats=1)
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

failed=()

if [ "$ci" -eq 1 ]; then
  for t in "${targets[@]}"; do
    inputs=("fuzz/corpus/$t"/*)
    if ! "$build/fuzz/fuzz_$t" "${options[@]}" "${inputs[@]}" >"$build/replay-$t.log" 2>&1; then
      echo "fuzz: replay of fuzz/corpus/$t FAILED, see $build/replay-$t.log"
      failed+=("$t (replay)")
    else
      echo "fuzz: replayed ${#inputs[@]} inputs of $t"
    fi
  done
fi

run_target() {
  local t="$1"
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  local dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  "$build/fuzz/fuzz_$t" "${options[@]}" "${dict[@]}" -max_total_time="$seconds" \
    -artifact_prefix="$build/artifacts/$t/" "$build/corpus/$t" "fuzz/corpus/$t" >"$build/fuzz-$t.log" 2>&1
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzz: $t for $seconds s"
  (
    status=0
    run_target "$t" || status=$?
    echo "$status" >"$build/fuzz-$t.status"
  ) &
done
wait
for t in "${targets[@]}"; do
  if [ "$(cat "$build/fuzz-$t.status")" = 0 ]; then
    echo "fuzz: $t: $(grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$build/fuzz-$t.log" |
      sed 's/^stat:://' | tr '\n' ' ')"
  else
    echo "fuzz: $t FAILED, see $build/fuzz-$t.log; inputs in $build/artifacts/$t/"
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets clean"
