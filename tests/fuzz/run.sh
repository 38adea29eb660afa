#!/usr/bin/env bash
# Fuzzes one harness with clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer:
#   tests/fuzz/run.sh NAME MINUTES [libFuzzer options...]
# NAME is one of bmp ini setup config tiff volume float (tests/fuzz/NAME_fuzz.cpp).
# Builds in build-fuzz/ (its own CMake build folder, VARNOCK_FUZZ=ON), starts
# from the seed corpus tests/fuzz/corpus/NAME plus the inputs it found in
# earlier runs (build-fuzz/corpus/NAME, outside the repository), and runs for
# MINUTES of wall time. An input that crashes or breaks an invariant is saved
# into tests/fuzz/crashes/NAME/ (replayed by ctest from then on) and the run
# ends with a non-zero status. Prints the executions and coverage at the end.
# Environment: FUZZ_BUILD_DIR (default build-fuzz), CC/CXX (default clang,
# clang++), FUZZ_JOBS (build jobs, default 2), TMPDIR (scratch files;
# default /dev/shm when there is one).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
names="bmp ini setup config tiff volume float"

if [[ $# -lt 2 ]] || [[ " $names " != *" $1 "* ]] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: tests/fuzz/run.sh NAME MINUTES [libFuzzer options...]   (NAME: ${names// /, })" >&2
  exit 2
fi
name=$1
minutes=$2
shift 2

cc=${CC:-clang}
cxx=${CXX:-clang++}
if ! command -v "$cxx" >/dev/null || ! command -v "$cc" >/dev/null; then
  echo "tests/fuzz/run.sh: clang is missing ($cxx not found); libFuzzer needs clang" >&2
  echo "  (Debian: apt-get install clang). The corpus replay runs without it: ctest -L fuzz" >&2
  exit 3
fi

build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  CC=$cc CXX=$cxx cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVARNOCK_QT=OFF -DVARNOCK_BENCHMARKS=OFF -DVARNOCK_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j "${FUZZ_JOBS:-2}" --target "fuzz_$name"

work="$build/corpus/$name"
crashes="$here/crashes/$name"
mkdir -p "$work" "$crashes"
log="$build/fuzz-$name.log"
# The harnesses write their scratch files below TMPDIR: memory is faster
# than a disk for the thousands of small files.
if [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]]; then
  export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1 detect_leaks=1 allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1 print_stacktrace=1}"

echo "fuzzing $name for $minutes min; log: $log"
status=0
# One process: work gets the new inputs, the seed corpus is read only. The
# time limit per input is generous, so that a busy machine (a nice'd run
# beside builds) does not pass for a hang; a real hang still ends there.
"$build/tests/fuzz/fuzz_$name" "$work" "$here/corpus/$name" \
  -max_total_time=$((minutes * 60)) -timeout=120 -report_slow_units=120 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$crashes/" -print_final_stats=1 "$@" >"$log" 2>&1 || status=$?

# The last status line (executions, coverage) and the final statistics.
grep -E "^#[0-9]+" "$log" | tail -n 1 || true
grep -E "^stat::" "$log" || true
if [[ $status -ne 0 ]]; then
  echo "fuzz $name: finding (status $status), input saved in $crashes:" >&2
  grep -E "^(==[0-9]+==ERROR|SUMMARY|.*check failed|artifact_prefix|Test unit written)" "$log" >&2 || true
  exit 1
fi
echo "fuzz $name: no finding in $minutes min"
