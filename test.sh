#!/usr/bin/env bash
# Builds Varnock and passes every test: the normal build (every layer, the CLI,
# the desktop program, the layer check, the Qt windows' tests on the offscreen
# platform), then every test but the Qt windows' again (-DVARNOCK_QT=OFF, so
# gui/model and the CLI too) under ThreadSanitizer and under
# AddressSanitizer + UndefinedBehaviorSanitizer.
# Installs what it needs on a fresh Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
install_deps

JOBS=${JOBS:-$(nproc)}
GEN=()
command -v ninja >/dev/null && GEN=(-G Ninja)

PASSED=0
FAILED=0
run_tests() {  # run_tests DIR: every test of the build in DIR, counted
  local log="$1/ctest.log"
  (cd "$1" && ctest --output-on-failure -j "$JOBS") 2>&1 | tee "$log"
  local line
  line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$log" | tail -n 1)
  local total failed
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  failed=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  PASSED=$((PASSED + total - failed))
  FAILED=$((FAILED + failed))
}

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" "${GEN[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

echo "== normal build"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests build

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"

echo "== ThreadSanitizer"
build build-tsan -DVARNOCK_QT=OFF -DVARNOCK_BENCHMARKS=OFF -DVARNOCK_SANITIZE=thread
run_tests build-tsan

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DVARNOCK_QT=OFF -DVARNOCK_BENCHMARKS=OFF -DVARNOCK_SANITIZE=address
run_tests build-asan

echo "All test runs passed."
echo "$PASSED passed, $FAILED failed"
