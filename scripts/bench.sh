#!/usr/bin/env bash
# Builds the benchmarks and runs them: every per-scan service beside its
# floor, the main job on a 4000-scan synthetic scene, and the library's
# static footprint.  The figures in docs/performance.md come from this.
#   scripts/bench.sh            full run
#   scripts/bench.sh --smoke    every case once, briefly (CI; about a minute)
#   scripts/bench.sh --main-job only the main job: the one-core compression
#                               floor of its product, scans/s with --threads 1
#                               and on 1, 2, 4, 8 and all cores (taskset), the
#                               ratios to the floor, scans/s and phases against
#                               the scene's length (1000, 4000, 16000 scans),
#                               and --significant-bits 8, 12, 16 (size, time,
#                               largest error); with --smoke, tiny
#   scripts/bench.sh --reference=REV
#                               only the cases with vector forms
#                               (calibrate_l1a, l1b_rad, out_band_corr,
#                               stray_light_corr) and their floors, beside
#                               the same cases run by another build of
#                               the library, in one random order: REV is a git
#                               revision (its library built once into
#                               build-bench-reference/<commit>) or the path of
#                               a libquorvane.so
# Further arguments go to the benchmark program, e.g.
#   scripts/bench.sh --benchmark_filter=l1b_rad --benchmark_repetitions=5
# Exits non-zero when a case fails, allocates on a per-scan path, or the main
# job fails.  No timing is ever asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/source_state.sh

smoke=0
main_only=0
reference=
args=()
for a in "$@"; do
  case "$a" in
    --smoke) smoke=1 ;;
    --main-job) main_only=1 ;;
    --reference=?*) reference=${a#--reference=} ;;
    *) args+=("$a") ;;
  esac
done

build=${QUORVANE_BENCH_BUILD:-build-bench}
quorvane_install_deps
# The build type users get by default (RelWithDebInfo: -O2), tests left out.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=OFF \
  -DQUORVANE_BUILD_BENCH=ON -DQUORVANE_BUILD_TOOLS=ON -DQUORVANE_BUILD_TESTS=OFF \
  -DQUORVANE_WERROR="${QUORVANE_WERROR:-OFF}" >/dev/null
targets=(quorvane_bench)
[ "$main_only" = 1 ] && targets=()
have_program=0
if [ -f tools/quorvane/CMakeLists.txt ]; then
  targets+=(quorvane_cli quorvane_compress_floor)
  [ -f python/CMakeLists.txt ] && targets+=(quorvane_python)
  have_program=1
fi
cmake --build "$build" --target "${targets[@]}" -j "${QUORVANE_BENCH_JOBS:-$(nproc)}"

echo "== machine"
echo "cpu:      $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "nproc:    $(nproc)"
echo "kernel:   $(uname -sr)"
echo "compiler: $(c++ --version | head -n1)"
echo "git:      $(quorvane_source_state)"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export QUORVANE_BENCH_TMP="$tmp"

# The reference build's library: a path as given, or a git revision's
# library built once (tests, tools and benchmarks left out) from its tree.
reference_library() {  # revision-or-path
  if [ -f "$1" ]; then
    realpath "$1"
    return
  fi
  local commit dir
  commit=$(git rev-parse --verify --quiet "$1^{commit}") || {
    echo "--reference=$1: neither a file nor a git revision" >&2
    return 1
  }
  dir="$build-reference/$commit"
  if ! ls "$dir"/build/src/libquorvane.so.*.*.* >/dev/null 2>&1; then
    echo "== building the library of $1 ($commit) into $dir" >&2
    rm -rf "$dir"
    mkdir -p "$dir/source"
    git archive "$commit" | tar -x -C "$dir/source"
    cmake -S "$dir/source" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUORVANE_SANITIZE=OFF -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_TOOLS=OFF \
      -DQUORVANE_BUILD_BENCH=OFF -DQUORVANE_BUILD_PYTHON=OFF >/dev/null 2>&1 &&
      cmake --build "$dir/build" --target quorvane -j "${QUORVANE_BENCH_JOBS:-$(nproc)}" >/dev/null ||
      { echo "--reference=$1: its library did not build" >&2; return 1; }
  fi
  ls "$dir"/build/src/libquorvane.so.*.*.* | head -n1
}

