#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for its share of
# a fixed time budget, starting from the committed seed corpora.
#   scripts/fuzz.sh            about 60 s of fuzzing in all
#   scripts/fuzz.sh 600        ten minutes in all
# Exits non-zero when a target crashes, leaks, trips a sanitizer or one of
# its own checks; the reproducer is left in build-fuzz/fuzz-findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quorvane_install_deps clang libclang-rt-14-dev

budget=${1:-60}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DQUORVANE_FUZZ=ON -DQUORVANE_SANITIZE=OFF \
  -DQUORVANE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quorvane_fuzzers -j "$(nproc)"

# Per-target options: the station file target gets long inputs for long
# lines; the others read fixed-size argument records.
declare -A max_len=([fuzz_station_info]=65536 [fuzz_stray_light]=16384)
targets=()
for t in fuzz_station_info fuzz_out_band_corr fuzz_dark_rest_stat fuzz_geonav \
         fuzz_stray_light fuzz_calibrate_l1a fuzz_l1b_rad; do
  if [ -x "$build/tests/fuzz/$t" ]; then targets+=("$t"); else echo "fuzz: $t not built, skipped"; fi
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no target built"; exit 1; }
share=$(( budget / ${#targets[@]} ))
[ "$share" -ge 1 ] || share=1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
findings="$build/fuzz-findings"
mkdir -p "$findings"
failed=()
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  seeds=tests/fuzz/corpus/$t
  [ -d "$seeds" ] && cp -n "$seeds"/* "$work"/ 2>/dev/null || true
  echo "fuzz: $t for ${share}s"
  if ! "$build/tests/fuzz/$t" -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 \
       -max_len="${max_len[$t]:-4096}" -print_final_stats=1 \
       -artifact_prefix="$findings/$t-" "$work" >"$build/fuzz-$t.log" 2>&1; then
    failed+=("$t")
    echo "fuzz: $t FAILED; last lines of $build/fuzz-$t.log:"
    tail -n 40 "$build/fuzz-$t.log"
  else
    grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz-$t.log" | tail -n 1 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}"
  echo "$(( ${#targets[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
  exit 1
fi
echo "${#targets[@]} passed, 0 failed"
