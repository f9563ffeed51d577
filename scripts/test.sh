#!/usr/bin/env bash
# Builds the library and runs the whole test suite (the Python package's
# pytest files are CTest tests python.* of the ordinary build).
#   scripts/test.sh              ordinary build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-sanitize/
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/: only the
#                                tests labelled "threads" and what they link
#                                (with the threaded processing program)
# QUORVANE_WERROR=ON in the environment (as .ci/run sets it) makes every
# warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

mode=${1:-}
if [ "$mode" = "--sanitize" ]; then
  build=build-sanitize
  flags=(-DQUORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_BUILD_BENCH=OFF)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
elif [ "$mode" = "--tsan" ]; then
  build=build-tsan
  flags=(-DQUORVANE_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BUILD_BENCH=OFF)
  export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1
  # The threaded tests' executables: nothing else is built.
  tsan_targets=(nav_threads_test quorvane_cli mainjob_threads_test l1b_capi_test)
else
  build=build
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi

quorvane_install_deps
jobs=$(nproc)
cmake -S . -B "$build" "${flags[@]}" -DQUORVANE_WERROR="${QUORVANE_WERROR:-OFF}"
if [ "$mode" = "--tsan" ]; then
  cmake --build "$build" -j "$jobs" --target "${tsan_targets[@]}"
  ctest --test-dir "$build" -j "$jobs" -L threads --no-tests=error --output-on-failure --timeout 600
  exit
fi
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
