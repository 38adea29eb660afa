#!/usr/bin/env bash
# Builds Varnock and passes every test: the normal build (engine, CLI, desktop
# program, GUI tests on the offscreen platform), then the engine tests again
# under ThreadSanitizer and under AddressSanitizer + UndefinedBehaviorSanitizer.
# Installs what it needs on a fresh Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
install_deps

JOBS=${JOBS:-$(nproc)}
GEN=()
command -v ninja >/dev/null && GEN=(-G Ninja)

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" "${GEN[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

echo "== normal build"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j "$JOBS")

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"

echo "== ThreadSanitizer"
build build-tsan -DVARNOCK_ENGINE_ONLY=ON -DVARNOCK_BENCHMARKS=OFF -DVARNOCK_SANITIZE=thread
(cd build-tsan && ctest --output-on-failure -j "$JOBS")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DVARNOCK_ENGINE_ONLY=ON -DVARNOCK_BENCHMARKS=OFF -DVARNOCK_SANITIZE=address
(cd build-asan && ctest --output-on-failure -j "$JOBS")

echo "All test runs passed."