# The cases whose pixel loops have vector forms chosen at run time.
vector_cases='(calibrate_l1a|l1b_rad|out_band_corr|stray_light_corr)'

if [ -n "$reference" ]; then
  QUORVANE_BENCH_REFERENCE_LIB=$(reference_library "$reference") || exit 1
  export QUORVANE_BENCH_REFERENCE_LIB
  echo "reference: $reference = $QUORVANE_BENCH_REFERENCE_LIB"
  echo "== vector-form cases of this build and of the reference, against the same floors"
  ref_args=(--benchmark_repetitions=15 --benchmark_min_time=0.2
            --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
  if [ "$smoke" = 1 ]; then
    export QUORVANE_BENCH_SMOKE=1
    ref_args=(--benchmark_min_time=0.002)
  fi
  "$build/bench/quorvane_bench" --benchmark_color=false "${ref_args[@]}" \
    --benchmark_filter="^$vector_cases(/floor|@reference)?(/manual_time)?\$" ${args[@]+"${args[@]}"}
  exit
fi

status=0
if [ "$main_only" = 0 ]; then
echo "== per-scan services against their floors"
if [ "$smoke" = 1 ]; then
  export QUORVANE_BENCH_SMOKE=1
  bench_args=(--benchmark_min_time=0.002)
else
  # Fifteen runs of each case, in a random order across all cases, so that a
  # case and its floor meet the same spells of load from other jobs; the
  # summary takes their medians (and, as "best", their fastest runs).
  bench_args=(--benchmark_repetitions=15 --benchmark_min_time=0.2
              --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
fi
"$build/bench/quorvane_bench" --benchmark_color=false "${bench_args[@]}" ${args[@]+"${args[@]}"} || status=$?

# The pixel loops with vector forms dispatch to the widest form the
# processor has (calibrate_l1a, out_band_corr, stray_light_corr: AVX-512,
# AVX2, baseline; l1b_rad: AVX2, baseline); the narrower forms the machine
# also has, measured beside the same floors.
forms=()
if grep -qw avx2 /proc/cpuinfo 2>/dev/null; then
  grep -qw avx512f /proc/cpuinfo && forms+=(avx2)
  forms+=(baseline)
fi
for form in ${forms[@]+"${forms[@]}"}; do
  echo "== vector-form pixel loops, $form form forced (QUORVANE_SIMD=$form)"
  QUORVANE_SIMD=$form "$build/bench/quorvane_bench" --benchmark_color=false "${bench_args[@]}" \
    --benchmark_filter="^$vector_cases(/floor)?(/manual_time)?\$" || status=$?
done
fi

# The main job: the processing program on a synthetic scene, both
# calibration paths, with the time spent per phase (its --timings).
main_job() {  # path-option calibration-file
  local log="$tmp/timings$1.txt"
  if ! "$prog" process "$scene" --out "$tmp/product$1.nc" "$1" "$2" --station "$station" \
      --timings -q >/dev/null 2>"$log"; then
    cat "$log" >&2
    echo "main job ($1) failed" >&2
    return 1
  fi
  awk -v n="$nscans" -v opt="$1" '
    $1 == "total" { total = $2 }
    NF == 2 && $2 ~ /^[0-9.]+$/ && $1 != "total" { sec[$1] = $2; order[++k] = $1 }
    END {
      printf "%s: %d scans in %.3f s = %.0f scans/s end to end\n", opt, n, total, n / total
      for (i = 1; i <= k; ++i)
        printf "  %-13s %9.4f s %6.1f %%\n", order[i], sec[order[i]], 100 * sec[order[i]] / total
    }' "$log"
}

# Wall seconds of one `quorvane process` run (legacy path, deflate 1), or
# nothing when it fails.  $1 scene directory (synth's output), further
# arguments go to the program.
process_seconds() {
  local dir=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  ${launcher[@]+"${launcher[@]}"} "$prog" process "$dir"/*.L1A_*.nc --out "$tmp/scaling.nc" --cal "$dir/legacy_cal.hdf" \
    --station "$dir/station.txt" -q "$@" >/dev/null 2>"$tmp/scaling.err" || { cat "$tmp/scaling.err" >&2; return 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

# Best of $reps runs: "seconds scans/s".  $1 scans, $2 directory, then the
# program's arguments.  Best, not median: on a shared machine the other
# jobs only ever add time.
best_rate() {
  local n=$1 dir=$2 r t best=
  shift 2
  for ((r = 0; r < reps; ++r)); do
    t=$(process_seconds "$dir" "$@") || return 1
    best=$(awk -v a="$t" -v b="${best:-$t}" 'BEGIN { print (a < b) ? a : b }')
  done
  awk -v n="$n" -v t="$best" 'BEGIN { printf "%8.3f s %8.0f scans/s\n", t, n / t }'
}

# The phases of one run (its --timings) on one line.
phases() {  # directory, then the program's arguments
  local dir=$1
  shift
  ${launcher[@]+"${launcher[@]}"} "$prog" process "$dir"/*.L1A_*.nc --out "$tmp/phases.nc" --cal "$dir/legacy_cal.hdf" --station "$dir/station.txt" \
    -q --timings "$@" 2>&1 >/dev/null | awk 'NF == 2 && $2 ~ /^[0-9.]+$/ { printf " %s %s", $1, $2 } END { print "" }'
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

launcher=()
main_job_scaling() {
  local reps=3 cores=(1 2 4 8) sizes=(1000 4000 16000) base=4000 n t k line
  local all
  all=$(nproc)
  if [ "$smoke" = 1 ]; then reps=1 cores=(1 2) sizes=(50 200) base=200; fi
  for n in "${sizes[@]}"; do
    "$prog" synth --out "$tmp/scene$n" --scans "$n" -q >/dev/null || { echo "synth --scans $n failed" >&2; return 1; }
  done
  local dir="$tmp/scene$base"
  # The floor first, from a lossless product of the same scene: the
  # ratios below are against it, measured in this run.
  process_seconds "$dir" >/dev/null || return 1
  local floor
  floor=$("$build/bench/quorvane_compress_floor" "$tmp/scaling.nc" 1 "$reps" | awk '{ print $2 }') || return 1
  echo "== main job: $base-scan scene, legacy path, deflate 1; best of $reps runs; $all cores; load $(load)"
  echo "  one-core compression floor of its product: $floor s"
  local one two full
  printf '  --threads 1   '
  line=$(best_rate "$base" "$dir" --threads 1) || return 1
  echo "$line"
  one=$(echo "$line" | awk '{ print $1 }')
  echo "  cores (taskset -c 0..k-1, default --threads):"
  if command -v taskset >/dev/null; then
    for k in "${cores[@]}" "$all"; do
      [ "$k" -le "$all" ] || continue
      printf '    %3d cores ' "$k"
      launcher=(taskset -c "0-$((k - 1))")
      line=$(best_rate "$base" "$dir") || return 1
      echo "$line   phases:$(phases "$dir")"
      launcher=()
      [ "$k" = 2 ] && two=$(echo "$line" | awk '{ print $1 }')
      [ "$k" = "$all" ] && full=$(echo "$line" | awk '{ print $1 }')
    done
  else
    echo "    (no taskset)"
    full=$(best_rate "$base" "$dir" | awk '{ print $1 }') || return 1
  fi
  echo "  ratios to the floor (goals: all cores <= 0.2, --threads 1 <= 1.4):"
  awk -v f="$floor" -v a="$full" -v o="$one" -v t="${two:-}" 'BEGIN {
    printf "    all cores %.2f   --threads 1 %.2f", a / f, o / f
    if (t != "") printf "   2 cores %.2f", t / f
    print "" }'
  echo "== main job against the scene's length (all cores); load $(load)"
  for n in "${sizes[@]}"; do
    printf '  %6d scans ' "$n"
    line=$(best_rate "$n" "$tmp/scene$n") || return 1
    echo "$line   phases:$(phases "$tmp/scene$n")"
  done
  echo "== --significant-bits N: $base-scan scene, all cores; load $(load)"
  line=$(best_rate "$base" "$dir") || return 1
  cp "$tmp/scaling.nc" "$tmp/lossless.nc"
  echo "  lossless   $(stat -c %s "$tmp/lossless.nc") bytes$line"
  for n in 8 12 16; do
    printf '  N = %-7s' "$n"
    line=$(best_rate "$base" "$dir" --significant-bits "$n") || return 1
    echo "$(stat -c %s "$tmp/scaling.nc") bytes$line"
    echo "    largest relative error per variable (bound 2^-(N+1)):"
    /usr/bin/python3 bench/product_error.py "$tmp/lossless.nc" "$tmp/scaling.nc" >"$tmp/errors.txt" || return 1
    awk '{ printf "      %-24s %s\n", $1, $3 }' "$tmp/errors.txt"
  done
  echo "== $all scenes of $base scans at once; load $(load)"
  if command -v parallel >/dev/null; then
    local t0 t1
    t0=$(date +%s.%N)
    seq 1 "$all" | parallel -j "$all" "$prog" process "$dir"/*.L1A_*.nc --out "$tmp/many{}.nc" --cal "$dir/legacy_cal.hdf" \
      --station "$dir/station.txt" -q --threads 1 || { echo "GNU parallel run failed" >&2; return 1; }
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" -v n="$((all * base))" -v k="$all" \
      'BEGIN { printf "  GNU parallel -j %d, --threads 1 each   %8.3f s %8.0f scans/s\n", k, b - a, n / (b - a) }'
    rm -f "$tmp"/many*.nc
  else
    echo "  GNU parallel: not installed"
  fi
  # The same scene under as many names (the products are named by them).
  if [ -d "$build/python/quorvane" ] && /usr/bin/python3 -c 'import dask.distributed' 2>/dev/null; then
    mkdir -p "$tmp/dask"
    for ((k = 1; k <= all; ++k)); do ln -sf "$(ls "$dir"/*.L1A_*.nc)" "$tmp/dask/S$k.L1A_LAC.nc"; done
    local lib
    lib=$(ls "$build"/src/libquorvane.so.*.*.* | head -n1)
    t=$(PYTHONPATH="$build/python" QUORVANE_LIBRARY="$lib" /usr/bin/python3 bench/dask_scenes.py "$tmp/dask/out" \
      "$dir/legacy_cal.hdf" "$tmp/dask"/S*.nc) || { echo "Dask run failed" >&2; return 1; }
    awk -v t="$t" -v n="$((all * base))" -v k="$all" \
      'BEGIN { printf "  Dask LocalCluster, %d one-thread workers %8.3f s %8.0f scans/s\n", k, t, n / t }'
    rm -rf "$tmp/dask"
  else
    echo "  Dask LocalCluster: no Python package in $build or no python3-distributed"
  fi
  rm -rf "$tmp"/scene* "$tmp/scaling.nc" "$tmp/lossless.nc" "$tmp/phases.nc" "$tmp/errors.txt"
}

if [ "$have_program" = 1 ]; then
  prog="$build/tools/quorvane/quorvane"
  if [ "$main_only" = 1 ]; then
    main_job_scaling || status=1
    exit "$status"
  fi
  nscans=4000
  [ "$smoke" = 1 ] && nscans=200
  echo "== main job: $nscans-scan synthetic scene, end to end"
  if ! "$prog" synth --out "$tmp/scene" --scans "$nscans" -q >"$tmp/synth.txt" 2>&1; then
    cat "$tmp/synth.txt" >&2
    echo "main job: synthetic scene could not be made" >&2
    status=1
  else
    scene=$(grep '\.nc$' "$tmp/synth.txt" | head -n1)
    station=$(grep 'station' "$tmp/synth.txt" | head -n1)
    main_job --cal "$(grep 'legacy_cal' "$tmp/synth.txt" | head -n1)" || status=1
    main_job --caltable "$(grep 'caltable' "$tmp/synth.txt" | head -n1)" || status=1
  fi
  main_job_scaling || status=1
fi

echo "== static footprint of the library"
lib=$(ls "$build"/src/libquorvane.so.*.*.* | head -n1)
size "$lib"
echo "largest static objects (bytes, kind, name):"
nm -S --size-sort -C "$lib" | while read -r _ sz kind name; do
  case "$kind" in [bBdDrR]) printf '%10d %s %s\n' "$((16#$sz))" "$kind" "$name" ;; esac
done | sort -nr | head -n 12

exit "$status"
