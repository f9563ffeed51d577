#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for its share of
# a time budget, starting from the committed seed corpora and the seeds
# written at run time (the scene seeds come from build/'s synth).
#   scripts/fuzz.sh            about 60 s of fuzzing in all (as CI runs it)
#   scripts/fuzz.sh 600        ten minutes in all
#   FUZZ_TARGETS="fuzz_legacy_file" scripts/fuzz.sh 300
#                              some targets only, here the damaged-file one
# Exits non-zero when a target crashes, leaks, hangs, trips a sanitizer or
# one of its own checks; the reproducer is left in build-fuzz/fuzz-findings/
# (run the target on that file to see the report again).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# llvm: clang's sanitizer runtime names a leak's functions only through
# llvm-symbolizer, and the leak suppressions for HDF4 match those names.
quorvane_install_deps clang libclang-rt-14-dev llvm

budget=${1:-60}
build=build-fuzz
mkdir -p "$build"
if ! CC=clang CXX=clang++ cmake -S . -B "$build" -DQUORVANE_FUZZ=ON -DQUORVANE_SANITIZE=OFF \
     -DQUORVANE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  exit 1
fi
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake --build "$build" --target quorvane_fuzzers fuzz_write_seeds -j "$jobs"

default_targets="fuzz_station_info fuzz_out_band_corr fuzz_dark_rest_stat fuzz_geonav
                 fuzz_stray_light fuzz_calibrate_l1a fuzz_l1b_rad fuzz_legacy_file
                 fuzz_caltable_file fuzz_scene_file"
read -r -a targets <<<"$(echo ${FUZZ_TARGETS:-$default_targets})"
for t in "${targets[@]}"; do
  [ -x "$build/tests/fuzz/$t" ] || { echo "fuzz: $t was not built"; exit 1; }
done
share=$(( budget / ${#targets[@]} ))
[ "$share" -ge 1 ] || share=1

# Station files get long inputs for long lines, whole calibration files more;
# the other targets read argument records of a few hundred bytes.
declare -A max_len=([fuzz_station_info]=65536 [fuzz_stray_light]=16384 [fuzz_legacy_file]=65536
                   [fuzz_caltable_file]=65536 [fuzz_scene_file]=262144)
# The whole-file targets meet HDF4's own leaks on damaged files (see the
# suppression file); telling them from others takes full malloc stacks.
hdf4_supp="suppressions=$PWD/tests/fuzz/lsan_hdf4_failed_open.supp"
declare -A lsan_options=([fuzz_legacy_file]="$hdf4_supp" [fuzz_caltable_file]="$hdf4_supp")
declare -A asan_extra=([fuzz_legacy_file]=":fast_unwind_on_malloc=0"
                       [fuzz_caltable_file]=":fast_unwind_on_malloc=0")

# Seeds: the committed ones, plus those written at run time (the
# calibration-file seeds are fixture files, too large to commit).
"$build/tests/fuzz/fuzz_write_seeds" "$build/fuzz-seeds" >/dev/null
# Scenes of a few scans, full-resolution and subsampled, from the program
# of the ordinary build (scripts/test.sh makes it; CI runs that first).
program=build/tools/quorvane/quorvane
seeds="$build/fuzz-seeds/fuzz_scene_file"
if [ -x "$program" ]; then
  mkdir -p "$seeds"
  for kind in LAC GAC; do
    made=$(mktemp -d)
    "$program" synth -q --scans 6 --type "$kind" --out "$made" >/dev/null
    cp "$made"/*.nc "$seeds/scene_$kind.nc"
    rm -rf "$made"
  done
else
  echo "fuzz: no $program (run scripts/test.sh first): fuzz_scene_file starts from an empty corpus"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
findings="$build/fuzz-findings"
mkdir -p "$findings"
failed=()
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  for seeds in "tests/fuzz/corpus/$t" "$build/fuzz-seeds/$t"; do
    if [ -d "$seeds" ]; then cp -n "$seeds"/* "$work"/ 2>/dev/null || true; fi
  done
  echo "fuzz: $t for ${share}s"
  if ! LSAN_OPTIONS="${lsan_options[$t]:-}" ASAN_OPTIONS="$ASAN_OPTIONS${asan_extra[$t]:-}" \
       "$build/tests/fuzz/$t" -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 \
       -max_len="${max_len[$t]:-4096}" -print_final_stats=1 \
       -artifact_prefix="$findings/$t-" "$work" >"$build/fuzz-$t.log" 2>&1; then
    failed+=("$t")
    echo "fuzz: $t FAILED; last lines of $build/fuzz-$t.log:"
    tail -n 40 "$build/fuzz-$t.log"
  else
    grep -E '^Done [0-9]+ runs' "$build/fuzz-$t.log" | tail -n 1 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  echo "$(( ${#targets[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
  exit 1
fi
echo "${#targets[@]} passed, 0 failed"
