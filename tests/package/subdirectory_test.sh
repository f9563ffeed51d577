#!/usr/bin/env bash
# libquorvane added with add_subdirectory: only the library is built (tests,
# tools, benchmarks and the Python package default to off), and a program
# of the parent project links and runs.  Then, asked for the benchmarks
# without Google Benchmark, the configuration skips them with a message.
#   subdirectory_test.sh SRC_DIR PACKAGE_TEST_DIR
set -euo pipefail
src_dir=$1
test_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$test_dir/parent_project" -B "$work/build" -DQUORVANE_SOURCE_DIR="$src_dir" >/dev/null
for option in TESTS TOOLS BENCH PYTHON; do
  grep -qx "QUORVANE_BUILD_$option:BOOL=OFF" "$work/build/CMakeCache.txt"
done
cmake --build "$work/build" --target help > "$work/targets"
grep -q ' consumer$' "$work/targets"
if grep -Eq ' (quorvane_cli|quorvane_bench|package_tests)$' "$work/targets"; then
  echo "test, tool or benchmark targets in a subdirectory build" >&2
  exit 1
fi
cmake --build "$work/build" -j 4 >/dev/null
"$work/build/consumer"

cmake -S "$test_dir/parent_project" -B "$work/bench" -DQUORVANE_SOURCE_DIR="$src_dir" \
  -DQUORVANE_BUILD_BENCH=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON > "$work/bench.log"
grep -q 'Benchmarks skipped: Google Benchmark not found' "$work/bench.log"
echo "subdirectory test passed"
